/*
 * Drives downloads from computers of this family. Open picks a send and a receive routine from the
 * stream's transport and, except over Bluetooth Low Energy, wakes the device with a two-step
 * handshake; every later command goes through transfer, which pairs those two routines. A dump
 * reads five identification answers and reports the clock and device info. It then asks for the
 * size of everything newer than the stored timestamp and receives that many bytes into the
 * caller's buffer, feeding progress as packets arrive. foreach dumps into a fresh buffer and hands
 * it to extract_dives, which walks it backwards by dive marker so the callback sees the newest
 * dive first.
 */
#include "backends/uwatec/uwatec_smart.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>
#include <libquivelmarine/datetime.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Line settings of the serial cradles (other transports ignore them).
constexpr unsigned int BAUDRATE = 57600;
constexpr int TIMEOUT_MS = 5000;

// The second argument of the handshake and of the size and data requests.
constexpr unsigned char MAGIC[4] = {0x10, 0x27, 0x00, 0x00};

// Serial framing: the preamble of every command packet and the byte the
// device appends to its echo of a command it accepted.
constexpr unsigned char SERIAL_PREAMBLE[7] = {0xFF, 0xFF, 0xFF, 0xA6, 0x59, 0xBD, 0xC2};
constexpr size_t SERIAL_HEADER_SIZE = 5; // the answer packet's length and command byte
constexpr unsigned char SERIAL_ACK = 0x11;

// USB HID reports and Bluetooth Low Energy packets.
constexpr size_t USBHID_REPORT_SIZE = 33;
// A USB HID read asks for a 64-byte packet and a Bluetooth read for a 256-byte one; the receive
// buffer on the stack is sized for the larger.
constexpr size_t USBHID_PACKET_SIZE = 64;
constexpr size_t BLE_PACKET_SIZE = 256;

// Infrared answers are read in pieces of at least this many bytes.
constexpr size_t IRDA_PIECE_SIZE = 32;

// Progress units: the identification answers, one size answer, and the
// size and data answers when nothing is newer than the fingerprint.
constexpr unsigned int PROGRESS_IDENTIFICATION = 1 + 1 + 1 + 4 + 4;
constexpr unsigned int PROGRESS_SIZE = 4;
// 15 units in all. When the size answer is zero, current reaches exactly this total and the
// progress is complete without any data transfer.
constexpr unsigned int PROGRESS_EMPTY = PROGRESS_IDENTIFICATION + PROGRESS_SIZE;

struct uwatec_smart_device_t;

using send_t = qv_status_t (*)(uwatec_smart_device_t *device, unsigned char command, const unsigned char data[],
                               size_t size);
using receive_t = qv_status_t (*)(uwatec_smart_device_t *device, qv_event_progress_t *progress,
                                  unsigned char command, unsigned char answer[], size_t size);

// Extends the generic device with the stream and the two transport routines. send and receive are
// set at open, before the handshake, and nothing in this file changes them afterwards.
struct uwatec_smart_device_t : qv_device_t {
    qv_iostream_t *stream = nullptr; // not owned
    // Frames and writes one command; the serial version also reads back and checks the echo and
    // the acknowledgement byte.
    send_t send = nullptr;
    // Fills exactly size bytes of answer, possibly from several packets, and adds each payload
    // byte to progress when a progress record is given.
    receive_t receive = nullptr;
    // Set by set_fingerprint and sent as the first four bytes of the size and data requests.
    unsigned int timestamp = 0; // device time of the newest dive already downloaded; 0 = none
    unsigned int devtime = 0;   // device clock read during the last dump
    // Stays -1 until the first dump; paired with devtime in the clock event.
    qv_ticks_t systime = -1;    // host time right after reading it
};

qv_status_t uwatec_smart_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size);
qv_status_t uwatec_smart_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t uwatec_smart_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

// Only the fingerprint, dump and foreach slots are filled; the others are null.
const qv_device_vtable_t uwatec_smart_device_vtable = {
    sizeof(uwatec_smart_device_t),
    QV_FAMILY_UWATEC_SMART,
    uwatec_smart_device_set_fingerprint, // set_fingerprint
    nullptr,                             // read
    nullptr,                             // write
    uwatec_smart_device_dump,            // dump
    uwatec_smart_device_foreach,         // foreach
    nullptr,                             // timesync
    nullptr,                             // close
};

// Unchecked downcast. The public entry point uwatec_smart_transfer tests the type with
// qv_device_isinstance before it gets here.
uwatec_smart_device_t *smart(qv_device_t *abstract)
{
    return static_cast<uwatec_smart_device_t *>(abstract);
}

// Adds amount to progress->current and emits a progress event. The sum is taken in 64 bits so a
// large amount cannot wrap, and current is clamped at maximum so more bytes than announced cannot
// push it past the total. Without a progress record, as on the transfer path, nothing is reported.
void add_progress(qv_device_t *device, qv_event_progress_t *progress, size_t amount)
{
    if (progress == nullptr)
        return;
    const uint64_t current = static_cast<uint64_t>(progress->current) + amount;
    progress->current = static_cast<uint32_t>(std::min<uint64_t>(current, progress->maximum));
    qv_device_event(device, QV_EVENT_PROGRESS, progress);
}

// ---------------------------------------------------------------------------
// Serial cradles: framed commands that the device echoes and acknowledges,
// framed answers with an XOR checksum.

qv_status_t uwatec_smart_serial_send(uwatec_smart_device_t *device, unsigned char command, const unsigned char data[],
                                     size_t size)
{
    // The packet buffer below holds at most UWATEC_SMART_MAX_DATA bytes of data, so a larger
    // command is refused before anything is written.
    if (size > UWATEC_SMART_MAX_DATA) {
        QV_ERROR(device->context, "Command too large (%zu).", size);
        return QV_STATUS_PROTOCOL;
    }

    // Layout: the 7-byte preamble, the 32-bit little-endian length of command plus data, the
    // command byte, the data and an XOR checksum. For the 4-byte handshake argument that is 7 + 4
    // + 1 + 4 + 1 = 17 bytes, with a length field of 5.
    unsigned char packet[12 + UWATEC_SMART_MAX_DATA + 1] = {};
    std::memcpy(packet, SERIAL_PREAMBLE, sizeof(SERIAL_PREAMBLE));
    qv_array_uint32_le_set(packet + 7, static_cast<unsigned int>(size + 1));
    packet[11] = command;
    if (size != 0)
        std::memcpy(packet + 12, data, size);
    // The checksum covers the length field, the command and the data (size + 5 bytes, starting at
    // offset 7) but not the preamble; it is XORed from 0.
    packet[12 + size] = qv_checksum_xor_u8(packet + 7, size + 5, 0x00);
    const size_t length = size + 13;

    qv_status_t status = qv_iostream_write(device->stream, packet, length, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }

    // The device sends the whole packet back followed by one acknowledgement byte, hence length +
    // 1 bytes; the buffer holds the largest packet plus that byte.
    unsigned char echo[sizeof(packet) + 1] = {};
    status = qv_iostream_read(device->stream, echo, length + 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the echo.");
        return status;
    }

    // Any difference in the echo, preamble included, is a protocol error even though the write
    // itself succeeded.
    if (std::memcmp(echo, packet, length) != 0) {
        QV_WARNING(device->context, "Unexpected echo.");
        return QV_STATUS_PROTOCOL;
    }

    if (echo[length] != SERIAL_ACK) {
        QV_WARNING(device->context, "Unexpected ACK byte (%02x).", echo[length]);
        return QV_STATUS_PROTOCOL;
    }

    return QV_STATUS_SUCCESS;
}

// Collects size bytes from one or more framed answer packets. Each packet is a 5-byte header
// (32-bit little-endian length, then the command byte), length - 1 bytes of payload and one XOR
// checksum byte; the payload is read straight into answer at the running offset.
qv_status_t uwatec_smart_serial_receive(uwatec_smart_device_t *device, qv_event_progress_t *progress,
                                        unsigned char command, unsigned char answer[], size_t size)
{
    size_t nbytes = 0;
    while (nbytes < size) {
        unsigned char header[SERIAL_HEADER_SIZE] = {};
        qv_status_t status = qv_iostream_read(device->stream, header, sizeof(header), nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the header.");
            return status;
        }

        const unsigned int length = qv_array_uint32_le(header);
        // length counts the command byte plus the payload, so zero is refused before length - 1 is
        // computed. A payload longer than what is still missing is refused too, so answer cannot
        // be overrun. Example: asking for 4 bytes, a header length of 5 gives a 4-byte payload.
        if (length == 0 || length - 1 > size - nbytes) {
            QV_WARNING(device->context, "Unexpected header size (%u).", length);
            return QV_STATUS_PROTOCOL;
        }

        // Each packet must carry the command that was sent.
        if (header[4] != command) {
            QV_ERROR(device->context, "Unexpected header command byte (%02x).", header[4]);
            return QV_STATUS_PROTOCOL;
        }

        const size_t payload = length - 1;
        status = qv_iostream_read(device->stream, answer + nbytes, payload, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the packet.");
            return status;
        }

        unsigned char checksum = 0;
        status = qv_iostream_read(device->stream, &checksum, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the checksum.");
            return status;
        }

        // The header's XOR seeds the payload's XOR, so the one checksum byte covers both.
        unsigned char computed = qv_checksum_xor_u8(header, sizeof(header), 0x00);
        computed = qv_checksum_xor_u8(answer + nbytes, payload, computed);
        if (checksum != computed) {
            QV_ERROR(device->context, "Unexpected answer checksum.");
            return QV_STATUS_PROTOCOL;
        }

        nbytes += payload;
        add_progress(device, progress, payload);
    }

    return QV_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// USB HID reports and Bluetooth Low Energy packets: a length byte and the
// command; answers in packets whose first byte is not payload.

qv_status_t uwatec_smart_usbhid_send(uwatec_smart_device_t *device, unsigned char command, const unsigned char data[],
                                     size_t size)
{
    // The same routine serves USB HID and Bluetooth; only the outer framing differs.
    const bool ble = qv_iostream_get_transport(device->stream) == QV_TRANSPORT_BLE;

    // A USB HID command must fit one 33-byte report together with its report number, length byte
    // and command byte, so it can carry at most 30 bytes of data. Over Bluetooth only
    // UWATEC_SMART_MAX_DATA limits the size.
    if (size > UWATEC_SMART_MAX_DATA || (!ble && size + 3 > USBHID_REPORT_SIZE)) {
        QV_ERROR(device->context, "Command too large (%zu).", size);
        return QV_STATUS_INVALIDARGS;
    }

    // Report number, length of what follows, command, data.
    unsigned char packet[2 + UWATEC_SMART_MAX_DATA + 1] = {};
    packet[0] = 0;
    // The length byte counts the command plus the data.
    packet[1] = static_cast<unsigned char>(size + 1);
    packet[2] = command;
    if (size != 0)
        std::memcpy(packet + 3, data, size);

    QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "cmd", packet + 2, size + 1);

    // Over Bluetooth the report number is left out; a USB HID report is
    // always written whole.
    const unsigned char *start = ble ? packet + 1 : packet;
    // Example: the 4-byte handshake argument goes out over Bluetooth as 6 bytes (length, command,
    // data). Over USB HID it goes out as a 33-byte report padded with the zeros the buffer was
    // initialised with.
    const size_t length = ble ? size + 2 : USBHID_REPORT_SIZE;
    qv_status_t status = qv_iostream_write(device->stream, start, length, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }

    return QV_STATUS_SUCCESS;
}

// Fills answer from packets whose first byte is not payload, looping until exactly size bytes are
// gathered in arrival order. command is not checked here.
qv_status_t uwatec_smart_usbhid_receive(uwatec_smart_device_t *device, qv_event_progress_t *progress,
                                        unsigned char command, unsigned char answer[], size_t size)
{
    (void)command;
    const bool ble = qv_iostream_get_transport(device->stream) == QV_TRANSPORT_BLE;
    // Each read asks for a whole packet, and transferred tells how much actually arrived.
    const size_t packetsize = ble ? BLE_PACKET_SIZE : USBHID_PACKET_SIZE;

    size_t nbytes = 0;
    while (nbytes < size) {
        unsigned char packet[BLE_PACKET_SIZE] = {};
        size_t transferred = 0;
        qv_status_t status = qv_iostream_read(device->stream, packet, packetsize, &transferred);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the packet.");
            return status;
        }

        if (transferred < 1) {
            QV_ERROR(device->context, "Invalid packet length (%zu).", transferred);
            return QV_STATUS_PROTOCOL;
        }

        // Over USB HID the first byte is the payload length.
        size_t length = transferred - 1;
        // When the length byte claims more than arrived, only the bytes that arrived are used.
        // Example: 64 bytes with packet[0] = 4 give a payload of bytes 1 to 4; over Bluetooth the
        // same 64 bytes would give 63.
        if (!ble && packet[0] < length)
            length = packet[0];

        QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "rcv", packet + 1, length);

        // A packet carrying more than is still missing is an error rather than being cut short. A
        // packet with no payload just leads to another read.
        if (length > size - nbytes) {
            QV_ERROR(device->context, "Insufficient buffer space available.");
            return QV_STATUS_PROTOCOL;
        }

        if (length != 0)
            std::memcpy(answer + nbytes, packet + 1, length);
        nbytes += length;
        add_progress(device, progress, length);
    }

    return QV_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Infrared: the command as one packet, the answer as raw bytes.

qv_status_t uwatec_smart_irda_send(uwatec_smart_device_t *device, unsigned char command, const unsigned char data[],
                                   size_t size)
{
    // The command byte followed by the data, written as one block with no length, checksum or
    // echo.
    if (size > UWATEC_SMART_MAX_DATA) {
        QV_ERROR(device->context, "Command too large (%zu).", size);
        return QV_STATUS_PROTOCOL;
    }

    unsigned char packet[1 + UWATEC_SMART_MAX_DATA] = {};
    packet[0] = command;
    if (size != 0)
        std::memcpy(packet + 1, data, size);

    qv_status_t status = qv_iostream_write(device->stream, packet, size + 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the data packet.");
        return status;
    }

    return QV_STATUS_SUCCESS;
}

// Reads the raw answer bytes in pieces until size is reached. There is no framing to verify, so
// the only check is that each read succeeds.
qv_status_t uwatec_smart_irda_receive(uwatec_smart_device_t *device, qv_event_progress_t *progress,
                                      unsigned char command, unsigned char answer[], size_t size)
{
    (void)command;

    size_t nbytes = 0;
    while (nbytes < size) {
        size_t available = 0;
        // If the stream cannot report how many bytes are waiting, the minimum piece size is
        // assumed.
        if (qv_iostream_get_available(device->stream, &available) != QV_STATUS_SUCCESS)
            available = IRDA_PIECE_SIZE;
        // Each piece is at least 32 bytes but no more than is still missing. Example: with 10
        // bytes waiting and 100 missing it reads 32; with 200 waiting and 100 missing it reads
        // 100; with 5 missing it reads 5.
        const size_t piece = std::min(std::max(available, IRDA_PIECE_SIZE), size - nbytes);

        qv_status_t status = qv_iostream_read(device->stream, answer + nbytes, piece, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the data packet.");
            return status;
        }

        nbytes += piece;
        add_progress(device, progress, piece);
    }

    return QV_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------

qv_status_t transfer(uwatec_smart_device_t *device, unsigned char command, const unsigned char data[], size_t size,
                     unsigned char answer[], size_t asize)
{
    // Pairs the send and receive routines chosen at open. No progress is passed here; only the
    // dump's bulk receive reports progress.
    qv_status_t status = device->send(device, command, data, size);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }

    status = device->receive(device, nullptr, command, answer, asize);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the answer.");
        return status;
    }

    return QV_STATUS_SUCCESS;
}

// The two-step wake-up of every transport but Bluetooth Low Energy.
qv_status_t uwatec_smart_handshake(uwatec_smart_device_t *device)
{
    unsigned char answer = 0;
    // Both steps expect a one-byte answer of 0x01; any other byte stops the open with
    // QV_STATUS_PROTOCOL.
    qv_status_t status = transfer(device, UWATEC_SMART_CMD_HANDSHAKE1, nullptr, 0, &answer, 1);
    if (status != QV_STATUS_SUCCESS)
        return status;
    if (answer != 0x01) {
        QV_ERROR(device->context, "Unexpected answer byte(s).");
        return QV_STATUS_PROTOCOL;
    }

    status = transfer(device, UWATEC_SMART_CMD_HANDSHAKE2, MAGIC, sizeof(MAGIC), &answer, 1);
    if (status != QV_STATUS_SUCCESS)
        return status;
    if (answer != 0x01) {
        QV_ERROR(device->context, "Unexpected answer byte(s).");
        return QV_STATUS_PROTOCOL;
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t uwatec_smart_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    // *out is cleared first, so every failure below leaves it null.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The device stays with this smart pointer until release() at the end hands it to *out.
    qv_device_ptr<uwatec_smart_device_t> device(
        qv_device_allocate<uwatec_smart_device_t>(context, &uwatec_smart_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    device->stream = stream;
    device->timestamp = 0;
    device->devtime = 0;
    device->systime = -1;

    // The line is configured and purged in both directions before the first command goes out.
    const qv_line_setup_t setup = {.baudrate = BAUDRATE, .timeout_ms = TIMEOUT_MS, .purge = QV_DIRECTION_ALL};
    qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    const qv_transport_t transport = qv_iostream_get_transport(stream);
    // USB HID and Bluetooth share one pair of routines, which branch on the transport themselves.
    switch (transport) {
    case QV_TRANSPORT_SERIAL:
        device->send = uwatec_smart_serial_send;
        device->receive = uwatec_smart_serial_receive;
        break;
    case QV_TRANSPORT_USBHID:
    case QV_TRANSPORT_BLE:
        device->send = uwatec_smart_usbhid_send;
        device->receive = uwatec_smart_usbhid_receive;
        break;
    case QV_TRANSPORT_IRDA:
        device->send = uwatec_smart_irda_send;
        device->receive = uwatec_smart_irda_receive;
        break;
    default:
        QV_ERROR(context, "Unsupported transport type (%u).", static_cast<unsigned int>(transport));
        return QV_STATUS_UNSUPPORTED;
    }

    // A Bluetooth device is ready as soon as it is connected.
    if (transport != QV_TRANSPORT_BLE) {
        // Over every other transport the handshake must succeed before the device is handed to the
        // caller.
        status = uwatec_smart_handshake(device.get());
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to handshake with the device.");
            return status;
        }
    }

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_smart_transfer(qv_device_t *abstract, unsigned char command, const unsigned char data[],
                                  size_t size, unsigned char answer[], size_t asize)
{
    // This entry point accepts any qv_device_t, so it checks the family before downcasting.
    if (!qv_device_isinstance(abstract, &uwatec_smart_device_vtable))
        return QV_STATUS_INVALIDARGS;
    return transfer(smart(abstract), command, data, size, answer, asize);
}

qv_status_t uwatec_smart_extract_dives(qv_device_t *device, const unsigned char data[], size_t size,
                                       qv_dive_callback_t callback, void *userdata)
{
    // device is used only for its context when logging; a non-null device of another family is
    // refused.
    if (device != nullptr && !qv_device_isinstance(device, &uwatec_smart_device_vtable))
        return QV_STATUS_INVALIDARGS;
    if (callback == nullptr || (data == nullptr && size != 0))
        return QV_STATUS_INVALIDARGS;

    // The scan starts 5 bytes before the end, so data shorter than that yields no dive and still
    // succeeds.
    if (size < 5)
        return QV_STATUS_SUCCESS;

    // limit is where the current dive must end: the data end at first, then the start of the dive
    // found last. Walking backwards and shrinking limit yields the newest dive, stored last,
    // first. Example: 100 bytes with dives at 0 (length 60) and 60 (length 40) are handled this
    // way. The scan meets 60, delivers 40 bytes, sets limit to 60, resumes at 55 and meets 0.
    size_t limit = size;
    size_t position = size - 5;
    for (;;) {
        // The marker takes four bytes: the first scanned position leaves
        // room for them.
        if (position + sizeof(UWATEC_SMART_DIVE_MARKER) <= limit &&
            std::memcmp(data + position, UWATEC_SMART_DIVE_MARKER, sizeof(UWATEC_SMART_DIVE_MARKER)) == 0) {
            // The length and the device time must lie inside the dive.
            if (limit - position < UWATEC_SMART_DIVE_PREFIX) {
                // With no device, as when splitting saved data, there is no context to log to and
                // only the status reports the error.
                if (device != nullptr)
                    QV_ERROR(device->context, "Dive record too short (%zu bytes).", limit - position);
                return QV_STATUS_DATAFORMAT;
            }
            const unsigned int length = qv_array_uint32_le(data + position + 4);
            // The length counts from the marker. It must cover the 12-byte prefix and must not run
            // past limit. A shorter length is accepted, and the bytes between the dive's end and
            // limit are not delivered.
            if (length < UWATEC_SMART_DIVE_PREFIX || length > limit - position) {
                if (device != nullptr)
                    QV_ERROR(device->context, "Invalid dive length (%u).", length);
                return QV_STATUS_DATAFORMAT;
            }

            // The callback gets the dive from its marker on, with the device time at offset 8 as
            // its fingerprint. A false return stops the walk with success.
            if (!callback(data + position, length, data + position + UWATEC_SMART_FINGERPRINT_OFFSET,
                          UWATEC_SMART_FINGERPRINT_SIZE, userdata))
                return QV_STATUS_SUCCESS;

            // The scan resumes 5 bytes before this marker, so a marker found earlier ends at least
            // one byte before this one starts.
            limit = position;
            if (position < 5)
                return QV_STATUS_SUCCESS;
            position -= 5;
            continue;
        }

        // Reaching offset 0 without another marker ends the walk; the check comes before the
        // decrement so the unsigned position cannot wrap.
        if (position == 0)
            return QV_STATUS_SUCCESS;
        position--;
    }
}

namespace {

qv_status_t uwatec_smart_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    uwatec_smart_device_t *device = smart(abstract);

    // A zero size clears the timestamp, so the next dump asks for every dive.
    if (size == 0) {
        device->timestamp = 0;
        return QV_STATUS_SUCCESS;
    }
    // Otherwise exactly 4 bytes are required: the little-endian device time that extract_dives
    // hands out as a dive's fingerprint.
    if (size != UWATEC_SMART_FINGERPRINT_SIZE || data == nullptr)
        return QV_STATUS_INVALIDARGS;

    device->timestamp = qv_array_uint32_le(data);
    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_smart_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    uwatec_smart_device_t *device = smart(abstract);
    qv_context_t *context = abstract->context;

    // The total is unknown (0xFFFFFFFF) until the size answer arrives.
    qv_event_progress_t progress = {0, 0xFFFFFFFFu};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // Identification.
    struct {
        unsigned char command;
        size_t size;
        const char *title;
    } const queries[] = {
        {UWATEC_SMART_CMD_MODEL, 1, "Model"},   {UWATEC_SMART_CMD_HARDWARE, 1, "Hardware"},
        {UWATEC_SMART_CMD_SOFTWARE, 1, "Software"}, {UWATEC_SMART_CMD_SERIAL, 4, "Serial"},
        {UWATEC_SMART_CMD_CLOCK, 4, "Clock"},
    };
    // Five answers of at most four bytes each, indexed like queries.
    unsigned char answers[5][4] = {};
    for (size_t i = 0; i < std::size(queries); i++) {
        // Cancellation is checked only between commands; a receive already under way runs to its
        // end.
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;
        qv_status_t status = transfer(device, queries[i].command, nullptr, 0, answers[i], queries[i].size);
        if (status != QV_STATUS_SUCCESS)
            return status;
        QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, queries[i].title, answers[i], queries[i].size);
    }

    // The clock answer and the host time read right after it form the pair in the clock event.
    device->devtime = qv_array_uint32_le(answers[4]);
    device->systime = qv_datetime_now();

    // 11 units, one per identification answer byte: 1 + 1 + 1 + 4 + 4.
    progress.current += PROGRESS_IDENTIFICATION;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    const qv_event_clock_t clock = {device->devtime, device->systime};
    qv_device_event(abstract, QV_EVENT_CLOCK, &clock);

    qv_event_devinfo_t devinfo = {};
    devinfo.model = answers[0][0];
    // The software answer is a BCD byte, so 0x21 becomes 21.
    devinfo.firmware = qv_bcd2dec(answers[2][0]);
    devinfo.serial = qv_array_uint32_le(answers[3]);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    // The size of everything newer than the fingerprint.
    unsigned char argument[8] = {};
    // The same 8-byte argument, the timestamp followed by MAGIC, goes with both the size request
    // and the data request.
    qv_array_uint32_le_set(argument, device->timestamp);
    std::memcpy(argument + 4, MAGIC, sizeof(MAGIC));

    if (qv_device_is_cancelled(abstract))
        return QV_STATUS_CANCELLED;
    unsigned char answer[4] = {};
    qv_status_t status = transfer(device, UWATEC_SMART_CMD_SIZE, argument, sizeof(argument), answer, sizeof(answer));
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned int length = qv_array_uint32_le(answer);
    // Nothing is newer than the timestamp. The buffer is left untouched and progress is closed at
    // its full 15 units.
    if (length == 0) {
        progress.current += PROGRESS_SIZE;
        progress.maximum = PROGRESS_EMPTY;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
        return QV_STATUS_SUCCESS;
    }

    // The total in the progress unit: the identification, both size
    // answers and the data. A length so large that it does not fit is
    // reported as the largest total there is.
    progress.current += PROGRESS_SIZE;
    // Example: a length of 1000 gives a maximum of 1000 + 15 + 4 = 1019. current is 15 here, 19
    // after the data request's size answer and 1019 once the data is in. The cap keeps the maximum
    // below the starting 0xFFFFFFFF.
    progress.maximum =
        static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(length) + PROGRESS_EMPTY + 4, 0xFFFFFFFEu));
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // The buffer gets exactly length bytes, which the final receive fills completely.
    if (!qv_buffer_resize(buffer, length)) {
        QV_ERROR(context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    if (qv_device_is_cancelled(abstract))
        return QV_STATUS_CANCELLED;
    // The data request first answers with a 4-byte total, read into answer again, and then sends
    // the dive data itself.
    status = transfer(device, UWATEC_SMART_CMD_DATA, argument, sizeof(argument), answer, sizeof(answer));
    if (status != QV_STATUS_SUCCESS)
        return status;

    progress.current += PROGRESS_SIZE;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    const unsigned int total = qv_array_uint32_le(answer);
    // The total counts its own 4 bytes on top of the data, so a length of 1000 must come back as
    // 1004. Comparing in 64 bits keeps length + 4 from wrapping.
    if (static_cast<uint64_t>(total) != static_cast<uint64_t>(length) + 4) {
        QV_ERROR(context, "Received an unexpected size.");
        return QV_STATUS_PROTOCOL;
    }

    // The only receive given the progress record, so bytes are reported as each packet arrives.
    status = device->receive(device, &progress, UWATEC_SMART_CMD_DATA, qv_buffer_get_data(buffer), length);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the answer.");
        return status;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_smart_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    // The buffer starts empty and is sized by the dump.
    qv_buffer_ptr buffer(qv_buffer_new(0));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // The whole memory is dumped before it is split, so a failed dump delivers no dive at all.
    qv_status_t status = uwatec_smart_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    // abstract is passed along for logging; it belongs to this family and so passes the type check
    // there.
    return uwatec_smart_extract_dives(abstract, qv_buffer_get_data(buffer.get()), qv_buffer_get_size(buffer.get()),
                                      callback, userdata);
}

} // namespace
