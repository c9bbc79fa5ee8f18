/*
 * libquivelmarine: the extra operations of the Oceanic Atom 2 family
 * (family QV_FAMILY_OCEANIC_ATOM2).
 *
 * Every operation takes a device opened with qv_device_open for this
 * family and answers QV_STATUS_INVALIDARGS for any other device (also for
 * NULL). A failed exchange is retried as every command of the family is;
 * its final status is returned (the stream's status, QV_STATUS_PROTOCOL
 * for an answer that breaks the protocol, QV_STATUS_UNSUPPORTED when the
 * device refuses the command). Each failure is logged on the device's
 * context.
 */
#ifndef QV_OCEANIC_ATOM2_PUBLIC_H
#define QV_OCEANIC_ATOM2_PUBLIC_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sends the keepalive command, which keeps a device from ending the session
 * during a long pause.
 */
QV_EXPORT qv_status_t oceanic_atom2_device_keepalive(qv_device_t *device);

/*
 * Reads the device's 16-byte version page (its name, firmware and memory
 * size as text) into data; size must be at least 16, else
 * QV_STATUS_INVALIDARGS.
 */
QV_EXPORT qv_status_t oceanic_atom2_device_version(qv_device_t *device, unsigned char data[], unsigned int size);

#ifdef __cplusplus
}
#endif

#endif
