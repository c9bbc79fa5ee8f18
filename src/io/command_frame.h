// Command frames, the request/response framing of the McLean Extreme and the
// Tecdiving DiveComputer.eu over serial lines and Bluetooth:
//
//   7E 00 <payload length, 32-bit little-endian> <command> <payload>
//   <checksum over everything after the start byte, 16-bit big-endian> 00 00
//
// The two protocols differ only in their checksum, which the caller gives.
#ifndef QV_COMMAND_FRAME_H
#define QV_COMMAND_FRAME_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <cstddef>

// Extends the checksum crc over size bytes of data (the first call starts
// with crc 0).
using qv_command_frame_checksum_t = unsigned int (*)(const unsigned char *data, size_t size, unsigned int crc);

// The largest payload qv_command_frame_send takes: commands carry a few
// bytes at most (the McLean clock's four).
inline constexpr size_t QV_COMMAND_FRAME_MAX_SEND = 16;

// Sends command with size bytes of data after the 300 ms pause the devices
// need between frames. QV_STATUS_CANCELLED when the download of device has
// been cancelled (nothing is sent), QV_STATUS_INVALIDARGS for a payload above
// QV_COMMAND_FRAME_MAX_SEND, else the stream's status ("Failed to send the
// command." logged on the device's context).
qv_status_t qv_command_frame_send(qv_device_t *device, qv_iostream_t *iostream, qv_command_frame_checksum_t checksum,
                                  unsigned char command, const unsigned char *data, size_t size);

// Receives the answer frame of command into data. Bytes before the start byte
// are dropped, at most 65536 of them (then "Failed to receive the packet start
// byte.", QV_STATUS_PROTOCOL: a device that only sends noise must not keep the
// host for ever); 15 time-outs in a row while waiting for it give
// QV_STATUS_TIMEOUT, and a cancelled download QV_STATUS_CANCELLED between
// them. The payload is read in pieces of at most 1000 bytes. With actual, a
// payload of up to capacity bytes is accepted and its length stored there;
// without, it must be exactly capacity bytes. Every fault of the frame (type,
// length, command, checksum, the two zero bytes) is QV_STATUS_PROTOCOL with
// its message; a failed read is the stream's status.
qv_status_t qv_command_frame_receive(qv_device_t *device, qv_iostream_t *iostream,
                                     qv_command_frame_checksum_t checksum, unsigned char command,
                                     unsigned char *data, size_t capacity, size_t *actual);

#endif
