// The DiveSystem iDive / Ratio iX3M backend and parser against the
// simulated device on the virtual clock, over a serial line and over
// Bluetooth Low Energy packets: the framed exchanges with ACK, NAK and
// retries, the download of both generations, the clock, the firmware
// update through the boot loader, and the decoding of the dive records.
#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/divesystem_idive.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/divesystem/divesystem_idive.h"
#include "backends/divesystem/divesystem_idive_parser.h"

#include "sim/core/bytes.h"
#include "sim/core/sim.h"
#include "sim/divesystem/divesystem_idive.h"
#include "sim/divesystem/divesystem_idive_dives.h"

#include "dive_download.h"
#include "log_capture.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::DivesystemIdive;
using Fault = Sim::Fault;
namespace ds = qvsim::divesystem;

// Model codes handed to the simulator, the device and the parser. Throughout the tests, codes
// above 32 mean a 26-byte vendor block and a 54-byte header; codes up to 32 mean a 10-byte block
// and a 50-byte header.
constexpr unsigned int MODEL_IDIVE = 0x05;  // iDive Tech
constexpr unsigned int MODEL_IX3M = 0x33;   // iX3M Pro Pro
constexpr unsigned int MODEL_IX3M2 = 0x92;  // iX3M 2 GPS Pro
// Firmware numbers written into each encoded record and given to the simulator. The download test
// expects devinfo.firmware to report them unchanged.
constexpr uint32_t FW_IDIVE = 20304012;
constexpr uint32_t FW_IX3M = 30500021;
constexpr uint32_t FW_APOS4 = 40203005;

// Ties a model and a firmware number to the layout the simulator encodes records with, so a
// parameterised test can run one scenario per generation.
struct Generation {
    const char *name;
    unsigned int model;
    uint32_t firmware;
    ds::Layout layout;
};

// Entry 2 is the only generation also run over Bluetooth Low Energy. It is also the only one whose
// parsed dive carries tank, bearing and location samples.
const Generation GENERATIONS[] = {
    {"idive", MODEL_IDIVE, FW_IDIVE, ds::Layout::idive},
    {"ix3m", MODEL_IX3M, FW_IX3M, ds::Layout::ix3m},
    {"apos4", MODEL_IX3M2, FW_APOS4, ds::Layout::apos4},
};

// Builds the raw records the simulator serves, in logbook order. The download test expects them
// back reversed and byte for byte.
std::vector<Bytes> records(const Generation &g)
{
    std::vector<Bytes> out;
    for (const ds::Dive &dive : ds::builtin_logbook(g.layout))
        out.push_back(ds::encode(dive, g.layout, g.firmware));
    return out;
}

// Writes bytes as uppercase hex, high nibble first, in the text form the firmware update reads.
// For example, {0x00, 0x05, 0xA7} gives "0005A7".
std::string hex_text(const Bytes &data)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < data.size(); ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
        // A newline follows bytes 31, 63, and so on, so each full line holds 64 characters; no
        // newline is added after a final partial line.
        if (i % 32 == 31)
            text.push_back('\n');
    }
    return text;
}

// Firmware data of n frames of sizes 5, 6, 7, ...
Bytes firmware_data(unsigned int n)
{
    // Each frame is a two-byte big-endian length followed by that many payload bytes f*16+i. For n
    // = 2 this gives 00 05 00 01 02 03 04 00 06 10 11 12 13 14 15. The total is 7n + n(n-1)/2
    // bytes, so 57 for n = 6.
    Bytes data;
    for (unsigned int f = 0; f < n; ++f) {
        const unsigned int len = 5 + f;
        data.push_back(static_cast<uint8_t>(len >> 8));
        data.push_back(static_cast<uint8_t>(len));
        for (unsigned int i = 0; i < len; ++i)
            data.push_back(static_cast<uint8_t>(f * 16 + i));
    }
    return data;
}

// Fixture owning one simulator, the memory stream over it and the device opened on that stream,
// and recording the device's events. Tests that reopen close both handles and null them before
// calling start again.
class DivesystemIdiveTest : public qvtest::LoggedContextTest {
protected:
    // The device is closed before the stream it was opened on. Tests that close early reset both
    // pointers first, so nothing is closed twice here.
    void TearDown() override
    {
        qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // Builds the simulator with serial number 41234, the value the devinfo check expects. It then
    // opens the stream on the virtual clock with the chosen transport and opens the device with
    // the same model. Event and cancel hooks are wired last, so every event of later calls reaches
    // this fixture.
    void start(const Generation &g, std::vector<Bytes> dives, qv_transport_t transport = QV_TRANSPORT_SERIAL)
    {
        sim = std::make_unique<Sim>(g.model, g.firmware, 41234, std::move(dives));
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock, transport), QV_STATUS_SUCCESS);
        ASSERT_EQ(divesystem_idive_device_open(&device, context, stream, g.model), QV_STATUS_SUCCESS);
        qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR, on_event, this);
        qv_device_set_cancel(device, on_cancel, this);
    }

    // Serves the generation's built-in logbook.
    void start(const Generation &g) { start(g, records(g)); }

    // Progress and devinfo events accumulate in their lists. The vendor buffer is overwritten each
    // time, so it holds only the last vendor event's bytes.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<DivesystemIdiveTest *>(userdata);
        if (type == QV_EVENT_PROGRESS)
            self->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
        if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
        if (type == QV_EVENT_VENDOR) {
            const auto *vendor = static_cast<const qv_event_vendor_t *>(data);
            self->vendor.assign(vendor->data, vendor->data + vendor->size);
        }
    }

    // Returns 1 only when a predicate is set and it answers true. With an empty std::function, no
    // download is ever cancelled.
    static int on_cancel(void *userdata)
    {
        auto *self = static_cast<DivesystemIdiveTest *>(userdata);
        return self->cancel && self->cancel() ? 1 : 0;
    }

    // From the second event on, each event must have a non-zero maximum and a current not above
    // it. Current must not fall while the maximum stays the same; a change of maximum lets current
    // start lower.
    void expect_progress_sane()
    {
        ASSERT_FALSE(progress.empty());
        for (size_t i = 1; i < progress.size(); ++i) {
            EXPECT_GT(progress[i].maximum, 0u);
            EXPECT_LE(progress[i].current, progress[i].maximum);
            if (progress[i].maximum == progress[i - 1].maximum) {
                EXPECT_GE(progress[i].current, progress[i - 1].current);
            }
        }
    }

    qvsim::Clock clock;
    std::unique_ptr<Sim> sim; // outlives the stream and the device
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
    Bytes vendor;
    // Polled through on_cancel and left empty by most tests.
    std::function<bool()> cancel;
};

// The line settings are read from the simulated link right after open. The empty received() shows
// that open sends no bytes, and a null output pointer is refused with INVALIDARGS.
TEST_F(DivesystemIdiveTest, OpenConfiguresTheLineAndSendsNothing)
{
    start(GENERATIONS[2]);
    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->settings().baudrate, 115200u);
    EXPECT_EQ(link->settings().databits, 8u);
    EXPECT_EQ(link->settings().parity, QV_PARITY_NONE);
    EXPECT_EQ(link->settings().flowcontrol, QV_FLOWCONTROL_NONE);
    // The read timeout configured by open is 1000.
    EXPECT_EQ(qvsim_memstream_timeout(stream), 1000);
    EXPECT_TRUE(sim->received().empty());
    EXPECT_EQ(divesystem_idive_device_open(nullptr, context, stream, MODEL_IX3M2), QV_STATUS_INVALIDARGS);
}

// 0x29B1 is the standard check value of CRC-16/CCITT-FALSE over the ASCII digits 1 to 9.
TEST_F(DivesystemIdiveTest, CrcIsCcittFalseAndFramesCarryItBigEndian)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(divesystem_idive_crc(check, sizeof(check)), 0x29B1u);

    // The identify request of the iX3M generation, byte for byte.
    start(GENERATIONS[1]);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    // The expected frame is these four bytes plus the CRC over them, high byte first. Only the
    // first six received bytes are compared, because the full download sends more after them.
    const uint8_t head[] = {0x55, 0x02, 0x11, 0xED};
    const unsigned int crc = divesystem_idive_crc(head, sizeof(head));
    const Bytes expected = {0x55, 0x02, 0x11, 0xED, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    ASSERT_GE(sim->received().size(), expected.size());
    EXPECT_EQ(Bytes(sim->received().begin(), sim->received().begin() + 6), expected);
}

class DivesystemIdiveDownload : public DivesystemIdiveTest,
                                public ::testing::WithParamInterface<std::tuple<Generation, qv_transport_t>> {};

// For each generation and transport, every record comes back unchanged in reverse order. Bytes 7
// to 10 of each record are its four-byte fingerprint.
TEST_P(DivesystemIdiveDownload, DeliversEveryDiveNewestFirstWithDeviceInfo)
{
    const auto &[g, transport] = GetParam();
    const std::vector<Bytes> expected = records(g);
    start(g, expected, transport);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);

    ASSERT_EQ(download.dives.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Download index 0 holds the last record built: i = 0 maps to expected[size - 1].
        const Bytes &record = expected[expected.size() - 1 - i];
        EXPECT_EQ(download.dives[i], record) << i;
        EXPECT_EQ(download.fingerprints[i], Bytes(record.begin() + 7, record.begin() + 11));
    }
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, g.model);
    EXPECT_EQ(devinfo[0].firmware, g.firmware);
    EXPECT_EQ(devinfo[0].serial, 41234u);
    // 26 vendor bytes for models above 32, 10 for the rest.
    EXPECT_EQ(vendor.size(), g.model > 32 ? 26u : 10u);
    // Headers are requested from dive 3 down to dive 1.
    EXPECT_EQ(sim->headers(), (std::vector<unsigned int>{3, 2, 1}));
    expect_progress_sane();
    // Three dives of 1000 units each, so the last event reads 3000 of 3000.
    EXPECT_EQ(progress.back().current, 3000u);
    EXPECT_EQ(progress.back().maximum, 3000u);
    // Passes when nothing was logged or the first message is below error level.
    EXPECT_TRUE(logged.empty() || logged.front().level != QV_LOGLEVEL_ERROR);
}

// Runs all three generations over serial and only apos4 over BLE. The name lambda appends the
// transport, giving names such as apos4_ble.
INSTANTIATE_TEST_SUITE_P(Generations, DivesystemIdiveDownload,
                         ::testing::Values(std::make_tuple(GENERATIONS[0], QV_TRANSPORT_SERIAL),
                                           std::make_tuple(GENERATIONS[1], QV_TRANSPORT_SERIAL),
                                           std::make_tuple(GENERATIONS[2], QV_TRANSPORT_SERIAL),
                                           std::make_tuple(GENERATIONS[2], QV_TRANSPORT_BLE)),
                         [](const auto &param_info) {
                             return std::string(std::get<0>(param_info.param).name) +
                                    (std::get<1>(param_info.param) == QV_TRANSPORT_BLE ? "_ble" : "_serial");
                         });

TEST_F(DivesystemIdiveTest, ThreeRecordPacketsKeepOnlyTheCountedRecords)
{
    // 10 records in packets of three: k = 1, 4, 7, 10; the last packet
    // carries two records of padding that must not reach the dive.
    const Generation &g = GENERATIONS[2];
    // The first built-in dive, cut to exactly ten samples.
    ds::Dive dive = ds::builtin_logbook(g.layout)[0];
    dive.samples.resize(10);
    const Bytes record = ds::encode(dive, g.layout, g.firmware);
    start(g, {record});
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], record);
    // 54 header bytes plus 64 bytes per sample; padding that leaked in from the last packet would
    // make the record longer.
    EXPECT_EQ(download.dives[0].size(), 54u + 10 * 64);
    // Counts command 0x7A among the commands the simulator received: four requests means one per
    // packet and none past the counted records.
    size_t sample_requests = 0;
    for (uint8_t c : sim->commands())
        sample_requests += c == 0x7A;
    EXPECT_EQ(sample_requests, 4u);
}

TEST_F(DivesystemIdiveTest, DiveWithoutRecordsAdvancesProgressWithoutSamplePackets)
{
    const Generation &g = GENERATIONS[1];
    ds::Dive dive = ds::builtin_logbook(g.layout)[0];
    // No samples at all, so the download needs no sample packets.
    dive.samples.clear();
    start(g, {ds::encode(dive, g.layout, g.firmware)});
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    // A record without samples is only its 54-byte header.
    EXPECT_EQ(download.dives[0].size(), 54u);
    expect_progress_sane();
    // A single dive, so progress ends at 1000.
    EXPECT_EQ(progress.back().current, 1000u);
}

TEST_F(DivesystemIdiveTest, FingerprintStopsAtTheKnownDive)
{
    const Generation &g = GENERATIONS[1];
    const std::vector<Bytes> all = records(g);
    start(g, all);
    // Fingerprint of the middle record. Newest first, the download delivers all[2], reaches all[1]
    // and stops without delivering it.
    const Bytes fp(all[1].begin() + 7, all[1].begin() + 11);
    ASSERT_EQ(qv_device_set_fingerprint(device, fp.data(), 4), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], all[2]);

    // A fingerprint must be four bytes long; three are refused.
    ASSERT_EQ(qv_device_set_fingerprint(device, fp.data(), 3), QV_STATUS_INVALIDARGS);
    // Null with size 0 clears the fingerprint, so the next download returns all three dives again.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    EXPECT_EQ(again.dives.size(), 3u);
}

TEST_F(DivesystemIdiveTest, CallbackStopsTheDownload)
{
    start(GENERATIONS[0]);
    Download download;
    // The collector is told to stop after the first dive it receives.
    download.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 1u);
    // Only the header of dive 3 was requested, so the stop ends the loop before the next header
    // exchange.
    EXPECT_EQ(sim->headers(), std::vector<unsigned int>{3});
}

TEST_F(DivesystemIdiveTest, EmptyLogbookIsASuccessWithoutDives)
{
    // An empty record list makes the simulator hold no dives.
    start(GENERATIONS[1], {});
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    // No dives and no header requests.
    EXPECT_TRUE(download.dives.empty());
    EXPECT_TRUE(sim->headers().empty());
    // The range is asked once: the "no dives" answer is not retried.
    EXPECT_EQ(sim->commands(), (Bytes{0x11, 0x78}));
    // Progress events are still emitted; expect_progress_sane fails on an empty list.
    expect_progress_sane();
}

TEST_F(DivesystemIdiveTest, UnreadableDiveIsSkippedWithAWarning)
{
    const Generation &g = GENERATIONS[2];
    const std::vector<Bytes> all = records(g);
    start(g, all);
    // The injected entry names the fault, the command byte and the zero-based occurrence of that
    // command. Occurrence 1 of 0x79 is the second header requested, dive 2.
    sim->inject({Fault::unreadable, 0x79, 1}); // dive 2
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    // The skipped dive leaves the newest and the oldest dive, still newest first.
    ASSERT_EQ(download.dives.size(), 2u);
    EXPECT_EQ(download.dives[0], all[2]);
    EXPECT_EQ(download.dives[1], all[0]);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Skipped unreadable dive!"));
    // The unreadable answer arrives as a NAK with code 5f.
    EXPECT_TRUE(logged_message("Received NAK packet with error code 5f."));
    expect_progress_sane();
    // The skipped dive still counts toward progress, which reaches 3000.
    EXPECT_EQ(progress.back().current, 3000u);
}

// One row per fault kind: the fault, the command it hits and the message logged when it happens
// once.
struct RetryCase {
    const char *name;
    Fault fault;
    uint8_t command;
    const char *message;
};

class DivesystemIdiveRetry : public DivesystemIdiveTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(DivesystemIdiveRetry, OneFailureIsRetriedAndTenFailTheDownloadKeepingEarlierDives)
{
    const RetryCase &c = GetParam();
    const Generation &g = GENERATIONS[1];
    const std::vector<Bytes> all = records(g);
    {
        start(g, all);
        // A single fault on the first occurrence is absorbed by a retry, and all three dives
        // arrive.
        sim->inject({c.fault, c.command, 0});
        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives.size(), 3u);
        EXPECT_TRUE(logged_message(c.message)) << c.name;
        // Handles are closed and nulled so start can open fresh ones and TearDown closes nothing
        // twice.
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
    }
    // Ten in a row on the second dive's header: the download fails, the
    // newest dive was already delivered.
    start(g, all);
    // For headers, occurrences 1 to 10 cover the second dive's request and every retry of it. For
    // 0x7A, the run starts at occurrence 10, leaving the earliest sample exchanges intact so the
    // newest dive still completes, as the last check requires.
    for (unsigned int n = 0; n < 10; ++n)
        sim->inject({c.fault, c.command, c.command == 0x79 ? n + 1 : n + 10});
    Download download;
    const qv_status_t status = qv_device_foreach(device, collect, &download);
    // A silent device ends in TIMEOUT; every other fault kind ends in PROTOCOL.
    EXPECT_EQ(status, c.fault == Fault::silence ? QV_STATUS_TIMEOUT : QV_STATUS_PROTOCOL);
    // Dives delivered before the failure stay delivered.
    EXPECT_GE(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], all[2]);
}

// The samples row puts the checksum fault on command 0x7A instead of the header command.
INSTANTIATE_TEST_SUITE_P(
    Faults, DivesystemIdiveRetry,
    ::testing::Values(RetryCase{"busy", Fault::nak_busy, 0x79, "Received NAK packet with error code 60."},
                      RetryCase{"crc", Fault::bad_crc, 0x79, "Unexpected packet checksum."},
                      RetryCase{"header", Fault::wrong_header, 0x79, "Unexpected packet header."},
                      RetryCase{"silence", Fault::silence, 0x79, "Failed to receive the packet start byte."},
                      RetryCase{"samples", Fault::bad_crc, 0x7A, "Unexpected packet checksum."}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(DivesystemIdiveTest, OtherNakEndsTheDownloadAtOnce)
{
    start(GENERATIONS[1]);
    sim->inject({Fault::refused, 0x79, 0});
    Download download;
    // A NAK with code 10 is not retried, so the download fails before any dive.
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(download.dives.empty());
    // Exactly one 0x79 follows the first two commands, which proves no retry.
    EXPECT_EQ(sim->commands(), (Bytes{0x11, 0x78, 0x79}));
    EXPECT_TRUE(logged_message("Received NAK packet with error code 10."));
}

TEST_F(DivesystemIdiveTest, CancelStopsBeforeTheNextExchange)
{
    start(GENERATIONS[0]);
    Download download;
    // The predicate turns true once the first dive is collected, so no further exchange starts and
    // that dive is kept.
    cancel = [&] { return download.dives.size() == 1; };
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_EQ(download.dives.size(), 1u);
}

// ---------------------------------------------------------------------------
// Clock

struct ClockCase {
    int timezone; // seconds, or QV_TIMEZONE_NONE
    int index;    // -1: refused
};

class DivesystemIdiveClock : public DivesystemIdiveTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(DivesystemIdiveClock, SendsSecondsSince2008AndTheZoneIndex)
{
    const ClockCase &c = GetParam();
    start(GENERATIONS[1]);
    qv_datetime_t dt = {2024, 5, 4, 12, 0, 0, c.timezone};
    const qv_status_t status = qv_device_timesync(device, &dt);
    // Refused zones fail with INVALIDARGS before any byte is sent.
    if (c.index < 0) {
        EXPECT_EQ(status, QV_STATUS_INVALIDARGS);
        EXPECT_TRUE(logged_message("Invalid timezone value specified."));
        EXPECT_TRUE(sim->received().empty());
        return;
    }
    ASSERT_EQ(status, QV_STATUS_SUCCESS);
    ASSERT_EQ(sim->clocks().size(), 1u);
    // QV_TIMEZONE_NONE is treated like UTC and maps to the same index, 15.
    const int offset = c.timezone == QV_TIMEZONE_NONE ? 0 : c.timezone;
    // 2024-05-04 12:00 local is 1714824000 - offset UTC.
    EXPECT_EQ(sim->clocks()[0].first, static_cast<uint32_t>(1714824000 - offset - 1199145600));
    EXPECT_EQ(sim->clocks()[0].second, static_cast<unsigned int>(c.index));
}

// Zero and NONE map to 15, -12:00 to 0, -9:30 to 3, +5:45 to 24 and +14:00 to 41. +5:40 and +15:00
// both expect refusal.
INSTANTIATE_TEST_SUITE_P(Zones, DivesystemIdiveClock,
                         ::testing::Values(ClockCase{QV_TIMEZONE_NONE, 15}, ClockCase{0, 15},
                                           ClockCase{5 * 3600 + 45 * 60, 24}, ClockCase{-(9 * 3600 + 30 * 60), 3},
                                           ClockCase{-12 * 3600, 0}, ClockCase{14 * 3600, 41},
                                           ClockCase{5 * 3600 + 40 * 60, -1}, ClockCase{15 * 3600, -1}));

TEST_F(DivesystemIdiveTest, ClockOfOlderFirmwareIsSentAgainWithoutTheLastByte)
{
    start(GENERATIONS[1]);
    // The simulator is set up for the shorter clock command of older firmware.
    sim->set_short_clock(true);
    qv_datetime_t dt = {2024, 5, 4, 12, 0, 0, 3600};
    ASSERT_EQ(qv_device_timesync(device, &dt), QV_STATUS_SUCCESS);
    // The clock command goes out twice, the second time one byte shorter. The simulator records a
    // single clock whose zone index for +1:00 is 16.
    EXPECT_EQ(sim->commands(), (Bytes{0x13, 0x13}));
    ASSERT_EQ(sim->clocks().size(), 1u);
    EXPECT_EQ(sim->clocks()[0].second, 16u);
}

TEST_F(DivesystemIdiveTest, ClockRefusals)
{
    start(GENERATIONS[0]);
    qv_datetime_t dt = {2024, 5, 4, 12, 0, 0, 0};
    // The iDive generation refuses clock setting with UNSUPPORTED.
    EXPECT_EQ(qv_device_timesync(device, &dt), QV_STATUS_UNSUPPORTED);
    // Handles are closed and nulled so the second start opens fresh ones and TearDown closes
    // nothing twice.
    qv_device_close(device);
    device = nullptr;
    qv_iostream_close(stream);
    stream = nullptr;

    start(GENERATIONS[1]);
    qv_datetime_t before = {2007, 12, 31, 23, 59, 59, 0};
    // A moment before 2008 cannot be counted in seconds since 2008, so it is refused before
    // anything is sent.
    EXPECT_EQ(qv_device_timesync(device, &before), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message("Invalid date/time value specified."));
    EXPECT_TRUE(sim->received().empty());
}

// ---------------------------------------------------------------------------
// Firmware update

class DivesystemIdiveFirmware : public DivesystemIdiveTest {
protected:
    // Temporary files holding the hex text handed to the update; add returns a path string.
    qvtest::TempFiles files;
};

TEST_F(DivesystemIdiveFirmware, LoadsEveryFrameAndReportsProgressInBytes)
{
    start(GENERATIONS[2]);
    // Six frames, 57 bytes in all.
    const Bytes data = firmware_data(6);
    ASSERT_EQ(divesystem_idive_device_fwupdate(device, files.add(hex_text(data)).c_str()), QV_STATUS_SUCCESS);
    // The simulator reassembles exactly the file's bytes, length prefixes included.
    EXPECT_EQ(sim->firmware(), data);
    EXPECT_EQ(sim->frames_received(), 6u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().current, 0u);
    // Progress counts file bytes, from 0 up to 57.
    EXPECT_EQ(progress.back().current, data.size());
    EXPECT_EQ(progress.back().maximum, data.size());
    expect_progress_sane();
}

TEST_F(DivesystemIdiveFirmware, FramesLargerThanAPacketPassOverBluetoothLowEnergy)
{
    // BLE transport with an empty logbook. Frames of 300 to 302 bytes do not fit one packet and
    // must pass intact.
    start(GENERATIONS[2], {}, QV_TRANSPORT_BLE);
    Bytes data;
    for (unsigned int f = 0; f < 3; ++f) {
        const unsigned int len = 300 + f;
        data.push_back(static_cast<uint8_t>(len >> 8));
        data.push_back(static_cast<uint8_t>(len));
        for (unsigned int i = 0; i < len; ++i)
            data.push_back(static_cast<uint8_t>(i * 5 + f));
    }
    ASSERT_EQ(divesystem_idive_device_fwupdate(device, files.add(hex_text(data)).c_str()), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->firmware(), data);
    EXPECT_EQ(sim->frames_received(), 3u);
}

TEST_F(DivesystemIdiveFirmware, ResendAndWaitAnswersAreHonoured)
{
    start(GENERATIONS[1]);
    // A resend answer to occurrence 1 sends the second frame again, so four frames give five
    // receptions. The wait answer on occurrence 3 adds no extra send, and the busy NAK on 0x0A is
    // retried.
    sim->inject({Fault::boot_resend, Sim::BOOT_FRAME, 1});
    sim->inject({Fault::boot_wait, Sim::BOOT_FRAME, 3});
    sim->inject({Fault::nak_busy, 0x0A, 0}); // the activation is retried
    const Bytes data = firmware_data(4);
    ASSERT_EQ(divesystem_idive_device_fwupdate(device, files.add(hex_text(data)).c_str()), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->firmware(), data);
    EXPECT_EQ(sim->frames_received(), 5u);
}

TEST_F(DivesystemIdiveFirmware, TenResendsOfOneFrameFail)
{
    start(GENERATIONS[1]);
    // Occurrences 1 to 10 all ask for the second frame again.
    for (unsigned int n = 0; n < 10; ++n)
        sim->inject({Fault::boot_resend, Sim::BOOT_FRAME, 1 + n});
    EXPECT_EQ(divesystem_idive_device_fwupdate(device, files.add(hex_text(firmware_data(3))).c_str()),
              QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Maximum number of retries reached."));
    // Frame 0 once plus ten tries of frame 1 makes 11 frames received before the update gives up
    // with PROTOCOL.
    EXPECT_EQ(sim->frames_received(), 11u);
}

TEST_F(DivesystemIdiveFirmware, ShortSignatureIsTakenAfterTheReadTimeout)
{
    start(GENERATIONS[1]);
    // A signature shorter than the one normally read. Its read ends by timeout, and the string is
    // still accepted.
    sim->set_signature("acx");
    const Bytes data = firmware_data(2);
    ASSERT_EQ(divesystem_idive_device_fwupdate(device, files.add(hex_text(data)).c_str()), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->firmware(), data);
}

TEST_F(DivesystemIdiveFirmware, UnknownSignatureFailsWithoutHanging)
{
    start(GENERATIONS[1]);
    sim->set_signature("zzz99");
    EXPECT_EQ(divesystem_idive_device_fwupdate(device, files.add(hex_text(firmware_data(2))).c_str()),
              QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Failed to read the signature string."));
    // No frame is sent once the signature is not recognised.
    EXPECT_EQ(sim->frames_received(), 0u);
}

TEST_F(DivesystemIdiveFirmware, SilentFrameAnswerFails)
{
    start(GENERATIONS[1]);
    // No answer to the first frame ends the update with TIMEOUT.
    sim->inject({Fault::silence, Sim::BOOT_FRAME, 0});
    EXPECT_EQ(divesystem_idive_device_fwupdate(device, files.add(hex_text(firmware_data(2))).c_str()),
              QV_STATUS_TIMEOUT);
    EXPECT_TRUE(logged_message("Failed to receive the response."));
}

// A file text with the status and specific message it must produce. Every row must also log the
// generic file failure.
struct BadFile {
    const char *name;
    std::string text;
    qv_status_t status;
    const char *message;
};

class DivesystemIdiveBadFile : public DivesystemIdiveFirmware, public ::testing::WithParamInterface<BadFile> {};

TEST_P(DivesystemIdiveBadFile, IsRefusedBeforeAnyByteReachesTheDevice)
{
    const BadFile &c = GetParam();
    start(GENERATIONS[1]);
    EXPECT_EQ(divesystem_idive_device_fwupdate(device, files.add(c.text).c_str()), c.status);
    EXPECT_TRUE(logged_message(c.message)) << c.name;
    EXPECT_TRUE(logged_message("Failed to read the firmware file."));
    // Nothing is sent and no progress is reported, so the file is fully checked before the device
    // is contacted.
    EXPECT_TRUE(sim->received().empty());
    EXPECT_TRUE(progress.empty());
}

// not_hex holds a G, and odd_digits has nine digits. frame_overrun decodes to 8 bytes: a frame of
// length 2, then at offset 4 a length of 5 with only 2 bytes left, logged as (4 5 8).
// lone_length_byte decodes to 4 bytes: a frame of length 1, then at offset 3 a single byte, logged
// as (3 0 4).
INSTANTIATE_TEST_SUITE_P(
    Files, DivesystemIdiveBadFile,
    ::testing::Values(BadFile{"not_hex", "0003AABBCG", QV_STATUS_DATAFORMAT, "Unexpected data format."},
                      BadFile{"odd_digits", "0003AABBC", QV_STATUS_DATAFORMAT, "Unexpected data format."},
                      BadFile{"empty", "\n", QV_STATUS_DATAFORMAT, "Unexpected data format."},
                      BadFile{"frame_overrun", "0002AABB0005CCDD", QV_STATUS_DATAFORMAT,
                              "Invalid frame size (4 5 8)"},
                      BadFile{"lone_length_byte", "0001AA00", QV_STATUS_DATAFORMAT, "Invalid frame size (3 0 4)"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(DivesystemIdiveFirmware, MissingFileAndWrongDevice)
{
    start(GENERATIONS[1]);
    // A missing path fails with IO. A null path or a null device fails with INVALIDARGS, and none
    // of the three reaches the simulator.
    EXPECT_EQ(divesystem_idive_device_fwupdate(device, "/nonexistent/firmware.hex"), QV_STATUS_IO);
    EXPECT_TRUE(logged_message("Failed to open the file."));
    EXPECT_EQ(divesystem_idive_device_fwupdate(device, nullptr), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(divesystem_idive_device_fwupdate(nullptr, "x"), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(sim->received().empty());
}

// ---------------------------------------------------------------------------
// Parser

struct Parsed {
    std::vector<unsigned int> times; // seconds
    std::vector<double> depths;
    std::vector<unsigned int> gasmixes;
    std::vector<std::pair<unsigned int, double>> pressures;
    std::vector<unsigned int> bearings;
    std::vector<qv_location_t> locations;
    // Whole values are kept because deco type, depth and time are all checked.
    std::vector<qv_sample_value_t> decos;
    // Only events of transmitter type are counted.
    unsigned int transmitter_events = 0;
    unsigned int setpoints = 0;
};

// Sorts each sample into its list. Time arrives in milliseconds and is stored as whole seconds;
// other types are ignored.
void on_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *p = static_cast<Parsed *>(userdata);
    switch (type) {
    case QV_SAMPLE_TIME:
        p->times.push_back(value->time / 1000);
        break;
    case QV_SAMPLE_DEPTH:
        p->depths.push_back(value->depth);
        break;
    case QV_SAMPLE_GASMIX:
        p->gasmixes.push_back(value->gasmix);
        break;
    case QV_SAMPLE_PRESSURE:
        p->pressures.emplace_back(value->pressure.tank, value->pressure.value);
        break;
    case QV_SAMPLE_BEARING:
        p->bearings.push_back(value->bearing);
        break;
    case QV_SAMPLE_LOCATION:
        p->locations.push_back(value->location);
        break;
    case QV_SAMPLE_DECO:
        p->decos.push_back(*value);
        break;
    case QV_SAMPLE_EVENT:
        p->transmitter_events += value->event.type == QV_SAMPLE_EVENT_TRANSMITTER;
        break;
    case QV_SAMPLE_SETPOINT:
        p->setpoints++;
        break;
    default:
        break;
    }
}

// Fixture holding one parser that each create replaces.
class DivesystemIdiveParser : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    // Destroying the previous parser first lets one test create many in turn. The status is
    // returned so tests can expect failures.
    qv_status_t create(const Bytes &data, unsigned int model)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        return divesystem_idive_parser_create(&parser, context, data.data(), data.size(), model);
    }

    // Uses EXPECT rather than ASSERT, so a failed walk still returns what was collected.
    Parsed parse()
    {
        Parsed parsed;
        EXPECT_EQ(qv_parser_samples_foreach(parser, on_sample, &parsed), QV_STATUS_SUCCESS);
        return parsed;
    }

    qv_parser_t *parser = nullptr;
};

class DivesystemIdiveParserLayouts : public DivesystemIdiveParser, public ::testing::WithParamInterface<Generation> {};

TEST_P(DivesystemIdiveParserLayouts, DecodesTheNitroxDive)
{
    const Generation &g = GetParam();
    // Built-in dive 1, the nitrox dive of the test name.
    const ds::Dive dive = ds::builtin_logbook(g.layout)[1];
    ASSERT_EQ(create(ds::encode(dive, g.layout, g.firmware), g.model), QV_STATUS_SUCCESS);

    qv_datetime_t dt{};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    if (g.layout == ds::Layout::apos4) {
        // 14:03 UTC in the +2:00 zone of the record.
        EXPECT_EQ(dt.hour, 16);
        EXPECT_EQ(dt.minute, 3);
        EXPECT_EQ(dt.timezone, 7200);
    }
    EXPECT_EQ(dt.year, 2024);
    EXPECT_EQ(dt.month, 5);
    EXPECT_EQ(dt.day, 4);

    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    // The dive time equals the last sample's time.
    EXPECT_EQ(divetime, dive.samples.back().time);
    double maxdepth = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(maxdepth, 30.0);
    unsigned int ngasmixes = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &ngasmixes), QV_STATUS_SUCCESS);
    ASSERT_EQ(ngasmixes, 2u);
    qv_gasmix_t mix{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 1, &mix), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(mix.oxygen, 0.50);
    EXPECT_DOUBLE_EQ(mix.helium, 0.0);
    // Two mixes occupy indices 0 and 1, so index 2 is out of range.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 2, &mix), QV_STATUS_INVALIDARGS);
    qv_salinity_t salinity{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), QV_STATUS_SUCCESS);
    EXPECT_EQ(salinity.type, QV_WATER_FRESH);
    double atmospheric = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_ATMOSPHERIC, 0, &atmospheric), QV_STATUS_SUCCESS);
    // The idive layout decodes 1.013, the others 1.0132.
    EXPECT_NEAR(atmospheric, g.layout == ds::Layout::idive ? 1.013 : 1.0132, 1e-9);
    qv_divemode_t mode = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_OC);
    qv_decomodel_t deco{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &deco), QV_STATUS_SUCCESS);
    EXPECT_EQ(deco.type, QV_DECOMODEL_BUHLMANN);
    EXPECT_EQ(deco.params.gf.high, 85u);
    EXPECT_EQ(deco.params.gf.low, 30u);
    double unused = 0;
    // Average depth is not offered by this parser.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &unused), QV_STATUS_UNSUPPORTED);

    const Parsed parsed = parse();
    ASSERT_EQ(parsed.times.size(), dive.samples.size());
    // The dive starts on mix 0 and switches once to mix 1.
    EXPECT_EQ(parsed.gasmixes, (std::vector<unsigned int>{0, 1}));
    // The stop with its time (newer firmware) or without.
    const qv_sample_value_t &stop = parsed.decos.back();
    EXPECT_EQ(stop.deco.type, QV_DECO_DECOSTOP);
    EXPECT_DOUBLE_EQ(stop.deco.depth, 3.0);
    // Only apos4 records give the stop a time; the others report 0.
    EXPECT_EQ(stop.deco.time, g.layout == ds::Layout::apos4 ? dive.samples.back().stop_time : 0u);
    EXPECT_EQ(parsed.decos.front().deco.type, QV_DECO_NDL);
    // The first deco sample is NDL, timed by the first sample's tts.
    EXPECT_EQ(parsed.decos.front().deco.time, dive.samples.front().tts);

    unsigned int ntanks = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &ntanks), QV_STATUS_SUCCESS);
    if (g.layout == ds::Layout::apos4) {
        ASSERT_EQ(ntanks, 1u);
        qv_tank_t tank{};
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_SUCCESS);
        EXPECT_DOUBLE_EQ(tank.beginpressure, 230);
        // 230 - 13 * 9 = 113 bar at the end.
        EXPECT_DOUBLE_EQ(tank.endpressure, 230 - 13 * 9);
        EXPECT_EQ(tank.gasmix, QV_GASMIX_UNKNOWN);
        EXPECT_EQ(parsed.pressures.size(), dive.samples.size());
        // The heading shows from the first non-zero one.
        EXPECT_EQ(parsed.bearings.size(), dive.samples.size() - 3);
        ASSERT_EQ(parsed.locations.size(), 1u);
        EXPECT_NEAR(parsed.locations[0].latitude, 43.4512345, 1e-9);
        EXPECT_NEAR(parsed.locations[0].longitude, 5.7654321, 1e-9);
        EXPECT_NEAR(parsed.locations[0].altitude, 12.0, 1e-9);
    } else {
        // Other layouts yield no tanks and no pressure, bearing or location samples.
        EXPECT_EQ(ntanks, 0u);
        EXPECT_TRUE(parsed.pressures.empty());
        EXPECT_TRUE(parsed.bearings.empty());
        EXPECT_TRUE(parsed.locations.empty());
    }
}

// Every generation runs, named after its entry.
INSTANTIATE_TEST_SUITE_P(Layouts, DivesystemIdiveParserLayouts, ::testing::ValuesIn(GENERATIONS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(DivesystemIdiveParser, ClosedCircuitDiveHasSetpointsATankAndATransmitterEvent)
{
    const Generation &g = GENERATIONS[2];
    // Built-in dive 2, the closed-circuit dive of the test name.
    const ds::Dive dive = ds::builtin_logbook(g.layout)[2];
    ASSERT_EQ(create(ds::encode(dive, g.layout, g.firmware), g.model), QV_STATUS_SUCCESS);
    const Parsed parsed = parse();
    // A setpoint for every sample, one transmitter event, and pressure for all samples but one.
    EXPECT_EQ(parsed.setpoints, dive.samples.size());
    EXPECT_EQ(parsed.transmitter_events, 1u);
    EXPECT_EQ(parsed.pressures.size(), dive.samples.size() - 1);
    qv_divemode_t mode = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_CCR);
}

TEST_F(DivesystemIdiveParser, OlderFirmwareWith64ByteRecordsIsRecognisedBySize)
{
    const ds::Dive dive = ds::builtin_logbook(ds::Layout::apos4)[0];
    // 64-byte records, but a firmware number of the older kind in the header.
    ASSERT_EQ(create(ds::encode(dive, ds::Layout::apos4, FW_IX3M), MODEL_IX3M2), QV_STATUS_SUCCESS);
    const Parsed parsed = parse();
    // Samples are sized by the record length, so every sample still decodes with its pressure.
    EXPECT_EQ(parsed.times.size(), dive.samples.size());
    EXPECT_EQ(parsed.pressures.size(), dive.samples.size());
    qv_datetime_t dt{};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
}

TEST_F(DivesystemIdiveParser, PressureHighBitsAndTwoBarUnits)
{
    const Generation &g = GENERATIONS[2];
    ds::Dive dive = ds::builtin_logbook(g.layout)[0];
    dive.samples.resize(2);
    dive.samples[0].pressure = 300;  // high byte through the record word
    dive.samples[1].pressure = 600;  // in 2-bar units
    ASSERT_EQ(create(ds::encode(dive, g.layout, g.firmware), g.model), QV_STATUS_SUCCESS);
    const Parsed parsed = parse();
    ASSERT_EQ(parsed.pressures.size(), 2u);
    // Both decode back to the bar values set above.
    EXPECT_DOUBLE_EQ(parsed.pressures[0].second, 300);
    EXPECT_DOUBLE_EQ(parsed.pressures[1].second, 600);
}

TEST_F(DivesystemIdiveParser, DecoModelDependsOnTheModelRange)
{
    struct Case {
        unsigned int model;
        unsigned int algorithm;
        qv_status_t status;
        qv_decomodel_type_t type;
    };
    // The same algorithm number means different models by model range. For 0x92, 3 is VPM, 1 and 2
    // are Bühlmann and 4 is rejected. For 0x33, 1 is VPM, 2 is Bühlmann and 3 is rejected. 0x1000
    // with 1 gives VPM, and 0x05 with 0 gives Bühlmann.
    const Case cases[] = {
        {0x92, 3, QV_STATUS_SUCCESS, QV_DECOMODEL_VPM},      {0x92, 2, QV_STATUS_SUCCESS, QV_DECOMODEL_BUHLMANN},
        {0x92, 1, QV_STATUS_SUCCESS, QV_DECOMODEL_BUHLMANN}, {0x92, 4, QV_STATUS_DATAFORMAT, 0},
        {0x33, 1, QV_STATUS_SUCCESS, QV_DECOMODEL_VPM},      {0x33, 2, QV_STATUS_SUCCESS, QV_DECOMODEL_BUHLMANN},
        {0x33, 3, QV_STATUS_DATAFORMAT, 0},                  {0x1000, 1, QV_STATUS_SUCCESS, QV_DECOMODEL_VPM},
        {0x05, 0, QV_STATUS_SUCCESS, QV_DECOMODEL_BUHLMANN},
    };
    for (const Case &c : cases) {
        // Models up to 32 are encoded with the idive layout and firmware, all others with apos4.
        const ds::Layout layout = c.model <= 32 ? ds::Layout::idive : ds::Layout::apos4;
        ds::Dive dive = ds::builtin_logbook(layout)[0];
        // The algorithm is written into every sample.
        for (ds::Sample &s : dive.samples)
            s.algorithm = c.algorithm;
        ASSERT_EQ(create(ds::encode(dive, layout, layout == ds::Layout::idive ? FW_IDIVE : FW_APOS4), c.model),
                  QV_STATUS_SUCCESS);
        qv_decomodel_t model{};
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &model), c.status) << c.model << c.algorithm;
        if (c.status == QV_STATUS_SUCCESS) {
            EXPECT_EQ(model.type, c.type) << c.model << " " << c.algorithm;
        }
    }
}

TEST_F(DivesystemIdiveParser, MalformedRecordsAreDataFormatErrors)
{
    const Generation &g = GENERATIONS[2];
    const ds::Dive base = ds::builtin_logbook(g.layout)[0];

    // Shorter than the header.
    EXPECT_EQ(create(Bytes(53, 0), g.model), QV_STATUS_DATAFORMAT);
    // 49 bytes is one short of the 50-byte idive header.
    EXPECT_EQ(create(Bytes(49, 0), MODEL_IDIVE), QV_STATUS_DATAFORMAT);

    // Time going backwards.
    ds::Dive back = base;
    // Equal timestamps count as going backwards, logged as 180 180.
    back.samples[3].time = back.samples[2].time;
    ASSERT_EQ(create(ds::encode(back, g.layout, g.firmware), g.model), QV_STATUS_SUCCESS);
    Parsed parsed;
    EXPECT_EQ(qv_parser_samples_foreach(parser, on_sample, &parsed), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Timestamp moved backwards (180 180)."));

    // Nine gas mixes.
    ds::Dive mixes = base;
    // Nine samples with distinct oxygen values 21 to 29 make the mix count fail.
    for (size_t i = 0; i < 9; ++i)
        mixes.samples[i].oxygen = 21 + static_cast<unsigned int>(i);
    ASSERT_EQ(create(ds::encode(mixes, g.layout, g.firmware), g.model), QV_STATUS_SUCCESS);
    unsigned int count = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_DATAFORMAT);

    // Eleven transmitters.
    ds::Dive tanks = base;
    // Eleven samples with transmitters 0 to 10 make the tank count fail.
    for (size_t i = 0; i < 11; ++i)
        tanks.samples[i].transmitter = static_cast<unsigned int>(i);
    ASSERT_EQ(create(ds::encode(tanks, g.layout, g.firmware), g.model), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &count), QV_STATUS_DATAFORMAT);

    // An odd or too large time-zone index.
    for (unsigned int index : {31u, 84u, 255u}) {
        ds::Dive zone = base;
        zone.timezone = index;
        ASSERT_EQ(create(ds::encode(zone, g.layout, g.firmware), g.model), QV_STATUS_SUCCESS);
        qv_datetime_t dt{};
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT) << index;
    }
    ds::Dive last = base;
    last.timezone = 82; // +14:00, the last entry
    ASSERT_EQ(create(ds::encode(last, g.layout, g.firmware), g.model), QV_STATUS_SUCCESS);
    qv_datetime_t dt{};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    // Index 82 decodes to +14:00, 50400 seconds.
    EXPECT_EQ(dt.timezone, 14 * 3600);

    // An unknown dive mode.
    ds::Dive mode = base;
    for (ds::Sample &s : mode.samples)
        s.divemode = 7;
    ASSERT_EQ(create(ds::encode(mode, g.layout, g.firmware), g.model), QV_STATUS_SUCCESS);
    qv_divemode_t divemode = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &divemode), QV_STATUS_DATAFORMAT);
}

TEST_F(DivesystemIdiveParser, DiveWithoutRecords)
{
    ds::Dive dive = ds::builtin_logbook(ds::Layout::ix3m)[0];
    dive.samples.clear();
    ASSERT_EQ(create(ds::encode(dive, ds::Layout::ix3m, FW_IX3M), MODEL_IX3M), QV_STATUS_SUCCESS);
    // Starts at 1 so the check shows the parser wrote 0.
    unsigned int divetime = 1;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 0u);
    qv_divemode_t mode = 0;
    // With no samples there is no dive mode to report.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_UNSUPPORTED);
    const Parsed parsed = parse();
    EXPECT_TRUE(parsed.times.empty());
}

TEST_F(DivesystemIdiveParser, EveryTruncationDecodesOrFailsCleanly)
{
    // Whatever length the record is cut to, nothing reads past it.
    for (const Generation &g : GENERATIONS) {
        const Bytes full = ds::encode(ds::builtin_logbook(g.layout)[1], g.layout, g.firmware);
        // Steps of 7 from 0; the full size is tested only when it is a multiple of 7.
        for (size_t size = 0; size <= full.size(); size += 7) {
            // The cast makes the iterator offset a signed value.
            const Bytes cut(full.begin(), full.begin() + static_cast<long>(size));
            const qv_status_t status = create(cut, g.model);
            // Below the header size (54 or 50 bytes) create fails. At or above it, walking the
            // samples of the cut record must still succeed.
            if (size < (g.model > 32 ? 54u : 50u)) {
                EXPECT_EQ(status, QV_STATUS_DATAFORMAT);
                continue;
            }
            ASSERT_EQ(status, QV_STATUS_SUCCESS);
            Parsed parsed;
            EXPECT_EQ(qv_parser_samples_foreach(parser, on_sample, &parsed), QV_STATUS_SUCCESS);
        }
    }
}

} // namespace
