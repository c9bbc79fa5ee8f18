/*
 * Drives the Suunto Eon family over a serial line. Opening configures the line, and two small
 * commands write the shown name and the sample interval. A download is a single dump command,
 * which the device answers with its whole 2304-byte memory plus an 8-bit sum. Dive iteration
 * always dumps the full memory again into a temporary buffer, then hands it to the shared Suunto
 * extraction together with this family's ring layout. The device object adds only the borrowed
 * stream to the shared Suunto state, and every command goes out through send, which logs a failed
 * write.
 */
#include "backends/suunto/suunto_eon.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>
#include <libquivelmarine/suunto_eon.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"
#include "backends/suunto/suunto_common.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

// The memory and its checksum byte, as the device sends them.
constexpr size_t TRANSFER_SIZE = SUUNTO_EON_MEMORY_SIZE + 1;

// Smallest read while the transfer is under way.
constexpr size_t MIN_READ = 64;

// The profile ring: no end-of-profile pointer (the marker is searched for),
// the dives' 5 date bytes at offset 6 are the fingerprint, and the end
// marker of the older dive lies 3 bytes before a dive's first byte.
const suunto_common_layout_t suunto_eon_layout = {
    0,     // eop_pointer
    0x100, // rb_begin
    0x900, // rb_end
    6,     // fp_offset
    3,     // marker_lookback
};

// Adds only the borrowed stream to the shared Suunto state, which the shared fingerprint setter
// and the shared extraction both receive as this object.
struct suunto_eon_device_t : suunto_common_device_t {
    // The vtable has no close, so the device never closes this stream, and every exchange uses it:
    // the stream must outlive the device.
    qv_iostream_t *iostream = nullptr; // not owned
};

qv_status_t suunto_eon_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t suunto_eon_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

// Dives come only through dump or foreach. Read, write, timesync and close are not offered.
const qv_device_vtable_t suunto_eon_device_vtable = {
    sizeof(suunto_eon_device_t),
    QV_FAMILY_SUUNTO_EON,
    suunto_common_device_set_fingerprint, // set_fingerprint
    nullptr,                              // read
    nullptr,                              // write
    suunto_eon_device_dump,               // dump
    suunto_eon_device_foreach,            // foreach
    nullptr,                              // timesync
    nullptr,                              // close
};

suunto_eon_device_t *eon(qv_device_t *abstract)
{
    return static_cast<suunto_eon_device_t *>(abstract);
}

// Writes every byte in one call. Since these commands get no answer, a successful write is the
// only confirmation, and a failure is logged and returned unchanged.
qv_status_t send(suunto_eon_device_t *device, const unsigned char *data, size_t size)
{
    qv_status_t status = qv_iostream_write(device->iostream, data, size, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

} // namespace

qv_status_t suunto_eon_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The owning pointer releases the half-built device on each early return below, so *out stays
    // null on failure.
    qv_device_ptr<suunto_eon_device_t> device(
        qv_device_allocate<suunto_eon_device_t>(context, &suunto_eon_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    // The shared Suunto state is set up before the stream is attached or the line is touched.
    suunto_common_device_init(device.get());
    device->iostream = stream;

    // 1200 baud, 8 data bits, no parity, two stop bits.
    static constexpr qv_line_change_t LINES[] = {{qv_modem_line_t::rts, 0, "Failed to set the DTR/RTS line."}};
    const qv_line_setup_t setup = {
        .baudrate = 1200, .stopbits = QV_STOPBITS_TWO, .timeout_ms = 1000, .lines = LINES};
    // A failed line setup returns its status and leaves no device behind.
    const qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_eon_device_write_name(qv_device_t *device, const unsigned char data[], unsigned int size)
{
    // Rejects devices of other families, names longer than 20 bytes, and null data with a non-zero
    // size. An empty name with null data is allowed.
    if (!qv_device_isinstance(device, &suunto_eon_device_vtable) || size > SUUNTO_EON_NAME_SIZE ||
        (data == nullptr && size != 0))
        return QV_STATUS_INVALIDARGS;

    // The command is always 21 bytes long: the code followed by the name, zero-padded. For
    // example, the name "ABC" goes out as the code, three letters and 17 zero bytes.
    std::array<unsigned char, SUUNTO_EON_NAME_SIZE + 1> command{};
    command[0] = SUUNTO_EON_CMD_NAME;
    if (size != 0)
        std::memcpy(command.data() + 1, data, size);

    return send(eon(device), command.data(), command.size());
}

qv_status_t suunto_eon_device_write_interval(qv_device_t *device, unsigned char interval)
{
    if (!qv_device_isinstance(device, &suunto_eon_device_vtable))
        return QV_STATUS_INVALIDARGS;

    // The interval byte is sent as given, without a range check.
    const unsigned char command[2] = {SUUNTO_EON_CMD_INTERVAL, interval};
    return send(eon(device), command, sizeof(command));
}

namespace {

// One command, and the device streams its whole memory followed by the
// 8-bit sum of it.
qv_status_t suunto_eon_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    suunto_eon_device_t *device = eon(abstract);

    // Reserves only the 2304 memory bytes, because the trailing checksum byte is never appended.
    if (!qv_buffer_reserve(buffer, SUUNTO_EON_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // Progress counts the 2305 bytes on the wire, starting at 0.
    qv_event_progress_t progress = {0, TRANSFER_SIZE};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    const unsigned char command[] = {SUUNTO_EON_CMD_DUMP};
    qv_status_t status = send(device, command, sizeof(command));
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Scratch space for the memory plus its checksum byte, so that nothing reaches the caller's
    // buffer before the sum is verified.
    std::unique_ptr<unsigned char[]> answer(new (std::nothrow) unsigned char[TRANSFER_SIZE]);
    if (answer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    size_t nbytes = 0;
    // The loop ends at exactly 2305 bytes. Cancellation is checked before each read and leaves the
    // caller's buffer without data.
    while (nbytes < TRANSFER_SIZE) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;

        // Whatever has arrived, but at least a block, so that the loop does
        // not spin while the slow line fills.
        size_t available = 0;
        if (qv_iostream_get_available(device->iostream, &available) != QV_STATUS_SUCCESS)
            available = MIN_READ;
        // Reads whatever is waiting, but at least 64 bytes and never past the end. For example, 10
        // bytes waiting with 2305 still due gives a 64-byte read, while 17 bytes still due gives a
        // 17-byte read. If the stream cannot report what is waiting, 64 bytes is used.
        const size_t len = std::min(std::max(available, MIN_READ), TRANSFER_SIZE - nbytes);

        // Any read failure aborts the dump with the stream's status, and nothing is appended.
        status = qv_iostream_read(device->iostream, answer.get() + nbytes, len, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
            return status;
        }

        nbytes += len;
        // The progress total rises by each read's length and ends at 2305.
        progress.current += static_cast<unsigned int>(len);
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }

    // The last wire byte must equal the 8-bit sum of the 2304 memory bytes, starting from 0. On a
    // mismatch the dump fails with QV_STATUS_PROTOCOL and the buffer stays empty.
    const unsigned char crc = answer[SUUNTO_EON_MEMORY_SIZE];
    const unsigned char ccrc = qv_checksum_add_u8(answer.get(), SUUNTO_EON_MEMORY_SIZE, 0x00);
    if (crc != ccrc) {
        QV_ERROR(abstract->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    if (!qv_buffer_append(buffer, answer.get(), SUUNTO_EON_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // The memory holds no model or firmware, so both are reported as 0. The serial comes from the
    // 3 BCD bytes at address 244, turned into a decimal number.
    qv_event_devinfo_t devinfo = {};
    devinfo.model = 0;
    devinfo.firmware = 0;
    devinfo.serial = qv_array_bcd2dec(answer.get() + SUUNTO_EON_SERIAL_ADDRESS, 3);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_eon_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    // A fresh buffer on each call means every dive iteration repeats the full memory transfer.
    qv_buffer_ptr buffer(qv_buffer_new(SUUNTO_EON_MEMORY_SIZE));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_status_t status = suunto_eon_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The extraction receives the memory without its checksum byte, along with this family's ring
    // layout and the device's shared state.
    return suunto_common_extract_dives(eon(abstract), suunto_eon_layout, qv_buffer_get_data(buffer.get()),
                                       qv_buffer_get_size(buffer.get()), callback, userdata);
}

} // namespace
