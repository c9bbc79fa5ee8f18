// The infrared transport's device records and the iterator over the devices
// a discovery found; the discovery and the connection are the platform's
// (io/platform/irda_*.cpp).
#include "io/irda-iterator.h"

#include "core/context-private.h"

#include <cstring>
#include <new>

namespace {

qv_status_t qv_irda_iterator_next(qv_iterator_t *abstract, void *out)
{
    qv_irda_iterator_t *iterator = static_cast<qv_irda_iterator_t *>(abstract);

    if (iterator->index >= iterator->count)
        return QV_STATUS_DONE;

    qv_irda_device_t *device = new (std::nothrow) qv_irda_device_t(iterator->devices[iterator->index]);
    if (device == nullptr) {
        QV_ERROR(iterator->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    iterator->index++;

    *static_cast<qv_irda_device_t **>(out) = device;
    return QV_STATUS_SUCCESS;
}

const qv_iterator_vtable_t qv_irda_iterator_vtable = {
    sizeof(qv_irda_iterator_t),
    qv_irda_iterator_next,
    nullptr,
};

} // namespace

qv_irda_iterator_t *qv_irda_iterator_allocate(qv_context_t *context)
{
    return qv_iterator_allocate<qv_irda_iterator_t>(context, &qv_irda_iterator_vtable);
}

qv_irda_device_t qv_irda_make_device(unsigned int address, unsigned int charset, unsigned int hint1,
                                     unsigned int hint2, const char *name, size_t name_size)
{
    qv_irda_device_t device;
    device.address = address;
    device.charset = charset;
    device.hints = (hint1 << 8) | hint2;

    // A long name fills the whole field, without terminator.
    size_t length = strnlen(name, name_size);
    if (length > sizeof device.name - 1)
        length = sizeof device.name - 1;
    std::memcpy(device.name, name, length);
    device.name[length] = '\0';
    return device;
}

void qv_irda_iterator_add(qv_irda_iterator_t *iterator, const qv_descriptor_t *descriptor,
                          const qv_irda_device_t &device)
{
    QV_INFO(iterator->context, "Discover: address=%08x, name=%s, charset=%02x, hints=%04x", device.address,
            device.name, device.charset, device.hints);

    if (!qv_descriptor_filter(descriptor, QV_TRANSPORT_IRDA, device.name))
        return;
    if (iterator->count >= iterator->devices.size())
        return;

    iterator->devices[iterator->count++] = device;
}

extern "C" {

unsigned int qv_irda_device_get_address(const qv_irda_device_t *device)
{
    if (device == nullptr)
        return 0;

    return device->address;
}

const char *qv_irda_device_get_name(const qv_irda_device_t *device)
{
    if (device == nullptr || device->name[0] == '\0')
        return nullptr;

    return device->name;
}

void qv_irda_device_free(qv_irda_device_t *device)
{
    delete device;
}

} // extern "C"
