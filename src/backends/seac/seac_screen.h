// The Seac Action and Screen (serial) and Tablet (serial or Bluetooth Low
// Energy): dives kept in a ring of 64-byte records, found by asking the
// device for its range of dive numbers and each dive's address, and read
// through a CRC-protected command protocol.
#ifndef QV_SEAC_SCREEN_H
#define QV_SEAC_SCREEN_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// Packets: 0x55, length (16-bit big-endian, the bytes after 0x55), command
// (16-bit big-endian), data, CRC (16-bit big-endian over all bytes before
// it). An answer adds a status byte before its CRC.
inline constexpr unsigned char SEAC_SCREEN_START = 0x55;
inline constexpr unsigned char SEAC_SCREEN_ACK = 0x09;
inline constexpr unsigned char SEAC_SCREEN_NAK = 0x30;
inline constexpr unsigned int SEAC_SCREEN_MAX_DATA = 2048; // largest answer
inline constexpr unsigned int SEAC_SCREEN_MIN_LENGTH = 7;
inline constexpr unsigned int SEAC_SCREEN_MAX_LENGTH = SEAC_SCREEN_MAX_DATA + 7;

// Commands: the Action and Screen column, then the Tablet's where it
// differs.
inline constexpr unsigned int SEAC_SCREEN_CMD_HWINFO = 0x1833;
inline constexpr unsigned int SEAC_SCREEN_CMD_SWINFO = 0x1834;
inline constexpr unsigned int SEAC_SCREEN_CMD_RANGE = 0x1840;
inline constexpr unsigned int SEAC_SCREEN_CMD_ADDRESS = 0x1841;
inline constexpr unsigned int SEAC_SCREEN_CMD_READ = 0x1842;
inline constexpr unsigned int SEAC_TABLET_CMD_RANGE = 0x1850;
inline constexpr unsigned int SEAC_TABLET_CMD_ADDRESS = 0x1851;
inline constexpr unsigned int SEAC_TABLET_CMD_READ = 0x1852;

// Hardware and software information: 256 bytes each.
inline constexpr unsigned int SEAC_SCREEN_INFO_SIZE = 256;
inline constexpr unsigned int SEAC_SCREEN_HW_MODEL = 4;
inline constexpr unsigned int SEAC_SCREEN_HW_SERIAL = 16;
inline constexpr unsigned int SEAC_SCREEN_SW_FIRMWARE = 28;
inline constexpr unsigned int SEAC_TABLET_SW_FIRMWARE = 20;

// The rings of dives: the Tablet's, and the Action's and Screen's.
inline constexpr unsigned int SEAC_TABLET_RB_BEGIN = 0x0A0000;
inline constexpr unsigned int SEAC_TABLET_RB_END = 0x400000;
inline constexpr unsigned int SEAC_SCREEN_RB_BEGIN = 0x010000;
inline constexpr unsigned int SEAC_SCREEN_RB_END = 0x200000;

// The fingerprint: a dive's number, 4 bytes little-endian.
inline constexpr unsigned int SEAC_SCREEN_FINGERPRINT_SIZE = 4;

// Largest Bluetooth Low Energy packet, both ways.
inline constexpr unsigned int SEAC_SCREEN_BLE_PACKET = 244;

// Opens an Action, Screen or Tablet on stream: 115200 baud 8N1, timeout
// 1000 ms (6000 ms over Bluetooth Low Energy, through a packet layer the
// device owns), then reads the hardware and software information, whose
// model selects the commands and the ring. QV_STATUS_INVALIDARGS without
// out; QV_STATUS_NOMEMORY; otherwise the status of the failed step.
qv_status_t seac_screen_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
