// The simulated Oceans S1: command lines ending in a line feed, answered by
// the command name and ">ok" with an optional text, or ">xmr" and an
// XMODEM-CRC transfer (the host sends 'C', each 517-byte block 01, sequence,
// 255 - sequence, 512 data bytes, CRC-16 big-endian, is acknowledged with
// 06, and so is the closing 04). The last block is padded with line feeds.
//
// Commands:
//   version         ">ok <major>.<minor> <hex>"
//   utc <seconds>   set the clock; ">ok"
//   dllist          ">xmr" and the dive list
//   dlget <n> <n+1> ">xmr" and the log of dive n
// Anything else, or a dlget of an unknown dive, is answered "<name>>err".
// Over Bluetooth Low Energy every send is cut into notifications of at most
// notification_size() bytes.
#ifndef QVSIM_OCEANS_S1_H
#define QVSIM_OCEANS_S1_H

#include "sim/core/device.h"
#include "sim/oceans/oceans_s1_dives.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvsim {

class OceansS1 : public Device {
public:
    // The commands, as the keys of the fault plans.
    enum Command : uint8_t { VERSION = 0, UTC = 1, DLLIST = 2, DLGET = 3 };

    enum class Fault {
        bad_crc,        // block `block` of the transfer fails its CRC
        wrong_sequence, // block `block` carries the next sequence number
        malformed_line, // the first "dive" (list) or sample (dive) line is garbled
        silence,        // no answer at all
        extra_text,     // ">ok" answers carry an unexpected text, ">xmr" too
    };

    // Spoils the answer to the occurrence-th (from 0) request of command.
    struct FaultPlan {
        Fault fault = Fault::bad_crc;
        uint8_t command = DLGET;
        unsigned int occurrence = 0;
        unsigned int block = 1; // from 1
    };

    // The built-in logbook.
    OceansS1();
    // The dives, in the order the list shows them.
    explicit OceansS1(const std::vector<s1::Dive> &dives);
    // A list and the logs by dive number, as given.
    OceansS1(std::string list, std::map<unsigned int, std::string> logs);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }
    void set_version(std::string text) { version_ = std::move(text); }
    void set_notification_size(size_t size) { notification_ = size; }
    size_t notification_size() const { return notification_; }

    // Every command line received, without its line feed.
    const std::vector<std::string> &commands() const { return commands_; }
    // The dives asked for with dlget, in order.
    const std::vector<unsigned int> &requested() const { return requested_; }
    // The clock values set with utc.
    const std::vector<int64_t> &clocks() const { return clocks_; }
    // Acknowledgements received for blocks and ends of transfers.
    unsigned int acks() const { return acks_; }

    // The blocks of a transfer of data (also for the tests' own transfers).
    static std::vector<std::vector<uint8_t>> blocks(const std::string &data);

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    enum class State { command, wait_start, wait_ack, wait_final_ack };

    void handle(Link &link, const std::string &line);
    void answer(Link &link, const std::string &text);
    void send(Link &link, const std::vector<uint8_t> &bytes);
    void start_transfer(Link &link, const std::string &name, std::string data);
    void next_block(Link &link);

    std::string list_;
    std::map<unsigned int, std::string> logs_;
    std::string version_ = "1.4 5a17";
    size_t notification_ = 244;

    State state_ = State::command;
    std::string line_;
    std::vector<std::vector<uint8_t>> pending_; // blocks of the transfer
    size_t sent_ = 0;                           // blocks sent of it
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<FaultPlan> active_; // the plan striking the current transfer

    std::vector<std::string> commands_;
    std::vector<unsigned int> requested_;
    std::vector<int64_t> clocks_;
    unsigned int acks_ = 0;
};

} // namespace qvsim

#endif
