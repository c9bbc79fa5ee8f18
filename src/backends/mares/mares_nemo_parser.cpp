/*
 * Decodes one dive record of the Nemo and Puck families. Interpret runs once at creation: it reads
 * the leading length word, classifies the record by its trailer, and checks that the sample count,
 * sample size, header and extra block add up exactly to that length. The resulting layout is
 * stored in the parser. Get_datetime and get_field read the header, which sits just before the
 * optional extra block at the end of the record. Samples_foreach walks the samples that follow the
 * length word, using a scuba or a freedive walker depending on whether the mode byte equals the
 * model's freedive mode.
 */
#include "backends/mares/mares_nemo_parser.h"

#include "backends/mares/mares_common.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/parser-private.h"

namespace {

// Values of the record's mode byte. Both gauge values decode the same way.
constexpr unsigned int AIR = 0;
constexpr unsigned int NITROX = 1;
constexpr unsigned int GAUGE_2 = 2;
constexpr unsigned int GAUGE_3 = 3;

// Scuba samples are spaced 20 s apart, so a scuba dive time is count * 20.
constexpr unsigned int SAMPLE_INTERVAL = 20; // seconds
// Size of a freedive summary entry: a max-depth word, then dive seconds and minutes, then surface
// seconds and minutes.
constexpr unsigned int FREEDIVE_ENTRY = 6;

// Unit constants for imperial tank data: the pascal value of one psi and of one atmosphere, and
// the litre value of one cubic foot.
constexpr double PSI = 6894.757293168361; // pascal
constexpr double ATM = 101325.0;          // pascal
constexpr double CUFT = 28.316846592;     // litres

// Model and freedive_mode are set by create. The other fields are set only by a successful
// interpret, so a length of 0 means the record was never accepted, and every entry point rejects
// that case.
struct mares_nemo_parser_t : qv_parser_t {
    unsigned int model = 0;
    unsigned int freedive_mode = 2;
    unsigned int mode = 0;
    unsigned int length = 0;
    unsigned int samples = 0;
    unsigned int samplesize = 0;
    unsigned int headersize = 0;
    unsigned int extra = 0;
};

qv_status_t mares_nemo_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t mares_nemo_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                        void *value);
qv_status_t mares_nemo_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                              void *userdata);

const qv_parser_vtable_t mares_nemo_parser_vtable = {
    sizeof(mares_nemo_parser_t),
    QV_FAMILY_MARES_NEMO,
    nullptr,                           // set_clock
    nullptr,                           // set_atmospheric
    nullptr,                           // set_density
    mares_nemo_parser_get_datetime,    // get_datetime
    mares_nemo_parser_get_field,       // get_field
    mares_nemo_parser_samples_foreach, // samples_foreach
    nullptr,                           // destroy
};

mares_nemo_parser_t *nemo(qv_parser_t *abstract)
{
    return static_cast<mares_nemo_parser_t *>(abstract);
}

bool is_freedive(const mares_nemo_parser_t *parser)
{
    // The freedive mode value depends on the model, so the same mode byte can mean freedive on one
    // model and not on another.
    return parser->mode == parser->freedive_mode;
}

// Where the header starts.
const unsigned char *header_of(const mares_nemo_parser_t *parser)
{
    // The header is the headersize bytes just before the extra block. For example, a 100-byte
    // record with a 53-byte header and a 12-byte extra block has its header start at 100 - 12 - 53
    // = 35.
    return parser->data + parser->length - parser->extra - parser->headersize;
}

// Checks the record and fills the parser's view of it.
qv_status_t interpret(mares_nemo_parser_t *parser, const unsigned char *data, size_t size)
{
    // Records of 4 bytes or fewer are rejected before any field is read.
    if (size <= 4)
        return QV_STATUS_DATAFORMAT;
    // The first two bytes, little-endian, give the record length, which must fit in size. Bytes
    // beyond the length are left for the freedive profiles.
    const unsigned int length = qv_array_uint16_le(data);
    if (length > size)
        return QV_STATUS_DATAFORMAT;

    unsigned int extra = 0;
    unsigned int samplesize = 2;
    unsigned int count = 0;
    unsigned int mode = 0;
    // An AA BB CC trailer marks a record with an extra tank block. Model 19 stores its count and
    // mode 10 and 8 bytes from the end and uses 3-byte samples with a 7-byte block. Other models
    // store them 15 and 13 bytes from the end and use 5-byte samples with a 12-byte block.
    if (length >= 3 && data[length - 3] == 0xAA && data[length - 2] == 0xBB && data[length - 1] == 0xCC) {
        if (parser->model == 19) {
            if (length < 12)
                return QV_STATUS_DATAFORMAT;
            count = qv_array_uint16_le(data + length - 10);
            mode = data[length - 8];
            samplesize = 3;
            extra = 7;
        } else {
            if (length <= 16)
                return QV_STATUS_DATAFORMAT;
            count = qv_array_uint16_le(data + length - 15);
            mode = data[length - 13];
            samplesize = 5;
            extra = 12;
        }
    } else {
        if (length < 5)
            return QV_STATUS_DATAFORMAT;
        // Without the trailer, the last three bytes of the header hold the sample count and the
        // mode byte.
        count = qv_array_uint16_le(data + length - 3);
        mode = data[length - 1];
    }

    // A freedive record always uses a 28-byte header and 6-byte entries, overriding the sample
    // size chosen from the trailer.
    unsigned int headersize = 53;
    if (mode == parser->freedive_mode) {
        samplesize = FREEDIVE_ENTRY;
        headersize = 28;
    }
    // The sum is computed in 64 bits so a large count cannot wrap. For example, a plain scuba
    // record with 10 samples must be exactly 10 * 2 + 2 + 0 + 53 = 75 bytes long.
    if (static_cast<uint64_t>(count) * samplesize + 2 + extra + headersize != length)
        return QV_STATUS_DATAFORMAT;

    // These fields are written only after every check has passed, so a rejected record leaves the
    // parser with a length of 0.
    parser->mode = mode;
    parser->length = length;
    parser->samples = count;
    parser->samplesize = samplesize;
    parser->headersize = headersize;
    parser->extra = extra;
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_nemo_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    mares_nemo_parser_t *parser = nemo(abstract);
    if (parser->length == 0)
        return QV_STATUS_DATAFORMAT;
    // The date lies 8 bytes before the header end: year since 2000, month, day, hour and minute. A
    // year byte of 15 gives 2015. Seconds are set to 0 and no timezone is given.
    const unsigned char *p = header_of(parser) + parser->headersize - 8;
    datetime->year = p[0] + 2000;
    datetime->month = p[1];
    datetime->day = p[2];
    datetime->hour = p[3];
    datetime->minute = p[4];
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_nemo_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                        void *value)
{
    mares_nemo_parser_t *parser = nemo(abstract);
    if (parser->length == 0)
        return QV_STATUS_DATAFORMAT;
    const unsigned char *header = header_of(parser);
    const unsigned char *extra = parser->data + parser->length - parser->extra;
    const bool gauge = parser->mode == GAUGE_2 || parser->mode == GAUGE_3;

    if (is_freedive(parser)) {
        switch (type) {
        case QV_FIELD_DIVETIME: {
            unsigned int divetime = 0;
            // The freedive dive time is the sum of every entry's breath-hold time in seconds, with
            // surface intervals excluded. For example, entry bytes 30 and 1 give 30 + 60 = 90 s.
            for (unsigned int i = 0; i < parser->samples; ++i) {
                const unsigned char *entry = parser->data + 2 + i * FREEDIVE_ENTRY;
                divetime += entry[2] + entry[3] * 60;
            }
            *static_cast<unsigned int *>(value) = divetime;
            return QV_STATUS_SUCCESS;
        }
        case QV_FIELD_MAXDEPTH:
            *static_cast<double *>(value) = qv_array_uint16_le(header + 18) / 10.0;
            return QV_STATUS_SUCCESS;
        case QV_FIELD_GASMIX_COUNT:
            *static_cast<unsigned int *>(value) = 0;
            return QV_STATUS_SUCCESS;
        case QV_FIELD_TEMPERATURE_MINIMUM:
            *static_cast<double *>(value) = static_cast<signed char>(header[17]);
            return QV_STATUS_SUCCESS;
        case QV_FIELD_DIVEMODE:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_FREEDIVE;
            return QV_STATUS_SUCCESS;
        default:
            return QV_STATUS_UNSUPPORTED;
        }
    }

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = parser->samples * SAMPLE_INTERVAL;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_le(header + 43) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = (parser->mode == AIR || parser->mode == NITROX) ? 1 : 0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (parser->mode != AIR && parser->mode != NITROX)
            return QV_STATUS_UNSUPPORTED;
        if (index != 0)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->oxygen = parser->mode == NITROX ? header[10] / 100.0 : 0.21;
        gasmix->helium = 0.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = static_cast<signed char>(header[42]);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = parser->extra != 0 ? 1 : 0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        if (parser->extra == 0 || index != 0)
            return QV_STATUS_INVALIDARGS;
        auto *tank = static_cast<qv_tank_t *>(value);
        // Gauge dives link the tank to no gas mix. Other dives link it to mix 0.
        tank->gasmix = gauge ? QV_GASMIX_UNKNOWN : 0;
        tank->usage = QV_USAGE_NONE;
        if (parser->extra == 12) {
            const unsigned int volume = qv_array_uint16_le(extra + 0);
            const unsigned int workpressure = qv_array_uint16_le(extra + 2);
            // A working pressure of 0xFFFF marks a metric tank whose volume is in tenths of a
            // litre. A working pressure of 0 is rejected, since the imperial formula would divide
            // by it.
            if (workpressure == 0xFFFF) {
                tank->type = QV_TANKVOLUME_METRIC;
                tank->volume = volume / 10.0;
                tank->workpressure = 0.0;
            } else if (workpressure == 0) {
                return QV_STATUS_DATAFORMAT;
            } else {
                tank->type = QV_TANKVOLUME_IMPERIAL;
                // The imperial working pressure is in psi. The volume in cubic feet at that
                // pressure is converted to water volume in litres. For example, 80 at 3000 psi
                // gives 206.8 bar, and 80 * 28.317 / 204.1 ≈ 11.1 L.
                tank->workpressure = workpressure * PSI / 100000.0;
                tank->volume = volume * CUFT / (workpressure * PSI / ATM);
            }
            // The 12-byte block stores begin and end pressures in hundredths of a bar. The 7-byte
            // block's pressures are taken as stored, without scaling.
            tank->beginpressure = qv_array_uint16_le(extra + 4) / 100.0;
            tank->endpressure = qv_array_uint16_le(extra + 6) / 100.0;
        } else {
            tank->type = QV_TANKVOLUME_NONE;
            tank->volume = 0.0;
            tank->workpressure = 0.0;
            tank->beginpressure = qv_array_uint16_le(extra + 0);
            tank->endpressure = qv_array_uint16_le(extra + 2);
        }
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE:
        if (parser->mode == AIR || parser->mode == NITROX)
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_OC;
        else if (gauge)
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_GAUGE;
        else
            return QV_STATUS_DATAFORMAT;
        return QV_STATUS_SUCCESS;
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

void emit(qv_sample_callback_t callback, void *userdata, qv_sample_type_t type, const qv_sample_value_t &value)
{
    callback(type, &value, userdata);
}

qv_status_t foreach_scuba(mares_nemo_parser_t *parser, qv_sample_callback_t callback, void *userdata)
{
    const unsigned char *data = parser->data;
    const bool gauge = parser->mode == GAUGE_2 || parser->mode == GAUGE_3;
    const unsigned char *extra = data + parser->length - parser->extra;
    // For 12-byte blocks, the running tank pressure starts at the stored begin pressure, in
    // hundredths of a bar.
    unsigned int pressure = parser->extra == 12 ? qv_array_uint16_le(extra + 4) : 0;

    unsigned int time = 0;
    for (unsigned int i = 0; i < parser->samples; ++i) {
        const unsigned char *s = data + 2 + i * parser->samplesize;
        // Each sample word holds depth in decimetres in its low 11 bits, deco in bit 12, ceiling
        // in bit 13 and an alarm level in bits 14–15. The alarm level is reported as the ascent
        // event's value.
        const unsigned int word = qv_array_uint16_le(s);
        const unsigned int depth = word & 0x07FF;
        const bool deco = (word >> 12) & 0x01;
        const bool ceiling = (word >> 13) & 0x01;
        const unsigned int alarms = (word >> 14) & 0x03;

        qv_sample_value_t v = {};
        // Time is advanced before emitting, so the first sample is at 20 s, not 0.
        time += SAMPLE_INTERVAL;
        v.time = time * 1000;
        emit(callback, userdata, QV_SAMPLE_TIME, v);
        v = {};
        v.depth = depth / 10.0;
        emit(callback, userdata, QV_SAMPLE_DEPTH, v);
        // The gas switch to mix 0 is emitted once, at the first sample, and never for gauge dives.
        if (i == 0 && !gauge) {
            v = {};
            v.gasmix = 0;
            emit(callback, userdata, QV_SAMPLE_GASMIX, v);
        }
        if (alarms != 0) {
            v = {};
            v.event.type = QV_SAMPLE_EVENT_ASCENT;
            v.event.value = alarms;
            emit(callback, userdata, QV_SAMPLE_EVENT, v);
        }
        if (ceiling) {
            v = {};
            v.event.type = QV_SAMPLE_EVENT_CEILING;
            emit(callback, userdata, QV_SAMPLE_EVENT, v);
        }
        v = {};
        v.deco.type = deco ? QV_DECO_DECOSTOP : QV_DECO_NDL;
        emit(callback, userdata, QV_SAMPLE_DECO, v);

        // The 3-byte samples carry the pressure directly in their third byte.
        if (parser->samplesize == 3) {
            v = {};
            v.pressure.tank = 0;
            v.pressure.value = s[2];
            emit(callback, userdata, QV_SAMPLE_PRESSURE, v);
        } else if (parser->samplesize == 5 && (i + 1) % 3 == 0) {
            const unsigned int drop = s[2] * 100;
            pressure = pressure > drop ? pressure - drop : 0;
            v = {};
            v.pressure.tank = 0;
            v.pressure.value = pressure / 100.0;
            emit(callback, userdata, QV_SAMPLE_PRESSURE, v);
        }
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t foreach_freedive(mares_nemo_parser_t *parser, qv_sample_callback_t callback, void *userdata)
{
    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    // Profile samples are 1 s apart for model 18 and 4 s apart otherwise.
    const unsigned int resolution = parser->model == 18 ? 1 : 4;
    // Depth profiles exist only when the buffer extends past the record length. They are read in
    // order from the record's end, one zero-terminated run of depth words per entry.
    const bool profiles = size > parser->length;

    uint64_t time = 0; // seconds
    size_t offset = parser->length;
    for (unsigned int i = 0; i < parser->samples; ++i) {
        const unsigned char *entry = data + 2 + i * FREEDIVE_ENTRY;
        const unsigned int maxdepth = qv_array_uint16_le(entry);
        const unsigned int divetime = entry[2] + entry[3] * 60;
        const unsigned int surftime = entry[4] + entry[5] * 60;

        qv_sample_value_t v = {};
        // Each breath-hold starts with its surface interval, then a depth-0 point at the surface.
        time += surftime;
        v.time = static_cast<uint32_t>(time * 1000);
        emit(callback, userdata, QV_SAMPLE_TIME, v);
        v = {};
        v.depth = 0.0;
        emit(callback, userdata, QV_SAMPLE_DEPTH, v);

        const uint64_t end = time + divetime;
        // Without profiles, each breath-hold becomes two points: the surface at its start and its
        // maximum depth at its end.
        if (!profiles) {
            time = end;
            v = {};
            v.time = static_cast<uint32_t>(time * 1000);
            emit(callback, userdata, QV_SAMPLE_TIME, v);
            v = {};
            v.depth = maxdepth / 10.0;
            emit(callback, userdata, QV_SAMPLE_DEPTH, v);
            continue;
        }

        // The expected count matches the resolution: the full dive time for model 18, otherwise
        // the dive time divided by 4 and rounded up. For example, 30 s gives 8 samples.
        const unsigned int expected = parser->model == 18 ? divetime : (divetime + 3) / 4;
        unsigned int count = 0;
        for (;;) {
            // Running out of bytes before the terminating zero word means the profiles do not
            // match the entries.
            if (offset + 2 > size) {
                QV_ERROR(parser->context, "Unexpected number of samples.");
                return QV_STATUS_DATAFORMAT;
            }
            const unsigned int depth = qv_array_uint16_le(data + offset);
            offset += 2;
            if (depth == 0)
                break;
            // Time advances by one resolution step but is clamped at the dive's end, so the last
            // 4-second step of a 30 s dive lands at 30 s, not 32 s.
            time = time + resolution < end ? time + resolution : end;
            v = {};
            v.time = static_cast<uint32_t>(time * 1000);
            emit(callback, userdata, QV_SAMPLE_TIME, v);
            v = {};
            v.depth = depth / 10.0;
            emit(callback, userdata, QV_SAMPLE_DEPTH, v);
            count++;
        }
        if (count != expected) {
            QV_ERROR(parser->context, "Unexpected number of samples.");
            return QV_STATUS_DATAFORMAT;
        }
        // The end time is restored after the profile loop so the next surface interval counts from
        // the end of this dive.
        time = end;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_nemo_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                              void *userdata)
{
    mares_nemo_parser_t *parser = nemo(abstract);
    if (parser->length == 0)
        return QV_STATUS_DATAFORMAT;
    // Time is accumulated in 64-bit seconds and converted to milliseconds only when emitted, cast
    // to 32 bits.
    return is_freedive(parser) ? foreach_freedive(parser, callback, userdata)
                               : foreach_scuba(parser, callback, userdata);
}

} // namespace

qv_status_t mares_nemo_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                     size_t size, unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    mares_nemo_parser_t *parser =
        qv_parser_allocate<mares_nemo_parser_t>(context, &mares_nemo_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;
    parser->model = model;
    // The freedive mode must be known before interpret runs, because it picks the header and entry
    // sizes.
    parser->freedive_mode = mares_common_freedive_mode(model);
    // Any interpret failure frees the parser and is reported as DATAFORMAT.
    if (interpret(parser, parser->data, parser->size) != QV_STATUS_SUCCESS) {
        qv_parser_deallocate(parser);
        return QV_STATUS_DATAFORMAT;
    }
    *out = parser;
    return QV_STATUS_SUCCESS;
}
