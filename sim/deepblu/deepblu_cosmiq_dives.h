// Dives of the Deepblu Cosmiq+, described and encoded in the device's own
// record format: a 36-byte header and 4-byte samples.
//
// Header (little-endian): 2 activity (2 open circuit, 3 gauge, 4 free
// dive); 3 oxygen percent; 4 atmospheric pressure in millibar (low 13
// bits); 6 year (2 bytes), 8 day, 9 month, 10 minute, 11 hour; 12 dive
// time (minutes for open circuit and gauge, seconds for free dives); 22 the
// absolute pressure at the maximum depth in millibar; 26 sample interval in
// seconds. Sample: temperature in tenths of a degree (2 bytes), absolute
// pressure in millibar (2 bytes); four 0xFF bytes are an empty sample.
#ifndef QVSIM_DEEPBLU_COSMIQ_DIVES_H
#define QVSIM_DEEPBLU_COSMIQ_DIVES_H

#include <cstdint>
#include <vector>

namespace qvsim::deepblu {

struct Sample {
    double depth = 0.0;             // metres
    unsigned int temperature = 250; // tenths of a degree Celsius
    bool empty = false;              // stored as four 0xFF bytes
};

struct Dive {
    unsigned int activity = 2;
    unsigned int oxygen = 21;
    unsigned int atmospheric = 1013; // millibar
    unsigned int year = 2025, month = 1, day = 1, hour = 0, minute = 0;
    unsigned int interval = 10; // seconds
    std::vector<Sample> samples;
};

// The absolute pressure in millibar at a depth in salt water (1025 kg/m3).
unsigned int pressure_at(const Dive &dive, double depth);

// The record: header then samples; the dive time and the pressure at the
// maximum depth come from the samples.
std::vector<uint8_t> encode(const Dive &dive);

// Three dives, newest first: a nitrox dive, a gauge dive with one empty
// sample, a short free dive at altitude sampled every second.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::deepblu

#endif
