// Dives of the DiveSystem iDive and Ratio iX3M family, described and
// encoded in the device's own record format.
//
// Header (little-endian; 50 bytes on the iDive, 54 on the iX3M): 1 record
// count; 7 start time in seconds since 2008-01-01; 11 atmospheric pressure
// (1/1000 bar on the iDive, 1/10000 bar on the iX3M); 34 water (0 salt);
// 42 (iX3M) or 46 (iDive) firmware number; 48 time-zone index (iX3M, twice
// the table index).
// Record (42 bytes on the iDive, 54 or 64 on the iX3M): 2 time in seconds;
// 6 depth in decimetres; 8 temperature in tenths of a degree (signed); 10
// oxygen and 11 helium percent; 14 deco algorithm; 15 and 16 gradient
// factors high and low; 18 dive mode; 19 setpoint in millibar; 21 stop
// depth in decimetres; then stop time at 23 and time to surface at 25
// (firmware above 39999999) or time to surface at 23; 29 CNS in
// hundredths. 64-byte records: 47 transmitter flags, 49 tank pressure, 50
// heading, 52 record word (1: a position record with altitude in mm,
// longitude and latitude in 1/10000000 degree at 40, 44 and 48).
#ifndef QVSIM_DIVESYSTEM_IDIVE_DIVES_H
#define QVSIM_DIVESYSTEM_IDIVE_DIVES_H

#include <cstdint>
#include <vector>

namespace qvsim::divesystem {

// The record layouts.
enum class Layout {
    idive, // 50-byte header, 42-byte records
    ix3m,  // 54-byte header, 54-byte records
    apos4, // 54-byte header, 64-byte records (firmware above 39999999)
};

struct Sample {
    uint32_t time = 0;           // seconds
    unsigned int depth_dm = 0;
    int temperature_dc = 200;    // tenths of a degree
    unsigned int oxygen = 21;
    unsigned int helium = 0;
    unsigned int algorithm = 0;
    unsigned int gf_high = 85;
    unsigned int gf_low = 30;
    unsigned int divemode = 0;   // 0 OC, 1 SCR, 2 CCR, 3 gauge, 4 freedive
    unsigned int setpoint = 0;   // millibar
    unsigned int stop_dm = 0;
    unsigned int stop_time = 0;
    unsigned int tts = 0;        // no-decompression time or time to surface
    unsigned int cns = 0;        // hundredths
    // 64-byte records
    unsigned int transmitter = 0x80; // flags; bit 7: no transmitter
    unsigned int pressure = 0;       // bar, at most 511 (or 1022 in 2-bar units)
    unsigned int heading = 0;
    // A position record before this one (64-byte records only).
    bool position = false;
    int32_t latitude = 0;  // 1/10000000 degree
    int32_t longitude = 0; // 1/10000000 degree
    int32_t altitude = 0;  // mm
};

struct Dive {
    uint32_t start = 0;            // seconds since 2008-01-01
    unsigned int atmospheric = 0;  // device units (see the header)
    unsigned int water = 0;        // 0 salt
    unsigned int timezone = 30;    // twice the table index (30: UTC)
    std::vector<Sample> samples;
};

// The header size and record size of a layout.
unsigned int header_size(Layout layout);
unsigned int record_size(Layout layout);

// The record: header then one record per sample (plus the position
// records), firmware written into the header.
std::vector<uint8_t> encode(const Dive &dive, Layout layout, uint32_t firmware);

// Three dives, oldest first, for the layout: an air dive, a nitrox dive
// with a decompression stop and a switch to a richer mix, a closed-circuit
// trimix dive (and on 64-byte records a tank transmitter, a heading and a
// position).
std::vector<Dive> builtin_logbook(Layout layout);

} // namespace qvsim::divesystem

#endif
