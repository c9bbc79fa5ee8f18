/*
 * Encodes Atom 2 family dives into their record bytes and supplies a built-in logbook. encode
 * picks the Atom 2.0 or Sage layout by model. Each layout writes a zeroed head with the date, time
 * and start values, then one record per sample, then a 16-byte footer holding the maximum depth.
 * Atom 2.0 samples store changes measured against a running temperature and pressure, which each
 * sample updates, while Sage samples store absolute values. builtin_logbook assembles four dives
 * from profile, which generates descent, bottom, ascent, stop and surfacing samples with the tank
 * pressure falling by a fixed amount per sample.
 */
#include "oceanic_atom2_dives.h"

#include "bytes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qvsim::atom2 {

namespace {

using bytes::bcd;
using bytes::put16_be;
using bytes::put16_le;

unsigned int sixteenths(double feet)
{
    // Negative depths count as zero, and the result keeps only 12 bits. So 62 ft gives 992
    // (0x3E0), while 256 ft gives 4096 & 0x0FFF = 0.
    return static_cast<unsigned int>(std::lround(std::max(0.0, feet) * 16.0)) & 0x0FFF;
}

// Hour and PM flag of a 12-hour clock.
uint8_t hour_byte(int hour)
{
    // For example, 14 h gives bcd(2) | 0x80 = 0x82, 12 h gives 0x80 (hour 0 with PM), and 0 h
    // gives 0x00.
    return static_cast<uint8_t>(bcd(static_cast<unsigned int>(hour % 12)) | (hour >= 12 ? 0x80 : 0x00));
}

// Only normal samples count, so tank and surface records never raise the maximum. It uses the same
// 12-bit sixteenths as the samples.
unsigned int max_depth(const Dive &dive)
{
    unsigned int depth = 0;
    for (const Sample &s : dive.samples) {
        if (s.kind == Sample::Kind::normal)
            depth = std::max(depth, sixteenths(s.depth));
    }
    return depth;
}

std::vector<uint8_t> surface_record(const Sample &s, size_t size)
{
    std::vector<uint8_t> record(size, 0x00);
    record[0] = 0xBB;
    // Minutes and seconds are in BCD, so 75 s gives 0x01, 0x15. Minutes need to stay below 100 to
    // fit two digits.
    record[1] = bcd(s.seconds / 60);
    record[2] = bcd(s.seconds % 60);
    return record;
}

std::vector<uint8_t> encode_atom2(const Dive &dive)
{
    std::vector<uint8_t> out(72, 0x00);
    // Takes 2000 to 2039. For example, 2025 gives BCD 0x25.
    const unsigned int year = bcd(static_cast<unsigned int>(dive.year - 2000));
    out[0] = bcd(static_cast<unsigned int>(dive.minute));
    out[1] = hour_byte(dive.hour);
    // The tens of the BCD year go to bits 6-7. For 2025 on day 30: (0x25 & 0x30) << 2 = 0x80, OR
    // bcd(30) = 0x30, gives 0xB0.
    out[3] = static_cast<uint8_t>(((year & 0x30) << 2) | bcd(static_cast<unsigned int>(dive.day)));
    // The month is binary in the high nibble, and the year's BCD units are in the low one. January
    // 2025 gives 0x15.
    out[4] = static_cast<uint8_t>((dive.month << 4) | (year & 0x0F));
    out[0x17] = static_cast<uint8_t>(dive.interval & 3);
    // The header sample.
    put16_le(out, 64 + 2, dive.start_pressure);
    // The Atom 2.0 head holds at most three mixes, at 68 to 70, and further ones are dropped.
    for (size_t i = 0; i < dive.oxygen.size() && i < 3; ++i)
        out[64 + 4 + i] = static_cast<uint8_t>(dive.oxygen[i]);
    out[64 + 7] = static_cast<uint8_t>(dive.start_temperature);

    // These running values hold what the recorded changes add up to so far. Each sample's change
    // is measured from them, not from the previous Sample.
    int temperature = dive.start_temperature;
    unsigned int pressure = dive.start_pressure;
    size_t count = 0;
    for (const Sample &s : dive.samples) {
        std::vector<uint8_t> record(8, 0x00);
        // A surface interval fills two 8-byte slots and counts twice toward the padding check.
        if (s.kind == Sample::Kind::surface) {
            // A surface record is 16 bytes: two sample slots.
            record = surface_record(s, 16);
            count += 2;
        } else if (s.kind == Sample::Kind::tank) {
            record[0] = 0xAA;
            record[1] = static_cast<uint8_t>(s.tank & 3);
            // Tank pressure is stored halved, in 12 bits, big-endian at bytes 3-4. The running
            // pressure takes the stored value back, so 1901 psi becomes 950 and then 1900.
            const unsigned int half = (s.pressure / 2) & 0x0FFF;
            put16_be(record, 3, half);
            pressure = half * 2;
            count++;
        } else {
            // At most 3 degrees per sample. A larger jump is caught up over the following samples,
            // because temperature tracks what was recorded.
            const int change = std::clamp(s.temperature - temperature, -3, 3);
            temperature += change;
            // A rise in pressure records a drop of 0, and a drop above 255 psi is capped. Either
            // way the running pressure then differs from the sample's.
            const unsigned int drop = std::min(pressure - std::min(pressure, s.pressure), 255u);
            pressure -= drop;
            record[0] = static_cast<uint8_t>(0x01 | (change < 0 ? 0x80 : 0x00));
            record[1] = static_cast<uint8_t>(drop);
            put16_le(record, 2, sixteenths(s.depth));
            // The degree count goes to bits 2-3. Its direction is bit 7 of byte 0.
            record[7] = static_cast<uint8_t>(std::abs(change) << 2);
            count++;
        }
        out.insert(out.end(), record.begin(), record.end());
    }
    // With an even slot count, the profile part is 64 + 8 × slots + 16 bytes, a whole number of
    // 16-byte pages. An odd count gets one all-0xFF record.
    if (count % 2 != 0)
        out.insert(out.end(), 8, 0xFF);

    std::vector<uint8_t> footer(16, 0x00);
    put16_le(footer, 4, max_depth(dive));
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
}

std::vector<uint8_t> encode_sage(const Dive &dive)
{
    // The header sample is the last 8 bytes of this 80-byte head, at 72 to 79. The date is in
    // binary, not BCD.
    std::vector<uint8_t> out(80, 0x00);
    out[0] = bcd(static_cast<unsigned int>(dive.minute));
    out[1] = hour_byte(dive.hour);
    out[8] = static_cast<uint8_t>(dive.month);
    out[9] = static_cast<uint8_t>(dive.day);
    out[10] = static_cast<uint8_t>(dive.year - 2000);
    out[0x1F] = static_cast<uint8_t>(dive.interval & 3);
    // Number of mixes: bit 2 one, bit 3 two, bit 4 three, none four.
    const size_t nmixes = std::clamp<size_t>(dive.oxygen.size(), 1, 4);
    static const uint8_t mix_flags[] = {0x04, 0x08, 0x10, 0x00};
    out[0x39] = mix_flags[nmixes - 1];
    for (size_t i = 0; i < nmixes && i < dive.oxygen.size(); ++i)
        out[42 + i] = static_cast<uint8_t>(dive.oxygen[i]);
    put16_le(out, 72 + 2, dive.start_pressure);
    out[72 + 7] = static_cast<uint8_t>(dive.start_temperature);

    // Every Sage record is 16 bytes, so no padding is needed. The profile part stays whole pages:
    // 64 head bytes after the entry, plus 16 per sample, plus 16.
    for (const Sample &s : dive.samples) {
        std::vector<uint8_t> record(16, 0x00);
        if (s.kind == Sample::Kind::surface) {
            record = surface_record(s, 16);
        } else if (s.kind == Sample::Kind::tank) {
            record[0] = 0xAA;
            record[1] = static_cast<uint8_t>(s.tank & 3);
            put16_le(record, 6, s.pressure & 0x0FFF);
        } else {
            record[0] = 0x01;
            put16_le(record, 2, sixteenths(s.depth));
            put16_le(record, 4, s.pressure);
            put16_le(record, 6, s.deco_minutes & 0x03FF);
            record[11] = static_cast<uint8_t>(s.temperature);
            // The stop depth in 10 ft units takes bits 4-6, so values above 7 wrap.
            record[15] = static_cast<uint8_t>((s.stop & 7) << 4);
        }
        out.insert(out.end(), record.begin(), record.end());
    }

    std::vector<uint8_t> footer(16, 0x00);
    put16_le(footer, 4, max_depth(dive));
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
}

// A descent to depth, time at the bottom, an ascent with a safety stop.
std::vector<Sample> profile(double bottom, unsigned int bottom_samples, int temperature, unsigned int pressure,
                            unsigned int rate, unsigned int stop_samples)
{
    std::vector<Sample> samples;
    // Each sample takes the current pressure, then lowers it by rate, stopping at 0.
    auto add = [&](double depth, int temp, unsigned int ndl) {
        Sample s;
        s.depth = depth;
        s.temperature = temp;
        s.pressure = pressure;
        s.deco_minutes = ndl;
        pressure = pressure > rate ? pressure - rate : 0;
        samples.push_back(s);
    };
    // Four descent steps at quarter depths. Integer i / 2 cools by 0, 1, 1 and 2 degrees, and the
    // no-deco time goes 94, 89, 84, 79.
    for (int i = 1; i <= 4; ++i)
        add(bottom * i / 4.0, temperature - i / 2, 99 - static_cast<unsigned int>(i) * 5);
    // The bottom depth wobbles: +1.5 ft when i % 3 is 1 and −2 ft when i % 4 is 3. The no-deco
    // time falls by 3 per sample from 75, bottoming at 5.
    for (unsigned int i = 0; i < bottom_samples; ++i)
        add(bottom + ((i % 3) == 1 ? 1.5 : 0.0) - ((i % 4) == 3 ? 2.0 : 0.0), temperature - 2,
            std::max(0, 70 - static_cast<int>(i) * 3) + 5);
    // Three ascent steps. For a 62 ft bottom they are 38.25, 30.5 and 22.75 ft. Shallow bottoms
    // are capped at the bottom depth.
    for (int i = 3; i >= 1; --i)
        add(std::min(bottom, 15.0 + i * bottom / 8.0), temperature - 1, 99);
    // Safety stop samples alternate between 15 and 15.5 ft.
    for (unsigned int i = 0; i < stop_samples; ++i)
        add(15.0 + (i % 2 == 0 ? 0.5 : 0.0), temperature, 99);
    add(5.0, temperature + 1, 99);
    add(0.0, temperature + 1, 99);
    // Yields 4 + bottom_samples + 3 + stop_samples + 2 samples.
    return samples;
}

} // namespace

unsigned int interval_seconds(unsigned int selector)
{
    static const unsigned int seconds[] = {2, 15, 30, 60};
    // Only the low two bits select, so any selector gives one of the four intervals.
    return seconds[selector & 3];
}

unsigned int entry_size(unsigned int model)
{
    if (model == MODEL_ATOM2)
        return 8;
    if (model == MODEL_SAGE)
        return 16;
    // Only the Atom 2.0 and Sage have record layouts here.
    throw std::invalid_argument("not an Atom 2.0 or Sage model");
}

std::vector<uint8_t> encode(const Dive &dive, unsigned int model)
{
    if (model == MODEL_ATOM2)
        return encode_atom2(dive);
    if (model == MODEL_SAGE)
        return encode_sage(dive);
    throw std::invalid_argument("not an Atom 2.0 or Sage model");
}

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    // Sample intervals: selector 1 is 15 s, 2 is 30 s.
    dives.push_back(Dive{.year = 2024, .month = 6, .day = 12, .hour = 9, .minute = 40, .interval = 1,
                         .oxygen = {32, 0}, .start_pressure = 3000, .start_temperature = 80,
                         .samples = profile(62.0, 90, 80, 2950, 15, 12)});

    // profile(128, 30, …, 6) gives 4 + 30 + 3 + 6 + 2 = 45 samples.
    Dive deep{.year = 2024, .month = 6, .day = 13, .hour = 14, .minute = 5, .interval = 2, .oxygen = {21, 50},
              .start_pressure = 3200, .start_temperature = 78, .samples = profile(128.0, 30, 72, 3150, 60, 6)};
    // A decompression stop at 10 ft before the last samples.
    for (size_t i = deep.samples.size() - 6; i < deep.samples.size() - 2; ++i) {
        // Indices 39 to 42 are the last four of the six stop samples at 37 to 42. The 5 ft and
        // surface samples after them keep stop 0.
        deep.samples[i].stop = 1;
        deep.samples[i].deco_minutes = 3;
    }
    dives.push_back(deep);

    // Two descents: a surface interval and a switch to the second tank
    // between them.
    Dive twin{.year = 2025, .month = 1, .day = 30, .hour = 11, .minute = 0, .interval = 1, .oxygen = {21},
              .start_pressure = 2900, .start_temperature = 68, .samples = profile(45.0, 40, 66, 2850, 20, 12)};
    // The first profile ends at 2850 − 60 × 20 = 1650 psi. The tank record then resets the running
    // pressure to 1900, so the second profile, which starts at 1900, shows no jump in drop.
    Sample surface;
    surface.kind = Sample::Kind::surface;
    surface.seconds = 75;
    twin.samples.push_back(surface);
    Sample tank;
    tank.kind = Sample::Kind::tank;
    tank.tank = 1;
    tank.pressure = 1900;
    twin.samples.push_back(tank);
    const std::vector<Sample> second = profile(38.0, 40, 66, 1900, 15, 12);
    twin.samples.insert(twin.samples.end(), second.begin(), second.end());
    dives.push_back(twin);

    // A long shallow dive: 110 bottom samples at about 25 ft, with 12 psi used per sample.
    dives.push_back(Dive{.year = 2025, .month = 2, .day = 1, .hour = 20, .minute = 15, .interval = 1,
                         .oxygen = {36}, .start_pressure = 3000, .start_temperature = 74,
                         .samples = profile(25.0, 110, 74, 2980, 12, 12)});

    return dives;
}

} // namespace qvsim::atom2
