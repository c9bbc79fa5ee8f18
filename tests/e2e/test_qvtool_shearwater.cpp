// End-to-end runs of the real qvtool against the real qvsim serving the
// Shearwater families on a pseudo-terminal: the Predator's memory image
// and a Perdix's compressed dives against the golden files, the fingerprint
// cache, the older Petrel log format, an injected fault, and the clock; and
// a download over Bluetooth Low Energy through the fake Bluetooth daemon.
//
// The built-in logbook is qvsim::shearwater::builtin_logbook(): four dives,
// delivered newest first.
#include "e2e_download.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::ProcessResult;
using qvtest::TempDir;
using qvtest::without_fingerprints;

// A Shearwater on the pseudo-terminal, qvtool told the serial transport.
qvtest::ServedModel on_serial(const char *model)
{
    qvtest::ServedModel device(model);
    device.tool_transport("serial");
    return device;
}

struct GoldenCase {
    const char *name;
    const char *model;
    const char *golden;
};

class QvtoolShearwater : public ::testing::TestWithParam<GoldenCase> {};

// The download against the golden file, then again with the cache: the
// newest dive's fingerprint leaves nothing new.
TEST_P(QvtoolShearwater, DownloadMatchesGoldenAndCacheStopsTheNext)
{
    const GoldenCase &c = GetParam();
    qvtest::ServedModel device(c.model);
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new({c.golden, {"serial=313210061 (0x12ab34cd)"}, 4});
    device.expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(Models, QvtoolShearwater,
                         ::testing::Values(GoldenCase{"Predator", "Shearwater Predator", "shearwater_predator.xml"},
                                           GoldenCase{"Perdix", "Shearwater Perdix", "shearwater_perdix.xml"}),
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
        qvtest::ServedModel device = on_serial(model);
        ASSERT_TRUE(device.serve());
        TempDir dir;
        ProcessResult result = device.download(dir.file("dives.xml"));
        expect_exit(result, 0);
        const std::string xml = without_fingerprints(file_text(dir.file("dives.xml")));
        if (std::string(model) == "Shearwater Perdix 3") {
            EXPECT_EQ(xml, reference);
        } else {
            EXPECT_EQ(count_of(xml, "<dive>"), 4u);
            EXPECT_EQ(datetimes(xml), datetimes(reference));
            EXPECT_EQ(count_of(xml, "<divetime>31:00</divetime>"), 1u);
        }
        device.stop();
    }
}

TEST(QvtoolShearwaterFaults, ShortBlockFailsTheDownload)
{
    qvtest::ServedModel device("Shearwater Perdix");
    // The manifest page takes 7 blocks: the 8th is the newest dive's first.
    ASSERT_TRUE(device.serve({"short-block:block=8"}));
    TempDir dir;
    ProcessResult result = device.download(dir.file("dives.xml"));
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("ERROR: Decompression error (LRE phase)."), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("ERROR: Failed to download the dive."), std::string::npos) << result.err;
    device.stop();
}

TEST(QvtoolShearwaterClock, TimesyncOfPredatorAndTeric)
{
    for (const char *model : {"Shearwater Predator", "Shearwater Teric"}) {
        qvtest::ServedModel device = on_serial(model);
        ASSERT_TRUE(device.serve());
        device.expect_timesync();
        device.stop();
    }
    // A device that refuses the clock.
    qvtest::ServedModel device = on_serial("Shearwater Perdix");
    ASSERT_TRUE(device.serve({"nak:write=1"}));
    ProcessResult result = device.run("timesync");
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("Failed to write the dive computer local time."), std::string::npos) << result.err;
    device.stop();
}

TEST(QvtoolShearwaterBle, DownloadThroughTheFakeBluetoothDaemon)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    // The Perdix with its two-byte frame headers, the Perdix 3 without.
    for (const char *model : {"Shearwater Perdix", "Shearwater Perdix 3"}) {
        qvtest::ServedModel device(model, "ble", bus.options());
        ASSERT_TRUE(device.serve());
        device.expect_golden_download({.file = "shearwater_perdix.xml", .fingerprints = false});
        device.stop();
    }
}

} // namespace
