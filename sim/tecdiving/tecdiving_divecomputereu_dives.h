// Dives of the Tecdiving DiveComputer.eu, described and encoded in the
// device's own record format: a 100-byte header and 8-byte samples.
//
// Header (big-endian): 0-1 the dive's number in the logbook; 2 year - 2000,
// 3 month, 4 day, 5 hour, 6 minute, 7 second; 8 sample count (32 bits);
// 14 atmospheric pressure in millibar; 17 surface temperature (signed, C);
// 23 dive time in minutes; 27 average depth in centimetres; 29 maximum
// depth in decimetres; 41 and 42 minimum and maximum temperature (signed,
// C); 47 sample interval in seconds. Sample: temperature (signed, C), PPO2
// in tenths of a bar, depth in decimetres (16 bits), setpoint in tenths of
// a bar, 3 bytes the host does not read (here a running sample number).
// The first 7 bytes are the dive's logbook entry.
#ifndef QVSIM_TECDIVING_DIVECOMPUTEREU_DIVES_H
#define QVSIM_TECDIVING_DIVECOMPUTEREU_DIVES_H

#include <cstdint>
#include <vector>

namespace qvsim::divecomputereu {

struct Sample {
    unsigned int depth_dm = 0;
    int temperature = 20;      // C
    unsigned int ppo2 = 0;     // tenths of a bar
    unsigned int setpoint = 0; // tenths of a bar
};

struct Dive {
    unsigned int number = 1;
    unsigned int year = 2024, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    unsigned int atmospheric = 1013; // millibar
    int surface_temperature = 20;    // C
    unsigned int interval = 10;      // seconds
    std::vector<Sample> samples;
};

// The record: header then samples; dive time, depths and temperatures come
// from the samples (dive time rounded up to whole minutes).
std::vector<uint8_t> encode(const Dive &dive);

// Three dives, oldest first: an air dive in warm water, a closed-circuit
// dive on two setpoints with the PPO2 following them, a shallow dive under
// ice (temperatures below zero) at altitude.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::divecomputereu

#endif
