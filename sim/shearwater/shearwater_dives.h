// Dives of the Shearwater Predator and Petrel families, described as the
// diver sees them and encoded in the device's two log formats:
//
//   Block layout (the Predator, and the Petrel family's older logs): a
//   128-byte header block (FF FF, the dive number, the settings), sample
//   records of 16 bytes (Predator) or 32 bytes (Petrel family) packed into
//   128-byte blocks (zero padded), a 128-byte footer block (FF FE, the dive
//   number, maximum depth and dive time in minutes) and, when asked for,
//   the 128-byte identity block (FF FD, serial, firmware, model).
//
//   Record layout (newer Petrel-family logs): 32-byte records, each starting
//   with its type: opening records 0x10 to 0x19, dive samples (0x01, or 0x03
//   always open circuit), information events (0x30), extended samples
//   (0xE1), closing records 0x20 to 0x29 and the final record 0xFF.
//
// Field offsets are those the parser reads; in both layouts bytes 12 to 15
// of the image (the start time) are the download's fingerprint.
#ifndef QVSIM_SHEARWATER_DIVES_H
#define QVSIM_SHEARWATER_DIVES_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim::shearwater {

// Sample status bits.
inline constexpr uint8_t STATUS_PPO2_EXTERNAL = 0x02;
inline constexpr uint8_t STATUS_SETPOINT_HIGH = 0x04;
inline constexpr uint8_t STATUS_SCR = 0x08;
inline constexpr uint8_t STATUS_OC = 0x10;

// A transmitter word without data.
inline constexpr uint16_t NO_PRESSURE = 0xFFFF;

// The identity of the device, written into the final record or block.
struct Identity {
    uint32_t serial = 0x12AB34CD;
    uint8_t firmware = 0x92; // packed BCD
    uint8_t model = 2;       // 2 Predator, 3 Petrel, 5 Perdix, 8 Teric, ...
};

// One dive sample, with values as the device stores them.
struct Sample {
    unsigned int depth = 0;       // tenths of a metre (or foot when imperial)
    unsigned int stop_depth = 0;  // metres (feet); 0 = no stop
    unsigned int tts = 0;         // time to surface, minutes
    uint8_t ppo2 = 0;             // average PPO2, hundredths of a bar
    uint8_t o2 = 21;              // breathing gas, percent
    uint8_t he = 0;
    uint8_t stop_time = 99;       // stop time, or NDL without a stop, minutes
    uint8_t status = STATUS_OC;   // STATUS_* bits
    std::array<uint8_t, 3> sensors{}; // raw O2 sensor values
    int8_t temperature = 20;      // degrees C (F when imperial)
    uint8_t setpoint = 0;         // hundredths of a bar (Petrel family)
    uint16_t tank2 = NO_PRESSURE; // transmitter 2 word (+19)
    uint8_t rbt = 0xFF;           // remaining bottom time, minutes; 0xF0+ none
    uint8_t cns = 0;              // percent (Petrel family)
    uint16_t tank1 = NO_PRESSURE; // transmitter 1 word (+27)
    bool oc_record = false;       // record layout: type 0x03 instead of 0x01

    // Record layout only: records that follow this sample.
    std::optional<std::array<uint16_t, 4>> extended; // 0xE1 words at +1, +3, +5, +7
    std::optional<uint32_t> bookmark;                 // 0x30 event 0x26 with this value
    uint32_t heading = 0xFFFFFFFF;                    // bearing of the bookmark
};

struct Position {
    uint8_t kind = 2;      // 2 and 3 carry a position
    int32_t latitude = 0;  // 0.00001 degree
    int32_t longitude = 0; // 0.00001 degree
};

struct Dive {
    uint32_t start = 0;           // seconds since 1970 of the device's wall clock
    uint8_t units = 0;            // 0 metric, 1 imperial
    uint8_t gf_low = 30, gf_high = 70;
    uint8_t deco_model = 0;       // 0 GF, 1/2 VPM, 3 DCIEM
    uint8_t vpm_conservatism = 0;
    std::array<uint8_t, 10> o2{}; // mixes 0-4 open circuit, 5-9 diluents
    std::array<uint8_t, 10> he{};
    uint16_t enabled = 0xFFFF;    // record layout: bit i enables mix i
    uint16_t atmospheric = 1013;  // mbar
    uint16_t density = 1025;      // kg/m3
    uint8_t sensor_mask = 0;      // bits 0-2
    std::array<uint16_t, 3> calibration{2100, 2100, 2100};
    uint8_t divemode = 1;         // device code (0 CCR, 1 OC, ...)
    uint8_t logversion = 7;
    uint8_t aimode = 0;
    uint8_t sidemount = 0;        // bits 0-3
    uint16_t interval = 10000;    // ms (record layout, log version > 8)
    int32_t utc_offset = 0;       // minutes
    uint8_t dst = 0;              // hours
    std::array<std::string, 4> names; // transmitter names, 2 characters
    uint8_t setpoint_low = 70, setpoint_high = 130; // Predator header bytes 17, 18
    std::optional<Position> start_position, end_position;
    std::vector<Sample> samples;
};

// The dive's maximum depth in tenths of the unit, and its duration in
// seconds (samples times the interval).
unsigned int max_depth(const Dive &dive);
unsigned int duration(const Dive &dive);

// The block layout: sample records of sample_size bytes (16 or 32), the
// dive number in the header and footer, the identity block appended when
// identity is given.
std::vector<uint8_t> encode_blocks(const Dive &dive, unsigned int number, size_t sample_size,
                                   const std::optional<Identity> &identity);

// The record layout, ending with the final record.
std::vector<uint8_t> encode_records(const Dive &dive, const Identity &identity);

// A few realistic dives, oldest first: a nitrox reef dive, a trimix dive
// with decompression and two gas switches, a closed-circuit rebreather dive
// with three calibrated sensors, and an imperial dive with air-integrated
// pressures and a bookmark. start times are in 2024.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::shearwater

#endif
