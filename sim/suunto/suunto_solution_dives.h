// Dives of the Suunto Solution, described and encoded in the device's own
// record format (forward byte order, as the download hands them to the
// parser).
//
// Record layout written by encode():
//
//   offset 0-2   0 (not decoded)
//   offset 3..   the profile: one signed byte per 3-minute sample (depth
//                change in feet, never in 0x7D-0x83), event codes between
//                them (0x7E deco stop, 0x7F ceiling, 0x81 ascent too fast)
//   M            0x80, the end-of-dive marker
//   M+1          minutes spent at the surface level at the end of the dive
#ifndef QVSIM_SUUNTO_SOLUTION_DIVES_H
#define QVSIM_SUUNTO_SOLUTION_DIVES_H

#include "sim/suunto/suunto_vyper_dives.h"

#include <cstdint>
#include <vector>

namespace qvsim::solution {

inline constexpr uint8_t EVENT_DECOSTOP = 0x7E;
inline constexpr uint8_t EVENT_CEILING = 0x7F;
inline constexpr uint8_t EVENT_ASCENT = 0x81;

// The profile steps are those of the Vyper family (depth() splits large
// changes into bytes of at most 120 feet, which never reach the event
// codes); every depth byte is one 3-minute sample.
using vyper::depth;
using vyper::event;
using vyper::hold;
using vyper::Step;

struct Dive {
    std::vector<Step> profile;
    uint8_t surface_minutes = 0; // never 0x80 or 0x82
};

std::vector<uint8_t> encode(const Dive &dive);

// Three short dives (the ring holds little more than 200 bytes), oldest
// first: a deep dive with a deco stop, a reef dive with an ascent warning,
// a shallow dive.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::solution

#endif
