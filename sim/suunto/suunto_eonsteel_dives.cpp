/*
 * Writes EON Steel dive logs in the SBEM format and supplies three sample dives. SbemWriter
 * appends an 8-byte header, then descriptors (id 0 records whose data are an LE16 type id and a
 * text naming path, format and unit) and data records tagged with those ids. encode_dive()
 * declares each id before its first record, then writes the header values, five records per gas
 * and, per sample, a packed group record followed by optional cylinder, gas switch, event and
 * bookmark records. builtin_logbook() fills dives from a generated square profile and then marks
 * chosen samples.
 */
#include "sim/suunto/suunto_eonsteel_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qvsim::eonsteel {

namespace {

constexpr char HEADER[] = "sml.DeviceLog.Header.";
constexpr char DIVING[] = "sml.DeviceLog.Header.Diving.";
constexpr char SAMPLE[] = "sml.DeviceLog.Samples.Sample.";

// Type ids of the encoder's descriptors.
enum : unsigned int {
    T_MODE = 1,
    T_ALGORITHM,
    T_CONSERVATISM,
    T_SURFACE,
    T_GAS_STATE,
    T_GAS_OXYGEN,
    T_GAS_HELIUM,
    T_TANK_SIZE,
    T_TANK_PRESSURE,
    T_MAXDEPTH,
    T_TIME,
    T_DEPTH,
    T_TEMPERATURE,
    T_NDL,
    T_CEILING,
    T_TTS,
    T_CYLINDER,
    T_PRESSURE,
    T_GASSWITCH,
    T_NOTIFY_TYPE,
    T_NOTIFY,
    T_WARNING_TYPE,
    T_WARNING,
    T_ALARM_TYPE,
    T_ALARM,
    T_BOOKMARK,
    T_UNKNOWN,
    T_SAMPLE_GROUP = 30,
    T_CYLINDER_GROUP = 31,
};

// Keeps only the low byte of the value.
std::vector<uint8_t> u8(unsigned int value)
{
    return {static_cast<uint8_t>(value)};
}

std::vector<uint8_t> u16(unsigned int value)
{
    std::vector<uint8_t> out;
    bytes::push16_le(out, value);
    return out;
}

std::vector<uint8_t> u32(uint32_t value)
{
    return bytes::le32_bytes(value);
}

// Copies the float's bit pattern unchanged and writes it little-endian.
std::vector<uint8_t> f32(float value)
{
    uint32_t bits = 0;
    static_assert(sizeof(bits) == sizeof(value));
    std::memcpy(&bits, &value, sizeof(bits));
    return bytes::le32_bytes(bits);
}

// Text values carry a terminating NUL.
std::vector<uint8_t> text(const std::string &value)
{
    std::vector<uint8_t> out(value.begin(), value.end());
    out.push_back(0);
    return out;
}

} // namespace

// The output starts with "SBEM" and four zero bytes; descriptors and records follow.
SbemWriter::SbemWriter() : out_{'S', 'B', 'E', 'M', 0, 0, 0, 0} {}

void SbemWriter::describe(unsigned int id, const std::string &path, const std::string &format,
                          const std::string &mod, bool long_length)
{
    // A path "X" with format "utf8" gives the body "<PTH>X\n<FRM>utf8" (16 bytes). With the LE16
    // id and the NUL, the descriptor is 19 bytes, so it is written as 00 13 followed by those
    // bytes.
    std::string body = "<PTH>" + path;
    if (!format.empty())
        body += "\n<FRM>" + format;
    if (!mod.empty())
        body += "\n<MOD>" + mod;

    std::vector<uint8_t> descriptor;
    bytes::push16_le(descriptor, id);
    descriptor.insert(descriptor.end(), body.begin(), body.end());
    descriptor.push_back(0);

    out_.push_back(0);
    // A length byte of 0xFF announces an LE32 length. The long form is therefore required from 255
    // bytes up, and callers can force it for shorter descriptors.
    if (long_length || descriptor.size() >= 0xFF) {
        out_.push_back(0xFF);
        const auto length = bytes::le32_bytes(static_cast<uint32_t>(descriptor.size()));
        out_.insert(out_.end(), length.begin(), length.end());
    } else {
        out_.push_back(static_cast<uint8_t>(descriptor.size()));
    }
    out_.insert(out_.end(), descriptor.begin(), descriptor.end());
}

void SbemWriter::describe_raw(unsigned int id, const std::string &body)
{
    // Writes the body as given, without <PTH>, and always with a one-byte length.
    std::vector<uint8_t> descriptor;
    bytes::push16_le(descriptor, id);
    descriptor.insert(descriptor.end(), body.begin(), body.end());
    descriptor.push_back(0);
    out_.push_back(0);
    out_.push_back(static_cast<uint8_t>(descriptor.size()));
    out_.insert(out_.end(), descriptor.begin(), descriptor.end());
}

void SbemWriter::record(unsigned int id, const std::vector<uint8_t> &data, bool long_length)
{
    // Ids from 255 up are escaped as 0xFF followed by an LE16 id; lengths follow the same rule as
    // descriptors.
    if (id >= 0xFF) {
        out_.push_back(0xFF);
        bytes::push16_le(out_, id);
    } else {
        out_.push_back(static_cast<uint8_t>(id));
    }
    if (long_length || data.size() >= 0xFF) {
        out_.push_back(0xFF);
        const auto length = bytes::le32_bytes(static_cast<uint32_t>(data.size()));
        out_.insert(out_.end(), length.begin(), length.end());
    } else {
        out_.push_back(static_cast<uint8_t>(data.size()));
    }
    out_.insert(out_.end(), data.begin(), data.end());
}

std::vector<uint8_t> encode_dive(const Dive &dive)
{
    SbemWriter w;
    const std::string diving = DIVING;
    const std::string sample = SAMPLE;

    w.describe(T_MODE, diving + "DiveMode", "utf8");
    w.record(T_MODE, text(dive.mode));
    w.describe(T_ALGORITHM, diving + "Algorithm", "utf8");
    w.record(T_ALGORITHM, text(dive.algorithm));
    w.describe(T_CONSERVATISM, diving + "Conservatism", "int8");
    // A conservatism of -1 is stored as the byte 0xFF.
    w.record(T_CONSERVATISM, u8(static_cast<unsigned int>(dive.conservatism) & 0xFF));
    w.describe(T_SURFACE, diving + "SurfacePressure", "uint32", "Pa");
    w.record(T_SURFACE, u32(dive.surface_pressure));
    // A value the decoder has no use for.
    w.describe(T_UNKNOWN, diving + "DesaturationTime", "uint32", "s");
    w.record(T_UNKNOWN, u32(7200));

    w.describe(T_GAS_STATE, diving + "Gases+Gas.State", GAS_STATES);
    w.describe(T_GAS_OXYGEN, diving + "Gases.Gas.Oxygen", "uint8", "%");
    w.describe(T_GAS_HELIUM, diving + "Gases.Gas.Helium", "uint8", "%");
    w.describe(T_TANK_SIZE, diving + "Gases.Gas.TankSize", "float32", "l");
    w.describe(T_TANK_PRESSURE, diving + "Gases.Gas.TankFillPressure", "float32", "bar");
    // Each gas adds five records in a fixed order, so the n-th record of every gas id belongs to
    // the same gas.
    for (const Gas &gas : dive.gases) {
        w.record(T_GAS_STATE, u8(gas.state));
        w.record(T_GAS_OXYGEN, u8(gas.oxygen));
        w.record(T_GAS_HELIUM, u8(gas.helium));
        w.record(T_TANK_SIZE, f32(gas.tank_size));
        w.record(T_TANK_PRESSURE, f32(gas.fill_pressure));
    }

    w.describe(T_MAXDEPTH, std::string(HEADER) + "Depth.Max", "float32", "m");
    w.record(T_MAXDEPTH, f32(dive.maxdepth));

    w.describe(T_TIME, "sml.DeviceLog.Samples+Sample.Time", "uint16", "ms");
    w.describe(T_DEPTH, sample + "Depth", "uint16", "cm");
    w.describe(T_TEMPERATURE, sample + "Temperature", "int16", "dC");
    w.describe(T_NDL, sample + "NoDecTime", "int16", "min");
    w.describe(T_CEILING, sample + "Ceiling", "uint16", "cm");
    w.describe(T_TTS, sample + "TimeToSurface", "uint16", "s");
    w.describe(T_CYLINDER, sample + "Cylinders+Cylinder.GasNumber", "uint8");
    w.describe(T_PRESSURE, sample + "Cylinders.Cylinder.Pressure", "uint16", "cbar");
    w.describe(T_GASSWITCH, sample + "Events.GasSwitch.GasNumber", "uint16");
    w.describe(T_NOTIFY_TYPE, sample + "Events+Notify.Type", NOTIFY_TYPES);
    w.describe(T_NOTIFY, sample + "Events.Notify.Active", "bool");
    w.describe(T_WARNING_TYPE, sample + "Events+Warning.Type", WARNING_TYPES);
    w.describe(T_WARNING, sample + "Events.Warning.Active", "bool");
    // Written with the 32-bit length form, as the device does for long texts.
    w.describe(T_ALARM_TYPE, sample + "Events+Alarm.Type", ALARM_TYPES, {}, true);
    w.describe(T_ALARM, sample + "Events.Alarm.Active", "bool");
    w.describe(T_BOOKMARK, sample + "Events.Bookmark.Name", "uint16");
    // Each group-30 record packs the fields of ids 11-16 as six LE16 values, 12 bytes in all. The
    // push order below must follow that list.
    w.describe(T_SAMPLE_GROUP, "11,12,13,14,15,16", {});
    // A group-31 record carries one cylinder byte followed by an LE16 pressure, 3 bytes in all.
    w.describe(T_CYLINDER_GROUP, "17,18", {});

    for (const Sample &s : dive.samples) {
        std::vector<uint8_t> group;
        bytes::push16_le(group, s.interval_ms);
        bytes::push16_le(group, s.depth_cm);
        // Negative values are stored as 16-bit two's complement: -15 dC becomes 0xFFF1.
        bytes::push16_le(group, static_cast<unsigned int>(s.temperature_dc) & 0xFFFF);
        bytes::push16_le(group, static_cast<unsigned int>(s.ndl) & 0xFFFF);
        bytes::push16_le(group, s.ceiling_cm);
        bytes::push16_le(group, s.tts);
        w.record(T_SAMPLE_GROUP, group);

        // A cylinder record is written only for samples that carry a pressure.
        if (s.pressure_cbar) {
            std::vector<uint8_t> cylinder = {static_cast<uint8_t>(s.cylinder)};
            bytes::push16_le(cylinder, *s.pressure_cbar);
            w.record(T_CYLINDER_GROUP, cylinder);
        }
        if (s.gas_switch)
            w.record(T_GASSWITCH, u16(*s.gas_switch));
        for (const Event &e : s.events) {
            unsigned int type_id = T_NOTIFY_TYPE;
            if (e.kind == Event::Kind::warning)
                type_id = T_WARNING_TYPE;
            else if (e.kind == Event::Kind::alarm)
                type_id = T_ALARM_TYPE;
            w.record(type_id, u8(e.type));
            // The active flag relies on the type id plus 1: 20/21, 22/23 and 24/25.
            w.record(type_id + 1, u8(e.active ? 1 : 0));
        }
        if (s.bookmark)
            w.record(T_BOOKMARK, u16(*s.bookmark));
    }
    return w.bytes();
}

// Gives the same "%08X.LOG" name that SuuntoEonSteel::add_dive() stores a log under.
std::string file_name(uint32_t start)
{
    char name[16];
    std::snprintf(name, sizeof(name), "%08X.LOG", static_cast<unsigned int>(start));
    return name;
}

namespace {

// A square profile: down at 18 m/min, a bottom phase, up at 9 m/min with a
// safety stop; samples every 10 s.
std::vector<Sample> profile(unsigned int bottom_cm, unsigned int bottom_s, int temperature_dc)
{
    std::vector<Sample> samples;
    unsigned int depth = 0;
    unsigned int t = 0;
    // Each sample advances the clock 10 s. Temperature falls 1 dC per full 5 m. NDL stays 99 down
    // to 3 m; deeper it is 99 minus the elapsed minutes, never below 1. At t = 600 s and 1840 cm,
    // a 190 dC profile gives 187 dC and an NDL of 89.
    auto add = [&](unsigned int d) {
        Sample s;
        s.depth_cm = d;
        s.temperature_dc = temperature_dc - static_cast<int>(d / 500);
        s.ndl = d > 300 ? static_cast<int>(99 - std::min(98u, t / 60)) : 99;
        samples.push_back(s);
        t += 10;
    };
    while (depth < bottom_cm) {
        // The descent takes 3 m per sample and clamps the last step: 300, 600, …, 1800, then 1840.
        depth = std::min(bottom_cm, depth + 300);
        add(depth);
    }
    // The bottom phase has bottom_s / 10 samples, rounded up: 600 s gives 60.
    for (unsigned int s = 0; s < bottom_s; s += 10)
        add(bottom_cm);
    while (depth > 500) {
        // Steps of 1.5 m clamp onto exactly 500 cm: from 1840, the last steps are 790, 640, 500.
        depth = depth > 150 + 500 ? depth - 150 : 500;
        add(depth);
    }
    // 18 samples hold the 5 m stop for 180 s. A bottom of 5 m or less still gets these samples at
    // 500 cm.
    for (unsigned int s = 0; s < 180; s += 10)
        add(500);
    // The final ascent ends on a 0 cm sample: 350, 200, 50, 0.
    while (depth > 0) {
        depth = depth > 150 ? depth - 150 : 0;
        add(depth);
    }
    return samples;
}

} // namespace

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    // 2024-05-18 09:12:00 UTC: air, one tank with pressure.
    Dive air;
    air.start = 1716023520;
    air.mode = "Air";
    air.gases = {Gas{21, 0, 1, 12.0f, 232.0f}};
    air.samples = profile(1840, 600, 190);
    {
        unsigned int pressure = 21000;
        // The profile has 98 samples, so the pressure falls by 120 cbar per sample from 21000 to
        // 9360 and never goes below zero.
        for (Sample &s : air.samples) {
            s.pressure_cbar = pressure;
            pressure -= 120;
        }
        // Index 78 falls within the safety stop (indices 76-93), and index 94 is the first sample
        // of the final ascent.
        air.samples[air.samples.size() - 20].events.push_back({Event::Kind::notify, 7, true});
        air.samples[air.samples.size() - 4].events.push_back({Event::Kind::notify, 7, false});
    }
    air.maxdepth = 18.4f;
    dives.push_back(air);

    // 2024-05-19 14:30:00 UTC: nitrox, deco gas switch, ascent alarm,
    // bookmark; an 11.1 l tank given in cubic feet.
    Dive nitrox;
    nitrox.start = 1716129000;
    nitrox.mode = "Nitrox";
    nitrox.conservatism = -1;
    nitrox.surface_pressure = 100900;
    nitrox.gases = {Gas{32, 0, 1, 11.1f, 207.0f}, Gas{50, 0, 1, 7.0f, 200.0f}};
    nitrox.samples = profile(3000, 900, 160);
    {
        const size_t n = nitrox.samples.size();
        // The 138-sample profile has its bottom phase at indices 10-99, so the ceiling marks fall
        // on the bottom. The i < n check guards shorter profiles.
        for (size_t i = 40; i < 60 && i < n; ++i) {
            nitrox.samples[i].ndl = -1;
            nitrox.samples[i].ceiling_cm = 300;
            nitrox.samples[i].tts = 240;
        }
        // Index 108 lies in the ascent (indices 100-115), and the alarm is raised at index 103 and
        // cleared at 104. The bookmark at index 20 and the warning at index 10 both fall on the
        // bottom phase.
        nitrox.samples[n - 30].gas_switch = 2;
        nitrox.samples[n - 35].events.push_back({Event::Kind::alarm, 1, true});
        nitrox.samples[n - 34].events.push_back({Event::Kind::alarm, 1, false});
        nitrox.samples[20].bookmark = 1;
        nitrox.samples[10].events.push_back({Event::Kind::warning, 7, true});
    }
    nitrox.maxdepth = 30.0f;
    dives.push_back(nitrox);

    // 2024-05-21 08:05:00 UTC: closed circuit, diluent and oxygen.
    Dive ccr;
    ccr.start = 1716278700;
    ccr.mode = "CCR";
    ccr.conservatism = 2;
    ccr.gases = {Gas{21, 35, 2, 3.0f, 200.0f}, Gas{100, 0, 3, 3.0f, 200.0f}};
    ccr.samples = profile(4500, 1200, 120);
    // The 183-sample profile has its bottom phase at indices 15-134, so indices 60-99 lie entirely
    // on the bottom.
    for (size_t i = 60; i < 100 && i < ccr.samples.size(); ++i) {
        ccr.samples[i].ndl = -1;
        ccr.samples[i].ceiling_cm = 600;
        ccr.samples[i].tts = 600;
    }
    ccr.samples[0].gas_switch = 1;
    ccr.maxdepth = 45.0f;
    dives.push_back(ccr);

    return dives;
}

} // namespace qvsim::eonsteel
