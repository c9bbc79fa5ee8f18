// The simulated Uwatec Aladin: a dive computer that, once the diver starts
// the transfer, sends its whole 2048-byte memory unasked (every byte with
// its bit order reversed) followed by the 16-bit sum of the image. The host
// never writes; the transfer starts start_delay milliseconds after the link
// opens and, when a repeat period is set, again after every period (over a
// pseudo-terminal the simulator cannot see the host arrive, so the diver
// keeps pressing the button).
//
// The device clock (image offset 0x7FC, half-seconds, big-endian) is the
// configured clock plus the link's time when the transfer starts.
#ifndef QVSIM_UWATEC_ALADIN_H
#define QVSIM_UWATEC_ALADIN_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim {

class UwatecAladin : public Device {
public:
    enum class Fault {
        bad_checksum,    // the sum behind the image is one off
        broken_preamble, // 55 55 00 arrives before the real preamble
        truncated,       // the transfer stops 100 bytes short
        silence,         // the diver never starts this transfer
    };

    // A fault strikes the occurrence-th transfer (from 0), once.
    struct FaultPlan {
        Fault fault = Fault::bad_checksum;
        unsigned int occurrence = 0;
    };

    // image: the 2048-byte memory (preamble included; the clock bytes are
    // overwritten); clock: the device time when the link opens.
    UwatecAladin(std::vector<uint8_t> image, uint32_t clock);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }
    void set_start_delay(uint64_t ms) { start_delay_ = ms; }
    void set_repeat(uint64_t ms) { repeat_ = ms; }

    // The transfers started so far.
    unsigned int transfers() const { return transfers_; }

    // The image as the host receives it after the bit reversal, with the
    // clock of a transfer at link time now_ms, and its 16-bit sum behind it.
    std::vector<uint8_t> answer(uint64_t now_ms) const;

    // Device
    void on_open(Link &link) override;
    void on_receive(Link &link, const uint8_t *data, size_t size) override {}

private:
    void transfer(Link &link);

    std::vector<uint8_t> image_;
    uint32_t clock_;
    uint64_t start_delay_ = 1000;
    uint64_t repeat_ = 0;
    unsigned int transfers_ = 0;
    std::vector<FaultPlan> faults_;
};

} // namespace qvsim

#endif
