/*
 * Holds the ring-laying helpers shared with the Veo 250 family, together with the VT Pro family's
 * record encoder, sample logbook and serial device. lay_profiles copies each record's profile into
 * the profile ring, oceanic_set_pages writes the resulting page numbers into the 8-byte entry, and
 * oceanic_lay_rings places the entries in the logbook ring and fills the pointer page. The Aeris
 * 500 AI identity keeps its 256 entries in Image::logbook instead, outside the memory, and records
 * indices and profile pages in its pointer page. The device collects bytes into commands in
 * on_receive, answers from identity_ and image_ in handle, and passes every answer through answer
 * for planned faults.
 */
#include "sim/oceanic/oceanic_vtpro.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qvsim {

namespace {

constexpr unsigned int PAGE = 16;
constexpr unsigned int ENTRY = 8;
constexpr uint8_t ACK = 0x5A;
constexpr uint8_t NAK = 0xA5;
constexpr uint8_t END = 0x51;

// Adds both nibbles of every byte, mod 256; for 11 22 33 44 01 02 03 04 that is 20 + 10 = 30, or
// 0x1E. It checks the 0x88 and 0x72 answers and the Aeris logbook entries, while pages use sum8.
uint8_t nibble_sum(const uint8_t *data, size_t size)
{
    unsigned int sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += (data[i] & 0x0F) + (data[i] >> 4);
    return static_cast<uint8_t>(sum & 0xFF);
}

uint8_t sum8(const uint8_t *data, size_t size)
{
    unsigned int sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += data[i];
    return static_cast<uint8_t>(sum & 0xFF);
}

// Each record's profile placed in the profile ring, oldest first from
// start: the begin and end addresses.
std::vector<std::pair<unsigned int, unsigned int>> lay_profiles(std::vector<uint8_t> &memory, unsigned int pr_begin,
                                                                unsigned int pr_end,
                                                                const std::vector<std::vector<uint8_t>> &records,
                                                                unsigned int start)
{
    // All checks run before any byte is written. Each profile (the record less its 8-byte entry)
    // must be whole pages, and together the profiles must be smaller than the ring.
    const unsigned int size = pr_end - pr_begin;
    unsigned int total = 0;
    for (const auto &record : records) {
        if (record.size() < ENTRY || (record.size() - ENTRY) % PAGE != 0)
            throw std::invalid_argument("a profile is not a whole number of pages");
        total += static_cast<unsigned int>(record.size() - ENTRY);
    }
    if (total >= size)
        throw std::invalid_argument("the profiles do not fit the profile ring");

    std::vector<std::pair<unsigned int, unsigned int>> placed;
    // A start of 0 means the ring's beginning; any other start must be a page boundary inside the
    // ring.
    unsigned int address = start == 0 ? pr_begin : start;
    if (address < pr_begin || address >= pr_end || (address - pr_begin) % PAGE != 0)
        throw std::invalid_argument("the profile start is outside the ring");
    for (const auto &record : records) {
        const unsigned int begin = address;
        // Bytes are copied one at a time so that a profile can run past pr_end and continue at
        // pr_begin. memory.at throws std::out_of_range rather than write past the image.
        for (size_t i = ENTRY; i < record.size(); ++i) {
            memory.at(address) = record[i];
            if (++address == pr_end)
                address = pr_begin;
        }
        // The end is the address after the last byte, which is pr_begin when a profile ends
        // exactly at pr_end.
        placed.emplace_back(begin, address);
    }
    return placed;
}

// The minute's depth of a simple dive: down in three minutes, a bottom
// phase, up in the last four.
unsigned int depth_at(unsigned int minute, unsigned int minutes, unsigned int maxdepth)
{
    // Three minutes of descent reach maxdepth at minute 2. In the last four minutes the diver
    // ascends: with 20 minutes, minute 16 is at 4/5 and minute 19 at 1/5 of maxdepth. In between,
    // depth drops 0-8 ft in a five-minute cycle. In short dives the descent branch wins.
    if (minute < 3)
        return maxdepth * (minute + 1) / 3;
    if (minute + 4 >= minutes)
        return maxdepth * (minutes - minute) / 5;
    return maxdepth - (minute % 5) * 2;
}

} // namespace

void oceanic_set_pages(uint8_t entry[8], const OceanicRings &rings, unsigned int begin, unsigned int end)
{
    // Pages are addresses divided by 16 and masked. last is the page before end, which is the
    // final page the profile uses.
    const unsigned int first = (begin / PAGE) & rings.page_mask;
    const unsigned int last = (end / PAGE - 1) & rings.page_mask;
    // Mode 0 packs two 12-bit page numbers into bytes 5-7: first 0x123 and last 0x456 give 23 61
    // 45.
    if (rings.pointer_mode == 0) {
        entry[5] = static_cast<uint8_t>(first & 0xFF);
        entry[6] = static_cast<uint8_t>(((first >> 8) & 0x0F) | ((last & 0x0F) << 4));
        entry[7] = static_cast<uint8_t>((last >> 4) & 0xFF);
        return;
    }
    // Mode 1 writes the low bytes at 4 and 6, and the high bits under high (0x0F for mask 0x0FFF,
    // 0x1F for 0x1FFF) into bytes 5 and 7. Those bytes' other bits are kept, such as the Veo 250's
    // year and month nibbles.
    const unsigned int high = rings.page_mask >> 8;
    entry[4] = static_cast<uint8_t>(first & 0xFF);
    entry[5] = static_cast<uint8_t>((entry[5] & ~high) | ((first >> 8) & high));
    entry[6] = static_cast<uint8_t>(last & 0xFF);
    entry[7] = static_cast<uint8_t>((entry[7] & ~high) | ((last >> 8) & high));
}

void oceanic_lay_rings(std::vector<uint8_t> &memory, const OceanicRings &rings,
                       const std::vector<std::vector<uint8_t>> &records, unsigned int first_slot,
                       unsigned int profile_start)
{
    const unsigned int nslots = (rings.lb_end - rings.lb_begin) / ENTRY;
    // With no records, memory is left untouched, the pointers included.
    if (records.empty())
        return;
    // There can be at most one record per slot. The entries go in consecutive slots from
    // first_slot, wrapping modulo nslots.
    if (records.size() > nslots || first_slot >= nslots)
        throw std::invalid_argument("the entries do not fit the logbook ring");

    // Profiles are laid first so that each entry can receive its pages; a throw here leaves the
    // logbook unwritten.
    const auto placed = lay_profiles(memory, rings.pr_begin, rings.pr_end, records, profile_start);

    unsigned int oldest = 0, newest = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        uint8_t entry[ENTRY];
        // Only the record's first 8 bytes form the entry, and this copy is patched with page
        // numbers before it goes to memory.
        std::memcpy(entry, records[i].data(), ENTRY);
        oceanic_set_pages(entry, rings, placed[i].first, placed[i].second);
        const unsigned int slot = static_cast<unsigned int>((first_slot + i) % nslots);
        const unsigned int address = rings.lb_begin + slot * ENTRY;
        std::memcpy(memory.data() + address, entry, ENTRY);
        if (i == 0)
            oldest = address;
        newest = address;
    }

    std::vector<uint8_t> &m = memory;
    // Little-endian, the pointer page gets: the oldest entry's address at 4; the newest's address,
    // or one entry past it when last_is_end, at 6; the first profile's begin at 8; and the last
    // profile's end at 10.
    bytes::put16_le(m, rings.pointers + 4, oldest);
    bytes::put16_le(m, rings.pointers + 6, rings.last_is_end ? newest + ENTRY : newest);
    bytes::put16_le(m, rings.pointers + 8, placed.front().first);
    bytes::put16_le(m, rings.pointers + 10, placed.back().second);
}

namespace vtpro {

std::vector<uint8_t> encode(const Dive &dive, unsigned int model)
{
    const bool aeris = model == MODEL_AERIS500AI;
    // Hours are stored as 12-hour values with a separate PM flag: 0 becomes 12 AM and 14 becomes 2
    // PM.
    const unsigned int h12 = dive.hour % 12 == 0 ? 12 : dive.hour % 12;
    const bool pm = dive.hour >= 12;

    std::vector<uint8_t> record(40, 0x00);
    record[0] = bytes::bcd(dive.minute);
    if (aeris) {
        // Aeris date layout: byte 1 holds the hour's units digit. Byte 2 holds the year minus 1999
        // and the day's low nibble. Byte 3 holds the month, the PM flag 0x08, day bit 4 at bit 1
        // and the hour's tens digit at bit 0. For 2003-06-14 09:05 this gives 0xE4 in byte 2 and
        // 0x60 in byte 3.
        record[1] = static_cast<uint8_t>(bytes::bcd(h12 % 10) & 0x0F);
        record[2] = static_cast<uint8_t>(((dive.year - 1999) & 0x0F) | ((dive.day & 0x0F) << 4));
        record[3] = static_cast<uint8_t>((dive.month << 4) | (pm ? 0x08 : 0) | (((dive.day >> 4) & 1) << 1) |
                                         (h12 / 10));
    } else {
        // Other models take the year offset from 2000, mod 40. Its units digit goes in byte 4
        // beside the month and again in byte 34's high nibble, and its tens digit in byte 35's top
        // two bits.
        const unsigned int year = (dive.year - 2000) % 40;
        record[1] = static_cast<uint8_t>(bytes::bcd(h12) | (pm ? 0x80 : 0));
        record[3] = bytes::bcd(dive.day);
        record[4] = static_cast<uint8_t>((dive.month << 4) | (year % 10));
        record[34] = static_cast<uint8_t>((year % 10) << 4);
        record[35] = static_cast<uint8_t>((year / 10) << 6);
    }

    // Head byte 39: the interval bits over the high bits of the pressure.
    const unsigned int begin = (dive.begin_pressure / 2) & 0xFFF;
    record[38] = static_cast<uint8_t>(begin & 0xFF);
    // The Aeris stores its interval code as a whole high nibble. Others keep codes 0-3 in bits 4-5
    // and store any code from 4 up as 0x40. Code 1 with 3000 gives byte 39 = 0x15.
    unsigned int selector = 0;
    if (aeris)
        selector = (dive.interval & 0x0F) << 4;
    else
        selector = dive.interval >= 4 ? 0x40 : (dive.interval & 3) << 4;
    record[39] = static_cast<uint8_t>(selector | (begin >> 8));

    for (const Sample &s : dive.samples) {
        uint8_t r[8] = {};
        // Each sample carries its minute: the minute mod 60 through bytes::bcd at byte 0, and the
        // hours in byte 1's low nibble.
        r[0] = bytes::bcd(s.minute % 60);
        r[1] = static_cast<uint8_t>(bytes::bcd(s.minute / 60) & 0x0F);
        if (aeris) {
            // Aeris depth and temperature are split over a byte pair: the low nibble goes in the
            // first byte's high nibble and bits 4-7 in the second byte's low nibble, so 62 ft is
            // E0 03.
            r[2] = static_cast<uint8_t>((s.depth & 0x0F) << 4);
            r[3] = static_cast<uint8_t>((s.depth >> 4) & 0x0F);
            r[6] = static_cast<uint8_t>((s.temperature & 0x0F) << 4);
            r[7] = static_cast<uint8_t>((s.temperature >> 4) & 0x0F);
        } else {
            r[3] = static_cast<uint8_t>(s.depth);
            r[4] = static_cast<uint8_t>(s.deco_minutes & 0xFF);
            r[5] = static_cast<uint8_t>(((s.stop & 0x0F) << 4) | ((s.deco_minutes >> 8) & 0x0F));
            r[6] = static_cast<uint8_t>(s.temperature);
        }
        record.insert(record.end(), r, r + 8);
    }
    // An odd count is padded with an all-0xFF sample to keep the profile in whole pages.
    if (dive.samples.size() % 2 != 0)
        record.insert(record.end(), 8, 0xFF);

    std::vector<uint8_t> footer(16, 0x00);
    // The end pressure is halved to 12 bits like the begin pressure and goes little-endian at
    // footer bytes 5-6 in both variants.
    const unsigned int end = (dive.end_pressure / 2) & 0xFFF;
    if (aeris) {
        footer[1] = static_cast<uint8_t>(dive.maxdepth);
        // The Aeris shifts the oxygen percent up a nibble: 32 becomes 0x200, stored as 00 02.
        bytes::put16_le(footer, 2, (dive.oxygen & 0xFF) << 4);
    } else {
        // Other models keep the max depth in 9 bits at bytes 0-1 and the oxygen at byte 3.
        bytes::put16_le(footer, 0, dive.maxdepth & 0x1FF);
        footer[3] = static_cast<uint8_t>(dive.oxygen);
    }
    bytes::put16_le(footer, 5, end);
    record.insert(record.end(), footer.begin(), footer.end());
    return record;
}

namespace {

// A dive of minutes minutes with per_minute samples in each (the last
// minute may have fewer when counts says so).
Dive make_dive(int year, int month, int day, int hour, int minute, unsigned int interval, unsigned int minutes,
               unsigned int per_minute, unsigned int maxdepth, unsigned int temperature)
{
    Dive dive;
    dive.year = year;
    dive.month = month;
    dive.day = day;
    dive.hour = hour;
    dive.minute = minute;
    dive.interval = interval;
    dive.maxdepth = 0;
    // Each minute gets per_minute samples, the k-th 1 ft deeper than depth_at's value. The
    // temperature drops at most 3 degrees, and the deco minutes fall from 99 by 2 a minute to no
    // less than 9 (0 at the surface). maxdepth ends as the deepest sample, not the argument.
    for (unsigned int m = 0; m < minutes; ++m) {
        for (unsigned int k = 0; k < per_minute; ++k) {
            Sample s;
            s.minute = m;
            s.depth = depth_at(m, minutes, maxdepth) + k;
            s.temperature = temperature - std::min(m, 6u) / 2;
            s.deco_minutes = s.depth > 0 ? 99 - std::min(m * 2, 90u) : 0;
            dive.maxdepth = std::max(dive.maxdepth, s.depth);
            dive.samples.push_back(s);
        }
    }
    return dive;
}

} // namespace

std::vector<Dive> builtin_logbook(unsigned int model)
{
    std::vector<Dive> dives;
    if (model == MODEL_AERIS500AI) {
        // 30 s and 15 s between samples.
        Dive a = make_dive(2003, 6, 14, 9, 5, 9, 24, 2, 62, 72);
        a.begin_pressure = 3000;
        a.end_pressure = 1200;
        Dive b = make_dive(2003, 6, 14, 14, 40, 6, 18, 4, 45, 74);
        b.oxygen = 32;
        b.begin_pressure = 2900;
        b.end_pressure = 1500;
        Dive c = make_dive(2003, 6, 15, 8, 20, 9, 30, 2, 88, 68);
        c.begin_pressure = 3100;
        c.end_pressure = 900;
        Dive d = make_dive(2003, 6, 16, 19, 55, 6, 12, 4, 30, 76);
        dives = {a, b, c, d};
        return dives;
    }

    // 15 s, 30 s with a stop, spread samples and 60 s.
    Dive a = make_dive(2004, 8, 21, 10, 12, 1, 20, 4, 58, 75);
    a.begin_pressure = 3000;
    a.end_pressure = 1400;
    Dive b = make_dive(2004, 8, 21, 14, 3, 2, 32, 2, 104, 70);
    b.oxygen = 28;
    b.begin_pressure = 3200;
    b.end_pressure = 800;
    // Minutes 26-28 of dive b become a 10 ft stop (stop 1) with deco time 3, 2, 1; maxdepth keeps
    // its computed value.
    for (Sample &s : b.samples) {
        if (s.minute >= 26 && s.minute < 29) {
            s.stop = 1;
            s.deco_minutes = 29 - s.minute;
            s.depth = 10;
        }
    }
    Dive c = make_dive(2004, 8, 22, 9, 47, 4, 14, 3, 40, 77);
    // A minute with a single sample and one with two.
    c.samples.erase(c.samples.begin() + 13, c.samples.begin() + 15);
    c.samples.erase(c.samples.begin() + 20);
    c.begin_pressure = 2800;
    c.end_pressure = 1900;
    Dive d = make_dive(2004, 8, 23, 21, 30, 3, 11, 1, 35, 79);
    d.oxygen = 32;
    dives = {a, b, c, d};
    return dives;
}

} // namespace vtpro

// ---------------------------------------------------------------------------
// The device

namespace {

template <size_t N>
std::array<uint8_t, 16> version_of(const char (&text)[N])
{
    static_assert(N == 17, "a version page holds 16 bytes");
    std::array<uint8_t, 16> version{};
    std::memcpy(version.data(), text, 16);
    return version;
}

} // namespace

OceanicVtpro::Identity OceanicVtpro::vtpro_identity()
{
    Identity identity;
    identity.model = vtpro::MODEL_VTPRO;
    identity.version = version_of("VTPRO  r\x31\x30  256K");
    // The VT Pro and Wisdom rings each hold 64 entries (0x200 bytes), number pages in bytes 5-7
    // (mode 0) and point at the newest entry itself.
    identity.rings = OceanicRings{0x8000, 0x40, 0x240, 0x440, 0x440, 0x8000, 0, 0x0FFF, false};
    return identity;
}

OceanicVtpro::Identity OceanicVtpro::wisdom_identity()
{
    Identity identity;
    identity.model = vtpro::MODEL_WISDOM;
    identity.version = version_of("WISDOM r\x31\x32  256K");
    identity.rings = OceanicRings{0x8000, 0x40, 0x3D0, 0x5D0, 0x5D0, 0x8000, 0, 0x0FFF, false};
    return identity;
}

OceanicVtpro::Identity OceanicVtpro::aeris_identity()
{
    Identity identity;
    identity.model = vtpro::MODEL_AERIS500AI;
    identity.version = {};
    // 128 KiB with the pointer page at 0x110, an empty logbook range because entries live in
    // Image::logbook, profiles from 0x200 to the end, and 13-bit page numbers in mode 1.
    identity.rings = OceanicRings{0x20000, 0x110, 0x200, 0x200, 0x200, 0x20000, 1, 0x1FFF, true};
    identity.aeris = true;
    return identity;
}

OceanicVtpro::Identity OceanicVtpro::of_model(unsigned int model)
{
    // An unknown model throws std::invalid_argument once all three identities have been tried.
    for (auto make : {vtpro_identity, wisdom_identity, aeris_identity}) {
        Identity identity = make();
        if (identity.model == model)
            return identity;
    }
    throw std::invalid_argument("not a simulated model of the VT Pro family");
}

OceanicVtpro::Image OceanicVtpro::build_image(const Identity &identity,
                                              const std::vector<std::vector<uint8_t>> &records,
                                              unsigned int first_index)
{
    const OceanicRings &rings = identity.rings;
    Image image;
    image.memory.assign(rings.memory_size, 0xFF);

    // The identity page.
    std::fill(image.memory.begin(), image.memory.begin() + PAGE, 0x00);
    bytes::put16_be(image.memory, 8, identity.model);
    if (identity.aeris) {
        // Six digits, each byte's low nibble the higher one.
        const unsigned int s = identity.serial;
        const unsigned int digits[6] = {s / 100000 % 10, s / 10000 % 10, s / 1000 % 10,
                                        s / 100 % 10,    s / 10 % 10,    s % 10};
        for (unsigned int i = 0; i < 3; ++i)
            image.memory[11 + i] = static_cast<uint8_t>(digits[2 * i] | (digits[2 * i + 1] << 4));
    } else {
        // Other models store the serial through bytes::bcd at bytes 10-12, from its top part down.
        image.memory[10] = bytes::bcd(identity.serial / 10000);
        image.memory[11] = bytes::bcd(identity.serial / 100);
        image.memory[12] = bytes::bcd(identity.serial);
    }
    std::fill(image.memory.begin() + rings.pointers, image.memory.begin() + rings.pointers + PAGE, 0x00);

    // Profiles end where the oldest begins, a little before the ring's end,
    // so that the second newest wraps.
    unsigned int before = 0;
    for (size_t i = 0; i + 1 < records.size(); ++i)
        before += static_cast<unsigned int>(records[i].size() - ENTRY);
    if (records.size() >= 2)
        before -= static_cast<unsigned int>((records[records.size() - 2].size() - ENTRY) / 2 / PAGE * PAGE);
    const unsigned int start = before == 0 ? 0 : rings.pr_end - before;

    if (!identity.aeris) {
        const unsigned int nslots = (rings.lb_end - rings.lb_begin) / ENTRY;
        // The oldest entry goes in the second-last slot, so the third entry wraps to slot 0.
        const unsigned int first_slot = records.size() >= 2 ? nslots - 2 : 0;
        oceanic_lay_rings(image.memory, rings, records, first_slot, records.empty() ? 0 : start);
        return image;
    }

    // The Aeris logbook is 256 entries of 0xFF kept outside memory and read by command 0x52.
    // Entries fill from first_index and wrap at 256.
    image.logbook.assign(256, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    image.first_index = first_index & 0xFF;
    // last_index is the newest entry's index, since adding 255 subtracts one mod 256. First 250
    // with 10 records gives 3; no records gives first_index - 1.
    image.last_index = (first_index + static_cast<unsigned int>(records.size()) + 255) & 0xFF;
    if (records.size() > 256)
        throw std::invalid_argument("more than 256 logbook entries");
    unsigned int profile_begin = rings.pr_begin, profile_end = rings.pr_begin;
    if (!records.empty()) {
        const auto placed = lay_profiles(image.memory, rings.pr_begin, rings.pr_end, records, start);
        for (size_t i = 0; i < records.size(); ++i) {
            std::array<uint8_t, 8> entry{};
            std::memcpy(entry.data(), records[i].data(), ENTRY);
            oceanic_set_pages(entry.data(), rings, placed[i].first, placed[i].second);
            image.logbook[(image.first_index + i) & 0xFF] = entry;
        }
        profile_begin = placed.front().first;
        profile_end = placed.back().second;
    }
    // The Aeris pointer page holds the two indices at bytes 2 and 3, and the profile begin and end
    // as page numbers, little-endian, at 4 and 6. With no records, both are pr_begin's page, 0x20.
    image.memory[rings.pointers + 2] = static_cast<uint8_t>(image.first_index);
    image.memory[rings.pointers + 3] = static_cast<uint8_t>(image.last_index);
    bytes::put16_le(image.memory, rings.pointers + 4, profile_begin / PAGE);
    bytes::put16_le(image.memory, rings.pointers + 6, profile_end / PAGE);
    return image;
}

OceanicVtpro::OceanicVtpro(const Identity &identity, Image image)
    : identity_(identity), image_(std::move(image))
{
    if (image_.memory.size() != identity_.rings.memory_size)
        throw std::invalid_argument("the memory image has the wrong size");
    // An Aeris image without a full logbook gets 256 entries of 0xFF, so command 0x52 can index
    // any 8-bit number.
    if (identity_.aeris && image_.logbook.size() != 256)
        image_.logbook.assign(256, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
}

void OceanicVtpro::on_receive(Link &link, const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        input_.push_back(data[i]);
        // By first byte: 0xAA, 0x20, 0x88 and 0x18 take 2 bytes; 0x72, 0x52 and 0x6A take 4; 0x34
        // takes 6; any other byte stands alone. The swap empties input_ before handle runs.
        size_t needed = 1;
        switch (input_[0]) {
        case 0xAA:
        case 0x20:
        case 0x88:
        case 0x18:
            needed = 2;
            break;
        case 0x72:
        case 0x52:
        case 0x6A:
            needed = 4;
            break;
        case 0x34:
            needed = 6;
            break;
        default:
            break;
        }
        if (input_.size() >= needed) {
            std::vector<uint8_t> command;
            command.swap(input_);
            handle(link, command);
        }
    }
}

void OceanicVtpro::handle(Link &link, const std::vector<uint8_t> &command)
{
    commands_.push_back(command);
    const uint8_t cmd = command[0];
    switch (cmd) {
    case 0xAA:
    case 0x20: {
        // The device greets with its own text, whatever the host expected.
        const char *text = identity_.aeris ? "INTR-OK_V1.11" : "MOD--OK_V2.00";
        answer(link, std::vector<uint8_t>(text, text + 13), cmd, SIZE_MAX);
        return;
    }
    case 0x88: {
        std::vector<uint8_t> bytes = {ACK, 0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0x03, 0x04};
        // Fixed bytes followed by their nibble sum, 0x1E, at index 9, with no trailer.
        bytes.push_back(nibble_sum(bytes.data() + 1, 8));
        answer(link, bytes, cmd, 9);
        return;
    }
    case 0x72: {
        // A third byte of 0x10 selects the version's second half; any other value selects the
        // first half.
        const unsigned int half = command[2] == 0x10 ? 8 : 0;
        std::vector<uint8_t> bytes = {ACK};
        bytes.insert(bytes.end(), identity_.version.begin() + half, identity_.version.begin() + half + 8);
        bytes.push_back(nibble_sum(bytes.data() + 1, 8));
        bytes.push_back(END);
        answer(link, bytes, cmd, 9);
        return;
    }
    case 0x18:
        answer(link, {ACK, 0x3C, 0x00}, cmd, SIZE_MAX);
        return;
    case 0x34: {
        // Unlike the Veo 250 read, page numbers come high byte first and the answer has no
        // trailer. A bad range gets a lone NAK.
        const unsigned int first = command[1] << 8 | command[2];
        const unsigned int last = command[3] << 8 | command[4];
        if (last < first || (last + 1) * PAGE > image_.memory.size()) {
            answer(link, {NAK}, cmd, SIZE_MAX);
            return;
        }
        std::vector<uint8_t> bytes = {ACK};
        for (unsigned int page = first; page <= last; ++page) {
            const uint8_t *p = image_.memory.data() + page * PAGE;
            bytes.insert(bytes.end(), p, p + PAGE);
            bytes.push_back(sum8(p, PAGE));
        }
        answer(link, bytes, cmd, 1 + PAGE);
        return;
    }
    case 0x52: {
        if (!identity_.aeris) {
            answer(link, {NAK}, cmd, SIZE_MAX);
            return;
        }
        std::vector<uint8_t> bytes = {ACK};
        // command[1] and command[2] are the first and last index, and the count wraps: 250 to 3
        // gives (3 + 256 - 250) mod 256 + 1 = 10 entries. Equal indices give 1 entry, and a last
        // index one below the first gives all 256.
        const unsigned int n = ((command[2] + 256u - command[1]) & 0xFF) + 1;
        for (unsigned int i = 0; i < n; ++i) {
            const auto &entry = image_.logbook[(command[1] + i) & 0xFF];
            bytes.insert(bytes.end(), entry.begin(), entry.end());
            bytes.push_back(nibble_sum(entry.data(), ENTRY));
        }
        // Index 9 is the first entry's nibble sum.
        answer(link, bytes, cmd, 1 + ENTRY);
        return;
    }
    case 0x6A:
        answer(link, {ACK, END}, cmd, SIZE_MAX);
        return;
    default:
        // Unknown bytes are ignored, as the interface does.
        return;
    }
}

void OceanicVtpro::answer(Link &link, std::vector<uint8_t> bytes, uint8_t command, size_t checksum_at)
{
    // take_planned decides from faults_ and counts_ whether a plan applies to this command's
    // answer.
    const std::optional<FaultPlan> fault = take_planned(faults_, counts_, command);
    if (fault) {
        switch (fault->fault) {
        case Fault::bad_checksum:
            if (checksum_at < bytes.size())
                bytes[checksum_at] = static_cast<uint8_t>(bytes[checksum_at] ^ 0x01);
            break;
        case Fault::silence:
            return;
        case Fault::nak:
            // A NAK fault leaves a single NAK byte.
            bytes[0] = NAK;
            bytes.resize(1);
            break;
        case Fault::short_answer:
            bytes.pop_back();
            break;
        }
    }
    link.send(bytes);
}

} // namespace qvsim
