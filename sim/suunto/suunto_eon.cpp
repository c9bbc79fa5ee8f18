/*
 * Simulates a Suunto Eon's serial side: a 2304-byte memory image sent whole on a dump command.
 * build_image lays the dives into the profile ring after a serial number. on_receive buffers input
 * and parses commands; name and interval commands only update name_ and interval_, while a dump
 * calls transfer. transfer appends an 8-bit sum, applies the next queued fault and sends the
 * result in timed 128-byte chunks. In strict mode any input on a wrongly configured line is
 * dropped.
 */
#include "sim/suunto/suunto_eon.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t CMD_DUMP = 0x50;
constexpr uint8_t CMD_NAME = 0x4E;
constexpr uint8_t CMD_INTERVAL = 0x54;
constexpr size_t NAME_SIZE = 20;

constexpr uint8_t END_OF_DIVE = 0x80;
constexpr uint8_t END_OF_PROFILE = 0x82;
constexpr size_t TRAILER_SIZE = 2;

constexpr size_t BLOCK = 128;
constexpr uint64_t BLOCK_DELAY_MS = 10;
constexpr size_t TRUNCATION = 100;

constexpr unsigned int SERIAL_ADDRESS = 244;

// Two BCD digits of value mod 100, e.g. 123456 gives the bytes 0x12, 0x34, 0x56 for serial /
// 10000, serial / 100 and serial.
uint8_t bcd(unsigned int value)
{
    return static_cast<uint8_t>((value / 10 % 10) << 4 | value % 10);
}

} // namespace

std::vector<uint8_t> SuuntoEon::build_image(uint32_t serial, const std::vector<std::vector<uint8_t>> &dives,
                                            unsigned int start)
{
    // 0 selects the start of the ring.
    if (start == 0)
        start = RING_BEGIN;
    if (start < RING_BEGIN || start >= RING_END)
        throw std::invalid_argument("dive start outside the profile ring");

    // The older dive's end, the dives, the end-of-profile byte.
    std::vector<uint8_t> ring = {END_OF_DIVE, 0x00, 0x00};
    for (const std::vector<uint8_t> &record : dives) {
        // The 0x80 end marker must be the third byte from the end, followed by the 2 trailer
        // bytes.
        if (record.size() < 12 || record[record.size() - 1 - TRAILER_SIZE] != END_OF_DIVE)
            throw std::invalid_argument("an Eon record ends with 0x80 and 2 trailer bytes");
        if (std::find(record.begin(), record.end(), END_OF_PROFILE) != record.end())
            throw std::invalid_argument("an Eon record in the ring cannot hold 0x82");
        // Any other 0x80 would read as the end of an older dive.
        if (std::count(record.begin(), record.end(), END_OF_DIVE) != 1)
            throw std::invalid_argument("an Eon record in the ring holds 0x80 only as its end marker");
        ring.insert(ring.end(), record.begin(), record.end());
    }
    ring.push_back(END_OF_PROFILE);
    // The check includes the 3 leading bytes and the final 0x82.
    if (ring.size() > RING_END - RING_BEGIN)
        throw std::invalid_argument("the dives do not fit the profile ring");

    // The free space holds zeros: the host takes the first 0x82 of the ring
    // for the end of the profile.
    std::vector<uint8_t> memory(MEMORY_SIZE, 0x00);
    memory[SERIAL_ADDRESS] = bcd(serial / 10000);
    memory[SERIAL_ADDRESS + 1] = bcd(serial / 100);
    memory[SERIAL_ADDRESS + 2] = bcd(serial);

    const unsigned int size = RING_END - RING_BEGIN;
    // Writing starts 3 bytes before start, modulo the ring size, so the first record begins
    // exactly at start. With start = RING_BEGIN the 3 leading bytes fill the ring's last 3
    // addresses.
    unsigned int a = RING_BEGIN + (start - RING_BEGIN + size - 3) % size;
    for (uint8_t byte : ring) {
        memory[a] = byte;
        // Wraps from RING_END back to RING_BEGIN.
        a = a + 1 == RING_END ? RING_BEGIN : a + 1;
    }
    return memory;
}

SuuntoEon::SuuntoEon(std::vector<uint8_t> memory) : memory_(std::move(memory))
{
    if (memory_.size() != MEMORY_SIZE)
        throw std::invalid_argument("a Suunto Eon memory image holds 2304 bytes");
}

bool SuuntoEon::line_ok(const Link &link) const
{
    if (!strict_)
        return true;
    const LineSettings settings = link.settings();
    // Strict mode accepts only 1200 baud, 8 data bits, no parity, 2 stop bits with RTS low.
    return !link.lines().rts && settings.baudrate == 1200 && settings.databits == 8 &&
           settings.parity == QV_PARITY_NONE && settings.stopbits == QV_STOPBITS_TWO;
}

void SuuntoEon::on_receive(Link &link, const uint8_t *data, size_t size)
{
    if (!line_ok(link))
        return;
    input_.insert(input_.end(), data, data + size);

    // Unknown bytes are dropped one at a time. A name or interval command still missing its
    // argument stays buffered until more bytes arrive.
    while (!input_.empty()) {
        const uint8_t cmd = input_[0];
        if (cmd == CMD_DUMP) {
            input_.erase(input_.begin());
            transfer(link);
        } else if (cmd == CMD_NAME) {
            if (input_.size() < 1 + NAME_SIZE)
                return;
            name_.assign(input_.begin() + 1, input_.begin() + 1 + NAME_SIZE);
            input_.erase(input_.begin(), input_.begin() + 1 + NAME_SIZE);
        } else if (cmd == CMD_INTERVAL) {
            if (input_.size() < 2)
                return;
            interval_ = input_[1];
            input_.erase(input_.begin(), input_.begin() + 2);
        } else {
            input_.erase(input_.begin());
        }
    }
}

void SuuntoEon::transfer(Link &link)
{
    // Counted even when a silence fault suppresses the answer.
    transfers_++;
    std::vector<uint8_t> bytes = memory_;
    uint8_t sum = 0;
    for (uint8_t byte : memory_)
        sum = static_cast<uint8_t>(sum + byte);
    bytes.push_back(sum);

    // Faults are queued and consumed in order, one per dump. truncated drops the last 100 bytes,
    // checksum included.
    if (!faults_.empty()) {
        const Fault fault = faults_.front();
        faults_.erase(faults_.begin());
        switch (fault) {
        case Fault::bad_checksum:
            bytes.back() = static_cast<uint8_t>(bytes.back() + 1);
            break;
        case Fault::silence:
            return;
        case Fault::truncated:
            bytes.resize(bytes.size() - TRUNCATION);
            break;
        }
    }

    // The slow line: the memory arrives in blocks.
    uint64_t delay = 0;
    // The 2305 bytes go out as 19 chunks (18 of 128 and one of 1) at 0, 10, ..., 180 ms.
    for (size_t offset = 0; offset < bytes.size(); offset += BLOCK) {
        const size_t len = std::min(BLOCK, bytes.size() - offset);
        link.send_after(delay, std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                                                    bytes.begin() + static_cast<ptrdiff_t>(offset + len)));
        delay += BLOCK_DELAY_MS;
    }
}

} // namespace qvsim
