/*
 * Downloads the whole memory of a device that takes no commands, then hands its dives to the
 * shared Mares extractor. Open only sets up the serial line; no bytes are exchanged until dump
 * runs. Dump polls until data arrives and skips to a run of 0xEE header bytes. It then reads
 * fixed-size packets, each sent twice with an additive checksum, and keeps a copy that passes the
 * check. Foreach runs a fresh dump, picks a memory layout from the model byte, and passes the
 * extractor the fingerprint stored by set_fingerprint.
 */
#include "backends/mares/mares_nemo.h"

#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>

#include "backends/mares/mares_common.h"
#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"

#include <array>
#include <cstring>

namespace {

struct mares_nemo_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
    // Filled only through set_fingerprint and read only by foreach, which passes it to the
    // extractor.
    std::array<unsigned char, MARES_NEMO_FINGERPRINT_SIZE> fingerprint = {};
};

qv_status_t mares_nemo_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size);
qv_status_t mares_nemo_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t mares_nemo_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

// Read and write are null: the device is only listened to, so dump reads the stream directly
// instead of going through a read entry.
const qv_device_vtable_t mares_nemo_device_vtable = {
    sizeof(mares_nemo_device_t),
    QV_FAMILY_MARES_NEMO,
    mares_nemo_device_set_fingerprint, // set_fingerprint
    nullptr,                           // read
    nullptr,                           // write
    mares_nemo_device_dump,            // dump
    mares_nemo_device_foreach,         // foreach
    nullptr,                           // timesync
    nullptr,                           // close
};

// The downcast is valid only for devices allocated with mares_nemo_device_vtable, as open does.
mares_nemo_device_t *nemo(qv_device_t *abstract)
{
    return static_cast<mares_nemo_device_t *>(abstract);
}

qv_status_t mares_nemo_device_set_fingerprint(qv_device_t *abstract, const unsigned char *data, unsigned int size)
{
    return qv_device_fingerprint_set(nemo(abstract)->fingerprint, data, size);
}

qv_status_t mares_nemo_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    mares_nemo_device_t *device = nemo(abstract);
    qv_context_t *context = abstract->context;

    // Room for the whole memory is reserved before any byte arrives. Each append below still
    // reports NOMEMORY if it fails.
    if (!qv_buffer_reserve(buffer, MARES_NEMO_MEMORY_SIZE)) {
        QV_ERROR(context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    // The total counts the header bytes as well as the memory: 20 + 16384 = 16404 units.
    qv_event_progress_t progress = {0, MARES_NEMO_HEADER_BYTES + MARES_NEMO_MEMORY_SIZE};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // The device sends nothing until the diver starts the transfer.
    for (;;) {
        // Polls in 100 ms steps. Each timeout checks for cancellation and emits a WAITING event,
        // so this loop ends only on data, a poll error or cancellation.
        qv_status_t status = qv_iostream_poll(device->iostream, 100);
        if (status == QV_STATUS_SUCCESS)
            break;
        if (status != QV_STATUS_TIMEOUT)
            return status;
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;
        qv_device_event(abstract, QV_EVENT_WAITING, nullptr);
    }

    unsigned int header = 0;
    while (header < MARES_NEMO_HEADER_BYTES) {
        unsigned char byte = 0;
        qv_status_t status = qv_iostream_read(device->iostream, &byte, 1, nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the header.");
            return status;
        }
        // Counts consecutive 0xEE bytes, and any other byte resets the count. Stray bytes before
        // the header are skipped this way. For example, EE EE 00 restarts at zero, and the loop
        // ends only after 20 0xEE bytes in a row.
        header = byte == 0xEE ? header + 1 : 0;
    }
    progress.current += MARES_NEMO_HEADER_BYTES;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // Reads 16384 / 32 = 512 packets, checking for cancellation before each one.
    for (unsigned int i = 0; i < MARES_NEMO_MEMORY_SIZE / MARES_NEMO_PACKET_SIZE; ++i) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;
        // Each answer holds two copies of a 32-byte packet, each followed by one checksum byte: 33
        // + 33 = 66 bytes.
        unsigned char packet[(MARES_NEMO_PACKET_SIZE + 1) * 2] = {};
        qv_status_t status = qv_iostream_read(device->iostream, packet, sizeof(packet), nullptr);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to receive the answer.");
            return status;
        }
        const unsigned char *first = packet;
        const unsigned char *second = packet + MARES_NEMO_PACKET_SIZE + 1;
        // A copy is valid when the 8-bit sum of its 32 data bytes equals the byte that follows
        // them.
        const bool first_ok = qv_checksum_add_u8(first, MARES_NEMO_PACKET_SIZE, 0) == first[MARES_NEMO_PACKET_SIZE];
        const bool second_ok =
            qv_checksum_add_u8(second, MARES_NEMO_PACKET_SIZE, 0) == second[MARES_NEMO_PACKET_SIZE];
        const unsigned char *use = first;
        // If both copies are valid they must be byte-identical. If only one is valid, that one is
        // used with a warning. If neither is valid, the download stops with PROTOCOL.
        if (first_ok && second_ok) {
            if (std::memcmp(first, second, MARES_NEMO_PACKET_SIZE) != 0) {
                QV_ERROR(context, "Both packets are not equal.");
                return QV_STATUS_PROTOCOL;
            }
        } else if (first_ok) {
            QV_WARNING(context, "Only the first packet has a correct checksum.");
        } else if (second_ok) {
            QV_WARNING(context, "Only the second packet has a correct checksum.");
            use = second;
        } else {
            QV_ERROR(context, "Unexpected answer checksum.");
            return QV_STATUS_PROTOCOL;
        }
        // Only the 32 data bytes are appended, never the checksum, so after all packets the buffer
        // holds exactly the 16384-byte memory image.
        if (!qv_buffer_append(buffer, use, MARES_NEMO_PACKET_SIZE)) {
            QV_ERROR(context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }
        progress.current += MARES_NEMO_PACKET_SIZE;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }

    const unsigned char *data = qv_buffer_get_data(buffer);
    // Device info comes from the dumped image itself: the model byte and the big-endian serial
    // word at the common offsets.
    const qv_event_devinfo_t devinfo = {data[MARES_COMMON_MODEL], 0, qv_array_uint16_be(data + MARES_COMMON_SERIAL)};
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);
    return QV_STATUS_SUCCESS;
}

qv_status_t mares_nemo_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    mares_nemo_device_t *device = nemo(abstract);
    // Each foreach call downloads the full memory again into its own buffer.
    qv_buffer_ptr buffer(qv_buffer_new(MARES_NEMO_MEMORY_SIZE));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }
    qv_status_t status = mares_nemo_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = qv_buffer_get_data(buffer.get());
    const unsigned int model = data[MARES_COMMON_MODEL];
    const mares_common_layout_t *layout = &MARES_LAYOUT_NEMO;
    // Model 18 selects the apneist layout. Models 0 and 17 use the default Nemo layout without
    // comment. Any other model also falls back to the default Nemo layout, but logs a warning.
    if (model == 18) {
        layout = &MARES_LAYOUT_NEMO_APNEIST;
    } else if (model != 0 && model != 17) {
        QV_WARNING(abstract->context, "Unsupported model %02x detected!", model);
    }
    return mares_common_extract_dives(abstract->context, layout, device->fingerprint.data(), data, callback,
                                      userdata);
}

} // namespace

// No handshake happens here. The device stays in the qv_device_ptr and reaches *out only once the
// line setup succeeds.
qv_status_t mares_nemo_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<mares_nemo_device_t> device(
        qv_device_allocate<mares_nemo_device_t>(context, &mares_nemo_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;
    device->iostream = stream;

    // Sets the line to 9600 baud, no parity, with a 1000 ms timeout.
    qv_status_t status = mares_common_setup_line(context, stream, 9600, QV_PARITY_NONE, 1000, 1, 0);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}
