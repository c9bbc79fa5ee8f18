// End-to-end runs of the real qvtool against the real qvsim serving the
// classic Uwatec Aladin (which sends its memory unasked) and the Memomouse
// interface on a pseudo-terminal: the XML of a whole download against the
// golden files, the fingerprint cache, and injected protocol faults.
//
// The dives' dates come from the clock pair of the download (the device
// clock and the host's time taken together), and the simulators' clocks
// follow the host's: a date can come out a second off. The comparison with
// the golden file allows that one second and nothing else.
#include "qvtool_run.h"

#include "sim/uwatec/uwatec_aladin_dives.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// What qvsim reports as the serial number.
constexpr unsigned int SERIAL = 256245;

// Dates print in UTC.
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
        EXPECT_LE(std::abs(static_cast<long>(*got - *want)), 1L) << got_dates[i] << " vs " << expected_dates[i];
    }
    EXPECT_EQ(std::regex_replace(xml, date, "<datetime/>"), std::regex_replace(expected, date, "<datetime/>"));
}

std::string cache_name(const char *family)
{
    char name[64];
    std::snprintf(name, sizeof(name), "%s-%08X.bin", family, SERIAL);
    return name;
}

TEST(QvtoolUwatecClassic, AladinDownloadMatchesTheGoldenFileAndTheCacheKeepsTheNewestDive)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Uwatec Aladin Air Z Nitrox"}));
    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);

    const std::string xml = dir.file("all.xml");
    ProcessResult result =
        qvtool({"-d", "Uwatec Aladin Air Z Nitrox", "download", "-c", cache, "-o", xml, sim.path()}, utc());
    qvtest::expect_exit(result, 0, "first download");
    EXPECT_NE(result.err.find("Event: model=244 (0x000000f4), firmware=0 (0x00000000), serial=256245"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Event: progress 100.00% (2050/2050)"), std::string::npos) << result.err;
    expect_golden(qvtest::file_text(xml), "uwatec_aladin.xml");

    // The cache holds the newest dive's device time.
    const std::optional<std::string> cached = qvtest::read_file(cache + "/" + cache_name("aladin"));
    ASSERT_TRUE(cached.has_value());
    const auto newest = qvsim::aladin::builtin_logbook(0xF4).back().timestamp;
    EXPECT_EQ(*cached, std::string({static_cast<char>(newest), static_cast<char>(newest >> 8),
                                    static_cast<char>(newest >> 16), static_cast<char>(newest >> 24)}));

    // The next transfer brings nothing newer.
    result = qvtool({"-d", "Uwatec Aladin Air Z Nitrox", "download", "-c", cache, "-o", dir.file("none.xml"),
                     sim.path()},
                    utc());
    qvtest::expect_exit(result, 0, "second download");
    EXPECT_EQ(qvtest::file_text(dir.file("none.xml")), "<device>\n</device>\n");

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolUwatecClassic, AladinBadChecksumFailsThenTheNextTransferWorks)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Uwatec Aladin Pro", "-f", "checksum"}));
    ProcessResult result = qvtool({"-d", "Uwatec Aladin Pro", "download", "-o", dir.file("x.xml"), sim.path()});
    qvtest::expect_exit(result, 1, "corrupted image");
    EXPECT_NE(result.err.find("Unexpected answer checksum."), std::string::npos) << result.err;
    EXPECT_EQ(count_of(qvtest::file_text(dir.file("x.xml")), "<dive>"), 0u);

    result = qvtool({"-d", "Uwatec Aladin Pro", "download", "-o", dir.file("y.xml"), sim.path()});
    qvtest::expect_exit(result, 0, "next transfer");
    EXPECT_EQ(count_of(qvtest::file_text(dir.file("y.xml")), "<dive>"), 3u);
}

TEST(QvtoolUwatecClassic, MemomouseDownloadMatchesTheGoldenFileAndSendsTheFingerprint)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Uwatec Memomouse", "--model", "0xA4"}));
    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);

    const std::string xml = dir.file("all.xml");
    ProcessResult result =
        qvtool({"-d", "Uwatec Memomouse", "download", "-c", cache, "-o", xml, sim.path()}, utc());
    qvtest::expect_exit(result, 0, "first download");
    EXPECT_NE(result.err.find("Event: model=164 (0x000000a4), firmware=0 (0x00000000), serial=256245"),
              std::string::npos)
        << result.err;
    expect_golden(qvtest::file_text(xml), "uwatec_memomouse.xml");
    EXPECT_TRUE(qvtest::read_file(cache + "/" + cache_name("memomouse")).has_value());

    // The box itself leaves out the dives older than the fingerprint it is
    // sent. (The cache cannot help here: the serial number comes with the
    // dives, after the fingerprint was sent.)
    const auto dives = qvsim::aladin::builtin_logbook(0xA4);
    char hex[16];
    const uint32_t t = dives[1].timestamp;
    std::snprintf(hex, sizeof(hex), "%02X%02X%02X%02X", t & 0xFF, (t >> 8) & 0xFF, (t >> 16) & 0xFF, t >> 24);
    result = qvtool({"-d", "Uwatec Memomouse", "download", "-p", hex, "-o", dir.file("one.xml"), sim.path()},
                    utc());
    qvtest::expect_exit(result, 0, "second download");
    const std::string one = qvtest::file_text(dir.file("one.xml"));
    EXPECT_EQ(count_of(one, "<dive>"), 1u);
    EXPECT_EQ(count_of(one, "<fingerprint>9884005B</fingerprint>"), 1u);

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolUwatecClassic, MemomouseRefusedAcknowledgementsAndPacketsAreRepeated)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Uwatec Memomouse", "-f", "refuse", "-f", "refuse:n=2", "-f", "checksum:n=2"}));
    ProcessResult result = qvtool({"-d", "Uwatec Memomouse", "download", "-o", dir.file("x.xml"), sim.path()});
    qvtest::expect_exit(result, 0, "refused twice");
    EXPECT_EQ(count_of(qvtest::file_text(dir.file("x.xml")), "<dive>"), 3u);
    EXPECT_NE(result.err.find("Unexpected answer checksum."), std::string::npos) << result.err;
}

TEST(QvtoolUwatecClassic, MemomouseWrongAnswerFailsTheDownload)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Uwatec Memomouse", "-f", "wrong-answer"}));
    ProcessResult result = qvtool({"-d", "Uwatec Memomouse", "download", "-o", dir.file("x.xml"), sim.path()});
    qvtest::expect_exit(result, 1, "wrong answer");
    EXPECT_NE(result.err.find("Unexpected answer start byte(s)."), std::string::npos) << result.err;

    result = qvtool({"-d", "Uwatec Memomouse", "download", "-o", dir.file("y.xml"), sim.path()});
    qvtest::expect_exit(result, 0, "next download");
    EXPECT_EQ(count_of(qvtest::file_text(dir.file("y.xml")), "<dive>"), 3u);
}

} // namespace
