/*
 * Drives a Deepblu Cosmiq over a byte stream with a line-based hex protocol. send wraps a command,
 * its checksum, a length and up to six data bytes in hex between '#' and a line feed; recv reads
 * one '$' line back and checks its command echo, length and checksum. transfer pairs one send with
 * one answer of an exact size, while recv_pieces gathers longer data over several answers. foreach
 * reads firmware, MAC and dive count, then headers from number 1 until the stored fingerprint
 * matches, then each new profile, handing header plus profile to the callback. timesync sends the
 * clock as BCD.
 */
#include "backends/deepblu/deepblu_cosmiq.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Commands.
constexpr unsigned char CMD_SETTIME = 0x20;
constexpr unsigned char CMD_NDIVES = 0x40;
constexpr unsigned char CMD_SELECT_HEADER = 0x41;
constexpr unsigned char CMD_HEADER = 0x42;
constexpr unsigned char CMD_SELECT_PROFILE = 0x43;
constexpr unsigned char CMD_PROFILE = 0x44;
constexpr unsigned char CMD_FIRMWARE = 0x58;
constexpr unsigned char CMD_MAC = 0x5A;

constexpr unsigned char START_COMMAND = '#';
constexpr unsigned char START_ANSWER = '$';
constexpr unsigned char END = '\n';

// Command, checksum and length before the data.
constexpr size_t MESSAGE_HEADER = 3;
// The start character and the line feed around the text.
constexpr size_t WIRE_OVERHEAD = 2;
// An answer line holds at most 48 characters: 20 data bytes.
constexpr size_t MAX_LINE = 48;
// Eight characters: the two wire characters plus the three header bytes as six hex digits. A line
// with no data is exactly this long.
constexpr size_t MIN_LINE = 2 * MESSAGE_HEADER + WIRE_OVERHEAD;
// (48 - 8) / 2 = 20 data bytes per answer, the size of the buffer that transfer receives into.
constexpr size_t MAX_DATA = (MAX_LINE - MIN_LINE) / 2;
// The host reads a line in chunks of at most one notification.
constexpr size_t CHUNK = 20;
// The most data a command carries (the clock's six values).
constexpr size_t MAX_COMMAND_DATA = 6;

constexpr size_t FIRMWARE_SIZE = 1;
constexpr size_t MAC_SIZE = 6;
// Each dive gets 1000 progress steps, so the counts stay whole when a dive's bytes are split
// across several answers.
constexpr unsigned int PROGRESS_UNIT = 1000; // per dive
// Starting capacity of the reused profile buffer; it is resized to each dive's actual size.
constexpr size_t PROFILE_INITIAL = 4096;

struct deepblu_cosmiq_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    // Set by set_fingerprint. foreach stops at the first header holding these bytes at the
    // fingerprint offset, so that dive and those after it are not downloaded.
    std::array<unsigned char, DEEPBLU_COSMIQ_FINGERPRINT_SIZE> fingerprint{};
};

qv_status_t deepblu_cosmiq_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                  unsigned int size);
qv_status_t deepblu_cosmiq_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t deepblu_cosmiq_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);

const qv_device_vtable_t deepblu_cosmiq_device_vtable = {
    sizeof(deepblu_cosmiq_device_t),
    QV_FAMILY_DEEPBLU_COSMIQ,
    deepblu_cosmiq_device_set_fingerprint, // set_fingerprint
    nullptr,                               // read
    nullptr,                               // write
    nullptr,                               // dump
    deepblu_cosmiq_device_foreach,         // foreach
    deepblu_cosmiq_device_timesync,        // timesync
    nullptr,                               // close
};

// Unchecked downcast, valid only for devices built with deepblu_cosmiq_device_vtable.
deepblu_cosmiq_device_t *cosmiq(qv_device_t *abstract)
{
    return static_cast<deepblu_cosmiq_device_t *>(abstract);
}

qv_status_t deepblu_cosmiq_send(deepblu_cosmiq_device_t *device, unsigned char command, const unsigned char *data,
                                size_t size);
qv_status_t deepblu_cosmiq_recv(deepblu_cosmiq_device_t *device, unsigned char command, unsigned char *data,
                                size_t capacity, size_t *actual);
qv_status_t deepblu_cosmiq_transfer(deepblu_cosmiq_device_t *device, unsigned char command,
                                    const unsigned char *data, size_t size, unsigned char *answer,
                                    size_t answer_size);

} // namespace

qv_status_t deepblu_cosmiq_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The owning pointer frees the device on each early return; release hands it to the caller
    // only after setup has succeeded.
    qv_device_ptr<deepblu_cosmiq_device_t> device(
        qv_device_allocate<deepblu_cosmiq_device_t>(context, &deepblu_cosmiq_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    qv_status_t status = qv_iostream_set_timeout(stream, 1000);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to set the timeout.");
        return status;
    }
    // Drops bytes left in the stream before the first command, so the first answer read is not
    // stale.
    qv_iostream_purge(stream, QV_DIRECTION_ALL);

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t deepblu_cosmiq_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                  unsigned int size)
{
    return qv_device_fingerprint_set(cosmiq(abstract)->fingerprint, data, size);
}

// Receives answers of command into data until size bytes are in. Every
// answer must bring at least one byte: a device that keeps answering with
// empty pieces would otherwise hold the host forever.
qv_status_t deepblu_cosmiq_recv_pieces(deepblu_cosmiq_device_t *device, unsigned char command, unsigned char *data,
                                       size_t size, const char *failure, qv_event_progress_t *progress,
                                       unsigned int base)
{
    size_t received = 0;
    // Each piece lands right after the previous one and may fill at most the remaining space,
    // since recv rejects data beyond its capacity.
    while (received < size) {
        size_t actual = 0;
        qv_status_t status = deepblu_cosmiq_recv(device, command, data + received, size - received, &actual);
        if (status == QV_STATUS_SUCCESS && actual == 0) {
            QV_ERROR(device->context, "Unexpected number of bytes received (%zu %zu).", actual, size - received);
            status = QV_STATUS_PROTOCOL;
        }
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "%s", failure);
            return status;
        }
        received += actual;
        if (progress != nullptr) {
            // Progress moves within the dive's 1000 steps. A 300-byte profile stands at base + 333
            // after 100 bytes, and at base + 1000 when complete.
            progress->current = base + static_cast<unsigned int>(received * PROGRESS_UNIT / size);
            qv_device_event(device, QV_EVENT_PROGRESS, progress);
        }
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t deepblu_cosmiq_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    deepblu_cosmiq_device_t *device = cosmiq(abstract);
    qv_context_t *context = abstract->context;

    // The maximum stays unknown until the dive count is read.
    qv_event_progress_t progress = {0, 0xFFFFFFFF};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    std::array<unsigned char, FIRMWARE_SIZE> firmware{};
    // The requests without an argument carry one zero data byte.
    const unsigned char zero = 0;
    qv_status_t status = deepblu_cosmiq_transfer(device, CMD_FIRMWARE, &zero, 1, firmware.data(), firmware.size());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the firmware version.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Firmware", firmware.data(), firmware.size());

    std::array<unsigned char, MAC_SIZE> mac{};
    status = deepblu_cosmiq_transfer(device, CMD_MAC, &zero, 1, mac.data(), mac.size());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the MAC address.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Serial", mac.data(), mac.size());

    qv_event_devinfo_t devinfo = {};
    devinfo.model = 0;
    // Only the low six bits of the first firmware byte are reported.
    devinfo.firmware = firmware[0] & 0x3F;
    // The serial is the first four MAC bytes, read little-endian.
    devinfo.serial = qv_array_uint32_le(mac.data());
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    unsigned char count = 0;
    status = deepblu_cosmiq_transfer(device, CMD_NDIVES, &zero, 1, &count, 1);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the number of dives.");
        return status;
    }
    // The count arrives as one byte, so there are at most 255 dives and each dive number fits the
    // one-byte select argument.
    const unsigned int ndives = count;
    if (ndives == 0) {
        progress.current = PROGRESS_UNIT;
        progress.maximum = PROGRESS_UNIT;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
        return QV_STATUS_SUCCESS;
    }

    progress.current = 0;
    // Scale for the header phase: one unit shared by all headers plus one per dive. The maximum is
    // cut back once the number of new dives is known.
    progress.maximum = ndives * PROGRESS_UNIT + PROGRESS_UNIT;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    std::vector<unsigned char> headers;
    try {
        headers.resize(static_cast<size_t>(ndives) * DEEPBLU_COSMIQ_HEADER_SIZE);
    } catch (const std::bad_alloc &) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // The headers, newest first, up to the one already known.
    unsigned int ndownload = ndives;
    for (unsigned int i = 1; i <= ndives; i++) {
        unsigned char *header = headers.data() + (i - 1) * DEEPBLU_COSMIQ_HEADER_SIZE;
        const unsigned char number = static_cast<unsigned char>(i);
        unsigned char answer = 0;
        // Selecting a header must answer with one '$' byte; the header itself then follows as
        // CMD_HEADER answers.
        status = deepblu_cosmiq_transfer(device, CMD_SELECT_HEADER, &number, 1, &answer, 1);
        if (status == QV_STATUS_SUCCESS && answer != START_ANSWER) {
            QV_ERROR(context, "Unexpected answer byte (%02x).", answer);
            status = QV_STATUS_PROTOCOL;
        }
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the dive header.");
            return status;
        }
        status = deepblu_cosmiq_recv_pieces(device, CMD_HEADER, header, DEEPBLU_COSMIQ_HEADER_SIZE,
                                            "Failed to read the dive header.", nullptr, 0);
        if (status != QV_STATUS_SUCCESS)
            return status;

        // Headers advance only the first unit: after header i of n, progress stands at i × 1000 /
        // n.
        progress.current = i * PROGRESS_UNIT / ndives;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

        if (std::memcmp(header + DEEPBLU_COSMIQ_FINGERPRINT_OFFSET, device->fingerprint.data(),
                        DEEPBLU_COSMIQ_FINGERPRINT_SIZE) == 0) {
            // The matching dive and every one after it are already known, so only the i - 1 before
            // it are downloaded.
            ndownload = i - 1;
            break;
        }
    }

    progress.current = PROGRESS_UNIT;
    // From here on, one unit is done and one remains per dive to download; 3 new dives, for
    // example, give 1000 of 4000.
    progress.maximum = (ndownload + 1) * PROGRESS_UNIT;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    if (ndownload == 0)
        return QV_STATUS_SUCCESS;

    qv_buffer_ptr buffer(qv_buffer_new(PROFILE_INITIAL));
    if (buffer == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // Profiles use the same numbers as the headers, so dive j's stored header is joined with
    // profile j.
    for (unsigned int j = 1; j <= ndownload; j++) {
        const unsigned char *header = headers.data() + (j - 1) * DEEPBLU_COSMIQ_HEADER_SIZE;
        // Each dive starts where the previous one ended, at its base + 1000.
        const unsigned int base = progress.current;

        const unsigned char number = static_cast<unsigned char>(j);
        std::array<unsigned char, 2> length{};
        status = deepblu_cosmiq_transfer(device, CMD_SELECT_PROFILE, &number, 1, length.data(), length.size());
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the dive profile.");
            return status;
        }
        // The select answer is the profile's byte count, 16-bit big-endian.
        const size_t profile = qv_array_uint16_be(length.data());

        // The buffer is cleared and reused for each dive, so the data handed to the callback is
        // valid only during that call.
        if (!qv_buffer_clear(buffer.get()) ||
            !qv_buffer_resize(buffer.get(), DEEPBLU_COSMIQ_HEADER_SIZE + profile)) {
            QV_ERROR(context, "Failed to allocate memory.");
            return QV_STATUS_NOMEMORY;
        }
        unsigned char *data = qv_buffer_get_data(buffer.get());
        std::memcpy(data, header, DEEPBLU_COSMIQ_HEADER_SIZE);

        status = deepblu_cosmiq_recv_pieces(device, CMD_PROFILE, data + DEEPBLU_COSMIQ_HEADER_SIZE, profile,
                                            "Failed to read the dive profile.", &progress, base);
        if (status != QV_STATUS_SUCCESS)
            return status;
        if (profile == 0) {
            // No pieces came to move the progress on: the dive is complete.
            progress.current = base + PROGRESS_UNIT;
            qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
        }

        const unsigned int size = static_cast<unsigned int>(DEEPBLU_COSMIQ_HEADER_SIZE + profile);
        // A false return from the callback ends the download early without an error.
        if (!callback(data, size, data + DEEPBLU_COSMIQ_FINGERPRINT_OFFSET, DEEPBLU_COSMIQ_FINGERPRINT_SIZE,
                      userdata))
            break;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t deepblu_cosmiq_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    deepblu_cosmiq_device_t *device = cosmiq(abstract);
    // The year goes out as a two-digit BCD offset from 2000, so earlier years cannot be sent; each
    // field is BCD, e.g. minute 45 is sent as 0x45.
    if (datetime->year < 2000) {
        QV_ERROR(abstract->context, "Invalid date/time value specified.");
        return QV_STATUS_INVALIDARGS;
    }

    // The time zone is not sent: the device keeps local time.
    const unsigned char request[] = {
        qv_dec2bcd(static_cast<unsigned int>(datetime->year - 2000)),
        qv_dec2bcd(static_cast<unsigned int>(datetime->month)),
        qv_dec2bcd(static_cast<unsigned int>(datetime->day)),
        qv_dec2bcd(static_cast<unsigned int>(datetime->hour)),
        qv_dec2bcd(static_cast<unsigned int>(datetime->minute)),
        qv_dec2bcd(static_cast<unsigned int>(datetime->second)),
    };
    unsigned char answer = 0;
    // The device's one-byte answer is required, but its value is not examined.
    return deepblu_cosmiq_transfer(device, CMD_SETTIME, request, sizeof(request), &answer, 1);
}

qv_status_t deepblu_cosmiq_send(deepblu_cosmiq_device_t *device, unsigned char command, const unsigned char *data,
                                size_t size)
{
    // Cancellation is checked before each command, so a cancelled download stops at its next
    // exchange.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;
    if (size > MAX_COMMAND_DATA)
        return QV_STATUS_INVALIDARGS;

    // The length byte counts hex characters, two per data byte. The checksum byte stays 0 while
    // the sum is taken.
    std::vector<unsigned char> message = {command, 0, static_cast<unsigned char>(2 * size)};
    if (size != 0)
        message.insert(message.end(), data, data + size);
    // The checksum is the negated byte sum, so the whole message sums to 0 mod 256, which recv
    // checks on answers. A one-byte command becomes a 10-character line: '#', eight hex digits and
    // the line feed.
    message[1] = static_cast<unsigned char>(-qv_checksum_add_u8(message.data(), message.size(), 0x00));
    QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "cmd", message.data(), message.size());

    std::vector<unsigned char> wire(2 * message.size() + WIRE_OVERHEAD);
    wire.front() = START_COMMAND;
    qv_array_bin2hex(message.data(), message.size(), wire.data() + 1, 2 * message.size());
    wire.back() = END;

    qv_status_t status = qv_iostream_write(device->iostream, wire.data(), wire.size(), nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

// Receives one answer line (start character to line feed) into line.
qv_status_t deepblu_cosmiq_recv_line(deepblu_cosmiq_device_t *device, std::array<unsigned char, MAX_LINE> &line,
                                     size_t *length)
{
    size_t nbytes = 0;
    for (;;) {
        std::array<unsigned char, CHUNK> chunk{};
        size_t actual = 0;
        // Reads at most one 20-byte chunk at a time; the line ends when a chunk's last byte is the
        // line feed.
        qv_status_t status = qv_iostream_read(device->iostream, chunk.data(), chunk.size(), &actual);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the reply packet.");
            return status;
        }
        if (actual == 0) {
            QV_ERROR(device->context, "Empty reply packet received.");
            return QV_STATUS_PROTOCOL;
        }
        // More than 48 characters before a line feed is a protocol error, which also keeps the
        // copy within line.
        if (nbytes + actual > line.size()) {
            QV_ERROR(device->context, "Unexpected number of bytes received (%zu %zu).", nbytes + actual,
                     line.size());
            return QV_STATUS_PROTOCOL;
        }
        std::memcpy(line.data() + nbytes, chunk.data(), actual);
        nbytes += actual;
        if (chunk[actual - 1] == END)
            break;
    }
    *length = nbytes;
    return QV_STATUS_SUCCESS;
}

// Receives one answer of command; its data (at most capacity bytes) go to
// data and their number to *actual.
qv_status_t deepblu_cosmiq_recv(deepblu_cosmiq_device_t *device, unsigned char command, unsigned char *data,
                                size_t capacity, size_t *actual)
{
    qv_context_t *context = device->context;

    std::array<unsigned char, MAX_LINE> line{};
    size_t length = 0;
    qv_status_t status = deepblu_cosmiq_recv_line(device, line, &length);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // An even length of at least eight is needed: the two wire characters plus whole hex pairs for
    // the three header bytes.
    if (length < MIN_LINE || length % 2 != 0) {
        QV_ERROR(context, "Unexpected packet length (%zu).", length);
        return QV_STATUS_PROTOCOL;
    }
    if (line[0] != START_ANSWER || line[length - 1] != END) {
        QV_ERROR(context, "Unexpected packet start/end byte.");
        return QV_STATUS_PROTOCOL;
    }

    // A 10-character line gives (10 - 2) / 2 = 4 message bytes: command, checksum, length and one
    // data byte.
    const size_t size = (length - WIRE_OVERHEAD) / 2;
    std::array<unsigned char, (MAX_LINE - WIRE_OVERHEAD) / 2> message{};
    if (qv_array_hex2bin(line.data() + 1, length - WIRE_OVERHEAD, message.data(), size) != 0) {
        QV_ERROR(context, "Unexpected packet data.");
        return QV_STATUS_PROTOCOL;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "rcv", message.data(), size);

    if (message[0] != command) {
        QV_ERROR(context, "Unexpected packet command byte (%02x)", message[0]);
        return QV_STATUS_PROTOCOL;
    }
    const unsigned int declared = message[2];
    // The declared length counts the data's hex characters, so it must equal the line length minus
    // the eight fixed characters: 2 for a 10-character line.
    if (declared % 2 != 0 || declared != length - MIN_LINE) {
        QV_ERROR(context, "Unexpected packet length (%u)", declared);
        return QV_STATUS_PROTOCOL;
    }
    // Summing every byte, checksum included, gives 0 for an intact answer.
    const unsigned char sum = qv_checksum_add_u8(message.data(), size, 0x00);
    if (sum != 0) {
        QV_ERROR(context, "Unexpected packet checksum (%02x).", sum);
        return QV_STATUS_PROTOCOL;
    }
    const size_t ndata = size - MESSAGE_HEADER;
    static_assert(MAX_DATA == (MAX_LINE - MIN_LINE) / 2);
    // Rejects data that would overrun the caller's buffer; recv_pieces relies on this to stay
    // within its remaining space.
    if (ndata > capacity) {
        QV_ERROR(context, "Unexpected number of bytes received (%zu %zu).", ndata, capacity);
        return QV_STATUS_PROTOCOL;
    }
    if (ndata != 0)
        std::memcpy(data, message.data() + MESSAGE_HEADER, ndata);
    *actual = ndata;
    return QV_STATUS_SUCCESS;
}

qv_status_t deepblu_cosmiq_transfer(deepblu_cosmiq_device_t *device, unsigned char command,
                                    const unsigned char *data, size_t size, unsigned char *answer,
                                    size_t answer_size)
{
    qv_status_t status = deepblu_cosmiq_send(device, command, data, size);
    if (status != QV_STATUS_SUCCESS)
        return status;

    std::array<unsigned char, MAX_DATA> received{};
    size_t actual = 0;
    status = deepblu_cosmiq_recv(device, command, received.data(), received.size(), &actual);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // Each command expects an answer of exactly answer_size bytes; recv has already bounded it to
    // the 20-byte buffer.
    if (actual != answer_size) {
        QV_ERROR(device->context, "Unexpected number of bytes received (%zu %zu).", actual, answer_size);
        return QV_STATUS_PROTOCOL;
    }
    if (actual != 0)
        std::memcpy(answer, received.data(), actual);
    return QV_STATUS_SUCCESS;
}

} // namespace
