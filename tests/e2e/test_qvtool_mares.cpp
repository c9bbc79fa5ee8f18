// End-to-end runs of the real qvtool download against the real qvsim
// serving the Mares Icon HD family: the Icon HD (flash ring) on a
// pseudo-terminal with the fingerprint cache and a retried answer, and the
// Genius (object dictionary) on a pseudo-terminal and over Bluetooth Low
// Energy through the fake Bluetooth daemon on a private bus; the Nemo, which
// sends its memory unasked, and the Puck on a pseudo-terminal.
//
// The built-in logbooks are qvsim::mares::iconhd_logbook() and
// qvsim::mares::genius_logbook(): three dives each, delivered newest first.
#include "bus_environment.h"
#include "qvtool_run.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::TempDir;

TEST(QvtoolMares, IconHDMatchesTheGoldenFileAndTheCacheStopsTheNextDownload)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Mares Icon HD", "-f", "trailer:n=2"}));

    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
    const std::string xml = dir.file("dives.xml");
    ProcessResult result = qvtool({"-d", "Mares Icon HD", "download", "-c", cache, "-o", xml, sim.where()});
    expect_exit(result, 0);
    // The spoiled answer was repeated.
    EXPECT_NE(result.err.find("Unexpected packet trailer byte (00)."), std::string::npos) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(serial=20140815 )"))) << result.err;
    EXPECT_EQ(file_text(xml), golden("mares_iconhd.xml"));

    const std::string again = dir.file("again.xml");
    result = qvtool({"-d", "Mares Icon HD", "download", "-c", cache, "-o", again, sim.where()});
    expect_exit(result, 0);
    EXPECT_EQ(file_text(again), "<device>\n</device>\n");

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolMares, GeniusOnTheCableMatchesTheGoldenFile)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Mares Genius"}));
    const std::string xml = dir.file("dives.xml");
    ProcessResult result = qvtool({"-d", "Mares Genius", "download", "-o", xml, sim.where()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_EQ(file_text(xml), golden("mares_genius.xml"));
    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolMares, GeniusOverBluetoothLowEnergyMatchesTheGoldenFile)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    const qvtest::ProcessOptions &environment = bus.options();

    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Mares Genius", "--transport", "ble"}, environment));

    TempDir dir;
    const std::string xml = dir.file("ble.xml");
    ProcessResult result =
        qvtool({"-d", "Mares Genius", "download", "-t", "ble", "-o", xml, sim.where()}, environment);
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(serial=417263 )"))) << result.err;
    EXPECT_EQ(file_text(xml), golden("mares_genius.xml"));

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolMares, NemoStreamsItsMemoryUnasked)
{
    TempDir dir;
    Qvsim sim;
    // The second copy of one packet is spoiled: the first one is used.
    ASSERT_TRUE(sim.start({"-d", "Mares Nemo", "-f", "second:n=7"}));
    const std::string xml = dir.file("dives.xml");
    ProcessResult result = qvtool({"-d", "Mares Nemo", "download", "-o", xml, sim.where()});
    expect_exit(result, 0);
    EXPECT_NE(result.err.find("Only the first packet has a correct checksum."), std::string::npos) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(serial=2718 )"))) << result.err;
    EXPECT_EQ(file_text(xml), golden("mares_nemo.xml"));
    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolMares, PuckMatchesTheGoldenFile)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Mares Puck", "-f", "checksum:n=3"}));
    const std::string xml = dir.file("dives.xml");
    ProcessResult result = qvtool({"-d", "Mares Puck", "download", "-o", xml, sim.where()});
    expect_exit(result, 0);
    EXPECT_NE(result.err.find("Unexpected answer checksum."), std::string::npos) << result.err;
    EXPECT_EQ(file_text(xml), golden("mares_puck.xml"));
    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

} // namespace
