/*
 * Downloads dives from the Suunto EON Steel family, over USB HID or, through an HDLC layer, over
 * Bluetooth LE, using a file-level request and reply protocol. Every exchange passes through
 * suunto_eonsteel_transfer. It frames the request with command, magic, sequence number, length and
 * a CRC-32, then checks the reply against that session state. The INIT exchange at open sets the
 * magic that later replies must echo plus five, and each successful exchange advances the sequence
 * number. Dive iteration lists the dive directory newest first and reads each file through open,
 * stat, repeated reads and close. It stops at the file whose name-encoded start time matches the
 * fingerprint, and hands each file to the callback with that 4-byte time in front.
 */
#include "backends/suunto/suunto_eonsteel.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/hdlc.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Command codes.
constexpr unsigned int CMD_INIT = 0x0000;
// timesync sends both of these, in this order, with the same 8-byte request.
constexpr unsigned int CMD_SET_TIME = 0x0003;
constexpr unsigned int CMD_SET_TIME2 = 0x0203;
// read_file issues these in the fixed order open, stat, one or more reads, close.
constexpr unsigned int CMD_FILE_OPEN = 0x0010;
constexpr unsigned int CMD_FILE_READ = 0x0110;
constexpr unsigned int CMD_FILE_CLOSE = 0x0510;
constexpr unsigned int CMD_FILE_STAT = 0x0710;
// get_file_list issues these as open, then readdir until a reply is marked last, then close.
constexpr unsigned int CMD_DIR_OPEN = 0x0810;
constexpr unsigned int CMD_DIR_READDIR = 0x0910;
constexpr unsigned int CMD_DIR_CLOSE = 0x0A10;

// Every request and reply begins with these bytes, all little-endian: the 16-bit command at 0, the
// 32-bit magic at 2, the 16-bit sequence at 6 and the 32-bit data length at 8.
constexpr size_t HEADER_SIZE = 12;   // command, magic, sequence, length
constexpr size_t CRC_SIZE = 4;
// transfer refuses longer request data with QV_STATUS_PROTOCOL before sending anything.
constexpr size_t MAX_DATA = 50;      // request data
// The size of the packet buffer that receives the first reply packet on either transport.
constexpr size_t MAX_FRAME = 2064;   // one reply frame over Bluetooth LE, CRC included
constexpr size_t REPORT_SIZE = 64;   // one USB HID report
constexpr unsigned char REPORT_TYPE = 0x3F;
// The 62 bytes behind the report type and length bytes. A reply report carrying exactly this many
// means more reports follow.
constexpr size_t REPORT_PAYLOAD = REPORT_SIZE - 2;

// The INIT reply lands in the 48-byte version array, so a longer reply makes open fail. The serial
// text sits at byte 16, and the firmware is a big-endian 32-bit value at byte 32.
constexpr size_t DEVINFO_SIZE = 48;
constexpr size_t DEVINFO_SERIAL = 16; // 16 ASCII characters
constexpr size_t DEVINFO_FIRMWARE = 32;

// Every reply asked for by file, directory and listing exchanges must fit here, or transfer fails
// with QV_STATUS_PROTOCOL.
constexpr size_t REPLY_SIZE = 2048;     // room for every reply the download asks for
constexpr size_t READ_CHUNK = 1024;     // bytes asked for per file read
// Each read request carries this word, and read_file rejects a reply whose first word differs.
constexpr unsigned int READ_MAGIC = 1234; // the "offset" every read request carries
// Bounds the paths that are built: foreach needs the full dive path to be shorter than 64
// characters, and read_file needs the path length plus 5 to be at most 64.
constexpr size_t MAX_PATH = 64;
constexpr size_t DIVE_BUFFER = 16384;
// Only directory entries of this type are downloaded. Others only advance the progress.
constexpr unsigned int DIRENT_FILE = 1;

constexpr char DIVE_DIRECTORY[] = "0:/dives";

// Both HDLC buffer sizes passed to qv_hdlc_open.
constexpr unsigned int HDLC_SIZE = 20; // both HDLC buffers over Bluetooth LE
constexpr int TIMEOUT_MS = 5000;

// Lets the owning pointer close the HDLC stream it holds when it is reset or destroyed.
struct iostream_closer {
    void operator()(qv_iostream_t *stream) const { qv_iostream_close(stream); }
};

// iostream points either at the caller's stream or at the owned HDLC wrapper. magic and seq form
// the session state that each exchange checks and advances.
struct suunto_eonsteel_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr;                           // the stream in use
    std::unique_ptr<qv_iostream_t, iostream_closer> hdlc;        // over Bluetooth LE: owned
    unsigned int model = 0;
    // Starts at 1 for the INIT request. After that it is rebuilt from the INIT reply.
    uint32_t magic = 1;
    // Advances after each successful exchange and wraps at 16 bits.
    uint16_t seq = 0;
    // The INIT reply, read again by foreach to report the device info.
    std::array<unsigned char, DEVINFO_SIZE> version{};
    // Four little-endian bytes of the newest already-known dive's start time, compared with each
    // dive file's name-derived time.
    std::array<unsigned char, 4> fingerprint{};
};

// One entry of the dive directory.
struct dirent_t {
    unsigned int type;
    // Holds the name bytes the device sent, without the terminating zero.
    std::string name;
};

qv_status_t suunto_eonsteel_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                   unsigned int size);
qv_status_t suunto_eonsteel_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t suunto_eonsteel_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);
qv_status_t suunto_eonsteel_device_close(qv_device_t *abstract);

// Dives come only through foreach. There is no memory dump, raw read or raw write.
const qv_device_vtable_t suunto_eonsteel_device_vtable = {
    sizeof(suunto_eonsteel_device_t),
    QV_FAMILY_SUUNTO_EONSTEEL,
    suunto_eonsteel_device_set_fingerprint, // set_fingerprint
    nullptr,                                // read
    nullptr,                                // write
    nullptr,                                // dump
    suunto_eonsteel_device_foreach,         // foreach
    suunto_eonsteel_device_timesync,        // timesync
    suunto_eonsteel_device_close,           // close
};

suunto_eonsteel_device_t *eonsteel(qv_device_t *abstract)
{
    return static_cast<suunto_eonsteel_device_t *>(abstract);
}

// Chooses the framing on every exchange from the transport that the stream in use reports.
bool is_ble(const suunto_eonsteel_device_t *device)
{
    return qv_iostream_get_transport(device->iostream) == QV_TRANSPORT_BLE;
}

qv_status_t suunto_eonsteel_transfer(suunto_eonsteel_device_t *device, unsigned int cmd, const unsigned char *data,
                                     size_t size, unsigned char *answer, size_t asize, size_t *actual);

} // namespace

qv_status_t suunto_eonsteel_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                        unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The owning pointer releases the device on each early return below, so *out stays null on
    // failure.
    qv_device_ptr<suunto_eonsteel_device_t> device(
        qv_device_allocate<suunto_eonsteel_device_t>(context, &suunto_eonsteel_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    device->iostream = stream;
    device->model = model;
    device->magic = 1;
    device->seq = 0;

    qv_status_t status = QV_STATUS_SUCCESS;
    // Over Bluetooth LE, requests and replies travel inside an HDLC stream wrapped around the
    // caller's stream. The wrapper is owned by the device and becomes the stream in use.
    if (qv_iostream_get_transport(stream) == QV_TRANSPORT_BLE) {
        qv_iostream_t *hdlc = nullptr;
        status = qv_hdlc_open(&hdlc, context, stream, HDLC_SIZE, HDLC_SIZE);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to create the HDLC stream.");
            return status;
        }
        device->hdlc.reset(hdlc);
        device->iostream = hdlc;
    }

    // The 5000 ms timeout is set on the stream in use, so over Bluetooth LE it applies to the HDLC
    // wrapper.
    status = qv_iostream_set_timeout(device->iostream, TIMEOUT_MS);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to set the timeout.");
        return status;
    }

    // The INIT request must come first: its reply supplies the magic that later replies are
    // checked against, and it fills version for the device info.
    static const unsigned char init[] = {0x02, 0x00, 0x2A, 0x00};
    status = suunto_eonsteel_transfer(device.get(), CMD_INIT, init, sizeof(init), device->version.data(),
                                      device->version.size(), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "unable to initialize device");
        return status;
    }

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t suunto_eonsteel_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                   unsigned int size)
{
    // Stores the bytes that foreach compares with each dive file's 4-byte start time.
    return qv_device_fingerprint_set(eonsteel(abstract)->fingerprint, data, size);
}

// ---------------------------------------------------------------------------
// Exchanges

qv_status_t suunto_eonsteel_send(suunto_eonsteel_device_t *device, unsigned int cmd, const unsigned char *data,
                                 size_t size)
{
    // The inner request, its CRC behind it; over USB HID it travels in one
    // report behind the report type and the inner length.
    unsigned char report[REPORT_SIZE] = {};
    // The packet starts 2 bytes into the report, so the USB head can be put in front without
    // copying. Over Bluetooth LE only the packet itself is written.
    unsigned char *packet = report + 2;
    qv_array_uint16_le_set(packet + 0, cmd);
    qv_array_uint32_le_set(packet + 2, device->magic);
    qv_array_uint16_le_set(packet + 6, device->seq);
    qv_array_uint32_le_set(packet + 8, static_cast<unsigned int>(size));
    if (size > 0)
        std::memcpy(packet + HEADER_SIZE, data, size);
    // A CRC-32 over the header and data, stored little-endian right behind them.
    qv_array_uint32_le_set(packet + HEADER_SIZE + size, qv_checksum_crc32r(packet, HEADER_SIZE + size));

    QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "cmd", packet, HEADER_SIZE + size);

    qv_status_t status;
    // Bluetooth LE sends the header, data and CRC. USB HID always sends the full 64-byte report,
    // whose length byte counts only the header and data: a request with 8 data bytes carries the
    // length 20.
    if (is_ble(device)) {
        status = qv_iostream_write(device->iostream, packet, HEADER_SIZE + size + CRC_SIZE, nullptr);
    } else {
        report[0] = REPORT_TYPE;
        report[1] = static_cast<unsigned char>(HEADER_SIZE + size);
        status = qv_iostream_write(device->iostream, report, sizeof(report), nullptr);
    }
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

// One reply frame over Bluetooth LE, its CRC checked and removed.
qv_status_t suunto_eonsteel_receive_ble(suunto_eonsteel_device_t *device, unsigned char *buffer, size_t *length)
{
    size_t nbytes = 0;
    // Reads at most MAX_FRAME bytes into buffer. nbytes is the length actually received.
    qv_status_t status = qv_iostream_read(device->iostream, buffer, MAX_FRAME, &nbytes);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the packet.");
        return status;
    }

    if (nbytes < CRC_SIZE) {
        QV_ERROR(device->context, "Invalid packet length (%zu).", nbytes);
        return QV_STATUS_PROTOCOL;
    }

    // The last 4 bytes are the CRC over everything before them. For example, 40 bytes read leave
    // 36 bytes of header and data, with the CRC at offset 36.
    const size_t size = nbytes - CRC_SIZE;
    const uint32_t received = qv_array_uint32_le(buffer + size);
    const uint32_t computed = qv_checksum_crc32r(buffer, size);
    if (received != computed) {
        QV_ERROR(device->context, "Invalid checksum (expected %08x, received %08x).", computed, received);
        return QV_STATUS_PROTOCOL;
    }

    if (size > MAX_FRAME - CRC_SIZE) {
        QV_ERROR(device->context, "Insufficient buffer space available.");
        return QV_STATUS_PROTOCOL;
    }

    QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "rcv", buffer, size);
    *length = size;
    return QV_STATUS_SUCCESS;
}

// One USB HID report: its payload is appended to buffer (capacity bytes,
// length already used).
qv_status_t suunto_eonsteel_receive_usb(suunto_eonsteel_device_t *device, unsigned char *buffer, size_t capacity,
                                        size_t *length, size_t *payload)
{
    unsigned char report[REPORT_SIZE] = {};
    size_t nbytes = 0;
    // Reads one report. A read failure is logged and its status returned.
    qv_status_t status = qv_iostream_read(device->iostream, report, sizeof(report), &nbytes);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to receive the packet.");
        return status;
    }

    if (nbytes < 2) {
        QV_ERROR(device->context, "Invalid packet length (%zu).", nbytes);
        return QV_STATUS_PROTOCOL;
    }
    if (report[0] != REPORT_TYPE) {
        QV_ERROR(device->context, "Invalid report type (%02x).", report[0]);
        return QV_STATUS_PROTOCOL;
    }
    // report[1] states the payload length, which must lie within the bytes actually read behind
    // the 2-byte head.
    const size_t n = report[1];
    if (n > nbytes - 2) {
        QV_ERROR(device->context, "Invalid payload length (%u).", static_cast<unsigned int>(n));
        return QV_STATUS_PROTOCOL;
    }
    // Keeps the append inside buffer. The continuation loop passes the stated reply length as
    // capacity, so more bytes than stated fail here.
    if (n > capacity - *length) {
        QV_ERROR(device->context, "Insufficient buffer space available.");
        return QV_STATUS_PROTOCOL;
    }

    QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "rcv", report + 2, n);
    // Appends at *length and advances it. *payload tells transfer whether this report was full and
    // more may follow.
    std::memcpy(buffer + *length, report + 2, n);
    *length += n;
    *payload = n;
    return QV_STATUS_SUCCESS;
}

// One exchange: the request with cmd and size bytes of data, and its reply,
// whose data (at most asize bytes) goes to answer; *actual receives its
// length. No retries: the sequence number stays unchanged after a failure.
qv_status_t suunto_eonsteel_transfer(suunto_eonsteel_device_t *device, unsigned int cmd, const unsigned char *data,
                                     size_t size, unsigned char *answer, size_t asize, size_t *actual)
{
    qv_context_t *context = device->context;
    if (actual != nullptr)
        *actual = 0;

    if (size > MAX_DATA) {
        QV_ERROR(context, "Insufficient buffer space available.");
        return QV_STATUS_PROTOCOL;
    }

    qv_status_t status = suunto_eonsteel_send(device, cmd, data, size);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The first reply packet: a whole frame over Bluetooth LE, one report
    // over USB HID.
    std::unique_ptr<unsigned char[]> packet(new (std::nothrow) unsigned char[MAX_FRAME]);
    if (packet == nullptr) {
        QV_ERROR(context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    // length is the received packet size; payload is set only over USB HID and tells whether the
    // first report was full.
    size_t length = 0;
    size_t payload = 0;
    if (is_ble(device))
        status = suunto_eonsteel_receive_ble(device, packet.get(), &length);
    else
        status = suunto_eonsteel_receive_usb(device, packet.get(), MAX_FRAME, &length, &payload);
    if (status != QV_STATUS_SUCCESS)
        return status;

    if (length < HEADER_SIZE) {
        QV_ERROR(context, "Invalid packet length (%u).", static_cast<unsigned int>(length));
        return QV_STATUS_PROTOCOL;
    }

    const unsigned int rcmd = qv_array_uint16_le(packet.get() + 0);
    const uint32_t rmagic = qv_array_uint32_le(packet.get() + 2);
    const unsigned int rseq = qv_array_uint16_le(packet.get() + 6);
    const uint32_t rlength = qv_array_uint32_le(packet.get() + 8);

    // INIT's reply is exempt from the command and magic checks, since the session magic is not
    // known before it. Every other reply must repeat the command and carry the session magic plus
    // 5.
    if (cmd != CMD_INIT) {
        if (rcmd != cmd) {
            QV_ERROR(context, "Unexpected command reply (received %04x, expected %04x).", rcmd, cmd);
            return QV_STATUS_PROTOCOL;
        }
        // For example, a session magic of 0x12340005 requires 0x1234000A in every reply.
        const uint32_t expected = device->magic + 5;
        if (rmagic != expected) {
            QV_ERROR(context, "Unexpected magic value (received %08x, expected %08x).", rmagic, expected);
            return QV_STATUS_PROTOCOL;
        }
    }

    // The sequence number is checked on every reply, INIT included.
    if (rseq != device->seq) {
        QV_ERROR(context, "Unexpected sequence number (received %04x, expected %04x).", rseq,
                 static_cast<unsigned int>(device->seq));
        return QV_STATUS_PROTOCOL;
    }

    // rlength is the reply's stated data length and must fit the caller's answer buffer.
    if (rlength > asize) {
        QV_ERROR(context, "Insufficient buffer space available.");
        return QV_STATUS_PROTOCOL;
    }

    // The data that came with the first packet, behind the 12-byte header. If it holds more than
    // stated, the reply is rejected.
    size_t copied = length - HEADER_SIZE;
    if (copied > rlength) {
        QV_ERROR(context, "Unexpected number of bytes (received %u, expected %u).",
                 static_cast<unsigned int>(copied), rlength);
        return QV_STATUS_PROTOCOL;
    }
    if (copied > 0)
        std::memcpy(answer, packet.get() + HEADER_SIZE, copied);

    // Over USB HID a long reply continues in further reports; a report
    // that is not full is the last one.
    if (!is_ble(device)) {
        // Further reports are appended directly to answer, with the stated length as capacity. For
        // example, with rlength 100: the first report brings 62 payload bytes, 50 of them data; a
        // second report with 50 payload bytes completes the reply; any report shorter than 62
        // bytes ends the loop.
        while (copied < rlength && payload == REPORT_PAYLOAD) {
            status = suunto_eonsteel_receive_usb(device, answer, rlength, &copied, &payload);
            if (status != QV_STATUS_SUCCESS)
                return status;
        }
    }

    // Over Bluetooth LE the whole reply arrives in one frame, so a frame shorter than stated fails
    // here, as does a USB reply cut short by a partial report.
    if (copied != rlength) {
        QV_ERROR(context, "Unexpected number of bytes (received %u, expected %u).",
                 static_cast<unsigned int>(copied), rlength);
        return QV_STATUS_PROTOCOL;
    }

    // Keeps the upper 16 bits of the INIT reply's magic and sets the low bits to 5. For example,
    // 0x56780001 becomes 0x56780005, and later replies must then carry 0x5678000A.
    if (cmd == CMD_INIT)
        device->magic = (rmagic & 0xFFFF0000u) | 0x0005u;
    // Only a fully checked exchange advances the sequence, so after any failure the next request
    // repeats the same number.
    device->seq++;

    if (actual != nullptr)
        *actual = rlength;
    return QV_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Files

// Appends the content of the file at path to buffer. The file ends at the
// size the device stated for it: a reply with more bytes than remain gives
// only the remaining ones and ends the reading.
qv_status_t read_file(suunto_eonsteel_device_t *device, const char *path, qv_buffer_t *buffer)
{
    qv_context_t *context = device->context;
    const size_t pathlen = std::strlen(path);
    // The request is a 4-byte head, the path and a terminating zero. transfer's 50-byte data limit
    // also applies, so paths longer than 45 characters fail there with QV_STATUS_PROTOCOL.
    if (pathlen + 5 > MAX_PATH) {
        QV_ERROR(context, "too long filename: %s", path);
        return QV_STATUS_PROTOCOL;
    }

    std::vector<unsigned char> reply(REPLY_SIZE);
    size_t rlength = 0;

    unsigned char request[MAX_PATH + 4] = {};
    // A leading 32-bit zero comes before the path.
    qv_array_uint32_le_set(request, 0);
    std::memcpy(request + 4, path, pathlen + 1);
    qv_status_t status = suunto_eonsteel_transfer(device, CMD_FILE_OPEN, request, 4 + pathlen + 1, reply.data(),
                                                  reply.size(), &rlength);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "unable to look up %s", path);
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "lookup", reply.data(), rlength);

    // Stat applies to the file just opened. Its reply must hold at least 8 bytes, with the file
    // size as the second 32-bit word.
    status = suunto_eonsteel_transfer(device, CMD_FILE_STAT, nullptr, 0, reply.data(), reply.size(), &rlength);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "unable to stat %s", path);
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "stat", reply.data(), rlength);
    if (rlength < 8) {
        QV_ERROR(context, "unable to stat %s", path);
        return QV_STATUS_PROTOCOL;
    }
    size_t remaining = qv_array_uint32_le(reply.data() + 4);

    size_t done = 0;
    while (remaining > 0) {
        if (qv_device_is_cancelled(device))
            return QV_STATUS_CANCELLED;

        // Asks for at most 1024 bytes at a time. For example, a 2500-byte file is read as 1024,
        // 1024 and 452 bytes.
        const size_t ask = remaining < READ_CHUNK ? remaining : READ_CHUNK;
        unsigned char read_request[8];
        // The read request is READ_MAGIC followed by the byte count asked for.
        qv_array_uint32_le_set(read_request + 0, READ_MAGIC);
        qv_array_uint32_le_set(read_request + 4, static_cast<unsigned int>(ask));
        status = suunto_eonsteel_transfer(device, CMD_FILE_READ, read_request, sizeof(read_request), reply.data(),
                                          reply.size(), &rlength);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "unable to read %s", path);
            return status;
        }
        if (rlength < 8) {
            QV_ERROR(context, "got short read reply for %s", path);
            return QV_STATUS_PROTOCOL;
        }

        // The reply echoes READ_MAGIC in its first word, states the byte count in its second, and
        // carries the data from byte 8.
        const unsigned int offset = qv_array_uint32_le(reply.data() + 0);
        if (offset != READ_MAGIC) {
            QV_ERROR(context, "read of %s returned different offset than asked for (%d vs %d)", path,
                     static_cast<int>(offset), static_cast<int>(done));
            return QV_STATUS_PROTOCOL;
        }

        size_t got = qv_array_uint32_le(reply.data() + 4);
        // A zero count ends the reading early, keeping what was appended so far, and the file is
        // still closed.
        if (got == 0)
            break;
        // The stated count must fit within the data actually received behind the 8-byte head.
        if (got > rlength - 8) {
            QV_ERROR(context, "odd read size reply for offset %d of file %s", static_cast<int>(done), path);
            return QV_STATUS_PROTOCOL;
        }
        if (got > remaining)
            got = remaining;

        // Bytes are appended to whatever the buffer already holds, which in foreach is the 4-byte
        // start time.
        if (!qv_buffer_append(buffer, reply.data() + 8, got)) {
            QV_ERROR(context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }
        remaining -= got;
        done += got;
    }

    // The close is sent only after a complete or early-ended read. Every failure path before it
    // returns without closing.
    status = suunto_eonsteel_transfer(device, CMD_FILE_CLOSE, nullptr, 0, reply.data(), reply.size(), &rlength);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "cmd CMD_FILE_CLOSE failed");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "close", reply.data(), rlength);
    return QV_STATUS_SUCCESS;
}

// Inserts an entry so that the names stay in descending byte order (newest
// dive first, since the names are hexadecimal start times of equal length).
void insert_sorted(std::vector<dirent_t> &list, dirent_t entry)
{
    // Moves past every entry whose name is not below the new one, so the new entry goes in front
    // of the first strictly smaller name, and equal names keep their arrival order. For example,
    // inserting "59FF.LOG" into ["5A00.LOG", "59F0.LOG"] places it between the two.
    auto it = list.begin();
    while (it != list.end() && !(it->name < entry.name))
        ++it;
    list.insert(it, std::move(entry));
}

// The entries of one directory reply behind its 8-byte head.
void parse_dirents(suunto_eonsteel_device_t *device, const unsigned char *data, size_t size,
                   std::vector<dirent_t> &list)
{
    // Each entry is a 32-bit type, a 32-bit name length, the name and a zero byte. A remainder of
    // 8 bytes or fewer is ignored.
    while (size > 8) {
        const unsigned int type = qv_array_uint32_le(data + 0);
        const size_t namelen = qv_array_uint32_le(data + 4);
        // The name and its terminating zero must fit in what remains. A corrupt entry stops
        // parsing of this reply only, keeping the entries already added, and get_file_list is not
        // told.
        if (namelen > size - 8 - 1 || data[8 + namelen] != 0) {
            QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "bad dirent", data, size);
            QV_ERROR(device->context, "corrupt dirent entry");
            return;
        }
        // An allocation failure while copying or inserting ends parsing of this reply, leaving the
        // list as it was before this entry.
        try {
            insert_sorted(list, dirent_t{type, std::string(reinterpret_cast<const char *>(data + 8), namelen)});
        } catch (const std::bad_alloc &) {
            QV_ERROR(device->context, "out of memory");
            return;
        }
        // Moves past header, name and zero. For example, a 12-character name consumes 21 bytes.
        data += 8 + namelen + 1;
        size -= 8 + namelen + 1;
    }
}

qv_status_t get_file_list(suunto_eonsteel_device_t *device, std::vector<dirent_t> &list)
{
    qv_context_t *context = device->context;
    // The list is emptied first and again on every failure, so the caller sees either the complete
    // listing or nothing.
    list.clear();

    std::vector<unsigned char> reply(REPLY_SIZE);
    size_t rlength = 0;

    // Same layout as a file-open request: a 32-bit zero, then the directory path with its
    // terminating zero.
    unsigned char request[4 + sizeof(DIVE_DIRECTORY)] = {};
    qv_array_uint32_le_set(request, 0);
    std::memcpy(request + 4, DIVE_DIRECTORY, sizeof(DIVE_DIRECTORY));
    qv_status_t status = suunto_eonsteel_transfer(device, CMD_DIR_OPEN, request, sizeof(request), reply.data(),
                                                  reply.size(), &rlength);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "cmd DIR_LOOKUP failed");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "DIR_LOOKUP", reply.data(), rlength);

    // Readdir is repeated, with the entries behind an 8-byte head. A non-zero second word marks
    // the last reply, whose entries are still parsed before the loop ends.
    for (;;) {
        status = suunto_eonsteel_transfer(device, CMD_DIR_READDIR, nullptr, 0, reply.data(), reply.size(), &rlength);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "readdir failed");
            list.clear();
            return status;
        }
        if (rlength < 8) {
            QV_ERROR(context, "short readdir result");
            list.clear();
            return QV_STATUS_PROTOCOL;
        }
        QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "dir packet", reply.data(), 8);
        const unsigned int last = qv_array_uint32_le(reply.data() + 4);
        parse_dirents(device, reply.data() + 8, rlength - 8, list);
        if (last != 0)
            break;
    }

    // Closing the directory is required for success: a failed close discards the listing.
    status = suunto_eonsteel_transfer(device, CMD_DIR_CLOSE, nullptr, 0, reply.data(), reply.size(), &rlength);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "dir close failed");
        list.clear();
        return status;
    }
    return QV_STATUS_SUCCESS;
}

// The start time a dive file is named by: its hexadecimal digits (at most
// eight) followed by ".LOG".
bool parse_dive_name(const std::string &name, uint32_t *start)
{
    constexpr char suffix[] = ".LOG";
    constexpr size_t suffix_len = sizeof(suffix) - 1;
    // Accepts only 1 to 8 hex digits, in either case, followed by exactly ".LOG" in upper case.
    // For example, "5A1B2C3D.LOG" gives 0x5A1B2C3D.
    if (name.size() <= suffix_len || name.size() > 8 + suffix_len)
        return false;
    const size_t ndigits = name.size() - suffix_len;
    if (name.compare(ndigits, suffix_len, suffix) != 0)
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < ndigits; ++i) {
        const char c = name[i];
        unsigned int digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned int>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned int>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned int>(c - 'A' + 10);
        else
            return false;
        // At most 8 digits of 4 bits each, so the value always fits in 32 bits.
        value = (value << 4) | digit;
    }
    *start = value;
    return true;
}

// The serial number: the leading decimal digits of the 16 characters.
unsigned int serial_of(const unsigned char *text)
{
    // Accumulates digits until the first non-digit or the 16th character, then narrows the result
    // to unsigned int. For example, "123456ABC..." gives 123456.
    uint64_t value = 0;
    for (size_t i = 0; i < 16 && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + static_cast<unsigned int>(text[i] - '0');
    return static_cast<unsigned int>(value);
}

qv_status_t suunto_eonsteel_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    suunto_eonsteel_device_t *device = eonsteel(abstract);
    qv_context_t *context = abstract->context;

    qv_event_devinfo_t devinfo{};
    devinfo.model = device->model;
    // The device info comes from the INIT reply stored at open and is reported before the
    // directory is listed.
    devinfo.firmware = qv_array_uint32_be(device->version.data() + DEVINFO_FIRMWARE);
    devinfo.serial = serial_of(device->version.data() + DEVINFO_SERIAL);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    std::vector<dirent_t> list;
    qv_status_t status = get_file_list(device, list);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // An empty directory succeeds without any progress event.
    if (list.empty())
        return QV_STATUS_SUCCESS;

    qv_buffer_ptr buffer(qv_buffer_new(DIVE_BUFFER));
    if (buffer == nullptr) {
        QV_ERROR(context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    qv_event_progress_t progress{};
    // Progress counts every directory entry, including non-files and entries skipped after the
    // fingerprint match.
    progress.maximum = static_cast<uint32_t>(list.size());
    progress.current = 0;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_status_t result = QV_STATUS_SUCCESS;
    // Keeps only the first failure. Later entries are still visited, and the function ends by
    // returning it.
    auto record = [&result](qv_status_t failure) {
        if (result == QV_STATUS_SUCCESS)
            result = failure;
    };

    // Once set by cancellation, a fingerprint match or the callback returning false, no further
    // file is read, but the loop still runs through the rest to advance progress to its maximum.
    bool done = false;
    for (const dirent_t &entry : list) {
        if (qv_device_is_cancelled(abstract)) {
            record(QV_STATUS_CANCELLED);
            done = true;
        } else if (entry.type == DIRENT_FILE && !done) {
            uint32_t start = 0;
            // A badly named file is recorded as QV_STATUS_PROTOCOL and skipped, and the next
            // entries are still downloaded.
            if (!parse_dive_name(entry.name, &start)) {
                QV_ERROR(context, "Unexpected dive file name '%s'.", entry.name.c_str());
                record(QV_STATUS_PROTOCOL);
            } else {
                unsigned char time[4];
                // The start time in the same 4-byte little-endian form as the fingerprint. Because
                // the list is newest first, a match means this dive and every older one are
                // already known.
                qv_array_uint32_le_set(time, start);
                if (std::memcmp(time, device->fingerprint.data(), sizeof(time)) == 0) {
                    done = true;
                } else {
                    // The full path has the form "0:/dives/" followed by the name, and must stay
                    // shorter than 64 characters.
                    const std::string path = std::string(DIVE_DIRECTORY) + "/" + entry.name;
                    if (path.size() >= MAX_PATH) {
                        QV_ERROR(context, "too long filename: %s", path.c_str());
                        record(QV_STATUS_PROTOCOL);
                    } else {
                        // The buffer is reused for each dive. It holds the 4-byte start time
                        // followed by the file's content, and those first 4 bytes are passed as
                        // the fingerprint.
                        qv_buffer_clear(buffer.get());
                        if (!qv_buffer_append(buffer.get(), time, sizeof(time))) {
                            QV_ERROR(context, "Insufficient buffer space available.");
                            record(QV_STATUS_NOMEMORY);
                        } else {
                            status = read_file(device, path.c_str(), buffer.get());
                            if (status != QV_STATUS_SUCCESS) {
                                record(status);
                            } else {
                                const unsigned char *data = qv_buffer_get_data(buffer.get());
                                // Returning false from the callback stops the downloads after this
                                // dive.
                                if (!callback(data, qv_buffer_get_size(buffer.get()), data, sizeof(time),
                                              userdata))
                                    done = true;
                            }
                        }
                    }
                }
            }
        }

        // Progress advances for every entry, downloaded or not.
        progress.current++;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }

    return result;
}

qv_status_t suunto_eonsteel_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    suunto_eonsteel_device_t *device = eonsteel(abstract);

    // The request is the 16-bit year, then month, day, hour and minute bytes, then 16-bit
    // milliseconds, all little-endian. For example, 30 seconds becomes 30000.
    unsigned char request[8];
    qv_array_uint16_le_set(request + 0, static_cast<unsigned int>(datetime->year));
    request[2] = static_cast<unsigned char>(datetime->month);
    request[3] = static_cast<unsigned char>(datetime->day);
    request[4] = static_cast<unsigned char>(datetime->hour);
    request[5] = static_cast<unsigned char>(datetime->minute);
    qv_array_uint16_le_set(request + 6, static_cast<unsigned int>(datetime->second * 1000));

    // The replies are discarded, and each may be at most 64 bytes.
    unsigned char reply[64];
    qv_status_t status =
        suunto_eonsteel_transfer(device, CMD_SET_TIME, request, sizeof(request), reply, sizeof(reply), nullptr);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // Sent only after the first command succeeded, with the same request. Its status is the
    // result.
    return suunto_eonsteel_transfer(device, CMD_SET_TIME2, request, sizeof(request), reply, sizeof(reply), nullptr);
}

qv_status_t suunto_eonsteel_device_close(qv_device_t *abstract)
{
    suunto_eonsteel_device_t *device = eonsteel(abstract);
    // Only the HDLC wrapper is owned. The caller's stream is left open in every case.
    if (device->hdlc != nullptr) {
        // iostream is cleared first so that nothing can use it once the wrapper is closed. release
        // hands the wrapper to the close call, so the owning pointer does not close it a second
        // time.
        device->iostream = nullptr;
        const qv_status_t status = qv_iostream_close(device->hdlc.release());
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to close the HDLC stream.");
            return status;
        }
    }
    return QV_STATUS_SUCCESS;
}

} // namespace
