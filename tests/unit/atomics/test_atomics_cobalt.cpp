// The Atomic Aquatics Cobalt: the USB control requests and bulk answers
// against the simulated device on a memory stream (virtual clock), and the
// parser on the simulator's dives and hand-made records.
#include <libquivelmarine/atomics_cobalt.h>
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/atomics/atomics_cobalt.h"
#include "backends/atomics/atomics_cobalt_parser.h"

#include "sim/atomics/atomics_cobalt.h"
#include "sim/atomics/atomics_cobalt_dives.h"
#include "sim/core/sim.h"

#include "dive_download.h"
#include "log_capture.h"
#include "simulated_device_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::AtomicsCobalt;
using Responder = qvsim::CobaltResponder;
namespace cobalt = qvsim::cobalt;

constexpr uint32_t SERIAL = 12345678;

std::vector<Bytes> logbook_records()
{
    std::vector<Bytes> records;
    for (const cobalt::Dive &dive : cobalt::builtin_logbook())
        records.push_back(cobalt::encode(dive));
    return records;
}

Bytes setup(uint8_t request)
{
    return {0x40, request, 0, 0, 0, 0, 0, 0};
}

class AtomicsCobaltTest : public qvtest::SimulatedDeviceTest<Sim> {
protected:
    void restart()
    {
        TearDown();
        progress.clear();
        devinfo.clear();
        logged.clear();
        SetUp();
    }

    qv_status_t start(std::vector<Bytes> dives, std::vector<Responder::FaultPlan> plans = {}, unsigned int model = 0,
                      std::vector<Bytes> simulated = {})
    {
        sim = std::make_unique<Sim>(Responder::make_version(SERIAL, 2, 0x0105, model), std::move(dives),
                                    std::move(simulated));
        for (const Responder::FaultPlan &plan : plans)
            sim->inject(plan);
        return try_open(*sim, atomics_cobalt_device_open, QV_TRANSPORT_USB,
                        QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR);
    }
};

TEST_F(AtomicsCobaltTest, OpenIdentifiesTheDeviceWithAControlRequest)
{
    ASSERT_EQ(start(logbook_records()), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_get_type(device), QV_FAMILY_ATOMICS_COBALT);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 2000);
    ASSERT_EQ(sim->setups().size(), 1u);
    EXPECT_EQ(sim->setups()[0], setup(0x01));

    unsigned char version[16] = {};
    ASSERT_EQ(atomics_cobalt_device_version(device, version, sizeof(version)), QV_STATUS_SUCCESS);
    const auto expected = Responder::make_version(SERIAL, 2, 0x0105, 0);
    EXPECT_EQ(Bytes(version, version + 14), Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(atomics_cobalt_device_version(device, version, 13), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(atomics_cobalt_device_version(nullptr, version, 14), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(atomics_cobalt_device_set_simulation(nullptr, 1), QV_STATUS_INVALIDARGS);
}

TEST_F(AtomicsCobaltTest, IdentificationFaultsFailTheOpen)
{
    struct Case {
        Responder::Fault fault;
        qv_status_t status;
        const char *message;
    };
    const Case cases[] = {
        {Responder::Fault::refuse, QV_STATUS_IO, "Failed to send the command."},
        {Responder::Fault::silence, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
        {Responder::Fault::short_answer, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
        {Responder::Fault::bad_checksum, QV_STATUS_PROTOCOL, "Unexpected answer checksum."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        restart();
        EXPECT_EQ(start(logbook_records(), {{c.fault, 0x01, 0}}), c.status);
        EXPECT_EQ(device, nullptr);
        EXPECT_TRUE(logged_message(c.message));
        EXPECT_TRUE(logged_message("Failed to identify the dive computer."));
    }
}

TEST_F(AtomicsCobaltTest, DownloadRequestsOneDiveAtATimeUntilFFFF)
{
    const std::vector<Bytes> records = logbook_records();
    ASSERT_EQ(start(records, {}, 2), QV_STATUS_SUCCESS);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const Bytes &expected = records[records.size() - 1 - i];
        EXPECT_EQ(download.dives[i], expected);
        EXPECT_EQ(download.fingerprints[i], Bytes(expected.begin() + 20, expected.begin() + 26));
    }

    // The identify, the first dive, then one "next" per further dive and
    // the one answered with FF FF.
    std::vector<Bytes> expected_setups = {setup(0x01), setup(0x09)};
    for (size_t i = 0; i < records.size(); ++i)
        expected_setups.push_back(setup(0x0A));
    EXPECT_EQ(sim->setups(), expected_setups);

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 2u);
    EXPECT_EQ(devinfo[0].firmware, 2u * 65536 + 0x0105);
    EXPECT_EQ(devinfo[0].serial, SERIAL);
    EXPECT_EQ(last_vendor().size(), 14u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().current, 0u);
    EXPECT_EQ(progress.front().maximum, 0x290002u);
    size_t total = 0;
    for (const Bytes &record : records)
        total += record.size() + 2;
    // The bytes received, then the end of the download reaches the maximum.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[progress.size() - 2].current, total + 2);
    EXPECT_EQ(progress.back().current, 0x290002u + 10 * (records.size() + 1));
    EXPECT_EQ(progress.back().maximum, 0x290002u + 10 * (records.size() + 1));
}

TEST_F(AtomicsCobaltTest, AnEmptyLogbookAnswersFFFFAtOnce)
{
    ASSERT_EQ(start({}), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    EXPECT_EQ(progress.front().maximum, 0x1D0002u);
}

TEST_F(AtomicsCobaltTest, TheFingerprintAndTheCallbackStopTheDownload)
{
    const std::vector<Bytes> records = logbook_records();
    ASSERT_EQ(start(records), QV_STATUS_SUCCESS);
    const Bytes &second = records[records.size() - 2];
    ASSERT_EQ(qv_device_set_fingerprint(device, second.data() + 20, 6), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], records.back());

    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download limited;
    limited.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &limited), QV_STATUS_SUCCESS);
    EXPECT_EQ(limited.dives.size(), 1u);
    EXPECT_EQ(qv_device_set_fingerprint(device, second.data(), 4), QV_STATUS_INVALIDARGS);
}

TEST_F(AtomicsCobaltTest, SimulationModeUsesItsOwnRequests)
{
    const std::vector<Bytes> records = logbook_records();
    ASSERT_EQ(start(records, {}, 0, {records[0]}), QV_STATUS_SUCCESS);
    ASSERT_EQ(atomics_cobalt_device_set_simulation(device, 1), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], records[0]);
    EXPECT_EQ(sim->setups(), (std::vector<Bytes>{setup(0x01), setup(0x02), setup(0x03)}));
}

TEST_F(AtomicsCobaltTest, AnswersOfExactlyOnePieceAreFollowedByAnotherRead)
{
    // Records whose answers (record and checksum) are 8191, 8192 and 8193
    // bytes long.
    std::vector<Bytes> records;
    for (size_t size : {8189u, 8190u, 8191u}) {
        cobalt::Dive dive;
        dive.mixes = {cobalt::Mix{}};
        dive.records = static_cast<unsigned int>(size - 228 - 18) / 6;
        Bytes record = cobalt::encode(dive);
        record.resize(size, 0);
        records.push_back(record);
    }
    for (const Bytes &record : records) {
        SCOPED_TRACE(record.size());
        restart();
        ASSERT_EQ(start({record}), QV_STATUS_SUCCESS);
        qv_buffer_t *buffer = qv_buffer_new(0);
        qv_event_progress_t p = {0, 100};
        ASSERT_EQ(atomics_cobalt_read_dive(device, buffer, true, &p), QV_STATUS_SUCCESS);
        EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)), record);
        EXPECT_EQ(p.current, record.size() + 2);
        EXPECT_EQ(p.maximum, std::max<size_t>(110, record.size() + 2));
        // One piece for an answer below 8192 bytes, two otherwise.
        EXPECT_EQ(progress.size(), record.size() + 2 < 8192 ? 1u : 2u);
        qv_buffer_free(buffer);
    }
}

TEST_F(AtomicsCobaltTest, DiveAnswerFaultsFailTheDownload)
{
    struct Case {
        Responder::FaultPlan plan;
        qv_status_t status;
        const char *message;
    };
    const Case cases[] = {
        {{Responder::Fault::refuse, 0x0A, 0}, QV_STATUS_IO, "Failed to send the command."},
        {{Responder::Fault::bad_checksum, 0x09, 0}, QV_STATUS_PROTOCOL, "Unexpected answer checksum."},
        {{Responder::Fault::silence, 0x0A, 1}, QV_STATUS_PROTOCOL, "Data packet is too short."},
        {{Responder::Fault::short_answer, 0x09, 0}, QV_STATUS_PROTOCOL, "Data packet is too short."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        restart();
        ASSERT_EQ(start(logbook_records(), {c.plan}), QV_STATUS_SUCCESS);
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), c.status);
        EXPECT_TRUE(logged_message(c.message));
    }

    // A dive shorter than its header.
    restart();
    ASSERT_EQ(start({Bytes(100, 0x01)}), QV_STATUS_SUCCESS);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Dive header is too small (100)."));

    // An answer longer than any memory: refused, not collected without end.
    restart();
    ASSERT_EQ(start({Bytes(ATOMICS_COBALT_MAX_ANSWER, 0x01)}), QV_STATUS_SUCCESS);
    Download overlong;
    EXPECT_EQ(qv_device_foreach(device, collect, &overlong), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Dive answer is too long."));
    EXPECT_TRUE(overlong.dives.empty());

    // A cancel before the next request (once the second dive is in: the
    // handler is also asked while an answer is awaited).
    restart();
    ASSERT_EQ(start(logbook_records()), QV_STATUS_SUCCESS);
    Download cancelled;
    cancel = [&cancelled] { return cancelled.dives.size() >= 2; };
    EXPECT_EQ(qv_device_foreach(device, collect, &cancelled), QV_STATUS_CANCELLED);
    EXPECT_EQ(cancelled.dives.size(), 2u);
    EXPECT_EQ(sim->setups().size(), 3u);
}

// ---------------------------------------------------------------------------
// Parser

struct Sample {
    qv_sample_type_t type;
    qv_sample_value_t value;
};

void on_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    static_cast<std::vector<Sample> *>(userdata)->push_back({type, *value});
}

class AtomicsCobaltParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    void create(const Bytes &data)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        samples.clear();
        ASSERT_EQ(atomics_cobalt_parser_create(&parser, context, data.data(), data.size()), QV_STATUS_SUCCESS);
    }

    qv_status_t walk() { return qv_parser_samples_foreach(parser, on_sample, &samples); }

    std::vector<Sample> of_type(qv_sample_type_t type) const
    {
        std::vector<Sample> result;
        for (const Sample &s : samples) {
            if (s.type == type)
                result.push_back(s);
        }
        return result;
    }

    qv_parser_t *parser = nullptr;
    std::vector<Sample> samples;
};

TEST_F(AtomicsCobaltParserTest, DecodesTheHeaderFields)
{
    const cobalt::Dive dive = cobalt::builtin_logbook()[2];
    create(cobalt::encode(dive));

    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2015);
    EXPECT_EQ(dt.month, 3);
    EXPECT_EQ(dt.day, 2);
    EXPECT_EQ(dt.hour, 10);
    EXPECT_EQ(dt.minute, 5);
    EXPECT_EQ(dt.second, 0);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

    unsigned int divetime = 0, count = 0;
    double value = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 16u * 60);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_NEAR(value, 4900 * 100 / (1025 * 9.80665), 1e-9);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_ATMOSPHERIC, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(value, 1.015);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_SURFACE, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_NEAR(value, (64 - 32) * 5.0 / 9.0, 1e-12);

    qv_gasmix_t mix = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(mix.oxygen, 0.21);
    EXPECT_DOUBLE_EQ(mix.helium, 0.35);
    EXPECT_DOUBLE_EQ(mix.nitrogen, 1.0 - 0.21 - 0.35);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 2, &mix), QV_STATUS_INVALIDARGS);

    qv_divemode_t mode = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_OC);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &value), QV_STATUS_UNSUPPORTED);

    // Depths follow the density.
    ASSERT_EQ(qv_parser_set_density(parser, 1000.0), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_NEAR(value, 4900 * 100 / (1000 * 9.80665), 1e-9);
    EXPECT_EQ(qv_parser_set_density(parser, 0.0), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_parser_set_density(parser, -1025.0), QV_STATUS_INVALIDARGS);
}

TEST_F(AtomicsCobaltParserTest, TanksByVolumeType)
{
    struct Case {
        uint8_t type;
        unsigned int volume, workpressure;
        qv_status_t status;
        qv_tankvolume_t kind;
        double litres, bar;
    };
    const double psi = 6894.757293168361 / 100000;
    const Case cases[] = {
        {1, 80, 3000, QV_STATUS_SUCCESS, QV_TANKVOLUME_IMPERIAL, 80 * 28.316846592 / (3000 * 6894.757293168361 / 101325),
         3000 * psi},
        {2, 100, 3442, QV_STATUS_SUCCESS, QV_TANKVOLUME_IMPERIAL,
         100 * 28.316846592 / (3442 * 6894.757293168361 / 101325), 3442 * psi},
        {3, 120, 0, QV_STATUS_SUCCESS, QV_TANKVOLUME_METRIC, 12.0, 0.0},
        {1, 80, 0, QV_STATUS_DATAFORMAT, 0, 0, 0},
        {0, 80, 3000, QV_STATUS_DATAFORMAT, 0, 0, 0},
        {4, 80, 3000, QV_STATUS_DATAFORMAT, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type));
        cobalt::Dive dive;
        dive.mixes = {cobalt::Mix{1, c.type, 32, 0, 3000, c.volume, c.workpressure, true, 1000}};
        create(cobalt::encode(dive));
        qv_tank_t tank = {};
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), c.status);
        if (c.status != QV_STATUS_SUCCESS)
            continue;
        EXPECT_EQ(tank.type, c.kind);
        EXPECT_NEAR(tank.volume, c.litres, 1e-9);
        EXPECT_NEAR(tank.workpressure, c.bar, 1e-9);
        EXPECT_NEAR(tank.beginpressure, 3000 * psi, 1e-9);
        EXPECT_NEAR(tank.endpressure, 1000 * psi, 1e-9);
        EXPECT_EQ(tank.gasmix, 0u);
        EXPECT_EQ(tank.usage, QV_USAGE_NONE);
    }
    // 80 cuft at 3000 psi: about 11.1 l.
    cobalt::Dive dive;
    dive.mixes = {cobalt::Mix{}};
    create(cobalt::encode(dive));
    qv_tank_t tank = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_SUCCESS);
    EXPECT_NEAR(tank.volume, 11.1, 0.05);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 1, &tank), QV_STATUS_INVALIDARGS);
}

TEST_F(AtomicsCobaltParserTest, DiveModes)
{
    const std::pair<uint8_t, qv_status_t> cases[] = {
        {0, QV_STATUS_SUCCESS}, {1, QV_STATUS_SUCCESS}, {2, QV_STATUS_SUCCESS}, {3, QV_STATUS_DATAFORMAT}};
    for (const auto &[byte, status] : cases) {
        cobalt::Dive dive;
        dive.divemode = byte;
        create(cobalt::encode(dive));
        qv_divemode_t mode = 99;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), status);
        if (status == QV_STATUS_SUCCESS) {
            EXPECT_EQ(mode, byte == 1 ? QV_DIVEMODE_CCR : QV_DIVEMODE_OC);
        }
    }
}

TEST_F(AtomicsCobaltParserTest, SamplesInTheirOrder)
{
    cobalt::Dive dive;
    dive.interval = 10;
    dive.atmospheric = 1000;
    dive.records = 2;
    dive.mixes = {cobalt::Mix{7, 1, 21, 0, 3000, 80, 3000, false, 700},
                  cobalt::Mix{9, 1, 32, 0, 3000, 80, 3000, true, 700}};
    dive.samples = {
        cobalt::Sample{2025, 2900, 7, 30, 68, cobalt::FLAG_ASCENT | cobalt::FLAG_CEILING | cobalt::FLAG_PO2},
        cobalt::Sample{2500, 2800, 9, 0, 66, cobalt::FLAG_DECO},
        cobalt::Sample{2400, 2700, 9, 0, 66, 0},
        cobalt::Sample{2000, 2600, 9, 5, 66, 0},
        cobalt::Sample{1500, 2500, 9, 0, 66, 0},
    };
    create(cobalt::encode(dive));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);

    // First sample: time, depth, pressure, gas mix, temperature, three
    // events, deco.
    const qv_sample_type_t first[] = {QV_SAMPLE_TIME,  QV_SAMPLE_DEPTH, QV_SAMPLE_PRESSURE,
                                      QV_SAMPLE_GASMIX, QV_SAMPLE_TEMPERATURE, QV_SAMPLE_EVENT,
                                      QV_SAMPLE_EVENT, QV_SAMPLE_EVENT, QV_SAMPLE_DECO};
    ASSERT_GE(samples.size(), std::size(first));
    for (size_t i = 0; i < std::size(first); ++i)
        EXPECT_EQ(samples[i].type, first[i]) << i;
    EXPECT_EQ(samples[0].value.time, 10000u);
    EXPECT_NEAR(samples[1].value.depth, 1025 * 100 / (1025 * 9.80665), 1e-9);
    EXPECT_EQ(samples[2].value.pressure.tank, 1u); // the primary tank
    EXPECT_NEAR(samples[2].value.pressure.value, 2900 * 6894.757293168361 / 100000, 1e-9);
    EXPECT_EQ(samples[3].value.gasmix, 0u);
    EXPECT_NEAR(samples[4].value.temperature, 20.0, 1e-12);
    EXPECT_EQ(samples[5].value.event.type, QV_SAMPLE_EVENT_ASCENT);
    EXPECT_EQ(samples[6].value.event.type, QV_SAMPLE_EVENT_CEILING);
    EXPECT_EQ(samples[7].value.event.type, QV_SAMPLE_EVENT_PO2);
    EXPECT_EQ(samples[7].value.event.time, 0u);

    const std::vector<Sample> times = of_type(QV_SAMPLE_TIME);
    ASSERT_EQ(times.size(), 5u);
    EXPECT_EQ(times.back().value.time, 50000u);

    const std::vector<Sample> mixes = of_type(QV_SAMPLE_GASMIX);
    ASSERT_EQ(mixes.size(), 2u);
    EXPECT_EQ(mixes[1].value.gasmix, 1u);

    // NDL 30 min; a deco stop starts with flag bit 1 and goes on while the
    // no-decompression time stays 0; NDL 5 clears it.
    const std::vector<Sample> deco = of_type(QV_SAMPLE_DECO);
    ASSERT_EQ(deco.size(), 5u);
    const std::pair<qv_deco_type_t, uint32_t> expected[] = {
        {QV_DECO_NDL, 1800}, {QV_DECO_DECOSTOP, 0}, {QV_DECO_DECOSTOP, 0}, {QV_DECO_NDL, 300}, {QV_DECO_NDL, 0}};
    for (size_t i = 0; i < deco.size(); ++i) {
        EXPECT_EQ(deco[i].value.deco.type, expected[i].first) << i;
        EXPECT_EQ(deco[i].value.deco.time, expected[i].second) << i;
        EXPECT_EQ(deco[i].value.deco.depth, 0.0);
        EXPECT_EQ(deco[i].value.deco.tts, 0u);
    }
}

TEST_F(AtomicsCobaltParserTest, DecodesTheSimulatorsDives)
{
    for (const cobalt::Dive &dive : cobalt::builtin_logbook()) {
        create(cobalt::encode(dive));
        ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
        EXPECT_EQ(of_type(QV_SAMPLE_TIME).size(), dive.samples.size());
        EXPECT_EQ(of_type(QV_SAMPLE_DEPTH).size(), dive.samples.size());
    }
}

TEST_F(AtomicsCobaltParserTest, RecordsItCannotDecodeAreRefused)
{
    struct Case {
        const char *name;
        Bytes data;
        const char *message; // nullptr: none
    };
    cobalt::Dive base;
    base.mixes = {cobalt::Mix{}};
    base.samples = {cobalt::Sample{}, cobalt::Sample{}};

    Bytes short_samples = cobalt::encode(base);
    short_samples.resize(short_samples.size() - 1);

    cobalt::Dive no_primary = base;
    no_primary.mixes[0].primary = false;

    cobalt::Dive unknown_mix = base;
    unknown_mix.samples[1].mix = 5;

    Bytes huge_table = cobalt::encode(base);
    huge_table[42] = 200;

    const Case cases[] = {
        {"samples beyond the record", short_samples, nullptr},
        {"no primary tank", cobalt::encode(no_primary), "Invalid primary tank index."},
        {"a mix id not in the table", cobalt::encode(unknown_mix), "Invalid gas mix index."},
        {"a gas table beyond the record", huge_table, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        create(c.data);
        logged.clear();
        EXPECT_EQ(walk(), QV_STATUS_DATAFORMAT);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged_message(c.message));
        }
    }

    // Gas fields of a table beyond the record.
    create(huge_table);
    qv_gasmix_t mix = {};
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 100, &mix), QV_STATUS_DATAFORMAT);

    // A header-only record.
    create(Bytes(227, 0));
    unsigned int divetime = 0;
    qv_datetime_t dt = {};
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(walk(), QV_STATUS_DATAFORMAT);

    // Fewer than 16 bytes after the tables: no samples.
    cobalt::Dive empty;
    empty.mixes = {cobalt::Mix{}};
    Bytes none = cobalt::encode(empty);
    none.resize(none.size() + 15, 0);
    create(none);
    EXPECT_EQ(walk(), QV_STATUS_SUCCESS);
    EXPECT_TRUE(samples.empty());
}

} // namespace
