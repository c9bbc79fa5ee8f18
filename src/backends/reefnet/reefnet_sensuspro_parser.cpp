/*
 * Parses one Sensus Pro dive record. The record is four zero bytes, a 16-bit little-endian
 * interval at offset 4, a 32-bit timestamp at offset 6, and then 16-bit sample words up to the end
 * word 0xFFFF. Each word packs a 9-bit depth and a 7-bit temperature. get_field goes through
 * reefnet_sensuspro_parser_cache, which reads the header at offset 0 and stores the dive time and
 * largest depth once. samples_foreach instead searches for the first four zero bytes and counts
 * words from there. The datetime, depth and field conversions and the three setters are shared
 * with the common Reefnet code.
 */
#include "backends/reefnet/reefnet_sensuspro_parser.h"

#include "backends/reefnet/reefnet_common.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>

namespace {

constexpr size_t HEADER_MARK = 4;
constexpr size_t OFFSET_INTERVAL = 4;
constexpr size_t OFFSET_TIMESTAMP = 6;
constexpr size_t HEADER_SIZE = 10;
// A 10-byte header plus one sample word; anything shorter fails caching.
constexpr size_t MIN_SIZE = 12;

constexpr unsigned int END_WORD = 0xFFFF;
constexpr unsigned int DEPTH_MASK = 0x01FF; // bits 0-8
// For example, the word 0xB042 has 0xB042 >> 9 = 88, which is 31.1 degrees Celsius, and 0xB042 &
// 0x1FF = 66 as its depth.
constexpr unsigned int TEMPERATURE_SHIFT = 9;  // bits 9-15, degrees Fahrenheit

// divetime and maxdepth mean something only once cached is true.
struct reefnet_sensuspro_parser_t : reefnet_common_parser_t {
    bool cached = false;
    unsigned int divetime = 0; // seconds
    unsigned int maxdepth = 0; // largest depth value
};

qv_status_t reefnet_sensuspro_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t reefnet_sensuspro_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                               void *value);
qv_status_t reefnet_sensuspro_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                     void *userdata);

constexpr qv_parser_vtable_t reefnet_sensuspro_parser_vtable = {
    sizeof(reefnet_sensuspro_parser_t),
    QV_FAMILY_REEFNET_SENSUSPRO,
    reefnet_common_parser_set_clock,
    reefnet_common_parser_set_atmospheric,
    reefnet_common_parser_set_density,
    reefnet_sensuspro_parser_get_datetime,
    reefnet_sensuspro_parser_get_field,
    reefnet_sensuspro_parser_samples_foreach,
    nullptr, // destroy
};

// Depth of a depth value: the absolute pressure in units of 1/33 atmosphere.
double depth_of(const reefnet_sensuspro_parser_t *parser, unsigned int value)
{
    // The value is an absolute pressure, so 33 gives one REEFNET_ATMOSPHERIC and 66 gives two
    // before conversion to depth.
    return reefnet_common_parser_depth(parser, static_cast<double>(value) * REEFNET_ATMOSPHERIC / 33.0);
}

qv_status_t reefnet_sensuspro_parser_cache(reefnet_sensuspro_parser_t *parser)
{
    if (parser->cached)
        return QV_STATUS_SUCCESS;

    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    if (size < MIN_SIZE)
        return QV_STATUS_DATAFORMAT;

    // Held in 64 bits so the product with the sample count and 1000 cannot wrap before the range
    // check.
    const uint64_t interval = qv_array_uint16_le(data + OFFSET_INTERVAL);
    uint64_t nsamples = 0;
    unsigned int maxdepth = 0;
    // Counting stops at the end word or when fewer than 2 bytes remain. A record without an end
    // word counts every whole word, and a trailing odd byte is ignored.
    for (size_t offset = HEADER_SIZE; offset + 2 <= size; offset += 2) {
        const unsigned int word = qv_array_uint16_le(data + offset);
        if (word == END_WORD)
            break;
        const unsigned int depth = word & DEPTH_MASK;
        maxdepth = depth > maxdepth ? depth : maxdepth;
        nsamples++;
    }

    // A failure here leaves cached false, so every later call repeats the scan and fails the same
    // way.
    if (nsamples * interval * 1000 > QV_SAMPLE_TIME_MAX) {
        QV_ERROR(parser->context, "Sample time out of range.");
        return QV_STATUS_DATAFORMAT;
    }

    // For example, interval 2 with 300 words gives 600 seconds.
    parser->divetime = static_cast<unsigned int>(nsamples * interval);
    parser->maxdepth = maxdepth;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_sensuspro_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    const auto *parser = static_cast<reefnet_sensuspro_parser_t *>(abstract);
    if (abstract->size < OFFSET_TIMESTAMP + 4)
        return QV_STATUS_DATAFORMAT;
    return reefnet_common_parser_datetime(parser, qv_array_uint32_le(abstract->data + OFFSET_TIMESTAMP), datetime);
}

qv_status_t reefnet_sensuspro_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                               void *value)
{
    auto *parser = static_cast<reefnet_sensuspro_parser_t *>(abstract);
    qv_status_t status = reefnet_sensuspro_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    return reefnet_common_parser_field(type, parser->divetime, depth_of(parser, parser->maxdepth), value);
}

qv_status_t reefnet_sensuspro_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                     void *userdata)
{
    const auto *parser = static_cast<reefnet_sensuspro_parser_t *>(abstract);
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;

    // The first header mark in the data.
    size_t header = 0;
    bool found = false;
    // The first mark wins. When the data begins with its mark, as a dive cut by
    // reefnet_sensuspro_extract_dives does, the mark is at offset 0, the same header the cache
    // reads.
    for (size_t i = 0; i + HEADER_MARK <= size; ++i) {
        if (qv_array_isequal(data + i, HEADER_MARK, 0x00)) {
            header = i;
            found = true;
            break;
        }
    }
    if (!found)
        return QV_STATUS_SUCCESS;
    // A mark with fewer than 10 bytes after its start has no complete header and is a format
    // error.
    if (size - header < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    const uint64_t interval = qv_array_uint16_le(data + header + OFFSET_INTERVAL);

    // The time line must fit a sample time before any sample goes out.
    uint64_t nsamples = 0;
    // Uses the same stop rules as the cache, so both agree on the sample count for a record that
    // starts with its mark.
    for (size_t offset = header + HEADER_SIZE; offset + 2 <= size; offset += 2) {
        if (qv_array_uint16_le(data + offset) == END_WORD)
            break;
        nsamples++;
    }
    if (nsamples * interval * 1000 > QV_SAMPLE_TIME_MAX) {
        QV_ERROR(abstract->context, "Sample time out of range.");
        return QV_STATUS_DATAFORMAT;
    }

    // Times are in milliseconds, with the first sample one interval in: interval 2 gives 2000,
    // then 4000, and so on.
    uint64_t time = interval * 1000;
    size_t offset = header + HEADER_SIZE;
    for (uint64_t n = 0; n < nsamples; ++n, offset += 2) {
        // Every word read here was a whole word counted above, so the read stays inside the data.
        const unsigned int word = qv_array_uint16_le(data + offset);

        qv_sample_value_t sample{};
        sample.time = static_cast<unsigned int>(time);
        callback(QV_SAMPLE_TIME, &sample, userdata);

        sample = {};
        // Each sample sends time, then temperature, then depth, while the Sensus parser sends
        // depth first.
        sample.temperature = (static_cast<double>(word >> TEMPERATURE_SHIFT) - 32.0) * 5.0 / 9.0;
        callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);

        sample = {};
        sample.depth = depth_of(parser, word & DEPTH_MASK);
        callback(QV_SAMPLE_DEPTH, &sample, userdata);

        time += interval * 1000;
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t reefnet_sensuspro_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                            size_t size)
{
    // Creation only checks out and allocates, and the record is read later by the getters.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    reefnet_sensuspro_parser_t *parser =
        qv_parser_allocate<reefnet_sensuspro_parser_t>(context, &reefnet_sensuspro_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
