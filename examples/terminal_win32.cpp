// qvtool: the terminal questions at a Windows console.
//
// The status line of the download view is rewritten with carriage returns
// and blanks only, which every console shows in place: no escape sequences,
// so nothing of the console's mode needs to change.
#include "terminal.h"

#include <windows.h>

namespace {

HANDLE stderr_handle()
{
    return GetStdHandle(STD_ERROR_HANDLE);
}

} // namespace

bool qvtool_stderr_is_terminal(void)
{
    // A console answers for its mode; a file, a pipe and the NUL device
    // (which the C library's isatty takes for a terminal) do not.
    DWORD mode = 0;
    HANDLE handle = stderr_handle();
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

unsigned int qvtool_stderr_columns(void)
{
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (GetConsoleScreenBufferInfo(stderr_handle(), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0)
            return static_cast<unsigned int>(columns);
    }
    return 80;
}
