/*
 * Measures elapsed time with the system's monotonic clock. A timer stores the clock reading taken
 * when it was created, and each query reads the clock again and returns the difference in whole
 * microseconds. Changes of the wall-clock time do not affect the results.
 */
#include "core/timer.h"

#include <ctime>
#include <new>

// The start reading, written only by qv_timer_new.
struct qv_timer_t {
    struct timespec start;
};

namespace {

// True when the monotonic clock could be read into ts.
bool read_clock(struct timespec *ts)
{
    return clock_gettime(CLOCK_MONOTONIC, ts) == 0;
}

} // namespace

// On failure *out keeps whatever the caller had in it, and a timer whose start could not be read
// is freed before returning.
qv_status_t qv_timer_new(qv_timer_t **out)
{
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;

    auto *timer = new (std::nothrow) qv_timer_t{};
    if (timer == nullptr)
        return QV_STATUS_NOMEMORY;

    if (!read_clock(&timer->start)) {
        delete timer;
        return QV_STATUS_IO;
    }

    *out = timer;
    return QV_STATUS_SUCCESS;
}

qv_status_t qv_timer_now(qv_timer_t *timer, qv_usecs_t *usecs)
{
    qv_usecs_t value = 0;
    qv_status_t status = QV_STATUS_SUCCESS;
    struct timespec now {};

    if (timer == nullptr) {
        status = QV_STATUS_INVALIDARGS;
    } else if (!read_clock(&now)) {
        status = QV_STATUS_IO;
    } else {
        // Seconds and nanoseconds are subtracted separately and may borrow. From 5.9 s to 7.1 s,
        // (7 - 5) * 1000000000 + (100000000 - 900000000) is 1200000000 ns, or 1200000 µs. A result
        // of 0 or less gives 0.
        int64_t ns = (static_cast<int64_t>(now.tv_sec) - timer->start.tv_sec) * 1000000000LL +
                     (now.tv_nsec - timer->start.tv_nsec);
        value = ns > 0 ? static_cast<qv_usecs_t>(ns / 1000) : 0;
    }

    // usecs may be null; the status is returned either way.
    if (usecs)
        *usecs = value;
    return status;
}

// delete on a null pointer does nothing, and the result is always QV_STATUS_SUCCESS.
qv_status_t qv_timer_free(qv_timer_t *timer)
{
    delete timer;
    return QV_STATUS_SUCCESS;
}
