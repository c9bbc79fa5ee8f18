/*
 * Drives the McLean Extreme through framed commands. Opening wraps a Bluetooth Low Energy stream
 * in a packet stream that the device keeps, and then sets up the line. foreach reads the firmware,
 * the serial number and the configuration, reports the device info, and then walks the dives from
 * the highest number down through readdive, which fills one reused buffer per dive from a header
 * frame and sample frames. timesync sends seconds since the device epoch, and close sends the
 * close command before closing any packet stream. Every frame goes over device->iostream, which
 * points at the packet stream when one exists, and is checked with mclean_extreme_checksum.
 */
#include "backends/mclean/mclean_extreme.h"

#include <libquivelmarine/buffer.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/command_frame.h"
#include "io/line_setup.h"
#include "io/packet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

// Commands.
constexpr unsigned char CMD_SERIALNUMBER = 0x91;
constexpr unsigned char CMD_COMPUTER = 0xA0;
constexpr unsigned char CMD_DIVE = 0xA3;
constexpr unsigned char CMD_CLOSE = 0xAA;
constexpr unsigned char CMD_SETTIME = 0xAC;
constexpr unsigned char CMD_FIRMWARE = 0xAD;

// The firmware and configuration answers must be exactly these sizes, because they are received
// without an actual length. SERIAL_SIZE is only the capacity for a serial answer of any length up
// to it. The dive count is the little-endian 16-bit value at offset 25 of the configuration.
constexpr size_t FIRMWARE_SIZE = 4;
constexpr size_t SERIAL_SIZE = 512;
constexpr size_t COMPUTER_SIZE = 151;
constexpr size_t COMPUTER_OFFSET_NDIVES = 25;

// The receive and send sizes handed to qv_packet_open when the stream's transport is BLE.
constexpr size_t BLE_RECEIVE_SIZE = 244;
constexpr size_t BLE_SEND_SIZE = 244;

// The configuration step and each dive are each worth this many progress units. A dive's frames
// then move progress by fractions of one unit while progress stays an integer.
constexpr unsigned int PROGRESS_UNIT = 1000; // per dive

// Lets unique_ptr close the owned packet stream with qv_iostream_close rather than delete.
struct iostream_closer {
    void operator()(qv_iostream_t *stream) const { qv_iostream_close(stream); }
};

// Every command uses iostream. packet is set only over BLE, and iostream then aliases it.
// fingerprint holds the start-time bytes that foreach compares against each dive.
struct mclean_extreme_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr;                      // the stream in use
    std::unique_ptr<qv_iostream_t, iostream_closer> packet; // over BLE: owned
    std::array<unsigned char, MCLEAN_EXTREME_FINGERPRINT_SIZE> fingerprint{};
};

qv_status_t mclean_extreme_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                  unsigned int size);
qv_status_t mclean_extreme_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t mclean_extreme_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);
qv_status_t mclean_extreme_device_close(qv_device_t *abstract);

// read, write and dump are null, so the memory-level operations are not offered for this family.
const qv_device_vtable_t mclean_extreme_device_vtable = {
    sizeof(mclean_extreme_device_t),
    QV_FAMILY_MCLEAN_EXTREME,
    mclean_extreme_device_set_fingerprint, // set_fingerprint
    nullptr,                               // read
    nullptr,                               // write
    nullptr,                               // dump
    mclean_extreme_device_foreach,         // foreach
    mclean_extreme_device_timesync,        // timesync
    mclean_extreme_device_close,           // close
};

// The cast is sound for devices made by mclean_extreme_device_open, which allocates
// mclean_extreme_device_t with this vtable.
mclean_extreme_device_t *extreme(qv_device_t *abstract)
{
    return static_cast<mclean_extreme_device_t *>(abstract);
}

qv_status_t mclean_extreme_send(mclean_extreme_device_t *device, unsigned char command, const unsigned char *data,
                                size_t size);
qv_status_t mclean_extreme_receive(mclean_extreme_device_t *device, unsigned char command, unsigned char *data,
                                   size_t size, size_t *actual);

} // namespace

// Worked example: the single byte 0x01 from crc 0 gives v = 0x0100 and crc = 0x0200; bit 15 of v
// is clear, so there is no XOR and the result is 0x0200.
unsigned int mclean_extreme_checksum(const unsigned char *data, size_t size, unsigned int crc)
{
    for (size_t i = 0; i < size; i++) {
        const unsigned int v = (static_cast<unsigned int>(data[i]) << 8) ^ crc;
        crc = (v << 1) & 0xFFFF;
        if (v & 0x8000)
            crc ^= 0x1021;
    }
    return crc;
}

qv_status_t mclean_extreme_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    // *out is cleared before anything can fail, so on any error the caller gets nullptr.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // qv_device_ptr holds the new device through every early return below. release() hands it to
    // the caller only after the line setup succeeds.
    qv_device_ptr<mclean_extreme_device_t> device(
        qv_device_allocate<mclean_extreme_device_t>(context, &mclean_extreme_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    qv_status_t status;
    // Over BLE the raw stream is wrapped. device->packet takes the wrapper at once, and iostream
    // is switched to it so that the line setup and all later frames go through the packet layer.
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

    // 8N1 is not set here; the setup names baud rate, timeout, settle time and a purge of both
    // directions.
    const qv_line_setup_t setup = {.baudrate = 115200, .timeout_ms = 1000, .settle_ms = 100, .purge = QV_DIRECTION_ALL};
    status = QV_LINE_SETUP(context, device->iostream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t mclean_extreme_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                  unsigned int size)
{
    // The stored bytes are what foreach compares with each dive's bytes at
    // MCLEAN_EXTREME_FINGERPRINT_OFFSET.
    return qv_device_fingerprint_set(extreme(abstract)->fingerprint, data, size);
}

// Reads dive number into buffer (emptied first): the header frame, then
// sample frames until the header's sample count is complete.
qv_status_t mclean_extreme_readdive(mclean_extreme_device_t *device, qv_event_progress_t *progress,
                                    unsigned int number, qv_buffer_t *buffer)
{
    // base is the progress value when the dive starts, and every update adds a fraction of
    // PROGRESS_UNIT to it. The caller must therefore set progress->current before calling.
    qv_device_t *abstract = device;
    const unsigned int base = progress->current;

    // The dive number goes out as two little-endian bytes; for example 300 is sent as 0x2C, 0x01.
    const unsigned char request[] = {static_cast<unsigned char>(number & 0xFF),
                                     static_cast<unsigned char>((number >> 8) & 0xFF)};
    qv_status_t status = mclean_extreme_send(device, CMD_DIVE, request, sizeof(request));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the dive command.");
        return status;
    }

    std::array<unsigned char, MCLEAN_EXTREME_HEADER_SIZE> header{};
    status = mclean_extreme_receive(device, CMD_DIVE, header.data(), header.size(), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the dive header.");
        return status;
    }
    // Only format 0 is decoded; any other first byte stops the download of this dive.
    if (header[0] != 0) {
        QV_ERROR(abstract->context, "Unrecognised dive format.");
        return QV_STATUS_DATAFORMAT;
    }

    // Offset 92 is the sample count. Example: 600 samples give 600*4+94 = 2494 bytes, and the
    // header alone moves progress by 94*1000/2494 = 37 units.
    const unsigned int nsamples = qv_array_uint16_le(header.data() + 92);
    const size_t size = nsamples * MCLEAN_EXTREME_SAMPLE_SIZE + MCLEAN_EXTREME_HEADER_SIZE;
    progress->current = base + static_cast<unsigned int>(MCLEAN_EXTREME_HEADER_SIZE * PROGRESS_UNIT / size);
    qv_device_event(abstract, QV_EVENT_PROGRESS, progress);

    // The buffer is reused for every dive and is resized to the exact record length.
    // qv_buffer_get_size in foreach then gives this dive's size.
    if (!qv_buffer_clear(buffer) || !qv_buffer_resize(buffer, size)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    unsigned char *data = qv_buffer_get_data(buffer);
    std::memcpy(data, header.data(), header.size());

    // A sample frame may carry less than what remains; actual reports each frame's length, and the
    // loop ends once the total reaches size.
    size_t received = MCLEAN_EXTREME_HEADER_SIZE;
    while (received < size) {
        size_t actual = 0;
        status = mclean_extreme_receive(device, CMD_DIVE, data + received, size - received, &actual);
        if (status == QV_STATUS_SUCCESS && actual == 0) {
            // An empty frame brings the dive no further: without this the
            // host would wait for frames forever.
            status = QV_STATUS_PROTOCOL;
        }
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the dive samples.");
            return status;
        }
        received += actual;
        progress->current = base + static_cast<unsigned int>(received * PROGRESS_UNIT / size);
        qv_device_event(abstract, QV_EVENT_PROGRESS, progress);
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t mclean_extreme_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    mclean_extreme_device_t *device = extreme(abstract);

    // The first progress event goes out before any traffic. Its real maximum is known only after
    // the configuration gives the dive count.
    qv_event_progress_t progress = {0, 0xFFFFFFFF};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    std::array<unsigned char, FIRMWARE_SIZE> firmware{};
    qv_status_t status = mclean_extreme_send(device, CMD_FIRMWARE, nullptr, 0);
    if (status == QV_STATUS_SUCCESS)
        status = mclean_extreme_receive(device, CMD_FIRMWARE, firmware.data(), firmware.size(), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the firmware version.");
        return status;
    }
    QV_HEXDUMP(abstract->context, QV_LOGLEVEL_DEBUG, "Firmware", firmware.data(), firmware.size());

    // The serial answer's length varies, so only serial_size bytes are logged and hashed.
    std::array<unsigned char, SERIAL_SIZE> serial{};
    size_t serial_size = 0;
    status = mclean_extreme_send(device, CMD_SERIALNUMBER, nullptr, 0);
    if (status == QV_STATUS_SUCCESS)
        status = mclean_extreme_receive(device, CMD_SERIALNUMBER, serial.data(), serial.size(), &serial_size);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read serial number.");
        return status;
    }
    QV_HEXDUMP(abstract->context, QV_LOGLEVEL_DEBUG, "Serial", serial.data(), serial_size);

    // The serial bytes fold into 32 bits as hash*31 + byte, wrapping modulo 2^32; for example,
    // bytes 1 and 2 give 1*31+2 = 33.
    uint32_t hash = 0;
    for (size_t i = 0; i < serial_size; i++)
        hash = hash * 31 + serial[i];

    qv_event_devinfo_t devinfo = {};
    devinfo.model = 0;
    devinfo.firmware = qv_array_uint32_le(firmware.data());
    devinfo.serial = hash;
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    std::array<unsigned char, COMPUTER_SIZE> computer{};
    status = mclean_extreme_send(device, CMD_COMPUTER, nullptr, 0);
    if (status == QV_STATUS_SUCCESS)
        status = mclean_extreme_receive(device, CMD_COMPUTER, computer.data(), computer.size(), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the computer configuration.");
        return status;
    }
    QV_HEXDUMP(abstract->context, QV_LOGLEVEL_DEBUG, "Config", computer.data(), computer.size());
    // A non-zero format byte in the configuration stops the download before any dive is requested.
    if (computer[0] != 0) {
        QV_ERROR(abstract->context, "Unsupported device format.");
        return QV_STATUS_DATAFORMAT;
    }

    // Example: 5 dives give a maximum of 6000 units, of which the configuration step already
    // counts the first 1000.
    const unsigned int ndives = qv_array_uint16_le(computer.data() + COMPUTER_OFFSET_NDIVES);
    progress.current = PROGRESS_UNIT;
    progress.maximum = (ndives + 1) * PROGRESS_UNIT;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_buffer_ptr buffer(qv_buffer_new(0));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // Dives are requested from number ndives-1 down to 0, and with no dives the loop does nothing.
    // Reading stops at the first dive whose start-time bytes equal the stored fingerprint, which
    // is not reported, or when the callback returns false. Both stops still return success.
    for (unsigned int i = 0; i < ndives; i++) {
        const unsigned int number = ndives - 1 - i;
        // The dive's first progress unit is set before readdive, which adds its fractions to this
        // value.
        progress.current = (i + 1) * PROGRESS_UNIT;
        status = mclean_extreme_readdive(device, &progress, number, buffer.get());
        if (status != QV_STATUS_SUCCESS)
            return status;

        const unsigned char *data = qv_buffer_get_data(buffer.get());
        // The cast keeps the size intact: a record is at most 65535*4+94 bytes.
        const unsigned int size = static_cast<unsigned int>(qv_buffer_get_size(buffer.get()));
        const unsigned char *fingerprint = data + MCLEAN_EXTREME_FINGERPRINT_OFFSET;
        if (std::memcmp(fingerprint, device->fingerprint.data(), MCLEAN_EXTREME_FINGERPRINT_SIZE) == 0)
            break;
        if (!callback(data, size, fingerprint, MCLEAN_EXTREME_FINGERPRINT_SIZE, userdata))
            break;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t mclean_extreme_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    mclean_extreme_device_t *device = extreme(abstract);

    qv_datetime_t utc = *datetime;
    // Example: if ticks is 946684801, the request carries 1 as four little-endian bytes. Ticks
    // before the epoch, or more than 0xFFFFFFFF past it, are refused before anything is sent.
    const qv_ticks_t ticks = qv_datetime_mktime(&utc);
    // The device counts unsigned 32-bit seconds from 2000: a time before
    // that, or past the end of its count, cannot be set.
    if (ticks < MCLEAN_EXTREME_EPOCH || ticks - MCLEAN_EXTREME_EPOCH > 0xFFFFFFFF) {
        QV_ERROR(abstract->context, "Invalid date/time value specified.");
        return QV_STATUS_INVALIDARGS;
    }

    unsigned char request[4] = {};
    qv_array_uint32_le_set(request, static_cast<unsigned int>(ticks - MCLEAN_EXTREME_EPOCH));
    // Only the request is sent; no answer frame is read for this command.
    qv_status_t status = mclean_extreme_send(device, CMD_SETTIME, request, sizeof(request));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the set time command.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t mclean_extreme_device_close(qv_device_t *abstract)
{
    mclean_extreme_device_t *device = extreme(abstract);

    // The close command goes out first, while iostream still points at the packet stream over BLE.
    qv_status_t result = mclean_extreme_send(device, CMD_CLOSE, nullptr, 0);
    if (result != QV_STATUS_SUCCESS)
        QV_ERROR(abstract->context, "Failed to send the exit command.");

    // When both steps fail, the send status is the one returned.
    if (device->packet != nullptr) {
        // iostream is cleared so that no pointer to the closed stream remains. release() hands the
        // stream to qv_iostream_close, so the unique_ptr does not close it a second time.
        device->iostream = nullptr;
        qv_status_t status = qv_iostream_close(device->packet.release());
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to close the packet stream.");
            if (result == QV_STATUS_SUCCESS)
                result = status;
        }
    }
    return result;
}

qv_status_t mclean_extreme_send(mclean_extreme_device_t *device, unsigned char command, const unsigned char *data,
                                size_t size)
{
    // The frame layout comes from the shared command-frame helper; this function supplies the
    // stream in use and the checksum.
    return qv_command_frame_send(device, device->iostream, mclean_extreme_checksum, command, data, size);
}

// Receives one frame of command into data (capacity size). With actual the
// payload may be shorter and its length comes back there; without, it must
// be exactly size bytes.
qv_status_t mclean_extreme_receive(mclean_extreme_device_t *device, unsigned char command, unsigned char *data,
                                   size_t size, size_t *actual)
{
    // Uses the same stream and checksum as mclean_extreme_send, so a request and its answer always
    // travel the same path.
    return qv_command_frame_receive(device, device->iostream, mclean_extreme_checksum, command, data, size, actual);
}

} // namespace
