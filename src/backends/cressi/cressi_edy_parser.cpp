#include "backends/cressi/cressi_edy_parser.h"

#include "backends/cressi/cressi_edy.h"
#include "core/parser-private.h"

#include <cstdint>

namespace {

constexpr size_t HEADER_SIZE = 32;

// Nibble offsets of the header fields.
struct cressi_edy_parser_layout_t {
    unsigned int datetime_y;  // 2 digits
    unsigned int datetime_md; // 1 digit month, 2 digits day
    unsigned int datetime_hm; // 2 digits hour, 2 digits minute
    unsigned int avgdepth;    // 3 digits, 0.1 m
    unsigned int maxdepth;    // 3 digits, 0.1 m
    unsigned int temperature; // 3 digits, 0.1 degrees Celsius
    unsigned int divetime;    // 3 digits
    unsigned int gasmix;      // 2 digits, further mixes 2 nibbles lower each
    unsigned int ngasmixes;
};

constexpr cressi_edy_parser_layout_t archimede_layout = {2, 5, 25, 22, 9, 45, 29, 43, 1};
constexpr cressi_edy_parser_layout_t edy_layout = {8, 10, 28, 1, 5, 22, 25, 46, 3};

// Every field must lie inside the header: the highest nibble read is
// below 2 * HEADER_SIZE.
constexpr bool fits(const cressi_edy_parser_layout_t &l)
{
    const unsigned int ends[] = {l.datetime_y + 2, l.datetime_md + 3, l.datetime_hm + 4, l.avgdepth + 3,
                                 l.maxdepth + 3,   l.temperature + 3, l.divetime + 3,    l.gasmix + 2};
    for (unsigned int end : ends) {
        if (end > 2 * HEADER_SIZE)
            return false;
    }
    return l.gasmix >= 2 * (l.ngasmixes - 1);
}
static_assert(fits(archimede_layout) && fits(edy_layout));

struct cressi_edy_parser_t : qv_parser_t {
    unsigned int model = 0;
    const cressi_edy_parser_layout_t *layout = &edy_layout;
};

qv_status_t cressi_edy_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t cressi_edy_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                        void *value);
qv_status_t cressi_edy_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                              void *userdata);

constexpr qv_parser_vtable_t cressi_edy_parser_vtable = {
    sizeof(cressi_edy_parser_t),
    QV_FAMILY_CRESSI_EDY,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    cressi_edy_parser_get_datetime,
    cressi_edy_parser_get_field,
    cressi_edy_parser_samples_foreach,
    nullptr, // destroy
};

cressi_edy_parser_t *edy(qv_parser_t *abstract)
{
    return static_cast<cressi_edy_parser_t *>(abstract);
}

// Nibble n: the high half of byte n / 2 for even n, the low half for odd n.
unsigned int nibble(const unsigned char *data, unsigned int n)
{
    const unsigned char byte = data[n / 2];
    return n % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

// The decimal number of the k nibbles from offset n, most significant first.
unsigned int digits(const unsigned char *data, unsigned int n, unsigned int k)
{
    unsigned int value = 0;
    for (unsigned int i = 0; i < k; ++i)
        value = value * 10 + nibble(data, n + i);
    return value;
}

// The number of mix slots before the first whose first oxygen nibble is 0xF.
unsigned int gasmix_count(const cressi_edy_parser_t *parser)
{
    const cressi_edy_parser_layout_t &l = *parser->layout;
    unsigned int count = 0;
    while (count < l.ngasmixes && nibble(parser->data, l.gasmix - 2 * count) != 0x0F)
        count++;
    return count;
}

qv_status_t cressi_edy_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    cressi_edy_parser_t *parser = edy(abstract);
    if (abstract->size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    const unsigned char *data = abstract->data;
    const cressi_edy_parser_layout_t &l = *parser->layout;
    datetime->year = static_cast<int32_t>(2000 + digits(data, l.datetime_y, 2));
    datetime->month = static_cast<int32_t>(digits(data, l.datetime_md, 1));
    datetime->day = static_cast<int32_t>(digits(data, l.datetime_md + 1, 2));
    datetime->hour = static_cast<int32_t>(digits(data, l.datetime_hm, 2));
    datetime->minute = static_cast<int32_t>(digits(data, l.datetime_hm + 2, 2));
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t cressi_edy_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                        void *value)
{
    cressi_edy_parser_t *parser = edy(abstract);
    if (abstract->size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    const unsigned char *data = abstract->data;
    const cressi_edy_parser_layout_t &l = *parser->layout;

    switch (type) {
    case QV_FIELD_DIVETIME: {
        unsigned int divetime;
        if (parser->model == CRESSI_EDY_MODEL_EDY)
            divetime = nibble(data, l.divetime) * 60 + nibble(data, l.divetime + 1) * 10 +
                       nibble(data, l.divetime + 2);
        else
            divetime = digits(data, l.divetime, 3) * 60;
        *static_cast<unsigned int *>(value) = divetime;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = digits(data, l.maxdepth, 3) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_AVGDEPTH:
        *static_cast<double *>(value) = digits(data, l.avgdepth, 3) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = gasmix_count(parser);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= gasmix_count(parser))
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->oxygen = digits(data, l.gasmix - 2 * index, 2) / 100.0;
        gasmix->helium = 0.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = digits(data, l.temperature, 3) / 10.0;
        return QV_STATUS_SUCCESS;
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t cressi_edy_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                              void *userdata)
{
    cressi_edy_parser_t *parser = edy(abstract);
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;
    if (size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    unsigned int interval = 30;
    if (parser->model == CRESSI_EDY_MODEL_EDY)
        interval = 1;
    else if (parser->model == CRESSI_EDY_MODEL_IQ700)
        interval = (data[0x07] & 0x40) ? 15 : 30;

    const unsigned int ngasmixes = gasmix_count(parser);

    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) { callback(type, &sample, userdata); };

    if (size <= HEADER_SIZE + 1)
        return QV_STATUS_SUCCESS;

    uint64_t time = 0; // seconds
    unsigned int previous = 0xFFFFFFFF;
    size_t offset = HEADER_SIZE;
    while (offset + 2 <= size) {
        if (data[offset] == 0xFF)
            break;

        time += interval;
        if (time * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(abstract->context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }
        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(time * 1000);
        emit(QV_SAMPLE_TIME, sample);

        const unsigned int depth =
            (data[offset] & 0x0F) * 100 + (data[offset + 1] >> 4) * 10 + (data[offset + 1] & 0x0F);
        sample = {};
        sample.depth = depth / 10.0;
        emit(QV_SAMPLE_DEPTH, sample);

        if (ngasmixes != 0) {
            unsigned int mix = 0;
            if (parser->model != CRESSI_EDY_MODEL_ARCHIMEDE && parser->model != CRESSI_EDY_MODEL_IQ700) {
                mix = (data[offset] >> 5) & 0x03;
                if (mix >= ngasmixes) {
                    QV_ERROR(abstract->context, "Invalid gas mix index.");
                    return QV_STATUS_DATAFORMAT;
                }
            }
            if (mix != previous) {
                sample = {};
                sample.gasmix = mix;
                emit(QV_SAMPLE_GASMIX, sample);
                previous = mix;
            }
        }

        offset += (data[offset] & 0x80) ? 6 : 2;
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t cressi_edy_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                     size_t size, unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    cressi_edy_parser_t *parser = qv_parser_allocate<cressi_edy_parser_t>(context, &cressi_edy_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    parser->model = model;
    parser->layout = model == CRESSI_EDY_MODEL_ARCHIMEDE ? &archimede_layout : &edy_layout;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
