// The simulated Suunto EON Steel family: a small file system behind the
// device's request/reply protocol.
//
// Request (inner part): LE16 command, LE32 magic, LE16 sequence number,
// LE32 data length n, n data bytes, LE32 CRC-32 of all before it. Reply:
// the command, the request's magic + 5 (to the first command, 0x0000, the
// session's upper 16 bits with the lower ones of magic + 5), the request's
// sequence number, LE32 length, the data; over Bluetooth LE followed by a
// CRC-32 as well.
//
// Over Bluetooth LE each request and each reply is one HDLC frame (0x7E,
// payload with 0x7D and 0x7E escaped as 0x7D, byte ^ 0x20, 0x7E); replies
// leave in notifications of at most 20 bytes. Over USB HID every request is
// one 64-byte report (0x3F, inner length, inner request) and a reply comes
// in reports of 62 payload bytes, the last one shorter.
//
// Commands: 0x0000 link set-up (48 bytes of device information: bytes
// 16-31 the serial number as text, 32-35 the firmware, big-endian);
// 0x0003 and 0x0203 the clock (8-byte time record); 0x0810 opens the
// directory "0:/dives", 0x0910 lists a few entries per reply (LE32 0, LE32
// "last", entries: LE32 type, LE32 name length, name, 0), 0x0A10 closes it;
// 0x0010 opens a file by path, 0x0710 gives its size at reply offset 4,
// 0x0110 reads the next bytes (LE32 1234, LE32 count; reply LE32 1234,
// LE32 k, k bytes), 0x0510 closes it. A request with a bad CRC or an
// unknown command gets no reply.
#ifndef QVSIM_SUUNTO_EONSTEEL_H
#define QVSIM_SUUNTO_EONSTEEL_H

#include "sim/core/device.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

class SuuntoEonSteel : public Device {
public:
    struct Identity {
        std::string serial = "1734012345";  // at most 16 characters
        uint32_t firmware = 0x02050A00;
        uint16_t session = 0x5A3C;           // upper half of the link magic
    };

    // Replies that go wrong. Each planned fault hits the reply to one
    // request: the occurrence-th (from 0) request with the given command.
    enum class Fault {
        wrong_sequence, // the reply carries the next sequence number
        wrong_magic,    // the reply's magic is off by one
        wrong_command,  // the reply names another command
        short_reply,    // the reply loses its last data byte (its length still claims it)
        bad_crc,        // Bluetooth LE: the reply's CRC is wrong
        silence,        // no reply
        overlong_read,  // a read reply carries 16 bytes more than were asked for
    };

    struct FaultPlan {
        Fault fault = Fault::silence;
        unsigned int command = 0x0110;
        unsigned int occurrence = 0;
    };

    // One directory entry (type 1 is a file).
    struct Entry {
        unsigned int type = 1;
        std::string name;
    };

    // The clock settings received: the command and its time record.
    struct ClockSet {
        unsigned int command;
        int year, month, day, hour, minute, millisecond;
        bool operator==(const ClockSet &) const = default;
    };

    SuuntoEonSteel();
    explicit SuuntoEonSteel(const Identity &identity);

    // Stores a dive log as "0:/dives/<start in hex>.LOG" (listed as a file).
    void add_dive(uint32_t start, std::vector<uint8_t> log);
    // Stores any file in "0:/dives" and, with type, lists it as such.
    void add_file(const std::string &name, std::vector<uint8_t> content, unsigned int type = 1);
    // Lists an entry without a file behind it (a directory, say).
    void add_entry(unsigned int type, const std::string &name);

    // Directory entries per readdir reply (default 4) and bytes per read
    // reply at most (default: as many as asked for).
    void set_entries_per_reply(unsigned int n) { entries_per_reply_ = n; }
    void set_read_limit(unsigned int n) { read_limit_ = n; }

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    const Identity &identity() const { return identity_; }
    // Every understood request's command code, in order.
    const std::vector<unsigned int> &commands() const { return commands_; }
    unsigned int count(unsigned int command) const;
    const std::vector<ClockSet> &clock_sets() const { return clock_sets_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void handle(Link &link, const std::vector<uint8_t> &request);
    std::vector<uint8_t> answer(unsigned int command, const std::vector<uint8_t> &data, bool &silent);
    void reply(Link &link, unsigned int command, uint32_t magic, unsigned int seq, std::vector<uint8_t> data,
               const std::optional<FaultPlan> &fault);
    std::optional<FaultPlan> take_fault(unsigned int command);

    Identity identity_;
    std::map<std::string, std::vector<uint8_t>> files_;
    std::vector<Entry> entries_;
    unsigned int entries_per_reply_ = 4;
    unsigned int read_limit_ = 0;

    // HDLC receive state.
    std::vector<uint8_t> frame_;
    bool in_frame_ = false;
    bool escaped_ = false;

    // File system state.
    size_t dir_position_ = 0;
    const std::vector<uint8_t> *open_file_ = nullptr;
    size_t file_position_ = 0;

    std::vector<FaultPlan> faults_;
    std::map<unsigned int, unsigned int> counts_;
    std::vector<unsigned int> commands_;
    std::vector<ClockSet> clock_sets_;
};

} // namespace qvsim

#endif
