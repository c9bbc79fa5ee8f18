/*
 * Builds Symbios dive record streams byte by byte and assembles three sample dives from them.
 * Every writer starts from record(), which gives a zero-filled vector with the type in its first
 * byte and the total length in its second, then fills fixed offsets with single bytes or
 * little-endian values. Each dive builder appends a version record, a device record and setup
 * records, then a depth and a temperature per sample plus periodic records, and closes with an end
 * record; make_dive wraps the stream with its number and a fingerprint taken from the start time.
 */
#include "sim/halcyon/halcyon_symbios_dives.h"

#include "sim/core/bytes.h"

#include <utility>

namespace qvsim::symbios {

namespace {

// The length byte counts the two header bytes too, so a length of 4 leaves a two-byte payload at
// offsets 2 and 3; length must be at least 2 for the header writes to stay in range.
Bytes record(uint8_t type, uint8_t length)
{
    Bytes out(length, 0);
    out[0] = type;
    out[1] = length;
    return out;
}

} // namespace

Bytes device_record(const DeviceRecord &r)
{
    // Offsets 11, 12, 15, 18 to 21 and 32 to 63 stay zero; only the DeviceRecord fields and the
    // fixed hardware, firmware and algorithm bytes are filled.
    Bytes out = record(1, 64);
    out[2] = r.model;
    out[3] = 2; // hardware 2.1
    out[4] = 1;
    out[5] = 1; // firmware 1.4.2
    out[6] = 4;
    out[7] = 2;
    out[8] = 3; // decompression algorithm 3.0
    out[9] = 0;
    out[10] = r.interval;
    out[13] = r.divemode;
    // The signed hour offset is stored as its two's complement byte, so -5 becomes 0xFB.
    out[14] = static_cast<uint8_t>(r.timezone);
    bytes::put16_le(out, 16, r.atmospheric);
    bytes::put16_le(out, 22, r.duration);
    bytes::put32_le(out, 24, r.start);
    bytes::put32_le(out, 28, r.serial);
    return out;
}

Bytes version(uint8_t major, uint8_t minor)
{
    Bytes out = record(15, 4);
    out[2] = major;
    out[3] = minor;
    return out;
}

Bytes depth(unsigned int centimetres)
{
    Bytes out = record(3, 4);
    bytes::put16_le(out, 2, centimetres);
    return out;
}

Bytes temperature(unsigned int tenths)
{
    Bytes out = record(4, 4);
    bytes::put16_le(out, 2, tenths);
    return out;
}

Bytes gas_switch(uint8_t oxygen, uint8_t helium)
{
    Bytes out = record(2, 4);
    out[2] = oxygen;
    out[3] = helium;
    return out;
}

Bytes gas_mix(uint8_t id, uint8_t oxygen, uint8_t helium)
{
    Bytes out = record(17, 8);
    out[2] = id;
    out[3] = oxygen;
    out[4] = helium;
    return out;
}

Bytes tank_gas(uint8_t mix, unsigned int tenths, unsigned int key)
{
    Bytes out = record(6, 12);
    out[2] = mix;
    bytes::put16_le(out, 6, tenths);
    bytes::put16_le(out, 8, key);
    return out;
}

Bytes tank(uint8_t id, unsigned int hundredths)
{
    Bytes out = record(18, 8);
    out[2] = id;
    bytes::put16_le(out, 6, hundredths);
    return out;
}

Bytes ppo2(uint8_t s1, uint8_t s2, uint8_t s3)
{
    Bytes out = record(9, 8);
    out[2] = s1;
    out[3] = s2;
    out[4] = s3;
    return out;
}

Bytes ppo2_oxygen(uint8_t s1, uint8_t s2, uint8_t s3, unsigned int tenths, unsigned int key)
{
    Bytes out = record(13, 12);
    out[2] = s1;
    out[3] = s2;
    out[4] = s3;
    bytes::put16_le(out, 8, tenths);
    bytes::put16_le(out, 10, key);
    return out;
}

Bytes deco(uint8_t ndl, uint8_t stop, uint8_t cns, unsigned int tts)
{
    Bytes out = record(10, 16);
    out[2] = ndl;
    out[3] = stop;
    out[4] = cns;
    bytes::put16_le(out, 8, tts);
    return out;
}

Bytes gradient_factors(uint8_t low, uint8_t high)
{
    Bytes out = record(11, 4);
    out[2] = low;
    out[3] = high;
    return out;
}

Bytes end_record(uint32_t end)
{
    Bytes out = record(12, 16);
    bytes::put32_le(out, 8, end);
    return out;
}

Bytes position(int32_t latitude, int32_t longitude)
{
    Bytes out = record(8, 12);
    // Longitude goes before latitude in the record although the parameters come the other way
    // round; bytes 2 and 3 stay zero.
    bytes::put32_le(out, 4, static_cast<uint32_t>(longitude));
    bytes::put32_le(out, 8, static_cast<uint32_t>(latitude));
    return out;
}

Bytes bearing(unsigned int degrees)
{
    Bytes out = record(14, 4);
    bytes::put16_le(out, 2, degrees);
    return out;
}

Bytes filler(uint8_t type, uint8_t length)
{
    return record(type, length);
}

void append(Bytes &out, const Bytes &record)
{
    // Plain concatenation: nothing checks a record's length byte against its size, so the stream
    // is exactly the records in call order.
    out.insert(out.end(), record.begin(), record.end());
}

namespace {

// A profile of n samples down to bottom centimetres and back up: a third
// descending, a third at the bottom, a third ascending.
unsigned int profile_depth(unsigned int i, unsigned int n, unsigned int bottom)
{
    // With n = 36 the third is 12: sample 0 is 1840 * 1 / 12 = 153 cm, sample 11 reaches 1840,
    // samples 12 to 23 move between 1840 and 1780 in 20 cm steps, and sample 35 is 1840 * 1 / 13 =
    // 141 cm, so the profile ends above zero.
    const unsigned int third = n / 3;
    if (i < third)
        return bottom * (i + 1) / third;
    if (i < 2 * third)
        return bottom - (i % 4) * 20;
    return bottom * (n - i) / (n - 2 * third + 1);
}

HalcyonSymbios::Dive make_dive(unsigned int number, uint32_t start, Bytes data)
{
    HalcyonSymbios::Dive dive;
    dive.number = number;
    // The fingerprint is the start time's four bytes, lowest first, the same order put32_le uses
    // for it at offset 24 of the device record.
    dive.fingerprint = {static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8),
                        static_cast<uint8_t>(start >> 16), static_cast<uint8_t>(start >> 24)};
    dive.data = std::move(data);
    return dive;
}

// Open circuit on air with an unnumbered mix, a tank by id, a position and
// a bearing; 2024-06-01 09:30:00 at UTC+2.
HalcyonSymbios::Dive air_dive()
{
    const uint32_t start = 107'767'800; // 2024-06-01 07:30:00 UTC
    constexpr unsigned int n = 36;      // 10 s samples
    DeviceRecord device;
    device.timezone = 2;
    device.start = start;
    Bytes d;
    append(d, version(1, 9));
    append(d, device_record(device));
    append(d, gradient_factors(30, 70));
    append(d, gas_switch(21, 0));
    append(d, position(43'296'482, 5'369'780));
    for (unsigned int i = 0; i < n; ++i) {
        append(d, depth(profile_depth(i, n, 1840)));
        append(d, temperature(215 - i / 4));
        // A tank pressure every third sample: 20007 at sample 0, falling by 750 each time to 11757
        // at sample 33.
        if (i % 3 == 0)
            append(d, tank(1, 20000 - i * 250 + 7));
        if (i % 6 == 0)
            append(d, deco(static_cast<uint8_t>(99 - i), 0, static_cast<uint8_t>(2 + i / 12), 1));
        if (i == 20)
            append(d, bearing(275));
        if (i == 10)
            append(d, filler(5, 4));
    }
    // The end lies 36 * 10 = 360 s after the start.
    append(d, end_record(start + n * 10));
    return make_dive(21, start, d);
}

// Open circuit with two numbered mixes (nitrox 32 and oxygen 50), tanks by
// key, a decompression stop and one minute left out of the dive time;
// 2024-06-02 14:05:00 at UTC+2.
HalcyonSymbios::Dive nitrox_dive()
{
    const uint32_t start = 107'870'700; // 2024-06-02 12:05:00 UTC
    constexpr unsigned int n = 45;
    DeviceRecord device;
    device.timezone = 2;
    device.start = start;
    device.interval = 20;
    device.duration = 1;
    device.atmospheric = 1008;
    Bytes d;
    append(d, version(1, 10));
    append(d, device_record(device));
    append(d, gas_mix(1, 32, 0));
    append(d, gas_mix(2, 50, 0));
    append(d, gas_mix(3, 0, 0)); // an empty slot
    append(d, gradient_factors(40, 85));
    for (unsigned int i = 0; i < n; ++i) {
        append(d, depth(profile_depth(i, n, 3120)));
        append(d, temperature(182 + (i > 30 ? 10 : 0)));
        // Mix 1 under key 0x0101 through sample 35, falling to 1270 there, then mix 2 under key
        // 0x0202 from 1900 down to 1700 at sample 44.
        if (i < 36)
            append(d, tank_gas(1, 2320 - i * 30, 0x0101));
        else
            append(d, tank_gas(2, 1900 - (i - 36) * 25, 0x0202));
        if (i % 5 == 0) {
            // Samples 25, 30 and 35 carry a stop (6 m, 6 m, 3 m) with no-decompression time 0 and
            // CNS 15 to 17; the other multiples of five count the no-decompression time down as 60
            // - i.
            if (i >= 25 && i < 40)
                append(d, deco(0, static_cast<uint8_t>(i < 33 ? 6 : 3), static_cast<uint8_t>(10 + i / 5), 8));
            else
                append(d, deco(static_cast<uint8_t>(60 - i), 0, static_cast<uint8_t>(4 + i / 5), 2));
        }
    }
    // The end is 45 * 20 + 60 = 960 s after the start, one minute past the last sample's interval.
    append(d, end_record(start + n * 20 + 60));
    return make_dive(22, start, d);
}

// Closed circuit on a trimix diluent with its oxygen tank and three
// sensors; 2024-06-03 18:00:00 at UTC-5.
HalcyonSymbios::Dive ccr_dive()
{
    const uint32_t start = 107'996'400; // 2024-06-03 23:00:00 UTC
    constexpr unsigned int n = 30;
    DeviceRecord device;
    device.model = 7;
    device.divemode = 1;
    device.timezone = -5;
    device.start = start;
    device.interval = 30;
    device.atmospheric = 1015;
    Bytes d;
    append(d, version(1, 9));
    append(d, device_record(device));
    append(d, gas_mix(4, 18, 45));
    append(d, gradient_factors(35, 75));
    for (unsigned int i = 0; i < n; ++i) {
        append(d, depth(profile_depth(i, n, 4510)));
        append(d, temperature(96 + i % 3));
        // Three sensor readings per sample: the first cycles 120 to 123, the second 121 to 123,
        // the third stays 119.
        append(d, ppo2(static_cast<uint8_t>(120 + i % 4), static_cast<uint8_t>(121 + i % 3), 119));
        // Every fourth sample reports the diluent tank (key 0x0404, falling by 80 from 2050) and
        // the oxygen tank (key 0x0505, falling by 40 from 1950), reaching 1490 and 1670 at sample
        // 28.
        if (i % 4 == 0) {
            append(d, tank_gas(4, 2050 - i * 20, 0x0404));
            append(d, ppo2_oxygen(130, 130, 129, 1950 - i * 10, 0x0505));
        }
        if (i == 12)
            append(d, filler(7, 68));
        if (i == 18)
            append(d, filler(21, 6));
    }
    append(d, end_record(start + n * 30));
    return make_dive(23, start, d);
}

} // namespace

std::vector<HalcyonSymbios::Dive> builtin_logbook()
{
    // Oldest first: the dive numbers rise 21, 22, 23 and the start times rise with them.
    return {air_dive(), nitrox_dive(), ccr_dive()};
}

} // namespace qvsim::symbios
