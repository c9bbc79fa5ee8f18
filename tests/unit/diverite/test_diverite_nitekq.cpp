// The Dive Rite NiTek Q: the block protocol against the simulated device on
// the virtual clock, the cut of the memory image into dives, and the
// typed-record parser on the simulator's dives and on hand-made records.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "core/device-private.h"
#include "backends/diverite/diverite_nitekq.h"
#include "backends/diverite/diverite_nitekq_parser.h"

#include "sim/core/sim.h"
#include "sim/diverite/diverite_nitekq.h"
#include "sim/diverite/diverite_nitekq_dives.h"

#include "dive_download.h"
#include "log_capture.h"
#include "simulated_device_test.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using Sim = qvsim::DiveriteNitekQ;
namespace nitekq = qvsim::nitekq;

// Serial number baked into the simulator's version block; the dump test expects the device-info
// event to report it back unchanged.
constexpr uint32_t SERIAL = 0x00012F4Du;

// Encodes every built-in simulator dive into its stored record form, keeping the logbook order;
// the download tests treat the last record as the newest dive.
std::vector<Bytes> logbook_records()
{
    std::vector<Bytes> records;
    for (const nitekq::Dive &dive : nitekq::builtin_logbook())
        records.push_back(nitekq::encode(dive));
    return records;
}

class DiveriteNitekqTest : public qvtest::SimulatedDeviceTest<Sim> {
protected:
    // Gives every test a fresh simulator holding the given image, injects the fault plans before
    // the open so they can hit the handshake too, and returns the open status instead of asserting
    // on it, so failure cases can check it.
    qv_status_t start(Bytes image, std::vector<Sim::FaultPlan> plans = {})
    {
        sim = std::make_unique<Sim>(std::move(image), Sim::make_version(SERIAL));
        sim->set_strict(true);
        for (const Sim::FaultPlan &plan : plans)
            sim->inject(plan);
        return try_open(*sim, diverite_nitekq_device_open, QV_TRANSPORT_SERIAL,
                        QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR);
    }
};

// Checks the serial line the open sets up (9600 baud, 8 data bits, no parity, one stop bit, no
// flow control, 1000 ms timeout) and that the open issues exactly one 'H' command.
TEST_F(DiveriteNitekqTest, OpenConfiguresTheLineAndHandshakes)
{
    ASSERT_EQ(start(Sim::build_image(logbook_records())), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_get_type(device), QV_FAMILY_DIVERITE_NITEKQ);
    const qvsim::LineSettings settings = qvsim_memstream_link(stream)->settings();
    EXPECT_EQ(settings.baudrate, 9600u);
    EXPECT_EQ(settings.databits, 8u);
    EXPECT_EQ(settings.parity, QV_PARITY_NONE);
    EXPECT_EQ(settings.stopbits, QV_STOPBITS_ONE);
    EXPECT_EQ(settings.flowcontrol, QV_FLOWCONTROL_NONE);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 1000);
    EXPECT_EQ(sim->command_count('H'), 1u);

    // Closing the device disconnects it.
    EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    // The handle is no longer valid after the close, so it is cleared before the test ends.
    device = nullptr;
    EXPECT_TRUE(sim->disconnected());
}

TEST_F(DiveriteNitekqTest, ASilentHandshakeFailsTheOpen)
{
    // A silent answer to 'H' makes the open return a timeout with no device, and both the
    // low-level receive message and the handshake message are logged.
    EXPECT_EQ(start(Sim::build_image(logbook_records()), {{Sim::Fault::silence, 'H', 0}}), QV_STATUS_TIMEOUT);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(logged_message("Failed to receive the answer."));
    EXPECT_TRUE(logged_message("Failed to handshake."));
}

// The dumped buffer must match the image byte for byte: a 256-byte header area plus 128 memory
// blocks of 256 bytes, which gives the 33024 bytes that the last progress event reports as current
// and as maximum.
TEST_F(DiveriteNitekqTest, DumpReadsTheHeaderBlockAndAllMemoryBlocks)
{
    const Bytes image = Sim::build_image(logbook_records());
    ASSERT_EQ(start(image), QV_STATUS_SUCCESS);

    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)), image);
    qv_buffer_free(buffer);

    EXPECT_EQ(sim->command_count('U'), 1u);
    EXPECT_EQ(sim->command_count('R'), 1u);
    EXPECT_EQ(sim->blocks_sent(), 128u);
    ASSERT_EQ(progress.size(), 130u);
    EXPECT_EQ(progress.front().current, 0u);
    EXPECT_EQ(progress.back().current, 33024u);
    EXPECT_EQ(progress.back().maximum, 33024u);
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].serial, SERIAL);
    EXPECT_EQ(devinfo[0].model, 0u);
    const auto version = Sim::make_version(SERIAL);
    // The vendor event carries the raw version bytes that the simulator was built with.
    EXPECT_EQ(last_vendor(), Bytes(version.begin(), version.end()));
}

// Runs the same download three times: ring placement at 0, at 5000, and at an offset near RING_END
// that forces the third dive across the end of the ring.
TEST_F(DiveriteNitekqTest, DownloadDeliversTheDivesNewestFirst)
{
    const std::vector<Bytes> records = logbook_records();
    // From the ring's start, and placed so that the third dive wraps.
    const unsigned int wrapping =
        Sim::RING_END - static_cast<unsigned int>(records[0].size() + records[1].size() + 40 - 12);
    for (unsigned int begin : {0u, 5000u, wrapping}) {
        SCOPED_TRACE(begin);
        // Resets the fixture by hand so each placement starts with a new simulator, a new log and
        // empty event lists.
        TearDown();
        device = nullptr;
        stream = nullptr;
        SetUp();
        ASSERT_EQ(start(Sim::build_image(records, begin)), QV_STATUS_SUCCESS);

        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        ASSERT_EQ(download.dives.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            // Dives come out newest first, so delivery index i matches record size-1-i; each
            // fingerprint must be the first six bytes of its dive.
            EXPECT_EQ(download.dives[i], records[records.size() - 1 - i]);
            EXPECT_EQ(download.fingerprints[i], Bytes(download.dives[i].begin(), download.dives[i].begin() + 6));
        }
    }
}

// The fingerprint is the six leading bytes of the second-newest record, so the download stops on
// reaching it and delivers only the newest dive.
TEST_F(DiveriteNitekqTest, TheFingerprintAndTheCallbackStopTheDownload)
{
    const std::vector<Bytes> records = logbook_records();
    ASSERT_EQ(start(Sim::build_image(records)), QV_STATUS_SUCCESS);

    const Bytes &second = records[records.size() - 2];
    ASSERT_EQ(qv_device_set_fingerprint(device, second.data(), 6), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], records.back());

    // A null pointer with length zero clears the fingerprint, after which only the callback's
    // stop_after limit ends the walk, and it still returns success.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download limited;
    limited.stop_after = 2;
    ASSERT_EQ(qv_device_foreach(device, collect, &limited), QV_STATUS_SUCCESS);
    EXPECT_EQ(limited.dives.size(), 2u);

    // A fingerprint of five bytes is refused; the length check fails before anything is stored.
    EXPECT_EQ(qv_device_set_fingerprint(device, second.data(), 5), QV_STATUS_INVALIDARGS);
}

// Each plan makes the simulator misbehave on one command after the open has succeeded; every case
// has to surface as a timeout with the receive message logged and no dive delivered.
TEST_F(DiveriteNitekqTest, ProtocolFaultsFailTheDownload)
{
    struct Case {
        Sim::FaultPlan plan;
        qv_status_t status;
        const char *message;
    };
    const Case cases[] = {
        {{Sim::Fault::silence, 'U', 0}, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
        {{Sim::Fault::silence, 'B', 70}, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
        {{Sim::Fault::truncated, 'B', 3}, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
    };
    // The fixture is rebuilt for every case so that faults and log messages from one case cannot
    // leak into the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        device = nullptr;
        stream = nullptr;
        SetUp();
        ASSERT_EQ(start(Sim::build_image(logbook_records()), {c.plan}), QV_STATUS_SUCCESS);
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), c.status);
        EXPECT_TRUE(download.dives.empty());
        EXPECT_TRUE(logged_message(c.message));
    }
}

TEST_F(DiveriteNitekqTest, ACancelStopsTheTransfer)
{
    ASSERT_EQ(start(Sim::build_image(logbook_records())), QV_STATUS_SUCCESS);
    // The cancel hook turns true once ten blocks have been sent, and the simulator must have sent
    // exactly ten, so the cancel is checked before each new block is requested.
    cancel = [this] { return sim->blocks_sent() >= 10; };
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_EQ(sim->blocks_sent(), 10u);
    EXPECT_TRUE(download.dives.empty());
}

// Images written by hand: the logbook and pointers in the header area.
struct Image {
    // Zero-filled image of the full dump size; the tests write only the identity bytes, pointers
    // and marker bytes they need.
    Bytes data = Bytes(DIVERITE_NITEKQ_IMAGE_SIZE, 0);
    // Fills logbook slot i with six consecutive identity bytes id..id+5 and stores the slot's
    // profile start pointer in the i-th two-byte pointer entry.
    void slot(unsigned int i, uint8_t id, unsigned int start)
    {
        for (unsigned int k = 0; k < 6; ++k)
            data[DIVERITE_NITEKQ_LOGBOOK + 6 * i + k] = static_cast<uint8_t>(id + k);
        pointer(DIVERITE_NITEKQ_POINTERS + 2 * i, start);
    }
    // Stores a 16-bit value high byte first, for example 1500 = 0x05DC becomes 05 DC.
    void pointer(unsigned int offset, unsigned int value)
    {
        data[offset] = static_cast<uint8_t>(value >> 8);
        data[offset + 1] = static_cast<uint8_t>(value);
    }
    // Ring addresses are offset by the 256-byte header area at the front of the image.
    uint8_t &memory(unsigned int address) { return data[256 + address]; }
};

// The profile starts at 32000, above the end pointer 1500, so extraction takes 32000..32767 (768
// bytes) and then continues at ring address 1000 up to 1499 (500 bytes). The marker bytes pin both
// joins behind the six identity bytes.
TEST(DiveriteNitekqExtract, AProfileAboveTheEndWrapsAroundTheRing)
{
    Image image;
    image.slot(0, 0x10, 32000);
    image.pointer(DIVERITE_NITEKQ_EOP, 1500);
    image.memory(32000) = 0xA1;
    image.memory(32767) = 0xA2;
    image.memory(1000) = 0xA3;
    image.memory(1499) = 0xA4;

    Download download;
    ASSERT_EQ(diverite_nitekq_extract_dives(nullptr, image.data.data(), image.data.size(), collect, &download),
              QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    const Bytes &dive = download.dives[0];
    ASSERT_EQ(dive.size(), 6u + 768u + 500u);
    EXPECT_EQ(dive[0], 0x10);
    EXPECT_EQ(dive[6], 0xA1);
    EXPECT_EQ(dive[6 + 767], 0xA2);
    EXPECT_EQ(dive[6 + 768], 0xA3);
    EXPECT_EQ(dive.back(), 0xA4);
}

// Slot 0 is the newest dive and ends at the end pointer; each older slot ends where the next newer
// slot starts. Each dive is therefore 100 profile bytes plus six identity bytes, for example slot
// 1 covers 1200..1299.
TEST(DiveriteNitekqExtract, AnEmptySlotEndsTheLogbook)
{
    Image image;
    image.slot(0, 0x40, 1300);
    image.slot(1, 0x30, 1200);
    image.slot(2, 0x20, 1100);
    // Slot 3 is never written, so the walk stops there and slot 4 is never delivered.
    image.slot(4, 0x50, 1000); // behind the empty slot 3: never reached
    image.pointer(DIVERITE_NITEKQ_EOP, 1400);

    Download download;
    ASSERT_EQ(diverite_nitekq_extract_dives(nullptr, image.data.data(), image.data.size(), collect, &download),
              QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 3u);
    for (const Bytes &dive : download.dives)
        EXPECT_EQ(dive.size(), 106u);
    // Dives are delivered in slot order, so the third one comes from slot 2.
    EXPECT_EQ(download.dives[2][0], 0x20);
}

// A real device is opened here only so that the extraction has a context to log through; the
// earlier extraction tests pass a null device.
TEST(DiveriteNitekqExtract, InvalidPointersAndShortImagesAreRefused)
{
    std::vector<qvtest::Logged> logged;
    qv_context_t *context = nullptr;
    ASSERT_EQ(qv_context_new(&context), QV_STATUS_SUCCESS);
    qv_context_set_logfunc(context, qvtest::capture_log, &logged);

    qvsim::Clock clock;
    Sim sim(Sim::build_image(logbook_records()), Sim::make_version(SERIAL));
    qv_iostream_t *stream = nullptr;
    ASSERT_EQ(qvsim_memstream_open(&stream, context, sim, clock), QV_STATUS_SUCCESS);
    qv_device_t *device = nullptr;
    ASSERT_EQ(diverite_nitekq_device_open(&device, context, stream), QV_STATUS_SUCCESS);

    struct Case {
        unsigned int eop, start;
        const char *message;
    };
    // An end pointer of 999 is below the ring, 0x8000 is past its last address, and a start of
    // 0xFFFF is out of range; the message prints the offending pointer as four lowercase hex
    // digits.
    const Case cases[] = {
        {999, 1000, "Invalid ringbuffer pointer detected (0x03e7)."},
        {0x8000, 1000, "Invalid ringbuffer pointer detected (0x8000)."},
        {2000, 0xFFFF, "Invalid ringbuffer pointer detected (0xffff)."},
    };
    for (const Case &c : cases) {
        Image image;
        image.slot(0, 1, c.start);
        image.pointer(DIVERITE_NITEKQ_EOP, c.eop);
        logged.clear();
        Download download;
        EXPECT_EQ(diverite_nitekq_extract_dives(device, image.data.data(), image.data.size(), collect, &download),
                  QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(download.dives.empty());
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back().message, c.message);
    }

    Image image;
    // An image one byte short is refused. The userdata is null, so this relies on the size check
    // failing before any dive reaches collect.
    EXPECT_EQ(diverite_nitekq_extract_dives(device, image.data.data(), image.data.size() - 1, collect, nullptr),
              QV_STATUS_DATAFORMAT);

    // Teardown in reverse order of creation: device, then stream, then context.
    qv_device_close(device);
    qv_iostream_close(stream);
    qv_context_free(context);
}

// ---------------------------------------------------------------------------
// Parser

struct Sample {
    qv_sample_type_t type;
    qv_sample_value_t value;
};

void on_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    // Copies the sample value into the vector passed as userdata.
    static_cast<std::vector<Sample> *>(userdata)->push_back({type, *value});
}

class DiveriteNitekqParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        // Destroys whichever parser the last create left behind.
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    void create(const Bytes &data)
    {
        // Replaces any earlier parser and clears its samples, so that one test can parse several
        // records in turn.
        qv_parser_destroy(parser);
        parser = nullptr;
        samples.clear();
        ASSERT_EQ(diverite_nitekq_parser_create(&parser, context, data.data(), data.size()), QV_STATUS_SUCCESS);
    }

    qv_status_t walk() { return qv_parser_samples_foreach(parser, on_sample, &samples); }

    qv_parser_t *parser = nullptr;
    std::vector<Sample> samples;
};

// Identity, settings (metric or not, interval) and the records given.
Bytes record(std::initializer_list<uint8_t> records, bool metric = true, uint8_t interval = 10)
{
    // Six identity bytes read back as the dive's date and time, then a 27-byte settings record
    // whose first two bytes are FF 01, with byte 16 set to 0x04 for metric and byte 17 holding the
    // interval; sample records follow from byte 33 on.
    Bytes data = {15, 6, 14, 9, 32, 5};
    Bytes settings(27, 0);
    settings[0] = 0xFF;
    settings[1] = 0x01;
    settings[16] = metric ? 0x04 : 0x00;
    settings[17] = interval;
    data.insert(data.end(), settings.begin(), settings.end());
    data.insert(data.end(), records);
    return data;
}

TEST_F(DiveriteNitekqParserTest, DecodesTheSimulatorsDives)
{
    for (const nitekq::Dive &dive : nitekq::builtin_logbook()) {
        create(nitekq::encode(dive));

        qv_datetime_t dt = {};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, dive.year);
        EXPECT_EQ(dt.month, dive.month);
        EXPECT_EQ(dt.day, dive.day);
        EXPECT_EQ(dt.hour, dive.hour);
        EXPECT_EQ(dt.minute, dive.minute);
        EXPECT_EQ(dt.second, dive.second);
        EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

        unsigned int nsamples = 0, maxraw = 0, ngas = 0;
        bool cc = false;
        std::vector<std::pair<unsigned int, unsigned int>> mixes;
        // Works out the expected values from the simulator's own profile: sample count, largest
        // raw depth, whether any closed-circuit step occurs, and the distinct (oxygen, helium)
        // pairs in order of first use.
        for (const nitekq::Step &step : dive.profile) {
            if (step.kind == nitekq::Step::Kind::sample) {
                nsamples++;
                maxraw = std::max(maxraw, step.a);
            } else if (step.kind == nitekq::Step::Kind::closed_circuit) {
                cc = true;
            } else if (step.kind == nitekq::Step::Kind::gas) {
                if (std::find(mixes.begin(), mixes.end(), std::make_pair(step.a, step.b)) == mixes.end())
                    mixes.emplace_back(step.a, step.b);
            }
        }
        ngas = static_cast<unsigned int>(mixes.size());

        unsigned int divetime = 0, count = 0;
        double maxdepth = 0;
        qv_divemode_t mode = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        // Dive time is the sample count times the interval, for example 30 samples at 10 s give
        // 300.
        EXPECT_EQ(divetime, nsamples * dive.interval);
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
        // Raw depth is in tenths of a metre, or tenths of a foot for non-metric dives, which are
        // converted with 0.3048.
        EXPECT_NEAR(maxdepth, dive.metric ? maxraw / 10.0 : maxraw * 0.3048 / 10.0, 1e-9);
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
        EXPECT_EQ(count, ngas);
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
        EXPECT_EQ(mode, cc ? QV_DIVEMODE_CCR : QV_DIVEMODE_OC);
        for (unsigned int i = 0; i < ngas; ++i) {
            qv_gasmix_t mix = {};
            ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, i, &mix), QV_STATUS_SUCCESS);
            EXPECT_DOUBLE_EQ(mix.oxygen, mixes[i].first / 100.0);
            EXPECT_DOUBLE_EQ(mix.helium, mixes[i].second / 100.0);
            EXPECT_DOUBLE_EQ(mix.nitrogen, 1.0 - mix.oxygen - mix.helium);
        }
        qv_gasmix_t mix = {};
        // Gas mix indices run from 0 to count-1, so index ngas is refused; tank data is not
        // supported at all.
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, ngas, &mix), QV_STATUS_INVALIDARGS);
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &count), QV_STATUS_UNSUPPORTED);

        ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
        unsigned int times = 0, ppo2 = 0, switches = 0;
        for (const Sample &s : samples) {
            times += s.type == QV_SAMPLE_TIME;
            ppo2 += s.type == QV_SAMPLE_PPO2;
            switches += s.type == QV_SAMPLE_GASMIX;
        }
        EXPECT_EQ(times, nsamples);
        EXPECT_EQ(ppo2, cc ? nsamples : 0u);
        // There is at least one switch per distinct mix, and more when a mix is reused.
        EXPECT_GE(switches, ngas);
        // In closed circuit the ppO2 follows the depth of each sample, so it is the last value
        // reported.
        EXPECT_EQ(samples.back().type, cc ? QV_SAMPLE_PPO2 : QV_SAMPLE_DEPTH);
    }
}

TEST_F(DiveriteNitekqParserTest, SamplesCarryTimeMixDepthAndPpo2)
{
    // FF 04 carries a mix; FF 02 selects two-byte depth samples, so 00 64 = 100 gives 10.0 m; FF
    // 03 selects three-byte samples, so 00 C8 = 200 gives 20.0 m and 120 gives ppO2 1.2. Times
    // step by the 10 s interval in milliseconds.
    create(record({0xFF, 0x04, 0, 0, 0, 32, 0, 0xFF, 0x02, 0x00, 0x64, 0xFF, 0x03, 0x00, 0xC8, 120}));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    ASSERT_EQ(samples.size(), 6u);
    EXPECT_EQ(samples[0].type, QV_SAMPLE_TIME);
    EXPECT_EQ(samples[0].value.time, 10000u);
    EXPECT_EQ(samples[1].type, QV_SAMPLE_GASMIX);
    // The mix switch is reported after the time of the sample that follows it and before that
    // sample's depth.
    EXPECT_EQ(samples[1].value.gasmix, 0u);
    EXPECT_EQ(samples[2].type, QV_SAMPLE_DEPTH);
    EXPECT_DOUBLE_EQ(samples[2].value.depth, 10.0);
    EXPECT_EQ(samples[3].type, QV_SAMPLE_TIME);
    EXPECT_EQ(samples[3].value.time, 20000u);
    EXPECT_EQ(samples[4].type, QV_SAMPLE_DEPTH);
    EXPECT_DOUBLE_EQ(samples[4].value.depth, 20.0);
    EXPECT_EQ(samples[5].type, QV_SAMPLE_PPO2);
    EXPECT_EQ(samples[5].value.ppo2.sensor, QV_SENSOR_NONE);
    EXPECT_DOUBLE_EQ(samples[5].value.ppo2.value, 1.2);

    qv_divemode_t mode = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    // A single FF 03 record is enough to make the dive closed circuit.
    EXPECT_EQ(mode, QV_DIVEMODE_CCR);
}

TEST_F(DiveriteNitekqParserTest, DepthsInFeet)
{
    // With the metric flag off, 100 raw means 10 ft, which is 3.048 m, for the sample and for the
    // maximum depth alike.
    create(record({0xFF, 0x02, 0x00, 0x64}, false));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_NEAR(samples[1].value.depth, 3.048, 1e-12);
    double maxdepth = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
    EXPECT_NEAR(maxdepth, 3.048, 1e-12);
}

TEST_F(DiveriteNitekqParserTest, RecordsItCannotDecodeAreRefused)
{
    struct Case {
        const char *name;
        Bytes data;
        const char *message; // nullptr: no message
    };
    // Eight records with distinct mixes, since byte 3 varies as 20+i; the eighth distinct mix is
    // the one that gets refused.
    Bytes seven_mixes;
    for (uint8_t i = 0; i < 8; ++i)
        seven_mixes.insert(seven_mixes.end(), {0xFF, 0x04, 0, 0, 0, static_cast<uint8_t>(20 + i), 0});
    Bytes eight = record({});
    eight.insert(eight.end(), seven_mixes.begin(), seven_mixes.end());

    // A gas record also resets the sample type, so data that follows it without a fresh FF 02 or
    // FF 03 is read as type 04 and refused. The short cases cut a record before its last byte and
    // check only the status.
    const Case cases[] = {
        {"sample before a sample type", record({0x00, 0x64}), "Invalid sample type 00."},
        {"sample after a gas switch", record({0xFF, 0x02, 0xFF, 0x04, 0, 0, 0, 32, 0, 0x00, 0x64}),
         "Invalid sample type 04."},
        {"no interval", record({0xFF, 0x02, 0x00, 0x64}, true, 0), "No sample interval present."},
        {"unknown record", record({0xFF, 0x07}), "Unknown type 07"},
        {"eight mixes", eight, "Maximum number of gas mixes reached."},
        {"short settings", Bytes{15, 6, 14, 9, 32, 5, 0xFF, 0x01, 0, 0}, nullptr},
        {"short gas switch", record({0xFF, 0x04, 0, 0, 0, 32}), nullptr},
        {"short closed-circuit sample", record({0xFF, 0x03, 0x00, 0x64}), nullptr},
        {"no identity", Bytes{15, 6, 14, 9, 32}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        create(c.data);
        // The log is cleared after create, so only messages produced by the sample walk are
        // checked.
        logged.clear();
        EXPECT_EQ(walk(), QV_STATUS_DATAFORMAT);
        unsigned int divetime = 0;
        // Reading a field goes through the same record decoding as the walk, so it fails with the
        // same status.
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged_message(c.message));
        }
    }

    // Fewer than six identity bytes also make the date unreadable.
    create(Bytes{15, 6, 14, 9, 32});
    qv_datetime_t dt = {};
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
}

TEST_F(DiveriteNitekqParserTest, ARepeatedMixKeepsItsIndex)
{
    // Mixes with 32, then 50, then 32 again in the same byte: the third switch reuses index 0 and
    // no third entry is added.
    create(record({0xFF, 0x04, 0, 0, 0, 32, 0, 0xFF, 0x02, 0x00, 0x10, 0xFF, 0x04, 0, 0, 0, 50, 0, 0xFF, 0x02,
                   0x00, 0x10, 0xFF, 0x04, 0, 0, 0, 32, 0, 0xFF, 0x02, 0x00, 0x10}));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    std::vector<unsigned int> switches;
    for (const Sample &s : samples) {
        if (s.type == QV_SAMPLE_GASMIX)
            switches.push_back(s.value.gasmix);
    }
    EXPECT_EQ(switches, (std::vector<unsigned int>{0, 1, 0}));
    unsigned int count = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
}

} // namespace
