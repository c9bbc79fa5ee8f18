// Internals of the infrared transport on Windows, shared with its tests:
// the IrDA socket interface of Winsock, the address of a connection and the
// discovery with replaceable system calls.
#ifndef QV_PLATFORM_IRDA_WIN32_H
#define QV_PLATFORM_IRDA_WIN32_H

// Winsock's header must come before any other that includes <windows.h>;
// af_irda.h follows it.
#include <winsock2.h>
#include <af_irda.h>

#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/irda.h>
#include <libquivelmarine/iterator.h>

#include <cstddef>

// The layouts of Winsock's IrDA interface: the discovery answer (a count,
// then entries of 29 bytes without padding) and the socket address.
namespace qv_irda_winsock {

inline constexpr int address_family = AF_IRDA; // 26
inline constexpr int sol_irlmp = SOL_IRLMP;    // 0xFF
inline constexpr int irlmp_enumdevices = IRLMP_ENUMDEVICES; // 0x10

static_assert(AF_IRDA == 26 && SOL_IRLMP == 255 && IRLMP_ENUMDEVICES == 16);

static_assert(sizeof(IRDA_DEVICE_INFO) == 29);
static_assert(offsetof(IRDA_DEVICE_INFO, irdaDeviceID) == 0);
static_assert(offsetof(IRDA_DEVICE_INFO, irdaDeviceName) == 4);
static_assert(offsetof(IRDA_DEVICE_INFO, irdaDeviceHints1) == 26);
static_assert(offsetof(IRDA_DEVICE_INFO, irdaDeviceHints2) == 27);
static_assert(offsetof(IRDA_DEVICE_INFO, irdaCharSet) == 28);
static_assert(sizeof(((IRDA_DEVICE_INFO *)nullptr)->irdaDeviceName) == 22);

static_assert(offsetof(DEVICELIST, numDevice) == 0);
static_assert(offsetof(DEVICELIST, Device) == 4);
static_assert(sizeof(DEVICELIST) == 36);

static_assert(sizeof(SOCKADDR_IRDA) == 32);
static_assert(offsetof(SOCKADDR_IRDA, irdaDeviceID) == 2);
static_assert(offsetof(SOCKADDR_IRDA, irdaServiceName) == 6);
static_assert(sizeof(((SOCKADDR_IRDA *)nullptr)->irdaServiceName) == 25);

// The answer is read into a list with room for this many devices: the
// list's own size (one entry and padding) plus the others, 471 bytes.
inline constexpr size_t max_devices = 16;
inline constexpr size_t list_header_size = offsetof(DEVICELIST, Device);
inline constexpr size_t list_buffer_size = sizeof(DEVICELIST) + (max_devices - 1) * sizeof(IRDA_DEVICE_INFO);

static_assert(list_buffer_size == 471);

} // namespace qv_irda_winsock

// The socket address of the service access point lsap on the device at
// address: the identifier holds the address least significant byte first,
// the service name is "LSAP-SEL<lsap>".
SOCKADDR_IRDA qv_irda_make_address(unsigned int address, unsigned int lsap);

// The system calls of a discovery. Each returns like the Winsock call it
// stands for and reports its error through WSASetLastError.
struct qv_irda_discovery_t {
    SOCKET (*socket)(int family, int type, int protocol);
    int (*getsockopt)(SOCKET fd, int level, int name, char *value, int *length);
    int (*closesocket)(SOCKET fd);
    unsigned int retry_delay; // milliseconds between two queries of the neighbourhood
};

// Winsock's calls, with a delay of 1000 ms.
extern const qv_irda_discovery_t qv_irda_system_discovery;

// qv_irda_iterator_new through the given system calls.
qv_status_t qv_irda_iterator_new(qv_iterator_t **out, qv_context_t *context, const qv_descriptor_t *descriptor,
                                 const qv_irda_discovery_t *system);

#endif
