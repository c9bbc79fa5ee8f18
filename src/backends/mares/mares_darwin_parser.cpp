/*
 * Decodes one Darwin dive as delivered by the device's foreach: the logbook entry (52 bytes, or 60
 * on the Air, model 1) followed by a profile of 2- or 3-byte samples taken every 20 seconds. The
 * create routine fixes the header and sample sizes from the model, and every getter first refuses
 * records shorter than the header. Header fields come from fixed big-endian offsets. The samples
 * loop turns each 16-bit sample word into time, depth, alarm and deco reports, adding a running
 * tank pressure on the Air.
 */
#include "backends/mares/mares_darwin_parser.h"

#include "core/array.h"
#include "core/context-private.h"
#include "core/parser-private.h"

namespace {

// Every sample stands for 20 s; time and dive time are derived from this, not stored.
constexpr unsigned int SAMPLE_INTERVAL = 20; // seconds
// Values of the two low bits of header byte 12; the value 3 makes the dive-mode field answer
// QV_STATUS_DATAFORMAT.
constexpr unsigned int AIR = 0;
constexpr unsigned int GAUGE = 1;
constexpr unsigned int NITROX = 2;

// The defaults match the Darwin; mares_darwin_parser_create overwrites both sizes for the Air.
struct mares_darwin_parser_t : qv_parser_t {
    unsigned int model = 0;
    unsigned int headersize = 52;
    unsigned int samplesize = 2;
};

qv_status_t mares_darwin_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t mares_darwin_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                          void *value);
qv_status_t mares_darwin_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                void *userdata);

const qv_parser_vtable_t mares_darwin_parser_vtable = {
    sizeof(mares_darwin_parser_t),
    QV_FAMILY_MARES_DARWIN,
    nullptr,                             // set_clock
    nullptr,                             // set_atmospheric
    nullptr,                             // set_density
    mares_darwin_parser_get_datetime,    // get_datetime
    mares_darwin_parser_get_field,       // get_field
    mares_darwin_parser_samples_foreach, // samples_foreach
    nullptr,                             // destroy
};

mares_darwin_parser_t *darwin(qv_parser_t *abstract)
{
    return static_cast<mares_darwin_parser_t *>(abstract);
}

bool too_short(const mares_darwin_parser_t *parser)
{
    // A record shorter than the logbook entry fails every query with QV_STATUS_DATAFORMAT.
    return parser->size < parser->headersize;
}

qv_status_t mares_darwin_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    mares_darwin_parser_t *parser = darwin(abstract);
    if (too_short(parser))
        return QV_STATUS_DATAFORMAT;
    const unsigned char *p = parser->data;
    // The year is a full big-endian 16-bit value, followed by one byte each for month, day, hour
    // and minute; seconds are not stored.
    datetime->year = static_cast<int>(qv_array_uint16_be(p));
    datetime->month = p[2];
    datetime->day = p[3];
    datetime->hour = p[4];
    datetime->minute = p[5];
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_darwin_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                          void *value)
{
    mares_darwin_parser_t *parser = darwin(abstract);
    if (too_short(parser))
        return QV_STATUS_DATAFORMAT;
    const unsigned char *p = parser->data;
    const unsigned int mode = p[12] & 0x03;

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = qv_array_uint16_be(p + 6) * SAMPLE_INTERVAL;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_be(p + 8) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = mode == GAUGE ? 0 : 1;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (mode == GAUGE || index != 0)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        // Nitrox takes the oxygen percentage from byte 14, so 32 gives 0.32 and nitrogen 0.68; air
        // is fixed at 0.21.
        gasmix->oxygen = mode == NITROX ? p[14] / 100.0 : 0.21;
        gasmix->helium = 0.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = static_cast<signed char>(p[10]);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = parser->model == 1 ? 1 : 0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        // Only the Air (model 1) records a tank: volume in tenths at offset 19, and begin and end
        // pressures as big-endian words at 23 and 25.
        if (parser->model != 1 || index != 0)
            return QV_STATUS_INVALIDARGS;
        auto *tank = static_cast<qv_tank_t *>(value);
        tank->gasmix = 0;
        tank->type = QV_TANKVOLUME_METRIC;
        tank->volume = qv_array_uint16_be(p + 19) / 10.0;
        tank->workpressure = 0.0;
        tank->beginpressure = qv_array_uint16_be(p + 23);
        tank->endpressure = qv_array_uint16_be(p + 25);
        tank->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE:
        if (mode == GAUGE)
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_GAUGE;
        else if (mode == AIR || mode == NITROX)
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_OC;
        else
            return QV_STATUS_DATAFORMAT;
        return QV_STATUS_SUCCESS;
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t mares_darwin_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                void *userdata)
{
    mares_darwin_parser_t *parser = darwin(abstract);
    if (too_short(parser))
        return QV_STATUS_DATAFORMAT;
    const unsigned char *data = parser->data;
    const bool gauge = (data[12] & 0x03) == GAUGE;
    // The Air's running pressure starts from the begin pressure at offset 23.
    unsigned int pressure = parser->model == 1 ? qv_array_uint16_be(data + 23) : 0;

    unsigned int time = 0;
    unsigned int number = 0;
    // A trailing piece shorter than a sample is ignored: a Darwin record of 59 bytes yields
    // samples at 52, 54 and 56 only.
    for (size_t offset = parser->headersize; offset + parser->samplesize <= parser->size;
         offset += parser->samplesize) {
        const unsigned int word = qv_array_uint16_be(data + offset);
        number++;

        qv_sample_value_t v = {};
        // Time advances before the report, so the first sample is at 20 s (20000 ms).
        time += SAMPLE_INTERVAL;
        v.time = time * 1000;
        callback(QV_SAMPLE_TIME, &v, userdata);
        v = {};
        // Depth is the low 11 bits, in tenths of a metre.
        v.depth = (word & 0x07FF) / 10.0;
        callback(QV_SAMPLE_DEPTH, &v, userdata);
        // The single gas mix is announced with the first sample, except on gauge dives.
        if (number == 1 && !gauge) {
            v = {};
            v.gasmix = 0;
            callback(QV_SAMPLE_GASMIX, &v, userdata);
        }
        // Bits 13-15 give an ascent alarm level, bit 12 a ceiling event, and bit 11 chooses a deco
        // stop over the no-deco limit.
        const unsigned int alarms = (word >> 13) & 0x07;
        if (alarms != 0) {
            v = {};
            v.event.type = QV_SAMPLE_EVENT_ASCENT;
            v.event.value = alarms;
            callback(QV_SAMPLE_EVENT, &v, userdata);
        }
        if (word & 0x1000) {
            v = {};
            v.event.type = QV_SAMPLE_EVENT_CEILING;
            callback(QV_SAMPLE_EVENT, &v, userdata);
        }
        v = {};
        v.deco.type = (word & 0x0800) ? QV_DECO_DECOSTOP : QV_DECO_NDL;
        callback(QV_SAMPLE_DECO, &v, userdata);

        // On the Air, samples 1, 4, 7 and so on carry in their third byte a drop subtracted from
        // the running pressure, floored at 0. A begin pressure of 200 and a drop of 3 report 197
        // at the first sample.
        if (parser->model == 1 && number % 3 == 1) {
            const unsigned int drop = data[offset + 2];
            pressure = pressure > drop ? pressure - drop : 0;
            v = {};
            v.pressure.tank = 0;
            v.pressure.value = pressure;
            callback(QV_SAMPLE_PRESSURE, &v, userdata);
        }
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t mares_darwin_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                       size_t size, unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;
    mares_darwin_parser_t *parser =
        qv_parser_allocate<mares_darwin_parser_t>(context, &mares_darwin_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;
    parser->model = model;
    // These sizes match the device layout for the same model, so a record is its logbook entry
    // followed by whole samples.
    parser->headersize = model == 1 ? 60 : 52;
    parser->samplesize = model == 1 ? 3 : 2;
    *out = parser;
    return QV_STATUS_SUCCESS;
}
