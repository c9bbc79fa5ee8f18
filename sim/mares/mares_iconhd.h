// The simulated Mares Icon HD family: the command protocol over a serial
// line or Bluetooth Low Energy, in front of a flash memory (Icon HD class)
// or an object dictionary (Genius class).
//
// Every command is C, C ^ 0xA5 and, for some commands, data:
//   0xC2            version: the 140-byte version record (product name at 70)
//   0xB3            flash memory size, 32-bit little-endian (silence when the
//                   identity has none)
//   0xE7 addr len   memory read (32-bit little-endian each); 0xFF beyond the image
//   0xB0 seconds    set the clock (recorded)
//   0xBF request    object initiate: 0x40, index (16-bit little-endian),
//                   subindex, 12 zero bytes; answered 0x42 with the object
//                   in 12 bytes (objects of 1 to 12 bytes), 0x41 with the size
//                   (larger and empty objects), or 0x80 with an error code
//   0xAC / 0xFE     the next even / odd segment of the object: a byte with the
//                   high nibble 0 / 1, then at most the segment size of bytes
// Every answer is 0xAA, the payload, 0xEA. On a serial line and with fixed
// packets over Bluetooth Low Energy the host sends command data after (serial)
// or right behind (BLE) the header; with variable packets (the newer models
// over BLE) the device notifies 0xAA alone after a header with data, and the
// payload and 0xEA once the data came. Notifications carry at most 244 bytes.
// Segments hold 504 bytes on serial, 124 with fixed and 241 with variable BLE
// packets.
#ifndef QVSIM_MARES_ICONHD_H
#define QVSIM_MARES_ICONHD_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

class MaresIconHD : public Device {
public:
    struct Identity {
        std::string name = "Icon HD";  // product name in the version record
        unsigned int model = 20;       // the model number that name stands for
        bool variable = false;         // variable packets over BLE
        uint32_t flash_size = 0;       // 0: the flash size command goes unanswered
        uint32_t serial = 0;           // the Genius class's serial number (six digits)
    };

    enum class Fault {
        trailer,  // the answer ends with 0x00 instead of 0xEA
        silence,  // no answer
        noise,    // a stray 0x55 comes before the answer's 0xAA
        nak,      // object initiate: refused with the plan's code
        subindex, // object initiate: the answer names another subindex
        nibble,   // segment: the first byte has the wrong high nibble
        empty,    // segment (variable packets): the answer carries no byte at all
        shorter,  // the answer's payload loses its last byte
    };
    // Spoils the answer to the occurrence-th (from 0) command with this byte.
    struct FaultPlan {
        Fault fault = Fault::trailer;
        uint8_t command = 0xE7;
        unsigned int occurrence = 0;
        uint32_t code = 0x08000020; // for nak
    };

    // A memory device (memory is the whole flash image).
    MaresIconHD(const Identity &identity, std::vector<uint8_t> memory);
    // An object device; add its objects with set_object.
    explicit MaresIconHD(const Identity &identity);

    void set_object(unsigned int index, unsigned int subindex, std::vector<uint8_t> data);
    // Refuses every initiate of this object with code.
    void refuse_object(unsigned int index, unsigned int subindex, uint32_t code);
    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // The 140-byte version record of an identity.
    static std::vector<uint8_t> version_record(const Identity &identity);

    // What the host did.
    const std::vector<uint8_t> &commands() const { return commands_; }
    std::optional<uint32_t> clock() const { return clock_; }
    unsigned int count(uint8_t command) const;

    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    enum class Framing { serial, ble_fixed, ble_variable };
    Framing framing(const Link &link) const;
    size_t segment_size(const Link &link) const;
    // The payload of the answer to command with data; nullopt: no answer.
    std::optional<std::vector<uint8_t>> answer(Link &link, uint8_t command, const std::vector<uint8_t> &data,
                                               const std::optional<FaultPlan> &fault);
    void reply(Link &link, const std::vector<uint8_t> &frame);
    void finish(Link &link, uint8_t command, const std::vector<uint8_t> &data, bool ack_sent);

    Identity identity_;
    std::vector<uint8_t> memory_;
    std::map<uint32_t, std::vector<uint8_t>> objects_;
    std::map<uint32_t, uint32_t> refusals_;
    std::vector<FaultPlan> faults_;
    std::map<uint8_t, unsigned int> counts_;
    std::vector<uint8_t> commands_;
    std::optional<uint32_t> clock_;

    std::vector<uint8_t> input_;
    std::optional<uint8_t> pending_; // a command waiting for its data
    std::optional<FaultPlan> pending_fault_;
    bool ack_sent_ = false;
    // The object being read in segments.
    std::vector<uint8_t> object_;
    size_t object_offset_ = 0;
    std::optional<uint8_t> last_segment_; // the last segment command and where its segment began
    size_t segment_offset_ = 0;
};

} // namespace qvsim

#endif
