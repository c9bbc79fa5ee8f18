// The parts of the classic Bluetooth (RFCOMM) transport that every platform
// shares (io/bluetooth.cpp: device records, address text, the open), and
// what each platform supplies (io/platform/bluetooth_*.cpp: the discovery
// and the connection).
#ifndef QV_BLUETOOTH_PRIVATE_H
#define QV_BLUETOOTH_PRIVATE_H

#include <libquivelmarine/bluetooth.h>

#include "io/socket.h"

#include <cstdint>

// A device found by the discovery.
struct qv_bluetooth_device_t {
    uint64_t address = 0;
    char name[248] = {}; // all zero without a name
};

static_assert(sizeof(qv_bluetooth_device_t) == 256);

// The highest RFCOMM channel.
inline constexpr unsigned int QV_BLUETOOTH_CHANNEL_MAX = 30;

// Connects the socket stream (which holds no socket yet) to the device:
// port 0 to its Serial Port Profile, any other port to that RFCOMM channel
// (at most QV_BLUETOOTH_CHANNEL_MAX). Failures are logged with their cause
// and leave the stream without a socket; the caller logs which device it
// was and releases the stream.
qv_status_t qv_bluetooth_connect(qv_socket_t *sock, uint64_t address, unsigned int port);

#endif
