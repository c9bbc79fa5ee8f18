/*
 * libquivelmarine: the extra operation of the DiveSystem iDive, Ratio iX3M,
 * iX3M 2, iDive 2, ATOM and Seac Jack and Guru (family
 * QV_FAMILY_DIVESYSTEM_IDIVE).
 *
 * The operation takes a device opened with qv_device_open for this family
 * and answers QV_STATUS_INVALIDARGS for any other device (also for NULL).
 * Failures of the line are the stream's status; an answer that breaks the
 * protocol is QV_STATUS_PROTOCOL. Each failure is logged on the device's
 * context.
 */
#ifndef QV_DIVESYSTEM_IDIVE_H
#define QV_DIVESYSTEM_IDIVE_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Loads the firmware file filename (hexadecimal text: a sequence of frames,
 * each a 16-bit big-endian length and that many bytes) into the device
 * through its boot loader, reporting progress in bytes. The file is read
 * and checked completely before anything is sent: QV_STATUS_INVALIDARGS
 * without filename, QV_STATUS_IO when it cannot be read,
 * QV_STATUS_DATAFORMAT when it is not hexadecimal text, is empty, or a
 * frame runs past its end, QV_STATUS_NOMEMORY when it is too large.
 * QV_STATUS_PROTOCOL or QV_STATUS_TIMEOUT when the boot loader does not
 * answer as it should; a failed update may leave the device in its boot
 * loader.
 */
QV_EXPORT qv_status_t divesystem_idive_device_fwupdate(qv_device_t *device, const char *filename);

#ifdef __cplusplus
}
#endif

#endif /* QV_DIVESYSTEM_IDIVE_H */
