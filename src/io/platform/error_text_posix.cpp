#include "core/platform.h"

#include <cstdio>
#include <cstring>

extern "C" void qv_platform_error_text(int errcode, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    char text[256] = {};
    // The GNU strerror_r returns a pointer that may or may not be the buffer.
    const char *message = strerror_r(errcode, text, sizeof(text));
    std::snprintf(buffer, size, "%s", message != nullptr ? message : "");
}
