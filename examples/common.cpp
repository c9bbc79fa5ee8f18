// qvtool: diagnostics, log file, name tables, descriptor search and the
// cancellation flag, shared by the driver and the commands; and the helpers
// of the device commands: stream opening per transport, event printing, the
// BLE PIN prompt and access-code file, hexadecimal conversion and files.
#include "common.h"
#include "system.h"

#include <libquivelmarine/ble.h>
#include <libquivelmarine/bluetooth.h>
#include <libquivelmarine/irda.h>
#include <libquivelmarine/iterator.h>
#include <libquivelmarine/pelagic_i330r.h>
#include <libquivelmarine/serial.h>
#include <libquivelmarine/version.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct family_entry {
    const char *name;
    qv_family_t family;
    unsigned int model; // used when the family is given without a model number
};

const family_entry families[] = {
    {"solution", QV_FAMILY_SUUNTO_SOLUTION, 0},
    {"eon", QV_FAMILY_SUUNTO_EON, 0},
    {"vyper", QV_FAMILY_SUUNTO_VYPER, 10},
    {"vyper2", QV_FAMILY_SUUNTO_VYPER2, 16},
    {"d9", QV_FAMILY_SUUNTO_D9, 14},
    {"eonsteel", QV_FAMILY_SUUNTO_EONSTEEL, 0},
    {"aladin", QV_FAMILY_UWATEC_ALADIN, 63},
    {"memomouse", QV_FAMILY_UWATEC_MEMOMOUSE, 0},
    {"smart", QV_FAMILY_UWATEC_SMART, 16},
    {"sensus", QV_FAMILY_REEFNET_SENSUS, 1},
    {"sensuspro", QV_FAMILY_REEFNET_SENSUSPRO, 2},
    {"sensusultra", QV_FAMILY_REEFNET_SENSUSULTRA, 3},
    {"vtpro", QV_FAMILY_OCEANIC_VTPRO, 0x4245},
    {"veo250", QV_FAMILY_OCEANIC_VEO250, 0x424C},
    {"atom2", QV_FAMILY_OCEANIC_ATOM2, 0x4342},
    {"i330r", QV_FAMILY_PELAGIC_I330R, 0x4744},
    {"nemo", QV_FAMILY_MARES_NEMO, 0},
    {"puck", QV_FAMILY_MARES_PUCK, 7},
    {"darwin", QV_FAMILY_MARES_DARWIN, 0},
    {"iconhd", QV_FAMILY_MARES_ICONHD, 20},
    {"ostc", QV_FAMILY_HW_OSTC, 0},
    {"frog", QV_FAMILY_HW_FROG, 0},
    {"ostc3", QV_FAMILY_HW_OSTC3, 0},
    {"edy", QV_FAMILY_CRESSI_EDY, 8},
    {"leonardo", QV_FAMILY_CRESSI_LEONARDO, 1},
    {"goa", QV_FAMILY_CRESSI_GOA, 2},
    {"n2ition3", QV_FAMILY_ZEAGLE_N2ITION3, 0},
    {"cobalt", QV_FAMILY_ATOMICS_COBALT, 0},
    {"predator", QV_FAMILY_SHEARWATER_PREDATOR, 2},
    {"petrel", QV_FAMILY_SHEARWATER_PETREL, 3},
    {"nitekq", QV_FAMILY_DIVERITE_NITEKQ, 0},
    {"aqualand", QV_FAMILY_CITIZEN_AQUALAND, 0},
    {"idive", QV_FAMILY_DIVESYSTEM_IDIVE, 3},
    {"cochran", QV_FAMILY_COCHRAN_COMMANDER, 0},
    {"divecomputereu", QV_FAMILY_TECDIVING_DIVECOMPUTEREU, 0},
    {"extreme", QV_FAMILY_MCLEAN_EXTREME, 0},
    {"lynx", QV_FAMILY_LIQUIVISION_LYNX, 0},
    {"sp2", QV_FAMILY_SPORASUB_SP2, 0},
    {"excursion", QV_FAMILY_DEEPSIX_EXCURSION, 0},
    {"screen", QV_FAMILY_SEAC_SCREEN, 0},
    {"cosmiq", QV_FAMILY_DEEPBLU_COSMIQ, 0},
    {"s1", QV_FAMILY_OCEANS_S1, 0},
    {"freedom", QV_FAMILY_DIVESOFT_FREEDOM, 19},
    {"symbios", QV_FAMILY_HALCYON_SYMBIOS, 1},
};

struct transport_entry {
    const char *name;
    qv_transport_t transport;
};

// Also the order in which a descriptor's default transport is chosen.
const transport_entry transports[] = {
    {"serial", QV_TRANSPORT_SERIAL},
    {"usb", QV_TRANSPORT_USB},
    {"usbhid", QV_TRANSPORT_USBHID},
    {"irda", QV_TRANSPORT_IRDA},
    {"bluetooth", QV_TRANSPORT_BLUETOOTH},
    {"ble", QV_TRANSPORT_BLE},
};

const char *const loglevels[] = {"NONE", "ERROR", "WARNING", "INFO", "DEBUG", "ALL"};

// Raised by the interrupt handler, never lowered. The handler runs in a
// signal handler (POSIX) or on a thread of its own (Windows console):
// a lock-free atomic serves both.
std::atomic<int> g_cancel{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Log file state: the open file, whether the next output starts a line, and
// the clock reading taken when the file was opened.
FILE *g_logfile = nullptr;
bool g_newline = true;
std::chrono::steady_clock::time_point g_start;

void interrupt_handler()
{
    g_cancel.store(1);
}

} // namespace

namespace {

// Where message() and shown detail lines go besides the log file.
const qvtool_console_view_t *g_view = nullptr;
bool g_details_hidden = false;
qv_loglevel_t g_loglevel = QV_LOGLEVEL_WARNING;

// Writes text to the log file, with a time stamp at the start of each of
// its lines.
void log_text(const char *text, size_t size)
{
    if (g_logfile == nullptr || size == 0)
        return;
    if (g_newline) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_start);
        long long usecs = elapsed.count();
        std::fprintf(g_logfile, "[%lld.%06lld] ", usecs / 1000000, usecs % 1000000);
    }
    g_newline = text[size - 1] == '\n';
    std::fwrite(text, 1, size, g_logfile);
}

// Formats the text once and hands it to the log file and, when shown, to
// standard error or the view.
void emit(bool shown, const char *format, va_list ap)
{
    char small[512];
    std::string large;
    const char *text = small;

    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0)
        return;
    size_t size = static_cast<size_t>(n);
    if (size >= sizeof(small)) {
        try {
            large.resize(size + 1);
        } catch (...) {
            return;
        }
        std::vsnprintf(large.data(), large.size(), format, ap);
        text = large.data();
    }

    log_text(text, size);
    if (!shown || size == 0)
        return;
    if (g_view != nullptr)
        g_view->text(g_view->userdata, text, size);
    else
        std::fwrite(text, 1, size, stderr);
}

} // namespace

void message(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    emit(true, format, ap);
    va_end(ap);
}

void qvtool_detail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    emit(!g_details_hidden, format, ap);
    va_end(ap);
}

void qvtool_details_hidden(bool hidden)
{
    g_details_hidden = hidden;
}

void qvtool_console_view(const qvtool_console_view_t *view)
{
    g_view = view;
}

qv_loglevel_t qvtool_loglevel(void)
{
    return g_loglevel;
}

void qvtool_set_loglevel(qv_loglevel_t loglevel)
{
    g_loglevel = loglevel;
}

void qvtool_logfile(const char *filename)
{
    if (g_logfile != nullptr) {
        std::fclose(g_logfile);
        g_logfile = nullptr;
    }

    if (filename == nullptr)
        return;

    g_logfile = qvtool_fopen(filename, "w");
    if (g_logfile == nullptr)
        return;

    g_newline = true;
    g_start = std::chrono::steady_clock::now();

    std::time_t now = std::time(nullptr);
    struct tm utc = {};
    qvtool_gmtime(now, &utc);
    message("DATETIME %u-%02u-%02uT%02u:%02u:%02uZ (%lu)\n",
            static_cast<unsigned int>(utc.tm_year + 1900), static_cast<unsigned int>(utc.tm_mon + 1),
            static_cast<unsigned int>(utc.tm_mday), static_cast<unsigned int>(utc.tm_hour),
            static_cast<unsigned int>(utc.tm_min), static_cast<unsigned int>(utc.tm_sec),
            static_cast<unsigned long>(now));
    message("VERSION %s\n", qv_version(nullptr));
}

void qvtool_logfunc(qv_context_t *, qv_loglevel_t loglevel, const char *file, unsigned int line,
                    const char *function, const char *msg, void *)
{
    const char *level = loglevel < sizeof(loglevels) / sizeof(loglevels[0]) ? loglevels[loglevel]
                                                                            : "UNKNOWN";
    if (loglevel == QV_LOGLEVEL_ERROR || loglevel == QV_LOGLEVEL_WARNING)
        message("%s: %s [in %s:%u (%s)]\n", level, msg, file, line, function);
    else
        message("%s: %s\n", level, msg);
}

const char *qvtool_errmsg(qv_status_t status)
{
    return qv_status_text(status);
}

qv_family_t qvtool_family_type(const char *name)
{
    if (name == nullptr)
        return QV_FAMILY_NULL;
    for (const auto &entry : families) {
        if (std::strcmp(entry.name, name) == 0)
            return entry.family;
    }
    return QV_FAMILY_NULL;
}

const char *qvtool_family_name(qv_family_t family)
{
    for (const auto &entry : families) {
        if (entry.family == family)
            return entry.name;
    }
    return nullptr;
}

unsigned int qvtool_family_model(qv_family_t family)
{
    for (const auto &entry : families) {
        if (entry.family == family)
            return entry.model;
    }
    return 0;
}

qv_transport_t qvtool_transport_type(const char *name)
{
    if (name == nullptr)
        return QV_TRANSPORT_NONE;
    for (const auto &entry : transports) {
        if (std::strcmp(entry.name, name) == 0)
            return entry.transport;
    }
    return QV_TRANSPORT_NONE;
}

const char *qvtool_transport_name(qv_transport_t transport)
{
    for (const auto &entry : transports) {
        if (entry.transport == transport)
            return entry.name;
    }
    return nullptr;
}

qv_transport_t qvtool_transport_default(const qv_descriptor_t *descriptor)
{
    if (descriptor == nullptr)
        return QV_TRANSPORT_NONE;

    qv_transport_t supported = qv_descriptor_get_transports(descriptor);
    for (const auto &entry : transports) {
        if (supported & entry.transport)
            return entry.transport;
    }
    return QV_TRANSPORT_NONE;
}

qv_status_t qvtool_descriptor_search(qv_descriptor_t **out, const char *name, qv_family_t family,
                                     unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_status_t status = name != nullptr ? qv_descriptor_find(out, name)
                                         : qv_descriptor_find_family(out, family, model);
    // Nothing found is an answer too: the caller reports it.
    if (status == QV_STATUS_NODEVICE)
        return QV_STATUS_SUCCESS;
    if (status != QV_STATUS_SUCCESS)
        QVTOOL_ERROR("Error searching the device descriptors.");
    return status;
}

int qvtool_cancel_install(void)
{
    return qvtool_interrupt_install(interrupt_handler);
}

int qvtool_cancel_cb(void *)
{
    return g_cancel.load();
}

namespace {

// The file in the current directory that keeps the access code a BLE device
// handed out, for the next connection.
const char accesscode_filename[] = "accesscode.bin";

// The file beside it with the authentication codes of the Pelagic i330R
// family: the nine bytes for the Apeks DSX, then the nine for its other
// models. Without the file the library sends nine zero bytes.
const char authcode_filename[] = "authcode.bin";

void load_authcodes()
{
    FILE *fp = qvtool_fopen(authcode_filename, "rb");
    if (fp == nullptr)
        return;
    unsigned char codes[2 * PELAGIC_I330R_AUTHCODE_SIZE + 1] = {};
    const size_t n = std::fread(codes, 1, sizeof(codes), fp);
    std::fclose(fp);
    if (n != 2 * PELAGIC_I330R_AUTHCODE_SIZE) {
        QVTOOL_ERROR("The authentication code file does not hold 18 bytes.");
        return;
    }
    pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_DSX, codes, PELAGIC_I330R_AUTHCODE_SIZE);
    pelagic_i330r_set_authcode(PELAGIC_I330R_AUTHCODE_OTHERS, codes + PELAGIC_I330R_AUTHCODE_SIZE,
                               PELAGIC_I330R_AUTHCODE_SIZE);
}

// ---------------------------------------------------------------------------
// Transports. Each transport has a discovery step (the first device the
// transport's enumerator finds for the descriptor; address 0 when it finds
// none) and a connect step (the transport's open call); the
// qvtool_<transport>_open routines below pick the address and report
// failures.
//
// USB and USB HID have no enumerator in this system.

qv_status_t usb_discover(qv_context_t *, const qv_descriptor_t *)
{
    return QV_STATUS_UNSUPPORTED;
}

qv_status_t usbhid_discover(qv_context_t *, const qv_descriptor_t *)
{
    return QV_STATUS_UNSUPPORTED;
}

// The address of the first device the transport's enumerator finds that the
// descriptor accepts; 0 when there is none. The enumerator and the device
// record are released before the caller connects.
template <typename Device, typename Address>
qv_status_t discover(qv_context_t *context, const qv_descriptor_t *descriptor, Address *address,
                     qv_status_t (*iterator_new)(qv_iterator_t **, qv_context_t *, const qv_descriptor_t *),
                     Address (*get_address)(const Device *), void (*device_free)(Device *))
{
    *address = 0;

    qv_iterator_t *iterator = nullptr;
    qv_status_t status = iterator_new(&iterator, context, descriptor);
    if (status != QV_STATUS_SUCCESS)
        return status;

    Device *device = nullptr;
    status = qv_iterator_next(iterator, &device);
    if (status == QV_STATUS_SUCCESS) {
        *address = get_address(device);
        device_free(device);
    } else if (status == QV_STATUS_DONE) {
        status = QV_STATUS_SUCCESS;
    }
    qv_iterator_free(iterator);
    return status;
}

qv_status_t irda_discover(qv_context_t *context, const qv_descriptor_t *descriptor, unsigned int *address)
{
    return discover(context, descriptor, address, qv_irda_iterator_new, qv_irda_device_get_address,
                    qv_irda_device_free);
}

qv_status_t bluetooth_discover(qv_context_t *context, const qv_descriptor_t *descriptor, uint64_t *address)
{
    return discover(context, descriptor, address, qv_bluetooth_iterator_new, qv_bluetooth_device_get_address,
                    qv_bluetooth_device_free);
}

qv_status_t ble_discover(qv_context_t *context, const qv_descriptor_t *descriptor, uint64_t *address)
{
    return discover(context, descriptor, address, qv_ble_iterator_new, qv_ble_device_get_address,
                    qv_ble_device_free);
}

// The stream's authentication requests, handed to the tool's handlers.
qv_status_t ble_pincode(qv_iostream_t *, void *data, size_t size, void *userdata)
{
    return qvtool_auth_get_pincode(userdata, static_cast<char *>(data), size);
}

qv_status_t ble_accesscode_read(qv_iostream_t *, void *data, size_t size, void *userdata)
{
    return qvtool_auth_get_accesscode(userdata, static_cast<unsigned char *>(data), size);
}

qv_status_t ble_accesscode_write(qv_iostream_t *, void *data, size_t size, void *userdata)
{
    return qvtool_auth_set_accesscode(userdata, static_cast<const unsigned char *>(data), size);
}

const qv_ble_handlers_t ble_handlers = {ble_pincode, ble_accesscode_read, ble_accesscode_write};

qv_status_t qvtool_usb_open(qv_context_t *context, const qv_descriptor_t *descriptor)
{
    // Whatever the enumerator answers, no device can be opened.
    usb_discover(context, descriptor);
    QVTOOL_ERROR("No dive computer found.");
    return QV_STATUS_NODEVICE;
}

qv_status_t qvtool_usbhid_open(qv_context_t *context, const qv_descriptor_t *descriptor)
{
    usbhid_discover(context, descriptor);
    QVTOOL_ERROR("No dive computer found.");
    return QV_STATUS_NODEVICE;
}

// Opens the stream of a wireless transport: the device at the address that
// parse reads from name, otherwise the first device discover finds. A
// failed discovery or open is reported at the site with failure, the
// transport's own text.
template <typename Address, typename Parse, typename Discover, typename Open>
qv_status_t wireless_open(const qvtool_site_t &site, const char *name, const char *failure, Parse parse,
                          Discover discover, Open open)
{
    Address address = 0;
    if (name != nullptr) {
        address = parse(name);
        if (address == 0) {
            qvtool_error_at(site, "No valid device address specified.");
            return QV_STATUS_NODEVICE;
        }
    } else {
        qv_status_t status = discover(&address);
        if (status != QV_STATUS_SUCCESS) {
            qvtool_error_at(site, failure);
            return status;
        }
        if (address == 0) {
            qvtool_error_at(site, "No dive computer found.");
            return QV_STATUS_NODEVICE;
        }
    }

    qv_status_t status = open(address);
    if (status != QV_STATUS_SUCCESS) {
        qvtool_error_at(site, failure);
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t qvtool_irda_open(qv_iostream_t **out, qv_context_t *context,
                             const qv_descriptor_t *descriptor, const char *name)
{
    return wireless_open<unsigned int>(
        QVTOOL_SITE, name, "Failed to open the irda socket.",
        [](const char *text) { return static_cast<unsigned int>(std::strtoul(text, nullptr, 0)); },
        [&](unsigned int *address) { return irda_discover(context, descriptor, address); },
        // Dive computers answer on LSAP 1.
        [&](unsigned int address) { return qv_irda_open(out, context, address, 1); });
}

qv_status_t qvtool_bluetooth_open(qv_iostream_t **out, qv_context_t *context,
                                  const qv_descriptor_t *descriptor, const char *name)
{
    return wireless_open<uint64_t>(
        QVTOOL_SITE, name, "Failed to open the bluetooth socket.", qv_bluetooth_str2addr,
        [&](uint64_t *address) { return bluetooth_discover(context, descriptor, address); },
        // Port 0: the serial port service, found by service discovery.
        [&](uint64_t address) { return qv_bluetooth_open(out, context, address, 0); });
}

qv_status_t qvtool_ble_open(qv_iostream_t **out, qv_context_t *context,
                            const qv_descriptor_t *descriptor, const char *name)
{
    return wireless_open<uint64_t>(
        QVTOOL_SITE, name, "Failed to open the ble device.", qv_bluetooth_str2addr,
        [&](uint64_t *address) { return ble_discover(context, descriptor, address); },
        [&](uint64_t address) {
            qv_status_t status = qv_ble_open(out, context, address);
            if (status == QV_STATUS_SUCCESS)
                qv_ble_set_handlers(*out, &ble_handlers, nullptr);
            return status;
        });
}

} // namespace

qv_status_t qvtool_iostream_open(qv_iostream_t **out, qv_context_t *context,
                                 const qv_descriptor_t *descriptor, qv_transport_t transport,
                                 const char *name)
{
    switch (transport) {
    case QV_TRANSPORT_SERIAL:
        return qv_serial_open(out, context, name);
    case QV_TRANSPORT_USB:
        return qvtool_usb_open(context, descriptor);
    case QV_TRANSPORT_USBHID:
        return qvtool_usbhid_open(context, descriptor);
    case QV_TRANSPORT_IRDA:
        return qvtool_irda_open(out, context, descriptor, name);
    case QV_TRANSPORT_BLUETOOTH:
        return qvtool_bluetooth_open(out, context, descriptor, name);
    case QV_TRANSPORT_BLE:
        return qvtool_ble_open(out, context, descriptor, name);
    default:
        return QV_STATUS_UNSUPPORTED;
    }
}

void qvtool_event_cb(qv_device_t *, qv_event_type_t event, const void *data, void *)
{
    switch (event) {
    case QV_EVENT_WAITING:
        qvtool_detail("Event: waiting for user action\n");
        break;
    case QV_EVENT_PROGRESS:
        if (data != nullptr) {
            const auto *progress = static_cast<const qv_event_progress_t *>(data);
            qvtool_detail("Event: progress %3.2f%% (%u/%u)\n", progress->current * 100.0 / progress->maximum,
                          static_cast<unsigned int>(progress->current),
                          static_cast<unsigned int>(progress->maximum));
        }
        break;
    case QV_EVENT_DEVINFO:
        if (data != nullptr) {
            const auto *devinfo = static_cast<const qv_event_devinfo_t *>(data);
            unsigned int model = devinfo->model;
            unsigned int firmware = devinfo->firmware;
            unsigned int serial = devinfo->serial;
            qvtool_detail("Event: model=%u (0x%08x), firmware=%u (0x%08x), serial=%u (0x%08x)\n", model, model,
                          firmware, firmware, serial, serial);
        }
        break;
    case QV_EVENT_CLOCK:
        if (data != nullptr) {
            const auto *clock = static_cast<const qv_event_clock_t *>(data);
            qvtool_detail("Event: systime=%" PRId64 ", devtime=%u\n", static_cast<int64_t>(clock->systime),
                          static_cast<unsigned int>(clock->devtime));
        }
        break;
    case QV_EVENT_VENDOR:
        if (data != nullptr) {
            const auto *vendor = static_cast<const qv_event_vendor_t *>(data);
            qvtool_detail("Event: vendor=");
            for (unsigned int i = 0; vendor->data != nullptr && i < vendor->size; ++i)
                qvtool_detail("%02X", vendor->data[i]);
            qvtool_detail("\n");
        }
        break;
    default:
        break;
    }
}

namespace {

// Reads one line into the buffer (see qvtool_auth_get_pincode).
void read_pincode(char *buffer, size_t size)
{
    std::fputs("Enter PIN code: ", stderr);
    std::fflush(stderr);

    if (buffer == nullptr || size == 0)
        return;

    buffer[0] = '\0';
    // fgets takes an int: a larger buffer still gets a line of at most
    // INT_MAX - 1 characters.
    int length = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    if (std::fgets(buffer, length, stdin) == nullptr) {
        buffer[0] = '\0';
        return;
    }

    size_t n = std::strlen(buffer);
    if (n > 0 && buffer[n - 1] == '\n') {
        buffer[n - 1] = '\0';
    } else {
        // A line longer than the buffer: the rest of it is dropped, so that
        // a later prompt reads its own line.
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
}

} // namespace

qv_status_t qvtool_auth_get_pincode(void *, char *buffer, size_t size)
{
    // A status line on the terminal makes way for the prompt.
    const qvtool_console_view_t *view = g_view;
    if (view != nullptr)
        view->prompt(view->userdata, true);
    read_pincode(buffer, size);
    if (view != nullptr)
        view->prompt(view->userdata, false);
    return QV_STATUS_SUCCESS;
}

qv_status_t qvtool_auth_get_accesscode(void *, unsigned char *data, size_t size)
{
    FILE *fp = qvtool_fopen(accesscode_filename, "rb");
    if (fp == nullptr) {
        QVTOOL_ERROR("Failed to open the access code file.");
        return QV_STATUS_SUCCESS;
    }

    if (data != nullptr && size > 0)
        std::fread(data, 1, size, fp);
    std::fclose(fp);
    return QV_STATUS_SUCCESS;
}

qv_status_t qvtool_auth_set_accesscode(void *, const unsigned char *data, size_t size)
{
    FILE *fp = qvtool_fopen(accesscode_filename, "wb");
    if (fp == nullptr) {
        QVTOOL_ERROR("Failed to open the access code file.");
        return QV_STATUS_SUCCESS;
    }

    if (data != nullptr && size > 0)
        std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    return QV_STATUS_SUCCESS;
}

namespace {

unsigned char hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned char>(c - 'a' + 10);
    return 0;
}

} // namespace

qv_buffer_t *qvtool_convert_hex2bin(const char *text)
{
    if (text == nullptr)
        return nullptr;

    size_t length = std::strlen(text);
    if (length < 2)
        return nullptr;

    size_t count = length / 2;
    qv_buffer_t *buffer = qv_buffer_new(count);
    if (buffer == nullptr)
        return nullptr;
    if (!qv_buffer_resize(buffer, count)) {
        qv_buffer_free(buffer);
        return nullptr;
    }

    unsigned char *data = qv_buffer_get_data(buffer);
    for (size_t i = 0; i < count; ++i)
        data[i] = static_cast<unsigned char>((hex_value(text[2 * i]) << 4) | hex_value(text[2 * i + 1]));
    return buffer;
}

qv_buffer_t *qvtool_file_read(const char *path)
{
    FILE *fp = path != nullptr ? qvtool_fopen(path, "rb") : stdin;
    if (fp == nullptr)
        return nullptr;
    if (path == nullptr)
        qvtool_binary_mode(stdin);

    qv_buffer_t *buffer = qv_buffer_new(0);
    bool ok = buffer != nullptr;
    while (ok) {
        unsigned char chunk[1024];
        size_t n = std::fread(chunk, 1, sizeof(chunk), fp);
        if (n > 0 && !qv_buffer_append(buffer, chunk, n))
            ok = false;
        if (n < sizeof(chunk))
            break;
    }
    // A read error (for instance a directory given as the file) is not an
    // empty file.
    if (std::ferror(fp))
        ok = false;
    std::fclose(fp);

    if (!ok) {
        qv_buffer_free(buffer);
        return nullptr;
    }
    return buffer;
}

qv_status_t qvtool_file_write(const char *path, const qv_buffer_t *buffer)
{
    FILE *fp = path != nullptr ? qvtool_fopen(path, "wb") : stdout;
    if (fp == nullptr)
        return QV_STATUS_IO;
    if (path == nullptr)
        qvtool_binary_mode(stdout);

    bool ok = true;
    size_t size = qv_buffer_get_size(buffer);
    if (size > 0 && std::fwrite(qv_buffer_get_data(buffer), 1, size, fp) != size)
        ok = false;
    // A full disk often shows only when the buffered data are flushed.
    if (std::fclose(fp) != 0)
        ok = false;
    return ok ? QV_STATUS_SUCCESS : QV_STATUS_IO;
}

void qvtool_command_help(const qvtool_command_t *command)
{
    std::printf("%s\n\n%s\n", command->description, command->usage);
}

void qvtool_error_at(const qvtool_site_t &site, const char *text)
{
    message("ERROR: %s [in %s:%d (%s)]\n", text, site.file, site.line, site.function);
}

int qvtool_command_options(int argc, char *argv[], const qvtool_command_t *command,
                           const struct option *options, const char *shortopts,
                           const qv_descriptor_t *descriptor, qv_transport_t *transport,
                           const char **devname, const qvtool_option_handler_t &handler)
{
    bool help = false;
    if (transport != nullptr)
        *transport = qvtool_transport_default(descriptor);

    int opt;
    while ((opt = getopt_long(argc, argv, shortopts, options, nullptr)) != -1) {
        if (opt == 'h')
            help = true;
        else if (opt == 't' && transport != nullptr)
            *transport = qvtool_transport_type(optarg);
        else if (opt == '?' || opt == ':' || !handler(opt, optarg))
            return 1;
    }

    if (help) {
        qvtool_command_help(command);
        return 0;
    }

    if (devname != nullptr)
        *devname = optind < argc ? argv[optind] : nullptr;

    if (transport != nullptr && *transport == QV_TRANSPORT_NONE) {
        message("No valid transport type specified.\n");
        return 1;
    }

    return -1;
}

namespace {

// The steps of a session up to the command's work; the failing step is
// reported at the site.
qv_status_t session_connect(const qvtool_site_t &site, qv_context_t *context,
                            const qv_descriptor_t *descriptor, const qvtool_session_t &session,
                            qv_iostream_t **iostream, qv_device_t **device)
{
    const char *transport_name = qvtool_transport_name(session.transport);
    qvtool_detail("Opening the I/O stream (%s, %s).\n", transport_name != nullptr ? transport_name : "null",
                  session.devname != nullptr ? session.devname : "null");
    qv_status_t status =
        qvtool_iostream_open(iostream, context, descriptor, session.transport, session.devname);
    if (status != QV_STATUS_SUCCESS) {
        qvtool_error_at(site, "Error opening the I/O stream.");
        return status;
    }

    qvtool_detail("Opening the device (%s %s).\n", qv_descriptor_get_vendor(descriptor),
                  qv_descriptor_get_product(descriptor));
    if (qv_descriptor_get_type(descriptor) == QV_FAMILY_PELAGIC_I330R)
        load_authcodes();
    status = qv_device_open(device, context, descriptor, *iostream);
    if (status != QV_STATUS_SUCCESS) {
        qvtool_error_at(site, "Error opening the device.");
        return status;
    }

    qvtool_detail("Registering the event handler.\n");
    status = qv_device_set_events(*device, session.events,
                                  session.event_cb != nullptr ? session.event_cb : qvtool_event_cb,
                                  session.event_userdata);
    if (status != QV_STATUS_SUCCESS) {
        qvtool_error_at(site, "Error registering the event handler.");
        return status;
    }

    qvtool_detail("Registering the cancellation handler.\n");
    status = qv_device_set_cancel(*device, qvtool_cancel_cb, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        qvtool_error_at(site, "Error registering the cancellation handler.");
        return status;
    }

    if (session.fingerprint != nullptr) {
        qvtool_detail("Registering the fingerprint data.\n");
        const qv_buffer_t *fingerprint = session.fingerprint;
        status = qv_device_set_fingerprint(*device, qv_buffer_get_data(fingerprint),
                                           static_cast<unsigned int>(qv_buffer_get_size(fingerprint)));
        if (status != QV_STATUS_SUCCESS) {
            qvtool_error_at(site, "Error registering the fingerprint data.");
            return status;
        }
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t qvtool_device_session(const qvtool_site_t &site, qv_context_t *context,
                                  const qv_descriptor_t *descriptor, const qvtool_session_t &session,
                                  const qvtool_device_work_t &work)
{
    qv_iostream_t *iostream = nullptr;
    qv_device_t *device = nullptr;

    qv_status_t status = session_connect(site, context, descriptor, session, &iostream, &device);
    if (status == QV_STATUS_SUCCESS)
        status = work(device);

    qv_device_close(device);
    qv_iostream_close(iostream);

    if (status == QV_STATUS_SUCCESS && session.output != nullptr) {
        status = qvtool_file_write(session.filename, session.output);
        if (status != QV_STATUS_SUCCESS)
            qvtool_error_at(site, "Failed to write the output file.");
    }

    if (status != QV_STATUS_SUCCESS)
        message("ERROR: %s\n", qvtool_errmsg(status));

    return status;
}

qv_status_t qvtool_device_step(const qvtool_site_t &site, qv_context_t *context,
                               const qv_descriptor_t *descriptor, const qvtool_session_t &session,
                               const char *announce, const char *failure, const qvtool_device_work_t &step)
{
    return qvtool_device_session(site, context, descriptor, session, [&](qv_device_t *device) {
        qvtool_detail("%s\n", announce);
        qv_status_t status = step(device);
        if (status != QV_STATUS_SUCCESS)
            qvtool_error_at(site, failure);
        return status;
    });
}

namespace {

// Takes -a or -c (numbers with automatic base) or the file option (the
// option code file_opt) into the arguments; false for any other option. An
// address beyond the 32-bit range is not cut down to a smaller one that
// exists: it becomes UINT_MAX, out of every device's range.
bool memory_option(qvtool_memory_args_t *args, int file_opt, int opt, const char *arg)
{
    if (opt == 'a') {
        unsigned long address = std::strtoul(arg, nullptr, 0);
        args->address = address > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(address);
        args->have_address = true;
    } else if (opt == 'c') {
        args->count = std::strtoul(arg, nullptr, 0);
        args->have_count = true;
    } else if (opt == file_opt) {
        args->filename = arg;
    } else {
        return false;
    }
    return true;
}

} // namespace

int qvtool_memory_options(int argc, char *argv[], const qvtool_command_t *command, const char *file_name,
                          int file_opt, const qv_descriptor_t *descriptor, qv_transport_t *transport,
                          const char **devname, qvtool_memory_args_t *args)
{
    const struct option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"transport", required_argument, nullptr, 't'},
        {"address", required_argument, nullptr, 'a'},
        {"count", required_argument, nullptr, 'c'},
        {file_name, required_argument, nullptr, file_opt},
        {nullptr, 0, nullptr, 0},
    };
    const char shortopts[] = {'h', 't', ':', 'a', ':', 'c', ':', static_cast<char>(file_opt), ':', '\0'};

    return qvtool_command_options(argc, argv, command, options, shortopts, descriptor, transport, devname,
                                  [&](int opt, const char *arg) {
                                      return memory_option(args, file_opt, opt, arg);
                                  });
}
