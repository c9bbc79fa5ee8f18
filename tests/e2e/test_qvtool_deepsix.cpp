// End-to-end runs of the real qvtool against the real qvsim serving the
// Deep Six Excursion through the fake Bluetooth daemon: the download of both
// record formats against the golden file, the fingerprint cache, the clock,
// and injected faults that fail the download while keeping the dives that
// came before.
#include "e2e_download.h"

#include <gtest/gtest.h>

namespace {

constexpr char MODEL[] = "Deep Six Excursion";

class QvtoolDeepsix : public qvtest::BluetoothDownloadTest {};

TEST_F(QvtoolDeepsix, DownloadMatchesGoldenCacheStopsTheNextAndClockIsSet)
{
    qvtest::ServedModel device = served(MODEL);
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new(
        {"deepsix_excursion.xml", {"Event: model=0 (0x00000000), firmware=13890 (0x00003642), serial=204871530"}, 4});
    device.expect_timesync();
    device.expect_clean_stop();
}

// The relabelled twins advertise their own names and download the same way.
TEST_F(QvtoolDeepsix, TwinsDownloadUnderTheirOwnNames)
{
    for (const char *model : {"Crest CR-4", "Scorpena Alpha"}) {
        qvtest::ServedModel device = served(model);
        ASSERT_TRUE(device.serve());
        device.expect_golden_download({"deepsix_excursion.xml"});
        device.stop();
    }
}

TEST_F(QvtoolDeepsix, FaultsFailTheDownloadAndKeepEarlierDives)
{
    const qvtest::DownloadFault faults[] = {
        // The second header request (the second newest dive).
        {{"checksum:sub=0x02,n=2"}, "ERROR: Unexpected packet checksum", 1},
        // The first profile piece of the newest dive.
        {{"wrong-header"}, "ERROR: Unexpected packet header.", 0},
    };
    qvtest::ServedModel device = served(MODEL);
    for (const qvtest::DownloadFault &fault : faults)
        device.expect_fault(fault);
}

} // namespace
