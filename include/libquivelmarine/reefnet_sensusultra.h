/*
 * libquivelmarine: the extra operations of the Reefnet Sensus Ultra (family
 * QV_FAMILY_REEFNET_SENSUSULTRA): its last handshake, its 16 KiB user area,
 * its logging parameters and its current sensor values.
 *
 * Every operation takes a device opened with qv_device_open for this family
 * and answers QV_STATUS_INVALIDARGS for any other device (also for NULL).
 * Each exchange starts with a fresh handshake; a failure returns the
 * status of the failed step (QV_STATUS_TIMEOUT, QV_STATUS_PROTOCOL for a
 * damaged packet or an unexpected prompt, QV_STATUS_CANCELLED) and logs it
 * on the device's context. Call them from the thread that uses the device;
 * the caller owns every buffer.
 */
#ifndef QV_REEFNET_SENSUSULTRA_PUBLIC_H
#define QV_REEFNET_SENSUSULTRA_PUBLIC_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the stored handshake, of the user area and of the sensor values. */
#define REEFNET_SENSUSULTRA_HANDSHAKE_SIZE 24
#define REEFNET_SENSUSULTRA_USER_SIZE      16384
#define REEFNET_SENSUSULTRA_SENSE_SIZE     6

/* The logging parameters. */
typedef enum reefnet_sensusultra_parameter_t {
    REEFNET_SENSUSULTRA_PARAMETER_INTERVAL,  /* sample interval, seconds: 1-65535 */
    REEFNET_SENSUSULTRA_PARAMETER_THRESHOLD, /* depth threshold, a pressure value: 1-65535 */
    REEFNET_SENSUSULTRA_PARAMETER_ENDCOUNT,  /* end count: 1-65535 */
    REEFNET_SENSUSULTRA_PARAMETER_AVERAGING  /* averaging: 1, 2 or 4 */
} reefnet_sensusultra_parameter_t;

/*
 * Copies the 24 bytes of the last handshake (zeros before the first) into
 * data. QV_STATUS_INVALIDARGS when size is below 24 ("Insufficient buffer
 * space available.").
 */
QV_EXPORT qv_status_t reefnet_sensusultra_device_get_handshake(qv_device_t *device, unsigned char data[],
                                                               unsigned int size);

/*
 * Reads the 16384-byte user area into data (size at least 16384, else
 * QV_STATUS_INVALIDARGS).
 */
QV_EXPORT qv_status_t reefnet_sensusultra_device_read_user(qv_device_t *device, unsigned char data[],
                                                           unsigned int size);

/*
 * Writes the first 16384 bytes of data to the user area (size at least
 * 16384, else QV_STATUS_INVALIDARGS), reporting progress in bytes.
 */
QV_EXPORT qv_status_t reefnet_sensusultra_device_write_user(qv_device_t *device, const unsigned char data[],
                                                            unsigned int size);

/*
 * Sets one logging parameter. A value outside the parameter's range, or an
 * unknown parameter, is QV_STATUS_INVALIDARGS and nothing is sent.
 */
QV_EXPORT qv_status_t reefnet_sensusultra_device_write_parameter(qv_device_t *device,
                                                                 reefnet_sensusultra_parameter_t parameter,
                                                                 unsigned int value);

/*
 * Reads the current sensor values: 6 bytes into data (size at least 6, else
 * QV_STATUS_INVALIDARGS).
 */
QV_EXPORT qv_status_t reefnet_sensusultra_device_sense(qv_device_t *device, unsigned char data[],
                                                       unsigned int size);

#ifdef __cplusplus
}
#endif

#endif
