/*
 * Turns a 2 MiB memory image into a serial device that answers the Liquivision command protocol.
 * on_receive buffers incoming bytes, finds each 16-byte packet and hands its twelve command
 * characters to handle. handle logs the command, builds the payload from the model, the version
 * code, the serial number or a 1024-byte memory segment, and applies at most one planned fault. It
 * then frames the answer with a start byte and a CRC-16.
 */
#include "sim/liquivision/liquivision_lynx.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <libquivelmarine/checksum.h>

#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

// Two start bytes, twelve command characters and two trailer bytes.
constexpr size_t PACKET_SIZE = 16;
constexpr size_t SEGMENT_SIZE = 1024;

// An empty string also passes, since the loop has nothing to reject.
bool digits(const std::string &text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

LiquivisionLynx::LiquivisionLynx(unsigned int model, uint32_t version, std::vector<uint8_t> memory, uint32_t serial)
    : model_(model), version_(version), serial_(serial), memory_(std::move(memory))
{
    // The memory is checked here, so every PAGE address that passes the bound check in handle
    // indexes a full 2097152-byte image.
    if (memory_.size() != MEMORY_SIZE)
        throw std::invalid_argument("a Liquivision memory image is 2097152 bytes");
}

void LiquivisionLynx::on_receive(Link &link, const uint8_t *data, size_t size)
{
    input_.insert(input_.end(), data, data + size);
    for (;;) {
        // A start is a 0x00 followed by 0xB1, or a 0x00 that is the last byte so far; that byte is
        // kept so its 0xB1 can arrive in the next chunk.
        size_t start = 0;
        while (start < input_.size() &&
               !(input_[start] == 0x00 && (start + 1 == input_.size() || input_[start + 1] == 0xB1)))
            start++;
        dropped_ += start;
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(start));
        // A partial packet stays buffered until a later call brings the rest.
        if (input_.size() < PACKET_SIZE)
            return;
        std::vector<uint8_t> packet(input_.begin(), input_.begin() + PACKET_SIZE);
        input_.erase(input_.begin(), input_.begin() + PACKET_SIZE);
        // A packet with the wrong trailer is discarded whole, all 16 bytes, and scanning resumes
        // after it.
        if (packet[14] != 0x0B || packet[15] != 0x0E)
            continue;
        handle(link, std::string(packet.begin() + 2, packet.begin() + 14));
    }
}

void LiquivisionLynx::handle(Link &link, const std::string &command)
{
    // Unknown and unanswered commands are logged too, because logging comes before any check.
    commands_.push_back(command);
    std::vector<uint8_t> answer;
    if (command == "INFOINFOINFO") {
        answer.assign(6, 0);
        bytes::put16_le(answer, 0, model_);
        bytes::put32_le(answer, 2, version_);
    } else if (command == "MOREINFOMORE") {
        answer = {0, 0, 0, 0, 'L', 'V', 0x01, 0x02, 0x00, 0x00, 0x13, 0x37};
        // The serial number overwrites the first four of the twelve fixed bytes.
        bytes::put32_le(answer, 0, serial_);
    } else if (command == "FINISHFINISH") {
        // Returning here skips the fault lookup, so FINISH never uses up a planned fault.
        return;
    } else if (command.compare(0, 4, "PAGE") == 0 && digits(command.substr(4)) &&
               command.substr(4, 3) == command.substr(7, 3) && command[10] == command[11] && command[10] <= '3') {
        const unsigned int page = std::stoul(command.substr(4, 3));
        // For that example, 12 * 4096 + 2 * 1024 = 51200.
        const unsigned int address = page * 4096 + static_cast<unsigned int>(command[10] - '0') * SEGMENT_SIZE;
        // Pages from 512 on lie past the image and go unanswered.
        if (address + SEGMENT_SIZE > MEMORY_SIZE)
            return;
        answer.assign(memory_.begin() + address, memory_.begin() + address + SEGMENT_SIZE);
    } else {
        return;
    }

    // Only answered commands reach this point, so only they count toward a plan's first letter and
    // occurrence.
    const auto fault = take_planned(faults_, counts_, static_cast<uint8_t>(command[0]));
    if (fault && fault->fault == Fault::silence)
        return;
    unsigned int crc = qv_checksum_crc16_ccitt(answer.data(), answer.size(), 0xFFFF, 0x0000);
    // XOR with 0x8001 changes both the high and the low byte of the CRC.
    if (fault && fault->fault == Fault::bad_crc)
        crc ^= 0x8001;
    std::vector<uint8_t> out;
    out.push_back(fault && fault->fault == Fault::wrong_start ? 0x00 : 0xC5);
    out.insert(out.end(), answer.begin(), answer.end());
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc));
    link.send(out);
}

} // namespace qvsim
