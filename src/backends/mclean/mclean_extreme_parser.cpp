/*
 * Decodes one McLean Extreme dive record held in the parser base. Header values are read at fixed
 * offsets whenever a field is asked for. The 4-byte samples are decoded by a single walk, which
 * either reports them to a callback or, with no callback, only learns the gases used. get_field
 * runs that walk once before the first gas query, and the cached list maps the raw 3-bit gas
 * numbers in the samples to the dense gas-mix indexes that both paths report. Depths come from
 * absolute pressures, using the header's atmospheric pressure and water density.
 */
#include "backends/mclean/mclean_extreme_parser.h"

#include "backends/mclean/mclean_extreme.h"
#include "core/array.h"
#include "core/parser-private.h"

#include <array>
#include <cstdint>

namespace {

// Header layout.
constexpr size_t OFFSET_FORMAT = 0;
// The eight oxygen and helium pairs fill bytes 1-16; a sample's gas number selects the pair at
// OFFSET_GASES + 2*gas.
constexpr size_t OFFSET_GASES = 1;       // 8 x (oxygen %, helium %)
// The byte at OFFSET_SETPOINTS + n is the setpoint picked by a sample's 2-bit setpoint field n.
constexpr size_t OFFSET_SETPOINTS = 19;  // 4 x hundredths of a bar
constexpr size_t OFFSET_ATMOSPHERIC = 30;
constexpr size_t OFFSET_DENSITY = 35;
constexpr size_t OFFSET_DIVEMODE = 44;
constexpr size_t OFFSET_START = 45;
constexpr size_t OFFSET_END = 57;
constexpr size_t OFFSET_TEMPERATURE_MIN = 61;
constexpr size_t OFFSET_TEMPERATURE_MAX = 62;
constexpr size_t OFFSET_PRESSURE_MAX = 67;
constexpr size_t OFFSET_PRESSURE_AVG = 69;
constexpr size_t OFFSET_NSAMPLES = 92;

constexpr unsigned int NGASES = 8;
// The first sample is at 10 s and each later one is 10 s after the one before.
constexpr unsigned int SAMPLE_INTERVAL = 10; // seconds
constexpr double GRAVITY = 9.80665;

// Water density by the header's index, kg/m3.
constexpr unsigned int DENSITIES[] = {1000, 1020, 1030};

// cached tells whether ngases and gases hold the result of a walk that completed; a walk that
// fails leaves them untouched.
struct mclean_extreme_parser_t : qv_parser_t {
    bool cached = false;
    unsigned int ngases = 0;
    std::array<unsigned int, NGASES> gases{}; // gas numbers in order of first use
};

qv_status_t mclean_extreme_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t mclean_extreme_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                            void *value);
qv_status_t mclean_extreme_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                  void *userdata);

// The record carries its own atmospheric pressure and density, so no setters are offered. The
// derived struct holds only plain values.
constexpr qv_parser_vtable_t mclean_extreme_parser_vtable = {
    sizeof(mclean_extreme_parser_t),
    QV_FAMILY_MCLEAN_EXTREME,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    mclean_extreme_parser_get_datetime,
    mclean_extreme_parser_get_field,
    mclean_extreme_parser_samples_foreach,
    nullptr, // destroy
};

// The walk over the samples, which also learns the gases in order of first
// use; callback may be nullptr (only the cache is filled).
qv_status_t mclean_extreme_parser_walk(mclean_extreme_parser_t *parser, qv_sample_callback_t callback,
                                       void *userdata)
{
    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    // Both size checks run before any sample is reported, so a record whose length disagrees with
    // its count yields no callbacks at all. For example, 3 samples require exactly 106 bytes.
    if (size < MCLEAN_EXTREME_HEADER_SIZE) {
        QV_ERROR(parser->context, "Corrupt dive data");
        return QV_STATUS_DATAFORMAT;
    }
    const unsigned int nsamples = qv_array_uint16_le(data + OFFSET_NSAMPLES);
    if (size != nsamples * MCLEAN_EXTREME_SAMPLE_SIZE + MCLEAN_EXTREME_HEADER_SIZE) {
        QV_ERROR(parser->context, "Corrupt dive data");
        return QV_STATUS_DATAFORMAT;
    }

    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    // Gases are gathered locally and copied into the parser only after the whole walk succeeds.
    unsigned int ngases = 0;
    std::array<unsigned int, NGASES> gases{};
    // No 3-bit gas number equals -1, so the first sample always emits a gas-mix event.
    int previous = -1; // no gas before the first sample

    for (unsigned int i = 0; i < nsamples; i++) {
        const unsigned char *s = data + MCLEAN_EXTREME_HEADER_SIZE + i * MCLEAN_EXTREME_SAMPLE_SIZE;
        const unsigned int depth = qv_array_uint16_le(s);
        const unsigned int temperature = s[2];
        const unsigned int flags = s[3];
        // Flag byte: bits 2-4 give the gas number, bits 5-6 the setpoint index and bit 7 the loop
        // flag; bits 0-1 are not read. Example: 0xA4 gives gas 1, setpoint 1 and ccr set.
        const unsigned int gas = (flags >> 2) & 0x07;
        const unsigned int setpoint = (flags >> 5) & 0x03;
        const bool ccr = (flags & 0x80) != 0;

        qv_sample_value_t sample{};
        // Time is in milliseconds, so samples 0 and 1 are at 10000 and 20000. The largest time,
        // 65535*10000, still fits in 32 bits.
        sample.time = (i + 1) * SAMPLE_INTERVAL * 1000; // at most 65535 * 10 s
        emit(QV_SAMPLE_TIME, sample);

        sample = {};
        // Depth is stored in tenths; for example 253 becomes 25.3.
        sample.depth = depth / 10.0;
        emit(QV_SAMPLE_DEPTH, sample);

        sample = {};
        sample.temperature = temperature;
        emit(QV_SAMPLE_TEMPERATURE, sample);

        // A gas-mix event goes out only when the gas number changes. Its value is that gas's
        // position in first-use order, so gases 3, 3, 5, 3 give events 0, 1, 0.
        if (static_cast<int>(gas) != previous) {
            unsigned int index = 0;
            while (index < ngases && gases[index] != gas)
                index++;
            if (index == ngases) {
                if (ngases >= NGASES) {
                    QV_ERROR(parser->context, "Maximum number of gas mixes reached.");
                    return QV_STATUS_DATAFORMAT;
                }
                gases[ngases++] = gas;
            }
            sample = {};
            sample.gasmix = index;
            emit(QV_SAMPLE_GASMIX, sample);
            previous = static_cast<int>(gas);
        }

        if (ccr) {
            sample = {};
            // Example: a setpoint byte of 130 becomes 1.3.
            sample.setpoint = data[OFFSET_SETPOINTS + setpoint] / 100.0;
            emit(QV_SAMPLE_SETPOINT, sample);
        }
    }

    parser->ngases = ngases;
    parser->gases = gases;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t mclean_extreme_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    // The start time counts seconds from the device epoch. It is widened to qv_ticks_t before
    // MCLEAN_EXTREME_EPOCH is added, so the sum is not done in 32 bits.
    if (abstract->size < MCLEAN_EXTREME_HEADER_SIZE) {
        QV_ERROR(abstract->context, "Corrupt dive data");
        return QV_STATUS_DATAFORMAT;
    }
    const qv_ticks_t ticks =
        static_cast<qv_ticks_t>(qv_array_uint32_le(abstract->data + OFFSET_START)) + MCLEAN_EXTREME_EPOCH;
    if (qv_datetime_gmtime(datetime, ticks) == nullptr)
        return QV_STATUS_DATAFORMAT;
    // The record has no time zone, so none is reported.
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t mclean_extreme_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                            void *value)
{
    auto *parser = static_cast<mclean_extreme_parser_t *>(abstract);
    const unsigned char *data = abstract->data;
    if (abstract->size < MCLEAN_EXTREME_HEADER_SIZE) {
        QV_ERROR(abstract->context, "Corrupt dive data");
        return QV_STATUS_DATAFORMAT;
    }
    // The density index is checked for every field, including those that never use it, so a bad
    // index fails all queries.
    const unsigned int density_index = data[OFFSET_DENSITY];
    if (density_index >= std::size(DENSITIES)) {
        QV_ERROR(abstract->context, "Corrupt density index in dive data");
        return QV_STATUS_DATAFORMAT;
    }
    const double density = DENSITIES[density_index];
    const unsigned int atmospheric = qv_array_uint16_le(data + OFFSET_ATMOSPHERIC);
    // Depth of an absolute pressure in millibar.
    auto depth_of = [&](unsigned int pressure) {
        // Millibar times 100 is pascal, and pascal divided by density times gravity is depth.
        // Example: 3000 mbar, 1013 mbar atmospheric and 1030 kg/m3 give 1987*100/(1030*9.80665),
        // about 19.67.
        return (static_cast<double>(pressure) - atmospheric) * 100.0 / (density * GRAVITY);
    };

    // Gas queries need the walk's results. The walk runs once per parser, and after that the cache
    // answers, including after samples_foreach has already filled it.
    if ((type == QV_FIELD_GASMIX_COUNT || type == QV_FIELD_GASMIX) && !parser->cached) {
        qv_status_t status = mclean_extreme_parser_walk(parser, nullptr, nullptr);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }

    switch (type) {
    case QV_FIELD_DIVETIME:
        // The end time as a signed difference: a record whose end lies
        // before its start has no dive time to report.
        {
            const int64_t divetime = static_cast<int64_t>(qv_array_uint32_le(data + OFFSET_END)) -
                                     static_cast<int64_t>(qv_array_uint32_le(data + OFFSET_START));
            if (divetime < 0) {
                QV_ERROR(abstract->context, "Corrupt dive data");
                return QV_STATUS_DATAFORMAT;
            }
            *static_cast<unsigned int *>(value) = static_cast<unsigned int>(divetime);
        }
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = depth_of(qv_array_uint16_le(data + OFFSET_PRESSURE_MAX));
        return QV_STATUS_SUCCESS;
    case QV_FIELD_AVGDEPTH:
        *static_cast<double *>(value) = depth_of(qv_array_uint16_le(data + OFFSET_PRESSURE_AVG));
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = parser->ngases;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        // index is a first-use position from the walk, not a raw gas number.
        if (index >= parser->ngases)
            return QV_STATUS_INVALIDARGS;
        const unsigned int gas = parser->gases[index];
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        // Percentages become fractions and nitrogen is the remainder; for example 32 and 0 give
        // 0.32, 0 and 0.68.
        gasmix->oxygen = data[OFFSET_GASES + 2 * gas] / 100.0;
        gasmix->helium = data[OFFSET_GASES + 2 * gas + 1] / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_SALINITY: {
        auto *salinity = static_cast<qv_salinity_t *>(value);
        salinity->type = density_index == 0 ? QV_WATER_FRESH : QV_WATER_SALT;
        salinity->density = density;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_ATMOSPHERIC:
        *static_cast<double *>(value) = atmospheric / 1000.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = data[OFFSET_TEMPERATURE_MIN];
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MAXIMUM:
        *static_cast<double *>(value) = data[OFFSET_TEMPERATURE_MAX];
        return QV_STATUS_SUCCESS;
    case QV_FIELD_DIVEMODE:
        // Codes 0 and 1 both count as open circuit; any code above 3 fails the query.
        switch (data[OFFSET_DIVEMODE]) {
        case 0:
        case 1:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_OC;
            return QV_STATUS_SUCCESS;
        case 2:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_CCR;
            return QV_STATUS_SUCCESS;
        case 3:
            *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_GAUGE;
            return QV_STATUS_SUCCESS;
        default:
            QV_ERROR(abstract->context, "Corrupt dive mode in dive data");
            return QV_STATUS_DATAFORMAT;
        }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t mclean_extreme_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                  void *userdata)
{
    // Reporting the samples also refreshes the gas cache that get_field uses.
    return mclean_extreme_parser_walk(static_cast<mclean_extreme_parser_t *>(abstract), callback, userdata);
}

} // namespace

qv_status_t mclean_extreme_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                         size_t size)
{
    // On failure *out is left as the caller had it. The record is not checked here; size problems
    // show up only when fields or samples are asked for.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    mclean_extreme_parser_t *parser =
        qv_parser_allocate<mclean_extreme_parser_t>(context, &mclean_extreme_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
