// The simulated Halcyon Symbios behind Bluetooth Low Energy. Each host
// write is one packet: a command byte, then for commands with data the data
// and a CRC-8 over them. Each answer is one notification: the command with
// bit 7 set, 0x06 (ACK) or 0x15 (NAK), the payload (a NAK's is its error
// code), and a CRC-8 over everything after the first byte.
//
// Commands:
//   0x01        the status record (24 bytes)
//   0x04        the logbook's size (4 bytes), or NAK 5 when it is withheld
//   0x05 n (2)  dive n's size (4 bytes), or NAK 5 for a dive it does not have
//   0x08, 0x09  start the block stream of the logbook or of the dive asked
//               for last: blocks of a 16-bit header (sequence number from 1,
//               modulo 0x8000; bit 15 on the last block) and at most 200
//               data bytes, the next one after each ACK
//   0x06        ACK of the block just sent; no answer
//   0x15        NAK of the block just sent: it comes again
//   0x07 t (6)  set the clock (year - 2000, month, day, hour, minute,
//               second); an empty ACK
// A command whose data fail their CRC is answered with NAK 1.
#ifndef QVSIM_HALCYON_SYMBIOS_H
#define QVSIM_HALCYON_SYMBIOS_H

#include "sim/core/device.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvsim {

class HalcyonSymbios : public Device {
public:
    enum class Fault {
        bad_crc,  // the answer's (or the block's) CRC is wrong
        silence,  // no answer (a block stream stops before the block)
        lost_ack, // the host's ACK of the block is lost: the device sends
                  // the block again one second later
        nak,      // the answer is a NAK with the plan's code
    };

    // Spoils the answer to the occurrence-th (from 0) command with this
    // byte; for the block streams (0x08, 0x09) the block-th (from 0) block
    // of that stream, `times` sends in a row (a NAK asks for it again).
    struct FaultPlan {
        Fault fault = Fault::bad_crc;
        uint8_t command = 0x09;
        unsigned int occurrence = 0;
        unsigned int block = 0;
        unsigned int times = 1;
        uint8_t code = 5; // for nak
    };

    struct Identity {
        uint32_t serial = 20417;
        uint8_t model = 1;
        uint8_t hardware = 3;
        std::array<uint8_t, 3> firmware = {1, 4, 2};
        uint8_t bt_major = 5;
        uint8_t bt_minor = 1;
        unsigned int battery = 3950; // millivolt
        unsigned int pressure = 1012; // millibar
    };

    // One dive as the device keeps it: its number, the four fingerprint
    // bytes of its logbook entry and its record stream.
    struct Dive {
        unsigned int number = 0;
        std::array<uint8_t, 4> fingerprint{};
        std::vector<uint8_t> data;
        bool available = true; // false: the request is answered NAK 5
    };

    // The dives, oldest first.
    HalcyonSymbios(Identity identity, std::vector<Dive> dives);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }
    // Data bytes per block (1 to 200; default 200).
    void set_block_size(size_t size) { block_size_ = size; }
    // The logbook request is answered NAK 5.
    void withhold_logbook() { logbook_available_ = false; }
    // Bytes put before the logbook's entries (ignored by the host).
    void set_logbook_padding(size_t size) { padding_ = size; }

    // The logbook as the device sends it: the entries, oldest first.
    std::vector<uint8_t> logbook() const;

    const std::vector<uint8_t> &commands() const { return commands_; }
    const std::vector<unsigned int> &requested() const { return requested_; }
    // Every clock setting received, as its six bytes.
    const std::vector<std::array<uint8_t, 6>> &clocks() const { return clocks_; }
    // How many NAKs of blocks the host sent.
    unsigned int block_naks() const { return block_naks_; }

    // The answer packet to command (also for the tests' own packets).
    static std::vector<uint8_t> packet(uint8_t command, uint8_t acknak, const std::vector<uint8_t> &payload);

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;

private:
    struct Stream {
        uint8_t command = 0;
        std::vector<uint8_t> data;
        size_t block = 0;  // the block sent last
        size_t blocks = 0; // in all
        std::optional<FaultPlan> fault;
    };

    void answer(Link &link, uint8_t command, const std::vector<uint8_t> &payload, std::optional<FaultPlan> fault);
    void send_block(Link &link);

    Identity identity_;
    std::vector<Dive> dives_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<uint8_t> commands_;
    std::vector<unsigned int> requested_;
    std::vector<std::array<uint8_t, 6>> clocks_;
    size_t block_size_ = 200;
    size_t padding_ = 0;
    bool logbook_available_ = true;
    unsigned int block_naks_ = 0;
    // What the next 0x08 or 0x09 streams, once asked for.
    std::optional<std::vector<uint8_t>> logbook_pending_;
    std::optional<std::vector<uint8_t>> dive_pending_;
    std::optional<Stream> stream_;
};

} // namespace qvsim

#endif
