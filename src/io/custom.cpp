// A stream whose operations are the application's callbacks (custom.h):
// the library's side of a connection that the application performs with
// its own USB, Bluetooth or serial access. Each operation hands its
// arguments to the callback and checks what comes back, so that a callback
// that breaks the stream contract gives a status instead of wrong data.
#include <libquivelmarine/custom.h>

#include "io/iostream-private.h"

#include <algorithm>
#include <cstring>

namespace {

struct custom_iostream_t : qv_iostream_t {
    qv_custom_cbs_t callbacks = {};
    void *userdata = nullptr;
    qv_iostream_vtable_t table = {}; // this stream's operations (see qv_custom_open)
};

custom_iostream_t *custom(qv_iostream_t *iostream)
{
    return static_cast<custom_iostream_t *>(iostream);
}

const qv_custom_cbs_t &callbacks_of(qv_iostream_t *iostream)
{
    return custom(iostream)->callbacks;
}

// Transports on which one read returns one packet, whatever its length.
bool is_packet_transport(qv_transport_t transport)
{
    return transport == QV_TRANSPORT_BLE || transport == QV_TRANSPORT_USBHID;
}

// Calls a callback and makes sure that what comes back is a status of the
// library: a C++ exception that escapes the application's code, or a value
// that is no status at all, is an input/output error.
template <typename Callback, typename... Args>
qv_status_t invoke(qv_iostream_t *iostream, const char *name, Callback callback, Args... args)
{
    // Only read, write and ioctl are called without their callback (see
    // qv_custom_open): nothing can move, which is no success.
    if (callback == nullptr)
        return QV_STATUS_UNSUPPORTED;

    qv_status_t status;
    try {
        status = callback(custom(iostream)->userdata, args...);
    } catch (...) {
        QV_ERROR(iostream->context, "The %s callback failed with an exception.", name);
        return QV_STATUS_IO;
    }

    if (status > QV_STATUS_SUCCESS || status < QV_STATUS_CANCELLED) {
        QV_ERROR(iostream->context, "Invalid status %d from the %s callback.", static_cast<int>(status), name);
        return QV_STATUS_IO;
    }
    return status;
}

// The count of a read or write: never more than was asked for, and a
// success is a whole request (or one packet of a packet transport's read).
qv_status_t check_transfer(qv_iostream_t *iostream, const char *name, qv_status_t status, size_t size,
                           size_t *actual, bool packet)
{
    if (*actual > size) {
        QV_ERROR(iostream->context, "The %s callback reported %zu of %zu bytes.", name, *actual, size);
        *actual = size;
        return QV_STATUS_IO;
    }

    // A byte stream that stopped short ran out of time, whatever it said.
    if (status == QV_STATUS_SUCCESS && *actual < size && !packet)
        return QV_STATUS_TIMEOUT;

    return status;
}

qv_status_t custom_set_timeout(qv_iostream_t *iostream, int timeout)
{
    return invoke(iostream, "set_timeout", callbacks_of(iostream).set_timeout, timeout);
}

qv_status_t custom_set_break(qv_iostream_t *iostream, unsigned int value)
{
    return invoke(iostream, "set_break", callbacks_of(iostream).set_break, value);
}

qv_status_t custom_set_dtr(qv_iostream_t *iostream, unsigned int value)
{
    return invoke(iostream, "set_dtr", callbacks_of(iostream).set_dtr, value);
}

qv_status_t custom_set_rts(qv_iostream_t *iostream, unsigned int value)
{
    return invoke(iostream, "set_rts", callbacks_of(iostream).set_rts, value);
}

qv_status_t custom_get_lines(qv_iostream_t *iostream, unsigned int *value)
{
    return invoke(iostream, "get_lines", callbacks_of(iostream).get_lines, value);
}

qv_status_t custom_get_available(qv_iostream_t *iostream, size_t *value)
{
    return invoke(iostream, "get_available", callbacks_of(iostream).get_available, value);
}

qv_status_t custom_configure(qv_iostream_t *iostream, unsigned int baudrate, unsigned int databits,
                             qv_parity_t parity, qv_stopbits_t stopbits, qv_flowcontrol_t flowcontrol)
{
    return invoke(iostream, "configure", callbacks_of(iostream).configure, baudrate, databits, parity, stopbits,
                  flowcontrol);
}

qv_status_t custom_poll(qv_iostream_t *iostream, int timeout)
{
    return invoke(iostream, "poll", callbacks_of(iostream).poll, timeout);
}

qv_status_t custom_read(qv_iostream_t *iostream, void *data, size_t size, size_t *actual)
{
    if (callbacks_of(iostream).read == nullptr) {
        QV_ERROR(iostream->context, "The stream has no read callback.");
        return QV_STATUS_UNSUPPORTED;
    }
    qv_status_t status = invoke(iostream, "read", callbacks_of(iostream).read, data, size, actual);
    return check_transfer(iostream, "read", status, size, actual, is_packet_transport(iostream->transport));
}

qv_status_t custom_write(qv_iostream_t *iostream, const void *data, size_t size, size_t *actual)
{
    if (callbacks_of(iostream).write == nullptr) {
        QV_ERROR(iostream->context, "The stream has no write callback.");
        return QV_STATUS_UNSUPPORTED;
    }
    qv_status_t status = invoke(iostream, "write", callbacks_of(iostream).write, data, size, actual);
    return check_transfer(iostream, "write", status, size, actual, false);
}

qv_status_t custom_ioctl(qv_iostream_t *iostream, unsigned int request, void *data, size_t size)
{
    return invoke(iostream, "ioctl", callbacks_of(iostream).ioctl, request, data, size);
}

qv_status_t custom_flush(qv_iostream_t *iostream)
{
    return invoke(iostream, "flush", callbacks_of(iostream).flush);
}

qv_status_t custom_purge(qv_iostream_t *iostream, qv_direction_t direction)
{
    return invoke(iostream, "purge", callbacks_of(iostream).purge, direction);
}

qv_status_t custom_sleep(qv_iostream_t *iostream, unsigned int milliseconds)
{
    return invoke(iostream, "sleep", callbacks_of(iostream).sleep, milliseconds);
}

qv_status_t custom_close(qv_iostream_t *iostream)
{
    return invoke(iostream, "close", callbacks_of(iostream).close);
}

// Each stream carries its own operation table with only the slots of its
// callbacks filled, so that the base treats an absent callback exactly like
// a transport's absent slot (silent success, out values 0). Read, write and
// ioctl are the exception: an empty slot there would report data moved that
// never moved (a read "succeeding" with an untouched buffer, a device name
// request answered with nothing), so those slots are always filled and an
// absent callback gives QV_STATUS_UNSUPPORTED.
bool known_transport(qv_transport_t transport)
{
    switch (transport) {
    case QV_TRANSPORT_SERIAL:
    case QV_TRANSPORT_USB:
    case QV_TRANSPORT_USBHID:
    case QV_TRANSPORT_IRDA:
    case QV_TRANSPORT_BLUETOOTH:
    case QV_TRANSPORT_BLE:
        return true;
    default:
        return false;
    }
}

// Every slot filled: the table the base checks the record size against.
constexpr qv_iostream_vtable_t full_table = {
    sizeof(custom_iostream_t),
    custom_set_timeout,
    custom_set_break,
    custom_set_dtr,
    custom_set_rts,
    custom_get_lines,
    custom_get_available,
    custom_configure,
    custom_poll,
    custom_read,
    custom_write,
    custom_ioctl,
    custom_flush,
    custom_purge,
    custom_sleep,
    custom_close,
};

// The slot when the application gave the callback, else none.
template <typename Slot, typename Callback>
Slot pick(Slot slot, Callback callback)
{
    return callback != nullptr ? slot : nullptr;
}

} // namespace

extern "C" {

qv_status_t qv_custom_open(qv_iostream_t **out, qv_context_t *context, qv_transport_t transport,
                           const qv_custom_cbs_t *callbacks, void *userdata)
{
    if (out == nullptr || callbacks == nullptr)
        return QV_STATUS_INVALIDARGS;

    const size_t given = callbacks->size;
    if (given < sizeof(callbacks->size)) {
        QV_ERROR(context, "Invalid size of the callback record (%zu).", given);
        return QV_STATUS_INVALIDARGS;
    }

    if (!known_transport(transport)) {
        QV_ERROR(context, "Invalid transport (%u).", transport);
        return QV_STATUS_INVALIDARGS;
    }

    // A record from a newer header may be longer; its extra callbacks must
    // be absent, since this library could not honour them.
    if (given > sizeof(qv_custom_cbs_t)) {
        const auto *extra = reinterpret_cast<const unsigned char *>(callbacks) + sizeof(qv_custom_cbs_t);
        if (std::any_of(extra, extra + (given - sizeof(qv_custom_cbs_t)), [](unsigned char b) { return b != 0; })) {
            QV_ERROR(context, "Unknown callbacks in the callback record (%zu bytes).", given);
            return QV_STATUS_UNSUPPORTED;
        }
    }

    auto *stream = qv_iostream_allocate<custom_iostream_t>(context, &full_table, transport);
    if (stream == nullptr)
        return QV_STATUS_NOMEMORY;

    // A record from an older header is shorter: the callbacks it lacks
    // stay absent.
    std::memcpy(&stream->callbacks, callbacks, std::min(given, sizeof(qv_custom_cbs_t)));
    stream->callbacks.size = sizeof(qv_custom_cbs_t);
    stream->userdata = userdata;

    const qv_custom_cbs_t &cb = stream->callbacks;
    stream->table = {
        sizeof(custom_iostream_t),
        pick(full_table.set_timeout, cb.set_timeout),
        pick(full_table.set_break, cb.set_break),
        pick(full_table.set_dtr, cb.set_dtr),
        pick(full_table.set_rts, cb.set_rts),
        pick(full_table.get_lines, cb.get_lines),
        pick(full_table.get_available, cb.get_available),
        pick(full_table.configure, cb.configure),
        pick(full_table.poll, cb.poll),
        full_table.read,
        full_table.write,
        full_table.ioctl,
        pick(full_table.flush, cb.flush),
        pick(full_table.purge, cb.purge),
        pick(full_table.sleep, cb.sleep),
        pick(full_table.close, cb.close),
    };
    stream->vtable = &stream->table;

    QV_INFO(context, "Open: transport=%u", transport);

    *out = stream;
    return QV_STATUS_SUCCESS;
}

} // extern "C"
