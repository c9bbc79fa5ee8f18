/*
 * libquivelmarine: the extra operations of the classic Heinrichs Weikamp
 * OSTC, OSTC Mk2, OSTC 2N and OSTC 2C (family QV_FAMILY_HW_OSTC).
 *
 * Every operation takes a device opened with qv_device_open for this
 * family and answers QV_STATUS_INVALIDARGS for any other device (also for
 * NULL). Failures of the line are the stream's status; an answer that
 * breaks the protocol is QV_STATUS_PROTOCOL. Each failure is logged on the
 * device's context.
 */
#ifndef QV_HW_OSTC_H
#define QV_HW_OSTC_H

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/common.h>
#include <libquivelmarine/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Formats of a screenshot. */
typedef enum hw_ostc_format_t {
    HW_OSTC_FORMAT_RAW = 0,   /* the run-length encoded bytes as received */
    HW_OSTC_FORMAT_RGB16 = 1, /* 320 x 240 pixels, two bytes (5-6-5, high byte first) each */
    HW_OSTC_FORMAT_RGB24 = 2  /* 320 x 240 pixels, red, green and blue bytes */
} hw_ostc_format_t;

/*
 * Reads the 18-byte MD2 hash of the device's firmware into data (size at
 * least 18, else QV_STATUS_INVALIDARGS).
 */
QV_EXPORT qv_status_t hw_ostc_device_md2hash(qv_device_t *device, unsigned char data[], unsigned int size);

/*
 * Reads EEPROM bank 0, 1 or 2 (256 bytes) into data (size at least 256).
 * Another bank or a smaller buffer is QV_STATUS_INVALIDARGS.
 */
QV_EXPORT qv_status_t hw_ostc_device_eeprom_read(qv_device_t *device, unsigned int bank, unsigned char data[],
                                                 unsigned int size);

/*
 * Writes EEPROM bank 0, 1 or 2 from data (size exactly 256); the first 4
 * bytes of the bank are kept by the device and not written. Another bank or
 * size is QV_STATUS_INVALIDARGS.
 */
QV_EXPORT qv_status_t hw_ostc_device_eeprom_write(qv_device_t *device, unsigned int bank, const unsigned char data[],
                                                  unsigned int size);

/* Resets the device's settings to the factory values. */
QV_EXPORT qv_status_t hw_ostc_device_reset(qv_device_t *device);

/*
 * Takes a screenshot of the 320 x 240 display into buffer (emptied first),
 * in the format asked for, reporting progress in pixels.
 * QV_STATUS_INVALIDARGS without buffer or for an unknown format;
 * QV_STATUS_NOMEMORY when the buffer cannot grow; QV_STATUS_DATAFORMAT when
 * the device sends more pixels than the display has.
 */
QV_EXPORT qv_status_t hw_ostc_device_screenshot(qv_device_t *device, qv_buffer_t *buffer, hw_ostc_format_t format);

/*
 * Writes the firmware of the Intel HEX file filename through the device's
 * bootloader (the device must be waiting in it), reporting progress in
 * blocks. The file is read and checked completely before anything is sent:
 * QV_STATUS_IO when it cannot be read, QV_STATUS_DATAFORMAT when it is
 * malformed or holds no first block. QV_STATUS_PROTOCOL or
 * QV_STATUS_TIMEOUT when the bootloader does not answer as it should; a
 * failed update may leave the device in its bootloader.
 */
QV_EXPORT qv_status_t hw_ostc_device_fwupdate(qv_device_t *device, const char *filename);

#ifdef __cplusplus
}
#endif

#endif /* QV_HW_OSTC_H */
