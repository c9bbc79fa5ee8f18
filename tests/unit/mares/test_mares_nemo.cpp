// The older Mares computers against their simulators on memory streams:
// the ASCII-hex read protocol with its retries, the Nemo's unasked memory
// stream with its doubled packets, the Puck's layouts, the cutting of dives
// out of a Nemo-style memory, and the parser of those dives (scuba dives,
// freedive series with and without depth profiles, tanks).
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/mares/mares_common.h"
#include "backends/mares/mares_nemo.h"
#include "backends/mares/mares_nemo_parser.h"
#include "backends/mares/mares_puck.h"

#include "sim/core/bytes.h"
#include "sim/core/sim.h"
#include "sim/mares/mares_common.h"
#include "sim/mares/mares_nemo_dives.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
namespace mares = qvsim::mares;

// The records a download delivers for a logbook, newest first: the newest
// series with its depth profiles appended when the layout keeps them.
std::vector<Bytes> expected_records(const std::vector<mares::NemoDive> &dives, unsigned int model, bool area)
{
    // Models 1, 4, 7 and 19 mark a freedive series with mode 3; the others use mode 2.
    const unsigned int fd = (model == 1 || model == 4 || model == 7 || model == 19) ? 3 : 2;
    std::vector<Bytes> records;
    bool newest_series = true;
    // The logbook is oldest first, so walking it backwards gives the download order. Only the
    // first series met, which is the newest, gets its session profiles, and only when area says
    // the layout keeps them.
    for (auto it = dives.rbegin(); it != dives.rend(); ++it) {
        Bytes record = mares::encode_nemo(*it, model);
        if (it->mode == fd && newest_series) {
            newest_series = false;
            if (area) {
                const Bytes sessions = mares::encode_sessions(*it);
                record.insert(record.end(), sessions.begin(), sessions.end());
            }
        }
        records.push_back(record);
    }
    return records;
}

// Fixture on the base class's logging context. It holds the simulators, their shared clock, the
// stream and the device, plus what the device's events reported.
class MaresClassicTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        // The device stays null when opening failed. It is closed before the stream it reads from.
        if (device != nullptr)
            qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // A simulated device that lives as long as the test: the stream still
    // calls it when TearDown closes the stream.
    template <typename Sim, typename... Args>
    Sim &make_sim(Args &&...args)
    {
        // The simulator is owned by sims for the whole test and handed back by reference.
        auto sim = std::make_unique<Sim>(std::forward<Args>(args)...);
        Sim &ref = *sim;
        sims.push_back(std::move(sim));
        return ref;
    }

    void serve(qvsim::Device &sim)
    {
        // Connects an in-memory stream to the simulator, both running on the fixture's clock.
        ASSERT_EQ(qvsim_memstream_open(&stream, context, sim, clock), QV_STATUS_SUCCESS);
    }

    void watch()
    {
        // on_event gets this fixture as its userdata.
        qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_WAITING, on_event, this);
    }

    // Counts waiting events, keeps every device-info event and checks that no progress report
    // passes its maximum.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<MaresClassicTest *>(userdata);
        if (type == QV_EVENT_WAITING)
            self->waiting++;
        if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
        if (type == QV_EVENT_PROGRESS) {
            const auto *p = static_cast<const qv_event_progress_t *>(data);
            EXPECT_LE(p->current, p->maximum);
        }
    }

    std::vector<std::unique_ptr<qvsim::Device>> sims;
    qvsim::Clock clock;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    unsigned int waiting = 0;
    std::vector<qv_event_devinfo_t> devinfo;
};

// ---------------------------------------------------------------------------
// The read protocol

TEST(MaresCommonCommand, HoldsTheHexDigitsAndTheirSum)
{
    unsigned char command[12] = {};
    mares_common_make_command(0x0100, 32, command);
    const std::string text(command, command + 12);
    // The command is '<', the read code 51, the address with its low byte first (0x0100 as 0001),
    // then the length 0x20 as 20.
    EXPECT_EQ(text.substr(0, 9), "<51000120");
    unsigned int sum = 0;
    for (char c : std::string("51000120"))
        sum += static_cast<unsigned char>(c);
    char crc[3];
    std::snprintf(crc, sizeof(crc), "%02X", sum & 0xFF);
    // The checksum is the low byte of the sum of the eight ASCII digits, in two upper-case hex
    // digits. Here the sum is 393, and 393 & 0xFF = 0x89, giving "89".
    EXPECT_EQ(text.substr(9, 2), crc);
    EXPECT_EQ(text[11], '>');
}

TEST_F(MaresClassicTest, PuckReadsInPiecesOf32Bytes)
{
    auto &sim = make_sim<qvsim::MaresCommon>(mares::puck_memory(7), false);
    serve(sim);
    ASSERT_EQ(mares_puck_device_open(&device, context, stream), QV_STATUS_SUCCESS);
    // Opening sends exactly one command.
    ASSERT_EQ(sim.commands().size(), 1u); // the model byte at open
    unsigned char data[40] = {};
    // 40 bytes at 0x0100 go out as 32 bytes at 0x0100, then the last 8 bytes at 0x0120. The second
    // command writes the address low byte first as 2001 and the length as 08.
    ASSERT_EQ(qv_device_read(device, 0x0100, data, sizeof(data)), QV_STATUS_SUCCESS);
    ASSERT_EQ(sim.commands().size(), 3u);
    EXPECT_EQ(std::string(sim.commands()[1].begin(), sim.commands()[1].begin() + 9), "<51000120");
    EXPECT_EQ(std::string(sim.commands()[2].begin(), sim.commands()[2].begin() + 9), "<51200108");
    const Bytes memory = mares::puck_memory(7);
    EXPECT_TRUE(std::equal(data, data + 40, memory.begin() + 0x100));
    qvsim::Link *link = qvsim_memstream_link(stream);
    // After opening, the Puck line runs at 38400 baud with DTR low.
    EXPECT_EQ(link->settings().baudrate, 38400u);
    EXPECT_FALSE(link->lines().dtr);
}

struct ProtocolFault {
    const char *name;
    qvsim::MaresCommon::Fault fault;
    const char *message;
};

class MaresCommonFaults : public MaresClassicTest, public ::testing::WithParamInterface<ProtocolFault> {};

TEST_P(MaresCommonFaults, AreRetried)
{
    auto &sim = make_sim<qvsim::MaresCommon>(mares::puck_memory(7), false);
    // A single fault of the chosen kind. The logged error shows that it happened, and the complete
    // download of four dives shows that the command was repeated.
    sim.inject({GetParam().fault, 2});
    serve(sim);
    ASSERT_EQ(mares_puck_device_open(&device, context, stream), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 4u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, GetParam().message)) << GetParam().message;
}

// The three kinds of bad answer: a wrong checksum, no answer, and a wrong framing byte.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MaresCommonFaults,
    ::testing::Values(ProtocolFault{"Checksum", qvsim::MaresCommon::Fault::checksum, "Unexpected answer checksum."},
                      ProtocolFault{"Silence", qvsim::MaresCommon::Fault::silence, "Failed to receive the answer."},
                      ProtocolFault{"Header", qvsim::MaresCommon::Fault::header,
                                    "Unexpected answer header/trailer byte."}),
    [](const ::testing::TestParamInfo<ProtocolFault> &param) { return param.param.name; });

TEST_F(MaresClassicTest, FiveSilentAttemptsFail)
{
    auto &sim = make_sim<qvsim::MaresCommon>(mares::puck_memory(7), false);
    // Silence on the exchanges numbered 0 to 4 uses up the attempts of the read at open. Opening
    // ends with TIMEOUT after exactly five commands, with no sixth try.
    for (unsigned int n = 0; n < 5; ++n)
        sim.inject({qvsim::MaresCommon::Fault::silence, n});
    serve(sim);
    EXPECT_EQ(mares_puck_device_open(&device, context, stream), QV_STATUS_TIMEOUT);
    EXPECT_EQ(sim.commands().size(), 5u);
}

// ---------------------------------------------------------------------------
// Puck

struct PuckCase {
    unsigned int model;
    bool area;
    size_t memsize;
};

class MaresPuckModels : public MaresClassicTest, public ::testing::WithParamInterface<PuckCase> {};

TEST_P(MaresPuckModels, DownloadsTheLogbookNewestFirst)
{
    const PuckCase &c = GetParam();
    auto &sim = make_sim<qvsim::MaresCommon>(mares::puck_memory(c.model), false);
    serve(sim);
    ASSERT_EQ(mares_puck_device_open(&device, context, stream), QV_STATUS_SUCCESS);
    watch();
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    // The delivered records must equal, byte for byte, what expected_records builds for this
    // model's logbook.
    EXPECT_EQ(download.dives, expected_records(mares::nemo_logbook(c.model), c.model, c.area));
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, c.model);
    EXPECT_EQ(devinfo[0].serial, 3141u);

    // Every delivered record must also parse with at least one sample.
    for (const Bytes &dive : download.dives) {
        qv_parser_t *parser = nullptr;
        ASSERT_EQ(mares_nemo_parser_create(&parser, context, dive.data(), dive.size(), c.model), QV_STATUS_SUCCESS);
        unsigned int n = 0;
        EXPECT_EQ(qv_parser_samples_foreach(
                      parser, [](qv_sample_type_t, const qv_sample_value_t *, void *u) { ++*static_cast<unsigned *>(u); },
                      &n),
                  QV_STATUS_SUCCESS);
        EXPECT_GT(n, 0u);
        qv_parser_destroy(parser);
    }

    // The second newest dive's fingerprint stops the next download.
    ASSERT_EQ(qv_device_set_fingerprint(device, download.fingerprints[1].data(), 5), QV_STATUS_SUCCESS);
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    // Only the newest dive, which comes before the fingerprinted one, is delivered.
    EXPECT_EQ(again.dives.size(), 1u);
    // A fingerprint must be five bytes long; a six-byte one is refused.
    EXPECT_EQ(qv_device_set_fingerprint(device, download.fingerprints[1].data(), 6), QV_STATUS_INVALIDARGS);

    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    // A dump reads the model's whole memory.
    EXPECT_EQ(qv_buffer_get_size(buffer), c.memsize);
    qv_buffer_free(buffer);
}

// Models 7 and 1 have 16 KiB of memory, models 4 and 19 have 32 KiB. Only model 1 keeps session
// profiles.
INSTANTIATE_TEST_SUITE_P(Models, MaresPuckModels,
                         ::testing::Values(PuckCase{7, false, 0x4000}, PuckCase{1, true, 0x4000},
                                           PuckCase{4, false, 0x8000}, PuckCase{19, false, 0x8000}));

// ---------------------------------------------------------------------------
// Nemo

class MaresNemoTest : public MaresClassicTest {
protected:
    // Opens the Nemo on a fresh stream and downloads from it. A failure to open is returned before
    // foreach runs.
    qv_status_t download(qvsim::MaresNemo &sim, Download &out)
    {
        serve(sim);
        qv_status_t status = mares_nemo_device_open(&device, context, stream);
        if (status != QV_STATUS_SUCCESS)
            return status;
        watch();
        return qv_device_foreach(device, collect, &out);
    }
};

TEST_F(MaresNemoTest, WaitsForTheTransferAndCutsTheDives)
{
    // All three models keep the session profiles of the newest series.
    for (unsigned int model : {0u, 17u, 18u}) {
        auto &sim = make_sim<qvsim::MaresNemo>(mares::nemo_memory(model));
        Download dives;
        waiting = 0;
        devinfo.clear();
        ASSERT_EQ(download(sim, dives), QV_STATUS_SUCCESS) << model;
        EXPECT_EQ(dives.dives, expected_records(mares::nemo_logbook(model), model, true)) << model;
        EXPECT_GE(waiting, 10u); // 1.5 s of 100 ms polls
        ASSERT_EQ(devinfo.size(), 1u);
        EXPECT_EQ(devinfo[0].model, model);
        EXPECT_EQ(devinfo[0].serial, 2718u);
        // The device and stream are closed for each model and set to null, so TearDown does not
        // close them a second time.
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
    }
}

struct NemoFault {
    const char *name;
    qvsim::MaresNemo::Fault fault;
    qv_status_t status;
    qv_loglevel_t level;
    const char *message;
};

class MaresNemoFaults : public MaresNemoTest, public ::testing::WithParamInterface<NemoFault> {};

TEST_P(MaresNemoFaults, OnePacket)
{
    const NemoFault &c = GetParam();
    auto &sim = make_sim<qvsim::MaresNemo>(mares::nemo_memory(0));
    // One fault at a single packet (100) of the stream.
    sim.inject({c.fault, 100});
    Download dives;
    EXPECT_EQ(download(sim, dives), c.status);
    EXPECT_TRUE(logged_message(c.level, c.message)) << c.message;
    if (c.status == QV_STATUS_SUCCESS) {
        EXPECT_EQ(dives.dives.size(), 4u);
    }
}

// A single bad copy of a doubled packet is survived, using the good copy with a warning. Two bad
// copies, or two copies that differ, stop the download with a protocol error.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MaresNemoFaults,
    ::testing::Values(NemoFault{"Second", qvsim::MaresNemo::Fault::second, QV_STATUS_SUCCESS, QV_LOGLEVEL_WARNING,
                                "Only the first packet has a correct checksum."},
                      NemoFault{"First", qvsim::MaresNemo::Fault::first, QV_STATUS_SUCCESS, QV_LOGLEVEL_WARNING,
                                "Only the second packet has a correct checksum."},
                      NemoFault{"Both", qvsim::MaresNemo::Fault::both, QV_STATUS_PROTOCOL, QV_LOGLEVEL_ERROR,
                                "Unexpected answer checksum."},
                      NemoFault{"Unequal", qvsim::MaresNemo::Fault::unequal, QV_STATUS_PROTOCOL, QV_LOGLEVEL_ERROR,
                                "Both packets are not equal."}),
    [](const ::testing::TestParamInfo<NemoFault> &param) { return param.param.name; });

TEST_F(MaresNemoTest, CancelWhileWaiting)
{
    auto &sim = make_sim<qvsim::MaresNemo>(mares::nemo_memory(0));
    serve(sim);
    ASSERT_EQ(mares_nemo_device_open(&device, context, stream), QV_STATUS_SUCCESS);
    // The cancel callback always returns 1, so the download stops while it waits for the memory,
    // before any transfer starts.
    qv_device_set_cancel(device, [](void *) { return 1; }, nullptr);
    Download dives;
    EXPECT_EQ(qv_device_foreach(device, collect, &dives), QV_STATUS_CANCELLED);
    EXPECT_EQ(sim.transfers(), 0u);
}

TEST_F(MaresNemoTest, UnknownModelUsesTheNemoLayout)
{
    Bytes memory = mares::nemo_memory(0);
    // Byte 1 of the memory holds the model. 0x05 is not known, so the parser warns, uses the Nemo
    // layout, and still gets the four dives.
    memory[1] = 0x05;
    auto &sim = make_sim<qvsim::MaresNemo>(memory);
    Download dives;
    ASSERT_EQ(download(sim, dives), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unsupported model 05 detected!"));
    EXPECT_EQ(dives.dives.size(), 4u);
}

TEST_F(MaresNemoTest, PointerOutsideTheRing)
{
    Bytes memory = mares::nemo_memory(0);
    // The little-endian ring pointer at offset 0x6B is set to 0x3400.
    qvsim::bytes::put16_le(memory, 0x6B, 0x3400);
    auto &sim = make_sim<qvsim::MaresNemo>(memory);
    Download dives;
    EXPECT_EQ(download(sim, dives), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Ringbuffer pointer out of range (0x3400)."));
}

// ---------------------------------------------------------------------------
// Extraction on hand-made memories

TEST_F(MaresClassicTest, LengthMismatchEndsTheExtractionKeepingNewerDives)
{
    const std::vector<mares::NemoDive> logbook = mares::nemo_logbook(0);
    // The ring runs from 0x70 to 0x3400 in a 16 KiB memory, the same bounds the search below uses.
    Bytes memory = mares::build_nemo_memory(0, 0x4000, 0x70, 0x3400, 0x3400, logbook, 1);
    // The oldest but one dive (the air dive) gets a wrong stored length.
    const Bytes air = mares::encode_nemo(logbook[1], 0);
    // The first 8 bytes of the encoded air dive locate it in the ring, and its first byte is then
    // raised by one.
    const Bytes pattern(air.begin(), air.begin() + 8);
    auto it = std::search(memory.begin() + 0x70, memory.begin() + 0x3400, pattern.begin(), pattern.end());
    ASSERT_NE(it, memory.begin() + 0x3400);
    *it = static_cast<uint8_t>(*it + 1);
    Download dives;
    const unsigned char zero[5] = {};
    EXPECT_EQ(mares_common_extract_dives(context, &MARES_LAYOUT_NEMO, zero, memory.data(), collect, &dives),
              QV_STATUS_DATAFORMAT);
    // The two dives newer than the altered one are delivered before extraction stops.
    EXPECT_EQ(dives.dives.size(), 2u);
    // The message carries both lengths, one apart: air.size() + 1 and air.size().
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Calculated and stored size are not equal (" +
                                                      std::to_string(air.size() + 1) + " " +
                                                      std::to_string(air.size()) + ")."));
}

TEST_F(MaresClassicTest, MissingSessionProfilesAreAnError)
{
    Bytes memory = mares::nemo_memory(0);
    // Two of the three zero words that end the session profiles are gone.
    size_t zeros = 0;
    // Scans 16-bit words from 0x3400. The first zero word is left alone, the second and third get
    // 0x11 in their first byte, and the scan stops after three.
    for (size_t at = 0x3400; at + 1 < memory.size() && zeros < 3; at += 2) {
        if (memory[at] == 0 && memory[at + 1] == 0) {
            if (++zeros >= 2)
                memory[at] = 0x11;
        }
    }
    Download dives;
    const unsigned char zero[5] = {};
    EXPECT_EQ(mares_common_extract_dives(context, &MARES_LAYOUT_NEMO, zero, memory.data(), collect, &dives),
              QV_STATUS_DATAFORMAT);
    // The series' three sessions can no longer all be found. Extraction stops there, after
    // delivering the newest dive.
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected number of freedive sessions (3 1)."));
    EXPECT_EQ(dives.dives.size(), 1u); // the newest, a scuba dive
}

// ---------------------------------------------------------------------------
// Parser

struct Collected {
    // Flat lists for each sample kind in arrival order, not grouped by time as Point is.
    std::vector<uint32_t> times;
    std::vector<double> depths;
    std::vector<double> pressures;
    std::vector<uint32_t> events;
    std::vector<uint32_t> deco;
};

void gather(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *c = static_cast<Collected *>(userdata);
    if (type == QV_SAMPLE_TIME)
        c->times.push_back(value->time);
    if (type == QV_SAMPLE_DEPTH)
        c->depths.push_back(value->depth);
    if (type == QV_SAMPLE_PRESSURE)
        c->pressures.push_back(value->pressure.value);
    if (type == QV_SAMPLE_EVENT)
        c->events.push_back(value->event.type);
    if (type == QV_SAMPLE_DECO)
        c->deco.push_back(value->deco.type);
}

// create returns the status because creation already checks the record;
// BadRecordsAreRefusedAtCreation relies on that.
class MaresNemoParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }
    qv_status_t create(const Bytes &data, unsigned int model)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        return mares_nemo_parser_create(&parser, context, data.data(), data.size(), model);
    }
    qv_parser_t *parser = nullptr;
};

TEST_F(MaresNemoParserTest, ScubaDive)
{
    mares::NemoDive dive = mares::nemo_logbook(0)[1];
    // Ten samples at 20 s make 200 s of dive time, with the last sample at 200000 ms.
    dive.samples.resize(10);
    ASSERT_EQ(create(mares::encode_nemo(dive, 0), 0), QV_STATUS_SUCCESS);
    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 200u);
    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2011);
    EXPECT_EQ(dt.month, 8);
    EXPECT_EQ(dt.day, 12);
    EXPECT_EQ(dt.hour, 9);
    EXPECT_EQ(dt.minute, 5);
    double maxdepth = 0, temperature = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(maxdepth, 21.4);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &temperature), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(temperature, 22.0);
    qv_divemode_t mode = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_OC);
    unsigned int tanks = 9;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &tanks), QV_STATUS_SUCCESS);
    EXPECT_EQ(tanks, 0u);
    Collected c;
    ASSERT_EQ(qv_parser_samples_foreach(parser, gather, &c), QV_STATUS_SUCCESS);
    ASSERT_EQ(c.times.size(), 10u);
    EXPECT_EQ(c.times[9], 200000u);
}

TEST_F(MaresNemoParserTest, AlarmsCeilingAndDeco)
{
    const mares::NemoDive dive = mares::nemo_logbook(0)[1];
    ASSERT_EQ(create(mares::encode_nemo(dive, 0), 0), QV_STATUS_SUCCESS);
    Collected c;
    ASSERT_EQ(qv_parser_samples_foreach(parser, gather, &c), QV_STATUS_SUCCESS);
    // Exactly these two events, in this order, over the whole dive.
    EXPECT_EQ(c.events, (std::vector<uint32_t>{QV_SAMPLE_EVENT_ASCENT, QV_SAMPLE_EVENT_CEILING}));
    // The deco state switches from no-decompression to a stop between samples 13 and 14.
    EXPECT_EQ(c.deco[14], QV_DECO_DECOSTOP);
    EXPECT_EQ(c.deco[13], QV_DECO_NDL);
}

TEST_F(MaresNemoParserTest, FreediveSeriesWithoutProfiles)
{
    const mares::NemoDive series = mares::nemo_logbook(0)[0];
    ASSERT_EQ(create(mares::encode_nemo(series, 0), 0), QV_STATUS_SUCCESS);
    qv_divemode_t mode = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_FREEDIVE);
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 38u + 61 + 47);
    qv_gasmix_t mix;
    // A freedive series has no gas mixes, so the field is unsupported.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_UNSUPPORTED);
    Collected c;
    ASSERT_EQ(qv_parser_samples_foreach(parser, gather, &c), QV_STATUS_SUCCESS);
    // Each entry yields a surface point after its surface time and its maximum depth at the end of
    // its breath-hold: 9.6 m at 38 s, then 125 s at the surface to 163 s, 61 s down to 224 s at
    // 18.4 m, 140 s up to 364 s, and 47 s to 411 s at 13.1 m.
    EXPECT_EQ(c.times, (std::vector<uint32_t>{0, 38000, 163000, 224000, 364000, 411000}));
    EXPECT_EQ(c.depths, (std::vector<double>{0.0, 9.6, 0.0, 18.4, 0.0, 13.1}));
}

TEST_F(MaresNemoParserTest, FreediveSeriesWithProfiles)
{
    for (unsigned int model : {0u, 18u}) {
        const mares::NemoDive series = mares::nemo_logbook(model)[2];
        Bytes record = mares::encode_nemo(series, model);
        const Bytes sessions = mares::encode_sessions(series);
        record.insert(record.end(), sessions.begin(), sessions.end());
        ASSERT_EQ(create(record, model), QV_STATUS_SUCCESS);
        Collected c;
        ASSERT_EQ(qv_parser_samples_foreach(parser, gather, &c), QV_STATUS_SUCCESS) << model;
        // The 3 counts one surface point opening each entry. Each profile value then becomes a
        // point of its own.
        size_t points = 3;
        for (const mares::NemoApnea &a : series.apneas)
            points += a.profile.size();
        EXPECT_EQ(c.times.size(), points);
        EXPECT_TRUE(std::is_sorted(c.times.begin(), c.times.end()));
        // Each entry's last value lands on the entry's end.
        const mares::NemoApnea &first = series.apneas[0];
        // Index profile.size() is the first entry's last value, because index 0 is its surface
        // point. It must land at the entry's surface time plus breath-hold time.
        EXPECT_EQ(c.times[first.profile.size()], (first.surftime + first.divetime) * 1000);
    }
}

TEST_F(MaresNemoParserTest, ApneistProfileOfTheWrongLength)
{
    mares::NemoDive series;
    series.mode = 2;
    series.maxdepth = 50;
    // One entry with 11 depth values, a count that does not fit the entry's other fields.
    series.apneas = {{50, 12, 0, std::vector<unsigned int>(11, 30)}};
    Bytes record = mares::encode_nemo(series, 18);
    const Bytes sessions = mares::encode_sessions(series);
    record.insert(record.end(), sessions.begin(), sessions.end());
    ASSERT_EQ(create(record, 18), QV_STATUS_SUCCESS);
    Collected c;
    EXPECT_EQ(qv_parser_samples_foreach(parser, gather, &c), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected number of samples."));

    // A profile without its closing zero is refused the same way.
    record.resize(record.size() - 2);
    ASSERT_EQ(create(record, 18), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_parser_samples_foreach(parser, gather, &c), QV_STATUS_DATAFORMAT);
}

TEST_F(MaresNemoParserTest, NemoAirTanks)
{
    mares::NemoDive dive = mares::nemo_logbook(4)[1];
    // Guards the logbook data: this dive's extra is 12, the volume expected below.
    ASSERT_EQ(dive.extra, 12u);
    ASSERT_EQ(create(mares::encode_nemo(dive, 4), 4), QV_STATUS_SUCCESS);
    qv_tank_t tank = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_SUCCESS);
    EXPECT_EQ(tank.type, QV_TANKVOLUME_METRIC);
    EXPECT_DOUBLE_EQ(tank.volume, 12.0);
    EXPECT_DOUBLE_EQ(tank.beginpressure, 200.0);
    EXPECT_DOUBLE_EQ(tank.endpressure, 80.0);
    Collected c;
    ASSERT_EQ(qv_parser_samples_foreach(parser, gather, &c), QV_STATUS_SUCCESS);
    ASSERT_EQ(c.pressures.size(), 10u); // every third of 30 samples
    // The first reported pressure is 197, 3 bar below the 200 bar begin pressure, and each later
    // report is 3 bar lower.
    EXPECT_DOUBLE_EQ(c.pressures[0], 200.0 - 3);
    EXPECT_DOUBLE_EQ(c.pressures[1], 200.0 - 6);

    // The same imperial case as before: 3000 psi is about 206.8 bar, and 80 cubic feet at that
    // pressure is about 11.1 litres.
    dive.workpressure = 3000;
    dive.volume = 80;
    ASSERT_EQ(create(mares::encode_nemo(dive, 4), 4), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_SUCCESS);
    EXPECT_EQ(tank.type, QV_TANKVOLUME_IMPERIAL);
    EXPECT_NEAR(tank.volume, 11.1, 0.05);
    EXPECT_NEAR(tank.workpressure, 206.8, 0.05);

    // With no working pressure the imperial volume cannot be converted, so the tank is refused.
    dive.workpressure = 0;
    ASSERT_EQ(create(mares::encode_nemo(dive, 4), 4), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_DATAFORMAT);
}

TEST_F(MaresNemoParserTest, PuckAirPressures)
{
    const mares::NemoDive dive = mares::nemo_logbook(19)[1];
    ASSERT_EQ(create(mares::encode_nemo(dive, 19), 19), QV_STATUS_SUCCESS);
    qv_tank_t tank = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_SUCCESS);
    // The Puck stores pressures but no volume, so the tank has no volume type. A pressure comes
    // with every sample, taken from its extra value.
    EXPECT_EQ(tank.type, QV_TANKVOLUME_NONE);
    EXPECT_DOUBLE_EQ(tank.beginpressure, 200.0);
    EXPECT_DOUBLE_EQ(tank.endpressure, 60.0);
    Collected c;
    ASSERT_EQ(qv_parser_samples_foreach(parser, gather, &c), QV_STATUS_SUCCESS);
    ASSERT_EQ(c.pressures.size(), dive.samples.size());
    EXPECT_DOUBLE_EQ(c.pressures[5], dive.samples[5].extra);
}

TEST_F(MaresNemoParserTest, BadRecordsAreRefusedAtCreation)
{
    const Bytes good = mares::encode_nemo(mares::nemo_logbook(0)[1], 0);
    Bytes longer = good;
    qvsim::bytes::put16_le(longer, 0, static_cast<unsigned int>(good.size() + 1));
    longer.push_back(0);
    // An empty record, the first 4 bytes, one byte short, and one byte longer with its length word
    // raised to match. All are refused at creation.
    const std::vector<Bytes> bad = {Bytes{}, Bytes(good.begin(), good.begin() + 4),
                                    Bytes(good.begin(), good.end() - 1), longer};
    for (const Bytes &data : bad)
        EXPECT_EQ(create(data, 0), QV_STATUS_DATAFORMAT) << data.size();
    // A refused creation leaves the parser pointer null.
    EXPECT_EQ(parser, nullptr);
}

} // namespace
