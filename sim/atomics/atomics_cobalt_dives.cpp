/*
 * Builds Cobalt dive records in the device's format and a sample logbook for the simulator. encode
 * sizes a zero-filled buffer for the header, the mixes, the skipped 6-byte records and the
 * samples, then writes each field at its fixed offset. answer appends the 16-bit byte sum the
 * device sends after a record. builtin_logbook builds three dives whose samples come from profile
 * and then adjusts individual samples for events and gas switches. The dives are returned oldest
 * first, the order CobaltResponder expects.
 */
#include "sim/atomics/atomics_cobalt_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>

namespace qvsim::cobalt {

namespace {

constexpr size_t HEADER_SIZE = 228;
constexpr size_t MIX_SIZE = 18;
constexpr size_t RECORD_SIZE = 6;
constexpr size_t SAMPLE_SIZE = 16;

} // namespace

unsigned int checksum(const uint8_t *data, size_t size)
{
    // The sum is kept to 16 bits; bytes FF FF FF add up to 765, which is 0x02FD.
    unsigned int sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += data[i];
    return sum & 0xFFFF;
}

std::vector<uint8_t> encode(const Dive &dive)
{
    using bytes::put16_le;
    // For the built-in air dive the size is 228 + 1*18 + 2*6 + 40*16 = 898 bytes. Zero filling
    // leaves every field that is not written, including the 6-byte records, at zero.
    std::vector<uint8_t> out(HEADER_SIZE + dive.mixes.size() * MIX_SIZE + dive.records * RECORD_SIZE +
                                 dive.samples.size() * SAMPLE_SIZE,
                             0x00);
    // A model-specific prefix the host does not decode.
    out[0] = 0x01;
    out[1] = 0x02;
    // The year is written low byte first, at offsets 20 and 21.
    put16_le(out, 20, static_cast<unsigned int>(dive.year));
    out[22] = static_cast<uint8_t>(dive.month);
    out[23] = static_cast<uint8_t>(dive.day);
    out[24] = static_cast<uint8_t>(dive.hour);
    out[25] = static_cast<uint8_t>(dive.minute);
    out[26] = dive.interval;
    out[27] = dive.surface_temperature;
    out[36] = dive.divemode;
    put16_le(out, 38, dive.atmospheric);
    out[42] = static_cast<uint8_t>(dive.mixes.size());
    out[43] = static_cast<uint8_t>(dive.records);
    put16_le(out, 80, static_cast<unsigned int>(dive.samples.size()));

    // When no pressure is given, the largest sample pressure is used; for the air dive that is
    // 1012 + 1850 = 2862 mbar, reached at sample 5.
    unsigned int maxpressure = dive.maxpressure;
    if (maxpressure == 0) {
        for (const Sample &sample : dive.samples)
            maxpressure = std::max(maxpressure, sample.pressure);
    }
    unsigned int divetime = dive.divetime;
    // The sample time is rounded up to whole minutes: 40 samples at 20 s make 800 s, and (800 +
    // 59) / 60 = 14.
    if (divetime == 0)
        divetime = static_cast<unsigned int>((dive.samples.size() * dive.interval + 59) / 60);
    put16_le(out, 86, maxpressure);
    put16_le(out, 88, divetime);

    // Mixes start right after the 228-byte header, 18 bytes apart. Bytes 1, 3, 16 and 17 of each
    // mix stay zero.
    size_t at = HEADER_SIZE;
    for (const Mix &mix : dive.mixes) {
        out[at + 0] = mix.id;
        out[at + 2] = mix.volume_type;
        out[at + 4] = mix.oxygen;
        out[at + 5] = mix.helium;
        put16_le(out, at + 6, mix.begin);
        put16_le(out, at + 8, mix.volume);
        put16_le(out, at + 10, mix.workpressure);
        put16_le(out, at + 12, mix.primary ? 1 : 0);
        put16_le(out, at + 14, mix.end);
        at += MIX_SIZE;
    }
    // The records area is skipped, so its bytes stay zero.
    at += dive.records * RECORD_SIZE;
    // Only offsets 0-5, 8 and 11 of each 16-byte sample are written; the rest stay zero.
    for (const Sample &sample : dive.samples) {
        put16_le(out, at + 0, sample.pressure);
        put16_le(out, at + 2, sample.tank);
        out[at + 4] = sample.mix;
        out[at + 5] = sample.ndl;
        out[at + 8] = sample.temperature;
        out[at + 11] = sample.flags;
        at += SAMPLE_SIZE;
    }
    return out;
}

std::vector<uint8_t> answer(const std::vector<uint8_t> &record)
{
    std::vector<uint8_t> out = record;
    bytes::push16_le(out, checksum(record.data(), record.size()));
    return out;
}

namespace {

// Samples of a dive to depth (mbar above the surface) with a bottom phase;
// the tank pressure falls by drop psi per sample.
std::vector<Sample> profile(unsigned int atmospheric, unsigned int bottom, unsigned int count, uint8_t mix,
                            unsigned int tank, unsigned int drop, uint8_t temperature)
{
    std::vector<Sample> samples;
    for (unsigned int i = 0; i < count; ++i) {
        Sample sample;
        unsigned int depth;
        // There are three phases. The first 6 samples descend in sixths to the bottom depth. The
        // last 8 samples rise in ninths. In between, the depth wavers below the bottom by i*37 %
        // 150. For the air dive (bottom 1850, 40 samples), sample 10 is at 1780, sample 32 at 1644
        // and sample 39 at 205.
        if (i < 6)
            depth = bottom * (i + 1) / 6;
        else if (i + 8 >= count)
            depth = bottom * (count - i) / 9;
        else
            depth = bottom - (i * 37 % 150);
        sample.pressure = atmospheric + depth;
        // The tank pressure falls linearly; the air dive ends at 3000 - 39*50 = 1050 psi, and the
        // other built-in dives also stay above zero.
        sample.tank = tank - i * drop;
        sample.mix = mix;
        // NDL reads 99 while descending, then 60 - i with a floor of 5: 54 at sample 6, and 5 from
        // sample 55 on.
        sample.ndl = static_cast<uint8_t>(i < 6 ? 99 : std::max(5u, 60u - i));
        // The temperature drops by i/2 (up to 2) during the descent, then stays 3 below the start:
        // 74 becomes 71 for the air dive.
        sample.temperature = static_cast<uint8_t>(temperature - (i < 6 ? i / 2 : 3));
        samples.push_back(sample);
    }
    return samples;
}

} // namespace

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    Dive air;
    air.year = 2014, air.month = 7, air.day = 12, air.hour = 9, air.minute = 15;
    air.interval = 20;
    air.surface_temperature = 79;
    air.atmospheric = 1012;
    air.records = 2;
    // Fields in order are id, volume type, O2, He, start, volume, working pressure, primary, end:
    // a type-1 imperial tank of 80 cuft at 3000 psi, used from 3000 down to 900 psi.
    air.mixes = {Mix{1, 1, 21, 0, 3000, 80, 3000, true, 900}};
    air.samples = profile(air.atmospheric, 1850, 40, 1, 3000, 50, 74);
    air.samples[30].flags = FLAG_ASCENT;
    dives.push_back(air);

    Dive nitrox;
    nitrox.year = 2014, nitrox.month = 7, nitrox.day = 12, nitrox.hour = 13, nitrox.minute = 40;
    nitrox.interval = 30;
    nitrox.surface_temperature = 81;
    nitrox.atmospheric = 1010;
    // Volume type 3 is metric, so 120 stands for 12.0 l of water; the working pressure is left at
    // 0.
    nitrox.mixes = {Mix{3, 3, 32, 0, 3045, 120, 0, true, 1015}};
    nitrox.samples = profile(nitrox.atmospheric, 1420, 30, 3, 3045, 60, 76);
    dives.push_back(nitrox);

    Dive trimix;
    trimix.year = 2015, trimix.month = 3, trimix.day = 2, trimix.hour = 10, trimix.minute = 5;
    trimix.interval = 20;
    trimix.surface_temperature = 64;
    trimix.atmospheric = 1015;
    trimix.records = 1;
    trimix.mixes = {Mix{1, 2, 21, 35, 3400, 100, 3442, true, 1100}, Mix{2, 1, 50, 0, 3000, 40, 3000, false, 1900}};
    trimix.samples = profile(trimix.atmospheric, 4900, 48, 1, 3400, 45, 58);
    // Deco from sample 20 on, the switch to the deco gas at 38, clear at 44.
    for (size_t i = 20; i < 44; ++i)
        trimix.samples[i].ndl = 0;
    // Flags are assigned rather than combined, so each of these samples carries only the flags
    // given here.
    trimix.samples[20].flags = FLAG_DECO;
    trimix.samples[25].flags = FLAG_CEILING;
    trimix.samples[36].flags = FLAG_ASCENT | FLAG_PO2;
    // From sample 38 on, the samples report the deco gas and hold the tank pressure at sample 37's
    // value, 3400 - 37*45 = 1735 psi.
    for (size_t i = 38; i < trimix.samples.size(); ++i) {
        trimix.samples[i].mix = 2;
        trimix.samples[i].tank = trimix.samples[37].tank;
    }
    dives.push_back(trimix);

    return dives;
}

} // namespace qvsim::cobalt
