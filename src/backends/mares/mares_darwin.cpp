/*
 * Downloads a Mares Darwin through the ASCII-hex protocol of mares_common and splits its memory
 * into dives. Opening sets up the line and turns on the command echo and the 50 ms spacing, which
 * the shared read routine honours through the mares_common_device_t fields. Dumping reads the
 * whole 16 KB image and reports the serial number. foreach dumps first, then walks the logbook
 * from the newest entry backward, attaching to each entry its profile, cut from the sample ring
 * where the previous, newer profile began. The walk stops at an empty entry, at a profile larger
 * than the ring bytes left, at the stored fingerprint or when the callback declines.
 */
#include "backends/mares/mares_darwin.h"

#include <libquivelmarine/buffer.h>

#include "backends/mares/mares_common.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"

#include <array>
#include <cstring>
#include <memory>

namespace {

// The fields follow mares_darwin_layout_t: memsize, logbook, entry_size, entries, rb_begin,
// rb_end, samplesize. The 50 entries of 52 bytes end at 0x100 + 2600 = 0xB28, below the ring at
// 0xB30.
constexpr mares_darwin_layout_t LAYOUT_DARWIN = {0x4000, 0x100, 52, 50, 0xB30, 0x4000, 2};
// On the Air, the 50 entries of 60 bytes end at 0x100 + 3000 = 0xCB8, below the ring at 0xCC0; its
// samples take 3 bytes.
constexpr mares_darwin_layout_t LAYOUT_DARWIN_AIR = {0x4000, 0x100, 60, 50, 0xCC0, 0x3FFF, 3};

// Where the memory keeps the serial number, the end of the newest profile
// and the logbook index of the newest dive.
constexpr unsigned int SERIAL = 8;
// EOP holds a big-endian 16-bit address and NEWEST a one-byte logbook index.
constexpr unsigned int EOP = 138;
constexpr unsigned int NEWEST = 140;

// Adds the chosen layout, the descriptor model and the stored fingerprint (compared with the first
// 6 bytes of a logbook entry) to the common fields.
struct mares_darwin_device_t : mares_common_device_t {
    const mares_darwin_layout_t *layout = nullptr;
    unsigned int model = 0;
    std::array<unsigned char, MARES_DARWIN_FINGERPRINT_SIZE> fingerprint = {};
};

qv_status_t mares_darwin_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                unsigned int size);
qv_status_t mares_darwin_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t mares_darwin_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

// Reads go through the common ASCII-hex routine; write, timesync and close are left empty.
const qv_device_vtable_t mares_darwin_device_vtable = {
    sizeof(mares_darwin_device_t),
    QV_FAMILY_MARES_DARWIN,
    mares_darwin_device_set_fingerprint, // set_fingerprint
    mares_common_device_read,            // read
    nullptr,                             // write
    mares_darwin_device_dump,            // dump
    mares_darwin_device_foreach,         // foreach
    nullptr,                             // timesync
    nullptr,                             // close
};

mares_darwin_device_t *darwin(qv_device_t *abstract)
{
    return static_cast<mares_darwin_device_t *>(abstract);
}

qv_status_t mares_darwin_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data,
                                                unsigned int size)
{
    // Storing the fingerprint and checking its size are left to qv_device_fingerprint_set.
    return qv_device_fingerprint_set(darwin(abstract)->fingerprint, data, size);
}

qv_status_t mares_darwin_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    mares_darwin_device_t *device = darwin(abstract);
    if (!qv_buffer_resize(buffer, MARES_DARWIN_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    unsigned char *data = qv_buffer_get_data(buffer);
    // The image is read from address 0, passing the 32-byte piece size.
    qv_status_t status = qv_device_dump_read(abstract, 0, data, MARES_DARWIN_MEMORY_SIZE, MARES_COMMON_PACKET_SIZE);
    if (status != QV_STATUS_SUCCESS)
        return status;
    // The serial number is the big-endian word at offset 8, and the firmware is reported as 0.
    const qv_event_devinfo_t devinfo = {device->model, 0, qv_array_uint16_be(data + SERIAL)};
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_darwin_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    mares_darwin_device_t *device = darwin(abstract);
    qv_context_t *context = abstract->context;
    const mares_darwin_layout_t &layout = *device->layout;

    qv_buffer_ptr buffer(qv_buffer_new(MARES_DARWIN_MEMORY_SIZE));
    if (buffer == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    // foreach reads the whole memory first, so the dump's devinfo event is emitted here as well.
    qv_status_t status = mares_darwin_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;
    const unsigned char *data = qv_buffer_get_data(buffer.get());

    const unsigned int eop = qv_array_uint16_be(data + EOP);
    if (eop < layout.rb_begin || eop >= layout.rb_end) {
        QV_ERROR(context, "Invalid ringbuffer pointer detected (0x%04x).", eop);
        return QV_STATUS_DATAFORMAT;
    }
    const unsigned int newest = data[NEWEST];
    // An index past the 50 entries would address beyond the logbook.
    if (newest >= layout.entries) {
        QV_ERROR(context, "Invalid ringbuffer pointer detected (0x%02x).", newest);
        return QV_STATUS_DATAFORMAT;
    }

    const unsigned int rb_size = layout.rb_end - layout.rb_begin;
    // Scratch room for one entry plus the largest possible profile, the whole ring.
    std::unique_ptr<unsigned char[]> dive(new (std::nothrow) unsigned char[layout.entry_size + rb_size]);
    if (dive == nullptr) {
        QV_ERROR(context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    // position is where the next, older profile ends. free counts the ring bytes not yet taken by
    // newer profiles.
    unsigned int position = eop;
    unsigned int free = rb_size;
    for (unsigned int i = 0; i < layout.entries; ++i) {
        // Indices run backward and wrap: with newest 2 they go 2, 1, 0, 49, 48 and so on.
        const unsigned int index = (newest + layout.entries - i) % layout.entries;
        const unsigned char *entry = data + layout.logbook + index * layout.entry_size;
        const unsigned int count = qv_array_uint16_be(entry + 6);
        // A count of 0xFFFF ends the walk.
        if (count == 0xFFFF)
            break;
        const unsigned int length = count * layout.samplesize;
        // A profile longer than the ring bytes left would overlap newer profiles, so the walk
        // ends.
        if (length > free)
            break;

        std::memcpy(dive.get(), entry, layout.entry_size);
        // The profile ends at the position, wrapping below the ring's begin.
        const unsigned int before = position - layout.rb_begin;
        unsigned char *profile = dive.get() + layout.entry_size;
        // Example on the Darwin: position 0xB40 and length 0x30 give before 0x10 and wrapped 0x20.
        // So 0x20 bytes come from 0x3FE0, then 0x10 from 0xB30, and the next position is 0x3FE0.
        if (length <= before) {
            std::memcpy(profile, data + position - length, length);
        } else {
            const unsigned int wrapped = length - before;
            std::memcpy(profile, data + layout.rb_end - wrapped, wrapped);
            std::memcpy(profile + wrapped, data + layout.rb_begin, before);
        }
        position = length <= before ? position - length : layout.rb_end - (length - before);
        free -= length;

        // The fingerprint is the entry's first 6 bytes, which the parser reads as date and time. A
        // match ends the walk before that dive is delivered.
        if (std::memcmp(dive.get(), device->fingerprint.data(), MARES_DARWIN_FINGERPRINT_SIZE) == 0)
            break;
        if (!callback(dive.get(), layout.entry_size + length, dive.get(), MARES_DARWIN_FINGERPRINT_SIZE, userdata))
            break;
    }
    return QV_STATUS_SUCCESS;
}

} // namespace

const mares_darwin_layout_t *mares_darwin_layout(unsigned int model)
{
    // Only model 1 gets the Air layout.
    return model == 1 ? &LAYOUT_DARWIN_AIR : &LAYOUT_DARWIN;
}

qv_status_t mares_darwin_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                     unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<mares_darwin_device_t> device(
        qv_device_allocate<mares_darwin_device_t>(context, &mares_darwin_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;
    // The Darwin cable echoes each command and is given 50 ms before each one.
    device->echo = true;
    device->delay = 50;
    device->model = model;
    device->layout = mares_darwin_layout(model);

    // 9600 baud, no parity, a 1000 ms time-out, DTR and RTS set, and a 100 ms settle.
    qv_status_t status = mares_common_setup_line(context, stream, 9600, QV_PARITY_NONE, 1000, 1, 100);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}
