// The Veo 250 family device against its simulator on memory streams (open,
// download, fingerprint, the framed page read, the keepalive, retries and
// protocol errors) and its parser (the simulator's dives, interval codes,
// year bases, sample counts, and the React Pro White that the Atom 2
// family downloads).
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/oceanic_veo250.h>
#include <libquivelmarine/parser.h>

#include "backends/oceanic/oceanic_atom2.h"
#include "backends/oceanic/oceanic_common.h"
#include "backends/oceanic/oceanic_veo250.h"
#include "backends/oceanic/oceanic_veo250_parser.h"

#include "sim/core/sim.h"
#include "sim/oceanic/oceanic_atom2.h"
#include "sim/oceanic/oceanic_veo250.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::OceanicVeo250;
using Fault = qvsim::OceanicVeo250::Fault;
namespace veo250 = qvsim::veo250;

// Metres per foot; the simulator's dives are in feet and the parser reports metres.
constexpr double FEET = 0.3048;

// Encodes the model's built-in logbook in the order the builtin list gives; expect_dives reads the
// result back to front against the newest-first download.
std::vector<Bytes> encoded(unsigned int model)
{
    std::vector<Bytes> records;
    for (const veo250::Dive &dive : veo250::builtin_logbook(model))
        records.push_back(veo250::encode(dive, model));
    return records;
}

// The debug log level lets tests find error and warning messages from the device layer.
class OceanicVeo250Test : public qvtest::LoggedContextTest {
protected:
    OceanicVeo250Test() : LoggedContextTest(QV_LOGLEVEL_DEBUG) {}

    void TearDown() override
    {
        if (device != nullptr)
            qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // memory keeps the built image so reads can be checked against it byte for byte; the simulator
    // is built from that image.
    void serve(const Sim::Identity &identity, const std::vector<Bytes> &records)
    {
        memory = Sim::build_image(identity, records);
        sim = std::make_unique<Sim>(identity, memory);
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
    }

    // Events are attached only after the open returns. Events raised by the open itself never
    // reach devinfo; only events from later calls such as the download do.
    qv_status_t open()
    {
        qv_status_t status = oceanic_veo250_device_open(&device, context, stream);
        if (device != nullptr)
            qv_device_set_events(device, QV_EVENT_DEVINFO, on_event, this);
        return status;
    }

    // Copies each devinfo payload, so the test can inspect it after the callback returns.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        if (type == QV_EVENT_DEVINFO)
            static_cast<OceanicVeo250Test *>(userdata)->devinfo.push_back(
                *static_cast<const qv_event_devinfo_t *>(data));
    }

    qvsim::Clock clock;
    std::unique_ptr<Sim> sim;
    std::vector<uint8_t> memory;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::vector<qv_event_devinfo_t> devinfo;
};

// Download order is newest first, so download index i pairs with record size-1-i.
void expect_dives(const Download &download, const std::vector<Bytes> &records)
{
    ASSERT_EQ(download.dives.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const Bytes &record = records[records.size() - 1 - i];
        const Bytes &dive = download.dives[i];
        ASSERT_EQ(dive.size(), record.size()) << i;
        // Bytes from 8 on, the profile, must match exactly.
        EXPECT_TRUE(std::equal(record.begin() + 8, record.end(), dive.begin() + 8)) << i;
        // Of the first 8 bytes only bytes 1 and 2 and the high nibbles of 5 and 7 are compared;
        // bytes 0, 3, 4, 6 and the low nibbles of 5 and 7 are not.
        EXPECT_EQ(dive[1], record[1]) << i;
        EXPECT_EQ(dive[2], record[2]) << i;
        EXPECT_EQ(dive[5] & 0xF0, record[5] & 0xF0) << i;
        EXPECT_EQ(dive[7] & 0xF0, record[7] & 0xF0) << i;
    }
}

// Each model is run in turn on the shared fixture, so the device, stream and devinfo left by the
// previous round are closed and cleared first.
TEST_F(OceanicVeo250Test, DownloadsEveryDiveNewestFirst)
{
    for (auto make : {Sim::veo250_identity, Sim::reactpro_identity, Sim::insight_identity}) {
        const Sim::Identity identity = make();
        SCOPED_TRACE(identity.model);
        // TearDown would close the device anyway; it is closed here because the next serve and
        // open replace these pointers.
        if (device != nullptr)
            qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        devinfo.clear();
        const std::vector<Bytes> records = encoded(identity.model);
        serve(identity, records);
        ASSERT_EQ(open(), QV_STATUS_SUCCESS);
        const auto *common = static_cast<const oceanic_common_device_t *>(device);
        EXPECT_EQ(common->model, identity.model);
        EXPECT_EQ(common->layout, oceanic_veo250_layout());

        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        expect_dives(download, records);
        ASSERT_EQ(devinfo.size(), 1u);
        EXPECT_EQ(devinfo[0].model, identity.model);
        EXPECT_EQ(devinfo[0].serial, 123456u);

        // fingerprints[2] is the third newest dive, so the next download should stop there and
        // deliver only the two newer ones.
        ASSERT_EQ(qv_device_set_fingerprint(device, download.fingerprints[2].data(), 8), QV_STATUS_SUCCESS);
        Download newer;
        ASSERT_EQ(qv_device_foreach(device, collect, &newer), QV_STATUS_SUCCESS);
        EXPECT_EQ(newer.dives.size(), 2u);
    }
}

// 0x400 / 16 = page 0x40, and 48 bytes are three 16-byte pages, so a single command covers pages
// 0x40 to 0x42.
TEST_F(OceanicVeo250Test, AReadOfFortyEightBytesIsOneTransferOfThreePages)
{
    serve(Sim::veo250_identity(), encoded(veo250::MODEL_VEO250));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    const size_t before = sim->commands().size();
    unsigned char data[48] = {};
    ASSERT_EQ(qv_device_read(device, 0x400, data, sizeof(data)), QV_STATUS_SUCCESS);
    ASSERT_EQ(sim->commands().size(), before + 1);
    // Command 0x20, then the first page 0x40 and the last page 0x42, each as two little-endian
    // bytes, then a zero.
    EXPECT_EQ(sim->commands().back(), (Bytes{0x20, 0x40, 0x00, 0x42, 0x00, 0x00}));
    EXPECT_EQ(std::memcmp(data, memory.data() + 0x400, sizeof(data)), 0);
    // The device remembers the last page read; the keepalive below reuses it.
    EXPECT_EQ(oceanic_veo250_last_page(device), 0x42u);

    // The keepalive names that page.
    ASSERT_EQ(oceanic_veo250_device_keepalive(device), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->commands().back(), (Bytes{0x91, 0x42, 0x00, 0x00}));
    // A null device is refused before any command is sent.
    EXPECT_EQ(oceanic_veo250_device_keepalive(nullptr), QV_STATUS_INVALIDARGS);

    unsigned char version[16] = {};
    ASSERT_EQ(oceanic_veo250_device_version(device, version, sizeof(version)), QV_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(version, "VEO 250 R12 256K", 16), 0);
    // The caller's buffer must hold all 16 version bytes; 8 is refused.
    EXPECT_EQ(oceanic_veo250_device_version(device, version, 8), QV_STATUS_INVALIDARGS);

    // Closing sends 0x98 0x00 as the last command.
    ASSERT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    device = nullptr;
    EXPECT_EQ(sim->commands().back(), (Bytes{0x98, 0x00}));
}

// The injected answer keeps its checksums intact and changes only the trailer; the read must still
// fail.
TEST_F(OceanicVeo250Test, ATrailerOtherThanA5IsRefusedEvenWithGoodSums)
{
    serve(Sim::veo250_identity(), encoded(veo250::MODEL_VEO250));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    // The fault hits occurrence 0, the first 0x20 command since the simulator started.
    sim->inject({Fault::bad_trailer, 0x20, 0});
    unsigned char data[16] = {};
    EXPECT_EQ(qv_device_read(device, 0x400, data, sizeof(data)), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected answer byte."));

    // Occurrence 1 is the second read's command. The first failure therefore took a single
    // command, with no retry.
    sim->inject({Fault::bad_checksum, 0x20, 1});
    EXPECT_EQ(qv_device_read(device, 0x400, data, sizeof(data)), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected answer checksum."));
}

// Each read may take up to three commands. A refusal or silence leads to a pause and a new
// attempt; the third failure ends the read.
TEST_F(OceanicVeo250Test, RefusalsAreRetriedAfterAPauseThreeTimesAtMost)
{
    serve(Sim::veo250_identity(), encoded(veo250::MODEL_VEO250));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    unsigned char data[16] = {};

    // Attempt 1 is refused and attempt 2 gets no answer; attempt 3 succeeds.
    sim->inject({Fault::nak, 0x20, 0});
    sim->inject({Fault::silence, 0x20, 1});
    const uint64_t start = clock.now();
    size_t before = sim->commands().size();
    ASSERT_EQ(qv_device_read(device, 0x40, data, sizeof(data)), QV_STATUS_SUCCESS);
    // Three commands for one read: the two that failed and the one that succeeded.
    EXPECT_EQ(sim->commands().size() - before, 3u);
    EXPECT_EQ(std::memcmp(data, memory.data() + 0x40, 16), 0);
    // The simulated clock must have advanced by at least the silent attempt's time-out plus the
    // two pauses, 3200 units in all.
    EXPECT_GE(clock.now() - start, 3000u + 200u); // the silent attempt's time-out and two pauses

    // Occurrences 0 to 2 were used by the read above, so this read's three attempts are
    // occurrences 3 to 5.
    for (unsigned int n = 3; n < 6; ++n)
        sim->inject({Fault::nak, 0x20, n});
    before = sim->commands().size();
    EXPECT_EQ(qv_device_read(device, 0x40, data, sizeof(data)), QV_STATUS_PROTOCOL);
    EXPECT_EQ(sim->commands().size() - before, 3u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected answer start byte(s)."));
}

// During the open, a greeting with no answer is logged as an error yet tolerated, while a
// truncated answer makes the open fail.
TEST_F(OceanicVeo250Test, ASilentGreetingIsAcceptedAPartialOneIsNot)
{
    serve(Sim::veo250_identity(), encoded(veo250::MODEL_VEO250));
    // The greeting command 0x55 gets no reply at all.
    sim->inject({Fault::mute_greeting, 0x55, 0});
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to receive the answer."));
    qv_device_close(device);
    device = nullptr;
    qv_iostream_close(stream);
    stream = nullptr;
    // Clearing the log keeps the first half's messages out of the second half.
    logged.clear();

    // The last byte lost: twelve of thirteen arrive.
    serve(Sim::veo250_identity(), encoded(veo250::MODEL_VEO250));
    // The greeting answer stops one byte short, 12 of 13 bytes. The open times out and leaves
    // device null.
    sim->inject({Fault::short_answer, 0x55, 0});
    EXPECT_EQ(open(), QV_STATUS_TIMEOUT);
    EXPECT_EQ(device, nullptr);
}

// An unrecognised version string is not fatal: the model falls back to 0 and the download still
// delivers all four dives.
TEST_F(OceanicVeo250Test, AnUnknownVersionKeepsTheLayoutWithModelZero)
{
    Sim::Identity identity = Sim::veo250_identity();
    std::memcpy(identity.version.data(), "VEO 999 R12 256K", 16);
    serve(identity, encoded(veo250::MODEL_VEO250));
    ASSERT_EQ(open(), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unsupported device detected!"));
    // The common device's model field drops to 0 for an unmatched version.
    EXPECT_EQ(static_cast<const oceanic_common_device_t *>(device)->model, 0u);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 4u);
}

// ---------------------------------------------------------------------------
// Parser

struct Samples {
    // Times are divided by 1000 when collected, so they compare directly with the rows' intervals;
    // decos keep the whole value so both time and type can be checked.
    std::vector<unsigned int> times;
    std::vector<double> depths, temperatures;
    std::vector<qv_sample_value_t> decos;
};

// Each sample type goes to its own vector. Any type not listed is ignored, which is why
// temperatures may be fewer than depths.
void on_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *s = static_cast<Samples *>(userdata);
    if (type == QV_SAMPLE_TIME)
        s->times.push_back(value->time / 1000);
    else if (type == QV_SAMPLE_DEPTH)
        s->depths.push_back(value->depth);
    else if (type == QV_SAMPLE_TEMPERATURE)
        s->temperatures.push_back(value->temperature);
    else if (type == QV_SAMPLE_DECO)
        s->decos.push_back(*value);
}

// create destroys any previous parser first, so one test can parse several records in a loop;
// TearDown destroys the last one.
class OceanicVeo250ParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }
    // The record bytes are passed by pointer, so the Bytes argument must outlive the parser's use
    // of them; every caller keeps it alive across the checks.
    qv_status_t create(const Bytes &record, unsigned int model)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        return oceanic_veo250_parser_create(&parser, context, record.data(), record.size(), model);
    }
    qv_parser_t *parser = nullptr;
};

// Every built-in dive of every variant must come back with its date, samples, dive time, maximum
// depth and gas mix.
TEST_F(OceanicVeo250ParserTest, DecodesTheSimulatorsDivesOfEveryVariant)
{
    for (unsigned int model : {veo250::MODEL_VEO250, veo250::MODEL_REACTPRO, veo250::MODEL_INSIGHT,
                               veo250::MODEL_REACTPROWHITE}) {
        SCOPED_TRACE(model);
        for (const veo250::Dive &dive : veo250::builtin_logbook(model)) {
            const Bytes record = veo250::encode(dive, model);
            ASSERT_EQ(create(record, model), QV_STATUS_SUCCESS);
            qv_datetime_t dt = {};
            ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
            EXPECT_EQ(dt.year, dive.year);
            EXPECT_EQ(dt.month, dive.month);
            EXPECT_EQ(dt.day, dive.day);
            EXPECT_EQ(dt.hour, dive.hour);
            EXPECT_EQ(dt.minute, dive.minute);

            Samples s;
            ASSERT_EQ(qv_parser_samples_foreach(parser, on_sample, &s), QV_STATUS_SUCCESS);
            ASSERT_EQ(s.depths.size(), dive.samples.size());
            ASSERT_EQ(s.decos.size(), dive.samples.size());
            double maxdepth = 0;
            for (size_t i = 0; i < dive.samples.size(); ++i) {
                // Feet to metres, e.g. 30 ft gives 9.144 m.
                EXPECT_DOUBLE_EQ(s.depths[i], dive.samples[i].depth * FEET) << i;
                // Fahrenheit to Celsius, e.g. 50 °F gives (50 - 32) * 5 / 9 = 10 °C; compared
                // within 1e-9 since the division isn't exact.
                EXPECT_NEAR(s.temperatures[i], (dive.samples[i].temperature - 32.0) * 5 / 9, 1e-9) << i;
                // Deco minutes become seconds.
                EXPECT_EQ(s.decos[i].deco.time, dive.samples[i].deco_minutes * 60) << i;
                // A nonzero stop marks a deco stop; otherwise the value is a no-deco limit.
                EXPECT_EQ(s.decos[i].deco.type, dive.samples[i].stop != 0 ? QV_DECO_DECOSTOP : QV_DECO_NDL) << i;
                maxdepth = std::max(maxdepth, s.depths[i]);
            }
            unsigned int divetime = 0;
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
            EXPECT_EQ(divetime, dive.minutes * 60);
            double depth = 0;
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &depth), QV_STATUS_SUCCESS);
            EXPECT_DOUBLE_EQ(depth, maxdepth);
            qv_gasmix_t mix = {};
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
            // An oxygen value of 0 stands for air, 21 %; otherwise it is a percentage, e.g. 32
            // gives 0.32.
            EXPECT_DOUBLE_EQ(mix.oxygen, dive.oxygen == 0 ? 0.21 : dive.oxygen / 100.0);
            // There is only one gas mix, so index 1 is rejected.
            EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 1, &mix), QV_STATUS_INVALIDARGS);
            unsigned int ntanks = 0;
            // Tank data is not offered by this format.
            EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &ntanks), QV_STATUS_UNSUPPORTED);
        }
    }
}

// One synthetic record per model shows the same bytes decoding differently. Interval code 3 gives
// 60 on the Veo 250 but 2 on the React Pro; code 0 gives 2 on the Insight and 15 on the React Pro
// White. Year field 5 gives 2008, 2007 or 2005.
TEST_F(OceanicVeo250ParserTest, IntervalCodesAndYearBasesDependOnTheModel)
{
    struct Row {
        unsigned int model;
        uint8_t code;
        unsigned int interval;
        int year; // for a year field of 5
    };
    const Row rows[] = {
        {veo250::MODEL_VEO250, 3, 60, 2008}, {veo250::MODEL_REACTPRO, 3, 2, 2007},
        {veo250::MODEL_INSIGHT, 0, 2, 2005}, {veo250::MODEL_REACTPROWHITE, 0, 15, 2005},
    };
    for (const Row &row : rows) {
        // 64 bytes are enough for exactly one sample, as the size table in the next test shows.
        Bytes record(64, 0x00);
        // The year field sits in the high nibble of byte 5, so 0x50 is year field 5.
        record[5] = 0x50;
        record[39] = row.code;
        record[42] = 30; // the one sample's depth
        ASSERT_EQ(create(record, row.model), QV_STATUS_SUCCESS);
        qv_datetime_t dt = {};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, row.year) << row.model;
        Samples s;
        ASSERT_EQ(qv_parser_samples_foreach(parser, on_sample, &s), QV_STATUS_SUCCESS);
        ASSERT_EQ(s.times.size(), 1u);
        EXPECT_EQ(s.times[0], row.interval) << row.model;
    }
}

// Rows are uniform 0x31 bytes. Below 56 bytes the samples fail with DATAFORMAT. From 56 on, the
// sample count is (size - 56) / 8 rounded down: 63 gives 0, 64 gives 1, and 72 and 75 both give 2.
TEST_F(OceanicVeo250ParserTest, SampleRecordsEndBeforeTheFooterOfTheWholeEights)
{
    struct Row {
        size_t size;
        size_t samples;
        qv_status_t status;
    };
    // Each row pairs a record size with the sample count and status the parser is expected to
    // return for it.
    const Row rows[] = {{55, 0, QV_STATUS_DATAFORMAT}, {56, 0, QV_STATUS_SUCCESS}, {63, 0, QV_STATUS_SUCCESS},
                        {64, 1, QV_STATUS_SUCCESS},    {72, 2, QV_STATUS_SUCCESS}, {75, 2, QV_STATUS_SUCCESS}};
    for (const Row &row : rows) {
        ASSERT_EQ(create(Bytes(row.size, 0x31), veo250::MODEL_VEO250), QV_STATUS_SUCCESS);
        Samples s;
        EXPECT_EQ(qv_parser_samples_foreach(parser, on_sample, &s), row.status) << row.size;
        EXPECT_EQ(s.times.size(), row.samples) << row.size;
    }
    // Creating a parser from 7 bytes succeeds; the size is checked only when the date or a field
    // is asked for.
    ASSERT_EQ(create(Bytes(7, 0x31), veo250::MODEL_VEO250), QV_STATUS_SUCCESS);
    qv_datetime_t dt = {};
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
}

// The Atom 2 family downloads the React Pro White; its dives go to this parser.
class ReactProWhiteTest : public OceanicVeo250Test {};

// The React Pro White is downloaded by the Atom 2 backend, yet its dives must decode with this
// parser and match the built-in dives newest first.
TEST_F(ReactProWhiteTest, TheAtom2DownloadIsDecodedByTheVeo250Format)
{
    const qvsim::OceanicAtom2::Identity identity = qvsim::OceanicAtom2::reactpro_white();
    std::vector<Bytes> records = encoded(veo250::MODEL_REACTPROWHITE);
    // Built with the Atom 2 builder but filled with Veo 250-encoded records; the extra arguments
    // are passed to the image builder as given.
    const qvsim::OceanicAtom2::Image image = qvsim::OceanicAtom2::build_image(identity, records, 62, 0xFE00 - 0x300);
    qvsim::OceanicAtom2 atom2(identity, image.memory);
    ASSERT_EQ(qvsim_memstream_open(&stream, context, atom2, clock), QV_STATUS_SUCCESS);
    // The open is given the React Pro White model, which is what distinguishes this device from a
    // plain Atom 2.
    ASSERT_EQ(oceanic_atom2_device_open(&device, context, stream, veo250::MODEL_REACTPROWHITE), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    // The same comparison as the Veo 250 downloads: profile bytes exact, header bytes partly.
    expect_dives(download, records);

    const std::vector<veo250::Dive> dives = veo250::builtin_logbook(veo250::MODEL_REACTPROWHITE);
    for (size_t i = 0; i < download.dives.size(); ++i) {
        qv_parser_t *parser = nullptr;
        // qv_parser_new picks the parser from the device, so this call is what shows the Atom 2
        // device hands these dives to the Veo 250 format.
        ASSERT_EQ(qv_parser_new(&parser, device, download.dives[i].data(), download.dives[i].size()),
                  QV_STATUS_SUCCESS);
        qv_datetime_t dt = {};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        // Download index i maps back to dive size-1-i because the download is newest first.
        const veo250::Dive &dive = dives[dives.size() - 1 - i];
        EXPECT_EQ(dt.year, dive.year);
        EXPECT_EQ(dt.hour, dive.hour);
        unsigned int divetime = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        EXPECT_EQ(divetime, dive.minutes * 60);
        qv_parser_destroy(parser);
    }
    // The stream refers to the local simulator atom2, so it is closed here while atom2 still
    // exists, not later in TearDown.
    qv_device_close(device);
    device = nullptr;
    qv_iostream_close(stream);
    stream = nullptr;
}

} // namespace
