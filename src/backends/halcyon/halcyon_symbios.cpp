/*
 * Implements a dive-computer driver over a byte stream. Open sets a timeout of 3000 and purges the
 * stream. Foreach reads a status packet for the vendor and devinfo events, then downloads the
 * logbook, then downloads each entry newer than the stored fingerprint, newest first, and hands it
 * to the callback. Every exchange is send then recv: a command byte, optional data and a CRC out;
 * an echoed command byte, ACK or NAK, a payload and a CRC back. One progress struct runs through
 * all downloads, which advance it by PROGRESS_UNIT per logbook and per dive.
 */
#include "backends/halcyon/halcyon_symbios.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

// Commands.
constexpr unsigned char CMD_STATUS = 0x01;
// CMD_LOGBOOK and CMD_DIVE each open a download whose answer is a 4-byte size; the matching
// *_BLOCKS command then starts the block stream.
constexpr unsigned char CMD_LOGBOOK = 0x04;
constexpr unsigned char CMD_DIVE = 0x05;
// CMD_ACK and CMD_NAK are sent bare, with no data, after each block: ACK accepts it and NAK is
// followed by another receive attempt.
constexpr unsigned char CMD_ACK = 0x06;
constexpr unsigned char CMD_SETTIME = 0x07;
constexpr unsigned char CMD_LOGBOOK_BLOCKS = 0x08;
constexpr unsigned char CMD_DIVE_BLOCKS = 0x09;
constexpr unsigned char CMD_NAK = 0x15;

// The second byte of an answer.
constexpr unsigned char ACK = 0x06;
constexpr unsigned char NAK = 0x15;

// The NAK code of a device answer is handed on with this bit set, so that
// code 0 stays apart from "no NAK".
constexpr unsigned int NAK_FLAG = 0x80000000;
// The NAK code for a logbook or dive that is not available.
constexpr unsigned int NAK_NOT_AVAILABLE = NAK_FLAG | 5;

// The status answer is accepted from 20 to 36 bytes; foreach reads fields up to byte 18, so 20
// covers them all.
constexpr size_t STATUS_MIN = 20;
constexpr size_t STATUS_MAX = 36;
constexpr size_t DATA_MAX = 6; // the largest data of a command: the clock

// Counts receive attempts, not NAKs: with 4, at most three NAKs are sent before the block is given
// up.
constexpr unsigned int MAX_RETRIES = 4; // attempts per block
// A block header is a 16-bit value: the low 15 bits are the sequence and the top bit marks the
// last block. The sequence starts at 1 and wraps after 0x7FFF to 0.
constexpr unsigned int SEQUENCE_MODULO = 0x8000;
constexpr unsigned int LAST_BLOCK = 0x8000;

// A download reserves room for the announced size up to this much; a larger
// one grows as the blocks arrive, so that a corrupt size cannot claim
// gigabytes up front.
constexpr size_t RESERVE_MAX = 1 << 20;

// The logbook takes the first unit and each new dive one more, so the maximum becomes (new dives +
// 1) * 1000.
constexpr unsigned int PROGRESS_UNIT = 1000; // per logbook and per dive

// The fingerprint fields are written by set_fingerprint and read by foreach to stop at the first
// dive already known.
struct halcyon_symbios_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr;
    // The four fingerprint bytes as stored in memory, read little-endian,
    // and whether one is set at all.
    uint32_t fingerprint = 0;
    bool fingerprint_set = false;
};

qv_status_t halcyon_symbios_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                   unsigned int size);
qv_status_t halcyon_symbios_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t halcyon_symbios_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);

// Only set_fingerprint, foreach and timesync are implemented; read, write, dump and close stay
// nullptr.
const qv_device_vtable_t halcyon_symbios_device_vtable = {
    sizeof(halcyon_symbios_device_t),
    QV_FAMILY_HALCYON_SYMBIOS,
    halcyon_symbios_device_set_fingerprint, // set_fingerprint
    nullptr,                                // read
    nullptr,                                // write
    nullptr,                                // dump
    halcyon_symbios_device_foreach,         // foreach
    halcyon_symbios_device_timesync,        // timesync
    nullptr,                                // close
};

// The downcast holds because open allocates every device with this vtable as a
// halcyon_symbios_device_t.
halcyon_symbios_device_t *symbios(qv_device_t *abstract)
{
    return static_cast<halcyon_symbios_device_t *>(abstract);
}

// Sends command alone (size 0) or followed by data and their CRC.
qv_status_t halcyon_symbios_send(halcyon_symbios_device_t *device, unsigned char command,
                                 const unsigned char *data, size_t size)
{
    // Every command passes through here, so a cancel stops any loop at its next send.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;
    // With at most 6 data bytes, a packet is at most 8 bytes: command, data, CRC.
    if (size > DATA_MAX)
        return QV_STATUS_INVALIDARGS;

    std::vector<unsigned char> packet;
    packet.reserve(size + 2);
    packet.push_back(command);
    if (size != 0) {
        packet.insert(packet.end(), data, data + size);
        // The CRC covers the data only, not the command byte; a command without data carries no
        // CRC at all.
        packet.push_back(halcyon_symbios_crc(data, size));
    }

    qv_status_t status = qv_iostream_write(device->iostream, packet.data(), packet.size(), nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

// Receives one answer packet to command. An ACK's payload goes to buffer
// (capacity bytes) and its length to *actual; a NAK gives QV_STATUS_PROTOCOL
// and its code, with NAK_FLAG set, in *nak (0 otherwise).
qv_status_t halcyon_symbios_recv(halcyon_symbios_device_t *device, unsigned char command, unsigned char *buffer,
                                 size_t capacity, size_t *actual, unsigned int *nak)
{
    qv_context_t *context = device->context;
    *actual = 0;
    *nak = 0;

    // Each answer is taken with one read of up to HALCYON_SYMBIOS_PACKET_MAX bytes; length is what
    // that read delivered.
    std::array<unsigned char, HALCYON_SYMBIOS_PACKET_MAX> packet{};
    size_t length = 0;
    qv_status_t status = qv_iostream_read(device->iostream, packet.data(), packet.size(), &length);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the packet.");
        return status;
    }
    // The smallest packet is command, ACK or NAK, CRC: 3 bytes with an empty payload.
    if (length < 3) {
        QV_ERROR(context, "Unexpected packet length (%zu).", length);
        return QV_STATUS_PROTOCOL;
    }

    // The CRC covers bytes 1 to length-2, the ACK/NAK byte and payload but not the command byte.
    // Example: length 4 checks bytes 1 and 2 against byte 3.
    const unsigned char crc = halcyon_symbios_crc(packet.data() + 1, length - 2);
    if (packet[length - 1] != crc) {
        QV_ERROR(context, "Unexpected packet checksum (%02x %02x).", packet[length - 1], crc);
        return QV_STATUS_PROTOCOL;
    }
    // The device echoes the command with the top bit set, e.g. 0x05 comes back as 0x85.
    if (packet[0] != (command | 0x80)) {
        QV_ERROR(context, "Unexpected command byte (%02x).", packet[0]);
        return QV_STATUS_PROTOCOL;
    }
    if (packet[1] != ACK && packet[1] != NAK) {
        QV_ERROR(context, "Unexpected ACK/NAK byte (%02x).", packet[1]);
        return QV_STATUS_PROTOCOL;
    }

    // A NAK packet is exactly command, NAK, code, CRC. Its code is handed on with NAK_FLAG set, so
    // code 0 differs from the "no NAK" value 0.
    if (packet[1] == NAK) {
        if (length != 4) {
            QV_ERROR(context, "Unexpected NAK packet length (%zu).", length);
            return QV_STATUS_PROTOCOL;
        }
        QV_ERROR(context, "Received NAK packet with error code %u.", packet[2]);
        *nak = NAK_FLAG | packet[2];
        return QV_STATUS_PROTOCOL;
    }

    // The payload excludes the command, ACK and CRC bytes; one longer than the caller's capacity
    // is refused rather than cut short.
    const size_t payload = length - 3;
    if (payload > capacity) {
        QV_ERROR(context, "Unexpected packet length (%zu).", length);
        return QV_STATUS_PROTOCOL;
    }
    std::copy_n(packet.data() + 2, payload, buffer);
    *actual = payload;
    return QV_STATUS_SUCCESS;
}

// Sends command with data and receives its answer into answer. Without
// actual the answer must be exactly expected bytes long; the NAK code, if
// any, goes to *nak when given.
qv_status_t halcyon_symbios_transfer(halcyon_symbios_device_t *device, unsigned char command,
                                     const unsigned char *data, size_t size, unsigned char *answer,
                                     size_t expected, size_t *actual, unsigned int *nak)
{
    qv_context_t *context = device->context;
    // Reset first, so a failed send leaves *nak at 0.
    if (nak != nullptr)
        *nak = 0;

    qv_status_t status = halcyon_symbios_send(device, command, data, size);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the command.");
        return status;
    }

    size_t length = 0;
    unsigned int code = 0;
    // expected serves as the capacity, so a longer answer already fails in recv; the exact-length
    // check below only catches shorter ones.
    status = halcyon_symbios_recv(device, command, answer, expected, &length, &code);
    // The code is passed on even on failure, so the caller can tell a "not available" NAK from
    // other errors.
    if (nak != nullptr)
        *nak = code;
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the answer.");
        return status;
    }

    // With actual given, any length up to expected passes; the status read relies on this for its
    // 20 to 36 bytes.
    if (actual != nullptr) {
        *actual = length;
    } else if (length != expected) {
        QV_ERROR(context, "Unexpected packet length (%u).", static_cast<unsigned int>(length));
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

// Asks for a logbook or dive with request (and its data) and takes the
// announced number of bytes as a stream of acknowledged blocks of
// block_command into output. Progress runs from its current value by
// PROGRESS_UNIT over the transfer. A NAK answer to the request leaves its
// code in *nak.
qv_status_t halcyon_symbios_download(halcyon_symbios_device_t *device, qv_event_progress_t *progress,
                                     unsigned char request, const unsigned char *data, size_t size,
                                     unsigned char block_command, qv_buffer_t *output, unsigned int *nak)
{
    qv_device_t *abstract = device;
    qv_context_t *context = device->context;

    // The request answer must be exactly 4 bytes: the little-endian total that follows as blocks.
    std::array<unsigned char, 4> answer{};
    qv_status_t status =
        halcyon_symbios_transfer(device, request, data, size, answer.data(), answer.size(), nullptr, nak);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to request the data.");
        return status;
    }
    const unsigned int total = qv_array_uint32_le(answer.data());

    // The clear matters because foreach reuses one buffer for every dive; the reserve is capped
    // and the buffer grows past it on append.
    if (!qv_buffer_clear(output) || !qv_buffer_reserve(output, std::min<size_t>(total, RESERVE_MAX))) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    // The base is taken before the stream, so progress runs from base to base + PROGRESS_UNIT.
    const unsigned int base = progress->current;

    // The block command is sent once; each later block is prompted by the ACK of the one before.
    status = halcyon_symbios_send(device, block_command, nullptr, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the command.");
        return status;
    }

    unsigned int expected = 1;
    uint64_t received = 0;
    for (;;) {
        std::array<unsigned char, HALCYON_SYMBIOS_BLOCK_MAX> block{};
        size_t length = 0;
        unsigned int code = 0;
        // Only protocol errors (bad length, CRC, command byte or a NAK) are retried, each after
        // sending CMD_NAK; timeouts and I/O errors leave at once.
        unsigned int attempt = 1;
        for (;;) {
            status = halcyon_symbios_recv(device, block_command, block.data(), block.size(), &length, &code);
            if (status != QV_STATUS_PROTOCOL)
                break;
            if (attempt >= MAX_RETRIES) {
                QV_ERROR(context, "Reached the maximum number of retries.");
                return QV_STATUS_PROTOCOL;
            }
            attempt++;
            status = halcyon_symbios_send(device, CMD_NAK, nullptr, 0);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(context, "Failed to send the NAK.");
                return status;
            }
        }
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the answer.");
            return status;
        }

        // A block needs its 2-byte header; a header-only block carries no data.
        if (length < 2) {
            QV_ERROR(context, "Unexpected block length (%u).", static_cast<unsigned int>(length));
            return QV_STATUS_PROTOCOL;
        }
        // The sequence must match exactly; a repeated or skipped block ends the download instead
        // of being dropped or filled in.
        const unsigned int header = qv_array_uint16_le(block.data());
        const unsigned int sequence = header & (SEQUENCE_MODULO - 1);
        if (sequence != expected) {
            QV_ERROR(context, "Unexpected block sequence number (%04x %04x).", sequence, expected);
            return QV_STATUS_PROTOCOL;
        }

        // received is 64-bit, so the sum cannot wrap before it is compared with the 32-bit total.
        const size_t nbytes = length - 2;
        received += nbytes;
        // More data than announced can never end well: stop at once rather
        // than keep taking blocks from a device that does not stop.
        if (received > total) {
            QV_ERROR(context, "Unexpected data length (%llu %u).", static_cast<unsigned long long>(received),
                     total);
            return QV_STATUS_PROTOCOL;
        }
        if (!qv_buffer_append(output, block.data() + 2, nbytes)) {
            QV_ERROR(context, "Failed to allocate memory.");
            return QV_STATUS_NOMEMORY;
        }
        expected = (expected + 1) % SEQUENCE_MODULO;

        // An announced size of 0 has nothing to count: the transfer shows
        // as complete.
        progress->current =
            base + (total == 0 ? PROGRESS_UNIT : static_cast<unsigned int>(received * PROGRESS_UNIT / total));
        // Example: base 1000, total 2000, received 500 gives current 1250; the block that
        // completes the total gives 2000.
        qv_device_event(abstract, QV_EVENT_PROGRESS, progress);

        // The ACK goes out before the last-block check, so the device gets its ACK even when the
        // total then turns out short.
        status = halcyon_symbios_send(device, CMD_ACK, nullptr, 0);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to send the ACK.");
            return status;
        }

        // More data than announced was caught above; here a last block with less than the total
        // fails.
        if (header & LAST_BLOCK) {
            if (received != total) {
                QV_ERROR(context, "Unexpected data length (%u %u).", static_cast<unsigned int>(received), total);
                return QV_STATUS_PROTOCOL;
            }
            return QV_STATUS_SUCCESS;
        }
    }
}

} // namespace

// The same CRC is used both ways: over the data when sending, over the ACK/NAK byte and payload
// when receiving.
unsigned char halcyon_symbios_crc(const unsigned char *data, size_t size)
{
    return qv_checksum_crc8(data, size, 0x00, 0x00);
}

qv_status_t halcyon_symbios_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    // *out is cleared first, so every failure leaves it nullptr.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // release() hands the device to *out only once every step succeeded; the early returns before
    // it don't set *out.
    qv_device_ptr<halcyon_symbios_device_t> device(
        qv_device_allocate<halcyon_symbios_device_t>(context, &halcyon_symbios_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    // The timeout applies to every read that follows; the purge then drops pending bytes in both
    // directions before the first command.
    qv_status_t status = qv_iostream_set_timeout(stream, 3000);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to set the timeout.");
        return status;
    }
    qv_iostream_purge(stream, QV_DIRECTION_ALL);

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t halcyon_symbios_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                   unsigned int size)
{
    halcyon_symbios_device_t *device = symbios(abstract);
    // Size 0 clears the fingerprint, so foreach then downloads every logbook entry.
    if (size == 0) {
        device->fingerprint = 0;
        device->fingerprint_set = false;
        return QV_STATUS_SUCCESS;
    }
    // The same four bytes of each entry are read little-endian for comparison, so only equality of
    // the bytes matters.
    if (size != HALCYON_SYMBIOS_FINGERPRINT_SIZE || data == nullptr)
        return QV_STATUS_INVALIDARGS;
    device->fingerprint = qv_array_uint32_le(data);
    device->fingerprint_set = true;
    return QV_STATUS_SUCCESS;
}

// The end of a download without dives: everything is done.
qv_status_t halcyon_symbios_finish(qv_device_t *abstract, qv_event_progress_t *progress)
{
    // Sets current and maximum both to PROGRESS_UNIT, so a bar holding only the logbook unit shows
    // complete.
    progress->current = PROGRESS_UNIT;
    progress->maximum = PROGRESS_UNIT;
    qv_device_event(abstract, QV_EVENT_PROGRESS, progress);
    return QV_STATUS_SUCCESS;
}

qv_status_t halcyon_symbios_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    halcyon_symbios_device_t *device = symbios(abstract);
    qv_context_t *context = abstract->context;

    // The maximum stays unknown until the logbook gives the number of new dives.
    qv_event_progress_t progress = {0, 0xFFFFFFFF};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    std::array<unsigned char, STATUS_MAX> version{};
    size_t length = 0;
    qv_status_t status = halcyon_symbios_transfer(device, CMD_STATUS, nullptr, 0, version.data(), version.size(),
                                                  &length, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the device status.");
        return status;
    }
    if (length < STATUS_MIN) {
        QV_ERROR(context, "Unexpected packet length (%u).", static_cast<unsigned int>(length));
        return QV_STATUS_PROTOCOL;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Version", version.data(), length);

    qv_event_vendor_t vendor = {version.data(), static_cast<unsigned int>(length)};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);

    qv_event_devinfo_t devinfo = {};
    // Serial is bytes 0 to 3 little-endian and model is byte 5. Firmware is bytes 16 to 18
    // big-endian, so version 1.2.3 reads as 0x010203.
    devinfo.model = version[5];
    devinfo.firmware = qv_array_uint24_be(version.data() + 16);
    devinfo.serial = qv_array_uint32_le(version.data());
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);
    QV_DEBUG(context,
             "Device: model=%u, serial=%u, firmware=%u.%u.%u, hw=%u, bt=%u.%u, battery=%u, pressure=%u, "
             "errorbits=%u",
             version[5], qv_array_uint32_le(version.data()), version[16], version[17], version[18], version[4],
             version[6], version[7], qv_array_uint16_le(version.data() + 8),
             qv_array_uint16_le(version.data() + 10), qv_array_uint32_le(version.data() + 12));

    // Both buffers are reused; each download clears its output before filling it.
    qv_buffer_ptr logbook(qv_buffer_new(0));
    qv_buffer_ptr dive(qv_buffer_new(0));
    if (logbook == nullptr || dive == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    unsigned int nak = 0;
    status = halcyon_symbios_download(device, &progress, CMD_LOGBOOK, nullptr, 0, CMD_LOGBOOK_BLOCKS,
                                      logbook.get(), &nak);
    if (status != QV_STATUS_SUCCESS) {
        // An unavailable logbook ends foreach with success and a full bar; any other failure
        // returns its status.
        if (nak == NAK_NOT_AVAILABLE) {
            QV_WARNING(context, "Logbook not available!");
            return halcyon_symbios_finish(abstract, &progress);
        }
        QV_ERROR(context, "Failed to download the logbook.");
        return status;
    }
    const unsigned char *entries = qv_buffer_get_data(logbook.get());
    const size_t size = qv_buffer_get_size(logbook.get());
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Logbook", entries, size);

    // Entries are aligned to the end of the logbook: with size 3*E+2, entry 0 starts at 2E+2 and
    // the first 2 bytes are never read.
    if (size < HALCYON_SYMBIOS_ENTRY_SIZE)
        return halcyon_symbios_finish(abstract, &progress);

    // Entry i counts from the newest (the last in the logbook).
    const size_t count = size / HALCYON_SYMBIOS_ENTRY_SIZE;
    auto entry = [&](size_t i) { return entries + size - (i + 1) * HALCYON_SYMBIOS_ENTRY_SIZE; };

    // The scan runs from the newest entry and stops at the first fingerprint match. Example: count
    // 5 with a match at i=2 gives nnew 2, so entries 0 and 1 are downloaded. With no fingerprint
    // or no match, all are taken.
    size_t nnew = count;
    for (size_t i = 0; i < count; i++) {
        if (device->fingerprint_set &&
            qv_array_uint32_le(entry(i) + HALCYON_SYMBIOS_ENTRY_FINGERPRINT) == device->fingerprint) {
            nnew = i;
            break;
        }
    }
    // The logbook counts as the first unit. Example: nnew 2 gives a maximum of 3000.
    progress.current = PROGRESS_UNIT;
    progress.maximum = static_cast<unsigned int>((nnew + 1) * PROGRESS_UNIT);
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // done is the end of the current dive's unit: 2000 for the first, since its download starts at
    // the 1000 left by the logbook.
    unsigned int done = 2 * PROGRESS_UNIT;
    for (size_t i = 0; i < nnew; i++) {
        const unsigned char *e = entry(i);
        const unsigned char *number = e + HALCYON_SYMBIOS_ENTRY_NUMBER;
        // The dive is requested by the entry's 2-byte number; the download starts from
        // progress.current, which each earlier dive left at its end.
        status = halcyon_symbios_download(device, &progress, CMD_DIVE, number, 2, CMD_DIVE_BLOCKS, dive.get(),
                                          &nak);
        if (status != QV_STATUS_SUCCESS) {
            // A skipped dive moves the bar to the end of its unit, so the next download starts
            // where it would have.
            if (nak == NAK_NOT_AVAILABLE) {
                QV_WARNING(context, "Dive #%u not available!", qv_array_uint16_le(number));
                progress.current = done;
                qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
                done += PROGRESS_UNIT;
                continue;
            }
            QV_ERROR(context, "Failed to download the dive.");
            return status;
        }
        // The last block brought the progress to the end of this dive.
        done += PROGRESS_UNIT;

        // Dives reach the callback newest first, each with its entry's 4 fingerprint bytes. A
        // false return stops the download and still counts as success.
        if (!callback(qv_buffer_get_data(dive.get()), static_cast<unsigned int>(qv_buffer_get_size(dive.get())),
                      e + HALCYON_SYMBIOS_ENTRY_FINGERPRINT, HALCYON_SYMBIOS_FINGERPRINT_SIZE, userdata))
            return QV_STATUS_SUCCESS;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t halcyon_symbios_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    halcyon_symbios_device_t *device = symbios(abstract);

    // The device keeps the year as one byte counted from 2000: a year it
    // cannot hold is refused rather than set as some other year.
    if (datetime->year < 2000 || datetime->year > 2255) {
        QV_ERROR(abstract->context, "Invalid date/time value specified.");
        return QV_STATUS_INVALIDARGS;
    }
    // The six bytes are the year offset, then month, day, hour, minute and second, each cast to
    // one byte.
    const unsigned char request[] = {
        static_cast<unsigned char>(datetime->year - 2000), static_cast<unsigned char>(datetime->month),
        static_cast<unsigned char>(datetime->day),         static_cast<unsigned char>(datetime->hour),
        static_cast<unsigned char>(datetime->minute),      static_cast<unsigned char>(datetime->second),
    };
    // expected 0 means the set-time ACK must carry an empty payload; any payload fails in recv.
    std::array<unsigned char, 1> answer{};
    qv_status_t status =
        halcyon_symbios_transfer(device, CMD_SETTIME, request, sizeof(request), answer.data(), 0, nullptr, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to set the time.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace
