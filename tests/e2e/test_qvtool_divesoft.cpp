// End-to-end runs of the real qvtool against the real qvsim serving the
// Divesoft Freedom and Liberty over Bluetooth Low Energy through the fake
// Bluetooth daemon: the downloads of both log versions against their golden
// files, the fingerprint cache, and injected faults.
//
// The built-in logbooks are qvsim::divesoft::builtin_logbook(2) (Freedom,
// three dives) and builtin_logbook(1) (Liberty, two dives), delivered
// newest first.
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

class QvtoolDivesoft : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }

    qvtest::BusEnvironment bus;
};

TEST_F(QvtoolDivesoft, FreedomDownloadMatchesGoldenAndCacheStopsTheNext)
{
    constexpr char MODEL[] = "Divesoft Freedom";
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "ble"}, bus.options()));
    TempDir dir;
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);

    ProcessResult result = qvtool(
        {"-d", MODEL, "download", "-t", "ble", "-c", cache, "-o", dir.file("dives.xml"), sim.path()}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden("divesoft_freedom.xml"));
    EXPECT_EQ(count_of(xml, "<dive>"), 3u);

    // The newest dive's fingerprint is cached: nothing is new, and that is
    // no failure.
    result = qvtool({"-d", MODEL, "download", "-t", "ble", "-c", cache, "-o", dir.file("none.xml"), sim.path()},
                    bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST_F(QvtoolDivesoft, LibertyDownloadMatchesGolden)
{
    constexpr char MODEL[] = "Divesoft Liberty";
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "ble"}, bus.options()));
    TempDir dir;
    ProcessResult result =
        qvtool({"-d", MODEL, "download", "-t", "ble", "-o", dir.file("dives.xml"), sim.path()}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_EQ(file_text(dir.file("dives.xml")), golden("divesoft_liberty.xml"));
    sim.stop();
}

TEST_F(QvtoolDivesoft, FaultsFailTheDownloadWithTheirMessage)
{
    struct Case {
        const char *fault;
        const char *message;
        int dives; // delivered before the failure
    };
    const Case cases[] = {
        {"crc:n=2", "ERROR: Unexpected packet checksum (", 1},
        {"order", "ERROR: Unexpected packet sequence number (", 0},
        {"flags:type=66", "ERROR: Unexpected packet flags (128).", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", "Divesoft Freedom", "--transport", "ble", "-f", c.fault}, bus.options()));
        TempDir dir;
        ProcessResult result = qvtool(
            {"-d", "Divesoft Freedom", "download", "-t", "ble", "-o", dir.file("dives.xml"), sim.path()},
            bus.options());
        expect_exit(result, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // What was downloaded before the failure is kept.
        EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<dive>"), static_cast<size_t>(c.dives));
        sim.stop();
    }
}

TEST_F(QvtoolDivesoft, ServedOverBluetoothLowEnergyOnly)
{
    Qvsim sim;
    EXPECT_FALSE(sim.start({"-d", "Divesoft Freedom"}));
}

} // namespace
