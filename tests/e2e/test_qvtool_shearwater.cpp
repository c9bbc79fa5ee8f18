// End-to-end runs of the real qvtool against the real qvsim serving the
// Shearwater families on a pseudo-terminal: the Predator's memory image
// and a Perdix's compressed dives against the golden files, the fingerprint
// cache, the older Petrel log format, an injected fault, and the clock; and
// a download over Bluetooth Low Energy through the fake Bluetooth daemon.
//
// The built-in logbook is qvsim::shearwater::builtin_logbook(): four dives,
// delivered newest first.
#include "bus_environment.h"
#include "qvtool_run.h"


#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qvtest::ProcessResult;
using qvtest::TempDir;
using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::without_fingerprints;

struct GoldenCase {
    const char *name;
    const char *model;
    const char *golden;
    std::vector<std::string> transport; // qvtool's transport option
};

class QvtoolShearwater : public ::testing::TestWithParam<GoldenCase> {};

// The download against the golden file, then again with the cache: the
// newest dive's fingerprint leaves nothing new.
TEST_P(QvtoolShearwater, DownloadMatchesGoldenAndCacheStopsTheNext)
{
    const GoldenCase &c = GetParam();
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", c.model}));
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);

    std::vector<std::string> args = {"-d", c.model, "download"};
    args.insert(args.end(), c.transport.begin(), c.transport.end());
    std::vector<std::string> first = args;
    first.insert(first.end(), {"-c", cache, "-o", dir.file("dives.xml"), sim.path()});
    ProcessResult result = qvtool(first);
    expect_exit(result, 0);
    EXPECT_NE(result.err.find("serial=313210061 (0x12ab34cd)"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden(c.golden));
    EXPECT_EQ(count_of(xml, "<dive>"), 4u);

    std::vector<std::string> second = args;
    second.insert(second.end(), {"-c", cache, "-o", dir.file("none.xml"), sim.path()});
    result = qvtool(second);
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("Dive: "), std::string::npos) << result.err;
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

INSTANTIATE_TEST_SUITE_P(Models, QvtoolShearwater,
                         ::testing::Values(GoldenCase{"Predator", "Shearwater Predator", "shearwater_predator.xml", {}},
                                           GoldenCase{"Perdix", "Shearwater Perdix", "shearwater_perdix.xml", {}}),
                         [](const ::testing::TestParamInfo<GoldenCase> &param_info) { return param_info.param.name; });

// The Perdix 3 speaks the protocol's second variant: the same dives as the
// Perdix golden file. The Petrel 2 keeps the older block format: the same
// dives, with the dive time in whole minutes.
TEST(QvtoolShearwaterFormats, SecondVariantAndOlderFormat)
{
    const std::string reference = without_fingerprints(golden("shearwater_perdix.xml"));
    auto datetimes = [](const std::string &xml) {
        std::string out;
        const std::regex line("<datetime>.*</datetime>\n");
        for (auto it = std::sregex_iterator(xml.begin(), xml.end(), line); it != std::sregex_iterator(); ++it)
            out += it->str();
        return out;
    };
    for (const char *model : {"Shearwater Perdix 3", "Shearwater Petrel 2"}) {
        SCOPED_TRACE(model);
        TempDir dir;
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", model}));
        ProcessResult result =
            qvtool({"-d", model, "download", "-t", "serial", "-o", dir.file("dives.xml"), sim.path()});
        expect_exit(result, 0);
        const std::string xml = without_fingerprints(file_text(dir.file("dives.xml")));
        if (std::string(model) == "Shearwater Perdix 3") {
            EXPECT_EQ(xml, reference);
        } else {
            EXPECT_EQ(count_of(xml, "<dive>"), 4u);
            EXPECT_EQ(datetimes(xml), datetimes(reference));
            EXPECT_EQ(count_of(xml, "<divetime>31:00</divetime>"), 1u);
        }
        sim.stop();
    }
}

TEST(QvtoolShearwaterFaults, ShortBlockFailsTheDownload)
{
    TempDir dir;
    Qvsim sim;
    // The manifest page takes 7 blocks: the 8th is the newest dive's first.
    ASSERT_TRUE(sim.start({"-d", "Shearwater Perdix", "-f", "short-block:block=8"}));
    ProcessResult result = qvtool({"-d", "Shearwater Perdix", "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("ERROR: Decompression error (LRE phase)."), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("ERROR: Failed to download the dive."), std::string::npos) << result.err;
    sim.stop();
}

TEST(QvtoolShearwaterClock, TimesyncOfPredatorAndTeric)
{
    for (const char *model : {"Shearwater Predator", "Shearwater Teric"}) {
        SCOPED_TRACE(model);
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", model}));
        ProcessResult result = qvtool({"-d", model, "timesync", "-t", "serial", sim.path()});
        expect_exit(result, 0);
        EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
        sim.stop();
    }
    // A device that refuses the clock.
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Shearwater Perdix", "-f", "nak:write=1"}));
    ProcessResult result = qvtool({"-d", "Shearwater Perdix", "timesync", "-t", "serial", sim.path()});
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("Failed to write the dive computer local time."), std::string::npos) << result.err;
    sim.stop();
}

TEST(QvtoolShearwaterBle, DownloadThroughTheFakeBluetoothDaemon)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    const qvtest::ProcessOptions &environment = bus.options();

    // The Perdix with its two-byte frame headers, the Perdix 3 without.
    for (const char *model : {"Shearwater Perdix", "Shearwater Perdix 3"}) {
        SCOPED_TRACE(model);
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", model, "--transport", "ble"}, environment));
        TempDir dir;
        const std::string xml = dir.file("ble.xml");
        ProcessResult result = qvtool({"-d", model, "download", "-t", "ble", "-o", xml, sim.path()}, environment);
        expect_exit(result, 0);
        EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
        EXPECT_EQ(without_fingerprints(file_text(xml)), without_fingerprints(golden("shearwater_perdix.xml")));
        sim.stop();
    }
}

} // namespace
