// Internals of the classic Bluetooth (RFCOMM) transport on Windows, shared
// with its tests: the Bluetooth socket address of Winsock and the discovery
// with replaceable system calls.
#ifndef QV_PLATFORM_BLUETOOTH_WIN32_H
#define QV_PLATFORM_BLUETOOTH_WIN32_H

// Winsock's header must come before any other that includes <windows.h>;
// ws2bth.h follows it.
#include <winsock2.h>
#include <ws2bth.h>

#include <libquivelmarine/bluetooth.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/iterator.h>

#include <cstddef>
#include <cstdint>

namespace qv_bluetooth_winsock {

static_assert(AF_BTH == 32 && NS_BTH == 16 && BTHPROTO_RFCOMM == 3);

// The socket address is packed: 30 bytes.
static_assert(sizeof(SOCKADDR_BTH) == 30);
static_assert(offsetof(SOCKADDR_BTH, addressFamily) == 0);
static_assert(offsetof(SOCKADDR_BTH, btAddr) == 2);
static_assert(offsetof(SOCKADDR_BTH, serviceClassId) == 10);
static_assert(offsetof(SOCKADDR_BTH, port) == 26);

// The Serial Port Profile's service class, 00001101-0000-1000-8000-00805F9B34FB.
inline constexpr GUID serial_port_profile = {0x00001101, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};

// A fresh inquiry of the devices in range, not the system's cached list.
inline constexpr DWORD lookup_begin_flags = LUP_CONTAINERS | LUP_FLUSHCACHE;
// Each result carries the device's name and address.
inline constexpr DWORD lookup_next_flags = LUP_RETURN_NAME | LUP_RETURN_ADDR;
static_assert(lookup_begin_flags == 0x1002 && lookup_next_flags == 0x110);

// Room for one result of the lookup.
inline constexpr size_t result_buffer_size = 4096;

} // namespace qv_bluetooth_winsock

// The RFCOMM socket address of the device: port 0 names the Serial Port
// Profile's service class (the system finds its channel), any other port is
// the channel, with no service class.
SOCKADDR_BTH qv_bluetooth_make_address(uint64_t address, unsigned int port);

// The system calls of a discovery. Each returns like the Winsock call it
// stands for and reports its error through WSASetLastError.
struct qv_bluetooth_discovery_t {
    // Stands for socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM) and
    // closesocket: a system without Bluetooth sockets has no discovery.
    SOCKET (*socket)(int family, int type, int protocol);
    int (*closesocket)(SOCKET fd);
    int (*lookup_begin)(WSAQUERYSETA *restrictions, DWORD flags, HANDLE *lookup);
    int (*lookup_next)(HANDLE lookup, DWORD flags, DWORD *length, WSAQUERYSETA *results);
    int (*lookup_end)(HANDLE lookup);
};

// Winsock's calls.
extern const qv_bluetooth_discovery_t qv_bluetooth_system_discovery;

// qv_bluetooth_iterator_new through the given system calls, which the
// iterator keeps using (they must outlive it).
qv_status_t qv_bluetooth_iterator_new(qv_iterator_t **out, qv_context_t *context, const qv_descriptor_t *descriptor,
                                      const qv_bluetooth_discovery_t *system);

#endif
