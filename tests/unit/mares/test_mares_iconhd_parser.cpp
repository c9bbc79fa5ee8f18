// The Icon HD family parser: the memory format of the Icon HD class (every
// header layout, mixes, tanks, freedive series, the length check) and the
// object format of the Genius class (mixes and tanks, the record walk with
// its checksums, the header-only dive), on the simulator's encodings and on
// hand-made records.
#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include "backends/mares/mares_iconhd.h"
#include "backends/mares/mares_iconhd_parser.h"

#include "sim/core/bytes.h"
#include "sim/mares/mares_iconhd_dives.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace mares = qvsim::mares;
using qvsim::bytes::put16_le;
using qvsim::bytes::put32_le;

// One sample time and whatever the parser reported at it. The defaults (-1, -100) lie outside
// every value the tests expect, so they mean "not reported". This lets a test tell which points
// carry a value, such as a gas mix only on the first point or a tank pressure only on every
// fourth.
struct Point {
    uint32_t time = 0;
    double depth = -1;
    double temperature = -100;
    int gasmix = -1;
    int tank = -1;
    double pressure = -1;
    std::vector<qv_sample_value_t> events;
    int deco = -1;
    unsigned int decotime = 0;
    double decodepth = 0;
};

// Sample callback that groups the parser's flat stream by time. A QV_SAMPLE_TIME opens a new
// Point, and every later value fills that Point until the next time arrives. Events are appended,
// so several at one time are all kept. Sample kinds not listed are dropped.
void collect(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *points = static_cast<std::vector<Point> *>(userdata);
    if (type == QV_SAMPLE_TIME) {
        points->push_back({});
        points->back().time = value->time;
        return;
    }
    // ASSERT_FALSE returns from this void function when it fails, so back() below is never reached
    // on an empty vector.
    ASSERT_FALSE(points->empty()) << "a sample before its time";
    Point &p = points->back();
    switch (type) {
    case QV_SAMPLE_DEPTH:
        p.depth = value->depth;
        break;
    case QV_SAMPLE_TEMPERATURE:
        p.temperature = value->temperature;
        break;
    case QV_SAMPLE_GASMIX:
        p.gasmix = static_cast<int>(value->gasmix);
        break;
    case QV_SAMPLE_PRESSURE:
        p.tank = static_cast<int>(value->pressure.tank);
        p.pressure = value->pressure.value;
        break;
    case QV_SAMPLE_EVENT:
        p.events.push_back(*value);
        break;
    case QV_SAMPLE_DECO:
        p.deco = static_cast<int>(value->deco.type);
        p.decotime = value->deco.time;
        p.decodepth = value->deco.depth;
        break;
    default:
        break;
    }
}

// Fixture that holds one parser at a time on the base class's logging context. Each create
// replaces the previous parser, and TearDown releases the last one before the base class tears
// down.
class MaresIconHDParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    void create(const Bytes &data, unsigned int model)
    {
        // Destroying the old parser first lets one test build several parsers in a loop. Clearing
        // the pointer means a failed create leaves nothing stale for TearDown to destroy.
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(mares_iconhd_parser_create(&parser, context, data.data(), data.size(), model), QV_STATUS_SUCCESS);
    }

    // The status is checked with EXPECT rather than ASSERT, so the points gathered before a
    // failure are still returned. Tests count them to see exactly where parsing stopped.
    std::vector<Point> samples(qv_status_t expected = QV_STATUS_SUCCESS)
    {
        std::vector<Point> points;
        EXPECT_EQ(qv_parser_samples_foreach(parser, collect, &points), expected);
        return points;
    }

    // T must be the type the parser writes for that field. The value starts zeroed, so a failed
    // call returns zero next to the reported failure.
    template <typename T>
    T field(qv_field_type_t type, unsigned int index = 0)
    {
        T value{};
        EXPECT_EQ(qv_parser_get_field(parser, type, index, &value), QV_STATUS_SUCCESS) << "field " << type;
        return value;
    }

    // For fields whose status, not value, is under test; whatever the parser writes is thrown
    // away.
    qv_status_t field_status(qv_field_type_t type, unsigned int index = 0)
    {
        qv_tank_t value{};
        return qv_parser_get_field(parser, type, index, &value);
    }

    qv_parser_t *parser = nullptr;
};

// ---------------------------------------------------------------------------
// Icon HD class

TEST_F(MaresIconHDParserTest, IconHDAirDive)
{
    const mares::Dive dive = mares::iconhd_logbook()[0];
    // The same model number goes to the encoder and the parser, so both use the same header
    // layout.
    create(mares::encode_memory(dive, 20), 20);

    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2024);
    EXPECT_EQ(dt.month, 5);
    EXPECT_EQ(dt.day, 18);
    EXPECT_EQ(dt.hour, 9);
    EXPECT_EQ(dt.minute, 42);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

    // 24 samples at 20 s each give 480 s. The parser takes off 180 s of surface time, which leaves
    // 300 s.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 24u * 20 - 180);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 18.2);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_AVGDEPTH), 12.1);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_ATMOSPHERIC), 1.013);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_MINIMUM), 19.8);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_MAXIMUM), 23.1);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 1u);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX).oxygen, 0.21);
    EXPECT_EQ(field<qv_salinity_t>(QV_FIELD_SALINITY).type, QV_WATER_SALT);
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_OC);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 0u);
    // This layout carries no decompression model, so the field is unsupported rather than
    // defaulted.
    EXPECT_EQ(field_status(QV_FIELD_DECOMODEL), QV_STATUS_UNSUPPORTED);

    const std::vector<Point> points = samples();
    ASSERT_EQ(points.size(), 24u);
    // The first sample lands one interval (20 s) after the start, not at zero.
    EXPECT_EQ(points[0].time, 20000u);
    // The mix is announced on the first point and not repeated; -1 marks a point that carries
    // none.
    EXPECT_EQ(points[0].gasmix, 0);
    EXPECT_EQ(points[1].gasmix, -1);
    for (size_t i = 0; i < points.size(); ++i) {
        // The simulator holds depth and temperature in tenths.
        EXPECT_DOUBLE_EQ(points[i].depth, dive.samples[i].depth / 10.0);
        EXPECT_DOUBLE_EQ(points[i].temperature, dive.samples[i].temperature / 10.0);
    }
}

TEST_F(MaresIconHDParserTest, NitroxMixesAndGasChange)
{
    const mares::Dive dive = mares::iconhd_logbook()[1];
    create(mares::encode_memory(dive, 20), 20);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 2u);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 0).oxygen, 0.32);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 1).oxygen, 0.50);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 1).nitrogen, 0.50);
    // Index 2 is one past the two mixes, so the parser refuses it instead of reading beyond the
    // list.
    EXPECT_EQ(field_status(QV_FIELD_GASMIX, 2), QV_STATUS_INVALIDARGS);
    const std::vector<Point> points = samples();
    EXPECT_EQ(points[0].gasmix, 0);
    // The simulated dive changes to the second mix at point 22.
    EXPECT_EQ(points[22].gasmix, 1);
}

TEST_F(MaresIconHDParserTest, GaugeDiveHasNoMixAndFreshWater)
{
    const mares::Dive dive = mares::iconhd_logbook()[2];
    create(mares::encode_memory(dive, 20), 20);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 0u);
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_GAUGE);
    EXPECT_EQ(field<qv_salinity_t>(QV_FIELD_SALINITY).type, QV_WATER_FRESH);
    // 20 samples at this dive's 10 s interval make 200 s; less 180 s of surface time, that leaves
    // 20 s.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 20u * 10 - 180);
    EXPECT_EQ(samples().size(), 20u);
}

TEST_F(MaresIconHDParserTest, ShortDiveTimeDoesNotWrap)
{
    mares::Dive dive = mares::iconhd_logbook()[0];
    dive.samples.resize(5); // 100 s of samples, less than the 180 s surface time
    create(mares::encode_memory(dive, 20), 20);
    // 100 s minus 180 s is clamped to zero rather than wrapping around in the unsigned result.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 0u);
}

TEST_F(MaresIconHDParserTest, IconAirTanksAndPressures)
{
    const mares::Dive dive = mares::iconhd_logbook()[0];
    // Model 21 stores a tank and pressure samples, unlike model 20, where the air dive reported no
    // tank.
    create(mares::encode_memory(dive, 21), 21);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 1u);
    const qv_tank_t tank = field<qv_tank_t>(QV_FIELD_TANK);
    EXPECT_EQ(tank.type, QV_TANKVOLUME_METRIC);
    EXPECT_DOUBLE_EQ(tank.volume, 12.0);
    EXPECT_DOUBLE_EQ(tank.workpressure, 200.0);
    EXPECT_DOUBLE_EQ(tank.beginpressure, 200.0);
    EXPECT_DOUBLE_EQ(tank.endpressure, 110.0);
    EXPECT_EQ(tank.gasmix, 0u);
    const std::vector<Point> points = samples();
    ASSERT_EQ(points.size(), 24u);
    for (size_t i = 0; i < points.size(); ++i) {
        // Pressure comes with every fourth sample (indices 3, 7, 11, ...) and is the simulated
        // value divided by 100. Every other point has no tank.
        if ((i + 1) % 4 == 0) {
            EXPECT_EQ(points[i].tank, 0);
            EXPECT_DOUBLE_EQ(points[i].pressure, dive.samples[i].pressure / 100.0);
        } else {
            EXPECT_EQ(points[i].tank, -1);
        }
    }
}

TEST_F(MaresIconHDParserTest, ImperialTankConversion)
{
    mares::Dive dive = mares::iconhd_logbook()[0];
    dive.metric = false;
    // 80 cubic feet at a 3000 psi working pressure. 3000 psi is about 206.8 bar, and 80 cubic feet
    // of gas at that pressure fills a cylinder of about 11.1 litres.
    dive.tanks = {{80, 3000, 20000, 5000}};
    create(mares::encode_memory(dive, 35), 35);
    const qv_tank_t tank = field<qv_tank_t>(QV_FIELD_TANK);
    EXPECT_EQ(tank.type, QV_TANKVOLUME_IMPERIAL);
    EXPECT_NEAR(tank.workpressure, 206.8, 0.05);
    EXPECT_NEAR(tank.volume, 11.1, 0.05);

    // With a working pressure of zero the imperial volume has no pressure to divide by, so the
    // tank field is refused as bad data.
    dive.tanks = {{80, 0, 20000, 5000}};
    create(mares::encode_memory(dive, 35), 35);
    EXPECT_EQ(field_status(QV_FIELD_TANK), QV_STATUS_DATAFORMAT);
}

TEST_F(MaresIconHDParserTest, SmartFreediveSeries)
{
    mares::Dive dive;
    dive.mode = 3;
    // Each entry holds the depth in tenths, the breath-hold time and the surface time before it,
    // as the expected points below show.
    dive.apneas = {{123, 45, 0}, {201, 62, 120}, {87, 30, 95}};
    dive.maxdepth = 201;
    // Models 16 and 36 are two layouts for the same series, and both must give the same result.
    for (unsigned int model : {16u, 36u}) {
        create(mares::encode_memory(dive, model), model);
        EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_FREEDIVE) << model;
        // The dive time of a series is the sum of the breath-holds alone, 45 + 62 + 30 = 137 s.
        // The surface intervals are not counted.
        EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 45u + 62 + 30) << model;
        EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 20.1);
        EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 0u);
        // A series has no single average depth, so the field is unsupported.
        EXPECT_EQ(field_status(QV_FIELD_AVGDEPTH), QV_STATUS_UNSUPPORTED);
        // Each entry yields a surface point at the end of its surface time and its maximum depth
        // at the end of its breath-hold: 0 m at 0 s, then 12.3 m at 45 s, 0 m at 45+120 = 165 s,
        // 20.1 m at 165+62 = 227 s, 0 m at 227+95 = 322 s, and 8.7 m at 352 s.
        const std::vector<Point> points = samples();
        ASSERT_EQ(points.size(), 6u);
        const uint32_t times[] = {0, 45000, 165000, 227000, 322000, 352000};
        const double depths[] = {0, 12.3, 0, 20.1, 0, 8.7};
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(points[i].time, times[i]);
            EXPECT_DOUBLE_EQ(points[i].depth, depths[i]);
        }
    }
}

TEST_F(MaresIconHDParserTest, EveryLayoutDecodesTheLogbook)
{
    // Every header layout, model 0 included, must decode every logbook dive to the same maximum
    // depth and the same sample count.
    for (unsigned int model : {15u, 16u, 20u, 21u, 24u, 25u, 31u, 35u, 36u, 41u, 0u}) {
        for (const mares::Dive &dive : mares::iconhd_logbook()) {
            create(mares::encode_memory(dive, model), model);
            EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), dive.maxdepth / 10.0) << model;
            EXPECT_EQ(samples().size(), dive.samples.size()) << model;
        }
    }
}

TEST_F(MaresIconHDParserTest, StoredLengthMustMatch)
{
    Bytes data = mares::encode_memory(mares::iconhd_logbook()[0], 20);
    // One byte more than the samples and header need: the header moves up by
    // one, so the count no longer matches.
    Bytes longer(data.begin(), data.begin() + 4);
    longer.push_back(0);
    longer.insert(longer.end(), data.begin() + 4, data.end());
    // The stored length is rewritten to the new size, so the length word itself agrees and only
    // the shifted layout is left to catch.
    put32_le(longer, 0, static_cast<uint32_t>(longer.size()));
    create(longer, 20);
    // The mismatch is found before any sample is sent.
    EXPECT_EQ(samples(QV_STATUS_DATAFORMAT).size(), 0u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Calculated and stored size are not equal."));
}

TEST_F(MaresIconHDParserTest, InvalidGasMixIndex)
{
    mares::Dive dive = mares::iconhd_logbook()[0];
    // The dive has only one mix, so index 2 is invalid. The fourth point's time is sent before its
    // mix is checked, which is why four points arrive before the failure.
    dive.samples[3].gasmix = 2;
    create(mares::encode_memory(dive, 20), 20);
    EXPECT_EQ(samples(QV_STATUS_DATAFORMAT).size(), 4u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid gas mix index."));
}

TEST_F(MaresIconHDParserTest, ShortOrInconsistentRecordsAreRefused)
{
    const Bytes data = mares::encode_memory(mares::iconhd_logbook()[0], 20);
    // The cuts are too short for the length word (0 and 3 bytes), too short for the header (50
    // bytes), and one byte short of the stored length. Each must fail both the date and the
    // samples.
    for (size_t size : {size_t(0), size_t(3), size_t(50), data.size() - 1}) {
        Bytes cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
        create(cut, 20);
        qv_datetime_t dt;
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT) << size;
        EXPECT_EQ(samples(QV_STATUS_DATAFORMAT).size(), 0u);
    }
    Bytes small = data;
    // The buffer is long enough, but the length it declares cannot hold a header. This is reported
    // when a field is read, not when the parser is created.
    put32_le(small, 0, 60); // below the header size
    create(small, 20);
    EXPECT_EQ(field_status(QV_FIELD_MAXDEPTH), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Buffer overflow detected!"));
}

TEST_F(MaresIconHDParserTest, SmartApneaSeriesWithDepthPoints)
{
    // Two breath-holds of 3 and 2 depth points, each point split in two
    // (settings bits 9 and 10 = 1: 500 ms, divisor 2).
    const size_t length = 80 + 4 + 2 * 14 + 2 * (5 << 1);
    // Record layout: a 4-byte length, then for each breath-hold a 14-byte entry (point count at
    // +2, surface time in seconds at +4) followed by its depth values, then the 80-byte header.
    // That is 4 + 28 + 20 + 80 = 132 bytes.
    Bytes d(length, 0);
    put32_le(d, 0, static_cast<uint32_t>(length));
    size_t at = 4;
    put16_le(d, at + 2, 3);
    put16_le(d, at + 4, 10);
    at += 14;
    for (unsigned int v : {11u, 22u, 33u, 44u, 55u, 66u}) {
        put16_le(d, at, v);
        at += 2;
    }
    put16_le(d, at + 2, 2);
    put16_le(d, at + 4, 20);
    at += 14;
    for (unsigned int v : {15u, 25u, 35u, 45u}) {
        put16_le(d, at, v);
        at += 2;
    }
    // The header takes the last 80 bytes, so the entries must end exactly where it begins.
    const size_t base = length - 80;
    ASSERT_EQ(at, base);
    put16_le(d, base + 28, 1u << 9 | 19); // interval code 1, salinity 19
    put32_le(d, base + 36, 5);
    put16_le(d, base + 58, 123);
    put16_le(d, base + 64, 7);  // 07:30 on 2 March 2023
    put16_le(d, base + 66, 30);
    put16_le(d, base + 68, 2);
    // A stored month of 2 is read as March, so months count from zero.
    put16_le(d, base + 70, 2);
    // A stored year of 123 is read as 2023, so years count from 1900.
    put16_le(d, base + 72, 123);
    put16_le(d, length - 6, 2); // count and mode in the last six bytes
    put16_le(d, length - 4, 3);
    create(d, 0x10010);

    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2023);
    EXPECT_EQ(dt.month, 3);
    EXPECT_EQ(dt.hour, 7);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 12.3);
    const qv_salinity_t salinity = field<qv_salinity_t>(QV_FIELD_SALINITY);
    EXPECT_EQ(salinity.type, QV_WATER_SALT);
    // A salinity of 19 is read as salt water of density 1000 + 19.
    EXPECT_DOUBLE_EQ(salinity.density, 1019.0);
    // Each breath-hold gives a surface point after its surface time, then one point per value
    // every 500 ms. The first starts at 10000 ms and 0 m, then value 11 gives 1.1 m at 10500 ms,
    // up to its sixth value at 13000 ms. The second starts 20 s later at 33000 ms, and its fourth
    // value 45 gives 4.5 m at 35000 ms. That makes 7 + 5 = 12 points.
    const std::vector<Point> points = samples();
    ASSERT_EQ(points.size(), 12u);
    EXPECT_EQ(points[0].time, 10000u);
    EXPECT_DOUBLE_EQ(points[0].depth, 0.0);
    EXPECT_EQ(points[1].time, 10500u);
    EXPECT_DOUBLE_EQ(points[1].depth, 1.1);
    EXPECT_EQ(points[6].time, 13000u);
    EXPECT_EQ(points[7].time, 33000u);
    EXPECT_EQ(points[11].time, 35000u);
    EXPECT_DOUBLE_EQ(points[11].depth, 4.5);

    // More depth points announced than the record holds.
    put16_le(d, 4 + 2, 100);
    create(d, 0x10010);
    // Only the status matters; an entry that claims 100 points would run past the header.
    samples(QV_STATUS_DATAFORMAT);
}

// ---------------------------------------------------------------------------
// Genius class

Bytes genius_dive(const mares::Dive &dive)
{
    // Joins the simulator's header and profile objects into one record. The offsets used below put
    // the header at 200 bytes, with the profile's first record 4 bytes after it.
    Bytes bytes = mares::encode_header(dive);
    const Bytes profile = mares::encode_profile(dive);
    bytes.insert(bytes.end(), profile.begin(), profile.end());
    return bytes;
}

TEST_F(MaresIconHDParserTest, GeniusDive)
{
    const mares::Dive dive = mares::genius_logbook()[0];
    create(genius_dive(dive), 28);
    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2025);
    EXPECT_EQ(dt.month, 2);
    EXPECT_EQ(dt.day, 3);
    EXPECT_EQ(dt.hour, 11);
    EXPECT_EQ(dt.minute, 17);
    // 40 samples at 5 s make 200 s; less this dive's 60 s of surface time, that leaves 140 s.
    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 40u * 5 - 60);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 15.6);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_AVGDEPTH), 10.2);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_ATMOSPHERIC), 1.013);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_MINIMUM), 24.8);
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_MAXIMUM), 27.1);
    EXPECT_EQ(field<qv_salinity_t>(QV_FIELD_SALINITY).type, QV_WATER_SALT);
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_OC);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 1u);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX).oxygen, 0.21);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 1u);
    const qv_tank_t tank = field<qv_tank_t>(QV_FIELD_TANK);
    EXPECT_EQ(tank.type, QV_TANKVOLUME_METRIC);
    EXPECT_DOUBLE_EQ(tank.beginpressure, 220.0);

    const std::vector<Point> points = samples();
    ASSERT_EQ(points.size(), 40u);
    EXPECT_EQ(points[0].time, 5000u);
    EXPECT_EQ(points[0].gasmix, 0);
    // The no-decompression time is given in seconds: 99 minutes give 5940.
    EXPECT_EQ(points[0].deco, static_cast<int>(QV_DECO_NDL));
    EXPECT_EQ(points[0].decotime, 99u * 60);
    // Pressure appears on point 3, again the simulated value divided by 100.
    EXPECT_EQ(points[3].tank, 0);
    EXPECT_DOUBLE_EQ(points[3].pressure, dive.samples[3].pressure / 100.0);
    ASSERT_EQ(points[10].events.size(), 1u);
    // A bookmark event carries the value 1.
    EXPECT_EQ(points[10].events[0].event.type, QV_SAMPLE_EVENT_BOOKMARK);
    EXPECT_EQ(points[10].events[0].event.value, 1u);
    ASSERT_EQ(points[30].events.size(), 1u);
    EXPECT_EQ(points[30].events[0].event.type, QV_SAMPLE_EVENT_ASCENT);
}

TEST_F(MaresIconHDParserTest, GeniusDecoAndCeilingAndImperialTank)
{
    const mares::Dive dive = mares::genius_logbook()[1];
    create(genius_dive(dive), 47);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 2u);
    const qv_tank_t tank = field<qv_tank_t>(QV_FIELD_TANK);
    EXPECT_EQ(tank.type, QV_TANKVOLUME_IMPERIAL);
    EXPECT_NEAR(tank.volume, 11.1, 0.05);
    EXPECT_NEAR(tank.workpressure, 206.8, 0.05);
    const std::vector<Point> points = samples();
    // At point 20 there is a 3.0 m stop of 120 s. The ceiling event comes on the next point, and
    // the second mix is in use by point 40.
    EXPECT_EQ(points[20].deco, static_cast<int>(QV_DECO_DECOSTOP));
    EXPECT_DOUBLE_EQ(points[20].decodepth, 3.0);
    EXPECT_EQ(points[20].decotime, 120u);
    ASSERT_EQ(points[21].events.size(), 1u);
    EXPECT_EQ(points[21].events[0].event.type, QV_SAMPLE_EVENT_CEILING);
    EXPECT_EQ(points[40].gasmix, 1);
}

TEST_F(MaresIconHDParserTest, GeniusMixRules)
{
    Bytes header = mares::encode_header(mares::genius_logbook()[0]);
    // 32 % O2 + 68 % N2: silent; 40 + 59 = 99: a warning, still used; the
    // third is in use but comes after one that is not.
    put32_le(header, 84, 32 | 68 << 7 | 1u << 21);
    // Each mix word packs O2 in bits 0–6, N2 in bits 7–13 and an in-use flag at bit 21. The slots
    // written here sit 20 bytes apart, starting at offset 84.
    put32_le(header, 104, 40 | 59 << 7 | 1u << 21);
    put32_le(header, 124, 0);
    put32_le(header, 144, 50 | 50 << 7 | 1u << 21);
    create(header, 28);
    // The zeroed third slot ends the list, so the fourth, though flagged, is not counted; that
    // leaves two mixes.
    ASSERT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 2u);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 1).oxygen, 0.40);
    // Only the mix whose parts do not add up to 100 is logged, and only once.
    EXPECT_EQ(logged_count("Invalid gas mix (0% He, 40% O2, 59% N2)."), 1u);
    EXPECT_EQ(logged_count("Invalid gas mix (0% He, 32% O2, 68% N2)."), 0u);
}

TEST_F(MaresIconHDParserTest, GeniusHeaderAloneHasNoSamples)
{
    create(mares::encode_header(mares::genius_logbook()[0]), 28);
    // Without a profile object there are no records to walk, so the sample run succeeds with
    // nothing.
    EXPECT_EQ(samples().size(), 0u);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 40u * 5 - 180); // the default surface time
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 15.6);
}

TEST_F(MaresIconHDParserTest, GeniusRecordErrors)
{
    // The offsets below point into this dive's profile. The DSTR record follows the profile
    // object's 4 leading bytes, and the first DPRS record starts 58 bytes after it.
    const Bytes good = genius_dive(mares::genius_logbook()[2]);
    const size_t first = 200 + 4;         // the DSTR record
    const size_t second = first + 58;     // the first DPRS record
    struct Case {
        const char *name;
        Bytes data;
        const char *message;
    };
    std::vector<Case> cases;
    {
        Bytes d = good;
        // Four stray bytes after the last record must be reported, not skipped.
        d.insert(d.end(), {1, 2, 3, 4});
        cases.push_back({"stray bytes", d, "Buffer overflow detected!"});
    }
    {
        Bytes d = good;
        // One payload bit of the first DPRS record is flipped. The checksum message carries
        // computed values, so below it is matched by prefix, not in full.
        d[second + 6] ^= 0x01;
        cases.push_back({"checksum", d, nullptr});
    }
    {
        Bytes d = good;
        // Byte 33 of the DPRS record belongs to its end tag, as the logged message shows.
        d[second + 33] = 'X';
        cases.push_back({"end tag", d, "Invalid record end type (44505258)."});
    }
    {
        Bytes d = good;
        // The record's first byte is part of its tag, so the record type becomes one the parser
        // does not know.
        d[second] = 'Q';
        cases.push_back({"unknown tag", d, "Unknown record type (51505253)."});
    }
    {
        // Cutting 20 bytes off the end leaves the last record incomplete.
        Bytes d(good.begin(), good.end() - 20);
        cases.push_back({"cut record", d, "Buffer overflow detected!"});
    }
    {
        Bytes d = good;
        // Byte 3 of each object holds its version. Version 3.0 is refused for both the profile
        // object (type 0) and the header object (type 1).
        d[200 + 3] = 3; // profile version 3.0
        cases.push_back({"profile version", d, "Unsupported object type (0) or version (3.0)."});
    }
    {
        Bytes d = good;
        d[3] = 3; // header version 3.0
        cases.push_back({"header version", d, "Unsupported object type (1) or version (3.0)."});
    }
    // logged is cleared for each case, so the checks see only this record's messages. The checksum
    // case must log exactly one line.
    for (const Case &c : cases) {
        logged.clear();
        create(c.data, 28);
        samples(QV_STATUS_DATAFORMAT);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message)) << c.name;
        } else {
            ASSERT_EQ(logged.size(), 1u) << c.name;
            EXPECT_EQ(logged[0].message.rfind("Invalid record checksum (", 0), 0u) << c.name;
        }
    }
}

TEST_F(MaresIconHDParserTest, GeniusChecksumMessageNamesBothValues)
{
    Bytes d = genius_dive(mares::genius_logbook()[2]);
    const size_t dprs = 200 + 4 + 58;
    // The stored checksum sits 28 bytes into the DPRS record. The message must name this stored
    // value first.
    put16_le(d, dprs + 28, 0x1234);
    create(d, 28);
    samples(QV_STATUS_DATAFORMAT);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message.rfind("Invalid record checksum (1234 ", 0), 0u);
}

TEST_F(MaresIconHDParserTest, GeniusSalinityAndModes)
{
    Bytes header = mares::encode_header(mares::genius_logbook()[0]);
    struct Case {
        unsigned int settings;
        qv_status_t salinity;
        double density;
        qv_divemode_t mode;
    };
    // The settings word decides both salinity and dive mode. For 0x44 the density is 100000 /
    // 98.0665, about 1019.7. For 0x66 the mode is SCR but the salinity is refused.
    const Case cases[] = {
        {0x00, QV_STATUS_SUCCESS, 0.0, QV_DIVEMODE_OC},
        {0x44, QV_STATUS_SUCCESS, 100000.0 / 98.0665, QV_DIVEMODE_GAUGE},
        {0x25, QV_STATUS_SUCCESS, 0.0, QV_DIVEMODE_FREEDIVE},
        {0x66, QV_STATUS_DATAFORMAT, 0.0, QV_DIVEMODE_SCR},
    };
    for (const Case &c : cases) {
        put32_le(header, 12, c.settings);
        create(header, 28);
        qv_salinity_t salinity{};
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), c.salinity);
        if (c.salinity == QV_STATUS_SUCCESS) {
            EXPECT_DOUBLE_EQ(salinity.density, c.density);
        }
        EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), c.mode);
    }
    // A settings word whose mode the parser refuses.
    put32_le(header, 12, 0x08);
    create(header, 28);
    EXPECT_EQ(field_status(QV_FIELD_DIVEMODE), QV_STATUS_DATAFORMAT);
}

TEST_F(MaresIconHDParserTest, GeniusShortHeaders)
{
    const Bytes good = genius_dive(mares::genius_logbook()[0]);
    // The cuts fall inside the header (0 and 19 bytes), one byte short of the 200-byte header (199
    // bytes), and inside the profile object's 4 leading bytes (202 bytes). Every cut must fail the
    // sample run.
    for (size_t size : {size_t(0), size_t(19), size_t(199), size_t(202)}) {
        create(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)), 28);
        std::vector<Point> points;
        const qv_status_t status = qv_parser_samples_foreach(parser, collect, &points);
        EXPECT_EQ(status, QV_STATUS_DATAFORMAT) << size;
    }
}

} // namespace
