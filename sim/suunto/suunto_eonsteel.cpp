/*
 * Simulates the EON Steel's request/reply exchange over USB HID or Bluetooth LE. on_receive()
 * unwraps each request, from a HID report or from an HDLC frame whose CRC checks out. handle()
 * then parses the 12-byte header and rejects any length mismatch. answer() builds the reply data
 * and moves the file-system state: the directory cursor set by 0x0810 and advanced by 0x0910, and
 * the open file and read position set by 0x0010 and used by 0x0710 and 0x0110. take_fault() picks
 * any fault planned for this occurrence of the command, and reply() applies it before building the
 * header and framing the reply for the link's transport.
 */
#include "sim/suunto/suunto_eonsteel.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qvsim {

namespace {

// Command 2 bytes, magic 4, sequence 2 and length 4 make up the 12 header bytes.
constexpr size_t HEADER_SIZE = 12;
constexpr size_t CRC_SIZE = 4;
constexpr size_t REPORT_SIZE = 64;
// A 64-byte report minus the 0x3F marker and the length byte leaves 62 payload bytes.
constexpr size_t REPORT_PAYLOAD = 62;
constexpr size_t NOTIFICATION_SIZE = 20;
constexpr uint32_t READ_MAGIC = 1234;
constexpr char DIRECTORY[] = "0:/dives";

// The standard reflected CRC-32 (polynomial 0xEDB88320).
uint32_t crc32(const uint8_t *data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

unsigned int le16(const uint8_t *p)
{
    return static_cast<unsigned int>(p[0]) | static_cast<unsigned int>(p[1]) << 8;
}

void push32_le(std::vector<uint8_t> &out, uint32_t value)
{
    const auto b = bytes::le32_bytes(value);
    out.insert(out.end(), b.begin(), b.end());
}

} // namespace

SuuntoEonSteel::SuuntoEonSteel() : identity_() {}

SuuntoEonSteel::SuuntoEonSteel(const Identity &identity) : identity_(identity) {}

void SuuntoEonSteel::add_dive(uint32_t start, std::vector<uint8_t> log)
{
    char name[16];
    // The start time becomes eight uppercase hex digits: 0x1A2B gives "00001A2B.LOG", 12
    // characters plus the NUL within the 16-byte buffer.
    std::snprintf(name, sizeof(name), "%08X.LOG", static_cast<unsigned int>(start));
    add_file(name, std::move(log));
}

void SuuntoEonSteel::add_file(const std::string &name, std::vector<uint8_t> content, unsigned int type)
{
    // The key has the same "0:/dives/<name>" form that command 0x0010 looks up. Adding the same
    // name again replaces the content in files_ but appends a second directory entry.
    files_[std::string(DIRECTORY) + "/" + name] = std::move(content);
    add_entry(type, name);
}

void SuuntoEonSteel::add_entry(unsigned int type, const std::string &name)
{
    entries_.push_back({type, name});
}

unsigned int SuuntoEonSteel::count(unsigned int command) const
{
    // Counts only requests that were answered, because handle() records a command only after
    // answer() left silent unset.
    return static_cast<unsigned int>(std::count(commands_.begin(), commands_.end(), command));
}

void SuuntoEonSteel::on_receive(Link &link, const uint8_t *data, size_t size)
{
    if (link.transport() != QV_TRANSPORT_BLE) {
        // One USB HID report per write.
        if (size < 2 || data[0] != 0x3F || data[1] > size - 2)
            return;
        handle(link, std::vector<uint8_t>(data + 2, data + 2 + data[1]));
        return;
    }

    // HDLC frames, in whatever pieces the writes bring them.
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        // 0x7E both opens and closes a frame. A flag that arrives while the buffer is empty
        // restarts the frame, so back-to-back flags do no harm.
        if (byte == 0x7E) {
            if (in_frame_ && !frame_.empty()) {
                std::vector<uint8_t> frame;
                frame.swap(frame_);
                in_frame_ = false;
                escaped_ = false;
                // The request's CRC covers all that precedes it.
                if (frame.size() >= HEADER_SIZE + CRC_SIZE &&
                    crc32(frame.data(), frame.size() - CRC_SIZE) == bytes::le32(frame.data() + frame.size() - 4)) {
                    frame.resize(frame.size() - CRC_SIZE);
                    handle(link, frame);
                }
                continue;
            }
            in_frame_ = true;
            frame_.clear();
            escaped_ = false;
        } else if (in_frame_) {
            // An escape byte makes the next byte's XOR with 0x20 take effect: 0x7D 0x5E is stored
            // as 0x7E. Bytes that arrive outside a frame are ignored.
            if (byte == 0x7D) {
                escaped_ = true;
            } else {
                frame_.push_back(escaped_ ? static_cast<uint8_t>(byte ^ 0x20) : byte);
                escaped_ = false;
            }
        }
    }
}

std::optional<SuuntoEonSteel::FaultPlan> SuuntoEonSteel::take_fault(unsigned int command)
{
    // Each answered occurrence is counted from 0 per command, even when no fault is planned. Only
    // the first plan matching that count is removed, so a second plan for the same occurrence is
    // never taken.
    const unsigned int occurrence = counts_[command]++;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->command == command && it->occurrence == occurrence) {
            FaultPlan plan = *it;
            faults_.erase(it);
            return plan;
        }
    }
    return std::nullopt;
}

void SuuntoEonSteel::handle(Link &link, const std::vector<uint8_t> &request)
{
    if (request.size() < HEADER_SIZE)
        return;
    const unsigned int command = le16(request.data());
    const uint32_t magic = bytes::le32(request.data() + 2);
    const unsigned int seq = le16(request.data() + 6);
    const uint32_t length = bytes::le32(request.data() + 8);
    // A request whose length field disagrees with the bytes actually received gets no reply.
    if (length != request.size() - HEADER_SIZE)
        return;
    const std::vector<uint8_t> data(request.begin() + HEADER_SIZE, request.end());

    bool silent = false;
    std::vector<uint8_t> out = answer(command, data, silent);
    // Requests that answer() silences are neither recorded in commands_ nor counted for faults.
    if (silent)
        return;
    commands_.push_back(command);

    const std::optional<FaultPlan> fault = take_fault(command);
    // The reply's magic is the request's plus 5. For 0x0000 the upper half is the session instead:
    // with magic 0x0000FFFF and session 0x5A3C, the reply magic is 0x5A3C0004.
    uint32_t rmagic = magic + 5;
    if (command == 0x0000)
        rmagic = static_cast<uint32_t>(identity_.session) << 16 | ((magic + 5) & 0xFFFF);
    reply(link, command, rmagic, seq, std::move(out), fault);
}

std::vector<uint8_t> SuuntoEonSteel::answer(unsigned int command, const std::vector<uint8_t> &data, bool &silent)
{
    std::vector<uint8_t> out;
    switch (command) {
    case 0x0000: {
        // The 48 bytes start as zeros, so the model name needs no NUL of its own. A serial longer
        // than 16 characters is cut to 16, and the firmware goes big-endian at offset 32.
        out.assign(48, 0);
        const char model[] = "EON Steel";
        std::memcpy(out.data(), model, sizeof(model) - 1);
        std::memcpy(out.data() + 16, identity_.serial.data(), std::min<size_t>(16, identity_.serial.size()));
        bytes::put32_be(out, 32, identity_.firmware);
        return out;
    }
    case 0x0003:
    case 0x0203:
        // Only an 8-byte time record is logged: LE16 year, four single bytes, then an LE16
        // millisecond value. A request of any other size still gets its empty reply.
        if (data.size() == 8) {
            clock_sets_.push_back({command, static_cast<int>(le16(data.data())), data[2], data[3], data[4],
                                   data[5], static_cast<int>(le16(data.data() + 6))});
        }
        return out;
    case 0x0810:
        dir_position_ = 0;
        push32_le(out, 0);
        return out;
    case 0x0910: {
        push32_le(out, 0);
        // With six entries and four per reply, the first listing carries entries 0-3 with "last" 0
        // and the second carries 4-5 with "last" 1. A third listing carries no entries and "last"
        // 1.
        const size_t end = std::min(entries_.size(), dir_position_ + entries_per_reply_);
        push32_le(out, end == entries_.size() ? 1 : 0);
        for (; dir_position_ < end; ++dir_position_) {
            const Entry &entry = entries_[dir_position_];
            push32_le(out, entry.type);
            push32_le(out, static_cast<uint32_t>(entry.name.size()));
            // The name length excludes the trailing 0 that follows the name.
            out.insert(out.end(), entry.name.begin(), entry.name.end());
            out.push_back(0);
        }
        return out;
    }
    case 0x0A10:
        return out;
    case 0x0010: {
        // The previous file is closed and the position reset even when the new path is not found.
        // An unknown path is answered with 0xFFFFFFFE.
        open_file_ = nullptr;
        file_position_ = 0;
        if (data.size() > 4) {
            const std::string path(reinterpret_cast<const char *>(data.data() + 4));
            auto it = files_.find(path);
            if (it != files_.end())
                open_file_ = &it->second;
        }
        push32_le(out, open_file_ != nullptr ? 0 : 0xFFFFFFFEu);
        return out;
    }
    case 0x0710:
        push32_le(out, 0);
        // The size is reported as 0 while no file is open.
        push32_le(out, open_file_ != nullptr ? static_cast<uint32_t>(open_file_->size()) : 0);
        return out;
    case 0x0110: {
        if (data.size() < 8) {
            // A read without the 8-byte parameter block gets no reply. Only the count at offset 4
            // is used; the first four bytes are not checked.
            silent = true;
            return out;
        }
        size_t n = bytes::le32(data.data() + 4);
        if (read_limit_ != 0)
            n = std::min<size_t>(n, read_limit_);
        const std::vector<uint8_t> empty;
        const std::vector<uint8_t> &file = open_file_ != nullptr ? *open_file_ : empty;
        // The count is capped by the bytes left in the file: a 100-byte file at position 96
        // answers a 64-byte read with 4 bytes. Without an open file the answer is 0 bytes, and the
        // inner min keeps the subtraction from going below zero.
        n = std::min(n, file.size() - std::min(file.size(), file_position_));
        push32_le(out, READ_MAGIC);
        push32_le(out, static_cast<uint32_t>(n));
        out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(file_position_),
                   file.begin() + static_cast<std::ptrdiff_t>(file_position_ + n));
        file_position_ += n;
        return out;
    }
    case 0x0510:
        // The read position is left as it is, because the next 0x0010 resets it.
        open_file_ = nullptr;
        return out;
    default:
        // Unknown commands get no reply and are not recorded.
        silent = true;
        return out;
    }
}

void SuuntoEonSteel::reply(Link &link, unsigned int command, uint32_t magic, unsigned int seq,
                           std::vector<uint8_t> data, const std::optional<FaultPlan> &fault)
{
    // The length is taken before any fault is applied, so short_reply still claims the byte it
    // removed. Only overlong_read updates the length.
    uint32_t length = static_cast<uint32_t>(data.size());
    if (fault) {
        switch (fault->fault) {
        case Fault::silence:
            return;
        case Fault::wrong_sequence:
            seq = (seq + 1) & 0xFFFF;
            break;
        case Fault::wrong_magic:
            magic += 1;
            break;
        case Fault::wrong_command:
            // Flipping bit 8 turns 0x0110 into 0x0010.
            command ^= 0x0100;
            break;
        case Fault::short_reply:
            if (!data.empty())
                data.pop_back();
            break;
        case Fault::overlong_read:
            // The fault applies to any planned reply with at least 8 data bytes: it raises the
            // LE32 at offset 4 by 16 and appends 16 bytes of 0xEE.
            if (data.size() >= 8) {
                const uint32_t k = bytes::le32(data.data() + 4) + 16;
                bytes::put32_le(data, 4, k);
                data.insert(data.end(), 16, 0xEE);
                length = static_cast<uint32_t>(data.size());
            }
            break;
        case Fault::bad_crc:
            // The CRC is corrupted below, and only on Bluetooth LE; over HID this plan changes
            // nothing.
            break;
        }
    }

    std::vector<uint8_t> packet;
    bytes::push16_le(packet, command);
    push32_le(packet, magic);
    bytes::push16_le(packet, seq);
    push32_le(packet, length);
    packet.insert(packet.end(), data.begin(), data.end());

    if (link.transport() != QV_TRANSPORT_BLE) {
        // A 112-byte packet leaves as two zero-padded 64-byte reports, carrying 62 and 50 payload
        // bytes.
        for (size_t pos = 0; pos < packet.size();) {
            const size_t n = std::min(REPORT_PAYLOAD, packet.size() - pos);
            std::vector<uint8_t> report(REPORT_SIZE, 0);
            report[0] = 0x3F;
            report[1] = static_cast<uint8_t>(n);
            std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(pos), n, report.begin() + 2);
            link.send(report);
            pos += n;
        }
        return;
    }

    // The CRC covers the unescaped header and data. bad_crc flips a single bit of it.
    uint32_t crc = crc32(packet.data(), packet.size());
    if (fault && fault->fault == Fault::bad_crc)
        crc ^= 0x00010000u;
    push32_le(packet, crc);

    std::vector<uint8_t> wire = {0x7E};
    for (uint8_t byte : packet) {
        // The CRC bytes are escaped as well, since they are already part of the packet.
        if (byte == 0x7D || byte == 0x7E) {
            wire.push_back(0x7D);
            wire.push_back(static_cast<uint8_t>(byte ^ 0x20));
        } else {
            wire.push_back(byte);
        }
    }
    wire.push_back(0x7E);
    // The whole frame is cut into 20-byte notifications without regard to where its bytes fall.
    for (size_t pos = 0; pos < wire.size(); pos += NOTIFICATION_SIZE) {
        const size_t n = std::min(NOTIFICATION_SIZE, wire.size() - pos);
        link.send(wire.data() + pos, n);
    }
}

} // namespace qvsim
