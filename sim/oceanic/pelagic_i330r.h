// The simulated Pelagic i330R family (Aqualung i330R and i330R Console,
// Apeks DSX) behind Bluetooth Low Energy.
//
// Every packet, both ways, is CD flags command checksum n payload[n]; the
// checksum covers the whole packet with its own byte zero. Host requests
// carry flags 0x40 (a request, or the first part of one), 0x80 (its second
// part) or 0x00 (a memory read); the device answers with data packets
// (flags 0x80, at most 239 data bytes each) and one final status
// packet (flags 0xC0) whose one payload byte is the response code: 1 the
// first part accepted, 2 done, 13 refused. A packet with a wrong start,
// length or checksum is ignored.
//
//   FA 40 (9 zeros) / FA 80 (access code)    access: granted when the code
//                                            is the one the device handed out
//   FB 40 (9 zeros) / FB 80 (6 PIN digits)   a new access code for the PIN
//                                            the device shows (16 data bytes)
//   22 wakeup    16 bytes of identity (model big-endian at 12)
//   97 (9 bytes) the authentication code of the model group
//   27 / 2F      the 256-byte calibration data / flash map (CRC-16 at the end)
//   0D address size 0   memory
// Everything but the access exchanges is refused (13) before access is
// granted, and everything but the wakeup before the authentication.
//
// Memory: the logbook area (i330R 0x102000-0x106000, 64-byte entries,
// newest first from the area's start; DSX 0x800000-0x880000, 512-byte
// entries, oldest first, wrapping) and the profile ring (i330R
// 0x10A000-0x400000, DSX 0x1000000-0x2000000); each entry holds its
// profile's begin and end address (32-bit little-endian at 8 and 12). The
// flash map names the areas (their last address) and the used parts.
#ifndef QVSIM_PELAGIC_I330R_H
#define QVSIM_PELAGIC_I330R_H

#include "sim/core/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

namespace i330r {

inline constexpr unsigned int MODEL_DSX = 0x4741;
inline constexpr unsigned int MODEL_I330R = 0x4744;
inline constexpr unsigned int MODEL_I330R_CONSOLE = 0x474D;

struct Sample {
    double depth = 0.0;            // feet (tenths kept)
    double temperature = 70.0;     // Fahrenheit (tenths kept)
    unsigned int ndl = 0;          // minutes
    unsigned int stop_depth = 0;   // feet; 0: no stop
    unsigned int stop_minutes = 0;
    unsigned int ppo2 = 21; // hundredths of a bar
};

struct Dive {
    int year = 2024;
    int month = 1, day = 1, hour = 0, minute = 0;
    unsigned int interval = 10; // seconds
    std::vector<unsigned int> oxygen = {21, 32, 50}; // percent
    double start_temperature = 78.0;                 // Fahrenheit
    std::vector<Sample> samples;
};

// The record (logbook entry, with zero profile pointers, then the profile,
// a whole number of 16-byte pages) in the model's format.
std::vector<uint8_t> encode(const Dive &dive, unsigned int model);

// The logbook entry size of a model's records (64, or 512 on the DSX).
unsigned int entry_size(unsigned int model);

// A few realistic dives, oldest first.
std::vector<Dive> builtin_logbook();

} // namespace i330r

class PelagicI330r : public Device {
public:
    struct Identity {
        unsigned int model = i330r::MODEL_I330R;
        unsigned int serial = 123456;
        std::string pin = "123456";                   // what the device displays
        std::array<uint8_t, 16> accesscode{};         // the one it handed out (all zero: none yet)
        std::array<uint8_t, 9> authcode{};            // the code it expects from the host
        std::string name = "i330R 123456";            // Bluetooth name
    };

    static Identity of_model(unsigned int model); // the DSX, i330R or Console; else std::invalid_argument

    // The memory with the records (oldest first) in the model's areas.
    struct Image {
        std::vector<uint8_t> memory;
        std::array<uint8_t, 256> flashmap{};
    };
    static Image build_image(const Identity &identity, const std::vector<std::vector<uint8_t>> &records);
    // The memory size of a model.
    static unsigned int memory_size(unsigned int model);

    enum class Fault {
        silence,        // no answer
        bad_checksum,   // the first answer packet has a wrong checksum
        wrong_command,  // the first answer packet names another command
        short_data,     // the final packet follows 6 bytes too few
        bad_crc,        // the calibration data or flash map has a wrong CRC
        deny,           // the request is refused (13)
    };
    struct FaultPlan {
        Fault fault = Fault::bad_checksum;
        uint8_t command = 0x0D;
        unsigned int occurrence = 0;
    };

    PelagicI330r(const Identity &identity, Image image);

    void inject(const FaultPlan &plan) { faults_.push_back(plan); }

    // Data bytes per data packet (1 to 255; default 239).
    void set_data_payload(unsigned int size) { data_payload_ = size; }

    // The host side of the memory stream's authentication requests (a
    // memory stream hands them to the device): the stored access code
    // (nullopt: the stream has no storage, QV_STATUS_UNSUPPORTED) and the
    // PINs "typed" one after the other (none left: QV_STATUS_UNSUPPORTED).
    void set_host_storage(std::optional<std::array<uint8_t, 16>> stored) { stored_ = stored; }
    void add_host_pin(const std::string &pin) { pins_.push_back(pin); }
    const std::optional<std::array<uint8_t, 16>> &host_storage() const { return stored_; }
    unsigned int pin_requests() const { return pin_requests_; }

    // The access code the device accepts now.
    const std::array<uint8_t, 16> &accesscode() const { return identity_.accesscode; }
    const std::vector<std::vector<uint8_t>> &packets() const { return packets_; }

    void on_receive(Link &link, const uint8_t *data, size_t size) override;
    qv_status_t on_ioctl(Link &link, unsigned int request, void *data, size_t size) override;

private:
    void handle(Link &link, uint8_t flags, uint8_t command, const std::vector<uint8_t> &payload);
    void reply(Link &link, uint8_t command, const std::vector<uint8_t> &data, uint8_t code);

    Identity identity_;
    Image image_;
    std::vector<FaultPlan> faults_;
    std::vector<unsigned int> counts_ = std::vector<unsigned int>(256);
    std::vector<std::vector<uint8_t>> packets_;
    unsigned int data_payload_ = 239; // a packet fits one notification of the usual MTU
    bool first_part_ = false; // the first part of an exchange was accepted
    bool granted_ = false;
    bool authenticated_ = false;
    unsigned int codes_handed_out_ = 0;
    std::optional<std::array<uint8_t, 16>> stored_;
    std::deque<std::string> pins_;
    unsigned int pin_requests_ = 0;
};

} // namespace qvsim

#endif
