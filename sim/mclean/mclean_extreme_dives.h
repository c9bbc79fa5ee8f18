// Dives of the McLean Extreme, described and encoded in the device's own
// record format: a 94-byte header and one 4-byte sample every 10 seconds.
//
// Header (little-endian): 0 format (0); 1 + 2g, 2 + 2g oxygen and helium
// percent of gas g (0-7); 19-22 four setpoints in hundredths of a bar; 30
// atmospheric pressure in millibar; 35 water density index (0 fresh 1000,
// 1 1020, 2 1030 kg/m3); 44 dive mode (0/1 open circuit, 2 closed circuit,
// 3 gauge); 45 start and 57 end time in seconds since 2000-01-01 UTC; 61
// and 62 minimum and maximum temperature; 67 and 69 the absolute pressure
// at the maximum and the average depth in millibar; 92 sample count.
// Sample: depth in decimetres (2 bytes), temperature, flags (bits 2-4 gas,
// bits 5-6 setpoint, bit 7 closed-circuit loop).
#ifndef QVSIM_MCLEAN_EXTREME_DIVES_H
#define QVSIM_MCLEAN_EXTREME_DIVES_H

#include <array>
#include <cstdint>
#include <vector>

namespace qvsim::mclean {

struct Sample {
    unsigned int depth_dm = 0;
    unsigned int temperature = 20;
    unsigned int gas = 0;      // 0-7
    unsigned int setpoint = 0; // 0-3
    bool loop = false;         // on the closed-circuit loop
};

struct Dive {
    uint32_t start = 0; // seconds since 2000-01-01 UTC
    std::array<std::array<uint8_t, 2>, 8> gases{}; // oxygen %, helium %
    std::array<uint8_t, 4> setpoints{};            // hundredths of a bar
    unsigned int atmospheric = 1013;               // millibar
    unsigned int density_index = 2;
    unsigned int divemode = 0;
    std::vector<Sample> samples;
};

// The record: header then samples; end time, temperatures and the
// pressures of the maximum and average depth come from the samples.
std::vector<uint8_t> encode(const Dive &dive);

// Four dives, oldest first: an air dive, a nitrox dive with a switch to
// oxygen and back, a closed-circuit trimix dive on two setpoints in fresh
// water, a gauge dive at altitude.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::mclean

#endif
