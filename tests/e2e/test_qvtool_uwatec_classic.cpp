// End-to-end runs of the real qvtool against the real qvsim serving the
// classic Uwatec Aladin (which sends its memory unasked) and the Memomouse
// interface on a pseudo-terminal: the XML of a whole download against the
// golden files, the fingerprint cache, and injected protocol faults.
//
// The dives' dates come from the clock pair of the download (the device
// clock and the host's time taken together), and the simulators' clocks
// follow the host's: a date can come out a second off. The comparison with
// the golden file allows that one second and nothing else.
#include "e2e_download.h"

#include "sim/uwatec/uwatec_aladin_dives.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using qvtest::count_of;
using qvtest::ProcessResult;
using qvtest::TempDir;

// What qvsim reports as the serial number.
constexpr unsigned int SERIAL = 256245;

std::string cache_name(const char *family)
{
    char name[64];
    std::snprintf(name, sizeof(name), "%s-%08X.bin", family, SERIAL);
    return name;
}

TEST(QvtoolUwatecClassic, AladinDownloadMatchesTheGoldenFileAndTheCacheKeepsTheNewestDive)
{
    qvtest::ServedModel device("Uwatec Aladin Air Z Nitrox");
    device.qvtool_in_utc();
    ASSERT_TRUE(device.serve());
    TempDir dir;
    const std::string cache = dir.file("cache");
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    device.expect_golden_download({.file = "uwatec_aladin.xml",
                                   .reports = {"Event: model=244 (0x000000f4), firmware=0 (0x00000000), serial=256245",
                                               "Event: progress 100.00% (2050/2050)"},
                                   .clock_pair_dates = true},
                                  cache);

    // The cache holds the newest dive's device time.
    const std::optional<std::string> cached = qvtest::read_file(cache + "/" + cache_name("aladin"));
    ASSERT_TRUE(cached.has_value());
    const auto newest = qvsim::aladin::builtin_logbook(0xF4).back().timestamp;
    EXPECT_EQ(*cached, std::string({static_cast<char>(newest), static_cast<char>(newest >> 8),
                                    static_cast<char>(newest >> 16), static_cast<char>(newest >> 24)}));

    // The next transfer brings nothing newer.
    device.expect_nothing_new(cache);
    device.expect_clean_stop();
}

// The corrupted image brings no dive; the fault strikes once.
TEST(QvtoolUwatecClassic, AladinBadChecksumFailsThenTheNextTransferWorks)
{
    qvtest::ServedModel("Uwatec Aladin Pro").expect_fault({{"checksum"}, "Unexpected answer checksum.", 0, 1, 3});
}

TEST(QvtoolUwatecClassic, MemomouseDownloadMatchesTheGoldenFileAndSendsTheFingerprint)
{
    qvtest::ServedModel device("Uwatec Memomouse");
    device.qvtool_in_utc();
    ASSERT_TRUE(device.serve({}, {"--model", "0xA4"}));
    TempDir dir;
    const std::string cache = dir.file("cache");
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    device.expect_golden_download(
        {.file = "uwatec_memomouse.xml",
         .reports = {"Event: model=164 (0x000000a4), firmware=0 (0x00000000), serial=256245"},
         .clock_pair_dates = true},
        cache);
    EXPECT_TRUE(qvtest::read_file(cache + "/" + cache_name("memomouse")).has_value());

    // The box itself leaves out the dives older than the fingerprint it is
    // sent. (The cache cannot help here: the serial number comes with the
    // dives, after the fingerprint was sent.)
    const auto dives = qvsim::aladin::builtin_logbook(0xA4);
    char hex[16];
    const uint32_t t = dives[1].timestamp;
    std::snprintf(hex, sizeof(hex), "%02X%02X%02X%02X", t & 0xFF, (t >> 8) & 0xFF, (t >> 16) & 0xFF, t >> 24);
    const ProcessResult result = device.run("download", {"-p", hex, "-o", dir.file("one.xml")});
    qvtest::expect_exit(result, 0, "second download");
    const std::string one = qvtest::file_text(dir.file("one.xml"));
    EXPECT_EQ(count_of(one, "<dive>"), 1u);
    EXPECT_EQ(count_of(one, "<fingerprint>9884005B</fingerprint>"), 1u);

    device.expect_clean_stop();
}

TEST(QvtoolUwatecClassic, MemomouseRefusedAcknowledgementsAndPacketsAreRepeated)
{
    qvtest::ServedModel("Uwatec Memomouse")
        .expect_fault({{"refuse", "refuse:n=2", "checksum:n=2"}, "Unexpected answer checksum.", 3, 0});
}

TEST(QvtoolUwatecClassic, MemomouseWrongAnswerFailsTheDownload)
{
    qvtest::ServedModel("Uwatec Memomouse")
        .expect_fault({.faults = {"wrong-answer"}, .message = "Unexpected answer start byte(s).", .next_dives = 3});
}

} // namespace
