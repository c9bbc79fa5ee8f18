// The simulated Reefnet Sensus Pro behind its serial cable.
//
// A break from the host makes the device send its 12-byte handshake: model
// 2, firmware, 2 unused bytes, serial number (LE16), device clock (LE32),
// CRC-16 (CCITT, initial value 0xFFFF, LE) of the 10 bytes before. After a
// handshake the device takes one command:
//   0xB4            its 56320 memory bytes and their CRC-16 (LE), in blocks
//                   of 2048 bytes 2 ms apart
//   0xB5 interval   sets the sample interval (no answer)
// A pseudo-terminal carries no break: with a beacon period set the device
// sends its handshake that often while it is idle instead, like a logger
// that the diver has put into its transfer mode.
#ifndef QVSIM_REEFNET_SENSUSPRO_H
#define QVSIM_REEFNET_SENSUSPRO_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim {

class ReefnetSensusPro : public Device {
public:
    static constexpr size_t MEMORY_SIZE = 56320;

    enum class Fault {
        bad_handshake, // the handshake's CRC is wrong
        silence,       // no handshake
        bad_checksum,  // the memory's CRC is wrong
        truncated,     // the transfer stops 100 bytes short
    };

    // The memory holding the dive records (oldest first from address 0;
    // 0xFF after them). Throws std::invalid_argument when they do not fit.
    static std::vector<uint8_t> build_image(const std::vector<std::vector<uint8_t>> &dives);

    // memory: 56320 bytes (else std::invalid_argument); clock: the device
    // time when the link opens.
    ReefnetSensusPro(std::vector<uint8_t> memory, unsigned int serial, uint32_t clock, unsigned int firmware = 0x14);

    void inject(Fault fault) { faults_.push_back(fault); }
    // 0: handshakes only on a break (the default).
    void set_beacon(uint64_t period_ms) { beacon_ms_ = period_ms; }
    void set_strict(bool strict) { strict_ = strict; }

    unsigned int handshakes() const { return handshakes_; }
    unsigned int transfers() const { return transfers_; }
    // The last interval written (0: none).
    unsigned int interval() const { return interval_; }
    uint32_t device_time(uint64_t now_ms) const { return clock_ + static_cast<uint32_t>(now_ms / 1000); }

    void on_open(Link &link) override;
    void on_line_change(Link &link, const Lines &lines) override;
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    enum class State { idle, armed, interval, busy };

    bool take(Fault fault);
    bool line_ok(const Link &link) const;
    void handshake(Link &link);
    void beacon(Link &link);
    void transfer(Link &link);

    std::vector<uint8_t> memory_;
    unsigned int serial_;
    uint32_t clock_;
    unsigned int firmware_;
    std::vector<Fault> faults_;
    uint64_t beacon_ms_ = 0;
    bool strict_ = false;
    bool brk_ = false;
    State state_ = State::idle;
    unsigned int handshakes_ = 0;
    unsigned int transfers_ = 0;
    unsigned int interval_ = 0;
};

} // namespace qvsim

#endif
