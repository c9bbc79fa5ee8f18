#include "sim/core/command_frame.h"

#include "sim/core/bytes.h"

namespace qvsim::command_frame {

namespace {

constexpr uint8_t START = 0x7E;
constexpr uint8_t TYPE = 0x00;
constexpr size_t HEADER_SIZE = 7;  // start, type, length, command
constexpr size_t TRAILER_SIZE = 4; // checksum and two zero bytes

} // namespace

std::vector<uint8_t> encode(Checksum checksum, uint8_t command, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> out = {START, TYPE};
    const std::vector<uint8_t> length = bytes::le32_bytes(static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.push_back(command);
    out.insert(out.end(), payload.begin(), payload.end());
    const unsigned int crc = checksum(out.data() + 1, out.size() - 1);
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(0);
    out.push_back(0);
    return out;
}

void take_requests(std::vector<uint8_t> &input, Checksum checksum, size_t max_payload,
                   const std::function<void(uint8_t command, const std::vector<uint8_t> &payload)> &handle)
{
    for (;;) {
        while (!input.empty() && (input[0] != START || (input.size() >= 2 && input[1] != TYPE)))
            input.erase(input.begin());
        if (input.size() < HEADER_SIZE)
            return;
        const uint32_t length = bytes::le32(input.data() + 2);
        if (length > max_payload) {
            input.erase(input.begin());
            continue;
        }
        const size_t total = HEADER_SIZE + length + TRAILER_SIZE;
        if (input.size() < total)
            return;
        const std::vector<uint8_t> request(input.begin(), input.begin() + static_cast<long>(total));
        input.erase(input.begin(), input.begin() + static_cast<long>(total));
        const unsigned int crc = checksum(request.data() + 1, HEADER_SIZE - 1 + length);
        const uint8_t *trailer = request.data() + HEADER_SIZE + length;
        if ((static_cast<unsigned int>(trailer[0]) << 8 | trailer[1]) != crc || trailer[2] != 0 || trailer[3] != 0)
            continue;
        handle(request[6], std::vector<uint8_t>(request.begin() + HEADER_SIZE,
                                                request.begin() + static_cast<long>(HEADER_SIZE + length)));
    }
}

} // namespace qvsim::command_frame
