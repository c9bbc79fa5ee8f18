// What the three Reefnet depth loggers (Sensus, Sensus Pro, Sensus Ultra)
// share: the device record with its dive-timestamp fingerprint and the clock
// pair taken at the handshake, and the parser record with the pressure to
// depth conversion settings and the clock correlation.
#ifndef QV_REEFNET_COMMON_H
#define QV_REEFNET_COMMON_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "core/device-private.h"
#include "core/parser-private.h"

#include <cstddef>
#include <cstdint>

// Standard atmosphere at sea level, in pascal.
inline constexpr double REEFNET_ATMOSPHERIC = 101325.0;
// Standard gravity, m/s^2, and the density of sea water, kg/m^3.
inline constexpr double REEFNET_GRAVITY = 9.80665;
inline constexpr double REEFNET_SALTWATER = 1025.0;

// The fingerprint of every Reefnet dive: its 4-byte device timestamp.
inline constexpr unsigned int REEFNET_FINGERPRINT_SIZE = 4;

struct reefnet_common_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    // Timestamp of the newest dive already downloaded (0: none).
    uint32_t fingerprint = 0;
    // The clock pair of the last handshake: host time (-1 before the first
    // handshake) and the device clock at that moment.
    qv_ticks_t systime = -1;
    uint32_t devtime = 0;
};

// set_fingerprint of the three devices: size 0 clears, size 4 stores the
// little-endian timestamp, other sizes are QV_STATUS_INVALIDARGS.
qv_status_t reefnet_common_device_set_fingerprint(qv_device_t *device, const unsigned char data[],
                                                  unsigned int size);

// Records the clock pair of a handshake (host time now, device time devtime)
// and reports the clock, the device information and the raw handshake.
void reefnet_common_device_handshake_events(reefnet_common_device_t *device, uint32_t devtime,
                                            unsigned int model, unsigned int firmware, unsigned int serial,
                                            const unsigned char *handshake, unsigned int size);

// Configures the line for a Reefnet device (8N1, no flow control) at the
// baud rate, with a 3000 ms timeout, and purges both directions. Logs the
// failing step.
qv_status_t reefnet_common_device_setup(qv_context_t *context, qv_iostream_t *stream, unsigned int baudrate);

struct reefnet_common_parser_t : qv_parser_t {
    // The clock pair of the download (set_clock); 0/0 when none was given.
    uint32_t devtime = 0;
    qv_ticks_t systime = 0;
    // Surface pressure in pascal and the pressure of one metre of water.
    double atmospheric = REEFNET_ATMOSPHERIC;
    double hydrostatic = REEFNET_SALTWATER * REEFNET_GRAVITY;
};

qv_status_t reefnet_common_parser_set_clock(qv_parser_t *parser, unsigned int devtime, qv_ticks_t systime);
qv_status_t reefnet_common_parser_set_atmospheric(qv_parser_t *parser, double atmospheric);
qv_status_t reefnet_common_parser_set_density(qv_parser_t *parser, double density);

// The summary fields the three depth loggers share: the dive time in
// seconds, the maximum depth in metres, no gas mixes, gauge mode; every
// other field is QV_STATUS_UNSUPPORTED.
qv_status_t reefnet_common_parser_field(qv_field_type_t type, unsigned int divetime, double maxdepth, void *value);

// Depth in metres of an absolute pressure in pascal.
double reefnet_common_parser_depth(const reefnet_common_parser_t *parser, double pressure);

// The date of a dive whose device timestamp is timestamp: the host time of
// the clock pair moved by the (signed) distance of the timestamp from the
// device time of the pair, in the host's local time.
// QV_STATUS_DATAFORMAT when the host cannot convert the result.
qv_status_t reefnet_common_parser_datetime(const reefnet_common_parser_t *parser, uint32_t timestamp,
                                           qv_datetime_t *datetime);

#endif
