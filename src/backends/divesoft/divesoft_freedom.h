// The Divesoft Freedom and Liberty: numbered, checksummed messages carried in
// HDLC frames over the link the application opened (Bluetooth Low Energy or
// a serial line). Each message has a 16-bit type and a payload split into
// fragments of at most 256 bytes; the device answers a request of type T
// with a message of type T + 1. The dives are listed in pages of up to 100
// records, newest first, and each dive is then fetched by its handle.
#ifndef QV_DIVESOFT_FREEDOM_H
#define QV_DIVESOFT_FREEDOM_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>
#include <vector>

// Sizes of the dive log header copies held in the dive list records, and of
// the records themselves, for the two list versions.
inline constexpr size_t DIVESOFT_FREEDOM_HEADER_SIZE_V1 = 32;
inline constexpr size_t DIVESOFT_FREEDOM_HEADER_SIZE_V2 = 64;
inline constexpr size_t DIVESOFT_FREEDOM_RECORD_SIZE_V1 = 56;
inline constexpr size_t DIVESOFT_FREEDOM_RECORD_SIZE_V2 = 88;
inline constexpr size_t DIVESOFT_FREEDOM_FINGERPRINT_SIZE = 20;

// Opens a Freedom or Liberty on stream: an HDLC stream is wrapped around it
// (owned by the device and closed with it; the caller's stream stays open),
// the line is set to 115200 8N1 with a 3000 ms timeout, and the client
// connects. QV_STATUS_INVALIDARGS without out; QV_STATUS_NOMEMORY
// ("Failed to allocate memory."); otherwise the status of the failed step
// ("Failed to create the HDLC stream.", "Failed to set the terminal
// attributes.", "Failed to set the timeout.", "Failed to connect to the
// device.").
// The fragments that carry one request of type with size bytes of payload
// (data may be nullptr when size is 0): at most 256 payload bytes each, one
// empty fragment for an empty payload; byte 0 holds the low 4 bits of
// sequence and the fragment index modulo 16, byte 1 the flags 0x80 (0xC0 on
// the last fragment), then the type, the length, the payload and the
// CRC-16/X.25 of all before it, little-endian.
std::vector<std::vector<unsigned char>> divesoft_freedom_fragments(unsigned int sequence, unsigned int type,
                                                                   const unsigned char *data, size_t size);

qv_status_t divesoft_freedom_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
