// The Atom 2 family parser: the simulator's dives of every record variant,
// and small hand-made records for the date formats, the sample formats and
// the edge cases of the profile (surface and tank records, freedives, gas
// mixes, broken records).
#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include "backends/oceanic/oceanic_atom2_parser.h"

#include "sim/oceanic/oceanic_atom2_dives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace atom2 = qvsim::atom2;

constexpr double FEET = 0.3048;
// Bar per psi: pascals per psi divided by 100000 pascals per bar.
constexpr double PSI = 6894.757293168361 / 100000.0;

// One delivered sample, kept by value. Vendor bytes are copied into it so they can still be
// checked after the walk.
struct Sample {
    qv_sample_type_t type;
    qv_sample_value_t value;
    Bytes vendor;
};

// Callback for qv_parser_samples_foreach. userdata is the std::vector<Sample> to append to.
void collect(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    Sample sample{type, *value, {}};
    if (type == QV_SAMPLE_VENDOR) {
        const auto *data = static_cast<const uint8_t *>(value->vendor.data);
        sample.vendor.assign(data, data + value->vendor.size);
    }
    static_cast<std::vector<Sample> *>(userdata)->push_back(sample);
}

// Fahrenheit to Celsius, the unit of the parser's temperatures: 70 °F gives about 21.1 °C.
double fahrenheit(double f)
{
    return (f - 32.0) * 5.0 / 9.0;
}

// Little-endian store of the low 16 bits. The byte at at + 1 must exist.
void put16(Bytes &b, size_t at, unsigned int value)
{
    b[at] = static_cast<uint8_t>(value & 0xFF);
    b[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Fixture with one context and at most one parser at a time.
class Atom2Parser : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qv_context_new(&context), QV_STATUS_SUCCESS); }
    void TearDown() override
    {
        qv_parser_destroy(parser);
        qv_context_free(context);
    }

    void create(const Bytes &record, unsigned int model)
    {
        // The previous parser is destroyed first, so a test may create several in turn. A failed
        // ASSERT below only leaves the helper.
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(oceanic_atom2_parser_create(&parser, context, record.data(), record.size(), model),
                  QV_STATUS_SUCCESS);
    }

    // Returns the walk's status. Samples delivered before a failure stay in out, and the tests
    // rely on this.
    qv_status_t samples(std::vector<Sample> &out) { return qv_parser_samples_foreach(parser, collect, &out); }

    std::vector<Sample> of_type(const std::vector<Sample> &all, qv_sample_type_t type)
    {
        std::vector<Sample> out;
        for (const Sample &s : all) {
            if (s.type == type)
                out.push_back(s);
        }
        return out;
    }

    template <typename T>
    T field(qv_field_type_t type, unsigned int index = 0)
    {
        // Value-initialized, so a failed read returns zero, and the EXPECT records the failure.
        T value{};
        EXPECT_EQ(qv_parser_get_field(parser, type, index, &value), QV_STATUS_SUCCESS) << type;
        return value;
    }

    qv_context_t *context = nullptr;
    qv_parser_t *parser = nullptr;
};

// ---------------------------------------------------------------------------
// The simulator's dives

// What each simulated model's records hold beyond depth and time.
struct Variant {
    unsigned int model;
    unsigned int nmixes; // mixes stored; 0: as many as the dive describes (Sage)
    bool delta_temperature; // changes of at most 3 degrees per sample
    enum class Pressure { none, psi, fives } pressure; // none, whole psi, units of 5 psi
    // Whether the model's samples carry deco stops and no-decompression times.
    bool deco;
    // Whether the model's samples carry remaining bottom time.
    bool rbt;
};

// One row per simulated model, with what its encoding stores.
constexpr Variant variants[] = {
    {atom2::MODEL_ATOM2, 3, true, Variant::Pressure::psi, false, false},
    {atom2::MODEL_SAGE, 0, false, Variant::Pressure::psi, true, false},
    {atom2::MODEL_AMPHOS_AIR2, 3, true, Variant::Pressure::fives, false, false},
    {atom2::MODEL_I300C, 3, false, Variant::Pressure::none, true, false},
    {atom2::MODEL_OC1, 3, false, Variant::Pressure::psi, true, true},
    {atom2::MODEL_PROPLUSX, 4, false, Variant::Pressure::psi, true, true},
};

TEST_F(Atom2Parser, SimulatorDivesDecodeAsDescribed)
{
    for (const Variant &v : variants) {
        const unsigned int model = v.model;
        // The descriptions without a model argument are encoded for each model in turn.
        for (const atom2::Dive &dive : atom2::builtin_logbook()) {
            SCOPED_TRACE(std::to_string(model) + " " + std::to_string(dive.day));
            create(atom2::encode(dive, model), model);

            qv_datetime_t dt{};
            ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
            EXPECT_EQ(dt.year, dive.year);
            EXPECT_EQ(dt.month, dive.month);
            EXPECT_EQ(dt.day, dive.day);
            EXPECT_EQ(dt.hour, dive.hour);
            EXPECT_EQ(dt.minute, dive.minute);

            // Sage stores as many mixes as the dive names. The others store a fixed number, and a
            // missing or zero oxygen value reads as 21 %: a dive naming one 32 % mix on a
            // three-mix model expects 32, 21 and 21.
            const unsigned int nmixes = v.nmixes != 0 ? v.nmixes : static_cast<unsigned int>(dive.oxygen.size());
            ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), nmixes);
            for (unsigned int i = 0; i < nmixes; ++i) {
                const unsigned int o2 = i < dive.oxygen.size() && dive.oxygen[i] != 0 ? dive.oxygen[i] : 21;
                EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, i).oxygen, o2 / 100.0);
            }
            EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_OC);

            std::vector<Sample> all;
            ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
            const auto depths = of_type(all, QV_SAMPLE_DEPTH);
            const auto times = of_type(all, QV_SAMPLE_TIME);
            ASSERT_EQ(depths.size(), times.size());

            // Walk the description: every timed sample, surface intervals as
            // runs of samples at the surface.
            const unsigned int interval = atom2::interval_seconds(dive.interval) * 1000;
            size_t n = 0;
            unsigned int time = 0;
            double maxdepth = 0.0;
            for (const atom2::Sample &s : dive.samples) {
                // Tank records change the pressure only and produce no timed sample.
                if (s.kind == atom2::Sample::Kind::tank)
                    continue;
                const unsigned int count = s.kind == atom2::Sample::Kind::surface ? s.seconds * 1000 / interval : 1;
                for (unsigned int i = 0; i < count; ++i) {
                    ASSERT_LT(n, times.size());
                    time += interval;
                    EXPECT_EQ(times[n].value.time, time);
                    const double depth = s.kind == atom2::Sample::Kind::surface ? 0.0 : s.depth;
                    EXPECT_NEAR(depths[n].value.depth, depth * FEET, 0.5 / 16 * FEET);
                    maxdepth = std::max(maxdepth, depth);
                    ++n;
                }
            }
            EXPECT_EQ(n, times.size());
            // The dive time is the last sample time in whole seconds.
            EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), time / 1000);
            EXPECT_NEAR(field<double>(QV_FIELD_MAXDEPTH), maxdepth * FEET, 0.5 / 16 * FEET);

            // Temperature, pressure and remaining bottom time follow the
            // description (the delta formats store changes of at most 3
            // degrees per sample, so they approach a bigger change in steps).
            const auto temperatures = of_type(all, QV_SAMPLE_TEMPERATURE);
            const auto pressures = of_type(all, QV_SAMPLE_PRESSURE);
            const auto rbts = of_type(all, QV_SAMPLE_RBT);
            // The pressure tolerance: 2.5 psi, half a step, for units of 5 psi, and 2 psi
            // otherwise.
            const double resolution = v.pressure == Variant::Pressure::fives ? 2.5 : 2.0;
            int temperature = dive.start_temperature;
            size_t t = 0;
            for (const atom2::Sample &s : dive.samples) {
                if (s.kind != atom2::Sample::Kind::normal)
                    continue;
                ASSERT_LT(t, temperatures.size());
                // The delta formats move at most 3 degrees per sample. From 70 toward a
                // description that stays at 60 they read 67, 64, 61 and then 60.
                temperature = v.delta_temperature ? temperature + std::clamp(s.temperature - temperature, -3, 3)
                                                  : s.temperature;
                EXPECT_NEAR(temperatures[t].value.temperature, fahrenheit(temperature), 1e-9);
                if (v.pressure != Variant::Pressure::none) {
                    ASSERT_LT(t, pressures.size());
                    EXPECT_NEAR(pressures[t].value.pressure.value, s.pressure * PSI, resolution * PSI);
                    EXPECT_EQ(pressures[t].value.pressure.tank, 0u);
                }
                if (v.rbt) {
                    ASSERT_LT(t, rbts.size());
                    EXPECT_EQ(rbts[t].value.rbt, s.rbt);
                }
                ++t;
            }
            EXPECT_EQ(t, temperatures.size());
            // Each normal sample carries one temperature, and one pressure and one RBT when the
            // model stores them.
            EXPECT_EQ(pressures.size(), v.pressure != Variant::Pressure::none ? t : 0u);
            EXPECT_EQ(rbts.size(), v.rbt ? t : 0u);

            double avg = 0;
            // These records give no average depth.
            EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &avg), QV_STATUS_UNSUPPORTED);
            qv_gasmix_t mix{};
            // Mix indices run from 0 to nmixes - 1, so nmixes itself is out of range.
            EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, nmixes, &mix), QV_STATUS_INVALIDARGS);
        }
    }
}

TEST_F(Atom2Parser, DecoStopAndNoDecoTime)
{
    // The logbook's second dive. The test expects one deco sample per description sample on every
    // deco model.
    const atom2::Dive dive = atom2::builtin_logbook().at(1);
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.model);
        create(atom2::encode(dive, v.model), v.model);
        std::vector<Sample> all;
        ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
        const auto deco = of_type(all, QV_SAMPLE_DECO);
        if (!v.deco) {
            EXPECT_TRUE(deco.empty());
            continue;
        }
        ASSERT_EQ(deco.size(), dive.samples.size());
        for (size_t i = 0; i < deco.size(); ++i) {
            const atom2::Sample &s = dive.samples[i];
            // A nonzero stop is a deco stop at stop * 10 ft, so 2 gives 20 ft. Zero is a
            // no-decompression limit at depth 0.
            EXPECT_EQ(deco[i].value.deco.type, s.stop != 0 ? QV_DECO_DECOSTOP : QV_DECO_NDL);
            EXPECT_EQ(deco[i].value.deco.time, s.deco_minutes * 60);
            EXPECT_DOUBLE_EQ(deco[i].value.deco.depth, s.stop * 10 * FEET);
        }
    }
}

TEST_F(Atom2Parser, SimulatorFreedivesDecodeAsDescribed)
{
    // The F11 logbook holds freedives only.
    for (const atom2::Dive &dive : atom2::builtin_logbook(atom2::MODEL_F11)) {
        SCOPED_TRACE(std::to_string(dive.hour) + ":" + std::to_string(dive.minute));
        create(atom2::encode(dive, atom2::MODEL_F11), atom2::MODEL_F11);

        qv_datetime_t dt{};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, dive.year);
        EXPECT_EQ(dt.month, dive.month);
        EXPECT_EQ(dt.day, dive.day);
        EXPECT_EQ(dt.hour, dive.hour);
        EXPECT_EQ(dt.minute, dive.minute);
        EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_FREEDIVE);
        EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 0u);

        // Depth only, one sample per interval.
        std::vector<Sample> all;
        ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
        const auto times = of_type(all, QV_SAMPLE_TIME);
        const auto depths = of_type(all, QV_SAMPLE_DEPTH);
        ASSERT_EQ(times.size(), dive.samples.size());
        ASSERT_EQ(depths.size(), dive.samples.size());
        EXPECT_EQ(all.size(), 3 * dive.samples.size()); // time, vendor, depth
        // In milliseconds, from the dive's interval selector.
        const unsigned int interval = atom2::freedive_interval_ms(dive.interval);
        double maxdepth = 0.0;
        for (size_t i = 0; i < dive.samples.size(); ++i) {
            // The first sample comes one interval in, not at zero.
            EXPECT_EQ(times[i].value.time, (i + 1) * interval);
            EXPECT_NEAR(depths[i].value.depth, dive.samples[i].depth * FEET, 0.5 / 16 * FEET);
            maxdepth = std::max(maxdepth, dive.samples[i].depth);
        }
        // Truncated to whole seconds by integer division.
        EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), dive.samples.size() * interval / 1000);
        EXPECT_NEAR(field<double>(QV_FIELD_MAXDEPTH), maxdepth * FEET, 0.5 / 16 * FEET);
    }
}

// ---------------------------------------------------------------------------
// Hand-made Atom 2.0 records (header 72, footer 16, 8-byte samples, interval
// selector at 0x17, start pressure at 66, start temperature at 71)

Bytes atom2_head(unsigned int interval = 0, unsigned int pressure = 3000, uint8_t temperature = 70)
{
    // A 72-byte header of zeros; every byte not set below reads as zero.
    Bytes r(72, 0x00);
    r[0] = 0x30; // 30 minutes past
    r[1] = 0x10; // 10 o'clock
    r[3] = 0x15; // day 15, year 2024
    r[4] = 0x34; // March
    // The interval selector. By the times expected below, 0 gives 2 s and 1 gives 15 s.
    r[0x17] = static_cast<uint8_t>(interval);
    // Start pressure in psi. 10000 means no transmitter, as the end of
    // TankRecordSetsThePressureWithoutATimeSample shows.
    put16(r, 66, pressure);
    r[71] = temperature;
    return r;
}

// An 8-byte timed sample. Byte 0 is 0x01, with bit 7 set when the change is negative. Byte 1 is
// the psi drop since the last pressure. Bytes 2-3 hold the depth in sixteenths of a foot. Byte 7
// holds the temperature change shifted left by 2.
Bytes atom2_sample(unsigned int depth16, uint8_t drop = 0, int change = 0)
{
    Bytes s(8, 0x00);
    s[0] = static_cast<uint8_t>(0x01 | (change < 0 ? 0x80 : 0));
    s[1] = drop;
    put16(s, 2, depth16);
    s[7] = static_cast<uint8_t>(std::abs(change) << 2);
    return s;
}

// A 16-byte footer with the maximum depth, in sixteenths of a foot, at bytes 4-5.
Bytes with_footer(Bytes r, unsigned int maxdepth16 = 0x123)
{
    Bytes footer(16, 0x00);
    put16(footer, 4, maxdepth16);
    r.insert(r.end(), footer.begin(), footer.end());
    return r;
}

void append(Bytes &r, const Bytes &more)
{
    r.insert(r.end(), more.begin(), more.end());
}

TEST_F(Atom2Parser, RecordWithoutSamples)
{
    // 0x3000 sets upper bits, yet the expected maximum uses 0x0F40 alone: 3904 / 16 = 244 ft. Only
    // the low 12 bits count.
    const Bytes r = with_footer(atom2_head(), 0x0F40 | 0x3000);
    ASSERT_EQ(r.size(), 88u);
    create(r, 0x4342);
    std::vector<Sample> all;
    ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 0u);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 0x0F40 / 16.0 * FEET);

    // One byte less is not a record.
    create(Bytes(r.begin(), r.end() - 1), 0x4342);
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(samples(all), QV_STATUS_DATAFORMAT);
}

TEST_F(Atom2Parser, SurfaceRecordBecomesSamplesAtTheSurface)
{
    Bytes r = atom2_head(0); // 2 s
    append(r, atom2_sample(160));
    // A 16-byte surface record holding 00:45 in BCD.
    append(r, Bytes{0xBB, 0x00, 0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); // 45 s
    append(r, atom2_sample(80));
    append(r, Bytes(8, 0xFF)); // padding, skipped
    r = with_footer(r);
    create(r, 0x4342);
    std::vector<Sample> all;
    ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
    const auto times = of_type(all, QV_SAMPLE_TIME);
    const auto depths = of_type(all, QV_SAMPLE_DEPTH);
    // One sample before the record, 45000 / 2000 = 22 surface samples, and one sample after.
    ASSERT_EQ(times.size(), 1u + 22u + 1u);
    for (unsigned int i = 0; i < 22; ++i) {
        // The surface samples go on from 4000 ms in 2 s steps.
        EXPECT_EQ(times[1 + i].value.time, (2 + i) * 2000u);
        EXPECT_EQ(depths[1 + i].value.depth, 0.0);
    }
    // The sample after the record comes one interval after the last surface sample: 2000 + 23 *
    // 2000 = 48000 ms.
    EXPECT_EQ(times.back().value.time, 2000u + 23 * 2000u);

    // The surface record comes as vendor data with the first surface sample.
    const auto vendor = of_type(all, QV_SAMPLE_VENDOR);
    // Three vendor samples: the first timed sample, the surface record and the last sample.
    ASSERT_EQ(vendor.size(), 3u);
    EXPECT_EQ(vendor[1].vendor.size(), 16u);
    EXPECT_EQ(vendor[1].vendor[0], 0xBB);
    // The first sample yields five samples, all[0] to all[4], so the first surface sample starts
    // at all[5].
    EXPECT_EQ(all[5].type, QV_SAMPLE_TIME);
    EXPECT_EQ(all[6].type, QV_SAMPLE_VENDOR);
    EXPECT_EQ(all[7].type, QV_SAMPLE_DEPTH);

    // A surface record that runs into the footer.
    Bytes bad = atom2_head(0);
    append(bad, atom2_sample(160));
    // Only 8 bytes of a 16-byte surface record come before the footer.
    append(bad, Bytes{0xBB, 0x00, 0x45, 0, 0, 0, 0, 0});
    bad = with_footer(bad);
    create(bad, 0x4342);
    all.clear();
    EXPECT_EQ(samples(all), QV_STATUS_DATAFORMAT);
    // The sample before the broken record is still delivered.
    EXPECT_EQ(of_type(all, QV_SAMPLE_TIME).size(), 1u);
}

TEST_F(Atom2Parser, TankRecordSetsThePressureWithoutATimeSample)
{
    // Interval 1, which is 15 s, and a start pressure of 3000 psi.
    Bytes r = atom2_head(1, 3000);
    append(r, atom2_sample(160, 20));
    const Bytes tank = {0xAA, 0x01, 0x00, 0x03, 0x20, 0x00, 0x00, 0x00}; // (0x320 & 0xFFF) * 2 = 1600 psi
    append(r, tank);
    // After the tank record the drops count from its 1600 psi: 1590, then 1580.
    append(r, atom2_sample(160, 10));
    append(r, atom2_sample(80, 10));
    r = with_footer(r);
    create(r, 0x4342);
    std::vector<Sample> all;
    ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
    const auto times = of_type(all, QV_SAMPLE_TIME);
    ASSERT_EQ(times.size(), 3u);
    // 30000 ms is two 15 s intervals: the tank record took no time.
    EXPECT_EQ(times[1].value.time, 30000u);
    const auto pressures = of_type(all, QV_SAMPLE_PRESSURE);
    ASSERT_EQ(pressures.size(), 3u);
    EXPECT_DOUBLE_EQ(pressures[0].value.pressure.value, 2980 * PSI);
    EXPECT_DOUBLE_EQ(pressures[1].value.pressure.value, 1590 * PSI);
    EXPECT_DOUBLE_EQ(pressures[2].value.pressure.value, 1580 * PSI);
    // The tank record's bytes come with the next timed sample, before its own.
    const auto vendor = of_type(all, QV_SAMPLE_VENDOR);
    // Four vendor samples: three timed samples plus the tank record.
    ASSERT_EQ(vendor.size(), 4u);
    EXPECT_EQ(vendor[1].vendor, tank);
    // vendor[2] is the second timed sample's own bytes, starting with 0x01.
    EXPECT_EQ(vendor[2].vendor[0], 0x01);

    // Without a transmitter (10000 psi) there is no pressure at all.
    put16(r, 66, 10000);
    create(r, 0x4342);
    all.clear();
    ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
    EXPECT_TRUE(of_type(all, QV_SAMPLE_PRESSURE).empty());
}

TEST_F(Atom2Parser, DeltaTemperatureFollowsTheSignRule)
{
    Bytes r = atom2_head(0, 3000, 70);
    // -3 sets bit 7 of byte 0 and puts 3 << 2 in byte 7; +2 leaves bit 7 clear.
    append(r, atom2_sample(16, 0, -3));
    append(r, atom2_sample(16, 0, 2));
    r = with_footer(r);
    // Atom 2.0: colder when byte 0 bit 7 is set.
    create(r, 0x4342);
    std::vector<Sample> all;
    ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
    auto temps = of_type(all, QV_SAMPLE_TEMPERATURE);
    ASSERT_EQ(temps.size(), 2u);
    // 70 - 3 = 67, then 67 + 2 = 69.
    EXPECT_DOUBLE_EQ(temps[0].value.temperature, fahrenheit(67));
    EXPECT_DOUBLE_EQ(temps[1].value.temperature, fahrenheit(69));
    // VT3: the opposite.
    create(r, 0x4258);
    all.clear();
    ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
    temps = of_type(all, QV_SAMPLE_TEMPERATURE);
    ASSERT_EQ(temps.size(), 2u);
    EXPECT_DOUBLE_EQ(temps[0].value.temperature, fahrenheit(73));
    EXPECT_DOUBLE_EQ(temps[1].value.temperature, fahrenheit(71));
}

TEST_F(Atom2Parser, FreediveOfAVT3)
{
    Bytes r = atom2_head();
    r[2] = 0x80; // mode 2
    // Four 4-byte samples whose first byte is the depth in sixteenths of a foot: 64 gives 4 ft.
    for (unsigned int d : {32u, 64u, 48u, 0u})
        append(r, Bytes{static_cast<uint8_t>(d), 0x00, 0x00, 0x00});
    r = with_footer(r);
    create(r, 0x4258);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 0u);
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_FREEDIVE);
    std::vector<Sample> all;
    ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
    const auto times = of_type(all, QV_SAMPLE_TIME);
    const auto depths = of_type(all, QV_SAMPLE_DEPTH);
    ASSERT_EQ(times.size(), 4u);
    // 4000 ms for the fourth sample, so the samples are one second apart here.
    EXPECT_EQ(times[3].value.time, 4000u);
    EXPECT_DOUBLE_EQ(depths[1].value.depth, 4 * FEET);
    EXPECT_EQ(all.size(), 4u * 3u); // time, vendor, depth
}

TEST_F(Atom2Parser, BookmarkOfAnOC1)
{
    // A 72-byte header, one 16-byte sample and the footer.
    Bytes r(72, 0x00);
    r[0x17] = 1;
    Bytes s(16, 0x00);
    s[3] = 70;
    put16(s, 4, 320);
    // Bit 7 of byte 12 brings a bookmark event, delivered last of the sample's group.
    s[12] = 0x80;
    append(r, s);
    r = with_footer(r);
    create(r, 0x434E);
    std::vector<Sample> all;
    ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().type, QV_SAMPLE_EVENT);
    EXPECT_EQ(all.back().value.event.type, QV_SAMPLE_EVENT_BOOKMARK);
    EXPECT_EQ(of_type(all, QV_SAMPLE_RBT).size(), 1u);
    EXPECT_EQ(of_type(all, QV_SAMPLE_DECO).size(), 1u);
}

TEST_F(Atom2Parser, InvalidGasMixOfATX1)
{
    // A 104-byte header. Start pressure and temperature sit at 96 + 2 and 96 + 7 here, unlike in
    // the Atom 2.0 header.
    Bytes r(104, 0x00);
    r[0x17] = 0;
    put16(r, 96 + 2, 3000);
    r[96 + 7] = 70;
    r[62] = 32;
    Bytes s(16, 0x00);
    s[0] = 0x00; // mix 0
    s[1] = 72;
    put16(s, 2, 320);
    put16(s, 4, 2900);
    s[15] = 1; // not all zero
    append(r, s);
    r = with_footer(r);
    create(r, 0x4542);
    std::vector<Sample> all;
    // The mix the sample names is refused only after the sample's time, vendor, temperature,
    // pressure and depth were delivered.
    EXPECT_EQ(samples(all), QV_STATUS_DATAFORMAT);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].type, QV_SAMPLE_TIME);
    EXPECT_EQ(all[1].type, QV_SAMPLE_VENDOR);
    EXPECT_EQ(all[2].type, QV_SAMPLE_TEMPERATURE);
    EXPECT_EQ(all[3].type, QV_SAMPLE_PRESSURE);
    EXPECT_EQ(all[4].type, QV_SAMPLE_DEPTH);
    // The summary needs the samples: the same failure.
    unsigned int count = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_DATAFORMAT);
}

TEST_F(Atom2Parser, TimestampsOfThei450T)
{
    // An 80-byte header with 10000 psi at 72 + 2: no transmitter.
    Bytes r(80, 0x00);
    put16(r, 72 + 2, 10000);
    // i450T samples carry a BCD clock: byte 1 is hours, byte 0 minutes and byte 2 seconds.
    auto sample = [](uint8_t h, uint8_t m, uint8_t s) {
        Bytes b(16, 0x00);
        b[0] = m;
        b[1] = h;
        b[2] = s;
        put16(b, 4, 160);
        return b;
    };
    append(r, sample(0x00, 0x01, 0x00));
    append(r, sample(0x00, 0x01, 0x00)); // same time: ignored
    append(r, sample(0x00, 0x02, 0x30));
    append(r, sample(0x00, 0x02, 0x00)); // backwards
    r = with_footer(r);
    create(r, 0x4641);
    std::vector<Sample> all;
    EXPECT_EQ(samples(all), QV_STATUS_DATAFORMAT);
    const auto times = of_type(all, QV_SAMPLE_TIME);
    ASSERT_EQ(times.size(), 2u);
    // 00:01:00 gives 60000 ms and 00:02:30 gives 150000 ms. The repeated 00:01:00 adds no sample,
    // and the step back to 00:02:00 fails the walk.
    EXPECT_EQ(times[0].value.time, 60000u);
    EXPECT_EQ(times[1].value.time, 150000u);
}

// ---------------------------------------------------------------------------
// DSX and i330R

TEST_F(Atom2Parser, DsxFieldsAndSamples)
{
    // A 768-byte header, one 32-byte sample and a 64-byte footer. Only the bytes set below are not
    // zero.
    Bytes r(768, 0x00);
    r[3] = 14;   // hour
    r[4] = 25;   // minute
    r[5] = 7;    // day
    r[6] = 9;    // month
    r[7] = 25;   // year
    r[0x2D] = 1; // open circuit
    // Interval 5: the one sample comes at 5000 ms.
    r[512 + 0x24] = 5;
    r[512 + 0x89 + 16] = 32;
    // Mix 1's oxygen is at 512 + 0x89 + 17 and its helium at 512 + 0xB9 + 17, read back as 0.18
    // and 0.35.
    r[512 + 0x89 + 17] = 18;
    r[512 + 0xB9 + 17] = 35;
    // The gradient factors, read back as 30 and 85.
    r[512 + 112] = 30;
    r[512 + 113] = 85;
    r[760 + 7] = 70;
    Bytes s(32, 0x00);
    s[0] = 0x22; // mix 2, tank 2
    put16(s, 2, 1000);
    put16(s, 4, 15);
    put16(s, 10, 655);
    put16(s, 12, 120);
    put16(s, 14, 2800);
    s[16] = 12;
    s[19] = 4;
    append(r, s);
    Bytes footer(64, 0x00);
    // Dive time in seconds; the next four values are in tenths: 1000 gives 100 ft, 500 gives 50
    // ft, 655 gives 65.5 °F and 800 gives 80 °F.
    put16(footer, 8, 1234);
    put16(footer, 10, 1000);
    put16(footer, 12, 500);
    put16(footer, 16, 655);
    put16(footer, 18, 800);
    append(r, footer);
    create(r, 0x4741);

    qv_datetime_t dt{};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2025);
    EXPECT_EQ(dt.month, 9);
    EXPECT_EQ(dt.day, 7);
    EXPECT_EQ(dt.hour, 14);
    EXPECT_EQ(dt.minute, 25);

    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 1234u);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 100 * FEET);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_AVGDEPTH), 50 * FEET);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_MINIMUM), fahrenheit(65.5));
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_MAXIMUM), fahrenheit(80));
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_OC);
    const auto model = field<qv_decomodel_t>(QV_FIELD_DECOMODEL);
    EXPECT_EQ(model.type, QV_DECOMODEL_BUHLMANN);
    EXPECT_EQ(model.params.gf.low, 30u);
    EXPECT_EQ(model.params.gf.high, 85u);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 6u);
    const auto mix = field<qv_gasmix_t>(QV_FIELD_GASMIX, 1);
    EXPECT_DOUBLE_EQ(mix.oxygen, 0.18);
    EXPECT_DOUBLE_EQ(mix.helium, 0.35);

    std::vector<Sample> all;
    ASSERT_EQ(samples(all), QV_STATUS_SUCCESS);
    const auto times = of_type(all, QV_SAMPLE_TIME);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].value.time, 5000u);
    const auto pressure = of_type(all, QV_SAMPLE_PRESSURE);
    ASSERT_EQ(pressure.size(), 1u);
    // Mix 2 and tank 2 in the sample come out as gasmix 1 and tank 1: the indices start at zero.
    EXPECT_EQ(pressure[0].value.pressure.tank, 1u);
    EXPECT_EQ(of_type(all, QV_SAMPLE_GASMIX).at(0).value.gasmix, 1u);
    const auto deco = of_type(all, QV_SAMPLE_DECO).at(0).value.deco;
    EXPECT_EQ(deco.type, QV_DECO_NDL);
    EXPECT_EQ(deco.time, 15u * 60);
    EXPECT_EQ(deco.tts, 240u);
    EXPECT_DOUBLE_EQ(of_type(all, QV_SAMPLE_PPO2).at(0).value.ppo2.value, 1.2);
    EXPECT_DOUBLE_EQ(of_type(all, QV_SAMPLE_CNS).at(0).value.cns, 0.12);
    EXPECT_DOUBLE_EQ(of_type(all, QV_SAMPLE_DEPTH).at(0).value.depth, 100 * FEET);

    // Only the mode byte changes; with 1 the mode read as open circuit above.
    r[0x2D] = 7;
    create(r, 0x4741);
    qv_divemode_t mode{};
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_DATAFORMAT);
}

TEST_F(Atom2Parser, I330rSalinity)
{
    // A 144-byte header with the logbook entry at 64, and a 48-byte footer.
    Bytes r(144 + 48, 0x00);
    r[64 + 0x24] = 2;
    r[64 + 14] = 0x01; // bit 16 of the 32-bit value at 64 + 12
    create(r, 0x4744);
    auto salinity = field<qv_salinity_t>(QV_FIELD_SALINITY);
    EXPECT_EQ(salinity.type, QV_WATER_FRESH);
    r[64 + 14] = 0x00;
    create(r, 0x4744);
    salinity = field<qv_salinity_t>(QV_FIELD_SALINITY);
    EXPECT_EQ(salinity.type, QV_WATER_SALT);
    // 20 % means air on these models.
    r[64 + 16] = 20;
    create(r, 0x4744);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 0).oxygen, 0.21);
}

// ---------------------------------------------------------------------------
// Sample times and surface intervals

// An i330R record (header 144 with the logbook entry at 64, footer 48) with
// the interval byte and the records between.
Bytes i330r(uint8_t interval, const Bytes &records)
{
    Bytes r(144, 0x00);
    // The interval in seconds: 255 gives 255 s and 1 gives 1 s in the tests below.
    r[64 + 0x24] = interval;
    append(r, records);
    append(r, Bytes(48, 0x00));
    return r;
}

// A surface record with BCD minutes and seconds at bytes 1 and 2.
Bytes surface(uint8_t minutes, uint8_t seconds)
{
    Bytes b(16, 0x00);
    b[0] = 0xBB;
    b[1] = minutes;
    b[2] = seconds;
    return b;
}

// A timed sample of the i330R (format U) at 10 ft.
Bytes i330r_sample()
{
    Bytes b(16, 0x00);
    b[0] = 0x01;
    put16(b, 2, 100);
    return b;
}

// count copies of the record, back to back.
Bytes repeated(const Bytes &record, size_t count)
{
    Bytes out;
    out.reserve(record.size() * count);
    for (size_t i = 0; i < count; ++i)
        append(out, record);
    return out;
}

// What a walk delivered, counted rather than kept: some walks below deliver
// millions of samples.
struct Timeline {
    uint64_t times = 0;
    uint64_t surface = 0; // depth samples at 0 m
    // The last time in milliseconds, 32 bits as delivered.
    uint32_t last = 0;
    // Set when a time is not greater than the one before it.
    bool backwards = false;
};

void count_times(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *t = static_cast<Timeline *>(userdata);
    if (type == QV_SAMPLE_TIME) {
        // The first time has nothing before it to compare with.
        if (t->times != 0 && value->time <= t->last)
            t->backwards = true;
        t->times++;
        t->last = value->time;
    } else if (type == QV_SAMPLE_DEPTH && value->depth == 0.0) {
        t->surface++;
    }
}

class Atom2ParserLogged : public Atom2Parser {
protected:
    void SetUp() override
    {
        Atom2Parser::SetUp();
        // Only errors are logged, so errors holds just the error messages.
        qv_context_set_loglevel(context, QV_LOGLEVEL_ERROR);
        qv_context_set_logfunc(
            context,
            [](qv_context_t *, qv_loglevel_t, const char *, unsigned int, const char *, const char *message,
               void *userdata) { static_cast<std::vector<std::string> *>(userdata)->push_back(message); },
            &errors);
    }

    bool logged(const std::string &message) const
    {
        return std::find(errors.begin(), errors.end(), message) != errors.end();
    }

    std::vector<std::string> errors;
};

// A record of exactly its model's head and tail holds every byte the layout
// reads: it decodes with no samples. One byte less is refused before any
// of them is read. (Under AddressSanitizer a read beyond the head and tail
// the size check allowed is a read past the record.)
TEST_F(Atom2Parser, RecordsOfTheSmallestSizeOfEachLayout)
{
    struct Layout {
        unsigned int model;
        size_t size; // header + footer
    };
    // Header plus footer for each model. Some have no footer, such as 0x434D (48 + 0) and 0x4549
    // (80 + 0).
    const Layout layouts[] = {
        {0x4250, 40 + 16},  {0x434D, 48 + 0},   {0x4552, 48 + 16},  {0x4344, 56 + 16}, {0x4347, 56 + 16},
        {0x4743, 56 + 16},  {0x4342, 72 + 16},  {0x4457, 72 + 16},  {0x454B, 72 + 16}, {0x4549, 80 + 0},
        {0x454C, 80 + 16},  {0x4641, 80 + 16},  {0x4651, 80 + 16},  {0x4447, 88 + 16}, {0x4542, 104 + 16},
        {0x4744, 144 + 48}, {0x474D, 144 + 48}, {0x4741, 768 + 64},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.model);
        for (qv_status_t expected : {QV_STATUS_SUCCESS, QV_STATUS_DATAFORMAT}) {
            // Each size once as given, then once with one byte less.
            const size_t size = expected == QV_STATUS_SUCCESS ? l.size : l.size - 1;
            Bytes r(size, 0x00);
            // Exactly new allocations of the size, so that a stray read is caught.
            create(r, l.model);
            std::vector<Sample> all;
            EXPECT_EQ(samples(all), expected);
            // Zero-filled records yield no samples in either case.
            EXPECT_TRUE(all.empty());
            unsigned int count = 0;
            EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), expected);
            // Every field type and index 0 to 5. At full size only success, unsupported or invalid
            // argument may come back; one byte short, every call fails with DATAFORMAT.
            for (qv_field_type_t type = QV_FIELD_DIVETIME; type <= QV_FIELD_LOCATION; ++type) {
                for (unsigned int index = 0; index < 6; ++index) {
                    qv_tank_t value{}; // large enough for every field's value
                    const qv_status_t status = qv_parser_get_field(parser, type, index, &value);
                    if (expected == QV_STATUS_SUCCESS) {
                        EXPECT_TRUE(status == QV_STATUS_SUCCESS || status == QV_STATUS_UNSUPPORTED ||
                                    status == QV_STATUS_INVALIDARGS)
                            << type << ": " << status;
                    } else {
                        EXPECT_EQ(status, expected) << type;
                    }
                }
            }
        }
    }
}

// Sample times are milliseconds in 32 bits: a record whose time would run
// past 4294967.295 s is refused instead of wrapping back to the start.
TEST_F(Atom2ParserLogged, SampleTimesThatWouldWrapAreRefused)
{
    // 715 surface intervals of 99:59 at 1 s end at 4289285 s; one more
    // would end at 4295284 s. The i450T adds the surface time to the clock
    // time of its next sample: 716 intervals put that sample past the range
    // too, although its 2 s steps (2999 per interval) do not get there.
    Bytes i450t_715(80, 0x00);
    // 10000 psi: no transmitter.
    put16(i450t_715, 72 + 2, 10000);
    append(i450t_715, repeated(surface(0x99, 0x59), 715));
    Bytes clock(16, 0x00); // 00:00:00 on its clock, at 10 ft
    put16(clock, 4, 160);
    append(i450t_715, clock);
    Bytes i450t_716(80, 0x00);
    put16(i450t_716, 72 + 2, 10000);
    append(i450t_716, repeated(surface(0x99, 0x59), 716));
    append(i450t_716, clock);

    struct Case {
        const char *name;
        unsigned int model;
        Bytes record;
        qv_status_t status;
        uint64_t times;
        uint32_t last;
    };
    // 16843 * 255 s = 4294965 s fits within 4294967.295 s. 16844 * 255 s = 4295220 s does not, so
    // the walk stops after the 16843 samples that fit.
    const Case cases[] = {
        {"16843 samples at 255 s", 0x4744, i330r(255, repeated(i330r_sample(), 16843)), QV_STATUS_SUCCESS, 16843,
         4294965000u},
        {"16844 samples at 255 s", 0x4744, i330r(255, repeated(i330r_sample(), 16844)), QV_STATUS_DATAFORMAT,
         16843, 4294965000u},
        {"715 surface intervals at 1 s", 0x4744, i330r(1, repeated(surface(0x99, 0x59), 715)), QV_STATUS_SUCCESS,
         715u * 5999, 4289285000u},
        {"716 surface intervals at 1 s", 0x4744, i330r(1, repeated(surface(0x99, 0x59), 716)),
         QV_STATUS_DATAFORMAT, 715u * 5999, 4289285000u},
        {"i450T clock after 715 surface intervals", 0x4641, with_footer(i450t_715), QV_STATUS_SUCCESS,
         715u * 2999 + 1, 4289285000u},
        {"i450T clock after 716 surface intervals", 0x4641, with_footer(i450t_716), QV_STATUS_DATAFORMAT,
         716u * 2999, 716u * 5998000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        create(c.record, c.model);
        Timeline t;
        EXPECT_EQ(qv_parser_samples_foreach(parser, count_times, &t), c.status);
        EXPECT_EQ(t.times, c.times);
        EXPECT_EQ(t.last, c.last);
        EXPECT_FALSE(t.backwards);
        // The error is logged exactly when the walk fails.
        EXPECT_EQ(logged("Sample time out of range."), c.status != QV_STATUS_SUCCESS);
        // The dive time comes from the same walk and fails with it.
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), c.status);
        if (c.status == QV_STATUS_SUCCESS) {
            // The dive time is the last sample time in whole seconds.
            EXPECT_EQ(divetime, c.last / 1000);
        }
    }
}

// A surface record holds minutes and seconds in BCD: at most 99:59, which
// bounds what one record expands into. Bytes that are no such time are a
// damaged record.
TEST_F(Atom2ParserLogged, SurfaceIntervalsAreBoundedByTheirBcdTime)
{
    struct Case {
        const char *name;
        uint8_t minutes, seconds;
        qv_status_t status;
        uint64_t surface; // depth-0 samples
    };
    const Case cases[] = {
        {"59 s", 0x00, 0x59, QV_STATUS_SUCCESS, 59},
        {"99:59, the longest", 0x99, 0x59, QV_STATUS_SUCCESS, 5999},
        {"FF FF", 0xFF, 0xFF, QV_STATUS_DATAFORMAT, 0},
        {"60 seconds", 0x00, 0x60, QV_STATUS_DATAFORMAT, 0},
        {"seconds digit above 9", 0x00, 0x0A, QV_STATUS_DATAFORMAT, 0},
        {"minutes digit above 9", 0xA0, 0x00, QV_STATUS_DATAFORMAT, 0},
        {"minutes digit above 9, low", 0x0A, 0x00, QV_STATUS_DATAFORMAT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        // A timed sample, the surface record and a timed sample, at 1 s.
        Bytes records = i330r_sample();
        append(records, surface(c.minutes, c.seconds));
        append(records, i330r_sample());
        create(i330r(1, records), 0x4744);
        Timeline t;
        EXPECT_EQ(qv_parser_samples_foreach(parser, count_times, &t), c.status);
        EXPECT_FALSE(t.backwards);
        EXPECT_EQ(t.surface, c.surface);
        if (c.status == QV_STATUS_SUCCESS) {
            // For 59 s: 1 + 59 + 1 = 61 times, the last at 61000 ms.
            EXPECT_EQ(t.times, c.surface + 2);
            EXPECT_EQ(t.last, (c.surface + 2) * 1000);
        } else {
            EXPECT_EQ(t.times, 1u); // the sample before it
            EXPECT_TRUE(logged("Invalid surface interval."));
        }
    }
}

// ---------------------------------------------------------------------------
// Dates

struct DateCase {
    unsigned int model;
    Bytes head; // the first bytes of the record
    int year, month, day, hour, minute;
};

TEST_F(Atom2Parser, DateFormats)
{
    // Each head is padded to 32 zero bytes, so only the listed bytes differ between cases.
    const DateCase cases[] = {
        // 1: BCD date at 6-8, time at 12-13 (PM in bit 7 of 13).
        {0x4553, {0, 0, 0, 0, 0, 0, 0x24, 0x12, 0x31, 0, 0, 0, 0x45, 0x81}, 2024, 12, 31, 13, 45},
        // 2: Atom 2.0.
        {0x4342, {0x59, 0x91, 0, 0x95, 0xA3}, 2023, 10, 15, 23, 59},
        // 3: VT3, binary year and day.
        {0x4258, {0x05, 0x07, 0, 0x3C, 0x58}, 2024, 5, 28, 7, 5},
        // 4: Amphos.
        {0x4545, {0x10, 0x92, 0, 0x18, 0, 0x30, 0, 0x60}, 2024, 6, 3, 12, 10},
        // 5: binary month, day and year at 8-10.
        {0x4647, {0x00, 0x86, 0, 0, 0, 0, 0, 0, 11, 20, 24}, 2024, 11, 20, 18, 0},
        // 6: TX1, BCD date at 13-15, binary time at 10-11.
        {0x4542, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 9, 0, 0x24, 0x02, 0x29}, 2024, 2, 29, 9, 40},
        // 7: OC1.
        {0x434E, {0x22, 0x08, 0, 0x27, 0, 0x60, 0, 0x40}, 2019, 7, 2, 8, 22},
        // 8: i330R, 24-hour clock.
        {0x4744, {0, 0, 0, 22, 5, 30, 4, 26}, 2026, 4, 30, 22, 5},
    };
    for (const DateCase &c : cases) {
        SCOPED_TRACE(c.model);
        Bytes r = c.head;
        r.resize(32, 0x00);
        create(r, c.model);
        qv_datetime_t dt{};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, c.year);
        EXPECT_EQ(dt.month, c.month);
        EXPECT_EQ(dt.day, c.day);
        EXPECT_EQ(dt.hour, c.hour);
        EXPECT_EQ(dt.minute, c.minute);
        EXPECT_EQ(dt.second, 0);
        EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);
    }

    // Too short for the format's bytes.
    struct {
        unsigned int model;
        size_t size;
    } short_cases[] = {{0x4553, 31}, {0x4342, 7}, {0x4647, 10}, {0x4542, 15}};
    for (const auto &c : short_cases) {
        create(Bytes(c.size, 0x00), c.model);
        qv_datetime_t dt{};
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT) << c.model;
    }
}

// Arbitrary bytes of every length for every model: each call answers with
// a status, and (under the sanitizers) nothing is read outside the record.
TEST_F(Atom2Parser, ArbitraryRecordsOfEveryModel)
{
    // The models the parser is given here, plus 0.
    const unsigned int models[] = {
        0,      0x4250, 0x4257, 0x4258, 0x4259, 0x4342, 0x4344, 0x4345, 0x4346, 0x4347, 0x4348, 0x434D, 0x434E,
        0x4350, 0x4353, 0x4357, 0x4358, 0x4359, 0x435A, 0x4441, 0x4442, 0x4443, 0x4444, 0x4446, 0x4447, 0x4449,
        0x444B, 0x444C, 0x444D, 0x4450, 0x4451, 0x4452, 0x4453, 0x4455, 0x4456, 0x4457, 0x4458, 0x445A, 0x4542,
        0x4543, 0x4545, 0x4546, 0x4548, 0x4549, 0x454B, 0x454C, 0x454E, 0x4550, 0x4552, 0x4553, 0x4554, 0x4555,
        0x4556, 0x4557, 0x4559, 0x455A, 0x4641, 0x4642, 0x4646, 0x4647, 0x4648, 0x4649, 0x464E, 0x4651, 0x4652,
        0x4653, 0x4654, 0x4655, 0x4656, 0x4657, 0x4658, 0x4741, 0x4742, 0x4743, 0x4744, 0x4745, 0x4749, 0x474B,
        0x474D,
    };
    // A fixed seed, so every run builds the same records.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        // A linear congruential step; bits 16 to 23 of the state make the byte.
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    for (unsigned int model : models) {
        for (size_t size : {0u, 7u, 8u, 16u, 31u, 32u, 48u, 56u, 64u, 88u, 100u, 120u, 160u, 200u, 300u, 831u, 832u,
                            900u}) {
            Bytes r(size);
            for (uint8_t &b : r) {
                // Mostly small values, with the special record markers now and then.
                const uint8_t v = next();
                // A v below 16 gives 0xBB, 16 to 31 gives 0xAA and 32 to 47 gives 0xFF, each with
                // a chance of 1 in 16; other values keep only their low six bits.
                b = v < 16 ? 0xBB : v < 32 ? 0xAA : v < 48 ? 0xFF : static_cast<uint8_t>(v & 0x3F);
            }
            // Exactly new allocations of the size, so that a stray read is caught.
            qv_parser_t *p = nullptr;
            // Size 0 passes a null pointer together with size 0.
            ASSERT_EQ(oceanic_atom2_parser_create(&p, context, r.empty() ? nullptr : r.data(), r.size(), model),
                      QV_STATUS_SUCCESS);
            qv_datetime_t dt{};
            const qv_status_t date = qv_parser_get_datetime(p, &dt);
            EXPECT_TRUE(date == QV_STATUS_SUCCESS || date == QV_STATUS_DATAFORMAT);
            for (qv_field_type_t field = 0; field <= QV_FIELD_LOCATION; ++field) {
                for (unsigned int index = 0; index < 7; ++index) {
                    union {
                        unsigned int u;
                        double d;
                        qv_gasmix_t gasmix;
                        qv_salinity_t salinity;
                        qv_tank_t tank;
                        qv_decomodel_t decomodel;
                        qv_location_t location;
                    } value{};
                    // The field statuses are not checked; the call only has to return.
                    qv_parser_get_field(p, field, index, &value);
                }
            }
            std::vector<Sample> all;
            const qv_status_t status = qv_parser_samples_foreach(p, collect, &all);
            EXPECT_TRUE(status == QV_STATUS_SUCCESS || status == QV_STATUS_DATAFORMAT);
            qv_parser_destroy(p);
        }
    }
}

TEST(Atom2ParserDecade, TwoDigitYearsBeforeTheDecade)
{
    // In these cases a first argument from 2010 on comes back unchanged. Below it, the result
    // keeps the last digit and is the latest such year not after the second argument: 2007 with
    // 2026 gives 2017, and 2005 with 2014 gives 2005, because 2015 would come after 2014.
    EXPECT_EQ(oceanic_atom2_parser_decade(2005, 2026), 2025u);
    EXPECT_EQ(oceanic_atom2_parser_decade(2005, 2014), 2005u);
    EXPECT_EQ(oceanic_atom2_parser_decade(2005, 2009), 2005u);
    EXPECT_EQ(oceanic_atom2_parser_decade(2006, 2026), 2026u);
    EXPECT_EQ(oceanic_atom2_parser_decade(2007, 2026), 2017u);
    EXPECT_EQ(oceanic_atom2_parser_decade(2012, 2026), 2012u);
}

} // namespace
