// The Cressi Goa family over the serial cable and Bluetooth Low Energy: the
// framed requests, the 512-byte block transfer (with a block sent again),
// the identification from three characteristics, the dives delivered with
// identification and logbook entry in front, and the parser's layouts.
#include <libquivelmarine/ble.h>
#include <libquivelmarine/checksum.h>
#include <libquivelmarine/parser.h>

#include "backends/cressi/cressi_goa.h"
#include "backends/cressi/cressi_goa_parser.h"

#include "sim/cressi/cressi_goa.h"
#include "sim/cressi/cressi_goa_dives.h"

#include "cressi_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using cressitest::Bytes;
using cressitest::Sample;
using Sim = qvsim::CressiGoa;
namespace goa = qvsim::goa;

// Builds a simulator identity with a fixed serial of 0x01020304 and model 9, which the download
// tests later expect back in the device info. with_version chooses between an 11-byte
// identification carrying the version and a 9-byte one, where the parser infers the version from
// the firmware.
Sim::Identity identity(unsigned int version, bool with_version, unsigned int firmware)
{
    Sim::Identity id;
    id.serial = 0x01020304;
    id.model = 0x09;
    id.firmware = firmware;
    id.with_version = with_version;
    id.version = version;
    return id;
}

// The record the download delivers for a dive.
Bytes record_of(const Bytes &id, const Bytes &entry, const Bytes &data)
{
    Bytes r = {static_cast<uint8_t>(id.size()), static_cast<uint8_t>(entry.size())};
    r.insert(r.end(), id.begin(), id.end());
    r.insert(r.end(), entry.begin(), entry.end());
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

class CressiGoaTest : public cressitest::DeviceTest<Sim> {
protected:
    // Keeps the simulator in the fixture member sim, so the tests can still query requests, stray
    // bytes and exit state after the device has been opened on it. The default transport is
    // serial.
    void start(Sim simulator, qv_transport_t transport = QV_TRANSPORT_SERIAL)
    {
        sim = std::make_unique<Sim>(std::move(simulator));
        DeviceTest::start(*sim, cressi_goa_device_open, transport);
    }

    // The dives of a version's built-in logbook as the download delivers
    // them, newest first.
    std::vector<Bytes> expected(const Sim::Identity &id) const
    {
        std::vector<Bytes> result;
        // Each record is inserted at the front, which reverses the built-in logbook order. The
        // last dive in the logbook becomes the first expected record, matching the newest-first
        // order of the download.
        for (const goa::Dive &dive : goa::builtin_logbook(id.version)) {
            const Bytes data = goa::encode(dive, id.version);
            result.insert(result.begin(), record_of(id.bytes(), goa::entry(dive, data, id.version), data));
        }
        return result;
    }
};

TEST_F(CressiGoaTest, SerialDownloadOfBothLogbookGroups)
{
    struct Case {
        Sim::Identity id;
        uint8_t logbook;
        size_t fp_offset; // of the fingerprint in a delivered record
    };
    // fp_offset is the 2 length bytes, plus the identification (11 or 9 bytes), plus the logbook
    // entry, plus an offset into the dive data. With a 15-byte entry that offset is 4; with a
    // 23-byte entry it is 12. For example, 2 + 11 + 15 + 4 = 32.
    const Case cases[] = {
        {identity(4, true, 150), 0x23, 2 + 11 + 15 + 4},
        {identity(2, false, 175), 0x21, 2 + 9 + 23 + 12},
        {identity(5, false, 320), 0x23, 2 + 9 + 15 + 4},
        {identity(0, true, 150), 0x21, 2 + 11 + 23 + 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fp_offset);
        // TearDown and SetUp give each case a fresh fixture, and the recorders are cleared so one
        // case's progress or info cannot satisfy the next case's checks.
        TearDown();
        SetUp();
        progress.clear(), devinfo.clear(), vendor.clear();
        start(Sim::builtin(c.id));
        // The serial link must be set to 115200 baud with a time-out of 3000, in the same units as
        // the test clock.
        EXPECT_EQ(qvsim_memstream_link(stream)->settings().baudrate, 115200u);
        EXPECT_EQ(qvsim_memstream_timeout(stream), 3000);

        qvtest::Download result;
        ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
        const std::vector<Bytes> dives = expected(c.id);
        ASSERT_EQ(result.dives, dives);
        for (size_t i = 0; i < dives.size(); ++i)
            EXPECT_EQ(result.fingerprints[i], Bytes(dives[i].begin() + static_cast<long>(c.fp_offset),
                                                    dives[i].begin() + static_cast<long>(c.fp_offset) + 6));
        ASSERT_EQ(vendor.size(), 1u);
        EXPECT_EQ(vendor[0], c.id.bytes());
        ASSERT_FALSE(devinfo.empty());
        EXPECT_EQ(devinfo.back().model, 0x09u);
        EXPECT_EQ(devinfo.back().firmware, c.id.firmware);
        EXPECT_EQ(devinfo.back().serial, 0x01020304u);
        expect_progress_complete();
        // Progress counts 1000 for the logbook plus 1000 per dive. A logbook of four dives would
        // therefore end at a maximum of 5000.
        EXPECT_EQ(progress.back().maximum, 1000u * (dives.size() + 1));

        // The request sequence is the identification request 0x00, then one logbook read whose
        // command depends on the case (0x23 or 0x21), then one 0x22 per delivered dive. The fault
        // messages below tie 0x23 to the logbook data and 0x22 to the dive data.
        Bytes requests = {0x00, c.logbook};
        requests.insert(requests.end(), dives.size(), 0x22);
        EXPECT_EQ(sim->requests(), requests);

        EXPECT_EQ(close(), QV_STATUS_SUCCESS);
        // On serial, close must make the simulator leave its link mode; the BLE test below expects
        // the opposite.
        EXPECT_TRUE(sim->exited());
    }
}

TEST_F(CressiGoaTest, TheFingerprintLimitsTheNewDives)
{
    const Sim::Identity id = identity(4, true, 150);
    start(Sim::builtin(id));
    const std::vector<Bytes> dives = expected(id);
    const size_t fp = 2 + 11 + 15 + 4;
    // Setting the fingerprint of the second-newest record means the download stops there, so only
    // the newest dive, dives[0], comes back.
    ASSERT_EQ(qv_device_set_fingerprint(device, dives[1].data() + fp, 6), QV_STATUS_SUCCESS);
    // A 5-byte fingerprint is refused with QV_STATUS_INVALIDARGS. Because the download still
    // returns exactly one dive, the refused call also does not replace the 6-byte fingerprint set
    // just before.
    EXPECT_EQ(qv_device_set_fingerprint(device, dives[1].data() + fp, 5), QV_STATUS_INVALIDARGS);
    qvtest::Download result;
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(result.dives[0], dives[0]);

    // The newest dive's fingerprint: nothing new, progress of the logbook alone.
    TearDown();
    SetUp();
    progress.clear();
    start(Sim::builtin(id));
    ASSERT_EQ(qv_device_set_fingerprint(device, dives[0].data() + fp, 6), QV_STATUS_SUCCESS);
    qvtest::Download none;
    ASSERT_EQ(download(none), QV_STATUS_SUCCESS);
    EXPECT_TRUE(none.dives.empty());
    // Even when no dive is new, the logbook read still counts its 1000 units, so the maximum is
    // 1000 rather than 0.
    EXPECT_EQ(progress.back().maximum, 1000u);
    expect_progress_complete();
}

TEST_F(CressiGoaTest, AnEmptyLogbook)
{
    // A simulator built from empty entry and data lists. The download must succeed with no dives
    // and progress for the logbook only.
    start(Sim(identity(4, true, 150), {}, {}));
    qvtest::Download result;
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    EXPECT_TRUE(result.dives.empty());
    EXPECT_EQ(progress.back().maximum, 1000u);
}

// A dive of 1000 bytes comes in two blocks, the second carrying 490 of
// them.
Bytes dive_of_1000_bytes(goa::Dive &dive)
{
    dive.mode = goa::MODE_SCUBA;
    dive.oxygen = {21};
    // Appends depth samples until the encoded dive reaches at least 1000 bytes.
    while (goa::encode(dive, 4).size() < 1000)
        goa::add_depth(dive, 100);
    // Trims the excess back off, two bytes per sample word. For example, an encoding of 1006 bytes
    // loses three words. The test asserts that the result is exactly 1000 bytes.
    dive.words.resize(dive.words.size() - (goa::encode(dive, 4).size() - 1000) / 2);
    return goa::encode(dive, 4);
}

TEST_F(CressiGoaTest, BlockTransferOfTwoBlocks)
{
    const Sim::Identity id = identity(4, true, 150);
    goa::Dive dive;
    dive.number = 7;
    const Bytes data = dive_of_1000_bytes(dive);
    ASSERT_EQ(data.size(), 1000u);
    const Bytes entry = goa::entry(dive, data, 4);

    // Only one dive is given, so the download makes one dive request. stray() of 0 checks that the
    // simulator received no unexpected bytes during the block transfer.
    start(Sim(id, {entry}, {data}));
    qvtest::Download result;
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(result.dives[0], record_of(id.bytes(), entry, data));
    EXPECT_EQ(sim->stray(), 0u);
}

// The device sends a block once: a damaged one ends the download at once
// with the checksum error, no byte but the acknowledgements goes to the
// device, and the newer dive delivered before it stays delivered.
TEST_F(CressiGoaTest, ADamagedBlockEndsTheDownloadAtOnce)
{
    const Sim::Identity id = identity(4, true, 150);
    goa::Dive older;
    older.number = 7;
    goa::Dive newer;
    newer.number = 8;
    const Bytes older_data = dive_of_1000_bytes(older);
    const Bytes newer_data = dive_of_1000_bytes(newer);
    const Bytes older_entry = goa::entry(older, older_data, 4);
    const Bytes newer_entry = goa::entry(newer, newer_data, 4);

    Sim simulator(id, {older_entry, newer_entry}, {older_data, newer_data});
    // Dives are requested newest first, so occurrence 1 of the 0x22 request belongs to the older
    // dive, number 7. By then the newer dive has already been delivered.
    simulator.inject({Sim::Fault::bad_block_crc, 0x22, 1, 1}); // the older dive's second block
    start(std::move(simulator));
    // Measures the test clock around the download. The failure must arrive well before the 3000
    // time-out, which shows that the checksum error ends the transfer instead of waiting.
    const uint64_t before = clock.now();
    qvtest::Download result;
    // EXPECT rather than ASSERT, so that the checks on the delivered dive and the logs still run
    // when the status differs.
    EXPECT_EQ(download(result), QV_STATUS_PROTOCOL);
    EXPECT_LT(clock.now() - before, 3000u) << "waited out a time-out";
    ASSERT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(result.dives[0], record_of(id.bytes(), newer_entry, newer_data));
    EXPECT_EQ(sim->stray(), 0u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected answer checksum."));
    // The absence of the receive-failure message confirms that no read timed out after the damaged
    // block.
    EXPECT_FALSE(logged_message(QV_LOGLEVEL_ERROR, "Failed to receive the answer."));
}

TEST_F(CressiGoaTest, SerialFaults)
{
    struct Case {
        const char *name;
        Sim::FaultPlan plan;
        // count sets how many times the plan is injected; every case here uses 1.
        unsigned int count;
        qv_status_t status;
        std::vector<const char *> messages;
    };
    // Each case pairs the low-level message with the step it aborted: 0x23 maps to the logbook
    // data, 0x22 to the dive data, and 0x00 to the version information. A short block and silence
    // surface as time-outs, while wrong sizes, checksums and end bytes surface as protocol errors.
    const Case cases[] = {
        {"payload of 13", {Sim::Fault::long_reply, 0x23, 0, 0}, 1, QV_STATUS_PROTOCOL,
         {"Unexpected payload size (13).", "Failed to read the logbook data."}},
        {"reply CRC", {Sim::Fault::bad_reply_crc, 0x22, 0, 0}, 1, QV_STATUS_PROTOCOL,
         {"Unexpected answer checksum.", "Failed to read the dive data."}},
        {"block CRC", {Sim::Fault::bad_block_crc, 0x22, 0, 0}, 1, QV_STATUS_PROTOCOL,
         {"Unexpected answer checksum.", "Failed to read the dive data."}},
        {"short block", {Sim::Fault::short_block, 0x22, 0, 0}, 1, QV_STATUS_TIMEOUT,
         {"Failed to receive the answer.", "Failed to read the dive data."}},
        {"end byte", {Sim::Fault::bad_end, 0x23, 0, 0}, 1, QV_STATUS_PROTOCOL,
         {"Unexpected end byte (05).", "Failed to read the logbook data."}},
        {"no identification", {Sim::Fault::silence, 0x00, 0, 0}, 1, QV_STATUS_TIMEOUT,
         {"Failed to receive the answer.", "Failed to read the version information."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        logged.clear();
        Sim simulator = Sim::builtin(identity(4, true, 150));
        for (unsigned int i = 0; i < c.count; ++i)
            simulator.inject(c.plan);
        start(std::move(simulator));
        qvtest::Download result;
        EXPECT_EQ(download(result), c.status);
        EXPECT_TRUE(result.dives.empty());
        for (const char *message : c.messages)
            EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, message)) << message;
    }
}

TEST_F(CressiGoaTest, IdentificationChecks)
{
    struct Case {
        Sim::Identity id;
        const char *message;
    };
    // Without the version byte, the firmware alone must identify the version. Firmware 185 and 150
    // are not recognised, even though 150 is accepted elsewhere when the version byte is present.
    Sim::Identity nine = identity(0, false, 185);
    const Case cases[] = {
        {nine, "Unknown firmware version (185)."},
        {identity(0, false, 150), "Unknown firmware version (150)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        SetUp();
        logged.clear();
        start(Sim(c.id, {}, {}));
        qvtest::Download result;
        // The identification check fails the download with QV_STATUS_DATAFORMAT before any dive is
        // read.
        EXPECT_EQ(download(result), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
    }
}

TEST_F(CressiGoaTest, ClockAndClose)
{
    start(Sim::builtin(identity(4, true, 150)));
    const qv_datetime_t dt = {2025, 3, 9, 17, 45, 30, QV_TIMEZONE_NONE};
    ASSERT_EQ(qv_device_timesync(device, &dt), QV_STATUS_SUCCESS);
    // The simulator stores the year in two bytes, low byte first (2025 is 0x07E9), followed by
    // month, day, hour, minute and second.
    EXPECT_EQ(sim->clock(), (Bytes{0xE9, 0x07, 3, 9, 17, 45, 30}));
    // Silencing the 0x1D request makes close time out, and the error log names the failed exit.
    sim->inject({Sim::Fault::silence, 0x1D, 0, 0});
    EXPECT_EQ(close(), QV_STATUS_TIMEOUT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to exit PC Link."));
}

// Over BLE: the identification from the three characteristics, requests
// without their envelope, the data in packets and "EOT xmodem" at the end.
TEST_F(CressiGoaTest, BleDownload)
{
    const Sim::Identity id = identity(4, false, 250);
    start(Sim::builtin(id), QV_TRANSPORT_BLE);
    // BLE uses a time-out of 5000 instead of the serial link's 3000.
    EXPECT_EQ(qvsim_memstream_timeout(stream), 5000);
    qvtest::Download result;
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives, expected(id));
    ASSERT_EQ(vendor.size(), 1u);
    // This identity has no version byte, so the vendor event carries the 9-byte identification.
    EXPECT_EQ(vendor[0].size(), 9u);
    // Over BLE the requests are 0x02 once, then 0x03 once per delivered dive.
    EXPECT_EQ(sim->requests(), (Bytes{0x02, 0x03, 0x03, 0x03, 0x03}));

    const qv_datetime_t dt = {2025, 3, 9, 17, 45, 30, QV_TIMEZONE_NONE};
    // Time synchronisation is refused over BLE with QV_STATUS_UNSUPPORTED. Close still succeeds
    // but leaves the simulator without an exit.
    EXPECT_EQ(qv_device_timesync(device, &dt), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(close(), QV_STATUS_SUCCESS);
    EXPECT_FALSE(sim->exited());
}

TEST_F(CressiGoaTest, BleFaults)
{
    struct Case {
        Sim::FaultPlan plan;
        qv_status_t status;
        const char *message;
    };
    // A short block on the second 0x03 request (occurrence 1) arrives after one dive has been
    // delivered. A bad end on the first 0x03, or silence on 0x02, arrives before any dive.
    const Case cases[] = {
        {{Sim::Fault::bad_end, 0x03, 0, 0}, QV_STATUS_PROTOCOL, "Unexpected end bytes."},
        {{Sim::Fault::silence, 0x02, 0, 0}, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
        {{Sim::Fault::short_block, 0x03, 1, 0}, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        SetUp();
        logged.clear();
        Sim simulator = Sim::builtin(identity(4, false, 250));
        simulator.inject(c.plan);
        start(std::move(simulator), QV_TRANSPORT_BLE);
        qvtest::Download result;
        EXPECT_EQ(download(result), c.status);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
        // What came before the failure was delivered.
        EXPECT_EQ(result.dives.size(), c.plan.command == 0x03 ? c.plan.occurrence : 0u);
    }
}

// ---------------------------------------------------------------------------
// Parser

struct Parser {
    // Wraps the parser so it is destroyed at scope exit. parser stays null when creation fails,
    // which RecordsThatAreRefused checks.
    Parser(qv_context_t *context, const Bytes &record)
    {
        status = cressi_goa_parser_create(&parser, context, record.data(), record.size());
    }
    ~Parser() { qv_parser_destroy(parser); }
    qv_parser_t *parser = nullptr;
    qv_status_t status;
};

class CressiGoaParserTest : public qvtest::LoggedContextTest {};

Bytes id_bytes(unsigned int version, bool with_version, unsigned int firmware)
{
    return identity(version, with_version, firmware).bytes();
}

// Every layout of every version decodes the simulator's dives.
TEST_F(CressiGoaParserTest, EveryVersionAndMode)
{
    // Versions 0 to 5, each with its own built-in logbook. Every record uses the 11-byte
    // identification with firmware 150, so the version comes from the version byte.
    for (unsigned int version = 0; version < 6; ++version) {
        for (const goa::Dive &dive : goa::builtin_logbook(version)) {
            SCOPED_TRACE("version " + std::to_string(version) + " mode " + std::to_string(dive.mode));
            const Bytes data = goa::encode(dive, version);
            Parser p(context, record_of(id_bytes(version, true, 150), goa::entry(dive, data, version), data));
            ASSERT_EQ(p.status, QV_STATUS_SUCCESS);
            qv_datetime_t dt = {};
            ASSERT_EQ(qv_parser_get_datetime(p.parser, &dt), QV_STATUS_SUCCESS);
            EXPECT_EQ(dt.year, static_cast<int>(dive.year));
            EXPECT_EQ(dt.month, static_cast<int>(dive.month));
            EXPECT_EQ(dt.day, static_cast<int>(dive.day));
            EXPECT_EQ(dt.hour, static_cast<int>(dive.hour));
            EXPECT_EQ(dt.minute, static_cast<int>(dive.minute));
            unsigned int value = 0;
            ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_DIVETIME, 0, &value), QV_STATUS_SUCCESS);
            EXPECT_EQ(value, dive.divetime);
            double depth = 0;
            ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_MAXDEPTH, 0, &depth), QV_STATUS_SUCCESS);
            // The simulator keeps the maximum depth and the minimum temperature in tenths, and
            // atmospheric pressure in thousandths. These checks therefore divide by 10 and by
            // 1000.
            EXPECT_DOUBLE_EQ(depth, dive.maxdepth / 10.0);
            ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &depth), QV_STATUS_SUCCESS);
            EXPECT_DOUBLE_EQ(depth, dive.temperature / 10.0);
            ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_GASMIX_COUNT, 0, &value), QV_STATUS_SUCCESS);
            // Modes up to MODE_NITROX count as scuba. Only these report gas mixes and
            // QV_DIVEMODE_OC; gauge maps to QV_DIVEMODE_GAUGE and every other mode to free dive.
            const bool scuba = dive.mode <= goa::MODE_NITROX;
            EXPECT_EQ(value, scuba ? dive.oxygen.size() : 0u);
            qv_divemode_t mode = 99;
            ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
            EXPECT_EQ(mode, scuba ? QV_DIVEMODE_OC
                                  : dive.mode == goa::MODE_GAUGE ? QV_DIVEMODE_GAUGE : QV_DIVEMODE_FREEDIVE);
            // Atmospheric pressure exists only for gauge and scuba dives; the free dive modes
            // answer QV_STATUS_UNSUPPORTED.
            const bool has_atmospheric = dive.mode == goa::MODE_GAUGE || scuba;
            EXPECT_EQ(qv_parser_get_field(p.parser, QV_FIELD_ATMOSPHERIC, 0, &depth),
                      has_atmospheric ? QV_STATUS_SUCCESS : QV_STATUS_UNSUPPORTED);
            if (has_atmospheric) {
                EXPECT_DOUBLE_EQ(depth, dive.atmospheric / 1000.0);
            }
            // The status starts at a value different from the one expected, so a helper that never
            // writes it fails the check.
            qv_status_t status = QV_STATUS_IO;
            const std::vector<Sample> samples = cressitest::samples_of(p.parser, &status);
            ASSERT_EQ(status, QV_STATUS_SUCCESS);
            EXPECT_FALSE(cressitest::values_of(samples, QV_SAMPLE_DEPTH).empty());
            EXPECT_EQ(cressitest::values_of(samples, QV_SAMPLE_GASMIX).empty(), !scuba);
        }
    }
}

// A dive in mode 0 of version 4 with the given sample words.
Bytes scuba_record(std::vector<uint16_t> words, unsigned int rate = 4)
{
    goa::Dive dive;
    dive.mode = goa::MODE_SCUBA;
    dive.oxygen = {21};
    // The rate is an index, not a time: SampleRates maps 1 to 4 to intervals of 500, 1000, 2000
    // and 5000.
    dive.rate = rate;
    dive.words = std::move(words);
    const Bytes data = goa::encode(dive, 4);
    return record_of(id_bytes(4, true, 150), goa::entry(dive, data, 4), data);
}

TEST_F(CressiGoaParserTest, SampleWords)
{
    // 10.0 m, a temperature of 6.2 for the next depth, 12.0 m (depth only),
    // a surface of 30 s.
    Parser p(context, scuba_record({0x0190, 0x00FB, 0x01E1, 0x007A}));
    qv_status_t status = QV_STATUS_IO;
    const std::vector<Sample> samples = cressitest::samples_of(p.parser, &status);
    ASSERT_EQ(status, QV_STATUS_SUCCESS);
    // With rate 4 the time advances 5000 per sample. The gas mix is reported once, with the first
    // depth. The surface word produces depth 0 at 15000 and again at 40000, a larger gap than one
    // sample step.
    const std::vector<Sample> expected = {
        {QV_SAMPLE_TIME, 5000},   {QV_SAMPLE_DEPTH, 10.0},      {QV_SAMPLE_GASMIX, 0},
        {QV_SAMPLE_TIME, 10000},  {QV_SAMPLE_TEMPERATURE, 6.2}, {QV_SAMPLE_DEPTH, 12.0},
        {QV_SAMPLE_TIME, 15000},  {QV_SAMPLE_DEPTH, 0.0},       {QV_SAMPLE_TIME, 40000},
        {QV_SAMPLE_DEPTH, 0.0},
    };
    EXPECT_EQ(samples, expected);
}

TEST_F(CressiGoaParserTest, SampleRates)
{
    for (unsigned int rate : {1u, 2u, 3u, 4u}) {
        Parser p(context, scuba_record({0x0190}, rate));
        qv_status_t status = QV_STATUS_IO;
        const std::vector<Sample> samples = cressitest::samples_of(p.parser, &status);
        ASSERT_EQ(status, QV_STATUS_SUCCESS);
        const double expected[] = {500, 1000, 2000, 5000};
        EXPECT_EQ(cressitest::values_of(samples, QV_SAMPLE_TIME), (std::vector<double>{expected[rate - 1]}));
    }
    for (unsigned int rate : {0u, 5u}) {
        logged.clear();
        Parser p(context, scuba_record({0x0190}, rate));
        // The status starts at success here, so that the change to QV_STATUS_DATAFORMAT for rates
        // 0 and 5 shows the helper reported the error.
        qv_status_t status = QV_STATUS_SUCCESS;
        cressitest::samples_of(p.parser, &status);
        EXPECT_EQ(status, QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unknown sample rate index (" + std::to_string(rate) + ")."));
    }
}

// The advanced free dive of version 4 ends with 13 trailer bytes that are
// not samples; a count that reaches into them is refused.
TEST_F(CressiGoaParserTest, TheTrailerOfTheAdvancedFreeDive)
{
    goa::Dive dive;
    dive.mode = goa::MODE_FREEDIVE_ADV;
    dive.rate = 2;
    goa::add_depth(dive, 50);
    goa::add_depth(dive, 60);
    Bytes data = goa::encode(dive, 4);
    const Bytes entry = goa::entry(dive, data, 4);
    {
        Parser p(context, record_of(id_bytes(4, true, 150), entry, data));
        qv_status_t status = QV_STATUS_IO;
        const std::vector<Sample> samples = cressitest::samples_of(p.parser, &status);
        ASSERT_EQ(status, QV_STATUS_SUCCESS);
        EXPECT_EQ(cressitest::values_of(samples, QV_SAMPLE_DEPTH), (std::vector<double>{5.0, 6.0}));
    }
    // Three samples announced: the third would be trailer bytes.
    data[2] = 3;
    const uint16_t crc = qv_checksum_crc16_ccitt(data.data(), 26, 0xFFFF, 0);
    data[26] = static_cast<uint8_t>(crc), data[27] = static_cast<uint8_t>(crc >> 8);
    Parser p(context, record_of(id_bytes(4, true, 150), entry, data));
    ASSERT_EQ(p.status, QV_STATUS_SUCCESS);
    qv_status_t status = QV_STATUS_SUCCESS;
    cressitest::samples_of(p.parser, &status);
    EXPECT_EQ(status, QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Buffer overflow detected!"));
}

TEST_F(CressiGoaParserTest, RecordsThatAreRefused)
{
    const Bytes good = scuba_record({0x0190});
    // Copies the valid record and overwrites bytes starting at the given offset, leaving
    // everything else unchanged.
    auto with = [&good](size_t at, std::vector<uint8_t> bytes) {
        Bytes r = good;
        std::memcpy(r.data() + at, bytes.data(), bytes.size());
        return r;
    };
    goa::Dive free;
    free.mode = goa::MODE_FREEDIVE_ADV;
    const Bytes v4data = goa::encode(free, 4);
    // An entry made for version 5, paired with version 4 data of the advanced free dive, which
    // version 4 accepts elsewhere.
    const Bytes v5entry = [&] {
        Bytes e = goa::entry(free, v4data, 5);
        return e;
    }();

    struct Case {
        const char *name;
        Bytes record;
        std::string message;
    };
    // Offsets are relative to the record: 0 and 1 are the length bytes, 2 + 9 is inside the
    // 11-byte identification, 2 + 11 + 2 is in the logbook entry, and 28 is where the dive data
    // starts. The header checksum case matches only a message prefix, because the message
    // continues with the values.
    const Case cases[] = {
        {"one byte", Bytes{11}, "Invalid dive length (1)."},
        {"short identification", with(0, {8}), "Invalid id or logbook length (8 15)."},
        {"short entry", with(1, {14}), "Invalid id or logbook length (11 14)."},
        {"no dive data", Bytes(good.begin(), good.begin() + 28), "Invalid dive length (28)."},
        {"header cut", Bytes(good.begin(), good.begin() + 28 + 81), "Invalid dive length (109)."},
        {"version 6", with(2 + 9, {6, 0}), "Invalid data format version (6)."},
        {"mode 6", with(2 + 11 + 2, {6}), "Invalid dive mode (6)."},
        {"mode 4", with(2 + 11 + 2, {4}), "Unsupported dive mode for data format version 4 (4)."},
        {"header checksum", with(2 + 11 + 15 + 66, {0x99}), "Unexpected header checksum ("},
        {"mode 5 in version 5", record_of(id_bytes(5, true, 150), v5entry, v4data),
         "Unsupported dive mode for data format version 5 (5)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        Parser p(context, c.record);
        EXPECT_EQ(p.status, QV_STATUS_DATAFORMAT);
        EXPECT_EQ(p.parser, nullptr);
        // Each refusal must log exactly one message and leave the parser null.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].message.rfind(c.message, 0), 0u) << logged[0].message;
    }

    // A 9-byte identification names the version by its firmware.
    struct Firmware {
        unsigned int firmware;
        bool known;
    };
    for (const Firmware &f : {Firmware{175, true}, Firmware{185, false}, Firmware{105, true}, Firmware{99, false}}) {
        SCOPED_TRACE(f.firmware);
        logged.clear();
        goa::Dive dive;
        dive.mode = goa::MODE_GAUGE;
        // Firmware 175 gets version 2 data and the others version 3. Firmware 175 and 105 are
        // accepted; 185 and 99 are refused as unknown.
        const unsigned int version = f.firmware == 175 ? 2 : 3;
        const Bytes data = goa::encode(dive, version);
        Parser p(context, record_of(id_bytes(0, false, f.firmware), goa::entry(dive, data, version), data));
        EXPECT_EQ(p.status, f.known ? QV_STATUS_SUCCESS : QV_STATUS_DATAFORMAT);
        if (!f.known) {
            EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR,
                                       "Unknown firmware version (" + std::to_string(f.firmware) + ")."));
        }
    }
}

} // namespace
