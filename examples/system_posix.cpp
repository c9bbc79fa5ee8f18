// qvtool: the operating-system services on a POSIX system.
#include "common.h"
#include "system.h"

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void qvtool_system_arguments(int *, char ***)
{
    // The arguments are the bytes the user gave: file names as they are.
}

FILE *qvtool_fopen(const char *path, const char *mode)
{
    return std::fopen(path, mode);
}

int qvtool_remove(const char *path)
{
    return std::remove(path);
}

void qvtool_binary_mode(FILE *)
{
    // Text and binary streams are the same here.
}

bool qvtool_file_is_regular(FILE *file)
{
    struct stat st = {};
    return fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

bool qvtool_file_seek(FILE *file, qvtool_offset_t pos)
{
    return fseeko(file, static_cast<off_t>(pos), SEEK_SET) == 0;
}

bool qvtool_file_truncate(FILE *file, qvtool_offset_t size)
{
    return ftruncate(fileno(file), static_cast<off_t>(size)) == 0;
}

bool qvtool_gmtime(std::time_t time, std::tm *out)
{
    return gmtime_r(&time, out) != nullptr;
}

namespace {

void (*g_interrupt)(void) = nullptr;

void sigint_handler(int)
{
    g_interrupt();
}

} // namespace

int qvtool_interrupt_install(void (*handler)(void))
{
    g_interrupt = handler;
    struct sigaction action = {};
    action.sa_handler = sigint_handler;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes resume; the backends notice the flag at
    // their next cancellation poll.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr);
}

qv_status_t qvtool_file_replace(const char *path, const qv_buffer_t *buffer)
{
    if (path == nullptr || *path == '\0')
        return QV_STATUS_INVALIDARGS;

    std::string temporary;
    try {
        temporary = std::string(path) + ".XXXXXX";
    } catch (...) {
        return QV_STATUS_NOMEMORY;
    }

    int fd = mkstemp(temporary.data());
    if (fd < 0)
        return QV_STATUS_IO;

    // Same permissions as a file created the ordinary way.
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;

    const unsigned char *data = qv_buffer_get_data(buffer);
    size_t size = qv_buffer_get_size(buffer);
    size_t done = 0;
    while (ok && done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    if (ok && fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    if (ok && std::rename(temporary.c_str(), path) != 0)
        ok = false;

    if (!ok) {
        ::unlink(temporary.c_str());
        return QV_STATUS_IO;
    }
    return QV_STATUS_SUCCESS;
}
