/*
 * Downloads the dive computer's memory image over a byte stream and cuts the dives out of it.
 * Opening sets up the line and runs a handshake that stores the 32 version bytes in the device.
 * Dump uses that version for the vendor and serial events. It then sends the header command and
 * the start command, and issues one block command per memory block, appending each 256-byte answer
 * to the caller's buffer. Foreach dumps into a fresh buffer and hands it to extract_dives, which
 * walks the logbook slots newest first, copies each profile out of the ring, and stops at the
 * stored fingerprint. Close sends the disconnect command.
 */
#include "backends/diverite/diverite_nitekq.h"

#include <libquivelmarine/buffer.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"

#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned int CHECK_SIZE = 2;
// 32768 - 1000 = 31768 bytes, the most profile data one dive can span; extract_dives sizes its
// per-dive buffer from it.
constexpr unsigned int RB_SIZE = DIVERITE_NITEKQ_RB_END - DIVERITE_NITEKQ_RB_BEGIN;

struct diverite_nitekq_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    // Compared byte for byte against each logbook slot's identity in extract_dives.
    std::array<unsigned char, DIVERITE_NITEKQ_ID_SIZE> fingerprint{};
    std::array<unsigned char, DIVERITE_NITEKQ_VERSION_SIZE> version{};
};

qv_status_t diverite_nitekq_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                   unsigned int size);
qv_status_t diverite_nitekq_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t diverite_nitekq_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t diverite_nitekq_device_close(qv_device_t *abstract);

const qv_device_vtable_t diverite_nitekq_device_vtable = {
    sizeof(diverite_nitekq_device_t),
    QV_FAMILY_DIVERITE_NITEKQ,
    diverite_nitekq_device_set_fingerprint, // set_fingerprint
    nullptr,                                // read
    nullptr,                                // write
    diverite_nitekq_device_dump,            // dump
    diverite_nitekq_device_foreach,         // foreach
    nullptr,                                // timesync
    diverite_nitekq_device_close,           // close
};

// Only valid for devices allocated with diverite_nitekq_device_vtable; extract_dives checks that
// with qv_device_isinstance before it casts.
diverite_nitekq_device_t *nitekq(qv_device_t *abstract)
{
    return static_cast<diverite_nitekq_device_t *>(abstract);
}

// One command byte.
qv_status_t diverite_nitekq_send(diverite_nitekq_device_t *device, unsigned char command)
{
    // Cancellation is only looked at here, before each command, so a download stops at its next
    // block request rather than in the middle of a read.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    qv_status_t status = qv_iostream_write(device->iostream, &command, 1, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

// One 256-byte block and its two check bytes (which the device's own
// software does not verify either).
qv_status_t diverite_nitekq_receive(diverite_nitekq_device_t *device, unsigned char *data)
{
    // The two check bytes are still read after the block, because otherwise they would be taken as
    // the start of the next block.
    qv_status_t status = qv_iostream_read(device->iostream, data, DIVERITE_NITEKQ_BLOCK_SIZE, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the answer.");
        return status;
    }

    unsigned char check[CHECK_SIZE] = {};
    status = qv_iostream_read(device->iostream, check, sizeof(check), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the checksum.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t diverite_nitekq_handshake(diverite_nitekq_device_t *device)
{
    qv_status_t status = diverite_nitekq_send(device, DIVERITE_NITEKQ_CMD_HANDSHAKE);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Fills device->version, which dump later reports as the vendor data and reads the serial
    // number from.
    status = qv_iostream_read(device->iostream, device->version.data(), device->version.size(), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the answer.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

// A 16-bit big-endian profile pointer at offset of the image, checked to
// lie inside the profile ring (as a signed value at least its start, which
// also keeps it below the ring's end).
bool ring_pointer(qv_context_t *context, const unsigned char *data, unsigned int offset, unsigned int &pointer)
{
    const unsigned int raw = qv_array_uint16_be(data + offset);
    // Sign extension turns raw values from 0x8000 up into negatives. For example, 0x8000 becomes
    // -32768 and 999 both fail, while 1000 to 32767 pass.
    if (qv_signextend(raw, 16) < static_cast<int>(DIVERITE_NITEKQ_RB_BEGIN)) {
        QV_ERROR(context, "Invalid ringbuffer pointer detected (0x%04x).", raw);
        return false;
    }
    // pointer is only written when the check passes.
    pointer = raw;
    return true;
}

} // namespace

qv_status_t diverite_nitekq_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The guard keeps the device until release() hands it to out on success.
    qv_device_ptr<diverite_nitekq_device_t> device(
        qv_device_allocate<diverite_nitekq_device_t>(context, &diverite_nitekq_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    // The stream is not owned and must stay open for as long as the device is used.
    device->iostream = stream;

    // Let the line settle, and drop whatever it carried before.
    const qv_line_setup_t setup = {.baudrate = 9600, .timeout_ms = 1000, .settle_ms = 100, .purge = QV_DIRECTION_ALL};
    qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The handshake must come before any dump, since dump reads the serial number from the version
    // bytes it stores.
    status = diverite_nitekq_handshake(device.get());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to handshake.");
        return status;
    }

    QV_HEXDUMP(context, QV_LOGLEVEL_INFO, "Version", device->version.data(), device->version.size());

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t diverite_nitekq_extract_dives(qv_device_t *abstract, const unsigned char *data, size_t size,
                                          qv_dive_callback_t callback, void *userdata)
{
    if (abstract != nullptr && !qv_device_isinstance(abstract, &diverite_nitekq_device_vtable))
        return QV_STATUS_INVALIDARGS;
    // Without a device there is no fingerprint, and errors are logged to a null context.
    qv_context_t *context = abstract != nullptr ? abstract->context : nullptr;

    // The image must hold at least 256 + 32768 = 33024 bytes; any extra bytes are ignored.
    if (data == nullptr || size < DIVERITE_NITEKQ_IMAGE_SIZE)
        return QV_STATUS_DATAFORMAT;

    // Sized 6 + 31768. A dive whose start equals the end takes the wrapping branch and copies the
    // whole ring, which is exactly this size.
    std::unique_ptr<unsigned char[]> dive(new (std::nothrow) unsigned char[DIVERITE_NITEKQ_ID_SIZE + RB_SIZE]);
    if (dive == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // Starts at the end of the newest profile. Each older dive then ends where the previous, newer
    // one started.
    unsigned int end = 0;
    if (!ring_pointer(context, data, DIVERITE_NITEKQ_EOP, end))
        return QV_STATUS_DATAFORMAT;

    // Skips the header block, so memory + a is memory address a.
    const unsigned char *memory = data + DIVERITE_NITEKQ_BLOCK_SIZE;
    for (unsigned int i = 0; i < DIVERITE_NITEKQ_SLOTS; ++i) {
        const unsigned char *slot = data + DIVERITE_NITEKQ_LOGBOOK + i * DIVERITE_NITEKQ_ID_SIZE;
        // The first all-zero slot ends the list, and slots after it are not read.
        if (qv_array_isequal(slot, DIVERITE_NITEKQ_ID_SIZE, 0))
            return QV_STATUS_SUCCESS;

        unsigned int start = 0;
        // Profile start pointers are 2 bytes each, one per slot.
        if (!ring_pointer(context, data, DIVERITE_NITEKQ_POINTERS + 2 * i, start))
            return QV_STATUS_DATAFORMAT;

        // A fingerprint match stops before that dive is reported, so it and all older dives are
        // skipped.
        if (abstract != nullptr &&
            std::memcmp(slot, nitekq(abstract)->fingerprint.data(), DIVERITE_NITEKQ_ID_SIZE) == 0)
            return QV_STATUS_SUCCESS;

        // The identity, then the profile from its start to the start of the
        // next newer dive, around the ring's end when it wraps.
        std::memcpy(dive.get(), slot, DIVERITE_NITEKQ_ID_SIZE);
        size_t length = DIVERITE_NITEKQ_ID_SIZE;
        // For example, start 30000 and end 2000 copy 30000..32767 (2768 bytes), then 1000..1999
        // (1000 bytes), giving a length of 6 + 3768.
        if (start < end) {
            std::memcpy(dive.get() + length, memory + start, end - start);
            length += end - start;
        } else {
            std::memcpy(dive.get() + length, memory + start, DIVERITE_NITEKQ_RB_END - start);
            length += DIVERITE_NITEKQ_RB_END - start;
            std::memcpy(dive.get() + length, memory + DIVERITE_NITEKQ_RB_BEGIN, end - DIVERITE_NITEKQ_RB_BEGIN);
            length += end - DIVERITE_NITEKQ_RB_BEGIN;
        }

        // Data and fingerprint both point into the same buffer, which the next dive overwrites, so
        // a callback must copy anything it keeps. Returning false ends the walk with success.
        if (callback != nullptr && !callback(dive.get(), static_cast<unsigned int>(length), dive.get(), DIVERITE_NITEKQ_ID_SIZE,
                      userdata))
            return QV_STATUS_SUCCESS;

        // Carries the boundary to the next older slot.
        end = start;
    }

    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t diverite_nitekq_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                   unsigned int size)
{
    return qv_device_fingerprint_set(nitekq(abstract)->fingerprint, data, size);
}

qv_status_t diverite_nitekq_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    diverite_nitekq_device_t *device = nitekq(abstract);

    // Reserves the full 33024 bytes up front, so the appends below only grow into the reserved
    // space.
    if (!qv_buffer_reserve(buffer, DIVERITE_NITEKQ_IMAGE_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // The total counts the header block plus the 128 memory blocks; each block received adds 256.
    qv_event_progress_t progress = {0, DIVERITE_NITEKQ_IMAGE_SIZE};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    const qv_event_vendor_t vendor = {device->version.data(), static_cast<unsigned int>(device->version.size())};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);

    qv_event_devinfo_t devinfo = {};
    devinfo.model = 0;
    devinfo.firmware = 0;
    // Model and firmware stay 0. Only the serial number is taken from the version, from bytes
    // 10..13 read big-endian.
    devinfo.serial = qv_array_uint32_be(device->version.data() + DIVERITE_NITEKQ_SERIAL_OFFSET);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    std::array<unsigned char, DIVERITE_NITEKQ_BLOCK_SIZE> block{};

    qv_status_t status = diverite_nitekq_send(device, DIVERITE_NITEKQ_CMD_HEADER);
    // If the send fails, its status is returned; otherwise the receive's status is.
    if (status != QV_STATUS_SUCCESS || (status = diverite_nitekq_receive(device, block.data())) != QV_STATUS_SUCCESS)
        return status;
    if (!qv_buffer_append(buffer, block.data(), block.size())) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    progress.current += DIVERITE_NITEKQ_BLOCK_SIZE;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // Sent once with no answer read, between the header and the first block request.
    if ((status = diverite_nitekq_send(device, DIVERITE_NITEKQ_CMD_START)) != QV_STATUS_SUCCESS)
        return status;

    // 128 rounds of 'B' followed by 256 + 2 bytes, filling image offsets 256 to 33023 in order.
    for (unsigned int i = 0; i < DIVERITE_NITEKQ_BLOCK_COUNT; ++i) {
        if ((status = diverite_nitekq_send(device, DIVERITE_NITEKQ_CMD_BLOCK)) != QV_STATUS_SUCCESS ||
            (status = diverite_nitekq_receive(device, block.data())) != QV_STATUS_SUCCESS)
            return status;
        if (!qv_buffer_append(buffer, block.data(), block.size())) {
            QV_ERROR(abstract->context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }
        progress.current += DIVERITE_NITEKQ_BLOCK_SIZE;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t diverite_nitekq_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    // A fresh buffer for each call, so nothing carries over between downloads.
    qv_buffer_ptr buffer(qv_buffer_new(DIVERITE_NITEKQ_IMAGE_SIZE));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_status_t status = diverite_nitekq_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Passes the device, so its stored fingerprint limits which dives are reported.
    return diverite_nitekq_extract_dives(abstract, qv_buffer_get_data(buffer.get()),
                                         qv_buffer_get_size(buffer.get()), callback, userdata);
}

// The disconnect goes out even after a cancelled download: the device
// would otherwise stay in its transfer mode.
qv_status_t diverite_nitekq_device_close(qv_device_t *abstract)
{
    diverite_nitekq_device_t *device = nitekq(abstract);
    const unsigned char command = DIVERITE_NITEKQ_CMD_DISCONNECT;
    // Written directly rather than through diverite_nitekq_send, so the cancellation check does
    // not apply; the write's status is returned.
    qv_status_t status = qv_iostream_write(device->iostream, &command, 1, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(abstract->context, "Failed to send the command.");
    return status;
}

} // namespace
