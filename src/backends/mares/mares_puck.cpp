/*
 * Downloads the memory of the Puck family through the shared read command and hands its dives to
 * the shared Mares extractor. Open sets the line to 38400 baud and reads the first packet at
 * address 0 to learn the model byte. That model picks the memory layout whose memsize governs
 * every later dump. Dump reads the whole layout through qv_device_dump_read and reports device
 * info. Foreach dumps into a fresh buffer and passes the layout and the stored fingerprint to the
 * extractor.
 */
#include "backends/mares/mares_puck.h"

#include <libquivelmarine/buffer.h>

#include "backends/mares/mares_common.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"

#include <array>
#include <cstring>

namespace {

// The base provides iostream, echo and delay, which mares_common_device_read uses. The layout
// stays null until open picks it, and dump and foreach dereference it unchecked.
struct mares_puck_device_t : mares_common_device_t {
    const mares_common_layout_t *layout = nullptr;
    std::array<unsigned char, MARES_NEMO_FINGERPRINT_SIZE> fingerprint = {};
};

qv_status_t mares_puck_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size);
qv_status_t mares_puck_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t mares_puck_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

const qv_device_vtable_t mares_puck_device_vtable = {
    sizeof(mares_puck_device_t),
    QV_FAMILY_MARES_PUCK,
    mares_puck_device_set_fingerprint, // set_fingerprint
    mares_common_device_read,          // read
    nullptr,                           // write
    mares_puck_device_dump,            // dump
    mares_puck_device_foreach,         // foreach
    nullptr,                           // timesync
    nullptr,                           // close
};

mares_puck_device_t *puck(qv_device_t *abstract)
{
    return static_cast<mares_puck_device_t *>(abstract);
}

qv_status_t mares_puck_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    return qv_device_fingerprint_set(puck(abstract)->fingerprint, data, size);
}

qv_status_t mares_puck_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    mares_puck_device_t *device = puck(abstract);
    // The buffer is resized rather than reserved, because the read writes straight into its data.
    const unsigned int size = device->layout->memsize;
    if (!qv_buffer_resize(buffer, size)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    unsigned char *data = qv_buffer_get_data(buffer);
    // Reads the layout's full memory starting at address 0, with the common packet size passed as
    // the step.
    qv_status_t status = qv_device_dump_read(abstract, 0, data, size, MARES_COMMON_PACKET_SIZE);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Device info comes from the dumped image: the model byte and the big-endian serial at the
    // common offsets.
    const qv_event_devinfo_t devinfo = {data[MARES_COMMON_MODEL], 0, qv_array_uint16_be(data + MARES_COMMON_SERIAL)};
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_puck_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    mares_puck_device_t *device = puck(abstract);
    // Each foreach call downloads the full memory again into its own buffer.
    qv_buffer_ptr buffer(qv_buffer_new(device->layout->memsize));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    qv_status_t status = mares_puck_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;
    return mares_common_extract_dives(abstract->context, device->layout, device->fingerprint.data(),
                                      qv_buffer_get_data(buffer.get()), callback, userdata);
}

} // namespace

qv_status_t mares_puck_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<mares_puck_device_t> device(
        qv_device_allocate<mares_puck_device_t>(context, &mares_puck_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;
    // Echo and delay are set before the first read below, because that read already depends on
    // them.
    device->echo = false;
    device->delay = 0;

    qv_status_t status = mares_common_setup_line(context, stream, 38400, QV_PARITY_NONE, 1000, 0, 0);
    if (status != QV_STATUS_SUCCESS)
        return status;

    unsigned char header[MARES_COMMON_PACKET_SIZE] = {};
    // This packet is read only for its model byte and is not kept.
    status = mares_common_device_read(device.get(), 0, header, sizeof(header));
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Model 1 selects the wide Nemo layout, and models 4 and 19 select the Nemo Air layout. Every
    // other value, including an unknown one, falls back to the Puck layout without a warning.
    switch (header[MARES_COMMON_MODEL]) {
    case 1:
        device->layout = &MARES_LAYOUT_NEMO_WIDE;
        break;
    case 4:
    case 19:
        device->layout = &MARES_LAYOUT_NEMO_AIR;
        break;
    default:
        device->layout = &MARES_LAYOUT_PUCK;
        break;
    }

    *out = device.release();
    return QV_STATUS_SUCCESS;
}
