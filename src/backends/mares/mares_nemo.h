// The Mares Nemo family (Nemo, Nemo Steel, Nemo Titanium, Nemo Excel, Nemo
// Apneist): the device answers no command; once the diver starts the
// transfer it sends its whole 16 KB memory, every 32-byte packet twice with
// its checksum.
#ifndef QV_MARES_NEMO_H
#define QV_MARES_NEMO_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

inline constexpr unsigned int MARES_NEMO_MEMORY_SIZE = 0x4000;
inline constexpr unsigned int MARES_NEMO_HEADER_BYTES = 20;   // 0xEE bytes before the memory
inline constexpr unsigned int MARES_NEMO_PACKET_SIZE = 32;

// Opens a Nemo on stream (9600 8N1, 1000 ms, DTR and RTS on).
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY, or the status of
// the failed step.
qv_status_t mares_nemo_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
