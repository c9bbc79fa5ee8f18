/*
 * Downloads the one dive a Citizen Hyper Aqualand holds over a serial stream. Opening keeps the
 * stream without owning it and sets the line to 4800 baud, a 1000 ms timeout and a 300 ms settle
 * time, purging both directions. dump raises DTR, sends a wake-up byte, waits, then asks for
 * 32-byte packets one byte at a time and appends each to the caller's buffer until a packet ends
 * in FF. foreach runs dump into a fresh buffer and passes the record to the callback only when its
 * date bytes differ from the stored fingerprint.
 */
#include "backends/citizen/citizen_aqualand.h"

#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"

#include <array>
#include <cstring>

namespace {

// Sent once, after DTR is raised and before the INIT_DELAY_MS pause.
constexpr unsigned char CMD_INIT = 0x7F;
// Sent once before the first read and again after every packet, including the final one, so a
// transfer of k packets sends k + 1 requests.
constexpr unsigned char CMD_NEXT = 0xFF;
// Only the last byte of each packet is tested, so FF anywhere else in a packet does not end the
// transfer.
constexpr unsigned char LAST_PACKET = 0xFF; // the last byte of the final packet

// The pause between the wake-up byte and the first request.
constexpr unsigned int INIT_DELAY_MS = 1200;

struct citizen_aqualand_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    // Compared in foreach with the record's bytes from CITIZEN_AQUALAND_FP_OFFSET; only
    // set_fingerprint changes it.
    std::array<unsigned char, CITIZEN_AQUALAND_FP_SIZE> fingerprint{};
};

qv_status_t citizen_aqualand_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                    unsigned int size);
qv_status_t citizen_aqualand_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t citizen_aqualand_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

const qv_device_vtable_t citizen_aqualand_device_vtable = {
    sizeof(citizen_aqualand_device_t),
    QV_FAMILY_CITIZEN_AQUALAND,
    citizen_aqualand_device_set_fingerprint, // set_fingerprint
    nullptr,                                 // read
    nullptr,                                 // write
    citizen_aqualand_device_dump,            // dump
    citizen_aqualand_device_foreach,         // foreach
    nullptr,                                 // timesync
    nullptr,                                 // close
};

// Valid only for devices allocated through citizen_aqualand_device_vtable, whose size entry is
// sizeof(citizen_aqualand_device_t).
citizen_aqualand_device_t *aqualand(qv_device_t *abstract)
{
    return static_cast<citizen_aqualand_device_t *>(abstract);
}

// Writes the single byte, logs a failure, and hands the stream's status back unchanged.
qv_status_t send(citizen_aqualand_device_t *device, unsigned char command)
{
    qv_status_t status = qv_iostream_write(device->iostream, &command, 1, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

} // namespace

qv_status_t citizen_aqualand_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    // Cleared first, so the caller sees null on every later failure.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The owning pointer frees the device on every early return; it is released only once the line
    // setup has succeeded.
    qv_device_ptr<citizen_aqualand_device_t> device(
        qv_device_allocate<citizen_aqualand_device_t>(context, &citizen_aqualand_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    device->iostream = stream;

    // Let the line settle, and drop whatever it carried before.
    const qv_line_setup_t setup = {.baudrate = 4800, .timeout_ms = 1000, .settle_ms = 300, .purge = QV_DIRECTION_ALL};
    const qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

// The shared helper validates size against the fixed 8-byte array.
qv_status_t citizen_aqualand_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                    unsigned int size)
{
    return qv_device_fingerprint_set(aqualand(abstract)->fingerprint, data, size);
}

// The watch's last dive: DTR raised, a wake-up byte, then one request byte
// per 32-byte packet up to the packet that ends in FF. After a failed
// exchange DTR stays raised (the watch is left as it was found).
qv_status_t citizen_aqualand_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    citizen_aqualand_device_t *device = aqualand(abstract);

    qv_status_t status = qv_iostream_set_dtr(device->iostream, 1);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to set the DTR line.");
        return status;
    }

    if ((status = send(device, CMD_INIT)) != QV_STATUS_SUCCESS)
        return status;
    qv_iostream_sleep(device->iostream, INIT_DELAY_MS);
    if ((status = send(device, CMD_NEXT)) != QV_STATUS_SUCCESS)
        return status;

    std::array<unsigned char, CITIZEN_AQUALAND_PACKET_SIZE> packet{};
    for (;;) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;

        status = qv_iostream_read(device->iostream, packet.data(), packet.size(), nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
            return status;
        }

        // Checked before appending, so the buffer never passes the limit: with 2048 packets (65536
        // bytes) held, the next packet fails the check. Bytes already in a non-empty caller buffer
        // count toward the limit.
        if (qv_buffer_get_size(buffer) + packet.size() > CITIZEN_AQUALAND_MAX_SIZE) {
            QV_ERROR(abstract->context, "No end of transfer marker found.");
            return QV_STATUS_PROTOCOL;
        }
        if (!qv_buffer_append(buffer, packet.data(), packet.size())) {
            QV_ERROR(abstract->context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }

        // The request goes out before the marker test, so the watch is always asked once more
        // after the final packet.
        if ((status = send(device, CMD_NEXT)) != QV_STATUS_SUCCESS)
            return status;

        if (packet[packet.size() - 1] == LAST_PACKET)
            break;
    }

    // DTR is lowered only after a complete transfer.
    status = qv_iostream_set_dtr(device->iostream, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to clear the DTR line.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t citizen_aqualand_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    citizen_aqualand_device_t *device = aqualand(abstract);

    // A fresh buffer each call, so dump starts from size 0 and the size limit covers this record
    // alone.
    qv_buffer_ptr buffer(qv_buffer_new(0));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_status_t status = citizen_aqualand_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = qv_buffer_get_data(buffer.get());
    const size_t size = qv_buffer_get_size(buffer.get());
    // The header also holds the fingerprint bytes 5 to 12, so this check keeps the comparison
    // below within the record.
    if (size < CITIZEN_AQUALAND_HEADER_SIZE) {
        QV_ERROR(abstract->context, "Dive header is too small (%u).", static_cast<unsigned int>(size));
        return QV_STATUS_DATAFORMAT;
    }

    const unsigned char *fingerprint = data + CITIZEN_AQUALAND_FP_OFFSET;
    // The download always happens, even with a null callback. A record equal to the fingerprint
    // yields no callback yet still succeeds, and the callback's return value is not used because
    // only one dive exists.
    if (callback != nullptr && std::memcmp(fingerprint, device->fingerprint.data(), CITIZEN_AQUALAND_FP_SIZE) != 0)
        callback(data, static_cast<unsigned int>(size), fingerprint, CITIZEN_AQUALAND_FP_SIZE, userdata);

    return QV_STATUS_SUCCESS;
}

} // namespace
