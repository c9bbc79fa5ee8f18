// The VT Pro family parser: the simulator's dives of the VT Pro and the
// Aeris 500 AI, the spreading of several samples over their minute, the
// interval selector, the 12-hour clock and the records too short to decode.
#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/parser.h>

#include "backends/oceanic/oceanic_vtpro_parser.h"

#include "sim/oceanic/oceanic_vtpro.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace vtpro = qvsim::vtpro;

// Depths in the simulator's dives are in feet, and the parser reports metres, so expected depths
// are scaled by this factor; for example, 33 ft becomes 10.0584 m.
constexpr double FEET = 0.3048;

// Collects what the sample callback receives, with one vector per kind so that tests can compare
// them index by index against the dive's samples. Vendor samples are only counted, because their
// type and size are checked in the callback itself.
struct Samples {
    std::vector<unsigned int> times; // seconds
    std::vector<double> depths;
    std::vector<double> temperatures;
    std::vector<qv_sample_value_t> decos;
    unsigned int vendor = 0;
};

// Passed to qv_parser_samples_foreach with a Samples as userdata. Each vendor sample must be
// tagged as VT Pro and carry 8 bytes, and sample types the tests do not look at are dropped.
void on_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *s = static_cast<Samples *>(userdata);
    switch (type) {
    case QV_SAMPLE_TIME:
        // The time arrives in milliseconds, and integer division keeps whole seconds, so 75000
        // becomes 75.
        s->times.push_back(value->time / 1000);
        break;
    case QV_SAMPLE_DEPTH:
        s->depths.push_back(value->depth);
        break;
    case QV_SAMPLE_TEMPERATURE:
        s->temperatures.push_back(value->temperature);
        break;
    case QV_SAMPLE_DECO:
        s->decos.push_back(*value);
        break;
    case QV_SAMPLE_VENDOR:
        EXPECT_EQ(value->vendor.type, QV_VENDOR_OCEANIC_VTPRO);
        EXPECT_EQ(value->vendor.size, 8u);
        s->vendor++;
        break;
    default:
        break;
    }
}

// Holds one parser at a time: create replaces it, and TearDown frees the last one.
class OceanicVtproParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        // The parser was made with the fixture's context, so it is destroyed before the base class
        // tears that context down.
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    qv_status_t create(const Bytes &record, unsigned int model)
    {
        // Freeing the previous parser lets one test build several in turn. The reset keeps the
        // freed pointer out of the fixture in case the create call does not overwrite it.
        qv_parser_destroy(parser);
        parser = nullptr;
        return oceanic_vtpro_parser_create(&parser, context, record.data(), record.size(), model);
    }

    qv_status_t samples(Samples &out) { return qv_parser_samples_foreach(parser, on_sample, &out); }

    qv_parser_t *parser = nullptr;
};

// A record with the given head byte 39 and sample minutes (each sample's
// depth its index + 10 ft).
Bytes record_with(uint8_t selector, const std::vector<unsigned int> &minutes)
{
    // A 40-byte zero head with the selector at byte 39, then one 8-byte sample per minute, then a
    // 16-byte zero footer. Each sample keeps the minute within the hour as two decimal digits in
    // byte 0 and the hour in byte 1; minute 75 gives 0x15 and 1. Byte 3 holds the depth (10 + i)
    // and byte 6 a fixed 70.
    Bytes record(40, 0x00);
    record[39] = selector;
    for (size_t i = 0; i < minutes.size(); ++i) {
        Bytes r(8, 0x00);
        r[0] = static_cast<uint8_t>((minutes[i] % 60 / 10) << 4 | (minutes[i] % 10));
        r[1] = static_cast<uint8_t>(minutes[i] / 60);
        r[3] = static_cast<uint8_t>(10 + i);
        r[6] = 70;
        record.insert(record.end(), r.begin(), r.end());
    }
    // Without these trailing bytes the last sample would fall into the footer and not be decoded.
    record.insert(record.end(), 16, 0x00);
    return record;
}

TEST_F(OceanicVtproParserTest, DecodesTheSimulatorsDives)
{
    // Both models' built-in logbooks go through the simulator's encoder and back through the
    // parser, so the test checks the pair against each other.
    for (unsigned int model : {vtpro::MODEL_VTPRO, vtpro::MODEL_AERIS500AI}) {
        SCOPED_TRACE(model);
        for (const vtpro::Dive &dive : vtpro::builtin_logbook(model)) {
            const Bytes record = vtpro::encode(dive, model);
            ASSERT_EQ(create(record, model), QV_STATUS_SUCCESS);

            qv_datetime_t dt = {};
            ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
            EXPECT_EQ(dt.year, dive.year);
            EXPECT_EQ(dt.month, dive.month);
            EXPECT_EQ(dt.day, dive.day);
            EXPECT_EQ(dt.hour, dive.hour);
            EXPECT_EQ(dt.minute, dive.minute);
            EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

            Samples s;
            ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
            ASSERT_EQ(s.depths.size(), dive.samples.size());
            // One vendor sample is expected for each decoded sample.
            EXPECT_EQ(s.vendor, dive.samples.size());
            for (size_t i = 0; i < dive.samples.size(); ++i) {
                EXPECT_DOUBLE_EQ(s.depths[i], dive.samples[i].depth * FEET) << i;
                // Fahrenheit to Celsius: 70 °F gives 21.11 °C.
                EXPECT_NEAR(s.temperatures[i], (dive.samples[i].temperature - 32.0) * 5 / 9, 1e-9) << i;
                // A sample's time falls in the half-open range (60·m, 60·(m+1)], so a sample in
                // minute 2 lies between 121 and 180 s.
                EXPECT_LE(s.times[i], 60 * (dive.samples[i].minute + 1)) << i;
                EXPECT_GT(s.times[i], 60 * dive.samples[i].minute) << i;
            }
            // Deco samples appear for the VT Pro and never for the Aeris 500 AI.
            EXPECT_EQ(s.decos.empty(), model == vtpro::MODEL_AERIS500AI);

            unsigned int divetime = 0;
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
            // The dive time is the time of the last sample.
            EXPECT_EQ(divetime, s.times.back());
            double maxdepth = 0;
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
            EXPECT_DOUBLE_EQ(maxdepth, dive.maxdepth * FEET);
            qv_gasmix_t mix = {};
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
            // An oxygen value of 0 means air (0.21); otherwise it is a percentage, so 32 gives
            // 0.32.
            EXPECT_DOUBLE_EQ(mix.oxygen, dive.oxygen == 0 ? 0.21 : dive.oxygen / 100.0);
            // Preset to 9 so that a call that wrote nothing would fail the check.
            unsigned int ntanks = 9;
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &ntanks), QV_STATUS_SUCCESS);
            // A tank is reported only when the begin pressure is nonzero, with pressures converted
            // from psi to bar.
            EXPECT_EQ(ntanks, dive.begin_pressure != 0 ? 1u : 0u);
            if (ntanks == 1) {
                qv_tank_t tank = {};
                ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_SUCCESS);
                EXPECT_NEAR(tank.beginpressure, dive.begin_pressure * 0.0689475729, 1e-6);
                EXPECT_NEAR(tank.endpressure, dive.end_pressure * 0.0689475729, 1e-6);
                // With one tank, index 1 is out of range.
                EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 1, &tank), QV_STATUS_INVALIDARGS);
            }
            double unused = 0;
            EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &unused), QV_STATUS_UNSUPPORTED);
        }
    }
}

TEST_F(OceanicVtproParserTest, SamplesOfOneMinuteFollowTheInterval)
{
    // 15 s: minute 1 fully, then minute 2 with one sample too many.
    ASSERT_EQ(create(record_with(0x10, {1, 1, 1, 1, 2, 2, 2, 2, 2}), vtpro::MODEL_VTPRO), QV_STATUS_SUCCESS);
    Samples s;
    ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
    // At 15 s, the four samples of minute 1 end on its boundary at 120 s. Minute 2 has room for
    // four (135 to 180), so the fifth is dropped with a warning.
    EXPECT_EQ(s.times, (std::vector<unsigned int>{75, 90, 105, 120, 135, 150, 165, 180}));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unexpected sample with the same timestamp ignored."));
}

TEST_F(OceanicVtproParserTest, WithoutAnIntervalTheSamplesShareTheirMinute)
{
    // Empty records (all 0x00 or 0xFF) do not count.
    Bytes record = record_with(0x40, {1, 1, 1, 2});
    // Inserted right after the first sample. If it counted, minute 1 would hold four samples
    // instead of three.
    Bytes blank(8, 0xFF);
    record.insert(record.begin() + 40 + 8, blank.begin(), blank.end());
    ASSERT_EQ(create(record, vtpro::MODEL_VTPRO), QV_STATUS_SUCCESS);
    Samples s;
    ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
    // With no interval, minute 1's three samples split the 60 s into 20 s steps (80, 100, 120),
    // and minute 2's lone sample takes the whole minute (180).
    EXPECT_EQ(s.times, (std::vector<unsigned int>{80, 100, 120, 180}));
}

TEST_F(OceanicVtproParserTest, TheSelectorGivesTheInterval)
{
    struct Row {
        uint8_t selector;
        unsigned int model;
        unsigned int first; // time of a lone sample in minute 0
    };
    // The same selector byte means different things for the two models: 0x00 gives 2 s on the VT
    // Pro, while 0x30 gives 2 s on the Aeris 500 AI.
    const Row rows[] = {
        {0x00, vtpro::MODEL_VTPRO, 2},  {0x25, vtpro::MODEL_VTPRO, 30}, {0x35, vtpro::MODEL_VTPRO, 60},
        {0x45, vtpro::MODEL_VTPRO, 60}, {0x30, vtpro::MODEL_AERIS500AI, 2}, {0x90, vtpro::MODEL_AERIS500AI, 30},
        {0x20, vtpro::MODEL_AERIS500AI, 60}, // no interval: the lone sample takes the minute
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.selector));
        ASSERT_EQ(create(record_with(row.selector, {0}), row.model), QV_STATUS_SUCCESS);
        Samples s;
        ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
        ASSERT_EQ(s.times.size(), 1u);
        EXPECT_EQ(s.times[0], row.first);
    }
}

TEST_F(OceanicVtproParserTest, TimestampsThatGoBackOrJumpAreRefused)
{
    // Minute 1 followed by minute 0 goes backwards. Below, minute 1 followed by minute 3 skips
    // minute 2. Both fail the sample pass with DATAFORMAT.
    ASSERT_EQ(create(record_with(0x10, {1, 0}), vtpro::MODEL_VTPRO), QV_STATUS_SUCCESS);
    Samples s;
    EXPECT_EQ(samples(s), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Timestamp moved backwards."));

    ASSERT_EQ(create(record_with(0x10, {1, 3}), vtpro::MODEL_VTPRO), QV_STATUS_SUCCESS);
    EXPECT_EQ(samples(s), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected timestamp jump."));
    unsigned int divetime = 0;
    // The dive time field fails with the same status as the samples.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
}

TEST_F(OceanicVtproParserTest, TheHourIsOnATwelveHourClock)
{
    struct Row {
        uint8_t byte1;
        int hour;
    };
    // Each row pairs a raw byte 1 with the hour it must decode to, covering both sides of noon and
    // both twelve o'clocks.
    for (const Row &row : {Row{0x92, 12}, Row{0x12, 0}, Row{0x81, 13}, Row{0x11, 11}}) {
        Bytes record = record_with(0x10, {0});
        // The rest of the head stays zero from record_with, so only the hour byte varies between
        // rows.
        record[1] = row.byte1;
        ASSERT_EQ(create(record, vtpro::MODEL_VTPRO), QV_STATUS_SUCCESS);
        qv_datetime_t dt = {};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.hour, row.hour) << static_cast<int>(row.byte1);
    }
}

TEST_F(OceanicVtproParserTest, ShortRecords)
{
    // Below the entry: no date; below head and footer: nothing; up to one
    // sample short of a whole one: no samples.
    ASSERT_EQ(create(Bytes(7, 0x11), vtpro::MODEL_VTPRO), QV_STATUS_SUCCESS);
    qv_datetime_t dt = {};
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);

    // Exactly one 8-byte entry is enough for the date, but too short for samples or the dive time.
    Bytes entry = {0x30, 0x85, 0x00, 0x14, 0x65, 0, 0, 0};
    ASSERT_EQ(create(entry, vtpro::MODEL_VTPRO), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2005); // from the entry's units digit
    EXPECT_EQ(dt.month, 6);
    EXPECT_EQ(dt.day, 14);
    EXPECT_EQ(dt.hour, 17);
    EXPECT_EQ(dt.minute, 30);
    Samples s;
    EXPECT_EQ(samples(s), QV_STATUS_DATAFORMAT);
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);

    // 56 is the 40-byte head plus the 16-byte footer, and 63 is seven bytes more. Neither leaves
    // room for a whole 8-byte sample, so the pass succeeds with nothing.
    for (size_t size : {56u, 63u}) {
        ASSERT_EQ(create(Bytes(size, 0x21), vtpro::MODEL_VTPRO), QV_STATUS_SUCCESS);
        Samples none;
        EXPECT_EQ(samples(none), QV_STATUS_SUCCESS) << size;
        EXPECT_TRUE(none.times.empty()) << size;
    }
}

} // namespace
