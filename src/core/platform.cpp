/*
 * Wraps the C library's nanosleep and vsnprintf into the library's sleep and bounded-formatting
 * calls, turning interruptions, truncation and formatting errors into fixed results.
 */
#include "core/platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

extern "C" {

// The milliseconds are split so that tv_nsec stays below one second, as nanosleep requires: 1500
// gives tv_sec 1 and tv_nsec 500000000.
qv_status_t qv_platform_sleep(unsigned int milliseconds)
{
    struct timespec remaining = {};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;

    // nanosleep writes the unslept time into its second argument. Passing the same struct as both
    // arguments makes each retry after EINTR sleep only what remains, so signals do not lengthen
    // the total.
    while (nanosleep(&remaining, &remaining) != 0) {
        if (errno != EINTR)
            return QV_STATUS_IO;
    }
    return QV_STATUS_SUCCESS;
}

int qv_platform_vsnprintf(char *str, size_t size, const char *format, va_list ap)
{
    if (str == nullptr || size == 0)
        return -1;

    int n = std::vsnprintf(str, size, format, ap);
    if (n < 0) {
        // A formatting error leaves the contents undefined: make them empty.
        str[0] = '\0';
        return -1;
    }
    // A result of size or more is the length the full text needed: with size 8 and a 10-character
    // text, the buffer holds the first 7 characters and -1 is returned.
    if (static_cast<size_t>(n) >= size) {
        // Cut short; vsnprintf has already terminated the text.
        str[size - 1] = '\0';
        return -1;
    }
    return n;
}

// Collects the arguments into a va_list for qv_platform_vsnprintf, so both functions give the same
// results for null buffers, truncation and errors.
int qv_platform_snprintf(char *str, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = qv_platform_vsnprintf(str, size, format, ap);
    va_end(ap);
    return n;
}

} // extern "C"
