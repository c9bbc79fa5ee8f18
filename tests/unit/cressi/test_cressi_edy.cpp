// The Cressi Edy family: the echoed commands with their retries, the
// logbook of ring positions and the cut of the profile ring, and the
// nibble-addressed record format (shared with the Zeagle N2iTiON3).
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/parser.h>

#include "backends/cressi/cressi_edy.h"
#include "backends/cressi/cressi_edy_parser.h"

#include "sim/cressi/cressi_edy.h"
#include "sim/cressi/cressi_edy_dives.h"

#include "cressi_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>

namespace {

using cressitest::Bytes;
using cressitest::Sample;
using Sim = qvsim::CressiEdy;
namespace edy = qvsim::edy;

// Encodes each built-in dive of the model as the simulator stores it. The tests treat the list as
// oldest first, since downloads come back in reverse.
std::vector<Bytes> records(unsigned int model)
{
    std::vector<Bytes> result;
    for (const edy::Dive &dive : edy::builtin_logbook(model))
        result.push_back(edy::encode(dive, model, 32));
    return result;
}

// Creates the simulator, keeps it in sim and opens the Edy backend on it. Tests that loop call
// TearDown and SetUp first, so each run gets a fresh stream.
class CressiEdyTest : public cressitest::DeviceTest<Sim> {
protected:
    void start(unsigned int model, std::vector<uint8_t> memory)
    {
        sim = std::make_unique<Sim>(model, std::move(memory));
        DeviceTest::start(*sim, cressi_edy_device_open);
    }
};

struct ModelCase {
    unsigned int model;
    unsigned int baudrate;       // after open
    Bytes logbook_read;          // the command that reads the logbook page
};

// Gives gtest a short label for each parameter in failure messages instead of a byte dump.
void PrintTo(const ModelCase &c, std::ostream *os)
{
    *os << "model " << c.model;
}

class CressiEdyModels : public CressiEdyTest, public ::testing::WithParamInterface<ModelCase> {};

// Each model downloads its logbook newest first; the ring and the logbook
// slots both wrap, and every dive is its whole record.
TEST_P(CressiEdyModels, DownloadsEveryDiveNewestFirst)
{
    const ModelCase &c = GetParam();
    const std::vector<Bytes> dives = records(c.model);
    // The ring's length counted in 32-byte units, used to set the image's ring position relative
    // to its end.
    const unsigned int units = (Sim::layout_of(c.model).ring_end - Sim::layout_of(c.model).ring_begin) / 32;
    start(c.model, Sim::build_image(c.model, dives, units - 5, 58));

    // The link settings after open show the line speed the backend left in place for this model.
    EXPECT_EQ(qvsim_memstream_link(stream)->settings().baudrate, c.baudrate);

    qvtest::Download result;
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), dives.size());
    for (size_t i = 0; i < dives.size(); ++i) {
        // Results come newest first, so result i is the record counted i from the end of the list.
        EXPECT_EQ(result.dives[i], dives[dives.size() - 1 - i]) << i;
        // Each dive's fingerprint is the first 16 bytes of its record.
        EXPECT_EQ(result.fingerprints[i], Bytes(result.dives[i].begin(), result.dives[i].begin() + 16));
    }
    ASSERT_FALSE(devinfo.empty());
    EXPECT_EQ(devinfo.back().model, c.model);
    expect_progress_complete();

    const auto &commands = sim->commands();
    // The model-specific logbook command must be among the commands the simulator received.
    EXPECT_NE(std::find(commands.begin(), commands.end(), c.logbook_read), commands.end());

    EXPECT_EQ(close(), QV_STATUS_SUCCESS);
    // Closing the device must also close the simulator's side of the stream.
    EXPECT_TRUE(sim->closed());
}

INSTANTIATE_TEST_SUITE_P(Models, CressiEdyModels,
                         ::testing::Values(ModelCase{0x01, 1200, {0x45, 0x52, 0xFC}},
                                           ModelCase{0x05, 4800, {0x52, 0x00, 0xFC}},
                                           ModelCase{0x08, 4800, {0x52, 0x03, 0xFC}}));

TEST_F(CressiEdyTest, DumpIsTheMemoryWithTheArchimedesNibblesRestored)
{
    for (unsigned int model : {0x01u, 0x08u}) {
        SCOPED_TRACE(model);
        // Reset by hand so each model gets its own fixture, stream and simulator.
        TearDown();
        SetUp();
        start(model, Sim::build_image(model, records(model)));
        qv_buffer_t *buffer = qv_buffer_new(0);
        ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
        const Bytes image(qv_buffer_get_data(buffer), qv_buffer_get_data(buffer) + qv_buffer_get_size(buffer));
        EXPECT_EQ(image, sim->memory());
        qv_buffer_free(buffer);
    }
}

TEST_F(CressiEdyTest, TheFingerprintStopsTheDownload)
{
    const std::vector<Bytes> dives = records(0x08);
    start(0x08, Sim::build_image(0x08, dives));
    // The fingerprint must be exactly 16 bytes; 15 is refused.
    EXPECT_EQ(qv_device_set_fingerprint(device, dives[1].data(), 15), QV_STATUS_INVALIDARGS);
    ASSERT_EQ(qv_device_set_fingerprint(device, dives[1].data(), 16), QV_STATUS_SUCCESS);

    qvtest::Download result;
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    // Of three dives, the download gives only the newest, dives[2], and stops at dives[1], which
    // matches the fingerprint.
    ASSERT_EQ(result.dives.size(), 1u);
    EXPECT_EQ(result.dives[0], dives[2]);

    // A callback that wants no more ends the download with success.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    qvtest::Download one;
    one.stop_after = 1;
    EXPECT_EQ(download(one), QV_STATUS_SUCCESS);
    EXPECT_EQ(one.dives.size(), 1u);
}

TEST_F(CressiEdyTest, LogbookPointers)
{
    struct Case {
        const char *name;
        uint8_t newest, oldest;
        qv_status_t status;
        const char *message;
    };
    // Newest 0xFF is treated as an empty logbook: success with no dives. The error text prints the
    // oldest byte before the newest, so newest 0x3C and oldest 0x00 read "(0x00 0x3c)".
    const Case cases[] = {
        {"empty", 0xFF, 0x10, QV_STATUS_SUCCESS, nullptr},
        {"newest out of range", 0x3C, 0x00, QV_STATUS_DATAFORMAT,
         "Invalid ringbuffer pointer detected (0x00 0x3c)."},
        {"oldest out of range", 0x01, 0x40, QV_STATUS_DATAFORMAT,
         "Invalid ringbuffer pointer detected (0x40 0x01)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<uint8_t> memory = Sim::build_image(0x08, records(0x08));
        const Sim::Layout &l = Sim::layout_of(0x08);
        // Newest sits at the config offset in the logbook, and oldest in the byte after it.
        memory[l.logbook + l.config] = c.newest;
        memory[l.logbook + l.config + 1] = c.oldest;
        start(0x08, memory);
        qvtest::Download result;
        EXPECT_EQ(download(result), c.status);
        EXPECT_TRUE(result.dives.empty());
        if (c.message != nullptr) {
            EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
        }
    }
}

TEST_F(CressiEdyTest, AWritePositionOutsideTheRingIsRefused)
{
    std::vector<uint8_t> memory = Sim::build_image(0x08, records(0x08));
    const Sim::Layout &l = Sim::layout_of(0x08);
    // 0x200 units from the ring's start lie beyond its end.
    memory[l.logbook + l.config + 2] = 0x00;
    memory[l.logbook + l.config + 3] = 0x02;
    start(0x08, memory);
    qvtest::Download result;
    EXPECT_EQ(download(result), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid ringbuffer pointer detected (0x7fe0)."));
}

// Two profiles that together need more than the ring: only the newest,
// which fits, is delivered.
TEST_F(CressiEdyTest, ProfilesLargerThanTheRingStopTheSizingPass)
{
    const std::vector<Bytes> dives = records(0x05);
    std::vector<uint8_t> memory = Sim::build_image(0x05, {dives[0], dives[1]});
    const Sim::Layout &l = Sim::layout_of(0x05);
    // The older dive now starts one unit into the newest one: it would
    // span all but one unit of the ring, which the newest also needs.
    memory[l.logbook + 0] = static_cast<uint8_t>(memory[l.logbook + 1] + 1);
    start(0x05, memory);
    qvtest::Download result;
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    ASSERT_EQ(result.dives.size(), 1u);
    // With two dives, dives[1] is the newer one and the only one delivered.
    EXPECT_EQ(result.dives[0], dives[1]);
}

// A wrong echo, a missing echo, a wrong trailer or a short answer is tried
// again after 300 ms with the input emptied; five attempts in all.
TEST_F(CressiEdyTest, FailedExchangesAreRetriedFiveTimes)
{
    struct Case {
        Sim::Fault fault;
        unsigned int count;
        qv_status_t status;
        const char *message;
    };
    // Fewer than five faults recover and all three dives arrive. Five faults use up every attempt:
    // a bad echo then ends with QV_STATUS_PROTOCOL and silence with QV_STATUS_TIMEOUT, and each
    // attempt logs its message once.
    const Case cases[] = {
        {Sim::Fault::bad_echo, 1, QV_STATUS_SUCCESS, "Unexpected echo."},
        {Sim::Fault::no_echo, 2, QV_STATUS_SUCCESS, "Failed to receive the echo."},
        {Sim::Fault::bad_trailer, 4, QV_STATUS_SUCCESS, "Unexpected answer trailer byte."},
        {Sim::Fault::short_answer, 1, QV_STATUS_SUCCESS, "Failed to receive the answer."},
        {Sim::Fault::bad_echo, 5, QV_STATUS_PROTOCOL, "Unexpected echo."},
        {Sim::Fault::silence, 5, QV_STATUS_TIMEOUT, "Failed to receive the answer."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.message) + " x" + std::to_string(c.count));
        TearDown();
        SetUp();
        logged.clear();
        sim = std::make_unique<Sim>(0x08, Sim::build_image(0x08, records(0x08)));
        for (unsigned int i = 0; i < c.count; ++i)
            sim->inject({c.fault, 0x52, i});
        DeviceTest::start(*sim, cressi_edy_device_open);
        // Reads are counted from here, so only the download's traffic is compared.
        const unsigned int before = sim->reads();
        qvtest::Download result;
        EXPECT_EQ(download(result), c.status);
        EXPECT_EQ(logged_count(c.message), c.count);
        if (c.status == QV_STATUS_SUCCESS) {
            EXPECT_EQ(result.dives.size(), 3u);
        } else {
            EXPECT_TRUE(result.dives.empty());
            // The simulator counts no reads after a bad echo and one per attempt after silence,
            // five in all.
            EXPECT_EQ(sim->reads() - before, c.fault == Sim::Fault::bad_echo ? 0u : 5u);
        }
    }
}

TEST_F(CressiEdyTest, AnUnidentifiedDeviceStaysModelZero)
{
    sim = std::make_unique<Sim>(0x08, Sim::build_image(0x08, records(0x08)));
    // Five silent attempts of command 0x44 leave the model unidentified, yet the download still
    // succeeds.
    for (unsigned int i = 0; i < 5; ++i)
        sim->inject({Sim::Fault::silence, 0x44, i});
    DeviceTest::start(*sim, cressi_edy_device_open);
    qvtest::Download result;
    // Model 0 uses the Edy's layout and 128-byte packets.
    ASSERT_EQ(download(result), QV_STATUS_SUCCESS);
    EXPECT_EQ(result.dives.size(), 3u);
    ASSERT_FALSE(devinfo.empty());
    EXPECT_EQ(devinfo.back().model, 0u);
}

TEST_F(CressiEdyTest, ReadChecksItsArguments)
{
    start(0x08, Sim::build_image(0x08, records(0x08)));
    unsigned char data[256] = {};
    // The offset 16 and the size 100 are rejected, and so is a 256-byte range that would run past
    // 0x8000. The last 128-byte block, at 0x7F80, is accepted and matches the simulator's memory.
    EXPECT_EQ(qv_device_read(device, 16, data, 128), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_read(device, 0, data, 100), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_read(device, 0x8000 - 128, data, 256), QV_STATUS_INVALIDARGS);
    ASSERT_EQ(qv_device_read(device, 0x7F80, data, 128), QV_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(data, sim->memory().data() + 0x7F80, 128), 0);
}

TEST_F(CressiEdyTest, CancellationStopsBetweenExchanges)
{
    start(0x08, Sim::build_image(0x08, records(0x08)));
    // A cancel callback that always answers true stops the download with QV_STATUS_CANCELLED
    // before any dive is delivered.
    cancel = [] { return true; };
    qvtest::Download result;
    EXPECT_EQ(download(result), QV_STATUS_CANCELLED);
    EXPECT_TRUE(result.dives.empty());
}

// ---------------------------------------------------------------------------
// Parser

struct Parser {
    // Creates the parser at construction and destroys it at scope exit; the creation status is
    // kept for the tests to check.
    Parser(qv_context_t *context, const Bytes &record, unsigned int model)
    {
        status = cressi_edy_parser_create(&parser, context, record.data(), record.size(), model);
    }
    ~Parser() { qv_parser_destroy(parser); }
    qv_parser_t *parser = nullptr;
    qv_status_t status;
};

// Nibble n lives in byte n / 2: the high half for even n and the low half for odd n. So nibble 5
// is the low half of byte 2.
void put_nibble(Bytes &r, unsigned int n, unsigned int v)
{
    r[n / 2] = static_cast<uint8_t>(n % 2 == 0 ? (r[n / 2] & 0x0F) | v << 4 : (r[n / 2] & 0xF0) | v);
}

// Writes each decimal character as one nibble, starting at nibble n and moving one nibble per
// digit.
void put_digits(Bytes &r, unsigned int n, const char *digits)
{
    for (unsigned int i = 0; digits[i] != '\0'; ++i)
        put_nibble(r, n + i, static_cast<unsigned int>(digits[i] - '0'));
}

class CressiEdyParserTest : public qvtest::LoggedContextTest {};

// A hand-made header for the layout of every model but the Archimede,
// digit by digit at its nibble offsets.
TEST_F(CressiEdyParserTest, NibbleOffsetsOfTheCommonLayout)
{
    Bytes r(32, 0x00);
    put_digits(r, 1, "123");   // average depth 12.3 m
    put_digits(r, 5, "456");   // maximum depth 45.6 m
    put_digits(r, 8, "25");    // 2025
    put_nibble(r, 10, 9);      // September
    put_digits(r, 11, "07");   // the 7th
    put_digits(r, 22, "189");  // 18.9 degrees
    put_digits(r, 25, "042");  // dive time
    put_digits(r, 28, "1359"); // 13:59
    put_digits(r, 46, "32");   // first mix 32 %
    put_digits(r, 44, "50");   // second mix 50 %
    put_nibble(r, 42, 0x0F);   // no third mix
    r.insert(r.end(), {0xFF});

    // Model 0 must read the same offsets as models 0x05 and 0x08.
    for (unsigned int model : {0x05u, 0x08u, 0x00u}) {
        SCOPED_TRACE(model);
        Parser p(context, r, model);
        ASSERT_EQ(p.status, QV_STATUS_SUCCESS);
        qv_datetime_t dt = {};
        ASSERT_EQ(qv_parser_get_datetime(p.parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.year, 2025);
        EXPECT_EQ(dt.month, 9);
        EXPECT_EQ(dt.day, 7);
        EXPECT_EQ(dt.hour, 13);
        EXPECT_EQ(dt.minute, 59);
        EXPECT_EQ(dt.second, 0);
        EXPECT_EQ(dt.timezone, QV_TIMEZONE_NONE);

        double value = 0;
        ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_SUCCESS);
        EXPECT_DOUBLE_EQ(value, 45.6);
        ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_AVGDEPTH, 0, &value), QV_STATUS_SUCCESS);
        EXPECT_DOUBLE_EQ(value, 12.3);
        ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &value), QV_STATUS_SUCCESS);
        EXPECT_DOUBLE_EQ(value, 18.9);

        unsigned int divetime = 0;
        ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        // The Edy counts minutes, tens of seconds and seconds; the others minutes.
        EXPECT_EQ(divetime, model == 0x08 ? 0u * 60 + 4 * 10 + 2 : 42u * 60);

        unsigned int count = 0;
        ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
        EXPECT_EQ(count, 2u);
        qv_gasmix_t mix = {};
        ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_GASMIX, 0, &mix), QV_STATUS_SUCCESS);
        // Nitrogen is what oxygen and helium leave: 1 - 0.32 = 0.68.
        EXPECT_DOUBLE_EQ(mix.oxygen, 0.32);
        EXPECT_DOUBLE_EQ(mix.nitrogen, 0.68);
        EXPECT_DOUBLE_EQ(mix.helium, 0.0);
        ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_GASMIX, 1, &mix), QV_STATUS_SUCCESS);
        EXPECT_DOUBLE_EQ(mix.oxygen, 0.50);
        // Index 2 lies past the two mixes, since the 0x0F nibble ends the list.
        EXPECT_EQ(qv_parser_get_field(p.parser, QV_FIELD_GASMIX, 2, &mix), QV_STATUS_INVALIDARGS);
        EXPECT_EQ(qv_parser_get_field(p.parser, QV_FIELD_SALINITY, 0, &value), QV_STATUS_UNSUPPORTED);
    }
}

TEST_F(CressiEdyParserTest, NibbleOffsetsOfTheArchimede)
{
    Bytes r(32, 0x00);
    put_digits(r, 2, "19");   // 2019
    // The month takes a single nibble here (12), where the common layout uses nibble 10.
    put_nibble(r, 5, 12);     // December: one nibble
    put_digits(r, 6, "31");
    put_digits(r, 9, "301");  // maximum depth 30.1 m
    put_digits(r, 22, "157"); // average 15.7 m
    // The time digits "0805" give 08:05.
    put_digits(r, 25, "0805");
    put_digits(r, 29, "051"); // 51 minutes
    put_digits(r, 43, "21");  // air
    put_digits(r, 45, "098"); // 9.8 degrees
    Parser p(context, r, 0x01);
    qv_datetime_t dt = {};
    ASSERT_EQ(qv_parser_get_datetime(p.parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2019);
    EXPECT_EQ(dt.month, 12);
    EXPECT_EQ(dt.day, 31);
    EXPECT_EQ(dt.hour, 8);
    EXPECT_EQ(dt.minute, 5);
    double value = 0;
    ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(value, 30.1);
    ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_AVGDEPTH, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(value, 15.7);
    ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &value), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(value, 9.8);
    unsigned int divetime = 0;
    ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 51u * 60);
    unsigned int count = 0;
    ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    // The Archimede layout yields a single mix.
    EXPECT_EQ(count, 1u);
}

TEST_F(CressiEdyParserTest, SamplesDepthsMixesAndIntervals)
{
    Bytes r(32, 0x00);
    put_digits(r, 46, "32");
    put_digits(r, 44, "50");
    put_nibble(r, 42, 0x0F);
    // 23.5 m on mix 0; a six-byte sample of 10.0 m on mix 1; 0.7 m on mix 1.
    r.insert(r.end(), {0x02, 0x35, 0xA1, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0x20, 0x07, 0xFF, 0xFF});

    struct Case {
        unsigned int model;
        bool fast_bit;
        double interval; // ms
        std::vector<double> mixes;
    };
    const Case cases[] = {
        {0x08, false, 1000, {0, 1}},
        {0x00, false, 30000, {0, 1}},
        {0x05, true, 15000, {0}},
        {0x05, false, 30000, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        Bytes record = r;
        // Sets bit 0x40 of byte 7. Only for model 0x05 does this change the interval, from 30 s to
        // 15 s; the Edy uses 1 s and model 0 uses 30 s.
        if (c.fast_bit)
            record[7] |= 0x40;
        Parser p(context, record, c.model);
        qv_status_t status = QV_STATUS_IO;
        const std::vector<Sample> samples = cressitest::samples_of(p.parser, &status);
        ASSERT_EQ(status, QV_STATUS_SUCCESS);
        // Each sample's time is its index times the interval, starting from one interval.
        EXPECT_EQ(cressitest::values_of(samples, QV_SAMPLE_TIME),
                  (std::vector<double>{c.interval, 2 * c.interval, 3 * c.interval}));
        EXPECT_EQ(cressitest::values_of(samples, QV_SAMPLE_DEPTH), (std::vector<double>{23.5, 10.0, 0.7}));
        // Model 0x05 reports only mix 0; the others report the switch to mix 1.
        EXPECT_EQ(cressitest::values_of(samples, QV_SAMPLE_GASMIX), c.mixes);
    }
}

TEST_F(CressiEdyParserTest, AFirstMixNibbleOfFHasNoMixes)
{
    Bytes r(32, 0x00);
    put_nibble(r, 46, 0x0F);
    put_digits(r, 44, "50"); // ignored: it follows an unused slot
    r.insert(r.end(), {0x02, 0x35, 0x60, 0x10});
    Parser p(context, r, 0x08);
    // Preset to 9 so that a call leaving count untouched would be caught.
    unsigned int count = 9;
    ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    qv_status_t status = QV_STATUS_IO;
    const std::vector<Sample> samples = cressitest::samples_of(p.parser, &status);
    ASSERT_EQ(status, QV_STATUS_SUCCESS);
    EXPECT_TRUE(cressitest::values_of(samples, QV_SAMPLE_GASMIX).empty());
    EXPECT_EQ(cressitest::values_of(samples, QV_SAMPLE_DEPTH), (std::vector<double>{23.5, 1.0}));
}

TEST_F(CressiEdyParserTest, AMixIndexBeyondTheMixesIsRefused)
{
    Bytes r(32, 0x00);
    put_digits(r, 46, "21");
    put_nibble(r, 44, 0x0F);
    r.insert(r.end(), {0x01, 0x00, 0x41, 0x00});
    Parser p(context, r, 0x08);
    qv_status_t status = QV_STATUS_SUCCESS;
    const std::vector<Sample> samples = cressitest::samples_of(p.parser, &status);
    // Only one mix is defined, so index 1 is refused with QV_STATUS_DATAFORMAT. Two depths are
    // still reported before the walk returns.
    EXPECT_EQ(status, QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid gas mix index."));
    EXPECT_EQ(cressitest::values_of(samples, QV_SAMPLE_DEPTH), (std::vector<double>{10.0, 10.0}));
}

TEST_F(CressiEdyParserTest, ShortRecords)
{
    // Records shorter than the 32-byte header still create a parser, but every query on them
    // returns QV_STATUS_DATAFORMAT.
    for (size_t size : {0u, 1u, 31u}) {
        SCOPED_TRACE(size);
        const Bytes r(size, 0x11);
        Parser p(context, r, 0x08);
        ASSERT_EQ(p.status, QV_STATUS_SUCCESS);
        qv_datetime_t dt = {};
        EXPECT_EQ(qv_parser_get_datetime(p.parser, &dt), QV_STATUS_DATAFORMAT);
        double value = 0;
        EXPECT_EQ(qv_parser_get_field(p.parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_DATAFORMAT);
        qv_status_t status = QV_STATUS_SUCCESS;
        cressitest::samples_of(p.parser, &status);
        EXPECT_EQ(status, QV_STATUS_DATAFORMAT);
    }
    // A header with one byte more has no samples.
    Bytes r(33, 0x00);
    Parser p(context, r, 0x08);
    qv_status_t status = QV_STATUS_IO;
    // A 33-byte record passes the header check, and its single extra byte yields no samples and
    // success.
    EXPECT_TRUE(cressitest::samples_of(p.parser, &status).empty());
    EXPECT_EQ(status, QV_STATUS_SUCCESS);
}

// The simulator's dives decode to what it logged, for each model.
TEST_F(CressiEdyParserTest, SimulatorDivesRoundTrip)
{
    for (unsigned int model : {0x01u, 0x05u, 0x08u, 0x00u}) {
        for (const edy::Dive &dive : edy::builtin_logbook(model)) {
            SCOPED_TRACE(model);
            Parser p(context, edy::encode(dive, model, 32), model);
            qv_datetime_t dt = {};
            ASSERT_EQ(qv_parser_get_datetime(p.parser, &dt), QV_STATUS_SUCCESS);
            // The round trip must reproduce the logged date, the depths in tenths of a metre and
            // the dive time. The dive time is already in seconds for model 0x08 and in minutes
            // times 60 for the others.
            EXPECT_EQ(dt.year, static_cast<int>(dive.year));
            EXPECT_EQ(dt.month, static_cast<int>(dive.month));
            EXPECT_EQ(dt.day, static_cast<int>(dive.day));
            double value = 0;
            ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_MAXDEPTH, 0, &value), QV_STATUS_SUCCESS);
            EXPECT_DOUBLE_EQ(value, dive.maxdepth / 10.0);
            unsigned int divetime = 0;
            ASSERT_EQ(qv_parser_get_field(p.parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
            EXPECT_EQ(divetime, model == 0x08 ? dive.divetime : dive.divetime * 60);
            qv_status_t status = QV_STATUS_IO;
            const std::vector<Sample> samples = cressitest::samples_of(p.parser, &status);
            ASSERT_EQ(status, QV_STATUS_SUCCESS);
            const std::vector<double> depths = cressitest::values_of(samples, QV_SAMPLE_DEPTH);
            ASSERT_EQ(depths.size(), dive.samples.size());
            for (size_t i = 0; i < depths.size(); ++i)
                EXPECT_DOUBLE_EQ(depths[i], dive.samples[i].depth / 10.0);
        }
    }
}

} // namespace
