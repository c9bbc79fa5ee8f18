// Dives of the Uwatec Smart family, described in device units and encoded
// in the record format of a given model: the marker A5 A5 5A 5A, the
// record's length and its device time (half-seconds since 2000-01-01 UTC),
// the model's header and the bit-packed sample records.
//
// The encoder speaks five sample encodings (which records exist, how many
// bits their values take, how the type is told):
//
//   smart_pro    Smart Pro: depth and temperature; types by leading ones
//   aladin_tec   Aladin Tec and Tec 2G: as Smart Pro, plus a second alarm
//                record (the Tec 2G's gas switches)
//   smart_com    Smart Com: adds tank pressure and remaining bottom time
//   smart_tec    Smart Tec and Smart Z: as Smart Com, three tanks
//   galileo      Galileo, Meridian, Mantis, Chromis and the G2 family: the
//                type in the prefix nibble, heart rate and bearing, gas
//                switches; G2-layout models (and a Galileo whose header says
//                so) define gas mixes and tanks in records, and carry the
//                tank number in the top four bits of absolute pressures
//
// For every sample the encoder writes the records of the values that
// changed (temperature, tank pressure, bottom time, heart rate, bearing,
// bookmark and gas switch, as the model carries them) as changes where
// they fit and as absolute values otherwise, and ends it with a depth
// record (a change, or the absolute depth). Runs of identical samples
// become one repeat-count record where the encoding has one. The first
// sample's absolute depth is the dive's surface reference.
#ifndef QVSIM_UWATEC_SMART_DIVES_H
#define QVSIM_UWATEC_SMART_DIVES_H

#include <cstdint>
#include <optional>
#include <vector>

namespace qvsim::uwatec {

enum class Encoding { smart_pro, aladin_tec, smart_com, smart_tec, galileo };

// The encoding of a model number; std::nullopt for a number the family does
// not have.
std::optional<Encoding> encoding_of(unsigned int model);

// True for the models whose dives use the 84-byte G2 header.
bool is_g2_layout(unsigned int model);

// One sample, every 4 seconds (1 second in freedive mode).
struct Sample {
    unsigned int depth = 0;     // above the surface reference, units of 2 cm (fresh water)
    int temperature = 0;        // units of 0.4 degrees Celsius
    unsigned int pressure = 0;  // tank pressure, units of 0.25 bar; 0 = not measured
    unsigned int tank = 0;      // the tank (id) the pressure belongs to
    unsigned int rbt = 99;      // remaining bottom time, minutes
    unsigned int heartrate = 0; // beats per minute; 0 = not measured
    std::optional<unsigned int> bearing; // degrees, when the diver took one
    bool bookmark = false;      // the diver marked this moment
    unsigned int gasmix = 0;    // id of the gas mix breathed

    bool operator==(const Sample &) const = default;
};

// A gas mix with its tank; pressures in 1/128 bar (0: no tank).
struct Gas {
    unsigned int oxygen = 21; // percent
    unsigned int helium = 0;  // percent
    unsigned int begin_pressure = 0;
    unsigned int end_pressure = 0;
};

enum class Mode { oc, gauge, freedive };

struct Dive {
    unsigned int model = 0x20;     // the device's model number
    uint32_t timestamp = 0;        // start, half-seconds since 2000-01-01 00:00:00 UTC
    int timezone = 0;              // quarter hours east of UTC (models with a zone)
    bool salt = false;             // salt water (models with a settings word)
    Mode mode = Mode::oc;          // (models with a settings word)
    unsigned int surface = 50;     // raw depth of the surface reference
    int temperature_surface = 0;   // tenths of a degree Celsius
    int temperature_minimum = 0;   // tenths of a degree Celsius
    int temperature_maximum = 0;   // tenths of a degree Celsius
    std::vector<Gas> gases;        // id = position; the header holds as many as the model has room for
    std::vector<Sample> samples;
};

// The header's dive time in minutes and maximum depth in centimetres, as
// encode() writes them.
unsigned int divetime_minutes(const Dive &dive);
unsigned int maxdepth_cm(const Dive &dive);

// The record of the dive in its model's format. Values the model cannot
// carry (heart rate on a Smart Pro, a bookmark on a Smart Com, ...) are
// left out; values too large for their fields are cut to the field.
// Throws std::invalid_argument for an unknown model or a first sample
// whose depth is not 0.
std::vector<uint8_t> encode(const Dive &dive);

// Seconds since 1970 of a device time.
int64_t ticks_of(uint32_t timestamp);

// The device time of a UTC date.
uint32_t timestamp_of(int year, int month, int day, int hour, int minute, int second = 0);

// A few realistic dives, oldest first, for the model: a shallow reef dive,
// a deeper multi-level dive with a gas switch (where the model records
// them), bookmarks, and a long safety stop. Device times start in 2024.
std::vector<Dive> builtin_logbook(unsigned int model);

} // namespace qvsim::uwatec

#endif
