// The Deepblu Cosmiq+ backend and parser against the simulated device on the
// virtual clock over Bluetooth Low Energy packets: the hexadecimal-text
// lines and their checks, answers split across notifications, the download
// of headers and profiles in pieces, the fingerprint, the clock, and the
// decoding of the dive records.
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/deepblu/deepblu_cosmiq.h"
#include "backends/deepblu/deepblu_cosmiq_parser.h"

#include "sim/core/sim.h"
#include "sim/deepblu/deepblu_cosmiq.h"
#include "sim/deepblu/deepblu_cosmiq_dives.h"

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
using Sim = qvsim::DeepbluCosmiq;
namespace db = qvsim::deepblu;

// Turns literal protocol text into bytes for comparison with what was written or for sending as
// notifications.
Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The encoded records are exactly what a download must deliver, header followed by profile, in
// logbook order.
std::vector<Bytes> logbook_records()
{
    std::vector<Bytes> records;
    for (const db::Dive &dive : db::builtin_logbook())
        records.push_back(db::encode(dive));
    return records;
}

// Answers the first command line with the given notifications and every
// later one not at all.
class Scripted : public qvsim::Device {
public:
    explicit Scripted(std::vector<Bytes> notifications) : notifications_(std::move(notifications)) {}
    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override
    {
        for (size_t i = 0; i < size; ++i) {
            // A command ends at its line feed. Only the first one triggers the scripted
            // notifications, so the backend's next request gets no answer and times out.
            if (data[i] == '\n' && !answered_) {
                answered_ = true;
                for (const Bytes &n : notifications_)
                    link.send(n);
            }
        }
    }

private:
    std::vector<Bytes> notifications_;
    bool answered_ = false;
};

// Knows one dive but answers its header selection with 0 instead of "$".
class Refusing : public qvsim::Device {
public:
    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override
    {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] != '\n')
                continue;
            // Replies follow the order of the backend's requests: firmware version 0x47, a
            // six-byte MAC, a count of one dive, then data byte 0 to every header selection.
            switch (n_++) {
            case 0:
                link.send(Sim::line(0x58, {0x47}));
                break;
            case 1:
                link.send(Sim::line(0x5A, {1, 2, 3, 4, 5, 6}));
                break;
            case 2:
                link.send(Sim::line(0x40, {1}));
                break;
            default:
                link.send(Sim::line(0x41, {0x00}));
                break;
            }
        }
    }

private:
    unsigned int n_ = 0;
};

// start opens a tapped stream, so every byte the backend writes is recorded, on a simulator
// holding the given dive records over BLE. open attaches the backend to a hand-written device
// instead; the members below keep such devices alive as long as the open device.
class DeepbluCosmiqTest : public qvtest::SimulatedDeviceTest<Sim> {
protected:
    void start(std::vector<Bytes> dives)
    {
        open_tapped(std::make_unique<Sim>(std::move(dives)), deepblu_cosmiq_device_open, QV_TRANSPORT_BLE);
    }

    void open(qvsim::Device &target) { open_on(target, deepblu_cosmiq_device_open, QV_TRANSPORT_BLE); }

    // The commands the simulator saw, each as command byte then data.
    std::vector<Bytes> commands() const { return sim->commands(); }

    std::unique_ptr<Scripted> scripted;
    std::unique_ptr<qvsim::Device> other;
};

TEST_F(DeepbluCosmiqTest, OpenSetsTheTimeoutAndSendsNothing)
{
    start({});
    // Opening only sets the 1000 ms timeout; no command goes out until a download starts. A null
    // output pointer is refused.
    EXPECT_EQ(qvsim_memstream_timeout(stream), 1000);
    EXPECT_TRUE(tap->written.empty());
    EXPECT_EQ(deepblu_cosmiq_device_open(nullptr, context, stream), QV_STATUS_INVALIDARGS);
}

TEST_F(DeepbluCosmiqTest, CommandsAreHexadecimalLinesWithAZeroByteSum)
{
    start({});
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    // Firmware, MAC and number of dives, each with one zero data byte (the
    // length byte 02 counts its two characters): 10 bytes each, and every
    // message's byte sum is 0 modulo 256 (0x40 + 0xBE + 0x02 + 0x00 = 0x100).
    EXPECT_EQ(tap->written, text("#58A60200\n#5AA40200\n#40BE0200\n"));
    EXPECT_TRUE(download.dives.empty());
    // Progress appears to count in steps of 1000 per stage, as the tests bear out: 1000 for no
    // dives, 2000 for one, 4000 for three.
    EXPECT_EQ(progress.back().current, 1000u);
    EXPECT_EQ(progress.back().maximum, 1000u);
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 0u);
    // Only the low six bits of the version byte count: 0x47 gives 7.
    EXPECT_EQ(devinfo[0].firmware, 0x47u & 0x3Fu);
    EXPECT_EQ(devinfo[0].serial, 0x05BF713Cu); // the first four MAC bytes, little-endian
}

TEST_F(DeepbluCosmiqTest, DownloadDeliversHeaderAndProfileNewestFirst)
{
    const std::vector<Bytes> records = logbook_records();
    start(records);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(download.dives[i], records[i]);
        // The fingerprint is record bytes 6 to 11, the bytes that hold the dive's date and time.
        EXPECT_EQ(download.fingerprints[i], Bytes(records[i].begin() + 6, records[i].begin() + 12));
    }
    // Every header first, then every profile, by number from the newest.
    const std::vector<Bytes> expected = {{0x58, 0}, {0x5A, 0}, {0x40, 0}, {0x41, 1}, {0x41, 2}, {0x41, 3},
                                         {0x43, 1}, {0x43, 2}, {0x43, 3}};
    EXPECT_EQ(commands(), expected);
    // A select command with one data byte: 41, checksum, length 2, the number.
    const std::string written(tap->written.begin(), tap->written.end());
    EXPECT_NE(written.find("#41BC0201\n"), std::string::npos) << written;

    ASSERT_GE(progress.size(), 4u);
    // Before the dive count is known the maximum is 0xFFFFFFFF. After that it is set and progress
    // restarts from 0.
    EXPECT_EQ(progress[0].maximum, 0xFFFFFFFFu);
    EXPECT_EQ(progress[1].current, 0u);
    EXPECT_EQ(progress[1].maximum, 4000u);
    EXPECT_EQ(progress.back().current, 4000u);
    EXPECT_EQ(progress.back().maximum, 4000u);
    for (size_t i = 2; i < progress.size(); ++i) {
        EXPECT_LE(progress[i].current, progress[i].maximum);
    }
}

TEST_F(DeepbluCosmiqTest, FingerprintStopsAtTheKnownDive)
{
    const std::vector<Bytes> records = logbook_records();
    start(records);

    // The newest dive known: one header read, nothing delivered.
    const Bytes newest(records[0].begin() + 6, records[0].begin() + 12);
    ASSERT_EQ(qv_device_set_fingerprint(device, newest.data(), 6), QV_STATUS_SUCCESS);
    Download none;
    ASSERT_EQ(qv_device_foreach(device, collect, &none), QV_STATUS_SUCCESS);
    EXPECT_TRUE(none.dives.empty());
    // With the newest dive known, the walk stops after its header, so no profile is requested and
    // progress ends at 1000.
    EXPECT_EQ(commands(), (std::vector<Bytes>{{0x58, 0}, {0x5A, 0}, {0x40, 0}, {0x41, 1}}));
    EXPECT_EQ(progress.back().current, 1000u);
    EXPECT_EQ(progress.back().maximum, 1000u);

    // The second known: only the newest comes.
    const Bytes second(records[1].begin() + 6, records[1].begin() + 12);
    ASSERT_EQ(qv_device_set_fingerprint(device, second.data(), 6), QV_STATUS_SUCCESS);
    Download one;
    ASSERT_EQ(qv_device_foreach(device, collect, &one), QV_STATUS_SUCCESS);
    ASSERT_EQ(one.dives.size(), 1u);
    EXPECT_EQ(one.dives[0], records[0]);

    // Cleared: all of them; a callback that says stop ends with success.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download first;
    // stop_after makes the callback ask to stop after one dive. That ends the download with
    // success and no further dives.
    first.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &first), QV_STATUS_SUCCESS);
    EXPECT_EQ(first.dives.size(), 1u);

    const unsigned char four[4] = {};
    // A fingerprint must be six bytes long; four are refused.
    EXPECT_EQ(qv_device_set_fingerprint(device, four, sizeof(four)), QV_STATUS_INVALIDARGS);
}

TEST_F(DeepbluCosmiqTest, AnEmptyProfileDeliversTheHeaderAlone)
{
    Bytes header = logbook_records()[0];
    header.resize(DEEPBLU_COSMIQ_HEADER_SIZE);
    start({header});
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], header);
    // A header without a profile still counts both stages: 2000 of 2000 for one dive.
    EXPECT_EQ(progress.back().current, 2000u);
    EXPECT_EQ(progress.back().maximum, 2000u);
}

TEST_F(DeepbluCosmiqTest, CancellationStopsBeforeTheNextCommand)
{
    start(logbook_records());
    // The cancel check runs before each command. Once four commands have been seen (the three
    // identification requests and the first header selection), the fifth is never sent.
    cancel = [this] { return sim->commands().size() >= 4; };
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_EQ(sim->commands().size(), 4u);
    EXPECT_TRUE(download.dives.empty());
}

TEST_F(DeepbluCosmiqTest, TimesyncSendsSixBcdValues)
{
    start({});
    const qv_datetime_t when = {2026, 12, 13, 21, 5, 59, QV_TIMEZONE_NONE};
    ASSERT_EQ(qv_device_timesync(device, &when), QV_STATUS_SUCCESS);
    ASSERT_EQ(sim->clocks().size(), 1u);
    // Each value is sent as two BCD digits, the year only by its last two: 2026 gives 0x26.
    EXPECT_EQ(sim->clocks()[0], (Bytes{0x26, 0x12, 0x13, 0x21, 0x05, 0x59}));

    // A year past 2099 has no BCD form: its value is sent as 0.
    const qv_datetime_t late = {2125, 1, 2, 3, 4, 5, QV_TIMEZONE_NONE};
    ASSERT_EQ(qv_device_timesync(device, &late), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->clocks()[1], (Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05}));

    const qv_datetime_t early = {1999, 12, 31, 23, 59, 59, QV_TIMEZONE_NONE};
    // Years before 2000 are refused before anything is sent, so only the two earlier clock
    // settings are recorded.
    EXPECT_EQ(qv_device_timesync(device, &early), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message("Invalid date/time value specified."));
    EXPECT_EQ(sim->clocks().size(), 2u);
}

// The firmware answer "$585F0247\n" (version byte 0x47) as the device may cut it.
TEST_F(DeepbluCosmiqTest, AnAnswerSplitAcrossNotificationsIsJoined)
{
    // The same ten-character answer arrives whole, in three pieces and one character at a time.
    // The backend must gather notifications up to the line feed.
    for (const std::vector<Bytes> &split : std::vector<std::vector<Bytes>>{
             {text("$585F0247\n")}, {text("$"), text("585F"), text("0247\n")},
             {text("$5"), text("8"), text("5"), text("F"), text("0"), text("2"), text("4"), text("7"), text("\n")}}) {
        SCOPED_TRACE(split.size());
        progress.clear();
        devinfo.clear();
        scripted = std::make_unique<Scripted>(split);
        open(*scripted);
        Download download;
        // The firmware comes through; the MAC request then goes unanswered.
        EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_TIMEOUT);
        EXPECT_TRUE(logged_message("Failed to read the MAC address."));
        EXPECT_FALSE(logged_message("Failed to read the firmware version."));
        // Each round opens a new device and stream on a fresh scripted device, which answers only
        // once. The pointers are reset because the next round fills them again.
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        logged.clear();
    }
}

struct LineCase {
    const char *name;
    std::vector<std::string> notifications; // the answer to the firmware request
    qv_status_t expected;
    const char *message;
};

class DeepbluCosmiqLine : public DeepbluCosmiqTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(DeepbluCosmiqLine, FailsTheFirmwareRequest)
{
    const LineCase &c = GetParam();
    std::vector<Bytes> notifications;
    for (const std::string &n : c.notifications)
        notifications.push_back(text(n));
    scripted = std::make_unique<Scripted>(notifications);
    open(*scripted);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), c.expected);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message)) << c.message;
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to read the firmware version."));
    EXPECT_TRUE(devinfo.empty());
}

// A valid firmware answer is "$585F0247": command, checksum, length 2 and one data byte, with a
// sum of 0 modulo 256. The Checksum case sums 0x58 + 0x60 + 0x02 + 0x47 = 0x101 and reports the
// leftover 01. LengthByte keeps a zero sum but claims four characters. TwoBytesForOne and
// NoBytesForOne balance their sums but carry two and zero data bytes where one is expected.
// Forty-nine characters exceed the 48 a line may have.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeepbluCosmiqLine,
    ::testing::Values(
        LineCase{"Silence", {}, QV_STATUS_TIMEOUT, "Failed to receive the reply packet."},
        LineCase{"EmptyNotification", {""}, QV_STATUS_PROTOCOL, "Empty reply packet received."},
        LineCase{"FortyNineCharacters",
                 {"$58D528000000000000", "00000000000000000000", "000000000\n"},
                 QV_STATUS_PROTOCOL,
                 "Unexpected number of bytes received (49 48)."},
        LineCase{"OddLength", {"$585F02470\n"}, QV_STATUS_PROTOCOL, "Unexpected packet length (11)."},
        LineCase{"TooShort", {"$58A8\n"}, QV_STATUS_PROTOCOL, "Unexpected packet length (6)."},
        LineCase{"WrongStart", {"#585F0247\n"}, QV_STATUS_PROTOCOL, "Unexpected packet start/end byte."},
        LineCase{"LineFeedInside", {"$585F\n247\n"}, QV_STATUS_PROTOCOL, "Unexpected packet data."},
        LineCase{"NotHexadecimal", {"$585F024G\n"}, QV_STATUS_PROTOCOL, "Unexpected packet data."},
        LineCase{"OtherCommand", {"$5A5D0247\n"}, QV_STATUS_PROTOCOL, "Unexpected packet command byte (5a)"},
        LineCase{"LengthByte", {"$585D0447\n"}, QV_STATUS_PROTOCOL, "Unexpected packet length (4)"},
        LineCase{"OddLengthByte", {"$585E0347\n"}, QV_STATUS_PROTOCOL, "Unexpected packet length (3)"},
        LineCase{"Checksum", {"$58600247\n"}, QV_STATUS_PROTOCOL, "Unexpected packet checksum (01)."},
        LineCase{"TwoBytesForOne", {"$585C044701\n"}, QV_STATUS_PROTOCOL,
                 "Unexpected number of bytes received (2 1)."},
        LineCase{"NoBytesForOne", {"$58A800\n"}, QV_STATUS_PROTOCOL, "Unexpected number of bytes received (0 1)."}),
    [](const ::testing::TestParamInfo<LineCase> &param) { return std::string(param.param.name); });

// The occurrence counts requests with the given command byte from zero. This matches the dives
// delivered: a fault on the second profile request leaves one dive, on the third two. All headers
// are read before any profile, so a header fault leaves none.
struct FaultCase {
    const char *name;
    Sim::Fault fault;
    uint8_t command;
    unsigned int occurrence;
    unsigned int line;
    qv_status_t expected;
    const char *message;  // the cause logged (its beginning)
    const char *context;  // the operation's own message
    size_t dives;         // delivered before the failure
};

class DeepbluCosmiqFault : public DeepbluCosmiqTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DeepbluCosmiqFault, FailsTheDownloadAndKeepsWhatCame)
{
    const FaultCase &c = GetParam();
    const std::vector<Bytes> records = logbook_records();
    start(records);
    // The fault goes in before the download starts. Whatever the callback received before the
    // failure stays delivered and must equal the leading records.
    sim->inject({c.fault, c.command, c.occurrence, c.line});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), c.expected);
    const std::string cause = c.message;
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                            [&](const qvtest::Logged &l) {
                                // Only the beginning of the cause is compared, so cases whose
                                // message ends in an unshown count, such as an empty profile
                                // piece, still match.
                                return l.level == QV_LOGLEVEL_ERROR && l.message.compare(0, cause.size(), cause) == 0;
                            }))
        << c.message;
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.context)) << c.context;
    ASSERT_EQ(download.dives.size(), c.dives);
    for (size_t i = 0; i < c.dives; ++i)
        EXPECT_EQ(download.dives[i], records[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeepbluCosmiqFault,
    ::testing::Values(
        FaultCase{"ChecksumOfAProfilePiece", Sim::Fault::bad_checksum, 0x43, 1, 2, QV_STATUS_PROTOCOL,
                  "Unexpected packet checksum (01).", "Failed to read the dive profile.", 1},
        FaultCase{"MalformedHeaderPiece", Sim::Fault::malformed, 0x41, 2, 1, QV_STATUS_PROTOCOL,
                  "Unexpected packet data.", "Failed to read the dive header.", 0},
        FaultCase{"SilentProfile", Sim::Fault::silence, 0x43, 2, 0, QV_STATUS_TIMEOUT,
                  "Failed to receive the reply packet.", "Failed to read the dive profile.", 2},
        FaultCase{"SilentDiveCount", Sim::Fault::silence, 0x40, 0, 0, QV_STATUS_TIMEOUT,
                  "Failed to receive the reply packet.", "Failed to read the number of dives.", 0},
        FaultCase{"OverlongLine", Sim::Fault::overlong, 0x5A, 0, 0, QV_STATUS_PROTOCOL,
                  "Unexpected number of bytes received (49 48).", "Failed to read the MAC address.", 0},
        FaultCase{"WrongCommandOfAPiece", Sim::Fault::wrong_command, 0x43, 0, 1, QV_STATUS_PROTOCOL,
                  "Unexpected packet command byte (45)", "Failed to read the dive profile.", 0},
        FaultCase{"EmptyProfilePieces", Sim::Fault::empty_piece, 0x43, 0, 0, QV_STATUS_PROTOCOL,
                  "Unexpected number of bytes received (0 ", "Failed to read the dive profile.", 0},
        FaultCase{"EmptyHeaderPieces", Sim::Fault::empty_piece, 0x41, 0, 0, QV_STATUS_PROTOCOL,
                  "Unexpected number of bytes received (0 36).", "Failed to read the dive header.", 0}),
    [](const ::testing::TestParamInfo<FaultCase> &param) { return std::string(param.param.name); });

TEST_F(DeepbluCosmiqTest, AHeaderSelectionAnsweredWithoutTheDollarFails)
{
    other = std::make_unique<Refusing>();
    open(*other);
    Download download;
    // A header selection answered with data byte 0 instead of the expected '$' is a protocol
    // error. No dive is delivered because the headers come before any profile.
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected answer byte (00)."));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to read the dive header."));
    EXPECT_TRUE(download.dives.empty());
}

// ---------------------------------------------------------------------------
// Parser

class DeepbluCosmiqParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    void create(const Bytes &record)
    {
        // Any earlier parser is destroyed first, so a test can create several in turn and TearDown
        // destroys only the last.
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(deepblu_cosmiq_parser_create(&parser, context, record.data(), record.size()), QV_STATUS_SUCCESS);
    }

    struct Point {
        unsigned int time;
        double depth;
        double temperature;
    };

    std::vector<Point> samples()
    {
        std::vector<Point> points;
        // Depth and temperature attach to the last time point, so the parser must report each
        // sample's time before its values. A value it does not report stays NaN.
        auto cb = [](qv_sample_type_t type, const qv_sample_value_t *value, void *userdata) {
            auto *p = static_cast<std::vector<Point> *>(userdata);
            if (type == QV_SAMPLE_TIME)
                p->push_back({value->time, NAN, NAN});
            else if (type == QV_SAMPLE_DEPTH)
                p->back().depth = value->depth;
            else if (type == QV_SAMPLE_TEMPERATURE)
                p->back().temperature = value->temperature;
        };
        EXPECT_EQ(qv_parser_samples_foreach(parser, cb, &points), QV_STATUS_SUCCESS);
        return points;
    }

    qv_parser_t *parser = nullptr;
};

// A header: activity, oxygen, atmospheric, 2025-03-04 05:06, dive time,
// maximum pressure, interval.
Bytes header(unsigned int activity, unsigned int divetime, unsigned int maxpressure, unsigned int interval)
{
    // Bytes not set below stay zero. The record holds a header only, so it has no samples.
    Bytes h(DEEPBLU_COSMIQ_HEADER_SIZE, 0);
    h[2] = static_cast<uint8_t>(activity);
    h[3] = 36;
    h[4] = 0xF5; // 0xE3F5: low 13 bits 0x03F5 = 1013 millibar, the top bits are not part of it
    h[5] = 0xE3;
    h[6] = 0xE9; // 2025
    h[7] = 0x07;
    // Day, month, minute and hour follow in that order, as HeaderFields reads them back as 4, 3, 6
    // and 5.
    h[8] = 4;
    h[9] = 3;
    h[10] = 6;
    h[11] = 5;
    h[12] = static_cast<uint8_t>(divetime);
    h[13] = static_cast<uint8_t>(divetime >> 8);
    // Maximum pressure in millibar, absolute: depth comes from its excess over the atmospheric
    // value.
    h[22] = static_cast<uint8_t>(maxpressure);
    h[23] = static_cast<uint8_t>(maxpressure >> 8);
    h[26] = static_cast<uint8_t>(interval);
    return h;
}

void add_sample(Bytes &record, unsigned int temperature, unsigned int pressure)
{
    // Each sample is four bytes: temperature in tenths of a degree, then absolute pressure in
    // millibar, both little-endian.
    record.insert(record.end(), {static_cast<uint8_t>(temperature), static_cast<uint8_t>(temperature >> 8),
                                 static_cast<uint8_t>(pressure), static_cast<uint8_t>(pressure >> 8)});
}

TEST_F(DeepbluCosmiqParserTest, HeaderFields)
{
    create(header(2, 47, 1013 + 3015, 20));
    qv_datetime_t dt{};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2025);
    EXPECT_EQ(dt.month, 3);
    EXPECT_EQ(dt.day, 4);
    EXPECT_EQ(dt.hour, 5);
    EXPECT_EQ(dt.minute, 6);
    EXPECT_EQ(dt.second, 0);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    // Activity 2 stores the dive time in minutes: 47 gives 2820 s.
    EXPECT_EQ(divetime, 47u * 60);
    double maxdepth = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
    // 3015 millibar over the surface is 301500 Pa. Divided by 1025 kg/m³ × 9.80665 m/s², that
    // gives about 29.99 m; 1025 is the density used until one is set.
    EXPECT_NEAR(maxdepth, 3015 * 100.0 / (1025 * 9.80665), 1e-9);
    double atmospheric = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_ATMOSPHERIC, 0, &atmospheric), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(atmospheric, 1.013);
    unsigned int ngases = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &ngases), QV_STATUS_SUCCESS);
    EXPECT_EQ(ngases, 1u);
    qv_gasmix_t gas{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &gas), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(gas.oxygen, 0.36);
    EXPECT_DOUBLE_EQ(gas.helium, 0.0);
    EXPECT_DOUBLE_EQ(gas.nitrogen, 0.64);
    EXPECT_EQ(gas.usage, QV_USAGE_NONE);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 1, &gas), QV_STATUS_INVALIDARGS);
    double temperature = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &temperature), QV_STATUS_UNSUPPORTED);

    // Fresh water: the same pressure is deeper.
    ASSERT_EQ(qv_parser_set_density(parser, 1000.0), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
    // At 1000 kg/m³ the same 301500 Pa gives about 30.74 m.
    EXPECT_NEAR(maxdepth, 3015 * 100.0 / (1000 * 9.80665), 1e-9);
}

struct ModeCase {
    unsigned int activity;
    qv_status_t status;
    qv_divemode_t mode;
    unsigned int divetime; // of a stored 90
    unsigned int ngases;
};

TEST_F(DeepbluCosmiqParserTest, ActivityGivesModeTimeUnitAndGasCount)
{
    // Scuba and gauge store minutes (90 becomes 5400 s), freediving stores seconds. Only scuba
    // carries a gas. An unknown activity fails the mode lookup but still yields a dive time, read
    // as seconds, and no gas.
    const ModeCase cases[] = {
        {2, QV_STATUS_SUCCESS, QV_DIVEMODE_OC, 5400, 1},
        {3, QV_STATUS_SUCCESS, QV_DIVEMODE_GAUGE, 5400, 0},
        {4, QV_STATUS_SUCCESS, QV_DIVEMODE_FREEDIVE, 90, 0},
        {7, QV_STATUS_DATAFORMAT, QV_DIVEMODE_OC, 90, 0},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.activity);
        create(header(c.activity, 90, 1500, 1));
        qv_divemode_t mode = QV_DIVEMODE_CCR;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), c.status);
        if (c.status == QV_STATUS_SUCCESS) {
            EXPECT_EQ(mode, c.mode);
        }
        unsigned int divetime = 0, ngases = 9;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        EXPECT_EQ(divetime, c.divetime);
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &ngases), QV_STATUS_SUCCESS);
        EXPECT_EQ(ngases, c.ngases);
    }
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unknown activity type '07'"));
}

TEST_F(DeepbluCosmiqParserTest, EmptySamplesDoNotAdvanceTheTime)
{
    Bytes record = header(2, 1, 2000, 5);
    // 2018 millibar less the 1013 atmospheric gives 1005 millibar of water for the first sample at
    // 5 s.
    add_sample(record, 215, 1013 + 1005);
    record.insert(record.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    // A sample at atmospheric pressure gives depth 0, and a temperature of 0xFFFF is still decoded
    // as 6553.5 degrees. It falls at 10 s because the empty sample before it took no time.
    add_sample(record, 0xFFFF, 1013); // only four 0xFF bytes are empty
    record.insert(record.end(), {0x01, 0x02}); // a partial sample is not read
    create(record);
    const std::vector<Point> points = samples();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].time, 5000u);
    EXPECT_NEAR(points[0].depth, 1005 * 100.0 / (1025 * 9.80665), 1e-9);
    EXPECT_DOUBLE_EQ(points[0].temperature, 21.5);
    EXPECT_EQ(points[1].time, 10000u);
    EXPECT_DOUBLE_EQ(points[1].depth, 0.0);
    EXPECT_DOUBLE_EQ(points[1].temperature, 6553.5);
}

TEST_F(DeepbluCosmiqParserTest, ShortRecordIsRejectedByEveryOperation)
{
    // Records of 0, 1 and 35 bytes are all shorter than a header. Creation still succeeds, but
    // every later operation fails with a data format error.
    for (size_t size : {size_t{0}, size_t{1}, size_t{35}}) {
        SCOPED_TRACE(size);
        Bytes record = header(2, 1, 1500, 1);
        record.resize(size);
        create(record);
        qv_datetime_t dt{};
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
        auto cb = [](qv_sample_type_t, const qv_sample_value_t *, void *) {};
        EXPECT_EQ(qv_parser_samples_foreach(parser, cb, nullptr), QV_STATUS_DATAFORMAT);
    }
    // A null output pointer is refused at creation.
    EXPECT_EQ(deepblu_cosmiq_parser_create(nullptr, context, nullptr, 0), QV_STATUS_INVALIDARGS);
}

TEST_F(DeepbluCosmiqParserTest, SimulatorDivesDecodeToTheirDescription)
{
    const std::vector<db::Dive> dives = db::builtin_logbook();
    for (const db::Dive &dive : dives) {
        SCOPED_TRACE(dive.activity);
        create(db::encode(dive));
        qv_datetime_t dt{};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, static_cast<int>(dive.year));
        EXPECT_EQ(dt.month, static_cast<int>(dive.month));
        EXPECT_EQ(dt.day, static_cast<int>(dive.day));
        EXPECT_EQ(dt.hour, static_cast<int>(dive.hour));
        EXPECT_EQ(dt.minute, static_cast<int>(dive.minute));

        const std::vector<Point> points = samples();
        std::vector<db::Sample> kept;
        // Samples marked empty are encoded as placeholders that the parser skips, so only the kept
        // ones are compared.
        for (const db::Sample &s : dive.samples) {
            if (!s.empty)
                kept.push_back(s);
        }
        ASSERT_EQ(points.size(), kept.size());
        double deepest = 0;
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(points[i].time, (i + 1) * dive.interval * 1000);
            // Pressures are whole millibar, and 1 millibar is about 0.0099 m at 1025 kg/m³, so
            // rounding moves a depth by about half a centimetre at most.
            EXPECT_NEAR(points[i].depth, kept[i].depth, 0.006); // millibar resolution
            EXPECT_DOUBLE_EQ(points[i].temperature, kept[i].temperature / 10.0);
            deepest = std::max(deepest, points[i].depth);
        }
        double maxdepth = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
        // The stored maximum pressure matches the deepest sample, so both give exactly the same
        // depth.
        EXPECT_DOUBLE_EQ(maxdepth, deepest);
        double atmospheric = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_ATMOSPHERIC, 0, &atmospheric), QV_STATUS_SUCCESS);
        EXPECT_DOUBLE_EQ(atmospheric, dive.atmospheric / 1000.0);
    }
}

} // namespace
