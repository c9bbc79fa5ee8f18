// The Liquivision Xen, Xeo, Lynx and Kaon over their serial cable: 16-byte
// text commands, memory read in 1 KiB segments of 4 KiB pages, a logbook
// ring of fixed-size dive headers checked by CRC-32 and a profile ring of
// variable-length profiles.
#ifndef QV_LIQUIVISION_LYNX_H
#define QV_LIQUIVISION_LYNX_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

// Models.
inline constexpr unsigned int LIQUIVISION_LYNX_XEN = 0x00;
inline constexpr unsigned int LIQUIVISION_LYNX_XEO = 0x01;
inline constexpr unsigned int LIQUIVISION_LYNX_LYNX = 0x02;
inline constexpr unsigned int LIQUIVISION_LYNX_KAON = 0x03;

// Memory: 2 MiB in pages of 4096 bytes, read in segments of 1024.
inline constexpr unsigned int LIQUIVISION_LYNX_MEMORY_SIZE = 0x200000;
inline constexpr unsigned int LIQUIVISION_LYNX_PAGE_SIZE = 4096;
inline constexpr unsigned int LIQUIVISION_LYNX_SEGMENT_SIZE = 1024;

// The ring pointers lie in the first segment of the system page.
inline constexpr unsigned int LIQUIVISION_LYNX_OFFSET_LOG_BEGIN = 70;
inline constexpr unsigned int LIQUIVISION_LYNX_OFFSET_LOG_END = 72;
inline constexpr unsigned int LIQUIVISION_LYNX_OFFSET_PROFILE_BEGIN = 74;
inline constexpr unsigned int LIQUIVISION_LYNX_OFFSET_PROFILE_END = 78;

// The logbook ring: 24 pages, each with N entries of S bytes and an unused
// tail; the profile ring after it.
inline constexpr unsigned int LIQUIVISION_LYNX_LOG_BEGIN = 0x001000;
inline constexpr unsigned int LIQUIVISION_LYNX_LOG_END = 0x019000;
inline constexpr unsigned int LIQUIVISION_LYNX_PROFILE_BEGIN = 0x019000;
inline constexpr unsigned int LIQUIVISION_LYNX_PROFILE_END = 0x1F4000;

// Header (logbook entry) size and entries per logbook page of a model.
unsigned int liquivision_lynx_header_size(unsigned int model);
unsigned int liquivision_lynx_entries_per_page(unsigned int model);
// The address of logbook index on a model.
unsigned int liquivision_lynx_entry_address(unsigned int model, unsigned int index);

// The header offset of the fingerprint (the entry's CRC-32 in the logbook).
inline constexpr unsigned int LIQUIVISION_LYNX_FINGERPRINT_SIZE = 4;

// The CRC-32 a logbook entry carries at offset 0: over the device's version
// code (4 bytes, little-endian) followed by entry bytes 4 to S - 1, the
// first S - 6 bytes of that for the version codes 0x17485623 and
// 0x27485623, else the first S - 2.
unsigned int liquivision_lynx_entry_crc(unsigned int version, const unsigned char *entry, unsigned int size);

// Opens a device of the family on stream: 9600 baud 8N1, 3000 ms timeout,
// DTR and RTS cleared, the wake-up bytes, then the info and more-info
// answers. QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY; otherwise
// the status of the failed step (the record is then released).
qv_status_t liquivision_lynx_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
