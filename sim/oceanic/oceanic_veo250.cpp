/*
 * Simulates a Veo 250 family dive computer on a serial link and builds its 32 KiB memory image.
 * encode turns a Dive into a record: an 8-byte entry followed by whole 16-byte profile pages.
 * builtin_logbook supplies sample dives, and build_image lays the records into the logbook and
 * profile rings through oceanic_lay_rings so that both rings wrap. At run time on_receive gathers
 * bytes into complete commands, handle builds each answer from identity_ and memory_, and answer
 * lets a planned fault alter it before it reaches the link.
 */
#include "sim/oceanic/oceanic_veo250.h"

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
constexpr uint8_t END = 0xA5;

// Wrapping 8-bit sum, used for the version page and for each downloaded page.
uint8_t sum8(const uint8_t *data, size_t size)
{
    unsigned int sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += data[i];
    return static_cast<uint8_t>(sum & 0xFF);
}

// These models keep the sample temperature at byte 6 and deco bits 8-9 in byte 3, rather than at
// bytes 7 and 5.
bool reactpro_samples(unsigned int model)
{
    return model == veo250::MODEL_REACTPRO || model == veo250::MODEL_REACTPROWHITE ||
           model == veo250::MODEL_INSIGHT;
}

} // namespace

namespace veo250 {

int year_base(unsigned int model)
{
    if (model == 0x424B || model == MODEL_VEO250)
        return 2003;
    if (model == MODEL_REACTPRO)
        return 2002;
    return 2000;
}

std::vector<uint8_t> encode(const Dive &dive, unsigned int model)
{
    // The year is kept as a 7-bit offset from the model's base. For 2008 on the Veo 250 (base
    // 2003) the offset is 5, which gives 0x50 in byte 5 and nothing in byte 1's top bits; 2019
    // gives 16, which lands as 0x20 in byte 1 and 0 in byte 5.
    const unsigned int year = static_cast<unsigned int>(dive.year - year_base(model)) & 0x7F;
    std::vector<uint8_t> record(40, 0x00);
    record[1] = static_cast<uint8_t>((dive.day & 0x1F) | ((year & 0x70) << 1));
    record[2] = static_cast<uint8_t>(dive.minute);
    record[3] = static_cast<uint8_t>(dive.hour);
    // Only the high nibbles of bytes 5 and 7 are set, because oceanic_set_pages later writes the
    // page numbers' high bits into their low nibbles and keeps the high ones.
    record[5] = static_cast<uint8_t>((year & 0x0F) << 4);
    record[7] = static_cast<uint8_t>((dive.month & 0x0F) << 4);
    record[39] = static_cast<uint8_t>(dive.interval & 3);

    const bool reactpro = reactpro_samples(model);
    for (const Sample &s : dive.samples) {
        uint8_t r[8] = {};
        r[0] = 0x01; // a sample marker, so that no record is all zero
        r[2] = static_cast<uint8_t>(s.depth);
        // React Pro layout: the deco time's low byte goes at 4 and its bits 8-9 in the top of byte
        // 3, the temperature at 6, and the stop in byte 7's high nibble.
        if (reactpro) {
            r[4] = static_cast<uint8_t>(s.deco_minutes & 0xFF);
            r[3] = static_cast<uint8_t>(((s.deco_minutes >> 8) & 0x03) << 6);
            r[6] = static_cast<uint8_t>(s.temperature);
            r[7] = static_cast<uint8_t>((s.stop & 0x0F) << 4);
        } else {
            // Other models put the stop in byte 5's high nibble beside deco bits 8-11, and the
            // temperature at 7.
            r[4] = static_cast<uint8_t>(s.deco_minutes & 0xFF);
            r[5] = static_cast<uint8_t>(((s.stop & 0x0F) << 4) | ((s.deco_minutes >> 8) & 0x0F));
            r[7] = static_cast<uint8_t>(s.temperature);
        }
        record.insert(record.end(), r, r + 8);
    }
    // The 32-byte head and 16-byte footer already fill whole pages, so an odd number of 8-byte
    // samples gets a zero sample; lay_profiles rejects profiles that are not whole pages.
    if (dive.samples.size() % 2 != 0)
        record.insert(record.end(), 8, 0x00);

    std::vector<uint8_t> footer(16, 0x00);
    // 35 minutes gives 35 and 0; 95 minutes gives 35 and 1.
    footer[3] = static_cast<uint8_t>(dive.minutes % 60);
    footer[4] = static_cast<uint8_t>(dive.minutes / 60);
    footer[6] = static_cast<uint8_t>(dive.oxygen);
    record.insert(record.end(), footer.begin(), footer.end());
    return record;
}

namespace {

Dive make_dive(int year, int month, int day, int hour, int minute, unsigned int interval_code, unsigned int seconds,
               unsigned int count, unsigned int maxdepth, unsigned int temperature)
{
    Dive dive;
    dive.year = year;
    dive.month = month;
    dive.day = day;
    dive.hour = hour;
    dive.minute = minute;
    dive.interval = interval_code;
    // Rounds up to whole minutes: 140 samples at 15 s are 2100 s, so 35 minutes.
    dive.minutes = (seconds * count + 59) / 60;
    for (unsigned int i = 0; i < count; ++i) {
        Sample s;
        // The first down samples descend, the last up samples ascend, and the rest wobble up to 3
        // ft under maxdepth. For 140 samples down is 24 and up is 36, so sample 23 reaches 62 ft
        // and sample 104 is back at 62*36/37 = 60 ft.
        const unsigned int down = count / 6 + 1, up = count / 4 + 1;
        if (i < down)
            s.depth = maxdepth * (i + 1) / down;
        else if (i + up >= count)
            s.depth = maxdepth * (count - i) / (up + 1);
        else
            s.depth = maxdepth - (i % 4);
        // The temperature falls by at most 2 degrees, and the no-deco time falls from 99 to no
        // less than 19.
        s.temperature = temperature - std::min(i, 8u) / 3;
        s.deco_minutes = 99 - std::min(i, 80u);
        dive.samples.push_back(s);
    }
    return dive;
}

} // namespace

std::vector<Dive> builtin_logbook(unsigned int model)
{
    // Interval codes that give 15, 30 and 60 s on the model.
    const bool reactpro = model == MODEL_REACTPRO || model == MODEL_REACTPROWHITE;
    // Only the React Pro and its White edition start from code 0 here; the Insight uses the Veo
    // 250's codes.
    const unsigned int c15 = reactpro ? 0 : 1, c30 = reactpro ? 1 : 2, c60 = reactpro ? 2 : 3;

    Dive a = make_dive(2008, 5, 3, 10, 15, c15, 15, 140, 62, 74);
    Dive b = make_dive(2008, 5, 3, 15, 2, c30, 30, 80, 95, 70);
    b.oxygen = 30;
    // Samples 60-65 of the second dive become a 20 ft stop (stop 2, in 10 ft units) whose time
    // counts 3, 2, 2, 1, 1, 0. The size bound skips indexes that a shorter dive lacks.
    for (size_t i = 60; i < 66 && i < b.samples.size(); ++i) {
        b.samples[i].depth = 20;
        b.samples[i].stop = 2;
        b.samples[i].deco_minutes = static_cast<unsigned int>(66 - i) / 2;
    }
    Dive c = make_dive(2008, 5, 4, 9, 41, c60, 60, 38, 48, 76);
    Dive d = make_dive(2008, 5, 5, 20, 30, c15, 15, 75, 33, 78);
    d.oxygen = 32;
    return {a, b, c, d};
}

} // namespace veo250

namespace {

// Copies a 16-character literal (17 elements with its terminator) into a version page; any other
// length fails to compile.
template <size_t N>
std::array<uint8_t, 16> version_of(const char (&text)[N])
{
    static_assert(N == 17, "a version page holds 16 bytes");
    std::array<uint8_t, 16> version{};
    std::memcpy(version.data(), text, 16);
    return version;
}

} // namespace

OceanicVeo250::Identity OceanicVeo250::veo250_identity()
{
    return {veo250::MODEL_VEO250, version_of("VEO 250 R\x31\x32 256K"), 123456};
}

OceanicVeo250::Identity OceanicVeo250::reactpro_identity()
{
    return {veo250::MODEL_REACTPRO, version_of("GENREACT \x31\x30 256K"), 123456};
}

OceanicVeo250::Identity OceanicVeo250::insight_identity()
{
    return {veo250::MODEL_INSIGHT, version_of("INSIGHT R\x31\x31 256K"), 123456};
}

OceanicVeo250::Identity OceanicVeo250::of_model(unsigned int model)
{
    // Tries the three identities in turn; the React Pro White has none here, so its model number
    // throws like any unknown one.
    for (auto make : {veo250_identity, reactpro_identity, insight_identity}) {
        Identity identity = make();
        if (identity.model == model)
            return identity;
    }
    throw std::invalid_argument("not a simulated model of the Veo 250 family");
}

OceanicRings OceanicVeo250::rings()
{
    // Memory of 0x8000 bytes, pointer page at 0x40, logbook 0x400-0x600, profiles 0x600-0x8000,
    // page numbers in entry bytes 4-7 under a 12-bit mask, and the newest pointer set one entry
    // past the newest.
    return OceanicRings{0x8000, 0x40, 0x400, 0x600, 0x600, 0x8000, 1, 0x0FFF, true};
}

std::vector<uint8_t> OceanicVeo250::build_image(const Identity &identity,
                                                const std::vector<std::vector<uint8_t>> &records)
{
    const OceanicRings r = rings();
    std::vector<uint8_t> memory(r.memory_size, 0xFF);
    // Memory starts as 0xFF, with the identity and pointer pages zeroed. The serial goes in as
    // base-100 digits, so 123456 becomes 12, 34, 56.
    std::fill(memory.begin(), memory.begin() + PAGE, 0x00);
    bytes::put16_be(memory, 8, identity.model);
    memory[11] = static_cast<uint8_t>(identity.serial / 10000 % 100);
    memory[12] = static_cast<uint8_t>(identity.serial / 100 % 100);
    memory[13] = static_cast<uint8_t>(identity.serial % 100);
    std::fill(memory.begin() + r.pointers, memory.begin() + r.pointers + PAGE, 0x00);

    // before is the sum of the profiles of all but the newest record, less half of the second
    // newest's profile rounded down to pages. With profiles of 96, 160 and 64 bytes, before is 256
    // - 80 = 176, so the profiles start at 0x7F50. The second one then runs 80 bytes up to 0x8000
    // and 80 more from 0x600.
    unsigned int before = 0;
    for (size_t i = 0; i + 1 < records.size(); ++i)
        before += static_cast<unsigned int>(records[i].size() - ENTRY);
    if (records.size() >= 2)
        before -= static_cast<unsigned int>((records[records.size() - 2].size() - ENTRY) / 2 / PAGE * PAGE);
    // The logbook has 64 slots. With two or more records the oldest goes in slot 62, so the third
    // wraps to slot 0; with one record or none, both rings start at their beginnings.
    const unsigned int nslots = (r.lb_end - r.lb_begin) / ENTRY;
    oceanic_lay_rings(memory, r, records, records.size() >= 2 ? nslots - 2 : 0,
                      before == 0 ? 0 : r.pr_end - before);
    return memory;
}

OceanicVeo250::OceanicVeo250(const Identity &identity, std::vector<uint8_t> memory)
    : identity_(identity), memory_(std::move(memory))
{
    // Page reads index memory_ directly, so only an image of exactly 0x8000 bytes is accepted.
    if (memory_.size() != rings().memory_size)
        throw std::invalid_argument("the memory image has the wrong size");
}

void OceanicVeo250::on_receive(Link &link, const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        input_.push_back(data[i]);
        // The first byte sets the command's length: 0x55, 0x90 and 0x98 take 2 bytes, 0x91 takes 4
        // and 0x20 takes 6. Any other byte stands alone and is ignored by handle. For example, 20
        // 00 00 01 00 00 is handled at its sixth byte.
        size_t needed = 1;
        switch (input_[0]) {
        case 0x55:
        case 0x90:
        case 0x98:
            needed = 2;
            break;
        case 0x91:
            needed = 4;
            break;
        case 0x20:
            needed = 6;
            break;
        default:
            break;
        }
        if (input_.size() >= needed) {
            std::vector<uint8_t> command;
            // Swapping empties input_ before handle runs, so the next byte starts a new command.
            command.swap(input_);
            handle(link, command);
        }
    }
}

void OceanicVeo250::handle(Link &link, const std::vector<uint8_t> &command)
{
    // Every complete command is logged for commands(), including quit and unknown bytes.
    commands_.push_back(command);
    const uint8_t cmd = command[0];
    switch (cmd) {
    case 0x55: {
        const char *text = "PPS--OK_V2.00";
        // The greeting has no acknowledge or sum, so a checksum fault leaves it unchanged.
        answer(link, std::vector<uint8_t>(text, text + 13), cmd, SIZE_MAX);
        return;
    }
    case 0x90: {
        std::vector<uint8_t> bytes = {ACK};
        bytes.insert(bytes.end(), identity_.version.begin(), identity_.version.end());
        bytes.push_back(sum8(identity_.version.data(), PAGE));
        bytes.push_back(END);
        // Index 17 is the sum that follows the ACK and the 16 version bytes.
        answer(link, bytes, cmd, 1 + PAGE);
        return;
    }
    case 0x20: {
        // Page numbers come low byte first. A reversed range, or one past the 2048 pages, is
        // answered by a lone 0xA5.
        const unsigned int first = command[1] | command[2] << 8;
        const unsigned int last = command[3] | command[4] << 8;
        if (last < first || (last + 1) * PAGE > memory_.size()) {
            answer(link, {0xA5}, cmd, SIZE_MAX);
            return;
        }
        std::vector<uint8_t> bytes = {ACK};
        // Each page adds 16 bytes and its sum, so pages 0-1 give 1 + 2*17 + 1 = 36 bytes. A
        // checksum fault touches only the first page's sum.
        for (unsigned int page = first; page <= last; ++page) {
            const uint8_t *p = memory_.data() + page * PAGE;
            bytes.insert(bytes.end(), p, p + PAGE);
            bytes.push_back(sum8(p, PAGE));
        }
        bytes.push_back(END);
        answer(link, bytes, cmd, 1 + PAGE);
        return;
    }
    case 0x91:
        answer(link, {ACK, END, END}, cmd, SIZE_MAX);
        return;
    // Quit and unknown commands get no answer.
    case 0x98:
    default:
        return;
    }
}

void OceanicVeo250::answer(Link &link, std::vector<uint8_t> bytes, uint8_t command, size_t checksum_at)
{
    // take_planned decides from faults_ and the per-command counts in counts_ whether a plan
    // applies to this answer; without one, the bytes go out unchanged.
    const std::optional<FaultPlan> fault = take_planned(faults_, counts_, command);
    if (fault) {
        switch (fault->fault) {
        case Fault::bad_checksum:
            // Flips bit 0 of the sum, but only when the answer has a sum at that index.
            if (checksum_at < bytes.size())
                bytes[checksum_at] = static_cast<uint8_t>(bytes[checksum_at] ^ 0x01);
            break;
        case Fault::silence:
        case Fault::mute_greeting:
            return;
        case Fault::nak:
            // The NAK replaces the whole answer, the acknowledge included.
            bytes = {0xA5};
            break;
        case Fault::bad_trailer:
            // The trailer and short faults act on the last byte whatever it is, including the
            // greeting's last character.
            bytes.back() = 0xA4;
            break;
        case Fault::short_answer:
            bytes.pop_back();
            break;
        }
    }
    link.send(bytes);
}

} // namespace qvsim
