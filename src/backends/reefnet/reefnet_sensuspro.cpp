/*
 * Talks to a Sensus Pro over an iostream and cuts dives out of its memory image. Each command goes
 * through reefnet_sensuspro_send. It first runs the break-driven handshake, checks the handshake's
 * CRC, stores its 10 bytes in the device and reports them through the common event helper, then
 * writes one command byte. A dump reads the whole memory plus a CRC in 256-byte pieces, with
 * progress events and cancellation checks. foreach dumps into a fresh buffer and passes it to
 * reefnet_sensuspro_extract_dives, which walks the image backwards from its end and stops at the
 * stored fingerprint.
 */
#include "backends/reefnet/reefnet_sensuspro.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "backends/reefnet/reefnet_common.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned char CMD_DUMP = 0xB4;
constexpr unsigned char CMD_INTERVAL = 0xB5;

// The handshake answer is 10 data bytes followed by a little-endian CRC-16 of them.
constexpr size_t ANSWER_HANDSHAKE = 12;
// The memory and its CRC-16.
constexpr size_t ANSWER_SIZE = REEFNET_SENSUSPRO_MEMORY_SIZE + 2;
// The 56322-byte answer takes 220 full pieces and a final 2-byte piece, each followed by a
// progress event.
constexpr size_t PIECE = 256;

// Dive layout in memory: 4 zero bytes, interval, timestamp, 2-byte samples
// up to the end word 0xFFFF.
constexpr size_t HEADER_MARK = 4;
// The first sample word begins 10 bytes after the start of the zero mark, and the timestamp fills
// bytes 6 to 9.
constexpr size_t HEADER_SIZE = 10;
constexpr size_t OFFSET_TIMESTAMP = 6;

struct reefnet_sensuspro_device_t : reefnet_common_device_t {
    // Stays all zero until a handshake passes its CRC check; a failed check leaves the previous
    // bytes in place.
    std::array<unsigned char, REEFNET_SENSUSPRO_HANDSHAKE_SIZE> handshake{};
};

qv_status_t reefnet_sensuspro_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t reefnet_sensuspro_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback,
                                             void *userdata);

const qv_device_vtable_t reefnet_sensuspro_device_vtable = {
    sizeof(reefnet_sensuspro_device_t),
    QV_FAMILY_REEFNET_SENSUSPRO,
    reefnet_common_device_set_fingerprint, // set_fingerprint
    nullptr,                               // read
    nullptr,                               // write
    reefnet_sensuspro_device_dump,         // dump
    reefnet_sensuspro_device_foreach,      // foreach
    nullptr,                               // timesync
    nullptr,                               // close
};

// This downcast is unchecked; the public entry points below call qv_device_isinstance before using
// it.
reefnet_sensuspro_device_t *sensuspro(qv_device_t *abstract)
{
    return static_cast<reefnet_sensuspro_device_t *>(abstract);
}

// The handshake check and the memory check both use this one routine, so both use the same CRC
// parameters.
unsigned int crc16(const unsigned char *data, size_t size)
{
    return qv_checksum_crc16_ccitt(data, size, 0xFFFF, 0x0000);
}

// The device answers a break with its handshake; the command follows it.
qv_status_t reefnet_sensuspro_handshake(reefnet_sensuspro_device_t *device)
{
    // The answer is read while the break is held.
    qv_status_t status = qv_iostream_set_break(device->iostream, 1);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to set break.");
        return status;
    }

    unsigned char answer[ANSWER_HANDSHAKE] = {};
    status = qv_iostream_read(device->iostream, answer, sizeof(answer), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the handshake.");
        // The break is lifted whatever happened.
        qv_iostream_set_break(device->iostream, 0);
        return status;
    }

    // The break is cleared before the CRC test, so a bad checksum still leaves the line released.
    status = qv_iostream_set_break(device->iostream, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to clear break.");
        return status;
    }

    // Compares the little-endian word in bytes 10 and 11 with the CRC computed over bytes 0 to 9.
    if (qv_array_uint16_le(answer + REEFNET_SENSUSPRO_HANDSHAKE_SIZE) !=
        crc16(answer, REEFNET_SENSUSPRO_HANDSHAKE_SIZE)) {
        QV_ERROR(device->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "Handshake", answer, REEFNET_SENSUSPRO_HANDSHAKE_SIZE);

    // Stored only after the CRC matches, so the get_handshake function never returns a corrupted
    // answer.
    std::memcpy(device->handshake.data(), answer, REEFNET_SENSUSPRO_HANDSHAKE_SIZE);
    // Passes the little-endian 32-bit value in bytes 6 to 9, bytes 0 and 1, and the 16-bit value
    // in bytes 4 and 5, along with the stored copy.
    reefnet_common_device_handshake_events(device, qv_array_uint32_le(answer + 6), answer[0], answer[1],
                                           qv_array_uint16_le(answer + 4), device->handshake.data(),
                                           REEFNET_SENSUSPRO_HANDSHAKE_SIZE);
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_sensuspro_send(reefnet_sensuspro_device_t *device, unsigned char command)
{
    // Each command starts with a fresh handshake, so every dump or interval write refreshes the
    // stored handshake bytes.
    qv_status_t status = reefnet_sensuspro_handshake(device);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // A 10 ms pause separates the end of the handshake from the command byte.
    qv_iostream_sleep(device->iostream, 10);

    status = qv_iostream_write(device->iostream, &command, 1, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

} // namespace

qv_status_t reefnet_sensuspro_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The device_ptr owns the device until release, so each early return below frees it. *out was
    // already nulled, so a caller sees null on failure.
    qv_device_ptr<reefnet_sensuspro_device_t> device(
        qv_device_allocate<reefnet_sensuspro_device_t>(context, &reefnet_sensuspro_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    // Serial setup runs at 19200 baud, and its failing status is returned unchanged.
    qv_status_t status = reefnet_common_device_setup(context, stream, 19200);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_sensuspro_device_get_handshake(qv_device_t *abstract, unsigned char data[], unsigned int size)
{
    if (!qv_device_isinstance(abstract, &reefnet_sensuspro_device_vtable))
        return QV_STATUS_INVALIDARGS;
    // A null buffer is treated the same as one that is too small.
    if (data == nullptr || size < REEFNET_SENSUSPRO_HANDSHAKE_SIZE) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_INVALIDARGS;
    }
    std::memcpy(data, sensuspro(abstract)->handshake.data(), REEFNET_SENSUSPRO_HANDSHAKE_SIZE);
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_sensuspro_device_write_interval(qv_device_t *abstract, unsigned char interval)
{
    // The range is checked before any I/O, so nothing is sent for 0 or for values above 127.
    if (!qv_device_isinstance(abstract, &reefnet_sensuspro_device_vtable) || interval < 1 || interval > 127)
        return QV_STATUS_INVALIDARGS;
    reefnet_sensuspro_device_t *device = sensuspro(abstract);

    qv_status_t status = reefnet_sensuspro_send(device, CMD_INTERVAL);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The argument byte gets the same 10 ms pause after its command byte.
    qv_iostream_sleep(device->iostream, 10);

    status = qv_iostream_write(device->iostream, &interval, 1, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(abstract->context, "Failed to send the data packet.");
    return status;
}

qv_status_t reefnet_sensuspro_extract_dives(qv_device_t *abstract, const unsigned char data[], size_t size,
                                            qv_dive_callback_t callback, void *userdata)
{
    if (!qv_device_isinstance(abstract, &reefnet_sensuspro_device_vtable))
        return QV_STATUS_INVALIDARGS;
    const reefnet_sensuspro_device_t *device = sensuspro(abstract);

    // Fewer than 4 bytes cannot hold a mark, so the call succeeds with no dives.
    if (size < HEADER_MARK)
        return QV_STATUS_SUCCESS;

    // candidate is one past the next position to test, and the post-decrement makes the first p
    // equal size - 4, the last place a 4-byte mark fits. For example, size 56320 gives p 56316.
    size_t candidate = size - HEADER_MARK + 1;
    while (candidate-- > 0) {
        const size_t p = candidate;
        // Scanning backwards, the first mark found is the one nearest the end; positions that hold
        // no mark are skipped one byte at a time.
        if (!qv_array_isequal(data + p, HEADER_MARK, 0x00))
            continue;

        // The end word, from the first sample on.
        size_t end = 0;
        // The end word is searched in 2-byte steps from the first sample, and end lies just past
        // it. Finding it also puts the timestamp bytes p + 6 to p + 9 inside the image. If p + 10
        // exceeds size, nothing is searched and the result is QV_STATUS_DATAFORMAT.
        for (size_t offset = p + HEADER_SIZE; offset + 2 <= size; offset += 2) {
            if (data[offset] == 0xFF && data[offset + 1] == 0xFF) {
                end = offset + 2;
                break;
            }
        }
        if (end == 0) {
            QV_ERROR(abstract->context, "No end of dive found.");
            return QV_STATUS_DATAFORMAT;
        }

        const unsigned int timestamp = qv_array_uint32_le(data + p + OFFSET_TIMESTAMP);
        // The first dive whose timestamp is not above the fingerprint ends the walk, and every
        // dive before it in memory goes unreported.
        if (timestamp <= device->fingerprint)
            return QV_STATUS_SUCCESS;

        // The dive runs from its mark through its end word, and its fingerprint is taken from the
        // timestamp bytes. A callback returning 0 ends the walk with success.
        if (!callback(data + p, static_cast<unsigned int>(end - p), data + p + OFFSET_TIMESTAMP,
                      REEFNET_FINGERPRINT_SIZE, userdata))
            return QV_STATUS_SUCCESS;

        // The next header ends before this one.
        if (p < HEADER_MARK)
            break;
        // The next p tested is p - 4, so the next mark must end at or before this mark's first
        // byte. For example, p 100 gives candidate 97, so the next p is 96.
        candidate = p - HEADER_MARK + 1;
    }

    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t reefnet_sensuspro_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    reefnet_sensuspro_device_t *device = sensuspro(abstract);

    // Reserving before the command means an allocation failure returns before anything is sent to
    // the device.
    if (!qv_buffer_reserve(buffer, REEFNET_SENSUSPRO_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // The total includes the two CRC bytes, so current reaches 56322 when the read completes.
    qv_event_progress_t progress = {0, ANSWER_SIZE};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_status_t status = reefnet_sensuspro_send(device, CMD_DUMP);
    if (status != QV_STATUS_SUCCESS)
        return status;

    std::unique_ptr<unsigned char[]> answer(new (std::nothrow) unsigned char[ANSWER_SIZE]);
    if (answer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    size_t nbytes = 0;
    while (nbytes < ANSWER_SIZE) {
        // Cancellation is checked before each piece and returns without reading the rest of the
        // answer.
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

    // A mismatch returns QV_STATUS_PROTOCOL with nothing appended to the buffer.
    if (qv_array_uint16_le(answer.get() + REEFNET_SENSUSPRO_MEMORY_SIZE) !=
        crc16(answer.get(), REEFNET_SENSUSPRO_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    // Only the memory is appended, without its trailing CRC word.
    if (!qv_buffer_append(buffer, answer.get(), REEFNET_SENSUSPRO_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_sensuspro_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    // Each call uses a fresh buffer, and buffer_ptr frees it on every return path.
    qv_buffer_ptr buffer(qv_buffer_new(REEFNET_SENSUSPRO_MEMORY_SIZE));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_status_t status = reefnet_sensuspro_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Dives come out newest first and are filtered by the fingerprint stored in the device.
    return reefnet_sensuspro_extract_dives(abstract, qv_buffer_get_data(buffer.get()),
                                           qv_buffer_get_size(buffer.get()), callback, userdata);
}

} // namespace
