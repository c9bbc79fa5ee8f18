/*
 * Decodes one Atom 2 family dive record into a start time, summary fields and a stream of samples.
 * The model number given at creation fixes the header size, footer size and logbook offset.
 * oceanic_atom2_parser_cache then derives, once per record, the header-sample position, the footer
 * position, the dive mode and the gas mixes, which both get_field and samples_foreach rely on.
 * get_field also walks the samples once through samples_foreach with a statistics callback. Each
 * timed record is read by decode according to the model's sample format, while surface and tank
 * records between timed records change the running time, tank and pressure.
 */
#include "backends/oceanic/oceanic_atom2_parser.h"

#include <libquivelmarine/datetime.h>

#include "core/array.h"
#include "core/parser-private.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

// FEET turns depths and stop depths from feet into metres. PSI is pascals per psi divided by
// pascals per bar, so 3000 psi gives about 206.8 bar.
constexpr double FEET = 0.3048;                        // metres per foot
constexpr double PSI = 6894.757293168361 / 100000.0; // bar per psi

constexpr unsigned int MAX_GASMIXES = 6;
// Start value of the running gas-mix index in samples_foreach; no record yields it, so the first
// valid mix index always counts as a change and is emitted.
constexpr unsigned int NO_GASMIX = 0xFFFFFFFFu;
// When the header sample holds this pressure, samples_foreach emits no pressure samples for the
// whole dive.
constexpr int NO_PRESSURE = 10000; // start pressure of a dive without a transmitter

// A record starting with this byte is always 16 bytes long, whatever the sample size. It holds a
// BCD duration that samples_foreach expands into zero-depth samples.
constexpr unsigned char SURFACE_RECORD = 0xBB;
constexpr unsigned int SURFACE_RECORD_SIZE = 16;
// A record starting with this byte sets the current tank and a new absolute pressure; it emits no
// sample of its own apart from the vendor record.
constexpr unsigned char TANK_RECORD = 0xAA;

// Dive modes as the record stores them (the DSX numbers its own).
constexpr unsigned int MODE_NORMAL = 0;
// Values of the mode field as cache decodes it for every model but DSX; the DSX mode byte is
// mapped separately in the DIVEMODE field.
constexpr unsigned int MODE_GAUGE = 1;
constexpr unsigned int MODE_FREEDIVE = 2;

// Models and groups of models with their own record layout.
constexpr unsigned int DSX = 0x4741;
constexpr unsigned int I330R = 0x4744;
constexpr unsigned int I330R_CONSOLE = 0x474D;
constexpr unsigned int TX1 = 0x4542;
constexpr unsigned int I770R = 0x4651;
constexpr unsigned int I450T = 0x4641;
constexpr unsigned int I470TC = 0x4743;

// Linear search, which is enough for the short model lists used throughout this file.
bool is_one_of(unsigned int model, std::initializer_list<unsigned int> models)
{
    return std::find(models.begin(), models.end(), model) != models.end();
}

// The freedive computers (F10, F11, Mundial 2 and 3): every dive is a freedive.
bool is_freedive_model(unsigned int model)
{
    // For these models cache forces the freedive mode, records are 2-byte depth samples, and the
    // date is read with date format 1.
    return is_one_of(model, {0x434D, 0x4543, 0x4549, 0x4550, 0x4553, 0x4554});
}

// Both numbers share one layout everywhere: format U, date format 8, a 64-byte logbook offset and
// a 48-byte footer.
bool is_i330r(unsigned int model)
{
    return model == I330R || model == I330R_CONSOLE;
}

// The layouts of the sample records outside freedive mode.
enum class format {
    generic, // a model this parser does not know: depth only
    // The letters only group models with an identical byte layout; decode and the helpers below
    // switch on them.
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V,
};

// Returns the format of the first table row whose list contains the model. A model in no row gets
// generic, which decode reads as a depth at bytes 2 and 3 and nothing else.
format format_of(unsigned int model)
{
    struct entry {
        format f;
        std::initializer_list<unsigned int> models;
    };
    static const entry table[] = {
        {format::A, {0x4257, 0x4258, 0x4259, 0x4342, 0x4346, 0x4347, 0x4348, 0x4350, 0x4353, 0x4358, 0x4444, 0x444B,
                     0x4453, 0x4455, 0x4458, 0x4545, 0x4657}},
        {format::B, {0x4250}},
        {format::C, {0x4344, 0x4345, 0x4357}},
        {format::D, {0x4441}},
        {format::E, {0x4442, 0x4546, 0x4548, 0x4658}},
        {format::F, {0x4443}},
        {format::G, {0x4447, 0x444C, 0x4452, 0x4457}},
        {format::H, {0x444D}},
        {format::I, {0x4450}},
        {format::J, {0x4456}},
        {format::K, {0x4555, 0x4556}},
        {format::L, {0x4642, 0x4652, 0x4655, 0x4656}},
        {format::M, {0x4359, 0x435A, 0x4446, 0x445A}},
        {format::N, {0x4559, 0x4646, 0x4648, 0x4649, 0x464E, 0x4653, 0x4654, 0x4745, 0x4749}},
        {format::O, {0x454E}},
        {format::P, {0x434E, 0x4449, 0x4451, 0x454B, 0x474B}},
        {format::Q, {0x4641, 0x4743}},
        {format::R, {0x4542}},
        {format::S, {0x454C, 0x4557, 0x455A, 0x4647, 0x4742}},
        {format::T, {0x4552, 0x4651}},
        {format::U, {0x4744, 0x474D}},
        {format::V, {0x4741}},
    };
    for (const entry &e : table) {
        if (is_one_of(model, e.models))
            return e.f;
    }
    return format::generic;
}

// Bytes per timed record outside freedive mode; samples_foreach replaces this with 2 or 4 in
// freedive mode. Surface records are always 16 bytes regardless.
unsigned int sample_size_of(format f)
{
    switch (f) {
    case format::P:
    case format::Q:
    case format::R:
    case format::S:
    case format::T:
    case format::U:
        return 16;
    case format::V:
        return 32;
    default:
        return 8;
    }
}

// Formats whose records carry no tank pressure. samples_foreach also needs a header pressure other
// than NO_PRESSURE and a non-freedive dive before it emits pressure.
bool has_pressure(format f)
{
    switch (f) {
    case format::generic:
    case format::C:
    case format::D:
    case format::I:
    case format::M:
    case format::N:
    case format::O:
    case format::U:
        return false;
    default:
        return true;
    }
}

// How the running temperature moves in the delta formats: which bit says
// "colder", and whether a set bit means colder (falls) or warmer.
struct delta_rule {
    unsigned int byte;
    unsigned char bit;
    bool falls_when_set;
};

// Used only for the delta formats (A, E, F, H, L). With the default rule {0, 0x80, true}, a record
// whose byte 0 has bit 7 set lowers the running temperature by (s[7] >> 2) & 3 degrees, and any
// other record raises it.
delta_rule delta_rule_of(unsigned int model)
{
    if (is_one_of(model, {0x4258, 0x4259, 0x4346, 0x4347, 0x4348, 0x4353, 0x4358, 0x4455}))
        return {0, 0x80, false};
    if (is_one_of(model, {0x4442, 0x444B, 0x4545, 0x4546, 0x4657, 0x4658}))
        return {5, 0x04, true};
    if (is_one_of(model, {0x444D, 0x4548, 0x4642, 0x4652, 0x4655, 0x4656}))
        return {5, 0x04, false};
    return {0, 0x80, true};
}

// State of one record. The layout fields are set by create and cache and are read-only afterwards;
// divetime and maxdepth are filled by get_field's statistics pass.
struct oceanic_atom2_parser_t : qv_parser_t {
    unsigned int model = 0;
    unsigned int logbook = 0; // start of the logbook entry proper
    // Defaults only; create overrides these per model before any other method runs.
    unsigned int headersize = 72;
    unsigned int footersize = 16;
    unsigned int cached = 0; // 1: layout, 2: also dive time and maximum depth
    unsigned int header = 0; // the header sample with the start values
    // Offset of the footer, which is size minus footersize.
    unsigned int footer = 0;
    // Either the non-DSX mode values or, for DSX, the raw mode byte.
    unsigned int mode = 0;
    // Zero in freedive mode and for DSX modes above 2; GASMIX then refuses every index.
    unsigned int ngasmixes = 0;
    // Percentages; helium stays 0 for models without helium bytes.
    std::array<unsigned int, MAX_GASMIXES> oxygen{};
    std::array<unsigned int, MAX_GASMIXES> helium{};
    unsigned int divetime = 0; // seconds
    double maxdepth = 0.0;     // metres
};

qv_status_t oceanic_atom2_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t oceanic_atom2_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                           void *value);
qv_status_t oceanic_atom2_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                 void *userdata);

// The three callbacks are the only operations this parser offers; every other slot is left empty.
constexpr qv_parser_vtable_t oceanic_atom2_parser_vtable = {
    sizeof(oceanic_atom2_parser_t),
    QV_FAMILY_OCEANIC_ATOM2,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    oceanic_atom2_parser_get_datetime,
    oceanic_atom2_parser_get_field,
    oceanic_atom2_parser_samples_foreach,
    nullptr, // destroy
};

// Little-endian 16-bit value; every multi-byte field in this record format is read this way.
unsigned int u16(const unsigned char *p)
{
    return qv_array_uint16_le(p);
}

// Example: 50 °F gives (50 − 32) × 5 / 9 = 10 °C.
double fahrenheit(double value)
{
    return (value - 32.0) * 5.0 / 9.0;
}

// Whether the two bytes are a time of minutes (00 to 99) and seconds (00 to
// 59) in BCD.
bool is_bcd_minutes_seconds(unsigned char minutes, unsigned char seconds)
{
    // Example: 0x12 and 0x59 pass (12:59), while 0x12 and 0x60 fail because the seconds tens digit
    // is above 5.
    return (minutes >> 4) <= 9 && (minutes & 0x0F) <= 9 && (seconds >> 4) <= 5 && (seconds & 0x0F) <= 9;
}

bool freedive(const oceanic_atom2_parser_t *parser)
{
    // The DSX numbers its own modes, so a DSX mode value of 2 does not mean freedive.
    return parser->model != DSX && parser->mode == MODE_FREEDIVE;
}

// Fills the layout fields once per record.
qv_status_t oceanic_atom2_parser_cache(oceanic_atom2_parser_t *parser)
{
    // Once cached is nonzero it never drops back, so every later call returns at this point.
    if (parser->cached)
        return QV_STATUS_SUCCESS;

    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    const unsigned int model = parser->model;

    // Guarantees that the header sample and the footer lie inside the data. With the defaults the
    // record needs at least 72 + 16 = 88 bytes.
    if (size < parser->headersize + parser->footersize)
        return QV_STATUS_DATAFORMAT;

    // The header sample is the last 8 bytes of the header, for example offset 64 for a 72-byte
    // header; these five models keep it at offset 48 instead.
    unsigned int header = parser->headersize - 8;
    if (is_one_of(model, {0x4447, 0x4452, 0x4457, 0x4555, 0x4556}))
        header = 48;
    // Cannot wrap, because the size check above ensures size ≥ footersize.
    const unsigned int footer = static_cast<unsigned int>(size) - parser->footersize;

    // Freedive models are always freedive, and models not listed are always normal. Some models
    // pack the mode into bits: data[2] >> 6 gives 0 to 3, and the value 3 later makes DIVEMODE
    // fail with DATAFORMAT.
    unsigned int mode = MODE_NORMAL;
    if (is_freedive_model(model))
        mode = MODE_FREEDIVE;
    else if (is_one_of(model, {0x4258, 0x444D, 0x4455}))
        mode = data[2] >> 6;
    else if (is_one_of(model, {0x4359, 0x435A, 0x4450}))
        mode = (data[1] >> 5) & 3;
    else if (is_i330r(model))
        mode = data[2];
    else if (model == DSX)
        mode = data[0x2D];

    // Where the model keeps its gas mixes.
    unsigned int ngasmixes = 3;
    // Default: three oxygen bytes in a row from header + 4. A stride of 2 skips a byte between
    // mixes.
    unsigned int o2_offset = header + 4;
    unsigned int stride = 1;
    bool has_helium = false;
    unsigned int he_offset = 0;
    if (is_one_of(model, {0x4347, 0x4348})) {
        ngasmixes = 1;
        o2_offset = header + 3;
    } else if (model == 0x4655) {
        ngasmixes = 1;
    } else if (model == 0x4441) {
        ngasmixes = 2;
    } else if (is_one_of(model, {0x4447, 0x4452, 0x4457, 0x4555, 0x4556})) {
        ngasmixes = 4;
    } else if (model == 0x454B) {
        ngasmixes = 4;
        o2_offset = 40;
    } else if (model == 0x4552) {
        ngasmixes = 4;
        o2_offset = 36;
    } else if (model == I450T) {
        ngasmixes = 3;
        o2_offset = 48;
    } else if (model == I770R) {
        ngasmixes = 4;
        o2_offset = 48;
        stride = 2;
    } else if (model == I470TC) {
        ngasmixes = 3;
        o2_offset = 40;
        stride = 2;
    } else if (model == TX1) {
        ngasmixes = 6;
        o2_offset = 62;
        has_helium = true;
        he_offset = 72;
    } else if (is_one_of(model, {0x454C, 0x4557, 0x455A, 0x4647, 0x4742})) {
        // The lowest of the bits 0x04, 0x08 and 0x10 that is set picks 1, 2 or 3 mixes; with none
        // of them set there are 4.
        const unsigned char flags = data[0x39];
        if (flags & 0x04)
            ngasmixes = 1;
        else if (flags & 0x08)
            ngasmixes = 2;
        else if (flags & 0x10)
            ngasmixes = 3;
        else
            ngasmixes = 4;
        o2_offset = 42;
    } else if (is_i330r(model)) {
        ngasmixes = 3;
        o2_offset = parser->logbook + 16;
    } else if (model == DSX) {
        ngasmixes = 6;
        // The DSX keeps one 16-byte block per mode. For mode 1 and logbook 512, oxygen starts at
        // 512 + 0x89 + 16 = 665 and helium at 512 + 0xB9 + 16 = 713.
        o2_offset = parser->logbook + 0x89 + 16 * mode;
        has_helium = true;
        he_offset = parser->logbook + 0xB9 + 16 * mode;
    }

    // Freedives have no mixes; for the DSX the same holds for the modes above 2, which DIVEMODE
    // reports as gauge.
    if ((model != DSX && mode == MODE_FREEDIVE) || (model == DSX && mode > 2))
        ngasmixes = 0;

    std::array<unsigned int, MAX_GASMIXES> oxygen{};
    std::array<unsigned int, MAX_GASMIXES> helium{};
    for (unsigned int i = 0; i < ngasmixes; ++i) {
        const size_t o2_at = o2_offset + static_cast<size_t>(i) * stride;
        const size_t he_at = he_offset + i;
        // Every mix byte is checked against the record size, and one out-of-range mix fails the
        // whole cache.
        if (o2_at >= size || (has_helium && he_at >= size))
            return QV_STATUS_DATAFORMAT;
        unsigned int o2 = data[o2_at];
        // A zero oxygen byte is taken as air (21 %); for the I330R the value 20 is mapped to 21 as
        // well.
        if (o2 == 0 || (is_i330r(model) && o2 == 20))
            o2 = 21;
        oxygen[i] = o2;
        helium[i] = has_helium ? data[he_at] : 0;
    }

    // The parser is updated only after every read has succeeded, so a failed call leaves cached at
    // 0 and the next call starts over.
    parser->header = header;
    parser->footer = footer;
    parser->mode = mode;
    parser->ngasmixes = ngasmixes;
    parser->oxygen = oxygen;
    parser->helium = helium;
    parser->cached = 1;
    return QV_STATUS_SUCCESS;
}

// Does not use the cache. Picks one of eight byte layouts of the first bytes by model and checks
// only that the record is long enough for it.
qv_status_t oceanic_atom2_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    auto *parser = static_cast<oceanic_atom2_parser_t *>(abstract);
    const unsigned int model = parser->model;
    const unsigned char *p = parser->data;
    const size_t size = parser->size;

    // Each format reads its own bytes of the first 16.
    unsigned int fmt = 2;
    if (is_freedive_model(model))
        fmt = 1;
    else if (is_one_of(model, {0x4258, 0x4259, 0x4347, 0x4348, 0x4353, 0x4359, 0x435A, 0x4446, 0x444D, 0x4455, 0x4548,
                               0x4559, 0x4646, 0x4648, 0x4649, 0x464E, 0x4653, 0x4654, 0x4656}))
        fmt = 3;
    else if (is_one_of(model, {0x4442, 0x444B, 0x4545, 0x4546, 0x454E, 0x4657, 0x4658}))
        fmt = 4;
    else if (is_one_of(model, {0x454C, 0x4552, 0x4557, 0x455A, 0x4641, 0x4647, 0x4651, 0x4742}))
        fmt = 5;
    else if (model == TX1)
        fmt = 6;
    else if (is_one_of(model, {0x434E, 0x4447, 0x4449, 0x444C, 0x4450, 0x4451, 0x4452, 0x4456, 0x4457, 0x454B, 0x4555,
                               0x4556, 0x4642, 0x4652, 0x4655, 0x4743, 0x4745, 0x4749, 0x474B}))
        fmt = 7;
    else if (is_one_of(model, {DSX, I330R, I330R_CONSOLE}))
        fmt = 8;

    // Formats 5 and 6 read up to p[10] and p[15], and formats 2, 3, 4, 7 and 8 read up to p[7];
    // format 1 demands 32 bytes.
    size_t minimum = 8;
    if (fmt == 1)
        minimum = 32;
    else if (fmt == 5)
        minimum = 11;
    else if (fmt == 6)
        minimum = 16;
    if (size < minimum)
        return QV_STATUS_DATAFORMAT;

    unsigned int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    // Bit 7 of the hour byte marks PM; format 1 keeps the flag in p[13] instead.
    bool pm = (p[1] & 0x80) != 0;
    switch (fmt) {
    case 1:
        year = qv_bcd2dec(p[6]) + 2000;
        month = qv_bcd2dec(p[7]);
        day = qv_bcd2dec(p[8]);
        hour = qv_bcd2dec(p[13] & 0x7F);
        minute = qv_bcd2dec(p[12]);
        pm = (p[13] & 0x80) != 0;
        break;
    case 2:
        // BCD year: p[3] bits 6–7 become the tens digit and p[4]'s low nibble the units. Example:
        // p[3] = 0x45 and p[4] = 0x37 give 0x17, so year 2017, month 3 and day 5.
        year = qv_bcd2dec(((p[3] >> 2) & 0x30) | (p[4] & 0x0F)) + 2000;
        month = p[4] >> 4;
        day = qv_bcd2dec(p[3] & 0x3F);
        hour = qv_bcd2dec(p[1] & 0x1F);
        minute = qv_bcd2dec(p[0]);
        break;
    case 3:
        // Binary year of 7 bits: bits 5–7 of p[3] become bits 4–6, and p[4]'s low nibble gives
        // bits 0–3. The day is binary too.
        year = (((p[3] >> 1) & 0x70) | (p[4] & 0x0F)) + 2000;
        month = p[4] >> 4;
        day = p[3] & 0x1F;
        hour = qv_bcd2dec(p[1] & 0x1F);
        minute = qv_bcd2dec(p[0]);
        break;
    case 4:
        // Bit 7 of p[3] supplies bit 4 of the day.
        year = (p[3] & 0x1F) + 2000;
        month = p[7] >> 4;
        day = ((p[3] >> 3) & 0x10) | (p[5] >> 4);
        hour = qv_bcd2dec(p[1] & 0x1F);
        minute = qv_bcd2dec(p[0]);
        break;
    case 5:
        year = p[10] + 2000;
        month = p[8];
        day = p[9];
        hour = qv_bcd2dec(p[1] & 0x1F);
        minute = qv_bcd2dec(p[0]);
        break;
    case 6:
        year = qv_bcd2dec(p[13]) + 2000;
        month = qv_bcd2dec(p[14]);
        day = qv_bcd2dec(p[15]);
        // Hour and minute are binary here, not BCD; the 12-hour conversion below still applies.
        hour = p[11];
        minute = p[10];
        break;
    case 7:
        // Three year bits come from the top of p[7] and three from the top of p[5]. Bit 7 of p[0]
        // is the day's bit 4, which is why the minute masks it off.
        year = 2000 + ((p[7] >> 5) * 8 + (p[5] >> 5));
        month = p[3] & 0x0F;
        day = ((p[0] >> 3) & 0x10) | (p[3] >> 4);
        hour = qv_bcd2dec(p[1] & 0x1F);
        minute = qv_bcd2dec(p[0] & 0x7F);
        break;
    default: // 8: a 24-hour clock and the whole year
        year = p[7] + 2000;
        month = p[6];
        day = p[5];
        hour = p[3];
        minute = p[4];
        break;
    }

    // Turns the 12-hour clock into 24 hours: 12 AM gives 0, 12 PM gives 12 and 3 PM gives 15. The
    // year goes through the decade adjustment only when the local clock can be read.
    if (fmt != 8) {
        hour = hour % 12 + (pm ? 12 : 0);
        qv_datetime_t now = {};
        if (qv_datetime_localtime(&now, qv_datetime_now()) != nullptr && now.year > 0)
            year = oceanic_atom2_parser_decade(year, static_cast<unsigned int>(now.year));
    }

    datetime->year = static_cast<int>(year);
    datetime->month = static_cast<int>(month);
    datetime->day = static_cast<int>(day);
    datetime->hour = static_cast<int>(hour);
    datetime->minute = static_cast<int>(minute);
    // Records of every format carry no seconds or time zone.
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_atom2_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                           void *value)
{
    auto *parser = static_cast<oceanic_atom2_parser_t *>(abstract);

    // The cache supplies footer, mode and gas mixes to every case below.
    qv_status_t status = oceanic_atom2_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Dive time and maximum depth from one pass over the samples.
    if (parser->cached < 2) {
        qv_sample_statistics_t statistics;
        status = oceanic_atom2_parser_samples_foreach(abstract, qv_sample_statistics_cb, &statistics);
        if (status != QV_STATUS_SUCCESS)
            return status;
        parser->divetime = statistics.divetime;
        parser->maxdepth = statistics.maxdepth;
        parser->cached = 2;
    }

    const unsigned char *data = parser->data;
    const unsigned int model = parser->model;
    const unsigned int footer = parser->footer;

    switch (type) {
    case QV_FIELD_DIVETIME: {
        // The statistics dive time is the default; the models below read a stored value instead.
        unsigned int divetime = parser->divetime;
        if (is_freedive_model(model))
            divetime = qv_bcd2dec(data[2]) + qv_bcd2dec(data[3]) * 60;
        else if (model == I770R)
            divetime = (u16(data + footer) & 0x7FFF) * 60;
        else if (model == DSX)
            divetime = u16(data + footer + 8);
        *static_cast<unsigned int *>(value) = divetime;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_MAXDEPTH: {
        double depth = 0.0;
        if (is_one_of(model, {DSX, I330R, I330R_CONSOLE}))
            depth = u16(data + footer + 10) / 10.0 * FEET;
        else if (is_freedive_model(model))
            depth = u16(data + 4) / 16.0 * FEET;
        else
            depth = (u16(data + footer + 4) & 0x0FFF) / 16.0 * FEET;
        *static_cast<double *>(value) = depth;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_AVGDEPTH:
        if (!is_one_of(model, {DSX, I330R, I330R_CONSOLE}))
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = u16(data + footer + 12) / 10.0 * FEET;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = parser->ngasmixes;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        // With no mixes (freedive, or DSX modes above 2), every index fails.
        if (index >= parser->ngasmixes)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        // Percent to fraction; nitrogen is the remainder, so 32 % oxygen and no helium give 0.68.
        gasmix->oxygen = parser->oxygen[index] / 100.0;
        gasmix->helium = parser->helium[index] / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_SALINITY: {
        bool fresh = false;
        // Only a fresh-or-salt flag is known; the density is reported as 0.
        if (is_one_of(model, {0x454C, 0x4557, 0x455A, I770R}))
            fresh = (data[24] & 0x80) != 0;
        else if (is_i330r(model))
            fresh = (qv_array_uint32_le(data + parser->logbook + 12) & 0x10000) != 0;
        else
            return QV_STATUS_UNSUPPORTED;
        auto *salinity = static_cast<qv_salinity_t *>(value);
        salinity->type = fresh ? QV_WATER_FRESH : QV_WATER_SALT;
        salinity->density = 0.0;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TEMPERATURE_MINIMUM:
        if (model == DSX)
            *static_cast<double *>(value) = fahrenheit(u16(data + footer + 16) / 10.0);
        else if (model == I770R)
            *static_cast<double *>(value) = fahrenheit(data[footer + 6]);
        else
            return QV_STATUS_UNSUPPORTED;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MAXIMUM:
        if (model != DSX)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = fahrenheit(u16(data + footer + 18) / 10.0);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_DIVEMODE: {
        const unsigned int mode = parser->mode;
        qv_divemode_t divemode = QV_DIVEMODE_OC;
        // DSX modes: 0 is closed circuit, 1 and 2 open circuit, 3 and 4 gauge; anything higher is
        // rejected.
        if (model == DSX) {
            if (mode == 0)
                divemode = QV_DIVEMODE_CCR;
            else if (mode <= 2)
                divemode = QV_DIVEMODE_OC;
            else if (mode <= 4)
                divemode = QV_DIVEMODE_GAUGE;
            else
                return QV_STATUS_DATAFORMAT;
        } else if (mode == MODE_NORMAL) {
            divemode = QV_DIVEMODE_OC;
        } else if (mode == MODE_GAUGE) {
            divemode = QV_DIVEMODE_GAUGE;
        } else if (mode == MODE_FREEDIVE) {
            divemode = QV_DIVEMODE_FREEDIVE;
        } else {
            return QV_STATUS_DATAFORMAT;
        }
        *static_cast<qv_divemode_t *>(value) = divemode;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DECOMODEL: {
        if (model != DSX)
            return QV_STATUS_UNSUPPORTED;
        auto *decomodel = static_cast<qv_decomodel_t *>(value);
        *decomodel = qv_decomodel_t{};
        decomodel->type = QV_DECOMODEL_BUHLMANN;
        decomodel->conservatism = 0;
        decomodel->params.gf.low = data[parser->logbook + 112];
        decomodel->params.gf.high = data[parser->logbook + 113];
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

// What one sample record of a format holds.
struct sample_values {
    double depth = 0.0; // feet
    bool has_temperature = false;
    // When set, the record carries no absolute value; samples_foreach moves the running
    // temperature using the model's delta_rule.
    bool temperature_delta = false;
    double temperature = 0.0; // absolute, Fahrenheit
    bool has_pressure = false;
    // When set, pressure is subtracted from the running pressure instead of replacing it.
    bool pressure_delta = false;
    unsigned int pressure = 0; // psi: absolute, or the drop
    bool has_deco = false;
    unsigned int deco_minutes = 0;
    unsigned int deco_depth = 0; // stop depth, in the format's unit
    unsigned int tts = 0;        // seconds
    bool has_rbt = false;
    unsigned int rbt = 0;
    bool has_ppo2 = false;
    double ppo2 = 0.0;
    bool has_cns = false;
    double cns = 0.0;
    bool has_gasmix = false;
    // One-based index into the parser's gas mixes, validated before it is used.
    unsigned int gasmix = 0;
    bool has_tank = false;
    // One-based tank number; samples_foreach emits no pressure while the tank is 0.
    unsigned int tank = 0;
    bool bookmark = false;
};

// Reads only bytes inside the format's record size, and each section leaves its has_ flag false
// for formats that lack the value.
sample_values decode(format f, const unsigned char *s)
{
    sample_values v;

    // Depth.
    switch (f) {
    case format::B:
        v.depth = s[3];
        break;
    case format::M:
    case format::N:
    case format::P:
    case format::Q:
        // 12-bit depth in sixteenths of a foot at bytes 4 and 5 instead of 2 and 3.
        v.depth = (u16(s + 4) & 0x0FFF) / 16.0;
        break;
    case format::U:
    case format::V:
        // Full 16-bit depth in tenths of a foot.
        v.depth = u16(s + 2) / 10.0;
        break;
    default:
        // Also the generic case: 12 bits of sixteenths of a foot, so 0x0140 gives 20 ft.
        v.depth = (u16(s + 2) & 0x0FFF) / 16.0;
        break;
    }

    // Temperature.
    v.has_temperature = true;
    switch (f) {
    case format::A:
    case format::E:
    case format::F:
    case format::H:
    case format::L:
        v.temperature_delta = true;
        break;
    case format::B:
    case format::C:
    case format::D:
        v.temperature = s[6];
        break;
    case format::G:
    case format::J:
    case format::K:
        // Assembles 8 bits from three pieces: bits 2–3 of s[7] become bits 4–5, bits 2–3 of s[5]
        // become bits 6–7, and the high nibble of s[7] becomes bits 0–3.
        v.temperature = ((s[7] & 0x0C) << 2) | ((s[5] & 0x0C) << 4) | (s[7] >> 4);
        break;
    case format::I:
    case format::R:
        v.temperature = s[1];
        break;
    case format::M:
    case format::N:
    case format::P:
    case format::Q:
        v.temperature = s[3];
        break;
    case format::O:
        v.temperature = s[7];
        break;
    case format::S:
    case format::T:
        v.temperature = s[11];
        break;
    case format::U:
    case format::V:
        v.temperature = u16(s + 10) / 10.0;
        break;
    default:
        v.has_temperature = false;
        break;
    }

    // Tank pressure.
    switch (f) {
    case format::A:
    case format::B:
    case format::F:
        v.has_pressure = true;
        v.pressure_delta = true;
        // The value is a drop in psi since the previous record.
        v.pressure = s[1];
        break;
    case format::E:
    case format::G:
    case format::H:
    case format::J:
    case format::K:
    case format::L:
        v.has_pressure = true;
        // 10 bits in steps of 5 psi: s[0] & 3 = 1 and s[1] = 44 give (256 + 44) × 5 = 1500 psi.
        v.pressure = ((s[0] & 0x03) * 256 + s[1]) * 5;
        break;
    case format::P:
    case format::Q:
        v.has_pressure = true;
        v.pressure = u16(s + 10) & 0x0FFF;
        break;
    case format::R:
    case format::S:
    case format::T:
        v.has_pressure = true;
        v.pressure = u16(s + 4);
        break;
    case format::V:
        v.has_pressure = true;
        v.pressure = u16(s + 14);
        v.has_tank = true;
        // For V both the tank and the gas mix come from the high nibble of s[0].
        v.tank = s[0] >> 4;
        break;
    default:
        break;
    }

    // Decompression state.
    v.has_deco = true;
    switch (f) {
    case format::D:
    case format::H:
        // The stop depth is the high nibble of s[5]; the 12-bit mask keeps that nibble out of the
        // minutes.
        v.deco_minutes = u16(s + 4) & 0x0FFF;
        v.deco_depth = s[5] >> 4;
        break;
    case format::F:
    case format::J:
    case format::K:
    case format::L:
        v.deco_minutes = u16(s + 4) & 0x03FF;
        v.deco_depth = s[5] >> 4;
        break;
    case format::N:
    case format::P:
    case format::Q:
        v.deco_minutes = u16(s + 6) & 0x0FFF;
        v.deco_depth = s[7] >> 4;
        break;
    case format::R:
        v.deco_minutes = u16(s + 6);
        v.deco_depth = s[10];
        break;
    case format::S:
    case format::T:
        v.deco_minutes = u16(s + 6) & 0x03FF;
        v.deco_depth = (s[15] >> 4) & 0x07;
        break;
    case format::U:
    case format::V:
        v.deco_depth = s[8];
        // During a stop the minutes come from bytes 6 and 7; otherwise bytes 4 and 5 give the
        // no-stop minutes.
        v.deco_minutes = v.deco_depth != 0 ? u16(s + 6) : u16(s + 4);
        if (f == format::V)
            v.tts = s[19] * 60;
        break;
    default:
        v.has_deco = false;
        break;
    }

    // Remaining bottom time.
    v.has_rbt = true;
    switch (f) {
    case format::F:
    case format::K:
    case format::L:
        v.rbt = u16(s + 6) & 0x03FF;
        break;
    case format::J:
        v.rbt = u16(s + 6) & 0x01FF;
        break;
    case format::P:
    case format::Q:
    case format::T:
        v.rbt = u16(s + 8) & 0x01FF;
        break;
    default:
        v.has_rbt = false;
        break;
    }

    if (f == format::U) {
        v.has_ppo2 = true;
        // Hundredths of a bar.
        v.ppo2 = s[9] / 100.0;
    } else if (f == format::V) {
        v.has_ppo2 = true;
        v.ppo2 = u16(s + 12) / 100.0;
        v.has_cns = true;
        // Percent to fraction.
        v.cns = s[16] / 100.0;
    }

    if (f == format::R) {
        v.has_gasmix = true;
        // Gas-mix index in the low 3 bits.
        v.gasmix = s[0] & 0x07;
    } else if (f == format::V) {
        v.has_gasmix = true;
        v.gasmix = s[0] >> 4;
    }

    // Only format P records carry a bookmark flag, in bit 7 of byte 12.
    if (f == format::P)
        v.bookmark = (s[12] & 0x80) != 0;

    return v;
}

qv_status_t oceanic_atom2_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                 void *userdata)
{
    auto *parser = static_cast<oceanic_atom2_parser_t *>(abstract);

    qv_status_t status = oceanic_atom2_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    const unsigned int model = parser->model;
    // True for the freedive models and for any other non-DSX dive in mode 2.
    const bool is_freedive = freedive(parser);
    const bool dsx_or_i330r = model == DSX || is_i330r(model);

    // A null callback is allowed; the walk still checks every record and returns its status.
    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    // Sample interval, milliseconds.
    unsigned int interval = 0;
    // Freedives default to 1 s; two models pick 0.25 to 2 s from the low 2 bits of byte 0x29. The
    // DSX and I330R store whole seconds in the logbook. Other models choose 2, 15, 30 or 60 s from
    // the low 2 bits of byte 0x17 or 0x1F.
    if (is_freedive) {
        interval = 1000;
        if (model == 0x4549 || model == 0x4554) {
            static constexpr unsigned int intervals[] = {250, 500, 1000, 2000};
            interval = intervals[data[0x29] & 0x03];
        }
    } else if (dsx_or_i330r) {
        interval = data[parser->logbook + 0x24] * 1000u;
    } else {
        static constexpr unsigned int intervals[] = {2000, 15000, 30000, 60000};
        const unsigned int at =
            is_one_of(model, {0x454C, 0x4552, 0x4557, 0x455A, 0x4641, 0x4647, 0x4651, 0x4742}) ? 0x1F : 0x17;
        interval = intervals[data[at] & 0x03];
    }

    const format fmt = format_of(model);
    unsigned int samplesize = sample_size_of(fmt);
    // Freedive records hold only a depth in their first 2 bytes; freedive models use 2 bytes per
    // record and other models in freedive mode use 4.
    if (is_freedive)
        samplesize = is_freedive_model(model) ? 2 : 4;

    // Start values from the header sample.
    const unsigned int header = parser->header;
    // Start value for the delta formats; records with an absolute temperature overwrite it.
    double temperature = data[header + 7]; // Fahrenheit
    const unsigned int pressure_at = is_one_of(model, {0x454C, 0x4557, 0x455A}) ? header + 16 : header + 2;
    // For the three models at header + 16 the pressure lies past the 8-byte header sample, so it
    // is checked against the record size.
    if (pressure_at + 2 > size)
        return QV_STATUS_DATAFORMAT;
    int pressure = static_cast<int>(u16(data + pressure_at)); // psi
    const bool with_pressure = pressure != NO_PRESSURE && !is_freedive && has_pressure(fmt);
    unsigned int tank = 1;
    unsigned int gasmix = NO_GASMIX;

    // Records are read only up to the footer.
    const size_t end = size - parser->footersize;
    // Example: a stop-depth value of 2 is 20 ft (6.096 m) on most models but 2 ft on the DSX and
    // I330R.
    const unsigned int stop_unit = dsx_or_i330r ? 1 : 10; // feet per stop-depth unit
    const delta_rule rule = delta_rule_of(model);

    // Raw records since the previous timed sample: offset and length.
    std::vector<std::pair<size_t, size_t>> pending;
    auto flush_vendor = [&]() {
        for (const auto &[at, length] : pending) {
            qv_sample_value_t sample{};
            sample.vendor.type = QV_VENDOR_OCEANIC_ATOM2;
            sample.vendor.size = static_cast<uint32_t>(length);
            sample.vendor.data = data + at;
            emit(QV_SAMPLE_VENDOR, sample);
        }
        pending.clear();
    };

    uint64_t time = 0;         // milliseconds
    // Used only by the two models whose records carry a time stamp that leaves out surface
    // intervals.
    uint64_t surface_time = 0; // seconds spent in surface intervals
    // Lets the first timed record take any time, including 0, without the duplicate and backwards
    // checks.
    bool first = true;

    auto out_of_range = [&]() {
        QV_ERROR(parser->context, "Sample time out of range.");
        return QV_STATUS_DATAFORMAT;
    };

    size_t offset = parser->headersize;
    while (offset + samplesize <= end) {
        const unsigned char *s = data + offset;

        // All-0xFF records are filler. All-zero records are skipped too, except in freedives,
        // where a zero depth is a real sample.
        if (qv_array_isequal(s, samplesize, 0xFF) || (!is_freedive && qv_array_isequal(s, samplesize, 0x00))) {
            offset += samplesize;
            continue;
        }

        if (!is_freedive && s[0] == SURFACE_RECORD) {
            if (offset + SURFACE_RECORD_SIZE > end) {
                QV_ERROR(parser->context, "Buffer overflow detected!");
                return QV_STATUS_DATAFORMAT;
            }
            // Minutes and seconds in BCD: at most 99:59, which bounds the
            // samples one record expands into (5999 at a 1 s interval).
            // Bytes that are no such time are a damaged record, not a
            // longer interval.
            if (!is_bcd_minutes_seconds(s[1], s[2])) {
                QV_ERROR(parser->context, "Invalid surface interval.");
                return QV_STATUS_DATAFORMAT;
            }
            const unsigned int duration = qv_bcd2dec(s[1]) * 60 + qv_bcd2dec(s[2]);
            pending.emplace_back(offset, SURFACE_RECORD_SIZE);
            // Example: 2:30 at a 15 s interval gives 150 000 / 15 000 = 10 samples. An interval of
            // 0 gives none, which avoids a division by zero. The range check runs before any
            // sample is emitted.
            const unsigned int n = interval != 0 ? duration * 1000 / interval : 0;
            if (time + static_cast<uint64_t>(n) * interval > QV_SAMPLE_TIME_MAX)
                return out_of_range();
            // Each step emits a time, then the pending vendor records (the surface record itself
            // only with the first step), then a depth of 0.
            for (unsigned int i = 0; i < n; ++i) {
                time += interval;
                qv_sample_value_t sample{};
                sample.time = static_cast<uint32_t>(time);
                emit(QV_SAMPLE_TIME, sample);
                flush_vendor();
                sample = {};
                sample.depth = 0.0;
                emit(QV_SAMPLE_DEPTH, sample);
                first = false;
            }
            surface_time += duration;
            offset += SURFACE_RECORD_SIZE;
            continue;
        }

        if (!is_freedive && s[0] == TANK_RECORD) {
            // The tank number is the low 2 bits of byte 1, except for two models fixed to tank 1.
            // The pressure is 12 bits, doubled for the last two layouts, and becomes the base for
            // later deltas.
            tank = is_one_of(model, {0x4347, 0x4348}) ? 1 : (s[1] & 0x03);
            if (is_one_of(model, {0x454C, 0x4557, 0x455A, 0x4647, 0x4742, 0x4347, 0x4348}))
                pressure = static_cast<int>(u16(s + 6) & 0x0FFF);
            else if (is_one_of(model, {0x4257, 0x4342, 0x4453}))
                pressure = ((s[3] * 256 + s[4]) & 0x0FFF) * 2;
            else
                pressure = ((s[4] * 256 + s[5]) & 0x0FFF) * 2;
            pending.emplace_back(offset, samplesize);
            offset += samplesize;
            continue;
        }

        // A timed sample.
        uint64_t next = time + interval;
        if (model == I450T || model == I470TC) {
            const unsigned int seconds =
                qv_bcd2dec(s[1] & 0x0F) * 3600 + qv_bcd2dec(s[0]) * 60 + qv_bcd2dec(s[2]);
            next = (surface_time + seconds) * 1000;
        }
        // The time is stored as 32 bits, so it is checked against the maximum before use.
        if (next > QV_SAMPLE_TIME_MAX)
            return out_of_range();
        if (!first && next < time) {
            QV_ERROR(parser->context, "Timestamp moved backwards.");
            return QV_STATUS_DATAFORMAT;
        }
        // A repeated time stamp skips the record without queuing it, so its bytes never appear as
        // a vendor sample.
        if (!first && next == time) {
            QV_WARNING(parser->context, "Unexpected sample with the same timestamp ignored.");
            offset += samplesize;
            continue;
        }
        time = next;
        first = false;

        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(time);
        emit(QV_SAMPLE_TIME, sample);

        // The timed record is queued behind any pending surface or tank records, so all of them
        // follow this time sample in order.
        pending.emplace_back(offset, samplesize);
        flush_vendor();

        if (is_freedive) {
            sample = {};
            // Sixteenths of a foot in the record's first two bytes.
            sample.depth = u16(s) / 16.0 * FEET;
            emit(QV_SAMPLE_DEPTH, sample);
            offset += samplesize;
            continue;
        }

        const sample_values v = decode(fmt, s);

        if (v.has_temperature) {
            if (v.temperature_delta) {
                // The change is 0 to 3 °F, and the direction comes from the model's delta_rule.
                const unsigned int change = (s[7] >> 2) & 0x03;
                const bool set = (s[rule.byte] & rule.bit) != 0;
                if (set == rule.falls_when_set)
                    temperature -= change;
                else
                    temperature += change;
            } else {
                temperature = v.temperature;
            }
            sample = {};
            sample.temperature = fahrenheit(temperature);
            emit(QV_SAMPLE_TEMPERATURE, sample);
        }

        if (v.has_pressure && with_pressure) {
            if (v.has_tank)
                tank = v.tank;
            if (v.pressure_delta)
                pressure -= static_cast<int>(v.pressure);
            else
                pressure = static_cast<int>(v.pressure);
            // A tank number of 0, possible from a tank record's low bits, suppresses the sample;
            // otherwise the reported tank is zero-based.
            if (tank != 0) {
                sample = {};
                sample.pressure.tank = tank - 1;
                sample.pressure.value = pressure * PSI;
                emit(QV_SAMPLE_PRESSURE, sample);
            }
        }

        sample = {};
        sample.depth = v.depth * FEET;
        emit(QV_SAMPLE_DEPTH, sample);

        // Reported only for TX1 and DSX, only when the index changes, and only when the record has
        // mixes. The index is one-based, so 0 or a value above the count fails the walk.
        if (v.has_gasmix && (model == TX1 || model == DSX) && v.gasmix != gasmix && parser->ngasmixes != 0) {
            if (v.gasmix == 0 || v.gasmix > parser->ngasmixes) {
                QV_ERROR(parser->context, "Invalid gas mix index (%u).", v.gasmix);
                return QV_STATUS_DATAFORMAT;
            }
            sample = {};
            sample.gasmix = v.gasmix - 1;
            emit(QV_SAMPLE_GASMIX, sample);
            gasmix = v.gasmix;
        }

        if (v.has_deco) {
            sample = {};
            // A stop depth of 0 means no stop, so the minutes are the no-stop limit; minutes
            // become seconds.
            if (v.deco_depth == 0) {
                sample.deco.type = QV_DECO_NDL;
                sample.deco.depth = 0.0;
            } else {
                sample.deco.type = QV_DECO_DECOSTOP;
                sample.deco.depth = v.deco_depth * stop_unit * FEET;
            }
            sample.deco.time = v.deco_minutes * 60;
            // Only DSX records fill tts, so the other models report 0.
            sample.deco.tts = model == DSX ? v.tts : 0;
            emit(QV_SAMPLE_DECO, sample);
        }

        if (v.has_rbt) {
            sample = {};
            sample.rbt = v.rbt;
            emit(QV_SAMPLE_RBT, sample);
        }

        if (v.has_ppo2) {
            sample = {};
            sample.ppo2.sensor = QV_SENSOR_NONE;
            sample.ppo2.value = v.ppo2;
            emit(QV_SAMPLE_PPO2, sample);
        }

        if (v.has_cns) {
            sample = {};
            sample.cns = v.cns;
            emit(QV_SAMPLE_CNS, sample);
        }

        if (v.bookmark) {
            sample = {};
            sample.event.type = QV_SAMPLE_EVENT_BOOKMARK;
            sample.event.time = 0;
            sample.event.flags = QV_SAMPLE_EVENT_FLAG_NONE;
            sample.event.value = 0;
            emit(QV_SAMPLE_EVENT, sample);
        }

        offset += samplesize;
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

// Leaves years from 2010 on unchanged, and all years while the clock reads before 2010. Otherwise
// the year's last digit is placed in the latest decade not after the current year: 2007 in 2024
// gives 2017, and 2003 in 2024 gives 2023.
unsigned int oceanic_atom2_parser_decade(unsigned int year, unsigned int current)
{
    if (year >= 2010 || current < 2010)
        return year;
    const unsigned int back = (current % 10 < year % 10) ? 1 : 0;
    return year + 10 * (current / 10 - back) - 2000;
}

qv_status_t oceanic_atom2_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                        size_t size, unsigned int model)
{
    // out is cleared first, so on failure the caller never sees a half-built parser.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The data is not checked here; cache and get_datetime check the size against the layout on
    // first use.
    oceanic_atom2_parser_t *parser =
        qv_parser_allocate<oceanic_atom2_parser_t>(context, &oceanic_atom2_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    parser->model = model;
    parser->logbook = 0;
    parser->headersize = 72;
    parser->footersize = 16;
    // Sizes per model group; models not listed keep a 72-byte header and a 16-byte footer.
    if (is_one_of(model, {0x4250, 0x464E, 0x4652, 0x4655, 0x4656, 0x4745, 0x4749})) {
        parser->headersize = 40;
    } else if (is_one_of(model, {0x434D, 0x4543, 0x4550, 0x4553})) {
        parser->headersize = 48;
        // The freedive models have no footer, so the samples run to the end of the data.
        parser->footersize = 0;
    } else if (model == 0x4552) {
        parser->headersize = 48;
    } else if (is_one_of(model, {0x4344, 0x4345, 0x4347, 0x4348, 0x4353, 0x4359, 0x435A, 0x4441, 0x4446, 0x4450,
                                 0x445A, 0x4548, 0x4559, 0x4642, 0x4646, 0x4648, 0x4649, 0x4653, 0x4654, 0x4743,
                                 0x474B})) {
        parser->headersize = 56;
    } else if (is_one_of(model, {0x4549, 0x4554})) {
        parser->headersize = 80;
        parser->footersize = 0;
    } else if (is_one_of(model, {0x454C, 0x4557, 0x455A, 0x4641, 0x4647, 0x4651, 0x4742})) {
        parser->headersize = 80;
    } else if (is_one_of(model, {0x4447, 0x4452})) {
        parser->headersize = 88;
    } else if (model == TX1) {
        parser->headersize = 104;
    } else if (is_i330r(model)) {
        parser->headersize = 144;
        parser->footersize = 48;
        // The logbook offsets point inside the header, where cache and samples_foreach find gas
        // mixes, interval, salinity and gradient factors.
        parser->logbook = 64;
    } else if (model == DSX) {
        parser->headersize = 768;
        parser->footersize = 64;
        parser->logbook = 512;
    }

    *out = parser;
    return QV_STATUS_SUCCESS;
}
