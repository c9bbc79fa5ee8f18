/*
 * Simulates the device side of the command protocol. on_receive buffers incoming bytes, finds
 * two-byte headers, waits for each command's data and hands the complete command to finish. finish
 * applies any planned fault, asks answer for the payload, wraps it in the 0xAA/0xEA frame and
 * passes it to reply, which sends it as one write or as notification-sized pieces. answer reads
 * the flash image, records the clock or serves the object dictionary, keeping the current object
 * and segment position between initiate and segment commands. pending_, pending_fault_ and
 * ack_sent_ carry a command from its header to its data.
 */
#include "sim/mares/mares_iconhd.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <algorithm>
#include <cstring>

namespace qvsim {

namespace {

constexpr uint8_t ACK = 0xAA;
constexpr uint8_t END = 0xEA;
constexpr size_t NOTIFICATION = 244;
constexpr uint32_t NO_SUCH_OBJECT = 0x06020000;

constexpr uint8_t CMD_VERSION = 0xC2;
constexpr uint8_t CMD_FLASHSIZE = 0xB3;
constexpr uint8_t CMD_READ = 0xE7;
constexpr uint8_t CMD_SETCLOCK = 0xB0;
constexpr uint8_t CMD_OBJ_INIT = 0xBF;
constexpr uint8_t CMD_OBJ_EVEN = 0xAC;
constexpr uint8_t CMD_OBJ_ODD = 0xFE;

// Number of data bytes that follow the header; 0 means the header alone is a complete command,
// which on_receive answers at once.
size_t data_size(uint8_t command)
{
    switch (command) {
    case CMD_READ:
        return 8;
    case CMD_SETCLOCK:
        return 4;
    case CMD_OBJ_INIT:
        return 16;
    default:
        return 0;
    }
}

// A header whose check byte matches but whose command is not listed here is skipped one byte at a
// time, like noise.
bool known(uint8_t command)
{
    switch (command) {
    case CMD_VERSION:
    case CMD_FLASHSIZE:
    case CMD_READ:
    case CMD_SETCLOCK:
    case CMD_OBJ_INIT:
    case CMD_OBJ_EVEN:
    case CMD_OBJ_ODD:
        return true;
    default:
        return false;
    }
}

// Packs index and subindex into one map key: index 0x2000 with subindex 4 gives 0x200004. Only the
// low 16 bits of index and 8 bits of subindex take part, so values differing only above those bits
// share a key.
uint32_t key(unsigned int index, unsigned int subindex)
{
    return (index & 0xFFFF) << 8 | (subindex & 0xFF);
}

} // namespace

MaresIconHD::MaresIconHD(const Identity &identity, std::vector<uint8_t> memory)
    : identity_(identity), memory_(std::move(memory))
{
}

MaresIconHD::MaresIconHD(const Identity &identity) : identity_(identity) {}

void MaresIconHD::set_object(unsigned int index, unsigned int subindex, std::vector<uint8_t> data)
{
    objects_[key(index, subindex)] = std::move(data);
}

void MaresIconHD::refuse_object(unsigned int index, unsigned int subindex, uint32_t code)
{
    refusals_[key(index, subindex)] = code;
}

// The record is 140 zero bytes with the firmware text at 0 and at most 16 name bytes at 70; a
// longer name is cut, and a shorter one is followed by the zeros already there.
std::vector<uint8_t> MaresIconHD::version_record(const Identity &identity)
{
    std::vector<uint8_t> version(140, 0);
    const char firmware[] = "MARES 01.02.03";
    std::memcpy(version.data(), firmware, sizeof(firmware) - 1);
    std::memcpy(version.data() + 70, identity.name.data(), std::min<size_t>(identity.name.size(), 16));
    return version;
}

// Looks up counts_, which on_receive passes to take_planned with each accepted header; a command
// never counted gives 0.
unsigned int MaresIconHD::count(uint8_t command) const
{
    auto it = counts_.find(command);
    return it == counts_.end() ? 0 : it->second;
}

// Any transport other than BLE is treated as a serial line; over BLE the identity's variable flag
// picks the packet style.
MaresIconHD::Framing MaresIconHD::framing(const Link &link) const
{
    if (link.transport() != QV_TRANSPORT_BLE)
        return Framing::serial;
    return identity_.variable ? Framing::ble_variable : Framing::ble_fixed;
}

// Object bytes per segment answer; the default branch is ble_variable.
size_t MaresIconHD::segment_size(const Link &link) const
{
    switch (framing(link)) {
    case Framing::serial:
        return 504;
    case Framing::ble_fixed:
        return 124;
    default:
        return 241;
    }
}

// Over BLE the frame is cut into notifications of at most 244 bytes. A variable segment frame is
// 0xAA, the nibble byte, 241 bytes and 0xEA, 244 in all, so it fits one notification; a 504-byte
// read over BLE becomes 506 bytes sent as 244, 244 and 18.
void MaresIconHD::reply(Link &link, const std::vector<uint8_t> &frame)
{
    if (framing(link) == Framing::serial) {
        link.send(frame);
        return;
    }
    for (size_t offset = 0; offset < frame.size(); offset += NOTIFICATION) {
        const size_t len = std::min(NOTIFICATION, frame.size() - offset);
        link.send(frame.data() + offset, len);
    }
}

std::optional<std::vector<uint8_t>> MaresIconHD::answer(Link &link, uint8_t command, const std::vector<uint8_t> &data,
                                                        const std::optional<FaultPlan> &fault)
{
    switch (command) {
    case CMD_VERSION:
        return version_record(identity_);
    case CMD_FLASHSIZE:
        if (identity_.flash_size == 0)
            return std::nullopt;
        return bytes::le32_bytes(identity_.flash_size);
    case CMD_READ: {
        // data holds exactly 8 bytes here, because on_receive collected data_size(CMD_READ) bytes
        // before calling finish.
        const uint32_t address = bytes::le32(data.data());
        const uint32_t length = bytes::le32(data.data() + 4);
        // Bytes beyond the image stay 0xFF. The 64-bit sum keeps address + i from wrapping, so a
        // 32-byte read at 0xFFFFFFF0 yields all 0xFF rather than bytes from the start of the
        // image.
        std::vector<uint8_t> out(length, 0xFF);
        for (uint32_t i = 0; i < length; ++i) {
            const uint64_t at = static_cast<uint64_t>(address) + i;
            if (at < memory_.size())
                out[i] = memory_[at];
        }
        return out;
    }
    case CMD_SETCLOCK:
        clock_ = bytes::le32(data.data());
        // An empty payload still produces a frame of 0xAA and 0xEA.
        return std::vector<uint8_t>();
    case CMD_OBJ_INIT: {
        // Request byte 0 is not checked; index is bytes 1 and 2 little-endian, and subindex is
        // byte 3.
        const unsigned int index = data[1] | data[2] << 8;
        const unsigned int subindex = data[3];
        std::vector<uint8_t> out(16, 0);
        out[1] = data[1];
        out[2] = data[2];
        // The subindex fault echoes subindex + 1, cut to a byte, while the lookup below still uses
        // the real subindex.
        out[3] = static_cast<uint8_t>(subindex + (fault && fault->fault == Fault::subindex ? 1 : 0));
        // Every initiate drops the previous transfer, so segment commands after a refused initiate
        // return only the nibble byte.
        object_.clear();
        object_offset_ = 0;
        last_segment_.reset();

        auto refusal = refusals_.find(key(index, subindex));
        auto object = objects_.find(key(index, subindex));
        std::optional<uint32_t> code;
        // Precedence: a planned nak beats a registered refusal, which beats a missing object.
        if (fault && fault->fault == Fault::nak)
            code = fault->code;
        else if (refusal != refusals_.end())
            code = refusal->second;
        else if (object == objects_.end())
            code = NO_SUCH_OBJECT;
        if (code) {
            out[0] = 0x80;
            bytes::put32_le(out, 4, *code);
            return out;
        }
        const std::vector<uint8_t> &bytes = object->second;
        // Objects of 1 to 12 bytes are sent inline. An empty object or one over 12 bytes is
        // announced by its size and kept in object_ for the segment commands; for example, a
        // 200-byte header object answers 0x41 with 200 at offset 4.
        if (!bytes.empty() && bytes.size() <= 12) {
            out[0] = 0x42;
            std::copy(bytes.begin(), bytes.end(), out.begin() + 4);
        } else {
            out[0] = 0x41;
            bytes::put32_le(out, 4, static_cast<uint32_t>(bytes.size()));
            object_ = bytes;
        }
        return out;
    }
    case CMD_OBJ_EVEN:
    case CMD_OBJ_ODD: {
        // The empty fault returns no bytes and leaves the segment position unchanged.
        if (fault && fault->fault == Fault::empty)
            return std::vector<uint8_t>();
        // A repeated segment command (the host retrying) gets the same
        // segment again.
        if (last_segment_ && *last_segment_ == command)
            object_offset_ = segment_offset_;
        last_segment_ = command;
        segment_offset_ = object_offset_;
        // The inner min keeps offsets at or past the end from underflowing. A 300-byte object over
        // fixed BLE yields 124, 124 and 52 bytes, then empty segments.
        const size_t len = std::min(segment_size(link), object_.size() - std::min(object_offset_, object_.size()));
        uint8_t first = command == CMD_OBJ_EVEN ? 0x00 : 0x10;
        // The nibble fault flips bit 4, so an even segment starts with 0x10 and an odd one with
        // 0x00.
        if (fault && fault->fault == Fault::nibble)
            first ^= 0x10;
        std::vector<uint8_t> out = {first};
        out.insert(out.end(), object_.begin() + static_cast<std::ptrdiff_t>(object_offset_),
                   object_.begin() + static_cast<std::ptrdiff_t>(object_offset_ + len));
        object_offset_ += len;
        return out;
    }
    default:
        return std::nullopt;
    }
}

void MaresIconHD::finish(Link &link, uint8_t command, const std::vector<uint8_t> &data, bool ack_sent)
{
    // The fault is taken exactly once: pending_fault_ is cleared before answering, so no later
    // command inherits it.
    const std::optional<FaultPlan> fault = pending_fault_;
    pending_fault_.reset();
    // Silence drops the whole answer, including its 0xAA unless on_receive already sent that.
    if (fault && fault->fault == Fault::silence)
        return;
    std::optional<std::vector<uint8_t>> payload = answer(link, command, data, fault);
    // answer returns nullopt for an unknown command or a flash size of 0, and then nothing at all
    // is sent.
    if (!payload)
        return;
    // Only the payload is shortened: a 4-byte flash size answer becomes 3 bytes, while 0xAA and
    // 0xEA stay.
    if (fault && fault->fault == Fault::shorter && !payload->empty())
        payload->pop_back();

    std::vector<uint8_t> frame;
    // When on_receive already sent 0xAA for a data command, the frame starts with the payload.
    if (!ack_sent) {
        // A serial data command gets its 0x55 in on_receive, so here the 0x55 goes only to
        // commands without data and to fixed BLE answers; variable packets never get it.
        if (fault && fault->fault == Fault::noise && framing(link) != Framing::ble_variable)
            frame.push_back(0x55);
        frame.push_back(ACK);
    }
    frame.insert(frame.end(), payload->begin(), payload->end());
    frame.push_back(fault && fault->fault == Fault::trailer ? 0x00 : END);
    reply(link, frame);
}

void MaresIconHD::on_receive(Link &link, const uint8_t *data, size_t size)
{
    // Bytes accumulate across calls, so a header or its data may arrive split over several writes.
    input_.insert(input_.end(), data, data + size);
    for (;;) {
        // While a command awaits its data, the next bytes are taken as data, not scanned for
        // headers.
        if (pending_) {
            const size_t need = data_size(*pending_);
            if (input_.size() < need)
                return;
            std::vector<uint8_t> body(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(need));
            input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(need));
            const uint8_t command = *pending_;
            pending_.reset();
            // ack_sent_ tells finish whether 0xAA already went out, so it is not sent twice.
            finish(link, command, body, ack_sent_);
            continue;
        }

        if (input_.size() < 2)
            return;
        const uint8_t command = input_[0];
        // A header is the command byte followed by its XOR with 0xA5; for 0xE7 the check byte is
        // 0x42.
        if (input_[1] != (command ^ 0xA5) || !known(command)) {
            input_.erase(input_.begin()); // not a header: the device skips the byte
            continue;
        }
        input_.erase(input_.begin(), input_.begin() + 2);
        commands_.push_back(command);
        // The fault is looked up at the header, before any data arrives, so the silence check
        // below can also suppress the early 0xAA.
        pending_fault_ = take_planned(faults_, counts_, command);

        if (data_size(command) == 0) {
            finish(link, command, {}, false);
            continue;
        }
        pending_ = command;
        ack_sent_ = false;
        const bool silent = pending_fault_ && pending_fault_->fault == Fault::silence;
        // With fixed BLE packets the 0xAA is not sent here, so finish puts it in front of the
        // payload; serial lines and variable packets get it now.
        if (!silent && framing(link) != Framing::ble_fixed) {
            // Serial: the host waits for 0xAA before it sends the data;
            // variable packets: 0xAA is the first notification.
            if (pending_fault_ && pending_fault_->fault == Fault::noise && framing(link) == Framing::serial)
                link.send({0x55});
            link.send({ACK});
            ack_sent_ = true;
        }
    }
}

} // namespace qvsim
