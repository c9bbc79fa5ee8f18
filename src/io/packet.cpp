/*
 * Wraps another stream so that a packet-oriented link reads and writes like a byte stream. A read
 * pulls one whole packet of up to rsize bytes into cache and hands it out over as many calls as
 * needed; available and offset track the part not yet consumed, and get_available and poll report
 * those bytes before asking the wrapped stream. A write is cut into pieces of at most ssize bytes,
 * each passed to the wrapped stream as its own write. The other vtable operations go to the
 * generic qv_layer_* templates, and qv_packet_close frees only the cache, never the wrapped
 * stream.
 */
#include "io/packet.h"

#include "core/context-private.h"
#include "io/iostream-layer.h"
#include "io/iostream-private.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Derives from qv_iostream_t so that the vtable functions receive it as the abstract stream. While
// rsize is nonzero, offset + available never exceeds rsize, because a fetch sets offset to 0 and
// available to at most rsize, and each copy moves bytes from available to offset.
struct qv_packet_t : qv_iostream_t {
    qv_iostream_t *iostream = nullptr;          // the wrapped stream, not owned
    std::unique_ptr<unsigned char[]> cache;     // one received packet (rsize bytes)
    size_t available = 0;                       // buffered bytes not handed out yet
    size_t offset = 0;                          // position of the first of them
    size_t rsize = 0;                           // largest received packet; 0 = no buffering
    size_t ssize = 0;                           // largest outgoing packet; 0 = no limit
};

// Valid only for streams made by qv_packet_open, whose record is a qv_packet_t.
qv_packet_t *packet_cast(qv_iostream_t *abstract)
{
    return static_cast<qv_packet_t *>(abstract);
}

qv_status_t qv_packet_get_available(qv_iostream_t *abstract, size_t *value)
{
    qv_packet_t *packet = packet_cast(abstract);

    // Buffered bytes are reported only when the layer buffers and some are left. Otherwise the
    // wrapped stream's count is returned, since the next read fetches from it.
    if (packet->rsize != 0 && packet->available != 0) {
        *value = packet->available;
        return QV_STATUS_SUCCESS;
    }

    return qv_iostream_get_available(packet->iostream, value);
}

qv_status_t qv_packet_poll(qv_iostream_t *abstract, int timeout)
{
    qv_packet_t *packet = packet_cast(abstract);

    // With bytes already buffered, a read returns at once without touching the link, so the poll
    // succeeds without waiting.
    if (packet->rsize != 0 && packet->available != 0)
        return QV_STATUS_SUCCESS;

    return qv_iostream_poll(packet->iostream, timeout);
}

qv_status_t qv_packet_read(qv_iostream_t *abstract, void *data, size_t size, size_t *actual)
{
    if (data == nullptr && size != 0)
        return QV_STATUS_INVALIDARGS;

    qv_packet_t *packet = packet_cast(abstract);
    unsigned char *buffer = static_cast<unsigned char *>(data);
    qv_status_t status = QV_STATUS_SUCCESS;

    size_t nbytes = 0;
    // Fills the caller's buffer until size bytes are copied or a read fails. For example, with
    // rsize 20, a 20-byte packet and reads of 8: offset and available go 8/12, then 16/4. The
    // third read copies the last 4 and fetches the next packet for its remaining 4.
    while (nbytes < size) {
        if (packet->rsize == 0) {
            // No buffering: straight through to the wrapped stream.
            size_t transferred = 0;
            status = qv_iostream_read(packet->iostream, buffer + nbytes, size - nbytes, &transferred);
            nbytes += transferred;
            if (status != QV_STATUS_SUCCESS)
                break;
            continue;
        }

        if (packet->available == 0) {
            // Fetch the next packet. The bytes of a failed read that did
            // arrive (a byte stream timing out half-way) are kept and handed
            // out like those of a whole packet.
            size_t transferred = 0;
            status = qv_iostream_read(packet->iostream, packet->cache.get(), packet->rsize, &transferred);
            // The min keeps a wrapped stream that reports more than rsize from making the later
            // memcpy read past the cache.
            packet->available = std::min(transferred, packet->rsize);
            packet->offset = 0;
        }

        size_t count = std::min(packet->available, size - nbytes);
        if (count != 0) {
            std::memcpy(buffer + nbytes, packet->cache.get() + packet->offset, count);
            packet->offset += count;
            packet->available -= count;
            nbytes += count;
        }

        // The error is returned only after the bytes that did arrive are copied, so *actual counts
        // them.
        if (status != QV_STATUS_SUCCESS)
            break;
    }

    *actual = nbytes;
    return status;
}

qv_status_t qv_packet_write(qv_iostream_t *abstract, const void *data, size_t size, size_t *actual)
{
    if (data == nullptr && size != 0)
        return QV_STATUS_INVALIDARGS;

    qv_packet_t *packet = packet_cast(abstract);
    const unsigned char *buffer = static_cast<const unsigned char *>(data);
    qv_status_t status = QV_STATUS_SUCCESS;

    size_t nbytes = 0;
    while (nbytes < size) {
        // For example, with ssize 20 a 50-byte write goes out as 20, 20 and 10 bytes. With ssize 0
        // it goes out in one piece.
        size_t length = size - nbytes;
        if (packet->ssize != 0 && length > packet->ssize)
            length = packet->ssize;

        size_t transferred = 0;
        status = qv_iostream_write(packet->iostream, buffer + nbytes, length, &transferred);
        // The min caps an over-reported count, so nbytes never passes size.
        nbytes += std::min(transferred, length);
        if (status != QV_STATUS_SUCCESS)
            break;

        if (transferred == 0) {
            // A link that takes nothing without reporting a failure would
            // keep this loop spinning forever.
            QV_ERROR(abstract->context, "Failed to write the packet (%zu of %zu bytes written).", nbytes, size);
            status = QV_STATUS_IO;
            break;
        }
    }

    *actual = nbytes;
    return status;
}

qv_status_t qv_packet_purge(qv_iostream_t *abstract, qv_direction_t direction)
{
    qv_packet_t *packet = packet_cast(abstract);

    // Only the input side holds buffered bytes, so only an input purge drops them. Either
    // direction is still passed to the wrapped stream.
    if (direction & QV_DIRECTION_INPUT) {
        packet->available = 0;
        packet->offset = 0;
    }

    return qv_iostream_purge(packet->iostream, direction);
}

qv_status_t qv_packet_close(qv_iostream_t *abstract)
{
    // Only the layer's own buffer goes; the wrapped stream belongs to the
    // caller and stays open.
    qv_packet_t *packet = packet_cast(abstract);
    packet->cache.reset();
    packet->available = 0;
    packet->offset = 0;
    return QV_STATUS_SUCCESS;
}

// The entries follow the field order of qv_iostream_vtable_t. The first one gives the size of the
// qv_packet_t record.
const qv_iostream_vtable_t qv_packet_vtable = {
    sizeof(qv_packet_t),
    qv_layer_set_timeout<qv_packet_t>,
    qv_layer_set_break<qv_packet_t>,
    qv_layer_set_dtr<qv_packet_t>,
    qv_layer_set_rts<qv_packet_t>,
    qv_layer_get_lines<qv_packet_t>,
    qv_packet_get_available,
    qv_layer_configure<qv_packet_t>,
    qv_packet_poll,
    qv_packet_read,
    qv_packet_write,
    qv_layer_ioctl<qv_packet_t>,
    qv_layer_flush<qv_packet_t>,
    qv_packet_purge,
    qv_layer_sleep<qv_packet_t>,
    qv_packet_close,
};

} // namespace

qv_status_t qv_packet_open(qv_iostream_t **out, qv_context_t *context, qv_iostream_t *iostream, size_t rsize,
                           size_t ssize)
{
    // *out is cleared whenever it can be, so a caller sees nullptr on every failure.
    if (out == nullptr || iostream == nullptr) {
        if (out != nullptr)
            *out = nullptr;
        return QV_STATUS_INVALIDARGS;
    }
    *out = nullptr;

    qv_packet_t *packet =
        qv_iostream_allocate<qv_packet_t>(context, &qv_packet_vtable, qv_iostream_get_transport(iostream));
    if (packet == nullptr)
        return QV_STATUS_NOMEMORY;

    // rsize 0 allocates no cache. Reads then take the pass-through branch and never touch it.
    if (rsize != 0) {
        packet->cache.reset(new (std::nothrow) unsigned char[rsize]);
        if (packet->cache == nullptr) {
            QV_ERROR(context, "Failed to allocate memory.");
            // The record goes back on failure. Nothing else has been set on it yet.
            qv_iostream_deallocate(packet);
            return QV_STATUS_NOMEMORY;
        }
    }

    packet->iostream = iostream;
    packet->rsize = rsize;
    packet->ssize = ssize;

    *out = packet;
    return QV_STATUS_SUCCESS;
}
