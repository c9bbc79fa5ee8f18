// The simulated Liquivision family: the 2 MiB memory behind 16-byte text
// commands 00 B1, twelve characters, 0B 0E. Answers are C5, the payload and
// its CRC-16 (CCITT, initial 0xFFFF, big-endian).
//
//   INFOINFOINFO    6 bytes: model (2), version code (4), little-endian
//   MOREINFOMORE    12 bytes: serial number (4), 8 more bytes
//   PAGEpppppps s   1024 bytes: segment s of page ppp (the digits twice)
//   FINISHFINISH    no answer
// Bytes before a command's 00 B1 (the host's wake-up bytes) are dropped;
// an unknown command goes unanswered.
#ifndef QVSIM_LIQUIVISION_LYNX_H
#define QVSIM_LIQUIVISION_LYNX_H

#include "sim/core/device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

class LiquivisionLynx : public Device {
public:
    static constexpr size_t MEMORY_SIZE = 0x200000;

    enum class Fault {
        bad_crc,     // the answer's CRC is wrong
        silence,     // no answer
        wrong_start, // the answer starts with 0x00
    };

    // Spoils the answer to the occurrence-th (from 0) command whose first
    // letter is command ('I' info, 'M' more info, 'P' page).
    struct FaultPlan {
        Fault fault = Fault::bad_crc;
        uint8_t command = 'P';
        unsigned int occurrence = 0;
    };

    LiquivisionLynx(unsigned int model, uint32_t version, std::vector<uint8_t> memory, uint32_t serial = 20117);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    std::vector<uint8_t> &memory() { return memory_; }
    // The commands received (their twelve characters), in order.
    const std::vector<std::string> &commands() const { return commands_; }
    // Wake-up bytes received before commands.
    size_t dropped() const { return dropped_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void handle(Link &link, const std::string &command);

    unsigned int model_;
    uint32_t version_;
    uint32_t serial_;
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<std::string> commands_;
    size_t dropped_ = 0;
};

} // namespace qvsim

#endif
