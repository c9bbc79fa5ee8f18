// The simulated Zeagle N2iTiON3 family behind its serial cable.
//
// Requests and replies are frames: 02, the 16-bit little-endian payload
// length, the payload, the two's complement of the payload's 8-bit sum, 03.
// The device echoes each whole request, then replies:
//   41                      init: an 8-byte payload
//   4D lo hi n 00 00 00 00  read n (1..64) bytes at hi << 8 | lo: the
//                           payload is 00 followed by the bytes
// A request that is not a valid frame is dropped.
//
// Memory (32 KiB): the profile ring 16288..32448, then the configuration
// page: 60 profile start addresses (16-bit little-endian), at 124 the
// newest and at 125 the oldest index, at 126 the write position.
#ifndef QVSIM_ZEAGLE_N2ITION3_H
#define QVSIM_ZEAGLE_N2ITION3_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace qvsim {

class ZeagleN2ition3 : public Device {
public:
    static constexpr size_t MEMORY_SIZE = 0x8000;
    static constexpr unsigned int RING_BEGIN = 16288;
    static constexpr unsigned int RING_END = 32448;
    static constexpr unsigned int CONFIG = 32448;

    enum class Fault {
        bad_checksum, // the reply's checksum is off by one
        bad_echo,     // the echo's first byte is wrong
        bad_stx,      // the reply's STX is wrong (ETX still right)
        bad_frame,    // both STX and ETX are wrong
        short_reply,  // the reply lacks its last byte
        silence,      // no echo and no reply
    };

    // Strikes the n-th (0-based) request with the command byte.
    struct FaultPlan {
        Fault fault = Fault::silence;
        uint8_t command = 0x4D;
        unsigned int occurrence = 0;
    };

    // The memory of a device that logged the records (oldest first), the
    // oldest starting at address start in the ring, oldest in slot
    // first_slot. Throws std::invalid_argument when they do not fit.
    static std::vector<uint8_t> build_image(const std::vector<std::vector<uint8_t>> &dives,
                                            unsigned int start = RING_BEGIN, unsigned int first_slot = 0);

    explicit ZeagleN2ition3(std::vector<uint8_t> memory);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    std::vector<uint8_t> &memory() { return memory_; }
    // The read requests answered: (address, count).
    const std::vector<std::pair<unsigned int, unsigned int>> &reads() const { return reads_; }

    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void serve(Link &link, const std::vector<uint8_t> &request);

    std::vector<uint8_t> memory_;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::map<uint8_t, unsigned int> counts_;
    std::vector<std::pair<unsigned int, unsigned int>> reads_;
};

} // namespace qvsim

#endif
