/*
 * Talks to the device over a framed, CRC-checked command protocol and turns its ring of 64-byte
 * records into dives. Open wraps a BLE stream in a packet layer, sets up the line, wakes the
 * device and reads its hardware and software information, whose model picks one of two layouts of
 * commands and ring bounds. Every exchange goes through seac_screen_packet, which sends with
 * seac_screen_send, reads back with seac_screen_receive and retries. Foreach asks for the range of
 * dive numbers, then for each dive's address newest first, and measures each dive as the gap up to
 * the next newer one. It then reads them all with one backward ring stream and hands them out
 * newest first.
 */
#include "backends/seac/seac_screen.h"

#include <libquivelmarine/buffer.h>

#include "backends/seac/seac_screen_common.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "core/rbstream.h"
#include "core/ringbuffer.h"
#include "io/line_setup.h"
#include "io/packet.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Counts the first try too, so seac_screen_packet sends one command at most 5 times.
constexpr unsigned int ATTEMPTS = 5;          // tries of one exchange
constexpr unsigned int RETRY_DELAY = 100;     // ms before the next try
constexpr unsigned int TIMEOUT_SERIAL = 1000; // ms
// Over BLE the answers arrive through the packet layer, so open uses this longer per-read timeout
// instead of TIMEOUT_SERIAL.
constexpr unsigned int TIMEOUT_BLE = 6000;    // ms
// Written once by open, outside any packet; no answer is read for it.
constexpr unsigned char WAKEUP = 0x61;

// The commands and the ring of one kind of device.
struct layout_t {
    // The command codes for the range of dive numbers, for one dive's address and for a memory
    // read; they differ between the two layouts.
    unsigned int cmd_range;
    unsigned int cmd_address;
    unsigned int cmd_read;
    bool exact_read;           // a memory read answers the bytes asked for (else always 2048)
    unsigned int fw_offset;    // firmware in the software information
    // The ring's bounds, rb_begin inclusive and rb_end exclusive: foreach rejects an address
    // outside [rb_begin, rb_end), and dump reads rb_end - rb_begin bytes.
    unsigned int rb_begin;
    unsigned int rb_end;
};

// Used for every model but SEAC_SCREEN_TABLET, and also the default until open has read the model.
constexpr layout_t LAYOUT_SCREEN = {
    SEAC_SCREEN_CMD_RANGE, SEAC_SCREEN_CMD_ADDRESS, SEAC_SCREEN_CMD_READ, false,
    SEAC_SCREEN_SW_FIRMWARE, SEAC_SCREEN_RB_BEGIN, SEAC_SCREEN_RB_END,
};
constexpr layout_t LAYOUT_TABLET = {
    SEAC_TABLET_CMD_RANGE, SEAC_TABLET_CMD_ADDRESS, SEAC_TABLET_CMD_READ, true,
    SEAC_TABLET_SW_FIRMWARE, SEAC_TABLET_RB_BEGIN, SEAC_TABLET_RB_END,
};

// Lets unique_ptr close the packet layer the device owns.
struct iostream_closer {
    void operator()(qv_iostream_t *stream) const { qv_iostream_close(stream); }
};

// Frees the ring stream on every return path of foreach.
struct rbstream_deleter {
    void operator()(qv_rbstream_t *rbstream) const { qv_rbstream_free(rbstream); }
};

// Allocated by qv_device_allocate with the vtable's size, so screen() can cast the base pointer
// back. iostream is either the caller's stream or the owned packet layer over it.
struct seac_screen_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr;                      // the stream in use
    std::unique_ptr<qv_iostream_t, iostream_closer> packet; // packet layer created over BLE: owned
    // Points at one of the two constant layouts and is never owned.
    const layout_t *layout = &LAYOUT_SCREEN;
    unsigned int fingerprint = 0; // a dive number, 0 when none is set
    // The hardware information followed by the software information.
    std::array<unsigned char, 2 * SEAC_SCREEN_INFO_SIZE> info = {};
};

qv_status_t seac_screen_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size);
qv_status_t seac_screen_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size);
qv_status_t seac_screen_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t seac_screen_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t seac_screen_device_close(qv_device_t *abstract);

// The device operations; write and timesync are left null, so this device offers neither.
const qv_device_vtable_t seac_screen_device_vtable = {
    sizeof(seac_screen_device_t),
    QV_FAMILY_SEAC_SCREEN,
    seac_screen_device_set_fingerprint, // set_fingerprint
    seac_screen_device_read,            // read
    nullptr,                            // write
    seac_screen_device_dump,            // dump
    seac_screen_device_foreach,         // foreach
    nullptr,                            // timesync
    seac_screen_device_close,           // close
};

// Valid only for devices made by seac_screen_device_open, which allocates this type for this
// vtable.
seac_screen_device_t *screen(qv_device_t *abstract)
{
    return static_cast<seac_screen_device_t *>(abstract);
}

// Writes one command packet.
qv_status_t seac_screen_send(seac_screen_device_t *device, unsigned int command, const unsigned char *data,
                             size_t size)
{
    // Checked before each send, so a cancelled download stops at the next exchange.
    if (qv_device_is_cancelled(device))
        return QV_STATUS_CANCELLED;

    std::vector<unsigned char> packet;
    packet.reserve(size + 7);
    packet.push_back(SEAC_SCREEN_START);
    // The length counts the bytes after the start byte: 2 of length, 2 of command, the data and 2
    // of CRC, so size + 6. An 8-byte read request gives 14 and a 15-byte packet.
    packet.push_back(static_cast<unsigned char>(((size + 6) >> 8) & 0xFF));
    packet.push_back(static_cast<unsigned char>((size + 6) & 0xFF));
    packet.push_back(static_cast<unsigned char>((command >> 8) & 0xFF));
    packet.push_back(static_cast<unsigned char>(command & 0xFF));
    packet.insert(packet.end(), data, data + size);
    // The CRC covers the start byte through the data and is appended big-endian.
    const unsigned short crc = seac_screen_crc(packet.data(), packet.size());
    packet.push_back(static_cast<unsigned char>(crc >> 8));
    packet.push_back(static_cast<unsigned char>(crc & 0xFF));

    qv_status_t status = qv_iostream_write(device->iostream, packet.data(), packet.size(), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(device->context, "Failed to send the command.");
        return status;
    }
    return QV_STATUS_SUCCESS;
}

// Reads the answer packet to command: exactly asize answer bytes on an ACK.
qv_status_t seac_screen_receive(seac_screen_device_t *device, unsigned int command, unsigned char *answer,
                                size_t asize)
{
    qv_context_t *context = device->context;
    // Room for the start byte plus the longest length allowed, so any length that passes the check
    // below fits.
    std::array<unsigned char, 1 + SEAC_SCREEN_MAX_LENGTH> packet = {};

    // The start byte; anything before it is dropped.
    for (;;) {
        qv_status_t status = qv_iostream_read(device->iostream, packet.data(), 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the packet start byte.");
            return status;
        }
        if (packet[0] == SEAC_SCREEN_START)
            break;
        QV_WARNING(context, "Unexpected packet header byte (%02x).", packet[0]);
    }

    qv_status_t status = qv_iostream_read(device->iostream, packet.data() + 1, 2, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the packet length.");
        return status;
    }
    const unsigned int length = qv_array_uint16_be(packet.data() + 1);
    // Below 7 there is no room for command, status and CRC; above the maximum the payload would
    // not fit in packet.
    if (length < SEAC_SCREEN_MIN_LENGTH || length > SEAC_SCREEN_MAX_LENGTH) {
        QV_ERROR(context, "Unexpected packet length (%u).", length);
        return QV_STATUS_PROTOCOL;
    }

    // The two length bytes are already read, so length - 2 bytes remain: command, data, status and
    // CRC.
    status = qv_iostream_read(device->iostream, packet.data() + 3, length - 2, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the packet payload.");
        return status;
    }

    // For length 14 the packet is 15 bytes: the CRC at 13 and 14, the status byte at 12 and the
    // data from 5 to 11.
    const size_t total = 1 + length; // start byte and everything after it
    const unsigned short received = static_cast<unsigned short>(qv_array_uint16_be(packet.data() + total - 2));
    const unsigned short computed = seac_screen_crc(packet.data(), total - 2);
    if (received != computed) {
        QV_ERROR(context, "Unexpected packet checksum (%04x %04x).", received, computed);
        return QV_STATUS_PROTOCOL;
    }

    // An answer to another command is refused as a protocol error, which seac_screen_packet
    // retries.
    const unsigned int echo = qv_array_uint16_be(packet.data() + 3);
    if (echo != command) {
        QV_ERROR(context, "Unexpected command response (%04x).", echo);
        return QV_STATUS_PROTOCOL;
    }

    const unsigned char ack = packet[total - 3];
    if (ack == SEAC_SCREEN_ACK) {
        // An ACK must carry exactly asize data bytes plus 7 of framing, so a short or long answer
        // is refused rather than partly copied.
        if (length != asize + 7) {
            QV_ERROR(context, "Unexpected packet length (%u).", length);
            return QV_STATUS_PROTOCOL;
        }
        if (asize != 0)
            std::memcpy(answer, packet.data() + 5, asize);
        return QV_STATUS_SUCCESS;
    }
    // A NAK is never a success: with length 8 it carries one error byte at 5, which is only
    // logged.
    if (ack == SEAC_SCREEN_NAK) {
        if (length == 8)
            QV_ERROR(context, "Received NAK packet with error code %02x.", packet[5]);
        else
            QV_ERROR(context, "Unexpected packet length (%u).", length);
        return QV_STATUS_PROTOCOL;
    }
    QV_ERROR(context, "Unexpected ACK/NAK byte (%02x).", ack);
    return QV_STATUS_PROTOCOL;
}

// One exchange, tried again after a time-out or a damaged answer.
qv_status_t seac_screen_packet(seac_screen_device_t *device, unsigned int command, const unsigned char *data,
                               size_t size, unsigned char *answer, size_t asize)
{
    qv_status_t status = QV_STATUS_SUCCESS;
    for (unsigned int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // Before a retry it waits and drops any input left over, so bytes of the failed answer are
        // not taken for the start of the next one.
        if (attempt != 0) {
            qv_iostream_sleep(device->iostream, RETRY_DELAY);
            qv_iostream_purge(device->iostream, QV_DIRECTION_INPUT);
        }
        status = seac_screen_send(device, command, data, size);
        if (status == QV_STATUS_SUCCESS) {
            status = seac_screen_receive(device, command, answer, asize);
            if (status != QV_STATUS_SUCCESS)
                QV_ERROR(device->context, "Failed to receive the response.");
        }
        // Only a time-out or a protocol error is retried; success, cancellation and other I/O
        // failures return at once. After 5 failed tries the last status is returned.
        if (status != QV_STATUS_TIMEOUT && status != QV_STATUS_PROTOCOL)
            return status;
    }
    return status;
}

// Reads size bytes at address of the ring, going on at its start when the
// ring's end comes first.
qv_status_t seac_screen_read_ring(seac_screen_device_t *device, unsigned int address, unsigned char *data,
                                  size_t size)
{
    const layout_t &layout = *device->layout;
    // address lies in [rb_begin, rb_end), so the first part is at most the bytes left before
    // rb_end: with 100 bytes left, a 128-byte read takes 100 there and 28 from rb_begin.
    const size_t first = std::min<size_t>(size, layout.rb_end - address);
    qv_status_t status = seac_screen_device_read(device, address, data, first);
    if (status == QV_STATUS_SUCCESS && first < size)
        status = seac_screen_device_read(device, layout.rb_begin, data + first, size - first);
    return status;
}

void seac_screen_emit_info(seac_screen_device_t *device)
{
    const unsigned char *hw = device->info.data();
    const unsigned char *sw = device->info.data() + SEAC_SCREEN_INFO_SIZE;
    // Model and serial come from the hardware half and the firmware from the software half at the
    // layout's offset, all as 32-bit little-endian values.
    qv_event_devinfo_t devinfo = {qv_array_uint32_le(hw + SEAC_SCREEN_HW_MODEL),
                                  qv_array_uint32_le(sw + device->layout->fw_offset),
                                  qv_array_uint32_le(hw + SEAC_SCREEN_HW_SERIAL)};
    qv_device_event(device, QV_EVENT_DEVINFO, &devinfo);
    // The vendor event hands out both 256-byte halves, 512 bytes in all, as read at open.
    qv_event_vendor_t vendor = {device->info.data(), static_cast<unsigned int>(device->info.size())};
    qv_device_event(device, QV_EVENT_VENDOR, &vendor);
}

// Both header records of dive number at data; logs each failing one.
bool seac_screen_headers_valid(seac_screen_device_t *device, const unsigned char *data, unsigned int number)
{
    bool valid = true;
    const unsigned char types[2] = {SEAC_SCREEN_TYPE_HEADER1, SEAC_SCREEN_TYPE_HEADER2};
    // Both records are checked even after the first one fails, so each failure is logged.
    for (unsigned int i = 0; i < 2; ++i) {
        if (!seac_screen_record_isvalid(device->context, data + i * SEAC_SCREEN_RECORD_SIZE,
                                        SEAC_SCREEN_RECORD_SIZE, types[i], number)) {
            QV_WARNING(device->context, "Invalid header record %u.", i);
            valid = false;
        }
    }
    return valid;
}

// The length of a dive by its sample count, 64-bit so that no count wraps.
uint64_t seac_screen_dive_size(const unsigned char *header)
{
    // Two header records plus one record per sample: 10 samples give 12 * 64 = 768 bytes. The
    // 64-bit sum keeps a count near 2^32 from wrapping.
    return (static_cast<uint64_t>(qv_array_uint32_le(header + SEAC_SCREEN_OFFSET_NSAMPLES)) + 2) *
           SEAC_SCREEN_RECORD_SIZE;
}

} // namespace

qv_status_t seac_screen_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // Held until release at the end, so out is set only on success.
    qv_device_ptr<seac_screen_device_t> device(
        qv_device_allocate<seac_screen_device_t>(context, &seac_screen_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    unsigned int timeout = TIMEOUT_SERIAL;
    qv_status_t status = QV_STATUS_SUCCESS;
    // Over BLE every exchange goes through a packet layer with 244-byte packets both ways. The
    // device owns that layer and uses it in place of the caller's stream.
    if (qv_iostream_get_transport(stream) == QV_TRANSPORT_BLE) {
        qv_iostream_t *packet = nullptr;
        status = qv_packet_open(&packet, context, stream, SEAC_SCREEN_BLE_PACKET, SEAC_SCREEN_BLE_PACKET);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to create the packet stream.");
            return status;
        }
        device->packet.reset(packet);
        device->iostream = packet;
        timeout = TIMEOUT_BLE;
    }
    qv_iostream_t *io = device->iostream;

    // The timeout chosen above applies to every read, each retry of an exchange included.
    const qv_line_setup_t setup = {
        .baudrate = 115200, .timeout_ms = static_cast<int>(timeout), .settle_ms = 100, .purge = QV_DIRECTION_ALL};
    status = QV_LINE_SETUP(context, io, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Wakes the device up; it answers nothing, and a lost byte is harmless.
    const unsigned char wakeup = WAKEUP;
    qv_iostream_write(io, &wakeup, 1, nullptr);

    unsigned char *hw = device->info.data();
    unsigned char *sw = device->info.data() + SEAC_SCREEN_INFO_SIZE;
    // The hardware information is read first because its model, read below, selects the layout.
    // Both halves stay in info for the events of dump and foreach.
    status = seac_screen_packet(device.get(), SEAC_SCREEN_CMD_HWINFO, nullptr, 0, hw, SEAC_SCREEN_INFO_SIZE);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the hardware info.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Hardware", hw, SEAC_SCREEN_INFO_SIZE);

    status = seac_screen_packet(device.get(), SEAC_SCREEN_CMD_SWINFO, nullptr, 0, sw, SEAC_SCREEN_INFO_SIZE);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the software info.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Software", sw, SEAC_SCREEN_INFO_SIZE);

    const unsigned int model = qv_array_uint32_le(hw + SEAC_SCREEN_HW_MODEL);
    // Any model other than the Tablet's, unknown ones included, gets the Action and Screen layout.
    device->layout = model == SEAC_SCREEN_TABLET ? &LAYOUT_TABLET : &LAYOUT_SCREEN;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t seac_screen_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    seac_screen_device_t *device = screen(abstract);
    // An empty fingerprint clears it, so foreach scans every dive again.
    if (size == 0) {
        device->fingerprint = 0;
        return QV_STATUS_SUCCESS;
    }
    if (size != SEAC_SCREEN_FINGERPRINT_SIZE || data == nullptr)
        return QV_STATUS_INVALIDARGS;
    // Read little-endian, the same as a dive's number at offset 0, which foreach hands out as each
    // dive's fingerprint.
    device->fingerprint = qv_array_uint32_le(data);
    return QV_STATUS_SUCCESS;
}

qv_status_t seac_screen_device_read(qv_device_t *abstract, unsigned int address, unsigned char *data, size_t size)
{
    seac_screen_device_t *device = screen(abstract);
    const layout_t &layout = *device->layout;
    // One buffer the size of the largest answer, reused for each chunk.
    std::array<unsigned char, SEAC_SCREEN_MAX_DATA> answer = {};

    size_t nbytes = 0;
    while (nbytes < size) {
        // Reads are split into chunks of at most 2048 bytes: 5000 bytes take three requests of
        // 2048, 2048 and 904.
        const size_t len = std::min<size_t>(size - nbytes, SEAC_SCREEN_MAX_DATA);
        unsigned char request[8] = {};
        // The request is the chunk's address followed by its length, both 32-bit big-endian.
        qv_array_uint32_be_set(request, address + static_cast<unsigned int>(nbytes));
        qv_array_uint32_be_set(request + 4, static_cast<unsigned int>(len));
        // The Action and Screen answer a full 2048 bytes whatever length is asked, so receive must
        // expect that size; only the first len bytes are copied out.
        const size_t asize = layout.exact_read ? len : SEAC_SCREEN_MAX_DATA;
        qv_status_t status = seac_screen_packet(device, layout.cmd_read, request, sizeof(request), answer.data(), asize);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to send the read command.");
            return status;
        }
        std::memcpy(data + nbytes, answer.data(), len);
        nbytes += len;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t seac_screen_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    seac_screen_device_t *device = screen(abstract);
    const layout_t &layout = *device->layout;
    // The info events go out before the ring is read.
    seac_screen_emit_info(device);

    // The whole ring, rb_end - rb_begin bytes: 0x1F0000 for the Action and Screen and 0x360000 for
    // the Tablet.
    const size_t size = layout.rb_end - layout.rb_begin;
    if (!qv_buffer_resize(buffer, size)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    // Reads from rb_begin in chunks of at most 2048 bytes.
    return qv_device_dump_read(abstract, layout.rb_begin, qv_buffer_get_data(buffer), size, SEAC_SCREEN_MAX_DATA);
}

// A dive the scan found whole: its number, its address and the length of
// its slot in the ring.
struct slot_t {
    unsigned int number;
    unsigned int address;
    // Measured from address to the end of the next newer dive, or to the end of the newest dive's
    // samples, so it can include padding after this dive's samples.
    unsigned int length;
};

qv_status_t seac_screen_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    seac_screen_device_t *device = screen(abstract);
    qv_context_t *context = abstract->context;
    const layout_t &layout = *device->layout;
    const unsigned int begin = layout.rb_begin;
    const unsigned int end = layout.rb_end;
    const unsigned int ringsize = end - begin;

    // The maximum starts as the whole ring and is corrected once the scan knows the real total.
    qv_event_progress_t progress = {0, ringsize};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    seac_screen_emit_info(device);

    unsigned char range[8] = {};
    // The range answer is two 32-bit big-endian dive numbers, the oldest and then the newest.
    qv_status_t status = seac_screen_packet(device, layout.cmd_range, nullptr, 0, range, sizeof(range));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the range command.");
        return status;
    }
    const unsigned int first = qv_array_uint32_be(range);
    const unsigned int last = qv_array_uint32_be(range + 4);
    // Equal numbers are one dive; only a newest below the oldest is refused.
    if (last < first) {
        QV_ERROR(context, "Invalid dive numbers (%u %u).", first, last);
        return QV_STATUS_DATAFORMAT;
    }
    progress.current += 8;

    // The dives newer than the fingerprint. A fingerprint of 0 is none set:
    // every dive is new, also a dive numbered 0.
    const unsigned int fingerprint = device->fingerprint;
    // Nothing is newer than the fingerprint, so it returns success without asking for any address.
    if (fingerprint != 0 && fingerprint >= last) {
        progress.maximum += 8;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
        return QV_STATUS_SUCCESS;
    }
    // Range 10 to 20 with fingerprint 15 gives 5 dives, 20 down to 16; fingerprint 0, or any below
    // 10, gives all 11.
    uint64_t count = (fingerprint == 0 || fingerprint < first) ? static_cast<uint64_t>(last) - first + 1
                                                                : static_cast<uint64_t>(last) - fingerprint;
    // No more dives fit in the ring than slots of two header records: a
    // range that claims more is cut there, so that neither the address
    // table nor the progress count can run away.
    const uint64_t maxdives = ringsize / SEAC_SCREEN_HEADER_SIZE;
    // For the Action and Screen ring this limit is 0x1F0000 / 128 = 15872 dives.
    if (count > maxdives) {
        QV_WARNING(context, "Too many dives in the range (%u %u): only the newest %u are scanned.", first, last,
                   static_cast<unsigned int>(maxdives));
        count = maxdives;
    }
    // 4 bytes per address answer, plus the 8 of the range answer.
    progress.maximum += 4 * static_cast<unsigned int>(count) + 8;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // slots has room for every dive to scan; good never exceeds count, since each iteration stores
    // at most one slot.
    std::unique_ptr<slot_t[]> slots(new (std::nothrow) slot_t[count]);
    if (slots == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // The scan, newest first: each dive ends where the next newer one
    // begins; the newest ends after its samples.
    unsigned int budget = ringsize;
    // total is the sum of the stored slot lengths and budget is the ring left over, so the stored
    // dives never claim more than the ring.
    unsigned int total = 0;
    unsigned int good = 0;
    unsigned int skipped = 0;
    // Whether the end of the newest scanned dive is known. Only the first iteration sets it,
    // whether or not that dive's headers are valid.
    bool have_end = false;
    unsigned int eop = 0;     // the end of the newest dive: where reading starts
    unsigned int current = 0; // the end of the dive being scanned
    for (uint64_t i = 0; i < count; ++i) {
        // Dive numbers go down from last: while count is not capped, number stays at or above
        // first and above the fingerprint.
        const unsigned int number = last - static_cast<unsigned int>(i);
        unsigned char request[4] = {};
        qv_array_uint32_be_set(request, number);
        unsigned char answer[4] = {};
        status = seac_screen_packet(device, layout.cmd_address, request, sizeof(request), answer, sizeof(answer));
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the dive address.");
            return status;
        }
        progress.current += 4;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

        const unsigned int address = qv_array_uint32_be(answer);
        // An address outside the ring ends the whole download, not just this dive.
        if (address < begin || address >= end) {
            QV_ERROR(context, "Invalid ringbuffer pointer (0x%08x).", address);
            return QV_STATUS_DATAFORMAT;
        }

        // Only the newest dive needs its headers read: it ends after its samples, while every
        // older dive ends where the next newer one begins.
        if (!have_end) {
            unsigned char header[SEAC_SCREEN_HEADER_SIZE] = {};
            status = seac_screen_read_ring(device, address, header, sizeof(header));
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(context, "Failed to read the dive header.");
                return status;
            }
            progress.current += SEAC_SCREEN_HEADER_SIZE;
            progress.maximum += SEAC_SCREEN_HEADER_SIZE;
            qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

            have_end = true;
            // With bad headers the newest dive's end is unknown, so that dive is skipped and
            // reading starts at its address.
            if (!seac_screen_headers_valid(device, header, number)) {
                QV_WARNING(context, "Unable to locate the end of the profile.");
                skipped++;
                eop = current = address;
                continue;
            }
            // The size is taken modulo the ring, so a huge sample count cannot carry the end round
            // the ring more than once.
            const unsigned int size = static_cast<unsigned int>(seac_screen_dive_size(header) % ringsize);
            eop = current = qv_ringbuffer_increment(address, size, begin, end);
        }

        // The length from this dive's start to the end of the next newer dive, or of the newest
        // dive's samples, measured round the ring.
        const unsigned int length = qv_ringbuffer_distance(address, current, QV_RINGBUFFER_FULL, begin, end);
        // A dive that would take more of the ring than is left ends the scan; the dives stored so
        // far are still read.
        if (length > budget) {
            QV_WARNING(context, "Reached the end of the ringbuffer.");
            skipped++;
            break;
        }
        total += length;
        budget -= length;
        slots[good++] = {number, address, length};
        // This dive's start becomes the end of the next older dive.
        current = address;
    }

    // Drops the ring-sized guess and 4 bytes for each address never asked for, and adds the total
    // to read. After this the maximum equals current plus total.
    progress.maximum = progress.maximum + total - ringsize - 4 * (static_cast<unsigned int>(count) - good - skipped);
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    // No dive was stored, so there is nothing to read or hand out.
    if (good == 0)
        return QV_STATUS_SUCCESS;

    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[total]);
    if (buffer == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_rbstream_t *raw = nullptr;
    // The stream reads backward from eop, the end of the newest dive, matching the newest-first
    // order of slots.
    status = qv_rbstream_new(&raw, abstract, SEAC_SCREEN_MAX_DATA, SEAC_SCREEN_MAX_DATA, begin, end, eop,
                             QV_RBSTREAM_BACKWARD);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to create the ringbuffer stream.");
        return status;
    }
    std::unique_ptr<qv_rbstream_t, rbstream_deleter> rbstream(raw);

    // The buffer is filled from its end down: the newest dive lands last and the oldest at offset
    // 0.
    unsigned int offset = total;
    for (unsigned int i = 0; i < good; ++i) {
        const slot_t &slot = slots[i];
        offset -= slot.length;
        unsigned char *dive = buffer.get() + offset;
        status = qv_rbstream_read(rbstream.get(), &progress, dive, slot.length);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to read the dive.");
            return status;
        }
        // A slot shorter than both header records cannot hold a dive, and this ends the download.
        if (slot.length < SEAC_SCREEN_HEADER_SIZE) {
            QV_ERROR(context, "Unexpected dive length (%u).", slot.length);
            return QV_STATUS_DATAFORMAT;
        }

        unsigned int size = slot.length;
        // With valid headers the dive is cut to its sample count, which drops the padding before
        // the next dive; a count larger than the slot is a format error. With bad headers the
        // whole slot is handed out.
        if (seac_screen_headers_valid(device, dive, slot.number)) {
            const uint64_t expected = seac_screen_dive_size(dive);
            if (expected > slot.length) {
                QV_ERROR(context, "Unexpected dive length (%u %u).",
                         static_cast<unsigned int>(std::min<uint64_t>(expected, UINT32_MAX)), slot.length);
                return QV_STATUS_DATAFORMAT;
            }
            size = static_cast<unsigned int>(expected);
        } else {
            QV_WARNING(context, "Unable to locate the padding bytes.");
        }

        // A dive's first 4 bytes, its number, are its fingerprint. A callback returning false
        // stops the download with success.
        if (!callback(dive, size, dive, SEAC_SCREEN_FINGERPRINT_SIZE, userdata))
            return QV_STATUS_SUCCESS;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t seac_screen_device_close(qv_device_t *abstract)
{
    seac_screen_device_t *device = screen(abstract);
    // Only the packet layer this device created is closed; the stream given to open is not closed
    // here.
    device->iostream = nullptr;
    device->packet.reset();
    return QV_STATUS_SUCCESS;
}

} // namespace
