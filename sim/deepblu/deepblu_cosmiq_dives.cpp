/*
 * Builds the Cosmiq+ dive records the simulator serves. square makes a descent, a bottom stay and
 * an ascent for a dive; pressure_at turns each depth into pressure; encode writes the 36-byte
 * header followed by 4 bytes per sample. builtin_logbook puts three such dives together, newest
 * first.
 */
#include "sim/deepblu/deepblu_cosmiq_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cmath>

namespace qvsim::deepblu {

namespace {

constexpr size_t HEADER_SIZE = 36;

// A profile with a square shape: down at 10 m/min, the bottom, up at the
// same rate; one point per interval.
std::vector<Sample> square(const Dive &dive, double bottom, unsigned int bottom_s, unsigned int temperature)
{
    std::vector<Sample> samples;
    // At 10 m/min and a 20 s interval each sample moves 3.33 m. The descent stops at the last step
    // below the bottom, and the ascent ends above the surface without a 0 m point.
    const double rate = 10.0 / 60.0 * dive.interval; // metres per sample
    double depth = 0.0;
    while (depth + rate < bottom) {
        depth += rate;
        samples.push_back({depth, temperature + 10});
    }
    // The bottom stay takes bottom_s / interval samples, rounded up: 900 s at 20 s gives 45.
    for (unsigned int t = 0; t < bottom_s; t += dive.interval)
        samples.push_back({bottom, temperature});
    while (depth > rate) {
        depth -= rate;
        samples.push_back({depth, temperature + 5});
    }
    return samples;
}

} // namespace

unsigned int pressure_at(const Dive &dive, double depth)
{
    // Seawater at 1025 kg/m³ gives about 100.5 hPa per metre, added to dive.atmospheric; 24 m adds
    // 2412.
    return dive.atmospheric + static_cast<unsigned int>(std::lround(depth * 1025.0 * 9.80665 / 100.0));
}

std::vector<uint8_t> encode(const Dive &dive)
{
    std::vector<uint8_t> record(HEADER_SIZE, 0);
    record[2] = static_cast<uint8_t>(dive.activity);
    record[3] = static_cast<uint8_t>(dive.oxygen);
    // Only the low 13 bits of the surface pressure are stored.
    bytes::put16_le(record, 4, dive.atmospheric & 0x1FFF);
    bytes::put16_le(record, 6, dive.year);
    record[8] = static_cast<uint8_t>(dive.day);
    record[9] = static_cast<uint8_t>(dive.month);
    record[10] = static_cast<uint8_t>(dive.minute);
    record[11] = static_cast<uint8_t>(dive.hour);

    unsigned int seconds = 0, maxpressure = dive.atmospheric;
    for (const Sample &s : dive.samples) {
        // A lost reading is written as four 0xFF bytes; it adds no time and does not count toward
        // the maximum.
        if (s.empty) {
            record.insert(record.end(), {0xFF, 0xFF, 0xFF, 0xFF});
            continue;
        }
        seconds += dive.interval;
        const unsigned int pressure = pressure_at(dive, s.depth);
        maxpressure = std::max(maxpressure, pressure);
        bytes::push16_le(record, s.temperature);
        bytes::push16_le(record, pressure);
    }
    const bool minutes = dive.activity == 2 || dive.activity == 3;
    // Activities 2 and 3 store their duration in whole minutes, rounded up, and the others store
    // seconds. The 20 one-second samples of the free dive store 20.
    bytes::put16_le(record, 12, minutes ? (seconds + 59) / 60 : seconds);
    // The maximum starts at the surface pressure, so a dive without samples stores that value.
    bytes::put16_le(record, 22, maxpressure);
    record[26] = static_cast<uint8_t>(dive.interval);
    return record;
}

std::vector<Dive> builtin_logbook()
{
    Dive nitrox;
    nitrox.activity = 2;
    nitrox.oxygen = 32;
    nitrox.year = 2025, nitrox.month = 6, nitrox.day = 14, nitrox.hour = 10, nitrox.minute = 42;
    nitrox.interval = 20;
    nitrox.samples = square(nitrox, 24.0, 900, 221);

    Dive gauge;
    gauge.activity = 3;
    gauge.oxygen = 21;
    gauge.atmospheric = 1009;
    gauge.year = 2025, gauge.month = 6, gauge.day = 13, gauge.hour = 15, gauge.minute = 5;
    gauge.interval = 30;
    gauge.samples = square(gauge, 12.0, 600, 236);
    // The device lost one reading at the bottom.
    gauge.samples.insert(gauge.samples.begin() + 8, Sample{0.0, 0, true});

    Dive freedive;
    freedive.activity = 4;
    freedive.oxygen = 21;
    freedive.atmospheric = 846; // a mountain lake
    freedive.year = 2024, freedive.month = 12, freedive.day = 30, freedive.hour = 9, freedive.minute = 7;
    freedive.interval = 1;
    for (unsigned int t = 1; t <= 20; ++t) {
        // The free dive goes down 1.2 m each second to 12 m at t = 10 and comes back to 0 m at t =
        // 20.
        const double depth = t <= 10 ? t * 1.2 : (20 - t) * 1.2;
        freedive.samples.push_back({depth, 84 - std::min(t, 10u)});
    }
    // Returned newest first, in date order, which is the order the DeepbluCosmiq constructor
    // expects.
    return {nitrox, gauge, freedive};
}

} // namespace qvsim::deepblu
