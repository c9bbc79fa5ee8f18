// The simulated Deep Six Excursion: packets of command, sub-command, flag,
// data length L, L data bytes and a checksum (the NOT of the 8-bit sum of
// the bytes before it), answered with command + 1 and the same sub-command
// and flag, one answer per notification.
//
// Requests:
//   B0 28 0          load the settings; empty answer
//   B0 01 0 y m d    set the date; the answer repeats the three bytes
//   B0 03 0 h m s    set the time; likewise
//   B0 27 0 00       store the settings; empty answer
//   A0 01 1          hardware version (6 bytes)
//   A0 02 1          software version (6 bytes of text)
//   A0 03 1          serial number (12 bytes of text)
//   A0 04 1 00 00    number of dives (older firmware)
//   C0 05 1          number of dives (newer firmware)
//   C0 06 1          index of the newest dive (4 bytes, index in the first 2)
//   C0 08 1 i(4)     index of the dive before index i (4 bytes)
//   C0 02 1 i(2)     header of dive i
//   C0 03 1 i(2) o(4) the profile of dive i from byte o, at most piece() bytes
// Newer firmware (software "D01" with a fifth character above '5') gives
// its dives the indexes 5, 8, 11... from the oldest; older firmware numbers
// them 1 to N. A request with a wrong checksum or an unknown index goes
// unanswered.
#ifndef QVSIM_DEEPSIX_EXCURSION_H
#define QVSIM_DEEPSIX_EXCURSION_H

#include "sim/core/device.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvsim {

class DeepsixExcursion : public Device {
public:
    enum class Fault {
        bad_checksum, // the answer's checksum is wrong
        silence,      // no answer
        wrong_header, // the answer carries another sub-command
        short_answer, // the answer loses its last byte (checksum)
        bad_echo,     // a date or time answer repeats another value
        overlong,     // the last profile piece carries 16 bytes past the dive's end
        empty,        // a profile piece carries no byte
    };

    // Spoils the answer to the occurrence-th (from 0) request with this
    // command and sub-command.
    struct FaultPlan {
        Fault fault = Fault::bad_checksum;
        uint8_t command = 0xC0;
        uint8_t subcommand = 0x03;
        unsigned int occurrence = 0;
    };

    // The dive records (header then profile), oldest first.
    explicit DeepsixExcursion(std::vector<std::vector<uint8_t>> dives, std::string software = "D01-6B",
                              std::string serial = "EXC204871530");

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }
    // Profile bytes per answer (at most 255; default 200).
    void set_piece(size_t size) { piece_ = size; }

    // The header and profile requests' dive indexes, in order.
    const std::vector<unsigned int> &requested() const { return requested_; }
    // The date and time bytes set, and how often the settings were stored.
    const std::vector<std::vector<uint8_t>> &clock() const { return clock_; }
    unsigned int stored() const { return stored_; }
    // Every request as (command << 8 | sub-command).
    const std::vector<unsigned int> &requests() const { return requests_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

    // A packet around data (also for the tests' own answers).
    static std::vector<uint8_t> packet(uint8_t command, uint8_t subcommand, uint8_t flag,
                                       const std::vector<uint8_t> &data);

private:
    bool newer() const;
    // The dive with this index, or -1.
    long position(unsigned int index) const;
    unsigned int index_of(size_t position) const;
    size_t header_size(const std::vector<uint8_t> &dive) const;
    void handle(Link &link, uint8_t command, uint8_t subcommand, uint8_t flag, const std::vector<uint8_t> &data);

    std::vector<std::vector<uint8_t>> dives_;
    std::string software_;
    std::string serial_;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::map<unsigned int, unsigned int> counts_;
    std::vector<unsigned int> requested_;
    std::vector<std::vector<uint8_t>> clock_;
    std::vector<unsigned int> requests_;
    unsigned int stored_ = 0;
    size_t piece_ = 200;
};

} // namespace qvsim

#endif
