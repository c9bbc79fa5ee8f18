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
#include "bus_environment.h"
#include "qvtool_run.h"

#include "sim/oceanic/oceanic_atom2_dives.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using qvtest::ProcessResult;
using qvtest::TempDir;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::Qvsim;
using qvtest::qvtool;

struct Case {
    const char *model;
    const char *golden;
};

class QvtoolOceanicPty : public ::testing::TestWithParam<Case> {};

TEST_P(QvtoolOceanicPty, DownloadMatchesTheGoldenFileAndTheCacheStopsTheNextOne)
{
    const Case &c = GetParam();
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", c.model}));

    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
    const std::string xml = dir.file("dives.xml");
    ProcessResult result = qvtool({"-d", c.model, "download", "-c", cache, "-o", xml, sim.where()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(serial=123456 \(0x0001e240\))"))) << result.err;
    EXPECT_EQ(file_text(xml), golden(c.golden));

    // The cache holds the newest dive's logbook entry: nothing is new.
    const std::string again = dir.file("again.xml");
    result = qvtool({"-d", c.model, "download", "-c", cache, "-o", again, sim.where()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("Dive: "), std::string::npos) << result.err;
    EXPECT_EQ(file_text(again), "<device>\n</device>\n");

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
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
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Oceanic Pro Plus X"}));
    const std::string xml = dir.file("dives.xml");
    ProcessResult result = qvtool({"-d", "Oceanic Pro Plus X", "download", "-o", xml, sim.where()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(serial=123456 \(0x0001e240\))"))) << result.err;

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

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolOceanicFaults, BadAnswersAreRetriedAndARefusalEndsTheOpen)
{
    TempDir dir;
    {
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", "Oceanic Atom 2.0", "-f", "checksum:n=2", "-f", "silence:n=5"}));
        const std::string xml = dir.file("retried.xml");
        ProcessResult result = qvtool({"-d", "Oceanic Atom 2.0", "download", "-o", xml, sim.where()});
        expect_exit(result, 0);
        EXPECT_NE(result.err.find("Unexpected answer checksum."), std::string::npos) << result.err;
        EXPECT_EQ(file_text(xml), golden("oceanic_atom2.xml"));
    }
    {
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", "Oceanic Atom 2.0", "-f", "refuse:command=0x84"}));
        ProcessResult result =
            qvtool({"-d", "Oceanic Atom 2.0", "download", "-o", dir.file("refused.xml"), sim.where()});
        expect_exit(result, 1);
        EXPECT_NE(result.err.find("Unexpected answer start byte(s)."), std::string::npos) << result.err;
    }
}

TEST(QvtoolOceanicBle, DownloadThroughTheFakeBluetoothDaemon)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    const qvtest::ProcessOptions &environment = bus.options();

    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Sherwood Sage", "--transport", "ble"}, environment));

    TempDir dir;
    const std::string xml = dir.file("ble.xml");
    ProcessResult result =
        qvtool({"-d", "Sherwood Sage", "download", "-t", "ble", "-o", xml, sim.where()}, environment);
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Bluetooth device name"), std::string::npos) << result.err;
    EXPECT_EQ(file_text(xml), golden("oceanic_sage.xml"));
}

} // namespace
