/*
 * Simulates two kinds of Mares link. MaresCommon buffers incoming bytes, cuts out 12-character
 * ASCII-hex read commands, validates each one and answers with memory bytes in hex. It optionally
 * echoes the command first and can spoil one answer per fault plan. MaresNemo ignores input and,
 * after a timer started on open, pushes its whole memory as doubled 32-byte packets, optionally
 * repeating.
 */
#include "sim/mares/mares_common.h"

#include "sim/core/faults.h"

#include <cstdio>

namespace qvsim {

namespace {

// Returns the sum modulo 256.
uint8_t sum(const uint8_t *data, size_t size)
{
    unsigned int total = 0;
    for (size_t i = 0; i < size; ++i)
        total += data[i];
    return static_cast<uint8_t>(total & 0xFF);
}

void append_hex(std::vector<uint8_t> &out, uint8_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    out.push_back(static_cast<uint8_t>(digits[value >> 4]));
    out.push_back(static_cast<uint8_t>(digits[value & 0x0F]));
}

// Accepts upper- and lower-case digits and returns -1 for anything else.
int hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

MaresCommon::MaresCommon(std::vector<uint8_t> memory, bool echo) : memory_(std::move(memory)), echo_(echo) {}

void MaresCommon::on_receive(Link &link, const uint8_t *data, size_t size)
{
    input_.insert(input_.end(), data, data + size);
    for (;;) {
        // Resynchronise on the start of a command.
        while (!input_.empty() && input_[0] != '<')
            input_.erase(input_.begin());
        if (input_.size() < 12)
            return;
        // A command is '<', ten hex digits and '>'.
        std::vector<uint8_t> command(input_.begin(), input_.begin() + 12);
        input_.erase(input_.begin(), input_.begin() + 12);
        // Garbled commands are logged too, since logging comes before validation.
        commands_.push_back(command);

        uint8_t raw[5] = {};
        bool valid = command[11] == '>';
        for (size_t i = 0; i < 5 && valid; ++i) {
            const int hi = hex_value(command[1 + 2 * i]);
            const int lo = hex_value(command[2 + 2 * i]);
            valid = hi >= 0 && lo >= 0;
            raw[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        // The checksum byte is the sum of the eight hex characters after '<', not of the decoded
        // bytes. A bad command discards all 12 characters.
        if (!valid || raw[0] != 0x51 || raw[4] != sum(command.data() + 1, 8))
            continue; // the device ignores a garbled command

        const std::optional<FaultPlan> fault =
            take_planned(faults_, counts_, 0x51, [](const FaultPlan &) { return true; });
        if (echo_) {
            std::vector<uint8_t> echo = command;
            // Flipping bit 0 of character 5 changes the echo but not the command that is answered.
            if (fault && fault->fault == Fault::echo)
                echo[5] ^= 0x01;
            link.send(echo);
        }
        if (fault && fault->fault == Fault::silence)
            continue;

        // The address is little-endian and up to 0xFFFF, and the length is 0 to 255. Bytes past
        // the end of memory are sent as 0xFF.
        const unsigned int address = raw[1] | raw[2] << 8;
        const unsigned int length = raw[3];
        std::vector<uint8_t> answer = {static_cast<uint8_t>(fault && fault->fault == Fault::header ? '[' : '<')};
        for (unsigned int i = 0; i < length; ++i)
            append_hex(answer, address + i < memory_.size() ? memory_[address + i] : 0xFF);
        // The answer's checksum also sums hex characters. For example, a 2-byte read gives '<', 4
        // digits, 2 checksum digits and '>'.
        uint8_t crc = sum(answer.data() + 1, answer.size() - 1);
        if (fault && fault->fault == Fault::checksum)
            crc ^= 0x5A;
        append_hex(answer, crc);
        answer.push_back('>');
        link.send(answer);
    }
}

MaresNemo::MaresNemo(std::vector<uint8_t> memory, uint64_t start_ms, uint64_t repeat_ms)
    : memory_(std::move(memory)), start_ms_(start_ms), repeat_ms_(repeat_ms)
{
    // The memory is padded with 0xFF or cut to 16 KiB, so it always splits into 512 packets of 32
    // bytes.
    memory_.resize(0x4000, 0xFF);
}

void MaresNemo::on_open(Link &link)
{
    link.call_after(start_ms_, [this](Link &l) { transfer(l); });
}

void MaresNemo::transfer(Link &link)
{
    transfers_++;
    // The stream is 22 lead-in bytes plus 512 * 66 = 33814 bytes in all.
    std::vector<uint8_t> stream = {0x00, 0x13}; // line noise before the transfer
    stream.insert(stream.end(), 20, 0xEE);
    for (size_t packet = 0; packet < memory_.size() / 32; ++packet) {
        std::vector<uint8_t> first(memory_.begin() + static_cast<std::ptrdiff_t>(packet * 32),
                                   memory_.begin() + static_cast<std::ptrdiff_t>(packet * 32 + 32));
        std::vector<uint8_t> second = first;
        uint8_t first_sum = sum(first.data(), 32);
        uint8_t second_sum = first_sum;
        // Only the first plan for this packet applies, and it is erased. Another plan for the same
        // packet waits for a later transfer.
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (it->packet != packet)
                continue;
            switch (it->fault) {
            case Fault::first:
                first_sum ^= 0xFF;
                break;
            case Fault::second:
                second_sum ^= 0xFF;
                break;
            case Fault::both:
                first_sum ^= 0xFF;
                second_sum ^= 0xFF;
                break;
            case Fault::unequal:
                second[0] ^= 0x01;
                // The sum is recomputed so that both copies pass their own check while differing
                // in one bit.
                second_sum = sum(second.data(), 32);
                break;
            }
            faults_.erase(it);
            break;
        }
        stream.insert(stream.end(), first.begin(), first.end());
        stream.push_back(first_sum);
        stream.insert(stream.end(), second.begin(), second.end());
        stream.push_back(second_sum);
    }
    link.send(stream);
    // Each transfer schedules the next one, so repeats continue for as long as the link runs the
    // callback.
    if (repeat_ms_ != 0)
        link.call_after(repeat_ms_, [this](Link &l) { transfer(l); });
}

} // namespace qvsim
