/*
 * Emulates a dive computer family as a byte memory served through a small read and write command
 * set. Per-model Identity values feed build_image, which lays encoded dive records into the
 * logbook and profile rings and writes the identity page and ring pointers; the constructor then
 * takes such an image. on_receive cuts incoming bytes into commands, by first-byte length on a
 * serial line or by frame flags over BLE; handle turns each command into an answer or a pending
 * page write, and answer applies any planned fault before sending the bytes raw or as BLE frames.
 */
#include "sim/oceanic/oceanic_atom2.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <libquivelmarine/ble.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace qvsim {

namespace {

using bytes::bcd;
using bytes::put16_be;
using bytes::put16_le;

// Starts every accepted answer; NAK, its bit complement, is the whole answer to a refused command.
constexpr uint8_t ACK = 0x5A;
constexpr uint8_t NAK = 0xA5;
// Read and write addresses are a page number times this.
constexpr unsigned int PAGE = 16;

// Name, two firmware bytes, then size text filling the rest: a 9-character name leaves 5 bytes for
// the size text, so name length plus 2 must not exceed 16 and the size text must be at least that
// remainder long.
std::array<uint8_t, 16> version_page(const char *name, uint8_t fw_high, uint8_t fw_low, const char *size)
{
    std::array<uint8_t, 16> page{};
    const size_t n = std::strlen(name);
    std::memcpy(page.data(), name, n);
    page[n] = fw_high;
    page[n + 1] = fw_low;
    std::memcpy(page.data() + n + 2, size, 16 - n - 2);
    return page;
}

} // namespace

OceanicAtom2::Identity OceanicAtom2::atom2()
{
    Identity identity;
    identity.model = 0x4342;
    identity.version = version_page("2M ATOM r", 0x33, 0x50, " 512K");
    // In order: memory size, logbook begin and end, entry size, profile begin and end, pointer
    // mode, page mask, then high and last_is_end; here 256 eight-byte logbook slots and page
    // fields packed in entry bytes 5-7.
    identity.layout = {0xFFF0, 0x240, 0xA40, 8, 0xA40, 0xFE00, 0, 0x0FFF};
    identity.name = "AT123456";
    return identity;
}

OceanicAtom2::Identity OceanicAtom2::sage()
{
    Identity identity;
    identity.model = 0x4647;
    identity.version = version_page("SWDRAGON ", 0x31, 0x32, " 2048");
    identity.layout = {0x40000, 0x900, 0x1000, 16, 0x1000, 0x3FE00, 1, 0x3FFF};
    identity.name = "SG204817";
    return identity;
}

OceanicAtom2::Identity OceanicAtom2::amphos_air2()
{
    Identity identity;
    identity.model = 0x4658;
    identity.version = version_page("AMPAIR20 ", 0x31, 0x30, " 512K");
    identity.layout = {0xFFF0, 0x240, 0xA40, 8, 0xA40, 0xFE00, 1, 0x0FFF};
    identity.name = "AM200001";
    return identity;
}

OceanicAtom2::Identity OceanicAtom2::i300c()
{
    Identity identity;
    identity.model = 0x4648;
    identity.version = version_page("AQUA300C ", 0x32, 0x31, " 512K");
    identity.layout = {0x10000, 0x240, 0xA40, 8, 0xA40, 0xFE00, 0, 0x0FFF};
    identity.name = "AQ300412";
    return identity;
}

OceanicAtom2::Identity OceanicAtom2::oc1()
{
    Identity identity;
    identity.model = 0x434E;
    identity.version = version_page("OCWATCH R", 0x33, 0x30, " 1024");
    identity.layout = {0x20000, 0x240, 0xA40, 8, 0xA40, 0x1FE00, 1, 0x1FFF};
    identity.name = "OC100101";
    return identity;
}

OceanicAtom2::Identity OceanicAtom2::proplusx()
{
    Identity identity;
    identity.model = 0x4552;
    identity.version = version_page("OCEANOCX ", 0x31, 0x35, " 4096");
    // The ninth value sets high, so profiles lie in high memory and take 256-byte units.
    identity.layout = {0x440000, 0x1000, 0x10000, 16, 0x40000, 0x440000, 1, 0x3FFF, 0x40000};
    identity.name = "PX552017";
    identity.read_command = 0xB8;
    return identity;
}

OceanicAtom2::Identity OceanicAtom2::f11()
{
    Identity identity;
    identity.model = 0x4554;
    identity.version = version_page("OCEANF11 ", 0x31, 0x31, " 1024");
    // Mode 2 puts the page fields at entry bytes 16 and 18.
    identity.layout = {0x20000, 0x100, 0xD80, 32, 0xD80, 0x20000, 2, 0x1FFF};
    identity.name = "OF110001";
    identity.read_command = 0xB4;
    return identity;
}

OceanicAtom2::Identity OceanicAtom2::reactpro_white()
{
    Identity identity;
    identity.model = 0x4354;
    identity.version = version_page("REACPRO2 ", 0x31, 0x30, " 512K");
    // Newest-entry pointer marks the end of that entry.
    identity.layout = {0xFFF0, 0x400, 0x600, 8, 0x600, 0xFE00, 1, 0x0FFF, 0, true};
    identity.name = "RW435401";
    return identity;
}

OceanicAtom2::Identity OceanicAtom2::of_model(unsigned int model)
{
    // Each factory builds a full Identity just to compare its model; the first match wins.
    static Identity (*const identities[])() = {atom2, sage, amphos_air2, i300c, oc1, proplusx, f11, reactpro_white};
    for (auto make : identities) {
        Identity candidate = make();
        if (candidate.model == model)
            return candidate;
    }
    throw std::invalid_argument("not a simulated model of the Atom 2 family");
}

unsigned int OceanicAtom2::profile_unit(const Layout &layout)
{
    return layout.high != 0 ? 256 : PAGE;
}

// Rounds the profile up to whole units: a 48-byte profile takes 48 bytes with 16-byte units and
// 256 with 256-byte units.
unsigned int OceanicAtom2::profile_space(const Layout &layout, size_t record_size)
{
    const unsigned int unit = profile_unit(layout);
    const auto length = static_cast<unsigned int>(record_size - layout.entry_size);
    return (length + unit - 1) / unit * unit;
}

OceanicAtom2::Image OceanicAtom2::build_image(const Identity &identity,
                                              const std::vector<std::vector<uint8_t>> &records,
                                              unsigned int first_slot, unsigned int profile_start)
{
    const Layout &l = identity.layout;
    const unsigned int nslots = (l.lb_end - l.lb_begin) / l.entry_size;
    const unsigned int pr_size = l.pr_end - l.pr_begin;
    const unsigned int unit = profile_unit(l);
    // 0 asks for the ring's begin.
    if (profile_start == 0)
        profile_start = l.pr_begin;
    // The start must lie on a unit boundary counted from high: 16-byte alignment without high
    // memory, 256 with it.
    if (first_slot >= nslots || profile_start < l.pr_begin || profile_start >= l.pr_end ||
        (profile_start - l.high) % unit != 0)
        throw std::invalid_argument("ring start outside the ring");
    if (records.size() > nslots)
        throw std::invalid_argument("more dives than logbook entries");

    Image image;
    // Everything not written below reads 0xFF.
    image.memory.assign(l.memory_size, 0xFF);
    std::vector<uint8_t> &memory = image.memory;

    // Identity page.
    std::fill(memory.begin(), memory.begin() + 16, 0x00);
    std::memcpy(memory.data(), identity.version.data(), 8);
    put16_be(memory, 8, identity.model);
    memory[10] = bcd(identity.serial / 10000);
    memory[11] = bcd(identity.serial / 100);
    memory[12] = bcd(identity.serial);

    unsigned int address = profile_start;
    size_t used = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        // A copy, because the page fields are patched into the entry before it is stored and
        // returned.
        std::vector<uint8_t> record = records[i];
        if (record.size() <= l.entry_size || (record.size() - l.entry_size) % PAGE != 0)
            throw std::invalid_argument("a record's profile is not a whole number of pages");
        const unsigned int length = static_cast<unsigned int>(record.size() - l.entry_size);
        const unsigned int space = profile_space(l, record.size());
        // Summing each profile's rounded space keeps the profiles from overlapping in the ring.
        used += space;
        if (used > pr_size)
            throw std::invalid_argument("the profiles do not fit the profile ring");

        // Page fields: the first page and the last page of the profile's
        // space, in 256-byte pages from the start of high memory there.
        const unsigned int first = (address - l.high) / unit;
        // The modulo wraps the last unit back to pr_begin when the profile crosses pr_end.
        const unsigned int last_address = l.pr_begin + (address - l.pr_begin + space - unit) % pr_size;
        const unsigned int last = (last_address - l.high) / unit;
        // Packs two 12-bit numbers into three bytes: first 0xA4 and last 0xA6 give 0xA4, 0x60,
        // 0x0A.
        if (l.pointer_mode == 0) {
            record[5] = static_cast<uint8_t>(first & 0xFF);
            record[6] = static_cast<uint8_t>(((first >> 8) & 0x0F) | ((last & 0x0F) << 4));
            record[7] = static_cast<uint8_t>((last >> 4) & 0xFF);
        } else {
            // The bits above the mask keep what the entry stores there.
            auto put_page = [&](size_t at, unsigned int page) {
                // Keeps the field's bits outside page_mask: with mask 0x0FFF the top four bits
                // survive.
                const unsigned int other = (record[at] | record[at + 1] << 8) & ~l.page_mask & 0xFFFF;
                put16_le(record, at, other | (page & l.page_mask));
            };
            const size_t at = l.pointer_mode == 2 ? 16 : 4;
            put_page(at, first);
            put_page(at + 2, last);
        }
        if (l.high != 0) {
            // The profile's 16-byte pages less one, bits 12-14 moved up to 13-15.
            const unsigned int pages = length / PAGE - 1;
            put16_le(record, 12, ((pages & 0x7000) << 1) | (pages & 0x0FFF));
        }

        // The entry into its slot, the profile into the ring.
        const unsigned int slot = (first_slot + static_cast<unsigned int>(i)) % nslots;
        std::copy(record.begin(), record.begin() + l.entry_size, memory.begin() + l.lb_begin + slot * l.entry_size);
        // Byte by byte so a profile crossing pr_end continues at pr_begin.
        for (unsigned int n = 0; n < length; ++n)
            memory[l.pr_begin + (address - l.pr_begin + n) % pr_size] = record[l.entry_size + n];
        // Advances by the rounded space, not the length, so the next profile starts on a unit
        // boundary.
        address = l.pr_begin + (address - l.pr_begin + space) % pr_size;

        image.records.push_back(record);
    }

    // Ring pointers.
    std::vector<uint8_t> pointers(16, 0x00);
    const unsigned int oldest = l.lb_begin + first_slot * l.entry_size;
    // Adding nslots before subtracting 1 keeps the slot arithmetic from going below zero; the
    // example above gives slot 1.
    const unsigned int newest =
        l.lb_begin + ((first_slot + nslots + static_cast<unsigned int>(records.size()) - 1) % nslots) * l.entry_size;
    put16_le(pointers, 4, oldest);
    // With no records both pointers name the oldest slot.
    put16_le(pointers, 6, records.empty() ? oldest : (l.last_is_end ? newest + l.entry_size : newest));
    // Only the low 16 bits of each profile address fit the 2-byte fields.
    put16_le(pointers, 8, profile_start & 0xFFFF);
    put16_le(pointers, 10, address & 0xFFFF);
    std::copy(pointers.begin(), pointers.end(), memory.begin() + 0x40);

    return image;
}

OceanicAtom2::OceanicAtom2(const Identity &identity, std::vector<uint8_t> memory)
    : identity_(identity), memory_(std::move(memory))
{
    // After this check every layout address can index memory_ directly.
    if (memory_.size() != identity_.layout.memory_size)
        throw std::invalid_argument("the memory image does not have the layout's size");
}

// Serial command lengths by first byte; an unknown byte counts as one, so it is answered at once
// with NAK.
size_t OceanicAtom2::command_length(uint8_t first) const
{
    switch (first) {
    case 0x84:
        return 1;
    case 0xB1:
    case 0xB4:
    case 0xB8:
    case 0xB2:
    case 0xF6:
    case 0x91:
        return 3;
    case 0x6A:
        return 4;
    case 0xE5:
        return 10;
    default:
        return 1;
    }
}

qv_status_t OceanicAtom2::on_ioctl(Link &, unsigned int request, void *data, size_t size)
{
    // Only the name request is served, and only while name_available_ is set.
    if (request != QV_BLE_IOCTL_NAME || !name_available_)
        return QV_STATUS_UNSUPPORTED;
    // A bounded copy: not terminated when the name fills the buffer.
    char *out = static_cast<char *>(data);
    const std::string &name = identity_.name;
    // Zero-pads the rest; a name as long as the buffer leaves no terminator.
    for (size_t i = 0; i < size; ++i)
        out[i] = i < name.size() ? name[i] : '\0';
    return QV_STATUS_SUCCESS;
}

void OceanicAtom2::on_receive(Link &link, const uint8_t *data, size_t size)
{
    // A frame is CD, status, sequence, length, payload; a short packet or one shorter than its
    // length byte is dropped, and status bit 0x20 means more frames follow.
    if (link.transport() == QV_TRANSPORT_BLE) {
        // One frame per packet.
        if (size < 4 || data[0] != 0xCD || size < 4u + data[3])
            return;
        payload_.insert(payload_.end(), data + 4, data + 4 + data[3]);
        if (data[1] & 0x20)
            return;
        std::vector<uint8_t> command;
        command.swap(payload_);
        // The sequence byte of the last frame goes with the whole command.
        handle(link, command, data[2]);
        return;
    }

    for (size_t i = 0; i < size; ++i) {
        input_.push_back(data[i]);
        // While a page write waits, the next 17 bytes are its data, whatever the first byte; one
        // chunk may hold several commands.
        const size_t needed = write_page_ >= 0 ? PAGE + 1 : command_length(input_[0]);
        if (input_.size() >= needed) {
            std::vector<uint8_t> command;
            command.swap(input_);
            handle(link, command, 0);
        }
    }
}

void OceanicAtom2::handle(Link &link, const std::vector<uint8_t> &command, uint8_t sequence)
{
    // Recorded before any check, so refused commands appear too.
    commands_.push_back({command, sequence});

    // The data step of a page write.
    if (write_page_ >= 0) {
        const unsigned int page = static_cast<unsigned int>(write_page_);
        // Cleared before the checks, so a bad data step needs a new 0xB2 command.
        write_page_ = -1;
        uint8_t sum = 0;
        // Bounded by the command size, since a BLE payload may be shorter than 16 bytes.
        for (unsigned int i = 0; i < PAGE && i < command.size(); ++i)
            sum = static_cast<uint8_t>(sum + command[i]);
        if (command.size() != PAGE + 1 || sum != command[PAGE] || (page + 1) * PAGE > memory_.size()) {
            // Answered under command 0xB2, so faults planned for 0xB2 count both steps of a write.
            answer(link, {NAK}, 0xB2, sequence);
            return;
        }
        std::copy(command.begin(), command.begin() + PAGE, memory_.begin() + page * PAGE);
        answer(link, {ACK}, 0xB2, sequence);
        return;
    }

    auto with_sum8 = [](std::vector<uint8_t> data) {
        uint8_t sum = 0;
        for (uint8_t b : data)
            sum = static_cast<uint8_t>(sum + b);
        // The ACK is prepended after summing, so the sum covers the data only.
        data.insert(data.begin(), ACK);
        data.push_back(sum);
        return data;
    };
    auto with_sum16 = [](std::vector<uint8_t> data) {
        unsigned int sum = 0;
        for (uint8_t b : data)
            sum += b;
        data.insert(data.begin(), ACK);
        data.push_back(static_cast<uint8_t>(sum & 0xFF));
        // Low byte first: 256 bytes of 0xFF sum to 0xFF00 and end 00 FF.
        data.push_back(static_cast<uint8_t>((sum >> 8) & 0xFF));
        return data;
    };
    auto memory_at = [&](unsigned int address, unsigned int size) -> std::optional<std::vector<uint8_t>> {
        if (address + size > memory_.size())
            return std::nullopt;
        return std::vector<uint8_t>(memory_.begin() + address, memory_.begin() + address + size);
    };

    // An empty BLE payload becomes command 0, which falls to the NAK default.
    const uint8_t cmd = command.empty() ? 0 : command[0];
    const unsigned int page = command.size() >= 3 ? (command[1] << 8 | command[2]) : 0;
    switch (cmd) {
    case 0x84:
        answer(link, with_sum8(std::vector<uint8_t>(identity_.version.begin(), identity_.version.end())), cmd,
               sequence);
        return;
    case 0xB1:
    case 0xB4:
    case 0xB8: {
        // Each size is read from page times 16: page 0x0024 starts at 0x240.
        const unsigned int size = cmd == 0xB1 ? 16 : (cmd == 0xB4 ? 128 : 256);
        auto bytes = memory_at(page * PAGE, size);
        // The length check matters over BLE, where a payload is not cut to command_length.
        if (!bytes || command.size() != 3) {
            answer(link, {NAK}, cmd, sequence);
            return;
        }
        const bool crc16 = cmd == 0xB8 || (cmd == 0xB4 && identity_.crc16_for_128);
        answer(link, crc16 ? with_sum16(*bytes) : with_sum8(*bytes), cmd, sequence);
        return;
    }
    case 0xF6: {
        const unsigned int high = identity_.layout.high;
        // Devices without high memory refuse 0xF6.
        auto bytes = high != 0 ? memory_at(high + page * 256, 256) : std::nullopt;
        if (!bytes || command.size() != 3) {
            answer(link, {NAK}, cmd, sequence);
            return;
        }
        answer(link, with_sum16(*bytes), cmd, sequence);
        return;
    }
    case 0xB2:
        if (command.size() != 3 || (page + 1) * PAGE > memory_.size()) {
            answer(link, {NAK}, cmd, sequence);
            return;
        }
        // Acknowledged now; the following command is taken as the data step.
        write_page_ = static_cast<int>(page);
        answer(link, {ACK}, cmd, sequence);
        return;
    // Acknowledged whatever its arguments.
    case 0x91:
        answer(link, {ACK}, cmd, sequence);
        return;
    case 0xE5:
        // The handshake bytes are kept only in commands_.
        answer(link, {refuse_handshake_ ? NAK : ACK}, cmd, sequence);
        return;
    case 0x6A:
        answer(link, {NAK}, cmd, sequence);
        return;
    default:
        answer(link, {NAK}, cmd, sequence);
        return;
    }
}

void OceanicAtom2::answer(Link &link, std::vector<uint8_t> bytes, uint8_t command, uint8_t sequence)
{
    // faults_ and counts_ decide by the answer's command byte whether this answer is spoiled.
    const std::optional<FaultPlan> fault = take_planned(faults_, counts_, command);

    if (fault) {
        switch (fault->fault) {
        case Fault::bad_checksum:
            // On a one-byte ACK this turns 0x5A into 0x5B.
            bytes.back() = static_cast<uint8_t>(bytes.back() ^ 0x01);
            break;
        case Fault::silence:
            return;
        case Fault::refuse:
            bytes[0] = static_cast<uint8_t>(~bytes[0]);
            break;
        case Fault::wrong_start:
            bytes[0] = 0x00;
            break;
        case Fault::short_answer:
            // A one-byte answer becomes empty, and over BLE then no frame goes out.
            bytes.pop_back();
            break;
        case Fault::stale_sequence:
            // Sequence 0 wraps to 255.
            sequence = static_cast<uint8_t>(sequence - 1);
            break;
        }
    }

    if (link.transport() != QV_TRANSPORT_BLE) {
        link.send(bytes);
        return;
    }

    // Frames of at most frame_payload_ bytes.
    const size_t chunk = std::clamp<size_t>(frame_payload_, 1, 16);
    size_t offset = 0;
    unsigned int index = 0;
    while (offset < bytes.size()) {
        const size_t n = std::min(chunk, bytes.size() - offset);
        const bool more = offset + n < bytes.size();
        // The index keeps only 5 bits, wrapping after 32 frames; only the last frame lacks 0x20.
        std::vector<uint8_t> frame = {0xCD, static_cast<uint8_t>(0xC0 | (more ? 0x20 : 0x00) | (index & 0x1F)),
                                      sequence, static_cast<uint8_t>(n)};
        frame.insert(frame.end(), bytes.begin() + offset, bytes.begin() + offset + n);
        link.send(frame);
        offset += n;
        index++;
    }
}

} // namespace qvsim
