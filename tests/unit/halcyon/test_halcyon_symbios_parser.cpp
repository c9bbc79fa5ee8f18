// The Halcyon Symbios record decoder: the sample groups, gas mixes and
// tanks, the summary fields of the built-in dives, the start time in the
// device's or the host's zone, and the refusals of damaged records.
#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include "backends/halcyon/halcyon_symbios_parser.h"

#include "sim/halcyon/halcyon_symbios_dives.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace sy = qvsim::symbios;

// One recorded callback, copied so assertions can run after the walk has returned.
struct Sample {
    qv_sample_type_t type;
    qv_sample_value_t value;
};

void record_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    // Copies *value, so later callbacks do not alter what was recorded.
    static_cast<std::vector<Sample> *>(userdata)->push_back({type, *value});
}

Bytes join(std::initializer_list<Bytes> records)
{
    // Concatenates the encoded records into one dive buffer with sy::append.
    Bytes out;
    for (const Bytes &r : records)
        sy::append(out, r);
    return out;
}

class HalcyonSymbiosParser : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        // The parser is destroyed before the base teardown runs; qv_parser_destroy is also reached
        // when no parser was ever created.
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    void create(const Bytes &data)
    {
        // Replacing the parser lets one test decode several buffers; the ASSERT only leaves create
        // itself, so callers go on with a null parser on failure.
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(halcyon_symbios_parser_create(&parser, context, data.data(), data.size()), QV_STATUS_SUCCESS);
    }

    qv_status_t walk()
    {
        // Samples of an earlier walk are dropped so each walk is checked alone.
        samples.clear();
        return qv_parser_samples_foreach(parser, record_sample, &samples);
    }

    std::vector<qv_sample_type_t> types() const
    {
        std::vector<qv_sample_type_t> out;
        for (const Sample &s : samples)
            out.push_back(s.type);
        return out;
    }

    template <typename T>
    T field(qv_field_type_t type, unsigned int index = 0)
    {
        // The value is value-initialized, so a failed call reports its status and still returns
        // zero.
        T value{};
        EXPECT_EQ(qv_parser_get_field(parser, type, index, &value), QV_STATUS_SUCCESS) << type;
        return value;
    }

    qv_parser_t *parser = nullptr;
    std::vector<Sample> samples;
};

// Only interval and start are set; every other field keeps the default of sy::DeviceRecord.
sy::DeviceRecord device_record(uint8_t interval = 10)
{
    sy::DeviceRecord r;
    r.interval = interval;
    r.start = 100000;
    return r;
}

TEST_F(HalcyonSymbiosParser, DepthRecordsStartTheLaterSampleGroups)
{
    // Each depth record after the first opens a new sample group one interval later; the
    // temperature joins the group opened by depth 150.
    create(join({sy::device_record(device_record(10)), sy::depth(150), sy::temperature(201), sy::depth(320),
                 sy::depth(410)}));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    EXPECT_EQ(types(), (std::vector<qv_sample_type_t>{QV_SAMPLE_TIME, QV_SAMPLE_DEPTH, QV_SAMPLE_TEMPERATURE,
                                                      QV_SAMPLE_TIME, QV_SAMPLE_DEPTH, QV_SAMPLE_TIME,
                                                      QV_SAMPLE_DEPTH}));
    // Times are in milliseconds: interval 10 gives 10000, 20000 and 30000; depth 150 becomes 1.5 m
    // and temperature 201 becomes 20.1.
    EXPECT_EQ(samples[0].value.time, 10000u);
    EXPECT_DOUBLE_EQ(samples[1].value.depth, 1.5);
    EXPECT_DOUBLE_EQ(samples[2].value.temperature, 20.1);
    EXPECT_EQ(samples[3].value.time, 20000u);
    EXPECT_EQ(samples[5].value.time, 30000u);
    EXPECT_DOUBLE_EQ(samples[6].value.depth, 4.1);

    // Without an end record the dive time is that of the last group.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 30u);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 4.1);
    // With no pressure in the records the atmospheric field reports 1.013.
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_ATMOSPHERIC), 1.013);
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_OC);
}

TEST_F(HalcyonSymbiosParser, RecordsBecomeTheirSamples)
{
    // Interval 5 makes the first group 5000 ms; the version record and the filler records add no
    // samples.
    create(join({sy::device_record(device_record(5)), sy::version(1, 9), sy::depth(1000), sy::bearing(275),
                 sy::position(43'296'482, -5'369'780), sy::ppo2(121, 98, 130), sy::deco(42, 0, 17, 3),
                 sy::deco(0, 6, 25, 9), sy::filler(5, 4), sy::filler(7, 68), sy::filler(21, 8), sy::filler(21, 6)}));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    EXPECT_EQ(types(),
              (std::vector<qv_sample_type_t>{QV_SAMPLE_TIME, QV_SAMPLE_DEPTH, QV_SAMPLE_BEARING, QV_SAMPLE_LOCATION,
                                             QV_SAMPLE_PPO2, QV_SAMPLE_PPO2, QV_SAMPLE_PPO2, QV_SAMPLE_DECO,
                                             QV_SAMPLE_CNS, QV_SAMPLE_DECO, QV_SAMPLE_CNS}));
    EXPECT_EQ(samples[0].value.time, 5000u);
    EXPECT_EQ(samples[2].value.bearing, 275u);
    // Position 43296482 and -5369780 are millionths of a degree: 43.296482 and -5.36978.
    EXPECT_DOUBLE_EQ(samples[3].value.location.latitude, 43.296482);
    EXPECT_DOUBLE_EQ(samples[3].value.location.longitude, -5.36978);
    EXPECT_DOUBLE_EQ(samples[3].value.location.altitude, 0.0);
    // The three PPO2 values become three samples, the second with sensor 1 and 98 as 0.98.
    EXPECT_EQ(samples[5].value.ppo2.sensor, 1u);
    EXPECT_DOUBLE_EQ(samples[5].value.ppo2.value, 0.98);
    // A nonzero time gives an NDL of 42 minutes, 2520 s, at depth 0; the next record, time 0 and
    // depth 6, gives a deco stop at 6.0 m; 17 becomes a CNS of 0.17.
    EXPECT_EQ(samples[7].value.deco.type, QV_DECO_NDL);
    EXPECT_EQ(samples[7].value.deco.time, 42u * 60);
    EXPECT_DOUBLE_EQ(samples[7].value.deco.depth, 0.0);
    EXPECT_EQ(samples[7].value.deco.tts, 3u);
    EXPECT_DOUBLE_EQ(samples[8].value.cns, 0.17);
    EXPECT_EQ(samples[9].value.deco.type, QV_DECO_DECOSTOP);
    EXPECT_EQ(samples[9].value.deco.time, 0u);
    EXPECT_DOUBLE_EQ(samples[9].value.deco.depth, 6.0);
    EXPECT_EQ(samples[9].value.deco.tts, 9u);
}

TEST_F(HalcyonSymbiosParser, MixesAndTanks)
{
    // Repeating gas_mix(1, 32, 0) with the same values is accepted; only a change of a known mix
    // is refused, as in DamagedRecordsAreRefused.
    create(join({sy::device_record(device_record()), sy::gas_mix(1, 32, 0), sy::gas_mix(2, 50, 0),
                 sy::gas_mix(3, 0, 0), sy::depth(500), sy::tank_gas(1, 2000, 0x11), sy::depth(900),
                 sy::tank_gas(1, 1950, 0x11), sy::gas_mix(1, 32, 0), sy::depth(600), sy::tank_gas(2, 1800, 0x22),
                 sy::tank(4, 19987), sy::ppo2_oxygen(100, 101, 102, 1500, 0x11), sy::gas_switch(21, 0),
                 sy::gas_switch(21, 0), sy::tank(4, 19001)}));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);

    ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 3u);
    const qv_gasmix_t nitrox = field<qv_gasmix_t>(QV_FIELD_GASMIX, 0);
    EXPECT_DOUBLE_EQ(nitrox.oxygen, 0.32);
    EXPECT_DOUBLE_EQ(nitrox.helium, 0.0);
    EXPECT_DOUBLE_EQ(nitrox.nitrogen, 0.68);
    EXPECT_EQ(nitrox.usage, QV_USAGE_NONE);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 1).oxygen, 0.5);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 2).oxygen, 0.21); // the unnumbered mix

    // Tanks: key 0x11 on mix 1, key 0x22 on mix 2, id 4 (begun while mix 2
    // was breathed), the oxygen tank 0x11.
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 4u);
    const qv_tank_t first = field<qv_tank_t>(QV_FIELD_TANK, 0);
    EXPECT_EQ(first.gasmix, 0u);
    EXPECT_EQ(first.type, QV_TANKVOLUME_NONE);
    EXPECT_DOUBLE_EQ(first.volume, 0.0);
    EXPECT_DOUBLE_EQ(first.workpressure, 0.0);
    // Tank pressures in tenths: 2000 becomes 200.0 at the start and 1950 becomes 195.0 at the end.
    EXPECT_DOUBLE_EQ(first.beginpressure, 200.0);
    EXPECT_DOUBLE_EQ(first.endpressure, 195.0);
    EXPECT_EQ(first.usage, QV_USAGE_NONE);
    EXPECT_EQ(field<qv_tank_t>(QV_FIELD_TANK, 1).gasmix, 1u);
    const qv_tank_t by_id = field<qv_tank_t>(QV_FIELD_TANK, 2);
    EXPECT_EQ(by_id.gasmix, 1u);
    EXPECT_DOUBLE_EQ(by_id.beginpressure, 199.8); // hundredths kept in tenths
    EXPECT_DOUBLE_EQ(by_id.endpressure, 190.0);
    const qv_tank_t oxygen = field<qv_tank_t>(QV_FIELD_TANK, 3);
    EXPECT_EQ(oxygen.usage, QV_USAGE_OXYGEN);
    // The oxygen tank keyed 0x11 is a fourth tank, separate from the gas tank with the same key.
    EXPECT_DOUBLE_EQ(oxygen.beginpressure, 150.0);

    // Samples: the first mix is delivered by the first tank record, the
    // known mix again by its type 17 record, the unnumbered one each time.
    std::vector<unsigned int> mixes;
    std::vector<std::pair<unsigned int, double>> pressures;
    for (const Sample &s : samples) {
        if (s.type == QV_SAMPLE_GASMIX)
            mixes.push_back(s.value.gasmix);
        if (s.type == QV_SAMPLE_PRESSURE)
            pressures.emplace_back(s.value.pressure.tank, s.value.pressure.value);
    }
    // Mix 0 comes from the first tank record and again from the repeated gas_mix; the second gas
    // tank gives mix 1; each gas_switch gives mix 2.
    EXPECT_EQ(mixes, (std::vector<unsigned int>{0, 0, 1, 2, 2}));
    EXPECT_EQ(pressures, (std::vector<std::pair<unsigned int, double>>{
                             {0, 200.0}, {0, 195.0}, {1, 180.0}, {2, 199.8}, {3, 150.0}, {2, 190.0}}));

    // Indexes at or above the counts are refused.
    qv_gasmix_t gasmix{};
    // Three mixes make index 3 the first one refused; four tanks make it index 4.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 3, &gasmix), QV_STATUS_INVALIDARGS);
    qv_tank_t tank{};
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 4, &tank), QV_STATUS_INVALIDARGS);
}

TEST_F(HalcyonSymbiosParser, SummaryOfTheBuiltInDives)
{
    struct Expected {
        unsigned int divetime;
        double maxdepth;
        unsigned int gasmixes;
        unsigned int tanks;
        qv_divemode_t mode;
        unsigned int gf_low, gf_high;
        qv_datetime_t start;
    };
    // The start timezones come from the device's own zone: 7200 s is two hours east, -18000 s five
    // hours west.
    const Expected expected[] = {
        {360, 18.4, 1, 1, QV_DIVEMODE_OC, 30, 70, {2024, 6, 1, 9, 30, 0, 7200}},
        {900, 31.2, 2, 2, QV_DIVEMODE_OC, 40, 85, {2024, 6, 2, 14, 5, 0, 7200}},
        {900, 45.1, 1, 2, QV_DIVEMODE_CCR, 35, 75, {2024, 6, 3, 18, 0, 0, -18000}},
    };
    const auto dives = sy::builtin_logbook();
    ASSERT_EQ(dives.size(), std::size(expected));
    for (size_t i = 0; i < dives.size(); ++i) {
        SCOPED_TRACE(i);
        create(dives[i].data);
        const Expected &e = expected[i];
        EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), e.divetime);
        EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), e.maxdepth);
        EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), e.gasmixes);
        EXPECT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), e.tanks);
        EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), e.mode);
        const qv_decomodel_t model = field<qv_decomodel_t>(QV_FIELD_DECOMODEL);
        EXPECT_EQ(model.type, QV_DECOMODEL_BUHLMANN);
        EXPECT_EQ(model.conservatism, 0);
        EXPECT_EQ(model.params.gf.low, e.gf_low);
        EXPECT_EQ(model.params.gf.high, e.gf_high);
        qv_datetime_t dt{};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, e.start.year);
        EXPECT_EQ(dt.month, e.start.month);
        EXPECT_EQ(dt.day, e.start.day);
        EXPECT_EQ(dt.hour, e.start.hour);
        EXPECT_EQ(dt.minute, e.start.minute);
        EXPECT_EQ(dt.timezone, e.start.timezone);
        ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
        EXPECT_FALSE(samples.empty());
    }
    // The message after << is only evaluated when the assertion fails, so front() is only reached
    // with messages present.
    EXPECT_TRUE(logged.empty()) << logged.front().message;
}

TEST_F(HalcyonSymbiosParser, DiveTimeLeavesOutTheDurationAndNeverGoesNegative)
{
    sy::DeviceRecord r = device_record();
    r.duration = 2;
    // The end is 600 s after the start; a duration of 2 removes 120 s, giving 480.
    create(join({sy::device_record(r), sy::depth(100), sy::end_record(r.start + 600)}));
    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 480u);
    r.duration = 11;
    create(join({sy::device_record(r), sy::depth(100), sy::end_record(r.start + 600)}));
    // Duration 11 would remove 660 s, more than 600, so the dive time stops at 0 instead of
    // wrapping.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 0u);
}

TEST_F(HalcyonSymbiosParser, LogVersionChoosesTheZoneOfTheStartTime)
{
    std::optional<std::string> saved;
    if (const char *tz = std::getenv("TZ"))
        saved = tz;
    // TZ is changed and restored before the first assertion so a failing ASSERT cannot leave the
    // process in a changed zone.
    ASSERT_EQ(setenv("TZ", "JST-9", 1), 0);
    tzset();

    sy::DeviceRecord r = device_record();
    r.start = 0; // 2021-01-01 00:00:00 UTC
    r.timezone = -3;
    // The version record comes before the device record; log version 1.8 makes the start time use
    // the host's zone.
    create(join({sy::version(1, 8), sy::device_record(r)}));
    qv_datetime_t host{};
    const qv_status_t host_status = qv_parser_get_datetime(parser, &host);
    create(join({sy::version(1, 9), sy::device_record(r)}));
    qv_datetime_t own{};
    const qv_status_t own_status = qv_parser_get_datetime(parser, &own);

    if (saved)
        setenv("TZ", saved->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    ASSERT_EQ(host_status, QV_STATUS_SUCCESS);
    // Host zone JST-9: 2021-01-01 00:00 UTC becomes 09:00 that day, with a timezone of 32400 s.
    EXPECT_EQ(host.year, 2021);
    EXPECT_EQ(host.day, 1);
    EXPECT_EQ(host.hour, 9);
    EXPECT_EQ(host.timezone, 9 * 3600);
    ASSERT_EQ(own_status, QV_STATUS_SUCCESS);
    // Log version 1.9 uses the device's zone of -3 hours: 21:00 on 2020-12-31, timezone -10800 s.
    EXPECT_EQ(own.year, 2020);
    EXPECT_EQ(own.month, 12);
    EXPECT_EQ(own.day, 31);
    EXPECT_EQ(own.hour, 21);
    EXPECT_EQ(own.timezone, -3 * 3600);
}

TEST_F(HalcyonSymbiosParser, EmptyDiveHasNoSamplesAndUnsetFields)
{
    // An empty buffer and a lone 0x03 byte both decode as a dive without records.
    for (const Bytes &data : {Bytes{}, Bytes{0x03}}) {
        create(data);
        ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
        EXPECT_TRUE(samples.empty());
        qv_datetime_t dt{};
        // Without a device record the start time, atmospheric pressure, dive mode, deco model and
        // average depth are unsupported, while dive time and mix count report 0.
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_UNSUPPORTED);
        double value = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_ATMOSPHERIC, 0, &value), QV_STATUS_UNSUPPORTED);
        qv_divemode_t mode{};
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_UNSUPPORTED);
        qv_decomodel_t model{};
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &model), QV_STATUS_UNSUPPORTED);
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &value), QV_STATUS_UNSUPPORTED);
        EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 0u);
        EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 0u);
    }
}

TEST_F(HalcyonSymbiosParser, DiveModes)
{
    // Mode bytes 1 and 2 both map to CCR, 0 and 3 to open circuit, 4 to gauge.
    const std::pair<uint8_t, qv_divemode_t> modes[] = {
        {0, QV_DIVEMODE_OC}, {1, QV_DIVEMODE_CCR}, {2, QV_DIVEMODE_CCR}, {3, QV_DIVEMODE_OC}, {4, QV_DIVEMODE_GAUGE}};
    for (const auto &[byte, mode] : modes) {
        sy::DeviceRecord r = device_record();
        r.divemode = byte;
        create(sy::device_record(r));
        EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), mode) << int{byte};
    }
    sy::DeviceRecord r = device_record();
    r.divemode = 5;
    create(sy::device_record(r));
    qv_divemode_t mode{};
    // Byte 5 has no mapping and fails with QV_STATUS_DATAFORMAT.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_DATAFORMAT);
}

TEST_F(HalcyonSymbiosParser, UnknownAndRepeatedRecordsAreWarnings)
{
    create(join({sy::gradient_factors(30, 70), sy::gradient_factors(50, 90), sy::filler(0, 4), sy::filler(40, 7),
                 sy::depth(100)}));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Multiple GF values present."));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unknown record (type=0, size=4)"));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unknown record (type=40, size=7)"));
    const qv_decomodel_t model = field<qv_decomodel_t>(QV_FIELD_DECOMODEL);
    // The first gradient factors win; the second pair only logs a warning.
    EXPECT_EQ(model.params.gf.low, 30u);
    EXPECT_EQ(model.params.gf.high, 70u);
    // The first record (the GF) opened the group; the depth stays in it.
    EXPECT_EQ(types(), (std::vector<qv_sample_type_t>{QV_SAMPLE_TIME, QV_SAMPLE_DEPTH}));
}

TEST_F(HalcyonSymbiosParser, DamagedRecordsAreRefused)
{
    // Eleven tanks with distinct keys are one over the limit; the eleventh fails with
    // QV_STATUS_NOMEMORY.
    Bytes eleven_tanks;
    for (unsigned int key = 0; key < 11; ++key)
        sy::append(eleven_tanks, sy::tank_gas(0, 2000, key));
    Bytes eleven_mixes;
    for (unsigned int id = 1; id <= 11; ++id)
        sy::append(eleven_mixes, sy::gas_mix(static_cast<uint8_t>(id), static_cast<uint8_t>(20 + id), 0));
    // The length byte says 5, and one byte is appended so the record stays in the buffer but no
    // longer matches the 4 bytes a depth record needs.
    Bytes wrong_length = sy::depth(100);
    wrong_length[1] = 5;
    wrong_length.push_back(0);
    Bytes short21 = sy::filler(21, 7);

    struct Case {
        const char *name;
        Bytes data;
        qv_status_t status;
        std::string message;
    };
    const Case cases[] = {
        {"length 1", {3, 1, 0, 0}, QV_STATUS_DATAFORMAT, "Buffer overflow detected!"},
        {"past the end", {3, 4, 0}, QV_STATUS_DATAFORMAT, "Buffer overflow detected!"},
        {"record size", wrong_length, QV_STATUS_DATAFORMAT, "Unexpected record size (5 4)."},
        {"type 21", short21, QV_STATUS_DATAFORMAT, "Unexpected record size (7 8)."},
        {"mix changed", join({sy::gas_mix(2, 32, 0), sy::gas_mix(2, 36, 0)}), QV_STATUS_DATAFORMAT,
         "Gas mix 2 changed (32/0 -> 36/0)."},
        {"unknown mix id", join({sy::gas_mix(2, 32, 0), sy::tank_gas(3, 2000, 1)}), QV_STATUS_DATAFORMAT,
         "Invalid gas mix id (3)."},
        {"eleven tanks", eleven_tanks, QV_STATUS_NOMEMORY, "Maximum number of tanks reached."},
        {"eleven mixes", eleven_mixes, QV_STATUS_NOMEMORY, "Maximum number of gas mixes reached."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        create(c.data);
        EXPECT_EQ(walk(), c.status);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message)) << c.message;
        // The fields run the same walk and fail the same way.
        unsigned int divetime = 0;
        // Fields and the start time run the same walk, so they fail with the status of the sample
        // walk.
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), c.status);
        qv_datetime_t dt{};
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), c.status);
    }
}

TEST_F(HalcyonSymbiosParser, FieldsNeedNoPriorWalk)
{
    // No walk has run yet; the first field request decodes the whole dive and caches the results.
    create(sy::builtin_logbook()[1].data);
    // The first call caches; the sample walk afterwards gives the same.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 2u);
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    // After the walk the cached results stay the same: two tanks, the second starting at 190.0.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 2u);
    EXPECT_DOUBLE_EQ(field<qv_tank_t>(QV_FIELD_TANK, 1).beginpressure, 190.0);
}

} // namespace
