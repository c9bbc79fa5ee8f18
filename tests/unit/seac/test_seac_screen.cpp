// The Seac Action, Screen and Tablet backend and parser against the
// simulated device on the virtual clock, over a serial line and over
// Bluetooth Low Energy packets: the command packets and their retries, the
// scan of the dive ring newest first, the fingerprint, memory reads, and the
// decoding of the header and sample records.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/checksum.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/iostream.h>
#include <libquivelmarine/parser.h>

#include "backends/seac/seac_screen.h"
#include "backends/seac/seac_screen_common.h"
#include "backends/seac/seac_screen_parser.h"

#include "sim/core/bytes.h"
#include "sim/core/sim.h"
#include "sim/seac/seac_screen.h"
#include "sim/seac/seac_screen_dives.h"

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
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::SeacScreen;
namespace seac = qvsim::seac;

// The built-in dives as the device stores them, oldest first.
std::vector<Bytes> logbook_records()
{
    std::vector<Bytes> records;
    for (const seac::Dive &dive : seac::builtin_logbook())
        records.push_back(seac::encode(dive));
    return records;
}

class SeacScreenTest : public qvtest::SimulatedDeviceTest<Sim> {
protected:
    // Opens a device on a simulator of model with image; returns the open's status.
    qv_status_t open(unsigned int model, seac::Image image, qv_transport_t transport = QV_TRANSPORT_SERIAL,
                     const std::vector<Sim::FaultPlan> &faults = {})
    {
        sim = std::make_unique<Sim>(model, std::move(image));
        for (const Sim::FaultPlan &plan : faults)
            sim->inject(plan);
        tap = std::make_unique<qvtest::Tap>(*sim);
        return try_open(*tap, seac_screen_device_open, transport,
                        QV_EVENT_PROGRESS | QV_EVENT_DEVINFO | QV_EVENT_VENDOR);
    }

    void start(unsigned int model, qv_transport_t transport = QV_TRANSPORT_SERIAL)
    {
        ASSERT_EQ(open(model, seac::builtin_image(model), transport), QV_STATUS_SUCCESS);
    }

    // The sizes of the vendor events.
    std::vector<unsigned int> vendor_sizes() const
    {
        std::vector<unsigned int> sizes;
        for (const Bytes &data : vendor)
            sizes.push_back(static_cast<unsigned int>(data.size()));
        return sizes;
    }

    // Every progress event within its maximum, current never going back,
    // and the last one complete.
    void expect_progress_complete() const
    {
        ASSERT_FALSE(progress.empty());
        for (size_t i = 1; i < progress.size(); ++i)
            EXPECT_GE(progress[i].current, progress[i - 1].current);
        EXPECT_EQ(progress.back().current, progress.back().maximum);
    }
};

TEST_F(SeacScreenTest, OpenWakesTheDeviceAndReadsItsInformation)
{
    start(seac::MODEL_SCREEN);
    qvsim::Link *link = qvsim_memstream_link(stream);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->settings().baudrate, 115200u);
    EXPECT_EQ(link->settings().parity, QV_PARITY_NONE);
    EXPECT_EQ(link->settings().stopbits, QV_STOPBITS_ONE);
    EXPECT_EQ(qvsim_memstream_timeout(stream), 1000);

    // The wake-up byte, then the hardware information request: a request
    // without data is 7 bytes, its CRC over the first five.
    ASSERT_GE(tap->written.size(), 8u);
    EXPECT_EQ(tap->written[0], 0x61);
    const Bytes request(tap->written.begin() + 1, tap->written.begin() + 8);
    const uint8_t head[] = {0x55, 0x00, 0x06, 0x18, 0x33};
    const unsigned short crc = qv_checksum_crc16_ccitt(head, sizeof(head), 0xFFFF, 0x0000);
    EXPECT_EQ(request, (Bytes{0x55, 0x00, 0x06, 0x18, 0x33, static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc & 0xFF)}));
    EXPECT_EQ(sim->commands(), (std::vector<unsigned int>{0x1833, 0x1834}));
    EXPECT_EQ(seac_screen_device_open(nullptr, context, stream), QV_STATUS_INVALIDARGS);
}

TEST_F(SeacScreenTest, DownloadsEveryModelNewestFirstWithoutPadding)
{
    struct Case {
        unsigned int model;
        qv_transport_t transport;
        std::vector<unsigned int> scan; // the range and address commands
        unsigned int ring;
    };
    const Case cases[] = {
        {seac::MODEL_ACTION, QV_TRANSPORT_SERIAL, {0x1840, 0x1841}, 0x200000 - 0x010000},
        {seac::MODEL_SCREEN, QV_TRANSPORT_SERIAL, {0x1840, 0x1841}, 0x200000 - 0x010000},
        {seac::MODEL_TABLET, QV_TRANSPORT_SERIAL, {0x1850, 0x1851}, 0x400000 - 0x0A0000},
        {seac::MODEL_TABLET, QV_TRANSPORT_BLE, {0x1850, 0x1851}, 0x400000 - 0x0A0000},
    };
    const std::vector<Bytes> records = logbook_records();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << " transport " << c.transport);
        TearDown();
        logged.clear();
        SetUp();
        progress.clear();
        devinfo.clear();
        vendor.clear();
        start(c.model, c.transport);
        if (c.transport == QV_TRANSPORT_BLE) {
            EXPECT_EQ(qvsim_memstream_timeout(stream), 6000);
        }

        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        ASSERT_EQ(download.dives.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            // The second oldest dive's slot carries padding: it is dropped.
            EXPECT_EQ(download.dives[i], records[records.size() - 1 - i]);
            EXPECT_EQ(download.fingerprints[i], Bytes(records[records.size() - 1 - i].begin(),
                                                      records[records.size() - 1 - i].begin() + 4));
        }
        ASSERT_EQ(devinfo.size(), 1u);
        EXPECT_EQ(devinfo[0].model, c.model);
        EXPECT_EQ(devinfo[0].firmware, 0x01020304u);
        EXPECT_EQ(devinfo[0].serial, 2406117u);
        EXPECT_EQ(vendor_sizes(), (std::vector<unsigned int>{512}));

        // Range, then the address of each dive from 10 down to 7 (with the
        // newest dive's header read after its address).
        const std::vector<unsigned int> &commands = sim->commands();
        ASSERT_GE(commands.size(), 8u);
        EXPECT_EQ(commands[2], c.scan[0]);
        EXPECT_EQ(commands[3], c.scan[1]);
        EXPECT_EQ(commands[4], c.scan[1] + 1);
        for (size_t i = 5; i < 8; ++i)
            EXPECT_EQ(commands[i], c.scan[1]);
        EXPECT_EQ(progress[0].maximum, c.ring);
        expect_progress_complete();
    }
}

TEST_F(SeacScreenTest, FingerprintStopsAtTheStoredDiveNumber)
{
    start(seac::MODEL_SCREEN);
    const std::vector<Bytes> records = logbook_records();

    // The newest dive's number: nothing to do, progress 8 of ring + 8,
    // then the end of the download reaches the maximum.
    const unsigned char newest[4] = {10, 0, 0, 0};
    ASSERT_EQ(qv_device_set_fingerprint(device, newest, sizeof(newest)), QV_STATUS_SUCCESS);
    Download none;
    ASSERT_EQ(qv_device_foreach(device, collect, &none), QV_STATUS_SUCCESS);
    EXPECT_TRUE(none.dives.empty());
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[progress.size() - 2].current, 8u);
    EXPECT_EQ(progress.back().current, 0x200000u - 0x010000u + 8u);
    EXPECT_EQ(progress.back().maximum, 0x200000u - 0x010000u + 8u);

    const unsigned char eight[4] = {8, 0, 0, 0};
    ASSERT_EQ(qv_device_set_fingerprint(device, eight, sizeof(eight)), QV_STATUS_SUCCESS);
    Download two;
    ASSERT_EQ(qv_device_foreach(device, collect, &two), QV_STATUS_SUCCESS);
    ASSERT_EQ(two.dives.size(), 2u);
    EXPECT_EQ(two.dives[0], records[3]);
    EXPECT_EQ(two.dives[1], records[2]);

    // Cleared: everything; the callback's zero return stops with success.
    ASSERT_EQ(qv_device_set_fingerprint(device, nullptr, 0), QV_STATUS_SUCCESS);
    Download first;
    first.stop_after = 1;
    ASSERT_EQ(qv_device_foreach(device, collect, &first), QV_STATUS_SUCCESS);
    EXPECT_EQ(first.dives.size(), 1u);

    const unsigned char six[6] = {};
    EXPECT_EQ(qv_device_set_fingerprint(device, six, sizeof(six)), QV_STATUS_INVALIDARGS);
    const unsigned char three[3] = {};
    EXPECT_EQ(qv_device_set_fingerprint(device, three, sizeof(three)), QV_STATUS_INVALIDARGS);
}

TEST_F(SeacScreenTest, WithoutFingerprintADiveNumberedZeroIsDownloadedToo)
{
    std::vector<seac::Dive> dives = seac::builtin_logbook();
    dives[0].number = 0;
    dives[1].number = 1;
    const Bytes zero = seac::encode(dives[0]);
    const Bytes one = seac::encode(dives[1]);
    ASSERT_EQ(open(seac::MODEL_SCREEN, seac::build(seac::MODEL_SCREEN, {zero, one}, 0x020000)), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 2u);
    EXPECT_EQ(download.dives[0], one);
    EXPECT_EQ(download.dives[1], zero);
    expect_progress_complete();

    // A stored fingerprint of 0 reads as none: both dives come again rather
    // than dive 0 ever being left out.
    const unsigned char fp[4] = {0, 0, 0, 0};
    ASSERT_EQ(qv_device_set_fingerprint(device, fp, sizeof(fp)), QV_STATUS_SUCCESS);
    Download again;
    ASSERT_EQ(qv_device_foreach(device, collect, &again), QV_STATUS_SUCCESS);
    EXPECT_EQ(again.dives.size(), 2u);
}

TEST_F(SeacScreenTest, DamagedAnswersAreAskedForAgain)
{
    struct Case {
        Sim::Fault fault;
        std::string message;
    };
    const Case cases[] = {
        {Sim::Fault::bad_crc, ""},
        {Sim::Fault::wrong_command, "Unexpected command response (1843)."},
        {Sim::Fault::nak, "Received NAK packet with error code 05."},
        {Sim::Fault::bad_status, "Unexpected ACK/NAK byte (00)."},
        {Sim::Fault::short_answer, "Unexpected packet length (2054)."},
        {Sim::Fault::silence, "Failed to receive the packet start byte."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        TearDown();
        logged.clear();
        SetUp();
        // The second memory read goes wrong four times, the fifth try works.
        std::vector<Sim::FaultPlan> faults;
        for (unsigned int n = 1; n <= 4; ++n)
            faults.push_back({c.fault, 0x42, n});
        ASSERT_EQ(open(seac::MODEL_SCREEN, seac::builtin_image(seac::MODEL_SCREEN), QV_TRANSPORT_SERIAL, faults),
                  QV_STATUS_SUCCESS);
        Download download;
        ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
        EXPECT_EQ(download.dives.size(), 4u);
        EXPECT_EQ(logged_count("Failed to receive the response."), 4u);
        if (!c.message.empty()) {
            EXPECT_EQ(logged_count(c.message), 4u);
        }
        if (c.fault == Sim::Fault::bad_crc) {
            EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const qvtest::Logged &l) {
                return l.message.rfind("Unexpected packet checksum (", 0) == 0;
            }));
        }
    }
}

TEST_F(SeacScreenTest, FiveFailedTriesEndTheDownload)
{
    struct Case {
        Sim::Fault fault;
        qv_status_t status;
        uint64_t virtual_ms; // at least this long on the device's clock
    };
    const Case cases[] = {
        {Sim::Fault::bad_crc, QV_STATUS_PROTOCOL, 4 * 100},
        {Sim::Fault::silence, QV_STATUS_TIMEOUT, 5 * 1000 + 4 * 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        TearDown();
        logged.clear();
        SetUp();
        std::vector<Sim::FaultPlan> faults;
        for (unsigned int n = 0; n < 5; ++n)
            faults.push_back({c.fault, 0x40, n});
        ASSERT_EQ(open(seac::MODEL_SCREEN, seac::builtin_image(seac::MODEL_SCREEN), QV_TRANSPORT_SERIAL, faults),
                  QV_STATUS_SUCCESS);
        const uint64_t before = clock.now();
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), c.status);
        EXPECT_TRUE(download.dives.empty());
        EXPECT_GE(clock.now() - before, c.virtual_ms);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to send the range command."));
        const auto &commands = sim->commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), 0x1840u), 5);
    }
}

TEST_F(SeacScreenTest, StrayBytesBeforeTheStartByteAreDropped)
{
    ASSERT_EQ(open(seac::MODEL_SCREEN, seac::builtin_image(seac::MODEL_SCREEN), QV_TRANSPORT_SERIAL,
                   {{Sim::Fault::noise, 0x41, 0}}),
              QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_EQ(download.dives.size(), 4u);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unexpected packet header byte (00)."));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unexpected packet header byte (aa)."));
    EXPECT_FALSE(logged_message("Failed to receive the response."));
}

TEST_F(SeacScreenTest, OpenFailsWhenTheDeviceStaysSilent)
{
    std::vector<Sim::FaultPlan> faults;
    for (unsigned int n = 0; n < 5; ++n)
        faults.push_back({Sim::Fault::silence, 0x34, n});
    EXPECT_EQ(open(seac::MODEL_SCREEN, seac::builtin_image(seac::MODEL_SCREEN), QV_TRANSPORT_SERIAL, faults),
              QV_STATUS_TIMEOUT);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Failed to read the software info."));
}

TEST_F(SeacScreenTest, ADamagedNewestHeaderCostsOnlyTheNewestDive)
{
    seac::Image image = seac::builtin_image(seac::MODEL_SCREEN);
    image.memory[image.addresses[10] + 64 + 20] ^= 0xFF; // second header record of dive 10
    ASSERT_EQ(open(seac::MODEL_SCREEN, image), QV_STATUS_SUCCESS);
    const std::vector<Bytes> records = logbook_records();
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 3u);
    EXPECT_EQ(download.dives[0], records[2]);
    EXPECT_EQ(download.dives[2], records[0]);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Invalid header record 1."));
    EXPECT_FALSE(logged_message(QV_LOGLEVEL_WARNING, "Invalid header record 0."));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unable to locate the end of the profile."));
    expect_progress_complete();
}

TEST_F(SeacScreenTest, ADamagedOlderHeaderDeliversTheWholeSlot)
{
    seac::Image image = seac::builtin_image(seac::MODEL_SCREEN);
    image.memory[image.addresses[8] + 30] ^= 0x01; // first header record of dive 8
    ASSERT_EQ(open(seac::MODEL_SCREEN, image), QV_STATUS_SUCCESS);
    const std::vector<Bytes> records = logbook_records();
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 4u);
    // Dive 8 comes with its four records of padding.
    EXPECT_EQ(download.dives[2].size(), records[1].size() + 4 * 64);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Unable to locate the padding bytes."));
}

TEST_F(SeacScreenTest, HeaderOfTheNewestDiveIsReadAroundTheRingsEnd)
{
    // The newest dive starts one record before the end: its second header
    // record is at the ring's start.
    std::vector<Bytes> records = logbook_records();
    uint32_t size = 0;
    for (size_t i = 0; i + 1 < records.size(); ++i)
        size += static_cast<uint32_t>(records[i].size());
    const seac::Ring ring = seac::ring(seac::MODEL_SCREEN);
    ASSERT_EQ(open(seac::MODEL_SCREEN, seac::build(seac::MODEL_SCREEN, records, ring.end - 64 - size)),
              QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 4u);
    EXPECT_EQ(download.dives[0], records[3]);
    EXPECT_EQ(download.dives[3], records[0]);
}

TEST_F(SeacScreenTest, ADiveBeyondTheRingEndsTheScanButKeepsTheNewerOnes)
{
    std::vector<Bytes> records = logbook_records();
    seac::Image image = seac::build(seac::MODEL_SCREEN, records, 0x100000);
    // Dive 9's slot claims the whole ring but the part dive 10 uses.
    image.addresses[9] = image.addresses[10] + 64;
    ASSERT_EQ(open(seac::MODEL_SCREEN, image), QV_STATUS_SUCCESS);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], records[3]);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_WARNING, "Reached the end of the ringbuffer."));
    // Dives 8 and 7 are not asked for.
    const auto &commands = sim->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 0x1841u), 2);
    expect_progress_complete();
}

TEST_F(SeacScreenTest, BadRangesAndPointersAreDataFormatErrors)
{
    struct Case {
        std::function<void(seac::Image &)> spoil;
        std::string message;
    };
    const Case cases[] = {
        {[](seac::Image &image) { std::swap(image.first, image.last); }, "Invalid dive numbers (10 7)."},
        {[](seac::Image &image) { image.addresses[10] = 0x00F000; }, "Invalid ringbuffer pointer (0x0000f000)."},
        {[](seac::Image &image) { image.addresses[9] = 0x200000; }, "Invalid ringbuffer pointer (0x00200000)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        logged.clear();
        SetUp();
        seac::Image image = seac::builtin_image(seac::MODEL_SCREEN);
        c.spoil(image);
        ASSERT_EQ(open(seac::MODEL_SCREEN, image), QV_STATUS_SUCCESS);
        Download download;
        EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(download.dives.empty());
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
    }
}

TEST_F(SeacScreenTest, AHugeRangeIsCutToWhatTheRingCanHold)
{
    seac::Image image = seac::builtin_image(seac::MODEL_SCREEN);
    image.first = 0;
    image.last = 0xFFFFFFFF;
    image.addresses[0xFFFFFFFF] = image.addresses[10];
    ASSERT_EQ(open(seac::MODEL_SCREEN, image), QV_STATUS_SUCCESS);
    Download download;
    // The second number asked for is unknown to the device: refused.
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_PROTOCOL);
    const unsigned int ring = 0x200000 - 0x010000;
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[2].maximum, ring + 8 + 4 * (ring / 128));
}

TEST_F(SeacScreenTest, EmptyDeviceAndCancellation)
{
    // A range of one dive whose header is damaged: nothing is delivered.
    std::vector<Bytes> records = logbook_records();
    seac::Image image = seac::build(seac::MODEL_TABLET, {records[0]}, 0x0A0000);
    image.memory[0x0A0000 + 5] ^= 0x10;
    ASSERT_EQ(open(seac::MODEL_TABLET, image), QV_STATUS_SUCCESS);
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    EXPECT_TRUE(download.dives.empty());
    expect_progress_complete();

    cancel = [] { return true; };
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_CANCELLED);
}

TEST_F(SeacScreenTest, ReadAndDumpGoThroughTheMemoryReadCommand)
{
    struct Case {
        unsigned int model;
        qv_transport_t transport;
        unsigned int read_command;
    };
    const Case cases[] = {
        {seac::MODEL_SCREEN, QV_TRANSPORT_SERIAL, 0x1842},
        {seac::MODEL_TABLET, QV_TRANSPORT_BLE, 0x1852},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        TearDown();
        logged.clear();
        SetUp();
        progress.clear();
        start(c.model, c.transport);
        const seac::Ring ring = seac::ring(c.model);

        // A read across two chunks.
        const uint32_t address = ring.end - 3000;
        Bytes data(2500);
        ASSERT_EQ(qv_device_read(device, address, data.data(), data.size()), QV_STATUS_SUCCESS);
        EXPECT_EQ(data, Bytes(sim->memory().begin() + address, sim->memory().begin() + address + 2500));
        const auto &commands = sim->commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), c.read_command), 2);
        EXPECT_EQ(qv_device_read(device, address, data.data(), 0), QV_STATUS_SUCCESS);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), c.read_command), 2);

        qv_buffer_t *buffer = qv_buffer_new(0);
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
        ASSERT_EQ(qv_buffer_get_size(buffer), ring.end - ring.begin);
        const unsigned char *image = qv_buffer_get_data(buffer);
        EXPECT_TRUE(std::equal(image, image + (ring.end - ring.begin), sim->memory().begin() + ring.begin));
        qv_buffer_free(buffer);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().current, ring.end - ring.begin);
        EXPECT_EQ(devinfo.back().model, c.model);
    }
}

// ---------------------------------------------------------------------------
// Parser

struct Parsed {
    std::vector<unsigned int> times;
    std::vector<double> depths;
    std::vector<unsigned int> gasmixes;
    std::vector<double> pressures;
    std::vector<qv_sample_value_t> decos;
    std::vector<double> cns;
};

void on_sample(qv_sample_type_t type, const qv_sample_value_t *value, void *userdata)
{
    auto *parsed = static_cast<Parsed *>(userdata);
    switch (type) {
    case QV_SAMPLE_TIME:
        parsed->times.push_back(value->time);
        break;
    case QV_SAMPLE_DEPTH:
        parsed->depths.push_back(value->depth);
        break;
    case QV_SAMPLE_GASMIX:
        parsed->gasmixes.push_back(value->gasmix);
        break;
    case QV_SAMPLE_PRESSURE:
        parsed->pressures.push_back(value->pressure.value);
        break;
    case QV_SAMPLE_DECO:
        parsed->decos.push_back(*value);
        break;
    case QV_SAMPLE_CNS:
        parsed->cns.push_back(value->cns);
        break;
    default:
        break;
    }
}

class SeacScreenParserTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_parser_destroy(parser);
        LoggedContextTest::TearDown();
    }

    void create(const Bytes &data, unsigned int model = seac::MODEL_SCREEN)
    {
        qv_parser_destroy(parser);
        parser = nullptr;
        ASSERT_EQ(seac_screen_parser_create(&parser, context, data.data(), data.size(), model), QV_STATUS_SUCCESS);
    }

    qv_parser_t *parser = nullptr;
};

TEST_F(SeacScreenParserTest, DecodesTheBuiltInDives)
{
    const std::vector<seac::Dive> dives = seac::builtin_logbook();

    // Dive 9: two gases, at UTC+5:45 across midnight into March.
    create(seac::encode(dives[2]));
    qv_datetime_t dt{};
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.year, 2025);
    EXPECT_EQ(dt.month, 3);
    EXPECT_EQ(dt.day, 1);
    EXPECT_EQ(dt.hour, 5);
    EXPECT_EQ(dt.minute, 15);
    EXPECT_EQ(dt.second, 45);
    EXPECT_EQ(dt.timezone, 345 * 60);

    unsigned int divetime = 0, ngasmixes = 0;
    double maxdepth = 0, avgdepth = 0, tmin = 0, tmax = 0;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
    EXPECT_EQ(divetime, 720u);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_MAXDEPTH, 0, &maxdepth), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(maxdepth, 39.5);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_AVGDEPTH, 0, &avgdepth), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(avgdepth, 19.25); // (1200+2600+3900+3950+2100+900+600+150) / 8 cm
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MINIMUM, 0, &tmin), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(tmin, 14.8);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_TEMPERATURE_MAXIMUM, 0, &tmax), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(tmax, 16.2);
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &ngasmixes), QV_STATUS_SUCCESS);
    EXPECT_EQ(ngasmixes, 2u);
    qv_gasmix_t mix{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 1, &mix), QV_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(mix.oxygen, 0.5);
    EXPECT_DOUBLE_EQ(mix.helium, 0.0);
    EXPECT_DOUBLE_EQ(mix.nitrogen, 0.5);
    EXPECT_EQ(mix.usage, QV_USAGE_NONE);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX, 2, &mix), QV_STATUS_INVALIDARGS);
    qv_decomodel_t model{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &model), QV_STATUS_SUCCESS);
    EXPECT_EQ(model.type, QV_DECOMODEL_BUHLMANN);
    EXPECT_EQ(model.params.gf.high, 70u);
    EXPECT_EQ(model.params.gf.low, 35u);
    qv_divemode_t mode = 99;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_OC);
    double unused = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_SALINITY, 0, &unused), QV_STATUS_UNSUPPORTED);

    Parsed parsed;
    ASSERT_EQ(qv_parser_samples_foreach(parser, on_sample, &parsed), QV_STATUS_SUCCESS);
    EXPECT_EQ(parsed.times.size(), 8u);
    EXPECT_EQ(parsed.times.front(), 90000u);
    EXPECT_EQ(parsed.gasmixes, (std::vector<unsigned int>{0, 1}));
    EXPECT_TRUE(parsed.pressures.empty()); // not a Tablet
    EXPECT_DOUBLE_EQ(parsed.cns[7], 0.24);

    // Dive 8 on a Tablet: tank pressure, and the deco stop.
    create(seac::encode(dives[1]), seac::MODEL_TABLET);
    Parsed tablet;
    ASSERT_EQ(qv_parser_samples_foreach(parser, on_sample, &tablet), QV_STATUS_SUCCESS);
    EXPECT_EQ(tablet.pressures.size(), 10u);
    EXPECT_DOUBLE_EQ(tablet.pressures[0], 210.0);
    ASSERT_EQ(tablet.decos.size(), 10u);
    EXPECT_EQ(tablet.decos[0].deco.type, QV_DECO_NDL);
    EXPECT_EQ(tablet.decos[0].deco.time, 1500u);
    EXPECT_EQ(tablet.decos[7].deco.type, QV_DECO_DECOSTOP);
    EXPECT_EQ(tablet.decos[7].deco.time, 120u);
    EXPECT_DOUBLE_EQ(tablet.decos[7].deco.depth, 6.0);
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.hour, 10); // 15:05 UTC at UTC-5
    EXPECT_EQ(dt.timezone, -300 * 60);

    // Dive 10: a free dive.
    create(seac::encode(dives[3]));
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_SUCCESS);
    EXPECT_EQ(mode, QV_DIVEMODE_FREEDIVE);
}

// A hand-made dive: headers of dive 1 and one sample record per entry.
Bytes handmade(const std::vector<seac::Sample> &samples, unsigned int timezone = 15, unsigned int mode = 1)
{
    seac::Dive dive;
    dive.number = 1;
    dive.timezone = timezone;
    dive.mode = mode;
    dive.samples = samples;
    return seac::encode(dive);
}

seac::Sample at(uint32_t time, unsigned int oxygen = 21)
{
    seac::Sample s;
    s.time = time;
    s.depth = 500;
    s.oxygen = oxygen;
    return s;
}

TEST_F(SeacScreenParserTest, RefusesRecordsItCannotDecode)
{
    struct Case {
        const char *name;
        Bytes data;
        std::string message;
    };
    Bytes bad_sample = handmade({at(10), at(20)});
    bad_sample[128 + 64 + 8] ^= 0x01; // second sample's depth, CRC now wrong
    Bytes wrong_id = handmade({at(10)});
    wrong_id[128] = 2;
    qvsim::seac::seal(wrong_id.data() + 128);
    Bytes bad_header = handmade({at(10)});
    bad_header[64 + 61] = 0xAA;
    qvsim::seac::seal(bad_header.data() + 64);

    const Case cases[] = {
        {"backwards", handmade({at(20), at(10)}), "Timestamp moved backwards (10 20)."},
        {"third gas", handmade({at(1, 21), at(2, 32), at(3, 21), at(4, 50)}), "Maximum number of gas mixes reached."},
        {"sample crc", bad_sample, "Invalid sample record."},
        {"sample id", wrong_id, "Unexpected record id (2 1)."},
        {"header type", bad_header, "Invalid header record 1."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        create(c.data);
        Parsed parsed;
        EXPECT_EQ(qv_parser_samples_foreach(parser, on_sample, &parsed), QV_STATUS_DATAFORMAT);
        EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, c.message));
        // The fields that hang on the samples fail with the walk, never
        // answering default values.
        create(c.data);
        unsigned int count = 99;
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_DATAFORMAT);
        EXPECT_EQ(count, 99u);
        qv_decomodel_t model{};
        EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &model), QV_STATUS_DATAFORMAT);
    }

    // A third value is fine when only two distinct ones come.
    create(handmade({at(1, 21), at(2, 32), at(3, 21), at(4, 32)}));
    Parsed parsed;
    ASSERT_EQ(qv_parser_samples_foreach(parser, on_sample, &parsed), QV_STATUS_SUCCESS);
    EXPECT_EQ(parsed.gasmixes, (std::vector<unsigned int>{0, 1, 0, 1}));
}

TEST_F(SeacScreenParserTest, HeaderValuesOutOfRange)
{
    create(handmade({at(10)}, 42));
    qv_datetime_t dt{};
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Invalid timezone index (42)."));

    create(handmade({at(10)}, 41, 4));
    ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
    EXPECT_EQ(dt.timezone, 840 * 60);
    qv_divemode_t mode = 0;
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVEMODE, 0, &mode), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unknown dive mode 4"));

    // Shorter than both header records: every operation refuses.
    const Bytes full = handmade({});
    create(Bytes(full.begin(), full.begin() + 127));
    unsigned int divetime = 0;
    EXPECT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_DATAFORMAT);
    EXPECT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_DATAFORMAT);
    Parsed parsed;
    EXPECT_EQ(qv_parser_samples_foreach(parser, on_sample, &parsed), QV_STATUS_DATAFORMAT);

    // No samples: no gas mix and no gradient factors; a trailing partial
    // record is not read.
    Bytes empty = handmade({});
    empty.resize(empty.size() + 40, 0xAA);
    create(empty);
    unsigned int count = 99;
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_GASMIX_COUNT, 0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    qv_decomodel_t model{};
    ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DECOMODEL, 0, &model), QV_STATUS_SUCCESS);
    EXPECT_EQ(model.params.gf.high, 0u);
    EXPECT_EQ(model.params.gf.low, 0u);
}

TEST_F(SeacScreenParserTest, RecordCheckNamesEachFault)
{
    Bytes r = seac::record(7, 0xAA);
    EXPECT_TRUE(seac_screen_record_isvalid(context, r.data(), r.size(), 0xAA, 7));
    EXPECT_FALSE(seac_screen_record_isvalid(context, r.data(), 63, 0xAA, 7));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected record size (63)."));
    EXPECT_FALSE(seac_screen_record_isvalid(context, r.data(), r.size(), 0xC0, 7));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected record type (aa c0)."));
    EXPECT_FALSE(seac_screen_record_isvalid(context, r.data(), r.size(), 0xAA, 8));
    EXPECT_TRUE(logged_message(QV_LOGLEVEL_ERROR, "Unexpected record id (7 8)."));
    r[63] ^= 0x01;
    EXPECT_FALSE(seac_screen_record_isvalid(context, r.data(), r.size(), 0xAA, 7));
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const qvtest::Logged &l) {
        return l.message.rfind("Unexpected record checksum (", 0) == 0;
    }));
}

} // namespace
