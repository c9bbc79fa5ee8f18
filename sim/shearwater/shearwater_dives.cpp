/*
 * Turns the diver-level Dive description into the device's two log images and supplies a small
 * built-in logbook. encode_blocks lays out a fixed 128-byte header, the samples packed into
 * zero-padded blocks, a footer and an optional identity block. encode_records instead appends
 * typed 32-byte records one after another. Both layouts share the same per-sample, position and
 * identity field writers at fixed offsets. builtin_logbook builds its dives from a wall-clock
 * start time and a leg-based depth profile, then adjusts each dive's samples for its mode.
 */
#include "sim/shearwater/shearwater_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qvsim::shearwater {

namespace {

using bytes::put16_be;
using bytes::put24_be;
using bytes::put32_be;

// One block holds 128 / 16 = 8 Predator samples or 128 / 32 = 4 Petrel-family samples.
constexpr size_t BLOCK = 128;
constexpr size_t RECORD = 32;

void put_name(std::vector<uint8_t> &out, size_t offset, const std::string &name)
{
    // At most the first two characters are stored; a shorter name leaves the remaining bytes zero.
    for (size_t i = 0; i < 2 && i < name.size(); ++i)
        out[offset + i] = static_cast<uint8_t>(name[i]);
}

// The fields of a dive sample from base (the record's start, plus 1 in
// the record layout).
void put_sample(std::vector<uint8_t> &out, size_t base, const Sample &s, size_t size)
{
    put16_be(out, base + 0, s.depth);
    put16_be(out, base + 2, s.stop_depth);
    put16_be(out, base + 4, s.tts);
    out[base + 6] = s.ppo2;
    out[base + 7] = s.o2;
    out[base + 8] = s.he;
    out[base + 9] = s.stop_time;
    out[base + 11] = s.status;
    out[base + 12] = s.sensors[0];
    // A negative temperature is stored as its two's complement byte, so -2 becomes 0xFE.
    out[base + 13] = static_cast<uint8_t>(s.temperature);
    out[base + 14] = s.sensors[1];
    out[base + 15] = s.sensors[2];
    // A 16-byte block-layout record ends at byte 15, so only 32-byte records get the setpoint,
    // transmitter, RBT and CNS fields; with base = record + 1, tank1 lands in record bytes 28 and
    // 29.
    if (size < 31)
        return;
    out[base + 18] = s.setpoint;
    put16_be(out, base + 19, s.tank2);
    out[base + 21] = s.rbt;
    out[base + 22] = s.cns;
    put16_be(out, base + 27, s.tank1);
}

void put_position(std::vector<uint8_t> &out, size_t record, const std::optional<Position> &position)
{
    // Without a position the record's bytes stay zero, so its kind reads 0.
    if (!position)
        return;
    out[record + 16] = position->kind;
    // Signed coordinates are stored as their two's complement 32-bit patterns.
    put32_be(out, record + 21, static_cast<uint32_t>(position->latitude));
    put32_be(out, record + 25, static_cast<uint32_t>(position->longitude));
}

void put_identity(std::vector<uint8_t> &out, size_t offset, const Identity &identity)
{
    // Offsets are relative to the record or block start, whose first bytes hold the type (0xFF) or
    // the FF FD marker.
    put32_be(out, offset + 2, identity.serial);
    out[offset + 10] = identity.firmware;
    out[offset + 13] = identity.model;
}

} // namespace

unsigned int max_depth(const Dive &dive)
{
    // An empty dive has a maximum depth of 0.
    unsigned int depth = 0;
    for (const Sample &s : dive.samples)
        depth = std::max(depth, s.depth);
    return depth;
}

unsigned int duration(const Dive &dive)
{
    // The interval is in milliseconds, so 246 samples at 10000 ms give 2460 s.
    return static_cast<unsigned int>(dive.samples.size() * dive.interval / 1000);
}

std::vector<uint8_t> encode_blocks(const Dive &dive, unsigned int number, size_t sample_size,
                                   const std::optional<Identity> &identity)
{
    // Any other size is rejected by throwing, before anything is built.
    if (sample_size != 16 && sample_size != 32)
        throw std::invalid_argument("sample records hold 16 or 32 bytes");

    std::vector<uint8_t> header(BLOCK, 0x00);
    header[0] = 0xFF;
    header[1] = 0xFF;
    put16_be(header, 2, number);
    header[4] = dive.gf_low;
    header[5] = dive.gf_high;
    header[8] = dive.units;
    put32_be(header, 12, dive.start);
    header[17] = dive.setpoint_low;
    header[18] = dive.setpoint_high;
    for (size_t i = 0; i < 10; ++i) {
        header[20 + i] = dive.o2[i];
        header[30 + i] = dive.he[i];
    }
    put16_be(header, 47, dive.atmospheric);
    header[67] = dive.deco_model;
    header[68] = dive.vpm_conservatism;
    put16_be(header, 83, dive.density);
    header[86] = dive.sensor_mask;
    for (size_t i = 0; i < 3; ++i)
        put16_be(header, 87 + 2 * i, dive.calibration[i]);
    header[112] = dive.divemode;
    header[127] = dive.logversion;

    const size_t per_block = BLOCK / sample_size;
    // Rounds up to whole blocks: 246 samples at 16 bytes need 31 blocks (30.75), and the last one
    // is zero padded.
    const size_t nblocks = (dive.samples.size() + per_block - 1) / per_block;
    std::vector<uint8_t> samples(nblocks * BLOCK, 0x00);
    for (size_t i = 0; i < dive.samples.size(); ++i)
        put_sample(samples, i * sample_size, dive.samples[i], sample_size);

    std::vector<uint8_t> footer(BLOCK, 0x00);
    footer[0] = 0xFF;
    footer[1] = 0xFE;
    put16_be(footer, 2, number);
    // The footer keeps only whole units, so 553 tenths becomes 55; the dive time is rounded up to
    // minutes, so 2460 s gives 41.
    put16_be(footer, 4, max_depth(dive) / 10);
    put16_be(footer, 6, (duration(dive) + 59) / 60);

    // The image order is header, samples, footer, then the identity block if one was given.
    std::vector<uint8_t> image = header;
    image.insert(image.end(), samples.begin(), samples.end());
    image.insert(image.end(), footer.begin(), footer.end());
    if (identity) {
        std::vector<uint8_t> block(BLOCK, 0x00);
        block[0] = 0xFF;
        block[1] = 0xFD;
        put_identity(block, 0, *identity);
        image.insert(image.end(), block.begin(), block.end());
    }
    return image;
}

std::vector<uint8_t> encode_records(const Dive &dive, const Identity &identity)
{
    std::vector<uint8_t> out;
    // Appends a zeroed record carrying its type byte and returns its offset. An offset is used
    // because resize may reallocate and move the buffer.
    auto record = [&out](uint8_t type) {
        const size_t offset = out.size();
        out.resize(offset + RECORD, 0x00);
        out[offset] = type;
        return offset;
    };

    size_t r = record(0x10);
    out[r + 4] = dive.gf_low;
    out[r + 5] = dive.gf_high;
    out[r + 8] = dive.units;
    put32_be(out, r + 12, dive.start);
    for (size_t i = 0; i < 10; ++i)
        out[r + 20 + i] = dive.o2[i];
    // Record 0x10 only has room for the first two helium values; the other eight go into bytes 1
    // to 8 of record 0x11.
    out[r + 30] = dive.he[0];
    out[r + 31] = dive.he[1];

    r = record(0x11);
    for (size_t i = 2; i < 10; ++i)
        out[r + 1 + i - 2] = dive.he[i];
    put16_be(out, r + 16, dive.atmospheric);

    r = record(0x12);
    out[r + 18] = dive.deco_model;
    out[r + 19] = dive.vpm_conservatism;

    r = record(0x13);
    put16_be(out, r + 3, dive.density);
    out[r + 6] = dive.sensor_mask;
    for (size_t i = 0; i < 3; ++i)
        put16_be(out, r + 7 + 2 * i, dive.calibration[i]);

    r = record(0x14);
    out[r + 1] = dive.divemode;
    out[r + 16] = dive.logversion;
    put16_be(out, r + 17, dive.enabled);
    out[r + 28] = dive.aimode;
    out[r + 29] = dive.sidemount;

    r = record(0x15);
    put16_be(out, r + 23, dive.interval);
    put32_be(out, r + 26, static_cast<uint32_t>(dive.utc_offset));
    out[r + 30] = dive.dst;

    r = record(0x16);
    put_name(out, r + 20, dive.names[0]);
    put_name(out, r + 23, dive.names[1]);

    r = record(0x17);
    put_name(out, r + 2, dive.names[2]);
    put_name(out, r + 12, dive.names[3]);

    // Record 0x18 carries only its type byte.
    record(0x18);
    r = record(0x19);
    put_position(out, r, dive.start_position);

    for (const Sample &s : dive.samples) {
        // Each sample's optional extended and bookmark records follow it directly, in that order.
        r = record(s.oc_record ? 0x03 : 0x01);
        put_sample(out, r + 1, s, RECORD);
        if (s.extended) {
            r = record(0xE1);
            for (size_t i = 0; i < 4; ++i)
                put16_be(out, r + 1 + 2 * i, (*s.extended)[i]);
        }
        if (s.bookmark) {
            r = record(0x30);
            out[r + 1] = 0x26;
            put32_be(out, r + 8, s.heading);
            put32_be(out, r + 12, *s.bookmark);
        }
    }

    r = record(0x20);
    // Unlike the block footer, this record keeps the depth in tenths and the duration as 24-bit
    // seconds.
    put16_be(out, r + 4, max_depth(dive));
    put24_be(out, r + 6, duration(dive));
    // Closing records 0x21 to 0x28 are written with zeros only.
    for (uint8_t type = 0x21; type <= 0x28; ++type)
        record(type);
    r = record(0x29);
    put_position(out, r, dive.end_position);

    // The identity record is always the last one.
    r = record(0xFF);
    put_identity(out, r, identity);
    return out;
}

namespace {

// Seconds since 1970 of a wall-clock date.
uint32_t wallclock(int year, int month, int day, int hour, int minute)
{
    // Days from the civil date (proleptic Gregorian calendar).
    const int y = year - (month <= 2 ? 1 : 0);
    // Days-from-civil: the year starts in March so that leap days fall at its end. For 1970-01-01,
    // y = 1969, era = 4, yoe = 369, doy = 306 and doe = 135080. That gives 584388 + 135080 -
    // 719468 = 0 days.
    const int era = y / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long days = static_cast<long>(era) * 146097 + doe - 719468;
    return static_cast<uint32_t>(days * 86400 + hour * 3600 + minute * 60);
}

// One segment of a profile: reach depth (tenths) linearly over seconds,
// breathing o2/he.
struct Leg {
    unsigned int depth;
    unsigned int seconds;
    uint8_t o2;
    uint8_t he;
};

// Samples every 10 s along the legs, with simple decompression data: the
// deepest stop drops in 3 m steps as the dive ends.
std::vector<Sample> profile(const std::vector<Leg> &legs, int surface_temperature, int bottom_temperature,
                            unsigned int deco_from, unsigned int stop_depth)
{
    std::vector<Sample> samples;
    unsigned int depth = 0;
    unsigned int t = 0;
    for (const Leg &leg : legs) {
        // A leg yields one sample per whole 10 s, so a trailing remainder under 10 s is dropped.
        const unsigned int n = leg.seconds / 10;
        const unsigned int from = depth;
        for (unsigned int i = 1; i <= n; ++i) {
            Sample s;
            // Linear interpolation from the previous leg's depth, done in signed arithmetic so
            // that ascents work too. For example, 0 to 180 over 12 samples gives 15 at i = 1.
            s.depth = static_cast<unsigned int>(from + (static_cast<int>(leg.depth) - static_cast<int>(from)) *
                                                           static_cast<int>(i) / static_cast<int>(n));
            s.o2 = leg.o2;
            s.he = leg.he;
            // Temperature moves linearly from the surface to the bottom value over the first 30 m
            // (300 tenths) and stays there below.
            const double fraction = std::min(1.0, s.depth / 300.0);
            s.temperature = static_cast<int8_t>(
                std::lround(surface_temperature + (bottom_temperature - surface_temperature) * fraction));
            t += 10;
            // Stops begin once deco_from seconds have passed and only deeper than 3 m. The stop is
            // the current depth in metres rounded down to a multiple of 3, capped at stop_depth.
            // At 150 tenths with a cap of 21, the stop is 15 and tts is 15 / 3 * 2 + 2 = 12.
            if (deco_from != 0 && t >= deco_from && s.depth > 30) {
                s.stop_depth = std::min(stop_depth, (s.depth / 10 / 3) * 3);
                s.stop_time = static_cast<uint8_t>(1 + (t / 60) % 3);
                s.tts = s.stop_depth / 3 * 2 + 2;
            } else {
                s.stop_depth = 0;
                // Without a stop, stop_time carries an NDL of 99 minus a fifth of the depth, so
                // 240 tenths gives 51.
                s.stop_time = static_cast<uint8_t>(std::max(0, 99 - static_cast<int>(s.depth) / 5));
                s.tts = s.depth / 90 + 1;
            }
            // CNS rises by one percent every 120 s, capped at 99.
            s.cns = static_cast<uint8_t>(std::min(99u, t / 120));
            samples.push_back(s);
        }
        // The next leg starts from this leg's target depth, not from the last interpolated sample.
        depth = leg.depth;
    }
    return samples;
}

} // namespace

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    // A nitrox reef dive to 24 m.
    {
        Dive dive;
        dive.start = wallclock(2024, 5, 18, 9, 42);
        dive.o2 = {32, 0, 0, 0, 0, 10, 0, 0, 0, 0};
        dive.he = {};
        dive.divemode = 1;
        dive.logversion = 7;
        // The legs total 2460 s, giving 246 samples, and deco_from 0 turns stop data off.
        dive.samples = profile({{180, 120, 32, 0}, {240, 600, 32, 0}, {150, 900, 32, 0}, {50, 600, 32, 0},
                                {50, 180, 32, 0}, {0, 60, 32, 0}},
                               24, 19, 0, 0);
        dives.push_back(dive);
    }

    // A trimix dive to 55 m with decompression on 50 % and oxygen.
    {
        Dive dive;
        dive.start = wallclock(2024, 6, 2, 11, 5);
        dive.gf_low = 40;
        dive.gf_high = 80;
        dive.o2 = {21, 50, 99, 0, 0, 0, 0, 0, 0, 0};
        dive.he = {35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        dive.divemode = 1;
        dive.logversion = 7;
        // Stop data starts after 600 s, with the deepest stop capped at 21 m.
        dive.samples = profile({{550, 240, 21, 35},
                                {550, 900, 21, 35},
                                {210, 300, 21, 35},
                                {210, 240, 50, 0},
                                {60, 300, 50, 0},
                                {60, 600, 99, 0},
                                {0, 60, 99, 0}},
                               18, 9, 600, 21);
        dives.push_back(dive);
    }

    // A closed-circuit rebreather dive to 40 m on a 10/50 diluent.
    {
        Dive dive;
        dive.start = wallclock(2024, 7, 20, 14, 30);
        dive.o2 = {0, 0, 0, 0, 0, 10, 21, 0, 0, 0};
        dive.he = {0, 0, 0, 0, 0, 50, 0, 0, 0, 0};
        dive.divemode = 0;
        dive.logversion = 7;
        dive.deco_model = 1;
        dive.vpm_conservatism = 2;
        dive.sensor_mask = 0x07;
        dive.calibration = {2050, 2120, 1985};
        dive.samples = profile({{400, 240, 10, 50}, {400, 1200, 10, 50}, {60, 900, 10, 50}, {0, 60, 10, 50}}, 16,
                               11, 1100, 12);
        // Deeper than 6 m the sample uses the high setpoint 130 and its status bit, otherwise 70.
        // The ppo2 then cycles from setpoint - 2 to setpoint + 2 with the sample index.
        for (size_t i = 0; i < dive.samples.size(); ++i) {
            Sample &s = dive.samples[i];
            const bool high = s.depth > 60;
            s.status = high ? STATUS_SETPOINT_HIGH : 0;
            s.setpoint = high ? 130 : 70;
            s.ppo2 = static_cast<uint8_t>(s.setpoint - 2 + i % 5);
            // Raw sensor values: the calibration factor (value / 100000 bar
            // per unit) turns them back into about the average PPO2.
            for (size_t k = 0; k < 3; ++k)
                s.sensors[k] = static_cast<uint8_t>((s.ppo2 + k) * 1000u / dive.calibration[k]);
        }
        dives.push_back(dive);
    }

    // An imperial dive with two transmitters and a bookmark.
    {
        Dive dive;
        dive.start = wallclock(2024, 8, 11, 8, 15);
        dive.units = 1;
        dive.o2 = {28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        dive.divemode = 1;
        dive.logversion = 7;
        dive.density = 1000;
        dive.atmospheric = 1002;
        dive.samples = profile({{600, 180, 28, 0}, {800, 900, 28, 0}, {200, 720, 28, 0}, {0, 60, 28, 0}}, 75,
                               62, 0, 0);
        // p1 drops 3 units on every third sample and p2 on every fourth, both starting with sample
        // 0.
        unsigned int p1 = 1500; // units of 2 psi: 3000 psi
        unsigned int p2 = 1450;
        for (size_t i = 0; i < dive.samples.size(); ++i) {
            Sample &s = dive.samples[i];
            s.tank1 = static_cast<uint16_t>(p1);
            s.tank2 = static_cast<uint16_t>(p2);
            // RBT starts at 60 and drops by one every 6 samples (a minute at 10 s), never going
            // below 1.
            s.rbt = static_cast<uint8_t>(std::min<size_t>(0xEF, 60 - std::min<size_t>(59, i / 6)));
            if (i % 3 == 0)
                p1 -= 3;
            if (i % 4 == 0)
                p2 -= 3;
            // Sample 40 carries the bookmark with heading 270; only encode_records writes it.
            if (i == 40) {
                s.bookmark = 1;
                s.heading = 270;
            }
        }
        dives.push_back(dive);
    }

    return dives;
}

} // namespace qvsim::shearwater
