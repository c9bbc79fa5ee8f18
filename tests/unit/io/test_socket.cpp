// The socket stream, exercised on real sockets of this machine: a connected
// Unix-domain pair stands in for the link to a device (the stream holds one
// end, the test the other), and a listening Unix socket for connect.
#include <libquivelmarine/context.h>
#include <libquivelmarine/iostream.h>

#include "io/socket.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvtest::Logged;

// Bytes 0, 1, ... 250, 0, 1, ...: a pattern whose shifts do not repeat
// within a pipe buffer, so that lost or reordered blocks show.
std::vector<unsigned char> pattern(size_t size)
{
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<unsigned char>(i % 251);
    return data;
}

// Reads from fd until n bytes arrived or nothing came for 5 s.
std::vector<unsigned char> receive_all(int fd, size_t n)
{
    std::vector<unsigned char> out;
    out.reserve(n);
    std::vector<unsigned char> chunk(65536);
    while (out.size() < n) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) <= 0)
            break;
        ssize_t k = ::recv(fd, chunk.data(), std::min(chunk.size(), n - out.size()), 0);
        if (k <= 0)
            break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + k);
    }
    return out;
}

// Everything that is waiting on fd, without waiting.
std::vector<unsigned char> drain(int fd)
{
    std::vector<unsigned char> out;
    std::vector<unsigned char> chunk(65536);
    for (;;) {
        ssize_t k = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (k <= 0)
            break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + k);
    }
    return out;
}

bool is_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

class SocketTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_iostream_close(stream);
        if (peer >= 0)
            ::close(peer);
        LoggedContextTest::TearDown();
    }

    // A stream on one end of a connected pair; the other end is peer. The
    // pair is made without close-on-exec: the stream must set it.
    void open_pair(int type = SOCK_STREAM)
    {
        int fds[2];
        // The type parameter lets a test choose another kind of socket, but every test here uses
        // the default stream pair.
        ASSERT_EQ(socketpair(AF_UNIX, type, 0, fds), 0) << std::strerror(errno);
        // peer is stored before the stream exists, so TearDown still closes it if allocating or
        // adopting fails below.
        peer = fds[1];
        qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_BLUETOOTH);
        ASSERT_NE(sock, nullptr);
        qv_status_t status = qv_socket_adopt(sock, fds[0]);
        // On failure the socket never reaches the stream member, so it is released here. The
        // adopt-rejection test shows the stream owns fds[0] even then, so that descriptor is not
        // closed separately.
        if (status != QV_STATUS_SUCCESS) {
            qv_iostream_deallocate(sock);
            // FAIL() and the ASSERTs above leave only this helper, and the test goes on with
            // stream still nullptr.
            FAIL() << "adopt failed: " << status;
        }
        stream = sock;
    }

    // Casts the base stream to the socket type to reach its descriptor, so it is only meaningful
    // while stream holds a socket.
    int stream_fd() const { return static_cast<qv_socket_t *>(stream)->fd; }

    void send_peer(const std::string &bytes)
    {
        // MSG_NOSIGNAL keeps a send to a closed stream end from raising SIGPIPE in the test. The
        // whole string must go out in one send, which holds for the short strings used here.
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    std::string read_stream(size_t size, qv_status_t expected)
    {
        std::string buffer(size, '\0');
        // 12345 is a sentinel larger than any size the tests pass, so a read that leaves actual
        // unset fails EXPECT_LE. The min in resize keeps such a count from growing the buffer.
        size_t actual = 12345;
        EXPECT_EQ(qv_iostream_read(stream, buffer.data(), size, &actual), expected);
        EXPECT_LE(actual, size);
        buffer.resize(std::min(actual, size));
        return buffer;
    }

    // Each matching entry adds its comparison result, 0 or 1, to the count.
    size_t count_logged(qv_loglevel_t level) const
    {
        size_t n = 0;
        for (const auto &entry : logged)
            n += entry.level == level;
        return n;
    }

    bool logged_containing(qv_loglevel_t level, const std::string &text) const
    {
        for (const auto &entry : logged)
            if (entry.level == level && entry.message.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Tests that close the stream themselves set this to nullptr so TearDown does not close it a
    // second time. peer is set to -1 in the same way.
    qv_iostream_t *stream = nullptr;
    int peer = -1;
};

TEST_F(SocketTest, AdoptedSocketIsAStreamOfItsTransportAndCloseOnExec)
{
    open_pair();
    // The transport is the one passed to qv_socket_allocate, and a timeout of -1 means reads wait
    // without limit.
    EXPECT_EQ(qv_iostream_get_transport(stream), QV_TRANSPORT_BLUETOOTH);
    EXPECT_TRUE(qv_iostream_isinstance(stream, &qv_socket_vtable));
    EXPECT_TRUE(is_cloexec(stream_fd()));
    EXPECT_EQ(static_cast<qv_socket_t *>(stream)->timeout, -1);

    send_peer("hello");
    EXPECT_EQ(read_stream(5, QV_STATUS_SUCCESS), "hello");

    size_t actual = 0;
    ASSERT_EQ(qv_iostream_write(stream, "world", 5, &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(actual, 5u);
    auto received = receive_all(peer, 5);
    EXPECT_EQ(std::string(received.begin(), received.end()), "world");
    // A successful round trip must log nothing at any level.
    EXPECT_TRUE(logged.empty());
}

TEST_F(SocketTest, ReadOfZeroBytesReturnsAtOnce)
{
    open_pair();
    // The timeout is still "without limit": a wait would never end.
    char byte = 0;
    // 99 is a sentinel: the zero-byte read must overwrite it with 0.
    size_t actual = 99;
    EXPECT_EQ(qv_iostream_read(stream, &byte, 0, &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(actual, 0u);
}

TEST_F(SocketTest, ReadThatRunsOutOfTimeReportsThePartialCount)
{
    open_pair();
    ASSERT_EQ(qv_iostream_set_timeout(stream, 100), QV_STATUS_SUCCESS);
    send_peer("abc");
    // Only 3 of the 10 bytes arrive within 100 ms. The read reports TIMEOUT, yet the bytes it did
    // get are kept and counted.
    EXPECT_EQ(read_stream(10, QV_STATUS_TIMEOUT), "abc");

    // Nothing at all: a timeout with nothing read.
    EXPECT_EQ(read_stream(4, QV_STATUS_TIMEOUT), "");
    // A timeout is an ordinary outcome and is not logged as an error.
    EXPECT_EQ(count_logged(QV_LOGLEVEL_ERROR), 0u);
}

TEST_F(SocketTest, TimeoutZeroReturnsWhatIsWaiting)
{
    open_pair();
    // With timeout 0 the read takes only what is already queued. In the first read all 4 of 4
    // bytes are there, which is SUCCESS. In the next, 2 of 5 are there, which is TIMEOUT with
    // "12".
    ASSERT_EQ(qv_iostream_set_timeout(stream, 0), QV_STATUS_SUCCESS);

    send_peer("wxyz");
    EXPECT_EQ(read_stream(4, QV_STATUS_SUCCESS), "wxyz");

    send_peer("12");
    EXPECT_EQ(read_stream(5, QV_STATUS_TIMEOUT), "12");

    EXPECT_EQ(read_stream(1, QV_STATUS_TIMEOUT), "");
}

TEST_F(SocketTest, TimeoutAppliesToEachWaitNotToTheWholeRead)
{
    open_pair();
    // Three bytes 600 ms apart take longer than the timeout in total, but
    // no single wait comes near it.
    ASSERT_EQ(qv_iostream_set_timeout(stream, 1500), QV_STATUS_SUCCESS);
    // The gaps are 600 ms each, about 1800 ms in all. That exceeds the 1500 ms timeout, while each
    // single wait of about 600 ms stays well under it.
    std::thread sender([this] {
        for (char c : std::string("xyz")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            ::send(peer, &c, 1, MSG_NOSIGNAL);
        }
    });
    std::string got = read_stream(3, QV_STATUS_SUCCESS);
    sender.join();
    EXPECT_EQ(got, "xyz");
}

TEST_F(SocketTest, PeerClosingMidReadGivesTimeoutWithThePartialCount)
{
    open_pair();
    // No timeout at all: only the closed connection can end this read.
    std::thread closer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send_peer("abc");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(peer);
        peer = -1;
    });
    // The timeout is still -1 here, so this call returns only because the peer closes after "abc".
    std::string got = read_stream(10, QV_STATUS_TIMEOUT);
    closer.join();
    EXPECT_EQ(got, "abc");
    EXPECT_TRUE(logged_containing(QV_LOGLEVEL_WARNING, "The connection was closed by the device."));

    // Later reads end at once the same way; the closed connection is
    // reported once per stream.
    EXPECT_EQ(read_stream(2, QV_STATUS_TIMEOUT), "");
    // Two reads ran after the close, but exactly one warning was logged in total.
    EXPECT_EQ(count_logged(QV_LOGLEVEL_WARNING), 1u);
    EXPECT_EQ(count_logged(QV_LOGLEVEL_ERROR), 0u);

    // A poll sees the end of the connection as something to read.
    EXPECT_EQ(qv_iostream_poll(stream, -1), QV_STATUS_SUCCESS);
}

TEST_F(SocketTest, WriteToAClosedConnectionFailsWithoutASignal)
{
    open_pair();
    ::close(peer);
    peer = -1;

    // The default action of SIGPIPE would end this test program.
    size_t actual = 99;
    EXPECT_EQ(qv_iostream_write(stream, "abcde", 5, &actual), QV_STATUS_IO);
    // Nothing could be written, so the count must be 0 and not the 99 sentinel.
    EXPECT_EQ(actual, 0u);
    ASSERT_EQ(count_logged(QV_LOGLEVEL_ERROR), 1u);
    // Errors from system calls are logged as the strerror text followed by the errno in
    // parentheses, and the logged function names the call that failed.
    EXPECT_EQ(logged.back().message, std::string(std::strerror(EPIPE)) + " (" + std::to_string(EPIPE) + ")");
    EXPECT_EQ(logged.back().function, "qv_socket_write");
}

TEST_F(SocketTest, LargeWriteArrivesCompleteAndInOrder)
{
    open_pair();
    // 8 MiB is far more than the pair's socket buffers hold, so the write must loop over many
    // partial sends. The reader thread drains concurrently; without it the write, which has no
    // timeout, would block for ever.
    const auto data = pattern(8u << 20);

    std::vector<unsigned char> received;
    // received is captured by reference and only read after join, so no lock is needed.
    std::thread reader([&] { received = receive_all(peer, data.size()); });

    size_t actual = 0;
    EXPECT_EQ(qv_iostream_write(stream, data.data(), data.size(), &actual), QV_STATUS_SUCCESS);
    reader.join();
    EXPECT_EQ(actual, data.size());
    EXPECT_TRUE(received == data);
}

TEST_F(SocketTest, LargeReadCollectsEveryByte)
{
    open_pair();
    ASSERT_EQ(qv_iostream_set_timeout(stream, 5000), QV_STATUS_SUCCESS);
    // 6 MiB is sent in pieces of at most 100000 bytes, so the single read must gather many partial
    // arrivals. Each of its waits is limited to 5 s.
    const auto data = pattern(6u << 20);

    std::thread writer([&] {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t k = ::send(peer, data.data() + sent, std::min<size_t>(100000, data.size() - sent), MSG_NOSIGNAL);
            // If the writer stops early, the read hits its timeout and the size check below fails
            // instead of the test hanging.
            if (k <= 0)
                break;
            sent += static_cast<size_t>(k);
        }
    });

    std::vector<unsigned char> buffer(data.size());
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_read(stream, buffer.data(), buffer.size(), &actual), QV_STATUS_SUCCESS);
    writer.join();
    EXPECT_EQ(actual, data.size());
    EXPECT_TRUE(buffer == data);
}

TEST_F(SocketTest, WriteThatCannotProceedTimesOutWithTheExactCount)
{
    open_pair();
    ASSERT_EQ(qv_iostream_set_timeout(stream, 100), QV_STATUS_SUCCESS);

    // The peer reads nothing: the socket buffers fill and the write stops.
    const auto data = pattern(32u << 20);
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_write(stream, data.data(), data.size(), &actual), QV_STATUS_TIMEOUT);
    EXPECT_GT(actual, 0u);
    EXPECT_LT(actual, data.size());

    // Exactly the bytes reported went out.
    auto received = drain(peer);
    ASSERT_EQ(received.size(), actual);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
}

// Interruptions by a signal whose handler does not ask for restarted calls.
std::atomic<int> signals_caught{0};

void count_signal(int)
{
    // The handler only counts, using an atomic, since it runs asynchronously in whichever thread
    // the signal hits.
    signals_caught.fetch_add(1);
}

// SetUp installs the counting SIGUSR1 handler and TearDown restores the previous one, so the
// handler is in place only for the tests of this fixture.
class SocketSignalTest : public SocketTest {
protected:
    void SetUp() override
    {
        SocketTest::SetUp();
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: blocked calls fail with EINTR
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
        // The counter is reset after installing the handler, so each test counts only its own
        // signals.
        signals_caught = 0;
    }

    void TearDown() override
    {
        // The previous handler is restored before the base TearDown closes the stream and peer.
        sigaction(SIGUSR1, &previous, nullptr);
        SocketTest::TearDown();
    }

    // Interrupts the target thread a few times, then runs then().
    template <typename F>
    std::thread interrupter(pthread_t target, F then)
    {
        // Sends five SIGUSR1, 40 ms apart (about 200 ms in all), to the target thread, which
        // meanwhile is blocked in a read or poll, and only then runs then().
        return std::thread([target, then] {
            for (int i = 0; i < 5; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                pthread_kill(target, SIGUSR1);
            }
            then();
        });
    }

    struct sigaction previous {};
};

TEST_F(SocketSignalTest, InterruptedWaitsDoNotEndARead)
{
    open_pair();
    // pthread_self is taken here, in the test thread, because the helper thread must signal this
    // thread and not itself.
    const pthread_t self = pthread_self();

    // Without a timeout.
    std::thread helper = interrupter(self, [this] { send_peer("0123456789"); });
    // No timeout is set, so all five interruptions hit a wait that has no data yet. The read must
    // resume after each one and finish with all ten bytes.
    std::string got = read_stream(10, QV_STATUS_SUCCESS);
    helper.join();
    EXPECT_EQ(got, "0123456789");
    EXPECT_GT(signals_caught.load(), 0);

    // With a timeout that the data arrives well within.
    ASSERT_EQ(qv_iostream_set_timeout(stream, 10000), QV_STATUS_SUCCESS);
    helper = interrupter(self, [this] { send_peer("abc"); });
    got = read_stream(3, QV_STATUS_SUCCESS);
    helper.join();
    EXPECT_EQ(got, "abc");

    // With a timeout and no data: the interruptions neither end the wait
    // with an error nor keep it going for ever.
    ASSERT_EQ(qv_iostream_set_timeout(stream, 100), QV_STATUS_SUCCESS);
    helper = interrupter(self, [] {});
    // The 100 ms timeout ends before the roughly 200 ms of signals do. The read must still report
    // TIMEOUT with nothing read, rather than an error or an endless wait.
    got = read_stream(3, QV_STATUS_TIMEOUT);
    helper.join();
    EXPECT_EQ(got, "");
    EXPECT_EQ(count_logged(QV_LOGLEVEL_ERROR), 0u);
}

TEST_F(SocketSignalTest, InterruptedPollKeepsWaiting)
{
    open_pair();
    std::thread helper = interrupter(pthread_self(), [this] { send_peer("x"); });
    // With an unlimited poll, only the byte sent after the five interruptions can end the wait.
    EXPECT_EQ(qv_iostream_poll(stream, -1), QV_STATUS_SUCCESS);
    helper.join();
    EXPECT_GT(signals_caught.load(), 0);
    EXPECT_EQ(count_logged(QV_LOGLEVEL_ERROR), 0u);
}

TEST_F(SocketTest, PollBeforeAndAfterData)
{
    open_pair();
    // Timeout 0 checks and returns at once, while 50 ms waits and then reports TIMEOUT with
    // nothing queued.
    EXPECT_EQ(qv_iostream_poll(stream, 0), QV_STATUS_TIMEOUT);
    EXPECT_EQ(qv_iostream_poll(stream, 50), QV_STATUS_TIMEOUT);

    send_peer("q");
    EXPECT_EQ(qv_iostream_poll(stream, 0), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_poll(stream, -1), QV_STATUS_SUCCESS);
    // Polling does not consume the data.
    EXPECT_EQ(read_stream(1, QV_STATUS_SUCCESS), "q");
}

TEST_F(SocketTest, AvailableCountsTheBytesWaiting)
{
    open_pair();
    size_t available = 99;
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 0u);

    send_peer("1234567");
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 7u);

    EXPECT_EQ(read_stream(3, QV_STATUS_SUCCESS), "123");
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    // Seven bytes arrived and three were read, so 7 - 3 = 4 remain.
    EXPECT_EQ(available, 4u);
}

TEST_F(SocketTest, LineControlsFlushAndPurgeDoNothing)
{
    open_pair();
    send_peer("keep");

    // A socket has no line, no output queue to wait for and no queues to
    // empty: these succeed without touching the connection.
    EXPECT_EQ(qv_iostream_purge(stream, QV_DIRECTION_ALL), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_purge(stream, QV_DIRECTION_INPUT), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_flush(stream), QV_STATUS_SUCCESS);
    // Serial settings are accepted and ignored. The values passed have no effect on a socket.
    EXPECT_EQ(qv_iostream_configure(stream, 9600, 8, QV_PARITY_NONE, QV_STOPBITS_ONE, QV_FLOWCONTROL_NONE),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_dtr(stream, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_rts(stream, 0), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_break(stream, 1), QV_STATUS_SUCCESS);
    unsigned int lines = 99;
    EXPECT_EQ(qv_iostream_get_lines(stream, &lines), QV_STATUS_SUCCESS);
    // 99 is overwritten with 0: a socket reports no modem lines as set.
    EXPECT_EQ(lines, 0u);

    // The received bytes are still there, and nothing went out.
    size_t available = 0;
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 4u);
    EXPECT_EQ(read_stream(4, QV_STATUS_SUCCESS), "keep");
    EXPECT_TRUE(drain(peer).empty());
}

TEST_F(SocketTest, IoctlIsUnsupportedAndSleepSucceeds)
{
    open_pair();
    unsigned char data[4] = {};
    // QV_IOCTL builds a request from direction, type, number and size. Both a serial and a BLE
    // request are refused, whatever the buffer.
    EXPECT_EQ(qv_iostream_ioctl(stream, QV_IOCTL(QV_IOCTL_DIR_WRITE, QV_IOCTL_TYPE_SERIAL, 0, 4), data, 4),
              QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_iostream_ioctl(stream, QV_IOCTL(QV_IOCTL_DIR_READ, QV_IOCTL_TYPE_BLE, 1, 0), data, 2),
              QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_iostream_sleep(stream, 1), QV_STATUS_SUCCESS);
}

TEST_F(SocketTest, CloseReleasesTheSocket)
{
    open_pair();
    const int fd = stream_fd();
    EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
    stream = nullptr;
    // fcntl failing on the old descriptor shows that close released it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // The peer sees the connection end.
    char byte;
    // A recv that returns 0 is the peer's view of an orderly end of the connection.
    EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);
    EXPECT_TRUE(logged.empty());
}

TEST_F(SocketTest, CloseRunsEveryStepAndReportsTheFirstFailure)
{
    open_pair();
    // Put something that is not a socket behind the stream's descriptor:
    // shutting the connection down fails, closing still releases it.
    const int fd = stream_fd();
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    // dup2 swaps /dev/null in under the same descriptor number, so the stream still holds fd but
    // shutting a non-socket down fails with ENOTSOCK.
    ASSERT_EQ(dup2(devnull, fd), fd);
    ::close(devnull);

    // close reports IO from the failed shutdown, yet still releases the descriptor and logs
    // exactly one error.
    EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_IO);
    stream = nullptr;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    ASSERT_EQ(count_logged(QV_LOGLEVEL_ERROR), 1u);
    EXPECT_EQ(logged[0].message, std::string(std::strerror(ENOTSOCK)) + " (" + std::to_string(ENOTSOCK) + ")");
    EXPECT_EQ(logged[0].function, "qv_socket_close");
}

TEST_F(SocketTest, AdoptRejectsWhatIsNotAConnectedStreamSocket)
{
    struct Case {
        const char *what;
        // The negative descriptor is passed as it is. The markers -2 and -3 are replaced by real
        // descriptors in the loop.
        int fd; // -2: make a datagram pair, -3: make a pipe
        qv_status_t status;
        const char *message;
    };
    const Case cases[] = {
        {"negative descriptor", -1, QV_STATUS_INVALIDARGS, "Invalid socket descriptor -1."},
        {"datagram socket", -2, QV_STATUS_INVALIDARGS, "The socket is not a stream socket."},
        {"pipe", -3, QV_STATUS_IO, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The log is cleared for each case, so the count below covers that case alone.
        logged.clear();
        int fd = c.fd, other = -1;
        if (c.fd == -2) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
            fd = fds[0];
            other = fds[1];
        } else if (c.fd == -3) {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            fd = fds[0];
            other = fds[1];
        }

        qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_BLUETOOTH);
        ASSERT_NE(sock, nullptr);
        // A pipe is not rejected with a message of its own: its failure surfaces as ENOTSOCK and
        // maps to IO.
        EXPECT_EQ(qv_socket_adopt(sock, fd), c.status);
        // After a failed adopt the socket is deallocated directly, as it never became the
        // fixture's stream.
        qv_iostream_deallocate(sock);

        ASSERT_EQ(count_logged(QV_LOGLEVEL_ERROR), 1u);
        if (c.message != nullptr)
            EXPECT_EQ(logged[0].message, c.message);
        else
            EXPECT_EQ(logged[0].message, std::string(std::strerror(ENOTSOCK)) + " (" + std::to_string(ENOTSOCK) + ")");

        // The stream took the descriptor over: it is gone with the stream.
        if (fd >= 0) {
            EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        }
        // The other ends stay with the test and are closed here.
        if (other >= 0)
            ::close(other);
    }
}

// A listening Unix socket at a fresh path.
class Listener {
public:
    // mkdtemp makes a fresh private directory that holds the socket file "link". On any failure
    // fd_ stays -1, ok() is false, and errno is left from the failing call for the assertion
    // message.
    Listener()
    {
        char dir[] = "/tmp/qv-socket-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        dir_ = dir;
        path_ = dir_ + "/link";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = this->address();
        // A backlog of 1 is enough, as each test connects at most once.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // The socket file is unlinked before rmdir, since rmdir removes only an empty directory.
    ~Listener()
    {
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    // Copying is deleted: two copies would close the same descriptor and remove the same directory
    // twice.
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    sockaddr_un address() const { return address_of(path_); }

    static sockaddr_un address_of(const std::string &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most size - 1 bytes into the zeroed structure keeps the last byte 0, so the
        // path is always terminated. A longer path would be cut short.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }

private:
    std::string dir_, path_;
    int fd_ = -1;
};

TEST_F(SocketTest, OpenAndConnectGiveAWorkingStream)
{
    Listener listener;
    ASSERT_TRUE(listener.ok()) << std::strerror(errno);

    qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_IRDA);
    ASSERT_NE(sock, nullptr);
    stream = sock;
    // A freshly opened socket is close-on-exec and has no timeout, like an adopted one.
    ASSERT_EQ(qv_socket_open(sock, AF_UNIX, SOCK_STREAM, 0), QV_STATUS_SUCCESS);
    EXPECT_TRUE(is_cloexec(sock->fd));
    EXPECT_EQ(sock->timeout, -1);

    sockaddr_un address = listener.address();
    // On a listening Unix socket, connect completes once the connection is queued, before the
    // accept4 below hands the test its peer.
    ASSERT_EQ(qv_socket_connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), QV_STATUS_SUCCESS);
    peer = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    size_t actual = 0;
    ASSERT_EQ(qv_iostream_write(stream, "ping", 4, &actual), QV_STATUS_SUCCESS);
    auto received = receive_all(peer, 4);
    EXPECT_EQ(std::string(received.begin(), received.end()), "ping");
    send_peer("pong");
    EXPECT_EQ(read_stream(4, QV_STATUS_SUCCESS), "pong");
    EXPECT_EQ(qv_iostream_get_transport(stream), QV_TRANSPORT_IRDA);
    EXPECT_TRUE(logged.empty());
}

TEST_F(SocketTest, ConnectFailureIsLoggedAndTheStreamClosesCleanly)
{
    Listener listener; // only for a fresh directory name
    ASSERT_TRUE(listener.ok());
    qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_IRDA);
    ASSERT_NE(sock, nullptr);
    stream = sock;
    ASSERT_EQ(qv_socket_open(sock, AF_UNIX, SOCK_STREAM, 0), QV_STATUS_SUCCESS);

    // A path under a directory that does not exist makes connect fail with ENOENT.
    sockaddr_un address = Listener::address_of("/nonexistent-qv-dir/link");
    EXPECT_EQ(qv_socket_connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), QV_STATUS_IO);
    ASSERT_EQ(count_logged(QV_LOGLEVEL_ERROR), 1u);
    EXPECT_EQ(logged[0].message, std::string(std::strerror(ENOENT)) + " (" + std::to_string(ENOENT) + ")");
    EXPECT_EQ(logged[0].function, "qv_socket_connect");

    // Closing a socket that never connected is not an error.
    logged.clear();
    EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
    stream = nullptr;
    EXPECT_TRUE(logged.empty());
}

TEST_F(SocketTest, OpenFailuresAreLoggedAndMapped)
{
    struct Case {
        int family, type;
        int errcode;
        qv_status_t status;
    };
    const Case cases[] = {
        {1000, SOCK_STREAM, EAFNOSUPPORT, QV_STATUS_UNSUPPORTED},             // no such family
        {AF_UNIX, SOCK_STREAM | 0x100, EINVAL, QV_STATUS_INVALIDARGS},        // unknown type flag
        {AF_UNIX, SOCK_DCCP, ESOCKTNOSUPPORT, QV_STATUS_IO},                  // type the family lacks
    };
    for (const auto &c : cases) {
        // Two traces together identify the failing case by family and type.
        SCOPED_TRACE(c.family);
        SCOPED_TRACE(c.type);
        logged.clear();
        qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_IRDA);
        ASSERT_NE(sock, nullptr);
        // Each failure leaves fd at -1 and logs exactly one error, in the strerror-and-errno
        // format, from qv_socket_open.
        EXPECT_EQ(qv_socket_open(sock, c.family, c.type, 0), c.status);
        EXPECT_EQ(sock->fd, -1);
        qv_iostream_deallocate(sock);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, QV_LOGLEVEL_ERROR);
        EXPECT_EQ(logged[0].message, std::string(std::strerror(c.errcode)) + " (" + std::to_string(c.errcode) + ")");
        EXPECT_EQ(logged[0].function, "qv_socket_open");
    }
}

// A plain test without the fixture, since the mapping function takes no context or stream.
TEST(SocketErrors, StatusMapping)
{
    const struct {
        int errcode;
        qv_status_t status;
    } cases[] = {
        {EINVAL, QV_STATUS_INVALIDARGS}, {EAFNOSUPPORT, QV_STATUS_UNSUPPORTED}, {ENOMEM, QV_STATUS_NOMEMORY},
        {ENOBUFS, QV_STATUS_NOMEMORY},   {EACCES, QV_STATUS_NOACCESS},          {EPERM, QV_STATUS_NOACCESS},
        {ECONNRESET, QV_STATUS_IO},      {EPIPE, QV_STATUS_IO},                 {ETIMEDOUT, QV_STATUS_IO},
        {EHOSTUNREACH, QV_STATUS_IO},    {ENOTSOCK, QV_STATUS_IO},              {0, QV_STATUS_IO},
    };
    // Connection failures, ENOTSOCK and errno 0 all map to IO.
    for (const auto &c : cases)
        EXPECT_EQ(qv_socket_status_from_errno(c.errcode), c.status) << "errno " << c.errcode;
}

} // namespace
