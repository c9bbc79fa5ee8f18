/*
 * Holds the pieces the Reefnet devices and parsers share: fingerprint storage, the handshake clock
 * pair and its events, line setup, and the conversions a parser needs. The device side records
 * host time and device time at each handshake. The parser side receives a clock pair through
 * set_clock and uses it to turn device timestamps into dates. The atmospheric and density settings
 * feed the pressure-to-depth conversion.
 */
#include "backends/reefnet/reefnet_common.h"

#include "core/array.h"
#include "core/context-private.h"
#include "io/line_setup.h"

qv_status_t reefnet_common_device_set_fingerprint(qv_device_t *abstract, const unsigned char data[],
                                                  unsigned int size)
{
    auto *device = static_cast<reefnet_common_device_t *>(abstract);
    if (size != 0 && size != REEFNET_FINGERPRINT_SIZE)
        return QV_STATUS_INVALIDARGS;
    // The fingerprint is compared numerically with dive timestamps; clearing it stores 0.
    device->fingerprint = size != 0 ? qv_array_uint32_le(data) : 0;
    return QV_STATUS_SUCCESS;
}

void reefnet_common_device_handshake_events(reefnet_common_device_t *device, uint32_t devtime,
                                            unsigned int model, unsigned int firmware, unsigned int serial,
                                            const unsigned char *handshake, unsigned int size)
{
    // Host time is taken once per handshake, after the answer arrives, and paired with the device
    // time from that answer.
    device->systime = qv_datetime_now();
    device->devtime = devtime;

    const qv_event_clock_t clock = {device->devtime, device->systime};
    qv_device_event(device, QV_EVENT_CLOCK, &clock);

    qv_event_devinfo_t devinfo = {};
    devinfo.model = model;
    devinfo.firmware = firmware;
    devinfo.serial = serial;
    qv_device_event(device, QV_EVENT_DEVINFO, &devinfo);

    const qv_event_vendor_t vendor = {handshake, size};
    qv_device_event(device, QV_EVENT_VENDOR, &vendor);
}

qv_status_t reefnet_common_device_setup(qv_context_t *context, qv_iostream_t *stream, unsigned int baudrate)
{
    // Timeout of 3000 ms; both directions are purged.
    const qv_line_setup_t setup = {.baudrate = baudrate, .timeout_ms = 3000, .purge = QV_DIRECTION_ALL};
    return QV_LINE_SETUP(context, stream, setup);
}

qv_status_t reefnet_common_parser_set_clock(qv_parser_t *abstract, unsigned int devtime, qv_ticks_t systime)
{
    auto *parser = static_cast<reefnet_common_parser_t *>(abstract);
    parser->devtime = devtime;
    parser->systime = systime;
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_common_parser_set_atmospheric(qv_parser_t *abstract, double atmospheric)
{
    static_cast<reefnet_common_parser_t *>(abstract)->atmospheric = atmospheric;
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_common_parser_set_density(qv_parser_t *abstract, double density)
{
    // Pressure of one metre of water; at 1025 kg/m^3 this is about 10052 Pa.
    static_cast<reefnet_common_parser_t *>(abstract)->hydrostatic = density * REEFNET_GRAVITY;
    return QV_STATUS_SUCCESS;
}

double reefnet_common_parser_depth(const reefnet_common_parser_t *parser, double pressure)
{
    // Example with the defaults: 201325 Pa gives 100000 / 10051.8, about 9.95 m.
    return (pressure - parser->atmospheric) / parser->hydrostatic;
}

qv_status_t reefnet_common_parser_datetime(const reefnet_common_parser_t *parser, uint32_t timestamp,
                                           qv_datetime_t *datetime)
{
    // A dive logged before the handshake lies in the past: the distance
    // between the two device times is signed, never a 32-bit wrap.
    const int64_t distance = static_cast<int64_t>(timestamp) - static_cast<int64_t>(parser->devtime);
    // Example: devtime 4000 and timestamp 1000 give a distance of -3000, so the date lies 3000
    // ticks before systime; unsigned 32-bit subtraction would have given about 4.29e9.
    const qv_ticks_t ticks = parser->systime + distance;

    // The result is converted in the host's local time zone.
    if (qv_datetime_localtime(datetime, ticks) == nullptr)
        return QV_STATUS_DATAFORMAT;
    return QV_STATUS_SUCCESS;
}

// Reefnet loggers record no gas, so the gas mix count is 0 and the mode is gauge.
qv_status_t reefnet_common_parser_field(qv_field_type_t type, unsigned int divetime, double maxdepth, void *value)
{
    switch (type) {
    case QV_FIELD_DIVETIME:
        *static_cast<unsigned int *>(value) = divetime;
        return QV_STATUS_SUCCESS;
    case QV_FIELD_MAXDEPTH:
        *static_cast<double *>(value) = maxdepth;
        return QV_STATUS_SUCCESS;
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
