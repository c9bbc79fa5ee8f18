// End-to-end runs of the real qvtool against the DiveSystem iDive / Ratio
// iX3M simulator: the download of each record layout against its golden
// file on a pseudo-terminal, over Bluetooth Low Energy and classic
// Bluetooth through the fake Bluetooth daemon, the fingerprint cache, a NAK
// answered by a retry, the clock, and the firmware update through the boot
// loader (progress, a frame sent again, and a corrupt file refused before
// any byte reaches the device).
#include "bus_environment.h"
#include "qvtool_run.h"

#include "sim/core/pty.h"
#include "sim/divesystem/divesystem_idive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::ProcessOptions;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::TempDir;

constexpr char IX3M2[] = "Ratio iX3M 2 GPS Pro";   // 64-byte records, BLE
constexpr char IX3M[] = "Ratio iX3M GPS Easy";     // 54-byte records, classic Bluetooth
constexpr char IDIVE[] = "DiveSystem iDive Tech";  // 42-byte records

// The older layouts carry no time zone: their times are the host's local time.
ProcessOptions utc()
{
    ProcessOptions options;
    options.environment = {"TZ=UTC"};
    return options;
}

TEST(QvtoolDivesystem, SerialDownloadMatchesGoldenCacheStopsTheNextAndClockIsSet)
{
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", IX3M2}));
    TempDir dir;
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);

    ProcessResult result = qvtool({"-d", IX3M2, "download", "-c", cache, "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Event: model=146 (0x00000092), firmware=40203005 (0x026572fd), serial=41234"),
              std::string::npos);
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden("divesystem_ix3m2.xml"));
    EXPECT_EQ(count_of(xml, "<dive>"), 3u);

    // Nothing new: the download still succeeds.
    result = qvtool({"-d", IX3M2, "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    result = qvtool({"-d", IX3M2, "timesync", sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolDivesystem, OlderLayoutsMatchTheirGoldenFilesAndANakIsRetried)
{
    TempDir dir;
    {
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", IDIVE}));
        ProcessResult result = qvtool({"-d", IDIVE, "download", "-o", dir.file("idive.xml"), sim.path()}, utc());
        expect_exit(result, 0);
        EXPECT_EQ(file_text(dir.file("idive.xml")), golden("divesystem_idive.xml"));
        sim.stop();
    }
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", IX3M, "-f", "busy:command=0x79,n=2"}));
    ProcessResult result = qvtool({"-d", IX3M, "download", "-o", dir.file("ix3m.xml"), sim.path()}, utc());
    expect_exit(result, 0);
    EXPECT_NE(result.err.find("Received NAK packet with error code 60."), std::string::npos) << result.err;
    EXPECT_EQ(file_text(dir.file("ix3m.xml")), golden("divesystem_ix3m.xml"));
    sim.stop();
}

TEST(QvtoolDivesystem, BadCrcTenTimesFailsKeepingTheNewestDive)
{
    std::vector<std::string> args = {"-d", IX3M2};
    for (int n = 2; n <= 11; ++n) {
        args.push_back("-f");
        args.push_back("crc:command=0x79,n=" + std::to_string(n));
    }
    Qvsim sim;
    ASSERT_TRUE(sim.start(args));
    TempDir dir;
    ProcessResult result = qvtool({"-d", IX3M2, "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("ERROR: Unexpected packet checksum."), std::string::npos) << result.err;
    EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<dive>"), 1u);
    sim.stop();
}

struct BluetoothCase {
    const char *transport;
    const char *model;
    const char *golden;
};

class QvtoolDivesystemBluetooth : public ::testing::TestWithParam<BluetoothCase> {};

TEST_P(QvtoolDivesystemBluetooth, DownloadMatchesGolden)
{
    const BluetoothCase &c = GetParam();
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", c.model, "--transport", c.transport}, bus.options()));
    TempDir dir;
    ProcessOptions options = bus.options();
    options.environment.push_back("TZ=UTC");
    ProcessResult result =
        qvtool({"-d", c.model, "download", "-t", c.transport, "-o", dir.file("dives.xml"), sim.path()}, options);
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_EQ(file_text(dir.file("dives.xml")), golden(c.golden));
    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

INSTANTIATE_TEST_SUITE_P(Transports, QvtoolDivesystemBluetooth,
                         ::testing::Values(BluetoothCase{"ble", IX3M2, "divesystem_ix3m2.xml"},
                                           BluetoothCase{"bluetooth", IX3M, "divesystem_ix3m.xml"}),
                         [](const auto &param_info) { return std::string(param_info.param.transport); });

// Firmware data of n frames (16-bit big-endian length, then the bytes) as
// the hexadecimal text of a firmware file.
std::vector<uint8_t> firmware_data(unsigned int n)
{
    std::vector<uint8_t> data;
    for (unsigned int f = 0; f < n; ++f) {
        const unsigned int len = 60 + f;
        data.push_back(static_cast<uint8_t>(len >> 8));
        data.push_back(static_cast<uint8_t>(len));
        for (unsigned int i = 0; i < len; ++i)
            data.push_back(static_cast<uint8_t>(f * 7 + i));
    }
    return data;
}

std::string write_hex(const TempDir &dir, const std::string &name, const std::vector<uint8_t> &data)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < data.size(); ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
        if (i % 32 == 31)
            text.push_back('\n');
    }
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(QvtoolDivesystem, FirmwareUpdateThroughTheBootLoader)
{
    TempDir dir;
    const std::vector<uint8_t> data = firmware_data(4);
    const std::string file = write_hex(dir, "firmware.hex", data);

    qvsim::DivesystemIdive device(0x92, 40203005, 41234, {});
    device.inject({qvsim::DivesystemIdive::Fault::boot_resend, qvsim::DivesystemIdive::BOOT_FRAME, 1});
    qvsim::PtyServer server(device);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ProcessResult result = qvtool({"-d", IX3M2, "fwupdate", "-f", file, server.path()});
    expect_exit(result, 0);
    const std::string total = std::to_string(data.size());
    EXPECT_NE(result.err.find("Event: progress 0.00% (0/" + total + ")"), std::string::npos)
        << result.err.substr(0, 4000);
    EXPECT_NE(result.err.find("Event: progress 100.00% (" + total + "/" + total + ")"), std::string::npos);
    server.stop();
    EXPECT_EQ(device.firmware(), data);
    EXPECT_EQ(device.frames_received(), 5u); // the second frame twice
}

TEST(QvtoolDivesystem, CorruptFirmwareFileIsRefusedBeforeAnyByteIsSent)
{
    TempDir dir;
    std::vector<uint8_t> data = firmware_data(3);
    data.resize(data.size() - 1); // the last frame runs past the end
    const std::string file = write_hex(dir, "short.hex", data);

    qvsim::DivesystemIdive device(0x92, 40203005, 41234, {});
    qvsim::PtyServer server(device);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ProcessResult result = qvtool({"-d", IX3M2, "fwupdate", "-f", file, server.path()});
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("Failed to read the firmware file."), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Error updating the firmware."), std::string::npos);
    server.stop();
    EXPECT_TRUE(device.received().empty());
    EXPECT_FALSE(device.in_bootloader());
}

} // namespace
