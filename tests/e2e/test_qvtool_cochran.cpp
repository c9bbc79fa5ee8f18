// End-to-end runs of the real qvtool against the real qvsim serving the
// Cochran Commander family on a pseudo-terminal: the XML of whole downloads
// against the golden files, the fingerprint cache (loaded when the device
// information arrives, in time for the logbook search). The protocol
// faults run on the virtual clock in the unit tests.
#include "e2e_download.h"

#include "sim/cochran/cochran_commander_dives.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using qvtest::TempDir;

// What qvsim reports as the serial number.
constexpr unsigned int SERIAL = 424242;

std::string cache_file(const std::string &dir)
{
    char name[64];
    std::snprintf(name, sizeof(name), "/cochran-%08X.bin", SERIAL);
    return dir + name;
}

// A Cochran served on the pseudo-terminal. The dives' dates are local
// times; qvtool prints them as they are, in UTC.
qvtest::ServedModel cochran(const char *model)
{
    qvtest::ServedModel device(model);
    device.qvtool_in_utc();
    return device;
}

TEST(QvtoolCochran, CommanderDownloadMatchesTheGoldenFileAndTheCacheShortensTheNext)
{
    qvtest::ServedModel device = cochran("Cochran Commander II");
    ASSERT_TRUE(device.serve());
    TempDir dir;
    const std::string cache = dir.file("cache");
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    device.expect_golden_download(
        {"cochran_commander2.xml", {"Event: model=2 (0x00000002), firmware=0 (0x00000000), serial=424242"}}, cache);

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
    device.expect_nothing_new(cache);
    device.expect_clean_stop();
}

TEST(QvtoolCochran, EmcDownloadMatchesTheGoldenFile)
{
    qvtest::ServedModel device = cochran("Cochran EMC-16");
    ASSERT_TRUE(device.serve());
    device.expect_golden_download({"cochran_emc16.xml"});
    device.expect_clean_stop();
}

TEST(QvtoolCochran, CommanderTmDownloadMatchesTheGoldenFile)
{
    qvtest::ServedModel device = cochran("Cochran Commander TM");
    ASSERT_TRUE(device.serve());
    device.expect_golden_download({"cochran_commander_tm.xml", {}, 3});
}

} // namespace
