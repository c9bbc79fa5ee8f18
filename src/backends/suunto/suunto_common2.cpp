/*
 * Implements the command protocol and dive download shared by every backend built on
 * suunto_common2_device_t. Each exchange goes through suunto_common2_transfer, which retries the
 * packet operation found behind the device's vtable and drains the line between attempts. Memory
 * reads and writes are split into packets of at most SUUNTO_COMMON2_PACKET_SIZE bytes. Dump and
 * foreach depend on the layout and version bytes that the backend's open stored in the device
 * record. Foreach reads the serial number and the logbook header, then walks the profile ring
 * backward from the newest record, comparing each dive's date bytes with the stored fingerprint.
 */
#include "backends/suunto/suunto_common2.h"

#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/rbstream.h"
#include "core/ringbuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>

// Memory size, fingerprint offset, serial address and profile ring of each
// memory organisation.
const suunto_common2_layout_t suunto_vyper2_layout = {0x8000, 0x11, 0x23, 0x019A, 0x7FFE};
const suunto_common2_layout_t suunto_helo2_layout = {0x8000, 0x17, 0x23, 0x019A, 0x7FFE};
const suunto_common2_layout_t suunto_d9_layout = {0x8000, 0x11, 0x23, 0x019A, 0x7FFE};
// A memsize of 0x10000 equals ADDRESS_SPACE, the largest range check_range accepts when starting
// from address 0.
const suunto_common2_layout_t suunto_d4i_layout = {0x10000, 0x13, 0x24, 0x019A, 0xEBF0};
const suunto_common2_layout_t suunto_dx_layout = {0x10000, 0x17, 0x24, 0x019A, 0xEBF0};

namespace {

// The read and write commands carry 16-bit addresses.
constexpr unsigned int ADDRESS_SPACE = 0x10000;

// Draining the line before a retry: the line counts as quiet once nothing
// arrived during one pause; a device that keeps talking is given up on
// after a bounded number of pauses (the retry then fails on its own).
constexpr unsigned int DRAIN_PAUSE_MS = 100;
// With these values a retry waits at most 20 × 100 ms = 2 s for the line to go quiet.
constexpr unsigned int DRAIN_MAX_PAUSES = 20;

suunto_common2_device_t *common2(qv_device_t *abstract)
{
    // Valid only for a device allocated as a suunto_common2_device_t, as suunto_d9_device_open
    // does through qv_device_allocate.
    return static_cast<suunto_common2_device_t *>(abstract);
}

const suunto_common2_ops_t *ops_of(const qv_device_t *abstract)
{
    // The vtable must point at the base member of a suunto_common2_ops_t, such as
    // suunto_d9_device_vtable; the cast then reaches the packet member that follows the base.
    return reinterpret_cast<const suunto_common2_ops_t *>(abstract->vtable);
}

struct rbstream_deleter {
    // Lets a unique_ptr free the ring stream on each early return in foreach.
    void operator()(qv_rbstream_t *rbstream) const { qv_rbstream_free(rbstream); }
};

unsigned char high(unsigned int value)
{
    // high and low keep only the lower 16 bits, so 0x019A gives 0x01 and 0x9A. Callers pass
    // addresses bounded by check_range and a year bounded by timesync's check, so nothing is lost.
    return static_cast<unsigned char>((value >> 8) & 0xFF);
}

unsigned char low(unsigned int value)
{
    return static_cast<unsigned char>(value & 0xFF);
}

// The device's profile ring holds the address: the ring's own arithmetic
// applies to it.
bool in_ring(unsigned int address, const suunto_common2_layout_t &layout)
{
    // The end of the ring is exclusive: for the 0x8000 layouts 0x7FFE is rejected and 0x7FFD is
    // accepted.
    return address >= layout.rb_begin && address < layout.rb_end;
}

qv_status_t check_range(qv_device_t *abstract, unsigned int address, size_t size)
{
    // A range beyond the 16-bit addresses cannot be asked for: it would
    // silently wrap to the start of memory.
    if (address > ADDRESS_SPACE || size > ADDRESS_SPACE - address) {
        QV_ERROR(abstract->context, "Invalid address range (0x%x, %zu bytes).", address, size);
        return QV_STATUS_INVALIDARGS;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

void suunto_common2_device_init(suunto_common2_device_t *device, qv_iostream_t *iostream)
{
    assert(device != nullptr);
    // The layout stays null until the open routine picks one from the version bytes; dump and
    // foreach dereference it without checking.
    device->layout = nullptr;
    device->version.fill(0);
    device->fingerprint.fill(0);
    device->iostream = iostream;
}

qv_status_t suunto_common2_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                  unsigned int size)
{
    return qv_device_fingerprint_set(common2(abstract)->fingerprint, data, size);
}

void suunto_common2_drain(suunto_common2_device_t *device)
{
    for (unsigned int i = 0; i < DRAIN_MAX_PAUSES; ++i) {
        qv_iostream_sleep(device->iostream, DRAIN_PAUSE_MS);
        size_t available = 0;
        const qv_status_t status = qv_iostream_get_available(device->iostream, &available);
        // Input is purged even when the count query failed, so whatever arrived during the pause
        // is dropped before returning.
        qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);
        // A failed count query ends the draining at once instead of pausing again.
        if (status != QV_STATUS_SUCCESS || available == 0)
            return;
    }
}

qv_status_t suunto_common2_check_answer(qv_device_t *device, const unsigned char command[], size_t csize,
                                        const unsigned char answer[], size_t asize, size_t size)
{
    // For a 120-byte read the answer has 127 bytes, giving 127 − 120 − 4 = 3 parameters to compare
    // (address high, address low, count). The version answer has 8 bytes with 4 of payload, so it
    // has none.
    assert(asize >= size + 4);
    // The parameters the answer repeats: bytes 3 up to the payload.
    const size_t nparams = asize - size - 4;
    assert(csize >= 3 + nparams);

    if (answer[0] != command[0]) {
        QV_ERROR(device->context, "Unexpected answer header.");
        return QV_STATUS_PROTOCOL;
    }

    // Bytes 1–2 give the big-endian count of bytes between the length field and the checksum,
    // asize − 4: 123 for that read.
    if (qv_array_uint16_be(answer + 1) + 4 != asize) {
        QV_ERROR(device->context, "Unexpected answer size.");
        return QV_STATUS_PROTOCOL;
    }

    if (std::memcmp(command + 3, answer + 3, nparams) != 0) {
        QV_ERROR(device->context, "Unexpected answer parameters.");
        return QV_STATUS_PROTOCOL;
    }

    // The last byte must be the XOR of every byte before it, starting from 0.
    if (answer[asize - 1] != qv_checksum_xor_u8(answer, asize - 1, 0x00)) {
        QV_ERROR(device->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_common2_transfer(suunto_common2_device_t *device, const unsigned char command[], size_t csize,
                                    unsigned char answer[], size_t asize, size_t size)
{
    assert(asize >= size + 4 && "asize >= size + 4");

    // The packet pointer is fetched once. A table without one fails every transfer without
    // touching the line.
    const suunto_common2_packet_t packet = ops_of(device)->packet;
    if (packet == nullptr)
        return QV_STATUS_UNSUPPORTED;

    qv_status_t status = QV_STATUS_SUCCESS;
    // Only protocol errors and timeouts are retried. Success, cancellation and I/O failures return
    // at once.
    for (unsigned int attempt = 0; attempt < SUUNTO_COMMON2_MAX_ATTEMPTS; ++attempt) {
        // Whatever the device still sends after a failed exchange (the rest
        // of a long answer, a late answer) must not be read as the answer
        // to the retry.
        if (attempt > 0)
            suunto_common2_drain(device);

        status = packet(device, command, csize, answer, asize, size);
        if (status != QV_STATUS_PROTOCOL && status != QV_STATUS_TIMEOUT)
            return status;
    }
    // After the last attempt, that attempt's protocol or timeout status is returned.
    return status;
}

qv_status_t suunto_common2_device_version(qv_device_t *abstract, unsigned char data[], unsigned int size)
{
    if (data == nullptr || size < SUUNTO_COMMON2_VERSION_SIZE) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_INVALIDARGS;
    }

    // The trailing byte is the XOR checksum of the first three bytes: command ^ 0 ^ 0 is the
    // command itself. The length is zero and there are no parameters.
    const unsigned char command[4] = {SUUNTO_COMMON2_CMD_VERSION, 0x00, 0x00, SUUNTO_COMMON2_CMD_VERSION};
    // The answer holds the command byte, 2 length bytes, the 4 version bytes and the checksum.
    unsigned char answer[SUUNTO_COMMON2_VERSION_SIZE + 4] = {};
    qv_status_t status = suunto_common2_transfer(common2(abstract), command, sizeof(command), answer, sizeof(answer),
                                                 SUUNTO_COMMON2_VERSION_SIZE);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The payload starts after the 3 header bytes; with no parameters echoed, nothing else comes
    // before it.
    std::memcpy(data, answer + 3, SUUNTO_COMMON2_VERSION_SIZE);
    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_common2_device_reset_maxdepth(qv_device_t *abstract)
{
    // This uses the same self-checksummed four-byte form as the version request. The answer is
    // only the header and the checksum, with no payload.
    const unsigned char command[4] = {SUUNTO_COMMON2_CMD_RESET_MAXDEPTH, 0x00, 0x00,
                                      SUUNTO_COMMON2_CMD_RESET_MAXDEPTH};
    unsigned char answer[4] = {};
    return suunto_common2_transfer(common2(abstract), command, sizeof(command), answer, sizeof(answer), 0);
}

qv_status_t suunto_common2_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size)
{
    qv_status_t status = check_range(abstract, address, size);
    if (status != QV_STATUS_SUCCESS)
        return status;

    size_t nbytes = 0;
    // Example: 250 bytes from 0x1000 go out as 120 bytes at 0x1000, 120 at 0x1078 and 10 at
    // 0x10F0.
    while (nbytes < size) {
        const unsigned int len =
            static_cast<unsigned int>(std::min<size_t>(size - nbytes, SUUNTO_COMMON2_PACKET_SIZE));

        // Byte 2 is the parameter length, 3 bytes (address and count); byte 6 is filled with the
        // XOR checksum below.
        unsigned char command[7] = {SUUNTO_COMMON2_CMD_READ, 0x00, 0x03, high(address), low(address),
                                    static_cast<unsigned char>(len), 0};
        command[6] = qv_checksum_xor_u8(command, 6, 0x00);

        unsigned char answer[SUUNTO_COMMON2_PACKET_SIZE + 7] = {};
        // Only len + 7 bytes of the answer buffer are used: 3 header bytes, the echoed address and
        // count, len payload bytes and the checksum.
        status = suunto_common2_transfer(common2(abstract), command, sizeof(command), answer, len + 7, len);
        if (status != QV_STATUS_SUCCESS)
            return status;

        // The payload follows the 3 header bytes and the 3 echoed parameters.
        std::memcpy(data + nbytes, answer + 6, len);

        nbytes += len;
        // check_range already bounded address + size, so the advanced address stays within 16
        // bits.
        address += len;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_common2_device_write(qv_device_t *abstract, unsigned int address, const unsigned char *data,
                                        size_t size)
{
    qv_status_t status = check_range(abstract, address, size);
    if (status != QV_STATUS_SUCCESS)
        return status;

    size_t nbytes = 0;
    while (nbytes < size) {
        const unsigned int len =
            static_cast<unsigned int>(std::min<size_t>(size - nbytes, SUUNTO_COMMON2_PACKET_SIZE));

        // The length byte counts the address, the count and the data: len + 3.
        unsigned char command[SUUNTO_COMMON2_PACKET_SIZE + 7] = {
            SUUNTO_COMMON2_CMD_WRITE, 0x00, static_cast<unsigned char>(len + 3), high(address), low(address),
            static_cast<unsigned char>(len)};
        std::memcpy(command + 6, data + nbytes, len);
        // The checksum goes right after the data, making the packet len + 7 bytes.
        command[len + 6] = qv_checksum_xor_u8(command, len + 6, 0x00);

        // The answer repeats the header, address and count with no data: 7 bytes, payload 0.
        unsigned char answer[7] = {};
        status = suunto_common2_transfer(common2(abstract), command, len + 7, answer, sizeof(answer), 0);
        if (status != QV_STATUS_SUCCESS)
            return status;

        nbytes += len;
        address += len;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_common2_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    // The device takes the fields as they are: a value it cannot hold is
    // refused here rather than sent truncated.
    if (datetime->year < 0 || datetime->year > 0xFFFF || datetime->month < 1 || datetime->month > 12 ||
        datetime->day < 1 || datetime->day > 31 || datetime->hour < 0 || datetime->hour > 23 ||
        datetime->minute < 0 || datetime->minute > 59 || datetime->second < 0 || datetime->second > 59) {
        QV_ERROR(abstract->context, "Invalid date/time value specified.");
        return QV_STATUS_INVALIDARGS;
    }

    // The check above keeps the year within 0..0xFFFF, so its high and low bytes carry it whole.
    const unsigned int year = static_cast<unsigned int>(datetime->year);
    // Length 7 covers the two year bytes and the five one-byte fields; byte 10 gets the checksum.
    unsigned char command[11] = {SUUNTO_COMMON2_CMD_CLOCK,
                                 0x00,
                                 0x07,
                                 high(year),
                                 low(year),
                                 static_cast<unsigned char>(datetime->month),
                                 static_cast<unsigned char>(datetime->day),
                                 static_cast<unsigned char>(datetime->hour),
                                 static_cast<unsigned char>(datetime->minute),
                                 static_cast<unsigned char>(datetime->second),
                                 0};
    command[10] = qv_checksum_xor_u8(command, 10, 0x00);

    unsigned char answer[5] = {};
    // The answer holds one payload byte, a result code, between the 3-byte header and the
    // checksum.
    qv_status_t status = suunto_common2_transfer(common2(abstract), command, sizeof(command), answer, sizeof(answer), 1);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Only 0x01 counts as success. Any other code becomes a protocol error here, after transfer
    // has returned, so it is not retried.
    if (answer[3] != 0x01) {
        QV_ERROR(abstract->context, "Unexpected response code (%u).", answer[3]);
        return QV_STATUS_PROTOCOL;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_common2_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    suunto_common2_device_t *device = common2(abstract);
    const suunto_common2_layout_t &layout = *device->layout;

    // The buffer is emptied and grown to the whole memory, for example 0x8000 bytes for the D9
    // layout.
    if (!qv_buffer_clear(buffer) || !qv_buffer_resize(buffer, layout.memsize)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // The stored version bytes are reported before any memory is read.
    const qv_event_vendor_t vendor = {device->version.data(), SUUNTO_COMMON2_VERSION_SIZE};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);

    // The whole memory is read from address 0, with the packet size passed as the chunk size.
    return qv_device_dump_read(abstract, 0, qv_buffer_get_data(buffer), layout.memsize, SUUNTO_COMMON2_PACKET_SIZE);
}

qv_status_t suunto_common2_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    suunto_common2_device_t *device = common2(abstract);
    const suunto_common2_layout_t &layout = *device->layout;
    // For the 0x8000 layouts this is 0x7FFE − 0x019A = 32356 bytes; for the 0x10000 layouts it is
    // 0xEBF0 − 0x019A = 59990 bytes.
    const unsigned int rb_size = layout.rb_end - layout.rb_begin;

    // The whole ring at most, plus the serial number and the logbook header.
    qv_event_progress_t progress = {0, rb_size + SUUNTO_COMMON2_SERIAL_SIZE + SUUNTO_COMMON2_LOGBOOK_SIZE};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    const qv_event_vendor_t vendor = {device->version.data(), SUUNTO_COMMON2_VERSION_SIZE};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);

    unsigned char serial[SUUNTO_COMMON2_SERIAL_SIZE] = {};
    qv_status_t status = suunto_common2_device_read(abstract, layout.serial, serial, sizeof(serial));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the memory header.");
        return status;
    }

    progress.current += sizeof(serial);
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_event_devinfo_t devinfo = {};
    // The model is the first version byte; the firmware is the next three bytes read as one
    // big-endian number.
    devinfo.model = device->version[0];
    devinfo.firmware = qv_array_uint24_be(device->version.data() + 1);
    // Only the first 4 of the 8 bytes read form the serial number.
    devinfo.serial = qv_array_bin2dec(serial, 4);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    unsigned char header[SUUNTO_COMMON2_LOGBOOK_SIZE] = {};
    status = suunto_common2_device_read(abstract, SUUNTO_COMMON2_LOGBOOK_ADDRESS, header, sizeof(header));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the memory header.");
        return status;
    }

    const unsigned int last = qv_array_uint16_le(header + 0);
    const unsigned int count = qv_array_uint16_le(header + 2);
    const unsigned int end = qv_array_uint16_le(header + 4);
    const unsigned int begin = qv_array_uint16_le(header + 6);

    // The newest record and the next-dive pointer must lie in the ring; without them the walk has
    // no start.
    if (!in_ring(last, layout) || !in_ring(end, layout)) {
        QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%04x 0x%04x 0x%04x %u).", begin, last,
                 end, count);
        return QV_STATUS_DATAFORMAT;
    }

    // The bytes in use: from the oldest record up to where the next dive
    // goes; equal pointers are a full ring when there are dives at all. An
    // oldest-record pointer outside the ring is tolerated: the whole ring
    // is then taken to hold dives.
    unsigned int remaining = rb_size;
    if (in_ring(begin, layout)) {
        // The dive count decides what begin == end means. With dives the ring is full and
        // remaining is rb_size. Without dives it is empty, so remaining is 0, the loop below is
        // skipped and SUCCESS is returned.
        remaining = qv_ringbuffer_distance(begin, end, count != 0 ? QV_RINGBUFFER_FULL : QV_RINGBUFFER_EMPTY,
                                           layout.rb_begin, layout.rb_end);
    } else {
        QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%04x 0x%04x 0x%04x %u).", begin, last,
                 end, count);
    }

    // The maximum shrinks by the unused part of the ring. For example, remaining 1000 in a
    // 32356-byte ring lowers it from 32372 to 1016.
    progress.maximum -= rb_size - remaining;
    progress.current += sizeof(header);
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_rbstream_t *raw = nullptr;
    // The stream starts at end and reads backward, so each read returns the bytes just below the
    // previous read.
    status = qv_rbstream_new(&raw, abstract, 1, SUUNTO_COMMON2_PACKET_SIZE, layout.rb_begin, layout.rb_end, end,
                             QV_RBSTREAM_BACKWARD);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to create the ringbuffer stream.");
        return status;
    }
    std::unique_ptr<qv_rbstream_t, rbstream_deleter> rbstream(raw);

    // One buffer the size of the whole ring is allocated; remaining never exceeds it.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[rb_size]);
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // The records lie back to back below end; each one's previous pointer
    // leads to the next older one.
    unsigned int current = last;
    unsigned int previous = end;
    // offset counts down from remaining. Each record is stored just below the one read before it,
    // so the buffer keeps ring order with the newest record on top.
    unsigned int offset = remaining;
    status = QV_STATUS_SUCCESS;
    while (offset > 0) {
        // A record spans from its start, current, up to the start of the newer record, or up to
        // end for the newest; the distance wraps at rb_end.
        const unsigned int size =
            qv_ringbuffer_distance(current, previous, QV_RINGBUFFER_FULL, layout.rb_begin, layout.rb_end);
        // A record shorter than its link bytes, or larger than the unread part of the used ring,
        // is rejected; this keeps every read within remaining and within the buffer.
        if (size < SUUNTO_COMMON2_LINK_SIZE || size > offset) {
            QV_ERROR(abstract->context, "Unexpected profile size (%u %u).", size, offset);
            return QV_STATUS_DATAFORMAT;
        }

        offset -= size;
        qv_status_t rc = qv_rbstream_read(rbstream.get(), &progress, buffer.get() + offset, size);
        if (rc != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to read the dive.");
            return rc;
        }

        const unsigned char *record = buffer.get() + offset;
        const unsigned int prev = qv_array_uint16_le(record + 0);
        const unsigned int next = qv_array_uint16_le(record + 2);
        // Both links must point into the ring before prev becomes the next record to visit.
        if (!in_ring(prev, layout) || !in_ring(next, layout)) {
            QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%04x 0x%04x).", prev, next);
            return QV_STATUS_DATAFORMAT;
        }

        // The newer link must lead back to where the walk came from, which for the newest record
        // is end.
        if (next != previous && next != current) {
            QV_ERROR(abstract->context, "Profiles are not continuous (0x%04x 0x%04x 0x%04x).", current, next,
                     previous);
            return QV_STATUS_DATAFORMAT;
        }

        // A record that was never closed (a dive in progress or cut off)
        // points at itself; one too short to hold its date is no complete
        // dive either. Both are left out, the older dives still come.
        const bool incomplete = next == current ||
                                size < SUUNTO_COMMON2_LINK_SIZE + layout.fp_offset + SUUNTO_COMMON2_FINGERPRINT_SIZE;
        if (incomplete) {
            QV_ERROR(abstract->context, "Skipping incomplete dive (0x%04x 0x%04x 0x%04x).", current, next, previous);
            // The status records the skip. If the walk then reaches the oldest record, foreach
            // ends with QV_STATUS_DATAFORMAT; a fingerprint match or a stop from the callback
            // still returns success.
            status = QV_STATUS_DATAFORMAT;
        } else {
            // The dive already known, or the application has enough: the
            // download ends here, successfully.
            const unsigned char *fingerprint = record + SUUNTO_COMMON2_LINK_SIZE + layout.fp_offset;
            if (std::memcmp(fingerprint, device->fingerprint.data(), SUUNTO_COMMON2_FINGERPRINT_SIZE) == 0)
                return QV_STATUS_SUCCESS;

            // The callback gets the record without its 4 link bytes; a false return ends the
            // download.
            if (!callback(record + SUUNTO_COMMON2_LINK_SIZE, size - SUUNTO_COMMON2_LINK_SIZE, fingerprint,
                          SUUNTO_COMMON2_FINGERPRINT_SIZE, userdata))
                return QV_STATUS_SUCCESS;
        }

        previous = current;
        // The walk steps to the next older record and ends once the record sizes add up to
        // remaining.
        current = prev;
    }

    return status;
}
