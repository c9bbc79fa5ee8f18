/*
 * Turns a described dive into the byte record a model of this family stores. layout_of picks, per
 * model byte, the table of sample record shapes and meanings, the header offsets and the alarm bit
 * positions. encode fills a zeroed fixed-size header and appends the sample stream from
 * encode_samples. encode_samples tracks what a decoder would know so far (last depth, temperature,
 * pressure, tank, mix) and writes change records where the difference fits, absolute records
 * otherwise, and runs of repeated samples as time records, all through a Writer that packs each
 * record's type prefix and value bits. builtin_logbook builds three generated dives for a model,
 * then clears whatever that model cannot record.
 */
#include "sim/uwatec/uwatec_smart_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace qvsim::uwatec {

namespace {

using bytes::put16_le;
using bytes::put32_le;

// The shape of a sample record: leading bits of its type, whether the rest
// of the type's last byte is unused, whole bytes after it.
struct Shape {
    // In the bit-packed tables this equals the record's index plus one, because put writes index
    // ones and then a zero.
    unsigned int ntypebits;
    // When set, zero padding fills the rest of the type's last byte and the value starts on a byte
    // boundary; when clear, the value uses those remaining bits.
    bool ignore;
    unsigned int extra;
};

// Entry {5, false, 1} (type 4) leaves three value bits in the type byte plus one more byte, 11
// bits in all.
constexpr Shape smart_pro_shapes[] = {{1, false, 0}, {2, false, 0}, {3, false, 0}, {4, false, 0},
                                      {5, false, 1}, {6, false, 1}, {7, true, 2},  {8, false, 2},
                                      {9, false, 0}};
constexpr Shape smart_com_shapes[] = {{1, false, 1}, {2, false, 0},  {3, false, 0},  {4, false, 1},  {5, false, 1},
                                      {6, false, 1}, {7, true, 1},   {8, false, 1},  {9, true, 2},   {10, true, 2},
                                      {11, true, 2}, {12, true, 1},  {13, true, 2},  {14, true, 1}};
// With the nibble scheme only extra is read, and only for types 7 and up; the rest of each entry
// plays no part.
constexpr Shape galileo_shapes[] = {{1, false, 0}, {3, false, 0}, {4, false, 0}, {4, false, 0}, {4, false, 0},
                                    {4, false, 0}, {4, false, 0}, {8, false, 1}, {8, false, 2}, {8, false, 1},
                                    {8, false, 2}, {8, false, 2}, {8, false, 2}, {8, false, 2}, {8, false, 1},
                                    {8, false, 2}, {8, false, 1}, {8, false, 0}, {8, false, 1}};

// Writer::fits returns false for NONE, but value_bits and put index the shape table with it, so
// every write is guarded by a check first.
constexpr int NONE = -1;

// Which record type carries what, per encoding.
struct Types {
    const Shape *shapes;
    bool nibble;
    // The small and big records carry signed changes from the last depth; the absolute one carries
    // the depth itself.
    int depth_small, depth_big, depth_abs;
    // One record holding a 7-bit pressure change in its high byte and an 8-bit depth change in its
    // low byte.
    int pressure_depth;
    int temp_small, temp_big, temp_abs;
    int time;
    int pressure_change;
    // One absolute pressure record per tank; the G2 layout uses only the first and puts the tank
    // number in the top four bits.
    std::array<int, 3> pressure_abs;
    int rbt_change, rbt_abs;
    int heart_change, heart_abs;
    int bearing;
    // Only used as the lead code 0xF0 | (misc - 7) of the raw 16-byte G2 gas definition records.
    int misc;
};

// No pressure, remaining bottom time, heart rate or bearing records, so those values never reach
// this stream.
constexpr Types smart_pro_types = {smart_pro_shapes, false, 0, 4, 6, NONE, 1, 5, 7, 2, NONE, {NONE, NONE, NONE},
                                   NONE, NONE, NONE, NONE, NONE, NONE};
constexpr Types smart_com_types = {smart_com_shapes, false, NONE, 4, 8, 0, 2, 5, 10, 7, 3, {9, NONE, NONE},
                                   1, 11, NONE, NONE, NONE, NONE};
// The Smart Tec's records 9 and up differ from the Smart Com's.
constexpr Shape smart_tec_shapes[] = {{1, false, 1}, {2, false, 0}, {3, false, 0}, {4, false, 1}, {5, false, 1},
                                      {6, false, 1}, {7, true, 1},  {8, false, 1}, {9, true, 2},  {10, true, 2},
                                      {11, true, 2}, {12, true, 2}, {13, true, 2}, {14, true, 1}};
constexpr Types smart_tec_types = {smart_tec_shapes, false, NONE, 4, 8, 0, 2, 5, 9, 7, 3, {10, 11, 12},
                                   1, 13, NONE, NONE, NONE, NONE};
// In nibble codes type 0 holds 7 bits, type 1 five, types 2 to 6 four; depth_big and temp_big are
// missing, so larger changes fall back to absolute records.
constexpr Types galileo_types = {galileo_shapes, true, 0, NONE, 8, NONE, 3, NONE, 10, 4, 2, {11, 12, 13},
                                 1, 9, 5, 14, 15, 18};

// Alarm records that carry the bookmark and the gas switch: type, mask and
// shift of the value.
struct Alarm {
    // A record type index into the layout's Types; NONE when the model has no such alarm.
    int type = NONE;
    // The value is placed as (x << shift) & mask; with the Galileo gas alarm {7, 0x60, 5}, mix 1
    // gives 0x20, mix 3 gives 0x60, and mix 4 is masked to 0.
    unsigned int mask = 0;
    unsigned int shift = 0;
};

// Header offsets (-1: not recorded).
struct Header {
    // Length of the fixed header the samples follow; encode sets the record's bytes 4 to 7 to
    // header plus samples.
    unsigned int size;
    // maxdepth, divetime and temp_minimum are written without a check for -1; gasmix is -1 only
    // where ngases is 0, so it is never used there.
    int maxdepth, divetime, gasmix;
    unsigned int ngases;
    int temp_minimum, temp_maximum, temp_surface, tankpressure, timezone, settings;
};

// Fields in order: size, maxdepth, divetime, gasmix, ngases, temp_minimum, temp_maximum,
// temp_surface, tankpressure, timezone, settings.
constexpr Header smart_pro_header = {92, 18, 20, 24, 1, 22, -1, -1, -1, -1, -1};
constexpr Header smart_com_header = {100, 18, 20, 24, 1, 22, -1, -1, 30, -1, -1};
constexpr Header smart_tec_header = {132, 18, 20, 28, 3, 22, -1, -1, 34, -1, -1};
constexpr Header aladin_tec_header = {108, 22, 24, 30, 1, 26, 28, 32, -1, 16, 52};
constexpr Header aladin_tec2g_header = {116, 22, 26, 34, 3, 30, 28, 32, -1, 16, 60};
// With split tanks the three begin pressures lie at 50, 52 and 54 and the end pressures at 56, 58
// and 60.
constexpr Header galileo_header = {152, 22, 26, 44, 3, 30, 28, 32, 50, 16, 92};
constexpr Header g2_header = {84, 22, 26, -1, 0, 30, 28, 32, -1, 16, 68};

// Everything the encoder needs to know about a model.
struct Layout {
    const Types *types;
    const Header *header;
    Alarm bookmark;
    Alarm gas;
    bool g2;          // gas mixes in records, tank number in absolute pressures
    bool split_tanks; // all begin pressures before all end pressures
};

// Several model bytes share a layout; 0x12 and 0x13 use the Smart Pro sample table with their own
// headers. Unknown models give nullopt, which encode and builtin_logbook turn into
// invalid_argument.
std::optional<Layout> layout_of(unsigned int model)
{
    switch (model) {
    case 0x10:
        return Layout{&smart_pro_types, &smart_pro_header, {}, {}, false, false};
    case 0x12:
        return Layout{&smart_pro_types, &aladin_tec_header, {3, 0x04, 2}, {}, false, false};
    case 0x13:
        return Layout{&smart_pro_types, &aladin_tec2g_header, {3, 0x04, 2}, {8, 0x18, 3}, false, false};
    case 0x14:
        return Layout{&smart_com_types, &smart_com_header, {}, {}, false, false};
    case 0x18:
    case 0x1C:
        return Layout{&smart_tec_types, &smart_tec_header, {}, {}, false, false};
    case 0x11:
    case 0x19:
    case 0x15:
    case 0x20:
    case 0x22:
    case 0x24:
    case 0x26:
        return Layout{&galileo_types, &galileo_header, {6, 0x08, 3}, {7, 0x60, 5}, false, true};
    case 0x17:
    case 0x25:
    case 0x28:
    case 0x31:
    case 0x32:
    case 0x34:
    case 0x42:
    case 0x50:
    case 0x51:
        return Layout{&galileo_types, &g2_header, {6, 0x08, 3}, {16, 0xF0, 4}, true, true};
    default:
        return std::nullopt;
    }
}

// True when value lies in the two's complement range of that many bits, e.g. -64 to 63 for 7; zero
// bits hold nothing.
bool fits_signed(int64_t value, unsigned int bits)
{
    if (bits == 0)
        return false;
    const int64_t half = int64_t{1} << (bits - 1);
    return value >= -half && value < half;
}

// Appends sample records to its own buffer; it keeps a reference to the Types, which here are
// always static tables.
class Writer {
public:
    explicit Writer(const Types &types) : types_(types) {}

    // Bits of a record type's value.
    unsigned int value_bits(int type) const
    {
        const Shape &shape = types_.shapes[type];
        if (types_.nibble) {
            if (type == 0)
                return 7;
            if (type == 1)
                return 5;
            if (type <= 6)
                return 4;
            return 8 * shape.extra;
        }
        const unsigned int partial = shape.ntypebits % 8;
        return (partial != 0 && !shape.ignore ? 8 - partial : 0) + 8 * shape.extra;
    }

    // False for NONE and for deltas outside the signed range, so callers can try the candidate
    // records in turn.
    bool fits(int type, int64_t delta) const { return type != NONE && fits_signed(delta, value_bits(type)); }

    // The cap for time runs and absolute values; the Smart Pro time record {3, false, 0} holds 5
    // bits, so 31.
    unsigned int max_unsigned(int type) const
    {
        const unsigned int bits = value_bits(type);
        return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    }

    // The value is masked to the record's width, so negative deltas go out in two's complement: -3
    // in a 7-bit record becomes 0x7D.
    void put(int type, uint64_t value)
    {
        const Shape &shape = types_.shapes[type];
        const unsigned int nbits = value_bits(type);
        value &= nbits >= 64 ? ~uint64_t{0} : (uint64_t{1} << nbits) - 1;

        // Type 0 is a byte below 0x80, type 1 is 100xxxxx, types 2 to 6 put 1 and the type in the
        // high nibble with the value low (type 4, value 15 gives 0xCF), types 7 and up write F0
        // plus (type - 7) and then extra bytes high first.
        if (types_.nibble) {
            if (type == 0) {
                out_.push_back(static_cast<uint8_t>(value));
            } else if (type == 1) {
                out_.push_back(static_cast<uint8_t>(0x80 | value));
            } else if (type <= 6) {
                out_.push_back(static_cast<uint8_t>(((0x08 | type) << 4) | value));
            } else {
                // The Galileo gas alarm, type 7 with value 0x20, becomes F0 20.
                out_.push_back(static_cast<uint8_t>(0xF0 | (type - 7)));
                for (int i = static_cast<int>(shape.extra) - 1; i >= 0; i--)
                    out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
            }
            return;
        }

        // Leading ones: type ones, a zero, the unused bits, the value.
        const unsigned int partial = shape.ntypebits % 8;
        // Padding only with ignore set; otherwise the value fills the type's last byte, so total
        // is a whole number of bytes in both cases.
        const unsigned int pad = partial != 0 && shape.ignore ? 8 - partial : 0;
        const unsigned int total = shape.ntypebits + pad + nbits;
        std::vector<bool> bits;
        for (unsigned int i = 0; i < static_cast<unsigned int>(type); i++)
            bits.push_back(true);
        bits.push_back(false);
        for (unsigned int i = 0; i < pad; i++)
            bits.push_back(false);
        for (int i = static_cast<int>(nbits) - 1; i >= 0; i--)
            bits.push_back(((value >> i) & 1) != 0);
        // Smart Pro type 4 with value 100: bits 1111 0 then 00001100100, packed high bit first
        // into F0 64.
        for (unsigned int i = 0; i < total; i += 8) {
            uint8_t byte = 0;
            for (unsigned int j = 0; j < 8; j++)
                byte = static_cast<uint8_t>((byte << 1) | (bits[i + j] ? 1 : 0));
            out_.push_back(byte);
        }
    }

    // For records outside the shape tables, such as the G2 gas definitions.
    void raw(const std::vector<uint8_t> &bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

    std::vector<uint8_t> &bytes() { return out_; }

private:
    const Types &types_;
    std::vector<uint8_t> out_;
};

// Seconds between samples; divetime_minutes multiplies the sample count by it.
unsigned int interval_of(const Dive &dive)
{
    return dive.mode == Mode::freedive ? 1 : 4;
}

// The sample records of the dive.
std::vector<uint8_t> encode_samples(const Dive &dive, const Layout &layout)
{
    const Types &types = *layout.types;
    Writer w(types);

    // Gas mixes and tanks of the G2 layout: one definition record each.
    if (layout.g2) {
        // At most ten gases, with ids 0x20 + index; a freedive zeroes the pressures, and bytes 11
        // to 15 stay zero.
        for (size_t id = 0; id < dive.gases.size() && id < 10; id++) {
            const Gas &gas = dive.gases[id];
            std::vector<uint8_t> record(16, 0);
            record[0] = 0xF0 | static_cast<uint8_t>(types.misc - 7);
            record[1] = 16;
            record[2] = static_cast<uint8_t>(0x20 + id);
            put16_le(record, 3, gas.oxygen);
            put16_le(record, 5, gas.helium);
            put16_le(record, 7, dive.mode == Mode::freedive ? 0 : gas.begin_pressure);
            put16_le(record, 9, dive.mode == Mode::freedive ? 0 : gas.end_pressure);
            w.raw(record);
        }
    }

    // What the decoder knows so far.
    bool depth_known = false, temp_known = false, pressure_known = false, rbt_known = false, heart_known = false;
    // rbt starts at 99 but rbt_known is false, so its first value is still written as an absolute
    // record.
    int64_t depth = 0, temperature = 0, pressure = 0, rbt = 99, heart = 0;
    // gas is the mix the decoder takes as current: an absolute pressure record sets it to that
    // tank, so a gas switch record is written only when the sample's mix differs.
    unsigned int tank = 0, gas = 0;
    bool bookmark = false;

    const bool has_pressure = types.pressure_abs[0] != NONE;
    const bool has_rbt = types.rbt_abs != NONE;

    // Never exceeds max_unsigned(time), because the loop flushes as soon as the run reaches it.
    unsigned int run = 0; // identical samples not written yet
    // With the Galileo 4-bit time record, 20 repeats flush as 15 (0xCF) while counting, then 5
    // (0xC5).
    auto flush = [&]() {
        while (run != 0) {
            const unsigned int n = std::min(run, w.max_unsigned(types.time));
            w.put(types.time, n);
            run -= n;
        }
    };

    // A new value: a change record from the last value when one is known
    // and the change fits, else an absolute record (capped at what it holds).
    auto put_change = [&w](int change, int absolute, unsigned int value, int64_t &last, bool &known) {
        // last and known then mirror what the decoder holds for the next sample's delta.
        const int64_t delta = static_cast<int64_t>(value) - last;
        if (known && w.fits(change, delta))
            w.put(change, static_cast<uint64_t>(delta));
        else
            w.put(absolute, std::min(value, w.max_unsigned(absolute)));
        last = value;
        known = true;
    };

    for (size_t i = 0; i < dive.samples.size(); i++) {
        const Sample &s = dive.samples[i];
        // Any other first depth raises invalid_argument.
        if (i == 0 && s.depth != 0)
            throw std::invalid_argument("the first sample must lie at the surface");

        // A sample equal to the previous one is only counted; one with a bearing is always
        // written, since the bearing record goes out on every such sample.
        if (i != 0 && types.time != NONE && s == dive.samples[i - 1] && !s.bearing) {
            run++;
            if (run == w.max_unsigned(types.time))
                flush();
            continue;
        }
        // Pending repeats go out before this sample's records so the decoder applies them in
        // order.
        flush();

        // Temperature.
        if (!temp_known || s.temperature != temperature) {
            const int64_t delta = s.temperature - temperature;
            // Candidates in order: small change, big change, absolute; a missing big record fails
            // fits and falls through.
            if (temp_known && w.fits(types.temp_small, delta))
                w.put(types.temp_small, static_cast<uint64_t>(delta));
            else if (temp_known && w.fits(types.temp_big, delta))
                w.put(types.temp_big, static_cast<uint64_t>(delta));
            else
                w.put(types.temp_abs, static_cast<uint64_t>(s.temperature));
            temperature = s.temperature;
            temp_known = true;
        }

        // Tank pressure; a small change on the Smart Com and Tec may travel
        // with the depth change.
        const int64_t target = static_cast<int64_t>(s.depth) + dive.surface;
        bool combined = false;
        int64_t pchange = 0;
        // Pressure on a tank the encoding cannot name is skipped, as is pressure 0.
        const bool tank_ok = layout.g2 ? s.tank < 16 : (s.tank < 3 && types.pressure_abs[s.tank] != NONE);
        if (has_pressure && s.pressure != 0 && tank_ok) {
            const int64_t delta = static_cast<int64_t>(s.pressure) - pressure;
            // The first pressure and each tank change need an absolute record so the decoder knows
            // the tank.
            if (!pressure_known || s.tank != tank) {
                if (layout.g2)
                    w.put(types.pressure_abs[0], (static_cast<uint64_t>(s.tank) << 12) | (s.pressure & 0x0FFF));
                else
                    w.put(types.pressure_abs[s.tank], s.pressure);
                pressure = layout.g2 ? (s.pressure & 0x0FFF) : s.pressure;
                tank = s.tank;
                gas = s.tank;
                pressure_known = true;
            } else if (delta != 0) {
                // Only on Smart Com and Tec tables, once the depth is known and both changes fit;
                // the record itself goes out with the depth below.
                if (types.pressure_depth != NONE && depth_known && fits_signed(delta, 7) &&
                    fits_signed(target - depth, 8)) {
                    combined = true;
                    pchange = delta;
                } else if (w.fits(types.pressure_change, delta)) {
                    w.put(types.pressure_change, static_cast<uint64_t>(delta));
                } else if (layout.g2) {
                    // The G2 form keeps 12 pressure bits: tank 1 at 800 gives 0x1320.
                    w.put(types.pressure_abs[0], (static_cast<uint64_t>(s.tank) << 12) | (s.pressure & 0x0FFF));
                    gas = s.tank;
                } else {
                    w.put(types.pressure_abs[s.tank], s.pressure);
                    gas = s.tank;
                }
                pressure = s.pressure;
            }
        }

        // Remaining bottom time.
        if (has_rbt && (!rbt_known || static_cast<int64_t>(s.rbt) != rbt))
            put_change(types.rbt_change, types.rbt_abs, s.rbt, rbt, rbt_known);

        // Heart rate and bearing.
        if (types.heart_abs != NONE && s.heartrate != 0 && (!heart_known || s.heartrate != heart))
            put_change(types.heart_change, types.heart_abs, s.heartrate, heart, heart_known);
        // Written on each sample that has one, not only on change.
        if (types.bearing != NONE && s.bearing)
            w.put(types.bearing, *s.bearing);

        // Bookmark and gas switch.
        if (layout.bookmark.type != NONE && s.bookmark != bookmark) {
            // Written only on change; with the Galileo {6, 0x08, 3} setting it gives 0xE8 and
            // clearing gives 0xE0.
            w.put(layout.bookmark.type, s.bookmark ? (1u << layout.bookmark.shift) & layout.bookmark.mask : 0);
            bookmark = s.bookmark;
        }
        if (layout.gas.type != NONE && s.gasmix != gas) {
            w.put(layout.gas.type, (s.gasmix << layout.gas.shift) & layout.gas.mask);
            gas = s.gasmix;
        }

        // The depth ends the sample.
        const int64_t delta = target - depth;
        // Pressure -3 with depth +10 gives ((0x7D) << 8) | 0x0A = 0x7D0A in the 15-bit record.
        if (combined) {
            w.put(types.pressure_depth, ((static_cast<uint64_t>(pchange) & 0x7F) << 8) |
                                            (static_cast<uint64_t>(delta) & 0xFF));
        } else if (depth_known && w.fits(types.depth_small, delta)) {
            w.put(types.depth_small, static_cast<uint64_t>(delta));
        } else if (depth_known && types.pressure_depth != NONE && fits_signed(delta, 8)) {
            w.put(types.pressure_depth, static_cast<uint64_t>(delta) & 0xFF);
        } else if (depth_known && w.fits(types.depth_big, delta)) {
            w.put(types.depth_big, static_cast<uint64_t>(delta));
        } else {
            // Used for the first sample and whenever no change record fits; each written sample
            // ends with exactly one of these depth records.
            w.put(types.depth_abs, static_cast<uint64_t>(target));
        }
        depth = target;
        depth_known = true;
    }
    // Repeats at the end of the dive still need their time records.
    flush();

    return std::move(w.bytes());
}

} // namespace

// Decided by which table the layout points to; the Smart Pro table serves 0x10, 0x12 and 0x13, so
// the model byte separates smart_pro from aladin_tec.
std::optional<Encoding> encoding_of(unsigned int model)
{
    const std::optional<Layout> layout = layout_of(model);
    if (!layout)
        return std::nullopt;
    if (layout->types == &smart_com_types)
        return Encoding::smart_com;
    if (layout->types == &smart_tec_types)
        return Encoding::smart_tec;
    if (layout->types == &galileo_types)
        return Encoding::galileo;
    return model == 0x10 ? Encoding::smart_pro : Encoding::aladin_tec;
}

bool is_g2_layout(unsigned int model)
{
    const std::optional<Layout> layout = layout_of(model);
    return layout && layout->g2;
}

// Rounded up to whole minutes: dive 1 of the logbook has 186 samples, 744 s, giving 13.
unsigned int divetime_minutes(const Dive &dive)
{
    const size_t seconds = dive.samples.size() * interval_of(dive);
    return static_cast<unsigned int>((seconds + 59) / 60);
}

// Sample depths are in 2 cm units, hence the doubling; dive.surface is not included. Dive 1's
// deepest 580 gives 1160.
unsigned int maxdepth_cm(const Dive &dive)
{
    unsigned int deepest = 0;
    for (const Sample &s : dive.samples)
        deepest = std::max(deepest, s.depth);
    return deepest * 2;
}

// Throws invalid_argument for a model outside the family, or from encode_samples for a dive that
// does not start at the surface.
std::vector<uint8_t> encode(const Dive &dive)
{
    const std::optional<Layout> layout = layout_of(dive.model);
    if (!layout)
        throw std::invalid_argument("not a model of the Uwatec Smart family");
    const Header &h = *layout->header;

    // Zero-filled so fields the model does not record read as 0.
    std::vector<uint8_t> record(h.size, 0);
    record[0] = 0xA5;
    record[1] = 0xA5;
    record[2] = 0x5A;
    record[3] = 0x5A;
    put32_le(record, 8, dive.timestamp);

    // Both values saturate at 16 bits instead of wrapping.
    put16_le(record, h.maxdepth, std::min(maxdepth_cm(dive), 0xFFFFu));
    put16_le(record, h.divetime, std::min(divetime_minutes(dive), 0xFFFFu));
    // Temperatures are kept to their low 16 bits, negatives in two's complement.
    put16_le(record, h.temp_minimum, static_cast<unsigned int>(dive.temperature_minimum) & 0xFFFF);
    if (h.temp_maximum >= 0)
        put16_le(record, h.temp_maximum, static_cast<unsigned int>(dive.temperature_maximum) & 0xFFFF);
    if (h.temp_surface >= 0)
        put16_le(record, h.temp_surface, static_cast<unsigned int>(dive.temperature_surface) & 0xFFFF);
    if (h.timezone >= 0)
        record[h.timezone] = static_cast<uint8_t>(static_cast<int8_t>(dive.timezone));
    if (h.settings >= 0) {
        uint32_t settings = 0;
        // Models 0x12 and 0x13 never get the freedive bit even in freedive mode.
        if (dive.mode == Mode::freedive && dive.model != 0x12 && dive.model != 0x13)
            settings |= 0x80;
        if (dive.mode == Mode::gauge)
            settings |= 0x1000;
        if (dive.salt)
            settings |= 0x100000;
        put32_le(record, h.settings, settings);
    }

    // Only as many gases as the header has slots; the G2 header has none, so its gases travel in
    // the sample stream.
    for (unsigned int i = 0; i < h.ngases && i < dive.gases.size(); i++) {
        const Gas &gas = dive.gases[i];
        // Model 0x13 stores one byte of oxygen per gas, the others two.
        if (dive.model == 0x13)
            record[h.gasmix + i] = static_cast<uint8_t>(gas.oxygen);
        else
            put16_le(record, h.gasmix + 2 * i, gas.oxygen);
        if (h.tankpressure >= 0) {
            // Unsplit pairs lie together: the Smart Tec header (34, three gases) puts tank 1's
            // begin at 38 and end at 40.
            const size_t begin = layout->split_tanks ? h.tankpressure + 2 * i : h.tankpressure + 4 * i;
            const size_t end = layout->split_tanks ? begin + 2 * h.ngases : begin + 2;
            put16_le(record, begin, gas.begin_pressure);
            put16_le(record, end, gas.end_pressure);
        }
    }

    const std::vector<uint8_t> samples = encode_samples(dive, *layout);
    record.insert(record.end(), samples.begin(), samples.end());
    // The length covers header and samples, so it is set only after the samples are appended.
    put32_le(record, 4, static_cast<uint32_t>(record.size()));
    return record;
}

// Turns the device's half-second count into Unix seconds; 946684800 is the Unix time of 2000-01-01
// 00:00 UTC, and an odd half-second is dropped.
int64_t ticks_of(uint32_t timestamp)
{
    return static_cast<int64_t>(timestamp / 2) + 946684800;
}

// 2000-01-01 00:00:00 gives y 1999, era 4, yoe 399, doy 306, doe 146037, days 10957, ticks
// 946684800, so timestamp 0.
uint32_t timestamp_of(int year, int month, int day, int hour, int minute, int second)
{
    // Days since 1970-01-01 of a proleptic Gregorian date.
    const int y = year - (month <= 2 ? 1 : 0);
    // Rounds negative years down to their 400-year era.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // Day within the March-based year, with March 1 as day 0.
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
    const int64_t ticks = days * 86400 + hour * 3600 + minute * 60 + second;
    // Only times from 2000 for about 68 years fit the 32-bit half-second count; others wrap.
    return static_cast<uint32_t>((ticks - 946684800) * 2);
}

namespace {

// Appends samples moving linearly to depth (2 cm units) over count samples.
void descend(std::vector<Sample> &samples, Sample &s, unsigned int depth, unsigned int count)
{
    // From 0 to 520 over 20 samples yields 26, 52, ..., 520; the last sample is always the target,
    // and s is left there.
    const int from = static_cast<int>(s.depth);
    for (unsigned int i = 1; i <= count; i++) {
        s.depth = static_cast<unsigned int>(from + (static_cast<int>(depth) - from) * static_cast<int>(i) /
                                                       static_cast<int>(count));
        // Cleared so that one-off events are not repeated on the way down or up.
        s.bearing.reset();
        s.bookmark = false;
        samples.push_back(s);
    }
}

// The slow changes of a sample while the diver breathes from the tank.
void breathe(Sample &s, unsigned int index, unsigned int every)
{
    // Index 0 counts, so the first call already drops the pressure; over 120 samples with every 4,
    // 800 falls by 90 to 710.
    if (s.pressure != 0 && index % every == 0 && s.pressure > 8)
        s.pressure -= 3;
    if (index % 15 == 0 && s.rbt > 0)
        s.rbt--;
}

} // namespace

// Throws invalid_argument for a model outside the family; heart rate and bearing are only
// generated for Galileo-table models.
std::vector<Dive> builtin_logbook(unsigned int model)
{
    const std::optional<Layout> layout = layout_of(model);
    if (!layout)
        throw std::invalid_argument("not a model of the Uwatec Smart family");
    const bool galileo = layout->types == &galileo_types;
    const bool gas_switch = layout->gas.type != NONE;

    std::vector<Dive> dives;

    // 1: a shallow reef dive of about twelve minutes at 10 to 12 m.
    {
        Dive dive;
        dive.model = model;
        dive.timestamp = timestamp_of(2024, 3, 2, 8, 15);
        dive.timezone = 4; // UTC+1
        dive.temperature_surface = 265;
        dive.temperature_minimum = 240;
        dive.temperature_maximum = 266;
        dive.gases = {{32, 0, 200 * 128, 120 * 128}};
        Sample s;
        s.temperature = 66; // 26.4 degrees
        s.pressure = 800;   // 200 bar
        s.heartrate = galileo ? 72 : 0;
        s.rbt = 60;
        dive.samples.push_back(s);
        // Steps of 26 units, 52 cm every 4 s.
        descend(dive.samples, s, 520, 20); // 10.4 m in 80 s
        for (unsigned int i = 0; i < 120; i++) {
            Sample next = dive.samples.back();
            next.bearing.reset();
            next.bookmark = false;
            // The depth swings 60 units around 520, with a period of about 75 samples.
            next.depth = 520 + static_cast<unsigned int>(std::lround(60 * std::sin(i / 12.0)));
            if (i % 10 == 0 && next.temperature > 60)
                next.temperature--;
            if (galileo && i % 20 == 0)
                next.heartrate = 72 + (i / 20) % 4;
            breathe(next, i, 4);
            if (i == 40)
                next.bookmark = true;
            if (galileo && i == 60)
                next.bearing = 270;
            dive.samples.push_back(next);
        }
        s = dive.samples.back();
        descend(dive.samples, s, 250, 20);
        s = dive.samples.back();
        // Every table's time record holds at least 15, so these become a single time record.
        for (unsigned int i = 0; i < 15; i++) // a short safety stop: identical samples
            dive.samples.push_back(s);
        descend(dive.samples, s, 0, 10);
        dives.push_back(dive);
    }

    // 2: 22 minutes to 28 m, a switch to a 50 % mix at 6 m where the
    // model logs it, in salt water.
    {
        Dive dive;
        dive.model = model;
        dive.timestamp = timestamp_of(2024, 3, 2, 12, 40, 30);
        dive.timezone = 4;
        dive.salt = true;
        dive.temperature_surface = 262;
        dive.temperature_minimum = 212;
        dive.temperature_maximum = 263;
        dive.gases = {{26, 0, 220 * 128, 70 * 128}, {50, 0, 200 * 128, 180 * 128}};
        Sample s;
        s.temperature = 65;
        s.pressure = 880;
        s.heartrate = galileo ? 80 : 0;
        s.rbt = 25;
        dive.samples.push_back(s);
        descend(dive.samples, s, 1400, 45); // 28 m: changes larger than the small records take
        for (unsigned int i = 0; i < 60; i++) {
            Sample next = dive.samples.back();
            next.bearing.reset();
            next.bookmark = false;
            next.depth = 1400 - (i % 7 == 3 ? 4 : 0);
            if (i % 6 == 0 && next.temperature > 53)
                next.temperature -= 2;
            breathe(next, i, 2);
            if (i == 30)
                next.bookmark = true;
            dive.samples.push_back(next);
        }
        s = dive.samples.back();
        descend(dive.samples, s, 900, 40);
        s = dive.samples.back();
        for (unsigned int i = 0; i < 60; i++) {
            s.bearing.reset();
            s.bookmark = false;
            breathe(s, i, 3);
            dive.samples.push_back(s);
        }
        descend(dive.samples, s, 300, 30);
        s = dive.samples.back();
        // Only for models with a gas alarm; Galileo and G2 also move to tank 1, whose absolute
        // pressure record sets the decoder's mix to 1, so no separate gas switch record is needed
        // there.
        if (gas_switch) {
            s.gasmix = 1;
            if (layout->g2 || galileo) {
                s.tank = 1;
                s.pressure = 800;
            }
        }
        for (unsigned int i = 0; i < 75; i++) {
            s.bookmark = false;
            breathe(s, i, 5);
            if (galileo && i == 10)
                s.bearing = 45;
            else
                s.bearing.reset();
            dive.samples.push_back(s);
        }
        descend(dive.samples, s, 0, 15);
        dives.push_back(dive);
    }

    // 3: a ten-minute training dive in the pool: fresh water, shallow,
    // nearly constant depth, air.
    {
        Dive dive;
        dive.model = model;
        dive.timestamp = timestamp_of(2024, 3, 9, 18, 5);
        dive.timezone = 4;
        dive.mode = Mode::oc;
        dive.temperature_surface = 290;
        dive.temperature_minimum = 284;
        dive.temperature_maximum = 291;
        dive.gases = {{21, 0, 190 * 128, 150 * 128}};
        Sample s;
        s.temperature = 72;
        s.pressure = 760;
        s.heartrate = galileo ? 68 : 0;
        s.rbt = 90;
        dive.samples.push_back(s);
        descend(dive.samples, s, 190, 8);
        s = dive.samples.back();
        for (unsigned int i = 0; i < 120; i++) {
            s.bearing.reset();
            s.bookmark = false;
            if (i % 30 == 15)
                s.depth = s.depth == 190 ? 200 : 190;
            breathe(s, i, 6);
            dive.samples.push_back(s);
        }
        descend(dive.samples, s, 0, 10);
        dives.push_back(dive);
    }

    // What the model cannot record is left out by the encoder; the
    // description follows suit so that it says what the device logged.
    for (Dive &dive : dives) {
        for (Sample &s : dive.samples) {
            // The tables without pressure records also lack remaining bottom time, so 99 stands in
            // for every sample.
            if (layout->types->pressure_abs[0] == NONE) {
                s.pressure = 0;
                s.rbt = 99;
            }
            if (layout->types->heart_abs == NONE)
                s.heartrate = 0;
            if (layout->types->bearing == NONE)
                s.bearing.reset();
            if (layout->bookmark.type == NONE)
                s.bookmark = false;
            if (!gas_switch)
                s.gasmix = 0;
        }
        // Without a settings field neither salt water nor the mode can be stored.
        if (layout->header->settings < 0) {
            dive.salt = false;
            dive.mode = Mode::oc;
        }
        // G2 keeps every gas because its definitions go into the sample stream, where
        // encode_samples writes at most ten.
        if (layout->header->ngases < dive.gases.size() && !layout->g2)
            dive.gases.resize(layout->header->ngases);
    }
    return dives;
}

} // namespace qvsim::uwatec
