/*
 * Drives the serial Cressi Edy family: opening sets up the line, identifies the model and picks
 * the memory layout and packet size. Every read goes through echoed command bytes, and the whole
 * exchange is retried on a timeout or a garbled answer. Dump reads the whole memory. Foreach reads
 * the logbook page, checks its ring pointers and sizes the newest dives that fit the profile ring
 * together. It then reads those dives backward from the write position and hands them to the
 * callback newest first. The model, layout and packet size that open stores are used by every
 * later call.
 */
#include "backends/cressi/cressi_edy.h"

#include <libquivelmarine/buffer.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "core/rbstream.h"
#include "core/ringbuffer.h"
#include "io/line_setup.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr unsigned int MAXRETRIES = 4; // five attempts in all
constexpr unsigned int RETRY_DELAY_MS = 300;
// Must follow the answer of every exchange sent with trailer set: the memory reads and the speed
// command.
constexpr unsigned char TRAILER = 0x45;

// The device echoes each of these bytes singly before it answers (see cressi_edy_transfer).
constexpr unsigned char CMD_IDENTIFY1[] = {0x41, 0x42, 0x43};
constexpr unsigned char CMD_IDENTIFY2[] = {0x44};
// Sent only to models other than the Archimede, just before the line moves to 4800 baud; its only
// answer is the trailer.
constexpr unsigned char CMD_SPEED[] = {0x0C};
constexpr unsigned char CMD_CLOSE[] = {0x46};

// Per-request read size: the small packet for the Archimede, the large one for the others; read
// demands sizes that are a multiple of it.
constexpr unsigned int PACKET_SMALL = 32;
constexpr unsigned int PACKET_LARGE = 128;

// Per-device state. layout starts as layout B and model as 0 until open identifies the device.
// packetsize stays 0 until open sets it, and read refuses every request while it is 0.
struct cressi_edy_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    const cressi_edy_layout_t *layout = &cressi_edy_layout_b;
    std::array<unsigned char, CRESSI_EDY_FINGERPRINT_SIZE> fingerprint = {};
    unsigned int model = 0;
    unsigned int packetsize = 0;
};

qv_status_t cressi_edy_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size);
qv_status_t cressi_edy_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size);
qv_status_t cressi_edy_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t cressi_edy_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t cressi_edy_device_close(qv_device_t *abstract);

// The null entries have no implementation in this backend.
const qv_device_vtable_t cressi_edy_device_vtable = {
    sizeof(cressi_edy_device_t),
    QV_FAMILY_CRESSI_EDY,
    cressi_edy_device_set_fingerprint, // set_fingerprint
    cressi_edy_device_read,            // read
    nullptr,                           // write
    cressi_edy_device_dump,            // dump
    cressi_edy_device_foreach,         // foreach
    nullptr,                           // timesync
    cressi_edy_device_close,           // close
};

// Valid only for devices allocated with cressi_edy_device_vtable, which is the case for every
// device open creates.
cressi_edy_device_t *edy(qv_device_t *abstract)
{
    return static_cast<cressi_edy_device_t *>(abstract);
}

// One attempt: every command byte is written and must come back as its
// echo; then the answer, and the trailer byte when the command has one.
qv_status_t cressi_edy_transfer(cressi_edy_device_t *device, const unsigned char command[], size_t csize,
                                unsigned char answer[], size_t asize, bool trailer)
{
    // Checked once per attempt, before any byte goes out. QV_STATUS_CANCELLED is not retried by
    // cressi_edy_packet, so a cancel also ends the retry loop.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    // Bytes go out one at a time, and each echo is read before the next byte is sent. A wrong echo
    // returns QV_STATUS_PROTOCOL, which the caller retries.
    for (size_t i = 0; i < csize; ++i) {
        qv_status_t status = qv_iostream_write(device->iostream, command + i, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to send the command.");
            return status;
        }

        unsigned char echo = 0;
        status = qv_iostream_read(device->iostream, &echo, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the echo.");
            return status;
        }
        if (echo != command[i]) {
            QV_ERROR(device->context, "Unexpected echo.");
            return QV_STATUS_PROTOCOL;
        }
    }

    // With asize 0 no answer is read, so callers pass nullptr for answer (speed and close).
    if (asize != 0) {
        qv_status_t status = qv_iostream_read(device->iostream, answer, asize, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the answer.");
            return status;
        }
    }

    // The trailer is read only after the full answer.
    if (trailer) {
        unsigned char byte = 0;
        qv_status_t status = qv_iostream_read(device->iostream, &byte, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the answer.");
            return status;
        }
        if (byte != TRAILER) {
            QV_ERROR(device->context, "Unexpected answer trailer byte.");
            return QV_STATUS_PROTOCOL;
        }
    }

    return QV_STATUS_SUCCESS;
}

// An exchange with its retries: a timeout or a garbled answer is tried
// again after a pause with the input emptied, five attempts in all.
qv_status_t cressi_edy_packet(cressi_edy_device_t *device, const unsigned char command[], size_t csize,
                              unsigned char answer[], size_t asize, bool trailer)
{
    unsigned int nretries = 0;
    qv_status_t status = QV_STATUS_SUCCESS;
    // Worked count: the first failure finds nretries 0 and raises it to 1; the fifth failure finds
    // 4 and returns. That makes five attempts with four pauses between them.
    while ((status = cressi_edy_transfer(device, command, csize, answer, asize, trailer)) != QV_STATUS_SUCCESS) {
        // Any other failure, such as an I/O error or a cancel, is passed on at once without a
        // retry.
        if (status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL)
            return status;
        if (nretries++ >= MAXRETRIES)
            return status;
        qv_iostream_sleep(device->iostream, RETRY_DELAY_MS);
        // Stale bytes of a broken answer are dropped, so the next attempt's first echo lines up
        // with its first command byte.
        qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t cressi_edy_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The smart pointer frees the device on every early return; only release at the end hands it
    // to the caller.
    qv_device_ptr<cressi_edy_device_t> device(qv_device_allocate<cressi_edy_device_t>(context, &cressi_edy_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    static constexpr qv_line_change_t LINES[] = {
        {qv_modem_line_t::dtr, 1, "Failed to set the DTR line."},
        {qv_modem_line_t::rts, 0, "Failed to clear the RTS line."},
    };
    const qv_line_setup_t setup = {
        .baudrate = 1200, .timeout_ms = 1000, .lines = LINES, .settle_ms = 300, .purge = QV_DIRECTION_ALL};
    qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The first identification answers three bytes nobody uses; the second
    // names the model (it stays 0 when the device does not answer).
    unsigned char ignored[3] = {};
    // The status is ignored: a failed first identification does not stop the open.
    cressi_edy_packet(device.get(), CMD_IDENTIFY1, sizeof(CMD_IDENTIFY1), ignored, sizeof(ignored), false);
    unsigned char model = 0;
    if (cressi_edy_packet(device.get(), CMD_IDENTIFY2, sizeof(CMD_IDENTIFY2), &model, 1, false) ==
        QV_STATUS_SUCCESS) {
        QV_HEXDUMP(context, QV_LOGLEVEL_INFO, "Model", &model, 1);
        device->model = model;
    }

    // An unknown model, or 0 after a failed identification, gets layout B and the large packets.
    device->layout = &cressi_edy_layout_of(device->model);
    if (device->model == CRESSI_EDY_MODEL_ARCHIMEDE) {
        device->packetsize = PACKET_SMALL;
    } else {
        // The speed command's status is ignored; the line is switched to 4800 baud either way.
        cressi_edy_packet(device.get(), CMD_SPEED, sizeof(CMD_SPEED), nullptr, 0, true);
        device->packetsize = PACKET_LARGE;
        status = qv_iostream_configure(stream, 4800, 8, QV_PARITY_NONE, QV_STOPBITS_ONE, QV_FLOWCONTROL_NONE);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to set the terminal attributes.");
            return status;
        }
    }

    // Lets the line settle after a possible baud change, then drops anything left in either
    // direction.
    qv_iostream_sleep(stream, 300);
    qv_iostream_purge(stream, QV_DIRECTION_ALL);

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t cressi_edy_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    return qv_device_fingerprint_set(edy(abstract)->fingerprint, data, size);
}

qv_status_t cressi_edy_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size)
{
    cressi_edy_device_t *device = edy(abstract);
    const unsigned int packetsize = device->packetsize;

    // Preconditions: open must have set packetsize, the address must fall on a 32-byte unit, and
    // the size must be whole packets. Examples with 128-byte packets: address 0x40 and size 256
    // pass; size 100 or address 0x10 fails.
    if (packetsize == 0 || address % CRESSI_EDY_UNIT != 0 || size % packetsize != 0)
        return QV_STATUS_INVALIDARGS;
    // The command addresses the memory in 32-byte units: a range beyond the
    // memory would wrap round to its start.
    if (address > device->layout->memsize || size > device->layout->memsize - address) {
        QV_ERROR(abstract->context, "Invalid address range (0x%x, %zu bytes).", address, size);
        return QV_STATUS_INVALIDARGS;
    }

    for (size_t nbytes = 0; nbytes < size; nbytes += packetsize, address += packetsize) {
        qv_status_t status;
        if (device->model == CRESSI_EDY_MODEL_ARCHIMEDE) {
            // One-byte unit number: for address 0x1F80, 0x1F80 >> 5 is 0xFC. Layout A's 0x2000
            // bytes span exactly 256 units, so one byte addresses all of them.
            const unsigned char command[] = {0x45, 0x52, static_cast<unsigned char>((address >> 5) & 0xFF)};
            status = cressi_edy_packet(device, command, sizeof(command), data + nbytes, packetsize, true);
        } else {
            // Two-byte unit number, high byte first. For address 0x7F80 the bytes are 0x7F80 >> 13
            // = 3 and (0x7F80 >> 5) & 0xFF = 0xFC, giving unit 0x03FC.
            const unsigned char command[] = {0x52, static_cast<unsigned char>((address >> 13) & 0xFF),
                                             static_cast<unsigned char>((address >> 5) & 0xFF)};
            status = cressi_edy_packet(device, command, sizeof(command), data + nbytes, packetsize, true);
        }
        // A failure aborts the read; packets already received stay in data, with nibbles
        // unswapped.
        if (status != QV_STATUS_SUCCESS)
            return status;
    }

    // The Archimede sends every byte with its nibbles swapped.
    if (device->model == CRESSI_EDY_MODEL_ARCHIMEDE)
        qv_array_swap_nibbles(data, size);

    return QV_STATUS_SUCCESS;
}

qv_status_t cressi_edy_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    cressi_edy_device_t *device = edy(abstract);
    // Both layouts' sizes (0x2000, 0x8000) are whole multiples of either packet size, as read
    // requires.
    const unsigned int memsize = device->layout->memsize;

    if (!qv_buffer_resize(buffer, memsize)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // Only the model is reported; the other two fields stay 0.
    qv_event_devinfo_t devinfo = {device->model, 0, 0};
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    return qv_device_dump_read(abstract, 0, qv_buffer_get_data(buffer), memsize, device->packetsize);
}

// The ring position in a logbook slot (or after the pointer bytes): a
// count of 32-byte units from the start of the profile ring.
unsigned int ring_position(const cressi_edy_layout_t &layout, const unsigned char *p)
{
    // Layout A stores one byte and layout B a little-endian word. Examples: in layout A, 0x10
    // gives 0 + 16·32 = 0x200; in layout B, bytes 02 01 give 0x0102 = 258, and 0x3FE0 + 258·32 =
    // 0x6020.
    const unsigned int units = layout.rb_logbook_size == 1 ? p[0] : qv_array_uint16_le(p);
    return layout.rb_profile_begin + units * CRESSI_EDY_UNIT;
}

qv_status_t cressi_edy_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    cressi_edy_device_t *device = edy(abstract);
    const cressi_edy_layout_t &layout = *device->layout;
    // For layout B this is 0x7F80 − 0x3FE0 = 0x3FA0 bytes.
    const unsigned int rb_size = layout.rb_profile_end - layout.rb_profile_begin;

    // A first estimate: the whole ring plus the logbook. It is narrowed once the dives are sized.
    qv_event_progress_t progress = {0, rb_size + CRESSI_EDY_LOGBOOK_SIZE};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_event_devinfo_t devinfo = {device->model, 0, 0};
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    unsigned char logbook[CRESSI_EDY_LOGBOOK_SIZE] = {};
    qv_status_t status = cressi_edy_device_read(abstract, layout.rb_logbook_offset, logbook, sizeof(logbook));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the logbook data.");
        return status;
    }

    // Slot indices sit at config and config+1, and the write position follows at config+2. In
    // layout A the 60 one-byte slots fill bytes 0..59 with config at 60. In layout B the two-byte
    // slots fill bytes 0..119 with config at 124.
    const unsigned int newest = logbook[layout.config];
    const unsigned int oldest = logbook[layout.config + 1];
    if (newest < layout.rb_logbook_begin || newest >= layout.rb_logbook_end || oldest < layout.rb_logbook_begin ||
        oldest >= layout.rb_logbook_end) {
        // A newest index of 0xFF is taken as a logbook with no dives, not as an error.
        if (newest == 0xFF)
            return QV_STATUS_SUCCESS;
        QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%02x 0x%02x).", oldest, newest);
        return QV_STATUS_DATAFORMAT;
    }

    // Counts the slots from oldest to newest inclusive, wrapping at the end. Example: oldest 58
    // and newest 1 in slots 0..59 cover 58, 59, 0 and 1, so count is 4.
    const unsigned int count =
        qv_ringbuffer_distance(oldest, newest, QV_RINGBUFFER_EMPTY, layout.rb_logbook_begin, layout.rb_logbook_end) +
        1;

    // The write position: the newest dive's profile ends here, and the backward stream starts
    // here.
    const unsigned int eop = ring_position(layout, logbook + layout.config + 2);
    if (eop < layout.rb_profile_begin || eop >= layout.rb_profile_end) {
        QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%04x).", eop);
        return QV_STATUS_DATAFORMAT;
    }

    // Steps to the next older slot, wrapping from the first slot to the last.
    auto previous_index = [&layout](unsigned int index) {
        return index == layout.rb_logbook_begin ? layout.rb_logbook_end - 1 : index - 1;
    };

    // Sizing pass: the newest dives whose profiles fit the ring together.
    std::vector<unsigned int> lengths;
    unsigned int total = 0;
    {
        unsigned int index = newest;
        unsigned int previous = eop;
        for (unsigned int i = 0; i < count; ++i) {
            const unsigned int start = ring_position(layout, logbook + index * layout.rb_logbook_size);
            if (start < layout.rb_profile_begin || start >= layout.rb_profile_end) {
                QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%04x).", start);
                return QV_STATUS_DATAFORMAT;
            }
            // Each dive runs from its own start up to the start of the next newer dive (eop for
            // the newest), wrapping round the ring where needed.
            const unsigned int length = qv_ringbuffer_distance(start, previous, QV_RINGBUFFER_FULL,
                                                               layout.rb_profile_begin, layout.rb_profile_end);
            // Once the profiles added so far would exceed the ring, older dives cannot be whole
            // any more, so sizing stops. Those dives and all older ones are never delivered.
            if (total + length > rb_size)
                break;
            lengths.push_back(length);
            total += length;
            previous = start;
            index = previous_index(index);
        }
    }

    // The maximum becomes the bytes actually to be read, and the logbook page counts as done.
    progress.maximum = total + CRESSI_EDY_LOGBOOK_SIZE;
    progress.current += CRESSI_EDY_LOGBOOK_SIZE;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_rbstream_t *raw = nullptr;
    // Reads backward from eop in packet-sized requests aligned to 32-byte units, so the newest
    // dive's bytes come first.
    status = qv_rbstream_new(&raw, abstract, CRESSI_EDY_UNIT, device->packetsize, layout.rb_profile_begin,
                             layout.rb_profile_end, eop, QV_RBSTREAM_BACKWARD);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to create the ringbuffer stream.");
        return status;
    }
    std::unique_ptr<qv_rbstream_t, decltype(&qv_rbstream_free)> rbstream(raw, qv_rbstream_free);

    // At least one byte, so the buffer is never of zero size when no dive fits.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[std::max(total, 1u)]);
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // Delivery pass, newest first: each dive goes just below the one after it.
    unsigned int offset = total;
    for (unsigned int length : lengths) {
        // Each dive goes just below the one before it, so the buffer keeps memory order. Example:
        // lengths 0x200 then 0x100 with total 0x300 put the newest dive at 0x100..0x2FF and the
        // next at 0..0xFF.
        offset -= length;
        unsigned char *dive = buffer.get() + offset;
        status = qv_rbstream_read(rbstream.get(), &progress, dive, length);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read the dive.");
            return status;
        }

        // Under 32 bytes there is no whole dive header, and the rest of the enumeration is
        // abandoned.
        if (length < 32) {
            QV_ERROR(abstract->context, "Dive header is too small (%u).", length);
            return QV_STATUS_DATAFORMAT;
        }

        // A dive matching the stored fingerprint ends the enumeration: that dive and all older
        // ones are skipped.
        if (std::memcmp(dive, device->fingerprint.data(), CRESSI_EDY_FINGERPRINT_SIZE) == 0)
            return QV_STATUS_SUCCESS;

        // The fingerprint passed along is the dive's first 16 bytes; a false return from the
        // callback stops the walk.
        if (!callback(dive, length, dive, CRESSI_EDY_FINGERPRINT_SIZE, userdata))
            return QV_STATUS_SUCCESS;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t cressi_edy_device_close(qv_device_t *abstract)
{
    // Goes through the retrying exchange with no answer expected; the stream itself is not owned
    // and is left open.
    return cressi_edy_packet(edy(abstract), CMD_CLOSE, sizeof(CMD_CLOSE), nullptr, 0, false);
}

} // namespace
