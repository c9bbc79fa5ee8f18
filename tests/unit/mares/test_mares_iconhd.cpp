// The Icon HD family device against its simulator on memory streams: model
// identification, the memory download of the Icon HD class over the serial
// line, the object download of the Genius class over the serial line and
// over Bluetooth Low Energy (fixed packets through the packet layer and
// variable packets), fingerprints, dump, clock, retries and every refusal.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/mares/mares_iconhd.h"
#include "backends/mares/mares_iconhd_parser.h"

#include "sim/core/bytes.h"
#include "sim/core/sim.h"
#include "sim/mares/mares_iconhd.h"
#include "sim/mares/mares_iconhd_dives.h"

#include "dive_download.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvtest::collect;
using qvtest::Download;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::MaresIconHD;
using Fault = qvsim::MaresIconHD::Fault;
namespace mares = qvsim::mares;

// Serial number stored in the simulator's flash. Memory-class tests find it in the devinfo event
// and as a little-endian word at offset 12 of the dump.
constexpr uint32_t FLASH_SERIAL = 20140815;

// Fixture logging at INFO so messages such as the fingerprint stop are captured. It also records
// every progress, devinfo and vendor event the device raises.
class MaresIconHDTest : public qvtest::LoggedContextTest {
protected:
    MaresIconHDTest() : LoggedContextTest(QV_LOGLEVEL_INFO) {}

    void TearDown() override
    {
        if (device != nullptr)
            qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    // Takes ownership of the simulator and opens a memory stream of the given transport over it.
    // The transport defaults to serial.
    void serve(std::unique_ptr<Sim> simulated, qv_transport_t transport = QV_TRANSPORT_SERIAL)
    {
        sim = std::move(simulated);
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock, transport), QV_STATUS_SUCCESS);
    }

    // Serves a simulator built from the stock identity of a model descriptor.
    void serve_model(unsigned int model, qv_transport_t transport = QV_TRANSPORT_SERIAL)
    {
        serve(mares::make_device(mares::identity_of(model)), transport);
    }

    // Opens the device and, if one was created, subscribes to progress, devinfo and vendor events,
    // so the version read during open cannot raise them.
    qv_status_t open(unsigned int model)
    {
        qv_status_t status = mares_iconhd_device_open(&device, context, stream, model);
        if (device != nullptr)
            qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR, on_event, this);
        return status;
    }

    // Stores each event by type. Progress also asserts that current never exceeds maximum. Vendor
    // payloads are copied into byte vectors that the tests compare later.
    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<MaresIconHDTest *>(userdata);
        if (type == QV_EVENT_PROGRESS) {
            const auto *p = static_cast<const qv_event_progress_t *>(data);
            EXPECT_LE(p->current, p->maximum);
            self->progress.push_back(*p);
        }
        if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
        if (type == QV_EVENT_VENDOR) {
            auto *vendor = static_cast<const qv_event_vendor_t *>(data);
            self->vendor.emplace_back(vendor->data, vendor->data + vendor->size);
        }
    }

    // Counts how often a command byte appears in the simulator's command log. Tests use it to
    // check retries and packet counts.
    size_t sent(uint8_t command) const
    {
        return static_cast<size_t>(std::count(sim->commands().begin(), sim->commands().end(), command));
    }

    qvsim::Clock clock;
    std::unique_ptr<Sim> sim;
    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
    std::vector<Bytes> vendor;
};

// The memory images of the built-in logbook for a model, newest first.
std::vector<Bytes> newest_first_images(unsigned int number)
{
    std::vector<Bytes> images;
    // Each dive is encoded with the version record's model number, not the descriptor passed to
    // open, and then reversed to match delivery order.
    for (const mares::Dive &dive : mares::iconhd_logbook())
        images.push_back(mares::encode_memory(dive, number));
    std::reverse(images.begin(), images.end());
    return images;
}

// Header followed by profile of the built-in Genius logbook, newest first.
std::vector<Bytes> newest_first_objects()
{
    // Each expected object is the header bytes directly followed by the profile bytes, one entry
    // per dive, reversed for newest first.
    std::vector<Bytes> dives;
    for (const mares::Dive &dive : mares::genius_logbook()) {
        Bytes bytes = mares::encode_header(dive);
        Bytes profile = mares::encode_profile(dive);
        bytes.insert(bytes.end(), profile.begin(), profile.end());
        dives.push_back(bytes);
    }
    std::reverse(dives.begin(), dives.end());
    return dives;
}

// ---------------------------------------------------------------------------
// Identification

TEST(MaresIconHDModel, EveryNameOfTheTableGivesItsModel)
{
    struct Row {
        const char *name;
        unsigned int model;
    };
    // Names must match exactly: "matrix" in lower case, "Icon HD 2" and the empty name all give 0.
    // "Smart Apnea" gives 0x10010, which is Smart's 16 plus 0x10000. Four Puck names share 53.
    const Row rows[] = {
        {"Matrix", 15},      {"Smart", 16},     {"Smart Apnea", 0x10010}, {"Icon HD", 20},   {"Icon AIR", 21},
        {"Puck Pro", 24},    {"Nemo Wide 2", 25}, {"Genius", 28},         {"Puck 2", 31},    {"Quad Air", 35},
        {"Smart Air", 36},   {"Quad", 41},      {"Horizon", 44},          {"Puck Air 2", 45}, {"Sirius", 47},
        {"Sirius L", 51},    {"Quad Ci", 49},   {"Quad2", 50},            {"Puck4", 53},     {"Puck Lite", 53},
        {"Puck", 53},        {"Puck Pro U", 53}, {"Icon HD 2", 0},        {"", 0},           {"matrix", 0},
    };
    for (const Row &row : rows) {
        // Only the name of a default identity changes; the simulator builds the version record the
        // model is read from.
        Sim::Identity identity;
        identity.name = row.name;
        const Bytes version = Sim::version_record(identity);
        EXPECT_EQ(mares_iconhd_get_model(version.data()), row.model) << row.name;
    }
    // 53 and 28 belong to the Genius class and 41 does not. Of 47, 28 and 44, only 47 uses
    // variable packets.
    EXPECT_TRUE(mares_iconhd_is_genius(53));
    EXPECT_TRUE(mares_iconhd_is_genius(28));
    EXPECT_FALSE(mares_iconhd_is_genius(41));
    EXPECT_TRUE(mares_iconhd_is_variable(47));
    EXPECT_FALSE(mares_iconhd_is_variable(28));
    EXPECT_FALSE(mares_iconhd_is_variable(44));
}

TEST_F(MaresIconHDTest, OpenConfiguresTheLineAndReadsTheVersion)
{
    serve_model(0x14);
    ASSERT_EQ(open(0x14), QV_STATUS_SUCCESS);
    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    // Serial line at 115200 baud with even parity, DTR and RTS both low, and a 3000 ms timeout.
    EXPECT_EQ(link->settings().baudrate, 115200u);
    EXPECT_EQ(link->settings().parity, QV_PARITY_EVEN);
    EXPECT_FALSE(link->lines().dtr);
    EXPECT_FALSE(link->lines().rts);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 3000);
    // Opening sends nothing but the single version request 0xC2.
    EXPECT_EQ(sim->commands(), Bytes({0xC2}));
}

// ---------------------------------------------------------------------------
// Memory method

struct MemoryCase {
    // Same value as number written in hex (0x14 is 20). number is what devinfo reports and the
    // parser is given.
    unsigned int descriptor; // descriptor model
    unsigned int number;     // model number of the version record
    // Bytes a dump must return, the whole flash of the model.
    uint32_t memsize;
};

class MaresIconHDMemory : public MaresIconHDTest, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(MaresIconHDMemory, DownloadsTheLogbookNewestFirst)
{
    const MemoryCase &c = GetParam();
    serve_model(c.descriptor);
    ASSERT_EQ(open(c.descriptor), QV_STATUS_SUCCESS);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    // Expected images are encoded with the version record's number, since the device reports that
    // number.
    const std::vector<Bytes> expected = newest_first_images(c.number);
    ASSERT_EQ(download.dives, expected);
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].model, c.number);
    EXPECT_EQ(devinfo[0].serial, FLASH_SERIAL);
    ASSERT_EQ(vendor.size(), 1u);
    // One vendor event carries a 140-byte record, and every memory-class fingerprint is 10 bytes.
    EXPECT_EQ(vendor[0].size(), 140u);
    for (const Bytes &fingerprint : download.fingerprints)
        EXPECT_EQ(fingerprint.size(), 10u);

    // Every dive decodes with the model the device found.
    for (const Bytes &dive : download.dives) {
        qv_parser_t *parser = nullptr;
        ASSERT_EQ(mares_iconhd_parser_create(&parser, context, dive.data(), dive.size(), devinfo[0].model),
                  QV_STATUS_SUCCESS);
        qv_datetime_t dt = {};
        EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        // Every built-in dive is dated 2024 and has a nonzero dive time.
        EXPECT_EQ(dt.year, 2024);
        unsigned int divetime = 0;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        EXPECT_GT(divetime, 0u);
        qv_parser_destroy(parser);
    }

    // The second newest dive's fingerprint stops the next download after the newest.
    ASSERT_EQ(qv_device_set_fingerprint(device, download.fingerprints[1].data(), 10), QV_STATUS_SUCCESS);
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    ASSERT_EQ(again.dives.size(), 1u);
    EXPECT_EQ(again.dives[0], expected[0]);

    // Dump: the whole flash.
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    // The dump covers the whole flash, and the serial sits little-endian at offset 12.
    EXPECT_EQ(qv_buffer_get_size(buffer), c.memsize);
    EXPECT_EQ(qvsim::bytes::le32(qv_buffer_get_data(buffer) + 12), FLASH_SERIAL);
    qv_buffer_free(buffer);
}

// Eight memory-class models: three with 0x40000 bytes (0x0F, 0x10, 0x18) and five with 0x100000.
INSTANTIATE_TEST_SUITE_P(Models, MaresIconHDMemory,
                         ::testing::Values(MemoryCase{0x0F, 15, 0x40000}, MemoryCase{0x10, 16, 0x40000},
                                           MemoryCase{0x14, 20, 0x100000}, MemoryCase{0x15, 21, 0x100000},
                                           MemoryCase{0x18, 24, 0x40000}, MemoryCase{0x23, 35, 0x100000},
                                           MemoryCase{0x24, 36, 0x100000}, MemoryCase{0x29, 41, 0x100000}));

TEST_F(MaresIconHDTest, QuadWithoutFlashSizeAnswerUsesTheSmallLayout)
{
    Sim::Identity identity = mares::identity_of(0x29);
    // With flash size 0 the size query gets no answer. Open still succeeds after a warning, having
    // sent 0xB3 five times, and the Quad then dumps only 0x40000 bytes.
    identity.flash_size = 0;
    serve(mares::make_device(identity));
    ASSERT_EQ(open(0x29), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Failed to read the flash memory size."));
    EXPECT_EQ(sent(0xB3), 5u);
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_buffer_get_size(buffer), 0x40000u);
    qv_buffer_free(buffer);
}

TEST_F(MaresIconHDTest, QuadWithLargeFlashUsesTheLargeLayout)
{
    Sim::Identity identity = mares::identity_of(0x29);
    // 0x80000 is 524288 bytes, logged at DEBUG, so the level is raised before open. The Quad then
    // dumps 0x100000 bytes.
    identity.flash_size = 0x80000;
    qv_context_set_loglevel(context, QV_LOGLEVEL_DEBUG);
    serve(mares::make_device(identity));
    ASSERT_EQ(open(0x29), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_DEBUG, "Flash memory size is 524288 bytes."));
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_buffer_get_size(buffer), 0x100000u);
    qv_buffer_free(buffer);
}

TEST_F(MaresIconHDTest, EmptyRingGivesNoDive)
{
    Sim::Identity identity = mares::identity_of(0x14);
    // A memory image built with no dives holds an empty ring, and downloading it succeeds with
    // nothing delivered.
    serve(std::make_unique<Sim>(identity, mares::build_memory(20, {}, FLASH_SERIAL)));
    ASSERT_EQ(open(0x14), QV_STATUS_SUCCESS);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
}

TEST_F(MaresIconHDTest, PointerOutOfRangeIsADataFormatError)
{
    Sim::Identity identity = mares::identity_of(0x14);
    Bytes memory = mares::build_memory(20, {}, FLASH_SERIAL);
    // The words at 0x2001 and 0x3001 are both overwritten. The logged value 0x00005000 is the one
    // written at 0x3001.
    qvsim::bytes::put32_le(memory, 0x2001, 0x1234);
    qvsim::bytes::put32_le(memory, 0x3001, 0x5000);
    serve(std::make_unique<Sim>(identity, memory));
    ASSERT_EQ(open(0x14), QV_STATUS_SUCCESS);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Ringbuffer pointer out of range (0x00005000)."));
}

TEST_F(MaresIconHDTest, MainPointerOutOfRangeFallsBackToTheCopy)
{
    serve_model(0x14);
    Bytes memory = mares::build_memory(20, {}, FLASH_SERIAL);
    std::vector<Bytes> images;
    for (const mares::Dive &dive : mares::iconhd_logbook())
        images.push_back(mares::encode_memory(dive, 20));
    memory = mares::build_memory(20, images, FLASH_SERIAL);
    // Only the word at 0x2001 is set to 0xFFFFFFFF while 0x3001 keeps its valid value, and all
    // three dives still download.
    qvsim::bytes::put32_le(memory, 0x2001, 0xFFFFFFFF);
    // The stream opened by serve_model is closed and nulled before serve opens one over the edited
    // memory.
    qv_iostream_close(stream);
    stream = nullptr;
    serve(std::make_unique<Sim>(mares::identity_of(0x14), memory));
    ASSERT_EQ(open(0x14), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 3u);
}

TEST_F(MaresIconHDTest, CallbackStopsTheDownload)
{
    serve_model(0x14);
    ASSERT_EQ(open(0x14), QV_STATUS_SUCCESS);
    Download download;
    // The collector stops after two dives, and foreach still returns success.
    download.stop_after = 2;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 2u);
}

TEST_F(MaresIconHDTest, FingerprintSizes)
{
    serve_model(0x14);
    ASSERT_EQ(open(0x14), QV_STATUS_SUCCESS);
    const unsigned char bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // A 10-byte fingerprint is accepted, 4 bytes is refused, and length zero is accepted as well.
    EXPECT_EQ(qv_device_set_fingerprint(device, bytes, 10), QV_STATUS_SUCCESS);
    EXPECT_EQ(qv_device_set_fingerprint(device, bytes, 4), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(qv_device_set_fingerprint(device, bytes, 0), QV_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Retries and protocol errors

TEST_F(MaresIconHDTest, BadTrailerIsRetried)
{
    serve_model(0x14);
    // A bad trailer on the first 0xE7 reply and noise on the third are both retried, and the dives
    // arrive intact. The trailer is logged as an error, the stray 0x55 header byte only as a
    // warning.
    sim->inject({Fault::trailer, 0xE7, 0});
    sim->inject({Fault::noise, 0xE7, 2});
    ASSERT_EQ(open(0x14), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives, newest_first_images(20));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected packet trailer byte (00)."));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unexpected packet header byte (55)."));
}

TEST_F(MaresIconHDTest, SilenceFailsAfterFiveAttempts)
{
    serve_model(0x14);
    // Silences the first five 0xC2 requests. Open gives up with TIMEOUT after sending the request
    // five times.
    for (unsigned int n = 0; n < 5; ++n)
        sim->inject({Fault::silence, 0xC2, n});
    EXPECT_EQ(open(0x14), QV_STATUS_TIMEOUT);
    EXPECT_EQ(sent(0xC2), 5u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to receive the packet header."));
}

TEST_F(MaresIconHDTest, CancellationIsPolledBeforeEveryCommand)
{
    serve_model(0x14);
    ASSERT_EQ(open(0x14), QV_STATUS_SUCCESS);
    // The cancel callback always returns 1, so foreach ends with CANCELLED before any dive is
    // delivered.
    qv_device_set_cancel(device, [](void *) { return 1; }, nullptr);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
    EXPECT_TRUE(download.dives.empty());
}

TEST_F(MaresIconHDTest, TimesyncSendsLocalSeconds)
{
    serve_model(0x14);
    ASSERT_EQ(open(0x14), QV_STATUS_SUCCESS);
    const qv_datetime_t dt = {2024, 6, 1, 12, 30, 15, 3600};
    // The 3600 s zone is not applied: 2024-06-01 00:00 is 1717200000 s, and 12:30:15 adds 45015 s.
    ASSERT_EQ(qv_device_timesync(device, &dt), QV_STATUS_SUCCESS);
    ASSERT_TRUE(sim->clock().has_value());
    EXPECT_EQ(*sim->clock(), 1717245015u); // 2024-06-01 12:30:15 as wall-clock seconds

    // Year 1950 is refused with INVALIDARGS and an error log.
    const qv_datetime_t bad = {1950, 1, 1, 0, 0, 0, QV_TIMEZONE_NONE};
    EXPECT_EQ(qv_device_timesync(device, &bad), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid date/time value specified."));
}

TEST_F(MaresIconHDTest, ReadIsCutIntoPackets)
{
    serve_model(0x10);
    ASSERT_EQ(open(0x10), QV_STATUS_SUCCESS);
    unsigned char data[600] = {};
    // 600 bytes at 0x2000 split into 256 + 256 + 88, so three 0xE7 reads.
    ASSERT_EQ(qv_device_read(device, 0x2000, data, sizeof(data)), QV_STATUS_SUCCESS);
    EXPECT_EQ(sent(0xE7), 3u); // 256-byte packets
}

// ---------------------------------------------------------------------------
// Object method

struct ObjectCase {
    // Used as the instantiated test's name suffix.
    const char *name;
    // Descriptor of an object-class model, served over the given transport.
    unsigned int descriptor;
    qv_transport_t transport;
};

class MaresIconHDObjects : public MaresIconHDTest, public ::testing::WithParamInterface<ObjectCase> {};

TEST_P(MaresIconHDObjects, DownloadsEveryDiveWithHeaderAndProfile)
{
    const ObjectCase &c = GetParam();
    serve_model(c.descriptor, c.transport);
    ASSERT_EQ(open(c.descriptor), QV_STATUS_SUCCESS);

    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    const std::vector<Bytes> expected = newest_first_objects();
    ASSERT_EQ(download.dives, expected);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(download.fingerprints[i], Bytes(expected[i].begin() + 8, expected[i].begin() + 12));
    ASSERT_EQ(devinfo.size(), 1u);
    EXPECT_EQ(devinfo[0].serial, 417263u);
    ASSERT_FALSE(progress.empty());
    // The first progress event has maximum 0xFFFFFFFF, before the total is known. The last reaches
    // its maximum of 3 × 2000 + 1000 = 7000.
    EXPECT_EQ(progress.front().maximum, 0xFFFFFFFFu);
    EXPECT_EQ(progress.back().current, progress.back().maximum);
    EXPECT_EQ(progress.back().maximum, 3u * 2000 + 1000);
    // Every profile is larger than one segment: the segments alternate.
    EXPECT_GT(sent(0xFE), 0u);
    // Both segment commands are used, with 0xAC at least as often as 0xFE.
    EXPECT_GE(sent(0xAC), sent(0xFE));

    // The middle dive's fingerprint stops the next download after the newest.
    ASSERT_EQ(qv_device_set_fingerprint(device, download.fingerprints[1].data(), 4), QV_STATUS_SUCCESS);
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    EXPECT_EQ(again.dives.size(), 1u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_INFO, "Stopping due to detecting a matching fingerprint"));
    const Bytes longer(10, 0x00);
    // Object-class models refuse a 10-byte fingerprint, which memory-class models accept.
    EXPECT_EQ(qv_device_set_fingerprint(device, longer.data(), 10), QV_STATUS_INVALIDARGS);
}

// One serial case and four BLE cases across Genius, Horizon, Sirius and Puck4 descriptors; the
// lambda turns each name into the test suffix.
INSTANTIATE_TEST_SUITE_P(Links, MaresIconHDObjects,
                         ::testing::Values(ObjectCase{"GeniusSerial", 0x1C, QV_TRANSPORT_SERIAL},
                                           ObjectCase{"GeniusBle", 0x1C, QV_TRANSPORT_BLE},
                                           ObjectCase{"HorizonBle", 0x2C, QV_TRANSPORT_BLE},
                                           ObjectCase{"SiriusBle", 0x2F, QV_TRANSPORT_BLE},
                                           ObjectCase{"Puck4Ble", 0x35, QV_TRANSPORT_BLE}),
                         [](const ::testing::TestParamInfo<ObjectCase> &param) { return param.param.name; });

TEST_F(MaresIconHDTest, SegmentsAlternateEvenAndOdd)
{
    serve_model(0x1C);
    ASSERT_EQ(open(0x1C), QV_STATUS_SUCCESS);
    Download download;
    download.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    // After each initiate the segment commands go AC FE AC FE ...
    const Bytes &commands = sim->commands();
    // The counter resets at each 0xBF initiate, so every object's segments must start with 0xAC
    // and then alternate.
    size_t segment = 0;
    for (uint8_t command : commands) {
        if (command == 0xBF) {
            segment = 0;
        } else if (command == 0xAC || command == 0xFE) {
            EXPECT_EQ(command, segment % 2 == 0 ? 0xAC : 0xFE);
            segment++;
        }
    }
}

TEST_F(MaresIconHDTest, LostProfileDeliversTheHeaderAlone)
{
    serve_model(0x1C);
    // The simulator refuses object 0x3001 with argument 3 and code 0x08000020. The download still
    // succeeds, and the middle dive arrives as its header only.
    sim->refuse_object(0x3001, 3, 0x08000020);
    ASSERT_EQ(open(0x1C), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 3u);
    const mares::Dive middle = mares::genius_logbook()[1];
    EXPECT_EQ(download.dives[1], mares::encode_header(middle));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Received NAK packet with error code 0x08000020."));

    // Such a dive decodes its header and has no samples.
    qv_parser_t *parser = nullptr;
    // Parsed as model 28: the header alone gives a max depth of 30.1 m, and foreach reports no
    // sample.
    ASSERT_EQ(mares_iconhd_parser_create(&parser, context, download.dives[1].data(), download.dives[1].size(), 28),
              QV_STATUS_SUCCESS);
    double maxdepth = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(maxdepth, 30.1);
    unsigned int samples = 0;
    EXPECT_EQ(qv_parser_samples_foreach(
                  parser, [](qv_sample_type_t, const qv_sample_value_t *, void *u) { ++*static_cast<unsigned *>(u); },
                  &samples),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(samples, 0u);
    qv_parser_destroy(parser);
}

// One fault case: its name, the plan injected into the simulator, the transport, the model
// descriptor and the error message expected in the log.
struct ObjectFault {
    const char *name;
    Sim::FaultPlan plan;
    qv_transport_t transport;
    unsigned int descriptor;
    const char *message;
};

class MaresIconHDObjectFaults : public MaresIconHDTest, public ::testing::WithParamInterface<ObjectFault> {};

TEST_P(MaresIconHDObjectFaults, FailTheDownloadAndKeepWhatCameBefore)
{
    const ObjectFault &c = GetParam();
    serve_model(c.descriptor, c.transport);
    // Armed before open, so the fault counts also include the commands open sends.
    sim->inject(c.plan);
    ASSERT_EQ(open(c.descriptor), QV_STATUS_SUCCESS);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message)) << c.message;
    // The faults strike the fifth initiate or a segment of the second dive:
    // the newest dive is already delivered.
    EXPECT_EQ(download.dives.size(), 1u);
}

// A NAK on the fifth 0xBF logs its code, while one on the sixth logs only a generic read failure.
// A wrong subindex, a wrong nibble over BLE and an empty 0xAC segment on the Sirius each log their
// own message.
INSTANTIATE_TEST_SUITE_P(
    Faults, MaresIconHDObjectFaults,
    ::testing::Values(
        ObjectFault{"Nak", {Fault::nak, 0xBF, 5, 0x06090030}, QV_TRANSPORT_SERIAL, 0x1C,
                    "Received NAK packet with error code 0x06090030."},
        ObjectFault{"NakOfAProfile", {Fault::nak, 0xBF, 6, 0x06090030}, QV_TRANSPORT_SERIAL, 0x1C,
                    "Failed to read the dive data."},
        ObjectFault{"WrongSubindex", {Fault::subindex, 0xBF, 5, 0}, QV_TRANSPORT_SERIAL, 0x1C,
                    "Unexpected packet header."},
        ObjectFault{"WrongNibble", {Fault::nibble, 0xFE, 8, 0}, QV_TRANSPORT_BLE, 0x1C,
                    "Unexpected packet header (00)."},
        ObjectFault{"EmptySegment", {Fault::empty, 0xAC, 9, 0}, QV_TRANSPORT_BLE, 0x2F,
                    "Unexpected packet length (0)."}),
    [](const ::testing::TestParamInfo<ObjectFault> &param) { return param.param.name; });

TEST_F(MaresIconHDTest, EmptyObjectIsReadWithoutSegments)
{
    serve_model(0x1C);
    // Object 0x2008 with 1 is made empty, and the read fails with PROTOCOL reporting zero bytes.
    sim->set_object(0x2008, 1, {});
    ASSERT_EQ(open(0x1C), QV_STATUS_SUCCESS);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected number of bytes received (0)."));
    EXPECT_EQ(sent(0xAC) + sent(0xFE), 1u); // only the serial number's one segment
}

TEST_F(MaresIconHDTest, VariablePacketTrailerIsRetried)
{
    serve_model(0x2F, QV_TRANSPORT_BLE);
    // Over BLE on the Sirius, a bad trailer on 0xAC count 3 is retried, and every dive still
    // arrives intact.
    sim->inject({Fault::trailer, 0xAC, 3});
    ASSERT_EQ(open(0x2F), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives, newest_first_objects());
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected packet trailer byte (00)."));
}

TEST_F(MaresIconHDTest, ShortVariablePacketIsRetried)
{
    serve_model(0x2F, QV_TRANSPORT_BLE);
    // The first 0xC2 reply is shortened. Length 141 is logged, the request is sent once more, and
    // open succeeds.
    sim->inject({Fault::shorter, 0xC2, 0});
    ASSERT_EQ(open(0x2F), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected packet length (141)."));
    EXPECT_EQ(sent(0xC2), 2u);
}

} // namespace
