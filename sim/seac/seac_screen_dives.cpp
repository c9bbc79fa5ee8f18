/*
 * Produces the device's stored form of dives and a memory image holding them. encode turns a Dive
 * into 64-byte records: two headers, then one record per sample, each with a type byte at 61 and a
 * big-endian CRC at 62 written by seal. record builds a single such record from raw body bytes.
 * build lays encoded dives one after another into the model's ring, wrapping at its end, and notes
 * each dive's address and the first and last dive numbers. builtin_logbook and builtin_image
 * supply a fixed four-dive logbook placed so that the newest dive wraps.
 */
#include "sim/seac/seac_screen_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cstddef>

namespace qvsim::seac {

namespace {

constexpr uint8_t TYPE_HEADER1 = 0xCF;
constexpr uint8_t TYPE_HEADER2 = 0xC0;
constexpr uint8_t TYPE_SAMPLE = 0xAA;

// The same CRC-16/CCITT as the command protocol uses.
unsigned int crc16(const uint8_t *data, size_t size)
{
    unsigned int crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<unsigned int>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

} // namespace

void seal(uint8_t *record)
{
    // Has to run after every byte before 62 is final; any later change leaves the stored CRC stale
    // until seal is called again.
    const unsigned int crc = crc16(record, 62);
    record[62] = static_cast<uint8_t>(crc >> 8);
    record[63] = static_cast<uint8_t>(crc & 0xFF);
}

std::vector<uint8_t> record(uint32_t number, uint8_t type, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> out(RECORD_SIZE, 0);
    bytes::put32_le(out, 0, number);
    // A longer body is cut to 57 bytes, so it never reaches the type byte at 61.
    std::copy_n(body.begin(), std::min<size_t>(body.size(), 57), out.begin() + 4);
    out[61] = type;
    seal(out.data());
    return out;
}

std::vector<uint8_t> encode(const Dive &dive)
{
    // Both header records are filled in place in one 128-byte buffer. The second starts at 64, so
    // its offsets below are 64 plus its own.
    std::vector<uint8_t> out(2 * RECORD_SIZE, 0);
    bytes::put32_le(out, 0, dive.number);
    out[10] = static_cast<uint8_t>(dive.timezone);
    out[11] = static_cast<uint8_t>(dive.hour);
    out[12] = static_cast<uint8_t>(dive.minute);
    out[13] = static_cast<uint8_t>(dive.second);
    out[14] = static_cast<uint8_t>(dive.day);
    out[15] = static_cast<uint8_t>(dive.month);
    // Stored as an offset from 2000, so only years 2000 to 2255 fit the byte.
    out[16] = static_cast<uint8_t>(dive.year - 2000);
    out[38] = static_cast<uint8_t>(dive.mode);
    out[61] = TYPE_HEADER1;

    // The second header record.
    bytes::put32_le(out, 64, dive.number);
    bytes::put32_le(out, 68, static_cast<uint32_t>(dive.samples.size()));
    // Starting the minimum at 0xFFFF lets the first sample set it. With no samples, every summary
    // field stays 0.
    unsigned int maxdepth = 0, maxtemp = 0, mintemp = dive.samples.empty() ? 0 : 0xFFFF;
    uint64_t sum = 0;
    for (const Sample &s : dive.samples) {
        maxdepth = std::max(maxdepth, s.depth);
        maxtemp = std::max(maxtemp, s.temperature);
        mintemp = std::min(mintemp, s.temperature);
        sum += s.depth;
    }
    bytes::put16_le(out, 98, maxdepth);
    // The dive time is the last sample's time, e.g. 60 for the built-in free dive, whose samples
    // come every 10 s.
    bytes::put32_le(out, 100, dive.samples.empty() ? 0 : dive.samples.back().time);
    bytes::put16_le(out, 104, maxtemp);
    bytes::put16_le(out, 106, mintemp);
    // The integer mean of the depths, truncated: the free dive's 350+820+1240+1010+560+90 = 4070
    // over 6 samples gives 678.
    bytes::put16_le(out, 114, dive.samples.empty() ? 0 : static_cast<unsigned int>(sum / dive.samples.size()));
    out[64 + 61] = TYPE_HEADER2;
    // Both headers are sealed only now, after all their fields are written.
    seal(out.data());
    seal(out.data() + RECORD_SIZE);

    for (const Sample &s : dive.samples) {
        std::vector<uint8_t> r(RECORD_SIZE, 0);
        bytes::put32_le(r, 0, dive.number);
        bytes::put32_le(r, 4, s.time);
        bytes::put16_le(r, 8, s.depth);
        bytes::put16_le(r, 10, s.temperature);
        r[12] = static_cast<uint8_t>(s.oxygen);
        bytes::put16_le(r, 14, s.stop_depth);
        bytes::put16_le(r, 16, s.stop_time);
        bytes::put16_le(r, 18, s.ndl);
        bytes::put16_le(r, 20, s.pressure);
        bytes::put16_le(r, 22, s.cns);
        r[59] = static_cast<uint8_t>(s.gf_high);
        r[60] = static_cast<uint8_t>(s.gf_low);
        r[61] = TYPE_SAMPLE;
        seal(r.data());
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

Ring ring(unsigned int model)
{
    if (model == MODEL_TABLET)
        return {0x0A0000, 0x400000};
    return {0x010000, 0x200000};
}

Image build(unsigned int model, const std::vector<std::vector<uint8_t>> &dives, uint32_t start,
            const std::vector<uint32_t> &padding)
{
    const Ring r = ring(model);
    Image image;
    // The image covers addresses 0 up to the ring's end. Everything below the ring's begin and
    // every unwritten byte stays 0xFF.
    image.memory.assign(r.end, 0xFF);
    uint32_t address = start;
    for (size_t i = 0; i < dives.size(); ++i) {
        const std::vector<uint8_t> &dive = dives[i];
        // The number is read little-endian from the dive's first four bytes, where encode and
        // record put it. A repeated number keeps only its last address.
        const uint32_t number = bytes::le32(dive.data());
        image.addresses[number] = address;
        // first and last follow the input order, so dives have to come oldest first. With no
        // dives, both stay 0.
        if (i == 0)
            image.first = number;
        image.last = number;
        // at walks through the dive's bytes while address keeps its start, the value recorded
        // above.
        uint32_t at = address;
        for (uint8_t byte : dive) {
            image.memory[at] = byte;
            // The wrap test only fires when at reaches end exactly, so start has to lie inside
            // [begin, end).
            at = at + 1 == r.end ? r.begin : at + 1;
        }
        const uint32_t pad = i < padding.size() ? padding[i] : 0;
        // Padding moves the write position on without writing, so those bytes stay 0xFF.
        for (uint32_t k = 0; k < pad; ++k)
            at = at + 1 == r.end ? r.begin : at + 1;
        address = at;
    }
    return image;
}

std::vector<Dive> builtin_logbook()
{
    std::vector<Dive> dives;

    // 7: a reef dive on air, Mediterranean summer time (UTC+2, index 17).
    Dive air;
    air.number = 7;
    air.timezone = 17;
    air.year = 2024, air.month = 6, air.day = 14, air.hour = 7, air.minute = 42, air.second = 10;
    air.mode = 1;
    for (unsigned int i = 0; i < 12; ++i) {
        Sample s;
        s.time = (i + 1) * 60;
        const unsigned int profile[] = {520, 1180, 1640, 1810, 1790, 1650, 1420, 1210, 900, 510, 500, 210};
        s.depth = profile[i];
        // The temperature falls 0.40 °C per minute for five minutes, then holds at 21.50 °C.
        s.temperature = 2350 - 40 * std::min(i, 5u);
        s.oxygen = 21;
        s.ndl = 3600 - i * 180;
        s.pressure = 200 - i * 11;
        s.cns = i;
        s.gf_high = 85;
        s.gf_low = 40;
        air.samples.push_back(s);
    }
    dives.push_back(air);

    // 8: nitrox 32 with a short stop, UTC-5 (index 8).
    Dive nitrox;
    nitrox.number = 8;
    nitrox.timezone = 8;
    nitrox.year = 2024, nitrox.month = 11, nitrox.day = 3, nitrox.hour = 15, nitrox.minute = 5, nitrox.second = 0;
    nitrox.mode = 1;
    for (unsigned int i = 0; i < 10; ++i) {
        Sample s;
        s.time = (i + 1) * 120;
        const unsigned int profile[] = {900, 2400, 3050, 3120, 2800, 1900, 1200, 600, 590, 300};
        s.depth = profile[i];
        s.temperature = 2710 - 30 * i;
        s.oxygen = 32;
        // During the two stop samples ndl is never set and stays at its default of 0.
        if (i == 7 || i == 8) {
            s.stop_depth = 600;
            s.stop_time = i == 7 ? 120 : 60;
        } else {
            s.ndl = 1500 - i * 100;
        }
        s.pressure = 210 - i * 14;
        s.cns = 4 + 2 * i;
        s.gf_high = 80;
        s.gf_low = 30;
        nitrox.samples.push_back(s);
    }
    dives.push_back(nitrox);

    // 9: two gases, air then nitrox 50 for the ascent, Nepal time (UTC+5:45, index 24).
    Dive twogas;
    twogas.number = 9;
    twogas.timezone = 24;
    twogas.year = 2025, twogas.month = 2, twogas.day = 28, twogas.hour = 23, twogas.minute = 30, twogas.second = 45;
    twogas.mode = 1;
    for (unsigned int i = 0; i < 8; ++i) {
        Sample s;
        s.time = (i + 1) * 90;
        const unsigned int profile[] = {1200, 2600, 3900, 3950, 2100, 900, 600, 150};
        s.depth = profile[i];
        s.temperature = 1480 + 20 * i;
        // The gas switches to nitrox 50 at the sixth sample, after which ndl is a fixed 999.
        s.oxygen = i < 5 ? 21 : 50;
        s.ndl = i < 5 ? 900 - i * 150 : 999;
        s.pressure = 230 - i * 20;
        s.cns = 2 * i + (i >= 5 ? 10 : 0);
        s.gf_high = 70;
        s.gf_low = 35;
        twogas.samples.push_back(s);
    }
    dives.push_back(twogas);

    // 10: a free dive in a lake, UTC (index 15).
    Dive apnea;
    apnea.number = 10;
    apnea.timezone = 15;
    apnea.year = 2025, apnea.month = 7, apnea.day = 9, apnea.hour = 10, apnea.minute = 0, apnea.second = 5;
    apnea.mode = 3;
    for (unsigned int i = 0; i < 6; ++i) {
        Sample s;
        s.time = (i + 1) * 10;
        const unsigned int profile[] = {350, 820, 1240, 1010, 560, 90};
        s.depth = profile[i];
        s.temperature = 1900 - 100 * std::min(i, 2u);
        s.oxygen = 21;
        apnea.samples.push_back(s);
    }
    dives.push_back(apnea);
    return dives;
}

Image builtin_image(unsigned int model)
{
    std::vector<std::vector<uint8_t>> encoded;
    for (const Dive &dive : builtin_logbook())
        encoded.push_back(encode(dive));
    // The newest dive starts two records before the ring's end and goes on
    // at its start; the second dive's slot carries four records of padding.
    const Ring r = ring(model);
    // Adds up the bytes of every dive but the newest: 896, 768 and 640 for 12, 10 and 8 samples,
    // 2304 in all.
    uint32_t size = 0;
    for (size_t i = 0; i + 1 < encoded.size(); ++i)
        size += static_cast<uint32_t>(encoded[i].size());
    const uint32_t padding = 4 * RECORD_SIZE;
    // The newest dive then starts 128 bytes before the end. For the non-tablet ring that is
    // 0x200000 - 128 - 2304 - 256 = 0x1FF580 as start. Of the newest dive's 512 bytes, the last
    // 384 land at the ring's begin.
    const uint32_t start = r.end - 2 * RECORD_SIZE - size - padding;
    // The padding list puts 256 bytes after the second dive only.
    return build(model, encoded, start, {0, padding});
}

} // namespace qvsim::seac
