#include "backends/suunto/suunto_d9_parser.h"

#include "core/array.h"
#include "core/parser-private.h"

#include <array>
#include <cstdint>
#include <span>

namespace {

// Model codes whose records differ from the common layout.
constexpr unsigned int D4 = 0x12;
constexpr unsigned int HELO2 = 0x15;
constexpr unsigned int D4I = 0x19;
constexpr unsigned int D6I = 0x1A;
constexpr unsigned int D9TX = 0x1B;
constexpr unsigned int DX = 0x1C;
constexpr unsigned int VYPERNOVO = 0x1D;
constexpr unsigned int ZOOPNOVO1 = 0x1E;
constexpr unsigned int ZOOPNOVO2 = 0x1F;
constexpr unsigned int D4F = 0x20;

// Record identifiers (little-endian 32-bit at offset 1) of later firmware
// layouts.
constexpr uint32_t ID_D6I_V2 = 0x18724062; // D4i, D6i, D9tx and Novo: larger header
constexpr uint32_t ID_D6I_V3 = 0x1871C063; // D6i and Vyper Novo: three gas mixes
constexpr uint32_t ID_DX_V2 = 0x18924062;  // DX: larger header
constexpr uint32_t ID_ANY = 0;             // a layout row that fits every identifier

constexpr size_t OFFSET_ID = 1;
constexpr size_t SIZE_ID = 4;
constexpr size_t OFFSET_MAXDEPTH = 0x09; // LE16, centimetres
constexpr size_t DATETIME_SIZE = 7;

constexpr unsigned int MAX_GASMIXES = 11;

// Gas modes.
constexpr unsigned int GASMODE_AIR = 0;
constexpr unsigned int GASMODE_GAUGE = 2;
constexpr unsigned int GASMODE_FREEDIVE = 3;
constexpr unsigned int GASMODE_CCR = 5;

// Where a record keeps the index of the mix breathed at the start.
enum class initial_gas_t : uint8_t {
    none, // always the first mix
    byte, // the byte at initial_gas
    dx,   // the byte at initial_gas: low 7 bits, plus the closed-circuit gases when bit 7 is clear
};

// One header layout. Every offset lies below the sample configuration at
// config (checked below), so a record that holds config + 1 bytes holds
// the whole header.
struct header_layout_t {
    uint32_t id;                   // ID_ANY, or the identifier this row is for
    size_t datetime;               // the 7 date and time bytes
    bool year_first;               // year, month, day, h, m, s (else h, m, s, year, month, day)
    size_t divetime;               // LE16
    unsigned int divetime_unit;    // seconds per unit: 60 (minutes) or 1
    size_t gasmode;                // gas mode byte
    size_t gas_table;              // first gas table entry
    unsigned int gas_entries;      // entries in the table
    unsigned int gas_entry_size;   // 1 (oxygen only) or 6 (oxygen at 1, helium at 2)
    size_t config;                 // the sample configuration K
    size_t interval;               // sample interval byte, seconds
    size_t conservatism;           // conservatism byte
    int conservatism_bias;         // added to the byte
    unsigned int ccr_gases;        // the first mixes are closed-circuit gases
    initial_gas_t initial_kind;
    size_t initial_gas;
    bool gas_event_setpoint;       // the helium gas change carries a setpoint (6 bytes)
};

// One row of the tables below, in the order of the record's fields.
constexpr header_layout_t row(uint32_t id, size_t datetime, bool year_first, size_t divetime,
                              unsigned int divetime_unit, size_t gasmode, size_t gas_table, unsigned int gas_entries,
                              unsigned int gas_entry_size, size_t config, size_t interval, size_t conservatism,
                              int conservatism_bias, unsigned int ccr_gases, initial_gas_t initial_kind,
                              size_t initial_gas, bool gas_event_setpoint)
{
    return {id, datetime, year_first, divetime, divetime_unit, gasmode, gas_table, gas_entries, gas_entry_size,
            config, interval, conservatism, conservatism_bias, ccr_gases, initial_kind, initial_gas,
            gas_event_setpoint};
}

constexpr initial_gas_t NONE = initial_gas_t::none;
constexpr initial_gas_t BYTE = initial_gas_t::byte;
constexpr initial_gas_t DXBYTE = initial_gas_t::dx;

// The layouts of each model group; within a group the rows for one
// identifier come first, the row for any identifier last. Columns: id,
// date, year first, dive time and its unit in seconds, gas mode, gas table
// G with its entries and their size, configuration K, interval,
// conservatism and its bias, closed-circuit gases, initial gas (kind and
// offset), setpoint in the helium gas change.
constexpr header_layout_t other[] = {
    row(ID_ANY,     0x11, false, 0x0B, 60, 0x19, 0x21, 3,  1,  0x3A,  0x18, 0x1E, 0,  0, NONE,   0,    false)};
constexpr header_layout_t d4[] = {
    row(ID_ANY,     0x11, false, 0x0B, 1,  0x19, 0x21, 3,  1,  0x3B,  0x18, 0x1E, 0,  0, NONE,   0,    false)};
constexpr header_layout_t helo2[] = {
    row(ID_ANY,     0x17, false, 0x0D, 60, 0x1F, 0x54, 8,  6,  0x84,  0x1E, 0x23, -2, 0, BYTE,   0x26, false)};
// D4i, Zoop Novo, D4f: one mix.
constexpr header_layout_t d4i[] = {
    row(ID_D6I_V2,  0x13, true,  0x0D, 1,  0x1D, 0x67, 1,  6,  0x6D,  0x1E, 0x21, -2, 0, BYTE,   0x2D, false),
    row(ID_ANY,     0x13, true,  0x0D, 1,  0x1D, 0x5F, 1,  6,  0x65,  0x1E, 0x21, -2, 0, BYTE,   0x28, false)};
// D6i: two mixes, three in the later layouts.
constexpr header_layout_t d6i[] = {
    row(ID_D6I_V2,  0x13, true,  0x0D, 1,  0x1D, 0x67, 3,  6,  0x79,  0x1E, 0x21, -2, 0, BYTE,   0x2D, true),
    row(ID_D6I_V3,  0x13, true,  0x0D, 1,  0x1D, 0x5F, 3,  6,  0x71,  0x1E, 0x21, -2, 0, BYTE,   0x28, false),
    row(ID_ANY,     0x13, true,  0x0D, 1,  0x1D, 0x5F, 2,  6,  0x6B,  0x1E, 0x21, -2, 0, BYTE,   0x28, false)};
// Vyper Novo: as the D6i, its helium gas changes always carry a setpoint.
constexpr header_layout_t vypernovo[] = {
    row(ID_D6I_V2,  0x13, true,  0x0D, 1,  0x1D, 0x67, 3,  6,  0x79,  0x1E, 0x21, -2, 0, BYTE,   0x2D, true),
    row(ID_D6I_V3,  0x13, true,  0x0D, 1,  0x1D, 0x5F, 3,  6,  0x71,  0x1E, 0x21, -2, 0, BYTE,   0x28, true),
    row(ID_ANY,     0x13, true,  0x0D, 1,  0x1D, 0x5F, 2,  6,  0x6B,  0x1E, 0x21, -2, 0, BYTE,   0x28, true)};
constexpr header_layout_t d9tx[] = {
    row(ID_D6I_V2,  0x13, true,  0x0D, 1,  0x1D, 0x87, 8,  6,  0xB7,  0x1E, 0x21, -2, 0, BYTE,   0x2D, false),
    row(ID_ANY,     0x13, true,  0x0D, 1,  0x1D, 0x87, 8,  6,  0xB7,  0x1E, 0x21, -2, 0, BYTE,   0x28, false)};
// DX: three closed-circuit diluents, then eight open-circuit gases.
constexpr header_layout_t dx[] = {
    row(ID_DX_V2,   0x17, true,  0x0D, 1,  0x21, 0xC3, 11, 6,  0x105, 0x22, 0x25, -2, 3, DXBYTE, 0x31, true),
    row(ID_ANY,     0x17, true,  0x0D, 1,  0x21, 0xC1, 11, 6,  0x103, 0x22, 0x25, -2, 3, DXBYTE, 0x31, true)};

constexpr std::span<const header_layout_t> layouts_of(unsigned int model)
{
    switch (model) {
    case D4:
        return d4;
    case HELO2:
        return helo2;
    case D4I:
    case ZOOPNOVO1:
    case ZOOPNOVO2:
    case D4F:
        return d4i;
    case D6I:
        return d6i;
    case VYPERNOVO:
        return vypernovo;
    case D9TX:
        return d9tx;
    case DX:
        return dx;
    default:
        return other;
    }
}

// Every offset a row names ends at or below its configuration offset, the
// gas table fits the mixes the parser keeps, and the configuration follows
// the gas table where the layouts derive it from there.
constexpr bool fits(const header_layout_t &l)
{
    const size_t k = l.config;
    return l.datetime + DATETIME_SIZE <= k && l.divetime + 2 <= k && l.gasmode < k && l.interval < k &&
           l.conservatism < k && l.initial_gas < k && OFFSET_MAXDEPTH + 2 <= k && OFFSET_ID + SIZE_ID <= k &&
           l.gas_table + l.gas_entries * l.gas_entry_size <= k && l.gas_entries <= MAX_GASMIXES &&
           l.ccr_gases <= l.gas_entries && (l.gas_entry_size == 1 || l.gas_entry_size == 6) &&
           (l.divetime_unit == 1 || l.divetime_unit == 60);
}

constexpr bool all_fit()
{
    for (unsigned int model = 0; model < 0x100; ++model) {
        std::span<const header_layout_t> rows = layouts_of(model);
        if (rows.empty() || rows.back().id != ID_ANY)
            return false;
        for (const header_layout_t &l : rows) {
            if (!fits(l))
                return false;
        }
    }
    // The configuration offsets that follow from the gas table.
    return d4i[0].config == d4i[0].gas_table + 6 && d4i[1].config == d4i[1].gas_table + 6 &&
           d6i[0].config == d6i[0].gas_table + 18 && d6i[1].config == d6i[1].gas_table + 18 &&
           d6i[2].config == d6i[2].gas_table + 12 && d9tx[0].config == d9tx[0].gas_table + 48 &&
           d9tx[1].config == d9tx[1].gas_table + 48;
}
static_assert(all_fit(), "a header layout names an offset beyond its sample configuration");

// Sample parameters of the configuration block.
constexpr uint8_t PARAM_DEPTH = 0x64;       // LE16, metres x divisor
constexpr uint8_t PARAM_PRESSURE = 0x68;    // LE16, bar x divisor; 0xFFFF: none
constexpr uint8_t PARAM_TEMPERATURE = 0x74; // signed byte, degrees Celsius x divisor
constexpr unsigned int MAX_PARAMS = 3;
constexpr size_t PARAM_ENTRY_SIZE = 3;
constexpr size_t CONFIG_HEADER = 2;    // parameter count and an unused byte
constexpr size_t PREAMBLE_SIZE = 5;    // bytes 3-4: the first event marker
constexpr size_t HELO2_BLOCK = 12;     // the HelO2's extra block before the preamble
constexpr unsigned int NO_PRESSURE = 0xFFFF;

// Divisors, selected by bits 2-4 of a parameter's third byte.
constexpr std::array<unsigned int, 8> divisors = {1, 2, 4, 5, 10, 50, 100, 1000};

// Events of the profile.
constexpr uint8_t EVENT_MARKER = 0x01;
constexpr uint8_t EVENT_SURFACED = 0x02;
constexpr uint8_t EVENT_STATE = 0x03;
constexpr uint8_t EVENT_HEADING = 0x04;
constexpr uint8_t EVENT_GASCHANGE = 0x05;
constexpr uint8_t EVENT_GASCHANGE2 = 0x06;

constexpr uint8_t STATE_END = 0x80; // bit 7 of a state event's type: the state ends
constexpr unsigned int HEADING_NONE = 0xFFFF;
constexpr uint8_t GAS_CLOSED_CIRCUIT = 0x80;
constexpr uint8_t GAS_INDEX_MASK = 0x0F;

// The decompression states tracked by state events.
constexpr unsigned int DECO_SAFETYSTOP = 1;
constexpr unsigned int DECO_DECOSTOP = 2;
constexpr unsigned int DECO_DEEPSTOP = 4;

// What a state event's type means: a decompression flag it sets or clears,
// or a sample event it reports (with a value), or nothing known.
struct state_mapping_t {
    unsigned int deco_flag;     // 0: not a decompression state
    qv_sample_event_t event;    // QV_SAMPLE_EVENT_NONE: no event
    unsigned int value;
};

// Indexed by the state type (0x00-0x14); higher types are unknown.
constexpr std::array<state_mapping_t, 0x15> states = {{
    {DECO_SAFETYSTOP, QV_SAMPLE_EVENT_NONE, 0},              // 0x00 safety stop
    {DECO_DECOSTOP, QV_SAMPLE_EVENT_NONE, 0},                // 0x01 decompression
    {DECO_DEEPSTOP, QV_SAMPLE_EVENT_NONE, 0},                // 0x02 deep stop
    {DECO_DECOSTOP, QV_SAMPLE_EVENT_NONE, 0},                // 0x03 decompression
    {0, QV_SAMPLE_EVENT_ASCENT, 0},                          // 0x04 ascent too fast
    {0, QV_SAMPLE_EVENT_CEILING, 0},                         // 0x05 ceiling broken
    {0, QV_SAMPLE_EVENT_CEILING_SAFETYSTOP, 0},              // 0x06 safety stop ceiling broken
    {0, QV_SAMPLE_EVENT_FLOOR, 0},                           // 0x07 below the deco floor
    {0, QV_SAMPLE_EVENT_DIVETIME, 0},                        // 0x08 dive time alarm
    {0, QV_SAMPLE_EVENT_MAXDEPTH, 0},                        // 0x09 depth alarm
    {0, QV_SAMPLE_EVENT_OLF, 80},                            // 0x0A oxygen limit 80 %
    {0, QV_SAMPLE_EVENT_OLF, 100},                           // 0x0B oxygen limit 100 %
    {0, QV_SAMPLE_EVENT_PO2, 0},                             // 0x0C ppO2
    {0, QV_SAMPLE_EVENT_AIRTIME, 0},                         // 0x0D air time
    {0, QV_SAMPLE_EVENT_RGBM, 0},                            // 0x0E RGBM warning
    {0, QV_SAMPLE_EVENT_PO2, 0},                             // 0x0F ppO2 high
    {0, QV_SAMPLE_EVENT_PO2, 0},                             // 0x10 ppO2 low
    {0, QV_SAMPLE_EVENT_TISSUELEVEL, 0},                     // 0x11 tissue level
    {0, QV_SAMPLE_EVENT_TISSUELEVEL, 0},                     // 0x12 tissue level
    {DECO_DEEPSTOP, QV_SAMPLE_EVENT_NONE, 0},                // 0x13 deep stop
    {DECO_DECOSTOP, QV_SAMPLE_EVENT_NONE, 0},                // 0x14 mandatory decompression
}};

struct param_t {
    uint8_t type;
    unsigned int interval; // in samples; 0: never logged
    unsigned int divisor;
    size_t size;
};

struct suunto_d9_parser_t : qv_parser_t {
    unsigned int model = 0;
    bool cached = false;
    uint32_t id = 0;
    const header_layout_t *layout = nullptr;
    unsigned int gasmode = 0;
    unsigned int ngasmixes = 0;
    unsigned int nccr = 0;
    std::array<unsigned int, MAX_GASMIXES> oxygen{}; // percent
    std::array<unsigned int, MAX_GASMIXES> helium{}; // percent
    unsigned int initial = 0;                        // index of the first mix breathed
    size_t config = 0;                               // K
};

qv_status_t suunto_d9_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t suunto_d9_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                       void *value);
qv_status_t suunto_d9_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                             void *userdata);

constexpr qv_parser_vtable_t suunto_d9_parser_vtable = {
    sizeof(suunto_d9_parser_t),
    QV_FAMILY_SUUNTO_D9,
    nullptr, // set_clock
    nullptr, // set_atmospheric
    nullptr, // set_density
    suunto_d9_parser_get_datetime,
    suunto_d9_parser_get_field,
    suunto_d9_parser_samples_foreach,
    nullptr, // destroy
};

// The header layout of the record: its model's row for the identifier at
// offset 1. nullptr (logged) when the record cannot even hold the
// identifier.
const header_layout_t *find_layout(const qv_parser_t *parser, unsigned int model)
{
    if (parser->size < OFFSET_ID + SIZE_ID) {
        QV_ERROR(parser->context, "Dive record too short (%zu bytes).", parser->size);
        return nullptr;
    }

    const uint32_t id = qv_array_uint32_le(parser->data + OFFSET_ID);
    for (const header_layout_t &layout : layouts_of(model)) {
        if (layout.id == id || layout.id == ID_ANY)
            return &layout;
    }
    return nullptr; // every group ends with a row for any identifier
}

// Reads the header once: the layout, the gas mode and the gas mixes.
qv_status_t suunto_d9_parser_cache(suunto_d9_parser_t *parser)
{
    if (parser->cached)
        return QV_STATUS_SUCCESS;

    const header_layout_t *layout = find_layout(parser, parser->model);
    if (layout == nullptr)
        return QV_STATUS_DATAFORMAT;

    const unsigned char *data = parser->data;
    const size_t size = parser->size;
    if (size < layout->config + 1) {
        QV_ERROR(parser->context, "Dive record too short (%zu bytes).", size);
        return QV_STATUS_DATAFORMAT;
    }

    std::array<unsigned int, MAX_GASMIXES> oxygen{};
    std::array<unsigned int, MAX_GASMIXES> helium{};
    unsigned int ngasmixes = 0;
    unsigned int nccr = 0;
    unsigned int initial = 0;

    const unsigned int gasmode = data[layout->gasmode];
    if (gasmode == GASMODE_GAUGE || gasmode == GASMODE_FREEDIVE) {
        // No gas at all.
    } else if (gasmode == GASMODE_AIR) {
        oxygen[0] = 21;
        ngasmixes = 1;
    } else {
        nccr = layout->ccr_gases;
        for (unsigned int i = 0; i < layout->gas_entries; ++i) {
            const unsigned char *entry = data + layout->gas_table + i * layout->gas_entry_size;
            if (layout->gas_entry_size == 1) {
                // Older models: the oxygen percentage; 0 or 0xFF ends the table.
                if (entry[0] == 0x00 || entry[0] == 0xFF)
                    break;
                oxygen[ngasmixes] = entry[0];
            } else {
                oxygen[ngasmixes] = entry[1];
                helium[ngasmixes] = entry[2];
            }
            ngasmixes++;
        }

        switch (layout->initial_kind) {
        case initial_gas_t::none:
            break;
        case initial_gas_t::byte:
            initial = data[layout->initial_gas];
            break;
        case initial_gas_t::dx: {
            const unsigned int byte = data[layout->initial_gas];
            initial = (byte & 0x7F) + ((byte & 0x80) == 0 ? layout->ccr_gases : 0);
            break;
        }
        }
    }

    parser->id = qv_array_uint32_le(data + OFFSET_ID);
    parser->layout = layout;
    parser->gasmode = gasmode;
    parser->ngasmixes = ngasmixes;
    parser->nccr = nccr;
    parser->oxygen = oxygen;
    parser->helium = helium;
    parser->initial = initial;
    parser->config = layout->config;
    parser->cached = true;
    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_d9_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    auto *parser = static_cast<suunto_d9_parser_t *>(abstract);

    const header_layout_t *layout = find_layout(parser, parser->model);
    if (layout == nullptr)
        return QV_STATUS_DATAFORMAT;
    if (parser->size < layout->datetime + DATETIME_SIZE) {
        QV_ERROR(parser->context, "Dive record too short (%zu bytes).", parser->size);
        return QV_STATUS_DATAFORMAT;
    }

    const unsigned char *p = parser->data + layout->datetime;
    if (layout->year_first) {
        datetime->year = static_cast<int>(qv_array_uint16_le(p));
        datetime->month = p[2];
        datetime->day = p[3];
        datetime->hour = p[4];
        datetime->minute = p[5];
        datetime->second = p[6];
    } else {
        datetime->hour = p[0];
        datetime->minute = p[1];
        datetime->second = p[2];
        datetime->year = static_cast<int>(qv_array_uint16_le(p + 3));
        datetime->month = p[5];
        datetime->day = p[6];
    }
    datetime->timezone = QV_TIMEZONE_NONE;
    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_d9_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                       void *value)
{
    auto *parser = static_cast<suunto_d9_parser_t *>(abstract);

    qv_status_t status = suunto_d9_parser_cache(parser);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = parser->data;
    const header_layout_t &layout = *parser->layout;

    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = qv_array_uint16_le(data + layout.divetime) * layout.divetime_unit;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = qv_array_uint16_le(data + OFFSET_MAXDEPTH) / 100.0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = parser->ngasmixes;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        if (index >= parser->ngasmixes)
            return QV_STATUS_INVALIDARGS;
        auto *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->helium = parser->helium[index] / 100.0;
        gasmix->oxygen = parser->oxygen[index] / 100.0;
        gasmix->nitrogen = 1.0 - gasmix->oxygen - gasmix->helium;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_DIVEMODE: {
        auto *mode = static_cast<qv_divemode_t *>(value);
        switch (parser->gasmode) {
        case 0: // air
        case 1: // nitrox
        case 4: // mixed gases
            *mode = QV_DIVEMODE_OC;
            return QV_STATUS_SUCCESS;
        case GASMODE_GAUGE:
            *mode = QV_DIVEMODE_GAUGE;
            return QV_STATUS_SUCCESS;
        case GASMODE_FREEDIVE:
            *mode = QV_DIVEMODE_FREEDIVE;
            return QV_STATUS_SUCCESS;
        case GASMODE_CCR:
            *mode = QV_DIVEMODE_CCR;
            return QV_STATUS_SUCCESS;
        default:
            QV_ERROR(parser->context, "Unknown gas mode %u.", parser->gasmode);
            return QV_STATUS_DATAFORMAT;
        }
    }
    case QV_FIELD_DECOMODEL: {
        auto *model = static_cast<qv_decomodel_t *>(value);
        *model = qv_decomodel_t{};
        model->type = QV_DECOMODEL_RGBM;
        model->conservatism = static_cast<int>(data[layout.conservatism]) + layout.conservatism_bias;
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

// Walks the samples, handing each to emit; events found at the markers go
// through the same emit. Every read is checked against the record's size.
class sample_walker {
public:
    sample_walker(suunto_d9_parser_t *parser, qv_sample_callback_t callback, void *userdata)
        : parser_(parser), data_(parser->data), size_(parser->size), callback_(callback), userdata_(userdata)
    {
    }

    qv_status_t run();

private:
    void emit(qv_sample_type_t type, const qv_sample_value_t &value)
    {
        if (callback_ != nullptr)
            callback_(type, &value, userdata_);
    }

    void emit_event(qv_sample_event_t type, unsigned int time, unsigned int flags, unsigned int value)
    {
        qv_sample_value_t sample{};
        sample.event.type = type;
        sample.event.time = time;
        sample.event.flags = flags;
        sample.event.value = value;
        emit(QV_SAMPLE_EVENT, sample);
    }

    // Whether n more bytes lie inside the record at offset_.
    bool fits(size_t n) const { return n <= size_ - offset_; }

    qv_status_t overflow()
    {
        QV_ERROR(parser_->context, "Buffer overflow detected!");
        return QV_STATUS_DATAFORMAT;
    }

    qv_status_t read_events();
    qv_status_t read_event(bool &marker_found);
    qv_status_t gas_change(unsigned int oxygen);
    qv_status_t gas_change2(const unsigned char *event, size_t length);

    suunto_d9_parser_t *parser_;
    const unsigned char *data_;
    size_t size_;
    qv_sample_callback_t callback_;
    void *userdata_;

    size_t offset_ = 0;
    unsigned int marker_ = 0;
    unsigned int deco_ = 0; // DECO_* flags now in force
};

qv_status_t sample_walker::run()
{
    qv_status_t status = suunto_d9_parser_cache(parser_);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const header_layout_t &layout = *parser_->layout;
    const size_t config = parser_->config;

    // The configuration: the number of parameters, an unused byte, then
    // three bytes per parameter, all inside the record before any is read.
    const unsigned int nparams = data_[config];
    if (nparams < 1 || nparams > MAX_PARAMS) {
        QV_ERROR(parser_->context, "Invalid number of parameters.");
        return QV_STATUS_DATAFORMAT;
    }
    size_t start = config + CONFIG_HEADER + nparams * PARAM_ENTRY_SIZE;
    if (start > size_)
        return overflow();

    std::array<param_t, MAX_PARAMS> params{};
    bool logged = false; // some parameter is logged at all
    for (unsigned int i = 0; i < nparams; ++i) {
        const unsigned char *entry = data_ + config + CONFIG_HEADER + i * PARAM_ENTRY_SIZE;
        param_t &param = params[i];
        param.type = entry[0];
        param.interval = entry[1];
        param.divisor = divisors[(entry[2] >> 2) & 0x07];
        switch (param.type) {
        case PARAM_DEPTH:
        case PARAM_PRESSURE:
            param.size = 2;
            break;
        case PARAM_TEMPERATURE:
            param.size = 1;
            break;
        default:
            QV_ERROR(parser_->context, "Unknown sample type 0x%02x.", param.type);
            return QV_STATUS_DATAFORMAT;
        }
        logged = logged || param.interval != 0;
    }

    // The preamble; the HelO2 may keep a further block in front of it.
    if (start + PREAMBLE_SIZE > size_)
        return overflow();
    if (parser_->model == HELO2 && !(data_[start] == 0x01 && data_[start + 1] == 0x00 && data_[start + 2] == 0x00)) {
        start += HELO2_BLOCK;
        if (start + PREAMBLE_SIZE > size_)
            return overflow();
    }

    const unsigned int interval = data_[layout.interval];
    if (interval == 0) {
        QV_ERROR(parser_->context, "Invalid sample interval.");
        return QV_STATUS_DATAFORMAT;
    }

    marker_ = qv_array_uint16_le(data_ + start + 3);
    offset_ = start + PREAMBLE_SIZE;

    // Sample data whose parameters are never logged would never be used
    // up: such a record cannot be decoded.
    if (offset_ < size_ && !logged) {
        QV_ERROR(parser_->context, "No sample parameter is logged.");
        return QV_STATUS_DATAFORMAT;
    }

    uint64_t time = 0; // seconds
    unsigned int nsamples = 0;
    while (offset_ < size_) {
        if (time * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(parser_->context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }

        qv_sample_value_t sample{};
        sample.time = static_cast<uint32_t>(time * 1000);
        emit(QV_SAMPLE_TIME, sample);

        for (unsigned int i = 0; i < nparams; ++i) {
            const param_t &param = params[i];
            if (param.interval == 0 || nsamples % param.interval != 0)
                continue;
            if (!fits(param.size))
                return overflow();

            const unsigned char *p = data_ + offset_;
            sample = {};
            switch (param.type) {
            case PARAM_DEPTH:
                sample.depth = static_cast<double>(qv_array_uint16_le(p)) / param.divisor;
                emit(QV_SAMPLE_DEPTH, sample);
                break;
            case PARAM_PRESSURE: {
                const unsigned int pressure = qv_array_uint16_le(p);
                if (pressure != NO_PRESSURE) {
                    sample.pressure.tank = 0;
                    sample.pressure.value = static_cast<double>(pressure) / param.divisor;
                    emit(QV_SAMPLE_PRESSURE, sample);
                }
                break;
            }
            case PARAM_TEMPERATURE:
                sample.temperature = static_cast<double>(static_cast<int8_t>(p[0])) / param.divisor;
                emit(QV_SAMPLE_TEMPERATURE, sample);
                break;
            default:
                break;
            }
            offset_ += param.size;
        }

        if (time == 0 && parser_->ngasmixes > 0) {
            if (parser_->initial >= parser_->ngasmixes) {
                QV_ERROR(parser_->context, "Invalid initial gas mix.");
                return QV_STATUS_DATAFORMAT;
            }
            sample = {};
            sample.gasmix = parser_->initial;
            emit(QV_SAMPLE_GASMIX, sample);
        }

        nsamples++;
        if (nsamples == marker_ && offset_ < size_) {
            status = read_events();
            if (status != QV_STATUS_SUCCESS)
                return status;
        }

        sample = {};
        if (deco_ & DECO_DEEPSTOP)
            sample.deco.type = QV_DECO_DEEPSTOP;
        else if (deco_ & DECO_DECOSTOP)
            sample.deco.type = QV_DECO_DECOSTOP;
        else if (deco_ & DECO_SAFETYSTOP)
            sample.deco.type = QV_DECO_SAFETYSTOP;
        else
            sample.deco.type = QV_DECO_NDL;
        sample.deco.time = 0;
        sample.deco.depth = 0.0;
        sample.deco.tts = 0;
        emit(QV_SAMPLE_DECO, sample);

        time += interval;
    }

    return QV_STATUS_SUCCESS;
}

// One event block: events up to and including the marker event that says
// after how many further samples the next block follows (or the end of the
// data).
qv_status_t sample_walker::read_events()
{
    bool marker_found = false;
    while (!marker_found && offset_ < size_) {
        qv_status_t status = read_event(marker_found);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t sample_walker::read_event(bool &marker_found)
{
    const unsigned char code = data_[offset_];
    size_t length = 1;
    switch (code) {
    case EVENT_MARKER:
    case EVENT_HEADING:
        length = 5;
        break;
    case EVENT_SURFACED:
    case EVENT_STATE:
    case EVENT_GASCHANGE:
        length = 3;
        break;
    case EVENT_GASCHANGE2:
        length = parser_->layout->gas_event_setpoint ? 6 : 5;
        break;
    default:
        QV_WARNING(parser_->context, "Unknown event 0x%02x.", code);
        offset_ += 1;
        return QV_STATUS_SUCCESS;
    }
    if (!fits(length))
        return overflow();

    const unsigned char *event = data_ + offset_;
    offset_ += length;

    switch (code) {
    case EVENT_MARKER:
        if (qv_array_uint16_le(event + 1) != marker_) {
            QV_ERROR(parser_->context, "Unexpected event marker!");
            return QV_STATUS_DATAFORMAT;
        }
        marker_ += qv_array_uint16_le(event + 3);
        marker_found = true;
        return QV_STATUS_SUCCESS;
    case EVENT_SURFACED:
        emit_event(QV_SAMPLE_EVENT_SURFACE, event[2], QV_SAMPLE_EVENT_FLAG_NONE, 0);
        return QV_STATUS_SUCCESS;
    case EVENT_STATE: {
        const unsigned int type = event[1] & 0x7F;
        const bool end = (event[1] & STATE_END) != 0;
        if (type >= states.size()) {
            QV_WARNING(parser_->context, "Unknown event type 0x%02x.", type);
            return QV_STATUS_SUCCESS;
        }
        const state_mapping_t &state = states[type];
        if (state.deco_flag != 0) {
            if (end)
                deco_ &= ~state.deco_flag;
            else
                deco_ |= state.deco_flag;
        } else {
            emit_event(state.event, event[2], end ? QV_SAMPLE_EVENT_FLAG_END : QV_SAMPLE_EVENT_FLAG_BEGIN,
                       state.value);
        }
        return QV_STATUS_SUCCESS;
    }
    case EVENT_HEADING: {
        const unsigned int heading = qv_array_uint16_le(event + 3);
        if (heading == HEADING_NONE) {
            emit_event(QV_SAMPLE_EVENT_BOOKMARK, event[2], QV_SAMPLE_EVENT_FLAG_NONE, 0);
        } else {
            qv_sample_value_t sample{};
            sample.bearing = heading / 2;
            emit(QV_SAMPLE_BEARING, sample);
        }
        return QV_STATUS_SUCCESS;
    }
    case EVENT_GASCHANGE:
        return gas_change(event[1]);
    case EVENT_GASCHANGE2:
        return gas_change2(event, length);
    default:
        return QV_STATUS_SUCCESS;
    }
}

// A switch to the open-circuit mix with this oxygen and no helium.
qv_status_t sample_walker::gas_change(unsigned int oxygen)
{
    for (unsigned int i = parser_->nccr; i < parser_->ngasmixes; ++i) {
        if (parser_->oxygen[i] == oxygen && parser_->helium[i] == 0) {
            qv_sample_value_t sample{};
            sample.gasmix = i;
            emit(QV_SAMPLE_GASMIX, sample);
            return QV_STATUS_SUCCESS;
        }
    }
    QV_ERROR(parser_->context, "Invalid gas mix.");
    return QV_STATUS_DATAFORMAT;
}

// A switch to a mix by its index, with its helium and oxygen, and for a
// closed-circuit gas the setpoint where the event carries one.
qv_status_t sample_walker::gas_change2(const unsigned char *event, size_t length)
{
    const bool closed = (event[1] & GAS_CLOSED_CIRCUIT) != 0;
    unsigned int index = event[1] & GAS_INDEX_MASK;
    if (!closed)
        index += parser_->nccr;
    const unsigned int helium = event[2];
    const unsigned int oxygen = event[3];

    if (index >= parser_->ngasmixes || parser_->oxygen[index] != oxygen || parser_->helium[index] != helium) {
        QV_ERROR(parser_->context, "Invalid gas mix.");
        return QV_STATUS_DATAFORMAT;
    }

    qv_sample_value_t sample{};
    sample.gasmix = index;
    emit(QV_SAMPLE_GASMIX, sample);

    if (closed) {
        sample = {};
        sample.setpoint = length == 6 ? event[4] / 10.0 : 0.0;
        emit(QV_SAMPLE_SETPOINT, sample);
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_d9_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                             void *userdata)
{
    sample_walker walker(static_cast<suunto_d9_parser_t *>(abstract), callback, userdata);
    return walker.run();
}

} // namespace

qv_status_t suunto_d9_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data, size_t size,
                                    unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    suunto_d9_parser_t *parser = qv_parser_allocate<suunto_d9_parser_t>(context, &suunto_d9_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    parser->model = model;
    *out = parser;
    return QV_STATUS_SUCCESS;
}
