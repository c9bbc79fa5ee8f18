/*
 * Turns a described dive into the device's record, computing the header's summary fields while
 * appending the samples, and builds the default three-dive logbook. A private profile generator
 * shapes each built-in dive's depth and temperature, then hands every sample to a per-dive
 * callback that fills the gas fields.
 */
#include "sim/tecdiving/tecdiving_divecomputereu_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>

namespace qvsim::divecomputereu {

namespace {

constexpr size_t HEADER_SIZE = 100;
constexpr size_t SAMPLE_SIZE = 8;

} // namespace

std::vector<uint8_t> encode(const Dive &dive)
{
    // Fields not written below stay 0; the samples follow the header at 8 bytes each.
    std::vector<uint8_t> record(HEADER_SIZE, 0);
    bytes::put16_be(record, 0, dive.number);
    record[2] = static_cast<uint8_t>(dive.year - 2000);
    record[3] = static_cast<uint8_t>(dive.month);
    record[4] = static_cast<uint8_t>(dive.day);
    record[5] = static_cast<uint8_t>(dive.hour);
    record[6] = static_cast<uint8_t>(dive.minute);
    record[7] = static_cast<uint8_t>(dive.second);
    bytes::put32_be(record, 8, static_cast<uint32_t>(dive.samples.size()));
    bytes::put16_be(record, 14, dive.atmospheric);
    record[17] = static_cast<uint8_t>(dive.surface_temperature);

    // Rounded up to whole minutes: 60 samples at 10 s are 600 s, (600 + 59) / 60 = 10; 40 samples
    // at 5 s are 200 s, 259 / 60 = 4.
    const unsigned int seconds = static_cast<unsigned int>(dive.samples.size()) * dive.interval;
    bytes::put16_be(record, 23, (seconds + 59) / 60);

    // Starting past the ends of a signed byte lets the first sample set both extremes.
    int tmin = 127, tmax = -128;
    unsigned int maxdepth = 0;
    unsigned long sum = 0;
    for (size_t i = 0; i < dive.samples.size(); ++i) {
        const Sample &s = dive.samples[i];
        tmin = std::min(tmin, s.temperature);
        tmax = std::max(tmax, s.temperature);
        maxdepth = std::max(maxdepth, s.depth_dm);
        sum += s.depth_dm;
        // A temperature of -1 goes out as FF; the last three bytes hold the low 24 bits of the
        // sample index, big-endian.
        record.push_back(static_cast<uint8_t>(s.temperature));
        record.push_back(static_cast<uint8_t>(s.ppo2));
        record.push_back(static_cast<uint8_t>(s.depth_dm >> 8));
        record.push_back(static_cast<uint8_t>(s.depth_dm));
        record.push_back(static_cast<uint8_t>(s.setpoint));
        record.push_back(static_cast<uint8_t>(i >> 16));
        record.push_back(static_cast<uint8_t>(i >> 8));
        record.push_back(static_cast<uint8_t>(i));
    }
    // With no samples, the extremes fall back to the surface temperature and the average to 0.
    if (dive.samples.empty())
        tmin = tmax = dive.surface_temperature;
    // Average depth in centimetres from decimetres.
    const unsigned long average = dive.samples.empty() ? 0 : sum * 10 / dive.samples.size();
    bytes::put16_be(record, 27, static_cast<unsigned int>(average));
    bytes::put16_be(record, 29, maxdepth);
    record[41] = static_cast<uint8_t>(tmin);
    record[42] = static_cast<uint8_t>(tmax);
    record[47] = static_cast<uint8_t>(dive.interval);
    return record;
}

namespace {

// Descent, a bottom with a small wave, an ascent with a stop at 5 m.
template <typename Pick>
std::vector<Sample> profile(unsigned int bottom_dm, unsigned int count, int water, Pick pick)
{
    std::vector<Sample> samples;
    for (unsigned int i = 0; i < count; ++i) {
        unsigned int depth;
        // The branches are tried in order. For 60 samples at 187 dm: samples 0-7 descend 23, 46,
        // ... 187; 8-43 hold the bottom, 3 dm shallower where i % 5 == 2; 44-53 hold 50 dm; 54-59
        // rise 41, 33, 25, 16, 8, 0.
        if (i < 8)
            depth = bottom_dm * (i + 1) / 8;
        else if (i + 16 < count)
            depth = bottom_dm - (i % 5 == 2 ? 3 : 0);
        else if (i + 6 < count)
            depth = std::min(bottom_dm, 50u);
        else
            depth = std::min(bottom_dm, 50u) * (count - i - 1) / 6;
        Sample s;
        s.depth_dm = depth;
        s.temperature = water + (depth < 60 ? 1 : 0);
        // The callback runs last, so it sees the final depth and may override anything set before
        // it.
        pick(i, count, s);
        samples.push_back(s);
    }
    return samples;
}

} // namespace

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    Dive air;
    air.number = 1;
    air.year = 2024, air.month = 7, air.day = 14, air.hour = 9, air.minute = 41, air.second = 5;
    air.surface_temperature = 27;
    air.interval = 10;
    // At 187 dm this gives a PPO2 of 2 + 3 = 5.
    air.samples = profile(187, 60, 24, [](unsigned int, unsigned int, Sample &s) { s.ppo2 = 2 + s.depth_dm / 50; });
    dives.push_back(air);

    Dive ccr;
    ccr.number = 2;
    ccr.year = 2024, ccr.month = 7, ccr.day = 16, ccr.hour = 14, ccr.minute = 2, ccr.second = 30;
    ccr.surface_temperature = 25;
    ccr.interval = 20;
    ccr.samples = profile(452, 72, 14, [](unsigned int i, unsigned int n, Sample &s) {
        // The high setpoint repeats the bounds of profile's bottom phase; every third sample reads
        // one tenth under the setpoint.
        s.setpoint = (i >= 8 && i + 16 < n) ? 13 : 7;
        s.ppo2 = s.setpoint - (i % 3 == 0 ? 1 : 0);
    });
    dives.push_back(ccr);

    Dive ice;
    ice.number = 3;
    ice.year = 2025, ice.month = 2, ice.day = 8, ice.hour = 11, ice.minute = 15, ice.second = 0;
    ice.atmospheric = 842;
    ice.surface_temperature = -6;
    ice.interval = 5;
    ice.samples = profile(96, 40, -1, [](unsigned int, unsigned int, Sample &s) { s.ppo2 = 2; });
    dives.push_back(ice);
    return dives;
}

} // namespace qvsim::divecomputereu
