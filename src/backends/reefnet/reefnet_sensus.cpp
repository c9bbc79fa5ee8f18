/*
 * Downloads the Reefnet Sensus memory in one transfer and splits it into dives. A dump sends the
 * handshake command and reads the answer, which carries the device information and clock. It then
 * sends the data command and reads a fixed-size block framed by "DATA" and "END" with a 16-bit
 * sum. The waiting flag links these steps: it is set once a handshake is answered and cleared once
 * the data command goes out, and close sends the leave command only while it is set. foreach dumps
 * into a new buffer and passes it to reefnet_sensus_extract_dives, which walks headers from the
 * end of memory downwards and stops at the fingerprint.
 */
#include "backends/reefnet/reefnet_sensus.h"

#include <libquivelmarine/buffer.h>

#include "backends/reefnet/reefnet_common.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned char CMD_HANDSHAKE = 0x0A;
constexpr unsigned char CMD_DATA = 0x40;
constexpr unsigned char CMD_LEAVE = 0x00; // leaves the waiting state

constexpr size_t ANSWER_HANDSHAKE = 12;
// "DATA", the memory, its 16-bit sum, "END".
constexpr size_t ANSWER_SIZE = 4 + REEFNET_SENSUS_MEMORY_SIZE + 2 + 3;
// The answer is read in pieces of this size, so cancellation and progress are checked between
// pieces.
constexpr size_t PIECE = 128;

// Dive layout in memory.
constexpr unsigned char HEADER_BEGIN = 0xFF;
// A header is 7 bytes: 0xFF, the 4-byte little-endian timestamp at offset 2, then 0xFE at offset
// 6.
constexpr unsigned char HEADER_END = 0xFE;
constexpr size_t HEADER_SIZE = 7;
constexpr size_t OFFSET_TIMESTAMP = 2;

struct reefnet_sensus_device_t : reefnet_common_device_t {
    // Bytes of the last answered handshake, without the "OK" prefix; all zeros before the first
    // one.
    std::array<unsigned char, REEFNET_SENSUS_HANDSHAKE_SIZE> handshake{};
    // A handshake was answered and the data command not yet sent: the
    // device waits for it.
    bool waiting = false;
};

qv_status_t reefnet_sensus_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t reefnet_sensus_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t reefnet_sensus_device_close(qv_device_t *abstract);

const qv_device_vtable_t reefnet_sensus_device_vtable = {
    sizeof(reefnet_sensus_device_t),
    QV_FAMILY_REEFNET_SENSUS,
    reefnet_common_device_set_fingerprint, // set_fingerprint
    nullptr,                               // read
    nullptr,                               // write
    reefnet_sensus_device_dump,            // dump
    reefnet_sensus_device_foreach,         // foreach
    nullptr,                               // timesync
    reefnet_sensus_device_close,           // close
};

reefnet_sensus_device_t *sensus(qv_device_t *abstract)
{
    return static_cast<reefnet_sensus_device_t *>(abstract);
}

// Writes a single command byte; a failed write is logged and its status returned.
qv_status_t send_command(reefnet_sensus_device_t *device, unsigned char command)
{
    qv_status_t status = qv_iostream_write(device->iostream, &command, 1, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

qv_status_t reefnet_sensus_handshake(reefnet_sensus_device_t *device)
{
    qv_status_t status = send_command(device, CMD_HANDSHAKE);
    if (status != QV_STATUS_SUCCESS)
        return status;

    unsigned char answer[ANSWER_HANDSHAKE] = {};
    status = qv_iostream_read(device->iostream, answer, sizeof(answer), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the handshake.");
        return status;
    }

    // The answer starts with "OK"; the rest is the handshake record.
    if (answer[0] != 'O' || answer[1] != 'K') {
        QV_ERROR(device->context, "Unexpected answer header.");
        return QV_STATUS_PROTOCOL;
    }

    QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "Handshake", answer + 2, REEFNET_SENSUS_HANDSHAKE_SIZE);

    // From here the device waits for the data command; the flag lets close release it if the dump
    // stops early.
    device->waiting = true;
    std::memcpy(device->handshake.data(), answer + 2, REEFNET_SENSUS_HANDSHAKE_SIZE);
    // The model and firmware come from the ASCII digits at bytes 2 and 3, the serial from the
    // little-endian 16 bits at byte 6, and the device clock from the little-endian 32 bits at byte
    // 8.
    reefnet_common_device_handshake_events(
        device, qv_array_uint32_le(answer + 8), static_cast<unsigned char>(answer[2] - '0'),
        static_cast<unsigned char>(answer[3] - '0'), qv_array_uint16_le(answer + 6), device->handshake.data(),
        REEFNET_SENSUS_HANDSHAKE_SIZE);
    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t reefnet_sensus_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The pointer owns the device until release, so a failed setup returns with *out still null.
    qv_device_ptr<reefnet_sensus_device_t> device(
        qv_device_allocate<reefnet_sensus_device_t>(context, &reefnet_sensus_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    // 19200 baud; nothing is sent until a dump.
    qv_status_t status = reefnet_common_device_setup(context, stream, 19200);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_sensus_device_get_handshake(qv_device_t *abstract, unsigned char data[], unsigned int size)
{
    if (!qv_device_isinstance(abstract, &reefnet_sensus_device_vtable))
        return QV_STATUS_INVALIDARGS;
    // Copies the last stored handshake, which is all zeros before any handshake.
    if (data == nullptr || size < REEFNET_SENSUS_HANDSHAKE_SIZE) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_INVALIDARGS;
    }
    std::memcpy(data, sensus(abstract)->handshake.data(), REEFNET_SENSUS_HANDSHAKE_SIZE);
    return QV_STATUS_SUCCESS;
}

// data is a Sensus memory image as a dump returns it; the device is needed for its fingerprint.
qv_status_t reefnet_sensus_extract_dives(qv_device_t *abstract, const unsigned char data[], size_t size,
                                         qv_dive_callback_t callback, void *userdata)
{
    if (!qv_device_isinstance(abstract, &reefnet_sensus_device_vtable))
        return QV_STATUS_INVALIDARGS;
    const reefnet_sensus_device_t *device = sensus(abstract);

    // Memory too small for one header holds no dives.
    if (size < HEADER_SIZE)
        return QV_STATUS_SUCCESS;

    // Candidates from the end downwards; a header found, the next one must
    // end before it.
    size_t candidate = size - HEADER_SIZE + 1;
    // candidate starts one past the last place a header fits, and the post-decrement makes the
    // first p equal size - 7.
    while (candidate-- > 0) {
        const size_t p = candidate;
        if (data[p] != HEADER_BEGIN || data[p + 6] != HEADER_END)
            continue;

        // The samples: a depth byte each, a temperature byte after samples
        // 0, 6, 12, ...; the 17th shallow sample in a row ends the dive.
        size_t offset = p + HEADER_SIZE;
        unsigned int nsamples = 0;
        unsigned int shallow = 0;
        // Example: 20 deep samples followed by 17 shallow ones make 37 samples. Samples 0, 6, ...,
        // 36 take two bytes each (7 of them), so the dive is 7 + 37 + 7 = 51 bytes long.
        while (shallow < 17) {
            const size_t need = nsamples % 6 == 0 ? 2 : 1;
            // Memory that ends before 17 shallow samples in a row is a data-format error, even
            // when earlier dives were already delivered.
            if (size - offset < need) {
                QV_ERROR(abstract->context, "No end of dive found.");
                return QV_STATUS_DATAFORMAT;
            }
            shallow = data[offset] <= 15 ? shallow + 1 : 0;
            offset += need;
            nsamples++;
        }

        const unsigned int timestamp = qv_array_uint32_le(data + p + OFFSET_TIMESTAMP);
        // Going downwards from the end, the first dive not newer than the fingerprint ends the
        // walk, and no dive below it is looked at.
        if (timestamp <= device->fingerprint)
            return QV_STATUS_SUCCESS;

        // Passes the dive from its header through its last sample, with its timestamp bytes as the
        // fingerprint; a false return stops the walk.
        if (!callback(data + p, static_cast<unsigned int>(offset - p), data + p + OFFSET_TIMESTAMP,
                      REEFNET_FINGERPRINT_SIZE, userdata))
            return QV_STATUS_SUCCESS;

        // Stops before size_t underflow when no whole header can lie below this one.
        if (p < HEADER_SIZE)
            break;
        // The next p is p - 7, so the next header ends at p - 1.
        candidate = p - HEADER_SIZE + 1;
    }

    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t reefnet_sensus_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    reefnet_sensus_device_t *device = sensus(abstract);

    // Reserves room for the memory alone; the framing is read into a separate block.
    if (!qv_buffer_reserve(buffer, REEFNET_SENSUS_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // Progress counts answer bytes, framing included.
    qv_event_progress_t progress = {0, ANSWER_SIZE};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_status_t status = reefnet_sensus_handshake(device);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Cancelled here, the device is left waiting: close releases it.
    if (qv_device_is_cancelled(abstract))
        return QV_STATUS_CANCELLED;

    qv_iostream_sleep(device->iostream, 10);

    status = send_command(device, CMD_DATA);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // Cleared only after the data command has gone out; a failed send leaves it set, so close
    // still sends the leave command.
    device->waiting = false;

    std::unique_ptr<unsigned char[]> answer(new (std::nothrow) unsigned char[ANSWER_SIZE]);
    if (answer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    size_t nbytes = 0;
    while (nbytes < ANSWER_SIZE) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;

        const size_t len = std::min(PIECE, ANSWER_SIZE - nbytes);
        status = qv_iostream_read(device->iostream, answer.get() + nbytes, len, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
            return status;
        }
        nbytes += len;
        progress.current += static_cast<unsigned int>(len);
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }

    const unsigned char *a = answer.get();
    // The frame must start with "DATA" and end with "END".
    if (std::memcmp(a, "DATA", 4) != 0 || std::memcmp(a + ANSWER_SIZE - 3, "END", 3) != 0) {
        QV_ERROR(abstract->context, "Unexpected answer start or end byte(s).");
        return QV_STATUS_PROTOCOL;
    }

    // Sums the memory bytes and compares the sum, modulo 65536, with the little-endian 16-bit
    // value right after them.
    unsigned int sum = 0;
    for (size_t i = 0; i < REEFNET_SENSUS_MEMORY_SIZE; ++i)
        sum += a[4 + i];
    if ((sum & 0xFFFF) != qv_array_uint16_le(a + 4 + REEFNET_SENSUS_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    // Only the memory goes into the caller's buffer; the framing and the sum are left out.
    if (!qv_buffer_append(buffer, a + 4, REEFNET_SENSUS_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_sensus_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    qv_buffer_ptr buffer(qv_buffer_new(REEFNET_SENSUS_MEMORY_SIZE));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // The whole memory is read before any dive is extracted.
    qv_status_t status = reefnet_sensus_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    return reefnet_sensus_extract_dives(abstract, qv_buffer_get_data(buffer.get()), qv_buffer_get_size(buffer.get()),
                                        callback, userdata);
}

qv_status_t reefnet_sensus_device_close(qv_device_t *abstract)
{
    reefnet_sensus_device_t *device = sensus(abstract);
    // Nothing to do unless a handshake was answered and its data command never sent.
    if (!device->waiting)
        return QV_STATUS_SUCCESS;

    // Without the data command the device would keep waiting for it.
    qv_status_t status = send_command(device, CMD_LEAVE);
    // Cleared even when the send failed, so a second close sends nothing.
    device->waiting = false;
    return status;
}

} // namespace
