/*
 * Downloads a Predator's whole memory in one uncompressed transfer and cuts the dives out of it.
 * dump fetches the 0x20080-byte image from 0xDD000000 and reports the identity block. foreach runs
 * dump, then walks the log part with one of two walks, chosen by the identity's model byte. Each
 * dive is copied into a scratch area of RING + BLOCK bytes, followed by the identity block, and
 * handed to the callback newest first. The walk ends when the callback returns zero or at the dive
 * the fingerprint names.
 */
#include "backends/shearwater/shearwater_predator.h"

#include <libquivelmarine/buffer.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "backends/shearwater/shearwater_common.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// 128-byte blocks; RING is 0x1F600 bytes (1004 blocks), and the identity block sits at 0x20000 in
// the image.
constexpr unsigned int BLOCK = SHEARWATER_PREDATOR_BLOCK_SIZE;
constexpr unsigned int RING = SHEARWATER_PREDATOR_RING_SIZE;
constexpr unsigned int IDENTITY = SHEARWATER_PREDATOR_IDENTITY;

// Identity block fields.
constexpr unsigned int IDENTITY_SERIAL = 2;   // 32 bits
constexpr unsigned int IDENTITY_FIRMWARE = 10; // packed BCD
constexpr unsigned int IDENTITY_MODEL = 13;
// The identity model value that selects the forward Petrel walk.
constexpr unsigned int MODEL_PETREL = 3;

// Marker blocks start with 0xFF; the second byte tells header from footer;
// bytes 2 and 3 carry the dive number.
constexpr unsigned char MARKER = 0xFF;
constexpr unsigned char MARKER_HEADER = 0xFF;
constexpr unsigned char MARKER_FOOTER = 0xFE;

// Bytes 12 to 15 of a dive's first block are its fingerprint.
constexpr unsigned int FINGERPRINT_OFFSET = 12;
constexpr unsigned int FINGERPRINT_SIZE = 4;

// Not 14, so a Predator speaks protocol variant 1.
constexpr unsigned int PREDATOR_MODEL = 2;

// No block (for the positions the walks remember).
constexpr unsigned int NONE = 0xFFFFFFFF;

qv_status_t shearwater_predator_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t shearwater_predator_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t shearwater_predator_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);

// Without a close entry, no request is sent when the device is closed.
const qv_device_vtable_t shearwater_predator_device_vtable = {
    sizeof(shearwater_common_device_t),
    QV_FAMILY_SHEARWATER_PREDATOR,
    shearwater_common_set_fingerprint,   // set_fingerprint
    nullptr,                             // read
    nullptr,                             // write
    shearwater_predator_device_dump,     // dump
    shearwater_predator_device_foreach,  // foreach
    shearwater_predator_device_timesync, // timesync
    nullptr,                             // close
};

shearwater_common_device_t *shearwater(qv_device_t *abstract)
{
    return static_cast<shearwater_common_device_t *>(abstract);
}

// A block of all 0xFF bytes is unwritten. Header blocks also begin FF FF, so the whole block is
// compared.
bool is_empty(const unsigned char *block)
{
    return qv_array_isequal(block, BLOCK, 0xFF);
}

bool is_header(const unsigned char *block)
{
    return block[0] == MARKER && block[1] == MARKER_HEADER;
}

bool is_footer(const unsigned char *block)
{
    return block[0] == MARKER && block[1] == MARKER_FOOTER;
}

// Big-endian bytes 2 and 3; a header and its footer must carry the same number.
unsigned int dive_number(const unsigned char *block)
{
    return qv_array_uint16_be(block + 2);
}

// Hands one dive image (header block first) to the callback unless it is
// the one the fingerprint names. False when the walk is to end.
bool deliver(shearwater_common_device_t *device, const unsigned char *image, unsigned int size,
             qv_dive_callback_t callback, void *userdata)
{
    // A matching fingerprint ends delivery before the callback sees that dive. Since dives come
    // newest first, every older dive is skipped as well. A fingerprint of 0 matches nothing.
    const unsigned char *fingerprint = image + FINGERPRINT_OFFSET;
    if (device->fingerprint != 0 && qv_array_uint32_be(fingerprint) == device->fingerprint)
        return false;
    return callback(image, size, fingerprint, FINGERPRINT_SIZE, userdata) != 0;
}

// The Predator's ring, written round and round: the newest dive is the one
// with the highest number.
qv_status_t shearwater_predator_extract_predator(shearwater_common_device_t *device, const unsigned char *data,
                                                 unsigned char *scratch, qv_dive_callback_t callback,
                                                 void *userdata)
{
    // footer is the offset of a footer whose header is still to come. stop is where the walk ends
    // once a dive was found. end is the offset just past the newest dive's footer, or RING when no
    // dive was found.
    unsigned int footer = NONE;
    unsigned int stop = NONE;
    unsigned int end = RING;
    unsigned int highest = 0;

    // Backwards and cyclically; three laps bound the walk whatever the ring holds.
    unsigned int current = RING - BLOCK;
    // Three laps bound the walk even when the ring holds no complete dive.
    for (unsigned int n = 0; n < 3 * (RING / BLOCK); ++n) {
        const unsigned char *block = data + current;
        if (!is_empty(block) && block[0] == MARKER) {
            // Walking backwards, a dive's footer is met before its header.
            if (is_header(block) && footer != NONE) {
                if (dive_number(block) != dive_number(data + footer)) {
                    QV_ERROR(device->context, "Unexpected dive number.");
                    return QV_STATUS_DATAFORMAT;
                }
                // The first complete dive fixes the end of the walk at the block after its footer,
                // so the walk covers the ring once from there. For example, a footer at 0x1F580
                // gives stop 0.
                if (stop == NONE)
                    stop = (footer + BLOCK) % RING;
                // Ties keep the first dive met; end moves past the footer of the highest-numbered
                // dive.
                if (dive_number(block) > highest) {
                    highest = dive_number(block);
                    end = footer + BLOCK;
                }
                footer = NONE;
            } else if (is_footer(block)) {
                footer = current;
            }
        }

        // Without any dive, one pass from the top down to block 0 ends the walk.
        if (stop != NONE ? current == stop : current == 0)
            break;
        // Going backwards past block 0 wraps to the last block of the ring.
        current = current == 0 ? RING - BLOCK : current - BLOCK;
    }

    // The newest dive ends where the scratch ring ends.
    std::memcpy(scratch, data + end, RING - end);
    // Together with the copy above, this rotates the ring so the newest dive's footer becomes the
    // last block of scratch. With end 0x1000, scratch begins with data[0x1000..0x1F600), and
    // data[0..0x1000) follows at 0x1E600. With no dive, end is RING and scratch is a plain copy.
    std::memcpy(scratch + (RING - end), data, end);

    footer = NONE;
    // The second walk runs newest to oldest and ends at the first unwritten block.
    for (unsigned int offset = RING; offset != 0;) {
        offset -= BLOCK;
        const unsigned char *block = scratch + offset;
        if (is_empty(block))
            break;
        if (is_footer(block)) {
            footer = offset;
        } else if (is_header(block) && footer != NONE) {
            // The identity block overwrites the block after the footer. In scratch, that is the
            // start of the newer dive, already delivered, or the spare block beyond RING for the
            // newest dive; this is why scratch needs RING + BLOCK bytes.
            std::memcpy(scratch + footer + BLOCK, data + IDENTITY, BLOCK);
            // The size is header through footer plus the identity block. A header at 0x1F400 and a
            // footer at 0x1F580 give 0x180 + 0x100 = 0x280 bytes, five blocks.
            if (!deliver(device, block, footer - offset + 2 * BLOCK, callback, userdata))
                return QV_STATUS_SUCCESS;
            footer = NONE;
        }
    }

    return QV_STATUS_SUCCESS;
}

// A Petrel's memory image: the log is kept newest first from the start.
qv_status_t shearwater_predator_extract_petrel(shearwater_common_device_t *device, const unsigned char *data,
                                               unsigned char *scratch, qv_dive_callback_t callback, void *userdata)
{
    // Forward from offset 0 until an unwritten block; blocks without the marker byte are samples
    // and are skipped.
    unsigned int header = NONE;
    for (unsigned int offset = 0; offset < RING; offset += BLOCK) {
        const unsigned char *block = data + offset;
        if (is_empty(block))
            break;
        if (block[0] != MARKER)
            continue;

        if (is_header(block)) {
            // A later header replaces an unmatched earlier one; a footer without a header is
            // ignored.
            header = offset;
        } else if (is_footer(block) && header != NONE) {
            if (dive_number(data + header) != dive_number(block)) {
                QV_ERROR(device->context, "Unexpected dive number.");
                return QV_STATUS_DATAFORMAT;
            }
            // The length is at most RING, so the dive plus the identity block fits in scratch.
            const unsigned int length = offset + BLOCK - header;
            std::memcpy(scratch, data + header, length);
            std::memcpy(scratch + length, data + IDENTITY, BLOCK);
            if (!deliver(device, scratch, length + BLOCK, callback, userdata))
                return QV_STATUS_SUCCESS;
            header = NONE;
        }
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

qv_status_t shearwater_predator_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    // Rejected before anything is allocated.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    return shearwater_common_device_open(out, context, stream, &shearwater_predator_device_vtable, PREDATOR_MODEL);
}

namespace {

qv_status_t shearwater_predator_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    shearwater_common_device_t *device = shearwater(abstract);

    // Fails with NOMEMORY before any transfer when the buffer cannot hold the whole image.
    if (!qv_buffer_reserve(buffer, SHEARWATER_PREDATOR_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // One progress unit of 10000 covers the whole image.
    qv_event_progress_t progress = {0, 10000};
    qv_status_t status = shearwater_common_download(device, buffer, SHEARWATER_PREDATOR_ADDRESS,
                                                    SHEARWATER_PREDATOR_MEMORY_SIZE, false, &progress);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // An uncompressed download always delivers the whole size.
    const unsigned char *data = qv_buffer_get_data(buffer);
    // Guards the fixed identity offsets read below.
    if (qv_buffer_get_size(buffer) < SHEARWATER_PREDATOR_MEMORY_SIZE) {
        QV_ERROR(abstract->context, "Unexpected data size.");
        return QV_STATUS_DATAFORMAT;
    }

    qv_event_devinfo_t devinfo = {};
    // The model is identity byte 13; the firmware is one BCD byte (0x19 reads as 19); the serial
    // is bytes 2 to 5, big-endian.
    devinfo.model = data[IDENTITY + IDENTITY_MODEL];
    devinfo.firmware = qv_bcd2dec(data[IDENTITY + IDENTITY_FIRMWARE]);
    devinfo.serial = qv_array_uint32_be(data + IDENTITY + IDENTITY_SERIAL);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    return QV_STATUS_SUCCESS;
}

qv_status_t shearwater_predator_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    shearwater_common_device_t *device = shearwater(abstract);

    // dump fills this buffer and also sends the progress and devinfo events.
    qv_buffer_ptr buffer(qv_buffer_new(SHEARWATER_PREDATOR_MEMORY_SIZE));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_status_t status = shearwater_predator_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = qv_buffer_get_data(buffer.get());
    if (qv_buffer_get_size(buffer.get()) < SHEARWATER_PREDATOR_MEMORY_SIZE)
        return QV_STATUS_DATAFORMAT;

    // nothrow new returns nullptr instead of throwing, so the NOMEMORY path below can be reached.
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[RING + BLOCK]);
    if (scratch == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // Model 3 keeps its log newest first from offset 0; every other model gets the ring walk.
    if (data[IDENTITY + IDENTITY_MODEL] == MODEL_PETREL)
        return shearwater_predator_extract_petrel(device, data, scratch.get(), callback, userdata);
    return shearwater_predator_extract_predator(device, data, scratch.get(), callback, userdata);
}

qv_status_t shearwater_predator_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    // The Predator's clock always takes local time.
    return shearwater_common_timesync_local(shearwater(abstract), datetime);
}

} // namespace
