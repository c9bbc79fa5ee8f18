/*
 * Decodes one dive record of this family for the parser interface: the date from the 8-byte
 * logbook entry, the dive time and oxygen fraction from fixed offsets counted back from the
 * record's end, and depth, temperature and deco samples from the 8-byte sample records between the
 * 40-byte head and the 16-byte footer. The model number given at creation picks the year base, the
 * meaning of the interval code and where each sample keeps its temperature and deco fields. Field
 * queries first run the sample walk once through a statistics callback and cache the maximum depth
 * it finds.
 */
#include "backends/oceanic/oceanic_veo250_parser.h"

#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>

namespace {

constexpr unsigned int MODEL_REACTPRO = 0x4247;
constexpr unsigned int MODEL_VEO200 = 0x424B;
constexpr unsigned int MODEL_VEO250 = 0x424C;
constexpr unsigned int MODEL_INSIGHT = 0x425A;
constexpr unsigned int MODEL_REACTPROWHITE = 0x4354;

constexpr size_t ENTRY_SIZE = 8;
constexpr size_t HEAD_SIZE = 40;
constexpr size_t FOOTER_SIZE = 16;
constexpr size_t SAMPLE_SIZE = 8;
// A record shorter than head plus footer has no footer to read and is refused with
// QV_STATUS_DATAFORMAT by the cache and the sample walk.
constexpr size_t MIN_SIZE = HEAD_SIZE + FOOTER_SIZE;
// The low two bits of this byte select the sample interval.
constexpr size_t OFFSET_INTERVAL = 39;

constexpr double FEET = 0.3048; // metres per foot

struct oceanic_veo250_parser_t : qv_parser_t {
    unsigned int model = 0;
    // Set once a sample walk has filled divetime and maxdepth, so later field queries skip the
    // walk; a failed walk leaves it false and the next query tries again.
    bool cached = false;
    unsigned int divetime = 0; // seconds
    double maxdepth = 0.0;     // metres
};

qv_status_t oceanic_veo250_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t oceanic_veo250_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                            void *value);
qv_status_t oceanic_veo250_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                  void *userdata);

constexpr qv_parser_vtable_t oceanic_veo250_parser_vtable = {
    sizeof(oceanic_veo250_parser_t),
    QV_FAMILY_OCEANIC_VEO250,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    oceanic_veo250_parser_get_datetime,
    oceanic_veo250_parser_get_field,
    oceanic_veo250_parser_samples_foreach,
    nullptr, // destroy
};

oceanic_veo250_parser_t *veo250(qv_parser_t *abstract)
{
    return static_cast<oceanic_veo250_parser_t *>(abstract);
}

// The React Pro, its White edition and the Insight keep the temperature
// and the deco fields elsewhere in a sample.
bool reactpro_samples(unsigned int model)
{
    return model == MODEL_REACTPRO || model == MODEL_REACTPROWHITE || model == MODEL_INSIGHT;
}

unsigned int sample_interval(const oceanic_veo250_parser_t *parser)
{
    // Example: code 3 means 2 s on the React Pro and its White edition but 60 s on the other
    // models; code 0 means 15 s and 2 s.
    const unsigned int c = parser->data[OFFSET_INTERVAL] & 3;
    if (parser->model == MODEL_REACTPRO || parser->model == MODEL_REACTPROWHITE) {
        static constexpr unsigned int intervals[] = {15, 30, 60, 2};
        return intervals[c];
    }
    static constexpr unsigned int intervals[] = {2, 15, 30, 60};
    return intervals[c];
}

qv_status_t oceanic_veo250_parser_cache(oceanic_veo250_parser_t *parser)
{
    if (parser->cached)
        return QV_STATUS_SUCCESS;
    if (parser->size < MIN_SIZE)
        return QV_STATUS_DATAFORMAT;

    qv_sample_statistics_t statistics;
    // The walk uses the same samples a caller would receive, with qv_sample_statistics_cb
    // gathering the totals.
    qv_status_t status = oceanic_veo250_parser_samples_foreach(parser, qv_sample_statistics_cb, &statistics);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Only maxdepth is read back by get_field; the dive time field comes from the footer instead.
    parser->divetime = statistics.divetime;
    parser->maxdepth = statistics.maxdepth;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_veo250_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    const oceanic_veo250_parser_t *parser = veo250(abstract);
    const unsigned char *p = parser->data;
    if (parser->size < ENTRY_SIZE)
        return QV_STATUS_DATAFORMAT;

    // The year offset has seven bits: bits 5 to 7 of p[1] become bits 4 to 6, the high nibble of
    // p[5] gives the low four bits, and a per-model base is then added.
    unsigned int year = ((p[1] >> 1) & 0x70) | (p[5] >> 4);
    if (parser->model == MODEL_VEO200 || parser->model == MODEL_VEO250)
        year += 2003;
    else if (parser->model == MODEL_REACTPRO)
        year += 2002;
    else
        year += 2000;

    datetime->year = static_cast<int32_t>(year);
    datetime->month = p[7] >> 4;
    datetime->day = p[1] & 0x1F;
    datetime->hour = p[3];
    datetime->minute = p[2];
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_veo250_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                            void *value)
{
    oceanic_veo250_parser_t *parser = veo250(abstract);
    // Running the cache first also enforces MIN_SIZE, so the footer offsets below, size - 13 and
    // later, always lie inside the record.
    qv_status_t status = oceanic_veo250_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *p = parser->data;
    const size_t size = parser->size;

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = p[size - 13] * 60u + p[size - 12] * 3600u;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = parser->maxdepth;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = 1;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= 1)
            return QV_STATUS_INVALIDARGS;
        const unsigned int oxygen = p[size - 10];
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->helium = 0.0;
        // A stored 32 gives 0.32 oxygen and 0.68 nitrogen; a zero byte is read as air, 0.21.
        gasmix->oxygen = oxygen != 0 ? oxygen / 100.0 : 0.21;
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t oceanic_veo250_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                  void *userdata)
{
    oceanic_veo250_parser_t *parser = veo250(abstract);
    const unsigned char *p = parser->data;
    const size_t size = parser->size;
    if (size < MIN_SIZE)
        return QV_STATUS_DATAFORMAT;

    const bool reactpro = reactpro_samples(parser->model);
    const unsigned int interval = sample_interval(parser);
    // limit drops any tail that is not a whole sample, then the footer: a 100-byte record gives 96
    // - 16 = 80, so samples sit at offsets 40 to 72, five of them; a 56-byte record has none.
    const size_t limit = size / SAMPLE_SIZE * SAMPLE_SIZE - FOOTER_SIZE;

    uint64_t time = 0; // seconds
    for (size_t offset = HEAD_SIZE; offset + SAMPLE_SIZE <= limit; offset += SAMPLE_SIZE) {
        const unsigned char *r = p + offset;
        // An all-zero record is skipped without advancing the time.
        if (qv_array_isequal(r, SAMPLE_SIZE, 0x00))
            continue;

        time += interval;
        // The range check runs in 64 bits, before the narrowing to uint32_t below.
        if (time * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(parser->context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }

        qv_sample_value_t sample = {};
        sample.time = static_cast<uint32_t>(time * 1000);
        callback(QV_SAMPLE_TIME, &sample, userdata);

        sample = {};
        sample.vendor.type = QV_VENDOR_OCEANIC_VEO250;
        sample.vendor.size = SAMPLE_SIZE;
        sample.vendor.data = r;
        callback(QV_SAMPLE_VENDOR, &sample, userdata);

        sample = {};
        // Depth is stored in whole feet: 33 gives about 10.06 m.
        sample.depth = r[2] * FEET;
        callback(QV_SAMPLE_DEPTH, &sample, userdata);

        const unsigned int fahrenheit = reactpro ? r[6] : r[7];
        sample = {};
        // Stored in whole degrees Fahrenheit: 77 gives 25 °C.
        sample.temperature = (static_cast<double>(fahrenheit) - 32.0) * 5.0 / 9.0;
        callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);

        unsigned int minutes = 0, code = 0;
        if (reactpro) {
            // Bits 6 and 7 of r[3] become bits 8 and 9 of the minutes, so r[3] = 0x40 and r[4] =
            // 0x10 give 272 minutes; other models take the low 12 bits of the little-endian word
            // at r[4], whose top nibble is the stop code.
            minutes = r[4] + ((r[3] << 2) & 0x300);
            code = r[7] >> 4;
        } else {
            minutes = qv_array_uint16_le(r + 4) & 0x0FFF;
            code = r[5] >> 4;
        }
        sample = {};
        // Code 0 means no-deco time; otherwise code times 10 ft is the stop depth, so code 2 gives
        // 20 ft or 6.096 m, and minutes is the stop time.
        sample.deco.type = code == 0 ? QV_DECO_NDL : QV_DECO_DECOSTOP;
        sample.deco.time = minutes * 60;
        sample.deco.depth = code * 10 * FEET;
        sample.deco.tts = 0;
        callback(QV_SAMPLE_DECO, &sample, userdata);
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t oceanic_veo250_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                         size_t size, unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The size is not checked here, so a short record fails only when it is decoded.
    oceanic_veo250_parser_t *parser =
        qv_parser_allocate<oceanic_veo250_parser_t>(context, &oceanic_veo250_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    // The model is not validated; an unknown value takes the default year base, interval table and
    // sample layout.
    parser->model = model;
    *out = parser;
    return QV_STATUS_SUCCESS;
}
