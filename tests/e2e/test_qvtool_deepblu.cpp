// End-to-end runs of the real qvtool against the real qvsim serving the
// Deepblu Cosmiq+ through the fake Bluetooth daemon (20-byte notifications,
// so that most answer lines arrive split): the download against the golden
// file, the fingerprint cache, the clock, and injected faults that fail the
// download while keeping the dives that came before.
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

constexpr char MODEL[] = "Deepblu Cosmiq+";

class QvtoolDeepblu : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }

    qvtest::BusEnvironment bus;
};

TEST_F(QvtoolDeepblu, DownloadMatchesGoldenCacheStopsTheNextAndClockIsSet)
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
    EXPECT_NE(result.err.find("Event: model=0 (0x00000000), firmware=7 (0x00000007), serial=96432444 (0x05bf713c)"),
              std::string::npos)
        << result.err;
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden("deepblu_cosmiq.xml"));
    EXPECT_EQ(count_of(xml, "<dive>"), 3u);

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

TEST_F(QvtoolDeepblu, FaultsFailTheDownloadAndKeepEarlierDives)
{
    struct Case {
        const char *fault;
        const char *message;
        size_t dives;
    };
    const Case cases[] = {
        // The second piece of the second dive's profile.
        {"checksum:n=2,line=3", "ERROR: Unexpected packet checksum (01).", 1},
        // The first piece of the newest header.
        {"malformed:command=0x41,line=2", "ERROR: Unexpected packet data.", 0},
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

// qvsim serves the Cosmiq+ over Bluetooth LE only, and says so; a fault
// line of 0 is refused.
TEST_F(QvtoolDeepblu, QvsimRefusesWhatItCannotServe)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"-d", MODEL}, "is simulated over Bluetooth Low Energy only: serve it with --transport ble."},
        {{"-d", MODEL, "--transport", "ble", "-f", "checksum:line=0"}, "\"line=0\" needs a number"},
        {{"-d", MODEL, "--transport", "ble", "-f", "garbled"}, "garbled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const ProcessResult result = qvtest::run_process(QV_TEST_QVSIM, c.args, bus.options());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

} // namespace
