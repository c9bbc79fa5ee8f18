// Dives in the record format of the Cressi Edy family and the Zeagle
// N2iTiON3: a 32-byte header of decimal digits, one per nibble, at nibble
// offsets that depend on the model, then two-byte depth samples (six bytes
// when the first byte's top bit is set) and an end byte 0xFF.
#pragma once

#include <cstdint>
#include <vector>

namespace qvsim::edy {

// Models whose header layout differs: the Archimede has its own; every
// other model (the Edy, the IQ-700, the Zeagle family's model 0) shares one.
constexpr unsigned int MODEL_ARCHIMEDE = 0x01;
constexpr unsigned int MODEL_IQ700 = 0x05;
constexpr unsigned int MODEL_EDY = 0x08;
constexpr unsigned int MODEL_ZEAGLE = 0x00;

struct Sample {
    unsigned int depth = 0; // 0.1 m, 0..999
    unsigned int mix = 0;   // 0..2 (the models with several mixes)
    bool extended = false;  // a six-byte sample (four extra bytes 0x00)
};

struct Dive {
    unsigned int year = 2024; // 2000..2099
    unsigned int month = 1;   // 1..12 (one nibble)
    unsigned int day = 1;
    unsigned int hour = 0;
    unsigned int minute = 0;
    unsigned int divetime = 0;    // the Edy: seconds (at most 9:59); other models: minutes
    unsigned int maxdepth = 0;    // 0.1 m
    unsigned int avgdepth = 0;    // 0.1 m
    unsigned int temperature = 0; // 0.1 degrees Celsius
    std::vector<unsigned int> oxygen; // per mix slot, percent; empty: no mix (0xF nibble)
    bool fast_interval = false;       // IQ-700: 15-second samples
    std::vector<Sample> samples;
};

// The record of a dive for a model, padded with 0xFF to a multiple of pad
// bytes (1: no padding beyond the end byte).
std::vector<uint8_t> encode(const Dive &dive, unsigned int model, unsigned int pad = 1);

// A built-in logbook of three short dives (oldest first) for a model: the
// Edy's one-second samples make its dives a few minutes long.
std::vector<Dive> builtin_logbook(unsigned int model);

} // namespace qvsim::edy
