// Dives of the Oceanic Atom 2 family, described and encoded in the device's
// own record format (the logbook entry followed by the profile, as the
// download hands them to the parser). Two record variants are written:
//
//   Atom 2.0 (model 0x4342): 8-byte logbook entry; 72-byte head; 8-byte
//     samples (depth in sixteenths of a foot at bytes 2-3, tank pressure
//     drop in psi at byte 1, temperature change of (byte 7 >> 2) & 3 degrees
//     Fahrenheit, colder when byte 0 bit 7 is set); 16-byte footer.
//     Entry: byte 0 minute (BCD), byte 1 hour (BCD, 12-hour, bit 7 PM),
//     byte 3 day (BCD) with the year's tens in bits 6-7, byte 4 month << 4
//     and the year's units; bytes 5-7 the profile's first and last page.
//   Sage (model 0x4647): 16-byte logbook entry; 80-byte head; 16-byte
//     samples (depth at bytes 2-3, tank pressure in psi at 4-5, deco minutes
//     at 6-7, temperature in Fahrenheit at byte 11, stop depth in 10 ft at
//     byte 15 bits 4-6); 16-byte footer. Entry: byte 0 minute (BCD), byte 1
//     hour (BCD, 12-hour, bit 7 PM), bytes 4-5 and 6-7 the first and last
//     profile page, byte 8 month, 9 day, 10 year - 2000.
//
// Both keep the start values in the header sample (the last 8 bytes of the
// head): start pressure in psi at 2-3, oxygen of the mixes from 4 (Atom 2.0)
// or at record offset 42 (Sage), start temperature at 7; the maximum depth
// in sixteenths of a foot at footer bytes 4-5. The page fields of the entry
// are left zero by encode(): the simulator fills them in where it stores
// the profile.
#ifndef QVSIM_OCEANIC_ATOM2_DIVES_H
#define QVSIM_OCEANIC_ATOM2_DIVES_H

#include <cstdint>
#include <vector>

namespace qvsim::atom2 {

inline constexpr unsigned int MODEL_ATOM2 = 0x4342;
inline constexpr unsigned int MODEL_SAGE = 0x4647;

// One record of the profile.
struct Sample {
    enum class Kind : uint8_t {
        normal,  // a timed sample
        tank,    // 0xAA: switch to tank `tank` with pressure `pressure`
        surface, // 0xBB: a surface interval of `seconds` (below 100 minutes)
    };
    Kind kind = Kind::normal;
    double depth = 0.0;            // feet
    int temperature = 70;          // degrees Fahrenheit
    unsigned int pressure = 0;     // psi (normal: the tank pressure now)
    unsigned int deco_minutes = 0; // no-deco time, or the stop time when stop != 0 (Sage)
    unsigned int stop = 0;         // stop depth in units of 10 ft (Sage)
    unsigned int tank = 1;         // tank records
    unsigned int seconds = 0;      // surface records
};

struct Dive {
    int year = 2024; // 2000-2039
    int month = 1;
    int day = 1;
    int hour = 0; // 0-23
    int minute = 0;
    unsigned int interval = 0; // selector 0-3: 2, 15, 30 or 60 seconds per sample
    std::vector<unsigned int> oxygen = {21}; // percent per mix (0: air); Atom 2.0 up to 3, Sage 1 to 4
    unsigned int start_pressure = 3000;      // psi; 10000: no transmitter
    int start_temperature = 75;              // Fahrenheit
    std::vector<Sample> samples;
};

// The sample interval of a selector, in seconds.
unsigned int interval_seconds(unsigned int selector);

// The record for the model (MODEL_ATOM2 or MODEL_SAGE, else
// std::invalid_argument), with zero page fields. The profile part (after
// the entry) is a whole number of 16-byte pages: an odd number of Atom 2.0
// samples is padded with an all-0xFF record.
std::vector<uint8_t> encode(const Dive &dive, unsigned int model);

// The logbook entry size of the model's records (8 or 16).
unsigned int entry_size(unsigned int model);

// A few realistic dives, oldest first: a reef dive, a deep dive with a
// decompression stop on the Sage, a dive with a surface interval and a
// tank switch, and a shallow night dive.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::atom2

#endif
