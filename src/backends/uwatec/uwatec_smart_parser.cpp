/*
 * Decodes one dive record of this family into its start time, summary fields and a stream of
 * samples. The model number picks a layout: header size, where the header keeps its summary
 * values, how sample records encode their type and which alarm tables apply. Galileo records with
 * a flag bit switch to the G2 layout. uwatec_smart_parser_cache reads the header once (mode, water
 * type, gas mixes and tanks). uwatec_smart_parse then walks the variable-length sample records,
 * keeping running values and completing a sample at each depth or time record. Gas definitions met
 * in the records extend a copy of the header's tables, so summary fields need a complete walk
 * while the start time needs only the header.
 */
#include "backends/uwatec/uwatec_smart_parser.h"

#include <libquivelmarine/datetime.h>

#include "core/array.h"
#include "core/parser-private.h"

#include <array>
#include <cstdint>
#include <span>

namespace {

// Model numbers.
constexpr unsigned int SMARTPRO = 0x10;
constexpr unsigned int GALILEO = 0x11;
constexpr unsigned int ALADINTEC = 0x12;
constexpr unsigned int ALADINTEC2G = 0x13;
constexpr unsigned int SMARTCOM = 0x14;
constexpr unsigned int ALADIN2G = 0x15;
constexpr unsigned int ALADINSPORTMATRIX = 0x17;
constexpr unsigned int SMARTTEC = 0x18;
constexpr unsigned int GALILEOTRIMIX = 0x19;
constexpr unsigned int SMARTZ = 0x1C;
constexpr unsigned int MERIDIAN = 0x20;
constexpr unsigned int ALADINSQUARE = 0x22;
constexpr unsigned int CHROMIS = 0x24;
constexpr unsigned int ALADINA1 = 0x25;
constexpr unsigned int MANTIS2 = 0x26;
constexpr unsigned int ALADINA2 = 0x28;
constexpr unsigned int G2TEK = 0x31;
constexpr unsigned int G2 = 0x32;
constexpr unsigned int G3 = 0x34;
constexpr unsigned int G2HUD = 0x42;
constexpr unsigned int LUNA2AI = 0x50;
constexpr unsigned int LUNA2 = 0x51;

// The start time at offset 8 counts half-seconds from 2000-01-01 UTC.
constexpr size_t OFFSET_TIMESTAMP = 8;
// Added after the raw half-second count is halved, so a raw 20 lands 10 seconds after this base.
constexpr qv_ticks_t EPOCH = 946684800;

// Galileo and Galileo Trimix dives with bit 7 of this byte set are kept in
// the G2 layout.
constexpr size_t OFFSET_G2_FLAG = 43;

// Table capacity. define_gas refuses an eleventh mix or tank, while the header adds at most three
// of each.
constexpr unsigned int NGASMIXES = 10;
constexpr unsigned int NTANKS = 10;
// Marks a header field the layout does not record; inside accepts it and each reader tests for it.
constexpr int UNSUPPORTED = -1;

// Densities for the depth conversions; salt is chosen by the settings word.
constexpr double FRESH = 1000.0;
constexpr double SALT = 1025.0;

// Where the header keeps its summary fields (-1: not recorded).
struct header_info_t {
    int maxdepth;
    int divetime;
    int gasmix;
    // How many consecutive gas mix and tank slots the header holds; with 0, gasmix and
    // tankpressure are not read.
    unsigned int ngases;
    int temp_minimum;
    int temp_maximum;
    int temp_surface;
    // Start of the begin and end pressure words, whose arrangement depends on the model family.
    int tankpressure;
    // One signed byte in units of 900 seconds.
    int timezone;
    // A 32-bit word holding the dive mode and water type bits.
    int settings;
};

// Field order: maxdepth, divetime, gasmix, ngases, temp_minimum, temp_maximum, temp_surface,
// tankpressure, timezone, settings.
constexpr header_info_t smartpro_header = {18, 20, 24, 1, 22, -1, -1, -1, -1, -1};
constexpr header_info_t smartcom_header = {18, 20, 24, 1, 22, -1, -1, 30, -1, -1};
constexpr header_info_t smarttec_header = {18, 20, 28, 3, 22, -1, -1, 34, -1, -1};
constexpr header_info_t aladintec_header = {22, 24, 30, 1, 26, 28, 32, -1, 16, 52};
constexpr header_info_t aladintec2g_header = {22, 26, 34, 3, 30, 28, 32, -1, 16, 60};
constexpr header_info_t galileo_header = {22, 26, 44, 3, 30, 28, 32, 50, 16, 92};
// G2 headers hold no gas slots; their mixes and tanks come only from gas definitions in the
// records.
constexpr header_info_t g2_header = {22, 26, -1, 0, 30, 28, 32, -1, 16, 68};

// What a sample record carries.
enum class kind_t {
    pressure_depth, // depth change in the low byte, tank pressure change in the high byte
    rbt,
    temperature,
    pressure,
    depth,
    heartrate,
    bearing,
    // Bits decoded through the model's alarm tables.
    alarms,
    // A count of intervals with no new record; each completes one sample with the current values.
    time,
    // Followed by 8 bytes that are skipped.
    apnea,
    // Carries its own record length and may hold a gas definition.
    misc,
};

// The row at index n describes the record whose type decodes to n.
struct sample_info_t {
    kind_t kind;
    // An absolute value replaces the running quantity; otherwise it is a signed change added to
    // it.
    bool absolute;
    unsigned int index;      // tank or alarm table
    // With leading ones, type n is n ones and a zero, so ntypebits is n + 1 and the bits left in
    // the last type byte start the value.
    unsigned int ntypebits;  // leading bits that identify the type
    bool ignore;             // the rest of the type's last byte carries no value
    unsigned int extrabytes; // whole bytes after it
};

using K = kind_t;

// Example: byte 0x05 has no leading one, so it is type 0, a relative depth with 7 value bits that
// moves depth by +5. Byte 0x7F moves depth by -1 after sign extension.
constexpr sample_info_t smartpro_samples[] = {
    {K::depth, false, 0, 1, false, 0},       {K::temperature, false, 0, 2, false, 0},
    {K::time, true, 0, 3, false, 0},         {K::alarms, true, 0, 4, false, 0},
    {K::depth, false, 0, 5, false, 1},       {K::temperature, false, 0, 6, false, 1},
    {K::depth, true, 0, 7, true, 2},         {K::temperature, true, 0, 8, false, 2},
};

constexpr sample_info_t aladintec_samples[] = {
    {K::depth, false, 0, 1, false, 0},       {K::temperature, false, 0, 2, false, 0},
    {K::time, true, 0, 3, false, 0},         {K::alarms, true, 0, 4, false, 0},
    {K::depth, false, 0, 5, false, 1},       {K::temperature, false, 0, 6, false, 1},
    {K::depth, true, 0, 7, true, 2},         {K::temperature, true, 0, 8, false, 2},
    {K::alarms, true, 1, 9, false, 0},
};

// Type 8 is a 0xFF byte followed by a byte starting with 0. Its ninth type bit is ignored, so the
// value is just the two extra bytes.
constexpr sample_info_t smartcom_samples[] = {
    {K::pressure_depth, false, 0, 1, false, 1}, {K::rbt, false, 0, 2, false, 0},
    {K::temperature, false, 0, 3, false, 0},    {K::pressure, false, 0, 4, false, 1},
    {K::depth, false, 0, 5, false, 1},          {K::temperature, false, 0, 6, false, 1},
    {K::alarms, true, 0, 7, true, 1},           {K::time, true, 0, 8, false, 1},
    {K::depth, true, 0, 9, true, 2},            {K::pressure, true, 0, 10, true, 2},
    {K::temperature, true, 0, 11, true, 2},     {K::rbt, true, 0, 12, true, 1},
};

constexpr sample_info_t smarttec_samples[] = {
    {K::pressure_depth, false, 0, 1, false, 1}, {K::rbt, false, 0, 2, false, 0},
    {K::temperature, false, 0, 3, false, 0},    {K::pressure, false, 0, 4, false, 1},
    {K::depth, false, 0, 5, false, 1},          {K::temperature, false, 0, 6, false, 1},
    {K::alarms, true, 0, 7, true, 1},           {K::time, true, 0, 8, false, 1},
    {K::depth, true, 0, 9, true, 2},            {K::temperature, true, 0, 10, true, 2},
    {K::pressure, true, 0, 11, true, 2},        {K::pressure, true, 1, 12, true, 2},
    {K::pressure, true, 2, 13, true, 2},        {K::rbt, true, 0, 14, true, 1},
};

// Indexed by the nibble decoding: 0xxxxxxx is 0, 100xxxxx is 1, the prefixes 1010 to 1110 give 2
// to 6, and 1111nnnn gives 7 + nnnn. Example: 0xC3 is type 4, a time record with value 3.
constexpr sample_info_t galileo_samples[] = {
    {K::depth, false, 0, 1, false, 0},       {K::rbt, false, 0, 3, false, 0},
    {K::pressure, false, 0, 4, false, 0},    {K::temperature, false, 0, 4, false, 0},
    {K::time, true, 0, 4, false, 0},         {K::heartrate, false, 0, 4, false, 0},
    {K::alarms, true, 0, 4, false, 0},       {K::alarms, true, 1, 8, false, 1},
    {K::depth, true, 0, 8, false, 2},        {K::rbt, true, 0, 8, false, 1},
    {K::temperature, true, 0, 8, false, 2},  {K::pressure, true, 0, 8, false, 2},
    {K::pressure, true, 1, 8, false, 2},     {K::pressure, true, 2, 8, false, 2},
    {K::heartrate, true, 0, 8, false, 1},    {K::bearing, true, 0, 8, false, 2},
    {K::alarms, true, 2, 8, false, 1},       {K::apnea, true, 0, 8, false, 0},
    {K::misc, true, 0, 8, false, 1},
};

// Alarm bits: each entry takes (value & mask) >> shift. Only two kinds are
// reported; the others are warnings the device shows to the diver.
constexpr unsigned int ALARM_BOOKMARK = 4;
constexpr unsigned int ALARM_GASMIX = 5;

// Only the ALARM_BOOKMARK and ALARM_GASMIX kinds change the running state.
struct alarm_info_t {
    unsigned int kind;
    unsigned int mask;
    unsigned int shift;
};

constexpr alarm_info_t alarms_a[] = {{0, 0x01, 0}, {1, 0x02, 1}, {3, 0x04, 2}, {2, 0x38, 3}, {6, 0xC0, 6}};
constexpr alarm_info_t alarms_b[] = {{0, 0x01, 0}, {1, 0x02, 1}, {4, 0x04, 2}, {6, 0x08, 3}};
constexpr alarm_info_t alarms_c[] = {{0, 0x01, 0}, {1, 0x02, 1}, {3, 0x04, 2}, {4, 0x08, 3}};
constexpr alarm_info_t alarms_e[] = {{2, 0x07, 0}, {6, 0x18, 3}, {5, 0x60, 5}, {6, 0x80, 7}};
constexpr alarm_info_t alarms_f[] = {{6, 0xFF, 0}};
constexpr alarm_info_t alarms_g[] = {{6, 0xFF, 0}};
constexpr alarm_info_t alarms_h[] = {{6, 0x07, 0}, {5, 0x18, 3}};
// Example with alarms_i: a value of 0x35 sets the gas mix id to 3.
constexpr alarm_info_t alarms_i[] = {{6, 0x0F, 0}, {5, 0xF0, 4}};

// How a model's dives are laid out.
struct model_info_t {
    // Bytes before the first sample record; a record shorter than this is refused.
    unsigned int headersize;
    const header_info_t *header;
    std::span<const sample_info_t> samples;
    // The alarm table for each index an alarms row may name. An empty span means no table, and
    // decoding such a row fails.
    std::array<std::span<const alarm_info_t>, 3> events;
    bool nibble; // the sample type is in the prefix nibble, not in the leading ones
    bool trimix; // absolute tank pressures carry the tank number in their top 4 bits
};

constexpr model_info_t smartpro_model = {92, &smartpro_header, smartpro_samples, {alarms_a, {}, {}}, false, false};
constexpr model_info_t aladintec_model = {108, &aladintec_header, aladintec_samples, {alarms_b, alarms_g, {}},
                                          false, false};
constexpr model_info_t aladintec2g_model = {116, &aladintec2g_header, aladintec_samples, {alarms_b, alarms_h, {}},
                                            false, false};
constexpr model_info_t smartcom_model = {100, &smartcom_header, smartcom_samples, {alarms_a, {}, {}}, false, false};
constexpr model_info_t smarttec_model = {132, &smarttec_header, smarttec_samples, {alarms_a, {}, {}}, false, false};
constexpr model_info_t galileo_model = {152, &galileo_header, galileo_samples, {alarms_c, alarms_e, alarms_f}, true,
                                        false};
// Shares the Galileo sample table. It differs in the header, in the third alarm table and in the
// tank number carried by absolute pressures.
constexpr model_info_t g2_model = {84, &g2_header, galileo_samples, {alarms_c, alarms_e, alarms_i}, true, true};

// Whether a header field of width bytes at offset (UNSUPPORTED: none) lies
// inside the header.
constexpr bool inside(const model_info_t &info, int offset, unsigned int width)
{
    return offset == UNSUPPORTED || (offset >= 0 && static_cast<unsigned int>(offset) + width <= info.headersize);
}

// Whether every byte the header cache and the summary fields read lies
// inside the model's header: the start time, the 16-bit summary values, the
// time zone byte, the settings word, the oxygen words of the mixes and the
// tank pressures (a begin and an end word per mix in either arrangement).
constexpr bool within_header(const model_info_t &info)
{
    const header_info_t &h = *info.header;
    // Both tank arrangements end at tankpressure + 4 * ngases. With ngases 3 at offset 50, the
    // last end word sits at 60 in either arrangement: 58 + 2 when interleaved, 54 + 6 in the
    // Galileo order.
    return OFFSET_TIMESTAMP + 4 <= info.headersize && h.maxdepth != UNSUPPORTED && h.divetime != UNSUPPORTED &&
           inside(info, h.maxdepth, 2) && inside(info, h.divetime, 2) && inside(info, h.temp_minimum, 2) &&
           inside(info, h.temp_maximum, 2) && inside(info, h.temp_surface, 2) && inside(info, h.timezone, 1) &&
           inside(info, h.settings, 4) && (h.ngases == 0 || (inside(info, h.gasmix, 2 * h.ngases) &&
                                                             inside(info, h.tankpressure, 4 * h.ngases)));
}

// These checks let the header reads in cache and get_field go without bounds tests once size
// reaches headersize.
static_assert(within_header(smartpro_model) && within_header(aladintec_model) &&
                  within_header(aladintec2g_model) && within_header(smartcom_model) &&
                  within_header(smarttec_model) && within_header(galileo_model) && within_header(g2_model),
              "a header table reads beyond its header");
// Cache reads this byte only after checking that size exceeds its offset, before the header size
// is known to fit.
static_assert(OFFSET_G2_FLAG < galileo_model.headersize, "the G2 flag lies in the Galileo header");

const model_info_t *model_info(unsigned int model)
{
    // Several model numbers share one layout; nullptr marks a model that parser creation refuses.
    switch (model) {
    case SMARTPRO:
        return &smartpro_model;
    case GALILEO:
    case GALILEOTRIMIX:
    case ALADIN2G:
    case MERIDIAN:
    case ALADINSQUARE:
    case CHROMIS:
    case MANTIS2:
        return &galileo_model;
    case ALADINTEC:
        return &aladintec_model;
    case ALADINTEC2G:
        return &aladintec2g_model;
    case SMARTCOM:
        return &smartcom_model;
    case SMARTTEC:
    case SMARTZ:
        return &smarttec_model;
    case ALADINSPORTMATRIX:
    case ALADINA1:
    case ALADINA2:
    case G2TEK:
    case G2:
    case G3:
    case G2HUD:
    case LUNA2AI:
    case LUNA2:
        return &g2_model;
    default:
        return nullptr;
    }
}

// Models whose header keeps all begin pressures before all end pressures.
bool is_galileo_family(unsigned int model)
{
    // Decides only the tank pressure arrangement; G2 models are listed too, though their header
    // has no tank slots.
    switch (model) {
    case GALILEO:
    case ALADIN2G:
    case ALADINSPORTMATRIX:
    case GALILEOTRIMIX:
    case MERIDIAN:
    case ALADINSQUARE:
    case CHROMIS:
    case ALADINA1:
    case MANTIS2:
    case ALADINA2:
    case G2TEK:
    case G2:
    case G3:
    case G2HUD:
    case LUNA2AI:
    case LUNA2:
        return true;
    default:
        return false;
    }
}

struct gasmix_t {
    // The header slot number or the number from a gas definition, which records refer to. The
    // array index is what samples and fields report.
    unsigned int id;
    unsigned int oxygen; // percent
    unsigned int helium; // percent
};

struct tank_t {
    unsigned int id;
    unsigned int beginpressure; // 1/128 bar
    unsigned int endpressure;   // 1/128 bar
    unsigned int gasmix;        // index, or QV_GASMIX_UNKNOWN
};

// The gas mixes and tanks of a dive. Entries are only ever added at the
// end or updated in place, so that an index, once given, keeps naming the
// same mix or tank.
struct tables_t {
    unsigned int ngasmixes = 0;
    std::array<gasmix_t, NGASMIXES> gasmixes{};
    unsigned int ntanks = 0;
    std::array<tank_t, NTANKS> tanks{};
};

struct uwatec_smart_parser_t : qv_parser_t {
    unsigned int model = 0;
    const model_info_t *info = nullptr; // after the header cache: the layout of this dive
    // Only ever raised, so each level is computed once; a walk that fails leaves it at 1.
    unsigned int cached = 0;            // 0 nothing, 1 header read, 2 samples scanned
    // Those of the header (from cached 1 on); every walk over the records
    // starts from them and adds the records' definitions as it meets them.
    tables_t header;
    // The header's and all that the records define (complete at cached 2):
    // what the summary fields report.
    tables_t tables;
    qv_water_t watertype = QV_WATER_FRESH;
    qv_divemode_t divemode = QV_DIVEMODE_OC;

    // Used for both the sample depths and the maximum depth field.
    double density() const { return watertype == QV_WATER_SALT ? SALT : FRESH; }
};

qv_status_t uwatec_smart_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t uwatec_smart_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                          void *value);
qv_status_t uwatec_smart_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                void *userdata);

constexpr qv_parser_vtable_t uwatec_smart_parser_vtable = {
    sizeof(uwatec_smart_parser_t),
    QV_FAMILY_UWATEC_SMART,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    uwatec_smart_parser_get_datetime,
    uwatec_smart_parser_get_field,
    uwatec_smart_parser_samples_foreach,
    nullptr, // destroy
};

// Index of the gas mix or tank with the id; count when there is none.
template <typename T, size_t N>
unsigned int find_id(const std::array<T, N> &items, unsigned int count, unsigned int id)
{
    // Linear search among the first count entries. An unknown id returns count, which callers
    // compare against to detect absence.
    unsigned int i = 0;
    while (i < count && items[i].id != id)
        i++;
    return i;
}

qv_status_t uwatec_smart_parser_cache(uwatec_smart_parser_t *parser)
{
    // Any level above 0 means the header is done, and a later call keeps the tables a walk
    // produced.
    if (parser->cached)
        return QV_STATUS_SUCCESS;

    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    // Not null here, because parser creation refuses models without a layout.
    const model_info_t *info = model_info(parser->model);

    // The Galileo's newer firmware writes the G2 layout.
    if (parser->model == GALILEO || parser->model == GALILEOTRIMIX) {
        // The flag byte is read only when the data reaches it; shorter data is a format error.
        if (size <= OFFSET_G2_FLAG)
            return QV_STATUS_DATAFORMAT;
        if (data[OFFSET_G2_FLAG] & 0x80)
            info = &g2_model;
    }

    // Every header offset of the chosen layout lies below headersize, as the static assertion
    // checks, so the reads below need no bounds test of their own.
    if (size < info->headersize)
        return QV_STATUS_DATAFORMAT;

    const header_info_t &header = *info->header;

    qv_divemode_t divemode = QV_DIVEMODE_OC;
    qv_water_t watertype = QV_WATER_FRESH;
    if (header.settings != UNSUPPORTED) {
        const unsigned int settings = qv_array_uint32_le(data + header.settings);
        // The ALADINTEC models know only the gauge bit. Other models test freedive (0x80) before
        // gauge (0x1000), so a word with both bits is a freedive.
        if (parser->model == ALADINTEC || parser->model == ALADINTEC2G) {
            divemode = (settings & 0x1000) ? QV_DIVEMODE_GAUGE : QV_DIVEMODE_OC;
        } else if (settings & 0x80) {
            divemode = QV_DIVEMODE_FREEDIVE;
        } else if (settings & 0x1000) {
            divemode = QV_DIVEMODE_GAUGE;
        }
        // Bit 0x100000 selects salt water. Without a settings word the water stays fresh and the
        // salinity field is unsupported.
        watertype = (settings & 0x100000) ? QV_WATER_SALT : QV_WATER_FRESH;
    }

    tables_t tables;
    unsigned int &ngasmixes = tables.ngasmixes;
    std::array<gasmix_t, NGASMIXES> &gasmixes = tables.gasmixes;
    // Slots with zero oxygen are skipped but keep their slot number as id. A header with only slot
    // 2 filled gives one mix, id 2, at index 0.
    for (unsigned int i = 0; i < header.ngases; i++) {
        // ALADINTEC2G stores one oxygen byte per slot; the others store a 16-bit word.
        const unsigned int oxygen = parser->model == ALADINTEC2G
                                        ? data[header.gasmix + i]
                                        : qv_array_uint16_le(data + header.gasmix + 2 * i);
        if (oxygen != 0)
            gasmixes[ngasmixes++] = {i, oxygen, 0};
    }

    unsigned int &ntanks = tables.ntanks;
    std::array<tank_t, NTANKS> &tanks = tables.tanks;
    // Freedives keep no tanks even when the header has pressure words.
    if (header.tankpressure != UNSUPPORTED && divemode != QV_DIVEMODE_FREEDIVE) {
        const bool galileo = is_galileo_family(parser->model);
        for (unsigned int i = 0; i < header.ngases; i++) {
            // The Galileo family keeps all begin words, then all end words; the others keep begin
            // and end per slot. With ngases 3 at offset 50, slot 1 reads 52 and 58 in the first
            // arrangement, and 54 and 56 in the second.
            const size_t begin = galileo ? header.tankpressure + 2 * i : header.tankpressure + 4 * i;
            const size_t end = galileo ? begin + 2 * header.ngases : begin + 2;
            const unsigned int beginpressure = qv_array_uint16_le(data + begin);
            const unsigned int endpressure = qv_array_uint16_le(data + end);
            // A slot with both words zero, or with either word 0xFFFF, holds no tank.
            if ((beginpressure != 0 || endpressure != 0) && beginpressure != 0xFFFF && endpressure != 0xFFFF) {
                // The tank points to the mix of the same slot when that slot had oxygen, and to no
                // mix otherwise.
                const unsigned int mix = find_id(gasmixes, ngasmixes, i);
                tanks[ntanks++] = {i, beginpressure, endpressure, mix < ngasmixes ? mix : QV_GASMIX_UNKNOWN};
            }
        }
    }

    // Nothing is stored until every check has passed, so a failure leaves the parser unchanged.
    parser->info = info;
    parser->divemode = divemode;
    parser->watertype = watertype;
    // Both copies start equal. header stays as the starting point of every walk, while tables
    // takes the definitions of a complete walk.
    parser->header = tables;
    parser->tables = tables;
    parser->cached = 1;
    return QV_STATUS_SUCCESS;
}

// A gas and tank definition found in a miscellaneous record.
qv_status_t define_gas(qv_context_t *context, tables_t &tables, const unsigned char *body)
{
    // The id byte is biased by 0x20 and is followed by 16-bit little-endian oxygen, helium, begin
    // pressure and end pressure.
    const unsigned int id = body[0] - 0x20u;
    const unsigned int oxygen = qv_array_uint16_le(body + 1);
    const unsigned int helium = qv_array_uint16_le(body + 3);
    const unsigned int beginpressure = qv_array_uint16_le(body + 5);
    const unsigned int endpressure = qv_array_uint16_le(body + 7);

    // An existing id is updated in place and a new one appended, keeping earlier indices valid.
    // Oxygen and helium both zero leave the mixes untouched.
    unsigned int mix = find_id(tables.gasmixes, tables.ngasmixes, id);
    if (oxygen != 0 || helium != 0) {
        if (mix == tables.ngasmixes) {
            // The capacity check is reached only for a new id, so redefining an existing mix works
            // even when the table is full.
            if (tables.ngasmixes >= NGASMIXES) {
                QV_ERROR(context, "Maximum number of gas mixes reached.");
                return QV_STATUS_NOMEMORY;
            }
            tables.ngasmixes++;
        }
        tables.gasmixes[mix] = {id, oxygen, helium};
    }

    if ((beginpressure != 0 || endpressure != 0) && beginpressure != 0xFFFF && endpressure != 0xFFFF) {
        const unsigned int tank = find_id(tables.tanks, tables.ntanks, id);
        if (tank == tables.ntanks) {
            if (tables.ntanks >= NTANKS) {
                QV_ERROR(context, "Maximum number of tanks reached.");
                return QV_STATUS_NOMEMORY;
            }
            tables.ntanks++;
        }
        // mix is the index found or appended above. When neither happened it equals ngasmixes, and
        // the tank gets no mix.
        tables.tanks[tank] = {id, beginpressure, endpressure, mix < tables.ngasmixes ? mix : QV_GASMIX_UNKNOWN};
    }

    return QV_STATUS_SUCCESS;
}

// Decodes the sample records; with a callback, delivers the samples.
// Every walk starts from the header's gas mixes and tanks and adds those the
// records define as it meets them, so that a sample sees the same tables on
// every walk: whether the fields were read before or not, whatever walk came
// first. A walk that reaches the end leaves the whole tables for the summary
// fields.
qv_status_t uwatec_smart_parse(uwatec_smart_parser_t *parser, qv_sample_callback_t callback, void *userdata)
{
    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    const model_info_t &info = *parser->info;
    const std::span<const sample_info_t> table = info.samples;
    const double density = parser->density();
    // Samples are 1 second apart in freedives and 4 seconds apart otherwise.
    const unsigned int interval = parser->divemode == QV_DIVEMODE_FREEDIVE ? 1 : 4;

    // Without a callback the walk only rebuilds the tables.
    auto emit = [&](qv_sample_type_t type, const qv_sample_value_t &sample) {
        if (callback != nullptr)
            callback(type, &sample, userdata);
    };

    // A fresh copy of the header's tables on each walk, so a sample never sees a definition from a
    // record that comes after it.
    tables_t tables = parser->header;

    // Running values.
    uint64_t time = 0; // seconds
    // rbt starts at 99 and is reported as soon as a pressure or rbt record has appeared.
    int64_t rbt = 99;
    int64_t temperature = 0;
    int64_t pressure = 0;
    int64_t depth = 0;
    // The first absolute depth becomes the surface reference subtracted from every reported depth.
    int64_t surface = 0;
    int64_t heartrate = 0;
    unsigned int bearing = 0;
    unsigned int bookmark = 0;
    unsigned int tank = 0;
    unsigned int gasmix_id = 0;
    bool gasmix_reported = false;
    unsigned int gasmix_last = 0;

    bool have_depth = false, have_temperature = false, have_pressure = false, have_rbt = false,
         have_heartrate = false, have_bearing = false;
    bool first_depth = true;

    // Completes one sample with the current values.
    auto complete = [&]() -> qv_status_t {
        // time counts seconds and the sample time milliseconds; the range check runs in 64 bits
        // before the narrowing cast.
        if (time * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(parser->context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }
        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(time * 1000);
        emit(QV_SAMPLE_TIME, sample);

        // A gas mix sample goes out with the first sample and then only when the current id
        // changes. The id must be defined by then, or the walk fails.
        if (tables.ngasmixes != 0 && (!gasmix_reported || gasmix_id != gasmix_last)) {
            const unsigned int index = find_id(tables.gasmixes, tables.ngasmixes, gasmix_id);
            if (index >= tables.ngasmixes) {
                QV_ERROR(parser->context, "Invalid gas mix index.");
                return QV_STATUS_DATAFORMAT;
            }
            sample = {};
            sample.gasmix = index;
            emit(QV_SAMPLE_GASMIX, sample);
            gasmix_reported = true;
            gasmix_last = gasmix_id;
        }

        if (have_temperature) {
            sample = {};
            // Raw units of 0.4: a raw 50 gives 20.0.
            sample.temperature = static_cast<double>(temperature) / 2.5;
            emit(QV_SAMPLE_TEMPERATURE, sample);
        }

        // bookmark keeps the value set by the last alarm record, so a set bit yields an event on
        // every sample until an alarm record clears it.
        if (bookmark != 0) {
            sample = {};
            sample.event.type = QV_SAMPLE_EVENT_BOOKMARK;
            sample.event.time = 0;
            sample.event.flags = QV_SAMPLE_EVENT_FLAG_NONE;
            sample.event.value = 0;
            emit(QV_SAMPLE_EVENT, sample);
        }

        if (have_pressure || have_rbt) {
            sample = {};
            sample.rbt = static_cast<unsigned int>(rbt);
            emit(QV_SAMPLE_RBT, sample);
        }

        // A pressure is emitted only for a tank with a known id. The value is in quarter units, so
        // a raw 800 gives 200.0.
        if (have_pressure) {
            const unsigned int index = find_id(tables.tanks, tables.ntanks, tank);
            if (index < tables.ntanks) {
                sample = {};
                sample.pressure.tank = index;
                sample.pressure.value = static_cast<double>(pressure) / 4.0;
                emit(QV_SAMPLE_PRESSURE, sample);
            }
        }

        if (have_heartrate) {
            sample = {};
            sample.heartbeat = static_cast<unsigned int>(heartrate);
            emit(QV_SAMPLE_HEARTBEAT, sample);
        }

        // The bearing is reported with one sample and then cleared.
        if (have_bearing) {
            sample = {};
            sample.bearing = bearing;
            emit(QV_SAMPLE_BEARING, sample);
            have_bearing = false;
        }

        if (have_depth) {
            sample = {};
            // Example in fresh water: a raw depth 100 above the surface reference gives 100 * 20 /
            // 1000 = 2.0.
            sample.depth = static_cast<double>(depth - surface) * 20.0 / density;
            emit(QV_SAMPLE_DEPTH, sample);
        }

        // time advances after emitting, so the first sample sits at 0.
        time += interval;
        return QV_STATUS_SUCCESS;
    };

    // Records start right after the header; each pass decodes one record and moves offset past it.
    size_t offset = info.headersize;
    while (offset < size) {
        const size_t start = offset;

        // The sample type.
        unsigned int type = 0;
        // The nibble layout takes the type from the first byte alone.
        if (info.nibble) {
            const unsigned char byte = data[offset];
            if ((byte & 0x80) == 0)
                type = 0;
            else if ((byte & 0xE0) == 0x80)
                type = 1;
            else if ((byte & 0xF0) == 0xF0)
                type = (byte & 0x0F) + 7;
            else
                type = (byte >> 4) & 0x07;
        } else {
            // Counts leading one bits and carries on into the next byte while a byte is all ones.
            // Example: 0xE5 gives 3, and 0xFF followed by 0x40 gives 8.
            size_t i = offset;
            for (;;) {
                if (i >= size) {
                    QV_ERROR(parser->context, "Invalid type bits.");
                    return QV_STATUS_DATAFORMAT;
                }
                const unsigned char byte = data[i++];
                unsigned int ones = 0;
                while (ones < 8 && (byte & (0x80u >> ones)))
                    ones++;
                type += ones;
                if (ones < 8)
                    break;
            }
        }
        // Type numbers beyond the model's table are rejected.
        if (type >= table.size()) {
            QV_ERROR(parser->context, "Invalid type bits.");
            return QV_STATUS_DATAFORMAT;
        }
        const sample_info_t &entry = table[type];

        // The value: the rest of the type's last byte and the extra bytes.
        const size_t whole = entry.ntypebits / 8;
        // Example: ntypebits 9 with 2 extra bytes takes 1 whole byte, 1 partial byte and 2 more, 4
        // bytes in all.
        const unsigned int partial = entry.ntypebits % 8;
        const size_t length = whole + (partial != 0 ? 1 : 0) + entry.extrabytes;
        // The whole record must lie inside the data before any of its bytes is read.
        if (length > size - offset) {
            QV_ERROR(parser->context, "Incomplete sample data.");
            return QV_STATUS_DATAFORMAT;
        }
        offset += whole;
        unsigned int value = 0;
        unsigned int nbits = 0;
        if (partial != 0) {
            // With ignore, the partial byte is skipped and the value comes from the extra bytes
            // alone.
            if (!entry.ignore) {
                nbits = 8 - partial;
                value = data[offset] & ((1u << nbits) - 1);
            }
            offset++;
        }
        for (unsigned int i = 0; i < entry.extrabytes; i++) {
            value = (value << 8) | data[offset++];
            nbits += 8;
        }
        // The signed reading of the nbits-bit value, used for relative changes and temperatures;
        // the other absolute entries take value unsigned.
        const int64_t svalue = nbits != 0 ? qv_signextend(value, nbits) : 0;

        // An absolute entry sets the quantity (and marks it present), a
        // relative one moves it by the signed value.
        auto update = [&](int64_t &quantity, bool &present, int64_t absolute) {
            if (entry.absolute) {
                quantity = absolute;
                present = true;
            } else {
                quantity += svalue;
            }
        };

        qv_status_t status = QV_STATUS_SUCCESS;
        switch (entry.kind) {
        case K::pressure_depth:
            // One record moves two quantities: the low byte moves depth, the bits above it move
            // pressure. Example: bytes 0x7F 0xFE form a 15-bit -2, moving depth by -2 and pressure
            // by -1.
            depth += static_cast<int8_t>(value & 0xFF);
            pressure += svalue >> 8;
            status = complete();
            break;
        case K::rbt:
            update(rbt, have_rbt, value);
            break;
        case K::temperature:
            update(temperature, have_temperature, svalue);
            break;
        case K::pressure:
            if (entry.absolute) {
                if (info.trimix) {
                    // The top 4 bits are the tank id and the low 12 bits the pressure, so 0x1320
                    // is tank 1 at a raw 800.
                    tank = (value >> 12) & 0x0F;
                    pressure = value & 0x0FFF;
                } else {
                    tank = entry.index;
                    pressure = value;
                }
                have_pressure = true;
                // Switching the tank also switches the gas mix to the id of the same number.
                gasmix_id = tank;
            } else {
                pressure += svalue;
            }
            break;
        case K::depth:
            if (entry.absolute) {
                depth = value;
                // Only the first absolute depth sets the surface.
                if (first_depth) {
                    surface = depth;
                    first_depth = false;
                }
                have_depth = true;
            } else {
                depth += svalue;
            }
            // Every depth record completes a sample, relative or absolute.
            status = complete();
            break;
        case K::heartrate:
            update(heartrate, have_heartrate, value);
            break;
        case K::bearing:
            bearing = value;
            have_bearing = true;
            break;
        case K::alarms: {
            // entry.index picks one of the model's three alarm tables; an index without a table is
            // a format error.
            const std::span<const alarm_info_t> alarms = entry.index < info.events.size()
                                                             ? info.events[entry.index]
                                                             : std::span<const alarm_info_t>{};
            if (alarms.empty()) {
                QV_ERROR(parser->context, "Unexpected event index.");
                return QV_STATUS_DATAFORMAT;
            }
            for (const alarm_info_t &alarm : alarms) {
                // Every field of the table is extracted, but only two kinds keep their value.
                const unsigned int v = (value & alarm.mask) >> alarm.shift;
                if (alarm.kind == ALARM_BOOKMARK)
                    bookmark = v;
                else if (alarm.kind == ALARM_GASMIX)
                    gasmix_id = v;
            }
            break;
        }
        case K::time:
            // Repeats the current values value times, each completion advancing time by one
            // interval. A value of 3 in freedive mode moves time by 3 seconds.
            for (unsigned int i = 0; i < value && status == QV_STATUS_SUCCESS; i++)
                status = complete();
            break;
        case K::apnea:
            // The 8 bytes after the type byte are skipped unread.
            if (8 > size - offset) {
                QV_ERROR(parser->context, "Incomplete sample data.");
                return QV_STATUS_DATAFORMAT;
            }
            offset += 8;
            break;
        case K::misc: {
            // value is the length of the whole record, from its type byte;
            // it cannot be shorter than the type and length bytes read.
            if (value < offset - start || value > size - start) {
                QV_ERROR(parser->context, "Incomplete sample data.");
                return QV_STATUS_DATAFORMAT;
            }
            const unsigned char *body = data + offset;
            const size_t bodysize = start + value - offset;
            // A body starting with 0x20 to 0x29 is a gas definition for ids 0 to 9. The unsigned
            // subtraction turns lower bytes into large numbers, so they fail the test.
            if (bodysize != 0 && static_cast<unsigned int>(body[0] - 0x20u) < 10) {
                // A gas definition record must be at least 16 bytes long.
                if (value < 16) {
                    QV_ERROR(parser->context, "Incomplete sample data.");
                    return QV_STATUS_DATAFORMAT;
                }
                status = define_gas(parser->context, tables, body);
            }
            // offset moves by the record's own length, whatever its body held.
            offset = start + value;
            break;
        }
        }
        if (status != QV_STATUS_SUCCESS)
            return status;
    }

    // Only a walk that reaches the end publishes its tables and sets level 2; an error return
    // leaves the earlier tables in place.
    parser->tables = tables;
    parser->cached = 2;
    return QV_STATUS_SUCCESS;
}

// The header, and the gas mixes and tanks the records add.
qv_status_t uwatec_smart_parser_cache_all(uwatec_smart_parser_t *parser)
{
    qv_status_t status = uwatec_smart_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // The silent walk runs once; later calls find cached at 2.
    if (parser->cached < 2)
        return uwatec_smart_parse(parser, nullptr, nullptr);
    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_smart_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    auto *parser = static_cast<uwatec_smart_parser_t *>(abstract);

    qv_status_t status = uwatec_smart_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Half-seconds from the epoch base: a raw 7200 is 3600 seconds after it.
    const qv_ticks_t ticks = qv_array_uint32_le(parser->data + OFFSET_TIMESTAMP) / 2 + EPOCH;
    const header_info_t &header = *parser->info->header;
    if (header.timezone != UNSUPPORTED) {
        // Signed units of 900 seconds: 0x08 gives +7200 and 0xFC gives -3600.
        const int timezone = static_cast<signed char>(parser->data[header.timezone]) * 900;
        // With a recorded offset the time is shifted from UTC and the offset is kept in the
        // result; layouts without one convert with qv_datetime_localtime instead.
        if (qv_datetime_gmtime(datetime, ticks + timezone) == nullptr)
            return QV_STATUS_DATAFORMAT;
        datetime->timezone = timezone;
    } else {
        if (qv_datetime_localtime(datetime, ticks) == nullptr)
            return QV_STATUS_DATAFORMAT;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_smart_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                          void *value)
{
    auto *parser = static_cast<uwatec_smart_parser_t *>(abstract);

    // Fields need the full walk because records can add gas mixes and tanks.
    qv_status_t status = uwatec_smart_parser_cache_all(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = parser->data;
    const header_info_t &header = *parser->info->header;

    // Header temperatures are signed tenths: a raw 0xFFEC gives -2.0.
    auto temperature = [&](int offset) -> qv_status_t {
        if (offset == UNSUPPORTED)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<double *>(value) = static_cast<int16_t>(qv_array_uint16_le(data + offset)) / 10.0;
        return QV_STATUS_SUCCESS;
    };

    switch (type) {
    // divetime and maxdepth need no UNSUPPORTED test, because the static assertion requires every
    // layout to have them. The divetime word is multiplied by 60, so a raw 45 gives 2700.
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = qv_array_uint16_le(data + header.divetime) * 60;
        return QV_STATUS_SUCCESS;
    // A raw 300 gives 300 * 10 / 1000 = 3.0 in fresh water and about 2.93 in salt water.
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_le(data + header.maxdepth) * 10.0 / parser->density();
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = parser->tables.ngasmixes;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= parser->tables.ngasmixes)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        // Stored as percentages, and nitrogen is what remains, so 32 percent oxygen with no helium
        // gives 0.68 nitrogen.
        gasmix->oxygen = parser->tables.gasmixes[index].oxygen / 100.0;
        gasmix->helium = parser->tables.gasmixes[index].helium / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_SALINITY: {
        if (header.settings == UNSUPPORTED)
            return QV_STATUS_UNSUPPORTED;
        auto *salinity = static_cast<qv_salinity_t *>(value);
        salinity->type = parser->watertype;
        salinity->density = parser->density();
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TEMPERATURE_SURFACE:
        return temperature(header.temp_surface);
    case QV_FIELD_TEMPERATURE_MINIMUM:
        return temperature(header.temp_minimum);
    case QV_FIELD_TEMPERATURE_MAXIMUM:
        return temperature(header.temp_maximum);
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = parser->tables.ntanks;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        if (index >= parser->tables.ntanks)
            return QV_STATUS_INVALIDARGS;
        auto *tank = static_cast<qv_tank_t *>(value);
        tank->gasmix = parser->tables.tanks[index].gasmix;
        tank->type = QV_TANKVOLUME_NONE;
        tank->volume = 0.0;
        tank->workpressure = 0.0;
        // Header pressures are in 1/128 units, so a raw 25600 gives 200.0.
        tank->beginpressure = parser->tables.tanks[index].beginpressure / 128.0;
        tank->endpressure = parser->tables.tanks[index].endpressure / 128.0;
        tank->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE:
        if (header.settings == UNSUPPORTED)
            return QV_STATUS_UNSUPPORTED;
        *static_cast<qv_divemode_t *>(value) = parser->divemode;
        return QV_STATUS_SUCCESS;
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t uwatec_smart_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                void *userdata)
{
    auto *parser = static_cast<uwatec_smart_parser_t *>(abstract);

    // Every call walks the records again with the callback, starting once more from the header's
    // tables.
    qv_status_t status = uwatec_smart_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    return uwatec_smart_parse(parser, callback, userdata);
}

} // namespace

qv_status_t uwatec_smart_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                       size_t size, unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // Checking the model here keeps model_info from returning null when the header is cached
    // later.
    if (model_info(model) == nullptr) {
        QV_ERROR(context, "Unsupported model (0x%02x).", model);
        return QV_STATUS_INVALIDARGS;
    }

    uwatec_smart_parser_t *parser =
        qv_parser_allocate<uwatec_smart_parser_t>(context, &uwatec_smart_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    // Only the model is stored; the layout and all tables wait for the first cache call.
    parser->model = model;
    parser->watertype = QV_WATER_FRESH;
    parser->divemode = QV_DIVEMODE_OC;

    *out = parser;
    return QV_STATUS_SUCCESS;
}
