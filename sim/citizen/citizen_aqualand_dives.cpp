/*
 * Builds the byte record the simulated Aqualand serves as its last dive. encode lays a 32-byte
 * header from a Dive's unit flag, date, maximum depth and dive time, packs the depth and
 * temperature runs behind it, and pads with FF to whole packets. builtin_dive and imperial_dive
 * fill their Dives from one profile generator, shape, so encode has a record to serve when no
 * image is given.
 */
#include "sim/citizen/citizen_aqualand_dives.h"

#include "sim/core/bytes.h"

#include <stdexcept>

namespace qvsim::aqualand {

namespace {

constexpr size_t HEADER_SIZE = 32;
constexpr size_t PACKET = 32;

// Appends the values as 3-digit BCD groups of 12 bits, then the marker on
// the next whole byte.
void pack(std::vector<uint8_t> &out, const std::vector<unsigned int> &values, uint8_t marker)
{
    // Each value becomes three decimal nibbles. For example, the values 224 and 7 give the nibbles
    // 2,2,4,0,0,7 and the bytes 22 40 07.
    std::vector<uint8_t> nibbles;
    for (unsigned int value : values) {
        if (value > 999)
            throw std::invalid_argument("an Aqualand value has 3 decimal digits");
        nibbles.push_back(static_cast<uint8_t>(value / 100));
        nibbles.push_back(static_cast<uint8_t>(value / 10 % 10));
        nibbles.push_back(static_cast<uint8_t>(value % 10));
    }
    // An odd number of values leaves half a byte. A single 224 gives 2,2,4, which is padded to
    // 2,2,4,0, so the bytes are 22 40 with the low nibble 0.
    if (nibbles.size() % 2 != 0)
        nibbles.push_back(0);
    for (size_t i = 0; i < nibbles.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nibbles[i] << 4 | nibbles[i + 1]));
    out.push_back(marker);
}

} // namespace

std::vector<uint8_t> encode(const Dive &dive)
{
    // Maximum depth and dive time are checked here; depths and temperatures are checked by pack as
    // it goes.
    if (dive.maxdepth > 999 || dive.divetime > 999)
        throw std::invalid_argument("an Aqualand value has 3 decimal digits");

    std::vector<uint8_t> out(HEADER_SIZE, 0x00);
    out[4] = dive.imperial ? 0xA6 : 0x00;
    out[5] = bytes::bcd(static_cast<unsigned int>(dive.year / 100));
    out[6] = bytes::bcd(static_cast<unsigned int>(dive.year % 100));
    out[7] = bytes::bcd(static_cast<unsigned int>(dive.month));
    out[8] = bytes::bcd(static_cast<unsigned int>(dive.day));
    out[10] = bytes::bcd(static_cast<unsigned int>(dive.hour));
    out[11] = bytes::bcd(static_cast<unsigned int>(dive.minute));
    out[12] = bytes::bcd(static_cast<unsigned int>(dive.second));
    // A depth of 224 splits into byte 18 = BCD 22 and the high nibble of byte 19 = 4, so byte 19
    // holds 0x40.
    out[18] = bytes::bcd(dive.maxdepth / 10);
    out[19] = static_cast<uint8_t>((dive.maxdepth % 10) << 4);
    // A dive time of 14 minutes gives byte 22 = 0 and byte 23 = BCD 14; 125 minutes gives 1 and
    // BCD 25.
    out[22] = static_cast<uint8_t>(dive.divetime / 100);
    out[23] = bytes::bcd(dive.divetime % 100);

    pack(out, dive.depths, 0xEF);
    pack(out, dive.temperatures, 0xFF);
    // Packed BCD bytes never exceed 0x99 and the markers are EF and FF, so only the closing marker
    // and this padding can be FF. That keeps FF off the end of every packet but the last.
    while (out.size() % PACKET != 0)
        out.push_back(0xFF);
    return out;
}

namespace {

// The profile has 12 descent samples rising to bottom, then samples bottom readings that dip 0 to
// 39 below it in steps of 7 (i*7%40), then 24 ascent samples down to 0. For bottom 224, the
// descent starts 18, 37, 56.
std::vector<unsigned int> shape(unsigned int bottom, unsigned int samples)
{
    std::vector<unsigned int> depths;
    for (unsigned int i = 1; i <= 12; ++i)
        depths.push_back(bottom * i / 12);
    for (unsigned int i = 0; i < samples; ++i)
        depths.push_back(bottom - (i * 7 % 40));
    for (unsigned int i = 1; i <= 24; ++i)
        depths.push_back(bottom - bottom * i / 24);
    return depths;
}

} // namespace

Dive builtin_dive()
{
    Dive dive;
    dive.year = 2012, dive.month = 8, dive.day = 19, dive.hour = 10, dive.minute = 42, dive.second = 17;
    dive.imperial = false;
    dive.depths = shape(224, 132);
    // For 132 bottom samples, the bottom stretch spans indices 12 to 143, so index 40 lies inside
    // it.
    dive.depths[40] = MISSING_DEPTH;
    dive.temperatures = {268, 241, 236, 239};
    dive.maxdepth = 224;
    // There is one depth every 5 s: 12 + 132 + 24 = 168 depths give 168*5/60 = 14 minutes. The
    // imperial dive's 96 depths give 8.
    dive.divetime = static_cast<unsigned int>(dive.depths.size() * 5 / 60);
    return dive;
}

Dive imperial_dive()
{
    Dive dive;
    dive.year = 2013, dive.month = 1, dive.day = 5, dive.hour = 14, dive.minute = 3, dive.second = 0;
    dive.imperial = true;
    dive.depths = shape(66, 60);
    dive.temperatures = {79, 75, 74};
    dive.maxdepth = 66;
    dive.divetime = static_cast<unsigned int>(dive.depths.size() * 5 / 60);
    return dive;
}

} // namespace qvsim::aqualand
