// Dives of the Citizen Hyper Aqualand, described and encoded in the watch's
// own record format:
//
//   offset 4      unit flag: 0xA6 feet and degrees Fahrenheit, else (0x00
//                 here) 0.1 m and 0.1 degrees Celsius
//   offset 5-12   BCD: century, year, month, day, 0, hour, minute, second
//                 (also the fingerprint)
//   offset 18-19  maximum depth, 3 BCD digits (byte 18, high nibble of 19)
//   offset 22-23  dive time: hundreds of minutes (low nibble of 22), BCD
//                 minutes (23)
//   offset 32..   the depths (one every 5 s) as 3-digit BCD values packed in
//                 12 bits from the high nibble of byte 32, the byte EF, the
//                 temperatures (one every 5 minutes, the first at the start)
//                 packed the same way, the byte FF. A run that ends in the
//                 middle of a byte leaves its low nibble 0.
//
// The record is padded with FF to a whole number of 32-byte packets, so
// that only the last packet ends with FF.
#ifndef QVSIM_CITIZEN_AQUALAND_DIVES_H
#define QVSIM_CITIZEN_AQUALAND_DIVES_H

#include <cstdint>
#include <vector>

namespace qvsim::aqualand {

inline constexpr unsigned int MISSING_DEPTH = 999;

struct Dive {
    int year = 2012; // 1900-2099
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool imperial = false;

    // Raw values as the watch stores them (0.1 m or ft; 0.1 degC or degF),
    // each at most 999.
    unsigned int maxdepth = 0;
    unsigned int divetime = 0; // minutes, at most 999
    std::vector<unsigned int> depths;
    std::vector<unsigned int> temperatures;
};

// The record, padded to whole packets. Throws std::invalid_argument for a
// value above 999.
std::vector<uint8_t> encode(const Dive &dive);

// The watch's last dive: a metric dive of about 14 minutes with a missing
// depth reading and three temperatures.
Dive builtin_dive();

// A shorter dive logged in feet and degrees Fahrenheit.
Dive imperial_dive();

} // namespace qvsim::aqualand

#endif
