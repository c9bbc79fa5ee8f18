/*
 * Drives the Excursion's command/answer protocol to download dives and set the clock. Every
 * request goes through send, which frames a packet with length and checksum. recv then takes one
 * answer, checks that it carries command + 1 with the same sub-command and flag, verifies its
 * checksum, and copies out its data. foreach first loads settings and reads the hardware, software
 * and serial answers. The software answer selects indexed or counted dive lookup, and the dives
 * are then walked newest first through readdive. The walk stops at the first header matching the
 * stored fingerprint. timesync writes the date, then the time, then asks the device to store them.
 */
#include "backends/deepsix/deepsix_excursion.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Command pairs: the answer carries the request's command + 1.
constexpr unsigned char CMD_SETTINGS = 0xB0;
constexpr unsigned char CMD_INFO = 0xA0;
constexpr unsigned char CMD_DIVES = 0xC0;

// Sub-commands of the settings requests (flag 0).
constexpr unsigned char SETTINGS_LOAD = 0x28;
// Date and time must each be set before STORE; timesync sends them in that order.
constexpr unsigned char SETTINGS_DATE = 0x01;
constexpr unsigned char SETTINGS_TIME = 0x03;
constexpr unsigned char SETTINGS_STORE = 0x27;

// Sub-commands of the information requests (flag 1).
constexpr unsigned char INFO_HARDWARE = 0x01;
constexpr unsigned char INFO_SOFTWARE = 0x02;
constexpr unsigned char INFO_SERIAL = 0x03;
// Answers a two-byte count; the same count serves as the newest dive's index.
constexpr unsigned char INFO_NDIVES = 0x04; // older firmware

// Sub-commands of the dive requests (flag 1).
constexpr unsigned char DIVES_HEADER = 0x02;
constexpr unsigned char DIVES_PROFILE = 0x03;
constexpr unsigned char DIVES_NDIVES = 0x05;   // newer firmware
constexpr unsigned char DIVES_NEWEST = 0x06;   // newer firmware
// Given a four-byte index, it answers the index of the dive before it.
constexpr unsigned char DIVES_PREVIOUS = 0x08; // newer firmware

constexpr size_t HARDWARE_SIZE = 6;
constexpr size_t SOFTWARE_SIZE = 6;
constexpr size_t SERIAL_SIZE = 12;
// The serial answer holds 9 decimal digits starting at byte 3 of its 12 bytes.
constexpr size_t SERIAL_OFFSET = 3;
constexpr size_t SERIAL_DIGITS = 9;
// Room for any one answer's data, since the length byte cannot exceed 255.
constexpr size_t DATA_MAX = 255;
// The largest request carries a dive index and a profile offset.
constexpr size_t REQUEST_DATA_MAX = 6;

// Each dive owns 1000 progress steps; step block 0 is the information stage before the first dive.
constexpr unsigned int PROGRESS_UNIT = 1000; // per dive

// The stream pointer is stored as given and used by send and recv. The fingerprint is written by
// set_fingerprint and compared against header bytes 12 to 17 in readdive.
struct deepsix_excursion_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr;
    std::array<unsigned char, DEEPSIX_EXCURSION_FINGERPRINT_SIZE> fingerprint{};
};

qv_status_t deepsix_excursion_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                     unsigned int size);
qv_status_t deepsix_excursion_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t deepsix_excursion_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);

const qv_device_vtable_t deepsix_excursion_device_vtable = {
    sizeof(deepsix_excursion_device_t),
    QV_FAMILY_DEEPSIX_EXCURSION,
    deepsix_excursion_device_set_fingerprint, // set_fingerprint
    nullptr,                                  // read
    nullptr,                                  // write
    nullptr,                                  // dump
    deepsix_excursion_device_foreach,         // foreach
    deepsix_excursion_device_timesync,        // timesync
    nullptr,                                  // close
};

// The downcast holds because open allocates the device with this vtable's size.
deepsix_excursion_device_t *excursion(qv_device_t *abstract)
{
    return static_cast<deepsix_excursion_device_t *>(abstract);
}

qv_status_t deepsix_excursion_send(deepsix_excursion_device_t *device, unsigned char command,
                                   unsigned char subcommand, unsigned char flag, const unsigned char *data,
                                   size_t size);
qv_status_t deepsix_excursion_recv(deepsix_excursion_device_t *device, unsigned char command,
                                   unsigned char subcommand, unsigned char flag, unsigned char *data,
                                   size_t capacity, size_t *length);

// A request: the packet, then its answer (command + 1, the same sub-command
// and flag) into data (capacity bytes; the answer's length in *length).
qv_status_t deepsix_excursion_transfer(deepsix_excursion_device_t *device, unsigned char command,
                                       unsigned char subcommand, unsigned char flag, const unsigned char *request,
                                       size_t rsize, unsigned char *data, size_t capacity, size_t *length)
{
    qv_status_t status = deepsix_excursion_send(device, command, subcommand, flag, request, rsize);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // The expected answer command wraps within one byte.
    return deepsix_excursion_recv(device, static_cast<unsigned char>(command + 1), subcommand, flag, data,
                                  capacity, length);
}

// A request whose answer has exactly size bytes: a shorter answer would
// leave part of a count or an index undefined.
qv_status_t deepsix_excursion_transfer_exact(deepsix_excursion_device_t *device, unsigned char command,
                                             unsigned char subcommand, unsigned char flag,
                                             const unsigned char *request, size_t rsize, unsigned char *data,
                                             size_t size)
{
    size_t length = 0;
    qv_status_t status =
        deepsix_excursion_transfer(device, command, subcommand, flag, request, rsize, data, size, &length);
    if (status != QV_STATUS_SUCCESS)
        return status;
    if (length != size) {
        QV_ERROR(device->context, "Unexpected packet length (%u).", static_cast<unsigned int>(length));
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

unsigned char deepsix_excursion_checksum(const unsigned char *data, size_t size)
{
    // The 8-bit sum is inverted. For example, the bytes A0 01 01 00 sum to 0xA2, giving checksum
    // 0x5D.
    return static_cast<unsigned char>(~qv_checksum_add_u8(data, size, 0x00));
}

qv_status_t deepsix_excursion_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The owning pointer frees the device on any early return; release hands it to the caller only
    // on success.
    qv_device_ptr<deepsix_excursion_device_t> device(
        qv_device_allocate<deepsix_excursion_device_t>(context, &deepsix_excursion_device_vtable));
    if (device == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    device->iostream = stream;

    // 115200 baud, 3 s per read, a 300 ms settle and both directions purged; an error here leaves
    // *out null.
    const qv_line_setup_t setup = {.baudrate = 115200, .timeout_ms = 3000, .settle_ms = 300, .purge = QV_DIRECTION_ALL};
    const qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t deepsix_excursion_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                     unsigned int size)
{
    return qv_device_fingerprint_set(excursion(abstract)->fingerprint, data, size);
}

// Newer firmware ("D01" with a fifth character above '5') lists its dives
// by index; older firmware only counts them.
bool deepsix_excursion_is_newer(const std::array<unsigned char, SOFTWARE_SIZE> &software)
{
    // The fourth character is not checked: for example, D01x6 counts as newer and D01x5 as older.
    return software[0] == 'D' && software[1] == '0' && software[2] == '1' && software[4] > '5';
}

void deepsix_excursion_progress(qv_device_t *abstract, qv_event_progress_t *progress, unsigned int i,
                                uint64_t done, uint64_t total)
{
    // For example, dive i = 2 with 500 of 2000 bytes done gives 2000 + 250 = 2250. total is at
    // least the header size, so it is never zero.
    progress->current = static_cast<unsigned int>(i * PROGRESS_UNIT + done * PROGRESS_UNIT / total);
    qv_device_event(abstract, QV_EVENT_PROGRESS, progress);
}

// Reads the dive at index into buffer (emptied first): the header of
// exactly header_size bytes, then the profile in pieces.
qv_status_t deepsix_excursion_readdive(deepsix_excursion_device_t *device, qv_event_progress_t *progress,
                                       unsigned int i, unsigned int index, bool newer, qv_buffer_t *buffer,
                                       bool *known)
{
    qv_device_t *abstract = device;
    *known = false;

    std::array<unsigned char, DATA_MAX> header{};
    size_t hsize = 0;
    // The dive index travels as two little-endian bytes.
    const unsigned char hrequest[] = {static_cast<unsigned char>(index & 0xFF),
                                      static_cast<unsigned char>((index >> 8) & 0xFF)};
    qv_status_t status = deepsix_excursion_transfer(device, CMD_DIVES, DIVES_HEADER, 1, hrequest, sizeof(hrequest),
                                                    header.data(), header.size(), &hsize);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the dive header.");
        return status;
    }
    // Newer firmware states the header length in its byte 2; older firmware always sends 156
    // bytes. Either way the length must be at least 128, the minimum for the reads at bytes 8 and
    // 12 to 17.
    const unsigned int expected = newer ? header[2] : DEEPSIX_EXCURSION_HEADER_SIZE_V0;
    if (hsize < DEEPSIX_EXCURSION_HEADER_MIN || hsize != expected) {
        QV_ERROR(abstract->context, "Unexpected size of the dive header (%u).", static_cast<unsigned int>(hsize));
        return QV_STATUS_DATAFORMAT;
    }

    // A known dive leaves the buffer untouched and sets *known, so the caller can stop without a
    // callback.
    if (std::memcmp(header.data() + DEEPSIX_EXCURSION_FINGERPRINT_OFFSET, device->fingerprint.data(),
                    DEEPSIX_EXCURSION_FINGERPRINT_SIZE) == 0) {
        *known = true;
        return QV_STATUS_SUCCESS;
    }

    // Header bytes 8 to 11 give the profile length in bytes; header plus profile is the progress
    // total.
    const uint32_t length = qv_array_uint32_le(header.data() + 8);
    const uint64_t total = static_cast<uint64_t>(length) + hsize;
    deepsix_excursion_progress(abstract, progress, i, hsize, total);

    // Clearing first ensures the buffer never mixes two dives.
    if (!qv_buffer_clear(buffer) || !qv_buffer_append(buffer, header.data(), hsize)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    uint32_t offset = 0;
    while (offset < length) {
        unsigned char request[REQUEST_DATA_MAX] = {};
        // Each request repeats the 16-bit index, then the 32-bit offset already received, which
        // fills all 6 request bytes.
        qv_array_uint16_le_set(request, index & 0xFFFF);
        qv_array_uint32_le_set(request + 2, offset);
        std::array<unsigned char, DATA_MAX> piece{};
        size_t psize = 0;
        status = deepsix_excursion_transfer(device, CMD_DIVES, DIVES_PROFILE, 1, request, sizeof(request),
                                            piece.data(), piece.size(), &psize);
        if (status == QV_STATUS_SUCCESS && psize == 0) {
            // An empty piece brings the profile no further: without this the
            // download would ask for the same offset forever.
            QV_ERROR(abstract->context, "Unexpected empty piece of the dive profile.");
            status = QV_STATUS_PROTOCOL;
        }
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read the dive profile.");
            return status;
        }
        // Bytes past the stated profile length are dropped, so the buffer ends at exactly header
        // plus length bytes.
        if (psize > length - offset)
            psize = length - offset;
        if (!qv_buffer_append(buffer, piece.data(), psize)) {
            QV_ERROR(abstract->context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }
        offset += static_cast<uint32_t>(psize);
        deepsix_excursion_progress(abstract, progress, i, hsize + static_cast<uint64_t>(offset), total);
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t deepsix_excursion_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    deepsix_excursion_device_t *device = excursion(abstract);

    // An unknown maximum until the dive count is known.
    qv_event_progress_t progress = {0, 0xFFFFFFFF};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    size_t length = 0;
    // Capacity 0 makes recv reject any answer that carries data, so the settings answer must be
    // empty.
    unsigned char none[1] = {};
    qv_status_t status =
        deepsix_excursion_transfer(device, CMD_SETTINGS, SETTINGS_LOAD, 0, nullptr, 0, none, 0, &length);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to load the settings.");
        return status;
    }

    std::array<unsigned char, HARDWARE_SIZE> hardware{};
    status = deepsix_excursion_transfer_exact(device, CMD_INFO, INFO_HARDWARE, 1, nullptr, 0, hardware.data(),
                                              hardware.size());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the hardware version.");
        return status;
    }
    QV_HEXDUMP(abstract->context, QV_LOGLEVEL_DEBUG, "Hardware", hardware.data(), hardware.size());

    std::array<unsigned char, SOFTWARE_SIZE> software{};
    status = deepsix_excursion_transfer_exact(device, CMD_INFO, INFO_SOFTWARE, 1, nullptr, 0, software.data(),
                                              software.size());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the software version.");
        return status;
    }
    QV_HEXDUMP(abstract->context, QV_LOGLEVEL_DEBUG, "Software", software.data(), software.size());

    std::array<unsigned char, SERIAL_SIZE> serial{};
    status = deepsix_excursion_transfer_exact(device, CMD_INFO, INFO_SERIAL, 1, nullptr, 0, serial.data(),
                                              serial.size());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the serial number.");
        return status;
    }
    QV_HEXDUMP(abstract->context, QV_LOGLEVEL_DEBUG, "Serial", serial.data(), serial.size());

    qv_event_devinfo_t devinfo = {};
    devinfo.model = 0;
    // Firmware is software bytes 4 and 5 read big-endian; the model is always reported as 0.
    devinfo.firmware = qv_array_uint16_be(software.data() + 4);
    devinfo.serial = qv_array_str2num(serial.data() + SERIAL_OFFSET, SERIAL_DIGITS);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    const bool newer = deepsix_excursion_is_newer(software);
    unsigned int ndives = 0;
    unsigned int index = 0;
    if (newer) {
        std::array<unsigned char, 2> count{};
        status = deepsix_excursion_transfer_exact(device, CMD_DIVES, DIVES_NDIVES, 1, nullptr, 0, count.data(),
                                                  count.size());
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read the number of dives");
            return status;
        }
        // Both counts are 16-bit; the indexed path also reads the newest index as the low 16 bits
        // of a 4-byte answer.
        ndives = qv_array_uint16_le(count.data());

        std::array<unsigned char, 4> newest{};
        status = deepsix_excursion_transfer_exact(device, CMD_DIVES, DIVES_NEWEST, 1, nullptr, 0, newest.data(),
                                                  newest.size());
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read the last dive index.");
            return status;
        }
        index = qv_array_uint16_le(newest.data());
    } else {
        // Two zero request bytes ask for the count.
        const unsigned char request[2] = {0, 0};
        std::array<unsigned char, 2> count{};
        status = deepsix_excursion_transfer_exact(device, CMD_INFO, INFO_NDIVES, 1, request, sizeof(request),
                                                  count.data(), count.size());
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read the last dive index.");
            return status;
        }
        ndives = qv_array_uint16_le(count.data());
        // On older firmware indices run from ndives down to 1, the newest first: with 3 dives it
        // reads 3, 2, 1.
        index = ndives;
    }

    progress.current = PROGRESS_UNIT;
    // One extra unit covers the information stage; for example, 4 dives give a maximum of 5000.
    progress.maximum = (ndives + 1) * PROGRESS_UNIT;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // The buffer is reused for every dive, and the callback sees its contents only until the next
    // readdive clears it.
    qv_buffer_ptr buffer(qv_buffer_new(0));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    if (ndives == 0)
        return QV_STATUS_SUCCESS;

    for (unsigned int i = 1; i <= ndives; i++) {
        bool known = false;
        status = deepsix_excursion_readdive(device, &progress, i, index, newer, buffer.get(), &known);
        if (status != QV_STATUS_SUCCESS)
            return status;
        // The walk ends at the first dive that matches the fingerprint, so only dives newer than
        // it reach the callback.
        if (known)
            return QV_STATUS_SUCCESS;

        const unsigned char *data = qv_buffer_get_data(buffer.get());
        const unsigned int size = static_cast<unsigned int>(qv_buffer_get_size(buffer.get()));
        // The fingerprint handed over points into the same buffer, at header bytes 12 to 17; a
        // false return stops the download with success.
        if (!callback(data, size, data + DEEPSIX_EXCURSION_FINGERPRINT_OFFSET, DEEPSIX_EXCURSION_FINGERPRINT_SIZE,
                      userdata))
            return QV_STATUS_SUCCESS;
        // After the last counted dive no previous index is requested, which saves a round trip
        // past the oldest dive.
        if (i == ndives)
            break;

        if (newer) {
            unsigned char request[4] = {};
            // The previous-dive request carries the current index as 4 little-endian bytes.
            qv_array_uint32_le_set(request, index);
            std::array<unsigned char, 4> previous{};
            status = deepsix_excursion_transfer_exact(device, CMD_DIVES, DIVES_PREVIOUS, 1, request, sizeof(request),
                                                      previous.data(), previous.size());
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(abstract->context, "Failed to read the previous dive index");
                return status;
            }
            index = qv_array_uint32_le(previous.data());
        } else {
            // With i dives done, the next older index is ndives - i.
            index = ndives - i;
        }
    }
    return QV_STATUS_SUCCESS;
}

// Sets three bytes of the clock with the settings request subcommand and
// checks that the answer repeats them.
qv_status_t deepsix_excursion_set_clock(deepsix_excursion_device_t *device, unsigned char subcommand,
                                        const unsigned char (&value)[3], const char *failed, const char *unverified)
{
    std::array<unsigned char, 3> answer{};
    size_t length = 0;
    qv_status_t status = deepsix_excursion_transfer(device, CMD_SETTINGS, subcommand, 0, value, sizeof(value),
                                                    answer.data(), answer.size(), &length);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "%s", failed);
        return status;
    }
    // A short or differing echo means the device did not take the value, even though the transfer
    // itself succeeded.
    if (length != sizeof(value) || std::memcmp(answer.data(), value, sizeof(value)) != 0) {
        QV_ERROR(device->context, "%s", unverified);
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t deepsix_excursion_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    deepsix_excursion_device_t *device = excursion(abstract);

    // The year travels as one byte counted from 2000.
    if (datetime->year < 2000 || datetime->year > 2000 + 0xFF) {
        QV_ERROR(abstract->context, "Invalid date/time value specified.");
        return QV_STATUS_INVALIDARGS;
    }

    // Month and day are cast to single bytes unchecked, as are the time fields below.
    const unsigned char date[3] = {static_cast<unsigned char>(datetime->year - 2000),
                                   static_cast<unsigned char>(datetime->month),
                                   static_cast<unsigned char>(datetime->day)};
    qv_status_t status =
        deepsix_excursion_set_clock(device, SETTINGS_DATE, date, "Failed to set the date.", "Failed to verify the date.");
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char time[3] = {static_cast<unsigned char>(datetime->hour),
                                   static_cast<unsigned char>(datetime->minute),
                                   static_cast<unsigned char>(datetime->second)};
    status =
        deepsix_excursion_set_clock(device, SETTINGS_TIME, time, "Failed to set the time.", "Failed to verify the time.");
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The store request carries one zero byte and must be answered with no data.
    const unsigned char store[1] = {0};
    unsigned char none[1] = {};
    size_t length = 0;
    status = deepsix_excursion_transfer(device, CMD_SETTINGS, SETTINGS_STORE, 0, store, sizeof(store), none, 0,
                                        &length);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to store the settings.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t deepsix_excursion_send(deepsix_excursion_device_t *device, unsigned char command,
                                   unsigned char subcommand, unsigned char flag, const unsigned char *data,
                                   size_t size)
{
    // Cancellation is checked before every request, so a download stops between packets.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    std::array<unsigned char, REQUEST_DATA_MAX + DEEPSIX_EXCURSION_PACKET_OVERHEAD> packet{};
    // Nothing beyond the 6-byte packet data area is written: larger requests are refused before
    // any byte is placed.
    if (size > REQUEST_DATA_MAX)
        return QV_STATUS_INVALIDARGS;
    packet[0] = command;
    packet[1] = subcommand;
    packet[2] = flag;
    packet[3] = static_cast<unsigned char>(size);
    for (size_t i = 0; i < size; i++)
        packet[4 + i] = data[i];
    // The checksum follows the data; for example, 2 data bytes give a 7-byte packet.
    packet[4 + size] = deepsix_excursion_checksum(packet.data(), 4 + size);

    qv_status_t status =
        qv_iostream_write(device->iostream, packet.data(), size + DEEPSIX_EXCURSION_PACKET_OVERHEAD, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

qv_status_t deepsix_excursion_recv(deepsix_excursion_device_t *device, unsigned char command,
                                   unsigned char subcommand, unsigned char flag, unsigned char *data,
                                   size_t capacity, size_t *length)
{
    qv_context_t *context = device->context;

    std::array<unsigned char, DEEPSIX_EXCURSION_PACKET_MAX> packet{};
    size_t transferred = 0;
    // One read of at most 260 bytes must hold the whole answer; a packet split across reads fails
    // the length checks below.
    qv_status_t status = qv_iostream_read(device->iostream, packet.data(), packet.size(), &transferred);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the packet.");
        return status;
    }
    // Four bytes are needed to read the header fields and the length byte.
    if (transferred < 4) {
        QV_ERROR(context, "Packet header too short (%zu).", transferred);
        return QV_STATUS_PROTOCOL;
    }
    if (packet[0] != command || packet[1] != subcommand || packet[2] != flag) {
        QV_ERROR(context, "Unexpected packet header.");
        return QV_STATUS_PROTOCOL;
    }
    const unsigned int len = packet[3];
    // The stated length plus 5 overhead bytes must have arrived; extra bytes are ignored.
    if (transferred < len + DEEPSIX_EXCURSION_PACKET_OVERHEAD) {
        QV_ERROR(context, "Packet data too short (%zu).", transferred);
        return QV_STATUS_PROTOCOL;
    }
    const unsigned char csum = deepsix_excursion_checksum(packet.data(), 4 + len);
    if (packet[4 + len] != csum) {
        QV_ERROR(context, "Unexpected packet checksum (%02x)", csum);
        return QV_STATUS_PROTOCOL;
    }
    // Capacity is checked only after the checksum, so a valid packet that is too long for the
    // caller counts as a protocol error.
    if (len > capacity) {
        QV_ERROR(context, "Unexpected packet length (%u).", len);
        return QV_STATUS_PROTOCOL;
    }
    // With an empty answer data is not touched, so callers may pass a zero-capacity buffer.
    if (len != 0)
        std::memcpy(data, packet.data() + 4, len);
    *length = len;
    return QV_STATUS_SUCCESS;
}

} // namespace
