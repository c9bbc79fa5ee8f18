/*
 * Simulates the Cosmiq+ conversation over BLE. on_receive gathers the written bytes in input_
 * until a line feed, decodes and checks each "#" line, and hands the message to handle. handle
 * records the command, builds the answer as (command, data) lines, and looks up a planned fault
 * for this command byte. If one applies, handle silences or spoils one line, then encodes every
 * line with line() and sends it in 20-byte notifications. commands_, clocks_ and the per-command
 * fault counts build up across all calls.
 */
#include "sim/deepblu/deepblu_cosmiq.h"

#include "sim/core/faults.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t CMD_SETTIME = 0x20;
constexpr uint8_t CMD_NDIVES = 0x40;
constexpr uint8_t CMD_SELECT_HEADER = 0x41;
constexpr uint8_t CMD_HEADER = 0x42;
constexpr uint8_t CMD_SELECT_PROFILE = 0x43;
constexpr uint8_t CMD_PROFILE = 0x44;
constexpr uint8_t CMD_FIRMWARE = 0x58;
constexpr uint8_t CMD_MAC = 0x5A;

// A dive record is split at this offset: the first 36 bytes are the header and the rest is the
// profile.
constexpr size_t HEADER_SIZE = 36;
constexpr size_t PIECE = 20;        // data bytes per answer line
constexpr size_t NOTIFICATION = 20; // bytes per notification
// Without a line feed, more than 64 buffered characters are thrown away so input_ cannot grow
// without bound.
constexpr size_t MAX_COMMAND = 64;  // characters kept while waiting for a line feed

// Accepts both upper and lower case digits; -1 marks a character that is not hexadecimal.
int hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

uint8_t sum(const std::vector<uint8_t> &bytes)
{
    // The sum wraps modulo 256, which is how the checksum rule is checked.
    uint8_t total = 0;
    for (uint8_t b : bytes)
        total = static_cast<uint8_t>(total + b);
    return total;
}

} // namespace

DeepbluCosmiq::DeepbluCosmiq(std::vector<std::vector<uint8_t>> dives, uint8_t firmware, std::array<uint8_t, 6> mac)
    : dives_(std::move(dives)), firmware_(firmware), mac_(mac)
{
}

std::vector<uint8_t> DeepbluCosmiq::line(uint8_t command, const std::vector<uint8_t> &data, uint8_t checksum_error)
{
    // The length byte counts hexadecimal characters, so 2 data bytes give 4. The checksum is set
    // last, to make the byte sum 0.
    std::vector<uint8_t> message = {command, 0, static_cast<uint8_t>(2 * data.size())};
    message.insert(message.end(), data.begin(), data.end());
    // For command 0x58 with no data the sum is 0x58, so the checksum is 0xA8 and the line is
    // "$58A800\n". A checksum_error of 1 leaves the sum at 1.
    message[1] = static_cast<uint8_t>(-sum(message) + checksum_error);
    static const char digits[] = "0123456789ABCDEF";
    std::vector<uint8_t> out = {'$'};
    for (uint8_t b : message) {
        out.push_back(static_cast<uint8_t>(digits[b >> 4]));
        out.push_back(static_cast<uint8_t>(digits[b & 0x0F]));
    }
    out.push_back('\n');
    return out;
}

void DeepbluCosmiq::on_receive(Link &link, const uint8_t *data, size_t size)
{
    input_.insert(input_.end(), data, data + size);
    // A single write can hold several lines, and each complete one is handled before the call
    // returns.
    for (;;) {
        const auto end = std::find(input_.begin(), input_.end(), '\n');
        if (end == input_.end()) {
            if (input_.size() > MAX_COMMAND)
                input_.clear();
            return;
        }
        std::vector<uint8_t> text(input_.begin(), end);
        input_.erase(input_.begin(), end + 1);

        // "#", an even number of hexadecimal digits, at least the three
        // bytes of the message head.
        if (text.empty() || text[0] != '#' || text.size() % 2 == 0 || text.size() < 7)
            continue;
        std::vector<uint8_t> message;
        bool valid = true;
        for (size_t i = 1; i + 1 < text.size(); i += 2) {
            const int high = hex_value(text[i]), low = hex_value(text[i + 1]);
            if (high < 0 || low < 0) {
                valid = false;
                break;
            }
            message.push_back(static_cast<uint8_t>(high << 4 | low));
        }
        // The length byte must equal twice the number of data bytes following the 3-byte head.
        if (!valid || sum(message) != 0 || message[2] != 2 * (message.size() - 3))
            continue;
        handle(link, message);
    }
}

void DeepbluCosmiq::handle(Link &link, const std::vector<uint8_t> &message)
{
    const uint8_t command = message[0];
    const std::vector<uint8_t> data(message.begin() + 3, message.end());
    std::vector<uint8_t> request = {command};
    request.insert(request.end(), data.begin(), data.end());
    // Every well-formed command is recorded, including one that gets no answer.
    commands_.push_back(request);

    // The answer lines: command byte and data of each.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> answers;
    // The data is cut into 20-byte lines, so a 36-byte header becomes pieces of 20 and 16 bytes;
    // no data gives no lines.
    auto pieces = [&](uint8_t piece_command, const uint8_t *bytes, size_t size) {
        for (size_t at = 0; at < size; at += PIECE)
            answers.push_back({piece_command, std::vector<uint8_t>(bytes + at, bytes + std::min(size, at + PIECE))});
    };
    // Dive numbers are 1-based over dives_, with 1 the first (newest) record. Zero, a number past
    // the end, or any data length other than one gives null.
    auto dive = [&]() -> const std::vector<uint8_t> * {
        if (data.size() != 1 || data[0] == 0 || data[0] > dives_.size())
            return nullptr;
        return &dives_[data[0] - 1u];
    };

    switch (command) {
    case CMD_FIRMWARE:
        answers.push_back({command, {firmware_}});
        break;
    case CMD_MAC:
        answers.push_back({command, std::vector<uint8_t>(mac_.begin(), mac_.end())});
        break;
    case CMD_NDIVES:
        answers.push_back({command, {static_cast<uint8_t>(std::min<size_t>(dives_.size(), 255))}});
        break;
    case CMD_SELECT_HEADER: {
        const std::vector<uint8_t> *record = dive();
        // An unknown dive is answered with 0x00 in place of "$", and no header lines follow.
        if (record == nullptr) {
            answers.push_back({command, {0x00}});
            break;
        }
        answers.push_back({command, {'$'}});
        pieces(CMD_HEADER, record->data(), std::min(HEADER_SIZE, record->size()));
        break;
    }
    case CMD_SELECT_PROFILE: {
        const std::vector<uint8_t> *record = dive();
        // A record shorter than the header is treated like a missing dive. The length is sent as
        // its low 16 bits.
        const size_t length = record == nullptr || record->size() < HEADER_SIZE ? 0 : record->size() - HEADER_SIZE;
        answers.push_back({command, {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}});
        if (length != 0)
            pieces(CMD_PROFILE, record->data() + HEADER_SIZE, length);
        break;
    }
    case CMD_SETTIME:
        // A clock command whose data is not exactly 6 bytes gets no answer and is not added to
        // clocks_.
        if (data.size() != 6)
            return;
        clocks_.push_back(data);
        answers.push_back({command, {0x00}});
        break;
    default:
        // Unknown commands return before the fault lookup, so they never use up a planned
        // occurrence.
        return;
    }

    const auto fault = take_planned(faults_, counts_, command);
    if (fault && fault->fault == Fault::silence)
        return;
    if (fault && fault->fault == Fault::empty_piece) {
        // The first line, then nothing but pieces without data.
        const uint8_t piece = answers.size() > 1 ? answers[1].first : command;
        answers.resize(1);
        for (int i = 0; i < 4; ++i)
            answers.push_back({piece, {}});
    }

    for (size_t i = 0; i < answers.size(); ++i) {
        std::vector<uint8_t> out = line(answers[i].first, answers[i].second);
        // A plan whose line number lies past the last answer line leaves every line intact.
        if (fault && fault->line == i) {
            switch (fault->fault) {
            case Fault::bad_checksum:
                out = line(answers[i].first, answers[i].second, 1);
                break;
            case Fault::malformed:
                // The character replaced is the last hex digit, just before the line feed.
                out[out.size() - 2] = 'G';
                break;
            case Fault::overlong:
                // A line of 49 characters: the text of 20 data bytes and one more.
                out = line(answers[i].first, std::vector<uint8_t>(PIECE, 0x5A));
                // The extra '0' is placed before the line feed, making the digit count odd.
                out.insert(out.end() - 1, '0');
                break;
            case Fault::wrong_command:
                // Flipping the low bit turns 0x42 into 0x43 and 0x44 into 0x45. The checksum is
                // recomputed, so only the command is wrong.
                out = line(static_cast<uint8_t>(answers[i].first ^ 0x01), answers[i].second);
                break;
            default:
                break;
            }
        }
        // A 47-character line goes out as notifications of 20, 20 and 7 bytes.
        for (size_t at = 0; at < out.size(); at += NOTIFICATION)
            link.send(out.data() + at, std::min(NOTIFICATION, out.size() - at));
    }
}

} // namespace qvsim
