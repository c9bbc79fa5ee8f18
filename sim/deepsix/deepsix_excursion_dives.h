// Dives of the simulated Deep Six Excursion and their encoding in the
// device's two record formats.
//
// Version 0 (older firmware): a 156-byte header (length 156 at 2, version
// 0 at 3, dive mode at 4, profile length at 8, date, time and zone at 12,
// dive time at 20, interval at 24, maximum-depth pressure at 28, minimum
// temperature at 32, firmware text at 48, atmospheric pressure (32 bits) at
// 56), then typed records: 1 (8 bytes, a marker), 2 (6 bytes: pressure and
// temperature), 3 (6 bytes, nothing used), 5 (6 bytes: CNS in hundredths).
// Firmware "D01-4C" writes only types 1 and 2, and a depth record whose
// temperature word is above 1300 is 8 bytes long and carries none.
//
// Version 1 (newer firmware): a header of header_length bytes (interval at
// 5, density at 7, dive time at 19, maximum depth at 29, minimum temperature
// at 31, average depth at 33, firmware at 35, surface temperature at 43,
// atmospheric pressure at 45, gradient factors at 127 and 128), then the
// sample descriptors (temperature every sample, decompression and CNS every
// sixth), the event descriptors (gas change, alarms, setpoint, time mark)
// and the samples: pressure, event block, values.
#ifndef QVSIM_DEEPSIX_EXCURSION_DIVES_H
#define QVSIM_DEEPSIX_EXCURSION_DIVES_H

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim::deepsix {

struct Sample {
    double depth = 0.0;       // metres
    double temperature = 0.0; // degrees Celsius
    // Version 1 events.
    bool gas_change = false;
    uint8_t gas_tag = 0, oxygen = 21, helium = 0;
    uint8_t alarms = 0;   // bit 0 ascent, 1 ceiling, 2 pO2, 3 depth, 4 time
    uint8_t setpoint = 0; // tenths of a bar; 0: no setpoint event
    // Version 1 decompression (every sixth sample): ndl or stop.
    unsigned int ndl = 0;     // minutes as the device counts (the value is passed on)
    double stop_depth = 0.0;  // metres; > 0: a decompression stop
    unsigned int stop_time = 0;
    unsigned int tts = 0;
    unsigned int cns = 0;     // version 0: percent; version 1: 1/10000
    // Version 0, firmware "D01-4C": the temperature word (overrides
    // temperature when not 0).
    unsigned int raw_temperature = 0;
};

struct Dive {
    unsigned int version = 1;
    unsigned int year = 2026, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    uint8_t zone = 0;        // version 1: quarter hours (signed); version 0: hours + 12
    unsigned int divemode = 0;
    unsigned int interval = 10; // seconds
    unsigned int atmospheric = 1013;
    unsigned int density_code = 2; // version 1: 1000 + 10 x code
    std::string firmware = "D01-6B";
    unsigned int header_length = 140; // version 1
    unsigned int gf_low = 30, gf_high = 70;
    std::vector<Sample> samples;
};

// The pressure in millibar at depth in the dive's water.
unsigned int pressure(const Dive &dive, double depth);

// The record as the device delivers it: header then profile.
std::vector<uint8_t> encode(const Dive &dive);

// Four dives, oldest first: version 0 from firmware "D01-4C" and "D01-5B",
// then version 1 (nitrox with an alarm; trimix with a deco stop).
const std::vector<Dive> &builtin_logbook();

} // namespace qvsim::deepsix

#endif
