/*
 * Builds the simulated logbook and encodes each dive in one of the device's two record formats.
 * encode chooses encode_v0 or encode_v1 by the dive's version. Both convert depths with pressure,
 * which uses the dive's water density and atmospheric pressure. Both build the profile first, so
 * its length can go into the header, and then append it to the header. profile generates the
 * samples of a plain dive, and make_logbook adjusts them into the four dives that builtin_logbook
 * builds once and keeps.
 */
#include "sim/deepsix/deepsix_excursion_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cmath>

namespace qvsim::deepsix {

namespace {

constexpr double GRAVITY = 9.80665;
constexpr size_t V0_HEADER = 156;
constexpr unsigned int V1_DECO_DIVISOR = 6;

// Version 1 codes: 0 gives 1000 kg/m3, 2 gives 1020, 3 gives 1030.
double density(const Dive &dive)
{
    return dive.version == 0 ? 1024.0 : 1000.0 + 10.0 * dive.density_code;
}

// Example: 18.46 gives 185.
unsigned int tenths(double value)
{
    return static_cast<unsigned int>(std::lround(value * 10.0));
}

// A shorter text leaves the rest of the zeroed header at zero.
void put_text(std::vector<uint8_t> &out, size_t at, const std::string &text, size_t size)
{
    for (size_t i = 0; i < size && i < text.size(); ++i)
        out[at + i] = static_cast<uint8_t>(text[i]);
}

void put_datetime(std::vector<uint8_t> &out, const Dive &dive)
{
    // Offsets 12 to 18; the year must lie from 2000 to 2255 to fit its byte.
    const uint8_t datetime[] = {static_cast<uint8_t>(dive.year - 2000),
                                static_cast<uint8_t>(dive.month),
                                static_cast<uint8_t>(dive.day),
                                static_cast<uint8_t>(dive.hour),
                                static_cast<uint8_t>(dive.minute),
                                static_cast<uint8_t>(dive.second),
                                dive.zone};
    std::copy(std::begin(datetime), std::end(datetime), out.begin() + 12);
}

std::vector<uint8_t> encode_v0(const Dive &dive)
{
    std::vector<uint8_t> profile;
    // Only the exact text "D01-4C" omits the CNS and type 3 records.
    const bool oldest = dive.firmware == "D01-4C";
    // A marker record opens the profile.
    profile.insert(profile.end(), {1, 0, 0, 0, 0, 0, 0, 0});
    for (size_t i = 0; i < dive.samples.size(); ++i) {
        const Sample &s = dive.samples[i];
        const unsigned int temperature = s.raw_temperature != 0 ? s.raw_temperature : tenths(s.temperature);
        profile.push_back(2);
        profile.push_back(0);
        bytes::push16_le(profile, pressure(dive, s.depth));
        bytes::push16_le(profile, temperature);
        // A temperature word above 1300 stretches the record to 8 bytes. The logbook's 1400
        // exercises this; its 5 does not.
        if (oldest && temperature > 1300) {
            profile.push_back(0);
            profile.push_back(0);
        }
        if (!oldest && s.cns != 0) {
            profile.insert(profile.end(), {5, 0, 0, 0});
            bytes::push16_le(profile, s.cns);
        }
        // One type 3 record follows sample size/2 - 1, for example sample 9 of 20; a one-sample
        // dive gets none.
        if (!oldest && i + 1 == dive.samples.size() / 2)
            profile.insert(profile.end(), {3, 0, 0, 0, 0, 0});
    }

    std::vector<uint8_t> header(V0_HEADER, 0);
    header[2] = V0_HEADER;
    header[3] = 0;
    header[4] = static_cast<uint8_t>(dive.divemode);
    bytes::put32_le(header, 8, static_cast<uint32_t>(profile.size()));
    put_datetime(header, dive);
    // Seconds: 46 samples at 20 s give 920.
    bytes::put32_le(header, 20, static_cast<uint32_t>(dive.samples.size() * dive.interval));
    bytes::put32_le(header, 24, dive.interval);
    double maxdepth = 0.0, mintemp = 1000.0;
    // Samples with a raw temperature word are left out of the minimum.
    for (const Sample &s : dive.samples) {
        maxdepth = std::max(maxdepth, s.depth);
        if (s.raw_temperature == 0)
            mintemp = std::min(mintemp, s.temperature);
    }
    bytes::put16_le(header, 28, pressure(dive, maxdepth));
    bytes::put16_le(header, 32, tenths(mintemp));
    put_text(header, 48, dive.firmware, 6);
    bytes::put32_le(header, 56, dive.atmospheric);
    header.insert(header.end(), profile.begin(), profile.end());
    return header;
}

std::vector<uint8_t> encode_v1(const Dive &dive)
{
    // Three sample descriptors as (type, size, divisor) and four event descriptors as (mask bit,
    // size): bit 7 gas change 3 bytes, bit 8 alarms 1, bit 9 setpoint 2, bit 10 6 bytes.
    std::vector<uint8_t> profile = {
        3,                                  // sample descriptors
        0, 2, 1,                            // temperature every sample
        1, 7, V1_DECO_DIVISOR,              // decompression
        2, 2, V1_DECO_DIVISOR,              // CNS
        4,                                  // event descriptors
        7, 3, 8, 1, 9, 2, 10, 6,
    };
    double maxdepth = 0.0, sum = 0.0, mintemp = 1000.0;
    for (size_t i = 0; i < dive.samples.size(); ++i) {
        const Sample &s = dive.samples[i];
        maxdepth = std::max(maxdepth, s.depth);
        sum += s.depth;
        mintemp = std::min(mintemp, s.temperature);
        bytes::push16_le(profile, pressure(dive, s.depth));
        std::vector<uint8_t> events;
        unsigned int mask = 0;
        if (s.gas_change) {
            mask |= 1u << 7;
            events.insert(events.end(), {s.gas_tag, s.oxygen, s.helium});
        }
        if (s.alarms != 0) {
            mask |= 1u << 8;
            events.push_back(s.alarms);
        }
        if (s.setpoint != 0) {
            mask |= 1u << 9;
            events.insert(events.end(), {s.setpoint, 0});
        }
        // The length byte counts the 2 mask bytes plus the events. Example: a gas change alone
        // gives 05 80 00 tag O2 He.
        if (mask == 0) {
            profile.push_back(0);
        } else {
            profile.push_back(static_cast<uint8_t>(events.size() + 2));
            bytes::push16_le(profile, mask);
            profile.insert(profile.end(), events.begin(), events.end());
        }
        bytes::push16_le(profile, tenths(s.temperature));
        // Samples 5, 11, 17 and so on carry the 7-byte decompression value and the 2-byte CNS,
        // matching the divisor 6.
        if ((i + 1) % V1_DECO_DIVISOR == 0) {
            // Kind 0x02 is a stop: time to surface, the stop's pressure and its time. Kind 0x00
            // carries the no-deco limit and two zero words.
            if (s.stop_depth > 0.0) {
                profile.push_back(0x02);
                bytes::push16_le(profile, s.tts);
                bytes::push16_le(profile, pressure(dive, s.stop_depth));
                bytes::push16_le(profile, s.stop_time);
            } else {
                profile.push_back(0x00);
                bytes::push16_le(profile, s.ndl);
                bytes::push16_le(profile, 0);
                bytes::push16_le(profile, 0);
            }
            bytes::push16_le(profile, s.cns);
        }
    }

    // header_length must fit a byte and exceed 128 for the gradient factors.
    std::vector<uint8_t> header(dive.header_length, 0);
    header[2] = static_cast<uint8_t>(dive.header_length);
    header[3] = static_cast<uint8_t>(dive.version);
    header[4] = static_cast<uint8_t>(dive.divemode);
    header[5] = static_cast<uint8_t>(dive.interval);
    header[7] = static_cast<uint8_t>(dive.density_code);
    bytes::put32_le(header, 8, static_cast<uint32_t>(profile.size()));
    put_datetime(header, dive);
    // Version 1 puts the dive time at 19, right after the date bytes.
    bytes::put32_le(header, 19, static_cast<uint32_t>(dive.samples.size() * dive.interval));
    bytes::put16_le(header, 29, pressure(dive, maxdepth));
    bytes::put16_le(header, 31, tenths(mintemp));
    // An empty dive stores the atmospheric pressure, because pressure at depth 0 is the
    // atmospheric value.
    const double average = dive.samples.empty() ? 0.0 : sum / static_cast<double>(dive.samples.size());
    bytes::put16_le(header, 33, pressure(dive, average));
    put_text(header, 35, dive.firmware, 8);
    bytes::put16_le(header, 43, dive.samples.empty() ? 0 : tenths(dive.samples.front().temperature));
    bytes::put16_le(header, 45, dive.atmospheric);
    header[127] = static_cast<uint8_t>(dive.gf_low);
    header[128] = static_cast<uint8_t>(dive.gf_high);
    header.insert(header.end(), profile.begin(), profile.end());
    return header;
}

// A dive profile: down at 18 m/min to depth, bottom time, up at 9 m/min,
// three minutes at 5 m, then to the surface; temperatures fall with depth.
std::vector<Sample> profile(double depth, unsigned int bottom_s, unsigned int interval, double surface_temp,
                            double bottom_temp)
{
    std::vector<Sample> out;
    // Temperature falls linearly with d/depth. ndl is 99 - 2d, floored at 0, so 14 m gives 71.
    auto add = [&](double d) {
        Sample s;
        s.depth = std::round(d * 100.0) / 100.0;
        s.temperature = std::round((surface_temp - (surface_temp - bottom_temp) * std::min(1.0, d / depth)) * 10.0) / 10.0;
        s.ndl = static_cast<unsigned int>(std::max(0.0, 99.0 - d * 2.0));
        out.push_back(s);
    };
    double d = 0.0;
    while (d < depth) {
        // Each step is 18 m/min times the interval, clamped to depth: 14 m at 20 s gives 6, 12,
        // 14.
        d = std::min(depth, d + 18.0 * interval / 60.0);
        add(d);
    }
    // One sample per interval begun within bottom_s: 600 s at 20 s gives 30.
    for (unsigned int t = 0; t < bottom_s; t += interval)
        add(depth);
    // A dive no deeper than 5 m skips the ascent.
    while (d > 5.0) {
        d = std::max(5.0, d - 9.0 * interval / 60.0);
        add(d);
    }
    for (unsigned int t = 0; t < 180; t += interval)
        add(5.0);
    // Every profile ends with one sample at 0 m.
    add(0.0);
    return out;
}

std::vector<Dive> make_logbook()
{
    std::vector<Dive> dives;

    Dive a; // version 0, the oldest firmware
    a.version = 0;
    a.year = 2026, a.month = 5, a.day = 9, a.hour = 9, a.minute = 12, a.second = 4;
    a.zone = 14;
    a.interval = 20;
    a.atmospheric = 1011;
    a.firmware = "D01-4C";
    // 3 descent, 30 bottom, 3 ascent, 9 stop and 1 surface sample make 46, so samples[3] is the
    // first bottom sample.
    a.samples = profile(14.0, 600, a.interval, 19.0, 16.5);
    a.samples[3].raw_temperature = 1400; // a long record without temperature
    a.samples[4].raw_temperature = 5;    // no temperature either
    dives.push_back(a);

    Dive b; // version 0 with CNS records and the time zone
    b.version = 0;
    b.year = 2026, b.month = 6, b.day = 21, b.hour = 14, b.minute = 40, b.second = 30;
    b.zone = 14; // UTC+2
    b.interval = 10;
    b.atmospheric = 1009;
    b.firmware = "D01-5B";
    b.samples = profile(22.5, 900, b.interval, 21.0, 15.0);
    // Samples 0, 12, 24 get 2, 3, 4.
    for (size_t i = 0; i < b.samples.size(); i += 12)
        b.samples[i].cns = static_cast<unsigned int>(2 + i / 12);
    dives.push_back(b);

    Dive c; // version 1, nitrox in salt water with an ascent alarm
    c.year = 2026, c.month = 8, c.day = 2, c.hour = 10, c.minute = 5, c.second = 0;
    c.zone = 8; // UTC+2
    c.interval = 10;
    c.density_code = 3;
    c.atmospheric = 1015;
    c.gf_low = 40, c.gf_high = 85;
    c.samples = profile(28.0, 1200, c.interval, 24.0, 18.5);
    c.samples[0].gas_change = true, c.samples[0].gas_tag = 1, c.samples[0].oxygen = 32;
    // Bit 0, the ascent alarm, set twenty samples before the end.
    c.samples[c.samples.size() - 20].alarms = 0x01;
    for (size_t i = 0; i < c.samples.size(); ++i)
        c.samples[i].cns = static_cast<unsigned int>(100 * (1 + i / 30));
    dives.push_back(c);

    Dive d; // version 1, trimix on a rebreather in fresh water with a deco stop
    d.year = 2026, d.month = 9, d.day = 14, d.hour = 8, d.minute = 30, d.second = 15;
    // 0xFC read as signed is -4 quarter hours.
    d.zone = 0xFC; // UTC-1
    d.divemode = 3;
    d.interval = 5;
    d.density_code = 0;
    d.atmospheric = 982;
    d.header_length = 150;
    d.gf_low = 30, d.gf_high = 70;
    d.samples = profile(45.0, 300, d.interval, 12.0, 6.5);
    d.samples[0].gas_change = true, d.samples[0].gas_tag = 1, d.samples[0].oxygen = 18, d.samples[0].helium = 45;
    d.samples[0].setpoint = 7;
    const size_t deco = d.samples.size() - 30;
    d.samples[deco].gas_change = true, d.samples[deco].gas_tag = 2, d.samples[deco].oxygen = 50;
    d.samples[deco].setpoint = 12;
    d.samples[deco - 10].alarms = 0x0A; // ceiling and depth
    // encode_v1 writes these stop fields only on every sixth sample of the range.
    for (size_t i = deco - 24; i < d.samples.size() - 6; ++i) {
        d.samples[i].stop_depth = 6.0;
        d.samples[i].stop_time = 120;
        d.samples[i].tts = 300;
    }
    dives.push_back(d);
    return dives;
}

} // namespace

// rho g h in pascals divided by 100 gives millibar. Example: at 14 m, 1024 kg/m3 and 1011 mbar, 14
// x 1024 x 9.80665 / 100 = 1405.9, so the result is 2417.
unsigned int pressure(const Dive &dive, double depth)
{
    return static_cast<unsigned int>(std::lround(dive.atmospheric + depth * density(dive) * GRAVITY / 100.0));
}

std::vector<uint8_t> encode(const Dive &dive)
{
    // Any non-zero version takes the version 1 layout.
    return dive.version == 0 ? encode_v0(dive) : encode_v1(dive);
}

const std::vector<Dive> &builtin_logbook()
{
    // Built on the first call; every caller shares this one vector.
    static const std::vector<Dive> dives = make_logbook();
    return dives;
}

} // namespace qvsim::deepsix
