// End-to-end runs of the real qvtool against the real qvsim serving the Dive
// Rite NiTek Q on a pseudo-terminal: the XML of a whole download against the
// golden file, the fingerprint cache, and an injected protocol fault.
#include "e2e_download.h"

#include "sim/diverite/diverite_nitekq_dives.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using qvtest::TempDir;

constexpr char CACHE_NAME[] = "nitekq-0001304D.bin";

// The NiTek Q on the pseudo-terminal; its dates are local times, which
// qvtool prints as they are, in UTC.
qvtest::ServedModel nitekq()
{
    qvtest::ServedModel device("Dive Rite NiTek Q");
    device.qvtool_in_utc();
    return device;
}

TEST(QvtoolDiverite, DownloadMatchesTheGoldenFileAndTheCacheKeepsTheNewestDive)
{
    qvtest::ServedModel device = nitekq();
    ASSERT_TRUE(device.serve());
    TempDir dir;
    const std::string cache = dir.file("cache");
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    device.expect_golden_download({"diverite_nitekq.xml",
                                   {"Event: model=0 (0x00000000), firmware=0 (0x00000000), serial=77901",
                                    "Event: progress 100.00% (33024/33024)"}},
                                  cache);

    // The cache holds the newest dive's identity.
    const std::optional<std::string> cached = qvtest::read_file(cache + "/" + CACHE_NAME);
    ASSERT_TRUE(cached.has_value());
    const std::vector<uint8_t> newest = qvsim::nitekq::encode(qvsim::nitekq::builtin_logbook().back());
    EXPECT_EQ(*cached, std::string(newest.begin(), newest.begin() + 6));

    // The next download brings nothing newer.
    device.expect_nothing_new(cache);
    device.expect_clean_stop();
}

TEST(QvtoolDiverite, ASilentBlockFailsTheDownload)
{
    nitekq().expect_fault({{"silence:n=20"}, "Failed to receive the answer."});
}

} // namespace
