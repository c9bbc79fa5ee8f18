/*
 * Answers Excursion request packets from a byte stream. on_receive cuts whole packets out of the
 * buffered input, drops those whose checksum fails and passes the rest to handle. handle builds
 * the answer from the dive records and the software and serial text, lets at most one matching
 * fault plan spoil it, then frames it with packet and sends it. Dive indexes depend on the
 * firmware text (newer). handle also logs what tests inspect: requests, indexes asked for, clock
 * bytes and store count.
 */
#include "sim/deepsix/deepsix_excursion.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qvsim {

namespace {

// A record whose version byte (3) is 0 has this fixed header size.
constexpr size_t V0_HEADER = 156;
// Caps every answer's data, because the packet's length field is one byte.
constexpr size_t MAX_DATA = 255;
// Newer firmware numbers positions 0, 1, 2 as 5, 8, 11.
constexpr unsigned int FIRST_INDEX = 5;
constexpr unsigned int INDEX_STEP = 3;

// Example: A0 02 01 00 sums to 0xA3, so the checksum is 0x5C.
uint8_t checksum(const uint8_t *data, size_t size)
{
    unsigned int sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += data[i];
    return static_cast<uint8_t>(~sum);
}

} // namespace

DeepsixExcursion::DeepsixExcursion(std::vector<std::vector<uint8_t>> dives, std::string software, std::string serial)
    : dives_(std::move(dives)), software_(std::move(software)), serial_(std::move(serial))
{
    // Padding with spaces or truncating keeps the A002 and A003 answers at 6 and 12 bytes, and
    // makes software_[4] valid for newer().
    software_.resize(6, ' ');
    serial_.resize(12, ' ');
}

std::vector<uint8_t> DeepsixExcursion::packet(uint8_t command, uint8_t subcommand, uint8_t flag,
                                              const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> out;
    out.reserve(data.size() + 5);
    out.push_back(command);
    out.push_back(subcommand);
    out.push_back(flag);
    out.push_back(static_cast<uint8_t>(data.size()));
    for (uint8_t byte : data)
        out.push_back(byte);
    out.push_back(checksum(out.data(), out.size()));
    return out;
}

bool DeepsixExcursion::newer() const
{
    // The default "D01-6B" has '6' at index 4, so it counts as newer; "D01-5B" does not.
    return software_.compare(0, 3, "D01") == 0 && software_[4] > '5';
}

long DeepsixExcursion::position(unsigned int index) const
{
    // Reverses index_of by trying each position, so an index between steps (such as 6 on newer
    // firmware) or past the last dive gives -1.
    for (size_t i = 0; i < dives_.size(); ++i) {
        if (index_of(i) == index)
            return static_cast<long>(i);
    }
    return -1;
}

unsigned int DeepsixExcursion::index_of(size_t position) const
{
    return newer() ? FIRST_INDEX + INDEX_STEP * static_cast<unsigned int>(position)
                   : static_cast<unsigned int>(position + 1);
}

size_t DeepsixExcursion::header_size(const std::vector<uint8_t> &dive) const
{
    // A record too short to hold a version byte counts as all header, so no profile can be cut
    // from it.
    if (dive.size() < 4)
        return dive.size();
    // Both sizes are capped at the record's length, so the later cuts stay in bounds.
    return std::min(dive.size(), dive[3] == 0 ? V0_HEADER : static_cast<size_t>(dive[2]));
}

void DeepsixExcursion::on_receive(Link &link, const uint8_t *data, size_t size)
{
    input_.insert(input_.end(), data, data + size);
    // A frame is 5 bytes plus the length at byte 3. A partial frame waits in input_ for the next
    // call, and several frames in one call are handled in turn.
    while (input_.size() >= 5) {
        const size_t total = 5 + static_cast<size_t>(input_[3]);
        if (input_.size() < total)
            return;
        std::vector<uint8_t> request(input_.begin(), input_.begin() + static_cast<long>(total));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(total));
        // A frame that fails its checksum is consumed without an answer and is not logged.
        if (checksum(request.data(), total - 1) != request[total - 1])
            continue;
        handle(link, request[0], request[1], request[2],
               std::vector<uint8_t>(request.begin() + 4, request.end() - 1));
    }
}

void DeepsixExcursion::handle(Link &link, uint8_t command, uint8_t subcommand, uint8_t flag,
                              const std::vector<uint8_t> &data)
{
    // Every request that passed the checksum is logged, even those left unanswered below.
    const unsigned int key = static_cast<unsigned int>(command) << 8 | subcommand;
    requests_.push_back(key);
    std::vector<uint8_t> answer;
    bool profile = false;
    bool last_piece = false; // a profile piece that reaches its dive's end
    switch (key) {
    case 0xB028:
        break;
    case 0xB001:
    case 0xB003:
        if (data.size() != 3)
            return;
        clock_.push_back(data);
        answer = data;
        break;
    case 0xB027:
        ++stored_;
        break;
    case 0xA001:
        answer = {0x01, 0x02, 0x00, 0x04, 0x00, 0x00};
        break;
    case 0xA002:
        answer.assign(software_.begin(), software_.end());
        break;
    case 0xA003:
        answer.assign(serial_.begin(), serial_.end());
        break;
    case 0xA004:
        // Each firmware answers only its own dive-count request (A004 or C005).
        if (newer())
            return;
        answer = {static_cast<uint8_t>(dives_.size()), static_cast<uint8_t>(dives_.size() >> 8)};
        break;
    case 0xC005:
        if (!newer())
            return;
        answer = {static_cast<uint8_t>(dives_.size()), static_cast<uint8_t>(dives_.size() >> 8)};
        break;
    case 0xC006: {
        if (!newer())
            return;
        // Dives are oldest first, so the last position is the newest: four dives on newer firmware
        // give 14, sent as 0E 00 FF FF.
        const unsigned int newest = dives_.empty() ? 0 : index_of(dives_.size() - 1);
        answer = {static_cast<uint8_t>(newest), static_cast<uint8_t>(newest >> 8), 0xFF, 0xFF};
        break;
    }
    case 0xC008: {
        if (!newer() || data.size() != 4)
            return;
        const long at = position(bytes::le32(data.data()));
        // Position 0 is the oldest dive and has none before it. Example: i = 11 is position 2,
        // answered with index_of(1) = 8.
        if (at <= 0)
            return;
        answer = bytes::le32_bytes(index_of(static_cast<size_t>(at - 1)));
        break;
    }
    case 0xC002: {
        if (data.size() != 2)
            return;
        const unsigned int index = data[0] | data[1] << 8;
        // Logged before the lookup, so unknown indexes appear in requested_ too.
        requested_.push_back(index);
        const long at = position(index);
        if (at < 0)
            return;
        const std::vector<uint8_t> &dive = dives_[static_cast<size_t>(at)];
        answer.assign(dive.begin(), dive.begin() + static_cast<long>(std::min(header_size(dive), MAX_DATA)));
        break;
    }
    case 0xC003: {
        if (data.size() != 6)
            return;
        const long at = position(data[0] | data[1] << 8);
        if (at < 0)
            return;
        const std::vector<uint8_t> &dive = dives_[static_cast<size_t>(at)];
        // The offset counts from the header's end. Example: with a 156-byte header, a 556-byte
        // record, offset 200 and piece 200, bytes 356 to 555 are sent, which reaches the end.
        const size_t begin = header_size(dive) + bytes::le32(data.data() + 2);
        // An offset at or past the end still gets an answer with no data.
        if (begin < dive.size())
            answer.assign(dive.begin() + static_cast<long>(begin),
                          dive.begin() + static_cast<long>(std::min(dive.size(), begin + std::min(piece_, MAX_DATA))));
        profile = true;
        last_piece = !answer.empty() && begin + answer.size() == dive.size();
        break;
    }
    default:
        return;
    }

    std::optional<FaultPlan> fault;
    // Only requests that reached this point advance the count. The first matching plan is erased,
    // so it spoils one answer.
    const unsigned int occurrence = counts_[key]++;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->command == command && it->subcommand == subcommand && it->occurrence == occurrence) {
            fault = *it;
            faults_.erase(it);
            break;
        }
    }

    uint8_t answer_sub = subcommand;
    if (fault) {
        switch (fault->fault) {
        case Fault::silence:
            return;
        case Fault::wrong_header:
            // Example: sub-command 0x03 comes back as 0x43.
            answer_sub = static_cast<uint8_t>(subcommand ^ 0x40);
            break;
        case Fault::bad_echo:
            // Flips the lowest bit of the first data byte for any command.
            if (!answer.empty())
                answer[0] ^= 0x01;
            break;
        case Fault::overlong:
            // Only the dive's last piece runs past its end.
            if (last_piece)
                answer.resize(std::min(MAX_DATA, answer.size() + 16), 0xEE);
            break;
        case Fault::empty:
            if (profile)
                answer.clear();
            break;
        default:
            break;
        }
    }
    // Example: C0 is answered as C1, with the request's flag echoed. bad_checksum and short_answer
    // change the finished packet.
    std::vector<uint8_t> out = packet(static_cast<uint8_t>(command + 1), answer_sub, flag, answer);
    if (fault && fault->fault == Fault::bad_checksum)
        out.back() ^= 0x5A;
    if (fault && fault->fault == Fault::short_answer)
        out.pop_back();
    link.send(out);
}

} // namespace qvsim
