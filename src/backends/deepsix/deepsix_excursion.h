// The Deep Six Excursion and its relabelled twins (Crest CR-4, Genesis
// Centauri, Scorpena Alpha) over Bluetooth Low Energy: command/answer
// packets with an inverted additive checksum, the dive list walked by index,
// each dive read as a header plus a profile fetched in pieces, and the clock.
#ifndef QV_DEEPSIX_EXCURSION_H
#define QV_DEEPSIX_EXCURSION_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// A packet: command, sub-command, flag, data length L, L data bytes, then
// the checksum (the bitwise NOT of the 8-bit sum of all bytes before it).
inline constexpr size_t DEEPSIX_EXCURSION_PACKET_OVERHEAD = 5;
// The largest packet the device sends: 255 data bytes.
inline constexpr size_t DEEPSIX_EXCURSION_PACKET_MAX = 260;

// The fingerprint: the dive's date and time, header bytes 12 to 17.
inline constexpr unsigned int DEEPSIX_EXCURSION_FINGERPRINT_OFFSET = 12;
inline constexpr unsigned int DEEPSIX_EXCURSION_FINGERPRINT_SIZE = 6;

// The version 0 header is 156 bytes; a version 1 header gives its length
// in byte 2 (more than 128 bytes).
inline constexpr unsigned int DEEPSIX_EXCURSION_HEADER_SIZE_V0 = 156;
inline constexpr unsigned int DEEPSIX_EXCURSION_HEADER_MIN = 128;

// The checksum of a packet's first size bytes.
unsigned char deepsix_excursion_checksum(const unsigned char *data, size_t size);

// Opens an Excursion on stream (not owned): 115200 baud 8N1 without flow
// control, a 3000 ms timeout, a 300 ms pause, then input and output purged.
// Nothing is sent. QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY;
// otherwise the status of the failed step.
qv_status_t deepsix_excursion_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
