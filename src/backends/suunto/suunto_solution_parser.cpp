#include "backends/suunto/suunto_solution_parser.h"

#include "core/parser-private.h"

#include <cstdint>

namespace {

// Record layout: 3 header bytes (not decoded), the profile, the end marker
// and the minutes spent at the surface level.
constexpr size_t OFFSET_PROFILE = 3;
constexpr size_t MIN_SIZE = 4;

constexpr uint8_t END_MARKER = 0x80;
// Profile bytes 0x7E-0x82 are events; 0x7D and 0x83 are depth changes
// followed by a second depth change byte.
constexpr uint8_t EVENT_FIRST = 0x7E;
constexpr uint8_t EVENT_LAST = 0x82;
constexpr uint8_t DEPTH_WIDE_LOW = 0x7D;
constexpr uint8_t DEPTH_WIDE_HIGH = 0x83;

constexpr uint8_t EVENT_DECOSTOP = 0x7E;
constexpr uint8_t EVENT_CEILING = 0x7F;
constexpr uint8_t EVENT_ASCENT = 0x81;

constexpr unsigned int SAMPLE_INTERVAL = 180; // seconds: one sample every 3 minutes
constexpr double FEET = 0.3048;               // metres per foot
constexpr double AIR = 0.21;

struct suunto_solution_parser_t : qv_parser_t {
    bool cached = false;
    unsigned int divetime = 0; // seconds
    // Largest depth reached, in feet. Depths are summed as signed values: a
    // damaged record whose depth changes add up below the start is reported
    // as such, not as an enormous depth.
    int64_t maxdepth = 0;
};

qv_status_t suunto_solution_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                             void *value);
qv_status_t suunto_solution_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                   void *userdata);

constexpr qv_parser_vtable_t suunto_solution_parser_vtable = {
    sizeof(suunto_solution_parser_t),
    QV_FAMILY_SUUNTO_SOLUTION,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    nullptr, // get_datetime: the device keeps no date
    suunto_solution_parser_get_field,
    suunto_solution_parser_samples_foreach,
    nullptr, // destroy
};

bool is_event(uint8_t byte)
{
    return byte >= EVENT_FIRST && byte <= EVENT_LAST;
}

// One step of the profile walk: the depth change of a depth byte at offset
// (two bytes for the wide forms). Returns false when the second byte of a
// wide form is missing; advances offset past the change.
bool depth_change(const unsigned char *data, size_t size, size_t &offset, int &change)
{
    const uint8_t value = data[offset++];
    change = static_cast<int8_t>(value);
    if (value == DEPTH_WIDE_LOW || value == DEPTH_WIDE_HIGH) {
        if (offset >= size)
            return false;
        change += static_cast<int8_t>(data[offset++]);
    }
    return true;
}

qv_status_t suunto_solution_parser_cache(suunto_solution_parser_t *parser)
{
    if (parser->cached)
        return QV_STATUS_SUCCESS;

    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    if (size < MIN_SIZE)
        return QV_STATUS_DATAFORMAT;

    int64_t depth = 0;
    int64_t maxdepth = 0;
    uint64_t nsamples = 0;

    size_t offset = OFFSET_PROFILE;
    while (offset < size && data[offset] != END_MARKER) {
        if (is_event(data[offset])) {
            offset++;
            continue;
        }
        int change = 0;
        if (!depth_change(data, size, offset, change)) {
            QV_ERROR(parser->context, "Buffer overflow detected!");
            return QV_STATUS_DATAFORMAT;
        }
        depth += change;
        if (depth > maxdepth)
            maxdepth = depth;
        nsamples++;
    }

    // The marker must be there, followed by the minutes at the surface.
    if (offset + 1 >= size || data[offset] != END_MARKER) {
        QV_ERROR(parser->context, "No valid end marker found!");
        return QV_STATUS_DATAFORMAT;
    }

    parser->divetime = static_cast<unsigned int>((nsamples * 3 + data[offset + 1]) * 60);
    parser->maxdepth = maxdepth;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_solution_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                             void *value)
{
    auto *parser = static_cast<suunto_solution_parser_t *>(abstract);

    qv_status_t status = suunto_solution_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = parser->divetime;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = static_cast<double>(parser->maxdepth) * FEET;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = 1;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= 1)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->helium = 0.0;
        gasmix->oxygen = AIR;
        gasmix->nitrogen = 1.0 - AIR;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t suunto_solution_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                   void *userdata)
{
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;
    if (size < MIN_SIZE)
        return QV_STATUS_DATAFORMAT;

    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    uint64_t time = 0;  // seconds; at most 85 samples of 3 minutes fit a record of 256 bytes
    int64_t depth = 0;  // feet
    bool gasmix = true; // the mix still to be announced after the first depth

    size_t offset = OFFSET_PROFILE;
    while (offset < size) {
        const uint8_t value = data[offset];
        if (value == END_MARKER)
            return QV_STATUS_SUCCESS;

        qv_sample_value_t sample{};
        if (is_event(value)) {
            offset++;
            switch (value) {
            case EVENT_DECOSTOP:
                sample.event.type = QV_SAMPLE_EVENT_DECOSTOP;
                break;
            case EVENT_CEILING:
                sample.event.type = QV_SAMPLE_EVENT_CEILING;
                break;
            case EVENT_ASCENT:
                sample.event.type = QV_SAMPLE_EVENT_ASCENT;
                break;
            default:
                QV_WARNING(abstract->context, "Unknown event");
                continue;
            }
            sample.event.time = 0;
            sample.event.flags = QV_SAMPLE_EVENT_FLAG_NONE;
            sample.event.value = 0;
            emit(QV_SAMPLE_EVENT, sample);
            continue;
        }

        time += SAMPLE_INTERVAL;
        if (time * 1000 > QV_SAMPLE_TIME_MAX)
            return QV_STATUS_DATAFORMAT;
        sample.time = static_cast<uint32_t>(time * 1000);
        emit(QV_SAMPLE_TIME, sample);

        int change = 0;
        if (!depth_change(data, size, offset, change))
            return QV_STATUS_DATAFORMAT;
        depth += change;
        sample = {};
        sample.depth = static_cast<double>(depth) * FEET;
        emit(QV_SAMPLE_DEPTH, sample);

        if (gasmix) {
            sample = {};
            sample.gasmix = 0;
            emit(QV_SAMPLE_GASMIX, sample);
            gasmix = false;
        }
    }

    // The record ended without its end marker.
    return QV_STATUS_DATAFORMAT;
}

} // namespace

qv_status_t suunto_solution_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                          size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    suunto_solution_parser_t *parser =
        qv_parser_allocate<suunto_solution_parser_t>(context, &suunto_solution_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
