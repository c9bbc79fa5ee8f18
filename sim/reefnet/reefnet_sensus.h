// The simulated Reefnet Sensus behind its serial cable.
//
// The device answers:
//   0x0A   the 12-byte handshake "OK", model digit '1', firmware digit,
//          2 unused bytes, serial number (LE16), device clock (LE32); it
//          then waits for the data command
//   0x40   (waiting) "DATA", the 32768 memory bytes, their 16-bit sum (LE),
//          "END", in blocks of 1024 bytes 2 ms apart
//   0x00   (waiting) leaves the waiting state
// Other bytes are ignored. The device clock counts seconds: the clock given
// at construction plus the link's time.
#ifndef QVSIM_REEFNET_SENSUS_H
#define QVSIM_REEFNET_SENSUS_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim {

class ReefnetSensus : public Device {
public:
    static constexpr size_t MEMORY_SIZE = 32768;

    // What goes wrong with the next exchange of its kind (each strikes once,
    // in the order injected).
    enum class Fault {
        bad_header,   // the handshake starts with "NO"
        silence,      // no handshake at all
        bad_checksum, // the memory sum is off by one
        bad_frame,    // the transfer ends with "EMD"
        truncated,    // the transfer stops 100 bytes short
    };

    // The memory holding the dive records (oldest first, back to back from
    // address 0; zeros after them). Throws std::invalid_argument when they
    // do not fit.
    static std::vector<uint8_t> build_image(const std::vector<std::vector<uint8_t>> &dives);

    // memory: 32768 bytes (else std::invalid_argument); clock: the device
    // time when the link opens.
    ReefnetSensus(std::vector<uint8_t> memory, unsigned int serial, uint32_t clock, unsigned int firmware = 3);

    void inject(Fault fault) { faults_.push_back(fault); }
    // Strict line discipline (memory streams only): answers only at 19200
    // baud 8N1 without flow control.
    void set_strict(bool strict) { strict_ = strict; }

    unsigned int handshakes() const { return handshakes_; }
    unsigned int transfers() const { return transfers_; }
    // How often the host released the device with 0x00 while it waited.
    unsigned int releases() const { return releases_; }
    bool waiting() const { return waiting_; }
    // The device clock at link time now_ms.
    uint32_t device_time(uint64_t now_ms) const { return clock_ + static_cast<uint32_t>(now_ms / 1000); }

    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    bool take(Fault fault);
    void handshake(Link &link);
    void transfer(Link &link);

    std::vector<uint8_t> memory_;
    unsigned int serial_;
    uint32_t clock_;
    unsigned int firmware_;
    std::vector<Fault> faults_;
    bool strict_ = false;
    bool waiting_ = false;
    unsigned int handshakes_ = 0;
    unsigned int transfers_ = 0;
    unsigned int releases_ = 0;
};

} // namespace qvsim

#endif
