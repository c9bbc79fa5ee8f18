// Dives of the Heinrichs Weikamp OSTC 2/3 family, described and encoded in
// the device's own record format (header format versions 0x23 and 0x24), as
// the download hands them to the parser.
//
// Record layout written by encode():
//
//   offset 0-1     FA FA, start of the header
//   offset 2-7     where the profile lies in the device's flash (two 24-bit
//                  little-endian addresses; never all zero for a real dive)
//   offset 8       format version, 0x23 (end of the dive stored) or 0x24
//                  (start of the dive stored)
//   offset 9-11    profile length, 24-bit little-endian: the profile's bytes
//                  (from offset 256 through the final FD FD) plus 3
//   offset 12-16   year - 2000, month, day, hour, minute; these five bytes
//                  are also the download's fingerprint
//   offset 17-18   maximum depth, cm; 19-20 dive time, minutes; 21 seconds
//   offset 22-23   minimum temperature, signed, tenths of a degree Celsius
//   offset 24-25   atmospheric pressure, mbar
//   offset 28-47   five gas mixes of four bytes: oxygen %, helium %, change
//                  depth (m), type (0 disabled, 1 first mix, 2 travel, 3 deco)
//   offset 48-49   firmware version, 16-bit big-endian (major, minor)
//   offset 53-54   CNS at the start, percent, 16-bit little-endian
//   offset 60      initial setpoint (hundredths of a bar; rebreather dives)
//   offset 70      salinity - 100 (0 fresh water, 3 for 1030 kg/m3)
//   offset 73-74   average depth, cm; 75-76 duration in seconds
//   offset 77-78   gradient factors low and high; 79 deco model (0 ZH-L16,
//                  1 ZH-L16 with gradient factors, 2 VPM)
//   offset 80-81   dive number, 16-bit little-endian
//   offset 82      dive mode (0 OC, 1 CCR, 2 gauge, 3 apnoe, 4 pSCR)
//   offset 254-255 FB FB, end of the header
//   offset 256..   the profile: 24-bit length (as at offset 9), sample
//                  interval in seconds, number of sample descriptors, the
//                  descriptors (type, size, divisor), the samples, FD FD
//
// A sample is the depth in cm (16-bit little-endian), a byte holding the
// number of further bytes (bits 0-6) and an event flag (bit 7), then the
// event bytes and the values of the descriptors due at this sample.
#ifndef QVSIM_HW_OSTC_DIVES_H
#define QVSIM_HW_OSTC_DIVES_H

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qvsim::hw {

// Sample descriptor types the encoder knows.
inline constexpr uint8_t TYPE_TEMPERATURE = 0; // 2 bytes, tenths of a degree
inline constexpr uint8_t TYPE_DECO = 1;        // 2 bytes: stop depth (m), minutes
inline constexpr uint8_t TYPE_PPO2 = 3;        // 3 bytes: three sensors, hundredths of a bar
inline constexpr uint8_t TYPE_CNS = 5;         // 1 byte, percent
inline constexpr uint8_t TYPE_TANK = 6;        // 2 bytes, bar

// Alarm codes (low nibble of the first event byte).
inline constexpr uint8_t ALARM_ASCENT = 1;
inline constexpr uint8_t ALARM_CEILING = 2;
inline constexpr uint8_t ALARM_PPO2 = 4;
inline constexpr uint8_t ALARM_BOOKMARK = 6;

struct Descriptor {
    uint8_t type = 0;
    uint8_t size = 0;
    uint8_t divisor = 0;
};

struct Sample {
    unsigned int depth_cm = 0;
    uint8_t alarm = 0;                                   // 0 none
    std::optional<uint8_t> gas;                          // change to header mix 1-5
    std::optional<std::pair<uint8_t, uint8_t>> manual;   // a gas entered during the dive: O2 %, He %
    std::optional<uint8_t> setpoint;                     // hundredths of a bar
    std::optional<uint16_t> bearing;                     // degrees
    std::optional<std::pair<float, float>> location;     // longitude, latitude
    // Values of the descriptors (written when a descriptor is due).
    int temperature = 0;     // tenths of a degree
    uint8_t stop_depth = 0;  // m, 0 = no stop
    uint8_t deco_minutes = 0; // stop time, or no-stop time without a stop
    uint8_t ppo2[3] = {0, 0, 0};
    uint8_t cns = 0;
    uint16_t tank = 0;       // bar
};

struct GasMix {
    uint8_t oxygen = 21;
    uint8_t helium = 0;
    uint8_t depth = 0;
    uint8_t type = 0; // 0 disabled, 1 first, 2 travel, 3 deco
};

struct Dive {
    uint8_t version = 0x24;
    // Start of the dive.
    int year = 2024, month = 1, day = 1, hour = 0, minute = 0;
    uint8_t interval = 10; // seconds
    GasMix gasmixes[5];
    uint8_t divemode = 0;
    uint8_t decomodel = 1;
    uint8_t gf_low = 30, gf_high = 85;
    uint8_t salinity = 3; // + 100: 1030 kg/m3
    unsigned int atmospheric = 1013; // mbar
    unsigned int cns = 0;            // percent at the start
    uint8_t setpoint = 0;            // hundredths of a bar
    unsigned int firmware = 0x0305;  // 3.05
    unsigned int number = 1;
    std::vector<Descriptor> descriptors;
    std::vector<Sample> samples;
};

// The record of the dive (see above).
std::vector<uint8_t> encode(const Dive &dive);

// The record of the dive in the classic OSTC's format 0x21: a 57-byte
// header (FA FA, the version, the end of the dive as month, day, year -
// 2000, hour, minute at 3-7, which are also the fingerprint, maximum depth
// at 8, dive time at 10-12, minimum temperature at 13, atmospheric pressure
// at 15, five mixes of oxygen and helium at 19-28, the first mix at 31,
// firmware at 32-33, the sample interval at 36, six sample descriptors of
// one byte (size in the high nibble, divisor in the low one, types 0 to 5
// by position) at 37-42, salinity at 43, average depth at 45, duration at
// 47, gradient factors at 49-50, dive mode at 51, enabled mixes at 53),
// then the samples and FD FD. Only the temperature (0) and deco (1)
// descriptors of the dive are kept; events carry alarms, manual gases and
// mix changes.
std::vector<uint8_t> encode_classic(const Dive &dive);

// The compact 16-byte logbook entry of a record.
std::vector<uint8_t> compact_entry(const std::vector<uint8_t> &record);

// The download's fingerprint of a record: its bytes 12 to 16.
std::vector<uint8_t> fingerprint(const std::vector<uint8_t> &record);

// The simulator's built-in logbook, oldest first: four dives of an OSTC 3
// (an open-circuit nitrox dive, a trimix decompression dive with gas
// changes and a tank transmitter, a closed-circuit dive with three oxygen
// sensors and setpoint changes, and a shore dive with a bookmark, a gas
// entered during the dive, compass bearings and a position).
std::vector<Dive> builtin_logbook();

} // namespace qvsim::hw

#endif
