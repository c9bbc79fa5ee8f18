// The simulated Atomic Aquatics Cobalt: the device's side of its USB
// protocol, for a stream that carries USB control requests.
//
// CobaltResponder is the protocol alone, without any link: hand it each
// control request's 8-byte setup packet and queue the bytes it returns for
// the host's bulk reads. AtomicsCobalt wraps it as a qvsim::Device for a
// memory stream (qvsim_memstream_open with QV_TRANSPORT_USB), which hands
// the QV_USB_IOCTL_CONTROL requests to on_ioctl.
//
// Requests (bmRequestType 0x40, wValue, wIndex, wLength 0; bRequest):
//   0x01         identify: 14 version bytes and their 16-bit sum
//   0x09, 0x0A   the newest dive, the next older one (record and 16-bit
//                sum; FF FF when none is left)
//   0x02, 0x03   the same from the simulation logbook
// Any other setup packet is refused (QV_STATUS_IO).
#ifndef QVSIM_ATOMICS_COBALT_H
#define QVSIM_ATOMICS_COBALT_H

#include "sim/core/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

class CobaltResponder {
public:
    enum class Fault {
        refuse,       // the control request fails (QV_STATUS_IO)
        silence,      // the request succeeds but nothing is sent
        bad_checksum, // the answer's checksum is off by one
        short_answer, // only the answer's first byte is sent
    };

    // A fault strikes the occurrence-th (0-based) request with bRequest
    // request.
    struct FaultPlan {
        Fault fault = Fault::bad_checksum;
        uint8_t command = 0x09; // bRequest
        unsigned int occurrence = 0;
    };

    // The 14 identification bytes: serial as 8 ASCII digits, the two
    // firmware halves and the model.
    static std::array<uint8_t, 14> make_version(uint32_t serial, unsigned int firmware_high,
                                                unsigned int firmware_low, unsigned int model);

    // A device with the given identification and dive records (oldest
    // first, as cobalt::encode makes them; no checksum).
    CobaltResponder(std::array<uint8_t, 14> version, std::vector<std::vector<uint8_t>> dives,
                    std::vector<std::vector<uint8_t>> simulated = {});

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // The answer to a control request: nullopt when the request fails,
    // else the bytes the device then sends on its bulk endpoint (possibly
    // none).
    std::optional<std::vector<uint8_t>> control(const uint8_t *setup, size_t size);

    unsigned int request_count(uint8_t request) const { return counts_[request]; }

private:
    std::array<uint8_t, 14> version_;
    std::vector<std::vector<uint8_t>> dives_;
    std::vector<std::vector<uint8_t>> simulated_;
    std::vector<FaultPlan> faults_;
    std::array<unsigned int, 256> counts_{};
    size_t next_ = 0;     // next dive to send, counted from the newest
    size_t sim_next_ = 0;
};

class AtomicsCobalt : public Device {
public:
    AtomicsCobalt(std::array<uint8_t, 14> version, std::vector<std::vector<uint8_t>> dives,
                  std::vector<std::vector<uint8_t>> simulated = {})
        : responder_(version, std::move(dives), std::move(simulated))
    {
    }

    CobaltResponder &responder() { return responder_; }
    void inject(const CobaltResponder::FaultPlan &plan) { responder_.inject(plan); }

    // The setup packets the host sent, in order.
    const std::vector<std::vector<uint8_t>> &setups() const { return setups_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override {}
    qv_status_t on_ioctl(Link &link, unsigned int request, void *data, size_t size) override;

private:
    CobaltResponder responder_;
    std::vector<std::vector<uint8_t>> setups_;
};

} // namespace qvsim

#endif
