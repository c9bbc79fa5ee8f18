/*
 * Simulates a dive computer that answers one-byte commands with packets made of the command with
 * bit 7 set, an ACK or NAK byte, a payload and a CRC-8 that leaves out the first byte. Downloads
 * take two steps. CMD_LOGBOOK or CMD_DIVE answers with the data's length and parks the data in
 * logbook_pending_ or dive_pending_. The matching block command then moves that data into stream_,
 * which send_block sends one block at a time. A host ACK advances to the next block, and a host
 * NAK repeats the current one.
 */
#include "sim/halcyon/halcyon_symbios.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <libquivelmarine/checksum.h>

#include <algorithm>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t CMD_STATUS = 0x01;
constexpr uint8_t CMD_LOGBOOK = 0x04;
constexpr uint8_t CMD_DIVE = 0x05;
constexpr uint8_t CMD_ACK = 0x06;
constexpr uint8_t CMD_SETTIME = 0x07;
constexpr uint8_t CMD_LOGBOOK_BLOCKS = 0x08;
constexpr uint8_t CMD_DIVE_BLOCKS = 0x09;
constexpr uint8_t CMD_NAK = 0x15;

constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
// Codes sent after NAK: a data command whose CRC fails, and a logbook or dive that is not
// available.
constexpr uint8_t CODE_BAD_CRC = 1;
constexpr uint8_t CODE_NOT_AVAILABLE = 5;

constexpr size_t ENTRY_SIZE = 32;
constexpr size_t STATUS_SIZE = 24;
// Upper bound for block_size_; each block also carries a two-byte header.
constexpr size_t BLOCK_DATA_MAX = 200;
constexpr uint64_t RESEND_DELAY = 1000; // ms, after a lost ACK

uint8_t crc8(const uint8_t *data, size_t size)
{
    return qv_checksum_crc8(data, size, 0, 0);
}

} // namespace

HalcyonSymbios::HalcyonSymbios(Identity identity, std::vector<Dive> dives)
    : identity_(identity), dives_(std::move(dives))
{
}

// Example: a status answer is 81 06, the 24 status bytes, and a CRC-8 over the 25 bytes after the
// first.
std::vector<uint8_t> HalcyonSymbios::packet(uint8_t command, uint8_t acknak, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> out;
    out.reserve(payload.size() + 3);
    out.push_back(static_cast<uint8_t>(command | 0x80));
    out.push_back(acknak);
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(crc8(out.data() + 1, out.size() - 1));
    return out;
}

std::vector<uint8_t> HalcyonSymbios::logbook() const
{
    // padding_ bytes of 0xEE come first, then one 32-byte entry per dive in dives_ order,
    // unavailable dives included.
    std::vector<uint8_t> out(padding_, 0xEE);
    for (const Dive &dive : dives_) {
        std::vector<uint8_t> entry(ENTRY_SIZE, 0);
        // The bytes the host does not read: the record size, a marker.
        bytes::put32_le(entry, 0, static_cast<uint32_t>(dive.data.size()));
        entry[8] = 0xA5;
        bytes::put16_le(entry, 16, dive.number);
        std::copy(dive.fingerprint.begin(), dive.fingerprint.end(), entry.begin() + 20);
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

void HalcyonSymbios::answer(Link &link, uint8_t command, const std::vector<uint8_t> &payload,
                            std::optional<FaultPlan> fault)
{
    // Outside a stream, a lost ACK just drops the answer.
    if (fault && (fault->fault == Fault::silence || fault->fault == Fault::lost_ack))
        return;
    std::vector<uint8_t> out = fault && fault->fault == Fault::nak ? packet(command, NAK, {fault->code})
                                                                    : packet(command, ACK, payload);
    if (fault && fault->fault == Fault::bad_crc)
        out.back() ^= 0x5A;
    link.send(out);
}

void HalcyonSymbios::send_block(Link &link)
{
    Stream &s = *stream_;
    const size_t begin = s.block * block_size_;
    const size_t end = std::min(s.data.size(), begin + block_size_);
    // Blocks are numbered from 1 in the low 15 bits, and bit 15 marks the last. Example: 450 bytes
    // in 200-byte blocks carry headers 1, 2 and 0x8003 with 200, 200 and 50 bytes.
    unsigned int header = static_cast<unsigned int>((s.block + 1) % 0x8000);
    if (s.block + 1 == s.blocks)
        header |= 0x8000;
    std::vector<uint8_t> payload;
    bytes::push16_le(payload, header);
    // Empty data still makes one block, sent as its header alone.
    payload.insert(payload.end(), s.data.begin() + static_cast<long>(std::min(begin, s.data.size())),
                   s.data.begin() + static_cast<long>(end));

    std::optional<FaultPlan> fault;
    // The stream's fault strikes only its chosen block, while times is above zero. A lost ACK is
    // kept for the ACK handler instead of being counted down.
    if (s.fault && s.fault->block == s.block && s.fault->times > 0) {
        fault = s.fault;
        if (s.fault->fault != Fault::lost_ack && --s.fault->times == 0)
            s.fault.reset();
    }
    if (fault && fault->fault == Fault::silence) {
        // With the stream gone, later ACKs and NAKs from the host go unanswered.
        stream_.reset(); // the device has gone quiet
        return;
    }
    // A lost ACK strikes when the ACK of this block comes in.
    answer(link, s.command, payload, fault && fault->fault == Fault::lost_ack ? std::nullopt : fault);
}

// Each call is taken as one whole command; nothing is buffered between calls.
void HalcyonSymbios::on_receive(Link &link, const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    const uint8_t command = data[0];
    commands_.push_back(command);
    const std::vector<uint8_t> args(data + 1, data + size);

    // The commands with data end in a CRC over the data.
    if (command == CMD_DIVE || command == CMD_SETTIME) {
        const size_t expected = command == CMD_DIVE ? 2 : 6;
        // A dive number needs 2 data bytes and a clock 6, each followed by one CRC byte over them;
        // any other length is refused as well.
        if (args.size() != expected + 1 || crc8(args.data(), expected) != args.back()) {
            link.send(packet(command, NAK, {CODE_BAD_CRC}));
            return;
        }
    }

    switch (command) {
    case CMD_ACK:
        if (!stream_)
            return;
        // The block is not advanced. send_block resends it after RESEND_DELAY, unless the stream
        // is gone by then.
        if (stream_->fault && stream_->fault->fault == Fault::lost_ack && stream_->fault->block == stream_->block) {
            // The ACK never reached the device: it sends the block again.
            stream_->fault.reset();
            link.call_after(RESEND_DELAY, [this](Link &l) {
                if (stream_)
                    send_block(l);
            });
            return;
        }
        // The ACK of the last block ends the stream.
        if (++stream_->block >= stream_->blocks) {
            stream_.reset();
            return;
        }
        send_block(link);
        return;
    case CMD_NAK:
        if (!stream_)
            return;
        // The block's fault can strike again on the resend if its times are not used up.
        block_naks_++;
        send_block(link);
        return;
    default:
        break;
    }

    // Host ACKs and NAKs and data commands with a bad CRC never reach this point, so they use up
    // no planned fault; unknown commands do use one up.
    const auto fault = take_planned(faults_, counts_, command);
    switch (command) {
    case CMD_STATUS: {
        std::vector<uint8_t> status(STATUS_SIZE, 0);
        bytes::put32_le(status, 0, identity_.serial);
        status[4] = identity_.hardware;
        status[5] = identity_.model;
        status[6] = identity_.bt_major;
        status[7] = identity_.bt_minor;
        bytes::put16_le(status, 8, identity_.battery);
        bytes::put16_le(status, 10, identity_.pressure);
        std::copy(identity_.firmware.begin(), identity_.firmware.end(), status.begin() + 16);
        answer(link, command, status, fault);
        return;
    }
    case CMD_LOGBOOK: {
        // The fault taken above is used up even though this NAK ignores it.
        if (!logbook_available_) {
            link.send(packet(command, NAK, {CODE_NOT_AVAILABLE}));
            return;
        }
        // Built now and kept for the block command; the answer carries only the listing's length,
        // as four little-endian bytes.
        logbook_pending_ = logbook();
        answer(link, command, bytes::le32_bytes(static_cast<uint32_t>(logbook_pending_->size())), fault);
        return;
    }
    case CMD_DIVE: {
        // args holds exactly three bytes here, because of the CRC check above.
        const unsigned int number = args[0] | args[1] << 8;
        requested_.push_back(number);
        // Serves the first dive with this number that is marked available; the number is logged
        // even when it is refused.
        const auto dive = std::find_if(dives_.begin(), dives_.end(),
                                       [number](const Dive &d) { return d.number == number && d.available; });
        if (dive == dives_.end()) {
            link.send(packet(command, NAK, {CODE_NOT_AVAILABLE}));
            return;
        }
        dive_pending_ = dive->data;
        answer(link, command, bytes::le32_bytes(static_cast<uint32_t>(dive->data.size())), fault);
        return;
    }
    case CMD_LOGBOOK_BLOCKS:
    case CMD_DIVE_BLOCKS: {
        std::optional<std::vector<uint8_t>> &pending =
            command == CMD_LOGBOOK_BLOCKS ? logbook_pending_ : dive_pending_;
        // With no earlier length request there is no answer. Pending data is used only once, so a
        // repeated block command also gets none.
        if (!pending)
            return;
        Stream s;
        s.command = command;
        s.data = std::move(*pending);
        pending.reset();
        block_size_ = std::clamp<size_t>(block_size_, 1, BLOCK_DATA_MAX);
        // Rounds up: 450 bytes in 200-byte blocks give 3.
        s.blocks = std::max<size_t>(1, (s.data.size() + block_size_ - 1) / block_size_);
        // The command's fault travels with the stream and send_block applies it to one block; a
        // new block command replaces any stream still running.
        s.fault = fault;
        stream_ = std::move(s);
        send_block(link);
        return;
    }
    case CMD_SETTIME: {
        std::array<uint8_t, 6> clock{};
        std::copy_n(args.begin(), 6, clock.begin());
        clocks_.push_back(clock);
        answer(link, command, {}, fault);
        return;
    }
    // Unknown commands get no reply.
    default:
        return;
    }
}

} // namespace qvsim
