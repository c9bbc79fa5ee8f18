/*
 * Simulates a device that takes checksummed command frames and answers each with one or more
 * frames. The answers are a firmware word, the serial text, a 151-byte configuration carrying the
 * dive count, or a dive split into a header frame and sample frames. on_receive buffers bytes and
 * passes each whole request to handle. handle records the command, builds the payloads, applies
 * any planned fault to the reply and hands it to send, which splits it into 244-byte writes over
 * BLE.
 */
#include "sim/mclean/mclean_extreme.h"

#include "sim/core/bytes.h"
#include "sim/core/command_frame.h"
#include "sim/core/faults.h"

#include <algorithm>
#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t CMD_SERIAL = 0x91;
constexpr uint8_t CMD_CONFIG = 0xA0;
constexpr uint8_t CMD_DIVE = 0xA3;
constexpr uint8_t CMD_CLOSE = 0xAA;
constexpr uint8_t CMD_SETTIME = 0xAC;
constexpr uint8_t CMD_FIRMWARE = 0xAD;

constexpr size_t HEADER_SIZE = 94;
constexpr size_t CONFIG_SIZE = 151;
constexpr size_t BLE_PACKET = 244;
constexpr size_t MAX_REQUEST = 64;

// For each byte, the running value takes the byte into its high half, shifts one bit left within
// 16 bits, and XORs in 0x1021 when bit 15 was set. So 0x01 gives 0x0200 and 0x80 gives 0x1021.
unsigned int checksum(const uint8_t *data, size_t size)
{
    unsigned int crc = 0;
    for (size_t i = 0; i < size; ++i) {
        const unsigned int v = static_cast<unsigned int>(data[i]) << 8 ^ crc;
        crc = (v << 1 & 0xFFFF) ^ (v & 0x8000 ? 0x1021 : 0);
    }
    return crc;
}

} // namespace

McleanExtreme::McleanExtreme(std::vector<std::vector<uint8_t>> dives, std::string serial, uint32_t firmware)
    : dives_(std::move(dives)), serial_(std::move(serial)), firmware_(firmware)
{
}

std::vector<uint8_t> McleanExtreme::frame(uint8_t command, const std::vector<uint8_t> &payload)
{
    return command_frame::encode(checksum, command, payload);
}

void McleanExtreme::on_receive(Link &link, const uint8_t *data, size_t size)
{
    // Buffering lets a request split over several receives be handled once it is complete.
    input_.insert(input_.end(), data, data + size);
    command_frame::take_requests(input_, checksum, MAX_REQUEST,
                                 [&](uint8_t command, const std::vector<uint8_t> &payload) {
                                     handle(link, command, payload);
                                 });
}

void McleanExtreme::send(Link &link, std::vector<uint8_t> bytes)
{
    // Over BLE a 600-byte reply goes out as 244, 244 and 112 bytes, regardless of where frames
    // end.
    if (link.transport() != QV_TRANSPORT_BLE) {
        link.send(bytes);
        return;
    }
    for (size_t at = 0; at < bytes.size(); at += BLE_PACKET)
        link.send(bytes.data() + at, std::min(BLE_PACKET, bytes.size() - at));
}

void McleanExtreme::handle(Link &link, uint8_t command, const std::vector<uint8_t> &payload)
{
    // Every command is recorded, including ones that get no answer.
    commands_.push_back(command);
    std::vector<std::vector<uint8_t>> answers; // payloads, one frame each
    switch (command) {
    case CMD_FIRMWARE:
        answers.push_back(bytes::le32_bytes(firmware_));
        break;
    case CMD_SERIAL:
        answers.emplace_back(serial_.begin(), serial_.end());
        break;
    case CMD_CONFIG: {
        std::vector<uint8_t> config(CONFIG_SIZE, 0);
        config[0] = config_format_;
        bytes::put16_le(config, 25, static_cast<unsigned int>(dives_.size()));
        answers.push_back(config);
        break;
    }
    case CMD_DIVE: {
        // A dive request needs exactly a 2-byte little-endian number. The number is recorded even
        // when it is past the last dive, which then gets no answer.
        if (payload.size() != 2)
            return;
        const unsigned int number = payload[0] | payload[1] << 8;
        requested_.push_back(number);
        if (number >= dives_.size())
            return;
        const std::vector<uint8_t> &dive = dives_[number];
        // The header frame holds up to 94 bytes. A 300-byte dive with 100-byte sample frames goes
        // out as 94, 100, 100 and 6 bytes.
        answers.emplace_back(dive.begin(), dive.begin() + static_cast<long>(std::min(HEADER_SIZE, dive.size())));
        for (size_t at = HEADER_SIZE; at < dive.size(); at += sample_frame_)
            answers.emplace_back(dive.begin() + static_cast<long>(at),
                                 dive.begin() + static_cast<long>(std::min(dive.size(), at + sample_frame_)));
        break;
    }
    // Clock setting and close return before the fault plan, so they never count as occurrences.
    case CMD_SETTIME:
        if (payload.size() == 4)
            clocks_.push_back(bytes::le32(payload.data()));
        return;
    case CMD_CLOSE:
    default:
        return;
    }

    const auto fault = take_planned(faults_, counts_, command);
    if (fault && fault->fault == Fault::silence)
        return;
    if (fault && fault->fault == Fault::empty_frame) {
        // A header, then nothing but empty frames.
        answers.resize(1);
        for (int i = 0; i < 3; ++i)
            answers.emplace_back();
    }

    std::vector<uint8_t> out;
    if (fault && fault->fault == Fault::noise)
        out = {0x00, 0x55, 0xAA, 0x13};
    for (size_t i = 0; i < answers.size(); ++i) {
        std::vector<uint8_t> f = frame(command, answers[i]);
        // Byte faults alter only the first frame; later frames keep valid checksums.
        if (i == 0 && fault) {
            if (fault->fault == Fault::bad_checksum)
                f[f.size() - 3] ^= 0x01;
            else if (fault->fault == Fault::wrong_command)
                f[6] = static_cast<uint8_t>(command ^ 0x01);
            else if (fault->fault == Fault::wrong_type)
                f[1] = 0x01;
        }
        out.insert(out.end(), f.begin(), f.end());
    }
    send(link, std::move(out));
}

} // namespace qvsim
