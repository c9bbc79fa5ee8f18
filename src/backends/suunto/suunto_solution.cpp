#include "backends/suunto/suunto_solution.h"

#include <libquivelmarine/buffer.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "core/ringbuffer.h"
#include "io/line_setup.h"

#include <array>
#include <memory>

namespace {

// The handshake's bytes (host and device).
constexpr unsigned char CMD_WAKEUP = 0xFF;           // host: wake the device
constexpr unsigned char ANS_READY = 0x3F;            // device: ready (also the final byte)
constexpr unsigned char CMD_READ[] = {0x4D, 0x01, 0x01}; // host: start the memory read
constexpr unsigned char ANS_BYTE = 0x01;             // device: "address, value" follows
constexpr unsigned char CMD_NEXT = 0x0D;             // host: byte taken, send the next
constexpr unsigned char ANS_END[] = {0x02, 0x00, 0x80}; // device: all bytes sent
constexpr unsigned char CMD_END = 0x80;              // host: acknowledge the end
constexpr unsigned char CMD_CLOSE = 0x20;            // host: close the session

constexpr unsigned char END_OF_DIVE = 0x80;
constexpr unsigned char END_OF_PROFILE = 0x82;

constexpr unsigned int RB_SIZE = SUUNTO_SOLUTION_RB_END - SUUNTO_SOLUTION_RB_BEGIN;

struct suunto_solution_device_t : qv_device_t {
    qv_iostream_t *iostream = nullptr; // not owned
};

qv_status_t suunto_solution_device_dump(qv_device_t *abstract, qv_buffer_t *buffer);
qv_status_t suunto_solution_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);

const qv_device_vtable_t suunto_solution_device_vtable = {
    sizeof(suunto_solution_device_t),
    QV_FAMILY_SUUNTO_SOLUTION,
    nullptr,                        // set_fingerprint
    nullptr,                        // read
    nullptr,                        // write
    suunto_solution_device_dump,    // dump
    suunto_solution_device_foreach, // foreach
    nullptr,                        // timesync
    nullptr,                        // close
};

suunto_solution_device_t *solution(qv_device_t *abstract)
{
    return static_cast<suunto_solution_device_t *>(abstract);
}

qv_status_t send(suunto_solution_device_t *device, const unsigned char *data, size_t size);
qv_status_t receive(suunto_solution_device_t *device, unsigned char *data, size_t size);
void expect(suunto_solution_device_t *device, const unsigned char *answer, const unsigned char *expected,
            size_t size);

} // namespace

qv_status_t suunto_solution_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    *out = nullptr;

    qv_device_ptr<suunto_solution_device_t> device(
        qv_device_allocate<suunto_solution_device_t>(context, &suunto_solution_device_vtable));
    if (device == nullptr)
        return QV_STATUS_NOMEMORY;

    device->iostream = stream;

    // 1200 baud, 8 data bits, no parity, two stop bits.
    static constexpr qv_line_change_t LINES[] = {{qv_modem_line_t::rts, 0, "Failed to set the DTR/RTS line."}};
    const qv_line_setup_t setup = {
        .baudrate = 1200, .stopbits = QV_STOPBITS_TWO, .timeout_ms = 1000, .lines = LINES};
    const qv_status_t status = QV_LINE_SETUP(context, stream, setup);
    if (status != QV_STATUS_SUCCESS)
        return status;

    *out = device.release();
    return QV_STATUS_SUCCESS;
}

namespace {

// The whole memory, one byte per handshake: the device offers each byte
// with its address, the host asks for it by address, takes it and asks for
// the next. A device that strays from the expected bytes is only warned
// about: the dump goes on with what it sends.
qv_status_t suunto_solution_device_dump(qv_device_t *abstract, qv_buffer_t *buffer)
{
    suunto_solution_device_t *device = solution(abstract);

    if (!qv_buffer_resize(buffer, SUUNTO_SOLUTION_MEMORY_SIZE)) {
        QV_ERROR(abstract->context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }
    unsigned char *data = qv_buffer_get_data(buffer);

    qv_event_progress_t progress = {0, SUUNTO_SOLUTION_MEMORY_SIZE + 1};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_status_t status = qv_iostream_set_dtr(device->iostream, 1);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to set the DTR line.");
        return status;
    }

    const unsigned char ready[] = {ANS_READY};
    unsigned char answer[3] = {};

    // Wake the device up.
    if ((status = send(device, &CMD_WAKEUP, 1)) != QV_STATUS_SUCCESS ||
        (status = receive(device, answer, 1)) != QV_STATUS_SUCCESS)
        return status;
    expect(device, answer, ready, 1);

    // Start the read; address 0 is not sent.
    if ((status = send(device, CMD_READ, sizeof(CMD_READ))) != QV_STATUS_SUCCESS)
        return status;
    progress.current += 1;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    data[0] = 0;

    for (unsigned int address = 1; address < SUUNTO_SOLUTION_MEMORY_SIZE; ++address) {
        if (qv_device_is_cancelled(abstract))
            return QV_STATUS_CANCELLED;

        // The device offers the byte at address.
        if ((status = receive(device, answer, 3)) != QV_STATUS_SUCCESS)
            return status;
        const unsigned char offer[3] = {ANS_BYTE, static_cast<unsigned char>(address), answer[2]};
        expect(device, answer, offer, 2);

        // Asked for by its address, it sends the byte again.
        const unsigned char request = static_cast<unsigned char>(address);
        if ((status = send(device, &request, 1)) != QV_STATUS_SUCCESS ||
            (status = receive(device, data + address, 1)) != QV_STATUS_SUCCESS)
            return status;
        expect(device, data + address, offer + 2, 1);

        if ((status = send(device, &CMD_NEXT, 1)) != QV_STATUS_SUCCESS)
            return status;

        progress.current += 1;
        qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    }

    // The device signs off; the host acknowledges and closes the session.
    if ((status = receive(device, answer, 3)) != QV_STATUS_SUCCESS)
        return status;
    expect(device, answer, ANS_END, 3);

    const unsigned char end[] = {CMD_END};
    if ((status = send(device, &CMD_END, 1)) != QV_STATUS_SUCCESS ||
        (status = receive(device, answer, 1)) != QV_STATUS_SUCCESS)
        return status;
    expect(device, answer, end, 1);

    if ((status = send(device, &CMD_CLOSE, 1)) != QV_STATUS_SUCCESS ||
        (status = receive(device, answer, 1)) != QV_STATUS_SUCCESS)
        return status;
    expect(device, answer, ready, 1);

    progress.current += 1;
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_event_devinfo_t devinfo = {};
    devinfo.model = 0;
    devinfo.firmware = 0;
    devinfo.serial = qv_array_bcd2dec(data + SUUNTO_SOLUTION_SERIAL_ADDRESS, 3);
    qv_device_event(abstract, QV_EVENT_DEVINFO, &devinfo);

    return QV_STATUS_SUCCESS;
}

// Walks the ring forward from the end of the profile: the newest dive's
// bytes come first, last byte first. Each byte is put into the work buffer
// from its end backwards, so that the bytes of a dive come out in forward
// order; a dive is complete where the end-of-dive marker of the next older
// dive lies two bytes further on.
qv_status_t suunto_solution_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    qv_buffer_ptr buffer(qv_buffer_new(SUUNTO_SOLUTION_MEMORY_SIZE));
    if (buffer == nullptr) {
        QV_ERROR(abstract->context, "Failed to allocate memory.");
        return QV_STATUS_NOMEMORY;
    }

    qv_status_t status = suunto_solution_device_dump(abstract, buffer.get());
    if (status != QV_STATUS_SUCCESS)
        return status;

    const unsigned char *data = qv_buffer_get_data(buffer.get());
    if (qv_buffer_get_size(buffer.get()) != SUUNTO_SOLUTION_MEMORY_SIZE) {
        QV_ERROR(abstract->context, "Unexpected memory size.");
        return QV_STATUS_DATAFORMAT;
    }

    const unsigned int eop = data[SUUNTO_SOLUTION_EOP_ADDRESS];
    if (eop < SUUNTO_SOLUTION_RB_BEGIN || data[eop] != END_OF_PROFILE) {
        QV_ERROR(abstract->context, "Invalid ringbuffer pointer detected (0x%02x).", eop);
        return QV_STATUS_DATAFORMAT;
    }

    std::array<unsigned char, RB_SIZE> work{};
    unsigned int placed = 0;
    unsigned int current = eop;
    unsigned int previous = eop;
    for (unsigned int i = 0; i < RB_SIZE; ++i) {
        current = qv_ringbuffer_increment(current, 1, SUUNTO_SOLUTION_RB_BEGIN, SUUNTO_SOLUTION_RB_END);
        if (data[current] == END_OF_PROFILE)
            return QV_STATUS_SUCCESS;

        placed++;
        work[RB_SIZE - placed] = data[current];

        const unsigned int marker =
            qv_ringbuffer_increment(current, 2, SUUNTO_SOLUTION_RB_BEGIN, SUUNTO_SOLUTION_RB_END);
        if (data[marker] != END_OF_DIVE)
            continue;

        const unsigned int length = qv_ringbuffer_distance(previous, current, QV_RINGBUFFER_EMPTY,
                                                           SUUNTO_SOLUTION_RB_BEGIN, SUUNTO_SOLUTION_RB_END);
        // The dive's bytes are the last length bytes placed (the device has
        // neither a clock in its dives nor a fingerprint).
        if (!callback(work.data() + RB_SIZE - placed, length, nullptr, 0, userdata))
            return QV_STATUS_SUCCESS;

        previous = current;
    }

    QV_ERROR(abstract->context, "No end of profile marker found.");
    return QV_STATUS_DATAFORMAT;
}

qv_status_t send(suunto_solution_device_t *device, const unsigned char *data, size_t size)
{
    qv_status_t status = qv_iostream_write(device->iostream, data, size, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to send the command.");
    return status;
}

qv_status_t receive(suunto_solution_device_t *device, unsigned char *data, size_t size)
{
    qv_status_t status = qv_iostream_read(device->iostream, data, size, nullptr);
    if (status != QV_STATUS_SUCCESS)
        QV_ERROR(device->context, "Failed to receive the answer.");
    return status;
}

void expect(suunto_solution_device_t *device, const unsigned char *answer, const unsigned char *expected,
            size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (answer[i] != expected[i]) {
            QV_WARNING(device->context, "Unexpected answer byte.");
            return;
        }
    }
}

} // namespace
