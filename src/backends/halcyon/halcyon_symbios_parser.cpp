/*
 * Decodes one Symbios dive stored as type-length records. Each record starts with a type byte and
 * a length byte that counts the whole record, and known types are checked against a length table
 * before they are read. A single walk feeds the sample callback and builds the summary; with no
 * callback it only builds the summary, which is cached on the parser, so get_datetime and
 * get_field walk at most once after a walk that succeeds. Samples are grouped in time, each group
 * advancing the clock by the interval from the device record. Gas mixes come unnumbered from gas
 * switches or numbered from mix definitions, and tanks are identified by a key together with a
 * usage.
 */
#include "backends/halcyon/halcyon_symbios_parser.h"

#include "backends/halcyon/halcyon_symbios.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <array>
#include <cstdint>

namespace {

// Record types.
enum : unsigned int {
    // Types 5, 7, 16, 19, 20 and 21 have entries in the length table but the walk skips them
    // without decoding. Types above 21 are skipped on the length they claim, with a warning.
    REC_UNKNOWN0 = 0,
    REC_DEVICE = 1,
    REC_GASSWITCH = 2,
    REC_DEPTH = 3,
    REC_TEMPERATURE = 4,
    REC_TANK_GAS = 6,
    REC_POSITION = 8,
    REC_PPO2 = 9,
    REC_DECO = 10,
    REC_GF = 11,
    REC_END = 12,
    REC_PPO2_OXYGEN = 13,
    REC_BEARING = 14,
    REC_VERSION = 15,
    REC_GASMIX = 17,
    REC_TANK = 18,
    REC_LAST_KNOWN = 21,
};

// The length of each known record type (type 21 is 6 or 8 long).
constexpr std::array<unsigned int, 22> RECORD_LENGTH = {
    4, 64, 4, 4, 4, 4, 12, 68, 12, 8, 16, 4, 16, 12, 4, 4, 4, 8, 8, 6, 4, 8,
};

// Capacity of the summary arrays: a walk that would need an eleventh mix or tank fails with
// QV_STATUS_NOMEMORY instead of dropping the entry.
constexpr unsigned int MAX_GASMIXES = 10;
constexpr unsigned int MAX_TANKS = 10;
// Marks start or end as not yet seen; the dive time uses the sample clock unless both were set.
constexpr uint32_t UNSET_TIME = 0xFFFFFFFF;
// From this log version on, the start time is shown in the device's zone.
constexpr unsigned int VERSION_DEVICE_ZONE = 0x0108;
// Tank keys of the type 18 records, apart from those of type 6.
constexpr unsigned int TANK_ID_KEY = 0x10000;

// oxygen and helium are whole percentages read from single bytes; get_field divides them by 100.
struct gasmix_t {
    int id = -1; // -1: an unnumbered mix
    unsigned int oxygen = 0;
    unsigned int helium = 0;
};

// A tank matches only when both key and usage are equal; gasmix is the mix index that was current
// when the tank first appeared.
struct tank_t {
    unsigned int key = 0;
    unsigned int beginpressure = 0; // tenths of a bar
    unsigned int endpressure = 0;
    unsigned int gasmix = QV_GASMIX_UNKNOWN;
    unsigned int usage = 0; // 0 gas, 1 oxygen
};

// What a walk over the records learns.
struct summary_t {
    // Read big-endian from the version record, so version 1.8 compares as 0x0108.
    unsigned int logversion = 0;
    uint32_t start = UNSET_TIME;
    uint32_t end = UNSET_TIME;
    int timezone = 0; // hours
    unsigned int duration = 0; // minutes subtracted from the dive time
    unsigned int divetime = 0; // seconds
    unsigned int maxdepth = 0; // centimetres
    // -1 until a device record is seen; get_field maps modes 0 to 4 and rejects any other value.
    int divemode = -1;
    int atmospheric = -1; // millibar
    unsigned int ngasmixes = 0;
    std::array<gasmix_t, MAX_GASMIXES> gasmixes{};
    unsigned int ntanks = 0;
    std::array<tank_t, MAX_TANKS> tanks{};
    // Both stay -1 until the first GF record, and later GF records are ignored.
    int gf_low = -1;
    int gf_high = -1;
};

// summary is valid only while cached is true. cached is set only at the end of a walk that
// completed, so a failed walk leaves it false and the next query walks again.
struct halcyon_symbios_parser_t : qv_parser_t {
    bool cached = false;
    summary_t summary;
};

qv_status_t halcyon_symbios_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t halcyon_symbios_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                             void *value);

constexpr qv_parser_vtable_t halcyon_symbios_parser_vtable = {
    sizeof(halcyon_symbios_parser_t),
    QV_FAMILY_HALCYON_SYMBIOS,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    halcyon_symbios_parser_get_datetime,
    halcyon_symbios_parser_get_field,
    halcyon_symbios_parser_samples_foreach,
    nullptr, // destroy
};

// The walk over the records; callback may be nullptr (only the summary is
// kept).
qv_status_t halcyon_symbios_parser_walk(halcyon_symbios_parser_t *parser, qv_sample_callback_t callback,
                                        void *userdata)
{
    qv_context_t *context = parser->context;
    const unsigned char *data = parser->data;
    const size_t size = parser->size;

    // Every sample passes through emit, so the same walk can also run silently just to fill the
    // summary cache.
    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    // Built locally and copied into the parser only on success, so an aborted walk never leaves a
    // half-filled summary.
    summary_t s;
    uint64_t time = 0; // seconds
    // Seconds per time group from device byte 10; it is 0 until a device record is read, so groups
    // opened before that all share time 0.
    unsigned int interval = 0;
    bool started = false;
    bool depth_seen = false;
    // Id and index of the numbered mix last chosen by a type 6 record. New tanks take mix_index as
    // their gas, which is QV_GASMIX_UNKNOWN until a mix is chosen.
    int mix_id = -1;
    unsigned int mix_index = QV_GASMIX_UNKNOWN;
    // Set once a type 17 record defines a mix; only after that do type 6 records select mixes.
    bool numbered_mixes = false;
    int tank_current = -1; // index of the current tank

    // Advances the clock by one interval and emits it in milliseconds. For example, interval 10 in
    // the third group gives time 30 and a 30000 ms sample.
    auto start_group = [&]() -> qv_status_t {
        time += interval;
        if (time * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }
        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(time * 1000);
        emit(QV_SAMPLE_TIME, sample);
        return QV_STATUS_SUCCESS;
    };

    // Makes the tank (key, usage) current, appending it when it is new, and
    // delivers its pressure (tenths of a bar).
    auto tank_pressure = [&](unsigned int key, unsigned int usage, unsigned int pressure) -> qv_status_t {
        // If the same tank as the previous reading comes again, it keeps its index and no search
        // is needed.
        if (tank_current < 0 || s.tanks[tank_current].key != key || s.tanks[tank_current].usage != usage) {
            tank_current = -1;
            for (unsigned int i = 0; i < s.ntanks; i++) {
                if (s.tanks[i].key == key && s.tanks[i].usage == usage) {
                    tank_current = static_cast<int>(i);
                    break;
                }
            }
            // A new tank stores this first reading as its begin pressure. The end pressure is
            // overwritten on every reading, including this one.
            if (tank_current < 0) {
                if (s.ntanks >= MAX_TANKS) {
                    QV_ERROR(context, "Maximum number of tanks reached.");
                    return QV_STATUS_NOMEMORY;
                }
                tank_t &tank = s.tanks[s.ntanks];
                tank.key = key;
                tank.beginpressure = pressure;
                tank.gasmix = mix_index;
                tank.usage = usage;
                tank_current = static_cast<int>(s.ntanks++);
            }
        }
        s.tanks[tank_current].endpressure = pressure;
        qv_sample_value_t sample{};
        // The sample's tank number is the tank's position in s.tanks, which is the same index that
        // QV_FIELD_TANK uses.
        sample.pressure.tank = static_cast<uint32_t>(tank_current);
        sample.pressure.value = pressure / 10.0;
        emit(QV_SAMPLE_PRESSURE, sample);
        return QV_STATUS_SUCCESS;
    };

    // Bytes 2 to 4 hold three sensor readings in hundredths of a bar; for example, 98 gives 0.98.
    auto ppo2 = [&](const unsigned char *r) {
        for (unsigned int i = 0; i < 3; i++) {
            qv_sample_value_t sample{};
            sample.ppo2.sensor = i;
            sample.ppo2.value = r[2 + i] / 100.0;
            emit(QV_SAMPLE_PPO2, sample);
        }
    };

    size_t offset = 0;
    // Each pass reads a two-byte type and length header, and a single trailing byte is ignored. A
    // length below 2 would never advance offset, so it is rejected along with any record that runs
    // past the end.
    while (size >= 2 && offset + 2 <= size) {
        const unsigned char *r = data + offset;
        const unsigned int type = r[0];
        const unsigned int length = r[1];
        if (length < 2 || offset + length > size) {
            QV_ERROR(context, "Buffer overflow detected!");
            return QV_STATUS_DATAFORMAT;
        }
        // A known type must match its table length; for example, a depth record (type 3) must be 4
        // bytes long.
        if (type <= REC_LAST_KNOWN) {
            const bool ok = type == REC_LAST_KNOWN ? (length == 6 || length == 8) : length == RECORD_LENGTH[type];
            if (!ok) {
                QV_ERROR(context, "Unexpected record size (%u %u).", length, RECORD_LENGTH[type]);
                return QV_STATUS_DATAFORMAT;
            }
        }

        // Device, end and version records carry no samples and never open a time group. Any other
        // record opens the first group. After that, only a depth record that follows an earlier
        // depth opens the next group, so each group holds at most one depth.
        if (type != REC_DEVICE && type != REC_END && type != REC_VERSION) {
            if (!started || (type == REC_DEPTH && depth_seen)) {
                const qv_status_t status = start_group();
                if (status != QV_STATUS_SUCCESS)
                    return status;
                started = true;
            }
        }

        qv_sample_value_t sample{};
        qv_status_t status = QV_STATUS_SUCCESS;
        switch (type) {
        case REC_DEVICE:
            // Byte 14 is a signed hour offset; for example, 0xFE gives -2.
            interval = r[10];
            s.divemode = r[13];
            s.timezone = static_cast<signed char>(r[14]);
            s.atmospheric = static_cast<int>(qv_array_uint16_le(r + 16));
            s.duration = qv_array_uint16_le(r + 22);
            s.start = qv_array_uint32_le(r + 24);
            QV_DEBUG(context, "Device: model=%u, serial=%u, firmware=%u.%u.%u, hw=%u.%u, deco=%u.%u", r[2],
                     qv_array_uint32_le(r + 28), r[5], r[6], r[7], r[3], r[4], r[8], r[9]);
            break;
        case REC_VERSION:
            s.logversion = qv_array_uint16_be(r + 2);
            QV_DEBUG(context, "Version: %u.%u", r[2], r[3]);
            break;
        case REC_END:
            // The end time is at bytes 8 to 11, in the same device seconds as the start.
            s.end = qv_array_uint32_le(r + 8);
            break;
        case REC_DEPTH: {
            // Depth is in centimetres: 1534 gives 15.34 m, and the maximum is kept in centimetres.
            const unsigned int depth = qv_array_uint16_le(r + 2);
            sample.depth = depth / 100.0;
            emit(QV_SAMPLE_DEPTH, sample);
            if (depth > s.maxdepth)
                s.maxdepth = depth;
            depth_seen = true;
            break;
        }
        case REC_TEMPERATURE:
            // Tenths of a degree, so 215 gives 21.5.
            sample.temperature = qv_array_uint16_le(r + 2) / 10.0;
            emit(QV_SAMPLE_TEMPERATURE, sample);
            break;
        case REC_BEARING:
            sample.bearing = qv_array_uint16_le(r + 2);
            emit(QV_SAMPLE_BEARING, sample);
            break;
        case REC_POSITION:
            // Signed millionths of a degree, so -1500000 gives -1.5.
            sample.location.longitude = static_cast<int32_t>(qv_array_uint32_le(r + 4)) / 1000000.0;
            sample.location.latitude = static_cast<int32_t>(qv_array_uint32_le(r + 8)) / 1000000.0;
            sample.location.altitude = 0.0;
            emit(QV_SAMPLE_LOCATION, sample);
            break;
        case REC_PPO2:
            ppo2(r);
            break;
        case REC_DECO: {
            // A nonzero byte 3 is the stop depth, passed on unscaled. A zero byte 3 means no-stop
            // time, with byte 2 in minutes: 12 gives 720 s. The TTS at bytes 8 and 9 is passed on
            // unscaled in both cases.
            const unsigned int stop = r[3];
            if (stop == 0) {
                sample.deco.type = QV_DECO_NDL;
                sample.deco.time = r[2] * 60u;
                sample.deco.depth = 0.0;
            } else {
                sample.deco.type = QV_DECO_DECOSTOP;
                sample.deco.time = 0;
                sample.deco.depth = stop;
            }
            sample.deco.tts = qv_array_uint16_le(r + 8);
            emit(QV_SAMPLE_DECO, sample);
            // The sample is reset so the CNS sample carries no leftover deco fields; byte 4 is a
            // percentage turned into a fraction.
            sample = {};
            sample.cns = r[4] / 100.0;
            emit(QV_SAMPLE_CNS, sample);
            break;
        }
        case REC_GF:
            if (s.gf_low < 0) {
                s.gf_low = r[2];
                s.gf_high = r[3];
            } else {
                QV_WARNING(context, "Multiple GF values present.");
            }
            break;
        case REC_GASSWITCH: {
            // A switch matches only unnumbered mixes with the same oxygen and helium, so a
            // numbered mix with the same fractions stays a separate entry. A new pair is appended
            // and its index emitted.
            const unsigned int oxygen = r[2];
            const unsigned int helium = r[3];
            unsigned int index = 0;
            while (index < s.ngasmixes && !(s.gasmixes[index].id == -1 && s.gasmixes[index].oxygen == oxygen &&
                                            s.gasmixes[index].helium == helium))
                index++;
            if (index == s.ngasmixes) {
                if (s.ngasmixes >= MAX_GASMIXES) {
                    QV_ERROR(context, "Maximum number of gas mixes reached.");
                    return QV_STATUS_NOMEMORY;
                }
                s.gasmixes[s.ngasmixes++] = gasmix_t{-1, oxygen, helium};
            }
            sample.gasmix = index;
            emit(QV_SAMPLE_GASMIX, sample);
            break;
        }
        case REC_GASMIX: {
            // A 0/0 definition is ignored. A known id must keep its fractions, and repeating it
            // emits a switch to it, while a first definition only registers the mix and emits
            // nothing.
            const int id = r[2];
            const unsigned int oxygen = r[3];
            const unsigned int helium = r[4];
            if (oxygen == 0 && helium == 0)
                break;
            unsigned int index = 0;
            while (index < s.ngasmixes && s.gasmixes[index].id != id)
                index++;
            if (index < s.ngasmixes) {
                const gasmix_t &mix = s.gasmixes[index];
                if (mix.oxygen != oxygen || mix.helium != helium) {
                    QV_ERROR(context, "Gas mix %u changed (%u/%u -> %u/%u).", static_cast<unsigned int>(id),
                             mix.oxygen, mix.helium, oxygen, helium);
                    return QV_STATUS_DATAFORMAT;
                }
                sample.gasmix = index;
                emit(QV_SAMPLE_GASMIX, sample);
            } else {
                if (s.ngasmixes >= MAX_GASMIXES) {
                    QV_ERROR(context, "Maximum number of gas mixes reached.");
                    return QV_STATUS_NOMEMORY;
                }
                s.gasmixes[s.ngasmixes++] = gasmix_t{id, oxygen, helium};
                numbered_mixes = true;
            }
            break;
        }
        case REC_TANK_GAS: {
            // The id selects a numbered mix only once numbered mixes exist, and a switch is
            // emitted only when the id differs from the last one; otherwise mix_index stays
            // unchanged. The pressure at bytes 6 and 7 (tenths of a bar) goes to the tank keyed by
            // bytes 8 and 9.
            const int id = r[2];
            if (id != mix_id && numbered_mixes) {
                unsigned int index = 0;
                while (index < s.ngasmixes && s.gasmixes[index].id != id)
                    index++;
                if (index == s.ngasmixes) {
                    QV_ERROR(context, "Invalid gas mix id (%u).", static_cast<unsigned int>(id));
                    return QV_STATUS_DATAFORMAT;
                }
                mix_id = id;
                mix_index = index;
                sample.gasmix = index;
                emit(QV_SAMPLE_GASMIX, sample);
            }
            status = tank_pressure(qv_array_uint16_le(r + 8), 0, qv_array_uint16_le(r + 6));
            break;
        }
        case REC_TANK:
            // The value at bytes 6 and 7 is divided by 10 to reach tenths of a bar. The key ORs
            // TANK_ID_KEY onto byte 2, so id 1 becomes 0x10001 and cannot equal any 16-bit key
            // from a type 6 record.
            status = tank_pressure(r[2] | TANK_ID_KEY, 0, qv_array_uint16_le(r + 6) / 10);
            break;
        case REC_PPO2_OXYGEN:
            // Usage 1 keeps the oxygen tank separate from a gas tank that has the same key.
            ppo2(r);
            status = tank_pressure(qv_array_uint16_le(r + 10), 1, qv_array_uint16_le(r + 8));
            break;
        // Known types with no decoded content are skipped without a warning.
        case 5:
        case 7:
        case 16:
        case 19:
        case 20:
        case 21:
            break;
        default: // type 0 and the types after 21
            QV_WARNING(context, "Unknown record (type=%u, size=%u)", type, length);
            break;
        }
        if (status != QV_STATUS_SUCCESS)
            return status;

        offset += length;
    }

    // With both times known, the dive time is end minus start minus duration minutes, clamped at
    // 0. For example, start 1000, end 4000 and duration 5 give 3000 - 300 = 2700 s. Otherwise the
    // last sample time is used.
    if (s.start != UNSET_TIME && s.end != UNSET_TIME) {
        const int64_t divetime = static_cast<int64_t>(s.end) - static_cast<int64_t>(s.start) - 60 * int64_t{s.duration};
        s.divetime = divetime < 0 ? 0 : static_cast<unsigned int>(divetime);
    } else {
        s.divetime = static_cast<unsigned int>(time);
    }

    // Storing the summary also marks the cache, so field queries after samples_foreach do not walk
    // again.
    parser->summary = s;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

// Walks silently only while no successful walk has stored a summary.
qv_status_t halcyon_symbios_parser_cache(halcyon_symbios_parser_t *parser)
{
    if (parser->cached)
        return QV_STATUS_SUCCESS;
    return halcyon_symbios_parser_walk(parser, nullptr, nullptr);
}

// Device seconds are moved to the Unix epoch by adding HALCYON_SYMBIOS_EPOCH. For log versions
// above VERSION_DEVICE_ZONE, the zone hours are added before a UTC breakdown and the offset is
// recorded; for example, zone +2 adds 7200 s. Older logs go through qv_datetime_localtime, and no
// zone is set here.
qv_status_t halcyon_symbios_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    auto *parser = static_cast<halcyon_symbios_parser_t *>(abstract);
    qv_status_t status = halcyon_symbios_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;
    const summary_t &s = parser->summary;
    // Without a device record there is no start time to report.
    if (s.start == UNSET_TIME)
        return QV_STATUS_UNSUPPORTED;

    const qv_ticks_t ticks = static_cast<qv_ticks_t>(s.start) + HALCYON_SYMBIOS_EPOCH;
    if (s.logversion > VERSION_DEVICE_ZONE) {
        if (qv_datetime_gmtime(datetime, ticks + static_cast<qv_ticks_t>(s.timezone) * 3600) == nullptr)
            return QV_STATUS_DATAFORMAT;
        datetime->timezone = s.timezone * 3600;
    } else if (qv_datetime_localtime(datetime, ticks) == nullptr) {
        return QV_STATUS_DATAFORMAT;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t halcyon_symbios_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                             void *value)
{
    auto *parser = static_cast<halcyon_symbios_parser_t *>(abstract);
    qv_status_t status = halcyon_symbios_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;
    const summary_t &s = parser->summary;

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = s.divetime;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = s.maxdepth / 100.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = s.ngasmixes;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        // Only the mixes the records defined can be asked for.
        if (index >= s.ngasmixes)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        // Percentages become fractions, with nitrogen as the remainder: 32/0 gives 0.68 nitrogen.
        gasmix->helium = s.gasmixes[index].helium / 100.0;
        gasmix->oxygen = s.gasmixes[index].oxygen / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_ATMOSPHERIC:
        if (s.atmospheric < 0)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = s.atmospheric / 1000.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = s.ntanks;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        // Only the tanks the records defined can be asked for.
        if (index >= s.ntanks)
            return QV_STATUS_INVALIDARGS;
        const tank_t &t = s.tanks[index];
        auto *tank = static_cast<qv_tank_t *>(value);
        tank->gasmix = t.gasmix;
        tank->type = QV_TANKVOLUME_NONE;
        tank->volume = 0.0;
        tank->workpressure = 0.0;
        // Tenths of a bar to bar.
        tank->beginpressure = t.beginpressure / 10.0;
        tank->endpressure = t.endpressure / 10.0;
        tank->usage = t.usage == 1 ? QV_USAGE_OXYGEN : QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE:
        // Device modes 0 and 3 map to open circuit, 1 and 2 to closed circuit, and 4 to gauge.
        switch (s.divemode) {
        case -1:
            return QV_STATUS_UNSUPPORTED;
        case 0:
        case 3:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_OC;
            return QV_STATUS_SUCCESS;
        case 1:
        case 2:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_CCR;
            return QV_STATUS_SUCCESS;
        case 4:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_GAUGE;
            return QV_STATUS_SUCCESS;
        default:
            QV_ERROR(abstract->context, "Unknown dive mode %d.", s.divemode);
            return QV_STATUS_DATAFORMAT;
        }
    case QV_FIELD_DECOMODEL: {
        if (s.gf_low < 0)
            return QV_STATUS_UNSUPPORTED;
        auto *model = static_cast<qv_decomodel_t *>(value);
        // The GF pair comes from the first GF record; no conservatism is read.
        model->type = QV_DECOMODEL_BUHLMANN;
        model->conservatism = 0;
        model->params.gf.high = static_cast<uint32_t>(s.gf_high);
        model->params.gf.low = static_cast<uint32_t>(s.gf_low);
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

} // namespace

// This always walks, even when the summary is cached, because samples are not stored; a successful
// walk also refreshes the cached summary.
qv_status_t halcyon_symbios_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                   void *userdata)
{
    return halcyon_symbios_parser_walk(static_cast<halcyon_symbios_parser_t *>(abstract), callback, userdata);
}

// The parser starts uncached, and no record is read until the first query.
qv_status_t halcyon_symbios_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                          size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    halcyon_symbios_parser_t *parser =
        qv_parser_allocate<halcyon_symbios_parser_t>(context, &halcyon_symbios_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
