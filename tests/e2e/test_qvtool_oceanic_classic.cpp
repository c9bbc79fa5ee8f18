// End-to-end runs of the real qvtool against the real qvsim for the Oceanic
// VT Pro and Veo 250 families on a pseudo-terminal (XML against the golden
// files, the fingerprint cache, the Aeris 500 AI's logbook by index with
// wrapping indexes, a retried refusal) and the Genesis React Pro White of
// the Atom 2 family, whose dives are in the Veo 250 format.
//
// qvsim serves vtpro::builtin_logbook() and veo250::builtin_logbook(): four
// dives each, delivered newest first.
#include "e2e_download.h"

#include "sim/oceanic/oceanic_veo250.h"
#include "sim/oceanic/oceanic_vtpro.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

using qvtest::ProcessResult;
using qvtest::TempDir;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::Qvsim;
using qvtest::qvtool;

// One parameter of the test below: the model name given to qvsim and the golden XML file that
// model's download is compared with.
struct Case {
    const char *model;
    const char *golden;
};

// Holds no state of its own; each Case in the instantiation below runs the test once.
class QvtoolOceanicClassic : public ::testing::TestWithParam<Case> {};

TEST_P(QvtoolOceanicClassic, DownloadMatchesTheGoldenFileAndTheCacheStopsTheNextOne)
{
    const Case &c = GetParam();
    qvtest::ServedModel device(c.model);
    ASSERT_TRUE(device.serve());
    // Each model is checked against the same serial, the one qvsim's built-in identity reports for
    // both.
    device.expect_golden_then_nothing_new({c.golden, {"serial=123456 (0x0001e240)"}});
    device.expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(Models, QvtoolOceanicClassic,
                         ::testing::Values(Case{"Oceanic VT Pro", "oceanic_vtpro.xml"},
                                           Case{"Oceanic Veo 250", "oceanic_veo250.xml"}),
                         [](const ::testing::TestParamInfo<Case> &param_info) {
                             // The test suffix is cut from the golden name: in "oceanic_vtpro.xml"
                             // the prefix is 8 characters and the dot sits at 13, so substr(8, 5)
                             // gives "vtpro"; "oceanic_veo250.xml" gives "veo250". Any golden name
                             // without that prefix would yield a wrong suffix.
                             const std::string name = param_info.param.golden; // oceanic_<name>.xml
                             return name.substr(8, name.find('.') - 8);
                         });

// The dates of the XML, in order.
std::vector<std::string> dates_of(const std::string &text)
{
    // Keeps the captured text of each datetime element in document order; an XML with none gives
    // an empty vector.
    std::vector<std::string> dates;
    const std::regex datetime(R"(<datetime>([^<]*)</datetime>)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), datetime); it != std::sregex_iterator(); ++it)
        dates.push_back((*it)[1]);
    return dates;
}

template <typename Dive>
std::string date_of(const Dive &dive)
{
    // Zero-padded and with seconds fixed at 00, so year 2021, month 3, day 7, hour 9, minute 5
    // becomes "2021-03-07 09:05:00".
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:00", dive.year, dive.month, dive.day, dive.hour,
                  dive.minute);
    return text;
}

TEST(QvtoolOceanicClassicModels, AerisAndReactProWhiteDeliverTheirDivesNewestFirst)
{
    {
        // Each model runs in its own block, so its simulator and temporary directory are torn down
        // before the next model is started.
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
        // The logbook is compared reversed: dates[0] must match the last logbook entry, dates[1]
        // the one before it.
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
    qvtest::ServedModel vtpro("Oceanic VT Pro");
    // Two refusals are injected, yet the download still has to equal the golden file while the
    // start-byte error is reported.
    ASSERT_TRUE(vtpro.serve({"nak:n=2", "nak:n=3"}));
    vtpro.expect_golden_download(
        {.file = "oceanic_vtpro.xml", .reports = {"Unexpected answer start byte(s)."}, .clean = false});
    // A spoiled trailer on the Veo 250 is passed to expect_fault, which must see the answer-byte
    // error.
    qvtest::ServedModel("Oceanic Veo 250").expect_fault({{"trailer:n=4"}, "Unexpected answer byte."});
}

} // namespace
