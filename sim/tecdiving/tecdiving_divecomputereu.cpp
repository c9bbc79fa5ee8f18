/*
 * Simulates a Tecdiving DiveComputer.eu that answers CRC-framed requests from a list of encoded
 * dive records. on_receive buffers the incoming bytes and passes each complete request to handle.
 * handle builds the answer's packets, applies at most one planned fault for that command and sends
 * everything in one send. Initialise returns the fixed info block, logbook returns a count and one
 * short entry per dive (newest first), and a dive request returns that dive's header packet and
 * sample packets.
 */
#include "sim/tecdiving/tecdiving_divecomputereu.h"

#include "sim/core/bytes.h"
#include "sim/core/command_frame.h"
#include "sim/core/faults.h"

#include <algorithm>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t CMD_INIT = 'S';
constexpr uint8_t CMD_LOGBOOK = 'W';
constexpr uint8_t CMD_DIVE = 'X';
constexpr uint8_t CMD_EXIT = 'Y';
constexpr uint8_t ANS_INFO = 'V';
constexpr uint8_t ANS_HEADER = 'Q';
constexpr uint8_t ANS_SAMPLES = 'R';

constexpr size_t INFO_SIZE = 56;
constexpr size_t HEADER_SIZE = 100;
constexpr size_t ENTRY_SIZE = 7;
constexpr size_t SAMPLE_PACKET = 8000;
constexpr size_t MAX_REQUEST = 64;

// CRC-16/XMODEM: polynomial 0x1021, most significant bit first, from 0.
unsigned int crc16(const uint8_t *data, size_t size)
{
    unsigned int crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<unsigned int>(data[i]) << 8;
        // Each bit shifts the value left and folds in 0x1021 when bit 15 was set; masking keeps
        // the result at 16 bits.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

} // namespace

TecdivingDivecomputereu::TecdivingDivecomputereu(std::vector<std::vector<uint8_t>> dives, uint32_t serial)
    : dives_(std::move(dives)), info_(INFO_SIZE, 0)
{
    // A version text in front, the serial number's halves at 34 and 38.
    const char version[] = "DC.eu 2.31";
    // sizeof minus one leaves out the terminating zero; the rest of the 56 bytes stays zero.
    std::copy(version, version + sizeof(version) - 1, info_.begin());
    // For example, serial 199233 (0x00030A41) stores 0x0003 at offset 34 and 0x0A41 at offset 38.
    bytes::put16_be(info_, 34, serial >> 16);
    bytes::put16_be(info_, 38, serial & 0xFFFF);
}

std::vector<uint8_t> TecdivingDivecomputereu::packet(uint8_t command, const std::vector<uint8_t> &payload)
{
    return command_frame::encode(crc16, command, payload);
}

void TecdivingDivecomputereu::on_receive(Link &link, const uint8_t *data, size_t size)
{
    // A request may arrive split across calls, so the bytes collect in input_; take_requests
    // removes each complete request of at most 64 bytes and passes it to handle in order.
    input_.insert(input_.end(), data, data + size);
    command_frame::take_requests(input_, crc16, MAX_REQUEST,
                                 [&](uint8_t command, const std::vector<uint8_t> &payload) {
                                     handle(link, command, payload);
                                 });
}

void TecdivingDivecomputereu::handle(Link &link, uint8_t command, const std::vector<uint8_t> &payload)
{
    commands_.push_back(command);
    // The answer's packets: command byte and payload.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> answers;
    switch (command) {
    case CMD_INIT:
        answers.emplace_back(ANS_INFO, info_);
        break;
    case CMD_LOGBOOK: {
        std::vector<uint8_t> logbook(2, 0);
        // The count comes first as two big-endian bytes, then one entry per record from the last
        // record back; a record shorter than 7 bytes is padded with zeros.
        bytes::put16_be(logbook, 0, static_cast<unsigned int>(dives_.size()));
        for (auto dive = dives_.rbegin(); dive != dives_.rend(); ++dive) {
            std::vector<uint8_t> entry(dive->begin(), dive->begin() + static_cast<long>(std::min(ENTRY_SIZE, dive->size())));
            entry.resize(ENTRY_SIZE, 0);
            logbook.insert(logbook.end(), entry.begin(), entry.end());
        }
        // A replacement logbook in logbook_, when set, is sent instead of the one just built.
        answers.emplace_back(CMD_LOGBOOK, logbook_ ? *logbook_ : logbook);
        break;
    }
    case CMD_DIVE: {
        // A payload that is not exactly two bytes gets no answer and is not recorded; a number of
        // 0 or above the count is recorded but not answered.
        if (payload.size() != 2)
            return;
        const unsigned int number = static_cast<unsigned int>(payload[0]) << 8 | payload[1];
        requested_.push_back(number);
        if (number == 0 || number > dives_.size())
            return;
        // Number 1 is the last record: with 3 records, 1 picks dives_[2] and 3 picks dives_[0].
        const std::vector<uint8_t> &dive = dives_[dives_.size() - number];
        answers.emplace_back(ANS_HEADER, std::vector<uint8_t>(dive.begin(), dive.begin() + static_cast<long>(
                                                                                              std::min(HEADER_SIZE, dive.size()))));
        // A 16100-byte record gives Q(100), R(8000), R(8000); a record of 100 bytes or fewer gets
        // no R packet.
        for (size_t at = HEADER_SIZE; at < dive.size(); at += SAMPLE_PACKET)
            answers.emplace_back(ANS_SAMPLES,
                                 std::vector<uint8_t>(dive.begin() + static_cast<long>(at),
                                                      dive.begin() + static_cast<long>(std::min(dive.size(), at + SAMPLE_PACKET))));
        break;
    }
    case CMD_EXIT:
    default:
        return;
    }

    // Faults are looked up only after an answer exists, so requests that get none never reach
    // take_planned.
    const auto fault = take_planned(faults_, counts_, command);
    if (fault && fault->fault == Fault::silence)
        return;
    if (fault && fault->fault == Fault::short_packet && !answers[0].second.empty())
        answers[0].second.pop_back();
    // Flipping bit 7 of payload byte 2 changes the first byte of the newest entry.
    if (fault && fault->fault == Fault::wrong_entry && command == CMD_LOGBOOK && answers[0].second.size() > 2)
        answers[0].second[2] ^= 0x80;

    std::vector<uint8_t> out;
    // These stray bytes go out ahead of the first packet.
    if (fault && fault->fault == Fault::noise)
        out = {0x00, 0x55, 0xAA, 0x13};
    for (size_t i = 0; i < answers.size(); ++i) {
        std::vector<uint8_t> p = packet(answers[i].first, answers[i].second);
        if (i == 0 && fault) {
            // Only the first packet is touched: bad_crc flips the low bit of its third-from-last
            // byte, wrong_command that of its byte 6.
            if (fault->fault == Fault::bad_crc)
                p[p.size() - 3] ^= 0x01;
            else if (fault->fault == Fault::wrong_command)
                p[6] = static_cast<uint8_t>(p[6] ^ 0x01);
        }
        out.insert(out.end(), p.begin(), p.end());
    }
    link.send(out);
}

} // namespace qvsim
