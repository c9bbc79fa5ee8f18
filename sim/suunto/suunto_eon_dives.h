// Dives of the Suunto Eon family (Eon, Solution Alpha, Solution Nitrox) and
// of the Spyder, described and encoded in the device's own record format
// (forward byte order, as the download hands them to the parser).
//
// Record layout written by encode():
//
//   offset 0-2   0 (not decoded)
//   offset 3     sample interval in seconds
//   offset 4     bit 7: nitrox dive (never set for the Spyder); bits 0-6
//                the description's settings bits, stored as given
//   offset 5     nitrox: oxygen %; air: start pressure in units of 2 bar
//   offset 6-10  year (two digits), month, day, hour, minute: BCD on the
//                Eon, binary on the Spyder; the download's fingerprint
//   offset 11..  the profile: one signed byte per sample (depth change in
//                feet, never in 0x7D-0x82), event codes between them
//                (0x7D surface, 0x7E deco stop, 0x7F ceiling, 0x81 ascent)
//   M            0x80, the end-of-dive marker
//   M+1          minimum temperature: Eon degrees Celsius + 40, Spyder
//                signed degrees Celsius
//   M+2          air: end pressure in units of 2 bar (nitrox: 0)
//
// In the device's ring the next (newer) dive starts 3 bytes after the 0x80,
// and the host takes any 0x80 byte for such a marker: a nitrox dive whose
// settings bits are 0 would store 0x80 at offset 4 and be cut in two there
// (the built-in logbook keeps them non-zero; SuuntoEon::build_image refuses
// such records).
#ifndef QVSIM_SUUNTO_EON_DIVES_H
#define QVSIM_SUUNTO_EON_DIVES_H

#include "sim/suunto/suunto_vyper_dives.h"

#include <cstdint>
#include <vector>

namespace qvsim::eon {

inline constexpr uint8_t EVENT_SURFACE = 0x7D;
inline constexpr uint8_t EVENT_DECOSTOP = 0x7E;
inline constexpr uint8_t EVENT_CEILING = 0x7F;
inline constexpr uint8_t EVENT_ASCENT = 0x81;

using vyper::depth;
using vyper::event;
using vyper::hold;
using vyper::Step;

struct Dive {
    // Start of the dive, device local time: 1985-2084 (Spyder 1990-2089).
    int year = 2001;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;

    uint8_t interval = 20; // seconds per sample
    uint8_t settings = 0;  // bits 0-6 of offset 4
    uint8_t o2 = 0;        // oxygen % of a nitrox dive; 0: an air dive

    unsigned int start_pressure = 0; // air dives: bar, stored in units of 2
    unsigned int end_pressure = 0;   // air dives: bar, stored in units of 2
    int minimum_temperature = 0;     // degrees Celsius

    std::vector<Step> profile;
};

// The record of the Eon (spyder false) or of the Spyder (true).
std::vector<uint8_t> encode(const Dive &dive, bool spyder = false);

// Four realistic dives, oldest first: air dives with tank pressures, a
// nitrox dive, a deco dive with a ceiling warning, an ascent warning and a
// short surfacing.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::eon

#endif
