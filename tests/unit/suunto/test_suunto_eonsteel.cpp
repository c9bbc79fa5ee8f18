// The Suunto EON Steel device against its simulator on the virtual clock:
// the link set-up and its magic, the sequence numbers, the HDLC frames over
// Bluetooth LE and the reports over USB HID, the directory listing, file
// reads, the download order, the fingerprint, the clock and every protocol
// error.
#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include "core/device-private.h"
#include "backends/suunto/suunto_eonsteel.h"

#include "sim/core/sim.h"
#include "sim/suunto/suunto_eonsteel.h"
#include "sim/suunto/suunto_eonsteel_dives.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::SuuntoEonSteel;
using Fault = qvsim::SuuntoEonSteel::Fault;

constexpr unsigned int CMD_INIT = 0x0000;
constexpr unsigned int CMD_FILE_OPEN = 0x0010;
constexpr unsigned int CMD_FILE_READ = 0x0110;
constexpr unsigned int CMD_FILE_STAT = 0x0710;
constexpr unsigned int CMD_DIR_OPEN = 0x0810;
constexpr unsigned int CMD_DIR_READDIR = 0x0910;

// A log-like file of size bytes that differs for every seed.
Bytes file_of(size_t size, uint8_t seed)
{
    Bytes file(size);
    for (size_t i = 0; i < size; ++i)
        file[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
    // Flag and escape bytes must survive the HDLC framing.
    if (size > 2) {
        file[0] = 0x7E;
        file[1] = 0x7D;
    }
    return file;
}

// The dive the download delivers: the start time, then the file.
Bytes dive_of(uint32_t start, const Bytes &file)
{
    Bytes dive = {static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start >> 16),
                  static_cast<uint8_t>(start >> 24)};
    dive.insert(dive.end(), file.begin(), file.end());
    return dive;
}

Bytes le32(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

struct Events {
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
};

void record_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
{
    auto *events = static_cast<Events *>(userdata);
    if (type == QV_EVENT_PROGRESS)
        events->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
    else if (type == QV_EVENT_DEVINFO)
        events->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
}

// Three dives, oldest first, of sizes that take one, two and five reads.
const uint32_t starts[] = {0x60000000, 0x60001000, 0x60002000};
const Bytes files[] = {file_of(300, 1), file_of(1500, 2), file_of(4100, 3)};

class EonSteelTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    void add_three()
    {
        for (size_t i = 0; i < 3; ++i)
            sim.add_dive(starts[i], files[i]);
    }

    qv_status_t open(qv_transport_t transport = QV_TRANSPORT_BLE)
    {
        EXPECT_EQ(qvsim_memstream_open(&stream, context, sim, clock, transport), QV_STATUS_SUCCESS);
        return suunto_eonsteel_device_open(&device, context, stream, 2);
    }

    qv_status_t download()
    {
        qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO, record_event, &events);
        return qv_device_foreach(device, collect, &result);
    }

    Sim sim;
    qvsim::Clock clock;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    Download result;
    Events events;
};

TEST_F(EonSteelTest, DownloadOverBleDeliversEveryDiveNewestFirst)
{
    add_three();
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);

    ASSERT_EQ(result.dives.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.dives[i], dive_of(starts[2 - i], files[2 - i])) << i;
        EXPECT_EQ(result.fingerprints[i], le32(starts[2 - i])) << i;
    }

    ASSERT_EQ(events.devinfo.size(), 1u);
    EXPECT_EQ(events.devinfo[0].model, 2u);
    EXPECT_EQ(events.devinfo[0].firmware, sim.identity().firmware);
    EXPECT_EQ(events.devinfo[0].serial, 1734012345u);

    ASSERT_EQ(events.progress.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events.progress[i].current, i);
        EXPECT_EQ(events.progress[i].maximum, 3u);
    }

    // 300 bytes in one read, 1500 in two, 4100 in five.
    EXPECT_EQ(sim.count(CMD_FILE_READ), 1u + 2u + 5u);
    EXPECT_EQ(sim.count(CMD_FILE_OPEN), 3u);
}

TEST_F(EonSteelTest, DownloadOverUsbHidCarriesLongRepliesInSeveralReports)
{
    add_three();
    ASSERT_EQ(open(QV_TRANSPORT_USBHID), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS) << (logged.empty() ? "" : logged.front().message);
    ASSERT_EQ(result.dives.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(result.dives[i], dive_of(starts[2 - i], files[2 - i])) << i;
}

TEST_F(EonSteelTest, LinkMagicComesFromTheFirstReply)
{
    // The session's upper half is kept, the lower half becomes 5: every
    // later reply must carry 0x12340005 + 5.
    Sim::Identity identity;
    identity.session = 0x1234;
    sim = Sim(identity);
    add_three();
    sim.inject({Fault::wrong_magic, CMD_DIR_OPEN, 0});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);

    EXPECT_EQ(download(), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Unexpected magic value (received 1234000b, expected 1234000a)."));
    EXPECT_TRUE(result.dives.empty());
}

TEST_F(EonSteelTest, SequenceNumberAdvancesOnlyAfterASuccessfulExchange)
{
    add_three();
    // Exchanges: init 0, directory open 1, readdir 2.
    sim.inject({Fault::wrong_sequence, CMD_DIR_READDIR, 0});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_EQ(download(), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Unexpected sequence number (received 0003, expected 0002)."));
    EXPECT_TRUE(logged_message("readdir failed"));

    // The failed exchange left the number at 2: the next listing starts
    // with it and succeeds.
    result = {};
    ASSERT_EQ(qv_device_foreach(device, collect, &result), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives.size(), 3u);
}

// Each protocol fault on the reply to a directory request ends the
// download with its status and message.
TEST_F(EonSteelTest, ProtocolFaultsOnTheListing)
{
    struct Case {
        Fault fault;
        qv_status_t status;
        std::string message; // the start of the error line
    } cases[] = {
        {Fault::wrong_command, QV_STATUS_PROTOCOL, "Unexpected command reply (received 0810, expected 0910)."},
        {Fault::wrong_sequence, QV_STATUS_PROTOCOL, "Unexpected sequence number (received 0003, expected 0002)."},
        {Fault::short_reply, QV_STATUS_PROTOCOL, "Unexpected number of bytes (received"},
        {Fault::bad_crc, QV_STATUS_PROTOCOL, "Invalid checksum (expected "},
        {Fault::silence, QV_STATUS_TIMEOUT, "Failed to receive the packet."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        SetUp();
        sim = Sim();
        clock = qvsim::Clock();
        stream = nullptr;
        device = nullptr;
        result = {};
        add_three();
        sim.inject({c.fault, CMD_DIR_READDIR, 0});
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
        const uint64_t before = clock.now();
        EXPECT_EQ(download(), c.status);
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                                [&](const qvtest::Logged &l) { return l.message.rfind(c.message, 0) == 0; }));
        EXPECT_TRUE(result.dives.empty());
        // Only the silent device makes the host wait, for its 5 s timeout.
        EXPECT_EQ(clock.now() - before, c.fault == Fault::silence ? 5000u : 0u);
    }
}

TEST_F(EonSteelTest, FailedFileDoesNotStopTheOthers)
{
    add_three();
    // The first read of the newest dive is answered with a stale number.
    sim.inject({Fault::wrong_sequence, CMD_FILE_READ, 0});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_EQ(download(), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("unable to read 0:/dives/60002000.LOG"));
    ASSERT_EQ(result.dives.size(), 2u);
    EXPECT_EQ(result.dives[0], dive_of(starts[1], files[1]));
    EXPECT_EQ(result.dives[1], dive_of(starts[0], files[0]));
    EXPECT_EQ(events.progress.back().current, 3u);
}

TEST_F(EonSteelTest, ReplyLongerThanTheRestOfTheFileEndsTheFile)
{
    // The device hands 16 bytes more than remain: the file still ends at
    // its stated size, without another read request.
    sim.add_dive(starts[0], files[0]);
    sim.inject({Fault::overlong_read, CMD_FILE_READ, 0});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(result.dives[0], dive_of(starts[0], files[0]));
    EXPECT_EQ(sim.count(CMD_FILE_READ), 1u);
}

TEST_F(EonSteelTest, FileReadInManySmallPieces)
{
    sim.add_dive(starts[2], files[2]);
    sim.set_read_limit(100);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(result.dives[0], dive_of(starts[2], files[2]));
    EXPECT_EQ(sim.count(CMD_FILE_READ), 41u); // 4100 bytes
}

TEST_F(EonSteelTest, ListingSpanningSeveralRepliesIsSortedNewestFirst)
{
    // Stored in no particular order, listed two per reply.
    const uint32_t times[] = {0x5F000003, 0x5F000001, 0x5F000005, 0x5F000002, 0x5F000004};
    for (uint32_t t : times)
        sim.add_dive(t, file_of(20, static_cast<uint8_t>(t)));
    sim.set_entries_per_reply(2);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim.count(CMD_DIR_READDIR), 3u);
    ASSERT_EQ(result.dives.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(result.fingerprints[i], le32(0x5F000005 - i)) << i;
}

TEST_F(EonSteelTest, FingerprintStopsAtTheKnownDiveButCountsTheRest)
{
    add_three();
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const Bytes fingerprint = le32(starts[1]);
    ASSERT_EQ(qv_device_set_fingerprint(device, fingerprint.data(), 4), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(result.dives[0], dive_of(starts[2], files[2]));
    EXPECT_EQ(sim.count(CMD_FILE_OPEN), 1u);
    ASSERT_FALSE(events.progress.empty());
    EXPECT_EQ(events.progress.back().current, 3u);

    // Cleared, everything comes again.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    result = {};
    ASSERT_EQ(qv_device_foreach(device, collect, &result), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives.size(), 3u);
}

TEST_F(EonSteelTest, FingerprintSizes)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const unsigned char data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(qv_device_set_fingerprint(device, data, 4), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_set_fingerprint(device, data, 0), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_set_fingerprint(device, data, 3), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_set_fingerprint(device, data, 5), QV_STATUS_INVALIDARGS);
}

TEST_F(EonSteelTest, OtherEntriesAndBadNames)
{
    // A directory entry is counted and skipped; a file whose name is not a
    // start time is a protocol error at the end, the other dives still come.
    sim.add_dive(starts[0], files[0]);
    sim.add_entry(2, "70000000.LOG");
    sim.add_file("NOTES.TXT", file_of(10, 9));
    sim.add_dive(starts[1], files[1]);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_EQ(download(), QV_STATUS_PROTOCOL);
    ASSERT_EQ(result.dives.size(), 2u);
    EXPECT_EQ(result.dives[0], dive_of(starts[1], files[1]));
    EXPECT_EQ(result.dives[1], dive_of(starts[0], files[0]));
    EXPECT_EQ(sim.count(CMD_FILE_OPEN), 2u);
    EXPECT_EQ(events.progress.back().current, 4u);
    EXPECT_EQ(events.progress.back().maximum, 4u);
}

TEST_F(EonSteelTest, EmptyDirectoryEndsWithoutProgress)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    EXPECT_TRUE(result.dives.empty());
    EXPECT_TRUE(events.progress.empty());
}

TEST_F(EonSteelTest, CallbackReturningZeroEndsTheDownload)
{
    add_three();
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    result.stop_after = 1;
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(sim.count(CMD_FILE_OPEN), 1u);
}

TEST_F(EonSteelTest, CancelBetweenFiles)
{
    add_three();
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // Cancelled once the first dive arrived.
    qv_device_set_cancel(
        device, [](void *userdata) { return static_cast<Download *>(userdata)->dives.empty() ? 0 : 1; }, &result);
    EXPECT_EQ(download(), QV_STATUS_CANCELLED);
    EXPECT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(sim.count(CMD_FILE_OPEN), 1u);
}

TEST_F(EonSteelTest, TimesyncSendsTheTimeRecordTwice)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const qv_datetime_t when = {2024, 5, 18, 9, 12, 34, QV_TIMEZONE_NONE};
    ASSERT_EQ(qv_device_timesync(device, &when), QV_STATUS_SUCCESS);
    const std::vector<Sim::ClockSet> expected = {{0x0003, 2024, 5, 18, 9, 12, 34000},
                                                 {0x0203, 2024, 5, 18, 9, 12, 34000}};
    EXPECT_EQ(sim.clock_sets(), expected);
}

TEST_F(EonSteelTest, TimesyncStopsAfterAFailedFirstStep)
{
    sim.inject({Fault::silence, 0x0003, 0});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const qv_datetime_t when = {2024, 5, 18, 9, 12, 34, QV_TIMEZONE_NONE};
    EXPECT_EQ(qv_device_timesync(device, &when), QV_STATUS_TIMEOUT);
    EXPECT_EQ(sim.count(0x0203), 0u);
}

TEST_F(EonSteelTest, SilentDeviceFailsTheOpen)
{
    sim.inject({Fault::silence, CMD_INIT, 0});
    EXPECT_EQ(open(), QV_STATUS_TIMEOUT);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(logged_message("unable to initialize device"));
    EXPECT_EQ(clock.now(), 5000u);
}

TEST_F(EonSteelTest, OpenWithoutOutPointerIsInvalid)
{
    ASSERT_EQ(qvsim_memstream_open(&stream, context, sim, clock, QV_TRANSPORT_BLE), QV_STATUS_SUCCESS);
    EXPECT_EQ(suunto_eonsteel_device_open(nullptr, context, stream, 0), QV_STATUS_INVALIDARGS);
}

TEST_F(EonSteelTest, OpenThroughTheFamilyDispatch)
{
    ASSERT_EQ(qvsim_memstream_open(&stream, context, sim, clock, QV_TRANSPORT_BLE), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_open_family(&device, context, QV_FAMILY_SUUNTO_EONSTEEL, 1, stream), QV_STATUS_SUCCESS);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(qv_device_get_type(device), QV_FAMILY_SUUNTO_EONSTEEL);

    // The model number reaches the device information.
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    ASSERT_EQ(events.devinfo.size(), 1u);
    EXPECT_EQ(events.devinfo[0].model, 1u);
}

TEST_F(EonSteelTest, CloseLeavesTheCallersStreamOpen)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    device = nullptr;
    // The stream still works: a write reaches the device.
    const unsigned char noise[] = {0x55};
    EXPECT_EQ(qv_iostream_write(stream, noise, sizeof(noise), nullptr), QV_STATUS_SUCCESS);
}

} // namespace
