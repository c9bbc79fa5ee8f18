// The simulated Cressi Leonardo family (Leonardo, Giotto, Newton, Drake)
// behind its serial cable, with the dive encoder of the family.
//
//   host "{123DBA}"        device "{!D5B3}", the 32000 memory bytes and the
//                          CRC-16 of them as four hexadecimal characters
//   host "{" + 8 hex + 4 hex + "}"   (address high, address low, 0, count;
//                          the CRC of the 8 characters)
//                          device "{" + 2 * count hex + 4 hex CRC + "}"
// Requests that do not parse are dropped.
#ifndef QVSIM_CRESSI_LEONARDO_H
#define QVSIM_CRESSI_LEONARDO_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvsim {

namespace leonardo {

constexpr size_t MEMORY_SIZE = 32000;
constexpr unsigned int LOGBOOK = 256;
constexpr unsigned int ENTRY_SIZE = 82;
constexpr unsigned int ENTRIES = 60;
constexpr unsigned int RING_BEGIN = 5176;
constexpr unsigned int RING_END = 32000;

struct Dive {
    unsigned int year = 2024, month = 1, day = 1, hour = 0, minute = 0;
    unsigned int interval = 20; // seconds (stored for the Drake only)
    unsigned int oxygen = 21;   // percent
    unsigned int maxdepth = 0;  // 0.1 m
    unsigned int temperature = 0; // degrees Celsius
    // Sample words as stored: depth (0.1 m) in the low 11 bits, an ascent
    // warning in the top two; a surface record is 4 bytes (seconds,
    // minutes, 00 FF).
    std::vector<uint8_t> profile;
    unsigned int nsamples = 0; // the number of depth samples in the profile
};

// A depth sample word; ascent 0..3.
void add_sample(Dive &dive, unsigned int depth, unsigned int ascent = 0);
// A surface record of seconds (0..255) and minutes (0..7).
void add_surface(Dive &dive, unsigned int seconds, unsigned int minutes);

// The 82-byte logbook entry of a dive, without its ring pointers.
std::vector<uint8_t> entry(const Dive &dive);

// Three dives of the built-in logbook, oldest first.
std::vector<Dive> builtin_logbook(unsigned int model);

// The memory of a device of model with serial that logged the dives (oldest
// first): the oldest entry in slot first_slot, its profile from address
// start on (wrapping round the ring). Throws std::invalid_argument when
// they do not fit.
std::vector<uint8_t> build_image(unsigned int model, uint32_t serial, const std::vector<Dive> &dives,
                                 unsigned int first_slot = 0, unsigned int start = RING_BEGIN);

} // namespace leonardo

class CressiLeonardo : public Device {
public:
    enum class Fault {
        bad_crc,      // the CRC text is off by one
        bad_frame,    // the answer opens with '[' instead of '{'
        bad_ack,      // the download acknowledge is wrong
        short_answer, // the answer lacks its last half
        silence,      // no answer
    };
    enum class Request { download, read };

    // Strikes the n-th (0-based) request of its kind.
    struct FaultPlan {
        Fault fault = Fault::silence;
        Request request = Request::read;
        unsigned int occurrence = 0;
    };

    explicit CressiLeonardo(std::vector<uint8_t> memory);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    const std::vector<uint8_t> &memory() const { return memory_; }
    unsigned int downloads() const { return downloads_; }
    unsigned int reads() const { return reads_; }

    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void serve_download(Link &link);
    void serve_read(Link &link, const std::vector<uint8_t> &request);
    std::vector<uint8_t> spoil(Request request, std::vector<uint8_t> bytes, size_t crc_at);

    std::vector<uint8_t> memory_;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::map<uint8_t, unsigned int> counts_;
    unsigned int downloads_ = 0;
    unsigned int reads_ = 0;
};

} // namespace qvsim

#endif
