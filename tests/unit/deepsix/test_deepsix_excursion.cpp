// The Deep Six Excursion backend and parser against the simulated device on
// the virtual clock over Bluetooth Low Energy packets: the packets and their
// checksum, the download by dive index on newer and older firmware, the
// protocol errors, the clock, and both record formats, the descriptor
// format also on hand-made records.
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/deepsix/deepsix_excursion.h"
#include "backends/deepsix/deepsix_excursion_parser.h"

#include "sim/core/bytes.h"
#include "sim/core/sim.h"
#include "sim/deepsix/deepsix_excursion.h"
#include "sim/deepsix/deepsix_excursion_dives.h"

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
using Sim = qvsim::DeepsixExcursion;
namespace ds = qvsim::deepsix;

// Encodes every built-in logbook dive in logbook order. The download tests treat the last record
// as the newest dive because the device hands dives back in reverse of this order.
std::vector<Bytes> logbook_records()
{
    std::vector<Bytes> records;
    for (const ds::Dive &dive : ds::builtin_logbook())
        records.push_back(ds::encode(dive));
    return records;
}

// The dives an older firmware holds: the fixed format only.
std::vector<Bytes> v0_records()
{
    std::vector<Bytes> records;
    for (const ds::Dive &dive : ds::builtin_logbook()) {
        // Only version 0 dives are kept, in logbook order, so records[0] is the oldest. The
        // older-firmware test expects two such dives.
        if (dive.version == 0)
            records.push_back(ds::encode(dive));
    }
    return records;
}

// The fixture runs the backend against the simulator over the shared simulated-device harness. The
// write tap keeps every packet the backend sends in tap->written, so tests can compare requests
// byte for byte.
class DeepsixExcursionTest : public qvtest::SimulatedDeviceTest<Sim, qvtest::WriteTap> {
protected:
    // The default software string "D01-6B" selects the newer download path. "D01-4C" and "D01-5A"
    // give the older one. The stream is opened as BLE, so no line settings apply. Callers that
    // reopen must close the previous device and stream first, as the fault loop does.
    void start(std::vector<Bytes> dives, std::string software = "D01-6B")
    {
        open_tapped(std::make_unique<Sim>(std::move(dives), std::move(software)), deepsix_excursion_device_open,
                    QV_TRANSPORT_BLE);
    }
};

TEST_F(DeepsixExcursionTest, OpenConfiguresTheLinkAndARequestWithoutDataIsFiveBytes)
{
    // The line settings show on a serial stream (a BLE link has none).
    {
        // A simulator with no dives is enough here, because only the opening of the link is
        // checked.
        Sim quiet({});
        qvsim::Clock serial_clock;
        qv_iostream_t *serial = nullptr;
        // No transport is given, so this stream carries line settings, unlike the BLE stream the
        // fixture opens.
        ASSERT_EQ(qvsim_memstream_open(&serial, context, quiet, serial_clock), QV_STATUS_SUCCESS);
        qv_device_t *opened = nullptr;
        ASSERT_EQ(deepsix_excursion_device_open(&opened, context, serial), QV_STATUS_SUCCESS);
        qvsim::Link *link = qvsim_memstream_link(serial);
        ASSERT_NE(link, nullptr);
        // Expects 115200 baud with no parity and no flow control, and a 3000 ms read timeout.
        EXPECT_EQ(link->settings().baudrate, 115200u);
        EXPECT_EQ(link->settings().parity, QV_PARITY_NONE);
        EXPECT_EQ(link->settings().flowcontrol, QV_FLOWCONTROL_NONE);
        EXPECT_EQ(qvsim_memstream_timeout(serial), 3000);
        // The open spends at least 300 ms on the virtual clock, so the wait shows without slowing
        // the test.
        EXPECT_GE(serial_clock.now(), 300u);
        // The device is closed before the stream it reads from.
        qv_device_close(opened);
        qv_iostream_close(serial);
    }
    start({});
    // Opening over BLE writes nothing, so tap->written[0] below is the first packet of the
    // download.
    EXPECT_TRUE(tap->written.empty());
    // A null output pointer is rejected before anything is sent.
    EXPECT_EQ(deepsix_excursion_device_open(nullptr, context, stream), QV_STATUS_INVALIDARGS);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    // Load the settings: B0 28 00 00 and NOT(0xB0 + 0x28) = NOT(0xD8) = 0x27.
    ASSERT_FALSE(tap->written.empty());
    EXPECT_EQ(tap->written[0], (Bytes{0xB0, 0x28, 0x00, 0x00, 0x27}));
    // The older count request carries two zero bytes: A0 04 01 02 00 00, sum 0xA7.
    const uint8_t older[] = {0xA0, 0x04, 0x01, 0x02, 0x00, 0x00};
    // 0xA0 + 0x04 + 0x01 + 0x02 = 0xA7, and NOT gives 0x58. The two zero data bytes add nothing
    // but are still covered by the checksum.
    EXPECT_EQ(deepsix_excursion_checksum(older, sizeof(older)), 0x58);
    // No dives: the count is asked for, nothing else.
    EXPECT_EQ(sim->requests(), (std::vector<unsigned int>{0xB028, 0xA001, 0xA002, 0xA003, 0xC005, 0xC006}));
    // With no dives the progress ends at 1000 of 1000.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.back().current, 1000u);
    EXPECT_EQ(progress.back().maximum, 1000u);
}

TEST_F(DeepsixExcursionTest, NewerFirmwareWalksTheIndexesNewestFirst)
{
    const std::vector<Bytes> records = logbook_records();
    start(records);
    // Profile reads are answered in pieces of 97 bytes, so each profile needs several exchanges
    // that the backend must join in order.
    sim->set_piece(97);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    // Dives come back newest first, in reverse of records. Each fingerprint is the six bytes at
    // offset 12 of its record.
    ASSERT_EQ(download.dives.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const Bytes &expected = records[records.size() - 1 - i];
        EXPECT_EQ(download.dives[i], expected);
        EXPECT_EQ(download.fingerprints[i], Bytes(expected.begin() + 12, expected.begin() + 18));
    }
    // Indexes 5, 8, 11, 14 from the oldest: each header, then its profile pieces.
    std::vector<unsigned int> headers;
    // requested() lists the dive index of each header request. The newer firmware gives indexes
    // counted from the oldest, and the backend walks them down from 14.
    for (unsigned int index : sim->requested())
        headers.push_back(index);
    EXPECT_EQ(headers, (std::vector<unsigned int>{14, 11, 8, 5}));

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, 0u);
    // The firmware number packs the last two characters of "D01-6B": '6' << 8 | 'B'.
    EXPECT_EQ(devinfo[0].firmware, static_cast<unsigned int>('6' << 8 | 'B'));
    EXPECT_EQ(devinfo[0].serial, 204871530u);

    ASSERT_GE(progress.size(), 3u);
    // The first progress event has no known maximum yet (0xFFFFFFFF). The second reaches 1000
    // after the opening exchanges.
    EXPECT_EQ(progress[0].maximum, 0xFFFFFFFFu);
    EXPECT_EQ(progress[1].current, 1000u);
    // These values fit 1000 for the opening plus 1000 per dive: 1000 with no dives and 5000 with
    // four.
    EXPECT_EQ(progress.back().maximum, 5000u);
    EXPECT_EQ(progress.back().current, 5000u);
    // Progress never moves backwards, from the third event to the last.
    for (size_t i = 2; i < progress.size(); ++i)
        EXPECT_GE(progress[i].current, progress[i - 1].current);

    // The second newest dive's date stops the next download before it.
    ASSERT_EQ(qv_device_set_fingerprint(device, download.fingerprints[1].data(), 6), QV_STATUS_SUCCESS);
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    ASSERT_EQ(again.dives.size(), 1u);
    EXPECT_EQ(again.dives[0], records.back());

    // The newest dive's date: nothing at all.
    ASSERT_EQ(qv_device_set_fingerprint(device, download.fingerprints[0].data(), 6), QV_STATUS_SUCCESS);
    Download none;
    ASSERT_EQ(qv_device_foreach(device, collect, &none), QV_STATUS_SUCCESS);
    EXPECT_TRUE(none.dives.empty());

    // A null fingerprint of size 0 clears the stored one, so the full logbook is available again.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download first;
    // The collect callback stops after one dive. foreach still reports success when the callback
    // ends the walk.
    first.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &first), QV_STATUS_SUCCESS);
    EXPECT_EQ(first.dives.size(), 1u);
    const unsigned char four[4] = {};
    // Only six-byte fingerprints, or none at all, are accepted. Four bytes are rejected.
    EXPECT_EQ(qv_device_set_fingerprint(device, four, sizeof(four)), QV_STATUS_INVALIDARGS);
}

TEST_F(DeepsixExcursionTest, OlderFirmwareCountsDownFromTheNumberOfDives)
{
    const std::vector<Bytes> records = v0_records();
    // "D01-4C" takes the older path, which counts down from the number of dives instead of
    // following indexes.
    start(records, "D01-4C");
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 2u);
    // The two older dives also arrive newest first.
    EXPECT_EQ(download.dives[0], records[1]);
    EXPECT_EQ(download.dives[1], records[0]);
    // The header requests go from the count, 2, down to 1.
    EXPECT_EQ(sim->requested(), (std::vector<unsigned int>{2, 1}));
    const std::vector<unsigned int> &requests = sim->requests();
    // The older count request (A0 04) is used. The newer count request (C0 05) and the
    // previous-index request (C0 08) never appear on this path.
    EXPECT_NE(std::find(requests.begin(), requests.end(), 0xA004u), requests.end());
    EXPECT_EQ(std::find(requests.begin(), requests.end(), 0xC005u), requests.end());
    EXPECT_EQ(std::find(requests.begin(), requests.end(), 0xC008u), requests.end());
    ASSERT_EQ(devinfo.size(), 1u);
    // The firmware number again comes from the last two characters of the software string.
    EXPECT_EQ(devinfo[0].firmware, static_cast<unsigned int>('4' << 8 | 'C'));
}

TEST_F(DeepsixExcursionTest, AHeaderOfTheWrongSizeIsADataFormatError)
{
    // Older firmware sends 156-byte headers only: a descriptor-format dive
    // with its 140-byte header does not fit.
    std::vector<Bytes> records = v0_records();
    // Logbook dive 2 is in the descriptor format. It is appended last, so it is the newest dive
    // and the first header fetched, and nothing is delivered before the error.
    records.push_back(ds::encode(ds::builtin_logbook()[2]));
    start(records, "D01-5A");
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Unexpected size of the dive header (140)."));
    EXPECT_TRUE(download.dives.empty());
}

// Describes one injected protocol fault and the outcome the download must show.
struct FaultCase {
    const char *name;
    // The plan holds the fault kind, the command and subcommand it hits, and a zero-based count of
    // earlier matching requests to let through. For example {silence, 0xC0, 0x02, 1} answers the
    // first header request and stays silent on the second.
    Sim::FaultPlan plan;
    qv_status_t status;
    const char *message;
    size_t delivered; // dives delivered before the failure
};

TEST_F(DeepsixExcursionTest, ProtocolFaultsFailTheDownloadAndKeepWhatCameBefore)
{
    using F = Sim::Fault;
    // "silence" fails the second header, after one dive has been delivered. "short" cuts the first
    // previous-index answer, which comes after the newest dive was delivered. The remaining cases
    // fail before any dive is delivered.
    const FaultCase cases[] = {
        {"checksum", {F::bad_checksum, 0xC0, 0x03, 0}, QV_STATUS_PROTOCOL, "Failed to read the dive profile.", 0},
        {"silence", {F::silence, 0xC0, 0x02, 1}, QV_STATUS_TIMEOUT, "Failed to read the dive header.", 1},
        {"wrong header", {F::wrong_header, 0xA0, 0x02, 0}, QV_STATUS_PROTOCOL, "Unexpected packet header.", 0},
        {"short", {F::short_answer, 0xC0, 0x08, 0}, QV_STATUS_PROTOCOL, "Failed to read the previous dive index", 1},
        {"empty piece", {F::empty, 0xC0, 0x03, 3}, QV_STATUS_PROTOCOL, "Unexpected empty piece of the dive profile.",
         0},
        {"count", {F::silence, 0xC0, 0x05, 0}, QV_STATUS_TIMEOUT, "Failed to read the number of dives", 0},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh simulator, so the fault's request count starts from zero. The old
        // device is closed before its stream, and the log is cleared so earlier messages cannot
        // satisfy the check.
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
        logged.clear();
        start(logbook_records());
        sim->inject(c.plan);
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), c.status);
        EXPECT_TRUE(logged_message(c.message));
        // Dives delivered before the failure stay in the download.
        EXPECT_EQ(download.dives.size(), c.delivered);
    }
}

TEST_F(DeepsixExcursionTest, ChecksumAndShortPacketMessages)
{
    start(logbook_records());
    // The checksum of the first hardware version answer (A0 01) is spoiled.
    sim->inject({Sim::Fault::bad_checksum, 0xA0, 0x01, 0});
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    // The hardware version answer A1 01 01 06 01 02 00 04 00 00: sum 0xB0, NOT 0x4F.
    EXPECT_TRUE(logged_message("Unexpected packet checksum (4f)"));
    EXPECT_TRUE(logged_message("Failed to read the hardware version."));

    // Count 1 skips the load-settings request already made by the first foreach, so the second
    // foreach's request is the one cut short.
    sim->inject({Sim::Fault::short_answer, 0xB0, 0x28, 1});
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    // The short answer logs its data length, and the failure is then reported for the step that
    // needed it.
    EXPECT_TRUE(logged_message("Packet data too short (4)."));
    EXPECT_TRUE(logged_message("Failed to load the settings."));
}

// Answers one request (command and sub-command) with its own packet; every
// other request goes to the simulator.
class Override : public qvsim::Device {
public:
    // Only a reference to the inner device is kept, so the inner device must outlive the wrapper.
    Override(qvsim::Device &inner, uint8_t command, uint8_t subcommand, Bytes answer)
        : inner_(inner), command_(command), subcommand_(subcommand), answer_(std::move(answer))
    {
    }
    void on_receive(qvsim::Link &link, const uint8_t *data, size_t size) override
    {
        // The match is on the first two request bytes only. The reply is sent exactly as given,
        // with whatever checksum it was built with.
        if (size >= 2 && data[0] == command_ && data[1] == subcommand_)
            link.send(answer_);
        else
            inner_.on_receive(link, data, size);
    }

private:
    qvsim::Device &inner_;
    uint8_t command_, subcommand_;
    Bytes answer_;
};

TEST_F(DeepsixExcursionTest, AnswersOfTheWrongLengthAreProtocolErrors)
{
    struct Case {
        const char *name;
        uint8_t command, subcommand;
        Bytes answer;
        const char *message;
    };
    const Case cases[] = {
        // A one-byte count would leave half of the number undefined.
        {"short count", 0xC0, 0x05, Sim::packet(0xC1, 0x05, 1, {3}), "Failed to read the number of dives"},
        {"long serial", 0xA0, 0x03, Sim::packet(0xA1, 0x03, 1, Bytes(13, '1')), "Failed to read the serial number."},
        {"three header bytes", 0xC0, 0x05, Bytes{0xC1, 0x05, 0x01}, "Packet header too short (3)."},
        {"answer to another flag", 0xA0, 0x02, Sim::packet(0xA1, 0x02, 0, Bytes(6, 'D')), "Unexpected packet header."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        // The fixture's start() builds its own simulator, so this test wires the wrapper, stream
        // and device by hand, each over BLE.
        Sim inner(logbook_records());
        Override device_side(inner, c.command, c.subcommand, c.answer);
        qvsim::Clock link_clock;
        qv_iostream_t *link_stream = nullptr;
        ASSERT_EQ(qvsim_memstream_open(&link_stream, context, device_side, link_clock, QV_TRANSPORT_BLE),
                  QV_STATUS_SUCCESS);
        qv_device_t *opened = nullptr;
        ASSERT_EQ(deepsix_excursion_device_open(&opened, context, link_stream), QV_STATUS_SUCCESS);
        Download download;
        EXPECT_EQ(qv_device_foreach(opened, collect, &download), QV_STATUS_PROTOCOL);
        EXPECT_TRUE(logged_message(c.message));
        EXPECT_TRUE(download.dives.empty());
        // The device is closed before its stream, as in the fixture.
        qv_device_close(opened);
        qv_iostream_close(link_stream);
    }
}

TEST_F(DeepsixExcursionTest, AnOverlongProfilePieceIsCutToTheAnnouncedLength)
{
    const std::vector<Bytes> records = logbook_records();
    start(records);
    // Pieces of 250 bytes: the 1211-byte profile takes 250 × 4 + 211, so the fifth piece holds 211
    // bytes.
    sim->set_piece(250);
    // The newest dive's profile is 1211 bytes: its last piece (the fifth)
    // runs 16 bytes past the end.
    ASSERT_EQ(records.back()[8] | records.back()[9] << 8, 1211);
    // Count 4 hits the fifth profile request, and those pieces belong to the newest dive because
    // it is downloaded first.
    sim->inject({Sim::Fault::overlong, 0xC0, 0x03, 4});
    Download download;
    download.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    // The record matches exactly, so the extra bytes were dropped and the profile was not
    // lengthened.
    EXPECT_EQ(download.dives[0], records.back());
}

TEST_F(DeepsixExcursionTest, CancellationStopsBeforeTheNextExchange)
{
    start(logbook_records());
    // Cancellation starts once device info has been reported. The backend checks it before the
    // next exchange, so no dive is delivered.
    cancel = [this] { return devinfo.size() == 1; };
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_TRUE(download.dives.empty());
}

TEST_F(DeepsixExcursionTest, TimesyncSetsDateTimeAndStoresThem)
{
    start({});
    // The fields are year, month, day, hour, minute, second and a timezone of 3600 s. The timezone
    // does not reach the device clock.
    qv_datetime_t datetime = {2026, 12, 13, 20, 5, 9, 3600};
    ASSERT_EQ(qv_device_timesync(device, &datetime), QV_STATUS_SUCCESS);
    // The date goes out first as year − 2000, month, day, then the time as hour, minute, second.
    EXPECT_EQ(sim->clock(), (std::vector<Bytes>{{26, 12, 13}, {20, 5, 9}}));
    // The settings are stored once per successful timesync.
    EXPECT_EQ(sim->stored(), 1u);
    // The date request: B0 01 00 03 1A 0C 0D, then NOT of the sum.
    const Bytes date = {0xB0, 0x01, 0x00, 0x03, 26, 12, 13};
    ASSERT_GE(tap->written.size(), 1u);
    Bytes expected = date;
    // The checksum byte is appended to the date packet, as in the load-settings packet.
    expected.push_back(deepsix_excursion_checksum(date.data(), date.size()));
    EXPECT_EQ(tap->written[0], expected);

    const struct {
        unsigned int year;
        qv_status_t status;
    } years[] = {{1999, QV_STATUS_INVALIDARGS}, {2256, QV_STATUS_INVALIDARGS}, {2000, QV_STATUS_SUCCESS},
                 {2255, QV_STATUS_SUCCESS}};
    for (const auto &y : years) {
        datetime.year = y.year;
        EXPECT_EQ(qv_device_timesync(device, &datetime), y.status) << y.year;
    }
    // The rejected years log this message.
    EXPECT_TRUE(logged_message("Invalid date/time value specified."));

    datetime.year = 2026;
    // Count 3 passes the three date requests of the earlier successful calls (the first call, 2000
    // and 2255) and spoils the echo of the fourth.
    sim->inject({Sim::Fault::bad_echo, 0xB0, 0x01, 3});
    EXPECT_EQ(qv_device_timesync(device, &datetime), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Failed to verify the date."));
    // The failed date call made no time request, so three successful time requests come before
    // this one.
    sim->inject({Sim::Fault::bad_echo, 0xB0, 0x03, 3});
    EXPECT_EQ(qv_device_timesync(device, &datetime), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Failed to verify the time."));
    // Storing the settings (B0 27) gets no answer, so the call fails with a timeout.
    sim->inject({Sim::Fault::silence, 0xB0, 0x27, 3});
    EXPECT_EQ(qv_device_timesync(device, &datetime), QV_STATUS_TIMEOUT);
    EXPECT_TRUE(logged_message("Failed to store the settings."));
}

// ---------------------------------------------------------------------------
// Parser

struct Sample {
    // One delivered sample: its type and a copy of its value.
    qv_sample_type_t type;
    qv_sample_value_t value;
};

// The parser callback appends a copy of each sample to the std::vector<Sample> passed as userdata.
void collect_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    static_cast<std::vector<Sample> *>(userdata)->push_back({type, *value});
}

class DeepsixParserTest : public qvtest::LoggedContextTest {
protected:
    // Destroys the parser left by the last parse() before the logging context goes away.
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    // Replaces any earlier parser and clears the earlier samples, so each record in a loop is
    // checked on its own.
    void parse(const Bytes &record)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        samples.clear();
        ASSERT_EQ(deepsix_excursion_parser_create(&parser, context, record.data(), record.size()), QV_STATUS_SUCCESS);
    }

    qv_status_t walk() { return qv_parser_samples_foreach(parser, collect_sample, &samples); }

    // Keeps only the samples of one type, in delivery order.
    std::vector<Sample> of(qv_sample_type_t type) const
    {
        std::vector<Sample> out;
        for (const Sample &s : samples) {
            if (s.type == type)
                out.push_back(s);
        }
        return out;
    }

    qv_parser_t *parser = nullptr;
    std::vector<Sample> samples;
};

// Expected depth in metres: the gauge pressure in mbar times 100 gives Pa, divided by density × g.
// For example, 1981 − 1000 = 981 mbar in fresh water gives 98100 / 9806.65 ≈ 10.003 m. Version 0
// assumes 1024 kg/m³, and version 1 uses 1000 + 10 × density_code.
double depth(const ds::Dive &dive, double metres)
{
    const double density = dive.version == 0 ? 1024.0 : 1000.0 + 10.0 * dive.density_code;
    return (ds::pressure(dive, metres) - static_cast<double>(dive.atmospheric)) * 100.0 / (density * 9.80665);
}

TEST_F(DeepsixParserTest, LogbookDivesDecodeInBothFormats)
{
    const std::vector<ds::Dive> &dives = ds::builtin_logbook();
    // One timezone in seconds per logbook dive. The first dive reports none.
    const int32_t zones[] = {QV_TIMEZONE_NONE, 7200, 7200, -3600};
    for (size_t n = 0; n < dives.size(); ++n) {
        SCOPED_TRACE(n);
        const ds::Dive &dive = dives[n];
        parse(ds::encode(dive));

        qv_datetime_t dt{};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, static_cast<int>(dive.year));
        EXPECT_EQ(dt.month, static_cast<int>(dive.month));
        EXPECT_EQ(dt.day, static_cast<int>(dive.day));
        EXPECT_EQ(dt.hour, static_cast<int>(dive.hour));
        EXPECT_EQ(dt.minute, static_cast<int>(dive.minute));
        EXPECT_EQ(dt.second, static_cast<int>(dive.second));
        EXPECT_EQ(dt.timezone, zones[n]);

        unsigned int divetime = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        // The dive time is the number of samples times the sample interval.
        EXPECT_EQ(divetime, dive.samples.size() * dive.interval);
        double maxdepth = 0.0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
        double deepest = 0.0;
        for (const ds::Sample &s : dive.samples)
            deepest = std::max(deepest, s.depth);
        // The maximum depth agrees with the deepest sample within 2 cm.
        EXPECT_NEAR(maxdepth, deepest, 0.02);
        double atmospheric = 0.0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_ATMOSPHERIC, 0, &atmospheric), QV_STATUS_SUCCESS);
        // Atmospheric pressure is stored in mbar and reported in bar.
        EXPECT_DOUBLE_EQ(atmospheric, dive.atmospheric / 1000.0);
        qv_salinity_t salinity{};
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), QV_STATUS_SUCCESS);
        const double density = dive.version == 0 ? 1024.0 : 1000.0 + 10.0 * dive.density_code;
        EXPECT_DOUBLE_EQ(salinity.density, density);
        // A density of exactly 1000 counts as fresh water. Anything else counts as salt water.
        EXPECT_EQ(salinity.type, density == 1000.0 ? QV_WATER_FRESH : QV_WATER_SALT);
        qv_divemode_t mode = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
        // A divemode of 3 maps to closed circuit. Any other value maps to open circuit.
        EXPECT_EQ(mode, dive.divemode == 3 ? QV_DIVEMODE_CCR : QV_DIVEMODE_OC);
        qv_decomodel_t model{};
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &model), QV_STATUS_SUCCESS);
        EXPECT_EQ(model.type, QV_DECOMODEL_BUHLMANN);
        // Version 0 records carry no gradient factors, so both read as zero.
        EXPECT_EQ(model.params.gf.low, dive.version == 0 ? 0u : dive.gf_low);
        EXPECT_EQ(model.params.gf.high, dive.version == 0 ? 0u : dive.gf_high);
        double value = 0.0;
        // Average depth and surface temperature exist only in the descriptor format. Maximum
        // temperature is never available.
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &value),
                  dive.version == 0 ? QV_STATUS_UNSUPPORTED : QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_SURFACE, 0, &value),
                  dive.version == 0 ? QV_STATUS_UNSUPPORTED : QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MAXIMUM, 0, &value), QV_STATUS_UNSUPPORTED);

        ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
        const std::vector<Sample> times = of(QV_SAMPLE_TIME);
        const std::vector<Sample> depths = of(QV_SAMPLE_DEPTH);
        ASSERT_EQ(times.size(), dive.samples.size());
        ASSERT_EQ(depths.size(), dive.samples.size());
        for (size_t i = 0; i < times.size(); ++i) {
            // Sample times are in milliseconds, and the first sample comes one interval into the
            // dive: (i + 1) × interval × 1000.
            EXPECT_EQ(times[i].value.time, (i + 1) * dive.interval * 1000);
            EXPECT_NEAR(depths[i].value.depth, depth(dive, dive.samples[i].depth), 1e-9);
        }
    }
}

TEST_F(DeepsixParserTest, OldestFirmwareTemperatureRules)
{
    // The first logbook dive: firmware D01-4C, sample 4 has the word 1400
    // (an 8-byte record without temperature), sample 5 the word 5.
    const ds::Dive &dive = ds::builtin_logbook()[0];
    parse(ds::encode(dive));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    EXPECT_EQ(of(QV_SAMPLE_DEPTH).size(), dive.samples.size());
    // Two samples carry no temperature, so there are two fewer temperatures than depths.
    EXPECT_EQ(of(QV_SAMPLE_TEMPERATURE).size(), dive.samples.size() - 2);
    // Before sample 4 every depth is followed by its temperature, at sample
    // 4 and 5 the next sample's time comes straight after the depth.
    size_t index = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].type != QV_SAMPLE_DEPTH)
            continue;
        const bool has = i + 1 < samples.size() && samples[i + 1].type == QV_SAMPLE_TEMPERATURE;
        // index counts depth samples from zero, so 3 and 4 are the fourth and fifth samples.
        EXPECT_EQ(has, index != 3 && index != 4) << index;
        if (has) {
            // Temperatures are compared after rounding to tenths of a degree.
            EXPECT_DOUBLE_EQ(samples[i + 1].value.temperature, std::round(dive.samples[index].temperature * 10) / 10);
        }
        ++index;
    }
    // The CNS records of the second dive.
    parse(ds::encode(ds::builtin_logbook()[1]));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    const std::vector<Sample> cns = of(QV_SAMPLE_CNS);
    ASSERT_FALSE(cns.empty());
    // The first CNS value of the second logbook dive is 0.02.
    EXPECT_DOUBLE_EQ(cns[0].value.cns, 0.02);
}

// A version 0 record: the 156-byte header with firmware, interval 10 and
// atmospheric 1000, then the given profile bytes.
Bytes v0_record(const std::string &firmware, const Bytes &profile)
{
    // The header length byte at offset 2 is set to 156, the size the version 0 format needs.
    Bytes header(156, 0);
    header[2] = 156;
    // Bytes 12 to 14 hold the date, within the six bytes the download uses as a fingerprint.
    header[12] = 26, header[13] = 3, header[14] = 4;
    // The profile length is a 32-bit little-endian value at offset 8, and the interval is at
    // offset 24.
    qvsim::bytes::put32_le(header, 8, static_cast<uint32_t>(profile.size()));
    qvsim::bytes::put32_le(header, 24, 10);
    for (size_t i = 0; i < firmware.size(); ++i)
        header[48 + i] = static_cast<uint8_t>(firmware[i]);
    // Atmospheric pressure of 1000 mbar as a 32-bit value at offset 56. Only the low word is used,
    // as the second record in VersionZeroRecords shows.
    qvsim::bytes::put32_le(header, 56, 1000);
    header.insert(header.end(), profile.begin(), profile.end());
    return header;
}

TEST_F(DeepsixParserTest, VersionZeroRecords)
{
    // Oldest firmware: a depth record with 1400 takes 8 bytes and its
    // last two bytes are not a record of their own.
    parse(v0_record("D01-4C", {2, 0, 0xE8, 0x03 + 1, 0x78, 0x05, 0x05, 0x00, 2, 0, 0xE8, 0x03, 0xC8, 0x00}));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    ASSERT_EQ(of(QV_SAMPLE_DEPTH).size(), 2u);
    // 1256 − 1000 = 256 mbar gives 25600 Pa over 1024 × 9.80665 = 10042.0096.
    EXPECT_NEAR(of(QV_SAMPLE_DEPTH)[0].value.depth, 25600.0 / 10042.0096, 1e-9);
    ASSERT_EQ(of(QV_SAMPLE_TEMPERATURE).size(), 1u);
    EXPECT_DOUBLE_EQ(of(QV_SAMPLE_TEMPERATURE)[0].value.temperature, 20.0);

    // The surface pressure is the 16-bit word the atmospheric field reports:
    // the two bytes after it do not shift the depths.
    Bytes record = v0_record("D01-5B", {2, 0, 0xE8, 0x03 + 1, 0xC8, 0x00});
    // Bytes 58 and 59 are the upper half of the 32-bit field at 56. They are set so that only a
    // parser reading all four bytes would see a different surface pressure.
    record[58] = 0x01;
    record[59] = 0x80;
    parse(record);
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    ASSERT_EQ(of(QV_SAMPLE_DEPTH).size(), 1u);
    EXPECT_NEAR(of(QV_SAMPLE_DEPTH)[0].value.depth, 25600.0 / 10042.0096, 1e-9);

    struct Case {
        const char *name;
        std::string firmware;
        Bytes profile;
        qv_status_t status;
        const char *message;
        size_t depths;
    };
    const Case cases[] = {
        {"type 0", "D01-5B", {0, 0, 0, 0, 0, 0}, QV_STATUS_DATAFORMAT, "Unknown sample type (0).", 0},
        {"type 5 on the oldest", "D01-4C", {5, 0, 0, 0, 0, 0}, QV_STATUS_DATAFORMAT, "Unknown sample type (5).", 0},
        {"type 6", "D01-5B", {6, 0, 0, 0, 0, 0}, QV_STATUS_DATAFORMAT, "Unknown sample type (6).", 0},
        {"cut record", "D01-5B", {2, 0, 0xE8, 0x03, 0xC8, 0x00, 1, 0, 0, 0}, QV_STATUS_SUCCESS,
         "Unexpected end of data.", 1},
        {"cut long record", "D01-4C", {2, 0, 0xE8, 0x03, 0x78, 0x05, 0}, QV_STATUS_SUCCESS, "Unexpected end of data.",
         0},
        {"one byte only", "D01-5B", {7}, QV_STATUS_SUCCESS, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        parse(v0_record(c.firmware, c.profile));
        EXPECT_EQ(walk(), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged_message(c.message));
        }
        EXPECT_EQ(of(QV_SAMPLE_DEPTH).size(), c.depths);
    }
}

// A version 1 record: a 129-byte header (interval 10, fresh water,
// atmospheric 1000) and the given descriptors and samples.
Bytes v1_record(const Bytes &profile, unsigned int header_length = 129)
{
    // header_length lets tests build headers shorter or longer than 129. Byte 3 set to 1 marks the
    // descriptor format.
    Bytes header(header_length, 0);
    header[2] = static_cast<uint8_t>(header_length);
    header[3] = 1;
    header[5] = 10;
    // Byte 7 is zero, which gives fresh water at 1000 kg/m³, as in depth() above.
    header[7] = 0;
    header[12] = 26, header[13] = 3, header[14] = 4;
    qvsim::bytes::put32_le(header, 8, static_cast<uint32_t>(profile.size()));
    // Atmospheric pressure is a 16-bit little-endian word at offset 45.
    qvsim::bytes::put16_le(header, 45, 1000);
    header.insert(header.end(), profile.begin(), profile.end());
    return header;
}

TEST_F(DeepsixParserTest, VersionOneDescriptorsLayTheSamplesOut)
{
    // Temperature every sample, CNS every second one; events gas change,
    // alarms, setpoint (2 bytes) and time mark.
    const Bytes profile = {
        2, 0, 2, 1, 2, 2, 2,          // sample descriptors
        4, 7, 3, 8, 1, 9, 2, 10, 6,   // event descriptors
        // sample 1: 1981 mbar, events: gas (1, 32, 0) and alarms 0x41, temperature 20.5
        0xBD, 0x07, 6, 0x80, 0x01, 1, 32, 0, 0x41, 0xCD, 0x00,
        // sample 2: 2000 mbar, setpoint 1.3 and time mark (counter + 1: 3, time 100), temp 20.0
        0xD0, 0x07, 10, 0x00, 0x06, 13, 0, 1, 0, 100, 0, 0, 0, 0xC8, 0x00,
        // sample 3: 1000 mbar, no events, temperature 19.9, CNS 0.1234 (counter 4)
        0xE8, 0x03, 0, 0xC7, 0x00, 0xD2, 0x04,
    };
    parse(v1_record(profile));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    const std::vector<Sample> times = of(QV_SAMPLE_TIME);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[0].value.time, 10000u);
    EXPECT_EQ(times[1].value.time, 20000u);
    // 100 s from the time mark plus one 10 s interval gives 110 s.
    EXPECT_EQ(times[2].value.time, 110000u); // after the time mark at 100 s
    const std::vector<Sample> depths = of(QV_SAMPLE_DEPTH);
    ASSERT_EQ(depths.size(), 3u);
    EXPECT_NEAR(depths[0].value.depth, 981.0 * 100.0 / (1000.0 * 9.80665), 1e-9);
    // 1000 mbar equals the atmospheric pressure, so the third sample is at zero depth.
    EXPECT_NEAR(depths[2].value.depth, 0.0, 1e-12);
    ASSERT_EQ(of(QV_SAMPLE_GASMIX).size(), 1u);
    EXPECT_EQ(of(QV_SAMPLE_GASMIX)[0].value.gasmix, 0u);
    const std::vector<Sample> events = of(QV_SAMPLE_EVENT);
    // Alarm byte 0x41 has bits 0 and 6. Bit 0 becomes an ascent event, and bit 6 is logged and
    // skipped.
    ASSERT_EQ(events.size(), 1u); // bit 0 (ascent); bit 6 is unknown
    EXPECT_EQ(events[0].value.event.type, QV_SAMPLE_EVENT_ASCENT);
    EXPECT_TRUE(logged_message("Unknown event (6)."));
    ASSERT_EQ(of(QV_SAMPLE_SETPOINT).size(), 1u);
    // Setpoint byte 13 is read as 1.3 (tenths).
    EXPECT_DOUBLE_EQ(of(QV_SAMPLE_SETPOINT)[0].value.setpoint, 1.3);
    const std::vector<Sample> temperatures = of(QV_SAMPLE_TEMPERATURE);
    ASSERT_EQ(temperatures.size(), 3u);
    // 0xCD = 205 gives 20.5, and 0xC7 = 199 gives 19.9. CNS 0x04D2 = 1234 gives 0.1234
    // (ten-thousandths).
    EXPECT_DOUBLE_EQ(temperatures[0].value.temperature, 20.5);
    EXPECT_DOUBLE_EQ(temperatures[2].value.temperature, 19.9);
    const std::vector<Sample> cns = of(QV_SAMPLE_CNS);
    // Without the time mark the CNS would follow sample 2; with it, sample 3.
    ASSERT_EQ(cns.size(), 1u);
    EXPECT_DOUBLE_EQ(cns[0].value.cns, 0.1234);
    // CNS comes last in the sample, after the temperature.
    ASSERT_EQ(samples.back().type, QV_SAMPLE_CNS);

    unsigned int count = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    qv_gasmix_t mix{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
    // The gas event's 32 % oxygen and no helium leave 68 % nitrogen.
    EXPECT_DOUBLE_EQ(mix.oxygen, 0.32);
    EXPECT_DOUBLE_EQ(mix.helium, 0.0);
    EXPECT_DOUBLE_EQ(mix.nitrogen, 0.68);
    // Only one mix exists, so index 1 is out of range.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 1, &mix), QV_STATUS_INVALIDARGS);
}

TEST_F(DeepsixParserTest, VersionOneDecompressionStates)
{
    // Sample descriptor type 1 of 7 bytes every sample. Each value starts with a kind byte (0 NDL,
    // 2 deco stop, 4 safety stop), then 16-bit time to surface, stop pressure and time.
    const Bytes profile = {
        1, 1, 7, 1, // decompression every sample
        0,          // no events
        0xE8, 0x03, 0, 0x00, 42, 0, 0, 0, 0, 0,                 // NDL 42
        0xE8, 0x03, 0, 0x02, 0x2C, 0x01, 0x58, 0x04, 120, 0,    // deco stop at 1112 mbar, 120 s, tts 300
        0xE8, 0x03, 0, 0x04, 0, 0, 0x4C, 0x04, 180, 0,          // safety stop at 1100 mbar, 180 s
    };
    parse(v1_record(profile));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    const std::vector<Sample> deco = of(QV_SAMPLE_DECO);
    ASSERT_EQ(deco.size(), 3u);
    EXPECT_EQ(deco[0].value.deco.type, QV_DECO_NDL);
    EXPECT_EQ(deco[0].value.deco.time, 42u);
    EXPECT_DOUBLE_EQ(deco[0].value.deco.depth, 0.0);
    EXPECT_EQ(deco[1].value.deco.type, QV_DECO_DECOSTOP);
    EXPECT_EQ(deco[1].value.deco.time, 120u);
    EXPECT_EQ(deco[1].value.deco.tts, 300u);
    // 1112 − 1000 = 112 mbar above the surface gives the stop depth in fresh water.
    EXPECT_NEAR(deco[1].value.deco.depth, 112.0 * 100.0 / (1000.0 * 9.80665), 1e-9);
    EXPECT_EQ(deco[2].value.deco.type, QV_DECO_SAFETYSTOP);
    EXPECT_EQ(deco[2].value.deco.time, 180u);
    EXPECT_NEAR(deco[2].value.deco.depth, 100.0 * 100.0 / (1000.0 * 9.80665), 1e-9);
}

TEST_F(DeepsixParserTest, VersionOneMalformedRecords)
{
    struct Case {
        const char *name;
        Bytes profile;
        qv_status_t status;
        const char *message; // nullptr: none expected
        size_t times;        // samples delivered before the failure
    };
    // At most seven sample and seven event descriptors are allowed. A size that does not fit a
    // known type is a data format error, except for a descriptor with interval 0, which is skipped
    // without its size being checked.
    const Case cases[] = {
        {"no descriptor count", {}, QV_STATUS_DATAFORMAT, "Buffer overflow detected!", 0},
        {"eight sample descriptors", {8}, QV_STATUS_DATAFORMAT, "Too many sample descriptors (8).", 0},
        {"cut sample descriptor", {1, 0, 2}, QV_STATUS_DATAFORMAT, "Buffer overflow detected!", 0},
        {"deco size", {1, 1, 6, 1, 0}, QV_STATUS_DATAFORMAT, "Unexpected sample size (6).", 0},
        {"temperature size", {1, 0, 3, 1, 0}, QV_STATUS_DATAFORMAT, "Unexpected sample size (3).", 0},
        {"unknown sample descriptor", {1, 5, 1, 1, 0, 0xE8, 0x03, 0, 9}, QV_STATUS_SUCCESS,
         "Unknown sample descriptor (5 1 1).", 1},
        {"disabled sample descriptor", {1, 1, 3, 0, 0, 0xE8, 0x03, 0}, QV_STATUS_SUCCESS, nullptr, 1},
        {"eight event descriptors", {0, 8}, QV_STATUS_DATAFORMAT, "Too many event descriptors (8).", 0},
        {"no event count", {0}, QV_STATUS_DATAFORMAT, "Buffer overflow detected!", 0},
        {"gas change size", {0, 1, 7, 2}, QV_STATUS_DATAFORMAT, "Unexpected event size (2).", 0},
        {"alarm size", {0, 1, 8, 2}, QV_STATUS_DATAFORMAT, "Unexpected event size (2).", 0},
        {"setpoint size", {0, 1, 9, 3}, QV_STATUS_DATAFORMAT, "Unexpected event size (3).", 0},
        {"time mark size", {0, 1, 10, 4}, QV_STATUS_DATAFORMAT, "Unexpected event size (4).", 0},
        {"unknown event descriptor", {0, 1, 11, 2, 0xE8, 0x03, 6, 0x00, 0x08, 1, 2, 0, 0}, QV_STATUS_SUCCESS,
         "Unknown event (11 2).", 1},
        {"event block of one byte", {0, 0, 0xE8, 0x03, 1, 0}, QV_STATUS_DATAFORMAT, "Buffer overflow detected!", 1},
        {"event block past the data", {0, 0, 0xE8, 0x03, 4, 0, 0}, QV_STATUS_DATAFORMAT, "Buffer overflow detected!",
         1},
        {"event past its block", {0, 1, 7, 3, 0xE8, 0x03, 3, 0x80, 0x00, 1}, QV_STATUS_DATAFORMAT,
         "Buffer overflow detected!", 1},
        {"remaining bytes", {0, 0, 0xE8, 0x03, 5, 0, 0, 1, 2, 3}, QV_STATUS_SUCCESS, "Remaining 3 bytes skipped.", 1},
        {"sample value past the data", {1, 0, 2, 1, 0, 0xE8, 0x03, 0, 0x10}, QV_STATUS_DATAFORMAT,
         "Buffer overflow detected!", 1},
        {"time mark backwards",
         {0, 1, 10, 6, 0xE8, 0x03, 0, 0xE8, 0x03, 0, 0xE8, 0x03, 8, 0x00, 0x04, 0, 0, 5, 0, 0, 0},
         QV_STATUS_DATAFORMAT, "Timestamp moved backwards (5 30).", 3},
        {"setpoint of four bytes", {0, 1, 9, 4, 0xE8, 0x03, 6, 0x00, 0x02, 13, 0, 0, 0}, QV_STATUS_SUCCESS, nullptr,
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        parse(v1_record(c.profile));
        EXPECT_EQ(walk(), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged_message(c.message));
        }
        EXPECT_EQ(of(QV_SAMPLE_TIME).size(), c.times);
        // None of these records produces a setpoint.
        EXPECT_TRUE(of(QV_SAMPLE_SETPOINT).empty());
        // After a failed walk, fields that need it report the same status.
        if (c.status != QV_STATUS_SUCCESS) {
            // The fields that need the walk fail with it, whatever the field.
            unsigned int divetime = 0;
            EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), c.status);
            unsigned int count = 0;
            EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), c.status);
        }
    }
}

TEST_F(DeepsixParserTest, AlarmsAndTheGasMixLimit)
{
    // Alarm bits 0 to 5 in one byte: five events (bit 5 gives none).
    Bytes profile = {0, 2, 8, 1, 7, 3, 0xE8, 0x03, 3, 0x00, 0x01, 0x3F};
    parse(v1_record(profile));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    const std::vector<Sample> events = of(QV_SAMPLE_EVENT);
    const qv_sample_event_t expected[] = {QV_SAMPLE_EVENT_ASCENT, QV_SAMPLE_EVENT_CEILING, QV_SAMPLE_EVENT_PO2,
                                          QV_SAMPLE_EVENT_MAXDEPTH, QV_SAMPLE_EVENT_DIVETIME};
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].value.event.type, expected[i]);
        EXPECT_EQ(events[i].value.event.value, 0u);
    }

    // Twenty distinct mixes fit (a repeated one keeps its index), the
    // twenty-first does not.
    auto gas_sample = [](Bytes &p, uint8_t oxygen) {
        // Each gas sample holds 1000 mbar and a 5-byte block: mask 0x0080, then 1, the oxygen
        // percentage and 0 helium.
        p.insert(p.end(), {0xE8, 0x03, 5, 0x80, 0x00, 1, oxygen, 0});
    };
    profile = {0, 1, 7, 3};
    // Oxygen from 21 to 40 gives twenty distinct mixes.
    for (uint8_t o2 = 21; o2 < 41; ++o2)
        gas_sample(profile, o2);
    // A repeat of 21 % maps back to index 0 without taking a new slot.
    gas_sample(profile, 21);
    parse(v1_record(profile));
    ASSERT_EQ(walk(), QV_STATUS_SUCCESS);
    const std::vector<Sample> mixes = of(QV_SAMPLE_GASMIX);
    ASSERT_EQ(mixes.size(), 21u);
    EXPECT_EQ(mixes[19].value.gasmix, 19u);
    EXPECT_EQ(mixes[20].value.gasmix, 0u);
    // A mix of 41 % would be the twenty-first distinct one, so the walk fails with no memory.
    gas_sample(profile, 41);
    parse(v1_record(profile));
    EXPECT_EQ(walk(), QV_STATUS_NOMEMORY);
    EXPECT_TRUE(logged_message("Maximum number of gas mixes reached."));
}

TEST_F(DeepsixParserTest, ShortRecordsAreDataFormatErrors)
{
    struct Case {
        const char *name;
        Bytes record;
        qv_status_t datetime, field, samples;
    };
    // 128 bytes long, but the header claims 129 in the descriptor format.
    Bytes v1_128(128, 0);
    v1_128[2] = 129, v1_128[3] = 1;
    Bytes v1_short_header = v1_record({0, 0});
    // A header length of 128 is still enough for the date, but not for fields or samples.
    v1_short_header[2] = 128;
    Bytes v1_past = v1_record({0, 0});
    // A header length of 250 reaches past the end of the record.
    v1_past[2] = 250;
    const Case cases[] = {
        {"127 bytes", Bytes(127, 0), QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT},
        {"version 0 of 155 bytes", Bytes(155, 0), QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT},
        {"version 0 header alone", v0_record("D01-5B", {}), QV_STATUS_SUCCESS, QV_STATUS_SUCCESS, QV_STATUS_SUCCESS},
        {"version 1 of 128 bytes", v1_128, QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT},
        {"version 1 header length 128", v1_short_header, QV_STATUS_SUCCESS, QV_STATUS_DATAFORMAT,
         QV_STATUS_DATAFORMAT},
        {"version 1 header past the data", v1_past, QV_STATUS_SUCCESS, QV_STATUS_DATAFORMAT, QV_STATUS_DATAFORMAT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        parse(c.record);
        qv_datetime_t dt{};
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), c.datetime);
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), c.field);
        EXPECT_EQ(walk(), c.samples);
    }
}

} // namespace
