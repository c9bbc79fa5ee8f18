// Dives of the Divesoft Freedom and Liberty, described and encoded in the
// device's own log format: a header (version 1: 32 bytes, magic
// 0x45766944; version 2: 64 bytes, magic 0x45566944) whose CRC-16 (reflected
// polynomial 0xA001, initial value 0xFFFF) over bytes 6 to its end sits at
// byte 4, followed by 16-byte records. Each record starts with a
// little-endian word: type in bits 0-3, seconds since the start in bits
// 4-20, identifier in bits 21-30; 12 data bytes follow.
//
// Header version 1: 8 start (seconds since 2000-01-01 UTC); 12 dive time
// (bits 0-16) and dive mode (bits 27-29); 16 the number of records (bits
// 0-17) and the minimum temperature (bits 18-27, signed tenths of a
// degree); 20 maximum depth (cm); 24 atmospheric pressure (units of 10 Pa);
// 26, 27 the breathing gas's oxygen and helium. Version 2: 8 start; 12 dive
// time; 18 dive mode; 20 the number of records (32 bits); 24 minimum
// temperature (signed 16 bits); 28 maximum depth; 32 atmospheric pressure; 38 average
// depth; 40 UTC offset in minutes (signed); 52 and 56 the serial text.
#ifndef QVSIM_DIVESOFT_FREEDOM_DIVES_H
#define QVSIM_DIVESOFT_FREEDOM_DIVES_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim::divesoft {

// Record types.
constexpr unsigned int POINT = 0;
constexpr unsigned int EVENT = 1;
constexpr unsigned int CONFIG = 6;
constexpr unsigned int MEASURE = 7;

// One 16-byte record: the leading word, then 12 data bytes.
struct Record {
    unsigned int type = POINT;
    unsigned int time = 0; // seconds since the start
    unsigned int id = 0;
    std::array<uint8_t, 12> data{};
};

// Record builders.
// A point: depth (cm), PPO2 (0.0001 bar, 0 none); full adds the state word
// (no-decompression and time to surface in minutes, temperature in tenths),
// ceiling (cm) and setpoint (hundredths of a bar).
Record point(unsigned int time, unsigned int depth_cm, unsigned int ppo2 = 0);
Record full_point(unsigned int time, unsigned int depth_cm, int temperature, unsigned int ndl, unsigned int tts,
                  unsigned int ceiling_cm, unsigned int setpoint = 0, unsigned int ppo2 = 0);
// An event record with its 16-bit code and up to 10 argument bytes.
Record event(unsigned int time, unsigned int code, std::vector<uint8_t> args = {});
// Configuration 7: a gas and its tank.
Record gas(unsigned int time, unsigned int oxygen, unsigned int helium, unsigned int volume_dl,
           unsigned int workpressure, unsigned int transmitter, unsigned int number);
// Configuration 4: salt water, VPM, gradient factors.
Record settings(unsigned int time, bool salt, bool vpm, unsigned int gf_low, unsigned int gf_high);
// Configuration 2: four oxygen sensor calibration factors.
Record calibration(unsigned int time, std::array<unsigned int, 4> factors);
// Configuration 9: up to four diluents {oxygen, helium, gas number}.
Record diluents(unsigned int time, std::vector<std::array<unsigned int, 3>> entries);
// Measurement 7: tank pressures by transmitter (units of 2 bar, 0 none).
Record tank_pressures(unsigned int time, std::vector<unsigned int> by_transmitter);
// Measurement 0: PPO2 of the four sensors (0.0001 bar).
Record sensors(unsigned int time, std::array<unsigned int, 4> ppo2);
// Measurement 4: position in millionths of a degree.
Record location(unsigned int time, int32_t latitude, int32_t longitude);

struct Dive {
    unsigned int version = 2;
    uint32_t start = 0;          // seconds since 2000-01-01 UTC
    unsigned int divetime = 0;   // seconds
    unsigned int divemode = 1;   // 1 open circuit, 2/3/8 CCR, 4 freedive, 5 gauge, 6/7 SCR
    int temperature_min = 0;     // tenths of a degree
    unsigned int maxdepth = 0;   // cm
    unsigned int atmospheric = 10132; // units of 10 Pa
    unsigned int avgdepth = 0;   // cm (version 2)
    int utc_offset = 0;          // minutes (version 2)
    std::string serial = "2301-00012345"; // version 2: 4 + 8 characters around a '-'
    unsigned int oxygen = 0;     // version 1: the breathing gas
    unsigned int helium = 0;
    std::vector<Record> records;
};

// The log: header (checksum included), then the records.
std::vector<uint8_t> encode(const Dive &dive);

// The 20-byte fingerprint the dive list gives the dive.
std::array<uint8_t, 20> fingerprint(const std::vector<uint8_t> &log);

// Built-in logbooks, oldest first. Version 2 (the Freedom): an open-circuit
// nitrox dive with a switch to EAN50, a closed-circuit trimix dive with
// oxygen sensors and setpoints, a shallow lake dive with a position fix and
// a bookmark. Version 1 (the Liberty): an open-circuit air dive and a
// closed-circuit dive on the header's diluent.
std::vector<Dive> builtin_logbook(unsigned int version);

} // namespace qvsim::divesoft

#endif
