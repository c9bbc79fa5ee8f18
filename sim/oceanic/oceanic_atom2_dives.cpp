/*
 * Encodes simulated dives into the byte records of the Atom 2 family's models and supplies
 * built-in dives to encode. encode() dispatches on the model: the Atom 2.0, Sage and F11 have
 * their own encoders, and the other four models share encode_variant, driven by a Variant row of
 * sizes, offsets, a date writer and a sample writer. Each encoder fills a zeroed head with date,
 * interval selector, mixes and header sample, then appends one record per Sample by its kind. The
 * profile is padded with 0xFF to whole 16-byte pages, and every model except the F11 gets a
 * 16-byte footer with the maximum depth. profile() and freedive() build the sample lists behind
 * builtin_logbook() and builtin_freedives().
 */
#include "sim/oceanic/oceanic_atom2_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qvsim::atom2 {

namespace {

using bytes::bcd;
using bytes::put16_be;
using bytes::put16_le;

// Negative depths become 0 and the result is rounded, then cut to 12 bits, so anything past 4095
// sixteenths keeps only its low bits; 62 ft gives 992.
unsigned int sixteenths(double feet)
{
    return static_cast<unsigned int>(std::lround(std::max(0.0, feet) * 16.0)) & 0x0FFF;
}

// Hour and PM flag of a 12-hour clock.
uint8_t hour_byte(int hour)
{
    // Hour 14 gives bcd(2) | 0x80 = 0x82, hour 12 gives 0x80 and hour 0 gives 0x00.
    return static_cast<uint8_t>(bcd(static_cast<unsigned int>(hour % 12)) | (hour >= 12 ? 0x80 : 0x00));
}

// Only timed samples count, so tank and surface records never raise the maximum; a dive without
// timed samples yields 0.
unsigned int max_depth(const Dive &dive)
{
    unsigned int depth = 0;
    for (const Sample &s : dive.samples) {
        if (s.kind == Sample::Kind::normal)
            depth = std::max(depth, sixteenths(s.depth));
    }
    return depth;
}

// Minutes and seconds are BCD, so 75 s becomes bytes 0x01 and 0x15; the bytes after the third stay
// zero.
std::vector<uint8_t> surface_record(const Sample &s, size_t size)
{
    std::vector<uint8_t> record(size, 0x00);
    record[0] = 0xBB;
    record[1] = bcd(s.seconds / 60);
    record[2] = bcd(s.seconds % 60);
    return record;
}

std::vector<uint8_t> encode_atom2(const Dive &dive)
{
    std::vector<uint8_t> out(72, 0x00);
    // The year is BCD here: 2024 becomes 0x24, whose tens bits 4-5 move to bits 6-7 of byte 3 and
    // whose units go to byte 4.
    const unsigned int year = bcd(static_cast<unsigned int>(dive.year - 2000));
    out[0] = bcd(static_cast<unsigned int>(dive.minute));
    out[1] = hour_byte(dive.hour);
    // For 12 June 2024 this is (0x20 << 2) | 0x12 = 0x92, and the next line gives 0x64.
    out[3] = static_cast<uint8_t>(((year & 0x30) << 2) | bcd(static_cast<unsigned int>(dive.day)));
    out[4] = static_cast<uint8_t>((dive.month << 4) | (year & 0x0F));
    out[0x17] = static_cast<uint8_t>(dive.interval & 3);
    // The header sample.
    put16_le(out, 64 + 2, dive.start_pressure);
    for (size_t i = 0; i < dive.oxygen.size() && i < 3; ++i)
        out[64 + 4 + i] = static_cast<uint8_t>(dive.oxygen[i]);
    out[64 + 7] = static_cast<uint8_t>(dive.start_temperature);

    // Running values that follow what the deltas written so far reconstruct, starting from the
    // header sample's values.
    int temperature = dive.start_temperature;
    unsigned int pressure = dive.start_pressure;
    size_t count = 0;
    for (const Sample &s : dive.samples) {
        std::vector<uint8_t> record(8, 0x00);
        if (s.kind == Sample::Kind::surface) {
            // A surface record is 16 bytes: two sample slots.
            record = surface_record(s, 16);
            count += 2;
        } else if (s.kind == Sample::Kind::tank) {
            record[0] = 0xAA;
            record[1] = static_cast<uint8_t>(s.tank & 3);
            // Half the pressure is stored big-endian at bytes 3-4, and the running pressure is
            // reset to twice that, so 1901 psi is stored as 950 and tracked as 1900.
            const unsigned int half = (s.pressure / 2) & 0x0FFF;
            put16_be(record, 3, half);
            pressure = half * 2;
            count++;
        } else {
            // At most 3 degrees of change per sample, so a larger jump is spread over following
            // samples while the running value follows only what was encoded.
            const int change = std::clamp(s.temperature - temperature, -3, 3);
            temperature += change;
            // The drop is zero when the sample's pressure is above the running one and capped at
            // 255; from 3000 psi a sample of 2950 gives 50.
            const unsigned int drop = std::min(pressure - std::min(pressure, s.pressure), 255u);
            pressure -= drop;
            // Bit 0 marks a timed sample and bit 7 a fall in temperature; the magnitude goes in
            // bits 2-3 of byte 7.
            record[0] = static_cast<uint8_t>(0x01 | (change < 0 ? 0x80 : 0x00));
            record[1] = static_cast<uint8_t>(drop);
            put16_le(record, 2, sixteenths(s.depth));
            record[7] = static_cast<uint8_t>(std::abs(change) << 2);
            count++;
        }
        out.insert(out.end(), record.begin(), record.end());
    }
    // count counts 8-byte slots (a surface record takes two), so an odd count gets one all-0xFF
    // record to fill the last 16-byte page.
    if (count % 2 != 0)
        out.insert(out.end(), 8, 0xFF);

    std::vector<uint8_t> footer(16, 0x00);
    put16_le(footer, 4, max_depth(dive));
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
}

std::vector<uint8_t> encode_sage(const Dive &dive)
{
    std::vector<uint8_t> out(80, 0x00);
    out[0] = bcd(static_cast<unsigned int>(dive.minute));
    out[1] = hour_byte(dive.hour);
    out[8] = static_cast<uint8_t>(dive.month);
    out[9] = static_cast<uint8_t>(dive.day);
    // Unlike the Atom 2.0, the Sage keeps the date in binary: 2024 is stored as 24.
    out[10] = static_cast<uint8_t>(dive.year - 2000);
    out[0x1F] = static_cast<uint8_t>(dive.interval & 3);
    // Number of mixes: bit 2 one, bit 3 two, bit 4 three, none four.
    const size_t nmixes = std::clamp<size_t>(dive.oxygen.size(), 1, 4);
    static const uint8_t mix_flags[] = {0x04, 0x08, 0x10, 0x00};
    out[0x39] = mix_flags[nmixes - 1];
    for (size_t i = 0; i < nmixes && i < dive.oxygen.size(); ++i)
        out[42 + i] = static_cast<uint8_t>(dive.oxygen[i]);
    // The header sample sits in the last 8 bytes of the 80-byte head.
    put16_le(out, 72 + 2, dive.start_pressure);
    out[72 + 7] = static_cast<uint8_t>(dive.start_temperature);

    for (const Sample &s : dive.samples) {
        std::vector<uint8_t> record(16, 0x00);
        if (s.kind == Sample::Kind::surface) {
            record = surface_record(s, 16);
        } else if (s.kind == Sample::Kind::tank) {
            record[0] = 0xAA;
            record[1] = static_cast<uint8_t>(s.tank & 3);
            // Unlike the Atom 2.0 tank record, the Sage stores the full pressure's low 12 bits,
            // little-endian at bytes 6-7.
            put16_le(record, 6, s.pressure & 0x0FFF);
        } else {
            record[0] = 0x01;
            put16_le(record, 2, sixteenths(s.depth));
            put16_le(record, 4, s.pressure);
            put16_le(record, 6, s.deco_minutes & 0x03FF);
            record[11] = static_cast<uint8_t>(s.temperature);
            record[15] = static_cast<uint8_t>((s.stop & 7) << 4);
        }
        // Every Sage record is 16 bytes, so the profile needs no padding.
        out.insert(out.end(), record.begin(), record.end());
    }

    std::vector<uint8_t> footer(16, 0x00);
    put16_le(footer, 4, max_depth(dive));
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
}

// The record variants of the further models: where the entry keeps the
// date, how a sample is laid out, where the head keeps the mixes.
struct Variant {
    // The model number that variant_of() matches.
    unsigned int model;
    unsigned int entry;       // logbook entry size
    unsigned int head;        // head size (entry and profile header)
    unsigned int sample;      // bytes per sample record
    unsigned int interval_at; // record offset of the interval selector
    unsigned int mixes_at;    // record offset of the mixes' oxygen
    unsigned int nmixes;      // number of mixes stored
    // Called first on the zeroed head; the interval and mixes are written after it.
    void (*date)(std::vector<uint8_t> &out, const Dive &dive);
    // A timed sample; temperature is the running value of the delta formats.
    void (*timed)(std::vector<uint8_t> &record, const Sample &s, int &temperature);
};

void time_of_day(std::vector<uint8_t> &out, const Dive &dive)
{
    out[0] = bcd(static_cast<unsigned int>(dive.minute));
    out[1] = hour_byte(dive.hour);
}

unsigned int year_of(const Dive &dive)
{
    // A binary offset, not BCD: 2024 gives 24.
    return static_cast<unsigned int>(dive.year - 2000);
}

// Amphos Air 2.0: year in byte 3, day split over bytes 3 and 5, month in 7.
void date_amphos(std::vector<uint8_t> &out, const Dive &dive)
{
    time_of_day(out, dive);
    const auto day = static_cast<unsigned int>(dive.day);
    // For day 17 of 2024: (24 & 0x1F) | (0x10 << 3) = 0x98, and byte 5 gets 0x10.
    out[3] = static_cast<uint8_t>((year_of(dive) & 0x1F) | ((day & 0x10) << 3));
    out[5] = static_cast<uint8_t>((day & 0x0F) << 4);
    out[7] = static_cast<uint8_t>((dive.month & 0x0F) << 4);
}

// i300C: binary year split over bytes 3 and 4, day in 3, month in 4.
void date_i300c(std::vector<uint8_t> &out, const Dive &dive)
{
    time_of_day(out, dive);
    const unsigned int year = year_of(dive);
    // Year 24 is 0x18: bits 4-6 give (0x10 << 1) = 0x20 in byte 3 and the low bits 8 in byte 4, so
    // 12 June 2024 gives 0x2C and 0x68.
    out[3] = static_cast<uint8_t>(((year & 0x70) << 1) | (static_cast<unsigned int>(dive.day) & 0x1F));
    out[4] = static_cast<uint8_t>((dive.month << 4) | (year & 0x0F));
}

// OC1: day split over bytes 0 and 3, month in 3, year in bits 5-7 of 5 and 7.
void date_oc1(std::vector<uint8_t> &out, const Dive &dive)
{
    time_of_day(out, dive);
    const auto day = static_cast<unsigned int>(dive.day);
    const unsigned int year = year_of(dive);
    // ORs into the BCD minute time_of_day() wrote, whose bit 7 is always clear for minutes 0-59,
    // so this must follow that call.
    out[0] = static_cast<uint8_t>(out[0] | ((day & 0x10) << 3));
    out[3] = static_cast<uint8_t>((dive.month & 0x0F) | ((day & 0x0F) << 4));
    // Year 24 is binary 011000: the low three bits put 0x00 in byte 5, the high three 0x60 in byte
    // 7.
    out[5] = static_cast<uint8_t>((year & 7) << 5);
    out[7] = static_cast<uint8_t>(((year >> 3) & 7) << 5);
}

// Pro Plus X: month, day and year in bytes 8 to 10.
void date_binary(std::vector<uint8_t> &out, const Dive &dive)
{
    time_of_day(out, dive);
    out[8] = static_cast<uint8_t>(dive.month);
    out[9] = static_cast<uint8_t>(dive.day);
    out[10] = static_cast<uint8_t>(year_of(dive));
}

void sample_amphos(std::vector<uint8_t> &record, const Sample &s, int &temperature)
{
    // Same clamped delta as the Atom 2.0, updating the caller's running temperature.
    const int change = std::clamp(s.temperature - temperature, -3, 3);
    temperature += change;
    // Pressure in 5-psi units rounded and capped at 0x3FF; 2950 psi gives 590 = 0x24E, so byte 0
    // is 0x06 and byte 1 0x4E.
    const auto fives = static_cast<unsigned int>(std::min(std::lround(s.pressure / 5.0), 0x3FFL));
    record[0] = static_cast<uint8_t>(0x04 | (fives >> 8));
    record[1] = static_cast<uint8_t>(fives & 0xFF);
    put16_le(record, 2, sixteenths(s.depth));
    record[5] = static_cast<uint8_t>(change < 0 ? 0x04 : 0x00);
    record[7] = static_cast<uint8_t>(std::abs(change) << 2);
}

void sample_i300c(std::vector<uint8_t> &record, const Sample &s, int &)
{
    record[3] = static_cast<uint8_t>(s.temperature);
    put16_le(record, 4, sixteenths(s.depth));
    // Deco minutes take the low 12 bits and the stop depth the top nibble, which lands in the high
    // nibble of byte 7.
    put16_le(record, 6, (s.deco_minutes & 0x0FFF) | ((s.stop & 0x0F) << 12));
}

void sample_oc1(std::vector<uint8_t> &record, const Sample &s, int &)
{
    record[3] = static_cast<uint8_t>(s.temperature);
    put16_le(record, 4, sixteenths(s.depth));
    put16_le(record, 6, (s.deco_minutes & 0x0FFF) | ((s.stop & 0x0F) << 12));
    // Remaining bottom time in 9 bits and pressure in 12, both little-endian.
    put16_le(record, 8, s.rbt & 0x01FF);
    put16_le(record, 10, s.pressure & 0x0FFF);
}

void sample_proplusx(std::vector<uint8_t> &record, const Sample &s, int &)
{
    record[0] = 0x01;
    put16_le(record, 2, sixteenths(s.depth));
    put16_le(record, 4, s.pressure);
    // Laid out as a Sage timed record, plus the remaining bottom time at bytes 8-9.
    put16_le(record, 6, s.deco_minutes & 0x03FF);
    put16_le(record, 8, s.rbt & 0x01FF);
    record[11] = static_cast<uint8_t>(s.temperature);
    record[15] = static_cast<uint8_t>((s.stop & 7) << 4);
}

// Columns follow Variant's fields; the header sample lands at head - 8, which is 64, 48, 64 and
// 40, so the Pro Plus X mixes at 36-39 sit just before it.
const Variant variants[] = {
    {MODEL_AMPHOS_AIR2, 8, 72, 8, 0x17, 64 + 4, 3, date_amphos, sample_amphos},
    {MODEL_I300C, 8, 56, 8, 0x17, 48 + 4, 3, date_i300c, sample_i300c},
    {MODEL_OC1, 8, 72, 16, 0x17, 64 + 4, 3, date_oc1, sample_oc1},
    {MODEL_PROPLUSX, 16, 48, 16, 0x1F, 36, 4, date_binary, sample_proplusx},
};

// Linear search; the Atom 2.0, Sage and F11 have no row and give nullptr like unknown models.
const Variant *variant_of(unsigned int model)
{
    for (const Variant &v : variants) {
        if (v.model == model)
            return &v;
    }
    return nullptr;
}

std::vector<uint8_t> encode_variant(const Variant &v, const Dive &dive)
{
    std::vector<uint8_t> out(v.head, 0x00);
    v.date(out, dive);
    out[v.interval_at] = static_cast<uint8_t>(dive.interval & 3);
    for (size_t i = 0; i < dive.oxygen.size() && i < v.nmixes; ++i)
        out[v.mixes_at + i] = static_cast<uint8_t>(dive.oxygen[i]);
    // The header sample.
    const unsigned int header = v.head - 8;
    put16_le(out, header + 2, dive.start_pressure);
    out[header + 7] = static_cast<uint8_t>(dive.start_temperature);

    int temperature = dive.start_temperature;
    size_t slots = 0;
    for (const Sample &s : dive.samples) {
        std::vector<uint8_t> record(v.sample, 0x00);
        if (s.kind == Sample::Kind::surface) {
            // Surface records are 16 bytes for every variant, so they take two slots where samples
            // are 8 bytes.
            record = surface_record(s, 16);
        } else if (s.kind == Sample::Kind::tank) {
            // Tank number and half the pressure, big-endian at bytes 4-5.
            record[0] = 0xAA;
            record[1] = static_cast<uint8_t>(s.tank & 3);
            // Unlike encode_atom2, no running pressure is kept, and the big-endian half-pressure
            // starts at byte 4 instead of 3.
            put16_be(record, 4, (s.pressure / 2) & 0x0FFF);
        } else {
            // Only the Amphos writer uses the running temperature; the others ignore it.
            v.timed(record, s, temperature);
        }
        // A tank or timed record counts one slot and a surface record 16 / v.sample.
        slots += record.size() / v.sample;
        out.insert(out.end(), record.begin(), record.end());
    }
    // With 8-byte samples an odd slot count adds 8 bytes of 0xFF; with 16-byte samples no padding
    // is ever added.
    if (slots * v.sample % 16 != 0)
        out.insert(out.end(), 16 - slots * v.sample % 16, 0xFF);

    std::vector<uint8_t> footer(16, 0x00);
    put16_le(footer, 4, max_depth(dive));
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
}

// The F11: every dive is a freedive, sampled for depth only.
std::vector<uint8_t> encode_f11(const Dive &dive)
{
    std::vector<uint8_t> out(80, 0x00);
    // Dive time is samples times the freedive interval, truncated to whole seconds: 58 samples at
    // 500 ms give 29 s, so byte 2 is 0x29.
    const auto seconds = static_cast<unsigned int>(dive.samples.size() * freedive_interval_ms(dive.interval) / 1000);
    out[2] = bcd(seconds % 60);
    out[3] = bcd(seconds / 60);
    put16_le(out, 4, max_depth(dive));
    out[6] = bcd(static_cast<unsigned int>(dive.year - 2000));
    out[7] = bcd(static_cast<unsigned int>(dive.month));
    out[8] = bcd(static_cast<unsigned int>(dive.day));
    out[12] = bcd(static_cast<unsigned int>(dive.minute));
    out[13] = hour_byte(dive.hour);
    out[0x29] = static_cast<uint8_t>(dive.interval & 3);
    // Only the start temperature goes into the header sample; there is no start pressure, oxygen
    // or footer.
    out[72 + 7] = static_cast<uint8_t>(dive.start_temperature);
    // Every sample, whatever its kind, becomes two little-endian bytes of depth.
    for (const Sample &s : dive.samples) {
        const unsigned int depth = sixteenths(s.depth);
        out.push_back(static_cast<uint8_t>(depth & 0xFF));
        out.push_back(static_cast<uint8_t>(depth >> 8));
    }
    // Padding covers the whole record including the head: 80 + 116 = 196 bytes gets 12 bytes of
    // 0xFF.
    if (out.size() % 16 != 0)
        out.insert(out.end(), 16 - out.size() % 16, 0xFF);
    return out;
}

// One freedive: down to depth, a moment there, back up, sampled every interval.
std::vector<Sample> freedive(double depth, unsigned int down, unsigned int hold, unsigned int up)
{
    std::vector<Sample> samples;
    auto add = [&](double d) {
        Sample s;
        s.depth = d;
        samples.push_back(s);
    };
    for (unsigned int i = 1; i <= down; ++i)
        add(depth * i / down);
    for (unsigned int i = 0; i < hold; ++i)
        add(depth - (i % 2 == 0 ? 0.0 : 0.5));
    for (unsigned int i = up; i-- > 0;)
        add(depth * i / up);
    return samples;
}

// A descent to depth, time at the bottom, an ascent with a safety stop.
std::vector<Sample> profile(double bottom, unsigned int bottom_samples, int temperature, unsigned int pressure,
                            unsigned int rate, unsigned int stop_samples)
{
    std::vector<Sample> samples;
    auto add = [&](double depth, int temp, unsigned int ndl) {
        Sample s;
        s.depth = depth;
        s.temperature = temp;
        s.pressure = pressure;
        s.deco_minutes = ndl;
        // For 2950 psi this is 73 minutes, capped at the 9-bit 0x1FF.
        s.rbt = std::min(pressure / 40, 0x1FFu); // minutes of gas left at this rate
        pressure = pressure > rate ? pressure - rate : 0;
        samples.push_back(s);
    };
    // Integer division drops the temperature as t, t-1, t-1, t-2, while the no-deco time falls 94,
    // 89, 84, 79.
    for (int i = 1; i <= 4; ++i)
        add(bottom * i / 4.0, temperature - i / 2, 99 - static_cast<unsigned int>(i) * 5);
    // Depth wobbles by +1.5 or -2 ft; the no-deco time falls from 75 by 3 per sample to a floor of
    // 5.
    for (unsigned int i = 0; i < bottom_samples; ++i)
        add(bottom + ((i % 3) == 1 ? 1.5 : 0.0) - ((i % 4) == 3 ? 2.0 : 0.0), temperature - 2,
            std::max(0, 70 - static_cast<int>(i) * 3) + 5);
    // Three ascent steps, each capped at the bottom depth; for 62 ft they are 38.25, 31 and 22.75
    // ft.
    for (int i = 3; i >= 1; --i)
        add(std::min(bottom, 15.0 + i * bottom / 8.0), temperature - 1, 99);
    // The safety stop alternates 15 and 15.5 ft, then the last two samples reach 5 ft and the
    // surface; the total is bottom_samples + stop_samples + 9.
    for (unsigned int i = 0; i < stop_samples; ++i)
        add(15.0 + (i % 2 == 0 ? 0.5 : 0.0), temperature, 99);
    add(5.0, temperature + 1, 99);
    add(0.0, temperature + 1, 99);
    return samples;
}

} // namespace

unsigned int interval_seconds(unsigned int selector)
{
    static const unsigned int seconds[] = {2, 15, 30, 60};
    // Only the low two bits select, so any selector maps into the table.
    return seconds[selector & 3];
}

unsigned int freedive_interval_ms(unsigned int selector)
{
    static const unsigned int ms[] = {250, 500, 1000, 2000};
    return ms[selector & 3];
}

const std::vector<unsigned int> &models()
{
    static const std::vector<unsigned int> all = {MODEL_ATOM2, MODEL_SAGE,     MODEL_AMPHOS_AIR2, MODEL_I300C,
                                                  MODEL_OC1,   MODEL_PROPLUSX, MODEL_F11};
    return all;
}

unsigned int entry_size(unsigned int model)
{
    if (model == MODEL_ATOM2)
        return 8;
    if (model == MODEL_SAGE)
        return 16;
    // Must come after the Atom 2.0 and Sage checks only for clarity; variant_of() returns nullptr
    // for them anyway.
    if (const Variant *v = variant_of(model))
        return v->entry;
    if (model == MODEL_F11)
        return 32;
    throw std::invalid_argument("not a model of the simulated Atom 2 family");
}

std::vector<uint8_t> encode(const Dive &dive, unsigned int model)
{
    if (model == MODEL_ATOM2)
        return encode_atom2(dive);
    if (model == MODEL_SAGE)
        return encode_sage(dive);
    if (const Variant *v = variant_of(model))
        return encode_variant(*v, dive);
    if (model == MODEL_F11)
        return encode_f11(dive);
    throw std::invalid_argument("not a model of the simulated Atom 2 family");
}

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    // Sample intervals: selector 1 is 15 s, 2 is 30 s.
    dives.push_back(Dive{.year = 2024, .month = 6, .day = 12, .hour = 9, .minute = 40, .interval = 1,
                         .oxygen = {32, 0}, .start_pressure = 3000, .start_temperature = 80,
                         .samples = profile(62.0, 90, 80, 2950, 15, 12)});

    // profile() gives 45 samples here: 4 descent, 30 bottom, 3 ascent, 6 stop and 2 final.
    Dive deep{.year = 2024, .month = 6, .day = 13, .hour = 14, .minute = 5, .interval = 2, .oxygen = {21, 50},
              .start_pressure = 3200, .start_temperature = 78, .samples = profile(128.0, 30, 72, 3150, 60, 6)};
    // A decompression stop at 10 ft before the last samples.
    for (size_t i = deep.samples.size() - 6; i < deep.samples.size() - 2; ++i) {
        deep.samples[i].stop = 1;
        deep.samples[i].deco_minutes = 3;
    }
    dives.push_back(deep);

    // Two descents: a surface interval and a switch to the second tank
    // between them.
    Dive twin{.year = 2025, .month = 1, .day = 30, .hour = 11, .minute = 0, .interval = 1, .oxygen = {21},
              .start_pressure = 2900, .start_temperature = 68, .samples = profile(45.0, 40, 66, 2850, 20, 12)};
    // Surface interval of 75 s, encoded as BCD 01:15.
    Sample surface;
    surface.kind = Sample::Kind::surface;
    surface.seconds = 75;
    twin.samples.push_back(surface);
    Sample tank;
    tank.kind = Sample::Kind::tank;
    tank.tank = 1;
    tank.pressure = 1900;
    twin.samples.push_back(tank);
    // The second profile starts at the tank record's 1900 psi, so the Atom 2.0's running pressure
    // continues without a jump after the tank record resets it.
    const std::vector<Sample> second = profile(38.0, 40, 66, 1900, 15, 12);
    twin.samples.insert(twin.samples.end(), second.begin(), second.end());
    dives.push_back(twin);

    // A shallow evening dive, hour 20 encoded with the PM bit.
    dives.push_back(Dive{.year = 2025, .month = 2, .day = 1, .hour = 20, .minute = 15, .interval = 1,
                         .oxygen = {36}, .start_pressure = 3000, .start_temperature = 74,
                         .samples = profile(25.0, 110, 74, 2980, 12, 12)});

    return dives;
}

std::vector<Dive> builtin_freedives()
{
    // Selector 1: a sample every 0.5 s; 2: every second.
    std::vector<Dive> dives;
    // Freedives carry no mixes, and the start pressure of 10000 marks no transmitter.
    dives.push_back(Dive{.year = 2025, .month = 8, .day = 14, .hour = 9, .minute = 52, .interval = 1, .oxygen = {},
                         .start_pressure = 10000, .start_temperature = 79, .samples = freedive(26.0, 24, 6, 28)});
    dives.push_back(Dive{.year = 2025, .month = 8, .day = 14, .hour = 9, .minute = 57, .interval = 1, .oxygen = {},
                         .start_pressure = 10000, .start_temperature = 79, .samples = freedive(41.5, 36, 10, 40)});
    dives.push_back(Dive{.year = 2025, .month = 8, .day = 14, .hour = 10, .minute = 3, .interval = 2, .oxygen = {},
                         .start_pressure = 10000, .start_temperature = 80, .samples = freedive(52.0, 24, 12, 27)});
    // Selector 0: a sample every 250 ms.
    dives.push_back(Dive{.year = 2025, .month = 8, .day = 14, .hour = 12, .minute = 10, .interval = 0, .oxygen = {},
                         .start_pressure = 10000, .start_temperature = 81, .samples = freedive(18.0, 40, 20, 44)});
    return dives;
}

std::vector<Dive> builtin_logbook(unsigned int model)
{
    // Every model but the F11 gets the scuba logbook.
    return model == MODEL_F11 ? builtin_freedives() : builtin_logbook();
}

} // namespace qvsim::atom2
