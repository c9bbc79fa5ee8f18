// The infrared transport on Windows: discovery through the IrLMP device
// enumeration of an AF_IRDA socket, and a socket stream connected to a
// device's LSAP by its service name.
#include "io/platform/irda_win32.h"

#include "core/context-private.h"
#include "core/platform.h"
#include "io/irda-iterator.h"
#include "io/socket.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

namespace winsock = qv_irda_winsock;

static_assert(sizeof(((IRDA_DEVICE_INFO *)nullptr)->irdaDeviceName) == QV_IRDA_NAME_SIZE);
static_assert(winsock::max_devices == QV_IRDA_MAX_DEVICES);

// How often the neighbourhood is asked before an empty one is accepted.
constexpr unsigned int discovery_attempts = 5;

SOCKET system_socket(int family, int type, int protocol)
{
    return ::socket(family, type, protocol);
}

int system_getsockopt(SOCKET fd, int level, int name, char *value, int *length)
{
    return ::getsockopt(fd, level, name, value, length);
}

int system_closesocket(SOCKET fd)
{
    return ::closesocket(fd);
}

// The count of a discovery answer of length bytes (0 when it has none).
uint32_t answer_count(const unsigned char *buffer, int length)
{
    uint32_t count = 0;
    if (length >= static_cast<int>(winsock::list_header_size))
        std::memcpy(&count, buffer + offsetof(DEVICELIST, numDevice), sizeof count);
    return count;
}

// Keeps the devices of the answer (length bytes filled by the system) that
// the descriptor accepts.
void collect_devices(qv_irda_iterator_t *iterator, const qv_descriptor_t *descriptor, const unsigned char *buffer,
                     int length)
{
    if (length < static_cast<int>(winsock::list_header_size))
        return;

    // Only the entries that are in the buffer, and that the system said it
    // filled, are read.
    const uint32_t count = answer_count(buffer, length);
    size_t filled = (static_cast<size_t>(length) - winsock::list_header_size) / sizeof(IRDA_DEVICE_INFO);
    size_t entries = count < filled ? count : filled;
    if (entries > winsock::max_devices)
        entries = winsock::max_devices;

    for (size_t i = 0; i < entries; ++i) {
        IRDA_DEVICE_INFO entry;
        std::memcpy(&entry, buffer + winsock::list_header_size + i * sizeof entry, sizeof entry);

        const unsigned int address = static_cast<unsigned int>(entry.irdaDeviceID[0]) |
                                     (static_cast<unsigned int>(entry.irdaDeviceID[1]) << 8) |
                                     (static_cast<unsigned int>(entry.irdaDeviceID[2]) << 16) |
                                     (static_cast<unsigned int>(entry.irdaDeviceID[3]) << 24);
        qv_irda_iterator_add(iterator, descriptor,
                             qv_irda_make_device(address, entry.irdaCharSet, entry.irdaDeviceHints1,
                                                 entry.irdaDeviceHints2, entry.irdaDeviceName,
                                                 sizeof entry.irdaDeviceName));
    }
}

} // namespace

const qv_irda_discovery_t qv_irda_system_discovery = {
    system_socket,
    system_getsockopt,
    system_closesocket,
    1000,
};

SOCKADDR_IRDA qv_irda_make_address(unsigned int address, unsigned int lsap)
{
    SOCKADDR_IRDA peer;
    std::memset(&peer, 0, sizeof peer);
    peer.irdaAddressFamily = winsock::address_family;
    for (size_t i = 0; i < sizeof peer.irdaDeviceID; ++i)
        peer.irdaDeviceID[i] = static_cast<u_char>((address >> (8 * i)) & 0xFF);
    // "LSAP-SEL" and ten digits at most: always fits the 25 characters.
    std::snprintf(peer.irdaServiceName, sizeof peer.irdaServiceName, "LSAP-SEL%u", lsap);
    return peer;
}

qv_status_t qv_irda_iterator_new(qv_iterator_t **out, qv_context_t *context, const qv_descriptor_t *descriptor,
                                 const qv_irda_discovery_t *system)
{
    if (out == nullptr || system == nullptr)
        return QV_STATUS_INVALIDARGS;

    qv_irda_iterator_t *iterator = qv_irda_iterator_allocate(context);
    if (iterator == nullptr)
        return QV_STATUS_NOMEMORY;

    qv_status_t status = qv_socket_init(context);
    if (status != QV_STATUS_SUCCESS) {
        qv_iterator_deallocate(iterator);
        return status;
    }

    SOCKET fd = system->socket(winsock::address_family, SOCK_STREAM, 0);
    if (fd == INVALID_SOCKET) {
        status = QV_SOCKET_SYSERROR(context, ::WSAGetLastError());
        qv_socket_exit(context);
        qv_iterator_deallocate(iterator);
        return status;
    }

    // The system discovers in the background: an empty neighbourhood (or
    // WSAEWOULDBLOCK) may fill a moment later.
    alignas(DEVICELIST) unsigned char buffer[winsock::list_buffer_size] = {};
    int length = 0;
    for (unsigned int attempt = 1; attempt <= discovery_attempts; ++attempt) {
        int size = static_cast<int>(sizeof buffer);
        if (system->getsockopt(fd, winsock::sol_irlmp, winsock::irlmp_enumdevices, reinterpret_cast<char *>(buffer),
                               &size) == 0) {
            if (size > static_cast<int>(sizeof buffer))
                size = static_cast<int>(sizeof buffer);
            if (answer_count(buffer, size) != 0) {
                length = size;
                break;
            }
        } else {
            int error = ::WSAGetLastError();
            if (error != WSAEWOULDBLOCK) {
                status = QV_SOCKET_SYSERROR(context, error);
                break;
            }
        }

        if (attempt < discovery_attempts) {
            status = qv_platform_sleep(system->retry_delay);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(context, "Failed to sleep.");
                break;
            }
        }
    }

    if (system->closesocket(fd) != 0)
        qv_status_set_error(&status, QV_SOCKET_SYSERROR(context, ::WSAGetLastError()));
    qv_status_set_error(&status, qv_socket_exit(context));

    if (status != QV_STATUS_SUCCESS) {
        qv_iterator_deallocate(iterator);
        return status;
    }

    collect_devices(iterator, descriptor, buffer, length);

    *out = iterator;
    return QV_STATUS_SUCCESS;
}

extern "C" {

qv_status_t qv_irda_iterator_new(qv_iterator_t **out, qv_context_t *context, const qv_descriptor_t *descriptor)
{
    return qv_irda_iterator_new(out, context, descriptor, &qv_irda_system_discovery);
}

qv_status_t qv_irda_open(qv_iostream_t **out, qv_context_t *context, unsigned int address, unsigned int lsap)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    QV_INFO(context, "Open: address=%08x, lsap=%u", address, lsap);

    qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_IRDA);
    if (sock == nullptr)
        return QV_STATUS_NOMEMORY;

    const SOCKADDR_IRDA peer = qv_irda_make_address(address, lsap);
    qv_status_t status = qv_socket_open_connect(sock, winsock::address_family, SOCK_STREAM, 0,
                                                reinterpret_cast<const struct sockaddr *>(&peer), sizeof peer);
    if (status != QV_STATUS_SUCCESS) {
        qv_iostream_deallocate(sock);
        return status;
    }

    *out = sock;
    return QV_STATUS_SUCCESS;
}

} // extern "C"
