/*
 * Decodes one DiveComputer.eu dive record held by the generic parser. The date and the summary
 * fields are read at fixed big-endian offsets in the 100-byte header, and the samples from the
 * 8-byte blocks after it. Creation only copies the record into the parser through the vtable and
 * checks nothing, so each getter rejects or skips a record shorter than its header. The parser
 * keeps no state beyond the base's data and size, so the getters can be called in any order and
 * more than once.
 */
#include "backends/tecdiving/tecdiving_divecomputereu_parser.h"

#include "backends/tecdiving/tecdiving_divecomputereu.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>

namespace {

// Header layout (big-endian).
constexpr size_t OFFSET_YEAR = 2; // years since 2000; month, day, hour, minute, second follow
constexpr size_t OFFSET_ATMOSPHERIC = 14;        // millibar
constexpr size_t OFFSET_TEMPERATURE_SURFACE = 17; // signed, degrees Celsius
constexpr size_t OFFSET_DIVETIME = 23;           // minutes
constexpr size_t OFFSET_AVGDEPTH = 27;           // centimetres
// The maximum depth is in decimetres while the average is in centimetres, so the two fields divide
// by different factors.
constexpr size_t OFFSET_MAXDEPTH = 29;           // decimetres
constexpr size_t OFFSET_TEMPERATURE_MIN = 41;    // signed, degrees Celsius
constexpr size_t OFFSET_TEMPERATURE_MAX = 42;    // signed, degrees Celsius
// A single byte, so the interval is 0 to 255 seconds; each sample is taken to lie this far after
// the one before it.
constexpr size_t OFFSET_INTERVAL = 47;           // seconds

// Sample layout.
constexpr size_t SAMPLE_TEMPERATURE = 0; // signed, degrees Celsius
constexpr size_t SAMPLE_PPO2 = 1;        // tenths of a bar
constexpr size_t SAMPLE_DEPTH = 2;       // decimetres, 16 bits
constexpr size_t SAMPLE_SETPOINT = 4;    // tenths of a bar

constexpr unsigned int HEADER_SIZE = TECDIVING_DIVECOMPUTEREU_HEADER_SIZE;
constexpr unsigned int SAMPLE_SIZE = TECDIVING_DIVECOMPUTEREU_SAMPLE_SIZE;

// Adds no fields: the record lives in the base's data and size, and the vtable's first entry gives
// the allocation this size.
struct tecdiving_divecomputereu_parser_t : qv_parser_t {};

qv_status_t tecdiving_divecomputereu_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t tecdiving_divecomputereu_parser_get_field(qv_parser_t *abstract, qv_field_type_t type,
                                                      unsigned int index, void *value);
qv_status_t tecdiving_divecomputereu_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                            void *userdata);

// Clock, atmospheric, density and destroy are left unset because the parser takes no settings and
// has no members of its own to free.
constexpr qv_parser_vtable_t tecdiving_divecomputereu_parser_vtable = {
    sizeof(tecdiving_divecomputereu_parser_t),
    QV_FAMILY_TECDIVING_DIVECOMPUTEREU,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    tecdiving_divecomputereu_parser_get_datetime,
    tecdiving_divecomputereu_parser_get_field,
    tecdiving_divecomputereu_parser_samples_foreach,
    nullptr, // destroy
};

// Reads the byte as two's complement, so 0 to 127 stay as they are and 128 to 255 become -128 to
// -1; 254, for example, gives -2.
int signed8(unsigned char byte)
{
    return static_cast<int8_t>(byte);
}

qv_status_t tecdiving_divecomputereu_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    // The date sits at bytes 2 to 7, but the same whole-header check as the field getter keeps a
    // short record from giving a date without fields.
    if (abstract->size < HEADER_SIZE) {
        QV_ERROR(abstract->context, "Corrupt dive data");
        return QV_STATUS_DATAFORMAT;
    }
    const unsigned char *p = abstract->data + OFFSET_YEAR;
    // Six consecutive bytes, the year first as an offset from 2000: a year byte of 24 gives 2024.
    datetime->year = p[0] + 2000;
    datetime->month = p[1];
    datetime->day = p[2];
    datetime->hour = p[3];
    datetime->minute = p[4];
    datetime->second = p[5];
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t tecdiving_divecomputereu_parser_get_field(qv_parser_t *abstract, qv_field_type_t type,
                                                      unsigned int /*index*/, void *value)
{
    const unsigned char *data = abstract->data;
    if (abstract->size < HEADER_SIZE) {
        QV_ERROR(abstract->context, "Corrupt dive data");
        return QV_STATUS_DATAFORMAT;
    }

    // index is not used, since each supported field has a single value. The dive time is stored in
    // whole minutes, so 45 becomes 2700 seconds.
    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = qv_array_uint16_be(data + OFFSET_DIVETIME) * 60;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        // The device's summary counts whole metres.
        *static_cast<double *>(value) = qv_array_uint16_be(data + OFFSET_MAXDEPTH) / 10;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_AVGDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_be(data + OFFSET_AVGDEPTH) / 100;
        return QV_STATUS_SUCCESS;
    // Millibar to bar: 1013 gives 1.013.
    case QV_FIELD_ATMOSPHERIC:
        *static_cast<double *>(value) = qv_array_uint16_be(data + OFFSET_ATMOSPHERIC) / 1000.0;
        return QV_STATUS_SUCCESS;
    // The three temperatures are single signed bytes in whole degrees, so a byte of 253 reads as
    // -3 °C.
    case QV_FIELD_TEMPERATURE_SURFACE:
        *static_cast<double *>(value) = signed8(data[OFFSET_TEMPERATURE_SURFACE]);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = signed8(data[OFFSET_TEMPERATURE_MIN]);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MAXIMUM:
        *static_cast<double *>(value) = signed8(data[OFFSET_TEMPERATURE_MAX]);
        return QV_STATUS_SUCCESS;
    // value is left untouched for any field not listed here.
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t tecdiving_divecomputereu_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                            void *userdata)
{
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;
    // A record without one whole sample is not an error; it simply yields no samples.
    if (size < HEADER_SIZE + SAMPLE_SIZE)
        return QV_STATUS_SUCCESS;

    // With a null callback the loop still walks every sample, so a record whose times run out of
    // range fails even when nothing is delivered.
    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    const unsigned int interval = data[OFFSET_INTERVAL];
    uint64_t time = 0; // seconds
    // Only whole 8-byte samples are read: a 117-byte record gives samples at offsets 100 and 108,
    // and its last byte is left over.
    for (size_t offset = HEADER_SIZE; offset + SAMPLE_SIZE <= size; offset += SAMPLE_SIZE) {
        const unsigned char *s = data + offset;
        // Time advances before the first sample, so with a 10 s interval the samples sit at 10, 20
        // and 30 s, sent as 10000, 20000 and 30000 ms.
        time += interval;
        // Milliseconds in 32 bits reach 49 days: a record that runs past
        // that is not a dive and its times would wrap around.
        if (time * 1000 > UINT32_MAX) {
            QV_ERROR(abstract->context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }

        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(time * 1000);
        emit(QV_SAMPLE_TIME, sample);

        // Each value is cleared before reuse so that nothing set for the previous sample type
        // carries into the next.
        sample = {};
        // Depth in decimetres: 123 gives 12.3 m.
        sample.depth = qv_array_uint16_be(s + SAMPLE_DEPTH) / 10.0;
        emit(QV_SAMPLE_DEPTH, sample);

        sample = {};
        sample.temperature = signed8(s[SAMPLE_TEMPERATURE]);
        emit(QV_SAMPLE_TEMPERATURE, sample);

        // PPO2 and setpoint are single bytes in tenths of a bar, so 12 gives 1.2 bar; no sensor is
        // named because the sample holds one value.
        sample = {};
        sample.ppo2.sensor = QV_SENSOR_NONE;
        sample.ppo2.value = s[SAMPLE_PPO2] / 10.0;
        emit(QV_SAMPLE_PPO2, sample);

        sample = {};
        sample.setpoint = s[SAMPLE_SETPOINT] / 10.0;
        emit(QV_SAMPLE_SETPOINT, sample);
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

// The record's length is not checked here; a short record is turned away later by the getters.
qv_status_t tecdiving_divecomputereu_parser_create(qv_parser_t **out, qv_context_t *context,
                                                   const unsigned char *data, size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    tecdiving_divecomputereu_parser_t *parser = qv_parser_allocate<tecdiving_divecomputereu_parser_t>(
        context, &tecdiving_divecomputereu_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
