// The Dive Rite NiTek Q over its serial line: one-letter commands, a
// 256-byte header block and 128 memory blocks, and the up to 10 dives cut
// out of that memory image.
#ifndef QV_DIVERITE_NITEKQ_H
#define QV_DIVERITE_NITEKQ_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// Blocks of the transfer: each 256 bytes, followed by 2 check bytes.
inline constexpr unsigned int DIVERITE_NITEKQ_BLOCK_SIZE = 256;
inline constexpr unsigned int DIVERITE_NITEKQ_BLOCK_COUNT = 128;

// The memory image: the header block, then the 32768 memory bytes (memory
// address a lies at image offset 256 + a).
inline constexpr unsigned int DIVERITE_NITEKQ_MEMORY_SIZE = DIVERITE_NITEKQ_BLOCK_SIZE * DIVERITE_NITEKQ_BLOCK_COUNT;
inline constexpr unsigned int DIVERITE_NITEKQ_IMAGE_SIZE = DIVERITE_NITEKQ_BLOCK_SIZE + DIVERITE_NITEKQ_MEMORY_SIZE;

// The logbook: 10 slots of the dive's 6 identity bytes (slot 0 the newest),
// the 10 profile starts and the end of the newest profile (16-bit
// big-endian memory addresses); offsets in the image.
inline constexpr unsigned int DIVERITE_NITEKQ_LOGBOOK = 1056;
inline constexpr unsigned int DIVERITE_NITEKQ_POINTERS = 1156;
inline constexpr unsigned int DIVERITE_NITEKQ_EOP = 1254;
inline constexpr unsigned int DIVERITE_NITEKQ_SLOTS = 10;
inline constexpr unsigned int DIVERITE_NITEKQ_ID_SIZE = 6;

// The profile ring, in memory addresses.
inline constexpr unsigned int DIVERITE_NITEKQ_RB_BEGIN = 1000;
inline constexpr unsigned int DIVERITE_NITEKQ_RB_END = 32768;

// The version the handshake returns; the serial number is the 32-bit
// big-endian number at offset 10.
inline constexpr unsigned int DIVERITE_NITEKQ_VERSION_SIZE = 32;
inline constexpr unsigned int DIVERITE_NITEKQ_SERIAL_OFFSET = 10;

// Commands.
inline constexpr unsigned char DIVERITE_NITEKQ_CMD_HANDSHAKE = 'H';
inline constexpr unsigned char DIVERITE_NITEKQ_CMD_HEADER = 'U';
inline constexpr unsigned char DIVERITE_NITEKQ_CMD_START = 'R';
inline constexpr unsigned char DIVERITE_NITEKQ_CMD_BLOCK = 'B';
inline constexpr unsigned char DIVERITE_NITEKQ_CMD_DISCONNECT = 'D';

// Opens a NiTek Q on stream: 9600 baud 8N1, 1000 ms timeout, then the
// handshake. QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY;
// otherwise the status of the failed step.
qv_status_t diverite_nitekq_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

// Cuts the dives out of a memory image (newest first) and hands each to
// callback with its 6 identity bytes as fingerprint, stopping at the
// device's stored fingerprint (device may be nullptr: no fingerprint).
// QV_STATUS_INVALIDARGS for a device of another backend;
// QV_STATUS_DATAFORMAT for a short image or an invalid profile pointer.
qv_status_t diverite_nitekq_extract_dives(qv_device_t *device, const unsigned char *data, size_t size,
                                          qv_dive_callback_t callback, void *userdata);

#endif
