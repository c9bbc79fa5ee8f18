/*
 * Builds the records of simulated dive logs and encodes them in the log format described in the
 * header file. The record builders pack their arguments into a Record's 12 data bytes; `profile`
 * adds a full point every 30 seconds along (time, depth) waypoints; `summarise` derives the
 * header's totals from those points. `builtin_logbook` builds each dive, sorts its records by
 * time, summarises it and hands it back. The caller passes the result to `encode`, which writes
 * the header and CRC and appends the records in vector order. `fingerprint` hashes a finished log.
 */
#include "sim/divesoft/divesoft_freedom_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cstring>

namespace qvsim::divesoft {

namespace {

// Written at byte 0 of the header, chosen by `dive.version`.
constexpr uint32_t MAGIC_V1 = 0x45766944;
constexpr uint32_t MAGIC_V2 = 0x45566944;

// CRC-16 with the reflected polynomial 0xA001, initial value 0xFFFF.
unsigned int crc16_modbus(const uint8_t *data, size_t size)
{
    unsigned int crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Shifts out one bit at a time, low bit first. The value never exceeds 0xFFFF because it
        // starts there and is only shifted right or XORed with a 16-bit value.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// The data bytes stay zero, from Record's default initialiser, until a builder fills them.
Record make(unsigned int type, unsigned int time, unsigned int id)
{
    Record r;
    r.type = type;
    r.time = time;
    r.id = id;
    return r;
}

// Little-endian. `at` must be at most 10 so that both bytes fall inside the 12 data bytes.
void set16(std::array<uint8_t, 12> &data, size_t at, unsigned int value)
{
    data[at] = static_cast<uint8_t>(value & 0xFF);
    data[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// The low half goes at `at` and the high half at `at + 2`, so `at` must be at most 8.
void set32(std::array<uint8_t, 12> &data, size_t at, uint32_t value)
{
    set16(data, at, value & 0xFFFF);
    set16(data, at + 2, value >> 16);
}

// Depth in cm at time t on a profile through (time, depth) waypoints.
unsigned int depth_at(const std::vector<std::array<unsigned int, 2>> &waypoints, unsigned int t)
{
    // Finds the first segment whose end time is at or after t and interpolates linearly, rounding
    // to the nearest cm. For example, on {0,0},{120,2400} at t=30, f is 0.25 and the depth is 600.
    // A t past the last waypoint gets the last depth. A single waypoint skips the loop.
    // `waypoints` must not be empty.
    for (size_t i = 1; i < waypoints.size(); ++i) {
        const auto &a = waypoints[i - 1];
        const auto &b = waypoints[i];
        if (t <= b[0]) {
            // Two waypoints at the same time give f=1, the later depth, and avoid dividing by
            // zero.
            const double f = b[0] == a[0] ? 1.0 : static_cast<double>(t - a[0]) / (b[0] - a[0]);
            return static_cast<unsigned int>(a[1] + f * (static_cast<double>(b[1]) - a[1]) + 0.5);
        }
    }
    return waypoints.back()[1];
}

// The header's summary from the point records: dive time, maximum and
// average depth, minimum temperature of the full points.
void summarise(Dive &dive)
{
    // The dive time is the latest time of any record, not only of points. Temperature starts at
    // 1000, above any 10-bit signed value, so it can tell that no full point was seen.
    unsigned int maxdepth = 0, last = 0;
    uint64_t sum = 0, n = 0;
    int temperature = 1000;
    for (const Record &r : dive.records) {
        last = std::max(last, r.time);
        if (r.type != POINT)
            continue;
        // Partial points (id 1) count towards the depths, but only full points (id 0) carry a
        // temperature.
        const unsigned int depth = r.data[0] | (r.data[1] << 8);
        maxdepth = std::max(maxdepth, depth);
        sum += depth;
        n++;
        if (r.id == 0) {
            const uint32_t misc = r.data[4] | (r.data[5] << 8) | (r.data[6] << 16) | (static_cast<uint32_t>(r.data[7]) << 24);
            // The 10-bit field in bits 20-29 is sign-extended. For example, 0x3E8 (1000) becomes
            // -24, that is -2.4 degrees.
            int t = static_cast<int>((misc >> 20) & 0x3FF);
            if (t >= 512)
                t -= 1024;
            temperature = std::min(temperature, t);
        }
    }
    dive.divetime = last;
    dive.maxdepth = maxdepth;
    // The integer division truncates. A dive with no points gets 0.
    dive.avgdepth = n == 0 ? 0 : static_cast<unsigned int>(sum / n);
    dive.temperature_min = temperature == 1000 ? 0 : temperature;
}

// Full points every 30 seconds along the waypoints, with a simple
// decompression state: no-decompression time shrinking with depth, and a
// ceiling of 3 m while the dive is deeper than deco_depth for long enough.
void profile(Dive &dive, const std::vector<std::array<unsigned int, 2>> &waypoints, int surface_temperature,
             int bottom_temperature, unsigned int setpoint = 0, unsigned int deco_from = 0, unsigned int deco_to = 0)
{
    // The temperature scales against the deepest waypoint. `waypoints` must not be empty.
    const unsigned int end = waypoints.back()[0];
    const unsigned int maxdepth = std::max_element(waypoints.begin(), waypoints.end(),
                                                   [](const auto &a, const auto &b) { return a[1] < b[1]; })->at(1);
    // Points fall at 0, 30, 60 and so on up to `end`. An `end` of 2400 gives 81 points. If `end`
    // is not a multiple of 30, no point lands on it.
    for (unsigned int t = 0; t <= end; t += 30) {
        const unsigned int depth = depth_at(waypoints, t);
        // The temperature runs linearly from surface to bottom with depth, truncated to int. For
        // the air dive at 1200 cm: 190 - 40 * 0.5 = 170.
        const int temperature =
            surface_temperature - static_cast<int>((surface_temperature - bottom_temperature) *
                                                   (maxdepth == 0 ? 0.0 : static_cast<double>(depth) / maxdepth));
        // The window is half-open, [deco_from, deco_to). The defaults 0 and 0 make it empty.
        const bool deco = t >= deco_from && t < deco_to;
        // Above 10 m this is 99. Deeper, it falls with depth and time and stops at 9. For example,
        // at 2400 cm and t=600: 99 - (35 + 5) = 59.
        const unsigned int ndl = deco ? 0 : (depth < 1000 ? 99 : 99 - std::min(90u, (depth - 1000) / 40 + t / 120));
        // Outside deco this is depth / 900 + 1, so 2400 cm gives 3. Inside, it is 6 plus the whole
        // minutes left before `deco_to`.
        const unsigned int tts = deco ? 6 + (deco_to - t) / 60 : depth / 900 + 1;
        dive.records.push_back(full_point(t, depth, temperature, ndl, tts, deco ? 300 : 0, setpoint));
    }
}

} // namespace

Record point(unsigned int time, unsigned int depth_cm, unsigned int ppo2)
{
    // Id 1 marks a partial point: only depth and PPO2 are set.
    Record r = make(POINT, time, 1);
    set16(r.data, 0, depth_cm);
    set16(r.data, 2, ppo2);
    return r;
}

Record full_point(unsigned int time, unsigned int depth_cm, int temperature, unsigned int ndl, unsigned int tts,
                  unsigned int ceiling_cm, unsigned int setpoint, unsigned int ppo2)
{
    Record r = make(POINT, time, 0);
    set16(r.data, 0, depth_cm);
    set16(r.data, 2, ppo2);
    // NDL goes in bits 0-9, TTS in bits 10-19 and temperature in two's complement in bits 20-29.
    // This is the layout `summarise` reads back.
    const uint32_t misc = (ndl & 0x3FF) | ((tts & 0x3FF) << 10) | ((static_cast<uint32_t>(temperature) & 0x3FF) << 20);
    set32(r.data, 4, misc);
    set16(r.data, 8, ceiling_cm);
    // Byte 10 stays zero. The setpoint is cut to 8 bits.
    r.data[11] = static_cast<uint8_t>(setpoint);
    return r;
}

Record event(unsigned int time, unsigned int code, std::vector<uint8_t> args)
{
    Record r = make(EVENT, time, 0);
    set16(r.data, 0, code);
    // Arguments go to bytes 2-11. Any beyond ten are dropped.
    for (size_t i = 0; i < args.size() && i < 10; ++i)
        r.data[2 + i] = args[i];
    return r;
}

Record gas(unsigned int time, unsigned int oxygen, unsigned int helium, unsigned int volume_dl,
           unsigned int workpressure, unsigned int transmitter, unsigned int number)
{
    // Oxygen, helium, transmitter and number are cut to one byte each. Bytes 8-11 stay zero.
    Record r = make(CONFIG, time, 7);
    r.data[0] = static_cast<uint8_t>(oxygen);
    r.data[1] = static_cast<uint8_t>(helium);
    set16(r.data, 2, volume_dl);
    set16(r.data, 4, workpressure);
    r.data[6] = static_cast<uint8_t>(transmitter);
    r.data[7] = static_cast<uint8_t>(number);
    return r;
}

Record settings(unsigned int time, bool salt, bool vpm, unsigned int gf_low, unsigned int gf_high)
{
    Record r = make(CONFIG, time, 4);
    // The flags word sets bit 1 for salt water and bit 5 for VPM. Bytes 2-3 stay zero.
    set16(r.data, 0, (salt ? 0x02u : 0u) | (vpm ? 0x20u : 0u));
    r.data[4] = static_cast<uint8_t>(gf_low);
    r.data[5] = static_cast<uint8_t>(gf_high);
    return r;
}

Record calibration(unsigned int time, std::array<unsigned int, 4> factors)
{
    Record r = make(CONFIG, time, 2);
    for (size_t i = 0; i < 4; ++i)
        set16(r.data, 2 * i, factors[i]);
    return r;
}

Record diluents(unsigned int time, std::vector<std::array<unsigned int, 3>> entries)
{
    Record r = make(CONFIG, time, 9);
    for (size_t i = 0; i < entries.size() && i < 4; ++i) {
        r.data[3 * i] = static_cast<uint8_t>(entries[i][0]);
        r.data[3 * i + 1] = static_cast<uint8_t>(entries[i][1]);
        // Bit 0 is always set and the gas number sits above it. For example, number 11 becomes
        // 0x17.
        r.data[3 * i + 2] = static_cast<uint8_t>(0x01 | (entries[i][2] << 1));
    }
    return r;
}

Record tank_pressures(unsigned int time, std::vector<unsigned int> by_transmitter)
{
    Record r = make(MEASURE, time, 7);
    // One byte per transmitter, so at most 12 pressures fit.
    for (size_t i = 0; i < by_transmitter.size() && i < 12; ++i)
        r.data[i] = static_cast<uint8_t>(by_transmitter[i]);
    return r;
}

Record sensors(unsigned int time, std::array<unsigned int, 4> ppo2)
{
    Record r = make(MEASURE, time, 0);
    for (size_t i = 0; i < 4; ++i)
        set16(r.data, 2 * i, ppo2[i]);
    return r;
}

Record location(unsigned int time, int32_t latitude, int32_t longitude)
{
    Record r = make(MEASURE, time, 4);
    // The signed values are stored in two's complement.
    set32(r.data, 0, static_cast<uint32_t>(latitude));
    set32(r.data, 4, static_cast<uint32_t>(longitude));
    return r;
}

std::vector<uint8_t> encode(const Dive &dive)
{
    using bytes::put16_le;
    using bytes::put32_le;
    // This size also fixes the CRC's range and where the first record starts.
    const size_t headersize = dive.version == 1 ? 32 : 64;
    std::vector<uint8_t> log(headersize, 0);
    put32_le(log, 0, dive.version == 1 ? MAGIC_V1 : MAGIC_V2);
    put32_le(log, 8, dive.start);
    if (dive.version == 1) {
        // The dive time keeps 17 bits and the mode sits in bits 27-29.
        put32_le(log, 12, (dive.divetime & 0x1FFFF) | ((dive.divemode & 0x07u) << 27));
        // For example, -24 tenths becomes 0x3E8 << 18. The record count keeps 18 bits.
        put32_le(log, 16, ((static_cast<uint32_t>(dive.temperature_min) & 0x3FFu) << 18) |
                              (static_cast<uint32_t>(dive.records.size()) & 0x3FFFFu));
        put16_le(log, 20, dive.maxdepth);
        put16_le(log, 24, dive.atmospheric);
        log[26] = static_cast<uint8_t>(dive.oxygen);
        log[27] = static_cast<uint8_t>(dive.helium);
    } else {
        put32_le(log, 12, dive.divetime);
        log[18] = static_cast<uint8_t>(dive.divemode);
        put32_le(log, 20, static_cast<uint32_t>(dive.records.size()));
        put16_le(log, 24, static_cast<unsigned int>(dive.temperature_min) & 0xFFFF);
        put16_le(log, 28, dive.maxdepth);
        put16_le(log, 32, dive.atmospheric);
        put16_le(log, 38, dive.avgdepth);
        put16_le(log, 40, static_cast<unsigned int>(dive.utc_offset) & 0xFFFF);
        // The serial text: 4 characters at 52, 8 at 56.
        const std::string &serial = dive.serial;
        // Characters 0-3 go to 52 and characters 5-12 to 56, skipping index 4 (the '-' in the
        // default). A shorter serial leaves the rest zero.
        for (size_t i = 0; i < 4 && i < serial.size(); ++i)
            log[52 + i] = static_cast<uint8_t>(serial[i]);
        for (size_t i = 0; i < 8 && 5 + i < serial.size(); ++i)
            log[56 + i] = static_cast<uint8_t>(serial[5 + i]);
    }
    // This runs after every header field is written. The CRC covers bytes 6 to the end, so the two
    // bytes it occupies at 4 are outside its range.
    put16_le(log, 4, crc16_modbus(log.data() + 6, headersize - 6));

    for (const Record &r : dive.records) {
        // The time keeps 17 bits. Records are written in vector order, so callers sort them first.
        const uint32_t word = (r.type & 0x0F) | ((r.time & 0x1FFFF) << 4) | ((r.id & 0x3FF) << 21);
        const size_t at = log.size();
        log.resize(at + 16);
        put32_le(log, at, word);
        std::memcpy(log.data() + at + 4, r.data.data(), r.data.size());
    }
    return log;
}

std::array<uint8_t, 20> fingerprint(const std::vector<uint8_t> &log)
{
    // Five 32-bit FNV-1a sums with different seeds.
    std::array<uint8_t, 20> out{};
    for (size_t k = 0; k < 5; ++k) {
        // k=0 uses the plain FNV offset basis. Each later k XORs in a different multiple of the
        // constant.
        uint32_t h = 2166136261u ^ static_cast<uint32_t>(k * 0x9E3779B9u);
        for (uint8_t byte : log) {
            h ^= byte;
            h *= 16777619u;
        }
        // Each 32-bit sum is stored little-endian at 4k, filling all 20 bytes.
        for (size_t i = 0; i < 4; ++i)
            out[4 * k + i] = static_cast<uint8_t>(h >> (8 * i));
    }
    return out;
}

std::vector<Dive> builtin_logbook(unsigned int version)
{
    std::vector<Dive> dives;

    // Only 1 picks the two-dive version 1 logbook. Any other value gives the three version 2
    // dives.
    if (version == 1) {
        // An open-circuit air dive to 24 m in the sea.
        Dive air;
        air.version = 1;
        air.start = 790077600; // 2025-01-13 10:00:00 UTC
        air.divemode = 1;
        air.atmospheric = 10125;
        air.oxygen = 21;
        air.records.push_back(gas(0, 21, 0, 120, 200, 0, 0));
        air.records.push_back(settings(0, true, false, 30, 85));
        profile(air, {{0, 0}, {120, 2400}, {1500, 2200}, {2100, 600}, {2280, 500}, {2400, 0}}, 190, 150);
        air.records.push_back(tank_pressures(0, {100}));
        air.records.push_back(tank_pressures(1200, {80}));
        air.records.push_back(tank_pressures(2400, {58}));
        // The stable sort keeps records with equal times in push order. At time 0 that gives the
        // gas, the settings, the first point, then the tank reading.
        std::stable_sort(air.records.begin(), air.records.end(),
                         [](const Record &a, const Record &b) { return a.time < b.time; });
        // This runs after the profile so that the dive time (2400), maximum depth (2400) and
        // minimum temperature (150) come from the points.
        summarise(air);
        dives.push_back(air);

        // A closed-circuit dive on the header's diluent (air), oxygen
        // cylinder configured, setpoint 1.2 bar.
        Dive ccr;
        ccr.version = 1;
        ccr.start = 790167600; // 2025-01-14 11:00:00 UTC
        ccr.divemode = 2;
        ccr.atmospheric = 10110;
        ccr.oxygen = 21;
        ccr.records.push_back(gas(0, 100, 0, 30, 200, 1, 10));
        ccr.records.push_back(settings(0, true, false, 40, 80));
        // Every point carries setpoint 120. With no deco window, the NDL and TTS come from depth
        // alone.
        profile(ccr, {{0, 0}, {150, 3000}, {1800, 2900}, {2500, 600}, {2700, 0}}, 180, 140, 120);
        ccr.records.push_back(event(60, 2, {120}));
        ccr.records.push_back(tank_pressures(0, {0, 100}));
        ccr.records.push_back(tank_pressures(2700, {0, 85}));
        std::stable_sort(ccr.records.begin(), ccr.records.end(),
                         [](const Record &a, const Record &b) { return a.time < b.time; });
        summarise(ccr);
        dives.push_back(ccr);
        return dives;
    }

    // An open-circuit nitrox dive to 36 m with a switch to EAN50 for the
    // stops, in salt water, Buhlmann 30/85.
    Dive nitrox;
    nitrox.version = 2;
    nitrox.start = 794224800; // 2025-03-02 10:00:00 UTC
    nitrox.utc_offset = 60;
    nitrox.divemode = 1;
    nitrox.atmospheric = 10132;
    nitrox.records.push_back(gas(0, 32, 0, 120, 232, 0, 0));
    nitrox.records.push_back(gas(0, 50, 0, 70, 200, 1, 1));
    nitrox.records.push_back(settings(0, true, false, 30, 85));
    // The deco window runs from 1800 to 2640, so points from 1800 to 2610 carry the 300 cm
    // ceiling.
    profile(nitrox, {{0, 0}, {150, 3600}, {1200, 3400}, {1800, 2100}, {2100, 600}, {2640, 300}, {2760, 0}}, 220,
            170, 0, 1800, 2640);
    nitrox.records.push_back(tank_pressures(0, {115, 100}));
    nitrox.records.push_back(tank_pressures(900, {90, 100}));
    nitrox.records.push_back(tank_pressures(1800, {65, 100}));
    nitrox.records.push_back(tank_pressures(2760, {58, 82}));
    // These events are pushed out of time order. The sort below puts them in place before
    // encoding.
    nitrox.records.push_back(event(2100, 5, {50, 0}));
    nitrox.records.push_back(event(1500, 30, {15, 0}));
    nitrox.records.push_back(event(2700, 30, {22, 0}));
    nitrox.records.push_back(event(300, 55, {0, 0, 0x0E, 0x01})); // heading 270
    std::stable_sort(nitrox.records.begin(), nitrox.records.end(),
                     [](const Record &a, const Record &b) { return a.time < b.time; });
    summarise(nitrox);
    dives.push_back(nitrox);

    // A closed-circuit trimix dive to 55 m: bailout EAN50, oxygen and
    // diluent 18/45 (and air as a second diluent), three calibrated oxygen
    // sensors, setpoints 0.7 then 1.3 bar, VPM.
    Dive ccr;
    ccr.version = 2;
    ccr.start = 794494800; // 2025-03-05 13:00:00 UTC
    ccr.utc_offset = 60;
    ccr.divemode = 2;
    ccr.atmospheric = 10098;
    ccr.records.push_back(gas(0, 50, 0, 70, 200, 2, 0));
    ccr.records.push_back(gas(0, 100, 0, 30, 200, 0, 10));
    ccr.records.push_back(gas(0, 18, 45, 30, 200, 1, 11));
    ccr.records.push_back(diluents(0, {{18, 45, 11}, {21, 0, 12}}));
    ccr.records.push_back(calibration(0, {4100, 3950, 4020, 0}));
    ccr.records.push_back(settings(0, true, true, 0, 0));
    ccr.records.push_back(event(0, 1, {70}));
    ccr.records.push_back(event(0, 24, {18, 45, 2}));
    ccr.records.push_back(event(180, 2, {130}));
    ccr.records.push_back(event(3000, 24, {21, 0, 2}));
    profile(ccr, {{0, 0}, {180, 5500}, {1500, 5400}, {2400, 2100}, {3000, 900}, {3480, 600}, {3600, 0}}, 160, 90,
            130, 2100, 3480);
    // There are 30 readings, at t=60, 180, ..., 3540. Only the first, before the 180 s setpoint
    // event, uses the lower values.
    for (unsigned int t = 60; t <= 3540; t += 120) {
        const unsigned int reading = t < 180 ? 1700 : 3150;
        ccr.records.push_back(sensors(t, {t < 180 ? 7000u : 13000u, t < 180 ? 7050u : 12950u, 0xFFFFu, 0u}));
        // Measurement id 3 has no builder, so its bytes are filled here directly.
        Record oxygen = make(MEASURE, t, 3);
        set16(oxygen.data, 0, reading);
        set16(oxygen.data, 2, reading + 10);
        set16(oxygen.data, 4, reading - 15);
        set16(oxygen.data, 6, 0);
        oxygen.data[8] = 1;
        oxygen.data[9] = 1;
        oxygen.data[10] = 4; // failed sensor: not reported
        oxygen.data[11] = 8;
        ccr.records.push_back(oxygen);
    }
    ccr.records.push_back(tank_pressures(0, {100, 100, 100}));
    ccr.records.push_back(tank_pressures(3600, {88, 92, 100}));
    std::stable_sort(ccr.records.begin(), ccr.records.end(),
                     [](const Record &a, const Record &b) { return a.time < b.time; });
    // The dive time comes out as 3600: the tank reading at 3600 is the latest record, later than
    // the last sensor reading at 3540.
    summarise(ccr);
    dives.push_back(ccr);

    // A shallow air dive in a lake with a position fix, a bookmark and a
    // heading that was not taken, at 700 m altitude.
    Dive lake;
    lake.version = 2;
    lake.start = 794736000; // 2025-03-08 08:00:00 UTC
    lake.utc_offset = -300;
    lake.divemode = 1;
    lake.atmospheric = 9324;
    lake.records.push_back(gas(0, 21, 0, 100, 200, 0, 0));
    lake.records.push_back(settings(0, false, false, 40, 90));
    lake.records.push_back(location(0, 50087451, 14420671));
    // Salt water is off in the settings record above. The profile ends at 1680, as does the last
    // tank reading.
    profile(lake, {{0, 0}, {60, 800}, {900, 1200}, {1500, 500}, {1680, 0}}, 120, 60);
    lake.records.push_back(event(600, 26));
    lake.records.push_back(event(700, 55, {0, 0, 0xFF, 0xFF}));
    lake.records.push_back(tank_pressures(0, {100}));
    lake.records.push_back(tank_pressures(1680, {72}));
    std::stable_sort(lake.records.begin(), lake.records.end(),
                     [](const Record &a, const Record &b) { return a.time < b.time; });
    summarise(lake);
    dives.push_back(lake);
    return dives;
}

} // namespace qvsim::divesoft
