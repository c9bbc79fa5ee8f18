#include "backends/cressi/cressi_goa.h"

#include <libquivelmarine/ble.h>
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr unsigned int PROGRESS_UNIT = 1000; // progress of one transfer
constexpr size_t SERIAL_BLOCK = 3 + CRESSI_GOA_BLOCK_SIZE + 2;

struct cressi_goa_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    std::array<unsigned char, CRESSI_GOA_FINGERPRINT_SIZE> fingerprint = {};
};

qv_status_t cressi_goa_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size);
qv_status_t cressi_goa_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t cressi_goa_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);
qv_status_t cressi_goa_device_close(qv_device_t *abstract);

const qv_device_vtable_t cressi_goa_device_vtable = {
    sizeof(cressi_goa_device_t),
    QV_FAMILY_CRESSI_GOA,
    cressi_goa_device_set_fingerprint, // set_fingerprint
    nullptr,                           // read
    nullptr,                           // write
    nullptr,                           // dump
    cressi_goa_device_foreach,         // foreach
    cressi_goa_device_timesync,        // timesync
    cressi_goa_device_close,           // close
};

cressi_goa_device_t *goa(qv_device_t *abstract)
{
    return static_cast<cressi_goa_device_t *>(abstract);
}

bool is_ble(const cressi_goa_device_t *device)
{
    return qv_iostream_get_transport(device->iostream) == QV_TRANSPORT_BLE;
}

unsigned short crc(const unsigned char *data, size_t size)
{
    return qv_checksum_crc16_ccitt(data, size, 0x0000, 0x0000);
}

// Sends one request: over BLE the command byte and the payload, over the
// serial line the whole frame.
qv_status_t cressi_goa_device_send(cressi_goa_device_t *device, unsigned char command, const unsigned char *payload,
                                   size_t n)
{
    const bool ble = is_ble(device);
    if (n > 255)
        return QV_STATUS_INVALIDARGS;

    unsigned char frame[3 + 1 + 1 + 255 + 2 + 1] = {};
    size_t size = 0;
    if (ble) {
        frame[size++] = command;
        if (n != 0)
            std::memcpy(frame + size, payload, n);
        size += n;
    } else {
        frame[size++] = CRESSI_GOA_START;
        frame[size++] = CRESSI_GOA_START;
        frame[size++] = CRESSI_GOA_START;
        frame[size++] = static_cast<unsigned char>(n);
        frame[size++] = command;
        if (n != 0)
            std::memcpy(frame + size, payload, n);
        size += n;
        const unsigned short checksum = crc(frame + 3, n + 2);
        frame[size++] = static_cast<unsigned char>(checksum & 0xFF);
        frame[size++] = static_cast<unsigned char>(checksum >> 8);
        frame[size++] = CRESSI_GOA_END;
    }

    qv_iostream_sleep(device->iostream, ble ? 2000 : 100);

    qv_status_t status = qv_iostream_write(device->iostream, frame, size, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

// Receives the reply frame of a request and appends its payload to buffer
// (when given). Over BLE there is no reply frame.
qv_status_t cressi_goa_device_receive(cressi_goa_device_t *device, qv_buffer_t *buffer)
{
    if (is_ble(device))
        return buffer != nullptr ? QV_STATUS_INVALIDARGS : QV_STATUS_SUCCESS;

    unsigned char frame[4 + CRESSI_GOA_MAX_REPLY + 4] = {};
    qv_status_t status = qv_iostream_read(device->iostream, frame, 4, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the answer.");
        return status;
    }
    if (frame[0] != CRESSI_GOA_START || frame[1] != CRESSI_GOA_START || frame[2] != CRESSI_GOA_START) {
        QV_ERROR(device->context, "Unexpected answer header byte.");
        return QV_STATUS_PROTOCOL;
    }
    const unsigned int n = frame[3];
    if (n > CRESSI_GOA_MAX_REPLY) {
        QV_ERROR(device->context, "Unexpected payload size (%u).", n);
        return QV_STATUS_PROTOCOL;
    }

    status = qv_iostream_read(device->iostream, frame + 4, n + 4, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the answer.");
        return status;
    }
    if (frame[n + 7] != CRESSI_GOA_END) {
        QV_ERROR(device->context, "Unexpected answer trailer byte.");
        return QV_STATUS_PROTOCOL;
    }
    if (qv_array_uint16_le(frame + n + 5) != crc(frame + 3, n + 2)) {
        QV_ERROR(device->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    if (buffer != nullptr && !qv_buffer_append(buffer, frame + 5, n)) {
        QV_ERROR(device->context, "Could not append received data.");
        return QV_STATUS_NOMEMORY;
    }
    return QV_STATUS_SUCCESS;
}

// Reads one block of 512 data bytes: over the serial line with its header
// and CRC, acknowledged; over BLE packet by packet.
qv_status_t cressi_goa_device_block(cressi_goa_device_t *device, unsigned char data[CRESSI_GOA_BLOCK_SIZE])
{
    if (is_ble(device)) {
        size_t nbytes = 0;
        while (nbytes < CRESSI_GOA_BLOCK_SIZE) {
            size_t transferred = 0;
            qv_status_t status = qv_iostream_read(device->iostream, data + nbytes, CRESSI_GOA_BLOCK_SIZE - nbytes,
                                                  &transferred);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(device->context, "Failed to receive the answer.");
                return status;
            }
            nbytes += transferred;
        }
        return QV_STATUS_SUCCESS;
    }

    // The device sends each block once: a damaged one ends the transfer,
    // with the dives delivered before it kept.
    unsigned char block[SERIAL_BLOCK] = {};
    qv_status_t status = qv_iostream_read(device->iostream, block, sizeof(block), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the answer.");
        return status;
    }
    if (qv_array_uint16_le(block + 3 + CRESSI_GOA_BLOCK_SIZE) != crc(block + 3, CRESSI_GOA_BLOCK_SIZE)) {
        QV_ERROR(device->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    const unsigned char ack = CRESSI_GOA_ACK;
    status = qv_iostream_write(device->iostream, &ack, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the ack byte.");
        return status;
    }

    std::memcpy(data, block + 3, CRESSI_GOA_BLOCK_SIZE);
    return QV_STATUS_SUCCESS;
}

// The block transfer that follows a logbook or dive request: the payload
// (its length in the first two bytes, not kept) goes into buffer.
qv_status_t cressi_goa_device_download(cressi_goa_device_t *device, qv_buffer_t *buffer,
                                       qv_event_progress_t *progress)
{
    if (!qv_buffer_clear(buffer)) {
        QV_ERROR(device->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    const unsigned int base = progress != nullptr ? progress->current : 0;
    size_t total = 0;
    size_t received = 0;
    bool first = true;
    do {
        if (qv_device_is_cancelled(device))
            return QV_STATUS_CANCELLED;

        unsigned char block[CRESSI_GOA_BLOCK_SIZE] = {};
        qv_status_t status = cressi_goa_device_block(device, block);
        if (status != QV_STATUS_SUCCESS)
            return status;

        size_t skip = 0;
        if (first) {
            total = static_cast<size_t>(qv_array_uint16_le(block)) + 2;
            skip = 2;
            first = false;
        }
        const size_t len = std::min<size_t>(CRESSI_GOA_BLOCK_SIZE, total - received);
        if (!qv_buffer_append(buffer, block + skip, len - skip)) {
            QV_ERROR(device->context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }
        received += len;

        if (progress != nullptr) {
            progress->current = base + static_cast<unsigned int>(received * PROGRESS_UNIT / total);
            if (progress->current > progress->maximum)
                progress->maximum = progress->current;
            qv_device_event(device, QV_EVENT_PROGRESS, progress);
        }
    } while (received < total);

    if (is_ble(device)) {
        unsigned char end[CRESSI_GOA_EOT_BLE_SIZE] = {};
        size_t n = 0;
        qv_status_t status = qv_iostream_read(device->iostream, end, sizeof(end), &n);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the end bytes.");
            return status;
        }
        const size_t textlen = sizeof(CRESSI_GOA_EOT_BLE) - 1;
        if (n < textlen || std::memcmp(end, CRESSI_GOA_EOT_BLE, textlen) != 0 ||
            !qv_array_isequal(end + textlen, n - textlen, 0x00)) {
            QV_ERROR(device->context, "Unexpected end bytes.");
            return QV_STATUS_PROTOCOL;
        }
        return QV_STATUS_SUCCESS;
    }

    unsigned char end = 0;
    qv_status_t status = qv_iostream_read(device->iostream, &end, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the end byte.");
        return status;
    }
    if (end != CRESSI_GOA_EOT) {
        QV_ERROR(device->context, "Unexpected end byte (%02x).", end);
        return QV_STATUS_PROTOCOL;
    }
    const unsigned char ack = CRESSI_GOA_ACK;
    status = qv_iostream_write(device->iostream, &ack, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the ack byte.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

// A request, its reply and the transfer that follows.
qv_status_t cressi_goa_device_request(cressi_goa_device_t *device, unsigned char command, const unsigned char *payload,
                                      size_t n, qv_buffer_t *buffer, qv_event_progress_t *progress)
{
    qv_status_t status = cressi_goa_device_send(device, command, payload, n);
    if (status == QV_STATUS_SUCCESS)
        status = cressi_goa_device_receive(device, nullptr);
    if (status == QV_STATUS_SUCCESS)
        status = cressi_goa_device_download(device, buffer, progress);
    return status;
}

// The identification: over BLE the values of three characteristics, over
// the serial line the payload of the version request.
qv_status_t cressi_goa_device_identify(cressi_goa_device_t *device, qv_buffer_t *id)
{
    if (is_ble(device)) {
        for (size_t i = 0; i < std::size(CRESSI_GOA_ID_CHARACTERISTICS); ++i) {
            unsigned char request[QV_BLE_UUID_SIZE + 5] = {};
            const unsigned int size = CRESSI_GOA_ID_CHARACTERISTIC_SIZES[i];
            unsigned char uuid[QV_BLE_UUID_SIZE] = {};
            // The UUID text in standard byte order: 32 hexadecimal digits
            // between the dashes.
            const char *text = CRESSI_GOA_ID_CHARACTERISTICS[i];
            unsigned char digits[2 * QV_BLE_UUID_SIZE] = {};
            size_t ndigits = 0;
            for (const char *c = text; *c != '\0' && ndigits < sizeof(digits); ++c) {
                if (*c != '-')
                    digits[ndigits++] = static_cast<unsigned char>(*c);
            }
            qv_array_hex2bin(digits, sizeof(digits), uuid, sizeof(uuid));
            std::memcpy(request, uuid, sizeof(uuid));
            qv_status_t status =
                qv_iostream_ioctl(device->iostream, QV_BLE_IOCTL_CHAR_READ, request, QV_BLE_UUID_SIZE + size);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(device->context, "Failed to read the characteristic '%s'.", text);
                return status;
            }
            if (!qv_buffer_append(id, request + QV_BLE_UUID_SIZE, size)) {
                QV_ERROR(device->context, "Failed to allocate memory for the ID.");
                return QV_STATUS_NOMEMORY;
            }
        }
        return QV_STATUS_SUCCESS;
    }

    qv_status_t status = cressi_goa_device_send(device, CRESSI_GOA_CMD_VERSION, nullptr, 0);
    if (status == QV_STATUS_SUCCESS)
        status = cressi_goa_device_receive(device, id);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to read the version information.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

int cressi_goa_group(const unsigned char *id, size_t size)
{
    if (size == CRESSI_GOA_ID_SIZE_VERSION)
        return qv_array_uint16_le(id + 9) > 3 ? 1 : 0;
    const unsigned int firmware = qv_array_uint16_le(id + 5);
    if ((firmware >= 100 && firmware <= 110) || (firmware >= 161 && firmware <= 179))
        return 0;
    if (firmware >= 200)
        return 1;
    return -1;
}

qv_status_t cressi_goa_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<cressi_goa_device_t> device(qv_device_allocate<cressi_goa_device_t>(context, &cressi_goa_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    static constexpr qv_line_change_t LINES[] = {
        {qv_modem_line_t::rts, 0, "Failed to clear the RTS line."},
        {qv_modem_line_t::dtr, 0, "Failed to clear the DTR line."},
    };
    const qv_line_setup_t setup = {.baudrate = 115200,
                                   .timeout_ms = is_ble(device.get()) ? 5000 : 3000,
                                   .lines = LINES,
                                   .settle_ms = 100,
                                   .purge = QV_DIRECTION_ALL};
    const qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t cressi_goa_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    return qv_device_fingerprint_set(goa(abstract)->fingerprint, data, size);
}

qv_status_t cressi_goa_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    cressi_goa_device_t *device = goa(abstract);
    const bool ble = is_ble(device);

    qv_event_progress_t progress = {0, 0xFFFFFFFF};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_buffer_ptr id(qv_buffer_new(CRESSI_GOA_ID_SIZE_VERSION));
    if (id == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory for the ID.");
        return QV_STATUS_NOMEMORY;
    }

    qv_status_t status = cressi_goa_device_identify(device, id.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *iddata = qv_buffer_get_data(id.get());
    const size_t idsize = qv_buffer_get_size(id.get());
    QV_HEXDUMP(abstract->context, QV_LOGLEVEL_INFO, "Version", iddata, idsize);
    if (idsize < CRESSI_GOA_ID_SIZE) {
        QV_ERROR(abstract->context, "Unexpected version length (%zu).", idsize);
        return QV_STATUS_DATAFORMAT;
    }

    const int groupnr = cressi_goa_group(iddata, idsize);
    if (groupnr < 0) {
        QV_ERROR(abstract->context, "Unknown firmware version (%u).", qv_array_uint16_le(iddata + 5));
        return QV_STATUS_DATAFORMAT;
    }
    const cressi_goa_group_t &group = cressi_goa_groups[groupnr];

    qv_event_vendor_t vendor = {iddata, static_cast<unsigned int>(idsize)};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);
    qv_event_devinfo_t devinfo = {iddata[4], qv_array_uint16_le(iddata + 5), qv_array_uint32_le(iddata)};
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    qv_buffer_ptr logbook(qv_buffer_new(0));
    if (logbook == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory for the logbook.");
        return QV_STATUS_NOMEMORY;
    }
    const unsigned char zero = 0x00;
    if (ble)
        status = cressi_goa_device_request(device, CRESSI_GOA_CMD_LOGBOOK_BLE, &zero, 1, logbook.get(), &progress);
    else
        status = cressi_goa_device_request(device, group.command, nullptr, 0, logbook.get(), &progress);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the logbook data.");
        return status;
    }

    const unsigned char *entries = qv_buffer_get_data(logbook.get());
    const size_t nentries = qv_buffer_get_size(logbook.get()) / group.entry_size;
    if (nentries == 0) {
        progress.maximum = PROGRESS_UNIT;
        progress.current = std::min(progress.current, progress.maximum);
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
        return QV_STATUS_SUCCESS;
    }

    // The new dives: from the end of the logbook back to an empty entry or
    // the one with the stored fingerprint.
    size_t ndives = 0;
    for (size_t i = nentries; i-- > 0;) {
        const unsigned char *entry = entries + i * group.entry_size;
        if (qv_array_uint16_le(entry) == 0)
            break;
        if (std::memcmp(entry + group.fp_entry, device->fingerprint.data(), CRESSI_GOA_FINGERPRINT_SIZE) == 0)
            break;
        ndives++;
    }

    progress.maximum = PROGRESS_UNIT * static_cast<unsigned int>(ndives + 1);
    progress.current = std::min(progress.current, progress.maximum);
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_buffer_ptr dive(qv_buffer_new(0));
    if (dive == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory for the dive.");
        return QV_STATUS_NOMEMORY;
    }

    for (size_t k = 0; k < ndives; ++k) {
        const unsigned char *entry = entries + (nentries - 1 - k) * group.entry_size;

        unsigned char number[2] = {entry[0], entry[1]};
        if (ble)
            std::swap(number[0], number[1]);
        status = cressi_goa_device_request(device, ble ? CRESSI_GOA_CMD_DIVE_BLE : CRESSI_GOA_CMD_DIVE, number,
                                           sizeof(number), dive.get(), &progress);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read the dive data.");
            return status;
        }

        const unsigned char *data = qv_buffer_get_data(dive.get());
        const size_t size = qv_buffer_get_size(dive.get());
        if (size < group.fp_dive + CRESSI_GOA_FINGERPRINT_SIZE || std::memcmp(data, entry, 2) != 0 ||
            std::memcmp(data + group.fp_dive, entry + group.fp_entry, CRESSI_GOA_FINGERPRINT_SIZE) != 0) {
            QV_ERROR(abstract->context, "Unexpected dive header.");
            return QV_STATUS_DATAFORMAT;
        }

        const unsigned char lengths[2] = {static_cast<unsigned char>(idsize),
                                          static_cast<unsigned char>(group.entry_size)};
        if (!qv_buffer_prepend(dive.get(), entry, group.entry_size) ||
            !qv_buffer_prepend(dive.get(), iddata, idsize) ||
            !qv_buffer_prepend(dive.get(), lengths, sizeof(lengths))) {
            QV_ERROR(abstract->context, "Out of memory.");
            return QV_STATUS_NOMEMORY;
        }

        const unsigned char *record = qv_buffer_get_data(dive.get());
        const size_t header = 2 + idsize + group.entry_size;
        if (!callback(record, static_cast<unsigned int>(qv_buffer_get_size(dive.get())), record + header + group.fp_dive,
                      CRESSI_GOA_FINGERPRINT_SIZE, userdata))
            return QV_STATUS_SUCCESS;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t cressi_goa_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    cressi_goa_device_t *device = goa(abstract);
    if (is_ble(device))
        return QV_STATUS_UNSUPPORTED;

    unsigned char payload[7] = {};
    qv_array_uint16_le_set(payload, static_cast<unsigned int>(datetime->year));
    payload[2] = static_cast<unsigned char>(datetime->month);
    payload[3] = static_cast<unsigned char>(datetime->day);
    payload[4] = static_cast<unsigned char>(datetime->hour);
    payload[5] = static_cast<unsigned char>(datetime->minute);
    payload[6] = static_cast<unsigned char>(datetime->second);

    qv_status_t status = cressi_goa_device_send(device, CRESSI_GOA_CMD_SET_TIME, payload, sizeof(payload));
    if (status == QV_STATUS_SUCCESS)
        status = cressi_goa_device_receive(device, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to set the new time.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t cressi_goa_device_close(qv_device_t *abstract)
{
    cressi_goa_device_t *device = goa(abstract);
    if (is_ble(device))
        return QV_STATUS_SUCCESS;

    qv_status_t status = cressi_goa_device_send(device, CRESSI_GOA_CMD_EXIT_PCLINK, nullptr, 0);
    if (status == QV_STATUS_SUCCESS)
        status = cressi_goa_device_receive(device, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to exit PC Link.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace
