/*
 * Builds dive data in the byte layout that the simulated device serves. encode writes a zeroed
 * header with the dive's fields, then one fixed-size record per sample. Before a sample that
 * carries a position, on any layout but idive, it inserts an extra position record. It stores the
 * total record count in the header last. builtin_logbook shapes three dives from profile and
 * adjusts their samples, and the caller encodes each with its layout and firmware number.
 */
#include "sim/divesystem/divesystem_idive_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>

namespace qvsim::divesystem {

namespace {

// Above this number, the ix3m and apos4 layouts put stop time at 23 and move time to surface to
// 25.
constexpr uint32_t FIRMWARE_LIMIT = 39999999;

// A square-ish profile: descent, bottom, ascent, sampled every interval
// seconds, depths in decimetres.
std::vector<Sample> profile(unsigned int count, unsigned int interval, unsigned int bottom_dm, Sample base)
{
    std::vector<Sample> samples;
    for (unsigned int i = 0; i < count; ++i) {
        Sample s = base;
        s.time = (i + 1) * interval;
        // down counts steps from the nearer end of the dive, so the depth climbs and falls in
        // thirds of the bottom depth.
        const unsigned int down = std::min(i + 1, count - i);
        // Example: count 12 with bottom 180 gives 60, 120, 180, …, 180, 120, 60 decimetres.
        s.depth_dm = std::min(bottom_dm, down * bottom_dm / 3);
        // One tenth of a degree colder per metre: 180 dm on a 215 base gives 197.
        s.temperature_dc = base.temperature_dc - static_cast<int>(s.depth_dm / 10);
        s.tts = 99 - i;
        s.cns = i * 2;
        samples.push_back(s);
    }
    return samples;
}

} // namespace

unsigned int header_size(Layout layout)
{
    return layout == Layout::idive ? 50 : 54;
}

unsigned int record_size(Layout layout)
{
    switch (layout) {
    case Layout::idive:
        return 42;
    case Layout::ix3m:
        return 54;
    case Layout::apos4:
        return 64;
    }
    // Reached only with a value outside the enumerators.
    return 0;
}

std::vector<uint8_t> encode(const Dive &dive, Layout layout, uint32_t firmware)
{
    const size_t hsize = header_size(layout);
    const size_t rsize = record_size(layout);
    const bool newer = layout != Layout::idive && firmware > FIRMWARE_LIMIT;

    std::vector<uint8_t> record(hsize, 0);
    bytes::put32_le(record, 7, dive.start);
    bytes::put16_le(record, 11, dive.atmospheric);
    record[34] = static_cast<uint8_t>(dive.water);
    if (layout == Layout::idive) {
        bytes::put32_le(record, 46, firmware);
    } else {
        bytes::put32_le(record, 42, firmware);
        record[48] = static_cast<uint8_t>(dive.timezone);
    }

    unsigned int count = 0;
    for (const Sample &s : dive.samples) {
        // Position records count as records in the header: 14 samples plus one position give 15.
        if (s.position && layout != Layout::idive) {
            std::vector<uint8_t> p(rsize, 0);
            bytes::put32_le(p, 2, s.time);
            bytes::put32_le(p, 40, static_cast<uint32_t>(s.altitude));
            bytes::put32_le(p, 44, static_cast<uint32_t>(s.longitude));
            bytes::put32_le(p, 48, static_cast<uint32_t>(s.latitude));
            bytes::put16_le(p, 52, 1);
            record.insert(record.end(), p.begin(), p.end());
            ++count;
        }
        std::vector<uint8_t> r(rsize, 0);
        bytes::put32_le(r, 2, s.time);
        bytes::put16_le(r, 6, s.depth_dm);
        // Masking stores negative temperatures as 16-bit two's complement: -15 becomes 0xFFF1.
        bytes::put16_le(r, 8, static_cast<unsigned int>(s.temperature_dc) & 0xFFFF);
        r[10] = static_cast<uint8_t>(s.oxygen);
        r[11] = static_cast<uint8_t>(s.helium);
        r[14] = static_cast<uint8_t>(s.algorithm);
        r[15] = static_cast<uint8_t>(s.gf_high);
        r[16] = static_cast<uint8_t>(s.gf_low);
        r[18] = static_cast<uint8_t>(s.divemode);
        bytes::put16_le(r, 19, s.setpoint);
        bytes::put16_le(r, 21, s.stop_dm);
        // newer also requires a non-idive layout, so idive records always keep time to surface at
        // 23.
        if (newer) {
            bytes::put16_le(r, 23, s.stop_time);
            bytes::put16_le(r, 25, s.tts);
        } else {
            bytes::put16_le(r, 23, s.tts);
        }
        bytes::put16_le(r, 29, s.cns);
        if (rsize == 64) {
            unsigned int flags = s.transmitter;
            unsigned int pressure = s.pressure;
            // With a transmitter (bit 7 clear), a pressure above 511 switches to 2-bar units: 600
            // with flags 01 becomes flags 21 and 300. A caller-set 0x20 flag halves the pressure
            // too.
            if ((flags & 0x80) == 0 && pressure > 511) {
                flags |= 0x20; // in 2-bar units
                pressure /= 2;
            } else if ((flags & 0x20) != 0) {
                pressure /= 2;
            }
            r[47] = static_cast<uint8_t>(flags);
            // Only the low byte is stored here; the word at 52 becomes 0x8020 when the stored
            // pressure still exceeds 255, as 300 does.
            r[49] = static_cast<uint8_t>(pressure & 0xFF);
            bytes::put16_le(r, 50, s.heading);
            bytes::put16_le(r, 52, pressure > 255 ? 0x8020 : 0);
        }
        record.insert(record.end(), r.begin(), r.end());
        ++count;
    }
    // Written after the loop because the count includes the position records.
    bytes::put16_le(record, 1, count);
    return record;
}

std::vector<Dive> builtin_logbook(Layout layout)
{
    // The header's atmospheric units differ by layout, so both values give the same pressure.
    const unsigned int atmospheric = layout == Layout::idive ? 1013 : 10132;
    std::vector<Dive> dives;

    // Air, 18 m, twelve minutes.
    {
        Dive dive;
        dive.start = 515668320; // 2024-05-04 09:12 UTC
        dive.atmospheric = atmospheric;
        dive.timezone = 2 * 17; // +2:00
        Sample base;
        base.temperature_dc = 215;
        base.transmitter = 0x01; // transmitter 1
        base.heading = 0;
        // Twelve samples a minute apart, up to 720 s, with 18 m at the bottom.
        dive.samples = profile(12, 60, 180, base);
        for (size_t i = 0; i < dive.samples.size(); ++i)
            dive.samples[i].pressure = 200 - static_cast<unsigned int>(i) * 8;
        dives.push_back(dive);
    }

    // Nitrox 32 to 30 m with a 3 m stop, then 50 %; heading from the fourth record.
    {
        Dive dive;
        dive.start = 515685780; // 2024-05-04 14:03 UTC
        dive.atmospheric = atmospheric;
        dive.water = 1;
        dive.timezone = 2 * 17;
        Sample base;
        base.oxygen = 32;
        base.temperature_dc = 190;
        dive.samples = profile(14, 60, 300, base);
        for (size_t i = 0; i < dive.samples.size(); ++i) {
            Sample &s = dive.samples[i];
            if (i >= 3)
                s.heading = 120 + static_cast<unsigned int>(i);
            // From the tenth sample onwards: 50 % oxygen and a 3 m stop whose time counts down
            // 180, 150, …, 60 s.
            if (i >= 9) {
                s.oxygen = 50;
                s.stop_dm = 30;
                s.stop_time = 180 - static_cast<unsigned int>(i - 9) * 30;
            }
            s.transmitter = 0x02;
            // 230 bar, falling by 9 per sample to 113.
            s.pressure = 230 - static_cast<unsigned int>(i) * 9;
        }
        // The position is set only for apos4, so the ix3m layout gets no position record even
        // though encode would write one.
        if (layout == Layout::apos4) {
            dive.samples[0].position = true;
            dive.samples[0].latitude = 434512345;  // 43.4512345
            dive.samples[0].longitude = 57654321;  // 5.7654321
            dive.samples[0].altitude = 12000;      // 12 m
        }
        dives.push_back(dive);
    }

    // Closed-circuit trimix 18/45 on a 1.3 bar setpoint, 45 m.
    {
        Dive dive;
        dive.start = 519302400; // 2024-06-15 10:40 UTC
        dive.atmospheric = atmospheric;
        dive.timezone = 2 * 15; // UTC
        Sample base;
        base.oxygen = 18;
        base.helium = 45;
        base.divemode = 2;
        base.setpoint = 1300;
        base.gf_high = 70;
        base.gf_low = 40;
        base.temperature_dc = 140;
        // Ten samples 90 s apart, with 45 m at the bottom.
        dive.samples = profile(10, 90, 450, base);
        for (size_t i = 0; i < dive.samples.size(); ++i) {
            Sample &s = dive.samples[i];
            s.transmitter = i == 5 ? 0x43 : 0x03; // one lost-signal event
            s.pressure = 290 - static_cast<unsigned int>(i) * 3;
            if (i >= 6) {
                s.stop_dm = 60;
                s.stop_time = 120;
            }
        }
        dives.push_back(dive);
    }
    return dives;
}

} // namespace qvsim::divesystem
