/*
 * Decodes one Goa dive record. cressi_goa_parser_create allocates the parser and runs
 * cressi_goa_init, which checks the record's two length bytes and derives the data format version
 * from the identification. It then picks a header layout from the version and the dive mode byte
 * of the logbook entry, verifies the header CRC, and stores the layout and a pointer to the dive
 * data. get_datetime and get_field then read fixed offsets of that layout without size checks;
 * init's size check and the compile-time checks on the layouts make this possible. Samples follow
 * the header as 16-bit words, each tagged by its low two bits.
 */
#include "backends/cressi/cressi_goa_parser.h"

#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>

namespace {

// Marks a field that a layout lacks. fits and disjoint skip it, and get_field answers
// QV_STATUS_UNSUPPORTED for a missing average depth or atmospheric value.
constexpr int NONE = -1;

// Offsets within the dive data of one header layout; NONE where the layout
// does not carry the field. Every field is a 16-bit little-endian value
// (the sample rate index one byte, a gas mix two bytes).
struct cressi_goa_layout_t {
    // init requires this many bytes of dive data and checks the CRC over the first headersize - 2
    // of them.
    unsigned int headersize; // also where the samples start; ends with the CRC
    int nsamples;
    int samplerate;
    int datetime;
    int divetime;
    // Up to three mixes; the byte after each offset is the oxygen percentage. gasmix_count stops
    // at the first NONE or zero oxygen, so a later slot counts only when every earlier one is
    // used.
    int gasmix[3];
    int atmospheric;
    int maxdepth;
    int avgdepth;
    int temperature;
};

// The layouts, named by their modes: L scuba, F free dive, G gauge, M the
// version-4 free dive with a trailer.
constexpr cressi_goa_layout_t L1 = {90, 10, NONE, 12, 20, {26, 28, NONE}, 30, 73, 75, 77};
// Same as L1 but with a header two bytes longer.
constexpr cressi_goa_layout_t L2 = {92, 10, NONE, 12, 20, {26, 28, NONE}, 30, 73, 75, 77};
// L2 with a third gas mix at 87.
constexpr cressi_goa_layout_t L3 = {92, 10, NONE, 12, 20, {26, 28, 87}, 30, 73, 75, 77};
// The version-4 scuba layout keeps its sample count at 2 and its sample
// rate index at 10, like every other layout of the later versions: a count
// at 10 would overlap the dive time at 11.
constexpr cressi_goa_layout_t L4 = {82, 2, 10, 4, 11, {17, 19, 21}, 23, 66, 68, 70};
constexpr cressi_goa_layout_t L5 = {83, 2, NONE, 4, 11, {17, 19, 21}, 23, 66, 68, 70};
constexpr cressi_goa_layout_t F1 = {34, 10, NONE, 12, 20, {NONE, NONE, NONE}, NONE, 23, NONE, 25};
constexpr cressi_goa_layout_t F2 = {38, 10, NONE, 12, 20, {NONE, NONE, NONE}, NONE, 23, NONE, 25};
constexpr cressi_goa_layout_t F3 = {27, 2, 10, 4, 11, {NONE, NONE, NONE}, NONE, 15, NONE, 17};
constexpr cressi_goa_layout_t G1 = {38, 10, NONE, 12, 20, {NONE, NONE, NONE}, 22, 24, 26, 28};
constexpr cressi_goa_layout_t G2 = {40, 10, NONE, 12, 20, {NONE, NONE, NONE}, 22, 24, 26, 28};
constexpr cressi_goa_layout_t G3 = {28, 2, 10, 4, 11, {NONE, NONE, NONE}, 13, 15, 17, 19};
// Like F3 but with the dive time at 22, depth and temperature one byte later, and no atmospheric
// value.
constexpr cressi_goa_layout_t M5 = {28, 2, 10, 4, 22, {NONE, NONE, NONE}, NONE, 16, NONE, 18};

// Every field lies before the header's CRC: a record that passed the size
// check can be read at every offset of its layout.
constexpr bool fits(const cressi_goa_layout_t &l)
{
    // Fields must end at or before the CRC's offset. For L1 the CRC sits at 88, so the temperature
    // at 77 ends at 79 and passes.
    const int limit = static_cast<int>(l.headersize) - 2;
    const int words[] = {l.nsamples, l.divetime, l.atmospheric, l.maxdepth, l.avgdepth, l.temperature};
    for (int offset : words) {
        if (offset != NONE && offset + 2 > limit)
            return false;
    }
    for (int offset : l.gasmix) {
        if (offset != NONE && offset + 2 > limit)
            return false;
    }
    // The sample count must exist because samples_foreach reads it unconditionally. The six
    // datetime bytes are the year word, month, day, hour and minute.
    return l.nsamples != NONE && (l.samplerate == NONE || l.samplerate + 1 <= limit) && l.datetime + 6 <= limit;
}

// No two fields of a layout share a byte.
constexpr bool disjoint(const cressi_goa_layout_t &l)
{
    // One counter per byte offset; 128 covers the largest header, 92 bytes.
    int owner[128] = {};
    auto claim = [&owner](int offset, int size) {
        if (offset == NONE)
            return true;
        for (int i = offset; i < offset + size; ++i) {
            if (owner[i]++ != 0)
                return false;
        }
        return true;
    };
    // Bytes 0 and 1 are claimed too, so no field may start there; the last claim is the CRC word
    // at the end of the header.
    bool ok = claim(0, 2) && claim(l.nsamples, 2) && claim(l.samplerate, 1) && claim(l.datetime, 6) &&
              claim(l.divetime, 2) && claim(l.atmospheric, 2) && claim(l.maxdepth, 2) && claim(l.avgdepth, 2) &&
              claim(l.temperature, 2) && claim(static_cast<int>(l.headersize) - 2, 2);
    for (int offset : l.gasmix)
        ok = ok && claim(offset, 2);
    return ok;
}
// Checked at compile time, so a layout edited into overlapping or overflowing fields fails to
// build.
static_assert(disjoint(L1) && disjoint(L2) && disjoint(L3) && disjoint(L4) && disjoint(L5) && disjoint(F1) &&
              disjoint(F2) && disjoint(F3) && disjoint(G1) && disjoint(G2) && disjoint(G3) && disjoint(M5));
static_assert(fits(L1) && fits(L2) && fits(L3) && fits(L4) && fits(L5) && fits(F1) && fits(F2) && fits(F3) &&
              fits(G1) && fits(G2) && fits(G3) && fits(M5));

constexpr unsigned int NVERSIONS = 6;
constexpr unsigned int NMODES = 6;
// Indexed by [version][divemode]. Modes 0 and 1 share the scuba layout, no version has a layout
// for mode 4, and only version 4 has one for mode 5, so init rejects those pairs.
constexpr const cressi_goa_layout_t *layouts[NVERSIONS][NMODES] = {
    {&L1, &L1, &F1, &G1, nullptr, nullptr}, {&L2, &L2, &F2, &G2, nullptr, nullptr},
    {&L2, &L2, &F2, &G2, nullptr, nullptr}, {&L3, &L3, &F2, &G2, nullptr, nullptr},
    {&L4, &L4, &F3, &G3, nullptr, &M5},     {&L5, &L5, &F3, &G3, nullptr, nullptr},
};

constexpr unsigned int MODE_FREEDIVE = 2;
constexpr unsigned int MODE_GAUGE = 3;
constexpr unsigned int MODE_FREEDIVE_ADV = 5;
// Bytes that must remain after each sample word of a mode 5 dive; samples_foreach checks this
// before every word.
constexpr unsigned int TRAILER_FREEDIVE_ADV = 13;

// An identification of this length carries the format version directly at bytes 9 and 10. Other
// lengths map the firmware word at bytes 5 and 6 to a version.
constexpr unsigned int ID_VERSION_SIZE = 11;
// No decoded gas index reaches this value (at most 3), so the first scuba sample always reports
// its mix.
constexpr unsigned int NO_GAS = 0xFFFFFFFF;

// Filled by cressi_goa_init. The callbacks assume that layout and dive are set, which create
// ensures by deallocating any parser whose init fails.
struct cressi_goa_parser_t : qv_parser_t {
    const cressi_goa_layout_t *layout = nullptr;
    unsigned int version = 0;
    unsigned int divemode = 0;
    const unsigned char *dive = nullptr; // the dive data within the record
    size_t divesize = 0;
};

qv_status_t cressi_goa_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t cressi_goa_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                        void *value);
qv_status_t cressi_goa_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                              void *userdata);

constexpr qv_parser_vtable_t cressi_goa_parser_vtable = {
    sizeof(cressi_goa_parser_t),
    QV_FAMILY_CRESSI_GOA,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    cressi_goa_parser_get_datetime,
    cressi_goa_parser_get_field,
    cressi_goa_parser_samples_foreach,
    nullptr, // destroy
};

// Valid only for parsers created with cressi_goa_parser_vtable.
cressi_goa_parser_t *goa(qv_parser_t *abstract)
{
    return static_cast<cressi_goa_parser_t *>(abstract);
}

// Checks the record and finds its layout.
qv_status_t cressi_goa_init(cressi_goa_parser_t *parser)
{
    qv_context_t *context = parser->context;
    const unsigned char *data = parser->data;
    const size_t size = parser->size;

    // Both length bytes must be present before they are read.
    if (size < 2) {
        QV_ERROR(context, "Invalid dive length (%u).", static_cast<unsigned int>(size));
        return QV_STATUS_DATAFORMAT;
    }
    const unsigned int idlen = data[0];
    const unsigned int loglen = data[1];
    // Shorter lengths are rejected. The logbook minimum also keeps the dive mode byte at entry[2]
    // inside the record.
    if (idlen < 9 || loglen < 15) {
        QV_ERROR(context, "Invalid id or logbook length (%u %u).", idlen, loglen);
        return QV_STATUS_DATAFORMAT;
    }
    // Start of the dive data; for example, idlen 11 and loglen 23 put it at byte 36.
    const size_t start = 2 + idlen + loglen;
    if (size < start) {
        QV_ERROR(context, "Invalid dive length (%u).", static_cast<unsigned int>(size));
        return QV_STATUS_DATAFORMAT;
    }
    const unsigned char *id = data + 2;
    const unsigned char *entry = id + idlen;

    unsigned int version = 0;
    // For example, an 11-byte identification whose bytes 9 and 10 read 4, 0 selects version 4.
    if (idlen == ID_VERSION_SIZE) {
        version = qv_array_uint16_le(id + 9);
        if (version >= NVERSIONS) {
            QV_ERROR(context, "Invalid data format version (%u).", version);
            return QV_STATUS_DATAFORMAT;
        }
    } else {
        // The ranges are not in version order. Firmware 100 to 110 gives version 3, 161 to 179
        // give versions 0 to 2, 200 to 299 give version 4, and 300 and above give version 5;
        // firmware 168, for example, gives version 1. Values between these ranges are rejected.
        const unsigned int firmware = qv_array_uint16_le(id + 5);
        if (firmware >= 161 && firmware <= 165)
            version = 0;
        else if (firmware >= 166 && firmware <= 169)
            version = 1;
        else if (firmware >= 170 && firmware <= 179)
            version = 2;
        else if (firmware >= 100 && firmware <= 110)
            version = 3;
        else if (firmware >= 200 && firmware <= 299)
            version = 4;
        else if (firmware >= 300)
            version = 5;
        else {
            QV_ERROR(context, "Unknown firmware version (%u).", firmware);
            return QV_STATUS_DATAFORMAT;
        }
    }

    // The third logbook byte selects the layout column.
    const unsigned int divemode = entry[2];
    if (divemode >= NMODES) {
        QV_ERROR(context, "Invalid dive mode (%u).", divemode);
        return QV_STATUS_DATAFORMAT;
    }
    const cressi_goa_layout_t *layout = layouts[version][divemode];
    if (layout == nullptr) {
        QV_ERROR(context, "Unsupported dive mode for data format version %u (%u).", version, divemode);
        return QV_STATUS_DATAFORMAT;
    }

    // The whole header, CRC included, must lie inside the record before any layout offset is read.
    if (size < start + layout->headersize) {
        QV_ERROR(context, "Invalid dive length (%u).", static_cast<unsigned int>(size));
        return QV_STATUS_DATAFORMAT;
    }
    const unsigned char *dive = data + start;
    // CRC-16-CCITT with initial value 0xFFFF over the header minus its last two bytes, which hold
    // the CRC little-endian.
    const unsigned int stored = qv_array_uint16_le(dive + layout->headersize - 2);
    const unsigned int computed = qv_checksum_crc16_ccitt(dive, layout->headersize - 2, 0xFFFF, 0x0000);
    if (stored != computed) {
        QV_ERROR(context, "Unexpected header checksum (%04x %04x).", stored, computed);
        return QV_STATUS_DATAFORMAT;
    }

    parser->layout = layout;
    parser->version = version;
    parser->divemode = divemode;
    parser->dive = dive;
    // Covers the header and the samples, so samples_foreach can bound its reads.
    parser->divesize = size - start;
    return QV_STATUS_SUCCESS;
}

// Counts the leading slots that exist and have nonzero oxygen. For L3 with oxygen bytes 21, 32, 0
// the count is 2; a zero in the first slot gives 0 even if later slots are set.
unsigned int gasmix_count(const cressi_goa_parser_t *parser)
{
    unsigned int count = 0;
    for (int offset : parser->layout->gasmix) {
        if (offset == NONE || parser->dive[offset + 1] == 0)
            break;
        count++;
    }
    return count;
}

qv_status_t cressi_goa_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    cressi_goa_parser_t *parser = goa(abstract);
    const unsigned char *p = parser->dive + parser->layout->datetime;
    // The year is a full little-endian word. The format carries no seconds and no time zone.
    datetime->year = static_cast<int32_t>(qv_array_uint16_le(p));
    datetime->month = p[2];
    datetime->day = p[3];
    datetime->hour = p[4];
    datetime->minute = p[5];
    datetime->second = 0;
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t cressi_goa_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                        void *value)
{
    cressi_goa_parser_t *parser = goa(abstract);
    const cressi_goa_layout_t &l = *parser->layout;
    const unsigned char *dive = parser->dive;

    auto word = [dive](int offset) { return qv_array_uint16_le(dive + offset); };

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = word(l.divetime);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = word(l.maxdepth) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_AVGDEPTH:
        if (l.avgdepth == NONE)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = word(l.avgdepth) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = gasmix_count(parser);
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        // Mixes past the counted ones are refused even when their slot exists in the layout.
        if (index >= gasmix_count(parser))
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        // The oxygen byte is a percentage: 32 gives 0.32 oxygen and 0.68 nitrogen. Helium is
        // always 0.
        gasmix->oxygen = dive[l.gasmix[index] + 1] / 100.0;
        gasmix->helium = 0.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_ATMOSPHERIC:
        if (l.atmospheric == NONE)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = word(l.atmospheric) / 1000.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = word(l.temperature) / 10.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_DIVEMODE: {
        auto *mode = static_cast<qv_divemode_t *>(value);
        // Modes 0 and 1 both map to open circuit, matching their shared layout.
        switch (parser->divemode) {
        case 0:
        case 1:
            *mode = QV_DIVEMODE_OC;
            return QV_STATUS_SUCCESS;
        case MODE_FREEDIVE:
        case MODE_FREEDIVE_ADV:
            *mode = QV_DIVEMODE_FREEDIVE;
            return QV_STATUS_SUCCESS;
        case MODE_GAUGE:
            *mode = QV_DIVEMODE_GAUGE;
            return QV_STATUS_SUCCESS;
        default:
            return QV_STATUS_DATAFORMAT;
        }
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t cressi_goa_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                              void *userdata)
{
    cressi_goa_parser_t *parser = goa(abstract);
    const cressi_goa_layout_t &l = *parser->layout;
    const unsigned char *dive = parser->dive;
    const size_t size = parser->divesize;

    // Sample spacing. A layout rate byte of 1 to 4 selects 500, 1000, 2000 or 5000 ms. Without a
    // rate byte, free dives use 2000 ms and other modes 5000 ms.
    uint64_t interval = 5000; // ms
    if (l.samplerate != NONE) {
        static constexpr unsigned int rates[] = {500, 1000, 2000, 5000};
        const unsigned int idx = dive[l.samplerate];
        if (idx < 1 || idx > 4) {
            QV_ERROR(abstract->context, "Unknown sample rate index (%u).", idx);
            return QV_STATUS_DATAFORMAT;
        }
        interval = rates[idx - 1];
    } else if (parser->divemode == MODE_FREEDIVE) {
        interval = 2000;
    }
    const size_t trailer = parser->divemode == MODE_FREEDIVE_ADV ? TRAILER_FREEDIVE_ADV : 0;

    // Before version 4, depth has 11 bits in both depth kinds and the gas index has 1 bit (2 bits
    // in version 3). From version 4, kind-1 depth has 12 bits and the gas index has 2 bits.
    unsigned int depthmask = 0x7FF;
    unsigned int gasmask = parser->version == 3 ? 0x1800 : 0x800;
    if (parser->version >= 4) {
        depthmask = 0xFFF;
        gasmask = 0x1800;
    }
    // Only scuba dives report gas changes.
    const bool scuba = parser->divemode == 0 || parser->divemode == 1;

    const unsigned int nsamples = qv_array_uint16_le(dive + l.nsamples);
    // A dive with no samples succeeds without any callback.
    if (nsamples == 0)
        return QV_STATUS_SUCCESS;

    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) { callback(type, &sample, userdata); };

    uint64_t time = 0;
    unsigned int depth = 0;
    unsigned int gas = 0;
    unsigned int previous = NO_GAS;
    // A temperature word only sets pending. Its value is reported after the next time sample and
    // before that sample's depth.
    bool pending = false;
    unsigned int temperature = 0;

    // Emits the time, then any pending temperature, the depth in tenths and, for scuba, the gas
    // index if it changed. Returns false for a time past QV_SAMPLE_TIME_MAX, so callers stop with
    // QV_STATUS_DATAFORMAT.
    auto emit_sample = [&](uint64_t at) {
        if (at > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(abstract->context, "Sample time out of range.");
            return false;
        }
        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(at);
        emit(QV_SAMPLE_TIME, sample);
        if (pending) {
            sample = {};
            sample.temperature = temperature / 10.0;
            emit(QV_SAMPLE_TEMPERATURE, sample);
            pending = false;
        }
        sample = {};
        sample.depth = depth / 10.0;
        emit(QV_SAMPLE_DEPTH, sample);
        if (scuba && gas != previous) {
            sample = {};
            sample.gasmix = gas;
            emit(QV_SAMPLE_GASMIX, sample);
            previous = gas;
        }
        return true;
    };

    size_t offset = l.headersize;
    for (unsigned int i = 0; i < nsamples; ++i) {
        // Each word needs its two bytes plus the mode 5 trailer before the end of the dive data. A
        // count larger than the data can hold is reported here instead of read past.
        if (offset + 2 + trailer > size) {
            QV_ERROR(abstract->context, "Buffer overflow detected!");
            return QV_STATUS_DATAFORMAT;
        }
        const unsigned int w = qv_array_uint16_le(dive + offset);
        offset += 2;
        // The low two bits give the kind and the upper 14 bits the value. For example, w = 0x0969
        // gives kind 1 and v 602, a depth of 60.2.
        const unsigned int k = w & 0x03;
        const unsigned int v = w >> 2;

        switch (k) {
        case 0:
            // Kind 0 carries depth in the low 11 bits and the gas index above them.
            depth = v & 0x7FF;
            gas = (v & gasmask) >> 11;
            time += interval;
            if (!emit_sample(time))
                return QV_STATUS_DATAFORMAT;
            break;
        case 1:
            depth = v & depthmask;
            time += interval;
            if (!emit_sample(time))
                return QV_STATUS_DATAFORMAT;
            break;
        // Kind 3 is a temperature in tenths, reported with the next depth sample.
        case 3:
            pending = true;
            temperature = v;
            break;
        // With a 5000 ms interval and v = 60, a zero-depth sample is emitted at time + 5000, then
        // time advances by 60000 ms and another zero-depth sample follows. For v up to 5, only the
        // second sample is emitted.
        default: { // 2: a surface interval of v seconds
            const uint64_t surface = 1000ull * v;
            if (interval < surface) {
                const unsigned int saved = depth;
                depth = 0;
                if (!emit_sample(time + interval))
                    return QV_STATUS_DATAFORMAT;
                depth = saved;
            }
            time += surface;
            depth = 0;
            if (!emit_sample(time))
                return QV_STATUS_DATAFORMAT;
            break;
        }
        }
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

// *out stays null on every failure, and a parser whose init fails is deallocated here.
qv_status_t cressi_goa_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                     size_t size)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    cressi_goa_parser_t *parser = qv_parser_allocate<cressi_goa_parser_t>(context, &cressi_goa_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    qv_status_t status = cressi_goa_init(parser);
    if (status != QV_STATUS_SUCCESS) {
        qv_parser_deallocate(parser);
        return status;
    }

    *out = parser;
    return QV_STATUS_SUCCESS;
}
