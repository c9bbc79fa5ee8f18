#include <libquivelmarine/context.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/iterator.h>
#include <libquivelmarine/parser.h>

#include "core/parser-private.h"
#include "backends/suunto/suunto_eon_parser.h"
#include "sim/suunto/suunto_eon_dives.h"

#include "find_descriptor.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace eon = qvsim::eon;

constexpr double FOOT = 0.3048;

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

// A hand-made record: interval 20 s, air, 200 bar at the start, the date
// bytes given (default 2003-06-10 10:05 in BCD), the profile bytes (which
// should end with the marker) and the trailer (default: Eon 16 degrees,
// 50 bar at the end).
Bytes record(std::initializer_list<uint8_t> profile, std::initializer_list<uint8_t> trailer = {56, 25},
             std::initializer_list<uint8_t> date = {0x03, 0x06, 0x10, 0x10, 0x05})
{
    Bytes bytes = {0, 0, 0, 20, 0x00, 100};
    bytes.insert(bytes.end(), date);
    bytes.insert(bytes.end(), profile);
    bytes.insert(bytes.end(), trailer);
    return bytes;
}

class EonParserTest : public qvtest::LoggedContextTest {
protected:
    EonParserTest() : LoggedContextTest(QV_LOGLEVEL_ALL) {}

    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    void open(const Bytes &bytes, bool spyder = false)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(suunto_eon_parser_create(&parser, context, bytes.data(), bytes.size(), spyder ? 1 : 0),
                  QV_STATUS_SUCCESS);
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

    qv_datetime_t datetime()
    {
        qv_datetime_t value{};
        EXPECT_EQ(qv_parser_get_datetime(parser, &value), QV_STATUS_SUCCESS);
        return value;
    }

    qv_parser_t *parser = nullptr;
};

TEST_F(EonParserTest, DecodesAnAirDive)
{
    open(record({0x0A, 0x14, 0x7E, 0xE2, 0x80}));

    const qv_datetime_t dt = datetime();
    EXPECT_EQ(dt.year, 2003);
    EXPECT_EQ(dt.month, 6);
    EXPECT_EQ(dt.day, 10);
    EXPECT_EQ(dt.hour, 10);
    EXPECT_EQ(dt.minute, 5);
    EXPECT_EQ(dt.second, 0);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

    EXPECT_EQ(number(QV_FIELD_DIVETIME), 60u);
    EXPECT_DOUBLE_EQ(real(QV_FIELD_MAXDEPTH), 30 * FOOT);
    EXPECT_DOUBLE_EQ(real(QV_FIELD_TEMPERATURE_MINIMUM), 16.0);
    EXPECT_EQ(number(QV_FIELD_GASMIX_COUNT), 1u);
    qv_gasmix_t mix{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(mix.oxygen, 0.21);
    EXPECT_DOUBLE_EQ(mix.nitrogen, 0.79);
    EXPECT_DOUBLE_EQ(mix.helium, 0.0);

    EXPECT_EQ(number(QV_FIELD_TANK_COUNT), 1u);
    qv_tank_t tank{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_SUCCESS);
    EXPECT_EQ(tank.gasmix, 0u);
    EXPECT_EQ(tank.type, QV_TANKVOLUME_NONE);
    EXPECT_DOUBLE_EQ(tank.beginpressure, 200.0);
    EXPECT_DOUBLE_EQ(tank.endpressure, 50.0);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 1, &tank), QV_STATUS_INVALIDARGS);

    double value = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_SURFACE, 0, &value), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &value), QV_STATUS_UNSUPPORTED);

    // The deco stop shares its time step with the depth byte after it; the
    // dive ends with a depth byte, so one more time step closes it.
    std::vector<Sample> out;
    ASSERT_EQ(samples(out), QV_STATUS_SUCCESS);
    EXPECT_EQ(out, (std::vector<Sample>{time_s(0), depth_ft(0), gasmix(0), time_s(20), depth_ft(10), time_s(40),
                                        depth_ft(30), time_s(60), event(QV_SAMPLE_EVENT_DECOSTOP), depth_ft(0),
                                        time_s(80), depth_ft(0)}));
}

TEST_F(EonParserTest, MapsTheEventsAndEndsWithoutClosingStepAfterAnEvent)
{
    open(record({0x0A, 0x7D, 0x7F, 0x81, 0x82, 0x80}));

    std::vector<Sample> out;
    ASSERT_EQ(samples(out), QV_STATUS_SUCCESS);
    EXPECT_EQ(out, (std::vector<Sample>{time_s(0), depth_ft(0), gasmix(0), time_s(20), depth_ft(10), time_s(40),
                                        event(QV_SAMPLE_EVENT_SURFACE), event(QV_SAMPLE_EVENT_CEILING),
                                        event(QV_SAMPLE_EVENT_ASCENT), depth_ft(0)}));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unknown event"));
    EXPECT_EQ(number(QV_FIELD_DIVETIME), 20u);
}

TEST_F(EonParserTest, ANitroxDiveHasItsMixAndNoTank)
{
    Bytes bytes = record({0x0A, 0xF6, 0x80});
    bytes[4] = 0x80; // nitrox
    bytes[5] = 32;
    open(bytes);

    qv_gasmix_t mix{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(mix.oxygen, 0.32);
    EXPECT_DOUBLE_EQ(mix.nitrogen, 0.68);
    EXPECT_EQ(number(QV_FIELD_TANK_COUNT), 0u);

    // On a Spyder the flag means nothing: an air dive with 64 bar at the start.
    open(bytes, true);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(mix.oxygen, 0.21);
    EXPECT_EQ(number(QV_FIELD_TANK_COUNT), 1u);
    qv_tank_t tank{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(tank.beginpressure, 64.0);
    EXPECT_DOUBLE_EQ(tank.endpressure, 50.0);
}

TEST_F(EonParserTest, NoPressuresMeanNoTank)
{
    Bytes bytes = record({0x0A, 0xF6, 0x80}, {56, 0});
    bytes[5] = 0;
    open(bytes);
    EXPECT_EQ(number(QV_FIELD_TANK_COUNT), 0u);
    qv_tank_t tank{};
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_INVALIDARGS);
}

TEST_F(EonParserTest, DatesAndTemperaturesOfBothFormats)
{
    struct Case {
        const char *what;
        bool spyder;
        uint8_t year;
        uint8_t temperature;
        int expected_year;
        double expected_temperature;
    };
    const Case cases[] = {
        {"Eon 1999", false, 0x99, 60, 1999, 20.0},
        {"Eon 2005", false, 0x05, 40, 2005, 0.0},
        {"Eon 2084", false, 0x84, 30, 2084, -10.0},
        {"Eon 1985", false, 0x85, 255, 1985, 215.0},
        {"Spyder 2089", true, 89, 0xFE, 2089, -2.0},
        {"Spyder 1990", true, 90, 25, 1990, 25.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = record({0x0A, 0xF6, 0x80}, {c.temperature, 25});
        bytes[6] = c.year;
        if (c.spyder) {
            bytes[7] = 12; // binary: December the 31st, 23:59
            bytes[8] = 31;
            bytes[9] = 23;
            bytes[10] = 59;
        }
        open(bytes, c.spyder);
        const qv_datetime_t dt = datetime();
        EXPECT_EQ(dt.year, c.expected_year);
        if (c.spyder) {
            EXPECT_EQ(dt.month, 12);
            EXPECT_EQ(dt.day, 31);
            EXPECT_EQ(dt.hour, 23);
            EXPECT_EQ(dt.minute, 59);
        }
        EXPECT_DOUBLE_EQ(real(QV_FIELD_TEMPERATURE_MINIMUM), c.expected_temperature);
    }
}

TEST_F(EonParserTest, RefusesRecordsItCannotDecode)
{
    struct Case {
        const char *what;
        Bytes bytes;
        bool end_marker_message;
    };
    const Case cases[] = {
        {"twelve bytes", Bytes(12, 0x00), false},
        {"no marker", record({0x0A, 0x0A}, {0x0A, 0x0A}), true},
        {"one byte after the marker", record({0x0A, 0x80}, {56}), true},
        {"nothing after the marker", record({0x0A, 0x80}, {}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        open(c.bytes);
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
        std::vector<Sample> out;
        EXPECT_EQ(samples(out), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(logged_message(QV_LOGLEVEL_ERROR, "No valid end marker found!"), c.end_marker_message);
    }

    // The date needs bytes 6 to 10.
    Bytes ten(10, 0x01);
    open(ten);
    qv_datetime_t dt{};
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
    Bytes eleven(11, 0x01);
    open(eleven);
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2001);
}

TEST_F(EonParserTest, ANullOutIsRefused)
{
    Bytes bytes = record({0x80});
    EXPECT_EQ(suunto_eon_parser_create(nullptr, context, bytes.data(), bytes.size(), 0), QV_STATUS_INVALIDARGS);
}

// The simulator's logbook in both formats, checked against the descriptions.
TEST_F(EonParserTest, DecodesTheLogbookInBothFormats)
{
    for (bool spyder : {false, true}) {
        for (const eon::Dive &dive : eon::builtin_logbook()) {
            SCOPED_TRACE(std::to_string(dive.year) + (spyder ? " Spyder" : " Eon"));
            open(eon::encode(dive, spyder), spyder);

            const qv_datetime_t dt = datetime();
            EXPECT_EQ(dt.year, dive.year);
            EXPECT_EQ(dt.month, dive.month);
            EXPECT_EQ(dt.day, dive.day);
            EXPECT_EQ(dt.hour, dive.hour);
            EXPECT_EQ(dt.minute, dive.minute);

            int depth = 0;
            int maxdepth = 0;
            unsigned int steps = 0;
            for (const eon::Step &step : dive.profile) {
                if (step.kind == eon::Step::Kind::depth) {
                    depth += step.value;
                    maxdepth = std::max(maxdepth, depth);
                    steps++;
                }
            }
            EXPECT_EQ(number(QV_FIELD_DIVETIME), steps * dive.interval);
            EXPECT_DOUBLE_EQ(real(QV_FIELD_MAXDEPTH), maxdepth * FOOT);
            EXPECT_DOUBLE_EQ(real(QV_FIELD_TEMPERATURE_MINIMUM), dive.minimum_temperature);

            qv_gasmix_t mix{};
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
            EXPECT_DOUBLE_EQ(mix.oxygen, (dive.o2 != 0 && !spyder ? dive.o2 : 21) / 100.0);

            std::vector<Sample> out;
            ASSERT_EQ(samples(out), QV_STATUS_SUCCESS);
            ASSERT_GE(out.size(), 5u);
            EXPECT_EQ(out.back(), depth_ft(0));
            const size_t ndepths = static_cast<size_t>(
                std::count_if(out.begin(), out.end(), [](const Sample &s) { return s.type == QV_SAMPLE_DEPTH; }));
            EXPECT_EQ(ndepths, steps + 2);
        }
    }
}

// ---------------------------------------------------------------------------
// Through the public dispatch with the model table's descriptors

class EonDispatchTest : public EonParserTest {
protected:
    void TearDown() override
    {
        for (qv_descriptor_t *descriptor : owned)
            qv_descriptor_free(descriptor);
        EonParserTest::TearDown();
    }

    const qv_descriptor_t *find(const char *product)
    {
        return qvtest::find_descriptor_if([&](qv_descriptor_t *descriptor) {
            owned.push_back(descriptor);
            return std::strcmp(qv_descriptor_get_vendor(descriptor), "Suunto") == 0 &&
                   std::strcmp(qv_descriptor_get_product(descriptor), product) == 0;
        });
    }

    std::vector<qv_descriptor_t *> owned;
};

TEST_F(EonDispatchTest, TheEonFamilyDecodesBcdDates)
{
    const Bytes bytes = eon::encode(eon::builtin_logbook().at(0));
    for (const char *product : {"Eon", "Solution Alpha", "Solution Nitrox"}) {
        SCOPED_TRACE(product);
        const qv_descriptor_t *descriptor = find(product);
        ASSERT_NE(descriptor, nullptr);
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(qv_parser_new2(&parser, context, descriptor, bytes.data(), bytes.size()), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_parser_get_type(parser), QV_FAMILY_SUUNTO_EON);
        EXPECT_EQ(datetime().year, 1999);
    }
}

TEST_F(EonDispatchTest, TheSpyderGetsTheEonParserWithBinaryDates)
{
    const qv_descriptor_t *spyder = find("Spyder");
    ASSERT_NE(spyder, nullptr);
    ASSERT_EQ(qv_descriptor_get_type(spyder), QV_FAMILY_SUUNTO_VYPER);
    ASSERT_EQ(qv_descriptor_get_model(spyder), 1u);

    // Year 2004 is 0x04 either way; the day tells binary from BCD: 28 is
    // stored as 0x1C, which a BCD decoding would read as 22.
    const eon::Dive dive = eon::builtin_logbook().at(2);
    const Bytes bytes = eon::encode(dive, true);
    ASSERT_EQ(qv_parser_new2(&parser, context, spyder, bytes.data(), bytes.size()), QV_STATUS_SUCCESS);
    const qv_datetime_t dt = datetime();
    EXPECT_EQ(dt.year, 2004);
    EXPECT_EQ(dt.month, 11);
    EXPECT_EQ(dt.day, 28);
    EXPECT_EQ(dt.hour, 9);
    EXPECT_EQ(dt.minute, 40);
    // Spyder temperatures are signed degrees, not offset by 40.
    EXPECT_DOUBLE_EQ(real(QV_FIELD_TEMPERATURE_MINIMUM), 11.0);

    // Another Vyper-family model keeps the Vyper parser, which cannot read
    // this record as its own (different header, shorter trailer).
    const qv_descriptor_t *vyper = find("Vyper");
    ASSERT_NE(vyper, nullptr);
    qv_parser_t *other = nullptr;
    ASSERT_EQ(qv_parser_new2(&other, context, vyper, bytes.data(), bytes.size()), QV_STATUS_SUCCESS);
    EXPECT_NE(other->vtable, parser->vtable);
    qv_parser_destroy(other);
}

} // namespace
