/*
 * Decodes one dive in the form extract_dives produces: 6 identity bytes that give the date and
 * time, then a stream of records marked by FF (settings, OC or CC markers, gas switches) mixed
 * with depth samples. walk is the single pass behind both samples and summary fields.
 * samples_foreach runs it with the caller's callback, while get_field runs it once without a
 * callback and caches the totals in the parser. Raw depths are tenths of a metre or of a foot,
 * depending on the unit bit of the most recent settings record.
 */
#include "backends/diverite/diverite_nitekq_parser.h"

#include "core/array.h"
#include "core/parser-private.h"

#include <array>
#include <cstdint>

namespace {

constexpr size_t HEADER_SIZE = 6; // the identity: year - 2000, month, day, hour, minute, second

// Record types (after the byte FF).
constexpr uint8_t RECORD = 0xFF;
constexpr uint8_t TYPE_SETTINGS = 0x01;
constexpr uint8_t TYPE_OC = 0x02;
constexpr uint8_t TYPE_CC = 0x03;
constexpr uint8_t TYPE_GAS = 0x04;

constexpr size_t SETTINGS_SIZE = 27;
constexpr size_t GAS_SIZE = 7;
// OC and CC records are only the FF byte and the type byte.
constexpr size_t MARKER_SIZE = 2;
constexpr size_t OC_SAMPLE_SIZE = 2;
// A CC sample is the 2 depth bytes plus one byte that is reported as value / 100.
constexpr size_t CC_SAMPLE_SIZE = 3;

// In a settings record: the unit bits and the sample interval.
constexpr size_t SETTINGS_UNITS = 16;
constexpr uint8_t SETTINGS_METRIC = 0x04;
constexpr size_t SETTINGS_INTERVAL = 17;
// In a gas switch record.
constexpr size_t GAS_O2 = 5;
constexpr size_t GAS_HE = 6;

constexpr unsigned int MAX_GASMIXES = 7;
// The starting value of both mix and previous, so samples seen before any gas record report no gas
// mix.
constexpr unsigned int NONE = 0xFFFFFFFF;
constexpr double FEET = 0.3048;

struct Mix {
    unsigned int oxygen = 0; // percent
    unsigned int helium = 0; // percent
};

// The summary fields hold only what the last successful walk found; cached marks that one has
// finished.
struct diverite_nitekq_parser_t : qv_parser_t {
    bool cached = false;
    unsigned int divetime = 0; // seconds
    unsigned int maxdepth = 0; // raw: 0.1 m or 0.1 ft
    bool metric = false;
    qv_divemode_t divemode = QV_DIVEMODE_OC;
    unsigned int ngasmixes = 0;
    std::array<Mix, MAX_GASMIXES> gasmixes{};
};

qv_status_t diverite_nitekq_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t diverite_nitekq_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                             void *value);
qv_status_t diverite_nitekq_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                   void *userdata);

constexpr qv_parser_vtable_t diverite_nitekq_parser_vtable = {
    sizeof(diverite_nitekq_parser_t),
    QV_FAMILY_DIVERITE_NITEKQ,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    diverite_nitekq_parser_get_datetime,
    diverite_nitekq_parser_get_field,
    diverite_nitekq_parser_samples_foreach,
    nullptr, // destroy
};

// For example, raw 325 is 32.5 m when metric, or 32.5 ft × 0.3048 = 9.906 m otherwise.
double depth_of(unsigned int raw, bool metric)
{
    return metric ? raw / 10.0 : raw * FEET / 10.0;
}

// Reads the identity bytes directly without walking the records, so it works even when the records
// are malformed.
qv_status_t diverite_nitekq_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    const unsigned char *data = abstract->data;
    if (abstract->size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    // The year byte counts from 2000.
    datetime->year = data[0] + 2000;
    datetime->month = data[1];
    datetime->day = data[2];
    datetime->hour = data[3];
    datetime->minute = data[4];
    datetime->second = data[5];
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

// Walks the records, reporting samples to callback (nullptr: none) and
// filling the parser's summary when the walk succeeds.
qv_status_t walk(diverite_nitekq_parser_t *parser, qv_sample_callback_t callback, void *userdata)
{
    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    if (size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    // Any sample that appears before an OC or CC record fails the walk.
    unsigned int sampletype = 0; // 0: none yet
    unsigned int mix = NONE;
    unsigned int previous = NONE;
    uint64_t time = 0;
    unsigned int interval = 0;
    bool metric = false;
    unsigned int maxdepth = 0;
    qv_divemode_t divemode = QV_DIVEMODE_OC;
    unsigned int ngasmixes = 0;
    std::array<Mix, MAX_GASMIXES> gasmixes{};

    size_t offset = HEADER_SIZE;
    // A record type or an OC sample needs two bytes, which this bound guarantees; a single
    // trailing byte is ignored.
    while (offset + 2 <= size) {
        if (data[offset] == RECORD) {
            const uint8_t type = data[offset + 1];
            switch (type) {
            case TYPE_SETTINGS:
                if (offset + SETTINGS_SIZE > size)
                    return QV_STATUS_DATAFORMAT;
                // Settings can recur, and each one sets the units and interval for the samples
                // that follow it.
                metric = (data[offset + SETTINGS_UNITS] & SETTINGS_METRIC) != 0;
                interval = data[offset + SETTINGS_INTERVAL];
                offset += SETTINGS_SIZE;
                break;
            case TYPE_OC:
            case TYPE_CC:
                sampletype = type;
                offset += MARKER_SIZE;
                break;
            case TYPE_GAS: {
                if (offset + GAS_SIZE > size)
                    return QV_STATUS_DATAFORMAT;
                const unsigned int o2 = data[offset + GAS_O2];
                const unsigned int he = data[offset + GAS_HE];
                unsigned int i = 0;
                // Identical O2/He pairs share one index. For example, gases 32/0, 21/0, 32/0 get
                // indices 0, 1, 0 and leave ngasmixes at 2.
                while (i < ngasmixes && !(gasmixes[i].oxygen == o2 && gasmixes[i].helium == he))
                    ++i;
                if (i == ngasmixes) {
                    // An eighth distinct mix fails the whole walk.
                    if (ngasmixes >= MAX_GASMIXES) {
                        QV_ERROR(parser->context, "Maximum number of gas mixes reached.");
                        return QV_STATUS_DATAFORMAT;
                    }
                    gasmixes[ngasmixes++] = Mix{o2, he};
                }
                mix = i;
                sampletype = type;
                offset += GAS_SIZE;
                break;
            }
            default:
                QV_ERROR(parser->context, "Unknown type %02x", type);
                return QV_STATUS_DATAFORMAT;
            }
            continue;
        }

        // A sample.
        if (sampletype != TYPE_OC && sampletype != TYPE_CC) {
            QV_ERROR(parser->context, "Invalid sample type %02x.", sampletype);
            return QV_STATUS_DATAFORMAT;
        }
        // Time only advances by the interval, so a zero interval is rejected.
        if (interval == 0) {
            QV_ERROR(parser->context, "No sample interval present.");
            return QV_STATUS_DATAFORMAT;
        }
        if (sampletype == TYPE_CC && offset + CC_SAMPLE_SIZE > size)
            return QV_STATUS_DATAFORMAT;

        // Time is kept in seconds as 64 bits and checked in milliseconds before narrowing to 32
        // bits.
        time += interval;
        if (time * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(parser->context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }
        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(time * 1000);
        emit(QV_SAMPLE_TIME, sample);

        // A gas mix sample is emitted only when the mix changes, placed between the time and depth
        // samples.
        if (mix != previous) {
            sample = {};
            sample.gasmix = mix;
            emit(QV_SAMPLE_GASMIX, sample);
            previous = mix;
        }

        // The maximum is tracked in raw units and converted only when the field is read.
        const unsigned int depth = qv_array_uint16_be(data + offset);
        if (depth > maxdepth)
            maxdepth = depth;
        sample = {};
        sample.depth = depth_of(depth, metric);
        emit(QV_SAMPLE_DEPTH, sample);

        if (sampletype == TYPE_CC) {
            sample = {};
            sample.ppo2.sensor = QV_SENSOR_NONE;
            sample.ppo2.value = data[offset + 2] / 100.0;
            emit(QV_SAMPLE_PPO2, sample);
            // A single CC sample is enough to make the whole dive CCR.
            divemode = QV_DIVEMODE_CCR;
            offset += CC_SAMPLE_SIZE;
        } else {
            offset += OC_SAMPLE_SIZE;
        }
    }

    // Written only when the walk reaches the end without error, so a failed walk leaves cached
    // false and the next get_field walks again.
    parser->divetime = static_cast<unsigned int>(time);
    parser->maxdepth = maxdepth;
    parser->metric = metric;
    parser->divemode = divemode;
    parser->ngasmixes = ngasmixes;
    parser->gasmixes = gasmixes;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t diverite_nitekq_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                             void *value)
{
    auto *parser = static_cast<diverite_nitekq_parser_t *>(abstract);
    // The first field query walks all records once; later queries use the cache.
    if (!parser->cached) {
        qv_status_t status = walk(parser, nullptr, nullptr);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = parser->divetime;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = depth_of(parser->maxdepth, parser->metric);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = parser->ngasmixes;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        // Indices run from 0 to ngasmixes - 1.
        if (index >= parser->ngasmixes)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        // Percentages become fractions and nitrogen is the remainder; for example, 32 % O2 and 0 %
        // He give 0.32, 0, 0.68.
        gasmix->helium = parser->gasmixes[index].helium / 100.0;
        gasmix->oxygen = parser->gasmixes[index].oxygen / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE:
        *static_cast<qv_divemode_t *>(value) = parser->divemode;
        return QV_STATUS_SUCCESS;
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t diverite_nitekq_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                   void *userdata)
{
    // Walks every time it is called, and a successful walk also refreshes the cached summary.
    return walk(static_cast<diverite_nitekq_parser_t *>(abstract), callback, userdata);
}

} // namespace

qv_status_t diverite_nitekq_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                          size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    // Nothing is parsed here; malformed data only shows up on the first field or sample call.
    diverite_nitekq_parser_t *parser =
        qv_parser_allocate<diverite_nitekq_parser_t>(context, &diverite_nitekq_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
