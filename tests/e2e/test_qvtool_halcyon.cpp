// End-to-end runs of the real qvtool against the real qvsim serving the
// Halcyon Symbios through the fake Bluetooth daemon: the scan finds it by
// its advertised name, the download matches the golden file, the
// fingerprint cache stops the next one, the clock is set, and faults of the
// block stream are recovered from or reported with the dives before them
// kept.
#include "e2e_download.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qvtest::expect_exit;
using qvtest::ProcessResult;
using qvtest::qvtool;

constexpr char HUD[] = "Halcyon Symbios HUD";
constexpr char HANDSET[] = "Halcyon Symbios Handset";

class QvtoolHalcyon : public qvtest::BluetoothDownloadTest {
protected:
    // The scan lists the served device under its advertised name.
    void expect_scan(const qvtest::ServedModel &device, const std::string &name)
    {
        const ProcessResult result = qvtool({"-d", device.model(), "scan", "-t", "ble"}, bus_options());
        expect_exit(result, 0);
        EXPECT_EQ(result.out, device.where() + "\t" + name + "\n");
    }
};

TEST_F(QvtoolHalcyon, ScanDownloadCacheAndClock)
{
    qvtest::ServedModel device = served(HUD);
    ASSERT_TRUE(device.serve());
    // The model table's name rule knows the advertised name.
    expect_scan(device, "H0100020417");
    device.expect_golden_then_nothing_new(
        {"halcyon_symbios.xml", {"Event: model=1 (0x00000001), firmware=66562 (0x00010402), serial=20417"}});
    device.expect_timesync();
    device.expect_clean_stop();
}

TEST_F(QvtoolHalcyon, HandsetShowsItsOwnName)
{
    qvtest::ServedModel device = served(HANDSET);
    ASSERT_TRUE(device.serve({"crc:block=2"}));
    expect_scan(device, "H0700020417");
    // A damaged block is asked for again; the download is whole.
    device.expect_golden_download({.file = "halcyon_symbios.xml",
                                   .reports = {"ERROR: Unexpected packet checksum", "Event: model=7 (0x00000007)"},
                                   .clean = false});
    device.stop();
}

TEST_F(QvtoolHalcyon, BlockStreamFaultsKeepTheDivesBefore)
{
    // The newest dive came before the fault and is kept.
    const qvtest::DownloadFault faults[] = {
        {{"crc:n=2,times=4"}, "ERROR: Reached the maximum number of retries.", 1},
        {{"lost-ack:n=2,block=2"}, "ERROR: Unexpected block sequence number (0002 0003).", 1},
    };
    qvtest::ServedModel device = served(HUD);
    for (const qvtest::DownloadFault &fault : faults)
        device.expect_fault(fault);
}

} // namespace
