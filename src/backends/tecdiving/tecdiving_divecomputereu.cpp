/*
 * Downloads dives from a Tecdiving computer over framed, CRC-16-checked serial packets at 115200
 * baud. Open sends the init command and keeps the info block it gets back. Foreach reports device
 * and vendor data from that block, then fetches the logbook list of per-dive entries. It counts
 * the entries before the first one that equals the stored fingerprint and reads that many dives by
 * number, newest first. Each record is checked against its logbook entry before it goes to the
 * callback. Close sends the exit command. All framing and checksums go through the send and
 * receive helpers at the end.
 */
#include "backends/tecdiving/tecdiving_divecomputereu.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "io/command_frame.h"
#include "io/line_setup.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Commands and the answers' command bytes.
constexpr unsigned char CMD_INIT = 0x53;     // 'S'
// The logbook answer carries the same command byte, so foreach passes CMD_LOGBOOK to receive as
// the expected answer.
constexpr unsigned char CMD_LOGBOOK = 0x57;  // 'W', answered with 'W'
constexpr unsigned char CMD_DIVE = 0x58;     // 'X'
// Close sends this command and waits for no reply.
constexpr unsigned char CMD_EXIT = 0x59;     // 'Y', not answered
constexpr unsigned char ANS_INFO = 0x56;     // 'V'
constexpr unsigned char ANS_HEADER = 0x51;   // 'Q'
constexpr unsigned char ANS_SAMPLES = 0x52;  // 'R'

// The longest command payload: a dive number.
constexpr size_t MAX_SEND_PAYLOAD = 2;

// The logbook: a 16-bit count, then up to 65535 entries of 7 bytes.
constexpr size_t LOGBOOK_CAPACITY = 0x70002;
// The largest sample payload requested in one frame. For 20000 sample bytes, readdive requests
// 8000, 8000, then 4000.
constexpr size_t SAMPLE_PACKET = 8000;

// Slot 0 covers the logbook and dive n fills n*1000 to (n+1)*1000, so dive 1 moves progress from
// 1000 to 2000.
constexpr unsigned int PROGRESS_UNIT = 1000; // per dive

struct tecdiving_divecomputereu_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    std::array<unsigned char, TECDIVING_DIVECOMPUTEREU_FINGERPRINT_SIZE> fingerprint{}; // all zero: none
    // Filled once by open from the 'V' answer; foreach takes the serial number from it and sends
    // it whole as vendor data.
    std::array<unsigned char, TECDIVING_DIVECOMPUTEREU_INFO_SIZE> info{};
};

qv_status_t tecdiving_divecomputereu_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                            unsigned int size);
qv_status_t tecdiving_divecomputereu_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback,
                                                    void *userdata);
qv_status_t tecdiving_divecomputereu_device_close(qv_device_t *abstract);

// Only foreach downloads; read, write, dump and timesync are not offered.
const qv_device_vtable_t tecdiving_divecomputereu_device_vtable = {
    sizeof(tecdiving_divecomputereu_device_t),
    QV_FAMILY_TECDIVING_DIVECOMPUTEREU,
    tecdiving_divecomputereu_device_set_fingerprint, // set_fingerprint
    nullptr,                                         // read
    nullptr,                                         // write
    nullptr,                                         // dump
    tecdiving_divecomputereu_device_foreach,         // foreach
    nullptr,                                         // timesync
    tecdiving_divecomputereu_device_close,           // close
};

tecdiving_divecomputereu_device_t *divecomputereu(qv_device_t *abstract)
{
    return static_cast<tecdiving_divecomputereu_device_t *>(abstract);
}

// Payloads longer than MAX_SEND_PAYLOAD are refused before anything is written.
qv_status_t tecdiving_divecomputereu_send(tecdiving_divecomputereu_device_t *device, unsigned char command,
                                          const unsigned char *data, size_t size);
// command is the answer byte the frame must carry; data receives up to capacity bytes.
qv_status_t tecdiving_divecomputereu_receive(tecdiving_divecomputereu_device_t *device, unsigned char command,
                                             unsigned char *data, size_t capacity, size_t *actual);

} // namespace

qv_status_t tecdiving_divecomputereu_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    // *out is cleared right away, so it is null after any failure below.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<tecdiving_divecomputereu_device_t> device(
        qv_device_allocate<tecdiving_divecomputereu_device_t>(context, &tecdiving_divecomputereu_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    // No modem lines are changed on this cable; the settle time and purge drop stale input before
    // the init command.
    const qv_line_setup_t setup = {.baudrate = 115200, .timeout_ms = 1000, .settle_ms = 100, .purge = QV_DIRECTION_ALL};
    qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The device answers init with the info block, which must arrive before open can succeed.
    status = tecdiving_divecomputereu_send(device.get(), CMD_INIT, nullptr, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to send the init command.");
        return status;
    }

    status = tecdiving_divecomputereu_receive(device.get(), ANS_INFO, device->info.data(), device->info.size(),
                                              nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to receive the device info.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Version", device->info.data(), device->info.size());

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t tecdiving_divecomputereu_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                            unsigned int size)
{
    return qv_device_fingerprint_set(divecomputereu(abstract)->fingerprint, data, size);
}

// Reads dive number (1 the newest) into buffer (emptied first): the header
// packet, then sample packets until the header's sample count is complete.
qv_status_t tecdiving_divecomputereu_readdive(tecdiving_divecomputereu_device_t *device,
                                              qv_event_progress_t *progress, unsigned int number,
                                              qv_buffer_t *buffer)
{
    qv_device_t *abstract = device;
    // Dive number times PROGRESS_UNIT gives this dive's progress slot; slot 0 belongs to the
    // logbook.
    const unsigned int base = number * PROGRESS_UNIT;

    unsigned char request[2] = {};
    // Sent as 16-bit big endian; numbers come from a 16-bit logbook count, so they always fit.
    qv_array_uint16_be_set(request, number);
    qv_status_t status = tecdiving_divecomputereu_send(device, CMD_DIVE, request, sizeof(request));
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the dive command.");
        return status;
    }

    std::array<unsigned char, TECDIVING_DIVECOMPUTEREU_HEADER_SIZE> header{};
    status = tecdiving_divecomputereu_receive(device, ANS_HEADER, header.data(), header.size(), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the dive header.");
        return status;
    }

    // A 32-bit sample count: the size is computed in 64 bits, where it
    // cannot wrap around.
    const uint64_t nsamples = qv_array_uint32_be(header.data() + 8);
    const uint64_t total = nsamples * TECDIVING_DIVECOMPUTEREU_SAMPLE_SIZE + TECDIVING_DIVECOMPUTEREU_HEADER_SIZE;
    // total is never below the header size, so the division is defined. If the header were a tenth
    // of total, progress would stand at base+100.
    progress->current = base + static_cast<unsigned int>(TECDIVING_DIVECOMPUTEREU_HEADER_SIZE * PROGRESS_UNIT / total);
    qv_device_event(abstract, QV_EVENT_PROGRESS, progress);

    // The record's size must fit an unsigned int, since foreach passes it to the callback as one.
    // The buffer is cleared before resizing so no stale bytes remain.
    if (total > std::numeric_limits<unsigned int>::max() || !qv_buffer_clear(buffer) ||
        !qv_buffer_resize(buffer, static_cast<size_t>(total))) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    const size_t size = static_cast<size_t>(total);
    unsigned char *data = qv_buffer_get_data(buffer);
    // The header goes first, so the buffer holds the whole record and its leading bytes can be
    // matched against the logbook entry.
    std::memcpy(data, header.data(), header.size());

    size_t received = TECDIVING_DIVECOMPUTEREU_HEADER_SIZE;
    // Each request asks for at most the remaining bytes, so the loop ends with received equal to
    // size exactly.
    while (received < size) {
        const size_t len = std::min(SAMPLE_PACKET, size - received);
        status = tecdiving_divecomputereu_receive(device, ANS_SAMPLES, data + received, len, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(abstract->context, "Failed to receive the dive samples.");
            return status;
        }
        received += len;
        // received*1000 is formed in 64 bits because a record near the unsigned int limit would
        // overflow 32-bit arithmetic.
        progress->current = base + static_cast<unsigned int>(static_cast<uint64_t>(received) * PROGRESS_UNIT / size);
        qv_device_event(abstract, QV_EVENT_PROGRESS, progress);
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t tecdiving_divecomputereu_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback,
                                                    void *userdata)
{
    tecdiving_divecomputereu_device_t *device = divecomputereu(abstract);

    qv_event_progress_t progress = {0, 0xFFFFFFFF};
    // A progress event goes out before any data is read from the device.
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_event_devinfo_t devinfo = {};
    // The model and firmware are not taken from the info block, so both are reported as zero.
    devinfo.model = 0;
    devinfo.firmware = 0;
    // The serial joins two big-endian halves: 0x0001 at offset 34 and 0x0002 at offset 38 give
    // 65538.
    devinfo.serial = qv_array_uint16_be(device->info.data() + 34) * 65536u + qv_array_uint16_be(device->info.data() + 38);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    const qv_event_vendor_t vendor = {device->info.data(), static_cast<unsigned int>(device->info.size())};
    qv_device_event(abstract, QV_EVENT_VENDOR, &vendor);

    qv_buffer_ptr logbook(qv_buffer_new(LOGBOOK_CAPACITY));
    // The buffer is sized for the largest possible logbook, so the receive never has to cut an
    // answer short.
    if (logbook == nullptr || !qv_buffer_resize(logbook.get(), LOGBOOK_CAPACITY)) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_status_t status = tecdiving_divecomputereu_send(device, CMD_LOGBOOK, nullptr, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the list command.");
        return status;
    }
    size_t length = 0;
    // entries points into the logbook buffer that the receive below fills; length reports how many
    // bytes came back.
    const unsigned char *entries = qv_buffer_get_data(logbook.get());
    status = tecdiving_divecomputereu_receive(device, CMD_LOGBOOK, qv_buffer_get_data(logbook.get()),
                                              LOGBOOK_CAPACITY, &length);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the logbook.");
        return status;
    }

    // At least the 2-byte dive count must be present.
    if (length < 2)
        return QV_STATUS_DATAFORMAT;
    const unsigned int count = qv_array_uint16_be(entries);
    // The size must match the count exactly; the product is formed in size_t. With count 3 the
    // answer is 3 entries plus 2 bytes.
    if (length != count * size_t{TECDIVING_DIVECOMPUTEREU_FINGERPRINT_SIZE} + 2)
        return QV_STATUS_DATAFORMAT;
    entries += 2;

    // With no dives, progress is reported complete at one unit and no dive command is sent.
    if (count == 0) {
        progress.current = PROGRESS_UNIT;
        progress.maximum = PROGRESS_UNIT;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
        return QV_STATUS_SUCCESS;
    }

    // The entries are newest first: the new dives are those before the
    // first one equal to the fingerprint.
    unsigned int ndives = count;
    // If entry 2 matches the fingerprint, ndives is 2 and dives 1 and 2 are read. If entry 0
    // matches, nothing is new; if none matches, all count dives are read.
    for (unsigned int i = 0; i < count; i++) {
        if (std::memcmp(entries + i * TECDIVING_DIVECOMPUTEREU_FINGERPRINT_SIZE, device->fingerprint.data(),
                        TECDIVING_DIVECOMPUTEREU_FINGERPRINT_SIZE) == 0) {
            ndives = i;
            break;
        }
    }
    progress.current = PROGRESS_UNIT;
    // One unit for the logbook plus one per new dive.
    progress.maximum = (ndives + 1) * PROGRESS_UNIT;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    if (ndives == 0)
        return QV_STATUS_SUCCESS;

    // One buffer serves every dive; readdive clears and resizes it for each record.
    qv_buffer_ptr buffer(qv_buffer_new(0));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // Dive number n matches logbook entry n-1, since both are ordered newest first.
    for (unsigned int number = 1; number <= ndives; number++) {
        status = tecdiving_divecomputereu_readdive(device, &progress, number, buffer.get());
        if (status != QV_STATUS_SUCCESS)
            return status;

        const unsigned char *data = qv_buffer_get_data(buffer.get());
        const unsigned int size = static_cast<unsigned int>(qv_buffer_get_size(buffer.get()));
        const unsigned char *entry = entries + (number - 1) * TECDIVING_DIVECOMPUTEREU_FINGERPRINT_SIZE;
        // This catches the device returning a different dive than the logbook entry announced.
        if (std::memcmp(data, entry, TECDIVING_DIVECOMPUTEREU_FINGERPRINT_SIZE) != 0) {
            QV_ERROR(abstract->context, "Dive header doesn't match logbook entry.");
            return QV_STATUS_DATAFORMAT;
        }
        // The record's leading bytes serve as its fingerprint. A false return stops the download,
        // and the result is still success.
        if (!callback(data, size, data, TECDIVING_DIVECOMPUTEREU_FINGERPRINT_SIZE, userdata))
            break;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t tecdiving_divecomputereu_device_close(qv_device_t *abstract)
{
    // Exit gets no answer, so only the send can fail; its status is logged and returned.
    qv_status_t status = tecdiving_divecomputereu_send(divecomputereu(abstract), CMD_EXIT, nullptr, 0);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(abstract->context, "Failed to send the exit command.");
    return status;
}

// The frame's checksum: CRC-16/CCITT with initial value 0, no final XOR.
unsigned int tecdiving_divecomputereu_checksum(const unsigned char *data, size_t size, unsigned int crc)
{
    // crc seeds the computation, and the final value is not inverted.
    return qv_checksum_crc16_ccitt(data, size, static_cast<unsigned short>(crc), 0);
}

qv_status_t tecdiving_divecomputereu_send(tecdiving_divecomputereu_device_t *device, unsigned char command,
                                          const unsigned char *data, size_t size)
{
    if (size > MAX_SEND_PAYLOAD)
        return QV_STATUS_INVALIDARGS;
    // The command_frame helper builds the frame around command and data and adds this backend's
    // checksum.
    return qv_command_frame_send(device, device->iostream, tecdiving_divecomputereu_checksum, command, data, size);
}

qv_status_t tecdiving_divecomputereu_receive(tecdiving_divecomputereu_device_t *device, unsigned char command,
                                             unsigned char *data, size_t capacity, size_t *actual)
{
    // command is the answer byte expected in the frame; actual may be null when the caller needs
    // no length.
    return qv_command_frame_receive(device, device->iostream, tecdiving_divecomputereu_checksum, command, data,
                                    capacity, actual);
}

} // namespace
