/*
 * Downloads the Mares Icon HD family over serial or BLE with a binary command protocol. Each
 * command is a header of the command byte and its XOR, answered between MARES_ICONHD_ACK and
 * MARES_ICONHD_END. transfer retries each command and picks fixed or variable framing; fixed
 * framing over BLE runs through a packet layer that open creates. Two download paths exist.
 * foreach_raw reads memory and walks the dive ring backward from the end-of-profile pointer. The
 * Genius group reads numbered objects through read_object: an init exchange, then alternating even
 * and odd segments. Open must run first, since it reads the version record and sets the model,
 * layout, packet size and fingerprint size that every other routine uses.
 */
#include "backends/mares/mares_iconhd.h"
#include "backends/mares/mares_common.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/datetime.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "core/rbstream.h"
#include "io/packet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

// Raw-memory fingerprints are 10 bytes taken from the dive header; object fingerprints are 4 bytes
// at offset 8 of the dive header object.
constexpr unsigned int FINGERPRINT_SIZE = 10;
constexpr unsigned int FINGERPRINT_SIZE_OBJECT = 4;
// Each command gets up to five attempts, 1000 ms apart, with the input purged in between.
constexpr unsigned int MAX_ATTEMPTS = 5;
constexpr unsigned int RETRY_DELAY = 1000;
// Passed to qv_packet_open, together with MARES_ICONHD_BLE_PACKET, for the fixed-framing BLE
// layer.
constexpr size_t BLE_SEND_SIZE = 20;

// Segment sizes of an object read per link.
constexpr size_t SEGMENT_SERIAL = 504;
// Payload bytes per segment. Each segment answer also carries one leading header byte, so the read
// buffer needs at most 504 + 1 bytes.
constexpr size_t SEGMENT_BLE_VARIABLE = 241;
constexpr size_t SEGMENT_BLE_FIXED = 124;

// Pointers to the end of the newest dive's profile: the main one and its copy.
constexpr unsigned int POINTER_MAIN = 0x2001;
constexpr unsigned int POINTER_COPY = 0x3001;
// Offset of the little-endian 32-bit serial number in memory.
constexpr unsigned int SERIAL_OFFSET = 12;

// memsize is the dump size; dives live in the ring [rb_begin, rb_end).
struct layout_t {
    unsigned int memsize;
    unsigned int rb_begin;
    unsigned int rb_end;
};

constexpr layout_t LAYOUT_MATRIX = {0x40000, 0xA000, 0x3E000};
constexpr layout_t LAYOUT_SMALL = {0x40000, 0xA000, 0x40000};
constexpr layout_t LAYOUT_LARGE = {0x100000, 0xA000, 0x100000};
constexpr layout_t LAYOUT_ICONAIR = {0x100000, 0xE000, 0x100000};
constexpr layout_t LAYOUT_GENIUS = {0x1000000, 0x100000, 0x1000000};

// Product names of the version record, in matching order.
struct name_t {
    const char *name;
    unsigned int model;
};
// Each name is compared zero-padded to MARES_ICONHD_NAME_SIZE bytes, so "Puck" matches only a
// record holding exactly that name, not "Puck Pro". Every name must fit in that size. Four names
// map to the Puck 4 model.
constexpr name_t names[] = {
    {"Matrix", MARES_ICONHD_MATRIX},       {"Smart", MARES_ICONHD_SMART},
    {"Smart Apnea", MARES_ICONHD_SMARTAPNEA}, {"Icon HD", MARES_ICONHD_ICONHD},
    {"Icon AIR", MARES_ICONHD_ICONAIR},    {"Puck Pro", MARES_ICONHD_PUCKPRO},
    {"Nemo Wide 2", MARES_ICONHD_NEMOWIDE2}, {"Genius", MARES_ICONHD_GENIUS},
    {"Puck 2", MARES_ICONHD_PUCK2},        {"Quad Air", MARES_ICONHD_QUADAIR},
    {"Smart Air", MARES_ICONHD_SMARTAIR},  {"Quad", MARES_ICONHD_QUAD},
    {"Horizon", MARES_ICONHD_HORIZON},     {"Puck Air 2", MARES_ICONHD_PUCKAIR2},
    {"Sirius", MARES_ICONHD_SIRIUS},       {"Sirius L", MARES_ICONHD_SIRIUSL},
    {"Quad Ci", MARES_ICONHD_QUADCI},      {"Quad2", MARES_ICONHD_QUAD2},
    {"Puck4", MARES_ICONHD_PUCK4},         {"Puck Lite", MARES_ICONHD_PUCK4},
    {"Puck", MARES_ICONHD_PUCK4},          {"Puck Pro U", MARES_ICONHD_PUCK4},
};

struct iostream_closer {
    void operator()(qv_iostream_t *stream) const { qv_iostream_close(stream); }
};

struct rbstream_deleter {
    void operator()(qv_rbstream_t *rbstream) const { qv_rbstream_free(rbstream); }
};

struct mares_iconhd_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr;                      // the stream in use
    // Set only when open wrapped a BLE stream for fixed framing; iostream then points to it.
    std::unique_ptr<qv_iostream_t, iostream_closer> packet; // packet layer created over BLE: owned
    const layout_t *layout = nullptr;
    std::array<unsigned char, FINGERPRINT_SIZE> fingerprint = {};
    // 10 for raw-memory models and 4 for the Genius group; set_fingerprint accepts only this size.
    unsigned int fingerprint_size = FINGERPRINT_SIZE;
    std::array<unsigned char, MARES_ICONHD_VERSION_SIZE> version = {};
    unsigned int model = 0;
    // Largest read per command; it stays 0 until open picks it from the model.
    unsigned int packetsize = 0;
    // Chosen at open from the descriptor model: true selects variable framing instead of fixed
    // framing.
    bool variable = false;
};

qv_status_t mares_iconhd_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size);
qv_status_t mares_iconhd_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size);
qv_status_t mares_iconhd_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t mares_iconhd_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t mares_iconhd_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);
qv_status_t mares_iconhd_device_close(qv_device_t *abstract);

const qv_device_vtable_t mares_iconhd_device_vtable = {
    sizeof(mares_iconhd_device_t),
    QV_FAMILY_MARES_ICONHD,
    mares_iconhd_device_set_fingerprint, // set_fingerprint
    mares_iconhd_device_read,            // read
    nullptr,                             // write
    mares_iconhd_device_dump,            // dump
    mares_iconhd_device_foreach,         // foreach
    mares_iconhd_device_timesync,        // timesync
    mares_iconhd_device_close,           // close
};

mares_iconhd_device_t *iconhd(qv_device_t *abstract)
{
    return static_cast<mares_iconhd_device_t *>(abstract);
}

bool is_ble(const mares_iconhd_device_t *device)
{
    // Asks device->iostream, so under fixed-framing BLE the question goes to the packet layer
    // created at open.
    return qv_iostream_get_transport(device->iostream) == QV_TRANSPORT_BLE;
}

// One exchange with fixed packets: header, 0xAA, data (on serial only now),
// exactly asize payload bytes, 0xEA.
qv_status_t packet_fixed(mares_iconhd_device_t *device, const unsigned char header[2], const unsigned char data[],
                         size_t dsize, unsigned char answer[], size_t asize)
{
    qv_context_t *context = device->context;
    const bool ble = is_ble(device);

    // Over BLE the command data follow the header at once; over serial they are sent only after
    // the ACK byte arrives.
    qv_status_t status = qv_iostream_write(device->iostream, header, 2, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the command header.");
        return status;
    }
    if (ble && dsize != 0) {
        status = qv_iostream_write(device->iostream, data, dsize, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to send the command data.");
            return status;
        }
    }

    // Bytes other than the ACK are logged and skipped; only a read failure, such as a time-out,
    // ends the wait.
    for (;;) {
        unsigned char byte = 0;
        status = qv_iostream_read(device->iostream, &byte, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the packet header.");
            return status;
        }
        if (byte == MARES_ICONHD_ACK)
            break;
        QV_WARNING(context, "Unexpected packet header byte (%02x).", byte);
    }

    if (!ble && dsize != 0) {
        status = qv_iostream_write(device->iostream, data, dsize, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to send the command data.");
            return status;
        }
    }

    // Exactly asize bytes are expected, since the answer carries no length.
    if (asize != 0) {
        status = qv_iostream_read(device->iostream, answer, asize, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the packet data.");
            return status;
        }
    }

    unsigned char trailer = 0;
    status = qv_iostream_read(device->iostream, &trailer, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the packet trailer.");
        return status;
    }
    if (trailer != MARES_ICONHD_END) {
        QV_ERROR(context, "Unexpected packet trailer byte (%02x).", trailer);
        return QV_STATUS_PROTOCOL;
    }
    return QV_STATUS_SUCCESS;
}

// One exchange with variable packets: the whole answer (0xAA, payload,
// 0xEA) comes in one notification, or in two when command data follow the
// header. With actual, a payload shorter than asize is accepted.
qv_status_t packet_variable(mares_iconhd_device_t *device, const unsigned char header[2], const unsigned char data[],
                            size_t dsize, unsigned char answer[], size_t asize, size_t *actual)
{
    qv_context_t *context = device->context;

    qv_status_t status = qv_iostream_write(device->iostream, header, 2, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the command header.");
        return status;
    }

    // The first read takes whatever the first notification brings, up to MARES_ICONHD_BLE_PACKET
    // bytes.
    unsigned char packet[MARES_ICONHD_BLE_PACKET] = {};
    size_t length = 0;
    status = qv_iostream_read(device->iostream, packet, sizeof(packet), &length);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the packet header.");
        return status;
    }

    // With command data, the data are sent after the header's reply, and a second read fills the
    // room left in packet. more stays 0 when the buffer is already full.
    if (dsize != 0) {
        status = qv_iostream_write(device->iostream, data, dsize, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to send the command data.");
            return status;
        }
        size_t more = 0;
        if (length < sizeof(packet)) {
            status = qv_iostream_read(device->iostream, packet + length, sizeof(packet) - length, &more);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(context, "Failed to receive the packet data.");
                return status;
            }
        }
        length += more;
    }

    // The framing takes 2 bytes, so the payload may be at most asize: with asize 16, up to 18
    // bytes are accepted.
    if (length < 2 || length > asize + 2) {
        QV_ERROR(context, "Unexpected packet length (%zu).", length);
        return QV_STATUS_PROTOCOL;
    }
    if (packet[0] != MARES_ICONHD_ACK) {
        QV_ERROR(context, "Unexpected packet header byte (%02x).", packet[0]);
        return QV_STATUS_PROTOCOL;
    }
    if (packet[length - 1] != MARES_ICONHD_END) {
        QV_ERROR(context, "Unexpected packet trailer byte (%02x).", packet[length - 1]);
        return QV_STATUS_PROTOCOL;
    }

    const size_t payload = length - 2;
    // Without actual, only a payload of exactly asize is accepted; with it, a shorter payload is
    // reported through *actual.
    if (actual == nullptr && payload != asize) {
        QV_ERROR(context, "Unexpected packet length (%zu).", length);
        return QV_STATUS_PROTOCOL;
    }
    if (payload != 0)
        std::memcpy(answer, packet + 1, payload);
    if (actual != nullptr)
        *actual = payload;
    return QV_STATUS_SUCCESS;
}

// One command with its retries: time-outs and bad answers are repeated up
// to five attempts in all, after a pause and a purge of the input.
qv_status_t transfer(mares_iconhd_device_t *device, unsigned char command, const unsigned char data[], size_t dsize,
                     unsigned char answer[], size_t asize, size_t *actual = nullptr)
{
    // The second header byte is the command XORed with MARES_ICONHD_XOR.
    const unsigned char header[2] = {command, static_cast<unsigned char>(command ^ MARES_ICONHD_XOR)};

    qv_status_t status = QV_STATUS_SUCCESS;
    for (unsigned int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        if (attempt != 0) {
            qv_iostream_sleep(device->iostream, RETRY_DELAY);
            qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);
        }
        // Cancellation is checked before every attempt, including the first.
        if (qv_device_is_cancelled(device))
            return QV_STATUS_CANCELLED;

        if (device->variable) {
            status = packet_variable(device, header, data, dsize, answer, asize, actual);
        } else {
            status = packet_fixed(device, header, data, dsize, answer, asize);
            // Fixed framing reads exactly asize bytes on success, so the full size is the received
            // size.
            if (status == QV_STATUS_SUCCESS && actual != nullptr)
                *actual = asize;
        }
        // Other failures return at once; after the last failed attempt, its status is returned.
        if (status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL)
            return status;
    }
    return status;
}

size_t segment_size(const mares_iconhd_device_t *device)
{
    // Segment payload size: 504 on serial, and 241 or 124 on BLE depending on the framing.
    if (!is_ble(device))
        return SEGMENT_SERIAL;
    return device->variable ? SEGMENT_BLE_VARIABLE : SEGMENT_BLE_FIXED;
}

// Reads object index:subindex and appends it to buffer. A refusal hands its
// error code to *errcode (when given) and returns QV_STATUS_PROTOCOL.
qv_status_t read_object(mares_iconhd_device_t *device, qv_event_progress_t *progress, qv_buffer_t *buffer,
                        unsigned int index, unsigned int subindex, unsigned int *errcode = nullptr)
{
    qv_context_t *context = device->context;
    const size_t segsize = segment_size(device);

    // base is the progress value when the object starts; the object then adds 1000 to progress in
    // proportion to the bytes read.
    unsigned int base = 0;
    if (progress != nullptr) {
        base = progress->current;
        qv_device_event(device, QV_EVENT_PROGRESS, progress);
    }

    // The init request is 0x40, the index little-endian, the subindex, and zero padding to 16
    // bytes.
    unsigned char request[16] = {0x40, static_cast<unsigned char>(index & 0xFF),
                                 static_cast<unsigned char>((index >> 8) & 0xFF),
                                 static_cast<unsigned char>(subindex & 0xFF)};
    unsigned char answer[16] = {};
    qv_status_t status = transfer(device, MARES_ICONHD_CMD_OBJ_INIT, request, sizeof(request), answer, sizeof(answer));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to transfer the init packet.");
        return status;
    }
    // The answer must repeat the index and subindex in bytes 1-3; byte 0 gives the transfer type.
    if (qv_array_uint16_le(answer + 1) != index || answer[3] != subindex) {
        QV_ERROR(context, "Unexpected packet header.");
        return QV_STATUS_PROTOCOL;
    }

    // An expedited object arrives inside the init answer, and all 12 remaining bytes are appended.
    if (answer[0] == MARES_ICONHD_OBJ_EXPEDITED) {
        if (!qv_buffer_append(buffer, answer + 4, 12)) {
            QV_ERROR(context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }
        if (progress != nullptr) {
            progress->current = base + 1000;
            qv_device_event(device, QV_EVENT_PROGRESS, progress);
        }
        return QV_STATUS_SUCCESS;
    }

    if (answer[0] == MARES_ICONHD_OBJ_NAK) {
        // The NAK's error code is a little-endian 32-bit value at byte 4.
        const unsigned int code = qv_array_uint32_le(answer + 4);
        QV_ERROR(context, "Received NAK packet with error code 0x%08x.", code);
        if (errcode != nullptr)
            *errcode = code;
        return QV_STATUS_PROTOCOL;
    }

    if (answer[0] != MARES_ICONHD_OBJ_SEGMENTED) {
        QV_ERROR(context, "Unexpected packet type (%02x).", answer[0]);
        return QV_STATUS_PROTOCOL;
    }

    // A segmented object announces its total size at byte 4; the segments are then fetched
    // alternately with the even and odd commands.
    const unsigned int size = qv_array_uint32_le(answer + 4);
    unsigned int nbytes = 0;
    unsigned int segment = 0;
    // Sized for the largest segment: 504 payload bytes plus the header byte.
    std::unique_ptr<unsigned char[]> packet(new (std::nothrow) unsigned char[SEGMENT_SERIAL + 1]);
    if (packet == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    while (nbytes < size) {
        const bool even = segment % 2 == 0;
        // Asking for at most the remaining bytes keeps nbytes from passing size. Example on serial
        // with size 1000: 505 bytes are requested, then 497, and with full answers nbytes goes
        // 504, then 1000.
        const size_t len = std::min<size_t>(segsize, size - nbytes) + 1;
        size_t received = 0;
        status = transfer(device, even ? MARES_ICONHD_CMD_OBJ_EVEN : MARES_ICONHD_CMD_OBJ_ODD, nullptr, 0,
                          packet.get(), len, &received);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to transfer the segment packet.");
            return status;
        }
        if (received == 0) {
            QV_ERROR(context, "Unexpected packet length (%u).", static_cast<unsigned int>(received));
            return QV_STATUS_PROTOCOL;
        }
        // The high nibble of the header byte must be 0x0 on even segments and 0x1 on odd ones.
        if ((packet[0] & 0xF0) != (even ? 0x00 : 0x10)) {
            QV_ERROR(context, "Unexpected packet header (%02x).", packet[0]);
            return QV_STATUS_PROTOCOL;
        }
        if (received == 1) {
            // A segment without data while the object is not complete would
            // never end the read.
            QV_ERROR(context, "Unexpected packet length (%u).", static_cast<unsigned int>(received));
            return QV_STATUS_PROTOCOL;
        }
        if (!qv_buffer_append(buffer, packet.get() + 1, received - 1)) {
            QV_ERROR(context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }
        nbytes += static_cast<unsigned int>(received - 1);
        segment++;
        if (progress != nullptr) {
            // Computed in 64 bits, since nbytes * 1000 overflows 32 bits above about 4.29 million
            // bytes.
            progress->current = base + static_cast<unsigned int>(static_cast<uint64_t>(nbytes) * 1000 / size);
            qv_device_event(device, QV_EVENT_PROGRESS, progress);
        }
    }

    // An empty object has no segments, so its 1000 steps are added here.
    if (progress != nullptr && size == 0) {
        progress->current = base + 1000;
        qv_device_event(device, QV_EVENT_PROGRESS, progress);
    }
    return QV_STATUS_SUCCESS;
}

void emit_vendor(mares_iconhd_device_t *device)
{
    const qv_event_vendor_t vendor = {device->version.data(), static_cast<unsigned int>(device->version.size())};
    qv_device_event(device, QV_EVENT_VENDOR, &vendor);
}

void emit_devinfo(mares_iconhd_device_t *device, unsigned int serial)
{
    // The firmware is reported as 0.
    const qv_event_devinfo_t devinfo = {device->model, 0, serial};
    qv_device_event(device, QV_EVENT_DEVINFO, &devinfo);
}

// The dive geometry of the memory method.
struct geometry_t {
    // When tail equals header, the whole header is read in the first step.
    unsigned int tail;   // bytes read first from the dive's end
    bool count_first;    // count word before the mode word in that block
    unsigned int header; // header size
    unsigned int sample; // sample size
    // Offset of the 10-byte fingerprint within the header.
    unsigned int fingerprint;
};

geometry_t geometry(unsigned int model, unsigned int mode)
{
    // Mode 3 changes the geometry only on the Smart and Smart Air; the Smart Apnea ignores the
    // mode.
    const bool freedive = mode == 3;
    switch (model) {
    case MARES_ICONHD_SMART:
        return freedive ? geometry_t{4, true, 46, 6, 32} : geometry_t{4, true, 92, 8, 2};
    case MARES_ICONHD_SMARTAPNEA:
        return {6, true, 80, 14, 64};
    case MARES_ICONHD_SMARTAIR:
        return freedive ? geometry_t{4, true, 48, 6, 34} : geometry_t{4, true, 132, 12, 2};
    case MARES_ICONHD_ICONAIR:
        return {128, false, 128, 12, 6};
    case MARES_ICONHD_QUADAIR:
        return {132, false, 132, 12, 6};
    default:
        return {92, false, 92, 8, 6};
    }
}

unsigned int tail_size(unsigned int model)
{
    // The tail and the word order come from mode 0, because the mode is unknown until the tail has
    // been read.
    return geometry(model, 0).tail;
}

qv_status_t foreach_raw(mares_iconhd_device_t *device, qv_dive_callback_t callback, void *userdata)
{
    qv_context_t *context = device->context;
    const layout_t &layout = *device->layout;
    const unsigned int rb_size = layout.rb_end - layout.rb_begin;

    unsigned char serial[4] = {};
    // The serial number is read directly, so devinfo is reported before the walk.
    qv_status_t status = mares_iconhd_device_read(device, SERIAL_OFFSET, serial, sizeof(serial));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the memory.");
        return status;
    }
    emit_devinfo(device, qv_array_uint32_le(serial));

    // Progress counts ring bytes; each pointer read adds 4 to both current and maximum.
    qv_event_progress_t progress = {0, rb_size};
    qv_device_event(device, QV_EVENT_PROGRESS, &progress);

    unsigned int eop = 0;
    bool found = false;
    // The main pointer is tried first; the copy is used only when the main one lies outside the
    // ring.
    for (unsigned int address : {POINTER_MAIN, POINTER_COPY}) {
        unsigned char pointer[4] = {};
        status = mares_iconhd_device_read(device, address, pointer, sizeof(pointer));
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the memory.");
            return status;
        }
        progress.current += 4;
        progress.maximum += 4;
        qv_device_event(device, QV_EVENT_PROGRESS, &progress);
        eop = qv_array_uint32_le(pointer);
        if (eop >= layout.rb_begin && eop < layout.rb_end) {
            found = true;
            break;
        }
    }
    if (!found) {
        // When the copy reads 0xFFFFFFFF, the download succeeds with no dives delivered.
        if (eop == 0xFFFFFFFF)
            return QV_STATUS_SUCCESS;
        QV_ERROR(context, "Ringbuffer pointer out of range (0x%08x).", eop);
        return QV_STATUS_DATAFORMAT;
    }

    qv_rbstream_t *raw = nullptr;
    // The stream reads backward from eop, wrapping inside the ring, packetsize bytes per device
    // read, so each read lands just below the previous one.
    status = qv_rbstream_new(&raw, device, 1, device->packetsize, layout.rb_begin, layout.rb_end, eop,
                             QV_RBSTREAM_BACKWARD);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to create the ringbuffer stream.");
        return status;
    }
    std::unique_ptr<qv_rbstream_t, rbstream_deleter> rbstream(raw);

    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[rb_size]);
    if (buffer == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    const unsigned int tail = tail_size(device->model);
    // Dives are stored top-down in the scratch buffer; offset is the bottom of the last dive kept.
    unsigned int offset = rb_size; // the scratch area fills from its end
    // The dive's final bytes hold the header. It is read in two steps: first tail bytes with the
    // count and mode words, then the rest of the header once the mode gives its size. Example: the
    // Smart reads 4 bytes, then 88 more of its 92-byte header.
    while (offset >= tail + 4) {
        status = qv_rbstream_read(rbstream.get(), &progress, buffer.get() + offset - tail, tail);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the dive.");
            return status;
        }
        const unsigned char *block = buffer.get() + offset - tail;
        const geometry_t first = geometry(device->model, 0);
        const unsigned int count = qv_array_uint16_le(block + (first.count_first ? 0 : 2));
        const unsigned int modeword = qv_array_uint16_le(block + (first.count_first ? 2 : 0));
        // An erased count or mode word (0xFFFF) ends the walk.
        if (count == 0xFFFF || modeword == 0xFFFF)
            break;
        const unsigned int mode = modeword & 0x03;
        const geometry_t g = geometry(device->model, mode);

        if (offset < g.header)
            break;
        status = qv_rbstream_read(rbstream.get(), &progress, buffer.get() + offset - g.header, g.header - tail);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the dive.");
            return status;
        }
        const unsigned char *header = buffer.get() + offset - g.header;

        // Length is header + count * sample + 4: the default geometry with count 100 gives 92 +
        // 800 + 4 = 896. 64 bits keep a huge count from wrapping before the compare with offset.
        uint64_t length = static_cast<uint64_t>(g.header) + static_cast<uint64_t>(count) * g.sample + 4;
        // The Icon Air, the Quad Air and non-freedive Smart Air dives add 8 bytes for every 4
        // samples: count 100 on the Icon Air gives 128 + 1200 + 4 + 200 = 1532.
        if (device->model == MARES_ICONHD_ICONAIR || device->model == MARES_ICONHD_QUADAIR ||
            (device->model == MARES_ICONHD_SMARTAIR && mode != 3))
            length += (count / 4) * 8;
        // The Smart Apnea adds twice the 32-bit value at header offset 36, shifted left by bits
        // 9-10 of the word at offset 28. A value of 10 with those bits at 2 adds 2 * 40 = 80
        // bytes.
        if (device->model == MARES_ICONHD_SMARTAPNEA) {
            const unsigned int divisor = (qv_array_uint16_le(header + 28) >> 9) & 0x03;
            length += 2 * (static_cast<uint64_t>(qv_array_uint32_le(header + 36)) << divisor);
        }
        // A dive that does not fit in the scratch space left ends the walk.
        if (length > offset)
            break;
        const unsigned int dlength = static_cast<unsigned int>(length);

        status = qv_rbstream_read(rbstream.get(), &progress, buffer.get() + offset - dlength, dlength - g.header);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the dive.");
            return status;
        }
        const unsigned char *dive = buffer.get() + offset - dlength;
        // The dive's first 4 bytes store its length. A mismatch ends the walk quietly, and the
        // dives already delivered stay delivered.
        if (qv_array_uint32_le(dive) != dlength)
            break;

        const unsigned char *fingerprint = header + g.fingerprint;
        // The comparison always covers 10 bytes, and a match stops before this dive is delivered.
        if (std::memcmp(fingerprint, device->fingerprint.data(), FINGERPRINT_SIZE) == 0)
            break;
        if (!callback(dive, dlength, fingerprint, FINGERPRINT_SIZE, userdata))
            break;
        offset -= dlength;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t foreach_object(mares_iconhd_device_t *device, qv_dive_callback_t callback, void *userdata)
{
    qv_context_t *context = device->context;

    qv_buffer_ptr buffer(qv_buffer_new(4096));
    if (buffer == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // The maximum stays unknown until the dive count arrives.
    qv_event_progress_t progress = {0, 0xFFFFFFFF};
    qv_device_event(device, QV_EVENT_PROGRESS, &progress);

    qv_status_t status = read_object(device, nullptr, buffer.get(), MARES_ICONHD_OBJ_DEVICE, 2);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the model number.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Model", qv_buffer_get_data(buffer.get()), qv_buffer_get_size(buffer.get()));
    // The model object is only checked for length and logged.
    if (qv_buffer_get_size(buffer.get()) < 4) {
        QV_ERROR(context, "Unexpected number of bytes received (%zu).", qv_buffer_get_size(buffer.get()));
        return QV_STATUS_PROTOCOL;
    }

    qv_buffer_clear(buffer.get());
    status = read_object(device, nullptr, buffer.get(), MARES_ICONHD_OBJ_DEVICE, 4);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the serial number.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Serial", qv_buffer_get_data(buffer.get()),
               qv_buffer_get_size(buffer.get()));
    if (qv_buffer_get_size(buffer.get()) < 16) {
        QV_ERROR(context, "Unexpected number of bytes received (%zu).", qv_buffer_get_size(buffer.get()));
        return QV_STATUS_PROTOCOL;
    }
    // The serial number is the 6 ASCII digits at offset 10 of the serial object.
    emit_devinfo(device, qv_array_str2num(qv_buffer_get_data(buffer.get()) + 10, 6));

    qv_buffer_clear(buffer.get());
    status = read_object(device, nullptr, buffer.get(), MARES_ICONHD_OBJ_LOGBOOK, 1);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the number of dives.");
        return status;
    }
    if (qv_buffer_get_size(buffer.get()) < 2) {
        QV_ERROR(context, "Unexpected number of bytes received (%zu).", qv_buffer_get_size(buffer.get()));
        return QV_STATUS_PROTOCOL;
    }
    const unsigned int ndives = qv_array_uint16_le(qv_buffer_get_data(buffer.get()));

    progress.current = 1000;
    // 1000 steps cover the device objects, plus 2000 per dive: 1000 for its header object and 1000
    // for its profile.
    progress.maximum = ndives * 2000 + 1000;
    qv_device_event(device, QV_EVENT_PROGRESS, &progress);

    for (unsigned int i = 0; i < ndives; ++i) {
        qv_buffer_clear(buffer.get());
        // Dive i is object MARES_ICONHD_OBJ_DIVE + i, and subindex 2 is its header.
        status = read_object(device, &progress, buffer.get(), MARES_ICONHD_OBJ_DIVE + i, 2);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the dive header.");
            return status;
        }
        if (qv_buffer_get_size(buffer.get()) < 12) {
            QV_ERROR(context, "Unexpected number of bytes received (%zu).", qv_buffer_get_size(buffer.get()));
            return QV_STATUS_PROTOCOL;
        }
        // The 4 fingerprint bytes sit at offset 8 of the header; a match ends the download before
        // that dive.
        if (std::memcmp(qv_buffer_get_data(buffer.get()) + 8, device->fingerprint.data(), FINGERPRINT_SIZE_OBJECT) ==
            0) {
            QV_INFO(context, "Stopping due to detecting a matching fingerprint");
            return QV_STATUS_SUCCESS;
        }

        unsigned int errcode = 0;
        // The profile (subindex 3) is appended to the header in the same buffer, so the callback
        // receives both.
        status = read_object(device, &progress, buffer.get(), MARES_ICONHD_OBJ_DIVE + i, 3, &errcode);
        // A NAK with MARES_ICONHD_ERR_NOPROFILE is accepted; any other failure ends the download.
        if (status != QV_STATUS_SUCCESS && !(status == QV_STATUS_PROTOCOL && errcode == MARES_ICONHD_ERR_NOPROFILE)) {
            QV_ERROR(context, "Failed to read the dive data.");
            return status;
        }
        if (status != QV_STATUS_SUCCESS) {
            // The profile is gone: the dive goes out with its header alone.
            progress.current += 1000;
            // The profile's 1000 steps are counted anyway, so progress still reaches its maximum.
            qv_device_event(device, QV_EVENT_PROGRESS, &progress);
        }

        const unsigned char *data = qv_buffer_get_data(buffer.get());
        if (!callback(data, static_cast<unsigned int>(qv_buffer_get_size(buffer.get())), data + 8,
                      FINGERPRINT_SIZE_OBJECT, userdata))
            break;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_iconhd_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    mares_iconhd_device_t *device = iconhd(abstract);
    // Size 0 clears the fingerprint to zeros; any other size must equal fingerprint_size, which is
    // 10 or 4 depending on the model.
    if (size != 0 && size != device->fingerprint_size)
        return QV_STATUS_INVALIDARGS;
    device->fingerprint.fill(0);
    if (size != 0)
        std::memcpy(device->fingerprint.data(), data, size);
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_iconhd_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size)
{
    mares_iconhd_device_t *device = iconhd(abstract);
    // A variable packet carries at most one notification of payload.
    size_t packetsize = device->packetsize != 0 ? device->packetsize : 256;
    if (device->variable)
        packetsize = std::min(packetsize, MARES_ICONHD_BLE_PACKET - 2);
    size_t nbytes = 0;
    while (nbytes < size) {
        const size_t len = std::min(size - nbytes, packetsize);
        const unsigned int at = address + static_cast<unsigned int>(nbytes);
        unsigned char command[8] = {};
        // The command data are the address, then the length, both little-endian 32-bit.
        qv_array_uint32_le_set(command, at);
        qv_array_uint32_le_set(command + 4, static_cast<unsigned int>(len));
        qv_status_t status = transfer(device, MARES_ICONHD_CMD_READ, command, sizeof(command), data + nbytes, len);
        if (status != QV_STATUS_SUCCESS)
            return status;
        nbytes += len;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_iconhd_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    mares_iconhd_device_t *device = iconhd(abstract);
    const unsigned int size = device->layout->memsize;
    if (!qv_buffer_resize(buffer, size)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // Vendor data are reported before the memory read.
    emit_vendor(device);

    unsigned char *data = qv_buffer_get_data(buffer);
    // packetsize was chosen at open from the model.
    qv_status_t status = qv_device_dump_read(abstract, 0, data, size, device->packetsize);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The serial number is the little-endian word at SERIAL_OFFSET of the image.
    emit_devinfo(device, qv_array_uint32_le(data + SERIAL_OFFSET));
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_iconhd_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    mares_iconhd_device_t *device = iconhd(abstract);
    emit_vendor(device);
    // The Genius group is read object by object; every other model goes through the raw-memory
    // walk.
    if (mares_iconhd_is_genius(device->model))
        return foreach_object(device, callback, userdata);
    return foreach_raw(device, callback, userdata);
}

qv_status_t mares_iconhd_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    mares_iconhd_device_t *device = iconhd(abstract);

    qv_datetime_t local = *datetime;
    // The time zone is dropped, so qv_datetime_mktime counts the given wall-clock time.
    local.timezone = QV_TIMEZONE_NONE;
    const qv_ticks_t ticks = qv_datetime_mktime(&local);
    // The device takes the seconds as an unsigned 32-bit value, so negative values and values past
    // 0xFFFFFFFF are refused.
    if (ticks == -1 || ticks < 0 || ticks > 0xFFFFFFFF) {
        QV_ERROR(abstract->context, "Invalid date/time value specified.");
        return QV_STATUS_INVALIDARGS;
    }

    unsigned char command[4] = {};
    qv_array_uint32_le_set(command, static_cast<unsigned int>(ticks));
    // The clock command expects no payload in its answer.
    qv_status_t status = transfer(device, MARES_ICONHD_CMD_SETCLOCK, command, sizeof(command), nullptr, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to set the local time.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_iconhd_device_close(qv_device_t *abstract)
{
    mares_iconhd_device_t *device = iconhd(abstract);
    // Closes the packet layer when open created one; the stream passed to open is not closed here.
    device->packet.reset();
    return QV_STATUS_SUCCESS;
}

} // namespace

unsigned int mares_iconhd_get_model(const unsigned char version[MARES_ICONHD_VERSION_SIZE])
{
    for (const name_t &entry : names) {
        unsigned char padded[MARES_ICONHD_NAME_SIZE] = {};
        std::memcpy(padded, entry.name, std::strlen(entry.name));
        if (std::memcmp(version + MARES_ICONHD_NAME_OFFSET, padded, sizeof(padded)) == 0)
            return entry.model;
    }
    // Returns 0 when no name matches.
    return 0;
}

bool mares_iconhd_is_genius(unsigned int model)
{
    switch (model) {
    case MARES_ICONHD_GENIUS:
    case MARES_ICONHD_HORIZON:
    case MARES_ICONHD_PUCKAIR2:
    case MARES_ICONHD_SIRIUS:
    case MARES_ICONHD_QUADCI:
    case MARES_ICONHD_QUAD2:
    case MARES_ICONHD_SIRIUSL:
    case MARES_ICONHD_PUCK4:
        return true;
    default:
        return false;
    }
}

bool mares_iconhd_is_variable(unsigned int model)
{
    // The Genius and Horizon keep fixed framing although they belong to the object group.
    return mares_iconhd_is_genius(model) && model != MARES_ICONHD_GENIUS && model != MARES_ICONHD_HORIZON;
}

qv_status_t mares_iconhd_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                     unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<mares_iconhd_device_t> device(
        qv_device_allocate<mares_iconhd_device_t>(context, &mares_iconhd_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    device->iostream = stream;
    device->fingerprint_size = FINGERPRINT_SIZE;
    device->model = 0;
    device->packetsize = 0;
    // The framing comes from the descriptor model passed in, while the model field is later taken
    // from the version record.
    device->variable = mares_iconhd_is_variable(model);

    qv_status_t status = QV_STATUS_SUCCESS;
    // Fixed framing over BLE runs through a packet layer created with MARES_ICONHD_BLE_PACKET and
    // BLE_SEND_SIZE; from here on, iostream is that layer.
    if (!device->variable && qv_iostream_get_transport(stream) == QV_TRANSPORT_BLE) {
        qv_iostream_t *packet = nullptr;
        status = qv_packet_open(&packet, context, stream, MARES_ICONHD_BLE_PACKET, BLE_SEND_SIZE);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to create the packet stream.");
            return status;
        }
        device->packet.reset(packet);
        device->iostream = packet;
    }
    qv_iostream_t *io = device->iostream;

    // 115200 baud, even parity, a 3000 ms time-out, DTR and RTS cleared, and no settle pause.
    status = mares_common_setup_line(context, io, 115200, QV_PARITY_EVEN, 3000, 0, 0);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The version record must arrive whole; any failure here fails the open.
    status = transfer(device.get(), MARES_ICONHD_CMD_VERSION, nullptr, 0, device->version.data(),
                      device->version.size());
    if (status != QV_STATUS_SUCCESS)
        return status;
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Version", device->version.data(), device->version.size());

    device->model = mares_iconhd_get_model(device->version.data());

    unsigned int flashsize = 0;
    // Only the Quad asks for its flash size. A failed query other than cancellation is only logged
    // and leaves flashsize at 0, which selects the small layout.
    if (device->model == MARES_ICONHD_QUAD) {
        unsigned char answer[4] = {};
        status = transfer(device.get(), MARES_ICONHD_CMD_FLASHSIZE, nullptr, 0, answer, sizeof(answer));
        if (status == QV_STATUS_CANCELLED)
            return status;
        if (status != QV_STATUS_SUCCESS) {
            QV_WARNING(context, "Failed to read the flash memory size.");
        } else {
            flashsize = qv_array_uint32_le(answer);
            QV_DEBUG(context, "Flash memory size is %u bytes.", flashsize);
        }
    }

    switch (device->model) {
    case MARES_ICONHD_MATRIX:
        device->layout = &LAYOUT_MATRIX;
        device->packetsize = 256;
        break;
    case MARES_ICONHD_SMART:
    case MARES_ICONHD_PUCKPRO:
    case MARES_ICONHD_NEMOWIDE2:
    case MARES_ICONHD_PUCK2:
    case MARES_ICONHD_SMARTAPNEA:
        device->layout = &LAYOUT_SMALL;
        device->packetsize = 256;
        break;
    case MARES_ICONHD_ICONAIR:
        device->layout = &LAYOUT_ICONAIR;
        device->packetsize = 4096;
        break;
    case MARES_ICONHD_QUADAIR:
    case MARES_ICONHD_SMARTAIR:
        device->layout = &LAYOUT_ICONAIR;
        device->packetsize = 256;
        break;
    case MARES_ICONHD_QUAD:
        // More than 0x40000 bytes of flash selects the large layout of 0x100000 bytes.
        device->layout = flashsize > 0x40000 ? &LAYOUT_LARGE : &LAYOUT_SMALL;
        device->packetsize = 256;
        break;
    default:
        // The Genius group reads objects, so its 4-byte object fingerprint size applies; every
        // unlisted model falls back to the large layout with 4096-byte reads.
        if (mares_iconhd_is_genius(device->model)) {
            device->layout = &LAYOUT_GENIUS;
            device->fingerprint_size = FINGERPRINT_SIZE_OBJECT;
        } else {
            device->layout = &LAYOUT_LARGE;
        }
        device->packetsize = 4096;
        break;
    }

    *out = device.release();
    return QV_STATUS_SUCCESS;
}
