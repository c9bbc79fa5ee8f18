// The Divesoft Freedom device against its simulator on the virtual clock
// over a Bluetooth LE memory stream: the message fragments both ways (the
// fragment index wrapping past 15), the sequence numbers, the dive list in
// pages of 100, the download order, the fingerprint, progress and device
// information, cancellation and every protocol error.
#include <libquivelmarine/checksum.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>

#include "backends/divesoft/divesoft_freedom.h"
#include "core/device-private.h"

#include "sim/core/sim.h"
#include "sim/divesoft/divesoft_freedom.h"
#include "sim/divesoft/divesoft_freedom_dives.h"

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
using Sim = qvsim::DivesoftFreedom;
using Fault = qvsim::DivesoftFreedom::Fault;
namespace ds = qvsim::divesoft;

// Drives the Divesoft Freedom backend against a simulated device. Each fixture test fills the
// simulator with encoded dives, opens a Bluetooth LE memory stream on the virtual clock, opens the
// device on it and runs a foreach download. It then compares the delivered logs, fingerprints and
// events with what the simulator holds and with the requests and fragments the simulator recorded.
// Faults are injected before open(), so they hit the chosen response during the download, or
// during the open itself for the connect message. Two tests call the fragment builder directly,
// without any device.
constexpr unsigned int MSG_CONNECT = 2;
constexpr unsigned int MSG_VERSION = 4;
constexpr unsigned int MSG_DIVE_DATA = 64;
constexpr unsigned int MSG_DIVE_LIST = 66;

// Copies of every progress and device-information event, in arrival order; download() passes a
// pointer to this as the callback's userdata.
struct Events {
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
};

// Copies each event's data by value into the list for its type; any other event type is ignored.
void record_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
{
    auto *events = static_cast<Events *>(userdata);
    if (type == QV_EVENT_PROGRESS)
        events->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
    else if (type == QV_EVENT_DEVINFO)
        events->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
}

// Cancel callback that answers yes on every check, so the first check the backend makes ends the
// download.
int always_cancel(void *)
{
    return 1;
}

// A small version 2 dive numbered n: a header and two points, the second
// one's bytes holding the HDLC flag and escape values.
Bytes small_dive(unsigned int n)
{
    ds::Dive dive;
    dive.version = 2;
    // Each dive starts an hour after the one before and has a maximum depth of 1000 + n, so no two
    // dives of one logbook encode alike.
    dive.start = 800000000 + n * 3600;
    dive.divetime = 60;
    dive.maxdepth = 1000 + n;
    dive.records.push_back(ds::point(0, 0));
    dive.records.push_back(ds::point(60, 0x7E7D, 0x7D7E));
    return ds::encode(dive);
}

// Returns the fingerprint the simulator's helper derives from an encoded log, as a byte vector so
// it compares directly with the collected fingerprints.
Bytes fingerprint_of(const Bytes &log)
{
    const auto print = ds::fingerprint(log);
    return Bytes(print.begin(), print.end());
}

class DivesoftFreedomTest : public qvtest::LoggedContextTest {
protected:
    // Closes the device before the stream it was opened on; ConnectFailureFailsTheOpen reaches
    // here with the device still null.
    void TearDown() override
    {
        qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // Encodes each dive of the built-in logbook for the given header version and adds it in the
    // simulator's storage order, which newest_first() reverses.
    void add_builtin(unsigned int version = 2)
    {
        for (const ds::Dive &dive : ds::builtin_logbook(version))
            sim.add_dive(ds::encode(dive));
    }

    void add_small(unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i)
            sim.add_dive(small_dive(i));
    }

    qv_status_t open()
    {
        // A failing stream open only records a test failure; the device open status is returned so
        // tests can expect failures such as a bad connect response.
        EXPECT_EQ(qvsim_memstream_open(&stream, context, sim, clock, QV_TRANSPORT_BLE), QV_STATUS_SUCCESS);
        return divesoft_freedom_device_open(&device, context, stream);
    }

    qv_status_t download()
    {
        // Registers the recorder for progress and device information, then runs the foreach with
        // the shared collector. Results accumulate and are not reset here, so tests that download
        // twice clear them first.
        qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO, record_event, &events);
        return qv_device_foreach(device, collect, &result);
    }

    // The logs the simulator holds, newest first.
    std::vector<Bytes> newest_first() const
    {
        std::vector<Bytes> logs;
        for (const Sim::Entry &entry : sim.dives())
            logs.push_back(entry.log);
        std::reverse(logs.begin(), logs.end());
        return logs;
    }

    bool logged_prefix(const std::string &prefix) const
    {
        // rfind at position 0 matches only at the start, for errors whose tail holds values the
        // test does not fix.
        return std::any_of(logged.begin(), logged.end(),
                           [&](const qvtest::Logged &l) { return l.message.rfind(prefix, 0) == 0; });
    }

    // Dives, identity, fragment size and faults are all set before open() in every test.
    Sim sim;
    // Virtual clock shared with the memory stream; timeouts are measured on it.
    qvsim::Clock clock;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    Download result;
    Events events;
};

TEST(DivesoftFreedomFragments, A300BytePayloadTakesTwoFragments)
{
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i);
    // Sequence 0x25 and type 66 with 300 bytes: at most 256 payload bytes per fragment gives 256 +
    // 44.
    const auto fragments = divesoft_freedom_fragments(0x25, 66, payload.data(), payload.size());
    ASSERT_EQ(fragments.size(), 2u);

    const size_t lengths[] = {256, 44};
    // The head keeps the low 4 bits of the sequence (5) in its low nibble and the fragment index
    // in its high nibble: 0x05, then 0x15.
    const uint8_t heads[] = {0x05, 0x15};
    // 0x80 on every fragment, with 0x40 added on the last one.
    const uint8_t flags[] = {0x80, 0xC0};
    size_t offset = 0;
    for (size_t i = 0; i < 2; ++i) {
        const auto &f = fragments[i];
        // Eight bytes of framing: head, flags, 16-bit little-endian type and length, the payload,
        // then a 16-bit CRC.
        ASSERT_EQ(f.size(), lengths[i] + 8) << i;
        EXPECT_EQ(f[0], heads[i]) << i;
        EXPECT_EQ(f[1], flags[i]) << i;
        EXPECT_EQ(f[2] | (f[3] << 8), 66) << i;
        EXPECT_EQ(static_cast<size_t>(f[4] | (f[5] << 8)), lengths[i]) << i;
        EXPECT_TRUE(std::equal(f.begin() + 6, f.end() - 2, payload.begin() + static_cast<long>(offset))) << i;
        // The CRC covers every byte before it, header included, and is stored little-endian.
        const unsigned int crc = qv_checksum_crc16r_ccitt(f.data(), f.size() - 2, 0xFFFF, 0xFFFF);
        EXPECT_EQ(static_cast<unsigned int>(f[f.size() - 2] | (f[f.size() - 1] << 8)), crc) << i;
        offset += lengths[i];
    }
}

TEST(DivesoftFreedomFragments, EmptyPayloadAndIndexBeyondFifteen)
{
    // An empty payload still yields one last fragment with length 0, 8 bytes long.
    const auto empty = divesoft_freedom_fragments(3, 4, nullptr, 0);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0], (Bytes{0x03, 0xC0, 0x04, 0x00, 0x00, 0x00, empty[0][6], empty[0][7]}));
    // The CRC-16/X.25 of the six bytes.
    const unsigned int crc = qv_checksum_crc16r_ccitt(empty[0].data(), 6, 0xFFFF, 0xFFFF);
    EXPECT_EQ(static_cast<unsigned int>(empty[0][6] | (empty[0][7] << 8)), crc);

    // 17 fragments: the 17th carries index 0 again in its 4 bits.
    const Bytes payload(16 * 256 + 1, 0xAA);
    // 4097 bytes at 256 per fragment: 16 full fragments and a 17th carrying 1 byte, 1 + 8 = 9
    // bytes long.
    const auto many = divesoft_freedom_fragments(9, 66, payload.data(), payload.size());
    ASSERT_EQ(many.size(), 17u);
    // Index 15 with sequence 9 gives 0xF9; index 16 wraps to 0 in 4 bits, giving 0x09.
    EXPECT_EQ(many[15][0], 0xF9);
    EXPECT_EQ(many[16][0], 0x09);
    EXPECT_EQ(many[16][1], 0xC0);
    EXPECT_EQ(many[16].size(), 9u);
}

TEST_F(DivesoftFreedomTest, DownloadDeliversEveryDiveNewestFirst)
{
    add_builtin();
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);

    const std::vector<Bytes> logs = newest_first();
    ASSERT_EQ(logs.size(), 3u);
    ASSERT_EQ(result.dives.size(), 3u);
    // Delivery follows the reverse of storage order, and each fingerprint is derived from the log
    // delivered with it.
    for (size_t i = 0; i < logs.size(); ++i) {
        EXPECT_EQ(result.dives[i], logs[i]) << i;
        EXPECT_EQ(result.fingerprints[i], fingerprint_of(logs[i])) << i;
    }

    ASSERT_EQ(events.devinfo.size(), 1u);
    EXPECT_EQ(events.devinfo[0].model, 0x13u);
    EXPECT_EQ(events.devinfo[0].firmware, 0x010902u);
    EXPECT_EQ(events.devinfo[0].serial, 2301234567u);

    // Progress: unknown at first, then the bytes of the dives.
    size_t total = 0;
    for (const Bytes &log : logs)
        total += log.size();
    ASSERT_GE(events.progress.size(), 3u);
    EXPECT_EQ(events.progress.front().current, 0u);
    EXPECT_EQ(events.progress.front().maximum, 0xFFFFFFFFu);
    // The sum of all log sizes, already set by the second event and reached by current at the end.
    EXPECT_EQ(events.progress[1].maximum, total);
    EXPECT_EQ(events.progress.back().current, total);
    EXPECT_EQ(events.progress.back().maximum, total);
    // No clamping warning, because the bytes received match the sizes the list announced.
    EXPECT_FALSE(logged_message("Progress exceeds the maximum size."));

    // One connect at open, one version request, a single list page because three dives fit in one,
    // then one dive data request per dive.
    const std::vector<unsigned int> expected = {MSG_CONNECT, MSG_VERSION, MSG_DIVE_LIST,
                                                MSG_DIVE_DATA, MSG_DIVE_DATA, MSG_DIVE_DATA};
    EXPECT_EQ(sim.requests(), expected);
    // The first list request starts from handle 0xFFFFFFFF.
    EXPECT_EQ(sim.list_handles(), std::vector<uint32_t>{0xFFFFFFFFu});
}

TEST_F(DivesoftFreedomTest, VersionOneListOfTheLiberty)
{
    Sim::Identity identity;
    // The model set in the simulator's identity reaches the devinfo event unchanged, here with
    // version 1 headers in the list.
    identity.model = 0x0A;
    sim.set_identity(identity);
    add_builtin(1);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives, newest_first());
    ASSERT_EQ(events.devinfo.size(), 1u);
    EXPECT_EQ(events.devinfo[0].model, 0x0Au);
}

TEST_F(DivesoftFreedomTest, AnswersInManySmallFragments)
{
    add_builtin();
    sim.set_fragment_size(7); // the dives take hundreds of fragments: the index wraps many times
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives, newest_first());
    // Progress still ends exactly at its maximum when every answer is split.
    EXPECT_EQ(events.progress.back().current, events.progress.back().maximum);
}

TEST_F(DivesoftFreedomTest, ListPagesAcrossTheHundredRecordBoundary)
{
    // 150 dives need two list pages of at most 100 records.
    add_small(150);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);

    EXPECT_EQ(result.dives, newest_first());
    // The second page starts at the handle of the first page's last record.
    const uint32_t hundredth = sim.dives()[50].handle;
    EXPECT_EQ(sim.list_handles(), (std::vector<uint32_t>{0xFFFFFFFFu, hundredth}));

    // Every exchange carries the low 4 bits of its sequence number: the
    // 17th one carries 1 again.
    const auto &fragments = sim.fragments();
    ASSERT_GE(fragments.size(), 17u);
    // Each request here fits in one fragment, so its head is the bare sequence: 1 to 15, then 0
    // for the 16th exchange and 1 for the 17th.
    for (size_t i = 0; i < 17; ++i)
        EXPECT_EQ(fragments[i].head, (i + 1) & 0x0F) << i;
}

TEST_F(DivesoftFreedomTest, ExactlyOneFullPageAsksForAnEmptySecond)
{
    add_small(100);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives.size(), 100u);
    // 100 records fill the first page exactly, so a second request follows from the oldest dive's
    // handle, the first page's last record.
    EXPECT_EQ(sim.list_handles(), (std::vector<uint32_t>{0xFFFFFFFFu, sim.dives()[0].handle}));
}

TEST_F(DivesoftFreedomTest, FingerprintStopsTheList)
{
    // 120 dives span two pages: the 100 newest on the first, 20 on the second.
    add_small(120);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const std::vector<Bytes> logs = newest_first();

    struct Case {
        size_t index; // of the fingerprinted dive, newest first
        size_t pages;
    };
    // Index 0 delivers nothing; 3 stops inside the first page; 105 is the sixth record of the
    // second page, so both pages are listed.
    for (const Case c : {Case{0, 1}, Case{3, 1}, Case{105, 2}}) {
        SCOPED_TRACE(c.index);
        const Bytes print = fingerprint_of(logs[c.index]);
        ASSERT_EQ(qv_device_set_fingerprint(device, print.data(), static_cast<unsigned int>(print.size())),
                  QV_STATUS_SUCCESS);
        // The device is reused across cases, so list requests are counted from here and result and
        // events are cleared.
        const size_t lists_before = sim.list_handles().size();
        result = {};
        events = {};
        ASSERT_EQ(download(), QV_STATUS_SUCCESS);
        // Exactly the dives newer than the fingerprinted one, newest first.
        EXPECT_EQ(result.dives, std::vector<Bytes>(logs.begin(), logs.begin() + static_cast<long>(c.index)));
        EXPECT_EQ(sim.list_handles().size() - lists_before, c.pages);
        // Nothing new: no progress towards a maximum of 0.
        for (const qv_event_progress_t &p : events.progress) {
            EXPECT_GT(p.maximum, 0u);
            EXPECT_LE(p.current, p.maximum);
        }
    }
}

TEST_F(DivesoftFreedomTest, FingerprintSizes)
{
    add_small(1);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const Bytes print(20, 0x11);
    EXPECT_EQ(qv_device_set_fingerprint(device, print.data(), 20), QV_STATUS_SUCCESS);
    // Only 20 bytes are accepted; 4 and 19 are refused.
    EXPECT_EQ(qv_device_set_fingerprint(device, print.data(), 4), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_set_fingerprint(device, print.data(), 19), QV_STATUS_INVALIDARGS);
    // Null with size 0 is accepted, and afterwards the single dive is still delivered.
    EXPECT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives.size(), 1u);
}

TEST_F(DivesoftFreedomTest, CallbackStopsTheDownload)
{
    add_builtin();
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // With the collector stopping after one dive, the foreach still returns success and no second
    // dive data request goes out.
    result.stop_after = 1;
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(sim.count(MSG_DIVE_DATA), 1u);
}

TEST_F(DivesoftFreedomTest, CancelBeforeTheFirstExchange)
{
    add_builtin();
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_set_cancel(device, always_cancel, nullptr), QV_STATUS_SUCCESS);
    EXPECT_EQ(download(), QV_STATUS_CANCELLED);
    // Open already sent the connect; the download's first exchange, the version request, is never
    // sent.
    EXPECT_EQ(sim.count(MSG_VERSION), 0u);
    EXPECT_TRUE(result.dives.empty());
}

// One injected fault: its kind, the message type whose response it hits, which occurrence of that
// type counting from 0, and the expected status.
struct FaultCase {
    const char *name;
    Fault fault;
    unsigned int type;
    unsigned int occurrence;
    qv_status_t status;
    const char *message; // the start of the logged error
    size_t delivered;    // dives delivered before the failure
};

// Three built-in dives are fetched newest first, so a dive data fault on occurrence n leaves n
// dives delivered: one for crc_second_dive and silence, two for type_dive.
const FaultCase fault_cases[] = {
    {"crc", Fault::bad_crc, MSG_DIVE_DATA, 0, QV_STATUS_PROTOCOL, "Unexpected packet checksum (", 0},
    {"crc_second_dive", Fault::bad_crc, MSG_DIVE_DATA, 1, QV_STATUS_PROTOCOL, "Unexpected packet checksum (", 1},
    {"sequence", Fault::wrong_sequence, MSG_VERSION, 0, QV_STATUS_PROTOCOL, "Unexpected packet sequence number (", 0},
    {"order", Fault::out_of_order, MSG_DIVE_DATA, 0, QV_STATUS_PROTOCOL, "Unexpected packet sequence number (", 0},
    {"order_single", Fault::out_of_order, MSG_VERSION, 0, QV_STATUS_PROTOCOL, "Unexpected packet sequence number (",
     0},
    {"flags", Fault::host_flags, MSG_DIVE_LIST, 0, QV_STATUS_PROTOCOL, "Unexpected packet flags (128).", 0},
    {"type_list", Fault::wrong_type, MSG_DIVE_LIST, 0, QV_STATUS_PROTOCOL, "Unexpected response message (72).", 0},
    {"type_dive", Fault::wrong_type, MSG_DIVE_DATA, 2, QV_STATUS_PROTOCOL, "Unexpected response message (66).", 2},
    {"type_version", Fault::wrong_type, MSG_VERSION, 0, QV_STATUS_PROTOCOL, "Unexpected response message (6).", 0},
    {"short", Fault::short_fragment, MSG_DIVE_DATA, 0, QV_STATUS_PROTOCOL, "Unexpected packet length (", 0},
    {"silence", Fault::silence, MSG_DIVE_DATA, 1, QV_STATUS_TIMEOUT, "Failed to receive the packet.", 1},
};

class DivesoftFreedomFaultTest : public DivesoftFreedomTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DivesoftFreedomFaultTest, FailsWithItsMessage)
{
    const FaultCase &c = GetParam();
    add_builtin();
    // The fault is set before open(), but none of these cases targets the connect, so the open
    // succeeds and the fault hits a download response.
    sim.inject({c.fault, c.type, c.occurrence});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_EQ(download(), c.status);
    EXPECT_TRUE(logged_prefix(c.message)) << c.message;
    EXPECT_EQ(result.dives.size(), c.delivered);
    const std::vector<Bytes> logs = newest_first();
    // Whatever was delivered before the failure is the newest dives, in order.
    for (size_t i = 0; i < result.dives.size(); ++i)
        EXPECT_EQ(result.dives[i], logs[i]) << i;
}

// Each instance is named by its name field, which must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, DivesoftFreedomFaultTest, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<FaultCase> &param) { return std::string(param.param.name); });

TEST_F(DivesoftFreedomTest, OverlongDiveKeepsProgressWithinItsMaximum)
{
    add_builtin();
    sim.inject({Fault::overlong, MSG_DIVE_DATA, 2}); // the oldest dive, fetched last
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    // The oldest dive arrives longer than listed; progress is clamped to its maximum with a
    // warning instead of passing it.
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Progress exceeds the maximum size."));
    for (const qv_event_progress_t &p : events.progress)
        EXPECT_LE(p.current, p.maximum);
    EXPECT_EQ(events.progress.back().current, events.progress.back().maximum);

    const std::vector<Bytes> logs = newest_first();
    ASSERT_EQ(result.dives.size(), 3u);
    // The delivered log is the listed one plus the 16 bytes of 0xFF the fault appends.
    Bytes longer = logs[2];
    longer.insert(longer.end(), 16, 0xFF);
    EXPECT_EQ(result.dives[2], longer);
}

TEST_F(DivesoftFreedomTest, SilenceTimesOutAfterThreeSeconds)
{
    add_builtin();
    sim.inject({Fault::silence, MSG_VERSION, 0});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // The clock is virtual, so the difference measures the backend's wait: at least 3000 on that
    // clock.
    const uint64_t before = clock.now();
    EXPECT_EQ(download(), QV_STATUS_TIMEOUT);
    EXPECT_GE(clock.now() - before, 3000u);
    // A silent version response surfaces as a failure to read the device information.
    EXPECT_TRUE(logged_message("Failed to read the device information."));
}

TEST_F(DivesoftFreedomTest, ConnectFailureFailsTheOpen)
{
    add_builtin();
    // The connect exchange runs inside the device open, so a bad CRC on its response fails the
    // open and leaves the device null.
    sim.inject({Fault::bad_crc, MSG_CONNECT, 0});
    EXPECT_EQ(open(), QV_STATUS_PROTOCOL);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(logged_message("Failed to connect to the device."));

    // The request carried the value 1 and the client's name.
    ASSERT_FALSE(sim.fragments().empty());
    EXPECT_EQ(sim.fragments()[0].type, MSG_CONNECT);
    // A 17-byte payload in one fragment, with flags 0xC0 marking it as the only and last one.
    EXPECT_EQ(sim.fragments()[0].length, 17u);
    EXPECT_EQ(sim.fragments()[0].flags, 0xC0);
}

TEST_F(DivesoftFreedomTest, DiveShorterThanItsHeaderIsRefused)
{
    sim.add_dive(small_dive(1));
    // Added last, this 6-byte log is fetched first, so the download fails before any dive is
    // delivered.
    sim.add_dive(Bytes{0x44, 0x69, 0x56, 0x45, 0x01, 0x02});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_EQ(download(), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Unexpected profile header."));
    EXPECT_TRUE(result.dives.empty());
}

TEST_F(DivesoftFreedomTest, DiveSizeBeyondThirtyTwoBitsIsRefused)
{
    // A version 2 header claiming 0x10000000 records of 16 bytes.
    Bytes log = small_dive(1);
    // 0x10000000 × 16 = 2^32, and 2^32 + 64 = 4294967360, which no longer fits 32 bits.
    log[20] = 0x00;
    log[21] = 0x00;
    log[22] = 0x00;
    log[23] = 0x10;
    sim.add_dive(log);
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_EQ(download(), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Unexpected dive size (4294967360)."));
    // Refused before any dive data request is sent.
    EXPECT_EQ(sim.count(MSG_DIVE_DATA), 0u);
}

TEST_F(DivesoftFreedomTest, EmptyDeviceDownloadsNothing)
{
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    ASSERT_EQ(download(), QV_STATUS_SUCCESS);
    EXPECT_TRUE(result.dives.empty());
    // Even with no dives, no progress event has a maximum of 0.
    for (const qv_event_progress_t &p : events.progress)
        EXPECT_GT(p.maximum, 0u);
    EXPECT_EQ(sim.count(MSG_DIVE_DATA), 0u);
}

} // namespace
