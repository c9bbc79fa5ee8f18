/*
 * Turns dives given in metres and degrees Celsius into the three Reefnet record formats, and
 * builds the built-in logbook. Each depth becomes a pressure: water at 1025 kg/m^3 times g, plus
 * one atmosphere for the absolute formats, divided by the format's unit. Each encoder checks the
 * interval and every sample against its field widths and throws std::invalid_argument rather than
 * truncating. builtin_logbook draws its three dives with profile() at fixed times after base, and
 * the encoders turn them into records.
 */
#include "sim/reefnet/reefnet_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qvsim::reefnet {

namespace {

constexpr double ATMOSPHERE = 101325.0;             // Pa
constexpr double HYDROSTATIC = 1025.0 * 9.80665;    // Pa per metre
// 101325 / 33, about 3070.45 Pa.
constexpr double UNIT = ATMOSPHERE / 33.0;          // the Sensus pressure unit

// A run of this many surface samples ends a Sensus dive.
constexpr unsigned int SENSUS_END_RUN = 17;
// The depth byte at zero metres. The header's (pressure in 1/33 atm) - 20 at one atmosphere is 33
// - 20 = 13.
constexpr unsigned int SENSUS_SURFACE = 13;

// Rounds to the nearest degree, for example 26.5 °C becomes 79.7 and then 80 °F.
unsigned int fahrenheit(double celsius)
{
    return static_cast<unsigned int>(std::lround(celsius * 9.0 / 5.0 + 32.0));
}

} // namespace

// Counts water pressure only, then adds the surface value. For example, 10 m gives 100518 Pa /
// 3070.45 = 32.74, which rounds to 33, plus 13 = 46.
unsigned int sensus_depth(double metres)
{
    return static_cast<unsigned int>(std::lround(metres * HYDROSTATIC / UNIT)) + SENSUS_SURFACE;
}

// Absolute pressure in 1/33 atm. For example, 10 m gives (100518 + 101325) / 3070.45 = 65.74,
// which rounds to 66; 0 m gives 33.
unsigned int sensuspro_depth(double metres)
{
    return static_cast<unsigned int>(std::lround((metres * HYDROSTATIC + ATMOSPHERE) / UNIT));
}

// Absolute pressure in millibar. For example, 10 m gives 2018 and 0 m gives 1013.
unsigned int sensusultra_pressure(double metres)
{
    return static_cast<unsigned int>(std::lround((metres * HYDROSTATIC + ATMOSPHERE) / 100.0));
}

std::vector<uint8_t> encode_sensus(const Dive &dive)
{
    if (dive.interval == 0 || dive.interval > 0xFF)
        throw std::invalid_argument("a Sensus interval takes one byte");

    std::vector<uint8_t> record(7, 0);
    record[0] = 0xFF;
    record[1] = static_cast<uint8_t>(dive.interval);
    bytes::put32_le(record, 2, dive.timestamp);
    record[6] = 0xFE;

    // The 17 surface samples that end a record are appended to a copy of the samples, at the last
    // temperature (20 °C if there are no samples).
    std::vector<Sample> samples = dive.samples;
    const double last = samples.empty() ? 20.0 : samples.back().temperature;
    for (unsigned int i = 0; i < SENSUS_END_RUN; ++i)
        samples.push_back({0.0, last});

    unsigned int shallow = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const unsigned int depth = sensus_depth(samples[i].depth);
        if (depth > 0xFF)
            throw std::invalid_argument("too deep for the Sensus");
        // Bytes up to 15 count as surface, which means depths under about 0.76 m. The profile's
        // closing 0.8 m encodes as 16, so it does not start the run. A dive that already ends
        // shallow reaches 17 before the appended run is finished, so it throws.
        shallow = depth <= 15 ? shallow + 1 : 0;
        if (shallow == SENSUS_END_RUN && i + 1 != samples.size())
            throw std::invalid_argument("17 surface samples in a row end a Sensus dive early");
        record.push_back(static_cast<uint8_t>(depth));
        // A temperature byte follows samples 0, 6, 12 and so on, whose index is a multiple of 6.
        if (i % 6 == 0)
            record.push_back(static_cast<uint8_t>(fahrenheit(samples[i].temperature)));
    }
    return record;
}

std::vector<uint8_t> encode_sensuspro(const Dive &dive)
{
    if (dive.interval == 0 || dive.interval > 0xFFFF)
        throw std::invalid_argument("a Sensus Pro interval takes two bytes");

    std::vector<uint8_t> record(10, 0);
    bytes::put16_le(record, 4, dive.interval);
    bytes::put32_le(record, 6, dive.timestamp);
    for (const Sample &sample : dive.samples) {
        const unsigned int depth = sensuspro_depth(sample.depth);
        const unsigned int temperature = fahrenheit(sample.temperature);
        // Depth has 9 bits (up to 511) and temperature 7 bits (up to 127 °F). For example, 80 °F
        // at 66 packs to 80 × 512 + 66 = 0xA042.
        if (depth > 0x1FF || temperature > 0x7F)
            throw std::invalid_argument("a value out of the Sensus Pro's range");
        bytes::push16_le(record, temperature << 9 | depth);
    }
    bytes::push16_le(record, 0xFFFF);
    return record;
}

std::vector<uint8_t> encode_sensusultra(const Dive &dive, unsigned int threshold)
{
    if (dive.interval == 0 || dive.interval > 0xFFFF)
        throw std::invalid_argument("a Sensus Ultra interval takes two bytes");

    std::vector<uint8_t> record(16, 0);
    bytes::put32_le(record, 4, dive.timestamp);
    bytes::put16_le(record, 8, dive.interval);
    bytes::put16_le(record, 10, threshold);
    bytes::put16_le(record, 12, 5); // end count
    bytes::put16_le(record, 14, 1); // averaging
    for (const Sample &sample : dive.samples) {
        // Temperature in hundredths of a kelvin, for example 25.0 °C gives 29815. Each field must
        // stay below 0xFFFF, so no sample can read as the four 0xFF bytes that end the record.
        const long kelvin = std::lround((sample.temperature + 273.15) * 100.0);
        const unsigned int pressure = sensusultra_pressure(sample.depth);
        if (kelvin <= 0 || kelvin >= 0xFFFF || pressure >= 0xFFFF)
            throw std::invalid_argument("a value out of the Sensus Ultra's range");
        bytes::push16_le(record, static_cast<unsigned int>(kelvin));
        bytes::push16_le(record, pressure);
    }
    for (int i = 0; i < 4; ++i)
        record.push_back(0xFF);
    return record;
}

namespace {

// A profile: descent, a bottom phase along the given depths, ascent with a
// safety stop, and a few samples at the surface; temperatures fall with
// depth from the surface temperature.
std::vector<Sample> profile(const std::vector<double> &bottom, double surface_temperature, unsigned int interval)
{
    std::vector<Sample> samples;
    auto add = [&](double depth) {
        // Temperature falls 0.15 °C per metre down to 30 m and is rounded to 0.1. For example,
        // 16.2 m from 26.5 °C gives 24.07, which becomes 24.1.
        const double temperature = surface_temperature - std::min(depth, 30.0) * 0.15;
        samples.push_back({depth, std::round(temperature * 10.0) / 10.0});
    };
    add(1.2);
    const double first = bottom.front();
    // Descends at 3 m per 10 s, so at interval 10 each sample is 3 m deeper. The descent stops
    // below the first bottom depth.
    for (double d = 3.0; d < first; d += 3.0 * interval / 10.0)
        add(d);
    for (double d : bottom)
        add(d);
    const double last = bottom.back();
    // Ascends at 2 m per 10 s, from 2 m above the last bottom depth, while still deeper than 5 m.
    for (double d = last - 2.0; d > 5.0; d -= 2.0 * interval / 10.0)
        add(d);
    // The safety stop lasts 180 seconds, using integer division: at interval 10 that is 18 samples
    // at 5 m.
    for (unsigned int i = 0; i < 180 / interval; ++i)
        add(5.0);
    add(2.5);
    add(0.8);
    return samples;
}

} // namespace

std::vector<Dive> builtin_logbook(unsigned int interval, uint32_t base)
{
    const uint32_t day = 86400;
    std::vector<Dive> dives(3);

    // Day 0 at 10:12:00 after base. The other dives add whole days of 86400 seconds plus their
    // time of day.
    dives[0].timestamp = base + 10 * 3600 + 12 * 60;
    dives[0].interval = interval;
    dives[0].samples = profile({12.0, 14.5, 16.2, 15.8, 13.1, 11.0, 12.4, 10.2}, 26.5, interval);

    dives[1].timestamp = base + day + 9 * 3600 + 47 * 60 + 30;
    dives[1].interval = interval;
    dives[1].samples = profile({24.0, 31.5, 33.8, 32.0, 28.4, 22.1, 18.0, 15.5}, 25.0, interval);

    dives[2].timestamp = base + 2 * day + 15 * 3600 + 5 * 60;
    dives[2].interval = interval;
    dives[2].samples = profile({6.5, 7.8, 8.1, 7.2, 6.0}, 27.5, interval);
    return dives;
}

} // namespace qvsim::reefnet
