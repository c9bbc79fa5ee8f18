/*
 * libquivelmarine: streams whose input and output the application performs.
 *
 * An application that reaches the dive computer through its own means (the
 * USB or Bluetooth Low Energy API of a phone's operating system, a serial
 * plug-in of a web or desktop framework, an embedded board's UART driver)
 * hands the library a stream of its own: qv_custom_open turns a record of
 * callbacks into a qv_iostream_t, and qv_device_open runs any backend over
 * it exactly as over the library's own transports.
 *
 * Every callback receives the userdata given to qv_custom_open first, then
 * the arguments of the stream operation it serves (iostream.h). The library
 * calls it from the matching qv_iostream_* operation, after that
 * operation's tracing and argument checks:
 *
 *   set_timeout(userdata, timeout)
 *       Store the timeout of read, write and poll, in milliseconds: negative
 *       waits without limit, 0 returns at once with what is there, a
 *       positive value bounds the whole request.
 *   set_break, set_dtr, set_rts(userdata, value)
 *       Set (1) or clear (0) the break condition, DTR or RTS.
 *   get_lines(userdata, *value)
 *       Store the modem input lines as a bit set of QV_LINE_*.
 *   get_available(userdata, *value)
 *       Store the number of received bytes waiting to be read.
 *   configure(userdata, baudrate, databits, parity, stopbits, flowcontrol)
 *       Apply the line settings; QV_STATUS_INVALIDARGS for a setting that
 *       cannot be applied.
 *   poll(userdata, timeout)
 *       QV_STATUS_SUCCESS when received data is waiting, QV_STATUS_TIMEOUT
 *       when none arrived within timeout milliseconds.
 *   read(userdata, data, size, *actual)
 *       Receive into data (size bytes) and store the number of bytes
 *       received in *actual, on success and on failure alike.
 *         - A byte-stream transport (every kind but QV_TRANSPORT_BLE and
 *           QV_TRANSPORT_USBHID) fills the whole request: success means
 *           *actual == size. When the timeout expires first, return
 *           QV_STATUS_TIMEOUT with the bytes received so far in data and
 *           their count in *actual. A success with fewer bytes is taken
 *           as exactly that: QV_STATUS_TIMEOUT with the partial count.
 *         - A packet transport (QV_TRANSPORT_BLE, QV_TRANSPORT_USBHID)
 *           returns one received packet per call, its length in *actual;
 *           no packet within the timeout is QV_STATUS_TIMEOUT with
 *           *actual 0; a packet larger than size is dropped and the call
 *           returns QV_STATUS_IO.
 *   write(userdata, data, size, *actual)
 *       Send size bytes (on a packet transport: as one packet) and store
 *       the number sent in *actual, on success and on failure alike.
 *       Success means all of them; when the timeout expires first, return
 *       QV_STATUS_TIMEOUT with the partial count. A success with fewer
 *       bytes is taken as QV_STATUS_TIMEOUT with that count.
 *   ioctl(userdata, request, data, size)
 *       Serve a transport-specific request (see QV_IOCTL in iostream.h):
 *       read requests fill data, write requests pass it. The library has
 *       already checked size against the request's size field. Requests
 *       the application does not serve return QV_STATUS_UNSUPPORTED. The
 *       backends issue:
 *         QV_BLE_IOCTL_NAME, QV_BLE_IOCTL_PINCODE,
 *         QV_BLE_IOCTL_ACCESSCODE_GET, QV_BLE_IOCTL_ACCESSCODE_SET (ble.h)
 *           on Bluetooth Low Energy: the device's advertised name (a
 *           bounded copy, not terminated when it fills data), the PIN the
 *           device shows, and the access code to read or to store;
 *         QV_BLE_IOCTL_CHAR_READ, QV_BLE_IOCTL_CHAR_WRITE (ble.h)
 *           a characteristic of the device, named by its 16-byte UUID at
 *           the start of data;
 *         QV_USB_IOCTL_CONTROL (iostream.h)
 *           a USB control transfer without data stage, data being the
 *           8-byte setup packet.
 *   flush(userdata)
 *       Wait until every written byte has been transmitted.
 *   purge(userdata, direction)
 *       Discard received (QV_DIRECTION_INPUT), unsent
 *       (QV_DIRECTION_OUTPUT) or both kinds of bytes.
 *   sleep(userdata, milliseconds)
 *       Suspend the caller for that long. Protocols pace their exchanges
 *       through this call: without it the library does not wait at all.
 *   close(userdata)
 *       The stream is being closed (qv_iostream_close): release what the
 *       stream held. Called exactly once, and never when qv_custom_open
 *       fails.
 *
 * Absent callbacks (NULL): the operation does nothing and succeeds, and
 * its out value (lines, available) is 0, as for any stream whose transport
 * lacks the operation; poll then reports data waiting. Read, write and
 * ioctl are the exception, since a silent success there would claim data
 * that never moved: without read or write the operation fails with
 * QV_STATUS_UNSUPPORTED ("The stream has no read callback.", "The stream
 * has no write callback.") and a count of 0; without ioctl every request
 * gives QV_STATUS_UNSUPPORTED, which backends take as "not available".
 *
 * Results: a callback returns one of the QV_STATUS_* codes of common.h,
 * which the operation (and the device operation above it) returns
 * unchanged. Anything else (a positive value, a code below
 * QV_STATUS_CANCELLED) is reported as QV_STATUS_IO with the error "Invalid
 * status %d from the %s callback.". A count beyond the request is cut to
 * the request and reported as QV_STATUS_IO ("The %s callback reported %zu
 * of %zu bytes."). A C++ exception that escapes a callback is caught and
 * reported as QV_STATUS_IO ("The %s callback failed with an exception.");
 * it never crosses into the caller's C code. Out values are preset to 0
 * before each call.
 *
 * Threads: the callbacks run on the thread that calls the stream or device
 * operation, one at a time, never from a thread of the library's own. A
 * stream, like every stream, is used by one thread at a time. The
 * application may receive data on threads of its own (an operating
 * system's Bluetooth callbacks) and hand them to read through its own
 * queue and lock. A callback must return within the timeout it was given
 * (and a negative timeout is the only licence to wait without limit):
 * the library has no way to interrupt it.
 *
 * Ownership: the callback record is copied by qv_custom_open, so it may be
 * a temporary. userdata is not owned by the library; it must stay valid
 * until the close callback (or, without one, until qv_iostream_close)
 * returns. A device opened on the stream does not own it either: close the
 * device first, then the stream with qv_iostream_close.
 */
#ifndef QV_CUSTOM_H
#define QV_CUSTOM_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/iostream.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The callbacks of an application-supplied stream, in the order of the
 * stream's operations. size must be set to sizeof(qv_custom_cbs_t) as the
 * application was compiled: the library reads only that many bytes, so a
 * program built against an older header (fewer callbacks) keeps working
 * with a newer library (the later callbacks count as absent), and a newer
 * record given to an older library is accepted as long as every callback
 * the library does not know is NULL. New callbacks are only ever appended.
 */
typedef struct qv_custom_cbs_t {
    size_t size;
    qv_status_t (*set_timeout)(void *userdata, int timeout);
    qv_status_t (*set_break)(void *userdata, unsigned int value);
    qv_status_t (*set_dtr)(void *userdata, unsigned int value);
    qv_status_t (*set_rts)(void *userdata, unsigned int value);
    qv_status_t (*get_lines)(void *userdata, unsigned int *value);
    qv_status_t (*get_available)(void *userdata, size_t *value);
    qv_status_t (*configure)(void *userdata, unsigned int baudrate, unsigned int databits, qv_parity_t parity,
                             qv_stopbits_t stopbits, qv_flowcontrol_t flowcontrol);
    qv_status_t (*poll)(void *userdata, int timeout);
    qv_status_t (*read)(void *userdata, void *data, size_t size, size_t *actual);
    qv_status_t (*write)(void *userdata, const void *data, size_t size, size_t *actual);
    qv_status_t (*ioctl)(void *userdata, unsigned int request, void *data, size_t size);
    qv_status_t (*flush)(void *userdata);
    qv_status_t (*purge)(void *userdata, qv_direction_t direction);
    qv_status_t (*sleep)(void *userdata, unsigned int milliseconds);
    qv_status_t (*close)(void *userdata);
} qv_custom_cbs_t;

/*
 * Creates a stream of the given transport kind (exactly one of the
 * QV_TRANSPORT_* bits: it tells the backends which framing to use, for
 * instance the Bluetooth Low Energy packets of a family that also has a
 * cable) whose operations call the application's callbacks with userdata,
 * and stores it in *out. Logged at QV_LOGLEVEL_INFO as "Open: transport=%u".
 * context (which may be NULL) must outlive the stream. Release the stream
 * with qv_iostream_close.
 *
 * Returns QV_STATUS_SUCCESS; QV_STATUS_INVALIDARGS without out or
 * callbacks, when callbacks->size is smaller than the size field itself
 * ("Invalid size of the callback record (%zu).") or transport is not
 * exactly one known kind ("Invalid transport (%u)."); QV_STATUS_UNSUPPORTED
 * when the record sets a callback this version of the library does not
 * know ("Unknown callbacks in the callback record (%zu bytes)."),
 * QV_STATUS_NOMEMORY when memory runs out. On failure *out is left
 * unchanged and no callback has been called.
 */
QV_EXPORT qv_status_t qv_custom_open(qv_iostream_t **out, qv_context_t *context, qv_transport_t transport,
                                     const qv_custom_cbs_t *callbacks, void *userdata);

#ifdef __cplusplus
}
#endif

#endif /* QV_CUSTOM_H */
