/*
 * libquivelmarine: the extra operations of the Suunto Vyper 2 family
 * (family QV_FAMILY_SUUNTO_VYPER2: Vyper 2, Cobra 2, Vyper Air, Cobra 3,
 * HelO2).
 *
 * Every operation takes a device opened with qv_device_open for this
 * family and answers QV_STATUS_INVALIDARGS for any other device (also for
 * NULL). A failed exchange is tried up to three times in all; the last
 * failure is returned (the stream's status, QV_STATUS_TIMEOUT for a device
 * that does not answer, QV_STATUS_PROTOCOL for an answer that breaks the
 * protocol, QV_STATUS_CANCELLED when the device's cancel handler asks for
 * it). Each failure is logged on the device's context. Call them from the
 * thread that uses the device.
 */
#ifndef QV_SUUNTO_VYPER2_PUBLIC_H
#define QV_SUUNTO_VYPER2_PUBLIC_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reads the device's 4 version bytes into data: the model code, then the
 * firmware version (3 bytes, most significant first). size must be at
 * least 4, else QV_STATUS_INVALIDARGS ("Insufficient buffer space
 * available." is logged). The caller owns data.
 */
QV_EXPORT qv_status_t suunto_vyper2_device_version(qv_device_t *device, unsigned char data[], unsigned int size);

/*
 * Resets the maximum depth the device shows on its display.
 */
QV_EXPORT qv_status_t suunto_vyper2_device_reset_maxdepth(qv_device_t *device);

#ifdef __cplusplus
}
#endif

#endif
