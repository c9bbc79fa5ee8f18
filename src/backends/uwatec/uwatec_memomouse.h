// The Uwatec Memomouse: the serial interface box of the classic Aladin
// models. It keeps the dives it read from the dive computer and hands the
// host those newer than a device time that the host sends. Messages travel
// in small packets, each acknowledged or rejected by the other side, and
// every byte on the line has its bit order reversed.
#ifndef QV_UWATEC_MEMOMOUSE_H
#define QV_UWATEC_MEMOMOUSE_H

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// Line bytes, as they travel (not bit-reversed).
inline constexpr unsigned char UWATEC_MEMOMOUSE_ACK = 0x60;
inline constexpr unsigned char UWATEC_MEMOMOUSE_NAK = 0xA8;

// The most data bytes one packet carries.
inline constexpr size_t UWATEC_MEMOMOUSE_PACKET_MAX = 126;

// The download payload: one byte, the device clock (32-bit little-endian,
// half-seconds), then the dive records oldest first.
inline constexpr size_t UWATEC_MEMOMOUSE_OFFSET_CLOCK = 1;
inline constexpr size_t UWATEC_MEMOMOUSE_OFFSET_DIVES = 5;

// Opens a Memomouse on stream: 9600 baud 8N1 without flow control, 1000 ms
// timeout, DTR and RTS cleared, both directions purged. QV_STATUS_INVALIDARGS
// without out; QV_STATUS_NOMEMORY; otherwise the status of the stream
// operation that failed (logged).
qv_status_t uwatec_memomouse_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

// Receives one message into buffer (its content replaced), keeping only the
// payload (without the size in front and the check byte behind). Corrupt
// packets are rejected and received again; each accepted packet adds its
// data bytes to progress (when given) and sends a progress event.
// QV_STATUS_INVALIDARGS when device is not a Memomouse or buffer is
// missing; QV_STATUS_PROTOCOL for a first packet too short to hold the size
// or longer than the message, or a wrong check byte of the message;
// QV_STATUS_NOMEMORY; QV_STATUS_CANCELLED; the stream's status when a read
// or a write fails.
qv_status_t uwatec_memomouse_read_packet_outer(qv_device_t *device, qv_buffer_t *buffer,
                                               qv_event_progress_t *progress);

// Cuts a download payload into dive records and hands them to callback
// newest first, each with its 4-byte fingerprint; a zero return of the
// callback ends the walk with success. A payload of 22 bytes or less holds
// no dive. QV_STATUS_INVALIDARGS when device is not a Memomouse or callback
// or data is missing; QV_STATUS_DATAFORMAT (before any dive is delivered)
// when a record's profile runs past the payload. Reports the first dive's
// serial number and model as device information.
qv_status_t uwatec_memomouse_extract_dives(qv_device_t *device, const unsigned char data[], size_t size,
                                           qv_dive_callback_t callback, void *userdata);

#endif
