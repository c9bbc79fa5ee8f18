// qvtool parse of Atomic Aquatics Cobalt dive records: no transport of this
// system reaches the device, so its dives come from raw files, written here
// with the simulator's encoder, and are compared with the golden file.
#include "qvtool_run.h"

#include "sim/atomics/atomics_cobalt_dives.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qvtest::ProcessResult;
using qvtest::qvtool;
using qvtest::TempDir;

TEST(QvtoolAtomics, ParseOfCobaltRecordsMatchesTheGoldenFile)
{
    TempDir dir;
    std::vector<std::string> args = {"-d", "Atomic Aquatics Cobalt 2", "parse", "-o", dir.file("parsed.xml")};
    const std::vector<qvsim::cobalt::Dive> dives = qvsim::cobalt::builtin_logbook();
    for (size_t i = 0; i < dives.size(); ++i) {
        const std::string path = dir.file("dive" + std::to_string(i) + ".bin");
        ASSERT_TRUE(qvtest::write_bytes(path, qvsim::cobalt::encode(dives[i])));
        args.push_back(path);
    }
    ProcessResult result = qvtool(args);
    qvtest::expect_exit(result, 0, "parse");
    EXPECT_EQ(qvtest::file_text(dir.file("parsed.xml")), qvtest::golden("atomics_cobalt.xml"));
}

TEST(QvtoolAtomics, ARecordShorterThanItsHeaderFailsTheParse)
{
    TempDir dir;
    const std::string path = dir.file("short.bin");
    ASSERT_TRUE(qvtest::write_bytes(path, std::vector<uint8_t>(100, 0x01)));
    ProcessResult result = qvtool({"-f", "cobalt", "parse", "-o", dir.file("parsed.xml"), path});
    qvtest::expect_exit(result, 1, "parse");
    EXPECT_NE(result.err.find("Error parsing the dive data."), std::string::npos) << result.err;
}

} // namespace
