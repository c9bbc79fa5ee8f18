/*
 * Simulates the dive computer's side of its serial cable. on_receive gathers incoming bytes into
 * input_ and cuts out whole frames using their length field. handle checks each frame's XOR
 * checksum, echoes it on the D9 cable, logs it, then reads or writes memory_ or records a clock
 * set or reset, and builds the reply. answer applies any fault planned for that command, which
 * handle takes from faults_ and counts_ through take_planned, and schedules the reply on the link
 * after a delay. The memory image is either given by the caller or made by build_image, which lays
 * the dives into the profile ring and fills in the logbook header.
 */
#include "sim/suunto/suunto_d9.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

// Only these five bytes can start a frame; on_receive treats any other leading byte as noise and
// drops it.
constexpr uint8_t CMD_READ = 0x05;
constexpr uint8_t CMD_WRITE = 0x06;
constexpr uint8_t CMD_VERSION = 0x0F;
constexpr uint8_t CMD_CLOCK = 0x10;
constexpr uint8_t CMD_RESET_MAXDEPTH = 0x20;

// Start of the logbook header, four LE16 words written at the end of build_image.
constexpr unsigned int LOGBOOK_ADDRESS = 0x0190;
// Each record is preceded by two LE16 addresses: the previous record, then the next.
constexpr unsigned int LINK_SIZE = 4;

// The longest command the device takes: a write of 120 bytes.
constexpr size_t MAX_LENGTH = 123;

// How long the device takes to answer once it has the whole command.
constexpr uint64_t PROCESSING_MS = 5;

// SLOW is also the speed used to work out how long a command takes to cross the Vyper 2 cable.
constexpr unsigned int SLOW = 9600;
constexpr unsigned int FAST = 115200;

bool is_command(uint8_t byte)
{
    return byte == CMD_READ || byte == CMD_WRITE || byte == CMD_VERSION || byte == CMD_CLOCK ||
           byte == CMD_RESET_MAXDEPTH;
}

// A frame is valid when the XOR of all but its last byte equals the last byte; for the version
// command 0F 00 00 that XOR is 0F.
uint8_t xor_of(const uint8_t *data, size_t size)
{
    uint8_t x = 0;
    for (size_t i = 0; i < size; ++i)
        x ^= data[i];
    return x;
}

// Puts the length field and the checksum of a reply in place.
void seal(std::vector<uint8_t> &reply)
{
    // For a version reply 0F 00 00 plus 4 payload bytes, the size is 7, so the length is 4 and the
    // header becomes 0F 00 04 before the checksum is appended.
    const size_t length = reply.size() - 3; // after the length field, before the checksum to come
    reply[1] = static_cast<uint8_t>((length >> 8) & 0xFF);
    reply[2] = static_cast<uint8_t>(length & 0xFF);
    reply.push_back(xor_of(reply.data(), reply.size()));
}

// Moves a forward by delta inside [begin, end) and wraps at end. With the 32 KiB ring (0x019A to
// 0x7FFE), a=0x7FFC and delta=4 give offset (0x7E62+4) % 0x7E64 = 2, which is address 0x019C.
unsigned int ring_inc(unsigned int a, unsigned int delta, unsigned int begin, unsigned int end)
{
    const unsigned int len = end - begin;
    return begin + (a - begin + delta % len) % len;
}

// The models of the D9 family with the larger memory.
bool large_memory(uint8_t model)
{
    // Inclusive range; layout_of and the default line speed both depend on it.
    return model >= 0x19 && model <= 0x20;
}

} // namespace

SuuntoD9::Layout SuuntoD9::layout_of(uint8_t model)
{
    // Only a model that is both on the D9 cable and in the large-memory range gets the 64 KiB
    // layout; a large-range model number on the Vyper 2 cable stays at 32 KiB.
    if (cable_of(model) == Cable::d9 && large_memory(model))
        return {0x10000, 0x24, 0x019A, 0xEBF0};
    return {0x8000, 0x23, 0x019A, 0x7FFE};
}

SuuntoD9::Cable SuuntoD9::cable_of(uint8_t model)
{
    switch (model) {
    case 0x10: // Vyper 2
    case 0x11: // Cobra 2
    case 0x13: // Vyper Air
    case 0x14: // Cobra 3
    case 0x15: // HelO2
        return Cable::vyper2;
    default:
        return Cable::d9;
    }
}

std::vector<uint8_t> SuuntoD9::build_image(const Identity &identity, const std::vector<std::vector<uint8_t>> &dives,
                                           unsigned int start, Placement *placement)
{
    const Layout layout = layout_of(identity.model);
    const unsigned int rb_size = layout.rb_end - layout.rb_begin;
    if (start == 0)
        start = layout.rb_begin;
    if (start < layout.rb_begin || start >= layout.rb_end)
        throw std::invalid_argument("dive start outside the profile ring");

    // Memory outside the ring stays zero, while the ring is filled with 0xFF so that space no dive
    // uses reads as erased.
    std::vector<uint8_t> memory(layout.memsize, 0x00);
    std::fill(memory.begin() + layout.rb_begin, memory.begin() + layout.rb_end, 0xFF);

    const uint32_t serial = identity.serial;
    // Each byte holds two decimal digits; 12345678 is stored as 12, 34, 56, 78.
    memory[layout.serial + 0] = static_cast<uint8_t>(serial / 1000000 % 100);
    memory[layout.serial + 1] = static_cast<uint8_t>(serial / 10000 % 100);
    memory[layout.serial + 2] = static_cast<uint8_t>(serial / 100 % 100);
    memory[layout.serial + 3] = static_cast<uint8_t>(serial % 100);

    // The newest dives that fit, oldest first.
    size_t first = dives.size();
    size_t total = 0;
    // Walks back from the newest dive and keeps dives while they fit together with their link
    // bytes. The first dive that does not fit ends the walk, so every dive older than it is
    // dropped too. When the kept records fill the ring exactly, pos wraps back to start.
    while (first > 0 && total + dives[first - 1].size() + LINK_SIZE <= rb_size) {
        total += dives[first - 1].size() + LINK_SIZE;
        first--;
    }

    auto put = [&](unsigned int address, uint8_t byte) { memory[address] = byte; };

    unsigned int pos = start;
    // The oldest kept record's previous pointer is the ring's first address.
    unsigned int prev = layout.rb_begin;
    // With no dives kept, the header's newest, next-free and oldest words all hold start, and
    // count is 0.
    unsigned int last = start;
    for (size_t i = first; i < dives.size(); ++i) {
        const std::vector<uint8_t> &dive = dives[i];
        const unsigned int address = pos;
        // Computed before the record is written, this points just past the record, which is where
        // the following record starts; the newest record points at the free space.
        const unsigned int next =
            ring_inc(address, static_cast<unsigned int>(dive.size() + LINK_SIZE), layout.rb_begin, layout.rb_end);
        // Both pointers are stored low byte first.
        const uint8_t links[LINK_SIZE] = {static_cast<uint8_t>(prev & 0xFF), static_cast<uint8_t>(prev >> 8),
                                          static_cast<uint8_t>(next & 0xFF), static_cast<uint8_t>(next >> 8)};
        for (uint8_t byte : links) {
            put(pos, byte);
            pos = ring_inc(pos, 1, layout.rb_begin, layout.rb_end);
        }
        for (uint8_t byte : dive) {
            put(pos, byte);
            pos = ring_inc(pos, 1, layout.rb_begin, layout.rb_end);
        }
        prev = address;
        last = address;
    }

    const unsigned int count = static_cast<unsigned int>(dives.size() - first);
    bytes::put16_le(memory, LOGBOOK_ADDRESS + 0, last);
    bytes::put16_le(memory, LOGBOOK_ADDRESS + 2, count);
    bytes::put16_le(memory, LOGBOOK_ADDRESS + 4, pos);
    bytes::put16_le(memory, LOGBOOK_ADDRESS + 6, start);

    if (placement != nullptr)
        *placement = {start, last, pos, count};
    return memory;
}

SuuntoD9::SuuntoD9(const Identity &identity, std::vector<uint8_t> memory)
    : identity_(identity), cable_(cable_of(identity.model)), layout_(layout_of(identity.model)),
      memory_(std::move(memory))
{
    // Both constructors pass through this check, including images that build_image produced.
    if (memory_.size() != layout_.memsize)
        throw std::invalid_argument("the memory image must hold " + std::to_string(layout_.memsize) + " bytes");
    // Zero means the model's own speed; an explicit baudrate is kept even on the Vyper 2 cable,
    // where on_receive ignores it.
    if (identity_.baudrate == 0)
        identity_.baudrate = cable_ == Cable::d9 && large_memory(identity.model) ? FAST : SLOW;
}

SuuntoD9::SuuntoD9(const Identity &identity, const std::vector<std::vector<uint8_t>> &dives, unsigned int start)
    : SuuntoD9(identity, build_image(identity, dives, start))
{
}

void SuuntoD9::inject(const FaultPlan &plan)
{
    faults_.push_back(plan);
}

bool SuuntoD9::line_ok(const Link &link) const
{
    const LineSettings settings = link.settings();
    // Only the DTR line is checked here; the RTS direction is checked when the reply is due to be
    // sent.
    return link.lines().dtr && settings.databits == 8 && settings.parity == QV_PARITY_NONE &&
           settings.stopbits == QV_STOPBITS_ONE && settings.flowcontrol == QV_FLOWCONTROL_NONE;
}

void SuuntoD9::on_receive(Link &link, const uint8_t *data, size_t size)
{
    // Without power (or at the wrong framing) nothing gets through, not
    // even the echo.
    if (strict_ && !line_ok(link))
        return;

    // At another line speed the device hears noise; the D9 interface still
    // echoes what it is sent.
    const unsigned int baudrate = link.settings().baudrate;
    // The Vyper 2 cable always expects SLOW, whatever identity_.baudrate holds.
    const unsigned int expected = cable_ == Cable::d9 ? identity_.baudrate : SLOW;
    // A link speed of 0 is not compared against the expected speed.
    if (baudrate != 0 && baudrate != expected) {
        if (cable_ == Cable::d9)
            link.send(data, size);
        return;
    }

    // input_ persists across calls, so a frame that arrives split over several receives is put
    // back together.
    input_.insert(input_.end(), data, data + size);
    while (!input_.empty()) {
        // Not the start of a command: echoed and dropped.
        if (!is_command(input_[0])) {
            if (cable_ == Cable::d9)
                link.send(input_.data(), 1);
            input_.erase(input_.begin());
            continue;
        }
        // At least three bytes are needed before the length field can be read.
        if (input_.size() < 3)
            return;
        const size_t length = static_cast<size_t>(input_[1]) << 8 | input_[2];
        // An impossible length means byte 0 was not a real frame start, so only that byte is
        // dropped and framing tries again from the next byte.
        if (length > MAX_LENGTH) {
            if (cable_ == Cable::d9)
                link.send(input_.data(), 1);
            input_.erase(input_.begin());
            continue;
        }
        if (input_.size() < length + 4)
            return;

        // A frame is length + 4 bytes: the command byte, two length bytes, the payload and the
        // checksum.
        std::vector<uint8_t> command(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(length + 4));
        input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(length + 4));
        handle(link, command);
    }
}

void SuuntoD9::handle(Link &link, const std::vector<uint8_t> &command)
{
    // A planned fault is looked up only for frames whose checksum is valid.
    const bool valid = xor_of(command.data(), command.size() - 1) == command.back();
    std::optional<FaultPlan> fault;
    if (valid)
        fault = take_planned(faults_, counts_, command[0]);

    if (cable_ == Cable::d9) {
        // The whole frame is echoed, even when its checksum is bad. bad_echo flips bit 0x10 of the
        // middle byte, which is index 2 of a 4-byte version command.
        std::vector<uint8_t> echo = command;
        if (fault && fault->fault == Fault::bad_echo)
            echo[echo.size() / 2] ^= 0x10;
        link.send(echo);
    }

    // A garbled command is ignored.
    if (!valid)
        return;
    // A frame is logged before its size is checked, so an ill-sized but valid frame appears in
    // commands_ yet gets no reply.
    commands_.push_back({command, link.lines(), link.now()});

    const uint8_t cmd = command[0];
    // The two zero bytes are placeholders that seal overwrites with the real length.
    std::vector<uint8_t> reply = {cmd, 0x00, 0x00};
    switch (cmd) {
    case CMD_VERSION:
        if (command.size() != 4)
            return;
        reply.push_back(identity_.model);
        reply.push_back(static_cast<uint8_t>((identity_.firmware >> 16) & 0xFF));
        reply.push_back(static_cast<uint8_t>((identity_.firmware >> 8) & 0xFF));
        reply.push_back(static_cast<uint8_t>(identity_.firmware & 0xFF));
        break;
    case CMD_READ: {
        if (command.size() != 7)
            return;
        // The address is big-endian. n is not capped here, and reads wrap modulo the memory size.
        // The reply repeats hi, lo and n.
        const unsigned int address = static_cast<unsigned int>(command[3]) << 8 | command[4];
        const unsigned int n = command[5];
        reply.insert(reply.end(), command.begin() + 3, command.begin() + 6);
        for (unsigned int i = 0; i < n; ++i)
            reply.push_back(memory_[(address + i) % memory_.size()]);
        break;
    }
    case CMD_WRITE: {
        // n must equal the data length; 06 00 05 hi lo 02 d0 d1 xor is 9 bytes, and 9 - 7 = 2.
        if (command.size() < 7 || command[5] != command.size() - 7)
            return;
        const unsigned int address = static_cast<unsigned int>(command[3]) << 8 | command[4];
        Write write = {address, std::vector<uint8_t>(command.begin() + 6, command.end() - 1)};
        for (size_t i = 0; i < write.data.size(); ++i)
            memory_[(address + i) % memory_.size()] = write.data[i];
        writes_.push_back(std::move(write));
        reply.insert(reply.end(), command.begin() + 3, command.begin() + 6);
        break;
    }
    case CMD_CLOCK:
        if (command.size() != 11)
            return;
        // The year arrives big-endian in bytes 3 and 4.
        clock_sets_.push_back({command[3] << 8 | command[4], command[5], command[6], command[7], command[8],
                               command[9]});
        reply.push_back(0x01);
        break;
    case CMD_RESET_MAXDEPTH:
        if (command.size() != 4)
            return;
        // The reply has no payload, so after sealing it is 20 00 00 20.
        maxdepth_resets_++;
        break;
    default:
        return;
    }
    seal(reply);
    answer(link, command, std::move(reply), fault);
}

void SuuntoD9::answer(Link &link, const std::vector<uint8_t> &command, std::vector<uint8_t> reply,
                      const std::optional<FaultPlan> &fault)
{
    // Faults that change the reply's content first remove the checksum, then reseal, so the length
    // and checksum match the altered reply. overlong_answer adds a 0x00 payload byte and the
    // length grows by one.
    if (fault) {
        switch (fault->fault) {
        case Fault::bad_checksum:
            reply.back() ^= 0xFF;
            break;
        case Fault::silence:
            return;
        case Fault::short_answer:
            // Removing the last byte also removes the checksum, leaving a reply that is one byte
            // short.
            reply.pop_back();
            break;
        case Fault::overlong_answer:
            reply.pop_back();
            reply.push_back(0x00);
            seal(reply);
            break;
        case Fault::wrong_header:
            reply.pop_back();
            reply[0] ^= 0x40;
            seal(reply);
            break;
        case Fault::wrong_parameters:
            // reply[4] is the low address byte of the read or write reply. For other commands,
            // this fault leaves the reply intact.
            if (reply[0] == CMD_READ || reply[0] == CMD_WRITE) {
                reply.pop_back();
                reply[4] ^= 0x01;
                seal(reply);
            }
            break;
        case Fault::bad_echo:
            break;
        case Fault::refuse:
            // The clock's status byte sits at index 3.
            if (reply[0] != CMD_CLOCK)
                return;
            reply.pop_back();
            reply[3] = 0x00;
            seal(reply);
            break;
        }
    }

    // The answer comes once the command is in: on the Vyper 2 cable after
    // the command has crossed the line at 9600 baud (10 bits a byte).
    uint64_t delay = PROCESSING_MS;
    // Delay for a 7-byte read on the Vyper 2 cable: ceil(70000 / 9600) = 8 ms, plus 5 ms of
    // processing, gives 13 ms.
    if (cable_ == Cable::vyper2)
        delay += (command.size() * 10 * 1000 + SLOW - 1) / SLOW;

    // The callback holds this, so the device must outlive any reply still pending.
    link.call_after(delay, [this, reply = std::move(reply)](Link &l) {
        // While the host still transmits, the answer is lost: RTS high on
        // the Vyper 2 cable, low on the D9 cable.
        if (strict_ && l.lines().rts == (cable_ == Cable::vyper2))
            return;
        // RTS is sampled when the reply is due, not when the command arrived.
        l.send(reply);
    });
}

} // namespace qvsim
