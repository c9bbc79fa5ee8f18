// The Oceans S1 backend and parser against the simulated device on the
// virtual clock over Bluetooth Low Energy packets: the command lines and
// their answers, the XMODEM-CRC transfers, the dive list, the download
// newest first, the clock, and the decoding of the text logs.
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/oceans/oceans_s1.h"
#include "backends/oceans/oceans_s1_parser.h"

#include "sim/core/sim.h"
#include "sim/oceans/oceans_s1.h"
#include "sim/oceans/oceans_s1_dives.h"

#include "dive_download.h"
#include "log_capture.h"
#include "simulated_device_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::OceansS1;
namespace s1 = qvsim::s1;

Bytes bytes_of(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes be64(int64_t value)
{
    Bytes out(8);
    for (int i = 0; i < 8; ++i)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (56 - 8 * i));
    return out;
}

// Answers each command line with the next of its scripted answers.
class Scripted : public qvsim::Device {
public:
    explicit Scripted(std::vector<std::string> answers) : answers_(std::move(answers)) {}
    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override
    {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] != '\n' || next_ >= answers_.size())
                continue;
            const std::string &answer = answers_[next_++];
            link.send(reinterpret_cast<const uint8_t *>(answer.data()), answer.size());
        }
    }

private:
    std::vector<std::string> answers_;
    size_t next_ = 0;
};

// The simulator is any device: the S1's simulator or a scripted peer.
class OceansS1Test : public qvtest::SimulatedDeviceTest<qvsim::Device> {
protected:
    void start(std::unique_ptr<qvsim::Device> simulated)
    {
        open_tapped(std::move(simulated), oceans_s1_device_open, QV_TRANSPORT_BLE);
    }

    Sim &start_sim(std::unique_ptr<Sim> s1sim = std::make_unique<Sim>())
    {
        Sim &ref = *s1sim;
        start(std::move(s1sim));
        return ref;
    }

    bool logged_starting(const std::string &prefix) const
    {
        for (const auto &line : logged)
            if (line.message.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};

TEST_F(OceansS1Test, OpenSetsTheTimeoutAndSendsNothing)
{
    start_sim();
    EXPECT_EQ(qvsim_memstream_timeout(stream), 4000);
    EXPECT_TRUE(tap->written.empty());
    EXPECT_EQ(oceans_s1_device_open(nullptr, context, stream), QV_STATUS_INVALIDARGS);
}

TEST_F(OceansS1Test, DownloadsTheLogbookNewestFirst)
{
    Sim &s1sim = start_sim();
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);

    const std::vector<s1::Dive> logbook = s1::builtin_logbook();
    ASSERT_EQ(download.dives.size(), logbook.size());
    for (size_t i = 0; i < logbook.size(); ++i) {
        const s1::Dive &dive = logbook[logbook.size() - 1 - i];
        EXPECT_EQ(download.dives[i], bytes_of(s1::encode_log(dive))) << i;
        EXPECT_EQ(download.fingerprints[i], be64(dive.start)) << i;
    }
    EXPECT_EQ(s1sim.commands(), (std::vector<std::string>{"version", "dllist", "dlget 3 4", "dlget 2 3", "dlget 1 2"}));
    // Every block and every end of a transfer was acknowledged.
    size_t blocks = Sim::blocks(s1::encode_list(logbook)).size() + 1;
    for (const s1::Dive &dive : logbook)
        blocks += Sim::blocks(s1::encode_log(dive)).size() + 1;
    EXPECT_EQ(s1sim.acks(), blocks);
    EXPECT_GT(blocks, 10u); // the logs span several blocks each

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].firmware, 0x10004u); // "1.4 5a17"
    EXPECT_EQ(devinfo[0].serial, 0u);
    ASSERT_EQ(progress.size(), 5u);
    EXPECT_EQ(progress[0].maximum, 0xFFFFFFFFu);
    for (unsigned int i = 1; i < 5; ++i) {
        EXPECT_EQ(progress[i].current, i);
        EXPECT_EQ(progress[i].maximum, 4u);
    }
    EXPECT_TRUE(logged.empty());
}

TEST_F(OceansS1Test, ListOrderDoesNotMatterAndTheFingerprintStopsOlderDives)
{
    std::vector<s1::Dive> logbook = s1::builtin_logbook();
    const std::vector<s1::Dive> shuffled = {logbook[2], logbook[0], logbook[1]};
    Sim &s1sim = start_sim(std::make_unique<Sim>(shuffled));

    Download all;
    ASSERT_EQ(qv_device_foreach(device, collect, &all), QV_STATUS_SUCCESS);
    EXPECT_EQ(s1sim.requested(), (std::vector<unsigned int>{3, 2, 1}));

    const Bytes fingerprint = be64(logbook[1].start);
    ASSERT_EQ(qv_device_set_fingerprint(device, fingerprint.data(), 8), QV_STATUS_SUCCESS);
    Download newer;
    ASSERT_EQ(qv_device_foreach(device, collect, &newer), QV_STATUS_SUCCESS);
    ASSERT_EQ(newer.dives.size(), 1u);
    EXPECT_EQ(newer.fingerprints[0], be64(logbook[2].start));

    EXPECT_EQ(qv_device_set_fingerprint(device, fingerprint.data(), 4), QV_STATUS_INVALIDARGS);
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    EXPECT_EQ(again.dives.size(), 3u);
}

TEST_F(OceansS1Test, ListLinesAreWeighedOneByOne)
{
    // Dive 7 has no "enddive" (dropped), a stray "enddive" and an unknown
    // line are only warnings, a "continue" is ignored.
    const std::string list = "divelog v1,10s/sample\n"
                             "dive 7,0,21,1000\n"
                             "dive 5,0,21,2000\n"
                             "continue 100,20\n"
                             "enddive 900,600\n"
                             "enddive 900,600\n"
                             "battery 80\n"
                             "dive 9,0,21,3000\n";
    Sim &s1sim = start_sim(std::make_unique<Sim>(list, std::map<unsigned int, std::string>{
                                                         {5, "divelog v1,10s/sample\nendlog\n"}}));
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(s1sim.requested(), (std::vector<unsigned int>{5}));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Skipping dive without 'enddive' line."));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unexpected line 'enddive 900,600'."));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unexpected line 'battery 80'."));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Skipping dive without 'enddive' line."));
}

TEST_F(OceansS1Test, TransferKeepsOneLineEndOfThePadding)
{
    // Dive 2 fills its block exactly (no padding) and ends in text after a
    // line end: that text is data and stays.
    const std::string unpadded = std::string(503, ' ') + "endlog\r\nX";
    ASSERT_EQ(unpadded.size(), 512u);
    const std::map<unsigned int, std::string> logs = {
        {1, "divelog v1,10s/sample\ndive 1,0,21,100\nenddive 0,0\nendlog\n\n\n"},
        {2, unpadded},
    };
    start_sim(std::make_unique<Sim>("dive 1,0,21,100\nenddive 0,0\ndive 2,0,21,200\nenddive 0,0\n", logs));
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 2u);
    EXPECT_EQ(download.dives[0], bytes_of(unpadded));
    EXPECT_EQ(download.dives[1], bytes_of("divelog v1,10s/sample\ndive 1,0,21,100\nenddive 0,0\nendlog\n"));
}

TEST_F(OceansS1Test, SequenceNumbersWrapAroundInLongTransfers)
{
    // Over 256 blocks: sequence 255 is followed by 0.
    s1::Dive dive;
    dive.number = 1;
    dive.start = 1767261600;
    for (unsigned int i = 0; i < 14000; ++i)
        dive.entries.push_back({1000 + i % 7, 12, 0, 0});
    const std::string log = s1::encode_log(dive);
    ASSERT_GT(Sim::blocks(log).size(), 256u);
    start_sim(std::make_unique<Sim>(std::vector<s1::Dive>{dive}));
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], bytes_of(log));
}

struct FaultCase {
    const char *name;
    Sim::FaultPlan plan;
    qv_status_t status;
    const char *message; // logged, or its beginning
    size_t kept;         // dives delivered before the failure
};

class OceansS1FaultTest : public OceansS1Test, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(OceansS1FaultTest, FailsWithItsStatusAndKeepsWhatCameBefore)
{
    const FaultCase &param = GetParam();
    Sim &s1sim = start_sim();
    s1sim.inject(param.plan);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), param.status);
    EXPECT_TRUE(logged_starting(param.message)) << param.message;
    EXPECT_EQ(download.dives.size(), param.kept);
    // No request is ever repeated.
    const std::vector<std::string> &commands = s1sim.commands();
    for (size_t i = 1; i < commands.size(); ++i)
        EXPECT_NE(commands[i], commands[i - 1]);
}

using F = Sim::Fault;
INSTANTIATE_TEST_SUITE_P(
    Faults, OceansS1FaultTest,
    ::testing::Values(
        FaultCase{"BlockCrc", {F::bad_crc, Sim::DLGET, 1, 2}, QV_STATUS_PROTOCOL, "Unexpected answer checksum (", 1},
        FaultCase{"ListBlockCrc", {F::bad_crc, Sim::DLLIST, 0, 1}, QV_STATUS_PROTOCOL, "Unexpected answer checksum (",
                  0},
        FaultCase{"Sequence", {F::wrong_sequence, Sim::DLGET, 0, 1}, QV_STATUS_PROTOCOL, "Unexpected packet header.",
                  0},
        FaultCase{"LaterSequence", {F::wrong_sequence, Sim::DLGET, 2, 3}, QV_STATUS_PROTOCOL,
                  "Unexpected packet header.", 2},
        FaultCase{"MalformedListLine", {F::malformed_line, Sim::DLLIST, 0, 1}, QV_STATUS_DATAFORMAT,
                  "Failed to parse the line 'dive 1;0,21,1767261600'.", 0},
        FaultCase{"SilentVersion", {F::silence, Sim::VERSION, 0, 1}, QV_STATUS_TIMEOUT,
                  "Failed to receive the response.", 0},
        FaultCase{"SilentDive", {F::silence, Sim::DLGET, 1, 1}, QV_STATUS_TIMEOUT, "Failed to download the dive.", 1},
        FaultCase{"VersionWithExtraText", {F::extra_text, Sim::VERSION, 0, 1}, QV_STATUS_PROTOCOL,
                  "Failed to parse the version response.", 0}),
    [](const ::testing::TestParamInfo<FaultCase> &param_info) { return std::string(param_info.param.name); });

TEST_F(OceansS1Test, BlockFailingItsCrcIsAcknowledgedNeverAskedAgain)
{
    Sim &s1sim = start_sim();
    s1sim.inject({F::bad_crc, Sim::DLGET, 0, 1});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(download.dives.empty());
    // The host sent 'C' and nothing after the bad block: no NAK, no retry.
    ASSERT_FALSE(tap->written.empty());
    EXPECT_EQ(tap->written.back(), 0x43);
    EXPECT_EQ(s1sim.requested(), (std::vector<unsigned int>{3}));
}

TEST_F(OceansS1Test, ExtraTextAfterXmrIsOnlyAWarning)
{
    Sim &s1sim = start_sim();
    s1sim.inject({F::extra_text, Sim::DLLIST, 0, 1});
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 3u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Packet contains extra data (' 512')."));
}

TEST_F(OceansS1Test, AnswersOfTheWrongKindAreProtocolErrors)
{
    struct Case {
        std::vector<std::string> answers;
        const char *message;
    };
    const Case cases[] = {
        // A list announced as a plain answer: no stale data may pass for it.
        {{"version>ok 1.4 5a17\r\n", "dllist>ok\r\n"}, "Received unexpected packet data ('dllist>ok')."},
        {{"version>ok 1.4 5a17\r\n", "dlget>xmr\r\n"}, "Received unexpected packet data ('dlget>xmr')."},
        {{"versio>ok 1.4\r\n"}, "Received unexpected packet data ('versio>ok 1.4')."},
        {{"version>err\r\n"}, "Received unexpected packet data ('version>err')."},
        {{"version>ok 1.4\r\n"}, "Failed to parse the version response."},
        {{"version>ok " + std::string(300, '1') + "\r\n"}, "Failed to receive the response."},
    };
    for (const Case &c : cases) {
        TearDown();
        logged.clear();
        device = nullptr;
        stream = nullptr;
        SetUp();
        start(std::make_unique<Scripted>(c.answers));
        Download download;
        EXPECT_NE(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS) << c.message;
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message)) << c.message;
        EXPECT_TRUE(download.dives.empty());
    }
}

TEST_F(OceansS1Test, TimesyncSendsUtcSecondsIgnoringTheZone)
{
    Sim &s1sim = start_sim();
    qv_datetime_t datetime = {2026, 3, 14, 15, 9, 26, 3600};
    ASSERT_EQ(qv_device_timesync(device, &datetime), QV_STATUS_SUCCESS);
    ASSERT_EQ(s1sim.clocks().size(), 1u);
    EXPECT_EQ(s1sim.clocks()[0], 1773500966); // 2026-03-14 15:09:26 UTC
    EXPECT_EQ(s1sim.commands().back(), "utc 1773500966");

    qv_datetime_t before = {1969, 12, 31, 23, 59, 59, QV_TIMEZONE_NONE};
    EXPECT_EQ(qv_device_timesync(device, &before), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message("Invalid date/time value specified."));

    s1sim.inject({F::extra_text, Sim::UTC, 1, 1});
    EXPECT_EQ(qv_device_timesync(device, &datetime), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Unexpected packet length (1)."));
    EXPECT_TRUE(logged_message("Failed to set the date/time."));
}

TEST_F(OceansS1Test, CancelStopsBeforeTheNextCommand)
{
    Sim &s1sim = start_sim();
    int dives = 0;
    cancel = [&] { return dives >= 1; };
    auto count = [](const unsigned char *, unsigned int, const unsigned char *, unsigned int, void *userdata) {
        ++*static_cast<int *>(userdata);
        return 1;
    };
    EXPECT_EQ(qv_device_foreach(device, count, &dives), QV_STATUS_CANCELLED);
    EXPECT_EQ(dives, 1);
    EXPECT_EQ(s1sim.requested(), (std::vector<unsigned int>{3}));
}

// ---------------------------------------------------------------------------
// The parser

struct Samples {
    std::vector<uint32_t> times;
    std::vector<double> depths;
    std::vector<double> temperatures;
    std::vector<uint32_t> deco;
};

void on_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *samples = static_cast<Samples *>(userdata);
    switch (type) {
    case QV_SAMPLE_TIME:
        samples->times.push_back(value->time);
        break;
    case QV_SAMPLE_DEPTH:
        samples->depths.push_back(value->depth);
        break;
    case QV_SAMPLE_TEMPERATURE:
        samples->temperatures.push_back(value->temperature);
        break;
    case QV_SAMPLE_DECO:
        samples->deco.push_back(value->deco.type);
        EXPECT_EQ(value->deco.time, 0u);
        EXPECT_EQ(value->deco.tts, 0u);
        break;
    default:
        ADD_FAILURE() << "unexpected sample type " << type;
    }
}

class OceansS1ParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    void create(const std::string &text)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(oceans_s1_parser_create(&parser, context, reinterpret_cast<const unsigned char *>(text.data()),
                                          text.size()),
                  QV_STATUS_SUCCESS);
    }

    qv_parser_t *parser = nullptr;
};

TEST_F(OceansS1ParserTest, DecodesTheBuiltInDives)
{
    for (const s1::Dive &dive : s1::builtin_logbook()) {
        SCOPED_TRACE(dive.number);
        create(s1::encode_log(dive));
        qv_datetime_t datetime{};
        ASSERT_EQ(qv_parser_get_datetime(parser, &datetime), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_datetime_mktime(&datetime), dive.start);
        EXPECT_EQ(datetime.timezone, QV_TIMEZONE_NONE);

        unsigned int divetime = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        EXPECT_EQ(divetime, s1::dive_time(dive));
        double maxdepth = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
        EXPECT_DOUBLE_EQ(maxdepth, s1::max_depth(dive) / 100.0);

        qv_divemode_t mode = 99;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
        unsigned int ngases = 99;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &ngases), QV_STATUS_SUCCESS);
        if (dive.mode == 0) {
            EXPECT_EQ(mode, QV_DIVEMODE_OC);
            EXPECT_EQ(ngases, 1u);
            qv_gasmix_t gasmix{};
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &gasmix), QV_STATUS_SUCCESS);
            EXPECT_DOUBLE_EQ(gasmix.oxygen, dive.oxygen / 100.0);
            EXPECT_DOUBLE_EQ(gasmix.helium, 0.0);
            EXPECT_DOUBLE_EQ(gasmix.nitrogen, 1.0 - dive.oxygen / 100.0);
            EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 1, &gasmix), QV_STATUS_INVALIDARGS);
        } else {
            EXPECT_EQ(mode, QV_DIVEMODE_FREEDIVE);
            EXPECT_EQ(ngases, 0u);
        }
        double unused = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &unused), QV_STATUS_UNSUPPORTED);

        Samples samples;
        ASSERT_EQ(qv_parser_samples_foreach(parser, on_sample, &samples), QV_STATUS_SUCCESS);
        ASSERT_FALSE(samples.times.empty());
        EXPECT_EQ(samples.times.back(), s1::dive_time(dive) * 1000);
        EXPECT_EQ(samples.times.size(), samples.depths.size());
        for (size_t i = 1; i < samples.times.size(); ++i)
            EXPECT_EQ(samples.times[i] - samples.times[i - 1], dive.interval * 1000);
    }
}

TEST_F(OceansS1ParserTest, SamplesCarryDepthTemperatureAndStops)
{
    create("divelog v1,10s/sample\n"
           "  dive 4,0,32,1767261600\r\n"
           "\n"
           "120,-2,0\n"
           "600,5,32\n"
           "500,5,96\n"
           "300,6,64\n"
           "continue 250,35\n"
           "enddive 600,80\n"
           "endlog\n");
    Samples samples;
    ASSERT_EQ(qv_parser_samples_foreach(parser, on_sample, &samples), QV_STATUS_SUCCESS);
    // Four samples, then three at the surface and one at 2.5 m, 10 s apart.
    EXPECT_EQ(samples.times, (std::vector<uint32_t>{10000, 20000, 30000, 40000, 50000, 60000, 70000, 80000}));
    EXPECT_EQ(samples.depths, (std::vector<double>{1.2, 6.0, 5.0, 3.0, 0.0, 0.0, 0.0, 2.5}));
    EXPECT_EQ(samples.temperatures, (std::vector<double>{-2, 5, 5, 6}));
    // Bit 5 wins over bit 6.
    EXPECT_EQ(samples.deco, (std::vector<uint32_t>{QV_DECO_NDL, QV_DECO_DECOSTOP, QV_DECO_DECOSTOP,
                                                   QV_DECO_SAFETYSTOP}));
    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 80u);
}

TEST_F(OceansS1ParserTest, AFailingWalkReachesEveryCaller)
{
    struct Case {
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"divelog v1,10s/sample\ndive 1,0,21,100\n120;20,0\nenddive 120,10\n", "Failed to parse the line '120;20,0'."},
        {"divelog v1,0s/sample\ndive 1,0,21,100\n", "Invalid sample interval (0)."},
        {"divelog v2,10s/sample\n", "Failed to parse the line 'divelog v2,10s/sample'."},
        {"dive 4294967296,0,21,100\n", "Failed to parse the line 'dive 4294967296,0,21,100'."},
        {"dive 1,0,21,100\n-5,20,0\n", "Failed to parse the line '-5,20,0'."},
        {"dive 1,0,21,100\ncontinue 100\n", "Failed to parse the line 'continue 100'."},
        {"dive 1,0,21,100\nenddive 100,10,3\n", "Failed to parse the line 'enddive 100,10,3'."},
        {"dive 1,0,21,100\nendlog now\n", "Failed to parse the line 'endlog now'."},
        // A pause or samples that would run the log past a day.
        {"divelog v1,1s/sample\ndive 1,0,21,100\ncontinue 100,4294967295\n", "Sample time out of range."},
        {"divelog v1,1s/sample\ndive 1,0,21,100\ncontinue 100,86399\n5,1,0\n", "Sample time out of range."},
        {"divelog v1,86400s/sample\ndive 1,0,21,100\n5,1,0\n5,1,0\n", "Sample time out of range."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        create(c.text);
        logged.clear();
        qv_datetime_t datetime = {1, 2, 3, 4, 5, 6, 7};
        EXPECT_EQ(qv_parser_get_datetime(parser, &datetime), QV_STATUS_DATAFORMAT);
        unsigned int divetime = 12345;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
        EXPECT_EQ(divetime, 12345u); // nothing written
        qv_divemode_t mode = 99;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_DATAFORMAT);
        Samples samples;
        EXPECT_EQ(qv_parser_samples_foreach(parser, on_sample, &samples), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
    }
}

TEST_F(OceansS1ParserTest, ADayOfSamplesIsTheLongestLog)
{
    create("divelog v1,1s/sample\ndive 1,1,21,100\ncontinue 100,86398\n5,1,0\n");
    Samples samples;
    ASSERT_EQ(qv_parser_samples_foreach(parser, on_sample, &samples), QV_STATUS_SUCCESS);
    ASSERT_EQ(samples.times.size(), 86400u);
    EXPECT_EQ(samples.times.back(), 86400u * 1000);
}

TEST_F(OceansS1ParserTest, UnknownDiveModeAndEmptyLog)
{
    create("dive 1,2,21,100\nenddive 100,10\n");
    qv_divemode_t mode = 99;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_DATAFORMAT);
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 10u);

    // An empty log reads as nothing: no samples, a dive at the epoch.
    create("");
    Samples samples;
    EXPECT_EQ(qv_parser_samples_foreach(parser, on_sample, &samples), QV_STATUS_SUCCESS);
    EXPECT_TRUE(samples.times.empty());
    qv_datetime_t datetime{};
    ASSERT_EQ(qv_parser_get_datetime(parser, &datetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(datetime.year, 1970);
    EXPECT_EQ(oceans_s1_parser_create(nullptr, context, nullptr, 0), QV_STATUS_INVALIDARGS);
}

} // namespace
