// The McLean Extreme backend and parser against the simulated device on the
// virtual clock, over a serial line and over Bluetooth Low Energy packets:
// the frames, the hunt for the start byte, the download by dive number,
// the clock, and the decoding of the dive records.
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/mclean/mclean_extreme.h"
#include "backends/mclean/mclean_extreme_parser.h"

#include "sim/core/bytes.h"
#include "sim/core/sim.h"
#include "sim/mclean/mclean_extreme.h"
#include "sim/mclean/mclean_extreme_dives.h"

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
using Sim = qvsim::McleanExtreme;
namespace mc = qvsim::mclean;

// Encodes the built-in logbook into raw dive records, oldest first. The last entry is the newest
// dive, which is why the tests index it as records[3] or records.back().
std::vector<Bytes> logbook_records()
{
    std::vector<Bytes> records;
    for (const mc::Dive &dive : mc::builtin_logbook())
        records.push_back(mc::encode(dive));
    return records;
}

// Each test opens the device on a fresh simulator that holds the given records, with the write tap
// attached. The fixture's other members (clock, progress, devinfo, logged, cancel) come from the
// shared simulated-device base.
class McleanExtremeTest : public qvtest::SimulatedDeviceTest<Sim> {
protected:
    // Serial is the default transport, so only the Bluetooth test names a transport.
    void start(std::vector<Bytes> dives, qv_transport_t transport = QV_TRANSPORT_SERIAL)
    {
        open_tapped(std::make_unique<Sim>(std::move(dives)), mclean_extreme_device_open, transport);
    }

    // The device hands dives over newest first, so download entry i is compared with
    // records[size-1-i]. With four records, entry 0 is records[3]. Each fingerprint is the four
    // bytes at offsets 45 to 48, the same place the corrupt-header test writes the dive start
    // time.
    void expect_logbook(const Download &download, const std::vector<Bytes> &records)
    {
        ASSERT_EQ(download.dives.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const Bytes &expected = records[records.size() - 1 - i];
            EXPECT_EQ(download.dives[i], expected);
            EXPECT_EQ(download.fingerprints[i], Bytes(expected.begin() + 45, expected.begin() + 49));
        }
    }
};

// Opening only sets up the line: 115200 baud, no parity and a 1000 ms timeout. Nothing is written
// until a command is needed.
TEST_F(McleanExtremeTest, OpenConfiguresTheLineAndCloseSaysGoodbye)
{
    start({});
    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->settings().baudrate, 115200u);
    EXPECT_EQ(link->settings().parity, QV_PARITY_NONE);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 1000);
    EXPECT_TRUE(tap->written.empty());
    // A null output pointer is refused before anything touches the stream.
    EXPECT_EQ(mclean_extreme_device_open(nullptr, context, stream), QV_STATUS_INVALIDARGS);

    // The end command without payload is 11 bytes.
    EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    // Cleared so the fixture does not close the device a second time.
    device = nullptr;
    // The checksum covers the six header bytes after the 0x7E start byte, with command 0xAA last.
    // The 16-bit result goes high byte first, followed by two zero bytes.
    const uint8_t header[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xAA};
    const unsigned int crc = mclean_extreme_checksum(header, sizeof(header), 0);
    EXPECT_EQ(tap->written, (Bytes{0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, static_cast<uint8_t>(crc >> 8),
                                   static_cast<uint8_t>(crc), 0x00, 0x00}));
}

// Each byte is XORed into the high half of the running value, shifted left once, and folded with
// 0x1021 when bit 15 was set.
TEST_F(McleanExtremeTest, ChecksumFoldsEachByteWithOneShift)
{
    // Hand-computed: 0xAA: v = 0xAA00, bit 15 set: (0x5400) ^ 0x1021 = 0x4421.
    const uint8_t one[] = {0xAA};
    EXPECT_EQ(mclean_extreme_checksum(one, 1, 0), 0x4421u);
    // 0x01: v = 0x0100, no bit 15: 0x0200.
    const uint8_t low[] = {0x01};
    EXPECT_EQ(mclean_extreme_checksum(low, 1, 0), 0x0200u);
    // Continued: 0x01 then 0xAA = 0xAA from 0x0200: v = 0xAA00 ^ 0x0200 = 0xA800 -> 0x5000 ^ 0x1021.
    const uint8_t two[] = {0x01, 0xAA};
    EXPECT_EQ(mclean_extreme_checksum(two, 2, 0), 0x4021u);
    // Passing an earlier result back in as the seed continues the sum, so a frame can be
    // checksummed in pieces.
    EXPECT_EQ(mclean_extreme_checksum(two + 1, 1, mclean_extreme_checksum(two, 1, 0)), 0x4021u);
}

// The full download also checks the device info event and the progress reporting.
TEST_F(McleanExtremeTest, DownloadAsksForEachDiveNewestFirst)
{
    const std::vector<Bytes> records = logbook_records();
    start(records);
    sim->set_sample_frame(300);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_logbook(download, records);
    // The simulator records the dive numbers it was asked for, highest first, one request per
    // stored dive.
    EXPECT_EQ(sim->requested(), (std::vector<unsigned int>{3, 2, 1, 0}));

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].firmware, 0x00020107u);
    // The expected serial is a base-31 rolling hash of the device's serial string, kept in 32 bits
    // so that overflow wraps.
    uint32_t hash = 0;
    for (char c : std::string("EXT-00417"))
        hash = hash * 31 + static_cast<uint8_t>(c);
    EXPECT_EQ(devinfo[0].serial, hash);

    // The first progress event has an unknown maximum. Progress never goes backwards and ends
    // full. It ends at 5000 here with four dives, and at 1000 with none, as the empty-download
    // test shows.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[0].maximum, 0xFFFFFFFFu);
    EXPECT_EQ(progress[1].current, 1000u);
    EXPECT_EQ(progress.back().maximum, 5000u);
    EXPECT_EQ(progress.back().current, 5000u);
    for (size_t i = 2; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].current, progress[i - 1].current);
    }

    // The second newest dive's start time stops the next download before it.
    ASSERT_EQ(qv_device_set_fingerprint(device, download.fingerprints[1].data(), 4), QV_STATUS_SUCCESS);
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    ASSERT_EQ(again.dives.size(), 1u);
    EXPECT_EQ(again.dives[0], records.back());

    // A null, zero-length fingerprint clears the stop point, so the next download starts from the
    // newest dive again.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download first;
    // The callback stops after one dive. Stopping early still counts as success.
    first.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &first), QV_STATUS_SUCCESS);
    EXPECT_EQ(first.dives.size(), 1u);
    // Six bytes are refused; the accepted fingerprint is four bytes long.
    const unsigned char six[6] = {};
    EXPECT_EQ(qv_device_set_fingerprint(device, six, sizeof(six)), QV_STATUS_INVALIDARGS);
}

// The same logbook must arrive byte for byte when the frames travel in Bluetooth Low Energy
// packets instead of over the serial line.
TEST_F(McleanExtremeTest, DownloadOverBluetoothLowEnergyPackets)
{
    const std::vector<Bytes> records = logbook_records();
    start(records, QV_TRANSPORT_BLE);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    expect_logbook(download, records);

    // Closing sends the end command through the packet layer, then closes it.
    EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    device = nullptr;
    // The last command the simulator saw is the end command, so closing did reach the device
    // before the packet layer shut.
    ASSERT_FALSE(sim->commands().empty());
    EXPECT_EQ(sim->commands().back(), 0xAA);
}

// With no dives the download still succeeds. Progress ends at 1000 of 1000.
TEST_F(McleanExtremeTest, NoDivesIsAnEmptyDownload)
{
    start({});
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    EXPECT_EQ(progress.back().current, 1000u);
    EXPECT_EQ(progress.back().maximum, 1000u);
}

// One injected fault, the command whose reply it corrupts, the status the download must end with,
// and up to two log lines that must appear.
struct FaultCase {
    const char *name;
    Sim::Fault fault;
    // Selects which request's reply the simulator tampers with.
    uint8_t command;
    qv_status_t expected;
    const char *message;  // logged, or nullptr
    const char *context;  // the operation's own message, or nullptr
};

class McleanExtremeFault : public McleanExtremeTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(McleanExtremeFault, FailsTheDownloadWithItsStatus)
{
    const FaultCase &c = GetParam();
    const std::vector<Bytes> records = logbook_records();
    start(records);
    // The fault is armed before the download, so it hits the first reply to the chosen command.
    sim->inject({c.fault, c.command, 0});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), c.expected);
    if (c.message != nullptr) {
        EXPECT_TRUE(logged_message(c.message)) << c.message;
    }
    if (c.context != nullptr) {
        EXPECT_TRUE(logged_message(c.context)) << c.context;
    }
    // Only the noise case gets the whole logbook. Every failing case must deliver no dive at all,
    // not even a partial one.
    if (c.expected == QV_STATUS_SUCCESS) {
        expect_logbook(download, records);
    } else {
        EXPECT_TRUE(download.dives.empty());
    }
}

// The name lambda turns each case's name into the test name suffix, for example
// Faults/McleanExtremeFault.Checksum.
INSTANTIATE_TEST_SUITE_P(
    Faults, McleanExtremeFault,
    ::testing::Values(
        FaultCase{"NoiseIsSkipped", Sim::Fault::noise, 0xA3, QV_STATUS_SUCCESS, nullptr, nullptr},
        FaultCase{"Checksum", Sim::Fault::bad_checksum, 0xA3, QV_STATUS_PROTOCOL, "Unexpected packet checksum.",
                  "Failed to receive the dive header."},
        FaultCase{"WrongCommand", Sim::Fault::wrong_command, 0xAD, QV_STATUS_PROTOCOL,
                  "Unexpected command byte (ac).", "Failed to read the firmware version."},
        FaultCase{"WrongType", Sim::Fault::wrong_type, 0x91, QV_STATUS_PROTOCOL, "Unexpected type byte (01).",
                  "Failed to read serial number."},
        FaultCase{"SilentConfiguration", Sim::Fault::silence, 0xA0, QV_STATUS_TIMEOUT, nullptr,
                  "Failed to read the computer configuration."},
        FaultCase{"EmptyFrames", Sim::Fault::empty_frame, 0xA3, QV_STATUS_PROTOCOL, nullptr,
                  "Failed to receive the dive samples."}),
    [](const ::testing::TestParamInfo<FaultCase> &tested) { return std::string(tested.param.name); });

// When the device stays silent, the hunt for the start byte retries on each timeout before giving
// up with a timeout status.
TEST_F(McleanExtremeTest, HuntGivesUpAfterFifteenTimeouts)
{
    start(logbook_records());
    sim->inject({Sim::Fault::silence, 0xAD, 0});
    // The clock is virtual, so the elapsed time can be checked exactly.
    const uint64_t before = clock.now();
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_TIMEOUT);
    // 300 ms before the request, then 15 timeouts of 1000 ms.
    EXPECT_EQ(clock.now() - before, 300u + 15 * 1000u);
}

TEST_F(McleanExtremeTest, UnsupportedFormats)
{
    std::vector<Bytes> records = logbook_records();
    // A header format the parser does not know is planted in the first dive to be downloaded.
    records[3][0] = 1; // the newest dive's header format
    start(records);
    // The device configuration is checked before any dive. A non-zero format there ends the
    // download at once with the first message.
    sim->set_config_format(1);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Unsupported device format."));
    // Once the configuration is accepted, the newest dive is the first fetched. Its bad format
    // fails the download before any dive is delivered.
    sim->set_config_format(0);
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Unrecognised dive format."));
    EXPECT_TRUE(download.dives.empty());
}

// 2024-06-01 is 8766 days after 2000-01-01 to the start of 2024, plus 152 more. That is 8918 days,
// or 770515200 s, and noon adds 43200 s to give 770558400.
TEST_F(McleanExtremeTest, TimesyncSendsSecondsSince2000)
{
    start({});
    const qv_datetime_t when = {2024, 6, 1, 12, 0, 0, 0};
    ASSERT_EQ(qv_device_timesync(device, &when), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->clocks(), (std::vector<uint32_t>{770558400}));

    // An hour east of UTC is an hour earlier in the device's count.
    const qv_datetime_t east = {2024, 6, 1, 12, 0, 0, 3600};
    ASSERT_EQ(qv_device_timesync(device, &east), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->clocks().back(), 770558400u - 3600);

    // A time before 2000 would be negative in the device's count. It is refused before anything is
    // sent, so the simulator still holds two clock values.
    const qv_datetime_t before = {1999, 12, 31, 23, 59, 59, 0};
    EXPECT_EQ(qv_device_timesync(device, &before), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message("Invalid date/time value specified."));
    EXPECT_EQ(sim->clocks().size(), 2u);
}

TEST_F(McleanExtremeTest, CancelStopsBetweenDives)
{
    start(logbook_records());
    // The cancel check becomes true once two dives have been requested. Both of those dives are
    // delivered before the download reports it was cancelled.
    cancel = [this] { return sim->requested().size() >= 2; };
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_EQ(download.dives.size(), 2u);
}

// ---------------------------------------------------------------------------
// Parser

struct Sample {
    // Holds the sample value itself, so the collected list does not depend on the pointer the
    // callback was given.
    qv_sample_type_t type;
    qv_sample_value_t value;
};

// Each parse() replaces the parser and destroys the previous one. TearDown destroys the last.
class McleanExtremeParser : public qvtest::LoggedContextTest {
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
        // ASSERT here only leaves parse(). The calling test goes on with a null parser after a
        // failure.
        ASSERT_EQ(mclean_extreme_parser_create(&parser, context, record.data(), record.size()), QV_STATUS_SUCCESS);
    }
    // Collects every sample in callback order and checks the status the iteration returns. Tests
    // of corrupt records pass the failure they expect.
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

// Dive 2 of the built-in logbook is a closed-circuit dive with two gases in fresh water.
TEST_F(McleanExtremeParser, ClosedCircuitDive)
{
    const mc::Dive dive = mc::builtin_logbook()[2];
    parse(mc::encode(dive));

    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2024);
    EXPECT_EQ(dt.month, 6);
    EXPECT_EQ(dt.day, 9);
    EXPECT_EQ(dt.hour, 12);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

    unsigned int count = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    qv_gasmix_t gas = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &gas), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(gas.oxygen, 0.18);
    EXPECT_DOUBLE_EQ(gas.helium, 0.45);
    EXPECT_DOUBLE_EQ(gas.nitrogen, 1.0 - 0.18 - 0.45);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 1, &gas), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(gas.oxygen, 0.50);
    // Mix indexes run from 0 to count-1, so index 2 is out of range.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 2, &gas), QV_STATUS_INVALIDARGS);

    qv_divemode_t mode = QV_DIVEMODE_OC;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_CCR);
    qv_salinity_t salinity = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), QV_STATUS_SUCCESS);
    EXPECT_EQ(salinity.type, QV_WATER_FRESH);
    EXPECT_EQ(salinity.density, 1000.0);
    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    // Samples are ten seconds apart, so the dive time is the sample count times 10.
    EXPECT_EQ(divetime, dive.samples.size() * 10);
    double maxdepth = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
    EXPECT_NEAR(maxdepth, 45.0, 0.01);
    double atmospheric = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_ATMOSPHERIC, 0, &atmospheric), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(atmospheric, 1.013);
    // This format gives no tank data, so the tank count field is unsupported.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &count), QV_STATUS_UNSUPPORTED);

    // Setpoints follow the selector on the loop; none off the loop.
    const std::vector<Sample> all = samples();
    // Setpoints are compared exactly with 1.30. The decoded value must equal that double.
    size_t setpoints = 0, high = 0, times = 0;
    for (const Sample &s : all) {
        times += s.type == QV_SAMPLE_TIME;
        if (s.type == QV_SAMPLE_SETPOINT) {
            setpoints++;
            high += s.value.setpoint == 1.30;
        }
    }
    EXPECT_EQ(times, dive.samples.size());
    // Four samples of this dive are off the loop, and each of the others carries a setpoint.
    EXPECT_EQ(setpoints, dive.samples.size() - 4);
    EXPECT_GT(high, 0u);
}

// Dive 1 switches to the second gas and back again. Going back reports mix 0 again instead of a
// new index, and the count stays at 2.
TEST_F(McleanExtremeParser, GasChangeBackReusesItsIndex)
{
    parse(mc::encode(mc::builtin_logbook()[1]));
    std::vector<unsigned int> changes;
    for (const Sample &s : samples()) {
        if (s.type == QV_SAMPLE_GASMIX)
            changes.push_back(s.value.gasmix);
    }
    EXPECT_EQ(changes, (std::vector<unsigned int>{0, 1, 0}));
    unsigned int count = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
}

// A header of the pressures given (millibar), no samples.
Bytes pressures(unsigned int atmospheric, unsigned int density_index, unsigned int pmax)
{
    // Lays out a 94-byte header with the surface pressure at 30 and 69, the density index at 35
    // and the maximum pressure at 67. The sample count at 92 stays 0, so the length matches a
    // record with no samples.
    Bytes record(94, 0);
    qvsim::bytes::put16_le(record, 30, atmospheric);
    record[35] = static_cast<uint8_t>(density_index);
    qvsim::bytes::put16_le(record, 67, pmax);
    qvsim::bytes::put16_le(record, 69, atmospheric);
    return record;
}

// Depth is the pressure difference over density times gravity. Here 2980 - 980 = 2000 mbar, which
// is 200000 Pa. In fresh water that gives 200000 / (1000 × 9.80665), about 20.39 m.
TEST_F(McleanExtremeParser, DepthFromPressureByDensity)
{
    const struct {
        unsigned int density_index;
        double density;
    } cases[] = {{0, 1000}, {1, 1020}, {2, 1030}};
    for (const auto &c : cases) {
        parse(pressures(980, c.density_index, 2980));
        double depth = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &depth), QV_STATUS_SUCCESS);
        EXPECT_DOUBLE_EQ(depth, 2000.0 * 100.0 / (c.density * 9.80665));
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &depth), QV_STATUS_SUCCESS);
        // Average depth comes from the samples, and this record has none, so it is 0.
        EXPECT_DOUBLE_EQ(depth, 0.0);
        qv_salinity_t salinity = {};
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), QV_STATUS_SUCCESS);
        // Index 0 is fresh water at 1000 kg/m³. Indexes 1 and 2 are salt water at 1020 and 1030.
        EXPECT_EQ(salinity.type, c.density_index == 0 ? QV_WATER_FRESH : QV_WATER_SALT);
        EXPECT_EQ(salinity.density, c.density);
    }
}

TEST_F(McleanExtremeParser, CorruptHeadersAndRecords)
{
    // Density index 3: every field fails.
    parse(pressures(1013, 3, 2000));
    double value = 0;
    // Even dive time and temperature fail, so the density index is validated before any field is
    // read. The log is cleared each round so that each message belongs to that call.
    for (qv_field_type_t field : {QV_FIELD_MAXDEPTH, QV_FIELD_DIVETIME, QV_FIELD_TEMPERATURE_MINIMUM}) {
        logged.clear();
        EXPECT_EQ(qv_parser_get_field(parser, field, 0, &value), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(logged_message("Corrupt density index in dive data"));
    }

    Bytes record = pressures(1013, 0, 2000);
    record[44] = 4;
    parse(record);
    qv_divemode_t mode = QV_DIVEMODE_OC;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Corrupt dive mode in dive data"));

    // An end before the start has no dive time.
    record[44] = 0;
    // The start time at offset 45 is also the fingerprint. The end time is at offset 57.
    qvsim::bytes::put32_le(record, 45, 1000);
    qvsim::bytes::put32_le(record, 57, 999);
    parse(record);
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);

    // A record whose length disagrees with its sample count.
    Bytes dive = mc::encode(mc::builtin_logbook()[0]);
    // Dropping one byte makes the length disagree with the sample count at 92. Both sample
    // iteration and the gas count are then refused.
    dive.pop_back();
    parse(dive);
    samples(QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Corrupt dive data"));
    unsigned int count = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_DATAFORMAT);

    // At 93 bytes the record is shorter than the 94-byte header, so even the date and maximum
    // depth fail.
    dive.resize(93);
    parse(dive);
    qv_datetime_t dt = {};
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_DATAFORMAT);
}

TEST_F(McleanExtremeParser, SampleBits)
{
    // The header sets the oxygen byte of gas slot 5 (offset 11) to 36 and setpoint slot 2 (offset
    // 21) to 120 hundredths. Two samples follow.
    Bytes record = pressures(1013, 2, 1500);
    record[1 + 2 * 5] = 36;
    record[19 + 2] = 120;
    qvsim::bytes::put16_le(record, 92, 2);
    // Each sample is four bytes: depth in tenths of a metre (little-endian), temperature, then a
    // flags byte. The gas slot sits in bits 2 and up. Bit 7 marks the loop and bits 5 and 6 pick
    // the setpoint. Here 0x017C is 380, which gives 38.0 m.
    for (const Bytes &s : {Bytes{0x7B, 0x00, 14, 5 << 2}, Bytes{0x7C, 0x01, 15, 0x80 | 2 << 5 | 5 << 2}})
        record.insert(record.end(), s.begin(), s.end());
    parse(record);
    const std::vector<Sample> all = samples();
    // Each sample gives a time, a depth and a temperature. The first adds its gas change. The
    // second keeps the same gas, so it adds only its setpoint.
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[0].value.time, 10000u);
    EXPECT_DOUBLE_EQ(all[1].value.depth, 12.3);
    EXPECT_DOUBLE_EQ(all[2].value.temperature, 14.0);
    EXPECT_EQ(all[3].type, QV_SAMPLE_GASMIX);
    EXPECT_EQ(all[3].value.gasmix, 0u);
    EXPECT_EQ(all[4].value.time, 20000u);
    EXPECT_DOUBLE_EQ(all[5].value.depth, 38.0);
    EXPECT_EQ(all[7].type, QV_SAMPLE_SETPOINT);
    EXPECT_DOUBLE_EQ(all[7].value.setpoint, 1.2);
    qv_gasmix_t gas = {};
    // Gas slot 5 is the first gas the samples use, so it is reported as mix 0, with oxygen 36/100.
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &gas), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(gas.oxygen, 0.36);
}

} // namespace
