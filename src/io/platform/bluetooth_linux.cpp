// The classic Bluetooth (RFCOMM) transport: discovery of the devices the
// system knows, a socket stream connected to a device's RFCOMM channel or
// to its Serial Port Profile, and the text form of device addresses.
#include <libquivelmarine/bluetooth.h>

#include "io/bluez-iterator.h"
#include "core/context-private.h"
#include "core/iterator-private.h"
#include "io/platform/bluez.h"
#include "io/socket.h"

#include <libquivelmarine/descriptor.h>

#include <sys/socket.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// A device found by the discovery.
struct qv_bluetooth_device_t {
    uint64_t address = 0;
    char name[248] = {}; // all zero without a name
};

static_assert(sizeof(qv_bluetooth_device_t) == 256);

// The kernel's Bluetooth socket interface (its <bluetooth/bluetooth.h> and
// <bluetooth/rfcomm.h>, declared here so that no Bluetooth library is
// needed). The layouts are the kernel's ABI.
namespace qv_bluetooth_kernel {

inline constexpr int address_family = 31; // AF_BLUETOOTH
inline constexpr int protocol_rfcomm = 3; // BTPROTO_RFCOMM
inline constexpr unsigned int channel_max = 30;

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

uint64_t qv_bluetooth_device_get_address(const qv_bluetooth_device_t *device)
{
    return device == nullptr ? 0 : device->address;
}

const char *qv_bluetooth_device_get_name(const qv_bluetooth_device_t *device)
{
    if (device == nullptr || device->name[0] == '\0')
        return nullptr;
    return device->name;
}

void qv_bluetooth_device_free(qv_bluetooth_device_t *device)
{
    delete device;
}

qv_status_t qv_bluetooth_open(qv_iostream_t **out, qv_context_t *context, uint64_t address, unsigned int port)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    QV_INFO(context, "Open: address=%012" PRIX64 ", port=%u", address, port);

    // The channel travels in one byte, and channels end at 30.
    if (port > kernel::channel_max) {
        QV_ERROR(context, "Invalid RFCOMM channel %u.", port);
        return QV_STATUS_INVALIDARGS;
    }

    qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_BLUETOOTH);
    if (sock == nullptr)
        return QV_STATUS_NOMEMORY;

    // The last line of a failure names the device, which the lines before
    // may not.
    auto fail = [context, address, port, function = __func__](qv_status_t status) {
        char text[QV_BLUETOOTH_ADDRESS_TEXT_SIZE] = {};
        qv_bluetooth_addr2str(address, text, sizeof text);
        if (port == 0)
            qv_context_log(context, QV_LOGLEVEL_ERROR, __FILE__, __LINE__, function,
                           "Failed to open the bluetooth device %s.", text);
        else
            qv_context_log(context, QV_LOGLEVEL_ERROR, __FILE__, __LINE__, function,
                           "Failed to open channel %u of the bluetooth device %s.", port, text);
        return status;
    };

    qv_status_t status = QV_STATUS_SUCCESS;
    if (port == 0) {
        // The system's Bluetooth service finds the Serial Port Profile's
        // channel on the device and hands over the connected socket.
        int fd = -1;
        try {
            status = qv_bluez_rfcomm_connect(context, address, &fd);
        } catch (const std::bad_alloc &) {
            QV_ERROR(context, "Failed to allocate memory.");
            status = QV_STATUS_NOMEMORY;
        }
        if (status == QV_STATUS_SUCCESS)
            status = qv_socket_adopt(sock, fd);
        if (status != QV_STATUS_SUCCESS) {
            // A socket handed over is owned (and closed) by the stream.
            if (sock->fd >= 0)
                qv_socket_close(sock);
            qv_iostream_deallocate(sock);
            return fail(status);
        }
    } else {
        const kernel::sockaddr_rc peer = make_address(address, port);
        status = qv_socket_open_connect(sock, kernel::address_family, SOCK_STREAM, kernel::protocol_rfcomm,
                                        reinterpret_cast<const struct sockaddr *>(&peer), sizeof peer);
        if (status != QV_STATUS_SUCCESS) {
            qv_iostream_deallocate(sock);
            return fail(status);
        }
    }

    *out = sock;
    return QV_STATUS_SUCCESS;
}

char *qv_bluetooth_addr2str(uint64_t address, char *buffer, size_t size)
{
    if (buffer == nullptr || size < QV_BLUETOOTH_ADDRESS_TEXT_SIZE)
        return nullptr;

    int n = std::snprintf(buffer, size, "%02X:%02X:%02X:%02X:%02X:%02X",
                          static_cast<unsigned int>((address >> 40) & 0xFF),
                          static_cast<unsigned int>((address >> 32) & 0xFF),
                          static_cast<unsigned int>((address >> 24) & 0xFF),
                          static_cast<unsigned int>((address >> 16) & 0xFF),
                          static_cast<unsigned int>((address >> 8) & 0xFF), static_cast<unsigned int>(address & 0xFF));
    if (n < 0 || static_cast<size_t>(n) >= size)
        return nullptr;
    return buffer;
}

uint64_t qv_bluetooth_str2addr(const char *text)
{
    if (text == nullptr)
        return 0;

    uint64_t address = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == ':')
            continue;
        unsigned int value = 0;
        if (c >= '0' && c <= '9')
            value = static_cast<unsigned int>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = static_cast<unsigned int>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value = static_cast<unsigned int>(c - 'A' + 10);
        else
            return 0;
        address = (address << 4) | value;
    }
    return address;
}

} // extern "C"
