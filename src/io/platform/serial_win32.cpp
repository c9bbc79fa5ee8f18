// The serial port transport on Windows COM ports: a qv_iostream_t on a port
// opened for overlapped I/O, line settings through the DCB, read timeouts
// through COMMTIMEOUTS, the wait for received data through WaitCommEvent,
// and the port list from the registry's serial device map.
#include "io/platform/serial_win32.h"

#include "core/context-private.h"
#include "core/iterator-private.h"
#include "core/operation.h"
#include "io/iostream-private.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// A port handed out by the enumeration.
struct qv_serial_device_t {
    char name[256];
};

namespace {

using qv_clock = std::chrono::steady_clock;

// The Windows device namespace prefix of port names.
constexpr std::string_view device_prefix = "\\\\.\\";

// The longest path CreateFileA takes without the long-path form.
constexpr size_t max_path_length = 259;

// The shortest pause before the wait for received data starts again after
// the driver ended it without an event.
constexpr DWORD rewait_pause_ms = 10;

struct qv_serial_t final : qv_iostream_t {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB saved_dcb{};                  // the line settings found at open
    COMMTIMEOUTS saved_timeouts{};    // the timeouts found at open
    bool saved = false;               // both of them were read
    HANDLE io_event = nullptr;        // reads and writes
    HANDLE wait_event = nullptr;      // the wait for received data
    OVERLAPPED wait_overlapped{};     // the wait for received data, while pending
    DWORD wait_mask = 0;              // the events the wait reports
    bool wait_pending = false;        // a wait started by a poll is still running
    int timeout = -1;                 // milliseconds, negative: without limit
    bool warned_no_modem = false;

    qv_serial_t() = default;
    qv_serial_t(const qv_serial_t &) = delete;
    qv_serial_t &operator=(const qv_serial_t &) = delete;

    // Ends a wait for received data that is still running, and returns once
    // the system no longer uses its record.
    void end_wait() noexcept
    {
        if (!wait_pending)
            return;
        CancelIoEx(handle, &wait_overlapped);
        DWORD ignored = 0;
        if (!GetOverlappedResult(handle, &wait_overlapped, &ignored, TRUE) && GetLastError() == ERROR_IO_INCOMPLETE) {
            // A late signal of the event ended the wait for the result early.
            while (!HasOverlappedIoCompleted(&wait_overlapped))
                Sleep(1);
        }
        wait_pending = false;
    }

    // Releases the port of an open that failed half-way (close releases it
    // itself and leaves the handles empty).
    ~qv_serial_t() override
    {
        if (handle != INVALID_HANDLE_VALUE) {
            end_wait();
            if (saved)
                SetCommTimeouts(handle, &saved_timeouts);
            CloseHandle(handle);
        }
        if (io_event != nullptr)
            CloseHandle(io_event);
        if (wait_event != nullptr)
            CloseHandle(wait_event);
    }
};

qv_status_t qv_serial_set_timeout(qv_iostream_t *iostream, int timeout);
qv_status_t qv_serial_set_break(qv_iostream_t *iostream, unsigned int value);
qv_status_t qv_serial_set_dtr(qv_iostream_t *iostream, unsigned int value);
qv_status_t qv_serial_set_rts(qv_iostream_t *iostream, unsigned int value);
qv_status_t qv_serial_get_lines(qv_iostream_t *iostream, unsigned int *value);
qv_status_t qv_serial_get_available(qv_iostream_t *iostream, size_t *value);
qv_status_t qv_serial_configure(qv_iostream_t *iostream, unsigned int baudrate, unsigned int databits,
                                qv_parity_t parity, qv_stopbits_t stopbits, qv_flowcontrol_t flowcontrol);
qv_status_t qv_serial_poll(qv_iostream_t *iostream, int timeout);
qv_status_t qv_serial_read(qv_iostream_t *iostream, void *data, size_t size, size_t *actual);
qv_status_t qv_serial_write(qv_iostream_t *iostream, const void *data, size_t size, size_t *actual);
qv_status_t qv_serial_ioctl(qv_iostream_t *iostream, unsigned int request, void *data, size_t size);
qv_status_t qv_serial_flush(qv_iostream_t *iostream);
qv_status_t qv_serial_purge(qv_iostream_t *iostream, qv_direction_t direction);
qv_status_t qv_serial_sleep(qv_iostream_t *iostream, unsigned int milliseconds);
qv_status_t qv_serial_close(qv_iostream_t *iostream);

const qv_iostream_vtable_t qv_serial_vtable = {
    sizeof(qv_serial_t),
    qv_serial_set_timeout,
    qv_serial_set_break,
    qv_serial_set_dtr,
    qv_serial_set_rts,
    qv_serial_get_lines,
    qv_serial_get_available,
    qv_serial_configure,
    qv_serial_poll,
    qv_serial_read,
    qv_serial_write,
    qv_serial_ioctl,
    qv_serial_flush,
    qv_serial_purge,
    qv_serial_sleep,
    qv_serial_close,
};

// Logs the system's text for errcode at ERROR, on behalf of the calling
// operation, and maps it to a status.
qv_status_t serial_syserror(qv_context_t *context, const char *file, unsigned int line, const char *function,
                            DWORD errcode)
{
    qv_context_syserror(context, QV_LOGLEVEL_ERROR, file, line, function, static_cast<int>(errcode));
    return qv_serial_status_from_error(errcode);
}

#define QV_SERIAL_SYSERROR(context, errcode) serial_syserror((context), __FILE__, __LINE__, __func__, (errcode))

qv_serial_t *serial_cast(qv_iostream_t *iostream)
{
    return static_cast<qv_serial_t *>(iostream);
}

// Milliseconds left until deadline, rounded up so that a wait never ends
// before it; 0 once it has passed.
DWORD remaining_ms(qv_clock::time_point deadline)
{
    auto left = deadline - qv_clock::now();
    if (left <= qv_clock::duration::zero())
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// Whether a failed line-control call means that the port has no modem
// control lines (virtual ports, terminals emulated by the system) rather
// than a fault.
bool no_modem_lines(DWORD errcode)
{
    return errcode == ERROR_NOT_SUPPORTED || errcode == ERROR_INVALID_FUNCTION;
}

// Whether an overlapped transfer ended with the error of an expired timeout
// (some drivers report it so instead of a short count).
bool timed_out(DWORD errcode)
{
    return errcode == ERROR_TIMEOUT || errcode == ERROR_SEM_TIMEOUT;
}

// Checks the result ok of a line-control call that was just made. Returns 0
// when it was done, or the system's error code. A port without
// modem-control lines counts as done: that is reported once per stream, and
// *absent becomes true.
DWORD modem_result(qv_serial_t *serial, BOOL ok, bool *absent)
{
    *absent = false;
    if (ok)
        return 0;

    DWORD errcode = GetLastError();
    if (no_modem_lines(errcode)) {
        if (!serial->warned_no_modem) {
            QV_WARNING(serial->context,
                       "The port has no modem control lines: DTR, RTS and break have no effect.");
            serial->warned_no_modem = true;
        }
        *absent = true;
        return 0;
    }
    return errcode;
}

// Waits for the end of the overlapped operation ov on the port and stores
// the number of bytes it transferred. While an operation with a cancel
// check runs on the thread (and cancellable is true), the wait goes in
// slices and asks the check after each one; a yes cancels the operation,
// waits until the system has let go of it (its buffer belongs to the
// caller), and sets *cancelled. Returns 0, or the error code the operation
// ended with.
DWORD finish_overlapped(HANDLE handle, OVERLAPPED *ov, bool cancellable, DWORD *transferred, bool *cancelled)
{
    *cancelled = false;
    *transferred = 0;

    DWORD wait_error = 0;
    if (cancellable) {
        for (;;) {
            DWORD rc = WaitForSingleObject(ov->hEvent, QV_OPERATION_SLICE_MS);
            if (rc == WAIT_OBJECT_0)
                break;
            if (rc == WAIT_TIMEOUT) {
                if (!qv_operation_cancelled())
                    continue;
                *cancelled = true;
                CancelIoEx(handle, ov);
                break;
            }
            // The event cannot be waited for: the operation is given up, and
            // the record is kept until the system is done with it.
            wait_error = GetLastError();
            CancelIoEx(handle, ov);
            while (!HasOverlappedIoCompleted(ov))
                Sleep(1);
            *transferred = static_cast<DWORD>(ov->InternalHigh);
            return wait_error != 0 ? wait_error : ERROR_GEN_FAILURE;
        }
    }

    if (GetOverlappedResult(handle, ov, transferred, TRUE))
        return 0;
    DWORD errcode = GetLastError();
    if (*cancelled && errcode == ERROR_OPERATION_ABORTED)
        return 0;
    return errcode != 0 ? errcode : ERROR_GEN_FAILURE;
}

qv_status_t qv_serial_set_timeout(qv_iostream_t *iostream, int timeout)
{
    qv_serial_t *serial = serial_cast(iostream);

    COMMTIMEOUTS timeouts{};
    if (!GetCommTimeouts(serial->handle, &timeouts))
        return QV_SERIAL_SYSERROR(serial->context, GetLastError());

    // Negative: wait until every requested byte arrived; 0: return at once
    // with what is buffered; positive: bound the whole read. Writes never
    // time out.
    timeouts.ReadIntervalTimeout = timeout == 0 ? MAXDWORD : 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = timeout > 0 ? static_cast<DWORD>(timeout) : 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(serial->handle, &timeouts))
        return QV_SERIAL_SYSERROR(serial->context, GetLastError());

    serial->timeout = timeout;
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_serial_set_break(qv_iostream_t *iostream, unsigned int value)
{
    qv_serial_t *serial = serial_cast(iostream);

    bool absent = false;
    BOOL ok = value ? SetCommBreak(serial->handle) : ClearCommBreak(serial->handle);
    DWORD errcode = modem_result(serial, ok, &absent);
    if (errcode != 0)
        return QV_SERIAL_SYSERROR(serial->context, errcode);
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_serial_set_dtr(qv_iostream_t *iostream, unsigned int value)
{
    qv_serial_t *serial = serial_cast(iostream);

    bool absent = false;
    DWORD errcode = modem_result(serial, EscapeCommFunction(serial->handle, value ? SETDTR : CLRDTR), &absent);
    if (errcode != 0)
        return QV_SERIAL_SYSERROR(serial->context, errcode);
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_serial_set_rts(qv_iostream_t *iostream, unsigned int value)
{
    qv_serial_t *serial = serial_cast(iostream);

    bool absent = false;
    DWORD errcode = modem_result(serial, EscapeCommFunction(serial->handle, value ? SETRTS : CLRRTS), &absent);
    if (errcode != 0)
        return QV_SERIAL_SYSERROR(serial->context, errcode);
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_serial_get_lines(qv_iostream_t *iostream, unsigned int *value)
{
    qv_serial_t *serial = serial_cast(iostream);

    DWORD status = 0;
    bool absent = false;
    DWORD errcode = modem_result(serial, GetCommModemStatus(serial->handle, &status), &absent);
    if (errcode != 0)
        return QV_SERIAL_SYSERROR(serial->context, errcode);
    if (absent)
        status = 0;

    unsigned int lines = 0;
    if (status & MS_RLSD_ON)
        lines |= QV_LINE_CD;
    if (status & MS_CTS_ON)
        lines |= QV_LINE_CTS;
    if (status & MS_DSR_ON)
        lines |= QV_LINE_DSR;
    if (status & MS_RING_ON)
        lines |= QV_LINE_RNG;

    *value = lines;
    return QV_STATUS_SUCCESS;
}

// The number of bytes in the port's input queue. Returns 0 or the error code.
DWORD input_queue(qv_serial_t *serial, DWORD *count)
{
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(serial->handle, &errors, &stat))
        return GetLastError();
    *count = stat.cbInQue;
    return 0;
}

qv_status_t qv_serial_get_available(qv_iostream_t *iostream, size_t *value)
{
    qv_serial_t *serial = serial_cast(iostream);

    DWORD count = 0;
    DWORD errcode = input_queue(serial, &count);
    if (errcode != 0)
        return QV_SERIAL_SYSERROR(serial->context, errcode);

    *value = count;
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_serial_configure(qv_iostream_t *iostream, unsigned int baudrate, unsigned int databits,
                                qv_parity_t parity, qv_stopbits_t stopbits, qv_flowcontrol_t flowcontrol)
{
    qv_serial_t *serial = serial_cast(iostream);

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(serial->handle, &dcb))
        return QV_SERIAL_SYSERROR(serial->context, GetLastError());

    // Every value is checked before the port is changed.
    if (baudrate == 0)
        return QV_STATUS_INVALIDARGS;
    if (databits < 5 || databits > 8)
        return QV_STATUS_INVALIDARGS;

    // Binary transfer of every byte as it arrives: no end-of-file
    // character, no null stripping, no replacement of bytes with a parity
    // error, no bytes ignored while DSR is off, and no transfer stopped by a
    // line error until it is cleared.
    dcb.fBinary = TRUE;
    dcb.fAbortOnError = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.BaudRate = baudrate;
    dcb.ByteSize = static_cast<BYTE>(databits);

    switch (parity) {
    case QV_PARITY_NONE:
        dcb.Parity = NOPARITY;
        break;
    case QV_PARITY_ODD:
        dcb.Parity = ODDPARITY;
        break;
    case QV_PARITY_EVEN:
        dcb.Parity = EVENPARITY;
        break;
    case QV_PARITY_MARK:
        dcb.Parity = MARKPARITY;
        break;
    case QV_PARITY_SPACE:
        dcb.Parity = SPACEPARITY;
        break;
    default:
        return QV_STATUS_INVALIDARGS;
    }
    dcb.fParity = parity != QV_PARITY_NONE;

    switch (stopbits) {
    case QV_STOPBITS_ONE:
        dcb.StopBits = ONESTOPBIT;
        break;
    case QV_STOPBITS_ONEPOINTFIVE:
        dcb.StopBits = ONE5STOPBITS;
        break;
    case QV_STOPBITS_TWO:
        dcb.StopBits = TWOSTOPBITS;
        break;
    default:
        return QV_STATUS_INVALIDARGS;
    }

    // Without hardware flow control both output lines are raised, as a
    // port that is not handshaking has them.
    switch (flowcontrol) {
    case QV_FLOWCONTROL_NONE:
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        break;
    case QV_FLOWCONTROL_HARDWARE:
        dcb.fOutxCtsFlow = TRUE;
        dcb.fOutxDsrFlow = TRUE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        break;
    case QV_FLOWCONTROL_SOFTWARE:
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fOutX = TRUE;
        dcb.fInX = TRUE;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        break;
    default:
        return QV_STATUS_INVALIDARGS;
    }

    if (!SetCommState(serial->handle, &dcb))
        return QV_SERIAL_SYSERROR(serial->context, GetLastError());
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_serial_poll(qv_iostream_t *iostream, int timeout)
{
    qv_serial_t *serial = serial_cast(iostream);

    const auto deadline = qv_clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
    // The cancel check is asked at most once per slice of the wait, also
    // when the driver ends its waits early.
    const bool cancellable = timeout != 0 && qv_operation_cancellable();
    auto next_check = qv_clock::now() + std::chrono::milliseconds(QV_OPERATION_SLICE_MS);

    for (;;) {
        DWORD queued = 0;
        DWORD errcode = input_queue(serial, &queued);
        if (errcode != 0)
            return QV_SERIAL_SYSERROR(serial->context, errcode);
        if (queued > 0)
            return QV_STATUS_SUCCESS;

        if (!serial->wait_pending) {
            std::memset(&serial->wait_overlapped, 0, sizeof(serial->wait_overlapped));
            serial->wait_overlapped.hEvent = serial->wait_event;
            serial->wait_mask = 0;
            ResetEvent(serial->wait_event);
            if (WaitCommEvent(serial->handle, &serial->wait_mask, &serial->wait_overlapped))
                continue; // an event is there already: look at the queue again
            errcode = GetLastError();
            if (errcode != ERROR_IO_PENDING)
                return QV_SERIAL_SYSERROR(serial->context, errcode);
            serial->wait_pending = true;
        }

        // The wait goes in slices, also when it cannot be cancelled: after
        // each one the queue is looked at again, so that data is seen even
        // where an emulated port's wait fails to signal it.
        DWORD wait = timeout < 0 ? INFINITE : (timeout == 0 ? 0 : remaining_ms(deadline));
        if (wait == INFINITE || wait > QV_OPERATION_SLICE_MS)
            wait = QV_OPERATION_SLICE_MS;

        DWORD rc = WaitForSingleObject(serial->wait_event, wait);
        if (rc == WAIT_TIMEOUT) {
            if (cancellable) {
                next_check = qv_clock::now() + std::chrono::milliseconds(QV_OPERATION_SLICE_MS);
                if (qv_operation_cancelled())
                    return QV_STATUS_CANCELLED; // the wait stays pending for the next poll
            }
            if (timeout < 0 || (timeout > 0 && remaining_ms(deadline) > 0))
                continue;
            return QV_STATUS_TIMEOUT; // the wait stays pending for the next poll
        }
        if (rc != WAIT_OBJECT_0)
            return QV_SERIAL_SYSERROR(serial->context, GetLastError());

        DWORD ignored = 0;
        BOOL ok = GetOverlappedResult(serial->handle, &serial->wait_overlapped, &ignored, FALSE);
        errcode = ok ? 0 : GetLastError();
        if (errcode == ERROR_IO_INCOMPLETE) {
            // The event is set while the wait still runs. Emulated ports
            // may set it just before they store the wait's result, or late,
            // for a wait that has already ended: give the result a moment
            // to arrive, and otherwise clear the event and wait on (a wait
            // that ends in between signals again).
            for (DWORD i = 0; i < rewait_pause_ms && !HasOverlappedIoCompleted(&serial->wait_overlapped); i++)
                Sleep(1);
            if (!HasOverlappedIoCompleted(&serial->wait_overlapped)) {
                ResetEvent(serial->wait_event);
                if (HasOverlappedIoCompleted(&serial->wait_overlapped))
                    SetEvent(serial->wait_event);
            }
            if (cancellable && qv_clock::now() >= next_check) {
                next_check = qv_clock::now() + std::chrono::milliseconds(QV_OPERATION_SLICE_MS);
                if (qv_operation_cancelled())
                    return QV_STATUS_CANCELLED; // the wait stays pending for the next poll
            }
            if (timeout >= 0 && remaining_ms(deadline) == 0)
                return QV_STATUS_TIMEOUT;
            continue;
        }
        serial->wait_pending = false;
        if (errcode == ERROR_OPERATION_ABORTED) {
            // The driver ended the wait without an event (some drivers and
            // emulated ports cannot watch the line for long): look at the
            // queue again after a short pause, within the time and the
            // cancel checks of this poll.
            if (cancellable && qv_clock::now() >= next_check) {
                next_check = qv_clock::now() + std::chrono::milliseconds(QV_OPERATION_SLICE_MS);
                if (qv_operation_cancelled())
                    return QV_STATUS_CANCELLED;
            }
            DWORD pause = timeout < 0 ? rewait_pause_ms : std::min(rewait_pause_ms, remaining_ms(deadline));
            if (pause > 0)
                Sleep(pause);
            if (timeout >= 0 && remaining_ms(deadline) == 0) {
                if (input_queue(serial, &queued) == 0 && queued > 0)
                    return QV_STATUS_SUCCESS;
                return QV_STATUS_TIMEOUT;
            }
            continue;
        }
        if (errcode != 0)
            return QV_SERIAL_SYSERROR(serial->context, errcode);
    }
}

qv_status_t qv_serial_read(qv_iostream_t *iostream, void *data, size_t size, size_t *actual)
{
    qv_serial_t *serial = serial_cast(iostream);
    unsigned char *buffer = static_cast<unsigned char *>(data);

    const bool cancellable = serial->timeout != 0 && qv_operation_cancellable();

    // A wait that a poll left running is ended first: emulated ports do not
    // always let a read through beside it.
    serial->end_wait();

    qv_status_t status = QV_STATUS_SUCCESS;
    size_t nbytes = 0;
    while (nbytes < size) {
        DWORD wanted = static_cast<DWORD>(std::min<size_t>(size - nbytes, MAXDWORD));

        // Without a timeout only what is buffered is read: a read that found
        // nothing would otherwise wait on some drivers.
        if (serial->timeout == 0) {
            DWORD queued = 0;
            DWORD errcode = input_queue(serial, &queued);
            if (errcode != 0) {
                status = QV_SERIAL_SYSERROR(serial->context, errcode);
                break;
            }
            if (queued == 0) {
                status = QV_STATUS_TIMEOUT;
                break;
            }
            wanted = std::min(wanted, queued);
        }

        OVERLAPPED ov{};
        ov.hEvent = serial->io_event;
        DWORD transferred = 0;
        DWORD errcode = 0;
        bool cancelled = false;
        if (!ReadFile(serial->handle, buffer + nbytes, wanted, nullptr, &ov)) {
            errcode = GetLastError();
            if (errcode != ERROR_IO_PENDING) {
                status = QV_SERIAL_SYSERROR(serial->context, errcode);
                break;
            }
        }
        errcode = finish_overlapped(serial->handle, &ov, cancellable, &transferred, &cancelled);
        nbytes += transferred;
        if (cancelled) {
            status = QV_STATUS_CANCELLED;
            break;
        }
        if (timed_out(errcode)) {
            // Some drivers end a read whose timeout expired with an error
            // instead of a short count.
            status = QV_STATUS_TIMEOUT;
            break;
        }
        if (errcode != 0) {
            status = QV_SERIAL_SYSERROR(serial->context, errcode);
            break;
        }
        if (transferred < wanted || serial->timeout == 0) {
            // The read timeout expired (or only the buffered bytes were
            // asked for).
            if (nbytes < size)
                status = QV_STATUS_TIMEOUT;
            break;
        }
    }

    *actual = nbytes;
    return status;
}

qv_status_t qv_serial_write(qv_iostream_t *iostream, const void *data, size_t size, size_t *actual)
{
    qv_serial_t *serial = serial_cast(iostream);
    const unsigned char *buffer = static_cast<const unsigned char *>(data);

    const bool cancellable = qv_operation_cancellable();

    qv_status_t status = QV_STATUS_SUCCESS;
    size_t nbytes = 0;
    while (nbytes < size) {
        DWORD wanted = static_cast<DWORD>(std::min<size_t>(size - nbytes, MAXDWORD));

        OVERLAPPED ov{};
        ov.hEvent = serial->io_event;
        DWORD transferred = 0;
        bool cancelled = false;
        if (!WriteFile(serial->handle, buffer + nbytes, wanted, nullptr, &ov)) {
            DWORD errcode = GetLastError();
            if (errcode != ERROR_IO_PENDING) {
                status = QV_SERIAL_SYSERROR(serial->context, errcode);
                break;
            }
        }
        DWORD errcode = finish_overlapped(serial->handle, &ov, cancellable, &transferred, &cancelled);
        nbytes += transferred;
        if (cancelled) {
            status = QV_STATUS_CANCELLED;
            break;
        }
        if (timed_out(errcode)) {
            status = QV_STATUS_TIMEOUT;
            break;
        }
        if (errcode != 0) {
            status = QV_SERIAL_SYSERROR(serial->context, errcode);
            break;
        }
        if (transferred < wanted) {
            status = QV_STATUS_TIMEOUT;
            break;
        }
    }

    *actual = nbytes;
    return status;
}

qv_status_t qv_serial_ioctl(qv_iostream_t *iostream, unsigned int request, void *data, size_t size)
{
    if (request == QV_SERIAL_IOCTL_NOOP)
        return QV_STATUS_SUCCESS;
    return QV_STATUS_UNSUPPORTED;
}

qv_status_t qv_serial_flush(qv_iostream_t *iostream)
{
    qv_serial_t *serial = serial_cast(iostream);

    if (!FlushFileBuffers(serial->handle))
        return QV_SERIAL_SYSERROR(serial->context, GetLastError());
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_serial_purge(qv_iostream_t *iostream, qv_direction_t direction)
{
    qv_serial_t *serial = serial_cast(iostream);

    DWORD flags = 0;
    switch (direction) {
    case QV_DIRECTION_INPUT:
        flags = PURGE_RXABORT | PURGE_RXCLEAR;
        break;
    case QV_DIRECTION_OUTPUT:
        flags = PURGE_TXABORT | PURGE_TXCLEAR;
        break;
    case QV_DIRECTION_ALL:
        flags = PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR;
        break;
    default:
        return QV_STATUS_INVALIDARGS;
    }

    if (!PurgeComm(serial->handle, flags))
        return QV_SERIAL_SYSERROR(serial->context, GetLastError());
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_serial_sleep(qv_iostream_t *iostream, unsigned int milliseconds)
{
    // A pause of a cancelled operation ends early.
    qv_status_t status = qv_operation_sleep(milliseconds);
    if (status != QV_STATUS_SUCCESS && status != QV_STATUS_CANCELLED)
        QV_ERROR(iostream->context, "Failed to sleep.");
    return status;
}

qv_status_t qv_serial_close(qv_iostream_t *iostream)
{
    qv_serial_t *serial = serial_cast(iostream);
    qv_status_t status = QV_STATUS_SUCCESS;

    // No more events: this also ends a wait for received data that a poll
    // left pending, which must be over before its record goes away.
    if (!SetCommMask(serial->handle, 0))
        qv_status_set_error(&status, QV_SERIAL_SYSERROR(serial->context, GetLastError()));
    serial->end_wait();

    if (serial->saved) {
        if (!SetCommState(serial->handle, &serial->saved_dcb))
            qv_status_set_error(&status, QV_SERIAL_SYSERROR(serial->context, GetLastError()));
        if (!SetCommTimeouts(serial->handle, &serial->saved_timeouts))
            qv_status_set_error(&status, QV_SERIAL_SYSERROR(serial->context, GetLastError()));
    }

    // The handles are released even when closing reports an error.
    HANDLE handle = serial->handle;
    serial->handle = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle))
        qv_status_set_error(&status, QV_SERIAL_SYSERROR(serial->context, GetLastError()));

    CloseHandle(serial->io_event);
    serial->io_event = nullptr;
    CloseHandle(serial->wait_event);
    serial->wait_event = nullptr;

    return status;
}

// Serial port enumeration.

struct qv_serial_iterator_t final : qv_iterator_t {
    const qv_descriptor_t *descriptor = nullptr;
    std::vector<std::string> ports; // port names, in natural order
    size_t index = 0;
};

qv_status_t qv_serial_iterator_next(qv_iterator_t *iterator, void *item);

const qv_iterator_vtable_t qv_serial_iterator_vtable = {
    sizeof(qv_serial_iterator_t),
    qv_serial_iterator_next,
    nullptr,
};

// Closes a registry key when it goes out of scope.
struct registry_key_t {
    HKEY key = nullptr;

    registry_key_t() = default;
    registry_key_t(const registry_key_t &) = delete;
    registry_key_t &operator=(const registry_key_t &) = delete;
    ~registry_key_t()
    {
        if (key != nullptr)
            RegCloseKey(key);
    }
};

// Collects the string values of the open key: the port names. Returns 0 or
// the registry's error code.
LONG list_ports(HKEY key, std::vector<std::string> *ports)
{
    DWORD count = 0, max_name = 0, max_data = 0;
    LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &max_name,
                               &max_data, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;

    std::vector<char> name(std::max<DWORD>(max_name, 255) + 1);
    std::vector<char> data(std::max<DWORD>(max_data, 256) + 1);
    for (DWORD index = 0; index < count;) {
        DWORD name_size = static_cast<DWORD>(name.size());
        DWORD data_size = static_cast<DWORD>(data.size() - 1);
        DWORD type = 0;
        rc = RegEnumValueA(key, index, name.data(), &name_size, nullptr, &type,
                           reinterpret_cast<BYTE *>(data.data()), &data_size);
        if (rc == ERROR_NO_MORE_ITEMS)
            break; // values were removed meanwhile
        if (rc == ERROR_MORE_DATA) {
            // A value grew meanwhile: read it again with room for it.
            if (name.size() >= 32768 && data.size() > (1u << 24))
                return rc;
            name.resize(std::max<size_t>(name.size(), 32768));
            data.resize(std::max<size_t>(data.size() * 2, static_cast<size_t>(data_size) + 1));
            continue;
        }
        if (rc != ERROR_SUCCESS)
            return rc;
        ++index;

        if (type != REG_SZ)
            continue;
        // The stored text may or may not carry its terminator; an empty
        // one names no port.
        size_t length = strnlen(data.data(), data_size);
        if (length > 0)
            ports->emplace_back(data.data(), length);
    }

    std::sort(ports->begin(), ports->end(), qv_serial_natural_less);
    return ERROR_SUCCESS;
}

qv_status_t qv_serial_iterator_next(qv_iterator_t *abstract, void *out)
{
    qv_serial_iterator_t *iterator = static_cast<qv_serial_iterator_t *>(abstract);

    while (iterator->index < iterator->ports.size()) {
        const std::string &port = iterator->ports[iterator->index++];
        if (!qv_descriptor_filter(iterator->descriptor, QV_TRANSPORT_SERIAL, port.c_str()))
            continue;

        if (port.size() >= sizeof(qv_serial_device_t::name)) {
            QV_ERROR(iterator->context, "The port name %s is too long.", port.c_str());
            return QV_STATUS_NOMEMORY;
        }

        qv_serial_device_t *device = new (std::nothrow) qv_serial_device_t();
        if (device == nullptr) {
            QV_ERROR(iterator->context, "Failed to allocate memory.");
            return QV_STATUS_NOMEMORY;
        }
        std::memcpy(device->name, port.c_str(), port.size() + 1);

        *static_cast<qv_serial_device_t **>(out) = device;
        return QV_STATUS_SUCCESS;
    }

    return QV_STATUS_DONE;
}

} // namespace

qv_status_t qv_serial_status_from_error(DWORD errcode)
{
    switch (errcode) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
        return QV_STATUS_NODEVICE;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return QV_STATUS_NOACCESS;
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_MEMORY:
        return QV_STATUS_NOMEMORY;
    case ERROR_INVALID_PARAMETER:
        return QV_STATUS_INVALIDARGS;
    default:
        return QV_STATUS_IO;
    }
}

bool qv_serial_natural_less(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] == '0')
                ++ei;
            while (ej < b.size() && b[ej] == '0')
                ++ej;
            size_t ni = ei, nj = ej;
            while (ni < a.size() && digit(a[ni]))
                ++ni;
            while (nj < b.size() && digit(b[nj]))
                ++nj;
            if (ni - ei != nj - ej)
                return ni - ei < nj - ej;
            int c = a.compare(ei, ni - ei, b, ej, nj - ej);
            if (c != 0)
                return c < 0;
            i = ni;
            j = nj;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    return a < b; // equal by value (leading zeros): keep a total order
}

qv_status_t qv_serial_iterator_new_at(qv_iterator_t **out, qv_context_t *context,
                                      const qv_descriptor_t *descriptor, HKEY root, const char *subkey)
{
    if (out == nullptr || subkey == nullptr)
        return QV_STATUS_INVALIDARGS;

    qv_serial_iterator_t *iterator = qv_iterator_allocate<qv_serial_iterator_t>(context, &qv_serial_iterator_vtable);
    if (iterator == nullptr)
        return QV_STATUS_NOMEMORY;
    iterator->descriptor = descriptor;

    qv_status_t status = QV_STATUS_SUCCESS;
    registry_key_t key;
    LONG rc = RegOpenKeyExA(root, subkey, 0, KEY_QUERY_VALUE, &key.key);
    if (rc == ERROR_FILE_NOT_FOUND) {
        // No serial device map: a machine without serial ports.
        key.key = nullptr;
    } else if (rc != ERROR_SUCCESS) {
        key.key = nullptr;
        status = QV_SERIAL_SYSERROR(context, static_cast<DWORD>(rc));
    } else {
        try {
            rc = list_ports(key.key, &iterator->ports);
            if (rc != ERROR_SUCCESS)
                status = QV_SERIAL_SYSERROR(context, static_cast<DWORD>(rc));
        } catch (const std::bad_alloc &) {
            QV_ERROR(context, "Failed to allocate memory.");
            status = QV_STATUS_NOMEMORY;
        } catch (const std::exception &e) {
            QV_ERROR(context, "Failed to list the serial ports: %s.", e.what());
            status = QV_STATUS_IO;
        }
    }
    if (status != QV_STATUS_SUCCESS) {
        qv_iterator_deallocate(iterator);
        return status;
    }

    *out = iterator;
    return QV_STATUS_SUCCESS;
}

extern "C" {

qv_status_t qv_serial_open(qv_iostream_t **out, qv_context_t *context, const char *name)
{
    if (out == nullptr || name == nullptr)
        return QV_STATUS_INVALIDARGS;

    QV_INFO(context, "Open: name=%s", name);

    if (name[0] == '\0') {
        QV_ERROR(context, "No serial port name given.");
        return QV_STATUS_INVALIDARGS;
    }

    // Names outside the device namespace (COM3, and COM10 and above in
    // particular) are opened through it.
    std::string path;
    try {
        std::string_view view(name);
        path = view.starts_with(device_prefix) ? std::string(view) : std::string(device_prefix) + std::string(view);
    } catch (const std::bad_alloc &) {
        QV_SYSERROR(context, ERROR_NOT_ENOUGH_MEMORY);
        return QV_STATUS_NOMEMORY;
    }

    auto failed = [context, &path, function = __func__](qv_status_t status) {
        qv_context_log(context, QV_LOGLEVEL_ERROR, __FILE__, __LINE__, function, "Failed to open the serial port %s.",
                       path.c_str());
        return status;
    };

    if (path.size() > max_path_length) {
        QV_ERROR(context, "The port name is too long.");
        return failed(QV_STATUS_NOMEMORY);
    }

    qv_serial_t *serial = qv_iostream_allocate<qv_serial_t>(context, &qv_serial_vtable, QV_TRANSPORT_SERIAL);
    if (serial == nullptr)
        return failed(QV_STATUS_NOMEMORY);

    // On failure the record's destructor releases whatever was acquired;
    // the last line names the port, which the system's text does not.
    auto fail = [serial, &failed](qv_status_t status) {
        qv_iostream_deallocate(serial);
        return failed(status);
    };

    serial->io_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (serial->io_event == nullptr)
        return fail(QV_SERIAL_SYSERROR(context, GetLastError()));
    serial->wait_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (serial->wait_event == nullptr)
        return fail(QV_SERIAL_SYSERROR(context, GetLastError()));

    // Exclusive use: no other handle on the port while the stream is open.
    serial->handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (serial->handle == INVALID_HANDLE_VALUE) {
        DWORD errcode = GetLastError();
        QV_SYSERROR(context, static_cast<int>(errcode));
        if (errcode == ERROR_ACCESS_DENIED || errcode == ERROR_SHARING_VIOLATION)
            QV_ERROR(context, "The port %s is in use by another program.", path.c_str());
        return fail(qv_serial_status_from_error(errcode));
    }

    serial->saved_dcb.DCBlength = sizeof(serial->saved_dcb);
    if (!GetCommState(serial->handle, &serial->saved_dcb)) {
        DWORD errcode = GetLastError();
        QV_SYSERROR(context, static_cast<int>(errcode));
        // A device without the serial port requests (a file, the null
        // device) answers with one of these on its fresh handle.
        if (errcode == ERROR_INVALID_FUNCTION || errcode == ERROR_NOT_SUPPORTED || errcode == ERROR_INVALID_HANDLE)
            QV_ERROR(context, "%s is not a serial port.", path.c_str());
        return fail(qv_serial_status_from_error(errcode));
    }
    if (!GetCommTimeouts(serial->handle, &serial->saved_timeouts))
        return fail(QV_SERIAL_SYSERROR(context, GetLastError()));
    serial->saved = true;

    // The timeout starts out without limit, whatever the port's previous
    // user left behind.
    COMMTIMEOUTS timeouts{};
    if (!SetCommTimeouts(serial->handle, &timeouts))
        return fail(QV_SERIAL_SYSERROR(context, GetLastError()));
    serial->timeout = -1;

    if (!SetCommMask(serial->handle, EV_RXCHAR))
        return fail(QV_SERIAL_SYSERROR(context, GetLastError()));

    *out = serial;
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_serial_iterator_new(qv_iterator_t **out, qv_context_t *context, const qv_descriptor_t *descriptor)
{
    return qv_serial_iterator_new_at(out, context, descriptor, HKEY_LOCAL_MACHINE, QV_SERIAL_REGISTRY_KEY);
}

const char *qv_serial_device_get_name(const qv_serial_device_t *device)
{
    if (device == nullptr)
        return nullptr;

    return device->name[0] != '\0' ? device->name : nullptr;
}

void qv_serial_device_free(qv_serial_device_t *device)
{
    delete device;
}

} // extern "C"
