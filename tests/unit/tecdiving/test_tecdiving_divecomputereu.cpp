// The Tecdiving DiveComputer.eu backend and parser against the simulated
// device on the virtual clock: the packets and their CRC, the wait for the
// start byte, the logbook and the fingerprint, each dive's header and
// sample packets, the protocol faults, and the decoding of the records.
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/tecdiving/tecdiving_divecomputereu.h"
#include "backends/tecdiving/tecdiving_divecomputereu_parser.h"

#include "sim/core/bytes.h"
#include "sim/core/sim.h"
#include "sim/tecdiving/tecdiving_divecomputereu.h"
#include "sim/tecdiving/tecdiving_divecomputereu_dives.h"

#include "dive_download.h"
#include "log_capture.h"
#include "simulated_device_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::TecdivingDivecomputereu;
namespace dc = qvsim::divecomputereu;

std::vector<Bytes> logbook_records()
{
    std::vector<Bytes> records;
    for (const dc::Dive &dive : dc::builtin_logbook())
        records.push_back(dc::encode(dive));
    return records;
}

class DivecomputereuTest : public qvtest::SimulatedDeviceTest<Sim> {
protected:
    void start(std::vector<Bytes> dives, std::function<void(Sim &)> prepare = nullptr)
    {
        auto simulated = std::make_unique<Sim>(std::move(dives));
        if (prepare)
            prepare(*simulated);
        open_tapped(std::move(simulated), tecdiving_divecomputereu_device_open, QV_TRANSPORT_SERIAL,
                    QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR);
    }

    // The download delivered the newest count records, newest first.
    static void expect_newest(const Download &download, const std::vector<Bytes> &records, size_t count)
    {
        ASSERT_EQ(download.dives.size(), count);
        for (size_t i = 0; i < count; ++i) {
            const Bytes &expected = records[records.size() - 1 - i];
            EXPECT_EQ(download.dives[i], expected);
            EXPECT_EQ(download.fingerprints[i], Bytes(expected.begin(), expected.begin() + 7));
        }
    }
};

TEST_F(DivecomputereuTest, OpenInitialisesAndCloseSendsTheExitPacket)
{
    qv_context_set_loglevel(context, QV_LOGLEVEL_DEBUG);
    start({});
    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->settings().baudrate, 115200u);
    EXPECT_EQ(link->settings().parity, QV_PARITY_NONE);
    EXPECT_EQ(link->settings().stopbits, QV_STOPBITS_ONE);
    EXPECT_EQ(link->settings().flowcontrol, QV_FLOWCONTROL_NONE);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 1000);
    // The initialise packet; CRC-16/XMODEM of 00 00 00 00 00 53 is 0x6A96.
    EXPECT_EQ(tap->written, (Bytes{0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x53, 0x6A, 0x96, 0x00, 0x00}));
    // The device information is dumped at DEBUG.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const auto &l) {
        return l.level == QV_LOGLEVEL_DEBUG && l.message.rfind("Version", 0) == 0;
    }));
    EXPECT_EQ(tecdiving_divecomputereu_device_open(nullptr, context, stream), QV_STATUS_INVALIDARGS);

    tap->written.clear();
    EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    device = nullptr;
    // The exit packet is 11 bytes; the CRC of 00 00 00 00 00 59 is 0xCBDC.
    EXPECT_EQ(tap->written, (Bytes{0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x59, 0xCB, 0xDC, 0x00, 0x00}));
}

TEST_F(DivecomputereuTest, DownloadsEveryDiveNewestFirst)
{
    const std::vector<Bytes> records = logbook_records();
    start(records);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_newest(download, records, records.size());
    EXPECT_EQ(sim->requested(), (std::vector<unsigned int>{1, 2, 3}));
    EXPECT_EQ(sim->commands(), (Bytes{'S', 'W', 'X', 'X', 'X'}));
    // The dive request carries its number big-endian: 7E 00, length 2, 'X', 00 01.
    const Bytes first_dive = {0x7E, 0x00, 0x02, 0x00, 0x00, 0x00, 0x58, 0x00, 0x01, 0x87, 0xAD, 0x00, 0x00};
    EXPECT_NE(std::search(tap->written.begin(), tap->written.end(), first_dive.begin(), first_dive.end()),
              tap->written.end());

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 0u);
    EXPECT_EQ(devinfo[0].firmware, 0u);
    EXPECT_EQ(devinfo[0].serial, Sim::DEFAULT_SERIAL);
    EXPECT_EQ(last_vendor(), sim->info());

    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[0].current, 0u);
    EXPECT_EQ(progress[0].maximum, 0xFFFFFFFFu);
    EXPECT_EQ(progress[1].current, 1000u);
    EXPECT_EQ(progress[1].maximum, 4000u);
    // The first dive's header: 1000 + 100 * 1000 / size.
    EXPECT_EQ(progress[2].current, 1000u + 100000u / records.back().size());
    EXPECT_EQ(progress.back().current, 4000u);
    for (size_t i = 2; i < progress.size(); ++i)
        EXPECT_GE(progress[i].current, progress[i - 1].current);
}

TEST_F(DivecomputereuTest, FingerprintStopsAtTheFirstKnownEntry)
{
    const std::vector<Bytes> records = logbook_records();
    start(records);
    const Bytes second(records[1].begin(), records[1].begin() + 7);
    ASSERT_EQ(qv_device_set_fingerprint(device, second.data(), 7), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_newest(download, records, 1);
    EXPECT_EQ(progress.back().maximum, 2000u);

    // The newest dive known: nothing is asked for.
    const Bytes newest(records[2].begin(), records[2].begin() + 7);
    ASSERT_EQ(qv_device_set_fingerprint(device, newest.data(), 7), QV_STATUS_SUCCESS);
    Download none;
    progress.clear();
    ASSERT_EQ(qv_device_foreach(device, collect, &none), QV_STATUS_SUCCESS);
    EXPECT_TRUE(none.dives.empty());
    EXPECT_EQ(sim->requested().size(), 1u);
    EXPECT_EQ(progress.back().current, 1000u);
    EXPECT_EQ(progress.back().maximum, 1000u);

    // Cleared: everything again; a stop from the callback ends with success.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download first;
    first.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &first), QV_STATUS_SUCCESS);
    expect_newest(first, records, 1);

    const unsigned char six[6] = {};
    const unsigned char eight[8] = {};
    EXPECT_EQ(qv_device_set_fingerprint(device, six, sizeof(six)), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_set_fingerprint(device, eight, sizeof(eight)), QV_STATUS_INVALIDARGS);
}

TEST_F(DivecomputereuTest, LongDiveComesInSamplePacketsOf8000Bytes)
{
    dc::Dive dive = dc::builtin_logbook()[0];
    while (dive.samples.size() < 2100) // 16800 sample bytes: 8000, 8000, 800
        dive.samples.push_back(dive.samples[dive.samples.size() % 60]);
    const Bytes record = dc::encode(dive);
    start({record});
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], record);
    // Header, then one report per sample packet.
    ASSERT_EQ(progress.size(), 2u + 1 + 3);
    EXPECT_EQ(progress[3].current, 1000u + 8100u * 1000 / record.size());
    EXPECT_EQ(progress[4].current, 1000u + 16100u * 1000 / record.size());
    EXPECT_EQ(progress[5].current, 2000u);
}

TEST_F(DivecomputereuTest, EmptyLogbook)
{
    start({});
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    EXPECT_EQ(progress.back().current, 1000u);
    EXPECT_EQ(progress.back().maximum, 1000u);
}

TEST_F(DivecomputereuTest, LogbookLengthMustMatchItsCount)
{
    const std::vector<Bytes> records = logbook_records();
    // Two entries in 16 bytes: the two newest dives.
    Bytes logbook = {0x00, 0x02};
    for (size_t i : {2u, 1u})
        logbook.insert(logbook.end(), records[i].begin(), records[i].begin() + 7);
    ASSERT_EQ(logbook.size(), 16u);

    const struct {
        Bytes payload;
        qv_status_t expected;
        size_t dives;
    } cases[] = {
        {logbook, QV_STATUS_SUCCESS, 2},
        {[&] { Bytes b = logbook; b.push_back(0); return b; }(), QV_STATUS_DATAFORMAT, 0},
        {Bytes(logbook.begin(), logbook.end() - 1), QV_STATUS_DATAFORMAT, 0},
        {Bytes{0x00}, QV_STATUS_DATAFORMAT, 0},
        {Bytes{}, QV_STATUS_DATAFORMAT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload.size());
        TearDown();
        device = nullptr;
        stream = nullptr;
        start(records, [&](Sim &s) { s.set_logbook(c.payload); });
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), c.expected);
        EXPECT_EQ(download.dives.size(), c.dives);
    }
}

struct FaultCase {
    const char *name;
    Sim::Fault fault;
    uint8_t command;
    unsigned int occurrence;
    qv_status_t expected;
    size_t dives;         // delivered before the failure
    const char *message;  // logged, or nullptr
    const char *context;  // the operation's own message, or nullptr
};

class DivecomputereuFault : public DivecomputereuTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DivecomputereuFault, FailsTheDownloadWithItsStatus)
{
    const FaultCase &c = GetParam();
    const std::vector<Bytes> records = logbook_records();
    start(records);
    sim->inject({c.fault, c.command, c.occurrence});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), c.expected);
    if (c.message != nullptr) {
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message)) << c.message;
    }
    if (c.context != nullptr) {
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.context)) << c.context;
    }
    expect_newest(download, records, c.dives);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DivecomputereuFault,
    ::testing::Values(
        FaultCase{"NoiseIsDropped", Sim::Fault::noise, 'X', 0, QV_STATUS_SUCCESS, 3, nullptr, nullptr},
        FaultCase{"HeaderCrc", Sim::Fault::bad_crc, 'X', 0, QV_STATUS_PROTOCOL, 0, "Unexpected packet checksum.",
                  "Failed to receive the dive header."},
        FaultCase{"SecondDiveCrcKeepsTheFirst", Sim::Fault::bad_crc, 'X', 1, QV_STATUS_PROTOCOL, 1,
                  "Unexpected packet checksum.", "Failed to receive the dive header."},
        FaultCase{"LogbookCrc", Sim::Fault::bad_crc, 'W', 0, QV_STATUS_PROTOCOL, 0, "Unexpected packet checksum.",
                  "Failed to receive the logbook."},
        FaultCase{"SilentLogbook", Sim::Fault::silence, 'W', 0, QV_STATUS_TIMEOUT, 0, nullptr,
                  "Failed to receive the logbook."},
        FaultCase{"SilentDive", Sim::Fault::silence, 'X', 2, QV_STATUS_TIMEOUT, 2, nullptr,
                  "Failed to receive the dive header."},
        FaultCase{"WrongCommand", Sim::Fault::wrong_command, 'X', 0, QV_STATUS_PROTOCOL, 0,
                  "Unexpected command byte (50).", "Failed to receive the dive header."},
        FaultCase{"ShortHeader", Sim::Fault::short_packet, 'X', 0, QV_STATUS_PROTOCOL, 0,
                  "Unexpected packet length (99).", "Failed to receive the dive header."},
        FaultCase{"EntryDiffersFromHeader", Sim::Fault::wrong_entry, 'W', 0, QV_STATUS_DATAFORMAT, 0,
                  "Dive header doesn't match logbook entry.", nullptr}),
    [](const ::testing::TestParamInfo<FaultCase> &tested) { return std::string(tested.param.name); });

TEST_F(DivecomputereuTest, StartByteWaitGivesUpAfterFifteenTimeouts)
{
    start(logbook_records());
    sim->inject({Sim::Fault::silence, 'W', 0});
    const uint64_t before = clock.now();
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_TIMEOUT);
    // 300 ms before the request, then 15 timeouts of 1000 ms.
    EXPECT_EQ(clock.now() - before, 300u + 15 * 1000u);
}

TEST_F(DivecomputereuTest, OpenFailsWithoutDeviceInformation)
{
    const struct {
        Sim::Fault fault;
        qv_status_t expected;
        const char *message;
    } cases[] = {
        {Sim::Fault::silence, QV_STATUS_TIMEOUT, nullptr},
        {Sim::Fault::bad_crc, QV_STATUS_PROTOCOL, "Unexpected packet checksum."},
        {Sim::Fault::short_packet, QV_STATUS_PROTOCOL, "Unexpected packet length (55)."},
    };
    for (const auto &c : cases) {
        Sim silent({});
        silent.inject({c.fault, 'S', 0});
        qv_iostream_t *s = nullptr;
        ASSERT_EQ(qvsim_memstream_open(&s, context, silent, clock, QV_TRANSPORT_SERIAL), QV_STATUS_SUCCESS);
        qv_device_t *d = nullptr;
        logged.clear();
        EXPECT_EQ(tecdiving_divecomputereu_device_open(&d, context, s), c.expected);
        EXPECT_EQ(d, nullptr);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to receive the device info."));
        if (c.message != nullptr) {
            EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message)) << c.message;
        }
        qv_iostream_close(s);
    }
}

TEST_F(DivecomputereuTest, CancelStopsBetweenDives)
{
    start(logbook_records());
    cancel = [this] { return sim->requested().size() >= 2; };
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_EQ(download.dives.size(), 2u);
}

// A device that answers each complete request with the next scripted bytes
// (for packets the simulator never sends).
class Scripted : public qvsim::Device {
public:
    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override
    {
        input_.insert(input_.end(), data, data + size);
        while (input_.size() >= 11) {
            const size_t total = 11 + qvsim::bytes::le32(input_.data() + 2);
            if (input_.size() < total)
                return;
            input_.erase(input_.begin(), input_.begin() + static_cast<long>(total));
            if (!answers.empty()) {
                link.send(answers.front());
                answers.pop_front();
            }
        }
    }
    std::deque<Bytes> answers;

private:
    Bytes input_;
};

TEST_F(DivecomputereuTest, MalformedPacketsAreProtocolErrors)
{
    const Bytes info(56, 0);
    const Bytes good = Sim::packet('W', {0x00, 0x00});
    const struct {
        const char *name;
        Bytes answer;
        qv_status_t expected;
        const char *message;
    } cases[] = {
        {"type", [&] { Bytes b = good; b[1] = 0x02; return b; }(), QV_STATUS_PROTOCOL, "Unexpected type byte (02)."},
        {"length", [&] { Bytes b = good; b[2] = 0x03; b[4] = 0x07; return b; }(), QV_STATUS_PROTOCOL,
         "Unexpected packet length (458755)."},
        {"trailer", [&] { Bytes b = good; b.back() = 0x01; return b; }(), QV_STATUS_PROTOCOL,
         "Unexpected packet checksum."},
        {"cut short", Bytes(good.begin(), good.end() - 2), QV_STATUS_TIMEOUT, "Failed to receive the packet checksum."},
        {"header only", Bytes(good.begin(), good.begin() + 4), QV_STATUS_TIMEOUT,
         "Failed to receive the packet header."},
        {"endless noise", Bytes(70000, 0x55), QV_STATUS_PROTOCOL, "Failed to receive the packet start byte."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scripted scripted;
        scripted.answers = {Sim::packet('V', info), c.answer};
        qv_iostream_t *s = nullptr;
        ASSERT_EQ(qvsim_memstream_open(&s, context, scripted, clock, QV_TRANSPORT_SERIAL), QV_STATUS_SUCCESS);
        qv_device_t *d = nullptr;
        ASSERT_EQ(tecdiving_divecomputereu_device_open(&d, context, s), QV_STATUS_SUCCESS);
        logged.clear();
        Download download;
        EXPECT_EQ(qv_device_foreach(d, collect, &download), c.expected);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message)) << c.message;
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to receive the logbook."));
        qv_device_close(d);
        qv_iostream_close(s);
    }
}

// ---------------------------------------------------------------------------
// Parser

struct Sample {
    qv_sample_type_t type;
    qv_sample_value_t value;
};

class DivecomputereuParser : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }
    void parse(const Bytes &record)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(tecdiving_divecomputereu_parser_create(&parser, context, record.data(), record.size()),
                  QV_STATUS_SUCCESS);
    }
    std::vector<Sample> samples(qv_status_t expected = QV_STATUS_SUCCESS)
    {
        std::vector<Sample> out;
        EXPECT_EQ(qv_parser_samples_foreach(
                      parser,
                      [](qv_sample_type_t type, const qv_sample_value_t *value, void *userdata) {
                          static_cast<std::vector<Sample> *>(userdata)->push_back({type, *value});
                      },
                      &out),
                  expected);
        return out;
    }
    qv_parser_t *parser = nullptr;
};

// A hand-made header: 2024-03-05 06:07:08, 1002 mbar, surface -3 C, 47
// minutes, average 1234 cm, maximum 187 dm, minimum -2 C, maximum 21 C,
// 4-second samples.
Bytes header()
{
    Bytes record(100, 0);
    const uint8_t when[] = {24, 3, 5, 6, 7, 8};
    std::copy(std::begin(when), std::end(when), record.begin() + 2);
    qvsim::bytes::put16_be(record, 14, 1002);
    record[17] = static_cast<uint8_t>(-3);
    qvsim::bytes::put16_be(record, 23, 47);
    qvsim::bytes::put16_be(record, 27, 1234);
    qvsim::bytes::put16_be(record, 29, 187);
    record[41] = static_cast<uint8_t>(-2);
    record[42] = 21;
    record[47] = 4;
    return record;
}

TEST_F(DivecomputereuParser, HeaderFields)
{
    parse(header());
    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2024);
    EXPECT_EQ(dt.month, 3);
    EXPECT_EQ(dt.day, 5);
    EXPECT_EQ(dt.hour, 6);
    EXPECT_EQ(dt.minute, 7);
    EXPECT_EQ(dt.second, 8);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 47u * 60);

    const struct {
        qv_field_type_t field;
        double expected;
    } doubles[] = {
        {QV_FIELD_MAXDEPTH, 18.0}, // whole metres: 187 dm gives 18
        {QV_FIELD_AVGDEPTH, 12.0}, // 1234 cm gives 12
        {QV_FIELD_ATMOSPHERIC, 1.002},
        {QV_FIELD_TEMPERATURE_SURFACE, -3.0},
        {QV_FIELD_TEMPERATURE_MINIMUM, -2.0},
        {QV_FIELD_TEMPERATURE_MAXIMUM, 21.0},
    };
    for (const auto &c : doubles) {
        double value = -100;
        ASSERT_EQ(qv_parser_get_field(parser, c.field, 0, &value), QV_STATUS_SUCCESS) << c.field;
        EXPECT_DOUBLE_EQ(value, c.expected) << c.field;
    }

    unsigned int count = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &count), QV_STATUS_UNSUPPORTED);
    // No room for a sample: none.
    EXPECT_TRUE(samples().empty());
}

TEST_F(DivecomputereuParser, SamplesKeepTheirDecimetres)
{
    Bytes record = header();
    const Bytes s1 = {0xFE, 12, 0x00, 187, 13, 0xAA, 0xBB, 0xCC};
    const Bytes s2 = {21, 7, 0x01, 0x2C, 0, 0, 0, 0};
    record.insert(record.end(), s1.begin(), s1.end());
    record.insert(record.end(), s2.begin(), s2.end());
    record.insert(record.end(), {1, 2, 3, 4, 5}); // a partial sample is not read
    parse(record);
    const std::vector<Sample> all = samples();
    ASSERT_EQ(all.size(), 10u);
    const qv_sample_type_t order[] = {QV_SAMPLE_TIME, QV_SAMPLE_DEPTH, QV_SAMPLE_TEMPERATURE, QV_SAMPLE_PPO2,
                                      QV_SAMPLE_SETPOINT};
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].type, order[i % 5]) << i;
    EXPECT_EQ(all[0].value.time, 4000u);
    EXPECT_DOUBLE_EQ(all[1].value.depth, 18.7);
    EXPECT_DOUBLE_EQ(all[2].value.temperature, -2.0);
    EXPECT_EQ(all[3].value.ppo2.sensor, QV_SENSOR_NONE);
    EXPECT_DOUBLE_EQ(all[3].value.ppo2.value, 1.2);
    EXPECT_DOUBLE_EQ(all[4].value.setpoint, 1.3);
    EXPECT_EQ(all[5].value.time, 8000u);
    EXPECT_DOUBLE_EQ(all[6].value.depth, 30.0);
    EXPECT_DOUBLE_EQ(all[7].value.temperature, 21.0);
    EXPECT_DOUBLE_EQ(all[8].value.ppo2.value, 0.7);
    EXPECT_DOUBLE_EQ(all[9].value.setpoint, 0.0);
    // Without a callback the walk succeeds the same.
    EXPECT_EQ(qv_parser_samples_foreach(parser, nullptr, nullptr), QV_STATUS_SUCCESS);
}

TEST_F(DivecomputereuParser, ShortRecords)
{
    for (size_t size : {0u, 7u, 99u}) {
        SCOPED_TRACE(size);
        Bytes record = header();
        record.resize(size);
        parse(record);
        qv_datetime_t dt = {};
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
        double value = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(samples().empty());
    }
    Bytes record = header();
    record.resize(107);
    parse(record);
    EXPECT_TRUE(samples().empty());
}

TEST_F(DivecomputereuParser, SampleTimesPastTheirRangeAreRefused)
{
    // 255-second samples: past 16843 of them the milliseconds leave 32 bits.
    Bytes record = header();
    record[47] = 255;
    record.resize(100 + 8 * 16844, 0);
    parse(record);
    size_t times = 0;
    uint32_t last = 0;
    for (const Sample &s : samples(QV_STATUS_DATAFORMAT)) {
        if (s.type == QV_SAMPLE_TIME) {
            times++;
            last = s.value.time;
        }
    }
    EXPECT_EQ(times, 16843u);
    EXPECT_EQ(last, 16843u * 255 * 1000);
    EXPECT_TRUE(logged_message("Sample time out of range."));
}

TEST_F(DivecomputereuParser, SimulatorLogbook)
{
    for (const dc::Dive &dive : dc::builtin_logbook()) {
        parse(dc::encode(dive));
        qv_datetime_t dt = {};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(static_cast<unsigned int>(dt.year), dive.year);
        EXPECT_EQ(static_cast<unsigned int>(dt.minute), dive.minute);
        double temperature = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_SURFACE, 0, &temperature), QV_STATUS_SUCCESS);
        EXPECT_EQ(temperature, dive.surface_temperature);
        size_t i = 0;
        for (const Sample &s : samples()) {
            if (s.type == QV_SAMPLE_DEPTH) {
                ASSERT_LT(i, dive.samples.size());
                EXPECT_DOUBLE_EQ(s.value.depth, dive.samples[i].depth_dm / 10.0);
            }
            if (s.type == QV_SAMPLE_TEMPERATURE) {
                EXPECT_EQ(s.value.temperature, dive.samples[i].temperature);
            }
            if (s.type == QV_SAMPLE_SETPOINT) {
                EXPECT_DOUBLE_EQ(s.value.setpoint, dive.samples[i].setpoint / 10.0);
                i++;
            }
        }
        EXPECT_EQ(i, dive.samples.size());
    }
}

} // namespace
