/*
 * Parses one Cochran dive, a header followed by profile bytes, into summary fields and samples.
 * cochran_commander_parser_create picks a header layout by model number and, for the Commander and
 * EMC models, a table of trailing records. Every entry point first checks that the buffer holds a
 * whole header, so each fixed offset in the layout tables can be read. samples_foreach hands the
 * profile to samples_tm for the TM or to samples_commander for the others; the latter uses
 * backparse to trim dives the device left unclosed. emitter_t passes each sample on to the
 * caller's callback.
 */
#include "backends/cochran/cochran_commander_parser.h"

#include "core/array.h"
#include "core/parser-private.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr double FEET = 0.3048; // metres per foot
// Marks a header field the model does not store; getters test for it before reading and return
// QV_STATUS_UNSUPPORTED.
constexpr int ABSENT = -1;

// The profile encodings.
enum class dialect_t { tm, commander, emc };

// How the dive's start date is stored.
enum class date_format_t {
    epoch,   // 32-bit seconds since 1992-01-01 05:00:00 UTC, local time
    bytes_a, // minute, second, day, hour, year, month
    bytes_b, // second, minute, hour, day, month, year
};

// Where a model keeps its header fields (byte offsets into the header).
struct header_layout_t {
    dialect_t dialect;
    unsigned int header_size;
    // Bytes in one depth sample of the Commander and EMC profiles: byte 0 is the depth change,
    // byte 1 the temperature, and on the EMC byte 2 half of a minute count.
    unsigned int sample_size;
    // Offset of the byte giving the seconds each TM depth step adds; only the TM layout sets it.
    int interval;
    date_format_t date_format;
    int date;
    int water;
    int start_temp;
    int start_depth;
    int altitude;
    // Four bytes here that are all 0xFF mark a dive the device did not close, which switches
    // samples_commander into salvage mode.
    int profile_end;
    int divetime;
    int maxdepth;
    int avgdepth;
    int oxygen;
    int helium;
    int min_temp;
    int max_temp;
};

// Fields follow header_layout_t in declaration order. Every offset in the four tables, plus the
// bytes read there, stays below header_size; for example, the EMC's last helium byte is 164 + 2 +
// 1 = 167.
constexpr header_layout_t tm_layout = {
    dialect_t::tm, 90, 1, 72, date_format_t::epoch, 15, ABSENT, 83, ABSENT, ABSENT, ABSENT, 57, 49, 51, 74,
    ABSENT, 82, ABSENT,
};
constexpr header_layout_t commander_i_layout = {
    dialect_t::commander, 256, 2, ABSENT, date_format_t::epoch, 8, 24, 43, 54, 73, 128, 166, 168, 170, 210,
    ABSENT, 232, 233,
};
constexpr header_layout_t commander_ii_layout = {
    dialect_t::commander, 256, 2, ABSENT, date_format_t::bytes_a, 0, 24, 45, 56, 73, 128, 166, 168, 170, 210,
    ABSENT, 232, 233,
};
constexpr header_layout_t emc_layout = {
    dialect_t::emc, 512, 3, ABSENT, date_format_t::bytes_b, 0, 24, 55, 42, 89, 256, 304, 306, 310, 144,
    164, 403, 407,
};

// The seconds between the Unix epoch and the device's epoch.
constexpr int64_t EPOCH = 694242000;

// Each model reports two mixes, read from consecutive 16-bit words at the oxygen and helium
// offsets.
constexpr unsigned int NGASMIXES = 2;

// What a profile byte with the top bit set means.
struct event_t {
    uint8_t code;
    uint8_t length; // bytes, the code included
    qv_sample_event_t type;
    uint32_t flags;
    bool reported; // produces an event sample
};

constexpr uint32_t BEGIN = QV_SAMPLE_EVENT_FLAG_BEGIN;
constexpr uint32_t END = QV_SAMPLE_EVENT_FLAG_END;
constexpr uint32_t NOFLAG = QV_SAMPLE_EVENT_FLAG_NONE;

// Looked up linearly by find_event. Entries with reported false are still consumed (length bytes
// in the Commander dialect) but produce no event sample; some of them drive ceiling, deco or mix
// state instead.
constexpr event_t events[] = {
    {0xA8, 1, QV_SAMPLE_EVENT_SURFACE, BEGIN, true},
    {0xA9, 1, QV_SAMPLE_EVENT_SURFACE, END, true},
    {0xAB, 5, QV_SAMPLE_EVENT_NONE, NOFLAG, false}, // ceiling 10 feet deeper
    {0xAD, 5, QV_SAMPLE_EVENT_NONE, NOFLAG, false}, // ceiling 10 feet shallower
    {0xB5, 1, QV_SAMPLE_EVENT_AIRTIME, BEGIN, true},
    {0xBD, 1, QV_SAMPLE_EVENT_NONE, NOFLAG, false},
    {0xBE, 1, QV_SAMPLE_EVENT_NONE, NOFLAG, false},
    {0xC0, 1, QV_SAMPLE_EVENT_NONE, NOFLAG, false},
    {0xC1, 1, QV_SAMPLE_EVENT_ASCENT, BEGIN, true},
    {0xC2, 1, QV_SAMPLE_EVENT_NONE, NOFLAG, false},
    {0xC3, 1, QV_SAMPLE_EVENT_OLF, NOFLAG, true},
    {0xC4, 1, QV_SAMPLE_EVENT_MAXDEPTH, NOFLAG, true},
    {0xC5, 1, QV_SAMPLE_EVENT_NONE, BEGIN, false}, // decompression begins
    {0xC7, 1, QV_SAMPLE_EVENT_VIOLATION, BEGIN, true},
    {0xC8, 1, QV_SAMPLE_EVENT_PO2, BEGIN, true},
    {0xCC, 1, QV_SAMPLE_EVENT_NONE, BEGIN, false},
    {0xCD, 1, QV_SAMPLE_EVENT_NONE, NOFLAG, false}, // switch to mix 1
    {0xCE, 1, QV_SAMPLE_EVENT_NONE, BEGIN, false},
    {0xCF, 1, QV_SAMPLE_EVENT_OLF, BEGIN, true},
    {0xD0, 1, QV_SAMPLE_EVENT_WORKLOAD, BEGIN, true},
    {0xD3, 1, QV_SAMPLE_EVENT_NONE, NOFLAG, false},
    {0xD6, 1, QV_SAMPLE_EVENT_CEILING, BEGIN, true},
    {0xD8, 1, QV_SAMPLE_EVENT_NONE, END, false}, // decompression ends
    {0xE1, 1, QV_SAMPLE_EVENT_ASCENT, END, true},
    {0xE2, 1, QV_SAMPLE_EVENT_NONE, NOFLAG, false},
    {0xE3, 1, QV_SAMPLE_EVENT_NONE, NOFLAG, false},
    {0xE5, 1, QV_SAMPLE_EVENT_NONE, NOFLAG, false},
    {0xEE, 1, QV_SAMPLE_EVENT_NONE, END, false},
    {0xEF, 1, QV_SAMPLE_EVENT_NONE, NOFLAG, false}, // switch to mix 1
    {0xF0, 1, QV_SAMPLE_EVENT_WORKLOAD, END, true},
    {0xF3, 1, QV_SAMPLE_EVENT_NONE, NOFLAG, false}, // switch to mix 0
    {0xF6, 1, QV_SAMPLE_EVENT_CEILING, END, true},
};

// Codes that samples_tm and samples_commander handle directly rather than only through the table.
constexpr uint8_t CODE_SURFACE = 0xA8;
constexpr uint8_t CODE_CEILING_DEEPER = 0xAB;
constexpr uint8_t CODE_CEILING_SHALLOWER = 0xAD;
constexpr uint8_t CODE_DECO_BEGIN = 0xC5;
constexpr uint8_t CODE_DECO_END = 0xD8;
constexpr uint8_t CODE_MIX1 = 0xCD;
constexpr uint8_t CODE_MIX1_ALT = 0xEF;
constexpr uint8_t CODE_MIX0 = 0xF3;
constexpr uint8_t CODE_BREAKOUT = 0xE3;

// The records a dive that the device did not close may end with: (code,
// length) pairs, tried in this order.
struct trailer_t {
    uint8_t code;
    uint8_t length;
};

// Commander records; the EMC versions at 168 are mostly two bytes longer for the same code.
constexpr trailer_t commander_trailers[] = {
    {0, 17},  {1, 21},  {2, 18},  {3, 17},  {6, 19},  {7, 19},  {8, 19},
    {9, 19},  {10, 21}, {11, 21}, {12, 19}, {13, 19}, {14, 19}, {16, 21},
};
constexpr trailer_t emc_trailers[] = {
    {0, 19}, {1, 23}, {2, 20}, {3, 19}, {6, 21}, {7, 21}, {10, 21}, {11, 21}, {15, 19}, {16, 21},
};

// The model, layout and trailer table are set once by cochran_commander_parser_create and only
// read afterwards.
struct cochran_commander_parser_t : qv_parser_t {
    unsigned int model = 0;
    const header_layout_t *layout = nullptr;
    const trailer_t *trailers = nullptr;
    size_t ntrailers = 0;
};

qv_status_t cochran_commander_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t cochran_commander_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                               void *value);
qv_status_t cochran_commander_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                     void *userdata);

constexpr qv_parser_vtable_t cochran_commander_parser_vtable = {
    sizeof(cochran_commander_parser_t),
    QV_FAMILY_COCHRAN_COMMANDER,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    cochran_commander_parser_get_datetime,
    cochran_commander_parser_get_field,
    cochran_commander_parser_samples_foreach,
    nullptr, // destroy
};

// The downcast holds because the vtable's size makes the library allocate a
// cochran_commander_parser_t for this family.
cochran_commander_parser_t *cochran(qv_parser_t *abstract)
{
    return static_cast<cochran_commander_parser_t *>(abstract);
}

const event_t *find_event(uint8_t code)
{
    for (const event_t &event : events) {
        if (event.code == code)
            return &event;
    }
    return nullptr;
}

unsigned int year_of(unsigned int byte)
{
    // Two-digit years pivot at 92: 5 gives 2005, 95 gives 1995.
    return byte < 92 ? 2000 + byte : 1900 + byte;
}

// The header's date; the header has been checked to be complete.
qv_status_t decode_datetime(const cochran_commander_parser_t *parser, qv_datetime_t *datetime)
{
    const header_layout_t &layout = *parser->layout;
    const unsigned char *p = parser->data + layout.date;
    switch (layout.date_format) {
    case date_format_t::epoch: {
        // The device counts from its own epoch, so adding EPOCH gives Unix seconds, which are then
        // broken down in local time. A failed conversion is reported as a data error.
        const qv_ticks_t ticks = static_cast<qv_ticks_t>(qv_array_uint32_le(p)) + EPOCH;
        if (qv_datetime_localtime(datetime, ticks) == nullptr)
            return QV_STATUS_DATAFORMAT;
        return QV_STATUS_SUCCESS;
    }
    case date_format_t::bytes_a:
        datetime->minute = p[0];
        datetime->second = p[1];
        datetime->day = p[2];
        datetime->hour = p[3];
        datetime->year = static_cast<int32_t>(year_of(p[4]));
        datetime->month = p[5];
        break;
    case date_format_t::bytes_b:
        datetime->second = p[0];
        datetime->minute = p[1];
        datetime->hour = p[2];
        datetime->day = p[3];
        datetime->month = p[4];
        datetime->year = static_cast<int32_t>(year_of(p[5]));
        break;
    }
    // Only the byte formats reach here; they carry no zone, whereas the epoch case returns above
    // with whatever qv_datetime_localtime filled in.
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t cochran_commander_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    cochran_commander_parser_t *parser = cochran(abstract);
    // Refusing short buffers keeps decode_datetime's reads inside the header.
    if (abstract->size < parser->layout->header_size)
        return QV_STATUS_DATAFORMAT;
    return decode_datetime(parser, datetime);
}

double temperature_of_byte(unsigned int t)
{
    // The byte counts half degrees Fahrenheit above 20 °F; for example, 100 gives 50 + 20 = 70 °F,
    // which is (70 − 32) / 1.8 ≈ 21.1 °C.
    return (t * 0.5 + 20.0 - 32.0) / 1.8;
}

qv_status_t cochran_commander_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                               void *value)
{
    cochran_commander_parser_t *parser = cochran(abstract);
    const header_layout_t &layout = *parser->layout;
    const unsigned char *data = abstract->data;
    // With the header present, every fixed offset below can be read without further bounds checks.
    if (abstract->size < layout.header_size)
        return QV_STATUS_DATAFORMAT;

    switch (type) {
    case QV_FIELD_DIVETIME: {
        const unsigned int minutes = qv_array_uint16_le(data + layout.divetime);
        // 0xFFFF is treated as an unset value rather than as a duration.
        if (minutes == 0xFFFF)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<unsigned int *>(value) = minutes * 60;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_MAXDEPTH:
    case QV_FIELD_AVGDEPTH: {
        const int offset = type == QV_FIELD_MAXDEPTH ? layout.maxdepth : layout.avgdepth;
        const unsigned int depth = qv_array_uint16_le(data + offset);
        if (depth == 0xFFFF)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = depth * 0.25 * FEET;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = NGASMIXES;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= NGASMIXES)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        // Each word holds a percentage scaled by 256: 0x2000 = 8192 gives 32.0 %, or 0.32. Mix n
        // sits at offset + 2n.
        gasmix->oxygen = qv_array_uint16_le(data + layout.oxygen + 2 * index) / 256.0 / 100.0;
        gasmix->helium = 0.0;
        if (layout.helium != ABSENT)
            gasmix->helium = qv_array_uint16_le(data + layout.helium + 2 * index) / 256.0 / 100.0;
        // Nitrogen is the remainder, so the three fractions sum to one.
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_SALINITY: {
        if (layout.water == ABSENT)
            return QV_STATUS_UNSUPPORTED;
        // Only the low two bits count: 0 is fresh water at 1000 kg/m³, and 2 is salt at 1025.
        const unsigned int water = data[layout.water] & 0x03;
        auto *salinity = static_cast<qv_salinity_t *>(value);
        salinity->type = water != 0 ? QV_WATER_SALT : QV_WATER_FRESH;
        salinity->density = 1000.0 + 12.5 * water;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_ATMOSPHERIC: {
        if (layout.altitude == ABSENT)
            return QV_STATUS_UNSUPPORTED;
        // The byte counts steps of 250 ft; 4 gives 1000 ft, or 304.8 m.
        const double altitude = data[layout.altitude] * 250.0 * FEET; // metres
        *static_cast<double *>(value) = std::pow(1.0 - altitude * 0.0000225577, 5.25588) * 1.01325;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TEMPERATURE_SURFACE:
        *static_cast<double *>(value) = (data[layout.start_temp] - 32.0) / 1.8;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MINIMUM:
    case QV_FIELD_TEMPERATURE_MAXIMUM: {
        const int offset = type == QV_FIELD_TEMPERATURE_MINIMUM ? layout.min_temp : layout.max_temp;
        // 0xFF means the value was not recorded.
        if (offset == ABSENT || data[offset] == 0xFF)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = temperature_of_byte(data[offset]);
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

// The length an unclosed profile of n bytes shrinks to once the trailing
// records are taken off: for each (code, length) pair whose code stands at
// n - length, the length that record leaves is shortened again; the
// shortest result wins, n itself when nothing matches. Worked out for every
// length from the start, so that each length is looked at once.
size_t backparse(const unsigned char *profile, size_t n, const trailer_t *trailers, size_t ntrailers)
{
    // shortest[m] is the shortest length a profile of m bytes can be cut to. Filling it in rising
    // order means each shortest[m - length] is ready when it is needed.
    std::vector<size_t> shortest(n + 1);
    for (size_t m = 0; m <= n; m++) {
        size_t best = m;
        for (size_t k = 0; k < ntrailers; k++) {
            const size_t length = trailers[k].length;
            // The strict m > length keeps the record's code byte inside the profile. For example,
            // with n = 40, the pair (0, 17) and a zero at 23, the result is shortest[23], which is
            // 6 if there is also a zero at 6, and 23 otherwise.
            if (m > length && profile[m - length] == trailers[k].code && shortest[m - length] < best)
                best = shortest[m - length];
        }
        shortest[m] = best;
    }
    return shortest[n];
}

// Builds each sample as a value and hands it to the callback. Methods must be called in profile
// order, because the callback sees samples only in the order they are emitted.
class emitter_t {
public:
    emitter_t(qv_sample_callback_t callback, void *userdata) : callback_(callback), userdata_(userdata) {}

    void time(uint32_t ms) { emit(QV_SAMPLE_TIME, [&](qv_sample_value_t &s) { s.time = ms; }); }
    void depth(double metres) { emit(QV_SAMPLE_DEPTH, [&](qv_sample_value_t &s) { s.depth = metres; }); }
    void temperature(double celsius)
    {
        emit(QV_SAMPLE_TEMPERATURE, [&](qv_sample_value_t &s) { s.temperature = celsius; });
    }
    void gasmix(uint32_t mix) { emit(QV_SAMPLE_GASMIX, [&](qv_sample_value_t &s) { s.gasmix = mix; }); }
    void event(const event_t &event)
    {
        emit(QV_SAMPLE_EVENT, [&](qv_sample_value_t &s) {
            s.event.type = event.type;
            s.event.time = 0;
            s.event.flags = event.flags;
            s.event.value = 0;
        });
    }
    void deco(qv_deco_type_t type, uint32_t seconds, double metres)
    {
        emit(QV_SAMPLE_DECO, [&](qv_sample_value_t &s) {
            s.deco.type = type;
            s.deco.time = seconds;
            s.deco.depth = metres;
            s.deco.tts = 0;
        });
    }

private:
    template <typename Fill>
    void emit(qv_sample_type_t type, Fill fill)
    {
        // The value is zero-initialised before the fill, so members a sample type does not set
        // reach the callback as zero.
        qv_sample_value_t sample{};
        fill(sample);
        // With no callback the profile is still walked, so only status and log output remain.
        if (callback_ != nullptr)
            callback_(type, &sample, userdata_);
    }

    qv_sample_callback_t callback_;
    void *userdata_;
};

// One byte per step: depth and temperature changes in half feet and half
// degrees Fahrenheit, events between them.
qv_status_t samples_tm(cochran_commander_parser_t *parser, emitter_t &out)
{
    const header_layout_t &layout = *parser->layout;
    const unsigned char *profile = parser->data + layout.header_size;
    // The caller has checked size ≥ header_size, so this cannot wrap.
    const size_t size = parser->size - layout.header_size;

    // A dive delivered without its profile has no start values either.
    if (size < 2)
        return QV_STATUS_SUCCESS;

    // Only depth bytes advance time; temperature and event bytes share the timestamp of the depth
    // step before them.
    const unsigned int interval = parser->data[layout.interval];
    int64_t temperature = profile[0]; // half degrees Fahrenheit
    // The first two profile bytes are absolute start values; every later byte is a change to them
    // or an event.
    int64_t depth = profile[1];       // half feet
    int64_t ceiling = 0;              // feet
    uint64_t elapsed = 0;             // seconds
    uint64_t last = 0;                // milliseconds

    out.time(0);
    out.depth(depth * 0.5 * FEET);
    out.temperature((temperature * 0.5 - 32.0) / 1.8);
    out.gasmix(0);

    for (size_t offset = 2; offset < size; offset++) {
        const uint8_t u = profile[offset];
        // The time is checked and emitted before each byte is handled, so a new time sample
        // appears only after a depth step has moved the clock.
        if (elapsed * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(parser->context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }
        if (elapsed * 1000 != last) {
            last = elapsed * 1000;
            out.time(static_cast<uint32_t>(last));
        }

        // Bytes below 0x80 are depth steps: bit 6 is the sign and the low six bits are the size,
        // so 0x45 rises 5 half feet and 0x05 descends 5.
        if (u < 0x80) {
            const int change = u & 0x3F;
            depth += (u & 0x40) ? -change : change;
            out.depth(static_cast<double>(depth) * 0.5 * FEET);
            elapsed += interval;
        } else if ((u & 0x60) == 0) {
            const int change = u & 0x0F;
            temperature += (u & 0x10) ? -change : change;
            out.temperature((static_cast<double>(temperature) * 0.5 - 32.0) / 1.8);
        } else if (u == CODE_CEILING_DEEPER || u == CODE_CEILING_SHALLOWER) {
            // Each ceiling record moves the running ceiling by 10 ft from zero. Here the stop time
            // is fixed at 60 s because these bytes are handled one at a time.
            ceiling += u == CODE_CEILING_DEEPER ? 10 : -10;
            out.deco(QV_DECO_DECOSTOP, 60, static_cast<double>(ceiling) * FEET);
        } else if (u == CODE_DECO_BEGIN || u == CODE_DECO_END) {
            // Nothing to report in this dialect.
        } else {
            const event_t *event = find_event(u);
            if (event == nullptr)
                QV_WARNING(parser->context, "Unknown event 0x%02x", u);
            else if (event->reported)
                out.event(*event);
        }
    }
    return QV_STATUS_SUCCESS;
}

// Fixed-size depth samples of one second, events between them.
qv_status_t samples_commander(cochran_commander_parser_t *parser, emitter_t &out)
{
    const header_layout_t &layout = *parser->layout;
    const unsigned char *data = parser->data;
    const unsigned char *profile = data + layout.header_size;
    size_t size = parser->size - layout.header_size;
    const bool emc = layout.dialect == dialect_t::emc;
    const size_t sample_size = layout.sample_size;

    // Salvage mode trims the profile with backparse and stops at the first byte that marks a
    // breakout.
    bool salvage = false;
    if (qv_array_uint32_le(data + layout.profile_end) == 0xFFFFFFFF) {
        qv_datetime_t dt{};
        if (decode_datetime(parser, &dt) != QV_STATUS_SUCCESS)
            dt = qv_datetime_t{};
        QV_WARNING(parser->context, "Incomplete dive on %02d/%02d/%02d at %02d:%02d:%02d, trying to parse samples",
                   dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second);
        // Only the walk's end moves; the profile start and the samples before the cut stay the
        // same.
        size = backparse(profile, size, parser->trailers, parser->ntrailers);
        salvage = true;
    }

    const unsigned int start = qv_array_uint16_le(data + layout.start_depth);
    // The EMC stores the start depth in 1/256 ft and the Commander in quarter feet, so 512 and 8
    // both mean 2 ft.
    const double start_depth = emc ? start / 256.0 : start * 0.25; // feet

    out.time(0);
    out.depth(start_depth * FEET);
    out.temperature((data[layout.start_temp] - 32.0) / 1.8);
    out.gasmix(0);

    // Depth samples are changes added to this total, which is then added to the start depth, not
    // to the last emitted value.
    int64_t depth = 0;   // quarter feet from the start depth
    int64_t ceiling = 0; // feet
    bool deco = false;
    unsigned int mix = 0;
    // Each depth sample is one second, so the time in milliseconds is i × 1000.
    uint64_t i = 0;               // samples
    uint64_t previous_time = 0;   // milliseconds
    // SIZE_MAX means no depth sample has been read yet, so the EMC's two-byte minute count has no
    // earlier half for the first sample.
    size_t previous_sample = SIZE_MAX; // offset of the last depth sample

    size_t offset = 0;
    while (offset < size) {
        if (i * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(parser->context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }
        if (i * 1000 != previous_time) {
            previous_time = i * 1000;
            out.time(static_cast<uint32_t>(previous_time));
        }

        const uint8_t byte = profile[offset];
        if (salvage) {
            // In a salvaged dive, 0xFF or a surface code ends the samples at once; 0xE3 or 0xF3
            // ends them only after two samples have been read.
            if (byte == 0xFF || byte == CODE_SURFACE) {
                QV_DEBUG(parser->context, "Used corrupt dive breakout 1 on event %02x", byte);
                return QV_STATUS_SUCCESS;
            }
            if (i > 1 && (byte == CODE_BREAKOUT || byte == CODE_MIX0)) {
                QV_DEBUG(parser->context, "Used corrupt dive breakout 2 on event %02x", byte);
                return QV_STATUS_SUCCESS;
            }
        }

        if (byte & 0x80) {
            const event_t *event = find_event(byte);
            if (event == nullptr) {
                QV_WARNING(parser->context, "Unknown event 0x%02x", byte);
                // An unknown code has no known length, so it is skipped as a single byte.
                offset++;
                continue;
            }
            // An event cut off by the end of the profile ends it.
            if (event->length > size - offset)
                break;
            // The event sample comes before any deco or mix sample the same byte causes.
            if (event->reported)
                out.event(*event);

            switch (byte) {
            case CODE_CEILING_DEEPER:
            case CODE_CEILING_SHALLOWER: {
                ceiling += byte == CODE_CEILING_DEEPER ? 10 : -10;
                // The stop time is the little-endian word at bytes 3 and 4 of the five-byte
                // record, plus one minute.
                const unsigned int minutes = qv_array_uint16_le(profile + offset + 3) + 1;
                out.deco(QV_DECO_DECOSTOP, minutes * 60, static_cast<double>(ceiling) * FEET);
                break;
            }
            case CODE_DECO_BEGIN:
                deco = true;
                break;
            case CODE_DECO_END:
                deco = false;
                break;
            case CODE_MIX1:
            case CODE_MIX1_ALT:
            case CODE_MIX0: {
                const unsigned int next = byte == CODE_MIX0 ? 0 : 1;
                // Repeated switches to the mix already in use emit nothing.
                if (next != mix) {
                    mix = next;
                    out.gasmix(mix);
                }
                break;
            }
            default:
                break;
            }
            // The whole record is skipped, so its argument bytes are never read as samples.
            offset += event->length;
            continue;
        }

        // A partial sample at the end is dropped rather than read past the profile.
        if (size - offset < sample_size)
            break;

        const unsigned char *sample = profile + offset;
        const int change = sample[0] & 0x3F;
        // Same sign-and-size step as the TM, in quarter feet: 0x48 rises 2 ft.
        depth += (sample[0] & 0x40) ? -change : change;
        out.depth((start_depth + static_cast<double>(depth) * 0.25) * FEET);

        // Temperature comes only from odd samples, that is every second second.
        if (i % 2 == 1)
            out.temperature(temperature_of_byte(sample[1]));

        if (emc && previous_sample != SIZE_MAX) {
            // The current sample's byte 2 is the high half and the previous sample's byte 2 the
            // low half; for example, 1 and 10 give 256 + 10 + 1 = 267 minutes.
            const unsigned int minutes = sample[2] * 256u + profile[previous_sample + 2] + 1;
            // In each cycle of 24 samples, a no-deco limit is reported at position 21 outside
            // deco, and a stop at the current ceiling at position 23 inside deco.
            if (i % 24 == 21 && !deco)
                out.deco(QV_DECO_NDL, minutes * 60, 0.0);
            else if (i % 24 == 23 && deco)
                out.deco(QV_DECO_DECOSTOP, minutes * 60, static_cast<double>(ceiling) * FEET);
        }

        // Records where this sample started, so the next EMC sample can read its low minute byte.
        previous_sample = offset;
        offset += sample_size;
        i++;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t cochran_commander_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                     void *userdata)
{
    cochran_commander_parser_t *parser = cochran(abstract);
    // This single check is what makes the fixed header reads in both profile walks valid.
    if (abstract->size < parser->layout->header_size)
        return QV_STATUS_DATAFORMAT;

    emitter_t out(callback, userdata);
    if (parser->layout->dialect == dialect_t::tm)
        return samples_tm(parser, out);
    return samples_commander(parser, out);
}

} // namespace

qv_status_t cochran_commander_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                            size_t size, unsigned int model)
{
    // On any later failure *out is left as nullptr, so callers never receive a partial parser.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    const header_layout_t *layout = nullptr;
    const trailer_t *trailers = nullptr;
    size_t ntrailers = 0;
    switch (model) {
    // The TM gets no trailer table; samples_tm never calls backparse.
    case COCHRAN_MODEL_COMMANDER_TM:
        layout = &tm_layout;
        break;
    case COCHRAN_MODEL_COMMANDER_I:
    case COCHRAN_MODEL_COMMANDER_II:
        layout = model == COCHRAN_MODEL_COMMANDER_I ? &commander_i_layout : &commander_ii_layout;
        trailers = commander_trailers;
        ntrailers = std::size(commander_trailers);
        break;
    case COCHRAN_MODEL_EMC_14:
    case COCHRAN_MODEL_EMC_16:
    case COCHRAN_MODEL_EMC_20H:
        layout = &emc_layout;
        trailers = emc_trailers;
        ntrailers = std::size(emc_trailers);
        break;
    default:
        return QV_STATUS_UNSUPPORTED;
    }

    // The parser is allocated over the caller's data; this function does not read or check that
    // data, and size problems surface only when fields or samples are requested.
    cochran_commander_parser_t *parser =
        qv_parser_allocate<cochran_commander_parser_t>(context, &cochran_commander_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    parser->model = model;
    parser->layout = layout;
    parser->trailers = trailers;
    parser->ntrailers = ntrailers;
    *out = parser;
    return QV_STATUS_SUCCESS;
}
