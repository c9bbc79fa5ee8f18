/*
 * Implements the Cobalt backend over a USB iostream. open sets the timeout and stores the
 * checksummed version answer. foreach turns that stored version into progress, vendor and devinfo
 * events. It then calls read_dive repeatedly, newest dive first, and stops at the empty end
 * answer, at the dive whose fingerprint equals the stored one, or when the callback declines.
 * read_dive sends one vendor control request, gathers bulk pieces until a short one arrives,
 * verifies the trailing 16-bit sum and strips it. set_simulation chooses between the normal and
 * simulation request codes.
 */
#include "backends/atomics/atomics_cobalt.h"

#include <libquivelmarine/atomics_cobalt.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"

#include <array>
#include <cstring>
#include <memory>

namespace {

// The version bytes are followed by their 2-byte little-endian checksum.
constexpr unsigned int VERSION_ANSWER = ATOMICS_COBALT_VERSION_SIZE + 2; // and its checksum
constexpr unsigned int TIMEOUT_MS = 2000;

// The progress maximum of a download (the device's memory, in bytes).
constexpr unsigned int MEMORY_COBALT = 0x1D0002;
// Used as the progress maximum when the version reports model 2.
constexpr unsigned int MEMORY_COBALT2 = 0x290002;
constexpr unsigned int MODEL_COBALT2 = 2;
// read_dive adds this to the progress maximum for every dive it requests, including the final
// empty answer.
constexpr unsigned int PROGRESS_PER_DIVE = 10;

struct atomics_cobalt_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    // A nonzero value makes read_dive send the SIM_FIRST/SIM_NEXT requests instead of FIRST/NEXT.
    unsigned int simulation = 0;
    // foreach compares this with bytes 20..25 of each dive it reads.
    std::array<unsigned char, ATOMICS_COBALT_FP_SIZE> fingerprint{};
    // Filled by open; foreach reads the model, firmware and serial from it.
    std::array<unsigned char, ATOMICS_COBALT_VERSION_SIZE> version{};
};

qv_status_t atomics_cobalt_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                  unsigned int size);
qv_status_t atomics_cobalt_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

// Only set_fingerprint and foreach are provided; every other operation is nullptr.
const qv_device_vtable_t atomics_cobalt_device_vtable = {
    sizeof(atomics_cobalt_device_t),
    QV_FAMILY_ATOMICS_COBALT,
    atomics_cobalt_device_set_fingerprint, // set_fingerprint
    nullptr,                               // read
    nullptr,                               // write
    nullptr,                               // dump
    atomics_cobalt_device_foreach,         // foreach
    nullptr,                               // timesync
    nullptr,                               // close
};

// This is an unchecked downcast. The public entry points below call qv_device_isinstance before
// using it.
atomics_cobalt_device_t *cobalt(qv_device_t *abstract)
{
    return static_cast<atomics_cobalt_device_t *>(abstract);
}

// A vendor control request without data stage.
qv_status_t control(atomics_cobalt_device_t *device, unsigned char request)
{
    // This follows the standard USB setup packet layout: bmRequestType, bRequest, then wValue,
    // wIndex and wLength all zero, so there is no data stage.
    unsigned char setup[8] = {ATOMICS_COBALT_REQUEST_TYPE, request, 0, 0, 0, 0, 0, 0};
    qv_status_t status = qv_iostream_ioctl(device->iostream, QV_USB_IOCTL_CONTROL, setup, sizeof(setup));
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

// The 16-bit sum of the bytes against the little-endian checksum after them.
bool checksum_ok(const unsigned char *data, size_t size)
{
    // The caller must supply size + 2 readable bytes. For example, the data 01 02 sums to 3 and
    // passes with the trailer 03 00.
    return (qv_checksum_add_u16(data, size, 0) & 0xFFFF) == qv_array_uint16_le(data + size);
}

} // namespace

qv_status_t atomics_cobalt_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The smart pointer owns the device until release() hands it to the caller, so each early
    // return below drops it, and *out stays nullptr.
    qv_device_ptr<atomics_cobalt_device_t> device(
        qv_device_allocate<atomics_cobalt_device_t>(context, &atomics_cobalt_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    // The stream is not owned. The device only keeps the pointer.
    device->iostream = stream;

    qv_status_t status = qv_iostream_set_timeout(stream, TIMEOUT_MS);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to set the timeout.");
        return status;
    }

    // Identification runs before *out is set, so a device that does not answer is never returned.
    status = atomics_cobalt_device_version(device.get(), device->version.data(),
                                           static_cast<unsigned int>(device->version.size()));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to identify the dive computer.");
        return status;
    }

    QV_HEXDUMP(context, QV_LOGLEVEL_INFO, "Version", device->version.data(), device->version.size());

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t atomics_cobalt_device_version(qv_device_t *abstract, unsigned char data[], unsigned int size)
{
    if (!qv_device_isinstance(abstract, &atomics_cobalt_device_vtable) || data == nullptr ||
        size < ATOMICS_COBALT_VERSION_SIZE)
        return QV_STATUS_INVALIDARGS;
    atomics_cobalt_device_t *device = cobalt(abstract);

    qv_status_t status = control(device, ATOMICS_COBALT_REQ_VERSION);
    if (status != QV_STATUS_SUCCESS)
        return status;

    unsigned char answer[VERSION_ANSWER] = {};
    size_t actual = 0;
    status = qv_iostream_read(device->iostream, answer, sizeof(answer), &actual);
    if (status != QV_STATUS_SUCCESS || actual != sizeof(answer)) {
        QV_ERROR(abstract->context, "Failed to receive the answer.");
        // A read that succeeded but came back short is reported as QV_STATUS_IO.
        return status != QV_STATUS_SUCCESS ? status : QV_STATUS_IO;
    }

    if (!checksum_ok(answer, ATOMICS_COBALT_VERSION_SIZE)) {
        QV_ERROR(abstract->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    std::memcpy(data, answer, ATOMICS_COBALT_VERSION_SIZE);
    return QV_STATUS_SUCCESS;
}

qv_status_t atomics_cobalt_device_set_simulation(qv_device_t *abstract, unsigned int simulation)
{
    if (!qv_device_isinstance(abstract, &atomics_cobalt_device_vtable))
        return QV_STATUS_INVALIDARGS;
    cobalt(abstract)->simulation = simulation;
    return QV_STATUS_SUCCESS;
}

qv_status_t atomics_cobalt_read_dive(qv_device_t *abstract, qv_buffer_t *buffer, bool first,
                                     qv_event_progress_t *progress)
{
    if (!qv_device_isinstance(abstract, &atomics_cobalt_device_vtable) || buffer == nullptr)
        return QV_STATUS_INVALIDARGS;
    atomics_cobalt_device_t *device = cobalt(abstract);

    // Cancellation is checked once per dive, before its request, not between bulk pieces.
    if (qv_device_is_cancelled(abstract))
        return QV_STATUS_CANCELLED;

    if (!qv_buffer_clear(buffer)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    if (progress != nullptr)
        progress->maximum += PROGRESS_PER_DIVE;

    // The four request codes are chosen by the simulation flag and by whether this is the first
    // dive.
    const unsigned char request = device->simulation
                                      ? (first ? ATOMICS_COBALT_REQ_SIM_FIRST : ATOMICS_COBALT_REQ_SIM_NEXT)
                                      : (first ? ATOMICS_COBALT_REQ_FIRST : ATOMICS_COBALT_REQ_NEXT);
    qv_status_t status = control(device, request);
    if (status != QV_STATUS_SUCCESS)
        return status;

    std::unique_ptr<unsigned char[]> packet(new (std::nothrow) unsigned char[ATOMICS_COBALT_PACKET_SIZE]);
    if (packet == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    size_t total = 0;
    for (;;) {
        size_t actual = 0;
        status = qv_iostream_read(device->iostream, packet.get(), ATOMICS_COBALT_PACKET_SIZE, &actual);
        // A timeout is not an error here. Its (possibly zero) byte count is shorter than a full
        // piece, so it ends the answer below.
        if (status != QV_STATUS_SUCCESS && status != QV_STATUS_TIMEOUT) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
            return status;
        }

        total += actual;
        // The cap is checked before appending. A device that keeps sending full 8192-byte pieces
        // fails once the total passes 0x400000.
        if (total > ATOMICS_COBALT_MAX_ANSWER) {
            QV_ERROR(abstract->context, "Dive answer is too long.");
            return QV_STATUS_PROTOCOL;
        }

        if (progress != nullptr) {
            progress->current += static_cast<unsigned int>(actual);
            // A dive longer than the memory size must not push the
            // progress past its maximum.
            if (progress->current > progress->maximum)
                progress->maximum = progress->current;
            qv_device_event(abstract, QV_EVENT_PROGRESS, progress);
        }

        if (!qv_buffer_append(buffer, packet.get(), actual)) {
            QV_ERROR(abstract->context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }

        // An answer that is an exact multiple of 8192 bytes ends only when a further read returns
        // fewer bytes or times out.
        if (actual < ATOMICS_COBALT_PACKET_SIZE)
            break;
    }

    const unsigned char *data = qv_buffer_get_data(buffer);
    const size_t size = qv_buffer_get_size(buffer);
    // The buffer was cleared first, so its size must equal the bytes received. A mismatch means
    // appends were lost.
    if (size != total) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    if (size < 2) {
        QV_ERROR(abstract->context, "Data packet is too short.");
        return QV_STATUS_PROTOCOL;
    }
    // An answer of exactly FF FF marks that no older dive exists. The buffer is emptied and
    // success is returned, which foreach treats as the end.
    if (size == 2 && data[0] == 0xFF && data[1] == 0xFF) {
        qv_buffer_clear(buffer);
        return QV_STATUS_SUCCESS;
    }
    // The checksum covers everything except the last two bytes.
    if (!checksum_ok(data, size - 2)) {
        QV_ERROR(abstract->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }
    // Removing the checksum leaves only the dive record for the caller.
    qv_buffer_slice(buffer, 0, size - 2);
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t atomics_cobalt_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                  unsigned int size)
{
    return qv_device_fingerprint_set(cobalt(abstract)->fingerprint, data, size);
}

qv_status_t atomics_cobalt_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    atomics_cobalt_device_t *device = cobalt(abstract);
    const unsigned char *version = device->version.data();

    // The model is the little-endian word at version bytes 12..13.
    const unsigned int model = qv_array_uint16_le(version + 12);
    qv_event_progress_t progress = {0, model == MODEL_COBALT2 ? MEMORY_COBALT2 : MEMORY_COBALT};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    const qv_event_vendor_t vendor = {version, ATOMICS_COBALT_VERSION_SIZE};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);

    qv_event_devinfo_t devinfo = {};
    devinfo.model = model;
    // The word at byte 8 forms the high 16 bits and the word at byte 10 the low: 0x0002 and 0x0005
    // give 131077.
    devinfo.firmware = qv_array_uint16_le(version + 8) * 65536u + qv_array_uint16_le(version + 10);
    devinfo.serial = 0;
    // The first 8 version bytes are read as ASCII decimal digits: "00012345" gives 12345.
    for (unsigned int i = 0; i < 8; ++i)
        devinfo.serial = devinfo.serial * 10 + (version[i] - '0');
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    // One buffer is reused for every dive. read_dive clears it, so data is only valid until the
    // next call.
    qv_buffer_ptr buffer(qv_buffer_new(0));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    for (bool first = true;; first = false) {
        qv_status_t status = atomics_cobalt_read_dive(abstract, buffer.get(), first, &progress);
        if (status != QV_STATUS_SUCCESS)
            return status;

        const unsigned char *data = qv_buffer_get_data(buffer.get());
        const size_t size = qv_buffer_get_size(buffer.get());
        if (size == 0)
            return QV_STATUS_SUCCESS;
        // The fingerprint at bytes 20..25 and the parser both need the full 228-byte header.
        if (size < ATOMICS_COBALT_HEADER_SIZE) {
            QV_ERROR(abstract->context, "Dive header is too small (%u).", static_cast<unsigned int>(size));
            return QV_STATUS_DATAFORMAT;
        }

        const unsigned char *fingerprint = data + ATOMICS_COBALT_FP_OFFSET;
        // Because dives come newest first, the matching dive and all older ones are left out.
        if (std::memcmp(fingerprint, device->fingerprint.data(), ATOMICS_COBALT_FP_SIZE) == 0)
            return QV_STATUS_SUCCESS;

        // A callback returning false ends the download with success, not an error.
        if (!callback(data, static_cast<unsigned int>(size), fingerprint, ATOMICS_COBALT_FP_SIZE, userdata))
            return QV_STATUS_SUCCESS;
    }
}

} // namespace
