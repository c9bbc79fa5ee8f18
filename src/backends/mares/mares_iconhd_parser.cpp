/*
 * Decodes one stored dive from either of two memory formats, chosen by the model: the Genius
 * format, a header followed by an optional profile object of tagged records, or the Icon HD
 * format, fixed-size samples followed by a header whose position is found from the dive's length
 * word. mares_iconhd_parser_create only stores the buffer and model. The first call to any of the
 * three vtable callbacks runs cache, which decodes the header once into the parser's fields,
 * including a layout_t of header offsets. get_datetime and get_field then read those fields or the
 * header through header_base plus a layout offset. samples_foreach walks the samples and reports
 * each value through the caller's callback.
 */
#include "backends/mares/mares_iconhd_parser.h"

#include <libquivelmarine/checksum.h>

#include "backends/mares/mares_iconhd.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/parser-private.h"

#include <array>
#include <cstring>

namespace {

// Capacity of the gasmixes and tanks arrays; the Genius path reads five 20-byte records, while the
// Icon HD path fills at most three of each.
constexpr unsigned int NGASMIXES = 5;
constexpr unsigned int NTANKS = 5;
constexpr unsigned int NOTSET = 36000; // an unset Genius tank pressure
// Sentinel for "no gas mix seen yet", so the first sample carrying a mix index always differs from
// the previous one and emits a gas mix event.
constexpr unsigned int NONE = 0xFFFFFFFF;

// The two-bit Icon HD mode values from the mode word; only the even ones (AIR, NITROX) read gas
// mixes, and get_field reports any mode other than AIR, NITROX or GAUGE as freediving.
constexpr unsigned int AIR = 0;
constexpr unsigned int GAUGE = 1;
constexpr unsigned int NITROX = 2;
constexpr unsigned int FREEDIVE = 3;

// Offsets of one header layout, counted from the header base; -1 where the
// layout does not carry the value.
struct layout_t {
    int settings;
    int datetime;
    int divetime;
    int maxdepth;
    int avgdepth;
    int atmospheric;
    // Scale of the stored atmospheric word: get_field divides the raw value by this times 1000.
    int atmospheric_divisor;
    int temperature_min;
    int temperature_max;
    int gasmixes;
    int tanks;
};

// ICONHD, ICONAIR and QUADAIR differ only in where the tank block lies. divetime is -1 here and in
// both Genius layouts, so get_field derives dive time from the sample count. The freedive and
// Smart Apnea layouts carry no average depth, gas mixes or tanks.
constexpr layout_t ICONHD = {12, 2, -1, 0, 38, 34, 8, 66, 68, 16, -1};
constexpr layout_t ICONAIR = {12, 2, -1, 0, 38, 34, 8, 66, 68, 16, 88};
constexpr layout_t QUADAIR = {12, 2, -1, 0, 38, 34, 8, 66, 68, 16, 92};
constexpr layout_t SMART_FREEDIVE = {8, 32, 12, 26, -1, 24, 1, 28, 30, -1, -1};
constexpr layout_t SMARTAIR_FREEDIVE = {8, 34, 14, 28, -1, 26, 1, 32, 30, -1, -1};
constexpr layout_t SMARTAPNEA = {28, 64, 36, 58, -1, 56, 1, 62, 60, -1, -1};
// Used when the header type byte is 1; its offsets from maxdepth on sit 8 bytes past GENIUS's,
// matching the 8 extra bytes genius_header_size adds for that type. gasmixes and tanks share one
// offset because each 20-byte record holds both a mix and a tank.
constexpr layout_t GENIUS_TYPE1 = {12, 8, -1, 42, 44, 70, 1, 48, 46, 92, 92};
constexpr layout_t GENIUS = {12, 8, -1, 34, 36, 62, 1, 40, 38, 84, 84};

// Percentages as whole numbers; get_field divides them by 100.
struct gasmix_t {
    unsigned int oxygen;
    unsigned int helium;
};

// Raw stored values; get_field reads volume and workpressure as metric or imperial depending on
// the dive's unit flag, and divides both pressures by 100.
struct tank_t {
    unsigned int volume;
    unsigned int workpressure;
    unsigned int beginpressure;
    unsigned int endpressure;
};

// Decoded once by cache; every field below except model is meaningful only while cached is true.
struct mares_iconhd_parser_t : qv_parser_t {
    unsigned int model = 0;
    // Set only when decoding succeeds, so a failed decode is retried on the next callback.
    bool cached = false;
    // The Genius header type byte (1 selects GENIUS_TYPE1 and moves the sample count and unit
    // flag); always 0 for Icon HD dives.
    unsigned int headertype = 0;
    // Genius: the low four bits of settings; Icon HD: the low two bits of the mode word, compared
    // against AIR through FREEDIVE.
    unsigned int mode = 0;
    unsigned int samples = 0;
    // Fixed record size of one Icon HD sample; 0 for Genius, whose records take their size from
    // their tag.
    unsigned int samplesize = 0;
    unsigned int headersize = 0;
    unsigned int settings = 0;
    // Subtracted from the sampled time to get dive time when the layout has no divetime offset.
    unsigned int surftime = 0; // seconds
    unsigned int interval = 0; // ms
    // Number of Smart Apnea depth values per stored point; 1 for every other model.
    unsigned int divisor = 1;
    unsigned int ntanks = 0;
    std::array<tank_t, NTANKS> tanks = {};
    unsigned int ngasmixes = 0;
    std::array<gasmix_t, NGASMIXES> gasmixes = {};
    // Points at one of the constant layouts above; each offset is added to header_base.
    const layout_t *layout = nullptr;
    // Icon HD class: where the header base and the samples lie.
    size_t base = 0;
    // The length word from the first 4 bytes of an Icon HD dive; samples end at length minus
    // headersize.
    size_t length = 0;
    // Genius class: whether the profile object follows the header.
    bool profile = false;
};

qv_status_t mares_iconhd_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t mares_iconhd_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                          void *value);
qv_status_t mares_iconhd_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                void *userdata);

// The first entry sizes the allocation for the derived struct; only get_datetime, get_field and
// samples_foreach are provided, the other slots are null.
const qv_parser_vtable_t mares_iconhd_parser_vtable = {
    sizeof(mares_iconhd_parser_t),
    QV_FAMILY_MARES_ICONHD,
    nullptr,                             // set_clock
    nullptr,                             // set_atmospheric
    nullptr,                             // set_density
    mares_iconhd_parser_get_datetime,    // get_datetime
    mares_iconhd_parser_get_field,       // get_field
    mares_iconhd_parser_samples_foreach, // samples_foreach
    nullptr,                             // destroy
};

// The cast assumes the object came from mares_iconhd_parser_create, which allocates it with this
// file's vtable.
mares_iconhd_parser_t *iconhd(qv_parser_t *abstract)
{
    return static_cast<mares_iconhd_parser_t *>(abstract);
}

// Every decoding step branches on this to pick between the Genius and Icon HD formats.
bool is_genius(const mares_iconhd_parser_t *parser)
{
    return mares_iconhd_is_genius(parser->model);
}

// Header type 1 adds 8 bytes and any nonzero major version adds 16: type 1 at major 1 gives 184 +
// 8 + 16 = 208, type 0 at major 0 gives 184.
unsigned int genius_header_size(unsigned int headertype, unsigned int major)
{
    return 184 + (headertype == 1 ? 8 : 0) + (major != 0 ? 16 : 0);
}

// Checks the header's object type and version, then reads the sample count, settings, surface time
// and the five mix and tank records into the parser.
qv_status_t cache_genius(mares_iconhd_parser_t *parser)
{
    const unsigned char *data = parser->data;
    const size_t size = parser->size;

    // 20 bytes cover the type and version at 0 to 3 and the header type byte at 16, all read
    // before the header size is known.
    if (size < 20) {
        QV_ERROR(parser->context, "Buffer overflow detected!");
        return QV_STATUS_DATAFORMAT;
    }
    const unsigned int type = qv_array_uint16_le(data);
    const unsigned int minor = data[2];
    const unsigned int major = data[3];
    const unsigned int headertype = data[16];
    const unsigned int headersize = genius_header_size(headertype, major);
    // Once the full header is present, every fixed offset read below lies within its first 184
    // bytes.
    if (size < headersize) {
        QV_ERROR(parser->context, "Buffer overflow detected!");
        return QV_STATUS_DATAFORMAT;
    }
    // Only object type 1 is accepted, up to version 2.0: 1.5 passes, 2.1 is rejected.
    if (type != 1 || major > 2 || (major == 2 && minor > 0)) {
        QV_ERROR(parser->context, "Unsupported object type (%u) or version (%u.%u).", type, major, minor);
        return QV_STATUS_DATAFORMAT;
    }

    const layout_t *layout = headertype == 1 ? &GENIUS_TYPE1 : &GENIUS;
    // The sample count word sits at 40 for header type 1 and at 32 otherwise.
    const unsigned int samples = qv_array_uint16_le(data + (headertype == 1 ? 40 : 32));
    const unsigned int settings = qv_array_uint32_le(data + layout->settings);

    // The default of 180 s is replaced only when a profile object follows with type 0 and major
    // version at least 1; then settings bits 13 to 18 give minutes, so a field of 5 yields 300 s.
    unsigned int surftime = 180;
    if (size >= headersize + 4 && qv_array_uint16_le(data + headersize) == 0 && data[headersize + 3] >= 1)
        surftime = ((settings >> 13) & 0x3F) * 60;

    unsigned int ngasmixes = 0;
    unsigned int ntanks = 0;
    bool all_mixes = true;
    bool all_tanks = true;
    // Each record is 20 bytes: a packed mix word, then begin pressure, end pressure, volume and
    // work pressure as 16-bit words at +4 to +10.
    for (unsigned int i = 0; i < NGASMIXES; ++i) {
        const unsigned char *record = data + layout->gasmixes + i * 20;
        const unsigned int word = qv_array_uint32_le(record);
        const unsigned int oxygen = word & 0x7F;
        const unsigned int nitrogen = (word >> 7) & 0x7F;
        const unsigned int helium = (word >> 14) & 0x7F;
        const unsigned int state = (word >> 21) & 0x03;
        const unsigned int beginpressure = qv_array_uint16_le(record + 4);
        const unsigned int endpressure = qv_array_uint16_le(record + 6);
        const unsigned int volume = qv_array_uint16_le(record + 8);
        const unsigned int workpressure = qv_array_uint16_le(record + 10);

        // A mix not summing to 100 is only warned about; it is still kept below.
        if (oxygen + nitrogen + helium != 100)
            QV_WARNING(parser->context, "Invalid gas mix (%u%% He, %u%% O2, %u%% N2).", helium, oxygen, nitrogen);

        // Only the leading run of active records is kept: with records 0 and 1 active, 2 inactive
        // and 3 active, ngasmixes is 2, so the indices samples carry stay contiguous.
        if (state != 0 && all_mixes) {
            parser->gasmixes[ngasmixes++] = {oxygen, helium};
        } else {
            all_mixes = false;
        }

        // A tank counts as used when it has a begin pressure or an end pressure other than 0 and
        // NOTSET, under the same leading-run rule as the mixes.
        if ((beginpressure != 0 || (endpressure != 0 && endpressure != NOTSET)) && all_tanks) {
            parser->tanks[ntanks++] = {volume, workpressure, beginpressure, endpressure};
        } else {
            all_tanks = false;
        }
    }

    parser->headertype = headertype;
    parser->layout = layout;
    parser->samples = samples;
    parser->settings = settings;
    parser->mode = settings & 0x0F;
    parser->surftime = surftime;
    parser->headersize = headersize;
    parser->ngasmixes = ngasmixes;
    parser->ntanks = ntanks;
    // Fixed 5 s, the same step foreach_genius adds per depth record.
    parser->interval = 5000;
    parser->divisor = 1;
    parser->samplesize = 0;
    // True when bytes follow the header, that is, when a profile object is present.
    parser->profile = size > headersize;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

// The header geometry of the memory format (see the device's walk).
struct geometry_t {
    const layout_t *layout;
    // Size of the header region at the end of the dive.
    unsigned int header;
    // Size of one sample record.
    unsigned int sample;
    // True when the sample count word comes before the mode word.
    bool count_first;
};

// Smart and Smart Air switch to their freedive layouts in FREEDIVE mode; the other models ignore
// mode, and unknown models use the Icon HD geometry.
geometry_t geometry(unsigned int model, unsigned int mode)
{
    switch (model) {
    case MARES_ICONHD_SMART:
        return mode == FREEDIVE ? geometry_t{&SMART_FREEDIVE, 46, 6, true} : geometry_t{&ICONHD, 92, 8, true};
    case MARES_ICONHD_SMARTAPNEA:
        return {&SMARTAPNEA, 80, 14, true};
    case MARES_ICONHD_SMARTAIR:
        return mode == FREEDIVE ? geometry_t{&SMARTAIR_FREEDIVE, 48, 6, true} : geometry_t{&QUADAIR, 132, 12, true};
    case MARES_ICONHD_ICONAIR:
        return {&ICONAIR, 128, 12, false};
    case MARES_ICONHD_QUADAIR:
        return {&QUADAIR, 132, 12, false};
    default:
        return {&ICONHD, 92, 8, false};
    }
}

// Distance from the end of the dive back to the count and mode words; for the non-Smart models it
// equals the header size, so the words open the header.
unsigned int tail_size(unsigned int model)
{
    switch (model) {
    case MARES_ICONHD_SMART:
    case MARES_ICONHD_SMARTAIR:
        return 4;
    case MARES_ICONHD_SMARTAPNEA:
        return 6;
    case MARES_ICONHD_ICONAIR:
        return 128;
    case MARES_ICONHD_QUADAIR:
        return 132;
    default:
        return 92;
    }
}

// For these models the header base is the header's first byte; for the others cache_iconhd skips
// the 4 bytes of count and mode words.
bool base_at_header(unsigned int model)
{
    return model == MARES_ICONHD_SMART || model == MARES_ICONHD_SMARTAIR || model == MARES_ICONHD_SMARTAPNEA;
}

// Locates the header from the length word, picks the geometry by mode, checks that the stored
// length matches what the sample count implies, then reads the gas mixes and tanks.
qv_status_t cache_iconhd(mares_iconhd_parser_t *parser)
{
    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    const unsigned int model = parser->model;

    if (size < 4) {
        QV_ERROR(parser->context, "Buffer overflow detected!");
        return QV_STATUS_DATAFORMAT;
    }
    // The length must leave room for the length word and the count and mode words, and must lie
    // within the buffer.
    const unsigned int length = qv_array_uint32_le(data);
    if (length < tail_size(model) + 4 || length > size) {
        QV_ERROR(parser->context, "Buffer overflow detected!");
        return QV_STATUS_DATAFORMAT;
    }

    // The count and mode words lie where the device found them when it cut
    // the dive out of its ring: in the last bytes of the dive for the Smart
    // models (whose header starts with other fields), at the start of the
    // header for the others.
    const geometry_t first = geometry(model, 0);
    const unsigned char *words = data + length - tail_size(model);
    const unsigned int modeword = qv_array_uint16_le(words + (first.count_first ? 2 : 0));
    const unsigned int samples = qv_array_uint16_le(words + (first.count_first ? 0 : 2));
    const unsigned int mode = modeword & 0x03;
    const geometry_t g = geometry(model, mode);
    // Checked again because the freedive geometry can differ; it also keeps base at or past offset
    // 4, where samples begin.
    if (length < g.header + 4) {
        QV_ERROR(parser->context, "Buffer overflow detected!");
        return QV_STATUS_DATAFORMAT;
    }

    const layout_t *layout = g.layout;
    // For an Icon HD dive of length 896 with a 92-byte header, base = 896 - 92 + 4 = 808; a
    // non-freedive Smart dive of that length gets 804.
    const size_t base = length - g.header + (base_at_header(model) ? 0 : 4);
    const unsigned int settings = qv_array_uint16_le(data + base + layout->settings);

    unsigned int interval = 0;
    unsigned int divisor = 1;
    // Bits 9 and 10 give n; n = 2 yields a 250 ms interval and 4 depth values per stored point.
    if (model == MARES_ICONHD_SMARTAPNEA) {
        const unsigned int n = (settings >> 9) & 0x03;
        interval = 1000 >> n;
        divisor = 1u << n;
    } else {
        // Bits 10 and 11 select 1, 5, 10 or 20 s, so 01 gives 5000 ms.
        static constexpr unsigned int intervals[] = {1, 5, 10, 20};
        interval = intervals[(settings >> 10) & 0x03] * 1000;
    }

    // Header, length word and fixed-size samples; layouts with tanks add an 8-byte block after
    // every fourth sample, and Smart Apnea adds 2-byte depth values whose count at base + 36 is
    // scaled by the divisor. An Icon Air dive with 100 samples needs 128 + 4 + 1200 + 200 = 1532
    // bytes.
    uint64_t expected = static_cast<uint64_t>(g.header) + 4 + static_cast<uint64_t>(samples) * g.sample;
    if (layout->tanks >= 0)
        expected += (samples / 4) * 8;
    if (model == MARES_ICONHD_SMARTAPNEA)
        expected += 2 * (static_cast<uint64_t>(qv_array_uint32_le(data + base + 36)) << ((settings >> 9) & 0x03));
    // An exact match is required, so foreach_iconhd can rely on this size when walking the
    // samples.
    if (expected != length) {
        QV_ERROR(parser->context, "Calculated and stored size are not equal.");
        return QV_STATUS_DATAFORMAT;
    }

    unsigned int ngasmixes = 0;
    // Only the even modes carry mixes; gauge and freedive dives have none.
    if (layout->gasmixes >= 0 && (mode & 0x01) == 0) {
        // AIR implies a single 21% oxygen mix without reading the header.
        if (mode == AIR) {
            parser->gasmixes[0] = {21, 0};
            ngasmixes = 1;
        } else {
            // Up to three 4-byte entries with oxygen in the first byte; the first entry whose
            // second byte has its top bit set ends the list, and helium is always 0.
            for (unsigned int i = 0; i < 3; ++i) {
                const unsigned char *entry = data + base + layout->gasmixes + 4 * i;
                if (entry[1] & 0x80)
                    break;
                parser->gasmixes[ngasmixes++] = {entry[0], 0};
            }
        }
    }

    unsigned int ntanks = 0;
    // Begin and end pressures lie in 4-byte pairs from the tank offset, volume and work pressure
    // in 8-byte pairs from offset 12; the first unused pair ends the list, as in cache_genius.
    if (layout->tanks >= 0) {
        for (unsigned int i = 0; i < 3; ++i) {
            const unsigned char *p = data + base + layout->tanks;
            const unsigned int beginpressure = qv_array_uint16_le(p + 4 * i);
            const unsigned int endpressure = qv_array_uint16_le(p + 4 * i + 2);
            if (beginpressure == 0 && (endpressure == 0 || endpressure == NOTSET))
                break;
            parser->tanks[ntanks++] = {qv_array_uint16_le(p + 12 + 8 * i), qv_array_uint16_le(p + 14 + 8 * i),
                                       beginpressure, endpressure};
        }
    }

    parser->layout = layout;
    parser->headertype = 0;
    parser->mode = mode;
    parser->samples = samples;
    parser->samplesize = g.sample;
    parser->headersize = g.header;
    parser->settings = settings;
    // Fixed here; it only affects layouts without a divetime offset.
    parser->surftime = 180;
    parser->interval = interval;
    parser->divisor = divisor;
    parser->ngasmixes = ngasmixes;
    parser->ntanks = ntanks;
    parser->base = base;
    parser->length = length;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

// All three callbacks call this first; the counts are zeroed before each attempt so a failed
// decode leaves no mixes or tanks visible.
qv_status_t cache(mares_iconhd_parser_t *parser)
{
    if (parser->cached)
        return QV_STATUS_SUCCESS;
    parser->ngasmixes = 0;
    parser->ntanks = 0;
    return is_genius(parser) ? cache_genius(parser) : cache_iconhd(parser);
}

// The header base: where the layout's offsets count from.
const unsigned char *header_base(const mares_iconhd_parser_t *parser)
{
    // The Icon HD base is set by cache_iconhd, so this needs a successful cache first.
    return is_genius(parser) ? parser->data : parser->data + parser->base;
}

qv_status_t mares_iconhd_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    mares_iconhd_parser_t *parser = iconhd(abstract);
    qv_status_t status = cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *p = header_base(parser) + parser->layout->datetime;
    if (is_genius(parser)) {
        // Packed bits: hour 0 to 4, minute 5 to 10, day 11 to 15, month 16 to 19 and year from bit
        // 20, taken as stored.
        const unsigned int word = qv_array_uint32_le(p);
        datetime->hour = static_cast<int>(word & 0x1F);
        datetime->minute = static_cast<int>((word >> 5) & 0x3F);
        datetime->day = static_cast<int>((word >> 11) & 0x1F);
        datetime->month = static_cast<int>((word >> 16) & 0x0F);
        datetime->year = static_cast<int>(word >> 20);
    } else {
        // Five 16-bit words; the month counts from zero and the year from 1900, so a month word of
        // 0 gives 1.
        datetime->hour = static_cast<int>(qv_array_uint16_le(p + 0));
        datetime->minute = static_cast<int>(qv_array_uint16_le(p + 2));
        datetime->day = static_cast<int>(qv_array_uint16_le(p + 4));
        datetime->month = static_cast<int>(qv_array_uint16_le(p + 6)) + 1;
        datetime->year = static_cast<int>(qv_array_uint16_le(p + 8)) + 1900;
    }
    // Neither format stores seconds or a time zone.
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

// Unit conversions for imperial tanks: pascals per psi, pascals per atmosphere, litres per cubic
// foot.
constexpr double PSI = 6894.757293168361;  // pascal
constexpr double ATM = 101325.0;           // pascal
constexpr double CUFT = 28.316846592;      // litres

qv_status_t mares_iconhd_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                          void *value)
{
    mares_iconhd_parser_t *parser = iconhd(abstract);
    qv_status_t status = cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // A null value still decodes the header, so the call reports whether decoding succeeds.
    if (value == nullptr)
        return QV_STATUS_SUCCESS;

    const layout_t *layout = parser->layout;
    const unsigned char *p = header_base(parser);
    const bool genius = is_genius(parser);

    switch (type) {
    case QV_FIELD_DIVETIME: {
        unsigned int divetime = 0;
        // Freedive and Smart Apnea layouts store dive time directly; the others derive it from the
        // samples.
        if (layout->divetime >= 0) {
            divetime = qv_array_uint16_le(p + layout->divetime);
        } else {
            // A dive shorter than its surface time has no time left, not a
            // wrapped-around one.
            const uint64_t total = static_cast<uint64_t>(parser->samples) * parser->interval / 1000;
            // 200 samples at 5000 ms give 1000 s, minus a 180 s surface time leaves 820 s.
            divetime = total > parser->surftime ? static_cast<unsigned int>(total - parser->surftime) : 0;
        }
        *static_cast<unsigned int *>(value) = divetime;
        return QV_STATUS_SUCCESS;
    }
    // Depths are stored in tenths, so 253 yields 25.3; every layout has a maxdepth offset.
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_le(p + layout->maxdepth) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_AVGDEPTH:
        // Freedive and Smart Apnea layouts have no average depth.
        if (layout->avgdepth < 0)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = qv_array_uint16_le(p + layout->avgdepth) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = parser->ngasmixes;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= parser->ngasmixes)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->oxygen = parser->gasmixes[index].oxygen / 100.0;
        gasmix->helium = parser->gasmixes[index].helium / 100.0;
        // Nitrogen is the remainder: 32% oxygen and no helium give 0.68.
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_SALINITY: {
        // Genius reads settings bits 5 and 6, Smart Apnea the low six bits, the other models bit 4
        // (set means fresh water) with density left at 0.
        auto *salinity = static_cast<qv_salinity_t *>(value);
        if (genius) {
            // Values 0 and 1 select fresh and salt water; 2 gives salt with a density of 100000 /
            // 98.0665, about 1019.7; 3 is rejected.
            switch ((parser->settings >> 5) & 0x03) {
            case 0:
                *salinity = {QV_WATER_FRESH, 0.0};
                break;
            case 1:
                *salinity = {QV_WATER_SALT, 0.0};
                break;
            case 2:
                *salinity = {QV_WATER_SALT, 100000.0 / (9.80665 * 10.0)};
                break;
            default:
                return QV_STATUS_DATAFORMAT;
            }
        } else if (parser->model == MARES_ICONHD_SMARTAPNEA) {
            // The low six bits add to 1000: 25 yields salt water at 1025, 0 yields fresh water at
            // 1000.
            const unsigned int s = parser->settings & 0x3F;
            *salinity = {s != 0 ? QV_WATER_SALT : QV_WATER_FRESH, 1000.0 + s};
        } else {
            *salinity = {(parser->settings & 0x10) ? QV_WATER_FRESH : QV_WATER_SALT, 0.0};
        }
        return QV_STATUS_SUCCESS;
    }
    // An Icon HD raw value of 8104 with divisor 8 gives 8104 / 8000 = 1.013; a Genius value of
    // 1013 with divisor 1 gives the same.
    case QV_FIELD_ATMOSPHERIC:
        *static_cast<double *>(value) =
            qv_array_uint16_le(p + layout->atmospheric) / (layout->atmospheric_divisor * 1000.0);
        return QV_STATUS_SUCCESS;
    // Signed tenths: a raw 0xFFEC is -20 and yields -2.0.
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) =
            static_cast<int16_t>(qv_array_uint16_le(p + layout->temperature_min)) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MAXIMUM:
        *static_cast<double *>(value) =
            static_cast<int16_t>(qv_array_uint16_le(p + layout->temperature_max)) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = parser->ntanks;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        if (index >= parser->ntanks)
            return QV_STATUS_INVALIDARGS;
        const tank_t &t = parser->tanks[index];
        auto *tank = static_cast<qv_tank_t *>(value);
        // The Genius unit flag is a header byte at 60 or 52 by header type; Icon HD uses settings
        // bit 8.
        const bool metric = genius ? p[parser->headertype == 1 ? 60 : 52] != 0 : (parser->settings & 0x100) != 0;
        // Tank i is paired with mix i when that mix exists.
        tank->gasmix = index < parser->ngasmixes ? index : QV_GASMIX_UNKNOWN;
        if (metric) {
            tank->type = QV_TANKVOLUME_METRIC;
            tank->volume = t.volume;
            tank->workpressure = t.workpressure;
        } else {
            // Rejected because the imperial volume below divides by the work pressure.
            if (t.workpressure == 0)
                return QV_STATUS_DATAFORMAT;
            tank->type = QV_TANKVOLUME_IMPERIAL;
            // 80 ft³ at 3000 psi gives 3000 × 6894.757 / 100000 ≈ 206.8 bar, and 80 × 28.317 /
            // (3000 × 6894.757 / 101325) ≈ 2265 / 204.1 ≈ 11.1 litres.
            tank->workpressure = t.workpressure * PSI / 100000.0;
            tank->volume = t.volume * CUFT / (t.workpressure * PSI / ATM);
        }
        // Pressures are stored times 100, so 20000 yields 200.0.
        tank->beginpressure = t.beginpressure / 100.0;
        tank->endpressure = t.endpressure / 100.0;
        tank->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE: {
        auto *mode = static_cast<qv_divemode_t *>(value);
        // Modes 0 to 3 and 7 are open circuit, 4 gauge, 5 freedive, 6 semi-closed; 8 to 15 are
        // rejected.
        if (genius) {
            switch (parser->mode) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 7:
                *mode = QV_DIVEMODE_OC;
                break;
            case 4:
                *mode = QV_DIVEMODE_GAUGE;
                break;
            case 5:
                *mode = QV_DIVEMODE_FREEDIVE;
                break;
            case 6:
                *mode = QV_DIVEMODE_SCR;
                break;
            default:
                return QV_STATUS_DATAFORMAT;
            }
        } else {
            // The mode here has only two bits, so the default case is FREEDIVE alone.
            switch (parser->mode) {
            case AIR:
            case NITROX:
                *mode = QV_DIVEMODE_OC;
                break;
            case GAUGE:
                *mode = QV_DIVEMODE_GAUGE;
                break;
            default:
                *mode = QV_DIVEMODE_FREEDIVE;
                break;
            }
        }
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

// Callers advance the time first, which bounds it by QV_SAMPLE_TIME_MAX before it is narrowed to
// 32 bits.
void emit_time(qv_sample_callback_t callback, void *userdata, uint64_t time)
{
    qv_sample_value_t sample = {};
    sample.time = static_cast<uint32_t>(time);
    callback(QV_SAMPLE_TIME, &sample, userdata);
}

void emit_depth(qv_sample_callback_t callback, void *userdata, double depth)
{
    qv_sample_value_t sample = {};
    sample.depth = depth;
    callback(QV_SAMPLE_DEPTH, &sample, userdata);
}

// Advances the sample time, refusing a time line past what a sample carries.
bool advance(mares_iconhd_parser_t *parser, uint64_t &time, uint64_t delta)
{
    // Each caller returns at once when this fails, so no sample is emitted past the limit.
    time += delta;
    if (time > QV_SAMPLE_TIME_MAX) {
        QV_ERROR(parser->context, "Sample time out of range.");
        return false;
    }
    return true;
}

// Walks the fixed-size samples between offset 4 and the header in one of three record forms: Smart
// Apnea points, freedive summaries, or regular depth samples with an optional tank block after
// every fourth.
qv_status_t foreach_iconhd(mares_iconhd_parser_t *parser, qv_sample_callback_t callback, void *userdata)
{
    const unsigned char *data = parser->data;
    // The samples lie between the length word and the header.
    const size_t end = parser->length - parser->headersize;
    size_t offset = 4;
    uint64_t time = 0;
    unsigned int gasmix_previous = NONE;

    // Counting from 1 makes i % 4 == 0 fall after every fourth sample, matching the (samples / 4)
    // * 8 bytes counted in cache_iconhd.
    for (unsigned int i = 1; i <= parser->samples; ++i) {
        if (offset + parser->samplesize > end) {
            QV_ERROR(parser->context, "Buffer overflow detected!");
            return QV_STATUS_DATAFORMAT;
        }
        const unsigned char *s = data + offset;

        // A point record holds a value count at +2 and a duration in seconds at +4; after a
        // surface point at the end of the duration, count × divisor depths follow. With n = 2, 10
        // points give 40 values 250 ms apart, spanning 10 s.
        if (parser->model == MARES_ICONHD_SMARTAPNEA) {
            const unsigned int npoints = qv_array_uint16_le(s + 2);
            const unsigned int duration = qv_array_uint16_le(s + 4);
            if (!advance(parser, time, static_cast<uint64_t>(duration) * 1000))
                return QV_STATUS_DATAFORMAT;
            emit_time(callback, userdata, time);
            emit_depth(callback, userdata, 0.0);
            offset += parser->samplesize;

            // Computed in 64 bits so the bounds check cannot wrap.
            const uint64_t nvalues = static_cast<uint64_t>(npoints) * parser->divisor;
            if (offset + nvalues * 2 > end) {
                QV_ERROR(parser->context, "Buffer overflow detected!");
                return QV_STATUS_DATAFORMAT;
            }
            for (uint64_t j = 0; j < nvalues; ++j) {
                if (!advance(parser, time, parser->interval))
                    return QV_STATUS_DATAFORMAT;
                emit_time(callback, userdata, time);
                emit_depth(callback, userdata, qv_array_uint16_le(data + offset) / 10.0);
                offset += 2;
            }
            continue;
        }

        // A freedive record holds max depth, dive time and surface time; each gives two points, a
        // surface point after the surface time and a max-depth point after the dive time.
        if (parser->mode == FREEDIVE) {
            const unsigned int maxdepth = qv_array_uint16_le(s + 0);
            const unsigned int divetime = qv_array_uint16_le(s + 2);
            const unsigned int surftime = qv_array_uint16_le(s + 4);
            if (!advance(parser, time, static_cast<uint64_t>(surftime) * 1000))
                return QV_STATUS_DATAFORMAT;
            emit_time(callback, userdata, time);
            emit_depth(callback, userdata, 0.0);
            if (!advance(parser, time, static_cast<uint64_t>(divetime) * 1000))
                return QV_STATUS_DATAFORMAT;
            emit_time(callback, userdata, time);
            emit_depth(callback, userdata, maxdepth / 10.0);
            offset += parser->samplesize;
            continue;
        }

        // Temperature is the low 12 bits of the word at +2, in tenths; the mix index is the top
        // nibble of byte 3, which shares that word's high bits.
        const unsigned int depth = qv_array_uint16_le(s + 0);
        const unsigned int temperature = qv_array_uint16_le(s + 2) & 0x0FFF;
        const unsigned int gasmix = (s[3] & 0xF0) >> 4;
        // Time advances before emitting, so the first sample lies one interval after zero, for
        // example at 5000 ms.
        if (!advance(parser, time, parser->interval))
            return QV_STATUS_DATAFORMAT;
        emit_time(callback, userdata, time);
        emit_depth(callback, userdata, depth / 10.0);
        qv_sample_value_t sample = {};
        sample.temperature = temperature / 10.0;
        callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);

        // With known mixes, an out-of-range index aborts the walk; a valid one is reported only
        // when it changes.
        if (parser->ngasmixes != 0) {
            if (gasmix >= parser->ngasmixes) {
                QV_ERROR(parser->context, "Invalid gas mix index.");
                return QV_STATUS_DATAFORMAT;
            }
            if (gasmix != gasmix_previous) {
                sample = {};
                sample.gasmix = gasmix;
                callback(QV_SAMPLE_GASMIX, &sample, userdata);
                gasmix_previous = gasmix;
            }
        }
        offset += parser->samplesize;

        // The 8-byte block's first word is the pressure of the tank with the current mix's index;
        // the other 6 bytes are skipped.
        if (parser->layout->tanks >= 0 && i % 4 == 0) {
            if (offset + 8 > end) {
                QV_ERROR(parser->context, "Buffer overflow detected!");
                return QV_STATUS_DATAFORMAT;
            }
            const unsigned int pressure = qv_array_uint16_le(data + offset);
            // Without a matching tank, a zero pressure is ignored and a nonzero one only warned
            // about.
            if (gasmix < parser->ntanks) {
                sample = {};
                sample.pressure.tank = gasmix;
                sample.pressure.value = pressure / 100.0;
                callback(QV_SAMPLE_PRESSURE, &sample, userdata);
            } else if (pressure != 0) {
                QV_WARNING(parser->context, "Invalid tank with non-zero pressure.");
            }
            offset += 8;
        }
    }
    return QV_STATUS_SUCCESS;
}

// Bits 2 and 3 report ascent events, bits 7 and 8 ceiling events, and other bits are ignored; each
// set bit gives its own event, so bits 2 and 3 together give two ascent events.
void emit_alarms(qv_sample_callback_t callback, void *userdata, unsigned int alarms)
{
    for (unsigned int bit = 0; bit < 32; ++bit) {
        if ((alarms & (1u << bit)) == 0)
            continue;
        qv_sample_value_t sample = {};
        if (bit == 2 || bit == 3)
            sample.event.type = QV_SAMPLE_EVENT_ASCENT;
        else if (bit == 7 || bit == 8)
            sample.event.type = QV_SAMPLE_EVENT_CEILING;
        else
            continue;
        callback(QV_SAMPLE_EVENT, &sample, userdata);
    }
}

// Validates the profile object's type and version, then walks tagged records, each checked by
// size, matching end tag and CRC, turning depth records into samples and air records into tank
// pressures.
qv_status_t foreach_genius(mares_iconhd_parser_t *parser, qv_sample_callback_t callback, void *userdata)
{
    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    const size_t hs = parser->headersize;

    // A dive whose profile the device no longer holds has its header alone.
    if (size == hs)
        return QV_STATUS_SUCCESS;
    // The profile object opens with a 16-bit type and minor and major version bytes.
    if (size < hs + 4) {
        QV_ERROR(parser->context, "Buffer overflow detected!");
        return QV_STATUS_DATAFORMAT;
    }

    const unsigned int type = qv_array_uint16_le(data + hs);
    const unsigned int minor = data[hs + 2];
    const unsigned int major = data[hs + 3];
    // Type 0 is accepted up to version 2.0, type 1 only at versions 0.0 to 0.2.
    const bool supported = (type == 0 && (major < 2 || (major == 2 && minor == 0))) ||
                           (type == 1 && major == 0 && minor < 3);
    if (!supported) {
        QV_ERROR(parser->context, "Unsupported object type (%u) or version (%u.%u).", type, major, minor);
        return QV_STATUS_DATAFORMAT;
    }

    uint64_t time = 0;
    unsigned int gasmix_previous = NONE;
    unsigned int gasmix = NONE;
    size_t offset = hs + 4;
    // Ten bytes is the least a record can hold: start tag, checksum and end tag.
    while (offset + 10 <= size) {
        // The big-endian tag sets the record size; a size of 0 marks an unknown tag.
        const unsigned int tag = qv_array_uint32_be(data + offset);
        const unsigned int length = mares_genius_record_size(tag);
        if (length == 0) {
            QV_ERROR(parser->context, "Unknown record type (%08x).", tag);
            return QV_STATUS_DATAFORMAT;
        }
        if (offset + length > size) {
            QV_ERROR(parser->context, "Buffer overflow detected!");
            return QV_STATUS_DATAFORMAT;
        }
        const unsigned char *r = data + offset;
        // The CRC covers the length - 10 bytes between the start tag and the checksum: a 34-byte
        // DPRS record is checked over bytes 4 to 27, with the sum at 28 and the end tag at 30.
        const unsigned int endtag = qv_array_uint32_be(r + length - 4);
        if (endtag != tag) {
            QV_ERROR(parser->context, "Invalid record end type (%08x).", endtag);
            return QV_STATUS_DATAFORMAT;
        }
        const unsigned int stored = qv_array_uint16_le(r + length - 6);
        const unsigned int computed = qv_checksum_crc16_ccitt(r + 4, length - 10, 0x0000, 0x0000);
        if (stored != computed) {
            QV_ERROR(parser->context, "Invalid record checksum (%04x %04x).", stored, computed);
            return QV_STATUS_DATAFORMAT;
        }

        // DPRS and SDPT carry the same values at different offsets within the record.
        if (tag == MARES_GENIUS_DPRS || tag == MARES_GENIUS_SDPT) {
            const bool dprs = tag == MARES_GENIUS_DPRS;
            const unsigned int depth = qv_array_uint16_le(r + (dprs ? 4 : 6));
            const int temperature = static_cast<int16_t>(qv_array_uint16_le(r + (dprs ? 8 : 10)));
            const unsigned int alarms = qv_array_uint32_le(r + (dprs ? 16 : 24));
            const unsigned int status = qv_array_uint32_le(r + (dprs ? 24 : 28));
            // Status bits 2 to 5 hold the bookmark and bits 6 to 9 the mix index.
            const unsigned int bookmark = (status >> 2) & 0x0F;
            // Kept across records so later AIRS records know the current tank.
            gasmix = (status >> 6) & 0x0F;

            qv_sample_value_t sample = {};
            // Each depth record advances the time by a fixed 5 s.
            if (!advance(parser, time, 5000))
                return QV_STATUS_DATAFORMAT;
            emit_time(callback, userdata, time);
            emit_depth(callback, userdata, depth / 10.0);
            sample.temperature = temperature / 10.0;
            callback(QV_SAMPLE_TEMPERATURE, &sample, userdata);

            if (parser->ngasmixes != 0) {
                if (gasmix >= parser->ngasmixes) {
                    QV_ERROR(parser->context, "Invalid gas mix index.");
                    return QV_STATUS_DATAFORMAT;
                }
                if (gasmix != gasmix_previous) {
                    sample = {};
                    sample.gasmix = gasmix;
                    callback(QV_SAMPLE_GASMIX, &sample, userdata);
                    gasmix_previous = gasmix;
                }
            }

            if (bookmark != 0) {
                sample = {};
                sample.event.type = QV_SAMPLE_EVENT_BOOKMARK;
                sample.event.value = bookmark;
                callback(QV_SAMPLE_EVENT, &sample, userdata);
            }

            sample = {};
            // DPRS stores the stop or no-deco time in minutes at +14, with the deco flag in status
            // bit 18 and the stop depth in bits 19 to 25.
            if (dprs) {
                const unsigned int minutes = qv_array_uint16_le(r + 14);
                const bool deco = (status >> 18) & 0x01;
                sample.deco.type = deco ? QV_DECO_DECOSTOP : QV_DECO_NDL;
                sample.deco.time = minutes * 60;
                sample.deco.depth = deco ? static_cast<double>((status >> 19) & 0x7F) : 0.0;
                sample.deco.tts = 0;
            } else {
                // SDPT packs a deco stop as depth in bits 3 to 9, minutes in bits 10 to 17 and
                // time to surface from bit 18; without deco only the low 8 bits are used, as
                // no-deco minutes.
                const unsigned int word = qv_array_uint32_le(r + 32);
                const bool deco = (status >> 10) & 0x01;
                if (deco) {
                    sample.deco.type = QV_DECO_DECOSTOP;
                    sample.deco.depth = (word >> 3) & 0x7F;
                    sample.deco.time = ((word >> 10) & 0xFF) * 60;
                    sample.deco.tts = word >> 18;
                } else {
                    sample.deco.type = QV_DECO_NDL;
                    sample.deco.time = (word & 0xFF) * 60;
                    sample.deco.depth = 0.0;
                    sample.deco.tts = 0;
                }
            }
            callback(QV_SAMPLE_DECO, &sample, userdata);

            emit_alarms(callback, userdata, alarms);
        } else if (tag == MARES_GENIUS_AIRS) {
            // The pressure belongs to the tank matching the last reported mix; before any depth
            // record gasmix is NONE, so nothing is emitted.
            const unsigned int pressure = qv_array_uint16_le(r + 4);
            if (gasmix != NONE && gasmix < parser->ntanks) {
                qv_sample_value_t sample = {};
                sample.pressure.tank = gasmix;
                sample.pressure.value = pressure / 100.0;
                callback(QV_SAMPLE_PRESSURE, &sample, userdata);
            } else if (pressure != 0) {
                QV_WARNING(parser->context, "Invalid tank with non-zero pressure.");
            }
        }
        // Other known record types are validated and then skipped.
        offset += length;
    }

    // A tail shorter than 10 bytes stops the loop and is rejected here.
    if (offset != size) {
        QV_ERROR(parser->context, "Buffer overflow detected!");
        return QV_STATUS_DATAFORMAT;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_iconhd_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                void *userdata)
{
    mares_iconhd_parser_t *parser = iconhd(abstract);
    qv_status_t status = cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;
    return is_genius(parser) ? foreach_genius(parser, callback, userdata) : foreach_iconhd(parser, callback, userdata);
}

} // namespace

// Whole record sizes, from start tag through end tag; 0 tells foreach_genius the tag is unknown.
unsigned int mares_genius_record_size(unsigned int tag)
{
    switch (tag) {
    case MARES_GENIUS_DSTR:
        return 58;
    case MARES_GENIUS_DEND:
        return 162;
    case MARES_GENIUS_DPRS:
        return 34;
    case MARES_GENIUS_SDPT:
        return 78;
    case MARES_GENIUS_AIRS:
        return 16;
    case MARES_GENIUS_TISS:
        return 138;
    default:
        return 0;
    }
}

qv_status_t mares_iconhd_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                       size_t size, unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // Nothing is parsed here; the model set below decides the format when the first callback runs
    // cache.
    mares_iconhd_parser_t *parser =
        qv_parser_allocate<mares_iconhd_parser_t>(context, &mares_iconhd_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;
    parser->model = model;
    parser->cached = false;
    *out = parser;
    return QV_STATUS_SUCCESS;
}
