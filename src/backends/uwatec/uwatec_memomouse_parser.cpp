#include "backends/uwatec/uwatec_memomouse_parser.h"

#include <libquivelmarine/datetime.h>

#include "core/array.h"
#include "core/parser-private.h"

#include <cstdint>
#include <iterator>

namespace {

// Header offsets of a dive record.
constexpr size_t OFFSET_MODEL = 3;
constexpr size_t OFFSET_FLAGS = 4;       // bit 2 adds 100 minutes to the dive time
constexpr size_t OFFSET_DIVETIME = 5;    // minutes, BCD
constexpr size_t OFFSET_MAXDEPTH = 6;    // depth word, 16-bit big-endian
constexpr size_t OFFSET_PRESSURE = 10;   // tank pressure at the start; 0 = no tank data
constexpr size_t OFFSET_TEMPERATURE = 15; // minimum temperature, signed, 0.25 degrees
constexpr size_t OFFSET_GAS = 41;        // gas setting of the nitrox models

constexpr uint8_t FLAG_HUNDRED_MINUTES = 0x04;

// The Aladin Air Twin reports its tank pressure in units of 20 psi.
constexpr unsigned int MODEL_AIR_TWIN = 0x1C;
constexpr double PSI = 6894.757293168361 / 100000.0; // bar per psi

// Every sample covers 20 seconds; whole minutes carry extra bytes.
constexpr unsigned int INTERVAL = 20;

constexpr double AIR = 0.21;

// What the high nibble of the model code decides.
struct group_t {
    uint8_t nibble;      // high nibble of the model code; the last row is any other
    size_t header;       // bytes before the first sample
    size_t extra;        // bytes after each whole-minute sample
    bool percent;        // the gas byte holds the oxygen percentage
    bool nitrox_setting; // the gas byte's low nibble n gives 20 + 2 n percent (0 = air)
};

// Order matters: the row of any other model comes last.
constexpr group_t groups[] = {
    {0xA0, 43, 2, true, false},  // Aladin Air Z O2
    {0xF0, 42, 1, false, true},  // Aladin Air Z Nitrox, Pro Ultra
    {0x00, 40, 1, false, false}, // every model that breathes air only
};

const group_t &group_of(unsigned int model)
{
    for (const group_t &group : groups) {
        if ((model & 0xF0) == group.nibble)
            return group;
    }
    return groups[std::size(groups) - 1];
}

struct uwatec_memomouse_parser_t : qv_parser_t {
    unsigned int devtime = 0; // device clock of the clock pair
    qv_ticks_t systime = 0;   // host time of the clock pair
};

qv_status_t uwatec_memomouse_parser_set_clock(qv_parser_t *abstract, unsigned int devtime, qv_ticks_t systime);
qv_status_t uwatec_memomouse_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime);
qv_status_t uwatec_memomouse_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                              void *value);
qv_status_t uwatec_memomouse_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                    void *userdata);

const qv_parser_vtable_t uwatec_memomouse_parser_vtable = {
    sizeof(uwatec_memomouse_parser_t),
    QV_FAMILY_UWATEC_MEMOMOUSE,
    uwatec_memomouse_parser_set_clock,       // set_clock
    nullptr,                                 // set_atmospheric
    nullptr,                                 // set_density
    uwatec_memomouse_parser_get_datetime,    // get_datetime
    uwatec_memomouse_parser_get_field,       // get_field
    uwatec_memomouse_parser_samples_foreach, // samples_foreach
    nullptr,                                 // destroy
};

uwatec_memomouse_parser_t *memomouse(qv_parser_t *abstract)
{
    return static_cast<uwatec_memomouse_parser_t *>(abstract);
}

double depth_of(unsigned int word)
{
    return (word >> 6) * 10.0 / 64.0;
}

// The oxygen fraction of the dive's only gas.
double oxygen_of(const qv_parser_t *parser)
{
    const group_t &group = group_of(parser->data[OFFSET_MODEL]);
    if (parser->size < group.header)
        return AIR;
    // Only the groups with a gas byte have a header that reaches it.
    if (group.percent)
        return parser->data[OFFSET_GAS] / 100.0;
    if (group.nitrox_setting) {
        const unsigned int n = parser->data[OFFSET_GAS] & 0x0F;
        return n == 0 ? AIR : (20 + 2 * n) / 100.0;
    }
    return AIR;
}

void emit(qv_sample_callback_t callback, void *userdata, qv_sample_type_t type, const qv_sample_value_t &value)
{
    if (callback != nullptr)
        callback(type, &value, userdata);
}

} // namespace

qv_status_t uwatec_memomouse_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                           size_t size)
{
    if (out == nullptr || (data == nullptr && size != 0))
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    uwatec_memomouse_parser_t *parser =
        qv_parser_allocate<uwatec_memomouse_parser_t>(context, &uwatec_memomouse_parser_vtable, data, size);
    if (parser == nullptr)
        return QV_STATUS_NOMEMORY;

    parser->devtime = 0;
    parser->systime = 0;
    *out = parser;
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t uwatec_memomouse_parser_set_clock(qv_parser_t *abstract, unsigned int devtime, qv_ticks_t systime)
{
    uwatec_memomouse_parser_t *parser = memomouse(abstract);
    parser->devtime = devtime;
    parser->systime = systime;
    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_memomouse_parser_get_datetime(qv_parser_t *abstract, qv_datetime_t *datetime)
{
    const uwatec_memomouse_parser_t *parser = memomouse(abstract);
    if (abstract->size < UWATEC_MEMOMOUSE_OFFSET_TIMESTAMP + 4)
        return QV_STATUS_DATAFORMAT;

    // The device clock counts half-seconds; the remainder of the halved
    // difference is dropped.
    const unsigned int timestamp = qv_array_uint32_le(abstract->data + UWATEC_MEMOMOUSE_OFFSET_TIMESTAMP);
    qv_ticks_t ticks = parser->systime;
    if (timestamp >= parser->devtime)
        ticks += static_cast<qv_ticks_t>((timestamp - parser->devtime) / 2);
    else
        ticks -= static_cast<qv_ticks_t>((parser->devtime - timestamp) / 2);

    if (qv_datetime_localtime(datetime, ticks) == nullptr)
        return QV_STATUS_DATAFORMAT;
    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_memomouse_parser_get_field(qv_parser_t *abstract, qv_field_type_t type, unsigned int index,
                                              void *value)
{
    const unsigned char *data = abstract->data;
    if (abstract->size < UWATEC_MEMOMOUSE_HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;
    if (value == nullptr)
        return QV_STATUS_SUCCESS;

    switch (type) {
    case QV_FIELD_DIVETIME: {
        unsigned int minutes = qv_bcd2dec(data[OFFSET_DIVETIME]);
        if (data[OFFSET_FLAGS] & FLAG_HUNDRED_MINUTES)
            minutes += 100;
        *static_cast<unsigned int *>(value) = minutes * 60;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = depth_of(qv_array_uint16_be(data + OFFSET_MAXDEPTH));
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX_COUNT:
        *static_cast<unsigned int *>(value) = 1;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_GASMIX: {
        qv_gasmix_t *gasmix = static_cast<qv_gasmix_t *>(value);
        gasmix->helium = 0.0;
        gasmix->oxygen = oxygen_of(abstract);
        gasmix->nitrogen = 1.0 - gasmix->oxygen;
        gasmix->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    case QV_FIELD_TEMPERATURE_MINIMUM:
        *static_cast<double *>(value) = static_cast<signed char>(data[OFFSET_TEMPERATURE]) * 0.25;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK_COUNT:
        *static_cast<unsigned int *>(value) = data[OFFSET_PRESSURE] != 0 ? 1 : 0;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_TANK: {
        qv_tank_t *tank = static_cast<qv_tank_t *>(value);
        tank->gasmix = 0;
        tank->type = QV_TANKVOLUME_NONE;
        tank->volume = 0.0;
        tank->workpressure = 0.0;
        if (data[OFFSET_MODEL] == MODEL_AIR_TWIN)
            tank->beginpressure = data[OFFSET_PRESSURE] * 20 * PSI;
        else
            tank->beginpressure = data[OFFSET_PRESSURE];
        tank->endpressure = 0.0;
        tank->usage = QV_USAGE_NONE;
        return QV_STATUS_SUCCESS;
    }
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

qv_status_t uwatec_memomouse_parser_samples_foreach(qv_parser_t *abstract, qv_sample_callback_t callback,
                                                    void *userdata)
{
    const unsigned char *data = abstract->data;
    const size_t size = abstract->size;
    if (size < UWATEC_MEMOMOUSE_HEADER_SIZE)
        return QV_STATUS_DATAFORMAT;

    // The alarm bits 1 to 5 of a sample word, in this order.
    static constexpr qv_sample_event_t alarms[] = {
        QV_SAMPLE_EVENT_RBT, QV_SAMPLE_EVENT_ASCENT, QV_SAMPLE_EVENT_CEILING, QV_SAMPLE_EVENT_WORKLOAD,
        QV_SAMPLE_EVENT_TRANSMITTER,
    };

    const group_t &group = group_of(data[OFFSET_MODEL]);
    size_t offset = group.header;
    uint64_t time = INTERVAL;
    bool first = true;
    while (offset + 2 <= size) {
        if (time * 1000 > QV_SAMPLE_TIME_MAX) {
            QV_ERROR(abstract->context, "Sample time out of range.");
            return QV_STATUS_DATAFORMAT;
        }
        const unsigned int word = qv_array_uint16_be(data + offset);

        qv_sample_value_t sample = {};
        sample.time = static_cast<uint32_t>(time * 1000);
        emit(callback, userdata, QV_SAMPLE_TIME, sample);

        sample = {};
        sample.depth = depth_of(word);
        emit(callback, userdata, QV_SAMPLE_DEPTH, sample);

        if (first) {
            sample = {};
            sample.gasmix = 0;
            emit(callback, userdata, QV_SAMPLE_GASMIX, sample);
        }

        sample = {};
        sample.deco.type = (word & 0x01) ? QV_DECO_DECOSTOP : QV_DECO_NDL;
        emit(callback, userdata, QV_SAMPLE_DECO, sample);

        for (size_t bit = 0; bit < std::size(alarms); bit++) {
            if (word & (0x02u << bit)) {
                sample = {};
                sample.event.type = alarms[bit];
                emit(callback, userdata, QV_SAMPLE_EVENT, sample);
            }
        }

        if (time % 60 == 0) {
            if (size - offset - 2 < group.extra) {
                QV_ERROR(abstract->context, "Buffer overflow detected!");
                return QV_STATUS_DATAFORMAT;
            }
            sample = {};
            sample.vendor.type = QV_VENDOR_UWATEC_ALADIN;
            sample.vendor.size = static_cast<uint32_t>(group.extra);
            sample.vendor.data = data + offset + 2;
            emit(callback, userdata, QV_SAMPLE_VENDOR, sample);
            offset += 2 + group.extra;
        } else {
            offset += 2;
        }

        time += INTERVAL;
        first = false;
    }

    return QV_STATUS_SUCCESS;
}

} // namespace
