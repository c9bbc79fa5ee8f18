/*
 * Builds the simulated device's 32 KiB memory and answers framed requests from a link. build_image
 * writes the dive records into the profile ring, wrapping at RING_END, and fills the configuration
 * page's slot table and indices. on_receive buffers incoming bytes, cuts out whole frames and
 * passes only valid ones to serve. serve builds the init or memory-read reply, applies any planned
 * fault, and sends the request's echo followed by the reply in a single send.
 */
#include "sim/zeagle/zeagle_n2ition3.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr unsigned int SLOTS = 60;

// The checksum is the negated 8-bit sum, so payload plus checksum sums to 0 modulo 256; for the
// payload 00 10 the sum is 0x10 and the checksum 0xF0.
std::vector<uint8_t> frame(const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> out = {STX, 0, 0};
    bytes::put16_le(out, 1, static_cast<unsigned int>(payload.size()));
    uint8_t sum = 0;
    for (uint8_t b : payload)
        sum = static_cast<uint8_t>(sum + b);
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(static_cast<uint8_t>(-sum));
    out.push_back(ETX);
    return out;
}

} // namespace

std::vector<uint8_t> ZeagleN2ition3::build_image(const std::vector<std::vector<uint8_t>> &dives, unsigned int start,
                                                 unsigned int first_slot)
{
    // The ring spans 32448 - 16288 = 16160 bytes.
    const unsigned int ring = RING_END - RING_BEGIN;
    if (dives.empty() || dives.size() > SLOTS || start < RING_BEGIN || start >= RING_END || first_slot >= SLOTS)
        throw std::invalid_argument("a Zeagle logbook holds 1 to 60 dives");

    // Memory that no record reaches reads 0xFF.
    std::vector<uint8_t> memory(MEMORY_SIZE, 0xFF);
    unsigned int address = start;
    unsigned int slot = first_slot;
    size_t total = 0;
    for (const std::vector<uint8_t> &dive : dives) {
        total += dive.size();
        // The records together must stay strictly below the ring size, so the newest record can
        // never overwrite the oldest.
        if (total >= ring)
            throw std::invalid_argument("the dives do not fit the profile ring");
        // Slot entries hold each record's start address and fill CONFIG..CONFIG+119 for the 60
        // slots.
        bytes::put16_le(memory, CONFIG + 2 * slot, address);
        for (uint8_t b : dive) {
            memory[address] = b;
            address = address + 1 == RING_END ? RING_BEGIN : address + 1;
        }
        // Slots wrap modulo 60: first_slot 59 with three records uses slots 59, 0 and 1, and byte
        // 124 gets (59 + 3 - 1) % 60 = 1.
        slot = (slot + 1) % SLOTS;
    }
    memory[CONFIG + 124] = static_cast<uint8_t>((first_slot + dives.size() - 1) % SLOTS);
    memory[CONFIG + 125] = static_cast<uint8_t>(first_slot);
    // The write position is the address just past the newest record's last byte, already wrapped
    // into the ring.
    bytes::put16_le(memory, CONFIG + 126, address);
    return memory;
}

ZeagleN2ition3::ZeagleN2ition3(std::vector<uint8_t> memory) : memory_(std::move(memory))
{
    if (memory_.size() != MEMORY_SIZE)
        throw std::invalid_argument("a Zeagle memory image holds 32768 bytes");
}

void ZeagleN2ition3::on_receive(Link &link, const uint8_t *data, size_t size)
{
    input_.insert(input_.end(), data, data + size);
    for (;;) {
        // Resynchronise on STX; a frame is complete with its length.
        while (!input_.empty() && input_.front() != STX)
            input_.erase(input_.begin());
        if (input_.size() < 3)
            return;
        // The payload length is little-endian in bytes 1 and 2.
        const size_t length = input_[1] | input_[2] << 8;
        // Such a length cannot be a real frame. Only this STX byte is discarded and the search
        // resumes, so a stray 02 in noise does not stall input waiting for a huge frame.
        if (length > 256) {
            input_.erase(input_.begin());
            continue;
        }
        // A whole frame is STX, two length bytes, the payload, the checksum and ETX: length + 5
        // bytes.
        if (input_.size() < length + 5)
            return;
        std::vector<uint8_t> request(input_.begin(), input_.begin() + static_cast<long>(length + 5));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(length + 5));
        uint8_t sum = 0;
        // This sums the payload and its checksum byte (length + 1 bytes from offset 3). A good
        // frame gives 0.
        for (size_t i = 0; i < length + 1; ++i)
            sum = static_cast<uint8_t>(sum + request[3 + i]);
        // The frame has already been removed from input_, so a bad or empty one is dropped without
        // any echo.
        if (sum != 0 || request.back() != ETX || length == 0)
            continue;
        serve(link, request);
    }
}

void ZeagleN2ition3::serve(Link &link, const std::vector<uint8_t> &request)
{
    // The command is the first payload byte.
    const uint8_t command = request[3];
    std::vector<uint8_t> payload;
    // A size of 6 means a 1-byte payload holding only the command. Below, 13 means the 8-byte read
    // payload; its four trailing bytes are not checked.
    if (command == 0x41 && request.size() == 6) {
        payload = {0x4E, 0x32, 0x69, 0x33, 0x01, 0x02, 0x03, 0x04};
    } else if (command == 0x4D && request.size() == 13) {
        const unsigned int address = request[4] | request[5] << 8;
        const unsigned int count = request[6];
        // A count outside 1..64 gets neither echo nor reply.
        if (count == 0 || count > 64)
            return;
        payload.push_back(0x00);
        for (unsigned int i = 0; i < count; ++i)
            payload.push_back(memory_[(address + i) % MEMORY_SIZE]);
        // The read is logged before any fault is applied, so reads() also lists reads whose reply
        // is later silenced or spoiled.
        reads_.emplace_back(address, count);
    } else {
        return;
    }

    std::vector<uint8_t> echo = request;
    std::vector<uint8_t> reply = frame(payload);
    // Fault plans are only consulted for requests that reach this point, that is, a known command
    // with a valid frame size.
    if (auto plan = take_planned(faults_, counts_, command)) {
        switch (plan->fault) {
        case Fault::silence:
            return;
        case Fault::bad_checksum:
            // Adding one to the checksum makes the frame's sum 1 instead of 0.
            reply[reply.size() - 2] = static_cast<uint8_t>(reply[reply.size() - 2] + 1);
            break;
        case Fault::bad_echo:
            // This overwrites the echoed STX byte.
            echo[0] = 0x7F;
            break;
        case Fault::bad_stx:
            reply[0] = 0x7F;
            break;
        case Fault::bad_frame:
            reply[0] = 0x7F;
            reply.back() = 0x7E;
            break;
        case Fault::short_reply:
            reply.pop_back();
            break;
        }
    }
    // The echo and the reply travel in one send call.
    echo.insert(echo.end(), reply.begin(), reply.end());
    link.send(echo);
}

} // namespace qvsim
