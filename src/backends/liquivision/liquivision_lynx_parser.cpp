/*
 * Parses one dive record of the family: a header whose size liquivision_lynx_header_size gives for
 * the model, then a stream of 16-bit little-endian words that each start either a sample or an
 * event. The walk reads that stream in order, emits each sample with the gas, setpoint, tank
 * pressure and deco state that events set before it, and collects the distinct gas mixes and tanks
 * into the parser record. get_field primes that cache with one callback-free walk and remembers a
 * failed status; get_datetime reads only header bytes. Creation stores just the model and header
 * size and parses nothing.
 */
#include "backends/liquivision/liquivision_lynx_parser.h"

#include "backends/liquivision/liquivision_lynx.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <array>
#include <cstdint>

namespace {

// Header layout (the same up to offset 59 for both header sizes).
constexpr size_t OFFSET_VERSION = 0;
// All multi-byte fields are little-endian: version, dive time and both counts are 32-bit,
// salinity, interval and the two bytes at 92 and 93 are single bytes, and the rest are 16-bit.
constexpr size_t OFFSET_DIVETIME = 4;
constexpr size_t OFFSET_NSAMPLES = 8;
constexpr size_t OFFSET_NEVENTS = 12;
constexpr size_t OFFSET_ATMOSPHERIC = 26;
constexpr size_t OFFSET_MAXDEPTH = 28;
constexpr size_t OFFSET_AVGDEPTH = 30;
constexpr size_t OFFSET_TEMPERATURE_MIN = 34;
constexpr size_t OFFSET_TEMPERATURE_MAX = 36;
constexpr size_t OFFSET_SALINITY = 38;
constexpr size_t OFFSET_INTERVAL = 39;
constexpr size_t OFFSET_SECOND = 44;
constexpr size_t OFFSET_MINUTE = 46;
constexpr size_t OFFSET_HOUR = 48;
constexpr size_t OFFSET_DAY = 52;
constexpr size_t OFFSET_MONTH = 56;
constexpr size_t OFFSET_YEAR = 58;
constexpr size_t OFFSET_DIVEMODE = 92;  // 96-byte headers only
constexpr size_t OFFSET_DECOMODEL = 93; // 96-byte headers only

// Sample interval by index, seconds.
constexpr unsigned int INTERVALS[] = {1, 2, 5, 10, 30, 60};

// Events.
constexpr unsigned int EVENT_DECO = 5;
constexpr unsigned int EVENT_GAS = 7;
constexpr unsigned int EVENT_SETPOINT = 8;
constexpr unsigned int EVENT_TANK = 15;
constexpr unsigned int EVENT_LAST_KNOWN = 16;
// Every event begins with these 6 bytes, so an unknown type is skipped by exactly this much.
constexpr size_t EVENT_HEADER = 6; // type word and a 32-bit value

// Caps on distinct mixes and tanks; one more distinct value makes the walk fail with
// QV_STATUS_DATAFORMAT instead of dropping it.
constexpr unsigned int MAX_GASMIXES = 11;
constexpr unsigned int MAX_TANKS = 11;

// Firmware versions whose samples carry 14 more bytes.
constexpr unsigned int LONG_SAMPLE_VERSIONS[] = {0x17488401, 0x17488402, 0x17485623, 0x37488402, 0x47488402};
// The firmware version whose tank events are 2 bytes shorter.
constexpr unsigned int SHORT_TANK_VERSION = 0x67488403;

struct gasmix_entry {
    unsigned int oxygen = 0;
    unsigned int helium = 0;
};

struct tank_entry {
    unsigned int id = 0;
    unsigned int beginpressure = 0; // hundredths of a bar
    unsigned int endpressure = 0;
};

// ngasmixes, ntanks and both arrays are written only by a walk that succeeds, which also sets
// cached; until then get_field walks first.
struct liquivision_lynx_parser_t : qv_parser_t {
    unsigned int model = 0;
    unsigned int headersize = 0;
    bool cached = false;
    // A record whose walk failed keeps failing the same way: the fields
    // answer that status without walking (and logging) again.
    qv_status_t failure = QV_STATUS_SUCCESS;
    unsigned int ngasmixes = 0;
    unsigned int ntanks = 0;
    std::array<gasmix_entry, MAX_GASMIXES> gasmixes{};
    std::array<tank_entry, MAX_TANKS> tanks{};
};

qv_status_t liquivision_lynx_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t liquivision_lynx_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                              void *value);
qv_status_t liquivision_lynx_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                    void *userdata);

// No destroy hook: the record's members are held inline in it.
constexpr qv_parser_vtable_t liquivision_lynx_parser_vtable = {
    sizeof(liquivision_lynx_parser_t),
    QV_FAMILY_LIQUIVISION_LYNX,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    liquivision_lynx_parser_get_datetime,
    liquivision_lynx_parser_get_field,
    liquivision_lynx_parser_samples_foreach,
    nullptr, // destroy
};

// Linear search of the table; a match makes each sample 18 bytes long rather than 4.
bool long_samples(unsigned int version)
{
    for (unsigned int v : LONG_SAMPLE_VERSIONS) {
        if (v == version)
            return true;
    }
    return false;
}

// Returns the full event length, header included: deco 6 + 2, gas 6 + 2 (O2 and He bytes),
// setpoint 6 + 1, tank 12 or 10 on SHORT_TANK_VERSION, type 16 takes 28, any other type only the
// 6-byte header.
size_t event_length(unsigned int type, unsigned int version)
{
    switch (type) {
    case EVENT_DECO:
    case EVENT_GAS:
        return 8;
    case EVENT_SETPOINT:
        return 7;
    case EVENT_TANK:
        return version == SHORT_TANK_VERSION ? 10 : 12;
    case 16:
        return 28;
    default:
        return EVENT_HEADER;
    }
}

// The walk over the profile stream; also learns the gas mixes and tanks.
// callback may be nullptr (only the cache is filled).
qv_status_t liquivision_lynx_parser_walk(liquivision_lynx_parser_t *parser, qv_sample_callback_t callback,
                                         void *userdata)
{
    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    const size_t S = parser->headersize;
    // Without a whole header there is nothing to walk; the stream starts right after it.
    if (size < S)
        return QV_STATUS_DATAFORMAT;

    // An index past the six-entry table fails the walk, e.g. 6 is rejected while 2 selects 5
    // seconds.
    const unsigned int interval_index = data[OFFSET_INTERVAL];
    if (interval_index >= std::size(INTERVALS)) {
        QV_ERROR(parser->context, "Invalid sample interval index %u", interval_index);
        return QV_STATUS_DATAFORMAT;
    }
    const unsigned int interval = INTERVALS[interval_index];
    const unsigned int version = qv_array_uint32_le(data + OFFSET_VERSION);
    const unsigned int nsamples = qv_array_uint32_le(data + OFFSET_NSAMPLES);
    const unsigned int nevents = qv_array_uint32_le(data + OFFSET_NEVENTS);
    const size_t sample_length = long_samples(version) ? 18 : 4;

    // Lets the same walk fill the cache only (callback nullptr) or also deliver samples.
    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    // The walk collects into locals and copies them to the parser only at the end, so a failed
    // walk leaves the cache untouched.
    unsigned int ngasmixes = 0;
    unsigned int ntanks = 0;
    std::array<gasmix_entry, MAX_GASMIXES> gasmixes{};
    std::array<tank_entry, MAX_TANKS> tanks{};
    std::array<bool, MAX_TANKS> tank_pending{};

    // 64-bit so that time * 1000 cannot wrap before it is compared with QV_SAMPLE_TIME_MAX.
    uint64_t time = 0; // seconds
    unsigned int samples = 0;
    unsigned int events = 0;
    bool gas_pending = false;
    bool setpoint_pending = false;
    bool deco_pending = false;
    unsigned int gasmix = 0;
    unsigned int setpoint = 0;
    unsigned int decostop = 0;
    bool have_gas = false;
    gasmix_entry previous_gas{};
    bool have_tank = false;
    unsigned int previous_tank_id = 0;
    unsigned int current_tank = 0;

    size_t p = S;
    // Each item needs at least its 2-byte type word; a trailing odd byte ends the walk quietly.
    while (p + 2 <= size) {
        const unsigned int word = qv_array_uint16_le(data + p);
        // Top bit clear marks a sample whose word is the depth itself; set marks an event whose
        // low 15 bits are its type.
        if ((word & 0x8000) == 0) {
            // Stops at the declared sample count even if bytes remain, and likewise for events
            // below.
            if (samples == nsamples)
                break;
            if (p + sample_length > size) {
                QV_ERROR(parser->context, "Buffer overflow at offset %u", static_cast<unsigned int>(p + 2));
                return QV_STATUS_DATAFORMAT;
            }
            // Time is the end of each interval: with 5-second samples the third one is stamped 15
            // s, i.e. 15000 ms.
            time += interval;
            if (time * 1000 > QV_SAMPLE_TIME_MAX) {
                QV_ERROR(parser->context, "Sample time out of range.");
                return QV_STATUS_DATAFORMAT;
            }

            qv_sample_value_t sample{};
            sample.time = static_cast<uint32_t>(time * 1000);
            emit(QV_SAMPLE_TIME, sample);

            sample = {};
            // Depth in centimetres, e.g. word 1234 gives 12.34 m.
            sample.depth = word / 100.0;
            emit(QV_SAMPLE_DEPTH, sample);

            sample = {};
            // Signed tenths of a degree: 0xFFEC is -20, giving -2.0.
            sample.temperature = static_cast<int16_t>(qv_array_uint16_le(data + p + 2)) / 10.0;
            emit(QV_SAMPLE_TEMPERATURE, sample);

            // Values that events set since the last sample go out once with this sample and are
            // then cleared at the end of the block.
            if (gas_pending) {
                sample = {};
                sample.gasmix = gasmix;
                emit(QV_SAMPLE_GASMIX, sample);
            }
            if (setpoint_pending) {
                sample = {};
                sample.setpoint = setpoint / 10.0;
                emit(QV_SAMPLE_SETPOINT, sample);
            }
            // Only tanks that had a pressure event since the previous sample are reported, each
            // under its index in the tank list.
            for (unsigned int i = 0; i < ntanks; i++) {
                if (!tank_pending[i])
                    continue;
                sample = {};
                sample.pressure.tank = i;
                sample.pressure.value = tanks[i].endpressure / 100.0;
                emit(QV_SAMPLE_PRESSURE, sample);
            }
            if (deco_pending) {
                sample = {};
                // A stop depth of 0 reports no-decompression time; otherwise the depth in
                // centimetres becomes the stop, e.g. 300 gives 3.0 m; times are not known and stay
                // 0.
                if (decostop == 0) {
                    sample.deco.type = QV_DECO_NDL;
                    sample.deco.depth = 0.0;
                } else {
                    sample.deco.type = QV_DECO_DECOSTOP;
                    sample.deco.depth = decostop / 100.0;
                }
                sample.deco.time = 0;
                sample.deco.tts = 0;
                emit(QV_SAMPLE_DECO, sample);
            }

            samples++;
            gas_pending = setpoint_pending = deco_pending = false;
            tank_pending.fill(false);
            p += sample_length;
            continue;
        }

        if (events == nevents)
            break;
        // The header must fit before the type-specific length is trusted; both checks fail the
        // walk rather than read past size.
        if (p + EVENT_HEADER > size) {
            QV_ERROR(parser->context, "Buffer overflow at offset %u", static_cast<unsigned int>(p + 2));
            return QV_STATUS_DATAFORMAT;
        }
        const unsigned int type = word & 0x7FFF;
        const size_t length = event_length(type, version);
        if (p + length > size) {
            QV_ERROR(parser->context, "Buffer overflow at offset %u", static_cast<unsigned int>(p + EVENT_HEADER));
            return QV_STATUS_DATAFORMAT;
        }
        const unsigned char *payload = data + p + EVENT_HEADER;

        switch (type) {
        case EVENT_DECO:
            decostop = qv_array_uint16_le(payload);
            deco_pending = true;
            break;
        // A repeat of the mix just reported is dropped without a new gas sample; a different mix
        // reuses its earlier index or is appended, e.g. 32/0, then 21/35, then 32/0 again gives
        // indexes 0, 1, 0.
        case EVENT_GAS: {
            const gasmix_entry gas{payload[0], payload[1]};
            if (have_gas && gas.oxygen == previous_gas.oxygen && gas.helium == previous_gas.helium)
                break;
            have_gas = true;
            previous_gas = gas;
            unsigned int index = 0;
            while (index < ngasmixes && (gasmixes[index].oxygen != gas.oxygen || gasmixes[index].helium != gas.helium))
                index++;
            if (index == ngasmixes) {
                if (ngasmixes >= MAX_GASMIXES) {
                    QV_ERROR(parser->context, "Maximum number of gas mixes reached.");
                    return QV_STATUS_DATAFORMAT;
                }
                gasmixes[ngasmixes++] = gas;
            }
            gasmix = index;
            gas_pending = true;
            break;
        }
        case EVENT_SETPOINT:
            setpoint = payload[0];
            setpoint_pending = true;
            break;
        // A change of tank id looks the tank up, and a new tank takes the first pressure seen as
        // its begin pressure; every event then moves that tank's end pressure, in hundredths of a
        // bar (20000 is 200.0 bar).
        case EVENT_TANK: {
            const unsigned int id = qv_array_uint16_le(payload);
            const unsigned int pressure = qv_array_uint16_le(payload + 2);
            if (!have_tank || id != previous_tank_id) {
                unsigned int index = 0;
                while (index < ntanks && tanks[index].id != id)
                    index++;
                if (index == ntanks) {
                    if (ntanks >= MAX_TANKS) {
                        QV_ERROR(parser->context, "Maximum number of tanks reached.");
                        return QV_STATUS_DATAFORMAT;
                    }
                    tanks[ntanks].id = id;
                    tanks[ntanks].beginpressure = pressure;
                    ntanks++;
                }
                current_tank = index;
                have_tank = true;
                previous_tank_id = id;
            }
            tanks[current_tank].endpressure = pressure;
            tank_pending[current_tank] = true;
            break;
        }
        // Other types up to 16 are skipped by their length without a word; higher ones get a
        // warning and a 6-byte skip; all count towards nevents.
        default:
            if (type > EVENT_LAST_KNOWN)
                QV_WARNING(parser->context, "Unknown event %u", type);
            break;
        }
        events++;
        p += length;
    }

    // Commit point: reached also when the counts stop the walk before the data ends.
    parser->ngasmixes = ngasmixes;
    parser->gasmixes = gasmixes;
    parser->ntanks = ntanks;
    parser->tanks = tanks;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

// Reads only the header and never walks; month and day are stored from zero, so a stored month 0
// with day 0 gives the 1st of January. No time zone is recorded.
qv_status_t liquivision_lynx_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    auto *parser = static_cast<liquivision_lynx_parser_t *>(abstract);
    const unsigned char *data = abstract->data;
    if (abstract->size < parser->headersize)
        return QV_STATUS_DATAFORMAT;

    datetime->year = static_cast<int32_t>(qv_array_uint16_le(data + OFFSET_YEAR));
    datetime->month = static_cast<int32_t>(qv_array_uint16_le(data + OFFSET_MONTH)) + 1;
    datetime->day = static_cast<int32_t>(qv_array_uint16_le(data + OFFSET_DAY)) + 1;
    datetime->hour = static_cast<int32_t>(qv_array_uint16_le(data + OFFSET_HOUR));
    datetime->minute = static_cast<int32_t>(qv_array_uint16_le(data + OFFSET_MINUTE));
    datetime->second = static_cast<int32_t>(qv_array_uint16_le(data + OFFSET_SECOND));
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t liquivision_lynx_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                              void *value)
{
    auto *parser = static_cast<liquivision_lynx_parser_t *>(abstract);
    const unsigned char *data = abstract->data;
    if (abstract->size < parser->headersize)
        return QV_STATUS_DATAFORMAT;
    // A walk that failed once is not repeated; its status answers every later field request.
    if (parser->failure != QV_STATUS_SUCCESS)
        return parser->failure;
    // The first field request walks without a callback, which fills the gas mix and tank lists.
    if (!parser->cached) {
        qv_status_t status = liquivision_lynx_parser_walk(parser, nullptr, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            parser->failure = status;
            return status;
        }
    }
    // A null value only primes the cache and reports whether the walk succeeded.
    if (value == nullptr)
        return QV_STATUS_SUCCESS;

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = qv_array_uint32_le(data + OFFSET_DIVETIME);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_le(data + OFFSET_MAXDEPTH) / 100.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_AVGDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_le(data + OFFSET_AVGDEPTH) / 100.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = parser->ngasmixes;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= parser->ngasmixes)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        // Stored as whole percent: oxygen 32, helium 0 becomes 0.32 and 0.0, with nitrogen as the
        // remainder 0.68.
        gasmix->helium = parser->gasmixes[index].helium / 100.0;
        gasmix->oxygen = parser->gasmixes[index].oxygen / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_SALINITY: {
        auto *salinity = static_cast<qv_salinity_t *>(value);
        // Byte 0 is fresh water at 1000, 1 and 2 are salt water at 1015 and 1025; any other byte
        // is a format error.
        switch (data[OFFSET_SALINITY]) {
        case 0:
            salinity->type = QV_WATER_FRESH;
            salinity->density = 1000.0;
            return QV_STATUS_SUCCESS;
        case 1:
            salinity->type = QV_WATER_SALT;
            salinity->density = 1015.0;
            return QV_STATUS_SUCCESS;
        case 2:
            salinity->type = QV_WATER_SALT;
            salinity->density = 1025.0;
            return QV_STATUS_SUCCESS;
        default:
            return QV_STATUS_DATAFORMAT;
        }
    }
    case QV_FIELD_ATMOSPHERIC:
        *static_cast<double *>(value) = qv_array_uint16_le(data + OFFSET_ATMOSPHERIC) / 1000.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = static_cast<int16_t>(qv_array_uint16_le(data + OFFSET_TEMPERATURE_MIN)) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MAXIMUM:
        *static_cast<double *>(value) = static_cast<int16_t>(qv_array_uint16_le(data + OFFSET_TEMPERATURE_MAX)) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = parser->ntanks;
        return QV_STATUS_SUCCESS;
    // The stream tells only pressures, so the tank has no mix link, volume or working pressure.
    case QV_FIELD_TANK: {
        if (index >= parser->ntanks)
            return QV_STATUS_INVALIDARGS;
        auto *tank = static_cast<qv_tank_t *>(value);
        tank->gasmix = QV_GASMIX_UNKNOWN;
        tank->type = QV_TANKVOLUME_NONE;
        tank->volume = 0.0;
        tank->workpressure = 0.0;
        tank->beginpressure = parser->tanks[index].beginpressure / 100.0;
        tank->endpressure = parser->tanks[index].endpressure / 100.0;
        tank->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE:
        // The Xen is always reported as a gauge; other models use the low nibble, where 1 is
        // gauge, 0, 2 and 3 open circuit and anything else a format error.
        if (parser->model == LIQUIVISION_LYNX_XEN) {
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_GAUGE;
            return QV_STATUS_SUCCESS;
        }
        switch (data[OFFSET_DIVEMODE] & 0x0F) {
        case 1:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_GAUGE;
            return QV_STATUS_SUCCESS;
        case 0:
        case 2:
        case 3:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_OC;
            return QV_STATUS_SUCCESS;
        default:
            return QV_STATUS_DATAFORMAT;
        }
    case QV_FIELD_DECOMODEL: {
        // The 80-byte header of the Xen has no decompression model byte.
        if (parser->headersize <= OFFSET_DECOMODEL)
            return QV_STATUS_UNSUPPORTED;
        // Byte 0 is Bühlmann with no gradient factors given, 1 is RGBM; any other byte is a format
        // error.
        auto *decomodel = static_cast<qv_decomodel_t *>(value);
        switch (data[OFFSET_DECOMODEL]) {
        case 0:
            decomodel->type = QV_DECOMODEL_BUHLMANN;
            decomodel->conservatism = 0;
            decomodel->params.gf.low = 0;
            decomodel->params.gf.high = 0;
            return QV_STATUS_SUCCESS;
        case 1:
            decomodel->type = QV_DECOMODEL_RGBM;
            decomodel->conservatism = 0;
            return QV_STATUS_SUCCESS;
        default:
            return QV_STATUS_DATAFORMAT;
        }
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

// Walks anew on each call with the caller's callback; a success here also refreshes the field
// cache, while a failure is not stored in failure.
qv_status_t liquivision_lynx_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                    void *userdata)
{
    return liquivision_lynx_parser_walk(static_cast<liquivision_lynx_parser_t *>(abstract), callback, userdata);
}

} // namespace

// Fails with QV_STATUS_INVALIDARGS for a null out and QV_STATUS_NOMEMORY when allocation fails.
// Nothing is parsed here, so a bad record shows up only at the first field, datetime or sample
// call.
qv_status_t liquivision_lynx_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                           size_t size, unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    liquivision_lynx_parser_t *parser =
        qv_parser_allocate<liquivision_lynx_parser_t>(context, &liquivision_lynx_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    parser->model = model;
    parser->headersize = liquivision_lynx_header_size(model);
    *out = parser;
    return QV_STATUS_SUCCESS;
}
