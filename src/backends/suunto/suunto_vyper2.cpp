/*
 * Opens a Vyper 2 family device and provides the one transport step that the common2 layer cannot:
 * the packet exchange over an RTS-switched half-duplex cable. Every other device operation in the
 * vtable is the common2 implementation, which reaches the cable through the packet slot. Opening
 * creates the timer, powers and configures the line, reads the version and picks the memory layout
 * from its first byte. Each packet raises RTS, writes the command, times the write and holds RTS
 * until the bytes have left the line, then drops RTS and reads the answer. The timer belongs to
 * the device and is freed on close.
 */
#include "backends/suunto/suunto_vyper2.h"

#include "core/context-private.h"
#include "core/device-private.h"
#include "core/timer.h"
#include "io/line_setup.h"
#include "backends/suunto/suunto_common2.h"

#include <memory>

namespace {

// Quiet time on the line before each command.
constexpr unsigned int DELAY_BEFORE_COMMAND_MS = 600;

// The line runs at 9600 baud with 10 bits a byte; RTS may only drop once
// the last byte has left, plus a small margin.
constexpr unsigned int BAUDRATE = 9600;
constexpr qv_usecs_t BITS_PER_BYTE = 10;
// Added to the computed transmit time so RTS drops only after the line has gone quiet, even if the
// timer or the sleep runs a little short.
constexpr qv_usecs_t TURNAROUND_MARGIN_US = 2000;

// Lets the unique_ptr below free the timer with qv_timer_free, whatever path releases it.
struct timer_deleter {
    void operator()(qv_timer_t *timer) const { qv_timer_free(timer); }
};

// The vtable's size entry is sizeof this struct, so the allocation also covers the timer member.
struct suunto_vyper2_device_t : suunto_common2_device_t {
    std::unique_ptr<qv_timer_t, timer_deleter> timer; // measures how long a write took
};

qv_status_t suunto_vyper2_device_packet(qv_device_t *abstract, const unsigned char command[], size_t csize,
                                        unsigned char answer[], size_t asize, size_t size);
qv_status_t suunto_vyper2_device_close(qv_device_t *abstract);

// Only close and packet are specific to this backend; the remaining operations go to the shared
// common2 code.
const suunto_common2_ops_t suunto_vyper2_device_vtable = {
    {
        sizeof(suunto_vyper2_device_t),
        QV_FAMILY_SUUNTO_VYPER2,
        suunto_common2_device_set_fingerprint, // set_fingerprint
        suunto_common2_device_read,            // read
        suunto_common2_device_write,           // write
        suunto_common2_device_dump,            // dump
        suunto_common2_device_foreach,         // foreach
        suunto_common2_device_timesync,        // timesync
        suunto_vyper2_device_close,            // close
    },
    suunto_vyper2_device_packet, // packet
};

// Assumes abstract was allocated with this backend's vtable, as every caller reached through that
// vtable is.
suunto_vyper2_device_t *vyper2(qv_device_t *abstract)
{
    return static_cast<suunto_vyper2_device_t *>(abstract);
}

} // namespace

qv_status_t suunto_vyper2_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    // Until release() at the end, the device stays owned by this pointer, so each early return
    // leaves *out null.
    qv_device_ptr<suunto_vyper2_device_t> device(
        qv_device_allocate<suunto_vyper2_device_t>(context, &suunto_vyper2_device_vtable.base));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    suunto_common2_device_init(device.get(), stream);

    // The timer stays in a raw pointer until creation succeeds, then moves into the device.
    qv_timer_t *timer = nullptr;
    qv_status_t status = qv_timer_new(&timer);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to create a high resolution timer.");
        return status;
    }
    device->timer.reset(timer);

    // DTR powers the interface; let it settle and drop whatever noise
    // powering it produced.
    static constexpr qv_line_change_t LINES[] = {{qv_modem_line_t::dtr, 1, "Failed to set the DTR line."}};
    const qv_line_setup_t setup = {.baudrate = BAUDRATE,
                                   .timeout_ms = 3000,
                                   .lines = LINES,
                                   .settle_ms = 100,
                                   .purge = QV_DIRECTION_ALL,
                                   .purge_message = "Failed to reset IO state."};
    status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // The version read talks to the device, so it has to follow the line setup and the timer
    // creation.
    status = suunto_common2_device_version(device.get(), device->version.data(), SUUNTO_COMMON2_VERSION_SIZE);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the version info.");
        return status;
    }

    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Version", device->version.data(), SUUNTO_COMMON2_VERSION_SIZE);

    // Only the HelO2 model code selects the HelO2 layout; any other first version byte gets the
    // Vyper 2 layout.
    device->layout =
        device->version[0] == SUUNTO_VYPER2_MODEL_HELO2 ? &suunto_helo2_layout : &suunto_vyper2_layout;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

qv_status_t suunto_vyper2_device_version(qv_device_t *device, unsigned char data[], unsigned int size)
{
    // Devices opened by another backend are refused here, before common2 casts them.
    if (!qv_device_isinstance(device, &suunto_vyper2_device_vtable.base))
        return QV_STATUS_INVALIDARGS;
    return suunto_common2_device_version(device, data, size);
}

qv_status_t suunto_vyper2_device_reset_maxdepth(qv_device_t *device)
{
    if (!qv_device_isinstance(device, &suunto_vyper2_device_vtable.base))
        return QV_STATUS_INVALIDARGS;
    return suunto_common2_device_reset_maxdepth(device);
}

namespace {

// Frees the timer only. The packet function needs the timer, so it must not run after close.
qv_status_t suunto_vyper2_device_close(qv_device_t *abstract)
{
    vyper2(abstract)->timer.reset();
    return QV_STATUS_SUCCESS;
}

// One command over the half-duplex cable: RTS high while the command goes
// out, low again once its last byte has left the line (the write may return
// while the bytes are still in the transmitter), then the answer.
qv_status_t suunto_vyper2_device_packet(qv_device_t *abstract, const unsigned char command[], size_t csize,
                                        unsigned char answer[], size_t asize, size_t size)
{
    suunto_vyper2_device_t *device = vyper2(abstract);
    qv_iostream_t *stream = device->iostream;

    // Cancellation is checked before the quiet delay, so a cancelled download does not wait the
    // extra 600 ms.
    if (qv_device_is_cancelled(abstract))
        return QV_STATUS_CANCELLED;

    qv_iostream_sleep(stream, DELAY_BEFORE_COMMAND_MS);

    qv_status_t status = qv_iostream_set_rts(stream, 1);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to set the RTS line.");
        return status;
    }

    // Both times start at zero, so a failed timer read still yields a defined elapsed value.
    qv_usecs_t begin = 0, end = 0;
    qv_timer_now(device->timer.get(), &begin);
    status = qv_iostream_write(stream, command, csize, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to send the command.");
        return status;
    }
    qv_timer_now(device->timer.get(), &end);

    // A 4-byte command needs 4*10*1000000/9600 = 4166 µs, plus 2000 gives 6166 µs. If the write
    // returned after 1000 µs, the sleep is (5166+999)/1000 = 6 ms. Rounding up keeps RTS from
    // dropping early.
    const qv_usecs_t expected = csize * BITS_PER_BYTE * 1000000 / BAUDRATE + TURNAROUND_MARGIN_US;
    // A timer that appears to run backwards counts as no time elapsed, so the full expected time
    // is waited.
    const qv_usecs_t elapsed = end >= begin ? end - begin : 0;
    if (elapsed < expected)
        qv_iostream_sleep(stream, static_cast<unsigned int>((expected - elapsed + 999) / 1000));

    status = qv_iostream_set_rts(stream, 0);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to set the RTS line.");
        return status;
    }

    // RTS is already low here, so the device's answer can come back over the shared line.
    status = qv_iostream_read(stream, answer, asize, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to receive the answer.");
        return status;
    }

    // Because common2 receives both command and answer, it can check the reply against the request
    // it answers.
    return suunto_common2_check_answer(abstract, command, csize, answer, asize, size);
}

} // namespace
