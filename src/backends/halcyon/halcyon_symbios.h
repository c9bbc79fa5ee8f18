// The Halcyon Symbios HUD and Handset over Bluetooth Low Energy: commands
// with a CRC-8, a logbook of 32-byte entries, each new dive fetched as a
// numbered, acknowledged block stream, and the clock.
#ifndef QV_HALCYON_SYMBIOS_H
#define QV_HALCYON_SYMBIOS_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// A logbook entry: the dive number (16 bits, little-endian) at 16 and the
// four fingerprint bytes at 20.
inline constexpr unsigned int HALCYON_SYMBIOS_ENTRY_SIZE = 32;
inline constexpr unsigned int HALCYON_SYMBIOS_ENTRY_NUMBER = 16;
inline constexpr unsigned int HALCYON_SYMBIOS_ENTRY_FINGERPRINT = 20;
inline constexpr unsigned int HALCYON_SYMBIOS_FINGERPRINT_SIZE = 4;
// The largest packet the device sends, and the largest data block (2-byte
// header and data) inside one.
inline constexpr unsigned int HALCYON_SYMBIOS_PACKET_MAX = 259;
inline constexpr unsigned int HALCYON_SYMBIOS_BLOCK_MAX = 202;
// The dive times count seconds from 2021-01-01 00:00:00 UTC.
inline constexpr unsigned int HALCYON_SYMBIOS_EPOCH = 1609459200;

// The packet checksum: CRC-8, polynomial 0x07, initial value 0, no final XOR.
unsigned char halcyon_symbios_crc(const unsigned char *data, size_t size);

// Opens a Symbios on stream (a Bluetooth Low Energy stream, one
// notification per read; not owned): 3000 ms timeout, input and output
// purged. Nothing is sent. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY; otherwise the status of the failed step.
qv_status_t halcyon_symbios_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
