/*
 * Parses one Cobalt dive record. The record is a 228-byte header, then NGASMIXES 18-byte gas
 * entries, then NRECORDS 6-byte records that are skipped, then 16-byte samples. layout() gives
 * get_field and samples_foreach the same offsets. Depths come from absolute pressures in mbar
 * minus the header's atmospheric pressure, divided by the hydrostatic factor that set_density
 * replaces (default 1025 kg/m³). Tank pressures in psi and temperatures in degrees Fahrenheit are
 * converted to bar and Celsius.
 */
#include "backends/atomics/atomics_cobalt_parser.h"

#include "core/array.h"
#include "core/parser-private.h"

#include <cmath>
#include <cstdint>

namespace {

// The six date bytes at offset 20 are the same bytes the device backend uses as the fingerprint.
constexpr size_t HEADER_SIZE = 228;

// Header offsets.
constexpr size_t OFFSET_DATE = 20; // year (16-bit), month, day, hour, minute
// This is the number of seconds between samples, and the first sample is placed at one interval.
constexpr size_t OFFSET_INTERVAL = 26;
// A single byte in degrees Fahrenheit.
constexpr size_t OFFSET_SURFACE_TEMP = 27;
constexpr size_t OFFSET_DIVEMODE = 36;
// The atmospheric pressure in mbar, little-endian.
constexpr size_t OFFSET_ATMOSPHERIC = 38;
// Both counts are single bytes, so at most 255 each.
constexpr size_t OFFSET_NGASMIXES = 42;
constexpr size_t OFFSET_NRECORDS = 43;
// A 16-bit count, checked against the record size before samples are read.
constexpr size_t OFFSET_NSAMPLES = 80;
// The deepest absolute pressure, in mbar.
constexpr size_t OFFSET_MAXPRESSURE = 86;
// The dive time in minutes.
constexpr size_t OFFSET_DIVETIME = 88;

constexpr size_t GASMIX_SIZE = 18;
constexpr size_t RECORD_SIZE = 6;
constexpr size_t SAMPLE_SIZE = 16;

// Gas mix entry offsets.
constexpr size_t MIX_ID = 0;
// Values 1 and 2 mean an imperial volume with a work pressure; 3 means a metric volume in tenths
// of a litre.
constexpr size_t MIX_VOLUME_TYPE = 2;
constexpr size_t MIX_O2 = 4;
constexpr size_t MIX_HE = 5;
constexpr size_t MIX_BEGIN = 6;
constexpr size_t MIX_VOLUME = 8;
constexpr size_t MIX_WORKPRESSURE = 10;
// The first entry whose 16-bit word here equals 1 is taken as the primary tank.
constexpr size_t MIX_PRIMARY = 12;
constexpr size_t MIX_END = 14;

// Sample offsets and flags.
constexpr size_t SAMPLE_PRESSURE = 0;
constexpr size_t SAMPLE_TANK = 2;
constexpr size_t SAMPLE_MIX = 4;
// The no-decompression limit in minutes; 0 means none was shown.
constexpr size_t SAMPLE_NDL = 5;
constexpr size_t SAMPLE_TEMP = 8;
constexpr size_t SAMPLE_FLAGS = 11;
constexpr uint8_t FLAG_ASCENT = 0x01;
constexpr uint8_t FLAG_DECO = 0x02;
constexpr uint8_t FLAG_CEILING = 0x04;
constexpr uint8_t FLAG_PO2 = 0x08;

constexpr double GRAVITY = 9.80665;
constexpr double DEFAULT_DENSITY = 1025.0;
constexpr double PSI = 6894.757293168361; // pascal
constexpr double BAR = 100000.0;          // pascal
constexpr double ATM = 101325.0;          // pascal
constexpr double CUFT = 0.028316846592;   // cubic metres

struct atomics_cobalt_parser_t : qv_parser_t {
    // Pa per metre of depth. At the default, 1025 × 9.80665 ≈ 10051.8, so 2013 mbar with 1013 mbar
    // atmospheric gives 1000 × 100 / 10051.8 ≈ 9.95 m.
    double hydrostatic = DEFAULT_DENSITY * GRAVITY;
};

qv_status_t atomics_cobalt_parser_set_density(qv_parser_t *abstract, double density);
qv_status_t atomics_cobalt_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t atomics_cobalt_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                            void *value);
qv_status_t atomics_cobalt_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                  void *userdata);

constexpr qv_parser_vtable_t atomics_cobalt_parser_vtable = {
    sizeof(atomics_cobalt_parser_t),
    QV_FAMILY_ATOMICS_COBALT,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    atomics_cobalt_parser_set_density,
    atomics_cobalt_parser_get_datetime,
    atomics_cobalt_parser_get_field,
    atomics_cobalt_parser_samples_foreach,
    nullptr, // destroy
};

double psi2bar(unsigned int psi)
{
    // For example, 3000 psi gives 3000 × 6894.757 / 100000 ≈ 206.84 bar.
    return psi * PSI / BAR;
}

double f2c(double fahrenheit)
{
    // For example, 77 °F gives 25 °C.
    return (fahrenheit - 32.0) * 5.0 / 9.0;
}

// Depth in metres of a pressure in mbar.
double depth_of(const atomics_cobalt_parser_t *parser, unsigned int pressure)
{
    const unsigned int atmospheric = qv_array_uint16_le(parser->data + OFFSET_ATMOSPHERIC);
    // Both values become doubles before subtracting, so a pressure below the atmospheric gives a
    // negative depth instead of wrapping.
    return (static_cast<double>(pressure) - static_cast<double>(atmospheric)) * 100.0 / parser->hydrostatic;
}

// Where the gas mixes and the samples lie; false when the gas table and the
// 6-byte records do not fit the record.
bool layout(const qv_parser_t *parser, unsigned int &ngasmixes, size_t &samples)
{
    const unsigned char *data = parser->data;
    ngasmixes = data[OFFSET_NGASMIXES];
    // For example, 2 mixes and 3 records put the samples at 228 + 36 + 18 = 282.
    samples = HEADER_SIZE + ngasmixes * GASMIX_SIZE + data[OFFSET_NRECORDS] * RECORD_SIZE;
    // Only the gas table is checked here. The records and samples are checked by samples_foreach
    // against the sample count.
    return HEADER_SIZE + ngasmixes * GASMIX_SIZE <= parser->size;
}

qv_status_t atomics_cobalt_parser_set_density(qv_parser_t *abstract, double density)
{
    // A density that is not a positive number would give no depth at all.
    if (!std::isfinite(density) || density <= 0.0)
        return QV_STATUS_INVALIDARGS;
    static_cast<atomics_cobalt_parser_t *>(abstract)->hydrostatic = density * GRAVITY;
    return QV_STATUS_SUCCESS;
}

qv_status_t atomics_cobalt_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    // The date has no seconds and no time zone.
    if (abstract->size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;
    const unsigned char *p = abstract->data + OFFSET_DATE;
    datetime->year = static_cast<int32_t>(qv_array_uint16_le(p));
    datetime->month = p[2];
    datetime->day = p[3];
    datetime->hour = p[4];
    datetime->minute = p[5];
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t atomics_cobalt_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                            void *value)
{
    auto *parser = static_cast<atomics_cobalt_parser_t *>(abstract);
    const unsigned char *data = abstract->data;
    if (abstract->size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    unsigned int ngasmixes = 0;
    size_t samples = 0;
    // The counts are reported even when the table does not fit. Only GASMIX and TANK need
    // mixes_fit.
    const bool mixes_fit = layout(abstract, ngasmixes, samples);

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = qv_array_uint16_le(data + OFFSET_DIVETIME) * 60;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = depth_of(parser, qv_array_uint16_le(data + OFFSET_MAXPRESSURE));
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
    // Tank i is always gas mix i, so both counts are the same.
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = ngasmixes;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        // An index past the count returns INVALIDARGS before the table's fit is checked.
        if (index >= ngasmixes)
            return QV_STATUS_INVALIDARGS;
        if (!mixes_fit)
            return QV_STATUS_DATAFORMAT;
        const unsigned char *mix = data + HEADER_SIZE + index * GASMIX_SIZE;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        // Percent values become fractions, and nitrogen is the remainder.
        gasmix->helium = mix[MIX_HE] / 100.0;
        gasmix->oxygen = mix[MIX_O2] / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_ATMOSPHERIC:
        *static_cast<double *>(value) = qv_array_uint16_le(data + OFFSET_ATMOSPHERIC) / 1000.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_SURFACE:
        *static_cast<double *>(value) = f2c(data[OFFSET_SURFACE_TEMP]);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        if (index >= ngasmixes)
            return QV_STATUS_INVALIDARGS;
        if (!mixes_fit)
            return QV_STATUS_DATAFORMAT;
        const unsigned char *mix = data + HEADER_SIZE + index * GASMIX_SIZE;
        auto *tank = static_cast<qv_tank_t *>(value);
        const unsigned int volume = qv_array_uint16_le(mix + MIX_VOLUME);
        const unsigned int workpressure = qv_array_uint16_le(mix + MIX_WORKPRESSURE);
        switch (mix[MIX_VOLUME_TYPE]) {
        case 1:
        case 2:
            // Rejecting a zero work pressure avoids dividing by zero below.
            if (workpressure == 0)
                return QV_STATUS_DATAFORMAT;
            tank->type = QV_TANKVOLUME_IMPERIAL;
            // The cubic feet of gas are divided by the work pressure in atmospheres to give the
            // water volume in litres. For example, 80 cu ft at 3000 psi gives 2265.3 L / 204.14
            // atm ≈ 11.1 L.
            tank->volume = volume * CUFT * 1000.0 / (workpressure * PSI / ATM);
            tank->workpressure = psi2bar(workpressure);
            break;
        case 3:
            tank->type = QV_TANKVOLUME_METRIC;
            tank->volume = volume / 10.0;
            tank->workpressure = 0.0;
            break;
        default:
            return QV_STATUS_DATAFORMAT;
        }
        tank->gasmix = index;
        tank->beginpressure = psi2bar(qv_array_uint16_le(mix + MIX_BEGIN));
        tank->endpressure = psi2bar(qv_array_uint16_le(mix + MIX_END));
        tank->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE:
        // 1 means CCR, 0 and 2 mean open circuit, and any other value is a format error.
        switch (data[OFFSET_DIVEMODE]) {
        case 1:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_CCR;
            return QV_STATUS_SUCCESS;
        case 0:
        case 2:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_OC;
            return QV_STATUS_SUCCESS;
        default:
            return QV_STATUS_DATAFORMAT;
        }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t atomics_cobalt_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                  void *userdata)
{
    auto *parser = static_cast<atomics_cobalt_parser_t *>(abstract);
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;
    if (size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    unsigned int ngasmixes = 0;
    size_t offset = 0;
    // The return value can be ignored here: the sample offset includes the gas table, so the check
    // below also guarantees that the table fits.
    layout(abstract, ngasmixes, offset);
    const size_t nsamples = qv_array_uint16_le(data + OFFSET_NSAMPLES);
    if (offset + nsamples * SAMPLE_SIZE > size)
        return QV_STATUS_DATAFORMAT;

    const unsigned char *mixes = data + HEADER_SIZE;
    // If no entry is marked primary, or there are no mixes at all, the record is rejected.
    unsigned int primary = ngasmixes;
    for (unsigned int i = 0; i < ngasmixes; ++i) {
        if (qv_array_uint16_le(mixes + i * GASMIX_SIZE + MIX_PRIMARY) == 1) {
            primary = i;
            break;
        }
    }
    if (primary == ngasmixes) {
        QV_ERROR(abstract->context, "Invalid primary tank index.");
        return QV_STATUS_DATAFORMAT;
    }

    const unsigned int interval = data[OFFSET_INTERVAL];
    uint64_t time = interval;
    // No byte equals 0x100, so the first sample always reports its gas mix.
    unsigned int previous = 0x100; // no mix id yet
    bool deco = false;

    // The loop runs while a whole sample remains, up to the record's end rather than the header
    // count, so a trailing partial sample is ignored.
    while (offset + SAMPLE_SIZE <= size) {
        const unsigned char *s = data + offset;

        // time is 64-bit, so time × 1000 cannot overflow before it is compared.
        if (time * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(abstract->context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }
        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(time * 1000);
        callback(QV_SAMPLE_TIME, &sample, userdata);

        sample = {};
        sample.depth = depth_of(parser, qv_array_uint16_le(s + SAMPLE_PRESSURE));
        callback(QV_SAMPLE_DEPTH, &sample, userdata);

        sample = {};
        // Every pressure is attributed to the primary tank.
        sample.pressure.tank = primary;
        sample.pressure.value = psi2bar(qv_array_uint16_le(s + SAMPLE_TANK));
        callback(QV_SAMPLE_PRESSURE, &sample, userdata);

        const unsigned int id = s[SAMPLE_MIX];
        if (id != previous) {
            unsigned int mix = 0;
            // The mix is looked up by the id byte in each entry, and its table position is what
            // gets reported.
            while (mix < ngasmixes && mixes[mix * GASMIX_SIZE + MIX_ID] != id)
                ++mix;
            if (mix == ngasmixes) {
                QV_ERROR(abstract->context, "Invalid gas mix index.");
                return QV_STATUS_DATAFORMAT;
            }
            sample = {};
            sample.gasmix = mix;
            callback(QV_SAMPLE_GASMIX, &sample, userdata);
            previous = id;
        }

        sample = {};
        sample.temperature = f2c(s[SAMPLE_TEMP]);
        callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);

        const uint8_t flags = s[SAMPLE_FLAGS];
        // The deco flag is left out of this table and drives the deco sample below instead.
        const struct {
            uint8_t bit;
            qv_sample_event_t event;
        } events[] = {
            {FLAG_ASCENT, QV_SAMPLE_EVENT_ASCENT},
            {FLAG_CEILING, QV_SAMPLE_EVENT_CEILING},
            {FLAG_PO2, QV_SAMPLE_EVENT_PO2},
        };
        for (const auto &event : events) {
            if ((flags & event.bit) == 0)
                continue;
            sample = {};
            sample.event.type = event.event;
            // An event time of 0 places the event at this sample.
            sample.event.time = 0;
            sample.event.flags = QV_SAMPLE_EVENT_FLAG_NONE;
            sample.event.value = 0;
            callback(QV_SAMPLE_EVENT, &sample, userdata);
        }

        const unsigned int ndl = s[SAMPLE_NDL];
        sample = {};
        // The deco state is sticky. Once a sample with NDL 0 carries the deco flag, later NDL-0
        // samples stay DECOSTOP until one shows an NDL again. For example, NDL 3 gives an NDL of
        // 180 s and clears the state.
        if (ndl > 0) {
            sample.deco.type = QV_DECO_NDL;
            sample.deco.time = ndl * 60;
            deco = false;
        } else if ((flags & FLAG_DECO) != 0 || deco) {
            sample.deco.type = QV_DECO_DECOSTOP;
            sample.deco.time = 0;
            deco = true;
        } else {
            sample.deco.type = QV_DECO_NDL;
            sample.deco.time = 0;
        }
        sample.deco.depth = 0.0;
        sample.deco.tts = 0;
        callback(QV_SAMPLE_DECO, &sample, userdata);

        time += interval;
        offset += SAMPLE_SIZE;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t atomics_cobalt_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                         size_t size)
{
    // Without out the call fails before anything is allocated.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    atomics_cobalt_parser_t *parser =
        qv_parser_allocate<atomics_cobalt_parser_t>(context, &atomics_cobalt_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
