/*
 * Answers the host's USB control requests for the simulated Cobalt. on_ioctl records each setup
 * packet and passes it to CobaltResponder::control, which checks the packet, builds the answer
 * from the version bytes or from one of two dive lists, and then applies at most one planned fault
 * picked by take_planned using the per-request counts. Any bytes returned are queued on the link
 * for the host's bulk reads. A nullopt becomes QV_STATUS_IO. Real and simulation logbooks keep
 * separate cursors, so their downloads can interleave.
 */
#include "sim/atomics/atomics_cobalt.h"

#include "sim/atomics/atomics_cobalt_dives.h"
#include "sim/core/bytes.h"
#include "sim/core/faults.h"

#include <libquivelmarine/iostream.h>

#include <utility>

namespace qvsim {

namespace {

constexpr uint8_t REQUEST_TYPE = 0x40;
constexpr uint8_t REQ_VERSION = 0x01;
constexpr uint8_t REQ_SIM_FIRST = 0x02;
constexpr uint8_t REQ_SIM_NEXT = 0x03;
constexpr uint8_t REQ_FIRST = 0x09;
constexpr uint8_t REQ_NEXT = 0x0A;

} // namespace

std::array<uint8_t, 14> CobaltResponder::make_version(uint32_t serial, unsigned int firmware_high,
                                                      unsigned int firmware_low, unsigned int model)
{
    std::array<uint8_t, 14> version{};
    uint32_t rest = serial;
    // Writes the serial as 8 decimal digits, least significant at index 7, so higher digits are
    // dropped; for example 1234 gives "00001234".
    for (int i = 7; i >= 0; --i) {
        version[static_cast<size_t>(i)] = static_cast<uint8_t>('0' + rest % 10);
        rest /= 10;
    }
    // Each value is stored low byte first and keeps only its low 16 bits; firmware_high 0x0102
    // gives bytes 02 01.
    version[8] = static_cast<uint8_t>(firmware_high);
    version[9] = static_cast<uint8_t>(firmware_high >> 8);
    version[10] = static_cast<uint8_t>(firmware_low);
    version[11] = static_cast<uint8_t>(firmware_low >> 8);
    version[12] = static_cast<uint8_t>(model);
    version[13] = static_cast<uint8_t>(model >> 8);
    return version;
}

CobaltResponder::CobaltResponder(std::array<uint8_t, 14> version, std::vector<std::vector<uint8_t>> dives,
                                 std::vector<std::vector<uint8_t>> simulated)
    : version_(version), dives_(std::move(dives)), simulated_(std::move(simulated))
{
}

std::optional<std::vector<uint8_t>> CobaltResponder::control(const uint8_t *setup, size_t size)
{
    // Only an exact 8-byte packet of type 0x40 with wValue, wIndex and wLength all zero is
    // accepted. The size test comes first, so a shorter packet is never read past its end.
    if (size != 8 || setup[0] != REQUEST_TYPE || setup[2] != 0 || setup[3] != 0 || setup[4] != 0 ||
        setup[5] != 0 || setup[6] != 0 || setup[7] != 0)
        return std::nullopt;

    const uint8_t request = setup[1];
    std::vector<uint8_t> bytes;
    switch (request) {
    case REQ_VERSION:
        bytes.assign(version_.begin(), version_.end());
        // The identify answer is 16 bytes: the 14 version bytes, then their sum, low byte first.
        bytes::push16_le(bytes, cobalt::checksum(version_.data(), version_.size()));
        break;
    case REQ_FIRST:
    case REQ_NEXT:
    case REQ_SIM_FIRST:
    case REQ_SIM_NEXT: {
        const bool simulation = request == REQ_SIM_FIRST || request == REQ_SIM_NEXT;
        const auto &dives = simulation ? simulated_ : dives_;
        // A reference to the matching cursor, so FIRST and NEXT move only the cursor of their own
        // logbook.
        size_t &next = simulation ? sim_next_ : next_;
        if (request == REQ_FIRST || request == REQ_SIM_FIRST)
            next = 0;
        if (next < dives.size()) {
            // Dives are stored oldest first, so the cursor counts back from the end: with 3 dives,
            // next 0 sends dives[2] and next 1 sends dives[1]. The cursor moves before any fault
            // applies, so a faulted answer still uses up that dive.
            bytes = cobalt::answer(dives[dives.size() - 1 - next]);
            next++;
        } else {
            // The cursor stays put past the oldest dive, so every further NEXT answers FF FF
            // again.
            bytes = {0xFF, 0xFF};
        }
        break;
    }
    default:
        // Unknown requests are counted for request_count but refused before any fault plan is
        // consulted.
        counts_[request]++;
        return std::nullopt;
    }

    const auto plan = take_planned(faults_, counts_, request);
    if (plan) {
        switch (plan->fault) {
        case Fault::refuse:
            return std::nullopt;
        case Fault::silence:
            bytes.clear();
            break;
        case Fault::bad_checksum:
            // push16_le puts the sum's high byte last, so this raises the high byte; an FF FF end
            // marker becomes FF 00.
            bytes.back() = static_cast<uint8_t>(bytes.back() + 1);
            break;
        case Fault::short_answer:
            bytes.resize(1);
            break;
        }
    }
    return bytes;
}

qv_status_t AtomicsCobalt::on_ioctl(Link &link, unsigned int request, void *data, size_t size)
{
    if (request != QV_USB_IOCTL_CONTROL || data == nullptr)
        return QV_STATUS_UNSUPPORTED;
    const auto *setup = static_cast<const uint8_t *>(data);
    // The packet is recorded before the responder sees it, so refused requests also show up in
    // setups().
    setups_.emplace_back(setup, setup + size);

    std::optional<std::vector<uint8_t>> answer = responder_.control(setup, size);
    if (!answer)
        return QV_STATUS_IO;
    // A silence fault gives an empty answer: the request succeeds and nothing is queued.
    if (!answer->empty())
        link.send(*answer);
    return QV_STATUS_SUCCESS;
}

} // namespace qvsim
