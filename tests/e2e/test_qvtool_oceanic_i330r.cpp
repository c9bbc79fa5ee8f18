// End-to-end runs of the real qvtool against the real qvsim serving the
// Aqualung i330R behind the fake Bluetooth daemon on a private bus: the
// first connection asks for the PIN (typed on standard input) and stores
// the access code in accesscode.bin, the second presents it without asking;
// the authentication code comes from authcode.bin beside it, and without
// that file the device's refusal names the missing setting.
#include "bus_environment.h"
#include "qvtool_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>

namespace {

using qvtest::ProcessOptions;
using qvtest::ProcessResult;
using qvtest::TempDir;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::Qvsim;
using qvtest::qvtool;

constexpr char MODEL[] = "Aqualung i330R";
constexpr char PIN_PROMPT[] = "Enter PIN code: ";

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

TEST(QvtoolI330r, PairsWithThePinOnceThenUsesTheStoredAccessCode)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());

    // qvsim and qvtool both find the authentication codes in their
    // directory: nine bytes for the DSX, nine for the others.
    TempDir dir;
    const std::string codes = std::string("DSXDSXDSX") + "\x01\x02\x03\x04\x05\x06\x07\x08\x09";
    write_file(dir.file("authcode.bin"), codes);

    ProcessOptions options = bus.options();
    options.working_directory = dir.path();
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "ble"}, options));

    // First connection: the PIN the device shows is typed.
    ProcessOptions first = options;
    first.input = "123456\n";
    ProcessResult result = qvtool({"-d", MODEL, "download", "-t", "ble", "-o", "first.xml", sim.where()}, first);
    expect_exit(result, 0);
    EXPECT_NE(result.err.find(PIN_PROMPT), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Access denied, no access code."), std::string::npos) << result.err;
    EXPECT_EQ(file_text(dir.file("first.xml")), golden("pelagic_i330r.xml"));
    struct stat st = {};
    ASSERT_EQ(stat(dir.file("accesscode.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16);

    // Second connection: no prompt, nothing typed.
    result = qvtool({"-d", MODEL, "download", "-t", "ble", "-o", "second.xml", sim.where()}, options);
    expect_exit(result, 0);
    EXPECT_EQ(result.err.find(PIN_PROMPT), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_EQ(file_text(dir.file("second.xml")), golden("pelagic_i330r.xml"));

    // Without the authentication codes the device refuses the exchange.
    TempDir other;
    write_file(other.file("accesscode.bin"), file_text(dir.file("accesscode.bin")));
    ProcessOptions bare = bus.options();
    bare.working_directory = other.path();
    result = qvtool({"-d", MODEL, "download", "-t", "ble", "-o", "none.xml", sim.where()}, bare);
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("pelagic_i330r_set_authcode"), std::string::npos) << result.err;

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolI330r, AWrongPinIsRefused)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    TempDir dir;
    ProcessOptions options = bus.options();
    options.working_directory = dir.path();
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", MODEL, "--transport", "ble"}, options));

    options.input = "111111\n";
    ProcessResult result = qvtool({"-d", MODEL, "download", "-t", "ble", "-o", "x.xml", sim.where()}, options);
    expect_exit(result, 1);
    EXPECT_NE(result.err.find("Failed to request the access code."), std::string::npos) << result.err;
    struct stat st = {};
    EXPECT_NE(stat(dir.file("accesscode.bin").c_str(), &st), 0);
}

} // namespace
