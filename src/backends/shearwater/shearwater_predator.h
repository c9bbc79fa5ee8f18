// The Shearwater Predator: its whole log memory is read in one uncompressed
// download and the dives are cut out of it.
#ifndef QV_SHEARWATER_PREDATOR_H
#define QV_SHEARWATER_PREDATOR_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// The memory image: the log ring of 1004 blocks, an unused gap and the
// 128-byte identity block.
inline constexpr unsigned int SHEARWATER_PREDATOR_ADDRESS = 0xDD000000;
inline constexpr unsigned int SHEARWATER_PREDATOR_MEMORY_SIZE = 0x20080;
inline constexpr unsigned int SHEARWATER_PREDATOR_BLOCK_SIZE = 0x80;
inline constexpr unsigned int SHEARWATER_PREDATOR_RING_SIZE = 0x1F600;
inline constexpr unsigned int SHEARWATER_PREDATOR_IDENTITY = 0x20000;

// Opens a Predator on stream (115200 8N1, 3000 ms timeout).
// QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise the
// stream's status of the failed setup step.
qv_status_t shearwater_predator_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
