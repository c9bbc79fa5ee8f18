/*
 * Simulates the interface box as a state machine driven by DTR changes and received bytes. A
 * rising DTR or a NAK while idle sends the greeting; start_message frames a payload as one
 * message, and send_packet cuts it into bit-reversed packets of at most chunk_ bytes, which ACK
 * advances and NAK repeats. After the greeting, nine command bytes are collected, checked and
 * answered, and a timer then sends the data message built by payload. Injected fault plans are
 * consumed once each by take, keyed either to the download command's index or to the data packet's
 * number.
 */
#include "sim/uwatec/uwatec_memomouse.h"

#include "sim/uwatec/uwatec_aladin_dives.h"

#include <algorithm>
#include <iterator>

namespace qvsim {

namespace {

// ACK and NAK are compared as they arrive, never bit-reversed.
constexpr uint8_t ACK = 0x60;
constexpr uint8_t NAK = 0xA8;

constexpr size_t COMMAND_SIZE = 9;
constexpr uint8_t COMMAND_DOWNLOAD[4] = {0x07, 0x05, 0x00, 0x55};

// How long the box takes to greet after DTR rises.
constexpr uint64_t GREETING_DELAY_MS = 100;
// What it says (the host does not look at it).
const std::vector<uint8_t> GREETING = {0x4D, 0x4D, 0x01, 0x00};

uint8_t xor_of(const uint8_t *data, size_t size)
{
    uint8_t x = 0;
    for (size_t i = 0; i < size; i++)
        x ^= data[i];
    return x;
}

// A message: the size, the payload and the XOR of both.
std::vector<uint8_t> message_of(const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> message;
    // The size is 16 bits little-endian, and the trailing XOR covers both size bytes and the
    // payload.
    message.push_back(static_cast<uint8_t>(payload.size()));
    message.push_back(static_cast<uint8_t>(payload.size() >> 8));
    message.insert(message.end(), payload.begin(), payload.end());
    message.push_back(xor_of(message.data(), message.size()));
    return message;
}

} // namespace

UwatecMemomouse::UwatecMemomouse(std::vector<std::vector<uint8_t>> records, uint32_t clock)
    : records_(std::move(records)), clock_(clock)
{
}

std::vector<uint8_t> UwatecMemomouse::payload(uint32_t timestamp, uint64_t now_ms) const
{
    // The device clock counts half-seconds, so it gains one per 500 ms of link time.
    const uint32_t clock = clock_ + static_cast<uint32_t>(now_ms / 500);
    std::vector<uint8_t> bytes = {0x00, static_cast<uint8_t>(clock), static_cast<uint8_t>(clock >> 8),
                                  static_cast<uint8_t>(clock >> 16), static_cast<uint8_t>(clock >> 24)};
    for (const auto &record : records_) {
        // Records too short to hold the time bytes 11 to 14 are skipped; a dive whose time equals
        // timestamp is not sent.
        if (record.size() < 15)
            continue;
        const uint32_t t = static_cast<uint32_t>(record[11]) | static_cast<uint32_t>(record[12]) << 8 |
                           static_cast<uint32_t>(record[13]) << 16 | static_cast<uint32_t>(record[14]) << 24;
        if (t > timestamp)
            bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

std::optional<UwatecMemomouse::FaultPlan> UwatecMemomouse::take(unsigned int occurrence, Fault a, Fault b)
{
    // The first matching plan is removed, so each plan fires once; callers pass the same kind
    // twice when only one applies.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if ((it->fault == a || it->fault == b) && it->occurrence == occurrence) {
            FaultPlan plan = *it;
            faults_.erase(it);
            return plan;
        }
    }
    return std::nullopt;
}

void UwatecMemomouse::on_line_change(Link &link, const Lines &lines)
{
    // The greeting follows only a rising edge while idle; the callback checks idle again because a
    // NAK may have started a greeting meanwhile.
    if (lines.dtr && !dtr_ && greet_on_dtr_ && state_ == State::idle) {
        link.call_after(GREETING_DELAY_MS, [this](Link &l) {
            if (state_ == State::idle)
                start_message(l, GREETING, State::greeting, false);
        });
    } else if (!lines.dtr && dtr_) {
        // The session ends.
        link.cancel_pending();
        state_ = State::idle;
        input_.clear();
    }
    dtr_ = lines.dtr;
}

void UwatecMemomouse::start_message(Link &link, const std::vector<uint8_t> &payload, State state, bool faults)
{
    message_ = message_of(payload);
    // Only the data message passes faults as true, after its command was recorded, so the index
    // matches that command's occurrence; the final XOR gets its low bit flipped.
    if (faults && take(static_cast<unsigned int>(commands_.size() - 1), Fault::bad_message,
                       Fault::bad_message))
        message_.back() ^= 0x01;
    offset_ = 0;
    packet_ = 0;
    resend_ = false;
    message_faults_ = faults;
    state_ = state;
    send_packet(link);
}

void UwatecMemomouse::send_packet(Link &link)
{
    // Packets carry up to chunk_ bytes (1 to 126): a 300-byte message with chunk 126 goes as 126,
    // 126 and 48.
    const size_t n = std::min(chunk_, message_.size() - offset_);
    std::vector<uint8_t> packet(n + 2);
    packet[0] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; i++)
        packet[1 + i] = message_[offset_ + i];
    packet[n + 1] = xor_of(packet.data(), n + 1);

    // Packet faults hit only the first sending; the resend after a NAK is correct.
    if (message_faults_ && !resend_) {
        if (auto plan = take(static_cast<unsigned int>(packet_), Fault::bad_check, Fault::overlong)) {
            if (plan->fault == Fault::bad_check)
                packet.back() ^= 0x01;
            else
                packet[0] = 127;
        }
    }

    // The check byte is computed before the whole packet, length byte included, is bit-reversed.
    aladin::reverse_bits(packet);
    link.send(packet);
}

void UwatecMemomouse::on_receive(Link &link, const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        const uint8_t byte = data[i];
        switch (state_) {
        case State::idle:
            // Over a pseudo-terminal without DTR, this NAK is what starts the session.
            if (byte == NAK) {
                naks_++;
                start_message(link, GREETING, State::greeting, false);
            }
            break;
        case State::greeting:
        case State::data:
            if (byte == ACK) {
                acks_++;
                // The offset advances by the same size send_packet used, so ACK always moves to
                // the next unsent byte.
                offset_ += std::min(chunk_, message_.size() - offset_);
                packet_++;
                resend_ = false;
                if (offset_ < message_.size()) {
                    send_packet(link);
                } else {
                    // A finished greeting leads to command input; a finished data message ends the
                    // session.
                    state_ = state_ == State::greeting ? State::command : State::idle;
                    input_.clear();
                }
            } else if (byte == NAK) {
                naks_++;
                resend_ = true;
                send_packet(link);
            }
            break;
        case State::command: {
            input_.push_back(byte);
            // Bytes are collected nine at a time whatever they hold; a bad command only draws a
            // NAK and the next nine bytes are tried.
            if (input_.size() < COMMAND_SIZE)
                break;
            std::vector<uint8_t> command(input_.begin(), input_.end());
            input_.clear();
            aladin::reverse_bits(command);
            if (!std::equal(std::begin(COMMAND_DOWNLOAD), std::end(COMMAND_DOWNLOAD), command.begin()) ||
                xor_of(command.data(), 8) != command[8]) {
                link.send({NAK});
                break;
            }
            const uint32_t timestamp = static_cast<uint32_t>(command[4]) | static_cast<uint32_t>(command[5]) << 8 |
                                       static_cast<uint32_t>(command[6]) << 16 |
                                       static_cast<uint32_t>(command[7]) << 24;
            // Each accepted command is recorded before faults are drawn, so occurrences count
            // valid commands from 0.
            commands_.push_back(timestamp);
            const unsigned int occurrence = static_cast<unsigned int>(commands_.size() - 1);
            if (take(occurrence, Fault::refuse, Fault::refuse)) {
                link.send({NAK});
                break;
            }
            if (take(occurrence, Fault::wrong_answer, Fault::wrong_answer)) {
                // wrong_answer also returns the box to idle, so only a new greeting restarts the
                // exchange.
                link.send({0x00});
                state_ = State::idle;
                break;
            }
            link.send({ACK});
            state_ = State::waiting;
            // With silence the box stays waiting until a NAK or a DTR drop.
            if (take(occurrence, Fault::silence, Fault::silence))
                break;
            // The callback checks waiting again and reads the clock at send time, so the delay
            // shows in the clock sent.
            link.call_after(start_delay_, [this, timestamp](Link &l) {
                if (state_ == State::waiting)
                    start_message(l, payload(timestamp, l.now()), State::data, true);
            });
            break;
        }
        case State::waiting:
            // A host that gave up waiting starts a new session.
            if (byte == NAK) {
                naks_++;
                link.cancel_pending();
                start_message(link, GREETING, State::greeting, false);
            }
            break;
        }
    }
}

} // namespace qvsim
