/*
 * Answers the SP2's framed requests arriving as a byte stream. on_receive buffers whatever arrives
 * in input_, which persists across calls. It cuts out each whole frame whose checksum and trailer
 * check and passes its command and payload to handle. handle builds the answer from the memory
 * image or the version packet, or records a clock setting. It then lets a planned fault for that
 * command spoil the answer before sending it.
 */
#include "sim/sporasub/sporasub_sp2.h"

#include "sim/core/faults.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

// Request command bytes; every answer carries the command plus one, so 0x12 is answered with 0x13.
constexpr uint8_t CMD_VERSION = 0x10;
constexpr uint8_t CMD_READ = 0x12;
constexpr uint8_t CMD_TIMESYNC = 0x39;

// Sums the bytes in [begin, end) and keeps the low 16 bits; e.g. 0x12, 0x00, 0x10, 0x80 give
// 0x00A2.
unsigned int sum16(const std::vector<uint8_t> &data, size_t begin, size_t end)
{
    unsigned int sum = 0;
    for (size_t i = begin; i < end; ++i)
        sum += data[i];
    return sum & 0xFFFF;
}

} // namespace

SporasubSp2::SporasubSp2(std::vector<uint8_t> memory, unsigned int serial) : memory_(std::move(memory))
{
    // Reads reduce addresses modulo MEMORY_SIZE, so only an image of exactly that size is
    // accepted.
    if (memory_.size() != MEMORY_SIZE)
        throw std::invalid_argument("an SP2 memory image is 65536 bytes");
    // The serial goes big-endian into bytes 1 and 2: 4711 is 0x1267, giving 0x12 then 0x67. The
    // bytes after the text stay zero.
    version_ = {0x02, static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial), 'S', 'P', '2', ' ', 'V',
                '1', '.', '4', 0x00};
}

void SporasubSp2::on_receive(Link &link, const uint8_t *data, size_t size)
{
    input_.insert(input_.end(), data, data + size);
    for (;;) {
        // Resynchronise on the start bytes.
        while (!input_.empty() && input_[0] != 0xA0)
            input_.erase(input_.begin());
        // An A0 not followed by A2 is a false start: dropping that byte lets the scan find the
        // next A0.
        if (input_.size() >= 2 && input_[1] != 0xA2) {
            input_.erase(input_.begin());
            continue;
        }
        if (input_.size() < 4)
            return;
        const size_t length = static_cast<size_t>(input_[2]) << 8 | input_[3];
        // The length counts the command and payload; 0 or more than 64 cannot be a request, so one
        // byte is dropped and the scan resumes.
        if (length == 0 || length > 64) {
            input_.erase(input_.begin());
            continue;
        }
        // Start, length, checksum and trailer add 8 bytes: a read request, length 4, takes 12.
        const size_t total = length + 8;
        if (input_.size() < total)
            return;
        std::vector<uint8_t> frame(input_.begin(), input_.begin() + static_cast<long>(total));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(total));

        const unsigned int crc = static_cast<unsigned int>(frame[4 + length]) << 8 | frame[5 + length];
        if (crc != sum16(frame, 4, 4 + length) || frame[6 + length] != 0xB0 || frame[7 + length] != 0xB3)
            continue; // a damaged request goes unanswered
        handle(link, frame[4], std::vector<uint8_t>(frame.begin() + 5, frame.begin() + 4 + static_cast<long>(length)));
    }
}

void SporasubSp2::handle(Link &link, uint8_t command, const std::vector<uint8_t> &payload)
{
    // Logged before any validation, so malformed reads and unknown commands also appear in
    // commands().
    commands_.push_back(command);
    std::vector<uint8_t> answer;
    switch (command) {
    case CMD_VERSION:
        answer.assign(version_.begin(), version_.end());
        break;
    case CMD_READ: {
        if (payload.size() != 3 || payload[2] == 0 || payload[2] > 128)
            return;
        // The address is little-endian and wraps: 0xFFF0 with count 32 returns the last 16 bytes,
        // then bytes 0 to 15.
        const unsigned int address = payload[0] | payload[1] << 8;
        for (unsigned int i = 0; i < payload[2]; ++i)
            answer.push_back(memory_[(address + i) % MEMORY_SIZE]);
        break;
    }
    case CMD_TIMESYNC:
        if (payload.size() != 6)
            return;
        clocks_.push_back({payload[0] + 2000u, payload[1], payload[2], payload[3], payload[4], payload[5]});
        answer.push_back(0);
        break;
    default:
        return; // unknown: silence
    }

    // Only valid requests reach the fault plans; dropped frames never do.
    const auto fault = take_planned(faults_, counts_, command);
    if (fault && fault->fault == Fault::silence)
        return;
    if (fault && fault->fault == Fault::refuse)
        answer.assign(1, 1);

    // Room for the trailer is allocated, then cut back so the checksum covers only the command and
    // answer.
    std::vector<uint8_t> frame(5 + answer.size() + 4, 0);
    frame[0] = 0xA0;
    frame[1] = 0xA2;
    frame[2] = static_cast<uint8_t>((answer.size() + 1) >> 8);
    frame[3] = static_cast<uint8_t>(answer.size() + 1);
    frame[4] = static_cast<uint8_t>(command + 1);
    if (fault && fault->fault == Fault::wrong_command)
        frame[4] = static_cast<uint8_t>(command + 3);
    std::copy(answer.begin(), answer.end(), frame.begin() + 5);
    frame.resize(5 + answer.size());
    unsigned int crc = sum16(frame, 4, frame.size());
    if (fault && fault->fault == Fault::bad_checksum)
        crc ^= 0x0101;
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(0xB0);
    frame.push_back(0xB3);
    if (fault && fault->fault == Fault::short_answer)
        frame.pop_back();
    link.send(frame);
}

} // namespace qvsim
