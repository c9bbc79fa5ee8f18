/*
 * Simulates a device behind a SLIP-framed request/answer protocol in which the first payload byte
 * names a service. The services are read and write by identifier, and a download made of initiate
 * (0x35), block (0x36) and finish (0x37) requests. on_receive decodes incoming bytes into packets
 * and hands each payload to handle. handle replies through answer, which adds the packet header,
 * SLIP-encodes and, over BLE, cuts the result into notifications. read_memory serves downloads
 * from regions_ (a whole memory image, or dives set by set_logbook) or from manifest pages handed
 * out one per request, optionally through compress. The transfer buffer and offset, the manifest
 * position and the SLIP escape state persist between calls, and variant() selects the header
 * layout and the BLE framing.
 */
#include "sim/shearwater/shearwater.h"

#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qvsim {

namespace {

using bytes::be32;
using bytes::put32_be;

constexpr uint8_t END = 0xC0;
constexpr uint8_t ESC = 0xDB;
constexpr uint8_t ESC_END = 0xDC;
constexpr uint8_t ESC_ESC = 0xDD;

constexpr size_t BLOCK = 128;
constexpr size_t RECORDS_PER_PAGE = 48;
constexpr size_t RECORD = 32;
constexpr uint8_t NAK_CODE = 0x31;

// Escapes END as ESC ESC_END and ESC as ESC ESC_ESC, then ends the frame with END; no END is put
// in front.
std::vector<uint8_t> slip_encode(const std::vector<uint8_t> &packet)
{
    std::vector<uint8_t> out;
    for (uint8_t byte : packet) {
        if (byte == END) {
            out.push_back(ESC);
            out.push_back(ESC_END);
        } else if (byte == ESC) {
            out.push_back(ESC);
            out.push_back(ESC_ESC);
        } else {
            out.push_back(byte);
        }
    }
    out.push_back(END);
    return out;
}

} // namespace

Shearwater::Shearwater(uint8_t model) : model_(model) {}

std::vector<uint8_t> Shearwater::predator_image(const std::vector<std::vector<uint8_t>> &dives,
                                                const shearwater::Identity &identity, unsigned int first_block)
{
    // Bytes that no dive or identification field covers stay 0xFF.
    std::vector<uint8_t> image(PREDATOR_SIZE, 0xFF);
    size_t total = 0;
    for (const auto &dive : dives) {
        if (dive.empty() || dive.size() % BLOCK != 0)
            throw std::invalid_argument("a dive of the memory image is made of whole 128-byte blocks");
        total += dive.size();
    }
    if (total > PREDATOR_RING)
        throw std::invalid_argument("the dives do not fit the log ring");
    if (first_block >= PREDATOR_RING / BLOCK)
        throw std::invalid_argument("the first block lies outside the log ring");

    // For model code 3, the dives go newest first from offset 0 and first_block is not used. For
    // other codes they go in the given order from first_block on, wrapping modulo the ring size.
    if (identity.model == 3) {
        // Newest first from the start.
        size_t offset = 0;
        for (auto it = dives.rbegin(); it != dives.rend(); ++it) {
            std::copy(it->begin(), it->end(), image.begin() + static_cast<ptrdiff_t>(offset));
            offset += it->size();
        }
    } else {
        size_t offset = static_cast<size_t>(first_block) * BLOCK;
        for (const auto &dive : dives) {
            for (uint8_t byte : dive) {
                image[offset] = byte;
                offset = (offset + 1) % PREDATOR_RING;
            }
        }
    }

    // The identification block at 0x20000 is 128 zero bytes except FF FD at 0, the serial
    // big-endian at 2, the firmware at 10 and the model at 13.
    uint8_t *block = image.data() + 0x20000;
    std::fill(block, block + BLOCK, 0x00);
    block[0] = 0xFF;
    block[1] = 0xFD;
    put32_be(block + 2, identity.serial);
    block[10] = identity.firmware;
    block[13] = identity.model;
    return image;
}

void Shearwater::set_predator_image(std::vector<uint8_t> image)
{
    if (image.size() != PREDATOR_SIZE)
        throw std::invalid_argument("a Predator memory image holds 131200 bytes");
    // Replaces any image set earlier at the same address.
    regions_[PREDATOR_ADDRESS] = std::move(image);
}

void Shearwater::set_logbook(uint32_t base, const std::vector<std::vector<uint8_t>> &dives,
                             const std::vector<size_t> &deleted)
{
    logbook_base_ = base;
    // Dives are stored one after the other at 4 KiB boundaries.
    std::vector<uint32_t> addresses;
    // The first dive sits 0x1000 above base, and each slot is rounded up to 4 KiB. A 5000-byte
    // dive at 0x1000 takes 8192 bytes, so the next dive starts at 0x3000.
    uint32_t address = 0x1000;
    for (const auto &dive : dives) {
        addresses.push_back(address);
        regions_[base + address] = dive;
        address += static_cast<uint32_t>((dive.size() + 0xFFF) / 0x1000 * 0x1000);
    }

    std::vector<std::vector<uint8_t>> records;
    for (size_t n = 0; n < dives.size(); ++n) {
        // deleted holds positions in the newest-first order. A deleted-marker record is inserted
        // just before the record at that position.
        if (std::find(deleted.begin(), deleted.end(), n) != deleted.end()) {
            std::vector<uint8_t> record(RECORD, 0x00);
            record[0] = 0x5A;
            record[1] = 0x23;
            records.push_back(record);
        }
        const size_t i = dives.size() - 1 - n; // newest first
        std::vector<uint8_t> record(RECORD, 0x00);
        record[0] = 0xA5;
        record[1] = 0xC4;
        // Bytes 12 to 15 of the dive go to record bytes 4 to 7; for a dive shorter than 16 bytes
        // they stay 0.
        if (dives[i].size() >= 16)
            std::copy(dives[i].begin() + 12, dives[i].begin() + 16, record.begin() + 4);
        // The address is relative to base, which the host reads through identifier 0x8021.
        put32_be(record.data() + 20, addresses[i]);
        records.push_back(record);
    }

    manifest_pages_.clear();
    // The <= guarantees at least one page, and adds an all-0xFF page after a full last page: no
    // records give one blank page, and 48 records give two pages.
    for (size_t i = 0; i <= records.size(); i += RECORDS_PER_PAGE) {
        std::vector<uint8_t> page(MANIFEST_PAGE, 0xFF);
        for (size_t j = 0; j < RECORDS_PER_PAGE && i + j < records.size(); ++j)
            std::copy(records[i + j].begin(), records[i + j].end(), page.begin() + static_cast<ptrdiff_t>(j * RECORD));
        manifest_pages_.push_back(page);
    }
    // Rewinds the manifest, so the next manifest read gets the first page.
    manifest_next_ = 0;
}

std::vector<uint8_t> Shearwater::compress(const std::vector<uint8_t> &data)
{
    // Each byte from 32 on is XORed with the byte 32 before it, so a 32-byte row that repeats the
    // previous one turns into zeros.
    std::vector<uint8_t> x = data;
    for (size_t i = 32; i < x.size(); ++i)
        x[i] = data[i] ^ data[i - 32];

    std::vector<unsigned int> codes;
    for (size_t i = 0; i < x.size();) {
        // A run of zeros, at most 255 long, becomes the code equal to its length; any other byte
        // becomes 0x100 plus the byte. Every code is 9 bits.
        if (x[i] == 0) {
            size_t run = 0;
            while (i < x.size() && x[i] == 0 && run < 255) {
                ++run;
                ++i;
            }
            codes.push_back(static_cast<unsigned int>(run));
        } else {
            codes.push_back(0x100u | x[i]);
            ++i;
        }
    }
    // Code 0 ends the stream, which cannot be mistaken for a run because no run is 0 long. Padding
    // to a multiple of 8 codes makes the bits fill whole bytes, 9 bytes per 8 codes. For example,
    // 40 zero bytes give codes 40 and 0, padded to eight codes, which is 9 bytes.
    codes.push_back(0);
    while (codes.size() % 8 != 0)
        codes.push_back(0);

    std::vector<uint8_t> out(codes.size() * 9 / 8, 0x00);
    size_t bit = 0;
    for (unsigned int code : codes) {
        // Bits are packed most significant first.
        for (int b = 8; b >= 0; --b, ++bit) {
            if (code & (1u << b))
                out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    }
    return out;
}

std::optional<Shearwater::FaultPlan> Shearwater::take_fault(uint8_t service)
{
    // Plans are matched by service byte.
    return take_planned(faults_, counts_, service,
                        [service](const FaultPlan &plan) { return plan.service == service; });
}

void Shearwater::on_receive(Link &link, const uint8_t *data, size_t size)
{
    frames_.emplace_back(data, data + size);
    size_t start = 0;
    // Over BLE in variant 1, each notification starts with a two-byte frame header, which is
    // skipped here.
    if (link.transport() == QV_TRANSPORT_BLE && variant() == 1)
        start = std::min<size_t>(2, size); // the frame header

    for (size_t i = start; i < size; ++i) {
        uint8_t c = data[i];
        // escaped_ carries across calls, so an ESC at the end of one chunk applies to the first
        // byte of the next. ESC followed by any byte other than ESC_END or ESC_ESC yields that
        // byte unchanged.
        if (escaped_) {
            escaped_ = false;
            c = c == ESC_END ? END : c == ESC_ESC ? ESC : c;
        } else if (c == ESC) {
            escaped_ = true;
            continue;
        } else if (c == END) {
            // An END with nothing buffered, such as a leading END, is ignored.
            if (input_.empty())
                continue;
            std::vector<uint8_t> packet = std::move(input_);
            input_.clear();

            // FF 01 L 00 (L = payload + 1) or FF 01 00 LH LL.
            const size_t hsize = variant() == 2 ? 5 : 4;
            // Malformed packets are dropped without an answer.
            if (packet.size() < hsize || packet[0] != 0xFF || packet[1] != 0x01)
                continue;
            // In variant 1, FF 01 04 00 22 80 10 gives length 4 - 1 = 3, which matches the 7-byte
            // packet. Variant 2 carries a 16-bit big-endian length.
            const size_t length = variant() == 2 ? (size_t{packet[3]} << 8 | packet[4]) : size_t{packet[2]} - 1;
            // Variant 1 needs a nonzero L and a zero fourth byte. Both variants need the packet
            // size to match the header exactly.
            if ((variant() == 1 && (packet[2] == 0 || packet[3] != 0)) || packet.size() != hsize + length)
                continue;
            std::vector<uint8_t> payload(packet.begin() + static_cast<ptrdiff_t>(hsize), packet.end());
            if (!payload.empty())
                handle(link, payload);
            continue;
        }
        input_.push_back(c);
    }
}

std::optional<std::vector<uint8_t>> Shearwater::read_memory(uint32_t address, uint32_t size, bool compressed)
{
    // Each manifest read hands out the next page, whatever size was asked for, then all-0xFF pages
    // once the pages run out. The page is cut or padded with 0xFF to the requested size.
    if (address == MANIFEST_ADDRESS) {
        std::vector<uint8_t> page(MANIFEST_PAGE, 0xFF);
        if (manifest_next_ < manifest_pages_.size())
            page = manifest_pages_[manifest_next_];
        ++manifest_next_;
        page.resize(size, 0xFF);
        return compressed ? compress(page) : page;
    }

    // The first region, in address order, that contains the address serves the read.
    for (const auto &[start, bytes] : regions_) {
        if (address < start || address - start >= bytes.size())
            continue;
        const size_t offset = address - start;
        const size_t available = bytes.size() - offset;
        // A compressed read is clipped to what the region holds, while an uncompressed read that
        // runs past the region is refused.
        if (compressed) {
            std::vector<uint8_t> part(bytes.begin() + static_cast<ptrdiff_t>(offset),
                                      bytes.begin() + static_cast<ptrdiff_t>(offset + std::min<size_t>(available, size)));
            return compress(part);
        }
        if (size > available)
            return std::nullopt;
        return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                                    bytes.begin() + static_cast<ptrdiff_t>(offset + size));
    }
    // An address in no region still answers a zero-length read, with no data.
    if (size == 0)
        return std::vector<uint8_t>();
    return std::nullopt;
}

void Shearwater::handle(Link &link, const std::vector<uint8_t> &payload)
{
    // payload is never empty here, because on_receive passes only non-empty payloads.
    requests_.push_back(payload);
    const uint8_t service = payload[0];
    // The fault is looked up before the request is checked, so refused requests are matched
    // against the plans too.
    const std::optional<FaultPlan> fault = take_fault(service);
    if (fault && fault->fault == Fault::silence)
        return;
    // The largest download block is 4096 bytes in variant 2 and 254 otherwise; block_size_ can
    // lower it.
    const size_t max = variant() == 2 ? 4096 : 254;
    const std::vector<uint8_t> nak = {0x7F, service, NAK_CODE};

    switch (service) {
    case 0x22: { // read by identifier
        if (payload.size() != 3)
            return answer(link, nak, fault);
        const unsigned int id = static_cast<unsigned int>(payload[1]) << 8 | payload[2];
        std::vector<uint8_t> data;
        if (id == 0x8010) {
            data.assign(serial_text_.begin(), serial_text_.end());
            manifest_next_ = 0; // a new session starts with the identification
        } else if (id == 0x8011) {
            data.assign(firmware_text_.begin(), firmware_text_.end());
        } else if (id == 0x8021) {
            // Nine bytes: 01, the logbook base big-endian, then four zeros.
            data.assign(9, 0x00);
            data[0] = 0x01;
            put32_be(data.data() + 1, logbook_base_);
        } else if (id == 0x8060) {
            data.push_back(model_);
        } else {
            return answer(link, nak, fault);
        }
        std::vector<uint8_t> response = {0x62, payload[1], payload[2]};
        response.insert(response.end(), data.begin(), data.end());
        return answer(link, response, fault);
    }
    case 0x2E: { // write by identifier
        if (payload.size() < 3)
            return answer(link, nak, fault);
        const unsigned int id = static_cast<unsigned int>(payload[1]) << 8 | payload[2];
        std::vector<uint8_t> data(payload.begin() + 3, payload.end());
        // Sets shutdown_ and sends nothing, so a fault planned for this request has no visible
        // effect.
        if (id == 0x9020) {
            shutdown_ = true;
            return; // no answer: the link goes down
        }
        // Only identifiers 0x9030 to 0x9033 with exactly four data bytes are accepted, and each
        // accepted write is logged in writes_.
        if (id < 0x9030 || id > 0x9033 || data.size() != 4)
            return answer(link, nak, fault);
        writes_.push_back({id, data});
        return answer(link, {0x6E, payload[1], payload[2]}, fault);
    }
    case 0x35: { // initiate a download
        // The layout is 35, a compression flag (0x10 means compressed), 34, the address big-endian
        // in four bytes, then the size big-endian in three.
        if (payload.size() != 10 || payload[2] != 0x34)
            return answer(link, nak, fault);
        const bool compressed = payload[1] == 0x10;
        const uint32_t address = be32(payload.data() + 3);
        const uint32_t size = static_cast<uint32_t>(payload[7]) << 16 | static_cast<uint32_t>(payload[8]) << 8 |
                              payload[9];
        std::optional<std::vector<uint8_t>> data = read_memory(address, size, compressed);
        // A read that read_memory refuses is answered with a NAK.
        if (!data)
            return answer(link, nak, fault);
        transfer_ = std::move(*data);
        transfer_offset_ = 0;
        transfer_compressed_ = compressed;
        counter_ = 0;
        // The answer announces the block size, capped by block_size_ when that is set.
        const size_t block = block_size_ != 0 ? std::min(block_size_, max) : max;
        return answer(link, {0x75, 0x20, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block & 0xFF)},
                      fault);
    }
    case 0x36: { // one block
        if (payload.size() < 2)
            return answer(link, nak, fault);
        ++counter_;
        // Two bytes of each block answer go to 76 and the sequence byte. For compressed data the
        // rest is cut to a multiple of 9, so each block holds whole groups of eight codes: 254 - 2
        // = 252 stays 252, while 4096 - 2 = 4094 becomes 4086.
        const size_t block = (block_size_ != 0 ? std::min(block_size_, max) : max) - 2;
        const size_t chunk = transfer_compressed_ ? block / 9 * 9 : block;
        // Past the end of the transfer, a block carries no data, only 76 and the sequence byte.
        const size_t n = std::min(chunk, transfer_.size() - transfer_offset_);
        std::vector<uint8_t> response = {0x76, payload[1]};
        response.insert(response.end(), transfer_.begin() + static_cast<ptrdiff_t>(transfer_offset_),
                        transfer_.begin() + static_cast<ptrdiff_t>(transfer_offset_ + n));
        transfer_offset_ += n;
        // Drops the last data byte but never the two-byte header.
        if (fault && fault->fault == Fault::short_block && response.size() > 2)
            response.pop_back();
        return answer(link, response, fault);
    }
    case 0x37: // finish
        // Finishing discards the buffer, so further blocks come back empty until a new 0x35.
        transfer_.clear();
        transfer_offset_ = 0;
        return answer(link, {0x77, 0x00}, fault);
    default:
        // Unknown services get a NAK with code 0x11.
        return answer(link, {0x7F, service, 0x11}, fault);
    }
}

void Shearwater::answer(Link &link, std::vector<uint8_t> payload, const std::optional<FaultPlan> &fault)
{
    // A positive answer's first byte is the service plus 0x40, so subtracting 0x40 recovers the
    // service, e.g. 0x62 gives 0x22.
    if (fault && fault->fault == Fault::nak)
        payload = {0x7F, payload.empty() ? uint8_t{0} : static_cast<uint8_t>(payload[0] - 0x40), NAK_CODE};

    std::vector<uint8_t> packet;
    // Answers swap the request's first two bytes to 01 FF. Variant 2 carries a 16-bit big-endian
    // length; variant 1 carries the payload length plus one.
    if (variant() == 2) {
        packet = {0x01, 0xFF, 0x00, static_cast<uint8_t>(payload.size() >> 8),
                  static_cast<uint8_t>(payload.size() & 0xFF)};
    } else {
        packet = {0x01, 0xFF, static_cast<uint8_t>(payload.size() + 1), 0x00};
    }
    if (fault && fault->fault == Fault::wrong_header)
        packet[1] = 0xFE;
    packet.insert(packet.end(), payload.begin(), payload.end());

    std::vector<uint8_t> encoded = slip_encode(packet);
    if (fault && fault->fault == Fault::corrupt_slip) {
        const std::vector<uint8_t> bad = {ESC, END};
        // Puts ESC directly before END in the middle of the frame, an escape sequence that no
        // valid frame contains.
        encoded.insert(encoded.begin() + static_cast<ptrdiff_t>(encoded.size() / 2), bad.begin(), bad.end());
    }

    if (link.transport() != QV_TRANSPORT_BLE) {
        link.send(encoded);
        return;
    }

    // One notification per frame; variant 1 frames carry a two-byte header.
    const bool framed = variant() == 1;
    // Over BLE the encoded frame is cut into notifications. In variant 1, 45 bytes make three
    // notifications with 18, 18 and 9 data bytes, headed 03 00, 03 01 and 03 02.
    const size_t chunk = framed ? 18 : 20;
    const size_t nframes = (encoded.size() + chunk - 1) / chunk;
    for (size_t i = 0; i < nframes; ++i) {
        std::vector<uint8_t> frame;
        if (framed) {
            // Each variant 1 header holds the frame count, then this frame's index.
            frame.push_back(static_cast<uint8_t>(nframes));
            frame.push_back(static_cast<uint8_t>(i));
        }
        const size_t begin = i * chunk;
        const size_t end = std::min(encoded.size(), begin + chunk);
        frame.insert(frame.end(), encoded.begin() + static_cast<ptrdiff_t>(begin),
                     encoded.begin() + static_cast<ptrdiff_t>(end));
        link.send(frame);
    }
}

} // namespace qvsim
