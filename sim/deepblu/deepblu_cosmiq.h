// The simulated Deepblu Cosmiq+ behind a Bluetooth Low Energy link. The host
// writes "#" + hexadecimal text + "\n", the device answers "$" + text +
// "\n"; the text spells a message: command, checksum (the byte sum of the
// message is 0), length (twice the number of data bytes), data. Every
// answer line is sent in notifications of at most 20 bytes, so that a line
// longer than that arrives split.
//
// Commands (data → answer data):
//   0x58 0          → firmware byte
//   0x5A 0          → MAC address, 6 bytes
//   0x40 0          → number of dives, 1 byte
//   0x41 n          → "$" (0x24), then the header of dive n (1 the newest)
//                     in 0x42 answers of at most 20 bytes
//   0x43 n          → the profile length (2 bytes, big-endian), then the
//                     profile in 0x44 answers of at most 20 bytes
//   0x20 6 x BCD    → 0x00 (the clock: year - 2000, month, day, hour,
//                     minute, second)
// A command with a bad checksum, length or text goes unanswered; a dive
// number that does not exist is answered with zero length.
#ifndef QVSIM_DEEPBLU_COSMIQ_H
#define QVSIM_DEEPBLU_COSMIQ_H

#include "sim/core/device.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qvsim {

class DeepbluCosmiq : public Device {
public:
    enum class Fault {
        bad_checksum,  // the line's checksum byte is one too high
        malformed,     // a character of the line is not hexadecimal
        silence,       // no answer at all
        overlong,      // the line carries one character more than 48
        wrong_command, // the line names another command
        empty_piece,   // header or profile pieces come without data, again and again
    };

    // Spoils line number line (from 0) of the answer to the occurrence-th
    // (from 0) command with this command byte.
    struct FaultPlan {
        Fault fault = Fault::bad_checksum;
        uint8_t command = 0x43;
        unsigned int occurrence = 0;
        unsigned int line = 0;
    };

    // The dive records, newest first.
    explicit DeepbluCosmiq(std::vector<std::vector<uint8_t>> dives, uint8_t firmware = 0x47,
                           std::array<uint8_t, 6> mac = {0x3C, 0x71, 0xBF, 0x05, 0xA2, 0x11});

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // The commands received, in order (command byte, then the data).
    const std::vector<std::vector<uint8_t>> &commands() const { return commands_; }
    // The clock values set, six BCD bytes each.
    const std::vector<std::vector<uint8_t>> &clocks() const { return clocks_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

    // The message (command, checksum, length, data) as one answer line;
    // checksum_error is added to the right checksum byte.
    static std::vector<uint8_t> line(uint8_t command, const std::vector<uint8_t> &data, uint8_t checksum_error = 0);

private:
    void handle(Link &link, const std::vector<uint8_t> &message);

    std::vector<std::vector<uint8_t>> dives_;
    uint8_t firmware_;
    std::array<uint8_t, 6> mac_;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<std::vector<uint8_t>> commands_;
    std::vector<std::vector<uint8_t>> clocks_;
};

} // namespace qvsim

#endif
