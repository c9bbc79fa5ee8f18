/*
 * Decodes one SP2 dive record straight from the parser's data. The 32-byte header gives the date
 * and time, dive time, maximum depth, temperatures and water type, and the packed 4-byte words
 * after it give the samples. Each operation first requires the full header. The samples take their
 * interval from the settings byte and are bounded by both the header's count and the record's
 * size.
 */
#include "backends/sporasub/sporasub_sp2_parser.h"

#include "backends/sporasub/sporasub_sp2.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>

namespace {

// Header layout.
constexpr size_t OFFSET_NSAMPLES = 0;
// Dive date and time, one byte each: day, month, year since 2000, second, minute, hour; these are
// the same six bytes the device backend uses as the fingerprint.
constexpr size_t OFFSET_DAY = 2;
constexpr size_t OFFSET_MONTH = 3;
constexpr size_t OFFSET_YEAR = 4;
constexpr size_t OFFSET_SECOND = 5;
constexpr size_t OFFSET_MINUTE = 6;
constexpr size_t OFFSET_HOUR = 7;
constexpr size_t OFFSET_DIVETIME_SECONDS = 8;
constexpr size_t OFFSET_DIVETIME_MINUTES = 9;
// Little-endian 16-bit fields: depth in centimetres, temperatures in tenths of a degree.
constexpr size_t OFFSET_MAXDEPTH = 20;
constexpr size_t OFFSET_TEMPERATURE_MAX = 22;
constexpr size_t OFFSET_TEMPERATURE_MIN = 24;
// Settings byte: bits 0-1 pick the sample interval and bit 3 marks fresh water.
constexpr size_t OFFSET_SETTINGS = 26;

constexpr size_t SAMPLE_SIZE = 4;
constexpr unsigned int FRESH_WATER = 0x08;

// Sample interval by the index in bits 0-1 of the settings byte, seconds.
constexpr unsigned int INTERVALS[] = {1, 2, 5, 10};

// Holds nothing of its own; every operation decodes directly from the base's data and size.
struct sporasub_sp2_parser_t : qv_parser_t {};

qv_status_t sporasub_sp2_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t sporasub_sp2_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                          void *value);
qv_status_t sporasub_sp2_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                void *userdata);

constexpr qv_parser_vtable_t sporasub_sp2_parser_vtable = {
    sizeof(sporasub_sp2_parser_t),
    QV_FAMILY_SPORASUB_SP2,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    sporasub_sp2_parser_get_datetime,
    sporasub_sp2_parser_get_field,
    sporasub_sp2_parser_samples_foreach,
    nullptr, // destroy
};

qv_status_t sporasub_sp2_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    const unsigned char *data = abstract->data;
    if (abstract->size < SPORASUB_SP2_HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    datetime->year = data[OFFSET_YEAR] + 2000;
    datetime->month = data[OFFSET_MONTH];
    datetime->day = data[OFFSET_DAY];
    datetime->hour = data[OFFSET_HOUR];
    datetime->minute = data[OFFSET_MINUTE];
    datetime->second = data[OFFSET_SECOND];
    // The record stores no time zone.
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t sporasub_sp2_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int,
                                          void *value)
{
    const unsigned char *data = abstract->data;
    if (abstract->size < SPORASUB_SP2_HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    switch (type) {
    // Seconds plus minutes: byte 8 = 30 and byte 9 = 2 give 150 s.
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = data[OFFSET_DIVETIME_SECONDS] + data[OFFSET_DIVETIME_MINUTES] * 60u;
        return QV_STATUS_SUCCESS;
    // Example: 1234 cm reads as 12.34 m.
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_le(data + OFFSET_MAXDEPTH) / 100.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_SALINITY: {
        auto *salinity = static_cast<qv_salinity_t *>(value);
        salinity->type = (data[OFFSET_SETTINGS] & FRESH_WATER) ? QV_WATER_FRESH : QV_WATER_SALT;
        // Only the water type is known; the density is left at 0.
        salinity->density = 0.0;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = qv_array_uint16_le(data + OFFSET_TEMPERATURE_MIN) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MAXIMUM:
        *static_cast<double *>(value) = qv_array_uint16_le(data + OFFSET_TEMPERATURE_MAX) / 10.0;
        return QV_STATUS_SUCCESS;
    // Always free diving; the record has no mode field.
    case QV_FIELD_DIVEMODE:
        *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_FREEDIVE;
        return QV_STATUS_SUCCESS;
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

// Samples follow the header until the count or the record runs out,
// whichever comes first.
qv_status_t sporasub_sp2_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                void *userdata)
{
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;
    if (size < SPORASUB_SP2_HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    const unsigned int nsamples = qv_array_uint16_le(data + OFFSET_NSAMPLES);
    // Interval in milliseconds; e.g. index 2 gives 5 s, which is 5000 ms.
    const uint64_t interval = INTERVALS[data[OFFSET_SETTINGS] & 0x03] * 1000ull;
    // Returns success with no samples when the count is 0 or not even one sample follows the
    // header.
    if (nsamples == 0 || size < SPORASUB_SP2_HEADER_SIZE + SAMPLE_SIZE)
        return QV_STATUS_SUCCESS;

    // A null callback only skips delivery; the loop still runs.
    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    for (unsigned int i = 0; i < nsamples; i++) {
        const size_t offset = SPORASUB_SP2_HEADER_SIZE + SAMPLE_SIZE * static_cast<size_t>(i);
        // A count larger than the record holds is cut off at the last whole sample.
        if (offset + SAMPLE_SIZE > size)
            break;
        const unsigned int word = qv_array_uint32_le(data + offset);

        qv_sample_value_t sample{};
        // The first sample is stamped one interval after the start, not at 0.
        sample.time = static_cast<uint32_t>((i + 1) * interval); // at most 65535 * 10 s
        emit(QV_SAMPLE_TIME, sample);

        sample = {};
        // Bits 0-13 in centimetres, so the depth is at most 163.83 m.
        sample.depth = (word & 0x3FFF) / 100.0;
        emit(QV_SAMPLE_DEPTH, sample);

        sample = {};
        // Bits 14-23 in tenths, with 20 degrees subtracted: 250 gives 25.0 - 20 = 5.0.
        sample.temperature = ((word >> 14) & 0x3FF) / 10.0 - 20.0;
        emit(QV_SAMPLE_TEMPERATURE, sample);

        const unsigned int heartbeat = (word >> 24) & 0xFF;
        // A heart-rate byte of 0 means no reading, and nothing is emitted for it.
        if (heartbeat != 0) {
            sample = {};
            sample.heartbeat = heartbeat;
            emit(QV_SAMPLE_HEARTBEAT, sample);
        }
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t sporasub_sp2_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                       size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    // Size checks wait for each operation, so a short record is still accepted here.
    sporasub_sp2_parser_t *parser =
        qv_parser_allocate<sporasub_sp2_parser_t>(context, &sporasub_sp2_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
