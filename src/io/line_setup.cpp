#include "io/line_setup.h"

#include <cassert>

namespace {

// Where the set-up was asked for: the location of its error line.
struct call_site {
    const char *file;
    unsigned int line;
    const char *function;
};

// Logs message for a failed step at the caller's location and passes the
// stream's status on.
qv_status_t failed(qv_context_t *context, const call_site &site, const char *message, qv_status_t status)
{
    qv_context_log(context, QV_LOGLEVEL_ERROR, site.file, site.line, site.function, "%s", message);
    return status;
}

qv_status_t change_line(qv_iostream_t *stream, const qv_line_change_t &change)
{
    switch (change.line) {
    case qv_modem_line_t::dtr:
        return qv_iostream_set_dtr(stream, change.value);
    case qv_modem_line_t::rts:
        return qv_iostream_set_rts(stream, change.value);
    }
    return QV_STATUS_INVALIDARGS;
}

} // namespace

qv_status_t qv_line_setup_run(qv_context_t *context, qv_iostream_t *stream, const qv_line_setup_t &setup,
                              const char *file, unsigned int line, const char *function)
{
    const call_site site = {file, line, function};

    qv_status_t status = qv_iostream_configure(stream, setup.baudrate, setup.databits, setup.parity, setup.stopbits,
                                               setup.flowcontrol);
    if (status != QV_STATUS_SUCCESS)
        return failed(context, site, "Failed to set the terminal attributes.", status);

    status = qv_iostream_set_timeout(stream, setup.timeout_ms);
    if (status != QV_STATUS_SUCCESS)
        return failed(context, site, "Failed to set the timeout.", status);

    for (const qv_line_change_t &change : setup.lines) {
        assert(change.message != nullptr);
        status = change_line(stream, change);
        if (status != QV_STATUS_SUCCESS)
            return failed(context, site, change.message, status);
        if (change.pause_ms)
            qv_iostream_sleep(stream, *change.pause_ms);
    }

    if (setup.settle_ms)
        qv_iostream_sleep(stream, *setup.settle_ms);

    if (setup.purge) {
        status = qv_iostream_purge(stream, *setup.purge);
        if (status != QV_STATUS_SUCCESS && setup.purge_message != nullptr)
            return failed(context, site, setup.purge_message, status);
    }

    return QV_STATUS_SUCCESS;
}
