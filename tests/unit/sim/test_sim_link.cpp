/*
 * Tests a simulator that puts a scripted device in place of real hardware behind the library's I/O
 * stream interface. qvsim_memstream_open wires a qvsim::Device to a stream. Host calls reach the
 * device as callbacks on a qvsim::Link, and the device answers through that link. The stream runs
 * on a virtual qvsim::Clock: reads, polls and sleeps advance it instead of waiting, so timeouts
 * and delayed answers can be checked as exact times. A PtyServer serves the same devices through a
 * pseudo-terminal in real time, which the tests drive with plain POSIX calls on its slave.
 */
#include <libquivelmarine/context.h>
#include <libquivelmarine/iostream.h>

#include "sim/core/sim.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qvtest::capture_log;
using qvtest::Logged;
using Bytes = std::vector<uint8_t>;

// Sends back every byte it receives, like a half-duplex cable, and records
// what the host did to the line.
class EchoDevice : public qvsim::Device {
public:
    void on_open(qvsim::Link &link) override
    {
        // Counts opens and shows the configured modem lines to the host as soon as the link
        // exists, so a later get_lines call sees them.
        ++opened;
        link.set_modem_lines(modem_lines);
    }
    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override
    {
        // Appends before echoing, so received keeps the whole history across calls; the echo goes
        // straight back with no delay, which is why an echo round trip costs no virtual time.
        received.insert(received.end(), data, data + size);
        // The configure and receive entries share one list, so the pty test can check the order in
        // which they happened.
        events.push_back("receive " + std::to_string(size));
        link.send(data, size);
    }
    void on_line_change(qvsim::Link &link, const qvsim::Lines &lines) override
    {
        line_changes.push_back(lines);
        // The link must already hold the new lines when the callback runs.
        EXPECT_EQ(link.lines(), lines);
    }
    void on_configure(qvsim::Link &link, const qvsim::LineSettings &settings) override
    {
        configured.push_back(settings);
        events.push_back("configure " + std::to_string(settings.baudrate));
        // Likewise, the settings must already be applied to the link when the callback runs.
        EXPECT_EQ(link.settings(), settings);
    }
    void on_close(qvsim::Link &) override { ++closed; }

    // Bit mask of QV_LINE_* values; it must be set before open, since on_open hands it to the
    // link.
    unsigned int modem_lines = 0;
    int opened = 0;
    int closed = 0;
    Bytes received;
    std::vector<std::string> events;
    std::vector<qvsim::Lines> line_changes;
    std::vector<qvsim::LineSettings> configured;
};

// Answers each write after a delay, in pieces: each piece is sent at its own
// delay after the request arrived. A write starting with 0xFF cancels the
// answers still pending.
class DelayedDevice : public qvsim::Device {
public:
    struct Piece {
        // Counted from the arrival of the request, not from the previous piece, so pieces at 500
        // and 800 arrive 300 apart.
        uint64_t delay;
        Bytes data;
    };
    DelayedDevice(std::initializer_list<Piece> answer) : pieces(answer) {}

    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override
    {
        // Recorded for every write, including a cancelling one.
        received_at.push_back(link.now());
        if (data[0] == 0xFF) {
            link.cancel_pending();
            return;
        }
        for (const auto &piece : pieces) {
            // The bytes are captured by copy, so each callback carries its own data; the callback
            // sends through the link it is given and logs the time it actually runs.
            link.call_after(piece.delay, [this, bytes = piece.data](qvsim::Link &l) {
                sent_at.push_back(l.now());
                l.send(bytes);
            });
        }
    }

    std::vector<Piece> pieces;
    std::vector<uint64_t> received_at;
    std::vector<uint64_t> sent_at;
};

using Answer = std::initializer_list<DelayedDevice::Piece>;

// Never answers; bytes reach the host only when the test itself sends them through the link or a
// posted task.
class SilentDevice : public qvsim::Device {
public:
    void on_receive(qvsim::Link &, const uint8_t *, size_t) override {}
};

class MemstreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The INFO level lets the Timeout, Write and Read trace lines reach capture_log.
        ASSERT_EQ(qv_context_new(&context), QV_STATUS_SUCCESS);
        qv_context_set_logfunc(context, capture_log, &logged);
        qv_context_set_loglevel(context, QV_LOGLEVEL_INFO);
    }
    void TearDown() override
    {
        // Tests that close the stream themselves reset it to nullptr, and closing a null stream is
        // expected to succeed here.
        EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
        qv_context_free(context);
    }

    // The device lives in the fixture: it must outlive the stream, which
    // TearDown closes.
    template <typename T, typename... Args>
    T &make(Args &&...args)
    {
        // Each device sits behind a unique_ptr, so the returned reference stays valid when the
        // vector grows.
        auto device = std::make_unique<T>(std::forward<Args>(args)...);
        T &ref = *device;
        devices.push_back(std::move(device));
        return ref;
    }

    void open(qvsim::Device &device, qv_transport_t transport = QV_TRANSPORT_SERIAL)
    {
        ASSERT_EQ(qvsim_memstream_open(&stream, context, device, clock, transport), QV_STATUS_SUCCESS);
        ASSERT_NE(stream, nullptr);
    }

    qv_status_t write(const Bytes &data)
    {
        size_t actual = 0;
        // Every write is expected to take all its bytes; only the status is left for the caller to
        // check.
        qv_status_t status = qv_iostream_write(stream, data.data(), data.size(), &actual);
        EXPECT_EQ(actual, data.size());
        return status;
    }

    std::vector<std::string> messages(qv_loglevel_t level) const
    {
        std::vector<std::string> out;
        for (const auto &l : logged) {
            if (l.level == level)
                out.push_back(l.message);
        }
        return out;
    }

    qv_context_t *context = nullptr;
    std::vector<Logged> logged;
    // Shared by every memstream the fixture opens; it starts at 0, which the tests rely on.
    qvsim::Clock clock;
    std::vector<std::unique_ptr<qvsim::Device>> devices;
    qv_iostream_t *stream = nullptr;
};

TEST(SimClock, AdvancesAndNeverRunsBackwards)
{
    qvsim::Clock clock(100);
    EXPECT_EQ(clock.now(), 100u);
    // advance adds and advance_to only moves forward: 120 is below 150 and is ignored, while 400
    // is taken. Adding UINT64_MAX to 400 ends at UINT64_MAX instead of wrapping.
    clock.advance(50);
    EXPECT_EQ(clock.now(), 150u);
    clock.advance_to(120);
    EXPECT_EQ(clock.now(), 150u);
    clock.advance_to(400);
    EXPECT_EQ(clock.now(), 400u);
    clock.advance(UINT64_MAX);
    EXPECT_EQ(clock.now(), UINT64_MAX);
}

TEST_F(MemstreamTest, OpenChecksItsArgumentsAndCallsOpenAndClose)
{
    auto &device = make<EchoDevice>();
    EXPECT_EQ(qvsim_memstream_open(nullptr, context, device, clock), QV_STATUS_INVALIDARGS);
    // The rejected transports are none at all, two transports combined, and the value 64. Each
    // failed open must also reset the out pointer, which is why it starts as a non-null dummy.
    for (qv_transport_t transport : {QV_TRANSPORT_NONE, QV_TRANSPORT_SERIAL | QV_TRANSPORT_BLE, 64u}) {
        qv_iostream_t *other = reinterpret_cast<qv_iostream_t *>(1);
        EXPECT_EQ(qvsim_memstream_open(&other, context, device, clock, transport), QV_STATUS_INVALIDARGS);
        EXPECT_EQ(other, nullptr);
    }
    // No failed open reached the device.
    EXPECT_EQ(device.opened, 0);

    open(device, QV_TRANSPORT_BLUETOOTH);
    EXPECT_EQ(qv_iostream_get_transport(stream), QV_TRANSPORT_BLUETOOTH);
    EXPECT_EQ(device.opened, 1);
    EXPECT_NE(qvsim_memstream_link(stream), nullptr);
    EXPECT_EQ(qvsim_memstream_link(nullptr), nullptr);
    EXPECT_EQ(qv_iostream_close(stream), QV_STATUS_SUCCESS);
    // Reset so TearDown does not close the stream a second time.
    stream = nullptr;
    EXPECT_EQ(device.closed, 1);
}

TEST_F(MemstreamTest, EchoRoundTripIsTracedAndTakesNoTime)
{
    auto &device = make<EchoDevice>();
    open(device);
    ASSERT_EQ(qv_iostream_set_timeout(stream, 3000), QV_STATUS_SUCCESS);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 3000);

    EXPECT_EQ(write({'A', 'B', 'C'}), QV_STATUS_SUCCESS);
    uint8_t buffer[3] = {};
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof(buffer), &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(actual, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{'A', 'B', 'C'}));
    // The echo arrives at once, so the read finished without moving the clock.
    EXPECT_EQ(clock.now(), 0u);
    EXPECT_EQ(device.received, (Bytes{'A', 'B', 'C'}));
    // Data is traced as hex: 'A', 'B' and 'C' are 0x41, 0x42 and 0x43, giving 414243.
    EXPECT_EQ(messages(QV_LOGLEVEL_INFO), (std::vector<std::string>{
                                              "Timeout: value=3000",
                                              "Write: size=3, data=414243",
                                              "Read: size=3, data=414243",
                                          }));
}

TEST_F(MemstreamTest, TimeoutKeepsThePartialCountAndCostsOnlyVirtualTime)
{
    auto &device = make<EchoDevice>();
    open(device);
    qv_iostream_set_timeout(stream, 3000);

    EXPECT_EQ(write({0x10, 0x20}), QV_STATUS_SUCCESS);
    uint8_t buffer[5] = {};
    size_t actual = 0;
    // Five bytes are asked for but only two exist. The read waits the full 3000 ms, then returns
    // TIMEOUT with the two bytes already copied and counted.
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof(buffer), &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 2u);
    EXPECT_EQ(buffer[0], 0x10);
    EXPECT_EQ(buffer[1], 0x20);
    EXPECT_EQ(clock.now(), 3000u);

    // Without a limit and with nothing ever coming, the read cannot block
    // forever: it gives up at once.
    qv_iostream_set_timeout(stream, -1);
    // A timeout of -1 means no limit.
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof(buffer), &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(clock.now(), 3000u);
}

// Answer: 2 bytes 500 ms and 2 bytes 800 ms after the request.
TEST_F(MemstreamTest, DelayedAnswerAgainstTimeouts)
{
    struct Case {
        qv_transport_t transport;
        int timeout;
        size_t size;
        qv_status_t status;
        size_t actual;
        // The virtual time at which the read returned.
        uint64_t end;
    };
    // For example, timeout 600 and size 4: the first piece lands at 500, but the second is due at
    // 800, past the 600 deadline, so the read stops at 600 with 2 bytes. For Bluetooth with
    // timeout 1000 and size 5, each wait gets its own 1000 ms: the pieces come at 500 and 800, and
    // then the last wait ends at 1800.
    const Case cases[] = {
        {QV_TRANSPORT_SERIAL, 3000, 4, QV_STATUS_SUCCESS, 4, 800},
        {QV_TRANSPORT_SERIAL, -1, 4, QV_STATUS_SUCCESS, 4, 800},
        {QV_TRANSPORT_SERIAL, 3000, 2, QV_STATUS_SUCCESS, 2, 500},
        {QV_TRANSPORT_SERIAL, 500, 4, QV_STATUS_TIMEOUT, 2, 500}, // arrival at the deadline counts
        {QV_TRANSPORT_SERIAL, 600, 4, QV_STATUS_TIMEOUT, 2, 600},
        {QV_TRANSPORT_SERIAL, 400, 4, QV_STATUS_TIMEOUT, 0, 400},
        {QV_TRANSPORT_SERIAL, 0, 4, QV_STATUS_TIMEOUT, 0, 0},
        {QV_TRANSPORT_SERIAL, -1, 5, QV_STATUS_TIMEOUT, 4, 800},
        {QV_TRANSPORT_SERIAL, 3000, 5, QV_STATUS_TIMEOUT, 4, 3000},
        // Socket-like transports time each wait, not the whole read.
        {QV_TRANSPORT_BLUETOOTH, 500, 4, QV_STATUS_SUCCESS, 4, 800},
        {QV_TRANSPORT_IRDA, 400, 4, QV_STATUS_TIMEOUT, 0, 400},
        {QV_TRANSPORT_BLUETOOTH, 1000, 5, QV_STATUS_TIMEOUT, 4, 1800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "transport " << c.transport << " timeout " << c.timeout << " size "
                                        << c.size);
        // A fresh device and clock per case keep time starting at 0 and stop answers leaking
        // between cases.
        DelayedDevice device({{500, {0xA1, 0xA2}}, {800, {0xB1, 0xB2}}});
        qvsim::Clock local;
        qv_iostream_t *s = nullptr;
        ASSERT_EQ(qvsim_memstream_open(&s, context, device, local, c.transport), QV_STATUS_SUCCESS);
        qv_iostream_set_timeout(s, c.timeout);
        const uint8_t request = 0x01;
        ASSERT_EQ(qv_iostream_write(s, &request, 1, nullptr), QV_STATUS_SUCCESS);

        uint8_t buffer[8] = {};
        // Preset to 99 to show the read overwrites it, even with 0 on timeout.
        size_t actual = 99;
        EXPECT_EQ(qv_iostream_read(s, buffer, c.size, &actual), c.status);
        EXPECT_EQ(actual, c.actual);
        const uint8_t expected[4] = {0xA1, 0xA2, 0xB1, 0xB2};
        // Only the first actual bytes are compared.
        EXPECT_EQ(std::memcmp(buffer, expected, c.actual), 0);
        EXPECT_EQ(local.now(), c.end);
        EXPECT_EQ(qv_iostream_close(s), QV_STATUS_SUCCESS);
    }
}

TEST_F(MemstreamTest, PollSleepAvailableAndPurge)
{
    auto &device = make<DelayedDevice>(Answer{{500, {0xA1, 0xA2}}, {800, {0xB1, 0xB2}}});
    open(device);
    const uint8_t request = 0x01;
    ASSERT_EQ(qv_iostream_write(stream, &request, 1, nullptr), QV_STATUS_SUCCESS);

    size_t available = 99;
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 0u);
    // poll(0) returns without moving time; poll(100) with nothing due uses its whole limit, moving
    // the clock from 0 to 100.
    EXPECT_EQ(qv_iostream_poll(stream, 0), QV_STATUS_TIMEOUT);
    EXPECT_EQ(qv_iostream_poll(stream, 100), QV_STATUS_TIMEOUT);
    EXPECT_EQ(clock.now(), 100u);

    // Sleeping from 100 to 550 passes the first delivery at 500.
    EXPECT_EQ(qv_iostream_sleep(stream, 450), QV_STATUS_SUCCESS);
    EXPECT_EQ(clock.now(), 550u);
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 2u);
    EXPECT_EQ(qv_iostream_poll(stream, 0), QV_STATUS_SUCCESS);

    // Purging the input drops what arrived; the second piece is still on
    // its way and arrives later.
    EXPECT_EQ(qv_iostream_purge(stream, QV_DIRECTION_OUTPUT), QV_STATUS_SUCCESS);
    // Purging output leaves the two received bytes in place.
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 2u);
    EXPECT_EQ(qv_iostream_purge(stream, QV_DIRECTION_INPUT), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 0u);

    // A poll without limit waits exactly until the next arrival.
    EXPECT_EQ(qv_iostream_poll(stream, -1), QV_STATUS_SUCCESS);
    EXPECT_EQ(clock.now(), 800u);
    uint8_t buffer[2] = {};
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof(buffer), &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + actual), (Bytes{0xB1, 0xB2}));
    // Both pieces were sent on time, even though the host purged the first one.
    EXPECT_EQ(device.sent_at, (std::vector<uint64_t>{500, 800}));

    // Zero and 4 are rejected as directions.
    EXPECT_EQ(qv_iostream_purge(stream, 0), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_iostream_purge(stream, 4), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_iostream_flush(stream), QV_STATUS_SUCCESS);
}

TEST_F(MemstreamTest, CancelledAnswerNeverArrives)
{
    auto &device = make<DelayedDevice>(Answer{{500, {0xA1}}});
    open(device);
    qv_iostream_set_timeout(stream, 1000);
    ASSERT_EQ(write({0x01}), QV_STATUS_SUCCESS);
    // The first write at 0 schedules an answer for 500; the cancelling write at 200 removes it.
    // The read then waits its full 1000 ms, to 1200, and gets nothing.
    ASSERT_EQ(qv_iostream_sleep(stream, 200), QV_STATUS_SUCCESS);
    ASSERT_EQ(write({0xFF}), QV_STATUS_SUCCESS);
    uint8_t byte = 0;
    size_t actual = 9;
    EXPECT_EQ(qv_iostream_read(stream, &byte, 1, &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(clock.now(), 1200u);
    EXPECT_EQ(device.received_at, (std::vector<uint64_t>{0, 200}));
    EXPECT_TRUE(device.sent_at.empty());
}

TEST_F(MemstreamTest, SerialLineControlsReachTheDevice)
{
    auto &device = make<EchoDevice>();
    // Must be set before open, because on_open copies it.
    device.modem_lines = QV_LINE_CTS | QV_LINE_DSR;
    open(device);

    EXPECT_EQ(qv_iostream_set_dtr(stream, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_break(stream, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_set_break(stream, 0), QV_STATUS_SUCCESS);
    ASSERT_EQ(device.line_changes.size(), 3u);
    // Following the calls, the first field tracks DTR and the third tracks break; the configure
    // below shows the second is RTS.
    EXPECT_EQ(device.line_changes[0], (qvsim::Lines{true, false, false}));
    EXPECT_EQ(device.line_changes[1], (qvsim::Lines{true, false, true}));
    EXPECT_EQ(device.line_changes[2], (qvsim::Lines{true, false, false}));

    // Configuring without hardware flow control raises DTR and RTS.
    EXPECT_EQ(qv_iostream_configure(stream, 9600, 8, QV_PARITY_EVEN, QV_STOPBITS_TWO, QV_FLOWCONTROL_NONE),
              QV_STATUS_SUCCESS);
    ASSERT_EQ(device.configured.size(), 1u);
    EXPECT_EQ(device.configured[0],
              (qvsim::LineSettings{9600, 8, QV_PARITY_EVEN, QV_STOPBITS_TWO, QV_FLOWCONTROL_NONE}));
    ASSERT_EQ(device.line_changes.size(), 4u);
    EXPECT_EQ(device.line_changes[3], (qvsim::Lines{true, true, false}));

    // Dropping RTS is the fifth change. Configuring with hardware flow control then leaves the
    // lines alone, so they end with only DTR raised.
    EXPECT_EQ(qv_iostream_set_rts(stream, 0), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_configure(stream, 19200, 7, QV_PARITY_NONE, QV_STOPBITS_ONE, QV_FLOWCONTROL_HARDWARE),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(device.line_changes.size(), 5u); // only the RTS request
    EXPECT_EQ(qvsim_memstream_link(stream)->lines(), (qvsim::Lines{true, false, false}));

    // Invalid settings change nothing.
    struct Bad {
        unsigned int databits;
        qv_parity_t parity;
        qv_stopbits_t stopbits;
        qv_flowcontrol_t flowcontrol;
    };
    // Each row makes exactly one value invalid; the others are 0, which the socket test shows
    // configure accepts.
    const Bad bad[] = {{9, 0, 0, 0}, {4, 0, 0, 0}, {8, 5, 0, 0}, {8, 0, 3, 0}, {8, 0, 0, 3}};
    for (const auto &b : bad)
        EXPECT_EQ(qv_iostream_configure(stream, 9600, b.databits, b.parity, b.stopbits, b.flowcontrol),
                  QV_STATUS_INVALIDARGS);
    // No rejected call reached the device or altered the stored settings.
    EXPECT_EQ(device.configured.size(), 2u);
    EXPECT_EQ(qvsim_memstream_link(stream)->settings().baudrate, 19200u);

    unsigned int lines = 0;
    EXPECT_EQ(qv_iostream_get_lines(stream, &lines), QV_STATUS_SUCCESS);
    // get_lines returns exactly the modem lines the device set on open.
    EXPECT_EQ(lines, QV_LINE_CTS | QV_LINE_DSR);

    uint8_t data[4] = {};
    EXPECT_EQ(qv_iostream_ioctl(stream, 0x80047300, data, 4), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_ioctl(stream, QV_USB_IOCTL_CONTROL, data, 4), QV_STATUS_UNSUPPORTED);
}

TEST_F(MemstreamTest, SocketTransportHasNoLineControls)
{
    auto &device = make<EchoDevice>();
    device.modem_lines = QV_LINE_CD;
    // On IrDA, line and configure calls succeed but never reach the device, and no lines are
    // reported.
    open(device, QV_TRANSPORT_IRDA);
    unsigned int lines = 99;
    EXPECT_EQ(qv_iostream_set_dtr(stream, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_configure(stream, 9600, 8, 0, 0, 0), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_get_lines(stream, &lines), QV_STATUS_SUCCESS);
    EXPECT_EQ(lines, 0u);
    EXPECT_TRUE(device.line_changes.empty());
    EXPECT_TRUE(device.configured.empty());
    uint8_t data[4] = {};
    // The same request code the serial stream accepts is unsupported on this transport.
    EXPECT_EQ(qv_iostream_ioctl(stream, 0x80047300, data, 4), QV_STATUS_UNSUPPORTED);
}

// Sends two packets per request; answers ioctl requests with a name.
class PacketDevice : public qvsim::Device {
public:
    void on_receive(qvsim::Link &link, const uint8_t *, size_t) override
    {
        // Three packets: 3 bytes at once, 30 bytes at 10 ms and 1 byte at 20 ms, each sent as a
        // separate send.
        link.send({0x01, 0x02, 0x03});
        link.send_after(10, Bytes(30, 0xEE));
        link.send_after(20, {0x04});
    }
    qv_status_t on_ioctl(qvsim::Link &, unsigned int request, void *data, size_t size) override
    {
        if (request != 0x40006200)
            return QV_STATUS_UNSUPPORTED;
        // Copies at most three bytes and no terminator; the caller's zeroed buffer ends the
        // string.
        std::memcpy(data, "Sim", std::min<size_t>(size, 3));
        return QV_STATUS_SUCCESS;
    }
};

TEST_F(MemstreamTest, PacketTransportReadsOnePacketAtATime)
{
    auto &device = make<PacketDevice>();
    open(device, QV_TRANSPORT_BLE);
    qv_iostream_set_timeout(stream, 1000);
    ASSERT_EQ(write({0x00}), QV_STATUS_SUCCESS);

    uint8_t buffer[20] = {};
    size_t actual = 0;
    // One read returns a single packet, even though the buffer holds 20 bytes.
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof(buffer), &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + actual), (Bytes{0x01, 0x02, 0x03}));
    // The 30-byte packet does not fit: it is lost.
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof(buffer), &actual), QV_STATUS_IO);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof(buffer), &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + actual), (Bytes{0x04}));
    // The third packet was due at 20 ms.
    EXPECT_EQ(clock.now(), 20u);
    // Nothing more is due, so the read uses its whole 1000 ms limit, ending at 1020.
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof(buffer), &actual), QV_STATUS_TIMEOUT);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(clock.now(), 1020u);

    size_t available = 99;
    EXPECT_EQ(qv_iostream_get_available(stream, &available), QV_STATUS_SUCCESS);
    EXPECT_EQ(available, 0u);
    EXPECT_EQ(qv_iostream_poll(stream, 1000), QV_STATUS_SUCCESS);

    // Purge empties the queue whatever the direction.
    ASSERT_EQ(write({0x00}), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_purge(stream, QV_DIRECTION_OUTPUT), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_iostream_read(stream, buffer, sizeof(buffer), &actual), QV_STATUS_IO); // the 30 bytes

    // Zeroed and larger than the three copied bytes, so the result reads as a string.
    char name[8] = {};
    EXPECT_EQ(qv_iostream_ioctl(stream, 0x40006200, name, sizeof(name)), QV_STATUS_SUCCESS);
    EXPECT_STREQ(name, "Sim");
    EXPECT_EQ(qv_iostream_ioctl(stream, 0x40006201, name, sizeof(name)), QV_STATUS_UNSUPPORTED);
}

TEST_F(MemstreamTest, UnsolicitedBytesThroughTheLink)
{
    auto &device = make<SilentDevice>();
    open(device);
    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    // Bytes can be scheduled on the link directly, without the device; the read waits until their
    // arrival at 250.
    link->send_after(250, {0x55});
    qv_iostream_set_timeout(stream, 1000);
    uint8_t byte = 0;
    size_t actual = 0;
    EXPECT_EQ(qv_iostream_read(stream, &byte, 1, &actual), QV_STATUS_SUCCESS);
    EXPECT_EQ(byte, 0x55);
    EXPECT_EQ(clock.now(), 250u);
}

class ThrowingDevice : public qvsim::Device {
public:
    void on_receive(qvsim::Link &, const uint8_t *, size_t) override { throw std::runtime_error("boom"); }
};

TEST_F(MemstreamTest, DeviceExceptionBecomesAnError)
{
    auto &device = make<ThrowingDevice>();
    open(device);
    size_t actual = 9;
    const uint8_t byte = 0;
    // An exception from a device callback turns the write into an I/O error and is logged with its
    // message.
    EXPECT_EQ(qv_iostream_write(stream, &byte, 1, &actual), QV_STATUS_IO);
    EXPECT_EQ(messages(QV_LOGLEVEL_ERROR), std::vector<std::string>{"Simulated device failed (boom)."});
}

// Pseudo-terminal server.

// Reads exactly size bytes from fd, waiting at most 10 s for each piece.
Bytes read_exactly(int fd, size_t size)
{
    Bytes out;
    while (out.size() < size) {
        pollfd p = {fd, POLLIN, 0};
        // A 10 s wait per piece; EINTR retries, while a timeout or error returns the bytes so far,
        // so a test fails by comparison instead of hanging.
        int rc = ::poll(&p, 1, 10000);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        uint8_t buffer[256];
        // Reads no more than still needed, so bytes past size stay for the next call.
        ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), size - out.size()));
        if (n <= 0)
            break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

class PtyTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Starts the server and opens its slave like a host program would.
    void start(qvsim::PtyServer &server)
    {
        std::string error;
        // GTEST_SKIP only leaves this helper, so every caller checks IsSkipped itself.
        if (!server.start(&error))
            GTEST_SKIP() << "no pseudo-terminals here: " << error;
        ASSERT_EQ(server.path().rfind("/dev/", 0), 0u) << server.path();
        // O_NOCTTY keeps the test process from taking the slave as its controlling terminal.
        fd = ::open(server.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
    }

    void write_all(const Bytes &data)
    {
        // One write call must take all the bytes.
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    int fd = -1;
};

TEST_F(PtyTest, EchoThroughTheSlave)
{
    EchoDevice device;
    {
        // The server lives in an inner scope, so it is destroyed before the device's counters are
        // checked.
        qvsim::PtyServer server(device);
        start(server);
        if (IsSkipped())
            return;
        // Every byte value passes unchanged: the terminal is raw.
        Bytes data;
        // All 256 byte values, including control characters a cooked terminal would alter.
        for (int i = 0; i < 256; ++i)
            data.push_back(static_cast<uint8_t>(i));
        write_all(data);
        EXPECT_EQ(read_exactly(fd, data.size()), data);
        write_all({'\r', '\n', 0x03});
        EXPECT_EQ(read_exactly(fd, 3), (Bytes{'\r', '\n', 0x03}));
        server.stop();
        EXPECT_TRUE(server.failure().empty());
    }
    EXPECT_EQ(device.opened, 1);
    EXPECT_EQ(device.closed, 1);
    // 256 bytes plus the 3 control bytes.
    EXPECT_EQ(device.received.size(), 259u);
    // Plain data writes must not be reported as line changes.
    EXPECT_TRUE(device.line_changes.empty());
}

TEST_F(PtyTest, DelayedAnswerArrivesAfterItsDelay)
{
    DelayedDevice device({{150, {0xA1, 0xA2}}, {300, {0xB1}}});
    qvsim::PtyServer server(device);
    start(server);
    if (IsSkipped())
        return;
    write_all({0x01});
    EXPECT_EQ(read_exactly(fd, 3), (Bytes{0xA1, 0xA2, 0xB1}));
    server.stop();
    ASSERT_EQ(device.received_at.size(), 1u);
    ASSERT_EQ(device.sent_at.size(), 2u);
    // Real time can only be bounded from below.
    EXPECT_GE(device.sent_at[0], device.received_at[0] + 150);
    EXPECT_GE(device.sent_at[1], device.received_at[0] + 300);
}

TEST_F(PtyTest, HostLineSettingsAreSeenBeforeTheData)
{
    EchoDevice device;
    qvsim::PtyServer server(device);
    start(server);
    if (IsSkipped())
        return;

    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    // The speed and two stop bits are what the device is expected to see.
    cfsetispeed(&tio, B19200);
    cfsetospeed(&tio, B19200);
    // Data bits and parity cannot be seen: the kernel keeps a
    // pseudo-terminal at 8 bits without parity.
    tio.c_cflag |= CSTOPB;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    write_all({0x42});
    EXPECT_EQ(read_exactly(fd, 1), (Bytes{0x42}));
    server.stop();

    ASSERT_EQ(device.configured.size(), 1u);
    EXPECT_EQ(device.configured[0],
              (qvsim::LineSettings{19200, 8, QV_PARITY_NONE, QV_STOPBITS_TWO, QV_FLOWCONTROL_NONE}));
    // The settings reached the device before the byte that followed them.
    EXPECT_EQ(device.events, (std::vector<std::string>{"configure 19200", "receive 1"}));
}

TEST_F(PtyTest, PostedWorkRunsOnTheServerAndStopHangsUp)
{
    SilentDevice device;
    qvsim::PtyServer server(device);
    start(server);
    if (IsSkipped())
        return;
    // The posted callable runs on the server with its link and sends to the host.
    server.post([](qvsim::Link &link) { link.send({0x10, 0x20}); });
    EXPECT_EQ(read_exactly(fd, 2), (Bytes{0x10, 0x20}));

    server.stop();
    server.stop(); // harmless
    // The host sees the other end gone instead of waiting forever.
    pollfd p = {fd, POLLIN, 0};
    // The slave must become readable within 10 s once the server stops.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    uint8_t byte;
    // The read returns end-of-file or an error, not data.
    EXPECT_LE(::read(fd, &byte, 1), 0);
}

TEST_F(PtyTest, ThrowingDeviceEndsServingWithAMessage)
{
    ThrowingDevice device;
    qvsim::PtyServer server(device);
    start(server);
    if (IsSkipped())
        return;
    write_all({0x00});
    // The byte reaches the device at some point; wait (bounded) for the
    // failure to be recorded.
    for (int i = 0; i < 1000 && server.failure().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.failure(), "boom");
    server.stop();
}

} // namespace
