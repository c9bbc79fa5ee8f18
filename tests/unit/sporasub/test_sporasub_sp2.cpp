// The Sporasub SP2 backend and parser against the simulated device on the
// virtual clock: the frames on the wire, the retries, the cut of the
// memory into dives, the clock, and the decoding of hand-made records.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/sporasub/sporasub_sp2.h"
#include "backends/sporasub/sporasub_sp2_parser.h"

#include "sim/core/bytes.h"
#include "sim/core/sim.h"
#include "sim/sporasub/sporasub_sp2.h"
#include "sim/sporasub/sporasub_sp2_dives.h"

#include "dive_download.h"
#include "log_capture.h"
#include "simulated_device_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using qvtest::Tap;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::SporasubSp2;
namespace sp2 = qvsim::sp2;

// Encodes each dive of the simulator's built-in logbook, in logbook order. The download tests
// expect these records back reversed, with the last record encoded being the newest dive.
std::vector<Bytes> logbook_records()
{
    std::vector<Bytes> records;
    for (const sp2::Dive &dive : sp2::builtin_logbook())
        records.push_back(sp2::encode(dive));
    return records;
}

class SporasubSp2Test : public qvtest::SimulatedDeviceTest<Sim> {
protected:
    // Opens the backend on a memory stream to the simulator of memory; what
    // the open wrote is forgotten.
    void start(Bytes memory, const std::vector<Sim::FaultPlan> &faults = {})
    {
        // The fault plans are put on the simulator before the open. A plan aimed at the version
        // command 0x10 could therefore already spoil the open's own exchange.
        auto simulated = std::make_unique<Sim>(std::move(memory));
        for (const Sim::FaultPlan &plan : faults)
            simulated->inject(plan);
        // Progress, devinfo and vendor events are all requested, because the download test checks
        // all three.
        open_tapped(std::move(simulated), sporasub_sp2_device_open, QV_TRANSPORT_SERIAL,
                    QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR);
        tap->written.clear();
    }
};

TEST_F(SporasubSp2Test, OpenConfiguresTheLineAndReadsTheVersion)
{
    Sim simulator(sp2::build_image({}));
    // The tap records every byte the backend writes, so the exact request frame can be compared
    // below.
    Tap probe(simulator);
    ASSERT_EQ(qvsim_memstream_open(&stream, context, probe, clock), QV_STATUS_SUCCESS);
    ASSERT_EQ(sporasub_sp2_device_open(&device, context, stream), QV_STATUS_SUCCESS);

    // A frame is 0xA0 0xA2, a big-endian payload length (here 1), the payload (the command 0x10
    // alone), a big-endian 16-bit sum of the payload bytes (0x0010), then 0xB0 0xB3.
    EXPECT_EQ(probe.written, (Bytes{0xA0, 0xA2, 0x00, 0x01, 0x10, 0x00, 0x10, 0xB0, 0xB3}));
    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    // After the open the line must be at 460800 baud, 8 data bits, no parity and one stop bit,
    // with DTR raised, RTS lowered and a one-second read timeout.
    EXPECT_EQ(link->settings().baudrate, 460800u);
    EXPECT_EQ(link->settings().databits, 8u);
    EXPECT_EQ(link->settings().parity, QV_PARITY_NONE);
    EXPECT_EQ(link->settings().stopbits, QV_STOPBITS_ONE);
    EXPECT_TRUE(link->lines().dtr);
    EXPECT_FALSE(link->lines().rts);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 1000);
    // A null out-pointer is refused with INVALIDARGS even though the stream itself is usable.
    EXPECT_EQ(sporasub_sp2_device_open(nullptr, context, stream), QV_STATUS_INVALIDARGS);

    // The device is closed before the stream it uses, and both pointers are cleared once closed.
    qv_device_close(device);
    device = nullptr;
    qv_iostream_close(stream);
    stream = nullptr;
}

TEST_F(SporasubSp2Test, SilentDeviceFailsTheOpenWithoutRetries)
{
    Sim simulator(sp2::build_image({}));
    // The plan {silence, 0x10, 0} mutes the answer to the first version request, which is the one
    // the open sends.
    simulator.inject({Sim::Fault::silence, 0x10, 0});
    ASSERT_EQ(qvsim_memstream_open(&stream, context, simulator, clock), QV_STATUS_SUCCESS);
    EXPECT_EQ(sporasub_sp2_device_open(&device, context, stream), QV_STATUS_TIMEOUT);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(logged_message("Failed to read the version packet."));
    // A single version request shows that the open gives up after its first timeout, unlike the
    // memory reads, which retry further down.
    EXPECT_EQ(simulator.commands().size(), 1u);
    // The stream calls the simulator when it closes: close it while the
    // simulator lives.
    qv_iostream_close(stream);
    stream = nullptr;
}

TEST_F(SporasubSp2Test, DownloadDeliversTheDivesNewestFirst)
{
    // The records are encoded once, so the downloaded bytes can be compared with exactly what went
    // into the image.
    const std::vector<Bytes> records = logbook_records();
    start(sp2::build_image(records));

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        // Dive i of the download is record size-1-i, because the backend delivers the newest dive
        // first.
        const Bytes &expected = records[records.size() - 1 - i];
        EXPECT_EQ(download.dives[i], expected);
        // The fingerprint is the six record bytes from offset 2, which the parser reads as day,
        // month, year, second, minute and hour.
        EXPECT_EQ(download.fingerprints[i], Bytes(expected.begin() + 2, expected.begin() + 8));
    }

    ASSERT_EQ(devinfo.size(), 1u);
    // The vendor event carries the simulator's raw version answer unchanged.
    EXPECT_EQ(devinfo[0].serial, 4711u);
    EXPECT_EQ(devinfo[0].model, 0u);
    EXPECT_EQ(last_vendor(), Bytes(sim->version().begin(), sim->version().end()));
    ASSERT_FALSE(progress.empty());
    // Progress ends at 65536 because the whole memory is read before it is cut into dives: 512
    // reads of 128 bytes.
    EXPECT_EQ(progress.back().current, 65536u);
    EXPECT_EQ(progress.back().maximum, 65536u);

    // The version request of the open, then 512 memory reads of 128 bytes.
    EXPECT_EQ(sim->commands().size(), 513u);

    // The second newest dive's fingerprint stops before it.
    ASSERT_EQ(qv_device_set_fingerprint(device, download.fingerprints[1].data(), 6), QV_STATUS_SUCCESS);
    // With the second newest dive's fingerprint set, only the newest record comes back, which is
    // the last one encoded.
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    ASSERT_EQ(again.dives.size(), 1u);
    EXPECT_EQ(again.dives[0], records.back());

    // A zero return of the callback ends the download with success.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    // stop_after makes the collecting callback return zero after its second dive, and the status
    // still reads SUCCESS.
    Download one;
    one.stop_after = 2;
    ASSERT_EQ(qv_device_foreach(device, collect, &one), QV_STATUS_SUCCESS);
    EXPECT_EQ(one.dives.size(), 2u);

    const unsigned char five[5] = {};
    // Only a six-byte fingerprint, or none with size 0, is accepted; five bytes are refused.
    EXPECT_EQ(qv_device_set_fingerprint(device, five, sizeof(five)), QV_STATUS_INVALIDARGS);
}

TEST_F(SporasubSp2Test, ReadRequestFrameAndDump)
{
    start(sp2::build_image(logbook_records()));
    // 128 bytes is one full read packet, so this read must produce exactly one frame.
    unsigned char block[128] = {};
    ASSERT_EQ(qv_device_read(device, 0x0100, block, sizeof(block)), QV_STATUS_SUCCESS);
    // The payload is 0x12, the address 0x0100 big-endian, then the length 0x80; the checksum is
    // 0x12+0x00+0x01+0x80 = 0x0093.
    EXPECT_EQ(tap->written, (Bytes{0xA0, 0xA2, 0x00, 0x04, 0x12, 0x00, 0x01, 0x80, 0x00, 0x93, 0xB0, 0xB3}));
    EXPECT_EQ(Bytes(block, block + 128), Bytes(sim->memory().begin() + 0x100, sim->memory().begin() + 0x180));

    // A read of 200 bytes is cut into 128 and 72.
    tap->written.clear();
    unsigned char more[200] = {};
    ASSERT_EQ(qv_device_read(device, 0x1000, more, sizeof(more)), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(more, more + 200), Bytes(sim->memory().begin() + 0x1000, sim->memory().begin() + 0x10C8));
    // The tap holds two 12-byte frames. In each, byte 7 is the length field and byte 5 the low
    // address byte; the second frame starts at 0x1000+128 = 0x1080.
    ASSERT_EQ(tap->written.size(), 24u);
    EXPECT_EQ(tap->written[7], 128u);
    EXPECT_EQ(tap->written[12 + 5], 0x80u); // 0x1080
    EXPECT_EQ(tap->written[12 + 7], 72u);

    // A dump fills the buffer with the whole simulated memory, compared byte for byte.
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)),
              sim->memory());
    qv_buffer_free(buffer);
}

// Describes one fault kind that spoils count read answers in a row, together with the status and
// log line the read must end with.
struct RetryCase {
    const char *name;
    // The kind of spoiled answer the simulator sends for the read command 0x12.
    Sim::Fault fault;
    unsigned int count;     // answers spoiled in a row
    qv_status_t expected;
    const char *message;    // logged, or nullptr
};

class SporasubSp2Retry : public SporasubSp2Test, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(SporasubSp2Retry, ReadRetriesUpToFiveExchanges)
{
    const RetryCase &c = GetParam();
    std::vector<Sim::FaultPlan> faults;
    // Plan i spoils the answer to the i-th read command (0x12), so count consecutive exchanges
    // fail starting with the first.
    for (unsigned int i = 0; i < c.count; ++i)
        faults.push_back({c.fault, 0x12, i});
    start(sp2::build_image(logbook_records()), faults);

    unsigned char block[128] = {};
    EXPECT_EQ(qv_device_read(device, 0x0060, block, sizeof(block)), c.expected);
    // Each spoiled answer costs one exchange and the first good answer ends the read, capped at
    // five. Count 2 gives 3 reads; count 5 gives 5 reads and no good one; the version request is
    // added to both.
    EXPECT_EQ(sim->commands().size(), std::min(c.count + 1, 5u) + 1); // the version request first
    // A null message leaves the log unchecked, as for the short answer, whose retry is judged only
    // by the status and the data.
    if (c.message != nullptr) {
        EXPECT_TRUE(logged_message(c.message)) << c.message;
    }
    if (c.expected == QV_STATUS_SUCCESS) {
        // After the retries the data must still equal memory 0x60 to 0xDF, so nothing from a
        // spoiled answer may leak into the block.
        EXPECT_EQ(Bytes(block, block + 128), Bytes(sim->memory().begin() + 0x60, sim->memory().begin() + 0xE0));
    }
}

// The lambda names each instance after its case, so a failure names the fault that caused it.
INSTANTIATE_TEST_SUITE_P(
    Faults, SporasubSp2Retry,
    ::testing::Values(RetryCase{"TwoTimeouts", Sim::Fault::silence, 2, QV_STATUS_SUCCESS, "Failed to receive the answer."},
                      RetryCase{"FiveTimeouts", Sim::Fault::silence, 5, QV_STATUS_TIMEOUT, nullptr},
                      RetryCase{"Checksum", Sim::Fault::bad_checksum, 1, QV_STATUS_SUCCESS, "Unexpected answer checksum."},
                      RetryCase{"WrongCommand", Sim::Fault::wrong_command, 1, QV_STATUS_SUCCESS,
                                "Unexpected answer header/trailer byte."},
                      RetryCase{"FiveChecksums", Sim::Fault::bad_checksum, 5, QV_STATUS_PROTOCOL,
                                "Unexpected answer checksum."},
                      RetryCase{"ShortAnswer", Sim::Fault::short_answer, 1, QV_STATUS_SUCCESS, nullptr}),
    [](const ::testing::TestParamInfo<RetryCase> &tested) { return std::string(tested.param.name); });

TEST_F(SporasubSp2Test, WrongCommandIsNotALengthError)
{
    // Only the first read's answer carries the wrong command byte; the retry that follows
    // succeeds.
    start(sp2::build_image({}), {{Sim::Fault::wrong_command, 0x12, 0}});
    unsigned char block[16] = {};
    ASSERT_EQ(qv_device_read(device, 0, block, sizeof(block)), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message("Unexpected answer header/trailer byte."));
    // The answer must be refused as a bad header or trailer byte, not as a frame of the wrong
    // length.
    EXPECT_FALSE(logged_message("Unexpected packet length."));
}

TEST_F(SporasubSp2Test, TimesyncSendsTheClock)
{
    start(sp2::build_image({}));
    // The fields in order are year, month, day, hour, minute, second and timezone.
    const qv_datetime_t now = {2025, 3, 7, 14, 5, 9, QV_TIMEZONE_NONE};
    ASSERT_EQ(qv_device_timesync(device, &now), QV_STATUS_SUCCESS);
    // The simulator records each clock it accepted, and exactly one came through.
    ASSERT_EQ(sim->clocks().size(), 1u);
    const Sim::Clock &c = sim->clocks()[0];
    EXPECT_EQ(c.year, 2025u);
    EXPECT_EQ(c.month, 3u);
    EXPECT_EQ(c.day, 7u);
    EXPECT_EQ(c.hour, 14u);
    EXPECT_EQ(c.minute, 5u);
    EXPECT_EQ(c.second, 9u);
    // The payload is 0x39, then year-2000 (25), month, day, hour, minute and second. The length is
    // 7 and the checksum is the big-endian sum 0x0078 of those seven bytes.
    EXPECT_EQ(tap->written,
              (Bytes{0xA0, 0xA2, 0x00, 0x07, 0x39, 25, 3, 7, 14, 5, 9, 0x00, 0x39 + 25 + 3 + 7 + 14 + 5 + 9, 0xB0, 0xB3}));

    // 1999 and 2256 do not fit the year byte: refused before anything is sent.
    tap->written.clear();
    // The year goes out as year-2000 in one byte, so only 2000 through 2255 fit.
    for (int year : {1999, 2256}) {
        const qv_datetime_t bad = {year, 1, 1, 0, 0, 0, QV_TIMEZONE_NONE};
        EXPECT_EQ(qv_device_timesync(device, &bad), QV_STATUS_INVALIDARGS);
    }
    EXPECT_TRUE(tap->written.empty());
    EXPECT_TRUE(logged_message("Invalid parameter specified."));

    // Index 1 aims at the second clock command, since the first one succeeded and the two bad
    // years sent nothing.
    sim->inject({Sim::Fault::refuse, 0x39, 1});
    EXPECT_EQ(qv_device_timesync(device, &now), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message("Invalid response code 0x01 returned."));
}

TEST_F(SporasubSp2Test, EndPointerAtTheStartWithDivesCounted)
{
    Bytes memory = sp2::build_image(logbook_records());
    // Offset 4 holds the end-of-profiles pointer, and 96 is where the first record starts. The
    // pointer therefore claims no records while the count at offset 2 still says some.
    qvsim::bytes::put16_le(memory, 4, 96);
    start(memory);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    EXPECT_TRUE(logged_message("Reached end of profile pointer."));
}

TEST_F(SporasubSp2Test, EndPointerBelowTheRecordsIsRefused)
{
    Bytes memory = sp2::build_image(logbook_records());
    // One byte below the first record is a format error, and the log shows 95 in hex.
    qvsim::bytes::put16_le(memory, 4, 95);
    start(memory);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Invalid profile pointer (0x005f)."));
    EXPECT_TRUE(download.dives.empty());
}

TEST_F(SporasubSp2Test, RecordPastTheEndOfMemoryEndsTheScan)
{
    std::vector<Bytes> records = logbook_records();
    Bytes memory = sp2::build_image(records);
    // A fifth record whose sample count runs past 64 KiB.
    const unsigned int end = qvsim::bytes::le32(memory.data() + 4) & 0xFFFF;
    // The old end pointer is where a fifth record would begin. Its first two bytes, the sample
    // count, become 0x4000, so 32 + 4 * 0x4000 bytes run past 64 KiB.
    qvsim::bytes::put16_le(memory, end, 0x4000);
    // Offset 2 holds the dive count and offset 4 the end pointer. Both are moved so that the fifth
    // record looks counted and inside the used area.
    qvsim::bytes::put16_le(memory, 2, 5);
    qvsim::bytes::put16_le(memory, 4, 0xFFE0);
    start(memory);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message("Reached end of memory."));
    // Record bounds come only from each record's own sample count, so the scan walks forward from
    // offset 96. It keeps the four records before the broken one and still delivers them newest
    // first.
    ASSERT_EQ(download.dives.size(), 4u);
    EXPECT_EQ(download.dives[0], records.back());
}

TEST_F(SporasubSp2Test, RecordsTakeWholeMultiplesOf32Bytes)
{
    // N = 3 takes 64 bytes (44 rounded up), N = 0 takes 32.
    sp2::Dive three = sp2::builtin_logbook()[0];
    // Three 4-byte samples make 32 + 12 = 44 bytes, which round up to 64.
    three.samples.resize(3);
    sp2::Dive none = three;
    none.samples.clear();
    // The minutes differ so that the three dates, and with them the fingerprints, differ.
    none.minute = 30;
    sp2::Dive last = three;
    last.minute = 45;
    const std::vector<Bytes> records = {sp2::encode(three), sp2::encode(none), sp2::encode(last)};
    const Bytes memory = sp2::build_image(records);
    // 96 header bytes followed by records of 64, 32 and 64 bytes put the end pointer at 256.
    EXPECT_EQ(qvsim::bytes::le32(memory.data() + 4) & 0xFFFF, 96u + 64 + 32 + 64);
    start(memory);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 3u);
    EXPECT_EQ(download.dives[0], records[2]);
    EXPECT_EQ(download.dives[1], records[1]);
    EXPECT_EQ(download.dives[2], records[0]);
}

TEST_F(SporasubSp2Test, CancelStopsBeforeTheNextRequest)
{
    start(sp2::build_image(logbook_records()));
    // The cancel callback turns true once ten commands have reached the simulator: the version
    // request plus nine reads.
    cancel = [this] { return sim->commands().size() >= 10; };
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    // Exactly ten commands means the cancel is checked before each request, so no eleventh request
    // goes out.
    EXPECT_EQ(sim->commands().size(), 10u);
    EXPECT_TRUE(download.dives.empty());
}

// ---------------------------------------------------------------------------
// Parser

struct Sample {
    // The kind of sample, which says which member of value holds the data.
    qv_sample_type_t type;
    qv_sample_value_t value;
};

// Runs the parser's sample iteration once, appending every (type, value) pair in callback order,
// and checks the iteration's status against expected.
std::vector<Sample> samples_of(qv_parser_t *parser, qv_status_t expected = QV_STATUS_SUCCESS)
{
    std::vector<Sample> samples;
    EXPECT_EQ(qv_parser_samples_foreach(
                  parser,
                  [](qv_sample_type_t type, const qv_sample_value_t *value, void *userdata) {
                      // The value is copied out of the callback, so the tests can read it after
                      // the iteration has ended.
                      static_cast<std::vector<Sample> *>(userdata)->push_back({type, *value});
                  },
                  &samples),
              expected);
    return samples;
}

class SporasubSp2Parser : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        // Destroys the last parser a test made; parse() has already destroyed any earlier one.
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }
    void parse(const Bytes &record)
    {
        // Each parse replaces the previous parser, so one test can decode several records in turn.
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(sporasub_sp2_parser_create(&parser, context, record.data(), record.size()), QV_STATUS_SUCCESS);
    }
    qv_parser_t *parser = nullptr;
};

// Builds a 32-byte record header with the given sample count and settings byte. Every other field
// is fixed, so the tests know what each field must decode to.
Bytes header(unsigned int nsamples, uint8_t settings)
{
    Bytes record(32, 0);
    qvsim::bytes::put16_le(record, 0, nsamples);
    // Bytes 2 to 7 are day 21, month 8, year 24 (2024), second 30, minute 45 and hour 9.
    record[2] = 21;
    record[3] = 8;
    record[4] = 24;
    record[5] = 30;
    record[6] = 45;
    record[7] = 9;
    // Bytes 8 and 9 are the seconds and minutes of the dive time: 55 + 1 * 60 = 115.
    record[8] = 55;
    record[9] = 1;
    // Depth is in centimetres (2936 is 29.36 m), followed by the maximum and minimum temperature
    // in tenths of a degree (24.5 and 19.8).
    qvsim::bytes::put16_le(record, 20, 2936);
    qvsim::bytes::put16_le(record, 22, 245);
    qvsim::bytes::put16_le(record, 24, 198);
    // Settings 0x08 reads as fresh water and 0x00 as salt; in the sample tests, 0x02 and 0x03 give
    // 5- and 10-second sample intervals.
    record[26] = settings;
    return record;
}

TEST_F(SporasubSp2Parser, HeaderFields)
{
    parse(header(0, 0x08));
    EXPECT_EQ(sporasub_sp2_parser_create(nullptr, context, nullptr, 0), QV_STATUS_INVALIDARGS);

    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2024);
    EXPECT_EQ(dt.month, 8);
    EXPECT_EQ(dt.day, 21);
    EXPECT_EQ(dt.hour, 9);
    EXPECT_EQ(dt.minute, 45);
    EXPECT_EQ(dt.second, 30);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 115u);
    double value = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(value, 29.36);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MAXIMUM, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(value, 24.5);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(value, 19.8);
    qv_salinity_t salinity = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), QV_STATUS_SUCCESS);
    // Fresh water is reported with a density of 0.0.
    EXPECT_EQ(salinity.type, QV_WATER_FRESH);
    EXPECT_EQ(salinity.density, 0.0);
    qv_divemode_t mode = QV_DIVEMODE_OC;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    // The mode starts as open circuit and must come back as freedive.
    EXPECT_EQ(mode, QV_DIVEMODE_FREEDIVE);
    // The record has no average depth and no gas mixes, so both fields are unsupported.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &value), QV_STATUS_UNSUPPORTED);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &divetime), QV_STATUS_UNSUPPORTED);

    parse(header(0, 0x00));
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), QV_STATUS_SUCCESS);
    EXPECT_EQ(salinity.type, QV_WATER_SALT);

    // No samples with N = 0.
    EXPECT_TRUE(samples_of(parser).empty());
}

TEST_F(SporasubSp2Parser, ShortRecordIsRefusedEverywhere)
{
    Bytes record = header(1, 0);
    // 31 bytes is one short of the header, so the date, each field and the samples all fail with
    // DATAFORMAT.
    record.resize(31);
    parse(record);
    qv_datetime_t dt = {};
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
    samples_of(parser, QV_STATUS_DATAFORMAT);
}

TEST_F(SporasubSp2Parser, SampleBitsAndInterval)
{
    Bytes record = header(3, 0x02);
    // Each sample is four bytes. The first two hold the depth in centimetres in their low 14 bits
    // (0x0B78 = 2936, 0x3FFF = 16383), and the last is the heart rate, where 0 gives no heartbeat
    // sample.
    for (const Bytes &s : {Bytes{0x78, 0x0B, 0x4B, 0x3C}, Bytes{0x10, 0x00, 0x32, 0x00}, Bytes{0xFF, 0x3F, 0xC0, 0xFF}})
        record.insert(record.end(), s.begin(), s.end());
    parse(record);
    const std::vector<Sample> samples = samples_of(parser);
    // time, depth, temperature, heartbeat; the second has no heart rate.
    ASSERT_EQ(samples.size(), 11u);
    EXPECT_EQ(samples[0].type, QV_SAMPLE_TIME);
    // Settings 0x02 gives 5-second samples, so the times run 5000, 10000 and 15000 ms.
    EXPECT_EQ(samples[0].value.time, 5000u);
    EXPECT_DOUBLE_EQ(samples[1].value.depth, 29.36);
    EXPECT_DOUBLE_EQ(samples[2].value.temperature, 10.0);
    EXPECT_EQ(samples[3].type, QV_SAMPLE_HEARTBEAT);
    EXPECT_EQ(samples[3].value.heartbeat, 60u);
    EXPECT_EQ(samples[4].value.time, 10000u);
    EXPECT_DOUBLE_EQ(samples[5].value.depth, 0.16);
    // Temperature byte 0x32 decodes to 0.0, and 0x4B, 25 steps higher, decodes to 10.0.
    EXPECT_DOUBLE_EQ(samples[6].value.temperature, 0.0); // raw 200
    EXPECT_EQ(samples[7].type, QV_SAMPLE_TIME);
    EXPECT_EQ(samples[7].value.time, 15000u);
    EXPECT_DOUBLE_EQ(samples[8].value.depth, 163.83);
    EXPECT_EQ(samples[10].value.heartbeat, 255u);
}

TEST_F(SporasubSp2Parser, SamplesStopAtTheEndOfTheRecord)
{
    // The count says 5, the record holds 2 and a half.
    Bytes record = header(5, 0x03);
    // Ten bytes make two whole samples plus two stray bytes, and the partial third sample is
    // dropped.
    for (int i = 0; i < 10; ++i)
        record.push_back(static_cast<uint8_t>(0x10 + i));
    parse(record);
    const std::vector<Sample> samples = samples_of(parser);
    // Both whole samples have nonzero heart rates (0x13 and 0x17), so each yields four values. The
    // second sample's time is 20000 ms at 10-second spacing.
    ASSERT_EQ(samples.size(), 8u);
    EXPECT_EQ(samples[4].value.time, 20000u);

    // Fewer than 36 bytes: no samples at all.
    record.resize(35);
    // 35 bytes leave three bytes after the header, which is less than one sample.
    parse(record);
    EXPECT_TRUE(samples_of(parser).empty());
}

TEST_F(SporasubSp2Parser, SimulatorDivesDecode)
{
    for (const sp2::Dive &dive : sp2::builtin_logbook()) {
        parse(sp2::encode(dive));
        const std::vector<Sample> samples = samples_of(parser);
        size_t times = 0;
        for (const Sample &s : samples) {
            if (s.type == QV_SAMPLE_TIME) {
                // The k-th time is k times the interval in seconds, expressed in milliseconds.
                EXPECT_EQ(s.value.time, ++times * sp2::interval_of(dive.interval_index) * 1000);
            }
        }
        // There is one time value for each encoded sample, whatever other values that sample
        // yields.
        EXPECT_EQ(times, dive.samples.size());
    }
}

} // namespace
