/*
 * Simulates a Sensus answering the host's bytes. on_receive scans each byte: 0x0A runs handshake,
 * which sets waiting_, and only while waiting_ is set does 0x40 start transfer or 0x00 count a
 * release, both clearing it. Faults queued by inject are used up one at a time by take, and each
 * one alters or suppresses the next answer of its kind. Answers are scheduled on the link after a
 * delay, and the memory frame goes out in timed blocks.
 */
#include "sim/reefnet/reefnet_sensus.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t CMD_HANDSHAKE = 0x0A;
constexpr uint8_t CMD_DATA = 0x40;
constexpr uint8_t CMD_LEAVE = 0x00;

constexpr size_t BLOCK = 1024;
constexpr uint64_t BLOCK_DELAY_MS = 2;
constexpr uint64_t ANSWER_DELAY_MS = 5;
// Bytes cut from the end of the frame by Fault::truncated.
constexpr size_t TRUNCATION = 100;

} // namespace

std::vector<uint8_t> ReefnetSensus::build_image(const std::vector<std::vector<uint8_t>> &dives)
{
    std::vector<uint8_t> memory;
    for (const std::vector<uint8_t> &dive : dives)
        memory.insert(memory.end(), dive.begin(), dive.end());
    if (memory.size() > MEMORY_SIZE)
        throw std::invalid_argument("the dives do not fit the Sensus memory");
    // The space after the dives is filled with zeros up to the fixed size.
    memory.resize(MEMORY_SIZE, 0x00);
    return memory;
}

ReefnetSensus::ReefnetSensus(std::vector<uint8_t> memory, unsigned int serial, uint32_t clock,
                             unsigned int firmware)
    : memory_(std::move(memory)), serial_(serial), clock_(clock), firmware_(firmware)
{
    if (memory_.size() != MEMORY_SIZE)
        throw std::invalid_argument("a Sensus memory image holds 32768 bytes");
}

bool ReefnetSensus::take(Fault fault)
{
    // Only the first matching entry is removed, so two injected bad_checksum faults spoil two
    // successive transfers.
    auto it = std::find(faults_.begin(), faults_.end(), fault);
    if (it == faults_.end())
        return false;
    faults_.erase(it);
    return true;
}

void ReefnetSensus::on_receive(Link &link, const uint8_t *data, size_t size)
{
    if (strict_) {
        const LineSettings settings = link.settings();
        // With a wrong line setting in strict mode, the whole chunk is dropped and none of it is
        // kept.
        if (settings.baudrate != 19200 || settings.databits != 8 || settings.parity != QV_PARITY_NONE ||
            settings.stopbits != QV_STOPBITS_ONE || settings.flowcontrol != QV_FLOWCONTROL_NONE)
            return;
    }

    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        // A handshake is answered in any state, so a repeated 0x0A answers again and re-arms
        // waiting_.
        if (byte == CMD_HANDSHAKE) {
            handshake(link);
        } else if (waiting_ && byte == CMD_DATA) {
            waiting_ = false;
            transfer(link);
        } else if (waiting_ && byte == CMD_LEAVE) {
            waiting_ = false;
            releases_++;
        }
    }
}

void ReefnetSensus::handshake(Link &link)
{
    // Under silence nothing is counted and waiting_ keeps its previous value.
    if (take(Fault::silence))
        return;
    handshakes_++;

    std::vector<uint8_t> answer(12, 0);
    answer[0] = 'O';
    answer[1] = 'K';
    if (take(Fault::bad_header)) {
        answer[0] = 'N';
        answer[1] = 'O';
    }
    answer[2] = '1';
    // Only the last decimal digit is sent: firmware 13 gives '3'. Bytes 4 and 5 stay zero.
    answer[3] = static_cast<uint8_t>('0' + firmware_ % 10);
    bytes::put16_le(answer, 6, serial_);
    bytes::put32_le(answer, 8, device_time(link.now()));
    waiting_ = true;
    link.send_after(ANSWER_DELAY_MS, std::move(answer));
}

void ReefnetSensus::transfer(Link &link)
{
    transfers_++;
    // Built in place: the frame is the memory between "DATA" and its sum.
    std::vector<uint8_t> bytes(4 + memory_.size());
    const uint8_t head[] = {'D', 'A', 'T', 'A'};
    std::copy(std::begin(head), std::end(head), bytes.begin());
    std::copy(memory_.begin(), memory_.end(), bytes.begin() + 4);
    // The largest sum is 32768 * 255 = 8355840, which fits in an unsigned int. Only its low 16
    // bits go into the frame.
    unsigned int sum = 0;
    for (uint8_t byte : memory_)
        sum += byte;
    if (take(Fault::bad_checksum))
        sum++;
    bytes::push16_le(bytes, sum & 0xFFFF);
    if (take(Fault::bad_frame))
        bytes.insert(bytes.end(), {'E', 'M', 'D'});
    else
        bytes.insert(bytes.end(), {'E', 'N', 'D'});
    if (take(Fault::truncated))
        bytes.resize(bytes.size() - TRUNCATION);

    uint64_t delay = ANSWER_DELAY_MS;
    // The 32777-byte frame (4 + 32768 + 2 + 3) goes out as 32 blocks of 1024 and one of 9, at 5,
    // 7, … 69 ms. Truncated to 32677 bytes, it is 31 full blocks and one of 933.
    for (size_t offset = 0; offset < bytes.size(); offset += BLOCK) {
        const size_t len = std::min(BLOCK, bytes.size() - offset);
        link.send_after(delay, std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                                                    bytes.begin() + static_cast<ptrdiff_t>(offset + len)));
        delay += BLOCK_DELAY_MS;
    }
}

} // namespace qvsim
