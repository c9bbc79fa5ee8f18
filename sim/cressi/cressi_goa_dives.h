// Dives in the record formats of the Cressi Goa family: the dive data that
// the device sends for one dive (a header whose layout depends on the data
// format version and the dive mode, ending with a CRC-16, then 16-bit
// sample words) and the logbook entries that name the dives.
#pragma once

#include <cstdint>
#include <vector>

namespace qvsim::goa {

constexpr unsigned int MODE_SCUBA = 0;
constexpr unsigned int MODE_NITROX = 1;
constexpr unsigned int MODE_FREEDIVE = 2;
constexpr unsigned int MODE_GAUGE = 3;
constexpr unsigned int MODE_FREEDIVE_ADV = 5;

struct Dive {
    unsigned int number = 1;
    unsigned int mode = MODE_SCUBA;
    unsigned int year = 2024, month = 1, day = 1, hour = 0, minute = 0;
    unsigned int divetime = 0;    // seconds
    unsigned int maxdepth = 0;    // 0.1 m
    unsigned int avgdepth = 0;    // 0.1 m
    unsigned int temperature = 0; // 0.1 degrees Celsius
    unsigned int atmospheric = 1013; // mbar
    std::vector<unsigned int> oxygen; // percent, at most 3
    unsigned int rate = 4;        // sample rate index 1..4 (500, 1000, 2000, 5000 ms)
    std::vector<uint16_t> words;  // the sample words
};

// Sample words: a depth (0.1 m) with a gas mix index, a depth alone, a
// temperature (0.1 degrees Celsius) for the next depth, a surface interval.
void add_depth_gas(Dive &dive, unsigned int depth, unsigned int gas);
void add_depth(Dive &dive, unsigned int depth);
void add_temperature(Dive &dive, unsigned int temperature);
void add_surface(Dive &dive, unsigned int seconds);

// Group 0 (data format versions 0 to 3) or 1 (versions 4 and 5).
constexpr unsigned int group_of(unsigned int version)
{
    return version >= 4 ? 1 : 0;
}

// The dive data of a dive in a data format version. Throws
// std::invalid_argument for a mode the version does not know.
std::vector<uint8_t> encode(const Dive &dive, unsigned int version);

// The logbook entry (23 bytes for group 0, 15 for group 1) of a dive whose
// data is data.
std::vector<uint8_t> entry(const Dive &dive, const std::vector<uint8_t> &data, unsigned int version);

// The built-in logbook of a data format version, oldest first: one dive in
// each mode the version knows.
std::vector<Dive> builtin_logbook(unsigned int version);

} // namespace qvsim::goa
