// End-to-end runs of the real qvtool against the real qvsim serving the
// McLean Extreme, on a pseudo-terminal and through the fake Bluetooth daemon: the download against the golden file
// on both, the fingerprint cache, an injected fault, and the clock.
#include "bus_environment.h"
#include "qvtool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::TempDir;

constexpr char MODEL[] = "McLean Extreme";

TEST(QvtoolMclean, SerialDownloadMatchesGoldenAndCacheStopsTheNext)
{
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL}));
    TempDir dir;
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);

    ProcessResult result = qvtool({"-d", MODEL, "download", "-c", cache, "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden("mclean_extreme.xml"));
    EXPECT_EQ(count_of(xml, "<dive>"), 4u);

    result = qvtool({"-d", MODEL, "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    result = qvtool({"-d", MODEL, "timesync", sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolMclean, BadChecksumFailsTheDownload)
{
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "-f", "checksum:n=2"}));
    TempDir dir;
    ProcessResult result = qvtool({"-d", MODEL, "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("ERROR: Unexpected packet checksum."), std::string::npos) << result.err;
    // The newest dive came before the fault and is kept.
    EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<dive>"), 1u);
    sim.stop();
}

class QvtoolMcleanBluetooth : public ::testing::TestWithParam<const char *> {};

TEST_P(QvtoolMcleanBluetooth, DownloadMatchesGolden)
{
    const std::string transport = GetParam();
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", transport}, bus.options()));
    TempDir dir;
    ProcessResult result =
        qvtool({"-d", MODEL, "download", "-t", transport, "-o", dir.file("dives.xml"), sim.path()}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_EQ(file_text(dir.file("dives.xml")), golden("mclean_extreme.xml"));
    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

INSTANTIATE_TEST_SUITE_P(Transports, QvtoolMcleanBluetooth, ::testing::Values("ble", "bluetooth"));

} // namespace
