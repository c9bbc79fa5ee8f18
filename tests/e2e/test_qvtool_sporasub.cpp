// End-to-end runs of the real qvtool against the real qvsim serving the
// Sporasub SP2 on a pseudo-terminal: the download against the golden file,
// the fingerprint cache, an injected fault, and the clock.
//
// The built-in logbook is qvsim::sp2::builtin_logbook(): four breath-hold
// dives, delivered newest first.
#include "qvtool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::TempDir;

constexpr char MODEL[] = "Sporasub SP2";

TEST(QvtoolSporasub, DownloadMatchesGoldenAndCacheStopsTheNext)
{
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL}));
    TempDir dir;
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);

    ProcessResult result = qvtool({"-d", MODEL, "download", "-c", cache, "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("serial=4711"), std::string::npos) << result.err;
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden("sporasub_sp2.xml"));
    EXPECT_EQ(count_of(xml, "<dive>"), 4u);

    result = qvtool({"-d", MODEL, "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    result = qvtool({"-d", MODEL, "timesync", sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolSporasub, FiveBadChecksumsFailTheDownload)
{
    Qvsim sim;
    // The first memory read, five times in a row.
    ASSERT_TRUE(sim.start({"-d", MODEL, "-f", "checksum:n=1", "-f", "checksum:n=2", "-f", "checksum:n=3", "-f",
                           "checksum:n=4", "-f", "checksum:n=5"}));
    TempDir dir;
    ProcessResult result = qvtool({"-d", MODEL, "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 1);
    EXPECT_EQ(count_of(result.err, "ERROR: Unexpected answer checksum."), 5u) << result.err;
    sim.stop();
}

} // namespace
