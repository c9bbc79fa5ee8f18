// The Citizen Hyper Aqualand over its serial interface: the watch sends its
// last dive in 32-byte packets, each asked for with one byte, up to the
// packet whose last byte is FF.
#ifndef QV_CITIZEN_AQUALAND_H
#define QV_CITIZEN_AQUALAND_H

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

inline constexpr unsigned int CITIZEN_AQUALAND_PACKET_SIZE = 32;

// The dive record's header (its profile starts behind it) and the date
// bytes that are also the fingerprint.
inline constexpr unsigned int CITIZEN_AQUALAND_HEADER_SIZE = 32;
inline constexpr unsigned int CITIZEN_AQUALAND_FP_OFFSET = 5;
inline constexpr unsigned int CITIZEN_AQUALAND_FP_SIZE = 8;

// The longest transfer the host accepts: a watch that never sends the
// closing packet cannot make the download run on without end.
inline constexpr unsigned int CITIZEN_AQUALAND_MAX_SIZE = 0x10000;

// Opens a Hyper Aqualand on stream: 4800 baud 8N1, 1000 ms timeout.
// QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise the
// stream's status of the failed step.
qv_status_t citizen_aqualand_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
