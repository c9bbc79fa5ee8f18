/*
 * Drives the OSTC 3 family and the Frog over a byte stream, wrapping it in a packet stream when
 * the transport is Bluetooth Low Energy. Every operation first calls hw_ostc3_device_init, which
 * moves the device from OPEN into download or service mode once and identifies the hardware and
 * firmware on first use. hw_ostc3_transfer then carries each command with its echo, payload,
 * answer and closing ready byte. The dive download reads the logbook, walks it back from the
 * newest dive to the stored fingerprint and fetches each profile; flash reads, writes, dumps and
 * firmware updates run in service mode. Closing sends the exit command only when download or
 * service mode was entered.
 */
#include "backends/hw/hw_ostc3.h"

#include <libquivelmarine/buffer.h>

#include "core/aes.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"
#include "io/packet.h"


#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Session mode kept in the device's state field: OPEN until the first command, then download or
// service mode as set by hw_ostc3_device_init. That function accepts only OPEN to either mode, or
// service mode standing in for download; anything else, including any request after REBOOTING, is
// rejected.
enum hw_ostc3_state_t {
    OPEN = 0,
    DOWNLOAD = 1,
    SERVICE = 2,
    REBOOTING = 3, // after a firmware update: nothing more is sent
};

// Packet sizes over Bluetooth Low Energy.
constexpr size_t BLE_RECEIVE_SIZE = 244;
// Passed to qv_packet_open as the receive and send packet sizes when the stream's transport is
// BLE.
constexpr size_t BLE_SEND_SIZE = 20;

// Logbook.
constexpr unsigned int NENTRIES = 256;
// A full logbook entry takes 256 bytes and a compact one 16, one entry per dive slot, so 256 slots
// give 65536 and 4096 bytes.
constexpr unsigned int ENTRY_FULL = 256;
constexpr unsigned int ENTRY_COMPACT = 16;
constexpr unsigned int LOGBOOK_FULL = NENTRIES * ENTRY_FULL;       // 64 KiB
constexpr unsigned int LOGBOOK_COMPACT = NENTRIES * ENTRY_COMPACT; // 4 KiB
// Every dive answer starts with a 256-byte header in the full logbook layout; hw_ostc3_transfer
// refuses a dive command with a smaller output buffer.
constexpr unsigned int DIVE_HEADER = 256;

// The Frog keeps its profiles in a 2 MiB ring.
constexpr unsigned int FROG_RING_SIZE = 0x200000;

// Answer and text sizes of the identity, hardware, display, custom text and configuration
// commands; the Frog's are shorter, and the public calls check or pad to the size for the variant.
constexpr unsigned int VERSION_SIZE = 64;
constexpr unsigned int VERSION_SIZE_FROG = 17;
constexpr unsigned int HARDWARE_SIZE = 5;
constexpr unsigned int DISPLAY_SIZE = 16;
constexpr unsigned int DISPLAY_SIZE_FROG = 15;
constexpr unsigned int CUSTOMTEXT_SIZE = 60;
constexpr unsigned int CUSTOMTEXT_SIZE_FROG = 13;
constexpr unsigned int CONFIG_SIZE = 4;

// Provisional progress maximum, used until the logbook is read and the real total is known.
constexpr unsigned int MAX_PROGRESS = 0x400000;

// Deleter that lets a unique_ptr close the packet stream created over BLE.
struct iostream_closer {
    void operator()(qv_iostream_t *stream) const { qv_iostream_close(stream); }
};

// Per-connection state. hardware, feature, model, serial and firmware are filled once by
// hw_ostc3_device_init; hardware stays -1 until then and marks the device as not yet identified.
struct hw_ostc3_device_t : qv_device_t {
    // Either the caller's stream or, over BLE, the packet stream owned below; all traffic goes
    // through this pointer.
    qv_iostream_t *iostream = nullptr;                            // the stream in use
    // Released and closed in hw_ostc3_device_close; the caller's stream itself is not closed in
    // this file.
    std::unique_ptr<qv_iostream_t, iostream_closer> packet;       // over BLE: owned
    unsigned int variant = HW_OSTC3_VARIANT_OSTC3;
    // -1 until the first hardware query; is_ostc4 compares it, so OSTC 4 checks only mean
    // something after hw_ostc3_device_init.
    int hardware = -1;
    unsigned int feature = 0;
    unsigned int model = 0;
    unsigned int serial = 0;
    unsigned int firmware = 0;
    // Set through set_fingerprint; the download stops at the first logbook entry whose bytes at
    // the layout's fp_offset match it.
    std::array<unsigned char, HW_OSTC3_FINGERPRINT_SIZE> fingerprint = {};
    hw_ostc3_state_t state = OPEN;
};

// Entry points referenced by the vtable below.
qv_status_t hw_ostc3_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size);
qv_status_t hw_ostc3_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size);
qv_status_t hw_ostc3_device_write(qv_device_t *abstract, unsigned int address, const unsigned char *data,
                                  size_t size);
qv_status_t hw_ostc3_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t hw_ostc3_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t hw_ostc3_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);
qv_status_t hw_ostc3_device_close(qv_device_t *abstract);

// One table for both variants: the Frog is told apart by its variant.
const qv_device_vtable_t hw_ostc3_device_vtable = {
    sizeof(hw_ostc3_device_t),
    QV_FAMILY_HW_OSTC3,
    hw_ostc3_device_set_fingerprint,
    hw_ostc3_device_read,
    hw_ostc3_device_write,
    hw_ostc3_device_dump,
    hw_ostc3_device_foreach,
    hw_ostc3_device_timesync,
    hw_ostc3_device_close,
};


// Unchecked downcast for the vtable entry points, which are only reached for devices built with
// this vtable; the public extra operations go through checked instead.
hw_ostc3_device_t *ostc3(qv_device_t *abstract)
{
    return static_cast<hw_ostc3_device_t *>(abstract);
}

bool is_frog(const hw_ostc3_device_t *device)
{
    return device->variant == HW_OSTC3_VARIANT_FROG;
}

// Compares the identified hardware word, so it returns false while hardware is still -1.
bool is_ostc4(const hw_ostc3_device_t *device)
{
    return device->hardware == static_cast<int>(HW_OSTC3_HARDWARE_OSTC4);
}

// Advances the progress by n bytes and reports it, clamped at the maximum so an overestimate never
// shows more than the maximum; a null progress is ignored. Example: current 4090, maximum 4096 and
// n 10 give 4096.
void progress_add(hw_ostc3_device_t *device, qv_event_progress_t *progress, size_t n)
{
    if (progress == nullptr)
        return;
    progress->current = static_cast<unsigned int>(std::min<size_t>(progress->current + n, progress->maximum));
    qv_device_event(device, QV_EVENT_PROGRESS, progress);
}

// Writes data in chunks, each counted in the progress.
qv_status_t write_chunks(hw_ostc3_device_t *device, qv_event_progress_t *progress, const unsigned char *data,
                         size_t size)
{
    // The OSTC 4 and 5 take input in 64-byte pieces, the others in 1024-byte ones; each piece is
    // counted as it is written, so command payloads add to the progress.
    const size_t chunk = is_ostc4(device) ? 64 : 1024;
    size_t nbytes = 0;
    while (nbytes < size) {
        const size_t len = std::min(chunk, size - nbytes);
        qv_status_t status = qv_iostream_write(device->iostream, data + nbytes, len, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to send the data packet.");
            return status;
        }
        progress_add(device, progress, len);
        nbytes += len;
    }
    return QV_STATUS_SUCCESS;
}

// Reads data in chunks of at most 1024 bytes, each counted in the progress.
qv_status_t read_chunks(hw_ostc3_device_t *device, qv_event_progress_t *progress, unsigned char *data,
                        size_t size, const char *message)
{
    size_t nbytes = 0;
    while (nbytes < size) {
        // Reads are split the same way so that long answers, such as the 64 KiB logbook, report
        // progress as they arrive.
        const size_t len = std::min<size_t>(1024, size - nbytes);
        qv_status_t status = qv_iostream_read(device->iostream, data + nbytes, len, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "%s", message);
            return status;
        }
        progress_add(device, progress, len);
        nbytes += len;
    }
    return QV_STATUS_SUCCESS;
}

// One command: the command byte and its echo, the input, the answer, and
// the ready byte that ends every exchange (except the exit command).
qv_status_t hw_ostc3_transfer(hw_ostc3_device_t *device, qv_event_progress_t *progress, unsigned char cmd,
                              const unsigned char input[], size_t isize, unsigned char output[], size_t osize,
                              size_t *actual, unsigned int delay)
{
    // The dive command reads the full header before the profile, so the output must hold at least
    // 256 bytes.
    if (cmd == HW_OSTC3_CMD_DIVE && osize < DIVE_HEADER)
        return QV_STATUS_INVALIDARGS;

    // Checked once per command, before anything is sent, so a cancelled download stops between
    // exchanges.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    // Service mode ends exchanges with its own ready byte, so the expected value follows the mode
    // in effect.
    const unsigned char ready = device->state == SERVICE ? HW_OSTC3_READY_SERVICE : HW_OSTC3_READY;

    qv_status_t status = qv_iostream_write(device->iostream, &cmd, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }

    // The Frog does not echo the init and logbook commands.
    if (!(is_frog(device) && (cmd == HW_OSTC3_CMD_INIT || cmd == HW_OSTC3_CMD_HEADER))) {
        unsigned char echo = 0;
        status = qv_iostream_read(device->iostream, &echo, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the echo.");
            return status;
        }
        // A ready byte in place of the echo means the device did not accept the command; callers
        // use QV_STATUS_UNSUPPORTED to fall back to an older command.
        if (echo == ready) {
            if (cmd == HW_OSTC3_CMD_INIT) {
                // The device is still in download mode (an earlier session
                // ended without the exit command), where it knows no 0xBB:
                // it is ready for the download's commands.
                QV_INFO(device->context, "The device is already in download mode.");
                if (actual != nullptr)
                    *actual = 0;
                return QV_STATUS_SUCCESS;
            }
            QV_ERROR(device->context, "Unsupported command.");
            return QV_STATUS_UNSUPPORTED;
        }
        if (echo != cmd) {
            QV_ERROR(device->context, "Unexpected echo.");
            return QV_STATUS_PROTOCOL;
        }
    }

    if (isize > 0) {
        if (cmd == HW_OSTC3_CMD_WRITE) {
            // The parameter number first: the device needs a moment to
            // prepare for the value.
            status = write_chunks(device, progress, input, 1);
            if (status != QV_STATUS_SUCCESS)
                return status;
            qv_iostream_sleep(device->iostream, 10);
            status = write_chunks(device, progress, input + 1, isize - 1);
        } else {
            status = write_chunks(device, progress, input, isize);
        }
        if (status != QV_STATUS_SUCCESS)
            return status;
    }

    // nbytes is what actual reports; it stays osize unless the empty-profile case below shortens
    // it.
    size_t nbytes = osize;
    if (osize > 0) {
        if (cmd == HW_OSTC3_CMD_DIVE) {
            status = read_chunks(device, progress, output, DIVE_HEADER, "Failed to receive the dive header.");
            if (status != QV_STATUS_SUCCESS)
                return status;

            // Bytes 9 to 11 of the dive header hold the 24-bit profile length.
            const unsigned int length = qv_array_uint24_le(output + 9);
            // An empty profile shows six zero bytes at offset 2 and a length field of 8, and the
            // device then sends only 5 bytes after the header. Example: osize 300 reads 256 + 5 =
            // 261 bytes, and the other 39 are added to the progress so the total planned for this
            // dive is still reached.
            if (!is_frog(device) && qv_array_isequal(output + 2, 6, 0x00) && length == 8 && osize > 261) {
                // An empty profile: the logbook promised more than the
                // device sends.
                status = read_chunks(device, progress, output + DIVE_HEADER, 5, "Failed to receive the dive profile.");
                if (status != QV_STATUS_SUCCESS)
                    return status;
                progress_add(device, progress, osize - 261);
                nbytes = 261;
            } else {
                status = read_chunks(device, progress, output + DIVE_HEADER, osize - DIVE_HEADER,
                                     "Failed to receive the dive profile.");
                if (status != QV_STATUS_SUCCESS)
                    return status;
            }
        } else {
            status = read_chunks(device, progress, output, osize, "Failed to receive the answer.");
            if (status != QV_STATUS_SUCCESS)
                return status;
        }
    }

    // After the answer and before the ready byte the stream is polled for up to delay
    // milliseconds, giving slow operations such as erasing and block writes time to finish.
    if (delay > 0)
        qv_iostream_poll(device->iostream, static_cast<int>(delay));

    if (cmd != HW_OSTC3_CMD_EXIT) {
        unsigned char answer = 0;
        status = qv_iostream_read(device->iostream, &answer, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the ready byte.");
            return status;
        }
        if (answer != ready) {
            QV_ERROR(device->context, "Unexpected ready byte.");
            return QV_STATUS_PROTOCOL;
        }
    }

    // Success reports the bytes stored, which only the empty-profile case makes smaller than
    // osize.
    if (actual != nullptr)
        *actual = nbytes;
    return QV_STATUS_SUCCESS;
}

// Enters download mode with the init command; the transfer also succeeds when the device answers
// with a ready byte, meaning it was already in download mode.
qv_status_t hw_ostc3_device_init_download(hw_ostc3_device_t *device)
{
    qv_status_t status = hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_INIT, nullptr, 0, nullptr, 0, nullptr, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc3_device_init_service(hw_ostc3_device_t *device)
{
    // Service mode is entered with a four-byte sequence whose echo, followed by the service ready
    // byte, must come back exactly; the Frog uses its own sequence and a two-byte answer.
    static const unsigned char command_ostc[] = {0xAA, 0xAB, 0xCD, 0xEF};
    static const unsigned char command_frog[] = {0xAA, 0xAA, 0xAB, 0xAC};
    static const unsigned char answer_ostc[] = {0x4B, 0xAB, 0xCD, 0xEF, HW_OSTC3_READY_SERVICE};
    static const unsigned char answer_frog[] = {0x4B, HW_OSTC3_READY_SERVICE};

    const bool frog = is_frog(device);
    const unsigned char *command = frog ? command_frog : command_ostc;
    const unsigned char *expected = frog ? answer_frog : answer_ostc;
    const size_t asize = frog ? sizeof(answer_frog) : sizeof(answer_ostc);

    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    qv_status_t status = qv_iostream_write(device->iostream, command, 4, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }

    // Sized for the longer OSTC answer; the Frog fills only the first two bytes.
    unsigned char answer[5] = {};
    status = qv_iostream_read(device->iostream, answer, asize, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the answer.");
        return status;
    }

    if (std::memcmp(answer, expected, asize) != 0) {
        QV_ERROR(device->context, "Failed to verify the answer.");
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

// Settles the mode and identifies the device on first use.
qv_status_t hw_ostc3_device_init(hw_ostc3_device_t *device, hw_ostc3_state_t mode)
{
    qv_status_t status = QV_STATUS_SUCCESS;

    // Same mode does nothing, OPEN switches once, and service mode also serves download requests;
    // download to service and anything after REBOOTING are refused.
    if (device->state == mode) {
        // Nothing to do.
    } else if (device->state == OPEN) {
        status = mode == DOWNLOAD ? hw_ostc3_device_init_download(device) : hw_ostc3_device_init_service(device);
        if (status != QV_STATUS_SUCCESS)
            return status;
        // The state changes only after the device confirmed the mode, so a failed attempt can be
        // retried from OPEN.
        device->state = mode;
    } else if (device->state == SERVICE && mode == DOWNLOAD) {
        // The service mode serves the download requests too.
    } else {
        QV_ERROR(device->context, "Invalid mode transition (%u -> %u).", static_cast<unsigned int>(device->state),
                 static_cast<unsigned int>(mode));
        return QV_STATUS_INVALIDARGS;
    }

    // Identification runs once per connection; later calls return here.
    if (device->hardware != -1)
        return QV_STATUS_SUCCESS;

    unsigned char hardware[HARDWARE_SIZE] = {};
    bool fallback = false;
    // The 5-byte descriptor holds the hardware word, the feature word and the model byte. Without
    // that command the 1-byte one is tried and its value placed in byte 1, so the big-endian
    // hardware word equals it; if neither is known the descriptor stays zero.
    status = hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_HARDWARE2, nullptr, 0, hardware, sizeof(hardware),
                               nullptr, 0);
    if (status == QV_STATUS_UNSUPPORTED) {
        std::memset(hardware, 0, sizeof(hardware));
        status = hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_HARDWARE, nullptr, 0, hardware + 1, 1, nullptr, 0);
        fallback = true;
        if (status == QV_STATUS_UNSUPPORTED) {
            std::memset(hardware, 0, sizeof(hardware));
            status = QV_STATUS_SUCCESS;
        }
    }
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to read the hardware descriptor.");
        return status;
    }
    QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "Hardware", hardware, sizeof(hardware));

    unsigned char version[VERSION_SIZE] = {};
    // The identity answer is 64 bytes, 17 on the Frog; only its first four bytes are decoded here.
    const size_t vsize = is_frog(device) ? VERSION_SIZE_FROG : VERSION_SIZE;
    status = hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_IDENTITY, nullptr, 0, version, vsize, nullptr, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to read the version information.");
        return status;
    }
    QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "Version", version, vsize);

    device->hardware = static_cast<int>(qv_array_uint16_be(hardware + 0));
    device->feature = qv_array_uint16_be(hardware + 2);
    device->model = hardware[4];
    // Serial in bytes 0 and 1, little-endian; firmware in bytes 2 and 3, little-endian on the OSTC
    // 4 and 5 and big-endian on the rest.
    device->serial = qv_array_uint16_le(version + 0);
    if (is_ostc4(device)) {
        device->firmware = qv_array_uint16_le(version + 2);
        // When only the 1-byte hardware command worked on an OSTC 4 the descriptor had no model
        // byte, so a fixed model number is set.
        if (fallback)
            device->model = 0x43;
    } else {
        device->firmware = qv_array_uint16_be(version + 2);
    }

    QV_DEBUG(device->context, "Device: hardware=%04x, feature=%04x, model=%02x",
             static_cast<unsigned int>(device->hardware), device->feature, device->model);
    const unsigned int fw = device->firmware;
    if (is_ostc4(device)) {
        QV_DEBUG(device->context, "Device: serial=%u, firmware=%u (%u.%u.%u.%u)", device->serial, fw,
                 (fw >> 11) & 0x1F, (fw >> 6) & 0x1F, (fw >> 1) & 0x1F, fw & 0x01);
    } else {
        QV_DEBUG(device->context, "Device: serial=%u, firmware=%u (%u.%u)", device->serial, fw, (fw >> 8) & 0xFF,
                 fw & 0xFF);
    }

    return QV_STATUS_SUCCESS;
}

// The device of a public extra operation, or nullptr for any other.
hw_ostc3_device_t *checked(qv_device_t *abstract)
{
    // Returns nullptr for a device made with any other vtable, so the extra operations reject it
    // with QV_STATUS_INVALIDARGS.
    if (!qv_device_isinstance(abstract, &hw_ostc3_device_vtable))
        return nullptr;
    return ostc3(abstract);
}

qv_status_t hw_ostc3_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    // The stored bytes are compared with the logbook entries in hw_ostc3_device_foreach.
    return qv_device_fingerprint_set(ostc3(abstract)->fingerprint, data, size);
}

// Where a logbook entry keeps what the download needs.
struct layout_t {
    // Bytes per entry: 256 in the full logbook, 16 in the compact one.
    unsigned int entry_size;
    // Offset of the fingerprint bytes, compared with the stored fingerprint to stop the download.
    unsigned int fp_offset;
    // Offset of the 16-bit little-endian dive number used to find the newest dive.
    unsigned int number_offset;
    // Offset of the byte that must equal byte 8 of the downloaded dive header.
    unsigned int check_offset;
};

constexpr layout_t layout_ostc_full = {ENTRY_FULL, 12, 80, 8};
constexpr layout_t layout_frog_full = {ENTRY_FULL, 9, 52, 8};
// The compact entry packs its fields closer, so the profile check compares its bytes at 3 and 13
// with the downloaded header's bytes at 12 and at the full number offset.
constexpr layout_t layout_ostc_compact = {ENTRY_COMPACT, 3, 13, 15};

qv_status_t hw_ostc3_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    hw_ostc3_device_t *device = ostc3(abstract);
    const bool frog = is_frog(device);

    // Reported at zero before init so the application sees the download start while the mode
    // switch and identification run.
    qv_event_progress_t progress = {0, MAX_PROGRESS};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_status_t status = hw_ostc3_device_init(device, DOWNLOAD);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Model, firmware and serial come from the identification inside hw_ostc3_device_init.
    qv_event_devinfo_t devinfo = {};
    devinfo.model = device->model;
    devinfo.firmware = device->firmware;
    devinfo.serial = device->serial;
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    // Sized for the full logbook, which also holds the compact one.
    std::unique_ptr<unsigned char[]> header(new (std::nothrow) unsigned char[LOGBOOK_FULL]);
    if (header == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // The compact logbook first; older firmware only knows the full one.
    const layout_t *layout = nullptr;
    unsigned int logbook_size = 0;
    // Starting from UNSUPPORTED sends the Frog, which has no compact logbook, straight to the full
    // one; the OSTC falls back to it only when the compact command is refused.
    status = QV_STATUS_UNSUPPORTED;
    if (!frog) {
        layout = &layout_ostc_compact;
        logbook_size = LOGBOOK_COMPACT;
        status = hw_ostc3_transfer(device, &progress, HW_OSTC3_CMD_COMPACT, nullptr, 0, header.get(), logbook_size,
                                   nullptr, 0);
    }
    if (status == QV_STATUS_UNSUPPORTED) {
        layout = frog ? &layout_frog_full : &layout_ostc_full;
        logbook_size = LOGBOOK_FULL;
        status = hw_ostc3_transfer(device, &progress, HW_OSTC3_CMD_HEADER, nullptr, 0, header.get(), logbook_size,
                                   nullptr, 0);
    }
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the header.");
        return status;
    }

    const unsigned int esize = layout->entry_size;
    auto entry_at = [&](unsigned int i) { return header.get() + i * esize; };
    // A slot filled with 0xFF bytes holds no dive.
    auto empty = [&](unsigned int i) { return qv_array_isequal(entry_at(i), esize, 0xFF) != 0; };

    // The newest dive.
    bool found = false;
    unsigned int latest = 0;
    unsigned int maximum = 0;
    // The OSTC 4 and 5 take the last non-empty slot as the newest; the others take the highest
    // dive number, the first slot found winning ties.
    for (unsigned int i = 0; i < NENTRIES; ++i) {
        if (empty(i))
            continue;
        if (is_ostc4(device)) {
            latest = i;
            found = true;
            continue;
        }
        const unsigned int number = qv_array_uint16_le(entry_at(i) + layout->number_offset);
        if (!found || number > maximum) {
            maximum = number;
            latest = i;
            found = true;
        }
    }

    // Every dive up to the fingerprint, newest first.
    std::vector<unsigned int> indices;
    std::vector<unsigned int> sizes;
    size_t total = 0;
    size_t largest = 0;
    unsigned int nempty = 0;
    if (found) {
        try {
            for (unsigned int n = 0; n < NENTRIES; ++n) {
                // Walks back from the newest slot with wraparound, visiting each slot once: latest
                // 2 gives 2, 1, 0, 255, 254 and so on.
                const unsigned int idx = (latest + NENTRIES - n) % NENTRIES;
                const unsigned char *entry = entry_at(idx);
                if (empty(idx)) {
                    // The OSTC 4 and 5 keep their newest dive in the last
                    // slot and leave the unused ones empty: one line for all.
                    if (is_ostc4(device))
                        ++nempty;
                    else
                        QV_WARNING(abstract->context, "Unexpected empty header found.");
                    continue;
                }

                unsigned int length = 0;
                if (frog) {
                    // Frog entries hold 24-bit begin and end pointers into the 2 MiB ring; a
                    // pointer outside it ends the download.
                    const unsigned int begin = qv_array_uint24_le(entry + 2);
                    const unsigned int end = qv_array_uint24_le(entry + 5);
                    if (begin >= FROG_RING_SIZE || end >= FROG_RING_SIZE) {
                        QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%06x 0x%06x).", begin,
                                 end);
                        return QV_STATUS_DATAFORMAT;
                    }
                    // Distance from begin to end across the ring plus 250 header bytes. Example:
                    // begin 0x1FFF00 and end 0x000100 give 0x200 = 512, so length 762.
                    length = (end + FROG_RING_SIZE - begin) % FROG_RING_SIZE + 250;
                } else if (esize == ENTRY_COMPACT) {
                    // The compact entry starts with the 24-bit profile length; 253 is added for
                    // the header.
                    length = qv_array_uint24_le(entry + 0) + 253;
                } else {
                    const unsigned int version = qv_array_uint16_be(entry + 48);
                    // The full entry's length at byte 9 gets 250 added when the 16-bit value at
                    // byte 48 is 92 or less, else 253. Example: 1000 with value 93 gives 1253.
                    length = qv_array_uint24_le(entry + 9) + (version <= 92 ? 250 : 253);
                }
                // Every dive answer carries the 256-byte header, so a length of 255 or less cannot
                // be read and ends the download.
                if (length <= 255) {
                    QV_ERROR(abstract->context, "Invalid profile length (%u bytes).", length);
                    return QV_STATUS_DATAFORMAT;
                }

                // The dive matching the stored fingerprint was downloaded before; it and
                // everything older are skipped.
                if (std::memcmp(entry + layout->fp_offset, device->fingerprint.data(), HW_OSTC3_FINGERPRINT_SIZE) ==
                    0)
                    break;

                // indices and sizes stay parallel: the slot of each dive and the bytes to request
                // for it.
                indices.push_back(idx);
                sizes.push_back(length);
                total += length;
                // largest sizes the single profile buffer reused for every dive.
                largest = std::max<size_t>(largest, length);
            }
        } catch (const std::bad_alloc &) {
            QV_ERROR(abstract->context, "Failed to allocate memory.");
            return QV_STATUS_NOMEMORY;
        }
    }

    if (nempty > 0)
        QV_WARNING(abstract->context, "Empty logbook entries skipped: %u.", nempty);

    // Each dive adds its length plus the one-byte dive number sent, on top of the logbook already
    // counted. Example: three dives of 3000 bytes in total after a compact logbook give 3 + 3000 +
    // 4096 = 7099.
    progress.maximum = static_cast<unsigned int>(indices.size() + total + logbook_size);
    // Lowering the maximum could leave current above it, so current is clamped.
    progress.current = std::min(progress.current, progress.maximum);
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // Reached with nothing new since the fingerprint, or with an empty logbook.
    if (indices.empty())
        return QV_STATUS_SUCCESS;

    std::unique_ptr<unsigned char[]> profile(new (std::nothrow) unsigned char[largest]);
    if (profile == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // The downloaded dive always carries the full header layout, so its fingerprint and number are
    // read at the full offsets even when the logbook was compact.
    const unsigned int fp_offset = frog ? layout_frog_full.fp_offset : layout_ostc_full.fp_offset;
    const unsigned int number_offset = frog ? layout_frog_full.number_offset : layout_ostc_full.number_offset;

    for (size_t i = 0; i < indices.size(); ++i) {
        const unsigned int idx = indices[i];
        const unsigned char *entry = entry_at(idx);
        unsigned char *data = profile.get();

        // The slot index, 0 to 255, is the dive's number on the wire.
        const unsigned char number = static_cast<unsigned char>(idx);
        size_t length = 0;
        status = hw_ostc3_transfer(device, &progress, HW_OSTC3_CMD_DIVE, &number, 1, data, sizes[i], &length, 0);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read the dive.");
            return status;
        }

        // The downloaded header must agree with its logbook entry: byte 8, then either the
        // fingerprint bytes and dive number (compact) or everything from the fingerprint offset to
        // the end of the 256-byte entry (full).
        bool match = data[8] == entry[layout->check_offset];
        if (esize == ENTRY_COMPACT) {
            match = match && std::memcmp(data + 12, entry + 3, 10) == 0 &&
                    qv_array_uint16_le(data + number_offset) == qv_array_uint16_le(entry + layout->number_offset);
        } else {
            match = match &&
                    std::memcmp(data + layout->fp_offset, entry + layout->fp_offset, ENTRY_FULL - layout->fp_offset) == 0;
        }
        if (!match) {
            QV_ERROR(abstract->context, "Unexpected profile header.");
            return QV_STATUS_DATAFORMAT;
        }

        // A profile must end in two 0xFD bytes; without them only the 256-byte header is passed
        // on.
        if (length < 258 || data[length - 2] != 0xFD || data[length - 1] != 0xFD) {
            QV_WARNING(abstract->context, "Invalid profile end marker detected!");
            length = DIVE_HEADER;
        } else if (!frog && length > 258) {
            // The profile starts with its own length; the OSTC 4 and 5 count
            // 3 bytes less there than in the header.
            const unsigned int delta = is_ostc4(device) ? 3 : 0;
            // Below 261 bytes there is no 24-bit length after the header to compare. Example on an
            // OSTC 4: a header length of 1000 at byte 9 needs 997 at byte 256.
            if (length < 261 || qv_array_uint24_le(data + DIVE_HEADER) + delta != qv_array_uint24_le(data + 9)) {
                QV_WARNING(abstract->context, "Invalid profile header detected.");
                length = DIVE_HEADER;
            }
        }

        // The callback gets the fingerprint from the downloaded header; returning false stops the
        // download with success.
        if (!callback(data, static_cast<unsigned int>(length), data + fp_offset, HW_OSTC3_FINGERPRINT_SIZE,
                      userdata))
            return QV_STATUS_SUCCESS;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc3_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    hw_ostc3_device_t *device = ostc3(abstract);

    // The year goes on the wire as one byte counted from 2000, so only 2000 to 2255 fit.
    if (datetime->year < 2000 || datetime->year > 2255) {
        QV_ERROR(abstract->context, "Invalid parameter specified.");
        return QV_STATUS_INVALIDARGS;
    }

    qv_status_t status = hw_ostc3_device_init(device, DOWNLOAD);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Field order on the wire: hour, minute, second, month, day, then year minus 2000.
    const unsigned char packet[6] = {
        static_cast<unsigned char>(datetime->hour),  static_cast<unsigned char>(datetime->minute),
        static_cast<unsigned char>(datetime->second), static_cast<unsigned char>(datetime->month),
        static_cast<unsigned char>(datetime->day),   static_cast<unsigned char>(datetime->year - 2000),
    };
    return hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_CLOCK, packet, sizeof(packet), nullptr, 0, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Flash memory (service mode)

qv_status_t check_flash_range(hw_ostc3_device_t *device, unsigned int address, size_t size)
{
    // Flash is read, erased and written in whole blocks, so both ends of the range must lie on
    // block boundaries.
    if (address % HW_OSTC3_FLASH_BLOCK != 0 || size % HW_OSTC3_FLASH_BLOCK != 0) {
        QV_ERROR(device->context, "Address or size not aligned to the page size!");
        return QV_STATUS_INVALIDARGS;
    }
    // Addresses travel as 24-bit numbers: a range beyond them would wrap.
    if (address > 0x1000000 || size > 0x1000000 - address) {
        QV_ERROR(device->context, "Invalid address range (0x%x, %zu bytes).", address, size);
        return QV_STATUS_INVALIDARGS;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t flash_read_block(hw_ostc3_device_t *device, unsigned int address, unsigned char *data)
{
    // Command: 24-bit big-endian start address, then 24-bit big-endian length, one block per
    // request.
    unsigned char command[6] = {};
    qv_array_uint24_be_set(command, address);
    qv_array_uint24_be_set(command + 3, HW_OSTC3_FLASH_BLOCK);
    return hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_FLASH_READ, command, sizeof(command), data,
                             HW_OSTC3_FLASH_BLOCK, nullptr, 0);
}

qv_status_t flash_erase(hw_ostc3_device_t *device, unsigned int address, unsigned int nblocks)
{
    unsigned char command[4] = {};
    qv_array_uint24_be_set(command, address);
    // The block count fits in one byte; hw_ostc3_device_write keeps it at 255 or less. The wait
    // before the ready byte is 25 ms per block, so 10 blocks give 250 ms.
    command[3] = static_cast<unsigned char>(nblocks);
    return hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_FLASH_ERASE, command, sizeof(command), nullptr, 0,
                             nullptr, nblocks * 25);
}

// Writes one 4096-byte block: older firmware takes it in one command, the
// others in 256-byte pages.
qv_status_t flash_write_block(hw_ostc3_device_t *device, qv_event_progress_t *progress, unsigned int address,
                              const unsigned char *data)
{
    const unsigned int fw = device->firmware;
    // In the major.minor form logged by identification, 776 is 3.8 and 2560 to 2623 are 10.0 to
    // 10.63; these firmware numbers take the whole block in one command with a 400 ms wait, the
    // others take 16 separate 256-byte pages.
    if (fw <= 776 || (fw >= 2560 && fw < 2624)) {
        std::vector<unsigned char> command(3 + HW_OSTC3_FLASH_BLOCK);
        qv_array_uint24_be_set(command.data(), address);
        std::memcpy(command.data() + 3, data, HW_OSTC3_FLASH_BLOCK);
        return hw_ostc3_transfer(device, progress, HW_OSTC3_CMD_FLASH_BLOCK, command.data(), command.size(), nullptr,
                                 0, nullptr, 400);
    }

    for (unsigned int page = 0; page < HW_OSTC3_FLASH_BLOCK / 256; ++page) {
        unsigned char command[3 + 256] = {};
        // Each page carries its own 24-bit address: page 3 of a block at 0x10000 goes to 0x10300.
        qv_array_uint24_be_set(command, address + page * 256);
        std::memcpy(command + 3, data + page * 256, 256);
        qv_status_t status = hw_ostc3_transfer(device, progress, HW_OSTC3_CMD_FLASH_PAGE, command, sizeof(command),
                                               nullptr, 0, nullptr, 0);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc3_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size)
{
    hw_ostc3_device_t *device = ostc3(abstract);

    // The range is checked before the mode switch, so bad arguments leave the device's mode as it
    // was.
    qv_status_t status = check_flash_range(device, address, size);
    if (status != QV_STATUS_SUCCESS)
        return status;

    status = hw_ostc3_device_init(device, SERVICE);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // The OSTC 4 and 5 get no flash access here; this is known only after init identified the
    // hardware, so the device is left in service mode.
    if (is_ostc4(device))
        return QV_STATUS_UNSUPPORTED;

    // One block per request, written straight into the caller's buffer, which must hold size
    // bytes.
    for (size_t nbytes = 0; nbytes < size; nbytes += HW_OSTC3_FLASH_BLOCK) {
        status = flash_read_block(device, address + static_cast<unsigned int>(nbytes), data + nbytes);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read block.");
            return status;
        }
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc3_device_write(qv_device_t *abstract, unsigned int address, const unsigned char *data,
                                  size_t size)
{
    hw_ostc3_device_t *device = ostc3(abstract);

    qv_status_t status = check_flash_range(device, address, size);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // An empty range passes the alignment check and returns before any mode change.
    if (size == 0)
        return QV_STATUS_SUCCESS;
    // The erase command counts blocks in one byte.
    if (size / HW_OSTC3_FLASH_BLOCK > 255) {
        QV_ERROR(abstract->context, "Invalid address range (0x%x, %zu bytes).", address, size);
        return QV_STATUS_INVALIDARGS;
    }

    status = hw_ostc3_device_init(device, SERVICE);
    if (status != QV_STATUS_SUCCESS)
        return status;
    if (is_ostc4(device))
        return QV_STATUS_UNSUPPORTED;

    // All blocks are erased in one command before any is written; the 255 limit above keeps the
    // count within the erase command's byte.
    const unsigned int nblocks = static_cast<unsigned int>(size / HW_OSTC3_FLASH_BLOCK);
    status = flash_erase(device, address, nblocks);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to erase blocks.");
        return status;
    }

    for (unsigned int i = 0; i < nblocks; ++i) {
        status = flash_write_block(device, nullptr, address + i * HW_OSTC3_FLASH_BLOCK,
                                   data + i * HW_OSTC3_FLASH_BLOCK);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to write block.");
            return status;
        }
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc3_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    hw_ostc3_device_t *device = ostc3(abstract);

    // Progress counts bytes of flash; each block read adds its size.
    qv_event_progress_t progress = {0, HW_OSTC3_FLASH_SIZE};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_status_t status = hw_ostc3_device_init(device, SERVICE);
    if (status != QV_STATUS_SUCCESS)
        return status;
    if (is_ostc4(device))
        return QV_STATUS_UNSUPPORTED;

    qv_event_devinfo_t devinfo = {};
    devinfo.model = device->model;
    devinfo.firmware = device->firmware;
    devinfo.serial = device->serial;
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    // The buffer is resized to the whole flash and filled in place, block by block.
    if (!qv_buffer_resize(buffer, HW_OSTC3_FLASH_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    unsigned char *data = qv_buffer_get_data(buffer);
    for (unsigned int address = 0; address < HW_OSTC3_FLASH_SIZE; address += HW_OSTC3_FLASH_BLOCK) {
        status = flash_read_block(device, address, data + address);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read block.");
            return status;
        }
        progress_add(device, &progress, HW_OSTC3_FLASH_BLOCK);
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc3_device_close(qv_device_t *abstract)
{
    hw_ostc3_device_t *device = ostc3(abstract);
    qv_status_t result = QV_STATUS_SUCCESS;

    // Exit is sent only in an entered mode; while OPEN or after a firmware update (REBOOTING) the
    // device gets nothing.
    if (device->state == DOWNLOAD || device->state == SERVICE) {
        qv_status_t status =
            hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_EXIT, nullptr, 0, nullptr, 0, nullptr, 0);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to send the command.");
            result = status;
        }
    }

    if (device->packet != nullptr) {
        // release hands the packet stream to qv_iostream_close so the deleter does not close it
        // again; the first error seen is the one returned.
        qv_status_t status = qv_iostream_close(device->packet.release());
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to close the packet stream.");
            if (result == QV_STATUS_SUCCESS)
                result = status;
        }
    }
    return result;
}

// A text padded with spaces to size characters.
qv_status_t padded_text(hw_ostc3_device_t *device, const char *text, unsigned int size, unsigned char *out)
{
    // A null text counts as empty and becomes all spaces; a text of exactly size characters is
    // sent unpadded, a longer one is refused.
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    if (length > size) {
        QV_ERROR(device->context, "Invalid parameter specified.");
        return QV_STATUS_INVALIDARGS;
    }
    std::memset(out, ' ', size);
    if (length > 0)
        std::memcpy(out, text, length);
    return QV_STATUS_SUCCESS;
}

// Shows a text on the device (the display and the custom text commands):
// the text padded with spaces to size characters, sent in download mode.
qv_status_t send_text(hw_ostc3_device_t *device, unsigned char cmd, const char *text, unsigned int size)
{
    // One packet of the largest size serves every text command and variant.
    static_assert(DISPLAY_SIZE <= CUSTOMTEXT_SIZE && DISPLAY_SIZE_FROG <= DISPLAY_SIZE &&
                  CUSTOMTEXT_SIZE_FROG <= CUSTOMTEXT_SIZE);
    assert(size <= CUSTOMTEXT_SIZE);
    unsigned char packet[CUSTOMTEXT_SIZE] = {};
    // The text is checked before the mode switch, so a text that is too long leaves the device
    // untouched.
    qv_status_t status = padded_text(device, text, size, packet);
    if (status != QV_STATUS_SUCCESS)
        return status;
    status = hw_ostc3_device_init(device, DOWNLOAD);
    if (status != QV_STATUS_SUCCESS)
        return status;
    return hw_ostc3_transfer(device, nullptr, cmd, packet, size, nullptr, 0, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Firmware update

struct file_closer {
    // Closes the firmware file on every return path.
    void operator()(FILE *file) const { std::fclose(file); }
};

// Reads one record ':' + 24-bit address + n data bytes, all hexadecimal,
// skipping the line ends before it; the address must be the one expected.
qv_status_t hw_ostc3_firmware_readline(qv_context_t *context, FILE *file, unsigned int address, unsigned char *data,
                                       size_t size)
{
    int c;
    // Line ends between records are skipped, whether CR, LF or both.
    do {
        c = std::fgetc(file);
    } while (c == '\r' || c == '\n');
    if (c == EOF) {
        QV_ERROR(context, "Failed to read the start code.");
        return QV_STATUS_IO;
    }
    if (c != ':') {
        QV_ERROR(context, "Unexpected character (0x%02x).", static_cast<unsigned int>(c));
        return QV_STATUS_DATAFORMAT;
    }

    // The buffer holds at most 16 data bytes after the 3 address bytes, as hex text; a larger size
    // is refused as a read failure.
    unsigned char text[2 * (3 + 16)] = {};
    const size_t nchars = 2 * (3 + size);
    if (nchars > sizeof(text) || std::fread(text, 1, nchars, file) != nchars) {
        QV_ERROR(context, "Failed to read the data.");
        return QV_STATUS_IO;
    }

    unsigned char bytes[3 + 16] = {};
    if (qv_array_hex2bin(text, nchars, bytes, 3 + size) != 0) {
        QV_ERROR(context, "Invalid hexadecimal character.");
        return QV_STATUS_DATAFORMAT;
    }

    // Records must come in order: the 24-bit address must be the one the caller expects.
    const unsigned int found = qv_array_uint24_be(bytes);
    if (found != address) {
        QV_ERROR(context, "Unexpected address (0x%06x, 0x%06x).", found, address);
        return QV_STATUS_DATAFORMAT;
    }
    std::memcpy(data, bytes + 3, size);
    return QV_STATUS_SUCCESS;
}

// Keys for the encrypted firmware files; hw_ostc3_firmware_readfile3 picks one by variant.
constexpr unsigned char key_ostc3[16] = {0x5A, 0x1C, 0x3E, 0x7F, 0x90, 0x2B, 0x4D, 0x6E,
                                         0x8A, 0x0C, 0x1F, 0x3B, 0x5D, 0x7E, 0x9A, 0x2C};
constexpr unsigned char key_frog[16] = {0xC2, 0xA9, 0xE7, 0xD5, 0xB3, 0xF1, 0xC0, 0xA8,
                                        0xE6, 0xD4, 0xB2, 0x90, 0x7F, 0x3E, 0x1C, 0x5A};

// Reads and decrypts the firmware file into image (size bytes) and checks it.
qv_status_t hw_ostc3_firmware_readfile3(qv_context_t *context, FILE *file, bool frog, unsigned char *image,
                                        size_t size, uint32_t *checksum)
{
    // The first record, at address 0, holds the 16-byte initialisation vector.
    unsigned char iv[16] = {};
    qv_status_t status = hw_ostc3_firmware_readline(context, file, 0, iv, sizeof(iv));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to parse header.");
        return status;
    }

    std::vector<unsigned char> encrypted(size);
    // Data records follow at offset + 16, since the vector takes the first 16: the record for
    // image bytes 32 to 47 carries address 48.
    for (size_t offset = 0; offset < size; offset += 16) {
        status = hw_ostc3_firmware_readline(context, file, static_cast<unsigned int>(offset + 16),
                                            encrypted.data() + offset, 16);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to parse file data.");
            return status;
        }
    }

    unsigned char tail[4] = {};
    // The tail record after the data holds the checksum of the decrypted image, little-endian.
    status = hw_ostc3_firmware_readline(context, file, static_cast<unsigned int>(size + 16), tail, sizeof(tail));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to parse file tail.");
        return status;
    }

    // Cipher feedback with 128-bit segments: each record is decrypted with
    // the encryption of the record before it (of the vector for the first).
    qv_aes128_cfb_decrypt(frog ? key_frog : key_ostc3, iv, encrypted.data(), image, size);

    // The checksum is taken over the decrypted image, so a wrong key or a corrupt record fails
    // here.
    const uint32_t expected = qv_array_uint32_le(tail);
    const uint32_t computed = hw_ostc3_firmware_checksum(image, size);
    if (expected != computed) {
        QV_ERROR(context, "Failed to verify file checksum.");
        return QV_STATUS_DATAFORMAT;
    }
    *checksum = computed;
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc3_firmware_upgrade(hw_ostc3_device_t *device, uint32_t checksum)
{
    // Command: the checksum little-endian, then one check byte. Starting from 0x55, each checksum
    // byte is XORed in and the result rotated left by one; checksum 1 gives 0xA8, 0x51, 0xA2 and
    // finally 0x45.
    unsigned char command[5] = {};
    qv_array_uint32_le_set(command, checksum);
    unsigned char c = 0x55;
    for (unsigned int i = 0; i < 4; ++i) {
        c ^= command[i];
        c = static_cast<unsigned char>((c << 1) | (c >> 7));
    }
    command[4] = c;

    qv_status_t status =
        hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_UPGRADE, command, sizeof(command), nullptr, 0, nullptr, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send flash firmware command");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc3_device_fwupdate3(hw_ostc3_device_t *device, const char *filename)
{
    qv_context_t *context = device->context;
    const bool frog = is_frog(device);
    const size_t size = frog ? HW_FROG_FIRMWARE_SIZE : HW_OSTC3_FIRMWARE_SIZE;
    // Rounded up to whole flash blocks, so erase, write and verify all work on complete blocks.
    const unsigned int nblocks = static_cast<unsigned int>((size + HW_OSTC3_FLASH_BLOCK - 1) / HW_OSTC3_FLASH_BLOCK);

    // Progress counts steps: reading the file, erasing, each block written, each block verified,
    // and starting the programming.
    qv_event_progress_t progress = {0, frog ? 61u : 63u};
    qv_device_event(device, QV_EVENT_PROGRESS, &progress);

    std::vector<unsigned char> image;
    try {
        // Filled with 0xFF so the bytes past the firmware size in the last block are written as
        // erased flash.
        image.assign(nblocks * HW_OSTC3_FLASH_BLOCK, 0xFF);
    } catch (const std::bad_alloc &) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    uint32_t checksum = 0;
    {
        // The file is closed when this block ends, before any flash traffic.
        std::unique_ptr<FILE, file_closer> file(std::fopen(filename, "rb"));
        if (file == nullptr) {
            QV_ERROR(context, "Failed to open the file.");
            return QV_STATUS_IO;
        }
        qv_status_t status;
        try {
            status = hw_ostc3_firmware_readfile3(context, file.get(), frog, image.data(), size, &checksum);
        } catch (const std::bad_alloc &) {
            QV_ERROR(context, "Failed to allocate memory.");
            status = QV_STATUS_NOMEMORY;
        }
        if (status != QV_STATUS_SUCCESS)
            return status;
    }

    progress_add(device, &progress, 1);

    // The display command needs download mode, which the service mode entered by
    // hw_ostc3_device_fwupdate serves; every text here fits the Frog's 15 characters.
    qv_status_t status = hw_ostc3_device_display(device, " Erasing FW...");
    if (status != QV_STATUS_SUCCESS)
        return status;
    // The whole firmware area is erased in one command, with the 25 ms per block wait.
    status = flash_erase(device, HW_OSTC3_FIRMWARE_ADDRESS, nblocks);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to erase old firmware");
        return status;
    }

    progress_add(device, &progress, 1);
    status = hw_ostc3_device_display(device, " Uploading...");
    if (status != QV_STATUS_SUCCESS)
        return status;

    char text[32];
    for (size_t offset = 0; offset < size; offset += HW_OSTC3_FLASH_BLOCK) {
        // Percent done before this block: offset 8192 in an image of 100000 bytes shows 8%.
        std::snprintf(text, sizeof(text), " Uploading %2u%%", static_cast<unsigned int>(offset * 100 / size));
        status = hw_ostc3_device_display(device, text);
        if (status != QV_STATUS_SUCCESS)
            return status;
        status = flash_write_block(device, nullptr, HW_OSTC3_FIRMWARE_ADDRESS + static_cast<unsigned int>(offset),
                                   image.data() + offset);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to write block to device");
            return status;
        }
        progress_add(device, &progress, 1);
    }

    status = hw_ostc3_device_display(device, " Verifying...");
    if (status != QV_STATUS_SUCCESS)
        return status;
    std::vector<unsigned char> block(HW_OSTC3_FLASH_BLOCK);
    // Each block is read back and compared with the decrypted image; a mismatch shows a message
    // and stops before programming is started.
    for (size_t offset = 0; offset < size; offset += HW_OSTC3_FLASH_BLOCK) {
        std::snprintf(text, sizeof(text), " Verifying %2u%%", static_cast<unsigned int>(offset * 100 / size));
        status = hw_ostc3_device_display(device, text);
        if (status != QV_STATUS_SUCCESS)
            return status;
        status = flash_read_block(device, HW_OSTC3_FIRMWARE_ADDRESS + static_cast<unsigned int>(offset), block.data());
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read block.");
            return status;
        }
        if (std::memcmp(block.data(), image.data() + offset, HW_OSTC3_FLASH_BLOCK) != 0) {
            QV_ERROR(context, "Failed verify.");
            hw_ostc3_device_display(device, " Verify FAILED");
            return QV_STATUS_PROTOCOL;
        }
        progress_add(device, &progress, 1);
    }

    status = hw_ostc3_device_display(device, " Programming...");
    if (status != QV_STATUS_SUCCESS)
        return status;
    // Only after every block verified does the device get the checksum and start programming.
    status = hw_ostc3_firmware_upgrade(device, checksum);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to start programming");
        return status;
    }
    // From here no further command reaches the device, including the exit on close.
    device->state = REBOOTING;
    progress_add(device, &progress, 1);
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc3_firmware_readfile4(qv_context_t *context, const char *filename, std::vector<unsigned char> &out)
{
    std::unique_ptr<FILE, file_closer> file(std::fopen(filename, "rb"));
    if (file == nullptr) {
        QV_ERROR(context, "Failed to open the file.");
        return QV_STATUS_IO;
    }
    try {
        // The whole file is read into memory in 4096-byte chunks.
        unsigned char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0)
            out.insert(out.end(), chunk, chunk + n);
    } catch (const std::bad_alloc &) {
        QV_ERROR(context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    // Tells a read error apart from the end of the file.
    if (std::ferror(file.get())) {
        QV_ERROR(context, "Failed to open the file.");
        return QV_STATUS_IO;
    }
    if (out.size() < 4) {
        QV_ERROR(context, "Invalid file size.");
        return QV_STATUS_DATAFORMAT;
    }
    // The last four bytes hold the checksum of everything before them, little-endian; they are
    // dropped from the returned content.
    const size_t size = out.size() - 4;
    if (qv_array_uint32_le(out.data() + size) != hw_ostc3_firmware_checksum(out.data(), size)) {
        QV_ERROR(context, "Failed to verify file checksum.");
        return QV_STATUS_DATAFORMAT;
    }
    out.resize(size);
    return QV_STATUS_SUCCESS;
}

qv_status_t hw_ostc3_device_fwupdate4(hw_ostc3_device_t *device, const char *filename)
{
    qv_context_t *context = device->context;

    std::vector<unsigned char> content;
    qv_status_t status = hw_ostc3_firmware_readfile4(context, filename, content);
    if (status != QV_STATUS_SUCCESS)
        return status;

    qv_event_progress_t progress = {0, static_cast<unsigned int>(content.size())};
    // An empty file leaves nothing to send.
    if (progress.maximum == 0)
        return QV_STATUS_SUCCESS;
    qv_device_event(device, QV_EVENT_PROGRESS, &progress);

    size_t offset = 0;
    // The content is a sequence of blocks, each starting with a 32-bit big-endian length and
    // spanning that length plus 20 bytes; fewer than 4 trailing bytes are ignored.
    while (content.size() - offset >= 4) {
        const size_t length = qv_array_uint32_be(content.data() + offset);
        // Both checks keep the whole block inside the content, written so the subtraction cannot
        // wrap. Example: 1000 bytes left and length 990 fail, since 20 more are needed.
        if (length > content.size() - offset || content.size() - offset - length < 20) {
            QV_ERROR(context, "Invalid block length (%zu bytes).", length);
            return QV_STATUS_DATAFORMAT;
        }
        const size_t bsize = length + 20;
        const unsigned char *block = content.data() + offset;
        // Byte 4 is the block type, asked about with the info command; bytes 12 to 15 hold the
        // version compared with its answer.
        const unsigned char type = block[4];

        unsigned char info[4] = {};
        status = hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_FWINFO, &type, 1, info, sizeof(info), nullptr, 0);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the firmware info.");
            return status;
        }

        // A block whose version matches the device's answer, or whose answer is all 0xFF, is not
        // sent but is still counted in the progress.
        if (std::memcmp(info, block + 12, 4) == 0 || qv_array_isequal(info, 4, 0xFF)) {
            progress_add(device, &progress, bsize);
        } else {
            // The wait before the ready byte grows with the block size, k milliseconds per 1000
            // bytes: a 100000-byte block of type 0xFF waits 5000 ms.
            const unsigned int k = type == 0xFF ? 50 : type == 0xFE ? 500 : 25;
            status = hw_ostc3_transfer(device, &progress, HW_OSTC3_CMD_UPLOAD, block, bsize, nullptr, 0, nullptr,
                                       static_cast<unsigned int>(bsize * k / 1000));
            if (status != QV_STATUS_SUCCESS)
                return status;
        }
        offset += bsize;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

// Two running 16-bit sums, the second adding up the first after each byte; bytes {1, 2} give a =
// 3, b = 4 and 0x00040003. Both firmware file formats are checked with it.
uint32_t hw_ostc3_firmware_checksum(const unsigned char *data, size_t size)
{
    uint32_t a = 0;
    uint32_t b = 0;
    for (size_t i = 0; i < size; ++i) {
        a = (a + data[i]) & 0xFFFF;
        b = (b + a) & 0xFFFF;
    }
    return b << 16 | a;
}

qv_status_t hw_ostc3_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                 unsigned int variant)
{
    // The variant must be one of the two known ones; *out is cleared before anything can fail, so
    // a failed open leaves it null.
    if (out == nullptr || stream == nullptr ||
        (variant != HW_OSTC3_VARIANT_OSTC3 && variant != HW_OSTC3_VARIANT_FROG))
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // Held by qv_device_ptr until the end, so an early return does not hand out a half-built
    // device.
    qv_device_ptr<hw_ostc3_device_t> device(
        qv_device_allocate<hw_ostc3_device_t>(context, &hw_ostc3_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    device->variant = variant;
    device->hardware = -1;
    device->iostream = stream;

    qv_status_t status;
    // Over Bluetooth Low Energy the stream is wrapped in a packet stream, and all traffic goes
    // through the wrapper.
    if (qv_iostream_get_transport(stream) == QV_TRANSPORT_BLE) {
        qv_iostream_t *packet = nullptr;
        status = qv_packet_open(&packet, context, stream, BLE_RECEIVE_SIZE, BLE_SEND_SIZE);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to create the packet stream.");
            return status;
        }
        device->packet.reset(packet);
        device->iostream = packet;
    }

    // 115200 baud, a 3000 ms timeout, a 300 ms settle and a purge of both directions before the
    // first command.
    const qv_line_setup_t setup = {.baudrate = 115200, .timeout_ms = 3000, .settle_ms = 300, .purge = QV_DIRECTION_ALL};
    status = QV_LINE_SETUP(context, device->iostream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The device starts OPEN; its first operation chooses the mode.
    device->state = OPEN;
    *out = device.release();
    return QV_STATUS_SUCCESS;
}

extern "C" {

qv_status_t hw_ostc3_device_version(qv_device_t *abstract, unsigned char data[], unsigned int size)
{
    hw_ostc3_device_t *device = checked(abstract);
    if (device == nullptr || data == nullptr)
        return QV_STATUS_INVALIDARGS;
    // The buffer size must match the variant's identity answer: 64 bytes, or 17 on the Frog.
    if (size != (is_frog(device) ? VERSION_SIZE_FROG : VERSION_SIZE)) {
        QV_ERROR(abstract->context, "Invalid parameter specified.");
        return QV_STATUS_INVALIDARGS;
    }
    qv_status_t status = hw_ostc3_device_init(device, DOWNLOAD);
    if (status != QV_STATUS_SUCCESS)
        return status;
    return hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_IDENTITY, nullptr, 0, data, size, nullptr, 0);
}

qv_status_t hw_ostc3_device_hardware(qv_device_t *abstract, unsigned char data[], unsigned int size)
{
    hw_ostc3_device_t *device = checked(abstract);
    if (device == nullptr || data == nullptr)
        return QV_STATUS_INVALIDARGS;
    // Size 5 asks for the full descriptor, size 1 for the single-byte one; nothing else is
    // accepted.
    if (size != HARDWARE_SIZE && size != 1) {
        QV_ERROR(abstract->context, "Invalid parameter specified.");
        return QV_STATUS_INVALIDARGS;
    }
    qv_status_t status = hw_ostc3_device_init(device, DOWNLOAD);
    if (status != QV_STATUS_SUCCESS)
        return status;
    const unsigned char cmd = size == HARDWARE_SIZE ? HW_OSTC3_CMD_HARDWARE2 : HW_OSTC3_CMD_HARDWARE;
    return hw_ostc3_transfer(device, nullptr, cmd, nullptr, 0, data, size, nullptr, 0);
}

qv_status_t hw_ostc3_device_display(qv_device_t *abstract, const char *text)
{
    hw_ostc3_device_t *device = checked(abstract);
    if (device == nullptr)
        return QV_STATUS_INVALIDARGS;
    // Display text of at most 16 characters, 15 on the Frog, padded with spaces.
    return send_text(device, HW_OSTC3_CMD_DISPLAY, text, is_frog(device) ? DISPLAY_SIZE_FROG : DISPLAY_SIZE);
}

qv_status_t hw_ostc3_device_customtext(qv_device_t *abstract, const char *text)
{
    hw_ostc3_device_t *device = checked(abstract);
    if (device == nullptr)
        return QV_STATUS_INVALIDARGS;
    // Custom text of at most 60 characters, 13 on the Frog, padded with spaces.
    return send_text(device, HW_OSTC3_CMD_CUSTOMTEXT, text,
                     is_frog(device) ? CUSTOMTEXT_SIZE_FROG : CUSTOMTEXT_SIZE);
}

qv_status_t hw_ostc3_device_config_read(qv_device_t *abstract, unsigned int config, unsigned char data[],
                                        unsigned int size)
{
    hw_ostc3_device_t *device = checked(abstract);
    if (device == nullptr || data == nullptr || config > 0xFF)
        return QV_STATUS_INVALIDARGS;
    // Init comes before the size check because telling an OSTC 4 or 5 apart needs the identified
    // hardware.
    qv_status_t status = hw_ostc3_device_init(device, DOWNLOAD);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // The OSTC 4 and 5 need exactly 4 bytes; the others accept up to 4.
    if (is_ostc4(device) ? size != CONFIG_SIZE : size > CONFIG_SIZE) {
        QV_ERROR(abstract->context, "Invalid parameter specified.");
        return QV_STATUS_INVALIDARGS;
    }
    const unsigned char parameter = static_cast<unsigned char>(config);
    return hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_READ, &parameter, 1, data, size, nullptr, 0);
}

qv_status_t hw_ostc3_device_config_write(qv_device_t *abstract, unsigned int config, const unsigned char data[],
                                         unsigned int size)
{
    hw_ostc3_device_t *device = checked(abstract);
    if (device == nullptr || (data == nullptr && size != 0) || config > 0xFF)
        return QV_STATUS_INVALIDARGS;
    qv_status_t status = hw_ostc3_device_init(device, DOWNLOAD);
    if (status != QV_STATUS_SUCCESS)
        return status;
    if (is_ostc4(device) ? size != CONFIG_SIZE : size > CONFIG_SIZE) {
        QV_ERROR(abstract->context, "Invalid parameter specified.");
        return QV_STATUS_INVALIDARGS;
    }
    // Parameter number first, then the value; hw_ostc3_transfer pauses 10 ms after the first byte
    // of a write.
    unsigned char packet[1 + CONFIG_SIZE] = {static_cast<unsigned char>(config)};
    if (size > 0)
        std::memcpy(packet + 1, data, size);
    return hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_WRITE, packet, size + 1, nullptr, 0, nullptr, 0);
}

qv_status_t hw_ostc3_device_config_reset(qv_device_t *abstract)
{
    hw_ostc3_device_t *device = checked(abstract);
    if (device == nullptr)
        return QV_STATUS_INVALIDARGS;
    qv_status_t status = hw_ostc3_device_init(device, DOWNLOAD);
    if (status != QV_STATUS_SUCCESS)
        return status;
    return hw_ostc3_transfer(device, nullptr, HW_OSTC3_CMD_RESET, nullptr, 0, nullptr, 0, nullptr, 0);
}

qv_status_t hw_ostc3_device_fwupdate(qv_device_t *abstract, const char *filename)
{
    hw_ostc3_device_t *device = checked(abstract);
    if (device == nullptr || filename == nullptr)
        return QV_STATUS_INVALIDARGS;
    // Firmware updates run in service mode; the hardware identified by init picks the file format.
    qv_status_t status = hw_ostc3_device_init(device, SERVICE);
    if (status != QV_STATUS_SUCCESS)
        return status;
    if (is_ostc4(device))
        return hw_ostc3_device_fwupdate4(device, filename);
    return hw_ostc3_device_fwupdate3(device, filename);
}

} // extern "C"
