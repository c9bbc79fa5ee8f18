// The three Reefnet dive parsers: the pressure to depth conversion with the
// default and with changed atmospheric pressure and water density, the
// clock correlation (dives before and after the handshake), the summary
// fields and samples of the simulator's dives, and records they cannot
// decode.
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/parser.h>

#include "backends/reefnet/reefnet_sensus_parser.h"
#include "backends/reefnet/reefnet_sensuspro_parser.h"
#include "backends/reefnet/reefnet_sensusultra_parser.h"
#include "core/parser-private.h"

#include "sim/core/bytes.h"
#include "sim/reefnet/reefnet_dives.h"

#include "find_descriptor.h"
#include "log_capture.h"
#include "reefnet_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using reefnet_test::Bytes;
using reefnet_test::parse;
using reefnet_test::Parsed;
namespace dives = qvsim::reefnet;

using Create = qv_status_t (*)(qv_parser_t **, qv_context_t *, const unsigned char *, size_t);

// Hydrostatic pressure per metre of sea water at the default density, in Pa/m: 1025 × 9.80665 ≈
// 10051.8. The expected depth is (pressure − surface pressure) / this value.
constexpr double HYDROSTATIC = 1025.0 * 9.80665;
constexpr double ATM = 101325.0;

class ReefnetParserTest : public qvtest::LoggedContextTest {
protected:
    // Uses EXPECT rather than ASSERT so that a failed create returns nullptr and the test carries
    // on.
    qv_parser_t *create(Create make, const Bytes &record)
    {
        qv_parser_t *parser = nullptr;
        EXPECT_EQ(make(&parser, context, record.data(), record.size()), QV_STATUS_SUCCESS);
        return parser;
    }

    // The depth of the first sample of a record.
    double first_depth(Create make, const Bytes &record, double atmospheric = 0.0, double density = 0.0)
    {
        // A setting of 0.0 means "keep the parser's default", so only nonzero values are passed
        // on. The -1000 return signals a record that produced no sample.
        qv_parser_t *parser = create(make, record);
        if (atmospheric != 0.0) {
            EXPECT_EQ(qv_parser_set_atmospheric(parser, atmospheric), QV_STATUS_SUCCESS);
        }
        if (density != 0.0) {
            EXPECT_EQ(qv_parser_set_density(parser, density), QV_STATUS_SUCCESS);
        }
        Parsed parsed = parse(parser);
        EXPECT_EQ(parsed.samples_status, QV_STATUS_SUCCESS);
        return parsed.samples.empty() ? -1000.0 : parsed.samples[0].depth;
    }
};

// One-sample records of each format with a raw depth value.
Bytes sensus_record(unsigned int depth)
{
    // Layout: 0xFF, then 10 and the four timestamp bytes at offsets 2 to 5, then 0xFE. After that
    // come the depth byte, the temperature byte 68, and 17 samples at the surface value 13 that
    // close the dive.
    Bytes record = {0xFF, 10, 0, 0, 0, 0, 0xFE, static_cast<uint8_t>(depth), 68};
    for (int i = 0; i < 17; ++i)
        record.push_back(13);
    return record;
}

Bytes sensuspro_record(unsigned int depth)
{
    // Bytes 4 and 5 hold the interval (10 here) and bytes 6 to 9 the timestamp. The one 16-bit
    // sample packs 68 into its upper bits and the 9-bit depth below it; for example 68 << 9 | 33 =
    // 34849. The sample is followed by 0xFFFF.
    Bytes record = {0, 0, 0, 0, 10, 0, 1, 0, 0, 0};
    qvsim::bytes::push16_le(record, 68u << 9 | depth);
    qvsim::bytes::push16_le(record, 0xFFFF);
    return record;
}

Bytes sensusultra_record(unsigned int pressure)
{
    // Sixteen header bytes with the timestamp at offsets 4 to 7. They are followed by one sample
    // of temperature and pressure, then four 0xFF bytes.
    Bytes record = {0, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0x4C, 0x04, 5, 0, 1, 0};
    qvsim::bytes::push16_le(record, 29315); // 20 degrees Celsius
    qvsim::bytes::push16_le(record, pressure);
    record.insert(record.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    return record;
}

TEST_F(ReefnetParserTest, PressureConversionWithDefaultsAndChangedSettings)
{
    // Sensus: byte 13 is the surface, 46 is 33 units deeper.
    EXPECT_NEAR(first_depth(reefnet_sensus_parser_create, sensus_record(13)), 0.0, 1e-9);
    // 46 − 13 = 33 units is one atmosphere above the surface: 101325 / 10051.8 ≈ 10.08 m.
    EXPECT_NEAR(first_depth(reefnet_sensus_parser_create, sensus_record(46)), ATM / HYDROSTATIC, 1e-9);
    EXPECT_NEAR(first_depth(reefnet_sensus_parser_create, sensus_record(46)), 10.08, 0.005);

    // Sensus Pro: absolute units of 1/33 atmosphere; Ultra: millibar.
    EXPECT_NEAR(first_depth(reefnet_sensuspro_parser_create, sensuspro_record(33)), 0.0, 1e-9);
    // 66 units is two atmospheres absolute, one above the default surface pressure.
    EXPECT_NEAR(first_depth(reefnet_sensuspro_parser_create, sensuspro_record(66)), ATM / HYDROSTATIC, 1e-9);
    // 1013 mbar is 101300 Pa, which is 25 Pa below the default surface. The depth comes out
    // slightly negative rather than being clamped to zero.
    EXPECT_NEAR(first_depth(reefnet_sensusultra_parser_create, sensusultra_record(1013)), -25.0 / HYDROSTATIC, 1e-9);
    EXPECT_NEAR(first_depth(reefnet_sensusultra_parser_create, sensusultra_record(2013)), 99975.0 / HYDROSTATIC,
                1e-9);

    // A lake at altitude: 90000 Pa at the surface, fresh water.
    struct Case {
        Create make;
        Bytes record;
        double pressure; // Pa
    };
    const Case cases[] = {
        {reefnet_sensus_parser_create, sensus_record(46), 66 * ATM / 33},
        {reefnet_sensuspro_parser_create, sensuspro_record(66), 66 * ATM / 33},
        {reefnet_sensusultra_parser_create, sensusultra_record(2013), 201300.0},
    };
    for (const Case &c : cases) {
        // For example, the Ultra's 201300 Pa gives (201300 − 90000) / 9806.65 ≈ 11.35 m. The
        // Sensus byte 46 counts as the same absolute 2 atm as the Pro value 66, so a changed
        // surface pressure shifts its depth too.
        EXPECT_NEAR(first_depth(c.make, c.record, 90000.0, 1000.0), (c.pressure - 90000.0) / (1000.0 * 9.80665),
                    1e-9);
        // Only the density changed.
        EXPECT_NEAR(first_depth(c.make, c.record, 0.0, 1000.0), (c.pressure - ATM) / (1000.0 * 9.80665), 1e-9);
    }
}

TEST_F(ReefnetParserTest, DivesAreDatedFromTheHandshakeWithASignedDistance)
{
    // devtime and systime form the pair the device clock event reports: device seconds and host
    // epoch seconds at the handshake.
    const uint32_t devtime = 200000000;
    const qv_ticks_t systime = 1780000000; // 2026-05-28
    struct Case {
        const char *name;
        Create make;
        Bytes record;
        size_t offset; // of the timestamp
    };
    const Case cases[] = {
        {"sensus", reefnet_sensus_parser_create, sensus_record(40), 2},
        {"sensuspro", reefnet_sensuspro_parser_create, sensuspro_record(40), 6},
        {"sensusultra", reefnet_sensusultra_parser_create, sensusultra_record(1500), 4},
    };
    // A day before the handshake, at it, and three hours after it.
    const int64_t distances[] = {-86400, 0, 3 * 3600, -static_cast<int64_t>(devtime)};
    // The fourth distance stores a timestamp of 0, so a dive at the start of the device's count
    // must still land at systime − devtime.
    for (const Case &c : cases) {
        for (int64_t distance : distances) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(distance));
            Bytes record = c.record;
            // The cast wraps the signed sum into the 32-bit field. For example, −86400 stores
            // 199913600.
            qvsim::bytes::put32_le(record, c.offset, static_cast<uint32_t>(devtime + distance));
            qv_parser_t *parser = create(c.make, record);
            ASSERT_EQ(qv_parser_set_clock(parser, devtime, systime), QV_STATUS_SUCCESS);
            Parsed parsed = parse(parser);
            ASSERT_EQ(parsed.datetime_status, QV_STATUS_SUCCESS);
            // The date is systime plus the signed difference from devtime. For example, a distance
            // of 10800 gives 1780010800.
            EXPECT_EQ(qv_datetime_mktime(&parsed.datetime), systime + distance);
        }
    }
}

TEST_F(ReefnetParserTest, SensusDiveOfTheSimulator)
{
    const dives::Dive dive = dives::builtin_logbook(10, 1000000)[1];
    const Bytes record = dives::encode_sensus(dive);
    Parsed parsed = parse(create(reefnet_sensus_parser_create, record));

    // Each sample, surface run included, is 10 s after the one before it. So the divetime equals
    // the last sample's time.
    const size_t n = dive.samples.size() + 17; // the surface run ends it
    ASSERT_EQ(parsed.fields_status, QV_STATUS_SUCCESS);
    EXPECT_EQ(parsed.divetime, 10 * n);
    double deepest = 0.0;
    for (const dives::Sample &s : dive.samples)
        deepest = std::max(deepest, s.depth);
    EXPECT_NEAR(parsed.maxdepth, deepest, 0.16); // one depth unit
    EXPECT_EQ(parsed.gasmixes, 0u);
    EXPECT_EQ(parsed.divemode, QV_DIVEMODE_GAUGE);

    ASSERT_EQ(parsed.samples_status, QV_STATUS_SUCCESS);
    ASSERT_EQ(parsed.samples.size(), n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(parsed.samples[i].time, (i + 1) * 10000) << i;
        const double depth = i < dive.samples.size() ? dive.samples[i].depth : 0.0;
        EXPECT_NEAR(parsed.samples[i].depth, depth, 0.16) << i;
        // Only every sixth sample of the dive carries a temperature. Surface-run samples at a
        // multiple of six are not checked; all other samples must have none.
        if (i % 6 == 0 && i < dive.samples.size()) {
            EXPECT_NEAR(parsed.samples[i].temperature, dive.samples[i].temperature, 0.3) << i;
        } else if (i % 6 != 0) {
            EXPECT_EQ(parsed.samples[i].temperature, -1000.0) << i;
        }
    }
}

TEST_F(ReefnetParserTest, SensusProAndUltraDivesOfTheSimulator)
{
    const dives::Dive dive = dives::builtin_logbook(4, 1000000)[0];
    double deepest = 0.0;
    for (const dives::Sample &s : dive.samples)
        deepest = std::max(deepest, s.depth);

    Parsed pro = parse(create(reefnet_sensuspro_parser_create, dives::encode_sensuspro(dive)));
    ASSERT_EQ(pro.fields_status, QV_STATUS_SUCCESS);
    // Unlike the Ultra, the Pro counts every sample toward divetime, at 4 s each.
    EXPECT_EQ(pro.divetime, 4 * dive.samples.size());
    EXPECT_NEAR(pro.maxdepth, deepest, 0.16);
    EXPECT_EQ(pro.divemode, QV_DIVEMODE_GAUGE);
    ASSERT_EQ(pro.samples.size(), dive.samples.size());

    // The Ultra counts only the samples at or below the threshold (1100
    // mbar, about 0.87 m) as diving time, but gives every sample.
    Parsed ultra = parse(create(reefnet_sensusultra_parser_create, dives::encode_sensusultra(dive, 1100)));
    ASSERT_EQ(ultra.fields_status, QV_STATUS_SUCCESS);
    size_t below = 0;
    for (const dives::Sample &s : dive.samples)
        below += dives::sensusultra_pressure(s.depth) >= 1100 ? 1 : 0;
    // Requires at least one sample above the threshold. Otherwise divetime would equal the full
    // sample count and the check could not tell the two rules apart.
    ASSERT_LT(below, dive.samples.size());
    EXPECT_EQ(ultra.divetime, 4 * below);
    // Millibar resolution allows a tighter tolerance: 1 mbar = 100 Pa ≈ 0.01 m.
    EXPECT_NEAR(ultra.maxdepth, deepest, 0.01);
    ASSERT_EQ(ultra.samples.size(), dive.samples.size());

    for (size_t i = 0; i < dive.samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pro.samples[i].time, (i + 1) * 4000);
        EXPECT_EQ(ultra.samples[i].time, (i + 1) * 4000);
        EXPECT_NEAR(pro.samples[i].depth, dive.samples[i].depth, 0.16);
        EXPECT_NEAR(ultra.samples[i].depth, dive.samples[i].depth, 0.01);
        EXPECT_NEAR(pro.samples[i].temperature, dive.samples[i].temperature, 0.3);
        EXPECT_NEAR(ultra.samples[i].temperature, dive.samples[i].temperature, 0.006);
    }
}

TEST_F(ReefnetParserTest, RecordsTooShortOrWithoutHeader)
{
    struct Case {
        const char *name;
        Create make;
        Bytes record;
        qv_status_t datetime, fields, samples;
        size_t values;
    };
    // The date needs only the timestamp bytes: offsets 2 to 5 for the Sensus, 6 to 9 for the Pro
    // and 4 to 7 for the Ultra. That is why the 6-, 11- and 19-byte records still give one. The
    // summary fields need the full header, and the samples fail when the data after the header
    // cannot be read.
    const Case cases[] = {
        {"sensus empty", reefnet_sensus_parser_create, {}, QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT,
         QV_STATUS_SUCCESS, 0},
        {"sensus 6 bytes", reefnet_sensus_parser_create, {0xFF, 1, 2, 3, 4, 5}, QV_STATUS_SUCCESS,
         QV_STATUS_DATAFORMAT, QV_STATUS_SUCCESS, 0},
        // The temperature byte after the first sample is missing.
        {"sensus no temperature", reefnet_sensus_parser_create, {0xFF, 1, 2, 3, 4, 5, 0xFE, 40}, QV_STATUS_SUCCESS,
         QV_STATUS_SUCCESS, QV_STATUS_DATAFORMAT, 0},
        {"sensuspro 11 bytes", reefnet_sensuspro_parser_create, {0, 0, 0, 0, 1, 0, 1, 2, 3, 4, 5},
         QV_STATUS_SUCCESS, QV_STATUS_DATAFORMAT, QV_STATUS_SUCCESS, 0},
        {"sensuspro short header", reefnet_sensuspro_parser_create, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0},
         QV_STATUS_SUCCESS, QV_STATUS_SUCCESS, QV_STATUS_DATAFORMAT, 0},
        {"sensusultra 19 bytes", reefnet_sensusultra_parser_create, Bytes(19, 1), QV_STATUS_SUCCESS,
         QV_STATUS_DATAFORMAT, QV_STATUS_SUCCESS, 0},
        {"sensusultra short header", reefnet_sensusultra_parser_create,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, QV_STATUS_SUCCESS, QV_STATUS_SUCCESS,
         QV_STATUS_DATAFORMAT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed = parse(create(c.make, c.record));
        EXPECT_EQ(parsed.datetime_status, c.datetime);
        EXPECT_EQ(parsed.fields_status, c.fields);
        EXPECT_EQ(parsed.samples_status, c.samples);
        // No sample value reaches the callback in any case: a failing sample walk stops before its
        // first value.
        EXPECT_EQ(parsed.values, c.values);
    }
}

TEST_F(ReefnetParserTest, ATimeLineBeyondTheSampleTimeIsRefused)
{
    // 65535 s between samples: 66000 samples would run past 2^32 ms.
    Bytes pro = {0, 0, 0, 0, 0xFF, 0xFF, 1, 0, 0, 0};
    for (int i = 0; i < 66000; ++i)
        qvsim::bytes::push16_le(pro, 68u << 9 | 40);
    Parsed parsed = parse(create(reefnet_sensuspro_parser_create, pro));
    // The whole record is refused, not cut short: fields and samples both fail, and no value is
    // emitted before the error.
    EXPECT_EQ(parsed.fields_status, QV_STATUS_DATAFORMAT);
    EXPECT_EQ(parsed.samples_status, QV_STATUS_DATAFORMAT);
    EXPECT_EQ(parsed.values, 0u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Sample time out of range."));
}

TEST_F(ReefnetParserTest, DispatchCreatesTheFamilyParsers)
{
    const char *products[] = {"Sensus", "Sensus Pro", "Sensus Ultra"};
    const qv_family_t families[] = {QV_FAMILY_REEFNET_SENSUS, QV_FAMILY_REEFNET_SENSUSPRO,
                                    QV_FAMILY_REEFNET_SENSUSULTRA};
    const Bytes records[] = {sensus_record(46), sensuspro_record(66), sensusultra_record(2013)};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(products[i]);
        // qv_parser_new2 picks the parser from the descriptor's family. The family check below
        // confirms which one was made.
        const qv_descriptor_t *descriptor = qvtest::find_descriptor("Reefnet", products[i]);
        ASSERT_NE(descriptor, nullptr);
        qv_parser_t *parser = nullptr;
        ASSERT_EQ(qv_parser_new2(&parser, context, descriptor, records[i].data(), records[i].size()),
                  QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_parser_get_type(parser), families[i]);
        Parsed parsed = parse(parser);
        ASSERT_FALSE(parsed.samples.empty());
        // Each record holds one atmosphere of water, about 10.08 m, under the default settings.
        EXPECT_GT(parsed.samples[0].depth, 9.0);
        // The descriptor is freed only after each ASSERT above has passed.
        qv_descriptor_free(const_cast<qv_descriptor_t *>(descriptor));
    }
}

} // namespace
