/*
 * Decodes one dive record held in the parser: a 16-byte header with a timestamp at offset 4, an
 * interval at 8 and a threshold at 10, then 4-byte samples of temperature and pressure up to an
 * all-0xFF footer. get_field goes through reefnet_sensusultra_parser_cache, which computes the
 * dive time and maximum pressure once and keeps them. get_datetime reads the timestamp directly,
 * and samples_foreach walks the samples itself, so neither uses the cache.
 */
#include "backends/reefnet/reefnet_sensusultra_parser.h"

#include "backends/reefnet/reefnet_common.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>

namespace {

constexpr size_t HEADER_MARK = 4;
constexpr size_t OFFSET_TIMESTAMP = 4;
constexpr size_t OFFSET_INTERVAL = 8;
constexpr size_t OFFSET_THRESHOLD = 10;
constexpr size_t HEADER_SIZE = 16;
// The header plus one sample; shorter records make the cache fail with QV_STATUS_DATAFORMAT.
constexpr size_t MIN_SIZE = 20;
constexpr size_t SAMPLE_SIZE = 4;

constexpr double KELVIN = 273.15;

// cached is set only on success, so a record that fails is checked again on every get_field.
struct reefnet_sensusultra_parser_t : reefnet_common_parser_t {
    bool cached = false;
    unsigned int divetime = 0; // seconds
    unsigned int maxpressure = 0; // millibar
};

qv_status_t reefnet_sensusultra_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t reefnet_sensusultra_parser_get_field(qv_parser_t *abstract, qv_field_type_t type,
                                                 unsigned int index, void *value);
qv_status_t reefnet_sensusultra_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                       void *userdata);

constexpr qv_parser_vtable_t reefnet_sensusultra_parser_vtable = {
    sizeof(reefnet_sensusultra_parser_t),
    QV_FAMILY_REEFNET_SENSUSULTRA,
    reefnet_common_parser_set_clock,
    reefnet_common_parser_set_atmospheric,
    reefnet_common_parser_set_density,
    reefnet_sensusultra_parser_get_datetime,
    reefnet_sensusultra_parser_get_field,
    reefnet_sensusultra_parser_samples_foreach,
    nullptr, // destroy
};

// Depth of a pressure in millibar.
double depth_of(const reefnet_sensusultra_parser_t *parser, unsigned int value)
{
    // The millibar value is multiplied by 100 (100000 / 1000) before the common depth conversion,
    // so 1500 becomes 150000.
    return reefnet_common_parser_depth(parser, static_cast<double>(value) * 100000.0 / 1000.0);
}

bool is_footer(const unsigned char *sample)
{
    return qv_array_isequal(sample, SAMPLE_SIZE, 0xFF);
}

// The number of whole samples from offset up to the footer or the end.
uint64_t count_samples(const unsigned char *data, size_t size, size_t offset)
{
    uint64_t n = 0;
    // Stops at the first footer or after the last whole sample: 16 + 10 bytes without a footer
    // count 2 samples, at offsets 16 and 20.
    for (; offset + SAMPLE_SIZE <= size && !is_footer(data + offset); offset += SAMPLE_SIZE)
        n++;
    return n;
}

qv_status_t reefnet_sensusultra_parser_cache(reefnet_sensusultra_parser_t *parser)
{
    if (parser->cached)
        return QV_STATUS_SUCCESS;

    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    if (size < MIN_SIZE)
        return QV_STATUS_DATAFORMAT;

    // Kept as uint64_t so the range check below cannot overflow: a sample count times 65535 times
    // 1000 fits.
    const uint64_t interval = qv_array_uint16_le(data + OFFSET_INTERVAL);
    const unsigned int threshold = qv_array_uint16_le(data + OFFSET_THRESHOLD);

    // Only the samples at or below the threshold count as the dive.
    uint64_t counted = 0;
    unsigned int maxpressure = 0;
    for (size_t offset = HEADER_SIZE; offset + SAMPLE_SIZE <= size && !is_footer(data + offset);
         offset += SAMPLE_SIZE) {
        const unsigned int pressure = qv_array_uint16_le(data + offset + 2);
        // With interval 10, pressures 900, 1200, 1500 and 1100, and threshold 1000, three samples
        // count, so divetime is 30 and maxpressure 1500.
        if (pressure >= threshold) {
            counted++;
            maxpressure = pressure > maxpressure ? pressure : maxpressure;
        }
    }

    // Every sample goes out with its time: the whole time line must fit.
    if (count_samples(data, size, HEADER_SIZE) * interval * 1000 > QV_SAMPLE_TIME_MAX) {
        QV_ERROR(parser->context, "Sample time out of range.");
        return QV_STATUS_DATAFORMAT;
    }

    parser->divetime = static_cast<unsigned int>(counted * interval);
    parser->maxpressure = maxpressure;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_sensusultra_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    const auto *parser = static_cast<reefnet_sensusultra_parser_t *>(abstract);
    // The timestamp needs bytes 4 to 7, so unlike get_field this does not require a whole sample.
    if (abstract->size < OFFSET_TIMESTAMP + 4)
        return QV_STATUS_DATAFORMAT;
    return reefnet_common_parser_datetime(parser, qv_array_uint32_le(abstract->data + OFFSET_TIMESTAMP), datetime);
}

qv_status_t reefnet_sensusultra_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                                 void *value)
{
    auto *parser = static_cast<reefnet_sensusultra_parser_t *>(abstract);
    qv_status_t status = reefnet_sensusultra_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    return reefnet_common_parser_field(type, parser->divetime, depth_of(parser, parser->maxpressure), value);
}

qv_status_t reefnet_sensusultra_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                       void *userdata)
{
    const auto *parser = static_cast<reefnet_sensusultra_parser_t *>(abstract);
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;

    // The first header mark in the data; none: no samples.
    size_t header = 0;
    bool found = false;
    // Samples follow the first run of four zero bytes, wherever it starts. A record cut by the
    // device code begins with such a run.
    for (size_t i = 0; i + HEADER_MARK <= size; ++i) {
        if (qv_array_isequal(data + i, HEADER_MARK, 0x00)) {
            header = i;
            found = true;
            break;
        }
    }
    if (!found)
        return QV_STATUS_SUCCESS;
    if (size - header < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    // Unlike the cache, this applies no threshold: every sample up to the footer is emitted.
    const uint64_t interval = qv_array_uint16_le(data + header + OFFSET_INTERVAL);
    const uint64_t nsamples = count_samples(data, size, header + HEADER_SIZE);
    if (nsamples * interval * 1000 > QV_SAMPLE_TIME_MAX) {
        QV_ERROR(abstract->context, "Sample time out of range.");
        return QV_STATUS_DATAFORMAT;
    }

    // Times are in milliseconds and start one interval in: interval 10 gives 10000, then 20000,
    // and so on.
    uint64_t time = interval * 1000;
    size_t offset = header + HEADER_SIZE;
    for (uint64_t n = 0; n < nsamples; ++n, offset += SAMPLE_SIZE) {
        qv_sample_value_t sample{};
        sample.time = static_cast<unsigned int>(time);
        callback(QV_SAMPLE_TIME, &sample, userdata);

        sample = {};
        // Stored in hundredths of a kelvin: 29815 gives 298.15 - 273.15 = 25.0.
        sample.temperature = static_cast<double>(qv_array_uint16_le(data + offset)) / 100.0 - KELVIN;
        callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);

        sample = {};
        sample.depth = depth_of(parser, qv_array_uint16_le(data + offset + 2));
        callback(QV_SAMPLE_DEPTH, &sample, userdata);

        time += interval * 1000;
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

// The cache fields start cleared (cached false), so dive time and maximum pressure are computed on
// first use.
qv_status_t reefnet_sensusultra_parser_create(qv_parser_t **out, qv_context_t *context,
                                              const unsigned char *data, size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    reefnet_sensusultra_parser_t *parser =
        qv_parser_allocate<reefnet_sensusultra_parser_t>(context, &reefnet_sensusultra_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
