// End-to-end runs of the real qvtool against the real qvsim serving the
// Divesoft Freedom and Liberty over Bluetooth Low Energy through the fake
// Bluetooth daemon: the downloads of both log versions against their golden
// files, the fingerprint cache, and injected faults.
//
// The built-in logbooks are qvsim::divesoft::builtin_logbook(2) (Freedom,
// three dives) and builtin_logbook(1) (Liberty, two dives), delivered
// newest first.
#include "e2e_download.h"

#include <gtest/gtest.h>

namespace {

class QvtoolDivesoft : public qvtest::BluetoothDownloadTest {};

// The newest dive's fingerprint is cached: the next download finds nothing
// new, and that is no failure.
TEST_F(QvtoolDivesoft, FreedomDownloadMatchesGoldenAndCacheStopsTheNext)
{
    qvtest::ServedModel device = served("Divesoft Freedom");
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new({"divesoft_freedom.xml", {}, 3});
    device.expect_clean_stop();
}

TEST_F(QvtoolDivesoft, LibertyDownloadMatchesGolden)
{
    qvtest::ServedModel device = served("Divesoft Liberty");
    ASSERT_TRUE(device.serve());
    device.expect_golden_download({"divesoft_liberty.xml"});
    device.stop();
}

// What was downloaded before the failure is kept.
TEST_F(QvtoolDivesoft, FaultsFailTheDownloadWithTheirMessage)
{
    const qvtest::DownloadFault faults[] = {
        {{"crc:n=2"}, "ERROR: Unexpected packet checksum (", 1},
        {{"order"}, "ERROR: Unexpected packet sequence number (", 0},
        {{"flags:type=66"}, "ERROR: Unexpected packet flags (128).", 0},
    };
    qvtest::ServedModel device = served("Divesoft Freedom");
    for (const qvtest::DownloadFault &fault : faults)
        device.expect_fault(fault);
}

TEST_F(QvtoolDivesoft, ServedOverBluetoothLowEnergyOnly)
{
    qvtest::ServedModel device = served("Divesoft Freedom", "");
    EXPECT_FALSE(device.serve());
}

} // namespace
