// The platform's Bluetooth Low Energy GATT client, as the BLE stream uses
// it: the list of the BLE devices the system knows, and a connection to one
// device's GATT server (services, characteristics, descriptors, reads,
// writes, notifications). Linux supplies it over the system's Bluetooth
// service (bluez.cpp), Windows over its GATT functions and the device
// set-up enumeration (gatt_win32.cpp).
//
// No platform type and no exception leaves this interface. Failures are
// logged by the binding (what is missing, or the system's error) and
// returned as statuses:
//   - the platform has no Bluetooth Low Energy support: QV_STATUS_UNSUPPORTED;
//   - the address is not known to the system: QV_STATUS_NODEVICE;
//   - memory runs out: QV_STATUS_NOMEMORY;
//   - any other failure of the system or the device: QV_STATUS_IO.
#ifndef QV_PLATFORM_GATT_H
#define QV_PLATFORM_GATT_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A device the system knows.
struct qv_gatt_device_t {
    uint64_t address = 0; // 48 bits in the low bits
    std::string name;     // empty when the device has no name
};

// Properties of a GATT characteristic (bit set).
enum : unsigned int {
    QV_GATT_BROADCAST = 0x01,
    QV_GATT_READ = 0x02,
    QV_GATT_WRITE_WITHOUT_RESPONSE = 0x04,
    QV_GATT_WRITE = 0x08,
    QV_GATT_NOTIFY = 0x10,
    QV_GATT_INDICATE = 0x20,
    QV_GATT_SIGNED_WRITE = 0x40,
};

// A primary service of a connected device. id names it for the binding;
// handle is its attribute handle; uuid is the 36-character text form.
struct qv_gatt_service_t {
    std::string id;
    unsigned int handle = 0;
    std::string uuid;
};

struct qv_gatt_characteristic_t {
    std::string id;
    unsigned int handle = 0;
    std::string uuid;
    unsigned int properties = 0; // QV_GATT_* bits
};

struct qv_gatt_descriptor_t {
    unsigned int handle = 0;
    std::string uuid;
};

// Called with the characteristic's id and the new value, for every
// notification or indication of a subscribed characteristic, one call at a
// time on a thread of the binding (never the caller's, never one the
// system's own delivery waits for), so the handler may issue requests of
// its own.
using qv_gatt_notify_handler_t = std::function<void(const std::string &id, const unsigned char *data, size_t size)>;

// How a GATT connection stands: up, or ended by the other side. It never
// comes up again once it is down.
enum qv_gatt_link_t {
    QV_GATT_LINK_UP,
    QV_GATT_LINK_DEVICE_LOST,  // the device disconnected, or the system forgot it
    QV_GATT_LINK_SERVICE_LOST, // the system's Bluetooth service went away
    QV_GATT_LINK_BUS_LOST,     // the connection to the system's Bluetooth service broke
};

// Called once when the connection goes down on its own (not at close), with
// the reason, on the thread that calls the notification handler and after
// every notification that arrived before the drop.
using qv_gatt_link_handler_t = std::function<void(qv_gatt_link_t link)>;

// A connection to one device's GATT server.
//
// Once the connection is down, every request fails at once with
// QV_STATUS_IO (the first failure logs why, for instance "The device
// disconnected.", and later ones log nothing more), except that
// unsubscribing succeeds: the subscriptions ended with the connection.
struct qv_gatt_t;

// Lists the BLE devices the system knows (none without an adapter).
qv_status_t qv_gatt_devices(qv_context_t *context, std::vector<qv_gatt_device_t> &devices);

// Finds the device with the address and connects to it. handler receives
// the notifications of characteristics subscribed with qv_gatt_notify, lost
// hears when the connection goes down on its own (either may be empty). On
// success *name is the device's name (empty without one).
qv_status_t qv_gatt_open(qv_gatt_t **out, qv_context_t *context, uint64_t address, qv_gatt_notify_handler_t handler,
                         qv_gatt_link_handler_t lost, std::string *name);

// QV_STATUS_SUCCESS while the connection is up; once it is down
// QV_STATUS_IO, and the first failure on this connection logs why.
qv_status_t qv_gatt_check_link(qv_gatt_t *gatt);

// The device's primary services, in the system's order.
qv_status_t qv_gatt_services(qv_gatt_t *gatt, std::vector<qv_gatt_service_t> &services);

// The characteristics of a service, listed anew, in the service's order.
qv_status_t qv_gatt_characteristics(qv_gatt_t *gatt, const qv_gatt_service_t &service,
                                    std::vector<qv_gatt_characteristic_t> &characteristics);

// The descriptors of a characteristic.
qv_status_t qv_gatt_descriptors(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic,
                                std::vector<qv_gatt_descriptor_t> &descriptors);

// Subscribes to (enable) or unsubscribes from the characteristic's
// notifications or indications.
qv_status_t qv_gatt_notify(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic, bool enable);

// Writes one value: without response (a write command) or with one (a
// write request).
qv_status_t qv_gatt_write(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic, const void *data,
                          size_t size, bool without_response);

// Reads the characteristic's value from the device.
qv_status_t qv_gatt_read(qv_gatt_t *gatt, const qv_gatt_characteristic_t &characteristic,
                         std::vector<unsigned char> &value);

// Stops the delivery of notifications: waits for a handler call that is
// running, and calls the handler no more afterwards (notifications that
// arrive later are dropped). Requests may still be made. Calling it again
// does nothing; nullptr is accepted.
void qv_gatt_stop_notifications(qv_gatt_t *gatt);

// Stops the delivery of notifications (as above), ends the connection and
// releases it. gatt is invalid afterwards; nullptr is accepted.
qv_status_t qv_gatt_close(qv_gatt_t *gatt);

#endif
