// The simulated Reefnet Sensus Ultra behind its serial cable.
//
// While idle the device sends, every beacon period, its 26-byte handshake
// packet (firmware, model 3, serial number LE16, device clock LE32, the
// sample interval, depth threshold, end count and averaging LE16 each, 8
// zero bytes, CRC-16 CCITT with initial value 0xFFFF, LE) followed by a
// prompt byte 0xA5. Every byte the host sends must follow a prompt: the
// device prompts again for each further byte it expects. A command is two
// bytes, the second 0xB4:
//   0x21  the dive memory, 4064 pages of 516 bytes (page number LE16, 512
//         bytes, CRC-16 of the 512 bytes), newest first: page k holds the
//         memory bytes that end k * 512 bytes before its end. A prompt
//         follows each page; 0xA5 asks for the next, 0x00 for the same one.
//   0x20  the user area, 32 pages the same way, in order
//   0x30  takes the user area: 16384 bytes and their CRC-16 (LE), each
//         prompted
//   0x10, 0x11, 0x12, 0x13  take the sample interval, depth threshold, end
//         count or averaging: a value LE16, each byte prompted
//   0x40  one 8-byte sense packet: 6 bytes of current values and their
//         CRC-16
// Anything else, or 3 seconds without a byte from the host during a
// command, returns the device to idle.
#ifndef QVSIM_REEFNET_SENSUSULTRA_H
#define QVSIM_REEFNET_SENSUSULTRA_H

#include "sim/core/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvsim {

class ReefnetSensusUltra : public Device {
public:
    static constexpr size_t PAGE_SIZE = 512;
    static constexpr unsigned int MEMORY_PAGES = 4064;
    static constexpr size_t MEMORY_SIZE = MEMORY_PAGES * PAGE_SIZE;
    static constexpr size_t USER_SIZE = 16384;

    enum class Fault {
        page_crc,      // the page's CRC is wrong (times sends of it)
        page_number,   // the page carries another number
        handshake_crc, // the handshake's CRC is wrong (times handshakes)
        prompt,        // the first prompt after a handshake is 0x5A
        sense_crc,     // the sense packet's CRC is wrong
        silence,       // no handshake (times beacons)
    };

    struct FaultPlan {
        Fault fault;
        unsigned int page = 0;  // page_crc, page_number: the page number
        unsigned int times = 1; // page_crc, handshake_crc, silence: how many sends in a row
    };

    // The dive memory holding the records (oldest first, back to back, the
    // newest ending pad bytes before the end; 0xFF elsewhere). Throws
    // std::invalid_argument when they do not fit.
    static std::vector<uint8_t> build_image(const std::vector<std::vector<uint8_t>> &dives, size_t pad = 100);

    // memory: 2080768 bytes (else std::invalid_argument); clock: the device
    // time when the link opens.
    ReefnetSensusUltra(std::vector<uint8_t> memory, unsigned int serial, uint32_t clock, unsigned int firmware = 0x25);

    void inject(FaultPlan plan) { faults_.push_back(plan); }
    void set_beacon(uint64_t period_ms) { beacon_ms_ = period_ms; }
    // How long the device waits for the host's next byte during a command.
    void set_session_timeout(uint64_t ms) { session_ms_ = ms; }
    void set_strict(bool strict) { strict_ = strict; }
    void set_sense(std::array<uint8_t, 6> values) { sense_ = values; }

    const std::vector<uint8_t> &memory() const { return memory_; }
    const std::vector<uint8_t> &user() const { return user_; }
    std::vector<uint8_t> &user() { return user_; }
    // interval, threshold, end count, averaging
    const std::array<unsigned int, 4> &parameters() const { return parameters_; }
    unsigned int handshakes() const { return handshakes_; }
    // Pages sent, resends included, of the last command.
    unsigned int pages_sent() const { return pages_sent_; }
    unsigned int rejects() const { return rejects_; }
    unsigned int user_writes() const { return user_writes_; }
    unsigned int bad_user_writes() const { return bad_user_writes_; }
    uint32_t device_time(uint64_t now_ms) const { return clock_ + static_cast<uint32_t>(now_ms / 1000); }

    void on_open(Link &link) override;
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    enum class State { idle, second, pages, write_user, parameter };

    std::optional<FaultPlan> take(Fault fault, unsigned int page = 0);
    void beacon(Link &link);
    void prompt(Link &link);
    void command(Link &link, uint8_t code);
    void send_page(Link &link, bool resend = false);
    void idle();
    void byte(Link &link, uint8_t value);

    std::vector<uint8_t> memory_;
    std::vector<uint8_t> user_;
    unsigned int serial_;
    uint32_t clock_;
    unsigned int firmware_;
    std::vector<FaultPlan> faults_;
    uint64_t beacon_ms_ = 500;
    uint64_t session_ms_ = 3000;
    bool strict_ = false;
    std::array<uint8_t, 6> sense_ = {0x2C, 0x73, 0xF5, 0x03, 0x00, 0x00};
    std::array<unsigned int, 4> parameters_ = {10, 1100, 5, 1};

    State state_ = State::idle;
    bool prompted_ = false; // a prompt is out and not yet answered
    uint8_t command_ = 0;
    bool reading_user_ = false;
    unsigned int page_ = 0;
    unsigned int page_count_ = 0;
    unsigned int page_crc_left_ = 0; // further damaged sends of the current page
    std::vector<uint8_t> incoming_;
    size_t expected_ = 0;
    uint64_t activity_ = 0;

    unsigned int handshakes_ = 0;
    unsigned int handshake_crc_left_ = 0;
    unsigned int silence_left_ = 0;
    unsigned int pages_sent_ = 0;
    unsigned int rejects_ = 0;
    unsigned int user_writes_ = 0;
    unsigned int bad_user_writes_ = 0;
};

} // namespace qvsim

#endif
