/*
 * Downloads dives from Cochran Commander and EMC computers over a serial stream. Opening wakes the
 * device, reads its identification with one of two commands, and picks a cochran_layout_t from
 * three of its bytes; every later step takes its addresses and offsets from that layout. Each
 * memory read repeats the wake-up and reads the answer at the model's high speed. foreach reads
 * the configuration and the used logbook slots, walks the entries newest first to find the
 * fingerprint and which profiles the ring still holds, then reads the profile ring backward from
 * the end-of-profile pointer. Each dive goes out as its logbook entry followed by its profile
 * bytes.
 */
#include "backends/cochran/cochran_commander.h"

#include <libquivelmarine/buffer.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "core/rbstream.h"
#include "core/ringbuffer.h"
#include "io/line_setup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Where a model keeps what the download needs. Addresses are absolute;
// offsets index the configuration area (cf_) or a logbook entry (pt_).
struct cochran_layout_t {
    // 0 selects the TM's own command formats, its one-byte configuration command and its 16-bit
    // entry pointers.
    unsigned int model;
    unsigned int address_bits; // width of the address in a memory read command
    bool word_pair;            // pointers are two big-endian words, low word first
    // Equal to BAUDRATE means the line is never switched.
    unsigned int highspeed;    // baud rate of the bulk reads
    // The block size given to the ring stream.
    unsigned int packetsize;   // bytes per profile ring read
    // Read in 512-byte pages: one page on the TM, two on the others.
    unsigned int config_size;
    // 16-bit, big-endian in word_pair layouts and little-endian otherwise.
    unsigned int cf_dive_count;
    // Pointer to the end of the newest profile; the backward ring read starts there.
    unsigned int cf_eop;
    unsigned int cf_serial;
    unsigned int logbook_begin;
    unsigned int logbook_end;
    // The logbook holds entries slots; the i-th newest dive lives in slot (count - 1 - i) %
    // entries.
    unsigned int entry_size;
    unsigned int entries;
    // Ring bounds; in_ring accepts both ends.
    unsigned int profile_begin;
    unsigned int profile_end;
    unsigned int pt_fingerprint;
    unsigned int fingerprint_size;
    unsigned int pt_dive_begin;    // the dive's first byte, used to size the download
    unsigned int pt_profile_begin; // the profile's first byte
    unsigned int pt_profile_end;
    // Used only on the TM, to check that an entry sits in its own slot.
    unsigned int pt_dive_number;
};

// Field values in the declaration order of cochran_layout_t.
constexpr cochran_layout_t commander_tm = {
    0, 24, true, 9600, 4096, 512, 0x146, 0x158, 0x15C, 0x10000, 0x1232B, 90, 100, 0x1232B, 0x18000,
    15, 4, 0, 0, 90, 20,
};
constexpr cochran_layout_t commander_i = {
    1, 24, true, 115200, 32768, 1024, 70, 108, 170, 0, 0x20000, 256, 512, 0x20000, 0x100000,
    12, 4, 28, 0, 128, 68,
};
constexpr cochran_layout_t commander_ii = {
    2, 24, true, 115200, 32768, 1024, 70, 108, 170, 0, 0x20000, 256, 512, 0x20000, 0x100000,
    0, 6, 30, 6, 128, 70,
};
constexpr cochran_layout_t emc_14 = {
    3, 32, false, 850000, 32768, 1024, 210, 0x13E, 0x1E6, 0, 0x20000, 512, 256, 0x22000, 0x200000,
    0, 6, 30, 6, 256, 86,
};
constexpr cochran_layout_t emc_16 = {
    4, 32, false, 850000, 32768, 1024, 210, 0x13E, 0x1E6, 0, 0x80000, 512, 1024, 0x94000, 0x800000,
    0, 6, 30, 6, 256, 86,
};
constexpr cochran_layout_t emc_20h = {
    5, 32, false, 850000, 32768, 1024, 210, 0x13E, 0x1E6, 0, 0x80000, 512, 1024, 0x94000, 0x1000000,
    0, 6, 30, 6, 256, 86,
};

// Identification bytes 0x3D..0x3F and the model they name.
struct model_id_t {
    // Compared with the identification at ID_MODEL_OFFSET.
    unsigned char id[3];
    const cochran_layout_t *layout;
};

// The first match wins; several triples share one layout.
constexpr model_id_t model_ids[] = {
    {{0x0A, 0x31, 0x32}, &commander_tm}, {{0x11, 0x32, 0x31}, &commander_i}, {{0x11, 0x32, 0x32}, &commander_ii},
    {{0x37, 0x33, 0x30}, &emc_14},       {{0x37, 0x33, 0x31}, &emc_14},      {{0x41, 0x33, 0x30}, &emc_16},
    {{0x41, 0x33, 0x31}, &emc_16},       {{0x32, 0x33, 0x30}, &emc_20h},     {{0x32, 0x33, 0x31}, &emc_20h},
    {{0x40, 0x33, 0x30}, &emc_20h},
};
constexpr unsigned int ID_MODEL_OFFSET = 0x3D;

constexpr unsigned int BAUDRATE = 9600;
constexpr int TIMEOUT = 5000;             // ms
constexpr unsigned int BREAK_TIME = 16;   // ms
constexpr unsigned int BYTE_GAP = 16;     // ms between command bytes
constexpr unsigned int SPEED_DELAY = 45;  // ms before the switch to the high speed
constexpr unsigned int READ_DELAY = 550;  // ms before a memory read
// Progress is reported after each piece.
constexpr size_t PIECE = 1024;            // largest piece of an answer read at once
constexpr unsigned int ATTEMPTS = 3;      // memory reads
// One configuration command answers one page.
constexpr unsigned int CONFIG_PAGE = 512;
// The largest fingerprint_size of the layouts, so each fits the device's array.
constexpr unsigned int FINGERPRINT_MAX = 6;
constexpr unsigned int UNCLOSED = 0xFFFFFFFF; // the pointer of a dive the device did not close
// The largest read accepted on the TM.
constexpr unsigned int TM_MAX_READ = 0x10000;

// The two identification commands: the second one serves devices that do
// not answer the first.
constexpr unsigned char ID_COMMAND_1[] = {0x05, 0x9D, 0xFF, 0x00, 0x43, 0x00};
constexpr unsigned char ID_COMMAND_2[] = {0x05, 0xBD, 0x7F, 0x00, 0x43, 0x00};
// Followed by the page number, except on the TM.
constexpr unsigned char CMD_CONFIG = 0x96;

struct cochran_commander_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    // Null until open has matched the identification; every operation other than open dereferences
    // it.
    const cochran_layout_t *layout = nullptr;
    // Also reported as a vendor event by dump and foreach.
    unsigned char id[COCHRAN_ID_SIZE] = {};
    // 0xFF-filled when unset; only the first fingerprint_size bytes are compared.
    unsigned char fingerprint[FINGERPRINT_MAX] = {};
};

qv_status_t cochran_commander_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                     unsigned int size);
qv_status_t cochran_commander_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                          size_t size);
qv_status_t cochran_commander_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t cochran_commander_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

const qv_device_vtable_t cochran_commander_device_vtable = {
    sizeof(cochran_commander_device_t),
    QV_FAMILY_COCHRAN_COMMANDER,
    cochran_commander_device_set_fingerprint, // set_fingerprint
    cochran_commander_device_read,            // read
    nullptr,                                  // write
    cochran_commander_device_dump,            // dump
    cochran_commander_device_foreach,         // foreach
    nullptr,                                  // timesync
    nullptr,                                  // close
};

// Valid only for devices allocated through cochran_commander_device_vtable.
cochran_commander_device_t *cochran(qv_device_t *abstract)
{
    return static_cast<cochran_commander_device_t *>(abstract);
}

// Wakes the device: 9600 8N2, a short line break, and the heartbeat byte.
qv_status_t cochran_commander_serial_setup(cochran_commander_device_t *device)
{
    qv_context_t *context = device->context;
    qv_iostream_t *stream = device->iostream;

    const qv_line_setup_t setup = {.baudrate = BAUDRATE, .stopbits = QV_STOPBITS_TWO, .timeout_ms = TIMEOUT};
    qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The break is lowered after BREAK_TIME; if raising it fails, lowering is skipped and the
    // failure is returned.
    status = qv_iostream_set_break(stream, 1);
    if (status == QV_STATUS_SUCCESS) {
        qv_iostream_sleep(stream, BREAK_TIME);
        status = qv_iostream_set_break(stream, 0);
    }
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to set the break condition.");
        return status;
    }

    // Purged after the break, so the heartbeat is the first byte read.
    status = qv_iostream_purge(stream, QV_DIRECTION_ALL);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to purge the line.");
        return status;
    }

    unsigned char heartbeat = 0;
    status = qv_iostream_read(stream, &heartbeat, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive device heartbeat.");
        return status;
    }
    if (heartbeat != COCHRAN_HEARTBEAT) {
        QV_ERROR(context, "Received bad hearbeat byte (%02x).", heartbeat);
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

// Sends a command byte by byte, switches to the model's high speed when
// asked, and reads the answer in pieces, reporting progress after each.
qv_status_t cochran_commander_packet(cochran_commander_device_t *device, const unsigned char *command,
                                     size_t csize, unsigned char *answer, size_t asize, bool highspeed,
                                     qv_event_progress_t *progress)
{
    qv_context_t *context = device->context;
    qv_iostream_t *stream = device->iostream;

    // One byte per write with BYTE_GAP between bytes and none after the last.
    for (size_t i = 0; i < csize; i++) {
        qv_status_t status = qv_iostream_write(stream, command + i, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to send the command.");
            return status;
        }
        if (i + 1 < csize)
            qv_iostream_sleep(stream, BYTE_GAP);
    }

    // Switches only when asked, with a layout known and a speed other than 9600, so the TM stays
    // at 9600. The line is not switched back here; the next serial_setup sets 9600 again.
    if (highspeed && device->layout != nullptr && device->layout->highspeed != BAUDRATE) {
        qv_iostream_sleep(stream, SPEED_DELAY);
        qv_status_t status = qv_iostream_configure(stream, device->layout->highspeed, 8, QV_PARITY_NONE,
                                                   QV_STOPBITS_TWO, QV_FLOWCONTROL_NONE);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to set the high baud rate.");
            return status;
        }
    }

    size_t nbytes = 0;
    while (nbytes < asize) {
        // For example, 2500 bytes are read as 1024, 1024 and 452.
        const size_t len = std::min(PIECE, asize - nbytes);
        qv_status_t status = qv_iostream_read(stream, answer + nbytes, len, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive data.");
            return status;
        }
        nbytes += len;
        if (progress != nullptr) {
            progress->current += static_cast<unsigned int>(len);
            // The maximum is raised to the current count, so the current count never exceeds it.
            if (progress->current > progress->maximum)
                progress->maximum = progress->current;
            qv_device_event(device, QV_EVENT_PROGRESS, progress);
        }
    }
    return QV_STATUS_SUCCESS;
}

// One memory read: wake-up, command, answer at the high speed; a time-out or
// a protocol error is tried again, 3 attempts in all.
qv_status_t cochran_commander_read_memory(cochran_commander_device_t *device, unsigned int address,
                                          unsigned char *data, size_t size, qv_event_progress_t *progress)
{
    // Requires a layout, so reads fail nowhere before open has set it.
    const cochran_layout_t &layout = *device->layout;

    unsigned char command[10] = {};
    size_t csize = 0;
    // TM: 6 bytes, a 24-bit address and a 16-bit size.
    if (layout.model == 0) {
        if (size > TM_MAX_READ)
            return QV_STATUS_INVALIDARGS;
        command[0] = 0x05;
        qv_array_uint24_le_set(command + 1, address);
        qv_array_uint16_le_set(command + 4, static_cast<unsigned int>(size));
        csize = 6;
    } else if (layout.address_bits == 24) {
        if (size > 0xFFFFFF)
            return QV_STATUS_INVALIDARGS;
        command[0] = 0x15;
        qv_array_uint24_le_set(command + 1, address);
        qv_array_uint24_le_set(command + 4, static_cast<unsigned int>(size));
        command[7] = 0x04;
        csize = 8;
    } else if (layout.address_bits == 32) {
        if (size > 0xFFFFFFFFu)
            return QV_STATUS_INVALIDARGS;
        command[0] = 0x15;
        qv_array_uint32_le_set(command + 1, address);
        qv_array_uint32_le_set(command + 5, static_cast<unsigned int>(size));
        command[9] = 0x05;
        csize = 10;
    } else {
        return QV_STATUS_UNSUPPORTED;
    }

    // The size is validated first, but nothing is sent for an empty read.
    if (size == 0)
        return QV_STATUS_SUCCESS;

    // Each attempt restarts the count from here, so a retry does not count its bytes twice.
    const unsigned int start = progress != nullptr ? progress->current : 0;
    qv_status_t status = QV_STATUS_SUCCESS;
    for (unsigned int attempt = 0; attempt < ATTEMPTS; attempt++) {
        if (progress != nullptr)
            progress->current = start;

        // The delay precedes every attempt, including the first.
        qv_iostream_sleep(device->iostream, READ_DELAY);
        // A full wake-up per attempt, which also brings the line back from the high speed of a
        // failed attempt.
        status = cochran_commander_serial_setup(device);
        if (status == QV_STATUS_SUCCESS) {
            if (qv_device_is_cancelled(device))
                return QV_STATUS_CANCELLED;
            status = cochran_commander_packet(device, command, csize, data, size, true, progress);
        }
        // Success, cancellation and other errors return at once; after three time-outs or protocol
        // errors, the last status is returned.
        if (status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL)
            return status;
    }
    return status;
}

// The configuration area, 512 bytes a page, each page also reported as a
// vendor event.
qv_status_t cochran_commander_read_config(cochran_commander_device_t *device, unsigned char *config,
                                          qv_event_progress_t *progress)
{
    const cochran_layout_t &layout = *device->layout;
    // For example, a config_size of 1024 reads pages 0 and 1.
    for (unsigned int page = 0; page * CONFIG_PAGE < layout.config_size; page++) {
        if (qv_device_is_cancelled(device))
            return QV_STATUS_CANCELLED;

        const unsigned char command[2] = {CMD_CONFIG, static_cast<unsigned char>(page)};
        const size_t csize = layout.model == 0 ? 1 : 2;
        unsigned char *answer = config + page * CONFIG_PAGE;
        qv_status_t status = cochran_commander_packet(device, command, csize, answer, CONFIG_PAGE, false, progress);
        if (status != QV_STATUS_SUCCESS)
            return status;

        const qv_event_vendor_t vendor = {answer, CONFIG_PAGE};
        qv_device_event(device, QV_EVENT_VENDOR, &vendor);
    }
    return QV_STATUS_SUCCESS;
}

// A pointer stored in the configuration or a logbook entry, as an absolute
// address (an unclosed dive's pointer stays 0xFFFFFFFF).
unsigned int pointer(const cochran_layout_t &layout, const unsigned char *p)
{
    const unsigned int value = layout.word_pair ? qv_array_uint16_be(p + 2) * 65536u + qv_array_uint16_be(p)
                                                : qv_array_uint32_le(p);
    if (value == UNCLOSED)
        return value;
    return value + layout.logbook_begin;
}

// A logbook entry's pointer: 16 bits on the TM, otherwise as in pointer().
unsigned int entry_pointer(const cochran_layout_t &layout, const unsigned char *entry, unsigned int offset)
{
    if (layout.model == 0)
        return qv_array_uint16_le(entry + offset) + layout.logbook_begin;
    return pointer(layout, entry + offset);
}

bool in_ring(const cochran_layout_t &layout, unsigned int address)
{
    return address >= layout.profile_begin && address <= layout.profile_end;
}

// Bytes from begin to end around the profile ring; an end of 0xFFFFFFFF (a
// dive the device did not close) is replaced by next. 0 for addresses
// outside the ring and for equal ones.
unsigned int profile_size(const cochran_layout_t &layout, unsigned int begin, unsigned int end, unsigned int next)
{
    if (end == UNCLOSED)
        end = next;
    if (!in_ring(layout, begin) || !in_ring(layout, end))
        return 0;
    // Counts across the wrap. In commander_i's ring 0x20000 to 0x100000, begin 0xFF000 and end
    // 0x21000 give 0x1000 + 0x1000 = 0x2000.
    return qv_ringbuffer_distance(begin, end, QV_RINGBUFFER_EMPTY, layout.profile_begin, layout.profile_end);
}

} // namespace

qv_status_t cochran_commander_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<cochran_commander_device_t> device(
        qv_device_allocate<cochran_commander_device_t>(context, &cochran_commander_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    device->iostream = stream;
    // Cleared so that no entry is taken as already downloaded until set_fingerprint is called.
    std::memset(device->fingerprint, 0xFF, sizeof(device->fingerprint));

    qv_status_t status = cochran_commander_serial_setup(device.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    if (qv_device_is_cancelled(device.get()))
        return QV_STATUS_CANCELLED;
    status = cochran_commander_packet(device.get(), ID_COMMAND_1, sizeof(ID_COMMAND_1), device->id,
                                      sizeof(device->id), false, nullptr);
    // The second command is tried only when the first succeeded but its answer does not start with
    // "(C"; a failed first command ends the open.
    if (status == QV_STATUS_SUCCESS && !(device->id[0] == '(' && device->id[1] == 'C')) {
        if (qv_device_is_cancelled(device.get()))
            return QV_STATUS_CANCELLED;
        status = cochran_commander_packet(device.get(), ID_COMMAND_2, sizeof(ID_COMMAND_2), device->id,
                                          sizeof(device->id), false, nullptr);
    }
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Device not responding.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Identification", device->id, sizeof(device->id));

    // Without a match the device is freed and the open fails.
    for (const model_id_t &entry : model_ids) {
        if (std::memcmp(device->id + ID_MODEL_OFFSET, entry.id, sizeof(entry.id)) == 0) {
            device->layout = entry.layout;
            break;
        }
    }
    if (device->layout == nullptr) {
        QV_ERROR(context, "Unknown model");
        return QV_STATUS_UNSUPPORTED;
    }

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t cochran_commander_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                     unsigned int size)
{
    cochran_commander_device_t *device = cochran(abstract);
    // Size 0 clears the fingerprint; otherwise the size must equal the layout's, and any bytes
    // past it stay 0xFF.
    if (size == 0) {
        std::memset(device->fingerprint, 0xFF, sizeof(device->fingerprint));
        return QV_STATUS_SUCCESS;
    }
    if (size != device->layout->fingerprint_size || data == nullptr)
        return QV_STATUS_INVALIDARGS;
    std::memset(device->fingerprint, 0xFF, sizeof(device->fingerprint));
    std::memcpy(device->fingerprint, data, size);
    return QV_STATUS_SUCCESS;
}

qv_status_t cochran_commander_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                          size_t size)
{
    // Reports no progress.
    return cochran_commander_read_memory(cochran(abstract), address, data, size, nullptr);
}

qv_status_t cochran_commander_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    cochran_commander_device_t *device = cochran(abstract);
    const cochran_layout_t &layout = *device->layout;
    // The image covers logbook_begin up to profile_end, for example 0x8000 bytes on the TM.
    const unsigned int size = layout.profile_end - layout.logbook_begin;

    if (!qv_buffer_resize(buffer, size)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    qv_event_progress_t progress = {0, layout.config_size + size};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    const qv_event_vendor_t vendor = {device->id, sizeof(device->id)};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);

    // The configuration is read and reported page by page as vendor events, but it is not stored
    // in the buffer.
    std::unique_ptr<unsigned char[]> config(new (std::nothrow) unsigned char[layout.config_size]);
    if (config == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    qv_status_t status = cochran_commander_read_config(device, config.get(), &progress);
    if (status != QV_STATUS_SUCCESS)
        return status;

    status = cochran_commander_read_memory(device, layout.logbook_begin, qv_buffer_get_data(buffer), size, &progress);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the sample data.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t cochran_commander_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    cochran_commander_device_t *device = cochran(abstract);
    const cochran_layout_t &layout = *device->layout;
    qv_context_t *context = abstract->context;

    // The first estimate counts the configuration, the whole logbook and the whole ring; later
    // steps shrink it to what is read.
    const unsigned int ring_size = layout.profile_end - layout.profile_begin;
    qv_event_progress_t progress = {0, layout.config_size + (layout.logbook_end - layout.logbook_begin) + ring_size};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    const qv_event_vendor_t vendor = {device->id, sizeof(device->id)};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);

    std::unique_ptr<unsigned char[]> config(new (std::nothrow) unsigned char[layout.config_size]);
    if (config == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    qv_status_t status = cochran_commander_read_config(device, config.get(), &progress);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The device information goes out before the logbook is searched for
    // the fingerprint: an application that keeps fingerprints by serial
    // number sets it in answer to this event, in time for the search.
    qv_event_devinfo_t devinfo = {};
    devinfo.model = layout.model;
    devinfo.firmware = 0;
    devinfo.serial = layout.word_pair ? qv_array_uint16_be(config.get() + layout.cf_serial + 2) * 65536u +
                                            qv_array_uint16_be(config.get() + layout.cf_serial)
                                      : qv_array_uint32_le(config.get() + layout.cf_serial);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    // The number of dives ever recorded, which may exceed the slots.
    const unsigned int count = layout.word_pair ? qv_array_uint16_be(config.get() + layout.cf_dive_count)
                                                : qv_array_uint16_le(config.get() + layout.cf_dive_count);
    if (count == 0) {
        QV_WARNING(context, "This dive computer has no recorded dives.");
        return QV_STATUS_SUCCESS;
    }

    // Only the last entries dives survive; the first n slots hold them.
    const unsigned int n = std::min(count, layout.entries);
    const unsigned int logbook_size = n * layout.entry_size;
    // For example, on commander_i with count 30, 30 * 256 = 7680 bytes are read and the rest of
    // the 0x20000 logbook leaves the estimate.
    progress.maximum -= (layout.logbook_end - layout.logbook_begin) - logbook_size;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    std::unique_ptr<unsigned char[]> logbook(new (std::nothrow) unsigned char[logbook_size]);
    if (logbook == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    status = cochran_commander_read_memory(device, layout.logbook_begin, logbook.get(), logbook_size, &progress);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the logbook.");
        return status;
    }

    // The i-th newest dive's slot and entry.
    auto slot_of = [&](unsigned int i) { return (count - 1 - i) % layout.entries; };
    auto entry_of = [&](unsigned int i) { return logbook.get() + slot_of(i) * layout.entry_size; };

    const unsigned int eop = pointer(layout, config.get() + layout.cf_eop);

    // How much of the ring still holds profiles: the region past the
    // newest profile is reused first.
    unsigned int oldest_start = 0;
    unsigned int newest_end = 0;
    // On the TM both values come from the same field, so the capacity below stays the whole ring.
    if (layout.model == 0) {
        oldest_start = qv_array_uint16_be(config.get() + layout.cf_eop);
        newest_end = oldest_start;
    } else {
        // For example, eop 0x35800 gives 0x2000 + 0x35000 = 0x37000. With a newest end of 0x35800
        // on commander_i's 0xE0000 ring, the capacity is 0xE0000 - 0x37000 + 0x35800 = 0xDE800.
        oldest_start = 0x2000 + (eop & ~0xFFFu);
        newest_end = entry_pointer(layout, entry_of(0), layout.pt_profile_end);
    }
    long long capacity = ring_size;
    if (newest_end < oldest_start)
        capacity = static_cast<long long>(ring_size) - oldest_start + newest_end;

    // Newest first: stop at the stored fingerprint, and note the first dive
    // whose profile the ring no longer holds.
    unsigned int ndives = n;
    unsigned int overwritten = n; // index of the first dive without profile
    unsigned long long total = 0;
    unsigned int previous = eop;
    // The loop stops at the fingerprint match, which excludes that dive and every older one. Each
    // dive's size runs from its first byte to the previous dive's first byte (eop for the newest),
    // and the first dive that drives the capacity below zero becomes overwritten. Once the
    // capacity is no longer positive, older dives leave overwritten unchanged.
    for (unsigned int i = 0; i < n; i++) {
        const unsigned char *entry = entry_of(i);
        if (std::memcmp(entry + layout.pt_fingerprint, device->fingerprint, layout.fingerprint_size) == 0) {
            ndives = i;
            break;
        }
        const unsigned int begin = entry_pointer(layout, entry, layout.pt_dive_begin);
        const unsigned int size = profile_size(layout, begin, previous, previous);
        if (capacity > 0) {
            capacity -= size;
            if (capacity < 0)
                overwritten = i;
        }
        total += size;
        previous = begin;
    }

    // The ring estimate becomes the summed sizes, capped at the ring, and never falls below what
    // is already read.
    progress.maximum -= ring_size;
    progress.maximum += static_cast<unsigned int>(std::min<unsigned long long>(total, ring_size));
    if (progress.maximum < progress.current)
        progress.maximum = progress.current;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // The newest dive matches the fingerprint: nothing new.
    if (ndives == 0)
        return QV_STATUS_SUCCESS;

    // The backward stream starts at eop, so eop must lie in the ring.
    if (!in_ring(layout, eop)) {
        QV_ERROR(context, "Failed to create the ringbuffer stream.");
        return QV_STATUS_DATAFORMAT;
    }
    qv_rbstream_t *raw = nullptr;
    status = qv_rbstream_new(&raw, abstract, 1, layout.packetsize, layout.profile_begin, layout.profile_end, eop,
                             QV_RBSTREAM_BACKWARD);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to create the ringbuffer stream.");
        return status;
    }
    // Frees the stream on every return path below.
    std::unique_ptr<qv_rbstream_t, decltype(&qv_rbstream_free)> rbstream(raw, qv_rbstream_free);

    // The stream's read position is always at previous: whatever lies
    // between a dive's first byte and the position (its profile, and the
    // bytes the device wrote after it) is read, also for a dive without
    // profile, so that the next dive gets its own bytes.
    previous = eop;
    for (unsigned int i = 0; i < ndives; i++) {
        const unsigned int slot = slot_of(i);
        const unsigned char *entry = entry_of(i);

        unsigned int begin = 0;
        unsigned int end = 0;
        // TM: the profile ends at the read position. An entry that fails the checks is skipped
        // without reading, and previous stays put, so the next dive's read also covers the skipped
        // dive's bytes.
        if (layout.model == 0) {
            begin = entry_pointer(layout, entry, layout.pt_profile_begin);
            end = previous;
            const unsigned int number = qv_array_uint16_le(entry + layout.pt_dive_number);
            if (!in_ring(layout, begin) || !in_ring(layout, previous) || number % layout.entries != slot) {
                QV_ERROR(context, "Corrupt dive (%d).", static_cast<int>(slot));
                continue;
            }
        } else {
            begin = entry_pointer(layout, entry, layout.pt_profile_begin);
            end = entry_pointer(layout, entry, layout.pt_profile_end);
        }

        unsigned int size = 0;
        unsigned int skip = 0; // bytes between begin and the read position
        // Dives from overwritten on, and dives whose begin lies outside the ring, get their header
        // only. next replaces an unclosed end: eop for the newest dive, otherwise the newer dive's
        // profile start. For example, previous 0x30000 and begin 0x2F000 give a skip of 0x1000; an
        // end of 0x2F800 keeps 0x800 bytes of profile.
        if (i < overwritten && in_ring(layout, begin)) {
            const unsigned int next = i == 0 ? eop : entry_pointer(layout, entry_of(i - 1), layout.pt_profile_begin);
            size = profile_size(layout, begin, end, next);
            skip = profile_size(layout, begin, previous, previous);
            // An end pointer beyond the read position does not fit the
            // ring's order: the dive keeps its header only.
            if (size > skip)
                size = 0;
            previous = begin;
        }

        // Sized for the header plus every byte read, but the callback gets only the header and
        // size profile bytes.
        std::unique_ptr<unsigned char[]> dive(new (std::nothrow) unsigned char[layout.entry_size + skip]);
        if (dive == nullptr) {
            QV_ERROR(context, "Failed to allocate memory.");
            return QV_STATUS_NOMEMORY;
        }
        std::memcpy(dive.get(), entry, layout.entry_size);

        if (skip != 0) {
            // Raises a low estimate so the stream's progress stays within the maximum.
            if (progress.maximum - progress.current < skip)
                progress.maximum = progress.current + skip;
            status = qv_rbstream_read(rbstream.get(), &progress, dive.get() + layout.entry_size, skip);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(context, "Failed to read the sample data.");
                return status;
            }
        }

        // A false return stops the download, which still succeeds.
        if (!callback(dive.get(), layout.entry_size + size, entry + layout.pt_fingerprint, layout.fingerprint_size,
                      userdata))
            break;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace
