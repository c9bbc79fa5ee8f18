// The simulated Tecdiving DiveComputer.eu: packets 7E 00, payload length
// (4 bytes, little-endian), command, payload, CRC-16/XMODEM (2 bytes,
// big-endian, over everything between 7E and the CRC), 00 00, both ways.
//
// Commands:
//   'S'             initialise: answered 'V' with 56 bytes of device
//                   information (serial number in two 16-bit halves at 34
//                   and 38)
//   'W'             logbook: answered 'W' with the count (16 bits,
//                   big-endian) and the first 7 bytes of each dive, newest
//                   first
//   'X' n (2, BE)   dive n (1 the newest): a 'Q' packet with the 100-byte
//                   header, then 'R' packets of at most 8000 sample bytes
//   'Y'             end of the connection; no answer
// A request with a wrong CRC, or for a dive that does not exist, goes
// unanswered.
#ifndef QVSIM_TECDIVING_DIVECOMPUTEREU_H
#define QVSIM_TECDIVING_DIVECOMPUTEREU_H

#include "sim/core/device.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qvsim {

class TecdivingDivecomputereu : public Device {
public:
    enum class Fault {
        bad_crc,        // the answer's (first packet's) CRC is wrong
        silence,        // no answer
        noise,          // stray bytes before the answer's start byte
        wrong_command,  // the answer carries another command byte
        short_packet,   // the answer's (first packet's) payload loses its last byte
        wrong_entry,    // logbook: the first entry differs from the newest dive's header
    };

    // Spoils the answer to the occurrence-th (from 0) request with this command.
    struct FaultPlan {
        Fault fault = Fault::bad_crc;
        uint8_t command = 'X';
        unsigned int occurrence = 0;
    };

    static constexpr uint32_t DEFAULT_SERIAL = 0x00030A41; // 199233

    // The dive records, oldest first.
    explicit TecdivingDivecomputereu(std::vector<std::vector<uint8_t>> dives, uint32_t serial = DEFAULT_SERIAL);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }
    // Answers the logbook command with this payload instead of the one
    // made from the dives (for logbooks of a wrong length).
    void set_logbook(std::vector<uint8_t> payload) { logbook_ = std::move(payload); }

    // The 56 bytes answered to the initialise command.
    const std::vector<uint8_t> &info() const { return info_; }
    // Commands received, in order.
    const std::vector<uint8_t> &commands() const { return commands_; }
    // Dive numbers asked for, in order.
    const std::vector<unsigned int> &requested() const { return requested_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

    // The packet around a payload (also for the tests' own packets).
    static std::vector<uint8_t> packet(uint8_t command, const std::vector<uint8_t> &payload);

private:
    void handle(Link &link, uint8_t command, const std::vector<uint8_t> &payload);

    std::vector<std::vector<uint8_t>> dives_;
    std::vector<uint8_t> info_;
    std::optional<std::vector<uint8_t>> logbook_;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<uint8_t> commands_;
    std::vector<unsigned int> requested_;
};

} // namespace qvsim

#endif
