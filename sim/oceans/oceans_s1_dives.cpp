/*
 * Builds dives as lists of profile entries and writes them as the device's text logs and list. leg
 * and stay add ramps and level stretches of samples; builtin_logbook uses them to compose three
 * dives. max_depth and dive_time derive the enddive line's figures from the entries, so the list
 * and each log carry the same summary as the profile.
 */
#include "sim/oceans/oceans_s1_dives.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace qvsim::s1 {

namespace {

std::string format_dive_line(const Dive &dive)
{
    char line[128];
    std::snprintf(line, sizeof line, "dive %u,%u,%u,%" PRId64 "\n", dive.number, dive.mode, dive.oxygen,
                  dive.start);
    return line;
}

std::string format_enddive(const Dive &dive)
{
    char line[64];
    std::snprintf(line, sizeof line, "enddive %u,%u\n", max_depth(dive), dive_time(dive));
    return line;
}

// Appends the samples from one depth to another, step centimetres apart
// (the last one at exactly to).
void leg(Dive &dive, unsigned int from, unsigned int to, unsigned int step, int temperature, unsigned int flags = 0)
{
    if (from < to) {
        for (unsigned int d = from + step; d < to; d += step)
            dive.entries.push_back({d, temperature, flags, 0});
    } else {
        // std::min keeps the unsigned depth from wrapping below zero; leg(500, 0, 100) adds 400,
        // 300, 200 and 100, then 0.
        for (unsigned int d = from - std::min(from, step); d > to; d -= std::min(d, step))
            dive.entries.push_back({d, temperature, flags, 0});
    }
    dive.entries.push_back({to, temperature, flags, 0});
}

void stay(Dive &dive, unsigned int depth, unsigned int count, int temperature, unsigned int flags = 0)
{
    // Over each run of four samples the depth reads depth, +10, depth, -10; near the surface
    // (below 10 cm) the fourth sample keeps the plain depth.
    for (unsigned int i = 0; i < count; i++) {
        // A little swell on the depth.
        unsigned int d = depth;
        if (i % 4 == 1)
            d += 10;
        else if (i % 4 == 3 && depth >= 10)
            d -= 10;
        dive.entries.push_back({d, temperature, flags, 0});
    }
}

} // namespace

unsigned int max_depth(const Dive &dive)
{
    unsigned int m = 0;
    for (const Entry &e : dive.entries)
        m = std::max(m, e.depth_cm);
    return m;
}

unsigned int dive_time(const Dive &dive)
{
    unsigned int t = 0;
    for (const Entry &e : dive.entries) {
        // A sample counts one interval. A pause counts its length rounded down to whole intervals
        // plus one more: 95 s at a 10 s interval gives 100, and 90 s also gives 100.
        if (e.pause == 0)
            t += dive.interval;
        else
            t += (e.pause / dive.interval + 1) * dive.interval;
    }
    return t;
}

std::string encode_log(const Dive &dive)
{
    std::string out = "divelog v1," + std::to_string(dive.interval) + "s/sample\n";
    out += format_dive_line(dive);
    for (const Entry &e : dive.entries) {
        char line[64];
        // A pause line carries only the depth and the pause; its temperature and flags are not
        // written.
        if (e.pause != 0)
            std::snprintf(line, sizeof line, "continue %u,%u\n", e.depth_cm, e.pause);
        else
            std::snprintf(line, sizeof line, "%u,%d,%u\n", e.depth_cm, e.temperature, e.flags);
        out += line;
    }
    out += format_enddive(dive);
    out += "endlog\n";
    return out;
}

std::string encode_list(const std::vector<Dive> &dives)
{
    // The header always names a 10 s interval, whatever the dives' own intervals are.
    std::string out = "divelog v1,10s/sample\n";
    for (const Dive &dive : dives) {
        out += format_dive_line(dive);
        out += format_enddive(dive);
    }
    out += "endlog\n";
    return out;
}

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    // Air to 18 m for half an hour, a safety stop at 5 m.
    Dive air;
    air.number = 1;
    air.oxygen = 21;
    air.start = 1767261600; // 2026-01-01 10:00:00
    leg(air, 0, 1800, 150, 24);
    stay(air, 1800, 150, 22);
    leg(air, 1800, 500, 100, 23);
    stay(air, 500, 18, 23, FLAG_SAFETYSTOP);
    leg(air, 500, 0, 100, 24);
    dives.push_back(air);

    // Nitrox 32 to 30 m, a decompression stop at 6 m, a short surface pause
    // and a few more minutes at 8 m.
    Dive nitrox;
    nitrox.number = 2;
    nitrox.oxygen = 32;
    nitrox.start = 1767355200; // 2026-01-02 12:00:00
    leg(nitrox, 0, 3000, 200, 19);
    stay(nitrox, 3000, 120, 16);
    leg(nitrox, 3000, 600, 100, 18);
    stay(nitrox, 600, 30, 19, FLAG_DECOSTOP);
    stay(nitrox, 600, 6, 19, FLAG_SAFETYSTOP);
    leg(nitrox, 600, 0, 100, 20);
    // A 95 s surface pause that ends at 120 cm, where the next leg starts.
    nitrox.entries.push_back({120, 20, 0, 95});
    leg(nitrox, 120, 800, 150, 20);
    stay(nitrox, 800, 24, 20);
    leg(nitrox, 800, 0, 100, 21);
    dives.push_back(nitrox);

    // Free diving under the ice: three breath holds a second a sample,
    // surface pauses between them.
    Dive freedive;
    freedive.number = 3;
    freedive.mode = 1;
    freedive.oxygen = 21;
    freedive.start = 1767452400; // 2026-01-03 15:00:00
    freedive.interval = 1;
    const unsigned int holds[] = {1200, 1550, 900};
    for (size_t i = 0; i < std::size(holds); i++) {
        // Surface pauses of 95 s and then 120 s come before the second and third holds, each
        // ending at 60 cm.
        if (i != 0)
            freedive.entries.push_back({60, -1, 0, static_cast<unsigned int>(70 + 25 * i)});
        // The first hold starts from the surface at 0 °C, and later holds start from the pause's
        // 60 cm at -1 °C.
        leg(freedive, i == 0 ? 0 : 60, holds[i], 90, i == 0 ? 0 : -1);
        stay(freedive, holds[i], 6, -1);
        leg(freedive, holds[i], 0, 110, 0);
    }
    dives.push_back(freedive);

    return dives;
}

} // namespace qvsim::s1
