// The simulated classic Heinrichs Weikamp OSTC (OSTC, Mk2, 2N, 2C).
//
// Single-byte commands: 'a' sends the memory image (266-byte header:
// AA AA AA AA AA 55, serial number at 6, firmware version big-endian at
// 264; then the profile memory with the dives one after the other, each
// from FA FA to FD FD, the rest 0xFF); 'b' (echoed) then 6 bytes sets the
// clock; 'e' sends an 18-byte MD2 hash; 'g', 'j', 'm' send EEPROM bank 0, 1,
// 2 (256 bytes); 'd', 'i', 'n' (echoed) then bytes 4 to 255 of the bank,
// each echoed, write it; 'h' (echoed) resets the settings; 'l' (echoed)
// sends a run-length encoded screenshot.
//
// The bootloader answers 0xC1 with "WK" when the line runs at its speed
// (115200 baud by default) and then takes 69-byte packets (24-bit address,
// 0x40, 64 bytes, checksum), answering 'K' for a good packet and 'N' for a
// bad one.
#ifndef QVSIM_HW_OSTC_H
#define QVSIM_HW_OSTC_H

#include "sim/core/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvsim {

class HwOstc : public Device {
public:
    static constexpr size_t FIRMWARE_SIZE = 98112;

    struct Identity {
        uint16_t serial = 4711;
        uint16_t firmware = 0x0170; // 1.112 = 368
    };

    enum class Fault {
        bad_header,   // the image does not start with AA AA AA AA AA 55
        silence,      // no answer to the command
        bad_echo,     // a wrong echo
        nak_packet,   // the bootloader refuses one packet once ('N')
        too_many_pixels, // the screenshot carries one pixel too many
    };

    struct FaultPlan {
        Fault fault = Fault::silence;
        uint8_t command = 'a';       // for nak_packet: ignored
        unsigned int occurrence = 0; // for nak_packet: the packet (0 = first)
    };

    // A device holding the dives (records of the classic format, oldest
    // first) in its profile memory.
    HwOstc(const Identity &identity, const std::vector<std::vector<uint8_t>> &dives);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // The screen: 320 x 240 pixels of 16-bit colour, stored column by
    // column (the order they are sent in).
    void set_screen(std::vector<uint16_t> pixels) { screen_ = std::move(pixels); }
    // The speed the bootloader listens at.
    void set_bootloader_baudrate(unsigned int baudrate) { bootloader_baud_ = baudrate; }

    const std::vector<uint8_t> &image() const { return image_; }
    const std::array<std::array<uint8_t, 256>, 3> &eeprom() const { return eeprom_; }
    const std::vector<uint8_t> &clock() const { return clock_; }
    unsigned int resets() const { return resets_; }
    const std::vector<uint8_t> &firmware() const { return firmware_; }
    const std::vector<unsigned int> &packets() const { return packets_; } // block addresses received
    unsigned int bootloader_attempts() const { return attempts_; }
    size_t echoes() const { return echoes_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;
    void on_configure(Link &link, const LineSettings &settings) override;

private:
    enum class State { idle, clock, eeprom, bootloader };

    std::optional<FaultPlan> take_fault(uint8_t cmd);
    void command(Link &link, uint8_t cmd);
    std::vector<uint8_t> screenshot(bool extra) const;

    Identity identity_;
    std::vector<uint8_t> image_;
    std::array<std::array<uint8_t, 256>, 3> eeprom_{};
    std::vector<uint16_t> screen_;
    std::vector<uint8_t> clock_;
    unsigned int resets_ = 0;
    State state_ = State::idle;
    unsigned int bank_ = 0;
    unsigned int eeprom_pos_ = 0;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    unsigned int baudrate_ = 0;
    unsigned int bootloader_baud_ = 115200;
    std::vector<uint8_t> firmware_ = std::vector<uint8_t>(FIRMWARE_SIZE, 0xFF);
    std::vector<unsigned int> packets_;
    unsigned int attempts_ = 0;
    unsigned int npackets_ = 0;
    size_t echoes_ = 0;
};

} // namespace qvsim

#endif
