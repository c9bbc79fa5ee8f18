// Internals of the Bluetooth Low Energy stream shared with its unit tests:
// the UUID text conversions and the selection of the serial-line service
// among a device's services.
#ifndef QV_BLE_PRIVATE_H
#define QV_BLE_PRIVATE_H

#include <libquivelmarine/ble.h>
#include <libquivelmarine/context.h>

#include "io/platform/gatt.h"

#include <cstddef>
#include <vector>

// Size of a buffer that holds the text form of a UUID with its terminator.
inline constexpr size_t qv_ble_uuid_text_size = 37;

// Formats the 16 bytes of uuid (standard order, most significant first) as
// 36 lower-case characters in groups 8-4-4-4-12. Returns buffer, or nullptr
// when buffer is nullptr or holds fewer than 37 bytes.
char *qv_ble_uuid2str(const unsigned char *uuid, char *buffer, size_t size);

// Parses exactly 32 hex digits (either case), with optional dashes only
// after the 8th, 12th, 16th and 20th digit, into uuid (16 bytes). Returns
// false (uuid unchanged) for anything else. A 16-bit UUID text is not
// accepted: use qv_ble_uuid16.
bool qv_ble_str2uuid(const char *text, unsigned char *uuid);

// The 128-bit UUID a 16-bit GATT UUID stands for:
// 0000xxxx-0000-1000-8000-00805f9b34fb.
void qv_ble_uuid16(unsigned int value, unsigned char *uuid);

// One service of a device as the system lists it: its characteristics and
// each characteristic's descriptors (descriptors[i] belongs to
// characteristics[i]).
struct qv_ble_service_entry_t {
    qv_gatt_service_t service;
    std::vector<qv_gatt_characteristic_t> characteristics;
    std::vector<std::vector<qv_gatt_descriptor_t>> descriptors;
};

// The serial-line service picked for a stream.
struct qv_ble_selection_t {
    bool selected = false;
    qv_gatt_service_t service;
    qv_gatt_characteristic_t write;     // host to device
    qv_gatt_characteristic_t notify;    // device to host
    qv_gatt_characteristic_t tx_credit; // "TX credits": the device notifies its grants for host writes on it
    qv_gatt_characteristic_t rx_credit; // "RX credits": the host writes its grants for notifications to it
    bool notifying = false;             // notify supports notifications or indications
    bool credits = false;               // both credit characteristics were found
};

// Logs one service of the device, its characteristics and descriptors, and
// selects it when nothing was selected yet, it is a known service and both
// its write and notify characteristics are there. Later services never
// replace a selection. Called for each service in the system's order.
void qv_ble_select_service(qv_context_t *context, const qv_ble_service_entry_t &entry, qv_ble_selection_t *selection);

// The descriptor type logged for a descriptor UUID: 0 extended properties,
// 1 user description, 2 client configuration, 3 server configuration,
// 4 presentation format, 5 aggregate format, 6 any other.
int qv_ble_descriptor_type(const char *uuid);

#endif
