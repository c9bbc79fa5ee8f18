// End-to-end runs of the real qvtool against simulated Heinrichs Weikamp
// computers on a pseudo-terminal: a download from qvsim compared with the
// golden XML (and the fingerprint cache that makes the next download
// empty), the same for an OSTC 4's dives in its own format (the firmware's
// records among them), a download right after a killed one, the OSTC 4
// firmware's records parsed, a device fault reported by qvtool, firmware
// updates of an OSTC 3 (a good file, and a flash that does not read back
// what was written, which must stop before the new firmware is activated),
// and the classic OSTC's download and firmware update through its
// bootloader.
#include "e2e_download.h"

#include "sim/hw/hw_ostc.h"
#include "sim/hw/hw_ostc3.h"
#include "sim/hw/hw_ostc_dives.h"
#include "sim/hw/hw_ostc_firmware.h"
#include "sim/core/pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using qvtest::ProcessResult;
using qvtest::TempDir;
using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::golden;
using qvtest::Qvsim;
using qvtest::qvtool;

const char MODEL[] = "Heinrichs Weikamp OSTC 3";

TEST(QvtoolHw, DownloadMatchesTheGoldenFileAndFillsTheCache)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL}));
    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);

    ProcessResult result = qvtool({"-d", MODEL, "download", "-c", cache, "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err.substr(0, 4000);
    EXPECT_NE(result.err.find("Event: model=10 (0x0000000a), firmware=773 (0x00000305), serial=12345 (0x00003039)"),
              std::string::npos);
    EXPECT_EQ(count_of(result.err, "Dive: number="), 4u);
    EXPECT_TRUE(qvtest::read_file(dir.file("dives.xml")) == golden("hw_ostc3.xml"));

    // The newest dive's fingerprint went to the cache: nothing is new now.
    const std::vector<uint8_t> newest = qvsim::hw::encode(qvsim::hw::builtin_logbook().back());
    const std::vector<uint8_t> fp = qvsim::hw::fingerprint(newest);
    EXPECT_EQ(qvtest::read_file(cache + "/ostc3-00003039.bin"), std::string(fp.begin(), fp.end()));
    result = qvtool({"-d", MODEL, "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(count_of(result.err, "Dive: number="), 0u);
    EXPECT_EQ(qvtest::read_file(dir.file("none.xml")), "<device>\n</device>\n");

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolHw, Ostc4DownloadMatchesTheGoldenFile)
{
    const char ostc4[] = "Heinrichs Weikamp OSTC 4";
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", ostc4}));
    ProcessResult result = qvtool({"-d", ostc4, "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err.substr(0, 4000);
    // Firmware 1.6.2 in the OSTC 4's packed numbering.
    EXPECT_NE(result.err.find("Event: model=67 (0x00000043), firmware=2436 (0x00000984), serial=12345 (0x00003039)"),
              std::string::npos);
    // Six dives in the last slots, one slot empty among them; the oldest
    // lost its samples and comes as its header alone, with its summary.
    EXPECT_EQ(count_of(result.err, "Dive: number="), 6u);
    EXPECT_EQ(count_of(result.err, "WARNING: Empty logbook entries skipped: 250."), 1u);
    EXPECT_EQ(count_of(result.err, "Invalid profile"), 1u) << result.err.substr(0, 4000);
    EXPECT_EQ(count_of(result.err, "WARNING: Invalid profile end marker detected!"), 1u);
    EXPECT_NE(result.err.find("Dive: number=6, size=256,"), std::string::npos);
    EXPECT_TRUE(qvtest::read_file(dir.file("dives.xml")) == golden("hw_ostc4.xml"));

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolHw, DownloadOverBluetoothLowEnergy)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    qvtest::ServedModel device(MODEL, "ble", bus.options());
    ASSERT_TRUE(device.serve());
    device.expect_golden_download({"hw_ostc3.xml"});

    // The clock and a firmware-free extra: the exit command closes cleanly.
    expect_exit(device.run("timesync"), 0);
    device.expect_clean_stop();
}

TEST(QvtoolHw, DeviceFaultFailsTheDownload)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "-f", "header-mismatch:dive=2"}));
    ProcessResult result = qvtool({"-d", MODEL, "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("Unexpected profile header."), std::string::npos) << result.err.substr(0, 4000);
    EXPECT_EQ(count_of(result.err, "Dive: number="), 1u);
}

// A download killed in the middle of a dive sends no exit command and
// leaves the device in download mode, where it answers 0xBB with the ready
// byte alone; a download started at once goes on from there and fetches
// every dive.
TEST(QvtoolHw, DownloadRightAfterAKilledOneSucceeds)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "-f", "stall:dive=2"}));

    qvtest::Process killed;
    ASSERT_TRUE(killed.start(QV_TEST_QVTOOL, {"-d", MODEL, "download", "-o", dir.file("killed.xml"), sim.path()}))
        << killed.error();
    // The first dive is in; the request for the second went out when the
    // progress counts its index byte (the device stops halfway through
    // the answer).
    bool first = false;
    bool requested = false;
    while (!requested) {
        const std::optional<std::string> line = killed.read_line(qvtest::Stream::err, 30s);
        ASSERT_TRUE(line.has_value()) << killed.output(qvtest::Stream::err).substr(0, 4000);
        if (line->rfind("Dive: number=1,", 0) == 0)
            first = true;
        else if (first && line->rfind("Event: progress", 0) == 0)
            requested = true;
    }
    ASSERT_TRUE(killed.signal(SIGKILL));
    const ProcessResult ended = killed.wait(10s);
    EXPECT_EQ(ended.term_signal, SIGKILL);

    ProcessResult result = qvtool({"-d", MODEL, "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err.substr(0, 4000);
    EXPECT_EQ(count_of(result.err, "Dive: number="), 4u);
    EXPECT_TRUE(qvtest::file_text(dir.file("dives.xml")) == golden("hw_ostc3.xml"));

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// The OSTC 4/5 firmware's own records (tests/fixtures/ostc4) decode as the
// golden files hold them, field by field and sample by sample; the dive
// that is only its header (what a download keeps of a dive whose samples
// were overwritten) decodes its summary and has no samples.
TEST(QvtoolHw, ParsesTheOstc4FirmwaresOwnRecords)
{
    const struct {
        const char *file;
        const char *golden;
        size_t samples;
    } cases[] = {
        {"ostc4-headeronly.bin", "hw_ostc4_headeronly.xml", 0},
        {"ostc4-oc-gaschange.bin", "hw_ostc4_oc_gaschange.xml", 1698},
        {"ostc4-ccr-extinfo.bin", "hw_ostc4_ccr_extinfo.xml", 1398},
        {"ostc4-long.bin", "hw_ostc4_long.xml", 8248},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string out = dir.file(std::string(c.file) + ".xml");
        const std::string input = std::string(QV_TEST_SOURCE_DIR) + "/tests/fixtures/ostc4/" + c.file;
        ProcessResult result = qvtool({"-d", "Heinrichs Weikamp OSTC 4", "parse", "-o", out, input});
        expect_exit(result, 0);
        EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err.substr(0, 4000);
        const std::string xml = qvtest::file_text(out);
        EXPECT_EQ(count_of(xml, "<sample>"), c.samples);
        EXPECT_EQ(count_of(xml, "<divetime>"), 1u);
        EXPECT_TRUE(xml == golden(c.golden));
    }
}

// An OSTC 3 served in this process, so that its flash can be inspected.
class ServedOstc3 {
public:
    ServedOstc3() : device_(qvsim::HwOstc3::Identity{}, {}), server_(device_) {}
    ~ServedOstc3() { server_.stop(); }
    ::testing::AssertionResult start()
    {
        std::string error;
        if (!server_.start(&error))
            return ::testing::AssertionFailure() << error;
        return ::testing::AssertionSuccess();
    }
    const std::string &path() const { return server_.path(); }
    qvsim::HwOstc3 &device() { return device_; } // only after stop()
    void stop() { server_.stop(); }

private:
    qvsim::HwOstc3 device_;
    qvsim::PtyServer server_;
};

const std::array<uint8_t, 16> iv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

std::string write_firmware(const TempDir &dir, const std::vector<uint8_t> &image)
{
    const std::string path = dir.file("firmware.hex");
    std::ofstream(path, std::ios::binary) << qvsim::hw::ostc3_firmware_file(image, false, iv);
    return path;
}

TEST(QvtoolHw, FirmwareUpdate)
{
    TempDir dir;
    const std::vector<uint8_t> image = qvsim::hw::firmware_image(qvsim::hw::OSTC3_IMAGE_SIZE, 11);
    const std::string file = write_firmware(dir, image);
    ServedOstc3 sim;
    ASSERT_TRUE(sim.start());

    ProcessResult result = qvtool({"-d", MODEL, "fwupdate", "-f", file, sim.path()});
    expect_exit(result, 0);
    EXPECT_NE(result.err.find("Updating the firmware.\n"), std::string::npos);
    EXPECT_NE(result.err.find("Event: progress 100.00% (63/63)"), std::string::npos) << result.err.substr(0, 4000);
    sim.stop();
    qvsim::HwOstc3 &device = sim.device();
    ASSERT_TRUE(device.activated().has_value());
    EXPECT_TRUE(device.activation_valid());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), device.flash().begin() + qvsim::HwOstc3::FIRMWARE_ADDRESS));
}

TEST(QvtoolHw, FirmwareUpdateStopsWhenTheFlashDoesNotVerify)
{
    TempDir dir;
    const std::string file = write_firmware(dir, qvsim::hw::firmware_image(qvsim::hw::OSTC3_IMAGE_SIZE, 12));
    ServedOstc3 sim;
    sim.device().inject({qvsim::HwOstc3::Fault::corrupt_flash, 0x30, 4});
    ASSERT_TRUE(sim.start());

    ProcessResult result = qvtool({"-d", MODEL, "fwupdate", "-f", file, sim.path()});
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("Failed verify."), std::string::npos) << result.err.substr(0, 4000);
    EXPECT_NE(result.err.find("Error updating the firmware."), std::string::npos);
    sim.stop();
    EXPECT_FALSE(sim.device().activated().has_value());
    EXPECT_EQ(sim.device().count(0x50), 0u);
    EXPECT_EQ(sim.device().display().back(), " Verify FAILED  ");
}

TEST(QvtoolHw, ClassicDownloadMatchesTheGoldenFile)
{
    qvtest::ServedModel device("Heinrichs Weikamp OSTC Mk2");
    ASSERT_TRUE(device.serve());
    const ProcessResult result = device.expect_golden_download(
        {.file = "hw_ostc.xml",
         .reports = {"Event: model=1 (0x00000001), firmware=368 (0x00000170), serial=1201 (0x000004b1)"},
         .clean = false});
    EXPECT_EQ(count_of(result.err, "Dive: number="), 2u);
}

TEST(QvtoolHw, ClassicFirmwareUpdate)
{
    TempDir dir;
    std::vector<uint8_t> image(1000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 3);
    const std::string file = dir.file("ostc.hex");
    std::ofstream(file, std::ios::binary) << qvsim::hw::ihex_file(image);

    qvsim::HwOstc device(qvsim::HwOstc::Identity{}, {});
    qvsim::PtyServer server(device);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ProcessResult result = qvtool({"-d", "Heinrichs Weikamp OSTC", "fwupdate", "-f", file, server.path()});
    expect_exit(result, 0);
    EXPECT_NE(result.err.find("Event: progress 0.00% (0/1533)"), std::string::npos) << result.err.substr(0, 4000);
    server.stop();
    // 16 blocks of the image and the relocated reset vector at the end.
    EXPECT_EQ(device.packets().size(), 17u);
    EXPECT_TRUE(std::equal(image.begin() + 4, image.end(), device.firmware().begin() + 4));
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 8, device.firmware().begin() + 98104));
}

} // namespace
