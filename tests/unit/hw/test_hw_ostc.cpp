// The classic OSTC backend against its simulator on a memory stream: dump
// and dive extraction, the extra operations and their argument checks, the
// screenshot formats and the firmware update through the bootloader.
#include <libquivelmarine/buffer.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/device.h>
#include <libquivelmarine/hw_ostc.h>
#include <libquivelmarine/parser.h>

#include "backends/hw/hw_ostc.h"
#include "backends/hw/hw_ostc_parser.h"

#include "sim/hw/hw_ostc.h"
#include "sim/hw/hw_ostc_dives.h"
#include "sim/hw/hw_ostc_firmware.h"
#include "sim/core/sim.h"

#include "dive_download.h"
#include "log_capture.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using qvtest::collect;
using qvtest::Download;
using qvtest::Logged;
using Bytes = std::vector<uint8_t>;
using Sim = qvsim::HwOstc;
namespace hw = qvsim::hw;

std::vector<hw::Dive> classic_dives()
{
    const std::vector<hw::Dive> all = hw::builtin_logbook();
    return {all[0], all[3]};
}

std::vector<Bytes> classic_records()
{
    std::vector<Bytes> records;
    for (const hw::Dive &dive : classic_dives())
        records.push_back(hw::encode_classic(dive));
    return records;
}

class HwOstcTest : public qvtest::LoggedContextTest {
protected:
    void TearDown() override
    {
        qv_device_close(device);
        qv_iostream_close(stream);
        LoggedContextTest::TearDown();
    }

    void start(std::unique_ptr<Sim> simulator)
    {
        sim = std::move(simulator);
        ASSERT_EQ(qvsim_memstream_open(&stream, context, *sim, clock), QV_STATUS_SUCCESS);
        ASSERT_EQ(hw_ostc_device_open(&device, context, stream), QV_STATUS_SUCCESS);
        qv_device_set_events(device, QV_EVENT_PROGRESS | QV_EVENT_DEVINFO, on_event, this);
    }
    void start(const Sim::Identity &identity, const std::vector<Bytes> &dives)
    {
        start(std::make_unique<Sim>(identity, dives));
    }

    static void on_event(qv_device_t *, qv_event_type_t type, const void *data, void *userdata)
    {
        auto *self = static_cast<HwOstcTest *>(userdata);
        if (type == QV_EVENT_PROGRESS)
            self->progress.push_back(*static_cast<const qv_event_progress_t *>(data));
        if (type == QV_EVENT_DEVINFO)
            self->devinfo.push_back(*static_cast<const qv_event_devinfo_t *>(data));
    }

    qv_iostream_t *stream = nullptr;
    qv_device_t *device = nullptr;
    std::unique_ptr<Sim> sim;
    qvsim::Clock clock;
    std::vector<qv_event_progress_t> progress;
    std::vector<qv_event_devinfo_t> devinfo;
    qvtest::TempFiles files;
};

TEST_F(HwOstcTest, DumpAndImageSizeByFirmware)
{
    const struct {
        uint16_t firmware;
        size_t size;
        uint16_t serial;
        unsigned int model;
    } cases[] = {{346, 33034, 300, 0}, {347, 65802, 301, 1}, {368, 65802, 2049, 2}, {500, 65802, 7001, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.firmware);
        progress.clear();
        devinfo.clear();
        start({c.serial, c.firmware}, classic_records());
        qv_buffer_t *buffer = qv_buffer_new(0);
        ASSERT_EQ(qv_device_dump(device, buffer), QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_buffer_get_size(buffer), c.size);
        EXPECT_TRUE(std::equal(sim->image().begin(), sim->image().end(), qv_buffer_get_data(buffer)));
        qv_buffer_free(buffer);
        ASSERT_EQ(devinfo.size(), 1u);
        EXPECT_EQ(devinfo[0].firmware, c.firmware);
        EXPECT_EQ(devinfo[0].serial, c.serial);
        EXPECT_EQ(devinfo[0].model, c.model);
        EXPECT_EQ(progress.front().maximum, 65802u);
        EXPECT_EQ(progress.back().current, c.size);
        EXPECT_EQ(progress.back().maximum, c.size);
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
    }
}

TEST_F(HwOstcTest, DivesNewestFirstAndParsed)
{
    const std::vector<Bytes> records = classic_records();
    start(Sim::Identity{}, records);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 2u);
    EXPECT_EQ(download.dives[0], records[1]);
    EXPECT_EQ(download.dives[1], records[0]);
    EXPECT_EQ(download.fingerprints[0], Bytes(records[1].begin() + 3, records[1].begin() + 8));

    // The classic parser reads them back.
    const std::vector<hw::Dive> dives = classic_dives();
    for (size_t i = 0; i < 2; ++i) {
        const hw::Dive &dive = dives[1 - i];
        qv_parser_t *parser = nullptr;
        ASSERT_EQ(qv_parser_new(&parser, device, download.dives[i].data(), download.dives[i].size()),
                  QV_STATUS_SUCCESS);
        EXPECT_EQ(qv_parser_get_type(parser), QV_FAMILY_HW_OSTC);
        qv_datetime_t dt = {};
        ASSERT_EQ(qv_parser_get_datetime(parser, &dt), QV_STATUS_SUCCESS);
        EXPECT_EQ(dt.day, dive.day);
        EXPECT_EQ(dt.hour, dive.hour);
        EXPECT_EQ(dt.minute, dive.minute);
        unsigned int divetime = 0;
        ASSERT_EQ(qv_parser_get_field(parser, QV_FIELD_DIVETIME, 0, &divetime), QV_STATUS_SUCCESS);
        EXPECT_EQ(divetime, dive.samples.size() * dive.interval);
        unsigned int count = 0;
        ASSERT_EQ(qv_parser_samples_foreach(
                      parser,
                      [](qv_sample_type_t type, const qv_sample_value_t *, void *userdata) {
                          if (type == QV_SAMPLE_TIME)
                              ++*static_cast<unsigned int *>(userdata);
                      },
                      &count),
                  QV_STATUS_SUCCESS);
        EXPECT_EQ(count, dive.samples.size());
        qv_parser_destroy(parser);
    }

    // With the older dive's fingerprint only the newer one comes.
    download = {};
    const Bytes fp(records[0].begin() + 3, records[0].begin() + 8);
    ASSERT_EQ(qv_device_set_fingerprint(device, fp.data(), 5), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 1u);
    EXPECT_EQ(download.dives[0], records[1]);
    EXPECT_EQ(qv_device_set_fingerprint(device, fp.data(), 4), QV_STATUS_INVALIDARGS);
}

TEST_F(HwOstcTest, UnfinishedDiveIsSkipped)
{
    std::vector<Bytes> records = classic_records();
    // A dive being written: its start marker, no end marker.
    records.push_back({0xFA, 0xFA, 0x21, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    start(Sim::Identity{}, records);
    Download download;
    ASSERT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_SUCCESS);
    ASSERT_EQ(download.dives.size(), 2u);
    EXPECT_EQ(download.dives[0], records[1]);
}

TEST_F(HwOstcTest, WrongImageHeader)
{
    auto simulator = std::make_unique<Sim>(Sim::Identity{}, classic_records());
    simulator->inject({Sim::Fault::bad_header, 'a', 0});
    start(std::move(simulator));
    Download download;
    EXPECT_EQ(qv_device_foreach(device, collect, &download), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Unexpected answer header."));
}

TEST_F(HwOstcTest, SilentDevice)
{
    auto simulator = std::make_unique<Sim>(Sim::Identity{}, classic_records());
    simulator->inject({Sim::Fault::silence, 'a', 0});
    start(std::move(simulator));
    qv_buffer_t *buffer = qv_buffer_new(0);
    EXPECT_EQ(qv_device_dump(device, buffer), QV_STATUS_TIMEOUT);
    qv_buffer_free(buffer);
    EXPECT_TRUE(logged_message("Failed to receive the header."));
}

TEST_F(HwOstcTest, ExtraOperations)
{
    start(Sim::Identity{}, {});

    const qv_datetime_t now = {2024, 2, 29, 23, 59, 58, QV_TIMEZONE_NONE};
    ASSERT_EQ(qv_device_timesync(device, &now), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->clock(), (Bytes{23, 59, 58, 2, 29, 24}));

    unsigned char hash[18] = {};
    EXPECT_EQ(hw_ostc_device_md2hash(device, hash, 17), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message("Insufficient buffer space available."));
    ASSERT_EQ(hw_ostc_device_md2hash(device, hash, 18), QV_STATUS_SUCCESS);
    EXPECT_EQ(hash[0], 0x30);
    EXPECT_EQ(hash[17], 0x30 + 17);

    unsigned char bank[256] = {};
    EXPECT_EQ(hw_ostc_device_eeprom_read(device, 3, bank, 256), QV_STATUS_INVALIDARGS);
    EXPECT_TRUE(logged_message("Invalid eeprom bank specified."));
    EXPECT_EQ(hw_ostc_device_eeprom_read(device, 1, bank, 255), QV_STATUS_INVALIDARGS);
    ASSERT_EQ(hw_ostc_device_eeprom_read(device, 1, bank, 256), QV_STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(bank, bank + 256, sim->eeprom()[1].begin()));

    unsigned char data[256];
    for (unsigned int i = 0; i < 256; ++i)
        data[i] = static_cast<unsigned char>(255 - i);
    EXPECT_EQ(hw_ostc_device_eeprom_write(device, 2, data, 255), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(hw_ostc_device_eeprom_write(device, 3, data, 256), QV_STATUS_INVALIDARGS);
    ASSERT_EQ(hw_ostc_device_eeprom_write(device, 2, data, 256), QV_STATUS_SUCCESS);
    // The first four bytes stay; the others were sent and echoed one by one.
    EXPECT_EQ(sim->eeprom()[2][0], 32);
    EXPECT_EQ(sim->eeprom()[2][3], 35);
    EXPECT_TRUE(std::equal(data + 4, data + 256, sim->eeprom()[2].begin() + 4));
    EXPECT_EQ(sim->echoes(), 252u);

    ASSERT_EQ(hw_ostc_device_reset(device), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->resets(), 1u);
}

TEST_F(HwOstcTest, ExtraOperationsRefuseOtherDevices)
{
    unsigned char buffer[256] = {};
    EXPECT_EQ(hw_ostc_device_md2hash(nullptr, buffer, 18), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(hw_ostc_device_eeprom_read(nullptr, 0, buffer, 256), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(hw_ostc_device_eeprom_write(nullptr, 0, buffer, 256), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(hw_ostc_device_reset(nullptr), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(hw_ostc_device_screenshot(nullptr, nullptr, HW_OSTC_FORMAT_RAW), QV_STATUS_INVALIDARGS);
    EXPECT_EQ(hw_ostc_device_fwupdate(nullptr, "x.hex"), QV_STATUS_INVALIDARGS);
}

TEST_F(HwOstcTest, Screenshots)
{
    // White screen: 24-bit colour, every byte 0xFF.
    auto simulator = std::make_unique<Sim>(Sim::Identity{}, std::vector<Bytes>{});
    simulator->set_screen(std::vector<uint16_t>(320 * 240, 0xFFFF));
    start(std::move(simulator));
    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(hw_ostc_device_screenshot(device, buffer, HW_OSTC_FORMAT_RGB24), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_buffer_get_size(buffer), 230400u);
    const unsigned char *p = qv_buffer_get_data(buffer);
    EXPECT_TRUE(std::all_of(p, p + 230400, [](unsigned char b) { return b == 0xFF; }));
    EXPECT_EQ(progress.back().current, 76800u);
    EXPECT_EQ(hw_ostc_device_screenshot(device, buffer, static_cast<hw_ostc_format_t>(3)), QV_STATUS_INVALIDARGS);
    qv_buffer_free(buffer);
}

TEST_F(HwOstcTest, ScreenshotPixelOrderAndColours)
{
    // Pixels are sent column by column: stream index i is column i / 240,
    // row i % 240.
    std::vector<uint16_t> screen(320 * 240, 0x0000);
    screen[241] = 0xF800;  // column 1, row 1: red
    screen[240 * 319 + 239] = 0x07E0; // column 319, row 239: green
    screen[5] = 0x801F; // column 0, row 5
    auto simulator = std::make_unique<Sim>(Sim::Identity{}, std::vector<Bytes>{});
    simulator->set_screen(screen);
    start(std::move(simulator));

    qv_buffer_t *buffer = qv_buffer_new(0);
    ASSERT_EQ(hw_ostc_device_screenshot(device, buffer, HW_OSTC_FORMAT_RGB16), QV_STATUS_SUCCESS);
    ASSERT_EQ(qv_buffer_get_size(buffer), 153600u);
    const unsigned char *p = qv_buffer_get_data(buffer);
    auto at16 = [&](unsigned int x, unsigned int y) { return p[(x + 320 * y) * 2] << 8 | p[(x + 320 * y) * 2 + 1]; };
    EXPECT_EQ(at16(1, 1), 0xF800);
    EXPECT_EQ(at16(319, 239), 0x07E0);
    EXPECT_EQ(at16(0, 5), 0x801F);
    EXPECT_EQ(at16(5, 0), 0x0000);

    ASSERT_EQ(hw_ostc_device_screenshot(device, buffer, HW_OSTC_FORMAT_RGB24), QV_STATUS_SUCCESS);
    p = qv_buffer_get_data(buffer);
    const unsigned char *red = p + (1 + 320 * 1) * 3;
    EXPECT_EQ(Bytes(red, red + 3), (Bytes{255, 0, 0}));
    const unsigned char *mixed = p + (0 + 320 * 5) * 3;
    EXPECT_EQ(Bytes(mixed, mixed + 3), (Bytes{16 * 255 / 31, 0, 255})); // r5 = 16, b5 = 31

    ASSERT_EQ(hw_ostc_device_screenshot(device, buffer, HW_OSTC_FORMAT_RAW), QV_STATUS_SUCCESS);
    // Runs of black (at most 128), and coloured runs of three bytes.
    EXPECT_EQ(qv_buffer_get_data(buffer)[0], 4); // five black pixels first
    EXPECT_EQ(qv_buffer_get_data(buffer)[1], 0x80);
    qv_buffer_free(buffer);
}

TEST_F(HwOstcTest, ScreenshotWithTooManyPixels)
{
    auto simulator = std::make_unique<Sim>(Sim::Identity{}, std::vector<Bytes>{});
    simulator->set_screen(std::vector<uint16_t>(320 * 240, 0xFFFF));
    simulator->inject({Sim::Fault::too_many_pixels, 'l', 0});
    start(std::move(simulator));
    qv_buffer_t *buffer = qv_buffer_new(0);
    EXPECT_EQ(hw_ostc_device_screenshot(device, buffer, HW_OSTC_FORMAT_RGB16), QV_STATUS_DATAFORMAT);
    EXPECT_TRUE(logged_message("Unexpected number of pixels received."));
    qv_buffer_free(buffer);
}

// ---------------------------------------------------------------------------
// Firmware update

TEST_F(HwOstcTest, FirmwareUpdateThroughTheBootloader)
{
    // 200 bytes at 0, 64 bytes at 0x1000, and a record beyond the image.
    Bytes low(200);
    for (size_t i = 0; i < low.size(); ++i)
        low[i] = static_cast<uint8_t>(i + 1);
    std::string text;
    for (size_t offset = 0; offset < low.size(); offset += 16) {
        const size_t n = std::min<size_t>(16, low.size() - offset);
        text += hw::ihex_record(0, static_cast<uint16_t>(offset), Bytes(low.begin() + offset, low.begin() + offset + n));
    }
    text += hw::ihex_record(0, 0x1000, Bytes(64, 0x77));
    text += hw::ihex_record(4, 0, {0x00, 0x02}); // 0x20000: beyond
    text += hw::ihex_record(0, 0x0000, Bytes(16, 0x99));
    text += hw::ihex_record(1, 0, {});
    const std::string path = files.add(text);

    start(Sim::Identity{}, {});
    ASSERT_EQ(hw_ostc_device_fwupdate(device, path.c_str()), QV_STATUS_SUCCESS);
    EXPECT_TRUE(logged_message("Ignoring out of range record (0x00020000,16)."));

    // Two failed attempts at 19200 baud, the third at 115200 works.
    EXPECT_EQ(sim->bootloader_attempts(), 3u);
    // Blocks 0-3 (200 bytes), 64 (0x1000) and the last one.
    EXPECT_EQ(sim->packets(), (std::vector<unsigned int>{0, 64, 128, 192, 0x1000, 98048}));
    const Bytes &fw = sim->firmware();
    EXPECT_EQ(Bytes(fw.begin(), fw.begin() + 4), (Bytes{0xA0, 0xEF, 0xBF, 0xF0}));
    EXPECT_EQ(Bytes(fw.begin() + 4, fw.begin() + 200), Bytes(low.begin() + 4, low.end()));
    EXPECT_EQ(Bytes(fw.begin() + 98104, fw.end()), Bytes(low.begin(), low.begin() + 8));
    EXPECT_TRUE(std::all_of(fw.begin() + 98048, fw.begin() + 98104, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(fw.begin() + 0x1000, fw.begin() + 0x1040, [](uint8_t b) { return b == 0x77; }));
    EXPECT_EQ(progress.back().current, 6u);
    EXPECT_EQ(progress.back().maximum, 1533u);
}

TEST_F(HwOstcTest, BootloaderAtThe19200BaudAndARefusedPacket)
{
    const std::string path = files.add(hw::ihex_file(Bytes(128, 0x42)));
    auto simulator = std::make_unique<Sim>(Sim::Identity{}, std::vector<Bytes>{});
    simulator->set_bootloader_baudrate(19200);
    simulator->inject({Sim::Fault::nak_packet, 0, 1});
    start(std::move(simulator));
    ASSERT_EQ(hw_ostc_device_fwupdate(device, path.c_str()), QV_STATUS_SUCCESS);
    EXPECT_EQ(sim->bootloader_attempts(), 1u);
    EXPECT_TRUE(logged_message("Unexpected response."));
    EXPECT_EQ(sim->packets(), (std::vector<unsigned int>{0, 64, 98048}));
}

TEST_F(HwOstcTest, BootloaderNeverAnswers)
{
    const std::string path = files.add(hw::ihex_file(Bytes(64, 0x42)));
    auto simulator = std::make_unique<Sim>(Sim::Identity{}, std::vector<Bytes>{});
    simulator->set_bootloader_baudrate(9600);
    start(std::move(simulator));
    EXPECT_EQ(hw_ostc_device_fwupdate(device, path.c_str()), QV_STATUS_TIMEOUT);
    EXPECT_TRUE(logged_message("Failed to setup the bootloader."));
    EXPECT_EQ(sim->bootloader_attempts(), 12u);
    EXPECT_TRUE(sim->packets().empty());
}

TEST_F(HwOstcTest, BadFirmwareFilesFailBeforeTheBootloader)
{
    const struct {
        std::string text;
        qv_status_t status;
        const char *message;
    } cases[] = {
        {hw::ihex_record(0, 0, Bytes(16, 1), 0x12) + hw::ihex_record(1, 0, {}), QV_STATUS_DATAFORMAT,
         "Unexpected checksum (0x12, 0xe0)."},
        {hw::ihex_record(4, 0, {0x00, 0x02}) + hw::ihex_record(0, 0, Bytes(16, 1)) + hw::ihex_record(1, 0, {}),
         QV_STATUS_DATAFORMAT, "No first data block."},
        {hw::ihex_record(0, 0, Bytes(16, 1)) + hw::ihex_record(3, 0, {0, 0, 0, 0}), QV_STATUS_DATAFORMAT,
         "Unexpected record type."},
        {":0010", QV_STATUS_IO, "Failed to read the record."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        logged.clear();
        start(Sim::Identity{}, {});
        EXPECT_EQ(hw_ostc_device_fwupdate(device, files.add(c.text).c_str()), c.status);
        EXPECT_TRUE(logged_message(c.message));
        EXPECT_TRUE(logged_message("Failed to read the firmware file."));
        EXPECT_EQ(sim->bootloader_attempts(), 0u);
        qv_device_close(device);
        device = nullptr;
        qv_iostream_close(stream);
        stream = nullptr;
    }
    start(Sim::Identity{}, {});
    EXPECT_EQ(hw_ostc_device_fwupdate(device, "/nonexistent/fw.hex"), QV_STATUS_IO);
    EXPECT_TRUE(logged_message("Failed to open the hex file."));
}

} // namespace
