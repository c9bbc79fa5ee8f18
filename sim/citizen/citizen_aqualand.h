// The simulated Citizen Hyper Aqualand behind its serial interface.
//
// With DTR raised (the watch ignores the line on a pseudo-terminal, which
// has none) the watch waits for the wake-up byte 7F; from then on every FF
// byte asks for the next 32-byte packet of its last dive record, up to the
// packet that ends in FF. Further FF bytes get no answer; a new 7F starts
// the record over.
#ifndef QVSIM_CITIZEN_AQUALAND_H
#define QVSIM_CITIZEN_AQUALAND_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim {

class CitizenAqualand : public Device {
public:
    static constexpr size_t PACKET = 32;

    enum class Fault {
        silence,     // no answer to the request
        short_packet, // the packet stops 10 bytes short
        endless,     // the record never ends: after the real packets come
                     // packets of zeros for ever
    };

    // A fault strikes the answer to the occurrence-th (0-based) packet
    // request of a transfer (ignored by endless).
    struct FaultPlan {
        Fault fault = Fault::silence;
        unsigned int occurrence = 0;
    };

    // A watch whose last dive is record (a whole number of 32-byte packets,
    // the last ending in FF, and no other packet ending in FF; else
    // std::invalid_argument).
    explicit CitizenAqualand(std::vector<uint8_t> record);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // Strict line discipline (memory streams only): the watch answers only
    // at 4800 baud 8N1 with DTR raised. Off by default.
    void set_strict(bool strict) { strict_ = strict; }

    unsigned int packets_sent() const { return packets_; }
    unsigned int requests() const { return requests_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    std::vector<uint8_t> record_;
    std::vector<FaultPlan> faults_;
    unsigned int next_ = 0;    // next packet of the transfer
    unsigned int packets_ = 0; // packets sent in all
    unsigned int requests_ = 0;
    bool awake_ = false;
    bool endless_ = false;
    bool strict_ = false;
};

} // namespace qvsim

#endif
