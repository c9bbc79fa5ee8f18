// The VT Pro family device against its simulator on memory streams: open
// and identification, downloads of the VT Pro, the Wisdom and the Aeris 500
// AI (its own pointer and logbook steps, with logbook indexes that wrap),
// fingerprints, dump, the page read, the acknowledge retries and the
// protocol errors.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/oceanic_vtpro.h>

#include "backends/oceanic/oceanic_common.h"
#include "backends/oceanic/oceanic_vtpro.h"

#include "sim/core/sim.h"
#include "sim/oceanic/oceanic_vtpro.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::OceanicVtpro;
using Fault = qvsim::OceanicVtpro::Fault;
namespace vtpro = qvsim::vtpro;

// Encodes the model's built-in logbook in the order the builtin list gives; the download comes
// back in reverse order.
std::vector<Bytes> encoded(unsigned int model)
{
    std::vector<Bytes> records;
    for (const vtpro::Dive &dive : vtpro::builtin_logbook(model))
        records.push_back(vtpro::encode(dive, model));
    return records;
}

// Both progress and devinfo events are recorded; the download tests check the last progress step
// and the single devinfo.
class OceanicVtproTest : public qvtest::LoggedContextTest {
protected:
    OceanicVtproTest() : LoggedContextTest(QV_LOGLEVEL_DEBUG) {}

    void TearDown() override
    {
        if (device != nullptr)
            qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // first_index is the logbook index given to the first record. With the default 254, four
    // records take 254, 255, 0 and 1, so the indexes wrap.
    void serve(const Sim::Identity &identity, const std::vector<Bytes> &records, unsigned int first_index = 254)
    {
        image = Sim::build_image(identity, records, first_index);
        sim = std::make_unique<Sim>(identity, image);
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
    }

    // The requested model chooses the greeting sent during the open; events are attached only
    // after the open returns.
    qv_status_t open(unsigned int model)
    {
        qv_status_t status = oceanic_vtpro_device_open(&device, context, stream, model);
        if (device != nullptr)
            qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO, on_event, this);
        return status;
    }

    // Progress and devinfo payloads are copied so the test can read them later.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<OceanicVtproTest *>(userdata);
        if (type == QV_EVENT_PROGRESS)
            self->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
        if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
    }

    // Counts the commands the simulator received that begin with the given byte; empty commands
    // are never counted.
    size_t count(uint8_t first) const
    {
        return std::count_if(sim->commands().begin(), sim->commands().end(),
                             [first](const Bytes &c) { return !c.empty() && c[0] == first; });
    }

    qvsim::Clock clock;
    std::unique_ptr<Sim> sim;
    Sim::Image image;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
};

// The profile parts of the delivered dives (after the 8-byte entry), newest
// first, must be the records' profiles.
void expect_profiles(const Download &download, const std::vector<Bytes> &records)
{
    // Records are oldest first and the download is newest first, so index i pairs with record
    // size-1-i.
    ASSERT_EQ(download.dives.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const Bytes &record = records[records.size() - 1 - i];
        const Bytes &dive = download.dives[i];
        ASSERT_EQ(dive.size(), record.size()) << i;
        EXPECT_TRUE(std::equal(record.begin() + 8, record.end(), dive.begin() + 8)) << i;
        // The date bytes of the entry are the record's.
        EXPECT_TRUE(std::equal(record.begin(), record.begin() + 4, dive.begin())) << i;
        // The fingerprint reported for each dive is its first 8 bytes, the logbook entry, which is
        // what the fingerprint tests pass back to the device.
        EXPECT_EQ(download.fingerprints[i], Bytes(dive.begin(), dive.begin() + 8)) << i;
    }
}

// open_model is handed to the open call; model and serial are what devinfo must report.
struct Case {
    const char *name;
    Sim::Identity (*identity)();
    unsigned int open_model;
    unsigned int model;
    unsigned int serial;
};

// Runs the download test once for each Case listed in the instantiation below.
class OceanicVtproDownload : public OceanicVtproTest, public ::testing::WithParamInterface<Case> {};

// With the default first index 254 the logbook indexes wrap past 255, yet every dive must still
// arrive, newest first.
TEST_P(OceanicVtproDownload, DeliversEveryDiveNewestFirstAcrossTheRingEnds)
{
    const Case &c = GetParam();
    const Sim::Identity identity = c.identity();
    const std::vector<Bytes> records = encoded(identity.model);
    serve(identity, records);
    ASSERT_EQ(open(c.open_model), QV_STATUS_SUCCESS);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_profiles(download, records);

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, c.model);
    EXPECT_EQ(devinfo[0].serial, c.serial);
    ASSERT_FALSE(progress.empty());
    // The last progress event must show the full maximum reached.
    EXPECT_EQ(progress.back().current, progress.back().maximum);
}

INSTANTIATE_TEST_SUITE_P(Models, OceanicVtproDownload,
                         ::testing::Values(Case{"VtPro", Sim::vtpro_identity, 0x4245, 0x4245, 123456},
                                           Case{"Wisdom", Sim::wisdom_identity, 0x4246, 0x4246, 123456},
                                           Case{"Aeris500AI", Sim::aeris_identity, 0x4151, 0x4151, 123456}),
                         [](const ::testing::TestParamInfo<Case> &param_info) { return std::string(param_info.param.name); });

// Opening a Wisdom reads its version, matches the model, and picks layout 1 with four pages per
// read.
TEST_F(OceanicVtproTest, OpenReadsTheVersionAndMatchesTheModel)
{
    serve(Sim::wisdom_identity(), encoded(vtpro::MODEL_WISDOM));
    // The open model is the Wisdom's 0x4246.
    ASSERT_EQ(open(0x4246), QV_STATUS_SUCCESS);
    const auto *common = static_cast<const oceanic_common_device_t *>(device);
    EXPECT_EQ(common->model, 0x4246u);
    // The matched row fixes the layout, the firmware and the number of pages read per command.
    EXPECT_EQ(common->layout, oceanic_vtpro_layout(1));
    EXPECT_EQ(common->firmware, 0x3132u);
    EXPECT_EQ(common->pages_per_read, 4u);

    // The greeting, download mode, both version halves, calibrate.
    const std::vector<Bytes> expected = {{0xAA, 0x00}, {0x88, 0x00}, {0x72, 0x03, 0x00, 0x00},
                                         {0x72, 0x03, 0x10, 0x00}, {0x18, 0x00}};
    // The first five commands must be exactly these, in this order.
    ASSERT_GE(sim->commands().size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sim->commands().begin()));

    unsigned char version[16] = {};
    EXPECT_EQ(oceanic_vtpro_device_version(device, version, sizeof(version)), QV_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(version, "WISDOM r12  256K", 16), 0);
    // A 15-byte buffer cannot hold the 16-byte version and is refused.
    EXPECT_EQ(oceanic_vtpro_device_version(device, version, 15), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(oceanic_vtpro_device_keepalive(device), QV_STATUS_SUCCESS);
    // The keepalive is command 0x6A with 0x08.
    EXPECT_EQ(sim->commands().back(), (Bytes{0x6A, 0x08, 0x00, 0x00}));
    EXPECT_EQ(oceanic_vtpro_device_keepalive(nullptr), QV_STATUS_INVALIDARGS);

    ASSERT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    device = nullptr;
    // Closing sends 0x6A 0x05 0xA5 as the last command.
    EXPECT_EQ(sim->commands().back(), (Bytes{0x6A, 0x05, 0xA5, 0x00}));
}

TEST_F(OceanicVtproTest, AnUnknownVersionFallsBackToTheVtProLayout)
{
    Sim::Identity identity = Sim::vtpro_identity();
    std::memcpy(identity.version.data(), "MYSTERY r10 256K", 16);
    serve(identity, encoded(vtpro::MODEL_VTPRO));
    ASSERT_EQ(open(0x4245), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unsupported device detected!"));
    const auto *common = static_cast<const oceanic_common_device_t *>(device);
    EXPECT_EQ(common->model, 0u);
    EXPECT_EQ(common->layout, oceanic_vtpro_layout(0));
}

// Asking for the Aeris makes the open send a different greeting, 0x20 instead of 0xAA; the VT Pro
// simulator's answer to it is rejected.
TEST_F(OceanicVtproTest, AVtProGreetingForAnAerisIsAProtocolError)
{
    serve(Sim::vtpro_identity(), encoded(vtpro::MODEL_VTPRO));
    // The open fails and no device is returned.
    EXPECT_EQ(open(vtpro::MODEL_AERIS500AI), QV_STATUS_PROTOCOL);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected answer byte(s)."));
    // The very first command shows which greeting the Aeris request chose.
    EXPECT_EQ(sim->commands().front(), (Bytes{0x20, 0x00}));
}

// 0x240 / 16 = page 0x24. 80 bytes are five pages, which with four pages per command become pages
// 0x24 to 0x27 and then page 0x28 alone.
TEST_F(OceanicVtproTest, AReadOfEightyBytesIsFourPagesThenOne)
{
    serve(Sim::vtpro_identity(), encoded(vtpro::MODEL_VTPRO));
    ASSERT_EQ(open(0x4245), QV_STATUS_SUCCESS);
    const size_t before = sim->commands().size();
    unsigned char data[80] = {};
    ASSERT_EQ(qv_device_read(device, 0x240, data, sizeof(data)), QV_STATUS_SUCCESS);
    ASSERT_EQ(sim->commands().size(), before + 2);
    // The first command names first page 0x24 and last page 0x27.
    EXPECT_EQ(sim->commands()[before], (Bytes{0x34, 0x00, 0x24, 0x00, 0x27, 0x00}));
    EXPECT_EQ(sim->commands()[before + 1], (Bytes{0x34, 0x00, 0x28, 0x00, 0x28, 0x00}));
    EXPECT_EQ(std::memcmp(data, image.memory.data() + 0x240, sizeof(data)), 0);

    // The address must be 16-byte aligned and the size a multiple of 16; 0x241 and 15 bytes are
    // both refused.
    EXPECT_EQ(qv_device_read(device, 0x241, data, 16), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_read(device, 0x240, data, 15), QV_STATUS_INVALIDARGS);
}

// naks is the number of leading refusals; attempts is the number of 0x34 commands the read must
// send.
struct RetryCase {
    const char *name;
    unsigned int naks;
    qv_status_t expected;
    size_t attempts;
};

class OceanicVtproRetry : public OceanicVtproTest, public ::testing::WithParamInterface<RetryCase> {};

// Refusals hit occurrences 0 to naks-1 of the read command 0x34. Two refusals still succeed on the
// third attempt; three exhaust the attempts.
TEST_P(OceanicVtproRetry, AMissingAcknowledgeIsTriedThreeTimes)
{
    const RetryCase &c = GetParam();
    serve(Sim::vtpro_identity(), encoded(vtpro::MODEL_VTPRO));
    ASSERT_EQ(open(0x4245), QV_STATUS_SUCCESS);
    // Occurrences are numbered from the simulator's start, and no 0x34 command has been sent yet,
    // so 0 is this read's first attempt.
    for (unsigned int n = 0; n < c.naks; ++n)
        sim->inject({Fault::nak, 0x34, n});
    const size_t before = sim->commands().size();
    unsigned char data[16] = {};
    EXPECT_EQ(qv_device_read(device, 0x40, data, sizeof(data)), c.expected);
    EXPECT_EQ(sim->commands().size() - before, c.attempts);
    if (c.expected == QV_STATUS_SUCCESS)
        EXPECT_EQ(std::memcmp(data, image.memory.data() + 0x40, 16), 0);
    else
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected answer start byte(s)."));
}

INSTANTIATE_TEST_SUITE_P(Naks, OceanicVtproRetry,
                         ::testing::Values(RetryCase{"None", 0, QV_STATUS_SUCCESS, 1},
                                           RetryCase{"TwoThenAcknowledged", 2, QV_STATUS_SUCCESS, 3},
                                           RetryCase{"Three", 3, QV_STATUS_PROTOCOL, 3}),
                         [](const ::testing::TestParamInfo<RetryCase> &param_info) { return std::string(param_info.param.name); });

// A silent answer is retried, but a wrong page checksum fails at once.
TEST_F(OceanicVtproTest, SilenceIsRetriedAndABadPageSumIsNot)
{
    serve(Sim::vtpro_identity(), encoded(vtpro::MODEL_VTPRO));
    ASSERT_EQ(open(0x4245), QV_STATUS_SUCCESS);
    unsigned char data[16] = {};

    sim->inject({Fault::silence, 0x34, 0});
    EXPECT_EQ(qv_device_read(device, 0x40, data, sizeof(data)), QV_STATUS_SUCCESS);

    // The first read used occurrences 0 (silent) and 1 (retried). Occurrence 2 is therefore the
    // second read's first attempt, and it fails without a retry.
    sim->inject({Fault::bad_checksum, 0x34, 2});
    EXPECT_EQ(qv_device_read(device, 0x40, data, sizeof(data)), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected answer checksum."));
}

// Each step breaks one answer during the open: the download-mode answer, the second version half,
// and a short calibrate answer. Each must fail the open and log the message.
TEST_F(OceanicVtproTest, BrokenVersionAnswersFailTheOpen)
{
    struct Step {
        Fault fault;
        uint8_t command;
        unsigned int occurrence;
        const char *message;
    };
    // Occurrence 1 of 0x72 is the second version half.
    const Step steps[] = {
        {Fault::bad_checksum, 0x88, 0, "Unexpected answer checksum."},
        {Fault::bad_checksum, 0x72, 1, "Unexpected answer checksum."},
        {Fault::short_answer, 0x18, 0, "Failed to receive the answer."},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.message);
        logged.clear();
        // Each step starts from a fresh stream and simulator, so faults and logs don't carry over.
        qv_iostream_close(stream);
        stream = nullptr;
        serve(Sim::vtpro_identity(), encoded(vtpro::MODEL_VTPRO));
        sim->inject({step.fault, step.command, step.occurrence});
        EXPECT_NE(open(0x4245), QV_STATUS_SUCCESS);
        EXPECT_EQ(device, nullptr);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, step.message));
    }
}

// fingerprints[1] is the second newest dive, so the next download delivers only the newest.
TEST_F(OceanicVtproTest, TheFingerprintStopsAtTheNewestDiveAlreadyDownloaded)
{
    const std::vector<Bytes> records = encoded(vtpro::MODEL_VTPRO);
    serve(Sim::vtpro_identity(), records);
    ASSERT_EQ(open(0x4245), QV_STATUS_SUCCESS);
    Download all;
    ASSERT_EQ(qv_device_foreach(device, collect, &all), QV_STATUS_SUCCESS);
    ASSERT_EQ(all.dives.size(), 4u);

    // The second newest: only the newest is new.
    ASSERT_EQ(qv_device_set_fingerprint(device, all.fingerprints[1].data(), 8), QV_STATUS_SUCCESS);
    Download some;
    ASSERT_EQ(qv_device_foreach(device, collect, &some), QV_STATUS_SUCCESS);
    ASSERT_EQ(some.dives.size(), 1u);
    EXPECT_EQ(some.dives[0], all.dives[0]);
    // A fingerprint must be exactly 8 bytes; 7 is refused.
    EXPECT_EQ(qv_device_set_fingerprint(device, all.fingerprints[1].data(), 7), QV_STATUS_INVALIDARGS);
}

// A dump returns the whole memory image byte for byte and raises devinfo once.
TEST_F(OceanicVtproTest, DumpReadsTheWholeMemory)
{
    serve(Sim::vtpro_identity(), encoded(vtpro::MODEL_VTPRO));
    ASSERT_EQ(open(0x4245), QV_STATUS_SUCCESS);
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_buffer_get_size(buffer), image.memory.size());
    EXPECT_EQ(std::memcmp(qv_buffer_get_data(buffer), image.memory.data(), image.memory.size()), 0);
    qv_buffer_free(buffer);
    // The dump, like a download, reports devinfo exactly once.
    EXPECT_EQ(devinfo.size(), 1u);
}

// ---------------------------------------------------------------------------
// The Aeris 500 AI's logbook by index

TEST(OceanicAeris500aiCount, RunsOfIndexesAreCountedAcrossTheWrap)
{
    // first and last are logbook indexes; count is the number of entries from first to last
    // inclusive, wrapping after 255.
    struct Row {
        unsigned int first, last, count;
    };
    // For example, 254 to 1 is 254, 255, 0, 1, which is 4 entries. 1 to 0 wraps the whole way
    // round, 256. Equal indexes give 1.
    const Row rows[] = {{0, 0, 1}, {5, 7, 3}, {254, 1, 4}, {255, 0, 2}, {1, 0, 256}};
    for (const Row &row : rows)
        EXPECT_EQ(oceanic_aeris500ai_logbook_count(row.first, row.last), row.count) << row.first << " " << row.last;
}

// The Aeris opens with greeting 0x20, skips the version halves, and fetches its whole logbook with
// one 0x52 command naming the first and last index.
TEST_F(OceanicVtproTest, AerisLogbookIsFetchedByIndexWithOneCommand)
{
    const std::vector<Bytes> records = encoded(vtpro::MODEL_AERIS500AI);
    serve(Sim::aeris_identity(), records, 254);
    ASSERT_EQ(open(0x4151), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->commands().front(), (Bytes{0x20, 0x00}));
    // No version halves on the Aeris.
    EXPECT_EQ(count(0x72), 0u);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_profiles(download, records);
    // One 0x52 command covers all four entries, even though their indexes wrap.
    ASSERT_EQ(count(0x52), 1u);
    const auto it = std::find_if(sim->commands().begin(), sim->commands().end(),
                                 [](const Bytes &c) { return c[0] == 0x52; });
    // First index 0xFE (254) and last index 0x01, matching the default first index with four
    // records.
    EXPECT_EQ(*it, (Bytes{0x52, 0xFE, 0x01, 0x00}));
}

// With the first index at 10 the records take 10 to 13, and image.logbook is addressed by index,
// so [12] is the third oldest.
TEST_F(OceanicVtproTest, AerisFingerprintDropsItselfAndEverythingOlder)
{
    const std::vector<Bytes> records = encoded(vtpro::MODEL_AERIS500AI);
    serve(Sim::aeris_identity(), records, 10);
    ASSERT_EQ(open(0x4151), QV_STATUS_SUCCESS);

    // The third entry (oldest first) is the fingerprint: the fourth is new.
    const std::array<uint8_t, 8> &third = image.logbook[12];
    // Only index 13, records[3], is newer than the fingerprinted entry.
    ASSERT_EQ(qv_device_set_fingerprint(device, third.data(), 8), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    // The profile bytes identify the single delivered dive as records[3].
    EXPECT_TRUE(std::equal(records[3].begin() + 8, records[3].end(), download.dives[0].begin() + 8));
}

// The logbook comes from a single 0x52 answer. A bad sum there fails the whole download before any
// dive is delivered.
TEST_F(OceanicVtproTest, AerisEntryWithABadSumFailsTheDownload)
{
    std::vector<Bytes> records = encoded(vtpro::MODEL_AERIS500AI);
    serve(Sim::aeris_identity(), records, 254);
    ASSERT_EQ(open(0x4151), QV_STATUS_SUCCESS);
    sim->inject({Fault::bad_checksum, 0x52, 0});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    // Nothing is delivered, because the logbook is read before any profile.
    EXPECT_TRUE(download.dives.empty());
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected answer checksum."));
}

// With first index 0 the records occupy indexes 0 to 3. Raising the last index to 5 makes the run
// 0 to 5, six entries; the two unwritten ones are skipped, and only the four real dives are
// delivered.
TEST_F(OceanicVtproTest, AerisPointerRunWithUninitialisedEntriesSkipsThem)
{
    const std::vector<Bytes> records = encoded(vtpro::MODEL_AERIS500AI);
    Sim::Identity identity = Sim::aeris_identity();
    // The image is built here rather than through serve so the pointer byte can be changed before
    // the simulator copies it.
    image = Sim::build_image(identity, records, 0);
    // Two entries after the newest that were never written.
    image.memory[identity.rings.pointers + 3] = 5;
    sim = std::make_unique<Sim>(identity, image);
    ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
    ASSERT_EQ(open(0x4151), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    // Still four dives: the two unwritten entries are skipped with a warning, not delivered.
    EXPECT_EQ(download.dives.size(), 4u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Uninitialized logbook entries detected!"));
}

} // namespace
