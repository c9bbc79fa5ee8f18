// The Cressi Leonardo family: the ASCII frames with their CRC text, the
// bulk transfer of the memory, its cut into dives, and the dive parser.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/parser.h>

#include "backends/cressi/cressi_leonardo.h"
#include "backends/cressi/cressi_leonardo_parser.h"
#include "backends/cressi/cressi_edy.h"

#include "sim/cressi/cressi_edy.h"
#include "sim/cressi/cressi_leonardo.h"

#include "cressi_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using cressitest::Bytes;
using cressitest::Sample;
using Sim = qvsim::CressiLeonardo;
namespace leo = qvsim::leonardo;

// Serial written into every built image; the download checks expect the device info to report it
// back.
constexpr uint32_t SERIAL = 0x0A0B0C;

// Builds a record in the shape the download delivers to the parser: the dive's logbook entry
// followed directly by its profile bytes.
Bytes record_of(const leo::Dive &dive)
{
    Bytes r = leo::entry(dive);
    r.insert(r.end(), dive.profile.begin(), dive.profile.end());
    return r;
}

// start replaces the simulator with one holding the given memory image and opens the Leonardo
// backend on it. The simulator is built before the base start so the reference it is given stays
// valid.
class CressiLeonardoTest : public cressitest::DeviceTest<Sim> {
protected:
    void start(std::vector<uint8_t> memory)
    {
        sim = std::make_unique<Sim>(std::move(memory));
        DeviceTest::start(*sim, cressi_leonardo_device_open);
    }
};

// A delivered dive is its logbook entry (with its ring pointers) and the
// samples between them.
void expect_dive(const Bytes &delivered, const leo::Dive &dive)
{
    ASSERT_GE(delivered.size(), 82u);
    // Bytes 2 to 5 are taken from the delivered record, so the comparison covers every other byte
    // of the 82-byte entry.
    Bytes entry = leo::entry(dive);
    std::memcpy(entry.data() + 2, delivered.data() + 2, 4); // the pointers depend on the placement
    EXPECT_EQ(Bytes(delivered.begin(), delivered.begin() + 82), entry);
    EXPECT_EQ(Bytes(delivered.begin() + 82, delivered.end()), dive.profile);
}

TEST_F(CressiLeonardoTest, DownloadsEveryModelsLogbookNewestFirst)
{
    // Each model gets a fresh fixture: TearDown and SetUp rebuild the device, and progress and
    // devinfo are cleared so the checks below see only this model's download.
    for (unsigned int model : {0x01u, 0x04u, 0x05u, 0x06u}) {
        SCOPED_TRACE(model);
        TearDown();
        SetUp();
        progress.clear();
        devinfo.clear();
        const std::vector<leo::Dive> dives = leo::builtin_logbook(model);
        // Slots and ring both wrap.
        start(leo::build_image(model, SERIAL, dives, 58, leo::RING_END - 300));
        // The backend must have set the simulated line to 115200 baud by the time the device is
        // open.
        const qvsim::LineSettings settings = qvsim_memstream_link(stream)->settings();
        EXPECT_EQ(settings.baudrate, 115200u);

        qvtest::Download result;
        ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
        ASSERT_EQ(result.dives.size(), dives.size());
        // Dives arrive newest first, so delivered dive i matches the logbook counted from its end.
        // The fingerprint of each is the five bytes at offsets 8 to 12 of the delivered record.
        for (size_t i = 0; i < dives.size(); ++i) {
            expect_dive(result.dives[i], dives[dives.size() - 1 - i]);
            EXPECT_EQ(result.fingerprints[i], Bytes(result.dives[i].begin() + 8, result.dives[i].begin() + 13));
        }
        ASSERT_FALSE(devinfo.empty());
        EXPECT_EQ(devinfo.back().model, model);
        EXPECT_EQ(devinfo.back().serial, SERIAL);
        expect_progress_complete();
        // Progress counts bytes of the bulk transfer rather than dives: 32000 is the size of the
        // images built here.
        EXPECT_EQ(progress.back().maximum, 32000u);
    }
}

TEST_F(CressiLeonardoTest, TheFingerprintStopsTheDownload)
{
    const std::vector<leo::Dive> dives = leo::builtin_logbook(0x01);
    start(leo::build_image(0x01, SERIAL, dives));
    // The fingerprint is five bytes from offset 8 of a logbook entry; a length of 4 is refused as
    // invalid arguments.
    const Bytes middle = leo::entry(dives[1]);
    EXPECT_EQ(qv_device_set_fingerprint(device, middle.data() + 8, 4), QV_STATUS_INVALIDARGS);
    ASSERT_EQ(qv_device_set_fingerprint(device, middle.data() + 8, 5), QV_STATUS_SUCCESS);
    qvtest::Download result;
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    // The download walks newest first and stops at the dive matching the fingerprint, so with
    // dives[1] known only dives[2], the one newer than it, is delivered.
    ASSERT_EQ(result.dives.size(), 1u);
    expect_dive(result.dives[0], dives[2]);
}

TEST_F(CressiLeonardoTest, DumpFaults)
{
    struct Case {
        Sim::Fault fault;
        qv_status_t status;
        const char *message;
    };
    // A damaged CRC or acknowledgement is a protocol error, a short or missing answer a timeout.
    // Each fault is injected on the first download request.
    const Case cases[] = {
        {Sim::Fault::bad_crc, QV_STATUS_PROTOCOL, "Unexpected answer bytes."},
        {Sim::Fault::bad_ack, QV_STATUS_PROTOCOL, "Unexpected answer byte."},
        {Sim::Fault::short_answer, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
        {Sim::Fault::silence, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        SetUp();
        logged.clear();
        start(leo::build_image(0x05, SERIAL, leo::builtin_logbook(0x05)));
        sim->inject({c.fault, Sim::Request::download, 0});
        qvtest::Download result;
        EXPECT_EQ(download(result), c.status);
        // A failed dump delivers no dive at all, not even the ones already transferred.
        EXPECT_TRUE(result.dives.empty());
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
    }
}

// Reads travel as hexadecimal text with a CRC; a damaged answer is asked
// for again, five attempts in all.
TEST_F(CressiLeonardoTest, ReadsInPiecesWithRetries)
{
    start(leo::build_image(0x01, SERIAL, leo::builtin_logbook(0x01)));
    unsigned char data[40] = {};
    // Reads are cut into pieces of at most 32 bytes, so 40 bytes at address 250 take two requests.
    ASSERT_EQ(qv_device_read(device, 250, data, sizeof(data)), QV_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(data, sim->memory().data() + 250, sizeof(data)), 0);
    EXPECT_EQ(sim->reads(), 2u); // 32 and 8 bytes

    struct Case {
        Sim::Fault fault;
        unsigned int count;
        qv_status_t status;
        const char *message;
    };
    // Up to four damaged answers in a row are retried into success. Five exhaust the attempts, and
    // the status then follows the fault: a bad checksum is a protocol error, silence a timeout.
    // Each damaged answer logs its message once, so the logged count equals c.count.
    const Case cases[] = {
        {Sim::Fault::bad_crc, 2, QV_STATUS_SUCCESS, "Unexpected answer checksum."},
        {Sim::Fault::bad_frame, 1, QV_STATUS_SUCCESS, "Unexpected answer header/trailer byte."},
        {Sim::Fault::short_answer, 1, QV_STATUS_SUCCESS, "Failed to receive the answer."},
        {Sim::Fault::bad_crc, 5, QV_STATUS_PROTOCOL, "Unexpected answer checksum."},
        {Sim::Fault::silence, 5, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
    };
    // Faults are keyed by read-request index. reads holds the simulator's count so far, so
    // injecting at reads + i hits the next c.count requests of this case.
    unsigned int reads = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.message) + " x" + std::to_string(c.count));
        logged.clear();
        for (unsigned int i = 0; i < c.count; ++i)
            sim->inject({c.fault, Sim::Request::read, reads + i});
        std::memset(data, 0, sizeof(data));
        EXPECT_EQ(qv_device_read(device, 1000, data, 16), c.status);
        EXPECT_EQ(logged_count(c.message), c.count);
        if (c.status == QV_STATUS_SUCCESS) {
            EXPECT_EQ(std::memcmp(data, sim->memory().data() + 1000, 16), 0);
        }
        // Retries add requests, so the count is taken again from the simulator before the next
        // case targets its faults.
        reads = sim->reads();
    }
    // An address of 0xFFF0 lies beyond the 32000-byte memory and is refused as invalid arguments.
    EXPECT_EQ(qv_device_read(device, 0xFFF0, data, 32), QV_STATUS_INVALIDARGS);
}

// ---------------------------------------------------------------------------
// The cut into dives, on hand-made images.

// The cut is run with a device (whose context hears the errors; its
// fingerprint is clear), as the download does.
class CressiLeonardoExtractTest : public qvtest::LoggedContextTest {
protected:
    // The device exists only to give the cut a context that hears its errors and an empty
    // fingerprint. The stream it needs is opened on the simulator and clock declared below.
    void SetUp() override
    {
        LoggedContextTest::SetUp();
        ASSERT_EQ(qvsim_memstream_open(&stream, context, sim, clock), QV_STATUS_SUCCESS);
        ASSERT_EQ(cressi_leonardo_device_open(&leonardo, context, stream), QV_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        qv_device_close(leonardo);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // Without an explicit device the fixture's own Leonardo is passed; a test can hand in another
    // backend's device instead.
    qv_status_t extract(const Bytes &image, qvtest::Download &result, qv_device_t *device = nullptr)
    {
        return cressi_leonardo_extract_dives(device != nullptr ? device : leonardo, image.data(), image.size(),
                                             qvtest::collect, &result);
    }

    // These tests hand images to the cut directly rather than downloading them, so the simulator's
    // memory is only filled with 0xFF.
    Sim sim{Bytes(leo::MEMORY_SIZE, 0xFF)};
    qvsim::Clock clock;
    qv_iostream_t *stream = nullptr;
    qv_device_t *leonardo = nullptr;
};

// Each sample adds two profile bytes (111 samples make 222), with values counting up from 100 so
// profiles differ. The minute lands at entry byte 12, which the checks read back to tell dives
// apart.
leo::Dive dive_with(unsigned int nsamples, unsigned int minute)
{
    leo::Dive d;
    d.minute = minute;
    for (unsigned int i = 0; i < nsamples; ++i)
        leo::add_sample(d, 100 + i);
    return d;
}

TEST_F(CressiLeonardoExtractTest, TheLogbookPointerNamesTheNewestEntry)
{
    // The newest dive in slot 59.
    const std::vector<leo::Dive> dives = {dive_with(5, 1), dive_with(6, 2)};
    // Two dives placed from slot 58 fill slots 58 and 59. The logbook pointer at bytes 100 to 101
    // is 256 plus 82 per slot, here 256 + 82 × 59 = 5094.
    Bytes image = leo::build_image(0x01, SERIAL, dives, 58);
    ASSERT_EQ(image[100] | image[101] << 8, 256 + 82 * 59);
    qvtest::Download result;
    ASSERT_EQ(extract(image, result), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), 2u);
    EXPECT_EQ(result.dives[0][12], 2);
    EXPECT_EQ(result.dives[1][12], 1);

    struct Case {
        unsigned int pointer;
        const char *message;
    };
    // The pointer must fall on the start of a slot within the logbook. 256 + 4921 is one byte past
    // 82 × 60 = 4920, 256 + 83 lies inside slot 1, and 255 lies below the logbook. Each is
    // rejected with nothing delivered.
    const Case cases[] = {
        {256 + 4921, "Invalid logbook pointer (0x1439)."},
        {256 + 83, "Invalid logbook pointer (0x0153)."},
        {255, "Invalid logbook pointer (0x00ff)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Bytes bad = image;
        bad[100] = static_cast<uint8_t>(c.pointer);
        bad[101] = static_cast<uint8_t>(c.pointer >> 8);
        qvtest::Download none;
        EXPECT_EQ(extract(bad, none), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(none.dives.empty());
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
    }

    Bytes bad = image;
    // Bytes 102 to 103 hold the profile pointer; 0x0010 lies outside the profile ring.
    bad[102] = 0x10;
    bad[103] = 0x00;
    qvtest::Download none;
    EXPECT_EQ(extract(bad, none), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid profile pointer (0x0010)."));

    // An image one byte shorter than the memory is refused whatever it holds.
    EXPECT_EQ(extract(Bytes(image.begin(), image.end() - 1), none), QV_STATUS_DATAFORMAT);
}

TEST_F(CressiLeonardoExtractTest, ANewestProfileThatDoesNotEndAtThePointerFailsBeforeAnyDive)
{
    Bytes image = leo::build_image(0x01, SERIAL, {dive_with(5, 1), dive_with(6, 2)});
    // The profile pointer normally sits two bytes past the newest profile's end, as PointerChecks
    // asserts. Moving it by two breaks that, and the cut stops before delivering anything, logging
    // exactly one message.
    const unsigned int p = image[102] | image[103] << 8;
    image[102] = static_cast<uint8_t>(p + 2);
    image[103] = static_cast<uint8_t>((p + 2) >> 8);
    qvtest::Download result;
    EXPECT_EQ(extract(image, result), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(result.dives.empty());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message.rfind("Profiles are not continuous (", 0), 0u);
}

TEST_F(CressiLeonardoExtractTest, AProfileThatWrapsIsCopiedInTwoPieces)
{
    leo::Dive d = dive_with(111, 3); // 222 profile bytes
    Bytes image = leo::build_image(0x04, SERIAL, {d}, 0, 31900);
    const uint8_t *entry = image.data() + 256;
    // Entry bytes 2 to 3 and 4 to 5 are the begin and end ring pointers. A profile opens with a
    // two-byte pointer at its begin, so its data starts at 31902.
    ASSERT_EQ(entry[2] | entry[3] << 8, 31900);
    ASSERT_EQ(entry[4] | entry[5] << 8, 5300);
    qvtest::Download result;
    ASSERT_EQ(extract(image, result), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), 1u);
    const Bytes &dive = result.dives[0];
    // 98 bytes fit between 31902 and the ring's top at 32000. The other 124 continue from the
    // ring's bottom at 5176 up to the end pointer at 5300 (98 + 124 = 222).
    ASSERT_EQ(dive.size(), 82u + 98 + 124);
    EXPECT_EQ(Bytes(dive.begin() + 82, dive.begin() + 82 + 98), Bytes(image.begin() + 31902, image.end()));
    EXPECT_EQ(Bytes(dive.begin() + 82 + 98, dive.end()), Bytes(image.begin() + 5176, image.begin() + 5300));
}

// A profile that ends at the top of the ring is followed by one that starts
// at its bottom: the two are continuous.
TEST_F(CressiLeonardoExtractTest, AProfileEndingAtTheTopOfTheRingIsContinuous)
{
    const leo::Dive older = dive_with(10, 1); // 20 bytes: from 31974 to 31996
    const leo::Dive newer = dive_with(4, 2);
    Bytes image = leo::build_image(0x01, SERIAL, {older, newer}, 0, 31974);
    ASSERT_EQ(image[256 + 4] | image[256 + 5] << 8, 31996);
    // The builder went on at 31998; move the newer profile to 5176 as
    // the device does when the older one ends at the top.
    Bytes moved = leo::build_image(0x01, SERIAL, {newer}, 1, 5176);
    // Slot 1's entry, the newer profile with its two framing pointers (4 bytes plus its size), and
    // the logbook and profile pointers at 100 to 103 are taken from the second image.
    std::memcpy(image.data() + 256 + 82, moved.data() + 256 + 82, 82);
    std::memcpy(image.data() + 5176, moved.data() + 5176, 4 + newer.profile.size());
    std::memcpy(image.data() + 100, moved.data() + 100, 4);
    // The older profile now ends at 31998.
    const unsigned int begin = 31976;
    image[256 + 2] = static_cast<uint8_t>(begin), image[256 + 3] = static_cast<uint8_t>(begin >> 8);
    image[256 + 4] = static_cast<uint8_t>(31998 & 0xFF), image[256 + 5] = static_cast<uint8_t>(31998 >> 8);
    image[begin] = static_cast<uint8_t>(31998 & 0xFF), image[begin + 1] = static_cast<uint8_t>(31998 >> 8);
    std::memcpy(image.data() + begin + 2, older.profile.data(), older.profile.size());
    image[31998] = static_cast<uint8_t>(begin), image[31999] = static_cast<uint8_t>(begin >> 8);

    qvtest::Download result;
    ASSERT_EQ(extract(image, result), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), 2u);
    // The older dive comes second, newest first; its 20 bytes are read from 31978 up to the
    // closing pointer at 31998.
    EXPECT_EQ(Bytes(result.dives[1].begin() + 82, result.dives[1].end()), older.profile);
}

// Formats a value the way the backend's messages print pointers, for example 31999 as "0x7cff".
// Eight characters hold "0x", four digits and the terminator for values up to 0xFFFF.
std::string hex4(unsigned int value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04x", value);
    return text;
}

TEST_F(CressiLeonardoExtractTest, PointerChecks)
{
    const Bytes good = leo::build_image(0x01, SERIAL, {dive_with(5, 1)});
    const unsigned int b = good[258] | good[259] << 8;
    const unsigned int e = good[260] | good[261] << 8;
    const unsigned int p = good[102] | good[103] << 8;
    // For a single dive the profile pointer is two bytes past the end pointer, leaving room for
    // the closing pointer stored at e.
    ASSERT_EQ(e + 2, p);
    struct Case {
        const char *name;
        size_t offset;
        unsigned int value;
        std::string message;
    };
    // Messages print the begin and then the end. 0x1000 lies below the ring's bottom at 5176.
    // 31999 leaves no room for a two-byte pointer before the top. The pointer stored at the end
    // must lead back to the begin, and the one stored at the begin must lead on to the end.
    const Case cases[] = {
        {"begin below the ring", 258, 0x1000,
         "Invalid ringbuffer pointer detected (0x1000 " + hex4(e) + ")."},
        {"begin on the last byte of the ring", 258, 31999,
         "Invalid ringbuffer pointer detected (0x7cff " + hex4(e) + ")."},
        {"the end's pointer does not lead back", e, 0x2000,
         "Invalid ringbuffer pointer detected (0x2000 " + hex4(e) + ")."},
        {"the begin's pointer does not lead on", b, 0x3000,
         "Invalid ringbuffer pointer detected (" + hex4(b) + " 0x3000)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = good;
        image[c.offset] = static_cast<uint8_t>(c.value);
        image[c.offset + 1] = static_cast<uint8_t>(c.value >> 8);
        logged.clear();
        qvtest::Download result;
        EXPECT_EQ(extract(image, result), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(result.dives.empty());
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message)) << c.message;
    }
}

TEST_F(CressiLeonardoExtractTest, AnEmptyEntryEndsTheLogbookAndAnotherDeviceIsRefused)
{
    // Placed from slot 1, the dives take slots 1 and 2. Walking back from the newest reaches the
    // empty slot 0 and stops there with both dives delivered.
    Bytes image = leo::build_image(0x01, SERIAL, {dive_with(5, 1), dive_with(6, 2)}, 1);
    qvtest::Download result;
    ASSERT_EQ(extract(image, result), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives.size(), 2u); // slot 0 is empty

    qvsim::CressiEdy edy(0x08, qvsim::CressiEdy::empty_image(0x08));
    qvsim::Clock edy_clock;
    qv_iostream_t *edy_stream = nullptr;
    ASSERT_EQ(qvsim_memstream_open(&edy_stream, context, edy, edy_clock), QV_STATUS_SUCCESS);
    qv_device_t *other = nullptr;
    ASSERT_EQ(cressi_edy_device_open(&other, context, edy_stream), QV_STATUS_SUCCESS);
    // The image is valid, yet a device of another backend is refused as invalid arguments.
    EXPECT_EQ(extract(image, result, other), QV_STATUS_INVALIDARGS);
    // Without a device the cut goes on without a fingerprint.
    qvtest::Download alone;
    EXPECT_EQ(cressi_leonardo_extract_dives(nullptr, image.data(), image.size(), qvtest::collect, &alone),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(alone.dives.size(), 2u);
    // Closed in the fixture's order: the device before the stream it was opened on.
    qv_device_close(other);
    qv_iostream_close(edy_stream);
}

// ---------------------------------------------------------------------------
// Parser

struct Parser {
    // Holds the creation status; the tests then call the parser directly, including on records too
    // short to decode.
    Parser(qv_context_t *context, const Bytes &record, unsigned int model)
    {
        status = cressi_leonardo_parser_create(&parser, context, record.data(), record.size(), model);
    }
    ~Parser() { qv_parser_destroy(parser); }
    qv_parser_t *parser = nullptr;
    qv_status_t status;
};

class CressiLeonardoParserTest : public qvtest::LoggedContextTest {};

TEST_F(CressiLeonardoParserTest, HeaderFields)
{
    leo::Dive d;
    d.year = 2023, d.month = 8, d.day = 19, d.hour = 7, d.minute = 58;
    d.oxygen = 36, d.maxdepth = 312, d.temperature = 17, d.interval = 5;
    for (int i = 0; i < 12; ++i)
        leo::add_sample(d, 100);
    const Bytes record = record_of(d);

    struct Case {
        unsigned int model;
        unsigned int divetime;
        unsigned int mixes;
    };
    // Model 0x01 counts 20 s per sample whatever interval is stored, so twelve samples give 240 s
    // and one gas mix. The Drake (0x06) uses the stored 5 s instead, giving 60 s, and reports no
    // mix.
    for (const Case &c : {Case{0x01, 12 * 20, 1}, Case{0x06, 12 * 5, 0}}) {
        SCOPED_TRACE(c.model);
        Parser p(context, record, c.model);
        qv_datetime_t dt = {};
        ASSERT_EQ(qv_parser_get_datetime(p.parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, 2023);
        EXPECT_EQ(dt.month, 8);
        EXPECT_EQ(dt.day, 19);
        EXPECT_EQ(dt.hour, 7);
        EXPECT_EQ(dt.minute, 58);
        unsigned int value = 0;
        ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_DIVETIME, 0, &value), QV_STATUS_SUCCESS);
        EXPECT_EQ(value, c.divetime);
        ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_GASMIX_COUNT, 0, &value), QV_STATUS_SUCCESS);
        EXPECT_EQ(value, c.mixes);
        double depth = 0;
        ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_MAXDEPTH, 0, &depth), QV_STATUS_SUCCESS);
        // Depth is stored in tenths of a metre: 312 gives 31.2 m.
        EXPECT_DOUBLE_EQ(depth, 31.2);
        ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &depth), QV_STATUS_SUCCESS);
        EXPECT_DOUBLE_EQ(depth, 17.0);
        qv_gasmix_t mix = {};
        if (c.mixes == 1) {
            ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
            EXPECT_DOUBLE_EQ(mix.oxygen, 0.36);
        }
        // A mix index equal to the mix count is out of range.
        EXPECT_EQ(qv_parser_get_field(p.parser, QV_FIELD_GASMIX, c.mixes, &mix), QV_STATUS_INVALIDARGS);
        EXPECT_EQ(qv_parser_get_field(p.parser, QV_FIELD_AVGDEPTH, 0, &depth), QV_STATUS_UNSUPPORTED);
    }
}

TEST_F(CressiLeonardoParserTest, SamplesWithAscentWarningsAndSurfaceRecords)
{
    leo::Dive d;
    Bytes record = leo::entry(d);
    // 29.1 m with an ascent warning of 2, a surface record of 90 s, 1.0 m.
    record.insert(record.end(), {0x23, 0x81, 0x1E, 0x01, 0x00, 0xFF, 0x64, 0x00});
    Parser p(context, record, 0x01);
    qv_status_t status = QV_STATUS_IO;
    const std::vector<Sample> samples = cressitest::samples_of(p.parser, &status);
    ASSERT_EQ(status, QV_STATUS_SUCCESS);
    const std::vector<Sample> expected = {
        {QV_SAMPLE_TIME, 20000},
        {QV_SAMPLE_DEPTH, 29.1},
        {QV_SAMPLE_GASMIX, 0},
        {QV_SAMPLE_EVENT, 2, QV_SAMPLE_EVENT_ASCENT},
        {QV_SAMPLE_TIME, 110000},
        {QV_SAMPLE_DEPTH, 0.0},
        {QV_SAMPLE_TIME, 130000},
        {QV_SAMPLE_DEPTH, 10.0},
    };
    EXPECT_EQ(samples, expected);

    // The Drake carries no mix.
    Parser drake(context, [&] {
        Bytes r = record;
        // The Drake takes its interval from byte 23. At 10 s the times become 10, 100 and 110 s,
        // the surface record still adding its 90 s.
        r[23] = 10;
        return r;
    }(), 0x06);
    const std::vector<Sample> drake_samples = cressitest::samples_of(drake.parser, &status);
    ASSERT_EQ(status, QV_STATUS_SUCCESS);
    EXPECT_TRUE(cressitest::values_of(drake_samples, QV_SAMPLE_GASMIX).empty());
    EXPECT_EQ(cressitest::values_of(drake_samples, QV_SAMPLE_TIME), (std::vector<double>{10000, 100000, 110000}));
}

TEST_F(CressiLeonardoParserTest, ADrakeWithoutIntervalAndShortRecordsAreRefused)
{
    leo::Dive d;
    // A stored interval of 0 matters only to the Drake: its dive time and samples fail with a data
    // format error, while model 0x05 ignores the byte and counts 20 s for the one sample.
    d.interval = 0;
    leo::add_sample(d, 50);
    Parser drake(context, record_of(d), 0x06);
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_field(drake.parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
    qv_status_t status = QV_STATUS_SUCCESS;
    EXPECT_TRUE(cressitest::samples_of(drake.parser, &status).empty());
    EXPECT_EQ(status, QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid sample interval"));

    Parser other(context, record_of(d), 0x05);
    EXPECT_EQ(qv_parser_get_field(other.parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 20u);

    // 81 bytes is one short of a logbook entry. The date, the dive time and the samples all fail
    // with a data format error.
    Parser short_record(context, Bytes(81, 0x00), 0x01);
    qv_datetime_t dt = {};
    EXPECT_EQ(qv_parser_get_datetime(short_record.parser, &dt), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(qv_parser_get_field(short_record.parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
    cressitest::samples_of(short_record.parser, &status);
    EXPECT_EQ(status, QV_STATUS_DATAFORMAT);
}

} // namespace
