#include "sim/cressi/cressi_goa_dives.h"

#include "sim/core/bytes.h"

#include <stdexcept>

namespace qvsim::goa {

namespace {

constexpr int NONE = -1;

struct Layout {
    unsigned int headersize;
    int nsamples, samplerate, datetime, divetime;
    int gasmix[3];
    int atmospheric, maxdepth, avgdepth, temperature;
};

// Layouts of the dive data header; the version-4 scuba layout keeps its
// sample count at 2 and its sample rate index at 10, like every other
// layout of the later versions.
constexpr Layout L1 = {90, 10, NONE, 12, 20, {26, 28, NONE}, 30, 73, 75, 77};
constexpr Layout L2 = {92, 10, NONE, 12, 20, {26, 28, NONE}, 30, 73, 75, 77};
constexpr Layout L3 = {92, 10, NONE, 12, 20, {26, 28, 87}, 30, 73, 75, 77};
constexpr Layout L4 = {82, 2, 10, 4, 11, {17, 19, 21}, 23, 66, 68, 70};
constexpr Layout L5 = {83, 2, NONE, 4, 11, {17, 19, 21}, 23, 66, 68, 70};
constexpr Layout F1 = {34, 10, NONE, 12, 20, {NONE, NONE, NONE}, NONE, 23, NONE, 25};
constexpr Layout F2 = {38, 10, NONE, 12, 20, {NONE, NONE, NONE}, NONE, 23, NONE, 25};
constexpr Layout F3 = {27, 2, 10, 4, 11, {NONE, NONE, NONE}, NONE, 15, NONE, 17};
constexpr Layout G1 = {38, 10, NONE, 12, 20, {NONE, NONE, NONE}, 22, 24, 26, 28};
constexpr Layout G2 = {40, 10, NONE, 12, 20, {NONE, NONE, NONE}, 22, 24, 26, 28};
constexpr Layout G3 = {28, 2, 10, 4, 11, {NONE, NONE, NONE}, 13, 15, 17, 19};
constexpr Layout M5 = {28, 2, 10, 4, 22, {NONE, NONE, NONE}, NONE, 16, NONE, 18};

const Layout *const layouts[6][6] = {
    {&L1, &L1, &F1, &G1, nullptr, nullptr}, {&L2, &L2, &F2, &G2, nullptr, nullptr},
    {&L2, &L2, &F2, &G2, nullptr, nullptr}, {&L3, &L3, &F2, &G2, nullptr, nullptr},
    {&L4, &L4, &F3, &G3, nullptr, &M5},     {&L5, &L5, &F3, &G3, nullptr, nullptr},
};

uint16_t crc16(const uint8_t *data, size_t size, uint16_t crc)
{
    for (size_t i = 0; i < size; ++i) {
        crc = static_cast<uint16_t>(crc ^ data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    return crc;
}

} // namespace

void add_depth_gas(Dive &dive, unsigned int depth, unsigned int gas)
{
    dive.words.push_back(static_cast<uint16_t>(((gas & 3) << 11 | (depth & 0x7FF)) << 2));
}

void add_depth(Dive &dive, unsigned int depth)
{
    dive.words.push_back(static_cast<uint16_t>((depth & 0xFFF) << 2 | 1));
}

void add_temperature(Dive &dive, unsigned int temperature)
{
    dive.words.push_back(static_cast<uint16_t>((temperature & 0x3FFF) << 2 | 3));
}

void add_surface(Dive &dive, unsigned int seconds)
{
    dive.words.push_back(static_cast<uint16_t>((seconds & 0x3FFF) << 2 | 2));
}

std::vector<uint8_t> encode(const Dive &dive, unsigned int version)
{
    if (version >= 6 || dive.mode >= 6 || layouts[version][dive.mode] == nullptr)
        throw std::invalid_argument("the data format version does not know the dive mode");
    const Layout &l = *layouts[version][dive.mode];

    std::vector<uint8_t> data(l.headersize, 0x00);
    bytes::put16_le(data, 0, dive.number);
    bytes::put16_le(data, static_cast<size_t>(l.nsamples), static_cast<unsigned int>(dive.words.size()));
    if (l.samplerate != NONE)
        data[static_cast<size_t>(l.samplerate)] = static_cast<uint8_t>(dive.rate);
    const size_t dt = static_cast<size_t>(l.datetime);
    bytes::put16_le(data, dt, dive.year);
    data[dt + 2] = static_cast<uint8_t>(dive.month);
    data[dt + 3] = static_cast<uint8_t>(dive.day);
    data[dt + 4] = static_cast<uint8_t>(dive.hour);
    data[dt + 5] = static_cast<uint8_t>(dive.minute);
    bytes::put16_le(data, static_cast<size_t>(l.divetime), dive.divetime);
    for (size_t i = 0; i < 3 && i < dive.oxygen.size(); ++i) {
        if (l.gasmix[i] != NONE)
            data[static_cast<size_t>(l.gasmix[i]) + 1] = static_cast<uint8_t>(dive.oxygen[i]);
    }
    if (l.atmospheric != NONE)
        bytes::put16_le(data, static_cast<size_t>(l.atmospheric), dive.atmospheric);
    bytes::put16_le(data, static_cast<size_t>(l.maxdepth), dive.maxdepth);
    if (l.avgdepth != NONE)
        bytes::put16_le(data, static_cast<size_t>(l.avgdepth), dive.avgdepth);
    bytes::put16_le(data, static_cast<size_t>(l.temperature), dive.temperature);
    bytes::put16_le(data, l.headersize - 2, crc16(data.data(), l.headersize - 2, 0xFFFF));

    for (uint16_t w : dive.words)
        bytes::push16_le(data, w);
    if (dive.mode == MODE_FREEDIVE_ADV)
        data.insert(data.end(), 13, 0x00);
    return data;
}

std::vector<uint8_t> entry(const Dive &dive, const std::vector<uint8_t> &data, unsigned int version)
{
    const bool group1 = group_of(version) == 1;
    std::vector<uint8_t> e(group1 ? 15 : 23, 0x00);
    bytes::put16_le(e, 0, dive.number);
    e[2] = static_cast<uint8_t>(dive.mode);
    const size_t fp_entry = group1 ? 3 : 17;
    const size_t fp_dive = group1 ? 4 : 12;
    for (size_t i = 0; i < 6; ++i)
        e[fp_entry + i] = data.at(fp_dive + i);
    return e;
}

std::vector<Dive> builtin_logbook(unsigned int version)
{
    std::vector<Dive> dives;
    unsigned int number = 41;

    // A scuba dive with two mixes and temperature words.
    {
        Dive d;
        d.number = number++;
        d.mode = MODE_NITROX;
        d.month = 5, d.day = 17, d.hour = 10, d.minute = 4;
        d.oxygen = {32, 50};
        d.rate = 4; // 5 s
        d.temperature = 218;
        d.atmospheric = 1009;
        const unsigned int n = 60;
        unsigned int sum = 0, max = 0;
        for (unsigned int i = 0; i < n; ++i) {
            unsigned int depth = i < 10 ? (i + 1) * 18 : i >= n - 10 ? (n - i) * 15 : 180 - (i % 5) * 4;
            if (i % 20 == 0)
                add_temperature(d, 218 - i / 10);
            const unsigned int gas = i >= n - 12 ? 1 : 0; // the second mix for the ascent
            if (i % 2 == 0)
                add_depth_gas(d, depth, gas);
            else
                add_depth(d, depth);
            sum += depth;
            max = depth > max ? depth : max;
        }
        d.maxdepth = max;
        d.avgdepth = sum / n;
        d.divetime = n * 5;
        dives.push_back(d);
    }
    // A free dive session with a surface interval.
    {
        Dive d;
        d.number = number++;
        d.mode = MODE_FREEDIVE;
        d.month = 5, d.day = 18, d.hour = 15, d.minute = 30;
        d.rate = 3; // 2 s
        d.temperature = 236;
        unsigned int max = 0;
        for (unsigned int i = 0; i < 20; ++i) {
            const unsigned int depth = i < 10 ? (i + 1) * 12 : (20 - i) * 12;
            add_depth(d, depth);
            max = depth > max ? depth : max;
        }
        add_surface(d, 90);
        for (unsigned int i = 0; i < 10; ++i)
            add_depth(d, i < 5 ? (i + 1) * 10 : (10 - i) * 10);
        d.maxdepth = max;
        d.divetime = 30 * 2 + 90;
        dives.push_back(d);
    }
    // A gauge dive.
    {
        Dive d;
        d.number = number++;
        d.mode = MODE_GAUGE;
        d.month = 6, d.day = 2, d.hour = 9, d.minute = 12;
        d.rate = 4;
        d.temperature = 201;
        d.atmospheric = 1015;
        unsigned int sum = 0, max = 0;
        for (unsigned int i = 0; i < 30; ++i) {
            const unsigned int depth = i < 6 ? (i + 1) * 20 : i >= 24 ? (30 - i) * 20 : 120 + i;
            add_depth(d, depth);
            sum += depth;
            max = depth > max ? depth : max;
        }
        d.maxdepth = max;
        d.avgdepth = sum / 30;
        d.divetime = 30 * 5;
        dives.push_back(d);
    }
    // The version-4 advanced free dive, with its trailer.
    if (version == 4) {
        Dive d;
        d.number = number++;
        d.mode = MODE_FREEDIVE_ADV;
        d.month = 6, d.day = 3, d.hour = 11, d.minute = 45;
        d.rate = 2; // 1 s
        d.temperature = 224;
        unsigned int max = 0;
        for (unsigned int i = 0; i < 24; ++i) {
            const unsigned int depth = i < 12 ? (i + 1) * 15 : (24 - i) * 15;
            add_depth(d, depth);
            max = depth > max ? depth : max;
        }
        d.maxdepth = max;
        d.divetime = 24;
        dives.push_back(d);
    }
    return dives;
}

} // namespace qvsim::goa
