// The socket stream on Winsock 2 over a real loopback TCP connection, the
// Winsock start-up, the infrared and Bluetooth RFCOMM discoveries run
// against scripted answers of the system, and the real infrared and
// Bluetooth calls on a system without those sockets.
#include "io/platform/bluetooth_win32.h"
#include "io/platform/irda_win32.h"
#include "io/platform/socket_win32.h"

#include <libquivelmarine/bluetooth.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/irda.h>
#include <libquivelmarine/iterator.h>

#include "core/operation.h"

#include "find_descriptor.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qvtest::find_descriptor;
using qvtest::Logged;

using steady = std::chrono::steady_clock;

// Whether a log line ends with the code of a system error, " (code)".
bool names_code(const Logged &entry, int code)
{
    // Builds the suffix from the code, so code 5 gives " (5)". The size check keeps the start
    // position valid, so a message shorter than the suffix gives false instead of
    // std::out_of_range.
    const std::string suffix = " (" + std::to_string(code) + ")";
    return entry.message.size() >= suffix.size() &&
           entry.message.compare(entry.message.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<Logged> errors_of(const std::vector<Logged> &logged)
{
    // Keeps the error-level entries in their logged order, so tests can pick out the first and
    // last failure lines by index.
    std::vector<Logged> errors;
    std::copy_if(logged.begin(), logged.end(), std::back_inserter(errors),
                 [](const Logged &entry) { return entry.level == QV_LOGLEVEL_ERROR; });
    return errors;
}

// Whether Winsock is started in this process (a socket can be made).
bool winsock_started()
{
    // A socket can be created only while some WSAStartup reference is held; without one, socket
    // fails with WSANOTINITIALISED. Any other failure still counts as started. The probe is closed
    // at once.
    SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET)
        return ::WSAGetLastError() != WSANOTINITIALISED;
    ::closesocket(probe);
    return true;
}

// A fixture that holds its own reference on Winsock, so that the test's
// own sockets work whatever the streams do with theirs.
class WinsockTest : public qvtest::LoggedContextTest {
protected:
    // Logging from info level up captures the Discover and Open lines the tests check.
    WinsockTest() : LoggedContextTest(QV_LOGLEVEL_INFO) {}

    void SetUp() override
    {
        WSADATA data;
        // The fixture starts Winsock before LoggedContextTest::SetUp and cleans it up after its
        // TearDown. Its reference covers the whole test, so the library's own start and clean-up
        // calls never bring the count to zero under the test's sockets.
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
        LoggedContextTest::SetUp();
    }

    void TearDown() override
    {
        LoggedContextTest::TearDown();
        ::WSACleanup();
    }

    std::vector<Logged> errors() const { return errors_of(logged); }
};

// ---------------------------------------------------------------------------
// The socket stream over a loopback TCP connection.

class SocketStreamTest : public WinsockTest {
protected:
    void SetUp() override
    {
        WinsockTest::SetUp();
        // If the Winsock reference could not be taken, the listener is not built.
        if (HasFatalFailure())
            return;

        listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(listener, INVALID_SOCKET);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port. getsockname then reads the chosen port back
        // into loopback, which every connect uses.
        address.sin_port = 0;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // A backlog of one is enough for the single connection each test makes.
        ASSERT_EQ(::listen(listener, 1), 0);
        int length = sizeof address;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
        loopback = address;
    }

    void TearDown() override
    {
        // The stream is closed before the peer and listener sockets, and the Winsock reference is
        // released last, after every socket.
        if (stream != nullptr)
            qv_iostream_close(stream);
        if (peer != INVALID_SOCKET)
            ::closesocket(peer);
        if (listener != INVALID_SOCKET)
            ::closesocket(listener);
        WinsockTest::TearDown();
    }

    // Opens a socket stream through the library and connects it to the
    // listener; peer is the other end.
    void connect_stream()
    {
        // The transport is only a tag the stream reports back, as the first test checks; the
        // connection itself is plain TCP over loopback.
        qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_BLUETOOTH);
        ASSERT_NE(sock, nullptr);
        ASSERT_EQ(qv_socket_open_connect(sock, AF_INET, SOCK_STREAM, IPPROTO_TCP,
                                         reinterpret_cast<const sockaddr *>(&loopback), sizeof loopback),
                  QV_STATUS_SUCCESS);
        // stream is set before accepting, so TearDown closes it even if the accept assertion
        // fails.
        stream = sock;
        accept_peer();
    }

    void accept_peer()
    {
        // The connect has already completed into the listener's backlog, so accept returns at
        // once.
        peer = ::accept(listener, nullptr, nullptr);
        ASSERT_NE(peer, INVALID_SOCKET);
    }

    void peer_send(const std::string &data)
    {
        // The whole string goes out in one send, and a short count fails the test.
        ASSERT_EQ(::send(peer, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
    }

    std::string peer_receive(size_t size)
    {
        std::string data;
        // Loops until size bytes have arrived. A closed or failed connection ends the loop early
        // with what came.
        while (data.size() < size) {
            char buffer[4096];
            int n = ::recv(peer, buffer, static_cast<int>(std::min(sizeof buffer, size - data.size())), 0);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }

    // Waits (bounded) until the stream has size bytes waiting.
    void wait_available(size_t size)
    {
        // Checks every 5 ms for up to 5 s and returns as soon as at least size bytes are waiting.
        // FAIL reports how far the count got.
        const auto deadline = steady::now() + std::chrono::seconds(5);
        size_t available = 0;
        while (steady::now() < deadline) {
            ASSERT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
            if (available >= size)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "only " << available << " of " << size << " bytes arrived";
    }

    SOCKET listener = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;
    // The listener's address with the port the system picked.
    sockaddr_in loopback = {};
    qv_iostream_t *stream = nullptr;
};

TEST_F(SocketStreamTest, ReadsWhatThePeerSent)
{
    ASSERT_NO_FATAL_FAILURE(connect_stream());
    // The stream reports the transport it was allocated with.
    EXPECT_EQ(qv_iostream_get_transport(stream), QV_TRANSPORT_BLUETOOTH);
    ASSERT_EQ(qv_iostream_set_timeout(stream, 2000), QV_STATUS_SUCCESS);

    // Two pieces: the read waits for the second.
    ASSERT_NO_FATAL_FAILURE(peer_send("0123"));
    // The second piece is sent about 50 ms after the first, so a read that returned with only the
    // first four bytes would fail the count.
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::send(peer, "456789", 6, 0);
    });
    char buffer[10] = {};
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, &actual), QV_STATUS_SUCCESS);
    later.join();
    EXPECT_EQ(actual, 10u);
    EXPECT_EQ(std::string(buffer, actual), "0123456789");
    EXPECT_TRUE(errors().empty());
}

TEST_F(SocketStreamTest, ReadOfNothingSucceedsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(connect_stream());
    char buffer[1] = {};
    size_t actual = 99;
    // qv_socket_read is called directly with a size of 0. It succeeds and sets actual to 0 at
    // once, although nothing was sent.
    EXPECT_EQ(qv_socket_read(stream, buffer, 0, &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(actual, 0u);
}

TEST_F(SocketStreamTest, PartialReadTimesOutWithItsCount)
{
    ASSERT_NO_FATAL_FAILURE(connect_stream());
    ASSERT_EQ(qv_iostream_set_timeout(stream, 100), QV_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(peer_send("abc"));

    char buffer[10] = {};
    size_t actual = 0;
    const auto start = steady::now();
    // Three of ten bytes with a 100 ms timeout: TIMEOUT, with the three bytes counted.
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, &actual), QV_STATUS_TIMEOUT);
    const auto elapsed = steady::now() - start;
    EXPECT_EQ(actual, 3u);
    EXPECT_EQ(std::string(buffer, actual), "abc");
    // The wait after the last byte took the whole timeout.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_TRUE(errors().empty());
}

TEST_F(SocketStreamTest, TimeoutZeroTakesWhatIsWaiting)
{
    ASSERT_NO_FATAL_FAILURE(connect_stream());
    ASSERT_NO_FATAL_FAILURE(peer_send("wxyz"));
    // Waits until all four bytes are in the socket, because a zero-timeout read takes only what is
    // already there.
    ASSERT_NO_FATAL_FAILURE(wait_available(4));

    ASSERT_EQ(qv_iostream_set_timeout(stream, 0), QV_STATUS_SUCCESS);
    char buffer[8] = {};
    size_t actual = 0;
    // Four bytes of the eight wanted: TIMEOUT with a count of four.
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 4u);
    EXPECT_EQ(std::string(buffer, actual), "wxyz");

    // Nothing waiting: nothing read, at once.
    const auto start = steady::now();
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 0u);
    EXPECT_LT(steady::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(SocketStreamTest, PeerCloseMidReadIsATimeoutWithTheBytesBefore)
{
    ASSERT_NO_FATAL_FAILURE(connect_stream());
    // Without limit: only the closed connection ends the read.
    ASSERT_EQ(qv_iostream_set_timeout(stream, -1), QV_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(peer_send("hello"));
    ::closesocket(peer);
    // peer is reset so TearDown does not close it again.
    peer = INVALID_SOCKET;

    char buffer[10] = {};
    size_t actual = 0;
    // The bytes sent before the close are read first. The end of the connection then stops the
    // read, which reports TIMEOUT rather than an error.
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 5u);
    EXPECT_EQ(std::string(buffer, actual), "hello");
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "The connection was closed by the device."));

    // Said once per stream.
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 0u);
    // The second read at the closed end gives 0 bytes and no second warning.
    EXPECT_EQ(logged_count("The connection was closed by the device."), 1u);
}

TEST_F(SocketStreamTest, WriteDeliversEveryByte)
{
    ASSERT_NO_FATAL_FAILURE(connect_stream());
    std::string data(200000, '\0');
    // i * 7 + i / 256 adds one for each 256-byte block, so the pattern never repeats every 256
    // bytes and a lost or doubled block changes the data. Byte 0 is 0x00, while byte 256 is 1793 &
    // 0xFF = 0x01.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 256);

    // The peer reads while the stream writes more than the buffers hold.
    std::string received;
    // The peer reads on its own thread while the write runs, because 200000 bytes can exceed what
    // the socket buffers hold.
    std::thread reader([&] { received = peer_receive(data.size()); });
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_write(stream, data.data(), data.size(), &actual), QV_STATUS_SUCCESS);
    reader.join();
    EXPECT_EQ(actual, data.size());
    // The comparison sits inside EXPECT_TRUE so a failure does not print 200000 bytes.
    EXPECT_TRUE(received == data);
}

TEST_F(SocketStreamTest, WriteToAPeerThatReadsNothingTimesOut)
{
    ASSERT_NO_FATAL_FAILURE(connect_stream());
    ASSERT_EQ(qv_iostream_set_timeout(stream, 100), QV_STATUS_SUCCESS);

    // Far more than the socket buffers of both ends take.
    std::string data(64 * 1024 * 1024, 'q');
    // The write stops when the buffers are full and the 100 ms timeout runs out. It counts what
    // they took: more than nothing, less than the 64 MiB.
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_write(stream, data.data(), data.size(), &actual), QV_STATUS_TIMEOUT);
    EXPECT_GT(actual, 0u);
    EXPECT_LT(actual, data.size());
    // A write that times out logs no error.
    EXPECT_TRUE(errors().empty());
}

TEST_F(SocketStreamTest, AvailableAndPoll)
{
    ASSERT_NO_FATAL_FAILURE(connect_stream());

    size_t available = 99;
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 0u);
    // With nothing sent, a zero poll returns TIMEOUT at once, and a 50 ms poll waits its full
    // time.
    EXPECT_EQ(qv_iostream_poll(stream, 0), QV_STATUS_TIMEOUT);
    const auto start = steady::now();
    EXPECT_EQ(qv_iostream_poll(stream, 50), QV_STATUS_TIMEOUT);
    EXPECT_GE(steady::now() - start, std::chrono::milliseconds(50));

    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::send(peer, "1234567", 7, 0);
    });
    // A poll without limit returns when the bytes sent about 50 ms later arrive.
    EXPECT_EQ(qv_iostream_poll(stream, -1), QV_STATUS_SUCCESS);
    later.join();
    // The poll may return on the first of the seven bytes, so the full count is waited for before
    // it is checked.
    ASSERT_NO_FATAL_FAILURE(wait_available(7));
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 7u);
    EXPECT_EQ(qv_iostream_poll(stream, 0), QV_STATUS_SUCCESS);

    // A socket has no ioctl.
    EXPECT_EQ(qv_iostream_ioctl(stream, 0, nullptr, 0), QV_STATUS_UNSUPPORTED);
}

TEST_F(SocketStreamTest, AdoptedSocketCarriesData)
{
    // The test makes and connects its own socket and then hands it to the stream.
    SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(client, INVALID_SOCKET);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr *>(&loopback), sizeof loopback), 0);
    ASSERT_NO_FATAL_FAILURE(accept_peer());

    qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_IRDA);
    ASSERT_NE(sock, nullptr);
    // stream is set before the adopt so TearDown closes the adopted socket.
    stream = sock;
    ASSERT_EQ(qv_socket_adopt(sock, client), QV_STATUS_SUCCESS);
    // An adopted socket starts with no time limit (-1), read straight from the stream's field.
    EXPECT_EQ(sock->timeout, -1);

    size_t actual = 0;
    EXPECT_EQ(qv_iostream_write(stream, "ping", 4, &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(peer_receive(4), "ping");
    ASSERT_NO_FATAL_FAILURE(peer_send("pong"));
    char buffer[4] = {};
    // A finite timeout is set so the read cannot hang if the reply never comes.
    ASSERT_EQ(qv_iostream_set_timeout(stream, 2000), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, actual), "pong");
}

TEST_F(SocketStreamTest, AdoptRefusesWhatIsNoStreamSocket)
{
    qv_socket_t *none = qv_socket_allocate(context, QV_TRANSPORT_IRDA);
    ASSERT_NE(none, nullptr);
    // With no handle, nothing was taken over, so the stream is deallocated rather than closed.
    EXPECT_EQ(qv_socket_adopt(none, INVALID_SOCKET), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid socket handle."));
    qv_iostream_deallocate(none);

    // A datagram socket is owned by the stream, and released with it.
    SOCKET datagram = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(datagram, INVALID_SOCKET);
    qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_IRDA);
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(qv_socket_adopt(sock, datagram), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "The socket is not a stream socket."));
    // Close releases the datagram socket the refused adopt still left in the stream.
    EXPECT_EQ(qv_iostream_close(sock), QV_STATUS_SUCCESS);
}

TEST_F(SocketStreamTest, CancelEndsAWait)
{
    ASSERT_NO_FATAL_FAILURE(connect_stream());
    ASSERT_EQ(qv_iostream_set_timeout(stream, -1), QV_STATUS_SUCCESS);

    // raised is the cancel check's answer, set by the raiser thread; asked counts the check's
    // calls.
    struct Flag {
        std::atomic<bool> raised{false};
        std::atomic<int> asked{0};
    } flag;
    auto check = [](void *userdata) {
        auto *f = static_cast<Flag *>(userdata);
        f->asked++;
        return f->raised.load() ? 1 : 0;
    };

    // A read without limit, a poll without limit and a 10000 ms sleep, each far longer than the
    // 300 ms before the flag is raised.
    for (const char *what : {"read", "poll", "sleep"}) {
        SCOPED_TRACE(what);
        flag.raised = false;
        flag.asked = 0;
        std::thread raiser([&flag] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            flag.raised = true;
        });
        const auto start = steady::now();
        qv_status_t status = QV_STATUS_SUCCESS;
        {
            // The cancel check applies only to the call inside this block.
            qv_operation_t operation(nullptr, check, &flag);
            if (std::string(what) == "read") {
                char buffer[4] = {};
                size_t actual = 99;
                status = qv_iostream_read(stream, buffer, sizeof buffer, &actual);
                // A read cancelled before any data arrived reports 0.
                EXPECT_EQ(actual, 0u);
            } else if (std::string(what) == "poll") {
                status = qv_iostream_poll(stream, -1);
            } else {
                status = qv_iostream_sleep(stream, 10000);
            }
        }
        const auto elapsed = steady::now() - start;
        raiser.join();
        EXPECT_EQ(status, QV_STATUS_CANCELLED);
        // The call ended no earlier than the flag was raised, and well before the waits' own
        // limits.
        EXPECT_GE(elapsed, std::chrono::milliseconds(300));
        EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
        // Asked once a slice.
        EXPECT_GE(flag.asked.load(), 3);
    }
    EXPECT_TRUE(errors().empty());

    // Outside such an operation nothing is asked: the read waits its time.
    ASSERT_EQ(qv_iostream_set_timeout(stream, 250), QV_STATUS_SUCCESS);
    // Outside any operation, the 250 ms read ends by its timeout and the cancel check is never
    // called.
    flag.asked = 0;
    char buffer[4] = {};
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, nullptr), QV_STATUS_TIMEOUT);
    EXPECT_EQ(flag.asked.load(), 0);
}

TEST_F(SocketStreamTest, CloseShutsTheConnectionDown)
{
    ASSERT_NO_FATAL_FAILURE(connect_stream());
    EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
    stream = nullptr;

    // The peer sees the end of the connection.
    char buffer[1];
    // recv returning 0 means the peer saw the connection end in order, not a failed receive.
    EXPECT_EQ(::recv(peer, buffer, 1, 0), 0);
    EXPECT_TRUE(errors().empty());
}

// ---------------------------------------------------------------------------
// Start-up and shut-down of the socket library, and the close of a socket
// whose handle was taken away. These tests hold no reference of their own.

class WinsockLibraryTest : public qvtest::LoggedContextTest {
protected:
    WinsockLibraryTest() : LoggedContextTest(QV_LOGLEVEL_INFO) {}

    void SetUp() override
    {
        LoggedContextTest::SetUp();
        // Each test here starts with no Winsock reference in the process, so winsock_started
        // reflects only the library's own references. A test that leaves one behind fails the next
        // test's SetUp.
        ASSERT_FALSE(winsock_started()) << "a reference on Winsock was left behind";
    }

    std::vector<Logged> errors() const { return errors_of(logged); }
};

TEST_F(WinsockLibraryTest, InitAndExitNest)
{
    // Two inits, then two exits: Winsock stays started after the first exit and stops only after
    // the second, so the calls count references.
    ASSERT_EQ(qv_socket_init(context), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_socket_init(context), QV_STATUS_SUCCESS);
    EXPECT_TRUE(winsock_started());
    EXPECT_EQ(qv_socket_exit(context), QV_STATUS_SUCCESS);
    EXPECT_TRUE(winsock_started());
    EXPECT_EQ(qv_socket_exit(context), QV_STATUS_SUCCESS);
    EXPECT_FALSE(winsock_started());
    EXPECT_TRUE(errors().empty());

    // One exit too many: logged and mapped.
    EXPECT_EQ(qv_socket_exit(context), QV_STATUS_IO);
    // The third exit finds no reference. The cleanup fails with WSANOTINITIALISED, which is logged
    // in qv_socket_exit and mapped to IO.
    auto failed = errors();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(names_code(failed[0], WSANOTINITIALISED)) << failed[0].message;
    EXPECT_EQ(failed[0].function, "qv_socket_exit");
}

// Starts Winsock for real but reports version 1.1 in wVersion. The library therefore sees a
// started socket library of the wrong version and must stop it again.
int startup_version_1_1(WORD, WSADATA *data)
{
    int error = ::WSAStartup(MAKEWORD(1, 1), data);
    if (error == 0)
        data->wVersion = MAKEWORD(1, 1);
    return error;
}

// Fails with WSASYSNOTREADY without starting anything.
int startup_not_ready(WORD, WSADATA *)
{
    return WSASYSNOTREADY;
}

TEST_F(WinsockLibraryTest, OnlyVersionTwoPointTwoIsAccepted)
{
    // The second argument takes the place of WSAStartup.
    EXPECT_EQ(qv_socket_init(context, startup_version_1_1), QV_STATUS_UNSUPPORTED);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Incorrect winsock version."));
    // The library that did start is stopped again.
    EXPECT_FALSE(winsock_started());

    logged.clear();
    // A start-up that fails outright is also UNSUPPORTED, with one error line naming the code.
    EXPECT_EQ(qv_socket_init(context, startup_not_ready), QV_STATUS_UNSUPPORTED);
    auto failed = errors();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(names_code(failed[0], WSASYSNOTREADY)) << failed[0].message;
    EXPECT_EQ(failed[0].function, "qv_socket_init");
    EXPECT_FALSE(winsock_started());
}

TEST_F(WinsockLibraryTest, CloseRunsEveryStepAndKeepsTheFirstError)
{
    qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_BLUETOOTH);
    ASSERT_NE(sock, nullptr);
    // The open takes a Winsock reference for the stream.
    ASSERT_EQ(qv_socket_open(sock, AF_INET, SOCK_STREAM, IPPROTO_TCP), QV_STATUS_SUCCESS);
    EXPECT_TRUE(winsock_started());

    // The handle goes away behind the stream's back: shutting the
    // connection down and closing the socket both fail.
    ASSERT_EQ(::closesocket(sock->fd), 0);
    // Close shuts the connection down and closes the socket. Both steps run and fail, and the
    // status reports a failure.
    EXPECT_EQ(qv_iostream_close(sock), QV_STATUS_IO);

    auto failed = errors();
    // Two error lines, one per step, each with WSAENOTSOCK.
    ASSERT_EQ(failed.size(), 2u);
    for (const auto &entry : failed) {
        EXPECT_TRUE(names_code(entry, WSAENOTSOCK)) << entry.message;
        EXPECT_EQ(entry.function, "qv_socket_close");
    }
    // The socket library was stopped all the same.
    EXPECT_FALSE(winsock_started());
}

TEST_F(WinsockLibraryTest, ErrorsMapToStatuses)
{
    // Codes paired with the statuses they map to. 0, which is no error code at all, falls back to
    // IO.
    const std::vector<std::pair<int, qv_status_t>> cases = {
        {WSAEINVAL, QV_STATUS_INVALIDARGS},       {WSAEAFNOSUPPORT, QV_STATUS_UNSUPPORTED},
        {WSAEPROTONOSUPPORT, QV_STATUS_UNSUPPORTED}, {8, QV_STATUS_NOMEMORY},
        {WSAENOBUFS, QV_STATUS_NOMEMORY},         {WSAEACCES, QV_STATUS_NOACCESS},
        {WSAECONNRESET, QV_STATUS_IO},            {WSAETIMEDOUT, QV_STATUS_IO},
        {0, QV_STATUS_IO},
    };
    for (const auto &[error, status] : cases)
        EXPECT_EQ(qv_socket_status_from_errno(error), status) << error;

    // Logged with the code, on behalf of the caller.
    EXPECT_EQ(QV_SOCKET_SYSERROR(context, WSAEACCES), QV_STATUS_NOACCESS);
    // The macro logs one error line with the code and returns the mapped status.
    auto failed = errors();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(names_code(failed[0], WSAEACCES)) << failed[0].message;
}

TEST_F(WinsockLibraryTest, FailedOpenReleasesTheLibrary)
{
    qv_socket_t *sock = qv_socket_allocate(context, QV_TRANSPORT_BLUETOOTH);
    ASSERT_NE(sock, nullptr);
    // 12345 is no address family. The socket call fails with WSAEAFNOSUPPORT, which maps to
    // UNSUPPORTED.
    EXPECT_EQ(qv_socket_open(sock, 12345, SOCK_STREAM, 0), QV_STATUS_UNSUPPORTED);
    // The failed open leaves no handle and gives its Winsock reference back, so the stream is
    // deallocated rather than closed.
    EXPECT_EQ(sock->fd, INVALID_SOCKET);
    EXPECT_FALSE(winsock_started());
    qv_iostream_deallocate(sock);
    auto failed = errors();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(names_code(failed[0], WSAEAFNOSUPPORT)) << failed[0].message;
    EXPECT_EQ(failed[0].function, "qv_socket_open");
}

// ---------------------------------------------------------------------------
// Infrared discovery against scripted answers.

// One answer of the system to a device enumeration: an error, or a list.
struct IrdaAnswer {
    int error = 0;
    std::vector<IRDA_DEVICE_INFO> devices;
    // 0xFFFFFFFF stands for "claim the list's own size". Any other value is written as the count,
    // so an answer can claim more or fewer entries than it holds.
    uint32_t count = 0xFFFFFFFF; // the count the answer claims; default: the list's size
};

// The scripted system's settings and records: the error for the socket call and for the close, how
// often each call ran, and the option and buffer size of every query.
struct IrdaScript {
    std::deque<IrdaAnswer> answers;
    int socket_error = 0;
    int close_error = 0;
    int sockets = 0;
    int queries = 0;
    int closes = 0;
    std::vector<std::pair<int, int>> options; // level, name of each query
    std::vector<int> sizes;                   // buffer size offered by each query
};

// The scripted calls are plain function pointers without user data, so they reach the current
// test's script through this pointer. SetUp sets it and TearDown clears it.
IrdaScript *irda_script = nullptr;

// A handle value only the scripted calls receive; they check it to see the library passes back the
// socket it was given.
constexpr SOCKET fake_irda_socket = 0x4242;

SOCKET irda_fake_socket(int family, int type, int protocol)
{
    irda_script->sockets++;
    // Only the arguments for an infrared stream socket are expected.
    EXPECT_EQ(family, AF_IRDA);
    EXPECT_EQ(type, SOCK_STREAM);
    EXPECT_EQ(protocol, 0);
    if (irda_script->socket_error != 0) {
        ::WSASetLastError(irda_script->socket_error);
        return INVALID_SOCKET;
    }
    return fake_irda_socket;
}

int irda_fake_getsockopt(SOCKET fd, int level, int name, char *value, int *length)
{
    EXPECT_EQ(fd, fake_irda_socket);
    // Every query is recorded, including ones that fail.
    irda_script->queries++;
    irda_script->options.emplace_back(level, name);
    irda_script->sizes.push_back(*length);

    IrdaAnswer answer;
    // Each query takes the next scripted answer. When none are left, the default answer is no
    // error and no devices.
    if (!irda_script->answers.empty()) {
        answer = irda_script->answers.front();
        irda_script->answers.pop_front();
    }
    if (answer.error != 0) {
        ::WSASetLastError(answer.error);
        return SOCKET_ERROR;
    }

    // How many whole entries fit after the 4-byte count in the length offered. An offer of 4 bytes
    // plus room for two entries gives 2.
    const size_t room = (static_cast<size_t>(*length) - 4) / sizeof(IRDA_DEVICE_INFO);
    const size_t n = std::min(answer.devices.size(), room);
    // The count written may differ from the entries copied, so the library's reading can be
    // checked against both.
    const uint32_t count = answer.count == 0xFFFFFFFF ? static_cast<uint32_t>(answer.devices.size()) : answer.count;
    std::memcpy(value, &count, sizeof count);
    if (n > 0)
        std::memcpy(value + 4, answer.devices.data(), n * sizeof(IRDA_DEVICE_INFO));
    *length = static_cast<int>(4 + n * sizeof(IRDA_DEVICE_INFO));
    return 0;
}

int irda_fake_closesocket(SOCKET fd)
{
    EXPECT_EQ(fd, fake_irda_socket);
    irda_script->closes++;
    // A scripted close error fails the close after it has been counted.
    if (irda_script->close_error != 0) {
        ::WSASetLastError(irda_script->close_error);
        return SOCKET_ERROR;
    }
    return 0;
}

IRDA_DEVICE_INFO irda_entry(uint32_t address, const std::string &name, unsigned char hint1 = 0,
                            unsigned char hint2 = 0, unsigned char charset = 0)
{
    IRDA_DEVICE_INFO entry;
    std::memset(&entry, 0, sizeof entry);
    // The address is stored lowest byte first, so 0xA1B2C3D4 gives D4 C3 B2 A1.
    for (int i = 0; i < 4; ++i)
        entry.irdaDeviceID[i] = static_cast<u_char>((address >> (8 * i)) & 0xFF);
    // The entry is zeroed first, so a shorter name ends with a terminator. A name of 22 bytes
    // fills the field without one.
    std::memcpy(entry.irdaDeviceName, name.data(), std::min(name.size(), sizeof entry.irdaDeviceName));
    entry.irdaDeviceHints1 = hint1;
    entry.irdaDeviceHints2 = hint2;
    entry.irdaCharSet = charset;
    return entry;
}

struct FoundIrda {
    unsigned int address;
    std::string name;
};

class IrdaDiscoveryTest : public WinsockTest {
protected:
    void SetUp() override
    {
        WinsockTest::SetUp();
        // The scripted calls read this test's script from now on.
        irda_script = &script;
    }

    void TearDown() override
    {
        irda_script = nullptr;
        WinsockTest::TearDown();
    }

    qv_status_t discover(const qv_descriptor_t *descriptor, std::vector<FoundIrda> *found)
    {
        qv_iterator_t *iterator = nullptr;
        qv_status_t status = qv_irda_iterator_new(&iterator, context, descriptor, &system);
        if (status != QV_STATUS_SUCCESS) {
            // A failed creation must leave the iterator null.
            EXPECT_EQ(iterator, nullptr);
            return status;
        }
        qv_irda_device_t *device = nullptr;
        while ((status = qv_iterator_next(iterator, &device)) == QV_STATUS_SUCCESS) {
            const char *name = qv_irda_device_get_name(device);
            // A device without a name is recorded as an empty string.
            found->push_back({qv_irda_device_get_address(device), name ? name : ""});
            qv_irda_device_free(device);
        }
        // Every list must end with DONE, and the iterator must free without error.
        EXPECT_EQ(status, QV_STATUS_DONE);
        EXPECT_EQ(qv_iterator_free(iterator), QV_STATUS_SUCCESS);
        return QV_STATUS_SUCCESS;
    }

    // The answers and records the scripted calls share through irda_script.
    IrdaScript script;
    // No delay between queries: the test does not wait for the neighbourhood.
    qv_irda_discovery_t system = {irda_fake_socket, irda_fake_getsockopt, irda_fake_closesocket, 0};
};

TEST_F(IrdaDiscoveryTest, AsksAgainUntilTheNeighbourhoodHoldsDevices)
{
    // WSAEWOULDBLOCK and an empty list both count as "nothing yet", so the third query's two
    // devices are the result.
    script.answers = {{WSAEWOULDBLOCK, {}},
                      {0, {}},
                      {0, {irda_entry(0xA1B2C3D4, "Aladin Smart Pro", 0x82, 0x04),
                           irda_entry(0x42, "UWATEC Galileo", 0, 0, 0xFF)}}};
    std::vector<FoundIrda> found;
    ASSERT_EQ(discover(nullptr, &found), QV_STATUS_SUCCESS);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].address, 0xA1B2C3D4u);
    EXPECT_EQ(found[0].name, "Aladin Smart Pro");
    EXPECT_EQ(found[1].address, 0x42u);
    // Three queries and one close: the socket is closed once when the list is taken.
    EXPECT_EQ(script.queries, 3);
    EXPECT_EQ(script.closes, 1);
    // Every query uses level 255 and option 16 and offers 471 bytes, exactly as the test expects.
    for (const auto &[level, name] : script.options) {
        EXPECT_EQ(level, 255);
        EXPECT_EQ(name, 16);
    }
    for (int size : script.sizes)
        EXPECT_EQ(size, 471);
    // The log shows the address as eight lowercase hex digits, the charset as two, and the hints
    // as hint1 then hint2, so 0x82 and 0x04 give 8204.
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_INFO,
                               "Discover: address=a1b2c3d4, name=Aladin Smart Pro, charset=00, hints=8204"));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_INFO,
                               "Discover: address=00000042, name=UWATEC Galileo, charset=ff, hints=0000"));
    EXPECT_TRUE(errors().empty());
}

TEST_F(IrdaDiscoveryTest, NoDeviceWithinFiveQueriesIsAnEmptyList)
{
    // Five answers without a device, WSAEWOULDBLOCK among them. The sixth answer is never asked
    // for, so five queries is the most the discovery makes.
    script.answers = {{0, {}}, {WSAEWOULDBLOCK, {}}, {0, {}}, {0, {}}, {0, {}},
                      {0, {irda_entry(1, "too late")}}};
    std::vector<FoundIrda> found;
    ASSERT_EQ(discover(nullptr, &found), QV_STATUS_SUCCESS);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(script.queries, 5);
    EXPECT_EQ(script.closes, 1);
    EXPECT_TRUE(errors().empty());
}

TEST_F(IrdaDiscoveryTest, TheSystemsDelaySeparatesTheQueries)
{
    // The real system table waits 1000 ms between queries.
    EXPECT_EQ(qv_irda_system_discovery.retry_delay, 1000u);

    // With 30 ms and two empty answers, three queries are separated by two delays, so at least 60
    // ms pass.
    system.retry_delay = 30;
    script.answers = {{0, {}}, {0, {}}, {0, {irda_entry(7, "Smart")}}};
    std::vector<FoundIrda> found;
    const auto start = steady::now();
    ASSERT_EQ(discover(nullptr, &found), QV_STATUS_SUCCESS);
    EXPECT_GE(steady::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(found.size(), 1u);
}

TEST_F(IrdaDiscoveryTest, FailuresAreLoggedAndMapped)
{
    {
        SCOPED_TRACE("no infrared sockets");
        // The socket call fails, so no query and no close follow, and one error line comes from
        // qv_irda_iterator_new.
        script.socket_error = WSAEAFNOSUPPORT;
        std::vector<FoundIrda> found;
        EXPECT_EQ(discover(nullptr, &found), QV_STATUS_UNSUPPORTED);
        EXPECT_EQ(script.queries, 0);
        EXPECT_EQ(script.closes, 0);
        auto failed = errors();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_TRUE(names_code(failed[0], WSAEAFNOSUPPORT)) << failed[0].message;
        EXPECT_EQ(failed[0].function, "qv_irda_iterator_new");
    }
    {
        SCOPED_TRACE("query fails");
        // The script and the log are reset between cases.
        script = IrdaScript();
        logged.clear();
        // The second query fails with WSAENETDOWN: the status is IO, and the socket is still
        // closed once.
        script.answers = {{0, {}}, {WSAENETDOWN, {}}};
        std::vector<FoundIrda> found;
        EXPECT_EQ(discover(nullptr, &found), QV_STATUS_IO);
        EXPECT_EQ(script.queries, 2);
        EXPECT_EQ(script.closes, 1);
        auto failed = errors();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_TRUE(names_code(failed[0], WSAENETDOWN)) << failed[0].message;
    }
    {
        SCOPED_TRACE("close fails after devices were found");
        script = IrdaScript();
        logged.clear();
        // A device was found, but the failing close makes the whole creation fail with NOACCESS,
        // so no iterator and no devices come back.
        script.answers = {{0, {irda_entry(1, "Smart")}}};
        script.close_error = WSAEACCES;
        std::vector<FoundIrda> found;
        EXPECT_EQ(discover(nullptr, &found), QV_STATUS_NOACCESS);
        EXPECT_TRUE(found.empty());
    }
    // Every discovery gave its reference on the socket library back: only
    // the fixture's own is left.
    ::WSACleanup();
    // With the fixture's own reference dropped, no socket can be made, so none of the discoveries
    // kept a reference.
    EXPECT_FALSE(winsock_started());
    WSADATA data;
    // Starting again gives TearDown's WSACleanup the reference it releases.
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
}

TEST_F(IrdaDiscoveryTest, DescriptorFilterHidesOtherDevices)
{
    const qv_descriptor_t *smart_pro = find_descriptor("Uwatec", "Smart Pro");
    ASSERT_NE(smart_pro, nullptr);
    // The chosen descriptor must be reached over infrared, or the filter would keep nothing.
    ASSERT_TRUE(qv_descriptor_get_transports(smart_pro) & QV_TRANSPORT_IRDA);

    // Four devices: two names the descriptor accepts, one unrelated name and one empty name.
    script.answers = {{0,
                       {irda_entry(0x10, "Phone"), irda_entry(0x20, "Aladin Smart Pro"),
                        irda_entry(0x30, "UWATEC Galileo"), irda_entry(0x40, "")}}};
    std::vector<FoundIrda> found;
    ASSERT_EQ(discover(smart_pro, &found), QV_STATUS_SUCCESS);
    ASSERT_EQ(found.size(), 2u);
    // Only 0x20 and 0x30 are kept, in the order they were reported.
    EXPECT_EQ(found[0].address, 0x20u);
    EXPECT_EQ(found[1].address, 0x30u);
    // Every device found is logged, kept or not.
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_INFO, "Discover: address=00000010, name=Phone, charset=00, hints=0000"));
}

TEST_F(IrdaDiscoveryTest, NamesAreCutAndTerminated)
{
    // A name that fills the whole field has no terminator.
    script.answers = {{0, {irda_entry(1, std::string(22, 'N')), irda_entry(2, "")}}};
    std::vector<FoundIrda> found;
    ASSERT_EQ(discover(nullptr, &found), QV_STATUS_SUCCESS);
    ASSERT_EQ(found.size(), 2u);
    // A 22-byte name comes back as 21 characters: the last byte of the field gives way to the
    // terminator.
    EXPECT_EQ(found[0].name, std::string(21, 'N'));
    // An empty name is none.
    EXPECT_EQ(found[1].name, "");
}

TEST_F(IrdaDiscoveryTest, OnlyTheEntriesInTheAnswerAreRead)
{
    // A count beyond the entries the answer holds, and beyond the room of
    // the list: only the 16 entries there are read.
    std::vector<IRDA_DEVICE_INFO> many;
    // Twenty entries, and the answer claims a count of 1000.
    for (uint32_t i = 1; i <= 20; ++i)
        many.push_back(irda_entry(i, "Smart " + std::to_string(i)));
    script.answers = {{0, many, 1000}};
    std::vector<FoundIrda> found;
    ASSERT_EQ(discover(nullptr, &found), QV_STATUS_SUCCESS);
    // The first 16 come through, up to address 16, matching the entries the scripted answer could
    // copy into the offered buffer.
    ASSERT_EQ(found.size(), 16u);
    EXPECT_EQ(found[15].address, 16u);

    // A count below them: only the counted ones.
    script = IrdaScript();
    // The answer holds three entries but claims only 2.
    script.answers = {{0, {irda_entry(1, "A"), irda_entry(2, "B"), irda_entry(3, "C")}, 2}};
    found.clear();
    ASSERT_EQ(discover(nullptr, &found), QV_STATUS_SUCCESS);
    EXPECT_EQ(found.size(), 2u);
}

TEST(IrdaAddress, ServiceNameAndDeviceIdentifier)
{
    const SOCKADDR_IRDA peer = qv_irda_make_address(0xA1B2C3D4, 1);
    EXPECT_EQ(peer.irdaAddressFamily, AF_IRDA);
    // The device identifier holds the address lowest byte first.
    const unsigned char expected[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::memcmp(peer.irdaDeviceID, expected, 4), 0);
    // The service name is "LSAP-SEL" followed by the selector in decimal.
    EXPECT_STREQ(peer.irdaServiceName, "LSAP-SEL1");

    // The largest 32-bit selector, 4294967295, still fits whole in the service name.
    const SOCKADDR_IRDA highest = qv_irda_make_address(0, 4294967295u);
    EXPECT_STREQ(highest.irdaServiceName, "LSAP-SEL4294967295");
}

// ---------------------------------------------------------------------------
// Bluetooth discovery against scripted lookup results.

struct BluetoothResult {
    int error = 0;        // the lookup's error instead of a result
    // false produces a result that has no address at all.
    bool has_address = true;
    uint64_t address = 0;
    // nullptr produces a result without a name.
    const char *name = nullptr;
};

// The scripted lookup's errors, the results still to hand out, call counts, and the flags, name
// space and buffer sizes the library passed in.
struct BluetoothScript {
    int socket_error = 0;
    int begin_error = 0;
    std::deque<BluetoothResult> results;
    int sockets = 0;
    int begins = 0;
    int nexts = 0;
    int ends = 0;
    DWORD begin_flags = 0;
    DWORD name_space = 0;
    std::vector<DWORD> next_flags;
    std::vector<DWORD> next_sizes;

    // Storage of the result handed out last.
    SOCKADDR_BTH remote = {};
    CSADDR_INFO csaddr = {};
    std::string name;
};

BluetoothScript *bluetooth_script = nullptr;

// Handle values only the scripted calls see and check.
const HANDLE fake_lookup = reinterpret_cast<HANDLE>(0x5151);
constexpr SOCKET fake_bluetooth_socket = 0x6161;

SOCKET bluetooth_fake_socket(int family, int type, int protocol)
{
    bluetooth_script->sockets++;
    EXPECT_EQ(family, AF_BTH);
    EXPECT_EQ(type, SOCK_STREAM);
    // Only an RFCOMM stream socket is expected.
    EXPECT_EQ(protocol, BTHPROTO_RFCOMM);
    if (bluetooth_script->socket_error != 0) {
        ::WSASetLastError(bluetooth_script->socket_error);
        return INVALID_SOCKET;
    }
    return fake_bluetooth_socket;
}

int bluetooth_fake_closesocket(SOCKET fd)
{
    // Closing always succeeds; only the handle is checked.
    EXPECT_EQ(fd, fake_bluetooth_socket);
    return 0;
}

int bluetooth_fake_begin(WSAQUERYSETA *restrictions, DWORD flags, HANDLE *lookup)
{
    bluetooth_script->begins++;
    // The flags and name space of the lookup are recorded, and the query set's dwSize must be the
    // size of WSAQUERYSETA.
    bluetooth_script->begin_flags = flags;
    bluetooth_script->name_space = restrictions->dwNameSpace;
    EXPECT_EQ(restrictions->dwSize, sizeof(WSAQUERYSETA));
    if (bluetooth_script->begin_error != 0) {
        ::WSASetLastError(bluetooth_script->begin_error);
        return SOCKET_ERROR;
    }
    *lookup = fake_lookup;
    return 0;
}

int bluetooth_fake_next(HANDLE lookup, DWORD flags, DWORD *length, WSAQUERYSETA *results)
{
    EXPECT_EQ(lookup, fake_lookup);
    BluetoothScript &s = *bluetooth_script;
    s.nexts++;
    s.next_flags.push_back(flags);
    // Records the flags and the buffer length offered at each step.
    s.next_sizes.push_back(*length);

    // When no results are left, the step fails with WSA_E_NO_MORE, the end of the list.
    if (s.results.empty()) {
        ::WSASetLastError(WSA_E_NO_MORE);
        return SOCKET_ERROR;
    }
    BluetoothResult result = s.results.front();
    s.results.pop_front();
    if (result.error != 0) {
        ::WSASetLastError(result.error);
        return SOCKET_ERROR;
    }

    // The caller's buffer is zeroed, so a result without a name or address leaves those fields
    // null.
    std::memset(results, 0, sizeof *results);
    results->dwSize = sizeof *results;
    results->dwNameSpace = NS_BTH;
    if (result.name != nullptr) {
        s.name = result.name;
        results->lpszServiceInstanceName = s.name.data();
    }
    if (result.has_address) {
        std::memset(&s.remote, 0, sizeof s.remote);
        s.remote.addressFamily = AF_BTH;
        s.remote.btAddr = result.address;
        std::memset(&s.csaddr, 0, sizeof s.csaddr);
        // One address record, pointing at the remote address kept in the script.
        s.csaddr.RemoteAddr.lpSockaddr = reinterpret_cast<LPSOCKADDR>(&s.remote);
        s.csaddr.RemoteAddr.iSockaddrLength = sizeof s.remote;
        results->lpcsaBuffer = &s.csaddr;
        results->dwNumberOfCsAddrs = 1;
    }
    return 0;
}

int bluetooth_fake_end(HANDLE lookup)
{
    EXPECT_EQ(lookup, fake_lookup);
    bluetooth_script->ends++;
    return 0;
}

class BluetoothDiscoveryTest : public WinsockTest {
protected:
    void SetUp() override
    {
        WinsockTest::SetUp();
        bluetooth_script = &script;
    }

    void TearDown() override
    {
        bluetooth_script = nullptr;
        WinsockTest::TearDown();
    }

    // The devices found, as address and name ("(none)" without one); the
    // status of the creation or of the step that failed.
    std::vector<std::pair<uint64_t, std::string>> discover(const qv_descriptor_t *descriptor, qv_status_t *status)
    {
        std::vector<std::pair<uint64_t, std::string>> found;
        qv_iterator_t *iterator = nullptr;
        *status = qv_bluetooth_iterator_new(&iterator, context, descriptor, &system);
        if (*status != QV_STATUS_SUCCESS) {
            EXPECT_EQ(iterator, nullptr);
            return found;
        }
        qv_bluetooth_device_t *device = nullptr;
        qv_status_t step = QV_STATUS_SUCCESS;
        while ((step = qv_iterator_next(iterator, &device)) == QV_STATUS_SUCCESS) {
            const char *name = qv_bluetooth_device_get_name(device);
            // A device without a name is recorded as "(none)".
            found.emplace_back(qv_bluetooth_device_get_address(device), name ? name : "(none)");
            qv_bluetooth_device_free(device);
        }
        // The iterator is freed in every case. DONE becomes SUCCESS, and any other ending status
        // is passed on as it is.
        EXPECT_EQ(qv_iterator_free(iterator), QV_STATUS_SUCCESS);
        *status = step == QV_STATUS_DONE ? QV_STATUS_SUCCESS : step;
        return found;
    }

    BluetoothScript script;
    // The five scripted calls, in the order the discovery table lists them.
    qv_bluetooth_discovery_t system = {bluetooth_fake_socket, bluetooth_fake_closesocket, bluetooth_fake_begin,
                                       bluetooth_fake_next, bluetooth_fake_end};
};

TEST_F(BluetoothDiscoveryTest, ListsTheDevicesThroughTheFilter)
{
    // Four results, the last one without a name.
    const std::deque<BluetoothResult> results = {
        {0, true, 0xC0FFEE000001ull, "Predator"},
        {0, true, 0xC0FFEE000002ull, "Perdix"},
        {0, true, 0xC0FFEE000003ull, "Headphones"},
        {0, true, 0xC0FFEE000004ull, nullptr},
    };
    script.results = results;
    qv_status_t status = QV_STATUS_IO;
    auto all = discover(nullptr, &status);
    ASSERT_EQ(status, QV_STATUS_SUCCESS);
    const std::vector<std::pair<uint64_t, std::string>> expected_all = {
        {0xC0FFEE000001ull, "Predator"},
        {0xC0FFEE000002ull, "Perdix"},
        {0xC0FFEE000003ull, "Headphones"},
        {0xC0FFEE000004ull, "(none)"},
    };
    EXPECT_EQ(all, expected_all);
    // The address is logged as 12 uppercase hex digits, and a missing name is logged as empty.
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_INFO, "Discover: address=C0FFEE000001, name=Predator"));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_INFO, "Discover: address=C0FFEE000004, name="));

    // A fresh inquiry in the Bluetooth name space; every result with its
    // name and address, into 4096 bytes.
    EXPECT_EQ(script.begin_flags, static_cast<DWORD>(0x1002));
    // The values the lookup is started and stepped with are pinned: the flags, name space 16, step
    // flags 0x110, a 4096-byte buffer each step, and one end.
    EXPECT_EQ(script.name_space, static_cast<DWORD>(16));
    for (DWORD flags : script.next_flags)
        EXPECT_EQ(flags, static_cast<DWORD>(0x110));
    for (DWORD size : script.next_sizes)
        EXPECT_EQ(size, static_cast<DWORD>(4096));
    EXPECT_EQ(script.ends, 1);

    const qv_descriptor_t *predator = find_descriptor("Shearwater", "Predator");
    ASSERT_NE(predator, nullptr);
    // The results are scripted again for each discovery, because the first one used them up.
    script.results = results;
    auto filtered = discover(predator, &status);
    ASSERT_EQ(status, QV_STATUS_SUCCESS);
    const std::vector<std::pair<uint64_t, std::string>> expected_filtered = {
        {0xC0FFEE000001ull, "Predator"},
        {0xC0FFEE000002ull, "Perdix"},
    };
    // With a descriptor, only the two results whose names it accepts are kept.
    EXPECT_EQ(filtered, expected_filtered);

    // A model that is not reached over Bluetooth takes no device at all.
    const qv_descriptor_t *vyper = find_descriptor("Suunto", "Vyper");
    // A model that does not list Bluetooth among its transports gets an empty list, and the
    // discovery still succeeds.
    ASSERT_NE(vyper, nullptr);
    script.results = results;
    EXPECT_TRUE(discover(vyper, &status).empty());
    EXPECT_EQ(status, QV_STATUS_SUCCESS);
    EXPECT_TRUE(errors().empty());
}

TEST_F(BluetoothDiscoveryTest, NoDeviceKnownIsAnEmptyList)
{
    // A lookup that cannot begin with WSASERVICE_NOT_FOUND gives an empty list, not an error. No
    // step and no end follow.
    script.begin_error = WSASERVICE_NOT_FOUND;
    qv_status_t status = QV_STATUS_IO;
    EXPECT_TRUE(discover(nullptr, &status).empty());
    EXPECT_EQ(status, QV_STATUS_SUCCESS);
    EXPECT_EQ(script.nexts, 0);
    EXPECT_EQ(script.ends, 0);
    EXPECT_TRUE(errors().empty());
}

TEST_F(BluetoothDiscoveryTest, BothEndOfListErrorsEndTheList)
{
    // Both codes for the end of a list must end it without an error.
    for (int error : {WSAENOMORE, WSA_E_NO_MORE}) {
        SCOPED_TRACE(error);
        script = BluetoothScript();
        // One result, then the error at the second step.
        script.results = {{0, true, 0x1, "One"}, {error}};
        qv_status_t status = QV_STATUS_IO;
        EXPECT_EQ(discover(nullptr, &status).size(), 1u);
        EXPECT_EQ(status, QV_STATUS_SUCCESS);
        // The lookup is ended once either way.
        EXPECT_EQ(script.ends, 1);
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(BluetoothDiscoveryTest, FailuresAreLoggedAndMapped)
{
    {
        SCOPED_TRACE("a result without an address");
        // The second result has no address. It stops the list with IO after the first device was
        // handed out, and the lookup is still ended.
        script.results = {{0, true, 0x1, "One"}, {0, false, 0, "Broken"}};
        qv_status_t status = QV_STATUS_SUCCESS;
        EXPECT_EQ(discover(nullptr, &status).size(), 1u);
        EXPECT_EQ(status, QV_STATUS_IO);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid results returned"));
        EXPECT_EQ(script.ends, 1);
    }
    {
        SCOPED_TRACE("a failing step");
        script = BluetoothScript();
        logged.clear();
        // A step failing with WSAEACCES maps to NOACCESS and logs one line with the code.
        script.results = {{WSAEACCES}};
        qv_status_t status = QV_STATUS_SUCCESS;
        EXPECT_TRUE(discover(nullptr, &status).empty());
        EXPECT_EQ(status, QV_STATUS_NOACCESS);
        auto failed = errors();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_TRUE(names_code(failed[0], WSAEACCES)) << failed[0].message;
    }
    {
        SCOPED_TRACE("the lookup cannot begin");
        script = BluetoothScript();
        logged.clear();
        // The begin call fails with WSAEINVAL: INVALIDARGS, a line with the code and then the
        // general line, and no end call.
        script.begin_error = WSAEINVAL;
        qv_status_t status = QV_STATUS_SUCCESS;
        EXPECT_TRUE(discover(nullptr, &status).empty());
        EXPECT_EQ(status, QV_STATUS_INVALIDARGS);
        auto failed = errors();
        ASSERT_EQ(failed.size(), 2u);
        EXPECT_TRUE(names_code(failed[0], WSAEINVAL)) << failed[0].message;
        EXPECT_EQ(failed[1].message, "Failed to list the bluetooth devices.");
        EXPECT_EQ(script.ends, 0);
    }
    {
        SCOPED_TRACE("no Bluetooth sockets");
        script = BluetoothScript();
        logged.clear();
        // The socket call fails with WSAEPROTONOSUPPORT: UNSUPPORTED, no lookup is begun, and two
        // lines are logged.
        script.socket_error = WSAEPROTONOSUPPORT;
        qv_status_t status = QV_STATUS_SUCCESS;
        EXPECT_TRUE(discover(nullptr, &status).empty());
        EXPECT_EQ(status, QV_STATUS_UNSUPPORTED);
        EXPECT_EQ(script.begins, 0);
        auto failed = errors();
        ASSERT_EQ(failed.size(), 2u);
        EXPECT_TRUE(names_code(failed[0], WSAEPROTONOSUPPORT)) << failed[0].message;
        EXPECT_EQ(failed[1].message, "Failed to list the bluetooth devices.");
    }
    // Every discovery gave its reference on the socket library back.
    ::WSACleanup();
    // With the fixture's reference dropped, no socket can be made, so every discovery gave its
    // reference back.
    EXPECT_FALSE(winsock_started());
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
}

TEST(BluetoothAddress, SerialPortProfileOrChannel)
{
    // Port 0 selects the serial port profile: serviceClassId is the GUID below, and the port stays
    // 0.
    const SOCKADDR_BTH profile = qv_bluetooth_make_address(0x001122AABBCCull, 0);
    EXPECT_EQ(profile.addressFamily, AF_BTH);
    EXPECT_EQ(profile.btAddr, 0x001122AABBCCull);
    EXPECT_EQ(profile.port, 0u);
    const GUID serial_port = {0x00001101, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
    EXPECT_EQ(std::memcmp(&profile.serviceClassId, &serial_port, sizeof serial_port), 0);

    // A nonzero port is used as the channel, and serviceClassId stays all zero.
    const SOCKADDR_BTH channel = qv_bluetooth_make_address(0x001122AABBCCull, 5);
    EXPECT_EQ(channel.btAddr, 0x001122AABBCCull);
    EXPECT_EQ(channel.port, 5u);
    const GUID none = {};
    EXPECT_EQ(std::memcmp(&channel.serviceClassId, &none, sizeof none), 0);
}

// ---------------------------------------------------------------------------
// The real infrared and Bluetooth calls on a system that has no such
// sockets (wine): a clean QV_STATUS_UNSUPPORTED with its message.

// Whether the system creates sockets of the family and protocol.
bool system_has(int family, int protocol)
{
    WSADATA data;
    // Takes and releases its own Winsock reference, so the check leaves nothing behind for the
    // fixture's no-reference check.
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return false;
    SOCKET fd = ::socket(family, SOCK_STREAM, protocol);
    bool has = fd != INVALID_SOCKET;
    if (has)
        ::closesocket(fd);
    ::WSACleanup();
    return has;
}

// Inherits the check that no Winsock reference is held when each test starts.
class UnavailableTransportTest : public WinsockLibraryTest {};

TEST_F(UnavailableTransportTest, InfraredDiscoveryAndOpen)
{
    if (system_has(AF_IRDA, 0))
        GTEST_SKIP() << "this system has infrared sockets";

    // A non-null value the call must not overwrite on failure.
    qv_iterator_t *iterator = reinterpret_cast<qv_iterator_t *>(0x1);
    EXPECT_EQ(qv_irda_iterator_new(&iterator, context, nullptr), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(iterator, reinterpret_cast<qv_iterator_t *>(0x1));
    auto failed = errors();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(names_code(failed[0], WSAEAFNOSUPPORT)) << failed[0].message;
    EXPECT_EQ(failed[0].function, "qv_irda_iterator_new");
    // The failed discovery gives its Winsock reference back.
    EXPECT_FALSE(winsock_started());

    logged.clear();
    qv_iostream_t *stream = reinterpret_cast<qv_iostream_t *>(0x1);
    // The open logs its Open line at info level first, then fails in qv_socket_open with
    // WSAEAFNOSUPPORT.
    EXPECT_EQ(qv_irda_open(&stream, context, 0xA1B2C3D4, 1), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(stream, reinterpret_cast<qv_iostream_t *>(0x1));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].level, QV_LOGLEVEL_INFO);
    EXPECT_EQ(logged[0].message, "Open: address=a1b2c3d4, lsap=1");
    failed = errors();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(names_code(failed[0], WSAEAFNOSUPPORT)) << failed[0].message;
    EXPECT_EQ(failed[0].function, "qv_socket_open");
    EXPECT_FALSE(winsock_started());
}

TEST_F(UnavailableTransportTest, BluetoothDiscoveryAndOpen)
{
    if (system_has(AF_BTH, BTHPROTO_RFCOMM))
        GTEST_SKIP() << "this system has Bluetooth sockets";

    qv_iterator_t *iterator = reinterpret_cast<qv_iterator_t *>(0x1);
    // A failed Bluetooth discovery ends with the general line as the last entry in the log.
    EXPECT_EQ(qv_bluetooth_iterator_new(&iterator, context, nullptr), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(iterator, reinterpret_cast<qv_iterator_t *>(0x1));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().level, QV_LOGLEVEL_ERROR);
    EXPECT_EQ(logged.back().message, "Failed to list the bluetooth devices.");
    EXPECT_FALSE(winsock_started());

    // A channel number and 0, the profile, fail the same way; only the last error line differs.
    for (unsigned int port : {5u, 0u}) {
        SCOPED_TRACE(port);
        logged.clear();
        qv_iostream_t *stream = reinterpret_cast<qv_iostream_t *>(0x1);
        EXPECT_EQ(qv_bluetooth_open(&stream, context, 0x001122AABBCCull, port), QV_STATUS_UNSUPPORTED);
        EXPECT_EQ(stream, reinterpret_cast<qv_iostream_t *>(0x1));
        // The Open line shows the address as 12 uppercase hex digits and the port in decimal.
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_INFO, "Open: address=001122AABBCC, port=" + std::to_string(port)));
        auto failed = errors();
        ASSERT_EQ(failed.size(), 2u);
        EXPECT_EQ(failed[0].function, "qv_socket_open");
        // The last line names the device.
        EXPECT_EQ(failed[1].message, port == 0 ? "Failed to open the bluetooth device 00:11:22:AA:BB:CC."
                                               : "Failed to open channel 5 of the bluetooth device 00:11:22:AA:BB:CC.");
        // Each failed open gives its Winsock reference back.
        EXPECT_FALSE(winsock_started());
    }
}

} // namespace
