/*
 * Builds the dive data the simulated devices serve. For the Icon HD class, geometry picks
 * per-model offsets, encode_memory writes one dive image (length word, samples, then a header at
 * its end), and build_memory lays the images into the model's flash ring and stores the end
 * pointer. For the Genius class, encode_header and encode_profile produce the 200-byte header
 * object and the checksummed record stream, and load_objects registers them, newest first, beside
 * the identity objects. identity_of maps descriptor numbers to identities. make_device uses
 * is_genius to choose between the object path and the flash path.
 */
#include "sim/mares/mares_iconhd_dives.h"

#include "sim/core/bytes.h"

#include <libquivelmarine/checksum.h>

#include <stdexcept>

namespace qvsim::mares {

namespace {

using bytes::put16_le;
using bytes::put32_le;

// Per-model placement. header and sample are sizes in bytes; tail is how far before the dive's end
// the count and mode words of count_first models sit; base_at_header says whether header offsets
// start at the header or 4 bytes after it. A negative divetime, avgdepth, gasmixes or tanks offset
// means that field is not written.
struct Geometry {
    unsigned int header;
    unsigned int sample;
    bool count_first;
    bool base_at_header;
    unsigned int tail;
    // Offsets from the header base.
    int settings, datetime, divetime, maxdepth, avgdepth, atmospheric, divisor, tmin, tmax, gasmixes, tanks;
};

// Mode 3 (freedive) changes the layout only for models 16 and 36, and every model not listed falls
// back to the Icon HD layout.
Geometry geometry(unsigned int model, unsigned int mode)
{
    const Geometry iconhd = {92, 8, false, false, 92, 12, 2, -1, 0, 38, 34, 8, 66, 68, 16, -1};
    switch (model) {
    case 16:
        if (mode == 3)
            return {46, 6, true, true, 4, 8, 32, 12, 26, -1, 24, 1, 28, 30, -1, -1};
        return {92, 8, true, true, 4, 12, 2, -1, 0, 38, 34, 8, 66, 68, 16, -1};
    case 36:
        if (mode == 3)
            return {48, 6, true, true, 4, 8, 34, 14, 28, -1, 26, 1, 32, 30, -1, -1};
        return {132, 12, true, true, 4, 12, 2, -1, 0, 38, 34, 8, 66, 68, 16, 92};
    case 21:
        return {128, 12, false, false, 128, 12, 2, -1, 0, 38, 34, 8, 66, 68, 16, 88};
    case 35:
        return {132, 12, false, false, 132, 12, 2, -1, 0, 38, 34, 8, 66, 68, 16, 92};
    case 0x10010:
        throw std::invalid_argument("the Smart Apnea is not simulated");
    default:
        return iconhd;
    }
}

// memsize is the whole flash size, and [begin, end) is the ring that holds the dive images.
struct Layout {
    uint32_t memsize, begin, end;
};

Layout layout_of(unsigned int model, uint32_t flash)
{
    switch (model) {
    case 15:
        return {0x40000, 0xA000, 0x3E000};
    case 16:
    case 24:
    case 25:
    case 31:
    case 0x10010:
        return {0x40000, 0xA000, 0x40000};
    case 21:
    case 35:
    case 36:
        return {0x100000, 0xE000, 0x100000};
    case 41:
        // Model 41's layout follows the flash size it reports: above 0x40000 it uses the 0x100000
        // layout.
        return flash > 0x40000 ? Layout{0x100000, 0xA000, 0x100000} : Layout{0x40000, 0xA000, 0x40000};
    default:
        return {0x100000, 0xA000, 0x100000};
    }
}

// Stores a signed value as its 16-bit two's complement, so -12 becomes 0xFFF4.
void put16(std::vector<uint8_t> &out, size_t at, int value)
{
    put16_le(out, at, static_cast<unsigned int>(value) & 0xFFFF);
}

} // namespace

std::vector<uint8_t> encode_memory(const Dive &dive, unsigned int model)
{
    const Geometry g = geometry(model, dive.mode);
    const bool freedive = dive.mode == 3;
    // In freedive mode the apneas serve as the samples, and dive.samples is not written.
    const unsigned int count = static_cast<unsigned int>(freedive ? dive.apneas.size() : dive.samples.size());
    // The size is header, 4-byte length word and samples, plus 8 bytes after every fourth sample
    // when the model has tanks. The default geometry with 24 samples gives 92 + 4 + 192 = 288;
    // model 21 with 24 samples gives 128 + 4 + 288 + 48 = 468.
    size_t length = g.header + 4 + static_cast<size_t>(count) * g.sample;
    if (g.tanks >= 0)
        length += (count / 4) * 8;

    std::vector<uint8_t> out(length, 0);
    put32_le(out, 0, static_cast<uint32_t>(length));

    size_t offset = 4;
    if (freedive) {
        for (const Apnea &apnea : dive.apneas) {
            put16_le(out, offset, apnea.maxdepth);
            put16_le(out, offset + 2, apnea.divetime);
            put16_le(out, offset + 4, apnea.surftime);
            offset += g.sample;
        }
    } else {
        for (size_t i = 0; i < dive.samples.size(); ++i) {
            const Sample &s = dive.samples[i];
            put16_le(out, offset, s.depth);
            // Temperature takes the low 12 bits and the gas mix index the top 4 bits; 214 with mix
            // 1 gives 0x10D6.
            put16_le(out, offset + 2, (static_cast<unsigned int>(s.temperature) & 0x0FFF) | (s.gasmix & 0x0F) << 12);
            offset += g.sample;
            // The tank pressure slot follows every fourth sample, using the (count / 4) * 8 bytes
            // reserved above.
            if (g.tanks >= 0 && (i + 1) % 4 == 0) {
                put16_le(out, offset, s.pressure);
                offset += 8;
            }
        }
    }

    // The header occupies the image's last g.header bytes.
    const size_t header = length - g.header;
    const size_t base = header + (g.base_at_header ? 0 : 4);
    // Otherwise mode and count are the first two words of the header itself.
    if (g.count_first) {
        // The Smart models keep both words in the last bytes of the dive.
        put16_le(out, length - g.tail, count);
        put16_le(out, length - g.tail + 2, dive.mode);
    } else {
        put16_le(out, header, dive.mode);
        put16_le(out, header + 2, count);
    }

    // The interval code goes into bits 10 and 11, fresh water sets 0x10 and metric units set
    // 0x100; interval 3 in salt water with metric units gives 0xD00.
    unsigned int settings = (dive.interval & 0x03) << 10;
    if (dive.fresh)
        settings |= 0x10;
    if (dive.metric)
        settings |= 0x100;
    put16_le(out, base + g.settings, settings);
    put16_le(out, base + g.datetime + 0, dive.hour);
    put16_le(out, base + g.datetime + 2, dive.minute);
    put16_le(out, base + g.datetime + 4, dive.day);
    // Months are stored from 0 and years from 1900, so May 2024 is written as 4 and 124.
    put16_le(out, base + g.datetime + 6, dive.month - 1);
    put16_le(out, base + g.datetime + 8, dive.year - 1900);
    // Only the freedive geometries have this field; it holds the sum of all apnea dive times.
    if (g.divetime >= 0) {
        unsigned int total = 0;
        for (const Apnea &apnea : dive.apneas)
            total += apnea.divetime;
        put16_le(out, base + g.divetime, total);
    }
    put16_le(out, base + g.maxdepth, dive.maxdepth);
    if (g.avgdepth >= 0)
        put16_le(out, base + g.avgdepth, dive.avgdepth);
    // The divisor scales the millibar value per geometry: 8 for the scuba layouts and 1 for
    // freedive, so 1013 becomes 8104.
    put16_le(out, base + g.atmospheric, dive.atmospheric * g.divisor);
    put16(out, base + g.tmin, dive.tmin);
    put16(out, base + g.tmax, dive.tmax);
    // Three 4-byte mix slots; a used slot holds the oxygen percentage in its first byte, and an
    // unused one holds 0x80 in its second.
    if (g.gasmixes >= 0) {
        for (size_t i = 0; i < 3; ++i) {
            const size_t at = base + g.gasmixes + 4 * i;
            if (i < dive.oxygen.size()) {
                out[at] = static_cast<uint8_t>(dive.oxygen[i]);
            } else {
                out[at + 1] = 0x80;
            }
        }
    }
    if (g.tanks >= 0) {
        // At most three tanks: begin and end pressure in 4-byte slots, volume and working pressure
        // in 8-byte slots that start 12 bytes further on.
        for (size_t i = 0; i < dive.tanks.size() && i < 3; ++i) {
            const Tank &t = dive.tanks[i];
            put16_le(out, base + g.tanks + 4 * i, t.beginpressure);
            put16_le(out, base + g.tanks + 4 * i + 2, t.endpressure);
            put16_le(out, base + g.tanks + 12 + 8 * i, t.volume);
            put16_le(out, base + g.tanks + 14 + 8 * i, t.workpressure);
        }
    }
    return out;
}

// A record is the 4-byte big-endian tag, the body, a little-endian CRC over the body alone, then
// the tag again, so it is 10 bytes longer than its body.
std::vector<uint8_t> record(uint32_t tag, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> out(4);
    bytes::put32_be(out, 0, tag);
    out.insert(out.end(), body.begin(), body.end());
    const unsigned short crc = qv_checksum_crc16_ccitt(out.data() + 4, body.size(), 0, 0);
    bytes::push16_le(out, crc);
    const size_t at = out.size();
    out.resize(at + 4);
    bytes::put32_be(out, at, tag);
    return out;
}

std::vector<uint8_t> encode_header(const Dive &dive)
{
    std::vector<uint8_t> out(200, 0);
    put16_le(out, 0, 1); // object type
    out[2] = 0;          // version 1.0
    out[3] = 1;
    // Packs the time into one word: hour in bits 0-4, minute 5-10, day 11-15, month 16-19 and year
    // from bit 20; 11:17 gives 11 | 17 << 5 = 555 in the low bits.
    put32_le(out, 8, dive.hour | dive.minute << 5 | dive.day << 11 | dive.month << 16 | dive.year << 20);
    // Mode in bits 0-3, bit 5 set for salt water, and the surface time in bits 13-18.
    const unsigned int settings = (dive.mode & 0x0F) | (dive.fresh ? 0u : 1u) << 5 | (dive.surftime & 0x3F) << 13;
    put32_le(out, 12, settings);
    out[16] = 0; // header type
    put16_le(out, 32, static_cast<unsigned int>(dive.samples.size()));
    put16_le(out, 34, dive.maxdepth);
    put16_le(out, 36, dive.avgdepth);
    put16(out, 38, dive.tmax);
    put16(out, 40, dive.tmin);
    out[52] = dive.metric ? 1 : 0;
    put16_le(out, 62, dive.atmospheric);
    // Five 20-byte gas and tank slots starting at 84.
    for (size_t i = 0; i < 5; ++i) {
        const size_t at = 84 + 20 * i;
        if (i < dive.oxygen.size()) {
            const unsigned int o2 = dive.oxygen[i];
            // Oxygen in bits 0-6, the remainder up to 100 from bit 7, and bit 21 marking the mix
            // in use; 32 gives 32 | 68 << 7 | 1 << 21 = 0x202220.
            put32_le(out, at, o2 | (100 - o2) << 7 | 1u << 21);
        } else {
            put32_le(out, at, 21 | 79 << 7); // an unused slot holds air, not in use
        }
        if (i < dive.tanks.size()) {
            put16_le(out, at + 4, dive.tanks[i].beginpressure);
            put16_le(out, at + 6, dive.tanks[i].endpressure);
            put16_le(out, at + 8, dive.tanks[i].volume);
            put16_le(out, at + 10, dive.tanks[i].workpressure);
        } else {
            // An unused tank slot gets only an end pressure of 36000; its other words stay 0.
            put16_le(out, at + 6, 36000);
        }
    }
    return out;
}

std::vector<uint8_t> encode_profile(const Dive &dive)
{
    std::vector<uint8_t> out = {0, 0, 0, 1}; // profile type 0, version 1.0
    auto append = [&out](const std::vector<uint8_t> &r) { out.insert(out.end(), r.begin(), r.end()); };
    append(record(0x44535452, std::vector<uint8_t>(48, 0))); // DSTR
    for (size_t i = 0; i < dive.samples.size(); ++i) {
        const Sample &s = dive.samples[i];
        // r mirrors a full 34-byte record with each field at its in-record offset. Only bytes 4 to
        // 27 are passed on as the 24-byte body, because record adds the 4-byte tag in front and
        // the CRC and tag behind.
        std::vector<uint8_t> r(34, 0);
        put16_le(r, 4, s.depth);
        put16(r, 8, s.temperature);
        put16_le(r, 14, s.ndl);
        put32_le(r, 16, s.alarms);
        // Bookmark in bits 2-5, gas mix in bits 6-9, the deco flag in bit 18 and the stop depth in
        // bits 19-25.
        put32_le(r, 24, (s.bookmark & 0x0F) << 2 | (s.gasmix & 0x0F) << 6 | (s.deco ? 1u : 0u) << 18 |
                            (s.stopdepth & 0x7F) << 19);
        append(record(0x44505253, std::vector<uint8_t>(r.begin() + 4, r.end() - 6)));
        // An AIRS record follows only every fourth sample with a nonzero pressure, so a dive
        // without tank readings gets none.
        if ((i + 1) % 4 == 0 && s.pressure != 0) {
            std::vector<uint8_t> body(6, 0);
            put16_le(body, 0, s.pressure);
            append(record(0x41495253, body)); // AIRS
        }
    }
    append(record(0x44454E44, std::vector<uint8_t>(152, 0))); // DEND
    return out;
}

std::vector<uint8_t> build_memory(unsigned int model, const std::vector<std::vector<uint8_t>> &dives, uint32_t serial,
                                  uint32_t flash)
{
    const Layout l = layout_of(model, flash);
    // The flash starts as all 0xFF, with the first 0x4000 bytes zeroed for the serial and the two
    // pointers.
    std::vector<uint8_t> memory(l.memsize, 0xFF);
    std::fill(memory.begin(), memory.begin() + 0x4000, 0);
    put32_le(memory, 12, serial);

    const uint32_t size = l.end - l.begin;
    uint32_t position = l.end;
    // The start is set so that the oldest image ends half of the second image before the ring's
    // end, and the second image then wraps from end back to begin. With images of 288 and 320
    // bytes, writing starts at end - 448.
    if (!dives.empty()) {
        position -= static_cast<uint32_t>(dives[0].size());
        if (dives.size() > 1)
            position -= static_cast<uint32_t>(dives[1].size() / 2);
    }
    for (const std::vector<uint8_t> &dive : dives) {
        for (uint8_t byte : dive) {
            memory[position] = byte;
            // After the last byte of the ring, writing continues at begin; with end 0x100000 and
            // begin 0xE000, the byte after 0xFFFFF goes to 0xE000.
            position = position + 1 == l.end ? l.begin : position + 1;
        }
    }
    (void)size;
    // The pointer is the byte after the newest image, or 0xFFFFFFFF for an empty logbook; it is
    // stored at both locations.
    const uint32_t pointer = dives.empty() ? 0xFFFFFFFF : position;
    put32_le(memory, 0x2001, pointer);
    put32_le(memory, 0x3001, pointer);
    return memory;
}

namespace {

std::vector<Sample> profile(unsigned int count, unsigned int maxdepth, int temperature, unsigned int begin_cbar,
                            unsigned int gaschange)
{
    std::vector<Sample> samples;
    for (unsigned int i = 0; i < count; ++i) {
        Sample s;
        // Depth rises in quarters of maxdepth and falls in fifths toward the end, capped at
        // maxdepth. With count 24 and maxdepth 182, sample 0 is 45, sample 3 reaches 182 and the
        // last is 36.
        const unsigned int descent = (i + 1) * maxdepth / 4;
        const unsigned int ascent = (count - i) * maxdepth / 5;
        s.depth = std::min({descent, ascent, maxdepth});
        // Temperature drops one tenth of a degree for every 20 decimetres of depth.
        s.temperature = temperature - static_cast<int>(s.depth / 20);
        s.gasmix = gaschange != 0 && i >= gaschange ? 1 : 0;
        // Pressure falls by 400 per sample and stops at 0; the gas mix switches to 1 from sample
        // gaschange on, unless gaschange is 0.
        s.pressure = begin_cbar > i * 400 ? begin_cbar - i * 400 : 0;
        // The no-decompression time falls by 2 per sample from 99 and stops at 0.
        s.ndl = 99 - std::min(99u, i * 2);
        samples.push_back(s);
    }
    return samples;
}

} // namespace

// Three dives cover air with a tank, nitrox with two mixes and a gas change at sample 22, and
// gauge mode in fresh water with interval code 2.
std::vector<Dive> iconhd_logbook()
{
    std::vector<Dive> dives;
    Dive air;
    air.year = 2024, air.month = 5, air.day = 18, air.hour = 9, air.minute = 42;
    air.mode = 0;
    air.interval = 3; // 20 s
    air.samples = profile(24, 182, 214, 20000, 0);
    air.maxdepth = 182, air.avgdepth = 121, air.tmin = 198, air.tmax = 231;
    air.tanks = {{12, 200, 20000, 11000}};
    dives.push_back(air);

    Dive nitrox;
    nitrox.year = 2024, nitrox.month = 5, nitrox.day = 18, nitrox.hour = 14, nitrox.minute = 5;
    nitrox.mode = 2;
    nitrox.interval = 3;
    nitrox.oxygen = {32, 50};
    nitrox.samples = profile(28, 265, 205, 21000, 22);
    nitrox.maxdepth = 265, nitrox.avgdepth = 170, nitrox.tmin = 182, nitrox.tmax = 226;
    nitrox.atmospheric = 1009;
    nitrox.tanks = {{15, 232, 21000, 9000}};
    dives.push_back(nitrox);

    Dive gauge;
    gauge.year = 2024, gauge.month = 5, gauge.day = 19, gauge.hour = 8, gauge.minute = 30;
    gauge.mode = 1;
    gauge.interval = 2; // 10 s
    gauge.fresh = true;
    gauge.samples = profile(20, 94, 176, 0, 0);
    gauge.maxdepth = 94, gauge.avgdepth = 60, gauge.tmin = 171, gauge.tmax = 190;
    dives.push_back(gauge);
    return dives;
}

// Single samples carry a bookmark, alarm bits and a deco stop, so every profile field appears at
// least once; the second dive uses non-metric tank units.
std::vector<Dive> genius_logbook()
{
    std::vector<Dive> dives;
    Dive one;
    one.year = 2025, one.month = 2, one.day = 3, one.hour = 11, one.minute = 17;
    one.mode = 0;
    one.surftime = 1;
    one.oxygen = {21};
    one.tanks = {{12, 232, 22000, 12000}};
    one.samples = profile(40, 156, 262, 22000, 0);
    one.samples[10].bookmark = 1;
    one.samples[30].alarms = 1u << 2;
    one.maxdepth = 156, one.avgdepth = 102, one.tmin = 248, one.tmax = 271;
    dives.push_back(one);

    Dive two;
    two.year = 2025, two.month = 2, two.day = 3, two.hour = 15, two.minute = 2;
    two.mode = 1; // nitrox
    two.surftime = 2;
    two.oxygen = {32, 80};
    two.tanks = {{80, 3000, 20000, 7000}};
    two.metric = false;
    two.samples = profile(48, 301, 255, 20000, 40);
    two.samples[20].deco = true;
    two.samples[20].stopdepth = 3;
    two.samples[20].ndl = 2;
    two.samples[21].alarms = 1u << 7;
    two.maxdepth = 301, two.avgdepth = 198, two.tmin = 241, two.tmax = 266;
    two.atmospheric = 1004;
    dives.push_back(two);

    Dive three;
    three.year = 2025, three.month = 2, three.day = 4, three.hour = 9, three.minute = 48;
    three.mode = 4; // gauge
    three.surftime = 1;
    three.fresh = true;
    three.samples = profile(30, 88, 230, 0, 0);
    three.maxdepth = 88, three.avgdepth = 55, three.tmin = 224, three.tmax = 240;
    dives.push_back(three);
    return dives;
}

void load_objects(MaresIconHD &device, const std::vector<Dive> &dives, uint32_t serial, unsigned int model)
{
    device.set_object(0x2000, 2, bytes::le32_bytes(model));
    std::vector<uint8_t> number(16, 0);
    // Ten characters of text plus at most six digits from serial % 1000000 fit the 16-byte
    // zero-filled object.
    const std::string text = "GENIUS    " + std::to_string(serial % 1000000);
    std::copy(text.begin(), text.end(), number.begin());
    device.set_object(0x2000, 4, number);
    // The dive count is stored as 16-bit little-endian.
    device.set_object(0x2008, 1, {static_cast<uint8_t>(dives.size() & 0xFF), static_cast<uint8_t>(dives.size() >> 8)});
    for (size_t i = 0; i < dives.size(); ++i) {
        // dives is oldest first, so the newest dive gets 0x3000 and the oldest gets 0x3000 + size
        // - 1.
        const Dive &dive = dives[dives.size() - 1 - i]; // 0x3000 is the newest
        device.set_object(0x3000 + static_cast<unsigned int>(i), 2, encode_header(dive));
        device.set_object(0x3000 + static_cast<unsigned int>(i), 3, encode_profile(dive));
    }
}

MaresIconHD::Identity identity_of(unsigned int model)
{
    struct Row {
        unsigned int model;
        const char *name;
        unsigned int number;
    };
    static const Row rows[] = {
        {0x0F, "Matrix", 15},  {0x10, "Smart", 16},      {0x14, "Icon HD", 20},    {0x15, "Icon AIR", 21},
        {0x18, "Puck Pro", 24}, {0x19, "Nemo Wide 2", 25}, {0x1C, "Genius", 28},   {0x1F, "Puck 2", 31},
        {0x23, "Quad Air", 35}, {0x24, "Smart Air", 36}, {0x29, "Quad", 41},       {0x2C, "Horizon", 44},
        {0x2D, "Puck Air 2", 45}, {0x2F, "Sirius", 47},  {0x31, "Quad Ci", 49},    {0x32, "Quad2", 50},
        {0x33, "Sirius L", 51}, {0x35, "Puck4", 53},
    };
    // Variable packets go to numbers 45, 47 and 49 upward, only number 41 answers the flash size
    // command, and every identity gets the same serial.
    for (const Row &row : rows) {
        if (row.model == model) {
            MaresIconHD::Identity identity;
            identity.name = row.name;
            identity.model = row.number;
            identity.variable = row.number == 45 || row.number == 47 || row.number >= 49;
            identity.flash_size = row.number == 41 ? 0x100000 : 0;
            identity.serial = 417263;
            return identity;
        }
    }
    throw std::invalid_argument("model not simulated");
}

uint32_t memory_size(unsigned int model, uint32_t flash)
{
    return layout_of(model, flash).memsize;
}

bool is_genius(unsigned int number)
{
    return number == 28 || number == 44 || number == 45 || number == 47 || number == 49 || number == 50 ||
           number == 51 || number == 53;
}

std::unique_ptr<MaresIconHD> make_device(const MaresIconHD::Identity &identity)
{
    // Genius-class numbers get the object logbook; every other model gets the Icon HD logbook
    // encoded for its model and laid into its flash ring with a fixed serial.
    if (is_genius(identity.model)) {
        auto device = std::make_unique<MaresIconHD>(identity);
        load_objects(*device, genius_logbook(), identity.serial, identity.model);
        return device;
    }
    std::vector<std::vector<uint8_t>> images;
    for (const Dive &dive : iconhd_logbook())
        images.push_back(encode_memory(dive, identity.model));
    return std::make_unique<MaresIconHD>(identity, build_memory(identity.model, images, 20140815, identity.flash_size));
}

} // namespace qvsim::mares
