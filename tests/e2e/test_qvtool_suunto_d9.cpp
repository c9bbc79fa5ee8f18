// End-to-end runs of the real qvtool against the real qvsim serving the
// Suunto Vyper 2 and D9 families on a pseudo-terminal: a D9's and a Vyper
// 2's downloads against the golden files with the fingerprint cache, a D4i
// found at 115200 baud, retried and failing exchanges, a dump served again
// as an image, and the clock.
//
// The built-in logbook is qvsim::d9::builtin_logbook(model): four dives,
// delivered newest first. The Vyper 2 cable waits 600 ms before each
// command, so its download takes about ten seconds; the D9 cable is fast.
#include "e2e_download.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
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
using namespace std::chrono_literals;

// What qvsim reports as the serial number.
constexpr unsigned int SERIAL = 20240305;

struct GoldenCase {
    const char *name;
    const char *model;
    const char *family; // qvtool's short name, for the cache file
    const char *golden;
    const char *devinfo;
};

void PrintTo(const GoldenCase &c, std::ostream *os)
{
    *os << c.name;
}

class QvtoolSuuntoD9 : public ::testing::TestWithParam<GoldenCase> {};

// The download against the golden file, then again with the cache: the
// newest dive's fingerprint (its 7 date bytes) leaves nothing new.
TEST_P(QvtoolSuuntoD9, DownloadMatchesGoldenAndCacheStopsTheNext)
{
    const GoldenCase &c = GetParam();
    qvtest::ServedModel device(c.model);
    ASSERT_TRUE(device.serve());
    TempDir dir;
    const std::string cache = dir.file("cache");
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    device.expect_golden_download({c.golden, {c.devinfo}, 4}, cache);

    char name[64];
    std::snprintf(name, sizeof(name), "/%s-%08X.bin", c.family, SERIAL);
    const std::optional<std::string> cached = qvtest::read_file(cache + name);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->size(), 7u);

    device.expect_nothing_new(cache);
    device.expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(
    Models, QvtoolSuuntoD9,
    ::testing::Values(GoldenCase{"D9", "Suunto D9", "d9", "suunto_d9.xml",
                                 "Event: model=14 (0x0000000e), firmware=66818 (0x00010502), serial=20240305"},
                      GoldenCase{"Vyper2", "Suunto Vyper 2", "vyper2", "suunto_vyper2.xml",
                                 "Event: model=16 (0x00000010), firmware=66818 (0x00010502), serial=20240305"}),
    [](const ::testing::TestParamInfo<GoldenCase> &param) { return std::string(param.param.name); });

// The D4i talks at 115200 baud (tried first for its model) and keeps its
// dates year first at another offset.
TEST(QvtoolSuuntoD9Models, D4iAtItsOwnLineSpeed)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Suunto D4i"}));
    ProcessResult result = qvtool({"-d", "Suunto D4i", "download", "-o", dir.file("d4i.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Event: model=25 (0x00000019)"), std::string::npos) << result.err;
    const std::string xml = file_text(dir.file("d4i.xml"));
    EXPECT_EQ(count_of(xml, "<dive>"), 4u);
    EXPECT_EQ(count_of(xml, "<datetime>2024-03-0"), 4u);
    sim.stop();
}

// A spoiled answer is asked for again and the download still matches the
// golden file; three in a row fail it.
TEST(QvtoolSuuntoD9Faults, RetriedAndFailingExchanges)
{
    const std::string reference = golden("suunto_d9.xml");
    struct Case {
        std::vector<std::string> faults;
        int exit_code;
        const char *message;
    };
    const Case cases[] = {
        {{"checksum"}, 0, "Unexpected answer checksum."},
        {{"bad-echo:n=2"}, 0, "Unexpected echo."},
        {{"overlong:n=3"}, 0, "Unexpected answer size."},
        {{"wrong-header:n=4", "wrong-header:n=5"}, 0, "Unexpected answer header."},
        {{"checksum:n=1", "checksum:n=2", "checksum:n=3"}, 1, "Unexpected answer checksum."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults.front());
        TempDir dir;
        qvtest::ServedModel device("Suunto D9");
        ASSERT_TRUE(device.serve(c.faults));
        ProcessResult result = device.download(dir.file("d9.xml"));
        expect_exit(result, c.exit_code);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        if (c.exit_code == 0)
            EXPECT_EQ(file_text(dir.file("d9.xml")), reference);
        else
            EXPECT_EQ(count_of(file_text(dir.file("d9.xml")), "<dive>"), 0u);
        device.stop();
    }
}

// The whole memory saved by dump and served again holds the same dives.
TEST(QvtoolSuuntoD9Dump, DumpServedAgainGivesTheSameDives)
{
    TempDir dir;
    const std::string image = dir.file("d9.bin");
    {
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", "Suunto D9"}));
        ProcessResult result = qvtool({"-d", "Suunto D9", "dump", "-o", image, sim.path()});
        expect_exit(result, 0);
        sim.stop();
    }
    ASSERT_EQ(std::filesystem::file_size(image), 32768u);

    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Suunto D9", "--image", image}));
    ProcessResult result = qvtool({"-d", "Suunto D9", "download", "-o", dir.file("again.xml"), sim.path()});
    expect_exit(result, 0);
    EXPECT_EQ(file_text(dir.file("again.xml")), golden("suunto_d9.xml"));
    sim.stop();
}

TEST(QvtoolSuuntoD9Clock, TimesyncAndItsRefusal)
{
    qvtest::ServedModel device("Suunto D6");
    ASSERT_TRUE(device.serve());
    device.expect_timesync();
    device.stop();
    ASSERT_TRUE(device.serve({"refuse"}));
    ProcessResult result = device.run("timesync");
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("Unexpected response code (0)."), std::string::npos) << result.err;
    device.stop();
}

// Ctrl-C while the D9 looks for its line speed on a line where nothing
// answers (the whole probe would take 18.5 s): the open ends at once, as
// cleanly as a cancelled download, with no error of the library's.
TEST(QvtoolSuuntoD9Open, InterruptDuringTheOpenCancelsIt)
{
    // A terminal whose other side the test holds and never answers on.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    char name[128] = {};
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);

    TempDir dir;
    qvtest::Process tool;
    ASSERT_TRUE(tool.start(QV_TEST_QVTOOL, {"-d", "Suunto D9", "download", "-o", dir.file("dives.xml"), name}))
        << tool.error();
    ASSERT_TRUE(tool.wait_for(qvtest::Stream::err, "Opening the device (Suunto D9).\n", 30s))
        << tool.output(qvtest::Stream::err);
    // Well into the wait for the first answer.
    std::this_thread::sleep_for(1s);
    const auto interrupted = std::chrono::steady_clock::now();
    ASSERT_TRUE(tool.signal(SIGINT));
    ProcessResult result = tool.wait(30s);
    const auto took = std::chrono::steady_clock::now() - interrupted;
    ::close(master);

    expect_exit(result, 1);
    EXPECT_LT(took, 2s);
    const std::string err = qvtest::without_line_numbers(result.err);
    const std::string end =
        "ERROR: Error opening the device. [in examples/qvtool_download.cpp:N (download)]\nERROR: Cancelled\n";
    ASSERT_GE(err.size(), end.size()) << err;
    EXPECT_EQ(err.substr(err.size() - end.size()), end) << err;
    // Neither the probe's failure nor anything else shows as an error.
    EXPECT_EQ(count_of(err, "ERROR: "), 2u) << err;
}

} // namespace
