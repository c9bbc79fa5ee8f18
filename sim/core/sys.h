// Small helpers for the simulators' file descriptors and system errors.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace qvsim::sys {

// "what: <the system's text for errcode>", for error messages.
inline std::string describe(const char *what, int errcode)
{
    return std::string(what) + ": " + std::strerror(errcode);
}

// Closes fd if it is open and marks it closed (-1).
inline void close_fd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Waits for events on fds like poll(2): false when a signal ended the wait
// early (poll again), std::runtime_error when polling fails.
inline bool poll_fds(pollfd *fds, nfds_t count, int timeout)
{
    if (::poll(fds, count, timeout) >= 0)
        return true;
    if (errno == EINTR)
        return false;
    throw std::runtime_error(describe("poll", errno));
}

// Reads a non-blocking wake-up pipe's end empty.
inline void drain(int fd)
{
    char bytes[64];
    while (::read(fd, bytes, sizeof(bytes)) > 0) {
    }
}

} // namespace qvsim::sys
