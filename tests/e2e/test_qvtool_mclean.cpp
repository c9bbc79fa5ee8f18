// End-to-end runs of the real qvtool against the real qvsim serving the
// McLean Extreme, on a pseudo-terminal and through the fake Bluetooth
// daemon: the download against the golden file on both, the fingerprint
// cache, an injected fault, and the clock.
#include "e2e_download.h"

#include <gtest/gtest.h>

namespace {

constexpr char MODEL[] = "McLean Extreme";

TEST(QvtoolMclean, SerialDownloadMatchesGoldenAndCacheStopsTheNext)
{
    qvtest::ServedModel device(MODEL);
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new({"mclean_extreme.xml", {}, 4});
    device.expect_timesync();
    device.expect_clean_stop();
}

TEST(QvtoolMclean, BadChecksumFailsTheDownload)
{
    // The newest dive came before the fault and is kept.
    qvtest::ServedModel(MODEL).expect_fault({{"checksum:n=2"}, "ERROR: Unexpected packet checksum.", 1});
}

class QvtoolMcleanBluetooth : public ::testing::TestWithParam<const char *> {};

TEST_P(QvtoolMcleanBluetooth, DownloadMatchesGolden)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    qvtest::ServedModel device(MODEL, GetParam(), bus.options());
    ASSERT_TRUE(device.serve());
    device.expect_golden_download({"mclean_extreme.xml"});
    device.expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, QvtoolMcleanBluetooth, ::testing::Values("ble", "bluetooth"));

} // namespace
