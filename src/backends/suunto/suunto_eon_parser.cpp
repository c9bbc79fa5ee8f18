#include "backends/suunto/suunto_eon_parser.h"

#include "backends/suunto/suunto_common_parser.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>

namespace {

// Header offsets of a dive record.
constexpr size_t OFFSET_INTERVAL = 3; // sample interval, seconds
constexpr size_t OFFSET_FLAGS = 4;    // bit 7: nitrox dive (Eon only)
constexpr size_t OFFSET_GAS = 5;      // nitrox: oxygen %; air: start pressure, 2 bar units
constexpr size_t OFFSET_DATE = 6;     // year, month, day, hour, minute (BCD on the Eon)
constexpr size_t OFFSET_PROFILE = 11; // first profile byte

// Offsets after the end marker M.
constexpr size_t TRAILER_TEMPERATURE = 1; // minimum temperature
constexpr size_t TRAILER_PRESSURE = 2;    // air dive: end pressure, 2 bar units

// The smallest record that can hold a header and a marker.
constexpr size_t MIN_SIZE = 13;

constexpr uint8_t FLAG_NITROX = 0x80;

constexpr uint8_t END_MARKER = 0x80;
constexpr uint8_t EVENT_FIRST = 0x7D;
constexpr uint8_t EVENT_LAST = 0x82;

constexpr unsigned int AIR = 21;
constexpr int EON_TEMPERATURE_OFFSET = 40; // the Eon stores degrees Celsius + 40

constexpr double FEET = 0.3048;     // metres per foot
constexpr double PRESSURE_UNIT = 2; // bar per pressure unit

// 0x82 is not mapped: it is warned about and skipped.
constexpr suunto_common_event_t events[] = {
    {0x7D, QV_SAMPLE_EVENT_SURFACE},
    {0x7E, QV_SAMPLE_EVENT_DECOSTOP},
    {0x7F, QV_SAMPLE_EVENT_CEILING},
    {0x81, QV_SAMPLE_EVENT_ASCENT},
};

struct suunto_eon_parser_t : qv_parser_t {
    bool spyder = false;
    bool cached = false;
    unsigned int divetime = 0; // seconds
    // Largest depth reached, in feet. Depths are summed as signed values: a
    // damaged record whose depth changes add up below the start is reported
    // as such, not as an enormous depth.
    int64_t maxdepth = 0;
    size_t marker = 0; // position of the end marker
    bool nitrox = false;
};

qv_status_t suunto_eon_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t suunto_eon_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                        void *value);
qv_status_t suunto_eon_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                              void *userdata);

constexpr qv_parser_vtable_t suunto_eon_parser_vtable = {
    sizeof(suunto_eon_parser_t),
    QV_FAMILY_SUUNTO_EON,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    suunto_eon_parser_get_datetime,
    suunto_eon_parser_get_field,
    suunto_eon_parser_samples_foreach,
    nullptr, // destroy
};

bool is_event(uint8_t byte)
{
    return byte >= EVENT_FIRST && byte <= EVENT_LAST;
}

// Walks the profile once: dive time, maximum depth and the end marker.
qv_status_t suunto_eon_parser_cache(suunto_eon_parser_t *parser)
{
    if (parser->cached)
        return QV_STATUS_SUCCESS;

    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    if (size < MIN_SIZE)
        return QV_STATUS_DATAFORMAT;

    const unsigned int interval = data[OFFSET_INTERVAL];
    int64_t depth = 0;
    int64_t maxdepth = 0;
    uint64_t nsamples = 0;

    size_t offset = OFFSET_PROFILE;
    while (offset < size && data[offset] != END_MARKER) {
        const uint8_t value = data[offset++];
        if (is_event(value))
            continue;
        depth += static_cast<int8_t>(value);
        if (depth > maxdepth)
            maxdepth = depth;
        nsamples++;
    }

    // The marker must be followed by the temperature and pressure bytes.
    if (offset + 2 >= size || data[offset] != END_MARKER) {
        QV_ERROR(parser->context, "No valid end marker found!");
        return QV_STATUS_DATAFORMAT;
    }

    // The samples run from 1 to nsamples intervals and the dive is closed
    // one interval later: the whole time line must fit the milliseconds of
    // a sample time.
    if ((nsamples + 1) * interval * 1000 > QV_SAMPLE_TIME_MAX) {
        QV_ERROR(parser->context, "Sample time out of range.");
        return QV_STATUS_DATAFORMAT;
    }

    parser->divetime = static_cast<unsigned int>(nsamples * interval);
    parser->maxdepth = maxdepth;
    parser->marker = offset;
    parser->nitrox = !parser->spyder && (data[OFFSET_FLAGS] & FLAG_NITROX) != 0;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_eon_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    auto *parser = static_cast<suunto_eon_parser_t *>(abstract);
    if (abstract->size < OFFSET_PROFILE)
        return QV_STATUS_DATAFORMAT;

    unsigned int p[5] = {};
    for (size_t i = 0; i < 5; ++i) {
        const unsigned char byte = abstract->data[OFFSET_DATE + i];
        p[i] = parser->spyder ? byte : qv_bcd2dec(byte);
    }

    // Two-digit years: the Spyder counts 90-99 as the 1990s, the Eon 85-99.
    const unsigned int boundary = parser->spyder ? 90 : 85;
    datetime->year = static_cast<int>(p[0] < boundary ? 2000 + p[0] : 1900 + p[0]);
    datetime->month = static_cast<int>(p[1]);
    datetime->day = static_cast<int>(p[2]);
    datetime->hour = static_cast<int>(p[3]);
    datetime->minute = static_cast<int>(p[4]);
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_eon_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                        void *value)
{
    auto *parser = static_cast<suunto_eon_parser_t *>(abstract);

    qv_status_t status = suunto_eon_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = parser->data;
    const unsigned int oxygen = parser->nitrox ? data[OFFSET_GAS] : AIR;
    const unsigned int start_pressure = parser->nitrox ? 0 : data[OFFSET_GAS];
    const unsigned int end_pressure = parser->nitrox ? 0 : data[parser->marker + TRAILER_PRESSURE];
    const unsigned int ntanks = start_pressure != 0 || end_pressure != 0 ? 1 : 0;

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = parser->divetime;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = static_cast<double>(parser->maxdepth) * FEET;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = 1;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= 1)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->helium = 0.0;
        gasmix->oxygen = oxygen / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TEMPERATURE_MINIMUM: {
        const unsigned char byte = data[parser->marker + TRAILER_TEMPERATURE];
        *static_cast<double *>(value) =
            parser->spyder ? static_cast<int8_t>(byte) : static_cast<int>(byte) - EON_TEMPERATURE_OFFSET;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = ntanks;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        if (index >= ntanks)
            return QV_STATUS_INVALIDARGS;
        auto *tank = static_cast<qv_tank_t *>(value);
        tank->gasmix = 0;
        tank->type = QV_TANKVOLUME_NONE;
        tank->volume = 0.0;
        tank->workpressure = 0.0;
        tank->beginpressure = start_pressure * PRESSURE_UNIT;
        tank->endpressure = end_pressure * PRESSURE_UNIT;
        tank->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t suunto_eon_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                              void *userdata)
{
    auto *parser = static_cast<suunto_eon_parser_t *>(abstract);

    qv_status_t status = suunto_eon_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = parser->data;
    const unsigned int interval = data[OFFSET_INTERVAL];

    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    qv_sample_value_t sample{};
    sample.time = 0;
    emit(QV_SAMPLE_TIME, sample);
    sample = {};
    sample.depth = 0.0;
    emit(QV_SAMPLE_DEPTH, sample);
    sample = {};
    sample.gasmix = 0;
    emit(QV_SAMPLE_GASMIX, sample);

    uint64_t time = 0;     // seconds; the cache checked that the last one fits
    int64_t depth = 0;     // feet
    bool stepped = false;  // a time step was started and not yet closed by a depth byte
    bool closed = false;   // the last profile byte was a depth byte

    // The cache found the end marker: the walk stops there.
    for (size_t offset = OFFSET_PROFILE; offset < parser->marker; ++offset) {
        const uint8_t value = data[offset];

        // A time step starts with the first byte after a depth byte; the
        // events before a depth byte share its step.
        if (!stepped) {
            time += interval;
            sample = {};
            sample.time = static_cast<uint32_t>(time * 1000);
            emit(QV_SAMPLE_TIME, sample);
            stepped = true;
        }

        if (!is_event(value)) {
            depth += static_cast<int8_t>(value);
            sample = {};
            sample.depth = static_cast<double>(depth) * FEET;
            emit(QV_SAMPLE_DEPTH, sample);
            stepped = false;
            closed = true;
            continue;
        }
        closed = false;

        suunto_common_parser_event(parser->context, events, value, callback, userdata);
    }

    // Close the last step after a depth byte, then bring the diver back to
    // the surface.
    suunto_common_parser_close(closed, time + interval, callback, userdata);

    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t suunto_eon_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                     size_t size, unsigned int spyder)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    suunto_eon_parser_t *parser =
        qv_parser_allocate<suunto_eon_parser_t>(context, &suunto_eon_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    parser->spyder = spyder != 0;
    *out = parser;
    return QV_STATUS_SUCCESS;
}
