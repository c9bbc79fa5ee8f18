// The serial Cressi Leonardo family (Leonardo, Giotto, Newton, Drake): an
// ASCII protocol with hexadecimal bytes and CRC-16 text, one bulk transfer
// of the whole memory, cut into dives by a 60-entry logbook and a profile
// ring whose profiles carry their own begin and end pointers.
#ifndef QV_CRESSI_LEONARDO_H
#define QV_CRESSI_LEONARDO_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

inline constexpr unsigned int CRESSI_LEONARDO_MEMORY_SIZE = 32000;

// Memory image layout.
inline constexpr unsigned int CRESSI_LEONARDO_LOGBOOK_POINTER = 100; // 16-bit little-endian: newest entry
inline constexpr unsigned int CRESSI_LEONARDO_PROFILE_POINTER = 102; // 16-bit little-endian: end of newest profile
inline constexpr unsigned int CRESSI_LEONARDO_LOGBOOK_BEGIN = 256;
inline constexpr unsigned int CRESSI_LEONARDO_LOGBOOK_ENTRIES = 60;
inline constexpr unsigned int CRESSI_LEONARDO_ENTRY_SIZE = 82;
inline constexpr unsigned int CRESSI_LEONARDO_PROFILE_BEGIN = 5176;
inline constexpr unsigned int CRESSI_LEONARDO_PROFILE_END = 32000;

// The fingerprint: entry bytes 8..12 (the dive's date and time).
inline constexpr unsigned int CRESSI_LEONARDO_FINGERPRINT_OFFSET = 8;
inline constexpr unsigned int CRESSI_LEONARDO_FINGERPRINT_SIZE = 5;

// Opens a Leonardo family device on stream: 115200 baud 8N1, 1000 ms
// timeout, RTS set and a DTR pulse. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY; otherwise the stream's status of the failed step.
qv_status_t cressi_leonardo_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

// Cuts a 32000-byte memory image into dives, newest first, each the 82-byte
// logbook entry followed by its profile, and hands them to callback with
// their 5-byte fingerprint. device may be nullptr (then no fingerprint
// stops the walk); a device of another backend is QV_STATUS_INVALIDARGS.
// QV_STATUS_DATAFORMAT for a shorter image or inconsistent pointers.
qv_status_t cressi_leonardo_extract_dives(qv_device_t *device, const unsigned char *data, size_t size,
                                          qv_dive_callback_t callback, void *userdata);

#endif
