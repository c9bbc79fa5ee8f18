// Dives of the Atomic Aquatics Cobalt, described and encoded in the
// device's own record format (16-bit values little-endian):
//
//   offset 20-25   year (16-bit), month, day, hour, minute (the fingerprint)
//   offset 26      sample interval, seconds
//   offset 27      surface temperature, degrees Fahrenheit
//   offset 36      dive mode: 1 closed circuit, 0 or 2 open circuit
//   offset 38      atmospheric pressure, mbar
//   offset 42, 43  number of gas mixes G, of 6-byte records H after them
//   offset 80      number of samples
//   offset 86      pressure at the maximum depth, mbar
//   offset 88      dive time, minutes
//   228 + 18 i     gas mix i: id, volume type (1, 2 imperial, 3 metric),
//                  O2 %, He %, start pressure (psi), volume (cuft at the
//                  working pressure, or 0.1 l of water), working pressure
//                  (psi), primary tank flag (1), end pressure (psi)
//   228 + 18 G     H records of 6 bytes (not decoded; zeros here)
//   then           16-byte samples: pressure (mbar), tank pressure (psi),
//                  mix id, no-decompression minutes, temperature (degF) at
//                  8, flags at 11 (bit 0 ascent, 1 deco, 2 ceiling, 3 pO2)
//
// On the wire a dive answer is the record followed by the 16-bit sum of its
// bytes; the bytes FF FF alone say that no further dive exists.
#ifndef QVSIM_ATOMICS_COBALT_DIVES_H
#define QVSIM_ATOMICS_COBALT_DIVES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim::cobalt {

struct Mix {
    uint8_t id = 1;
    uint8_t volume_type = 1;      // 1 or 2 imperial, 3 metric, else invalid
    uint8_t oxygen = 21;          // percent
    uint8_t helium = 0;           // percent
    unsigned int begin = 3000;    // psi
    unsigned int volume = 80;     // cuft, or 0.1 l
    unsigned int workpressure = 3000; // psi
    bool primary = true;
    unsigned int end = 700;       // psi
};

struct Sample {
    unsigned int pressure = 1013; // mbar
    unsigned int tank = 3000;     // psi
    uint8_t mix = 1;              // mix id
    uint8_t ndl = 99;             // minutes; 0: none
    uint8_t temperature = 70;     // degF
    uint8_t flags = 0;
};

inline constexpr uint8_t FLAG_ASCENT = 0x01;
inline constexpr uint8_t FLAG_DECO = 0x02;
inline constexpr uint8_t FLAG_CEILING = 0x04;
inline constexpr uint8_t FLAG_PO2 = 0x08;

struct Dive {
    int year = 2014;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    uint8_t interval = 20;           // seconds
    uint8_t surface_temperature = 75; // degF
    uint8_t divemode = 0;
    unsigned int atmospheric = 1013; // mbar
    unsigned int records = 0;        // 6-byte records after the mixes
    std::vector<Mix> mixes;
    std::vector<Sample> samples;
    // 0: taken from the samples (the largest pressure; the minutes the
    // samples cover, rounded up).
    unsigned int maxpressure = 0;
    unsigned int divetime = 0;
};

// The dive record (no checksum).
std::vector<uint8_t> encode(const Dive &dive);

// The record with its checksum, as the device answers a dive request.
std::vector<uint8_t> answer(const std::vector<uint8_t> &record);

// The 16-bit sum of the bytes.
unsigned int checksum(const uint8_t *data, size_t size);

// Three realistic dives, oldest first: an air dive on an imperial tank, a
// nitrox dive on a metric tank, and a trimix dive with a switch to deco gas,
// a deco obligation, an ascent warning and a ceiling violation.
std::vector<Dive> builtin_logbook();

} // namespace qvsim::cobalt

#endif
