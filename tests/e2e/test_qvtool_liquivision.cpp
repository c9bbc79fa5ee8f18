// End-to-end runs of the real qvtool against the real qvsim serving the
// Liquivision Lynx and Xen on a pseudo-terminal: the download against the
// golden files (both header sizes; both rings of the built-in logbook
// wrap), the fingerprint cache and an injected fault.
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

TEST(QvtoolLiquivision, LynxDownloadMatchesGoldenAndCacheStopsTheNext)
{
    const char *model = "Liquivision Lynx";
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", model}));
    TempDir dir;
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);

    ProcessResult result = qvtool({"-d", model, "download", "-c", cache, "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("serial=20117"), std::string::npos) << result.err;
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden("liquivision_lynx.xml"));
    EXPECT_EQ(count_of(xml, "<dive>"), 4u);

    result = qvtool({"-d", model, "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolLiquivision, XenDownloadMatchesGolden)
{
    const char *model = "Liquivision Xen";
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", model}));
    TempDir dir;
    ProcessResult result = qvtool({"-d", model, "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("dives.xml")), golden("liquivision_xen.xml"));
    sim.stop();
}

TEST(QvtoolLiquivision, BadCrcIsRetried)
{
    const char *model = "Liquivision Kaon";
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", model, "-f", "crc:n=2"}));
    TempDir dir;
    ProcessResult result = qvtool({"-d", model, "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(count_of(result.err, "ERROR: Unexpected answer checksum ("), 1u) << result.err;
    EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<dive>"), 4u);
    sim.stop();
}

} // namespace
