// End-to-end run of the real qvtool download against the real qvsim serving
// a Mares Darwin on a pseudo-terminal. The Darwin's cable protocol waits
// 50 ms before each of the 512 commands of a memory read, so the run takes
// about half a minute of real time.
//
// The built-in logbook is qvsim::mares::darwin_logbook(): three dives whose
// logbook index and profile ring wrap, delivered newest first.
#include "qvtool_run.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::TempDir;

TEST(QvtoolMaresDarwin, DownloadMatchesTheGoldenFile)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Mares Darwin"}));
    const std::string xml = dir.file("dives.xml");
    ProcessResult result = qvtool({"-d", "Mares Darwin", "download", "-o", xml, sim.where()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(serial=4242 )"))) << result.err;
    EXPECT_EQ(file_text(xml), golden("mares_darwin.xml"));
    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

} // namespace
