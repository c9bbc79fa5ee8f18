// The simulated Suunto Eon family (Eon, Solution Alpha, Solution Nitrox)
// behind its serial cable.
//
// The device answers:
//   0x50                  its whole 2304-byte memory, then the 8-bit sum of
//                         it, in blocks of 128 bytes 10 ms apart
//   0x4E name[20]         takes the name (no answer)
//   0x54 interval         takes the sample interval (no answer)
// Other bytes are ignored.
//
// Memory: bytes 244-246 the serial number in BCD; 0x100-0x8FF the profile
// ring. The dive records lie one after the other in forward order (each
// ends with 0x80 and 2 trailer bytes, so a dive starts 3 bytes after the
// older one's 0x80); the newest is followed by the end-of-profile byte
// 0x82, the only 0x82 of the ring (the host searches for it): the free
// space after it holds zeros up to the end of an older, overwritten dive
// (0x80 and its trailer) just before the oldest dive.
#ifndef QVSIM_SUUNTO_EON_H
#define QVSIM_SUUNTO_EON_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim {

class SuuntoEon : public Device {
public:
    static constexpr size_t MEMORY_SIZE = 0x900;
    static constexpr unsigned int RING_BEGIN = 0x100;
    static constexpr unsigned int RING_END = 0x900;

    // What goes wrong with the next memory transfer (each fault strikes once).
    enum class Fault {
        bad_checksum, // the sum byte is off by one
        silence,      // no transfer at all
        truncated,    // the transfer stops 100 bytes short
    };

    // The memory of a device with the serial number that logged the dives
    // (oldest first, whole records ending with 0x80 and 2 trailer bytes).
    // The oldest dive starts at start (0: the ring's first address); dives
    // wrap around the ring's end. Throws std::invalid_argument when the
    // dives do not fit, a record is not shaped so, holds an 0x82 byte (the
    // host searches for the first one) or an 0x80 byte besides its marker
    // (the host would cut the dive there), or start lies outside the ring.
    static std::vector<uint8_t> build_image(uint32_t serial, const std::vector<std::vector<uint8_t>> &dives,
                                            unsigned int start = 0);

    // A device with the given memory (2304 bytes, else std::invalid_argument).
    explicit SuuntoEon(std::vector<uint8_t> memory);

    void inject(Fault fault) { faults_.push_back(fault); }

    // Strict line discipline (memory streams only): the device answers only
    // at 1200 baud 8N2 with RTS cleared. Off by default.
    void set_strict(bool strict) { strict_ = strict; }

    const std::vector<uint8_t> &memory() const { return memory_; }
    // The last name and interval written (empty / 0 when none was).
    const std::vector<uint8_t> &name() const { return name_; }
    unsigned int interval() const { return interval_; }
    unsigned int transfers() const { return transfers_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    bool line_ok(const Link &link) const;
    void transfer(Link &link);

    std::vector<uint8_t> memory_;
    std::vector<uint8_t> input_;
    std::vector<Fault> faults_;
    std::vector<uint8_t> name_;
    unsigned int interval_ = 0;
    unsigned int transfers_ = 0;
    bool strict_ = false;
};

} // namespace qvsim

#endif
