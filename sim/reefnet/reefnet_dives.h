// Dives of the Reefnet depth loggers (Sensus, Sensus Pro, Sensus Ultra),
// described once in metres and degrees Celsius and encoded in each model's
// own record format (forward byte order, as the download hands them to the
// parser).
//
// Sensus record:
//   0        0xFF
//   1        sample interval, seconds
//   2-5      timestamp, device seconds (LE32)
//   6        0xFE
//   7..      one depth byte per sample, (pressure in 1/33 atm) - 20, so
//            that 13 is the surface; after samples 0, 6, 12, ... a
//            temperature byte in degrees Fahrenheit. The record ends with
//            17 samples at the surface (depth byte 13).
// Sensus Pro record:
//   0-3      zero
//   4-5      sample interval, seconds (LE16)
//   6-9      timestamp, device seconds (LE32)
//   10..     samples of 2 bytes (LE16): bits 0-8 the absolute pressure in
//            1/33 atm, bits 9-15 the temperature in degrees Fahrenheit
//   end      0xFF 0xFF
// Sensus Ultra record:
//   0-3      zero
//   4-7      timestamp, device seconds (LE32)
//   8-9      sample interval, seconds (LE16)
//   10-11    depth threshold, millibar (LE16)
//   12-15    not decoded (the simulator writes the end count and the
//            averaging, LE16 each)
//   16..     samples of 4 bytes: temperature in 1/100 K, pressure in
//            millibar (LE16 each)
//   end      0xFF 0xFF 0xFF 0xFF
//
// Pressures are converted with the host's defaults: 101325 Pa at the
// surface and 1025 kg/m^3 of water.
#ifndef QVSIM_REEFNET_DIVES_H
#define QVSIM_REEFNET_DIVES_H

#include <cstdint>
#include <vector>

namespace qvsim::reefnet {

struct Sample {
    double depth;       // metres
    double temperature; // degrees Celsius
};

struct Dive {
    uint32_t timestamp = 0;     // device seconds at the start
    unsigned int interval = 10; // seconds per sample
    std::vector<Sample> samples;
};

// The three record formats. Throws std::invalid_argument for a value the
// format cannot hold (an interval above 255 on the Sensus, a depth beyond
// the format's range).
std::vector<uint8_t> encode_sensus(const Dive &dive);
std::vector<uint8_t> encode_sensuspro(const Dive &dive);
// threshold: millibar; samples shallower than it do not count as diving.
std::vector<uint8_t> encode_sensusultra(const Dive &dive, unsigned int threshold = 1100);

// The value each format stores for a depth (for tests that check the
// decoding): Sensus depth byte, Sensus Pro 9-bit value, Ultra millibar.
unsigned int sensus_depth(double metres);
unsigned int sensuspro_depth(double metres);
unsigned int sensusultra_pressure(double metres);

// A realistic logbook, oldest first, sampled every interval seconds: a reef
// dive (day 0, 10:12:00 after base), a deeper wall dive (day 1, 09:47:30)
// and a short shore dive (day 2, 15:05:00); base is in device seconds.
std::vector<Dive> builtin_logbook(unsigned int interval, uint32_t base);

} // namespace qvsim::reefnet

#endif
