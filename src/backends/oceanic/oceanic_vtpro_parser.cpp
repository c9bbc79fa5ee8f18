/*
 * Decodes one VT Pro family dive record into a date, summary fields and a sample stream. The
 * record holds a head, 8-byte samples and a 16-byte footer. Every sample carries only its minute,
 * so samples_foreach spreads the samples within a minute into seconds, either by the head's fixed
 * interval or by evenly dividing the minute. get_field first runs oceanic_vtpro_parser_cache,
 * which makes one pass of samples_foreach with the statistics callback to get the dive time. The
 * Aeris 500 AI model number switches the date, interval, depth, temperature and footer decoding to
 * its own bit positions.
 */
#include "backends/oceanic/oceanic_vtpro_parser.h"

#include "core/array.h"
#include "core/parser-private.h"

#include <cmath>
#include <cstdint>

namespace {

// The model number that selects the Aeris 500 AI bit positions in every decoder below; any other
// number takes the common positions.
constexpr unsigned int MODEL_AERIS500AI = 0x4151;

// get_datetime needs only this many bytes, so even a bare logbook entry without a profile can be
// dated.
constexpr size_t ENTRY_SIZE = 8;
constexpr size_t HEAD_SIZE = 40;
constexpr size_t FOOTER_SIZE = 16;
constexpr size_t SAMPLE_SIZE = 8;
// Shorter records fail with QV_STATUS_DATAFORMAT in the cache and in samples_foreach; this also
// keeps the footer reads at size - 16 and size - 11 in get_field inside the record.
constexpr size_t MIN_SIZE = HEAD_SIZE + FOOTER_SIZE; // head and footer, no samples
// The high nibble of this head byte is the interval code that sample_interval decodes.
constexpr size_t OFFSET_INTERVAL = 39;
// The begin pressure is a little-endian word at bytes 38 and 39; the end pressure sits in the
// footer, 11 bytes from the record's end.
constexpr size_t OFFSET_BEGIN_PRESSURE = 38;

constexpr double FEET = 0.3048;                  // metres per foot
// 6894.757 Pa per psi divided by 100000 Pa per bar gives about 0.0689 bar per psi.
constexpr double PSI = 6894.757293168361 / 100000; // bar per psi

// divetime is filled only by the cache pass. cached stays false after a failed pass, so the next
// get_field call repeats the pass.
struct oceanic_vtpro_parser_t : qv_parser_t {
    unsigned int model = 0;
    bool cached = false;
    unsigned int divetime = 0; // seconds
};

qv_status_t oceanic_vtpro_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t oceanic_vtpro_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                           void *value);
qv_status_t oceanic_vtpro_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                 void *userdata);

// No destroy hook is set because the derived struct holds only plain values; the clock,
// atmospheric and density setters are left out.
constexpr qv_parser_vtable_t oceanic_vtpro_parser_vtable = {
    sizeof(oceanic_vtpro_parser_t),
    QV_FAMILY_OCEANIC_VTPRO,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    oceanic_vtpro_parser_get_datetime,
    oceanic_vtpro_parser_get_field,
    oceanic_vtpro_parser_samples_foreach,
    nullptr, // destroy
};

oceanic_vtpro_parser_t *vtpro(qv_parser_t *abstract)
{
    return static_cast<oceanic_vtpro_parser_t *>(abstract);
}

bool is_aeris(const oceanic_vtpro_parser_t *parser)
{
    return parser->model == MODEL_AERIS500AI;
}

// Seconds between samples; 0 when the device spreads the samples of a
// minute over it.
unsigned int sample_interval(const oceanic_vtpro_parser_t *parser)
{
    // Aeris example: byte 0x50 gives k = 5, so the interval is intervals[2] = 10 s. Common
    // example: 0x20 gives (0x20 >> 4) & 3 = 2, so the interval is 30 s.
    const unsigned int b = parser->data[OFFSET_INTERVAL];
    if (is_aeris(parser)) {
        static constexpr unsigned int intervals[] = {2, 5, 10, 15, 20, 25, 30};
        const unsigned int k = b >> 4;
        // A code outside 3..9 returns 0, and samples_foreach then spreads the samples over their
        // minute.
        return (k >= 3 && k <= 9) ? intervals[k - 3] : 0;
    }
    // Bit 0x40 chooses spread mode whatever the two interval bits hold.
    if (b & 0x40)
        return 0;
    static constexpr unsigned int intervals[] = {2, 15, 30, 60};
    return intervals[(b >> 4) & 3];
}

bool is_empty(const unsigned char r[])
{
    // A slot that is all 0x00 or all 0xFF is skipped without touching the minute, count or index
    // bookkeeping.
    return qv_array_isequal(r, SAMPLE_SIZE, 0x00) || qv_array_isequal(r, SAMPLE_SIZE, 0xFF);
}

// The minute of a sample since the dive start.
unsigned int minute_of(const unsigned char r[])
{
    // The low nibble of byte 1 counts hours and byte 0 counts minutes, both in BCD. Example: bytes
    // 0x25, 0x01 give 1 * 60 + 25 = 85 minutes.
    return qv_bcd2dec(r[1] & 0x0F) * 60 + qv_bcd2dec(r[0]);
}

double fahrenheit_to_celsius(unsigned int fahrenheit)
{
    return (static_cast<double>(fahrenheit) - 32.0) * 5.0 / 9.0;
}

// Runs once per parser. The size check comes first so that get_field never reads the footer of a
// short record.
qv_status_t oceanic_vtpro_parser_cache(oceanic_vtpro_parser_t *parser)
{
    if (parser->cached)
        return QV_STATUS_SUCCESS;
    if (parser->size < MIN_SIZE)
        return QV_STATUS_DATAFORMAT;

    qv_sample_statistics_t statistics;
    // One full sample pass doubles as the dive-time source. A record whose samples fail to decode
    // therefore fails every get_field call with the same status.
    qv_status_t status = oceanic_vtpro_parser_samples_foreach(parser, qv_sample_statistics_cb, &statistics);
    if (status != QV_STATUS_SUCCESS)
        return status;

    parser->divetime = statistics.divetime;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_vtpro_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    const oceanic_vtpro_parser_t *parser = vtpro(abstract);
    const unsigned char *p = parser->data;
    const size_t size = parser->size;
    // Dating needs only the logbook entry bytes. The head is used only when the record reaches
    // HEAD_SIZE.
    if (size < ENTRY_SIZE)
        return QV_STATUS_DATAFORMAT;

    unsigned int hour = 0;
    bool pm = false;
    if (is_aeris(parser)) {
        // The Aeris year is 1999 plus the low nibble of byte 2. For example, 5 gives 2004.
        datetime->year = static_cast<int32_t>((p[2] & 0x0F) + 1999);
        datetime->month = p[3] >> 4;
        // Bit 1 of byte 3 becomes bit 4 of the day, above the high nibble of byte 2. Example: byte
        // 3 = 0x72 and byte 2 = 0x35 give month 7 and day 16 + 3 = 19.
        datetime->day = ((p[3] << 3) & 0x10) | (p[2] >> 4);
        // The BCD hour units come from byte 1, plus 10 when bit 0 of byte 3 is set.
        hour = qv_bcd2dec(p[1] & 0x0F) + 10 * (p[3] & 0x01);
        pm = (p[3] & 0x08) != 0;
    } else {
        // The year's digits sit in the head; a bare logbook entry keeps
        // only the units.
        if (size >= HEAD_SIZE)
            datetime->year =
                static_cast<int32_t>(2000 + qv_bcd2dec(static_cast<unsigned char>(((p[35] >> 2) & 0x30) + (p[34] >> 4))));
        else
            datetime->year = static_cast<int32_t>(2000 + qv_bcd2dec(p[4] & 0x0F));
        datetime->month = p[4] >> 4;
        datetime->day = static_cast<int32_t>(qv_bcd2dec(p[3] & 0x7F));
        hour = qv_bcd2dec(p[1] & 0x7F);
        pm = (p[1] & 0x80) != 0;
    }
    // Converts the 12-hour clock: 12 am gives 0, 12 pm gives 12, and 3 pm gives 15.
    datetime->hour = static_cast<int32_t>(pm ? (hour % 12) + 12 : hour % 12);
    datetime->minute = static_cast<int32_t>(qv_bcd2dec(p[0]));
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_vtpro_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                           void *value)
{
    oceanic_vtpro_parser_t *parser = vtpro(abstract);
    // Runs the cache first, so even fields that ignore divetime fail on a record that is too short
    // or whose samples do not decode.
    qv_status_t status = oceanic_vtpro_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *p = parser->data;
    const size_t size = parser->size;
    const bool aeris = is_aeris(parser);

    const unsigned int begin = qv_array_uint16_le(p + OFFSET_BEGIN_PRESSURE);
    // Footer fields are read relative to the record's end, because the number of samples varies.
    const unsigned int end = qv_array_uint16_le(p + size - 11);
    // The oxygen percentage. For the Aeris it is bits 4..11 of a footer word; otherwise it is one
    // footer byte.
    const unsigned int oxygen = aeris ? (qv_array_uint16_le(p + size - 14) >> 4) & 0xFF : p[size - 13];
    const unsigned int maxdepth = aeris ? p[size - 15] : qv_array_uint16_le(p + size - 16) & 0x1FF;
    // A tank is reported only when either pressure has a nonzero 12-bit value; otherwise the tank
    // count is 0 and every tank index is refused.
    const unsigned int ntanks = ((begin | end) & 0xFFF) != 0 ? 1 : 0;

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = parser->divetime;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = maxdepth * FEET;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = 1;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        // Only index 0 exists, matching the gas mix count of 1 above.
        if (index >= 1)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->helium = 0.0;
        // 0 stands for air. Example: 32 gives 0.32 oxygen and 0.68 nitrogen.
        gasmix->oxygen = oxygen != 0 ? oxygen / 100.0 : 0.21;
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = ntanks;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        if (index >= ntanks)
            return QV_STATUS_INVALIDARGS;
        auto *tank = static_cast<qv_tank_t *>(value);
        tank->gasmix = index;
        tank->type = QV_TANKVOLUME_NONE;
        tank->volume = 0.0;
        tank->workpressure = 0.0;
        // The 12-bit value counts 2 psi steps. Example: 1500 gives 3000 psi, about 206.8 bar.
        tank->beginpressure = (begin & 0xFFF) * 2 * PSI;
        tank->endpressure = (end & 0xFFF) * 2 * PSI;
        tank->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t oceanic_vtpro_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                 void *userdata)
{
    oceanic_vtpro_parser_t *parser = vtpro(abstract);
    const unsigned char *p = parser->data;
    const size_t size = parser->size;
    if (size < MIN_SIZE)
        return QV_STATUS_DATAFORMAT;

    const bool aeris = is_aeris(parser);
    const unsigned int interval = sample_interval(parser);
    // MIN_SIZE keeps this subtraction from wrapping; the loop below stops before reaching the
    // footer.
    const size_t limit = size - FOOTER_SIZE; // the samples end here

    unsigned int t0 = 0;    // minute of the previous sample
    unsigned int count = 0; // samples expected within that minute
    unsigned int index = 0; // this sample's place within it

    // Only whole 8-byte slots between the head and the footer are read; a partial slot at the end
    // is ignored.
    for (size_t offset = HEAD_SIZE; offset + SAMPLE_SIZE <= limit; offset += SAMPLE_SIZE) {
        const unsigned char *r = p + offset;
        if (is_empty(r))
            continue;

        const unsigned int t = minute_of(r);
        // Equal minutes are allowed and share the minute. A smaller minute ends the whole pass
        // with QV_STATUS_DATAFORMAT.
        if (t < t0) {
            QV_ERROR(parser->context, "Timestamp moved backwards.");
            return QV_STATUS_DATAFORMAT;
        }

        unsigned int time = 0; // seconds
        // count is 0 only before the first sample, so the first sample always takes one of the
        // new-minute branches, even at minute 0.
        if (t == t0 && count != 0) {
            if (interval != 0) {
                index++;
                // A fixed interval allows 60 / interval samples per minute. Any extra sample in
                // the same minute is skipped with a warning.
                if (index >= count) {
                    QV_WARNING(parser->context, "Unexpected sample with the same timestamp ignored.");
                    continue;
                }
                // With a 15 s interval in minute 2, the samples fall at 135, 150, 165 and 180 s.
                time = 60 * t + interval * (index + 1);
            } else {
                // In spread mode, three samples in minute 2 fall at 140, 160 and 180 s. index runs
                // one behind here, so it is incremented after use.
                time = static_cast<unsigned int>(std::floor(60.0 * t + (index + 2) * 60.0 / count + 0.5));
                index++;
            }
        } else if (interval != 0) {
            count = 60 / interval;
            // With a fixed interval, a new minute may only follow the previous one directly. A gap
            // of a minute or more is an error. Spread mode never checks this.
            if (t > t0 + 1) {
                QV_ERROR(parser->context, "Unexpected timestamp jump.");
                return QV_STATUS_DATAFORMAT;
            }
            index = 0;
            time = 60 * t + interval;
        } else {
            // The samples of this minute share it evenly.
            count = 1;
            // Looks ahead to count the non-empty samples that share this minute, stopping at the
            // first sample of a later minute.
            for (size_t next = offset + SAMPLE_SIZE; next + SAMPLE_SIZE <= limit; next += SAMPLE_SIZE) {
                if (is_empty(p + next))
                    continue;
                if (minute_of(p + next) != t)
                    break;
                count++;
            }
            index = 0;
            // The first of count samples falls at 60 / count seconds into the minute, rounded. For
            // example, count 3 in minute 2 gives 140 s.
            time = static_cast<unsigned int>(std::floor(60.0 * t + 60.0 / count + 0.5));
        }
        t0 = t;

        qv_sample_value_t sample = {};
        // Sample times are reported in milliseconds.
        sample.time = time * 1000;
        callback(QV_SAMPLE_TIME, &sample, userdata);

        sample = {};
        sample.vendor.type = QV_VENDOR_OCEANIC_VTPRO;
        sample.vendor.size = SAMPLE_SIZE;
        sample.vendor.data = r;
        callback(QV_SAMPLE_VENDOR, &sample, userdata);

        // Both depths are in feet: the Aeris takes bits 4..11 of a word, the others byte 3.
        const unsigned int depth = aeris ? (qv_array_uint16_le(r + 2) >> 4) & 0xFF : r[3];
        sample = {};
        sample.depth = depth * FEET;
        callback(QV_SAMPLE_DEPTH, &sample, userdata);

        const unsigned int temperature = aeris ? (qv_array_uint16_le(r + 6) >> 4) & 0xFF : r[6];
        sample = {};
        // Temperatures are stored in Fahrenheit. For example, 77 °F gives 25 °C.
        sample.temperature = fahrenheit_to_celsius(temperature);
        callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);

        if (!aeris) {
            // The high nibble of byte 5 is the stop depth in 10 ft steps, so 1 gives 3.048 m and 0
            // means no-decompression time. The low 12 bits of the word at bytes 4..5 are minutes.
            const unsigned int stop = r[5] >> 4;
            sample = {};
            sample.deco.type = stop == 0 ? QV_DECO_NDL : QV_DECO_DECOSTOP;
            sample.deco.time = (qv_array_uint16_le(r + 4) & 0x0FFF) * 60;
            sample.deco.depth = stop * 10 * FEET;
            sample.deco.tts = 0;
            callback(QV_SAMPLE_DECO, &sample, userdata);
        }
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

// Sets *out to nullptr first, so a failed allocation leaves it null. The record's size is checked
// only later, when it is used.
qv_status_t oceanic_vtpro_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                        size_t size, unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    oceanic_vtpro_parser_t *parser =
        qv_parser_allocate<oceanic_vtpro_parser_t>(context, &oceanic_vtpro_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    parser->model = model;
    *out = parser;
    return QV_STATUS_SUCCESS;
}
