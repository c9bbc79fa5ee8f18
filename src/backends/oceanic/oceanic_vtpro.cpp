/*
 * Drives the serial download protocol of the VT Pro family and of the Aeris 500 AI on the same
 * interface, plugging both into the Oceanic common layer. oceanic_vtpro_device_open runs the
 * greeting, download mode and version read, then calibration, in that order; the model argument
 * alone marks a device as the Aeris, which gets a fixed model and layout and a zero version page,
 * while the others are matched against the version table. Acknowledged exchanges go through
 * oceanic_vtpro_transfer, and page reads fetch up to four checksummed pages per command. The
 * pointers and logbook entries of the vtable test the aeris flag on each call and hand every other
 * device to the common implementations, so only the Aeris uses its own pointer page and
 * index-based logbook command.
 */
#include "backends/oceanic/oceanic_vtpro.h"

#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "backends/oceanic/oceanic_common.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace {

// Attempts per acknowledged command; a retry follows at once, with no pause and no input purge.
constexpr unsigned int MAX_ATTEMPTS = 3;
constexpr unsigned int PAGES_PER_READ = 4;
// Bytes per logbook entry, both in the layouts and in the Aeris logbook reads.
constexpr unsigned int ENTRY_SIZE = 8;

constexpr int TIMEOUT = 3000;           // ms
constexpr int CALIBRATE_TIMEOUT = 9000; // ms: the device measures before it answers

// Commands.
constexpr unsigned char CMD_INIT_VTPRO[] = {0xAA, 0x00};
// Greeting of the Aeris 500 AI, sent instead of CMD_INIT_VTPRO.
constexpr unsigned char CMD_INIT_AERIS[] = {0x20, 0x00};
// Enters download mode; the answer is eight bytes and their nibble checksum.
constexpr unsigned char CMD_MODE[] = {0x88, 0x00};
// read_version sends this twice, with offsets 0x00 and 0x10, to get the two halves of the version
// page.
constexpr unsigned char CMD_IDENTITY = 0x72;
constexpr unsigned char CMD_CALIBRATE[] = {0x18, 0x00};
// Page read; unlike the Veo 250 command, its page numbers go high byte first.
constexpr unsigned char CMD_READ = 0x34;
// Aeris logbook command carrying the first and last entry index.
constexpr unsigned char CMD_LOGBOOK = 0x52;
// Both the quit and the keepalive command are answered by the acknowledge and then one
// OCEANIC_VTPRO_END byte.
constexpr unsigned char CMD_QUIT[] = {0x6A, 0x05, 0xA5, 0x00};
constexpr unsigned char CMD_KEEPALIVE[] = {0x6A, 0x08, 0x00, 0x00};

// Both greetings are compared over INIT_SIZE bytes only.
constexpr char INIT_VTPRO[] = "MOD--OK_V2.00";
constexpr char INIT_AERIS[] = "INTR-OK_V1.11";
constexpr size_t INIT_SIZE = 13;

// The memory layouts (identity page at 0, BCD serial except on the Aeris).
constexpr std::array<oceanic_layout_t, 3> layouts = {{
    {0x8000, 0, 0x0, 0x40, 0x240, 0x440, ENTRY_SIZE, 1, 0x440, 0x8000, 0, 0, 0},   // VT Pro
    {0x8000, 0, 0x0, 0x40, 0x3D0, 0x5D0, ENTRY_SIZE, 1, 0x5D0, 0x8000, 0, 0, 0},   // Wisdom
    {0x20000, 0, 0x0, 0x110, 0x200, 0x200, ENTRY_SIZE, 1, 0x200, 0x20000, 0, 1, 2}, // Aeris 500 AI
}};

// Named views of layouts, used by the version table and by open.
const oceanic_layout_t *const VTPRO = &layouts[0];
const oceanic_layout_t *const WISDOM = &layouts[1];
const oceanic_layout_t *const AERIS = &layouts[2];

// A version-table row; the pattern literal must hold exactly 16 bytes (its
// zero bytes are the wildcards).
template <size_t N>
constexpr oceanic_version_t row(const char (&pattern)[N], unsigned int model, const oceanic_layout_t *layout)
{
    static_assert(N == PAGESIZE + 1, "a version pattern holds 16 bytes");
    oceanic_version_t version = {};
    for (size_t i = 0; i < N; ++i)
        version.pattern[i] = static_cast<unsigned char>(pattern[i]);
    version.firmware = 0;
    version.model = model;
    version.layout = layout;
    return version;
}

// Tried in this order; a match gives the model, the firmware and the layout, and the Aeris has no
// row here.
const std::array<oceanic_version_t, OCEANIC_VTPRO_VERSION_COUNT> versions = {{
    row("VERSAPRO \0\0 256K", 0x4155, VTPRO),
    row("ATMOSTWO \0\0 256K", 0x4158, VTPRO),
    row("PROPLUS2 \0\0 256K", 0x4159, VTPRO),
    row("ATMOSAIR \0\0 256K", 0x4244, VTPRO),
    row("VTPRO  r\0\0  256K", 0x4245, VTPRO),
    row("ELITE  r\0\0  256K", 0x424F, VTPRO),
    row("WISDOM r\0\0  256K", 0x4246, WISDOM),
}};

struct oceanic_vtpro_device_t : oceanic_common_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    // Set from the model argument of oceanic_vtpro_device_open, never from the device's answers;
    // it switches the greeting, the line setup, the version read, and the pointer and logbook
    // paths.
    bool aeris = false;                // opened as the Aeris 500 AI
};

qv_status_t oceanic_vtpro_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size);
qv_status_t oceanic_vtpro_device_close(qv_device_t *abstract);

const oceanic_common_ops_t oceanic_vtpro_device_vtable = {
    {
        sizeof(oceanic_vtpro_device_t),
        QV_FAMILY_OCEANIC_VTPRO,
        oceanic_common_device_set_fingerprint, // set_fingerprint
        oceanic_vtpro_device_read,             // read
        nullptr,                               // write
        oceanic_common_device_dump,            // dump
        oceanic_common_device_foreach,         // foreach
        nullptr,                               // timesync
        oceanic_vtpro_device_close,            // close
    },
    oceanic_common_device_devinfo,      // devinfo
    oceanic_aeris500ai_device_pointers, // pointers
    oceanic_aeris500ai_device_logbook,  // logbook
    oceanic_common_device_profile,      // profile
};

oceanic_vtpro_device_t *vtpro(qv_device_t *abstract)
{
    return static_cast<oceanic_vtpro_device_t *>(abstract);
}

// The low 8 bits of the nibble sum of the first size bytes equal the byte
// after them.
bool nibbles_match(const unsigned char data[], size_t size)
{
    // data must hold size + 1 bytes: for the 9-byte mode answer, the nibble sum of bytes 0 to 7,
    // masked to 8 bits, must equal byte 8.
    return (qv_checksum_add_nibbles(data, size, 0) & 0xFF) == data[size];
}

// The interface's greeting: written without acknowledge, answered with 13
// bytes of text.
qv_status_t oceanic_vtpro_init(oceanic_vtpro_device_t *device)
{
    const unsigned char *command = device->aeris ? CMD_INIT_AERIS : CMD_INIT_VTPRO;
    const char *expected = device->aeris ? INIT_AERIS : INIT_VTPRO;

    // Written raw, without the acknowledge; unlike the Veo 250 greeting, a silent interface fails
    // here with the read status.
    qv_status_t status = qv_iostream_write(device->iostream, command, 2, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }

    unsigned char answer[INIT_SIZE] = {};
    status = qv_iostream_read(device->iostream, answer, sizeof(answer), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the answer.");
        return status;
    }

    if (std::memcmp(answer, expected, INIT_SIZE) != 0) {
        QV_ERROR(device->context, "Unexpected answer byte(s).");
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_vtpro_calibrate(oceanic_vtpro_device_t *device)
{
    // The device answers calibration only after measuring, so the longer timeout covers just this
    // one exchange.
    qv_status_t status = qv_iostream_set_timeout(device->iostream, CALIBRATE_TIMEOUT);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to set the timeout.");
        return status;
    }

    unsigned char answer[2] = {};
    status = oceanic_vtpro_transfer(device, CMD_CALIBRATE, sizeof(CMD_CALIBRATE), answer, sizeof(answer));
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Restored before the answer is checked, so later commands run with the normal timeout.
    status = qv_iostream_set_timeout(device->iostream, TIMEOUT);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to set the timeout.");
        return status;
    }

    // Only answer[1] is checked, and it must be zero.
    if (answer[1] != 0x00) {
        QV_ERROR(device->context, "Unexpected answer byte(s).");
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

// Enters download mode and reads the version (16 zero bytes on the Aeris).
qv_status_t read_version(oceanic_vtpro_device_t *device, unsigned char data[PAGESIZE])
{
    unsigned char mode[9] = {};
    // Download mode is entered on every model, the Aeris included, before the Aeris returns its
    // zero page.
    qv_status_t status = oceanic_vtpro_transfer(device, CMD_MODE, sizeof(CMD_MODE), mode, sizeof(mode));
    if (status != QV_STATUS_SUCCESS)
        return status;
    if (!nibbles_match(mode, 8)) {
        QV_ERROR(device->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    if (device->aeris) {
        std::memset(data, 0, PAGESIZE);
        return QV_STATUS_SUCCESS;
    }

    // Two identity reads of 10 bytes each: 8 data bytes, their nibble checksum and the end byte;
    // half 0 fills data[0..7] and half 1 fills data[8..15].
    for (unsigned int half = 0; half < 2; ++half) {
        const unsigned char command[4] = {CMD_IDENTITY, 0x03, static_cast<unsigned char>(half * 0x10), 0x00};
        unsigned char answer[10] = {};
        status = oceanic_vtpro_transfer(device, command, sizeof(command), answer, sizeof(answer));
        if (status != QV_STATUS_SUCCESS)
            return status;
        if (!nibbles_match(answer, 8)) {
            QV_ERROR(device->context, "Unexpected answer checksum.");
            return QV_STATUS_PROTOCOL;
        }
        if (answer[9] != OCEANIC_VTPRO_END) {
            QV_ERROR(device->context, "Unexpected answer byte.");
            return QV_STATUS_PROTOCOL;
        }
        std::memcpy(data + half * 8, answer, 8);
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

const oceanic_version_t *oceanic_vtpro_versions()
{
    return versions.data();
}

// Returns nullptr for any number past the three layouts.
const oceanic_layout_t *oceanic_vtpro_layout(unsigned int number)
{
    if (number >= layouts.size())
        return nullptr;
    return &layouts[number];
}

qv_status_t oceanic_vtpro_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                      unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // qv_device_ptr owns the device until release, so every failing step frees it and leaves *out
    // at nullptr.
    qv_device_ptr<oceanic_vtpro_device_t> device(
        qv_device_allocate<oceanic_vtpro_device_t>(context, &oceanic_vtpro_device_vtable.base));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    oceanic_common_device_init(device.get());
    device->pages_per_read = PAGES_PER_READ;
    device->iostream = stream;
    // Only this model number selects the Aeris path; any other value, valid or not, opens a VT Pro
    // family device that is identified by its version page.
    device->aeris = model == OCEANIC_VTPRO_MODEL_AERIS500AI;

    // The last argument is 1000 for the Aeris and 100 for the others; oceanic_common_setup_line
    // decides what it does.
    qv_status_t status = oceanic_common_setup_line(context, stream, 9600, TIMEOUT, device->aeris ? 1000 : 100);
    if (status != QV_STATUS_SUCCESS)
        return status;

    status = oceanic_vtpro_init(device.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The version read also enters download mode, and calibration follows it.
    status = read_version(device.get(), device->version.data());
    if (status != QV_STATUS_SUCCESS)
        return status;
    QV_HEXDUMP(context, QV_LOGLEVEL_INFO, "Version", device->version.data(), PAGESIZE);

    status = oceanic_vtpro_calibrate(device.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The Aeris skips matching, since its version page is all zero.
    if (device->aeris) {
        device->model = OCEANIC_VTPRO_MODEL_AERIS500AI;
        device->layout = AERIS;
    } else {
        unsigned int firmware = 0;
        const oceanic_version_t *version =
            oceanic_common_match_version(device->version.data(), versions.data(), versions.size(), &firmware);
        if (version != nullptr) {
            device->firmware = firmware;
            device->model = version->model;
            device->layout = version->layout;
        } else {
            QV_WARNING(context, "Unsupported device detected!");
            device->model = 0;
            // An unknown device downloads with the VT Pro layout under model 0.
            device->layout = VTPRO;
        }
    }

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_vtpro_transfer(qv_device_t *abstract, const unsigned char command[], size_t csize,
                                   unsigned char answer[], size_t asize)
{
    oceanic_vtpro_device_t *device = vtpro(abstract);

    qv_status_t status = QV_STATUS_SUCCESS;
    // Cancellation is checked before each attempt.
    for (unsigned int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;

        status = qv_iostream_write(device->iostream, command, csize, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to send the command.");
            return status;
        }

        unsigned char ack = 0;
        status = qv_iostream_read(device->iostream, &ack, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
        } else if (ack != OCEANIC_VTPRO_ACK) {
            QV_ERROR(abstract->context, "Unexpected answer start byte(s).");
            status = QV_STATUS_PROTOCOL;
        }

        if (status == QV_STATUS_SUCCESS)
            break;
        // A write error has already returned; a timeout or a wrong acknowledge starts the next
        // attempt straight away, and any other read error returns.
        if (status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL)
            return status;
    }
    // After three failed attempts the loop ends holding the last failure's status.
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The answer is read whole and not checked here; callers test its checksum or end byte, and
    // page reads carry no end byte at all.
    if (asize != 0) {
        status = qv_iostream_read(device->iostream, answer, asize, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
            return status;
        }
    }
    return QV_STATUS_SUCCESS;
}

// Entry indexes run modulo 256, first and last inclusive: first 250 and last 3 give ((3 + 256 -
// 250) & 0xFF) + 1 = 10; first equal to last gives 1, and last one below first gives 256.
unsigned int oceanic_aeris500ai_logbook_count(unsigned int first, unsigned int last)
{
    return ((last + 0x100 - first) & 0xFF) + 1;
}

qv_status_t oceanic_aeris500ai_device_pointers(qv_device_t *abstract, qv_event_progress_t *progress,
                                               unsigned int *rb_logbook_begin, unsigned int *rb_logbook_end,
                                               unsigned int *rb_profile_begin, unsigned int *rb_profile_end)
{
    oceanic_vtpro_device_t *device = vtpro(abstract);
    if (!device->aeris)
        return oceanic_common_device_pointers(abstract, progress, rb_logbook_begin, rb_logbook_end,
                                              rb_profile_begin, rb_profile_end);

    assert(rb_logbook_begin != nullptr && rb_logbook_end != nullptr);
    assert(rb_profile_begin != nullptr && rb_profile_end != nullptr);
    assert(device->layout != nullptr);

    // The Aeris keeps its pointers in one page at the layout's pointers_address, read through
    // qv_device_read and so through oceanic_vtpro_device_read.
    unsigned char pointers[PAGESIZE] = {};
    qv_status_t status = qv_device_read(abstract, device->layout->pointers_address, pointers, sizeof(pointers));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the memory page.");
        return status;
    }

    // The extra page is added to both the maximum and the current progress.
    if (progress != nullptr) {
        progress->current += PAGESIZE;
        progress->maximum += PAGESIZE;
        qv_device_event(abstract, QV_EVENT_PROGRESS, progress);
    }

    // Entry indexes for the logbook, page numbers for the profiles.
    *rb_logbook_begin = pointers[2];
    *rb_logbook_end = pointers[3];
    *rb_profile_begin = PAGESIZE * qv_array_uint16_le(pointers + 4);
    *rb_profile_end = PAGESIZE * qv_array_uint16_le(pointers + 6);
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_aeris500ai_device_logbook(qv_device_t *abstract, qv_event_progress_t *progress,
                                              qv_buffer_t *logbook, unsigned int first, unsigned int last)
{
    oceanic_vtpro_device_t *device = vtpro(abstract);
    if (!device->aeris)
        return oceanic_common_device_logbook(abstract, progress, logbook, first, last);

    // Unlike the pointers call, the Aeris logbook path requires a progress record.
    assert(progress != nullptr);
    assert(logbook != nullptr);

    if (!qv_buffer_clear(logbook))
        return QV_STATUS_NOMEMORY;

    // The indexes count round: a run that passes index 255 goes on at 0.
    const unsigned int n = oceanic_aeris500ai_logbook_count(first, last);

    progress->maximum += ENTRY_SIZE * n;
    qv_device_event(abstract, QV_EVENT_PROGRESS, progress);

    // At most 256 entries, so at most 2048 bytes are reserved.
    if (!qv_buffer_reserve(logbook, ENTRY_SIZE * n))
        return QV_STATUS_NOMEMORY;

    // Only the low byte of each index is sent.
    const unsigned char command[4] = {CMD_LOGBOOK, static_cast<unsigned char>(first & 0xFF),
                                      static_cast<unsigned char>(last & 0xFF), 0x00};
    // With asize 0 the transfer checks only the acknowledge; the entries then stream in as n
    // answers of 9 bytes, read directly from the stream below.
    qv_status_t status = oceanic_vtpro_transfer(abstract, command, sizeof(command), nullptr, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the logbook index command.");
        return status;
    }

    // Oldest entry first; the fingerprint drops itself and all before it.
    for (unsigned int i = 0; i < n; ++i) {
        unsigned char answer[ENTRY_SIZE + 1] = {};
        // 8 entry bytes followed by their nibble checksum.
        status = qv_iostream_read(device->iostream, answer, sizeof(answer), nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
            return status;
        }
        if (!nibbles_match(answer, ENTRY_SIZE)) {
            QV_ERROR(abstract->context, "Unexpected answer checksum.");
            return QV_STATUS_PROTOCOL;
        }

        progress->current += ENTRY_SIZE;
        qv_device_event(abstract, QV_EVENT_PROGRESS, progress);

        // An all-0xFF entry counts in the progress but is left out of the buffer.
        if (qv_array_isequal(answer, ENTRY_SIZE, 0xFF)) {
            QV_WARNING(abstract->context, "Uninitialized logbook entries detected!");
            continue;
        }

        if (std::memcmp(answer, device->fingerprint.data(), ENTRY_SIZE) == 0) {
            qv_buffer_clear(logbook);
            continue;
        }

        if (!qv_buffer_append(logbook, answer, ENTRY_SIZE))
            return QV_STATUS_NOMEMORY;
    }

    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t oceanic_vtpro_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size)
{
    // The same whole-page rule as the Veo 250 read.
    if (address % PAGESIZE != 0 || size % PAGESIZE != 0)
        return QV_STATUS_INVALIDARGS;

    size_t nbytes = 0;
    while (nbytes < size) {
        const unsigned int npages = static_cast<unsigned int>(std::min<size_t>((size - nbytes) / PAGESIZE,
                                                                               PAGES_PER_READ));
        // Example: address 0x440 and size 0x40 give one command {0x34, 0x00, 0x44, 0x00, 0x47,
        // 0x00} for pages 0x44 to 0x47, with a 68-byte answer.
        const unsigned int first = (address + static_cast<unsigned int>(nbytes)) / PAGESIZE;
        const unsigned int last = first + npages - 1;
        if (last > 0xFFFF) {
            QV_ERROR(abstract->context, "Invalid address range (0x%x, %zu bytes).", address, size);
            return QV_STATUS_INVALIDARGS;
        }

        const unsigned char command[6] = {CMD_READ,
                                          static_cast<unsigned char>((first >> 8) & 0xFF),
                                          static_cast<unsigned char>(first & 0xFF),
                                          static_cast<unsigned char>((last >> 8) & 0xFF),
                                          static_cast<unsigned char>(last & 0xFF),
                                          0x00};
        // Four pages of 16 bytes plus one checksum each; no end byte follows a page read.
        unsigned char answer[(PAGESIZE + 1) * PAGES_PER_READ] = {};
        qv_status_t status = oceanic_vtpro_transfer(abstract, command, sizeof(command), answer,
                                                    (PAGESIZE + 1) * npages);
        if (status != QV_STATUS_SUCCESS)
            return status;

        for (unsigned int i = 0; i < npages; ++i) {
            const unsigned char *page = answer + i * (PAGESIZE + 1);
            if (qv_checksum_add_u8(page, PAGESIZE, 0x00) != page[PAGESIZE]) {
                QV_ERROR(abstract->context, "Unexpected answer checksum.");
                return QV_STATUS_PROTOCOL;
            }
            std::memcpy(data + nbytes, page, PAGESIZE);
            nbytes += PAGESIZE;
        }
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_vtpro_quit(qv_device_t *abstract)
{
    unsigned char answer = 0;
    // Acknowledged and answered by one byte, which must be OCEANIC_VTPRO_END.
    qv_status_t status = oceanic_vtpro_transfer(abstract, CMD_QUIT, sizeof(CMD_QUIT), &answer, 1);
    if (status != QV_STATUS_SUCCESS)
        return status;
    if (answer != OCEANIC_VTPRO_END) {
        QV_ERROR(abstract->context, "Unexpected answer byte(s).");
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_vtpro_device_close(qv_device_t *abstract)
{
    return oceanic_vtpro_quit(abstract);
}

} // namespace

extern "C" {

qv_status_t oceanic_vtpro_device_keepalive(qv_device_t *device)
{
    if (!qv_device_isinstance(device, &oceanic_vtpro_device_vtable.base))
        return QV_STATUS_INVALIDARGS;

    unsigned char answer = 0;
    qv_status_t status = oceanic_vtpro_transfer(device, CMD_KEEPALIVE, sizeof(CMD_KEEPALIVE), &answer, 1);
    if (status != QV_STATUS_SUCCESS)
        return status;
    if (answer != OCEANIC_VTPRO_END) {
        QV_ERROR(device->context, "Unexpected answer byte(s).");
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t oceanic_vtpro_device_version(qv_device_t *device, unsigned char data[], unsigned int size)
{
    if (!qv_device_isinstance(device, &oceanic_vtpro_device_vtable.base))
        return QV_STATUS_INVALIDARGS;
    if (data == nullptr || size < PAGESIZE)
        return QV_STATUS_INVALIDARGS;
    // Asks the device again: on the Aeris this enters download mode and returns 16 zero bytes, and
    // on the others it repeats both identity reads.
    return read_version(vtpro(device), data);
}
}
