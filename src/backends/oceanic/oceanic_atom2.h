// The Oceanic Atom 2 family: Oceanic, Aeris, Sherwood, Aqualung, Tusa,
// Hollis, Beuchat, Genesis and Subgear computers that speak the same paged
// command protocol over a USB-serial cable or, for the newer models, over
// Bluetooth Low Energy. The model and its memory layout are recognised from
// the 16-byte version page; the download itself is the Oceanic common layer.
#ifndef QV_OCEANIC_ATOM2_H
#define QV_OCEANIC_ATOM2_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/oceanic_atom2.h> // the public keepalive and version operations

#include "backends/oceanic/oceanic_common.h"

#include <cstddef>

// Acknowledge bytes of the command protocol; a device refuses a command by
// answering the complement of the expected byte.
inline constexpr unsigned char OCEANIC_ATOM2_ACK = 0x5A;
inline constexpr unsigned char OCEANIC_ATOM2_NAK = 0xA5;

// Commands.
inline constexpr unsigned char OCEANIC_ATOM2_CMD_VERSION = 0x84;
inline constexpr unsigned char OCEANIC_ATOM2_CMD_READ1 = 0xB1;  // one 16-byte page
inline constexpr unsigned char OCEANIC_ATOM2_CMD_READ8 = 0xB4;  // 128 bytes
inline constexpr unsigned char OCEANIC_ATOM2_CMD_READ16 = 0xB8; // 256 bytes
inline constexpr unsigned char OCEANIC_ATOM2_CMD_READ_HIGH = 0xF6; // 256-byte page of high memory
inline constexpr unsigned char OCEANIC_ATOM2_CMD_WRITE = 0xB2;
inline constexpr unsigned char OCEANIC_ATOM2_CMD_KEEPALIVE = 0x91;
inline constexpr unsigned char OCEANIC_ATOM2_CMD_QUIT = 0x6A;
inline constexpr unsigned char OCEANIC_ATOM2_CMD_HANDSHAKE = 0xE5;

// Bluetooth Low Energy frames: start byte, at most 16 payload bytes.
inline constexpr unsigned char OCEANIC_ATOM2_BLE_START = 0xCD;
inline constexpr unsigned int OCEANIC_ATOM2_BLE_PAYLOAD = 16;
inline constexpr unsigned int OCEANIC_ATOM2_BLE_FRAME = 20;

// Number of version-table rows.
inline constexpr size_t OCEANIC_ATOM2_VERSION_COUNT = 78;

// The version table, in matching order, and the memory layouts it uses
// (numbered 1 to 21; oceanic_atom2_layout(n) is nullptr for others).
const oceanic_version_t *oceanic_atom2_versions();
const oceanic_layout_t *oceanic_atom2_layout(unsigned int number);

// Pages (of 16 bytes) that one read command of a device with this layout
// transfers: 1, 8 or 16.
unsigned int oceanic_atom2_read_page_factor(const oceanic_layout_t *layout);

// The layout of a device whose version page matches no row, chosen by the
// size text in bytes 12 to 15.
const oceanic_layout_t *oceanic_atom2_fallback_layout(const unsigned char version[]);

// Opens an Atom 2 family device on stream; model is the descriptor's model
// number (it selects the line speed and whether over Bluetooth Low Energy
// the device may answer with more bytes than asked for). Configures the line
// (38400 or 115200 baud 8N1, 1000 ms, DTR on, an RTS pulse), reads the
// version page, runs the Bluetooth handshake on Bluetooth Low Energy and
// identifies the memory layout. QV_STATUS_INVALIDARGS without out,
// QV_STATUS_NOMEMORY, or the status of the failed step.
qv_status_t oceanic_atom2_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                      unsigned int model);

// One command exchange: sends command, expects ack followed by asize answer
// bytes and a checksum of crc_size bytes (1: 8-bit sum, 2: 16-bit sum, little
// endian). QV_STATUS_INVALIDARGS for asize above 256, crc_size above 2, or a
// checksum without answer; QV_STATUS_CANCELLED; QV_STATUS_UNSUPPORTED when
// the device refuses; QV_STATUS_PROTOCOL for a bad answer.
qv_status_t oceanic_atom2_packet(qv_device_t *device, const unsigned char command[], size_t csize,
                                 unsigned char ack, unsigned char answer[], size_t asize, unsigned int crc_size);

// The same with up to three attempts for time-outs and bad answers, each
// retry after a longer pause before the command.
qv_status_t oceanic_atom2_transfer(qv_device_t *device, const unsigned char command[], size_t csize,
                                   unsigned char ack, unsigned char answer[], size_t asize, unsigned int crc_size);

// Receives one framed answer over Bluetooth Low Energy into data (capacity
// size bytes); *received is the number of answer bytes.
qv_status_t oceanic_atom2_ble_read(qv_device_t *device, unsigned char data[], size_t size, size_t *received,
                                   size_t expected);

// Sends the name-based Bluetooth handshake (nothing happens when the stream
// cannot tell the device's name or the device does not know the command).
qv_status_t oceanic_atom2_ble_handshake(qv_device_t *device);

#endif
