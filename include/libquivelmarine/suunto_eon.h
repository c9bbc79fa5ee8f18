/*
 * libquivelmarine: the extra operations of the Suunto Eon family (family
 * QV_FAMILY_SUUNTO_EON: Eon, Solution Alpha, Solution Nitrox).
 *
 * Every operation takes a device opened with qv_device_open for this
 * family and answers QV_STATUS_INVALIDARGS for any other device (also for
 * NULL). The device sends no answer to these commands: success means that
 * the command was written. A failed write returns the stream's status and
 * logs "Failed to send the command." on the device's context. Call them
 * from the thread that uses the device.
 */
#ifndef QV_SUUNTO_EON_PUBLIC_H
#define QV_SUUNTO_EON_PUBLIC_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sets the name the device shows: size bytes of name (at most 20, else
 * QV_STATUS_INVALIDARGS), padded with zero bytes to 20. name may be NULL
 * only when size is 0. The caller owns name.
 */
QV_EXPORT qv_status_t suunto_eon_device_write_name(qv_device_t *device, const unsigned char data[],
                                                   unsigned int size);

/*
 * Sets the device's sample interval to interval (seconds, one byte as the
 * device stores it).
 */
QV_EXPORT qv_status_t suunto_eon_device_write_interval(qv_device_t *device, unsigned char interval);

#ifdef __cplusplus
}
#endif

#endif
