// The Suunto Eon family over its serial cable (Eon, Solution Alpha,
// Solution Nitrox): the whole memory in one transfer, the dives extracted
// from its profile ring with the shared Suunto extraction.
#ifndef QV_SUUNTO_EON_H
#define QV_SUUNTO_EON_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// Device memory: 2304 bytes, followed on the wire by a checksum byte.
inline constexpr unsigned int SUUNTO_EON_MEMORY_SIZE = 0x900;

// The serial number: 3 BCD bytes.
inline constexpr unsigned int SUUNTO_EON_SERIAL_ADDRESS = 244;

// Commands (no answer but the memory transfer).
inline constexpr unsigned char SUUNTO_EON_CMD_DUMP = 0x50;
inline constexpr unsigned char SUUNTO_EON_CMD_NAME = 0x4E;
inline constexpr unsigned char SUUNTO_EON_CMD_INTERVAL = 0x54;

// Length of the name the device shows.
inline constexpr unsigned int SUUNTO_EON_NAME_SIZE = 20;

// Opens an Eon family device on stream: 1200 baud 8N2, 1000 ms timeout,
// RTS cleared. QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY;
// otherwise the stream's status of the failed step.
qv_status_t suunto_eon_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
