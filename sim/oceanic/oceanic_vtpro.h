// The simulated Oceanic VT Pro family (VT Pro, Versa Pro, Atmos 2, Pro Plus
// 2, Atmos AI, Wisdom, Elite and the Aeris 500 AI) on a serial line, and the
// ring-buffer image the older Oceanic computers share.
//
// Commands (every one but the greeting is acknowledged with 0x5A first):
//   AA 00 or 20 00          greeting: 13 bytes of text, no acknowledge
//                           ("MOD--OK_V2.00", the Aeris "INTR-OK_V1.11")
//   88 00                   download mode: 8 bytes and their nibble sum
//   72 03 ii 00             version half ii (00 or 10): 8 bytes, their
//                           nibble sum, 0x51
//   18 00                   calibrate: 2 bytes, the second 00
//   34 PH PL QH QL 00       pages P to Q (high byte first): 16 bytes and
//                           their 8-bit sum per page
//   52 FF LL 00             Aeris: the logbook entries with index FF to LL
//                           (counting round past 255), oldest first, 8
//                           bytes and their nibble sum each
//   6A 05 A5 00, 6A 08 00 00  quit, keepalive: 0x51
//
// The memory holds an identity page at 0 (model number big-endian at 8,
// serial number BCD at 10-12; on the Aeris nibble-swapped at 11-13), the
// ring pointers (at 0x40: the oldest and the newest logbook entry at 4 and
// 6, profile begin and end at 8 and 10; on the Aeris at 0x110: the first
// and last logbook index at 2 and 3, profile begin and end pages at 4 and
// 6), the rings, everything else 0xFF. The Aeris keeps its logbook apart,
// by index.
#ifndef QVSIM_OCEANIC_VTPRO_H
#define QVSIM_OCEANIC_VTPRO_H

#include "sim/core/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// Where an older Oceanic model keeps its rings (byte addresses).
struct OceanicRings {
    unsigned int memory_size = 0x8000;
    unsigned int pointers = 0x40; // the pointer page
    unsigned int lb_begin = 0x240, lb_end = 0x440;
    unsigned int pr_begin = 0x440, pr_end = 0x8000;
    // 0: 12-bit page numbers packed in entry bytes 5-7 (first, then last);
    // 1: 16-bit page numbers at 4 and 6 under page_mask (the other bits
    // belong to the entry).
    unsigned int pointer_mode = 0;
    unsigned int page_mask = 0x0FFF;
    // The pointer page's second logbook pointer is the end of the newest
    // entry (true) or its address (false).
    bool last_is_end = false;
};

// Records (an 8-byte logbook entry followed by its profile, a whole number
// of 16-byte pages) laid into the rings of memory (already sized and
// filled): the oldest entry in logbook slot first_slot, the oldest profile
// at profile_start (0: the ring's begin), both rings wrapping. The entries'
// page fields and the pointer page are written. std::invalid_argument when
// the records do not fit.
void oceanic_lay_rings(std::vector<uint8_t> &memory, const OceanicRings &rings,
                       const std::vector<std::vector<uint8_t>> &records, unsigned int first_slot = 0,
                       unsigned int profile_start = 0);

// Writes the page fields of an 8-byte entry for the profile [begin, end).
void oceanic_set_pages(uint8_t entry[8], const OceanicRings &rings, unsigned int begin, unsigned int end);

namespace vtpro {

inline constexpr unsigned int MODEL_VTPRO = 0x4245;
inline constexpr unsigned int MODEL_WISDOM = 0x4246;
inline constexpr unsigned int MODEL_AERIS500AI = 0x4151;

// One sample record.
struct Sample {
    unsigned int minute = 0;       // minutes since the start (its time stamp)
    unsigned int depth = 0;        // feet
    unsigned int temperature = 70; // Fahrenheit
    unsigned int deco_minutes = 0; // no-deco time, or the stop time when stop != 0 (not on the Aeris)
    unsigned int stop = 0;         // stop depth in units of 10 ft
};

struct Dive {
    int year = 2004; // 2000-2039 (the Aeris: 1999-2014)
    int month = 1, day = 1, hour = 0, minute = 0;
    // Header byte 39's interval bits: VT Pro 0-3 (2, 15, 30, 60 s) or 4
    // (the samples of a minute spread over it); Aeris 3-9 (2 to 30 s).
    unsigned int interval = 1;
    unsigned int oxygen = 0; // percent; 0: air
    unsigned int begin_pressure = 0, end_pressure = 0; // psi, even; 0: no transmitter
    unsigned int maxdepth = 0;                         // feet
    std::vector<Sample> samples;
};

// The record (entry and profile, page fields zero) in the model's format:
// the VT Pro's for every model but the Aeris 500 AI.
std::vector<uint8_t> encode(const Dive &dive, unsigned int model);

// A few realistic dives, oldest first; the Aeris's use its intervals.
std::vector<Dive> builtin_logbook(unsigned int model);

} // namespace vtpro

class OceanicVtpro : public Device {
public:
    struct Identity {
        unsigned int model = vtpro::MODEL_VTPRO;
        std::array<uint8_t, 16> version{}; // 16 zero bytes on the Aeris
        OceanicRings rings{};
        unsigned int serial = 123456;
        bool aeris = false;
    };

    // The VT Pro, the Wisdom and the Aeris 500 AI.
    static Identity vtpro_identity();
    static Identity wisdom_identity();
    static Identity aeris_identity();
    // The identity of a simulated model (else std::invalid_argument).
    static Identity of_model(unsigned int model);

    // The memory image with the records (oldest first) laid into the rings
    // so that both wrap; on the Aeris the entries go to the logbook store
    // from index first_index on.
    struct Image {
        std::vector<uint8_t> memory;
        std::vector<std::array<uint8_t, 8>> logbook; // Aeris: by index
        unsigned int first_index = 0, last_index = 0;
    };
    static Image build_image(const Identity &identity, const std::vector<std::vector<uint8_t>> &records,
                             unsigned int first_index = 250);

    enum class Fault {
        bad_checksum, // the answer's (first) checksum is wrong
        silence,      // no answer
        nak,          // 0xA5 instead of the acknowledge
        short_answer, // the last byte is missing
    };
    struct FaultPlan {
        Fault fault = Fault::bad_checksum;
        uint8_t command = 0x34;
        unsigned int occurrence = 0;
    };

    OceanicVtpro(const Identity &identity, Image image);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    const std::vector<std::vector<uint8_t>> &commands() const { return commands_; }
    const std::vector<uint8_t> &memory() const { return image_.memory; }

    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void handle(Link &link, const std::vector<uint8_t> &command);
    void answer(Link &link, std::vector<uint8_t> bytes, uint8_t command, size_t checksum_at);

    Identity identity_;
    Image image_;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<std::vector<uint8_t>> commands_;
};

} // namespace qvsim

#endif
