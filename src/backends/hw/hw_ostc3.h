// The Heinrichs Weikamp OSTC 2/3/cR/Plus/Sport/Nano/4/5 (family
// QV_FAMILY_HW_OSTC3) and the Frog (QV_FAMILY_HW_FROG), over a serial port
// or Bluetooth Low Energy. The public extra operations are declared in
// <libquivelmarine/hw_ostc3.h>.
#ifndef QV_HW_OSTC3_H_PRIVATE
#define QV_HW_OSTC3_H_PRIVATE

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/hw_ostc3.h>
#include <libquivelmarine/iostream.h>

#include <cstdint>

// The open variant: the OSTC family or the Frog.
inline constexpr unsigned int HW_OSTC3_VARIANT_OSTC3 = 0;
inline constexpr unsigned int HW_OSTC3_VARIANT_FROG = 1;

// Hardware code of the OSTC 4 and 5 generation.
inline constexpr unsigned int HW_OSTC3_HARDWARE_OSTC4 = 0x3B;

// Length of a dive's fingerprint.
inline constexpr unsigned int HW_OSTC3_FINGERPRINT_SIZE = 5;

// Size of the flash memory that the service mode reads and writes.
inline constexpr unsigned int HW_OSTC3_FLASH_SIZE = 0x400000;
inline constexpr unsigned int HW_OSTC3_FLASH_BLOCK = 4096;

// Commands.
inline constexpr unsigned char HW_OSTC3_CMD_INIT = 0xBB;
inline constexpr unsigned char HW_OSTC3_CMD_EXIT = 0xFF;
inline constexpr unsigned char HW_OSTC3_CMD_HARDWARE2 = 0x60;
inline constexpr unsigned char HW_OSTC3_CMD_HEADER = 0x61;
inline constexpr unsigned char HW_OSTC3_CMD_CLOCK = 0x62;
inline constexpr unsigned char HW_OSTC3_CMD_CUSTOMTEXT = 0x63;
inline constexpr unsigned char HW_OSTC3_CMD_DIVE = 0x66;
inline constexpr unsigned char HW_OSTC3_CMD_IDENTITY = 0x69;
inline constexpr unsigned char HW_OSTC3_CMD_HARDWARE = 0x6A;
inline constexpr unsigned char HW_OSTC3_CMD_FWINFO = 0x6B;
inline constexpr unsigned char HW_OSTC3_CMD_COMPACT = 0x6D;
inline constexpr unsigned char HW_OSTC3_CMD_DISPLAY = 0x6E;
inline constexpr unsigned char HW_OSTC3_CMD_READ = 0x72;
inline constexpr unsigned char HW_OSTC3_CMD_UPLOAD = 0x73;
inline constexpr unsigned char HW_OSTC3_CMD_WRITE = 0x77;
inline constexpr unsigned char HW_OSTC3_CMD_RESET = 0x78;
inline constexpr unsigned char HW_OSTC3_CMD_FLASH_READ = 0x20;
inline constexpr unsigned char HW_OSTC3_CMD_FLASH_ERASE = 0x42;
inline constexpr unsigned char HW_OSTC3_CMD_FLASH_BLOCK = 0x30;
inline constexpr unsigned char HW_OSTC3_CMD_FLASH_PAGE = 0x31;
inline constexpr unsigned char HW_OSTC3_CMD_UPGRADE = 0x50;

// Ready bytes that end every answer, in download and in service mode.
inline constexpr unsigned char HW_OSTC3_READY = 0x4D;
inline constexpr unsigned char HW_OSTC3_READY_SERVICE = 0x4C;

// Where the OSTC 2/3 and Frog firmware is staged in the flash.
inline constexpr unsigned int HW_OSTC3_FIRMWARE_ADDRESS = 0x3E0000;
inline constexpr unsigned int HW_OSTC3_FIRMWARE_SIZE = 0x1E000;
inline constexpr unsigned int HW_FROG_FIRMWARE_SIZE = 0x1D000;

// Opens an OSTC family (variant 0) or Frog (variant 1) device on stream:
// over Bluetooth Low Energy through a packet stream, otherwise 115200 baud
// 8N1 without flow control; 3000 ms timeout. Nothing is sent: the first
// operation enters the mode it needs. QV_STATUS_INVALIDARGS without out or
// for another variant; QV_STATUS_NOMEMORY; otherwise the stream's status.
qv_status_t hw_ostc3_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                 unsigned int variant);

// The two-byte firmware checksum of the OSTC 2/3, Frog and OSTC 4/5 files.
uint32_t hw_ostc3_firmware_checksum(const unsigned char *data, size_t size);

#endif
