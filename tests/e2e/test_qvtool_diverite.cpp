// End-to-end runs of the real qvtool against the real qvsim serving the Dive
// Rite NiTek Q on a pseudo-terminal: the XML of a whole download against the
// golden file, the fingerprint cache, and an injected protocol fault.
#include "qvtool_run.h"

#include "sim/diverite/diverite_nitekq_dives.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using qvtest::ProcessOptions;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::TempDir;

// What qvsim reports as the serial number (77901).
constexpr char CACHE_NAME[] = "nitekq-0001304D.bin";

ProcessOptions utc()
{
    ProcessOptions options;
    options.environment = {"TZ=UTC"};
    return options;
}

TEST(QvtoolDiverite, DownloadMatchesTheGoldenFileAndTheCacheKeepsTheNewestDive)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Dive Rite NiTek Q"}));
    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);

    const std::string xml = dir.file("all.xml");
    ProcessResult result = qvtool({"-d", "Dive Rite NiTek Q", "download", "-c", cache, "-o", xml, sim.path()}, utc());
    qvtest::expect_exit(result, 0, "first download");
    EXPECT_NE(result.err.find("Event: model=0 (0x00000000), firmware=0 (0x00000000), serial=77901"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Event: progress 100.00% (33024/33024)"), std::string::npos) << result.err;
    EXPECT_EQ(qvtest::file_text(xml), qvtest::golden("diverite_nitekq.xml"));

    // The cache holds the newest dive's identity.
    const std::optional<std::string> cached = qvtest::read_file(cache + "/" + CACHE_NAME);
    ASSERT_TRUE(cached.has_value());
    const std::vector<uint8_t> newest = qvsim::nitekq::encode(qvsim::nitekq::builtin_logbook().back());
    EXPECT_EQ(*cached, std::string(newest.begin(), newest.begin() + 6));

    // The next download brings nothing newer.
    result = qvtool({"-d", "Dive Rite NiTek Q", "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()},
                    utc());
    qvtest::expect_exit(result, 0, "second download");
    EXPECT_EQ(qvtest::file_text(dir.file("none.xml")), "<device>\n</device>\n");

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolDiverite, ASilentBlockFailsTheDownload)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Dive Rite NiTek Q", "-f", "silence:n=20"}));
    ProcessResult result = qvtool({"-d", "Dive Rite NiTek Q", "download", "-o", dir.file("out.xml"), sim.path()}, utc());
    qvtest::expect_exit(result, 1, "download");
    EXPECT_NE(result.err.find("Failed to receive the answer."), std::string::npos) << result.err;
    sim.stop();
}

} // namespace
