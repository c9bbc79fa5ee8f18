// The Deepblu Cosmiq+ over Bluetooth Low Energy: short binary messages
// (command, checksum, length, data) travel as upper-case hexadecimal text,
// "#...\n" from the host and "$...\n" from the device; a dive's header and
// profile arrive as a series of such answers.
#ifndef QV_DEEPBLU_COSMIQ_H
#define QV_DEEPBLU_COSMIQ_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// A dive: the 36-byte header, then 4-byte samples.
inline constexpr unsigned int DEEPBLU_COSMIQ_HEADER_SIZE = 36;
inline constexpr unsigned int DEEPBLU_COSMIQ_SAMPLE_SIZE = 4;
// The fingerprint: the dive's date and time, header bytes 6-11.
inline constexpr unsigned int DEEPBLU_COSMIQ_FINGERPRINT_OFFSET = 6;
inline constexpr unsigned int DEEPBLU_COSMIQ_FINGERPRINT_SIZE = 6;

// Opens a Cosmiq+ on stream (not owned): 1000 ms timeout, both directions
// purged; nothing is sent. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY; otherwise the status of the failed step.
qv_status_t deepblu_cosmiq_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
