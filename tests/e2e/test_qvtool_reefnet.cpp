// End-to-end runs of the real qvtool against the real qvsim serving the
// Reefnet Sensus, Sensus Pro and Sensus Ultra on a pseudo-terminal: the XML
// of a whole download against the golden files, the fingerprint cache that
// stops the next download, and injected protocol faults.
//
// The dives are dated from the clock pair of the download (the device clock
// and the host's time taken together), and the simulators' clocks follow
// the host's: a date can come out a second off. The comparison with the
// golden file allows that one second and nothing else.
#include "e2e_download.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

namespace {

using qvtest::ProcessResult;
using qvtest::TempDir;

// A Sensus served on the pseudo-terminal; qvtool prints the dates in UTC.
qvtest::ServedModel sensus(const char *model)
{
    qvtest::ServedModel device(model);
    device.qvtool_in_utc();
    return device;
}

struct Family {
    const char *model;
    const char *golden;
    const char *cache; // the cache file's family name
    const char *devinfo;
};

class QvtoolReefnet : public ::testing::TestWithParam<Family> {};

TEST_P(QvtoolReefnet, DownloadMatchesTheGoldenFileAndTheCacheStopsTheNextOne)
{
    const Family family = GetParam();
    qvtest::ServedModel device = sensus(family.model);
    ASSERT_TRUE(device.serve());
    TempDir dir;
    const std::string cache = dir.file("cache");
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    const ProcessResult result = device.expect_golden_download(
        {.file = family.golden, .reports = {family.devinfo}, .clock_pair_dates = true}, cache);

    // The cache holds the newest dive's timestamp, the fingerprint of its
    // record.
    const std::regex serial("serial=([0-9]+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.err, match, serial));
    char name[64];
    std::snprintf(name, sizeof(name), "%s-%08X.bin", family.cache, static_cast<unsigned int>(std::stoul(match[1])));
    const std::optional<std::string> cached = qvtest::read_file(cache + "/" + name);
    ASSERT_TRUE(cached.has_value()) << name;
    EXPECT_EQ(*cached, std::string("\x1C\x32\xBE\x02", 4)); // 2025-06-16 15:05:00 on the device clock

    device.expect_nothing_new(cache);
    device.expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(
    Families, QvtoolReefnet,
    ::testing::Values(
        Family{"Reefnet Sensus", "reefnet_sensus.xml", "sensus",
               "Event: model=1 (0x00000001), firmware=3 (0x00000003), serial=2101"},
        Family{"Reefnet Sensus Pro", "reefnet_sensuspro.xml", "sensuspro",
               "Event: model=2 (0x00000002), firmware=20 (0x00000014), serial=3202"},
        Family{"Reefnet Sensus Ultra", "reefnet_sensusultra.xml", "sensusultra",
               "Event: model=3 (0x00000003), firmware=37 (0x00000025), serial=4303"}),
    [](const ::testing::TestParamInfo<Family> &param) { return std::string(param.param.cache); });

// A damaged transfer fails the download; the fault strikes once, and the
// next download brings the three dives.
TEST(QvtoolReefnetFaults, ADamagedTransferFailsThenTheNextOneWorks)
{
    struct Case {
        const char *model;
        qvtest::DownloadFault fault;
    };
    const Case cases[] = {
        {"Reefnet Sensus", {.faults = {"checksum"}, .message = "Unexpected answer checksum.", .next_dives = 3}},
        {"Reefnet Sensus Pro", {.faults = {"handshake"}, .message = "Unexpected answer checksum.", .next_dives = 3}},
        {"Reefnet Sensus Ultra",
         {.faults = {"page-crc:page=2,n=3"}, .message = "Unexpected answer checksum.", .next_dives = 3}},
    };
    for (const Case &c : cases)
        sensus(c.model).expect_fault(c.fault);
}

TEST(QvtoolReefnetFaults, SensusUltraPagesAskedForAgainTwiceStillDownload)
{
    qvtest::ServedModel device = sensus("Reefnet Sensus Ultra");
    ASSERT_TRUE(device.serve({"page-crc:page=1,n=2", "handshake-crc"}));
    device.expect_golden_download({.file = "reefnet_sensusultra.xml", .clean = false, .clock_pair_dates = true});
}

} // namespace
