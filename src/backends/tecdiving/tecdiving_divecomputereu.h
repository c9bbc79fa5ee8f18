// The Tecdiving DiveComputer.eu over a serial link or classic Bluetooth:
// framed packets with a CRC-16 both ways, a logbook of 7-byte entries, then
// each new dive as a 100-byte header and 8-byte samples.
#ifndef QV_TECDIVING_DIVECOMPUTEREU_H
#define QV_TECDIVING_DIVECOMPUTEREU_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// A dive: the 100-byte header, then 8-byte samples.
inline constexpr unsigned int TECDIVING_DIVECOMPUTEREU_HEADER_SIZE = 100;
inline constexpr unsigned int TECDIVING_DIVECOMPUTEREU_SAMPLE_SIZE = 8;
// The fingerprint and logbook entry: the header's first 7 bytes.
inline constexpr unsigned int TECDIVING_DIVECOMPUTEREU_FINGERPRINT_SIZE = 7;
// The device information answered to the initialise command.
inline constexpr unsigned int TECDIVING_DIVECOMPUTEREU_INFO_SIZE = 56;

// Opens a DiveComputer.eu on stream: 115200 baud 8N1, 1000 ms timeout,
// buffers purged, then the initialise command and its 56 bytes of device
// information. QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY;
// otherwise the status of the failed step (nothing is left open).
qv_status_t tecdiving_divecomputereu_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
