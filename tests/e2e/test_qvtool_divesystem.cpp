// End-to-end runs of the real qvtool against the DiveSystem iDive / Ratio
// iX3M simulator: the download of each record layout against its golden
// file on a pseudo-terminal, over Bluetooth Low Energy and classic
// Bluetooth through the fake Bluetooth daemon, the fingerprint cache, a NAK
// answered by a retry, the clock, and the firmware update through the boot
// loader (progress, a frame sent again, and a corrupt file refused before
// any byte reaches the device).
#include "e2e_download.h"

#include "sim/core/pty.h"
#include "sim/divesystem/divesystem_idive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qvtest::expect_exit;
using qvtest::ProcessResult;
using qvtest::qvtool;
using qvtest::TempDir;

constexpr char IX3M2[] = "Ratio iX3M 2 GPS Pro";   // 64-byte records, BLE
constexpr char IX3M[] = "Ratio iX3M GPS Easy";     // 54-byte records, classic Bluetooth
constexpr char IDIVE[] = "DiveSystem iDive Tech";  // 42-byte records

TEST(QvtoolDivesystem, SerialDownloadMatchesGoldenCacheStopsTheNextAndClockIsSet)
{
    qvtest::ServedModel device(IX3M2);
    ASSERT_TRUE(device.serve());
    // Nothing new on the second download: it still succeeds.
    device.expect_golden_then_nothing_new(
        {"divesystem_ix3m2.xml", {"Event: model=146 (0x00000092), firmware=40203005 (0x026572fd), serial=41234"}, 3});
    device.expect_timesync();
    device.expect_clean_stop();
}

// The older layouts carry no time zone: their times are the host's local
// time, which qvtool is given as UTC.
TEST(QvtoolDivesystem, OlderLayoutsMatchTheirGoldenFilesAndANakIsRetried)
{
    {
        qvtest::ServedModel device(IDIVE);
        device.qvtool_in_utc();
        ASSERT_TRUE(device.serve());
        device.expect_golden_download({"divesystem_idive.xml"});
        device.stop();
    }
    qvtest::ServedModel device(IX3M);
    device.qvtool_in_utc();
    ASSERT_TRUE(device.serve({"busy:command=0x79,n=2"}));
    device.expect_golden_download(
        {.file = "divesystem_ix3m.xml", .reports = {"Received NAK packet with error code 60."}, .clean = false});
    device.stop();
}

TEST(QvtoolDivesystem, BadCrcTenTimesFailsKeepingTheNewestDive)
{
    qvtest::DownloadFault fault{{}, "ERROR: Unexpected packet checksum.", 1};
    for (int n = 2; n <= 11; ++n)
        fault.faults.push_back("crc:command=0x79,n=" + std::to_string(n));
    qvtest::ServedModel(IX3M2).expect_fault(fault);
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
    qvtest::ServedModel device(c.model, c.transport, bus.options());
    device.qvtool_in_utc();
    ASSERT_TRUE(device.serve());
    device.expect_golden_download({c.golden});
    device.expect_clean_stop();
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
