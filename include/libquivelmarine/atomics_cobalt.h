/*
 * libquivelmarine: the extra operations of the Atomic Aquatics Cobalt family
 * (family QV_FAMILY_ATOMICS_COBALT: Cobalt, Cobalt 2).
 *
 * The Cobalt is reached over USB: its stream must serve the control request
 * QV_USB_IOCTL_CONTROL (see iostream.h). Every operation takes a device
 * opened with qv_device_open for this family and answers
 * QV_STATUS_INVALIDARGS for any other device (also for NULL). Call them
 * from the thread that uses the device.
 */
#ifndef QV_ATOMICS_COBALT_PUBLIC_H
#define QV_ATOMICS_COBALT_PUBLIC_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the device's identification. */
#define ATOMICS_COBALT_VERSION_SIZE 14

/*
 * Asks the device for its identification and copies its 14 bytes to data
 * (the serial number as 8 ASCII digits, two 16-bit little-endian firmware
 * halves, the 16-bit little-endian model). QV_STATUS_INVALIDARGS when size
 * is below 14 or data is NULL; otherwise the stream's status of a failed
 * request ("Failed to send the command." / "Failed to receive the
 * answer.") or QV_STATUS_PROTOCOL for an answer whose checksum is wrong
 * ("Unexpected answer checksum."). The caller owns data.
 */
QV_EXPORT qv_status_t atomics_cobalt_device_version(qv_device_t *device, unsigned char data[], unsigned int size);

/*
 * Switches the device's dive requests to its simulation mode (flag non-zero:
 * the device hands out its simulated dives) or back (0). Always succeeds
 * for a Cobalt device.
 */
QV_EXPORT qv_status_t atomics_cobalt_device_set_simulation(qv_device_t *device, unsigned int simulation);

#ifdef __cplusplus
}
#endif

#endif
