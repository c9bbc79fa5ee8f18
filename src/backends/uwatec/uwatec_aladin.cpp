/*
 * Downloads an Aladin's memory by listening on the serial line and cuts the image into dive
 * records laid out for the Memomouse parser. foreach allocates a buffer and lets dump wait for the
 * preamble, read the rest, reverse each byte's bits and check the 16-bit sum; it then reports the
 * model and serial and runs extract_dives. dump also records the device clock and the host time of
 * the transfer. set_fingerprint stores the device time of the newest dive already downloaded,
 * which extract_dives compares against to stop, so it must be called before foreach to take
 * effect.
 */
#include "backends/uwatec/uwatec_aladin.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>
#include <libquivelmarine/datetime.h>

#include "backends/uwatec/uwatec_memomouse_parser.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "core/ringbuffer.h"
#include "io/line_setup.h"

#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned int BAUDRATE = 19200;
constexpr int TIMEOUT_MS = 3000;

// What arrives: the preamble 55 55 55 00, the rest of the image and a
// 16-bit sum, every byte bit-reversed.
constexpr unsigned char PREAMBLE[4] = {0x55, 0x55, 0x55, 0x00};
// 2050 bytes: the 2048-byte image, preamble included, then the 16-bit sum, which dump checks and
// then drops.
constexpr size_t ANSWER_SIZE = UWATEC_ALADIN_MEMORY_SIZE + 2;

// A dive's profile starts after this byte in the ring.
constexpr unsigned char START_MARKER = 0xFF;

// Within a logbook entry: the dive's device time, most significant byte
// first, which the dive record keeps least significant byte first.
constexpr size_t RECORD_LOGBOOK = 4; // where the entry goes in the record

// Holds the link and the state shared by set_fingerprint, dump and extract_dives; systime stays -1
// until a dump has succeeded.
struct uwatec_aladin_device_t : qv_device_t {
    qv_iostream_t *stream = nullptr; // not owned
    unsigned int timestamp = 0;      // device time of the newest dive already downloaded; 0 = none
    unsigned int devtime = 0;        // device clock read in the last dump
    qv_ticks_t systime = -1;         // host time when that transfer began
};

qv_status_t uwatec_aladin_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                 unsigned int size);
qv_status_t uwatec_aladin_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t uwatec_aladin_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

const qv_device_vtable_t uwatec_aladin_device_vtable = {
    sizeof(uwatec_aladin_device_t),
    QV_FAMILY_UWATEC_ALADIN,
    uwatec_aladin_device_set_fingerprint, // set_fingerprint
    nullptr,                              // read
    nullptr,                              // write
    uwatec_aladin_device_dump,            // dump
    uwatec_aladin_device_foreach,         // foreach
    nullptr,                              // timesync
    nullptr,                              // close
};

// Does no check of its own; extract_dives compares the vtable before it casts.
uwatec_aladin_device_t *aladin(qv_device_t *abstract)
{
    return static_cast<uwatec_aladin_device_t *>(abstract);
}

} // namespace

qv_status_t uwatec_aladin_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // The smart pointer frees the device on each early return below; release hands it to the
    // caller only once the line is set up.
    qv_device_ptr<uwatec_aladin_device_t> device(
        qv_device_allocate<uwatec_aladin_device_t>(context, &uwatec_aladin_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    device->stream = stream;
    device->timestamp = 0;
    device->devtime = 0;
    device->systime = -1;

    static constexpr qv_line_change_t LINES[] = {
        {qv_modem_line_t::dtr, 1, "Failed to set the DTR line."},
        {qv_modem_line_t::rts, 0, "Failed to clear the RTS line."},
    };
    const qv_line_setup_t setup = {.baudrate = BAUDRATE, .timeout_ms = TIMEOUT_MS, .lines = LINES};
    const qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_aladin_extract_dives(qv_device_t *abstract, const unsigned char data[], size_t size,
                                        qv_dive_callback_t callback, void *userdata)
{
    // The function is public and takes any image, so the device is checked to be an Aladin before
    // its fingerprint is read.
    if (!qv_device_isinstance(abstract, &uwatec_aladin_device_vtable))
        return QV_STATUS_INVALIDARGS;
    if (callback == nullptr || data == nullptr)
        return QV_STATUS_INVALIDARGS;
    if (size < UWATEC_ALADIN_MEMORY_SIZE) {
        QV_ERROR(abstract->context, "Unexpected memory size (%zu).", size);
        return QV_STATUS_DATAFORMAT;
    }
    const uwatec_aladin_device_t *device = aladin(abstract);

    // An empty logbook ends the walk at once; a count above what the logbook holds is capped, so
    // 50 dives read only the 37 entries.
    const unsigned int count = qv_array_uint16_be(data + UWATEC_ALADIN_DIVE_COUNT);
    if (count == 0)
        return QV_STATUS_SUCCESS;
    const unsigned int ndives = count < UWATEC_ALADIN_LOGBOOK_COUNT ? count : UWATEC_ALADIN_LOGBOOK_COUNT;

    // The index names the entry the next dive will use, so the newest dive is the one before it,
    // wrapping: an index of 0 gives entry 36. The modulo keeps an out-of-range byte inside the
    // logbook.
    const unsigned int index = data[UWATEC_ALADIN_LOGBOOK_INDEX] % UWATEC_ALADIN_LOGBOOK_COUNT;
    const unsigned int newest = (index + UWATEC_ALADIN_LOGBOOK_COUNT - 1) % UWATEC_ALADIN_LOGBOOK_COUNT;

    // The profile end counts the position of the last byte written.
    const unsigned int end =
        data[UWATEC_ALADIN_PROFILE_END] + 256 * ((data[UWATEC_ALADIN_PROFILE_END + 1] >> 1) & 0x07);
    // Example: bytes 16 and 6 give 16 + 256 × 3 = 784, so eop is 785 and the search starts just
    // below it; an end of 1535 wraps eop to 0.
    const unsigned int eop = (end + 1) % UWATEC_ALADIN_RING_SIZE;
    const unsigned char *ring = data + UWATEC_ALADIN_RING_BEGIN;

    // The first profile ends at eop; each found profile's marker then becomes the end of the next
    // older one.
    unsigned int previous = eop;
    bool searching = true;
    for (unsigned int i = 0; i < ndives; i++) {
        // Zeroed, so a dive whose profile was not found keeps a length of 0 and nothing after its
        // header.
        std::array<unsigned char, UWATEC_MEMOMOUSE_HEADER_SIZE + UWATEC_ALADIN_RING_SIZE> record = {};
        // Serial, model and the 12-byte logbook entry fill the Memomouse header, then the entry's
        // timestamp is turned from big-endian to little-endian.
        std::memcpy(record.data(), data + UWATEC_ALADIN_SERIAL, 3);
        record[3] = data[UWATEC_ALADIN_MODEL];
        // Walks back from the newest entry: i = 0 is the newest dive, i = 1 the one before it,
        // wrapping below 0 to 36.
        const unsigned int entry = (newest + UWATEC_ALADIN_LOGBOOK_COUNT - i) % UWATEC_ALADIN_LOGBOOK_COUNT;
        std::memcpy(record.data() + RECORD_LOGBOOK, data + UWATEC_ALADIN_LOGBOOK + entry * UWATEC_ALADIN_LOGBOOK_ENTRY,
                    UWATEC_ALADIN_LOGBOOK_ENTRY);
        qv_array_reverse_bytes(record.data() + UWATEC_MEMOMOUSE_OFFSET_TIMESTAMP, 4);

        // The profile runs from the byte after its start marker to the byte
        // before the next newer dive's marker (or the profile end). Once the
        // search came back to the profile end, the ring holds no older
        // profile.
        unsigned int length = 0;
        if (searching) {
            unsigned int p = previous;
            bool found = false;
            for (;;) {
                // Steps back one position at a time, wrapping from 0 to 1535; the marker is tested
                // before eop, so a marker sitting exactly at eop is still found.
                p = qv_ringbuffer_decrement(p, 1, 0, UWATEC_ALADIN_RING_SIZE);
                if (ring[p] == START_MARKER) {
                    found = true;
                    break;
                }
                if (p == eop)
                    break;
            }

            if (found) {
                // Example: a marker at 700 with previous 785 gives a distance of 85, and dropping
                // the marker leaves 84 profile bytes at 701 to 784.
                length = qv_ringbuffer_distance(p, previous, QV_RINGBUFFER_EMPTY, 0, UWATEC_ALADIN_RING_SIZE);
                if (length > 0) {
                    length -= 1;
                    const unsigned int begin = (p + 1) % UWATEC_ALADIN_RING_SIZE;
                    // A profile crossing the ring's end is copied in two parts: begin 1530 with
                    // length 10 copies 6 bytes, then 4 from position 0.
                    const unsigned int first =
                        length < UWATEC_ALADIN_RING_SIZE - begin ? length : UWATEC_ALADIN_RING_SIZE - begin;
                    std::memcpy(record.data() + UWATEC_MEMOMOUSE_HEADER_SIZE, ring + begin, first);
                    std::memcpy(record.data() + UWATEC_MEMOMOUSE_HEADER_SIZE + first, ring, length - first);
                }
                // The length goes into the header little-endian; the callback receives the header
                // plus this many profile bytes.
                qv_array_uint16_le_set(record.data() + UWATEC_MEMOMOUSE_OFFSET_LENGTH, length);
                previous = p;
            }
            // Once the search has come back round to eop, no older marker remains, so each later
            // dive is delivered with a header only.
            searching = p != eop;
        }

        const unsigned int timestamp = qv_array_uint32_le(record.data() + UWATEC_MEMOMOUSE_OFFSET_TIMESTAMP);
        // Dives come newest first, so the first one not newer than the fingerprint ends the walk;
        // with no fingerprint set (0), only a dive whose time is 0 stops it.
        if (device->timestamp >= timestamp)
            return QV_STATUS_SUCCESS;

        // The fingerprint passed on is the 4 little-endian timestamp bytes, the same form
        // set_fingerprint reads back.
        if (!callback(record.data(), length + UWATEC_MEMOMOUSE_HEADER_SIZE,
                      record.data() + UWATEC_MEMOMOUSE_OFFSET_TIMESTAMP, UWATEC_MEMOMOUSE_FINGERPRINT_SIZE,
                      userdata))
            return QV_STATUS_SUCCESS;
    }

    return QV_STATUS_SUCCESS;
}

namespace {

qv_status_t uwatec_aladin_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                 unsigned int size)
{
    uwatec_aladin_device_t *device = aladin(abstract);

    // A size of 0 clears the fingerprint; any other size than the 4-byte fingerprint, or missing
    // data, is refused.
    if (size == 0) {
        device->timestamp = 0;
        return QV_STATUS_SUCCESS;
    }
    if (size != UWATEC_MEMOMOUSE_FINGERPRINT_SIZE || data == nullptr)
        return QV_STATUS_INVALIDARGS;

    device->timestamp = qv_array_uint32_le(data);
    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_aladin_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    uwatec_aladin_device_t *device = aladin(abstract);
    qv_context_t *context = abstract->context;

    // Checked before the wait, so a failed allocation is reported before the diver starts the
    // transfer.
    if (!qv_buffer_reserve(buffer, UWATEC_ALADIN_MEMORY_SIZE)) {
        QV_ERROR(context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // Progress counts bytes of the answer: 0 of 2050 now, 4 after the preamble, then 2050 at the
    // end.
    qv_event_progress_t progress = {0, static_cast<unsigned int>(ANSWER_SIZE)};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // The device starts on its own when the diver asks it to: wait for the
    // preamble for as long as it takes, starting over whenever a byte
    // breaks the pattern or nothing arrives in time.
    std::array<unsigned char, ANSWER_SIZE> answer = {};
    size_t i = 0;
    // Cancellation is checked before each byte. On a mismatch i goes back to 0, and the byte that
    // broke the pattern is not reused as a new first byte.
    while (i < sizeof(PREAMBLE)) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;

        const qv_status_t status = qv_iostream_read(device->stream, answer.data() + i, 1, nullptr);
        // A timeout is logged but only restarts the wait; any other read error ends the dump.
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the answer.");
            if (status != QV_STATUS_TIMEOUT)
                return status;
        }

        if (status == QV_STATUS_SUCCESS && answer[i] == PREAMBLE[i]) {
            i++;
        } else {
            // Each restart tells the application that the host is still waiting for the diver.
            qv_device_event(abstract, QV_EVENT_WAITING, nullptr);
            i = 0;
        }
    }

    // Taken once the preamble is complete, as the moment the transfer began; it is stored only
    // after the sum checks out.
    const qv_ticks_t now = qv_datetime_now();
    progress.current += sizeof(PREAMBLE);
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_status_t status =
        qv_iostream_read(device->stream, answer.data() + sizeof(PREAMBLE), ANSWER_SIZE - sizeof(PREAMBLE), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Unexpected EOF in answer.");
        return status;
    }
    progress.current += ANSWER_SIZE - sizeof(PREAMBLE);
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // Reverses the bits of all 2050 bytes, the sum included, before any of them is read.
    qv_array_reverse_bits(answer.data(), answer.size());

    const unsigned int crc = qv_array_uint16_le(answer.data() + UWATEC_ALADIN_MEMORY_SIZE);
    // The sum covers the 2048 image bytes, preamble included, kept to 16 bits; the stored sum
    // follows the image, little-endian.
    const unsigned int ccrc = qv_checksum_add_u16(answer.data(), UWATEC_ALADIN_MEMORY_SIZE, 0x0000) & 0xFFFF;
    if (crc != ccrc) {
        QV_ERROR(context, "Unexpected answer checksum.");
        return QV_STATUS_PROTOCOL;
    }

    device->systime = now;
    // The clock is read as 32 bits big-endian from the checked image and sent out together with
    // the host time taken after the preamble.
    device->devtime = qv_array_uint32_be(answer.data() + UWATEC_ALADIN_CLOCK);
    const qv_event_clock_t clock = {device->devtime, device->systime};
    qv_device_event(abstract, QV_EVENT_CLOCK, &clock);

    // Only the image goes into the buffer and the 2-byte sum is dropped, so the buffer holds the
    // 2048 bytes that extract_dives expects.
    if (!qv_buffer_append(buffer, answer.data(), UWATEC_ALADIN_MEMORY_SIZE)) {
        QV_ERROR(context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    return QV_STATUS_SUCCESS;
}

qv_status_t uwatec_aladin_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    // 2048 is only the starting size; dump reserves space and appends into it.
    qv_buffer_ptr buffer(qv_buffer_new(UWATEC_ALADIN_MEMORY_SIZE));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    const qv_status_t status = uwatec_aladin_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = qv_buffer_get_data(buffer.get());
    // Firmware is reported as 0; the model is one byte and the serial 24 bits big-endian.
    qv_event_devinfo_t devinfo = {};
    devinfo.model = data[UWATEC_ALADIN_MODEL];
    devinfo.firmware = 0;
    devinfo.serial = qv_array_uint24_be(data + UWATEC_ALADIN_SERIAL);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    // Passes the buffer's actual size, which extract_dives checks against 2048.
    return uwatec_aladin_extract_dives(abstract, data, qv_buffer_get_size(buffer.get()), callback, userdata);
}

} // namespace
