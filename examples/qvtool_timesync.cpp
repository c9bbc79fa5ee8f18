// qvtool timesync: sets the clock of a dive computer to the host's local
// time.
#include "common.h"

#include <libquivelmarine/datetime.h>

namespace {

int timesync_run(int argc, char *argv[], qv_context_t *context, qv_descriptor_t *descriptor);

} // namespace

const qvtool_command_t qvtool_timesync = {
    timesync_run,
    QVTOOL_CONFIG_DESCRIPTOR,
    "timesync",
    "Synchronize the device clock",
    "Usage:\n"
    "   qvtool timesync [options]\n"
    "\n"
    "Options:\n"
    "   -h, --help               Show help message\n"
    "   -t, --transport <name>   Transport type\n",
};

namespace {

// Sets the clock of the device on the stream of the transport to datetime.
qv_status_t do_timesync(qv_context_t *context, const qv_descriptor_t *descriptor,
                        qv_transport_t transport, const char *devname, const qv_datetime_t *datetime)
{
    const qvtool_session_t session = {.transport = transport, .devname = devname};

    return qvtool_device_step(QVTOOL_SITE, context, descriptor, session, "Synchronize the device clock.",
                              "Error synchronizing the device clock.",
                              [&](qv_device_t *device) { return qv_device_timesync(device, datetime); });
}

int timesync_run(int argc, char *argv[], qv_context_t *context, qv_descriptor_t *descriptor)
{
    static const struct option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"transport", required_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };

    qv_transport_t transport = QV_TRANSPORT_NONE;
    const char *devname = nullptr;

    int exitcode = qvtool_command_options(argc, argv, &qvtool_timesync, options, "ht:", descriptor,
                                          &transport, &devname,
                                          [](int, const char *) { return false; });
    if (exitcode >= 0)
        return exitcode;

    // The host's time now, in its local time zone with the zone's offset
    // from UTC, taken before connecting.
    qv_datetime_t datetime = {};
    qv_ticks_t now = qv_datetime_now();
    if (now == -1 || qv_datetime_localtime(&datetime, now) == nullptr) {
        message("ERROR: Failed to get the system time.\n");
        return 1;
    }

    qv_status_t status = do_timesync(context, descriptor, transport, devname, &datetime);

    return status == QV_STATUS_SUCCESS ? 0 : 1;
}

} // namespace
