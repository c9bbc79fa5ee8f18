// End-to-end runs of the real qvtool against the real qvsim serving the
// Oceans S1 through the fake Bluetooth daemon: the download against the
// golden file, the fingerprint cache, the clock, a block that fails its CRC
// and a garbled sample line. qvtool is given no transport: the model's own
// (Bluetooth Low Energy) is the one it takes.
#include "e2e_download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qvtest::count_of;
using qvtest::file_text;
using qvtest::ProcessResult;
using qvtest::TempDir;

constexpr char MODEL[] = "Oceans S1";

class QvtoolOceans : public qvtest::BluetoothDownloadTest {
protected:
    qvtest::ServedModel s1()
    {
        qvtest::ServedModel device = served(MODEL);
        device.tool_transport("");
        return device;
    }
};

TEST_F(QvtoolOceans, DownloadMatchesGoldenCacheStopsTheNextAndClockIsSet)
{
    qvtest::ServedModel device = s1();
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new({"oceans_s1.xml", {}, 3});
    device.expect_timesync();
    device.expect_clean_stop();
}

TEST_F(QvtoolOceans, FaultsFailTheDownloadAndKeepTheDivesBefore)
{
    const qvtest::DownloadFault faults[] = {
        // The second dive's third block fails its CRC: acknowledged blocks
        // are never asked for again, the download stops.
        {{"crc:n=2,block=3"}, "ERROR: Unexpected answer checksum (", 1},
        {{"sequence:command=dllist"}, "ERROR: Unexpected packet header.", 0},
    };
    qvtest::ServedModel device = s1();
    for (const qvtest::DownloadFault &fault : faults)
        device.expect_fault(fault);
}

TEST_F(QvtoolOceans, GarbledSampleLineIsReportedNotSilentlyDecoded)
{
    qvtest::ServedModel device = s1();
    ASSERT_TRUE(device.serve({"line"}));
    TempDir dir;
    const ProcessResult result = device.download(dir.file("dives.xml"));
    // The first dive's first sample line reads "90;0,0": its parse fails.
    EXPECT_NE(result.err.find("ERROR: Failed to parse the line '90;0,0'."), std::string::npos) << result.err;
    EXPECT_EQ(count_of(file_text(dir.file("dives.xml")), "<datetime>"), 2u);
    device.stop();
}

TEST_F(QvtoolOceans, QvsimRefusesWhatTheS1CannotServe)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"-d", MODEL}, "is simulated over Bluetooth Low Energy only: serve it with --transport ble."},
        {{"-d", MODEL, "--transport", "ble", "-f", "crc:command=dlsend"}, "unknown command \"dlsend\""},
        {{"-d", MODEL, "--transport", "ble", "-f", "crc:block=0"}, "needs a number"},
        {{"-d", MODEL, "--transport", "ble", "-f", "crc:command=utc,command=dlget"}, "\"command\" given twice"},
    };
    for (const Case &c : cases) {
        const ProcessResult result = qvtest::run_process(QV_TEST_QVSIM, c.args, bus_options());
        EXPECT_EQ(result.exit_code, 1) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

} // namespace
