// The Divesoft Freedom parser on the simulator's dives of both header
// versions and on small hand-made logs for its edge cases: header checks,
// fields, the gas and tank lists, the sample stream and its errors.
#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/parser.h>

#include "backends/divesoft/divesoft_freedom_parser.h"

#include "sim/divesoft/divesoft_freedom_dives.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace ds = qvsim::divesoft;

// Exercises the Divesoft Freedom parser. Each test encodes a dive with the simulator's helpers,
// either a built-in logbook entry or records built by hand through log_of(), creates a parser on
// the bytes, and checks the datetime, the fields and the sample stream. Samples are collected in
// callback order; of_type() filters them by type, and times_of() pairs each one with the time of
// the time sample before it. Parser creation is expected to succeed even on malformed logs:
// header, tank and gas errors surface as statuses from the later get and foreach calls, and their
// messages are checked in the captured log. The fixture's create() replaces the current parser, so
// one test can check several logs.
struct Sample {
    qv_sample_type_t type;
    qv_sample_value_t value;
};

void collect_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    // Appends the type and a copy of the value to the vector behind userdata, keeping callback
    // order.
    static_cast<std::vector<Sample> *>(userdata)->push_back({type, *value});
}

std::vector<Sample> of_type(const std::vector<Sample> &samples, qv_sample_type_t type)
{
    // Keeps only the samples of one type, in stream order.
    std::vector<Sample> out;
    std::copy_if(samples.begin(), samples.end(), std::back_inserter(out),
                 [type](const Sample &s) { return s.type == type; });
    return out;
}

// The time of the group each sample belongs to, in seconds.
std::vector<unsigned int> times_of(const std::vector<Sample> &samples, qv_sample_type_t type)
{
    std::vector<unsigned int> out;
    unsigned int time = 0;
    for (const Sample &s : samples) {
        if (s.type == QV_SAMPLE_TIME)
            time = s.value.time / 1000;
        else if (s.type == type)
            out.push_back(time);
    }
    return out;
}

// A version 2 dive with the given records and mode.
Bytes log_of(std::vector<ds::Record> records, unsigned int version = 2, unsigned int divemode = 1)
{
    ds::Dive dive;
    dive.version = version;
    // Start, dive time and maximum depth are fixed, so logs differ only in records, version and
    // mode.
    dive.start = 800000000;
    dive.divetime = 600;
    dive.divemode = divemode;
    dive.maxdepth = 1234;
    dive.records = std::move(records);
    return ds::encode(dive);
}

class DivesoftParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    void create(const Bytes &log)
    {
        // Destroys any earlier parser first so a test can parse several logs in turn. Creation
        // must succeed for every log, including the malformed ones in HeaderChecks.
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(divesoft_freedom_parser_create(&parser, context, log.data(), log.size()), QV_STATUS_SUCCESS);
    }

    qv_status_t samples(std::vector<Sample> &out)
    {
        // Cleared first, so a failing run leaves only the samples emitted before the error.
        out.clear();
        return qv_parser_samples_foreach(parser, collect_sample, &out);
    }

    bool logged_prefix(const std::string &prefix) const
    {
        return std::any_of(logged.begin(), logged.end(),
                           [&](const qvtest::Logged &l) { return l.message.rfind(prefix, 0) == 0; });
    }

    template <typename T>
    T field(qv_field_type_t type, unsigned int index = 0)
    {
        // Value-initialised, so a failed call, already reported as a test failure, returns zeros
        // instead of stack contents.
        T value{};
        EXPECT_EQ(qv_parser_get_field(parser, type, index, &value), QV_STATUS_SUCCESS) << type;
        return value;
    }

    qv_parser_t *parser = nullptr;
};

TEST_F(DivesoftParserTest, OpenCircuitNitroxDive)
{
    const std::vector<ds::Dive> logbook = ds::builtin_logbook(2);
    create(ds::encode(logbook[0]));

    qv_datetime_t dt{};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    // 2025-03-02 10:00:00 UTC, one hour east.
    EXPECT_EQ(dt.year, 2025);
    EXPECT_EQ(dt.month, 3);
    EXPECT_EQ(dt.day, 2);
    EXPECT_EQ(dt.hour, 11);
    EXPECT_EQ(dt.minute, 0);
    EXPECT_EQ(dt.timezone, 3600);

    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 2760u);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 36.0);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_AVGDEPTH), logbook[0].avgdepth / 100.0);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_ATMOSPHERIC), 1.0132);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_MINIMUM), 17.0);
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_OC);

    const auto salinity = field<qv_salinity_t>(QV_FIELD_SALINITY);
    EXPECT_EQ(salinity.type, QV_WATER_SALT);
    EXPECT_DOUBLE_EQ(salinity.density, 1028.0);

    const auto model = field<qv_decomodel_t>(QV_FIELD_DECOMODEL);
    EXPECT_EQ(model.type, QV_DECOMODEL_BUHLMANN);
    EXPECT_EQ(model.params.gf.low, 30u);
    EXPECT_EQ(model.params.gf.high, 85u);

    ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 2u);
    const auto mix0 = field<qv_gasmix_t>(QV_FIELD_GASMIX, 0);
    const auto mix1 = field<qv_gasmix_t>(QV_FIELD_GASMIX, 1);
    EXPECT_DOUBLE_EQ(mix0.oxygen, 0.32);
    EXPECT_DOUBLE_EQ(mix0.nitrogen, 0.68);
    EXPECT_DOUBLE_EQ(mix1.oxygen, 0.50);
    EXPECT_EQ(mix1.usage, QV_USAGE_NONE);
    qv_gasmix_t none{};
    // Indexes past the count are refused: with two mixes, index 2 fails.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 2, &none), QV_STATUS_INVALIDARGS);

    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 2u);
    const auto tank0 = field<qv_tank_t>(QV_FIELD_TANK, 0);
    EXPECT_EQ(tank0.gasmix, 0u);
    EXPECT_EQ(tank0.type, QV_TANKVOLUME_METRIC);
    EXPECT_DOUBLE_EQ(tank0.volume, 12.0);
    EXPECT_DOUBLE_EQ(tank0.workpressure, 232.0);
    EXPECT_DOUBLE_EQ(tank0.beginpressure, 230.0);
    EXPECT_DOUBLE_EQ(tank0.endpressure, 116.0);
    const auto tank1 = field<qv_tank_t>(QV_FIELD_TANK, 1);
    EXPECT_EQ(tank1.gasmix, 1u);
    EXPECT_DOUBLE_EQ(tank1.beginpressure, 200.0);
    EXPECT_DOUBLE_EQ(tank1.endpressure, 164.0);
    qv_tank_t notank{};
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 2, &notank), QV_STATUS_INVALIDARGS);
    double unused = 0;
    // A field the log does not provide is unsupported rather than a data error.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_SURFACE, 0, &unused), QV_STATUS_UNSUPPORTED);

    std::vector<Sample> s;
    ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.front().type, QV_SAMPLE_TIME);
    // The stream opens with a time sample at 0 before any other sample.
    EXPECT_EQ(s.front().value.time, 0u);
    // 2760 / 30 = 92 intervals, plus the point at 0, gives 93 depths.
    const auto depths = of_type(s, QV_SAMPLE_DEPTH);
    EXPECT_EQ(depths.size(), 93u); // every 30 s from 0 to 2760
    EXPECT_DOUBLE_EQ(std::max_element(depths.begin(), depths.end(),
                                      [](const Sample &a, const Sample &b) {
                                          return a.value.depth < b.value.depth;
                                      })->value.depth,
                     36.0);
    const auto gases = of_type(s, QV_SAMPLE_GASMIX);
    ASSERT_EQ(gases.size(), 1u);
    EXPECT_EQ(gases[0].value.gasmix, 1u);
    // The single switch, to mix 1, falls in the group at 2100 s.
    EXPECT_EQ(times_of(s, QV_SAMPLE_GASMIX), std::vector<unsigned int>{2100});
    const auto cns = of_type(s, QV_SAMPLE_CNS);
    ASSERT_EQ(cns.size(), 2u);
    EXPECT_DOUBLE_EQ(cns[0].value.cns, 0.15);
    const auto bearings = of_type(s, QV_SAMPLE_BEARING);
    ASSERT_EQ(bearings.size(), 1u);
    EXPECT_EQ(bearings[0].value.bearing, 270u);
    const auto pressures = of_type(s, QV_SAMPLE_PRESSURE);
    ASSERT_EQ(pressures.size(), 8u);
    // The second pressure sample belongs to tank 1; the first starts at tank 0's begin pressure of
    // 230 bar.
    EXPECT_EQ(pressures[1].value.pressure.tank, 1u);
    EXPECT_DOUBLE_EQ(pressures[0].value.pressure.value, 230.0);

    // Decompression: stops at 3 m from 1800 s, no-decompression time before.
    bool stop = false, ndl = false;
    for (const Sample &d : of_type(s, QV_SAMPLE_DECO)) {
        if (d.value.deco.type == QV_DECO_DECOSTOP) {
            stop = true;
            EXPECT_DOUBLE_EQ(d.value.deco.depth, 3.0);
            EXPECT_EQ(d.value.deco.time, 0u);
        } else {
            ndl = true;
            EXPECT_EQ(d.value.deco.type, QV_DECO_NDL);
            // No-decompression times are whole minutes, expressed in seconds.
            EXPECT_EQ(d.value.deco.time % 60, 0u);
        }
        // Every decompression sample, stop or not, carries a time to surface above 0.
        EXPECT_GT(d.value.deco.tts, 0u);
    }
    EXPECT_TRUE(stop);
    EXPECT_TRUE(ndl);
}

TEST_F(DivesoftParserTest, ClosedCircuitTrimixDive)
{
    create(ds::encode(ds::builtin_logbook(2)[1]));
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_CCR);
    EXPECT_EQ(field<qv_decomodel_t>(QV_FIELD_DECOMODEL).type, QV_DECOMODEL_VPM);

    // Bailout, oxygen, diluent, then the second diluent of the list.
    ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 4u);
    const qv_usage_t usages[] = {QV_USAGE_NONE, QV_USAGE_OXYGEN, QV_USAGE_DILUENT, QV_USAGE_DILUENT};
    const double oxygen[] = {0.50, 1.0, 0.18, 0.21};
    for (unsigned int i = 0; i < 4; ++i) {
        const auto mix = field<qv_gasmix_t>(QV_FIELD_GASMIX, i);
        EXPECT_EQ(mix.usage, usages[i]) << i;
        EXPECT_DOUBLE_EQ(mix.oxygen, oxygen[i]) << i;
    }
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 2).helium, 0.45);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 3u);
    // Tank 1 holds the oxygen mix, index 1.
    EXPECT_EQ(field<qv_tank_t>(QV_FIELD_TANK, 1).gasmix, 1u);
    EXPECT_DOUBLE_EQ(field<qv_tank_t>(QV_FIELD_TANK, 1).endpressure, 176.0);

    std::vector<Sample> s;
    ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
    const auto gases = of_type(s, QV_SAMPLE_GASMIX);
    ASSERT_EQ(gases.size(), 2u);
    // Both switches go to the diluents, mixes 2 and 3.
    EXPECT_EQ(gases[0].value.gasmix, 2u);
    EXPECT_EQ(gases[1].value.gasmix, 3u);
    const auto setpoints = of_type(s, QV_SAMPLE_SETPOINT);
    ASSERT_FALSE(setpoints.empty());
    EXPECT_DOUBLE_EQ(setpoints[0].value.setpoint, 0.7);

    // Direct sensor values (sensors 0 and 1; 0xFFFF and 0 are none) and the
    // calibrated readings (sensors 0 and 1; 2 and 3 have failed states).
    const auto ppo2 = of_type(s, QV_SAMPLE_PPO2);
    std::vector<unsigned int> sensors;
    for (const Sample &p : ppo2)
        sensors.push_back(p.value.ppo2.sensor);
    EXPECT_EQ(std::count(sensors.begin(), sensors.end(), 2u), 0);
    EXPECT_EQ(std::count(sensors.begin(), sensors.end(), 3u), 0);
    EXPECT_EQ(ppo2.size(), 30u * 4); // 30 measurement times, 2 direct and 2 calibrated each
    // At 300 s: sensor 0 direct 1.3 bar, calibrated 4100 * 31.50 / 100000.
    std::vector<double> at300;
    unsigned int time = 0;
    // Within one time group, the direct reading of sensor 0 comes before its calibrated one.
    for (const Sample &x : s) {
        if (x.type == QV_SAMPLE_TIME)
            time = x.value.time / 1000;
        else if (x.type == QV_SAMPLE_PPO2 && time == 300 && x.value.ppo2.sensor == 0)
            at300.push_back(x.value.ppo2.value);
    }
    ASSERT_EQ(at300.size(), 2u);
    EXPECT_DOUBLE_EQ(at300[0], 1.3);
    // 4100 × 31.50 = 129150, and 129150 / 100000 = 1.2915 bar.
    EXPECT_DOUBLE_EQ(at300[1], 4100 * 31.50 / 100000);
}

TEST_F(DivesoftParserTest, LakeDiveWithPositionAndBookmark)
{
    create(ds::encode(ds::builtin_logbook(2)[2]));
    qv_datetime_t dt{};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.hour, 3); // 08:00 UTC, five hours west
    EXPECT_EQ(dt.timezone, -18000);
    const auto salinity = field<qv_salinity_t>(QV_FIELD_SALINITY);
    EXPECT_EQ(salinity.type, QV_WATER_FRESH);
    EXPECT_DOUBLE_EQ(salinity.density, 1000.0);

    std::vector<Sample> s;
    ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
    const auto locations = of_type(s, QV_SAMPLE_LOCATION);
    ASSERT_EQ(locations.size(), 1u);
    EXPECT_DOUBLE_EQ(locations[0].value.location.latitude, 50.087451);
    EXPECT_DOUBLE_EQ(locations[0].value.location.longitude, 14.420671);
    const auto events = of_type(s, QV_SAMPLE_EVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value.event.type, QV_SAMPLE_EVENT_BOOKMARK);
    // The bookmark falls in the group at 600 s.
    EXPECT_EQ(times_of(s, QV_SAMPLE_EVENT), std::vector<unsigned int>{600});
    EXPECT_TRUE(of_type(s, QV_SAMPLE_BEARING).empty()); // the heading was negative
}

TEST_F(DivesoftParserTest, VersionOneDives)
{
    const std::vector<ds::Dive> logbook = ds::builtin_logbook(1);
    create(ds::encode(logbook[0]));
    qv_datetime_t dt{};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2025);
    EXPECT_EQ(dt.month, 1);
    EXPECT_EQ(dt.day, 13);
    EXPECT_EQ(dt.hour, 10);
    // Version 1 headers give no timezone and, below, no average depth.
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);
    double avg = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &avg), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 2400u);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 24.0);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_MINIMUM), 15.0);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_ATMOSPHERIC), 1.0125);
    // Open circuit: the header's gas is not added.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 1u);

    // Closed circuit: the header's gas is the initial diluent.
    create(ds::encode(logbook[1]));
    ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 2u);
    const auto diluent = field<qv_gasmix_t>(QV_FIELD_GASMIX, 1);
    EXPECT_EQ(diluent.usage, QV_USAGE_DILUENT);
    EXPECT_DOUBLE_EQ(diluent.oxygen, 0.21);
    EXPECT_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 0).usage, QV_USAGE_OXYGEN);
    std::vector<Sample> s;
    ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
    // Before any record, the stream opens with time 0 and a switch to the header's diluent, mix 1.
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0].type, QV_SAMPLE_TIME);
    EXPECT_EQ(s[1].type, QV_SAMPLE_GASMIX);
    EXPECT_EQ(s[1].value.gasmix, 1u);
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_CCR);
}

TEST_F(DivesoftParserTest, HeaderChecks)
{
    // A valid version 2 log with one point, altered per case below.
    const Bytes good = log_of({ds::point(0, 100)});
    struct Case {
        const char *name;
        Bytes log;
        const char *message;
    };
    Bytes bad_crc = good;
    // Flipping one bit, in byte 4 here or in byte 20 below, makes the stored and computed header
    // checksums disagree.
    bad_crc[4] ^= 0x01;
    Bytes changed = good;
    changed[20] ^= 0x40; // a header byte under the checksum
    Bytes unknown = good;
    // Byte 3 is changed so the version field matches no known version.
    unknown[3] = 0x46;
    // Version 1 logs are checked against a shorter header: 31 bytes fail, as 63 do for version 2.
    const Bytes v1 = log_of({}, 1);
    const Case cases[] = {
        {"empty", Bytes{}, "Unexpected header size (0)."},
        {"three bytes", Bytes(good.begin(), good.begin() + 3), "Unexpected header size (3)."},
        {"short v2", Bytes(good.begin(), good.begin() + 63), "Unexpected header size (63)."},
        {"short v1", Bytes(v1.begin(), v1.begin() + 31), "Unexpected header size (31)."},
        {"version", unknown, "Unexpected header version (46566944)."},
        {"checksum", bad_crc, "Invalid header checksum ("},
        {"altered", changed, "Invalid header checksum ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so the prefix check sees only this log's messages.
        logged.clear();
        // Creation succeeds; each later call reports DATAFORMAT and the sample callback is never
        // reached.
        create(c.log);
        qv_datetime_t dt{};
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
        std::vector<Sample> s;
        EXPECT_EQ(samples(s), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(s.empty());
        EXPECT_TRUE(logged_prefix(c.message)) << c.message;
    }
}

TEST_F(DivesoftParserTest, TimestampsMovingBackwards)
{
    // Back by 3 seconds: skipped with a warning.
    create(log_of({ds::point(10, 100), ds::point(7, 200), ds::point(20, 300)}));
    std::vector<Sample> s;
    ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
    const auto depths = of_type(s, QV_SAMPLE_DEPTH);
    ASSERT_EQ(depths.size(), 2u);
    // The surviving points are at 10 s and 20 s; a stored 300 reads as 3.0 m.
    EXPECT_DOUBLE_EQ(depths[1].value.depth, 3.0);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Timestamp moved backwards (7 10)."));

    // Back by 6 seconds: the end.
    create(log_of({ds::point(10, 100), ds::point(4, 200), ds::point(20, 300)}));
    EXPECT_EQ(samples(s), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Timestamp moved backwards (4 10)."));

    // Records of one time share one group.
    create(log_of({ds::point(10, 100), ds::event(10, 26), ds::point(11, 120)}));
    ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
    // Times 10, 10 and 11 give two groups, each opened by one time sample.
    EXPECT_EQ(of_type(s, QV_SAMPLE_TIME).size(), 2u);
}

TEST_F(DivesoftParserTest, CcrGasNumbersAreFixed)
{
    // In mode 2 (closed circuit), the two gas records the warnings name as tanks 2 and 3 get mix
    // ids 0 and 1 renumbered to 10 and 11, which yields the oxygen and diluent usages. The other
    // two keep no usage.
    create(log_of({ds::gas(0, 21, 0, 30, 200, 0, 0), ds::gas(0, 32, 0, 30, 200, 1, 1),
                   ds::gas(0, 100, 0, 30, 200, 2, 0), ds::gas(0, 10, 70, 30, 200, 3, 1)},
                  2, 2));
    ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 4u);
    EXPECT_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 0).usage, QV_USAGE_NONE);
    EXPECT_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 1).usage, QV_USAGE_NONE);
    EXPECT_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 2).usage, QV_USAGE_OXYGEN);
    EXPECT_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 3).usage, QV_USAGE_DILUENT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Fixed the CCR gas mix id (0 -> 10) for tank 2."));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Fixed the CCR gas mix id (1 -> 11) for tank 3."));
    // The two warnings total 2 and each appears at least once, so each is logged exactly once
    // however often the fields are read.
    EXPECT_EQ(logged_count("Fixed the CCR gas mix id (0 -> 10) for tank 2.") +
                  logged_count("Fixed the CCR gas mix id (1 -> 11) for tank 3."),
              2u);
}

TEST_F(DivesoftParserTest, TanksAndMixesErrorsAndLimits)
{
    // A pressure of a transmitter without a tank.
    create(log_of({ds::gas(0, 21, 0, 120, 200, 0, 0), ds::tank_pressures(0, {100, 0, 0, 0, 0, 90})}));
    // The pressure 90 sits at index 5, where no tank exists; the zeros at indexes 1 to 4 raise
    // nothing.
    unsigned int count = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &count), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Tank 5 not found."));

    // Thirteen gases.
    std::vector<ds::Record> records;
    for (unsigned int i = 0; i < 13; ++i)
        records.push_back(ds::gas(0, 20 + i, 0, 120, 200, i, i));
    create(log_of(records));
    // Twelve mixes is the most the parser holds; a thirteenth fails with NOMEMORY.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_NOMEMORY);
    EXPECT_TRUE(logged_message("Maximum number of gas mixes reached."));

    // Twelve distinct gases, then switches to a thirteenth.
    records.resize(12);
    // Code 5 with 99 percent oxygen matches none of the twelve, so the switch needs a thirteenth
    // mix.
    records.push_back(ds::event(10, 5, {99, 0}));
    create(log_of(records));
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_NOMEMORY);

    // A tank without a usable volume, and two tanks with the same gas.
    create(log_of({ds::gas(0, 21, 0, 1000, 200, 0, 0), ds::gas(0, 21, 0, 120, 450, 1, 1),
                   ds::gas(0, 21, 0, 120, 200, 2, 2)}));
    // All three tanks hold 21 percent oxygen with no helium, so they share one mix.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 1u);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 3u);
    // Tanks 0 and 1 each differ from tank 2 in one value, 1000 in place of 120 and 450 in place of
    // 200. Both come back with no volume type and zero volume and working pressure.
    for (unsigned int i = 0; i < 2; ++i) {
        const auto tank = field<qv_tank_t>(QV_FIELD_TANK, i);
        EXPECT_EQ(tank.type, QV_TANKVOLUME_NONE) << i;
        EXPECT_DOUBLE_EQ(tank.volume, 0.0) << i;
        EXPECT_DOUBLE_EQ(tank.workpressure, 0.0) << i;
    }
    const auto tank = field<qv_tank_t>(QV_FIELD_TANK, 2);
    EXPECT_EQ(tank.type, QV_TANKVOLUME_METRIC);
    EXPECT_EQ(tank.gasmix, 0u); // the one mix all three share
}

TEST_F(DivesoftParserTest, DiveModes)
{
    struct Case {
        unsigned int mode;
        qv_status_t status;
        qv_divemode_t divemode;
    };
    // Header modes 0 to 9: 0 gives no divemode; 2, 3 and 8 all map to closed circuit; 6 and 7 to
    // semi-closed; 9 is out of range.
    const Case cases[] = {
        {0, QV_STATUS_UNSUPPORTED, 0},     {1, QV_STATUS_SUCCESS, QV_DIVEMODE_OC},
        {2, QV_STATUS_SUCCESS, QV_DIVEMODE_CCR}, {3, QV_STATUS_SUCCESS, QV_DIVEMODE_CCR},
        {4, QV_STATUS_SUCCESS, QV_DIVEMODE_FREEDIVE}, {5, QV_STATUS_SUCCESS, QV_DIVEMODE_GAUGE},
        {6, QV_STATUS_SUCCESS, QV_DIVEMODE_SCR}, {7, QV_STATUS_SUCCESS, QV_DIVEMODE_SCR},
        {8, QV_STATUS_SUCCESS, QV_DIVEMODE_CCR}, {9, QV_STATUS_DATAFORMAT, 0},
    };
    for (const Case &c : cases) {
        create(log_of({}, 2, c.mode));
        // Preset to 99 so an unwritten output would show; it is compared only when the call
        // succeeds.
        qv_divemode_t mode = 99;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), c.status) << c.mode;
        if (c.status == QV_STATUS_SUCCESS) {
            EXPECT_EQ(mode, c.divemode) << c.mode;
        }
    }
}

TEST_F(DivesoftParserTest, EmptyAndPartialRecords)
{
    Bytes log = log_of({ds::point(0, 100)});
    // A record of sixteen 0xFF bytes is skipped with a warning.
    log.insert(log.end(), 16, 0xFF);
    const Bytes more = log_of({ds::point(30, 250)});
    // The last 16 bytes of another log are its one point record, at 30 s with 250, read as 2.5 m.
    log.insert(log.end(), more.end() - 16, more.end());
    log.insert(log.end(), {0x00, 0x01, 0x02}); // not a whole record
    create(log);
    std::vector<Sample> s;
    // The 3 trailing bytes, shorter than a record, end the stream without an error.
    ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
    const auto depths = of_type(s, QV_SAMPLE_DEPTH);
    ASSERT_EQ(depths.size(), 2u);
    EXPECT_DOUBLE_EQ(depths[1].value.depth, 2.5);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Skipping empty sample."));
}

TEST_F(DivesoftParserTest, GasSwitchesByUsage)
{
    // Code 24 with a rebreather mode byte switches to a diluent; code 5 to
    // an open-circuit gas; 23 always to a diluent.
    create(log_of({ds::gas(0, 21, 0, 120, 200, 0, 0), ds::event(0, 24, {21, 0, 3}), ds::event(10, 5, {21, 0}),
                   ds::event(20, 23, {15, 55}), ds::event(30, 24, {21, 0, 1})},
                  2, 3));
    // Mode 3 is closed circuit. Mix 0 is the tank's 21/0; the first switch's diluent 21/0 becomes
    // mix 1 because its usage differs, and 15/55 adds mix 2.
    ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 3u);
    std::vector<Sample> s;
    ASSERT_EQ(samples(s), QV_STATUS_SUCCESS);
    std::vector<unsigned int> indexes;
    for (const Sample &g : of_type(s, QV_SAMPLE_GASMIX))
        indexes.push_back(g.value.gasmix);
    // Traced: code 24 with mode byte 3 gives diluent mix 1; code 5 gives open-circuit mix 0; code
    // 23 gives diluent mix 2; code 24 with mode byte 1 goes back to open-circuit mix 0.
    EXPECT_EQ(indexes, (std::vector<unsigned int>{1, 0, 2, 0}));
    EXPECT_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 1).usage, QV_USAGE_DILUENT);
    EXPECT_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 2).usage, QV_USAGE_DILUENT);
}

} // namespace
