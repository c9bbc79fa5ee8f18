/*
 * Talks to a Leonardo over a serial stream and splits its memory image into dives. Opening sets
 * the line speed and pulses the modem lines. read fetches memory in pieces of up to 32 bytes; each
 * request and answer is framed in braces, hex-encoded, protected by CRC-16-CCITT and retried on
 * timeout or protocol errors. dump instead sends one download command, streams the whole memory
 * and checks a trailing CRC. foreach dumps into its own buffer and passes it to
 * cressi_leonardo_extract_dives, which walks the logbook ring from the newest entry backwards and
 * appends each dive's profile from the profile ring. The walk stops at an empty entry, the stored
 * fingerprint or a callback returning false.
 */
#include "backends/cressi/cressi_leonardo.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "core/ringbuffer.h"
#include "io/line_setup.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned int MAXRETRIES = 4; // five attempts in all
// Pause before each retry, after which pending input is purged.
constexpr unsigned int RETRY_DELAY_MS = 100;
// Largest read request; its hex answer then takes 2 * 32 + 6 = 70 bytes.
constexpr unsigned int PACKET_SIZE = 32;
// Smallest read of the dump loop, so a stream reporting few or no available bytes still progresses
// in 1024-byte reads.
constexpr size_t MIN_PIECE = 1024;

// dump sends this and requires exactly ACK_DOWNLOAD back before the memory image arrives.
constexpr unsigned char CMD_DOWNLOAD[] = {'{', '1', '2', '3', 'D', 'B', 'A', '}'};
constexpr unsigned char ACK_DOWNLOAD[] = {'{', '!', 'D', '5', 'B', '3', '}'};

// Bytes in the profile ring. This is also the total profile bytes extract_dives copies before it
// starts delivering entries alone.
constexpr unsigned int RB_PROFILE_SIZE = CRESSI_LEONARDO_PROFILE_END - CRESSI_LEONARDO_PROFILE_BEGIN;
// valid_pointer uses this so that a 2-byte read at any pointer stays inside the ring.
constexpr unsigned int LAST_ADDRESS = CRESSI_LEONARDO_PROFILE_END - 2; // highest address of a pointer

struct cressi_leonardo_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    // Compared with each logbook entry's fingerprint bytes; extract_dives stops at the first
    // match.
    std::array<unsigned char, CRESSI_LEONARDO_FINGERPRINT_SIZE> fingerprint = {};
};

qv_status_t cressi_leonardo_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                   unsigned int size);
qv_status_t cressi_leonardo_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                        size_t size);
qv_status_t cressi_leonardo_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t cressi_leonardo_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

const qv_device_vtable_t cressi_leonardo_device_vtable = {
    sizeof(cressi_leonardo_device_t),
    QV_FAMILY_CRESSI_LEONARDO,
    cressi_leonardo_device_set_fingerprint, // set_fingerprint
    cressi_leonardo_device_read,            // read
    nullptr,                                // write
    cressi_leonardo_device_dump,            // dump
    cressi_leonardo_device_foreach,         // foreach
    nullptr,                                // timesync
    nullptr,                                // close
};

cressi_leonardo_device_t *leonardo(qv_device_t *abstract)
{
    return static_cast<cressi_leonardo_device_t *>(abstract);
}

// Every checksum in this protocol uses CRC-16-CCITT with initial value 0xFFFF and no final xor.
unsigned short crc(const unsigned char *data, size_t size)
{
    return qv_checksum_crc16_ccitt(data, size, 0xFFFF, 0x0000);
}

// One read request and its answer; count bytes of data are decoded.
qv_status_t cressi_leonardo_transfer(cressi_leonardo_device_t *device, const unsigned char command[14],
                                     unsigned char answer[], size_t asize)
{
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    qv_status_t status = qv_iostream_write(device->iostream, command, 14, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }

    status = qv_iostream_read(device->iostream, answer, asize, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the answer.");
        return status;
    }

    // The answer is '{', 2 * len hex data characters, 4 hex CRC characters and '}', so asize = 2 *
    // len + 6.
    if (answer[0] != '{' || answer[asize - 1] != '}') {
        QV_ERROR(device->context, "Unexpected answer header/trailer byte.");
        return QV_STATUS_PROTOCOL;
    }

    unsigned char received[2] = {};
    // The CRC covers the hex characters themselves, not their decoded bytes, and is sent
    // big-endian. With asize 70 it covers bytes 1 to 64 and is read from bytes 65 to 68.
    if (qv_array_hex2bin(answer + asize - 5, 4, received, sizeof(received)) != 0 ||
        qv_array_uint16_be(received) != crc(answer + 1, asize - 6)) {
        QV_ERROR(device->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t cressi_leonardo_packet(cressi_leonardo_device_t *device, const unsigned char command[14],
                                   unsigned char answer[], size_t asize)
{
    unsigned int nretries = 0;
    qv_status_t status = QV_STATUS_SUCCESS;
    // Only timeouts and protocol errors are retried, up to MAXRETRIES more times. Any other
    // failure, cancellation included, returns at once.
    while ((status = cressi_leonardo_transfer(device, command, answer, asize)) != QV_STATUS_SUCCESS) {
        if (status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL)
            return status;
        if (nretries++ >= MAXRETRIES)
            return status;
        qv_iostream_sleep(device->iostream, RETRY_DELAY_MS);
        // Purging drops whatever is left of a failed answer so it is not read as the start of the
        // next one.
        qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t cressi_leonardo_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // qv_device_ptr frees the device on any early return; it goes to the caller only after the
    // line setup succeeds.
    qv_device_ptr<cressi_leonardo_device_t> device(
        qv_device_allocate<cressi_leonardo_device_t>(context, &cressi_leonardo_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    // RTS and DTR raised, then a DTR pulse resets the cable.
    static constexpr qv_line_change_t LINES[] = {
        {qv_modem_line_t::rts, 1, "Failed to set the RTS line."},
        {qv_modem_line_t::dtr, 1, "Failed to set the DTR line.", 200},
        {qv_modem_line_t::dtr, 0, "Failed to clear the DTR line."},
    };
    // 115200 baud, a one-second read timeout, a 100 ms settle after the line changes, and both
    // directions purged.
    const qv_line_setup_t setup = {
        .baudrate = 115200, .timeout_ms = 1000, .lines = LINES, .settle_ms = 100, .purge = QV_DIRECTION_ALL};
    const qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t cressi_leonardo_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                   unsigned int size)
{
    return qv_device_fingerprint_set(leonardo(abstract)->fingerprint, data, size);
}

qv_status_t cressi_leonardo_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data,
                                        size_t size)
{
    cressi_leonardo_device_t *device = leonardo(abstract);

    // The request carries a 16-bit address: a range beyond it would wrap.
    if (address > 0x10000 || size > 0x10000 - address) {
        QV_ERROR(abstract->context, "Invalid address range (0x%x, %zu bytes).", address, size);
        return QV_STATUS_INVALIDARGS;
    }

    size_t nbytes = 0;
    while (nbytes < size) {
        // Pieces of at most 32 bytes: a 70-byte read is split into 32, 32 and 6.
        const unsigned int len = static_cast<unsigned int>(std::min<size_t>(size - nbytes, PACKET_SIZE));

        // Request payload: address high byte, address low byte, a zero and the length, sent as 8
        // hex characters after the '{'.
        const unsigned char raw[4] = {static_cast<unsigned char>((address >> 8) & 0xFF),
                                      static_cast<unsigned char>(address & 0xFF), 0x00,
                                      static_cast<unsigned char>(len)};
        unsigned char command[14] = {};
        command[0] = '{';
        qv_array_bin2hex(raw, sizeof(raw), command + 1, 8);
        unsigned char checksum[2] = {};
        // The request CRC covers those 8 hex characters and is sent as 4 hex characters,
        // big-endian.
        qv_array_uint16_be_set(checksum, crc(command + 1, 8));
        qv_array_bin2hex(checksum, sizeof(checksum), command + 9, 4);
        command[13] = '}';

        // Sized for the largest piece; only 2 * len + 6 bytes are read into it.
        unsigned char answer[2 * PACKET_SIZE + 6] = {};
        qv_status_t status = cressi_leonardo_packet(device, command, answer, 2 * len + 6);
        if (status != QV_STATUS_SUCCESS)
            return status;

        // The data characters start after the '{'. Invalid hex fails the read even when the CRC
        // matched.
        if (qv_array_hex2bin(answer + 1, 2 * len, data + nbytes, len) != 0) {
            QV_ERROR(abstract->context, "Unexpected answer data.");
            return QV_STATUS_PROTOCOL;
        }

        nbytes += len;
        address += len;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t cressi_leonardo_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    cressi_leonardo_device_t *device = leonardo(abstract);

    // The buffer takes exactly the memory size, which the device sends as one stream.
    if (!qv_buffer_resize(buffer, CRESSI_LEONARDO_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    unsigned char *data = qv_buffer_get_data(buffer);

    qv_event_progress_t progress = {0, CRESSI_LEONARDO_MEMORY_SIZE};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    if (qv_device_is_cancelled(abstract))
        return QV_STATUS_CANCELLED;

    qv_status_t status = qv_iostream_write(device->iostream, CMD_DOWNLOAD, sizeof(CMD_DOWNLOAD), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the command.");
        return status;
    }

    unsigned char ack[sizeof(ACK_DOWNLOAD)] = {};
    status = qv_iostream_read(device->iostream, ack, sizeof(ack), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the answer.");
        return status;
    }
    // The acknowledgement must match byte for byte.
    if (std::memcmp(ack, ACK_DOWNLOAD, sizeof(ack)) != 0) {
        QV_ERROR(abstract->context, "Unexpected answer byte.");
        return QV_STATUS_PROTOCOL;
    }

    size_t nbytes = 0;
    while (nbytes < CRESSI_LEONARDO_MEMORY_SIZE) {
        // Checked before every piece, so a cancel stops the dump mid-stream.
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;

        size_t available = 0;
        if (qv_iostream_get_available(device->iostream, &available) != QV_STATUS_SUCCESS)
            available = MIN_PIECE;
        // At least MIN_PIECE, or all available bytes when more, but never past the memory end.
        // With 300 bytes available 1024 are read, with 4000 available 4000 are read, and the last
        // read takes only what remains.
        const size_t len = std::min(std::max(available, MIN_PIECE), CRESSI_LEONARDO_MEMORY_SIZE - nbytes);

        status = qv_iostream_read(device->iostream, data + nbytes, len, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the answer.");
            return status;
        }

        nbytes += len;
        progress.current += static_cast<unsigned int>(len);
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }

    // After the image come 4 hex characters: the big-endian CRC of the whole memory.
    unsigned char text[4] = {};
    status = qv_iostream_read(device->iostream, text, sizeof(text), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the answer.");
        return status;
    }
    unsigned char checksum[2] = {};
    if (qv_array_hex2bin(text, sizeof(text), checksum, sizeof(checksum)) != 0 ||
        qv_array_uint16_be(checksum) != crc(data, CRESSI_LEONARDO_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Unexpected answer bytes.");
        return QV_STATUS_PROTOCOL;
    }

    // Model from byte 0, firmware 0, and the serial from the 24-bit little-endian value at bytes 1
    // to 3.
    qv_event_devinfo_t devinfo = {data[0], 0, qv_array_uint24_le(data + 1)};
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    return QV_STATUS_SUCCESS;
}

qv_status_t cressi_leonardo_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    // Private buffer: the dives are extracted from it, and it is freed on return.
    qv_buffer_ptr buffer(qv_buffer_new(CRESSI_LEONARDO_MEMORY_SIZE));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_status_t status = cressi_leonardo_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    return cressi_leonardo_extract_dives(abstract, qv_buffer_get_data(buffer.get()),
                                         qv_buffer_get_size(buffer.get()), callback, userdata);
}

// Maps the position just past the top of the ring to its bottom, so both compare equal.
unsigned int wrap(unsigned int address)
{
    return address == CRESSI_LEONARDO_PROFILE_END ? CRESSI_LEONARDO_PROFILE_BEGIN : address;
}

// Both pointer bytes must lie inside the profile ring.
bool valid_pointer(unsigned int address)
{
    return address >= CRESSI_LEONARDO_PROFILE_BEGIN && address <= LAST_ADDRESS;
}

} // namespace

qv_status_t cressi_leonardo_extract_dives(qv_device_t *abstract, const unsigned char *data, size_t size,
                                          qv_dive_callback_t callback, void *userdata)
{
    // abstract may be null for a saved image; then errors have no context and there is no
    // fingerprint stop.
    if (abstract != nullptr && !qv_device_isinstance(abstract, &cressi_leonardo_device_vtable))
        return QV_STATUS_INVALIDARGS;
    // The image must cover the whole memory; any extra bytes are ignored.
    if (data == nullptr || size < CRESSI_LEONARDO_MEMORY_SIZE)
        return QV_STATUS_DATAFORMAT;
    if (callback == nullptr)
        return QV_STATUS_INVALIDARGS;

    qv_context_t *context = abstract != nullptr ? abstract->context : nullptr;
    cressi_leonardo_device_t *device = abstract != nullptr ? leonardo(abstract) : nullptr;

    const unsigned int pointer = qv_array_uint16_le(data + CRESSI_LEONARDO_LOGBOOK_POINTER);
    // The pointer must land on the start of an entry inside the logbook. For example, BEGIN + 3 *
    // ENTRY_SIZE makes entry 3 the newest.
    if (pointer < CRESSI_LEONARDO_LOGBOOK_BEGIN ||
        pointer - CRESSI_LEONARDO_LOGBOOK_BEGIN > (CRESSI_LEONARDO_LOGBOOK_ENTRIES - 1) * CRESSI_LEONARDO_ENTRY_SIZE ||
        (pointer - CRESSI_LEONARDO_LOGBOOK_BEGIN) % CRESSI_LEONARDO_ENTRY_SIZE != 0) {
        QV_ERROR(context, "Invalid logbook pointer (0x%04x).", pointer);
        return QV_STATUS_DATAFORMAT;
    }
    const unsigned int newest = (pointer - CRESSI_LEONARDO_LOGBOOK_BEGIN) / CRESSI_LEONARDO_ENTRY_SIZE;

    // Profile write position. Each dive's profile must end right before it, and it then moves back
    // to that dive's begin.
    unsigned int eop = qv_array_uint16_le(data + CRESSI_LEONARDO_PROFILE_POINTER);
    if (eop < CRESSI_LEONARDO_PROFILE_BEGIN) {
        QV_ERROR(context, "Invalid profile pointer (0x%04x).", eop);
        return QV_STATUS_DATAFORMAT;
    }

    // An entry followed by up to a whole ring of profile bytes. It is reused for every dive, so
    // the next dive overwrites what the callback received.
    std::unique_ptr<unsigned char[]> block(
        new (std::nothrow) unsigned char[CRESSI_LEONARDO_ENTRY_SIZE + RB_PROFILE_SIZE]);
    if (block == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    unsigned int budget = RB_PROFILE_SIZE;
    for (unsigned int i = 0; i < CRESSI_LEONARDO_LOGBOOK_ENTRIES; ++i) {
        // Walks backwards from the newest entry: newest 2 gives 2, 1, 0, then the highest index,
        // and so on.
        const unsigned int index =
            (newest + CRESSI_LEONARDO_LOGBOOK_ENTRIES - i) % CRESSI_LEONARDO_LOGBOOK_ENTRIES;
        const unsigned char *entry =
            data + CRESSI_LEONARDO_LOGBOOK_BEGIN + index * CRESSI_LEONARDO_ENTRY_SIZE;

        // An all-0xFF entry is unused, and no older entries are visited.
        if (qv_array_isequal(entry, CRESSI_LEONARDO_ENTRY_SIZE, 0xFF))
            return QV_STATUS_SUCCESS;

        const unsigned int begin = qv_array_uint16_le(entry + 2);
        const unsigned int end = qv_array_uint16_le(entry + 4);
        if (!valid_pointer(begin) || !valid_pointer(end)) {
            QV_ERROR(context, "Invalid ringbuffer pointer detected (0x%04x 0x%04x).", begin, end);
            return QV_STATUS_DATAFORMAT;
        }
        // A profile that ends at the top of the ring is followed by one
        // that starts at its bottom: the write position 32000 is 5176.
        if (wrap(end + 2) != wrap(eop)) {
            QV_ERROR(context, "Profiles are not continuous (0x%04x 0x%04x 0x%04x).", begin, end, eop);
            return QV_STATUS_DATAFORMAT;
        }

        // Without a device there is nothing to compare, so the walk continues.
        if (device != nullptr &&
            std::memcmp(entry + CRESSI_LEONARDO_FINGERPRINT_OFFSET, device->fingerprint.data(),
                        CRESSI_LEONARDO_FINGERPRINT_SIZE) == 0)
            return QV_STATUS_SUCCESS;

        std::memcpy(block.get(), entry, CRESSI_LEONARDO_ENTRY_SIZE);

        unsigned int length = 0;
        // Bytes from begin up to end around the ring: the begin pointer word plus the samples. The
        // end pointer word lies at end itself.
        const unsigned int n = qv_ringbuffer_distance(begin, end, QV_RINGBUFFER_EMPTY, CRESSI_LEONARDO_PROFILE_BEGIN,
                                                      CRESSI_LEONARDO_PROFILE_END);
        if (budget != 0) {
            // Once a dive's profile plus both pointer words exceeds what remains of one ring,
            // budget drops to 0. That dive and every older one are then delivered as the entry
            // alone.
            if (budget < n + 2) {
                budget = 0;
            } else {
                const unsigned int at_end = qv_array_uint16_le(data + end);
                const unsigned int at_begin = qv_array_uint16_le(data + begin);
                // Each profile is framed by pointer words: the word at end holds begin and the
                // word at begin holds end.
                if (at_end != begin || at_begin != end) {
                    QV_ERROR(context, "Invalid ringbuffer pointer detected (0x%04x 0x%04x).", at_end, at_begin);
                    return QV_STATUS_DATAFORMAT;
                }
                // The samples between the two pointers, wrapping at the end
                // of the ring. A profile shorter than its begin pointer has
                // no samples.
                length = n >= 2 ? n - 2 : 0;
                unsigned int from = qv_ringbuffer_increment(begin, 2, CRESSI_LEONARDO_PROFILE_BEGIN,
                                                            CRESSI_LEONARDO_PROFILE_END);
                unsigned char *to = block.get() + CRESSI_LEONARDO_ENTRY_SIZE;
                unsigned int remaining = length;
                // At most one wrap occurs. For example, from = END - 10 with 30 bytes copies 10,
                // then 20 from BEGIN.
                while (remaining != 0) {
                    const unsigned int chunk = std::min(remaining, CRESSI_LEONARDO_PROFILE_END - from);
                    std::memcpy(to, data + from, chunk);
                    to += chunk;
                    remaining -= chunk;
                    from = CRESSI_LEONARDO_PROFILE_BEGIN;
                }
                budget -= n + 2;
            }
        }

        // A false return stops the walk with success. The fingerprint passed is the entry's own
        // copy inside the block.
        if (!callback(block.get(), CRESSI_LEONARDO_ENTRY_SIZE + length,
                      block.get() + CRESSI_LEONARDO_FINGERPRINT_OFFSET, CRESSI_LEONARDO_FINGERPRINT_SIZE, userdata))
            return QV_STATUS_SUCCESS;

        // The next older dive must end right before this one began.
        eop = begin;
    }

    // Every entry was visited without finding an empty one or a fingerprint match.
    return QV_STATUS_SUCCESS;
}
