// The classic Bluetooth (RFCOMM) transport on Linux: discovery of the
// devices the system's Bluetooth service knows, and a socket stream
// connected to a device's RFCOMM channel or, through the service, to its
// Serial Port Profile.
#include "io/bluetooth-private.h"

#include "core/context-private.h"
#include "core/iterator-private.h"
#include "io/bluez-iterator.h"
#include "io/platform/bluez.h"

#include <libquivelmarine/descriptor.h>

#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <new>

// The kernel's Bluetooth socket interface (its <bluetooth/bluetooth.h> and
// <bluetooth/rfcomm.h>, declared here so that no Bluetooth library is
// needed). The layouts are the kernel's ABI.
namespace qv_bluetooth_kernel {

inline constexpr int address_family = 31; // AF_BLUETOOTH
inline constexpr int protocol_rfcomm = 3; // BTPROTO_RFCOMM

#ifdef AF_BLUETOOTH
static_assert(address_family == AF_BLUETOOTH);
#endif

struct __attribute__((packed)) bdaddr_t {
    uint8_t b[6]; // least significant byte first
};

struct sockaddr_rc {
    sa_family_t rc_family;
    bdaddr_t rc_bdaddr;
    uint8_t rc_channel;
};

static_assert(sizeof(bdaddr_t) == 6);
static_assert(sizeof(sockaddr_rc) == 10);
static_assert(offsetof(sockaddr_rc, rc_bdaddr) == 2);
static_assert(offsetof(sockaddr_rc, rc_channel) == 8);

} // namespace qv_bluetooth_kernel

namespace {

namespace kernel = qv_bluetooth_kernel;

// Iterator over the devices the system knows.
using qv_bluetooth_iterator_t = qv_bluez_iterator_t<qv_bluetooth_device_t, QV_TRANSPORT_BLUETOOTH>;

// The RFCOMM socket address of the channel on the device.
kernel::sockaddr_rc make_address(uint64_t address, unsigned int channel)
{
    kernel::sockaddr_rc peer;
    std::memset(&peer, 0, sizeof peer);
    peer.rc_family = kernel::address_family;
    for (size_t i = 0; i < sizeof peer.rc_bdaddr.b; ++i)
        peer.rc_bdaddr.b[i] = static_cast<uint8_t>((address >> (8 * i)) & 0xFF);
    peer.rc_channel = static_cast<uint8_t>(channel);
    return peer;
}

} // namespace

qv_status_t qv_bluetooth_connect(qv_socket_t *sock, uint64_t address, unsigned int port)
{
    qv_context_t *context = sock->context;

    if (port != 0) {
        const kernel::sockaddr_rc peer = make_address(address, port);
        return qv_socket_open_connect(sock, kernel::address_family, SOCK_STREAM, kernel::protocol_rfcomm,
                                      reinterpret_cast<const struct sockaddr *>(&peer), sizeof peer);
    }

    // The system's Bluetooth service finds the Serial Port Profile's
    // channel on the device and hands over the connected socket.
    int fd = -1;
    qv_status_t status = QV_STATUS_SUCCESS;
    try {
        status = qv_bluez_rfcomm_connect(context, address, &fd);
    } catch (const std::bad_alloc &) {
        QV_ERROR(context, "Failed to allocate memory.");
        status = QV_STATUS_NOMEMORY;
    }
    if (status == QV_STATUS_SUCCESS)
        status = qv_socket_adopt(sock, fd);
    // A socket handed over is owned (and closed) by the stream.
    if (status != QV_STATUS_SUCCESS && sock->fd >= 0)
        qv_socket_close(sock);
    return status;
}

extern "C" {

qv_status_t qv_bluetooth_iterator_new(qv_iterator_t **out, qv_context_t *context, const qv_descriptor_t *descriptor)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    qv_bluetooth_iterator_t *iterator =
        qv_iterator_allocate<qv_bluetooth_iterator_t>(context, &qv_bluez_iterator_vtable<qv_bluetooth_device_t, QV_TRANSPORT_BLUETOOTH>);
    if (iterator == nullptr)
        return QV_STATUS_NOMEMORY;

    qv_status_t status = qv_bluez_iterator_fill(iterator, descriptor);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to list the bluetooth devices.");
        qv_iterator_deallocate(iterator);
        return status;
    }

    *out = iterator;
    return QV_STATUS_SUCCESS;
}

} // extern "C"
