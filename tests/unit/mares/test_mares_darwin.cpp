// The Mares Darwin and Darwin Air against their simulator on memory
// streams (the echoed, paced read protocol, the logbook and profile ring
// walk, its pointer checks) and the Darwin parser.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/mares/mares_darwin.h"
#include "backends/mares/mares_darwin_parser.h"

#include "sim/core/bytes.h"
#include "sim/core/sim.h"
#include "sim/mares/mares_common.h"
#include "sim/mares/mares_nemo_dives.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
namespace mares = qvsim::mares;

// Fixture owning the simulated Darwin, its memory stream and the opened device. TearDown closes
// the device only if a test left one open, then closes the stream, and then runs the base class
// teardown.
class MaresDarwinTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        if (device != nullptr)
            qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // Builds a new MaresCommon simulator over the given memory image and opens a memory stream on
    // it that shares the fixture's clock. It then opens the device for the model and collects
    // every dive into out. An open failure is returned before foreach is reached.
    qv_status_t download(unsigned int model, const Bytes &memory, Download &out)
    {
        sim = std::make_unique<qvsim::MaresCommon>(memory, true);
        EXPECT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
        qv_status_t status = mares_darwin_device_open(&device, context, stream, model);
        if (status != QV_STATUS_SUCCESS)
            return status;
        return qv_device_foreach(device, collect, &out);
    }

    // Simulated time shared with the stream. Paced commands advance it, and the download test
    // reads it to check the total pacing.
    qvsim::Clock clock;
    // Kept as a member so a test can inspect the command log after the download finishes.
    std::unique_ptr<qvsim::MaresCommon> sim;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
};

TEST_F(MaresDarwinTest, DownloadsBothModelsNewestFirst)
{
    // Each model gets its own logbook and memory image. Device and stream are closed and nulled at
    // the end of each pass, so the next pass and TearDown start clean.
    for (unsigned int model : {0u, 1u}) {
        const std::vector<mares::NemoDive> logbook = mares::darwin_logbook(model);
        Download dives;
        ASSERT_EQ(download(model, mares::darwin_memory(model, logbook, 4242), dives), QV_STATUS_SUCCESS);
        ASSERT_EQ(dives.dives.size(), logbook.size());
        for (size_t i = 0; i < logbook.size(); ++i) {
            // Dives arrive newest first, so dive i is the logbook entry counted from the end. With
            // three entries, dives[0] matches logbook[2].
            const Bytes expected = mares::encode_darwin(logbook[logbook.size() - 1 - i], model);
            EXPECT_EQ(dives.dives[i], expected) << model << " " << i;
            // The fingerprint is the first six bytes of the encoded dive.
            EXPECT_EQ(dives.fingerprints[i], Bytes(expected.begin(), expected.begin() + 6));
        }
        // 512 echoed commands, each after a 50 ms pause.
        EXPECT_GE(clock.now(), 512u * 50);
        // The clock check is a lower bound of 512 × 50 = 25600 ms, while the command log pins the
        // count exactly.
        EXPECT_EQ(sim->commands().size(), 512u);

        // The second newest dive's fingerprint makes the next foreach stop on reaching that dive,
        // so only the newest dive is delivered again.
        ASSERT_EQ(qv_device_set_fingerprint(device, dives.fingerprints[1].data(), 6), QV_STATUS_SUCCESS);
        Download again;
        ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
        EXPECT_EQ(again.dives.size(), 1u);
        // A Darwin fingerprint must be exactly six bytes; a five-byte one is refused with
        // INVALIDARGS.
        EXPECT_EQ(qv_device_set_fingerprint(device, dives.fingerprints[1].data(), 5), QV_STATUS_INVALIDARGS);
        // Closed and nulled here so the next pass can reopen them and TearDown does not close them
        // twice.
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
    }
}

TEST_F(MaresDarwinTest, NewestAtIndexZeroWrapsToTheLastEntry)
{
    std::vector<mares::NemoDive> logbook = mares::darwin_logbook(0);
    logbook.resize(2); // slots 49 and 0: the newest at 0
    const Bytes memory = mares::darwin_memory(0, logbook, 1);
    // Byte 140 holds the newest slot index. It must be 0 here, so the walk toward older dives has
    // to wrap from slot 0 back to the last slot.
    ASSERT_EQ(memory[140], 0);
    Download dives;
    ASSERT_EQ(download(0, memory, dives), QV_STATUS_SUCCESS);
    ASSERT_EQ(dives.dives.size(), 2u);
    // logbook[1] sits at slot 0 and comes first; logbook[0] is found only after the wrap.
    EXPECT_EQ(dives.dives[0], mares::encode_darwin(logbook[1], 0));
    EXPECT_EQ(dives.dives[1], mares::encode_darwin(logbook[0], 0));
}

TEST_F(MaresDarwinTest, EchoMismatchIsAWarning)
{
    Download dives;
    sim = nullptr;
    const Bytes memory = mares::darwin_memory(0, mares::darwin_logbook(0), 1);
    sim = std::make_unique<qvsim::MaresCommon>(memory, true);
    // An echo fault on command 3 makes one echo differ from what was sent. The driver only logs a
    // warning and still delivers all three dives.
    sim->inject({qvsim::MaresCommon::Fault::echo, 3});
    ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
    ASSERT_EQ(mares_darwin_device_open(&device, context, stream, 0), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_foreach(device, collect, &dives), QV_STATUS_SUCCESS);
    EXPECT_EQ(dives.dives.size(), 3u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unexpected echo."));
}

TEST_F(MaresDarwinTest, PointerChecks)
{
    Bytes memory = mares::darwin_memory(0, mares::darwin_logbook(0), 1);
    // The big-endian word at 138 is set to 0x0100, which the driver rejects as a ring pointer. It
    // prints the value in four hex digits.
    qvsim::bytes::put16_be(memory, 138, 0x0100);
    Download dives;
    EXPECT_EQ(download(0, memory, dives), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid ringbuffer pointer detected (0x0100)."));

    // Closed and nulled so download() can reopen everything over a fresh image.
    qv_device_close(device);
    device = nullptr;
    qv_iostream_close(stream);
    stream = nullptr;
    memory = mares::darwin_memory(0, mares::darwin_logbook(0), 1);
    // A newest-slot byte of 50 (0x32) is rejected too. The message prints this single byte in two
    // hex digits.
    memory[140] = 50;
    EXPECT_EQ(download(0, memory, dives), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid ringbuffer pointer detected (0x32)."));
}

// ---------------------------------------------------------------------------
// Parser

struct Seen {
    // Sample values collected by type. The lists can differ in length because only some samples
    // carry pressure.
    std::vector<uint32_t> times;
    std::vector<double> depths;
    std::vector<double> pressures;
    std::vector<uint32_t> events;
    std::vector<uint32_t> deco;
    // Starts at -1 so a test can tell that no gas mix sample was reported at all.
    int gasmix = -1;
};

// Sample callback that appends each value to the list for its type; for gas mix only the last
// index is kept.
void seen(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *s = static_cast<Seen *>(userdata);
    if (type == QV_SAMPLE_TIME)
        s->times.push_back(value->time);
    if (type == QV_SAMPLE_DEPTH)
        s->depths.push_back(value->depth);
    if (type == QV_SAMPLE_PRESSURE)
        s->pressures.push_back(value->pressure.value);
    if (type == QV_SAMPLE_EVENT)
        s->events.push_back(value->event.type);
    if (type == QV_SAMPLE_DECO)
        s->deco.push_back(value->deco.type);
    if (type == QV_SAMPLE_GASMIX)
        s->gasmix = static_cast<int>(value->gasmix);
}

// Parser fixture. create destroys any earlier parser first, so one test can parse several records,
// and TearDown destroys the last one.
class MaresDarwinParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }
    void create(const Bytes &data, unsigned int model)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(mares_darwin_parser_create(&parser, context, data.data(), data.size(), model), QV_STATUS_SUCCESS);
    }
    qv_parser_t *parser = nullptr;
};

TEST_F(MaresDarwinParserTest, NitroxDiveOfTheAir)
{
    // Second entry of the Air logbook, encoded and parsed as model 1.
    const mares::NemoDive dive = mares::darwin_logbook(1)[1];
    create(mares::encode_darwin(dive, 1), 1);
    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2013);
    EXPECT_EQ(dt.month, 9);
    EXPECT_EQ(dt.day, 21);
    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    // Each sample spans 20 seconds, so 30 samples would give 600 s.
    EXPECT_EQ(divetime, dive.samples.size() * 20);
    qv_gasmix_t mix = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
    // 36 % oxygen, with one tank of 15 litres starting at 210 bar.
    EXPECT_DOUBLE_EQ(mix.oxygen, 0.36);
    qv_tank_t tank = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(tank.volume, 15.0);
    EXPECT_DOUBLE_EQ(tank.beginpressure, 210.0);

    Seen s;
    ASSERT_EQ(qv_parser_samples_foreach(parser, seen, &s), QV_STATUS_SUCCESS);
    ASSERT_EQ(s.times.size(), dive.samples.size());
    // The single mix is reported as a gas mix sample with index 0.
    EXPECT_EQ(s.gasmix, 0);
    // Samples 1, 4, 7, ... carry the pressure, each 4 bar lower.
    ASSERT_EQ(s.pressures.size(), (dive.samples.size() + 2) / 3);
    // The count is a third of the samples rounded up: 10 samples give (10 + 2) / 3 = 4 pressures.
    // The first reading, 206, is 4 bar below the 210 bar begin pressure.
    EXPECT_DOUBLE_EQ(s.pressures[0], 206.0);
    EXPECT_DOUBLE_EQ(s.pressures[1], 202.0);
    // The eleventh sample reports a deco stop.
    EXPECT_EQ(s.deco[10], QV_DECO_DECOSTOP);
    // Exactly two events occur over the dive, ceiling then ascent, in that order.
    EXPECT_EQ(s.events, (std::vector<uint32_t>{QV_SAMPLE_EVENT_CEILING, QV_SAMPLE_EVENT_ASCENT}));
}

TEST_F(MaresDarwinParserTest, GaugeAndModeThree)
{
    mares::NemoDive dive = mares::darwin_logbook(0)[2];
    create(mares::encode_darwin(dive, 0), 0);
    // Preset to 9 so the test proves the field is actually written as 0.
    unsigned int count = 9;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    qv_divemode_t mode = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    // The third model 0 entry is a gauge dive: no gas mixes, no tanks and no gas mix sample.
    EXPECT_EQ(mode, QV_DIVEMODE_GAUGE);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    Seen s;
    ASSERT_EQ(qv_parser_samples_foreach(parser, seen, &s), QV_STATUS_SUCCESS);
    EXPECT_EQ(s.gasmix, -1);

    // Mode value 3 is not a known dive mode, so the DIVEMODE field fails with DATAFORMAT.
    dive.mode = 3;
    create(mares::encode_darwin(dive, 0), 0);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_DATAFORMAT);
}

TEST_F(MaresDarwinParserTest, ShortRecords)
{
    const Bytes good = mares::encode_darwin(mares::darwin_logbook(1)[0], 1);
    // 59 bytes is one short of the 60-byte header, so datetime, fields and samples all fail with
    // DATAFORMAT.
    create(Bytes(good.begin(), good.begin() + 59), 1);
    qv_datetime_t dt;
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
    double depth;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &depth), QV_STATUS_DATAFORMAT);
    Seen s;
    EXPECT_EQ(qv_parser_samples_foreach(parser, seen, &s), QV_STATUS_DATAFORMAT);
    // A partial last sample is left out.
    create(Bytes(good.begin(), good.begin() + 60 + 3 * 4 + 2), 1);
    // The cut keeps 60 + 3 × 4 + 2 bytes: four whole 3-byte Air samples and two stray bytes, which
    // are dropped. s still counts only four times, so the failed call above added none.
    ASSERT_EQ(qv_parser_samples_foreach(parser, seen, &s), QV_STATUS_SUCCESS);
    EXPECT_EQ(s.times.size(), 4u);
}

} // namespace
