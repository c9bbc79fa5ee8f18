// qvtool: helpers shared by the driver and the commands.
//
// All diagnostics of the tool go through message(), which writes to standard
// error and, while a log file is open, to the log file with a time stamp at
// the start of every line. Help texts, the version line and the device list
// go to standard output.
#ifndef QVTOOL_COMMON_H
#define QVTOOL_COMMON_H

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include <getopt.h>

#include <functional>

// Reports a failure of the current routine as
// "ERROR: <message> [in <file>:<line> (<function>)]".
#define QVTOOL_ERROR(text) \
    message("ERROR: %s [in %s:%d (%s)]\n", (text), __FILE__, __LINE__, __func__)

// Bit 0 of qvtool_command_t::config: the command needs a device descriptor.
#define QVTOOL_CONFIG_DESCRIPTOR 0x01u

// Entry point of a command: argv[0] is the command name; the descriptor is
// null when neither a device name nor a family was given. Returns the
// process exit code (0 success, 1 failure).
typedef int (*qvtool_command_run_t)(int argc, char *argv[], qv_context_t *context,
                                    qv_descriptor_t *descriptor);

// One sub-command of the tool.
typedef struct qvtool_command_t {
    qvtool_command_run_t run;
    unsigned int config;
    const char *name;
    const char *description;
    const char *usage;
} qvtool_command_t;

// The commands, one record per source file, in the order of the command table.
extern const qvtool_command_t qvtool_help;
extern const qvtool_command_t qvtool_version;
extern const qvtool_command_t qvtool_list;
extern const qvtool_command_t qvtool_scan;
extern const qvtool_command_t qvtool_download;
extern const qvtool_command_t qvtool_dump;
extern const qvtool_command_t qvtool_parse;
extern const qvtool_command_t qvtool_read;
extern const qvtool_command_t qvtool_write;
extern const qvtool_command_t qvtool_timesync;
extern const qvtool_command_t qvtool_fwupdate;

// printf-style diagnostic output: standard error always, plus the log file
// when one is open. While a view is set (qvtool_console_view), the text
// goes to the view instead of standard error.
void message(const char *format, ...) QV_ATTR_FORMAT_PRINTF(1, 2);

// A detail line of a command's work ("Opening the device (...).",
// "Parsing the datetime.", the device events): printed like message(),
// except while details are hidden, when it goes to the log file only.
void qvtool_detail(const char *format, ...) QV_ATTR_FORMAT_PRINTF(1, 2);

// Hides the detail lines from standard error (and the view), or shows them
// again. They are shown at the start.
void qvtool_details_hidden(bool hidden);

// A view that keeps a status line on the terminal (the download's): it
// takes the text of message() and of shown detail lines in place of
// standard error (the pieces as printed, which may end in the middle of a
// line), and is told when a prompt is about to use the terminal and when
// it is done.
struct qvtool_console_view_t {
    void (*text)(void *userdata, const char *text, size_t size);
    void (*prompt)(void *userdata, bool begins);
    void *userdata;
};

// Sets the view (null: standard error again).
void qvtool_console_view(const qvtool_console_view_t *view);

// The log level the tool runs at (-q, -v): QV_LOGLEVEL_WARNING unless
// changed. Set by the driver.
qv_loglevel_t qvtool_loglevel(void);
void qvtool_set_loglevel(qv_loglevel_t loglevel);

// With a file name: closes any open log file, opens (truncates) the named one
// and writes its DATETIME and VERSION header lines; when the file cannot be
// opened the tool continues without one. With a null name: closes the log
// file if one is open.
void qvtool_logfile(const char *filename);

// The tool's log handler for the library context (no user data).
void qvtool_logfunc(qv_context_t *context, qv_loglevel_t loglevel, const char *file,
                    unsigned int line, const char *function, const char *msg, void *userdata);

// Text of a status code (the library's qv_status_text); "Unknown error"
// outside -10..0.
const char *qvtool_errmsg(qv_status_t status);

// Family code by its name (exact, case-sensitive); QV_FAMILY_NULL if unknown.
qv_family_t qvtool_family_type(const char *name);
// Name of a family code; null if unknown.
const char *qvtool_family_name(qv_family_t family);
// Model used for a family given without a model number; 0 if unknown.
unsigned int qvtool_family_model(qv_family_t family);

// Transport bit by its name (exact, case-sensitive); QV_TRANSPORT_NONE if unknown.
qv_transport_t qvtool_transport_type(const char *name);
// Name of a single transport bit; null if unknown.
const char *qvtool_transport_name(qv_transport_t transport);
// The first of serial, usb, usbhid, irda, bluetooth, ble that the descriptor
// supports; QV_TRANSPORT_NONE if none or without a descriptor.
qv_transport_t qvtool_transport_default(const qv_descriptor_t *descriptor);

// Finds a model-table row with the library's lookups. With a name
// (qv_descriptor_find): the first row whose "vendor product" or product
// alone equals the name, ignoring letter case.
// Without a name (qv_descriptor_find_family): the row of that family and
// model, else the family's first row. *out is null when nothing matches,
// which is still QV_STATUS_SUCCESS. Any other failure is reported and
// returned.
qv_status_t qvtool_descriptor_search(qv_descriptor_t **out, const char *name, qv_family_t family,
                                     unsigned int model);

// Installs the interrupt handler that raises the cancellation flag (SIGINT;
// Ctrl-C and Ctrl-Break at a Windows console).
// Returns 0 on success, -1 when the handler could not be installed.
int qvtool_cancel_install(void);
// Cancel callback for the context (so that an open in progress can be
// cancelled too) and the devices: non-zero once the interrupt key was
// pressed.
int qvtool_cancel_cb(void *userdata);

// Opens the stream for a device command on the transport. name is the
// command's device argument (a port name or an address; null when absent):
//   serial        qv_serial_open on the port name (no name: the open fails
//                 with QV_STATUS_INVALIDARGS, reported by the command);
//   usb, usbhid   these transports find no device in this system: "No dive
//                 computer found." and QV_STATUS_NODEVICE;
//   irda          the name is the device address (unsigned, automatic base),
//                 otherwise the first device discovered;
//   bluetooth     the name is the device address ("00:11:22:33:44:55"),
//   ble           otherwise the first device discovered; a BLE stream gets
//                 the PIN prompt and the access-code file as its handlers.
// An address of 0 reports "No valid device address specified." and
// QV_STATUS_NODEVICE; a discovery that finds nothing "No dive computer
// found." and QV_STATUS_NODEVICE; a failed open the transport's own
// message with its status. Any other transport gives QV_STATUS_UNSUPPORTED
// without a report. On success *out receives the stream (released with
// qv_iostream_close); on failure it is left unchanged.
qv_status_t qvtool_iostream_open(qv_iostream_t **out, qv_context_t *context,
                                 const qv_descriptor_t *descriptor, qv_transport_t transport,
                                 const char *name);

// Prints one device event (waiting, progress, devinfo, clock, vendor) as a
// line through message(). Events with a missing payload are ignored.
void qvtool_event_cb(qv_device_t *device, qv_event_type_t event, const void *data, void *userdata);

// Writes "Enter PIN code: " to standard error and reads one line from
// standard input into buffer (at most size - 1 characters, terminated,
// trailing newline removed; empty when nothing could be read). Always
// QV_STATUS_SUCCESS.
qv_status_t qvtool_auth_get_pincode(void *userdata, char *buffer, size_t size);

// Reads up to size bytes of the access code from "accesscode.bin" in the
// current directory into data. When the file cannot be opened it reports
// "Failed to open the access code file." and leaves data unchanged. Always
// QV_STATUS_SUCCESS: a missing access code never ends the handshake.
qv_status_t qvtool_auth_get_accesscode(void *userdata, unsigned char *data, size_t size);

// Stores the access code (size bytes) in "accesscode.bin" in the current
// directory, replacing it. When the file cannot be written it reports
// "Failed to open the access code file.". Always QV_STATUS_SUCCESS.
qv_status_t qvtool_auth_set_accesscode(void *userdata, const unsigned char *data, size_t size);

// Converts hexadecimal text to bytes, two characters per byte (0-9, A-F,
// a-f; any other character counts as 0; a trailing odd character is
// ignored). Null for a null text or one shorter than two characters, or
// when memory runs out. The caller frees the buffer with qv_buffer_free.
qv_buffer_t *qvtool_convert_hex2bin(const char *text);

// Reads the whole file (standard input, in binary mode, for a null path)
// into a new buffer. Null when the file cannot be opened or read, or when
// memory runs out. The caller frees the buffer with qv_buffer_free.
qv_buffer_t *qvtool_file_read(const char *path);

// Writes the buffer's content to the file path, created or truncated
// (standard output, in binary mode, for a null path), and closes it.
// Reports nothing itself; returns QV_STATUS_SUCCESS, or QV_STATUS_IO when
// the file cannot be created or not all bytes could be written.
qv_status_t qvtool_file_write(const char *path, const qv_buffer_t *buffer);

// Replaces the file path with the buffer's content as one step: the data
// go to a temporary file in the same directory, which is flushed to the
// disk and then renamed over path (system_posix.cpp, system_win32.cpp), so that an interrupted run leaves either the old or the new file,
// never a truncated one. Returns QV_STATUS_SUCCESS, QV_STATUS_INVALIDARGS
// without a path, or QV_STATUS_IO when the file cannot be written (the
// temporary file is then removed and path left as it was).
qv_status_t qvtool_file_replace(const char *path, const qv_buffer_t *buffer);

// Prints a command's description and usage to standard output, as
// "help <command>" does.
void qvtool_command_help(const qvtool_command_t *command);

// The place a report names: the source file, line and routine on whose
// behalf a shared helper reports a failure. QVTOOL_SITE is the place where
// it is written.
struct qvtool_site_t {
    const char *file;
    int line;
    const char *function;
};
#define QVTOOL_SITE (qvtool_site_t{__FILE__, __LINE__, __func__})

// Reports a failure as "ERROR: <text> [in <file>:<line> (<function>)]" with
// the place of the site, as QVTOOL_ERROR does at its own place.
void qvtool_error_at(const qvtool_site_t &site, const char *text);

// Handles one option of a command (the getopt_long code and its argument);
// false for an option the command does not know.
using qvtool_option_handler_t = std::function<bool(int opt, const char *arg)>;

// Parses the options of a command with getopt_long: -h (help) is handled
// here, and -t (transport) when transport is not null: its start value is
// the descriptor's default transport and -t replaces it by the named one
// (QV_TRANSPORT_NONE for an unknown name). Every other option goes to the
// handler. Returns -1 when the command is to go on, otherwise its exit code:
// 1 for an option getopt or the handler rejects, 0 after printing the help
// of the command for -h. When devname is not null it receives the first
// argument after the options (null when there is none). When transport is
// not null and ends up QV_TRANSPORT_NONE, it reports "No valid transport
// type specified." and returns 1.
int qvtool_command_options(int argc, char *argv[], const qvtool_command_t *command,
                           const struct option *options, const char *shortopts,
                           const qv_descriptor_t *descriptor, qv_transport_t *transport,
                           const char **devname, const qvtool_option_handler_t &handler);

// The arguments of the read and write commands: the memory range from -a
// (address) and -c (count), and the file of their file option.
struct qvtool_memory_args_t {
    bool have_address;
    unsigned int address;
    bool have_count;
    unsigned long count;
    const char *filename;
};

// All device events, for the event mask of a device session.
#define QVTOOL_EVENTS_ALL \
    (QV_EVENT_WAITING | QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_CLOCK | QV_EVENT_VENDOR)

// How a device command connects and what it does around its own work.
struct qvtool_session_t {
    qv_transport_t transport = QV_TRANSPORT_NONE;
    const char *devname = nullptr;            // the command's device argument; null when absent
    unsigned int events = QVTOOL_EVENTS_ALL;  // events for the event handler
    qv_event_callback_t event_cb = nullptr;   // null: qvtool_event_cb
    void *event_userdata = nullptr;           // user data of event_cb
    const qv_buffer_t *fingerprint = nullptr; // registered on the device when not null
    const qv_buffer_t *output = nullptr;      // saved after closing when not null
    const char *filename = nullptr;           // file of the output; null: standard output
};

// The command's own work on the open device. It reports its own failures
// and returns the status of the command.
using qvtool_device_work_t = std::function<qv_status_t(qv_device_t *device)>;

// The session of a device command: opens the stream for the transport on
// devname and the device of the descriptor on it, registers the event
// handler for the events of the mask and qvtool_cancel_cb, and the
// fingerprint when there is one; runs the work; closes the device, then the
// stream. Each step is announced through message() ("Opening the I/O stream
// (serial, /dev/ttyUSB0).", "Opening the device (Suunto Vyper).",
// "Registering the event handler.", "Registering the cancellation
// handler.", "Registering the fingerprint data.") and a failing step is
// reported at the site ("Error opening the I/O stream.", "Error opening the
// device.", "Error registering the event handler.", "Error registering the
// cancellation handler.", "Error registering the fingerprint data."),
// which ends the session. After a successful work the output, when there
// is one, is saved to the file ("Failed to write the output file." at the
// site when that fails), so that only complete data are saved. Any failure
// ends with the line "ERROR: <text of the status>". Returns the status.
qv_status_t qvtool_device_session(const qvtool_site_t &site, qv_context_t *context,
                                  const qv_descriptor_t *descriptor, const qvtool_session_t &session,
                                  const qvtool_device_work_t &work);

// A device session whose work is one step: announces the step through
// message() ("Reading data from the internal memory."), runs it, and
// reports its failure ("Error reading from the internal memory.") at the
// site. Otherwise as qvtool_device_session.
qv_status_t qvtool_device_step(const qvtool_site_t &site, qv_context_t *context,
                               const qv_descriptor_t *descriptor, const qvtool_session_t &session,
                               const char *announce, const char *failure, const qvtool_device_work_t &step);

// Parses the options of the read and write commands: -h, -t, -a, -c and
// the file option (long name file_name, letter file_opt) into the
// arguments, as qvtool_command_options does. -a and -c take numbers with
// automatic base; an address beyond the 32-bit range becomes UINT_MAX, out
// of every device's range, rather than being cut down to a smaller one
// that exists.
int qvtool_memory_options(int argc, char *argv[], const qvtool_command_t *command, const char *file_name,
                          int file_opt, const qv_descriptor_t *descriptor, qv_transport_t *transport,
                          const char **devname, qvtool_memory_args_t *args);

#endif
