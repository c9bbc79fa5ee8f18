#include "backends/suunto/suunto_d9.h"

#include "core/context-private.h"
#include "core/device-private.h"
#include "io/line_setup.h"
#include "backends/suunto/suunto_common2.h"

#include <cassert>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// The two protocol variants differ only in the line speed.
constexpr unsigned int BAUDRATE_SLOW = 9600;
constexpr unsigned int BAUDRATE_FAST = 115200;

// Room for the echo of the longest command (a full write packet).
constexpr size_t ECHO_SIZE = 128;

qv_status_t suunto_d9_device_packet(qv_device_t *abstract, const unsigned char command[], size_t csize,
                                    unsigned char answer[], size_t asize, size_t size);

const suunto_common2_ops_t suunto_d9_device_vtable = {
    {
        sizeof(suunto_common2_device_t),
        QV_FAMILY_SUUNTO_D9,
        suunto_common2_device_set_fingerprint, // set_fingerprint
        suunto_common2_device_read,            // read
        suunto_common2_device_write,           // write
        suunto_common2_device_dump,            // dump
        suunto_common2_device_foreach,         // foreach
        suunto_common2_device_timesync,        // timesync
        nullptr,                               // close
    },
    suunto_d9_device_packet, // packet
};

// The memory organisation of a model.
const suunto_common2_layout_t *layout_of(unsigned int model)
{
    if (model == SUUNTO_D9_MODEL_DX)
        return &suunto_dx_layout;
    if (suunto_d9_is_d4i_layout(model))
        return &suunto_d4i_layout;
    return &suunto_d9_layout;
}

qv_status_t suunto_d9_device_autodetect(suunto_common2_device_t *device, unsigned int model);

} // namespace

qv_status_t suunto_d9_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                  unsigned int model)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<suunto_common2_device_t> device(
        qv_device_allocate<suunto_common2_device_t>(context, &suunto_d9_device_vtable.base));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    suunto_common2_device_init(device.get(), stream);

    // DTR powers the interface; let it settle and drop whatever noise
    // powering it produced.
    static constexpr qv_line_change_t LINES[] = {{qv_modem_line_t::dtr, 1, "Failed to set the DTR line."}};
    const qv_line_setup_t setup = {
        .baudrate = BAUDRATE_SLOW, .timeout_ms = 3000, .lines = LINES, .settle_ms = 100, .purge = QV_DIRECTION_ALL};
    qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    status = suunto_d9_device_autodetect(device.get(), model);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to identify the protocol variant.");
        return status;
    }

    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Version", device->version.data(), SUUNTO_COMMON2_VERSION_SIZE);

    device->layout = layout_of(device->version[0]);

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_d9_device_version(qv_device_t *device, unsigned char data[], unsigned int size)
{
    if (!qv_device_isinstance(device, &suunto_d9_device_vtable.base))
        return QV_STATUS_INVALIDARGS;
    return suunto_common2_device_version(device, data, size);
}

qv_status_t suunto_d9_device_reset_maxdepth(qv_device_t *device)
{
    if (!qv_device_isinstance(device, &suunto_d9_device_vtable.base))
        return QV_STATUS_INVALIDARGS;
    return suunto_common2_device_reset_maxdepth(device);
}

namespace {

// Finds the line speed the device talks at: the version request is tried
// at each rate (the newer models' first), and the first rate that answers
// stays. The version is kept in the device record.
qv_status_t suunto_d9_device_autodetect(suunto_common2_device_t *device, unsigned int model)
{
    unsigned int rates[2] = {BAUDRATE_SLOW, BAUDRATE_FAST};
    if (suunto_d9_is_fast(model))
        std::swap(rates[0], rates[1]);

    qv_status_t status = QV_STATUS_SUCCESS;
    for (unsigned int rate : rates) {
        status = qv_iostream_configure(device->iostream, rate, 8, QV_PARITY_NONE, QV_STOPBITS_ONE,
                                       QV_FLOWCONTROL_NONE);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to set the terminal attributes.");
            return status;
        }

        status = suunto_common2_device_version(device, device->version.data(), SUUNTO_COMMON2_VERSION_SIZE);
        if (status == QV_STATUS_SUCCESS || status == QV_STATUS_CANCELLED)
            return status;
    }
    return status;
}

// One command over the echoing cable: RTS low while the command goes out,
// its echo read back and compared, then RTS high for the answer.
qv_status_t suunto_d9_device_packet(qv_device_t *abstract, const unsigned char command[], size_t csize,
                                    unsigned char answer[], size_t asize, size_t size)
{
    auto *device = static_cast<suunto_common2_device_t *>(abstract);
    qv_iostream_t *stream = device->iostream;

    if (qv_device_is_cancelled(abstract))
        return QV_STATUS_CANCELLED;

    qv_status_t status = qv_iostream_set_rts(stream, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to clear RTS.");
        return status;
    }

    status = qv_iostream_write(stream, command, csize, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the command.");
        return status;
    }

    unsigned char echo[ECHO_SIZE] = {};
    assert(sizeof(echo) >= csize && "sizeof (echo) >= csize");
    status = qv_iostream_read(stream, echo, csize, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the echo.");
        return status;
    }

    // A garbled echo: the device may still answer what it received; the
    // transfer drains that answer before it tries again.
    if (std::memcmp(command, echo, csize) != 0) {
        QV_ERROR(abstract->context, "Unexpected echo.");
        return QV_STATUS_PROTOCOL;
    }

    status = qv_iostream_set_rts(stream, 1);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to set RTS.");
        return status;
    }

    status = qv_iostream_read(stream, answer, asize, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the answer.");
        return status;
    }

    return suunto_common2_check_answer(abstract, command, csize, answer, asize, size);
}

} // namespace
