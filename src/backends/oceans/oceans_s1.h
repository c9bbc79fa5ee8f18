// The Oceans S1 over Bluetooth Low Energy: a line-oriented text protocol.
// The host sends a command line; the device answers with the command name
// and ">ok" (and an optional answer text) or ">xmr" followed by an
// XMODEM-CRC transfer of 512-byte blocks. Dive lists and dives are text.
#ifndef QV_OCEANS_S1_H
#define QV_OCEANS_S1_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// The fingerprint: the dive's start time (seconds since 1970-01-01, signed
// 64-bit), big-endian.
inline constexpr unsigned int OCEANS_S1_FINGERPRINT_SIZE = 8;

// XMODEM: start of a block, end of the transfer, acknowledgement, and the
// host's request to start with CRC-16 blocks.
inline constexpr unsigned char OCEANS_S1_SOH = 0x01;
inline constexpr unsigned char OCEANS_S1_EOT = 0x04;
inline constexpr unsigned char OCEANS_S1_ACK = 0x06;
inline constexpr unsigned char OCEANS_S1_CRC_START = 0x43; // 'C'
inline constexpr size_t OCEANS_S1_BLOCK_DATA = 512;
inline constexpr size_t OCEANS_S1_BLOCK_SIZE = 3 + OCEANS_S1_BLOCK_DATA + 2;
// A command line (with its line feed) and an answer line at most.
inline constexpr size_t OCEANS_S1_LINE_SIZE = 256;

// Opens an S1 on stream (not owned, not configured): 4000 ms timeout, both
// directions purged. Nothing is sent. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY; otherwise the status of the failed step.
qv_status_t oceans_s1_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
