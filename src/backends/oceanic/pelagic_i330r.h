// The Pelagic i330R family: the Apeks DSX, the Aqualung i330R and the
// i330R Console, reached over Bluetooth Low Energy. Their memory is laid
// out like every Oceanic device's, but it is read through a packet
// protocol (a 5-byte header with a checksum over the whole packet), and
// the device grants access only to a host that presents the 16-byte access
// code it handed out once in exchange for the PIN it displayed.
#ifndef QV_PELAGIC_I330R_H
#define QV_PELAGIC_I330R_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/pelagic_i330r.h> // the authentication-code setter

#include "backends/oceanic/oceanic_common.h"

#include <cstddef>

inline constexpr unsigned char PELAGIC_I330R_START = 0xCD;
inline constexpr unsigned int PELAGIC_I330R_HEADER = 5;
inline constexpr unsigned int PELAGIC_I330R_MAX_PAYLOAD = 255;
inline constexpr unsigned int PELAGIC_I330R_MAX_PACKET = 260;

// Commands.
inline constexpr unsigned char PELAGIC_I330R_CMD_READ = 0x0D;
inline constexpr unsigned char PELAGIC_I330R_CMD_ACCESS_REQUEST = 0xFA;
inline constexpr unsigned char PELAGIC_I330R_CMD_ACCESS_CODE = 0xFB;
inline constexpr unsigned char PELAGIC_I330R_CMD_WAKEUP = 0x22;
inline constexpr unsigned char PELAGIC_I330R_CMD_AUTHENTICATION = 0x97;
inline constexpr unsigned char PELAGIC_I330R_CMD_HWCAL = 0x27;
inline constexpr unsigned char PELAGIC_I330R_CMD_FLASHMAP = 0x2F;

// Response codes of the final status packet.
inline constexpr unsigned int PELAGIC_I330R_RSP_READY = 1; // first half of a two-part exchange
inline constexpr unsigned int PELAGIC_I330R_RSP_DONE = 2;
inline constexpr unsigned int PELAGIC_I330R_RSP_DENIED = 13;

inline constexpr unsigned int PELAGIC_I330R_MODEL_DSX = 0x4741;

// The packet checksum over size bytes (computed with the checksum byte 0).
unsigned char pelagic_i330r_checksum(const unsigned char data[], size_t size);

// The layouts: 0 the DSX, 1 the other models.
const oceanic_layout_t *pelagic_i330r_layout(unsigned int number);

// The authentication code configured for the model (nine zero bytes when
// none is); *configured tells whether one is.
void pelagic_i330r_authcode(unsigned int model, unsigned char code[PELAGIC_I330R_AUTHCODE_SIZE], bool *configured);

// Opens an i330R family device on a Bluetooth Low Energy stream: gets
// access (with the stored access code, or a new one for the PIN the
// device shows), wakes and authenticates it, downloads its calibration
// data and flash map. QV_STATUS_INVALIDARGS without out,
// QV_STATUS_NOMEMORY, QV_STATUS_NOACCESS when access stays refused, or the
// status of the failed step.
qv_status_t pelagic_i330r_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                      unsigned int model);

// One request packet and the device's answer (data packets into out, at
// most size bytes kept; expected the number of data bytes the answer must
// carry). *code receives the response code of the final packet.
qv_status_t pelagic_i330r_send(qv_device_t *device, unsigned char command, unsigned char flags,
                               const unsigned char payload[], size_t n);
qv_status_t pelagic_i330r_recv(qv_device_t *device, unsigned char command, unsigned char out[], size_t size,
                               size_t expected, unsigned int *code);
// Send and receive; a response code other than expected_code is
// QV_STATUS_NOACCESS for a refused access (13), else QV_STATUS_PROTOCOL.
qv_status_t pelagic_i330r_transfer(qv_device_t *device, unsigned char command, unsigned char flags,
                                   const unsigned char payload[], size_t n, unsigned char out[], size_t size,
                                   unsigned int expected_code);
// A 256-byte block whose last two bytes are a CRC over the others.
qv_status_t pelagic_i330r_download(qv_device_t *device, unsigned char command, const unsigned char payload[9],
                                   unsigned char out[256]);

// The model, the calibration data and the flash map read at open.
unsigned int pelagic_i330r_model(qv_device_t *device);

#endif
