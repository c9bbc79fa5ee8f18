// End-to-end runs of the real qvtool against the real qvsim serving the
// Halcyon Symbios through the fake Bluetooth daemon: the scan finds it by
// its advertised name, the download matches the golden file, the
// fingerprint cache stops the next one, the clock is set, and faults of the
// block stream are recovered from or reported with the dives before them
// kept.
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

constexpr char HUD[] = "Halcyon Symbios HUD";
constexpr char HANDSET[] = "Halcyon Symbios Handset";

class QvtoolHalcyon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }

    qvtest::BusEnvironment bus;
};

TEST_F(QvtoolHalcyon, ScanDownloadCacheAndClock)
{
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", HUD, "--transport", "ble"}, bus.options()));

    // The model table's name rule knows the advertised name.
    ProcessResult result = qvtool({"-d", HUD, "scan", "-t", "ble"}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.out, sim.path() + "\tH0100020417\n");

    TempDir dir;
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);
    result = qvtool({"-d", HUD, "download", "-t", "ble", "-c", cache, "-o", dir.file("dives.xml"), sim.path()},
                    bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Event: model=1 (0x00000001), firmware=66562 (0x00010402), serial=20417"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(file_text(dir.file("dives.xml")), golden("halcyon_symbios.xml"));

    result = qvtool({"-d", HUD, "download", "-t", "ble", "-c", cache, "-o", dir.file("none.xml"), sim.path()},
                    bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    result = qvtool({"-d", HUD, "timesync", "-t", "ble", sim.path()}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST_F(QvtoolHalcyon, HandsetShowsItsOwnName)
{
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", HANDSET, "--transport", "ble", "-f", "crc:block=2"}, bus.options()));
    ProcessResult result = qvtool({"-d", HANDSET, "scan", "-t", "ble"}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.out, sim.path() + "\tH0700020417\n");

    // A damaged block is asked for again; the download is whole.
    TempDir dir;
    result = qvtool({"-d", HANDSET, "download", "-t", "ble", "-o", dir.file("dives.xml"), sim.path()},
                    bus.options());
    expect_exit(result, 0);
    EXPECT_NE(result.err.find("ERROR: Unexpected packet checksum"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Event: model=7 (0x00000007)"), std::string::npos) << result.err;
    EXPECT_EQ(file_text(dir.file("dives.xml")), golden("halcyon_symbios.xml"));
    sim.stop();
}

TEST_F(QvtoolHalcyon, BlockStreamFaultsKeepTheDivesBefore)
{
    struct Case {
        const char *fault;
        const char *message;
    };
    const Case cases[] = {
        {"crc:n=2,times=4", "ERROR: Reached the maximum number of retries."},
        {"lost-ack:n=2,block=2", "ERROR: Unexpected block sequence number (0002 0003)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", HUD, "--transport", "ble", "-f", c.fault}, bus.options()));
        TempDir dir;
        ProcessResult result =
            qvtool({"-d", HUD, "download", "-t", "ble", "-o", dir.file("dives.xml"), sim.path()}, bus.options());
        expect_exit(result, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // The newest dive came before the fault and is kept.
        EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<dive>"), 1u);
        sim.stop();
    }
}

} // namespace
