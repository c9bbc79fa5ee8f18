/*
 * Turns Dive descriptions into SP2 logbook records and packs the records into a 64 KiB memory
 * image. builtin_logbook supplies the dives; encode turns each into a record, and build_image lays
 * the records out. encode derives the dive time, maximum depth and temperature extremes from the
 * samples.
 */
#include "sim/sporasub/sporasub_sp2_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <stdexcept>

namespace qvsim::sp2 {

namespace {

constexpr size_t MEMORY_SIZE = 0x10000;
// The first 96 bytes are a zeroed header area; records start right after it.
constexpr size_t RECORDS = 96;
constexpr size_t HEADER_SIZE = 32;

} // namespace

unsigned int interval_of(unsigned int index)
{
    static const unsigned int intervals[] = {1, 2, 5, 10};
    // Only the low two bits choose: index 4 gives 1 s, index 6 gives 5 s.
    return intervals[index & 3];
}

std::vector<uint8_t> encode(const Dive &dive)
{
    std::vector<uint8_t> record(HEADER_SIZE + 4 * dive.samples.size(), 0);
    bytes::put16_le(record, 0, static_cast<unsigned int>(dive.samples.size()));
    record[2] = static_cast<uint8_t>(dive.day);
    record[3] = static_cast<uint8_t>(dive.month);
    record[4] = static_cast<uint8_t>(dive.year - 2000);
    record[5] = static_cast<uint8_t>(dive.second);
    record[6] = static_cast<uint8_t>(dive.minute);
    record[7] = static_cast<uint8_t>(dive.hour);
    // 25 samples at 1 s give 25 s, so byte 8 is 25 and byte 9 is 0. 150 samples at 2 s give 300 s,
    // stored as 0 and 5.
    const unsigned int divetime = static_cast<unsigned int>(dive.samples.size()) * interval_of(dive.interval_index);
    record[8] = static_cast<uint8_t>(divetime % 60);
    record[9] = static_cast<uint8_t>(divetime / 60);

    unsigned int maxdepth = 0;
    // Sentinels that the first sample replaces; with no samples both temperatures stay 0.
    int tmax = dive.samples.empty() ? 0 : -1000;
    int tmin = dive.samples.empty() ? 0 : 10000;
    for (size_t i = 0; i < dive.samples.size(); ++i) {
        const Sample &s = dive.samples[i];
        maxdepth = std::max(maxdepth, s.depth_cm);
        tmax = std::max(tmax, s.temperature_dc);
        tmin = std::min(tmin, s.temperature_dc);
        // Temperature is offset by 200 so -200 packs as 0: 1250 cm at 219 tenths packs 1250 | 419
        // << 14.
        const uint32_t word = (s.depth_cm & 0x3FFF) | (static_cast<uint32_t>(s.temperature_dc + 200) & 0x3FF) << 14 |
                              (s.heartrate & 0xFF) << 24;
        bytes::put32_le(record, HEADER_SIZE + 4 * i, word);
    }
    bytes::put16_le(record, 20, maxdepth);
    // Extremes below zero are stored as 0.
    bytes::put16_le(record, 22, static_cast<unsigned int>(std::max(tmax, 0)));
    bytes::put16_le(record, 24, static_cast<unsigned int>(std::max(tmin, 0)));
    record[26] = static_cast<uint8_t>((dive.interval_index & 3) | (dive.fresh ? 0x08 : 0));
    return record;
}

std::vector<uint8_t> build_image(const std::vector<std::vector<uint8_t>> &records)
{
    // Memory not covered by the header area or a record reads as 0xFF.
    std::vector<uint8_t> memory(MEMORY_SIZE, 0xFF);
    std::fill(memory.begin(), memory.begin() + RECORDS, 0);
    size_t p = RECORDS;
    for (const std::vector<uint8_t> &record : records) {
        // Rounds up to a multiple of 32: a 132-byte record (25 samples) takes 160 bytes, with the
        // tail zeroed.
        const size_t space = (record.size() + 31) & ~size_t{31};
        if (p + space > MEMORY_SIZE)
            throw std::invalid_argument("the dives do not fit the SP2 memory");
        std::copy(record.begin(), record.end(), memory.begin() + static_cast<long>(p));
        std::fill(memory.begin() + static_cast<long>(p + record.size()), memory.begin() + static_cast<long>(p + space), 0);
        p += space;
    }
    bytes::put16_le(memory, 2, static_cast<unsigned int>(records.size()));
    // An end that reaches exactly 0x10000 is stored as 0.
    bytes::put16_le(memory, 4, static_cast<unsigned int>(p & 0xFFFF));
    return memory;
}

namespace {

// A breath-hold dive: down to depth at a steady rate, a short hold, up.
Dive apnea(unsigned int year, unsigned int month, unsigned int day, unsigned int hour, unsigned int minute,
           unsigned int second, unsigned int interval_index, unsigned int depth_cm, unsigned int steps, int temp_dc,
           unsigned int pulse, bool fresh)
{
    Dive dive;
    dive.year = year;
    dive.month = month;
    dive.day = day;
    dive.hour = hour;
    dive.minute = minute;
    dive.second = second;
    dive.interval_index = interval_index;
    dive.fresh = fresh;
    // Descent samples run from depth/steps to the full depth, then one hold sample follows, two
    // tenths colder. Ascent samples then go from (steps-1)/steps down to 0, giving 2*steps+1
    // samples. With depth 1250 and steps 12, the first sample is 104 cm. Pulse 0 keeps heart rate
    // 0 throughout.
    for (unsigned int i = 1; i <= steps; ++i)
        dive.samples.push_back({depth_cm * i / steps, temp_dc - static_cast<int>(i), pulse ? pulse - i : 0});
    dive.samples.push_back({depth_cm, temp_dc - static_cast<int>(steps) - 2, pulse ? pulse - steps - 2 : 0});
    for (unsigned int i = steps; i-- > 0;)
        dive.samples.push_back({depth_cm * i / steps, temp_dc - static_cast<int>(i), pulse ? pulse - i / 2 : 0});
    return dive;
}

} // namespace

std::vector<Dive> builtin_logbook()
{
    // At their intervals these dives last 25, 41, 26 and 55 seconds.
    return {
        apnea(2024, 6, 14, 10, 5, 12, 0, 1250, 12, 231, 72, false),
        apnea(2024, 6, 14, 10, 9, 40, 0, 2936, 20, 224, 68, false),
        apnea(2024, 7, 2, 16, 30, 0, 1, 870, 6, 185, 75, true),
        apnea(2024, 8, 21, 9, 45, 30, 2, 1830, 5, 210, 0, false),
    };
}

} // namespace qvsim::sp2
