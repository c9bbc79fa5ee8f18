// End-to-end runs of the real qvtool download against the real qvsim
// serving the Oceanic Atom 2 family: the Atom 2.0 and the Sherwood Sage on
// a pseudo-terminal (XML against the golden files, the fingerprint cache,
// a retried answer), and the Sage over Bluetooth Low Energy through the
// fake Bluetooth daemon on a private bus.
//
// The built-in logbook that qvsim serves is qvsim::atom2::builtin_logbook():
// four dives in both wrapping rings; the device delivers them newest first.
// The Pro Plus X (profiles in high memory) is checked against that
// description instead of a golden file.
#include "e2e_download.h"

#include "sim/oceanic/oceanic_atom2_dives.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::ProcessResult;
using qvtest::TempDir;

constexpr char SERIAL[] = "serial=123456 (0x0001e240)";

struct Case {
    const char *model;
    const char *golden;
};

class QvtoolOceanicPty : public ::testing::TestWithParam<Case> {};

// The cache holds the newest dive's logbook entry: the next download finds
// nothing new.
TEST_P(QvtoolOceanicPty, DownloadMatchesTheGoldenFileAndTheCacheStopsTheNextOne)
{
    const Case &c = GetParam();
    qvtest::ServedModel device(c.model);
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new({c.golden, {SERIAL}});
    device.expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(Models, QvtoolOceanicPty,
                         ::testing::Values(Case{"Oceanic Atom 2.0", "oceanic_atom2.xml"},
                                           Case{"Sherwood Sage", "oceanic_sage.xml"}),
                         [](const ::testing::TestParamInfo<Case> &param_info) {
                             const std::string name = param_info.param.golden; // oceanic_<name>.xml
                             return name.substr(8, name.find('.') - 8);
                         });

TEST(QvtoolOceanicHighMemory, ProPlusXDeliversTheDescribedDivesNewestFirst)
{
    qvtest::ServedModel device("Oceanic Pro Plus X");
    ASSERT_TRUE(device.serve());
    TempDir dir;
    const std::string xml = dir.file("dives.xml");
    ProcessResult result = device.download(xml);
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(SERIAL), std::string::npos) << result.err;
    const std::string text = file_text(xml);
    std::vector<std::string> dates;
    const std::regex datetime(R"(<datetime>([^<]*)</datetime>)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), datetime); it != std::sregex_iterator(); ++it)
        dates.push_back((*it)[1]);
    const std::vector<qvsim::atom2::Dive> dives = qvsim::atom2::builtin_logbook();
    ASSERT_EQ(dates.size(), dives.size()) << text.substr(0, 2000);
    for (size_t i = 0; i < dives.size(); ++i) {
        const qvsim::atom2::Dive &dive = dives[dives.size() - 1 - i];
        char expected[64];
        std::snprintf(expected, sizeof(expected), "%04d-%02d-%02d %02d:%02d:00", dive.year, dive.month, dive.day,
                      dive.hour, dive.minute);
        EXPECT_EQ(dates[i], expected) << i;
    }
    // The model records the remaining bottom time and four mixes.
    EXPECT_NE(text.find("<rbt>"), std::string::npos);
    const std::regex gasmix("<gasmix>");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), gasmix), std::sregex_iterator()),
              static_cast<std::ptrdiff_t>(4 * dives.size()));
    device.expect_clean_stop();
}

TEST(QvtoolOceanicFaults, BadAnswersAreRetriedAndARefusalEndsTheOpen)
{
    qvtest::ServedModel device("Oceanic Atom 2.0");
    ASSERT_TRUE(device.serve({"checksum:n=2", "silence:n=5"}));
    device.expect_golden_download(
        {.file = "oceanic_atom2.xml", .reports = {"Unexpected answer checksum."}, .clean = false});
    device.expect_fault({{"refuse:command=0x84"}, "Unexpected answer start byte(s)."});
}

TEST(QvtoolOceanicBle, DownloadThroughTheFakeBluetoothDaemon)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    qvtest::ServedModel device("Sherwood Sage", "ble", bus.options());
    ASSERT_TRUE(device.serve());
    device.expect_golden_download({.file = "oceanic_sage.xml", .absent = {"Bluetooth device name"}});
}

} // namespace
