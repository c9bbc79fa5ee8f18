/*
 * Simulates the dive computer's framed serial protocol. on_receive gathers the host's bytes in
 * input_, cuts out requests whose CRC checks, and passes each payload to handle, which asks answer
 * for data or an error code, applies any planned fault and sends the framed reply. answer chooses
 * its command bytes and its header, record and packet sizes from the model and firmware numbers.
 * It remembers in selected_ the dive of the last good header request, so that sample requests read
 * from that dive. After an accepted boot-loader request, mode_ leaves normal and boot_receive
 * takes over the same buffer.
 */
#include "sim/divesystem/divesystem_idive.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <algorithm>
#include <utility>

namespace qvsim {

namespace {

// Every frame in either direction begins with this byte; on_receive discards anything before it.
constexpr uint8_t START = 0x55;
// The last payload byte of a successful answer; a failed one carries an error code followed by NAK
// instead.
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;

// Model numbers above this use the newer command bytes, the 54-byte header and the 26-byte
// identify answer.
constexpr unsigned int GENERATION_LIMIT = 32;
// With a newer-generation model and a firmware number above this, one sample request returns three
// 64-byte records instead of one.
constexpr uint32_t FIRMWARE_LIMIT = 39999999;

// Error codes, sent just before the NAK byte.
constexpr int NAK_UNKNOWN = 0x10;
constexpr int NAK_OLD_CLOCK = 0x20;
constexpr int NAK_UNREADABLE = 0x5F;
constexpr int NAK_NODIVES = 0x58;
constexpr int NAK_BUSY = 0x60;

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF.
unsigned int crc16(const uint8_t *data, size_t size)
{
    unsigned int crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        // Each byte is folded into the top eight bits and then shifted out bit by bit; the 0xFFFF
        // masks keep the value at 16 bits, since unsigned int is wider.
        crc ^= static_cast<unsigned int>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

} // namespace

DivesystemIdive::DivesystemIdive(unsigned int model, uint32_t firmware, uint32_t serial,
                                 std::vector<std::vector<uint8_t>> dives, unsigned int first)
    : model_(model), firmware_number_(firmware), serial_(serial), dives_(std::move(dives)), first_(first)
{
}

// The length is one byte, so a payload must stay under 256 bytes; the largest answer here is 194
// (command, three 64-byte records, ACK). Example: payload 10 ED becomes 55 02 10 ED, then the CRC
// of those four bytes, high byte first.
std::vector<uint8_t> DivesystemIdive::frame(const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> out;
    out.reserve(payload.size() + 4);
    out.push_back(START);
    out.push_back(static_cast<uint8_t>(payload.size()));
    for (uint8_t byte : payload)
        out.push_back(byte);
    const unsigned int crc = crc16(out.data(), out.size());
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc));
    return out;
}

// received_ keeps every byte for inspection, while input_ is the working buffer that parsing
// consumes.
void DivesystemIdive::on_receive(Link &link, const uint8_t *data, size_t size)
{
    received_.insert(received_.end(), data, data + size);
    input_.insert(input_.end(), data, data + size);
    if (mode_ != Mode::normal) {
        boot_receive(link);
        return;
    }
    for (;;) {
        while (!input_.empty() && input_[0] != START)
            input_.erase(input_.begin());
        if (input_.size() < 2)
            return;
        // Start, length, payload and two CRC bytes: a length byte of 3 gives 7.
        const size_t total = 2 + input_[1] + 2;
        if (input_.size() < total)
            return;
        std::vector<uint8_t> packet(input_.begin(), input_.begin() + static_cast<long>(total));
        const unsigned int crc = crc16(packet.data(), total - 2);
        // A 55 byte can also occur inside other data, so a bad CRC or an empty payload drops only
        // that byte and the search resumes. The zero-length rule also guarantees that handle gets
        // a first byte.
        if ((static_cast<unsigned int>(packet[total - 2]) << 8 | packet[total - 1]) != crc || packet[1] == 0) {
            // Not a request: skip the start byte and look again.
            input_.erase(input_.begin());
            continue;
        }
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(total));
        handle(link, std::vector<uint8_t>(packet.begin() + 2, packet.end() - 2));
        // Bytes that followed the boot-loader request in the same chunk are dropped, not passed to
        // boot_receive.
        if (mode_ != Mode::normal) {
            input_.clear();
            return;
        }
    }
}

// Returns the answer's data, or sets nak to an error code and returns nothing. An empty return
// with nak untouched means a bare ACK, as for the clock and the boot-loader request.
std::vector<uint8_t> DivesystemIdive::answer(const std::vector<uint8_t> &request, int &nak)
{
    const bool ix3m = model_ > GENERATION_LIMIT;
    // Example: model 0x21 with firmware 40000000 gives per 3 and rsize 64; with firmware 30000000
    // it gives per 1 and rsize 54.
    const unsigned int per = ix3m && firmware_number_ > FIRMWARE_LIMIT ? 3 : 1;
    const size_t rsize = ix3m ? (per == 3 ? 64 : 54) : 42;
    const size_t hsize = ix3m ? 54 : 50;
    const uint8_t cmd_identify = ix3m ? 0x11 : 0x10;
    const uint8_t cmd_range = ix3m ? 0x78 : 0x98;
    const uint8_t cmd_header = ix3m ? 0x79 : 0xA0;
    const uint8_t cmd_samples = ix3m ? 0x7A : 0xA8;
    const uint8_t command = request[0];

    if (command == cmd_identify && request.size() == 2 && request[1] == 0xED) {
        std::vector<uint8_t> out(ix3m ? 26 : 10, 0);
        bytes::put16_le(out, 0, model_);
        bytes::put32_le(out, 2, firmware_number_);
        bytes::put32_le(out, 6, serial_);
        return out;
    }
    if (command == cmd_range && request.size() == 2 && request[1] == 0x8D) {
        if (dives_.empty()) {
            nak = NAK_NODIVES;
            return {};
        }
        std::vector<uint8_t> out(4, 0);
        bytes::put16_le(out, 0, first_);
        bytes::put16_le(out, 2, first_ + static_cast<unsigned int>(dives_.size()) - 1);
        return out;
    }
    if (command == cmd_header && request.size() == 3) {
        const unsigned int n = request[1] | request[2] << 8;
        // Logged before the range check, so refused numbers appear in headers() too.
        headers_.push_back(n);
        // n < first_ is tested first so that n - first_ cannot wrap around.
        if (n < first_ || n - first_ >= dives_.size()) {
            nak = NAK_UNKNOWN;
            return {};
        }
        // A refused header leaves the previous dive selected.
        selected_ = n - first_;
        const std::vector<uint8_t> &dive = dives_[selected_];
        std::vector<uint8_t> out(hsize, 0);
        std::copy_n(dive.begin(), std::min(hsize, dive.size()), out.begin());
        return out;
    }
    if (command == cmd_samples && request.size() == 3) {
        const unsigned int k = request[1] | request[2] << 8;
        // selected_ starts at SIZE_MAX, so samples asked for before any valid header are refused;
        // k counts from 1.
        if (k == 0 || selected_ >= dives_.size()) {
            nak = NAK_UNKNOWN;
            return {};
        }
        const std::vector<uint8_t> &dive = dives_[selected_];
        std::vector<uint8_t> out(per * rsize, 0);
        for (unsigned int i = 0; i < per; ++i) {
            // Example: header 54 and records 64 with k 4 read offsets 246, 310 and 374; a record
            // that does not fit wholly inside the dive stays zero.
            const size_t at = hsize + (k - 1 + i) * rsize;
            if (at + rsize <= dive.size())
                std::copy_n(dive.begin() + static_cast<long>(at), rsize, out.begin() + static_cast<long>(i * rsize));
        }
        return out;
    }
    // The 6-byte form is always taken. The 7-byte form needs a final 0xFF and is refused whenever
    // short_clock_ is set.
    if (command == 0x13 && (request.size() == 7 || request.size() == 6) && ix3m) {
        if (request.size() == 7 && (request[6] != 0xFF || short_clock_)) {
            nak = NAK_OLD_CLOCK;
            return {};
        }
        clocks_.emplace_back(bytes::le32(request.data() + 1), request[5]);
        return {};
    }
    // Gets a plain ACK here; handle switches mode_ only after sending it.
    if (request == std::vector<uint8_t>{0x0A, 0xC9, 0x4B})
        return {};
    nak = NAK_UNKNOWN;
    return {};
}

void DivesystemIdive::handle(Link &link, const std::vector<uint8_t> &request)
{
    const uint8_t command = request[0];
    commands_.push_back(command);
    const auto fault = take_planned(faults_, counts_, command);
    if (fault && fault->fault == Fault::silence)
        return;

    int nak = -1;
    std::vector<uint8_t> data;
    // Fault NAKs skip answer entirely, so no header is logged and selected_ does not change.
    if (fault && fault->fault == Fault::nak_busy)
        nak = NAK_BUSY;
    else if (fault && fault->fault == Fault::unreadable)
        nak = NAK_UNREADABLE;
    else if (fault && fault->fault == Fault::refused)
        nak = NAK_UNKNOWN;
    else
        data = answer(request, nak);

    std::vector<uint8_t> payload;
    payload.reserve(data.size() + 3);
    payload.push_back(command);
    if (nak >= 0) {
        payload.push_back(static_cast<uint8_t>(nak));
        payload.push_back(NAK);
    } else {
        for (uint8_t byte : data)
            payload.push_back(byte);
        payload.push_back(ACK);
    }
    // Flipping the lowest bit makes the echo name another command, e.g. 79 becomes 78.
    if (fault && fault->fault == Fault::wrong_header)
        payload[0] ^= 0x01;
    std::vector<uint8_t> out = frame(payload);
    if (fault && fault->fault == Fault::bad_crc)
        out.back() ^= 0x01;
    link.send(out);

    // Any planned fault on the boot-loader request, even one that still sends an ACK, keeps the
    // device in normal mode.
    if (nak < 0 && request == std::vector<uint8_t>{0x0A, 0xC9, 0x4B} && !fault)
        mode_ = Mode::signature;
}

// Nothing in this class sets mode_ back to normal once it has left it.
void DivesystemIdive::boot_receive(Link &link)
{
    while (mode_ == Mode::signature && !input_.empty()) {
        if (input_[0] == 0x78) {
            link.send(reinterpret_cast<const uint8_t *>(signature_.data()), signature_.size());
            input_.erase(input_.begin());
        } else if (input_[0] == 0x40) {
            // A lone 40 at the end of the buffer waits for the next chunk.
            if (input_.size() < 2)
                return;
            if (input_[1] == 0x23) {
                link.send({0x46});
                // The first loop ends here, and the second loop takes any frame bytes already
                // buffered.
                mode_ = Mode::frames;
                input_.erase(input_.begin(), input_.begin() + 2);
            } else {
                input_.erase(input_.begin());
            }
        } else {
            input_.erase(input_.begin());
        }
    }
    while (mode_ == Mode::frames && input_.size() >= 2) {
        // The total includes the two length bytes: 00 03 AA BB CC is one 5-byte frame, and all
        // five bytes go into firmware_.
        const size_t total = 2 + (static_cast<size_t>(input_[0]) << 8 | input_[1]);
        if (input_.size() < total)
            return;
        std::vector<uint8_t> frame(input_.begin(), input_.begin() + static_cast<long>(total));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(total));
        // Counted before any fault, so resent and silenced frames are included.
        ++frames_received_;
        const auto fault = take_planned(faults_, counts_, BOOT_FRAME);
        if (fault && fault->fault == Fault::boot_resend) {
            // The frame is not stored, so the host must send it again.
            link.send({NAK});
            continue;
        }
        if (fault && fault->fault == Fault::silence)
            continue;
        firmware_.insert(firmware_.end(), frame.begin(), frame.end());
        if (fault && fault->fault == Fault::boot_wait)
            link.send({0x13, 'C', ACK});
        else
            link.send({ACK});
    }
}

} // namespace qvsim
