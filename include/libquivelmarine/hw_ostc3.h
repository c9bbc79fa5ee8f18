/*
 * libquivelmarine: the extra operations of the Heinrichs Weikamp OSTC 2,
 * OSTC 3, OSTC cR, OSTC Plus, OSTC Sport, OSTC Nano, OSTC 4 and OSTC 5
 * (family QV_FAMILY_HW_OSTC3) and of the Frog (QV_FAMILY_HW_FROG).
 *
 * Every operation takes a device opened with qv_device_open for one of these
 * families and answers QV_STATUS_INVALIDARGS for any other device (also for
 * NULL). The device works in two modes: a download mode (logbook, clock,
 * texts, configuration) and a service mode (flash memory, firmware update).
 * Each operation enters the mode it needs first; a device in service mode
 * serves the download-mode operations too, but a device in download mode
 * cannot be switched to service mode (QV_STATUS_INVALIDARGS): close and
 * reopen it. After a successful firmware update the device reboots and
 * refuses every further request with QV_STATUS_INVALIDARGS.
 *
 * Failures of the line are the stream's status (QV_STATUS_TIMEOUT,
 * QV_STATUS_IO, ...); a command the firmware does not know is
 * QV_STATUS_UNSUPPORTED; an answer that breaks the protocol is
 * QV_STATUS_PROTOCOL. Each failure is logged on the device's context.
 */
#ifndef QV_HW_OSTC3_H
#define QV_HW_OSTC3_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reads the device's version block into data: size must be exactly 64
 * bytes (17 for the Frog), otherwise QV_STATUS_INVALIDARGS. The block starts
 * with the serial number (16-bit little-endian) and the firmware version.
 */
QV_EXPORT qv_status_t hw_ostc3_device_version(qv_device_t *device, unsigned char data[], unsigned int size);

/*
 * Reads the hardware descriptor into data: with size 5 the whole descriptor
 * (hardware code and feature flags, 16-bit big-endian each, then the model
 * code), with size 1 the one-byte hardware code of older firmware. Any other
 * size is QV_STATUS_INVALIDARGS; QV_STATUS_UNSUPPORTED when the firmware
 * does not know the request.
 */
QV_EXPORT qv_status_t hw_ostc3_device_hardware(qv_device_t *device, unsigned char data[], unsigned int size);

/*
 * Shows text (ASCII, at most 16 characters, 15 for the Frog) on the
 * device's screen, padded with spaces; NULL shows a blank line. A longer
 * text is QV_STATUS_INVALIDARGS.
 */
QV_EXPORT qv_status_t hw_ostc3_device_display(qv_device_t *device, const char *text);

/*
 * Sets the custom text of the device's surface screen (at most 60
 * characters, 13 for the Frog), padded with spaces; NULL sets a blank
 * text. A longer text is QV_STATUS_INVALIDARGS.
 */
QV_EXPORT qv_status_t hw_ostc3_device_customtext(qv_device_t *device, const char *text);

/*
 * Reads configuration parameter config (0-255) into data: size bytes, at
 * most 4 (exactly 4 on the OSTC 4 and 5 generation), otherwise
 * QV_STATUS_INVALIDARGS.
 */
QV_EXPORT qv_status_t hw_ostc3_device_config_read(qv_device_t *device, unsigned int config, unsigned char data[],
                                                  unsigned int size);

/*
 * Writes size value bytes of data to configuration parameter config
 * (0-255); size as for hw_ostc3_device_config_read.
 */
QV_EXPORT qv_status_t hw_ostc3_device_config_write(qv_device_t *device, unsigned int config,
                                                   const unsigned char data[], unsigned int size);

/* Resets every configuration parameter to the factory setting. */
QV_EXPORT qv_status_t hw_ostc3_device_config_reset(qv_device_t *device);

/*
 * Loads the firmware file filename into the device and activates it,
 * reporting progress events. The OSTC 2/3 family and the Frog take the
 * vendor's encrypted text file: it is decrypted and checked, uploaded,
 * read back and compared, and only then activated; a mismatch aborts with
 * QV_STATUS_PROTOCOL before the active firmware changes. The OSTC 4 and 5
 * take the binary file of typed blocks; only blocks whose version differs
 * from the installed one are sent. QV_STATUS_IO when the file cannot be
 * read, QV_STATUS_DATAFORMAT when its content or checksum is wrong,
 * QV_STATUS_NOMEMORY when memory runs out.
 */
QV_EXPORT qv_status_t hw_ostc3_device_fwupdate(qv_device_t *device, const char *filename);

#ifdef __cplusplus
}
#endif

#endif /* QV_HW_OSTC3_H */
