// The simulated Seac Action, Screen and Tablet: the command protocol in
// front of a memory image whose ring holds the dives.
//
// Requests: 0x55, length (16-bit big-endian, bytes after 0x55), command
// (16-bit big-endian), data, CRC-16/CCITT (initial 0xFFFF, big-endian) over
// everything before it. Answers: 0x55, length, the command, the answer,
// 0x09 (ACK) or 0x30 (NAK, one error byte for an answer), CRC.
//
// Commands (Action and Screen / Tablet):
//   0x1833            hardware information, 256 bytes (model at 4, serial at
//                     16, 32-bit little-endian)
//   0x1834            software information, 256 bytes (firmware at 28, or at
//                     20 on the Tablet)
//   0x1840 / 0x1850   the first and last dive number (32-bit big-endian each)
//   0x1841 / 0x1851   n: the address of dive n (NAK 0x02 for an unknown one)
//   0x1842 / 0x1852   address, length: memory (0xFF beyond the image); the
//                     Action and Screen always answer 2048 bytes
// Anything before 0x55 is dropped (the host's wake-up byte 0x61 among it);
// a request with a bad CRC, or a command of the other column, is answered
// NAK 0x01. Over Bluetooth Low Energy answers come in packets of at most
// 244 bytes.
#ifndef QVSIM_SEAC_SCREEN_H
#define QVSIM_SEAC_SCREEN_H

#include "sim/core/device.h"
#include "sim/seac/seac_screen_dives.h"

#include <cstdint>
#include <vector>

namespace qvsim {

class SeacScreen : public Device {
public:
    enum class Fault {
        bad_crc,       // the answer's CRC is wrong
        silence,       // no answer
        nak,           // a NAK with error code 0x05 instead of the answer
        wrong_command, // the answer names another command
        noise,         // stray bytes before the answer's 0x55
        bad_status,    // the status byte is 0x00
        short_answer,  // an ACK whose answer lacks its last byte
    };
    // Spoils the answer to the occurrence-th (from 0) request whose command's
    // low byte is command (0x42: the Screen's memory read, 0x52 the Tablet's).
    struct FaultPlan {
        Fault fault = Fault::bad_crc;
        uint8_t command = 0x42;
        unsigned int occurrence = 0;
    };

    SeacScreen(unsigned int model, seac::Image image, uint32_t serial = 2406117, uint32_t firmware = 0x01020304);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }
    // The commands received, in order.
    const std::vector<unsigned int> &commands() const { return commands_; }
    // The memory, for a test to spoil records in.
    std::vector<uint8_t> &memory() { return image_.memory; }

    // A request packet as the host sends it, and an answer as the device does.
    static std::vector<uint8_t> request(unsigned int command, const std::vector<uint8_t> &data);
    static std::vector<uint8_t> answer(unsigned int command, const std::vector<uint8_t> &payload, uint8_t status);

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    void handle(Link &link, unsigned int command, const std::vector<uint8_t> &data, bool crc_ok);
    void send(Link &link, const std::vector<uint8_t> &bytes);

    unsigned int model_;
    seac::Image image_;
    uint32_t serial_;
    uint32_t firmware_;
    std::vector<uint8_t> input_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<unsigned int> commands_;
};

} // namespace qvsim

#endif
