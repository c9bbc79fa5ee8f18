// The simulated Uwatec Smart family: the device's side of the command
// protocol over each transport the family uses.
//
// Commands (command byte; data; answer):
//   0x1B            handshake step 1: 01
//   0x1C 10 27 00 00  handshake step 2: 01
//   0x10 / 0x11 / 0x13  model / hardware / software version (BCD), one byte
//   0x14 / 0x1A     serial number / device clock, 32-bit little-endian
//   0xC6 T 10 27 00 00  size of the dives newer than the device time T
//   0xC4 T 10 27 00 00  that size + 4, then the dives (oldest first)
// The clock runs in half-seconds: the configured start plus the link's time.
//
// Framing by the link's transport:
//   serial   commands FF FF FF A6 59 BD C2, n + 1 (32-bit LE), command, n
//            data bytes, XOR of the length to the data; the device echoes
//            the packet and adds the ACK byte 11; answers come in packets
//            "length L (32-bit LE), command, L - 1 bytes, XOR of all of
//            them" (the data of 0xC4 in packets of up to serial_chunk bytes
//            after one packet with the size).
//   irda     (and other byte streams) the command byte and its data; the
//            answers as raw bytes.
//   usbhid   reports 00, n + 1, command, data, zero padding to 33 bytes;
//            answers in packets "length, payload" of at most 63 bytes.
//   ble      packets n + 1, command, data; answers in packets "length,
//            payload" of at most 244 bytes (one notification at an ATT
//            MTU of 247).
// The size answer of 0xC4 is always a packet of its own.
#ifndef QVSIM_UWATEC_SMART_H
#define QVSIM_UWATEC_SMART_H

#include "sim/core/device.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvsim {

class UwatecSmart : public Device {
public:
    struct Identity {
        uint8_t model = 0x20;      // Meridian
        uint8_t hardware = 0x01;
        uint8_t software = 0x14;   // BCD: version 14
        uint32_t serial = 20241211;
        uint32_t clock = 0x2F000000; // device time when the link opens, half-seconds since 2000
    };

    enum class Fault {
        silence,       // no answer at all (serial: not even the echo)
        bad_checksum,  // serial: the answer packet's checksum is wrong
        bad_echo,      // serial: one byte of the echo differs
        nak,           // serial: the echo ends with 00 instead of the ACK byte
        wrong_command, // serial: the answer packet names another command
        overlong,      // the answer carries one byte more than asked for
        truncated,     // the answer stops one byte short, then silence
        refuse,        // the answer's first byte is 00 (a handshake refused)
        wrong_size,    // 0xC4: the size that precedes the data is one too large
        empty_packet,  // usbhid/ble: an empty packet comes first
        short_report,  // usbhid: the first packet's length byte says one
                       // byte less than it carries (the rest follows)
    };

    // A fault hits the answer to the occurrence-th (from 0) command with the
    // given command byte, once.
    struct FaultPlan {
        Fault fault = Fault::silence;
        uint8_t command = 0x10;
        unsigned int occurrence = 0;
    };

    struct Command {
        uint8_t command;
        std::vector<uint8_t> data;
    };

    // A device with the given identity holding the dive records (oldest
    // first, each starting with A5 A5 5A 5A, its length and device time).
    UwatecSmart(const Identity &identity, std::vector<std::vector<uint8_t>> dives);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // Largest data packet of the 0xC4 answer over a serial link.
    void set_serial_chunk(size_t size) { serial_chunk_ = size == 0 ? 1 : size; }

    const std::vector<Command> &commands() const { return commands_; }
    const std::vector<std::vector<uint8_t>> &dives() const { return dives_; }
    const Identity &identity() const { return identity_; }

    // The dives newer than the device time, oldest first, as 0xC4 sends them.
    std::vector<uint8_t> newer_than(uint32_t timestamp) const;

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void receive_serial(Link &link);
    void receive_stream(Link &link);
    void receive_packet(Link &link, const uint8_t *data, size_t size);
    void handle(Link &link, uint8_t command, const std::vector<uint8_t> &data, const std::vector<uint8_t> &raw);
    std::optional<FaultPlan> take_fault(uint8_t command);
    // Sends the pieces of one answer in the link's framing.
    void answer(Link &link, uint8_t command, std::vector<std::vector<uint8_t>> pieces,
                const std::optional<FaultPlan> &fault);

    Identity identity_;
    std::vector<std::vector<uint8_t>> dives_;
    std::vector<uint8_t> input_;
    std::vector<Command> commands_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    size_t serial_chunk_ = 1024;
};

} // namespace qvsim

#endif
