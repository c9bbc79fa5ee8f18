// Dive record streams of the Halcyon Symbios, for the simulator, the tests
// and the fuzz seeds: writers of the single records (type, length, payload;
// little-endian values) and the built-in logbook.
#ifndef QVSIM_HALCYON_SYMBIOS_DIVES_H
#define QVSIM_HALCYON_SYMBIOS_DIVES_H

#include "sim/halcyon/halcyon_symbios.h"

#include <cstdint>
#include <vector>

namespace qvsim::symbios {

using Bytes = std::vector<uint8_t>;

// The device record (type 1, 64 bytes). start: seconds since 2021-01-01
// 00:00:00 UTC; timezone in hours; duration: minutes left out of the dive
// time.
struct DeviceRecord {
    uint8_t model = 1;
    uint8_t interval = 10; // seconds
    uint8_t divemode = 0;  // 0, 3 open circuit; 1, 2 closed circuit; 4 gauge
    int8_t timezone = 0;
    unsigned int atmospheric = 1013; // millibar
    unsigned int duration = 0;
    uint32_t start = 0;
    uint32_t serial = 20417;
};
Bytes device_record(const DeviceRecord &record);

Bytes version(uint8_t major, uint8_t minor);             // type 15
Bytes depth(unsigned int centimetres);                   // type 3
Bytes temperature(unsigned int tenths);                  // type 4
Bytes gas_switch(uint8_t oxygen, uint8_t helium);        // type 2
Bytes gas_mix(uint8_t id, uint8_t oxygen, uint8_t helium); // type 17
// Type 6: pressure in tenths of a bar of the tank with key, breathing mix id.
Bytes tank_gas(uint8_t mix, unsigned int tenths, unsigned int key);
// Type 18: pressure in hundredths of a bar of tank id.
Bytes tank(uint8_t id, unsigned int hundredths);
Bytes ppo2(uint8_t s1, uint8_t s2, uint8_t s3); // type 9, hundredths of a bar
// Type 13: three sensors and the oxygen tank's pressure (tenths of a bar).
Bytes ppo2_oxygen(uint8_t s1, uint8_t s2, uint8_t s3, unsigned int tenths, unsigned int key);
// Type 10: no-decompression minutes, stop depth (m, 0 none), CNS %, time
// to surface.
Bytes deco(uint8_t ndl, uint8_t stop, uint8_t cns, unsigned int tts);
Bytes gradient_factors(uint8_t low, uint8_t high);           // type 11
Bytes end_record(uint32_t end);                              // type 12
Bytes position(int32_t latitude, int32_t longitude);         // type 8, millionths of a degree
Bytes bearing(unsigned int degrees);                         // type 14
// A record of any type and length (zero payload), for the record types
// that are not interpreted.
Bytes filler(uint8_t type, uint8_t length);

// Appends the records to out.
void append(Bytes &out, const Bytes &record);

// The built-in logbook: three dives, oldest first (numbers 21, 22, 23),
// each with its start time as the fingerprint.
std::vector<HalcyonSymbios::Dive> builtin_logbook();

} // namespace qvsim::symbios

#endif
