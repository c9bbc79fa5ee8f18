/*
 * Drives a Sporasub SP2 over a serial stream. Open sets up the line and fetches the version
 * packet. Later requests go through sporasub_sp2_transfer, which retries sporasub_sp2_packet; that
 * function sends one framed request and receives the matching answer. Reads are split into
 * 128-byte blocks. The dump reads the whole memory and reports the serial from the version packet.
 * Foreach dumps the memory, walks the records forward from offset 96 and delivers them newest
 * first until it reaches the stored fingerprint. The device record holds the stream, the version
 * packet and the fingerprint, and all of these operations share them.
 */
#include "backends/sporasub/sporasub_sp2.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Commands; the answer to command c carries command c + 1.
constexpr unsigned char CMD_VERSION = 0x10;
// Payload: address low byte, address high byte, byte count; the answer's payload is the bytes
// read.
constexpr unsigned char CMD_READ = 0x12;
constexpr unsigned char CMD_TIMESYNC = 0x39;

// Every frame, request or answer, opens with FRAME_START and closes with FRAME_END; an answer
// whose first two or last two bytes differ is rejected.
constexpr unsigned char FRAME_START[] = {0xA0, 0xA2};
constexpr unsigned char FRAME_END[] = {0xB0, 0xB3};
// Start (2), length (2) and command (1) before the payload; checksum (2)
// and end (2) after it.
constexpr size_t FRAME_OVERHEAD = 9;

// Payload length of the CMD_VERSION answer; bytes 1-2 hold the serial number, read big-endian by
// the dump.
constexpr size_t VERSION_SIZE = 23;
// Attempts per request in sporasub_sp2_transfer, the first included; the open's version request
// does not go through it.
constexpr unsigned int MAXRETRIES = 5;

// Little-endian 16-bit fields of the memory image: the dive count and the address where the
// profile data ends.
constexpr unsigned int OFFSET_COUNT = 2;
constexpr unsigned int OFFSET_END = 4;

// The version packet is filled once by the open and read by the dump; the fingerprint, set through
// the vtable, ends the foreach walk.
struct sporasub_sp2_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    std::array<unsigned char, VERSION_SIZE> version{};
    std::array<unsigned char, SPORASUB_SP2_FINGERPRINT_SIZE> fingerprint{};
};

qv_status_t sporasub_sp2_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size);
qv_status_t sporasub_sp2_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size);
qv_status_t sporasub_sp2_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t sporasub_sp2_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t sporasub_sp2_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);

// Operation table the generic device code dispatches through; write and close are not provided.
const qv_device_vtable_t sporasub_sp2_device_vtable = {
    sizeof(sporasub_sp2_device_t),
    QV_FAMILY_SPORASUB_SP2,
    sporasub_sp2_device_set_fingerprint, // set_fingerprint
    sporasub_sp2_device_read,            // read
    nullptr,                             // write
    sporasub_sp2_device_dump,            // dump
    sporasub_sp2_device_foreach,         // foreach
    sporasub_sp2_device_timesync,        // timesync
    nullptr,                             // close
};

// Downcast, valid only for records allocated with sporasub_sp2_device_vtable, whose size field
// makes the allocation a sporasub_sp2_device_t.
sporasub_sp2_device_t *sp2(qv_device_t *abstract)
{
    return static_cast<sporasub_sp2_device_t *>(abstract);
}

qv_status_t sporasub_sp2_packet(sporasub_sp2_device_t *device, unsigned char command, const unsigned char *payload,
                                size_t psize, unsigned char *answer, size_t asize);
qv_status_t sporasub_sp2_transfer(sporasub_sp2_device_t *device, unsigned char command,
                                  const unsigned char *payload, size_t psize, unsigned char *answer, size_t asize);

} // namespace

qv_status_t sporasub_sp2_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The smart pointer releases the record on every early return below; release() hands it to the
    // caller only after the version packet has arrived.
    qv_device_ptr<sporasub_sp2_device_t> device(
        qv_device_allocate<sporasub_sp2_device_t>(context, &sporasub_sp2_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    // RTS is cleared and DTR set; each entry carries the error text logged if that change fails.
    static constexpr qv_line_change_t LINES[] = {
        {qv_modem_line_t::rts, 0, "Failed to clear the RTS line."},
        {qv_modem_line_t::dtr, 1, "Failed to set the DTR line."},
    };
    const qv_line_setup_t setup = {
        .baudrate = 460800, .timeout_ms = 1000, .lines = LINES, .settle_ms = 100, .purge = QV_DIRECTION_ALL};
    qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // One attempt only: a device that does not answer is not there.
    status = sporasub_sp2_packet(device.get(), CMD_VERSION, nullptr, 0, device->version.data(), VERSION_SIZE);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the version packet.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Version", device->version.data(), VERSION_SIZE);

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t sporasub_sp2_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    return qv_device_fingerprint_set(sp2(abstract)->fingerprint, data, size);
}

// Block k of at most 128 bytes covers address + 128k onwards.
qv_status_t sporasub_sp2_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size)
{
    sporasub_sp2_device_t *device = sp2(abstract);
    size_t nbytes = 0;
    // Example: size 300 from address 0x0100 sends three requests for 128, 128 and 44 bytes at
    // 0x0100, 0x0180 and 0x0200; the address goes out as two little-endian bytes.
    while (nbytes < size) {
        const size_t len = std::min<size_t>(size - nbytes, SPORASUB_SP2_PACKET_SIZE);
        const unsigned int at = address + static_cast<unsigned int>(nbytes);
        const unsigned char request[] = {static_cast<unsigned char>(at & 0xFF),
                                         static_cast<unsigned char>((at >> 8) & 0xFF),
                                         static_cast<unsigned char>(len)};
        // A failed block aborts the whole read; the blocks already copied stay in data.
        qv_status_t status = sporasub_sp2_transfer(device, CMD_READ, request, sizeof(request), data + nbytes, len);
        if (status != QV_STATUS_SUCCESS)
            return status;
        nbytes += len;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t sporasub_sp2_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    sporasub_sp2_device_t *device = sp2(abstract);

    // The buffer is sized to exactly the memory size before anything is sent.
    if (!qv_buffer_resize(buffer, SPORASUB_SP2_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    qv_event_devinfo_t devinfo = {};
    devinfo.model = 0;
    devinfo.firmware = 0;
    // Model and firmware are reported as 0; the serial is the big-endian word at version bytes
    // 1-2.
    devinfo.serial = qv_array_uint16_be(device->version.data() + 1);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    // The whole 23-byte version packet goes out unchanged as the vendor event.
    qv_event_vendor_t vendor = {device->version.data(), VERSION_SIZE};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);

    // Reads the memory from address 0, passing the 128-byte block size that one answer carries at
    // most.
    return qv_device_dump_read(abstract, 0, qv_buffer_get_data(buffer), SPORASUB_SP2_MEMORY_SIZE,
                               SPORASUB_SP2_PACKET_SIZE);
}

// The records lie oldest first from offset 96, each rounded up to 32 bytes;
// the memory's own count and end pointer bound the scan, the memory's end
// bounds every record.
qv_status_t sporasub_sp2_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    sporasub_sp2_device_t *device = sp2(abstract);

    qv_buffer_ptr buffer(qv_buffer_new(SPORASUB_SP2_MEMORY_SIZE));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // The full dump also raises the devinfo and vendor events before any dive is delivered.
    qv_status_t status = sporasub_sp2_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = qv_buffer_get_data(buffer.get());
    const unsigned int count = qv_array_uint16_le(data + OFFSET_COUNT);
    const unsigned int end = qv_array_uint16_le(data + OFFSET_END);
    // An end pointer below the first record cannot bound a scan that starts at offset 96.
    if (end < SPORASUB_SP2_RECORDS) {
        QV_ERROR(abstract->context, "Invalid profile pointer (0x%04x).", end);
        return QV_STATUS_DATAFORMAT;
    }

    // Capacity for count offsets is taken up front, so the push_back calls below stay within it
    // and only this reserve can throw.
    std::vector<unsigned int> offsets;
    try {
        offsets.reserve(count);
    } catch (const std::bad_alloc &) {
        QV_ERROR(abstract->context, "Out of memory.");
        return QV_STATUS_NOMEMORY;
    }
    if (count == 0)
        return QV_STATUS_SUCCESS;

    // Forward walk from the first record: each step reads the sample count at p, checks that the
    // record fits in memory, records p and moves to the next 32-byte boundary.
    unsigned int p = SPORASUB_SP2_RECORDS;
    for (;;) {
        // p steps on multiples of 32 from 96, so this stop applies when the end pointer lies on
        // that grid.
        if (p == end) {
            QV_WARNING(abstract->context, "Reached end of profile pointer.");
            break;
        }
        const unsigned int nsamples = qv_array_uint16_le(data + p);
        const unsigned int length = SPORASUB_SP2_HEADER_SIZE + 4 * nsamples;
        // A record whose header and samples would run past the image is not delivered, nor is any
        // after it.
        if (p + length > SPORASUB_SP2_MEMORY_SIZE) {
            QV_WARNING(abstract->context, "Reached end of memory.");
            break;
        }
        offsets.push_back(p);
        // Header plus samples, rounded up to 32: for 10 samples, (40 + 63) & ~31 = 96, the same as
        // 32 + 40 = 72 rounded up to 96.
        p += (4 * nsamples + 63) & ~31u;
        // Stops when no full header fits before the end of memory or when as many records as the
        // image's count have been found.
        if (p + SPORASUB_SP2_HEADER_SIZE > SPORASUB_SP2_MEMORY_SIZE || offsets.size() >= count)
            break;
    }

    // Records were found oldest first, so they are delivered newest first; the first one whose
    // date bytes equal the stored fingerprint ends the walk undelivered, and so does a false
    // return from the callback.
    for (auto it = offsets.rbegin(); it != offsets.rend(); ++it) {
        const unsigned char *record = data + *it;
        // The length handed out is header plus samples, without the padding up to the next record.
        const unsigned int length = SPORASUB_SP2_HEADER_SIZE + 4 * qv_array_uint16_le(record);
        const unsigned char *fingerprint = record + SPORASUB_SP2_FINGERPRINT_OFFSET;
        if (std::memcmp(fingerprint, device->fingerprint.data(), SPORASUB_SP2_FINGERPRINT_SIZE) == 0)
            break;
        if (!callback(record, length, fingerprint, SPORASUB_SP2_FINGERPRINT_SIZE, userdata))
            break;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t sporasub_sp2_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    sporasub_sp2_device_t *device = sp2(abstract);

    // The year is sent as one byte counted from 2000: outside 2000-2255 it
    // would be set wrong, and out-of-range fields would be sent as they come.
    if (datetime->year < 2000 || datetime->year > 2255 || datetime->month < 1 || datetime->month > 12 ||
        datetime->day < 1 || datetime->day > 31 || datetime->hour < 0 || datetime->hour > 23 ||
        datetime->minute < 0 || datetime->minute > 59 || datetime->second < 0 || datetime->second > 60) {
        QV_ERROR(abstract->context, "Invalid parameter specified.");
        return QV_STATUS_INVALIDARGS;
    }

    // The year goes out as its offset from 2000, checked above to fit one byte, followed by month,
    // day, hour, minute and second.
    const unsigned char request[] = {
        static_cast<unsigned char>(datetime->year - 2000), static_cast<unsigned char>(datetime->month),
        static_cast<unsigned char>(datetime->day),         static_cast<unsigned char>(datetime->hour),
        static_cast<unsigned char>(datetime->minute),      static_cast<unsigned char>(datetime->second),
    };
    unsigned char answer[1] = {};
    qv_status_t status = sporasub_sp2_transfer(device, CMD_TIMESYNC, request, sizeof(request), answer, sizeof(answer));
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The one-byte answer payload is a status code; anything but 0 is reported as a protocol
    // error.
    if (answer[0] != 0) {
        QV_ERROR(abstract->context, "Invalid response code 0x%02x returned.", answer[0]);
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

// Builds and writes one request frame: start, big-endian length (command plus payload), command,
// payload, big-endian 16-bit additive checksum over command and payload, end.
qv_status_t sporasub_sp2_send(sporasub_sp2_device_t *device, unsigned char command, const unsigned char *payload,
                              size_t size)
{
    // Room for payloads of up to 8 bytes: the read request uses 3, the time request 6 and the
    // version request none.
    std::array<unsigned char, FRAME_OVERHEAD + 8> frame{};
    const size_t length = size + 1;
    frame[0] = FRAME_START[0];
    frame[1] = FRAME_START[1];
    frame[2] = static_cast<unsigned char>((length >> 8) & 0xFF);
    frame[3] = static_cast<unsigned char>(length & 0xFF);
    frame[4] = command;
    if (size != 0)
        std::memcpy(frame.data() + 5, payload, size);
    // The checksum covers length bytes starting at the command byte; for CMD_READ that is the
    // command plus its 3 request bytes, 4 in all.
    const unsigned int crc = qv_checksum_add_u16(frame.data() + 4, length, 0);
    frame[5 + size] = static_cast<unsigned char>((crc >> 8) & 0xFF);
    frame[6 + size] = static_cast<unsigned char>(crc & 0xFF);
    frame[7 + size] = FRAME_END[0];
    frame[8 + size] = FRAME_END[1];

    // Writes size + 9 bytes, while the length field holds only size + 1 because it counts the
    // command and the payload.
    qv_status_t status = qv_iostream_write(device->iostream, frame.data(), size + FRAME_OVERHEAD, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

// Reads exactly size + 9 bytes for an answer with a payload of size bytes, then checks the frame
// edges, the length field, the command byte and the checksum, in that order, before copying the
// payload out.
qv_status_t sporasub_sp2_receive(sporasub_sp2_device_t *device, unsigned char command, unsigned char *data,
                                 size_t size)
{
    // Sized for the largest answer, a 128-byte read block; the 23-byte version answer fits as
    // well.
    std::array<unsigned char, SPORASUB_SP2_PACKET_SIZE + FRAME_OVERHEAD> frame{};
    const size_t total = size + FRAME_OVERHEAD;
    qv_status_t status = qv_iostream_read(device->iostream, frame.data(), total, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the answer.");
        return status;
    }

    if (frame[0] != FRAME_START[0] || frame[1] != FRAME_START[1] || frame[total - 2] != FRAME_END[0] ||
        frame[total - 1] != FRAME_END[1]) {
        QV_ERROR(device->context, "Unexpected answer header/trailer byte.");
        return QV_STATUS_PROTOCOL;
    }
    // The length field must count the command byte plus exactly the expected payload.
    if (qv_array_uint16_be(frame.data() + 2) != size + 1) {
        QV_ERROR(device->context, "Unexpected packet length.");
        return QV_STATUS_PROTOCOL;
    }
    // The answer's command is the request's plus one, e.g. 0x13 for CMD_READ.
    if (frame[4] != static_cast<unsigned char>(command + 1)) {
        QV_ERROR(device->context, "Unexpected answer header/trailer byte.");
        return QV_STATUS_PROTOCOL;
    }
    const unsigned int crc = qv_array_uint16_be(frame.data() + 5 + size);
    const unsigned int ccrc = qv_checksum_add_u16(frame.data() + 4, size + 1, 0);
    if (crc != ccrc) {
        QV_ERROR(device->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }
    // data is untouched on every failure path; with size 0 it is never written and may be null.
    if (size != 0)
        std::memcpy(data, frame.data() + 5, size);
    return QV_STATUS_SUCCESS;
}

// One request and its answer (asize payload bytes, at most one read block).
qv_status_t sporasub_sp2_packet(sporasub_sp2_device_t *device, unsigned char command, const unsigned char *payload,
                                size_t psize, unsigned char *answer, size_t asize)
{
    // Cancellation is checked before each request, so a retried or multi-block transfer stops
    // between exchanges.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;
    qv_status_t status = sporasub_sp2_send(device, command, payload, psize);
    if (status != QV_STATUS_SUCCESS)
        return status;
    return sporasub_sp2_receive(device, command, answer, asize);
}

// The request with up to five attempts: after a timeout or a damaged answer
// the line is given 100 ms to fall silent and the input is dropped.
qv_status_t sporasub_sp2_transfer(sporasub_sp2_device_t *device, unsigned char command,
                                  const unsigned char *payload, size_t psize, unsigned char *answer, size_t asize)
{
    unsigned int attempt = 1;
    for (;;) {
        qv_status_t status = sporasub_sp2_packet(device, command, payload, psize, answer, asize);
        if (status == QV_STATUS_SUCCESS)
            return status;
        // Only a timeout or a malformed answer is retried; a write failure, a cancellation or any
        // other error returns at once, and the fifth failure returns its own status.
        if ((status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL) || attempt >= MAXRETRIES)
            return status;
        attempt++;
        // The pause and purge drop whatever is left of the damaged answer, so the next attempt
        // reads a fresh frame from its start.
        qv_iostream_sleep(device->iostream, 100);
        qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);
    }
}

} // namespace
