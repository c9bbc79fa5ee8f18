/*
 * Unit tests for the Suunto Solution backend, run against a simulated device reached through a
 * memory stream. The fixture opens the simulator in strict mode and records progress and devinfo
 * events. It also offers a cancel predicate, and `restart` rebuilds everything so looped cases
 * each start clean. The tests cover line setup, open failures from a stub stream, the byte-by-byte
 * dump, newest-first delivery across ring wraparound, bad pointers, injected wrong bytes and
 * silence, DTR, cancellation and family dispatch. A final test checks the simulator's own image
 * limits.
 */
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include "core/device-private.h"
#include "io/iostream-private.h"
#include "backends/suunto/suunto_solution.h"

// The simulator's header shares its name with the backend's private one,
// which comes first on the include path.
#include "sim/suunto/suunto_solution.h"
#include "sim/core/sim.h"
#include "sim/suunto/suunto_solution_dives.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using qvtest::Logged;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::SuuntoSolution;
namespace solution = qvsim::solution;

// Written into every built image and expected back unchanged as the devinfo serial.
constexpr uint32_t SERIAL = 123456;

// Encodes the built-in dives in logbook order; since downloads come newest first, the last record
// here is the first dive a download delivers.
std::vector<Bytes> logbook_records()
{
    std::vector<Bytes> records;
    for (const solution::Dive &dive : solution::builtin_logbook())
        records.push_back(solution::encode(dive));
    return records;
}

class SuuntoSolutionTest : public qvtest::LoggedContextTest {
protected:
    // The device is closed before the stream it was opened on.
    void TearDown() override
    {
        qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // Lets a looped test reuse the fixture: the pointers are reset so the next TearDown does not
    // close them again, and recorded events and logs are cleared so per-iteration counts start at
    // zero.
    void restart()
    {
        TearDown();
        device = nullptr;
        stream = nullptr;
        progress.clear();
        devinfo.clear();
        logged.clear();
        SetUp();
    }

    // Opens the backend on a memory stream to the simulator, which answers
    // only at the right line settings with DTR on.
    void start(std::unique_ptr<Sim> simulator)
    {
        sim = std::move(simulator);
        sim->set_strict(true);
        // ASSERT in this void helper only returns from start, so a failed open leaves device null
        // for the rest of the test.
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
        ASSERT_EQ(suunto_solution_device_open(&device, context, stream), QV_STATUS_SUCCESS);
        // Both callbacks get the fixture as userdata, which is how the static handlers reach its
        // vectors.
        qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO, on_event, this);
        qv_device_set_cancel(device, on_cancel, this);
    }

    void start(const std::vector<Bytes> &dives, unsigned int pointer)
    {
        // Builds an image with the fixed serial, the given records and the ring pointer, and hands
        // it to the strict simulator.
        start(std::make_unique<Sim>(Sim::build_image(SERIAL, dives, pointer)));
    }

    // Copies each payload into the fixture so tests can inspect it after the call; other event
    // types are ignored.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<SuuntoSolutionTest *>(userdata);
        if (type == QV_EVENT_PROGRESS)
            self->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
        if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
    }

    static int on_cancel(void *userdata)
    {
        auto *self = static_cast<SuuntoSolutionTest *>(userdata);
        // An empty std::function never cancels, so tests that set no predicate always run to
        // completion.
        return self->cancel && self->cancel() ? 1 : 0;
    }

    // Keeps only error-level entries, so tests can expect a warning such as "Unexpected answer
    // byte." while still requiring no errors.
    std::vector<Logged> errors() const
    {
        std::vector<Logged> result;
        for (const Logged &entry : logged) {
            if (entry.level == QV_LOGLEVEL_ERROR)
                result.push_back(entry);
        }
        return result;
    }

    qvsim::Clock clock;
    std::unique_ptr<Sim> sim;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
    std::function<bool()> cancel;
};

TEST_F(SuuntoSolutionTest, OpenConfiguresTheLine)
{
    start(logbook_records(), 0x40);
    EXPECT_EQ(qv_device_get_type(device), QV_FAMILY_SUUNTO_SOLUTION);

    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    const qvsim::LineSettings settings = link->settings();
    // The backend must set 1200 baud, 8 data bits, no parity, two stop bits and no flow control,
    // leave RTS low and use a timeout of 1000.
    EXPECT_EQ(settings.baudrate, 1200u);
    EXPECT_EQ(settings.databits, 8u);
    EXPECT_EQ(settings.parity, QV_PARITY_NONE);
    EXPECT_EQ(settings.stopbits, QV_STOPBITS_TWO);
    EXPECT_EQ(settings.flowcontrol, QV_FLOWCONTROL_NONE);
    EXPECT_FALSE(link->lines().rts);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 1000);

    // A null output pointer is refused with INVALIDARGS.
    EXPECT_EQ(suunto_solution_device_open(nullptr, context, stream), QV_STATUS_INVALIDARGS);

    // No fingerprint, no memory reads: only dump and download.
    const unsigned char fingerprint[5] = {};
    // The backend has no fingerprint or random-access read, so both calls report UNSUPPORTED.
    EXPECT_EQ(qv_device_set_fingerprint(device, fingerprint, sizeof(fingerprint)), QV_STATUS_UNSUPPORTED);
    unsigned char byte = 0;
    EXPECT_EQ(qv_device_read(device, 0, &byte, 1), QV_STATUS_UNSUPPORTED);
}

// A stream whose configure, set_timeout or set_rts fails.
struct FailingStream : qv_iostream_t {
    int fail_step = 0; // 0 configure, 1 set_timeout, 2 set_rts
};

// Each stub fails only at its own step, each with a different status, so the test can tell which
// stage's status open passed back.
qv_status_t failing_configure(qv_iostream_t *s, unsigned int, unsigned int, qv_parity_t, qv_stopbits_t,
                              qv_flowcontrol_t)
{
    return static_cast<FailingStream *>(s)->fail_step == 0 ? QV_STATUS_IO : QV_STATUS_SUCCESS;
}

qv_status_t failing_timeout(qv_iostream_t *s, int)
{
    return static_cast<FailingStream *>(s)->fail_step == 1 ? QV_STATUS_NOACCESS : QV_STATUS_SUCCESS;
}

qv_status_t failing_rts(qv_iostream_t *s, unsigned int)
{
    return static_cast<FailingStream *>(s)->fail_step == 2 ? QV_STATUS_UNSUPPORTED : QV_STATUS_SUCCESS;
}

// Only the size and the configure, set_timeout and set_rts slots are filled; the rest are null.
const qv_iostream_vtable_t failing_vtable = {
    sizeof(FailingStream), failing_timeout, nullptr, nullptr, failing_rts, nullptr, nullptr, failing_configure,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

TEST_F(SuuntoSolutionTest, OpenFailuresReturnTheStreamStatus)
{
    struct Case {
        int step;
        qv_status_t status;
        const char *message;
    };
    const Case cases[] = {
        {0, QV_STATUS_IO, "Failed to set the terminal attributes."},
        {1, QV_STATUS_NOACCESS, "Failed to set the timeout."},
        {2, QV_STATUS_UNSUPPORTED, "Failed to set the DTR/RTS line."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        logged.clear();
        auto *failing = qv_iostream_allocate<FailingStream>(context, &failing_vtable, QV_TRANSPORT_SERIAL);
        ASSERT_NE(failing, nullptr);
        failing->fail_step = c.step;

        qv_device_t *out = nullptr;
        // On each failure, open must leave the output null and return the stream's status
        // unchanged.
        EXPECT_EQ(suunto_solution_device_open(&out, context, failing), c.status);
        EXPECT_EQ(out, nullptr);
        auto errs = errors();
        // Exactly one error per failed stage, with the stage-specific text.
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_EQ(errs[0].message, c.message);
        qv_iostream_close(failing);
    }
}

TEST_F(SuuntoSolutionTest, DumpReadsTheWholeMemoryByteByByte)
{
    start(logbook_records(), 0x40);

    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    // Address 0 is never sent: the dump keeps 0 there.
    Bytes expected = sim->memory();
    expected[0] = 0;
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)), expected);
    qv_buffer_free(buffer);

    // One dump is one session, and it reports model 0, firmware 0 and the image's serial.
    EXPECT_EQ(sim->sessions(), 1u);
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 0u);
    EXPECT_EQ(devinfo[0].firmware, 0u);
    EXPECT_EQ(devinfo[0].serial, SERIAL);

    // Progress runs from 0 up to exactly 257, and no event ever reports more than its maximum.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().current, 0u);
    for (const qv_event_progress_t &p : progress) {
        EXPECT_EQ(p.maximum, 257u);
        EXPECT_LE(p.current, p.maximum);
    }
    EXPECT_EQ(progress.back().current, 257u);
    EXPECT_TRUE(errors().empty());
    EXPECT_FALSE(logged_message("Unexpected answer byte."));
}

TEST_F(SuuntoSolutionTest, DownloadDeliversEveryDiveNewestFirst)
{
    const std::vector<Bytes> records = logbook_records();
    // Pointers near the ring's end make the dives wrap past 0xFF.
    for (unsigned int pointer : {0x20u, 0x40u, 0xF0u, 0xFFu}) {
        SCOPED_TRACE(pointer);
        restart();
        start(records, pointer);

        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        // Reversing the logbook order gives the expected newest-first sequence.
        std::vector<Bytes> expected(records.rbegin(), records.rend());
        EXPECT_EQ(download.dives, expected);
        // No dive carries a fingerprint, because the backend has none.
        for (const Bytes &fingerprint : download.fingerprints)
            EXPECT_TRUE(fingerprint.empty());
        EXPECT_EQ(devinfo.size(), 1u);
        EXPECT_TRUE(errors().empty());
    }
}

// Without a fingerprint to stop at, a second download returns the same three dives again.
TEST_F(SuuntoSolutionTest, EveryDownloadReturnsEveryDive)
{
    start(logbook_records(), 0x80);
    Download first;
    ASSERT_EQ(qv_device_foreach(device, collect, &first), QV_STATUS_SUCCESS);
    Download second;
    ASSERT_EQ(qv_device_foreach(device, collect, &second), QV_STATUS_SUCCESS);
    EXPECT_EQ(first.dives.size(), 3u);
    EXPECT_EQ(first.dives, second.dives);
}

TEST_F(SuuntoSolutionTest, ACallbackReturningZeroEndsTheDownload)
{
    start(logbook_records(), 0x40);
    Download download;
    // collect returns 0 after one dive; foreach still reports SUCCESS, and the one dive is the
    // newest, the last record.
    download.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], logbook_records().back());
}

TEST_F(SuuntoSolutionTest, AnEmptyRingYieldsNoDives)
{
    // The byte after the pointer is already the end-of-profile marker.
    Bytes memory = Sim::build_image(SERIAL, {}, 0x30);
    // With no dives, writing the marker at pointer + 1 (0x31 for pointer 0x30) leaves nothing to
    // walk.
    memory[0x31] = 0x82;
    start(std::make_unique<Sim>(memory));
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
}

TEST_F(SuuntoSolutionTest, ABadPointerIsADataFormatError)
{
    struct Case {
        const char *what;
        uint8_t pointer;
        bool clear_marker;
    };
    // The pointer is stored at 0x18. 0x1F sits just below 0x20, the lowest pointer that
    // DownloadDeliversEveryDiveNewestFirst accepts, and 0 is tested apart. The third case keeps
    // pointer 0x40 but zeroes the byte there.
    const Case cases[] = {
        {"pointer below the ring", 0x1F, false},
        {"pointer at 0", 0x00, false},
        {"no end-of-profile marker at the pointer", 0x40, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        Bytes memory = Sim::build_image(SERIAL, logbook_records(), 0x40);
        memory[0x18] = c.pointer;
        if (c.clear_marker)
            memory[0x40] = 0x00;
        start(std::make_unique<Sim>(memory));
        Download download;
        // Each bad layout fails with DATAFORMAT before any dive reaches the callback.
        EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(download.dives.empty());
    }
}

TEST_F(SuuntoSolutionTest, UnexpectedAnswerBytesOnlyWarn)
{
    // A wrong echo at the first, second, a middle, step 255 or the final exchange only logs one
    // warning; the dump carries on and all three dives arrive.
    for (unsigned int step : {0u, 1u, 0x40u, 255u, Sim::STEP_END}) {
        SCOPED_TRACE(step);
        restart();
        start(logbook_records(), 0x40);
        sim->inject({Sim::Fault::wrong_byte, step});

        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives.size(), 3u);
        EXPECT_EQ(logged_count("Unexpected answer byte."), 1u);
        EXPECT_TRUE(errors().empty());
    }
}

TEST_F(SuuntoSolutionTest, SilenceEndsTheDumpWithATimeout)
{
    // Silence at any step, even at Sim::STEP_END, aborts with TIMEOUT; devinfo stays empty, so it
    // is never reported from a partial dump.
    for (unsigned int step : {0u, 1u, 200u, Sim::STEP_END}) {
        SCOPED_TRACE(step);
        restart();
        start(logbook_records(), 0x40);
        sim->inject({Sim::Fault::silence, step});

        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_TIMEOUT);
        EXPECT_TRUE(download.dives.empty());
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to receive the answer."));
        EXPECT_TRUE(devinfo.empty());
    }
}

TEST_F(SuuntoSolutionTest, TheDumpPowersTheInterfaceWithDtr)
{
    // The strict simulator answers only while DTR is on: the dump raises it.
    start(logbook_records(), 0x40);
    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    // DTR is dropped first, so only the dump itself can have raised it again.
    ASSERT_EQ(qv_iostream_set_dtr(stream, 0), QV_STATUS_SUCCESS);
    qv_buffer_t *buffer = qv_buffer_new(0);
    EXPECT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    EXPECT_TRUE(link->lines().dtr);
    qv_buffer_free(buffer);
}

TEST_F(SuuntoSolutionTest, CancellationStopsTheDump)
{
    start(logbook_records(), 0x40);
    // Cancelling once more than ten progress events have arrived must stop the dump well short of
    // 257: the last progress is below 20.
    cancel = [this] { return progress.size() > 10; };
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_TRUE(download.dives.empty());
    EXPECT_LT(progress.back().current, 20u);
}

TEST_F(SuuntoSolutionTest, OpenThroughTheFamilyDispatch)
{
    // start is not used here, so the simulator is not strict and no event or cancel callbacks are
    // set; the device comes from the generic family open with model 0.
    sim = std::make_unique<Sim>(Sim::build_image(SERIAL, logbook_records(), 0x40));
    ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_open_family(&device, context, QV_FAMILY_SUUNTO_SOLUTION, 0, stream), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_get_type(device), QV_FAMILY_SUUNTO_SOLUTION);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 3u);
}

TEST(SuuntoSolutionSim, RefusesDivesThatDoNotFit)
{
    // The ring holds 223 bytes besides the marker; the older dive's end
    // takes 2 of them.
    Bytes large(3, 0x00);
    // 3 + 216 + 2 = 221 bytes, plus the older dive's 2-byte end, makes 223 and fits; one more byte
    // makes 224 and is refused.
    large.insert(large.end(), 216, 0x01);
    large.insert(large.end(), {0x80, 0x00});
    EXPECT_NO_THROW(Sim::build_image(SERIAL, {large}, 0x40));
    large.insert(large.begin() + 3, 0x01);
    EXPECT_THROW(Sim::build_image(SERIAL, {large}, 0x40), std::invalid_argument);
    // A pointer of 0x10 lies below the ring, and a 255-byte memory is rejected by the simulator's
    // constructor.
    EXPECT_THROW(Sim::build_image(SERIAL, {}, 0x10), std::invalid_argument);
    EXPECT_THROW(Sim(Bytes(255, 0)), std::invalid_argument);
}

} // namespace
