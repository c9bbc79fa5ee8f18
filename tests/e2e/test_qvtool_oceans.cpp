// End-to-end runs of the real qvtool against the real qvsim serving the
// Oceans S1 through the fake Bluetooth daemon: the download against the
// golden file, the fingerprint cache, the clock, a block that fails its CRC
// and a garbled sample line.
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

constexpr char MODEL[] = "Oceans S1";

TEST(QvtoolOceans, DownloadMatchesGoldenCacheStopsTheNextAndClockIsSet)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "ble"}, bus.options()));
    TempDir dir;
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);

    ProcessResult result =
        qvtool({"-d", MODEL, "download", "-c", cache, "-o", dir.file("dives.xml"), sim.path()}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden("oceans_s1.xml"));
    EXPECT_EQ(count_of(xml, "<dive>"), 3u);

    result = qvtool({"-d", MODEL, "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    result = qvtool({"-d", MODEL, "timesync", sim.path()}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolOceans, FaultsFailTheDownloadAndKeepTheDivesBefore)
{
    struct Case {
        const char *fault;
        const char *message;
        size_t kept;
    };
    const Case cases[] = {
        // The second dive's third block fails its CRC: acknowledged blocks
        // are never asked for again, the download stops.
        {"crc:n=2,block=3", "ERROR: Unexpected answer checksum (", 1},
        {"sequence:command=dllist", "ERROR: Unexpected packet header.", 0},
    };
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "ble", "-f", c.fault}, bus.options()));
        TempDir dir;
        const ProcessResult result =
            qvtool({"-d", MODEL, "download", "-o", dir.file("dives.xml"), sim.path()}, bus.options());
        expect_exit(result, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<dive>"), c.kept);
        sim.stop();
    }
}

TEST(QvtoolOceans, GarbledSampleLineIsReportedNotSilentlyDecoded)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "ble", "-f", "line"}, bus.options()));
    TempDir dir;
    const ProcessResult result =
        qvtool({"-d", MODEL, "download", "-o", dir.file("dives.xml"), sim.path()}, bus.options());
    // The first dive's first sample line reads "90;0,0": its parse fails.
    EXPECT_NE(result.err.find("ERROR: Failed to parse the line '90;0,0'."), std::string::npos) << result.err;
    EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<datetime>"), 2u);
    sim.stop();
}

TEST(QvtoolOceans, QvsimRefusesWhatTheS1CannotServe)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"-d", MODEL}, "is simulated over Bluetooth Low Energy only: serve it with --transport ble."},
        {{"-d", MODEL, "--transport", "ble", "-f", "crc:command=dlsend"}, "unknown command \"dlsend\""},
        {{"-d", MODEL, "--transport", "ble", "-f", "crc:block=0"}, "needs a number"},
        {{"-d", MODEL, "--transport", "ble", "-f", "crc:command=utc,command=dlget"}, "\"command\" given twice"},
    };
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    for (const Case &c : cases) {
        const ProcessResult result = qvtest::run_process(QV_TEST_QVSIM, c.args, bus.options());
        EXPECT_EQ(result.exit_code, 1) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

} // namespace
