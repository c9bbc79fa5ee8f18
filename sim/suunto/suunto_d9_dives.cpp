/*
 * Builds dive records in a model's byte layout and a small built-in logbook of dives to encode.
 * header_of picks a model group's field offsets, adjusted by the identifier, and both encode and
 * gas_table_of read that one table, so the records and the gas tables callers see always agree.
 * encode writes the fixed header into a zeroed buffer, then appends the sample configuration, the
 * optional HelO2 block, the preamble and the samples with event blocks whose markers chain each
 * block to the next. The Event constructors fill the fields that encode_event turns into bytes.
 * builtin_logbook builds its samples with profile and hangs events on them through at, using
 * params_of and table to fit the sample configuration and gas table to the model.
 */
#include "sim/suunto/suunto_d9_dives.h"

#include "sim/core/bytes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qvsim::d9 {

namespace {

using bytes::push16_le;
using bytes::put16_le;
using bytes::put32_le;

// OFFSET_ID takes 4 bytes (1 to 4, LE32), so the maximum depth starts after them at 0x09.
// NO_OFFSET is 0, which no group uses for its initial gas byte, so it can mark "no such field".
constexpr size_t OFFSET_ID = 1;
constexpr size_t OFFSET_MAXDEPTH = 0x09;
constexpr size_t NO_OFFSET = 0;

// Where a model group keeps its header fields (see the table in the header).
struct Header {
    size_t datetime;
    size_t divetime;
    bool minutes;        // the dive time in minutes (else seconds)
    size_t gasmode;
    // Offset of the first gas table entry. Entries are entry_size bytes apart, and there are
    // entries of them.
    size_t gas_table;
    unsigned int entries;
    unsigned int entry_size;
    // Both the offset of the sample configuration and the length of the fixed header that encode
    // allocates, since the configuration is appended right after it.
    size_t config;
    size_t interval;
    size_t conservatism;
    // Number of leading table entries kept for closed-circuit gases; only the DX group sets it
    // (3), and table() places open-circuit mixes after them.
    unsigned int ccr;
    size_t initial;      // NO_OFFSET: the first mix
    bool setpoint;       // the helium gas change carries a setpoint byte
};

// Covers 0x19 to 0x20 inclusive, so ZOOPNOVO + 1 (0x1F) counts too.
bool is_new(unsigned int model)
{
    return model >= 0x19 && model <= 0x20;
}

// Any identifier other than ID_D6I_V2 keeps the base table at 0x5F and the initial byte at 0x28.
// config follows from the table size, e.g. d6i with ID_D6I_V2 is 0x67 + 6 x 3 = 0x79, and the DX's
// 0xC1 + 11 x 6 = 0x103. D9tx takes the identifier-dependent initial offset but a fixed table.
Header header_of(unsigned int model, uint32_t id)
{
    const bool v2 = id == ID_D6I_V2;
    const size_t table = v2 ? 0x67 : 0x5F;
    const size_t initial = v2 ? 0x2D : 0x28;
    switch (model) {
    case MODEL_D4:
        return {0x11, 0x0B, false, 0x19, 0x21, 3, 1, 0x3B, 0x18, 0x1E, 0, NO_OFFSET, false};
    case MODEL_HELO2:
        return {0x17, 0x0D, true, 0x1F, 0x54, 8, 6, 0x84, 0x1E, 0x23, 0, 0x26, false};
    case MODEL_D4I:
    case MODEL_ZOOPNOVO:
    case MODEL_ZOOPNOVO + 1:
    case MODEL_D4F:
        return {0x13, 0x0D, false, 0x1D, table, 1, 6, table + 6, 0x1E, 0x21, 0, initial, false};
    case MODEL_D6I:
    case MODEL_VYPERNOVO: {
        // Three mixes with either later D6i identifier, otherwise two. The setpoint byte is set
        // for the Vyper Novo always and for the D6i only with ID_D6I_V2.
        const unsigned int n = v2 || id == ID_D6I_V3 ? 3 : 2;
        return {0x13, 0x0D, false, 0x1D, table, n, 6, table + 6 * n, 0x1E, 0x21, 0, initial,
                model == MODEL_VYPERNOVO || v2};
    }
    case MODEL_D9TX:
        return {0x13, 0x0D, false, 0x1D, 0x87, 8, 6, 0x87 + 48, 0x1E, 0x21, 0, initial, false};
    case MODEL_DX: {
        const bool dx2 = id == ID_DX_V2;
        return {0x17, 0x0D, false, 0x21, dx2 ? 0xC3u : 0xC1u, 11, 6, dx2 ? 0x105u : 0x103u, 0x22, 0x25, 3, 0x31,
                true};
    }
    // The remaining models (D9, D6, Vyper 2, Cobra 2, Vyper Air, Cobra 3 and any unknown code)
    // store minutes and put the configuration at 0x3A.
    default:
        return {0x11, 0x0B, true, 0x19, 0x21, 3, 1, 0x3A, 0x18, 0x1E, 0, NO_OFFSET, false};
    }
}

// Indexed by bits 2 to 4 of a divisor code: DIVISOR_100 is 6 << 2, so (24 >> 2) & 7 = 6 selects
// 100, and DIVISOR_2 selects 2.
constexpr unsigned int divisors[8] = {1, 2, 4, 5, 10, 50, 100, 1000};

unsigned int divisor_of(uint8_t code)
{
    return divisors[(code >> 2) & 0x07];
}

// value x divisor as the device stores it, range-checked.
long scaled(double value, unsigned int divisor, long min, long max, const char *what)
{
    // Rounds to the nearest unit (half away from zero), e.g. 18.004 m x 100 gives 1800. The check
    // comes before any narrowing cast, so an out-of-range value throws instead of wrapping.
    const long raw = std::lround(value * divisor);
    if (raw < min || raw > max)
        throw std::invalid_argument(std::string(what) + " out of range of its field");
    return raw;
}

// Each kind is laid out as documented on Event::Kind. Raw events pass through unchecked, and a
// kind outside the switch gives no bytes.
std::vector<uint8_t> encode_event(const Event &event, bool setpoint)
{
    switch (event.kind) {
    case Event::Kind::surfaced:
        return {0x02, 0x00, event.time};
    case Event::Kind::state:
        // Type in the low 7 bits and bit 7 set when the state ends, e.g. STATE_DECO ending gives
        // 0x81.
        return {0x03, static_cast<uint8_t>((event.a & 0x7F) | (event.end ? 0x80 : 0x00)), event.time};
    case Event::Kind::heading:
        return {0x04, 0x00, event.time, static_cast<uint8_t>(event.value & 0xFF),
                static_cast<uint8_t>((event.value >> 8) & 0xFF)};
    case Event::Kind::gas:
        return {0x05, event.a, 0x00};
    // Helium (value's high byte) comes before oxygen, and the setpoint byte is present only for
    // the groups whose header sets it, so the event is 5 or 6 bytes long.
    case Event::Kind::gas2: {
        std::vector<uint8_t> bytes = {0x06, event.a, static_cast<uint8_t>(event.value >> 8),
                                      static_cast<uint8_t>(event.value & 0xFF)};
        if (setpoint)
            bytes.push_back(event.setpoint);
        bytes.push_back(0x00); // not used
        return bytes;
    }
    case Event::Kind::raw:
        return event.raw;
    }
    return {};
}

} // namespace

GasTable gas_table_of(unsigned int model, uint32_t id)
{
    const Header header = header_of(model, id);
    return {header.entries, header.ccr, header.entry_size};
}

bool year_first(unsigned int model)
{
    return is_new(model);
}

// The groups with later layouts default to the newest identifier. 0 selects the base layout,
// because header_of only reacts to the named identifiers.
uint32_t default_id(unsigned int model)
{
    switch (model) {
    case MODEL_D4I:
    case MODEL_D6I:
    case MODEL_D9TX:
    case MODEL_VYPERNOVO:
    case MODEL_ZOOPNOVO:
    case MODEL_ZOOPNOVO + 1:
    case MODEL_D4F:
        return ID_D6I_V2;
    case MODEL_DX:
        return ID_DX_V2;
    default:
        return 0;
    }
}

Event surfaced(uint8_t time)
{
    Event event;
    event.kind = Event::Kind::surfaced;
    event.time = time;
    return event;
}

Event state(uint8_t type, bool end, uint8_t time)
{
    Event event;
    event.kind = Event::Kind::state;
    event.a = type;
    event.end = end;
    event.time = time;
    return event;
}

// Stored doubled, e.g. 125 degrees becomes 250, written as FA 00. bookmark uses the same event
// kind with 0xFFFF.
Event heading(unsigned int degrees, uint8_t time)
{
    Event event;
    event.kind = Event::Kind::heading;
    event.value = degrees * 2;
    event.time = time;
    return event;
}

Event bookmark(uint8_t time)
{
    Event event;
    event.kind = Event::Kind::heading;
    event.value = 0xFFFF;
    event.time = time;
    return event;
}

Event gas(uint8_t oxygen)
{
    Event event;
    event.kind = Event::Kind::gas;
    event.a = oxygen;
    return event;
}

// Index in the low nibble, bit 7 for closed circuit, and value packs helium above oxygen, e.g.
// trimix 21/35 gives 0x2315.
Event gas2(uint8_t index, bool closed_circuit, uint8_t helium, uint8_t oxygen, uint8_t setpoint)
{
    Event event;
    event.kind = Event::Kind::gas2;
    event.a = static_cast<uint8_t>((index & 0x0F) | (closed_circuit ? 0x80 : 0x00));
    event.value = static_cast<unsigned int>(helium) << 8 | oxygen;
    event.setpoint = setpoint;
    return event;
}

Event raw(std::vector<uint8_t> bytes)
{
    Event event;
    event.kind = Event::Kind::raw;
    event.raw = std::move(bytes);
    return event;
}

std::vector<uint8_t> encode(const Dive &dive, unsigned int model, uint32_t id)
{
    const Header h = header_of(model, id);
    // An empty configuration falls back to depth in centimetres and temperature in whole degrees,
    // both logged every sample.
    const std::vector<Param> params = !dive.params.empty()
                                          ? dive.params
                                          : std::vector<Param>{Param{PARAM_DEPTH, 1, DIVISOR_100},
                                                               Param{PARAM_TEMPERATURE, 1, DIVISOR_1}};
    // The parameter count is a single byte, and this format allows 1 to 3 entries.
    if (params.size() > 3)
        throw std::invalid_argument("a sample configuration has 1 to 3 parameters");
    if (dive.mixes.size() > h.entries)
        throw std::invalid_argument("more gas mixes than the model's gas table holds");

    // Header fields not set below stay zero. Sizing the buffer to h.config makes the appended
    // configuration land exactly at offset K.
    std::vector<uint8_t> record(h.config, 0x00);
    put32_le(record, OFFSET_ID, id);

    // With no samples the maximum depth stays 0. A deepest sample of 38.0 m is stored as 3800.
    double maxdepth = 0.0;
    for (const Sample &sample : dive.samples)
        maxdepth = std::max(maxdepth, sample.depth);
    put16_le(record, OFFSET_MAXDEPTH, static_cast<unsigned int>(scaled(maxdepth, 100, 0, 0xFFFF, "maximum depth")));

    // Example: 110 samples x 20 s = 2200 s, stored as is on seconds models and as (2200 + 59) / 60
    // = 37 minutes on minutes models.
    const unsigned long seconds = dive.samples.size() * static_cast<unsigned long>(dive.interval);
    const unsigned long divetime = h.minutes ? (seconds + 59) / 60 : seconds;
    if (divetime > 0xFFFF)
        throw std::invalid_argument("dive time out of range of its field");
    put16_le(record, h.divetime, static_cast<unsigned int>(divetime));

    // Only the field order differs between the layouts; the year is LE16 in both.
    uint8_t *date = record.data() + h.datetime;
    if (is_new(model)) {
        date[0] = static_cast<uint8_t>(dive.year & 0xFF);
        date[1] = static_cast<uint8_t>((dive.year >> 8) & 0xFF);
        date[2] = static_cast<uint8_t>(dive.month);
        date[3] = static_cast<uint8_t>(dive.day);
        date[4] = static_cast<uint8_t>(dive.hour);
        date[5] = static_cast<uint8_t>(dive.minute);
        date[6] = static_cast<uint8_t>(dive.second);
    } else {
        date[0] = static_cast<uint8_t>(dive.hour);
        date[1] = static_cast<uint8_t>(dive.minute);
        date[2] = static_cast<uint8_t>(dive.second);
        date[3] = static_cast<uint8_t>(dive.year & 0xFF);
        date[4] = static_cast<uint8_t>((dive.year >> 8) & 0xFF);
        date[5] = static_cast<uint8_t>(dive.month);
        date[6] = static_cast<uint8_t>(dive.day);
    }

    record[h.gasmode] = dive.gasmode;
    record[h.interval] = dive.interval;
    record[h.conservatism] = dive.conservatism;

    // One-byte tables get oxygen only, and their unused slots stay zero. Six-byte tables write
    // index, oxygen and helium in every entry, with Mix{} (21/0) for missing mixes; their last 3
    // bytes stay zero.
    for (unsigned int i = 0; i < h.entries; ++i) {
        if (h.entry_size == 1) {
            if (i < dive.mixes.size()) {
                if (dive.mixes[i].helium != 0)
                    throw std::invalid_argument("the model's gas table holds no helium");
                record[h.gas_table + i] = dive.mixes[i].oxygen;
            }
        } else {
            const Mix mix = i < dive.mixes.size() ? dive.mixes[i] : Mix{};
            uint8_t *entry = record.data() + h.gas_table + 6 * i;
            entry[0] = static_cast<uint8_t>(i);
            entry[1] = mix.oxygen;
            entry[2] = mix.helium;
        }
    }
    // Only groups with an initial gas byte get one; for the others dive.initial is ignored.
    if (h.initial != NO_OFFSET)
        record[h.initial] = dive.initial;

    // The sample configuration.
    record.push_back(static_cast<uint8_t>(params.size()));
    // The unused byte after the count.
    record.push_back(0x00);
    for (const Param &param : params) {
        record.push_back(param.type);
        record.push_back(param.interval);
        record.push_back(param.divisor);
    }

    // Written only for the HelO2 when the dive asks for it; other models ignore helo2_block.
    if (model == MODEL_HELO2 && dive.helo2_block) {
        static const uint8_t block[12] = {0x02, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        record.insert(record.end(), block, block + sizeof(block));
    }

    // The samples that an event block follows, counted from 1.
    std::vector<unsigned int> marked;
    for (size_t i = 0; i < dive.samples.size(); ++i) {
        if (!dive.samples[i].events.empty())
            marked.push_back(static_cast<unsigned int>(i + 1));
    }
    // After the last block the marker points past the last sample.
    const unsigned int beyond = static_cast<unsigned int>(dive.samples.size() + 1);
    auto next_marker = [&](size_t k) { return k < marked.size() ? marked[k] : beyond; };
    // Markers are LE16, so the largest one, beyond, must fit 16 bits.
    if (beyond > 0xFFFF)
        throw std::invalid_argument("too many samples for the event markers");

    // The preamble is a marker event for the count 0.
    record.insert(record.end(), {0x01, 0x00, 0x00});
    push16_le(record, next_marker(0));

    size_t block = 0;
    for (size_t i = 0; i < dive.samples.size(); ++i) {
        const Sample &sample = dive.samples[i];
        for (const Param &param : params) {
            // A parameter is logged on samples whose 0-based index is a multiple of its interval,
            // e.g. interval 3 gives samples 0, 3, 6 and so on. Interval 0 is never logged.
            if (param.interval == 0 || i % param.interval != 0)
                continue;
            const unsigned int divisor = divisor_of(param.divisor);
            switch (param.type) {
            case PARAM_DEPTH:
                push16_le(record, static_cast<unsigned int>(scaled(sample.depth, divisor, 0, 0xFFFF, "depth")));
                break;
            case PARAM_PRESSURE:
                // A missing reading is 0xFFFF, so real readings are capped at 0xFFFE to stay
                // distinct from it.
                push16_le(record, sample.pressure ? static_cast<unsigned int>(
                                                        scaled(*sample.pressure, divisor, 0, 0xFFFE, "pressure"))
                                                  : 0xFFFFu);
                break;
            case PARAM_TEMPERATURE:
                // Stored as a signed byte, e.g. -1.5 degrees with divisor 2 gives -3, stored as
                // 0xFD.
                record.push_back(static_cast<uint8_t>(
                    static_cast<int8_t>(scaled(sample.temperature, divisor, -128, 127, "temperature"))));
                break;
            default:
                throw std::invalid_argument("unknown sample parameter type");
            }
        }

        if (!sample.events.empty()) {
            for (const Event &event : sample.events) {
                const std::vector<uint8_t> bytes = encode_event(event, h.setpoint);
                record.insert(record.end(), bytes.begin(), bytes.end());
            }
            // Each block ends 01, its own marker and the distance to the next one. With marked =
            // {3, 7} and 10 samples this gives 01 03 00 04 00, then 01 07 00 04 00 (11 - 7). block
            // must advance before the second next_marker call.
            const unsigned int marker = next_marker(block);
            block++;
            record.push_back(0x01);
            push16_le(record, marker);
            push16_le(record, next_marker(block) - marker);
        }
    }

    return record;
}

namespace {

// One leg of a profile: the depth reached after seconds.
struct Leg {
    unsigned int seconds;
    double depth;
};

// Samples every interval seconds along the legs (depth changing evenly
// within each), with the small up and down of a diver at a level, the
// water cooling with depth, and with a tank pressure the gas used at the
// depth (sac bar per minute at the surface).
std::vector<Sample> profile(uint8_t interval, const std::vector<Leg> &legs, double surface_temperature,
                            double bottom_temperature, std::optional<double> start_pressure = std::nullopt,
                            double sac = 1.6)
{
    // An 8-step wobble of up to 0.2 m, indexed by elapsed time, added only on level legs.
    static constexpr double drift[] = {0.0, 0.1, 0.2, 0.1, 0.0, -0.1, -0.2, -0.1};
    std::vector<Sample> samples;
    double depth = 0.0;
    double pressure = start_pressure.value_or(0.0);
    unsigned int t = 0;
    for (const Leg &leg : legs) {
        const double from = depth;
        // At least one sample per leg, so a leg shorter than the interval still ends at its depth.
        // At i = n the interpolation reaches leg.depth exactly.
        const unsigned int n = std::max(1u, leg.seconds / interval);
        for (unsigned int i = 1; i <= n; ++i) {
            double d = from + (leg.depth - from) * i / n;
            // Applies only when the leg holds its depth and the depth is over 1 m, so descents,
            // ascents and the surface stay smooth.
            if (leg.depth == from && d > 1.0)
                d += drift[(t / interval) % 8];
            Sample sample;
            sample.depth = std::round(d * 100.0) / 100.0;
            // Cooling grows linearly to 20 m and then stays at the bottom temperature, e.g. 26 to
            // 22 degrees at 10 m gives 26 - 4 x 0.5 = 24.
            const double cooling = std::min(sample.depth / 20.0, 1.0);
            sample.temperature = std::round(surface_temperature - (surface_temperature - bottom_temperature) * cooling);
            if (start_pressure) {
                // Gas used at ambient pressure 1 + depth / 10 bar, e.g. sac 1.6 at 18 m over 20 s
                // uses 1.6 x 2.8 / 3, about 1.49 bar. Stored pressure is whole bar and never below
                // 0.
                pressure -= sac * (1.0 + sample.depth / 10.0) * interval / 60.0;
                sample.pressure = std::round(std::max(pressure, 0.0));
            }
            samples.push_back(sample);
            t += interval;
        }
        depth = leg.depth;
    }
    return samples;
}

// The first sample at or after seconds.
Sample &at(std::vector<Sample> &samples, uint8_t interval, unsigned int seconds)
{
    // The index is seconds / interval rounded down and clamped to the last sample, e.g. 300 s at
    // 20 s gives sample 15. On an empty vector at() throws std::out_of_range.
    return samples.at(std::min<size_t>(seconds / interval, samples.size() - 1));
}

bool air_integrated(unsigned int model)
{
    switch (model) {
    case MODEL_D9:
    case MODEL_COBRA2:
    case MODEL_VYPERAIR:
    case MODEL_COBRA3:
    case MODEL_HELO2:
    case MODEL_D9TX:
    case MODEL_DX:
        return true;
    default:
        return false;
    }
}

// The sample configuration of a model's logbook.
std::vector<Param> params_of(unsigned int model)
{
    // New non-air-integrated models log temperature every third sample in half degrees. The D9tx
    // and DX are new but air-integrated, so they take the next branch.
    if (is_new(model) && !air_integrated(model))
        return {{PARAM_DEPTH, 1, DIVISOR_100}, {PARAM_TEMPERATURE, 3, DIVISOR_2}};
    if (air_integrated(model))
        return {{PARAM_DEPTH, 1, DIVISOR_100}, {PARAM_PRESSURE, 1, DIVISOR_10}, {PARAM_TEMPERATURE, 1, DIVISOR_1}};
    return {{PARAM_DEPTH, 1, DIVISOR_100}, {PARAM_TEMPERATURE, 1, DIVISOR_1}};
}

// The gas table of a dive on these mixes: the models with a full table
// store every entry.
std::vector<Mix> table(unsigned int model, uint32_t id, std::vector<Mix> mixes)
{
    const GasTable gases = gas_table_of(model, id);
    // Six-byte tables are returned full length with air in unused entries, and the given mixes
    // start after the closed-circuit slots; mixes that would run past the table are dropped.
    // One-byte tables return the mixes unchanged, and encode leaves their missing slots zero.
    if (gases.entry_size == 6) {
        // The DX's first entries are its diluents.
        std::vector<Mix> all(gases.entries, Mix{});
        for (size_t i = 0; i < mixes.size() && gases.ccr + i < all.size(); ++i)
            all[gases.ccr + i] = mixes[i];
        return all;
    }
    return mixes;
}

} // namespace

std::vector<Dive> builtin_logbook(unsigned int model)
{
    return builtin_logbook(model, default_id(model));
}

std::vector<Dive> builtin_logbook(unsigned int model, uint32_t id)
{
    const std::vector<Param> params = params_of(model);
    const bool pressure = air_integrated(model);
    const GasTable gases = gas_table_of(model, id);
    // True for the HelO2, D9tx, DX and a D6i or Vyper Novo record with a 3-mix identifier; the D4i
    // group (1 entry) and 2-mix D6i records fall back to nitrox.
    const bool helium = gases.entry_size == 6 && gases.entries >= 3;
    std::vector<Dive> dives;

    auto start = [&](Dive &dive, int year, int month, int day, int hour, int minute, int second) {
        dive.year = year;
        dive.month = month;
        dive.day = day;
        dive.hour = hour;
        dive.minute = minute;
        dive.second = second;
        dive.params = params;
        // The value stored as the default: 2 on the new models and the HelO2, 0 elsewhere.
        dive.conservatism = is_new(model) || model == MODEL_HELO2 ? 2 : 0; // the default setting
    };

    // 1: a reef dive on air to 18 m, a bearing taken on the way out, a
    // bookmark at the turn and a safety stop at 5 m.
    {
        Dive dive;
        start(dive, 2024, 3, 2, 9, 12, 5);
        dive.interval = 20;
        dive.gasmode = GASMODE_AIR;
        // No mixes gives an all-air table on six-byte models and an empty one, stored as zeros, on
        // the others.
        dive.mixes = table(model, id, {});
        auto &s = dive.samples;
        // The legs add up to 2200 s, i.e. 110 samples at 20 s.
        s = profile(20, {{100, 12.0}, {60, 18.0}, {900, 18.0}, {120, 12.0}, {600, 12.0}, {200, 5.0}, {180, 5.0},
                         {40, 0.5}},
                    26.0, 22.0, pressure ? std::optional<double>(200.0) : std::nullopt);
        // Each time is in seconds from the start, so 300 hangs the bearing on sample 15; the last
        // argument is the time within that sample.
        at(s, 20, 300).events.push_back(heading(125, 4));
        at(s, 20, 1060).events.push_back(bookmark(12));
        at(s, 20, 1980).events.push_back(state(STATE_SAFETYSTOP, false, 0));
        at(s, 20, 2160).events.push_back(state(STATE_SAFETYSTOP, true, 10));
        dives.push_back(dive);
    }

    // 2: a wall dive on nitrox 32 to 30 m, a too-fast ascent from the
    // deepest point, conservatism one step up.
    {
        Dive dive;
        start(dive, 2024, 3, 3, 10, 40, 0);
        dive.conservatism += 1;
        dive.interval = 20;
        dive.gasmode = GASMODE_NITROX;
        dive.mixes = table(model, id, {{32, 0}});
        dive.initial = 0; // the first open-circuit mix (on the DX: after the diluents)
        auto &s = dive.samples;
        s = profile(20, {{180, 30.0}, {600, 30.0}, {80, 20.0}, {700, 20.0}, {300, 10.0}, {400, 8.0}, {120, 5.0},
                         {180, 5.0}, {40, 0.5}},
                    25.0, 19.0, pressure ? std::optional<double>(210.0) : std::nullopt);
        at(s, 20, 200).events.push_back(heading(270, 0));
        at(s, 20, 800).events.push_back(state(STATE_ASCENT, false, 6));
        at(s, 20, 840).events.push_back(state(STATE_ASCENT, true, 2));
        at(s, 20, 1900).events.push_back(state(STATE_SAFETYSTOP, false, 0));
        at(s, 20, 2080).events.push_back(state(STATE_SAFETYSTOP, true, 0));
        dives.push_back(dive);
    }

    // 3: a deeper dive with a decompression stop and a switch to a richer
    // mix for the ascent: nitrox 26 and 50 on the older models, trimix
    // 21/35 and nitrox 50 (switched by index) on the models with helium;
    // the D4i family knows one mix and stays on nitrox 28.
    {
        Dive dive;
        start(dive, 2024, 3, 4, 8, 5, 30);
        dive.interval = 20;
        auto &s = dive.samples;
        s = profile(20, {{200, 38.0}, {800, 38.0}, {300, 21.0}, {120, 21.0}, {240, 6.0}, {360, 6.0}, {200, 3.0},
                         {180, 3.0}, {40, 0.5}},
                    24.0, 16.0, pressure ? std::optional<double>(230.0) : std::nullopt, 1.4);
        at(s, 20, 220).events.push_back(state(STATE_MAXDEPTH, false, 3));
        at(s, 20, 900).events.push_back(state(STATE_DEEPSTOP, false, 0));
        at(s, 20, 960).events.push_back(state(STATE_DEEPSTOP, true, 0));
        at(s, 20, 1000).events.push_back(state(STATE_DECO, false, 8));
        // The D4i family holds a single entry, so it gets no switch and stays on nitrox 28.
        if (gases.entries == 1) {
            dive.gasmode = GASMODE_NITROX;
            dive.mixes = table(model, id, {{28, 0}});
        } else if (helium) {
            dive.gasmode = GASMODE_MIXED;
            dive.mixes = table(model, id, {{21, 35}, {50, 0}});
            dive.initial = 0;
            // Index 1 selects the second mix given to table(), nitrox 50.
            at(s, 20, 1320).events.push_back(gas2(1, false, 0, 50));
        } else {
            dive.gasmode = GASMODE_NITROX;
            dive.mixes = table(model, id, {{26, 0}, {50, 0}});
            at(s, 20, 1320).events.push_back(gas(50));
        }
        at(s, 20, 1740).events.push_back(state(STATE_DECO, true, 14));
        dives.push_back(dive);
    }

    // 4: on the DX a closed-circuit dive on air diluent, the setpoint
    // raised from 0.7 to 1.3 bar at depth; elsewhere a shallow training
    // dive in gauge mode with a short surfacing.
    {
        Dive dive;
        start(dive, 2024, 3, 5, 14, 30, 0);
        dive.interval = 20;
        auto &s = dive.samples;
        // Entries 0 and 1 are diluents and entry 3, the first slot after the 3 closed-circuit
        // ones, is nitrox 50. Setpoints are in tenths of a bar (7 = 0.7).
        if (model == MODEL_DX) {
            dive.gasmode = GASMODE_CCR;
            std::vector<Mix> all(gases.entries, Mix{});
            all[0] = {21, 0};
            all[1] = {10, 70};
            all[3] = {50, 0};
            dive.mixes = all;
            // Bit 7 marks closed circuit, and the low bits select diluent 0.
            dive.initial = 0x80; // diluent 0
            s = profile(20, {{150, 25.0}, {1200, 25.0}, {300, 6.0}, {240, 6.0}, {60, 0.5}}, 23.0, 18.0, 180.0,
                        0.4);
            at(s, 20, 0).events.push_back(gas2(0, true, 0, 21, 7));
            at(s, 20, 200).events.push_back(gas2(0, true, 0, 21, 13));
            at(s, 20, 1500).events.push_back(state(STATE_PO2_HIGH, false, 2));
            at(s, 20, 1540).events.push_back(state(STATE_PO2_HIGH, true, 0));
        } else {
            dive.gasmode = GASMODE_GAUGE;
            dive.mixes = table(model, id, {});
            s = profile(20, {{60, 6.0}, {600, 6.0}, {40, 0.5}, {60, 0.5}, {60, 6.0}, {480, 6.0}, {60, 0.5}}, 18.0,
                        15.0, pressure ? std::optional<double>(190.0) : std::nullopt);
            // A gauge dive with a surface interval between two shallow legs; the surfaced event
            // falls during that interval.
            at(s, 20, 700).events.push_back(surfaced(5));
            at(s, 20, 900).events.push_back(bookmark(0));
        }
        dives.push_back(dive);
    }

    return dives;
}

} // namespace qvsim::d9
