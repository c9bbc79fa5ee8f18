// The Suunto Solution over its serial cable: a 256-byte memory read with a
// byte-by-byte handshake, and the dives cut out of the profile ring in that
// memory image.
#ifndef QV_SUUNTO_SOLUTION_H
#define QV_SUUNTO_SOLUTION_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// Device memory: 256 bytes.
inline constexpr unsigned int SUUNTO_SOLUTION_MEMORY_SIZE = 0x100;

// The end-of-profile pointer (one byte) and the serial number (3 BCD bytes).
inline constexpr unsigned int SUUNTO_SOLUTION_EOP_ADDRESS = 0x18;
inline constexpr unsigned int SUUNTO_SOLUTION_SERIAL_ADDRESS = 0x1D;

// The profile ring buffer [0x20, 0x100); the dives are stored in it with
// their bytes in reverse order.
inline constexpr unsigned int SUUNTO_SOLUTION_RB_BEGIN = 0x20;
inline constexpr unsigned int SUUNTO_SOLUTION_RB_END = 0x100;

// Opens a Solution on stream: 1200 baud 8N2, 1000 ms timeout, RTS cleared.
// QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise the
// stream's status of the failed step.
qv_status_t suunto_solution_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
