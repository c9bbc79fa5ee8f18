// The simulated Suunto Solution behind its serial cable.
//
// The device holds a 256-byte memory and hands it over byte by byte:
//   host 0xFF                 device 0x3F (awake)
//   host 0x4D 0x01 0x01       device 0x01 a v (offers the byte v at a = 1)
//   host a                    device v
//   host 0x0D                 device 0x01 a+1 v' ... up to address 255, then
//                             0x02 0x00 0x80 (all sent)
//   host 0x80                 device 0x80
//   host 0x20                 device 0x3F (session closed)
// Bytes that do not fit the handshake are ignored.
//
// Memory: 0x18 the end-of-profile pointer, 0x1D-0x1F the serial number in
// BCD, 0x20-0xFF the profile ring. Walking forward from the pointer (which
// holds 0x82) the ring holds the newest dive's bytes last byte first, then
// the next older dive's, and so on; each dive record (forward order: three
// header bytes, the profile, 0x80, the minutes at the surface level) thus
// ends, in ring order, two bytes before the 0x80 of the next older one.
#ifndef QVSIM_SUUNTO_SOLUTION_H
#define QVSIM_SUUNTO_SOLUTION_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim {

class SuuntoSolution : public Device {
public:
    static constexpr size_t MEMORY_SIZE = 0x100;
    static constexpr unsigned int RING_BEGIN = 0x20;
    static constexpr unsigned int POINTER_ADDRESS = 0x18;

    // Steps of the handshake a fault can hit: 0 the answer to the wake-up,
    // 1-255 the offer of that address, 256 the closing 0x02 0x00 0x80.
    static constexpr unsigned int STEP_END = 256;

    enum class Fault {
        wrong_byte, // the answer's first byte is off by one (the host only warns)
        silence,    // no answer from that step on
    };

    struct FaultPlan {
        Fault fault = Fault::silence;
        unsigned int step = 1;
    };

    // The memory of a device that logged the dives (oldest first, each a
    // whole record in forward order ending with 0x80 and the surface byte),
    // with the end-of-profile marker at pointer (0x20-0xFF). Throws
    // std::invalid_argument when the dives do not fit the ring (222 bytes
    // with the older dive's end kept behind the oldest), a record is not
    // shaped as above, or the pointer lies outside the ring.
    static std::vector<uint8_t> build_image(uint32_t serial, const std::vector<std::vector<uint8_t>> &dives,
                                            unsigned int pointer);

    // A device with the given memory (256 bytes, else std::invalid_argument).
    explicit SuuntoSolution(std::vector<uint8_t> memory);

    // Plans a fault; each strikes once, in the next dump that reaches its step.
    void inject(const FaultPlan &plan);

    // Strict line discipline (memory streams only): the device answers only
    // while DTR is on and the line is 1200 baud 8N2. Off by default.
    void set_strict(bool strict) { strict_ = strict; }

    const std::vector<uint8_t> &memory() const { return memory_; }
    // How many whole memory transfers were completed (session closed).
    unsigned int sessions() const { return sessions_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    enum class State { idle, awake, offered, sent, finished };

    bool line_ok(const Link &link) const;
    void handle(Link &link, uint8_t byte);
    void answer(Link &link, unsigned int step, std::vector<uint8_t> bytes);
    void offer(Link &link);

    std::vector<uint8_t> memory_;
    std::vector<FaultPlan> faults_;
    State state_ = State::idle;
    unsigned int address_ = 0;
    bool silent_ = false;
    bool strict_ = false;
    unsigned int sessions_ = 0;
};

} // namespace qvsim

#endif
