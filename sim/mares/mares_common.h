// The simulated older Mares computers.
//
// MaresCommon serves a memory image with the ASCII-hex read command of the
// Mares cable (Puck family, Darwin): the host sends "<", eight hex digits
// of 0x51, the address (little-endian) and the length, two hex digits of
// the 8-bit sum of those eight characters and ">"; the device answers "<",
// two hex digits per byte, two of the sum of those characters and ">". The
// Darwin's cable echoes every command first.
//
// MaresNemo answers nothing: after the diver starts the transfer (a delay
// after the link opens, then every repeat interval) it sends 20 bytes 0xEE
// and its 16 KB memory in 512 packets, each as two copies of 32 bytes with
// their 8-bit sum.
#ifndef QVSIM_MARES_COMMON_H
#define QVSIM_MARES_COMMON_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qvsim {

class MaresCommon : public Device {
public:
    enum class Fault {
        checksum, // the answer's checksum is wrong
        silence,  // no answer
        header,   // the answer starts with '[' instead of '<'
        echo,     // the echo differs from the command (the answer follows)
    };
    // Spoils the answer to the occurrence-th (from 0) read command.
    struct FaultPlan {
        Fault fault = Fault::checksum;
        unsigned int occurrence = 0;
    };

    MaresCommon(std::vector<uint8_t> memory, bool echo);
    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // The commands received, as text.
    const std::vector<std::vector<uint8_t>> &commands() const { return commands_; }

    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    std::vector<uint8_t> memory_;
    bool echo_;
    std::vector<FaultPlan> faults_;
    std::map<uint8_t, unsigned int> counts_;
    std::vector<std::vector<uint8_t>> commands_;
    std::vector<uint8_t> input_;
};

class MaresNemo : public Device {
public:
    enum class Fault {
        first,    // the first copy of the packet has a bad sum
        second,   // the second copy has a bad sum
        both,     // both copies have bad sums
        unequal,  // both sums right, the copies differ
    };
    struct FaultPlan {
        Fault fault = Fault::second;
        unsigned int packet = 0; // from 0
    };

    // start_ms: when the diver starts the transfer; repeat_ms: 0 for once.
    MaresNemo(std::vector<uint8_t> memory, uint64_t start_ms = 1500, uint64_t repeat_ms = 0);
    void inject(const FaultPlan &plan) { faults_.push_back(plan); }
    unsigned int transfers() const { return transfers_; }

    void on_open(Link &link) override;
    void on_receive(Link &link, const uint8_t *data, size_t size) override {}

private:
    void transfer(Link &link);

    std::vector<uint8_t> memory_;
    uint64_t start_ms_;
    uint64_t repeat_ms_;
    std::vector<FaultPlan> faults_;
    unsigned int transfers_ = 0;
};

} // namespace qvsim

#endif
