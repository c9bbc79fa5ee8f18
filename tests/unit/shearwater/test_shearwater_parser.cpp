// The Shearwater dive-image parser: the simulator's logbook in the three
// encodings (Predator blocks, Petrel-family blocks, the record layout), and
// small hand-made images for each record type and edge case.
#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/parser.h>

#include "backends/shearwater/shearwater_predator_parser.h"

#include "sim/shearwater/shearwater_dives.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using qvtest::Logged;
using Bytes = std::vector<uint8_t>;
namespace sw = qvsim::shearwater;

// Bar per psi: one psi in pascals divided by the 100000 pascals of a bar, so 3000 * PSI is about
// 206.84 bar. Pressure expectations below are written in psi and scaled by this.
constexpr double PSI = 6894.757293168361 / 100000.0;

// One callback result, keeping the sample type with its value so that a test can filter and
// inspect samples after the scan has ended.
struct Sample {
    qv_sample_type_t type;
    qv_sample_value_t value;
};

// Sample callback for qv_parser_samples_foreach: userdata must point to a std::vector<Sample>, and
// each call appends the type with the value it is handed, in the parser's order.
void collect(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    static_cast<std::vector<Sample> *>(userdata)->push_back({type, *value});
}

// Returns the samples of one type and keeps their order, so index 0 is the first such sample the
// parser emitted.
std::vector<Sample> only(const std::vector<Sample> &samples, qv_sample_type_t type)
{
    std::vector<Sample> out;
    std::copy_if(samples.begin(), samples.end(), std::back_inserter(out),
                 [type](const Sample &s) { return s.type == type; });
    return out;
}

// The three image encodings the tests feed the parser. Predator images are read with petrel set to
// false; the others with petrel set to true.
enum class Format { predator, petrel_blocks, records };

// Builds an image of a simulated dive. The block layouts differ only in the second number passed
// to encode_blocks. The Predator case always writes model 2 and ignores the model argument, which
// only the Petrel block and record encodings use.
Bytes encode(const sw::Dive &dive, Format format, uint8_t model = 5)
{
    switch (format) {
    case Format::predator:
        return sw::encode_blocks(dive, 7, 16, sw::Identity{1, 0x10, 2});
    case Format::petrel_blocks:
        return sw::encode_blocks(dive, 7, 32, sw::Identity{1, 0x10, model});
    case Format::records:
    default:
        return sw::encode_records(dive, sw::Identity{1, 0x10, model});
    }
}

// Fixture that owns one parser at a time and, through the base class, a context whose log messages
// land in logged.
class ShearwaterParserTest : public qvtest::LoggedContextTest {
protected:
    // Destroys the last parser before the base class tears down the context the parser was created
    // with.
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    // Replaces any earlier parser, so one test can parse several images in turn. The pointer is
    // reset first, so a failed create leaves nullptr rather than a destroyed parser. ASSERT_EQ
    // only returns from this helper: the test itself runs on after a failure.
    void create(const Bytes &image, bool petrel, unsigned int model = 5)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(shearwater_common_parser_create(&parser, context, image.data(), image.size(), model, petrel),
                  QV_STATUS_SUCCESS);
    }

    // Keeps the parser's flags in step with encode: petrel is true for every format but the
    // Predator, and the Predator is always parsed as model 2, the model its image carries.
    void create(const sw::Dive &dive, Format format, uint8_t model = 5)
    {
        create(encode(dive, format, model), format != Format::predator, format == Format::predator ? 2 : model);
    }

    // Runs a full sample scan and checks its status. Whatever was delivered before a failure is
    // still returned, so tests can inspect a partial scan.
    std::vector<Sample> samples(qv_status_t expected = QV_STATUS_SUCCESS)
    {
        std::vector<Sample> out;
        EXPECT_EQ(qv_parser_samples_foreach(parser, collect, &out), expected);
        return out;
    }

    // Reads one field into a value-initialized T. On failure the expectation fails, the field type
    // is printed, and the zero or default value is returned.
    template <typename T>
    T field(qv_field_type_t type, unsigned int index = 0)
    {
        T value{};
        EXPECT_EQ(qv_parser_get_field(parser, type, index, &value), QV_STATUS_SUCCESS) << type;
        return value;
    }

    // True only when a message with exactly this level and text was logged. Tests clear logged
    // between cases so that an earlier image cannot satisfy the check.
    bool logged_at(qv_loglevel_t level, const std::string &message) const
    {
        return std::any_of(logged.begin(), logged.end(),
                           [&](const Logged &l) { return l.level == level && l.message == message; });
    }

    // Created by create, destroyed by the next create or by TearDown.
    qv_parser_t *parser = nullptr;
};

// A hand-made dive in the record layout with n samples of one mix.
sw::Dive plain_dive(size_t n = 3)
{
    // Starts at 1700000000 with only the first of the ten header mixes set to 32 % oxygen. For n =
    // 3 the depths are 100, 120 and 140, which the record layout reports as 10.0, 12.0 and 14.0
    // depth units. Each sample breathes the same 32 % mix.
    sw::Dive dive;
    dive.start = 1700000000;
    dive.o2 = {32, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        sw::Sample s;
        s.depth = static_cast<unsigned int>(100 + 20 * i);
        s.o2 = 32;
        dive.samples.push_back(s);
    }
    return dive;
}

// ---------------------------------------------------------------------------
// The simulator's logbook

TEST_F(ShearwaterParserTest, BuiltinLogbookInEveryFormat)
{
    // The test depends on exactly four logbook dives, and later tests index dives 1 to 3 by
    // position.
    const std::vector<sw::Dive> logbook = sw::builtin_logbook();
    ASSERT_EQ(logbook.size(), 4u);
    for (Format format : {Format::predator, Format::petrel_blocks, Format::records}) {
        for (size_t n = 0; n < logbook.size(); ++n) {
            SCOPED_TRACE("format " + std::to_string(static_cast<int>(format)) + " dive " + std::to_string(n));
            const sw::Dive &dive = logbook[n];
            // Each iteration replaces the parser, so every format and dive gets a fresh parse.
            create(dive, format);

            qv_datetime_t dt = {};
            ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
            qv_datetime_t expected = {};
            qv_datetime_gmtime(&expected, dive.start);
            EXPECT_EQ(dt.year, expected.year);
            EXPECT_EQ(dt.day, expected.day);
            EXPECT_EQ(dt.hour, expected.hour);
            EXPECT_EQ(dt.minute, expected.minute);
            EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

            const unsigned int divetime = field<unsigned int>(QV_FIELD_DIVETIME);
            // The record layout keeps seconds, while the block layouts keep whole minutes rounded
            // up. For example, 125 s becomes (125 + 59) / 60 * 60 = 180 s.
            const unsigned int expected_time =
                format == Format::records ? sw::duration(dive) : (sw::duration(dive) + 59) / 60 * 60;
            EXPECT_EQ(divetime, expected_time);

            const double unit = dive.units ? 0.3048 : 1.0;
            const double maxdepth = field<double>(QV_FIELD_MAXDEPTH);
            const double expected_depth =
                format == Format::records ? sw::max_depth(dive) / 10.0 * unit : (sw::max_depth(dive) / 10) * unit;
            EXPECT_NEAR(maxdepth, expected_depth, 1e-9);

            const std::vector<Sample> all = samples();
            const std::vector<Sample> times = only(all, QV_SAMPLE_TIME);
            ASSERT_EQ(times.size(), dive.samples.size());
            // Samples are 10 s apart in milliseconds, so the last time equals the count times
            // 10000.
            EXPECT_EQ(times.back().value.time, dive.samples.size() * 10000);
            const std::vector<Sample> depths = only(all, QV_SAMPLE_DEPTH);
            double deepest = 0;
            for (const Sample &s : depths)
                deepest = std::max(deepest, s.value.depth);
            EXPECT_NEAR(deepest, sw::max_depth(dive) / 10.0 * unit, 1e-9);
            EXPECT_EQ(only(all, QV_SAMPLE_DECO).size(), dive.samples.size());
            EXPECT_EQ(all.front().type, QV_SAMPLE_TIME);

            // Every gas switch names a kept mix.
            const unsigned int nmixes = field<unsigned int>(QV_FIELD_GASMIX_COUNT);
            for (const Sample &s : only(all, QV_SAMPLE_GASMIX))
                EXPECT_LT(s.value.gasmix, nmixes);

            // The transmitters need the larger sample records.
            const unsigned int ntanks = field<unsigned int>(QV_FIELD_TANK_COUNT);
            // Only dive 3 has transmitters, and the Predator's smaller sample records carry no
            // tank data.
            EXPECT_EQ(ntanks, n == 3 && format != Format::predator ? 2u : 0u);
        }
    }
}

TEST_F(ShearwaterParserTest, BuiltinLogbookDetails)
{
    const std::vector<sw::Dive> logbook = sw::builtin_logbook();

    // The trimix dive: three open-circuit mixes, switched to in turn.
    create(logbook[1], Format::records);
    // Mix 0 is checked as 21/35 trimix; its nitrogen is the remainder, 1 - 0.21 - 0.35 = 0.44,
    // compared with a tolerance because the subtraction is not exact.
    ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 3u);
    const qv_gasmix_t trimix = field<qv_gasmix_t>(QV_FIELD_GASMIX, 0);
    EXPECT_DOUBLE_EQ(trimix.oxygen, 0.21);
    EXPECT_DOUBLE_EQ(trimix.helium, 0.35);
    EXPECT_NEAR(trimix.nitrogen, 0.44, 1e-12);
    EXPECT_EQ(trimix.usage, QV_USAGE_NONE);
    std::vector<Sample> all = samples();
    std::vector<Sample> switches = only(all, QV_SAMPLE_GASMIX);
    ASSERT_EQ(switches.size(), 3u);
    EXPECT_EQ(switches[0].value.gasmix, 0u);
    EXPECT_EQ(switches[1].value.gasmix, 1u);
    EXPECT_EQ(switches[2].value.gasmix, 2u);
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_OC);
    const qv_decomodel_t gf = field<qv_decomodel_t>(QV_FIELD_DECOMODEL);
    EXPECT_EQ(gf.type, QV_DECOMODEL_BUHLMANN);
    EXPECT_EQ(gf.params.gf.low, 40u);
    EXPECT_EQ(gf.params.gf.high, 80u);
    bool stop = false;
    for (const Sample &s : only(all, QV_SAMPLE_DECO))
        stop = stop || (s.value.deco.type == QV_DECO_DECOSTOP && s.value.deco.depth > 0);
    EXPECT_TRUE(stop);
    // Open circuit in the Petrel family: CNS with every sample.
    EXPECT_EQ(only(all, QV_SAMPLE_CNS).size(), logbook[1].samples.size());

    // The rebreather dive: diluents, three calibrated sensors, setpoints.
    for (Format format : {Format::predator, Format::records}) {
        // The same dive in two formats checks that both encodings yield the same mode, diluents
        // and deco model.
        create(logbook[2], format);
        EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_CCR);
        ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 2u);
        EXPECT_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 0).usage, QV_USAGE_DILUENT);
        const qv_decomodel_t vpm = field<qv_decomodel_t>(QV_FIELD_DECOMODEL);
        EXPECT_EQ(vpm.type, QV_DECOMODEL_VPM);
        EXPECT_EQ(vpm.conservatism, 2);
        all = samples();
        const std::vector<Sample> ppo2 = only(all, QV_SAMPLE_PPO2);
        // Four PPO2 samples per dive sample: first the value with no sensor, then one for each of
        // the three sensors.
        ASSERT_EQ(ppo2.size(), 4 * logbook[2].samples.size());
        const sw::Sample &first = logbook[2].samples[0];
        EXPECT_EQ(ppo2[0].value.ppo2.sensor, QV_SENSOR_NONE);
        EXPECT_DOUBLE_EQ(ppo2[0].value.ppo2.value, first.ppo2 / 100.0);
        EXPECT_EQ(ppo2[1].value.ppo2.sensor, 0u);
        // The Predator's calibration is scaled by 2.2.
        const double scale = format == Format::predator ? 2.2 : 1.0;
        // A sensor reading is the raw value times its calibration divided by 100000. Here that is
        // 2050 for sensor 0 and 1985 for sensor 2, and the Predator multiplies by 2.2 on top.
        EXPECT_NEAR(ppo2[1].value.ppo2.value, first.sensors[0] * 2050 / 100000.0 * scale, 1e-12);
        EXPECT_NEAR(ppo2[3].value.ppo2.value, first.sensors[2] * 1985 / 100000.0 * scale, 1e-12);
        const std::vector<Sample> setpoints = only(all, QV_SAMPLE_SETPOINT);
        ASSERT_EQ(setpoints.size(), logbook[2].samples.size());
        EXPECT_DOUBLE_EQ(setpoints.front().value.setpoint, 0.7);
        EXPECT_TRUE(std::any_of(setpoints.begin(), setpoints.end(),
                                [](const Sample &s) { return s.value.setpoint == 1.3; }));
        // The Predator yields no CNS samples, while the record layout gives one per sample.
        EXPECT_EQ(only(all, QV_SAMPLE_CNS).size(), format == Format::predator ? 0u : logbook[2].samples.size());
    }

    // The imperial dive: feet, Fahrenheit, fresh water, two transmitters and a bookmark.
    create(logbook[3], Format::records);
    // Eighty feet is 80 * 0.3048 = 24.384 m.
    EXPECT_NEAR(field<double>(QV_FIELD_MAXDEPTH), 80 * 0.3048, 1e-9);
    const qv_salinity_t salinity = field<qv_salinity_t>(QV_FIELD_SALINITY);
    EXPECT_EQ(salinity.type, QV_WATER_FRESH);
    EXPECT_DOUBLE_EQ(salinity.density, 1000.0);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_ATMOSPHERIC), 1.002);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 2u);
    const qv_tank_t tank = field<qv_tank_t>(QV_FIELD_TANK, 0);
    EXPECT_EQ(tank.gasmix, QV_GASMIX_UNKNOWN);
    // The first transmitter starts at 3000 psi, about 206.84 bar.
    EXPECT_NEAR(tank.beginpressure, 3000 * PSI, 1e-9);
    EXPECT_LT(tank.endpressure, tank.beginpressure);
    EXPECT_EQ(tank.usage, QV_USAGE_NONE);
    all = samples();
    const std::vector<Sample> temperatures = only(all, QV_SAMPLE_TEMPERATURE);
    // Fahrenheit is converted to Celsius as (F - 32) * 5 / 9, so 50 °F would give 10 °C.
    EXPECT_NEAR(temperatures.back().value.temperature, (logbook[3].samples.back().temperature - 32) * 5.0 / 9.0, 1e-9);
    // Each dive sample yields one pressure sample for each of the two transmitters.
    EXPECT_EQ(only(all, QV_SAMPLE_PRESSURE).size(), 2 * logbook[3].samples.size());
    EXPECT_EQ(only(all, QV_SAMPLE_RBT).size(), logbook[3].samples.size());
    const std::vector<Sample> events = only(all, QV_SAMPLE_EVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value.event.type, QV_SAMPLE_EVENT_BOOKMARK);
    EXPECT_EQ(events[0].value.event.value, 1u);
    const std::vector<Sample> bearings = only(all, QV_SAMPLE_BEARING);
    ASSERT_EQ(bearings.size(), 1u);
    EXPECT_EQ(bearings[0].value.bearing, 270u);
}

// ---------------------------------------------------------------------------
// Image sizes and layouts

TEST_F(ShearwaterParserTest, PredatorImageWithoutFinalBlock)
{
    // Two 128-byte blocks: the opening block and a second block starting with 0xFF 0xFE. Nothing
    // else follows, so the parser finds no sample blocks.
    Bytes image(256, 0x00);
    image[0] = image[1] = 0xFF;
    image[127] = 5;
    image[128] = 0xFF;
    image[129] = 0xFE;
    image[128 + 7] = 42; // 42 minutes
    image[128 + 5] = 30; // 30 m
    // Parsed as a Predator, model 2, with petrel false.
    create(image, false, 2);
    EXPECT_TRUE(samples().empty());
    // The header minutes are turned into seconds: 42 * 60 = 2520.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 42u * 60);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 30.0);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 0u);
}

TEST_F(ShearwaterParserTest, InvalidLengths)
{
    struct Case {
        size_t size;
        bool petrel;
    };
    // Every length here, from empty to 383 bytes, has to be refused as a bad data length, whether
    // or not petrel is set.
    for (const Case &c : {Case{0, false}, Case{1, true}, Case{255, false}, Case{300, true}, Case{383, true}}) {
        SCOPED_TRACE(c.size);
        logged.clear();
        Bytes image(c.size, 0xFF);
        create(image, c.petrel, 5);
        qv_datetime_t dt;
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(logged_at(QV_LOGLEVEL_ERROR, "Invalid data length."));
        // The scan runs again, and fails again.
        EXPECT_EQ(qv_parser_samples_foreach(parser, collect, nullptr), QV_STATUS_DATAFORMAT);
    }
}

TEST_F(ShearwaterParserTest, MissingOpeningOrClosingRecord)
{
    // The record type bytes to hide. The logged record number is the low four bits, so 0x23
    // becomes 3, 0x10 becomes 0 and 0x14 becomes 4.
    for (uint8_t missing : {uint8_t{0x23}, uint8_t{0x10}, uint8_t{0x14}}) {
        logged.clear();
        Bytes image = encode(plain_dive(), Format::records);
        // The record layout is 32 bytes per record, so each record's type sits at a multiple of
        // 32. Every record of the chosen type is retyped.
        for (size_t i = 0; i < image.size(); i += 32) {
            if (image[i] == missing)
                image[i] = 0x5F; // an unknown type: skipped
        }
        create(image, true);
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
        const unsigned int number = missing & 0x0F;
        EXPECT_TRUE(logged_at(QV_LOGLEVEL_ERROR, "Opening or closing record " + std::to_string(number) + " not found."))
            << number;
    }
}

TEST_F(ShearwaterParserTest, TruncatedAndDamagedImagesNeverReadOutside)
{
    // A fixed seed makes the damaged bytes the same on each run.
    std::mt19937 random(7);
    for (const sw::Dive &dive : sw::builtin_logbook()) {
        for (Format format : {Format::predator, Format::petrel_blocks, Format::records}) {
            const Bytes full = encode(dive, format);
            // The step grows by a seventh of the size, which tries every short length from 0 to 7
            // and sparser lengths further on, always ending at or before the full length.
            for (size_t size = 0; size <= full.size(); size += 1 + size / 7) {
                Bytes image(full.begin(), full.begin() + static_cast<ptrdiff_t>(size));
                // One byte in every image whose length is a nonzero multiple of 3 is overwritten
                // with a random value.
                if (!image.empty() && size % 3 == 0)
                    image[random() % image.size()] = static_cast<uint8_t>(random());
                create(image, format != Format::predator, format == Format::predator ? 2 : 5);
                qv_datetime_t dt;
                (void)qv_parser_get_datetime(parser, &dt);
                unsigned int count = 0;
                (void)qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count);
                for (unsigned int i = 0; i < count; ++i) {
                    qv_gasmix_t mix;
                    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, i, &mix), QV_STATUS_SUCCESS);
                }
                std::vector<Sample> out;
                (void)qv_parser_samples_foreach(parser, collect, &out);
            }
        }
    }
}

TEST_F(ShearwaterParserTest, FieldArguments)
{
    // One mix and no transmitters, so index 1 of the mixes and index 0 of the tanks are both out
    // of range.
    create(plain_dive(), Format::records);
    unsigned int value = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &value), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &value), QV_STATUS_UNSUPPORTED);
    qv_gasmix_t mix;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 1, &mix), QV_STATUS_INVALIDARGS);
    qv_tank_t tank;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_INVALIDARGS);
    // Record-layout images parsed with petrel set report the Petrel family.
    EXPECT_EQ(qv_parser_get_type(parser), QV_FAMILY_SHEARWATER_PETREL);
}

// ---------------------------------------------------------------------------
// Sample fields

TEST_F(ShearwaterParserTest, TemperatureOfNegativeBytes)
{
    // The expected results: -5 is read as 0 degrees, -128 as -26, and 0 and 31 are unchanged.
    sw::Dive dive = plain_dive(4);
    dive.samples[0].temperature = -5;
    dive.samples[1].temperature = -128;
    dive.samples[2].temperature = 0;
    dive.samples[3].temperature = 31;
    create(dive, Format::records);
    const std::vector<Sample> t = only(samples(), QV_SAMPLE_TEMPERATURE);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_DOUBLE_EQ(t[0].value.temperature, 0.0);
    EXPECT_DOUBLE_EQ(t[1].value.temperature, -26.0);
    EXPECT_DOUBLE_EQ(t[2].value.temperature, 0.0);
    EXPECT_DOUBLE_EQ(t[3].value.temperature, 31.0);
}

TEST_F(ShearwaterParserTest, OneGasmixSampleWithoutSwitches)
{
    // All five samples use mix 0, so the parser emits a gas mix sample only once, with the first
    // group.
    create(plain_dive(5), Format::records);
    const std::vector<Sample> all = samples();
    const std::vector<Sample> switches = only(all, QV_SAMPLE_GASMIX);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].value.gasmix, 0u);
    // The first group: time, depth, temperature, CNS, gas mix, deco.
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[0].type, QV_SAMPLE_TIME);
    EXPECT_EQ(all[1].type, QV_SAMPLE_DEPTH);
    EXPECT_EQ(all[2].type, QV_SAMPLE_TEMPERATURE);
    EXPECT_EQ(all[3].type, QV_SAMPLE_CNS);
    EXPECT_EQ(all[4].type, QV_SAMPLE_GASMIX);
    EXPECT_EQ(all[5].type, QV_SAMPLE_DECO);
    EXPECT_EQ(all[5].value.deco.type, QV_DECO_NDL);
    // The no-stop time is 99 minutes, that is 5940 s.
    EXPECT_EQ(all[5].value.deco.time, 99u * 60);
}

TEST_F(ShearwaterParserTest, DefaultCalibrationDisablesTheSensors)
{
    sw::Dive dive = plain_dive(2);
    // Dive mode 0 makes the dive closed circuit, and slot 5 holds the diluent used by every
    // sample, which have status 0.
    dive.divemode = 0;
    dive.o2[5] = 10;
    dive.he[5] = 50;
    dive.sensor_mask = 0x07;
    // All three sensors share one calibration value, which the parser treats as a default and so
    // disables the sensors.
    dive.calibration = {2100, 2100, 2100};
    for (sw::Sample &s : dive.samples) {
        s.status = 0;
        s.o2 = 10;
        s.he = 50;
        s.ppo2 = 120;
        s.sensors = {100, 110, 120};
    }
    create(dive, Format::records);
    const std::vector<Sample> ppo2 = only(samples(), QV_SAMPLE_PPO2);
    ASSERT_EQ(ppo2.size(), 2u);
    EXPECT_EQ(ppo2[0].value.ppo2.sensor, QV_SENSOR_NONE);
    // Only the value without a sensor is left, 120 / 100 = 1.2.
    EXPECT_DOUBLE_EQ(ppo2[0].value.ppo2.value, 1.2);
    EXPECT_TRUE(logged_at(QV_LOGLEVEL_WARNING, "Disabled all O2 sensors due to a default calibration value."));

    // One sensor with its own calibration keeps all three.
    dive.calibration = {2100, 2000, 2100};
    create(dive, Format::records);
    // Two samples with four PPO2 values each gives 8.
    EXPECT_EQ(only(samples(), QV_SAMPLE_PPO2).size(), 8u);

    // External PPO2: no PPO2 values at all, the setpoint still.
    for (sw::Sample &s : dive.samples)
        s.status = sw::STATUS_PPO2_EXTERNAL;
    create(dive, Format::records);
    const std::vector<Sample> all = samples();
    EXPECT_TRUE(only(all, QV_SAMPLE_PPO2).empty());
    EXPECT_EQ(only(all, QV_SAMPLE_SETPOINT).size(), 2u);
}

TEST_F(ShearwaterParserTest, PredatorSetpointFromTheHeader)
{
    sw::Dive dive = plain_dive(2);
    dive.o2[5] = 10;
    dive.he[5] = 50;
    // The Predator's setpoints come from the header in hundredths, 70 giving 0.7 and 125 giving
    // 1.25. The sample's status bit selects low or high.
    dive.setpoint_low = 70;
    dive.setpoint_high = 125;
    dive.samples[0].status = 0;
    dive.samples[1].status = sw::STATUS_SETPOINT_HIGH | sw::STATUS_SCR;
    for (sw::Sample &s : dive.samples) {
        s.o2 = 10;
        s.he = 50;
    }
    create(dive, Format::predator);
    const std::vector<Sample> setpoints = only(samples(), QV_SAMPLE_SETPOINT);
    ASSERT_EQ(setpoints.size(), 2u);
    EXPECT_DOUBLE_EQ(setpoints[0].value.setpoint, 0.7);
    EXPECT_DOUBLE_EQ(setpoints[1].value.setpoint, 1.25);
    // The last closed-circuit sample was semi-closed.
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_SCR);
}

TEST_F(ShearwaterParserTest, TericTimeZone)
{
    sw::Dive dive = plain_dive();
    dive.logversion = 9;
    // Minutes west of UTC, plus one hour of daylight saving: (-300 + 60) * 60 = -14400 s.
    dive.utc_offset = -300;
    dive.dst = 1;
    dive.interval = 2000;
    // Model 8 with log version 9 is the case that reports a time zone.
    create(dive, Format::records, 8);
    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.timezone, -14400);
    EXPECT_EQ(dt.hour, 22); // 1700000000 is 22:13:20
    EXPECT_EQ(dt.minute, 13);
    // The interval of the opening record applies from log version 9.
    const std::vector<Sample> times = only(samples(), QV_SAMPLE_TIME);
    ASSERT_EQ(times.size(), 3u);
    // Samples 2000 ms apart put the third at 3 * 2000 = 6000 ms.
    EXPECT_EQ(times[2].value.time, 6000u);

    // Another model, or an older log, has no zone.
    create(dive, Format::records, 5);
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);
    dive.logversion = 8;
    create(dive, Format::records, 8);
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

    // A corrupt offset (more than a day, or one that overflows in seconds)
    // is no zone; a full day still is one.
    dive.logversion = 9;
    // Offsets one minute past a day either way, a huge value and INT32_MIN must all give no zone
    // while the date itself still parses.
    for (const int32_t offset : {24 * 60 + 1, -24 * 60 - 1, 50331823, INT32_MIN}) {
        SCOPED_TRACE(offset);
        dive.utc_offset = offset;
        create(dive, Format::records, 8);
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);
    }
    // Exactly minus one day without daylight saving is still accepted: -1440 * 60 = -86400 s.
    dive.utc_offset = -24 * 60;
    dive.dst = 0;
    create(dive, Format::records, 8);
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.timezone, -86400);
}

TEST_F(ShearwaterParserTest, DiveModeCodes)
{
    struct Case {
        uint8_t code;
        qv_status_t status;
        qv_divemode_t mode;
    };
    // Codes 0 and 5 read as CCR, 1, 6 and 12 as OC, 2 and 3 as gauge, 4 as SCR and 7 as freedive.
    // Codes 8, 11 and 13 are refused.
    const std::vector<Case> cases = {
        {0, QV_STATUS_SUCCESS, QV_DIVEMODE_CCR},      {5, QV_STATUS_SUCCESS, QV_DIVEMODE_CCR},
        {1, QV_STATUS_SUCCESS, QV_DIVEMODE_OC},       {6, QV_STATUS_SUCCESS, QV_DIVEMODE_OC},
        {12, QV_STATUS_SUCCESS, QV_DIVEMODE_OC},      {2, QV_STATUS_SUCCESS, QV_DIVEMODE_GAUGE},
        {3, QV_STATUS_SUCCESS, QV_DIVEMODE_GAUGE},    {4, QV_STATUS_SUCCESS, QV_DIVEMODE_SCR},
        {7, QV_STATUS_SUCCESS, QV_DIVEMODE_FREEDIVE}, {8, QV_STATUS_DATAFORMAT, 0},
        {11, QV_STATUS_DATAFORMAT, 0},                {13, QV_STATUS_DATAFORMAT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        sw::Dive dive = plain_dive();
        dive.logversion = 8; // the header's mode counts
        dive.divemode = c.code;
        create(dive, Format::records);
        // The preset value is never checked on failure, since only successful reads compare the
        // mode.
        qv_divemode_t mode = 99;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), c.status);
        if (c.status == QV_STATUS_SUCCESS) {
            EXPECT_EQ(mode, c.mode);
        }
    }
}

TEST_F(ShearwaterParserTest, DecoModels)
{
    struct Case {
        uint8_t model;
        qv_status_t status;
        qv_decomodel_type_t type;
        int conservatism;
    };
    // The VPM conservatism is set to 3 in every case, but only the VPM model reports it; Bühlmann
    // and DCIEM give 0.
    for (const Case &c : {Case{0, QV_STATUS_SUCCESS, QV_DECOMODEL_BUHLMANN, 0},
                          Case{2, QV_STATUS_SUCCESS, QV_DECOMODEL_VPM, 3},
                          Case{3, QV_STATUS_SUCCESS, QV_DECOMODEL_DCIEM, 0},
                          Case{4, QV_STATUS_DATAFORMAT, QV_DECOMODEL_NONE, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.model));
        for (Format format : {Format::predator, Format::records}) {
            sw::Dive dive = plain_dive();
            dive.deco_model = c.model;
            dive.vpm_conservatism = 3;
            create(dive, format);
            qv_decomodel_t model = {};
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &model), c.status);
            if (c.status != QV_STATUS_SUCCESS)
                continue;
            EXPECT_EQ(model.type, c.type);
            EXPECT_EQ(model.conservatism, c.conservatism);
            if (c.type == QV_DECOMODEL_BUHLMANN) {
                // The gradient factors 30/70 come from the simulator's default dive, since this
                // test does not set them.
                EXPECT_EQ(model.params.gf.low, 30u);
                EXPECT_EQ(model.params.gf.high, 70u);
            }
        }
    }
}

TEST_F(ShearwaterParserTest, GasMixLimitAndUnknownMix)
{
    // 21 different mixes: the table holds 20.
    sw::Dive many = plain_dive(21);
    // Oxygen 40 % to 60 %, one new mix per sample. The header table is cleared so that only sample
    // mixes count.
    for (size_t i = 0; i < many.samples.size(); ++i)
        many.samples[i].o2 = static_cast<uint8_t>(40 + i);
    many.o2 = {};
    create(many, Format::records);
    unsigned int count = 0;
    // A 21st mix is refused once the table holds 20.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_NOMEMORY);
    EXPECT_TRUE(logged_at(QV_LOGLEVEL_ERROR, "Maximum number of gas mixes reached."));

    // A closed-circuit sample in a dive the header calls open circuit: its
    // diluent is not kept.
    sw::Dive odd = plain_dive(2);
    odd.logversion = 8;
    odd.divemode = 1;
    // Status 0 makes the second sample closed circuit in a dive whose header says open circuit.
    // Its mix is not counted, and the sample scan then fails on it.
    odd.samples[1].status = 0;
    create(odd, Format::records);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 1u);
    samples(QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_at(QV_LOGLEVEL_ERROR, "Invalid gas mix."));

    // Mixes neither enabled nor used are left out.
    sw::Dive unused = plain_dive(2);
    unused.o2 = {32, 50, 0, 0, 0, 0, 0, 0, 0, 0};
    // Bit i of the enabled mask keeps header mix i: 0x0001 keeps only the 32 % mix, and 0x0003
    // keeps both.
    unused.enabled = 0x0001;
    create(unused, Format::records);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 1u);
    unused.enabled = 0x0003;
    create(unused, Format::records);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 2u);
}

// ---------------------------------------------------------------------------
// Record types

TEST_F(ShearwaterParserTest, FreediveRecords)
{
    // No regular samples, so all samples below come from the inserted record.
    sw::Dive dive = plain_dive(0);
    dive.atmospheric = 1000;
    dive.density = 1020;
    Bytes image = encode(dive, Format::records);
    // A freedive record before the closing records: two groups, then zeros.
    size_t at = 0;
    // The search steps through whole 32-byte records to the first one whose type byte is 0x20, and
    // the freedive record is inserted before it.
    while (image[at] != 0x20)
        at += 32;
    Bytes record(32, 0x00);
    // Values are big-endian: 0x07D0 is 2000 and 0x00F5 is 245. The second group starts at byte 8,
    // with 0x03E8 as 1000 and 0xFFF6 as -10.
    record[0] = 0x02;
    record[1] = 0x07; // 2000 mbar
    record[2] = 0xD0;
    record[3] = 0x00; // 24.5 degrees
    record[4] = 245;
    record[8] = 0x01;
    record[9] = 0x03; // 1000 mbar: the surface
    record[10] = 0xE8;
    record[11] = 0xFF; // -1.0 degree
    record[12] = 0xF6;
    image.insert(image.begin() + static_cast<ptrdiff_t>(at), record.begin(), record.end());
    create(image, true);
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_FREEDIVE);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 0u);
    const std::vector<Sample> all = samples();
    // Two groups with time, depth and temperature each; the zeroed groups that follow yield
    // nothing.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].value.time, 10000u);
    // Depth is the pressure above the surface divided by density and gravity: (2000 - 1000) mbar *
    // 100 Pa / (1020 * 9.80665) gives about 9.997 m.
    EXPECT_NEAR(all[1].value.depth, 1000 * 100.0 / (1020 * 9.80665), 1e-9);
    EXPECT_DOUBLE_EQ(all[2].value.temperature, 24.5);
    EXPECT_EQ(all[3].value.time, 20000u);
    EXPECT_DOUBLE_EQ(all[4].value.depth, 0.0);
    EXPECT_DOUBLE_EQ(all[5].value.temperature, -1.0);
}

// Sample times are milliseconds in 32 bits: an image whose time would run
// past 4294967.295 s is refused instead of wrapping back to the start. At
// 65535 ms (the longest interval of the record layout) 65537 samples end
// exactly at 4294967295 ms; at the 10 s of the block layout 429496 fit.
TEST_F(ShearwaterParserTest, SampleTimesThatWouldWrapAreRefused)
{
    // Builds a dive of n equal samples whose opening record carries the interval, which log
    // version 9 honours.
    auto dive_of = [](size_t n, uint16_t interval) {
        sw::Dive dive = plain_dive(0);
        dive.logversion = 9;
        dive.interval = interval;
        sw::Sample s;
        s.depth = 100;
        s.o2 = 32;
        dive.samples.assign(n, s);
        return dive;
    };
    // Freedive records of four groups each, the last one with the rest.
    auto freedive = [&](size_t ngroups) {
        // The interval of 65535 ms comes from this base image, so every freedive group is 65535 ms
        // after the last.
        Bytes image = encode(dive_of(0, 65535), Format::records);
        size_t at = 0;
        while (image[at] != 0x20)
            at += 32;
        Bytes records;
        for (size_t done = 0; done < ngroups; done += 4) {
            Bytes record(32, 0x00);
            record[0] = 0x02;
            // Each 8-byte group gets 0x03F5, that is 1013, in bytes 1 and 2. The last record fills
            // only the groups that remain and leaves the rest zero.
            for (size_t g = 0; g < 4 && done + g < ngroups; ++g) {
                record[8 * g + 1] = 0x03; // 1013 mbar
                record[8 * g + 2] = 0xF5;
            }
            records.insert(records.end(), record.begin(), record.end());
        }
        image.insert(image.begin() + static_cast<ptrdiff_t>(at), records.begin(), records.end());
        return image;
    };
    struct Case {
        const char *name;
        Bytes image;
        bool petrel;
        qv_status_t status;
        uint64_t times;
        uint32_t last;
    };
    // 65537 * 65535 = 4294967295, the largest 32-bit value, and 429496 * 10000 = 4294960000. One
    // more sample passes the limit, so the scan fails after it has delivered exactly the samples
    // that fit.
    const Case cases[] = {
        {"records, 65537 samples at 65535 ms", encode(dive_of(65537, 65535), Format::records), true,
         QV_STATUS_SUCCESS, 65537, 4294967295u},
        {"records, 65538 samples at 65535 ms", encode(dive_of(65538, 65535), Format::records), true,
         QV_STATUS_DATAFORMAT, 65537, 4294967295u},
        {"freedive, 65537 groups at 65535 ms", freedive(65537), true, QV_STATUS_SUCCESS, 65537, 4294967295u},
        {"freedive, 65538 groups at 65535 ms", freedive(65538), true, QV_STATUS_DATAFORMAT, 65537, 4294967295u},
        {"Predator blocks, 429496 samples at 10 s", encode(dive_of(429496, 10000), Format::predator), false,
         QV_STATUS_SUCCESS, 429496, 4294960000u},
        {"Predator blocks, 429497 samples at 10 s", encode(dive_of(429497, 10000), Format::predator), false,
         QV_STATUS_DATAFORMAT, 429496, 4294960000u},
    };

    // Counts the time samples, keeps the last one, and notes whether any time failed to increase.
    struct Timeline {
        uint64_t times = 0;
        uint32_t last = 0;
        bool backwards = false;
    };
    auto on_sample = [](qv_sample_type_t type, const qv_sample_value_t *value, void *userdata) {
        auto *t = static_cast<Timeline *>(userdata);
        if (type != QV_SAMPLE_TIME)
            return;
        // The first time sample is never compared, since there is no earlier one.
        if (t->times != 0 && value->time <= t->last)
            t->backwards = true;
        t->times++;
        t->last = value->time;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        // Block images are parsed as the Predator, model 2, and record images as model 5.
        create(c.image, c.petrel, c.petrel ? 5 : 2);
        Timeline t;
        EXPECT_EQ(qv_parser_samples_foreach(parser, on_sample, &t), c.status);
        EXPECT_EQ(t.times, c.times);
        EXPECT_EQ(t.last, c.last);
        EXPECT_FALSE(t.backwards);
        EXPECT_EQ(logged_at(QV_LOGLEVEL_ERROR, "Sample time out of range."), c.status != QV_STATUS_SUCCESS);
    }
}

TEST_F(ShearwaterParserTest, ExtendedSamplesAndTransmitters)
{
    sw::Dive dive = plain_dive(2);
    dive.logversion = 14;
    dive.names = {"T1", "T2", "SA", "SB"};
    dive.samples[0].tank1 = 0x1000 | 1000; // 2000 psi
    dive.samples[1].tank1 = 0xFFF0;        // no data
    dive.samples[0].tank2 = 0x0000;        // no data
    // Extended values map to slots 2 to 5 in order and are worth two psi each, so 1200 is 2400
    // psi. Here slot 3 has no data and slot 5 has 0.
    dive.samples[0].extended = std::array<uint16_t, 4>{1200, 0xFFFF, 1500, 0};
    dive.samples[1].extended = std::array<uint16_t, 4>{1100, 0x2000, 1400, 900};
    create(dive, Format::records);

    // Slots 0, 2, 4 and 5 carry data.
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 4u);
    // Tanks are numbered by the slots that carry data: slot 0 becomes tank 0, slot 2 tank 1, slot
    // 4 tank 2 and slot 5 tank 3.
    const qv_tank_t t0 = field<qv_tank_t>(QV_FIELD_TANK, 0);
    EXPECT_NEAR(t0.beginpressure, 2000 * PSI, 1e-9);
    // Slot 0 has data only in the first sample, so its begin and end pressures are the same 2000
    // psi.
    EXPECT_NEAR(t0.endpressure, 2000 * PSI, 1e-9);
    const qv_tank_t t1 = field<qv_tank_t>(QV_FIELD_TANK, 1);
    EXPECT_NEAR(t1.beginpressure, 2400 * PSI, 1e-9);
    EXPECT_NEAR(t1.endpressure, 2200 * PSI, 1e-9);
    const qv_tank_t t2 = field<qv_tank_t>(QV_FIELD_TANK, 2);
    EXPECT_EQ(t2.usage, QV_USAGE_DILUENT);
    EXPECT_NEAR(t2.beginpressure, 3000 * PSI, 1e-9);
    const qv_tank_t t3 = field<qv_tank_t>(QV_FIELD_TANK, 3);
    EXPECT_EQ(t3.usage, QV_USAGE_OXYGEN);
    EXPECT_NEAR(t3.beginpressure, 1800 * PSI, 1e-9);

    const std::vector<Sample> pressures = only(samples(), QV_SAMPLE_PRESSURE);
    // Sample 1: slot 0; its extended record: slots 2 and 4. Sample 2's
    // extended record: slots 2, 4 and 5.
    ASSERT_EQ(pressures.size(), 6u);
    EXPECT_EQ(pressures[0].value.pressure.tank, 0u);
    EXPECT_EQ(pressures[1].value.pressure.tank, 1u);
    EXPECT_EQ(pressures[2].value.pressure.tank, 2u);
    EXPECT_EQ(pressures[5].value.pressure.tank, 3u);
    // The last pressure is slot 5 of sample 2, where 900 gives 1800 psi.
    EXPECT_NEAR(pressures[5].value.pressure.value, 1800 * PSI, 1e-9);

    // Before log version 13 the extended records are not read.
    dive.logversion = 12;
    create(dive, Format::records);
    // Only the transmitter in the regular sample is left.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 1u);
}

TEST_F(ShearwaterParserTest, TankUsage)
{
    // A rebreather without the high-pressure flag: usage by name.
    sw::Dive ccr = plain_dive(2);
    ccr.logversion = 13;
    ccr.divemode = 0;
    ccr.o2[5] = 21;
    // Tank usage follows the names: D1 is read as diluent and O2 as oxygen.
    ccr.names = {"D1", "O2", "", ""};
    for (sw::Sample &s : ccr.samples) {
        s.status = 0;
        s.o2 = 21;
        s.tank1 = 1000;
        s.tank2 = 900;
    }
    create(ccr, Format::records);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 2u);
    EXPECT_EQ(field<qv_tank_t>(QV_FIELD_TANK, 0).usage, QV_USAGE_DILUENT);
    EXPECT_EQ(field<qv_tank_t>(QV_FIELD_TANK, 1).usage, QV_USAGE_OXYGEN);

    // AI mode 4 of log versions 7 to 13: the two transmitters feed slots 4
    // and 5, diluent and oxygen.
    ccr.aimode = 4;
    ccr.names = {"XX", "YY", "", ""};
    create(ccr, Format::records);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 2u);
    EXPECT_EQ(field<qv_tank_t>(QV_FIELD_TANK, 0).usage, QV_USAGE_DILUENT);
    EXPECT_EQ(field<qv_tank_t>(QV_FIELD_TANK, 1).usage, QV_USAGE_OXYGEN);

    // Open-circuit sidemount: two transmitter bits.
    sw::Dive oc = plain_dive(2);
    oc.logversion = 7;
    oc.sidemount = 0x03;
    for (sw::Sample &s : oc.samples) {
        s.tank1 = 1000;
        s.tank2 = 900;
    }
    create(oc, Format::records);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 2u);
    EXPECT_EQ(field<qv_tank_t>(QV_FIELD_TANK, 0).usage, QV_USAGE_SIDEMOUNT);
    EXPECT_EQ(field<qv_tank_t>(QV_FIELD_TANK, 1).usage, QV_USAGE_SIDEMOUNT);
    oc.sidemount = 0x01;
    create(oc, Format::records);
    EXPECT_EQ(field<qv_tank_t>(QV_FIELD_TANK, 0).usage, QV_USAGE_NONE);

    // Open-circuit records (0x03) carry one transmitter only.
    for (sw::Sample &s : oc.samples)
        s.oc_record = true;
    create(oc, Format::records);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 1u);
}

TEST_F(ShearwaterParserTest, BookmarksAndPositions)
{
    sw::Dive dive = plain_dive(3);
    dive.logversion = 17;
    dive.samples[0].bookmark = 7;
    // A heading of all ones gives no bearing sample, so only the second heading, 45, is reported.
    dive.samples[0].heading = 0xFFFFFFFF; // no bearing
    dive.samples[1].bookmark = 8;
    dive.samples[1].heading = 45;
    // Coordinates are in hundred-thousandths of a degree: 4512345 is 45.12345 and -7312345 is
    // -73.12345.
    dive.start_position = sw::Position{2, 4512345, -7312345};
    dive.end_position = sw::Position{3, -3300000, 15100000};
    create(dive, Format::records);
    const std::vector<Sample> all = samples();
    const std::vector<Sample> events = only(all, QV_SAMPLE_EVENT);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].value.event.value, 7u);
    EXPECT_EQ(events[1].value.event.value, 8u);
    const std::vector<Sample> bearings = only(all, QV_SAMPLE_BEARING);
    ASSERT_EQ(bearings.size(), 1u);
    EXPECT_EQ(bearings[0].value.bearing, 45u);
    const std::vector<Sample> locations = only(all, QV_SAMPLE_LOCATION);
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_NEAR(locations[0].value.location.latitude, 45.12345, 1e-9);
    EXPECT_NEAR(locations[0].value.location.longitude, -73.12345, 1e-9);
    EXPECT_NEAR(locations[1].value.location.latitude, -33.0, 1e-9);
    EXPECT_NEAR(locations[1].value.location.longitude, 151.0, 1e-9);

    // Kind 1 carries no position; log version 16 has none.
    dive.start_position->kind = 1;
    create(dive, Format::records);
    EXPECT_EQ(only(samples(), QV_SAMPLE_LOCATION).size(), 1u);
    dive.logversion = 16;
    create(dive, Format::records);
    EXPECT_TRUE(only(samples(), QV_SAMPLE_LOCATION).empty());
}

TEST_F(ShearwaterParserTest, FinalRecordReplacesTheModel)
{
    // The Predator's sensor calibration (times 2.2) follows the creation
    // model, the time zone the final record's.
    sw::Dive dive = plain_dive();
    dive.logversion = 9;
    dive.utc_offset = 60;
    // The image says model 8 while the parser is told model 5. The zone is still read, as the
    // final record's model decides, and 60 minutes become 3600 s.
    create(encode(dive, Format::records, 8), true, 5);
    qv_datetime_t dt;
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.timezone, 3600);
}

} // namespace
