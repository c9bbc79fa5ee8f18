// qvtool: the terminal questions on a POSIX system.
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool qvtool_stderr_is_terminal(void)
{
    return isatty(STDERR_FILENO) == 1;
}

unsigned int qvtool_stderr_columns(void)
{
    struct winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}
