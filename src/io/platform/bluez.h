// The binding to the system's Bluetooth service on Linux (org.bluez on the
// system D-Bus). It supplies what the Bluetooth transports need from the
// platform: the list of known devices, a GATT connection (services,
// characteristics, descriptors, reads, writes, notifications) and an RFCOMM
// connection to a device's Serial Port Profile.
//
// Every request to the service is bounded in time; no D-Bus type and no
// exception leaves this interface. Failures are logged here (what is
// missing, or the service's error) and returned as statuses:
//   - the system bus or the Bluetooth service is not there, the connection
//     to the bus is lost, or a request fails or is not answered in time:
//     QV_STATUS_IO;
//   - the address is not known to the service: QV_STATUS_NODEVICE;
//   - memory runs out: QV_STATUS_NOMEMORY.
#ifndef QV_PLATFORM_BLUEZ_H
#define QV_PLATFORM_BLUEZ_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>

#include "io/platform/gatt.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A device the Bluetooth service knows.
using qv_bluez_device_t = qv_gatt_device_t;

// The GATT connection of gatt.h, over this service: qv_gatt_open connects
// the device when it is not connected yet and waits (bounded) until its
// services are resolved; qv_gatt_close disconnects the device if the open
// connected it and the connection is still up. The connection follows the
// device's Connected property, the removal of its object and the service's
// ownership of its bus name; once it is down, the first failure logs why:
// "The device disconnected.", "The Bluetooth service is gone." or "The
// connection to the system bus was lost.". The list of qv_gatt_devices is
// that of qv_bluez_devices.

// Lists the devices the Bluetooth service knows (none without an adapter).
qv_status_t qv_bluez_devices(qv_context_t *context, std::vector<qv_bluez_device_t> &devices);

// Whether the open connected the device (it was not connected before).
bool qv_bluez_gatt_connected_by_us(const qv_gatt_t *gatt);

// Has the Bluetooth service connect the device's Serial Port Profile and
// stores the connected RFCOMM stream socket in *fd (owned by the caller).
qv_status_t qv_bluez_rfcomm_connect(qv_context_t *context, uint64_t address, int *fd);

// Time limits, in milliseconds: how long an open waits for the service
// discovery (or for the RFCOMM socket) after the connection, and how long
// one request may take. The defaults are 10000 and 25000; tests shorten
// them. Values of 0 restore the defaults.
void qv_bluez_set_timeouts(unsigned int resolve_ms, unsigned int request_ms);

// Text form of a device address as the service writes it ("C0:FF:EE:00:00:01")
// and back; the parse gives false for anything but six colon-separated hex bytes.
std::string qv_bluez_address_text(uint64_t address);
bool qv_bluez_parse_address(const std::string &text, uint64_t *address);

#endif
