/*
 * Plays the Cressi Edy's side of the serial cable. on_receive hands each byte to handle, which
 * frames commands by their first byte and a 200 ms gap, echoes them and picks at most one planned
 * fault per command; finish acts on a whole command, and answer adds the trailer and applies the
 * fault. The static builders lay out a memory image for the layout the model uses, and the
 * constructor accepts only an image of that size.
 */
#include "sim/cressi/cressi_edy.h"

#include "sim/core/faults.h"

#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t TRAILER = 0x45;
constexpr unsigned int UNIT = 32;
constexpr unsigned int SLOTS = 60;
constexpr uint64_t COMMAND_GAP_MS = 200;

// Fields in Layout order. In A the config bytes start right after 60 one-byte slots; in B the
// slots take two bytes each.
const CressiEdy::Layout layout_a = {0x2000, 0x0000, 0x1F60, 0x1F80, 1, 0x3C};
const CressiEdy::Layout layout_b = {0x8000, 0x3FE0, 0x7F80, 0x7F80, 2, 0x7C};

// Stores a ring position low byte first. One-byte slots keep only the low byte, which is enough
// for layout A's 251 units.
void put_units(std::vector<uint8_t> &memory, size_t at, unsigned int size, unsigned int units)
{
    memory[at] = static_cast<uint8_t>(units & 0xFF);
    if (size == 2)
        memory[at + 1] = static_cast<uint8_t>(units >> 8);
}

// The length of a whole command that starts with first (0: unknown).
size_t command_length(uint8_t first)
{
    switch (first) {
    case 0x41: // "ABC"
    case 0x52: // read
    case 0x45: // read (Archimede)
        return 3;
    case 0x44:
    case 0x0C:
    case 0x46:
        return 1;
    default:
        return 0;
    }
}

} // namespace

// Models 0x01 and 0x05 use layout A; every other value falls to layout B.
const CressiEdy::Layout &CressiEdy::layout_of(unsigned int model)
{
    return model == 0x01 || model == 0x05 ? layout_a : layout_b;
}

std::vector<uint8_t> CressiEdy::empty_image(unsigned int model)
{
    const Layout &l = layout_of(model);
    std::vector<uint8_t> memory(l.memsize, 0xFF);
    memory[l.logbook + l.config + 1] = 0x10; // the oldest index of an empty memory is not in the range
    return memory;
}

std::vector<uint8_t> CressiEdy::build_image(unsigned int model, const std::vector<std::vector<uint8_t>> &dives,
                                            unsigned int first_unit, unsigned int first_slot)
{
    const Layout &l = layout_of(model);
    // Layout A gives (0x1F60 - 0) / 32 = 251 units, and layout B (0x7F80 - 0x3FE0) / 32 = 509.
    const unsigned int units = (l.ring_end - l.ring_begin) / UNIT;
    if (dives.empty() || dives.size() > SLOTS || first_unit >= units || first_slot >= SLOTS)
        throw std::invalid_argument("an Edy logbook holds 1 to 60 dives");

    std::vector<uint8_t> memory(l.memsize, 0xFF);
    unsigned int unit = first_unit;
    unsigned int total = 0;
    unsigned int slot = first_slot;
    for (const std::vector<uint8_t> &dive : dives) {
        if (dive.size() % UNIT != 0 || dive.empty())
            throw std::invalid_argument("an Edy dive fills whole 32-byte units");
        total += static_cast<unsigned int>(dive.size() / UNIT);
        // The running total must stay below the ring's size, so in layout A dives of 250 units in
        // all fit and 251 do not.
        if (total >= units)
            throw std::invalid_argument("the dives do not fit the profile ring");
        put_units(memory, l.logbook + slot * l.slot_size, l.slot_size, unit);
        for (size_t i = 0; i < dive.size(); ++i) {
            // Wraps within the ring. In layout A, unit 250 with i = 40 gives (8000 + 40) % 8032 =
            // 8, which is the ring's ninth byte.
            const unsigned int address = l.ring_begin + ((unit * UNIT + static_cast<unsigned int>(i)) %
                                                         (units * UNIT));
            memory[address] = dive[i];
        }
        unit = (unit + static_cast<unsigned int>(dive.size() / UNIT)) % units;
        slot = (slot + 1) % SLOTS;
    }
    // For example, first_slot 58 with three dives fills slots 58, 59 and 0, so the newest index is
    // 0.
    const unsigned int newest = (first_slot + static_cast<unsigned int>(dives.size()) - 1) % SLOTS;
    memory[l.logbook + l.config] = static_cast<uint8_t>(newest);
    memory[l.logbook + l.config + 1] = static_cast<uint8_t>(first_slot);
    // The write position is the unit just past the newest dive.
    put_units(memory, l.logbook + l.config + 2, l.slot_size, unit);
    return memory;
}

CressiEdy::CressiEdy(unsigned int model, std::vector<uint8_t> memory) : model_(model), memory_(std::move(memory))
{
    if (memory_.size() != layout_of(model).memsize)
        throw std::invalid_argument("the memory image does not have the model's size");
}

void CressiEdy::on_receive(Link &link, const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        handle(link, data[i]);
}

void CressiEdy::handle(Link &link, uint8_t byte)
{
    const uint64_t now = link.now();
    // A pause of 200 ms or more drops a partial command and its fault state, including a muted
    // command. A muted command never reaches finish, so only such a pause lets the next command
    // start.
    if (!command_.empty() && now - last_ >= COMMAND_GAP_MS) {
        command_.clear();
        active_.clear();
        mute_ = false;
    }
    // Updated for every byte, even ignored ones, so stray bytes keep a partial command alive.
    last_ = now;

    if (command_.empty()) {
        if (command_length(byte) == 0)
            return; // not a command: ignored, not echoed
        mute_ = false;
        active_.clear();
        // A plan is sought only at a command's first byte, with counts_ kept per first byte, so
        // one plan strikes one whole command.
        if (auto plan = take_planned(faults_, counts_, byte))
            active_.push_back(*plan);
    }
    command_.push_back(byte);

    // The bytes of a muted command are still gathered but get no echo and no answer.
    if (mute_)
        return;

    // Echo faults act only on the first byte; the remaining faults act in answer.
    if (!active_.empty() && command_.size() == 1) {
        const Fault fault = active_.front().fault;
        if (fault == Fault::no_echo) {
            mute_ = true;
            return;
        }
        if (fault == Fault::bad_echo) {
            link.send({static_cast<uint8_t>(byte + 1)});
            mute_ = true;
            return;
        }
    }
    link.send({byte});

    // Lengths come from the first byte, so for example 52 hi lo finishes on its third byte.
    if (command_.size() == command_length(command_.front()))
        finish(link);
}

void CressiEdy::answer(Link &link, std::vector<uint8_t> bytes, bool trailer)
{
    // The trailer goes on before the faults apply, so short_answer's two bytes are the last data
    // byte and the trailer. A 128-byte read becomes 127 bytes, and 0C's lone trailer becomes
    // nothing.
    if (trailer)
        bytes.push_back(TRAILER);
    if (!active_.empty()) {
        switch (active_.front().fault) {
        case Fault::silence:
            return;
        case Fault::bad_trailer:
            if (trailer)
                bytes.back() = 0x46;
            break;
        case Fault::short_answer:
            bytes.resize(bytes.size() >= 2 ? bytes.size() - 2 : 0);
            break;
        default:
            break;
        }
    }
    link.send(bytes);
}

void CressiEdy::finish(Link &link)
{
    // The moved-from buffer is cleared so that the next byte starts a fresh command.
    const std::vector<uint8_t> command = std::move(command_);
    command_.clear();
    // Every whole command is recorded, answered or not.
    commands_.push_back(command);

    switch (command[0]) {
    case 0x41:
        // A command starting 41 that is not exactly "ABC" gets no answer.
        if (command[1] == 0x42 && command[2] == 0x43)
            answer(link, {0x01, 0x02, 0x03}, false);
        break;
    case 0x44:
        answer(link, {static_cast<uint8_t>(model_)}, false);
        break;
    case 0x0C:
        answer(link, {}, true);
        break;
    case 0x46:
        closed_ = true;
        break;
    case 0x52:
    case 0x45: {
        const bool archimede = model_ == 0x01;
        if ((command[0] == 0x45) != archimede || (command[0] == 0x45 && command[1] != 0x52))
            break; // the other model's read: no answer
        // For example, hi 1 and lo 2 give 0x2000 + 0x40 = 0x2040. Addresses wrap round the
        // memory's size.
        const unsigned int address = archimede ? command[2] * UNIT : (command[1] << 13 | command[2] << 5);
        const unsigned int packet = archimede ? 32 : 128;
        std::vector<uint8_t> bytes(packet);
        for (unsigned int i = 0; i < packet; ++i) {
            uint8_t b = memory_[(address + i) % memory_.size()];
            // Swaps the nibbles, so 0x3A is sent as 0xA3.
            if (archimede)
                b = static_cast<uint8_t>(b << 4 | b >> 4);
            bytes[i] = b;
        }
        // A read silenced by a fault still counts.
        reads_++;
        answer(link, std::move(bytes), true);
        break;
    }
    default:
        break;
    }
    // A fault lasts for one command only.
    active_.clear();
}

} // namespace qvsim
