/*
 * Encodes simulated dives into Liquivision logbook entries and profile bytes, and lays them out in
 * a 2 MiB memory image. The item helpers build samples and events, encode turns a Dive into a
 * Record with a fixed-size entry and a byte profile, and build_image places each record in the two
 * rings. build_image also fills in each entry's profile address and CRC-32, then writes the ring
 * pointers into page 0. builtin_logbook supplies four sample dives, and builtin_first_index gives
 * the ring position that makes both rings wrap.
 */
#include "sim/liquivision/liquivision_lynx_dives.h"

#include "sim/core/bytes.h"

#include <libquivelmarine/checksum.h>

#include <algorithm>
#include <stdexcept>

namespace qvsim::lynx {

namespace {

// Page 0 is the system page, pages 1 to 24 hold the logbook ring, and the profile ring runs from
// PROFILE_BEGIN to PROFILE_END.
constexpr unsigned int MEMORY_SIZE = 0x200000;
constexpr unsigned int PAGE_SIZE = 4096;
constexpr unsigned int LOG_PAGES = 24;
constexpr unsigned int PROFILE_BEGIN = 0x19000;
constexpr unsigned int PROFILE_END = 0x1F4000;
// Sample intervals in seconds, indexed by a dive's interval_index modulo 6.
constexpr unsigned int INTERVALS[] = {1, 2, 5, 10, 30, 60};

unsigned int header_size(unsigned int model)
{
    // Model 0 uses 80-byte entries and every other model uses 96-byte entries.
    return model == 0 ? 80 : 96;
}

// A page holds 4096 / s whole entries (51 of 80 bytes, 42 of 96), and the logbook starts at page
// 1. For example, with model 0, index 50 lands at 4096 + 50 * 80 = 8096, and index 51 starts page
// 2 at 8192. The last entry ends before 0x19000 for both sizes.
unsigned int entry_address(unsigned int model, unsigned int index)
{
    const unsigned int s = header_size(model);
    const unsigned int n = PAGE_SIZE / s;
    return (index / n + 1) * PAGE_SIZE + (index % n) * s;
}

Item make_event(unsigned int type, std::vector<uint8_t> payload)
{
    Item item;
    item.event = true;
    item.type = type;
    item.payload = std::move(payload);
    return item;
}

} // namespace

Item sample(unsigned int depth_cm, int temperature_dc)
{
    Item item;
    item.depth_cm = depth_cm;
    item.temperature_dc = temperature_dc;
    return item;
}

Item deco(unsigned int stop_cm)
{
    // The stop depth is stored as two little-endian bytes; higher bits are lost.
    return make_event(EVENT_DECO, {static_cast<uint8_t>(stop_cm), static_cast<uint8_t>(stop_cm >> 8)});
}

Item gas(unsigned int oxygen, unsigned int helium)
{
    return make_event(EVENT_GAS, {static_cast<uint8_t>(oxygen), static_cast<uint8_t>(helium)});
}

Item setpoint(unsigned int tenths)
{
    return make_event(EVENT_SETPOINT, {static_cast<uint8_t>(tenths)});
}

Item tank(unsigned int id, unsigned int pressure_cbar)
{
    return make_event(EVENT_TANK, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                   static_cast<uint8_t>(pressure_cbar), static_cast<uint8_t>(pressure_cbar >> 8)});
}

Item event(unsigned int type)
{
    return make_event(type, {});
}

// These version codes use 18-byte samples; every other version uses 4-byte samples.
bool long_samples(uint32_t version)
{
    return version == 0x17488401 || version == 0x17488402 || version == 0x17485623 || version == 0x37488402 ||
           version == 0x47488402;
}

// Returns the whole record length, including the 6-byte head (type word and 32-bit value). The
// payload therefore holds length - 6 bytes: 2 for deco and gas, 1 for setpoint, 4 or 6 for tank,
// and none for unknown types.
unsigned int event_length(unsigned int type, uint32_t version)
{
    switch (type) {
    case EVENT_DECO:
    case EVENT_GAS:
        return 8;
    case EVENT_SETPOINT:
        return 7;
    case EVENT_TANK:
        return version == 0x67488403 ? 10 : 12;
    case EVENT_DETAIL:
        return 28;
    default:
        return 6;
    }
}

Record encode(const Dive &dive, unsigned int model, uint32_t version)
{
    Record record;
    record.entry.assign(header_size(model), 0);
    std::vector<uint8_t> &e = record.entry;

    unsigned int nsamples = 0, nevents = 0, maxdepth = 0;
    unsigned long sum = 0;
    int tmin = 0, tmax = 0;
    for (const Item &item : dive.items) {
        std::vector<uint8_t> &p = record.profile;
        if (item.event) {
            const unsigned int length = event_length(item.type, version);
            const size_t at = p.size();
            p.resize(at + length, 0);
            bytes::put16_le(p, at, 0x8000 | item.type);
            // Longer payloads are cut at the record length, and shorter ones leave zeros; the
            // 32-bit value at offset 2 stays 0.
            std::copy_n(item.payload.begin(), std::min<size_t>(item.payload.size(), length - 6),
                        p.begin() + static_cast<long>(at + 6));
            nevents++;
        } else {
            const size_t at = p.size();
            p.resize(at + (long_samples(version) ? 18 : 4), 0);
            // Bit 15 is cleared so that a sample never looks like an event, whose type word has
            // bit 15 set.
            bytes::put16_le(p, at, item.depth_cm & 0x7FFF);
            bytes::put16_le(p, at + 2, static_cast<unsigned int>(item.temperature_dc) & 0xFFFF);
            // The first sample seeds the temperature range; with no samples, both limits stay 0.
            if (nsamples == 0)
                tmin = tmax = item.temperature_dc;
            tmin = std::min(tmin, item.temperature_dc);
            tmax = std::max(tmax, item.temperature_dc);
            maxdepth = std::max(maxdepth, item.depth_cm);
            sum += item.depth_cm;
            nsamples++;
        }
    }

    // Only samples count toward the dive time. For example, the reef dive's 40 samples at index 2
    // (5 s) give 200 s.
    bytes::put32_le(e, 4, nsamples * INTERVALS[dive.interval_index % 6]);
    bytes::put32_le(e, 8, nsamples);
    bytes::put32_le(e, 12, nevents);
    bytes::put16_le(e, 26, dive.atmospheric);
    bytes::put16_le(e, 28, maxdepth);
    // The average is truncated: depths of 100, 200 and 250 give 550 / 3 = 183. No samples gives 0
    // instead of a division by zero.
    bytes::put16_le(e, 30, nsamples ? static_cast<unsigned int>(sum / nsamples) : 0);
    bytes::put16_le(e, 34, static_cast<unsigned int>(tmin) & 0xFFFF);
    bytes::put16_le(e, 36, static_cast<unsigned int>(tmax) & 0xFFFF);
    e[38] = static_cast<uint8_t>(dive.water);
    e[39] = static_cast<uint8_t>(dive.interval_index);
    bytes::put16_le(e, 44, dive.second);
    bytes::put16_le(e, 46, dive.minute);
    bytes::put16_le(e, 48, dive.hour);
    // Day and month are stored minus one; the year is stored as given.
    bytes::put16_le(e, 52, dive.day - 1);
    bytes::put16_le(e, 56, dive.month - 1);
    bytes::put16_le(e, 58, dive.year);
    // Dive mode and decompression model exist only in 96-byte entries.
    if (e.size() == 96) {
        e[92] = static_cast<uint8_t>(dive.divemode);
        e[93] = static_cast<uint8_t>(dive.decomodel);
    }
    return record;
}

std::vector<uint8_t> delivered(const Record &record, uint32_t version)
{
    std::vector<uint8_t> dive = record.entry;
    // Offset 16 keeps whatever the record holds; encode leaves it 0.
    bytes::put32_le(dive, 0, version);
    dive.insert(dive.end(), record.profile.begin(), record.profile.end());
    return dive;
}

std::vector<uint8_t> build_image(unsigned int model, uint32_t version, const std::vector<Record> &records,
                                 unsigned int first_index, unsigned int profile_start)
{
    const unsigned int s = header_size(model);
    const unsigned int nentries = LOG_PAGES * (PAGE_SIZE / s);
    // Both the record count and the first index must be below the ring's entry count: 1224 for
    // 80-byte entries, 1008 for 96-byte entries.
    if (records.size() >= nentries || first_index >= nentries)
        throw std::invalid_argument("the entries do not fit the logbook ring");
    if (profile_start < PROFILE_BEGIN || profile_start >= PROFILE_END)
        throw std::invalid_argument("profile start outside the profile ring");

    // Memory starts as 0xFF everywhere except the system page, which is zeroed before the pointers
    // are written.
    std::vector<uint8_t> memory(MEMORY_SIZE, 0xFF);
    std::fill(memory.begin(), memory.begin() + PAGE_SIZE, 0);

    size_t total = 0;
    for (const Record &record : records)
        total += record.profile.size();
    // All profiles must fit in the ring, which holds 0x1DB000 bytes, together.
    if (total >= PROFILE_END - PROFILE_BEGIN)
        throw std::invalid_argument("the profiles do not fit the profile ring");

    unsigned int index = first_index;
    unsigned int address = profile_start;
    for (const Record &record : records) {
        if (record.entry.size() != s)
            throw std::invalid_argument("a logbook entry of the wrong size for the model");
        std::vector<uint8_t> entry = record.entry;
        bytes::put32_le(entry, 16, address);
        // The CRC: over the version code and the entry after its CRC field.
        std::vector<uint8_t> crc_input = entry;
        bytes::put32_le(crc_input, 0, version);
        // The CRC covers s - 2 bytes, or s - 6 on two versions; for a normal 80-byte entry, that
        // is 78 bytes starting with the version code.
        const size_t length = (version == 0x17485623 || version == 0x27485623) ? s - 6 : s - 2;
        bytes::put32_le(entry, 0, qv_checksum_crc32(crc_input.data(), length));
        std::copy(entry.begin(), entry.end(), memory.begin() + entry_address(model, index));

        for (uint8_t byte : record.profile) {
            memory[address] = byte;
            // The write address wraps from the last byte of the ring back to PROFILE_BEGIN.
            if (++address == PROFILE_END)
                address = PROFILE_BEGIN;
        }
        index = (index + 1) % nentries;
    }

    // System page: 70 holds the first index, 72 the index after the last entry, 74 the profile
    // start, and 78 the address after the last profile byte.
    bytes::put16_le(memory, 70, first_index);
    bytes::put16_le(memory, 72, index);
    bytes::put32_le(memory, 74, profile_start);
    bytes::put32_le(memory, 78, address);
    return memory;
}

namespace {

// Descent, bottom and ascent in samples of the dive's interval; extra
// events go in before the sample of the same index.
Dive dive_at(unsigned int year, unsigned int month, unsigned int day, unsigned int hour, unsigned int minute)
{
    Dive dive;
    dive.year = year;
    dive.month = month;
    dive.day = day;
    dive.hour = hour;
    dive.minute = minute;
    dive.second = 30;
    return dive;
}

// The first n/5 samples descend linearly, samples up to 3n/4 stay at the bottom with a 0 to 80 cm
// sawtooth, and the rest ascend. With n = 40 and 1420 cm, sample 0 is 177 cm and sample 39 is 142
// cm. Temperature drops by one unit per 200 cm, so 1420 cm at 264 gives 257.
void profile(Dive &dive, unsigned int bottom_cm, unsigned int n, int temp_dc)
{
    for (unsigned int i = 0; i < n; ++i) {
        unsigned int depth;
        if (i < n / 5)
            depth = bottom_cm * (i + 1) / (n / 5);
        else if (i < n * 3 / 4)
            depth = bottom_cm - (i % 5) * 20;
        else
            depth = bottom_cm * (n - i) / (n - n * 3 / 4);
        dive.items.push_back(sample(depth, temp_dc - static_cast<int>(depth / 200)));
    }
}

} // namespace

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    Dive reef = dive_at(2024, 3, 9, 10, 15);
    reef.items.push_back(gas(21, 0));
    profile(reef, 1420, 40, 264);
    dives.push_back(reef);

    Dive nitrox = dive_at(2024, 3, 10, 9, 40);
    nitrox.interval_index = 3;
    nitrox.items.push_back(gas(32, 0));
    nitrox.items.push_back(tank(1, 20700));
    nitrox.items.push_back(deco(0));
    profile(nitrox, 2680, 30, 251);
    // Insert positions count every item already in the list, including the events pushed before
    // the profile and the ones inserted just before. Each insert shifts the positions of later
    // items.
    nitrox.items.insert(nitrox.items.begin() + 20, tank(1, 14100));
    nitrox.items.insert(nitrox.items.begin() + 26, gas(100, 0));
    nitrox.items.insert(nitrox.items.begin() + 27, tank(2, 19800));
    nitrox.items.insert(nitrox.items.begin() + 32, tank(2, 17650));
    nitrox.items.insert(nitrox.items.begin() + 33, tank(1, 9900));
    dives.push_back(nitrox);

    Dive trimix = dive_at(2024, 3, 12, 8, 5);
    trimix.interval_index = 4;
    trimix.decomodel = 1;
    trimix.items.push_back(gas(18, 45));
    trimix.items.push_back(setpoint(13));
    trimix.items.push_back(event(EVENT_DETAIL));
    profile(trimix, 5230, 36, 118);
    trimix.items.insert(trimix.items.begin() + 24, deco(900));
    trimix.items.insert(trimix.items.begin() + 30, gas(50, 0));
    trimix.items.insert(trimix.items.begin() + 31, deco(600));
    trimix.items.insert(trimix.items.begin() + 36, deco(300));
    trimix.items.insert(trimix.items.begin() + 37, gas(18, 45)); // back to the bottom gas: its index again
    trimix.items.insert(trimix.items.begin() + 42, deco(0));
    dives.push_back(trimix);

    Dive lake = dive_at(2024, 4, 1, 14, 0);
    lake.water = 0;
    lake.divemode = 1;
    lake.atmospheric = 948;
    profile(lake, 640, 24, 92);
    dives.push_back(lake);
    return dives;
}

unsigned int builtin_first_index(unsigned int model)
{
    // Two entries before the ring's end: 1222 for model 0 (1224 entries) and 1006 otherwise. The
    // four dives take indexes 1222, 1223, 0 and 1.
    return LOG_PAGES * (PAGE_SIZE / header_size(model)) - 2;
}

} // namespace qvsim::lynx
