/*
 * Tests the Suunto Eon backend against an in-memory simulator of the dive computer, covering line
 * setup, memory dumps, dive downloads, fingerprints, injected faults, cancellation, the Eon-only
 * write commands and family dispatch. The fixture builds a simulator image, opens a simulated
 * memory stream and the device on it, and records progress and devinfo events. Cancellation is
 * routed through an optional predicate. Dives are gathered through qvtest::collect into a
 * Download, and `restart` lets one test loop over several fresh setups.
 */
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/suunto_eon.h>

#include "core/device-private.h"
#include "io/iostream-private.h"
#include "backends/suunto/suunto_eon.h"
#include "backends/suunto/suunto_solution.h"

// The simulator's header shares its name with the backend's private one,
// which comes first on the include path.
#include "sim/suunto/suunto_eon.h"
#include "sim/core/sim.h"
#include "sim/suunto/suunto_eon_dives.h"
#include "sim/suunto/suunto_solution.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
using Sim = qvsim::SuuntoEon;
namespace eon = qvsim::eon;

// Written into every built image; the dump test expects it back as the devinfo serial.
constexpr uint32_t SERIAL = 987654;

// Encodes the simulator's builtin dives in logbook order. The tests expect four of them and expect
// the download to return them reversed, so the last record is the newest.
std::vector<Bytes> logbook_records()
{
    std::vector<Bytes> records;
    for (const eon::Dive &dive : eon::builtin_logbook())
        records.push_back(eon::encode(dive));
    return records;
}

// The fingerprint is the five bytes at offsets 6 to 10 of a record, so the record must be at least
// 11 bytes long.
Bytes fingerprint_of(const Bytes &dive)
{
    return Bytes(dive.begin() + 6, dive.begin() + 11);
}

class SuuntoEonTest : public qvtest::LoggedContextTest {
protected:
    // Closes the device before the stream it was opened on, and lets the base class finish last.
    void TearDown() override
    {
        qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // The pointers are nulled after the close so that no stale handle outlives the teardown. The
    // event lists and captured log are cleared, which keeps each loop iteration's checks limited
    // to its own run.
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

    // The simulator is kept in the fixture so it stays alive as long as the stream that talks to
    // it. A failing ASSERT here returns only from this helper, not from the test.
    void start(std::unique_ptr<Sim> simulator)
    {
        sim = std::move(simulator);
        sim->set_strict(true);
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
        ASSERT_EQ(suunto_eon_device_open(&device, context, stream), QV_STATUS_SUCCESS);
        // Only progress and devinfo events are subscribed, and both handlers get the fixture as
        // userdata.
        qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO, on_event, this);
        qv_device_set_cancel(device, on_cancel, this);
    }

    // `begin` is the ring offset where the first record is placed.
    void start(const std::vector<Bytes> &dives, unsigned int begin = 0)
    {
        start(std::make_unique<Sim>(Sim::build_image(SERIAL, dives, begin)));
    }

    // Each payload is copied by value, so the vectors keep every event in arrival order.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<SuuntoEonTest *>(userdata);
        if (type == QV_EVENT_PROGRESS)
            self->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
        if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
    }

    // An empty predicate never cancels. Otherwise the transfer is cancelled once the predicate
    // returns true.
    static int on_cancel(void *userdata)
    {
        auto *self = static_cast<SuuntoEonTest *>(userdata);
        return self->cancel && self->cancel() ? 1 : 0;
    }

    // Keeps only error-level entries, so the tests can assert that a run logged no errors at all.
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

TEST_F(SuuntoEonTest, OpenConfiguresTheLine)
{
    start(logbook_records());
    EXPECT_EQ(qv_device_get_type(device), QV_FAMILY_SUUNTO_EON);

    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    const qvsim::LineSettings settings = link->settings();
    // Expects 1200 baud, 8 data bits, no parity and two stop bits, with no flow control and RTS
    // low.
    EXPECT_EQ(settings.baudrate, 1200u);
    EXPECT_EQ(settings.databits, 8u);
    EXPECT_EQ(settings.parity, QV_PARITY_NONE);
    EXPECT_EQ(settings.stopbits, QV_STOPBITS_TWO);
    EXPECT_EQ(settings.flowcontrol, QV_FLOWCONTROL_NONE);
    EXPECT_FALSE(link->lines().rts);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 1000);
    // Opening the device must not start any memory transfer.
    EXPECT_EQ(sim->transfers(), 0u);

    EXPECT_EQ(suunto_eon_device_open(nullptr, context, stream), QV_STATUS_INVALIDARGS);
}

TEST_F(SuuntoEonTest, DumpReadsTheMemoryInOneTransfer)
{
    start(logbook_records());

    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    // The dump must return the simulator's memory byte for byte, and in a single transfer.
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)),
              sim->memory());
    qv_buffer_free(buffer);
    EXPECT_EQ(sim->transfers(), 1u);

    ASSERT_EQ(devinfo.size(), 1u);
    // Model and firmware come back as zero; only the serial is taken from the image.
    EXPECT_EQ(devinfo[0].model, 0u);
    EXPECT_EQ(devinfo[0].firmware, 0u);
    EXPECT_EQ(devinfo[0].serial, SERIAL);

    // The transfer arrives in blocks: several progress steps up to 2305.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front().current, 0u);
    for (size_t i = 0; i < progress.size(); ++i) {
        // The maximum stays at 2305 in every event, while the current count rises strictly from 0
        // to 2305.
        EXPECT_EQ(progress[i].maximum, 2305u);
        if (i > 0) {
            EXPECT_GT(progress[i].current, progress[i - 1].current);
        }
    }
    EXPECT_EQ(progress.back().current, 2305u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(SuuntoEonTest, DownloadDeliversEveryDiveNewestFirstWithItsFingerprint)
{
    const std::vector<Bytes> records = logbook_records();
    size_t total = 0;
    for (const Bytes &record : records)
        total += record.size();
    // From the ring's start, and placed so that the third dive wraps past
    // the ring's end.
    const unsigned int wrapping = 0x900 - static_cast<unsigned int>(records[0].size() + records[1].size() + 20);
    // The last start value makes the final record end exactly at 0x900.
    for (unsigned int begin : {0x100u, 0x300u, wrapping, 0x900u - static_cast<unsigned int>(total)}) {
        SCOPED_TRACE(begin);
        restart();
        start(records, begin);

        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        // The expected order is newest first, so the records are reversed.
        std::vector<Bytes> expected(records.rbegin(), records.rend());
        EXPECT_EQ(download.dives, expected);
        ASSERT_EQ(download.fingerprints.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(download.fingerprints[i], fingerprint_of(expected[i]));
        EXPECT_TRUE(errors().empty());
    }
}

TEST_F(SuuntoEonTest, TheFingerprintStopsTheDownload)
{
    const std::vector<Bytes> records = logbook_records();
    start(records);

    // Matching records[1] stops the download there: only the newer records[3] and records[2]
    // arrive, and the matching dive itself is not delivered.
    const Bytes known = fingerprint_of(records[1]);
    ASSERT_EQ(qv_device_set_fingerprint(device, known.data(), static_cast<unsigned int>(known.size())),
              QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives, (std::vector<Bytes>{records[3], records[2]}));

    // Cleared, every dive comes again; a 4-byte fingerprint is refused.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download all;
    ASSERT_EQ(qv_device_foreach(device, collect, &all), QV_STATUS_SUCCESS);
    EXPECT_EQ(all.dives.size(), records.size());
    EXPECT_EQ(qv_device_set_fingerprint(device, known.data(), 4), QV_STATUS_INVALIDARGS);
}

TEST_F(SuuntoEonTest, ACallbackReturningZeroEndsTheDownload)
{
    start(logbook_records());
    Download download;
    // After two dives, `collect` stops the download, and foreach still reports success.
    download.stop_after = 2;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 2u);
}

TEST_F(SuuntoEonTest, AnEmptyLogbookYieldsNoDives)
{
    start(std::vector<Bytes>{});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
}

TEST_F(SuuntoEonTest, ARingWithoutEndOfProfileIsADataFormatError)
{
    Bytes memory = Sim::build_image(SERIAL, logbook_records());
    // Clears every 0x82 byte from offset 0x100 onward. The test name treats 0x82 as the
    // end-of-profile marker, so after this the ring has no end of profile.
    std::replace(memory.begin() + 0x100, memory.end(), uint8_t{0x82}, uint8_t{0x00});
    start(std::make_unique<Sim>(memory));
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(download.dives.empty());
}

TEST_F(SuuntoEonTest, ABadChecksumFailsTheDumpAndAppendsNothing)
{
    start(logbook_records());
    // The fault spoils only one transfer. The dump fails, the buffer stays empty and no devinfo is
    // sent, yet the next download returns all four dives.
    sim->inject(Sim::Fault::bad_checksum);
    qv_buffer_t *buffer = qv_buffer_new(0);
    EXPECT_EQ(qv_device_dump(device, buffer), QV_STATUS_PROTOCOL);
    EXPECT_EQ(qv_buffer_get_size(buffer), 0u);
    qv_buffer_free(buffer);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected answer checksum."));
    EXPECT_TRUE(devinfo.empty());

    // The next transfer is sound again.
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 4u);
}

TEST_F(SuuntoEonTest, ATransferCutShortTimesOut)
{
    // Both a silent device and a truncated answer must surface as a timeout with the same logged
    // error.
    for (Sim::Fault fault : {Sim::Fault::silence, Sim::Fault::truncated}) {
        SCOPED_TRACE(static_cast<int>(fault));
        restart();
        start(logbook_records());
        sim->inject(fault);
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_TIMEOUT);
        EXPECT_TRUE(download.dives.empty());
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to receive the answer."));
    }
}

TEST_F(SuuntoEonTest, CancellationStopsTheTransfer)
{
    start(logbook_records());
    // The predicate turns true after the third progress event, so the transfer is cancelled before
    // its count reaches 2305.
    cancel = [this] { return progress.size() > 2; };
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_TRUE(download.dives.empty());
    EXPECT_LT(progress.back().current, 2305u);
}

TEST_F(SuuntoEonTest, WritesTheNameAndTheInterval)
{
    start(logbook_records());

    const char name[] = "My Eon";
    ASSERT_EQ(suunto_eon_device_write_name(device, reinterpret_cast<const unsigned char *>(name), 6),
              QV_STATUS_SUCCESS);
    // A shorter name is padded with zero bytes to the 20-byte field.
    Bytes expected(20, 0x00);
    std::memcpy(expected.data(), name, 6);
    EXPECT_EQ(sim->name(), expected);

    Bytes full(20, 'A');
    ASSERT_EQ(suunto_eon_device_write_name(device, full.data(), 20), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->name(), full);

    Bytes longer(21, 'B');
    // A 21-byte name is refused and leaves the earlier name unchanged.
    EXPECT_EQ(suunto_eon_device_write_name(device, longer.data(), 21), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(sim->name(), full);

    ASSERT_EQ(suunto_eon_device_write_interval(device, 30), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->interval(), 30u);

    // The device still dumps after the commands.
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 4u);
}

// The Eon-only commands reject a null device and a device of another family.
TEST_F(SuuntoEonTest, TheExtraOperationsRefuseOtherDevices)
{
    const unsigned char name[] = {'X'};
    EXPECT_EQ(suunto_eon_device_write_name(nullptr, name, 1), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(suunto_eon_device_write_interval(nullptr, 20), QV_STATUS_INVALIDARGS);

    // The Solution simulator is a local here, so the device and stream are closed in this test,
    // before it goes out of scope.
    qvsim::SuuntoSolution solution(qvsim::SuuntoSolution::build_image(1, {}, 0x20));
    ASSERT_EQ(qvsim_memstream_open(&stream, context, solution, clock), QV_STATUS_SUCCESS);
    ASSERT_EQ(suunto_solution_device_open(&device, context, stream), QV_STATUS_SUCCESS);
    EXPECT_EQ(suunto_eon_device_write_name(device, name, 1), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(suunto_eon_device_write_interval(device, 20), QV_STATUS_INVALIDARGS);

    // The stream ends before the simulator it talks to.
    qv_device_close(device);
    device = nullptr;
    qv_iostream_close(stream);
    stream = nullptr;
}

TEST_F(SuuntoEonTest, OpenThroughTheFamilyDispatch)
{
    // This test bypasses `start`, so strict mode, the event handlers and the cancel hook are never
    // set.
    sim = std::make_unique<Sim>(Sim::build_image(SERIAL, logbook_records()));
    ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_open_family(&device, context, QV_FAMILY_SUUNTO_EON, 0, stream), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_get_type(device), QV_FAMILY_SUUNTO_EON);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 4u);
}

TEST(SuuntoEonSim, RefusesRecordsTheRingCannotHold)
{
    Bytes dive = logbook_records().at(0);
    Bytes with_marker = dive;
    with_marker[12] = 0x82;
    EXPECT_THROW(Sim::build_image(SERIAL, {with_marker}), std::invalid_argument);
    Bytes cut = dive;
    cut[4] = 0x80; // a nitrox flag byte without settings bits
    EXPECT_THROW(Sim::build_image(SERIAL, {cut}), std::invalid_argument);
    EXPECT_THROW(Sim::build_image(SERIAL, {dive}, 0x900), std::invalid_argument);
    EXPECT_THROW(Sim::build_image(SERIAL, std::vector<Bytes>(40, dive)), std::invalid_argument);
    EXPECT_THROW(Sim(Bytes(100, 0)), std::invalid_argument);
}

} // namespace
