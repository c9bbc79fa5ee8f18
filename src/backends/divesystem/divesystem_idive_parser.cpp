/*
 * Parses one downloaded dive of this family: a fixed header followed by fixed-size sample records,
 * with both sizes chosen from the model number given at creation and, for records, from the
 * header's firmware number and the data length. A single walk over the records fills a cache in
 * the parser (dive time, maximum depth, gas mixes, tanks, dive mode, algorithm, gradient factors)
 * and, when given a callback, also delivers the samples. get_field runs that walk without a
 * callback on its first call, so fields may be asked for before or after samples_foreach.
 * get_datetime reads only the header.
 */
#include "backends/divesystem/divesystem_idive_parser.h"

#include <libquivelmarine/datetime.h>

#include "backends/divesystem/divesystem_idive.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/parser-private.h"

#include <array>
#include <cstdint>

namespace {

// Header layout.
constexpr size_t OFFSET_NSAMPLES = 1;
// Start time in seconds since the device epoch, the same bytes the fingerprint uses; get_datetime
// adds DIVESYSTEM_IDIVE_EPOCH to it.
constexpr size_t OFFSET_START = 7;
constexpr size_t OFFSET_ATMOSPHERIC = 11;
constexpr size_t OFFSET_WATER = 34;
// The 32-bit firmware number ends at byte 46 on the iX3M and at byte 50 on the iDive, so it always
// lies inside the header that was size-checked.
constexpr size_t OFFSET_FIRMWARE_IX3M = 42;
constexpr size_t OFFSET_FIRMWARE_IDIVE = 46;
// Read only for iX3M headers with firmware above DIVESYSTEM_IDIVE_FIRMWARE_LIMIT.
constexpr size_t OFFSET_TIMEZONE = 48;

// Record layout.
constexpr size_t REC_TIME = 2;
constexpr size_t REC_DEPTH = 6;
constexpr size_t REC_TEMPERATURE = 8;
constexpr size_t REC_OXYGEN = 10;
constexpr size_t REC_HELIUM = 11;
constexpr size_t REC_ALGORITHM = 14;
constexpr size_t REC_GF_HIGH = 15;
constexpr size_t REC_GF_LOW = 16;
constexpr size_t REC_DIVEMODE = 18;
constexpr size_t REC_SETPOINT = 19;
constexpr size_t REC_STOPDEPTH = 21;
// REC_STOPTIME and REC_TTS_OLD share offset 23; the firmware number decides which meaning the word
// has.
constexpr size_t REC_STOPTIME = 23;        // newer firmware
constexpr size_t REC_TTS_NEW = 25;         // newer firmware
constexpr size_t REC_TTS_OLD = 23;         // older firmware
constexpr size_t REC_CNS = 29;
// Position records reuse bytes 40 to 51; they are handled and skipped before any other record
// offset is read, so these do not clash with REC_TRANSMITTER.
constexpr size_t REC_ALTITUDE = 40;        // position records
constexpr size_t REC_LONGITUDE = 44;       // position records
constexpr size_t REC_LATITUDE = 48;        // position records
constexpr size_t REC_TRANSMITTER = 47;     // 64-byte records
constexpr size_t REC_PRESSURE = 49;        // 64-byte records
constexpr size_t REC_HEADING = 50;         // 64-byte records
constexpr size_t REC_WORD = 52;            // iX3M records

// Value of the word at REC_WORD that marks a record as a position record rather than a sample.
constexpr unsigned int RECORD_POSITION = 1;
// Both bits must be set in the word at REC_WORD for the pressure byte to gain 256.
constexpr unsigned int PRESSURE_HIGH_BITS = 0x8020;

// Fixed capacities; a dive that needs more ends the walk with QV_STATUS_DATAFORMAT.
constexpr unsigned int NGASMIXES = 8;
constexpr unsigned int NTANKS = 10;

// Oxygen and helium in percent, as stored; get_field divides them by 100.
struct gasmix {
    unsigned int oxygen;
    unsigned int helium;
};

// id is the transmitter number from the low four flag bits; begin is its first nonzero reading and
// end its latest reading.
struct tank {
    unsigned int id;
    unsigned int begin;
    unsigned int end;
};

struct divesystem_idive_parser_t : qv_parser_t {
    unsigned int model = 0;
    // Filled by the walk over the samples.
    bool cached = false;
    unsigned int divetime = 0;
    unsigned int maxdepth = 0; // tenths of a metre
    unsigned int ngasmixes = 0;
    std::array<gasmix, NGASMIXES> gasmixes{};
    unsigned int ntanks = 0;
    std::array<tank, NTANKS> tanks{};
    // True once at least one non-position record was seen; the dive mode and deco model fields
    // need it.
    bool have_records = false;
    unsigned int divemode = 0;
    unsigned int algorithm = 0;
    unsigned int gf_high = 0;
    unsigned int gf_low = 0;
};

qv_status_t divesystem_idive_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t divesystem_idive_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                              void *value);
qv_status_t divesystem_idive_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                    void *userdata);

constexpr qv_parser_vtable_t divesystem_idive_parser_vtable = {
    sizeof(divesystem_idive_parser_t),
    QV_FAMILY_DIVESYSTEM_IDIVE,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    divesystem_idive_parser_get_datetime,
    divesystem_idive_parser_get_field,
    divesystem_idive_parser_samples_foreach,
    nullptr, // destroy
};

// Models above the generation limit, for example 33, are the iX3M generation.
bool is_ix3m(const divesystem_idive_parser_t *parser)
{
    return parser->model > DIVESYSTEM_IDIVE_GENERATION_LIMIT;
}

size_t header_size(const divesystem_idive_parser_t *parser)
{
    return is_ix3m(parser) ? DIVESYSTEM_IX3M_HEADER_SIZE : DIVESYSTEM_IDIVE_HEADER_SIZE;
}

unsigned int header_firmware(const divesystem_idive_parser_t *parser)
{
    return qv_array_uint32_le(parser->data + (is_ix3m(parser) ? OFFSET_FIRMWARE_IX3M : OFFSET_FIRMWARE_IDIVE));
}

// The iDive always uses 42-byte records. An iX3M uses 64 bytes when the firmware is above the
// limit, or when the data length exactly fits 64-byte records. Example: 10 samples and firmware
// under the limit give 64 bytes at size 694 (54 + 640) and 54 bytes at size 594.
size_t record_size(const divesystem_idive_parser_t *parser)
{
    if (!is_ix3m(parser))
        return DIVESYSTEM_IDIVE_SAMPLE_SIZE;
    const size_t nsamples = qv_array_uint16_le(parser->data + OFFSET_NSAMPLES);
    if (header_firmware(parser) > DIVESYSTEM_IDIVE_FIRMWARE_LIMIT ||
        DIVESYSTEM_IX3M_HEADER_SIZE + nsamples * DIVESYSTEM_IX3M_APOS4_SAMPLE_SIZE == parser->size)
        return DIVESYSTEM_IX3M_APOS4_SAMPLE_SIZE;
    return DIVESYSTEM_IX3M_SAMPLE_SIZE;
}

// Reinterprets the bytes as signed, so coordinates and altitude can be negative.
int32_t int32_le(const unsigned char *p)
{
    return static_cast<int32_t>(qv_array_uint32_le(p));
}

// The one walk over the records: fills the cache, and with a callback also
// delivers the samples.
qv_status_t divesystem_idive_parser_walk(divesystem_idive_parser_t *parser, qv_sample_callback_t callback,
                                         void *userdata)
{
    qv_context_t *context = parser->context;
    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    const size_t hsize = header_size(parser);
    // Repeated here because the walk reads header bytes before any record.
    if (size < hsize) {
        QV_ERROR(context, "Dive data shorter than its header.");
        return QV_STATUS_DATAFORMAT;
    }

    const bool ix3m = is_ix3m(parser);
    const unsigned int firmware = header_firmware(parser);
    // Selects the later stop-time and TTS layout.
    const bool newer = firmware > DIVESYSTEM_IDIVE_FIRMWARE_LIMIT;
    const size_t rsize = record_size(parser);
    // Prints the number as groups of decimal digits: 40012345 shows as 4.0.12/345.
    if (callback != nullptr)
        QV_DEBUG(context, "Device: firmware=%u.%u.%u/%u", firmware / 10000000, (firmware / 100000) % 100,
                 (firmware / 1000) % 100, firmware % 1000);

    // Lets the same loop serve the cache-only pass made by get_field.
    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    unsigned int divetime = 0;
    unsigned int maxdepth = 0;
    unsigned int ngasmixes = 0;
    std::array<gasmix, NGASMIXES> gasmixes{};
    unsigned int ntanks = 0;
    std::array<tank, NTANKS> tanks{};
    // True until the first non-position record; it gates the time-order check and the capture of
    // mode, algorithm and gradient factors.
    bool first = true;
    unsigned int previous_time = 0;
    unsigned int divemode = 0, algorithm = 0, gf_high = 0, gf_low = 0;
    // -1 forces a gas mix sample on the first record.
    int current_mix = -1;
    // Bearing is suppressed until a nonzero heading appears; after that, every value except 0xFFFF
    // is delivered.
    bool heading_seen = false;
    bool have_position = false;
    qv_location_t location{};

    // Steps over whole records only; trailing bytes shorter than a record are ignored (e.g. 130
    // bytes after the header with 64-byte records gives two records).
    for (size_t offset = hsize; offset + rsize <= size; offset += rsize) {
        const unsigned char *rec = data + offset;

        // A position record adds no time; its location is held and delivered after the next
        // regular record's other samples. A position record at the very end is never delivered.
        if (ix3m && qv_array_uint16_le(rec + REC_WORD) == RECORD_POSITION) {
            location.altitude = int32_le(rec + REC_ALTITUDE) / 1000.0;
            location.longitude = int32_le(rec + REC_LONGITUDE) / 10000000.0;
            location.latitude = int32_le(rec + REC_LATITUDE) / 10000000.0;
            have_position = true;
            continue;
        }

        const unsigned int time = qv_array_uint32_le(rec + REC_TIME);
        // Times must strictly increase; an equal timestamp also fails.
        if (!first && time <= previous_time) {
            QV_ERROR(context, "Timestamp moved backwards (%u %u).", time, previous_time);
            return QV_STATUS_DATAFORMAT;
        }
        previous_time = time;

        qv_sample_value_t sample{};
        // Record time is in seconds; the sample wants milliseconds.
        sample.time = time * 1000u;
        emit(QV_SAMPLE_TIME, sample);

        // Tenths of a metre: 123 gives 12.3 m.
        const unsigned int depth = qv_array_uint16_le(rec + REC_DEPTH);
        if (depth > maxdepth)
            maxdepth = depth;
        sample = {};
        sample.depth = depth / 10.0;
        emit(QV_SAMPLE_DEPTH, sample);

        sample = {};
        // Signed tenths: 0xFFF6 gives -1.0.
        sample.temperature = static_cast<int16_t>(qv_array_uint16_le(rec + REC_TEMPERATURE)) / 10.0;
        emit(QV_SAMPLE_TEMPERATURE, sample);

        const unsigned int mode = rec[REC_DIVEMODE];
        const unsigned int algo = rec[REC_ALGORITHM];
        // Mode, algorithm and gradient factors come from the first regular record only; later
        // changes are warned about during a sample pass but never update the cache.
        if (first) {
            divemode = mode;
            algorithm = algo;
            gf_high = rec[REC_GF_HIGH];
            gf_low = rec[REC_GF_LOW];
        } else {
            if (mode != divemode && callback != nullptr)
                QV_WARNING(context, "Dive mode changed from %02x to %02x.", divemode, mode);
            if (algo != algorithm && callback != nullptr)
                QV_WARNING(context, "Deco algorithm changed from %02x to %02x.", algorithm, algo);
        }

        // Modes 1 and 2 (SCR and CCR in get_field's table) carry a setpoint in thousandths: 1300
        // gives 1.3.
        if (mode == 1 || mode == 2) {
            sample = {};
            sample.setpoint = qv_array_uint16_le(rec + REC_SETPOINT) / 1000.0;
            emit(QV_SAMPLE_SETPOINT, sample);
        }

        const unsigned int oxygen = rec[REC_OXYGEN];
        const unsigned int helium = rec[REC_HELIUM];
        // A gas mix sample is sent only when the mix differs from the current one; a mix seen
        // before keeps its first index, so switching back reuses it.
        if (current_mix < 0 || gasmixes[static_cast<unsigned int>(current_mix)].oxygen != oxygen ||
            gasmixes[static_cast<unsigned int>(current_mix)].helium != helium) {
            unsigned int index = 0;
            while (index < ngasmixes && (gasmixes[index].oxygen != oxygen || gasmixes[index].helium != helium))
                index++;
            if (index == ngasmixes) {
                // The ninth distinct mix fails the whole walk.
                if (ngasmixes >= NGASMIXES) {
                    QV_ERROR(context, "Maximum number of gas mixes reached.");
                    return QV_STATUS_DATAFORMAT;
                }
                gasmixes[ngasmixes++] = {oxygen, helium};
            }
            current_mix = static_cast<int>(index);
            sample = {};
            sample.gasmix = index;
            emit(QV_SAMPLE_GASMIX, sample);
        }

        const unsigned int stopdepth = qv_array_uint16_le(rec + REC_STOPDEPTH);
        // Older firmware has no stop time, so it is reported as 0.
        const unsigned int stoptime = newer ? qv_array_uint16_le(rec + REC_STOPTIME) : 0;
        const unsigned int tts = qv_array_uint16_le(rec + (newer ? REC_TTS_NEW : REC_TTS_OLD));
        sample = {};
        // A zero stop depth means no stop: the TTS word is reported as the NDL time.
        if (stopdepth == 0) {
            sample.deco.type = QV_DECO_NDL;
            sample.deco.time = tts;
        } else {
            sample.deco.type = QV_DECO_DECOSTOP;
            sample.deco.depth = stopdepth / 10.0;
            sample.deco.time = stoptime;
            sample.deco.tts = tts;
        }
        emit(QV_SAMPLE_DECO, sample);

        sample = {};
        // Hundredths: 4500 gives 45.
        sample.cns = qv_array_uint16_le(rec + REC_CNS) / 100.0;
        emit(QV_SAMPLE_CNS, sample);

        // Only 64-byte records carry transmitter, pressure and heading bytes.
        if (rsize == DIVESYSTEM_IX3M_APOS4_SAMPLE_SIZE) {
            const unsigned int flags = rec[REC_TRANSMITTER];
            // With bit 0x80 set the record has no pressure data; 0x40 marks a transmitter event
            // instead of a reading.
            if ((flags & 0x80) == 0) {
                if (flags & 0x40) {
                    sample = {};
                    sample.event.type = QV_SAMPLE_EVENT_TRANSMITTER;
                    emit(QV_SAMPLE_EVENT, sample);
                } else {
                    const unsigned int id = flags & 0x0F;
                    // Example: byte 100 with both high bits set and flag 0x20 gives (100 + 256) *
                    // 2 = 712.
                    unsigned int pressure = rec[REC_PRESSURE];
                    if ((qv_array_uint16_le(rec + REC_WORD) & PRESSURE_HIGH_BITS) == PRESSURE_HIGH_BITS)
                        pressure += 256;
                    if (flags & 0x20)
                        pressure *= 2;
                    unsigned int index = 0;
                    // Tank indexes follow the order in which transmitters first appear, not their
                    // ids.
                    while (index < ntanks && tanks[index].id != id)
                        index++;
                    // A zero reading from an unknown transmitter creates no tank and sends no
                    // sample, so begin is always a nonzero reading; a known tank takes every
                    // reading, zero included, as its end.
                    if (index == ntanks && pressure != 0) {
                        if (ntanks >= NTANKS) {
                            QV_ERROR(context, "Maximum number of tanks reached.");
                            return QV_STATUS_DATAFORMAT;
                        }
                        tanks[ntanks++] = {id, pressure, pressure};
                    }
                    if (index < ntanks) {
                        tanks[index].end = pressure;
                        sample = {};
                        sample.pressure.tank = index;
                        sample.pressure.value = pressure;
                        emit(QV_SAMPLE_PRESSURE, sample);
                    }
                }
            }

            const unsigned int heading = qv_array_uint16_le(rec + REC_HEADING);
            if (heading != 0)
                heading_seen = true;
            if (heading_seen && heading != 0xFFFF) {
                sample = {};
                sample.bearing = heading;
                emit(QV_SAMPLE_BEARING, sample);
            }
        }

        if (have_position) {
            sample = {};
            sample.location = location;
            emit(QV_SAMPLE_LOCATION, sample);
            have_position = false;
        }

        // The dive time is the time of the last regular record.
        divetime = time;
        first = false;
    }

    // The cache is written only here, after the whole loop succeeded.
    parser->divetime = divetime;
    parser->maxdepth = maxdepth;
    parser->ngasmixes = ngasmixes;
    parser->gasmixes = gasmixes;
    parser->ntanks = ntanks;
    parser->tanks = tanks;
    parser->have_records = !first;
    parser->divemode = divemode;
    parser->algorithm = algorithm;
    parser->gf_high = gf_high;
    parser->gf_low = gf_low;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

// Reads the start time from the header and converts it with the device epoch, no walk needed.
qv_status_t divesystem_idive_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    auto *parser = static_cast<divesystem_idive_parser_t *>(abstract);
    if (abstract->size < header_size(parser)) {
        QV_ERROR(abstract->context, "Dive data shorter than its header.");
        return QV_STATUS_DATAFORMAT;
    }
    const qv_ticks_t ticks =
        static_cast<qv_ticks_t>(qv_array_uint32_le(abstract->data + OFFSET_START)) + DIVESYSTEM_IDIVE_EPOCH;

    if (is_ix3m(parser) && header_firmware(parser) > DIVESYSTEM_IDIVE_FIRMWARE_LIMIT) {
        const unsigned int index = abstract->data[OFFSET_TIMEZONE];
        // The byte must be even and half of it must index the table: byte 4 selects entry 2.
        if (index % 2 != 0 || index / 2 >= DIVESYSTEM_IDIVE_NTIMEZONES) {
            QV_ERROR(abstract->context, "Invalid timezone index (%u).", index);
            return QV_STATUS_DATAFORMAT;
        }
        // The stored time is UTC, so the zone offset is added before breaking it down, and the
        // offset is reported with the result.
        const int offset = divesystem_idive_timezones[index / 2];
        if (qv_datetime_gmtime(datetime, ticks + offset) == nullptr)
            return QV_STATUS_DATAFORMAT;
        datetime->timezone = offset;
        return QV_STATUS_SUCCESS;
    }

    // Without a zone byte the time goes through qv_datetime_localtime and no time zone is set
    // here.
    if (qv_datetime_localtime(datetime, ticks) == nullptr)
        return QV_STATUS_DATAFORMAT;
    return QV_STATUS_SUCCESS;
}

qv_status_t divesystem_idive_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                              void *value)
{
    auto *parser = static_cast<divesystem_idive_parser_t *>(abstract);
    const unsigned char *data = abstract->data;
    if (abstract->size < header_size(parser)) {
        QV_ERROR(abstract->context, "Dive data shorter than its header.");
        return QV_STATUS_DATAFORMAT;
    }
    // The first field query walks the records without a callback; a walk error, such as a
    // backwards timestamp, makes that field query fail too.
    if (!parser->cached) {
        qv_status_t status = divesystem_idive_parser_walk(parser, nullptr, nullptr);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = parser->divetime;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = parser->maxdepth / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = parser->ngasmixes;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= parser->ngasmixes)
            return QV_STATUS_INVALIDARGS;
        auto *gas = static_cast<qv_gasmix_t *>(value);
        // Percent to fraction; nitrogen is the rest: 21 % and 35 % helium give 0.44.
        gas->oxygen = parser->gasmixes[index].oxygen / 100.0;
        gas->helium = parser->gasmixes[index].helium / 100.0;
        gas->nitrogen = 1.0 - gas->oxygen - gas->helium;
        gas->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_SALINITY: {
        auto *salinity = static_cast<qv_salinity_t *>(value);
        // A zero water byte means salt and any other value fresh; no density is given.
        salinity->type = data[OFFSET_WATER] == 0 ? QV_WATER_SALT : QV_WATER_FRESH;
        salinity->density = 0.0;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_ATMOSPHERIC:
        *static_cast<double *>(value) =
            qv_array_uint16_le(data + OFFSET_ATMOSPHERIC) / (is_ix3m(parser) ? 10000.0 : 1000.0);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = parser->ntanks;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        if (index >= parser->ntanks)
            return QV_STATUS_INVALIDARGS;
        auto *t = static_cast<qv_tank_t *>(value);
        t->gasmix = QV_GASMIX_UNKNOWN;
        t->type = QV_TANKVOLUME_NONE;
        t->volume = 0.0;
        t->workpressure = 0.0;
        // Pressures are passed on in the units the walk computed.
        t->beginpressure = parser->tanks[index].begin;
        t->endpressure = parser->tanks[index].end;
        t->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE: {
        // Mode and algorithm exist only if a regular record was read.
        if (!parser->have_records)
            return QV_STATUS_UNSUPPORTED;
        static constexpr qv_divemode_t modes[] = {QV_DIVEMODE_OC, QV_DIVEMODE_SCR, QV_DIVEMODE_CCR,
                                                  QV_DIVEMODE_GAUGE, QV_DIVEMODE_FREEDIVE};
        // The mode byte indexes the table, so only 0 to 4 are accepted.
        if (parser->divemode >= std::size(modes)) {
            QV_ERROR(abstract->context, "Unknown dive mode %02x.", parser->divemode);
            return QV_STATUS_DATAFORMAT;
        }
        *static_cast<qv_divemode_t *>(value) = modes[parser->divemode];
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DECOMODEL: {
        if (!parser->have_records)
            return QV_STATUS_UNSUPPORTED;
        // Models 96 to 4095 number the algorithms differently: 3 is VPM and 0 to 2 Bühlmann; for
        // other models, 1 is VPM and 0 or 2 Bühlmann. Gradient factors are filled only for
        // Bühlmann.
        const bool later = parser->model >= 96 && parser->model <= 4095;
        const unsigned int algorithm = parser->algorithm;
        auto *model = static_cast<qv_decomodel_t *>(value);
        *model = {};
        bool vpm = false;
        bool buhlmann = false;
        if (later) {
            vpm = algorithm == 3;
            buhlmann = algorithm <= 2;
        } else {
            vpm = algorithm == 1;
            buhlmann = algorithm == 0 || algorithm == 2;
        }
        if (vpm) {
            model->type = QV_DECOMODEL_VPM;
        } else if (buhlmann) {
            model->type = QV_DECOMODEL_BUHLMANN;
            model->params.gf.high = parser->gf_high;
            model->params.gf.low = parser->gf_low;
        } else {
            QV_ERROR(abstract->context, "Unknown deco algorithm %02x.", algorithm);
            return QV_STATUS_DATAFORMAT;
        }
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t divesystem_idive_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                    void *userdata)
{
    // Always walks again and refreshes the cache, whether or not get_field already filled it.
    return divesystem_idive_parser_walk(static_cast<divesystem_idive_parser_t *>(abstract), callback, userdata);
}

} // namespace

qv_status_t divesystem_idive_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                           size_t size, unsigned int model)
{
    // A null pointer with size 0 passes this check but then fails the header size check below.
    if (out == nullptr || (data == nullptr && size != 0))
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The header size is checked from the model before allocating, so every parser that is created
    // holds at least a full header.
    const size_t hsize =
        model > DIVESYSTEM_IDIVE_GENERATION_LIMIT ? DIVESYSTEM_IX3M_HEADER_SIZE : DIVESYSTEM_IDIVE_HEADER_SIZE;
    if (size < hsize) {
        QV_ERROR(context, "Dive data shorter than its header.");
        return QV_STATUS_DATAFORMAT;
    }

    divesystem_idive_parser_t *parser =
        qv_parser_allocate<divesystem_idive_parser_t>(context, &divesystem_idive_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;
    // The model decides the generation for every later method.
    parser->model = model;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
