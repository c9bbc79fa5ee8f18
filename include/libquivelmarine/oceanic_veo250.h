/*
 * libquivelmarine: the extra operations of the Oceanic Veo 250 family
 * (family QV_FAMILY_OCEANIC_VEO250).
 *
 * Every operation takes a device opened with qv_device_open for this
 * family and answers QV_STATUS_INVALIDARGS for any other device (also for
 * NULL). A command whose acknowledge is missing or wrong is tried three
 * times; the final status is returned (the stream's status, or
 * QV_STATUS_PROTOCOL for an answer that breaks the protocol). Each failure
 * is logged on the device's context.
 */
#ifndef QV_OCEANIC_VEO250_PUBLIC_H
#define QV_OCEANIC_VEO250_PUBLIC_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sends the keepalive command (naming the last page read), which keeps a
 * device from ending the session during a long pause.
 */
QV_EXPORT qv_status_t oceanic_veo250_device_keepalive(qv_device_t *device);

/*
 * Reads the device's 16-byte version page (its name, firmware and memory
 * size as text) into data; size must be at least 16, else
 * QV_STATUS_INVALIDARGS.
 */
QV_EXPORT qv_status_t oceanic_veo250_device_version(qv_device_t *device, unsigned char data[], unsigned int size);

#ifdef __cplusplus
}
#endif

#endif
