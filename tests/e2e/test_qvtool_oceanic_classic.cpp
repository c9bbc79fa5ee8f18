// End-to-end runs of the real qvtool against the real qvsim for the Oceanic
// VT Pro and Veo 250 families on a pseudo-terminal (XML against the golden
// files, the fingerprint cache, the Aeris 500 AI's logbook by index with
// wrapping indexes, a retried refusal) and the Genesis React Pro White of
// the Atom 2 family, whose dives are in the Veo 250 format.
//
// qvsim serves vtpro::builtin_logbook() and veo250::builtin_logbook(): four
// dives each, delivered newest first.
#include "qvtool_run.h"

#include "sim/oceanic/oceanic_veo250.h"
#include "sim/oceanic/oceanic_vtpro.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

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

class QvtoolOceanicClassic : public ::testing::TestWithParam<Case> {};

TEST_P(QvtoolOceanicClassic, DownloadMatchesTheGoldenFileAndTheCacheStopsTheNextOne)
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

    const std::string again = dir.file("again.xml");
    result = qvtool({"-d", c.model, "download", "-c", cache, "-o", again, sim.where()});
    expect_exit(result, 0);
    EXPECT_EQ(file_text(again), "<device>\n</device>\n");

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

INSTANTIATE_TEST_SUITE_P(Models, QvtoolOceanicClassic,
                         ::testing::Values(Case{"Oceanic VT Pro", "oceanic_vtpro.xml"},
                                           Case{"Oceanic Veo 250", "oceanic_veo250.xml"}),
                         [](const ::testing::TestParamInfo<Case> &param_info) {
                             const std::string name = param_info.param.golden; // oceanic_<name>.xml
                             return name.substr(8, name.find('.') - 8);
                         });

// The dates of the XML, in order.
std::vector<std::string> dates_of(const std::string &text)
{
    std::vector<std::string> dates;
    const std::regex datetime(R"(<datetime>([^<]*)</datetime>)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), datetime); it != std::sregex_iterator(); ++it)
        dates.push_back((*it)[1]);
    return dates;
}

template <typename Dive>
std::string date_of(const Dive &dive)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:00", dive.year, dive.month, dive.day, dive.hour,
                  dive.minute);
    return text;
}

TEST(QvtoolOceanicClassicModels, AerisAndReactProWhiteDeliverTheirDivesNewestFirst)
{
    {
        TempDir dir;
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", "Aeris 500 AI"}));
        const std::string xml = dir.file("aeris.xml");
        ProcessResult result = qvtool({"-d", "Aeris 500 AI", "download", "-o", xml, sim.where()});
        expect_exit(result, 0);
        EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
        const std::vector<std::string> dates = dates_of(file_text(xml));
        const auto dives = qvsim::vtpro::builtin_logbook(qvsim::vtpro::MODEL_AERIS500AI);
        ASSERT_EQ(dates.size(), dives.size());
        for (size_t i = 0; i < dives.size(); ++i)
            EXPECT_EQ(dates[i], date_of(dives[dives.size() - 1 - i])) << i;
    }
    {
        TempDir dir;
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", "Genesis React Pro White"}));
        const std::string xml = dir.file("white.xml");
        ProcessResult result = qvtool({"-d", "Genesis React Pro White", "download", "-o", xml, sim.where()});
        expect_exit(result, 0);
        EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
        const std::string text = file_text(xml);
        const std::vector<std::string> dates = dates_of(text);
        const auto dives = qvsim::veo250::builtin_logbook(qvsim::veo250::MODEL_REACTPROWHITE);
        ASSERT_EQ(dates.size(), dives.size());
        for (size_t i = 0; i < dives.size(); ++i)
            EXPECT_EQ(dates[i], date_of(dives[dives.size() - 1 - i])) << i;
        EXPECT_NE(text.find("<vendor type=\"4\""), std::string::npos);
    }
}

TEST(QvtoolOceanicClassicFaults, ARefusalIsRetriedAndBadSumsEndTheDownload)
{
    TempDir dir;
    {
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", "Oceanic VT Pro", "-f", "nak:n=2", "-f", "nak:n=3"}));
        const std::string xml = dir.file("retried.xml");
        ProcessResult result = qvtool({"-d", "Oceanic VT Pro", "download", "-o", xml, sim.where()});
        expect_exit(result, 0);
        EXPECT_NE(result.err.find("Unexpected answer start byte(s)."), std::string::npos) << result.err;
        EXPECT_EQ(file_text(xml), golden("oceanic_vtpro.xml"));
    }
    {
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", "Oceanic Veo 250", "-f", "trailer:n=4"}));
        ProcessResult result =
            qvtool({"-d", "Oceanic Veo 250", "download", "-o", dir.file("broken.xml"), sim.where()});
        expect_exit(result, 1);
        EXPECT_NE(result.err.find("Unexpected answer byte."), std::string::npos) << result.err;
    }
}

} // namespace
