/*
 * Decodes one Aqualand dive record held by the parser base. Date, dive time and maximum depth are
 * BCD fields of the 32-byte header, and byte 4 picks imperial units (feet, Fahrenheit) over metric
 * tenths. The bytes after the header are read as a stream of nibbles: read_run collects the depth
 * run up to its marker and then the temperature run. samples_foreach turns these into a time and
 * depth every 5 seconds and a temperature every 60th depth sample.
 */
#include "backends/citizen/citizen_aqualand_parser.h"

#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>
#include <vector>

namespace {

// Every operation rejects a shorter record; the profile starts at nibble 64.
constexpr size_t HEADER_SIZE = 32;

constexpr size_t OFFSET_UNITS = 4;
constexpr uint8_t UNITS_IMPERIAL = 0xA6; // feet and degrees Fahrenheit
constexpr size_t OFFSET_DATE = 5;        // century, year, month, day, (unused), hour, minute, second
constexpr size_t OFFSET_MAXDEPTH = 18;
constexpr size_t OFFSET_DIVETIME = 22;

// Each marker must stand at the start of a byte.
constexpr uint8_t END_DEPTHS = 0xEF;
constexpr uint8_t END_TEMPERATURES = 0xFF;

constexpr unsigned int DEPTH_INTERVAL = 5;    // seconds
constexpr unsigned int TEMPERATURE_EVERY = 60; // depth samples (300 s)
// A depth of 999 is replaced by the mean of its neighbours.
constexpr unsigned int MISSING = 999;

constexpr double FEET = 0.3048;

// Holds no state of its own; each call works only from the record in the base.
struct citizen_aqualand_parser_t : qv_parser_t {};

qv_status_t citizen_aqualand_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t citizen_aqualand_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                              void *value);
qv_status_t citizen_aqualand_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                    void *userdata);

constexpr qv_parser_vtable_t citizen_aqualand_parser_vtable = {
    sizeof(citizen_aqualand_parser_t),
    QV_FAMILY_CITIZEN_AQUALAND,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    citizen_aqualand_parser_get_datetime,
    citizen_aqualand_parser_get_field,
    citizen_aqualand_parser_samples_foreach,
    nullptr, // destroy
};

// Any byte value other than UNITS_IMPERIAL counts as metric.
bool imperial(const unsigned char *data)
{
    return data[OFFSET_UNITS] == UNITS_IMPERIAL;
}

qv_status_t citizen_aqualand_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    const unsigned char *data = abstract->data;
    if (abstract->size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    const unsigned char *p = data + OFFSET_DATE;
    // Century digits times 100 plus year digits; p[4] is skipped.
    datetime->year = static_cast<int32_t>(100 * qv_bcd2dec(p[0]) + qv_bcd2dec(p[1]));
    datetime->month = static_cast<int32_t>(qv_bcd2dec(p[2]));
    datetime->day = static_cast<int32_t>(qv_bcd2dec(p[3]));
    datetime->hour = static_cast<int32_t>(qv_bcd2dec(p[5]));
    datetime->minute = static_cast<int32_t>(qv_bcd2dec(p[6]));
    datetime->second = static_cast<int32_t>(qv_bcd2dec(p[7]));
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t citizen_aqualand_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                              void *value)
{
    const unsigned char *data = abstract->data;
    if (abstract->size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    switch (type) {
    // Hundreds of minutes sit in the low nibble of byte 22 and the tens and units in BCD byte 23.
    // For example, bytes 01 25 give (1 * 100 + 25) * 60 = 7500 s.
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) =
            ((data[OFFSET_DIVETIME] & 0x0F) * 100 + qv_bcd2dec(data[OFFSET_DIVETIME + 1])) * 60;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH: {
        // Three digits: BCD byte 18, then the high nibble of byte 19. For example, bytes 12 30
        // give 123, which is 12.3 m in metric or 123 ft = 37.49 m in imperial.
        const unsigned int raw = qv_bcd2dec(data[OFFSET_MAXDEPTH]) * 10 + (data[OFFSET_MAXDEPTH + 1] >> 4);
        *static_cast<double *>(value) = imperial(data) ? raw * FEET : raw / 10.0;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = 0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_DIVEMODE:
        *static_cast<qv_divemode_t *>(value) = QV_DIVEMODE_GAUGE;
        return QV_STATUS_SUCCESS;
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

// The nibble at index n (two per byte, high nibble first).
unsigned int nibble(const unsigned char *data, size_t n)
{
    // Callers keep n / 2 below the record size.
    const unsigned char byte = data[n / 2];
    return n % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

// Reads one run of 3-digit values from nibble n up to the end marker, which
// must stand on the byte where the run stops (rounded up to a whole byte).
// On success n points behind the marker byte.
bool read_run(qv_context_t *context, const unsigned char *data, size_t size, uint8_t marker, size_t &n,
              std::vector<unsigned int> &values)
{
    const size_t nibbles = size * 2;
    // A value needs the byte of its first nibble and the next one.
    while (n / 2 + 1 < size && data[n / 2] != marker && data[n / 2 + 1] != marker && n + 3 <= nibbles) {
        // Digits run high to low, so nibbles 1, 2, 3 give 123.
        values.push_back(nibble(data, n) * 100 + nibble(data, n + 1) * 10 + nibble(data, n + 2));
        n += 3;
    }
    // Rounds up to a whole byte. From nibble 64, three values end at nibble 73, n becomes 74, and
    // the marker is expected at byte 37.
    n = (n + 1) / 2 * 2;
    if (n / 2 >= size || data[n / 2] != marker) {
        QV_ERROR(context, "No end marker found.");
        return false;
    }
    // Skips both nibbles of the marker byte.
    n += 2;
    return true;
}

qv_status_t citizen_aqualand_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                    void *userdata)
{
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;
    if (size < HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;
    const bool feet = imperial(data);

    std::vector<unsigned int> depths, temperatures;
    try {
        // An upper bound: each depth takes 3 of the 2 * (size - 32) profile nibbles.
        depths.reserve((2 * size - 2 * HEADER_SIZE) / 3);
    } catch (const std::bad_alloc &) {
        return QV_STATUS_NOMEMORY;
    }

    // Nibble index of the first profile byte.
    size_t n = HEADER_SIZE * 2;
    try {
        // The temperature run starts right behind the depth marker byte.
        if (!read_run(abstract->context, data, size, END_DEPTHS, n, depths) ||
            !read_run(abstract->context, data, size, END_TEMPERATURES, n, temperatures))
            return QV_STATUS_DATAFORMAT;
    } catch (const std::bad_alloc &) {
        return QV_STATUS_NOMEMORY;
    }

    for (size_t i = 0; i < depths.size(); ++i) {
        // One-based, so the first depth sample is at 5 s.
        const unsigned int j = static_cast<unsigned int>(i + 1);
        unsigned int depth = depths[i];
        // Uses the raw neighbour values, with 0 beyond either end. For example, 100 and 120 around
        // a gap give 110.
        if (depth == MISSING) {
            const unsigned int before = i > 0 ? depths[i - 1] : 0;
            const unsigned int after = i + 1 < depths.size() ? depths[i + 1] : 0;
            depth = (before + after) / 2;
        }

        qv_sample_value_t sample{};
        sample.time = j * DEPTH_INTERVAL * 1000;
        callback(QV_SAMPLE_TIME, &sample, userdata);

        sample = {};
        sample.depth = feet ? depth * FEET : depth / 10.0;
        callback(QV_SAMPLE_DEPTH, &sample, userdata);

        // Temperature k belongs to depth sample 60k, so sample 60 (300 s) uses temperatures[1] and
        // temperatures[0] is never emitted. Temperatures past the last depth are dropped.
        if (j % TEMPERATURE_EVERY == 0 && j / TEMPERATURE_EVERY < temperatures.size()) {
            const unsigned int t = temperatures[j / TEMPERATURE_EVERY];
            sample = {};
            // Imperial values are Fahrenheit (212 gives 100 °C); metric values are tenths of a
            // degree.
            sample.temperature = feet ? (static_cast<double>(t) - 32.0) * 5.0 / 9.0 : t / 10.0;
            callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);
        }
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t citizen_aqualand_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                           size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    citizen_aqualand_parser_t *parser =
        qv_parser_allocate<citizen_aqualand_parser_t>(context, &citizen_aqualand_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
