// The classic Heinrichs Weikamp OSTC, OSTC Mk2, OSTC 2N and OSTC 2C (family
// QV_FAMILY_HW_OSTC) over their USB-serial cable. The public extra
// operations are declared in <libquivelmarine/hw_ostc.h>.
#ifndef QV_HW_OSTC_H_PRIVATE
#define QV_HW_OSTC_H_PRIVATE

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/hw_ostc.h>
#include <libquivelmarine/iostream.h>

// The memory image: a 266-byte header and the profile memory.
inline constexpr unsigned int HW_OSTC_HEADER_SIZE = 266;
inline constexpr unsigned int HW_OSTC_IMAGE_SIZE_OLD = 33034; // firmware below 347
inline constexpr unsigned int HW_OSTC_IMAGE_SIZE = 65802;

// The firmware image written through the bootloader: 1533 blocks of 64.
inline constexpr unsigned int HW_OSTC_FIRMWARE_SIZE = 98112;
inline constexpr unsigned int HW_OSTC_FIRMWARE_BLOCK = 64;

// Opens a classic OSTC on stream: 115200 baud 8N1, 4000 ms timeout.
// QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise the
// stream's status.
qv_status_t hw_ostc_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
