// End-to-end runs of the real qvtool against the real qvsim serving the
// Cochran Commander family on a pseudo-terminal: the XML of whole downloads
// against the golden files, the fingerprint cache (loaded when the device
// information arrives, in time for the logbook search). The protocol
// faults run on the virtual clock in the unit tests.
#include "qvtool_run.h"

#include "sim/cochran/cochran_commander_dives.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace {

using qvtest::count_of;
using qvtest::golden;
using qvtest::ProcessOptions;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::TempDir;

// What qvsim reports as the serial number.
constexpr unsigned int SERIAL = 424242;

// The dives' dates are local times; they print as they are in UTC.
ProcessOptions utc()
{
    ProcessOptions options;
    options.environment = {"TZ=UTC"};
    return options;
}

std::string cache_file(const std::string &dir)
{
    char name[64];
    std::snprintf(name, sizeof(name), "/cochran-%08X.bin", SERIAL);
    return dir + name;
}

TEST(QvtoolCochran, CommanderDownloadMatchesTheGoldenFileAndTheCacheShortensTheNext)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Cochran Commander II"}));
    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);

    const std::string xml = dir.file("all.xml");
    ProcessResult result =
        qvtool({"-d", "Cochran Commander II", "download", "-c", cache, "-o", xml, sim.path()}, utc());
    qvtest::expect_exit(result, 0, "first download");
    EXPECT_NE(result.err.find("Event: model=2 (0x00000002), firmware=0 (0x00000000), serial=424242"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(qvtest::file_text(xml), golden("cochran_commander2.xml"));

    // The cache holds the newest dive's fingerprint: its six date bytes.
    const std::optional<std::string> cached = qvtest::read_file(cache_file(cache));
    ASSERT_TRUE(cached.has_value());
    const qvsim::cochran::Dive newest = qvsim::cochran::builtin_logbook(2).back();
    const std::string expected = {static_cast<char>(newest.minute), static_cast<char>(newest.second),
                                  static_cast<char>(newest.day),    static_cast<char>(newest.hour),
                                  static_cast<char>(newest.year % 100), static_cast<char>(newest.month)};
    EXPECT_EQ(*cached, expected);

    // The fingerprint loaded at the device information stops the search at
    // once: nothing new, and no profile read.
    result = qvtool({"-d", "Cochran Commander II", "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()},
                    utc());
    qvtest::expect_exit(result, 0, "second download");
    EXPECT_EQ(qvtest::file_text(dir.file("none.xml")), "<device>\n</device>\n");

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolCochran, EmcDownloadMatchesTheGoldenFile)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Cochran EMC-16"}));
    const std::string xml = dir.file("emc.xml");
    ProcessResult result = qvtool({"-d", "Cochran EMC-16", "download", "-o", xml, sim.path()}, utc());
    qvtest::expect_exit(result, 0, "download");
    EXPECT_EQ(qvtest::file_text(xml), golden("cochran_emc16.xml"));

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolCochran, CommanderTmDownloadMatchesTheGoldenFile)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Cochran Commander TM"}));
    const std::string xml = dir.file("tm.xml");
    ProcessResult result = qvtool({"-d", "Cochran Commander TM", "download", "-o", xml, sim.path()}, utc());
    qvtest::expect_exit(result, 0, "download");
    const std::string text = qvtest::file_text(xml);
    EXPECT_EQ(count_of(text, "<dive>"), 3u);
    EXPECT_EQ(text, golden("cochran_commander_tm.xml"));
}

} // namespace
