// End-to-end runs of the real qvtool against the real qvsim serving the
// Reefnet Sensus, Sensus Pro and Sensus Ultra on a pseudo-terminal: the XML
// of a whole download against the golden files, the fingerprint cache that
// stops the next download, and injected protocol faults.
//
// The dives are dated from the clock pair of the download (the device clock
// and the host's time taken together), and the simulators' clocks follow
// the host's: a date can come out a second off. The comparison with the
// golden file allows that one second and nothing else.
#include "qvtool_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using qvtest::count_of;
using qvtest::golden;
using qvtest::ProcessOptions;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::TempDir;

ProcessOptions utc()
{
    ProcessOptions options;
    options.environment = {"TZ=UTC"};
    return options;
}

std::optional<std::time_t> seconds_of(const std::string &text)
{
    std::tm tm = {};
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return timegm(&tm);
}

// The XML equals the golden file, except that each date may be up to a
// second later or earlier.
void expect_golden(const std::string &xml, const std::string &name)
{
    const std::string expected = golden(name);
    const std::regex date("<datetime>([0-9: -]+) \\+00:00</datetime>");
    std::vector<std::string> got_dates, expected_dates;
    for (std::sregex_iterator it(xml.begin(), xml.end(), date), end; it != end; ++it)
        got_dates.push_back((*it)[1]);
    for (std::sregex_iterator it(expected.begin(), expected.end(), date), end; it != end; ++it)
        expected_dates.push_back((*it)[1]);
    ASSERT_EQ(got_dates.size(), expected_dates.size()) << xml;
    ASSERT_FALSE(expected_dates.empty());
    for (size_t i = 0; i < got_dates.size(); i++) {
        const auto got = seconds_of(got_dates[i]), want = seconds_of(expected_dates[i]);
        ASSERT_TRUE(got && want) << got_dates[i];
        EXPECT_LE(std::labs(static_cast<long>(*got - *want)), 1L) << got_dates[i] << " vs " << expected_dates[i];
    }
    EXPECT_EQ(std::regex_replace(xml, date, "<datetime/>"), std::regex_replace(expected, date, "<datetime/>"));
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
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", family.model}));
    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);

    const std::string xml = dir.file("all.xml");
    ProcessResult result = qvtool({"-d", family.model, "download", "-c", cache, "-o", xml, sim.path()}, utc());
    qvtest::expect_exit(result, 0, "first download");
    EXPECT_NE(result.err.find(family.devinfo), std::string::npos) << result.err;
    expect_golden(qvtest::file_text(xml), family.golden);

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

    result = qvtool({"-d", family.model, "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()}, utc());
    qvtest::expect_exit(result, 0, "second download");
    EXPECT_EQ(qvtest::file_text(dir.file("none.xml")), "<device>\n</device>\n");

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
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

TEST(QvtoolReefnetFaults, ADamagedTransferFailsThenTheNextOneWorks)
{
    struct Case {
        const char *model;
        const char *fault;
        const char *message;
    };
    const Case cases[] = {
        {"Reefnet Sensus", "checksum", "Unexpected answer checksum."},
        {"Reefnet Sensus Pro", "handshake", "Unexpected answer checksum."},
        {"Reefnet Sensus Ultra", "page-crc:page=2,n=3", "Unexpected answer checksum."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        TempDir dir;
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", c.model, "-f", c.fault}));
        ProcessResult result = qvtool({"-d", c.model, "download", "-o", dir.file("x.xml"), sim.path()}, utc());
        qvtest::expect_exit(result, 1, "damaged transfer");
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;

        result = qvtool({"-d", c.model, "download", "-o", dir.file("y.xml"), sim.path()}, utc());
        qvtest::expect_exit(result, 0, "next transfer");
        EXPECT_EQ(count_of(qvtest::file_text(dir.file("y.xml")), "<dive>"), 3u);
    }
}

TEST(QvtoolReefnetFaults, SensusUltraPagesAskedForAgainTwiceStillDownload)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Reefnet Sensus Ultra", "-f", "page-crc:page=1,n=2", "-f", "handshake-crc"}));
    ProcessResult result =
        qvtool({"-d", "Reefnet Sensus Ultra", "download", "-o", dir.file("x.xml"), sim.path()}, utc());
    qvtest::expect_exit(result, 0, "two resends");
    expect_golden(qvtest::file_text(dir.file("x.xml")), "reefnet_sensusultra.xml");
}

} // namespace
