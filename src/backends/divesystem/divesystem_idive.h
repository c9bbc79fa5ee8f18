// The DiveSystem iDive and Ratio iX3M family over a serial link, classic
// Bluetooth or Bluetooth Low Energy: framed, CRC-protected commands answered
// with ACK or NAK, the dives fetched one by one (header, then sample
// packets), the clock of the iX3M generation, and the firmware update
// through the boot loader (public in <libquivelmarine/divesystem_idive.h>).
#ifndef QV_DIVESYSTEM_IDIVE_H_PRIVATE
#define QV_DIVESYSTEM_IDIVE_H_PRIVATE

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/divesystem_idive.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Descriptor models up to this one are the iDive generation; above it the
// iX3M generation.
inline constexpr unsigned int DIVESYSTEM_IDIVE_GENERATION_LIMIT = 32;
// Firmware numbers above this one send three 64-byte records per packet.
inline constexpr unsigned int DIVESYSTEM_IDIVE_FIRMWARE_LIMIT = 39999999;

// Dive header sizes.
inline constexpr unsigned int DIVESYSTEM_IDIVE_HEADER_SIZE = 50;
inline constexpr unsigned int DIVESYSTEM_IX3M_HEADER_SIZE = 54;
// Sample record sizes.
inline constexpr unsigned int DIVESYSTEM_IDIVE_SAMPLE_SIZE = 42;
inline constexpr unsigned int DIVESYSTEM_IX3M_SAMPLE_SIZE = 54;
inline constexpr unsigned int DIVESYSTEM_IX3M_APOS4_SAMPLE_SIZE = 64;

// The fingerprint: the dive's start time, header bytes 7 to 10.
inline constexpr unsigned int DIVESYSTEM_IDIVE_FINGERPRINT_OFFSET = 7;
inline constexpr unsigned int DIVESYSTEM_IDIVE_FINGERPRINT_SIZE = 4;

// Seconds from 1970-01-01 to 2008-01-01, the device's epoch.
inline constexpr unsigned int DIVESYSTEM_IDIVE_EPOCH = 1199145600;

// NAK codes with a meaning of their own.
inline constexpr int DIVESYSTEM_IDIVE_NAK_NONE = -1;
inline constexpr int DIVESYSTEM_IDIVE_NAK_BUSY = 0x60;       // try again
inline constexpr int DIVESYSTEM_IDIVE_NAK_NODIVES = 0x58;    // empty logbook
inline constexpr int DIVESYSTEM_IDIVE_NAK_UNREADABLE = 0x5F; // this dive cannot be read

// The time zones the device knows, in the order of its index, in seconds
// east of UTC.
inline constexpr unsigned int DIVESYSTEM_IDIVE_NTIMEZONES = 42;
extern const int divesystem_idive_timezones[DIVESYSTEM_IDIVE_NTIMEZONES];

// The index of offset (seconds) in the time-zone table, or -1.
int divesystem_idive_timezone_index(int offset);

// The frame checksum: CRC-16/CCITT-FALSE (polynomial 0x1021, initial value
// 0xFFFF, no final XOR).
unsigned int divesystem_idive_crc(const unsigned char *data, size_t size);

// Converts the hexadecimal text of a firmware file into bytes (two digits a
// byte; white space between bytes is allowed). False with nothing in out
// when the text is not that.
bool divesystem_idive_firmware_decode(const char *text, size_t size, std::vector<unsigned char> &out);

// Checks the frame layout of firmware data: frames of a 16-bit big-endian
// length and that many bytes, filling the data exactly. Returns the number
// of frames, or 0 when the data are empty or a frame runs past the end
// (the offending offset and length then in *offset and *length).
size_t divesystem_idive_firmware_frames(const std::vector<unsigned char> &data, size_t *offset,
                                        unsigned int *length);

// Opens a device of descriptor model on stream (over Bluetooth Low Energy
// through a packet stream the device owns): 115200 baud 8N1, no flow
// control, 1000 ms timeout, 300 ms pause, input and output purged. Nothing
// is sent. QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise
// the status of the failed step.
qv_status_t divesystem_idive_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                         unsigned int model);

#endif
