// End-to-end runs of the real qvtool download against the real qvsim
// serving the Mares Icon HD family: the Icon HD (flash ring) on a
// pseudo-terminal with the fingerprint cache and a retried answer, and the
// Genius (object dictionary) on a pseudo-terminal and over Bluetooth Low
// Energy through the fake Bluetooth daemon on a private bus; the Nemo, which
// sends its memory unasked, and the Puck on a pseudo-terminal.
//
// The built-in logbooks are qvsim::mares::iconhd_logbook() and
// qvsim::mares::genius_logbook(): three dives each, delivered newest first.
#include "e2e_download.h"

#include <gtest/gtest.h>

namespace {

TEST(QvtoolMares, IconHDMatchesTheGoldenFileAndTheCacheStopsTheNextDownload)
{
    qvtest::ServedModel device("Mares Icon HD");
    ASSERT_TRUE(device.serve({"trailer:n=2"}));
    // The spoiled answer was repeated.
    device.expect_golden_then_nothing_new({.file = "mares_iconhd.xml",
                                           .reports = {"Unexpected packet trailer byte (00).", "serial=20140815 "},
                                           .clean = false});
    device.expect_clean_stop();
}

TEST(QvtoolMares, GeniusOnTheCableMatchesTheGoldenFile)
{
    qvtest::ServedModel device("Mares Genius");
    ASSERT_TRUE(device.serve());
    device.expect_golden_download({"mares_genius.xml"});
    device.expect_clean_stop();
}

TEST(QvtoolMares, GeniusOverBluetoothLowEnergyMatchesTheGoldenFile)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    qvtest::ServedModel device("Mares Genius", "ble", bus.options());
    ASSERT_TRUE(device.serve());
    device.expect_golden_download({"mares_genius.xml", {"serial=417263 "}});
    device.expect_clean_stop();
}

TEST(QvtoolMares, NemoStreamsItsMemoryUnasked)
{
    qvtest::ServedModel device("Mares Nemo");
    // The second copy of one packet is spoiled: the first one is used.
    ASSERT_TRUE(device.serve({"second:n=7"}));
    device.expect_golden_download({.file = "mares_nemo.xml",
                                   .reports = {"Only the first packet has a correct checksum.", "serial=2718 "},
                                   .clean = false});
    device.expect_clean_stop();
}

TEST(QvtoolMares, PuckMatchesTheGoldenFile)
{
    qvtest::ServedModel device("Mares Puck");
    ASSERT_TRUE(device.serve({"checksum:n=3"}));
    device.expect_golden_download(
        {.file = "mares_puck.xml", .reports = {"Unexpected answer checksum."}, .clean = false});
    device.expect_clean_stop();
}

} // namespace
