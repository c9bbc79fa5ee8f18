/*
 * Builds and serves the memory image of a simulated dive computer. build_image lays out a header
 * block, a logbook of identity bytes, profile start pointers and a profile ring that wraps;
 * make_version packs a name and a serial number. on_receive reads each incoming byte as a command
 * and walks memory in 256-byte blocks after an 'R'. Every reply goes through answer, which appends
 * a checksum to full blocks and applies any injected fault plan. counts_ records how often each
 * command arrived, and both the fault plans and command_count read it.
 */
#include "sim/diverite/diverite_nitekq.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

constexpr size_t BLOCK = 256;
constexpr unsigned int BLOCKS = 128;
constexpr size_t ID_SIZE = 6;
constexpr size_t LOGBOOK = 1056;
constexpr size_t POINTERS = 1156;
constexpr size_t EOP = 1254;
constexpr size_t TRUNCATION = 100;
constexpr uint64_t ANSWER_DELAY_MS = 5;

} // namespace

std::vector<uint8_t> DiveriteNitekQ::build_image(const std::vector<std::vector<uint8_t>> &dives, unsigned int start)
{
    // A start of 0 selects the ring's first address, 1000.
    if (start == 0)
        start = RING_BEGIN;
    if (start < RING_BEGIN || start >= RING_END)
        throw std::invalid_argument("profile start outside the ring");

    std::vector<uint8_t> image(IMAGE_SIZE, 0x00);
    // The header block: a name the host does not decode.
    const char name[] = "NITEK Q";
    for (size_t i = 0; name[i] != '\0'; ++i)
        image[i] = static_cast<uint8_t>(name[i]);

    // Only the newest SLOTS dives are stored: with 12 dives, first is 2 and dives 0 and 1 are left
    // out.
    const size_t first = dives.size() > SLOTS ? dives.size() - SLOTS : 0;
    size_t total = 0;
    for (size_t i = first; i < dives.size(); ++i) {
        if (dives[i].size() < ID_SIZE)
            throw std::invalid_argument("a NiTek Q record starts with its 6 identity bytes");
        total += dives[i].size() - ID_SIZE;
    }
    // An exact fill of the 31768-byte ring is rejected too, because the end pointer would then
    // equal the oldest kept profile's start.
    if (total >= RING_END - RING_BEGIN)
        throw std::invalid_argument("the profiles do not fit the ring");

    unsigned int address = start;
    for (size_t i = first; i < dives.size(); ++i) {
        const size_t slot = dives.size() - 1 - i; // newest in slot 0
        for (size_t k = 0; k < ID_SIZE; ++k)
            image[LOGBOOK + slot * ID_SIZE + k] = dives[i][k];
        // Slots without a dive keep zero identity and pointer bytes.
        bytes::put16_be(image, POINTERS + 2 * slot, address);
        for (size_t k = ID_SIZE; k < dives[i].size(); ++k) {
            image[BLOCK + address] = dives[i][k];
            // After address 32767 comes 1000, so a profile can continue at the ring's start.
            address = address + 1 == RING_END ? RING_BEGIN : address + 1;
        }
    }
    // The end pointer is the address just after the newest profile's last byte.
    bytes::put16_be(image, EOP, address);
    return image;
}

std::array<uint8_t, 32> DiveriteNitekQ::make_version(uint32_t serial)
{
    std::array<uint8_t, 32> version{};
    const char name[] = "NITEKQ V2.04";
    // Only the first 10 characters fit before the serial at offset 10; bytes 14 to 31 stay zero.
    for (size_t i = 0; i < 10 && name[i] != '\0'; ++i)
        version[i] = static_cast<uint8_t>(name[i]);
    bytes::put32_be(version.data() + 10, serial);
    return version;
}

DiveriteNitekQ::DiveriteNitekQ(std::vector<uint8_t> image, std::array<uint8_t, 32> version)
    : image_(std::move(image)), version_(version)
{
    if (image_.size() != IMAGE_SIZE)
        throw std::invalid_argument("a NiTek Q memory image holds 33024 bytes");
}

void DiveriteNitekQ::on_receive(Link &link, const uint8_t *data, size_t size)
{
    // In strict mode, a whole write that arrives with other line settings is dropped, and its
    // commands are not counted.
    if (strict_) {
        const LineSettings settings = link.settings();
        if (settings.baudrate != 9600 || settings.databits != 8 || settings.parity != QV_PARITY_NONE ||
            settings.stopbits != QV_STOPBITS_ONE)
            return;
    }

    for (size_t i = 0; i < size; ++i) {
        const uint8_t command = data[i];
        switch (command) {
        case 'H':
            answer(link, command, std::vector<uint8_t>(version_.begin(), version_.end()));
            break;
        case 'U': {
            std::vector<uint8_t> block(image_.begin(), image_.begin() + BLOCK);
            answer(link, command, std::move(block));
            break;
        }
        // Unanswered commands are counted here; answered ones pass counts_ to take_planned inside
        // answer.
        case 'R':
            counts_[command]++;
            started_ = true;
            block_ = 0;
            break;
        case 'B': {
            // A refused 'B' is still counted but gets no answer.
            if (!started_ || block_ >= BLOCKS) {
                counts_[command]++;
                break;
            }
            // Block n starts at image offset 256 + 256n, which is memory address 256n; block 127
            // ends at 33024, the end of the image.
            const size_t offset = BLOCK + block_ * BLOCK;
            block_++;
            answer(link, command,
                   std::vector<uint8_t>(image_.begin() + static_cast<ptrdiff_t>(offset),
                                        image_.begin() + static_cast<ptrdiff_t>(offset + BLOCK)));
            break;
        }
        case 'D':
            counts_[command]++;
            // block_ is kept, so blocks_sent still reports the finished transfer after 'D'.
            disconnected_ = true;
            started_ = false;
            break;
        default:
            break;
        }
    }
}

// Sends bytes (a block gets its two check bytes, the 16-bit big-endian sum)
// unless a fault plan strikes this command.
void DiveriteNitekQ::answer(Link &link, uint8_t command, std::vector<uint8_t> bytes)
{
    // Only 256-byte replies (the header and memory blocks) get check bytes; the 32-byte version
    // does not. The sum always fits 16 bits, since 256 × 255 = 65280.
    if (bytes.size() == BLOCK) {
        unsigned int sum = 0;
        for (uint8_t byte : bytes)
            sum += byte;
        bytes.push_back(static_cast<uint8_t>(sum >> 8));
        bytes.push_back(static_cast<uint8_t>(sum));
    }

    const auto plan = take_planned(faults_, counts_, command);
    if (plan) {
        switch (plan->fault) {
        case Fault::silence:
            return;
        case Fault::truncated:
            // A 258-byte block keeps 158 bytes and loses its check bytes; a reply of 100 bytes or
            // fewer, such as the version, becomes empty but is still sent.
            bytes.resize(bytes.size() > TRUNCATION ? bytes.size() - TRUNCATION : 0);
            break;
        }
    }
    link.send_after(ANSWER_DELAY_MS, std::move(bytes));
}

} // namespace qvsim
