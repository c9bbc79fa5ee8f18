// The set-up of a serial line when a backend opens its device, described as
// data: line settings and timeout, then modem-line changes in the order the
// device's interface needs them, a pause to let it settle and a purge of
// what the line carried before.
//
// The steps run in this order, each through the public stream wrappers (so
// each is traced as usual):
//
//   1. configure (baud rate, data bits, parity, stop bits, flow control);
//      on failure "Failed to set the terminal attributes." is logged;
//   2. set_timeout; on failure "Failed to set the timeout.";
//   3. each modem-line change in turn (DTR or RTS to a value); on failure
//      the change's own message; after a successful change its pause, if it
//      has one (the pause's result is not looked at);
//   4. the settle pause, if there is one (its result is not looked at);
//   5. the purge, if there is one: its result is checked only when the
//      set-up gives a message for its failure, otherwise it is ignored.
//
// The first failing step ends the set-up: its message is logged at ERROR
// with the caller's source location (use QV_LINE_SETUP, which passes it) and
// the stream's status is returned unchanged. Nothing further is sent.
#ifndef QV_LINE_SETUP_H
#define QV_LINE_SETUP_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/iostream.h>

#include <optional>
#include <span>

// A modem-control line that a set-up drives.
enum class qv_modem_line_t {
    dtr,
    rts,
};

// One change of a modem-control line.
struct qv_line_change_t {
    qv_modem_line_t line;
    unsigned int value;                    // 0 or 1
    const char *message;                   // logged at ERROR when the change fails (required)
    std::optional<unsigned int> pause_ms = std::nullopt; // a pause after the change, none when absent
};

// The whole set-up. The changes are usually a constexpr array next to the
// backend's open; a set-up that depends on the model builds them there.
struct qv_line_setup_t {
    unsigned int baudrate;
    unsigned int databits = 8;
    qv_parity_t parity = QV_PARITY_NONE;
    qv_stopbits_t stopbits = QV_STOPBITS_ONE;
    qv_flowcontrol_t flowcontrol = QV_FLOWCONTROL_NONE;
    int timeout_ms = 0;
    std::span<const qv_line_change_t> lines = {};
    std::optional<unsigned int> settle_ms = std::nullopt;  // pause before the purge
    std::optional<qv_direction_t> purge = std::nullopt;    // direction to purge
    const char *purge_message = nullptr;                   // nullptr: a failed purge is ignored
};

// Runs the set-up on stream, logging a failing step's message through
// context with the given source location. Returns QV_STATUS_SUCCESS, or the
// status of the first step that failed.
qv_status_t qv_line_setup_run(qv_context_t *context, qv_iostream_t *stream, const qv_line_setup_t &setup,
                              const char *file, unsigned int line, const char *function);

// Runs a set-up; an error line names the file, line and function of this
// call, as the backend's own QV_ERROR would.
#define QV_LINE_SETUP(context, stream, setup) \
    qv_line_setup_run((context), (stream), (setup), __FILE__, __LINE__, __func__)

#endif
