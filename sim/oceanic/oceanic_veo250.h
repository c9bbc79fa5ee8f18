// The simulated Oceanic Veo 250 family (React Pro, Veo 200, Veo 250, XP5,
// Veo 180, XR-2, Insight, DG02) on a serial line. Every answer is framed
// by the acknowledge 0x5A in front and 0xA5 behind.
//
// Commands:
//   55 00                   greeting: "PPS--OK_V2.00", no acknowledge
//   90 00                   version: 16 bytes, their 8-bit sum, A5
//   20 PL PH QL QH 00       pages P to Q (low byte first): 16 bytes and
//                           their 8-bit sum per page, then A5
//   91 LL LH 00             keepalive: A5 A5
//   98 00                   quit: no answer
//
// The memory (32 KiB) holds an identity page at 0 (model number big-endian
// at 8, serial number as base-100 digits at 11-13), the ring pointers at
// 0x40 (oldest logbook entry at 4, the end of the newest at 6, profile
// begin and end at 8 and 10), the logbook ring 0x400-0x600 of 8-byte
// entries and the profile ring 0x600-0x8000.
//
// The record format (also that of the Genesis React Pro White, which the
// Atom 2 family downloads): 8-byte entry (day in bits 0-4 of byte 1 and
// the year's bits 4-6 in its bits 5-7, minute at 2, hour at 3, the year's
// low bits in the high nibble of byte 5 and the month in that of byte 7;
// the profile's first and last page in the low 12 bits of bytes 4-5 and
// 6-7), a 32-byte profile head (interval code in byte 39's low bits),
// 8-byte samples (depth in feet at 2; temperature in Fahrenheit at 7, or
// at 6 on the React Pro, its White edition and the Insight; deco fields)
// and a 16-byte footer (minutes and hours of the dive at 3 and 4, oxygen
// at 6).
#ifndef QVSIM_OCEANIC_VEO250_H
#define QVSIM_OCEANIC_VEO250_H

#include "sim/core/device.h"
#include "sim/oceanic/oceanic_vtpro.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim {

namespace veo250 {

inline constexpr unsigned int MODEL_REACTPRO = 0x4247;
inline constexpr unsigned int MODEL_VEO250 = 0x424C;
inline constexpr unsigned int MODEL_INSIGHT = 0x425A;
inline constexpr unsigned int MODEL_REACTPROWHITE = 0x4354;

struct Sample {
    unsigned int depth = 0;        // feet
    unsigned int temperature = 70; // Fahrenheit
    unsigned int deco_minutes = 0; // no-deco time, or the stop time when stop != 0
    unsigned int stop = 0;         // stop depth in units of 10 ft
};

struct Dive {
    int year = 2008;
    int month = 1, day = 1, hour = 0, minute = 0;
    unsigned int interval = 1; // the model's interval code 0-3
    unsigned int oxygen = 0;   // percent; 0: air
    unsigned int minutes = 0;  // dive time as the footer keeps it
    std::vector<Sample> samples;
};

// The year a model's records count from (2000, 2002 or 2003).
int year_base(unsigned int model);

// The record (entry with zero page fields, then the profile, a whole number
// of 16-byte pages) in the model's variant of the format.
std::vector<uint8_t> encode(const Dive &dive, unsigned int model);

// A few realistic dives, oldest first.
std::vector<Dive> builtin_logbook(unsigned int model);

} // namespace veo250

class OceanicVeo250 : public Device {
public:
    struct Identity {
        unsigned int model = veo250::MODEL_VEO250;
        std::array<uint8_t, 16> version{};
        unsigned int serial = 123456;
    };

    // The Veo 250, the React Pro and the Insight.
    static Identity veo250_identity();
    static Identity reactpro_identity();
    static Identity insight_identity();
    static Identity of_model(unsigned int model); // else std::invalid_argument

    // The rings of the family.
    static OceanicRings rings();

    // The memory with the records (oldest first) laid into both rings so
    // that they wrap.
    static std::vector<uint8_t> build_image(const Identity &identity,
                                            const std::vector<std::vector<uint8_t>> &records);

    enum class Fault {
        bad_checksum, // the (first) page or version sum is wrong
        silence,      // no answer
        nak,          // 0xA5 instead of the acknowledge, nothing more
        bad_trailer,  // the trailer is 0xA4
        short_answer, // the last byte is missing
        mute_greeting, // the greeting is not answered (the interface is silent)
    };
    struct FaultPlan {
        Fault fault = Fault::bad_checksum;
        uint8_t command = 0x20;
        unsigned int occurrence = 0;
    };

    OceanicVeo250(const Identity &identity, std::vector<uint8_t> memory);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    const std::vector<std::vector<uint8_t>> &commands() const { return commands_; }

    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void handle(Link &link, const std::vector<uint8_t> &command);
    void answer(Link &link, std::vector<uint8_t> bytes, uint8_t command, size_t checksum_at);

    Identity identity_;
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<std::vector<uint8_t>> commands_;
};

} // namespace qvsim

#endif
