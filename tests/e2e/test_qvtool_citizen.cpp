// End-to-end runs of the real qvtool against the real qvsim serving the
// Citizen Hyper Aqualand on a pseudo-terminal: the XML of its one dive
// against the golden file, the fingerprint cache, and a watch that never
// sends its last packet.
#include "e2e_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

using qvtest::ProcessResult;
using qvtest::TempDir;

// The watch on the pseudo-terminal; its dates are local times, which qvtool
// prints as they are, in UTC.
qvtest::ServedModel aqualand()
{
    qvtest::ServedModel device("Citizen Hyper Aqualand");
    device.qvtool_in_utc();
    return device;
}

TEST(QvtoolCitizen, DownloadMatchesTheGoldenFileAndTheFingerprintSkipsTheSameDive)
{
    qvtest::ServedModel device = aqualand();
    ASSERT_TRUE(device.serve());
    TempDir dir;
    const std::string cache = dir.file("cache");
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    device.expect_golden_download({"citizen_aqualand.xml"}, cache);

    // The watch reports no serial number: the cache file is named with 0.
    // (Without a device-information event the cache is never read back.)
    const std::optional<std::string> cached = qvtest::read_file(cache + "/aqualand-00000000.bin");
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, std::string("\x20\x12\x08\x19\x00\x10\x42\x17", 8));

    // With that fingerprint given, the same dive is not delivered again.
    const ProcessResult result = device.run("download", {"-p", "2012081900104217", "-o", dir.file("none.xml")});
    qvtest::expect_exit(result, 0, "second download");
    EXPECT_EQ(qvtest::file_text(dir.file("none.xml")), "<device>\n</device>\n");

    device.expect_clean_stop();
}

TEST(QvtoolCitizen, AShortPacketFailsTheDownload)
{
    aqualand().expect_fault({{"short:n=2"}, "Failed to receive the answer."});
}

} // namespace
