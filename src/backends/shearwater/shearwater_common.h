// The request/response protocol every Shearwater dive computer speaks, over
// a serial byte stream (cable or Bluetooth serial port) or Bluetooth Low
// Energy: SLIP framing, the packet header, data items read and written by a
// 16-bit identifier, the block download of device memory with its optional
// compression, and the clock. The Predator and Petrel backends build on it.
#ifndef QV_SHEARWATER_COMMON_H
#define QV_SHEARWATER_COMMON_H

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include "core/device-private.h"

#include <cstddef>
#include <cstdint>

// SLIP special bytes.
inline constexpr unsigned char SHEARWATER_SLIP_END = 0xC0;
inline constexpr unsigned char SHEARWATER_SLIP_ESC = 0xDB;
inline constexpr unsigned char SHEARWATER_SLIP_ESC_END = 0xDC;
inline constexpr unsigned char SHEARWATER_SLIP_ESC_ESC = 0xDD;

// Largest request and response payload of each protocol variant.
inline constexpr unsigned int SHEARWATER_PAYLOAD_V1 = 254;
inline constexpr unsigned int SHEARWATER_PAYLOAD_V2 = 4096;

// Most decoded bytes one received packet may hold (header and payload).
inline constexpr unsigned int SHEARWATER_PACKET_MAX = 4101;

// Frames of the SLIP writer: 20 bytes, two of them a frame header on
// Bluetooth Low Energy with variant 1.
inline constexpr unsigned int SHEARWATER_FRAME_SIZE = 20;

// The model number that selects protocol variant 2 (Perdix 3).
inline constexpr unsigned int SHEARWATER_MODEL_VARIANT2 = 14;

// Data identifiers.
inline constexpr unsigned int SHEARWATER_ID_SERIAL = 0x8010;   // 8 hex digits
inline constexpr unsigned int SHEARWATER_ID_FIRMWARE = 0x8011; // letter + digits, up to 12 bytes
inline constexpr unsigned int SHEARWATER_ID_LOGBOOK = 0x8021;  // 9 bytes, base address at 1..4
inline constexpr unsigned int SHEARWATER_ID_MODEL = 0x8060;    // 1 byte
inline constexpr unsigned int SHEARWATER_ID_SHUTDOWN = 0x9020;
inline constexpr unsigned int SHEARWATER_ID_LOCALTIME = 0x9030;
inline constexpr unsigned int SHEARWATER_ID_UTCTIME = 0x9031;
inline constexpr unsigned int SHEARWATER_ID_TIMEZONE = 0x9032;
inline constexpr unsigned int SHEARWATER_ID_DST = 0x9033;

// The Shearwater device record shared by the Predator and Petrel backends.
struct shearwater_common_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    unsigned int variant = 1;          // protocol variant, 1 or 2
    uint32_t fingerprint = 0;          // 0: none
};

// Stores the stream, chooses the protocol variant from the model and sets
// the stream up: 115200 8N1 without flow control, 3000 ms timeout, then a
// 300 ms pause and a purge. The stream's status of a failed configure or
// timeout is returned (logged).
qv_status_t shearwater_common_setup(shearwater_common_device_t *device, qv_context_t *context,
                                    qv_iostream_t *iostream, unsigned int model);

// Opens a device of the family: allocates it with the vtable, without a
// fingerprint, and sets the stream up (shearwater_common_setup). On success
// *out is the device; on failure *out is nullptr and nothing is kept.
qv_status_t shearwater_common_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *iostream,
                                          const qv_device_vtable_t *vtable, unsigned int model);

// The fingerprint setter both backends share: size 0 clears, size 4 sets,
// any other size is QV_STATUS_INVALIDARGS.
qv_status_t shearwater_common_set_fingerprint(qv_device_t *device, const unsigned char *data, unsigned int size);

// The largest payload of the device's protocol variant.
unsigned int shearwater_common_payload_max(const shearwater_common_device_t *device);

// One framed exchange: the request (with the packet header put in front) is
// sent, then one response packet is read, checked and its payload copied to
// response. A capacity of 0 only sends (actual 0). QV_STATUS_INVALIDARGS
// for a request or capacity beyond the variant's largest payload;
// QV_STATUS_CANCELLED; QV_STATUS_PROTOCOL for a bad frame or header; the
// stream's status otherwise.
qv_status_t shearwater_common_transfer(shearwater_common_device_t *device, const unsigned char request[],
                                       size_t rsize, unsigned char response[], size_t capacity, size_t *actual);

// Reads the data item id into data. With actual, up to size bytes are
// accepted and their number stored; without it exactly size must come.
// QV_STATUS_UNSUPPORTED for a negative answer, QV_STATUS_PROTOCOL for a
// wrong one.
qv_status_t shearwater_common_rdbi(shearwater_common_device_t *device, unsigned int id, unsigned char data[],
                                   size_t size, size_t *actual);

// Writes the data item id. QV_STATUS_INVALIDARGS when it does not fit one
// request; QV_STATUS_UNSUPPORTED for a negative answer.
qv_status_t shearwater_common_wdbi(shearwater_common_device_t *device, unsigned int id, const unsigned char data[],
                                   size_t size);

// Downloads size bytes (24 bits) of device memory at address into buffer,
// replacing its contents; compressed asks the device for the compressed
// transfer, which may end early at the stream's end code. Progress events go
// through the caller's record (may be nullptr), advancing its current value
// by up to 10000.
qv_status_t shearwater_common_download(shearwater_common_device_t *device, qv_buffer_t *buffer,
                                       unsigned int address, unsigned int size, bool compressed,
                                       qv_event_progress_t *progress);

// Sets the device clock to local wall-clock time (the time zone of datetime
// is ignored).
qv_status_t shearwater_common_timesync_local(shearwater_common_device_t *device, const qv_datetime_t *datetime);

// Sets the device clock to UTC, then its time zone offset and daylight
// saving setting (0). A datetime without a time zone is taken as UTC.
qv_status_t shearwater_common_timesync_utc(shearwater_common_device_t *device, const qv_datetime_t *datetime);

// The run-length phase of the decompression of one block payload: appends
// its bytes to buffer. Sets *end when the end code was met.
// QV_STATUS_PROTOCOL for a payload that is not whole 9-bit codes or when
// the buffer cannot grow (logged).
qv_status_t shearwater_common_decompress_lre(qv_context_t *context, const unsigned char data[], size_t size,
                                             qv_buffer_t *buffer, bool *end);

// The XOR phase of the decompression, on the whole output in place.
void shearwater_common_decompress_xor(unsigned char data[], size_t size);

#endif
