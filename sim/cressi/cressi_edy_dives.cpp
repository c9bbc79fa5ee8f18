/*
 * Builds Cressi Edy dive records and a small sample logbook for the simulators. encode writes
 * header fields as decimal digits at the model's nibble offsets, then the samples, the 0xFF end
 * byte and any padding. builtin_logbook fills three Dive values from fixed plans and synthetic
 * profiles, to be passed to encode.
 */
#include "sim/cressi/cressi_edy_dives.h"

#include <stdexcept>

namespace qvsim::edy {

namespace {

constexpr size_t HEADER_SIZE = 32;

// Nibble offsets of each header field; nmixes is the number of oxygen slots.
struct Layout {
    unsigned int year, monthday, hourminute, avgdepth, maxdepth, temperature, divetime, oxygen, nmixes;
};
// Oxygen slots count downward from the oxygen offset, two nibbles apart: for the others 46, 44 and
// 42.
constexpr Layout archimede = {2, 5, 25, 22, 9, 45, 29, 43, 1};
constexpr Layout others = {8, 10, 28, 1, 5, 22, 25, 46, 3};

// An even nibble is the high half of byte n / 2, so nibble 5 is the low half of byte 2.
void put_nibble(std::vector<uint8_t> &record, unsigned int n, unsigned int value)
{
    uint8_t &byte = record[n / 2];
    if (n % 2 == 0)
        byte = static_cast<uint8_t>((byte & 0x0F) | (value & 0x0F) << 4);
    else
        byte = static_cast<uint8_t>((byte & 0xF0) | (value & 0x0F));
}

// k decimal digits of value from nibble n on, most significant first.
void put_digits(std::vector<uint8_t> &record, unsigned int n, unsigned int k, unsigned int value)
{
    // Writes the least significant digit last and keeps only k digits. With k = 3, 182 becomes 1,
    // 8, 2, and 1234 would become 2, 3, 4.
    for (unsigned int i = k; i-- > 0;) {
        put_nibble(record, n + i, value % 10);
        value /= 10;
    }
}

} // namespace

std::vector<uint8_t> encode(const Dive &dive, unsigned int model, unsigned int pad)
{
    const Layout &l = model == MODEL_ARCHIMEDE ? archimede : others;
    if (dive.oxygen.size() > l.nmixes)
        throw std::invalid_argument("more gas mixes than the model's slots");

    std::vector<uint8_t> record(HEADER_SIZE, 0x00);
    put_digits(record, l.year, 2, dive.year % 100);
    // The month gets a single nibble, masked to 4 bits.
    put_nibble(record, l.monthday, dive.month);
    put_digits(record, l.monthday + 1, 2, dive.day);
    put_digits(record, l.hourminute, 2, dive.hour);
    put_digits(record, l.hourminute + 2, 2, dive.minute);
    put_digits(record, l.avgdepth, 3, dive.avgdepth);
    put_digits(record, l.maxdepth, 3, dive.maxdepth);
    put_digits(record, l.temperature, 3, dive.temperature);
    // Edy dive time as minutes in one nibble, then two digits of seconds: 150 s becomes 2 and 30.
    if (model == MODEL_EDY) {
        // Minutes, tens of seconds, seconds.
        put_nibble(record, l.divetime, dive.divetime / 60);
        put_digits(record, l.divetime + 1, 2, dive.divetime % 60);
    } else {
        put_digits(record, l.divetime, 3, dive.divetime);
    }
    for (unsigned int i = 0; i < l.nmixes; ++i) {
        if (i < dive.oxygen.size())
            put_digits(record, l.oxygen - 2 * i, 2, dive.oxygen[i]);
        else
            put_nibble(record, l.oxygen - 2 * i, 0x0F); // an unused slot
    }
    if (model == MODEL_IQ700 && dive.fast_interval)
        record[7] |= 0x40;

    for (const Sample &s : dive.samples) {
        if (s.depth > 999 || s.mix > 3)
            throw std::invalid_argument("sample out of range");
        const unsigned int hundreds = s.depth / 100;
        // Bit 7 marks a six-byte sample, bits 5 to 6 hold the mix and the low bits the hundreds
        // digit. Depth 182 with mix 1 gives 0x21 and then 0x82.
        record.push_back(static_cast<uint8_t>((s.extended ? 0x80 : 0x00) | (s.mix << 5) | hundreds));
        record.push_back(static_cast<uint8_t>(((s.depth / 10) % 10) << 4 | (s.depth % 10)));
        if (s.extended)
            record.insert(record.end(), 4, 0x00);
    }
    record.push_back(0xFF);
    // A pad of 0 or 1 adds nothing. A header with ten samples is 32 + 20 + 1 = 53 bytes, and a pad
    // of 32 brings it to 64.
    while (pad > 1 && record.size() % pad != 0)
        record.push_back(0xFF);
    return record;
}

namespace {

// A square-ish profile to depth (0.1 m) over n samples, with a gas switch
// to mix 1 for the last quarter when switch_mix is set.
std::vector<Sample> profile(unsigned int n, unsigned int depth, bool switch_mix, bool extended_every_tenth)
{
    std::vector<Sample> samples;
    for (unsigned int i = 0; i < n; ++i) {
        unsigned int d;
        // The plans keep n at 50 or more, so n / 5 is never zero. With n = 70 and depth 182, the
        // descent runs 13 to 182 over 14 samples and the ascent from 169 down to 12, while the
        // middle wobbles, as at i = 20: 182 - 18 = 164.
        if (i < n / 5)
            d = depth * (i + 1) / (n / 5);
        else if (i >= n - n / 5)
            d = depth * (n - i) / (n / 5 + 1);
        else
            d = depth - (i % 7) * 3;
        Sample s;
        s.depth = d;
        // The switch covers the last quarter: with n = 60, samples 45 and on use mix 1.
        s.mix = switch_mix && i >= n - n / 4 ? 1 : 0;
        s.extended = extended_every_tenth && i % 10 == 9;
        samples.push_back(s);
    }
    return samples;
}

} // namespace

std::vector<Dive> builtin_logbook(unsigned int model)
{
    const bool edy = model == MODEL_EDY;
    // Only the models with several mix slots get two mixes in the second dive, and so a gas switch
    // there.
    const bool multi = model != MODEL_ARCHIMEDE && model != MODEL_IQ700;
    // Sample interval: the Edy one second, the others 30 seconds.
    const unsigned int interval = edy ? 1 : 30;

    std::vector<Dive> dives;
    struct Plan {
        unsigned int month, day, hour, minute, nsamples, depth, temperature;
        std::vector<unsigned int> oxygen;
    };
    const std::vector<Plan> plans = {
        {3, 14, 9, 5, edy ? 150u : 70u, 182, 214, {21}},
        {7, 2, 14, 41, edy ? 120u : 60u, 255, 187, multi ? std::vector<unsigned int>{32, 50} : std::vector<unsigned int>{32}},
        {11, 23, 10, 12, edy ? 100u : 50u, 124, 246, {}},
    };
    for (const Plan &p : plans) {
        Dive d;
        d.year = 2024;
        d.month = p.month;
        d.day = p.day;
        d.hour = p.hour;
        d.minute = p.minute;
        d.samples = profile(p.nsamples, p.depth, p.oxygen.size() > 1, edy);
        // The Edy records seconds (150 samples give 150 s); the others record minutes, so 70
        // samples at 30 s give 35.
        d.divetime = edy ? p.nsamples * interval : p.nsamples * interval / 60;
        d.maxdepth = p.depth;
        unsigned int sum = 0;
        for (const Sample &s : d.samples)
            sum += s.depth;
        // The average is the integer mean of the sample depths.
        d.avgdepth = sum / static_cast<unsigned int>(d.samples.size());
        d.temperature = p.temperature;
        d.oxygen = p.oxygen;
        dives.push_back(d);
    }
    return dives;
}

} // namespace qvsim::edy
