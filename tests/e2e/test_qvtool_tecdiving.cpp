// End-to-end runs of the real qvtool against the real qvsim serving the
// Tecdiving DiveComputer.eu on a pseudo-terminal and over the fake
// Bluetooth daemon's serial port profile: the download against the golden
// file, the fingerprint cache, and injected faults.
//
// The built-in logbook is qvsim::divecomputereu::builtin_logbook(): three
// dives, delivered newest first.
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

constexpr char MODEL[] = "Tecdiving DiveComputer.eu";

TEST(QvtoolTecdiving, SerialDownloadMatchesGoldenAndCacheStopsTheNext)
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
    EXPECT_EQ(xml, golden("tecdiving_divecomputereu.xml"));
    EXPECT_EQ(count_of(xml, "<dive>"), 3u);

    result = qvtool({"-d", MODEL, "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolTecdiving, BadCrcFailsTheDownloadAndKeepsWhatCameBefore)
{
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "-f", "crc:n=2"}));
    TempDir dir;
    ProcessResult result = qvtool({"-d", MODEL, "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("ERROR: Unexpected packet checksum."), std::string::npos) << result.err;
    // The newest dive came before the fault and is kept.
    EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<dive>"), 1u);
    sim.stop();
}

TEST(QvtoolTecdiving, BluetoothSerialPortDownloadMatchesGolden)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "bluetooth"}, bus.options()));
    TempDir dir;
    ProcessResult result = qvtool({"-d", MODEL, "download", "-t", "bluetooth", "-o", dir.file("dives.xml"), sim.path()},
                                  bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_EQ(file_text(dir.file("dives.xml")), golden("tecdiving_divecomputereu.xml"));
    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

} // namespace
