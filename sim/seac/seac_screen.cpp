/*
 * Simulates the device's side of a framed command protocol in front of a memory image. on_receive
 * gathers incoming bytes in input_, cuts out each complete request and passes its command and data
 * to handle. handle builds the answer from image_ and the identification fields, lets a planned
 * fault spoil it, and hands it to send, which splits it into 244-byte pieces over BLE. request and
 * answer are static builders of the same framing, so a test can produce host requests and expected
 * answers. commands_, faults_ and counts_ persist across calls.
 */
#include "sim/seac/seac_screen.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <algorithm>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t START = 0x55;
constexpr uint8_t ACK = 0x09;
constexpr uint8_t NAK = 0x30;
constexpr size_t BLE_PACKET = 244;
constexpr size_t MAX_REQUEST = 64; // longer requests are noise
constexpr size_t INFO_SIZE = 256;
constexpr size_t READ_SIZE = 2048;

// CRC-16/CCITT, most significant bit first, with no final XOR. Running it over a packet that
// carries its own CRC big-endian at the end therefore gives 0, which on_receive uses to check a
// whole request.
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

void push_crc(std::vector<uint8_t> &out)
{
    const unsigned int crc = crc16(out.data(), out.size());
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
}

} // namespace

SeacScreen::SeacScreen(unsigned int model, seac::Image image, uint32_t serial, uint32_t firmware)
    : model_(model), image_(std::move(image)), serial_(serial), firmware_(firmware)
{
}

std::vector<uint8_t> SeacScreen::request(unsigned int command, const std::vector<uint8_t> &data)
{
    // The length counts the bytes after the 0x55: two of length, two of command, the data and two
    // of CRC. An empty request is 7 bytes with length 6.
    const size_t length = data.size() + 6;
    std::vector<uint8_t> out = {START, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF),
                                static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command & 0xFF)};
    out.insert(out.end(), data.begin(), data.end());
    push_crc(out);
    return out;
}

std::vector<uint8_t> SeacScreen::answer(unsigned int command, const std::vector<uint8_t> &payload, uint8_t status)
{
    // One more than a request, for the status byte that comes before the CRC.
    const size_t length = payload.size() + 7;
    std::vector<uint8_t> out = {START, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF),
                                static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(status);
    push_crc(out);
    return out;
}

void SeacScreen::on_receive(Link &link, const uint8_t *data, size_t size)
{
    input_.insert(input_.end(), data, data + size);
    for (;;) {
        // Everything before the next 0x55 is discarded, so stray bytes between requests are
        // skipped.
        const auto start = std::find(input_.begin(), input_.end(), START);
        input_.erase(input_.begin(), start);
        if (input_.size() < 3)
            return;
        const size_t length = static_cast<size_t>(input_[1]) << 8 | input_[2];
        // A length out of range means this 0x55 was not a real start. Dropping only that byte lets
        // the scan go on at the next 0x55 among the buffered bytes. The minimum of 6 also
        // guarantees the packet is long enough for the data slice below.
        if (length < 6 || length > MAX_REQUEST) {
            input_.erase(input_.begin());
            continue;
        }
        // The packet is incomplete, so it stays buffered until a later call delivers the rest.
        if (input_.size() < 1 + length)
            return;
        std::vector<uint8_t> packet(input_.begin(), input_.begin() + static_cast<long>(1 + length));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(1 + length));
        // Requests with a bad CRC still reach handle, so they are logged and answered with NAK
        // 0x01.
        const bool crc_ok = crc16(packet.data(), packet.size()) == 0;
        const unsigned int command = static_cast<unsigned int>(packet[3]) << 8 | packet[4];
        // The data is whatever lies between the command and the two CRC bytes.
        handle(link, command, std::vector<uint8_t>(packet.begin() + 5, packet.end() - 2), crc_ok);
    }
}

void SeacScreen::send(Link &link, const std::vector<uint8_t> &bytes)
{
    if (link.transport() != QV_TRANSPORT_BLE) {
        link.send(bytes);
        return;
    }
    // For example, a 2048-byte memory answer is 2055 bytes once framed, and goes out as eight
    // 244-byte pieces and one of 103.
    for (size_t at = 0; at < bytes.size(); at += BLE_PACKET)
        link.send(bytes.data() + at, std::min(BLE_PACKET, bytes.size() - at));
}

void SeacScreen::handle(Link &link, unsigned int command, const std::vector<uint8_t> &data, bool crc_ok)
{
    // Recorded before any check, so refused and bad-CRC requests appear in the log too.
    commands_.push_back(command);
    const bool tablet = model_ == seac::MODEL_TABLET;
    // Each model answers only its own column of dive commands; a command from the other column
    // falls through to the final refusal.
    const unsigned int column = tablet ? 0x1850 : 0x1840;

    std::vector<uint8_t> payload;
    uint8_t status = ACK;
    // Turns the answer into a NAK whose whole payload is the single error code.
    auto refuse = [&](uint8_t code) {
        payload = {code};
        status = NAK;
    };

    if (!crc_ok) {
        refuse(0x01);
    } else if (command == 0x1833 && data.empty()) {
        // A 256-byte block with the model and serial little-endian and a four-byte name at 32;
        // every other byte is zero.
        payload.assign(INFO_SIZE, 0);
        bytes::put32_le(payload, 4, model_);
        bytes::put32_le(payload, 16, serial_);
        const char name[] = "SEAC";
        std::copy(name, name + 4, payload.begin() + 32);
    } else if (command == 0x1834 && data.empty()) {
        payload.assign(INFO_SIZE, 0);
        bytes::put32_le(payload, tablet ? 20 : 28, firmware_);
    } else if (command == column && data.empty()) {
        payload.assign(8, 0);
        bytes::put32_be(payload, 0, image_.first);
        bytes::put32_be(payload, 4, image_.last);
    } else if (command == column + 1 && data.size() == 4) {
        const auto found = image_.addresses.find(bytes::be32(data.data()));
        if (found == image_.addresses.end()) {
            refuse(0x02);
        } else {
            payload.assign(4, 0);
            bytes::put32_be(payload, 0, found->second);
        }
    } else if (command == column + 2 && data.size() == 8) {
        const uint32_t address = bytes::be32(data.data());
        const uint32_t length = bytes::be32(data.data() + 4);
        if (length > READ_SIZE) {
            refuse(0x03);
        } else {
            // The tablet answers exactly length bytes. Other models always answer 2048, with zeros
            // past length, so a 100-byte read there gives 100 image bytes and then 1948 zeros.
            payload.assign(tablet ? length : READ_SIZE, tablet ? 0xFF : 0x00);
            for (uint32_t i = 0; i < length; ++i) {
                // Computed in 64 bits so that address plus i cannot wrap; addresses past the image
                // read as 0xFF.
                const uint64_t at = static_cast<uint64_t>(address) + i;
                payload[i] = at < image_.memory.size() ? image_.memory[at] : 0xFF;
            }
        }
    } else {
        refuse(0x01);
    }

    // Faults are keyed by the command's low byte (0x42 or 0x52 for a memory read). They are looked
    // up after the answer is built, so refusals can be spoiled as well as normal answers.
    const auto fault = take_planned(faults_, counts_, static_cast<uint8_t>(command & 0xFF));
    if (fault && fault->fault == Fault::silence)
        return;
    // Replaces whatever answer was built, including the code of an earlier refusal.
    if (fault && fault->fault == Fault::nak)
        refuse(0x05);
    if (fault && fault->fault == Fault::short_answer && !payload.empty())
        payload.pop_back();

    std::vector<uint8_t> out;
    // Stray bytes sent ahead of the answer's 0x55, which the host has to skip.
    if (fault && fault->fault == Fault::noise)
        out = {0x00, 0xAA, 0x13};
    // Flipping the lowest bit names the neighbouring command, e.g. 0x1842 becomes 0x1843.
    const unsigned int echo = fault && fault->fault == Fault::wrong_command ? command ^ 0x0001 : command;
    std::vector<uint8_t> packet =
        answer(echo, payload, fault && fault->fault == Fault::bad_status ? static_cast<uint8_t>(0x00) : status);
    // Flips a bit of the CRC's low byte after the CRC was computed, so the check on the host
    // fails.
    if (fault && fault->fault == Fault::bad_crc)
        packet.back() ^= 0x01;
    out.insert(out.end(), packet.begin(), packet.end());
    send(link, out);
}

} // namespace qvsim
