/*
 * Simulates a dive computer that answers single-byte commands over serial, USB HID, BLE or a plain
 * byte stream. on_receive routes bytes by transport: serial bytes are buffered and cut into
 * preamble-framed packets, stream bytes into a command byte plus a fixed data count, and HID or
 * BLE packets are taken one per call. Each framed command reaches handle, which records it, draws
 * a planned fault, builds answer pieces and, for the download commands, selects dives through
 * newer_than. answer then frames those pieces for the link's transport.
 */
#include "sim/uwatec/uwatec_smart.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <algorithm>
#include <utility>

namespace qvsim {

namespace {

using bytes::le32;
using bytes::le32_bytes;

// Serial commands are this preamble, a 32-bit little-endian length, the command byte, its data and
// an XOR check byte.
constexpr uint8_t PREAMBLE[7] = {0xFF, 0xFF, 0xFF, 0xA6, 0x59, 0xBD, 0xC2};
constexpr uint8_t ACK = 0x11;
// A HID report is 64 bytes; its first byte is the length, leaving 63 for payload.
constexpr size_t USBHID_PACKET = 64;
// A packet fits one notification of the usual 247-byte ATT MTU.
constexpr size_t BLE_PAYLOAD = 243;

uint8_t xor_of(const uint8_t *data, size_t size, uint8_t init = 0)
{
    for (size_t i = 0; i < size; i++)
        init ^= data[i];
    return init;
}

// Data bytes that follow each command byte on a byte stream.
size_t data_size(uint8_t command)
{
    // A plain stream carries no length, so these counts say how many data bytes follow; unknown
    // commands take none.
    switch (command) {
    case 0x1C:
        return 4;
    case 0xC4:
    case 0xC6:
        return 8;
    default:
        return 0;
    }
}

} // namespace

UwatecSmart::UwatecSmart(const Identity &identity, std::vector<std::vector<uint8_t>> dives)
    : identity_(identity), dives_(std::move(dives))
{
}

std::vector<uint8_t> UwatecSmart::newer_than(uint32_t timestamp) const
{
    std::vector<uint8_t> data;
    for (const auto &dive : dives_) {
        // The device time sits little-endian at bytes 8 to 11; shorter records are skipped, and
        // only strictly newer dives count.
        if (dive.size() >= 12 && le32(dive.data() + 8) > timestamp)
            data.insert(data.end(), dive.begin(), dive.end());
    }
    return data;
}

void UwatecSmart::on_receive(Link &link, const uint8_t *data, size_t size)
{
    switch (link.transport()) {
    case QV_TRANSPORT_SERIAL:
        input_.insert(input_.end(), data, data + size);
        receive_serial(link);
        break;
    case QV_TRANSPORT_USBHID:
    case QV_TRANSPORT_BLE:
        receive_packet(link, data, size);
        break;
    default:
        input_.insert(input_.end(), data, data + size);
        receive_stream(link);
        break;
    }
}

void UwatecSmart::receive_serial(Link &link)
{
    for (;;) {
        // Drop whatever does not start a command packet.
        auto start = std::search(input_.begin(), input_.end(), std::begin(PREAMBLE), std::end(PREAMBLE));
        // When no preamble is found, the last six bytes stay, so a preamble split across reads can
        // still complete.
        if (start == input_.end()) {
            // Keep what may be the start of a preamble still arriving.
            if (input_.size() > sizeof(PREAMBLE) - 1)
                input_.erase(input_.begin(), input_.end() - static_cast<ptrdiff_t>(sizeof(PREAMBLE) - 1));
            return;
        }
        input_.erase(input_.begin(), start);
        // Twelve bytes hold the preamble, the length and the command byte.
        if (input_.size() < 12)
            return;
        const uint32_t length = le32(input_.data() + 7);
        // The length counts the command byte and its data; 0 or over 255 means a false preamble,
        // so one byte is dropped and the search repeats.
        if (length == 0 || length > 255) {
            input_.erase(input_.begin());
            continue;
        }
        // With the check byte the packet is 12 + length bytes: command 0xC4 with 8 data bytes has
        // length 9 and total 21.
        const size_t total = 12 + length;
        if (input_.size() < total)
            return;

        std::vector<uint8_t> raw(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(total));
        input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(total));
        // A packet with a wrong checksum goes unanswered.
        if (xor_of(raw.data() + 7, total - 8) != raw[total - 1])
            continue;
        // The raw packet goes along so the serial answer can echo it.
        handle(link, raw[11], std::vector<uint8_t>(raw.begin() + 12, raw.end() - 1), raw);
    }
}

void UwatecSmart::receive_stream(Link &link)
{
    while (!input_.empty()) {
        const uint8_t command = input_[0];
        const size_t need = 1 + data_size(command);
        // A command waits in input_ until all its data bytes have arrived.
        if (input_.size() < need)
            return;
        std::vector<uint8_t> raw(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(need));
        input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(need));
        handle(link, command, std::vector<uint8_t>(raw.begin() + 1, raw.end()), raw);
    }
}

void UwatecSmart::receive_packet(Link &link, const uint8_t *data, size_t size)
{
    // USB HID reports start with the report number.
    const size_t skip = link.transport() == QV_TRANSPORT_USBHID ? 1 : 0;
    // The length byte counts the command and its data; a packet whose length is 0 or overruns the
    // packet is ignored, and any bytes after it, such as report padding, are ignored too.
    if (size < skip + 2)
        return;
    const size_t length = data[skip];
    if (length == 0 || skip + 1 + length > size)
        return;
    const uint8_t command = data[skip + 1];
    std::vector<uint8_t> raw(data, data + size);
    handle(link, command, std::vector<uint8_t>(data + skip + 2, data + skip + 1 + length), raw);
}

std::optional<UwatecSmart::FaultPlan> UwatecSmart::take_fault(uint8_t command)
{
    return take_planned(faults_, counts_, command);
}

void UwatecSmart::handle(Link &link, uint8_t command, const std::vector<uint8_t> &data,
                         const std::vector<uint8_t> &raw)
{
    // Every framed command is recorded, even one a fault later silences.
    commands_.push_back({command, data});
    const std::optional<FaultPlan> fault = take_fault(command);
    if (fault && fault->fault == Fault::silence)
        return;

    // Serial answers first echo the whole command packet, then 0x11, or 0x00 for nak, after which
    // nothing else follows.
    if (link.transport() == QV_TRANSPORT_SERIAL) {
        std::vector<uint8_t> echo = raw;
        if (fault && fault->fault == Fault::bad_echo)
            echo[echo.size() / 2] ^= 0x01;
        echo.push_back(fault && fault->fault == Fault::nak ? 0x00 : ACK);
        link.send(echo);
        if (fault && fault->fault == Fault::nak)
            return;
    }

    std::vector<std::vector<uint8_t>> pieces;
    switch (command) {
    case 0x1B:
        pieces = {{0x01}};
        break;
    case 0x1C:
        pieces = {{0x01}};
        break;
    case 0x10:
        pieces = {{identity_.model}};
        break;
    case 0x11:
        pieces = {{identity_.hardware}};
        break;
    case 0x13:
        pieces = {{identity_.software}};
        break;
    case 0x14:
        pieces = {le32_bytes(identity_.serial)};
        break;
    case 0x1A:
        pieces = {le32_bytes(identity_.clock + static_cast<uint32_t>(link.now() / 500))};
        break;
    case 0xC6:
    case 0xC4: {
        // The first 4 of the 8 data bytes are the device time; 0xC6 answers only the data size,
        // while 0xC4 announces size + 4 and then sends the data.
        if (data.size() < 8)
            return;
        const std::vector<uint8_t> dives = newer_than(le32(data.data()));
        uint32_t size = static_cast<uint32_t>(dives.size());
        if (command == 0xC6) {
            pieces = {le32_bytes(size)};
            break;
        }
        // wrong_size makes the announced size one too large: 300 data bytes are announced as 305.
        if (fault && fault->fault == Fault::wrong_size)
            size++;
        pieces = {le32_bytes(size + 4)};
        // Over a serial link the data comes in packets of its own; the
        // other transports cut it into packets below.
        const size_t chunk = link.transport() == QV_TRANSPORT_SERIAL ? serial_chunk_ : dives.size();
        for (size_t offset = 0; offset < dives.size(); offset += chunk) {
            const size_t n = std::min(chunk, dives.size() - offset);
            pieces.emplace_back(dives.begin() + static_cast<ptrdiff_t>(offset),
                                dives.begin() + static_cast<ptrdiff_t>(offset + n));
        }
        break;
    }
    default:
        return; // unknown commands go unanswered
    }

    // refuse zeroes the first answer byte, which is the status for 0x1B and 0x1C; overlong appends
    // a zero to the last piece.
    if (fault && fault->fault == Fault::refuse)
        pieces.front().front() = 0x00;
    if (fault && fault->fault == Fault::overlong)
        pieces.back().push_back(0x00);
    answer(link, command, std::move(pieces), fault);
}

void UwatecSmart::answer(Link &link, uint8_t command, std::vector<std::vector<uint8_t>> pieces,
                         const std::optional<FaultPlan> &fault)
{
    const bool truncated = fault && fault->fault == Fault::truncated;

    // Packets in the link's framing.
    std::vector<std::vector<uint8_t>> packets;
    const qv_transport_t transport = link.transport();
    if (transport == QV_TRANSPORT_SERIAL) {
        for (size_t i = 0; i < pieces.size(); i++) {
            const std::vector<uint8_t> &piece = pieces[i];
            // Each serial packet holds its 32-bit length (piece plus command byte), the command,
            // the piece and the XOR of all these; wrong_command and bad_checksum touch only the
            // first packet.
            std::vector<uint8_t> packet = le32_bytes(static_cast<uint32_t>(piece.size() + 1));
            packet.push_back(fault && fault->fault == Fault::wrong_command && i == 0 ? command ^ 0x01 : command);
            packet.insert(packet.end(), piece.begin(), piece.end());
            uint8_t checksum = xor_of(packet.data(), packet.size());
            if (fault && fault->fault == Fault::bad_checksum && i == 0)
                checksum ^= 0xFF;
            packet.push_back(checksum);
            packets.push_back(std::move(packet));
        }
    } else if (transport == QV_TRANSPORT_USBHID || transport == QV_TRANSPORT_BLE) {
        const bool hid = transport == QV_TRANSPORT_USBHID;
        const size_t payload = hid ? USBHID_PACKET - 1 : BLE_PAYLOAD;
        // The empty packet stays empty, since padding skips empty packets, and is sent first.
        if (fault && fault->fault == Fault::empty_packet)
            packets.emplace_back();
        for (const auto &piece : pieces) {
            // Each piece is split with its own length byte: a 130-byte piece over HID goes as 63,
            // 63 and 4.
            for (size_t offset = 0; offset < piece.size(); offset += payload) {
                const size_t n = std::min(payload, piece.size() - offset);
                std::vector<uint8_t> packet = {static_cast<uint8_t>(n)};
                packet.insert(packet.end(), piece.begin() + static_cast<ptrdiff_t>(offset),
                              piece.begin() + static_cast<ptrdiff_t>(offset + n));
                packets.push_back(std::move(packet));
            }
        }
        // This runs before padding, so the first packet with a length byte and at least two
        // payload bytes still has its exact size.
        if (fault && fault->fault == Fault::short_report && hid) {
            // The first packet's length byte says one byte less; that byte
            // follows in a packet of its own.
            for (auto it = packets.begin(); it != packets.end(); ++it) {
                if (it->size() >= 3) {
                    const uint8_t last = it->back();
                    (*it)[0] = static_cast<uint8_t>(it->size() - 2);
                    // The iterator is not used after the insert because the loop breaks at once.
                    packets.insert(it + 1, std::vector<uint8_t>{1, last});
                    break;
                }
            }
        }
        if (hid) {
            for (auto &packet : packets) {
                if (!packet.empty())
                    packet.resize(USBHID_PACKET, 0x00);
            }
        }
        // Only the length byte is lowered; on BLE the last byte is also dropped, while a HID
        // report keeps its 64 bytes with the byte outside the stated length.
        if (truncated && !packets.empty()) {
            std::vector<uint8_t> &last = packets.back();
            // Cut the payload, not the padding.
            const size_t length = last.empty() ? 0 : last[0];
            if (length != 0) {
                last[0] = static_cast<uint8_t>(length - 1);
                if (!hid)
                    last.pop_back();
            }
        }
        // HID and BLE packets each go in a send of their own.
        for (const auto &packet : packets)
            link.send(packet.data(), packet.size());
        return;
    } else {
        // On a plain stream all pieces go out as one send.
        std::vector<uint8_t> bytes;
        for (const auto &piece : pieces)
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        packets.push_back(std::move(bytes));
    }

    // Truncation drops the last byte: a serial packet's check byte, or the stream's last data
    // byte.
    if (truncated && !packets.empty() && !packets.back().empty())
        packets.back().pop_back();
    for (const auto &packet : packets)
        link.send(packet.data(), packet.size());
}

} // namespace qvsim
