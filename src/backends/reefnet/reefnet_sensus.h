// The Reefnet Sensus depth logger: its 32 KiB memory in one transfer after a
// handshake at 19200 baud, the dives cut out of the image newest first.
#ifndef QV_REEFNET_SENSUS_H
#define QV_REEFNET_SENSUS_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

inline constexpr unsigned int REEFNET_SENSUS_MEMORY_SIZE = 32768;
// The stored handshake: model and firmware digits, serial number, clock.
inline constexpr unsigned int REEFNET_SENSUS_HANDSHAKE_SIZE = 10;

// Opens a Sensus on stream: 19200 baud 8N1, no flow control, 3000 ms
// timeout, both directions purged. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY; otherwise the stream's status of the failed step.
qv_status_t reefnet_sensus_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

// Copies the 10 bytes of the last handshake (zeros before the first).
// QV_STATUS_INVALIDARGS for another kind of device or a buffer of fewer than
// 10 bytes ("Insufficient buffer space available.").
qv_status_t reefnet_sensus_device_get_handshake(qv_device_t *device, unsigned char data[], unsigned int size);

// Cuts the dives out of a memory image, newest first, stopping at the
// device's fingerprint or when the callback returns 0. QV_STATUS_INVALIDARGS
// for another kind of device; QV_STATUS_DATAFORMAT ("No end of dive
// found.") for a dive that runs past the end of the image.
qv_status_t reefnet_sensus_extract_dives(qv_device_t *device, const unsigned char data[], size_t size,
                                         qv_dive_callback_t callback, void *userdata);

#endif
