/*
 * Simulates the Suunto Solution's byte-by-byte memory dump and builds the 256-byte images it
 * serves. build_image lays the dives into the profile ring, newest first and reversed, starting
 * just past the end-of-profile pointer. on_receive feeds each host byte to handle, a state machine
 * running idle, awake, offered, sent and finished. In that machine address_ first counts the
 * matched bytes of the read command and then holds the memory address being offered. Every reply
 * passes through answer, which applies at most one planned fault per reply, chosen by handshake
 * step.
 */
#include "sim/suunto/suunto_solution.h"

#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t CMD_WAKEUP = 0xFF;
constexpr uint8_t CMD_READ[] = {0x4D, 0x01, 0x01};
constexpr uint8_t CMD_NEXT = 0x0D;
constexpr uint8_t CMD_END = 0x80;
constexpr uint8_t CMD_CLOSE = 0x20;
constexpr uint8_t ANS_READY = 0x3F;
constexpr uint8_t ANS_BYTE = 0x01;

constexpr uint8_t END_OF_DIVE = 0x80;
constexpr uint8_t END_OF_PROFILE = 0x82;
constexpr unsigned int RING_END = 0x100;
constexpr unsigned int RING_SIZE = RING_END - SuuntoSolution::RING_BEGIN;

// Steps forward through the ring 0x20-0xFF, wrapping from 0xFF back to 0x20, so the header bytes
// below 0x20 are never reached.
unsigned int ring_inc(unsigned int a)
{
    return a + 1 == RING_END ? SuuntoSolution::RING_BEGIN : a + 1;
}

// Packs the two lowest decimal digits as BCD. 1234 gives 0x34, so for serial 123456 the three
// calls below store 0x12 0x34 0x56.
uint8_t bcd(unsigned int value)
{
    return static_cast<uint8_t>((value / 10 % 10) << 4 | value % 10);
}

} // namespace

std::vector<uint8_t> SuuntoSolution::build_image(uint32_t serial, const std::vector<std::vector<uint8_t>> &dives,
                                                 unsigned int pointer)
{
    if (pointer < RING_BEGIN || pointer >= RING_END)
        throw std::invalid_argument("end-of-profile pointer outside the profile ring");

    // Ring order from the pointer on: every dive backwards, newest first,
    // then the end of an older, overwritten dive (its surface byte and
    // 0x80) so that the oldest dive is complete.
    std::vector<uint8_t> ring;
    // Newest dive first, so it lies nearest the pointer in ring order.
    for (auto dive = dives.rbegin(); dive != dives.rend(); ++dive) {
        const std::vector<uint8_t> &record = *dive;
        // Three header bytes plus 0x80 and the surface byte make five at least; a surface byte of
        // 0x80 or 0x82 would itself read as a marker in ring order.
        if (record.size() < 5 || record[record.size() - 2] != END_OF_DIVE || record.back() == END_OF_DIVE ||
            record.back() == END_OF_PROFILE)
            throw std::invalid_argument("a Solution record ends with 0x80 and the surface byte");
        // The bytes before the final two may hold no 0x80 or 0x82, since either would be taken as
        // a dive or profile end when the ring is walked.
        for (size_t i = 0; i + 2 < record.size(); ++i) {
            if (record[i] == END_OF_DIVE || record[i] == END_OF_PROFILE)
                throw std::invalid_argument("a Solution record holds 0x80 or 0x82 before its end");
        }
        // Reversed, so the surface byte comes first after the previous dive and the first header
        // byte comes last.
        ring.insert(ring.end(), record.rbegin(), record.rend());
    }
    // A filler older dive in ring order, surface byte 0x00 then 0x80, which marks where the oldest
    // real dive begins.
    ring.push_back(0x00);
    ring.push_back(END_OF_DIVE);
    // The pointer's own slot keeps 0x82, leaving 223 of the 224 ring addresses for these bytes.
    if (ring.size() > RING_SIZE - 1)
        throw std::invalid_argument("the dives do not fit the profile ring");

    // Unused ring slots keep 0x82. The pointer slot is never overwritten, because writing starts
    // one past it.
    std::vector<uint8_t> memory(MEMORY_SIZE, END_OF_PROFILE);
    for (unsigned int a = 0; a < RING_BEGIN; ++a)
        memory[a] = 0x00;
    memory[POINTER_ADDRESS] = static_cast<uint8_t>(pointer);
    memory[0x1D] = bcd(serial / 10000);
    memory[0x1E] = bcd(serial / 100);
    memory[0x1F] = bcd(serial);

    // With pointer 0xFE the first byte lands at 0xFF and the second at 0x20.
    unsigned int a = pointer;
    for (uint8_t byte : ring) {
        a = ring_inc(a);
        memory[a] = byte;
    }
    return memory;
}

SuuntoSolution::SuuntoSolution(std::vector<uint8_t> memory) : memory_(std::move(memory))
{
    if (memory_.size() != MEMORY_SIZE)
        throw std::invalid_argument("a Suunto Solution memory image holds 256 bytes");
}

void SuuntoSolution::inject(const FaultPlan &plan)
{
    faults_.push_back(plan);
}

bool SuuntoSolution::line_ok(const Link &link) const
{
    // Without strict mode the device answers whatever the line settings.
    if (!strict_)
        return true;
    const LineSettings settings = link.settings();
    return link.lines().dtr && settings.baudrate == 1200 && settings.databits == 8 &&
           settings.parity == QV_PARITY_NONE && settings.stopbits == QV_STOPBITS_TWO;
}

void SuuntoSolution::on_receive(Link &link, const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        handle(link, data[i]);
}

void SuuntoSolution::handle(Link &link, uint8_t byte)
{
    if (!line_ok(link))
        return;

    switch (state_) {
    case State::idle:
        // The wake-up byte starts a new session, also after a broken one.
        if (byte == CMD_WAKEUP) {
            // A wake-up lifts a silence fault and restarts matching the read command from its
            // first byte.
            silent_ = false;
            address_ = 0;
            state_ = State::awake;
            answer(link, 0, {ANS_READY});
        }
        break;
    case State::awake:
        // The read command, byte by byte.
        if (byte != CMD_READ[address_]) {
            // A repeated wake-up is answered again; anything else restarts
            // the command.
            address_ = 0;
            if (byte == CMD_WAKEUP)
                answer(link, 0, {ANS_READY});
            break;
        }
        // Once all three command bytes match, address_ becomes the first memory address, 1, so
        // address 0 is never offered.
        if (++address_ == sizeof(CMD_READ)) {
            address_ = 1;
            offer(link);
        }
        break;
    case State::offered:
        // The host must echo the offered address's low byte before the value is sent; any other
        // byte leaves the offer pending.
        if (byte == static_cast<uint8_t>(address_)) {
            state_ = State::sent;
            answer(link, address_, {memory_[address_]});
        }
        break;
    case State::sent:
        if (byte == CMD_NEXT) {
            // After address 255 this reaches 256, and offer then sends the sign-off instead of a
            // byte.
            address_++;
            offer(link);
        }
        break;
    case State::finished:
        // 0x80 may be repeated; only 0x20 ends the session, counts it and returns to idle.
        if (byte == CMD_END) {
            answer(link, STEP_END, {CMD_END});
        } else if (byte == CMD_CLOSE) {
            state_ = State::idle;
            sessions_++;
            answer(link, STEP_END, {ANS_READY});
        }
        break;
    }
}

// The offer of the byte at address_, or the sign-off after the last one.
void SuuntoSolution::offer(Link &link)
{
    if (address_ < MEMORY_SIZE) {
        state_ = State::offered;
        answer(link, address_, {ANS_BYTE, static_cast<uint8_t>(address_), memory_[address_]});
    } else {
        state_ = State::finished;
        // This is step 256, the same step as the later 0x80 and close answers, so a plan for 256
        // strikes here first.
        answer(link, STEP_END, {0x02, 0x00, 0x80});
    }
}

void SuuntoSolution::answer(Link &link, unsigned int step, std::vector<uint8_t> bytes)
{
    // Only the first plan with a matching step is applied and erased per reply; the loop stops
    // right after the erase. A plan for step 1 hits the offer of address 1, not the value answered
    // after it.
    for (auto plan = faults_.begin(); plan != faults_.end(); ++plan) {
        if (plan->step != step)
            continue;
        const Fault fault = plan->fault;
        faults_.erase(plan);
        // Silence drops this reply too. Any other fault adds 1 to the first byte, so 0x3F becomes
        // 0x40 and an offer's 0x01 becomes 0x02.
        if (fault == Fault::silence) {
            // Mute until the host starts over with a wake-up.
            silent_ = true;
            // In idle every byte but 0xFF is ignored, and silent_ stays set until that wake-up
            // clears it.
            state_ = State::idle;
        }
        else
            bytes[0] = static_cast<uint8_t>(bytes[0] + 1);
        break;
    }
    if (!silent_)
        link.send(bytes);
}

} // namespace qvsim
