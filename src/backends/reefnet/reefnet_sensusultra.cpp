/*
 * Drives a device over a byte stream in which the device sends a prompt byte before each byte the
 * host writes, and sends back packets checked by CRC. Every operation starts with
 * reefnet_sensusultra_handshake, which purges the stream, stores the device's handshake packet and
 * sends a two-byte command. Pages then follow through reefnet_sensusultra_page, and each is
 * answered with ACCEPT, or with REJECT after a bad checksum. dump copies the pages into a buffer
 * from its end backwards. foreach copies them into a private image and passes each new page to
 * dive_cutter, which cuts dive records and calls the callback until it meets a timestamp at or
 * below the fingerprint, an erased page, the callback's stop or the last page.
 */
#include "backends/reefnet/reefnet_sensusultra.h"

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

// Commands: the low byte, then always 0xB4.
constexpr unsigned char CMD_READ_MEMORY = 0x21;
constexpr unsigned char CMD_READ_USER = 0x20;
constexpr unsigned char CMD_WRITE_USER = 0x30;
constexpr unsigned char CMD_INTERVAL = 0x10;
constexpr unsigned char CMD_THRESHOLD = 0x11;
constexpr unsigned char CMD_ENDCOUNT = 0x12;
constexpr unsigned char CMD_AVERAGING = 0x13;
constexpr unsigned char CMD_SENSE = 0x40;
// Every command goes out as its own byte and then this one, and each of the two waits for its own
// prompt (see reefnet_sensusultra_handshake).
constexpr unsigned char CMD_SECOND = 0xB4;

// PROMPT and ACCEPT share a value but play different parts: PROMPT is read from the device, while
// ACCEPT is written in answer to a page.
constexpr unsigned char PROMPT = 0xA5;
constexpr unsigned char ACCEPT = 0xA5; // page received, the next one please
constexpr unsigned char REJECT = 0x00; // the same page again

// Packets from the device: the data, then a CRC-16 (LE) over the data after
// the header.
constexpr size_t PACKET_HANDSHAKE = 26;
// The page number (2 bytes), the page data, then the CRC: 2 + 512 + 2 = 516 bytes. With
// PAGE_HEADER passed as the header, only the 512 data bytes are covered by the CRC.
constexpr size_t PACKET_PAGE = 2 + REEFNET_SENSUSULTRA_PAGE_SIZE + 2;
// Sense packets are read with header 0, so their CRC covers bytes 0 to 5.
constexpr size_t PACKET_SENSE = 8;
constexpr size_t PAGE_HEADER = 2; // the page number

// Shared by the handshake and page retries: the third failure is returned to the caller.
constexpr unsigned int ATTEMPTS = 3;

// Dive records: four zero bytes, the timestamp at 4, 16 header bytes, then
// 4-byte samples up to the footer of four 0xFF bytes.
constexpr size_t HEADER_MARK = 4;
constexpr size_t HEADER_SIZE = 16;
constexpr size_t OFFSET_TIMESTAMP = 4;
constexpr unsigned char FOOTER[] = {0xFF, 0xFF, 0xFF, 0xFF};
// Bytes of the newer data searched again with a new page: a run of four
// zero bytes that starts in the new page ends at most 3 bytes into them.
constexpr size_t OVERLAP = HEADER_MARK - 1;

// Adds the last handshake packet to the common device state. It is zero-filled until a handshake
// packet is first received, and every later one overwrites it.
struct reefnet_sensusultra_device_t : reefnet_common_device_t {
    std::array<unsigned char, REEFNET_SENSUSULTRA_HANDSHAKE_SIZE> handshake{};
};

qv_status_t reefnet_sensusultra_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t reefnet_sensusultra_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback,
                                               void *userdata);

const qv_device_vtable_t reefnet_sensusultra_device_vtable = {
    sizeof(reefnet_sensusultra_device_t),
    QV_FAMILY_REEFNET_SENSUSULTRA,
    reefnet_common_device_set_fingerprint, // set_fingerprint
    nullptr,                               // read
    nullptr,                               // write
    reefnet_sensusultra_device_dump,       // dump
    reefnet_sensusultra_device_foreach,    // foreach
    nullptr,                               // timesync
    nullptr,                               // close
};

// Unchecked downcast: the public entry points below call it only after qv_device_isinstance has
// succeeded.
reefnet_sensusultra_device_t *ultra(qv_device_t *abstract)
{
    return static_cast<reefnet_sensusultra_device_t *>(abstract);
}

unsigned int crc16(const unsigned char *data, size_t size)
{
    // CRC-16 CCITT with the arguments 0xFFFF and 0x0000. It is used for every received packet and
    // for the user-area checksum the host sends.
    return qv_checksum_crc16_ccitt(data, size, 0xFFFF, 0x0000);
}

// Receives a packet of size bytes whose CRC covers the bytes after the
// first header bytes.
qv_status_t reefnet_sensusultra_packet(reefnet_sensusultra_device_t *device, unsigned char *data, size_t size,
                                       size_t header)
{
    // Checked before every packet read, so a cancel takes effect between pages and between
    // handshake attempts. The retry loops pass QV_STATUS_CANCELLED straight up.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    qv_status_t status = qv_iostream_read(device->iostream, data, size, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the packet.");
        return status;
    }

    // The CRC sits in the last two bytes, little-endian, and covers data[header] up to them, so
    // size must be at least header + 2. For a page, header 2 skips the page number.
    if (qv_array_uint16_le(data + size - 2) != crc16(data + header, size - header - 2)) {
        QV_ERROR(device->context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

// Sends one byte once the device has prompted for it.
qv_status_t reefnet_sensusultra_send_uchar(reefnet_sensusultra_device_t *device, unsigned char value)
{
    unsigned char prompt = 0;
    // A prompt must come before every host byte; any other byte, including one left over in the
    // stream, is a protocol error.
    qv_status_t status = qv_iostream_read(device->iostream, &prompt, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the prompt byte");
        return status;
    }
    if (prompt != PROMPT) {
        QV_ERROR(device->context, "Unexpected answer data.");
        return QV_STATUS_PROTOCOL;
    }

    status = qv_iostream_write(device->iostream, &value, 1, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the value.");
    return status;
}

qv_status_t reefnet_sensusultra_send_ushort(reefnet_sensusultra_device_t *device, unsigned int value)
{
    // Low byte first, each behind its own prompt: 300 (0x012C) goes out as 0x2C, then 0x01.
    qv_status_t status = reefnet_sensusultra_send_uchar(device, static_cast<unsigned char>(value & 0xFF));
    if (status != QV_STATUS_SUCCESS)
        return status;
    return reefnet_sensusultra_send_uchar(device, static_cast<unsigned char>((value >> 8) & 0xFF));
}

// Receives page number k, asking for it again after a damaged packet.
qv_status_t reefnet_sensusultra_page(reefnet_sensusultra_device_t *device, unsigned char *packet, unsigned int k)
{
    // Only checksum failures (QV_STATUS_PROTOCOL) are retried, with REJECT asking for the same
    // page again. Timeouts, cancels and I/O errors return at once, and the third bad checksum ends
    // with QV_STATUS_PROTOCOL.
    for (unsigned int attempt = 1;; ++attempt) {
        qv_status_t status = reefnet_sensusultra_packet(device, packet, PACKET_PAGE, PAGE_HEADER);
        if (status == QV_STATUS_SUCCESS)
            break;
        if (status != QV_STATUS_PROTOCOL)
            return status;
        if (attempt == ATTEMPTS)
            return QV_STATUS_PROTOCOL;

        status = reefnet_sensusultra_send_uchar(device, REJECT);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }

    // The page number is checked only after a good CRC and is never retried. Pages must arrive
    // numbered 0, 1, 2 and so on, matching the caller's k.
    if (qv_array_uint16_le(packet) != k) {
        QV_ERROR(device->context, "Unexpected page number.");
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

// Takes the device's handshake packet and sends the command after it.
qv_status_t reefnet_sensusultra_handshake(reefnet_sensusultra_device_t *device, unsigned char command)
{
    // Drops bytes left in the stream so that the first read starts on a fresh handshake packet.
    qv_iostream_purge(device->iostream, QV_DIRECTION_ALL);

    for (unsigned int attempt = 1;; ++attempt) {
        unsigned char packet[PACKET_HANDSHAKE] = {};
        // With header 0, the CRC covers bytes 0 to 23 of the 26-byte packet.
        qv_status_t status = reefnet_sensusultra_packet(device, packet, sizeof(packet), 0);
        if (status == QV_STATUS_SUCCESS) {
            QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "Handshake", packet, REEFNET_SENSUSULTRA_HANDSHAKE_SIZE);
            // Stored before the command is sent, so get_handshake returns this packet even if
            // sending the command then fails.
            std::memcpy(device->handshake.data(), packet, REEFNET_SENSUSULTRA_HANDSHAKE_SIZE);
            // The values are read from the packet as it came: a 32-bit value at offset 4, bytes 1
            // and 0, and a 16-bit value at offset 2, all little-endian.
            reefnet_common_device_handshake_events(device, qv_array_uint32_le(packet + 4), packet[1], packet[0],
                                                   qv_array_uint16_le(packet + 2), device->handshake.data(),
                                                   REEFNET_SENSUSULTRA_HANDSHAKE_SIZE);

            // The command byte and CMD_SECOND each wait for their own prompt.
            status = reefnet_sensusultra_send_uchar(device, command);
            if (status == QV_STATUS_SUCCESS)
                status = reefnet_sensusultra_send_uchar(device, CMD_SECOND);
            if (status == QV_STATUS_SUCCESS)
                return QV_STATUS_SUCCESS;
        }

        // Timeouts and protocol errors from the packet or either send are retried up to ATTEMPTS
        // times. Any other status, or the third failure, is returned as it is.
        if ((status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL) || attempt == ATTEMPTS)
            return status;

        // The device repeats its handshake: start afresh with the next one.
        qv_iostream_sleep(device->iostream, 250);
        // Bytes that arrived during the 250 ms pause are discarded too, so the retry reads only
        // what comes after it.
        qv_iostream_purge(device->iostream, QV_DIRECTION_ALL);
    }
}

// The dive search over the pages received so far. Positions are offsets in
// the whole memory image, which fills from its end as the pages arrive, so
// that they do not move when an older page comes in front.
class dive_cutter {
public:
    // image is the caller's full-size image, which the caller fills page by page. The cutter only
    // reads it and does not own it.
    dive_cutter(reefnet_sensusultra_device_t *device, const unsigned char *image, qv_dive_callback_t callback,
                void *userdata)
        : device_(device), image_(image), callback_(callback), userdata_(userdata)
    {
    }

    // Searches the page that now begins the received data at begin (more:
    // older pages may still come). Returns false when the download ends
    // here (a known dive, or the callback asked to stop).
    bool page(size_t begin, bool more)
    {
        // newer is where the data from earlier calls starts. For the first page, begin is
        // MEMORY_SIZE - 512 and newer is MEMORY_SIZE.
        const size_t newer = begin + REEFNET_SENSUSULTRA_PAGE_SIZE;
        // A run left for this page starts right at the newer data.
        const size_t overlap = deferred_ ? HEADER_MARK : OVERLAP;
        // Bytes above newer were searched before, so only the first 3 of them (4 for a deferred
        // run) are searched again, never past unparsed_ or the image end. For the first page,
        // limit = min(MEMORY_SIZE, MEMORY_SIZE + 3, MEMORY_SIZE) = MEMORY_SIZE.
        size_t limit = std::min(unparsed_, std::min(newer + overlap, REEFNET_SENSUSULTRA_MEMORY_SIZE));
        // Cleared here and set again only if this call defers once more.
        deferred_ = false;

        // Each pass cuts at most one record, working from newer data to older, then lowers limit
        // to that record's header; fewer than 4 bytes left cannot hold a run.
        while (limit - begin >= HEADER_MARK) {
            // The last run of four zero bytes, extended backwards.
            size_t run = limit - HEADER_MARK + 1;
            bool found = false;
            // Tries start positions from limit - 4 down to begin, so the run found is the latest
            // one that lies wholly below limit.
            while (run-- > begin) {
                if (qv_array_isequal(image_ + run, HEADER_MARK, 0x00)) {
                    found = true;
                    break;
                }
            }
            if (!found)
                return true;
            size_t header = run;
            // A longer zero run puts the header at its first zero: six zero bytes start the header
            // two bytes before the four-byte run found.
            while (header > begin && image_[header - 1] == 0x00)
                header--;

            // The zero bytes reach the oldest byte received: the header may
            // begin in the older page, whose end the run continues. Cut it
            // once that page is here.
            if (header == begin && more) {
                deferred_ = true;
                return true;
            }

            // Requires at least HEADER_SIZE bytes between the header and unparsed_, the start of
            // the record cut last, before it looks for a footer past the header.
            if (unparsed_ - header > HEADER_SIZE - 1) {
                // The footer is searched only up to unparsed_, so a record cannot reach into the
                // next one. Without a footer no dive is reported, but the bytes from header up
                // still count as cut.
                const unsigned char *footer = qv_array_search_forward(
                    image_ + header + HEADER_SIZE, unparsed_ - header - HEADER_SIZE, FOOTER, sizeof(FOOTER));
                if (footer != nullptr) {
                    const unsigned char *dive = image_ + header;
                    const unsigned int timestamp = qv_array_uint32_le(dive + OFFSET_TIMESTAMP);
                    // Dives are found newest first, so the first timestamp at or below the
                    // fingerprint ends the download and no older record is cut.
                    if (timestamp <= device_->fingerprint)
                        return false;
                    // The length includes the footer: a header at 1000 and a footer at 1100 give
                    // 104 bytes.
                    const size_t length = static_cast<size_t>(footer - dive) + sizeof(FOOTER);
                    // The fingerprint passed is the 4 timestamp bytes at OFFSET_TIMESTAMP. A false
                    // return from the callback stops the download.
                    if (!callback_(dive, static_cast<unsigned int>(length), dive + OFFSET_TIMESTAMP,
                                   REEFNET_FINGERPRINT_SIZE, userdata_))
                        return false;
                }
            }

            // Everything from header up is now done, and later searches stay below it.
            unparsed_ = header;
            limit = header;
        }
        return true;
    }

    // An erased page ends the memory in use: a run left for later begins
    // right where the erased page ends.
    bool finish(size_t begin) { return deferred_ ? page(begin, false) : true; }

private:
    reefnet_sensusultra_device_t *device_;
    const unsigned char *image_;
    qv_dive_callback_t callback_;
    void *userdata_;
    // Only ever lowered, each time to the header of the region just cut.
    size_t unparsed_ = REEFNET_SENSUSULTRA_MEMORY_SIZE; // end of the data not yet cut
    bool deferred_ = false; // a run at the start of the last page waits for the older one
};

} // namespace

// *out receives the device only after setup succeeds, through release(); on every failure it stays
// nullptr.
qv_status_t reefnet_sensusultra_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<reefnet_sensusultra_device_t> device(
        qv_device_allocate<reefnet_sensusultra_device_t>(context, &reefnet_sensusultra_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    // The common setup runs at 115200 baud; its failing status is returned and the device is not
    // handed out.
    qv_status_t status = reefnet_common_device_setup(context, stream, 115200);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

// Copies the packet stored by the last handshake read, which is all zeros if no handshake packet
// has been received yet. Only the first HANDSHAKE_SIZE bytes of data are written.
qv_status_t reefnet_sensusultra_device_get_handshake(qv_device_t *abstract, unsigned char data[],
                                                     unsigned int size)
{
    if (!qv_device_isinstance(abstract, &reefnet_sensusultra_device_vtable))
        return QV_STATUS_INVALIDARGS;
    if (data == nullptr || size < REEFNET_SENSUSULTRA_HANDSHAKE_SIZE) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_INVALIDARGS;
    }
    std::memcpy(data, ultra(abstract)->handshake.data(), REEFNET_SENSUSULTRA_HANDSHAKE_SIZE);
    return QV_STATUS_SUCCESS;
}

// Reads USER_PAGES pages numbered from 0 and places page k at k * 512 in data (page 3 lands at
// 1536). A failure part-way leaves the earlier pages already written.
qv_status_t reefnet_sensusultra_device_read_user(qv_device_t *abstract, unsigned char data[], unsigned int size)
{
    if (!qv_device_isinstance(abstract, &reefnet_sensusultra_device_vtable))
        return QV_STATUS_INVALIDARGS;
    if (data == nullptr || size < REEFNET_SENSUSULTRA_USER_SIZE) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_INVALIDARGS;
    }
    reefnet_sensusultra_device_t *device = ultra(abstract);

    qv_status_t status = reefnet_sensusultra_handshake(device, CMD_READ_USER);
    if (status != QV_STATUS_SUCCESS)
        return status;

    unsigned char packet[PACKET_PAGE] = {};
    for (unsigned int k = 0; k < REEFNET_SENSUSULTRA_USER_PAGES; ++k) {
        status = reefnet_sensusultra_page(device, packet, k);
        if (status != QV_STATUS_SUCCESS)
            return status;
        std::memcpy(data + size_t{k} * REEFNET_SENSUSULTRA_PAGE_SIZE, packet + PAGE_HEADER,
                    REEFNET_SENSUSULTRA_PAGE_SIZE);
        // ACCEPT moves the device on to the next page; it is sent only after the page has been
        // copied.
        status = reefnet_sensusultra_send_uchar(device, ACCEPT);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_sensusultra_device_write_user(qv_device_t *abstract, const unsigned char data[],
                                                  unsigned int size)
{
    if (!qv_device_isinstance(abstract, &reefnet_sensusultra_device_vtable))
        return QV_STATUS_INVALIDARGS;
    if (data == nullptr || size < REEFNET_SENSUSULTRA_USER_SIZE) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_INVALIDARGS;
    }
    reefnet_sensusultra_device_t *device = ultra(abstract);

    // The total counts the user bytes plus the two CRC bytes, and progress rises by one for each
    // byte sent.
    qv_event_progress_t progress = {0, REEFNET_SENSUSULTRA_USER_SIZE + 2};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_status_t status = reefnet_sensusultra_handshake(device, CMD_WRITE_USER);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Each byte waits for its own prompt, so a failure part-way returns after only the bytes sent
    // so far.
    for (unsigned int i = 0; i < REEFNET_SENSUSULTRA_USER_SIZE; ++i) {
        status = reefnet_sensusultra_send_uchar(device, data[i]);
        if (status != QV_STATUS_SUCCESS)
            return status;
        progress.current += 1;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }

    // The CRC over the whole user area goes last, low byte first. No answer from the device is
    // read after it.
    status = reefnet_sensusultra_send_ushort(device, crc16(data, REEFNET_SENSUSULTRA_USER_SIZE));
    if (status != QV_STATUS_SUCCESS)
        return status;
    progress.current += 2;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    return QV_STATUS_SUCCESS;
}

qv_status_t reefnet_sensusultra_device_write_parameter(qv_device_t *abstract,
                                                       reefnet_sensusultra_parameter_t parameter, unsigned int value)
{
    if (!qv_device_isinstance(abstract, &reefnet_sensusultra_device_vtable))
        return QV_STATUS_INVALIDARGS;

    unsigned char command = 0;
    // Unknown parameters are refused before any I/O.
    switch (parameter) {
    case REEFNET_SENSUSULTRA_PARAMETER_INTERVAL:
        command = CMD_INTERVAL;
        break;
    case REEFNET_SENSUSULTRA_PARAMETER_THRESHOLD:
        command = CMD_THRESHOLD;
        break;
    case REEFNET_SENSUSULTRA_PARAMETER_ENDCOUNT:
        command = CMD_ENDCOUNT;
        break;
    case REEFNET_SENSUSULTRA_PARAMETER_AVERAGING:
        command = CMD_AVERAGING;
        break;
    default:
        return QV_STATUS_INVALIDARGS;
    }

    // Averaging accepts only 1, 2 or 4. The other parameters accept any value that fits the 16-bit
    // send, 1 to 65535.
    if (parameter == REEFNET_SENSUSULTRA_PARAMETER_AVERAGING) {
        if (value != 1 && value != 2 && value != 4)
            return QV_STATUS_INVALIDARGS;
    } else if (value < 1 || value > 65535) {
        return QV_STATUS_INVALIDARGS;
    }

    reefnet_sensusultra_device_t *device = ultra(abstract);
    qv_status_t status = reefnet_sensusultra_handshake(device, command);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // The value follows the command as two prompted bytes, low byte first.
    return reefnet_sensusultra_send_ushort(device, value);
}

qv_status_t reefnet_sensusultra_device_sense(qv_device_t *abstract, unsigned char data[], unsigned int size)
{
    if (!qv_device_isinstance(abstract, &reefnet_sensusultra_device_vtable))
        return QV_STATUS_INVALIDARGS;
    if (data == nullptr || size < REEFNET_SENSUSULTRA_SENSE_SIZE) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_INVALIDARGS;
    }
    reefnet_sensusultra_device_t *device = ultra(abstract);

    qv_status_t status = reefnet_sensusultra_handshake(device, CMD_SENSE);
    if (status != QV_STATUS_SUCCESS)
        return status;

    unsigned char packet[PACKET_SENSE] = {};
    // The 8-byte answer follows the command directly. Only SENSE_SIZE bytes of it are copied out.
    status = reefnet_sensusultra_packet(device, packet, sizeof(packet), 0);
    if (status != QV_STATUS_SUCCESS)
        return status;
    std::memcpy(data, packet, REEFNET_SENSUSULTRA_SENSE_SIZE);
    return QV_STATUS_SUCCESS;
}

namespace {

// Unlike foreach, it reads every page, cuts no dives and checks no fingerprint.
qv_status_t reefnet_sensusultra_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    reefnet_sensusultra_device_t *device = ultra(abstract);

    // The pages arrive newest first: each goes in front of the ones before,
    // so that the image ends up in memory order.
    if (!qv_buffer_resize(buffer, REEFNET_SENSUSULTRA_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    unsigned char *image = qv_buffer_get_data(buffer);

    qv_event_progress_t progress = {0, static_cast<unsigned int>(REEFNET_SENSUSULTRA_MEMORY_SIZE)};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // A failed handshake empties the buffer, since no page has been received.
    qv_status_t status = reefnet_sensusultra_handshake(device, CMD_READ_MEMORY);
    if (status != QV_STATUS_SUCCESS) {
        qv_buffer_clear(buffer);
        return status;
    }

    unsigned char packet[PACKET_PAGE] = {};
    for (unsigned int k = 0; k < REEFNET_SENSUSULTRA_MEMORY_PAGES; ++k) {
        status = reefnet_sensusultra_page(device, packet, k);
        if (status == QV_STATUS_SUCCESS) {
            progress.current += REEFNET_SENSUSULTRA_PAGE_SIZE;
            qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
            // Page k lands k + 1 pages before the end: page 0 at MEMORY_SIZE - 512, page 1 at
            // MEMORY_SIZE - 1024.
            const size_t offset = REEFNET_SENSUSULTRA_MEMORY_SIZE - size_t{k + 1} * REEFNET_SENSUSULTRA_PAGE_SIZE;
            std::memcpy(image + offset, packet + PAGE_HEADER, REEFNET_SENSUSULTRA_PAGE_SIZE);
            status = reefnet_sensusultra_send_uchar(device, ACCEPT);
        }
        // With k pages stored, the slice keeps the last k * 512 bytes; after a failure on page 2,
        // that is the last 1024 bytes. Page k is dropped even when only its ACCEPT failed.
        if (status != QV_STATUS_SUCCESS) {
            // Nothing but the pages received stays in the buffer.
            qv_buffer_slice(buffer, REEFNET_SENSUSULTRA_MEMORY_SIZE - size_t{k} * REEFNET_SENSUSULTRA_PAGE_SIZE,
                            size_t{k} * REEFNET_SENSUSULTRA_PAGE_SIZE);
            return status;
        }
    }
    return QV_STATUS_SUCCESS;
}

// Uses its own heap image rather than a buffer, so the caller receives only the records passed to
// the callback.
qv_status_t reefnet_sensusultra_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    reefnet_sensusultra_device_t *device = ultra(abstract);

    std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[REEFNET_SENSUSULTRA_MEMORY_SIZE]);
    if (image == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_event_progress_t progress = {0, static_cast<unsigned int>(REEFNET_SENSUSULTRA_MEMORY_SIZE)};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_status_t status = reefnet_sensusultra_handshake(device, CMD_READ_MEMORY);
    if (status != QV_STATUS_SUCCESS)
        return status;

    dive_cutter cutter(device, image.get(), callback, userdata);
    unsigned char packet[PACKET_PAGE] = {};
    for (unsigned int k = 0; k < REEFNET_SENSUSULTRA_MEMORY_PAGES; ++k) {
        status = reefnet_sensusultra_page(device, packet, k);
        if (status != QV_STATUS_SUCCESS)
            return status;

        progress.current += REEFNET_SENSUSULTRA_PAGE_SIZE;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

        // Same placement as in dump: page k starts at MEMORY_SIZE - (k + 1) * 512.
        const size_t begin = REEFNET_SENSUSULTRA_MEMORY_SIZE - size_t{k + 1} * REEFNET_SENSUSULTRA_PAGE_SIZE;
        const unsigned char *data = packet + PAGE_HEADER;
        // An all-0xFF page after the first ends the memory in use. Any deferred run is cut against
        // the data already received, and the loop ends without sending ACCEPT. Page 0 is never
        // taken as erased.
        if (k > 0 && qv_array_isequal(data, REEFNET_SENSUSULTRA_PAGE_SIZE, 0xFF)) {
            cutter.finish(begin + REEFNET_SENSUSULTRA_PAGE_SIZE);
            return QV_STATUS_SUCCESS;
        }

        // Copied before page() runs, because the cutter reads this page through the image.
        std::memcpy(image.get() + begin, data, REEFNET_SENSUSULTRA_PAGE_SIZE);
        // more is false only for the last page, so a run that reaches the image start is cut
        // instead of deferred. A false return ends the download without sending ACCEPT.
        if (!cutter.page(begin, k + 1 < REEFNET_SENSUSULTRA_MEMORY_PAGES))
            return QV_STATUS_SUCCESS;

        // ACCEPT is sent only after the page has been cut, so the callback runs while the device
        // waits for it.
        status = reefnet_sensusultra_send_uchar(device, ACCEPT);
        if (status != QV_STATUS_SUCCESS)
            return status;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace
