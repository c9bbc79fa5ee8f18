// The iterator over the devices the system's Bluetooth service knows, shared
// by the classic Bluetooth and the BLE transports. The device list is taken
// once when the iterator is created; every step hands out the next device
// that the descriptor (when given) accepts for the transport.
#ifndef QV_BLUEZ_ITERATOR_H
#define QV_BLUEZ_ITERATOR_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/descriptor.h>

#include "core/context-private.h"
#include "core/iterator-private.h"
#include "io/platform/bluez.h"

#include <cinttypes>
#include <cstring>
#include <new>
#include <vector>

// Device is the transport's public device record: a 64-bit address and a
// fixed-size name buffer, all zero without a name.
template <typename Device, qv_transport_t Transport>
struct qv_bluez_iterator_t final : qv_iterator_t {
    const qv_descriptor_t *descriptor = nullptr;
    std::vector<qv_bluez_device_t> devices;
    size_t index = 0;
};

template <typename Device, qv_transport_t Transport>
qv_status_t qv_bluez_iterator_next(qv_iterator_t *abstract, void *out)
{
    auto *iterator = static_cast<qv_bluez_iterator_t<Device, Transport> *>(abstract);

    while (iterator->index < iterator->devices.size()) {
        const qv_bluez_device_t &found = iterator->devices[iterator->index];

        char name[sizeof Device::name] = {};
        std::strncpy(name, found.name.c_str(), sizeof name - 1);
        QV_INFO(iterator->context, "Discover: address=%012" PRIX64 ", name=%s", found.address, name);

        if (!qv_descriptor_filter(iterator->descriptor, Transport, name)) {
            iterator->index++;
            continue;
        }

        Device *device = new (std::nothrow) Device;
        if (device == nullptr) {
            QV_ERROR(iterator->context, "Failed to allocate memory.");
            return QV_STATUS_NOMEMORY;
        }
        iterator->index++;
        device->address = found.address;
        std::memcpy(device->name, name, sizeof name);
        *static_cast<Device **>(out) = device;
        return QV_STATUS_SUCCESS;
    }
    return QV_STATUS_DONE;
}

template <typename Device, qv_transport_t Transport>
inline const qv_iterator_vtable_t qv_bluez_iterator_vtable = {
    sizeof(qv_bluez_iterator_t<Device, Transport>),
    qv_bluez_iterator_next<Device, Transport>,
    nullptr,
};

// Takes the list of the devices the service knows into a new iterator
// (allocated with qv_bluez_iterator_vtable). On failure the status says why;
// the caller logs what it was listing and frees the iterator.
template <typename Device, qv_transport_t Transport>
qv_status_t qv_bluez_iterator_fill(qv_bluez_iterator_t<Device, Transport> *iterator, const qv_descriptor_t *descriptor)
{
    iterator->descriptor = descriptor;
    try {
        return qv_bluez_devices(iterator->context, iterator->devices);
    } catch (const std::bad_alloc &) {
        QV_ERROR(iterator->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
}

#endif
