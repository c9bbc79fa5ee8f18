// The device side of command frames (the McLean Extreme's and the Tecdiving
// DiveComputer.eu's framing):
//
//   7E 00 <payload length, 32-bit little-endian> <command> <payload>
//   <checksum over everything after the start byte, 16-bit big-endian> 00 00
#ifndef QVSIM_COMMAND_FRAME_H
#define QVSIM_COMMAND_FRAME_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qvsim::command_frame {

// The checksum of size bytes of data, from 0.
using Checksum = unsigned int (*)(const uint8_t *data, size_t size);

// One frame of command carrying payload.
std::vector<uint8_t> encode(Checksum checksum, uint8_t command, const std::vector<uint8_t> &payload);

// Takes every whole request out of input, in order, and hands its command
// and payload to handle. Bytes that cannot start a frame, a length above
// max_payload and frames that fail their checksum are dropped, as the device
// does; an incomplete frame stays in input for the next bytes.
void take_requests(std::vector<uint8_t> &input, Checksum checksum, size_t max_payload,
                   const std::function<void(uint8_t command, const std::vector<uint8_t> &payload)> &handle);

} // namespace qvsim::command_frame

#endif
