// The simulated Cochran Commander family (Commander TM, I and II, EMC-14,
// EMC-16, EMC-20H): a device that sleeps until a line break, answers it with
// the heartbeat byte 0xAA, takes its commands byte by byte and answers a
// memory read at the model's high speed:
//
//   05 9D FF 00 43 00, 05 BD 7F 00 43 00   identification (67 bytes); the
//                                          device answers one of the two and
//                                          sends 67 zero bytes to the other
//   96 (TM) or 96 p (others)               configuration page p (512 bytes)
//   05 A A A S S                           TM memory read (size 0: 0x10000)
//   15 A A A S S S 04                      Commander I and II memory read
//   15 A A A A S S S S 05                  EMC memory read
//
// Over a pseudo-terminal a line break cannot be seen: with an idle period
// set, the device sends a heartbeat byte whenever it has been idle for that
// long, and the host's purge after its break leaves it only the fresh one.
#ifndef QVSIM_COCHRAN_COMMANDER_H
#define QVSIM_COCHRAN_COMMANDER_H

#include "sim/core/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim {

class CochranCommander : public Device {
public:
    enum class Fault {
        bad_heartbeat, // the wake-up is answered with 0x55
        no_heartbeat,  // the wake-up is not answered
        silence,       // a memory read is not answered
        truncated,     // a memory read answer stops 100 bytes short
    };

    // The heartbeat faults strike the occurrence-th wake-up, the others the
    // occurrence-th memory read (both counted from 0), once.
    struct FaultPlan {
        Fault fault = Fault::silence;
        unsigned int occurrence = 0;
    };

    // model 0 to 5; config and memory as cochran::build_image makes them;
    // id the 67-byte identification record.
    CochranCommander(unsigned int model, std::vector<uint8_t> config, std::vector<uint8_t> memory,
                     std::vector<uint8_t> id);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // Answers the identification at the second command instead of the
    // first.
    void set_id_on_second(bool value) { id_on_second_ = value; }

    // A memory read is answered only when the host's line runs at the
    // model's high speed (on by default; a pseudo-terminal reports no
    // arbitrary rates, so it is turned off there).
    void set_check_speed(bool value) { check_speed_ = value; }

    // Pseudo-terminal mode: a heartbeat after every period_ms of silence.
    void set_idle_heartbeat(uint64_t period_ms) { idle_period_ = period_ms; }

    // The baud rates the host configured, in order.
    const std::vector<unsigned int> &baudrates() const { return baudrates_; }

    // What the host asked: wake-ups seen and memory reads as (address, size).
    unsigned int wakeups() const { return wakeups_; }
    const std::vector<std::array<uint32_t, 2>> &reads() const { return reads_; }
    unsigned int config_reads() const { return config_reads_; }

    // Device
    void on_open(Link &link) override;
    void on_receive(Link &link, const uint8_t *data, size_t size) override;
    void on_line_change(Link &link, const Lines &lines) override;
    void on_configure(Link &link, const LineSettings &settings) override;

private:
    void command(Link &link);
    void heartbeat(Link &link);
    void idle_tick(Link &link);
    void answer_read(Link &link, uint32_t address, uint32_t size);
    bool take(Fault fault, unsigned int occurrence);

    unsigned int model_;
    std::vector<uint8_t> config_;
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> id_;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> baudrates_;
    std::vector<std::array<uint32_t, 2>> reads_;
    bool id_on_second_ = false;
    bool check_speed_ = true;
    bool brk_ = false;
    uint64_t idle_period_ = 0;
    uint64_t last_activity_ = 0;
    unsigned int wakeups_ = 0;
    unsigned int config_reads_ = 0;
    unsigned int memory_reads_ = 0;
};

} // namespace qvsim

#endif
