/*
 * Parses one Sensus dive record. The record is a 7-byte header that opens with 0xFF and closes
 * with 0xFE and holds the sample interval and a 4-byte timestamp. One depth byte per sample
 * follows, with a temperature byte after every sixth sample. The parser made by
 * reefnet_sensus_parser_create reads nothing until a getter runs. get_field goes through
 * reefnet_sensus_parser_cache, which fills the dive time and maximum depth once, while
 * samples_foreach rescans the data for the first header on its own. The clock, atmospheric and
 * density setters come from the common Reefnet code and feed the datetime and depth conversions.
 */
#include "backends/reefnet/reefnet_sensus_parser.h"

#include "backends/reefnet/reefnet_common.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>

namespace {

// The timestamp is read as a little-endian 32-bit value over bytes 2 to 5, right after the
// one-byte interval.
constexpr size_t OFFSET_INTERVAL = 1;
constexpr size_t OFFSET_TIMESTAMP = 2;
constexpr size_t HEADER_SIZE = 7;

constexpr unsigned char HEADER_BEGIN = 0xFF;
constexpr unsigned char HEADER_END = 0xFE;

// A sample whose depth byte is at most this is at the surface; 17 of them
// in a row end the dive.
constexpr unsigned int SHALLOW = 15;
// The shallow run is itself counted, so its 17 samples still add to the dive time and appear in
// the sample list.
constexpr unsigned int SHALLOW_RUN = 17;
// A temperature byte follows every sixth sample, from the first.
constexpr unsigned int TEMPERATURE_EVERY = 6;

// divetime and maxdepth mean something only once cached is true; reefnet_sensus_parser_cache sets
// all three together.
struct reefnet_sensus_parser_t : reefnet_common_parser_t {
    bool cached = false;
    unsigned int divetime = 0; // seconds
    unsigned int maxdepth = 0; // largest depth byte
};

qv_status_t reefnet_sensus_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t reefnet_sensus_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                            void *value);
qv_status_t reefnet_sensus_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                  void *userdata);

// Positional initialisation, so the entries must stay in the field order of qv_parser_vtable_t.
constexpr qv_parser_vtable_t reefnet_sensus_parser_vtable = {
    sizeof(reefnet_sensus_parser_t),
    QV_FAMILY_REEFNET_SENSUS,
    reefnet_common_parser_set_clock,
    reefnet_common_parser_set_atmospheric,
    reefnet_common_parser_set_density,
    reefnet_sensus_parser_get_datetime,
    reefnet_sensus_parser_get_field,
    reefnet_sensus_parser_samples_foreach,
    nullptr, // destroy
};

// Depth of a depth byte: the pressure in units of 1/33 atmosphere, offset
// so that the byte 13 reads as one atmosphere.
double depth_of(const reefnet_sensus_parser_t *parser, unsigned int value)
{
    // Adding 33 - 13 = 20 makes the byte 13 give 33/33 of REEFNET_ATMOSPHERIC. For example, the
    // byte 46 gives 66/33, twice that pressure, before reefnet_common_parser_depth turns the
    // pressure into a depth.
    const double pressure = (static_cast<double>(value) + 33.0 - 13.0) * REEFNET_ATMOSPHERIC / 33.0;
    return reefnet_common_parser_depth(parser, pressure);
}

qv_status_t reefnet_sensus_parser_cache(reefnet_sensus_parser_t *parser)
{
    if (parser->cached)
        return QV_STATUS_SUCCESS;

    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    if (size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    // The cache reads the interval as if the header starts at offset 0, while samples_foreach
    // searches for it.
    const unsigned int interval = data[OFFSET_INTERVAL];
    unsigned int nsamples = 0;
    unsigned int shallow = 0;
    unsigned int maxdepth = 0;
    size_t offset = HEADER_SIZE;
    // The temperature byte is skipped after samples 0, 6, 12 and so on. That skip may push offset
    // past size, which only ends the loop and is not an error here.
    while (offset < size && shallow < SHALLOW_RUN) {
        const unsigned int depth = data[offset++];
        if (nsamples % TEMPERATURE_EVERY == 0)
            offset++; // the temperature byte
        maxdepth = depth > maxdepth ? depth : maxdepth;
        shallow = depth <= SHALLOW ? shallow + 1 : 0;
        nsamples++;
    }

    // Dive time in seconds, for example interval 10 and 25 samples give 250.
    parser->divetime = interval * nsamples;
    parser->maxdepth = maxdepth;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_sensus_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    const auto *parser = static_cast<reefnet_sensus_parser_t *>(abstract);
    // The timestamp needs bytes 2 through 5, so a record of fewer than 6 bytes is a format error.
    if (abstract->size < OFFSET_TIMESTAMP + 4)
        return QV_STATUS_DATAFORMAT;
    return reefnet_common_parser_datetime(parser, qv_array_uint32_le(abstract->data + OFFSET_TIMESTAMP), datetime);
}

qv_status_t reefnet_sensus_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                            void *value)
{
    auto *parser = static_cast<reefnet_sensus_parser_t *>(abstract);
    // Caching first means a record shorter than the header fails here with QV_STATUS_DATAFORMAT
    // and no field is filled.
    qv_status_t status = reefnet_sensus_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    return reefnet_common_parser_field(type, parser->divetime, depth_of(parser, parser->maxdepth), value);
}

qv_status_t reefnet_sensus_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                  void *userdata)
{
    const auto *parser = static_cast<reefnet_sensus_parser_t *>(abstract);
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;

    // The first header in the data.
    size_t start = 0;
    bool found = false;
    // i is the offset just past a candidate header, and only the header's first and last byte are
    // tested. The first match wins, and start then points at the first depth byte.
    for (size_t i = HEADER_SIZE; i <= size; ++i) {
        if (data[i - HEADER_SIZE] == HEADER_BEGIN && data[i - 1] == HEADER_END) {
            start = i;
            found = true;
            break;
        }
    }
    // Data without a header yields no samples and still succeeds.
    if (!found)
        return QV_STATUS_SUCCESS;

    // Held in 64 bits so the products with the sample count and 1000 below cannot wrap before the
    // range check.
    const uint64_t interval = data[start - HEADER_SIZE + OFFSET_INTERVAL];

    // A first pass checks that every temperature byte is there and that the
    // time line fits a sample time, so that a bad record yields no samples.
    uint64_t nsamples = 0;
    unsigned int shallow = 0;
    for (size_t offset = start; offset < size && shallow < SHALLOW_RUN;) {
        const unsigned int depth = data[offset++];
        if (nsamples % TEMPERATURE_EVERY == 0) {
            // A sample whose temperature byte would lie past the end fails the whole record before
            // any callback runs.
            if (offset >= size)
                return QV_STATUS_DATAFORMAT;
            offset++;
        }
        shallow = depth <= SHALLOW ? shallow + 1 : 0;
        nsamples++;
    }
    // For example, 500 samples at a 10-second interval give 5000000 ms to compare with
    // QV_SAMPLE_TIME_MAX.
    if (nsamples * interval * 1000 > QV_SAMPLE_TIME_MAX) {
        QV_ERROR(abstract->context, "Sample time out of range.");
        return QV_STATUS_DATAFORMAT;
    }

    // Times are in milliseconds and the first sample is stamped one interval in: interval 10 gives
    // 10000, then 20000, and so on.
    uint64_t time = interval * 1000;
    size_t offset = start;
    for (uint64_t n = 0; n < nsamples; ++n) {
        // This pass trusts the count from the first pass, which already proved that every byte
        // read here lies within the data.
        const unsigned int depth = data[offset++];

        qv_sample_value_t sample{};
        sample.time = static_cast<unsigned int>(time);
        callback(QV_SAMPLE_TIME, &sample, userdata);

        sample = {};
        sample.depth = depth_of(parser, depth);
        callback(QV_SAMPLE_DEPTH, &sample, userdata);

        if (n % TEMPERATURE_EVERY == 0) {
            sample = {};
            // Converted from Fahrenheit as (value - 32) * 5 / 9, so 77 gives 25.
            sample.temperature = (static_cast<double>(data[offset++]) - 32.0) * 5.0 / 9.0;
            callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);
        }

        time += interval * 1000;
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

// Creation only checks out and allocates, and the data is parsed later by the getters.
qv_status_t reefnet_sensus_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                         size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    reefnet_sensus_parser_t *parser =
        qv_parser_allocate<reefnet_sensus_parser_t>(context, &reefnet_sensus_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
