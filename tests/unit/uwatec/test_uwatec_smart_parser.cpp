#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include "core/parser-private.h"
#include "sim/uwatec/uwatec_smart_dives.h"
#include "backends/uwatec/uwatec_smart_parser.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using qvtest::Logged;
namespace uwatec = qvsim::uwatec;
using Bytes = std::vector<uint8_t>;

// The sample stream as compact text: "T4" time in seconds, "D0.10" depth,
// "C26.0" temperature, "P0:200.00" tank and pressure, "R60" remaining
// bottom time, "H72" heart rate, "B90" bearing, "G1" gas mix, "E8" event.
void render(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    std::string &out = *static_cast<std::string *>(userdata);
    char text[64];
    switch (type) {
    case QV_SAMPLE_TIME:
        std::snprintf(text, sizeof(text), "T%u", value->time / 1000);
        break;
    case QV_SAMPLE_DEPTH:
        std::snprintf(text, sizeof(text), "D%.2f", value->depth);
        break;
    case QV_SAMPLE_TEMPERATURE:
        std::snprintf(text, sizeof(text), "C%.1f", value->temperature);
        break;
    case QV_SAMPLE_PRESSURE:
        std::snprintf(text, sizeof(text), "P%u:%.2f", value->pressure.tank, value->pressure.value);
        break;
    case QV_SAMPLE_RBT:
        std::snprintf(text, sizeof(text), "R%u", value->rbt);
        break;
    case QV_SAMPLE_HEARTBEAT:
        std::snprintf(text, sizeof(text), "H%u", value->heartbeat);
        break;
    case QV_SAMPLE_BEARING:
        std::snprintf(text, sizeof(text), "B%u", value->bearing);
        break;
    case QV_SAMPLE_GASMIX:
        std::snprintf(text, sizeof(text), "G%u", value->gasmix);
        break;
    case QV_SAMPLE_EVENT:
        std::snprintf(text, sizeof(text), "E%u", value->event.type);
        break;
    default:
        std::snprintf(text, sizeof(text), "?%u", type);
        break;
    }
    if (!out.empty())
        out += ' ';
    out += text;
}

class UwatecSmartParser : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        if (parser != nullptr)
            qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    qv_parser_t *create(unsigned int model, const Bytes &record)
    {
        if (parser != nullptr)
            qv_parser_destroy(parser);
        parser = nullptr;
        EXPECT_EQ(uwatec_smart_parser_create(&parser, context, record.data(), record.size(), model),
                  QV_STATUS_SUCCESS);
        return parser;
    }

    std::string samples(qv_status_t expected = QV_STATUS_SUCCESS)
    {
        std::string out;
        EXPECT_EQ(qv_parser_samples_foreach(parser, render, &out), expected);
        return out;
    }

    bool logged_error(const std::string &message) const
    {
        for (const auto &entry : logged) {
            if (entry.level == QV_LOGLEVEL_ERROR && entry.message == message)
                return true;
        }
        return false;
    }

    template <typename T>
    T field(qv_field_type_t type, unsigned int index = 0, qv_status_t expected = QV_STATUS_SUCCESS)
    {
        T value{};
        EXPECT_EQ(qv_parser_get_field(parser, type, index, &value), expected) << "field " << type;
        return value;
    }

    qv_parser_t *parser = nullptr;
};

void put16(Bytes &b, size_t offset, unsigned int value)
{
    b[offset] = static_cast<uint8_t>(value);
    b[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(Bytes &b, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A dive of headersize header bytes (marker, length, device time 0) and the
// sample bytes.
Bytes record(size_t headersize, const Bytes &samples, uint32_t timestamp = 0)
{
    Bytes b(headersize, 0);
    b[0] = 0xA5;
    b[1] = 0xA5;
    b[2] = 0x5A;
    b[3] = 0x5A;
    put32(b, 8, timestamp);
    b.insert(b.end(), samples.begin(), samples.end());
    put32(b, 4, static_cast<uint32_t>(b.size()));
    return b;
}

// ---------------------------------------------------------------------------
// Leading-ones encodings

TEST_F(UwatecSmartParser, SmartProDepthAndTemperatureChanges)
{
    // An absolute depth (the surface reference), a depth change, a
    // temperature change without an absolute temperature before it, and
    // another depth change.
    create(0x10, record(92, {0xFC, 0x00, 0x64, 0x05, 0x85, 0x03}));
    EXPECT_EQ(samples(), "T0 D0.00 T4 D0.10 T8 D0.16");
}

TEST_F(UwatecSmartParser, SmartProEveryRecordType)
{
    // A change after the last depth record makes no sample.
    create(0x10, record(92, {0xFE, 0x00, 0x41, 0xFC, 0x00, 0x64, 0x8A}));
    EXPECT_EQ(samples(), "T0 C26.0 D0.00");

    create(0x10, record(92, {
                                0xFE, 0x00, 0x41, // 26.0 degrees
                                0xFC, 0x00, 0x64, // surface
                                0xBF,             // 10 111111: temperature -1 -> 25.6
                                0x7F,             // 0 1111111: depth -1 (below the reference: -0.02 m)
                                0xF0, 0x96,       // 11110 000 10010110: depth +150 -> 149 units
                                0xFB, 0xFB,       // 111110 11 11111011: temperature -5
                                0xE5,             // 1110 0101: alarms (table A), no reported kinds
                                0xC2,             // 110 00010: time, 2 repeats
                                0xC0,             // time 0: nothing
                            }));
    // 0x3FB as a 10-bit two's-complement number is -5: 25.6 - 2.0 = 23.6.
    EXPECT_EQ(samples(), "T0 C26.0 D0.00 T4 C25.6 D-0.02 T8 C25.6 D2.98 T12 C23.6 D2.98 T16 C23.6 D2.98");
}

TEST_F(UwatecSmartParser, TimeRecordRepeatsTheCurrentValues)
{
    create(0x10, record(92, {0xFC, 0x00, 0x64, 0x0A, 0xC3}));
    EXPECT_EQ(samples(), "T0 D0.00 T4 D0.20 T8 D0.20 T12 D0.20 T16 D0.20");
}

TEST_F(UwatecSmartParser, AladinTecBookmarkAndSecondAlarmTable)
{
    // Aladin Tec: a bookmark (table B, bit 2) holds until cleared; the
    // second alarm record (9 type bits, table G) carries warnings only.
    create(0x12, record(108, {0xFC, 0x00, 0x64, 0xE4, 0x01, 0xFF, 0x7F, 0x01, 0xE0, 0x01}));
    EXPECT_EQ(samples(), "T0 D0.00 T4 E8 D0.02 T8 E8 D0.04 T12 D0.06");

    // Aladin Tec 2G: the second table (H) switches gas mixes: 0x08 selects
    // id 1. The 2G keeps one oxygen byte per mix.
    Bytes dive = record(116, {0xFC, 0x00, 0x64, 0xFF, 0x08, 0x01});
    dive[34] = 32;
    dive[35] = 50;
    create(0x13, dive);
    EXPECT_EQ(samples(), "T0 G0 D0.00 T4 G1 D0.02");
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 2u);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 1).oxygen, 0.50);
}

TEST_F(UwatecSmartParser, SmartComEveryRecordType)
{
    Bytes dive = record(100, {
                                 0xFF, 0xC0, 0x00, 0x41, // type 10: temperature 65 -> 26.0
                                 0xFF, 0x80, 0x03, 0x20, // type 9: tank 0 pressure 800 -> 200 bar
                                 0xFF, 0xE0, 0x3C,       // type 11: bottom time 60
                                 0xFF, 0x00, 0x00, 0x64, // type 8: depth 100, the surface
                                 0xBF,                   // type 1: bottom time -1
                                 0xDF,                   // type 2: temperature -1
                                 0x7E, 0x0A,             // type 0: pressure -2, depth +10
                                 0xEF, 0xFC,             // type 3: pressure -4
                                 0xF1, 0x2C,             // type 4: depth +300
                                 0xF8, 0x14,             // type 5: temperature +20
                                 0xFC, 0xFF,             // type 6: alarms (table A)
                                 0xFE, 0x02,             // type 7: time, 2 repeats
                             });
    put16(dive, 24, 32);        // one mix: 32 % oxygen
    put16(dive, 30, 200 * 128); // tank 0 begins at 200 bar
    put16(dive, 32, 100 * 128); // and ends at 100 bar
    create(0x14, dive);
    EXPECT_EQ(samples(), "T0 G0 C26.0 R60 P0:200.00 D0.00 "
                         "T4 C25.6 R59 P0:199.50 D0.20 "
                         "T8 C25.6 R59 P0:198.50 D6.20 "
                         "T12 C33.6 R59 P0:198.50 D6.20 "
                         "T16 C33.6 R59 P0:198.50 D6.20");
    EXPECT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 1u);
    qv_tank_t tank = field<qv_tank_t>(QV_FIELD_TANK);
    EXPECT_EQ(tank.gasmix, 0u);
    EXPECT_DOUBLE_EQ(tank.beginpressure, 200.0);
    EXPECT_DOUBLE_EQ(tank.endpressure, 100.0);
    EXPECT_EQ(tank.type, QV_TANKVOLUME_NONE);
}

TEST_F(UwatecSmartParser, SmartTecThreeTanks)
{
    Bytes dive = record(132, {
                                 0xFF, 0x80, 0x00, 0x41, // type 9: temperature 26.0
                                 0xFF, 0xF0, 0x02, 0x80, // type 12: tank 2 at 640 -> 160 bar
                                 0xFF, 0xF8, 0x14,       // type 13: bottom time 20
                                 0xFF, 0x00, 0x00, 0x64, // depth 100
                                 0xFF, 0xC0, 0x03, 0x20, // type 10: tank 0 at 800 -> 200 bar
                                 0x00, 0x00,             // depth and pressure unchanged
                                 0xFF, 0xE0, 0x03, 0x00, // type 11: tank 1 at 768 -> 192 bar
                                 0x00, 0x00,
                             });
    // Three mixes and three tanks, each tank's begin and end pressure side by side.
    put16(dive, 28, 21);
    put16(dive, 30, 50);
    put16(dive, 32, 80);
    for (unsigned int i = 0; i < 3; i++) {
        put16(dive, 34 + 4 * i, (200 - 10 * i) * 128);
        put16(dive, 36 + 4 * i, (50 + i) * 128);
    }
    create(0x18, dive);
    // An absolute pressure selects the mix with the tank's id.
    EXPECT_EQ(samples(), "T0 G2 C26.0 R20 P2:160.00 D0.00 T4 G0 C26.0 R20 P0:200.00 D0.00 "
                         "T8 G1 C26.0 R20 P1:192.00 D0.00");
}

// ---------------------------------------------------------------------------
// Galileo encoding

Bytes galileo_header_with_mixes()
{
    Bytes dive = record(152, {});
    put16(dive, 44, 32); // mix 0: 32 %
    put16(dive, 46, 50); // mix 1: 50 %
    put16(dive, 50, 200 * 128); // tank 0 begin
    put16(dive, 52, 180 * 128); // tank 1 begin
    put16(dive, 56, 100 * 128); // tank 0 end
    put16(dive, 58, 150 * 128); // tank 1 end
    return dive;
}

Bytes with_samples(Bytes dive, const Bytes &samples)
{
    dive.insert(dive.end(), samples.begin(), samples.end());
    put32(dive, 4, static_cast<uint32_t>(dive.size()));
    return dive;
}

TEST_F(UwatecSmartParser, GalileoEveryRecordType)
{
    const Bytes dive = with_samples(galileo_header_with_mixes(),
                                    {
                                        0xF3, 0x00, 0x41, // 10: temperature 26.0
                                        0xF2, 0x3C,       // 9: bottom time 60
                                        0xF4, 0x03, 0x20, // 11: tank 0 at 200 bar (selects mix 0)
                                        0xF7, 0x48,       // 14: heart rate 72
                                        0xF8, 0x00, 0x5A, // 15: bearing 90
                                        0xF1, 0x00, 0x64, // 8: depth 100, the surface
                                        0xBF,             // 3: temperature -1
                                        0xAE,             // 2: pressure -2
                                        0x9F,             // 1: bottom time -1
                                        0xD3,             // 5: heart rate +3
                                        0xE8,             // 6: table C, bookmark
                                        0x0A,             // 0: depth +10
                                        0xC2,             // 4: time, 2 repeats
                                        0xE0,             // bookmark cleared
                                        0xF0, 0x20,       // 7: table E, mix id 1
                                        0xF9, 0xFF,       // 16: table F, warnings only
                                        0xFA, 1, 2, 3, 4, 5, 6, 7, 8, // 17: apnea, 8 bytes skipped
                                        0x7F,             // depth -1
                                        0xF5, 0x02, 0xD0, // 12: tank 1 at 720 -> 180 bar, mix 1
                                        0x00,             // depth unchanged
                                    });
    create(0x20, dive);
    EXPECT_EQ(samples(), "T0 G0 C26.0 R60 P0:200.00 H72 B90 D0.00 "
                         "T4 C25.6 E8 R59 P0:199.50 H75 D0.20 "
                         "T8 C25.6 E8 R59 P0:199.50 H75 D0.20 "
                         "T12 C25.6 E8 R59 P0:199.50 H75 D0.20 "
                         "T16 G1 C25.6 R59 P0:199.50 H75 D0.18 "
                         "T20 C25.6 R59 P1:180.00 H75 D0.18");
    EXPECT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 2u);
    qv_tank_t tank = field<qv_tank_t>(QV_FIELD_TANK, 1);
    EXPECT_EQ(tank.gasmix, 1u);
    EXPECT_DOUBLE_EQ(tank.beginpressure, 180.0);
    EXPECT_DOUBLE_EQ(tank.endpressure, 150.0);
}

TEST_F(UwatecSmartParser, GalileoTypeBitsAboveTheTableFail)
{
    for (uint8_t byte : {0xFC, 0xFD, 0xFE, 0xFF}) {
        logged.clear();
        create(0x20, record(152, {0xF1, 0x00, 0x64, 0x01, byte, 0x00, 0x00}));
        EXPECT_EQ(samples(QV_STATUS_DATAFORMAT), "T0 D0.00 T4 D0.02") << int(byte);
        EXPECT_TRUE(logged_error("Invalid type bits.")) << int(byte);
    }
}

TEST_F(UwatecSmartParser, MiscellaneousRecordDefinesGasAndTank)
{
    // G2 layout: no mixes in the header; a record defines mix 0 and its
    // tank, absolute pressures carry the tank in their top four bits.
    Bytes misc = {0xFB, 16, 0x20, 21, 0, 35, 0, 0x00, 0x64, 0x00, 0x32, 0, 0, 0, 0, 0};
    // Mix 1 without a tank.
    Bytes mix_only = {0xFB, 16, 0x21, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes samples_bytes = misc;
    samples_bytes.insert(samples_bytes.end(), mix_only.begin(), mix_only.end());
    samples_bytes.insert(samples_bytes.end(), {0xF4, 0x03, 0x20, 0xF1, 0x00, 0x64, 0xF4, 0x13, 0x00, 0x00});
    create(0x32, record(84, samples_bytes));
    // Tank 1 (top nibble 1) was never defined: no pressure for it, but its
    // mix is breathed.
    EXPECT_EQ(samples(), "T0 G0 R99 P0:200.00 D0.00 T4 G1 R99 D0.00");
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 2u);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 1u);
    qv_gasmix_t mix = field<qv_gasmix_t>(QV_FIELD_GASMIX, 0);
    EXPECT_DOUBLE_EQ(mix.oxygen, 0.21);
    EXPECT_DOUBLE_EQ(mix.helium, 0.35);
    EXPECT_DOUBLE_EQ(mix.nitrogen, 0.44);
    qv_tank_t tank = field<qv_tank_t>(QV_FIELD_TANK, 0);
    EXPECT_DOUBLE_EQ(tank.beginpressure, 200.0);
    EXPECT_DOUBLE_EQ(tank.endpressure, 100.0);
    EXPECT_EQ(tank.gasmix, 0u);
}

TEST_F(UwatecSmartParser, SamplesDoNotDependOnWhetherFieldsWereReadFirst)
{
    // The mix is defined after the first sample: it is reported from the
    // first sample after its definition on, and a walk over the samples
    // reports the same whether or not the fields were read before.
    Bytes misc = {0xFB, 16, 0x20, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes samples_bytes = {0xF1, 0x00, 0x64};
    samples_bytes.insert(samples_bytes.end(), misc.begin(), misc.end());
    samples_bytes.push_back(0x01);
    const Bytes dive = record(84, samples_bytes);

    create(0x32, dive);
    const std::string first = samples();
    EXPECT_EQ(first, "T0 D0.00 T4 G0 D0.02");
    EXPECT_EQ(samples(), first);

    create(0x32, dive);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 1u);
    EXPECT_EQ(samples(), first);
}

// Every summary field of the dive as text, with the status of each.
std::string all_fields(qv_parser_t *parser)
{
    std::string out;
    for (qv_field_type_t type = QV_FIELD_DIVETIME; type <= QV_FIELD_LOCATION; ++type) {
        for (unsigned int index = 0; index < 2; ++index) {
            qv_tank_t value{}; // large enough for every field's value
            const qv_status_t status = qv_parser_get_field(parser, type, index, &value);
            out += std::to_string(type) + "/" + std::to_string(index) + ":" + std::to_string(status);
            if (status == QV_STATUS_SUCCESS) {
                const auto *bytes = reinterpret_cast<const unsigned char *>(&value);
                for (size_t i = 0; i < sizeof(value); ++i)
                    out += std::to_string(bytes[i]) + ",";
            }
            out += " ";
        }
    }
    return out;
}

// A G2 dive whose only mix is defined in the records after the first
// sample, which still breathes the default mix 0. The tank pressure record
// after it selects the defined mix.
Bytes mix_defined_in_the_profile()
{
    Bytes d(84, 0x00);
    d[0] = 0xA5, d[1] = 0xA5, d[2] = 0x5A, d[3] = 0x5A;
    d.insert(d.end(), {0x00, 0xFB, 0x10, 0x21, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0xF4, 0x10, 0xC8, 0x00});
    return d;
}

TEST_F(UwatecSmartParser, DiveWithAMixDefinedInTheProfileDecodesTheSameEveryTime)
{
    const Bytes dive = mix_defined_in_the_profile();
    const std::string expected = "T0 T4 G0 R99";

    // Fields first, then the samples twice, then the fields again.
    create(0x32, dive);
    const std::string fields = all_fields(parser);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 1u);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX).oxygen, 0.32);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 0u);
    EXPECT_EQ(samples(), expected);
    EXPECT_EQ(samples(), expected);
    EXPECT_EQ(all_fields(parser), fields);
    EXPECT_EQ(qv_parser_samples_foreach(parser, nullptr, nullptr), QV_STATUS_SUCCESS);

    // Samples first, then the fields, then the samples again.
    create(0x32, dive);
    EXPECT_EQ(samples(), expected);
    EXPECT_EQ(all_fields(parser), fields);
    EXPECT_EQ(samples(), expected);
    EXPECT_FALSE(logged_error("Invalid gas mix index."));
}

// Sample times are milliseconds in 32 bits: a dive whose time would run past
// 4294967.295 s is refused instead of wrapping back to the start. Samples
// come 4 s apart (1 s in freedive mode), so 1073742 samples (up to
// 4294964 s) or, in freedive mode, 4294968 samples (up to 4294967 s) fit.
TEST_F(UwatecSmartParser, SampleTimesThatWouldWrapAreRefused)
{
    // Smart Com time records (FE n) repeat the current sample n times.
    auto smartcom = [](uint32_t nsamples) {
        Bytes samples_bytes;
        for (; nsamples >= 255; nsamples -= 255)
            samples_bytes.insert(samples_bytes.end(), {0xFE, 0xFF});
        if (nsamples != 0)
            samples_bytes.insert(samples_bytes.end(), {0xFE, static_cast<uint8_t>(nsamples)});
        return record(100, samples_bytes);
    };
    // A G2 freedive: its time records (Cn) repeat the sample n times.
    auto freedive = [](uint32_t nsamples) {
        Bytes samples_bytes;
        for (; nsamples >= 15; nsamples -= 15)
            samples_bytes.push_back(0xCF);
        if (nsamples != 0)
            samples_bytes.push_back(static_cast<uint8_t>(0xC0 | nsamples));
        Bytes dive = record(84, samples_bytes);
        put32(dive, 68, 0x80);
        return dive;
    };
    struct Case {
        const char *name;
        unsigned int model;
        Bytes dive;
        qv_status_t status;
        uint64_t count;
        uint32_t last;
    };
    const Case cases[] = {
        {"Smart Com, the last sample that fits", 0x14, smartcom(1073742), QV_STATUS_SUCCESS, 1073742, 4294964000u},
        {"Smart Com, one sample more", 0x14, smartcom(1073743), QV_STATUS_DATAFORMAT, 1073742, 4294964000u},
        {"G2 freedive, the last sample that fits", 0x32, freedive(4294968), QV_STATUS_SUCCESS, 4294968,
         4294967000u},
        {"G2 freedive, one sample more", 0x32, freedive(4294969), QV_STATUS_DATAFORMAT, 4294968, 4294967000u},
    };

    struct Times {
        uint64_t count = 0;
        uint32_t last = 0;
        bool backwards = false;
    };
    auto on_sample = [](qv_sample_type_t type, const qv_sample_value_t *value, void *userdata) {
        auto *times = static_cast<Times *>(userdata);
        if (type != QV_SAMPLE_TIME)
            return;
        if (times->count != 0 && value->time <= times->last)
            times->backwards = true;
        times->count++;
        times->last = value->time;
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        create(c.model, c.dive);
        Times times;
        EXPECT_EQ(qv_parser_samples_foreach(parser, on_sample, &times), c.status);
        EXPECT_EQ(times.count, c.count);
        EXPECT_EQ(times.last, c.last);
        EXPECT_FALSE(times.backwards);
        EXPECT_EQ(logged_error("Sample time out of range."), c.status != QV_STATUS_SUCCESS);
        // The summary needs the whole walk: it fails with it.
        unsigned int count = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), c.status);
    }
}

TEST_F(UwatecSmartParser, GalileoWithTheG2FlagUsesTheG2Layout)
{
    // Byte 43 bit 7: the 84-byte header, the tank in the top bits of
    // absolute pressures, and the G2 settings word at 68 (salt water).
    Bytes dive(84, 0);
    dive[43] = 0x80;
    put32(dive, 68, 0x100000);
    Bytes misc = {0xFB, 16, 0x21, 32, 0, 0, 0, 0x00, 0x64, 0x00, 0x32, 0, 0, 0, 0, 0};
    dive.insert(dive.end(), misc.begin(), misc.end());
    dive.insert(dive.end(), {0xF4, 0x13, 0x20, 0xF1, 0x00, 0x64, 0x7F, 0x00});
    dive[0] = 0xA5;
    dive[1] = 0xA5;
    dive[2] = 0x5A;
    dive[3] = 0x5A;
    put32(dive, 4, static_cast<uint32_t>(dive.size()));
    put16(dive, 22, 1025); // 10.25 m in salt water: 10 m

    for (unsigned int model : {0x11u, 0x19u}) {
        create(model, dive);
        EXPECT_EQ(samples(), "T0 G0 R99 P0:200.00 D0.00 T4 R99 P0:200.00 D-0.02 T8 R99 P0:200.00 D-0.02")
            << model;
        EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 10.0);
        EXPECT_EQ(field<qv_salinity_t>(QV_FIELD_SALINITY).type, QV_WATER_SALT);
        EXPECT_DOUBLE_EQ(field<qv_salinity_t>(QV_FIELD_SALINITY).density, 1025.0);
    }

    // Without the flag the same bytes are a Galileo dive, whose header is
    // longer than this record.
    dive[43] = 0x00;
    create(0x11, dive);
    EXPECT_EQ(samples(QV_STATUS_DATAFORMAT), "");
}

TEST_F(UwatecSmartParser, SaltWaterScalesDepths)
{
    Bytes dive = record(152, {0xF1, 0x00, 0x64, 0xF1, 0x02, 0x65}); // 100, then 613: 513 units deeper
    put16(dive, 22, 2050);
    put32(dive, 92, 0x100000);
    create(0x20, dive);
    // 513 * 20 / 1025 = 10.01 m; the maximum depth 2050 * 10 / 1025 = 20 m.
    EXPECT_EQ(samples(), "T0 D0.00 T4 D10.01");
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 20.0);

    put32(dive, 92, 0);
    create(0x20, dive);
    EXPECT_EQ(samples(), "T0 D0.00 T4 D10.26");
    EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 20.5);
    EXPECT_EQ(field<qv_salinity_t>(QV_FIELD_SALINITY).type, QV_WATER_FRESH);
}

TEST_F(UwatecSmartParser, FreediveTimeStepIsOneSecond)
{
    Bytes dive = record(152, {0xF1, 0x00, 0x64, 0x0A, 0x76});
    put32(dive, 92, 0x80 | 0x1000); // freedive wins over gauge
    put16(dive, 44, 21);
    put16(dive, 50, 200 * 128);
    create(0x20, dive);
    EXPECT_EQ(samples(), "T0 G0 D0.00 T1 D0.20 T2 D0.00");
    EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_FREEDIVE);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 0u) << "no tanks in freedive mode";
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(UwatecSmartParser, DecodingErrors)
{
    struct Case {
        const char *name;
        unsigned int model;
        size_t header;
        Bytes samples;
        qv_status_t status;
        const char *message;
        const char *delivered;
    };
    // A G2 dive with mix 0 only, whose alarm record (table I) selects mix 3.
    Bytes missing_mix = {0xFB, 16, 0x20, 21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    missing_mix.insert(missing_mix.end(), {0xF1, 0x00, 0x64, 0xF9, 0x30, 0x00});
    const std::vector<Case> cases = {
        {"record past the end", 0x20, 152, {0xF1, 0x00, 0x64, 0xF1, 0x00}, QV_STATUS_DATAFORMAT,
         "Incomplete sample data.", "T0 D0.00"},
        {"leading ones past the end", 0x10, 92, {0xFC, 0x00, 0x64, 0xFF}, QV_STATUS_DATAFORMAT,
         "Invalid type bits.", "T0 D0.00"},
        {"type beyond the Smart Pro table", 0x10, 92, {0xFF, 0x00}, QV_STATUS_DATAFORMAT, "Invalid type bits.", ""},
        {"Smart Com record past the end", 0x14, 100, {0xFF, 0xE0}, QV_STATUS_DATAFORMAT,
         "Incomplete sample data.", ""},
        {"apnea without its bytes", 0x20, 152, {0xF1, 0x00, 0x64, 0xFA, 1, 2, 3}, QV_STATUS_DATAFORMAT,
         "Incomplete sample data.", "T0 D0.00"},
        {"miscellaneous length 0", 0x20, 152, {0xFB, 0x00, 0x01}, QV_STATUS_DATAFORMAT, "Incomplete sample data.",
         ""},
        {"miscellaneous length 1", 0x20, 152, {0xFB, 0x01, 0x01}, QV_STATUS_DATAFORMAT, "Incomplete sample data.",
         ""},
        {"miscellaneous past the end", 0x20, 152, {0xFB, 0x08, 0x01}, QV_STATUS_DATAFORMAT,
         "Incomplete sample data.", ""},
        {"gas definition too short", 0x20, 152, {0xFB, 0x0A, 0x20, 21, 0, 0, 0, 0, 0, 0}, QV_STATUS_DATAFORMAT,
         "Incomplete sample data.", ""},
        {"gas mix that does not exist", 0x32, 84, missing_mix, QV_STATUS_DATAFORMAT, "Invalid gas mix index.",
         "T0 G0 D0.00 T4"},
    };
    for (const Case &c : cases) {
        logged.clear();
        create(c.model, record(c.header, c.samples));
        EXPECT_EQ(samples(c.status), c.delivered) << c.name;
        // Logged once, where the walk over the samples met it.
        size_t count = 0;
        for (const auto &entry : logged)
            count += entry.level == QV_LOGLEVEL_ERROR && entry.message == c.message ? 1 : 0;
        EXPECT_EQ(count, 1u) << c.name;
        // Fields need the whole dive.
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), c.status) << c.name;
    }
}

TEST_F(UwatecSmartParser, TenGasMixesAndUpdates)
{
    // Definitions carry ids 0-9: the table of ten mixes holds them all.
    Bytes samples_bytes;
    for (uint8_t id = 0; id < 10; id++) {
        Bytes misc = {0xFB, 16, static_cast<uint8_t>(0x20 + id), static_cast<uint8_t>(21 + id), 0, 0, 0, 0, 0, 0, 0,
                      0, 0, 0, 0, 0};
        samples_bytes.insert(samples_bytes.end(), misc.begin(), misc.end());
    }
    create(0x32, record(84, samples_bytes));
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 10u);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 9).oxygen, 0.30);

    // A header mix and a record with the same id are one mix: the record
    // updates it in place (the header's mix stays first).
    Bytes dive = record(152, samples_bytes);
    put16(dive, 48, 40);
    create(0x20, dive);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 10u);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 0).oxygen, 0.23);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 1).oxygen, 0.21);
}

TEST_F(UwatecSmartParser, ShortRecordsAndUnknownModels)
{
    qv_parser_t *other = nullptr;
    const Bytes dive = record(152, {});
    EXPECT_EQ(uwatec_smart_parser_create(&other, context, dive.data(), dive.size(), 0x16), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(uwatec_smart_parser_create(nullptr, context, dive.data(), dive.size(), 0x20), QV_STATUS_INVALIDARGS);

    struct Case {
        unsigned int model;
        size_t size;
    };
    for (const Case &c : {Case{0x10, 91}, Case{0x11, 43}, Case{0x11, 151}, Case{0x12, 107}, Case{0x13, 115},
                          Case{0x14, 99}, Case{0x18, 131}, Case{0x20, 151}, Case{0x32, 83}}) {
        create(c.model, Bytes(dive.begin(), dive.begin() + static_cast<ptrdiff_t>(c.size)));
        qv_datetime_t datetime;
        EXPECT_EQ(qv_parser_get_datetime(parser, &datetime), QV_STATUS_DATAFORMAT) << c.model;
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT) << c.model;
        EXPECT_EQ(samples(QV_STATUS_DATAFORMAT), "") << c.model;
    }
}

// ---------------------------------------------------------------------------
// Header tables

TEST_F(UwatecSmartParser, HeaderTables)
{
    struct Case {
        unsigned int model;
        size_t size;
        int maxdepth, divetime, tmin, tmax, tsurface, timezone, settings;
    };
    const Case cases[] = {
        {0x10, 92, 18, 20, 22, -1, -1, -1, -1},   {0x14, 100, 18, 20, 22, -1, -1, -1, -1},
        {0x18, 132, 18, 20, 22, -1, -1, -1, -1},  {0x1C, 132, 18, 20, 22, -1, -1, -1, -1},
        {0x12, 108, 22, 24, 26, 28, 32, 16, 52},  {0x13, 116, 22, 26, 30, 28, 32, 16, 60},
        {0x20, 152, 22, 26, 30, 28, 32, 16, 92},  {0x15, 152, 22, 26, 30, 28, 32, 16, 92},
        {0x11, 152, 22, 26, 30, 28, 32, 16, 92},  {0x17, 84, 22, 26, 30, 28, 32, 16, 68},
        {0x51, 84, 22, 26, 30, 28, 32, 16, 68},
    };
    // 2024-05-06 07:08:09 UTC in half-seconds since 2000.
    const uint32_t timestamp = uwatec::timestamp_of(2024, 5, 6, 7, 8, 9);
    for (const Case &c : cases) {
        Bytes dive = record(c.size, {}, timestamp);
        put16(dive, c.maxdepth, 1234);
        put16(dive, c.divetime, 47);
        put16(dive, c.tmin, static_cast<uint16_t>(-15));
        if (c.tmax >= 0)
            put16(dive, c.tmax, 251);
        if (c.tsurface >= 0)
            put16(dive, c.tsurface, 240);
        if (c.timezone >= 0)
            dive[c.timezone] = static_cast<uint8_t>(-14); // UTC-3:30
        if (c.settings >= 0)
            put32(dive, c.settings, 0x1000); // gauge
        create(c.model, dive);

        EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), 47u * 60) << c.model;
        EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_MAXDEPTH), 12.34) << c.model;
        EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_MINIMUM), -1.5) << c.model;
        if (c.tmax >= 0) {
            EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_MAXIMUM), 25.1) << c.model;
            EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_SURFACE), 24.0) << c.model;
        } else {
            field<double>(QV_FIELD_TEMPERATURE_MAXIMUM, 0, QV_STATUS_UNSUPPORTED);
            field<double>(QV_FIELD_TEMPERATURE_SURFACE, 0, QV_STATUS_UNSUPPORTED);
        }
        if (c.settings >= 0) {
            EXPECT_EQ(field<qv_divemode_t>(QV_FIELD_DIVEMODE), QV_DIVEMODE_GAUGE) << c.model;
            EXPECT_EQ(field<qv_salinity_t>(QV_FIELD_SALINITY).type, QV_WATER_FRESH) << c.model;
        } else {
            field<qv_divemode_t>(QV_FIELD_DIVEMODE, 0, QV_STATUS_UNSUPPORTED);
            field<qv_salinity_t>(QV_FIELD_SALINITY, 0, QV_STATUS_UNSUPPORTED);
        }
        field<double>(QV_FIELD_AVGDEPTH, 0, QV_STATUS_UNSUPPORTED);
        field<qv_gasmix_t>(QV_FIELD_GASMIX, 0, QV_STATUS_INVALIDARGS);
        field<qv_tank_t>(QV_FIELD_TANK, 0, QV_STATUS_INVALIDARGS);

        if (c.timezone >= 0) {
            qv_datetime_t dt{};
            ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
            EXPECT_EQ(dt.year, 2024);
            EXPECT_EQ(dt.month, 5);
            EXPECT_EQ(dt.day, 6);
            EXPECT_EQ(dt.hour, 3);
            EXPECT_EQ(dt.minute, 38);
            EXPECT_EQ(dt.second, 9);
            EXPECT_EQ(dt.timezone, -14 * 900);
        }
    }
}

TEST_F(UwatecSmartParser, WithoutTimeZoneTheDateIsLocalTime)
{
    std::optional<std::string> saved;
    if (const char *tz = std::getenv("TZ"))
        saved = tz;
    ASSERT_EQ(setenv("TZ", "JST-9", 1), 0);
    tzset();

    create(0x10, record(92, {}, uwatec::timestamp_of(2023, 12, 31, 20, 0, 1) + 1));
    qv_datetime_t dt{};
    const qv_status_t status = qv_parser_get_datetime(parser, &dt);

    if (saved)
        setenv("TZ", saved->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    ASSERT_EQ(status, QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2024);
    EXPECT_EQ(dt.month, 1);
    EXPECT_EQ(dt.day, 1);
    EXPECT_EQ(dt.hour, 5);
    EXPECT_EQ(dt.second, 1) << "half-seconds are dropped";
    EXPECT_EQ(dt.timezone, 9 * 3600);
}

TEST_F(UwatecSmartParser, HeaderGasMixesAndTanks)
{
    // Galileo: begin pressures at 50, 52, 54 and end pressures at 56, 58,
    // 60; a tank with both pressures 0 or either 0xFFFF is not there.
    Bytes dive = record(152, {});
    put16(dive, 44, 32);
    put16(dive, 46, 0);
    put16(dive, 48, 80);
    put16(dive, 50, 25600);
    put16(dive, 56, 6400);
    put16(dive, 52, 12800); // tank 1 without a mix
    put16(dive, 58, 0xFFFF);
    put16(dive, 54, 19200);
    put16(dive, 60, 19000);
    create(0x24, dive);
    EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), 2u);
    EXPECT_DOUBLE_EQ(field<qv_gasmix_t>(QV_FIELD_GASMIX, 1).oxygen, 0.80);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 2u);
    EXPECT_DOUBLE_EQ(field<qv_tank_t>(QV_FIELD_TANK, 0).beginpressure, 200.0);
    EXPECT_DOUBLE_EQ(field<qv_tank_t>(QV_FIELD_TANK, 0).endpressure, 50.0);
    EXPECT_EQ(field<qv_tank_t>(QV_FIELD_TANK, 1).gasmix, 1u) << "tank 2 breathes mix id 2, index 1";
    EXPECT_DOUBLE_EQ(field<qv_tank_t>(QV_FIELD_TANK, 1).endpressure, 19000 / 128.0);

    // A tank without a mix of its id has no gas mix.
    put16(dive, 58, 3200);
    create(0x24, dive);
    ASSERT_EQ(field<unsigned int>(QV_FIELD_TANK_COUNT), 3u);
    EXPECT_EQ(field<qv_tank_t>(QV_FIELD_TANK, 1).gasmix, QV_GASMIX_UNKNOWN);
}

// ---------------------------------------------------------------------------
// The simulator's dives, decoded

// What the decoder should make of a dive described for the encoder.
std::string expected_samples(const uwatec::Dive &dive)
{
    const uwatec::Encoding encoding = *uwatec::encoding_of(dive.model);
    const bool pressure = encoding == uwatec::Encoding::smart_com || encoding == uwatec::Encoding::smart_tec ||
                          encoding == uwatec::Encoding::galileo;
    const double density = dive.salt ? 1025.0 : 1000.0;
    const unsigned int interval = dive.mode == uwatec::Mode::freedive ? 1 : 4;
    const bool mixes = !dive.gases.empty();

    std::string out;
    std::optional<unsigned int> reported;
    for (size_t i = 0; i < dive.samples.size(); i++) {
        const uwatec::Sample &s = dive.samples[i];
        std::string text;
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), "T%zu", i * interval);
        text += buffer;
        if (mixes && (!reported || *reported != s.gasmix)) {
            std::snprintf(buffer, sizeof(buffer), " G%u", s.gasmix);
            text += buffer;
            reported = s.gasmix;
        }
        std::snprintf(buffer, sizeof(buffer), " C%.1f", s.temperature / 2.5);
        text += buffer;
        if (s.bookmark)
            text += " E8";
        if (pressure) {
            std::snprintf(buffer, sizeof(buffer), " R%u P%u:%.2f", s.rbt, s.tank, s.pressure / 4.0);
            text += buffer;
        }
        if (s.heartrate != 0) {
            std::snprintf(buffer, sizeof(buffer), " H%u", s.heartrate);
            text += buffer;
        }
        if (s.bearing) {
            std::snprintf(buffer, sizeof(buffer), " B%u", *s.bearing);
            text += buffer;
        }
        std::snprintf(buffer, sizeof(buffer), " D%.2f", s.depth * 20.0 / density);
        text += buffer;
        out += (out.empty() ? "" : " ") + text;
    }
    return out;
}

class UwatecSmartLogbook : public UwatecSmartParser, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(UwatecSmartLogbook, DecodesWhatTheSimulatorEncoded)
{
    const unsigned int model = GetParam();
    const std::vector<uwatec::Dive> dives = uwatec::builtin_logbook(model);
    ASSERT_GE(dives.size(), 3u);
    for (size_t n = 0; n < dives.size(); n++) {
        const uwatec::Dive &dive = dives[n];
        const Bytes bytes = uwatec::encode(dive);
        create(model, bytes);
        logged.clear();

        EXPECT_EQ(samples(), expected_samples(dive)) << "dive " << n;
        EXPECT_TRUE(logged.empty()) << logged.front().message;

        EXPECT_EQ(field<unsigned int>(QV_FIELD_DIVETIME), uwatec::divetime_minutes(dive) * 60);
        EXPECT_NEAR(field<double>(QV_FIELD_MAXDEPTH), uwatec::maxdepth_cm(dive) * 10.0 / (dive.salt ? 1025 : 1000),
                    1e-9);
        EXPECT_DOUBLE_EQ(field<double>(QV_FIELD_TEMPERATURE_MINIMUM), dive.temperature_minimum / 10.0);
        EXPECT_EQ(field<unsigned int>(QV_FIELD_GASMIX_COUNT), dive.gases.size());
        for (unsigned int i = 0; i < dive.gases.size(); i++) {
            qv_gasmix_t mix = field<qv_gasmix_t>(QV_FIELD_GASMIX, i);
            EXPECT_DOUBLE_EQ(mix.oxygen, dive.gases[i].oxygen / 100.0);
        }

        qv_datetime_t dt{};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        if (model != 0x10 && model != 0x14 && model != 0x18 && model != 0x1C) {
            const qv_ticks_t local = uwatec::ticks_of(dive.timestamp) + dive.timezone * 900;
            qv_datetime_t expected{};
            ASSERT_NE(qv_datetime_gmtime(&expected, local), nullptr);
            EXPECT_EQ(dt.hour, expected.hour);
            EXPECT_EQ(dt.minute, expected.minute);
            EXPECT_EQ(dt.timezone, dive.timezone * 900);
        }
    }
}

// One model of each encoding and header, plus the G2 layout.
INSTANTIATE_TEST_SUITE_P(Models, UwatecSmartLogbook,
                         ::testing::Values(0x10u, 0x12u, 0x13u, 0x14u, 0x18u, 0x20u, 0x11u, 0x32u, 0x25u),
                         [](const ::testing::TestParamInfo<unsigned int> &param) {
                             char name[16];
                             std::snprintf(name, sizeof(name), "model_%02X", param.param);
                             return std::string(name);
                         });

} // namespace
