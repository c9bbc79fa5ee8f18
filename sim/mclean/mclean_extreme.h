// The simulated McLean Extreme: framed requests 7E 00, payload length
// (4 bytes, little-endian), command, payload, checksum (2 bytes, big-endian,
// over everything after 7E), 00 00; the answers are framed the same way.
//
// Commands:
//   0xAD            firmware version, 4 bytes
//   0x91            serial number (text)
//   0xA0            configuration, 151 bytes (format 0 at 0, dive count at 25)
//   0xA3 n (2)      dive n (0 the oldest): the 94-byte header frame, then
//                   the samples in frames of at most sample_frame() bytes
//   0xAC t (4)      set the clock (seconds since 2000-01-01); no answer
//   0xAA            end of the connection; no answer
// A request with a wrong checksum goes unanswered. Over Bluetooth Low
// Energy every answer is cut into packets of at most 244 bytes.
#ifndef QVSIM_MCLEAN_EXTREME_H
#define QVSIM_MCLEAN_EXTREME_H

#include "sim/core/device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

class McleanExtreme : public Device {
public:
    enum class Fault {
        bad_checksum,  // the answer's checksum is wrong
        silence,       // no answer
        noise,         // stray bytes before the answer's start byte
        wrong_command, // the answer carries another command byte
        wrong_type,    // the answer's type byte is 1
        empty_frame,   // dive: an empty sample frame comes first, and again and again
    };

    // Spoils the answer to the occurrence-th (from 0) request with this command.
    struct FaultPlan {
        Fault fault = Fault::bad_checksum;
        uint8_t command = 0xA3;
        unsigned int occurrence = 0;
    };

    // The dive records, oldest first.
    explicit McleanExtreme(std::vector<std::vector<uint8_t>> dives, std::string serial = "EXT-00417",
                           uint32_t firmware = 0x00020107);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }
    // Sample bytes per frame after the header (default 400).
    void set_sample_frame(size_t size) { sample_frame_ = size; }
    // The configuration's format byte (default 0).
    void set_config_format(uint8_t format) { config_format_ = format; }

    const std::vector<uint8_t> &commands() const { return commands_; }
    // The clock values set, seconds since 2000.
    const std::vector<uint32_t> &clocks() const { return clocks_; }
    // Dive numbers asked for, in order.
    const std::vector<unsigned int> &requested() const { return requested_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

    // The frame around a payload (also for the tests' own frames).
    static std::vector<uint8_t> frame(uint8_t command, const std::vector<uint8_t> &payload);

private:
    void handle(Link &link, uint8_t command, const std::vector<uint8_t> &payload);
    void send(Link &link, std::vector<uint8_t> bytes);

    std::vector<std::vector<uint8_t>> dives_;
    std::string serial_;
    uint32_t firmware_;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<uint8_t> commands_;
    std::vector<uint32_t> clocks_;
    std::vector<unsigned int> requested_;
    size_t sample_frame_ = 400;
    uint8_t config_format_ = 0;
};

} // namespace qvsim

#endif
