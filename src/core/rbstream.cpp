/*
 * Implements the ring-buffer reader. The constructor checks the region's geometry and turns the
 * start address into a page-aligned fetch address plus a count of bytes to skip. Each read refills
 * a one-packet cache from the device whenever its bytes are used up. Both directions share
 * address, available and skip, while offset serves the forward path alone; skip applies to the
 * first fetch only. A fetch that would cross a region bound is moved inside it, and only the bytes
 * of the current lap are counted.
 */
#include "core/rbstream.h"

#include "core/context-private.h"
#include "core/device-private.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Hands out the bytes below the read position, filling data from its end.
qv_status_t read_backward(qv_rbstream_t *rbstream, qv_event_progress_t *progress, unsigned char *data,
                          size_t size)
{
    // Data is filled from its end towards its start. nbytes counts the bytes already placed at the
    // top, so the next chunk goes just below them.
    size_t nbytes = 0; // bytes already at the end of data
    while (nbytes < size) {
        if (rbstream->available == 0) {
            // At begin the ring has been read down to its floor; the next packet is the highest
            // one, ending at end.
            if (rbstream->address == rbstream->begin)
                rbstream->address = rbstream->end;

            // A packet that would reach below begin is read from begin on;
            // only the part below the fetch address counts.
            unsigned int start = rbstream->address - rbstream->packetsize;
            unsigned int kept = rbstream->packetsize;
            // Example with begin 0, packetsize 64 and fetch address 48: only 48 bytes lie below
            // it, so the packet is read from 0 and 48 bytes are kept. The device read still moves
            // packetsize bytes, which stays inside the region because qv_rbstream_new requires the
            // region to hold a packet.
            if (rbstream->address - rbstream->begin < rbstream->packetsize) {
                start = rbstream->begin;
                kept = rbstream->address - rbstream->begin;
            }

            qv_status_t status = qv_device_read(rbstream->device, start, rbstream->cache.get(), rbstream->packetsize);
            if (status != QV_STATUS_SUCCESS)
                return status;

            // The bytes beyond the start address are the highest of the
            // first packet: they are dropped by not counting them.
            rbstream->address -= kept;
            // Example with page size 16, packetsize 64 and start address 100: the address was
            // aligned up to 112 with skip 12. The first packet covers [48, 112), and available
            // becomes 52, the bytes [48, 100).
            rbstream->available = kept - rbstream->skip;
            rbstream->skip = 0;
        }

        size_t missing = size - nbytes;
        size_t count = 0;
        // When the rest of the request is at least what the cache holds, all of [0, available)
        // goes just below the bytes already placed. Otherwise only the highest missing bytes are
        // taken and the lower part stays for the next call. Example: a request of 60 with 52
        // available fills data[8..60), then a fresh packet supplies data[0..8) from its top.
        if (missing >= rbstream->available) {
            count = rbstream->available;
            std::memcpy(data + (missing - count), rbstream->cache.get(), count);
            rbstream->available = 0;
        } else {
            count = missing;
            std::memcpy(data, rbstream->cache.get() + (rbstream->available - count), count);
            rbstream->available -= static_cast<unsigned int>(count);
        }
        nbytes += count;

        // Progress is counted per chunk, so one request spanning several packets reports one event
        // per packet share.
        if (progress != nullptr) {
            progress->current += static_cast<uint32_t>(count);
            qv_device_event(rbstream->device, QV_EVENT_PROGRESS, progress);
        }
    }

    return QV_STATUS_SUCCESS;
}

// Hands out the bytes from the read position on, filling data from its start.
qv_status_t read_forward(qv_rbstream_t *rbstream, qv_event_progress_t *progress, unsigned char *data,
                         size_t size)
{
    size_t nbytes = 0;
    while (nbytes < size) {
        if (rbstream->available == 0) {
            // Reaching end wraps the next fetch to begin, the lowest packet of the region.
            if (rbstream->address == rbstream->end)
                rbstream->address = rbstream->begin;

            // A packet that would pass end is the last packet of the region;
            // only the part from the fetch address on counts.
            unsigned int start = rbstream->address;
            unsigned int kept = rbstream->packetsize;
            // Example with end 128, packetsize 64 and fetch address 96: only 32 bytes remain
            // before end. The packet is therefore read from 64, its first 32 bytes are passed over
            // through offset, and 32 are kept.
            if (rbstream->end - rbstream->address < rbstream->packetsize) {
                start = rbstream->end - rbstream->packetsize;
                kept = rbstream->end - rbstream->address;
            }

            qv_status_t status = qv_device_read(rbstream->device, start, rbstream->cache.get(), rbstream->packetsize);
            if (status != QV_STATUS_SUCCESS)
                return status;

            // offset is the distance from the read start to the fetch address, plus skip on the
            // first fetch. Continuing the example with start address 100 (skip 4), offset is 36
            // and available 28, the bytes [100, 128).
            rbstream->offset = (rbstream->address - start) + rbstream->skip;
            rbstream->address += kept;
            rbstream->available = kept - rbstream->skip;
            rbstream->skip = 0;
        }

        // Bytes go out in address order from offset, up to the smaller of what the cache holds and
        // what the request still needs.
        size_t count = std::min<size_t>(rbstream->available, size - nbytes);
        std::memcpy(data + nbytes, rbstream->cache.get() + rbstream->offset, count);
        rbstream->offset += static_cast<unsigned int>(count);
        rbstream->available -= static_cast<unsigned int>(count);
        nbytes += count;

        if (progress != nullptr) {
            progress->current += static_cast<uint32_t>(count);
            qv_device_event(rbstream->device, QV_EVENT_PROGRESS, progress);
        }
    }

    return QV_STATUS_SUCCESS;
}

} // namespace

// The checks keep every device read inside [begin, end): bounds and packets are whole pages, and a
// packet fits in the region. address may equal end. A backward reader reads down from there, and a
// forward reader wraps to begin.
qv_status_t qv_rbstream_new(qv_rbstream_t **out, qv_device_t *device, unsigned int pagesize,
                            unsigned int packetsize, unsigned int begin, unsigned int end,
                            unsigned int address, qv_rbstream_direction_t direction)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;
    if (device == nullptr)
        return QV_STATUS_INVALIDARGS;

    qv_context_t *context = device->context;

    if (pagesize == 0 || packetsize == 0) {
        QV_ERROR(context, "Zero length page or packet size!");
        return QV_STATUS_INVALIDARGS;
    }
    if (packetsize % pagesize != 0) {
        QV_ERROR(context, "Packet size not a multiple of the page size!");
        return QV_STATUS_INVALIDARGS;
    }
    if (begin % pagesize != 0 || end % pagesize != 0) {
        QV_ERROR(context, "Ringbuffer not aligned to the page size!");
        return QV_STATUS_INVALIDARGS;
    }
    if (end < begin) {
        QV_ERROR(context, "Ringbuffer boundaries reversed!");
        return QV_STATUS_INVALIDARGS;
    }
    if (end - begin < packetsize) {
        QV_ERROR(context, "Packet size larger than the ringbuffer size!");
        return QV_STATUS_INVALIDARGS;
    }
    if (address < begin || address > end) {
        QV_ERROR(context, "Address outside the ringbuffer!");
        return QV_STATUS_INVALIDARGS;
    }

    // Both objects use non-throwing new, so a failed allocation becomes QV_STATUS_NOMEMORY rather
    // than an exception. The cache belongs to the reader's unique_ptr and is freed with it.
    auto *rbstream = new (std::nothrow) qv_rbstream_t();
    if (rbstream != nullptr)
        rbstream->cache.reset(new (std::nothrow) unsigned char[packetsize]);
    if (rbstream == nullptr || rbstream->cache == nullptr) {
        delete rbstream;
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    rbstream->device = device;
    rbstream->direction = direction;
    rbstream->pagesize = pagesize;
    rbstream->packetsize = packetsize;
    rbstream->begin = begin;
    rbstream->end = end;

    // Fetches start on a page boundary: at or above the start address going
    // backward, at or below it going forward. The remainder is skipped.
    if (direction == QV_RBSTREAM_BACKWARD) {
        // Example with page size 16 and address 100: backward, the fetch address becomes 112 with
        // skip 12; forward, it becomes 96 with skip 4. An aligned address gives skip 0 in both
        // directions.
        unsigned int remainder = address % pagesize;
        unsigned int aligned = remainder == 0 ? address : address + (pagesize - remainder);
        rbstream->address = aligned;
        rbstream->skip = aligned - address;
    } else {
        unsigned int aligned = address - address % pagesize;
        rbstream->address = aligned;
        rbstream->skip = address - aligned;
    }
    rbstream->available = 0;
    rbstream->offset = 0;

    *out = rbstream;
    return QV_STATUS_SUCCESS;
}

// A failed device read returns at once. The bytes copied before it stay in data, and the reader
// still points at the packet whose fetch failed.
qv_status_t qv_rbstream_read(qv_rbstream_t *rbstream, qv_event_progress_t *progress, unsigned char *data,
                             size_t size)
{
    if (rbstream == nullptr || (data == nullptr && size != 0))
        return QV_STATUS_INVALIDARGS;

    if (rbstream->direction == QV_RBSTREAM_BACKWARD)
        return read_backward(rbstream, progress, data, size);
    return read_forward(rbstream, progress, data, size);
}

// The cache goes with the reader through its unique_ptr, and the device is not touched.
qv_status_t qv_rbstream_free(qv_rbstream_t *rbstream)
{
    delete rbstream;
    return QV_STATUS_SUCCESS;
}
