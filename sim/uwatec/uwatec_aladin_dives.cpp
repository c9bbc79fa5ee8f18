/*
 * Builds dive records and a 2048-byte memory image for a simulated dive computer family whose
 * model code selects the header size and extra bytes. encode turns a Dive (samples in device
 * units, one every 20 seconds) into an 18-byte record header, the rest of the model's header, and
 * big-endian 16-bit sample words with extra bytes after every third sample. builtin_logbook
 * composes three dives from move_to and stay steps. build_image reads the fields encode wrote at
 * fixed offsets 4 to 17, so its records must come from encode. reverse_bits prepares bytes for the
 * line.
 */
#include "sim/uwatec/uwatec_aladin_dives.h"

#include "sim/uwatec/uwatec_smart_dives.h"

#include <stdexcept>

namespace qvsim::aladin {

namespace {

// Bytes of each record before its profile; only what follows goes into the ring, and only that
// part is checked for 0xFF.
constexpr size_t RECORD_HEADER = 18;
// The gas byte exists only when the model's header is longer than this index, that is for headers
// of 42 or 43 bytes.
constexpr size_t OFFSET_GAS = 41;

constexpr size_t MEMORY_SIZE = 2048;
// The ring starts after the four preamble bytes and ends at 0x603, so the logbook follows directly
// at 0x604; 37 entries of 12 bytes end at 0x7C0, the model byte.
constexpr size_t RING_BEGIN = 0x004;
constexpr unsigned int RING_SIZE = 0x600;
constexpr size_t LOGBOOK = 0x604;
constexpr unsigned int LOGBOOK_COUNT = 37;
constexpr size_t LOGBOOK_ENTRY = 12;

// Keeps only the last two decimal digits as packed BCD: 47 gives 0x47, 123 gives 0x23.
uint8_t bcd(unsigned int value)
{
    return static_cast<uint8_t>((value / 10 % 10) << 4 | value % 10);
}

// Appends samples that go from the last sample's depth to depth in steps
// of at most step units.
void move_to(std::vector<Sample> &samples, unsigned int depth, unsigned int step)
{
    // Each appended sample moves at most step units and the last one lands exactly on depth; from
    // 0 to 77 by 13 this appends 13, 26, 39, 52, 65, 77. An empty list starts from 0, and a list
    // already at depth gets nothing.
    unsigned int current = samples.empty() ? 0 : samples.back().depth;
    while (current != depth) {
        if (current < depth)
            current = depth - current > step ? current + step : depth;
        else
            current = current - depth > step ? current - step : depth;
        Sample s;
        s.depth = current;
        samples.push_back(s);
    }
}

// Only the depth is repeated; the new samples have no alarms and no deco flag.
void stay(std::vector<Sample> &samples, unsigned int count)
{
    const Sample last = samples.empty() ? Sample{} : samples.back();
    for (unsigned int i = 0; i < count; i++) {
        Sample s;
        s.depth = last.depth;
        samples.push_back(s);
    }
}

} // namespace

size_t header_size(unsigned int model)
{
    // The size covers the whole record header including the first 18 bytes; only the high nibble
    // of the model matters.
    switch (model & 0xF0) {
    case 0xA0:
        return 43;
    case 0xF0:
        return 42;
    default:
        return 40;
    }
}

size_t extra_size(unsigned int model)
{
    // Models with high nibble 0xA0 add two bytes per minute, all others one.
    return (model & 0xF0) == 0xA0 ? 2 : 1;
}

unsigned int minutes_of(const Dive &dive)
{
    if (dive.minutes != 0)
        return dive.minutes;
    // Three samples make a minute, rounded up: 10 samples are 200 seconds, (200 + 59) / 60 = 4
    // minutes.
    return static_cast<unsigned int>((dive.samples.size() * 20 + 59) / 60);
}

std::vector<uint8_t> encode(const Dive &dive, uint32_t serial)
{
    const size_t header = header_size(dive.model);
    const size_t extra = extra_size(dive.model);

    std::vector<uint8_t> record(header, 0x00);
    // The serial is stored as 24 bits, most significant byte first; bits above 23 are dropped.
    record[0] = static_cast<uint8_t>(serial >> 16);
    record[1] = static_cast<uint8_t>(serial >> 8);
    record[2] = static_cast<uint8_t>(serial);
    record[3] = static_cast<uint8_t>(dive.model);

    const unsigned int minutes = minutes_of(dive);
    // Minutes of 100 or more set 0x04 and keep the rest in BCD: 123 minutes give 0x04 and 0x23.
    record[4] = minutes >= 100 ? 0x04 : 0x00;
    record[5] = bcd(minutes % 100);

    unsigned int maxdepth = 0;
    for (const Sample &s : dive.samples)
        maxdepth = s.depth > maxdepth ? s.depth : maxdepth;
    // The maximum depth uses the sample word layout with alarms and deco clear: depth 77 gives 77
    // << 6 = 0x1340, stored as 0x13, 0x40.
    const unsigned int word = (maxdepth & 0x3FF) << 6;
    record[6] = static_cast<uint8_t>(word >> 8);
    record[7] = static_cast<uint8_t>(word);
    record[10] = static_cast<uint8_t>(dive.pressure);
    // The device time goes little-endian into bytes 11 to 14, where payload filters and
    // build_image reverses it.
    for (unsigned int i = 0; i < 4; i++)
        record[11 + i] = static_cast<uint8_t>(dive.timestamp >> (8 * i));
    // The cast through int8_t stores negative temperatures as two's complement, so -4 becomes
    // 0xFC.
    record[15] = static_cast<uint8_t>(static_cast<int8_t>(dive.temperature));
    if (header > OFFSET_GAS)
        record[OFFSET_GAS] = static_cast<uint8_t>(dive.gas);

    unsigned int counter = 0;
    for (size_t i = 0; i < dive.samples.size(); i++) {
        const Sample &s = dive.samples[i];
        // Depth fills bits 15 to 6, alarms bits 5 to 1, deco bit 0: depth 77 with alarm 0x01 gives
        // 0x1342.
        const unsigned int w = (s.depth & 0x3FF) << 6 | (s.alarms & 0x1F) << 1 | (s.deco ? 1 : 0);
        record.push_back(static_cast<uint8_t>(w >> 8));
        record.push_back(static_cast<uint8_t>(w));
        // Extra bytes follow each whole minute only; a trailing one or two samples get none.
        if ((i + 1) % 3 == 0) {
            for (size_t k = 0; k < extra; k++)
                record.push_back(static_cast<uint8_t>(0x10 + counter++ % 0xE0));
        }
    }

    // The ring marks each profile start with 0xFF, so any such byte after the first 18 would read
    // as a new record; a large maximum depth can produce one.
    for (size_t i = RECORD_HEADER; i < record.size(); i++) {
        if (record[i] == 0xFF)
            throw std::invalid_argument("a profile byte is 0xFF, the start marker");
    }
    // The length counts everything after the 18-byte header and is stored little-endian in bytes
    // 16 and 17.
    const size_t length = record.size() - RECORD_HEADER;
    if (length > 0xFFFF)
        throw std::invalid_argument("profile too long");
    record[16] = static_cast<uint8_t>(length);
    record[17] = static_cast<uint8_t>(length >> 8);
    return record;
}

std::vector<Dive> builtin_logbook(unsigned int model)
{
    using qvsim::uwatec::timestamp_of;
    const bool o2 = (model & 0xF0) == 0xA0;
    const bool nitrox = (model & 0xF0) == 0xF0;

    std::vector<Dive> dives;
    {
        // A reef dive at 12 m; the remaining bottom time runs short.
        Dive dive;
        dive.model = model;
        dive.timestamp = timestamp_of(2024, 3, 9, 9, 12);
        dive.pressure = model == 0x1C ? 145 : 200;
        dive.temperature = 96; // 24.0 degrees
        dive.gas = o2 ? 32 : nitrox ? 0x06 : 0;
        // 0 to 77 by 13 takes six samples, so indices 6 to 60 are the bottom and the alarms at 40
        // and 41 fall inside it.
        move_to(dive.samples, 77, 13);
        stay(dive.samples, 55);
        dive.samples[40].alarms = 0x01;
        dive.samples[41].alarms = 0x01;
        move_to(dive.samples, 32, 6);
        stay(dive.samples, 9);
        move_to(dive.samples, 0, 8);
        dives.push_back(dive);
    }
    {
        // A deeper dive to 28 m with a decompression stop and a fast ascent.
        Dive dive;
        dive.model = model;
        dive.timestamp = timestamp_of(2024, 3, 9, 14, 47, 30);
        dive.pressure = model == 0x1C ? 150 : 210;
        dive.temperature = 78; // 19.5 degrees
        dive.gas = o2 ? 28 : nitrox ? 0x04 : 0;
        // 0 to 179 by 16 takes 12 samples; with 36 more the dive has 48, and indices 20 to 47 are
        // flagged deco.
        move_to(dive.samples, 179, 16);
        stay(dive.samples, 36);
        for (size_t i = 20; i < dive.samples.size(); i++)
            dive.samples[i].deco = true;
        move_to(dive.samples, 96, 20);
        // The ascent to 96 by 20 adds 159, 139, 119, 99, 96, so the alarm lands on the 99 sample.
        dive.samples[dive.samples.size() - 2].alarms = 0x02;
        move_to(dive.samples, 19, 10);
        stay(dive.samples, 12);
        // The deco flag covers the stop's first nine samples and leaves its last three clear.
        for (size_t i = dive.samples.size() - 12; i < dive.samples.size() - 3; i++)
            dive.samples[i].deco = true;
        move_to(dive.samples, 0, 6);
        dives.push_back(dive);
    }
    {
        // A short shallow dive.
        Dive dive;
        dive.model = model;
        dive.timestamp = timestamp_of(2024, 3, 10, 10, 5);
        dive.temperature = 101; // 25.25 degrees
        dive.gas = o2 ? 21 : 0;
        // Four samples down, 20 at depth and four up make 28 samples, which is 10 minutes;
        // pressure stays 0.
        move_to(dive.samples, 32, 8);
        stay(dive.samples, 20);
        move_to(dive.samples, 0, 8);
        dives.push_back(dive);
    }
    return dives;
}

std::vector<uint8_t> build_image(const ImageInfo &info, const std::vector<std::vector<uint8_t>> &records,
                                 unsigned int start)
{
    std::vector<uint8_t> image(MEMORY_SIZE, 0x00);
    image[0] = 0xAA;
    image[1] = 0xAA;
    image[2] = 0xAA;
    image[3] = 0x00;

    size_t total = 0;
    for (const auto &record : records) {
        if (record.size() < RECORD_HEADER)
            throw std::invalid_argument("a record is shorter than its header");
        // Each profile needs its bytes after the header plus one start marker; the sum must fit
        // the 0x600-byte ring so no profile overwrites another.
        total += record.size() - RECORD_HEADER + 1;
    }
    if (total > RING_SIZE)
        throw std::invalid_argument("the profiles do not fit the ring");

    // Profiles behind their markers, oldest first.
    unsigned int position = start % RING_SIZE;
    // Before any record is written, last is the position just before start, wrapping from 0 to
    // 0x5FF.
    unsigned int last = (position + RING_SIZE - 1) % RING_SIZE;
    for (const auto &record : records) {
        // Positions wrap modulo the ring size, so a profile may continue at the ring's beginning.
        image[RING_BEGIN + position] = 0xFF;
        last = position;
        position = (position + 1) % RING_SIZE;
        for (size_t i = RECORD_HEADER; i < record.size(); i++) {
            image[RING_BEGIN + position] = record[i];
            last = position;
            position = (position + 1) % RING_SIZE;
        }
    }

    // Logbook entries: the newest dive sits just before the next free entry.
    const unsigned int count = info.total != 0 ? info.total : static_cast<unsigned int>(records.size());
    // index is the next free logbook entry: with total 40 and 3 records it is 3, and the records
    // take entries 0, 1 and 2.
    const unsigned int index = count % LOGBOOK_COUNT;
    const size_t n = records.size();
    for (size_t j = n > LOGBOOK_COUNT ? n - LOGBOOK_COUNT : 0; j < n; j++) {
        const unsigned int entry =
            static_cast<unsigned int>((index + LOGBOOK_COUNT * 2 - (n - j)) % LOGBOOK_COUNT);
        uint8_t *p = image.data() + LOGBOOK + entry * LOGBOOK_ENTRY;
        // Record bytes 4 to 15 give the entry its minutes, depth, pressure, time and temperature.
        for (size_t k = 0; k < LOGBOOK_ENTRY; k++)
            p[k] = records[j][4 + k];
        // The entry keeps the device time most significant byte first.
        for (size_t k = 0; k < 4; k++)
            p[7 + k] = records[j][14 - k];
    }

    // The identification block stores serial and count most significant byte first.
    image[0x7C0] = static_cast<uint8_t>(info.model);
    image[0x7F1] = static_cast<uint8_t>(info.serial >> 16);
    image[0x7F2] = static_cast<uint8_t>(info.serial >> 8);
    image[0x7F3] = static_cast<uint8_t>(info.serial);
    image[0x7F6] = static_cast<uint8_t>(count >> 8);
    image[0x7F7] = static_cast<uint8_t>(count);
    image[0x7F8] = static_cast<uint8_t>(index);
    image[0x7FA] = static_cast<uint8_t>(last);
    // The last written ring position is split into its low byte and bits 8 to 10 shifted left by
    // one: 0x5FF gives 0xFF and 0x0A.
    image[0x7FB] = static_cast<uint8_t>(((last >> 8) & 0x07) << 1);
    return image;
}

// Bit 0 swaps with bit 7 and so on: 0x07 becomes 0xE0.
void reverse_bits(std::vector<uint8_t> &bytes)
{
    for (uint8_t &b : bytes) {
        uint8_t r = 0;
        for (int i = 0; i < 8; i++)
            r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
        b = r;
    }
}

} // namespace qvsim::aladin
