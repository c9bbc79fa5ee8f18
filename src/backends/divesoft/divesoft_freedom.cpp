/*
 * Drives a Divesoft Freedom or Liberty download over an HDLC stream that open wraps around the
 * caller's stream. Every exchange goes through transfer: it bumps the device's sequence counter,
 * sends the request split into checksummed fragments, and joins the fragments of the answer.
 * download adds checks of the answer's type and exact length for fixed-size replies. Opening
 * connects with the client's name. foreach then reads the version, pages through the dive list
 * from the newest dive back to the stored fingerprint, and fetches each listed dive by its handle,
 * checking it against the header copy in its list record before handing it to the callback.
 */
#include "backends/divesoft/divesoft_freedom.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/hdlc.h"
#include "io/line_setup.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Message types: a request of type T is answered with type T + 1.
constexpr unsigned int MSG_CONNECT = 2;
constexpr unsigned int MSG_VERSION = 4;
constexpr unsigned int MSG_DIVE_DATA = 64;
constexpr unsigned int MSG_DIVE_DATA_RSP = 65;
constexpr unsigned int MSG_DIVE_LIST = 66;
// The type of the list answer tells the record layout: MSG_DIVE_LIST_V1 for 56-byte records,
// MSG_DIVE_LIST_V2 for 88-byte ones. foreach rejects any other type, and any change of type
// between pages.
constexpr unsigned int MSG_DIVE_LIST_V1 = 67;
constexpr unsigned int MSG_DIVE_LIST_V2 = 71;

// Fragment layout: sequence and fragment index, flags, type, length,
// payload, CRC-16.
constexpr size_t FRAGMENT_HEADER = 6;
// The CRC-16 follows the payload, low byte first, and covers the 6 header bytes and the payload.
constexpr size_t FRAGMENT_CRC = 2;
constexpr size_t FRAGMENT_OVERHEAD = FRAGMENT_HEADER + FRAGMENT_CRC;
constexpr size_t MAX_FRAGMENT_PAYLOAD = 256;
// The largest fragment, and the size of recv's read buffer. The length check rejects any frame
// whose declared payload disagrees with what arrived.
constexpr size_t MAX_FRAME = FRAGMENT_OVERHEAD + MAX_FRAGMENT_PAYLOAD; // 264

// The host sets this on each fragment it sends. recv rejects any received fragment that has it
// set, since only FLAG_LAST may appear in the device's flags.
constexpr unsigned int FLAG_HOST = 0x80;
constexpr unsigned int FLAG_LAST = 0x40;

// Fixed answer sizes. The connect answer holds compression (16 bits), the protocol major and minor
// bytes, and a 16-character serial from byte 4. The version answer holds model, hardware and
// software bytes, a fourth 32-bit software field at 6, and the serial text at 10.
constexpr size_t CONNECT_SIZE = 36;
constexpr size_t VERSION_SIZE = 26;
constexpr size_t SERIAL_SIZE = 16;

// Asks for the list from its newest end; each later page starts from the handle in the last record
// of the previous page.
constexpr unsigned int HANDLE_NEWEST = 0xFFFFFFFFu;
constexpr unsigned int PAGE_RECORDS = 100;
// A full page of version 2 records; also the starting capacity of both foreach buffers.
constexpr size_t LIST_CAPACITY = PAGE_RECORDS * DIVESOFT_FREEDOM_RECORD_SIZE_V2; // 8800

constexpr uint64_t RESERVE_MAX = 1024 * 1024; // the most reserved for one dive ahead of its data

// Passed to qv_hdlc_open as both of its sizes.
constexpr size_t HDLC_SIZE = 244;
constexpr unsigned int BAUDRATE = 115200;
constexpr int TIMEOUT_MS = 3000;

// sizeof counts the terminating zero, so the connect request subtracts 1 for both its size and the
// copy.
constexpr char CLIENT_NAME[] = "libquivelmarine"; // 15 characters, sent without a terminating zero

// Lets the unique_ptr close the HDLC stream when the device goes away without close having
// released it.
struct iostream_closer {
    void operator()(qv_iostream_t *stream) const { qv_iostream_close(stream); }
};

// Device state kept between calls: the stream every exchange uses, the fingerprint that list
// records are compared against, and the message counter.
struct divesoft_freedom_device_t : qv_device_t {
    std::unique_ptr<qv_iostream_t, iostream_closer> iostream; // the HDLC stream
    // Compared, all 20 bytes, against bytes 4 to 23 of each list record; set through
    // set_fingerprint.
    std::array<unsigned char, DIVESOFT_FREEDOM_FINGERPRINT_SIZE> fingerprint{};
    // Being 8 bits, it wraps from 255 to 0. Only its low nibble is sent and expected back, and 255
    // and 0 give nibbles 15 and 0, so the nibble sequence stays continuous across the wrap.
    uint8_t sequence = 0; // incremented before every exchange; its low 4 bits go on the wire
};

qv_status_t divesoft_freedom_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                    unsigned int size);
qv_status_t divesoft_freedom_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t divesoft_freedom_device_close(qv_device_t *abstract);

// Only set_fingerprint, foreach and close are given. The sizeof sets how much room the allocation
// reserves for divesoft_freedom_device_t.
const qv_device_vtable_t divesoft_freedom_device_vtable = {
    sizeof(divesoft_freedom_device_t),
    QV_FAMILY_DIVESOFT_FREEDOM,
    divesoft_freedom_device_set_fingerprint, // set_fingerprint
    nullptr,                                 // read
    nullptr,                                 // write
    nullptr,                                 // dump
    divesoft_freedom_device_foreach,         // foreach
    nullptr,                                 // timesync
    divesoft_freedom_device_close,           // close
};

// Each vtable entry gets the base pointer of a device allocated with this vtable's size, so the
// downcast reaches the derived fields.
divesoft_freedom_device_t *freedom(qv_device_t *abstract)
{
    return static_cast<divesoft_freedom_device_t *>(abstract);
}

qv_status_t divesoft_freedom_download(divesoft_freedom_device_t *device, unsigned int type,
                                      const unsigned char *data, size_t size, unsigned char *answer,
                                      size_t expected);

} // namespace

// On any failure *out stays nullptr. The device is handed out only by the release at the end,
// after the connect answer has arrived.
qv_status_t divesoft_freedom_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<divesoft_freedom_device_t> device(
        qv_device_allocate<divesoft_freedom_device_t>(context, &divesoft_freedom_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    qv_iostream_t *hdlc = nullptr;
    // The HDLC stream is made first and owned by device->iostream at once, so a later failing step
    // does not leave it unowned.
    qv_status_t status = qv_hdlc_open(&hdlc, context, stream, HDLC_SIZE, HDLC_SIZE);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to create the HDLC stream.");
        return status;
    }
    device->iostream.reset(hdlc);

    // 115200 baud and 3000 ms per read, applied to the HDLC stream.
    const qv_line_setup_t setup = {.baudrate = BAUDRATE, .timeout_ms = TIMEOUT_MS};
    status = QV_LINE_SETUP(context, hdlc, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The connect request: the value 1, then the client's name.
    std::array<unsigned char, 2 + sizeof(CLIENT_NAME) - 1> request{};
    // 17 bytes: the value 1 as a 16-bit little-endian number, then the 15 name characters.
    qv_array_uint16_le_set(request.data(), 1);
    std::memcpy(request.data() + 2, CLIENT_NAME, sizeof(CLIENT_NAME) - 1);

    std::array<unsigned char, CONNECT_SIZE> connect{};
    // The answer must be of type MSG_CONNECT + 1 and exactly 36 bytes long, or the open fails.
    status = divesoft_freedom_download(device.get(), MSG_CONNECT, request.data(), request.size(), connect.data(),
                                       connect.size());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to connect to the device.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Connection", connect.data(), connect.size());
    QV_DEBUG(context, "Connection: compression=%u, protocol=%u.%u, serial=%.16s",
             qv_array_uint16_le(connect.data()), connect[2], connect[3],
             reinterpret_cast<const char *>(connect.data() + 4));

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

// Example: sequence 0x13, with 600 payload bytes, gives three fragments of 256, 256 and 88 payload
// bytes. Their first bytes are 0x03, 0x13 and 0x23, and their second bytes 0x80, 0x80 and 0xC0.
std::vector<std::vector<unsigned char>> divesoft_freedom_fragments(unsigned int sequence, unsigned int type,
                                                                   const unsigned char *data, size_t size)
{
    std::vector<std::vector<unsigned char>> fragments;
    size_t offset = 0;
    unsigned int index = 0;
    // A do-while, so an empty payload still yields one fragment of length 0, marked last.
    do {
        // The bytes still to send, capped at 256.
        const size_t length = size - offset < MAX_FRAGMENT_PAYLOAD ? size - offset : MAX_FRAGMENT_PAYLOAD;
        const bool last = offset + length == size;

        std::vector<unsigned char> packet;
        packet.reserve(FRAGMENT_OVERHEAD + length);
        packet.push_back(static_cast<unsigned char>((sequence & 0x0F) | ((index & 0x0F) << 4)));
        packet.push_back(static_cast<unsigned char>(last ? FLAG_HOST | FLAG_LAST : FLAG_HOST));
        packet.push_back(static_cast<unsigned char>(type & 0xFF));
        packet.push_back(static_cast<unsigned char>((type >> 8) & 0xFF));
        packet.push_back(static_cast<unsigned char>(length & 0xFF));
        packet.push_back(static_cast<unsigned char>((length >> 8) & 0xFF));
        if (length > 0)
            packet.insert(packet.end(), data + offset, data + offset + length);
        // The CRC covers the 6 header bytes and the payload; it is then appended low byte first.
        const unsigned int crc = qv_checksum_crc16r_ccitt(packet.data(), packet.size(), 0xFFFF, 0xFFFF);
        packet.push_back(static_cast<unsigned char>(crc & 0xFF));
        packet.push_back(static_cast<unsigned char>((crc >> 8) & 0xFF));
        fragments.push_back(std::move(packet));

        offset += length;
        index++;
    } while (offset < size);
    return fragments;
}

namespace {

qv_status_t divesoft_freedom_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                    unsigned int size)
{
    return qv_device_fingerprint_set(freedom(abstract)->fingerprint, data, size);
}

// ---------------------------------------------------------------------------
// Messages

// Sends one message, each fragment as one HDLC frame.
qv_status_t divesoft_freedom_send(divesoft_freedom_device_t *device, unsigned int type, const unsigned char *data,
                                  size_t size)
{
    // All fragments are built before the first one is written. A failed write stops in the middle
    // of the message and returns that write's status.
    const std::vector<std::vector<unsigned char>> fragments =
        divesoft_freedom_fragments(device->sequence, type, data, size);
    for (const std::vector<unsigned char> &packet : fragments) {
        QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "cmd", packet.data(), packet.size());
        const qv_status_t status = qv_iostream_write(device->iostream.get(), packet.data(), packet.size(), nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to send the packet.");
            return status;
        }
    }
    return QV_STATUS_SUCCESS;
}

// Receives one message into buffer (appended) and its type into *type. With
// progress, every fragment's payload moves it on. The fragment index lives
// in 4 bits on the wire: a long message (a full dive list page takes more
// than 16 fragments) wraps it around, so it is compared modulo 16.
qv_status_t divesoft_freedom_recv(divesoft_freedom_device_t *device, unsigned int *type, qv_buffer_t *buffer,
                                  qv_event_progress_t *progress)
{
    qv_context_t *context = device->context;
    std::array<unsigned char, MAX_FRAME> packet{};
    unsigned int index = 0;
    unsigned int message_type = 0;

    for (;;) {
        size_t transferred = 0;
        qv_status_t status = qv_iostream_read(device->iostream.get(), packet.data(), packet.size(), &transferred);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the packet.");
            return status;
        }
        QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "rcv", packet.data(), transferred);

        if (transferred < FRAGMENT_OVERHEAD) {
            QV_ERROR(context, "Unexpected packet length (%zu).", transferred);
            return QV_STATUS_PROTOCOL;
        }

        // The device echoes the host's sequence nibble alongside its own fragment counter.
        // Example: sequence 0x13 and the third fragment expect 0x23.
        const unsigned int expected = (device->sequence & 0x0Fu) | ((index & 0x0Fu) << 4);
        if (packet[0] != expected) {
            QV_ERROR(context, "Unexpected packet sequence number (%u %u).", packet[0], expected);
            return QV_STATUS_PROTOCOL;
        }

        const unsigned int flags = packet[1];
        // Device fragments carry no host flag; any bit besides FLAG_LAST is a protocol error.
        if ((flags & ~FLAG_LAST) != 0) {
            QV_ERROR(context, "Unexpected packet flags (%u).", flags);
            return QV_STATUS_PROTOCOL;
        }

        const unsigned int length = qv_array_uint16_le(packet.data() + 4);
        // The frame must hold exactly the header, the declared payload and the CRC. This also
        // keeps the CRC read below inside the frame.
        if (transferred != length + FRAGMENT_OVERHEAD) {
            QV_ERROR(context, "Unexpected packet length (%u %zu).", length, transferred);
            return QV_STATUS_PROTOCOL;
        }

        const unsigned int fragment_type = qv_array_uint16_le(packet.data() + 2);
        // The first fragment sets the message type, and every later fragment must repeat it.
        if (index != 0 && fragment_type != message_type) {
            QV_ERROR(context, "Unexpected packet type (%u).", fragment_type);
            return QV_STATUS_PROTOCOL;
        }
        message_type = fragment_type;

        const unsigned int crc = qv_array_uint16_le(packet.data() + FRAGMENT_HEADER + length);
        // The same CRC as on the send side, over header and payload, compared with the stored
        // little-endian value.
        const unsigned int ccrc = qv_checksum_crc16r_ccitt(packet.data(), FRAGMENT_HEADER + length, 0xFFFF, 0xFFFF);
        if (crc != ccrc) {
            QV_ERROR(context, "Unexpected packet checksum (%04x %04x).", crc, ccrc);
            return QV_STATUS_PROTOCOL;
        }

        if (progress != nullptr) {
            // The sum is taken in 64 bits so it cannot wrap. If the device delivers more than the
            // maximum, the progress is clamped with a warning instead of failing.
            uint64_t current = static_cast<uint64_t>(progress->current) + length;
            if (current > progress->maximum) {
                QV_WARNING(context, "Progress exceeds the maximum size.");
                current = progress->maximum;
            }
            progress->current = static_cast<uint32_t>(current);
            qv_device_event(device, QV_EVENT_PROGRESS, progress);
        }

        // Only payloads are appended, so buffer ends up holding the joined payloads of all
        // fragments, after anything already in it.
        if (!qv_buffer_append(buffer, packet.data() + FRAGMENT_HEADER, length)) {
            QV_ERROR(context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }

        if (flags & FLAG_LAST)
            break;
        index++;
    }

    *type = message_type;
    return QV_STATUS_SUCCESS;
}

// One exchange: the request, then its answer appended to buffer.
qv_status_t divesoft_freedom_transfer(divesoft_freedom_device_t *device, unsigned int type,
                                      const unsigned char *data, size_t size, unsigned int *rtype,
                                      qv_buffer_t *buffer, qv_event_progress_t *progress)
{
    // Cancellation is checked only between exchanges and before the counter changes, so a
    // cancelled call sends nothing.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    // Incremented before sending, so the request and its answer share the new number, which recv
    // checks.
    device->sequence++;

    qv_status_t status = divesoft_freedom_send(device, type, data, size);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }

    status = divesoft_freedom_recv(device, rtype, buffer, progress);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive response.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

// A request of type T whose answer must be of type T + 1 and exactly
// expected bytes long, copied to answer.
qv_status_t divesoft_freedom_download(divesoft_freedom_device_t *device, unsigned int type,
                                      const unsigned char *data, size_t size, unsigned char *answer,
                                      size_t expected)
{
    qv_context_t *context = device->context;
    // expected serves only as the starting capacity; the real answer length is checked after
    // reception.
    qv_buffer_ptr buffer(qv_buffer_new(expected));
    if (buffer == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    unsigned int rtype = 0;
    qv_status_t status = divesoft_freedom_transfer(device, type, data, size, &rtype, buffer.get(), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to transfer the packet.");
        return status;
    }

    // By the message rule, the answer type must be the request type plus 1.
    if (rtype != type + 1) {
        QV_ERROR(context, "Unexpected response message (%u).", rtype);
        return QV_STATUS_PROTOCOL;
    }

    const size_t length = qv_buffer_get_size(buffer.get());
    if (length != expected) {
        QV_ERROR(context, "Unexpected response length (%zu %zu).", length, expected);
        return QV_STATUS_PROTOCOL;
    }

    // When expected is 0 the copy is skipped, so answer may then be nullptr, as the version
    // request's empty payload may be.
    if (expected > 0)
        std::memcpy(answer, qv_buffer_get_data(buffer.get()), expected);
    return QV_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Download

// The layout of one dive list record of either version.
struct list_layout {
    // record_size is the size of a list entry; header_size is the length of the dive header copy
    // each record keeps at offset 24.
    size_t record_size;
    size_t header_size;
};

// Any type other than MSG_DIVE_LIST_V1 gets the version 2 layout. foreach calls this only with a
// type already checked to be one of the two list versions.
list_layout layout_of(unsigned int rtype)
{
    if (rtype == MSG_DIVE_LIST_V1)
        return {DIVESOFT_FREEDOM_RECORD_SIZE_V1, DIVESOFT_FREEDOM_HEADER_SIZE_V1};
    return {DIVESOFT_FREEDOM_RECORD_SIZE_V2, DIVESOFT_FREEDOM_HEADER_SIZE_V2};
}

// The size of the dive a list record describes: its header, then its
// profile of 16-byte records. Up to 16 times a 32-bit count: 64 bits.
uint64_t dive_size(const unsigned char *record, unsigned int rtype)
{
    const list_layout layout = layout_of(rtype);
    uint64_t nrecords;
    // Version 1 keeps the record count in the low 18 bits of the word at 40; version 2 uses the
    // full word at 44. Example: version 2 with 1000 records gives 64 + 16 * 1000 = 16064 bytes.
    if (rtype == MSG_DIVE_LIST_V1)
        nrecords = qv_array_uint32_le(record + 40) & 0x3FFFFu;
    else
        nrecords = qv_array_uint32_le(record + 44);
    return layout.header_size + 16 * nrecords;
}

// The serial number: the decimal digits of the serial text from its sixth
// character on (11 characters at most), up to the first other character.
unsigned int serial_of(const unsigned char *text)
{
    // Digits collect in 64 bits and only the low 32 bits are returned; with no digit at index 5
    // the result is 0. Example: "0042" from index 5, then a non-digit, gives 42.
    uint64_t value = 0;
    for (size_t i = 5; i < SERIAL_SIZE && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + static_cast<unsigned int>(text[i] - '0');
    return static_cast<unsigned int>(value & 0xFFFFFFFFu);
}

qv_status_t divesoft_freedom_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    divesoft_freedom_device_t *device = freedom(abstract);
    qv_context_t *context = abstract->context;

    // The maximum starts at 0xFFFFFFFF because the total is unknown until the whole list is read.
    qv_event_progress_t progress{};
    progress.current = 0;
    progress.maximum = 0xFFFFFFFFu;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    std::array<unsigned char, VERSION_SIZE> version{};
    // The request has no payload; the answer must be 26 bytes of type MSG_VERSION + 1.
    qv_status_t status = divesoft_freedom_download(device, MSG_VERSION, nullptr, 0, version.data(), version.size());
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the device information.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Version", version.data(), version.size());
    QV_DEBUG(context, "Device: model=%u, hw=%u.%u, sw=%u.%u.%u.%u serial=%.16s", version[0], version[1],
             version[2], version[3], version[4], version[5], qv_array_uint32_le(version.data() + 6),
             reinterpret_cast<const char *>(version.data() + 10));

    qv_event_devinfo_t devinfo{};
    devinfo.model = version[0];
    // Software bytes 3 to 5, packed big-endian: version 1.2.3 gives 0x010203.
    devinfo.firmware = qv_array_uint24_be(version.data() + 3);
    devinfo.serial = serial_of(version.data() + 10);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    // list collects the kept records of every page; buffer receives each answer, first the list
    // pages, then the dives.
    qv_buffer_ptr list(qv_buffer_new(LIST_CAPACITY));
    qv_buffer_ptr buffer(qv_buffer_new(LIST_CAPACITY));
    if (list == nullptr || buffer == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // The list, page by page, newest first, up to the stored fingerprint.
    unsigned int list_type = 0;
    // total and largest sum up and track the sizes of the dives that will be fetched. They feed
    // the progress maximum and the buffer reservation.
    uint64_t total = 0;
    uint64_t largest = 0;
    unsigned int handle = HANDLE_NEWEST;
    bool more = true;
    while (more) {
        unsigned char request[6];
        // The request is a 32-bit start handle, direction byte 1, and a count of at most 100
        // records.
        qv_array_uint32_le_set(request, handle);
        request[4] = 1;            // direction
        request[5] = PAGE_RECORDS; // count

        // transfer appends, so the buffer is emptied before each page.
        qv_buffer_clear(buffer.get());
        unsigned int rtype = 0;
        status = divesoft_freedom_transfer(device, MSG_DIVE_LIST, request, sizeof(request), &rtype, buffer.get(),
                                           nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to download the dive list.");
            return status;
        }

        // The type must be one of the two list versions, and the same for every page.
        if ((rtype != MSG_DIVE_LIST_V1 && rtype != MSG_DIVE_LIST_V2) || (list_type != 0 && rtype != list_type)) {
            QV_ERROR(context, "Unexpected response message (%u).", rtype);
            return QV_STATUS_PROTOCOL;
        }
        list_type = rtype;

        const size_t record_size = layout_of(rtype).record_size;
        const unsigned char *page = qv_buffer_get_data(buffer.get());
        // Trailing bytes short of a whole record are ignored; an answer with no whole record ends
        // the listing.
        const size_t nrecords = qv_buffer_get_size(buffer.get()) / record_size;
        if (nrecords == 0)
            break;

        size_t walked = 0;
        bool found = false;
        while (walked < nrecords) {
            const unsigned char *record = page + walked * record_size;
            // The first record whose fingerprint matches the stored one marks a dive already
            // downloaded; that record and every record after it are left out.
            if (std::memcmp(record + 4, device->fingerprint.data(), device->fingerprint.size()) == 0) {
                found = true;
                break;
            }
            const uint64_t size = dive_size(record, rtype);
            // A size beyond 32 bits cannot go into the 32-bit size field of the data request, so
            // the whole download stops.
            if (size > UINT32_MAX) {
                QV_ERROR(context, "Unexpected dive size (%llu).", static_cast<unsigned long long>(size));
                return QV_STATUS_PROTOCOL;
            }
            total += size;
            if (size > largest)
                largest = size;
            walked++;
        }

        // Only the records before the match are kept: walked * record_size bytes.
        if (!qv_buffer_append(list.get(), page, walked * record_size)) {
            QV_ERROR(context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }

        // Another page is asked for only if no match was found and this page was full; a short
        // page is the end of the list.
        more = !found && nrecords == PAGE_RECORDS;
        if (more)
            handle = qv_array_uint32_le(page + (nrecords - 1) * record_size);
    }

    // Nothing new: no dive to fetch, and no progress towards a maximum of 0.
    const size_t list_size = qv_buffer_get_size(list.get());
    if (list_size == 0)
        return QV_STATUS_SUCCESS;

    // progress.current is still 0 here, since the list pages were read without progress. The dive
    // bytes then move it towards this maximum, clamped to 32 bits.
    const uint64_t maximum = total + progress.current;
    progress.maximum = maximum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(maximum);
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // Room for the largest dive up front; a size a damaged list claims
    // beyond the cap is not reserved blindly: the buffer grows with the
    // bytes that actually arrive.
    if (!qv_buffer_reserve(buffer.get(), static_cast<size_t>(largest < RESERVE_MAX ? largest : RESERVE_MAX))) {
        QV_ERROR(context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // list_type is set here, since a non-empty list means at least one page was accepted.
    const list_layout layout = layout_of(list_type);
    const unsigned char *records = qv_buffer_get_data(list.get());
    // Dives are fetched in list order, newest first.
    for (size_t offset = 0; offset + layout.record_size <= list_size; offset += layout.record_size) {
        const unsigned char *record = records + offset;
        const uint64_t size = dive_size(record, list_type);

        unsigned char request[12];
        // The request is the record's handle (its first 4 bytes), offset 0, and the size computed
        // from the record.
        qv_array_uint32_le_set(request + 0, qv_array_uint32_le(record));
        qv_array_uint32_le_set(request + 4, 0);
        // The cast keeps every bit, because sizes above 32 bits were rejected while listing.
        qv_array_uint32_le_set(request + 8, static_cast<unsigned int>(size));

        qv_buffer_clear(buffer.get());
        unsigned int rtype = 0;
        // This transfer passes progress, so each received fragment's payload advances it.
        status = divesoft_freedom_transfer(device, MSG_DIVE_DATA, request, sizeof(request), &rtype, buffer.get(),
                                           &progress);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to download the dive.");
            return status;
        }

        if (rtype != MSG_DIVE_DATA_RSP) {
            QV_ERROR(context, "Unexpected response message (%u).", rtype);
            return QV_STATUS_PROTOCOL;
        }

        const unsigned char *data = qv_buffer_get_data(buffer.get());
        const size_t length = qv_buffer_get_size(buffer.get());
        // The dive must begin with the same header bytes as the copy at offset 24 of its list
        // record; a shorter answer fails too.
        if (length < layout.header_size || std::memcmp(data, record + 24, layout.header_size) != 0) {
            QV_ERROR(context, "Unexpected profile header.");
            return QV_STATUS_PROTOCOL;
        }

        // The callback gets the dive bytes and the record's 20-byte fingerprint. Returning false
        // ends the loop, and foreach still returns success.
        if (!callback(data, length, record + 4, DIVESOFT_FREEDOM_FINGERPRINT_SIZE, userdata))
            break;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t divesoft_freedom_device_close(qv_device_t *abstract)
{
    divesoft_freedom_device_t *device = freedom(abstract);
    // The stream is released before closing so the unique_ptr does not close it a second time. A
    // failed close is reported, and the device holds no stream afterwards either way.
    if (device->iostream != nullptr) {
        const qv_status_t status = qv_iostream_close(device->iostream.release());
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to close the HDLC stream.");
            return status;
        }
    }
    return QV_STATUS_SUCCESS;
}

} // namespace
