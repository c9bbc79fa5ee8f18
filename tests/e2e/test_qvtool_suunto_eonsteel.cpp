// End-to-end runs of the real qvtool against the real qvsim serving the
// Suunto EON Steel family over Bluetooth Low Energy through the fake
// Bluetooth daemon: the download against the golden file, the fingerprint
// cache, an injected fault, and the clock.
//
// The built-in logbook is qvsim::eonsteel::builtin_logbook(): three dives,
// delivered newest first.
#include "bus_environment.h"
#include "qvtool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::TempDir;

constexpr char MODEL[] = "Suunto EON Steel";

class QvtoolEonSteel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }

    qvtest::BusEnvironment bus;
};

TEST_F(QvtoolEonSteel, DownloadMatchesGoldenAndCacheStopsTheNext)
{
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "ble"}, bus.options()));
    TempDir dir;
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);

    ProcessResult result = qvtool(
        {"-d", MODEL, "download", "-t", "ble", "-c", cache, "-o", dir.file("dives.xml"), sim.path()}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("serial=1734012345"), std::string::npos) << result.err;
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden("suunto_eonsteel.xml"));
    EXPECT_EQ(count_of(xml, "<dive>"), 3u);

    // The newest dive's start time is the fingerprint: nothing is new.
    result = qvtool({"-d", MODEL, "download", "-t", "ble", "-c", cache, "-o", dir.file("none.xml"), sim.path()},
                    bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST_F(QvtoolEonSteel, BadChecksumFailsTheDownload)
{
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "ble", "-f", "crc:n=2"}, bus.options()));
    TempDir dir;
    ProcessResult result =
        qvtool({"-d", MODEL, "download", "-t", "ble", "-o", dir.file("dives.xml"), sim.path()}, bus.options());
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("ERROR: Invalid checksum (expected "), std::string::npos) << result.err;
    sim.stop();
}

TEST_F(QvtoolEonSteel, Timesync)
{
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "ble"}, bus.options()));
    ProcessResult result = qvtool({"-d", MODEL, "timesync", "-t", "ble", sim.path()}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    sim.stop();
}

TEST_F(QvtoolEonSteel, ServedOverBluetoothLowEnergyOnly)
{
    Qvsim sim;
    EXPECT_FALSE(sim.start({"-d", MODEL}));
}

} // namespace
