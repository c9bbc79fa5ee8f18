// The serial line set-up that backends run when they open their device, on
// a recording stream: the calls in their order with their arguments, the
// step that fails ending the set-up with its message at the caller's
// location, and the steps whose failures are ignored. Also the shared
// fingerprint setter of the device base.
#include "core/device-private.h"
#include "io/iostream-private.h"
#include "io/line_setup.h"

#include "log_capture.h"
#include "stream_doubles.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using qvtest::RecordingStream;
using qvtest::recording_stream_vtable;

using Calls = std::vector<std::string>;

// Gives each test a fresh recording serial stream, closed in TearDown. Each stream operation is
// recorded as text, such as "configure 9600 8 0 0 0".
class LineSetupTest : public qvtest::LoggedContextTest {
protected:
    void SetUp() override
    {
        LoggedContextTest::SetUp();
        stream = qv_iostream_allocate<RecordingStream>(context, &recording_stream_vtable, QV_TRANSPORT_SERIAL);
        ASSERT_NE(stream, nullptr);
    }

    void TearDown() override
    {
        qv_iostream_close(stream);
        stream = nullptr;
        LoggedContextTest::TearDown();
    }

    // Keeps only the error-level lines. The tests expect none after a successful set-up and
    // exactly one after a failed one.
    std::vector<qvtest::Logged> errors() const
    {
        std::vector<qvtest::Logged> out;
        for (const auto &l : logged) {
            if (l.level == QV_LOGLEVEL_ERROR)
                out.push_back(l);
        }
        return out;
    }

    RecordingStream *stream = nullptr;
};

// Each change gives the line, its value, the message logged if the change fails, and an optional
// pause in ms afterwards. PULSE's 200 becomes "sleep 200" right after "dtr 1".
constexpr qv_line_change_t DTR_ON[] = {{qv_modem_line_t::dtr, 1, "Failed to set the DTR line."}};
constexpr qv_line_change_t PULSE[] = {
    {qv_modem_line_t::rts, 1, "Failed to set the RTS line."},
    {qv_modem_line_t::dtr, 1, "Failed to set the DTR line.", 200},
    {qv_modem_line_t::dtr, 0, "Failed to clear the DTR line."},
};
// The message is only used when the step fails, whatever its text says.
constexpr qv_line_change_t RTS_OFF[] = {{qv_modem_line_t::rts, 0, "Failed to set the DTR/RTS line."}};

struct OrderCase {
    const char *name;
    qv_line_setup_t setup;
    Calls calls;
};

TEST_F(LineSetupTest, RunsTheStepsInOrderWithTheirArguments)
{
    // Unset fields default to 8 data bits and 0 for parity, stop bits and flow control. The order
    // is always configure, timeout, each line with its own pause, the settle pause and then the
    // purge. A settle pause is asked for whenever one is given, even 0, and is left out when not
    // given.
    const OrderCase cases[] = {
        {"settings and timeout only", {.baudrate = 9600, .timeout_ms = 1000}, {"configure 9600 8 0 0 0", "timeout 1000"}},
        {"one line, settle and purge",
         {.baudrate = 2400,
          .parity = QV_PARITY_ODD,
          .timeout_ms = 1000,
          .lines = DTR_ON,
          .settle_ms = 100,
          .purge = QV_DIRECTION_ALL},
         {"configure 2400 8 1 0 0", "timeout 1000", "dtr 1", "sleep 100", "purge 3"}},
        {"lines in their order, a pause after one of them",
         {.baudrate = 115200, .timeout_ms = 1000, .lines = PULSE, .settle_ms = 100, .purge = QV_DIRECTION_ALL},
         {"configure 115200 8 0 0 0", "timeout 1000", "rts 1", "dtr 1", "sleep 200", "dtr 0", "sleep 100",
          "purge 3"}},
        {"every line setting passed on",
         {.baudrate = 1200,
          .databits = 7,
          .parity = QV_PARITY_EVEN,
          .stopbits = QV_STOPBITS_TWO,
          .flowcontrol = QV_FLOWCONTROL_HARDWARE,
          .timeout_ms = -1,
          .lines = RTS_OFF},
         {"configure 1200 7 2 2 1", "timeout -1", "rts 0"}},
        {"purge without a settle pause",
         {.baudrate = 4800, .timeout_ms = 0, .purge = QV_DIRECTION_INPUT},
         {"configure 4800 8 0 0 0", "timeout 0", "purge 1"}},
        {"a settle pause of 0 is still asked for",
         {.baudrate = 9600, .timeout_ms = 3000, .settle_ms = 0u, .purge = QV_DIRECTION_ALL},
         {"configure 9600 8 0 0 0", "timeout 3000", "sleep 0", "purge 3"}},
    };

    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        stream->calls.clear();
        // The macro, rather than a function, is used so the caller's location reaches the error
        // log, as the failure test checks.
        EXPECT_EQ(QV_LINE_SETUP(context, stream, c.setup), QV_STATUS_SUCCESS);
        EXPECT_EQ(stream->calls, c.calls);
    }
    EXPECT_TRUE(errors().empty());
}

// Every checked step in one set-up; each case makes one of them fail.
constexpr qv_line_change_t FULL_LINES[] = {
    {qv_modem_line_t::dtr, 1, "Failed to set the DTR line.", 50},
    {qv_modem_line_t::rts, 0, "Failed to clear the RTS line."},
};
// With a purge message set, a failing purge ends the set-up like the other checked steps.
constexpr qv_line_setup_t FULL = {.baudrate = 19200,
                                  .timeout_ms = 2000,
                                  .lines = FULL_LINES,
                                  .settle_ms = 100,
                                  .purge = QV_DIRECTION_ALL,
                                  .purge_message = "Failed to reset IO state."};

struct FailureCase {
    const char *fail_call;
    qv_status_t status;
    const char *message;
    Calls calls; // up to and including the failing one
};

TEST_F(LineSetupTest, AFailingStepLogsItsMessageAndEndsTheSetUp)
{
    const FailureCase cases[] = {
        {"configure 19200 8 0 0 0", QV_STATUS_IO, "Failed to set the terminal attributes.",
         {"configure 19200 8 0 0 0"}},
        {"timeout 2000", QV_STATUS_NODEVICE, "Failed to set the timeout.",
         {"configure 19200 8 0 0 0", "timeout 2000"}},
        {"dtr 1", QV_STATUS_NOACCESS, "Failed to set the DTR line.",
         {"configure 19200 8 0 0 0", "timeout 2000", "dtr 1"}},
        {"rts 0", QV_STATUS_TIMEOUT, "Failed to clear the RTS line.",
         {"configure 19200 8 0 0 0", "timeout 2000", "dtr 1", "sleep 50", "rts 0"}},
        {"purge 3", QV_STATUS_UNSUPPORTED, "Failed to reset IO state.",
         {"configure 19200 8 0 0 0", "timeout 2000", "dtr 1", "sleep 50", "rts 0", "sleep 100", "purge 3"}},
    };

    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.fail_call);
        stream->calls.clear();
        logged.clear();
        // The step whose recorded text equals fail_call returns fail_result, and the set-up must
        // stop right after it.
        stream->fail_call = c.fail_call;
        stream->fail_result = c.status;

        // The expected line is taken from the line where the macro is expanded, so this
        // declaration must stay directly above the call.
        const unsigned int line = __LINE__ + 1;
        EXPECT_EQ(QV_LINE_SETUP(context, stream, FULL), c.status);

        EXPECT_EQ(stream->calls, c.calls);
        const auto lines = errors();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, c.message);
        // The error line names the caller, as its own QV_ERROR would.
        EXPECT_EQ(lines[0].file, __FILE__);
        EXPECT_EQ(lines[0].line, line);
        EXPECT_EQ(lines[0].function, __func__);
    }
}

// A failed pause never aborts the set-up, and neither does a failed purge without a purge message.
// Every step is still made in order, and nothing is logged.
TEST_F(LineSetupTest, PausesAndAnUncheckedPurgeMayFail)
{
    qv_line_setup_t unchecked = FULL;
    unchecked.purge_message = nullptr;
    const Calls all = {"configure 19200 8 0 0 0", "timeout 2000", "dtr 1", "sleep 50", "rts 0", "sleep 100",
                       "purge 3"};

    for (const char *call : {"sleep 50", "sleep 100", "purge 3"}) {
        SCOPED_TRACE(call);
        stream->calls.clear();
        stream->fail_call = call;
        EXPECT_EQ(QV_LINE_SETUP(context, stream, unchecked), QV_STATUS_SUCCESS);
        EXPECT_EQ(stream->calls, all);
    }
    EXPECT_TRUE(errors().empty());

    // With a message for it, the purge's failure counts; the pauses' never do.
    stream->calls.clear();
    // FULL has a purge message, yet a failing settle pause still does not count.
    stream->fail_call = "sleep 100";
    EXPECT_EQ(QV_LINE_SETUP(context, stream, FULL), QV_STATUS_SUCCESS);
    EXPECT_EQ(stream->calls, all);
    EXPECT_TRUE(errors().empty());
}

// This vtable sets only the size, so every slot is absent.
TEST_F(LineSetupTest, AStreamWithoutTheSlotsSucceedsWithoutCalls)
{
    // An absent slot is silent success for streams: nothing to record.
    static const qv_iostream_vtable_t bare = [] {
        qv_iostream_vtable_t v = {};
        v.size = sizeof(RecordingStream);
        return v;
    }();
    stream->vtable = &bare;
    EXPECT_EQ(QV_LINE_SETUP(context, stream, FULL), QV_STATUS_SUCCESS);
    EXPECT_TRUE(stream->calls.empty());
    // Restored before TearDown, which closes the stream through this vtable.
    stream->vtable = &recording_stream_vtable;
}

// ---------------------------------------------------------------------------
// The fingerprint setter shared by the backends.

struct FingerprintCase {
    const char *name;
    std::vector<unsigned char> data; // empty with given: a present buffer of size
    bool given;
    unsigned int size;
    qv_status_t status;
    std::array<unsigned char, 5> after;
};

// A size of 0 clears the fingerprint to zeros whether data is given or not. Any other size must
// equal the fingerprint's 5 bytes and come with data, or INVALIDARGS is returned and the buffer is
// left as it was.
TEST(DeviceFingerprintSet, ClearsCopiesOrRejects)
{
    const std::array<unsigned char, 5> before = {9, 9, 9, 9, 9};
    const std::vector<unsigned char> five = {1, 2, 3, 4, 5};
    const std::vector<unsigned char> six = {1, 2, 3, 4, 5, 6};

    const FingerprintCase cases[] = {
        {"size 0 without data clears", {}, false, 0, QV_STATUS_SUCCESS, {0, 0, 0, 0, 0}},
        {"size 0 with data clears", five, true, 0, QV_STATUS_SUCCESS, {0, 0, 0, 0, 0}},
        {"exact size copies", five, true, 5, QV_STATUS_SUCCESS, {1, 2, 3, 4, 5}},
        {"one byte short", five, true, 4, QV_STATUS_INVALIDARGS, before},
        {"one byte too many", six, true, 6, QV_STATUS_INVALIDARGS, before},
        {"exact size without data", {}, false, 5, QV_STATUS_INVALIDARGS, before},
    };

    for (const FingerprintCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from all 9s shows whether the call cleared, copied or left the buffer alone.
        std::array<unsigned char, 5> fingerprint = before;
        const unsigned char *data = c.given ? c.data.data() : nullptr;
        EXPECT_EQ(qv_device_fingerprint_set(fingerprint, data, c.size), c.status);
        EXPECT_EQ(fingerprint, c.after);
    }
}

} // namespace
