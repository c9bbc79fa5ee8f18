/*
 * Builds and parses command frames over any stream, with the caller's checksum function. Sending
 * assembles the whole frame in one fixed stack buffer and writes it in a single call after a
 * pause. Receiving has three stages: it skips bytes until the start byte, checks the six-byte
 * header, then reads the payload and the trailer. The payload goes straight into the caller's
 * buffer, and the checksum is only verified after everything has been read.
 */
#include "io/command_frame.h"

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr unsigned char START = 0x7E;
constexpr unsigned char TYPE = 0x00;
// Start, type, length (4) and command before the payload; checksum (2) and
// two zero bytes after it.
constexpr size_t HEADER_SIZE = 7;
constexpr size_t TRAILER_SIZE = 4;

constexpr unsigned int PAUSE_MS = 300;
constexpr size_t PAYLOAD_PIECE = 1000;
// Time-outs while waiting for the start byte: the first and 14 more.
constexpr unsigned int START_TIMEOUTS = 15;
constexpr size_t START_NOISE = 65536;

} // namespace

qv_status_t qv_command_frame_send(qv_device_t *device, qv_iostream_t *iostream, qv_command_frame_checksum_t checksum,
                                  unsigned char command, const unsigned char *data, size_t size)
{
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;
    if (size > QV_COMMAND_FRAME_MAX_SEND || (size != 0 && data == nullptr))
        return QV_STATUS_INVALIDARGS;

    // The buffer is sized for the largest payload, so nothing is allocated. A 4-byte payload uses
    // 7 + 4 + 4 = 15 of its bytes.
    std::array<unsigned char, HEADER_SIZE + QV_COMMAND_FRAME_MAX_SEND + TRAILER_SIZE> frame{};
    frame[0] = START;
    frame[1] = TYPE;
    qv_array_uint32_le_set(frame.data() + 2, static_cast<unsigned int>(size));
    frame[6] = command;
    if (size != 0)
        std::memcpy(frame.data() + HEADER_SIZE, data, size);
    // The checksum starts at frame[1], so the start byte is skipped. With a 4-byte payload it
    // covers 10 bytes and lands big-endian at offsets 11 and 12.
    const unsigned int crc = checksum(frame.data() + 1, HEADER_SIZE - 1 + size, 0);
    qv_array_uint16_be_set(frame.data() + HEADER_SIZE + size, crc & 0xFFFF);
    // The two bytes after the checksum stay zero.

    qv_iostream_sleep(iostream, PAUSE_MS);

    qv_status_t status = qv_iostream_write(iostream, frame.data(), HEADER_SIZE + size + TRAILER_SIZE, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

qv_status_t qv_command_frame_receive(qv_device_t *device, qv_iostream_t *iostream,
                                     qv_command_frame_checksum_t checksum, unsigned char command,
                                     unsigned char *data, size_t capacity, size_t *actual)
{
    qv_context_t *context = device->context;

    // Wait for the start byte; anything else before it is dropped.
    unsigned int timeouts = 0;
    size_t noise = 0;
    for (;;) {
        unsigned char byte = 0;
        qv_status_t status = qv_iostream_read(iostream, &byte, 1, nullptr);
        if (status == QV_STATUS_TIMEOUT) {
            // The count is never reset when a noise byte arrives, so it counts every time-out
            // since the call began.
            if (++timeouts >= START_TIMEOUTS)
                return QV_STATUS_TIMEOUT;
            if (qv_device_is_cancelled(device))
                return QV_STATUS_CANCELLED;
            continue;
        }
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the packet start byte.");
            return status;
        }
        if (byte == START)
            break;
        if (++noise > START_NOISE) {
            QV_ERROR(context, "Failed to receive the packet start byte.");
            return QV_STATUS_PROTOCOL;
        }
    }

    // The start byte has already been consumed. This holds the type at [0], the length at [1..4]
    // and the command at [5].
    unsigned char header[HEADER_SIZE - 1] = {};
    qv_status_t status = qv_iostream_read(iostream, header, sizeof(header), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the packet header.");
        return status;
    }
    if (header[0] != TYPE) {
        QV_ERROR(context, "Unexpected type byte (%02x).", header[0]);
        return QV_STATUS_PROTOCOL;
    }
    const unsigned int length = qv_array_uint32_le(header + 1);
    // Length is checked against capacity before any payload read, so data can never be overrun.
    if (length > capacity) {
        QV_ERROR(context, "Unexpected packet length (%u).", length);
        return QV_STATUS_PROTOCOL;
    }
    if (header[5] != command) {
        QV_ERROR(context, "Unexpected command byte (%02x).", header[5]);
        return QV_STATUS_PROTOCOL;
    }

    size_t nbytes = 0;
    while (nbytes < length) {
        // A 2500-byte payload is read as 1000, 1000 and 500 bytes, each a whole read or a failure.
        const size_t len = std::min<size_t>(length - nbytes, PAYLOAD_PIECE);
        status = qv_iostream_read(iostream, data + nbytes, len, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the packet payload.");
            return status;
        }
        nbytes += len;
    }

    unsigned char trailer[TRAILER_SIZE] = {};
    status = qv_iostream_read(iostream, trailer, sizeof(trailer), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the packet checksum.");
        return status;
    }

    // The checksum runs over the header (without the start byte) and the payload.
    const unsigned int crc = checksum(data, length, checksum(header, sizeof(header), 0)) & 0xFFFF;
    if (qv_array_uint16_be(trailer) != crc || trailer[2] != 0 || trailer[3] != 0) {
        QV_ERROR(context, "Unexpected packet checksum.");
        return QV_STATUS_PROTOCOL;
    }

    // Only callers that pass actual accept a payload shorter than capacity.
    if (actual != nullptr) {
        *actual = length;
    } else if (length != capacity) {
        QV_ERROR(context, "Unexpected packet length (%u).", length);
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}
