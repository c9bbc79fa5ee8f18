/*
 * Decodes one Leonardo-family dive record: an 82-byte logbook entry whose fixed bytes give date,
 * dive time, maximum depth, oxygen and temperature, followed by the profile. The model passed at
 * creation settles the Drake differences, which sample_interval and the field and sample walkers
 * consult: a stored sample interval in place of 20 seconds, and no gas mix. Each getter rejects
 * records shorter than the entry before reading any fixed offset. samples_foreach turns the
 * profile words into time, depth, gas-mix and ascent samples on a running clock.
 */
#include "backends/cressi/cressi_leonardo_parser.h"

#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>

namespace {

constexpr size_t HEADER_SIZE = 82;
constexpr unsigned int MODEL_DRAKE = 0x06;
constexpr unsigned int DEFAULT_INTERVAL = 20; // seconds
// Sentinel that no mix index takes. The Drake's current mix and the initial previous mix both hold
// it, so the Drake never reports a mix change.
constexpr unsigned int NO_MIX = 0xFFFFFFFF;

struct cressi_leonardo_parser_t : qv_parser_t {
    // Model code given to cressi_leonardo_parser_create; only equality with MODEL_DRAKE is tested.
    unsigned int model = 0;
};

qv_status_t cressi_leonardo_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t cressi_leonardo_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                             void *value);
qv_status_t cressi_leonardo_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                   void *userdata);

constexpr qv_parser_vtable_t cressi_leonardo_parser_vtable = {
    sizeof(cressi_leonardo_parser_t),
    QV_FAMILY_CRESSI_LEONARDO,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    cressi_leonardo_parser_get_datetime,
    cressi_leonardo_parser_get_field,
    cressi_leonardo_parser_samples_foreach,
    nullptr, // destroy
};

// Valid only for parsers built with cressi_leonardo_parser_vtable, since the downcast is
// unchecked.
cressi_leonardo_parser_t *leonardo(qv_parser_t *abstract)
{
    return static_cast<cressi_leonardo_parser_t *>(abstract);
}

// The sample interval in seconds: the Drake stores its own, which must not
// be 0.
qv_status_t sample_interval(qv_parser_t *abstract, unsigned int &interval)
{
    // Callers check the 82-byte entry size first, so byte 23 read below lies within the record.
    interval = DEFAULT_INTERVAL;
    if (leonardo(abstract)->model == MODEL_DRAKE) {
        interval = abstract->data[23];
        if (interval == 0) {
            QV_ERROR(abstract->context, "Invalid sample interval");
            return QV_STATUS_DATAFORMAT;
        }
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t cressi_leonardo_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    if (abstract->size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;
    const unsigned char *p = abstract->data;
    datetime->year = p[8] + 2000;
    datetime->month = p[9];
    datetime->day = p[10];
    datetime->hour = p[11];
    datetime->minute = p[12];
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t cressi_leonardo_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                             void *value)
{
    if (abstract->size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;
    const unsigned char *p = abstract->data;
    const bool drake = leonardo(abstract)->model == MODEL_DRAKE;

    unsigned int interval = 0;
    qv_status_t status = sample_interval(abstract, interval);
    if (status != QV_STATUS_SUCCESS)
        return status;

    switch (type) {
    // The entry's 16-bit count at byte 6 is in sample intervals: 90 at the default 20 s gives 1800
    // s.
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = interval * qv_array_uint16_le(p + 6);
        return QV_STATUS_SUCCESS;
    // Tenths at byte 32: 253 becomes 25.3.
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_le(p + 32) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = drake ? 0 : 1;
        return QV_STATUS_SUCCESS;
    // Only index 0 exists, and only off the Drake. Oxygen is a whole percentage at byte 25, so 32
    // gives 0.32 oxygen and 0.68 nitrogen.
    case QV_FIELD_GASMIX: {
        if (drake || index >= 1)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->oxygen = p[25] / 100.0;
        gasmix->helium = 0.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    // Byte 34 is passed on unscaled.
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = p[34];
        return QV_STATUS_SUCCESS;
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t cressi_leonardo_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                   void *userdata)
{
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;
    if (size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    unsigned int interval = 0;
    qv_status_t status = sample_interval(abstract, interval);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // An entry followed by fewer than two profile bytes has no sample to give.
    if (size <= HEADER_SIZE + 1)
        return QV_STATUS_SUCCESS;

    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) { callback(type, &sample, userdata); };
    // Times are cumulative milliseconds. The check runs in 64 bits before narrowing, so a long
    // profile cannot wrap the 32-bit sample time.
    auto emit_time = [&](uint64_t seconds) {
        if (seconds * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(abstract->context, "Sample time out of range.");
            return false;
        }
        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(seconds * 1000);
        emit(QV_SAMPLE_TIME, sample);
        return true;
    };

    const unsigned int current = leonardo(abstract)->model == MODEL_DRAKE ? NO_MIX : 0;
    unsigned int previous = NO_MIX;
    uint64_t time = 0;
    size_t offset = HEADER_SIZE;
    // A lone trailing byte is left unread, since each record needs at least one whole word.
    while (offset + 2 <= size) {
        qv_sample_value_t sample{};
        // Four bytes whose second word is 0xFF00 mark a surface record. For example, 30 02 00 FF
        // adds 30 + 60 × 2 = 150 s and reports depth 0.
        if (offset + 4 <= size && qv_array_uint16_le(data + offset + 2) == 0xFF00) {
            // A surface interval: seconds and minutes.
            time += data[offset] + 60 * (data[offset + 1] & 0x07);
            if (!emit_time(time))
                return QV_STATUS_DATAFORMAT;
            sample.depth = 0.0;
            emit(QV_SAMPLE_DEPTH, sample);
            offset += 4;
            continue;
        }

        // Any other word is one depth sample, taken one interval later. For 0x40FA, the low 11
        // bits give 250, i.e. 25.0, and the top two bits give ascent value 1.
        const unsigned int v = qv_array_uint16_le(data + offset);
        time += interval;
        if (!emit_time(time))
            return QV_STATUS_DATAFORMAT;
        sample.depth = (v & 0x7FF) / 10.0;
        emit(QV_SAMPLE_DEPTH, sample);

        // Off the Drake, current is 0 and previous starts at NO_MIX, so mix 0 is reported once,
        // with the first depth sample.
        if (current != previous) {
            sample = {};
            sample.gasmix = current;
            emit(QV_SAMPLE_GASMIX, sample);
        }

        const unsigned int ascent = (v >> 14) & 0x03;
        if (ascent != 0) {
            sample = {};
            sample.event.type = QV_SAMPLE_EVENT_ASCENT;
            sample.event.time = 0;
            sample.event.flags = 0;
            sample.event.value = ascent;
            emit(QV_SAMPLE_EVENT, sample);
        }

        previous = current;
        offset += 2;
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t cressi_leonardo_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                          size_t size, unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    cressi_leonardo_parser_t *parser =
        qv_parser_allocate<cressi_leonardo_parser_t>(context, &cressi_leonardo_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;
    // The record's size is not checked here; each getter checks it when used.
    parser->model = model;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
