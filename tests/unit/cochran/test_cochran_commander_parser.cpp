/*
 * Unit tests for the Cochran Commander parser. Each test builds a raw dive record in memory: a
 * zero-filled header sized by model, followed by profile bytes. It then creates a parser over that
 * record and checks the status codes, header fields, date and decoded sample stream. record_of
 * builds records, and the fixture's create replaces any earlier parser. samples collects every
 * callback into a vector through record, and values_of and of_type filter that vector by type for
 * the assertions. The fixture logs at debug level so tests can find warning and debug text with
 * logged_message.
 */
#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/parser.h>

#include "core/parser-private.h"
#include "backends/cochran/cochran_commander_parser.h"

#include "sim/cochran/cochran_commander_dives.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace cochran = qvsim::cochran;

// Metres per foot. Expected depths are written in feet and scaled by this, because the parser's
// depths are compared in metres.
constexpr double FEET = 0.3048;

// One callback's type plus a copy of its value union, kept so assertions can run after the walk
// has finished.
struct Sample {
    qv_sample_type_t type;
    qv_sample_value_t value;
};

// Sample callback for qv_parser_samples_foreach. userdata must point to a std::vector<Sample>, and
// value is dereferenced without a check.
void record(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    static_cast<std::vector<Sample> *>(userdata)->push_back({type, *value});
}

size_t header_size(unsigned int model)
{
    // Header length per model: 90 bytes for model 0, 256 for models 1 and 2, and 512 for the rest
    // (for example, model 4 gives 512). The profile starts right after it, so header offsets
    // written by tests stay below this, such as offset 407 in a model 3 record.
    return model == 0 ? 90 : model <= 2 ? 256 : 512;
}

// A header of the model with every field "not recorded", then profile.
Bytes record_of(unsigned int model, const Bytes &profile, bool closed = true)
{
    // All-zero header, so every field the tests do not set reads as its zero form.
    Bytes data(header_size(model), 0x00);
    if (model != 0) {
        // Four bytes at offset 128 (models 1 and 2) or 256 (models 3 to 5) are zeros for a closed
        // dive and 0xFF otherwise. Records built with closed = false trigger the incomplete-dive
        // handling seen in the unclosed tests.
        const size_t end = model <= 2 ? 128 : 256;
        const uint8_t fill = closed ? 0x00 : 0xFF;
        for (size_t i = 0; i < 4; i++)
            data[end + i] = fill;
    } else {
        // Model 0 has no such marker. Byte 72 holds the sample interval, and 20 here gives times
        // of 0, 20000 and 40000 ms in the TM test.
        data[72] = 20; // seconds per sample
    }
    // The profile is appended directly after the header, with nothing in between.
    data.insert(data.end(), profile.begin(), profile.end());
    return data;
}

class CochranParserTest : public qvtest::LoggedContextTest {
protected:
    // Debug level is needed so debug lines such as "Used corrupt dive breakout" are captured for
    // the assertions.
    CochranParserTest() : LoggedContextTest(QV_LOGLEVEL_DEBUG) {}

    void TearDown() override
    {
        // Destroys whichever parser the last create left behind before the logging base class
        // tears down.
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    void create(unsigned int model, const Bytes &data)
    {
        // The previous parser is destroyed first so one test can call create several times. The
        // pointer is then cleared so a failing create leaves nothing stale for TearDown.
        qv_parser_destroy(parser);
        parser = nullptr;
        // ASSERT_EQ inside a void helper only returns from create, so the calling test carries on
        // after a failure.
        ASSERT_EQ(cochran_commander_parser_create(&parser, context, data.data(), data.size(), model),
                  QV_STATUS_SUCCESS);
    }

    // Runs the sample walk, checks it returns the expected status, and hands back whatever samples
    // arrived even when the status is a failure.
    std::vector<Sample> samples(qv_status_t expected = QV_STATUS_SUCCESS)
    {
        std::vector<Sample> out;
        EXPECT_EQ(qv_parser_samples_foreach(parser, record, &out), expected);
        return out;
    }

    qv_parser_t *parser = nullptr;
};

// Pulls the numeric member matching type. For types outside these four it returns an empty list
// even when samples of that type exist.
std::vector<double> values_of(const std::vector<Sample> &samples, qv_sample_type_t type)
{
    std::vector<double> out;
    for (const Sample &s : samples) {
        if (s.type != type)
            continue;
        switch (type) {
        case QV_SAMPLE_TIME:
            out.push_back(s.value.time);
            break;
        case QV_SAMPLE_DEPTH:
            out.push_back(s.value.depth);
            break;
        case QV_SAMPLE_TEMPERATURE:
            out.push_back(s.value.temperature);
            break;
        case QV_SAMPLE_GASMIX:
            out.push_back(s.value.gasmix);
            break;
        default:
            break;
        }
    }
    return out;
}

// Returns whole value unions, for struct-valued types such as deco and events.
std::vector<qv_sample_value_t> of_type(const std::vector<Sample> &samples, qv_sample_type_t type)
{
    std::vector<qv_sample_value_t> out;
    for (const Sample &s : samples) {
        if (s.type == type)
            out.push_back(s.value);
    }
    return out;
}

// A size mismatch stops this helper before any element comparison; elements are then compared to
// within 1e-9.
void expect_near(const std::vector<double> &actual, const std::vector<double> &expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); i++)
        EXPECT_NEAR(actual[i], expected[i], 1e-9) << "at " << i;
}

TEST_F(CochranParserTest, CreateRefusesUnknownModels)
{
    // Model 6 is refused and leaves the out pointer null. A null out pointer is reported as
    // invalid arguments.
    const Bytes data(600, 0);
    EXPECT_EQ(cochran_commander_parser_create(&parser, context, data.data(), data.size(), 6), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(parser, nullptr);
    EXPECT_EQ(cochran_commander_parser_create(nullptr, context, data.data(), data.size(), 0), QV_STATUS_INVALIDARGS);
}

TEST_F(CochranParserTest, ShortRecordsAreDataFormat)
{
    for (unsigned int model = 0; model <= 5; model++) {
        SCOPED_TRACE(model);
        // One byte short of each model's header: datetime, fields and the sample walk all report
        // DATAFORMAT.
        create(model, Bytes(header_size(model) - 1, 0));
        qv_datetime_t dt{};
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
        samples(QV_STATUS_DATAFORMAT);
    }
}

// TM: depth changes in half feet (0x40 = shallower), temperature changes
// in half degrees F (0x10 = colder), a sample interval from the header.
TEST_F(CochranParserTest, TmDeltasAndEvents)
{
    // Trace: the first byte gives 150 half degrees = 75 F and the second 10 half feet = 5 ft. Then
    // 0x05 → 7.5 ft, 0x83 → 76.5 F, 0x45 → 5 ft, 0x92 → 75.5 F, 0x99 → 71.0 F, and 0x01 → 5.5 ft.
    // The two ceiling bytes 0xAB and 0xAD give stops at 10 ft and 0 ft.
    const Bytes profile = {
        150, 10,   // 75 F, 5 ft
        0x05,      // +5 half feet
        0x83,      // +3 half degrees
        0x45,      // -5 half feet
        0x92,      // -2 half degrees
        0xAB,      // ceiling 10 ft
        0xC1,      // ascent warning begins
        0xC5,      // ignored here
        0x99 & 0x9F, // -9 half degrees
        0xAD,      // ceiling 0 ft
        0x01,
    };
    create(0, record_of(0, profile));
    const auto s = samples();

    // Times are in milliseconds, stepped by the 20-second interval set at byte 72.
    expect_near(values_of(s, QV_SAMPLE_TIME), {0, 20000, 40000});
    expect_near(values_of(s, QV_SAMPLE_DEPTH), {5 * FEET, 7.5 * FEET, 5 * FEET, 5.5 * FEET});
    // Fahrenheit is converted with (F - 32) / 1.8, so 75 F becomes about 23.89 C.
    expect_near(values_of(s, QV_SAMPLE_TEMPERATURE),
                {(75 - 32) / 1.8, (76.5 - 32) / 1.8, (75.5 - 32) / 1.8, (71.0 - 32) / 1.8});
    expect_near(values_of(s, QV_SAMPLE_GASMIX), {0});

    const auto deco = of_type(s, QV_SAMPLE_DECO);
    // Both ceiling bytes become DECOSTOP samples. The first carries 60 s and 10 ft, the second
    // depth 0.
    ASSERT_EQ(deco.size(), 2u);
    EXPECT_EQ(deco[0].deco.type, QV_DECO_DECOSTOP);
    EXPECT_EQ(deco[0].deco.time, 60u);
    EXPECT_NEAR(deco[0].deco.depth, 10 * FEET, 1e-9);
    EXPECT_NEAR(deco[1].deco.depth, 0.0, 1e-9);

    const auto events = of_type(s, QV_SAMPLE_EVENT);
    // Only 0xC1 yields an event, flagged as a beginning. 0xC5 yields none in TM data.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.type, QV_SAMPLE_EVENT_ASCENT);
    EXPECT_EQ(events[0].event.flags, QV_SAMPLE_EVENT_FLAG_BEGIN);
}

// A TM dive delivered without its profile: header fields, no samples, and
// nothing read past the record.
TEST_F(CochranParserTest, TmWithoutProfileHasNoSamples)
{
    // An empty profile and a lone temperature byte both decode to no samples, while header fields
    // still read normally.
    for (const Bytes &profile : {Bytes{}, Bytes{150}}) {
        Bytes data = record_of(0, profile);
        data[57] = 42;
        create(0, data);
        EXPECT_TRUE(samples().empty());
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        // Byte 57 holds the dive time in minutes: 42 becomes 2520 s.
        EXPECT_EQ(divetime, 42u * 60);
    }
}

// Commander: 2-byte samples of one second, quarter feet, temperature on odd
// samples; events in between, mix switches reported only on change.
TEST_F(CochranParserTest, CommanderSamplesAndEvents)
{
    // Model 2 trace in quarter feet, with 0x40 marking shallower. Depths run 2 ft (start), +2, +1,
    // -1, then +0, giving 2, 4, 5, 4, 4. Temperatures come from odd samples only: 120 × 0.5 + 20 =
    // 80 F, then 100 × 0.5 + 20 = 70 F. Mix samples are 0 at start, 1, then 0.
    const Bytes profile = {
        0x08, 100,                     // +2 ft; temperature byte unused on even samples
        0x04, 120,                     // +1 ft; (120 * 0.5 + 20) F
        0xCD,                          // mix 1
        0xEF,                          // mix 1 again: no sample
        0xAB, 0x00, 0x00, 0x04, 0x00,  // ceiling 10 ft, 5 minutes
        0x44, 110,                     // -1 ft
        0xF3,                          // mix 0
        0xD6,                          // ceiling event
        0x00, 100,
        0x10,                          // half a sample: ends the profile
    };
    Bytes data = record_of(2, profile);
    // Byte 56 is the start depth in quarter feet: 8 gives 2 ft.
    data[56] = 8; // start depth: 2 ft
    // Byte 45 is the starting temperature in Fahrenheit: 80 gives about 26.67 C.
    data[45] = 80;
    create(2, data);
    const auto s = samples();

    // The last step's time comes before the half sample that ends the walk.
    expect_near(values_of(s, QV_SAMPLE_TIME), {0, 1000, 2000, 3000, 4000});
    expect_near(values_of(s, QV_SAMPLE_DEPTH), {2 * FEET, 4 * FEET, 5 * FEET, 4 * FEET, 4 * FEET});
    expect_near(values_of(s, QV_SAMPLE_TEMPERATURE), {(80 - 32) / 1.8, (120 * 0.5 + 20 - 32) / 1.8, (100 * 0.5 + 20 - 32) / 1.8});
    expect_near(values_of(s, QV_SAMPLE_GASMIX), {0, 1, 0});

    const auto deco = of_type(s, QV_SAMPLE_DECO);
    // The 0xAB record gives one DECOSTOP of 10 ft and 300 s. 0xD6 gives the single ceiling event.
    ASSERT_EQ(deco.size(), 1u);
    EXPECT_EQ(deco[0].deco.type, QV_DECO_DECOSTOP);
    EXPECT_EQ(deco[0].deco.time, 5u * 60);
    EXPECT_NEAR(deco[0].deco.depth, 10 * FEET, 1e-9);

    const auto events = of_type(s, QV_SAMPLE_EVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.type, QV_SAMPLE_EVENT_CEILING);
}

// EMC: 3-byte samples; the no-decompression time at sample 21 of every 24
// and the stop time at sample 23 while in decompression, from the third
// bytes of two samples.
TEST_F(CochranParserTest, EmcDecompressionTimes)
{
    // Forty-eight 3-byte samples with depth delta 0 and temperature byte 120. Only the third bytes
    // at indexes 20, 21 and 46 carry values.
    Bytes profile;
    for (unsigned int i = 0; i < 48; i++) {
        if (i == 44)
            profile.push_back(0xC5); // decompression begins before sample 44
        profile.push_back(0x00);
        profile.push_back(120);
        uint8_t third = 0;
        if (i == 20)
            third = 0x2C; // 300 - 256 = 44: low byte
        if (i == 21)
            third = 0x01;
        if (i == 46)
            third = 4;
        profile.push_back(third);
    }
    Bytes data = record_of(4, profile);
    // Bytes 42–43 are the start depth little-endian in 1/256 ft: 0x0500 = 1280, and 1280 / 256 = 5
    // ft.
    data[42] = 0x00;
    data[43] = 0x05; // start depth 5 ft (1/256 ft)
    create(4, data);
    const auto s = samples();

    const auto deco = of_type(s, QV_SAMPLE_DECO);
    // The third bytes 0x2C and 0x01 combine as 1 × 256 + 44 + 1 = 301 minutes of NDL. In the
    // second block the dive is already in decompression, so its slot gives a stop of (4 + 1) × 60
    // = 300 s instead of a second NDL.
    ASSERT_EQ(deco.size(), 2u);
    EXPECT_EQ(deco[0].deco.type, QV_DECO_NDL);
    EXPECT_EQ(deco[0].deco.time, (0x01 * 256u + 0x2C + 1) * 60);
    EXPECT_EQ(deco[1].deco.type, QV_DECO_DECOSTOP);
    EXPECT_EQ(deco[1].deco.time, (0u * 256 + 4 + 1) * 60);
    EXPECT_NEAR(values_of(s, QV_SAMPLE_DEPTH)[0], 5 * FEET, 1e-9);
    // One time sample per 3-byte sample at one-second steps, giving 48.
    EXPECT_EQ(values_of(s, QV_SAMPLE_TIME).size(), 48u); // 0 to 47 s
}

TEST_F(CochranParserTest, UnknownEventIsOneByte)
{
    // 0xFA is logged as unknown and skipped as one byte, so the following 0x04, 100 still decodes.
    // With a zero start depth the depths are 0, 1 and 2 ft.
    create(1, record_of(1, {0x04, 100, 0xFA, 0x04, 100}));
    const auto s = samples();
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unknown event 0xfa"));
    expect_near(values_of(s, QV_SAMPLE_DEPTH), {0, 1 * FEET, 2 * FEET});
}

// An event whose data the record cuts off ends the profile.
TEST_F(CochranParserTest, TruncatedEventEndsTheProfile)
{
    // One model 3 sample, then 0xAB with only one of its data bytes present. The walk stops
    // without a deco sample and keeps the depths already decoded.
    create(3, record_of(3, {0x04, 100, 0, 0xAB, 0x00}));
    const auto s = samples();
    EXPECT_TRUE(of_type(s, QV_SAMPLE_DECO).empty());
    expect_near(values_of(s, QV_SAMPLE_DEPTH), {0, 1 * FEET});
}

// A dive the device did not close is decoded up to the first surface byte,
// after the warning with its date.
TEST_F(CochranParserTest, UnclosedEmcDiveStopsAtTheSurfaceByte)
{
    // Two samples, then 0xA8. In an unclosed dive that byte ends decoding, so the last sample is
    // never read.
    Bytes profile = {0x04, 100, 0, 0x04, 100, 0, 0xA8, 0x04, 100, 0};
    Bytes data = record_of(3, profile, false);
    // Models 3 and 5 store the date as second, minute, hour, day, month and two-digit year, which
    // feeds the warning text.
    const uint8_t date[] = {5, 4, 3, 2, 1, 17}; // 2017-01-02 03:04:05
    std::copy(std::begin(date), std::end(date), data.begin());
    create(3, data);
    const auto s = samples();
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING,
                               "Incomplete dive on 2017/01/02 at 03:04:05, trying to parse samples"));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_DEBUG, "Used corrupt dive breakout 1 on event a8"));
    expect_near(values_of(s, QV_SAMPLE_DEPTH), {0, 1 * FEET, 2 * FEET});
}

// The trailing records of an unclosed Commander dive are taken off before
// decoding: here a 17-byte record with code 0 at its start.
TEST_F(CochranParserTest, UnclosedCommanderDiveDropsTrailingRecords)
{
    // The 17-byte trailer starting with code 0 is removed from an unclosed model 1 dive. Its 0x7F
    // bytes would otherwise decode as extra samples, as the closed case below shows.
    Bytes profile = {0x04, 100, 0x04, 100};
    Bytes trailer(17, 0x7F); // would be depth samples if decoded
    trailer[0] = 0;
    profile.insert(profile.end(), trailer.begin(), trailer.end());
    create(1, record_of(1, profile, false));
    const auto s = samples();
    expect_near(values_of(s, QV_SAMPLE_DEPTH), {0, 1 * FEET, 2 * FEET});

    // The same bytes in a closed dive are samples.
    create(1, record_of(1, profile, true));
    EXPECT_GT(values_of(samples(), QV_SAMPLE_DEPTH).size(), 3u);
}

TEST_F(CochranParserTest, SalvageBreakoutAfterTheSecondSample)
{
    // 0xE3 before the second sample is an ordinary event, after it the end.
    create(4, record_of(4, {0xE3, 0x04, 100, 0, 0x04, 100, 0, 0x04, 100, 0, 0xE3, 0x04, 100, 0}, false));
    const auto s = samples();
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_DEBUG, "Used corrupt dive breakout 2 on event e3"));
    EXPECT_EQ(values_of(s, QV_SAMPLE_DEPTH).size(), 4u);
}

TEST_F(CochranParserTest, Fields)
{
    Bytes data = record_of(3, {});
    // Fields at model 3 offsets. Byte 24 is the water type. Byte 89 counts 250 ft altitude steps.
    // Bytes 304–305 hold dive minutes. Bytes 306–307 and 310–311 are maximum and average depth in
    // little-endian quarter feet: 0x0190 = 400 → 100 ft and 0x00C8 = 200 → 50 ft.
    data[24] = 2;                      // salt water
    data[89] = 0;                      // sea level
    data[304] = 45;                    // minutes
    data[306] = 0x90; data[307] = 0x01; // 400 quarter feet
    data[310] = 0xC8; data[311] = 0x00; // 200 quarter feet
    data[144] = 0x00; data[145] = 0x20; // 32 %
    data[146] = 0x00; data[147] = 0x32; // 50 %
    data[164] = 0x00; data[165] = 0x0A; // 10 % helium
    // Surface temperature in Fahrenheit: 77 F gives exactly 25 C.
    data[55] = 77;                     // F
    // Minimum temperature uses the sample scale: 100 × 0.5 + 20 = 70 F, about 21.1 C.
    data[403] = 100;
    data[407] = 0xFF;
    create(3, data);

    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 45u * 60);
    double value = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_NEAR(value, 100 * FEET, 1e-9);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_NEAR(value, 50 * FEET, 1e-9);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_ATMOSPHERIC, 0, &value), QV_STATUS_SUCCESS);
    // Altitude 0 gives the standard 1.01325 bar.
    EXPECT_NEAR(value, 1.01325, 1e-12);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_SURFACE, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_NEAR(value, 25.0, 1e-9);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_NEAR(value, (100 * 0.5 + 20 - 32) / 1.8, 1e-9);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MAXIMUM, 0, &value), QV_STATUS_UNSUPPORTED);

    qv_salinity_t salinity{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), QV_STATUS_SUCCESS);
    EXPECT_EQ(salinity.type, QV_WATER_SALT);
    EXPECT_NEAR(salinity.density, 1025.0, 1e-9);

    unsigned int count = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    // Two mixes are reported, so index 2 is invalid arguments. Nitrogen is the remainder: 1 - 0.32
    // - 0.10 = 0.58.
    EXPECT_EQ(count, 2u);
    qv_gasmix_t mix{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
    EXPECT_NEAR(mix.oxygen, 0.32, 1e-9);
    EXPECT_NEAR(mix.helium, 0.10, 1e-9);
    EXPECT_NEAR(mix.nitrogen, 0.58, 1e-9);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 1, &mix), QV_STATUS_SUCCESS);
    EXPECT_NEAR(mix.oxygen, 0.50, 1e-9);
    EXPECT_NEAR(mix.helium, 0.0, 1e-9);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 2, &mix), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &count), QV_STATUS_UNSUPPORTED);

    // Fresh water, altitude, and values the device did not record.
    data[24] = 0;
    data[89] = 8;
    // 0xFFFF marks a value as not recorded, so dive time and maximum depth become UNSUPPORTED
    // rather than large numbers.
    data[304] = 0xFF; data[305] = 0xFF;
    data[306] = 0xFF; data[307] = 0xFF;
    create(3, data);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), QV_STATUS_SUCCESS);
    EXPECT_EQ(salinity.type, QV_WATER_FRESH);
    EXPECT_NEAR(salinity.density, 1000.0, 1e-9);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_ATMOSPHERIC, 0, &value), QV_STATUS_SUCCESS);
    // Eight steps of 250 ft, 2000 ft in all, go through the barometric formula scaled to 1.01325
    // bar.
    EXPECT_NEAR(value, std::pow(1 - 8 * 250 * 0.3048 * 0.0000225577, 5.25588) * 1.01325, 1e-12);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_UNSUPPORTED);
}

// The low two bits of the water byte: 0 fresh, else salt of 1000 + 12.5 per step.
TEST_F(CochranParserTest, WaterTypeOfEveryLayout)
{
    struct Case {
        uint8_t byte;
        unsigned int type;
        double density;
    };
    // The low two bits n give 1000 + 12.5 × n for salt water. 0xFE has low bits 2 and so gives
    // 1025, the same as 0x02.
    const Case cases[] = {{0x00, QV_WATER_FRESH, 1000.0}, {0x01, QV_WATER_SALT, 1012.5}, {0x02, QV_WATER_SALT, 1025.0},
                          {0xFE, QV_WATER_SALT, 1025.0}, {0x03, QV_WATER_SALT, 1037.5}};
    for (unsigned int model : {1u, 2u, 5u}) {
        for (const Case &c : cases) {
            Bytes data = record_of(model, {});
            data[24] = c.byte;
            create(model, data);
            qv_salinity_t salinity{};
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), QV_STATUS_SUCCESS);
            EXPECT_EQ(salinity.type, c.type) << model << " " << int(c.byte);
            EXPECT_NEAR(salinity.density, c.density, 1e-9);
        }
    }
}

TEST_F(CochranParserTest, TmLacksWaterAltitudeAndMaximumTemperature)
{
    // Model 0 has no water, altitude or maximum-temperature fields. Its single mix carries no
    // helium.
    create(0, record_of(0, {150, 0}));
    qv_salinity_t salinity{};
    double value = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_ATMOSPHERIC, 0, &value), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MAXIMUM, 0, &value), QV_STATUS_UNSUPPORTED);
    qv_gasmix_t mix{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
    EXPECT_EQ(mix.helium, 0.0);
}

TEST_F(CochranParserTest, Dates)
{
    // Byte dates: year bytes below 92 are in this century.
    struct Case {
        unsigned int model;
        Bytes bytes;
        qv_datetime_t expected;
    };
    // Model 2 stores minute, second, day, hour, year, month in that order, while models 3 and 5
    // store second first with year last. Years 92 and above map to the 1900s: 95 gives 1995 and 91
    // gives 2091.
    const Case cases[] = {
        {2, {30, 15, 9, 14, 5, 8}, {2005, 8, 9, 14, 30, 15, QV_TIMEZONE_NONE}},
        {2, {0, 0, 1, 0, 95, 12}, {1995, 12, 1, 0, 0, 0, QV_TIMEZONE_NONE}},
        {5, {59, 58, 23, 31, 12, 91}, {2091, 12, 31, 23, 58, 59, QV_TIMEZONE_NONE}},
        {3, {1, 2, 3, 4, 5, 92}, {1992, 5, 4, 3, 2, 1, QV_TIMEZONE_NONE}},
    };
    for (const Case &c : cases) {
        Bytes data = record_of(c.model, {});
        std::copy(c.bytes.begin(), c.bytes.end(), data.begin());
        create(c.model, data);
        qv_datetime_t dt{};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, c.expected.year);
        EXPECT_EQ(dt.month, c.expected.month);
        EXPECT_EQ(dt.day, c.expected.day);
        EXPECT_EQ(dt.hour, c.expected.hour);
        EXPECT_EQ(dt.minute, c.expected.minute);
        EXPECT_EQ(dt.second, c.expected.second);
        EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);
    }

    // Epoch dates: seconds since 1992-01-01 05:00:00 UTC, in local time.
    for (const auto &[model, offset] : {std::pair{0u, 15u}, std::pair{1u, 8u}}) {
        // Zero and one year plus 3723 s (1 h 2 min 3 s) past the epoch.
        for (uint32_t seconds : {0u, 86400u * 365 + 3723}) {
            Bytes data = record_of(model, {});
            for (size_t i = 0; i < 4; i++)
                data[offset + i] = static_cast<uint8_t>(seconds >> (8 * i));
            create(model, data);
            qv_datetime_t dt{}, expected{};
            ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
            ASSERT_NE(qv_datetime_localtime(&expected, 694242000 + static_cast<qv_ticks_t>(seconds)), nullptr);
            EXPECT_EQ(dt.year, expected.year);
            EXPECT_EQ(dt.month, expected.month);
            EXPECT_EQ(dt.day, expected.day);
            EXPECT_EQ(dt.hour, expected.hour);
            EXPECT_EQ(dt.minute, expected.minute);
            EXPECT_EQ(dt.second, expected.second);
            EXPECT_EQ(dt.timezone, expected.timezone);
            qv_datetime_t utc{};
            ASSERT_NE(qv_datetime_gmtime(&utc, 694242000 + static_cast<qv_ticks_t>(seconds)), nullptr);
            // Checks that the epoch constant itself is 1992 at 05:00 UTC.
            if (seconds == 0) {
                EXPECT_EQ(utc.year, 1992);
                EXPECT_EQ(utc.hour, 5);
            }
        }
    }
}

// The simulator's built-in dives decode to what their headers say.
TEST_F(CochranParserTest, SimulatorDives)
{
    for (unsigned int model = 0; model <= 5; model++) {
        SCOPED_TRACE(model);
        for (const cochran::Dive &dive : cochran::builtin_logbook(model)) {
            const cochran::Layout &l = cochran::layout(model);
            // The header is encoded with the profile bounds both at the layout's profile start,
            // and the dive's own profile is appended after it.
            Bytes data = cochran::encode_entry(model, dive, 0, l.profile_begin, l.profile_begin);
            data.insert(data.end(), dive.profile.begin(), dive.profile.end());
            create(model, data);
            const auto s = samples();
            const auto depths = values_of(s, QV_SAMPLE_DEPTH);
            ASSERT_FALSE(depths.empty());
            double max = 0;
            for (double d : depths)
                max = std::max(max, d);
            double header = 0;
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &header), QV_STATUS_SUCCESS);
            // The deepest decoded sample must lie within 0.1 m of the header's maximum depth.
            EXPECT_NEAR(max, header, 0.1);
            const auto times = values_of(s, QV_SAMPLE_TIME);
            unsigned int divetime = 0;
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
            // Sample times are in milliseconds. A minute of slack covers dive times that the
            // header stores in whole minutes, as in the TM and model 3 records above.
            EXPECT_NEAR(times.back() / 1000.0, divetime, 60.0);
            EXPECT_FALSE(of_type(s, QV_SAMPLE_EVENT).empty());
        }
    }
}

} // namespace
