// The classic Uwatec Aladin models (Air Twin, Sport Plus, Pro, Air Z, Air Z
// O2, Air Z Nitrox, Pro Ultra) on their serial interface.
//
// The host only listens: once the diver starts the transfer on the dive
// computer, it sends its whole 2048-byte memory unasked, every byte with its
// bit order reversed, followed by a 16-bit sum. The image holds a ring of
// dive profiles and a logbook of the last 37 dives; the download cuts it into
// dive records in the format that the Memomouse delivers too.
#ifndef QV_UWATEC_ALADIN_H
#define QV_UWATEC_ALADIN_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// The memory image as dump stores it (the preamble AA AA AA 00 included).
inline constexpr size_t UWATEC_ALADIN_MEMORY_SIZE = 2048;

// Image offsets.
inline constexpr size_t UWATEC_ALADIN_RING_BEGIN = 0x004;    // profile ring, 0x600 bytes
inline constexpr unsigned int UWATEC_ALADIN_RING_SIZE = 0x600;
inline constexpr size_t UWATEC_ALADIN_LOGBOOK = 0x604;       // 37 entries of 12 bytes
inline constexpr unsigned int UWATEC_ALADIN_LOGBOOK_COUNT = 37;
inline constexpr size_t UWATEC_ALADIN_LOGBOOK_ENTRY = 12;
inline constexpr size_t UWATEC_ALADIN_MODEL = 0x7C0;
inline constexpr size_t UWATEC_ALADIN_SERIAL = 0x7F1;        // 24-bit big-endian
inline constexpr size_t UWATEC_ALADIN_DIVE_COUNT = 0x7F6;    // 16-bit big-endian
inline constexpr size_t UWATEC_ALADIN_LOGBOOK_INDEX = 0x7F8; // the entry the next dive will use
// The last ring position written: the low byte, and bits 1-3 of the next
// byte as bits 8-10.
inline constexpr size_t UWATEC_ALADIN_PROFILE_END = 0x7FA;
inline constexpr size_t UWATEC_ALADIN_CLOCK = 0x7FC;         // 32-bit big-endian, half-seconds

// Opens an Aladin on stream: 19200 baud 8N1 without flow control, 3000 ms
// timeout, DTR set and RTS cleared. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY; otherwise the status of the stream operation that
// failed (logged).
qv_status_t uwatec_aladin_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

// Cuts a memory image into dive records (the 18-byte header and the
// profile) and hands them to callback newest first, each with its 4-byte
// fingerprint, stopping at the dive whose device time is not newer than
// the device's fingerprint; a zero return of the callback ends the walk
// with success. QV_STATUS_INVALIDARGS when device is not an Aladin or
// callback or data is missing; QV_STATUS_DATAFORMAT for an image shorter
// than UWATEC_ALADIN_MEMORY_SIZE.
qv_status_t uwatec_aladin_extract_dives(qv_device_t *device, const unsigned char data[], size_t size,
                                        qv_dive_callback_t callback, void *userdata);

#endif
