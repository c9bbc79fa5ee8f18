// The Sporasub SP2 over its serial cable: framed requests with an additive
// checksum, the 64 KiB memory read in 128-byte blocks, the clock, and the
// dives cut out of the memory image.
#ifndef QV_SPORASUB_SP2_H
#define QV_SPORASUB_SP2_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// Device memory: 64 KiB.
inline constexpr unsigned int SPORASUB_SP2_MEMORY_SIZE = 0x10000;
// The largest memory read one request carries.
inline constexpr unsigned int SPORASUB_SP2_PACKET_SIZE = 128;
// The dive records start here, each at a multiple of 32.
inline constexpr unsigned int SPORASUB_SP2_RECORDS = 96;
// A dive record's header; the 4-byte samples follow it.
inline constexpr unsigned int SPORASUB_SP2_HEADER_SIZE = 32;
// The fingerprint: the dive's date and time, header bytes 2-7.
inline constexpr unsigned int SPORASUB_SP2_FINGERPRINT_OFFSET = 2;
inline constexpr unsigned int SPORASUB_SP2_FINGERPRINT_SIZE = 6;

// Opens an SP2 on stream: 460800 baud 8N1, 1000 ms timeout, RTS cleared and
// DTR set, then reads the 23-byte version packet (no retries).
// QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise the
// status of the failed step (the record is then released).
qv_status_t sporasub_sp2_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
