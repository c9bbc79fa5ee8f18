/*
 * Simulates the Oceans S1 end of the link. on_receive passes each byte through a four-state
 * machine that gathers command lines and, during a transfer, waits for the host's 'C' and ACK
 * bytes. Each finished line goes to handle, which either answers at once or calls start_transfer.
 * start_transfer cuts the text into XMODEM-CRC blocks with blocks, and next_block then sends them
 * one per ACK. The fault plan taken for a known command stays in active_ for its answer and its
 * whole transfer, so start_transfer and next_block see the same plan. Blocks and the closing EOT
 * pass through send, which splits them into notification-sized writes over BLE.
 */
#include "sim/oceans/oceans_s1.h"

#include "sim/core/faults.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t SOH = 0x01;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t CRC_START = 0x43;
constexpr size_t BLOCK_DATA = 512;
// A host that never ends its line must not make the device keep everything.
constexpr size_t MAX_LINE = 1024;

// The XMODEM CRC-16: polynomial 0x1021 with a zero start value, taken over the 512 data bytes only
// and not over the header.
unsigned int crc16(const uint8_t *data, size_t size)
{
    unsigned int crc = 0;
    for (size_t i = 0; i < size; ++i) {
        // Each byte enters the top eight bits of the 16-bit register, and the masks below keep the
        // register within 16 bits.
        crc ^= static_cast<unsigned int>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

// Strict decimal numbers of a "dlget" or "utc" argument.
bool parse_number(const std::string &text, int64_t &value)
{
    // Empty text needs its own test: strtoll would leave end on the terminator and the text would
    // pass as 0.
    if (text.empty())
        return false;
    char *end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    // Text that strtoll reads only in part, such as "12a", is refused because end stops on a
    // character other than the terminator.
    return end != nullptr && *end == '\0';
}

// Garbles the first line that pick chooses: its first comma becomes a
// semicolon.
template <typename Pick>
std::string garble_first(std::string text, Pick pick)
{
    size_t at = 0;
    while (at < text.size()) {
        // The last line may lack its line feed; it then runs to the end of the text.
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t comma = line.find(',');
        // A picked line without a comma is left as it is, and the search goes on to the next line.
        if (pick(line) && comma != std::string::npos) {
            text[at + comma] = ';';
            return text;
        }
        // When a line feed is the last character, at lands on size() and the loop ends.
        at = end + 1;
    }
    return text;
}

} // namespace

OceansS1::OceansS1() : OceansS1(s1::builtin_logbook()) {}

// Dives that share a number each appear in the list, but the later dive's log replaces the earlier
// one's.
OceansS1::OceansS1(const std::vector<s1::Dive> &dives) : list_(s1::encode_list(dives))
{
    for (const s1::Dive &dive : dives)
        logs_[dive.number] = s1::encode_log(dive);
}

// The list and the logs are not checked against each other, so dlget serves only the numbers
// present in logs.
OceansS1::OceansS1(std::string list, std::map<unsigned int, std::string> logs)
    : list_(std::move(list)), logs_(std::move(logs))
{
}

std::vector<std::vector<uint8_t>> OceansS1::blocks(const std::string &data)
{
    std::vector<std::vector<uint8_t>> out;
    // Empty data gives no blocks, so the host's 'C' is answered with EOT at once.
    for (size_t at = 0; at < data.size(); at += BLOCK_DATA) {
        std::vector<uint8_t> payload(data.begin() + static_cast<long>(at),
                                     data.begin() + static_cast<long>(std::min(data.size(), at + BLOCK_DATA)));
        // For example, 1300 bytes give three blocks, and the last one holds 276 data bytes and 236
        // line feeds.
        payload.resize(BLOCK_DATA, '\n');
        // Sequence numbers start at 1 and wrap from 255 to 0.
        const uint8_t sequence = static_cast<uint8_t>((out.size() + 1) & 0xFF);
        std::vector<uint8_t> block = {SOH, sequence, static_cast<uint8_t>(255 - sequence)};
        block.insert(block.end(), payload.begin(), payload.end());
        const unsigned int crc = crc16(payload.data(), payload.size());
        block.push_back(static_cast<uint8_t>(crc >> 8));
        block.push_back(static_cast<uint8_t>(crc & 0xFF));
        out.push_back(std::move(block));
    }
    return out;
}

void OceansS1::send(Link &link, const std::vector<uint8_t> &bytes)
{
    // A zero notification size, or any transport other than BLE, sends the bytes in one write.
    if (link.transport() != QV_TRANSPORT_BLE || notification_ == 0) {
        link.send(bytes);
        return;
    }
    // For example, with 244-byte notifications a 517-byte block goes out as writes of 244, 244 and
    // 29 bytes.
    for (size_t at = 0; at < bytes.size(); at += notification_)
        link.send(bytes.data() + at, std::min(notification_, bytes.size() - at));
}

void OceansS1::answer(Link &link, const std::string &text)
{
    const std::string line = text + "\r\n";
    // An answer line is always one notification.
    link.send(reinterpret_cast<const uint8_t *>(line.data()), line.size());
}

void OceansS1::on_receive(Link &link, const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        switch (state_) {
        case State::command:
            if (byte == '\n') {
                // line_ is cleared after the move because a moved-from string is left in an
                // unspecified state.
                std::string line = std::move(line_);
                line_.clear();
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                handle(link, line);
            } else if (line_.size() < MAX_LINE) {
                line_.push_back(static_cast<char>(byte));
            }
            break;
        // In the three transfer states, any byte other than the one awaited is ignored, including
        // command text.
        case State::wait_start:
            if (byte == CRC_START)
                next_block(link);
            break;
        case State::wait_ack:
            if (byte == ACK) {
                acks_++;
                next_block(link);
            }
            break;
        case State::wait_final_ack:
            if (byte == ACK) {
                acks_++;
                state_ = State::command;
            }
            break;
        }
    }
}

void OceansS1::next_block(Link &link)
{
    // After the last block, EOT is sent, and the ACK that follows returns the machine to the
    // command state.
    if (sent_ >= pending_.size()) {
        send(link, {EOT});
        state_ = State::wait_final_ack;
        return;
    }
    // sent_ is raised first, so it then holds the 1-based number of this block, which is how
    // FaultPlan::block counts.
    std::vector<uint8_t> block = pending_[sent_++];
    for (const FaultPlan &plan : active_) {
        if (plan.block != sent_)
            continue;
        if (plan.fault == Fault::bad_crc)
            block[3 + BLOCK_DATA + 1] ^= 0x01;
        else if (plan.fault == Fault::wrong_sequence) {
            // The complement byte is rewritten to match, so only the sequence number itself is
            // off.
            block[1] = static_cast<uint8_t>(block[1] + 1);
            block[2] = static_cast<uint8_t>(255 - block[1]);
        }
    }
    send(link, block);
    state_ = State::wait_ack;
}

void OceansS1::start_transfer(Link &link, const std::string &name, std::string data)
{
    // Any earlier transfer's blocks are replaced, and counting starts again from the first block.
    pending_ = blocks(data);
    sent_ = 0;
    const bool extra = std::any_of(active_.begin(), active_.end(),
                                   [](const FaultPlan &plan) { return plan.fault == Fault::extra_text; });
    answer(link, name + ">xmr" + (extra ? " 512" : ""));
    state_ = State::wait_start;
}

void OceansS1::handle(Link &link, const std::string &line)
{
    // Every line is recorded, even empty and unknown ones, before any check.
    commands_.push_back(line);
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string args = space == std::string::npos ? std::string() : line.substr(space + 1);

    int key = -1;
    if (name == "version")
        key = VERSION;
    else if (name == "utc")
        key = UTC;
    else if (name == "dllist")
        key = DLLIST;
    else if (name == "dlget")
        key = DLGET;
    // Unknown commands return before take_planned, so they use up no fault plan.
    if (key < 0) {
        answer(link, name + ">err");
        return;
    }

    // The plan from the previous command is dropped, so a fault applies only to this command's
    // answer and its transfer.
    active_.clear();
    if (auto plan = take_planned(faults_, counts_, static_cast<uint8_t>(key)))
        active_.push_back(*plan);
    auto has = [this](Fault fault) {
        return std::any_of(active_.begin(), active_.end(), [fault](const FaultPlan &p) { return p.fault == fault; });
    };
    // A silenced command is still in commands_, but nothing else is recorded: a silenced utc adds
    // no clock value.
    if (has(Fault::silence))
        return;
    const std::string extra = has(Fault::extra_text) ? " 1" : "";

    switch (key) {
    case VERSION:
        answer(link, "version>ok " + version_ + extra);
        return;
    case UTC: {
        int64_t value = 0;
        // An error answer never carries the extra text.
        if (!parse_number(args, value)) {
            answer(link, "utc>err");
            return;
        }
        clocks_.push_back(value);
        answer(link, "utc>ok" + extra);
        return;
    }
    case DLLIST: {
        std::string list = list_;
        if (has(Fault::malformed_line))
            list = garble_first(list, [](const std::string &l) { return l.rfind("dive ", 0) == 0; });
        start_transfer(link, "dllist", list);
        return;
    }
    case DLGET: {
        // For example, "5 6" passes with number 5 and next 6, while "5 7", "5" and "-1 0" are
        // answered with dlget>err.
        const size_t gap = args.find(' ');
        int64_t number = 0, next = 0;
        if (gap == std::string::npos || !parse_number(args.substr(0, gap), number) ||
            !parse_number(args.substr(gap + 1), next) || next != number + 1 || number < 0 ||
            logs_.find(static_cast<unsigned int>(number)) == logs_.end()) {
            answer(link, "dlget>err");
            return;
        }
        // Only accepted requests are recorded, and logs_ already holds this number, so the
        // subscript below adds no entry.
        requested_.push_back(static_cast<unsigned int>(number));
        std::string log = logs_[static_cast<unsigned int>(number)];
        if (has(Fault::malformed_line))
            log = garble_first(log, [](const std::string &l) { return !l.empty() && l[0] >= '0' && l[0] <= '9'; });
        start_transfer(link, "dlget", log);
        return;
    }
    // key is always one of the four commands here.
    default:
        return;
    }
}

} // namespace qvsim
