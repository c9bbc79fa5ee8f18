/*
 * Speaks the Shearwater serial and Bluetooth Low Energy protocol for one device. Requests get a
 * variant 1 or variant 2 header, are SLIP-encoded and sent in frames, and responses are
 * SLIP-decoded and their swapped header checked, all inside shearwater_common_transfer.
 * shearwater_common_rdbi and shearwater_common_wdbi, the block download and the time writes are
 * built on that transfer. The device's iostream, context, variant and fingerprint are shared
 * state, and shearwater_common_setup must run first because the variant picks both header size and
 * payload limit.
 */
#include "backends/shearwater/shearwater_common.h"

#include "core/array.h"
#include "core/context-private.h"
#include "io/line_setup.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

// Packet headers: FF 01 L 00 (variant 1) or FF 01 00 LH LL (variant 2) for
// requests; the response swaps the first two bytes.
constexpr size_t HEADER_V1 = 4;
// Variant 2 carries a 16-bit big-endian payload length, so its header is one byte longer.
constexpr size_t HEADER_V2 = 5;

// Service codes.
constexpr unsigned char RDBI_REQUEST = 0x22;
constexpr unsigned char RDBI_RESPONSE = 0x62;
constexpr unsigned char WDBI_REQUEST = 0x2E;
constexpr unsigned char WDBI_RESPONSE = 0x6E;
constexpr unsigned char NAK = 0x7F;
constexpr unsigned char INIT_REQUEST = 0x35;
constexpr unsigned char INIT_RESPONSE = 0x75;
constexpr unsigned char BLOCK_REQUEST = 0x36;
constexpr unsigned char BLOCK_RESPONSE = 0x76;
constexpr unsigned char QUIT_REQUEST = 0x37;
constexpr unsigned char QUIT_RESPONSE = 0x77;

// One Bluetooth Low Energy notification holds at most this many bytes.
constexpr size_t BLE_NOTIFICATION = 514;

// The XOR phase reaches back this many bytes.
constexpr size_t XOR_DISTANCE = 32;

// Only variant 2 gets the 5-byte header; any other variant value gets 4.
size_t header_size(const shearwater_common_device_t *device)
{
    return device->variant == 2 ? HEADER_V2 : HEADER_V1;
}

bool is_ble(const shearwater_common_device_t *device)
{
    return qv_iostream_get_transport(device->iostream) == QV_TRANSPORT_BLE;
}

// Sends one SLIP packet: the bytes escaped, then END, cut into frames of 20
// bytes; on Bluetooth Low Energy with variant 1 each frame starts with the
// number of frames and its own index.
qv_status_t shearwater_common_slip_write(shearwater_common_device_t *device, const unsigned char data[], size_t size)
{
    // Every byte may double, plus the final END.
    std::array<unsigned char, 2 * (HEADER_V2 + SHEARWATER_PAYLOAD_V2) + 1> encoded;
    // The encoded array holds the worst case, where every byte is escaped, so larger inputs are
    // not allowed.
    assert(size <= HEADER_V2 + SHEARWATER_PAYLOAD_V2);

    // n counts encoded bytes; END and ESC each become two bytes, for example C0 becomes DB DC.
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == SHEARWATER_SLIP_END) {
            encoded[n++] = SHEARWATER_SLIP_ESC;
            encoded[n++] = SHEARWATER_SLIP_ESC_END;
        } else if (data[i] == SHEARWATER_SLIP_ESC) {
            encoded[n++] = SHEARWATER_SLIP_ESC;
            encoded[n++] = SHEARWATER_SLIP_ESC_ESC;
        } else {
            encoded[n++] = data[i];
        }
    }
    encoded[n++] = SHEARWATER_SLIP_END;

    // Only variant 1 over Bluetooth Low Energy prefixes each frame with two bytes, leaving 18
    // encoded bytes per frame; for example 40 encoded bytes go out as 18, 18 and 4 behind their
    // prefixes.
    const bool framed = is_ble(device) && device->variant == 1;
    const size_t hsize = framed ? 2 : 0;
    const size_t chunk = SHEARWATER_FRAME_SIZE - hsize;
    // The device counts its frames as if each carried 20 encoded bytes.
    const size_t nframes = (n + SHEARWATER_FRAME_SIZE - 1) / SHEARWATER_FRAME_SIZE;

    unsigned char frame[SHEARWATER_FRAME_SIZE];
    size_t index = 0;
    // Each pass sends one frame, and the last frame may be shorter; the frame count and index are
    // cut to one byte each.
    for (size_t offset = 0; offset < n; offset += chunk, ++index) {
        const size_t len = std::min(chunk, n - offset);
        if (framed) {
            frame[0] = static_cast<unsigned char>(nframes);
            frame[1] = static_cast<unsigned char>(index);
        }
        std::memcpy(frame + hsize, encoded.data() + offset, len);
        // The written count is not requested, so only the returned status is checked.
        qv_status_t status = qv_iostream_write(device->iostream, frame, hsize + len, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to send the packet.");
            return status;
        }
    }

    return QV_STATUS_SUCCESS;
}

// Receives one SLIP packet into data (capacity SHEARWATER_PACKET_MAX); *actual
// is its decoded length.
qv_status_t shearwater_common_slip_read(shearwater_common_device_t *device, unsigned char data[], size_t *actual)
{
    // Bluetooth Low Energy reads take a whole notification at once, while serial reads take one
    // byte per call, so a serial read never consumes bytes past the closing END.
    const bool ble = is_ble(device);
    const bool framed = ble && device->variant == 1;

    std::array<unsigned char, BLE_NOTIFICATION> input;
    size_t count = 0;
    bool escaped = false;

    for (;;) {
        size_t available = 0;
        qv_status_t status = qv_iostream_read(device->iostream, input.data(), ble ? input.size() : 1, &available);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to receive the packet.");
            return status;
        }

        size_t start = 0;
        // Variant 1 notifications start with a frame count and index, which are skipped without
        // being checked.
        if (framed) {
            if (available < 2) {
                QV_ERROR(device->context, "Invalid packet length (%zu).", available);
                return QV_STATUS_PROTOCOL;
            }
            start = 2;
        }

        for (size_t i = start; i < available; ++i) {
            unsigned char c = input[i];
            // A byte after ESC must not be a raw END or ESC; the two escape codes are translated,
            // and any other byte is kept as it is.
            if (escaped) {
                if (c == SHEARWATER_SLIP_END || c == SHEARWATER_SLIP_ESC) {
                    QV_ERROR(device->context, "SLIP frame escaped the special character %02x.", c);
                    return QV_STATUS_PROTOCOL;
                }
                escaped = false;
                if (c == SHEARWATER_SLIP_ESC_END)
                    c = SHEARWATER_SLIP_END;
                else if (c == SHEARWATER_SLIP_ESC_ESC)
                    c = SHEARWATER_SLIP_ESC;
            } else if (c == SHEARWATER_SLIP_END) {
                // An END before any data is treated as a separator and ignored, so a stream like
                // C0 C0 01 C0 yields one packet of one byte.
                if (count == 0)
                    continue;
                // Bytes past the capacity were counted but not stored, so an overlong packet is
                // reported here instead of overrunning data.
                if (count > SHEARWATER_PACKET_MAX) {
                    QV_ERROR(device->context, "Insufficient buffer space available.");
                    return QV_STATUS_PROTOCOL;
                }
                *actual = count;
                return QV_STATUS_SUCCESS;
            } else if (c == SHEARWATER_SLIP_ESC) {
                escaped = true;
                continue;
            }

            // Storing stops at the capacity, but counting continues so the overflow check at END
            // can see the true length.
            if (count < SHEARWATER_PACKET_MAX)
                data[count] = c;
            ++count;
        }
    }
}

// Writes the low 16 bits of value big-endian into two bytes.
void put_u16(unsigned char *p, unsigned int value)
{
    qv_array_uint16_be_set(p, value & 0xFFFF);
}

} // namespace

// On success the line runs at 115200 baud with a 3-second timeout, after a settle delay and a
// purge of both directions. The variant is set only on success, and only SHEARWATER_MODEL_VARIANT2
// gets variant 2.
qv_status_t shearwater_common_setup(shearwater_common_device_t *device, qv_context_t *context,
                                    qv_iostream_t *iostream, unsigned int model)
{
    device->iostream = iostream;

    // Let the line settle and drop whatever arrived meanwhile.
    const qv_line_setup_t setup = {.baudrate = 115200, .timeout_ms = 3000, .settle_ms = 300, .purge = QV_DIRECTION_ALL};
    const qv_status_t status = QV_LINE_SETUP(context, iostream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    device->variant = model == SHEARWATER_MODEL_VARIANT2 ? 2 : 1;
    return QV_STATUS_SUCCESS;
}

// out is nulled first so it is null on every failure. The device smart pointer releases the
// allocation on the early returns, and release hands ownership to the caller only after setup
// succeeds.
qv_status_t shearwater_common_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *iostream,
                                          const qv_device_vtable_t *vtable, unsigned int model)
{
    *out = nullptr;

    qv_device_ptr<shearwater_common_device_t> device(
        qv_device_allocate<shearwater_common_device_t>(context, vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    device->fingerprint = 0;
    qv_status_t status = shearwater_common_setup(device.get(), context, iostream, model);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

// A size of 0 clears the fingerprint. Otherwise exactly 4 bytes are accepted and stored as a
// big-endian 32-bit value.
qv_status_t shearwater_common_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    auto *device = static_cast<shearwater_common_device_t *>(abstract);

    if (size == 0) {
        device->fingerprint = 0;
        return QV_STATUS_SUCCESS;
    }
    if (size != 4 || data == nullptr)
        return QV_STATUS_INVALIDARGS;

    device->fingerprint = qv_array_uint32_be(data);
    return QV_STATUS_SUCCESS;
}

// The payload limit of each request or response follows the variant.
unsigned int shearwater_common_payload_max(const shearwater_common_device_t *device)
{
    return device->variant == 2 ? SHEARWATER_PAYLOAD_V2 : SHEARWATER_PAYLOAD_V1;
}

// Both the request length and the response capacity must be within the payload limit, and
// cancellation is checked before anything is sent.
qv_status_t shearwater_common_transfer(shearwater_common_device_t *device, const unsigned char request[],
                                       size_t rsize, unsigned char response[], size_t capacity, size_t *actual)
{
    const size_t max = shearwater_common_payload_max(device);
    if (rsize > max || capacity > max)
        return QV_STATUS_INVALIDARGS;

    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    const size_t hsize = header_size(device);
    std::array<unsigned char, HEADER_V2 + SHEARWATER_PAYLOAD_V2> packet;
    packet[0] = 0xFF;
    packet[1] = 0x01;
    // The length fields differ by variant. For a 3-byte request, variant 2 sends FF 01 00 00 03,
    // while variant 1 sends FF 01 04 00, with the payload length plus one.
    if (device->variant == 2) {
        packet[2] = 0x00;
        put_u16(&packet[3], static_cast<unsigned int>(rsize));
    } else {
        packet[2] = static_cast<unsigned char>(rsize + 1);
        packet[3] = 0x00;
    }
    if (rsize != 0)
        std::memcpy(packet.data() + hsize, request, rsize);

    qv_status_t status = shearwater_common_slip_write(device, packet.data(), hsize + rsize);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the request packet.");
        return status;
    }

    // A zero capacity means send only; no response is read.
    if (capacity == 0) {
        if (actual != nullptr)
            *actual = 0;
        return QV_STATUS_SUCCESS;
    }

    std::array<unsigned char, SHEARWATER_PACKET_MAX> answer;
    size_t length = 0;
    status = shearwater_common_slip_read(device, answer.data(), &length);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the response packet.");
        return status;
    }

    // The response swaps the first two header bytes to 01 FF and uses the same length fields as
    // the request.
    bool valid = length >= hsize && answer[0] == 0x01 && answer[1] == 0xFF;
    size_t payload = 0;
    if (valid) {
        if (device->variant == 2) {
            valid = answer[2] == 0x00;
            payload = qv_array_uint16_be(&answer[3]);
        } else {
            // A variant 1 length byte of 0 is rejected because subtracting 1 would underflow; for
            // example 01 FF 05 00 announces 4 payload bytes.
            valid = answer[3] == 0x00 && answer[2] != 0x00;
            payload = valid ? answer[2] - 1u : 0;
        }
    }
    // The decoded packet must be exactly header plus announced payload, and the payload must fit
    // the caller's capacity.
    if (!valid || length != hsize + payload || payload > capacity) {
        QV_ERROR(device->context, "Invalid packet header.");
        return QV_STATUS_PROTOCOL;
    }

    if (payload != 0)
        std::memcpy(response, answer.data() + hsize, payload);
    if (actual != nullptr)
        *actual = payload;
    return QV_STATUS_SUCCESS;
}

// Sends 22 followed by the big-endian id, and expects 62 with the same id followed by the value.
qv_status_t shearwater_common_rdbi(shearwater_common_device_t *device, unsigned int id, unsigned char data[],
                                   size_t size, size_t *actual)
{
    const unsigned char request[3] = {RDBI_REQUEST, static_cast<unsigned char>((id >> 8) & 0xFF),
                                      static_cast<unsigned char>(id & 0xFF)};
    std::array<unsigned char, SHEARWATER_PAYLOAD_V2> response;
    size_t length = 0;
    qv_status_t status = shearwater_common_transfer(device, request, sizeof(request), response.data(),
                                                    shearwater_common_payload_max(device), &length);
    if (status != QV_STATUS_SUCCESS)
        return status;

    if (length > 2 && response[0] == RDBI_RESPONSE && response[1] == request[1] && response[2] == request[2]) {
        const size_t n = length - 3;
        // With actual given, any value up to size bytes is accepted and its length reported;
        // without actual, the value must be exactly size bytes.
        if (actual != nullptr ? n > size : n != size) {
            QV_ERROR(device->context, "Unexpected packet size (%u bytes).", static_cast<unsigned int>(n));
            return QV_STATUS_PROTOCOL;
        }
        if (n != 0)
            std::memcpy(data, response.data() + 3, n);
        if (actual != nullptr)
            *actual = n;
        return QV_STATUS_SUCCESS;
    }

    // A refusal comes back as 7F 22 plus an error code and is reported as unsupported.
    if (length == 3 && response[0] == NAK && response[1] == RDBI_REQUEST) {
        QV_ERROR(device->context, "Received NAK packet with error code 0x%02x.", response[2]);
        return QV_STATUS_UNSUPPORTED;
    }

    QV_ERROR(device->context, "Unexpected response packet.");
    return QV_STATUS_PROTOCOL;
}

// The 3 bytes of code and id plus the data must fit one payload.
qv_status_t shearwater_common_wdbi(shearwater_common_device_t *device, unsigned int id, const unsigned char data[],
                                   size_t size)
{
    const size_t max = shearwater_common_payload_max(device);
    if (size + 3 > max)
        return QV_STATUS_INVALIDARGS;

    std::array<unsigned char, SHEARWATER_PAYLOAD_V2> request;
    request[0] = WDBI_REQUEST;
    request[1] = static_cast<unsigned char>((id >> 8) & 0xFF);
    request[2] = static_cast<unsigned char>(id & 0xFF);
    if (size != 0)
        std::memcpy(request.data() + 3, data, size);

    std::array<unsigned char, SHEARWATER_PAYLOAD_V2> response;
    size_t length = 0;
    qv_status_t status = shearwater_common_transfer(device, request.data(), size + 3, response.data(), max, &length);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Success needs only 6E with the echoed id; any bytes after it are ignored.
    if (length > 2 && response[0] == WDBI_RESPONSE && response[1] == request[1] && response[2] == request[2])
        return QV_STATUS_SUCCESS;

    if (length == 3 && response[0] == NAK && response[1] == WDBI_REQUEST) {
        QV_ERROR(device->context, "Received NAK packet with error code 0x%02x.", response[2]);
        return QV_STATUS_UNSUPPORTED;
    }

    QV_ERROR(device->context, "Unexpected response packet.");
    return QV_STATUS_PROTOCOL;
}

// The input is a big-endian bit stream of 9-bit codes, so its bit count must be a multiple of 9;
// for example 9 bytes hold 8 codes.
qv_status_t shearwater_common_decompress_lre(qv_context_t *context, const unsigned char data[], size_t size,
                                             qv_buffer_t *buffer, bool *end)
{
    *end = false;

    const size_t nbits = size * 8;
    if (nbits % 9 != 0) {
        QV_ERROR(context, "Decompression error (LRE phase).");
        return QV_STATUS_PROTOCOL;
    }

    static const unsigned char zeros[255] = {};
    for (size_t offset = 0; offset + 9 <= nbits; offset += 9) {
        const size_t byte = offset / 8;
        // Two bytes are read so a code that crosses a byte boundary can be extracted. At bit
        // offset 9, byte 1 is used and the word is shifted right by 6; the last code always lies
        // within the input.
        const unsigned int word = qv_array_uint16_be(data + byte);
        const unsigned int code = (word >> (7 - offset % 8)) & 0x1FF;

        int ok = 1;
        // A set top bit makes the low 8 bits one literal byte, so 0x105 appends 05. A code of 0
        // ends the stream and discards any later codes, and 1 to 255 append that many zeros, so
        // 0x003 appends three zeros.
        if (code & 0x100) {
            const unsigned char value = static_cast<unsigned char>(code & 0xFF);
            ok = qv_buffer_append(buffer, &value, 1);
        } else if (code == 0) {
            *end = true;
            return QV_STATUS_SUCCESS;
        } else {
            ok = qv_buffer_append(buffer, zeros, code);
        }
        if (!ok) {
            QV_ERROR(context, "Decompression error (LRE phase).");
            return QV_STATUS_PROTOCOL;
        }
    }

    return QV_STATUS_SUCCESS;
}

// Runs in ascending order, so each byte is XORed with the already decoded byte 32 places earlier;
// buffers of 32 bytes or fewer are left unchanged.
void shearwater_common_decompress_xor(unsigned char data[], size_t size)
{
    for (size_t i = XOR_DISTANCE; i < size; ++i)
        data[i] ^= data[i - XOR_DISTANCE];
}

namespace {

// Scales steps out of total to 0 to 10000 with rounding and adds base. For example, 3 of 1004
// gives (30000 + 502) / 1004 = 30. total is never 0 here because it is at least 4.
void progress_update(shearwater_common_device_t *device, qv_event_progress_t *progress, unsigned int base,
                     uint64_t steps, uint64_t total)
{
    if (progress == nullptr)
        return;
    progress->current = base + static_cast<uint32_t>((steps * 10000 + total / 2) / total);
    qv_device_event(device, QV_EVENT_PROGRESS, progress);
}

} // namespace

qv_status_t shearwater_common_download(shearwater_common_device_t *device, qv_buffer_t *buffer,
                                       unsigned int address, unsigned int size, bool compressed,
                                       qv_event_progress_t *progress)
{
    // Only the low 24 bits are kept, since the init request carries three size bytes.
    size &= 0xFFFFFF;

    // The buffer is cleared first, so on success it holds only this download.
    if (!qv_buffer_clear(buffer)) {
        QV_ERROR(device->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    unsigned int base = 0;
    if (progress != nullptr) {
        base = progress->current;
        qv_device_event(device, QV_EVENT_PROGRESS, progress);
    }

    // The init request is 35, a compression flag of 10 or 00, 34, four address bytes, then three
    // size bytes.
    const unsigned char init[10] = {INIT_REQUEST,
                                    static_cast<unsigned char>(compressed ? 0x10 : 0x00),
                                    0x34,
                                    static_cast<unsigned char>((address >> 24) & 0xFF),
                                    static_cast<unsigned char>((address >> 16) & 0xFF),
                                    static_cast<unsigned char>((address >> 8) & 0xFF),
                                    static_cast<unsigned char>(address & 0xFF),
                                    static_cast<unsigned char>((size >> 16) & 0xFF),
                                    static_cast<unsigned char>((size >> 8) & 0xFF),
                                    static_cast<unsigned char>(size & 0xFF)};
    const size_t max = shearwater_common_payload_max(device);
    std::array<unsigned char, SHEARWATER_PAYLOAD_V2> response;
    size_t length = 0;
    qv_status_t status = shearwater_common_transfer(device, init, sizeof(init), response.data(), max, &length);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The answer names the device's block size in a field of n bytes.
    bool valid = length >= 2 && response[0] == INIT_RESPONSE;
    if (valid) {
        // The high nibble of the second byte gives the byte length of the block size field. The
        // block size must not exceed the payload limit, but it is not otherwise used.
        const unsigned int n = response[1] >> 4;
        valid = n <= 4 && length >= n + 2u && qv_array_uint_be(response.data() + 2, n) <= max;
    }
    if (!valid) {
        QV_ERROR(device->context, "Unexpected response packet.");
        return QV_STATUS_PROTOCOL;
    }

    // Progress counts 3 steps for init, one per received byte, and one for quit. After quit, an
    // uncompressed download reaches size + 4, which is base + 10000.
    const uint64_t total = static_cast<uint64_t>(size) + 4;
    progress_update(device, progress, base, 3, total);

    size_t received = 0;
    // The block counter starts at 1 and wraps from 255 to 0. Only variant 2 sends the trailing 00
    // byte.
    unsigned char counter = 1;
    bool done = size == 0;
    while (!done) {
        const unsigned char request[3] = {BLOCK_REQUEST, counter, 0x00};
        status = shearwater_common_transfer(device, request, device->variant == 2 ? 3 : 2, response.data(), max,
                                            &length);
        if (status != QV_STATUS_SUCCESS)
            return status;

        if (length < 2 || response[0] != BLOCK_RESPONSE || response[1] != counter) {
            QV_ERROR(device->context, "Unexpected response packet.");
            return QV_STATUS_PROTOCOL;
        }

        // An empty block would never bring the transfer to its end.
        const size_t payload = length - 2;
        received += payload;
        // size bounds the transferred bytes, which in compressed mode are the compressed bytes.
        if (payload == 0 || received > size) {
            QV_ERROR(device->context, "Unexpected packet size.");
            return QV_STATUS_PROTOCOL;
        }

        progress_update(device, progress, base, 3 + received, total);

        if (compressed) {
            bool end = false;
            status = shearwater_common_decompress_lre(device->context, response.data() + 2, payload, buffer, &end);
            if (status != QV_STATUS_SUCCESS)
                return status;
            // A compressed transfer ends at the LRE end code, or when the transferred bytes reach
            // size.
            done = end;
        } else if (!qv_buffer_append(buffer, response.data() + 2, payload)) {
            QV_ERROR(device->context, "Insufficient buffer space available.");
            return QV_STATUS_PROTOCOL;
        }

        // A size of 0 skips the loop entirely, but the quit request is still sent.
        done = done || received >= size;
        ++counter;
    }

    // XOR runs once over the whole decompressed buffer, because it reaches back across block
    // boundaries.
    if (compressed)
        shearwater_common_decompress_xor(qv_buffer_get_data(buffer), qv_buffer_get_size(buffer));

    const unsigned char quit[1] = {QUIT_REQUEST};
    status = shearwater_common_transfer(device, quit, sizeof(quit), response.data(), max, &length);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The quit reply must be exactly 77 00.
    if (length != 2 || response[0] != QUIT_RESPONSE || response[1] != 0x00) {
        QV_ERROR(device->context, "Unexpected response packet.");
        return QV_STATUS_PROTOCOL;
    }

    progress_update(device, progress, base, 3 + received + 1, total);
    return QV_STATUS_SUCCESS;
}

namespace {

// Sends the value as 4 big-endian bytes.
qv_status_t write_u32(shearwater_common_device_t *device, unsigned int id, uint32_t value)
{
    unsigned char data[4];
    qv_array_uint32_be_set(data, value);
    return shearwater_common_wdbi(device, id, data, sizeof(data));
}

} // namespace

// The zone is dropped so the wall-clock fields are converted as if they were UTC, and the device
// receives the local time as a count of ticks. A result of -1 is rejected.
qv_status_t shearwater_common_timesync_local(shearwater_common_device_t *device, const qv_datetime_t *datetime)
{
    qv_datetime_t local = *datetime;
    local.timezone = QV_TIMEZONE_NONE;
    const qv_ticks_t ticks = qv_datetime_mktime(&local);
    if (ticks == -1) {
        QV_ERROR(device->context, "Invalid date/time value specified.");
        return QV_STATUS_INVALIDARGS;
    }

    qv_status_t status = write_u32(device, SHEARWATER_ID_LOCALTIME, static_cast<uint32_t>(ticks));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to write the dive computer local time.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

// Three writes are made in order: UTC time, zone offset, then a DST value of 0. A failure partway
// leaves the earlier writes in place on the device.
qv_status_t shearwater_common_timesync_utc(shearwater_common_device_t *device, const qv_datetime_t *datetime)
{
    const qv_ticks_t ticks = qv_datetime_mktime(datetime);
    if (ticks == -1) {
        QV_ERROR(device->context, "Invalid date/time value specified.");
        return QV_STATUS_INVALIDARGS;
    }

    qv_status_t status = write_u32(device, SHEARWATER_ID_UTCTIME, static_cast<uint32_t>(ticks));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to write the dive computer UTC time.");
        return status;
    }

    // A time without a zone was taken as UTC above: its offset is 0.
    const int32_t offset = datetime->timezone == QV_TIMEZONE_NONE ? 0 : datetime->timezone / 60;
    // The zone is divided by 60 before sending, so 7200 becomes 120; a negative offset is sent in
    // its two's-complement form.
    status = write_u32(device, SHEARWATER_ID_TIMEZONE, static_cast<uint32_t>(offset));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to write the dive computer timezone offset.");
        return status;
    }

    status = write_u32(device, SHEARWATER_ID_DST, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to write the dive computer DST setting.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}
