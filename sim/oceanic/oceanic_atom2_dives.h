// Dives of the Oceanic Atom 2 family, described and encoded in the device's
// own record format (the logbook entry followed by the profile, as the
// download hands them to the parser). Seven record variants are written:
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
//   Amphos Air 2.0 (model 0x4658): 8-byte entry; 72-byte head; 8-byte
//     samples (depth at bytes 2-3, tank pressure in units of 5 psi in the
//     low 2 bits of byte 0 and byte 1, temperature change of (byte 7 >> 2)
//     & 3 degrees, colder when byte 5 bit 2 is set). Entry: byte 0 minute
//     (BCD), byte 1 hour (BCD, 12-hour, bit 7 PM), byte 3 year - 2000 in
//     bits 0-4 and the day's bit 4 in bit 7, the day's low 4 bits in the
//     high nibble of byte 5, the month in the high nibble of byte 7; the
//     page fields in the low 12 bits of bytes 4-5 and 6-7.
//   i300C (model 0x4648): 8-byte entry; 56-byte head; 8-byte samples
//     (depth at bytes 4-5, temperature in Fahrenheit at byte 3, deco
//     minutes in the low 12 bits of bytes 6-7, stop depth in 10 ft in the
//     high nibble of byte 7; no pressure). Entry: byte 0 minute (BCD),
//     byte 1 hour (BCD, 12-hour, bit 7 PM), byte 3 day in bits 0-4 and the
//     year's bits 4-6 in bits 5-7, byte 4 month << 4 and the year's low 4
//     bits (year - 2000 in binary); bytes 5-7 the pages as on the Atom 2.0.
//   OC1 (model 0x434E): 8-byte entry; 72-byte head; 16-byte samples
//     (temperature at byte 3, depth at 4-5, deco minutes at 6-7 with the
//     stop depth in the high nibble of byte 7, remaining bottom time in
//     minutes at 8-9, tank pressure in psi at 10-11). Entry: byte 0 minute
//     (BCD) with the day's bit 4 in bit 7, byte 1 hour (BCD, 12-hour, bit 7
//     PM), byte 3 month | the day's low 4 bits << 4, the year - 2000 in bits
//     5-7 of bytes 5 (low 3 bits) and 7 (high 3 bits); the page fields in
//     the low 13 bits of bytes 4-5 and 6-7.
//   Pro Plus X (model 0x4552): 16-byte entry; 48-byte head; 16-byte
//     samples as the Sage's with the remaining bottom time in minutes at
//     bytes 8-9; four mixes at record offset 36; interval selector at 0x1F;
//     the date as on the Sage. Its profiles live in memory organised in
//     256-byte pages: the entry's page fields count those pages, and bytes
//     12-13 the profile's 16-byte pages less one.
//   F11 (model 0x4554), a freediving computer: 32-byte entry; 80-byte head;
//     2-byte samples (depth in sixteenths of a foot) at the interval of
//     selector byte 0x29 (0.25, 0.5, 1 or 2 s); no footer. Entry: byte 2
//     and 3 the dive time's seconds and minutes (BCD), bytes 4-5 the
//     maximum depth, bytes 6, 7, 8 year - 2000, month and day (BCD), byte
//     12 minute (BCD), byte 13 hour (BCD, 12-hour, bit 7 PM); bytes 16-17
//     and 18-19 the first and last profile page.
//
// All keep the start values in the header sample (the last 8 bytes of the
// head): start pressure in psi at 2-3, oxygen of the mixes from 4 (Atom
// 2.0, Amphos Air 2.0, i300C, OC1) or at their record offset (Sage, Pro Plus
// X), start temperature at 7; the maximum depth in sixteenths of a foot at
// footer bytes 4-5. The page fields of the entry are left zero by encode():
// the simulator fills them in where it stores the profile.
#ifndef QVSIM_OCEANIC_ATOM2_DIVES_H
#define QVSIM_OCEANIC_ATOM2_DIVES_H

#include <cstdint>
#include <vector>

namespace qvsim::atom2 {

inline constexpr unsigned int MODEL_ATOM2 = 0x4342;
inline constexpr unsigned int MODEL_SAGE = 0x4647;
inline constexpr unsigned int MODEL_AMPHOS_AIR2 = 0x4658;
inline constexpr unsigned int MODEL_I300C = 0x4648;
inline constexpr unsigned int MODEL_OC1 = 0x434E;
inline constexpr unsigned int MODEL_PROPLUSX = 0x4552;
inline constexpr unsigned int MODEL_F11 = 0x4554;

// Every model encode() writes, the Atom 2.0 and the Sage first.
const std::vector<unsigned int> &models();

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
    unsigned int deco_minutes = 0; // no-deco time, or the stop time when stop != 0 (Sage, i300C, OC1, Pro Plus X)
    unsigned int stop = 0;         // stop depth in units of 10 ft (same models)
    unsigned int rbt = 0;          // remaining bottom time in minutes (OC1, Pro Plus X)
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
    std::vector<unsigned int> oxygen = {21}; // percent per mix (0: air); up to 3, Sage 1 to 4, Pro Plus X up to 4
    unsigned int start_pressure = 3000;      // psi; 10000: no transmitter
    int start_temperature = 75;              // Fahrenheit
    std::vector<Sample> samples;
};

// The sample interval of a selector, in seconds.
unsigned int interval_seconds(unsigned int selector);

// The sample interval of a freedive model's selector, in milliseconds.
unsigned int freedive_interval_ms(unsigned int selector);

// The record for the model (one of models(), else std::invalid_argument),
// with zero page fields. The profile part (after the entry) is a whole
// number of 16-byte pages: an odd number of 8-byte samples is padded with
// an all-0xFF record.
std::vector<uint8_t> encode(const Dive &dive, unsigned int model);

// The logbook entry size of the model's records (8 or 16; one of models(),
// else std::invalid_argument).
unsigned int entry_size(unsigned int model);

// A few realistic dives, oldest first: a reef dive, a deep dive with a
// decompression stop on the Sage, a dive with a surface interval and a
// tank switch, and a shallow night dive.
std::vector<Dive> builtin_logbook();

// A morning of freedives, oldest first (samples: depth only; the dives'
// interval is a freedive selector).
std::vector<Dive> builtin_freedives();

// The built-in logbook of a model: the freedives for the F11, else the
// logbook above.
std::vector<Dive> builtin_logbook(unsigned int model);

} // namespace qvsim::atom2

#endif
