/*
 * Simulates a Sensus Pro whose handshake is set off by a rising break or, with a beacon period, by
 * a repeating timer while the device is idle or armed. A handshake sets state_ to armed. An armed
 * device then takes 0xB4, which starts the transfer (busy), or 0xB5, after which the next byte
 * becomes the interval and the state returns to idle. transfer schedules its blocks and a last
 * callback that returns to idle only if no handshake came in between. take removes one queued
 * fault per use.
 */
#include "sim/reefnet/reefnet_sensuspro.h"

#include "sim/core/bytes.h"

#include <libquivelmarine/checksum.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t CMD_DUMP = 0xB4;
constexpr uint8_t CMD_INTERVAL = 0xB5;

constexpr size_t BLOCK = 2048;
constexpr uint64_t BLOCK_DELAY_MS = 2;
constexpr uint64_t ANSWER_DELAY_MS = 5;
constexpr size_t TRUNCATION = 100;

unsigned int crc16(const std::vector<uint8_t> &data, size_t size)
{
    // CRC-CCITT with initial value 0xFFFF over the first size bytes of data.
    return qv_checksum_crc16_ccitt(data.data(), size, 0xFFFF, 0x0000);
}

} // namespace

std::vector<uint8_t> ReefnetSensusPro::build_image(const std::vector<std::vector<uint8_t>> &dives)
{
    std::vector<uint8_t> memory;
    for (const std::vector<uint8_t> &dive : dives)
        memory.insert(memory.end(), dive.begin(), dive.end());
    if (memory.size() > MEMORY_SIZE)
        throw std::invalid_argument("the dives do not fit the Sensus Pro memory");
    // Unused memory reads as 0xFF, unlike the Sensus, which pads with zeros.
    memory.resize(MEMORY_SIZE, 0xFF);
    return memory;
}

ReefnetSensusPro::ReefnetSensusPro(std::vector<uint8_t> memory, unsigned int serial, uint32_t clock,
                                   unsigned int firmware)
    : memory_(std::move(memory)), serial_(serial), clock_(clock), firmware_(firmware)
{
    if (memory_.size() != MEMORY_SIZE)
        throw std::invalid_argument("a Sensus Pro memory image holds 56320 bytes");
}

bool ReefnetSensusPro::take(Fault fault)
{
    auto it = std::find(faults_.begin(), faults_.end(), fault);
    if (it == faults_.end())
        return false;
    faults_.erase(it);
    return true;
}

bool ReefnetSensusPro::line_ok(const Link &link) const
{
    if (!strict_)
        return true;
    const LineSettings settings = link.settings();
    return settings.baudrate == 19200 && settings.databits == 8 && settings.parity == QV_PARITY_NONE &&
           settings.stopbits == QV_STOPBITS_ONE && settings.flowcontrol == QV_FLOWCONTROL_NONE;
}

void ReefnetSensusPro::on_open(Link &link)
{
    // A period of 0 starts no timer. Otherwise the timer reschedules itself with beacon_ms_ each
    // time it fires.
    if (beacon_ms_ != 0)
        link.call_after(beacon_ms_, [this](Link &l) { beacon(l); });
}

void ReefnetSensusPro::beacon(Link &link)
{
    // A handshake the host did not take up is repeated.
    if (state_ == State::idle || state_ == State::armed)
        handshake(link);
    link.call_after(beacon_ms_, [this](Link &l) { beacon(l); });
}

void ReefnetSensusPro::on_line_change(Link &link, const Lines &lines)
{
    // Only a clear-to-set edge counts, so a held break gives one handshake. brk_ is updated even
    // when line_ok rejects the edge.
    const bool rising = lines.brk && !brk_;
    brk_ = lines.brk;
    // A break interrupts whatever the device was doing.
    if (rising && line_ok(link))
        handshake(link);
}

void ReefnetSensusPro::handshake(Link &link)
{
    // Under silence the state does not change, so an armed device stays armed.
    if (take(Fault::silence))
        return;
    handshakes_++;

    std::vector<uint8_t> answer(12, 0);
    answer[0] = 2;
    // Only the low 8 bits of the firmware are sent (default 0x14).
    answer[1] = static_cast<uint8_t>(firmware_);
    bytes::put16_le(answer, 4, serial_);
    bytes::put32_le(answer, 6, device_time(link.now()));
    // The CRC covers bytes 0–9, including the zero bytes 2 and 3.
    unsigned int crc = crc16(answer, 10);
    // XOR with 0x0101 flips one bit in each CRC byte.
    if (take(Fault::bad_handshake))
        crc ^= 0x0101;
    bytes::put16_le(answer, 10, crc);
    state_ = State::armed;
    link.send_after(ANSWER_DELAY_MS, std::move(answer));
}

void ReefnetSensusPro::on_receive(Link &link, const uint8_t *data, size_t size)
{
    if (!line_ok(link))
        return;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        // 0xB4 or 0xB5 outside the armed state is ignored, and so is every byte while busy.
        if (state_ == State::armed && byte == CMD_DUMP) {
            transfer(link);
        } else if (state_ == State::armed && byte == CMD_INTERVAL) {
            state_ = State::interval;
        } else if (state_ == State::interval) {
            interval_ = byte;
            state_ = State::idle;
        }
    }
}

void ReefnetSensusPro::transfer(Link &link)
{
    transfers_++;
    state_ = State::busy;

    // A copy is taken so memory_ stays untouched. The frame is 56320 + 2 = 56322 bytes.
    std::vector<uint8_t> bytes = memory_;
    unsigned int crc = crc16(memory_, memory_.size());
    if (take(Fault::bad_checksum))
        crc ^= 0x0101;
    bytes::push16_le(bytes, crc);
    if (take(Fault::truncated))
        bytes.resize(bytes.size() - TRUNCATION);

    uint64_t delay = ANSWER_DELAY_MS;
    // Here 56322 bytes make 27 blocks of 2048 and one of 1026, sent at 5 to 59 ms. The idle
    // callback then falls at 61 ms.
    for (size_t offset = 0; offset < bytes.size(); offset += BLOCK) {
        const size_t len = std::min(BLOCK, bytes.size() - offset);
        link.send_after(delay, std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                                                    bytes.begin() + static_cast<ptrdiff_t>(offset + len)));
        delay += BLOCK_DELAY_MS;
    }
    // Back to idle once the last block is out, unless a break has started
    // a new handshake meanwhile.
    link.call_after(delay, [this, handshakes = handshakes_](Link &) {
        if (handshakes_ == handshakes)
            state_ = State::idle;
    });
}

} // namespace qvsim
