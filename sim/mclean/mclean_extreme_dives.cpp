/*
 * Turns a Dive description into the device's record bytes and builds a fixed four-dive logbook
 * from generated profiles. encode fills a zeroed header with the dive's gases, setpoints and
 * settings, then walks the samples once, writing each 4-byte sample while gathering the minimum
 * and maximum temperature, maximum depth and depth sum that the header's summary fields need.
 * builtin_logbook gets its samples from profile, whose callback sets each sample's gas, setpoint
 * and loop flag after depth and temperature are fixed.
 */
#include "sim/mclean/mclean_extreme_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cmath>

namespace qvsim::mclean {

namespace {

constexpr size_t HEADER_SIZE = 94;
// Seconds between samples; the end time is start plus sample count times this, so 72 samples end
// 720 seconds after start.
constexpr unsigned int INTERVAL = 10;
// Water densities in kg/m3, indexed by density_index.
constexpr unsigned int DENSITIES[] = {1000, 1020, 1030};

// The absolute pressure in millibar at a depth in decimetres.
unsigned int pressure_at(const Dive &dive, double depth_dm)
{
    // The modulo keeps any index inside the table: index 5 reads 1030.
    const double density = DENSITIES[dive.density_index % 3];
    // Hydrostatic pressure rho·g·h in pascal, divided by 100 for millibar, plus the surface
    // pressure: 182 dm at 1030 gives 18.2 · 1030 · 9.80665 / 100 = 1838.4, rounded to 1838, plus
    // 1013 makes 2851.
    return dive.atmospheric + static_cast<unsigned int>(std::lround(depth_dm / 10.0 * density * 9.80665 / 100.0));
}

} // namespace

std::vector<uint8_t> encode(const Dive &dive)
{
    // Zero-filled, so the format byte at 0 and every header byte not set below stay 0.
    std::vector<uint8_t> record(HEADER_SIZE + 4 * dive.samples.size(), 0);
    // Gas g takes bytes 1 + 2g and 2 + 2g; the array's eight gases end at byte 16.
    for (size_t g = 0; g < dive.gases.size(); ++g) {
        record[1 + 2 * g] = dive.gases[g][0];
        record[2 + 2 * g] = dive.gases[g][1];
    }
    for (size_t i = 0; i < dive.setpoints.size(); ++i)
        record[19 + i] = dive.setpoints[i];
    bytes::put16_le(record, 30, dive.atmospheric);
    record[35] = static_cast<uint8_t>(dive.density_index);
    record[44] = static_cast<uint8_t>(dive.divemode);
    bytes::put32_le(record, 45, dive.start);
    // Derived from the sample count, not taken from the Dive.
    bytes::put32_le(record, 57, dive.start + static_cast<uint32_t>(dive.samples.size() * INTERVAL));

    // tmin starts at the byte maximum so the first sample lowers it.
    unsigned int tmin = 255, tmax = 0, maxdepth = 0;
    double sum = 0;
    for (size_t i = 0; i < dive.samples.size(); ++i) {
        const Sample &s = dive.samples[i];
        tmin = std::min(tmin, s.temperature);
        tmax = std::max(tmax, s.temperature);
        maxdepth = std::max(maxdepth, s.depth_dm);
        sum += s.depth_dm;
        uint8_t *p = record.data() + HEADER_SIZE + 4 * i;
        p[0] = static_cast<uint8_t>(s.depth_dm);
        p[1] = static_cast<uint8_t>(s.depth_dm >> 8);
        p[2] = static_cast<uint8_t>(s.temperature);
        // Gas masked to 3 bits, setpoint to 2: gas 3, setpoint 1 and loop give 0x0C | 0x20 | 0x80
        // = 0xAC.
        p[3] = static_cast<uint8_t>((s.gas & 7) << 2 | (s.setpoint & 3) << 5 | (s.loop ? 0x80 : 0));
    }
    // Without samples tmin would still be 255.
    if (dive.samples.empty())
        tmin = tmax = 0;
    record[61] = static_cast<uint8_t>(tmin);
    record[62] = static_cast<uint8_t>(tmax);
    bytes::put16_le(record, 67, pressure_at(dive, maxdepth));
    // The average stays a double until pressure_at rounds; the empty check avoids dividing by
    // zero.
    bytes::put16_le(record, 69, pressure_at(dive, dive.samples.empty() ? 0 : sum / dive.samples.size()));
    bytes::put16_le(record, 92, static_cast<unsigned int>(dive.samples.size()));
    return record;
}

namespace {

// A square-ish profile: descent, bottom, ascent with a stop; gas and loop
// chosen per sample by pick.
template <typename Pick>
std::vector<Sample> profile(unsigned int bottom_dm, unsigned int minutes, unsigned int water, Pick pick)
{
    std::vector<Sample> samples;
    // Six samples per minute at the 10-second interval.
    const unsigned int n = minutes * 6;
    for (unsigned int i = 0; i < n; ++i) {
        unsigned int depth;
        // With n = 72: samples 0-11 descend, 12-47 stay at the bottom with a 4 dm dip on every
        // seventh sample, 48-59 hold the 50 dm stop and 60-71 ascend from 45 dm to 0.
        if (i < 12)
            depth = bottom_dm * (i + 1) / 12;
        else if (i < n - 24)
            depth = bottom_dm - (i % 7 == 3 ? 4 : 0);
        else if (i < n - 12)
            depth = 50;
        else
            depth = 50 * (n - i - 1) / 12;
        Sample s;
        s.depth_dm = depth;
        // Water shallower than 10 m is 2 degrees warmer.
        s.temperature = water + (depth < 100 ? 2 : 0);
        pick(i, n, s);
        samples.push_back(s);
    }
    return samples;
}

} // namespace

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    Dive air;
    air.start = 770385600; // 2024-05-30 12:00:00
    air.gases[0] = {21, 0};
    air.samples = profile(182, 12, 17, [](unsigned int, unsigned int, Sample &) {});
    dives.push_back(air);

    Dive nitrox;
    nitrox.start = 770558400; // 2024-06-01 12:00:00
    nitrox.gases[0] = {32, 0};
    nitrox.gases[3] = {100, 0};
    nitrox.samples = profile(254, 15, 15, [](unsigned int i, unsigned int n, Sample &s) {
        // With n = 90 the stop runs 66-77; samples 66-75 breathe gas 3, then 76-77 and the ascent
        // return to gas 0.
        s.gas = (i >= n - 24 && i < n - 14) ? 3 : 0; // oxygen at the stop, back to the bottom gas
    });
    dives.push_back(nitrox);

    Dive ccr;
    ccr.start = 771249600; // 2024-06-09 12:00:00
    ccr.gases[1] = {18, 45};
    ccr.gases[2] = {50, 0};
    ccr.setpoints = {70, 130, 0, 0};
    ccr.density_index = 0;
    ccr.divemode = 2;
    // With n = 108: gas 2 from sample 88, off the loop for the last four samples, setpoint 1 only
    // on the bottom, samples 12-83.
    ccr.samples = profile(450, 18, 9, [](unsigned int i, unsigned int n, Sample &s) {
        s.gas = i >= n - 20 ? 2 : 1;
        s.loop = i < n - 4;
        s.setpoint = (i >= 12 && i < n - 24) ? 1 : 0;
    });
    dives.push_back(ccr);

    Dive gauge;
    gauge.start = 773064000; // 2024-06-30 12:00:00
    gauge.gases[0] = {21, 0};
    // A lower surface pressure lowers every pressure pressure_at derives for this dive.
    gauge.atmospheric = 812;
    gauge.density_index = 0;
    gauge.divemode = 3;
    gauge.samples = profile(96, 10, 6, [](unsigned int, unsigned int, Sample &) {});
    dives.push_back(gauge);
    return dives;
}

} // namespace qvsim::mclean
