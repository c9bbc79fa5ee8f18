// The simulated Dive Rite NiTek Q behind its serial line.
//
// The device answers single command bytes:
//   'H'   its 32 version bytes (the serial number, 32-bit big-endian, at
//         offset 10)
//   'U'   the 256-byte header block, then 2 check bytes
//   'R'   starts the memory transfer (no answer)
//   'B'   the next of the 128 memory blocks of 256 bytes, then 2 check
//         bytes (nothing before an 'R' or after the last block)
//   'D'   ends the session (no answer)
// Other bytes are ignored.
//
// The memory image (33024 bytes) is the header block followed by the 32768
// memory bytes: the logbook (10 slots of the dives' 6 identity bytes,
// newest first) at image offset 1056, the 10 profile starts at 1156, the
// end of the newest profile at 1254 (16-bit big-endian memory addresses),
// and the profile ring from memory address 1000 to 32768 (image offset
// 256 + address).
#ifndef QVSIM_DIVERITE_NITEKQ_H
#define QVSIM_DIVERITE_NITEKQ_H

#include "sim/core/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim {

class DiveriteNitekQ : public Device {
public:
    static constexpr size_t IMAGE_SIZE = 33024;
    static constexpr unsigned int RING_BEGIN = 1000;
    static constexpr unsigned int RING_END = 32768;
    static constexpr unsigned int SLOTS = 10;

    enum class Fault {
        silence,   // no answer to the command
        truncated, // the block stops 100 bytes short, without check bytes
    };

    // A fault strikes the answer to the occurrence-th (0-based) command
    // byte command.
    struct FaultPlan {
        Fault fault = Fault::silence;
        uint8_t command = 'B';
        unsigned int occurrence = 0;
    };

    // The image of a device that logged dives (oldest first, identity and
    // profile as nitekq::encode makes them; the newest 10 are kept in the
    // logbook). The oldest profile starts at memory address start (0: the
    // ring's first address); profiles wrap around the ring's end. Throws
    // std::invalid_argument when the profiles do not fit the ring, a record
    // is shorter than its identity or start lies outside the ring.
    static std::vector<uint8_t> build_image(const std::vector<std::vector<uint8_t>> &dives,
                                            unsigned int start = 0);

    // The version of a device with this serial number.
    static std::array<uint8_t, 32> make_version(uint32_t serial);

    // A device with the given image (33024 bytes, else
    // std::invalid_argument) and version.
    DiveriteNitekQ(std::vector<uint8_t> image, std::array<uint8_t, 32> version);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // Strict line discipline (memory streams only): the device answers
    // only at 9600 baud 8N1. Off by default.
    void set_strict(bool strict) { strict_ = strict; }

    // How many blocks were sent since the last 'R', and whether 'D' came.
    unsigned int blocks_sent() const { return block_; }
    bool disconnected() const { return disconnected_; }
    unsigned int command_count(uint8_t command) const { return counts_[command]; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void answer(Link &link, uint8_t command, std::vector<uint8_t> bytes);

    std::vector<uint8_t> image_;
    std::array<uint8_t, 32> version_;
    std::vector<FaultPlan> faults_;
    std::array<unsigned int, 256> counts_{};
    unsigned int block_ = 0;
    bool started_ = false;
    bool disconnected_ = false;
    bool strict_ = false;
};

} // namespace qvsim

#endif
