// End-to-end runs of the real qvtool download against the real qvsim
// serving the Oceanic Atom 2 family: the Atom 2.0 and the Sherwood Sage on
// a pseudo-terminal (XML against the golden files, the fingerprint cache,
// a retried answer), and the Sage over Bluetooth Low Energy through the
// fake Bluetooth daemon on a private bus.
//
// The built-in logbook that qvsim serves is qvsim::atom2::builtin_logbook():
// four dives in both wrapping rings; the device delivers them newest first.
#include "process.h"

#include "sim/fake_bluez.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using qvtest::ProcessResult;
using qvtest::Stream;
using qvtest::TempDir;

// qvsim running in the background; the first line it prints is where the
// device is (a terminal path, or a Bluetooth address).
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
        if (!line)
            return ::testing::AssertionFailure() << "qvsim printed nothing; stderr: " << process_.output(Stream::err);
        where_ = *line;
        return ::testing::AssertionSuccess();
    }

    const std::string &where() const { return where_; }

    ProcessResult stop()
    {
        running_ = false;
        process_.signal(SIGTERM);
        return process_.wait(30s);
    }

private:
    qvtest::Process process_;
    std::string where_;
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
    EXPECT_EQ(result.term_signal, 0);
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
    return qvtest::read_file(path).value_or("<no file " + path + ">");
}

struct Case {
    const char *model;
    const char *golden;
};

class QvtoolOceanicPty : public ::testing::TestWithParam<Case> {};

TEST_P(QvtoolOceanicPty, DownloadMatchesTheGoldenFileAndTheCacheStopsTheNextOne)
{
    const Case &c = GetParam();
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", c.model}));

    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
    const std::string xml = dir.file("dives.xml");
    ProcessResult result = qvtool({"-d", c.model, "download", "-c", cache, "-o", xml, sim.where()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(serial=123456 \(0x0001e240\))"))) << result.err;
    EXPECT_EQ(file_text(xml), golden(c.golden));

    // The cache holds the newest dive's logbook entry: nothing is new.
    const std::string again = dir.file("again.xml");
    result = qvtool({"-d", c.model, "download", "-c", cache, "-o", again, sim.where()});
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("Dive: "), std::string::npos) << result.err;
    EXPECT_EQ(file_text(again), "<device>\n</device>\n");

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

INSTANTIATE_TEST_SUITE_P(Models, QvtoolOceanicPty,
                         ::testing::Values(Case{"Oceanic Atom 2.0", "oceanic_atom2.xml"},
                                           Case{"Sherwood Sage", "oceanic_sage.xml"}),
                         [](const ::testing::TestParamInfo<Case> &param_info) {
                             const std::string name = param_info.param.golden; // oceanic_<name>.xml
                             return name.substr(8, name.find('.') - 8);
                         });

TEST(QvtoolOceanicFaults, BadAnswersAreRetriedAndARefusalEndsTheOpen)
{
    TempDir dir;
    {
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", "Oceanic Atom 2.0", "-f", "checksum:n=2", "-f", "silence:n=5"}));
        const std::string xml = dir.file("retried.xml");
        ProcessResult result = qvtool({"-d", "Oceanic Atom 2.0", "download", "-o", xml, sim.where()});
        expect_exit(result, 0);
        EXPECT_NE(result.err.find("Unexpected answer checksum."), std::string::npos) << result.err;
        EXPECT_EQ(file_text(xml), golden("oceanic_atom2.xml"));
    }
    {
        Qvsim sim;
        ASSERT_TRUE(sim.start({"-d", "Oceanic Atom 2.0", "-f", "refuse:command=0x84"}));
        ProcessResult result =
            qvtool({"-d", "Oceanic Atom 2.0", "download", "-o", dir.file("refused.xml"), sim.where()});
        expect_exit(result, 1);
        EXPECT_NE(result.err.find("Unexpected answer start byte(s)."), std::string::npos) << result.err;
    }
}

TEST(QvtoolOceanicBle, DownloadThroughTheFakeBluetoothDaemon)
{
    qvsim::PrivateBus bus;
    std::string error;
    ASSERT_TRUE(bus.start(&error)) << error;
    qvtest::ProcessOptions environment;
    environment.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};

    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Sherwood Sage", "--transport", "ble"}, environment));

    TempDir dir;
    const std::string xml = dir.file("ble.xml");
    ProcessResult result =
        qvtool({"-d", "Sherwood Sage", "download", "-t", "ble", "-o", xml, sim.where()}, environment);
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Bluetooth device name"), std::string::npos) << result.err;
    EXPECT_EQ(file_text(xml), golden("oceanic_sage.xml"));
}

} // namespace
