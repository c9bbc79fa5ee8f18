// Dives of the Suunto Vyper 2 and D9 families, described in device units
// and encoded in the record format of a given model (the record as the
// download hands it to the parser, without its 4 link bytes).
//
// A record is a header whose layout depends on the model group (and for
// some models on the identifier at offset 1), a sample configuration and
// the profile:
//
//   group    models                 date   time       mode  gas table       K      interval
//   other    D9, D6, Vyper 2,       0x11   0x0B min   0x19  0x21, 3 x 1     0x3A   0x18
//            Cobra 2, Vyper Air,
//            Cobra 3
//   d4       D4                     0x11   0x0B s     0x19  0x21, 3 x 1     0x3B   0x18
//   helo2    HelO2                  0x17   0x0D min   0x1F  0x54, 8 x 6     0x84   0x1E
//   d4i      D4i, Zoop Novo, D4f    0x13   0x0D s     0x1D  0x5F, 1 x 6     G+6    0x1E
//   d6i      D6i, Vyper Novo        0x13   0x0D s     0x1D  0x5F, 2 x 6     G+12   0x1E
//   d9tx     D9tx                   0x13   0x0D s     0x1D  0x87, 8 x 6     G+48   0x1E
//   dx       DX                     0x17   0x0D s     0x21  0xC1, 11 x 6    0x103  0x22
//
// The identifier 0x18724062 moves the d4i, d6i (then 3 mixes) and d9tx
// layouts' gas table to 0x67 and their initial gas byte from 0x28 to 0x2D;
// 0x1871C063 gives the d6i group 3 mixes; 0x18924062 moves the DX's table to
// 0xC3. The date is hour, minute, second, year (LE16), month, day on the
// older models and year (LE16), month, day, hour, minute, second on the
// models 0x19-0x20; the maximum depth is LE16 centimetres at 0x09.
//
// The sample configuration at K: the parameter count, an unused byte, then
// per parameter its type (0x64 depth, 0x68 tank pressure, 0x74
// temperature), its interval in samples and its divisor code (bits 2-4:
// 1, 2, 4, 5, 10, 50, 100, 1000). The profile follows: a preamble
// 01 00 00 and the first event marker (LE16, the sample count after which
// the first event block comes; the HelO2 may keep a 12-byte block in front
// of it), then the samples, each the values of the parameters due, and
// after a marked sample an event block that ends with the marker event
// 01, the current marker, the samples to the next block.
#ifndef QVSIM_SUUNTO_D9_DIVES_H
#define QVSIM_SUUNTO_D9_DIVES_H

#include <cstdint>
#include <optional>
#include <vector>

namespace qvsim::d9 {

// Model codes.
inline constexpr unsigned int MODEL_D9 = 0x0E;
inline constexpr unsigned int MODEL_D6 = 0x0F;
inline constexpr unsigned int MODEL_VYPER2 = 0x10;
inline constexpr unsigned int MODEL_COBRA2 = 0x11;
inline constexpr unsigned int MODEL_D4 = 0x12;
inline constexpr unsigned int MODEL_VYPERAIR = 0x13;
inline constexpr unsigned int MODEL_COBRA3 = 0x14;
inline constexpr unsigned int MODEL_HELO2 = 0x15;
inline constexpr unsigned int MODEL_D4I = 0x19;
inline constexpr unsigned int MODEL_D6I = 0x1A;
inline constexpr unsigned int MODEL_D9TX = 0x1B;
inline constexpr unsigned int MODEL_DX = 0x1C;
inline constexpr unsigned int MODEL_VYPERNOVO = 0x1D;
inline constexpr unsigned int MODEL_ZOOPNOVO = 0x1E;
inline constexpr unsigned int MODEL_D4F = 0x20;

// Record identifiers of the later layouts.
inline constexpr uint32_t ID_D6I_V2 = 0x18724062;
inline constexpr uint32_t ID_D6I_V3 = 0x1871C063;
inline constexpr uint32_t ID_DX_V2 = 0x18924062;

// Gas modes.
inline constexpr uint8_t GASMODE_AIR = 0;
inline constexpr uint8_t GASMODE_NITROX = 1;
inline constexpr uint8_t GASMODE_GAUGE = 2;
inline constexpr uint8_t GASMODE_FREEDIVE = 3;
inline constexpr uint8_t GASMODE_MIXED = 4;
inline constexpr uint8_t GASMODE_CCR = 5;

// Sample parameter types.
inline constexpr uint8_t PARAM_DEPTH = 0x64;
inline constexpr uint8_t PARAM_PRESSURE = 0x68;
inline constexpr uint8_t PARAM_TEMPERATURE = 0x74;

// Divisor codes (the value as stored in the parameter's third byte).
inline constexpr uint8_t DIVISOR_1 = 0 << 2;
inline constexpr uint8_t DIVISOR_2 = 1 << 2;
inline constexpr uint8_t DIVISOR_10 = 4 << 2;
inline constexpr uint8_t DIVISOR_100 = 6 << 2;

// State event types (event 0x03); with end set the state ends.
inline constexpr uint8_t STATE_SAFETYSTOP = 0x00;
inline constexpr uint8_t STATE_DECO = 0x01;
inline constexpr uint8_t STATE_DEEPSTOP = 0x02;
inline constexpr uint8_t STATE_ASCENT = 0x04;
inline constexpr uint8_t STATE_CEILING = 0x05;
inline constexpr uint8_t STATE_MAXDEPTH = 0x09;
inline constexpr uint8_t STATE_OLF80 = 0x0A;
inline constexpr uint8_t STATE_PO2_HIGH = 0x0F;

// The number of gas table entries, the closed-circuit gases among them and
// the entry size (1: oxygen only, 6: oxygen and helium) of a model's
// records with the identifier id.
struct GasTable {
    unsigned int entries;
    unsigned int ccr;
    unsigned int entry_size;
};
GasTable gas_table_of(unsigned int model, uint32_t id = 0);

// Whether a model's dates are stored year first (the models 0x19-0x20).
bool year_first(unsigned int model);

// One event of an event block.
struct Event {
    enum class Kind : uint8_t {
        surfaced, // 02 00 time
        state,    // 03 type|end time
        heading,  // 04 00 time heading(LE16); 0xFFFF is a bookmark
        gas,      // 05 o2 00
        gas2,     // 06 index he o2 [setpoint] 00: the setpoint byte on the DX,
                  // the Vyper Novo and a D6i record with id 0x18724062
        raw,      // the bytes as given
    };
    Kind kind = Kind::raw;
    uint8_t a = 0;          // state: type; gas: oxygen; gas2: index byte (bit 7: closed circuit)
    bool end = false;       // state: the state ends
    uint8_t time = 0;       // seconds into the sample (surfaced, state, heading)
    unsigned int value = 0; // heading: degrees x 2 (0xFFFF bookmark); gas2: helium << 8 | oxygen
    uint8_t setpoint = 0;   // gas2: tenths of a bar
    std::vector<uint8_t> raw;

    bool operator==(const Event &) const = default;
};

Event surfaced(uint8_t time);
Event state(uint8_t type, bool end, uint8_t time = 0);
Event heading(unsigned int degrees, uint8_t time = 0); // stored as degrees x 2
Event bookmark(uint8_t time = 0);
Event gas(uint8_t oxygen);
Event gas2(uint8_t index, bool closed_circuit, uint8_t helium, uint8_t oxygen, uint8_t setpoint = 0);
Event raw(std::vector<uint8_t> bytes);

struct Sample {
    double depth = 0.0;                 // metres
    std::optional<double> pressure;     // bar; none: 0xFFFF (no reading)
    double temperature = 0.0;           // degrees Celsius
    std::vector<Event> events;          // the event block after this sample

    bool operator==(const Sample &) const = default;
};

struct Param {
    uint8_t type = PARAM_DEPTH;
    uint8_t interval = 1; // in samples; 0: never logged
    uint8_t divisor = DIVISOR_100;

    bool operator==(const Param &) const = default;
};

struct Mix {
    uint8_t oxygen = 21; // percent
    uint8_t helium = 0;  // percent

    bool operator==(const Mix &) const = default;
};

struct Dive {
    int year = 2024, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    uint8_t interval = 20;           // seconds per sample
    uint8_t gasmode = GASMODE_AIR;
    // The gas table as stored: older models hold up to 3 oxygen-only
    // entries (the rest 0); the others every entry of their table (the
    // rest filled with air).
    std::vector<Mix> mixes;
    uint8_t initial = 0;             // initial gas byte (DX: bit 7 set = closed circuit)
    uint8_t conservatism = 0;        // as stored
    // The sample configuration; empty: depth (centimetres) and temperature
    // (whole degrees), both every sample.
    std::vector<Param> params;
    std::vector<Sample> samples;
    bool helo2_block = false;        // HelO2: a 12-byte block before the preamble

    bool operator==(const Dive &) const = default;
};

// The record of dive in the format of model with the identifier id at
// offset 1. The dive time is the number of samples times the interval (in
// whole minutes, rounded up, on the models that store minutes), the
// maximum depth the deepest sample. Throws std::invalid_argument for a dive
// the format cannot hold (more mixes than the table has, a value out of
// range of its field).
std::vector<uint8_t> encode(const Dive &dive, unsigned int model, uint32_t id = 0);

// The identifier a model's records carry by default (0 for the groups
// without later layouts).
uint32_t default_id(unsigned int model);

// A few realistic dives for model, oldest first, in what its records can
// hold: reef and wall dives on air and nitrox with bookmarks, bearings and
// safety stops; a deeper dive with a decompression stop and a switch to a
// second mix (the older models); a trimix dive with a switch by index (the
// HelO2, D9tx and DX); a closed-circuit dive with a setpoint change (the
// DX). The sample configuration follows the model: depth and temperature,
// plus tank pressure on the air-integrated models, and temperature only
// every third sample, in half degrees, on the models 0x19-0x20. The gas
// tables are those of the model's records with the identifier id.
std::vector<Dive> builtin_logbook(unsigned int model, uint32_t id);

// The same for the identifier the model's records carry by default.
std::vector<Dive> builtin_logbook(unsigned int model);

} // namespace qvsim::d9

#endif
