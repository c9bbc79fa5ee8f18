/*
 * Simulates a Sensus Ultra built on prompts. beacon runs 50 ms after open and then every
 * beacon_ms_; while idle it sends the handshake packet and a prompt. byte accepts a host byte only
 * while prompted_ is set and clears it, so each further byte needs a new prompt. The first byte is
 * kept as the command, and the 0xB4 second byte passes it to command. That starts page reading,
 * user-area or parameter input, or the sense reply. Each received byte arms a timeout that returns
 * to idle unless a later byte arrives. Fault plans match by kind and page, and some last for
 * several sends.
 */
#include "sim/reefnet/reefnet_sensusultra.h"

#include "sim/core/bytes.h"

#include <libquivelmarine/checksum.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t PROMPT = 0xA5;
constexpr uint8_t BAD_PROMPT = 0x5A;
constexpr uint8_t SECOND = 0xB4;
constexpr uint8_t ACCEPT = 0xA5;
constexpr uint8_t REJECT = 0x00;

constexpr uint8_t CMD_READ_MEMORY = 0x21;
constexpr uint8_t CMD_READ_USER = 0x20;
constexpr uint8_t CMD_WRITE_USER = 0x30;
constexpr uint8_t CMD_PARAMETER_FIRST = 0x10;
constexpr uint8_t CMD_PARAMETER_LAST = 0x13;
constexpr uint8_t CMD_SENSE = 0x40;

constexpr unsigned int USER_PAGES = 32;
// The first beacon comes after this fixed delay, whatever beacon_ms_ is.
constexpr uint64_t FIRST_BEACON_MS = 50;

unsigned int crc16(const uint8_t *data, size_t size)
{
    return qv_checksum_crc16_ccitt(data, size, 0xFFFF, 0x0000);
}

} // namespace

std::vector<uint8_t> ReefnetSensusUltra::build_image(const std::vector<std::vector<uint8_t>> &dives, size_t pad)
{
    std::vector<uint8_t> dives_bytes;
    for (const std::vector<uint8_t> &dive : dives)
        dives_bytes.insert(dives_bytes.end(), dive.begin(), dive.end());
    // The size check runs before the copy, so the start offset below never falls before the
    // beginning.
    if (dives_bytes.size() + pad > MEMORY_SIZE)
        throw std::invalid_argument("the dives do not fit the Sensus Ultra memory");

    std::vector<uint8_t> memory(MEMORY_SIZE, 0xFF);
    // The dives end pad bytes before the end. With 1000 dive bytes and pad 100 they fill
    // [MEMORY_SIZE-1100, MEMORY_SIZE-100), so page 0 holds their last 412 bytes and then 100 bytes
    // of 0xFF.
    std::copy(dives_bytes.begin(), dives_bytes.end(),
              memory.end() - static_cast<ptrdiff_t>(pad + dives_bytes.size()));
    return memory;
}

ReefnetSensusUltra::ReefnetSensusUltra(std::vector<uint8_t> memory, unsigned int serial, uint32_t clock,
                                       unsigned int firmware)
    : memory_(std::move(memory)), user_(USER_SIZE, 0x00), serial_(serial), clock_(clock), firmware_(firmware)
{
    if (memory_.size() != MEMORY_SIZE)
        throw std::invalid_argument("a Sensus Ultra memory image holds 2080768 bytes");
    // The user area gets a fixed, nonzero pattern. Byte 300 is (2100 + 1) mod 256 = 53.
    for (size_t i = 0; i < user_.size(); ++i)
        user_[i] = static_cast<uint8_t>(i * 7 + i / 256);
}

std::optional<ReefnetSensusUltra::FaultPlan> ReefnetSensusUltra::take(Fault fault, unsigned int page)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // Calls without a page ask for page 0, so only plans whose page is 0 match them.
        if (it->fault == fault && it->page == page) {
            FaultPlan plan = *it;
            faults_.erase(it);
            return plan;
        }
    }
    return std::nullopt;
}

void ReefnetSensusUltra::on_open(Link &link)
{
    link.call_after(FIRST_BEACON_MS, [this](Link &l) { beacon(l); });
}

void ReefnetSensusUltra::beacon(Link &link)
{
    // The beacon is rescheduled first, so the timer keeps running even when this beacon is
    // skipped.
    link.call_after(beacon_ms_, [this](Link &l) { beacon(l); });
    if (state_ != State::idle)
        return;

    // A new silence plan is taken only once the previous run is used up. With times 3, three idle
    // beacons in a row stay silent.
    if (silence_left_ == 0) {
        if (auto plan = take(Fault::silence))
            silence_left_ = plan->times;
    }
    if (silence_left_ > 0) {
        silence_left_--;
        return;
    }

    std::vector<uint8_t> packet(26, 0);
    packet[0] = static_cast<uint8_t>(firmware_);
    packet[1] = 3;
    bytes::put16_le(packet, 2, serial_);
    bytes::put32_le(packet, 4, device_time(link.now()));
    // The four parameters fill bytes 8–15. Bytes 16–23 stay zero.
    for (size_t i = 0; i < parameters_.size(); ++i)
        bytes::put16_le(packet, 8 + 2 * i, parameters_[i]);
    // The CRC covers bytes 0–23, and bytes 24–25 carry it.
    unsigned int crc = crc16(packet.data(), 24);
    if (handshake_crc_left_ == 0) {
        if (auto plan = take(Fault::handshake_crc))
            handshake_crc_left_ = plan->times;
    }
    if (handshake_crc_left_ > 0) {
        handshake_crc_left_--;
        // XOR with 0x8001 damages both bytes of the CRC.
        crc ^= 0x8001;
    }
    bytes::put16_le(packet, 24, crc);
    handshakes_++;
    link.send(packet);

    if (take(Fault::prompt)) {
        link.send({BAD_PROMPT});
        // prompted_ is set even after the bad prompt, so the host's next byte is still taken.
        prompted_ = true;
        return;
    }
    prompt(link);
}

void ReefnetSensusUltra::prompt(Link &link)
{
    link.send({PROMPT});
    prompted_ = true;
}

// Clearing prompted_ means no host byte is accepted until the next beacon's prompt.
void ReefnetSensusUltra::idle()
{
    state_ = State::idle;
    prompted_ = false;
}

void ReefnetSensusUltra::on_receive(Link &link, const uint8_t *data, size_t size)
{
    if (strict_) {
        const LineSettings settings = link.settings();
        if (settings.baudrate != 115200 || settings.databits != 8 || settings.parity != QV_PARITY_NONE ||
            settings.stopbits != QV_STOPBITS_ONE || settings.flowcontrol != QV_FLOWCONTROL_NONE)
            return;
    }

    for (size_t i = 0; i < size; ++i) {
        // Each byte raises activity_ and arms a check session_ms_ later, and only the latest
        // byte's check finds its generation current. With bytes at 0 and 1000 ms and a 3000 ms
        // timeout, the check at 3000 ms does nothing, and the one at 4000 ms returns a busy device
        // to idle.
        const uint64_t generation = ++activity_;
        link.call_after(session_ms_, [this, generation](Link &) {
            if (activity_ == generation && state_ != State::idle)
                idle();
        });
        byte(link, data[i]);
    }
}

void ReefnetSensusUltra::byte(Link &link, uint8_t value)
{
    // A byte without a prompt is lost.
    if (!prompted_)
        return;
    prompted_ = false;

    switch (state_) {
    case State::idle:
        command_ = value;
        state_ = State::second;
        prompt(link);
        break;
    case State::second:
        // Any other second byte drops the command without an answer.
        if (value == SECOND)
            command(link, command_);
        else
            idle();
        break;
    case State::pages:
        if (value == ACCEPT) {
            page_++;
            // Accepting the last page (index 4063 for memory, 31 for the user area) ends the read.
            if (page_ == page_count_)
                idle();
            else
                send_page(link);
        } else if (value == REJECT) {
            // A resend takes no new faults but still uses up page_crc_left_.
            rejects_++;
            send_page(link, true);
        } else {
            idle();
        }
        break;
    case State::write_user:
        incoming_.push_back(value);
        if (incoming_.size() < expected_) {
            prompt(link);
            break;
        }
        // incoming_ holds 16384 data bytes and then the CRC at 16384 and 16385. A mismatch leaves
        // user_ unchanged.
        if (crc16(incoming_.data(), USER_SIZE) == static_cast<unsigned int>(incoming_[USER_SIZE] | incoming_[USER_SIZE + 1] << 8)) {
            user_.assign(incoming_.begin(), incoming_.begin() + USER_SIZE);
            user_writes_++;
        } else {
            bad_user_writes_++;
        }
        idle();
        break;
    case State::parameter:
        incoming_.push_back(value);
        if (incoming_.size() < expected_) {
            prompt(link);
            break;
        }
        // command_ - 0x10 picks the index: 0x12 with bytes 0x4C 0x04 sets the end count to 1100.
        parameters_[command_ - CMD_PARAMETER_FIRST] = static_cast<unsigned int>(incoming_[0] | incoming_[1] << 8);
        idle();
        break;
    }
}

void ReefnetSensusUltra::command(Link &link, uint8_t code)
{
    incoming_.clear();
    if (code == CMD_READ_MEMORY || code == CMD_READ_USER) {
        reading_user_ = code == CMD_READ_USER;
        page_ = 0;
        page_count_ = reading_user_ ? USER_PAGES : MEMORY_PAGES;
        pages_sent_ = 0;
        // Resetting this keeps damage left over from an earlier read from reaching page 0.
        page_crc_left_ = 0;
        state_ = State::pages;
        send_page(link);
    } else if (code == CMD_WRITE_USER) {
        state_ = State::write_user;
        expected_ = USER_SIZE + 2;
        prompt(link);
    } else if (code >= CMD_PARAMETER_FIRST && code <= CMD_PARAMETER_LAST) {
        state_ = State::parameter;
        expected_ = 2;
        prompt(link);
    } else if (code == CMD_SENSE) {
        // The 6 values plus a 2-byte CRC make 8 bytes. No prompt follows, and the device goes
        // idle.
        std::vector<uint8_t> packet(sense_.begin(), sense_.end());
        unsigned int crc = crc16(packet.data(), packet.size());
        if (take(Fault::sense_crc))
            crc ^= 0x8001;
        bytes::push16_le(packet, crc);
        link.send(packet);
        idle();
    } else {
        idle();
    }
}

void ReefnetSensusUltra::send_page(Link &link, bool resend)
{
    // A page's faults are taken when it is first sent.
    if (!resend && !reading_user_) {
        // Page faults apply only to dive-memory pages, never to user-area reads.
        if (auto plan = take(Fault::page_crc, page_))
            page_crc_left_ = plan->times;
    }

    std::vector<uint8_t> packet(2 + PAGE_SIZE + 2, 0);
    unsigned int number = page_;
    // Only the first send carries the wrong number, and a resend has the right one.
    if (!resend && !reading_user_ && take(Fault::page_number, page_))
        number++;
    bytes::put16_le(packet, 0, number);

    // Memory page k is read from the end: page 0 is the last 512 bytes, and page 4063 is bytes
    // 0–511.
    const uint8_t *source = reading_user_ ? user_.data() + size_t{page_} * PAGE_SIZE
                                          : memory_.data() + MEMORY_SIZE - size_t{page_ + 1} * PAGE_SIZE;
    std::copy(source, source + PAGE_SIZE, packet.begin() + 2);

    unsigned int crc = crc16(packet.data() + 2, PAGE_SIZE);
    if (page_crc_left_ > 0) {
        page_crc_left_--;
        crc ^= 0x8001;
    }
    bytes::put16_le(packet, 2 + PAGE_SIZE, crc);
    pages_sent_++;
    link.send(packet);
    // The prompt asks for the host's 0xA5 or 0x00 for this page.
    prompt(link);
}

} // namespace qvsim
