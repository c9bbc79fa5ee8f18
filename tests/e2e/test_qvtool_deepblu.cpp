// End-to-end runs of the real qvtool against the real qvsim serving the
// Deepblu Cosmiq+ through the fake Bluetooth daemon (20-byte notifications,
// so that most answer lines arrive split): the download against the golden
// file, the fingerprint cache, the clock, and injected faults that fail the
// download while keeping the dives that came before.
#include "e2e_download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qvtest::ProcessResult;

constexpr char MODEL[] = "Deepblu Cosmiq+";

class QvtoolDeepblu : public qvtest::BluetoothDownloadTest {};

TEST_F(QvtoolDeepblu, DownloadMatchesGoldenCacheStopsTheNextAndClockIsSet)
{
    qvtest::ServedModel device = served(MODEL);
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new(
        {"deepblu_cosmiq.xml",
         {"Event: model=0 (0x00000000), firmware=7 (0x00000007), serial=96432444 (0x05bf713c)"},
         3});
    device.expect_timesync();
    device.expect_clean_stop();
}

TEST_F(QvtoolDeepblu, FaultsFailTheDownloadAndKeepEarlierDives)
{
    const qvtest::DownloadFault faults[] = {
        // The second piece of the second dive's profile.
        {{"checksum:n=2,line=3"}, "ERROR: Unexpected packet checksum (01).", 1},
        // The first piece of the newest header.
        {{"malformed:command=0x41,line=2"}, "ERROR: Unexpected packet data.", 0},
    };
    qvtest::ServedModel device = served(MODEL);
    for (const qvtest::DownloadFault &fault : faults)
        device.expect_fault(fault);
}

// qvsim serves the Cosmiq+ over Bluetooth LE only, and says so; a fault
// line of 0 is refused.
TEST_F(QvtoolDeepblu, QvsimRefusesWhatItCannotServe)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"-d", MODEL}, "is simulated over Bluetooth Low Energy only: serve it with --transport ble."},
        {{"-d", MODEL, "--transport", "ble", "-f", "checksum:line=0"}, "\"line=0\" needs a number"},
        {{"-d", MODEL, "--transport", "ble", "-f", "garbled"}, "garbled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const ProcessResult result = qvtest::run_process(QV_TEST_QVSIM, c.args, bus_options());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

} // namespace
