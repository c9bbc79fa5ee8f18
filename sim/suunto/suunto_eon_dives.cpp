/*
 * Builds dive records in the Eon and Spyder byte layouts and supplies a fixed logbook of four dive
 * descriptions. encode() lays out the fixed header, takes the profile bytes from the Vyper profile
 * encoder, then appends the end marker and trailer. builtin_logbook() assembles each profile by
 * concatenating step lists with join().
 */
#include "sim/suunto/suunto_eon_dives.h"

#include <algorithm>
#include <initializer_list>

namespace qvsim::eon {

namespace {

// Packs the two lowest decimal digits into one byte, tens in the high nibble: 47 gives 0x47, and
// 123 keeps only 23 and gives 0x23.
uint8_t bcd(int value)
{
    return static_cast<uint8_t>((value / 10 % 10) << 4 | value % 10);
}

// Halves the pressure and caps the result at 255: 200 bar gives 100, and 600 bar gives 255 rather
// than 300.
uint8_t pressure_byte(unsigned int bar)
{
    return static_cast<uint8_t>(std::min(bar / 2, 255u));
}

// Concatenates the step lists in the order given, so each dive's phases stay in time order.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> steps;
    for (const auto &part : parts)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

} // namespace

std::vector<uint8_t> encode(const Dive &dive, bool spyder)
{
    // Only an Eon record with a non-zero O2 counts as nitrox; a Spyder record ignores o2 and
    // stores the start pressure at offset 5.
    const bool nitrox = !spyder && dive.o2 != 0;
    const int year = dive.year % 100;
    const int date[5] = {year, dive.month, dive.day, dive.hour, dive.minute};

    // Masking to seven bits keeps the settings from touching the nitrox bit. The logbook's nitrox
    // dive has settings 0x01, so its flags byte is 0x81.
    const uint8_t flags = static_cast<uint8_t>((nitrox ? 0x80 : 0x00) | (dive.settings & 0x7F));
    std::vector<uint8_t> record = {0x00, 0x00, 0x00, dive.interval, flags,
                                   nitrox ? dive.o2 : pressure_byte(dive.start_pressure)};
    // The year has already been reduced to two digits: 1999 is stored as 0x99 on the Eon and as 99
    // (0x63) on the Spyder.
    for (int value : date)
        record.push_back(spyder ? static_cast<uint8_t>(value) : bcd(value));

    const std::vector<uint8_t> profile = vyper::encode_profile(dive.profile);
    record.insert(record.end(), profile.begin(), profile.end());
    record.push_back(vyper::END_MARKER);
    // The Eon stores 18 °C as 58. The Spyder stores the value directly, so the cast turns -2 into
    // 0xFE.
    record.push_back(static_cast<uint8_t>(spyder ? dive.minimum_temperature : dive.minimum_temperature + 40));
    // A nitrox dive writes 0 here because offset 5 already holds the oxygen percentage instead of
    // a pressure.
    record.push_back(nitrox ? 0 : pressure_byte(dive.end_pressure));
    return record;
}

// Dives are listed oldest first, so their order is the order of the ring. hold() repeats a sample,
// which lengthens a phase without changing depth.
std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    // A boat dive on air to 25 m (82 ft) with a safety stop.
    dives.push_back({.year = 1999, .month = 7, .day = 3, .hour = 10, .minute = 15, .interval = 20,
                     .start_pressure = 200, .end_pressure = 60, .minimum_temperature = 18,
                     .profile = join({{depth(30), depth(30), depth(22)},
                                      hold(40),
                                      {depth(-20), depth(-20), depth(-15), depth(-12)},
                                      hold(9),
                                      {depth(-15)}})});

    // A nitrox (32 %) reef dive to 18 m (59 ft), too fast on the way up.
    dives.push_back({.year = 2001, .month = 5, .day = 12, .hour = 14, .minute = 5, .interval = 30,
                     .settings = 0x01, .o2 = 32, .minimum_temperature = 22,
                     .profile = join({{depth(25), depth(20), depth(14)},
                                      hold(30),
                                      {depth(-20), event(EVENT_ASCENT), depth(-24), depth(-15)}})});

    // A deco dive on air to 40 m (131 ft): ceiling broken, deco stop.
    dives.push_back({.year = 2004, .month = 11, .day = 28, .hour = 9, .minute = 40, .interval = 20,
                     .start_pressure = 230, .end_pressure = 40, .minimum_temperature = 11,
                     .profile = join({{depth(40), depth(45), depth(46)},
                                      hold(45),
                                      {depth(-50), depth(-40), event(EVENT_CEILING), depth(-26),
                                       event(EVENT_DECOSTOP)},
                                      hold(15),
                                      {depth(-10), depth(-5)}})});

    // A shore dive to 12 m (39 ft) with a short surfacing.
    dives.push_back({.year = 2005, .month = 2, .day = 6, .hour = 16, .minute = 30, .interval = 20,
                     .start_pressure = 180, .end_pressure = 90, .minimum_temperature = 24,
                     .profile = join({{depth(20), depth(19)},
                                      hold(20),
                                      {depth(-39), event(EVENT_SURFACE), depth(25)},
                                      hold(10),
                                      {depth(-25)}})});

    return dives;
}

} // namespace qvsim::eon
