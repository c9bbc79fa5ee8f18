// The simulated Oceanic Atom 2 family: a paged memory behind the command
// protocol, over a serial line or as Bluetooth Low Energy frames.
//
// Commands (every answer starts with the acknowledge byte 0x5A):
//   0x84                    version: the 16-byte version page and its 8-bit sum
//   0xB1 hi lo              16 bytes at page (hi lo) * 16, 8-bit sum
//   0xB4 hi lo              128 bytes at (hi lo) * 16; 8-bit sum, or 16-bit sum
//                           little-endian when the model says so
//   0xB8 hi lo              256 bytes at (hi lo) * 16, 16-bit sum little-endian
//   0xB2 hi lo, then 16 data bytes and their 8-bit sum
//                           page write: 0x5A after each of the two steps
//   0x91 0x05 0xA5          keepalive
//   0xE5 d1..d6 0 0 sum     Bluetooth handshake (recorded)
//   0x6A 0x05 0xA5 0x00     quit: answered with 0xA5
//   0xF6 hi lo              256 bytes at high + (hi lo) * 256, 16-bit sum (only
//                           on a layout with high memory)
// A command the device does not know is refused with 0xA5, the complement
// of the acknowledge byte.
//
// Over Bluetooth Low Energy every packet is a frame CD status seq len
// payload (at most 16 payload bytes; status 0x40 | index for the last
// frame, 0x60 | index before it, from the host; 0xC0 | 0x20 (more) | index
// from the device); the device answers with the host's sequence byte. The
// device name (the stream's name request) is configurable.
//
// The memory image holds an identity page at 0 (model number big-endian at
// 8, serial number BCD at 10-12), the ring pointers at 0x40 (oldest and
// newest logbook entry at 4 and 6, profile begin and end at 8 and 10), the
// logbook ring and the profile ring, everything else 0xFF. On a layout with
// high memory the profile ring lies there and every profile takes whole
// 256-byte pages.
#ifndef QVSIM_OCEANIC_ATOM2_H
#define QVSIM_OCEANIC_ATOM2_H

#include "sim/core/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

class OceanicAtom2 : public Device {
public:
    // Where a model keeps its rings (byte addresses).
    struct Layout {
        unsigned int memory_size;
        unsigned int lb_begin, lb_end, entry_size;
        unsigned int pr_begin, pr_end;
        unsigned int pointer_mode; // 0: pages packed in entry bytes 5-7; 1: 16-bit pages at 4 and 6;
                                   // 2: 16-bit pages at 16 and 18
        unsigned int page_mask;    // page numbers are stored with this mask (mode 1: the
                                   // other bits of the two fields belong to the entry)
        unsigned int high = 0;     // start of the memory read in 256-byte pages (0xF6); 0: none
        bool last_is_end = false;  // the pointer page's newest-entry pointer is the end of that entry
    };

    // What the device is.
    struct Identity {
        unsigned int model = 0x4342;
        std::array<uint8_t, 16> version{};
        Layout layout{};
        unsigned int serial = 123456; // six decimal digits, BCD in the identity page
        bool crc16_for_128 = false;   // 0xB4 answers carry a 16-bit sum
        std::string name = "OC123456"; // Bluetooth device name
        uint8_t read_command = 0xB1;  // the memory read the host uses below high memory
    };

    // The Atom 2.0 (serial cable, 16-byte reads) and the Sage (cable and
    // Bluetooth Low Energy, 256-byte reads, 16-byte logbook entries).
    static Identity atom2();
    static Identity sage();
    // The Sherwood Amphos Air 2.0 (cable, 16-byte reads, 12-bit page fields
    // sharing their bytes with the date), the Aqualung i300C (cable and
    // Bluetooth Low Energy, 16-byte reads), the Oceanic OC1 (cable, 16-byte
    // reads, 13-bit page fields) and the Oceanic Pro Plus X (cable and
    // Bluetooth Low Energy, 256-byte reads, profiles in high memory), and
    // the Oceanic F11 (cable, 128-byte reads, 32-byte logbook entries).
    static Identity amphos_air2();
    static Identity i300c();
    static Identity oc1();
    static Identity proplusx();
    static Identity f11();
    // The Genesis React Pro White (cable, 16-byte reads), whose records
    // are in the Veo 250 format (qvsim::veo250::encode).
    static Identity reactpro_white();

    // The identity of a simulated model number (qvsim::atom2::models()),
    // else std::invalid_argument.
    static Identity of_model(unsigned int model);

    // The records as the device stores them: each dive's entry (with its
    // page fields set) followed by its profile.
    struct Image {
        std::vector<uint8_t> memory;
        std::vector<std::vector<uint8_t>> records; // oldest first
    };

    // Lays the records (encoded dives, oldest first: entry then profile,
    // the profile a whole number of pages) into the rings: the oldest
    // entry in logbook slot first_slot, the oldest profile at profile_start
    // (0: the ring's begin; a multiple of profile_unit()); both rings wrap.
    // std::invalid_argument when a record does not fit the layout or the
    // rings.
    static Image build_image(const Identity &identity, const std::vector<std::vector<uint8_t>> &records,
                             unsigned int first_slot = 0, unsigned int profile_start = 0);

    // The unit a profile takes in the profile ring (16, or 256 in high
    // memory), and the ring space of a record's profile.
    static unsigned int profile_unit(const Layout &layout);
    static unsigned int profile_space(const Layout &layout, size_t record_size);

    enum class Fault {
        bad_checksum, // the answer's checksum is wrong
        silence,      // no answer
        refuse,       // the answer starts with the complement of its first byte (0xA5 for 0x5A)
        wrong_start,  // 0x00 instead of 0x5A
        short_answer, // the last byte is missing
        stale_sequence, // BLE: the frames carry the previous sequence byte
    };

    // Spoils the answer to the occurrence-th (from 0) command with this first byte.
    struct FaultPlan {
        Fault fault = Fault::bad_checksum;
        uint8_t command = 0xB1;
        unsigned int occurrence = 0;
    };

    struct Command {
        std::vector<uint8_t> bytes;
        uint8_t sequence = 0; // BLE: the frames' sequence byte
    };

    OceanicAtom2(const Identity &identity, std::vector<uint8_t> memory);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // BLE: payload bytes per answer frame (1 to 16; default 16).
    void set_frame_payload(unsigned int size) { frame_payload_ = size; }
    // Refuse the handshake command (a device that does not know it).
    void set_refuse_handshake(bool refuse) { refuse_handshake_ = refuse; }
    // The name request is not supported by the stream.
    void set_name_available(bool available) { name_available_ = available; }

    const std::vector<uint8_t> &memory() const { return memory_; }
    const std::vector<Command> &commands() const { return commands_; }
    const Identity &identity() const { return identity_; }

    // Device
    void on_receive(Link &link, const uint8_t *data, size_t size) override;
    qv_status_t on_ioctl(Link &link, unsigned int request, void *data, size_t size) override;

private:
    size_t command_length(uint8_t first) const;
    void handle(Link &link, const std::vector<uint8_t> &command, uint8_t sequence);
    void answer(Link &link, std::vector<uint8_t> answer, uint8_t command, uint8_t sequence);

    Identity identity_;
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> input_;    // serial: bytes of the command being received
    std::vector<uint8_t> payload_;  // BLE: payload of the frames received so far
    int write_page_ = -1;           // page of a write waiting for its data
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<Command> commands_;
    unsigned int frame_payload_ = 16;
    bool refuse_handshake_ = false;
    bool name_available_ = true;
};

} // namespace qvsim

#endif
