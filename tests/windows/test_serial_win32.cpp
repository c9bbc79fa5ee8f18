// The serial port transport on Windows, exercised on a COM port whose other
// end is held by serial_peer.py: the port (QV_TEST_SERIAL_PORT, "COMn") is a
// pseudo-terminal of the peer, which takes commands on a TCP port of the
// local host (QV_TEST_SERIAL_PEER): send bytes after a delay, read what the
// port wrote, report the line settings it sees. The port list is exercised
// on a registry key of the test's own.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <libquivelmarine/context.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/iterator.h>
#include <libquivelmarine/serial.h>

#include "core/operation.h"
#include "io/platform/serial_win32.h"

#include "find_descriptor.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

std::string to_hex(const void *data, size_t size)
{
    // Each byte becomes two lowercase hex digits, high nibble first, so the bytes 0x3A 0x05 give
    // "3a05". This is the form in which bytes travel on the peer's text command line, and the form
    // in which the write test compares data so that a mismatch prints readably.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string from_hex(const std::string &text)
{
    std::string bytes;
    // Reads two digits at a time and undoes to_hex, so "3a05" gives 0x3A 0x05. The i + 1 < size
    // bound drops a trailing odd digit, and std::stoi throws on a pair that is not hex.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// The command connection to serial_peer.py.
class Peer {
public:
    Peer() = default;
    // Only a connected peer is told to quit. quit is sent with answer set to false, so the
    // destructor never blocks waiting for a reply, and the socket is closed right after.
    ~Peer()
    {
        if (socket_ != INVALID_SOCKET) {
            command("quit", false);
            closesocket(socket_);
        }
    }
    // Copying is removed so that two objects never close the same socket.
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // The argument is the decimal text of QV_TEST_SERIAL_PEER, turned into a port number by
    // std::atoi, so text that is not a number gives port 0. The peer is always looked for on the
    // IPv4 loopback address. Returns false if the connect call fails.
    bool connect(const char *port)
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }

    // Sends a command line and returns the answer line (without its end).
    std::string command(const std::string &line, bool answer = true)
    {
        // Each command is one line ending in a newline, and the answer comes back the same way.
        std::string text = line + "\n";
        // A short send comes back as the answer "error send". No expected answer matches it, so
        // the calling check fails instead of blocking on a reply that will not come.
        if (::send(socket_, text.data(), static_cast<int>(text.size()), 0) != static_cast<int>(text.size()))
            return "error send";
        if (!answer)
            return {};
        std::string reply;
        char c = 0;
        // Reading one byte per recv leaves anything after the newline in the socket for the next
        // command. If the connection ends or fails, the loop stops and returns whatever arrived so
        // far.
        while (::recv(socket_, &c, 1, 0) == 1 && c != '\n')
            reply += c;
        return reply;
    }

    // The peer writes the bytes to the line after the delay.
    void send(const std::string &bytes, int delay_ms = 0)
    {
        // The command is "send <delay> <hex>", so send("ab", 200) sends "send 200 6162". The
        // peer's "ok" only acknowledges the command; the bytes go out on the line later, which
        // lets a test start a blocking call before they arrive.
        EXPECT_EQ(command("send " + std::to_string(delay_ms) + " " + to_hex(bytes.data(), bytes.size())), "ok");
    }

    // What the port wrote, up to count bytes within the timeout.
    std::string receive(size_t count, int timeout_ms = 2000)
    {
        // The command is "recv <count> <timeout>". The answer is "data", then a space and the hex
        // of what the peer read, or just "data" when nothing came.
        std::string reply = command("recv " + std::to_string(count) + " " + std::to_string(timeout_ms));
        if (reply.rfind("data", 0) != 0) {
            ADD_FAILURE() << "peer answered " << reply;
            return {};
        }
        // substr(5) skips the five characters "data ". An answer of exactly "data" gives an empty
        // string, which the write test's check for no further bytes relies on.
        return from_hex(reply.size() > 5 ? reply.substr(5) : std::string());
    }

    // The answer is one text such as "speed=9600 stop=1 crtscts=0 ixon=0 ixoff=0", and the
    // configure tests compare it whole.
    std::string line_settings() { return command("termios"); }

private:
    SOCKET socket_ = INVALID_SOCKET;
};

class WinsockEnvironment : public ::testing::Environment {
public:
    // Starts Winsock 2.2 once for the whole program, before any test, so every Peer can create its
    // TCP socket. TearDown gives that reference back after the last test.
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

// The pointer is kept only so the registration runs during static initialisation, before gtest
// starts running tests. gtest takes ownership of the environment object.
const auto *const winsock = ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);

// A fixture with a context logging into `logged`, the peer and the port name.
class SerialWin32 : public qvtest::LoggedContextTest {
protected:
    // The context logs from warning level up. The modem-line test needs this to capture its
    // warning, and the other tests count error lines from the same log.
    SerialWin32() : LoggedContextTest(QV_LOGLEVEL_WARNING) {}

    void SetUp() override
    {
        LoggedContextTest::SetUp();
        const char *port = std::getenv("QV_TEST_SERIAL_PORT");
        const char *peer = std::getenv("QV_TEST_SERIAL_PEER");
        // Both variables are required, so the program only runs under the peer script that creates
        // the port and the command listener.
        ASSERT_TRUE(port != nullptr && peer != nullptr)
            << "run this program through tests/windows/serial_peer.py, which provides the port";
        port_ = port;
        ASSERT_TRUE(peer_.connect(peer)) << "cannot reach the peer on port " << peer;
        // The drain is requested before every test body, and command waits for the answer, so
        // bytes a previous test left on the line cannot show up in this test's receive.
        peer_.command("drain");
    }

    void TearDown() override
    {
        // Tests that close the stream themselves set it to nullptr, so no stream is closed twice.
        // A stream still open here must close without error.
        if (stream != nullptr) {
            EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
        }
        stream = nullptr;
        LoggedContextTest::TearDown();
    }

    void open_port(const std::string &name)
    {
        // The fixture holds a single stream. A test that opens the port again must first close the
        // previous stream and set it to nullptr.
        ASSERT_EQ(qv_serial_open(&stream, context, name.c_str()), QV_STATUS_SUCCESS);
        ASSERT_NE(stream, nullptr);
    }

    void open_port() { open_port(port_); }

    // Waits until the port's input queue holds count bytes.
    void wait_available(size_t count)
    {
        // Checks the input queue every 10 ms for up to 3 s.
        const auto deadline = clock_type::now() + milliseconds(3000);
        size_t available = 0;
        while (clock_type::now() < deadline) {
            ASSERT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
            if (available >= count)
                break;
            Sleep(10);
        }
        // The final check asks for an exact count, so both too few and too many queued bytes fail.
        // With count 0 the loop breaks at its first check, so wait_available(0) is one immediate
        // check that the queue is empty.
        ASSERT_EQ(available, count);
    }

    size_t error_lines() const
    {
        // Counts only error-level lines. Tests use a zero here to show that an operation,
        // including a refused or cancelled one, logged no failure.
        return static_cast<size_t>(std::count_if(logged.begin(), logged.end(),
                                                 [](const qvtest::Logged &l) { return l.level == QV_LOGLEVEL_ERROR; }));
    }

    std::string last_error_line() const
    {
        // Searches from the newest entry backwards, so it gives the final line of a failure that
        // logs several lines. Returns an empty string when no error was logged.
        for (auto it = logged.rbegin(); it != logged.rend(); ++it) {
            if (it->level == QV_LOGLEVEL_ERROR)
                return it->message;
        }
        return {};
    }

    // The port name from QV_TEST_SERIAL_PORT; open_port() without arguments opens it.
    std::string port_;
    Peer peer_;
    qv_iostream_t *stream = nullptr;
};

// A missing port is no device; the system's text with its code comes first,
// the last line names the port in the device namespace.
TEST_F(SerialWin32, OpeningAMissingPortNamesIt)
{
    // Both spellings must fail the same way, and the last line always names the prefixed form.
    // This shows the bare name gets the prefix before the open is tried.
    for (const char *name : {"COM219", "\\\\.\\COM219"}) {
        SCOPED_TRACE(name);
        // Clearing the log each round makes the line count and the front line belong to this name
        // alone.
        logged.clear();
        // out is preset to the address of logged, a non-null value no open would produce, so the
        // check after the call can tell whether qv_serial_open wrote to it.
        qv_iostream_t *missing = reinterpret_cast<qv_iostream_t *>(&logged);
        EXPECT_EQ(qv_serial_open(&missing, context, name), QV_STATUS_NODEVICE);
        EXPECT_EQ(missing, reinterpret_cast<qv_iostream_t *>(&logged)) << "*out is left alone on failure";
        ASSERT_GE(error_lines(), 2u);
        EXPECT_EQ(last_error_line(), "Failed to open the serial port \\\\.\\COM219.");
        // The front line is the system's text, which carries the error code in parentheses; the
        // test expects code 2 for a name with no device behind it.
        EXPECT_NE(logged.front().message.find("(2)"), std::string::npos) << logged.front().message;
    }
}

// A device that is no serial port is refused with a line saying so.
TEST_F(SerialWin32, OpeningANonPortSaysSo)
{
    qv_iostream_t *out = nullptr;
    // NUL names a device that exists, so the failure is QV_STATUS_IO rather than NODEVICE. Two
    // error lines follow: the specific refusal first, then the general line naming the prefixed
    // name.
    EXPECT_EQ(qv_serial_open(&out, context, "NUL"), QV_STATUS_IO);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "\\\\.\\NUL is not a serial port."));
    EXPECT_EQ(last_error_line(), "Failed to open the serial port \\\\.\\NUL.");
}

TEST_F(SerialWin32, OpenRejectsMissingAndOverlongNames)
{
    qv_iostream_t *out = nullptr;
    // A null out pointer, a null name and an empty name are all argument errors. The log line is
    // checked once, after all three calls.
    EXPECT_EQ(qv_serial_open(nullptr, context, port_.c_str()), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_serial_open(&out, context, nullptr), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_serial_open(&out, context, ""), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "No serial port name given."));

    // With the prefix the name may have 259 characters, no more.
    logged.clear();
    // "COM" plus 253 digits is 256 characters, and the four-character "\\.\" prefix makes 260, one
    // beyond the limit. The name is refused with NOMEMORY, yet the error line still names the
    // whole prefixed name.
    const std::string overlong = "COM" + std::string(253, '1');
    EXPECT_EQ(qv_serial_open(&out, context, overlong.c_str()), QV_STATUS_NOMEMORY);
    EXPECT_EQ(last_error_line(), "Failed to open the serial port \\\\.\\" + overlong + ".");
    // "COM" plus 252 digits is 255 characters, 259 with the prefix. This name passes the length
    // check and fails only as a missing device, and out keeps its null value.
    const std::string longest = "COM" + std::string(252, '1');
    EXPECT_EQ(qv_serial_open(&out, context, longest.c_str()), QV_STATUS_NODEVICE);
    EXPECT_EQ(out, nullptr);
}

// The bare name gets the device-namespace prefix; a name that has it is
// used as it is. Either way the bytes reach the other end.
TEST_F(SerialWin32, OpensTheBareAndTheDeviceNamespaceName)
{
    for (const std::string &name : {port_, "\\\\.\\" + port_}) {
        SCOPED_TRACE(name);
        open_port(name);
        // The stream opened by name reports the serial transport.
        EXPECT_EQ(qv_iostream_get_transport(stream), QV_TRANSPORT_SERIAL);
        size_t actual = 0;
        ASSERT_EQ(qv_iostream_write(stream, "hello", 5, &actual), QV_STATUS_SUCCESS);
        EXPECT_EQ(actual, 5u);
        // receive reads what reached the peer's end, so this checks that the bytes crossed the
        // line, not just that the write counted them.
        EXPECT_EQ(peer_.receive(5), "hello");
        // The port is closed and nulled inside the loop. This lets the second spelling open the
        // same port again, and TearDown does not close it a second time.
        ASSERT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
        stream = nullptr;
    }
    EXPECT_EQ(error_lines(), 0u);
}

// One line setting: the arguments passed to qv_iostream_configure and the text the peer reports
// afterwards. The invalid cases reuse seen as a trace label.
struct LineCase {
    unsigned int baudrate;
    unsigned int databits;
    qv_parity_t parity;
    qv_stopbits_t stopbits;
    qv_flowcontrol_t flowcontrol;
    const char *seen; // the settings the other end of the line sees (a
                      // pseudo-terminal keeps 8 data bits without parity)
};

TEST_F(SerialWin32, ConfigureSetsTheLine)
{
    const LineCase cases[] = {
        {9600, 7, QV_PARITY_EVEN, QV_STOPBITS_ONE, QV_FLOWCONTROL_NONE,
         "speed=9600 stop=1 crtscts=0 ixon=0 ixoff=0"},
        {115200, 8, QV_PARITY_NONE, QV_STOPBITS_ONE, QV_FLOWCONTROL_NONE,
         "speed=115200 stop=1 crtscts=0 ixon=0 ixoff=0"},
        {19200, 8, QV_PARITY_ODD, QV_STOPBITS_TWO, QV_FLOWCONTROL_HARDWARE,
         "speed=19200 stop=2 crtscts=1 ixon=0 ixoff=0"},
        {2400, 6, QV_PARITY_NONE, QV_STOPBITS_ONE, QV_FLOWCONTROL_SOFTWARE,
         "speed=2400 stop=1 crtscts=0 ixon=1 ixoff=1"},
    };
    // All cases run in turn on one open port, so each call must replace the previous settings
    // whole. The third case turns hardware flow on, and the fourth must turn it off again
    // (crtscts=0) while it turns on software flow in both directions.
    open_port();
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.seen);
        EXPECT_EQ(qv_iostream_configure(stream, c.baudrate, c.databits, c.parity, c.stopbits, c.flowcontrol),
                  QV_STATUS_SUCCESS);
        EXPECT_EQ(peer_.line_settings(), c.seen);
    }
    EXPECT_EQ(error_lines(), 0u);
}

// Invalid values fail without a log line and leave the port as it was.
TEST_F(SerialWin32, ConfigureRejectsInvalidValuesAndLeavesThePort)
{
    open_port();
    // A known state is set first that differs from the usual defaults in stop bits and flow
    // control. An invalid call that changed anything before failing would then show in the
    // comparison.
    ASSERT_EQ(qv_iostream_configure(stream, 9600, 7, QV_PARITY_EVEN, QV_STOPBITS_TWO, QV_FLOWCONTROL_SOFTWARE),
              QV_STATUS_SUCCESS);
    const std::string before = peer_.line_settings();
    ASSERT_EQ(before, "speed=9600 stop=2 crtscts=0 ixon=1 ixoff=1");

    // Data bits out of range on both sides (9 and 4), enum values beyond the defined ones, and a
    // zero baud rate. Each must be refused before the line is touched.
    const LineCase invalid[] = {
        {19200, 9, QV_PARITY_NONE, QV_STOPBITS_ONE, QV_FLOWCONTROL_NONE, "9 data bits"},
        {19200, 4, QV_PARITY_NONE, QV_STOPBITS_ONE, QV_FLOWCONTROL_NONE, "4 data bits"},
        {19200, 8, static_cast<qv_parity_t>(7), QV_STOPBITS_ONE, QV_FLOWCONTROL_NONE, "parity 7"},
        {19200, 8, QV_PARITY_NONE, static_cast<qv_stopbits_t>(5), QV_FLOWCONTROL_NONE, "stop bits 5"},
        {19200, 8, QV_PARITY_NONE, QV_STOPBITS_ONE, static_cast<qv_flowcontrol_t>(9), "flow control 9"},
        {0, 8, QV_PARITY_NONE, QV_STOPBITS_ONE, QV_FLOWCONTROL_NONE, "baud rate 0"},
    };
    for (const LineCase &c : invalid) {
        SCOPED_TRACE(c.seen);
        EXPECT_EQ(qv_iostream_configure(stream, c.baudrate, c.databits, c.parity, c.stopbits, c.flowcontrol),
                  QV_STATUS_INVALIDARGS);
        // The peer's view is compared after every refused call, so a setting that was partly
        // applied is caught at the case that caused it.
        EXPECT_EQ(peer_.line_settings(), before);
    }
    // Refused arguments are not logged as errors.
    EXPECT_EQ(error_lines(), 0u);
}

// A read that runs out of time returns what came, with TIMEOUT, after
// about its timeout.
TEST_F(SerialWin32, ReadTimeoutReturnsThePartialCount)
{
    open_port();
    ASSERT_EQ(qv_iostream_set_timeout(stream, 1000), QV_STATUS_SUCCESS);
    // The four bytes reach the port about 200 ms into the read, well within the 1000 ms timeout.
    // The read keeps them and goes on waiting for the other six.
    peer_.send("\x01\x02\x03\x04", 200);

    char buffer[10] = {};
    // actual starts at 99 so the test can see that the read writes its count on TIMEOUT too.
    size_t actual = 99;
    const auto start = clock_type::now();
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, &actual), QV_STATUS_TIMEOUT);
    const auto elapsed = clock_type::now() - start;
    EXPECT_EQ(actual, 4u);
    EXPECT_EQ(std::string(buffer, 4), "\x01\x02\x03\x04");
    // The lower bound shows the read did not return when the bytes came at about 200 ms but waited
    // close to its whole timeout. The upper bound only catches a hang.
    EXPECT_GE(elapsed, milliseconds(900));
    EXPECT_LT(elapsed, milliseconds(5000));

    // Nothing at all within the time: TIMEOUT with 0.
    ASSERT_EQ(qv_iostream_set_timeout(stream, 200), QV_STATUS_SUCCESS);
    // actual is reset so the 0 below can only come from the second read.
    actual = 99;
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(error_lines(), 0u);
}

// Timeout 0 returns at once with what is buffered.
TEST_F(SerialWin32, ReadWithoutTimeoutTakesWhatIsBuffered)
{
    open_port();
    ASSERT_EQ(qv_iostream_set_timeout(stream, 0), QV_STATUS_SUCCESS);

    char buffer[8] = {};
    size_t actual = 99;
    auto start = clock_type::now();
    // With timeout 0 and an empty queue, the read returns TIMEOUT with 0, and the 1000 ms bound
    // shows it did not wait.
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 0u);
    EXPECT_LT(clock_type::now() - start, milliseconds(1000));

    peer_.send("xyz");
    // The bytes are waited for first, because a zero-timeout read takes only what is already
    // queued.
    wait_available(3);
    start = clock_type::now();
    // Two of the three queued bytes fill a request for 2, so the read succeeds. The next read asks
    // for 5, finds only 'z', and reports TIMEOUT with 1.
    EXPECT_EQ(qv_iostream_read(stream, buffer, 2, &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(actual, 2u);
    EXPECT_EQ(std::string(buffer, 2), "xy");
    EXPECT_EQ(qv_iostream_read(stream, buffer, 5, &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 1u);
    EXPECT_EQ(buffer[0], 'z');
    // Both reads together stay under a second, so neither one waited.
    EXPECT_LT(clock_type::now() - start, milliseconds(1000));
    EXPECT_EQ(error_lines(), 0u);
}

// A negative timeout waits until every requested byte arrived.
TEST_F(SerialWin32, ReadWithoutLimitWaitsForEveryByte)
{
    open_port();
    ASSERT_EQ(qv_iostream_set_timeout(stream, -1), QV_STATUS_SUCCESS);
    // "abc" comes at about 100 ms and "de" at about 600 ms. A five-byte read with no limit must
    // take both.
    peer_.send("abc", 100);
    peer_.send("de", 600);

    char buffer[5] = {};
    size_t actual = 0;
    const auto start = clock_type::now();
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof buffer, &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(actual, 5u);
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    // At least 500 ms passed, so the read did not return after the first three bytes.
    EXPECT_GE(clock_type::now() - start, milliseconds(500));
}

// poll says whether data is waiting; a poll that timed out leaves its wait
// to the next one, which sees data that came meanwhile.
TEST_F(SerialWin32, PollTimesOutThenSeesData)
{
    open_port();
    // With nothing queued, a zero poll returns TIMEOUT at once.
    EXPECT_EQ(qv_iostream_poll(stream, 0), QV_STATUS_TIMEOUT);
    auto start = clock_type::now();
    EXPECT_EQ(qv_iostream_poll(stream, 300), QV_STATUS_TIMEOUT);
    // A 300 ms poll waits close to its full time before it reports TIMEOUT.
    EXPECT_GE(clock_type::now() - start, milliseconds(290));

    // The byte comes after about 300 ms. The 5000 ms poll must return as soon as the byte is
    // there, so it takes well under 4000 ms.
    peer_.send("!", 300);
    start = clock_type::now();
    EXPECT_EQ(qv_iostream_poll(stream, 5000), QV_STATUS_SUCCESS);
    EXPECT_LT(clock_type::now() - start, milliseconds(4000));
    // A poll does not consume the byte, so a second poll still sees it.
    EXPECT_EQ(qv_iostream_poll(stream, 0), QV_STATUS_SUCCESS) << "the byte is still there";

    char byte = 0;
    ASSERT_EQ(qv_iostream_read(stream, &byte, 1, nullptr), QV_STATUS_SUCCESS);
    EXPECT_EQ(byte, '!');
    // Once the read has emptied the queue, poll reports TIMEOUT again.
    EXPECT_EQ(qv_iostream_poll(stream, 0), QV_STATUS_TIMEOUT);

    // Data that came while no poll ran is seen at once.
    peer_.send("?");
    // The byte is waited for with no poll running, which is the case named in the comment above
    // the test.
    wait_available(1);
    EXPECT_EQ(qv_iostream_poll(stream, 0), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_iostream_read(stream, &byte, 1, nullptr), QV_STATUS_SUCCESS);
    EXPECT_EQ(byte, '?');
    EXPECT_EQ(error_lines(), 0u);
}

TEST_F(SerialWin32, WriteReachesThePeerExactly)
{
    open_port();
    std::string data;
    // (i * 7) & 0xFF passes through all 256 byte values within the first 256 bytes, because 7 and
    // 256 share no factor. Zero, control characters and the upper half all cross the line.
    for (int i = 0; i < 1000; ++i)
        data += static_cast<char>((i * 7) & 0xFF);
    size_t actual = 0;
    ASSERT_EQ(qv_iostream_write(stream, data.data(), data.size(), &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(actual, data.size());
    // The flush after the write must also succeed.
    EXPECT_EQ(qv_iostream_flush(stream), QV_STATUS_SUCCESS);
    // The 1000 bytes are asked for with the default 2000 ms timeout and compared as hex, so a
    // difference prints readably.
    EXPECT_EQ(to_hex(peer_.receive(data.size()).data(), data.size()), to_hex(data.data(), data.size()));
    // A 100 ms receive after that must find nothing, so no byte was sent twice or added.
    EXPECT_EQ(peer_.receive(1, 100), "") << "nothing more";
}

TEST_F(SerialWin32, PurgeTakesTheThreeDirectionsOnly)
{
    open_port();
    // 0, 4 and 7 lie outside the three defined directions. The check after the loop shows they are
    // refused without an error line.
    for (unsigned int direction : {0u, 4u, 7u}) {
        EXPECT_EQ(qv_iostream_purge(stream, static_cast<qv_direction_t>(direction)), QV_STATUS_INVALIDARGS)
            << direction;
    }
    EXPECT_EQ(error_lines(), 0u);

    peer_.send("12345");
    // Five bytes are queued as input before purging.
    wait_available(5);
    // Purging output must leave the five input bytes where they are.
    EXPECT_EQ(qv_iostream_purge(stream, QV_DIRECTION_OUTPUT), QV_STATUS_SUCCESS);
    wait_available(5);
    // Purging input empties the queue, and wait_available(0) checks that at once.
    EXPECT_EQ(qv_iostream_purge(stream, QV_DIRECTION_INPUT), QV_STATUS_SUCCESS);
    wait_available(0);
    // Purging both directions on an empty port still succeeds.
    EXPECT_EQ(qv_iostream_purge(stream, QV_DIRECTION_ALL), QV_STATUS_SUCCESS);
}

// Within an operation that can be cancelled, a read, a poll and a write
// that wait for the line ask the cancel check at least every 100 ms and end
// with CANCELLED soon after it says yes.
TEST_F(SerialWin32, CancelEndsWaitsPromptly)
{
    open_port();
    // The line gets known settings before the waits below are timed.
    ASSERT_EQ(qv_iostream_configure(stream, 115200, 8, QV_PARITY_NONE, QV_STOPBITS_ONE, QV_FLOWCONTROL_NONE),
              QV_STATUS_SUCCESS);
    // Shared between the raiser thread and the cancel check, hence the atomics. raised is the
    // check's answer, asked counts the calls, and when records the moment raised was set, to
    // measure how long the call took to end after it.
    struct Flag {
        std::atomic<bool> raised{false};
        std::atomic<int> asked{0};
        clock_type::time_point when;
    } flag;
    // The cancel check gets the Flag through its user data, counts the call, and returns 1 to ask
    // for cancellation once raised is set.
    auto check = [](void *userdata) {
        auto *f = static_cast<Flag *>(userdata);
        f->asked++;
        return f->raised.load() ? 1 : 0;
    };

    // The pseudo-terminal takes some kilobytes; a write of several megabytes
    // that the peer does not read waits for room.
    const std::string big(8 << 20, 'w');
    // The four waits run in turn: a read with a 20000 ms timeout, a read without limit, a 20000 ms
    // poll, and a write of big (8 << 20 = 8,388,608 bytes) that the peer does not read. Each would
    // last far longer than the 400 ms after which the flag is raised.
    for (const std::string what : {"read", "read without limit", "poll", "write"}) {
        SCOPED_TRACE(what);
        // raised and asked are reset each round, so one round's answers and counts do not carry
        // into the next.
        flag.raised = false;
        flag.asked = 0;
        // Only the first read has a finite timeout. The other waits are without limit, so only the
        // cancel can end them.
        if (what == "read")
            ASSERT_EQ(qv_iostream_set_timeout(stream, 20000), QV_STATUS_SUCCESS);
        else
            ASSERT_EQ(qv_iostream_set_timeout(stream, -1), QV_STATUS_SUCCESS);
        std::thread raiser([&flag] {
            std::this_thread::sleep_for(milliseconds(400));
            // when is set before raised, so by the time the call sees raised, the moment is
            // already recorded.
            flag.when = clock_type::now();
            flag.raised = true;
        });
        qv_status_t status = QV_STATUS_SUCCESS;
        // actual starts at 99 so the checks below see whether the call wrote a count.
        size_t actual = 99;
        {
            // The operation exists only inside this block. The cancel check is asked only during
            // the call made here, and the operation is gone before ended is taken.
            qv_operation_t operation(nullptr, check, &flag);
            char buffer[16] = {};
            if (what == "poll")
                status = qv_iostream_poll(stream, 20000);
            else if (what == "write")
                status = qv_iostream_write(stream, big.data(), big.size(), &actual);
            else
                status = qv_iostream_read(stream, buffer, sizeof buffer, &actual);
        }
        const auto ended = clock_type::now();
        raiser.join();
        EXPECT_EQ(status, QV_STATUS_CANCELLED) << last_error_line();
        // With a 400 ms wait and a check at least every 100 ms, the check is asked at least three
        // times.
        EXPECT_GE(flag.asked.load(), 3);
        // The call ended less than a second after the flag was raised.
        EXPECT_LT(ended - flag.when, milliseconds(1000));
        // A cancelled write reports the part of big it got out. A cancelled read with no data
        // reports 0. A poll has no count to check.
        if (what == "write") {
            EXPECT_LT(actual, big.size());
        } else if (what != "poll") {
            EXPECT_EQ(actual, 0u);
        }
        // The peer drops what the cancelled write left on the line, so none of it reaches the next
        // round.
        peer_.command("drain");
    }
    // A read cut short reports what it had received.
    {
        // Only raised is reset here; asked and when are not checked in this part.
        flag.raised = false;
        ASSERT_EQ(qv_iostream_set_timeout(stream, -1), QV_STATUS_SUCCESS);
        // "ab" comes at about 100 ms and the cancel at about 400 ms. The read wants 16 bytes, so
        // it is still waiting when it is cancelled.
        peer_.send("ab", 100);
        std::thread raiser([&flag] {
            std::this_thread::sleep_for(milliseconds(400));
            flag.raised = true;
        });
        char buffer[16] = {};
        size_t actual = 99;
        qv_status_t status = QV_STATUS_SUCCESS;
        {
            qv_operation_t operation(nullptr, check, &flag);
            status = qv_iostream_read(stream, buffer, sizeof buffer, &actual);
        }
        raiser.join();
        EXPECT_EQ(status, QV_STATUS_CANCELLED);
        // The two bytes that had arrived are reported along with CANCELLED.
        EXPECT_EQ(actual, 2u);
        EXPECT_EQ(std::string(buffer, 2), "ab");
    }

    // Cancelling is no error of the port.
    EXPECT_EQ(error_lines(), 0u);

    // The port works on after each: a write and a read.
    ASSERT_EQ(qv_iostream_purge(stream, QV_DIRECTION_ALL), QV_STATUS_SUCCESS);
    // Purging both directions and draining the peer clear what the cancelled calls left on both
    // sides before the round trip checks the port.
    peer_.command("drain");
    ASSERT_EQ(qv_iostream_set_timeout(stream, 2000), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_iostream_write(stream, "ok", 2, nullptr), QV_STATUS_SUCCESS);
    EXPECT_EQ(peer_.receive(2), "ok");
    peer_.send("back");
    char buffer[4] = {};
    EXPECT_EQ(qv_iostream_read(stream, buffer, 4, nullptr), QV_STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, 4), "back");
}

// Close puts back the line settings found at open and lets go of the port:
// it opens again at once.
TEST_F(SerialWin32, CloseRestoresTheLineAndFreesThePort)
{
    open_port();
    // found is the peer's view of the line as it stood when the port was opened.
    const std::string found = peer_.line_settings();
    ASSERT_EQ(qv_iostream_configure(stream, 2400, 7, QV_PARITY_ODD, QV_STOPBITS_TWO, QV_FLOWCONTROL_NONE),
              QV_STATUS_SUCCESS);
    // The change must be visible before the close, or the restore check below would prove nothing.
    ASSERT_NE(peer_.line_settings(), found);
    // A poll that timed out leaves a wait behind, which close ends.
    EXPECT_EQ(qv_iostream_poll(stream, 50), QV_STATUS_TIMEOUT);
    EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
    stream = nullptr;
    // After the close, the peer sees the settings found at open again.
    EXPECT_EQ(peer_.line_settings(), found);

    // Opening again straight after the close shows the port was let go. The read that follows
    // shows the new stream works.
    open_port();
    ASSERT_EQ(qv_iostream_set_timeout(stream, 2000), QV_STATUS_SUCCESS);
    peer_.send("again");
    char buffer[5] = {};
    EXPECT_EQ(qv_iostream_read(stream, buffer, 5, nullptr), QV_STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, 5), "again");
    EXPECT_EQ(error_lines(), 0u);
}

// The timeout starts out without limit, whatever the port had before.
TEST_F(SerialWin32, TheTimeoutStartsOutWithoutLimit)
{
    open_port();
    // The first opening sets timeout 0 and then closes, to see whether that setting survives into
    // the next open.
    ASSERT_EQ(qv_iostream_set_timeout(stream, 0), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
    stream = nullptr;

    open_port();
    peer_.send("late", 500);
    char buffer[4] = {};
    size_t actual = 0;
    // The second opening sets no timeout. "late" arrives after about 500 ms and the read still
    // returns all four bytes with SUCCESS, whereas a zero timeout would have ended it with
    // TIMEOUT.
    EXPECT_EQ(qv_iostream_read(stream, buffer, 4, &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(actual, 4u);
}

// A port without modem control lines (the pseudo-terminal here) says so
// once; DTR, RTS and break then succeed without effect and the lines read
// as off.
TEST_F(SerialWin32, PortWithoutModemLinesWarnsOnce)
{
    open_port();
    // Four modem-line calls and a line query follow, and the warning must appear once across all
    // of them.
    const std::string warning = "The port has no modem control lines: DTR, RTS and break have no effect.";
    EXPECT_EQ(qv_iostream_set_dtr(stream, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_rts(stream, 0), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_break(stream, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_break(stream, 0), QV_STATUS_SUCCESS);
    // lines starts at 99 so the 0 below shows that get_lines wrote it.
    unsigned int lines = 99;
    EXPECT_EQ(qv_iostream_get_lines(stream, &lines), QV_STATUS_SUCCESS);
    EXPECT_EQ(lines, 0u);
    EXPECT_EQ(logged_count(warning), 1u);
    EXPECT_EQ(error_lines(), 0u);
}

TEST_F(SerialWin32, IoctlAcceptsOnlyTheNoOpRequest)
{
    open_port();
    unsigned char value[4] = {};
    // The no-op request with a four-byte buffer succeeds.
    EXPECT_EQ(qv_iostream_ioctl(stream, QV_SERIAL_IOCTL_NOOP, value, sizeof value), QV_STATUS_SUCCESS);
    // The encoded value is pinned, so any change to the request encoding shows up here.
    EXPECT_EQ(QV_SERIAL_IOCTL_NOOP, 0x80047300u);
    // Same direction, type and size as the no-op, but request number 1. Any request other than the
    // no-op is unsupported.
    EXPECT_EQ(qv_iostream_ioctl(stream, QV_IOCTL(QV_IOCTL_DIR_READ, QV_IOCTL_TYPE_SERIAL, 1, 4), value,
                                sizeof value),
              QV_STATUS_UNSUPPORTED);
}

TEST(SerialWin32Errors, SystemErrorsMapToStatuses)
{
    // Each Windows error code paired with the status qv_serial_status_from_error must give.
    // Several codes share a status: four mean no device, and ERROR_OPERATION_ABORTED and
    // ERROR_SEM_TIMEOUT are both plain I/O errors.
    const struct {
        DWORD error;
        qv_status_t status;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, QV_STATUS_NODEVICE},    {ERROR_PATH_NOT_FOUND, QV_STATUS_NODEVICE},
        {ERROR_DEV_NOT_EXIST, QV_STATUS_NODEVICE},     {ERROR_DEVICE_NOT_CONNECTED, QV_STATUS_NODEVICE},
        {ERROR_ACCESS_DENIED, QV_STATUS_NOACCESS},     {ERROR_SHARING_VIOLATION, QV_STATUS_NOACCESS},
        {ERROR_OUTOFMEMORY, QV_STATUS_NOMEMORY},       {ERROR_NOT_ENOUGH_MEMORY, QV_STATUS_NOMEMORY},
        {ERROR_INVALID_PARAMETER, QV_STATUS_INVALIDARGS}, {ERROR_GEN_FAILURE, QV_STATUS_IO},
        {ERROR_OPERATION_ABORTED, QV_STATUS_IO},       {ERROR_SEM_TIMEOUT, QV_STATUS_IO},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qv_serial_status_from_error(c.error), c.status) << c.error;
}

TEST(SerialWin32Errors, PortNamesSortNaturally)
{
    std::vector<std::string> names = {"COM10", "COM2", "COM1", "COM100", "COM02", "COM9", "CNCA0", "COM3"};
    // Runs of digits compare by their number, so COM2 comes before COM10 and COM100, although
    // plain text order would put COM10 first. CNCA0 leads because 'N' sorts before 'O'.
    std::sort(names.begin(), names.end(), qv_serial_natural_less);
    // COM02 and COM2 have the same number. std::sort is not stable, so COM02 can only sit before
    // COM2 every time if qv_serial_natural_less orders the two strictly.
    EXPECT_EQ(names, (std::vector<std::string>{"CNCA0", "COM1", "COM02", "COM2", "COM3", "COM9", "COM10", "COM100"}));
}

// The port list, from a serial device map of the test's own.
class SerialWin32List : public qvtest::LoggedContextTest {
protected:
    void SetUp() override
    {
        LoggedContextTest::SetUp();
        // A key of this process: runs in parallel in one prefix keep apart.
        root_ = "Software\\QuivelmarineTest" + std::to_string(GetCurrentProcessId());
        // The key name carries this process's id, and SERIALCOMM under it is the map the list
        // reads.
        key_path_ = root_ + "\\SERIALCOMM";
        key_path = key_path_.c_str();
        // A tree left by an earlier run with the same process id is removed first, so the map
        // starts empty.
        RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
        // key_ stays open so add_string can write values into it.
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }

    void TearDown() override
    {
        // The whole tree is deleted, so the test leaves nothing in the registry.
        RegCloseKey(key_);
        RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
        LoggedContextTest::TearDown();
    }

    void add_string(const char *name, const std::string &value, bool terminated = true)
    {
        // Stores a REG_SZ value whose size includes the terminating zero or leaves it out. The
        // unterminated form checks that the list reads such a value whole.
        ASSERT_EQ(RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                 static_cast<DWORD>(value.size() + (terminated ? 1 : 0))),
                  ERROR_SUCCESS);
    }

    // The names the iterator hands out until it stops, and how it stopped.
    std::vector<std::string> list(const qv_descriptor_t *descriptor, qv_status_t *end, const char *path = nullptr)
    {
        // Without a path, the fixture's own map is read.
        if (path == nullptr)
            path = key_path;
        std::vector<std::string> names;
        qv_iterator_t *iterator = nullptr;
        *end = qv_serial_iterator_new_at(&iterator, context, descriptor, HKEY_CURRENT_USER, path);
        // A failed creation leaves its status in *end and returns no names.
        if (*end != QV_STATUS_SUCCESS)
            return names;
        qv_serial_device_t *device = nullptr;
        // The loop ends at the first status other than SUCCESS, which stays in *end. A complete
        // list ends with DONE.
        while ((*end = qv_iterator_next(iterator, &device)) == QV_STATUS_SUCCESS) {
            // The name is copied into the vector before the device that holds it is freed.
            names.push_back(qv_serial_device_get_name(device));
            qv_serial_device_free(device);
        }
        qv_iterator_free(iterator);
        return names;
    }

    // Points into key_path_, so it stays valid for the fixture's lifetime.
    const char *key_path = nullptr;
    HKEY key_ = nullptr;

private:
    std::string root_, key_path_;
};

TEST_F(SerialWin32List, ListsTheStringValuesInNaturalOrder)
{
    // Only the three REG_SZ values with text are listed. The empty string, the DWORD and the
    // binary value holding port-like bytes are all left out, and COM2 appears whole although it
    // was stored without a terminator.
    add_string("\\Device\\Serial0", "COM1");
    add_string("\\Device\\VCP1", "COM10");
    add_string("\\Device\\VCP0", "COM2", false);
    add_string("\\Device\\Empty", "");
    DWORD number = 7;
    ASSERT_EQ(RegSetValueExA(key_, "NotAPort", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number), sizeof number),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key_, "Binary", 0, REG_BINARY, reinterpret_cast<const BYTE *>("COM5"), 4), ERROR_SUCCESS);

    qv_status_t end = QV_STATUS_SUCCESS;
    // Natural order puts COM10 last, although it was added second.
    EXPECT_EQ(list(nullptr, &end), (std::vector<std::string>{"COM1", "COM2", "COM10"}));
    EXPECT_EQ(end, QV_STATUS_DONE);

    // A model reached over a serial line takes every port; one that is not
    // takes none.
    const qv_descriptor_t *serial = qvtest::find_descriptor_if(
        [](const qv_descriptor_t *d) { return (qv_descriptor_get_transports(d) & QV_TRANSPORT_SERIAL) != 0; });
    // The first descriptor that has serial among its transports, and the first that does not.
    const qv_descriptor_t *wireless = qvtest::find_descriptor_if(
        [](const qv_descriptor_t *d) { return (qv_descriptor_get_transports(d) & QV_TRANSPORT_SERIAL) == 0; });
    ASSERT_NE(serial, nullptr);
    ASSERT_NE(wireless, nullptr);
    EXPECT_EQ(list(serial, &end), (std::vector<std::string>{"COM1", "COM2", "COM10"}));
    EXPECT_EQ(end, QV_STATUS_DONE);
    EXPECT_TRUE(list(wireless, &end).empty());
    EXPECT_EQ(end, QV_STATUS_DONE);
    // Leaving values out writes nothing to the log.
    EXPECT_TRUE(logged.empty());
}

TEST_F(SerialWin32List, NoDeviceMapMeansNoPorts)
{
    qv_status_t end = QV_STATUS_SUCCESS;
    // A subkey that does not exist counts as a map with no ports.
    const std::string missing = std::string(key_path) + "\\Missing";
    EXPECT_TRUE(list(nullptr, &end, missing.c_str()).empty());
    EXPECT_EQ(end, QV_STATUS_DONE);
    // The fixture's key exists but holds no values.
    EXPECT_TRUE(list(nullptr, &end).empty()) << "an empty map";
    EXPECT_EQ(end, QV_STATUS_DONE);
    EXPECT_TRUE(logged.empty());
}

TEST_F(SerialWin32List, AnOverlongNameIsReportedInItsTurn)
{
    // "COM" plus 253 digits is 256 characters, too long for a port name.
    const std::string overlong = "COM" + std::string(253, '9');
    add_string("a", "COM1");
    add_string("b", overlong);
    add_string("c", "COM3");

    qv_iterator_t *iterator = nullptr;
    ASSERT_EQ(qv_serial_iterator_new_at(&iterator, context, nullptr, HKEY_CURRENT_USER, key_path), QV_STATUS_SUCCESS);
    qv_serial_device_t *device = nullptr;
    // In natural order the overlong name, with its 253-digit number, comes after COM3. COM1 and
    // COM3 are handed out first, and the overlong name then fails with NOMEMORY and its own error
    // line.
    ASSERT_EQ(qv_iterator_next(iterator, &device), QV_STATUS_SUCCESS);
    EXPECT_STREQ(qv_serial_device_get_name(device), "COM1");
    qv_serial_device_free(device);
    ASSERT_EQ(qv_iterator_next(iterator, &device), QV_STATUS_SUCCESS);
    EXPECT_STREQ(qv_serial_device_get_name(device), "COM3");
    qv_serial_device_free(device);
    EXPECT_EQ(qv_iterator_next(iterator, &device), QV_STATUS_NOMEMORY);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "The port name " + overlong + " is too long."));
    // That failure does not end the list: the next step reports DONE.
    EXPECT_EQ(qv_iterator_next(iterator, &device), QV_STATUS_DONE);
    qv_iterator_free(iterator);
}

// The machine's own list is the serial device map of HKEY_LOCAL_MACHINE.
TEST(SerialWin32MachineList, ListsTheMachinesDeviceMap)
{
    std::vector<std::string> expected;
    HKEY key = nullptr;
    // The expected list is read straight from HKEY_LOCAL_MACHINE under the same key. Only REG_SZ
    // values are kept, sorted with the library's own comparison, and a machine without the key
    // expects an empty list.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, QV_SERIAL_REGISTRY_KEY, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        // The loop stops at the first index for which RegEnumValueA does not return ERROR_SUCCESS.
        for (DWORD index = 0;; ++index) {
            char name[256], data[256];
            // data_size offers one byte less than the buffer, so data[data_size] stays in bounds
            // for the terminator added below.
            DWORD name_size = sizeof name, data_size = sizeof data - 1, type = 0;
            if (RegEnumValueA(key, index, name, &name_size, nullptr, &type, reinterpret_cast<BYTE *>(data),
                              &data_size) != ERROR_SUCCESS)
                break;
            data[data_size] = '\0';
            if (type == REG_SZ)
                expected.emplace_back(data);
        }
        RegCloseKey(key);
    }
    std::sort(expected.begin(), expected.end(), qv_serial_natural_less);

    qv_iterator_t *iterator = nullptr;
    // The machine's list is read with a null context and no descriptor.
    ASSERT_EQ(qv_serial_iterator_new(&iterator, nullptr, nullptr), QV_STATUS_SUCCESS);
    std::vector<std::string> names;
    qv_serial_device_t *device = nullptr;
    while (qv_iterator_next(iterator, &device) == QV_STATUS_SUCCESS) {
        names.push_back(qv_serial_device_get_name(device));
        qv_serial_device_free(device);
    }
    qv_iterator_free(iterator);
    EXPECT_EQ(names, expected);
    // A null out pointer is refused, and asking the name of a null device gives null.
    EXPECT_EQ(qv_serial_iterator_new(nullptr, nullptr, nullptr), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_serial_device_get_name(nullptr), nullptr);
}

} // namespace
