#include <libquivelmarine/context.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/iterator.h>
#include <libquivelmarine/parser.h>

#include "backends/suunto/suunto_solution_parser.h"
#include "sim/suunto/suunto_solution_dives.h"

#include "find_descriptor.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace solution = qvsim::solution;

constexpr double FOOT = 0.3048;

// One sample as the tests compare it: the type with its integer payload
// (time, gas mix index, event type) or its real payload (depth).
struct Sample {
    qv_sample_type_t type;
    uint32_t number = 0;
    double real = 0.0;

    bool operator==(const Sample &other) const
    {
        return type == other.type && number == other.number && std::fabs(real - other.real) < 1e-9;
    }
};

void PrintTo(const Sample &sample, std::ostream *os)
{
    *os << "sample(" << sample.type << ", " << sample.number << ", " << sample.real << ")";
}

Sample time_s(uint32_t seconds)
{
    return {QV_SAMPLE_TIME, seconds * 1000, 0.0};
}
Sample depth_ft(double feet)
{
    return {QV_SAMPLE_DEPTH, 0, feet * FOOT};
}
Sample gasmix(uint32_t index)
{
    return {QV_SAMPLE_GASMIX, index, 0.0};
}
Sample event(qv_sample_event_t type)
{
    return {QV_SAMPLE_EVENT, type, 0.0};
}

struct Recorded {
    std::vector<Sample> samples;
    bool bad_event_payload = false;
};

void record_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *recorded = static_cast<Recorded *>(userdata);
    switch (type) {
    case QV_SAMPLE_TIME:
        recorded->samples.push_back({QV_SAMPLE_TIME, value->time, 0.0});
        break;
    case QV_SAMPLE_DEPTH:
        recorded->samples.push_back({QV_SAMPLE_DEPTH, 0, value->depth});
        break;
    case QV_SAMPLE_GASMIX:
        recorded->samples.push_back(gasmix(value->gasmix));
        break;
    case QV_SAMPLE_EVENT:
        if (value->event.time != 0 || value->event.flags != 0 || value->event.value != 0)
            recorded->bad_event_payload = true;
        recorded->samples.push_back(event(value->event.type));
        break;
    default:
        recorded->samples.push_back({type, 0xDEAD, 0.0});
        break;
    }
}

// A record: three header bytes, the profile bytes (which should end with
// the marker), and whatever follows.
Bytes record(std::initializer_list<uint8_t> profile)
{
    Bytes bytes = {0x00, 0x00, 0x00};
    bytes.insert(bytes.end(), profile);
    return bytes;
}

class SolutionParserTest : public qvtest::LoggedContextTest {
protected:
    SolutionParserTest() : LoggedContextTest(QV_LOGLEVEL_ALL) {}

    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    void open(const Bytes &bytes)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(suunto_solution_parser_create(&parser, context, bytes.data(), bytes.size()), QV_STATUS_SUCCESS);
    }

    qv_status_t samples(std::vector<Sample> &out)
    {
        Recorded recorded;
        qv_status_t status = qv_parser_samples_foreach(parser, record_sample, &recorded);
        EXPECT_FALSE(recorded.bad_event_payload);
        out = recorded.samples;
        return status;
    }

    unsigned int number(qv_field_type_t type)
    {
        unsigned int value = 0xFFFF;
        EXPECT_EQ(qv_parser_get_field(parser, type, 0, &value), QV_STATUS_SUCCESS);
        return value;
    }

    double real(qv_field_type_t type)
    {
        double value = -999.0;
        EXPECT_EQ(qv_parser_get_field(parser, type, 0, &value), QV_STATUS_SUCCESS);
        return value;
    }

    qv_parser_t *parser = nullptr;
};

TEST_F(SolutionParserTest, DecodesTheSmallestDive)
{
    // One 5 ft sample and 2 minutes at the surface level.
    open(record({0x05, 0x80, 0x02}));

    EXPECT_EQ(number(QV_FIELD_DIVETIME), 300u);
    EXPECT_DOUBLE_EQ(real(QV_FIELD_MAXDEPTH), 5 * FOOT);
    EXPECT_EQ(number(QV_FIELD_GASMIX_COUNT), 1u);
    qv_gasmix_t mix{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(mix.helium, 0.0);
    EXPECT_DOUBLE_EQ(mix.oxygen, 0.21);
    EXPECT_DOUBLE_EQ(mix.nitrogen, 0.79);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 1, &mix), QV_STATUS_INVALIDARGS);

    std::vector<Sample> out;
    ASSERT_EQ(samples(out), QV_STATUS_SUCCESS);
    EXPECT_EQ(out, (std::vector<Sample>{time_s(180), depth_ft(5), gasmix(0)}));
}

TEST_F(SolutionParserTest, WalksTheProfileWithEventsAndTwoByteDepths)
{
    // 0x7D and 0x83 carry a second signed byte: 125 + 5 = 130 ft down, then
    // -125 + 0 up; events do not take a sample; 0x82 is unknown.
    open(record({0x14, 0x7E, 0x7D, 0x05, 0x7F, 0x81, 0x82, 0x83, 0x00, 0xF6, 0x80, 0x00}));

    std::vector<Sample> out;
    ASSERT_EQ(samples(out), QV_STATUS_SUCCESS);
    EXPECT_EQ(out, (std::vector<Sample>{time_s(180), depth_ft(20), gasmix(0), event(QV_SAMPLE_EVENT_DECOSTOP),
                                        time_s(360), depth_ft(150), event(QV_SAMPLE_EVENT_CEILING),
                                        event(QV_SAMPLE_EVENT_ASCENT), time_s(540), depth_ft(25), time_s(720),
                                        depth_ft(15)}));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unknown event"));

    EXPECT_EQ(number(QV_FIELD_DIVETIME), 4u * 3 * 60);
    EXPECT_DOUBLE_EQ(real(QV_FIELD_MAXDEPTH), 150 * FOOT);
}

TEST_F(SolutionParserTest, HasNoDateAndOnlyItsFields)
{
    open(record({0x05, 0x80, 0x02}));
    qv_datetime_t datetime{};
    EXPECT_EQ(qv_parser_get_datetime(parser, &datetime), QV_STATUS_UNSUPPORTED);
    double value = 0;
    for (qv_field_type_t type : {QV_FIELD_TEMPERATURE_MINIMUM, QV_FIELD_TANK_COUNT, QV_FIELD_DIVEMODE,
                                 QV_FIELD_TEMPERATURE_SURFACE, QV_FIELD_AVGDEPTH}) {
        EXPECT_EQ(qv_parser_get_field(parser, type, 0, &value), QV_STATUS_UNSUPPORTED) << type;
    }
}

TEST_F(SolutionParserTest, RefusesRecordsItCannotDecode)
{
    struct Case {
        const char *what;
        Bytes bytes;
        qv_status_t fields;  // of the field cache
        qv_status_t samples; // of the sample walk
    };
    const Case cases[] = {
        {"three bytes", {0x00, 0x00, 0x00}, QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT},
        {"no marker", record({0x05, 0x06}), QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT},
        {"no surface byte", record({0x05, 0x80}), QV_STATUS_DATAFORMAT, QV_STATUS_SUCCESS},
        {"two-byte depth cut short", record({0x05, 0x7D}), QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT},
        {"0x83 cut short", record({0x83}), QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open(c.bytes);
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), c.fields);
        std::vector<Sample> out;
        EXPECT_EQ(samples(out), c.samples);
    }
}

TEST_F(SolutionParserTest, ANullOutIsRefused)
{
    Bytes bytes = record({0x05, 0x80, 0x02});
    EXPECT_EQ(suunto_solution_parser_create(nullptr, context, bytes.data(), bytes.size()), QV_STATUS_INVALIDARGS);
}

// The simulator's logbook: dive time and depths worked out from the
// description, not from the bytes.
TEST_F(SolutionParserTest, DecodesTheLogbook)
{
    for (const solution::Dive &dive : solution::builtin_logbook()) {
        open(solution::encode(dive));

        std::vector<Sample> expected;
        int depth = 0;
        int maxdepth = 0;
        unsigned int samples_count = 0;
        for (const solution::Step &step : dive.profile) {
            if (step.kind == solution::Step::Kind::event) {
                expected.push_back(event(step.value == solution::EVENT_DECOSTOP  ? QV_SAMPLE_EVENT_DECOSTOP
                                         : step.value == solution::EVENT_CEILING ? QV_SAMPLE_EVENT_CEILING
                                                                                 : QV_SAMPLE_EVENT_ASCENT));
                continue;
            }
            samples_count++;
            depth += step.value;
            maxdepth = std::max(maxdepth, depth);
            expected.push_back(time_s(samples_count * 180));
            expected.push_back(depth_ft(depth));
            if (samples_count == 1)
                expected.push_back(gasmix(0));
        }
        EXPECT_EQ(depth, 0);

        EXPECT_EQ(number(QV_FIELD_DIVETIME), (samples_count * 3 + dive.surface_minutes) * 60);
        EXPECT_DOUBLE_EQ(real(QV_FIELD_MAXDEPTH), maxdepth * FOOT);
        std::vector<Sample> out;
        ASSERT_EQ(samples(out), QV_STATUS_SUCCESS);
        EXPECT_EQ(out, expected);
    }
}

TEST_F(SolutionParserTest, TheDispatchGivesThisParserToTheSolution)
{
    std::vector<qv_descriptor_t *> owned;
    const qv_descriptor_t *descriptor = qvtest::find_descriptor_if([&](qv_descriptor_t *d) {
        owned.push_back(d);
        return std::strcmp(qv_descriptor_get_vendor(d), "Suunto") == 0 &&
               std::strcmp(qv_descriptor_get_product(d), "Solution") == 0;
    });
    ASSERT_NE(descriptor, nullptr);

    Bytes bytes = record({0x05, 0x80, 0x02});
    ASSERT_EQ(qv_parser_new2(&parser, context, descriptor, bytes.data(), bytes.size()), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_parser_get_type(parser), QV_FAMILY_SUUNTO_SOLUTION);
    EXPECT_EQ(number(QV_FIELD_DIVETIME), 300u);

    for (qv_descriptor_t *d : owned)
        qv_descriptor_free(d);
}

} // namespace
