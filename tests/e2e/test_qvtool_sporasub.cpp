// End-to-end runs of the real qvtool against the real qvsim serving the
// Sporasub SP2 on a pseudo-terminal: the download against the golden file,
// the fingerprint cache, an injected fault, and the clock.
//
// The built-in logbook is qvsim::sp2::builtin_logbook(): four breath-hold
// dives, delivered newest first.
#include "e2e_download.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::ProcessResult;
using qvtest::TempDir;

constexpr char MODEL[] = "Sporasub SP2";

TEST(QvtoolSporasub, DownloadMatchesGoldenAndCacheStopsTheNext)
{
    qvtest::ServedModel device(MODEL);
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new({"sporasub_sp2.xml", {"serial=4711"}, 4});
    device.expect_timesync();
    device.expect_clean_stop();
}

TEST(QvtoolSporasub, FiveBadChecksumsFailTheDownload)
{
    qvtest::ServedModel device(MODEL);
    // The first memory read, five times in a row.
    ASSERT_TRUE(device.serve({"checksum:n=1", "checksum:n=2", "checksum:n=3", "checksum:n=4", "checksum:n=5"}));
    TempDir dir;
    const ProcessResult result = device.download(dir.file("dives.xml"));
    expect_exit(result, 1);
    EXPECT_EQ(count_of(result.err, "ERROR: Unexpected answer checksum."), 5u) << result.err;
    device.stop();
}

} // namespace
