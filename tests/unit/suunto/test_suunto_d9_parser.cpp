// The Suunto Vyper 2 and D9 dive parser: every model group's header
// offsets on hand-made records, the sample configuration, the event blocks
// and their markers, the gas changes, the checks that keep every read
// inside the record, and the simulator's logbooks of every model.
#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include "core/parser-private.h"
#include "backends/suunto/suunto_d9_parser.h"
#include "sim/suunto/suunto_d9_dives.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace d9 = qvsim::d9;

// Builds dive records byte by byte from a per-model table of header offsets, feeds them to the
// Suunto D9 parser through a fixture, and compares what comes back with expected fields and sample
// lists. Hand-made records start from header(), which fills a zeroed header of the layout's
// length; configure() then appends the sample configuration and preamble, and each test appends
// raw samples and event blocks after it. Every fixture query needs open() first, since open()
// replaces the parser and clears the captured log that errors() and the warning checks read. Each
// parsed sample passes through record_sample into a flat Sample, so a whole sequence is checked
// with one EXPECT_EQ, and the logbook tests run the simulator's encoded dives through the same
// path.
constexpr uint32_t ID_V2 = 0x18724062;
constexpr uint32_t ID_V3 = 0x1871C063;
constexpr uint32_t ID_DX2 = 0x18924062;

// One sample as the tests compare it: the type and its payload reduced to
// a few numbers.
struct Sample {
    qv_sample_type_t type;
    uint32_t a = 0; // time, gas mix, event type, bearing, deco type, tank
    uint32_t b = 0; // event time
    uint32_t c = 0; // event flags
    uint32_t d = 0; // event value
    double real = 0.0; // depth, pressure, temperature, setpoint

    // Compares every field; real values need only agree within 1e-9, so a decoded division such as
    // 5000 / 1000 matches the literal 5.0.
    bool operator==(const Sample &o) const
    {
        return type == o.type && a == o.a && b == o.b && c == o.c && d == o.d && std::fabs(real - o.real) < 1e-9;
    }
};

// Lets gtest print a failing Sample readably: the type's name looked up by its enum value, then
// the five payload numbers; type values of 15 or more print as "?".
void PrintTo(const Sample &s, std::ostream *os)
{
    static const char *const names[] = {"time", "depth", "pressure", "temperature", "event", "rbt", "heartbeat",
                                        "bearing", "vendor", "setpoint", "ppo2", "cns", "deco", "gasmix",
                                        "location"};
    *os << (s.type < 15 ? names[s.type] : "?") << "(" << s.a << "," << s.b << "," << s.c << "," << s.d << ","
        << s.real << ")";
}

// Sample times are in milliseconds, so time_s(10) is 10000, the time of the second sample at the
// headers' 10-second interval.
Sample time_s(uint32_t seconds)
{
    return {QV_SAMPLE_TIME, seconds * 1000};
}
Sample depth(double metres)
{
    return {QV_SAMPLE_DEPTH, 0, 0, 0, 0, metres};
}
Sample pressure(double bar)
{
    return {QV_SAMPLE_PRESSURE, 0, 0, 0, 0, bar};
}
Sample temperature(double celsius)
{
    return {QV_SAMPLE_TEMPERATURE, 0, 0, 0, 0, celsius};
}
Sample event(qv_sample_event_t type, uint32_t time = 0, uint32_t flags = 0, uint32_t value = 0)
{
    return {QV_SAMPLE_EVENT, type, time, flags, value};
}
Sample bearing(uint32_t degrees)
{
    return {QV_SAMPLE_BEARING, degrees};
}
Sample setpoint(double bar)
{
    return {QV_SAMPLE_SETPOINT, 0, 0, 0, 0, bar};
}
Sample gasmix(uint32_t index)
{
    return {QV_SAMPLE_GASMIX, index};
}
Sample deco(qv_deco_type_t type)
{
    return {QV_SAMPLE_DECO, static_cast<uint32_t>(type)};
}
// Every sample taken outside a deco state is expected to end with this no-decompression deco
// sample.
const Sample ndl = deco(QV_DECO_NDL);

// Collects the callback's samples; the userdata passed to qv_parser_samples_foreach points at one
// of these.
struct Recorded {
    std::vector<Sample> samples;
    bool bad_deco = false; // a deco sample with time, depth or tts not 0
};

// Flattens each callback value into a Sample: the payload that type carries goes to a, b, c, d or
// real, and the rest stay 0, so expected samples built by the helpers above compare field by
// field.
void record_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *r = static_cast<Recorded *>(userdata);
    switch (type) {
    case QV_SAMPLE_TIME:
        r->samples.push_back({type, value->time});
        break;
    case QV_SAMPLE_DEPTH:
        r->samples.push_back({type, 0, 0, 0, 0, value->depth});
        break;
    case QV_SAMPLE_PRESSURE:
        // The tank index lands in a, so a pressure reported for any tank other than 0 would not
        // equal pressure().
        r->samples.push_back({type, value->pressure.tank, 0, 0, 0, value->pressure.value});
        break;
    case QV_SAMPLE_TEMPERATURE:
        r->samples.push_back({type, 0, 0, 0, 0, value->temperature});
        break;
    case QV_SAMPLE_EVENT:
        r->samples.push_back({type, value->event.type, value->event.time, value->event.flags, value->event.value});
        break;
    case QV_SAMPLE_BEARING:
        r->samples.push_back({type, value->bearing});
        break;
    case QV_SAMPLE_SETPOINT:
        r->samples.push_back({type, 0, 0, 0, 0, value->setpoint});
        break;
    case QV_SAMPLE_GASMIX:
        r->samples.push_back({type, value->gasmix});
        break;
    // Deco samples are expected to carry only a type; any stop time, depth or time to surface sets
    // the flag that samples() fails on.
    case QV_SAMPLE_DECO:
        if (value->deco.time != 0 || value->deco.depth != 0.0 || value->deco.tts != 0)
            r->bad_deco = true;
        r->samples.push_back({type, static_cast<uint32_t>(value->deco.type)});
        break;
    default:
        // Types no test expects are marked 0xDEAD, so they cannot match any expected Sample and
        // show up in the failure output.
        r->samples.push_back({type, 0xDEAD});
        break;
    }
}

// The header of each model group, as the format defines it; the tests
// build their records from these numbers alone.
struct Layout {
    const char *name;
    // Model number handed to the parser; several rows share one and differ only by id.
    unsigned int model;
    // Written little-endian at bytes 1 to 4 of the header; 0 in most rows.
    uint32_t id;
    // Offset of the 7 date bytes: a little-endian year, month and day plus hour, minute and
    // second, in the order year_first picks.
    size_t datetime;
    bool year_first;
    size_t divetime;
    unsigned int unit; // seconds per dive-time unit
    // Offset of the gas mode byte: 0 air, 1 and 4 open circuit, 2 gauge, 3 free dive, 5 closed
    // circuit, as GasModesAndTheirMixes expects.
    size_t gasmode;
    // Offset of the gas table, read as entries entries of entry_size bytes each.
    size_t gas_table;
    unsigned int entries;
    // 1: one oxygen byte per mix, ended early by 0 or 0xFF; 6: oxygen at byte 1 and helium at byte
    // 2 of each entry, and every entry counts as a mix.
    unsigned int entry_size;
    // Offset where the sample configuration starts, and so the header's length: header() makes a
    // record of exactly this many bytes.
    size_t config;
    size_t interval;
    size_t conservatism;
    // Added to the conservatism byte to give the decoded conservatism: the byte 5 decodes as 3
    // where the bias is -2.
    int bias;
    size_t initial; // 0: none
    // Closed-circuit entries at the head of the table; open-circuit mix n is reported as index ccr
    // + n, so the initial byte 1 becomes mix 4 on the DX.
    unsigned int ccr;
    size_t gas2_size; // length of the helium gas change event
};

void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

// One row per model group, each run through every D9LayoutTest case; rows sharing a model but
// differing in id check that the identifier selects the offsets.
const Layout layouts[] = {
    {"D9", 0x0E, 0, 0x11, false, 0x0B, 60, 0x19, 0x21, 3, 1, 0x3A, 0x18, 0x1E, 0, 0, 0, 5},
    {"D6", 0x0F, 0, 0x11, false, 0x0B, 60, 0x19, 0x21, 3, 1, 0x3A, 0x18, 0x1E, 0, 0, 0, 5},
    {"Vyper2", 0x10, 0, 0x11, false, 0x0B, 60, 0x19, 0x21, 3, 1, 0x3A, 0x18, 0x1E, 0, 0, 0, 5},
    {"Cobra3", 0x14, ID_V2, 0x11, false, 0x0B, 60, 0x19, 0x21, 3, 1, 0x3A, 0x18, 0x1E, 0, 0, 0, 5},
    {"D4", 0x12, 0, 0x11, false, 0x0B, 1, 0x19, 0x21, 3, 1, 0x3B, 0x18, 0x1E, 0, 0, 0, 5},
    {"HelO2", 0x15, 0, 0x17, false, 0x0D, 60, 0x1F, 0x54, 8, 6, 0x84, 0x1E, 0x23, -2, 0x26, 0, 5},
    {"D4i", 0x19, 0, 0x13, true, 0x0D, 1, 0x1D, 0x5F, 1, 6, 0x65, 0x1E, 0x21, -2, 0x28, 0, 5},
    {"D4i_v2", 0x19, ID_V2, 0x13, true, 0x0D, 1, 0x1D, 0x67, 1, 6, 0x6D, 0x1E, 0x21, -2, 0x2D, 0, 5},
    {"ZoopNovo", 0x1E, 0, 0x13, true, 0x0D, 1, 0x1D, 0x5F, 1, 6, 0x65, 0x1E, 0x21, -2, 0x28, 0, 5},
    {"ZoopNovo2", 0x1F, ID_V2, 0x13, true, 0x0D, 1, 0x1D, 0x67, 1, 6, 0x6D, 0x1E, 0x21, -2, 0x2D, 0, 5},
    {"D4f", 0x20, 0, 0x13, true, 0x0D, 1, 0x1D, 0x5F, 1, 6, 0x65, 0x1E, 0x21, -2, 0x28, 0, 5},
    {"D6i", 0x1A, 0, 0x13, true, 0x0D, 1, 0x1D, 0x5F, 2, 6, 0x6B, 0x1E, 0x21, -2, 0x28, 0, 5},
    {"D6i_v2", 0x1A, ID_V2, 0x13, true, 0x0D, 1, 0x1D, 0x67, 3, 6, 0x79, 0x1E, 0x21, -2, 0x2D, 0, 6},
    {"D6i_v3", 0x1A, ID_V3, 0x13, true, 0x0D, 1, 0x1D, 0x5F, 3, 6, 0x71, 0x1E, 0x21, -2, 0x28, 0, 5},
    {"VyperNovo", 0x1D, 0, 0x13, true, 0x0D, 1, 0x1D, 0x5F, 2, 6, 0x6B, 0x1E, 0x21, -2, 0x28, 0, 6},
    {"VyperNovo_v2", 0x1D, ID_V2, 0x13, true, 0x0D, 1, 0x1D, 0x67, 3, 6, 0x79, 0x1E, 0x21, -2, 0x2D, 0, 6},
    {"VyperNovo_v3", 0x1D, ID_V3, 0x13, true, 0x0D, 1, 0x1D, 0x5F, 3, 6, 0x71, 0x1E, 0x21, -2, 0x28, 0, 6},
    {"D9tx", 0x1B, 0, 0x13, true, 0x0D, 1, 0x1D, 0x87, 8, 6, 0xB7, 0x1E, 0x21, -2, 0x28, 0, 5},
    {"D9tx_v2", 0x1B, ID_V2, 0x13, true, 0x0D, 1, 0x1D, 0x87, 8, 6, 0xB7, 0x1E, 0x21, -2, 0x2D, 0, 5},
    {"DX", 0x1C, 0, 0x17, true, 0x0D, 1, 0x21, 0xC1, 11, 6, 0x103, 0x22, 0x25, -2, 0x31, 3, 6},
    {"DX_v2", 0x1C, ID_DX2, 0x17, true, 0x0D, 1, 0x21, 0xC3, 11, 6, 0x105, 0x22, 0x25, -2, 0x31, 3, 6},
};

// Finds a row by name; an unknown name throws, so a misspelt case fails instead of silently
// testing some other layout.
const Layout &layout_named(const std::string &name)
{
    for (const Layout &l : layouts) {
        if (name == l.name)
            return l;
    }
    throw std::invalid_argument(name);
}

// A hand-made header of layout l: 2023-11-28 13:47:09, dive time 45 units,
// 34.56 m, the given gas mode, interval 10 s, conservatism byte 5. The gas
// table holds O2 32 and 50 (1-byte tables, then the end) or entry i with
// O2 20 + i and He 5 i (6-byte tables); the initial gas byte is 1 (0 with
// a single mix).
Bytes header(const Layout &l, uint8_t gasmode = 4)
{
    // Sized to l.config, the offset where the configuration begins, so configure() can append
    // directly after it.
    Bytes r(l.config, 0x00);
    r[1] = static_cast<uint8_t>(l.id);
    r[2] = static_cast<uint8_t>(l.id >> 8);
    r[3] = static_cast<uint8_t>(l.id >> 16);
    r[4] = static_cast<uint8_t>(l.id >> 24);
    r[0x09] = 0x80; // 3456 cm
    // High byte of the little-endian depth: 0x0D * 256 + 0x80 = 3456, which the parser reports as
    // 34.56 m.
    r[0x0A] = 0x0D;
    // A single byte of 45 units: 45 * 60 = 2700 s where the unit is 60 s, 45 s where it is 1 s.
    r[l.divetime] = 45;
    // Year 2023 as little-endian 0x07E7, then month, day, hour, minute, second; the second array
    // holds the same values with the time first.
    const uint8_t ymd_hms[7] = {0xE7, 0x07, 11, 28, 13, 47, 9};
    const uint8_t hms_ymd[7] = {13, 47, 9, 0xE7, 0x07, 11, 28};
    // The older layouts put the time before the date; year_first picks which array is copied.
    for (size_t i = 0; i < 7; ++i)
        r[l.datetime + i] = l.year_first ? ymd_hms[i] : hms_ymd[i];
    r[l.gasmode] = gasmode;
    r[l.interval] = 10;
    r[l.conservatism] = 5;
    // 1-byte tables list oxygen percentages; the zero left after 50 ends them, giving 2 mixes.
    if (l.entry_size == 1) {
        r[l.gas_table] = 32;
        r[l.gas_table + 1] = 50;
    } else {
        // Every 6-byte entry is filled so that each one counts; entry 3, say, holds O2 23 and He
        // 15, and byte 0 of each entry stays 0.
        for (unsigned int i = 0; i < l.entries; ++i) {
            r[l.gas_table + 6 * i + 1] = static_cast<uint8_t>(20 + i);
            r[l.gas_table + 6 * i + 2] = static_cast<uint8_t>(5 * i);
        }
    }
    // Byte 1 names mix 1 where there are several; with a single entry only 0 names a mix.
    if (l.initial != 0)
        r[l.initial] = l.entries > 1 ? 1 : 0;
    return r;
}

// The sample configuration (a list of type, interval, divisor code) and a
// preamble with the first marker.
void configure(Bytes &r, std::initializer_list<std::array<uint8_t, 3>> params, unsigned int marker = 0)
{
    // Parameter count, then a zero byte, then 3 bytes per parameter: type, interval in samples,
    // divisor code.
    r.push_back(static_cast<uint8_t>(params.size()));
    r.push_back(0x00);
    for (const auto &p : params)
        r.insert(r.end(), p.begin(), p.end());
    // The 5-byte preamble: 01 00 00, then the little-endian marker, the sample count after which
    // the first event block follows.
    r.insert(r.end(), {0x01, 0x00, 0x00, static_cast<uint8_t>(marker), static_cast<uint8_t>(marker >> 8)});
}

void append(Bytes &r, std::initializer_list<uint8_t> bytes)
{
    r.insert(r.end(), bytes);
}

void le16(Bytes &r, unsigned int value)
{
    r.push_back(static_cast<uint8_t>(value));
    r.push_back(static_cast<uint8_t>(value >> 8));
}

// Code 0x18 has bits 2 to 4 equal to 6, divisor 100 in DivisorsComeFromBitsTwoToFour's table, so
// raw centimetres come back as metres.
constexpr std::array<uint8_t, 3> DEPTH_CM = {0x64, 1, 0x18};   // depth every sample, cm
// Code 0x10 has bits 2 to 4 equal to 4, divisor 10: the raw 2000 becomes 200.0 bar.
constexpr std::array<uint8_t, 3> PRESSURE_DB = {0x68, 1, 0x10}; // pressure every sample, 0.1 bar
// Code 0 divides by 1; the byte is read as signed, so 0xFE gives -2 degrees.
constexpr std::array<uint8_t, 3> TEMP_C = {0x74, 1, 0x00};      // temperature every sample, degrees

// A D9 record with depth samples only: the given depths in cm, then raw.
Bytes d9_record(std::initializer_list<unsigned int> depths_cm, unsigned int marker = 0, uint8_t gasmode = 1)
{
    // layouts[0] is the D9, with a 1-byte table and no initial gas byte: gas mode 1 starts the
    // samples with gasmix(0), while tests passing 2 (gauge) get no gas-mix sample at all.
    Bytes r = header(layouts[0], gasmode);
    configure(r, {DEPTH_CM}, marker);
    for (unsigned int cm : depths_cm)
        le16(r, cm);
    return r;
}

// Fixture around one parser at a time, over a context built with QV_LOGLEVEL_WARNING whose log
// messages are captured in logged.
class D9ParserTest : public qvtest::LoggedContextTest {
protected:
    D9ParserTest() : LoggedContextTest(QV_LOGLEVEL_WARNING) {}

    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    // Replaces the current parser with one over bytes. The old parser is destroyed before data is
    // overwritten, because the assignment may free the buffer that parser was reading; logged is
    // cleared so errors() sees only this record's messages.
    void open(const Bytes &bytes, unsigned int model = 0x0E)
    {
        qv_parser_destroy(parser);
        // Cleared so that, if the create call below fails, TearDown does not destroy the old
        // parser a second time.
        parser = nullptr;
        logged.clear();
        data = bytes;
        // The parser gets a pointer into the member copy, which stays in place until the next open
        // or the end of the test.
        ASSERT_EQ(suunto_d9_parser_create(&parser, context, data.data(), data.size(), model), QV_STATUS_SUCCESS);
        ASSERT_NE(parser, nullptr);
    }

    // Runs the sample loop and returns its status together with whatever samples came before any
    // failure, so error tests can check both.
    qv_status_t samples(std::vector<Sample> &out)
    {
        Recorded recorded;
        qv_status_t status = qv_parser_samples_foreach(parser, record_sample, &recorded);
        // Checked on every run, so every test that lists samples also checks that deco samples
        // carry no stop details.
        EXPECT_FALSE(recorded.bad_deco);
        out = recorded.samples;
        return status;
    }

    // For records expected to parse: a failing status fails the test, but the samples are still
    // returned for comparison.
    std::vector<Sample> samples()
    {
        std::vector<Sample> out;
        EXPECT_EQ(samples(out), QV_STATUS_SUCCESS);
        return out;
    }

    unsigned int number(qv_field_type_t type, unsigned int index = 0)
    {
        // 0xFFFF is a sentinel that shows up when the parser leaves the output unwritten.
        unsigned int value = 0xFFFF;
        EXPECT_EQ(qv_parser_get_field(parser, type, index, &value), QV_STATUS_SUCCESS);
        return value;
    }

    double real(qv_field_type_t type)
    {
        // -999 is a sentinel for the same purpose.
        double value = -999.0;
        EXPECT_EQ(qv_parser_get_field(parser, type, 0, &value), QV_STATUS_SUCCESS);
        return value;
    }

    qv_gasmix_t mix(unsigned int index)
    {
        qv_gasmix_t value{};
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, index, &value), QV_STATUS_SUCCESS);
        return value;
    }

    // Only error-level messages; warnings such as unknown events are checked through logged
    // directly.
    std::vector<std::string> errors() const
    {
        std::vector<std::string> result;
        for (const auto &l : logged) {
            if (l.level == QV_LOGLEVEL_ERROR)
                result.push_back(l.message);
        }
        return result;
    }

    Bytes data;
    qv_parser_t *parser = nullptr;
};

// Runs each TEST_P once per row of layouts, with the test named after the row.
class D9LayoutTest : public D9ParserTest, public ::testing::WithParamInterface<Layout> {};

// ---------------------------------------------------------------------------
// Header layouts

TEST_P(D9LayoutTest, DecodesEveryHeaderField)
{
    const Layout &l = GetParam();
    Bytes r = header(l);
    configure(r, {DEPTH_CM});
    // Two samples of 100 and 200 cm, expected back as 1.0 m at 0 s and 2.0 m at 10 s.
    le16(r, 100);
    le16(r, 200);
    open(r, l.model);

    qv_datetime_t dt{};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2023);
    EXPECT_EQ(dt.month, 11);
    EXPECT_EQ(dt.day, 28);
    EXPECT_EQ(dt.hour, 13);
    EXPECT_EQ(dt.minute, 47);
    EXPECT_EQ(dt.second, 9);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

    // 45 units times the layout's seconds per unit: 2700 on the 60-second models, 45 elsewhere.
    EXPECT_EQ(number(QV_FIELD_DIVETIME), 45 * l.unit);
    EXPECT_DOUBLE_EQ(real(QV_FIELD_MAXDEPTH), 34.56);

    // 1-byte tables end at the first 0; 6-byte tables are taken whole.
    const unsigned int nmixes = l.entry_size == 1 ? 2 : l.entries;
    ASSERT_EQ(number(QV_FIELD_GASMIX_COUNT), nmixes);
    for (unsigned int i = 0; i < nmixes; ++i) {
        const qv_gasmix_t m = mix(i);
        const double o2 = l.entry_size == 1 ? (i == 0 ? 0.32 : 0.50) : (20 + i) / 100.0;
        const double he = l.entry_size == 1 ? 0.0 : 5 * i / 100.0;
        EXPECT_DOUBLE_EQ(m.oxygen, o2) << i;
        EXPECT_DOUBLE_EQ(m.helium, he) << i;
        EXPECT_DOUBLE_EQ(m.nitrogen, 1.0 - o2 - he) << i;
        EXPECT_EQ(m.usage, QV_USAGE_NONE);
    }
    qv_gasmix_t unused{};
    // One index past the last mix is refused rather than read from beyond the table.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, nmixes, &unused), QV_STATUS_INVALIDARGS);

    qv_divemode_t mode{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_OC);

    qv_decomodel_t decomodel{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &decomodel), QV_STATUS_SUCCESS);
    EXPECT_EQ(decomodel.type, QV_DECOMODEL_RGBM);
    // 5 + 0 = 5 on the D9 group, 5 - 2 = 3 on the models with a bias.
    EXPECT_EQ(decomodel.conservatism, 5 + l.bias);

    // The initial gas byte 1: mix 1, on the DX the second open-circuit gas
    // (after the 3 diluents); the older models start on the first mix.
    const uint32_t initial = l.initial == 0 || l.entries == 1 ? 0 : 1 + l.ccr;
    EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), gasmix(initial), ndl, time_s(10), depth(2.0),
                                               ndl}));
    EXPECT_TRUE(errors().empty());
}

TEST_P(D9LayoutTest, RecordShorterThanItsHeaderIsAFormatError)
{
    const Layout &l = GetParam();
    Bytes r = header(l);

    // Up to the configuration byte missing: every field fails, the date
    // still works while its 7 bytes are there.
    Bytes cut(r.begin(), r.begin() + static_cast<ptrdiff_t>(l.config));
    // The date's 7 bytes all lie before l.config, so they are still whole in this cut even though
    // every other field fails.
    open(cut, l.model);
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
    double maxdepth = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_DATAFORMAT);
    std::vector<Sample> out;
    EXPECT_EQ(samples(out), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(out.empty());
    qv_datetime_t dt{};
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);

    // One byte short of the 7 date bytes, which alone is enough for the date to fail.
    Bytes no_date(r.begin(), r.begin() + static_cast<ptrdiff_t>(l.datetime + 6));
    open(no_date, l.model);
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
}

// Test names come from the row names, such as DX_v2, so a failure names its layout.
INSTANTIATE_TEST_SUITE_P(Models, D9LayoutTest, ::testing::ValuesIn(layouts),
                         [](const ::testing::TestParamInfo<Layout> &param) { return std::string(param.param.name); });

TEST_F(D9ParserTest, RecordTooShortForItsIdentifierIsNotRead)
{
    // The identifier at 1-4 picks the layout: a record without it is
    // refused before anything is read from it.
    for (size_t size = 0; size < 5; ++size) {
        SCOPED_TRACE(size);
        // 0x1A is one of the models whose layout depends on the identifier, so the identifier is
        // needed before any offset is known.
        open(Bytes(size, 0x01), 0x1A);
        qv_datetime_t dt{};
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
        unsigned int value = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &value), QV_STATUS_DATAFORMAT);
        std::vector<Sample> out;
        EXPECT_EQ(samples(out), QV_STATUS_DATAFORMAT);
    }
}

TEST_F(D9ParserTest, ConfigurationEntriesMustFitBeforeTheyAreRead)
{
    // Three parameters announced, but the record ends after the first: the
    // entries are not read (not even the first type) and the record is
    // refused.
    for (size_t extra : {0u, 2u, 5u, 10u}) {
        // 3 parameters take 9 bytes; at most 8 are appended, so every cut leaves them short, even
        // with 0 bytes.
        SCOPED_TRACE(extra);
        Bytes r = header(layouts[0]);
        r.push_back(3);
        r.push_back(0);
        // The first type 0x99 is unknown; an unknown-type error in place of the overflow would
        // show the entries were read before the size check.
        Bytes entries = {0x99, 1, 0, 0x74, 1, 0, 0x64, 1};
        r.insert(r.end(), entries.begin(), entries.begin() + static_cast<ptrdiff_t>(std::min<size_t>(extra, 8)));
        open(r);
        std::vector<Sample> out;
        EXPECT_EQ(samples(out), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(errors(), (std::vector<std::string>{"Buffer overflow detected!"}));
    }
}

TEST_F(D9ParserTest, GasModesAndTheirMixes)
{
    struct Case {
        uint8_t gasmode;
        qv_divemode_t mode;
        unsigned int nmixes;
        double first_oxygen;
    };
    // Gas mode 0 yields one mix of 21 % oxygen even though the header's table holds 32 and 50;
    // gauge and free dive yield none.
    const Case cases[] = {
        {0, QV_DIVEMODE_OC, 1, 0.21}, // air: the table is not read
        {1, QV_DIVEMODE_OC, 2, 0.32},
        {2, QV_DIVEMODE_GAUGE, 0, 0.0},
        {3, QV_DIVEMODE_FREEDIVE, 0, 0.0},
        {4, QV_DIVEMODE_OC, 2, 0.32},
        {5, QV_DIVEMODE_CCR, 2, 0.32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.gasmode));
        Bytes r = header(layouts[0], c.gasmode);
        configure(r, {DEPTH_CM});
        le16(r, 150);
        open(r);
        qv_divemode_t mode{};
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
        EXPECT_EQ(mode, c.mode);
        ASSERT_EQ(number(QV_FIELD_GASMIX_COUNT), c.nmixes);
        if (c.nmixes > 0) {
            EXPECT_DOUBLE_EQ(mix(0).oxygen, c.first_oxygen);
        }
        // No gas mixes, no initial gas-mix sample.
        std::vector<Sample> expected = {time_s(0), depth(1.5)};
        if (c.nmixes > 0)
            expected.push_back(gasmix(0));
        expected.push_back(ndl);
        EXPECT_EQ(samples(), expected);
    }

    // An unknown gas mode fails the dive mode alone.
    Bytes r = header(layouts[0], 6);
    // Gas mode 6 is not one of the known modes, yet the other fields still decode.
    configure(r, {DEPTH_CM});
    open(r);
    qv_divemode_t mode{};
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_DATAFORMAT);
    // 45 units * 60 s = 2700 s, the same as with a known mode.
    EXPECT_EQ(number(QV_FIELD_DIVETIME), 45u * 60);
    EXPECT_EQ(number(QV_FIELD_GASMIX_COUNT), 2u);
}

TEST_F(D9ParserTest, OneByteGasTableEndsAtZeroOrFF)
{
    for (uint8_t end : {0x00, 0xFF}) {
        Bytes r = header(layouts[0], 1);
        // 0x21 is the D9's gas table: 28 then the end byte leave one mix, and the 40 after it is
        // never read.
        r[0x21] = 28;
        r[0x22] = end;
        r[0x23] = 40; // after the end: not a mix
        configure(r, {DEPTH_CM});
        open(r);
        EXPECT_EQ(number(QV_FIELD_GASMIX_COUNT), 1u);

        // Replacing the end with 36 gives 28, 36, 40, and the zero header byte after them ends the
        // table: 3 mixes, the last 40 %.
        r[0x22] = 36;
        open(r);
        EXPECT_EQ(number(QV_FIELD_GASMIX_COUNT), 3u);
        EXPECT_DOUBLE_EQ(mix(2).oxygen, 0.40);
    }
}

TEST_F(D9ParserTest, UnsupportedFields)
{
    open(d9_record({100}));
    double value = 0;
    // The test expects each of these queries to return UNSUPPORTED for this record format.
    for (qv_field_type_t type : {QV_FIELD_AVGDEPTH, QV_FIELD_SALINITY, QV_FIELD_ATMOSPHERIC,
                                 QV_FIELD_TEMPERATURE_SURFACE, QV_FIELD_TEMPERATURE_MINIMUM, QV_FIELD_TANK_COUNT,
                                 QV_FIELD_TANK, QV_FIELD_LOCATION})
        EXPECT_EQ(qv_parser_get_field(parser, type, 0, &value), QV_STATUS_UNSUPPORTED) << type;
}

TEST_F(D9ParserTest, InitialGasOfTheDx)
{
    // Bit 7 set: a closed-circuit gas, taken as is; clear: an open-circuit
    // gas after the 3 diluents.
    const Layout &dx = layout_named("DX");
    // 0x81: bit 7 set, closed index 1 as is; 0x01: 1 + 3 = 4; 0x80: closed index 0; 0x07: 7 + 3 =
    // 10, the last of the DX's 11 entries.
    for (auto [byte, index] : {std::pair<uint8_t, uint32_t>{0x81, 1}, {0x01, 4}, {0x80, 0}, {0x07, 10}}) {
        SCOPED_TRACE(static_cast<int>(byte));
        Bytes r = header(dx, 5);
        r[dx.initial] = byte;
        configure(r, {DEPTH_CM});
        le16(r, 100);
        open(r, dx.model);
        EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), gasmix(index), ndl}));
    }

    // One past the last mix.
    Bytes r = header(dx, 5);
    // 0x08 gives 8 + 3 = 11, past entries 0 to 10, so the sample loop fails.
    r[dx.initial] = 0x08;
    configure(r, {DEPTH_CM});
    le16(r, 100);
    open(r, dx.model);
    std::vector<Sample> out;
    EXPECT_EQ(samples(out), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(errors(), (std::vector<std::string>{"Invalid initial gas mix."}));
}

// ---------------------------------------------------------------------------
// Sample configuration

TEST_F(D9ParserTest, DataEndingRightAfterThePreambleHasNoSamples)
{
    // An empty list leaves the record ending right at the preamble.
    open(d9_record({}));
    EXPECT_TRUE(samples().empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(D9ParserTest, ParametersAreReadAtTheirIntervals)
{
    // Depth every sample, temperature every third, pressure never.
    Bytes r = header(layouts[0], 2);
    // Temperature interval 3: read in samples 0 and 3 only; pressure interval 0: never read, so
    // the samples have no bytes for it.
    configure(r, {DEPTH_CM, {0x74, 3, 0x00}, {0x68, 0, 0x10}});
    append(r, {0x64, 0x00, 20}); // sample 0: depth 1.00, 20 degrees
    append(r, {0xC8, 0x00});     // sample 1
    append(r, {0x2C, 0x01});     // sample 2
    append(r, {0x90, 0x01, 19}); // sample 3
    append(r, {0xF4, 0x01});     // sample 4
    open(r);
    EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), temperature(20), ndl, time_s(10), depth(2.0),
                                               ndl, time_s(20), depth(3.0), ndl, time_s(30), depth(4.0),
                                               temperature(19), ndl, time_s(40), depth(5.0), ndl}));
}

TEST_F(D9ParserTest, PressureWithoutReadingTakesItsBytes)
{
    Bytes r = header(layouts[0], 2);
    // Each sample is 5 bytes: 2 depth, 2 pressure, 1 temperature; the pressure 0xFFFF gives no
    // sample but still uses its 2 bytes, so 0x05 is read as the temperature.
    configure(r, {DEPTH_CM, PRESSURE_DB, TEMP_C});
    append(r, {0x64, 0x00, 0xD0, 0x07, 0xFE}); // 1.00 m, 200.0 bar, -2 degrees
    append(r, {0xC8, 0x00, 0xFF, 0xFF, 0x05}); // 2.00 m, no pressure, 5 degrees
    open(r);
    EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), pressure(200.0), temperature(-2), ndl,
                                               time_s(10), depth(2.0), temperature(5), ndl}));
}

TEST_F(D9ParserTest, DivisorsComeFromBitsTwoToFour)
{
    // Divisor for each 3-bit code held in bits 2 to 4 of a parameter's third byte.
    const unsigned int divisors[8] = {1, 2, 4, 5, 10, 50, 100, 1000};
    for (uint8_t code = 0; code < 8; ++code) {
        SCOPED_TRACE(static_cast<int>(code));
        Bytes r = header(layouts[0], 2);
        // The bits around the divisor's do not count.
        configure(r, {{0x64, 1, static_cast<uint8_t>(code << 2 | 0xE3)}});
        // 5000 raw over divisor 50 (code 5) gives 100.0 m; over 1000 (code 7) 5.0 m.
        le16(r, 5000);
        open(r);
        EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(5000.0 / divisors[code]), ndl}));
    }
}

TEST_F(D9ParserTest, BadConfigurationsAreFormatErrors)
{
    struct Case {
        const char *name;
        Bytes record;
        const char *message;
    };
    // Builds a gauge-mode D9 record with the given parameters, a marker-0 preamble and then the
    // raw bytes.
    auto with = [](std::initializer_list<std::array<uint8_t, 3>> params, std::initializer_list<uint8_t> bytes) {
        Bytes r = header(layouts[0], 2);
        configure(r, params);
        r.insert(r.end(), bytes);
        return r;
    };
    Bytes no_params = header(layouts[0], 2);
    // Count 0, the zero byte, a preamble and one sample: zero parameters are refused even with
    // data present.
    append(no_params, {0, 0, 1, 0, 0, 0, 0, 0x64, 0x00});
    Bytes four_params = header(layouts[0], 2);
    // Count 4 with four full entries and a preamble: the count alone is out of range.
    append(four_params, {4, 0});
    for (int i = 0; i < 4; ++i)
        append(four_params, {0x64, 1, 0x18});
    append(four_params, {1, 0, 0, 0, 0});
    Bytes no_interval = with({DEPTH_CM}, {0x64, 0x00});
    // The header's sample interval byte set to 0.
    no_interval[layouts[0].interval] = 0;
    Bytes no_preamble = header(layouts[0], 2);
    // After one full entry, only 4 of the 5 preamble bytes.
    append(no_preamble, {1, 0, 0x64, 1, 0x18, 0x01, 0x00, 0x00, 0x00});

    // In the cut sample, depth and temperature take 3 bytes per sample, so 4 bytes leave the
    // second sample 2 bytes short; in the last case the only parameter has interval 0.
    const Case cases[] = {
        {"no parameters", no_params, "Invalid number of parameters."},
        {"four parameters", four_params, "Invalid number of parameters."},
        {"unknown type", with({{0x65, 1, 0x18}}, {0x64, 0x00}), "Unknown sample type 0x65."},
        {"interval 0", no_interval, "Invalid sample interval."},
        {"preamble cut short", no_preamble, "Buffer overflow detected!"},
        {"sample cut short", with({DEPTH_CM, TEMP_C}, {0x64, 0x00, 20, 0xC8}), "Buffer overflow detected!"},
        // Data that no parameter ever takes would never be used up.
        {"nothing logged", with({{0x64, 0, 0x18}}, {0x64, 0x00}), "No sample parameter is logged."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.record);
        std::vector<Sample> out;
        EXPECT_EQ(samples(out), QV_STATUS_DATAFORMAT);
        EXPECT_EQ(errors(), (std::vector<std::string>{c.message}));
    }
}

TEST_F(D9ParserTest, HelO2BlockBeforeThePreamble)
{
    const Layout &helo2 = layout_named("HelO2");
    // With the block: the preamble (with a marker after sample 1) follows
    // 12 bytes later.
    Bytes r = header(helo2, 2);
    // One depth parameter, then a 12-byte block starting 02 00 1E.
    append(r, {1, 0, 0x64, 1, 0x18});
    append(r, {0x02, 0x00, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The preamble, with marker 1.
    append(r, {0x01, 0x00, 0x00, 0x01, 0x00});
    // Sample 0 of 100 cm; an event block with a surface event at 5 s and a marker event for count
    // 1 pointing 16 samples on; then sample 1 of 200 cm.
    append(r, {0x64, 0x00, 0x02, 0x00, 0x05, 0x01, 0x01, 0x00, 0x10, 0x00, 0xC8, 0x00});
    open(r, helo2.model);
    EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), event(QV_SAMPLE_EVENT_SURFACE, 5), ndl,
                                               time_s(10), depth(2.0), ndl}));

    // Without it: the preamble at once.
    Bytes plain = header(helo2, 2);
    // A marker-0 preamble right after the configuration, then one sample.
    append(plain, {1, 0, 0x64, 1, 0x18, 0x01, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00});
    open(plain, helo2.model);
    EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), ndl}));

    // The moved preamble must fit too.
    Bytes cut = header(helo2, 2);
    // The block, then only 01 00: 3 bytes short of the preamble.
    append(cut, {1, 0, 0x64, 1, 0x18, 0x02, 0x00, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00});
    open(cut, helo2.model);
    std::vector<Sample> out;
    EXPECT_EQ(samples(out), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(errors(), (std::vector<std::string>{"Buffer overflow detected!"}));

    // Other models have no such block: 02 00 1E is an ordinary preamble.
    Bytes other = header(layouts[0], 2);
    // On the D9 the 5 bytes 02 00 1E 00 00 are the preamble itself, followed by one 100 cm sample.
    append(other, {1, 0, 0x64, 1, 0x18, 0x02, 0x00, 0x1E, 0x00, 0x00, 0x64, 0x00});
    open(other, 0x0E);
    EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), ndl}));
}

TEST_F(D9ParserTest, SampleTimeBeyondItsRangeIsAFormatError)
{
    // 255-second samples of one temperature byte: sample 16843 is the last
    // within 2^32 milliseconds, sample 16844 would lie past them.
    Bytes r = header(layouts[0], 2);
    // Each sample now advances the time by 255 s.
    r[layouts[0].interval] = 255;
    configure(r, {TEMP_C});
    // 16845 bytes: samples 0 to 16844 at one temperature byte each, all 20 degrees.
    r.insert(r.end(), 16845, 0x14);
    open(r);
    Recorded recorded;
    EXPECT_EQ(qv_parser_samples_foreach(parser, record_sample, &recorded), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(errors(), (std::vector<std::string>{"Sample time out of range."}));
    uint32_t last = 0;
    for (const Sample &s : recorded.samples) {
        if (s.type == QV_SAMPLE_TIME) {
            // Times must never go backwards, as a wrapped 32-bit product would.
            EXPECT_GE(s.a, last);
            last = s.a;
        }
    }
    // 16843 * 255000 = 4294965000 ms, under 2^32 = 4294967296; the next sample's 4295220000 is
    // over, so the loop stops after this time.
    EXPECT_EQ(last, 16843u * 255 * 1000);
}

// ---------------------------------------------------------------------------
// Event blocks

TEST_F(D9ParserTest, MarkersLinkTheEventBlocks)
{
    // Blocks after samples 2 and 5; the second one's marker points past the
    // data. Each block holds several events and ends with its marker.
    Bytes r = d9_record({100, 200}, 2, 2);
    // Marker 2 in the preamble puts the first block after sample 2; gas mode 2 keeps gas-mix
    // samples out.
    append(r, {0x02, 0x00, 0x07});       // surfaced at 7 s
    append(r, {0x04, 0x00, 0x03, 0xB4, 0x00}); // heading 180 -> bearing 90
    append(r, {0x01, 0x02, 0x00, 0x03, 0x00}); // next block 3 samples on
    le16(r, 300);
    le16(r, 400);
    le16(r, 500);
    append(r, {0x03, 0x04, 0x09});       // ascent begins at 9 s
    append(r, {0x04, 0x00, 0x02, 0xFF, 0xFF}); // bookmark at 2 s
    // Marker event for count 5 (2 + 3), pointing 100 samples on, far past the data.
    append(r, {0x01, 0x05, 0x00, 0x64, 0x00});
    le16(r, 600);
    open(r);
    // A block's events are reported within the sample before it, ahead of that sample's deco
    // sample.
    EXPECT_EQ(samples(),
              (std::vector<Sample>{time_s(0),  depth(1.0), ndl,
                                   time_s(10), depth(2.0), event(QV_SAMPLE_EVENT_SURFACE, 7), bearing(90), ndl,
                                   time_s(20), depth(3.0), ndl,
                                   time_s(30), depth(4.0), ndl,
                                   time_s(40), depth(5.0), event(QV_SAMPLE_EVENT_ASCENT, 9, QV_SAMPLE_EVENT_FLAG_BEGIN),
                                   event(QV_SAMPLE_EVENT_BOOKMARK, 2), ndl,
                                   time_s(50), depth(6.0), ndl}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(D9ParserTest, BrokenMarkerChainsAreFormatErrors)
{
    struct Case {
        const char *name;
        Bytes record;
        const char *message;
        size_t samples_before; // depth samples delivered before the failure
    };
    // The block's marker event names another count than the current one.
    Bytes wrong = d9_record({100}, 1, 2);
    // Block after sample 1 whose marker event names count 2.
    append(wrong, {0x01, 0x02, 0x00, 0x01, 0x00});
    le16(wrong, 200);
    // The marker event runs past the end of the record.
    Bytes cut = d9_record({100}, 1, 2);
    append(cut, {0x01, 0x01, 0x00, 0x01});
    // So does an event inside the block.
    Bytes cut_event = d9_record({100}, 1, 2);
    append(cut_event, {0x04, 0x00, 0x03, 0xB4});
    // The second block's marker event points back at the first block.
    Bytes backwards = d9_record({100}, 1, 2);
    // The first block's marker leads to sample 2, but the block there names count 1 again, after
    // two depth samples.
    append(backwards, {0x01, 0x01, 0x00, 0x01, 0x00});
    le16(backwards, 200);
    append(backwards, {0x01, 0x01, 0x00, 0x01, 0x00});
    const Case cases[] = {
        {"wrong current marker", wrong, "Unexpected event marker!", 1},
        {"marker cut short", cut, "Buffer overflow detected!", 1},
        {"event cut short", cut_event, "Buffer overflow detected!", 1},
        {"marker pointing back", backwards, "Unexpected event marker!", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.record);
        std::vector<Sample> out;
        EXPECT_EQ(samples(out), QV_STATUS_DATAFORMAT);
        EXPECT_EQ(errors(), (std::vector<std::string>{c.message}));
        size_t depths = 0;
        for (const Sample &s : out)
            depths += s.type == QV_SAMPLE_DEPTH ? 1 : 0;
        EXPECT_EQ(depths, c.samples_before);
    }
}

TEST_F(D9ParserTest, EventBlockMayEndWithTheData)
{
    // A block after sample 1 with a surface event and no marker event, and the record ends there.
    Bytes r = d9_record({100}, 1, 2);
    append(r, {0x02, 0x00, 0x04});
    open(r);
    EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), event(QV_SAMPLE_EVENT_SURFACE, 4), ndl}));
}

TEST_F(D9ParserTest, UnknownEventCodesSkipOneByte)
{
    Bytes r = d9_record({100}, 1, 2);
    // 0x07 is not an event code; the parser warns and moves one byte on, to a surface event at 4 s
    // and the marker event 01 01 00 05 00.
    append(r, {0x07, 0x02, 0x00, 0x04, 0x01, 0x01, 0x00, 0x05, 0x00});
    le16(r, 200);
    open(r);
    EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), event(QV_SAMPLE_EVENT_SURFACE, 4), ndl,
                                               time_s(10), depth(2.0), ndl}));
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, QV_LOGLEVEL_WARNING);
    EXPECT_EQ(logged[0].message, "Unknown event 0x07.");
}

TEST_F(D9ParserTest, StateEventsMapToEventsOrDecoStates)
{
    struct Case {
        uint8_t type;
        qv_sample_event_t event; // QV_SAMPLE_EVENT_NONE: a deco state
        uint32_t value;
        qv_deco_type_t deco; // while the state lasts
    };
    const Case cases[] = {
        {0x00, QV_SAMPLE_EVENT_NONE, 0, QV_DECO_SAFETYSTOP},
        {0x01, QV_SAMPLE_EVENT_NONE, 0, QV_DECO_DECOSTOP},
        {0x02, QV_SAMPLE_EVENT_NONE, 0, QV_DECO_DEEPSTOP},
        {0x03, QV_SAMPLE_EVENT_NONE, 0, QV_DECO_DECOSTOP},
        {0x04, QV_SAMPLE_EVENT_ASCENT, 0, QV_DECO_NDL},
        {0x05, QV_SAMPLE_EVENT_CEILING, 0, QV_DECO_NDL},
        {0x06, QV_SAMPLE_EVENT_CEILING_SAFETYSTOP, 0, QV_DECO_NDL},
        {0x07, QV_SAMPLE_EVENT_FLOOR, 0, QV_DECO_NDL},
        {0x08, QV_SAMPLE_EVENT_DIVETIME, 0, QV_DECO_NDL},
        {0x09, QV_SAMPLE_EVENT_MAXDEPTH, 0, QV_DECO_NDL},
        {0x0A, QV_SAMPLE_EVENT_OLF, 80, QV_DECO_NDL},
        {0x0B, QV_SAMPLE_EVENT_OLF, 100, QV_DECO_NDL},
        {0x0C, QV_SAMPLE_EVENT_PO2, 0, QV_DECO_NDL},
        {0x0D, QV_SAMPLE_EVENT_AIRTIME, 0, QV_DECO_NDL},
        {0x0E, QV_SAMPLE_EVENT_RGBM, 0, QV_DECO_NDL},
        {0x0F, QV_SAMPLE_EVENT_PO2, 0, QV_DECO_NDL},
        {0x10, QV_SAMPLE_EVENT_PO2, 0, QV_DECO_NDL},
        {0x11, QV_SAMPLE_EVENT_TISSUELEVEL, 0, QV_DECO_NDL},
        {0x12, QV_SAMPLE_EVENT_TISSUELEVEL, 0, QV_DECO_NDL},
        {0x13, QV_SAMPLE_EVENT_NONE, 0, QV_DECO_DEEPSTOP},
        {0x14, QV_SAMPLE_EVENT_NONE, 0, QV_DECO_DECOSTOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // Begins after sample 1, ends after sample 2.
        Bytes r = d9_record({100}, 1, 2);
        // State event 03, the type, time 11 s, then a marker for count 1 leading to sample 2.
        append(r, {0x03, c.type, 0x0B, 0x01, 0x01, 0x00, 0x01, 0x00});
        le16(r, 200);
        // The same type with bit 7 set ends the state at 12 s; its marker for count 2 points 5
        // samples on, past the data.
        append(r, {0x03, static_cast<uint8_t>(c.type | 0x80), 0x0C, 0x01, 0x02, 0x00, 0x05, 0x00});
        le16(r, 300);
        open(r);
        std::vector<Sample> expected = {time_s(0), depth(1.0)};
        // Ordinary states give begin and end events; the deco states give none and only change the
        // deco samples between them.
        if (c.event != QV_SAMPLE_EVENT_NONE)
            expected.push_back(event(c.event, 11, QV_SAMPLE_EVENT_FLAG_BEGIN, c.value));
        expected.insert(expected.end(), {deco(c.deco), time_s(10), depth(2.0)});
        if (c.event != QV_SAMPLE_EVENT_NONE)
            expected.push_back(event(c.event, 12, QV_SAMPLE_EVENT_FLAG_END, c.value));
        expected.insert(expected.end(), {ndl, time_s(20), depth(3.0), ndl});
        EXPECT_EQ(samples(), expected);
        EXPECT_TRUE(logged.empty());
    }

    // Above 0x14: a warning, nothing else.
    Bytes r = d9_record({100}, 1, 2);
    // 0x95 has bit 7 set; 0x95 & 0x7F = 0x15 is one past the last known type.
    append(r, {0x03, 0x95, 0x00, 0x01, 0x01, 0x00, 0x05, 0x00});
    open(r);
    EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), ndl}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "Unknown event type 0x15.");
}

TEST_F(D9ParserTest, DecoStatesPersistAndRankDeepOverDecoOverSafety)
{
    // Safety stop from sample 1, deco from 2, deep stop from 3; then they
    // end one by one, deep stop first.
    Bytes r = d9_record({100}, 1, 2);
    append(r, {0x03, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00});
    le16(r, 200);
    append(r, {0x03, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01, 0x00});
    le16(r, 300);
    append(r, {0x03, 0x02, 0x00, 0x01, 0x03, 0x00, 0x01, 0x00});
    le16(r, 400);
    // Deep stop ends; deco still holds.
    append(r, {0x03, 0x82, 0x00, 0x01, 0x04, 0x00, 0x01, 0x00});
    le16(r, 500);
    // Deco ends, leaving the safety stop; the next block is 2 samples on, after sample 7.
    append(r, {0x03, 0x81, 0x00, 0x01, 0x05, 0x00, 0x02, 0x00});
    le16(r, 600); // no block after sample 6: the state holds
    le16(r, 700);
    // Safety stop ends after sample 7: NDL from here on.
    append(r, {0x03, 0x80, 0x00, 0x01, 0x07, 0x00, 0x02, 0x00});
    le16(r, 800);
    open(r);
    std::vector<qv_deco_type_t> states;
    for (const Sample &s : samples()) {
        if (s.type == QV_SAMPLE_DECO)
            states.push_back(static_cast<qv_deco_type_t>(s.a));
    }
    // One deco sample for each of samples 1 to 8, deep over deco over safety while several states
    // are on.
    EXPECT_EQ(states, (std::vector<qv_deco_type_t>{QV_DECO_SAFETYSTOP, QV_DECO_DECOSTOP, QV_DECO_DEEPSTOP,
                                                   QV_DECO_DECOSTOP, QV_DECO_SAFETYSTOP, QV_DECO_SAFETYSTOP,
                                                   QV_DECO_NDL, QV_DECO_NDL}));
}

TEST_F(D9ParserTest, GasChangeByOxygen)
{
    // The D9's table: 32 % and 50 %.
    Bytes r = d9_record({100}, 1, 1);
    // Changes to 50 % (mix 1) and back to 32 % (mix 0), then a marker for count 1 past the data;
    // the first gasmix(0) is the initial mix.
    append(r, {0x05, 50, 0x00, 0x05, 32, 0x00, 0x01, 0x01, 0x00, 0x05, 0x00});
    open(r);
    EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), gasmix(0), gasmix(1), gasmix(0), ndl}));

    Bytes unknown = d9_record({100}, 1, 1);
    // 36 % is not in the table.
    append(unknown, {0x05, 36, 0x00});
    open(unknown);
    std::vector<Sample> out;
    EXPECT_EQ(samples(out), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(errors(), (std::vector<std::string>{"Invalid gas mix."}));

    // On the DX only open-circuit gases (after the 3 diluents) are found by
    // their oxygen, and only those without helium.
    const Layout &dx = layout_named("DX");
    Bytes x = header(dx, 5);
    x[dx.gas_table + 6 * 5 + 1] = 20; // entry 5 repeats diluent 0's oxygen without helium
    x[dx.gas_table + 6 * 5 + 2] = 0;
    configure(x, {DEPTH_CM}, 1);
    le16(x, 100);
    // 20 % without helium matches diluent 0 and entry 5; the change goes to 5, so the search
    // begins after the 3 diluents.
    append(x, {0x05, 20, 0x00});
    open(x, dx.model);
    // The initial byte 1 gives 1 + 3 = 4 before the change.
    EXPECT_EQ(samples(), (std::vector<Sample>{time_s(0), depth(1.0), gasmix(4), gasmix(5), ndl}));
}

TEST_F(D9ParserTest, GasChangeByIndexInBothForms)
{
    // The 6-byte form (with a setpoint) on the DX, the Vyper Novo and the
    // D6i's later layout; the 5-byte form elsewhere. The header's mix i
    // holds O2 20 + i, He 5 i.
    struct Case {
        const char *layout;
        uint8_t index_byte;
        uint32_t index;
        bool closed;
    };
    // On the DX an index byte without bit 7 counts after the 3 diluents: 0x02 gives 5 and 0x07
    // gives 10.
    const Case cases[] = {
        {"D9tx", 0x02, 2, false},        {"D9tx_v2", 0x07, 7, false},    {"HelO2", 0x05, 5, false},
        {"D6i", 0x01, 1, false},         {"D6i_v2", 0x02, 2, false},     {"D6i_v3", 0x02, 2, false},
        {"VyperNovo", 0x01, 1, false},   {"DX", 0x02, 5, false},         {"DX", 0x82, 2, true},
        {"DX_v2", 0x80, 0, true},        {"DX_v2", 0x07, 10, false},
    };
    for (const Case &c : cases) {
        const Layout &l = layout_named(c.layout);
        SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.index));
        Bytes r = header(l, 4);
        configure(r, {DEPTH_CM}, 1);
        le16(r, 100);
        // Gas event 06, the index byte, then helium and oxygen equal to the named mix's 5 i and 20
        // + i.
        append(r, {0x06, c.index_byte, static_cast<uint8_t>(5 * c.index), static_cast<uint8_t>(20 + c.index)});
        // Only the 6-byte layouts carry a setpoint byte, in tenths of a bar.
        if (l.gas2_size == 6)
            r.push_back(12); // 1.2 bar
        r.push_back(0x00);   // the last byte is not used
        append(r, {0x01, 0x01, 0x00, 0x01, 0x00});
        le16(r, 200);
        open(r, l.model);
        // First the header's initial mix, then the change.
        std::vector<Sample> expected = {time_s(0), depth(1.0), gasmix(l.initial == 0 ? 0 : 1 + l.ccr),
                                        gasmix(c.index)};
        if (c.closed)
            expected.push_back(setpoint(l.gas2_size == 6 ? 1.2 : 0.0));
        expected.insert(expected.end(), {ndl, time_s(10), depth(2.0), ndl});
        EXPECT_EQ(samples(), expected);
        EXPECT_TRUE(errors().empty());
    }
}

TEST_F(D9ParserTest, GasChangeByIndexMustNameAKnownMix)
{
    const Layout &l = layout_named("D9tx");
    struct Case {
        const char *name;
        uint8_t index, helium, oxygen;
    };
    // D9tx has 8 entries, so 8 is past them; entry 2 holds He 10 and O2 22, so 11 or 23 fails.
    const Case cases[] = {
        {"index past the table", 0x08, 40, 28},
        {"helium differs", 0x02, 11, 22},
        {"oxygen differs", 0x02, 10, 23},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes r = header(l, 4);
        configure(r, {DEPTH_CM}, 1);
        le16(r, 100);
        append(r, {0x06, c.index, c.helium, c.oxygen, 0x00});
        open(r, l.model);
        std::vector<Sample> out;
        EXPECT_EQ(samples(out), QV_STATUS_DATAFORMAT);
        EXPECT_EQ(errors(), (std::vector<std::string>{"Invalid gas mix."}));
    }

    // The 6-byte form cut short after 5 bytes.
    const Layout &dx = layout_named("DX");
    Bytes r = header(dx, 4);
    configure(r, {DEPTH_CM}, 1);
    le16(r, 100);
    // Five of the DX's six bytes: no room for the last.
    append(r, {0x06, 0x80, 0, 20, 7});
    open(r, dx.model);
    std::vector<Sample> out;
    EXPECT_EQ(samples(out), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(errors(), (std::vector<std::string>{"Buffer overflow detected!"}));
}

// ---------------------------------------------------------------------------
// Dispatch and the simulator's logbooks

TEST_F(D9ParserTest, BothFamiliesDispatchToThisParserWithTheirModel)
{
    const Layout &helo2 = layout_named("HelO2");
    Bytes r = header(helo2, 4);
    configure(r, {DEPTH_CM});
    for (qv_family_t family : {QV_FAMILY_SUUNTO_VYPER2, QV_FAMILY_SUUNTO_D9}) {
        qv_parser_t *p = nullptr;
        // Model 0x15 picks the HelO2 layout; a table count of 8 shows the model reached the parser
        // through either family.
        ASSERT_EQ(qv_parser_create_family(&p, context, family, helo2.model, r.data(), r.size()), QV_STATUS_SUCCESS);
        unsigned int count = 0;
        EXPECT_EQ(qv_parser_get_field(p, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
        EXPECT_EQ(count, 8u); // the HelO2's table, not the D9's
        qv_parser_destroy(p);
    }
    // A null out-pointer is refused with INVALIDARGS.
    EXPECT_EQ(suunto_d9_parser_create(nullptr, context, r.data(), r.size(), 0x15), QV_STATUS_INVALIDARGS);
}

// Runs each logbook test once per model number in the list below.
class D9LogbookTest : public D9ParserTest, public ::testing::WithParamInterface<unsigned int> {};

// Every model's built-in logbook decodes to what the dives describe.
TEST_P(D9LogbookTest, DecodesAsDescribed)
{
    const unsigned int model = GetParam();
    // The simulator gives each model an identifier, and the gas table depends on both.
    const uint32_t id = d9::default_id(model);
    const d9::GasTable table = d9::gas_table_of(model, id);
    for (const d9::Dive &dive : d9::builtin_logbook(model)) {
        SCOPED_TRACE(dive.day);
        // The simulator's encoding of the dive for this model and identifier.
        open(d9::encode(dive, model, id), model);

        qv_datetime_t dt{};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, dive.year);
        EXPECT_EQ(dt.month, dive.month);
        EXPECT_EQ(dt.day, dive.day);
        EXPECT_EQ(dt.hour, dive.hour);
        EXPECT_EQ(dt.minute, dive.minute);
        EXPECT_EQ(dt.second, dive.second);

        double maxdepth = 0.0;
        for (const d9::Sample &s : dive.samples)
            maxdepth = std::max(maxdepth, s.depth);
        EXPECT_NEAR(real(QV_FIELD_MAXDEPTH), maxdepth, 0.005);
        // The decoded dive time may exceed the samples' span by less than 60 s, the widest
        // dive-time unit.
        const unsigned int seconds = static_cast<unsigned int>(dive.samples.size()) * dive.interval;
        const unsigned int divetime = number(QV_FIELD_DIVETIME);
        EXPECT_GE(divetime, seconds);
        EXPECT_LT(divetime, seconds + 60);

        const bool gasless = dive.gasmode == d9::GASMODE_GAUGE || dive.gasmode == d9::GASMODE_FREEDIVE;
        const unsigned int count = number(QV_FIELD_GASMIX_COUNT);
        // Gauge and free dive give no mix, air one, 6-byte tables every entry, and 1-byte tables
        // as many as the dive lists.
        if (gasless)
            EXPECT_EQ(count, 0u);
        else if (dive.gasmode == d9::GASMODE_AIR)
            EXPECT_EQ(count, 1u);
        else if (table.entry_size == 6)
            EXPECT_EQ(count, table.entries);
        else
            EXPECT_EQ(count, dive.mixes.size());

        // The depths come back sample by sample, one deco state each, and
        // every described event as what it stands for.
        Recorded recorded;
        ASSERT_EQ(qv_parser_samples_foreach(parser, record_sample, &recorded), QV_STATUS_SUCCESS);
        std::vector<double> depths;
        size_t decos = 0, outputs = 0;
        for (const Sample &s : recorded.samples) {
            if (s.type == QV_SAMPLE_DEPTH)
                depths.push_back(s.real);
            decos += s.type == QV_SAMPLE_DECO ? 1 : 0;
            // Events, bearings, setpoints and gas changes: the outputs that events in the record
            // produce.
            outputs += s.type == QV_SAMPLE_EVENT || s.type == QV_SAMPLE_BEARING || s.type == QV_SAMPLE_SETPOINT ||
                               s.type == QV_SAMPLE_GASMIX
                           ? 1
                           : 0;
        }
        ASSERT_EQ(depths.size(), dive.samples.size());
        for (size_t i = 0; i < depths.size(); ++i)
            EXPECT_NEAR(depths[i], dive.samples[i].depth, 0.005) << i;
        EXPECT_EQ(decos, dive.samples.size());

        size_t expected = count > 0 ? 1 : 0; // the initial gas mix
        for (const d9::Sample &s : dive.samples) {
            for (const d9::Event &e : s.events) {
                switch (e.kind) {
                case d9::Event::Kind::state:
                    // Safety stop, deco and deep stop are states, not events.
                    expected += e.a <= 0x03 || e.a == 0x13 || e.a == 0x14 ? 0 : 1;
                    break;
                case d9::Event::Kind::gas2:
                    // A gas change by index with bit 7 set also yields a setpoint sample.
                    expected += (e.a & 0x80) != 0 ? 2 : 1;
                    break;
                case d9::Event::Kind::raw:
                    // Raw events are expected to produce no sample.
                    break;
                default:
                    expected += 1;
                    break;
                }
            }
        }
        // Each dive must hold more than the initial gas mix, so the event paths are exercised.
        EXPECT_GT(expected, 1u);
        EXPECT_EQ(outputs, expected);
        EXPECT_TRUE(logged.empty()); // not even a warning about an unknown event
    }
}

// Names print as 0x0E and so on.
INSTANTIATE_TEST_SUITE_P(Models, D9LogbookTest,
                         ::testing::Values(0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x19, 0x1A, 0x1B, 0x1C,
                                           0x1D, 0x1E, 0x1F, 0x20),
                         [](const ::testing::TestParamInfo<unsigned int> &param) {
                             // 8 bytes hold "0x", two hex digits and the terminator.
                             char name[8];
                             std::snprintf(name, sizeof(name), "0x%02X", param.param);
                             return std::string(name);
                         });

} // namespace
