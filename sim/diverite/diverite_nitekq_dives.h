// Dives of the Dive Rite NiTek Q, described and encoded in the device's own
// format: the 6 identity bytes (year - 2000, month, day, hour, minute,
// second), then the profile records:
//
//   FF 01 + 25 bytes   settings: byte 16 bit 2 metric depths, byte 17 the
//                      sample interval in seconds (written first by encode)
//   FF 02 / FF 03      the following samples are open / closed circuit
//   FF 04 + 5 bytes    gas switch: byte 5 oxygen %, byte 6 helium %
//   sample             depth, 16-bit big-endian, 0.1 m or 0.1 ft; closed
//                      circuit samples add the oxygen partial pressure in
//                      0.01 bar
//
// A depth's high byte is never FF (it would read as a record).
#ifndef QVSIM_DIVERITE_NITEKQ_DIVES_H
#define QVSIM_DIVERITE_NITEKQ_DIVES_H

#include <cstdint>
#include <vector>

namespace qvsim::nitekq {

struct Step {
    enum class Kind { open_circuit, closed_circuit, gas, sample };
    Kind kind = Kind::sample;
    unsigned int a = 0; // gas: oxygen %; sample: depth (0.1 m or 0.1 ft)
    unsigned int b = 0; // gas: helium %; sample: ppO2 in 0.01 bar (closed circuit)
};

inline Step open_circuit() { return {Step::Kind::open_circuit, 0, 0}; }
inline Step closed_circuit() { return {Step::Kind::closed_circuit, 0, 0}; }
inline Step gas(unsigned int o2, unsigned int he) { return {Step::Kind::gas, o2, he}; }
inline Step sample(unsigned int depth, unsigned int ppo2 = 0) { return {Step::Kind::sample, depth, ppo2}; }

struct Dive {
    int year = 2015; // 2000-2255
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool metric = true;
    uint8_t interval = 10; // seconds
    // A closed-circuit sample carries its ppO2 only after closed_circuit().
    std::vector<Step> profile;
};

// The record as the device stores it: identity, settings, profile.
// Throws std::invalid_argument for a depth of 0xFF00 or more.
std::vector<uint8_t> encode(const Dive &dive);

// The same without the 6 identity bytes (what the device's profile ring
// holds).
std::vector<uint8_t> encode_profile(const Dive &dive);

// Four realistic dives, oldest first: an air dive in metres, a nitrox dive
// in feet with a switch to oxygen-rich deco gas, a trimix dive with three
// mixes, and a closed-circuit dive.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::nitekq

#endif
