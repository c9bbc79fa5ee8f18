/*
 * Simulates a dive computer that talks in HDLC-style frames carrying fragmented messages.
 * on_receive strips flags and escapes. fragment checks each frame's length and CRC and reassembles
 * host fragments into a message by their 4-bit indexes. handle builds the reply to connect, device
 * information, dive list and dive data requests. answer splits the reply into fragments, each with
 * its own CRC, and lets a one-shot fault plan corrupt them; send_frame then escapes each fragment
 * and sends it, in 244-byte pieces over BLE.
 */
#include "sim/divesoft/divesoft_freedom.h"

#include "sim/core/bytes.h"
#include "sim/divesoft/divesoft_freedom_dives.h"

#include <algorithm>

namespace qvsim {

namespace {

// A fragment is a head byte (low nibble the sequence, high nibble the fragment index), a flags
// byte, a 16-bit type and a 16-bit payload length, all little-endian; OVERHEAD adds the 2 trailing
// CRC bytes.
constexpr size_t HEADER = 6;
constexpr size_t OVERHEAD = 8;
constexpr uint8_t FLAG_HOST = 0x80;
constexpr uint8_t FLAG_LAST = 0x40;
constexpr size_t NOTIFICATION_SIZE = 244; // an MTU of 247
constexpr size_t PAGE_MAX = 100;
constexpr uint32_t MAGIC_V1 = 0x45766944;

// CRC-16/X.25: reflected polynomial 0x8408, initial value and final XOR 0xFFFF.
unsigned int crc16_x25(const uint8_t *data, size_t size)
{
    unsigned int crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return crc ^ 0xFFFF;
}

unsigned int le16(const uint8_t *p)
{
    return static_cast<unsigned int>(p[0]) | static_cast<unsigned int>(p[1]) << 8;
}

void push16(std::vector<uint8_t> &out, unsigned int value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void push32(std::vector<uint8_t> &out, uint32_t value)
{
    const auto b = bytes::le32_bytes(value);
    out.insert(out.end(), b.begin(), b.end());
}

} // namespace

DivesoftFreedom::DivesoftFreedom() : identity_() {}

DivesoftFreedom::DivesoftFreedom(const Identity &identity) : identity_(identity) {}

void DivesoftFreedom::add_dive(std::vector<uint8_t> log)
{
    // Handles follow insertion order: the first dive gets 0x100 and the third gets 0x102. The dive
    // list treats the last dive added as the newest.
    const uint32_t handle = 0x100 + static_cast<uint32_t>(dives_.size());
    dives_.push_back({handle, std::move(log)});
}

unsigned int DivesoftFreedom::count(unsigned int type) const
{
    // requests_ holds only requests that passed handle's checks, so count ignores malformed and
    // unknown ones.
    return static_cast<unsigned int>(std::count(requests_.begin(), requests_.end(), type));
}

void DivesoftFreedom::on_receive(Link &link, const uint8_t *data, size_t size)
{
    // HDLC frames, in whatever pieces the writes bring them.
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (byte == 0x7E) {
            // A flag closes a non-empty frame; two flags in a row only restart an empty one.
            if (in_frame_ && !frame_.empty()) {
                std::vector<uint8_t> frame;
                frame.swap(frame_);
                escaped_ = false;
                fragment(link, frame);
                // The closing flag may open the next frame as well.
                in_frame_ = true;
                continue;
            }
            in_frame_ = true;
            frame_.clear();
            escaped_ = false;
        } else if (in_frame_) {
            // The escape state is a member, so a 7D at the end of one write still alters the first
            // byte of the next; for example, 7D 5E yields 7E.
            if (byte == 0x7D) {
                escaped_ = true;
            } else {
                frame_.push_back(escaped_ ? static_cast<uint8_t>(byte ^ 0x20) : byte);
                escaped_ = false;
            }
        }
    }
}

void DivesoftFreedom::fragment(Link &link, const std::vector<uint8_t> &frame)
{
    if (frame.size() < OVERHEAD)
        return;
    const size_t length = le16(frame.data() + 4);
    // A length mismatch or a bad CRC also abandons any message being assembled.
    if (frame.size() != length + OVERHEAD || crc16_x25(frame.data(), HEADER + length) != le16(frame.data() + HEADER + length)) {
        message_open_ = false;
        return;
    }
    const uint8_t head = frame[0];
    const uint8_t flags = frame[1];
    const unsigned int type = le16(frame.data() + 2);
    // Every well-formed fragment is logged, including device-direction fragments and ones ignored
    // afterwards.
    fragments_.push_back({head, flags, type, length});
    if ((flags & FLAG_HOST) == 0) {
        message_open_ = false;
        return;
    }

    const unsigned int index = head >> 4;
    if (!message_open_) {
        if (index != 0)
            return;
        message_.clear();
        message_index_ = 0;
        message_open_ = true;
    } else if (index != ((message_index_ + 1) & 0x0F)) {
        message_open_ = false;
        return;
    } else {
        message_index_++;
    }
    message_.insert(message_.end(), frame.begin() + HEADER, frame.begin() + static_cast<long>(HEADER + length));

    if (flags & FLAG_LAST) {
        message_open_ = false;
        // The sequence passed on is the low nibble of the last fragment's head.
        handle(link, head & 0x0F, type, message_);
    }
}

std::optional<DivesoftFreedom::FaultPlan> DivesoftFreedom::take_fault(unsigned int type)
{
    // Every call counts one handled request of this type, so occurrence 0 is the first such
    // request; a matching plan is removed, so it fires only once.
    const unsigned int occurrence = counts_[type]++;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->type == type && it->occurrence == occurrence) {
            FaultPlan plan = *it;
            faults_.erase(it);
            return plan;
        }
    }
    return std::nullopt;
}

void DivesoftFreedom::handle(Link &link, unsigned int sequence, unsigned int type,
                             const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> out;
    unsigned int rtype = type + 1;

    switch (type) {
    case 2: // connect
        if (payload.size() < 2)
            return;
        push16(out, 0);          // no compression
        out.push_back(1);        // protocol 1.2
        out.push_back(2);
        for (size_t i = 0; i < 16; ++i)
            out.push_back(i < identity_.serial.size() ? static_cast<uint8_t>(identity_.serial[i]) : 0);
        // Pads the 20 bytes written so far to 36 with zeros.
        out.resize(36, 0);
        break;
    case 4: // device information
        out.push_back(static_cast<uint8_t>(identity_.model));
        out.insert(out.end(), identity_.hardware.begin(), identity_.hardware.end());
        out.insert(out.end(), identity_.software.begin(), identity_.software.end());
        push32(out, identity_.build);
        for (size_t i = 0; i < 16; ++i)
            out.push_back(i < identity_.serial.size() ? static_cast<uint8_t>(identity_.serial[i]) : 0);
        break;
    case 66: { // dive list
        if (payload.size() < 6)
            return;
        const uint32_t handle = bytes::le32(payload.data());
        // The count is payload byte 5, capped at 100; byte 4 is not read.
        const size_t count = std::min<size_t>(payload[5], PAGE_MAX);
        list_handles_.push_back(handle);
        // The first dive's log alone decides the layout for the whole list: 32-byte headers with
        // reply type 67, otherwise 64-byte headers with type 71.
        const bool v1 = !dives_.empty() && dives_.front().log.size() >= 4 && bytes::le32(dives_.front().log.data()) == MAGIC_V1;
        const size_t headersize = v1 ? 32 : 64;
        rtype = v1 ? 67 : 71;

        // Newest first, from the dive older than handle on.
        size_t start = dives_.size(); // one past the first dive to list
        // 0xFFFFFFFF lists from the newest dive. Any other handle starts the list below the last
        // dive with that handle, and an unknown handle gives an empty list. With handles 0x100 to
        // 0x103, asking for 0x102 lists 0x101 and then 0x100.
        if (handle != 0xFFFFFFFFu) {
            start = 0;
            for (size_t i = 0; i < dives_.size(); ++i)
                if (dives_[i].handle == handle)
                    start = i;
        }
        for (size_t n = 0; n < count && start > 0; ++n) {
            const Entry &dive = dives_[--start];
            push32(out, dive.handle);
            const auto print = divesoft::fingerprint(dive.log);
            out.insert(out.end(), print.begin(), print.end());
            std::vector<uint8_t> header(dive.log.begin(),
                                        dive.log.begin() + static_cast<long>(std::min(headersize, dive.log.size())));
            header.resize(headersize, 0);
            out.insert(out.end(), header.begin(), header.end());
        }
        break;
    }
    case 64: { // dive data
        if (payload.size() < 12)
            return;
        const uint32_t handle = bytes::le32(payload.data());
        const size_t offset = bytes::le32(payload.data() + 4);
        const size_t length = bytes::le32(payload.data() + 8);
        for (const Entry &dive : dives_) {
            if (dive.handle != handle)
                continue;
            // An unknown handle, or an offset at or past the log's end, yields an empty reply that
            // is still sent; the end of the range is clipped to the log size.
            if (offset < dive.log.size()) {
                const size_t end = std::min(dive.log.size(), offset + length);
                out.assign(dive.log.begin() + static_cast<long>(offset), dive.log.begin() + static_cast<long>(end));
            }
        }
        break;
    }
    default:
        // Unknown types, like payloads that are too short, get no reply and are neither recorded
        // nor counted.
        return;
    }

    requests_.push_back(type);
    answer(link, sequence, rtype, out, take_fault(type));
}

void DivesoftFreedom::answer(Link &link, unsigned int sequence, unsigned int type,
                             const std::vector<uint8_t> &payload, const std::optional<FaultPlan> &fault)
{
    if (fault && fault->fault == Fault::silence)
        return;
    if (fault && fault->fault == Fault::wrong_sequence)
        sequence = (sequence + 1) & 0x0F;
    if (fault && fault->fault == Fault::wrong_type)
        type += 1;

    std::vector<uint8_t> data = payload;
    if (fault && fault->fault == Fault::overlong)
        data.insert(data.end(), 16, 0xFF);

    // The fragments, each complete with its CRC.
    std::vector<std::vector<uint8_t>> fragments;
    size_t offset = 0;
    unsigned int index = 0;
    // A do-while loop, so an empty payload still goes out as one zero-length fragment marked last.
    // With a fragment size of 100, a 250-byte payload becomes fragments of 100, 100 and 50 bytes
    // with indexes 0, 1 and 2, and only the last is flagged.
    do {
        const size_t length = std::min(fragment_size_, data.size() - offset);
        const bool last = offset + length == data.size();
        std::vector<uint8_t> f;
        f.push_back(static_cast<uint8_t>((sequence & 0x0F) | ((index & 0x0F) << 4)));
        f.push_back(last ? FLAG_LAST : 0);
        push16(f, type);
        push16(f, static_cast<unsigned int>(length));
        f.insert(f.end(), data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + length));
        push16(f, crc16_x25(f.data(), f.size()));
        fragments.push_back(std::move(f));
        offset += length;
        index++;
    } while (offset < data.size());

    if (fault) {
        std::vector<uint8_t> &first = fragments.front();
        switch (fault->fault) {
        case Fault::bad_crc:
            // The corruptions below touch only the first fragment; this one flips bits in the
            // CRC's high byte, which is the fragment's final byte.
            first[first.size() - 1] ^= 0x5A;
            break;
        case Fault::out_of_order:
            if (fragments.size() >= 2) {
                std::swap(fragments[0], fragments[1]);
            } else {
                // A lone fragment gets index 1 instead, with its CRC recomputed so that only the
                // order is wrong.
                first[0] = static_cast<uint8_t>((first[0] & 0x0F) | 0x10);
                first.resize(first.size() - 2);
                push16(first, crc16_x25(first.data(), first.size()));
            }
            break;
        case Fault::host_flags:
            // The recomputed CRC lets the frame pass its checks while it claims to come from the
            // host.
            first[1] = static_cast<uint8_t>(first[1] | FLAG_HOST);
            first.resize(first.size() - 2);
            push16(first, crc16_x25(first.data(), first.size()));
            break;
        case Fault::short_fragment:
            // Skipped for an empty payload; with the CRC recomputed, the claimed length is the
            // only inconsistency.
            if (first.size() > OVERHEAD) {
                // Drop the last payload byte, keep the claimed length.
                first.erase(first.end() - 3);
                first.resize(first.size() - 2);
                push16(first, crc16_x25(first.data(), first.size()));
            }
            break;
        default:
            break;
        }
    }

    for (const auto &f : fragments)
        send_frame(link, f);
}

void DivesoftFreedom::send_frame(Link &link, const std::vector<uint8_t> &fragment)
{
    std::vector<uint8_t> frame;
    frame.push_back(0x7E);
    for (uint8_t byte : fragment) {
        // Both the flag byte and the escape byte are escaped, so a frame can grow to twice the
        // fragment's size plus its two flags.
        if (byte == 0x7D || byte == 0x7E) {
            frame.push_back(0x7D);
            frame.push_back(static_cast<uint8_t>(byte ^ 0x20));
        } else {
            frame.push_back(byte);
        }
    }
    frame.push_back(0x7E);

    if (link.transport() != QV_TRANSPORT_BLE) {
        link.send(frame);
        return;
    }
    // Over BLE, a 500-byte frame goes out as pieces of 244, 244 and 12 bytes.
    for (size_t at = 0; at < frame.size(); at += NOTIFICATION_SIZE) {
        const size_t n = std::min(NOTIFICATION_SIZE, frame.size() - at);
        link.send(frame.data() + at, n);
    }
}

} // namespace qvsim
