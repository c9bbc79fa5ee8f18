// The simulated Uwatec Memomouse: the interface box that holds the dives of
// a classic Aladin and hands the host those newer than a device time.
//
// Every byte on the line is bit-reversed, except the acknowledgements ACK
// 0x60 and NAK 0xA8. A message (a 16-bit little-endian size s, s payload
// bytes, the XOR of all of them) travels in packets "n, n data bytes, XOR
// of n and the data", each answered by the host with ACK (next packet) or
// NAK (the same packet again).
//
// The session: the box greets (a short message) when DTR rises, or when a
// NAK arrives while it is idle (over a pseudo-terminal, where DTR does not
// exist, the host's NAK nudges are what it sees). After the greeting it
// waits for the 9-byte download command 07 05 00 55 T0 T1 T2 T3 X (T the
// device time, X the XOR of the 8 bytes before it), answers ACK (NAK for a
// command with a wrong XOR), and start_delay milliseconds later (the diver
// starting the transfer) sends the data message: one byte 0, its clock
// (32-bit little-endian, half-seconds), then the dives newer than T, oldest
// first. Then it is idle again.
#ifndef QVSIM_UWATEC_MEMOMOUSE_H
#define QVSIM_UWATEC_MEMOMOUSE_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvsim {

class UwatecMemomouse : public Device {
public:
    enum class Fault {
        bad_check,     // a data packet's check byte is wrong (first sending only)
        overlong,      // a data packet's length byte says 127 (first sending only)
        refuse,        // the download command is answered with NAK
        wrong_answer,  // the download command is answered with 00
        bad_message,   // the data message's own check byte is wrong
        silence,       // the data message never comes
    };

    // bad_check and overlong strike the occurrence-th packet (from 0) of the
    // data message; the others the occurrence-th download command.
    struct FaultPlan {
        Fault fault = Fault::bad_check;
        unsigned int occurrence = 0;
    };

    // records: the dive records (oldest first) as the Memomouse stores
    // them; clock: the device time when the link opens.
    UwatecMemomouse(std::vector<std::vector<uint8_t>> records, uint32_t clock);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }
    void set_chunk(size_t size) { chunk_ = size == 0 ? 1 : size > 126 ? 126 : size; }
    void set_start_delay(uint64_t ms) { start_delay_ = ms; }
    // Greet when DTR rises (default) or only when nudged with a NAK.
    void set_greet_on_dtr(bool value) { greet_on_dtr_ = value; }

    // What the host sent: the device times of the download commands (in
    // order), and its ACK and NAK bytes.
    const std::vector<uint32_t> &commands() const { return commands_; }
    unsigned int acks() const { return acks_; }
    unsigned int naks() const { return naks_; }
    const std::vector<std::vector<uint8_t>> &records() const { return records_; }

    // The payload of the data message for device time timestamp at link
    // time now_ms.
    std::vector<uint8_t> payload(uint32_t timestamp, uint64_t now_ms) const;

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;
    void on_line_change(Link &link, const Lines &lines) override;

private:
    enum class State { idle, greeting, command, waiting, data };

    // Starts sending a message in packets.
    void start_message(Link &link, const std::vector<uint8_t> &payload, State state, bool faults);
    void send_packet(Link &link);
    // Takes the plan of kind a or b that strikes this occurrence, if any.
    std::optional<FaultPlan> take(unsigned int occurrence, Fault a, Fault b);

    std::vector<std::vector<uint8_t>> records_;
    uint32_t clock_;
    size_t chunk_ = 126;
    uint64_t start_delay_ = 200;
    bool greet_on_dtr_ = true;
    bool dtr_ = false;

    State state_ = State::idle;
    std::vector<uint8_t> message_; // the message being sent
    size_t offset_ = 0;            // where the current packet starts
    size_t packet_ = 0;            // the current packet's number
    bool resend_ = false;          // the current packet goes again
    bool message_faults_ = false;  // packet faults apply to this message
    std::vector<uint8_t> input_;

    std::vector<uint32_t> commands_;
    unsigned int acks_ = 0;
    unsigned int naks_ = 0;
    std::vector<FaultPlan> faults_;
};

} // namespace qvsim

#endif
