// End-to-end runs of the real qvtool against the real qvsim serving the
// Liquivision Lynx and Xen on a pseudo-terminal: the download against the
// golden files (both header sizes; both rings of the built-in logbook
// wrap), the fingerprint cache and an injected fault.
#include "e2e_download.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::ProcessResult;
using qvtest::TempDir;

TEST(QvtoolLiquivision, LynxDownloadMatchesGoldenAndCacheStopsTheNext)
{
    qvtest::ServedModel device("Liquivision Lynx");
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new({"liquivision_lynx.xml", {"serial=20117"}, 4});
    device.expect_clean_stop();
}

TEST(QvtoolLiquivision, XenDownloadMatchesGolden)
{
    qvtest::ServedModel device("Liquivision Xen");
    ASSERT_TRUE(device.serve());
    device.expect_golden_download({"liquivision_xen.xml"});
    device.stop();
}

TEST(QvtoolLiquivision, BadCrcIsRetried)
{
    qvtest::ServedModel device("Liquivision Kaon");
    ASSERT_TRUE(device.serve({"crc:n=2"}));
    TempDir dir;
    const ProcessResult result = device.download(dir.file("dives.xml"));
    expect_exit(result, 0);
    EXPECT_EQ(count_of(result.err, "ERROR: Unexpected answer checksum ("), 1u) << result.err;
    EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<dive>"), 4u);
    device.stop();
}

} // namespace
