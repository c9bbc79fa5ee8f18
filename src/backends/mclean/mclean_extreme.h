// The McLean Extreme over a serial link, classic Bluetooth or Bluetooth Low
// Energy: framed requests with a 16-bit checksum for the firmware, the
// serial number, the configuration and each dive by number, and the clock.
#ifndef QV_MCLEAN_EXTREME_H
#define QV_MCLEAN_EXTREME_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// A dive: the 94-byte header, then 4-byte samples.
inline constexpr unsigned int MCLEAN_EXTREME_HEADER_SIZE = 94;
inline constexpr unsigned int MCLEAN_EXTREME_SAMPLE_SIZE = 4;
// The fingerprint: the dive's start time, header bytes 45-48.
inline constexpr unsigned int MCLEAN_EXTREME_FINGERPRINT_OFFSET = 45;
inline constexpr unsigned int MCLEAN_EXTREME_FINGERPRINT_SIZE = 4;
// Seconds from 1970-01-01 to 2000-01-01, the device's epoch (UTC).
inline constexpr unsigned int MCLEAN_EXTREME_EPOCH = 946684800;

// The frame checksum, continued from crc (0 at the start of a frame): each
// byte b folds in as v = (b << 8) ^ crc, crc = (v << 1) & 0xFFFF, ^ 0x1021
// when bit 15 of v was set.
unsigned int mclean_extreme_checksum(const unsigned char *data, size_t size, unsigned int crc);

// Opens an Extreme on stream (over Bluetooth Low Energy through a packet
// stream that the device owns): 115200 baud 8N1, 1000 ms timeout, input
// and output purged. Nothing is sent. QV_STATUS_INVALIDARGS without out;
// QV_STATUS_NOMEMORY; otherwise the status of the failed step.
qv_status_t mclean_extreme_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream);

#endif
