/*
 * Tests the Memomouse parser on hand-built records and on records encoded from the simulator's
 * logbook. record builds a zeroed record with the model at byte 3 and the profile length at bytes
 * 16 and 17, and add_sample appends big-endian sample words with their extra bytes.
 * Samples::callback keeps each reported sample and the order of types, and checks that deco and
 * event values carry nothing beyond their type. The fixture destroys its parser before each create
 * and at teardown, so a test can parse several records one after another.
 */
#include <libquivelmarine/context.h>
#include <libquivelmarine/datetime.h>
#include <libquivelmarine/descriptor.h>
#include <libquivelmarine/parser.h>

#include "backends/uwatec/uwatec_memomouse_parser.h"
#include "core/parser-private.h"

#include "sim/uwatec/uwatec_aladin_dives.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A record of the model with the header fields zero, the profile length
// set to what follows the 18-byte header, and size bytes in all.
Bytes record(unsigned int model, size_t size)
{
    // The model byte is set only past 3 bytes and the length only from 18 up: size 40 gets profile
    // length 22.
    Bytes r(size, 0x00);
    if (size > 3)
        r[3] = static_cast<uint8_t>(model);
    if (size >= 18) {
        r[16] = static_cast<uint8_t>(size - 18);
        r[17] = static_cast<uint8_t>((size - 18) >> 8);
    }
    return r;
}

// The header size of the model groups.
size_t header_of(unsigned int model)
{
    return qvsim::aladin::header_size(model);
}

// Appends a sample word (and, for whole minutes, the extra bytes).
void add_sample(Bytes &r, unsigned int word, size_t extra = 0, uint8_t fill = 0x33)
{
    // High byte first; the extra bytes all hold fill.
    r.push_back(static_cast<uint8_t>(word >> 8));
    r.push_back(static_cast<uint8_t>(word));
    for (size_t i = 0; i < extra; i++)
        r.push_back(fill);
}

struct Event {
    uint32_t time;
    qv_sample_event_t type;
};

// Everything a samples walk reported.
struct Samples {
    std::vector<uint32_t> times;
    std::vector<double> depths;
    std::vector<uint32_t> gasmixes;
    std::vector<qv_deco_type_t> decos;
    std::vector<Event> events;
    std::vector<Bytes> vendor;
    std::vector<uint32_t> vendor_types;
    std::vector<qv_sample_type_t> order;

    // Every type goes into order; an event is stamped with the latest time sample, or 0 before
    // any.
    static void callback(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
    {
        auto *self = static_cast<Samples *>(userdata);
        self->order.push_back(type);
        switch (type) {
        case QV_SAMPLE_TIME:
            self->times.push_back(value->time);
            break;
        case QV_SAMPLE_DEPTH:
            self->depths.push_back(value->depth);
            break;
        case QV_SAMPLE_GASMIX:
            self->gasmixes.push_back(value->gasmix);
            break;
        case QV_SAMPLE_DECO:
            self->decos.push_back(value->deco.type);
            // Deco samples must report only their type, with time, depth and TTS zero.
            EXPECT_EQ(value->deco.time, 0u);
            EXPECT_EQ(value->deco.depth, 0.0);
            EXPECT_EQ(value->deco.tts, 0u);
            break;
        case QV_SAMPLE_EVENT:
            self->events.push_back({self->times.empty() ? 0 : self->times.back(), value->event.type});
            EXPECT_EQ(value->event.time, 0u);
            EXPECT_EQ(value->event.flags, 0u);
            EXPECT_EQ(value->event.value, 0u);
            break;
        case QV_SAMPLE_VENDOR: {
            const auto *p = static_cast<const uint8_t *>(value->vendor.data);
            self->vendor.emplace_back(p, p + value->vendor.size);
            self->vendor_types.push_back(value->vendor.type);
            break;
        }
        default:
            // Any other sample type fails the test.
            ADD_FAILURE() << "unexpected sample type " << type;
        }
    }
};

class UwatecMemomouseParser : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        if (parser != nullptr)
            qv_parser_destroy(parser);
        parser = nullptr;
        LoggedContextTest::TearDown();
    }

    qv_parser_t *create(const Bytes &data)
    {
        if (parser != nullptr)
            qv_parser_destroy(parser);
        parser = nullptr;
        // A create that fails only fails an expectation; the parser stays null.
        EXPECT_EQ(uwatec_memomouse_parser_create(&parser, context, data.data(), data.size()), QV_STATUS_SUCCESS);
        return parser;
    }

    qv_status_t walk(Samples &samples) { return qv_parser_samples_foreach(parser, Samples::callback, &samples); }

    qv_parser_t *parser = nullptr;
};

TEST_F(UwatecMemomouseParser, CreateChecksItsArguments)
{
    const Bytes r = record(0x3F, 40);
    // A null out pointer, or null data with a nonzero size, is refused, and the parser is left
    // null.
    EXPECT_EQ(uwatec_memomouse_parser_create(nullptr, context, r.data(), r.size()), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(uwatec_memomouse_parser_create(&parser, context, nullptr, 4), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(parser, nullptr);
    ASSERT_NE(create(r), nullptr);
    EXPECT_EQ(qv_parser_get_type(parser), QV_FAMILY_UWATEC_MEMOMOUSE);
}

TEST_F(UwatecMemomouseParser, BothFamiliesAndEveryModelGetThisParser)
{
    // A record with a zeroed header; the dive time of 0 shows the fields are read from it for
    // every model byte.
    const Bytes r = record(0x44, 40);
    for (qv_family_t family : {QV_FAMILY_UWATEC_ALADIN, QV_FAMILY_UWATEC_MEMOMOUSE}) {
        for (unsigned int model : {0x00u, 0x1Cu, 0x44u, 0xA4u, 0xF4u, 0xFFu}) {
            qv_parser_t *p = nullptr;
            ASSERT_EQ(qv_parser_create_family(&p, context, family, model, r.data(), r.size()), QV_STATUS_SUCCESS)
                << family << " " << model;
            EXPECT_EQ(qv_parser_get_type(p), QV_FAMILY_UWATEC_MEMOMOUSE);
            unsigned int divetime = 1;
            EXPECT_EQ(qv_parser_get_field(p, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
            EXPECT_EQ(divetime, 0u);
            qv_parser_destroy(p);
        }
    }
}

TEST_F(UwatecMemomouseParser, ClockPairConvertsTheHalfSecondDeviceTime)
{
    struct Case {
        unsigned int devtime;
        qv_ticks_t systime;
        uint32_t timestamp;
        qv_ticks_t expected;
    };
    // The result is systime plus (timestamp - devtime) / 2, the difference taken as signed 64-bit
    // and truncated toward zero: 3001 - 1000 = 2001 gives 1000 s, -1 gives 0, and 1 - 0xFFFFFFFF
    // gives -2147483647.
    const Case cases[] = {
        {1000, 5000, 600, 4800},             // before the clock reading
        {1000, 5000, 1000, 5000},            // at it
        {1000, 5000, 3001, 6000},            // after it: the half second is dropped
        {1000, 5000, 999, 5000},             // one half second before: dropped as well
        {0xFFFFFFFF, 1700000000, 1, qv_ticks_t{1700000000} - 2147483647}, // the widest difference
        {0, 1700000000, 0xFFFFFFFF, qv_ticks_t{1700000000} + 2147483647},
    };
    for (const Case &c : cases) {
        // The timestamp goes little-endian into bytes 11 to 14 of an 18-byte record.
        Bytes r = record(0x3F, 18);
        for (int i = 0; i < 4; i++)
            r[11 + i] = static_cast<uint8_t>(c.timestamp >> (8 * i));
        create(r);
        ASSERT_EQ(qv_parser_set_clock(parser, c.devtime, c.systime), QV_STATUS_SUCCESS);
        qv_datetime_t got = {};
        ASSERT_EQ(qv_parser_get_datetime(parser, &got), QV_STATUS_SUCCESS);
        qv_datetime_t expected = {};
        ASSERT_NE(qv_datetime_localtime(&expected, c.expected), nullptr);
        EXPECT_EQ(got.year, expected.year) << c.timestamp;
        EXPECT_EQ(got.month, expected.month) << c.timestamp;
        EXPECT_EQ(got.day, expected.day) << c.timestamp;
        EXPECT_EQ(got.hour, expected.hour) << c.timestamp;
        EXPECT_EQ(got.minute, expected.minute) << c.timestamp;
        EXPECT_EQ(got.second, expected.second) << c.timestamp;
    }
}

TEST_F(UwatecMemomouseParser, WithoutAClockPairTheTimestampCountsFromTheEpoch)
{
    // 15 bytes are enough for the timestamp; 32 half seconds is 16 s after the epoch.
    Bytes r = record(0x3F, 15);
    r[11] = 0x20; // 32 half seconds
    create(r);
    qv_datetime_t got = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &got), QV_STATUS_SUCCESS);
    qv_datetime_t expected = {};
    ASSERT_NE(qv_datetime_localtime(&expected, 16), nullptr);
    EXPECT_EQ(got.year, expected.year);
    EXPECT_EQ(got.second, expected.second);
}

TEST_F(UwatecMemomouseParser, ShortRecordsAreRefused)
{
    qv_datetime_t dt = {};
    // A 14-byte record cannot hold the whole timestamp. A 17-byte record gives a date, but dive
    // time and samples need the full 18-byte header and fail without reporting a sample.
    create(record(0x3F, 14));
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);

    create(record(0x3F, 17));
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
    Samples samples;
    EXPECT_EQ(walk(samples), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(samples.order.empty());

    create({});
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(walk(samples), QV_STATUS_DATAFORMAT);
}

TEST_F(UwatecMemomouseParser, SummaryFields)
{
    Bytes r = record(0x3F, 40);
    // Flag 0x04 adds 100 minutes to BCD 25: 125 minutes, 7500 s.
    r[4] = 0x04; // one hundred minutes more
    r[5] = 0x25; // BCD
    r[6] = 0x1C; // depth word 0x1C80: 114 units
    r[7] = 0x80;
    // A nonzero tank pressure makes one tank.
    r[10] = 180;
    r[15] = 0xF6; // -10 quarter degrees
    create(r);

    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    // Depth units are the depth word shifted right by 6, 0x1C80 >> 6 = 114, and one unit is 10/64
    // m. The signed temperature byte is in quarter degrees: -10 / 4 = -2.5.
    EXPECT_EQ(divetime, 7500u);
    double maxdepth = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(maxdepth, 114 * 10.0 / 64.0);
    double temperature = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &temperature), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(temperature, -2.5);
    unsigned int count = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);

    // Fields the header does not hold report unsupported.
    for (qv_field_type_t type : {QV_FIELD_AVGDEPTH, QV_FIELD_SALINITY, QV_FIELD_ATMOSPHERIC,
                                 QV_FIELD_TEMPERATURE_SURFACE, QV_FIELD_TEMPERATURE_MAXIMUM, QV_FIELD_DIVEMODE,
                                 QV_FIELD_DECOMODEL, QV_FIELD_LOCATION}) {
        unsigned char value[64] = {};
        EXPECT_EQ(qv_parser_get_field(parser, type, 0, value), QV_STATUS_UNSUPPORTED) << type;
    }

    // Without the flag the BCD minutes alone count; no tank without a pressure.
    r[4] = 0x00;
    // BCD 59 with no flag is 59 minutes; a zero pressure byte gives no tank.
    r[5] = 0x59;
    r[10] = 0;
    create(r);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 59u * 60);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(UwatecMemomouseParser, GasMixByModelGroup)
{
    struct Case {
        unsigned int model;
        size_t size; // 0: the group's header size
        uint8_t gas;
        double oxygen;
    };
    // The gas byte is byte 41 and its meaning depends on the model group. A record shorter than
    // its group's header gives air even when byte 41 is inside it.
    const Case cases[] = {
        {0xF4, 0, 0x16, 0.32}, {0xF4, 0, 0x10, 0.21}, {0xFF, 0, 0x0F, 0.50}, {0xA4, 0, 36, 0.36},
        {0xA4, 0, 0, 0.00},    {0x44, 0, 0x16, 0.21}, {0x1C, 0, 50, 0.21},
        // Records too short to hold the gas byte's header breathe air.
        {0xF4, 41, 0x16, 0.21}, {0xA4, 42, 36, 0.21},
    };
    for (const Case &c : cases) {
        const size_t size = c.size != 0 ? c.size : header_of(c.model);
        // The record is built at least 42 bytes long so byte 41 can be set, then cut to the case's
        // size.
        Bytes r = record(c.model, std::max<size_t>(size, 42));
        r[41] = c.gas;
        r.resize(size);
        create(r);
        qv_gasmix_t gasmix = {};
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &gasmix), QV_STATUS_SUCCESS);
        EXPECT_NEAR(gasmix.oxygen, c.oxygen, 1e-9) << std::hex << c.model << " " << int(c.gas);
        EXPECT_NEAR(gasmix.nitrogen, 1.0 - c.oxygen, 1e-9);
        EXPECT_EQ(gasmix.helium, 0.0);
        EXPECT_EQ(gasmix.usage, QV_USAGE_NONE);
    }
}

TEST_F(UwatecMemomouseParser, TankPressureIsInTwentyPsiUnitsOnTheAirTwin)
{
    // Model 0x1C reads the byte as 20 psi steps, 150 * 20 = 3000 psi, about 206.84 bar; model 0x44
    // reads it directly as bar.
    for (auto [model, expected] : {std::pair{0x1Cu, 206.84}, std::pair{0x44u, 150.0}}) {
        Bytes r = record(model, 40);
        r[10] = 150;
        create(r);
        qv_tank_t tank = {};
        // Preset to 7 so the check shows the parser writes gas mix 0.
        tank.gasmix = 7;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_SUCCESS);
        EXPECT_NEAR(tank.beginpressure, expected, 0.005) << model;
        EXPECT_EQ(tank.gasmix, 0u);
        EXPECT_EQ(tank.type, QV_TANKVOLUME_NONE);
        EXPECT_EQ(tank.volume, 0.0);
        EXPECT_EQ(tank.workpressure, 0.0);
        EXPECT_EQ(tank.endpressure, 0.0);
    }
}

TEST_F(UwatecMemomouseParser, SampleWordCarriesDepthDecoAndAlarms)
{
    Bytes r = record(0x44, 40);
    // Depth is word >> 6: 0x0A07 gives 40 units, 40 * 10 / 64 = 6.25 m; the low six bits are the
    // flags. Samples are 20 s apart.
    add_sample(r, 0x0A07);               // 20 s: 6.25 m, deco, RBT and ascent
    add_sample(r, 0x0A3E);               // 40 s: no deco, ascent, ceiling, workload, transmitter... and RBT
    // At 60 s, a whole minute, model 0x44 reads one extra byte, reported as vendor data.
    add_sample(r, 0x0040, 1, 0x5A);      // 60 s: 1 unit, one extra byte
    create(r);
    Samples s;
    ASSERT_EQ(walk(s), QV_STATUS_SUCCESS);
    EXPECT_EQ(s.times, (std::vector<uint32_t>{20000, 40000, 60000}));
    ASSERT_EQ(s.depths.size(), 3u);
    EXPECT_DOUBLE_EQ(s.depths[0], 6.25);
    EXPECT_DOUBLE_EQ(s.depths[2], 10.0 / 64.0);
    EXPECT_EQ(s.gasmixes, (std::vector<uint32_t>{0}));
    EXPECT_EQ(s.decos, (std::vector<qv_deco_type_t>{QV_DECO_DECOSTOP, QV_DECO_NDL, QV_DECO_NDL}));
    // Two events from the first word and five from the second.
    ASSERT_EQ(s.events.size(), 7u);
    EXPECT_EQ(s.events[0].type, QV_SAMPLE_EVENT_RBT);
    EXPECT_EQ(s.events[1].type, QV_SAMPLE_EVENT_ASCENT);
    const qv_sample_event_t second[] = {QV_SAMPLE_EVENT_RBT, QV_SAMPLE_EVENT_ASCENT, QV_SAMPLE_EVENT_CEILING,
                                        QV_SAMPLE_EVENT_WORKLOAD, QV_SAMPLE_EVENT_TRANSMITTER};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(s.events[2 + i].type, second[i]);
        EXPECT_EQ(s.events[2 + i].time, 40000u);
    }
    ASSERT_EQ(s.vendor.size(), 1u);
    EXPECT_EQ(s.vendor[0], Bytes{0x5A});
    EXPECT_EQ(s.vendor_types[0], QV_VENDOR_UWATEC_ALADIN);
    // Time first in every group, the gas mix only in the first.
    EXPECT_EQ(s.order[0], QV_SAMPLE_TIME);
    // Within a group the depth follows the time and the gas mix comes before the deco state.
    EXPECT_EQ(s.order[1], QV_SAMPLE_DEPTH);
    EXPECT_EQ(s.order[2], QV_SAMPLE_GASMIX);
    EXPECT_EQ(s.order[3], QV_SAMPLE_DECO);
}

TEST_F(UwatecMemomouseParser, ExtraBytesFollowEveryWholeMinute)
{
    struct Case {
        unsigned int model;
        size_t extra;
    };
    // Models 0x3F and 0xF4 take one extra byte per whole minute, model 0xA4 two.
    for (const Case c : {Case{0x3F, 1}, Case{0xF4, 1}, Case{0xA4, 2}}) {
        Bytes r = record(c.model, header_of(c.model));
        for (unsigned int i = 1; i <= 7; i++)
            add_sample(r, i << 6, i % 3 == 0 ? c.extra : 0, static_cast<uint8_t>(0x40 + i));
        create(r);
        Samples s;
        ASSERT_EQ(walk(s), QV_STATUS_SUCCESS);
        ASSERT_EQ(s.times.size(), 7u) << c.model;
        for (unsigned int i = 0; i < 7; i++)
            EXPECT_DOUBLE_EQ(s.depths[i], (i + 1) * 10.0 / 64.0);
        ASSERT_EQ(s.vendor.size(), 2u);
        EXPECT_EQ(s.vendor[0], Bytes(c.extra, 0x43));
        EXPECT_EQ(s.vendor[1], Bytes(c.extra, 0x46));
    }
}

TEST_F(UwatecMemomouseParser, RecordEndingBeforeTheExtraBytesIsRefusedAfterItsSamples)
{
    Bytes r = record(0x44, 40);
    // The 60 s sample expects an extra byte that is missing; its time and depth are still reported
    // before the error, and no vendor sample is.
    add_sample(r, 0x0100);
    add_sample(r, 0x0200);
    add_sample(r, 0x0300); // 60 s: its extra byte is missing
    create(r);
    Samples s;
    EXPECT_EQ(walk(s), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(s.times.size(), 3u);
    EXPECT_EQ(s.depths.size(), 3u);
    EXPECT_TRUE(s.vendor.empty());

    // An odd byte at the end is not a sample.
    r.push_back(0x11);
    // 0x11 becomes the missing extra byte, and the lone 0x01 after it is too short for a word, so
    // it is ignored.
    r.push_back(0x01);
    create(r);
    Samples t;
    EXPECT_EQ(walk(t), QV_STATUS_SUCCESS);
    EXPECT_EQ(t.times.size(), 3u);
}

TEST_F(UwatecMemomouseParser, HeaderOnlyRecordsHaveNoSamples)
{
    for (unsigned int model : {0x3Fu, 0xA4u, 0xF4u}) {
        // Bytes from 18 up to the group's header size belong to the header, and one byte past it
        // is not a whole sample.
        for (size_t size : {size_t{18}, header_of(model), header_of(model) + 1}) {
            create(record(model, size));
            Samples s;
            EXPECT_EQ(walk(s), QV_STATUS_SUCCESS) << model << " " << size;
            EXPECT_TRUE(s.order.empty());
        }
    }
}

TEST_F(UwatecMemomouseParser, SimulatedLogbookDecodesToItsSamples)
{
    for (unsigned int model : {0x1Cu, 0x3Fu, 0x44u, 0xA4u, 0xF4u, 0xFFu}) {
        for (const auto &dive : qvsim::aladin::builtin_logbook(model)) {
            // Each encoded sample must decode to its depth units times 10/64 m and its deco flag.
            // Every third sample falls on a whole minute, hence samples / 3 vendor samples, and
            // the dive time is the simulator's minutes times 60.
            const Bytes r = qvsim::aladin::encode(dive, 0x123456);
            create(r);
            Samples s;
            ASSERT_EQ(walk(s), QV_STATUS_SUCCESS) << model;
            ASSERT_EQ(s.depths.size(), dive.samples.size());
            for (size_t i = 0; i < dive.samples.size(); i++) {
                EXPECT_DOUBLE_EQ(s.depths[i], dive.samples[i].depth * 10.0 / 64.0);
                EXPECT_EQ(s.decos[i], dive.samples[i].deco ? QV_DECO_DECOSTOP : QV_DECO_NDL);
            }
            EXPECT_EQ(s.vendor.size(), dive.samples.size() / 3);
            unsigned int divetime = 0;
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
            EXPECT_EQ(divetime, qvsim::aladin::minutes_of(dive) * 60);
        }
    }
}

} // namespace
