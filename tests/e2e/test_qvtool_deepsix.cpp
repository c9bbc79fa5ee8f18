// End-to-end runs of the real qvtool against the real qvsim serving the
// Deep Six Excursion through the fake Bluetooth daemon: the download of both
// record formats against the golden file, the fingerprint cache, the clock,
// and injected faults that fail the download while keeping the dives that
// came before.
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

constexpr char MODEL[] = "Deep Six Excursion";

class QvtoolDeepsix : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }

    qvtest::BusEnvironment bus;
};

TEST_F(QvtoolDeepsix, DownloadMatchesGoldenCacheStopsTheNextAndClockIsSet)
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
    EXPECT_NE(result.err.find("Event: model=0 (0x00000000), firmware=13890 (0x00003642), serial=204871530"),
              std::string::npos)
        << result.err;
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden("deepsix_excursion.xml"));
    EXPECT_EQ(count_of(xml, "<dive>"), 4u);

    result = qvtool(
        {"-d", MODEL, "download", "-t", "ble", "-c", cache, "-o", dir.file("none.xml"), sim.path()}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    result = qvtool({"-d", MODEL, "timesync", "-t", "ble", sim.path()}, bus.options());
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// The relabelled twins advertise their own names and download the same way.
TEST_F(QvtoolDeepsix, TwinsDownloadUnderTheirOwnNames)
{
    for (const char *model : {"Crest CR-4", "Scorpena Alpha"}) {
        SCOPED_TRACE(model);
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", model, "--transport", "ble"}, bus.options()));
        TempDir dir;
        const ProcessResult result =
            qvtool({"-d", model, "download", "-t", "ble", "-o", dir.file("dives.xml"), sim.path()}, bus.options());
        expect_exit(result, 0);
        EXPECT_EQ(file_text(dir.file("dives.xml")), golden("deepsix_excursion.xml"));
        sim.stop();
    }
}

TEST_F(QvtoolDeepsix, FaultsFailTheDownloadAndKeepEarlierDives)
{
    struct Case {
        const char *fault;
        const char *message;
        size_t dives;
    };
    const Case cases[] = {
        // The second header request (the second newest dive).
        {"checksum:sub=0x02,n=2", "ERROR: Unexpected packet checksum", 1},
        // The first profile piece of the newest dive.
        {"wrong-header", "ERROR: Unexpected packet header.", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "ble", "-f", c.fault}, bus.options()));
        TempDir dir;
        const ProcessResult result =
            qvtool({"-d", MODEL, "download", "-t", "ble", "-o", dir.file("dives.xml"), sim.path()}, bus.options());
        expect_exit(result, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<dive>"), c.dives);
        sim.stop();
    }
}

} // namespace
