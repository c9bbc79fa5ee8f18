// End-to-end runs of the real qvtool against the real qvsim serving the
// oldest Suunto computers on a pseudo-terminal: the Solution (its memory
// handed over byte by byte) and the Eon family (the memory in one
// transfer), each against its golden file, with their faults, the Eon's
// fingerprint cache, and a dump served again as an image.
//
// The built-in logbooks are qvsim::solution::builtin_logbook() (three
// dives, no dates) and qvsim::eon::builtin_logbook() (four dives),
// delivered newest first. Neither cable has a pace of its own: each run
// takes a fraction of a second.
#include "qvtool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::TempDir;

struct GoldenCase {
    const char *name;
    const char *model;
    const char *golden;
    const char *devinfo;
    size_t dives;
    size_t image_size;
};

void PrintTo(const GoldenCase &c, std::ostream *os)
{
    *os << c.name;
}

const GoldenCase solution_case = {"Solution", "Suunto Solution", "suunto_solution.xml",
                                  "Event: model=0 (0x00000000), firmware=0 (0x00000000), serial=310502", 3, 256};
const GoldenCase eon_case = {"Eon", "Suunto Eon", "suunto_eon.xml",
                             "Event: model=0 (0x00000000), firmware=0 (0x00000000), serial=101234", 4, 2304};

class QvtoolSuuntoClassic : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(QvtoolSuuntoClassic, DownloadMatchesGolden)
{
    const GoldenCase &c = GetParam();
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", c.model}));

    ProcessResult result = qvtool({"-d", c.model, "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Unexpected answer byte."), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.devinfo), std::string::npos) << result.err;
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden(c.golden));
    EXPECT_EQ(count_of(xml, "<dive>"), c.dives);

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// The whole memory saved by dump and served again holds the same dives.
TEST_P(QvtoolSuuntoClassic, DumpServedAgainGivesTheSameDives)
{
    const GoldenCase &c = GetParam();
    TempDir dir;
    const std::string image = dir.file("memory.bin");
    {
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", c.model}));
        ProcessResult result = qvtool({"-d", c.model, "dump", "-o", image, sim.path()});
        expect_exit(result, 0);
        sim.stop();
    }
    ASSERT_EQ(std::filesystem::file_size(image), c.image_size);

    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", c.model, "--image", image}));
    ProcessResult result = qvtool({"-d", c.model, "download", "-o", dir.file("again.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("again.xml")), golden(c.golden));
    sim.stop();
}

INSTANTIATE_TEST_SUITE_P(Families, QvtoolSuuntoClassic, ::testing::Values(solution_case, eon_case),
                         [](const ::testing::TestParamInfo<GoldenCase> &param) {
                             return std::string(param.param.name);
                         });

// The Solution keeps no fingerprint: a cached download returns every dive
// again. The Eon's newest dive's fingerprint (its 5 date bytes) leaves
// nothing new the second time.
TEST(QvtoolSuuntoClassicCache, OnlyTheEonStopsAtKnownDives)
{
    struct Case {
        const char *model;
        size_t again;
    };
    for (const Case &c : {Case{"Suunto Solution", 3}, Case{"Suunto Solution Nitrox", 0}}) {
        SCOPED_TRACE(c.model);
        TempDir dir;
        const std::string cache = dir.file("cache");
        std::filesystem::create_directory(cache);
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", c.model}));
        ProcessResult result = qvtool({"-d", c.model, "download", "-c", cache, "-o", dir.file("1.xml"), sim.path()});
        expect_exit(result, 0);
        EXPECT_GT(count_of(file_text(dir.file("1.xml")), "<dive>"), 0u);

        result = qvtool({"-d", c.model, "download", "-c", cache, "-o", dir.file("2.xml"), sim.path()});
        expect_exit(result, 0);
        EXPECT_EQ(count_of(file_text(dir.file("2.xml")), "<dive>"), c.again);
        sim.stop();
    }
}

TEST(QvtoolSuuntoClassicFaults, ProtocolFaults)
{
    struct Case {
        const char *model;
        std::vector<std::string> faults;
        int exit_code;
        const char *message;
    };
    const Case cases[] = {
        {"Suunto Solution", {"wrong-byte:address=100"}, 0, "Unexpected answer byte."},
        {"Suunto Solution", {"silence:address=100"}, 1, "Failed to receive the answer."},
        {"Suunto Solution", {"silence"}, 1, "Failed to receive the answer."},
        {"Suunto Eon", {"checksum"}, 1, "Unexpected answer checksum."},
        {"Suunto Eon", {"truncated"}, 1, "Failed to receive the answer."},
        {"Suunto Solution Alpha", {"silence"}, 1, "Failed to receive the answer."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.faults.front());
        TempDir dir;
        std::vector<std::string> args = {"-d", c.model};
        for (const std::string &fault : c.faults)
            args.insert(args.end(), {"-f", fault});
        Qvsim sim;
        ASSERT_TRUE(sim.start(args));
        ProcessResult result = qvtool({"-d", c.model, "download", "-o", dir.file("dives.xml"), sim.path()});
        expect_exit(result, c.exit_code);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        const size_t dives = count_of(file_text(dir.file("dives.xml")), "<dive>");
        if (c.exit_code == 0)
            EXPECT_EQ(dives, 3u);
        else
            EXPECT_EQ(dives, 0u);
        sim.stop();
    }
}

TEST(QvtoolSuuntoClassicUsage, BadFaultsAndOptionsAreRefused)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"-d", "Suunto Solution", "-f", "wrong-byte:address=300"}, "needs a number from 1 to 255"},
        {{"-d", "Suunto Solution", "-f", "checksum"}, "unknown kind \"checksum\""},
        {{"-d", "Suunto Eon", "-f", "checksum:n=2"}, "take no place"},
        {{"-d", "Suunto Eon", "-m", "3"}, "--model does not apply"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[3]);
        Qvsim sim;
        EXPECT_FALSE(sim.start(c.args));
        const ProcessResult result = sim.stop();
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

} // namespace
