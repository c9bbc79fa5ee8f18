/*
 * Plays the device side of the i330R and DSX over BLE packets, and builds the dive records and
 * memory image it serves. i330r::encode turns a Dive into an entry, profile head, samples and
 * footer. build_image lays the records into the logbook area and profile ring and writes a sealed
 * flash map. on_receive checks each packet and passes it to handle, which gates commands on three
 * flags: first_part_, then granted_ (set by FA), then authenticated_ (set by 97). reply splits the
 * answer into data packets and a final status packet, after applying any fault planned for that
 * command.
 */
#include "sim/oceanic/pelagic_i330r.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <libquivelmarine/ble.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qvsim {

namespace {

constexpr uint8_t START = 0xCD;
constexpr uint8_t FLAGS_DATA = 0x80;
constexpr uint8_t FLAGS_FINAL = 0xC0;
constexpr uint8_t CODE_READY = 1;
constexpr uint8_t CODE_DONE = 2;
constexpr uint8_t CODE_DENIED = 13;
constexpr uint8_t CODE_ERROR = 3;

// The sizes of a model's record parts.
struct Format {
    unsigned int entry, head, sample, footer;
};

Format format_of(unsigned int model)
{
    if (model == i330r::MODEL_DSX)
        return {512, 256, 32, 64};
    return {64, 80, 16, 48};
}

// Where a model keeps its areas.
struct Areas {
    unsigned int lb_begin, lb_end, pr_begin, pr_end, memory;
};

Areas areas_of(unsigned int model)
{
    if (model == i330r::MODEL_DSX)
        return {0x800000, 0x880000, 0x1000000, 0x2000000, 0x2000000};
    return {0x102000, 0x106000, 0x10A000, 0x400000, 0x400000};
}

// Checksum over a whole packet; callers zero byte 3 first, because the result is stored there.
uint8_t packet_checksum(const uint8_t *data, size_t size)
{
    unsigned int c = 0;
    for (size_t i = 0; i < size; ++i) {
        const unsigned int a = (data[i] ^ c) & 0xFF;
        const unsigned int t = a ^ (a >> 7) ^ (a >> 4);
        c = ((t << 4) ^ (t << 1)) & 0xFF;
    }
    return static_cast<uint8_t>(c);
}

// CRC-16 with the polynomial 0x1021, most significant bit first, from 0xFFFF.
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

// Seals a 256-byte block: the CRC of its first 254 bytes goes big-endian into the last two.
void seal(std::array<uint8_t, 256> &block)
{
    const unsigned int crc = crc16(block.data(), 254);
    block[254] = static_cast<uint8_t>(crc >> 8);
    block[255] = static_cast<uint8_t>(crc & 0xFF);
}

// Stores tenths as an integer: negative values become 0, the rest is rounded and cut to 16 bits,
// so 72.4 ft passed as 724.0 is stored as 724.
void put16(std::vector<uint8_t> &out, size_t at, double value)
{
    bytes::put16_le(out, at, static_cast<unsigned int>(std::lround(std::max(value, 0.0))) & 0xFFFF);
}

} // namespace

namespace i330r {

unsigned int entry_size(unsigned int model)
{
    return format_of(model).entry;
}

std::vector<uint8_t> encode(const Dive &dive, unsigned int model)
{
    const Format f = format_of(model);
    const bool dsx = model == MODEL_DSX;
    // The entry and the head start zeroed; on the i330R that is 64 + 80 = 144 bytes before the
    // first sample.
    std::vector<uint8_t> record(f.entry + f.head, 0x00);

    // The entry: a 24-hour clock and the whole year.
    record[3] = static_cast<uint8_t>(dive.hour);
    record[4] = static_cast<uint8_t>(dive.minute);
    record[5] = static_cast<uint8_t>(dive.day);
    record[6] = static_cast<uint8_t>(dive.month);
    record[7] = static_cast<uint8_t>(dive.year - 2000);
    const unsigned int mode = dsx ? 1 : 0; // open circuit
    if (dsx)
        record[0x2D] = static_cast<uint8_t>(mode);
    else
        record[2] = static_cast<uint8_t>(mode);

    // The profile head: interval, mixes, and the start values in its last
    // eight bytes (no tank pressure: 10000).
    record[f.entry + 0x24] = static_cast<uint8_t>(dive.interval);
    // Missing mixes are filled with 21 %.
    const size_t o2_at = dsx ? f.entry + 0x89 + 16 * mode : f.entry + 16;
    const size_t nmixes = dsx ? 6 : 3;
    for (size_t i = 0; i < nmixes; ++i)
        record[o2_at + i] = static_cast<uint8_t>(i < dive.oxygen.size() ? dive.oxygen[i] : 21);
    // The start values are the head's last eight bytes: offset 136 on the i330R, 760 on the DSX.
    const size_t start = f.entry + f.head - 8;
    bytes::put16_le(record, start + 2, 10000);
    record[start + 7] = static_cast<uint8_t>(std::lround(dive.start_temperature));

    double maxdepth = 0.0, sum = 0.0;
    double tmin = 1000.0, tmax = -1000.0;
    // Each sample is appended as a fixed-size block; depth and temperature are stored as tenths.
    for (const Sample &s : dive.samples) {
        std::vector<uint8_t> r(f.sample, 0x00);
        put16(r, 2, s.depth * 10);
        bytes::put16_le(r, 4, s.ndl);
        bytes::put16_le(r, 6, s.stop_minutes);
        r[8] = static_cast<uint8_t>(s.stop_depth);
        put16(r, 10, s.temperature * 10);
        if (dsx) {
            r[0] = 0x10; // the first mix (counted from 1)
            bytes::put16_le(r, 12, s.ppo2);
            r[16] = 5;
            r[19] = static_cast<uint8_t>(s.stop_depth != 0 ? s.stop_minutes + 2 : 1);
        } else {
            r[9] = static_cast<uint8_t>(s.ppo2);
        }
        record.insert(record.end(), r.begin(), r.end());
        maxdepth = std::max(maxdepth, s.depth);
        sum += s.depth;
        tmin = std::min(tmin, s.temperature);
        tmax = std::max(tmax, s.temperature);
    }

    std::vector<uint8_t> footer(f.footer, 0x00);
    // The duration in seconds is the sample count times the interval: 180 × 10 = 1800.
    bytes::put16_le(footer, 8, static_cast<unsigned int>(dive.samples.size() * dive.interval));
    put16(footer, 10, maxdepth * 10);
    // The average depth in tenths, or 0 with no samples so nothing divides by zero.
    put16(footer, 12, dive.samples.empty() ? 0.0 : sum / static_cast<double>(dive.samples.size()) * 10);
    if (dsx) {
        put16(footer, 16, tmin * 10);
        put16(footer, 18, tmax * 10);
    }
    record.insert(record.end(), footer.begin(), footer.end());
    return record;
}

std::vector<Dive> builtin_logbook()
{
    auto make = [](int month, int day, int hour, int minute, unsigned int interval, unsigned int count,
                   double maxdepth, double temperature, std::vector<unsigned int> oxygen) {
        Dive dive;
        dive.year = 2024;
        dive.month = month;
        dive.day = day;
        dive.hour = hour;
        dive.minute = minute;
        dive.interval = interval;
        dive.oxygen = std::move(oxygen);
        dive.start_temperature = temperature + 4;
        // For 180 samples: down = 31 and up = 46. Samples 0-30 descend and samples 134-179 ascend,
        // and the bottom phase in between wobbles by up to 2.8 ft.
        const unsigned int down = count / 6 + 1, up = count / 4 + 1;
        for (unsigned int i = 0; i < count; ++i) {
            Sample s;
            if (i < down)
                s.depth = maxdepth * (i + 1) / down;
            else if (i + up >= count)
                s.depth = maxdepth * (count - i) / (up + 1);
            else
                s.depth = maxdepth - (i % 5) * 0.7;
            // The depth is rounded to tenths, the precision encode keeps.
            s.depth = std::round(s.depth * 10) / 10;
            s.temperature = temperature + 0.1 * (i % 3);
            // The no-deco time falls one minute per sample and bottoms out at 9.
            s.ndl = 99 - std::min(i, 90u);
            // ppO2 in hundredths for air at this depth: 33 ft gives 0.21 × 2 × 100 = 42.
            s.ppo2 = static_cast<unsigned int>(std::lround(0.21 * (s.depth / 33.0 + 1) * 100));
            dive.samples.push_back(s);
        }
        return dive;
    };
    Dive a = make(3, 9, 9, 12, 10, 180, 72.4, 77.5, {21, 21, 21});
    Dive b = make(3, 9, 13, 48, 5, 300, 101.3, 75.2, {32, 50, 21});
    // A decompression stop near the end.
    for (size_t i = 250; i < 265; ++i) {
        b.samples[i].depth = 20.0;
        b.samples[i].stop_depth = 20;
        b.samples[i].stop_minutes = static_cast<unsigned int>(265 - i) / 5 + 1;
        b.samples[i].ndl = 0;
    }
    Dive c = make(3, 10, 8, 30, 10, 150, 45.0, 79.0, {32, 21, 21});
    return {a, b, c};
}

} // namespace i330r

PelagicI330r::Identity PelagicI330r::of_model(unsigned int model)
{
    if (model != i330r::MODEL_DSX && model != i330r::MODEL_I330R && model != i330r::MODEL_I330R_CONSOLE)
        throw std::invalid_argument("not a simulated model of the i330R family");
    Identity identity;
    identity.model = model;
    identity.name = model == i330r::MODEL_DSX ? "DSX 123456" : "i330R 123456";
    return identity;
}

unsigned int PelagicI330r::memory_size(unsigned int model)
{
    return areas_of(model).memory;
}

PelagicI330r::Image PelagicI330r::build_image(const Identity &identity,
                                              const std::vector<std::vector<uint8_t>> &records)
{
    const Areas a = areas_of(identity.model);
    const unsigned int entry = i330r::entry_size(identity.model);
    const bool dsx = identity.model == i330r::MODEL_DSX;

    Image image;
    image.memory.assign(a.memory, 0xFF);

    unsigned int total = 0;
    for (const auto &record : records) {
        // Everything after the entry must be whole 16-byte pages, as the ring is filled page by
        // page.
        if (record.size() < entry || (record.size() - entry) % 16 != 0)
            throw std::invalid_argument("a profile is not a whole number of pages");
        total += static_cast<unsigned int>(record.size() - entry);
    }
    const unsigned int pr_size = a.pr_end - a.pr_begin;
    // The i330R has 256 slots and the DSX 1024. One slot and one byte of the ring are always left
    // unused, because the checks use >=.
    const unsigned int nslots = (a.lb_end - a.lb_begin) / entry;
    if (total >= pr_size || records.size() >= nslots)
        throw std::invalid_argument("the records do not fit the areas");

    // The profiles: the second newest crosses the ring's end when there
    // are two or more.
    unsigned int before = 0;
    // The start is the profile ring's end minus every profile but the newest, pulled back by half
    // the second newest in whole pages. Example: profiles of 160, 320 and 96 bytes give 480 − 160
    // = 320. The second profile then fills the last 160 bytes of the ring and continues at
    // pr_begin. With one record, before is 0 and writing starts at pr_begin.
    for (size_t i = 0; i + 1 < records.size(); ++i)
        before += static_cast<unsigned int>(records[i].size() - entry);
    if (records.size() >= 2)
        before -= static_cast<unsigned int>((records[records.size() - 2].size() - entry) / 2 / 16 * 16);
    // If before is 0 the start is pr_begin, not pr_end.
    unsigned int address = before == 0 ? a.pr_begin : a.pr_end - before;
    const unsigned int first_profile = address;

    // The DSX's entries wrap too: the oldest in the ring's second last slot.
    const unsigned int first_slot = dsx && records.size() >= 2 ? nslots - 2 : 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::vector<uint8_t> &record = records[i];
        const unsigned int begin = address;
        // Profile bytes are copied one at a time so that the address can wrap at pr_end.
        for (size_t k = entry; k < record.size(); ++k) {
            image.memory[address] = record[k];
            if (++address == a.pr_end)
                address = a.pr_begin;
        }
        std::vector<uint8_t> e(record.begin(), record.begin() + entry);
        bytes::put32_le(e, 8, begin);
        // The end is the address after the last byte and is already wrapped, so it can be lower
        // than begin.
        bytes::put32_le(e, 12, address);
        // The i330R keeps the newest entry at the area's start.
        const unsigned int slot = dsx ? static_cast<unsigned int>((first_slot + i) % nslots)
                                      : static_cast<unsigned int>(records.size() - 1 - i);
        std::copy(e.begin(), e.end(), image.memory.begin() + a.lb_begin + slot * entry);
    }

    auto &map = image.flashmap;
    map.fill(0);
    auto put = [&map](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            map[at + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
    };
    // The flash map's pointers are 32-bit little-endian; area ends are stored as their last byte.
    put(80, a.lb_begin);
    put(84, a.lb_end - 1);
    if (dsx) {
        put(88, a.lb_begin + first_slot * entry);
        // On the DSX this is the slot after the newest entry, wrapping modulo nslots.
        put(92, a.lb_begin + static_cast<unsigned int>((first_slot + records.size()) % nslots) * entry);
    } else {
        put(88, a.lb_begin);
        // On the i330R this is the last byte of slot n−1, which holds the oldest entry.
        put(92, a.lb_begin + static_cast<unsigned int>(records.size()) * entry - 1);
    }
    put(112, a.pr_begin);
    put(116, a.pr_end - 1);
    put(120, first_profile);
    // The next profile write position, after the newest profile.
    put(124, address);
    // The flash map is sealed once here; command 2F serves it as stored.
    seal(map);
    return image;
}

PelagicI330r::PelagicI330r(const Identity &identity, Image image) : identity_(identity), image_(std::move(image))
{
    // handle reads with indexes checked against this size, so a mismatched image is rejected up
    // front.
    if (image_.memory.size() != memory_size(identity_.model))
        throw std::invalid_argument("the memory image has the wrong size");
}

qv_status_t PelagicI330r::on_ioctl(Link &, unsigned int request, void *data, size_t size)
{
    switch (request) {
    case QV_BLE_IOCTL_PINCODE: {
        // Each PIN request uses up one queued PIN; when none are left the request is unsupported.
        if (pins_.empty())
            return QV_STATUS_UNSUPPORTED;
        pin_requests_++;
        const std::string pin = pins_.front();
        pins_.pop_front();
        char *out = static_cast<char *>(data);
        // The PIN is padded with NULs and cut so that the buffer ends in NUL: with size 4,
        // "123456" becomes "123".
        for (size_t i = 0; i < size; ++i)
            out[i] = i < pin.size() ? pin[i] : '\0';
        if (size != 0)
            out[std::min(pin.size(), size - 1)] = '\0';
        return QV_STATUS_SUCCESS;
    }
    case QV_BLE_IOCTL_ACCESSCODE_GET:
        if (!stored_)
            return QV_STATUS_UNSUPPORTED;
        // At most 16 bytes are copied, the size of an access code.
        std::memcpy(data, stored_->data(), std::min<size_t>(size, 16));
        return QV_STATUS_SUCCESS;
    case QV_BLE_IOCTL_ACCESSCODE_SET:
        if (!stored_)
            return QV_STATUS_UNSUPPORTED;
        std::memcpy(stored_->data(), data, std::min<size_t>(size, 16));
        return QV_STATUS_SUCCESS;
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

void PelagicI330r::on_receive(Link &link, const uint8_t *data, size_t size)
{
    // Every arriving packet is logged, including those dropped below.
    packets_.emplace_back(data, data + size);
    // The declared payload length must fit in what arrived; any bytes past 5 + n are ignored.
    if (size < 5 || data[0] != START || size < 5u + data[4])
        return;
    std::vector<uint8_t> packet(data, data + 5 + data[4]);
    const uint8_t stored = packet[3];
    // The checksum is computed with its own byte zeroed, the same way reply builds it.
    packet[3] = 0;
    if (packet_checksum(packet.data(), packet.size()) != stored)
        return;
    handle(link, packet[1], packet[2], std::vector<uint8_t>(packet.begin() + 5, packet.end()));
}

void PelagicI330r::handle(Link &link, uint8_t flags, uint8_t command, const std::vector<uint8_t> &payload)
{
    // Host flags 0x40 and 0x80 mark the two parts of an access exchange; other commands do not
    // look at the flags.
    const bool first = flags == 0x40;
    const bool second = flags == 0x80;
    // An all-zero code means none has been handed out, so FA cannot grant access until FB has
    // succeeded.
    const bool zero_code = std::all_of(identity_.accesscode.begin(), identity_.accesscode.end(),
                                       [](uint8_t b) { return b == 0; });
    switch (command) {
    case 0xFA:
        if (first) {
            first_part_ = true;
            reply(link, command, {}, CODE_READY);
        } else if (second && first_part_) {
            first_part_ = false;
            // A failed second part also clears access granted earlier.
            granted_ = !zero_code && payload.size() == 16 &&
                       std::equal(payload.begin(), payload.end(), identity_.accesscode.begin());
            reply(link, command, {}, granted_ ? CODE_DONE : CODE_DENIED);
        } else {
            reply(link, command, {}, CODE_DENIED);
        }
        return;
    case 0xFB:
        if (first) {
            first_part_ = true;
            reply(link, command, {}, CODE_READY);
        } else if (second && first_part_ && payload.size() == 6) {
            first_part_ = false;
            std::string typed;
            for (uint8_t digit : payload)
                typed.push_back(static_cast<char>('0' + digit));
            std::string shown = identity_.pin;
            // The shown PIN is left-padded with zeros to six digits ("1234" becomes "001234"),
            // matching the six digits typed.
            shown.insert(0, 6 - std::min<size_t>(shown.size(), 6), '0');
            if (typed != shown) {
                reply(link, command, {}, CODE_DENIED);
                return;
            }
            // A new code each time: an older one is no longer accepted.
            codes_handed_out_++;
            // Byte i is 0xA0 + 7i + 13 × count, modulo 256; the first code starts 0xAD, 0xB4. It
            // replaces the stored code, so FA stops accepting the old one.
            for (size_t i = 0; i < 16; ++i)
                identity_.accesscode[i] = static_cast<uint8_t>(0xA0 + i * 7 + codes_handed_out_ * 13);
            reply(link, command, std::vector<uint8_t>(identity_.accesscode.begin(), identity_.accesscode.end()),
                  CODE_DONE);
        } else {
            reply(link, command, {}, CODE_DENIED);
        }
        return;
    case 0x22: {
        // The wakeup needs access but not authentication.
        if (!granted_) {
            reply(link, command, {}, CODE_DENIED);
            return;
        }
        std::vector<uint8_t> id = {'P', 'E', 'L', 'A', 'G', 'I', 'C', ' ', 0x01, 0x02, 0x00, 0x00,
                                   static_cast<uint8_t>(identity_.model >> 8),
                                   static_cast<uint8_t>(identity_.model & 0xFF), 0x00, 0x00};
        reply(link, command, id, CODE_DONE);
        return;
    }
    case 0x97:
        // On success the answer is code 1, not 2.
        if (!granted_ || payload.size() != 9 ||
            !std::equal(payload.begin(), payload.end(), identity_.authcode.begin())) {
            reply(link, command, {}, CODE_DENIED);
            return;
        }
        authenticated_ = true;
        reply(link, command, {}, CODE_READY);
        return;
    case 0x27:
    case 0x2F: {
        if (!authenticated_) {
            reply(link, command, {}, CODE_DENIED);
            return;
        }
        std::array<uint8_t, 256> block{};
        if (command == 0x2F) {
            block = image_.flashmap;
        } else {
            block.fill(0x5C);
            block[12] = bytes::bcd(identity_.serial);
            block[13] = bytes::bcd(identity_.serial / 100);
            block[14] = bytes::bcd(identity_.serial / 10000);
            // Only the calibration block is built and sealed here, with 0x5C filler and the
            // serial's BCD bytes at 12-14.
            seal(block);
        }
        reply(link, command, std::vector<uint8_t>(block.begin(), block.end()), CODE_DONE);
        return;
    }
    case 0x0D: {
        if (!authenticated_ || payload.size() != 9) {
            reply(link, command, {}, CODE_DENIED);
            return;
        }
        // Bytes 0-3 hold the address and bytes 4-7 the length; the ninth byte is not read.
        const uint32_t address = bytes::le32(payload.data());
        const uint32_t length = bytes::le32(payload.data() + 4);
        // The sum is taken in 64 bits so that, for example, address 0xFFFFFFF0 with length 0x20
        // cannot wrap past the check. Length 0 answers with only the final packet.
        if (static_cast<uint64_t>(address) + length > image_.memory.size()) {
            reply(link, command, {}, CODE_ERROR);
            return;
        }
        reply(link, command,
              std::vector<uint8_t>(image_.memory.begin() + address, image_.memory.begin() + address + length),
              CODE_DONE);
        return;
    }
    default:
        reply(link, command, {}, CODE_ERROR);
        return;
    }
}

void PelagicI330r::reply(Link &link, uint8_t command, const std::vector<uint8_t> &data, uint8_t code)
{
    const std::optional<FaultPlan> fault = take_planned(faults_, counts_, command);
    std::vector<uint8_t> body = data;
    if (fault) {
        switch (fault->fault) {
        case Fault::silence:
            return;
        case Fault::short_data:
            // Six bytes are dropped, or all of them if there are fewer.
            body.resize(body.size() >= 6 ? body.size() - 6 : 0);
            break;
        case Fault::bad_crc:
            if (!body.empty())
                body.back() = static_cast<uint8_t>(body.back() ^ 0x01);
            break;
        case Fault::deny:
            body.clear();
            code = CODE_DENIED;
            break;
        default:
            break;
        }
    }

    std::vector<std::vector<uint8_t>> packets;
    // The packet size is clamped to 1-255 because n is one byte and a chunk of 0 would loop
    // forever. For example, 256 bytes at 239 per packet gives packets of 239 and 17 bytes.
    const size_t chunk = std::clamp<size_t>(data_payload_, 1, 255);
    for (size_t offset = 0; offset < body.size(); offset += chunk) {
        const size_t n = std::min(chunk, body.size() - offset);
        std::vector<uint8_t> packet = {START, FLAGS_DATA, command, 0, static_cast<uint8_t>(n)};
        packet.insert(packet.end(), body.begin() + offset, body.begin() + offset + n);
        packets.push_back(std::move(packet));
    }
    // The status packet always goes last, and is the only packet when the body is empty.
    packets.push_back({START, FLAGS_FINAL, command, 0, 1, code});
    for (auto &packet : packets)
        packet[3] = packet_checksum(packet.data(), packet.size());

    // The front packet is the first data packet, or the status packet when there is no data.
    if (fault && fault->fault == Fault::bad_checksum)
        packets.front()[3] = static_cast<uint8_t>(packets.front()[3] ^ 0x01);
    if (fault && fault->fault == Fault::wrong_command) {
        packets.front()[2] = static_cast<uint8_t>(command ^ 0x80);
        // Byte 3 is zeroed before recomputing, because the checksum is defined with its own byte
        // zero.
        packets.front()[3] = 0;
        packets.front()[3] = packet_checksum(packets.front().data(), packets.front().size());
    }
    for (const auto &packet : packets)
        link.send(packet);
}

} // namespace qvsim
