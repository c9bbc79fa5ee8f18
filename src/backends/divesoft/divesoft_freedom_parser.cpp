/*
 * Decodes one Divesoft Freedom dive: a 32- or 64-byte header chosen by its leading magic word and
 * guarded by a CRC-16, then 16-byte records. Each record packs a type, a timestamp and an
 * identifier into its first word. The datetime, field and sample entries all call
 * divesoft_freedom_cache first. It checks the header, reads its fields, and walks every record
 * once to gather gases, tanks, settings and oxygen calibration, then stores them all in the
 * parser. samples_foreach walks the records again, relying on the mix and tank lists built there
 * to turn gas switches and tank pressures into indices.
 */
#include "backends/divesoft/divesoft_freedom_parser.h"

#include <libquivelmarine/checksum.h>

#include "backends/divesoft/divesoft_freedom.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <array>
#include <cstdint>

namespace {

// The leading 32-bit little-endian word selects the layout: HEADER_V1 a 32-byte header, HEADER_V2
// a 64-byte one; any other value is rejected.
constexpr unsigned int HEADER_V1 = 0x45766944;
constexpr unsigned int HEADER_V2 = 0x45566944;

// Records follow the header back to back; a trailing part shorter than 16 bytes is never read.
constexpr size_t RECORD_SIZE = 16;
// Caps of the bounded lists. Going beyond any of them fails the parse with QV_STATUS_NOMEMORY.
constexpr size_t NGASMIXES = 12;
constexpr size_t NTANKS = 12;
constexpr size_t NSENSORS = 4;

constexpr qv_ticks_t EPOCH = 946684800; // 2000-01-01 00:00 UTC

// Record types.
constexpr unsigned int REC_POINT = 0;
constexpr unsigned int REC_CONFIG = 6;
constexpr unsigned int REC_MEASURE = 7;

// Identifiers of configuration records.
constexpr unsigned int CFG_OXYGEN_CALIBRATION = 2;
constexpr unsigned int CFG_SERIAL = 3;
constexpr unsigned int CFG_CONFIG = 4;
constexpr unsigned int CFG_VERSION = 5;
constexpr unsigned int CFG_GAS = 7;
constexpr unsigned int CFG_DILUENTS = 9;

// Identifiers of measurement records.
constexpr unsigned int MEAS_PPO2 = 0;
constexpr unsigned int MEAS_OXYGEN = 3;
constexpr unsigned int MEAS_LOCATION = 4;
constexpr unsigned int MEAS_TANKS = 7;

// Identifiers of point records carrying the full state.
constexpr unsigned int POINT_FULL_1 = 0;
// Point records with either identifier also carry NDL, time to surface, temperature, ceiling and
// setpoint.
constexpr unsigned int POINT_FULL_2 = 0x3FF;

// Event codes.
constexpr unsigned int EV_SETPOINT_MANUAL = 1;
constexpr unsigned int EV_SETPOINT_AUTO = 2;
constexpr unsigned int EV_MIX_CHANGED = 5;
constexpr unsigned int EV_DILUENT = 23;
constexpr unsigned int EV_MIX_SWITCH = 24;
constexpr unsigned int EV_BOOKMARK = 26;
constexpr unsigned int EV_CNS = 30;
constexpr unsigned int EV_HEADING = 55;

// Gas numbers of the oxygen and diluent cylinders of a rebreather.
constexpr unsigned int GAS_OXYGEN = 10;
constexpr unsigned int GAS_DILUENT = 11;

// A tank measurement holds one pressure byte per transmitter, indexed by transmitter number.
constexpr unsigned int TRANSMITTERS = 12;

struct gasmix_t {
    // Oxygen and helium are whole percents; id is kept but never compared when looking mixes up.
    unsigned int oxygen = 0;
    unsigned int helium = 0;
    qv_usage_t usage = QV_USAGE_NONE;
    unsigned int id = 0;
};

struct tank_t {
    unsigned int volume = 0;       // tenths of a litre
    unsigned int workpressure = 0; // bar
    unsigned int beginpressure = 0; // units of 2 bar
    // Same units as beginpressure; holds the last nonzero reading of the tank's transmitter.
    unsigned int endpressure = 0;
    unsigned int transmitter = 0;
    // Set by the first reading, so later readings only move endpressure.
    bool active = false;
    // Set once the mix list is built, to the position this tank's configured gas took after
    // duplicates were merged.
    unsigned int gasmix = 0;       // index in the mix list
};

// A list of at most N entries.
template <typename T, size_t N>
struct bounded {
    std::array<T, N> items{};
    size_t count = 0;

    // Returns false and leaves the list unchanged when it is full; callers turn that into
    // too_many_mixes.
    bool push(const T &item)
    {
        if (count >= N)
            return false;
        items[count++] = item;
        return true;
    }
};

// Filled in one go at the end of a successful cache; cached stops the record walk from running
// twice.
struct divesoft_freedom_parser_t : qv_parser_t {
    bool cached = false;
    unsigned int version = 0; // 1 or 2
    size_t headersize = 0;
    unsigned int divetime = 0;
    unsigned int divemode = 0;
    int temperature_min = 0;
    unsigned int maxdepth = 0;
    unsigned int atmospheric = 0;
    unsigned int avgdepth = 0;
    int utc_offset = 0; // minutes
    bounded<gasmix_t, NGASMIXES> gasmixes;
    // Set only for a version 1 rebreather dive whose header names a gas.
    int initial = -1; // index of the initial mix, -1 for none
    bounded<tank_t, NTANKS> tanks;
    bool vpm = false;
    unsigned int gf_low = 0;
    unsigned int gf_high = 0;
    bool salt = false;
    // Per-sensor factors from the oxygen calibration record. They are used only when calibrated is
    // true, and a factor of 0 mutes its sensor.
    std::array<unsigned int, NSENSORS> calibration{};
    bool calibrated = false;
};

qv_status_t divesoft_freedom_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t divesoft_freedom_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                              void *value);
qv_status_t divesoft_freedom_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                    void *userdata);

// Only datetime, fields and samples are provided.
constexpr qv_parser_vtable_t divesoft_freedom_parser_vtable = {
    sizeof(divesoft_freedom_parser_t),
    QV_FAMILY_DIVESOFT_FREEDOM,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    divesoft_freedom_parser_get_datetime,
    divesoft_freedom_parser_get_field,
    divesoft_freedom_parser_samples_foreach,
    nullptr, // destroy
};

// The parts of a record's leading word.
struct record_t {
    unsigned int type;
    unsigned int timestamp;
    unsigned int id;
    const unsigned char *data; // the 12 data bytes
};

// Bits 0-3 hold the type, 4-20 the timestamp and 21-30 the identifier. Example: word 0x00200015
// gives type 5, timestamp 1, identifier 1.
record_t record_at(const unsigned char *p)
{
    const unsigned int word = qv_array_uint32_le(p);
    return {word & 0x0F, (word >> 4) & 0x1FFFF, (word >> 21) & 0x3FF, p + 4};
}

// Types 1 to 5 and 9 carry an event code in their first two data bytes.
bool is_event(unsigned int type)
{
    return (type >= 1 && type <= 5) || type == 9;
}

// The same modes that get_field reports as CCR (2, 3, 8) or SCR (6, 7).
bool is_rebreather(unsigned int divemode)
{
    return divemode == 2 || divemode == 3 || divemode == 6 || divemode == 7 || divemode == 8;
}

// The usage of the gas an event switches to.
qv_usage_t switch_usage(unsigned int code, const unsigned char *data)
{
    // Both cache and samples_foreach classify a switch through this, so the mix a switch event
    // added is found again with the same usage. A mix switch counts as diluent when data byte 4
    // holds a rebreather mode.
    if (code == EV_DILUENT)
        return QV_USAGE_DILUENT;
    if (code == EV_MIX_SWITCH && is_rebreather(data[4]))
        return QV_USAGE_DILUENT;
    return QV_USAGE_NONE;
}

// Matches on oxygen, helium and usage only; the first match wins, and -1 means none.
template <size_t N>
int find_mix(const bounded<gasmix_t, N> &list, unsigned int oxygen, unsigned int helium, qv_usage_t usage)
{
    for (size_t i = 0; i < list.count; ++i) {
        const gasmix_t &mix = list.items[i];
        if (mix.oxygen == oxygen && mix.helium == helium && mix.usage == usage)
            return static_cast<int>(i);
    }
    return -1;
}

// Returns the first tank whose transmitter number matches, or -1.
int find_tank(const bounded<tank_t, NTANKS> &tanks, unsigned int transmitter)
{
    for (size_t i = 0; i < tanks.count; ++i)
        if (tanks.items[i].transmitter == transmitter)
            return static_cast<int>(i);
    return -1;
}

// Used for every full bounded list, tanks and diluents included.
qv_status_t too_many_mixes(qv_context_t *context)
{
    QV_ERROR(context, "Maximum number of gas mixes reached.");
    return QV_STATUS_NOMEMORY;
}

qv_status_t divesoft_freedom_cache(divesoft_freedom_parser_t *parser)
{
    // A failed parse leaves cached false and the stored fields untouched, so each later call
    // parses again.
    if (parser->cached)
        return QV_STATUS_SUCCESS;

    qv_context_t *context = parser->context;
    const unsigned char *data = parser->data;
    const size_t size = parser->size;

    // The magic word needs 4 bytes before the header size is known.
    if (size < 4) {
        QV_ERROR(context, "Unexpected header size (%u).", static_cast<unsigned int>(size));
        return QV_STATUS_DATAFORMAT;
    }

    const unsigned int magic = qv_array_uint32_le(data);
    unsigned int version;
    size_t headersize;
    if (magic == HEADER_V1) {
        version = 1;
        headersize = DIVESOFT_FREEDOM_HEADER_SIZE_V1;
    } else if (magic == HEADER_V2) {
        version = 2;
        headersize = DIVESOFT_FREEDOM_HEADER_SIZE_V2;
    } else {
        QV_ERROR(context, "Unexpected header version (%08x).", magic);
        return QV_STATUS_DATAFORMAT;
    }

    if (size < headersize) {
        QV_ERROR(context, "Unexpected header size (%u).", static_cast<unsigned int>(size));
        return QV_STATUS_DATAFORMAT;
    }

    const unsigned int crc = qv_array_uint16_le(data + 4);
    // The CRC-16 runs from byte 6 to the end of the header and is compared with the little-endian
    // value at 4.
    const unsigned int ccrc = qv_checksum_crc16r_ansi(data + 6, headersize - 6, 0xFFFF, 0x0000);
    if (crc != ccrc) {
        QV_ERROR(context, "Invalid header checksum (%04x %04x).", crc, ccrc);
        return QV_STATUS_DATAFORMAT;
    }

    unsigned int divetime, divemode, maxdepth, atmospheric, avgdepth = 0;
    int temperature_min, utc_offset = 0;
    unsigned int header_oxygen = 0, header_helium = 0;
    if (version == 1) {
        const unsigned int misc1 = qv_array_uint32_le(data + 12);
        const unsigned int misc2 = qv_array_uint32_le(data + 16);
        // Version 1 packs the dive time in the low 17 bits and the mode in bits 27-29 of the word
        // at 12.
        divetime = misc1 & 0x1FFFF;
        divemode = (misc1 >> 27) & 0x07;
        // A signed 10-bit field in tenths of a degree: raw 0x3F6 gives -10, so -1.0 degrees.
        temperature_min = qv_signextend((misc2 >> 18) & 0x3FF, 10);
        maxdepth = qv_array_uint16_le(data + 20);
        atmospheric = qv_array_uint16_le(data + 24);
        // The header's gas, used only as the initial mix of a rebreather dive.
        header_oxygen = data[26];
        header_helium = data[27];
    } else {
        divetime = qv_array_uint32_le(data + 12);
        divemode = data[18];
        // Signed 16-bit values; the UTC offset is in minutes.
        temperature_min = static_cast<int16_t>(qv_array_uint16_le(data + 24));
        maxdepth = qv_array_uint16_le(data + 28);
        atmospheric = qv_array_uint16_le(data + 32);
        avgdepth = qv_array_uint16_le(data + 38);
        utc_offset = static_cast<int16_t>(qv_array_uint16_le(data + 40));
        QV_DEBUG(context, "Device: serial=%.4s-%.8s", reinterpret_cast<const char *>(data + 52),
                 reinterpret_cast<const char *>(data + 56));
    }

    // What the records tell about the gases, tanks and settings.
    bounded<gasmix_t, NGASMIXES> configured;
    bounded<tank_t, NTANKS> tanks;
    bounded<gasmix_t, NGASMIXES> diluents;
    bounded<gasmix_t, NGASMIXES> switched;
    std::array<unsigned int, NSENSORS> calibration{};
    bool calibrated = false;
    bool salt = false, vpm = false;
    unsigned int gf_low = 0, gf_high = 0;
    // The identifier of the last gas record, after any correction; it drives the correction below.
    unsigned int previous_id = 0;

    for (size_t offset = headersize; offset + RECORD_SIZE <= size; offset += RECORD_SIZE) {
        // A record of all 0xFF bytes is skipped with a warning, here and in samples_foreach alike.
        if (qv_array_isequal(data + offset, RECORD_SIZE, 0xFF)) {
            QV_WARNING(context, "Skipping empty sample.");
            continue;
        }
        const record_t record = record_at(data + offset);
        const unsigned char *p = record.data;

        if (record.type == REC_CONFIG) {
            // Four 16-bit factors, one per sensor.
            if (record.id == CFG_OXYGEN_CALIBRATION) {
                for (size_t i = 0; i < NSENSORS; ++i)
                    calibration[i] = qv_array_uint16_le(p + 2 * i);
                calibrated = true;
            } else if (record.id == CFG_CONFIG) {
                // Flag bit 1 means salt water and bit 5 VPM; bytes 4 and 5 hold the gradient
                // factors.
                const unsigned int flags = qv_array_uint16_le(p);
                salt = (flags & 0x02) != 0;
                vpm = (flags & 0x20) != 0;
                gf_low = p[4];
                gf_high = p[5];
            } else if (record.id == CFG_GAS) {
                unsigned int id = p[7];
                if (tanks.count > 0) {
                    // From the second gas on, an identifier not above the previous one (capped at
                    // 9) is moved up by 10. Example: ids 3 then 2 become 3 then 12, and once at
                    // 12, any id up to 9 is raised too.
                    const unsigned int limit = previous_id < 9 ? previous_id : 9;
                    if (id <= limit) {
                        QV_WARNING(context, "Fixed the CCR gas mix id (%u -> %u) for tank %u.", id, id + 10,
                                   static_cast<unsigned int>(tanks.count));
                        id += 10;
                    }
                }
                previous_id = id;
                gasmix_t mix;
                mix.oxygen = p[0];
                mix.helium = p[1];
                mix.usage = id == GAS_OXYGEN ? QV_USAGE_OXYGEN : id == GAS_DILUENT ? QV_USAGE_DILUENT : QV_USAGE_NONE;
                mix.id = id;
                tank_t tank;
                tank.volume = qv_array_uint16_le(p + 2);
                tank.workpressure = qv_array_uint16_le(p + 4);
                tank.transmitter = p[6];
                // Each gas record adds one mix and one tank together, so configured and tanks stay
                // index-aligned, which the mix list loop below relies on.
                if (!configured.push(mix) || !tanks.push(tank))
                    return too_many_mixes(context);
            } else if (record.id == CFG_DILUENTS) {
                // Four 3-byte entries: oxygen, helium, and a byte whose bit 0 enables the entry
                // and whose upper bits are its id.
                for (size_t i = 0; i < 4; ++i) {
                    const unsigned char *entry = p + 3 * i;
                    if ((entry[2] & 0x01) == 0)
                        continue;
                    gasmix_t mix;
                    mix.oxygen = entry[0];
                    mix.helium = entry[1];
                    mix.usage = QV_USAGE_DILUENT;
                    mix.id = entry[2] >> 1;
                    if (!diluents.push(mix))
                        return too_many_mixes(context);
                }
            } else if (record.id == CFG_SERIAL) {
                QV_DEBUG(context, "Serial: %.4s-%.8s", reinterpret_cast<const char *>(p),
                         reinterpret_cast<const char *>(p + 4));
            } else if (record.id == CFG_VERSION) {
                QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Version", p, RECORD_SIZE - 4);
            }
        } else if (record.type == REC_MEASURE && record.id == MEAS_TANKS) {
            // Here pressures only set the tanks' begin and end values. A reading for a transmitter
            // with no configured tank fails the parse; 0 and 0xFF mean no reading.
            for (unsigned int i = 0; i < TRANSMITTERS; ++i) {
                if (p[i] == 0 || p[i] == 0xFF)
                    continue;
                const int index = find_tank(tanks, i);
                if (index < 0) {
                    QV_ERROR(context, "Tank %u not found.", i);
                    return QV_STATUS_DATAFORMAT;
                }
                tank_t &tank = tanks.items[static_cast<size_t>(index)];
                if (!tank.active) {
                    tank.active = true;
                    tank.beginpressure = p[i];
                }
                tank.endpressure = p[i];
            }
        } else if (is_event(record.type)) {
            const unsigned int code = qv_array_uint16_le(p);
            if (code == EV_MIX_CHANGED || code == EV_DILUENT || code == EV_MIX_SWITCH) {
                const qv_usage_t usage = switch_usage(code, p);
                // Each distinct switched gas is kept once, however often it is switched to.
                if (find_mix(switched, p[2], p[3], usage) < 0) {
                    gasmix_t mix;
                    mix.oxygen = p[2];
                    mix.helium = p[3];
                    mix.usage = usage;
                    if (!switched.push(mix))
                        return too_many_mixes(context);
                }
            }
        }
    }

    // The mix list, each mix once: the configured gases, the diluents, the
    // header's gas of a version 1 rebreather dive, the gases switched to.
    bounded<gasmix_t, NGASMIXES> mixes;
    // Returns the existing index for a duplicate, the new index otherwise, and -2 when the list is
    // full. Any negative result therefore means overflow.
    auto add = [&mixes](const gasmix_t &mix) {
        const int index = find_mix(mixes, mix.oxygen, mix.helium, mix.usage);
        if (index >= 0)
            return index;
        if (!mixes.push(mix))
            return -2;
        return static_cast<int>(mixes.count - 1);
    };
    for (size_t i = 0; i < configured.count; ++i) {
        const int index = add(configured.items[i]);
        if (index < 0)
            return too_many_mixes(context);
        // A tank refers to its own gas wherever it ended up in the list.
        tanks.items[i].gasmix = static_cast<unsigned int>(index);
    }
    for (size_t i = 0; i < diluents.count; ++i)
        if (add(diluents.items[i]) < 0)
            return too_many_mixes(context);
    int initial = -1;
    // Example: a version 1 dive in mode 2 with header gas 21/0 adds 21/0 as a diluent, unless it
    // is already present, and the samples start with its index.
    if (version == 1 && is_rebreather(divemode) && (header_oxygen != 0 || header_helium != 0)) {
        gasmix_t mix;
        mix.oxygen = header_oxygen;
        mix.helium = header_helium;
        mix.usage = QV_USAGE_DILUENT;
        initial = add(mix);
        if (initial < 0)
            return too_many_mixes(context);
    }
    for (size_t i = 0; i < switched.count; ++i)
        if (add(switched.items[i]) < 0)
            return too_many_mixes(context);

    // Stored only now, after every check has passed.
    parser->version = version;
    parser->headersize = headersize;
    parser->divetime = divetime;
    parser->divemode = divemode;
    parser->temperature_min = temperature_min;
    parser->maxdepth = maxdepth;
    parser->atmospheric = atmospheric;
    parser->avgdepth = avgdepth;
    parser->utc_offset = utc_offset;
    parser->gasmixes = mixes;
    parser->initial = initial;
    parser->tanks = tanks;
    parser->vpm = vpm;
    parser->gf_low = gf_low;
    parser->gf_high = gf_high;
    parser->salt = salt;
    parser->calibration = calibration;
    parser->calibrated = calibrated;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

divesoft_freedom_parser_t *freedom(qv_parser_t *abstract)
{
    return static_cast<divesoft_freedom_parser_t *>(abstract);
}

qv_status_t divesoft_freedom_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    divesoft_freedom_parser_t *parser = freedom(abstract);
    const qv_status_t status = divesoft_freedom_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Seconds since 2000-01-01, read from the word at 8. Version 2 adds the UTC offset, so the
    // broken-down time is local. Example: raw 0 with an offset of 60 gives 01:00 and timezone
    // 3600.
    qv_ticks_t ticks = static_cast<qv_ticks_t>(qv_array_uint32_le(abstract->data + 8)) + EPOCH;
    if (parser->version == 2)
        ticks += static_cast<qv_ticks_t>(parser->utc_offset) * 60;
    if (qv_datetime_gmtime(datetime, ticks) == nullptr)
        return QV_STATUS_DATAFORMAT;
    // Version 1 has no offset, so no time zone is set.
    datetime->timezone = parser->version == 2 ? parser->utc_offset * 60 : QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t divesoft_freedom_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                              void *value)
{
    divesoft_freedom_parser_t *parser = freedom(abstract);
    const qv_status_t status = divesoft_freedom_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = parser->divetime;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = parser->maxdepth / 100.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_AVGDEPTH:
        // Only the version 2 header has an average depth.
        if (parser->version != 2)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = parser->avgdepth / 100.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = static_cast<unsigned int>(parser->gasmixes.count);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= parser->gasmixes.count)
            return QV_STATUS_INVALIDARGS;
        const gasmix_t &mix = parser->gasmixes.items[index];
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->oxygen = mix.oxygen / 100.0;
        gasmix->helium = mix.helium / 100.0;
        // Nitrogen is whatever the two percentages leave.
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = mix.usage;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_SALINITY: {
        auto *salinity = static_cast<qv_salinity_t *>(value);
        salinity->type = parser->salt ? QV_WATER_SALT : QV_WATER_FRESH;
        salinity->density = parser->salt ? 1028.0 : 1000.0;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_ATMOSPHERIC:
        *static_cast<double *>(value) = parser->atmospheric * 10.0 / 100000.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = parser->temperature_min / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = static_cast<unsigned int>(parser->tanks.count);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        if (index >= parser->tanks.count)
            return QV_STATUS_INVALIDARGS;
        const tank_t &t = parser->tanks.items[index];
        auto *tank = static_cast<qv_tank_t *>(value);
        tank->gasmix = t.gasmix;
        // A volume above 99.0 litres or a working pressure above 400 is taken as unset, and the
        // tank is reported without a size.
        if (t.volume > 990 || t.workpressure > 400) {
            tank->type = QV_TANKVOLUME_NONE;
            tank->volume = 0.0;
            tank->workpressure = 0.0;
        } else {
            tank->type = QV_TANKVOLUME_METRIC;
            tank->volume = t.volume / 10.0;
            tank->workpressure = t.workpressure;
        }
        // Pressures are stored in units of 2 bar.
        tank->beginpressure = t.beginpressure * 2.0;
        tank->endpressure = t.endpressure * 2.0;
        tank->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE: {
        auto *mode = static_cast<qv_divemode_t *>(value);
        // 0 means unknown; any code above 8 is a format error.
        switch (parser->divemode) {
        case 0:
            return QV_STATUS_UNSUPPORTED;
        case 1:
            *mode = QV_DIVEMODE_OC;
            return QV_STATUS_SUCCESS;
        case 2:
        case 3:
        case 8:
            *mode = QV_DIVEMODE_CCR;
            return QV_STATUS_SUCCESS;
        case 4:
            *mode = QV_DIVEMODE_FREEDIVE;
            return QV_STATUS_SUCCESS;
        case 5:
            *mode = QV_DIVEMODE_GAUGE;
            return QV_STATUS_SUCCESS;
        case 6:
        case 7:
            *mode = QV_DIVEMODE_SCR;
            return QV_STATUS_SUCCESS;
        default:
            QV_ERROR(abstract->context, "Unknown dive mode (%u).", parser->divemode);
            return QV_STATUS_DATAFORMAT;
        }
    }
    case QV_FIELD_DECOMODEL: {
        auto *model = static_cast<qv_decomodel_t *>(value);
        *model = {};
        model->conservatism = 0;
        // VPM carries no parameters. Otherwise the gradient factors come from the config record,
        // or stay 0 when none was seen.
        if (parser->vpm) {
            model->type = QV_DECOMODEL_VPM;
        } else {
            model->type = QV_DECOMODEL_BUHLMANN;
            model->params.gf.low = parser->gf_low;
            model->params.gf.high = parser->gf_high;
        }
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t divesoft_freedom_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                    void *userdata)
{
    divesoft_freedom_parser_t *parser = freedom(abstract);
    qv_status_t status = divesoft_freedom_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    qv_context_t *context = abstract->context;
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;

    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) { callback(type, &sample, userdata); };

    bool first = true;
    unsigned int previous = 0;
    for (size_t offset = parser->headersize; offset + RECORD_SIZE <= size; offset += RECORD_SIZE) {
        if (qv_array_isequal(data + offset, RECORD_SIZE, 0xFF)) {
            QV_WARNING(context, "Skipping empty sample.");
            continue;
        }
        const record_t record = record_at(data + offset);
        const unsigned char *p = record.data;

        // A step back of up to 5 is dropped with a warning; a larger one fails. Example: after
        // 100, a record at 97 is skipped and one at 94 ends the walk.
        if (!first && record.timestamp < previous) {
            if (previous - record.timestamp > 5) {
                QV_ERROR(context, "Timestamp moved backwards (%u %u).", record.timestamp, previous);
                return QV_STATUS_DATAFORMAT;
            }
            QV_WARNING(context, "Timestamp moved backwards (%u %u).", record.timestamp, previous);
            continue;
        }

        qv_sample_value_t sample{};
        // A time sample starts each new timestamp; records sharing a timestamp add to the same
        // time.
        if (first || record.timestamp != previous) {
            // Timestamps count seconds, and the time sample takes milliseconds.
            sample.time = record.timestamp * 1000;
            emit(QV_SAMPLE_TIME, sample);
            // The initial mix follows only the first time sample.
            if (first && parser->initial >= 0) {
                sample = {};
                sample.gasmix = static_cast<unsigned int>(parser->initial);
                emit(QV_SAMPLE_GASMIX, sample);
            }
            previous = record.timestamp;
            first = false;
        }

        if (record.type == REC_POINT) {
            sample = {};
            sample.depth = qv_array_uint16_le(p) / 100.0;
            emit(QV_SAMPLE_DEPTH, sample);

            const unsigned int ppo2 = qv_array_uint16_le(p + 2);
            // A ppO2 of zero means none. Example: raw 12000 gives 1.2.
            if (ppo2 != 0) {
                sample = {};
                sample.ppo2.sensor = QV_SENSOR_NONE;
                sample.ppo2.value = ppo2 / 10000.0;
                emit(QV_SAMPLE_PPO2, sample);
            }

            if (record.id == POINT_FULL_1 || record.id == POINT_FULL_2) {
                const unsigned int misc = qv_array_uint32_le(p + 4);
                // Bits 0-9 hold the NDL in minutes, 10-19 the time to surface in minutes, and
                // 20-29 the signed temperature in tenths.
                const unsigned int ndl = misc & 0x3FF;
                const unsigned int tts = (misc >> 10) & 0x3FF;
                const int temperature = qv_signextend((misc >> 20) & 0x3FF, 10);
                const unsigned int ceiling = qv_array_uint16_le(p + 8);
                const unsigned int setpoint = p[11];

                sample = {};
                sample.temperature = temperature / 10.0;
                emit(QV_SAMPLE_TEMPERATURE, sample);

                sample = {};
                // A zero ceiling means no stop, so the NDL is reported; otherwise the ceiling
                // depth is given with no stop time.
                if (ceiling == 0) {
                    sample.deco.type = QV_DECO_NDL;
                    sample.deco.time = ndl * 60;
                    sample.deco.depth = 0.0;
                } else {
                    sample.deco.type = QV_DECO_DECOSTOP;
                    sample.deco.time = 0;
                    sample.deco.depth = ceiling / 100.0;
                }
                sample.deco.tts = tts * 60;
                emit(QV_SAMPLE_DECO, sample);

                // The setpoint is in hundredths: raw 130 gives 1.3.
                if (setpoint != 0) {
                    sample = {};
                    sample.setpoint = setpoint / 100.0;
                    emit(QV_SAMPLE_SETPOINT, sample);
                }
            }
        } else if (is_event(record.type)) {
            const unsigned int code = qv_array_uint16_le(p);
            switch (code) {
            case EV_SETPOINT_MANUAL:
            case EV_SETPOINT_AUTO:
                sample = {};
                sample.setpoint = p[2] / 100.0;
                emit(QV_SAMPLE_SETPOINT, sample);
                break;
            case EV_MIX_CHANGED:
            case EV_DILUENT:
            case EV_MIX_SWITCH: {
                // cache added every switched mix with the same usage from the same records, so
                // this lookup finds it.
                const int index = find_mix(parser->gasmixes, p[2], p[3], switch_usage(code, p));
                if (index < 0) {
                    QV_ERROR(context, "Gas mix (%u/%u) not found.", p[2], p[3]);
                    return QV_STATUS_DATAFORMAT;
                }
                sample = {};
                sample.gasmix = static_cast<unsigned int>(index);
                emit(QV_SAMPLE_GASMIX, sample);
                break;
            }
            case EV_BOOKMARK:
                sample = {};
                sample.event.type = QV_SAMPLE_EVENT_BOOKMARK;
                sample.event.time = 0;
                sample.event.flags = 0;
                sample.event.value = 0;
                emit(QV_SAMPLE_EVENT, sample);
                break;
            case EV_CNS:
                sample = {};
                sample.cns = qv_array_uint16_le(p + 2) / 100.0;
                emit(QV_SAMPLE_CNS, sample);
                break;
            case EV_HEADING: {
                // A signed 16-bit value at data byte 4; negative values mean no heading and are
                // skipped.
                const int heading = static_cast<int16_t>(qv_array_uint16_le(p + 4));
                if (heading >= 0) {
                    sample = {};
                    sample.bearing = static_cast<unsigned int>(heading);
                    emit(QV_SAMPLE_BEARING, sample);
                }
                break;
            }
            default:
                break;
            }
        } else if (record.type == REC_MEASURE) {
            if (record.id == MEAS_TANKS) {
                for (unsigned int i = 0; i < TRANSMITTERS; ++i) {
                    // Same rules as in cache, which already rejected transmitters without a tank.
                    if (p[i] == 0 || p[i] == 0xFF)
                        continue;
                    const int index = find_tank(parser->tanks, i);
                    if (index < 0) {
                        QV_ERROR(context, "Tank %u not found.", i);
                        return QV_STATUS_DATAFORMAT;
                    }
                    sample = {};
                    sample.pressure.tank = static_cast<unsigned int>(index);
                    sample.pressure.value = p[i] * 2.0;
                    emit(QV_SAMPLE_PRESSURE, sample);
                }
            } else if (record.id == MEAS_PPO2) {
                for (unsigned int i = 0; i < NSENSORS; ++i) {
                    const unsigned int value = qv_array_uint16_le(p + 2 * i);
                    // 0 and 0xFFFF mark an absent sensor.
                    if (value == 0 || value == 0xFFFF)
                        continue;
                    sample = {};
                    sample.ppo2.sensor = i;
                    sample.ppo2.value = value / 10000.0;
                    emit(QV_SAMPLE_PPO2, sample);
                }
            } else if (record.id == MEAS_OXYGEN) {
                if (parser->calibrated) {
                    for (unsigned int i = 0; i < NSENSORS; ++i) {
                        const unsigned int factor = parser->calibration[i];
                        const unsigned int state = p[8 + i];
                        // A sensor with no factor, or whose state byte at 8 + i is 4 or 8, is
                        // skipped.
                        if (factor == 0 || state == 4 || state == 8)
                            continue;
                        const unsigned int reading = qv_array_uint16_le(p + 2 * i);
                        sample = {};
                        sample.ppo2.sensor = i;
                        // Example: factor 2000 and reading 5000 give 2000 * 50 / 100000 = 1.0.
                        sample.ppo2.value = factor * (reading / 100.0) / 100000.0;
                        emit(QV_SAMPLE_PPO2, sample);
                    }
                }
            } else if (record.id == MEAS_LOCATION) {
                sample = {};
                // Signed millionths of a degree; no altitude is recorded.
                sample.location.latitude = static_cast<int32_t>(qv_array_uint32_le(p)) / 1000000.0;
                sample.location.longitude = static_cast<int32_t>(qv_array_uint32_le(p + 4)) / 1000000.0;
                sample.location.altitude = 0.0;
                emit(QV_SAMPLE_LOCATION, sample);
            }
        }
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

// Only allocates. The record is checked on the first datetime, field or sample call, so a damaged
// record is reported there.
qv_status_t divesoft_freedom_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                           size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    divesoft_freedom_parser_t *parser =
        qv_parser_allocate<divesoft_freedom_parser_t>(context, &divesoft_freedom_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
