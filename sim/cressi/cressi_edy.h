// The simulated Cressi Edy family (Archimede, IQ-700, Edy) behind its
// serial cable.
//
// Every byte the host sends is echoed at once. The commands:
//   41 42 43 ("ABC")        three identification bytes
//   44 ("D")                the model byte
//   0C                      switch to 4800 baud: the trailer 45 ('E')
//   52 hi lo                (not the Archimede) 128 bytes at
//                           (hi << 13 | lo << 5), then 45
//   45 52 lo                (the Archimede) 32 bytes at lo << 5, each byte
//                           with its nibbles swapped, then 45
//   46 ("F")                end of the session, no answer
// A pause of 200 ms or more between bytes starts a new command (the host
// retries a failed exchange after 300 ms).
//
// Memory: layout A (the Archimede and the IQ-700, 8 KiB) or B (32 KiB):
// the profile ring, then the 128-byte logbook page with one ring position
// per dive (in 32-byte units from the ring's start), the newest and oldest
// index and the write position.
#ifndef QVSIM_CRESSI_EDY_H
#define QVSIM_CRESSI_EDY_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace qvsim {

class CressiEdy : public Device {
public:
    struct Layout {
        size_t memsize;
        unsigned int ring_begin, ring_end, logbook, slot_size, config;
    };
    static const Layout &layout_of(unsigned int model);

    enum class Fault {
        bad_echo,     // one echo byte is off by one
        no_echo,      // one command byte is not echoed (and nothing follows)
        bad_trailer,  // the answer ends with 0x46 instead of 'E'
        short_answer, // the answer lacks its last byte and the trailer
        silence,      // no answer at all to the command
    };

    // Strikes the n-th (0-based) command whose first byte is command.
    struct FaultPlan {
        Fault fault = Fault::silence;
        uint8_t command = 0x52;
        unsigned int occurrence = 0;
    };

    // The memory of a model that logged the dives (records as the model
    // stores them, oldest first), placed in the ring from unit first_unit
    // on (wrapping round the ring's end), oldest in logbook slot first_slot.
    // Throws std::invalid_argument when they do not fit.
    static std::vector<uint8_t> build_image(unsigned int model, const std::vector<std::vector<uint8_t>> &dives,
                                            unsigned int first_unit = 0, unsigned int first_slot = 0);

    // An empty memory: newest index 0xFF.
    static std::vector<uint8_t> empty_image(unsigned int model);

    CressiEdy(unsigned int model, std::vector<uint8_t> memory);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    const std::vector<uint8_t> &memory() const { return memory_; }
    unsigned int model() const { return model_; }
    // How many read commands were answered, and whether the session was closed.
    unsigned int reads() const { return reads_; }
    bool closed() const { return closed_; }
    // The commands received, each as its bytes.
    const std::vector<std::vector<uint8_t>> &commands() const { return commands_; }

    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void handle(Link &link, uint8_t byte);
    void finish(Link &link);
    void answer(Link &link, std::vector<uint8_t> bytes, bool trailer);

    unsigned int model_;
    std::vector<uint8_t> memory_;
    std::vector<FaultPlan> faults_;
    std::map<uint8_t, unsigned int> counts_;
    std::vector<uint8_t> command_;
    uint64_t last_ = 0;
    bool mute_ = false; // the rest of the command goes unanswered (silence, no echo)
    bool echo_fault_ = false;
    std::vector<FaultPlan> active_;
    unsigned int reads_ = 0;
    bool closed_ = false;
    std::vector<std::vector<uint8_t>> commands_;
};

} // namespace qvsim

#endif
