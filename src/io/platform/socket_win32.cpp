// The socket stream on Winsock 2: one connected stream socket, switched to
// non-blocking transfers once connected; waits done with select(), in
// slices while the running operation may be cancelled.
#include "io/platform/socket_win32.h"

#include "core/context-private.h"
#include "core/operation.h"
#include "io/iostream-private.h"

#include <cassert>
#include <chrono>
#include <climits>

namespace {

using wait_clock = std::chrono::steady_clock;

// Winsock reports a failed allocation with the system's own code.
constexpr int error_not_enough_memory = 8; // ERROR_NOT_ENOUGH_MEMORY

qv_socket_t *socket_cast(qv_iostream_t *iostream)
{
    return static_cast<qv_socket_t *>(iostream);
}

int system_startup(WORD version, WSADATA *data)
{
    return ::WSAStartup(version, data);
}

// Milliseconds left until deadline, rounded up so that a wait never ends
// before it, and at most INT_MAX; 0 once it has passed.
int remaining_ms(wait_clock::time_point deadline)
{
    auto left = deadline - wait_clock::now();
    if (left <= wait_clock::duration::zero())
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

enum class wait_result { ready, timeout, failed, cancelled };

enum class wait_for { input, output };

// Waits until the socket can be read from (or written to): timeout negative
// waits without limit, 0 only looks, positive waits at most that many
// milliseconds in total (an interrupted wait continues with the time left).
// While the running operation may be cancelled, the wait goes in slices and
// asks after each one. On failure *errcode holds the Winsock error.
wait_result wait_ready(SOCKET fd, wait_for direction, int timeout, int *errcode)
{
    const auto deadline = wait_clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
    const bool cancellable = timeout != 0 && qv_operation_cancellable();
    for (;;) {
        int wait = timeout < 0 ? -1 : (timeout == 0 ? 0 : remaining_ms(deadline));
        if (cancellable && (wait < 0 || wait > QV_OPERATION_SLICE_MS))
            wait = QV_OPERATION_SLICE_MS;

        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv = {wait / 1000, (wait % 1000) * 1000};
        // The first argument is ignored by Winsock.
        int rc = ::select(0, direction == wait_for::input ? &set : nullptr,
                          direction == wait_for::output ? &set : nullptr, nullptr, wait < 0 ? nullptr : &tv);
        if (rc == SOCKET_ERROR) {
            int error = ::WSAGetLastError();
            if (error != WSAEINTR) {
                *errcode = error;
                return wait_result::failed;
            }
            if (cancellable && qv_operation_cancelled())
                return wait_result::cancelled;
            continue;
        }
        if (rc == 0) {
            if (cancellable && qv_operation_cancelled())
                return wait_result::cancelled;
            // select may wake a little early; only the clock decides.
            if (timeout < 0 || (timeout > 0 && remaining_ms(deadline) > 0))
                continue;
            return wait_result::timeout;
        }
        return wait_result::ready;
    }
}

// The length of one transfer: Winsock counts in int.
int chunk(size_t size)
{
    return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// Switches the socket to non-blocking transfers: the waits bound every
// receive and send, which then never block.
qv_status_t make_nonblocking(qv_socket_t *sock)
{
    u_long enable = 1;
    if (::ioctlsocket(sock->fd, FIONBIO, &enable) != 0)
        return QV_SOCKET_SYSERROR(sock->context, ::WSAGetLastError());
    return QV_STATUS_SUCCESS;
}

} // namespace

const qv_iostream_vtable_t qv_socket_vtable = {
    sizeof(qv_socket_t),
    qv_socket_set_timeout,
    nullptr, // set_break
    nullptr, // set_dtr
    nullptr, // set_rts
    nullptr, // get_lines
    qv_socket_get_available,
    nullptr, // configure
    qv_socket_poll,
    qv_socket_read,
    qv_socket_write,
    qv_socket_ioctl,
    nullptr, // flush
    nullptr, // purge
    qv_socket_sleep,
    qv_socket_close,
};

qv_socket_t::~qv_socket_t()
{
    if (fd == QV_SOCKET_INVALID)
        return;
    ::closesocket(fd);
    qv_socket_exit(context);
}

qv_socket_t *qv_socket_allocate(qv_context_t *context, qv_transport_t transport)
{
    return qv_iostream_allocate<qv_socket_t>(context, &qv_socket_vtable, transport);
}

qv_status_t qv_socket_status_from_errno(int errcode)
{
    switch (errcode) {
    case WSAEINVAL:
        return QV_STATUS_INVALIDARGS;
    case WSAEAFNOSUPPORT:
    // A protocol the system lacks (RFCOMM without a Bluetooth stack) is
    // just as unsupported as a missing address family.
    case WSAEPROTONOSUPPORT:
    case WSAESOCKTNOSUPPORT:
        return QV_STATUS_UNSUPPORTED;
    case error_not_enough_memory:
    case WSAENOBUFS:
        return QV_STATUS_NOMEMORY;
    case WSAEACCES:
        return QV_STATUS_NOACCESS;
    default:
        return QV_STATUS_IO;
    }
}

qv_status_t qv_socket_syserror(qv_context_t *context, const char *file, unsigned int line, const char *function,
                               int errcode)
{
    qv_context_syserror(context, QV_LOGLEVEL_ERROR, file, line, function, errcode);
    return qv_socket_status_from_errno(errcode);
}

qv_status_t qv_socket_init(qv_context_t *context, qv_winsock_startup_t startup)
{
    WSADATA data = {};
    int error = startup(MAKEWORD(2, 2), &data);
    if (error != 0) {
        // WSAStartup returns its error instead of setting the last one.
        QV_SYSERROR(context, error);
        return QV_STATUS_UNSUPPORTED;
    }

    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        QV_ERROR(context, "Incorrect winsock version.");
        ::WSACleanup();
        return QV_STATUS_UNSUPPORTED;
    }

    return QV_STATUS_SUCCESS;
}

qv_status_t qv_socket_init(qv_context_t *context)
{
    return qv_socket_init(context, system_startup);
}

qv_status_t qv_socket_exit(qv_context_t *context)
{
    if (::WSACleanup() != 0)
        return QV_SOCKET_SYSERROR(context, ::WSAGetLastError());
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_socket_open(qv_socket_t *sock, int family, int type, int protocol)
{
    assert(sock != nullptr && sock->fd == QV_SOCKET_INVALID);

    sock->timeout = -1;

    qv_status_t status = qv_socket_init(sock->context);
    if (status != QV_STATUS_SUCCESS)
        return status;

    SOCKET fd = ::socket(family, type, protocol);
    if (fd == INVALID_SOCKET) {
        status = QV_SOCKET_SYSERROR(sock->context, ::WSAGetLastError());
        qv_socket_exit(sock->context);
        return status;
    }

    sock->fd = fd;
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_socket_connect(qv_socket_t *sock, const struct sockaddr *address, socklen_t length)
{
    assert(sock != nullptr && sock->fd != QV_SOCKET_INVALID);

    if (::connect(sock->fd, address, length) != 0)
        return QV_SOCKET_SYSERROR(sock->context, ::WSAGetLastError());

    return make_nonblocking(sock);
}

qv_status_t qv_socket_open_connect(qv_socket_t *sock, int family, int type, int protocol,
                                   const struct sockaddr *address, socklen_t length)
{
    qv_status_t status = qv_socket_open(sock, family, type, protocol);
    if (status != QV_STATUS_SUCCESS)
        return status;

    status = qv_socket_connect(sock, address, length);
    if (status != QV_STATUS_SUCCESS)
        qv_socket_close(sock);
    return status;
}

qv_status_t qv_socket_adopt(qv_socket_t *sock, qv_socket_handle_t fd)
{
    assert(sock != nullptr && sock->fd == QV_SOCKET_INVALID);

    if (fd == INVALID_SOCKET) {
        QV_ERROR(sock->context, "Invalid socket handle.");
        return QV_STATUS_INVALIDARGS;
    }

    qv_status_t status = qv_socket_init(sock->context);
    if (status != QV_STATUS_SUCCESS) {
        ::closesocket(fd);
        return status;
    }

    // From here on the stream owns the socket (and the reference on the
    // socket library that close releases).
    sock->fd = fd;
    sock->timeout = -1;

    int type = 0;
    int length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &length) != 0)
        return QV_SOCKET_SYSERROR(sock->context, ::WSAGetLastError());
    if (type != SOCK_STREAM) {
        // Message sockets would cut messages longer than a read.
        QV_ERROR(sock->context, "The socket is not a stream socket.");
        return QV_STATUS_INVALIDARGS;
    }

    return make_nonblocking(sock);
}

qv_status_t qv_socket_set_timeout(qv_iostream_t *iostream, int timeout)
{
    socket_cast(iostream)->timeout = timeout;
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_socket_get_available(qv_iostream_t *iostream, size_t *value)
{
    qv_socket_t *sock = socket_cast(iostream);

    u_long count = 0;
    if (::ioctlsocket(sock->fd, FIONREAD, &count) != 0)
        return QV_SOCKET_SYSERROR(sock->context, ::WSAGetLastError());

    *value = count;
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_socket_poll(qv_iostream_t *iostream, int timeout)
{
    qv_socket_t *sock = socket_cast(iostream);

    int errcode = 0;
    switch (wait_ready(sock->fd, wait_for::input, timeout, &errcode)) {
    case wait_result::ready:
        return QV_STATUS_SUCCESS;
    case wait_result::timeout:
        return QV_STATUS_TIMEOUT;
    case wait_result::cancelled:
        return QV_STATUS_CANCELLED;
    case wait_result::failed:
        break;
    }
    return QV_SOCKET_SYSERROR(sock->context, errcode);
}

qv_status_t qv_socket_read(qv_iostream_t *iostream, void *data, size_t size, size_t *actual)
{
    qv_socket_t *sock = socket_cast(iostream);
    char *buffer = static_cast<char *>(data);

    qv_status_t status = QV_STATUS_SUCCESS;
    size_t nbytes = 0;
    while (nbytes < size) {
        // Each wait gets the whole timeout.
        int errcode = 0;
        wait_result result = wait_ready(sock->fd, wait_for::input, sock->timeout, &errcode);
        if (result == wait_result::timeout) {
            status = QV_STATUS_TIMEOUT;
            break;
        }
        if (result == wait_result::cancelled) {
            status = QV_STATUS_CANCELLED;
            break;
        }
        if (result == wait_result::failed) {
            status = QV_SOCKET_SYSERROR(sock->context, errcode);
            break;
        }

        int n = ::recv(sock->fd, buffer + nbytes, chunk(size - nbytes), 0);
        if (n == SOCKET_ERROR) {
            int error = ::WSAGetLastError();
            if (error == WSAEINTR || error == WSAEWOULDBLOCK)
                continue;
            status = QV_SOCKET_SYSERROR(sock->context, error);
            break;
        }
        if (n == 0) {
            // The other side closed the connection: nothing more will come.
            if (!sock->reported_closed) {
                QV_WARNING(sock->context, "The connection was closed by the device.");
                sock->reported_closed = true;
            }
            status = QV_STATUS_TIMEOUT;
            break;
        }
        nbytes += static_cast<size_t>(n);
    }

    *actual = nbytes;
    return status;
}

qv_status_t qv_socket_write(qv_iostream_t *iostream, const void *data, size_t size, size_t *actual)
{
    qv_socket_t *sock = socket_cast(iostream);
    const char *buffer = static_cast<const char *>(data);

    // A socket that takes nothing for a whole (positive) timeout is given
    // up; otherwise the write waits as long as it takes.
    const int wait = sock->timeout > 0 ? sock->timeout : -1;

    qv_status_t status = QV_STATUS_SUCCESS;
    size_t nbytes = 0;
    while (nbytes < size) {
        int errcode = 0;
        wait_result result = wait_ready(sock->fd, wait_for::output, wait, &errcode);
        if (result == wait_result::timeout) {
            status = QV_STATUS_TIMEOUT;
            break;
        }
        if (result == wait_result::cancelled) {
            status = QV_STATUS_CANCELLED;
            break;
        }
        if (result == wait_result::failed) {
            status = QV_SOCKET_SYSERROR(sock->context, errcode);
            break;
        }

        int n = ::send(sock->fd, buffer + nbytes, chunk(size - nbytes), 0);
        if (n == SOCKET_ERROR) {
            int error = ::WSAGetLastError();
            if (error == WSAEINTR || error == WSAEWOULDBLOCK)
                continue;
            status = QV_SOCKET_SYSERROR(sock->context, error);
            break;
        }
        if (n == 0) {
            status = QV_STATUS_TIMEOUT;
            break;
        }
        nbytes += static_cast<size_t>(n);
    }

    *actual = nbytes;
    return status;
}

qv_status_t qv_socket_ioctl(qv_iostream_t *, unsigned int, void *, size_t)
{
    return QV_STATUS_UNSUPPORTED;
}

qv_status_t qv_socket_sleep(qv_iostream_t *iostream, unsigned int milliseconds)
{
    // A pause of a cancelled operation ends early.
    qv_status_t status = qv_operation_sleep(milliseconds);
    if (status != QV_STATUS_SUCCESS && status != QV_STATUS_CANCELLED)
        QV_ERROR(iostream->context, "Failed to sleep.");
    return status;
}

qv_status_t qv_socket_close(qv_iostream_t *iostream)
{
    qv_socket_t *sock = socket_cast(iostream);
    qv_status_t status = QV_STATUS_SUCCESS;

    if (sock->fd != QV_SOCKET_INVALID) {
        // A connection the other side already dropped (or never made) has
        // no receiving direction left to shut down.
        if (::shutdown(sock->fd, SD_RECEIVE) != 0) {
            int error = ::WSAGetLastError();
            if (error != WSAENOTCONN)
                qv_status_set_error(&status, QV_SOCKET_SYSERROR(sock->context, error));
        }

        // The handle is given up even when closing it reports an error.
        SOCKET fd = sock->fd;
        sock->fd = QV_SOCKET_INVALID;
        if (::closesocket(fd) != 0)
            qv_status_set_error(&status, QV_SOCKET_SYSERROR(sock->context, ::WSAGetLastError()));

        qv_status_set_error(&status, qv_socket_exit(sock->context));
    }

    return status;
}
