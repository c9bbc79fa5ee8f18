/*
 * Decodes one downloaded dive. The two header records give the date, depths, temperatures, dive
 * time and dive mode. The 64-byte sample records after them give time, depth, temperature, gas,
 * deco, CNS and, on the Tablet, tank pressure. walk checks the headers and every sample record,
 * and only when it succeeds does it cache the gas mixes and gradient factors in the parser.
 * get_field runs walk without a callback on its first call, so even header fields fail when a
 * sample record is bad; samples_foreach walks again on every call.
 */
#include "backends/seac/seac_screen_parser.h"

#include "backends/seac/seac_screen_common.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <array>

namespace {

// A dive may use at most two distinct oxygen percentages; a third one fails the walk.
constexpr unsigned int MAX_GASMIXES = 2;

// model decides whether tank pressures are emitted. cached says whether ngasmixes, oxygen and the
// gradient factors hold the result of a successful walk.
struct seac_screen_parser_t : qv_parser_t {
    unsigned int model = 0;
    bool cached = false;
    unsigned int ngasmixes = 0;
    std::array<unsigned int, MAX_GASMIXES> oxygen = {}; // percent
    unsigned int gf_low = 0;
    unsigned int gf_high = 0;
};

qv_status_t seac_screen_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t seac_screen_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                         void *value);
qv_status_t seac_screen_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                               void *userdata);

constexpr qv_parser_vtable_t seac_screen_parser_vtable = {
    sizeof(seac_screen_parser_t),
    QV_FAMILY_SEAC_SCREEN,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    seac_screen_parser_get_datetime,
    seac_screen_parser_get_field,
    seac_screen_parser_samples_foreach,
    nullptr, // destroy
};

// Both header records, checked against the dive number at 0.
qv_status_t check_headers(const qv_parser_t *parser)
{
    // The number comes from the first header itself, so the check is that both headers agree with
    // it and carry valid CRCs and types.
    const unsigned int number = qv_array_uint32_le(parser->data + SEAC_SCREEN_OFFSET_NUMBER);
    const unsigned char types[2] = {SEAC_SCREEN_TYPE_HEADER1, SEAC_SCREEN_TYPE_HEADER2};
    for (unsigned int i = 0; i < 2; ++i) {
        if (!seac_screen_record_isvalid(parser->context, parser->data + i * SEAC_SCREEN_RECORD_SIZE,
                                        SEAC_SCREEN_RECORD_SIZE, types[i], number)) {
            QV_ERROR(parser->context, "Invalid header record %u.", i);
            return QV_STATUS_DATAFORMAT;
        }
    }
    return QV_STATUS_SUCCESS;
}

// The walk over the sample records; callback may be nullptr (only the gas
// mixes and gradient factors are learnt). Fills the cache on success only.
qv_status_t walk(seac_screen_parser_t *parser, qv_sample_callback_t callback, void *userdata)
{
    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    // Under two records there are no headers to check.
    if (size < SEAC_SCREEN_HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;
    qv_status_t status = check_headers(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // With no callback the samples are still decoded and checked, only not reported.
    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    // Every sample record must carry the dive's own number.
    const unsigned int number = qv_array_uint32_le(data + SEAC_SCREEN_OFFSET_NUMBER);
    unsigned int ngasmixes = 0;
    std::array<unsigned int, MAX_GASMIXES> oxygen = {};
    unsigned int gf_low = 0;
    unsigned int gf_high = 0;
    unsigned int previous_time = 0;
    unsigned int previous_o2 = 0;
    bool first = true;

    // Records start after both headers; a trailing part shorter than 64 bytes is ignored.
    for (size_t offset = SEAC_SCREEN_HEADER_SIZE; offset + SEAC_SCREEN_RECORD_SIZE <= size;
         offset += SEAC_SCREEN_RECORD_SIZE) {
        const unsigned char *s = data + offset;
        if (!seac_screen_record_isvalid(parser->context, s, SEAC_SCREEN_RECORD_SIZE, SEAC_SCREEN_TYPE_SAMPLE,
                                        number)) {
            QV_ERROR(parser->context, "Invalid sample record.");
            return QV_STATUS_DATAFORMAT;
        }

        const unsigned int time = qv_array_uint32_le(s + SEAC_SCREEN_SAMPLE_TIME);
        // Equal times are allowed; only a decrease fails.
        if (!first && time < previous_time) {
            QV_ERROR(parser->context, "Timestamp moved backwards (%u %u).", time, previous_time);
            return QV_STATUS_DATAFORMAT;
        }
        // Times are reported in milliseconds, so 90 s becomes 90000. A time whose milliseconds
        // exceed QV_SAMPLE_TIME_MAX is refused before the multiplication below can wrap.
        if (static_cast<uint64_t>(time) * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(parser->context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }

        qv_sample_value_t sample{};
        sample.time = time * 1000;
        emit(QV_SAMPLE_TIME, sample);

        sample = {};
        sample.depth = qv_array_uint16_le(s + SEAC_SCREEN_SAMPLE_DEPTH) / 100.0;
        emit(QV_SAMPLE_DEPTH, sample);

        sample = {};
        sample.temperature = qv_array_uint16_le(s + SEAC_SCREEN_SAMPLE_TEMPERATURE) / 100.0;
        emit(QV_SAMPLE_TEMPERATURE, sample);

        const unsigned int o2 = s[SEAC_SCREEN_SAMPLE_OXYGEN];
        // A gas event is emitted for the first sample and whenever oxygen changes: oxygen 21, 21,
        // 50, 21 emits mix 0, then 1, then 0.
        if (first || o2 != previous_o2) {
            unsigned int mix = 0;
            if (ngasmixes == 0) {
                oxygen[0] = o2;
                ngasmixes = 1;
            } else if (o2 == oxygen[0]) {
                mix = 0;
            } else if (ngasmixes == 1) {
                oxygen[1] = o2;
                ngasmixes = 2;
                mix = 1;
            } else if (o2 == oxygen[1]) {
                mix = 1;
            } else {
                QV_ERROR(parser->context, "Maximum number of gas mixes reached.");
                return QV_STATUS_DATAFORMAT;
            }
            sample = {};
            sample.gasmix = mix;
            emit(QV_SAMPLE_GASMIX, sample);
        }

        // A non-zero stop depth means a deco stop with its time; otherwise the NDL time is
        // reported.
        const unsigned int stopdepth = qv_array_uint16_le(s + SEAC_SCREEN_SAMPLE_STOPDEPTH);
        sample = {};
        if (stopdepth != 0) {
            sample.deco.type = QV_DECO_DECOSTOP;
            sample.deco.time = qv_array_uint16_le(s + SEAC_SCREEN_SAMPLE_STOPTIME);
            sample.deco.depth = stopdepth / 100.0;
        } else {
            sample.deco.type = QV_DECO_NDL;
            sample.deco.time = qv_array_uint16_le(s + SEAC_SCREEN_SAMPLE_NDL);
            sample.deco.depth = 0.0;
        }
        sample.deco.tts = 0;
        emit(QV_SAMPLE_DECO, sample);

        sample = {};
        sample.cns = qv_array_uint16_le(s + SEAC_SCREEN_SAMPLE_CNS) / 100.0;
        emit(QV_SAMPLE_CNS, sample);

        const unsigned int pressure = qv_array_uint16_le(s + SEAC_SCREEN_SAMPLE_PRESSURE);
        // Only the Tablet reports pressure, and 0 means no reading.
        if (parser->model == SEAC_SCREEN_TABLET && pressure != 0) {
            sample = {};
            sample.pressure.tank = 0;
            sample.pressure.value = pressure;
            emit(QV_SAMPLE_PRESSURE, sample);
        }

        // The gradient factors come from the first sample where either one is non-zero; later
        // samples do not change them.
        if (gf_low == 0 && gf_high == 0) {
            gf_high = s[SEAC_SCREEN_SAMPLE_GF_HIGH];
            gf_low = s[SEAC_SCREEN_SAMPLE_GF_LOW];
        }

        previous_time = time;
        previous_o2 = o2;
        first = false;
    }

    // Only a walk that reached the last record updates the cache.
    parser->ngasmixes = ngasmixes;
    parser->oxygen = oxygen;
    parser->gf_low = gf_low;
    parser->gf_high = gf_high;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t seac_screen_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    const unsigned char *data = abstract->data;
    if (abstract->size < SEAC_SCREEN_HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;
    qv_status_t status = check_headers(abstract);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The header stores UTC plus an index into SEAC_SCREEN_TIMEZONES; an index of 42 or above is
    // refused.
    const unsigned int zone = data[SEAC_SCREEN_OFFSET_TIMEZONE];
    if (zone >= std::size(SEAC_SCREEN_TIMEZONES)) {
        QV_ERROR(abstract->context, "Invalid timezone index (%u).", zone);
        return QV_STATUS_DATAFORMAT;
    }
    // Minutes to seconds: index 17 is 120 minutes, so 7200 seconds.
    const int offset = SEAC_SCREEN_TIMEZONES[zone] * 60;

    qv_datetime_t utc{};
    utc.year = data[SEAC_SCREEN_OFFSET_DATE + 2] + 2000;
    utc.month = data[SEAC_SCREEN_OFFSET_DATE + 1];
    utc.day = data[SEAC_SCREEN_OFFSET_DATE];
    utc.hour = data[SEAC_SCREEN_OFFSET_TIME];
    utc.minute = data[SEAC_SCREEN_OFFSET_TIME + 1];
    utc.second = data[SEAC_SCREEN_OFFSET_TIME + 2];
    utc.timezone = QV_TIMEZONE_NONE;
    // The UTC fields become ticks, the zone offset is added and the result is broken down again:
    // 10:00 UTC at index 17 gives 12:00 with timezone 7200.
    const qv_ticks_t ticks = qv_datetime_mktime(&utc);
    if (ticks == -1)
        return QV_STATUS_DATAFORMAT;
    if (qv_datetime_gmtime(datetime, ticks + offset) == nullptr)
        return QV_STATUS_DATAFORMAT;
    datetime->timezone = offset;
    return QV_STATUS_SUCCESS;
}

qv_status_t seac_screen_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                         void *value)
{
    auto *parser = static_cast<seac_screen_parser_t *>(abstract);
    const unsigned char *data = abstract->data;
    if (abstract->size < SEAC_SCREEN_HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    // The gas mixes and gradient factors come from the samples: a walk that
    // fails fails the field with it.
    if (!parser->cached) {
        qv_status_t status = walk(parser, nullptr, nullptr);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = qv_array_uint32_le(data + SEAC_SCREEN_OFFSET_DIVETIME);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_le(data + SEAC_SCREEN_OFFSET_MAXDEPTH) / 100.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_AVGDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_le(data + SEAC_SCREEN_OFFSET_AVGDEPTH) / 100.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = parser->ngasmixes;
        return QV_STATUS_SUCCESS;
    // index must be below the count found by the walk. Oxygen 32 gives 0.32 oxygen and 0.68
    // nitrogen.
    case QV_FIELD_GASMIX: {
        if (index >= parser->ngasmixes)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->helium = 0.0;
        gasmix->oxygen = parser->oxygen[index] / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = qv_array_uint16_le(data + SEAC_SCREEN_OFFSET_TEMP_MIN) / 100.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MAXIMUM:
        *static_cast<double *>(value) = qv_array_uint16_le(data + SEAC_SCREEN_OFFSET_TEMP_MAX) / 100.0;
        return QV_STATUS_SUCCESS;
    // Header values 1, 2 and 3 map to open circuit, gauge and freedive; any other value is a
    // format error.
    case QV_FIELD_DIVEMODE:
        switch (data[SEAC_SCREEN_OFFSET_DIVEMODE]) {
        case 1:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_OC;
            return QV_STATUS_SUCCESS;
        case 2:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_GAUGE;
            return QV_STATUS_SUCCESS;
        case 3:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_FREEDIVE;
            return QV_STATUS_SUCCESS;
        default:
            QV_ERROR(abstract->context, "Unknown dive mode %i", data[SEAC_SCREEN_OFFSET_DIVEMODE]);
            return QV_STATUS_DATAFORMAT;
        }
    // Buhlmann with the gradient factors found by the walk; both are 0 when no sample set them.
    case QV_FIELD_DECOMODEL: {
        auto *model = static_cast<qv_decomodel_t *>(value);
        model->type = QV_DECOMODEL_BUHLMANN;
        model->conservatism = 0;
        model->params.gf.high = parser->gf_high;
        model->params.gf.low = parser->gf_low;
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t seac_screen_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                               void *userdata)
{
    // Each call walks again and refreshes the cache when it succeeds.
    if (abstract->size < SEAC_SCREEN_HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;
    return walk(static_cast<seac_screen_parser_t *>(abstract), callback, userdata);
}

} // namespace

// The data is not checked here; each getter checks it when called. model is kept only to decide
// whether tank pressures are emitted.
qv_status_t seac_screen_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                      size_t size, unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    seac_screen_parser_t *parser =
        qv_parser_allocate<seac_screen_parser_t>(context, &seac_screen_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;
    parser->model = model;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
