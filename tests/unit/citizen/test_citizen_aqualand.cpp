// The Citizen Hyper Aqualand: the packet transfer against the simulated
// watch on the virtual clock, and the parser of its BCD record on the
// simulator's dives and hand-made profiles.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/citizen/citizen_aqualand.h"
#include "backends/citizen/citizen_aqualand_parser.h"

#include "sim/citizen/citizen_aqualand.h"
#include "sim/citizen/citizen_aqualand_dives.h"
#include "sim/core/sim.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::CitizenAqualand;
namespace aqualand = qvsim::aqualand;

// Fixture holding the simulated watch, the in-memory stream driven by the virtual clock, and the
// device opened on that stream.
class CitizenAqualandTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        // The device is closed before the stream it was opened on.
        qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // Fault plans are injected before the stream and device are opened, so they already apply to
    // the exchanges made during the open.
    void start(Bytes record, std::vector<Sim::FaultPlan> plans = {})
    {
        sim = std::make_unique<Sim>(std::move(record));
        sim->set_strict(true);
        for (const Sim::FaultPlan &plan : plans)
            sim->inject(plan);
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
        ASSERT_EQ(citizen_aqualand_device_open(&device, context, stream), QV_STATUS_SUCCESS);
        // Passes this, so on_cancel can reach the fixture's cancel function. The device must exist
        // first, so this comes after the open.
        qv_device_set_cancel(device, on_cancel, this);
    }

    // Lets one test run several cases. The pointers are nulled after TearDown so that the final
    // TearDown at the end of the test does not close the same handles a second time.
    void restart()
    {
        TearDown();
        device = nullptr;
        stream = nullptr;
        SetUp();
    }

    // Returns 1 only when a cancel function is set and it returns true. An empty std::function
    // yields 0, so a test that sets nothing never cancels.
    static int on_cancel(void *userdata)
    {
        auto *self = static_cast<CitizenAqualandTest *>(userdata);
        return self->cancel && self->cancel() ? 1 : 0;
    }

    // Virtual time shared with the simulated stream. Tests read clock.now() to check the pauses
    // without waiting in real time.
    qvsim::Clock clock;
    std::unique_ptr<Sim> sim;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::function<bool()> cancel;
};

// Opening must set 4800 baud, 8N1 with no flow control, and a 1000 ms timeout, and it must also
// advance the virtual clock by at least 300.
TEST_F(CitizenAqualandTest, OpenConfiguresTheLine)
{
    start(aqualand::encode(aqualand::builtin_dive()));
    EXPECT_EQ(qv_device_get_type(device), QV_FAMILY_CITIZEN_AQUALAND);
    qvsim::Link *link = qvsim_memstream_link(stream);
    const qvsim::LineSettings settings = link->settings();
    EXPECT_EQ(settings.baudrate, 4800u);
    EXPECT_EQ(settings.databits, 8u);
    EXPECT_EQ(settings.parity, QV_PARITY_NONE);
    EXPECT_EQ(settings.stopbits, QV_STOPBITS_ONE);
    EXPECT_EQ(settings.flowcontrol, QV_FLOWCONTROL_NONE);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 1000);
    EXPECT_GE(clock.now(), 300u);
}

TEST_F(CitizenAqualandTest, DumpReadsPacketsUpToTheOneEndingInFF)
{
    // Three packets: the last one ends with FF.
    Bytes record(96, 0x00);
    // Byte 95 is the last byte of the third 32-byte packet. The two earlier packets end in 00, so
    // the transfer has to continue up to this one.
    record[95] = 0xFF;
    start(record);

    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    // The dump must hold exactly the record, with nothing added for the fourth, unanswered
    // request.
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)), record);
    qv_buffer_free(buffer);
    EXPECT_EQ(sim->packets_sent(), 3u);
    // One request for each packet, and one after the last (unanswered).
    EXPECT_EQ(sim->requests(), 4u);
    // The wake-up pause, and DTR dropped at the end.
    EXPECT_GE(clock.now(), 1500u);
    // After a successful transfer DTR is low, unlike the failed exchanges in the fault test, where
    // it stays raised.
    EXPECT_FALSE(qvsim_memstream_link(stream)->lines().dtr);
}

TEST_F(CitizenAqualandTest, DownloadDeliversTheOneDiveWithItsFingerprint)
{
    const Bytes record = aqualand::encode(aqualand::builtin_dive());
    start(record);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], record);
    // The fingerprint is the eight bytes at offsets 5 through 12 of the record.
    EXPECT_EQ(download.fingerprints[0], Bytes(record.begin() + 5, record.begin() + 13));

    // The same dive again is not delivered; the download still succeeds.
    ASSERT_EQ(qv_device_set_fingerprint(device, download.fingerprints[0].data(), 8), QV_STATUS_SUCCESS);
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    EXPECT_TRUE(again.dives.empty());

    // An 8-byte fingerprint was accepted above, while this 6-byte one is refused.
    EXPECT_EQ(qv_device_set_fingerprint(device, download.fingerprints[0].data(), 6), QV_STATUS_INVALIDARGS);
}

TEST_F(CitizenAqualandTest, FaultsFailTheDownloadWithTheirMessage)
{
    struct Case {
        Sim::FaultPlan plan;
        qv_status_t status;
        const char *message;
    };
    const Case cases[] = {
        {{Sim::Fault::silence, 0}, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
        {{Sim::Fault::short_packet, 2}, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
        {{Sim::Fault::endless, 0}, QV_STATUS_PROTOCOL, "No end of transfer marker found."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Closes the previous case's device and stream before a new simulator is built. On the
        // first pass it tears down a fixture that was never started.
        restart();
        start(aqualand::encode(aqualand::builtin_dive()), {c.plan});
        Download download;
        // Silence and a short packet both end in a timeout with the same message, while an endless
        // transfer ends as a protocol error.
        EXPECT_EQ(qv_device_foreach(device, collect, &download), c.status);
        EXPECT_TRUE(download.dives.empty());
        EXPECT_TRUE(logged_message(c.message));
        // DTR stays raised after a failed exchange.
        EXPECT_TRUE(qvsim_memstream_link(stream)->lines().dtr);
    }
}

TEST_F(CitizenAqualandTest, AOnePacketRecordIsDeliveredAndACancelStops)
{
    Bytes record(32, 0x00);
    // Byte 6 lies inside the fingerprint bytes 5 through 12, so this dive's fingerprint is not all
    // zero.
    record[6] = 0x12;
    record[31] = 0xFF;
    start(record);
    Download download;
    // One packet is a whole header: it is delivered.
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 1u);

    restart();
    start(aqualand::encode(aqualand::builtin_dive()));
    // Cancels once the simulator has sent two packets, so the transfer stops partway through the
    // built-in dive. The download object still holds the dive from the first half and is not
    // checked again.
    cancel = [this] { return sim->packets_sent() >= 2; };
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
}

// ---------------------------------------------------------------------------
// Parser

struct Sample {
    qv_sample_type_t type;
    qv_sample_value_t value;
};

void on_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    // userdata must be the fixture's vector of Sample. The value is copied when it is pushed.
    static_cast<std::vector<Sample> *>(userdata)->push_back({type, *value});
}

class CitizenAqualandParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    // Lets one test parse several records. The old parser is destroyed and nulled first, so a
    // failing ASSERT leaves nothing for TearDown to destroy twice.
    void create(const Bytes &data)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        samples.clear();
        ASSERT_EQ(citizen_aqualand_parser_create(&parser, context, data.data(), data.size()), QV_STATUS_SUCCESS);
    }

    qv_status_t walk() { return qv_parser_samples_foreach(parser, on_sample, &samples); }

    // Depth values only, in the order they were delivered. Time and temperature samples are
    // skipped.
    std::vector<double> depths() const
    {
        std::vector<double> result;
        for (const Sample &s : samples) {
            if (s.type == QV_SAMPLE_DEPTH)
                result.push_back(s.value.depth);
        }
        return result;
    }

    qv_parser_t *parser = nullptr;
    std::vector<Sample> samples;
};

// A metric header followed by the profile bytes.
Bytes record(std::initializer_list<uint8_t> profile, uint8_t units = 0x00)
{
    // A 32-byte all-zero header, with units in byte 4, followed by the profile bytes as given.
    Bytes data(32, 0x00);
    data[4] = units;
    data.insert(data.end(), profile);
    return data;
}

TEST_F(CitizenAqualandParserTest, DecodesTheHeader)
{
    const aqualand::Dive dive = aqualand::builtin_dive();
    create(aqualand::encode(dive));

    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2012);
    EXPECT_EQ(dt.month, 8);
    EXPECT_EQ(dt.day, 19);
    EXPECT_EQ(dt.hour, 10);
    EXPECT_EQ(dt.minute, 42);
    EXPECT_EQ(dt.second, 17);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

    unsigned int divetime = 0, count = 7;
    double maxdepth = 0;
    qv_divemode_t mode = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    // The header stores minutes, and the parser reports seconds.
    EXPECT_EQ(divetime, dive.divetime * 60);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(maxdepth, 22.4);
    // count starts at 7, so a call that succeeded without writing would fail this check. The
    // record reports zero gas mixes.
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_GAUGE);
    double temperature = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &temperature), QV_STATUS_UNSUPPORTED);

    // A dive time above 99 minutes uses the hundreds nibble.
    Bytes long_dive = record({0xEF, 0xFF});
    // Bytes 22 and 23 give 0x01 in the hundreds place and BCD 25, so 1 × 100 + 25 = 125 minutes,
    // or 7500 s.
    long_dive[22] = 0x01;
    long_dive[23] = 0x25;
    create(long_dive);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 125u * 60);
}

TEST_F(CitizenAqualandParserTest, ProfileValuesArePackedInTwelveBits)
{
    // The nibbles 1 2 3 | 1 2 0 give the values 123 and 120, that is 12.3 m and 12.0 m, followed
    // by the EF and FF markers. Each depth follows a time sample, spaced 5000 ms apart.
    create(record({0x12, 0x31, 0x20, 0xEF, 0xFF}));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    EXPECT_EQ(depths(), (std::vector<double>{12.3, 12.0}));
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0].type, QV_SAMPLE_TIME);
    EXPECT_EQ(samples[0].value.time, 5000u);
    EXPECT_EQ(samples[2].value.time, 10000u);

    // An odd number of values: the run ends in the middle of a byte.
    create(record({0x12, 0x30, 0xEF, 0xFF}));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    EXPECT_EQ(depths(), (std::vector<double>{12.3}));
}

TEST_F(CitizenAqualandParserTest, AMissingDepthIsTheMeanOfItsNeighbours)
{
    // 100, 999, 140.
    create(record({0x10, 0x09, 0x99, 0x14, 0x00, 0xEF, 0xFF}));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    EXPECT_EQ(depths(), (std::vector<double>{10.0, 12.0, 14.0}));

    // At the ends the missing neighbour counts as 0.
    create(record({0x99, 0x91, 0x00, 0xEF, 0xFF}));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    EXPECT_EQ(depths(), (std::vector<double>{5.0, 10.0}));
}

TEST_F(CitizenAqualandParserTest, TemperaturesComeEveryFiveMinutes)
{
    const aqualand::Dive dive = aqualand::builtin_dive();
    create(aqualand::encode(dive));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    std::vector<std::pair<uint32_t, double>> temperatures;
    uint32_t time = 0;
    for (const Sample &s : samples) {
        if (s.type == QV_SAMPLE_TIME)
            time = s.value.time;
        if (s.type == QV_SAMPLE_TEMPERATURE)
            temperatures.emplace_back(time, s.value.temperature);
    }
    ASSERT_EQ(depths().size(), dive.depths.size());
    // Value 0 is never delivered; values 1.. at 300 s, 600 s, ...
    const size_t expected = std::min(dive.temperatures.size() - 1, dive.depths.size() / 60);
    ASSERT_EQ(temperatures.size(), expected);
    for (size_t i = 0; i < temperatures.size(); ++i) {
        EXPECT_EQ(temperatures[i].first, (i + 1) * 300000u);
        EXPECT_DOUBLE_EQ(temperatures[i].second, dive.temperatures[i + 1] / 10.0);
    }
    // The expected value is the mean of the neighbours, so the built-in dive's sample 40 must hold
    // the missing-depth value.
    EXPECT_DOUBLE_EQ(depths()[40], (dive.depths[39] + dive.depths[41]) / 2 / 10.0);
}

TEST_F(CitizenAqualandParserTest, ImperialRecordsUseFeetAndFahrenheit)
{
    const aqualand::Dive dive = aqualand::imperial_dive();
    create(aqualand::encode(dive));
    double maxdepth = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
    // 66 ft × 0.3048 = 20.1168 m.
    EXPECT_DOUBLE_EQ(maxdepth, 66 * 0.3048);
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    const std::vector<double> d = depths();
    ASSERT_EQ(d.size(), dive.depths.size());
    EXPECT_DOUBLE_EQ(d[20], dive.depths[20] * 0.3048);
    bool found = false;
    for (const Sample &s : samples) {
        if (s.type == QV_SAMPLE_TEMPERATURE) {
            // Only the first temperature sample is checked: 75 °F becomes (75 − 32) × 5 / 9 ≈
            // 23.89 °C.
            EXPECT_DOUBLE_EQ(s.value.temperature, (75 - 32) * 5.0 / 9.0);
            found = true;
            break;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(CitizenAqualandParserTest, ProfilesWithoutTheirMarkersAreRefused)
{
    struct Case {
        const char *name;
        Bytes data;
    };
    const Case cases[] = {
        {"no EF", record({0x12, 0x31, 0x20})},
        {"no FF", record({0x12, 0x31, 0x20, 0xEF, 0x12, 0x30})},
        {"marker not on the byte boundary", record({0x12, 0x31, 0x2E, 0xFF})},
        {"empty profile", record({})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        create(c.data);
        // Cleared so that the message check only sees what this walk logged.
        logged.clear();
        EXPECT_EQ(walk(), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(logged_message("No end marker found."));
    }

    // One byte short of the 32-byte header. Creation still succeeds, and the error only appears at
    // the walk, the field and the datetime calls.
    create(Bytes(31, 0x00));
    EXPECT_EQ(walk(), QV_STATUS_DATAFORMAT);
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
    qv_datetime_t dt = {};
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
}

} // namespace
