// End-to-end runs of the real qvtool against the real qvsim serving the
// Citizen Hyper Aqualand on a pseudo-terminal: the XML of its one dive
// against the golden file, the fingerprint cache, and a watch that never
// sends its last packet.
#include "qvtool_run.h"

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

ProcessOptions utc()
{
    ProcessOptions options;
    options.environment = {"TZ=UTC"};
    return options;
}

TEST(QvtoolCitizen, DownloadMatchesTheGoldenFileAndTheFingerprintSkipsTheSameDive)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Citizen Hyper Aqualand"}));
    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);

    const std::string xml = dir.file("all.xml");
    ProcessResult result =
        qvtool({"-d", "Citizen Hyper Aqualand", "download", "-c", cache, "-o", xml, sim.path()}, utc());
    qvtest::expect_exit(result, 0, "first download");
    EXPECT_EQ(qvtest::file_text(xml), qvtest::golden("citizen_aqualand.xml"));

    // The watch reports no serial number: the cache file is named with 0.
    // (Without a device-information event the cache is never read back.)
    const std::optional<std::string> cached = qvtest::read_file(cache + "/aqualand-00000000.bin");
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, std::string("\x20\x12\x08\x19\x00\x10\x42\x17", 8));

    // With that fingerprint given, the same dive is not delivered again.
    result = qvtool({"-d", "Citizen Hyper Aqualand", "download", "-p", "2012081900104217", "-o", dir.file("none.xml"),
                     sim.path()},
                    utc());
    qvtest::expect_exit(result, 0, "second download");
    EXPECT_EQ(qvtest::file_text(dir.file("none.xml")), "<device>\n</device>\n");

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolCitizen, AShortPacketFailsTheDownload)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Citizen Hyper Aqualand", "-f", "short:n=2"}));
    ProcessResult result =
        qvtool({"-d", "Citizen Hyper Aqualand", "download", "-o", dir.file("out.xml"), sim.path()}, utc());
    qvtest::expect_exit(result, 1, "download");
    EXPECT_NE(result.err.find("Failed to receive the answer."), std::string::npos) << result.err;
    sim.stop();
}

} // namespace
