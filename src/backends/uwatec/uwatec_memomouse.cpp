/*
 * Downloads the dives a Memomouse interface holds and hands them to a callback newest first.
 * Opening sets up the serial line. A dump raises DTR, then reads the interface's greeting message.
 * It then sends a download command carrying the stored fingerprint time and reads the data message
 * once the diver starts the transfer. It records the device clock against host time and lowers DTR
 * again. Messages arrive as bit-reversed packets that read_packet_inner acknowledges and assembles
 * and read_packet_outer checks and trims. foreach chains dump and extract_dives over one buffer.
 */
#include "backends/uwatec/uwatec_memomouse.h"

#include <libquivelmarine/checksum.h>
#include <libquivelmarine/datetime.h>

#include "backends/uwatec/uwatec_memomouse_parser.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned int BAUDRATE = 9600;
// Per-read timeout handed to the line setup; a read that passes it fails with the stream's status.
constexpr int TIMEOUT_MS = 1000;

// Delays of the download: the interface needs time to notice a DTR change
// from an earlier transfer, and a moment between the greeting and the
// command.
constexpr unsigned int DTR_SETTLE_MS = 500;
constexpr unsigned int COMMAND_DELAY_MS = 50;
// Polling while the interface greets and while the diver starts the transfer.
constexpr int GREETING_POLL_MS = 300;
// Each timed-out poll while waiting for the transfer sends one waiting event, so this sets how
// often they come.
constexpr int DATA_POLL_MS = 100;

// The size in front of a message and the check byte behind it.
constexpr size_t MESSAGE_OVERHEAD = 3;

// The download command before its device time and check byte.
constexpr unsigned char COMMAND_DOWNLOAD[4] = {0x07, 0x05, 0x00, 0x55};
// Four command bytes, the 4-byte little-endian device time and one XOR check byte make nine.
constexpr size_t COMMAND_SIZE = 9;

// Device state shared by dump and the fingerprint setter: the fingerprint feeds the next command,
// and the clock pair is rewritten by each successful download.
struct uwatec_memomouse_device_t : qv_device_t {
    qv_iostream_t *stream = nullptr; // not owned
    unsigned int timestamp = 0;      // device time of the newest dive already downloaded; 0 = none
    unsigned int devtime = 0;        // device clock reported in the last download
    // Stays -1 until a download has received a data message long enough to hold the device clock.
    qv_ticks_t systime = -1;         // host time just before that transfer began
};

qv_status_t uwatec_memomouse_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                    unsigned int size);
qv_status_t uwatec_memomouse_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t uwatec_memomouse_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

// Only fingerprint, dump and foreach are provided; qv_device_isinstance compares a device against
// this table's address.
const qv_device_vtable_t uwatec_memomouse_device_vtable = {
    sizeof(uwatec_memomouse_device_t),
    QV_FAMILY_UWATEC_MEMOMOUSE,
    uwatec_memomouse_device_set_fingerprint, // set_fingerprint
    nullptr,                                 // read
    nullptr,                                 // write
    uwatec_memomouse_device_dump,            // dump
    uwatec_memomouse_device_foreach,         // foreach
    nullptr,                                 // timesync
    nullptr,                                 // close
};

// No type check here; the public entry points call qv_device_isinstance before using it.
uwatec_memomouse_device_t *memomouse(qv_device_t *abstract)
{
    return static_cast<uwatec_memomouse_device_t *>(abstract);
}

} // namespace

// The device stays in a qv_device_ptr until line setup succeeds, so every early return frees it
// and leaves *out null.
qv_status_t uwatec_memomouse_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<uwatec_memomouse_device_t> device(
        qv_device_allocate<uwatec_memomouse_device_t>(context, &uwatec_memomouse_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    // Borrowed; the caller keeps the stream open for the device's lifetime.
    device->stream = stream;
    device->timestamp = 0;
    device->devtime = 0;
    device->systime = -1;

    // Both lines start low; dump raises DTR to begin a session and lowers it when the session
    // ends.
    static constexpr qv_line_change_t LINES[] = {
        {qv_modem_line_t::dtr, 0, "Failed to clear the DTR line."},
        {qv_modem_line_t::rts, 0, "Failed to clear the RTS line."},
    };
    const qv_line_setup_t setup = {
        .baudrate = BAUDRATE, .timeout_ms = TIMEOUT_MS, .lines = LINES, .purge = QV_DIRECTION_ALL};
    const qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

// Receives one packet of at most limit data bytes into packet (the length
// byte, the data and the check byte, bit order restored); *n is its number
// of data bytes. QV_STATUS_PROTOCOL for a corrupt packet (too long, or a
// wrong check byte), the stream's status when a read fails.
qv_status_t uwatec_memomouse_read_packet(uwatec_memomouse_device_t *device, unsigned char packet[], size_t limit,
                                         size_t *n)
{
    qv_context_t *context = device->context;

    qv_status_t status = qv_iostream_read(device->stream, packet, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the answer.");
        return status;
    }
    // Every byte on the line arrives with its bit order reversed, so the length byte is restored
    // before it is used.
    qv_array_reverse_bits(packet, 1);

    const size_t length = packet[0];
    // The limit keeps the packet inside the caller's array of PACKET_MAX + 2 bytes: a length of
    // 126 fills indexes 0 to 127.
    if (length > limit) {
        QV_ERROR(context, "Unexpected answer start byte(s).");
        return QV_STATUS_PROTOCOL;
    }

    // The data bytes and the trailing check byte arrive in one read.
    status = qv_iostream_read(device->stream, packet + 1, length + 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the answer.");
        return status;
    }
    qv_array_reverse_bits(packet + 1, length + 1);

    // The check byte is the XOR of the length byte and the data. For length 3, packet[0] to
    // packet[3] are XORed and compared with packet[4].
    if (packet[length + 1] != qv_checksum_xor_u8(packet, length + 1, 0x00)) {
        QV_ERROR(context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    *n = length;
    return QV_STATUS_SUCCESS;
}

// ACK and NAK are defined in their line form, so they are written without bit reversal.
qv_status_t send_byte(uwatec_memomouse_device_t *device, unsigned char value)
{
    return qv_iostream_write(device->stream, &value, 1, nullptr);
}

// Receives the packets of one message and appends them to buffer: the size,
// the payload and the check byte.
qv_status_t uwatec_memomouse_read_packet_inner(uwatec_memomouse_device_t *device, qv_buffer_t *buffer,
                                               qv_event_progress_t *progress)
{
    qv_context_t *context = device->context;

    // The first packet may carry up to 126 bytes, because the message size is not known until its
    // first two data bytes are read.
    size_t expected = UWATEC_MEMOMOUSE_PACKET_MAX; // until the first packet tells the size
    size_t received = 0;
    while (received < expected) {
        std::array<unsigned char, UWATEC_MEMOMOUSE_PACKET_MAX + 2> packet = {};
        size_t n = 0;
        // The limit shrinks for the last packet so one that would overrun the message is treated
        // as corrupt. Example: with 303 expected and 252 received, the limit is 51. Thus received
        // never exceeds expected.
        const size_t limit = std::min(expected - received, UWATEC_MEMOMOUSE_PACKET_MAX);
        qv_status_t status = uwatec_memomouse_read_packet(device, packet.data(), limit, &n);
        if (status == QV_STATUS_PROTOCOL) {
            // A corrupt packet: drop what is left of it and ask again.
            if (qv_device_is_cancelled(device))
                return QV_STATUS_CANCELLED;
            // Purging drops the rest of the corrupt packet, so the resent one is read from its
            // length byte.
            qv_iostream_purge(device->stream, QV_DIRECTION_INPUT);
            status = send_byte(device, UWATEC_MEMOMOUSE_NAK);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(context, "Failed to reject the packet.");
                return status;
            }
            continue;
        }
        if (status != QV_STATUS_SUCCESS)
            return status;

        status = send_byte(device, UWATEC_MEMOMOUSE_ACK);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to accept the packet.");
            return status;
        }

        // Only the first packet carries the message size: its little-endian payload size plus the
        // two size bytes and the check byte. A size field of 300 gives 303, received as 126, 126
        // and 51 bytes.
        if (received == 0) {
            if (n < 2) {
                QV_ERROR(context, "Data packet is too short.");
                return QV_STATUS_PROTOCOL;
            }
            expected = qv_array_uint16_le(packet.data() + 1) + MESSAGE_OVERHEAD;
            // Later packets cannot overrun because of the limit, but the first one is read before
            // expected is known.
            if (n > expected) {
                QV_ERROR(context, "Unexpected answer size (%zu bytes in a message of %zu).", n, expected);
                return QV_STATUS_PROTOCOL;
            }
            if (!qv_buffer_reserve(buffer, expected)) {
                QV_ERROR(context, "Insufficient buffer space available.");
                return QV_STATUS_NOMEMORY;
            }
        }

        // current accumulates over every message that shares this progress struct, while maximum
        // is replaced by the current message's size.
        if (progress != nullptr) {
            progress->current += static_cast<unsigned int>(n);
            progress->maximum = static_cast<unsigned int>(expected);
            qv_device_event(device, QV_EVENT_PROGRESS, progress);
        }

        // Only the data bytes are kept; the packet's own length and check bytes are dropped.
        if (!qv_buffer_append(buffer, packet.data() + 1, n)) {
            QV_ERROR(context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }
        received += n;
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t uwatec_memomouse_read_packet_outer(qv_device_t *abstract, qv_buffer_t *buffer,
                                               qv_event_progress_t *progress)
{
    if (!qv_device_isinstance(abstract, &uwatec_memomouse_device_vtable) || buffer == nullptr)
        return QV_STATUS_INVALIDARGS;
    uwatec_memomouse_device_t *device = memomouse(abstract);

    // The inner reader appends, so the previous content (such as the greeting) is removed first.
    qv_buffer_clear(buffer);
    const qv_status_t status = uwatec_memomouse_read_packet_inner(device, buffer, progress);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = qv_buffer_get_data(buffer);
    const size_t size = qv_buffer_get_size(buffer);
    // The buffer holds at least the three overhead bytes here. The message check byte is the XOR
    // of the size bytes and the payload.
    if (data[size - 1] != qv_checksum_xor_u8(data, size - 1, 0x00)) {
        QV_ERROR(abstract->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    // Keeps the payload between the two size bytes and the check byte. A 303-byte message leaves
    // 300 bytes from offset 2.
    qv_buffer_slice(buffer, 2, size - MESSAGE_OVERHEAD);
    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_memomouse_extract_dives(qv_device_t *abstract, const unsigned char data[], size_t size,
                                           qv_dive_callback_t callback, void *userdata)
{
    if (!qv_device_isinstance(abstract, &uwatec_memomouse_device_vtable))
        return QV_STATUS_INVALIDARGS;
    if (callback == nullptr || data == nullptr)
        return QV_STATUS_INVALIDARGS;

    constexpr size_t HEADER = UWATEC_MEMOMOUSE_HEADER_SIZE;
    // At least one full 18-byte header must follow the 5 leading bytes, so 22 bytes or fewer hold
    // no dive.
    if (size <= UWATEC_MEMOMOUSE_OFFSET_DIVES + HEADER - 1)
        return QV_STATUS_SUCCESS;

    // Count the records first, so that a broken one fails the download
    // before any dive is delivered. The interface may repeat the last
    // record's header behind it: that ends the list.
    size_t position = UWATEC_MEMOMOUSE_OFFSET_DIVES;
    size_t count = 0;
    for (;;) {
        // The header's profile length sets where the next record starts: 18 header bytes plus that
        // many profile bytes later.
        const size_t length = qv_array_uint16_le(data + position + UWATEC_MEMOMOUSE_OFFSET_LENGTH);
        const size_t next = position + HEADER + length;
        if (next > size) {
            QV_ERROR(abstract->context, "Dive record runs past the data (%zu bytes at offset %zu).", HEADER + length,
                     position);
            return QV_STATUS_DATAFORMAT;
        }

        // Device information comes from the first record's header: a 24-bit big-endian serial in
        // bytes 0 to 2 and the model in byte 3.
        if (count == 0) {
            qv_event_devinfo_t devinfo = {};
            devinfo.model = data[position + 3];
            devinfo.firmware = 0;
            devinfo.serial = qv_array_uint24_be(data + position);
            qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);
        }
        count++;

        // The list ends when no full header fits behind the record, or the next 18 bytes repeat
        // this record's header.
        if (next + HEADER > size || std::memcmp(data + next, data + position, HEADER) == 0)
            break;
        position = next;
    }

    // k runs from count - 1 down to 0, so the last record in the payload, the newest, is delivered
    // first.
    for (size_t k = count; k-- > 0;) {
        position = UWATEC_MEMOMOUSE_OFFSET_DIVES;
        // Records only chain forward, so each pass walks again from the first record to reach
        // record k.
        for (size_t j = 0; j < k; j++)
            position += HEADER + qv_array_uint16_le(data + position + UWATEC_MEMOMOUSE_OFFSET_LENGTH);
        const size_t length = HEADER + qv_array_uint16_le(data + position + UWATEC_MEMOMOUSE_OFFSET_LENGTH);
        // The record's 4-byte device time at header offset 11 is its fingerprint; a zero return
        // stops the walk with success.
        if (!callback(data + position, length, data + position + UWATEC_MEMOMOUSE_OFFSET_TIMESTAMP,
                      UWATEC_MEMOMOUSE_FINGERPRINT_SIZE, userdata))
            return QV_STATUS_SUCCESS;
    }

    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t uwatec_memomouse_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                    unsigned int size)
{
    uwatec_memomouse_device_t *device = memomouse(abstract);

    // An empty fingerprint resets the stored time to 0.
    if (size == 0) {
        device->timestamp = 0;
        return QV_STATUS_SUCCESS;
    }
    if (size != UWATEC_MEMOMOUSE_FINGERPRINT_SIZE || data == nullptr)
        return QV_STATUS_INVALIDARGS;

    // The same 4 little-endian bytes that extract_dives hands out as a fingerprint become the time
    // written into the download command.
    device->timestamp = qv_array_uint32_le(data);
    return QV_STATUS_SUCCESS;
}

// The greeting, the download command and the data message, with DTR set.
qv_status_t uwatec_memomouse_download(uwatec_memomouse_device_t *device, qv_buffer_t *buffer)
{
    qv_device_t *abstract = device;
    qv_context_t *context = device->context;

    // The first event carries the largest maximum; read_packet_inner replaces it with the message
    // size once that is known.
    qv_event_progress_t progress = {0, 0xFFFFFFFFu};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // Nudge the interface with a NAK until it starts its greeting.
    qv_status_t status = QV_STATUS_SUCCESS;
    // While the poll times out, stale input is purged and a NAK is sent. Any poll status other
    // than success or timeout ends the download.
    while ((status = qv_iostream_poll(device->stream, GREETING_POLL_MS)) == QV_STATUS_TIMEOUT) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;
        qv_iostream_purge(device->stream, QV_DIRECTION_INPUT);
        status = send_byte(device, UWATEC_MEMOMOUSE_NAK);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to reject the packet.");
            return status;
        }
    }
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the answer.");
        return status;
    }

    // The greeting is read and checked but its content is not used; the data message later
    // replaces it in the buffer.
    status = uwatec_memomouse_read_packet_outer(abstract, buffer, nullptr);
    if (status != QV_STATUS_SUCCESS)
        return status;

    unsigned char command[COMMAND_SIZE] = {};
    std::memcpy(command, COMMAND_DOWNLOAD, sizeof(COMMAND_DOWNLOAD));
    qv_array_uint32_le_set(command + 4, device->timestamp);
    // The check byte covers the four command bytes and the device time. The whole command, check
    // byte included, is then bit-reversed for the line.
    command[8] = qv_checksum_xor_u8(command, 8, 0x00);
    qv_array_reverse_bits(command, sizeof(command));

    qv_iostream_sleep(device->stream, COMMAND_DELAY_MS);

    // The interface answers the command with ACK, or NAK to have it again.
    for (;;) {
        // The full command is resent after each NAK, with input purged so the answer read is the
        // fresh one.
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;
        qv_iostream_purge(device->stream, QV_DIRECTION_INPUT);
        status = qv_iostream_write(device->stream, command, sizeof(command), nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to send the command.");
            return status;
        }

        unsigned char answer = 0;
        status = qv_iostream_read(device->stream, &answer, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the answer.");
            return status;
        }
        if (answer == UWATEC_MEMOMOUSE_ACK)
            break;
        if (answer != UWATEC_MEMOMOUSE_NAK) {
            QV_ERROR(context, "Unexpected answer start byte(s).");
            return QV_STATUS_PROTOCOL;
        }
    }

    // The diver starts the transfer on the dive computer: wait for it.
    while ((status = qv_iostream_poll(device->stream, DATA_POLL_MS)) == QV_STATUS_TIMEOUT) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;
        // Lets the caller prompt the diver while the interface waits for the transfer to start on
        // the dive computer.
        qv_device_event(abstract, QV_EVENT_WAITING, nullptr);
    }
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the answer.");
        return status;
    }

    // Taken once the first data bytes are available and before they are read, so the host time is
    // paired with the device clock in this message.
    const qv_ticks_t now = qv_datetime_now();
    status = uwatec_memomouse_read_packet_outer(abstract, buffer, &progress);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The payload must at least carry the device clock.
    if (qv_buffer_get_size(buffer) < UWATEC_MEMOMOUSE_OFFSET_DIVES) {
        QV_ERROR(context, "Unexpected answer size (%zu).", qv_buffer_get_size(buffer));
        return QV_STATUS_PROTOCOL;
    }

    // The clock pair changes only after the size check passes, so a failed download keeps the
    // earlier pair.
    device->systime = now;
    device->devtime = qv_array_uint32_le(qv_buffer_get_data(buffer) + UWATEC_MEMOMOUSE_OFFSET_CLOCK);
    const qv_event_clock_t clock = {device->devtime, device->systime};
    qv_device_event(abstract, QV_EVENT_CLOCK, &clock);
    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_memomouse_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    uwatec_memomouse_device_t *device = memomouse(abstract);
    qv_context_t *context = abstract->context;

    // The interface needs time to notice a DTR change from an earlier transfer before DTR is
    // raised again.
    qv_iostream_sleep(device->stream, DTR_SETTLE_MS);
    qv_status_t status = qv_iostream_set_dtr(device->stream, 1);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to set the DTR line.");
        return status;
    }

    // The result is held so DTR is lowered even when the download fails; a failure to lower it
    // replaces the download's result.
    const qv_status_t result = uwatec_memomouse_download(device, buffer);

    // Whatever happened, the interface sees the end of the session.
    status = qv_iostream_set_dtr(device->stream, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to clear the DTR line.");
        return status;
    }
    return result;
}

qv_status_t uwatec_memomouse_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    // The buffer is freed by qv_buffer_ptr on every return path.
    qv_buffer_ptr buffer(qv_buffer_new(0));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    const qv_status_t status = uwatec_memomouse_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The payload left by dump starts with one byte and the device clock, matching the offsets
    // extract_dives expects.
    return uwatec_memomouse_extract_dives(abstract, qv_buffer_get_data(buffer.get()),
                                          qv_buffer_get_size(buffer.get()), callback, userdata);
}

} // namespace
