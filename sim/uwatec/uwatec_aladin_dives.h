// Dives of the classic Uwatec Aladin models, described in device units and
// encoded in the dive record format that both the Aladin download (cut from
// the memory image) and the Memomouse deliver: an 18-byte header (serial
// number, model, the 12-byte logbook entry with the device time, the
// profile length), the model's profile header, and one 16-bit sample word
// every 20 seconds with the model's extra bytes after each whole minute.
//
// Also builds the Aladin's 2048-byte memory image from such records: the
// profiles, each behind a 0xFF start marker, in the 0x600-byte ring, the
// logbook entries in their ring of 37, and the identification block.
#ifndef QVSIM_UWATEC_ALADIN_DIVES_H
#define QVSIM_UWATEC_ALADIN_DIVES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim::aladin {

// The profile header size and the extra bytes per minute of a model code.
size_t header_size(unsigned int model);
size_t extra_size(unsigned int model);

// One sample word.
struct Sample {
    unsigned int depth = 0; // units of 10/64 m (10 bits)
    bool deco = false;      // a decompression stop is due
    unsigned int alarms = 0; // bits 0..4: RBT, ascent, ceiling, workload, transmitter
};

struct Dive {
    unsigned int model = 0x3F;
    uint32_t timestamp = 0;  // device time of the start, half-seconds
    unsigned int minutes = 0; // dive time; 0 = from the samples
    unsigned int pressure = 0; // start tank pressure byte (bar; 20 psi on the Air Twin); 0 = none
    int temperature = 0;     // minimum, units of 0.25 degrees Celsius
    unsigned int gas = 0;    // the gas byte of the nitrox models (percent, or the nitrox setting)
    std::vector<Sample> samples;
};

// The dive time in minutes that the header carries.
unsigned int minutes_of(const Dive &dive);

// The record of the dive: header and profile. The profile never holds the
// byte 0xFF (the Aladin's start marker). Extra bytes after whole minutes
// count up from 0x10.
std::vector<uint8_t> encode(const Dive &dive, uint32_t serial);

// A few realistic dives, oldest first, for the model: a reef dive with an
// RBT alarm, a deeper dive with a decompression stop and an ascent warning,
// a short shallow dive. Device times are half-seconds since 2000-01-01 UTC
// in 2024.
std::vector<Dive> builtin_logbook(unsigned int model);

// What the memory image says about the device.
struct ImageInfo {
    unsigned int model = 0x3F;
    uint32_t serial = 0;
    unsigned int total = 0; // dives ever recorded; 0 = the number of records
};

// The 2048-byte memory image (preamble AA AA AA 00 included, the device
// clock left 0) holding the records (oldest first, each as encode() makes
// it), the first profile's start marker at ring position start. The
// records' profiles must fit the ring together (throws
// std::invalid_argument otherwise); at most the last 37 records keep their
// logbook entries.
std::vector<uint8_t> build_image(const ImageInfo &info, const std::vector<std::vector<uint8_t>> &records,
                                 unsigned int start);

// Reverses the bit order of every byte (the line order of both devices).
void reverse_bits(std::vector<uint8_t> &bytes);

} // namespace qvsim::aladin

#endif
