/*
 * libquivelmarine: the classic Bluetooth (RFCOMM) transport.
 *
 * Dive computers with a classic Bluetooth radio offer a serial line over
 * RFCOMM, normally as the Serial Port Profile. qv_bluetooth_iterator_new
 * lists the Bluetooth devices the system knows (paired or recently seen);
 * qv_bluetooth_open connects a stream (iostream.h) to one of them, either
 * to a given RFCOMM channel or to its Serial Port Profile service.
 *
 * Device addresses are 48-bit numbers (held in the low bits of a 64-bit
 * value); their text form is six upper-case hexadecimal bytes separated by
 * colons, most significant first ("00:11:22:AA:BB:CC").
 *
 * On Linux the devices are those of the system's Bluetooth service
 * (org.bluez on the system D-Bus, which DBUS_SYSTEM_BUS_ADDRESS may name);
 * a connection to the Serial Port Profile is made by that service, which
 * looks the channel up on the device. A connection to a given channel needs
 * Bluetooth sockets in the kernel; without them the open logs the system
 * error and returns QV_STATUS_UNSUPPORTED.
 *
 * On Windows the devices come from a fresh inquiry through Winsock's
 * Bluetooth name space (WSALookupServiceBegin with NS_BTH), and the stream
 * is an AF_BTH RFCOMM socket: port 0 names the Serial Port Profile's service
 * class, and the system looks the channel up. A Windows without Bluetooth
 * sockets (or a compatibility layer such as wine) gives
 * QV_STATUS_UNSUPPORTED for both, with the system error logged.
 *
 * Stream behaviour (shared with the other socket based transports):
 *   - The timeout starts out negative (wait without limit). It applies to
 *     each wait for data, not to the whole read: a read returns
 *     QV_STATUS_TIMEOUT with the bytes received so far once no further byte
 *     arrived within the timeout; 0 returns what is waiting at once.
 *   - A write waits while the connection cannot take more data; with a
 *     positive timeout it gives up with QV_STATUS_TIMEOUT (and the count
 *     written) when nothing could be sent for that long.
 *   - When the device closes the connection, a read returns
 *     QV_STATUS_TIMEOUT with the bytes received before, and a write fails
 *     with QV_STATUS_IO.
 *   - qv_iostream_get_available gives the received bytes waiting;
 *     qv_iostream_ioctl gives QV_STATUS_UNSUPPORTED; configure, DTR, RTS,
 *     break, get_lines, flush and purge succeed without doing anything.
 */
#ifndef QV_BLUETOOTH_H
#define QV_BLUETOOTH_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/iterator.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a buffer that holds the text form of an address with its terminator. */
#define QV_BLUETOOTH_ADDRESS_TEXT_SIZE 18

/* A Bluetooth device found by qv_bluetooth_iterator_new; owned by the caller. */
typedef struct qv_bluetooth_device_t qv_bluetooth_device_t;

/*
 * Creates an iterator over the Bluetooth devices the system knows. Each
 * device is logged at QV_LOGLEVEL_INFO as "Discover: address=%012llX,
 * name=%s" (the name empty when the device has none). With a descriptor,
 * only the devices whose name qv_descriptor_filter(descriptor,
 * QV_TRANSPORT_BLUETOOTH, name) accepts are handed out. descriptor may be
 * NULL and must outlive the iterator (model table rows always do).
 *
 * Each qv_iterator_next stores a `qv_bluetooth_device_t *` in its item,
 * which the caller releases with qv_bluetooth_device_free; QV_STATUS_DONE
 * after the last device, QV_STATUS_NOMEMORY when the copy cannot be
 * allocated. No known device (or no Bluetooth adapter) is not an error: the
 * first next gives QV_STATUS_DONE. Free the iterator with qv_iterator_free.
 *
 * Returns QV_STATUS_SUCCESS; QV_STATUS_INVALIDARGS without out;
 * QV_STATUS_NOMEMORY when memory runs out; QV_STATUS_IO when the system's
 * Bluetooth service cannot be asked (the reason is logged: no system bus,
 * service not running, no answer); on Windows QV_STATUS_UNSUPPORTED without
 * Bluetooth sockets and the mapped Winsock error of a failed lookup. A
 * failed listing ends with "Failed to list the bluetooth devices." at
 * QV_LOGLEVEL_ERROR. On failure *out is left unchanged.
 */
QV_EXPORT qv_status_t qv_bluetooth_iterator_new(qv_iterator_t **out, qv_context_t *context,
                                                const qv_descriptor_t *descriptor);

/* The device's address (48 bits in the low bits); 0 for a missing device. */
QV_EXPORT uint64_t qv_bluetooth_device_get_address(const qv_bluetooth_device_t *device);

/*
 * The device's name (at most 247 characters), valid until the device is
 * freed. NULL for a missing device or a device without a name.
 */
QV_EXPORT const char *qv_bluetooth_device_get_name(const qv_bluetooth_device_t *device);

/* Releases a device handed out by the Bluetooth iterator; NULL is accepted. */
QV_EXPORT void qv_bluetooth_device_free(qv_bluetooth_device_t *device);

/*
 * Connects a stream (transport QV_TRANSPORT_BLUETOOTH) to the device with
 * the given address and stores it in *out. port 0 connects to the device's
 * Serial Port Profile service (UUID 00001101-0000-1000-8000-00805f9b34fb),
 * whose channel the system looks up; ports 1 to 30 connect to that RFCOMM
 * channel directly. Logged at QV_LOGLEVEL_INFO as "Open: address=%012llX,
 * port=%u". The stream is released with qv_iostream_close; context (which
 * may be NULL) must outlive it.
 *
 * Returns QV_STATUS_SUCCESS; QV_STATUS_INVALIDARGS without out or for a
 * port above 30 (logged); QV_STATUS_UNSUPPORTED when the kernel has no
 * Bluetooth sockets (a given channel); QV_STATUS_NODEVICE when the system
 * does not know the device (port 0); QV_STATUS_NOMEMORY when memory runs
 * out; QV_STATUS_IO when the system's Bluetooth service cannot be asked or
 * the connection fails; other system errors mapped as for the other socket
 * transports. On failure *out is left unchanged.
 */
QV_EXPORT qv_status_t qv_bluetooth_open(qv_iostream_t **out, qv_context_t *context, uint64_t address,
                                        unsigned int port);

/*
 * Formats address as "%02X:%02X:%02X:%02X:%02X:%02X" (the six low bytes,
 * most significant first) into buffer, which holds size bytes. Returns
 * buffer, or NULL when buffer is NULL or smaller than
 * QV_BLUETOOTH_ADDRESS_TEXT_SIZE (18) bytes.
 */
QV_EXPORT char *qv_bluetooth_addr2str(uint64_t address, char *buffer, size_t size);

/*
 * Parses an address text: hexadecimal digits (either case) are accumulated
 * most significant first, colons are skipped. Returns the address, or 0 for
 * NULL or a text holding any other character ("00-11" gives 0).
 */
QV_EXPORT uint64_t qv_bluetooth_str2addr(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* QV_BLUETOOTH_H */
