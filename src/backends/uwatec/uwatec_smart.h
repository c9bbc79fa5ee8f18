// The Uwatec Smart family and its Scubapro successors: Smart Pro, Smart
// Com, Smart Tec, Smart Z, Galileo, Aladin Tec and 2G, Subgear XP, Meridian,
// Mantis, Chromis, Aladin Square, Aladin Sport Matrix, A1, A2, the G2 family
// and Luna 2.0.
//
// One command protocol over four transports (infrared, the serial cradles,
// USB HID and Bluetooth Low Energy): the transport only decides how a
// command goes out and how its answer comes back. The download is a single
// transfer of every dive newer than the fingerprint (the device time of the
// newest dive already downloaded), which is then cut into dives.
#ifndef QV_UWATEC_SMART_H
#define QV_UWATEC_SMART_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// Commands.
inline constexpr unsigned char UWATEC_SMART_CMD_MODEL = 0x10;
inline constexpr unsigned char UWATEC_SMART_CMD_HARDWARE = 0x11;
inline constexpr unsigned char UWATEC_SMART_CMD_SOFTWARE = 0x13;
inline constexpr unsigned char UWATEC_SMART_CMD_SERIAL = 0x14;
inline constexpr unsigned char UWATEC_SMART_CMD_CLOCK = 0x1A;
inline constexpr unsigned char UWATEC_SMART_CMD_HANDSHAKE1 = 0x1B;
inline constexpr unsigned char UWATEC_SMART_CMD_HANDSHAKE2 = 0x1C;
inline constexpr unsigned char UWATEC_SMART_CMD_DATA = 0xC4;
inline constexpr unsigned char UWATEC_SMART_CMD_SIZE = 0xC6;

// Every dive in the transferred data starts with this marker, followed by
// the dive's length (32-bit little-endian, counted from the marker) and
// its device time (32-bit little-endian, the dive's fingerprint).
inline constexpr unsigned char UWATEC_SMART_DIVE_MARKER[4] = {0xA5, 0xA5, 0x5A, 0x5A};
inline constexpr unsigned int UWATEC_SMART_FINGERPRINT_OFFSET = 8;
inline constexpr unsigned int UWATEC_SMART_FINGERPRINT_SIZE = 4;
// The marker, the length and the device time.
inline constexpr unsigned int UWATEC_SMART_DIVE_PREFIX = 12;

// The largest command payload any transport frames.
inline constexpr size_t UWATEC_SMART_MAX_DATA = 254;

// Opens a device of the family on stream: 57600 baud 8N1 without flow
// control, 5000 ms timeout, both directions purged (streams without line
// settings accept these without effect). The transport of the stream picks
// the framing; every transport but Bluetooth Low Energy then needs the
// two-step handshake. QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY;
// QV_STATUS_UNSUPPORTED for a transport the family does not use; otherwise
// the status of the failed step (the handshake answers a wrong byte with
// QV_STATUS_PROTOCOL).
qv_status_t uwatec_smart_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

// Sends one command with its data and receives its fixed-size answer
// through the transport routines chosen at open, without progress. device
// must be a device of this family; size at most UWATEC_SMART_MAX_DATA (the
// transport refuses more). Logs "Failed to send the command." or "Failed to
// receive the answer." and returns the failing status.
qv_status_t uwatec_smart_transfer(qv_device_t *device, unsigned char command, const unsigned char data[],
                                  size_t size, unsigned char answer[], size_t asize);

// Cuts the transferred dive data into dives and hands them to callback
// newest first (the newest dive is the last in the data), each with its
// 4-byte fingerprint; a zero return of the callback ends the walk with
// success. device may be nullptr (data saved earlier) or a device of this
// family: any other device is QV_STATUS_INVALIDARGS, as is a missing
// callback or missing data of a size above 0. A dive whose length runs past
// the start of the next newer dive (or the end of the data), or that is too
// short to hold its own length and device time, ends the walk with
// QV_STATUS_DATAFORMAT after the newer dives were delivered.
qv_status_t uwatec_smart_extract_dives(qv_device_t *device, const unsigned char data[], size_t size,
                                       qv_dive_callback_t callback, void *userdata);

#endif
