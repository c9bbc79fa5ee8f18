// Simulated Shearwater Predator and Petrel-family dive computers: the
// device's side of the SLIP-framed request/response protocol over a serial
// byte stream or Bluetooth Low Energy packets (two-byte frame headers with
// protocol variant 1), reads and writes of data items, and the block
// download with the device's compression. See shearwater_dives.h for the
// dives it serves.
#ifndef QVSIM_SHEARWATER_H
#define QVSIM_SHEARWATER_H

#include "sim/core/device.h"
#include "sim/shearwater/shearwater_dives.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

class Shearwater : public Device {
public:
    // Addresses of the device's memory.
    static constexpr uint32_t PREDATOR_ADDRESS = 0xDD000000;
    static constexpr size_t PREDATOR_SIZE = 0x20080;
    static constexpr size_t PREDATOR_RING = 0x1F600;
    static constexpr uint32_t MANIFEST_ADDRESS = 0xE0000000;
    static constexpr size_t MANIFEST_PAGE = 0x600;
    static constexpr uint32_t BASE_NEW = 0x80000000; // record layout
    static constexpr uint32_t BASE_OLD = 0xC0000000; // block layout

    // Faults: each strikes the answer to one request, the occurrence-th
    // (from 0) request whose first payload byte is service.
    enum class Fault {
        corrupt_slip, // the answer carries ESC END, an invalid escape
        wrong_header, // the answer's header starts 01 FE
        short_block,  // the block loses its last payload byte
        nak,          // the request is refused (7F service 0x31)
        silence,      // no answer at all
    };

    struct FaultPlan {
        Fault fault = Fault::corrupt_slip;
        uint8_t service = 0x22;      // 0x22 read, 0x2E write, 0x35 initiate, 0x36 block, 0x37 finish
        unsigned int occurrence = 0; // which such request (0: the first)
    };

    // A data item write the device carried out.
    struct Write {
        unsigned int id;
        std::vector<uint8_t> data;
    };

    // A device without memory; fill it with the set_* and add_* calls.
    // model selects the protocol variant (14: variant 2).
    explicit Shearwater(uint8_t model);

    // A Predator (model 2) whose log ring holds the dives (oldest first),
    // written round the ring from block first_block; or a Predator-backend
    // Petrel (model 3) whose ring holds them newest first from block 0.
    static std::vector<uint8_t> predator_image(const std::vector<std::vector<uint8_t>> &dives,
                                               const shearwater::Identity &identity, unsigned int first_block = 0);

    // Serves a Predator memory image (PREDATOR_SIZE bytes) at PREDATOR_ADDRESS.
    void set_predator_image(std::vector<uint8_t> image);

    // Petrel family: the logbook base reported by item 0x8021, and the
    // dives (oldest first, each an encoded image) stored at base + their
    // record addresses, listed newest first in the manifest. deleted adds a
    // deleted record before the dive of that index (newest-first order).
    void set_logbook(uint32_t base, const std::vector<std::vector<uint8_t>> &dives,
                     const std::vector<size_t> &deleted = {});

    // The identification items.
    void set_serial_text(std::string text) { serial_text_ = std::move(text); }
    void set_firmware_text(std::string text) { firmware_text_ = std::move(text); }
    void set_logbook_base(uint32_t base) { logbook_base_ = base; }

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // The device's block size in the initiate answer (at most the
    // variant's largest payload; the payload of a compressed block is
    // rounded down to whole 9-byte groups).
    void set_block_size(size_t size) { block_size_ = size; }

    uint8_t model() const { return model_; }
    unsigned int variant() const { return model_ == 14 ? 2 : 1; }

    // What the host asked and wrote.
    const std::vector<std::vector<uint8_t>> &requests() const { return requests_; }
    const std::vector<Write> &writes() const { return writes_; }
    // The raw frames received from the host (BLE: one per packet).
    const std::vector<std::vector<uint8_t>> &frames() const { return frames_; }
    bool shut_down() const { return shutdown_; }

    // The device's compression of a byte image (XOR then run-length, the
    // end code appended, padded with end codes to whole 9-byte groups).
    static std::vector<uint8_t> compress(const std::vector<uint8_t> &data);

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    std::optional<FaultPlan> take_fault(uint8_t service);
    void handle(Link &link, const std::vector<uint8_t> &payload);
    void answer(Link &link, std::vector<uint8_t> payload, const std::optional<FaultPlan> &fault);
    std::optional<std::vector<uint8_t>> read_memory(uint32_t address, uint32_t size, bool compressed);

    uint8_t model_;
    std::string serial_text_ = "12AB34CD";
    std::string firmware_text_ = "V92";
    uint32_t logbook_base_ = BASE_NEW;
    size_t block_size_ = 0; // 0: the variant's largest payload

    std::map<uint32_t, std::vector<uint8_t>> regions_;
    std::vector<std::vector<uint8_t>> manifest_pages_;
    size_t manifest_next_ = 0;

    // The running download.
    std::vector<uint8_t> transfer_;
    size_t transfer_offset_ = 0;
    bool transfer_compressed_ = false;
    uint8_t counter_ = 0;

    std::vector<uint8_t> input_;
    bool escaped_ = false;
    std::vector<FaultPlan> faults_;
    std::map<uint8_t, unsigned int> counts_;
    std::vector<std::vector<uint8_t>> requests_;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<Write> writes_;
    bool shutdown_ = false;
};

} // namespace qvsim

#endif
