// The simulated DiveSystem iDive / Ratio iX3M. Requests and answers are
// framed as 55, length, payload, CRC-16/CCITT-FALSE (big-endian, over the
// start byte, the length and the payload). An answer's payload repeats the
// request's first byte and ends with 06 (ACK) or carries an error code and
// 15 (NAK).
//
// Commands (iDive generation, model up to 32 / iX3M generation):
//   10 ED / 11 ED     identify: model (2), firmware (4), serial (4), padded
//                     to 10 / 26 bytes
//   98 8D / 78 8D     first and last dive number (2 + 2); NAK 58 when empty
//   A0 n n / 79 n n   the header of dive n (50 / 54 bytes)
//   A8 k k / 7A k k   records k, k+1, ... (1 the first): one 42- or 54-byte
//                     record, or three 64-byte ones with firmware above
//                     39999999 (zeros past the last)
//   13 t t t t z FF   set the clock (seconds since 2008, time-zone index);
//                     a clock without the FF byte is also taken
//   0A C9 4B          enter the boot loader
// The boot loader answers 78 with its signature ("dsh01" unless set), 40 23
// with 46, and then takes frames (16-bit big-endian length and that many
// bytes), each answered with 06. Over Bluetooth Low Energy every answer is
// one packet.
#ifndef QVSIM_DIVESYSTEM_IDIVE_H
#define QVSIM_DIVESYSTEM_IDIVE_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvsim {

class DivesystemIdive : public Device {
public:
    enum class Fault {
        bad_crc,     // the answer's checksum is wrong
        nak_busy,    // NAK with code 60 (try again) instead of the answer
        silence,     // no answer
        wrong_header,// the answer repeats another command byte
        unreadable,  // NAK with code 5F (this dive cannot be read)
        refused,     // NAK with code 10
        boot_resend, // boot loader: 15 (send again) for the frame
        boot_wait,   // boot loader: 13 (wait) and a progress letter before 06
    };

    // The key of the boot loader's frames in a fault plan.
    static constexpr uint8_t BOOT_FRAME = 0xFF;

    // Spoils the answer to the occurrence-th (from 0) request whose first
    // byte is command (BOOT_FRAME: the boot loader's frames).
    struct FaultPlan {
        Fault fault = Fault::bad_crc;
        uint8_t command = 0x79;
        unsigned int occurrence = 0;
    };

    // dives: the records, oldest first, numbered from first upwards.
    DivesystemIdive(unsigned int model, uint32_t firmware, uint32_t serial, std::vector<std::vector<uint8_t>> dives,
                    unsigned int first = 1);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }
    // The boot loader's signature.
    void set_signature(std::string signature) { signature_ = std::move(signature); }
    // Older firmware: the clock with its last FF byte is refused (NAK 20).
    void set_short_clock(bool on) { short_clock_ = on; }

    // The first bytes of the requests taken, in order.
    const std::vector<uint8_t> &commands() const { return commands_; }
    // The clocks set: seconds since 2008 and time-zone index.
    const std::vector<std::pair<uint32_t, unsigned int>> &clocks() const { return clocks_; }
    // Dive numbers whose header was asked for, in order.
    const std::vector<unsigned int> &headers() const { return headers_; }
    // Every byte the host sent.
    const std::vector<uint8_t> &received() const { return received_; }
    // The boot loader's accepted frames, concatenated (length bytes included).
    const std::vector<uint8_t> &firmware() const { return firmware_; }
    // Frames the boot loader received (also those it asked again).
    unsigned int frames_received() const { return frames_received_; }
    bool in_bootloader() const { return mode_ != Mode::normal; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

    // The frame around a payload (also for the tests' own frames).
    static std::vector<uint8_t> frame(const std::vector<uint8_t> &payload);

private:
    enum class Mode { normal, signature, frames };

    void handle(Link &link, const std::vector<uint8_t> &request);
    void boot_receive(Link &link);
    std::vector<uint8_t> answer(const std::vector<uint8_t> &request, int &nak);

    unsigned int model_;
    uint32_t firmware_number_;
    uint32_t serial_;
    std::vector<std::vector<uint8_t>> dives_;
    unsigned int first_;
    size_t selected_ = SIZE_MAX; // the dive whose header came last
    std::string signature_ = "dsh01";
    bool short_clock_ = false;
    Mode mode_ = Mode::normal;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<uint8_t> commands_;
    std::vector<std::pair<uint32_t, unsigned int>> clocks_;
    std::vector<unsigned int> headers_;
    std::vector<uint8_t> received_;
    std::vector<uint8_t> firmware_;
    unsigned int frames_received_ = 0;
};

} // namespace qvsim

#endif
