// The Reefnet Sensus Pro depth logger: a break-started handshake at 19200
// baud, then one command reads the whole 56320-byte memory or sets the
// sample interval; the dives are cut out of the image newest first.
#ifndef QV_REEFNET_SENSUSPRO_H
#define QV_REEFNET_SENSUSPRO_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

inline constexpr unsigned int REEFNET_SENSUSPRO_MEMORY_SIZE = 56320;
inline constexpr unsigned int REEFNET_SENSUSPRO_HANDSHAKE_SIZE = 10;

// Opens a Sensus Pro on stream: 19200 baud 8N1, no flow control, 3000 ms
// timeout, both directions purged. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY; otherwise the stream's status of the failed step.
qv_status_t reefnet_sensuspro_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

// Copies the 10 bytes of the last handshake (zeros before the first).
// QV_STATUS_INVALIDARGS for another kind of device or fewer than 10 bytes
// ("Insufficient buffer space available.").
qv_status_t reefnet_sensuspro_device_get_handshake(qv_device_t *device, unsigned char data[], unsigned int size);

// Sets the sample interval (1-127 seconds, else QV_STATUS_INVALIDARGS, as
// for another kind of device) after a handshake.
qv_status_t reefnet_sensuspro_device_write_interval(qv_device_t *device, unsigned char interval);

// Cuts the dives out of a memory image, newest first, stopping at the
// device's fingerprint or when the callback returns 0. QV_STATUS_INVALIDARGS
// for another kind of device; QV_STATUS_DATAFORMAT for a dive without its
// end word.
qv_status_t reefnet_sensuspro_extract_dives(qv_device_t *device, const unsigned char data[], size_t size,
                                            qv_dive_callback_t callback, void *userdata);

#endif
