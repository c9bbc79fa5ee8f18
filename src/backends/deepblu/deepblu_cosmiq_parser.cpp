/*
 * Decodes one Cosmiq+ dive record from a 36-byte little-endian header followed by 4-byte samples.
 * deepblu_cosmiq_parser_create binds the record to a vtable, and the library then reaches
 * set_density, get_datetime, get_field and samples_foreach through it. Each of the last three
 * first calls short_record, so a record shorter than the header fails the same way everywhere.
 * Depths, both the header's maximum and each sample's, come from depth_of. It subtracts the
 * header's atmospheric pressure and divides by the hydrostatic factor that set_density replaces,
 * so a density set later changes only the depths read after it.
 */
#include "backends/deepblu/deepblu_cosmiq_parser.h"

#include "backends/deepblu/deepblu_cosmiq.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>

namespace {

// Header layout (little-endian).
constexpr size_t OFFSET_ACTIVITY = 2;
constexpr size_t OFFSET_OXYGEN = 3;
// The other three high bits of the 16-bit word are masked off by atmospheric_of, which caps the
// value at 8191 mbar.
constexpr size_t OFFSET_ATMOSPHERIC = 4; // low 13 bits, millibar
constexpr size_t OFFSET_YEAR = 6;
constexpr size_t OFFSET_DAY = 8;
constexpr size_t OFFSET_MONTH = 9;
constexpr size_t OFFSET_MINUTE = 10;
constexpr size_t OFFSET_HOUR = 11;
constexpr size_t OFFSET_DIVETIME = 12;
constexpr size_t OFFSET_MAXPRESSURE = 22; // millibar
constexpr size_t OFFSET_INTERVAL = 26;    // seconds

// Only these three activity codes map to a dive mode; 2 and 3 also scale the dive time, and only 2
// reports a gas mix.
constexpr unsigned int ACTIVITY_OC = 2;
constexpr unsigned int ACTIVITY_GAUGE = 3;
constexpr unsigned int ACTIVITY_FREEDIVE = 4;

constexpr double GRAVITY = 9.80665;
constexpr double DEFAULT_DENSITY = 1025.0;

struct deepblu_cosmiq_parser_t : qv_parser_t {
    // Pascals per metre of water, 10051.8 with the defaults; depth_of reads it on every call.
    double hydrostatic = DEFAULT_DENSITY * GRAVITY; // water density x g
};

qv_status_t deepblu_cosmiq_parser_set_density(qv_parser_t *abstract, double density);
qv_status_t deepblu_cosmiq_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t deepblu_cosmiq_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                            void *value);
qv_status_t deepblu_cosmiq_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                  void *userdata);

constexpr qv_parser_vtable_t deepblu_cosmiq_parser_vtable = {
    sizeof(deepblu_cosmiq_parser_t),
    QV_FAMILY_DEEPBLU_COSMIQ,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    deepblu_cosmiq_parser_set_density,
    deepblu_cosmiq_parser_get_datetime,
    deepblu_cosmiq_parser_get_field,
    deepblu_cosmiq_parser_samples_foreach,
    nullptr, // destroy
};

// Shared guard: the whole header must be present before any fixed offset is read, otherwise an
// error is logged and the caller returns QV_STATUS_DATAFORMAT.
bool short_record(const qv_parser_t *abstract)
{
    if (abstract->size >= DEEPBLU_COSMIQ_HEADER_SIZE)
        return false;
    QV_ERROR(abstract->context, "Corrupt dive data");
    return true;
}

// For example, a raw word 0x23F5 masks to 0x03F5, that is 1013 mbar.
unsigned int atmospheric_of(const unsigned char *data)
{
    return qv_array_uint16_le(data + OFFSET_ATMOSPHERIC) & 0x1FFF;
}

// Depth in metres of an absolute pressure in millibar.
double depth_of(const deepblu_cosmiq_parser_t *parser, unsigned int pressure)
{
    const double atmospheric = atmospheric_of(parser->data);
    // Millibar times 100 gives pascals; for example, 2013 mbar over 1013 atmospheric at the
    // default density gives 100000 / 10051.8, about 9.95 m. A pressure below atmospheric yields a
    // negative depth.
    return (static_cast<double>(pressure) - atmospheric) * 100.0 / parser->hydrostatic;
}

qv_status_t deepblu_cosmiq_parser_set_density(qv_parser_t *abstract, double density)
{
    // Only the product with g is kept, so later depths use the new density.
    static_cast<deepblu_cosmiq_parser_t *>(abstract)->hydrostatic = density * GRAVITY;
    return QV_STATUS_SUCCESS;
}

qv_status_t deepblu_cosmiq_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    if (short_record(abstract))
        return QV_STATUS_DATAFORMAT;
    const unsigned char *data = abstract->data;
    datetime->year = static_cast<int32_t>(qv_array_uint16_le(data + OFFSET_YEAR));
    datetime->month = data[OFFSET_MONTH];
    datetime->day = data[OFFSET_DAY];
    datetime->hour = data[OFFSET_HOUR];
    datetime->minute = data[OFFSET_MINUTE];
    // The header carries no seconds and no time zone.
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t deepblu_cosmiq_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                            void *value)
{
    auto *parser = static_cast<deepblu_cosmiq_parser_t *>(abstract);
    if (short_record(abstract))
        return QV_STATUS_DATAFORMAT;
    const unsigned char *data = abstract->data;
    const unsigned int activity = data[OFFSET_ACTIVITY];

    switch (type) {
    case QV_FIELD_DIVETIME: {
        unsigned int divetime = qv_array_uint16_le(data + OFFSET_DIVETIME);
        // For example, a stored 45 becomes 2700 for activities 2 and 3; every other activity keeps
        // the stored value.
        if (activity == ACTIVITY_OC || activity == ACTIVITY_GAUGE)
            divetime *= 60;
        *static_cast<unsigned int *>(value) = divetime;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = depth_of(parser, qv_array_uint16_le(data + OFFSET_MAXPRESSURE));
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = activity == ACTIVITY_OC ? 1 : 0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        // The one gas of the record.
        if (index != 0)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->helium = 0.0;
        // The oxygen byte is a percentage: 32 gives 0.32 oxygen and 0.68 nitrogen. Index 0 answers
        // even when the count is 0.
        gasmix->oxygen = data[OFFSET_OXYGEN] / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_ATMOSPHERIC:
        *static_cast<double *>(value) = atmospheric_of(data) / 1000.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_DIVEMODE:
        switch (activity) {
        case ACTIVITY_OC:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_OC;
            return QV_STATUS_SUCCESS;
        case ACTIVITY_GAUGE:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_GAUGE;
            return QV_STATUS_SUCCESS;
        case ACTIVITY_FREEDIVE:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_FREEDIVE;
            return QV_STATUS_SUCCESS;
        default:
            // Any activity other than 2, 3 or 4 fails only this field; the other fields still
            // answer.
            QV_ERROR(abstract->context, "Unknown activity type '%02x'", activity);
            return QV_STATUS_DATAFORMAT;
        }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t deepblu_cosmiq_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                  void *userdata)
{
    auto *parser = static_cast<deepblu_cosmiq_parser_t *>(abstract);
    if (short_record(abstract))
        return QV_STATUS_DATAFORMAT;
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;
    // A single byte, so samples are 0 to 255 s apart.
    const unsigned int interval = data[OFFSET_INTERVAL];

    uint64_t time = 0; // seconds
    for (size_t offset = DEEPBLU_COSMIQ_HEADER_SIZE; offset + DEEPBLU_COSMIQ_SAMPLE_SIZE <= size;
         offset += DEEPBLU_COSMIQ_SAMPLE_SIZE) {
        const unsigned char *s = data + offset;
        // All-0xFF samples are skipped without advancing the clock. The loop bound never reads a
        // trailing piece shorter than 4 bytes.
        if (qv_array_isequal(s, DEEPBLU_COSMIQ_SAMPLE_SIZE, 0xFF))
            continue;
        const unsigned int temperature = qv_array_uint16_le(s);
        const unsigned int pressure = qv_array_uint16_le(s + 2);

        // The clock advances before the first sample, so an interval of 10 places it at 10 s, sent
        // as 10000 ms.
        time += interval;
        // Sample times are milliseconds in 32 bits: a record that runs past
        // them cannot be a real dive.
        if (time * 1000 > UINT32_MAX) {
            QV_ERROR(abstract->context, "Corrupt dive data");
            return QV_STATUS_DATAFORMAT;
        }

        // Each sample goes to the callback as time, then depth, then temperature, each in a
        // freshly zeroed value; the callback's return is ignored.
        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(time * 1000);
        callback(QV_SAMPLE_TIME, &sample, userdata);

        sample = {};
        sample.depth = depth_of(parser, pressure);
        callback(QV_SAMPLE_DEPTH, &sample, userdata);

        sample = {};
        // Tenths of a degree: a raw 215 gives 21.5.
        sample.temperature = temperature / 10.0;
        callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t deepblu_cosmiq_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                         size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    // The header is not checked here, only when a field or the samples are requested.
    deepblu_cosmiq_parser_t *parser =
        qv_parser_allocate<deepblu_cosmiq_parser_t>(context, &deepblu_cosmiq_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
