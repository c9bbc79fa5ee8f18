// The Reefnet Sensus Ultra depth logger: a prompted protocol at 115200 baud
// (the device sends a prompt byte before every byte the host may send), its
// 2 MiB dive memory in CRC-protected 512-byte pages, newest first, dives cut
// while the pages arrive; its user area, logging parameters and sensor
// values through the public operations of <libquivelmarine/reefnet_sensusultra.h>.
#ifndef QV_REEFNET_SENSUSULTRA_H
#define QV_REEFNET_SENSUSULTRA_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/reefnet_sensusultra.h>

#include <cstddef>

inline constexpr unsigned int REEFNET_SENSUSULTRA_PAGE_SIZE = 512;
inline constexpr unsigned int REEFNET_SENSUSULTRA_MEMORY_PAGES = 4064;
inline constexpr unsigned int REEFNET_SENSUSULTRA_USER_PAGES = 32;
inline constexpr size_t REEFNET_SENSUSULTRA_MEMORY_SIZE =
    size_t{REEFNET_SENSUSULTRA_MEMORY_PAGES} * REEFNET_SENSUSULTRA_PAGE_SIZE;

// Opens a Sensus Ultra on stream: 115200 baud 8N1, no flow control, 3000 ms
// timeout, both directions purged. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY; otherwise the stream's status of the failed step.
qv_status_t reefnet_sensusultra_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
