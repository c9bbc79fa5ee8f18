/*
 * Simulates a serial dive computer that answers single-byte commands and holds a profile image,
 * three 256-byte banks, a screen and a firmware area. Received bytes are buffered in input_ and
 * on_receive works through them by state_: in idle each byte is a command, and some commands
 * switch to states that consume what follows (six clock bytes, bank bytes up to position 256,
 * 69-byte bootloader packets). Faults reach commands through take_fault; nak_packet plans are
 * matched by the bootloader to its packet count instead.
 */
#include "sim/hw/hw_ostc.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <algorithm>
#include <stdexcept>

namespace qvsim {

namespace {

constexpr size_t HEADER_SIZE = 266;
constexpr unsigned int NPIXELS = 320 * 240;

} // namespace

HwOstc::HwOstc(const Identity &identity, const std::vector<std::vector<uint8_t>> &dives) : identity_(identity)
{
    // Image layout: bytes 0 to 4 are 0xAA, byte 5 is 0x55, the serial little-endian at 6, zeros to
    // 263, the firmware big-endian at 264, then the dives back to back from 266; two dives of 1000
    // and 500 bytes fill 266 to 1765.
    const size_t size = identity.firmware < 347 ? 33034 : 65802;
    image_.assign(size, 0xFF);
    std::fill(image_.begin(), image_.begin() + 5, 0xAA);
    image_[5] = 0x55;
    bytes::put16_le(image_, 6, identity.serial);
    std::fill(image_.begin() + 8, image_.begin() + 264, 0x00);
    bytes::put16_be(image_, 264, identity.firmware);
    size_t pos = HEADER_SIZE;
    for (const auto &dive : dives) {
        // A dive that would run past the image end throws, so all dives together must fit in size
        // - 266 bytes.
        if (pos + dive.size() > size)
            throw std::invalid_argument("the dives do not fit the profile memory");
        std::copy(dive.begin(), dive.end(), image_.begin() + static_cast<ptrdiff_t>(pos));
        pos += dive.size();
    }
    for (unsigned int b = 0; b < 3; ++b) {
        // Bank b byte i starts as b * 16 + i truncated to a byte, so bank 1 byte 255 holds 15.
        for (unsigned int i = 0; i < 256; ++i)
            eeprom_[b][i] = static_cast<uint8_t>(b * 16 + i);
    }
    screen_.assign(NPIXELS, 0x0000);
}

std::optional<HwOstc::FaultPlan> HwOstc::take_fault(uint8_t cmd)
{
    // nak_packet plans are left out here because the bootloader counts packets, not commands.
    return take_planned(faults_, counts_, cmd, [cmd](const FaultPlan &plan) {
        return plan.fault != Fault::nak_packet && plan.command == cmd;
    });
}

void HwOstc::on_configure(Link &, const LineSettings &settings)
{
    baudrate_ = settings.baudrate;
}

std::vector<uint8_t> HwOstc::screenshot(bool extra) const
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < screen_.size()) {
        const uint16_t color = screen_[i];
        size_t n = 1;
        // Black runs take up to 128 pixels in one byte 0x00 to 0x7F, white runs up to 64 as 0xC0 |
        // (n - 1), other colours up to 64 as 0x80 | (n - 1) then the colour big-endian; the
        // all-black start screen is 600 bytes of 0x7F.
        const size_t limit = color == 0x0000 ? 128 : 64;
        while (i + n < screen_.size() && screen_[i + n] == color && n < limit)
            ++n;
        if (color == 0x0000) {
            out.push_back(static_cast<uint8_t>(n - 1));
        } else if (color == 0xFFFF) {
            out.push_back(static_cast<uint8_t>(0xC0 | (n - 1)));
        } else {
            out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
            out.push_back(static_cast<uint8_t>(color >> 8));
            out.push_back(static_cast<uint8_t>(color & 0xFF));
        }
        i += n;
    }
    // One black pixel too many, ahead of the screen.
    if (extra)
        out.insert(out.begin(), 0x00);
    return out;
}

void HwOstc::on_receive(Link &link, const uint8_t *data, size_t size)
{
    input_.insert(input_.end(), data, data + size);
    // States that need more bytes return, keeping the rest in input_ for the next call.
    while (!input_.empty()) {
        switch (state_) {
        case State::clock:
            if (input_.size() < 6)
                return;
            clock_.assign(input_.begin(), input_.begin() + 6);
            input_.erase(input_.begin(), input_.begin() + 6);
            state_ = State::idle;
            break;
        case State::eeprom: {
            const uint8_t byte = input_.front();
            input_.erase(input_.begin());
            // Each written byte is echoed; writes start at position 4, so a bank write takes 252
            // bytes.
            eeprom_[bank_][eeprom_pos_++] = byte;
            link.send({byte});
            ++echoes_;
            if (eeprom_pos_ == 256)
                state_ = State::idle;
            break;
        }
        case State::bootloader: {
            if (input_.size() < 69)
                return;
            std::vector<uint8_t> packet(input_.begin(), input_.begin() + 69);
            input_.erase(input_.begin(), input_.begin() + 69);
            uint8_t sum = 0;
            for (uint8_t b : packet)
                sum = static_cast<uint8_t>(sum + b);
            // A packet is three address bytes big-endian, a length byte 0x40, 64 data bytes and a
            // checksum byte that makes all 69 bytes sum to 0 modulo 256.
            const unsigned int address = static_cast<unsigned int>(packet[0]) << 16 | packet[1] << 8 | packet[2];
            bool nak = sum != 0 || packet[3] != 0x40 || address + 64 > FIRMWARE_SIZE;
            // Every packet is counted, refused ones too, and a matching nak_packet plan is erased
            // so it refuses a single packet.
            const unsigned int index = npackets_++;
            for (auto it = faults_.begin(); it != faults_.end(); ++it) {
                if (it->fault == Fault::nak_packet && it->occurrence == index) {
                    faults_.erase(it);
                    nak = true;
                    break;
                }
            }
            if (!nak) {
                std::copy(packet.begin() + 4, packet.begin() + 68, firmware_.begin() + address);
                packets_.push_back(address);
            }
            link.send({static_cast<uint8_t>(nak ? 'N' : 'K')});
            break;
        }
        case State::idle: {
            const uint8_t cmd = input_.front();
            input_.erase(input_.begin());
            command(link, cmd);
            break;
        }
        }
    }
}

void HwOstc::command(Link &link, uint8_t cmd)
{
    if (cmd == 0xC1) {
        ++attempts_;
        // The bootloader is entered only at its own baud rate; otherwise 0xC1 is just counted and
        // gets no answer.
        if (baudrate_ == bootloader_baud_) {
            link.send({'W', 'K'});
            state_ = State::bootloader;
        }
        return;
    }

    const std::optional<FaultPlan> fault = take_fault(cmd);
    // Silence skips the answer and the state change too, so after a silenced 'b' the next bytes
    // are still read as commands.
    if (fault && fault->fault == Fault::silence)
        return;
    auto echo = [&]() {
        // bad_echo flips bit 5, so 'b' comes back as 'B'.
        link.send({fault && fault->fault == Fault::bad_echo ? static_cast<uint8_t>(cmd ^ 0x20) : cmd});
    };

    switch (cmd) {
    case 'a': {
        std::vector<uint8_t> image = image_;
        // The header change touches only the copy sent, never image_.
        if (fault && fault->fault == Fault::bad_header)
            image[5] = 0x56;
        link.send(image);
        break;
    }
    case 'b':
        echo();
        state_ = State::clock;
        break;
    case 'e': {
        std::vector<uint8_t> hash(18);
        for (size_t i = 0; i < hash.size(); ++i)
            hash[i] = static_cast<uint8_t>(0x30 + i);
        link.send(hash);
        break;
    }
    case 'g':
    case 'j':
    case 'm': {
        const unsigned int bank = cmd == 'g' ? 0 : cmd == 'j' ? 1 : 2;
        link.send(eeprom_[bank].data(), eeprom_[bank].size());
        break;
    }
    case 'd':
    case 'i':
    case 'n':
        echo();
        bank_ = cmd == 'd' ? 0 : cmd == 'i' ? 1 : 2;
        eeprom_pos_ = 4;
        state_ = State::eeprom;
        break;
    case 'h':
        echo();
        ++resets_;
        break;
    case 'l':
        echo();
        link.send(screenshot(fault && fault->fault == Fault::too_many_pixels));
        break;
    default:
        break;
    }
}

} // namespace qvsim
