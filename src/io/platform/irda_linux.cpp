// The infrared transport on Linux: discovery through the IrLMP discovery log
// of an AF_IRDA socket, and a socket stream connected to a device's LSAP.
#include "io/platform/irda_linux.h"

#include "core/context-private.h"
#include "core/platform.h"
#include "io/irda-iterator.h"
#include "io/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

namespace kernel = qv_irda_kernel;

static_assert(kernel::name_size == QV_IRDA_NAME_SIZE);
static_assert(kernel::max_devices == QV_IRDA_MAX_DEVICES);

// How often the discovery log is read before an empty neighbourhood is
// accepted.
constexpr unsigned int discovery_attempts = 5;

int system_getsockopt(int fd, int level, int name, void *value, socklen_t *length)
{
    return ::getsockopt(fd, level, name, value, length);
}

// Keeps the devices of the discovery log (length bytes filled by the
// kernel) that the descriptor accepts.
void collect_devices(qv_irda_iterator_t *iterator, const qv_descriptor_t *descriptor, const unsigned char *buffer,
                     socklen_t length)
{
    if (length < kernel::list_header_size)
        return;

    // The count is that of the whole log; only the entries that fit in the
    // buffer (and that the kernel said it filled) are there.
    uint32_t count = 0;
    std::memcpy(&count, buffer + offsetof(kernel::irda_device_list, len), sizeof count);
    size_t filled = (length - kernel::list_header_size) / sizeof(kernel::irda_device_info);
    size_t entries = count < filled ? count : filled;
    if (entries > kernel::max_devices)
        entries = kernel::max_devices;

    for (size_t i = 0; i < entries; ++i) {
        kernel::irda_device_info entry;
        std::memcpy(&entry, buffer + kernel::list_header_size + i * sizeof entry, sizeof entry);

        qv_irda_iterator_add(iterator, descriptor,
                             qv_irda_make_device(entry.daddr, entry.charset, entry.hints[0], entry.hints[1],
                                                 entry.info, sizeof entry.info));
    }
}

} // namespace

const qv_irda_discovery_t qv_irda_system_discovery = {
    ::socket,
    system_getsockopt,
    ::close,
    1000,
};

qv_irda_kernel::sockaddr_irda qv_irda_make_address(unsigned int address, unsigned int lsap)
{
    kernel::sockaddr_irda peer;
    std::memset(&peer, 0, sizeof peer);
    peer.sir_family = kernel::address_family;
    peer.sir_lsap_sel = static_cast<uint8_t>(lsap);
    peer.sir_addr = address;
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

    int fd = system->socket(kernel::address_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        status = QV_SOCKET_SYSERROR(context, errno);
        qv_socket_exit(context);
        qv_iterator_deallocate(iterator);
        return status;
    }

    // The kernel discovers in the background: an empty log (EAGAIN) may
    // fill a moment later.
    alignas(kernel::irda_device_list) unsigned char buffer[kernel::list_buffer_size] = {};
    socklen_t length = 0;
    for (unsigned int attempt = 1; attempt <= discovery_attempts; ++attempt) {
        socklen_t size = sizeof buffer;
        if (system->getsockopt(fd, kernel::sol_irlmp, kernel::irlmp_enumdevices, buffer, &size) == 0) {
            uint32_t count = 0;
            if (size >= kernel::list_header_size)
                std::memcpy(&count, buffer + offsetof(kernel::irda_device_list, len), sizeof count);
            if (count != 0) {
                length = size;
                break;
            }
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            status = QV_SOCKET_SYSERROR(context, errno);
            break;
        }

        if (attempt < discovery_attempts) {
            status = qv_platform_sleep(system->retry_delay);
            if (status != QV_STATUS_SUCCESS) {
                QV_ERROR(context, "Failed to sleep.");
                break;
            }
        }
    }

    if (system->close(fd) != 0 && errno != EINTR)
        qv_status_set_error(&status, QV_SOCKET_SYSERROR(context, errno));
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

    // Higher selectors are taken by the kernel as a request to look the
    // service up by name, which a connection by number does not have.
    if (lsap > kernel::lsap_max) {
        QV_ERROR(context, "Invalid LSAP selector %u.", lsap);
        return QV_STATUS_INVALIDARGS;
    }

    qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_IRDA);
    if (sock == nullptr)
        return QV_STATUS_NOMEMORY;

    const kernel::sockaddr_irda peer = qv_irda_make_address(address, lsap);
    qv_status_t status = qv_socket_open_connect(sock, kernel::address_family, SOCK_STREAM, 0,
                                                reinterpret_cast<const struct sockaddr *>(&peer), sizeof peer);
    if (status != QV_STATUS_SUCCESS) {
        qv_iostream_deallocate(sock);
        return status;
    }

    *out = sock;
    return QV_STATUS_SUCCESS;
}

} // extern "C"
