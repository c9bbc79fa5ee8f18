// The simulated Sporasub SP2: its 64 KiB memory and clock behind the framed
// protocol A0 A2, length (2 bytes, big-endian, command and payload), command,
// payload, 16-bit sum of command and payload (big-endian), B0 B3.
//
// Commands (the answer carries command + 1):
//   0x10                 version packet, 23 bytes (serial number big-endian at 1)
//   0x12 lo hi count     count (at most 128) bytes of memory at address hi lo
//   0x39 y m d h m s     set the clock (year - 2000); answer 1 byte, 0 = accepted
// A frame with a wrong checksum, length or trailer is ignored (no answer).
#ifndef QVSIM_SPORASUB_SP2_H
#define QVSIM_SPORASUB_SP2_H

#include "sim/core/device.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qvsim {

class SporasubSp2 : public Device {
public:
    static constexpr size_t MEMORY_SIZE = 0x10000;

    enum class Fault {
        bad_checksum,  // the answer's checksum is wrong
        silence,       // no answer
        wrong_command, // the answer carries a wrong command byte
        short_answer,  // the answer's last byte is missing
        refuse,        // clock: the answer byte is 1
    };

    // Spoils the answer to the occurrence-th (from 0) request with this command.
    struct FaultPlan {
        Fault fault = Fault::bad_checksum;
        uint8_t command = 0x12;
        unsigned int occurrence = 0;
    };

    struct Clock {
        unsigned int year, month, day, hour, minute, second;
    };

    SporasubSp2(std::vector<uint8_t> memory, unsigned int serial = 4711);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    const std::vector<uint8_t> &memory() const { return memory_; }
    const std::vector<Clock> &clocks() const { return clocks_; }
    // Every request's command byte, in order.
    const std::vector<uint8_t> &commands() const { return commands_; }
    const std::array<uint8_t, 23> &version() const { return version_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void handle(Link &link, uint8_t command, const std::vector<uint8_t> &payload);

    std::vector<uint8_t> memory_;
    std::array<uint8_t, 23> version_{};
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<Clock> clocks_;
    std::vector<uint8_t> commands_;
};

} // namespace qvsim

#endif
