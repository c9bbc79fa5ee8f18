// The Liquivision backend and parser against the simulated device on the
// virtual clock: the text commands and page reads, the retries, the
// logbook walk with its CRC-32 checks across the ring's wrap, the profiles
// read backwards in one pass, and the decoding of the sample and event
// stream.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/liquivision/liquivision_lynx.h"
#include "backends/liquivision/liquivision_lynx_parser.h"

#include "sim/core/bytes.h"
#include "sim/core/sim.h"
#include "sim/liquivision/liquivision_lynx.h"
#include "sim/liquivision/liquivision_lynx_dives.h"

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
using Sim = qvsim::LiquivisionLynx;
namespace lx = qvsim::lynx;

constexpr uint32_t VERSION = lx::DEFAULT_VERSION;

// Encodes each dive for one model and firmware version and keeps the input order. The download
// tests treat later records as newer and expect them back newest first, so records[size - 1] is
// the first dive delivered.
std::vector<lx::Record> records_of(const std::vector<lx::Dive> &dives, unsigned int model, uint32_t version = VERSION)
{
    std::vector<lx::Record> records;
    for (const lx::Dive &dive : dives)
        records.push_back(lx::encode(dive, model, version));
    return records;
}

// The fixture drives the backend against the simulator through a tap that records every byte
// written. records holds the encoded records of the current image, so expected dives and slot
// addresses can be derived from them.
class LiquivisionLynxTest : public qvtest::SimulatedDeviceTest<Sim> {
protected:
    // Opens the backend; what the open wrote is forgotten.
    void start(unsigned int model, Bytes memory, uint32_t version = VERSION)
    {
        open_tapped(std::make_unique<Sim>(model, version, std::move(memory)), liquivision_lynx_device_open);
        // Clearing the tap makes byte counts in a test cover only its own reads, not the wake-up
        // bytes and identity commands that the open sent.
        tap->written.clear();
    }

    // The built-in logbook of a model, both rings wrapping.
    void start_builtin(unsigned int model)
    {
        // The records are kept in the fixture because DownloadWalksBothRingsAcrossTheirWrap
        // rebuilds each entry's slot from the same first index and record order.
        records = records_of(lx::builtin_logbook(), model);
        start(model, lx::build_image(model, VERSION, records, lx::builtin_first_index(model),
                                     lx::BUILTIN_PROFILE_START));
    }

    // The page reads sent since the last clear, as their command text.
    std::vector<std::string> pages() const
    {
        std::vector<std::string> out;
        for (const std::string &c : sim->commands()) {
            // compare(0, 4, ...) is nonzero for shorter strings as well, so commands under four
            // characters are skipped without reading past their end.
            if (c.compare(0, 4, "PAGE") == 0)
                out.push_back(c);
        }
        return out;
    }

    // These are the encoded records of the last image built, in the order given to build_image,
    // oldest first.
    std::vector<lx::Record> records;
};

TEST_F(LiquivisionLynxTest, OpenWakesTheDeviceAndReadsItsIdentity)
{
    // The device is opened by hand rather than through start(), so the simulator and tap live in
    // the test and the open's own writes stay recorded.
    Sim simulator(2, VERSION, Bytes(Sim::MEMORY_SIZE, 0xFF));
    Tap probe(simulator);
    ASSERT_EQ(qvsim_memstream_open(&stream, context, probe, clock), QV_STATUS_SUCCESS);
    ASSERT_EQ(liquivision_lynx_device_open(&device, context, stream), QV_STATUS_SUCCESS);

    qvsim::Link *link = qvsim_memstream_link(stream);
    EXPECT_EQ(link->settings().baudrate, 9600u);
    EXPECT_EQ(link->settings().stopbits, QV_STOPBITS_ONE);
    EXPECT_FALSE(link->lines().dtr);
    EXPECT_FALSE(link->lines().rts);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 3000);
    // The 6000 bytes written before the first command are counted as dropped by the simulator and
    // not taken as a command. After them come two 16-byte frames, which gives 6000 + 32.
    EXPECT_EQ(simulator.dropped(), 6000u);
    ASSERT_EQ(probe.written.size(), 6000u + 32);
    // A frame is two leading bytes, the 12-character command and two trailing bytes, so 16 bytes
    // in all.
    const Bytes info(probe.written.begin() + 6000, probe.written.begin() + 6016);
    Bytes expected = {0x00, 0xB1};
    for (char c : std::string("INFOINFOINFO"))
        expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(0x0B);
    expected.push_back(0x0E);
    EXPECT_EQ(info, expected);
    EXPECT_EQ(simulator.commands(), (std::vector<std::string>{"INFOINFOINFO", "MOREINFOMORE"}));

    // Closing says goodbye without waiting for an answer.
    EXPECT_EQ(qv_device_close(device), QV_STATUS_SUCCESS);
    // Both handles are nulled after being closed here, so the fixture holds none that point at
    // freed objects.
    device = nullptr;
    EXPECT_EQ(simulator.commands().back(), "FINISHFINISH");
    qv_iostream_close(stream);
    stream = nullptr;
}

TEST_F(LiquivisionLynxTest, PageCommandsAndReadRules)
{
    // 0x19000 is 102400 = 25 × 4096, so the 2048 bytes come as two 1024-byte segment reads of page
    // 025. The page number is written twice and the segment digit twice: 00, then 11.
    start(2, Bytes(Sim::MEMORY_SIZE, 0x5A));
    std::vector<unsigned char> data(2048);
    ASSERT_EQ(qv_device_read(device, 0x19000, data.data(), data.size()), QV_STATUS_SUCCESS);
    // Only the two 16-byte PAGE frames are written; each is answered with one 1024-byte segment.
    ASSERT_EQ(tap->written.size(), 32u);
    Bytes expected = {0x00, 0xB1};
    for (char c : std::string("PAGE02502500"))
        expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(0x0B);
    expected.push_back(0x0E);
    EXPECT_EQ(Bytes(tap->written.begin(), tap->written.begin() + 16), expected);
    EXPECT_EQ(pages(), (std::vector<std::string>{"PAGE02502500", "PAGE02502511"}));

    // Segment 3 rolls over to the next page.
    ASSERT_EQ(qv_device_read(device, 0x1C00, data.data(), data.size()), QV_STATUS_SUCCESS);
    EXPECT_EQ(pages().back(), "PAGE00200200");

    // A read is refused if it does not start on a 1024 boundary (0x19200 is 512 past one), does
    // not span whole segments (1000 bytes), or ends past 2 MiB (0x1FFC00 + 2048 passes 0x200000).
    EXPECT_EQ(qv_device_read(device, 0x19200, data.data(), 1024), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_read(device, 0x19000, data.data(), 1000), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_read(device, 0x1FFC00, data.data(), 2048), QV_STATUS_INVALIDARGS);
}

// One fault scenario: the kind of fault, how many are queued for page reads, the status expected
// back, and a message that must be logged, or null if none is checked.
struct RetryCase {
    const char *name;
    Sim::Fault fault;
    unsigned int count;
    qv_status_t expected;
    const char *message;
};

class LiquivisionLynxRetry : public LiquivisionLynxTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(LiquivisionLynxRetry, PageReadRetriesThreeTimes)
{
    const RetryCase &c = GetParam();
    start(2, Bytes(Sim::MEMORY_SIZE, 0x33));
    // count faults are queued against commands that start with 'P', so only page reads are
    // spoiled.
    for (unsigned int i = 0; i < c.count; ++i)
        sim->inject({c.fault, 'P', i});
    std::vector<unsigned char> data(1024);
    EXPECT_EQ(qv_device_read(device, 0x4000, data.data(), data.size()), c.expected);
    // Each failed attempt is followed by another, up to three in all. Two faults give three PAGE
    // commands, and three faults still give three.
    EXPECT_EQ(pages().size(), std::min(c.count + 1, 3u));
    if (c.message != nullptr) {
        EXPECT_TRUE(logged_message(c.message)) << c.message;
    }
    if (c.expected == QV_STATUS_SUCCESS) {
        EXPECT_EQ(data, std::vector<unsigned char>(1024, 0x33));
    } else {
        // 0x4000 is page 4, segment 0, and the failure message names that segment.
        EXPECT_TRUE(logged_message("Failed to read page 4 segment 0."));
    }
}

// Two timeouts or one bad CRC recover on a later attempt. Three in a row return the fault's own
// status: timeout for silence, protocol error for a bad CRC.
INSTANTIATE_TEST_SUITE_P(
    Faults, LiquivisionLynxRetry,
    ::testing::Values(RetryCase{"TwoTimeouts", Sim::Fault::silence, 2, QV_STATUS_SUCCESS, "Failed to receive the packet."},
                      RetryCase{"ThreeTimeouts", Sim::Fault::silence, 3, QV_STATUS_TIMEOUT, nullptr},
                      RetryCase{"BadCrc", Sim::Fault::bad_crc, 1, QV_STATUS_SUCCESS, nullptr},
                      RetryCase{"ThreeBadCrcs", Sim::Fault::bad_crc, 3, QV_STATUS_PROTOCOL, nullptr},
                      RetryCase{"WrongStart", Sim::Fault::wrong_start, 1, QV_STATUS_SUCCESS,
                                "Unexpected answer start byte (00)."}),
    [](const ::testing::TestParamInfo<RetryCase> &tested) { return std::string(tested.param.name); });

TEST_F(LiquivisionLynxTest, EntryAddresses)
{
    // These values fit 0x1000 + (index / per page) × 0x1000 + (index % per page) × size, with
    // 80-byte entries, 51 per page, on model 0 and 96-byte entries, 42 per page, on models 2 and
    // 3. For example, 0x1000 + 50 × 80 = 0x1FA0, and slot 24 × 42 lands on 0x19000, just past the
    // 24 logbook pages.
    EXPECT_EQ(liquivision_lynx_entry_address(0, 51), 0x2000u);
    EXPECT_EQ(liquivision_lynx_entry_address(0, 50), 0x1FA0u);
    EXPECT_EQ(liquivision_lynx_entry_address(2, 41), 0x1F60u);
    EXPECT_EQ(liquivision_lynx_entry_address(2, 42), 0x2000u);
    EXPECT_EQ(liquivision_lynx_entry_address(3, 24 * 42), 0x19000u);
}

class LiquivisionLynxModels : public LiquivisionLynxTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(LiquivisionLynxModels, DownloadWalksBothRingsAcrossTheirWrap)
{
    const unsigned int model = GetParam();
    start_builtin(model);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    // Dive i of the download pairs with records[size - 1 - i], since the walk delivers newest
    // first.
    ASSERT_EQ(download.dives.size(), records.size());
    const Bytes memory = sim->memory();
    for (size_t i = 0; i < records.size(); ++i) {
        const lx::Record &record = records[records.size() - 1 - i];
        Bytes expected = lx::delivered(record, VERSION);
        // The profile start address is filled in by the image.
        const unsigned int index = (lx::builtin_first_index(model) + static_cast<unsigned int>(records.size() - 1 - i)) %
                                   (24 * liquivision_lynx_entries_per_page(model));
        const unsigned int at = liquivision_lynx_entry_address(model, index);
        // Entry bytes 16-19 hold the profile start address that build_image chose, so they are
        // copied from memory into the expected record.
        std::copy(memory.begin() + at + 16, memory.begin() + at + 20, expected.begin() + 16);
        EXPECT_EQ(download.dives[i], expected) << i;
        // The fingerprint is the entry's first four bytes, the same place where the entry CRC is
        // stored.
        EXPECT_EQ(download.fingerprints[i], Bytes(memory.begin() + at, memory.begin() + at + 4));
    }

    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, model);
    EXPECT_EQ(devinfo[0].serial, 20117u);
    ASSERT_FALSE(progress.empty());
    // The first progress event already carries the full maximum, and the last event reaches it.
    EXPECT_EQ(progress.front().maximum, 2044928u);
    EXPECT_EQ(progress.back().current, progress.back().maximum);

    // The newest dive's fingerprint: nothing new.
    ASSERT_EQ(qv_device_set_fingerprint(device, download.fingerprints[0].data(), 4), QV_STATUS_SUCCESS);
    Download none;
    ASSERT_EQ(qv_device_foreach(device, collect, &none), QV_STATUS_SUCCESS);
    EXPECT_TRUE(none.dives.empty());
    const unsigned char two[2] = {};
    EXPECT_EQ(qv_device_set_fingerprint(device, two, sizeof(two)), QV_STATUS_INVALIDARGS);
}

INSTANTIATE_TEST_SUITE_P(Models, LiquivisionLynxModels, ::testing::Values(0u, 2u));

TEST_F(LiquivisionLynxTest, EndIndexZeroStartsAtTheTopOfTheRing)
{
    // Entries in the last slots, the end index wrapped to 0: the walk skips
    // the page's unused tail below 0x19000 first.
    records = records_of(lx::builtin_logbook(), 0);
    records.resize(2);
    // Model 0 has 24 × 51 = 1224 slots. Starting at 1222, the two records fill slots 1222 and 1223
    // and the end index wraps to 0.
    const unsigned int n = 24 * 51;
    start(0, lx::build_image(0, VERSION, records, n - 2, 0x19000));
    // The low 16 bits at offset 72 hold the logbook end index.
    ASSERT_EQ(qvsim::bytes::le32(sim->memory().data() + 72) & 0xFFFF, 0u);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 2u);
    // Model 0 headers are 80 bytes, so the profile follows offset 80. The newest record,
    // records[1], comes first.
    EXPECT_EQ(Bytes(download.dives[0].begin() + 80, download.dives[0].end()), records[1].profile);
    EXPECT_EQ(Bytes(download.dives[1].begin() + 80, download.dives[1].end()), records[0].profile);
    // The logbook was read from its last page down.
    const std::vector<std::string> read = pages();
    ASSERT_GE(read.size(), 2u);
    // 0x19000 is page 25, so PAGE 024 segment 3 is the last 1024 bytes below it. It is the second
    // page read, the first read of the walk after the earlier one.
    EXPECT_EQ(read[1], "PAGE02402433");
}

TEST_F(LiquivisionLynxTest, EmptyLogbook)
{
    // The image has no records, with first index 5 and the profile start at 0x20000.
    start(2, lx::build_image(2, VERSION, {}, 5, 0x20000));
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    // One entry read: the maximum shrinks to what was read.
    EXPECT_EQ(progress.back().maximum, 1024u + 96u);
    EXPECT_EQ(progress.back().current, 1024u + 96u);
}

TEST_F(LiquivisionLynxTest, EntryWithBadCrcFailsTheDownloadAfterTheNewerDives)
{
    records = records_of(lx::builtin_logbook(), 2);
    // First index 10 puts the four records in slots 10-13, with records[3], the newest, in slot 13
    // and the second newest in slot 12.
    Bytes memory = lx::build_image(2, VERSION, records, 10, 0x30000);
    // Spoil the second newest entry's dive time.
    memory[liquivision_lynx_entry_address(2, 12) + 4] ^= 0x01;
    start(2, memory);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    // The newest dive, read before the damaged entry, still comes; nothing older.
    ASSERT_EQ(download.dives.size(), 1u);
    // Model 2 headers are 96 bytes, so the profile begins at offset 96.
    EXPECT_EQ(Bytes(download.dives[0].begin() + 96, download.dives[0].end()), records[3].profile);
    bool warned = false;
    for (const auto &line : logged)
        warned = warned || (line.level == QV_LOGLEVEL_WARNING && line.message.rfind("Invalid dive checksum (", 0) == 0);
    EXPECT_TRUE(warned);
}

TEST_F(LiquivisionLynxTest, CrcCoversFewerBytesOnTwoVersions)
{
    const lx::Record record = lx::encode(lx::builtin_logbook()[0], 2, 0x27485623);
    Bytes entry = record.entry;
    // Bytes 90-95 lie outside the CRC of these versions.
    const unsigned int crc = liquivision_lynx_entry_crc(0x27485623, entry.data(), 96);
    entry[91] ^= 0xFF;
    // Under 0x27485623 flipping byte 91 leaves the CRC unchanged, while under VERSION the same
    // flip changes it.
    EXPECT_EQ(liquivision_lynx_entry_crc(0x27485623, entry.data(), 96), crc);
    EXPECT_NE(liquivision_lynx_entry_crc(VERSION, entry.data(), 96), liquivision_lynx_entry_crc(VERSION, record.entry.data(), 96));
    // The stored value is the CRC-32 of the version and the entry's tail.
    Bytes input = record.entry;
    // Putting the version where the stored CRC sits (bytes 0-3) and hashing 94 bytes reproduces
    // the entry CRC under VERSION, so bytes 94-95 lie outside it.
    qvsim::bytes::put32_le(input, 0, VERSION);
    EXPECT_EQ(liquivision_lynx_entry_crc(VERSION, record.entry.data(), 96), qv_checksum_crc32(input.data(), 94));
}

TEST_F(LiquivisionLynxTest, ProfilesBeyondTheBudgetComeAsHeadersAlone)
{
    // Two dives whose start addresses say they fill the whole ring: the
    // newer one takes it all, the older one comes without profile.
    records = records_of(lx::builtin_logbook(), 2);
    records.resize(2);
    // The two records sit in slots 0 and 1, slot 1 being newer, with profiles starting at 0x19000.
    Bytes memory = lx::build_image(2, VERSION, records, 0, 0x19000);
    // The older dive starts where the newer one ends: a full ring for the
    // newer, and the older's profile no longer fits.
    const unsigned int end = qvsim::bytes::le32(memory.data() + 78);
    const unsigned int newer = liquivision_lynx_entry_address(2, 1);
    const unsigned int older = liquivision_lynx_entry_address(2, 0);
    // The newer entry's profile start is set to the end pointer, so its profile runs all the way
    // round the ring.
    qvsim::bytes::put32_le(memory, newer + 16, end);
    for (unsigned int at : {newer, older}) {
        // The CRCs are rewritten at each entry's first four bytes, so the changed start address
        // passes the entry check.
        const unsigned int crc = liquivision_lynx_entry_crc(VERSION, memory.data() + at, 96);
        qvsim::bytes::put32_le(memory, at, crc);
    }
    start(2, memory);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 2u);
    // 1945600 is 0x1F4000 - 0x19000, the whole ring for the newer dive. The older dive then comes
    // as its 96-byte header alone.
    EXPECT_EQ(download.dives[0].size(), 96u + 1945600u);
    EXPECT_EQ(download.dives[1].size(), 96u);
}

TEST_F(LiquivisionLynxTest, InvalidPointers)
{
    Bytes memory = lx::build_image(2, VERSION, records_of(lx::builtin_logbook(), 2), 0, 0x19000);
    Bytes bad = memory;
    // An end index of 2000 lies past the 24 × 42 = 1008 slots of the model 2 ring.
    qvsim::bytes::put16_le(bad, 72, 2000);
    start(2, bad);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Invalid logbook pointers (1000, 309c0)."));

    bad = memory;
    // 0x1F4001 is one byte past 0x1F4000, with the start 0x19000 shown in the message beside it.
    qvsim::bytes::put32_le(bad, 78, 0x1F4001);
    // The simulator's memory is swapped in place, so the open device reads the new image without
    // being reopened.
    sim->memory() = bad;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Invalid profile pointers (19000, 1f4001)."));

    // An entry's profile start outside the ring.
    bad = memory;
    const unsigned int at = liquivision_lynx_entry_address(2, 3);
    // 0x1000 is below the ring start 0x19000. The CRC is recomputed so that the entry passes its
    // own check and only the pointer check fails.
    qvsim::bytes::put32_le(bad, at + 16, 0x1000);
    qvsim::bytes::put32_le(bad, at, liquivision_lynx_entry_crc(VERSION, bad.data() + at, 96));
    sim->memory() = bad;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Invalid profile ringbuffer pointer (00001000)."));
    // The pointer check fails before any dive is delivered, and the earlier failed walks delivered
    // none either.
    EXPECT_TRUE(download.dives.empty());
}

TEST_F(LiquivisionLynxTest, DumpReadsTwoMebibytes)
{
    start_builtin(3);
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer)),
              sim->memory());
    qv_buffer_free(buffer);
    // 2 MiB read in 1024-byte segments takes 2048 PAGE commands.
    EXPECT_EQ(pages().size(), 2048u);
}

TEST_F(LiquivisionLynxTest, CancelStopsTheReads)
{
    start_builtin(2);
    // The cancel check returns true once three PAGE commands have gone out, so foreach stops with
    // CANCELLED before a fourth.
    cancel = [this] { return pages().size() >= 3; };
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_EQ(pages().size(), 3u);
}

// ---------------------------------------------------------------------------
// Parser

struct Sample {
    // Each sample is stored by type with a copy of its value, so the tests can check both after
    // the walk.
    qv_sample_type_t type;
    qv_sample_value_t value;
};

// The fixture owns one parser at a time; each parse() replaces it and TearDown destroys the last
// one.
class LiquivisionLynxParser : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }
    void parse(const Bytes &dive, unsigned int model = 2)
    {
        // The old parser is destroyed before a new one is created, so one test can parse several
        // dives in turn.
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(liquivision_lynx_parser_create(&parser, context, dive.data(), dive.size(), model), QV_STATUS_SUCCESS);
    }
    void parse(const lx::Dive &dive, unsigned int model = 2, uint32_t version = VERSION)
    {
        // The dive is encoded and then delivered as the backend would, so the parser sees the same
        // record layout as a download.
        parse(lx::delivered(lx::encode(dive, model, version), version), model);
    }
    std::vector<Sample> samples(qv_status_t expected = QV_STATUS_SUCCESS)
    {
        std::vector<Sample> out;
        // A lambda without captures converts to the C callback, and the results reach out through
        // userdata.
        EXPECT_EQ(qv_parser_samples_foreach(
                      parser,
                      [](qv_sample_type_t type, const qv_sample_value_t *value, void *userdata) {
                          static_cast<std::vector<Sample> *>(userdata)->push_back({type, *value});
                      },
                      &out),
                  expected);
        return out;
    }
    std::vector<qv_sample_type_t> types()
    {
        std::vector<qv_sample_type_t> out;
        for (const Sample &s : samples())
            out.push_back(s.type);
        return out;
    }
    qv_parser_t *parser = nullptr;
};

TEST_F(LiquivisionLynxParser, HeaderFields)
{
    lx::Dive dive = lx::builtin_logbook()[3];
    parse(dive);
    // A null output pointer is refused with INVALIDARGS.
    EXPECT_EQ(liquivision_lynx_parser_create(nullptr, context, nullptr, 0, 2), QV_STATUS_INVALIDARGS);

    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2024);
    EXPECT_EQ(dt.month, 4);
    EXPECT_EQ(dt.day, 1);
    EXPECT_EQ(dt.hour, 14);
    EXPECT_EQ(dt.minute, 0);
    EXPECT_EQ(dt.second, 30);
    EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 24u * 5);
    double value = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(value, 6.40);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_ATMOSPHERIC, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(value, 0.948);
    qv_salinity_t salinity = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), QV_STATUS_SUCCESS);
    EXPECT_EQ(salinity.type, QV_WATER_FRESH);
    EXPECT_EQ(salinity.density, 1000.0);
    qv_divemode_t mode = QV_DIVEMODE_OC;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_GAUGE);
    unsigned int count = 9;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_LOCATION, 0, &value), QV_STATUS_UNSUPPORTED);

    // Negative temperatures are signed.
    dive.items = {lx::sample(500, -15), lx::sample(400, -23)};
    parse(dive);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(value, -2.3);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MAXIMUM, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(value, -1.5);
}

TEST_F(LiquivisionLynxParser, DiveModeDecoModelAndWaterTables)
{
    lx::Dive dive = lx::builtin_logbook()[0];
    const struct {
        unsigned int byte;
        qv_status_t status;
        qv_divemode_t mode;
    } modes[] = {{0, QV_STATUS_SUCCESS, QV_DIVEMODE_OC},    {1, QV_STATUS_SUCCESS, QV_DIVEMODE_GAUGE},
                 {2, QV_STATUS_SUCCESS, QV_DIVEMODE_OC},    {3, QV_STATUS_SUCCESS, QV_DIVEMODE_OC},
                 {0x13, QV_STATUS_SUCCESS, QV_DIVEMODE_OC}, {4, QV_STATUS_DATAFORMAT, QV_DIVEMODE_OC}};
    for (const auto &m : modes) {
        dive.divemode = m.byte;
        parse(dive);
        // The mode starts as FREEDIVE so that a success which writes nothing would show up.
        qv_divemode_t mode = QV_DIVEMODE_FREEDIVE;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), m.status) << m.byte;
        if (m.status == QV_STATUS_SUCCESS) {
            EXPECT_EQ(mode, m.mode) << m.byte;
        }
    }

    qv_decomodel_t deco = {};
    // Deco model byte 1 gives RGBM, 0 gives Bühlmann, and 2 is refused.
    dive.decomodel = 1;
    parse(dive);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &deco), QV_STATUS_SUCCESS);
    EXPECT_EQ(deco.type, QV_DECOMODEL_RGBM);
    dive.decomodel = 0;
    parse(dive);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &deco), QV_STATUS_SUCCESS);
    EXPECT_EQ(deco.type, QV_DECOMODEL_BUHLMANN);
    dive.decomodel = 2;
    parse(dive);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &deco), QV_STATUS_DATAFORMAT);
    // The Xen's 80-byte header has no such byte, and always logs as a gauge.
    parse(dive, 0);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &deco), QV_STATUS_UNSUPPORTED);
    qv_divemode_t mode = QV_DIVEMODE_OC;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_GAUGE);

    const struct {
        unsigned int water;
        qv_status_t status;
        double density;
    } waters[] = {{1, QV_STATUS_SUCCESS, 1015}, {2, QV_STATUS_SUCCESS, 1025}, {3, QV_STATUS_DATAFORMAT, 0}};
    for (const auto &w : waters) {
        dive.water = w.water;
        parse(dive);
        qv_salinity_t salinity = {};
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &salinity), w.status);
        if (w.status == QV_STATUS_SUCCESS) {
            EXPECT_EQ(salinity.type, QV_WATER_SALT);
            EXPECT_EQ(salinity.density, w.density);
        }
    }
}

TEST_F(LiquivisionLynxParser, EventsBecomeSampleValues)
{
    lx::Dive dive = lx::builtin_logbook()[0];
    // Interval index 1 makes the first sample's time 2000.
    dive.interval_index = 1;
    // gas(32) takes gas index 0 and gas(100) takes index 1. A repeated pair yields no gasmix
    // sample. Tank 7 is seen before tank 9, so it becomes tank 0. deco(450) is a stop at 4.5 and
    // deco(0) is no-deco time. Event 20 is unknown and EVENT_DETAIL yields no sample.
    dive.items = {lx::gas(32, 0),   lx::tank(7, 20000), lx::setpoint(12), lx::deco(450), lx::sample(1000, 200),
                  lx::gas(32, 0),   lx::sample(1100, 199), // the same pair again: no gas sample
                  lx::gas(100, 0),  lx::tank(9, 19000), lx::tank(7, 15050), lx::deco(0), lx::sample(600, 201),
                  lx::gas(32, 0),   lx::event(20), lx::event(lx::EVENT_DETAIL), lx::sample(300, 202)};
    parse(dive);
    const std::vector<Sample> all = samples();
    const std::vector<qv_sample_type_t> expected = {
        QV_SAMPLE_TIME, QV_SAMPLE_DEPTH, QV_SAMPLE_TEMPERATURE, QV_SAMPLE_GASMIX, QV_SAMPLE_SETPOINT,
        QV_SAMPLE_PRESSURE, QV_SAMPLE_DECO,
        QV_SAMPLE_TIME, QV_SAMPLE_DEPTH, QV_SAMPLE_TEMPERATURE,
        QV_SAMPLE_TIME, QV_SAMPLE_DEPTH, QV_SAMPLE_TEMPERATURE, QV_SAMPLE_GASMIX, QV_SAMPLE_PRESSURE,
        QV_SAMPLE_PRESSURE, QV_SAMPLE_DECO,
        QV_SAMPLE_TIME, QV_SAMPLE_DEPTH, QV_SAMPLE_TEMPERATURE, QV_SAMPLE_GASMIX};
    std::vector<qv_sample_type_t> got;
    for (const Sample &s : all)
        got.push_back(s.type);
    ASSERT_EQ(got, expected);
    EXPECT_EQ(all[0].value.time, 2000u);
    // sample(1000, 200) scales as 1000 → 10.0 m and 200 → 20.0 degrees; tank 20000 → 200.0 and
    // setpoint 12 → 1.2.
    EXPECT_DOUBLE_EQ(all[1].value.depth, 10.0);
    EXPECT_DOUBLE_EQ(all[2].value.temperature, 20.0);
    EXPECT_EQ(all[3].value.gasmix, 0u);
    EXPECT_DOUBLE_EQ(all[4].value.setpoint, 1.2);
    EXPECT_EQ(all[5].value.pressure.tank, 0u);
    EXPECT_DOUBLE_EQ(all[5].value.pressure.value, 200.0);
    EXPECT_EQ(all[6].value.deco.type, QV_DECO_DECOSTOP);
    EXPECT_DOUBLE_EQ(all[6].value.deco.depth, 4.5);
    EXPECT_EQ(all[13].value.gasmix, 1u);
    EXPECT_EQ(all[14].value.pressure.tank, 0u); // tank 7, in index order
    EXPECT_DOUBLE_EQ(all[14].value.pressure.value, 150.5);
    EXPECT_EQ(all[15].value.pressure.tank, 1u);
    EXPECT_EQ(all[16].value.deco.type, QV_DECO_NDL);
    EXPECT_EQ(all[20].value.gasmix, 0u); // back to the first pair: its index
    EXPECT_TRUE(logged_message("Unknown event 20"));

    unsigned int count = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK_COUNT, 0, &count), QV_STATUS_SUCCESS);
    // Two tanks and two gases were seen. Tank 0's begin and end pressures are its first and last
    // readings: 20000 → 200.0 and 15050 → 150.5. Index 2 is out of range.
    EXPECT_EQ(count, 2u);
    qv_tank_t tank = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 0, &tank), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(tank.beginpressure, 200.0);
    EXPECT_DOUBLE_EQ(tank.endpressure, 150.5);
    EXPECT_EQ(tank.gasmix, QV_GASMIX_UNKNOWN);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_TANK, 2, &tank), QV_STATUS_INVALIDARGS);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    qv_gasmix_t gas = {};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 1, &gas), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(gas.oxygen, 1.0);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 2, &gas), QV_STATUS_INVALIDARGS);
}

TEST_F(LiquivisionLynxParser, VersionDependentLayouts)
{
    lx::Dive dive = lx::builtin_logbook()[0];
    // Two samples and two readings of one tank give 2 × (time, depth, temperature) + 2 pressures =
    // 8 sample types for each version.
    dive.items = {lx::tank(1, 20000), lx::sample(1000, 200), lx::tank(1, 19000), lx::sample(900, 200)};
    for (uint32_t version : {VERSION, 0x17488402u, 0x67488403u, 0x17485623u}) {
        parse(dive, 2, version);
        const std::vector<qv_sample_type_t> got = types();
        EXPECT_EQ(got.size(), 8u) << std::hex << version;
    }
    // The long-sample layout read as the common one goes wrong.
    Bytes wrong = lx::delivered(lx::encode(dive, 2, 0x17488402), VERSION);
    parse(wrong);
    EXPECT_NE(types().size(), 8u);
}

TEST_F(LiquivisionLynxParser, CountsAndBoundsEndTheStream)
{
    lx::Dive dive = lx::builtin_logbook()[0];
    dive.items = {lx::sample(100, 200), lx::sample(200, 200)};
    Bytes record = lx::delivered(lx::encode(dive, 2, VERSION), VERSION);
    // The sample count says 1: the second sample is not reported.
    qvsim::bytes::put32_le(record, 8, 1);
    parse(record);
    EXPECT_EQ(types().size(), 3u);

    // An event cut in the middle.
    dive.items = {lx::sample(100, 200), lx::gas(21, 0)};
    record = lx::delivered(lx::encode(dive, 2, VERSION), VERSION);
    // Dropping the last byte cuts the gas event that follows the 96-byte header and the 4-byte
    // sample at offset 100.
    record.resize(record.size() - 1);
    parse(record);
    samples(QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Buffer overflow at offset " + std::to_string(96 + 4 + 6)));
    // Cutting the record at 104 bytes moves the reported overflow offset to 102.
    record.resize(96 + 4 + 4);
    parse(record);
    samples(QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Buffer overflow at offset " + std::to_string(96 + 4 + 2)));
    // The fields fail the same way.
    unsigned int count = 0;
    // Counting gas mixes meets the same cut event and fails the same way.
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_DATAFORMAT);

    // A header alone, or with one byte more: no samples, success.
    record.resize(96);
    parse(record);
    EXPECT_TRUE(types().empty());
    record.push_back(0x00);
    parse(record);
    EXPECT_TRUE(types().empty());
    // 95 bytes is shorter than the 96-byte header, so both the samples and the datetime fail.
    record.resize(95);
    parse(record);
    samples(QV_STATUS_DATAFORMAT);
    qv_datetime_t dt = {};
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);

    // Interval index 6 is not known.
    dive.interval_index = 6;
    parse(dive);
    samples(QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Invalid sample interval index 6"));
}

TEST_F(LiquivisionLynxParser, TwelfthGasOrTankIsRefused)
{
    lx::Dive dive = lx::builtin_logbook()[0];
    dive.items.clear();
    // Twelve distinct oxygen values, 21 to 32, each followed by a sample, make the twelfth gas the
    // one that is refused.
    for (unsigned int i = 0; i < 12; ++i) {
        dive.items.push_back(lx::gas(21 + i, 0));
        dive.items.push_back(lx::sample(100, 200));
    }
    parse(dive);
    samples(QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Maximum number of gas mixes reached."));

    dive.items.clear();
    // Twelve distinct tank numbers, 0 to 11, make the twelfth tank the one that is refused.
    for (unsigned int i = 0; i < 12; ++i)
        dive.items.push_back(lx::tank(i, 20000));
    parse(dive);
    samples(QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Maximum number of tanks reached."));
}

} // namespace
