/*
 * Builds the byte images the simulated Nemo, Puck and Darwin serve. For Nemo and Puck,
 * nemo_logbook makes the dives, and build_nemo_memory encodes each one with encode_nemo. It lays
 * them oldest first into a profile ring that wraps at its end, and copies the newest freedive
 * series' profiles from encode_sessions into a freedive area. For the Darwin, darwin_memory splits
 * each encode_darwin record into a fixed logbook slot and a profile in its ring. Nemo records are
 * little-endian and Darwin records big-endian.
 */
#include "sim/mares/mares_nemo_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <stdexcept>

namespace qvsim::mares {

namespace {

using bytes::put16_be;
using bytes::put16_le;

// The mode byte that marks a freedive series: 3 on models 1, 4, 7 and 19, and 2 on every other
// model.
unsigned int freedive_mode(unsigned int model)
{
    return (model == 1 || model == 4 || model == 7 || model == 19) ? 3 : 2;
}

// Each depth is the least of a rise of maxdepth/3 per sample, a fall of maxdepth/4 per sample
// counted from the end, and maxdepth. For example, 30 samples to 214 give 71, 142, 214, then 214
// up to sample 26, then 160, 107, 53.
std::vector<NemoSample> profile(unsigned int count, unsigned int maxdepth, unsigned int extra)
{
    std::vector<NemoSample> samples;
    for (unsigned int i = 0; i < count; ++i) {
        NemoSample s;
        s.depth = std::min({(i + 1) * maxdepth / 3, (count - i) * maxdepth / 4, maxdepth});
        s.extra = extra;
        samples.push_back(s);
    }
    return samples;
}

} // namespace

std::vector<uint8_t> encode_nemo(const NemoDive &dive, unsigned int model)
{
    // A freedive series gets a 28-byte header, no extra block and 6-byte apnea entries. A scuba
    // dive gets a 53-byte header and 5-, 3- or 2-byte samples, for extra blocks of 12, 7 or any
    // other size.
    const bool freedive = dive.mode == freedive_mode(model);
    const unsigned int header = freedive ? 28 : 53;
    const unsigned int extra = freedive ? 0 : dive.extra;
    const unsigned int samplesize = freedive ? 6 : extra == 12 ? 5 : extra == 7 ? 3 : 2;
    const unsigned int count = static_cast<unsigned int>(freedive ? dive.apneas.size() : dive.samples.size());
    // The length counts its own two bytes: 30 two-byte samples with no extra block give 2 + 60 +
    // 53 = 115.
    const size_t length = 2 + static_cast<size_t>(count) * samplesize + header + extra;
    std::vector<uint8_t> out(length, 0);
    put16_le(out, 0, static_cast<unsigned int>(length));

    size_t offset = 2;
    if (freedive) {
        for (const NemoApnea &a : dive.apneas) {
            put16_le(out, offset, a.maxdepth);
            // Each time is stored as a seconds byte followed by a minutes byte, so 125 s is stored
            // as 5, 2.
            out[offset + 2] = static_cast<uint8_t>(a.divetime % 60);
            out[offset + 3] = static_cast<uint8_t>(a.divetime / 60);
            out[offset + 4] = static_cast<uint8_t>(a.surftime % 60);
            out[offset + 5] = static_cast<uint8_t>(a.surftime / 60);
            offset += samplesize;
        }
    } else {
        for (const NemoSample &s : dive.samples) {
            // Depth takes bits 0 to 10 and bit 11 stays clear. Deco is bit 12, ceiling bit 13, and
            // alarms bits 14 and 15. encode_darwin packs deco and ceiling one bit lower and gives
            // alarms three bits.
            put16_le(out, offset,
                     (s.depth & 0x07FF) | (s.deco ? 1u : 0u) << 12 | (s.ceiling ? 1u : 0u) << 13 |
                         (s.alarms & 0x03) << 14);
            if (samplesize > 2)
                out[offset + 2] = static_cast<uint8_t>(s.extra);
            offset += samplesize;
        }
    }

    // The header follows the last entry. Its fields are placed from its start h, except the date,
    // entry count and mode, which both layouts keep in the last eight bytes.
    const size_t h = offset;
    const size_t end = h + header;
    if (freedive) {
        out[h + 17] = static_cast<uint8_t>(dive.temperature);
        put16_le(out, h + 18, dive.maxdepth);
    } else {
        out[h + 10] = static_cast<uint8_t>(dive.oxygen);
        out[h + 42] = static_cast<uint8_t>(dive.temperature);
        put16_le(out, h + 43, dive.maxdepth);
    }
    out[end - 8] = static_cast<uint8_t>(dive.year - 2000);
    out[end - 7] = static_cast<uint8_t>(dive.month);
    out[end - 6] = static_cast<uint8_t>(dive.day);
    out[end - 5] = static_cast<uint8_t>(dive.hour);
    out[end - 4] = static_cast<uint8_t>(dive.minute);
    put16_le(out, end - 3, count);
    out[end - 1] = static_cast<uint8_t>(dive.mode);

    // A 12-byte block leaves byte end + 8 zero before the three marker bytes that close every
    // non-empty block. A 7-byte block puts its two words right before those markers.
    if (extra == 12) {
        put16_le(out, end + 0, dive.volume);
        put16_le(out, end + 2, dive.workpressure);
        put16_le(out, end + 4, dive.beginpressure);
        put16_le(out, end + 6, dive.endpressure);
    } else if (extra == 7) {
        put16_le(out, end + 0, dive.beginpressure);
        put16_le(out, end + 2, dive.endpressure);
    }
    if (extra != 0) {
        out[length - 3] = 0xAA;
        out[length - 2] = 0xBB;
        out[length - 1] = 0xCC;
    }
    return out;
}

std::vector<uint8_t> encode_sessions(const NemoDive &dive)
{
    // Each apnea's depths go out as 16-bit words followed by a zero word. An apnea without a
    // profile adds only the zero word, so an older series still takes six bytes. The logbook's
    // depths are at least 1, so the zero word can only be a terminator.
    std::vector<uint8_t> out;
    for (const NemoApnea &a : dive.apneas) {
        for (unsigned int depth : a.profile)
            bytes::push16_le(out, depth);
        bytes::push16_le(out, 0);
    }
    return out;
}

// Needs begin <= end <= size. Bytes below begin are zeroed and hold the model byte, the big-endian
// serial number at 8 and the ring's next write position at 0x6B. Everything else starts as 0xFF.
std::vector<uint8_t> build_nemo_memory(unsigned int model, uint32_t size, uint32_t begin, uint32_t end,
                                       uint32_t freedives, const std::vector<NemoDive> &dives, unsigned int serial)
{
    std::vector<uint8_t> memory(size, 0xFF);
    std::fill(memory.begin(), memory.begin() + begin, 0);
    memory[1] = static_cast<uint8_t>(model);
    put16_be(memory, 8, serial);

    std::vector<std::vector<uint8_t>> images;
    for (const NemoDive &dive : dives)
        images.push_back(encode_nemo(dive, model));
    // The start is chosen so the second image crosses the ring's end halfway. On model 0 the
    // oldest series takes 48 bytes and the air dive 115, so writing starts at 0x3400 - (48 + 57) =
    // 0x3397, and the air dive's 58th byte lands at begin.
    uint32_t position = end;
    if (!images.empty())
        position -= static_cast<uint32_t>(images[0].size() + (images.size() > 1 ? images[1].size() / 2 : 0));
    if (position < begin)
        position = begin;
    for (const std::vector<uint8_t> &image : images) {
        for (uint8_t byte : image) {
            memory[position] = byte;
            // Wraps from end - 1 back to begin. After the loop, position is the byte after the
            // newest record, which is the value stored at 0x6B.
            position = position + 1 == end ? begin : position + 1;
        }
    }
    put16_le(memory, 0x6B, position);

    // The newest series' profiles at the start of the freedive area.
    for (auto it = dives.rbegin(); it != dives.rend() && freedives < size; ++it) {
        if (it->mode == freedive_mode(model)) {
            const std::vector<uint8_t> sessions = encode_sessions(*it);
            if (freedives + sessions.size() > size)
                throw std::invalid_argument("the series' profiles do not fit the freedive area");
            std::copy(sessions.begin(), sessions.end(), memory.begin() + freedives);
            break;
        }
    }
    return memory;
}

std::vector<NemoDive> nemo_logbook(unsigned int model)
{
    // gauge is whichever of 2 and 3 is not the freedive mode. The extra block is 7 bytes on model
    // 19, 12 on model 4 and absent elsewhere.
    const unsigned int fd = freedive_mode(model);
    const unsigned int gauge = fd == 2 ? 3 : 2;
    const unsigned int extra = model == 19 ? 7 : model == 4 ? 12 : 0;
    std::vector<NemoDive> dives;

    NemoDive air;
    air.year = 2011, air.month = 8, air.day = 12, air.hour = 9, air.minute = 5;
    air.mode = 0;
    air.maxdepth = 214;
    air.temperature = 22;
    // On model 19 the 7-byte branch below replaces each sample's extra with a pressure falling 4
    // per sample from 200, so the 30th sample reads 84. On other models the value 3 reaches the
    // record only through model 4's 5-byte samples.
    air.samples = profile(30, 214, model == 19 ? 0 : 3);
    air.samples[12].alarms = 1;
    air.samples[13].ceiling = true;
    air.samples[14].deco = true;
    air.extra = extra;
    if (extra == 12) {
        air.volume = 120, air.workpressure = 0xFFFF, air.beginpressure = 20000, air.endpressure = 8000;
    } else if (extra == 7) {
        air.beginpressure = 200, air.endpressure = 60;
        for (size_t i = 0; i < air.samples.size(); ++i)
            air.samples[i].extra = static_cast<unsigned int>(200 - i * 4);
    }
    dives.push_back(air);

    // Two freedive series: the older one's profiles are gone (the device
    // keeps those of the newest series only, where it has room for them).
    const bool area = !(model == 4 || model == 7 || model == 19);
    const unsigned int resolution = model == 18 ? 1 : 4;
    for (unsigned int n = 0; n < 2; ++n) {
        NemoDive series;
        series.year = 2011, series.month = 8, series.day = 11 + n, series.hour = 15, series.minute = 40 + n;
        series.mode = fd;
        series.temperature = 24 - static_cast<int>(n);
        const unsigned int depths[] = {96 + n * 10, 184, 131};
        const unsigned int times[] = {38, 61 + n, 47};
        const unsigned int surfaces[] = {0, 125, 140};
        series.maxdepth = 184;
        for (size_t i = 0; i < 3; ++i) {
            NemoApnea a{depths[i], times[i], surfaces[i], {}};
            if (n == 1 && area) {
                // The profile rises linearly to the depth at half time and comes back. For 106 dm
                // over 38 s at 4 s steps there are 10 values: the first is 4 * 106 / 19 = 22, the
                // fifth (t = 20) is 18 * 106 / 19 = 100, and the last would be 0 and is raised to
                // 1.
                const unsigned int count = model == 18 ? times[i] : (times[i] + 3) / 4;
                const unsigned int half = times[i] / 2;
                for (unsigned int k = 0; k < count; ++k) {
                    const unsigned int t = std::min((k + 1) * resolution, times[i]);
                    a.profile.push_back(std::max(1u, (t <= half ? t : times[i] - t) * depths[i] / std::max(1u, half)));
                }
            }
            series.apneas.push_back(a);
        }
        // Putting the first series in front keeps the list oldest first: older series, air dive,
        // newer series, then the dive added below.
        if (n == 0)
            dives.insert(dives.begin(), series);
        else
            dives.push_back(series);
    }

    NemoDive other;
    other.year = 2011, other.month = 8, other.day = 13, other.hour = 10, other.minute = 30;
    other.mode = model == 18 ? gauge : 1; // the Apneist logs a gauge dive, the others nitrox
    other.oxygen = 32;
    other.maxdepth = 167;
    other.temperature = 19;
    other.samples = profile(24, 167, model == 19 ? 0 : 2);
    other.extra = extra;
    if (extra == 12) {
        other.volume = 80, other.workpressure = 3000, other.beginpressure = 20700, other.endpressure = 9000;
    } else if (extra == 7) {
        other.beginpressure = 210, other.endpressure = 90;
        for (size_t i = 0; i < other.samples.size(); ++i)
            other.samples[i].extra = static_cast<unsigned int>(210 - i * 5);
    }
    dives.push_back(other);
    return dives;
}

std::vector<uint8_t> nemo_memory(unsigned int model)
{
    // Model 18's ring ends at 0x800 with its freedive area starting there. The other Nemo models
    // ring up to 0x3400, with the area from there to 0x4000.
    if (model == 18)
        return build_nemo_memory(model, 0x4000, 0x70, 0x800, 0x800, nemo_logbook(model), 2718);
    return build_nemo_memory(model, 0x4000, 0x70, 0x3400, 0x3400, nemo_logbook(model), 2718);
}

std::vector<uint8_t> puck_memory(unsigned int model)
{
    // Model 1 matches the Nemo layout. The other models ring up to the memory's end (32 KiB on
    // models 4 and 19, 16 KiB otherwise), so they have no freedive area.
    switch (model) {
    case 1:
        return build_nemo_memory(model, 0x4000, 0x70, 0x3400, 0x3400, nemo_logbook(model), 3141);
    case 4:
    case 19:
        return build_nemo_memory(model, 0x8000, 0x70, 0x8000, 0x8000, nemo_logbook(model), 3141);
    default:
        return build_nemo_memory(model, 0x4000, 0x70, 0x4000, 0x4000, nemo_logbook(model), 3141);
    }
}

std::vector<uint8_t> encode_darwin(const NemoDive &dive, unsigned int model)
{
    // The Darwin Air (model 1) has a 60-byte entry that adds volume and pressures, and 3-byte
    // samples. Model 0 has a 52-byte entry and 2-byte samples.
    const unsigned int entry = model == 1 ? 60 : 52;
    const unsigned int samplesize = model == 1 ? 3 : 2;
    std::vector<uint8_t> out(entry + dive.samples.size() * samplesize, 0);
    put16_be(out, 0, dive.year);
    out[2] = static_cast<uint8_t>(dive.month);
    out[3] = static_cast<uint8_t>(dive.day);
    out[4] = static_cast<uint8_t>(dive.hour);
    out[5] = static_cast<uint8_t>(dive.minute);
    put16_be(out, 6, static_cast<unsigned int>(dive.samples.size()));
    put16_be(out, 8, dive.maxdepth);
    out[10] = static_cast<uint8_t>(dive.temperature);
    out[12] = static_cast<uint8_t>(dive.mode);
    out[14] = static_cast<uint8_t>(dive.oxygen);
    if (model == 1) {
        put16_be(out, 19, dive.volume);
        put16_be(out, 23, dive.beginpressure);
        put16_be(out, 25, dive.endpressure);
    }
    size_t offset = entry;
    for (const NemoSample &s : dive.samples) {
        put16_be(out, offset,
                 (s.depth & 0x07FF) | (s.deco ? 1u : 0u) << 11 | (s.ceiling ? 1u : 0u) << 12 |
                     (s.alarms & 0x07) << 13);
        if (samplesize == 3)
            out[offset + 2] = static_cast<uint8_t>(s.extra);
        offset += samplesize;
    }
    return out;
}

std::vector<NemoDive> darwin_logbook(unsigned int model)
{
    std::vector<NemoDive> dives;
    const unsigned int modes[] = {0, 2, 1};
    const unsigned int depths[] = {187, 243, 92};
    for (unsigned int i = 0; i < 3; ++i) {
        NemoDive d;
        d.year = 2013, d.month = 9, d.day = 20 + i, d.hour = 10 + i, d.minute = 12 * i;
        d.mode = modes[i];
        d.oxygen = 36;
        d.maxdepth = depths[i];
        d.temperature = 18 + static_cast<int>(i);
        d.samples = profile(27 + 3 * i, depths[i], 4);
        d.volume = 150;
        d.beginpressure = 210;
        // The end pressure drops 4 per three samples: 27 samples give 210 - 36 = 174.
        d.endpressure = 210 - (27 + 3 * i + 2) / 3 * 4;
        if (i == 1) {
            d.samples[10].deco = true;
            d.samples[11].ceiling = true;
            d.samples[12].alarms = 5;
        }
        dives.push_back(d);
    }
    (void)model;
    return dives;
}

std::vector<uint8_t> darwin_memory(unsigned int model, const std::vector<NemoDive> &dives, unsigned int serial)
{
    // Each ring begins right after 50 logbook slots starting at 0x100, which end at 0xCB8 and
    // 0xB28. The Air's ring stops at 0x3FFF, so the memory's last byte stays outside it.
    const unsigned int entry = model == 1 ? 60 : 52;
    const unsigned int samplesize = model == 1 ? 3 : 2;
    const uint32_t begin = model == 1 ? 0xCC0 : 0xB30;
    const uint32_t end = model == 1 ? 0x3FFF : 0x4000;
    std::vector<uint8_t> memory(0x4000, 0xFF);
    std::fill(memory.begin(), memory.begin() + 0x100, 0);
    put16_be(memory, 8, serial);

    // The oldest dive in the last logbook slots so that the index wraps, the
    // profiles so that the second oldest crosses the ring's end.
    const unsigned int first_slot = 49;
    // On model 0, the oldest dive's 54 profile bytes plus half of the second's 60 put the start at
    // 0x4000 - 84 = 0x3FAC, so the second profile wraps.
    uint32_t position = end;
    if (!dives.empty()) {
        position -= static_cast<uint32_t>(dives[0].samples.size() * samplesize);
        if (dives.size() > 1)
            position -= static_cast<uint32_t>(dives[1].samples.size() * samplesize / 2);
    }
    unsigned int slot = first_slot;
    for (const NemoDive &dive : dives) {
        const std::vector<uint8_t> bytes = encode_darwin(dive, model);
        // Only the first entry bytes go to the slot; the profile bytes go into the ring. Slots run
        // 49, 0, 1 and so on, modulo 50.
        std::copy(bytes.begin(), bytes.begin() + entry, memory.begin() + 0x100 + slot * entry);
        for (size_t i = entry; i < bytes.size(); ++i) {
            memory[position] = bytes[i];
            position = position + 1 == end ? begin : position + 1;
        }
        slot = (slot + 1) % 50;
    }
    // Byte 140 holds the newest dive's slot. Three dives use slots 49, 0 and 1, leaving slot at 2,
    // and (2 + 49) % 50 = 1.
    put16_be(memory, 138, position);
    memory[140] = static_cast<uint8_t>((slot + 49) % 50);
    return memory;
}

} // namespace qvsim::mares
