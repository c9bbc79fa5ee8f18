// The classic Bluetooth (RFCOMM) transport on Windows: discovery through the
// Bluetooth name space of Winsock's service lookup, and a socket stream
// connected to a device's RFCOMM channel or to its Serial Port Profile.
#include "io/platform/bluetooth_win32.h"

#include "core/context-private.h"
#include "core/iterator-private.h"
#include "io/bluetooth-private.h"

#include <cinttypes>
#include <cstring>
#include <new>

namespace {

namespace winsock = qv_bluetooth_winsock;

// The iterator's state. qv_bluetooth_iterator_free ends the lookup and balances the qv_socket_init
// made in qv_bluetooth_iterator_new.
struct qv_bluetooth_iterator_t final : qv_iterator_t {
    const qv_descriptor_t *descriptor = nullptr;
    // The system calls the iterator keeps using. It does not own them.
    const qv_bluetooth_discovery_t *system = nullptr;
    HANDLE lookup = nullptr; // nullptr when the lookup found nothing
};

// Declared ahead so that the vtable below can name these functions.
qv_status_t qv_bluetooth_iterator_next(qv_iterator_t *abstract, void *out);
qv_status_t qv_bluetooth_iterator_free(qv_iterator_t *abstract);

const qv_iterator_vtable_t qv_bluetooth_iterator_vtable = {
    sizeof(qv_bluetooth_iterator_t),
    qv_bluetooth_iterator_next,
    qv_bluetooth_iterator_free,
};

// Each wrapper passes its arguments to the Winsock call unchanged, giving
// qv_bluetooth_system_discovery plain functions of the exact signatures its table holds.
SOCKET system_socket(int family, int type, int protocol)
{
    return ::socket(family, type, protocol);
}

int system_closesocket(SOCKET fd)
{
    return ::closesocket(fd);
}

// The ANSI variants return names as char strings, which fit the char name buffer of
// qv_bluetooth_device_t.
int system_lookup_begin(WSAQUERYSETA *restrictions, DWORD flags, HANDLE *lookup)
{
    return ::WSALookupServiceBeginA(restrictions, flags, lookup);
}

int system_lookup_next(HANDLE lookup, DWORD flags, DWORD *length, WSAQUERYSETA *results)
{
    return ::WSALookupServiceNextA(lookup, flags, length, results);
}

int system_lookup_end(HANDLE lookup)
{
    return ::WSALookupServiceEnd(lookup);
}

// The device address of a lookup result; false when it carries none.
bool result_address(const WSAQUERYSETA *result, uint64_t *address)
{
    // A result without an address yields false, which qv_bluetooth_iterator_next reports as
    // QV_STATUS_IO.
    if (result->dwNumberOfCsAddrs == 0 || result->lpcsaBuffer == nullptr)
        return false;
    const SOCKET_ADDRESS &remote = result->lpcsaBuffer->RemoteAddr;
    // The length check comes before the copy, so it never reads past the address the lookup
    // returned.
    if (remote.lpSockaddr == nullptr || remote.iSockaddrLength < static_cast<INT>(sizeof(SOCKADDR_BTH)))
        return false;

    SOCKADDR_BTH peer;
    // Copying into a local record avoids reading the packed address through a pointer of another
    // type.
    std::memcpy(&peer, remote.lpSockaddr, sizeof peer);
    *address = peer.btAddr;
    return true;
}

qv_status_t qv_bluetooth_iterator_next(qv_iterator_t *abstract, void *out)
{
    qv_bluetooth_iterator_t *iterator = static_cast<qv_bluetooth_iterator_t *>(abstract);

    if (iterator->lookup == nullptr)
        return QV_STATUS_DONE;

    for (;;) {
        // A fresh zeroed buffer for each result. length is in and out: the room given, and the
        // size the call needs.
        alignas(WSAQUERYSETA) unsigned char buffer[winsock::result_buffer_size] = {};
        WSAQUERYSETA *result = reinterpret_cast<WSAQUERYSETA *>(buffer);
        DWORD length = sizeof buffer;
        // Any failure other than the end of the list is reported as an error, including a result
        // too large for the buffer; it is not retried.
        if (iterator->system->lookup_next(iterator->lookup, winsock::lookup_next_flags, &length, result) != 0) {
            int error = ::WSAGetLastError();
            // Either end-of-list code ends the iteration without an error.
            if (error == WSAENOMORE || error == WSA_E_NO_MORE)
                return QV_STATUS_DONE;
            return QV_SOCKET_SYSERROR(iterator->context, error);
        }

        uint64_t address = 0;
        if (!result_address(result, &address)) {
            QV_ERROR(iterator->context, "Invalid results returned");
            return QV_STATUS_IO;
        }

        // The name is cut to the record's room; none is an empty name.
        char name[sizeof qv_bluetooth_device_t::name] = {};
        // The array is zeroed, and at most its size minus one bytes are copied, so the name always
        // ends in a terminator. For example, with 8 bytes of room a 10-character name keeps its
        // first 7.
        if (result->lpszServiceInstanceName != nullptr)
            std::strncpy(name, result->lpszServiceInstanceName, sizeof name - 1);

        QV_INFO(iterator->context, "Discover: address=%012" PRIX64 ", name=%s", address, name);

        // A device the descriptor rejects is skipped, and the loop asks for the next result within
        // the same call.
        if (!qv_descriptor_filter(iterator->descriptor, QV_TRANSPORT_BLUETOOTH, name))
            continue;

        // The caller owns the device record handed out through out.
        qv_bluetooth_device_t *device = new (std::nothrow) qv_bluetooth_device_t;
        if (device == nullptr) {
            QV_ERROR(iterator->context, "Failed to allocate memory.");
            return QV_STATUS_NOMEMORY;
        }
        device->address = address;
        std::memcpy(device->name, name, sizeof name);

        *static_cast<qv_bluetooth_device_t **>(out) = device;
        return QV_STATUS_SUCCESS;
    }
}

qv_status_t qv_bluetooth_iterator_free(qv_iterator_t *abstract)
{
    qv_bluetooth_iterator_t *iterator = static_cast<qv_bluetooth_iterator_t *>(abstract);

    qv_status_t status = QV_STATUS_SUCCESS;
    // lookup_end runs only for a lookup that began. A failure is recorded, but qv_socket_exit
    // still runs after it.
    if (iterator->lookup != nullptr && iterator->system->lookup_end(iterator->lookup) != 0)
        status = QV_SOCKET_SYSERROR(iterator->context, ::WSAGetLastError());
    iterator->lookup = nullptr;

    qv_status_set_error(&status, qv_socket_exit(iterator->context));
    return status;
}

// Whether the system has Bluetooth sockets: a system without them (no
// Bluetooth stack) fails the lookup with unrelated errors, or lists devices
// that could never be opened.
qv_status_t check_sockets(qv_context_t *context, const qv_bluetooth_discovery_t *system)
{
    // Opens and at once closes an RFCOMM socket only to prove the system can make one.
    SOCKET fd = system->socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    if (fd == INVALID_SOCKET)
        return QV_SOCKET_SYSERROR(context, ::WSAGetLastError());
    system->closesocket(fd);
    return QV_STATUS_SUCCESS;
}

} // namespace

// The entries follow the field order of qv_bluetooth_discovery_t.
const qv_bluetooth_discovery_t qv_bluetooth_system_discovery = {
    system_socket,
    system_closesocket,
    system_lookup_begin,
    system_lookup_next,
    system_lookup_end,
};

SOCKADDR_BTH qv_bluetooth_make_address(uint64_t address, unsigned int port)
{
    SOCKADDR_BTH peer;
    std::memset(&peer, 0, sizeof peer);
    peer.addressFamily = AF_BTH;
    peer.btAddr = address;
    // With no channel given, the system looks up the channel of the serial port service class on
    // the device.
    if (port == 0)
        peer.serviceClassId = winsock::serial_port_profile;
    else
        peer.port = port;
    return peer;
}

qv_status_t qv_bluetooth_iterator_new(qv_iterator_t **out, qv_context_t *context, const qv_descriptor_t *descriptor,
                                      const qv_bluetooth_discovery_t *system)
{
    if (out == nullptr || system == nullptr)
        return QV_STATUS_INVALIDARGS;

    qv_bluetooth_iterator_t *iterator =
        qv_iterator_allocate<qv_bluetooth_iterator_t>(context, &qv_bluetooth_iterator_vtable);
    if (iterator == nullptr)
        return QV_STATUS_NOMEMORY;
    iterator->descriptor = descriptor;
    iterator->system = system;

    // Every failure after this point calls qv_socket_exit, and a successful iterator does so in
    // qv_bluetooth_iterator_free, so init and exit stay paired.
    qv_status_t status = qv_socket_init(context);
    if (status != QV_STATUS_SUCCESS) {
        qv_iterator_deallocate(iterator);
        return status;
    }

    status = check_sockets(context, system);
    if (status == QV_STATUS_SUCCESS) {
        WSAQUERYSETA restrictions;
        std::memset(&restrictions, 0, sizeof restrictions);
        restrictions.dwSize = sizeof restrictions;
        // NS_BTH limits the lookup to the Bluetooth name space.
        restrictions.dwNameSpace = NS_BTH;

        HANDLE lookup = nullptr;
        if (system->lookup_begin(&restrictions, winsock::lookup_begin_flags, &lookup) == 0) {
            iterator->lookup = lookup;
        } else {
            int error = ::WSAGetLastError();
            // No device known: an iterator without a lookup, which yields
            // nothing.
            if (error != WSASERVICE_NOT_FOUND)
                status = QV_SOCKET_SYSERROR(context, error);
        }
    }

    // A failed socket check or lookup undoes both the socket init and the allocation before
    // returning.
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to list the bluetooth devices.");
        qv_socket_exit(context);
        qv_iterator_deallocate(iterator);
        return status;
    }

    *out = iterator;
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_bluetooth_connect(qv_socket_t *sock, uint64_t address, unsigned int port)
{
    const SOCKADDR_BTH peer = qv_bluetooth_make_address(address, port);
    return qv_socket_open_connect(sock, AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM,
                                  reinterpret_cast<const struct sockaddr *>(&peer), sizeof peer);
}

extern "C" {

qv_status_t qv_bluetooth_iterator_new(qv_iterator_t **out, qv_context_t *context, const qv_descriptor_t *descriptor)
{
    // The public entry point uses the Winsock calls. Callers that pass their own table use the
    // four-argument overload.
    return qv_bluetooth_iterator_new(out, context, descriptor, &qv_bluetooth_system_discovery);
}

} // extern "C"
