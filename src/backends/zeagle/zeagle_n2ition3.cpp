/*
 * Talks to the dive computer over a borrowed serial stream using framed requests. Each payload is
 * wrapped in STX, a 16-bit length, a checksum and ETX, and every answer starts with an echo of the
 * framed request followed by a framed reply. Open sets up the line and sends a wake-up request.
 * Read splits a memory range into packet-sized requests, and dump reads the whole memory through
 * it. Foreach reads the configuration block and walks the slot pointers from newest to oldest to
 * size each dive. It then streams the profile ring backward, handing dives to the callback newest
 * first until it meets the fingerprint stored by set_fingerprint.
 */
#include "backends/zeagle/zeagle_n2ition3.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "core/rbstream.h"
#include "core/ringbuffer.h"
#include "io/line_setup.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Packet also uses this count to size the reply part of an answer, so request and reply share the
// same framing.
constexpr size_t FRAME_OVERHEAD = 5; // STX, length, checksum, ETX
// The framed one-byte init request is 6 bytes and is echoed first, leaving 13 bytes of reply, so
// packet expects a length field of 8 (6 + 8 + 5 == 19).
constexpr size_t INIT_ANSWER = 19;

// Device state shared by the methods: the stream used for every exchange and the fingerprint that
// foreach compares against each dive's first bytes.
struct zeagle_n2ition3_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    std::array<unsigned char, ZEAGLE_N2ITION3_FINGERPRINT_SIZE> fingerprint = {};
};

qv_status_t zeagle_n2ition3_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                   unsigned int size);
qv_status_t zeagle_n2ition3_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                        size_t size);
qv_status_t zeagle_n2ition3_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t zeagle_n2ition3_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

const qv_device_vtable_t zeagle_n2ition3_device_vtable = {
    sizeof(zeagle_n2ition3_device_t),
    QV_FAMILY_ZEAGLE_N2ITION3,
    zeagle_n2ition3_device_set_fingerprint, // set_fingerprint
    zeagle_n2ition3_device_read,            // read
    nullptr,                                // write
    zeagle_n2ition3_device_dump,            // dump
    zeagle_n2ition3_device_foreach,         // foreach
    nullptr,                                // timesync
    nullptr,                                // close
};

// Unchecked downcast: packet tests the instance before using it, while the vtable methods rely on
// being dispatched through this vtable.
zeagle_n2ition3_device_t *zeagle(qv_device_t *abstract)
{
    return static_cast<zeagle_n2ition3_device_t *>(abstract);
}

// The frame around a request payload.
std::vector<unsigned char> frame(const unsigned char *payload, size_t size)
{
    // For example, the one-byte init payload gives a 6-byte frame.
    std::vector<unsigned char> out(size + FRAME_OVERHEAD);
    out[0] = ZEAGLE_N2ITION3_STX;
    qv_array_uint16_le_set(out.data() + 1, static_cast<unsigned int>(size));
    std::memcpy(out.data() + 3, payload, size);
    // Negated additive sum, so payload plus checksum add to 0 modulo 256, the rule packet checks
    // on the reply; payload {0x10, 0x20} sums to 0x30 and gets 0xD0.
    out[3 + size] = static_cast<unsigned char>(-qv_checksum_add_u8(payload, size, 0x00));
    out[4 + size] = ZEAGLE_N2ITION3_ETX;
    return out;
}

// The framed request is passed on, so the echo test in packet compares against the exact bytes
// sent; asize must cover the echo plus the whole reply.
qv_status_t exchange(zeagle_n2ition3_device_t *device, const unsigned char *payload, size_t psize,
                     unsigned char *answer, size_t asize)
{
    const std::vector<unsigned char> request = frame(payload, psize);
    return zeagle_n2ition3_packet(device, request.data(), request.size(), answer, asize);
}

} // namespace

qv_status_t zeagle_n2ition3_packet(qv_device_t *abstract, const unsigned char request[], size_t rsize,
                                   unsigned char answer[], size_t asize)
{
    if (!qv_device_isinstance(abstract, &zeagle_n2ition3_device_vtable) || request == nullptr || answer == nullptr ||
        asize < rsize + FRAME_OVERHEAD)
        return QV_STATUS_INVALIDARGS;
    zeagle_n2ition3_device_t *device = zeagle(abstract);

    if (qv_device_is_cancelled(abstract))
        return QV_STATUS_CANCELLED;

    qv_status_t status = qv_iostream_write(device->iostream, request, rsize, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the command.");
        return status;
    }

    // A single read of exactly asize bytes, so each caller must know the reply length in advance,
    // as read does with len + 19.
    status = qv_iostream_read(device->iostream, answer, asize, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the answer.");
        return status;
    }

    // The line sends back every byte written, so the answer must begin with the request verbatim.
    if (std::memcmp(answer, request, rsize) != 0) {
        QV_ERROR(abstract->context, "Unexpected echo.");
        return QV_STATUS_PROTOCOL;
    }

    const unsigned char *reply = answer + rsize;
    if (reply[0] != ZEAGLE_N2ITION3_STX && answer[asize - 1] != ZEAGLE_N2ITION3_ETX) {
        QV_ERROR(abstract->context, "Unexpected answer header/trailer byte.");
        return QV_STATUS_PROTOCOL;
    }

    // The reply length counts the bytes between the length field and the checksum; a 32-byte read
    // gives 33, and 13 + 33 + 5 = 51 = 32 + 19.
    const size_t length = qv_array_uint16_le(reply + 1);
    if (rsize + length + FRAME_OVERHEAD != asize) {
        QV_ERROR(abstract->context, "Unexpected answer size.");
        return QV_STATUS_PROTOCOL;
    }

    // Summing length + 1 bytes takes in the checksum itself, so a correct reply adds up to 0.
    const unsigned char sum = qv_checksum_add_u8(reply + 3, length + 1, 0x00);
    if (sum != 0) {
        QV_ERROR(abstract->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t zeagle_n2ition3_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<zeagle_n2ition3_device_t> device(
        qv_device_allocate<zeagle_n2ition3_device_t>(context, &zeagle_n2ition3_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    // 4800 baud with a one-second timeout; both directions are purged so stale bytes cannot be
    // mistaken for the first echo.
    const qv_line_setup_t setup = {.baudrate = 4800, .timeout_ms = 1000, .purge = QV_DIRECTION_ALL};
    const qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The init request wakes the device; its answer is not needed.
    const unsigned char init[] = {ZEAGLE_N2ITION3_CMD_INIT};
    unsigned char answer[INIT_ANSWER] = {};
    // The status is ignored, so a silent or garbled reply to the wake-up does not make open fail.
    exchange(device.get(), init, sizeof(init), answer, sizeof(answer));

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t zeagle_n2ition3_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                   unsigned int size)
{
    // Foreach compares this against the first FINGERPRINT_SIZE bytes of each dive.
    return qv_device_fingerprint_set(zeagle(abstract)->fingerprint, data, size);
}

qv_status_t zeagle_n2ition3_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                        size_t size)
{
    zeagle_n2ition3_device_t *device = zeagle(abstract);

    // The request carries a 16-bit address.
    if (address > 0x10000 || size > 0x10000 - address) {
        // Address 0xFFF0 with 16 bytes passes because it ends at 0x10000, while 17 bytes fails;
        // writing the test as 0x10000 - address keeps the sum from overflowing.
        QV_ERROR(abstract->context, "Invalid address range (0x%x, %zu bytes).", address, size);
        return QV_STATUS_INVALIDARGS;
    }

    size_t nbytes = 0;
    while (nbytes < size) {
        // Full packets until the remainder, so the last chunk may be shorter.
        const unsigned int len =
            static_cast<unsigned int>(std::min<size_t>(size - nbytes, ZEAGLE_N2ITION3_PACKET_SIZE));

        // Opcode, address low byte then high byte, chunk length and four zero bytes: eight bytes,
        // which the answer offsets below depend on.
        const unsigned char command[] = {ZEAGLE_N2ITION3_CMD_READ,
                                         static_cast<unsigned char>(address & 0xFF),
                                         static_cast<unsigned char>((address >> 8) & 0xFF),
                                         static_cast<unsigned char>(len),
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00};
        // The echo (8 + 5 bytes), then STX, length, one byte, the data,
        // checksum and ETX.
        unsigned char answer[ZEAGLE_N2ITION3_PACKET_SIZE + 19] = {};
        // Only len + 19 bytes are awaited, so the buffer sized for a full packet also serves a
        // short last chunk.
        qv_status_t status = exchange(device, command, sizeof(command), answer, len + 19);
        if (status != QV_STATUS_SUCCESS)
            return status;

        // The data starts at 8 + 5 + 3 + 1 = 17, past the echo, the reply's STX and length, and
        // the extra byte.
        std::memcpy(data + nbytes, answer + sizeof(command) + FRAME_OVERHEAD + 3 + 1, len);

        nbytes += len;
        address += len;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t zeagle_n2ition3_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    if (!qv_buffer_resize(buffer, ZEAGLE_N2ITION3_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    // Fills the resized buffer from address 0 in packet-sized steps through read.
    return qv_device_dump_read(abstract, 0, qv_buffer_get_data(buffer), ZEAGLE_N2ITION3_MEMORY_SIZE,
                               ZEAGLE_N2ITION3_PACKET_SIZE);
}

bool in_ring(unsigned int address)
{
    // Half-open: the END address itself lies outside the profile ring.
    return address >= ZEAGLE_N2ITION3_RB_PROFILE_BEGIN && address < ZEAGLE_N2ITION3_RB_PROFILE_END;
}

qv_status_t zeagle_n2ition3_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    zeagle_n2ition3_device_t *device = zeagle(abstract);

    // The maximum is provisional until the dive lengths are known.
    qv_event_progress_t progress = {0, ZEAGLE_N2ITION3_RB_PROFILE_BEGIN};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    unsigned char config[ZEAGLE_N2ITION3_CONFIG_SIZE] = {};
    // The block holds two slot indices, the end-of-profile pointer, and a little-endian start
    // pointer for each slot at offset 2 * slot.
    qv_status_t status = zeagle_n2ition3_device_read(abstract, ZEAGLE_N2ITION3_CONFIG, config, sizeof(config));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the configuration data.");
        return status;
    }

    // The device tells no model or serial number: all three are 0, as for
    // every device of the family.
    qv_event_devinfo_t devinfo = {0, 0, 0};
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    const unsigned int newest = config[ZEAGLE_N2ITION3_NEWEST];
    const unsigned int oldest = config[ZEAGLE_N2ITION3_OLDEST];
    if (newest >= ZEAGLE_N2ITION3_SLOTS || oldest >= ZEAGLE_N2ITION3_SLOTS) {
        // A newest index of 0xFF marks empty memory, which ends with success and no dives.
        if (newest == 0xFF)
            return QV_STATUS_SUCCESS;
        QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%02x 0x%02x).", oldest, newest);
        return QV_STATUS_DATAFORMAT;
    }

    // Counts both ends inclusively: oldest 3 and newest 5 give 3 dives, and equal indices give
    // one.
    const unsigned int count =
        qv_ringbuffer_distance(oldest, newest, QV_RINGBUFFER_EMPTY, 0, ZEAGLE_N2ITION3_SLOTS) + 1;

    // End of the newest dive's profile, which serves as the exclusive end of its range.
    const unsigned int eop = qv_array_uint16_le(config + ZEAGLE_N2ITION3_EOP);
    if (!in_ring(eop)) {
        QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%04x).", eop);
        return QV_STATUS_DATAFORMAT;
    }

    std::vector<unsigned int> lengths;
    unsigned int total = 0;
    {
        // Walks from newest to oldest; each dive ends where the next newer one starts, beginning
        // with eop for the newest.
        unsigned int index = newest;
        unsigned int previous = eop;
        for (unsigned int i = 0; i < count; ++i) {
            const unsigned int start = qv_array_uint16_le(config + 2 * index);
            if (!in_ring(start)) {
                QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%04x).", start);
                return QV_STATUS_DATAFORMAT;
            }
            // Measured around the ring, so a dive that wraps past END back to BEGIN still gets its
            // full length.
            const unsigned int length = qv_ringbuffer_distance(start, previous, QV_RINGBUFFER_FULL,
                                                               ZEAGLE_N2ITION3_RB_PROFILE_BEGIN,
                                                               ZEAGLE_N2ITION3_RB_PROFILE_END);
            // Stopping here drops this dive and all older ones, keeping the total within the
            // buffer allocated below.
            if (total + length > ZEAGLE_N2ITION3_MAX_PROFILES)
                break;
            lengths.push_back(length);
            total += length;
            previous = start;
            // Steps back one slot, wrapping from 0 to the last slot.
            index = index == 0 ? ZEAGLE_N2ITION3_SLOTS - 1 : index - 1;
        }
    }

    progress.current += ZEAGLE_N2ITION3_CONFIG_SIZE;
    // Progress now spans the configuration block plus all profile bytes to be read.
    progress.maximum = total + ZEAGLE_N2ITION3_CONFIG_SIZE;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_rbstream_t *raw = nullptr;
    // Reading backward from eop makes each read return the bytes just before the previous one, so
    // dives arrive newest first, matching the order of lengths.
    status = qv_rbstream_new(&raw, abstract, 1, ZEAGLE_N2ITION3_PACKET_SIZE, ZEAGLE_N2ITION3_RB_PROFILE_BEGIN,
                             ZEAGLE_N2ITION3_RB_PROFILE_END, eop, QV_RBSTREAM_BACKWARD);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to create the ringbuffer stream.");
        return status;
    }
    std::unique_ptr<qv_rbstream_t, decltype(&qv_rbstream_free)> rbstream(raw, qv_rbstream_free);

    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[ZEAGLE_N2ITION3_MAX_PROFILES]);
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // The buffer is filled from its end downward, so each dive lands contiguously and the total
    // cap guarantees offset never underflows.
    unsigned int offset = ZEAGLE_N2ITION3_MAX_PROFILES;
    for (unsigned int length : lengths) {
        offset -= length;
        unsigned char *dive = buffer.get() + offset;
        status = qv_rbstream_read(rbstream.get(), &progress, dive, length);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read the dive.");
            return status;
        }

        // The fingerprint is the dive's first 16 bytes: a shorter dive
        // cannot carry one and is not a dive record.
        if (length < ZEAGLE_N2ITION3_FINGERPRINT_SIZE) {
            QV_ERROR(abstract->context, "Dive header is too small (%u).", length);
            return QV_STATUS_DATAFORMAT;
        }

        // A match means this dive and all older ones were already downloaded, so the walk stops
        // with success.
        if (std::memcmp(dive, device->fingerprint.data(), ZEAGLE_N2ITION3_FINGERPRINT_SIZE) == 0)
            return QV_STATUS_SUCCESS;

        // The callback gets the dive bytes and its first bytes as fingerprint; returning false
        // stops the download with success.
        if (!callback(dive, length, dive, ZEAGLE_N2ITION3_FINGERPRINT_SIZE, userdata))
            return QV_STATUS_SUCCESS;
    }

    return QV_STATUS_SUCCESS;
}

} // namespace
