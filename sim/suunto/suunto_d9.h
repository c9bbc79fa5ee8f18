// The simulated Suunto Vyper 2 and D9 families behind their serial cables.
//
// Both families answer the same framed commands (byte 0 the command, bytes
// 1-2 the big-endian length of what follows up to the checksum, the last
// byte the XOR of all others):
//   0F 00 00 0F                    version: 0F 00 04, model, firmware (3), xor
//   05 00 03 hi lo n xor           memory read (n <= 120): 05 00 n+3 hi lo n,
//                                  n bytes, xor
//   06 00 n+3 hi lo n data xor     memory write: 06 00 03 hi lo n xor
//   10 00 07 year(BE16) month day hour minute second xor
//                                  clock: 10 00 01 01 xor
//   20 00 00 20                    maximum-depth reset: 20 00 00 20
// A command with a bad checksum or an unknown command byte gets no answer.
//
// The two cables differ:
//   Vyper 2: no echo; the answer follows once the command has had time to
//     cross the line at 9600 baud (plus a few milliseconds). Strictly, it is
//     lost while the host still holds RTS high (transmitting).
//   D9: the interface echoes every byte at once; the answer follows a few
//     milliseconds later. Strictly, it is lost while the host still holds
//     RTS low (transmitting). The device talks at one line speed (115200
//     baud for the models 0x19-0x20, 9600 for the others): a command that
//     arrives at another speed is noise to it (the echo still comes).
// Strict line discipline (memory streams only) also needs DTR on and 8N1.
//
// The memory image holds the serial number (4 base-100 digits) at the
// layout's serial address, the logbook header at 0x190 (newest record,
// number of dives, where the next dive goes, oldest record; LE16 each) and
// the dives in the profile ring, each record preceded by the addresses of
// the previous (older) and next (newer) record.
#ifndef QVSIM_SUUNTO_D9_H
#define QVSIM_SUUNTO_D9_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvsim {

class SuuntoD9 : public Device {
public:
    enum class Cable { vyper2, d9 };

    // A memory organisation: its size, the serial number's address and the
    // profile ring [rb_begin, rb_end).
    struct Layout {
        unsigned int memsize;
        unsigned int serial;
        unsigned int rb_begin;
        unsigned int rb_end;
    };

    // The layout of a model on its cable: 64 KiB for the D9 family's models
    // 0x19-0x20, 32 KiB for the others.
    static Layout layout_of(uint8_t model);

    // The cable a model comes with: Vyper 2 family models 0x10-0x15.
    static Cable cable_of(uint8_t model);

    struct Identity {
        uint8_t model = 0x0E;          // the version's first byte
        uint32_t firmware = 0x010203;  // the version's other 3 bytes
        uint32_t serial = 12345678;    // eight decimal digits, stored as four base-100 digits
        // The line speed of the D9 cable (0: the model's own, 115200 for
        // the models 0x19-0x20, else 9600).
        unsigned int baudrate = 0;
    };

    // Answers that go wrong. Each planned fault hits the answer to one
    // command: the occurrence-th (from 0) command with the given first byte.
    enum class Fault {
        bad_checksum,     // the last byte of the answer is wrong
        silence,          // no answer
        short_answer,     // the answer loses its last byte
        overlong_answer,  // one byte more before the checksum, with the length to match
        wrong_header,     // the answer names another command
        wrong_parameters, // a read or write answer repeats another address
        bad_echo,         // D9 cable: one echoed byte is wrong (the answer still follows)
        refuse,           // the clock answers code 0 (other commands: no answer)
    };

    struct FaultPlan {
        Fault fault = Fault::bad_checksum;
        uint8_t command = 0x05;      // first byte of the command whose answer is spoiled
        unsigned int occurrence = 0; // which such command (0: the first)
    };

    // One complete command the device received and understood.
    struct Command {
        std::vector<uint8_t> bytes;
        Lines lines;      // the host's DTR/RTS when it arrived
        uint64_t time_ms; // link time when it arrived
    };

    struct Write {
        unsigned int address;
        std::vector<uint8_t> data;
    };

    // The clock settings received: year, month, day, hour, minute, second.
    struct ClockSet {
        int year, month, day, hour, minute, second;
        bool operator==(const ClockSet &) const = default;
    };

    // Where the dives lie in a memory image built by build_image.
    struct Placement {
        unsigned int begin = 0; // oldest record
        unsigned int last = 0;  // newest record
        unsigned int end = 0;   // after the newest record
        unsigned int count = 0; // dives kept
    };

    // The memory image of a device that logged the dives (oldest first,
    // each a record without its link bytes). The oldest record starts at
    // start (0: the ring's first address); records wrap around the ring's
    // end, and when they do not all fit the oldest ones are dropped, as the
    // device overwrites them. The oldest record's previous pointer holds
    // the ring's first address (a record long overwritten). With
    // placement, tells where the dives went.
    static std::vector<uint8_t> build_image(const Identity &identity, const std::vector<std::vector<uint8_t>> &dives,
                                            unsigned int start = 0, Placement *placement = nullptr);

    // A device with the given memory image (of the model's memory size,
    // else std::invalid_argument).
    SuuntoD9(const Identity &identity, std::vector<uint8_t> memory);

    // A device that logged the dives (see build_image).
    SuuntoD9(const Identity &identity, const std::vector<std::vector<uint8_t>> &dives, unsigned int start = 0);

    // Plans a fault (several may be planned; each hits once).
    void inject(const FaultPlan &plan);

    // Strict line discipline (memory streams only): DTR, 8N1 and the RTS
    // direction of the cable, see above. Off by default.
    void set_strict(bool strict) { strict_ = strict; }

    const Identity &identity() const { return identity_; }
    std::vector<uint8_t> &memory() { return memory_; }
    const std::vector<uint8_t> &memory() const { return memory_; }
    const std::vector<Command> &commands() const { return commands_; }
    const std::vector<Write> &writes() const { return writes_; }
    const std::vector<ClockSet> &clock_sets() const { return clock_sets_; }
    unsigned int maxdepth_resets() const { return maxdepth_resets_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    bool line_ok(const Link &link) const;
    void handle(Link &link, const std::vector<uint8_t> &command);
    void answer(Link &link, const std::vector<uint8_t> &command, std::vector<uint8_t> reply,
                const std::optional<FaultPlan> &fault);

    Identity identity_;
    Cable cable_;
    Layout layout_;
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> input_;
    std::vector<Command> commands_;
    std::vector<Write> writes_;
    std::vector<ClockSet> clock_sets_;
    unsigned int maxdepth_resets_ = 0;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256); // commands seen, by first byte
    bool strict_ = false;
};

} // namespace qvsim

#endif
