// Dives of the Sporasub SP2, described and encoded in the device's own
// record format, and the 64 KiB memory image that holds them.
//
// Record layout written by encode() (little-endian):
//
//   0    number of samples N (2 bytes)
//   2-7  day, month, year - 2000, second, minute, hour
//   8-9  dive time: seconds part, minutes
//   20   maximum depth, centimetres (2 bytes)
//   22   maximum temperature, tenths of a degree (2 bytes)
//   24   minimum temperature, tenths of a degree (2 bytes)
//   26   bits 0-1 sample interval index (1, 2, 5, 10 s), bit 3 fresh water
//   32   N samples of 4 bytes: bits 0-13 depth in centimetres, bits 14-23
//        temperature in tenths of a degree + 200, bits 24-31 heart rate
#ifndef QVSIM_SPORASUB_SP2_DIVES_H
#define QVSIM_SPORASUB_SP2_DIVES_H

#include <cstdint>
#include <vector>

namespace qvsim::sp2 {

struct Sample {
    unsigned int depth_cm = 0;    // below 16384
    int temperature_dc = 200;     // tenths of a degree, -200 to 823
    unsigned int heartrate = 0;   // beats per minute, 0: not measured
};

struct Dive {
    unsigned int year = 2024, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    unsigned int interval_index = 0; // 0-3
    bool fresh = false;
    std::vector<Sample> samples;
};

// The sample interval of an index, seconds.
unsigned int interval_of(unsigned int index);

// The record of a dive (32-byte header, then the samples); the dive time,
// maximum depth and temperatures are computed from the samples.
std::vector<uint8_t> encode(const Dive &dive);

// The memory image holding the records oldest first from offset 96, each
// padded to a multiple of 32 bytes; count and end pointer at 2 and 4.
// std::invalid_argument when they do not fit.
std::vector<uint8_t> build_image(const std::vector<std::vector<uint8_t>> &records);

// Four breath-hold dives, oldest first: two in salt water at 1 s with heart
// rate, one in fresh water at 2 s, one at 5 s without heart rate.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::sp2

#endif
