/*
 * Describes each Cochran model's memory layout and builds a device image from dives.
 * encode_profile turns a point-by-point plan into the model's sample bytes, and encode_entry
 * writes the logbook entry pointing at those bytes. build_image lays the profiles one after
 * another around the profile ring and stores each entry in its logbook slot. It finishes with the
 * dive count, end-of-profile pointer and serial in the configuration area. builtin_logbook makes
 * three square dives per model through square_plan and summarize, and builtin_start picks a start
 * near the ring's end.
 */
#include "sim/cochran/cochran_commander_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace qvsim::cochran {

namespace {

// There is one row per model number 0 to 5, looked up by layout(); rows 1 and 2 differ only in
// their model number.
constexpr Layout layouts[] = {
    {0, true, 9600, 512, 0x146, 0x158, 0x15C, 0x10000, 90, 100, 0x1232B, 0x18000},
    {1, true, 115200, 1024, 70, 108, 170, 0, 256, 512, 0x20000, 0x100000},
    {2, true, 115200, 1024, 70, 108, 170, 0, 256, 512, 0x20000, 0x100000},
    {3, false, 850000, 1024, 210, 0x13E, 0x1E6, 0, 512, 256, 0x22000, 0x200000},
    {4, false, 850000, 1024, 210, 0x13E, 0x1E6, 0, 512, 1024, 0x94000, 0x800000},
    {5, false, 850000, 1024, 210, 0x13E, 0x1E6, 0, 512, 1024, 0x94000, 0x1000000},
};

// Identification bytes 0x3D..0x3F of each model.
constexpr uint8_t model_codes[][3] = {
    {0x0A, 0x31, 0x32}, {0x11, 0x32, 0x31}, {0x11, 0x32, 0x32},
    {0x37, 0x33, 0x30}, {0x41, 0x33, 0x30}, {0x32, 0x33, 0x30},
};

// Marks the end pointer of an unclosed dive; relative passes it through unchanged, so it reaches
// the entry as all ones.
constexpr uint32_t UNCLOSED = 0xFFFFFFFF;

// Keeps a computed sample inside one byte: -3 becomes 0 and 300 becomes 255.
unsigned int clamp_byte(long value)
{
    return static_cast<unsigned int>(std::clamp<long>(value, 0, 255));
}

// A pointer as the model stores it (relative to the logbook base).
void put_pointer(const Layout &l, std::vector<uint8_t> &out, size_t at, uint32_t value)
{
    // Word-pair models store the low 16 bits first, then the high 16 bits, each through put16_be.
    // For example, 0x00012345 puts 0x2345 at at and 0x0001 at at+2.
    if (l.word_pair) {
        bytes::put16_be(out, at, value & 0xFFFF);
        bytes::put16_be(out, at + 2, value >> 16);
    } else {
        bytes::put32_le(out, at, value);
    }
}

uint32_t relative(const Layout &l, uint32_t address)
{
    // Entries and the configuration hold addresses as offsets from logbook_begin; for example, an
    // address 0x100 past it is stored as 0x100.
    return address == UNCLOSED ? UNCLOSED : address - l.logbook_begin;
}

uint32_t device_seconds(const Dive &dive)
{
    // The dive's date is read as local time, with tm_isdst -1 letting mktime decide daylight
    // saving, then counted in seconds from DEVICE_EPOCH.
    std::tm tm{};
    tm.tm_year = static_cast<int>(dive.year) - 1900;
    tm.tm_mon = static_cast<int>(dive.month) - 1;
    tm.tm_mday = static_cast<int>(dive.day);
    tm.tm_hour = static_cast<int>(dive.hour);
    tm.tm_min = static_cast<int>(dive.minute);
    tm.tm_sec = static_cast<int>(dive.second);
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return static_cast<uint32_t>(static_cast<int64_t>(t) - DEVICE_EPOCH);
}

unsigned int quarter_feet(double feet)
{
    // Depths in feet become quarter feet kept to 16 bits: 82.0 ft gives 328.
    return static_cast<unsigned int>(std::lround(feet * 4.0)) & 0xFFFF;
}

unsigned int mix_value(double percent)
{
    // Gas percentages are scaled by 256 and kept to 16 bits: 21.0 gives 5376, 32.0 gives 8192 and
    // 50.0 gives 12800.
    return static_cast<unsigned int>(std::lround(percent * 256.0)) & 0xFFFF;
}

} // namespace

const Layout &layout(unsigned int model)
{
    // Each public builder here calls this first, so an unknown model number throws before any
    // output is made.
    if (model >= std::size(layouts))
        throw std::invalid_argument("Cochran models are numbered 0 to 5");
    return layouts[model];
}

std::vector<uint8_t> identification(unsigned int model)
{
    // Called only for its range check, which keeps model inside model_codes.
    layout(model);
    static const char text[] = "(C) Copyright 1996 Cochran Consulting, Inc. Dive computer memory";
    std::vector<uint8_t> id(67, 0x20);
    // The text fills at most bytes 0 to 0x3C, and whatever it leaves short stays 0x20. The model
    // code bytes follow at 0x3D, and the last three bytes are 00 01 02.
    std::copy(text, text + std::min<size_t>(sizeof(text) - 1, 0x3D), id.begin());
    std::copy(model_codes[model], model_codes[model] + 3, id.begin() + 0x3D);
    id[0x40] = 0x00;
    id[0x41] = 0x01;
    id[0x42] = 0x02;
    return id;
}

std::vector<uint8_t> encode_profile(unsigned int model, double start_depth, double start_temp,
                                    const std::vector<Point> &plan)
{
    layout(model);
    std::vector<uint8_t> out;
    // The model 0 profile starts with a temperature byte and a depth byte in half units, then has
    // change bytes per point.
    if (model == 0) {
        long temperature = static_cast<long>(clamp_byte(std::lround(start_temp * 2.0))); // half degrees F
        long depth = static_cast<long>(clamp_byte(std::lround(start_depth * 2.0)));      // half feet
        out.push_back(static_cast<uint8_t>(temperature));
        out.push_back(static_cast<uint8_t>(depth));
        for (const Point &point : plan) {
            out.insert(out.end(), point.events.begin(), point.events.end());
            // Temperature moves in steps of at most 15 half degrees, one byte each, as 0x80 plus
            // 0x10 for a fall. A rise of 20 half degrees gives 8F then 85.
            long dt = std::lround(point.temperature * 2.0) - temperature;
            while (dt != 0) {
                const long step = std::clamp<long>(dt, -15, 15);
                out.push_back(static_cast<uint8_t>(0x80 | (step < 0 ? 0x10 : 0) | std::labs(step)));
                temperature += step;
                dt -= step;
            }
            // Each point then gets exactly one depth byte, with the change clamped to 63 half feet
            // and 0x40 set for an ascent. Only the clamped step is added, so 0 to 40 ft (80 half
            // feet) gives 3F and leaves 17 for the next point.
            const long step = std::clamp<long>(std::lround(point.depth * 2.0) - depth, -63, 63);
            out.push_back(static_cast<uint8_t>((step < 0 ? 0x40 : 0) | std::labs(step)));
            depth += step;
        }
        return out;
    }

    // Models 1 to 5 write, per point, a depth change byte in quarter feet and a temperature byte,
    // plus a third byte on models 3 to 5.
    const bool emc = model >= 3;
    long depth = std::lround(start_depth * 4.0); // quarter feet
    unsigned int i = 0;
    for (const Point &point : plan) {
        out.insert(out.end(), point.events.begin(), point.events.end());
        // A rise of 1 ft is -4 quarter feet and gives 0x44; a descent of 1 ft gives 04.
        const long step = std::clamp<long>(std::lround(point.depth * 4.0) - depth, -63, 63);
        depth += step;
        out.push_back(static_cast<uint8_t>((step < 0 ? 0x40 : 0) | std::labs(step)));
        // A temperature of 78 gives (78 - 20) * 2 = 116, and 71 gives 102.
        out.push_back(static_cast<uint8_t>(clamp_byte(std::lround((point.temperature - 20.0) * 2.0))));
        if (emc) {
            // Samples alternate the low and high byte of ndl minus 1. With ndl 99, even points
            // carry 98 and odd points 0.
            const unsigned int minutes = point.ndl > 0 ? point.ndl - 1 : 0;
            out.push_back(static_cast<uint8_t>(i % 2 == 0 ? minutes & 0xFF : (minutes >> 8) & 0xFF));
        }
        i++;
    }
    return out;
}

std::vector<uint8_t> encode_entry(unsigned int model, const Dive &dive, unsigned int number, unsigned int begin,
                                  unsigned int end)
{
    const Layout &l = layout(model);
    // The entry starts zeroed, and each model case fills only its own offsets. Models 0 and 3 to 5
    // return from the switch; models 1 and 2 break out to the shared tail.
    std::vector<uint8_t> e(l.entry_size, 0x00);
    const uint32_t seconds = device_seconds(dive);
    // Used by the field-by-field dates of models 2 to 5: 2016 gives 16.
    const unsigned int year = dive.year % 100;

    switch (model) {
    case 0:
        bytes::put16_le(e, 0, relative(l, begin));
        // Models 0 and 1 store the start as seconds; models 2 to 5 store the date one byte per
        // field, in their own orders.
        bytes::put32_le(e, 15, seconds);
        bytes::put16_le(e, 20, number);
        bytes::put16_le(e, 49, quarter_feet(dive.maxdepth));
        bytes::put16_le(e, 51, quarter_feet(dive.avgdepth));
        bytes::put16_le(e, 57, dive.divetime);
        e[72] = static_cast<uint8_t>(dive.interval);
        bytes::put16_le(e, 74, mix_value(dive.oxygen[0]));
        bytes::put16_le(e, 76, mix_value(dive.oxygen[1]));
        e[82] = static_cast<uint8_t>(dive.min_temp);
        e[83] = static_cast<uint8_t>(dive.start_temp);
        return e;
    case 1:
        put_pointer(l, e, 0, relative(l, begin));
        bytes::put32_le(e, 8, seconds);
        // For example, 35 minutes adds 2100 seconds to the start.
        bytes::put32_le(e, 12, seconds + dive.divetime * 60); // the end of the dive
        put_pointer(l, e, 28, relative(l, begin));
        e[43] = static_cast<uint8_t>(dive.start_temp);
        bytes::put16_le(e, 54, quarter_feet(dive.start_depth));
        bytes::put16_le(e, 68, number);
        break;
    case 2:
        e[0] = static_cast<uint8_t>(dive.minute);
        e[1] = static_cast<uint8_t>(dive.second);
        e[2] = static_cast<uint8_t>(dive.day);
        e[3] = static_cast<uint8_t>(dive.hour);
        e[4] = static_cast<uint8_t>(year);
        e[5] = static_cast<uint8_t>(dive.month);
        put_pointer(l, e, 6, relative(l, begin));
        put_pointer(l, e, 30, relative(l, begin));
        e[45] = static_cast<uint8_t>(dive.start_temp);
        bytes::put16_le(e, 56, quarter_feet(dive.start_depth));
        bytes::put16_le(e, 70, number);
        break;
    default:
        e[0] = static_cast<uint8_t>(dive.second);
        e[1] = static_cast<uint8_t>(dive.minute);
        e[2] = static_cast<uint8_t>(dive.hour);
        e[3] = static_cast<uint8_t>(dive.day);
        e[4] = static_cast<uint8_t>(dive.month);
        e[5] = static_cast<uint8_t>(year);
        put_pointer(l, e, 6, relative(l, begin));
        put_pointer(l, e, 30, relative(l, begin));
        // Models 3 to 5 store the starting depth scaled by 256 rather than in quarter feet.
        bytes::put16_le(e, 42, static_cast<unsigned int>(std::lround(dive.start_depth * 256.0)) & 0xFFFF);
        e[55] = static_cast<uint8_t>(dive.start_temp);
        bytes::put16_le(e, 86, number);
        e[89] = static_cast<uint8_t>(dive.altitude);
        e[24] = static_cast<uint8_t>(dive.water);
        bytes::put16_le(e, 144, mix_value(dive.oxygen[0]));
        bytes::put16_le(e, 146, mix_value(dive.oxygen[1]));
        bytes::put16_le(e, 164, mix_value(dive.helium[0]));
        bytes::put16_le(e, 166, mix_value(dive.helium[1]));
        // An unclosed dive stores UNCLOSED in place of its end pointer.
        put_pointer(l, e, 256, dive.unclosed ? UNCLOSED : relative(l, end));
        bytes::put16_le(e, 304, dive.divetime);
        bytes::put16_le(e, 306, quarter_feet(dive.maxdepth));
        bytes::put16_le(e, 310, quarter_feet(dive.avgdepth));
        e[403] = static_cast<uint8_t>(dive.min_temp);
        e[407] = static_cast<uint8_t>(dive.max_temp);
        return e;
    }

    // Commander I and II share the rest of their layout.
    e[24] = static_cast<uint8_t>(dive.water);
    e[73] = static_cast<uint8_t>(dive.altitude);
    put_pointer(l, e, 128, dive.unclosed ? UNCLOSED : relative(l, end));
    bytes::put16_le(e, 166, dive.divetime);
    bytes::put16_le(e, 168, quarter_feet(dive.maxdepth));
    bytes::put16_le(e, 170, quarter_feet(dive.avgdepth));
    bytes::put16_le(e, 210, mix_value(dive.oxygen[0]));
    bytes::put16_le(e, 212, mix_value(dive.oxygen[1]));
    e[232] = static_cast<uint8_t>(dive.min_temp);
    e[233] = static_cast<uint8_t>(dive.max_temp);
    return e;
}

Image build_image(unsigned int model, const std::vector<Dive> &dives, uint32_t serial, unsigned int start,
                  unsigned int gap, unsigned int first_number)
{
    const Layout &l = layout(model);
    // start must lie in [profile_begin, profile_end) for advance to keep the cursor on the ring.
    if (start < l.profile_begin || start >= l.profile_end)
        throw std::invalid_argument("the first profile must start inside the profile ring");
    // Model 0 gets no filler bytes between profiles.
    if (model == 0)
        gap = 0;

    Image image;
    image.config.assign(l.config_size, 0x00);
    // Memory reaches up to profile_end and is pre-filled with FF, so any byte no dive or entry
    // writes reads as FF.
    image.memory.assign(l.profile_end, 0xFF);

    const unsigned int ring = l.profile_end - l.profile_begin;
    // Steps an address n bytes around the ring. For example, with a ring from 0x1000 to 0x2000,
    // advancing 0x1FFF by 2 gives 0x1001.
    auto advance = [&](unsigned int address, size_t n) {
        return l.profile_begin + static_cast<unsigned int>((address - l.profile_begin + n) % ring);
    };

    unsigned int cursor = start;
    for (size_t j = 0; j < dives.size(); j++) {
        const Dive &dive = dives[j];
        const unsigned int number = first_number + static_cast<unsigned int>(j);
        const unsigned int begin = cursor;
        for (uint8_t byte : dive.profile) {
            image.memory[cursor] = byte;
            cursor = advance(cursor, 1);
        }
        // end is the address after the last profile byte, taken before the filler, so the entry's
        // end pointer leaves the gap out.
        const unsigned int end = cursor;
        for (unsigned int k = 0; k < gap; k++) {
            // The filler counts 0, 1, 2, and so on, wrapping past 255 through the uint8_t cast.
            image.memory[cursor] = static_cast<uint8_t>(k);
            cursor = advance(cursor, 1);
        }
        const std::vector<uint8_t> entry = encode_entry(model, dive, number, begin, end);
        // The slot is the dive number modulo the entry count, so high numbers reuse slots: with
        // 256 entries, dive 300 goes to slot 44.
        const size_t slot = number % l.entries;
        std::copy(entry.begin(), entry.end(), image.memory.begin() + l.logbook_begin + slot * l.entry_size);
    }

    // The stored count is one past the last dive number: first_number 5 with three dives gives 8.
    // The end-of-profile pointer is the cursor after the last gap.
    const unsigned int count = first_number + static_cast<unsigned int>(dives.size());
    if (l.word_pair)
        bytes::put16_be(image.config, l.cf_dive_count, count);
    else
        bytes::put16_le(image.config, l.cf_dive_count, count);
    put_pointer(l, image.config, l.cf_eop, relative(l, cursor));
    put_pointer(l, image.config, l.cf_serial, serial);
    return image;
}

namespace {

// A square dive with a safety stop: descent at 60 ft/min, the bottom,
// ascent at 30 ft/min to 15 ft, three minutes there, then up; one point per
// interval seconds.
std::vector<Point> square_plan(double bottom, unsigned int bottom_minutes, unsigned int interval, double temp_surface,
                               double temp_bottom)
{
    std::vector<Point> plan;
    // dt is minutes per point: 20 s gives 1/3 minute, so descent moves 20 ft per point and ascent
    // 10 ft.
    const double dt = interval / 60.0; // minutes per point
    double depth = 0.0;
    // The water cools linearly from temp_surface to temp_bottom over the first 30 ft and stays at
    // temp_bottom below that.
    auto temperature = [&](double d) { return temp_surface - (temp_surface - temp_bottom) * std::min(1.0, d / 30.0); };
    auto push = [&](double d) {
        Point p;
        p.depth = d;
        p.temperature = temperature(d);
        plan.push_back(p);
    };
    while (depth < bottom) {
        // The last descent step is clipped to bottom: 82 ft at 20 ft per point gives 20, 40, 60,
        // 80, 82.
        depth = std::min(bottom, depth + 60.0 * dt);
        push(depth);
    }
    // The bottom time becomes a point count truncated toward zero.
    const size_t bottom_points = static_cast<size_t>(bottom_minutes / dt);
    for (size_t k = 0; k < bottom_points; k++)
        push(bottom + ((k / 7) % 2 == 0 ? 0.0 : -1.0));
    while (depth > 15.0) {
        depth = std::max(15.0, depth - 30.0 * dt);
        push(depth);
    }
    // Three minutes at 15 ft, as a truncated point count.
    for (size_t k = 0; k < static_cast<size_t>(3.0 / dt); k++)
        push(15.0);
    while (depth > 0.0) {
        depth = std::max(0.0, depth - 30.0 * dt);
        push(depth);
    }
    return plan;
}

void summarize(Dive &dive, const std::vector<Point> &plan, unsigned int interval)
{
    double sum = 0.0;
    for (const Point &p : plan) {
        // maxdepth is only raised from the value the Dive already holds.
        dive.maxdepth = std::max(dive.maxdepth, p.depth);
        sum += p.depth;
    }
    dive.avgdepth = plan.empty() ? 0.0 : sum / static_cast<double>(plan.size());
    // Dive time rounds up to whole minutes: 100 points of 20 s are 2000 s, which gives 34 minutes.
    dive.divetime = static_cast<unsigned int>((plan.size() * interval + 59) / 60);
}

} // namespace

std::vector<Dive> builtin_logbook(unsigned int model)
{
    layout(model);
    struct Shape {
        unsigned int day, hour, minute;
        double bottom;       // feet
        unsigned int minutes; // at the bottom
        double o2;
    };
    // TM dives keep 20-second samples and last half an hour; the others
    // record every second and keep to short training dives.
    const bool tm = model == 0;
    const Shape shapes[] = {
        {tm ? 12u : 3u, 9, 30, tm ? 82.0 : 40.0, tm ? 14u : 2u, 21.0},
        {tm ? 12u : 3u, 13, 5, tm ? 64.0 : 33.0, tm ? 18u : 1u, 32.0},
        {tm ? 13u : 4u, 10, 45, tm ? 98.0 : 52.0, tm ? 10u : 2u, 21.0},
    };

    std::vector<Dive> dives;
    for (size_t k = 0; k < std::size(shapes); k++) {
        const Shape &s = shapes[k];
        const unsigned int interval = tm ? 20 : 1;
        // The bottom temperature falls by one per dive: 71, 70, 69.
        std::vector<Point> plan = square_plan(s.bottom, s.minutes, interval, 78.0, 71.0 - static_cast<double>(k));

        // Events at the deepest point and on the way up.
        const size_t deepest = static_cast<size_t>(
            std::max_element(plan.begin(), plan.end(), [](const Point &a, const Point &b) { return a.depth < b.depth; }) -
            plan.begin());
        plan[deepest].events.push_back(0xC4); // maximum depth reached
        if (k == 2) {
            // An ascent warning on the first ascent step, a ceiling that
            // comes and goes, and (on the EMC) the second mix for the stop.
            const size_t up = std::min(plan.size() - 1, deepest + (tm ? 2 : 40));
            plan[up].events.push_back(0xC1);
            plan[std::min(plan.size() - 1, up + 1)].events.push_back(0xE1);
            // The TM's ceiling codes stand alone; the others carry the
            // stop time in minutes - 1 in their last two bytes.
            const std::vector<uint8_t> deeper = tm ? std::vector<uint8_t>{0xAB} : std::vector<uint8_t>{0xAB, 0, 0, 2, 0};
            const std::vector<uint8_t> shallower =
                tm ? std::vector<uint8_t>{0xAD} : std::vector<uint8_t>{0xAD, 0, 0, 0, 0};
            auto &at_deeper = plan[std::min(plan.size() - 1, up + 2)].events;
            at_deeper.insert(at_deeper.end(), deeper.begin(), deeper.end());
            auto &at_shallower = plan[std::min(plan.size() - 1, up + 4)].events;
            at_shallower.insert(at_shallower.end(), shallower.begin(), shallower.end());
            if (!tm)
                plan[std::min(plan.size() - 1, up + 6)].events.push_back(0xCD);
        }
        // The value is 99 at 30 ft or shallower. Deeper points count down by one from 99 to a
        // floor of 5, and the count is not reset by shallower points in between.
        if (model >= 3) {
            unsigned int ndl = 99;
            for (Point &p : plan) {
                p.ndl = p.depth > 30.0 ? std::max(5u, ndl) : 99;
                if (p.depth > 30.0 && ndl > 5)
                    ndl--;
            }
        }
        plan.back().events.push_back(0xA8); // at the surface

        Dive dive;
        dive.year = 2016;
        dive.month = 7;
        dive.day = s.day;
        dive.hour = s.hour;
        dive.minute = s.minute;
        dive.second = 0;
        dive.interval = interval;
        dive.start_temp = 78;
        // Stored with the same (degrees - 20) * 2 scale as the samples: 71 - k gives 102, 100 and
        // 98, and 78 gives 116.
        dive.min_temp = static_cast<unsigned int>(std::lround((71.0 - static_cast<double>(k) - 20.0) * 2.0));
        dive.max_temp = static_cast<unsigned int>(std::lround((78.0 - 20.0) * 2.0));
        dive.start_depth = 0.0;
        // The middle dive has its own water and altitude bytes. The last dive has 50 as its second
        // oxygen value and, on models 3 to 5, 10 as its first helium value.
        dive.water = k == 1 ? 0 : 2;
        dive.altitude = k == 1 ? 4 : 0;
        dive.oxygen[0] = s.o2;
        dive.oxygen[1] = k == 2 ? 50.0 : s.o2;
        if (model >= 3 && k == 2)
            dive.helium[0] = 10.0;
        summarize(dive, plan, interval);
        // The profile starts at the surface at 78, matching start_temp.
        dive.profile = encode_profile(model, 0.0, 78.0, plan);
        dives.push_back(std::move(dive));
    }
    return dives;
}

unsigned int builtin_start(unsigned int model)
{
    // build_image accepts this start only while the offset is smaller than the profile ring.
    const Layout &l = layout(model);
    // About one and a half of the built-in profiles fit before the end.
    return l.profile_end - (model == 0 ? 160 : model <= 2 ? 900 : 1200);
}

} // namespace qvsim::cochran
