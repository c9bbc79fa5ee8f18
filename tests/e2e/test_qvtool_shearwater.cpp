// End-to-end runs of the real qvtool against the real qvsim serving the
// Shearwater families on a pseudo-terminal: the Predator's memory image
// and a Perdix's compressed dives against the golden files, the fingerprint
// cache, the older Petrel log format, an injected fault, and the clock; and
// a download over Bluetooth Low Energy through the fake Bluetooth daemon.
//
// The built-in logbook is qvsim::shearwater::builtin_logbook(): four dives,
// delivered newest first.
#include "process.h"

#include "sim/fake_bluez.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qvtest::ProcessResult;
using qvtest::Stream;
using qvtest::TempDir;

// qvsim running in the background, serving one device on its terminal.
class Qvsim {
public:
    ~Qvsim()
    {
        if (running_)
            stop();
    }

    ::testing::AssertionResult start(const std::vector<std::string> &args, const qvtest::ProcessOptions &options = {})
    {
        if (!process_.start(QV_TEST_QVSIM, args, options))
            return ::testing::AssertionFailure() << "qvsim did not start: " << process_.error();
        running_ = true;
        std::optional<std::string> line = process_.read_line(Stream::out, 30s);
        if (!line || line->empty())
            return ::testing::AssertionFailure() << "qvsim printed no terminal path or address; stderr: "
                                                 << process_.output(Stream::err);
        path_ = *line;
        return ::testing::AssertionSuccess();
    }

    const std::string &path() const { return path_; }

    ProcessResult stop()
    {
        running_ = false;
        process_.signal(SIGTERM);
        return process_.wait(30s);
    }

private:
    qvtest::Process process_;
    std::string path_;
    bool running_ = false;
};

ProcessResult qvtool(const std::vector<std::string> &args, qvtest::ProcessOptions options = {})
{
    options.timeout = 60s;
    return qvtest::run_process(QV_TEST_QVTOOL, args, options);
}

void expect_exit(const ProcessResult &result, int code)
{
    EXPECT_EQ(result.error, "");
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, code) << "stderr:\n" << result.err;
}

std::string golden(const std::string &name)
{
    std::optional<std::string> content = qvtest::read_file(std::string(QV_TEST_GOLDEN_DIR) + "/" + name);
    EXPECT_TRUE(content.has_value()) << "missing golden file " << name;
    return content.value_or("");
}

std::string file_text(const std::string &path)
{
    return qvtest::read_file(path).value_or("<missing file " + path + ">");
}

std::string without_fingerprints(const std::string &xml)
{
    return std::regex_replace(xml, std::regex("<fingerprint>[0-9A-F]*</fingerprint>\n"), "");
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++count;
    return count;
}

struct GoldenCase {
    const char *name;
    const char *model;
    const char *golden;
    std::vector<std::string> transport; // qvtool's transport option
};

class QvtoolShearwater : public ::testing::TestWithParam<GoldenCase> {};

// The download against the golden file, then again with the cache: the
// newest dive's fingerprint leaves nothing new.
TEST_P(QvtoolShearwater, DownloadMatchesGoldenAndCacheStopsTheNext)
{
    const GoldenCase &c = GetParam();
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", c.model}));
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);

    std::vector<std::string> args = {"-d", c.model, "download"};
    args.insert(args.end(), c.transport.begin(), c.transport.end());
    std::vector<std::string> first = args;
    first.insert(first.end(), {"-c", cache, "-o", dir.file("dives.xml"), sim.path()});
    ProcessResult result = qvtool(first);
    expect_exit(result, 0);
    EXPECT_NE(result.err.find("serial=313210061 (0x12ab34cd)"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    const std::string xml = file_text(dir.file("dives.xml"));
    EXPECT_EQ(xml, golden(c.golden));
    EXPECT_EQ(count_of(xml, "<dive>"), 4u);

    std::vector<std::string> second = args;
    second.insert(second.end(), {"-c", cache, "-o", dir.file("none.xml"), sim.path()});
    result = qvtool(second);
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("Dive: "), std::string::npos) << result.err;
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    const ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

INSTANTIATE_TEST_SUITE_P(Models, QvtoolShearwater,
                         ::testing::Values(GoldenCase{"Predator", "Shearwater Predator", "shearwater_predator.xml", {}},
                                           GoldenCase{"Perdix", "Shearwater Perdix", "shearwater_perdix.xml", {}}),
                         [](const ::testing::TestParamInfo<GoldenCase> &param_info) { return param_info.param.name; });

// The Perdix 3 speaks the protocol's second variant: the same dives as the
// Perdix golden file. The Petrel 2 keeps the older block format: the same
// dives, with the dive time in whole minutes.
TEST(QvtoolShearwaterFormats, SecondVariantAndOlderFormat)
{
    const std::string reference = without_fingerprints(golden("shearwater_perdix.xml"));
    auto datetimes = [](const std::string &xml) {
        std::string out;
        const std::regex line("<datetime>.*</datetime>\n");
        for (auto it = std::sregex_iterator(xml.begin(), xml.end(), line); it != std::sregex_iterator(); ++it)
            out += it->str();
        return out;
    };
    for (const char *model : {"Shearwater Perdix 3", "Shearwater Petrel 2"}) {
        SCOPED_TRACE(model);
        TempDir dir;
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", model}));
        ProcessResult result =
            qvtool({"-d", model, "download", "-t", "serial", "-o", dir.file("dives.xml"), sim.path()});
        expect_exit(result, 0);
        const std::string xml = without_fingerprints(file_text(dir.file("dives.xml")));
        if (std::string(model) == "Shearwater Perdix 3") {
            EXPECT_EQ(xml, reference);
        } else {
            EXPECT_EQ(count_of(xml, "<dive>"), 4u);
            EXPECT_EQ(datetimes(xml), datetimes(reference));
            EXPECT_EQ(count_of(xml, "<divetime>31:00</divetime>"), 1u);
        }
        sim.stop();
    }
}

TEST(QvtoolShearwaterFaults, ShortBlockFailsTheDownload)
{
    TempDir dir;
    Qvsim sim;
    // The manifest page takes 7 blocks: the 8th is the newest dive's first.
    ASSERT_TRUE(sim.start({"-d", "Shearwater Perdix", "-f", "short-block:block=8"}));
    ProcessResult result = qvtool({"-d", "Shearwater Perdix", "download", "-o", dir.file("dives.xml"), sim.path()});
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("ERROR: Decompression error (LRE phase)."), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("ERROR: Failed to download the dive."), std::string::npos) << result.err;
    sim.stop();
}

TEST(QvtoolShearwaterClock, TimesyncOfPredatorAndTeric)
{
    for (const char *model : {"Shearwater Predator", "Shearwater Teric"}) {
        SCOPED_TRACE(model);
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", model}));
        ProcessResult result = qvtool({"-d", model, "timesync", "-t", "serial", sim.path()});
        expect_exit(result, 0);
        EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
        sim.stop();
    }
    // A device that refuses the clock.
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Shearwater Perdix", "-f", "nak:write=1"}));
    ProcessResult result = qvtool({"-d", "Shearwater Perdix", "timesync", "-t", "serial", sim.path()});
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("Failed to write the dive computer local time."), std::string::npos) << result.err;
    sim.stop();
}

TEST(QvtoolShearwaterBle, DownloadThroughTheFakeBluetoothDaemon)
{
    qvsim::PrivateBus bus;
    std::string error;
    ASSERT_TRUE(bus.start(&error)) << error;
    qvtest::ProcessOptions environment;
    environment.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};

    // The Perdix with its two-byte frame headers, the Perdix 3 without.
    for (const char *model : {"Shearwater Perdix", "Shearwater Perdix 3"}) {
        SCOPED_TRACE(model);
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", model, "--transport", "ble"}, environment));
        TempDir dir;
        const std::string xml = dir.file("ble.xml");
        ProcessResult result = qvtool({"-d", model, "download", "-t", "ble", "-o", xml, sim.path()}, environment);
        expect_exit(result, 0);
        EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
        EXPECT_EQ(without_fingerprints(file_text(xml)), without_fingerprints(golden("shearwater_perdix.xml")));
        sim.stop();
    }
}

} // namespace
