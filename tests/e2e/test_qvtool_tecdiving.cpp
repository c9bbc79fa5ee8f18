// End-to-end runs of the real qvtool against the real qvsim serving the
// Tecdiving DiveComputer.eu on a pseudo-terminal and over the fake
// Bluetooth daemon's serial port profile: the download against the golden
// file, the fingerprint cache, and injected faults.
//
// The built-in logbook is qvsim::divecomputereu::builtin_logbook(): three
// dives, delivered newest first.
#include "e2e_download.h"

#include <gtest/gtest.h>

namespace {

constexpr char MODEL[] = "Tecdiving DiveComputer.eu";

TEST(QvtoolTecdiving, SerialDownloadMatchesGoldenAndCacheStopsTheNext)
{
    qvtest::ServedModel device(MODEL);
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new({"tecdiving_divecomputereu.xml", {}, 3});
    device.expect_clean_stop();
}

TEST(QvtoolTecdiving, BadCrcFailsTheDownloadAndKeepsWhatCameBefore)
{
    // The newest dive came before the fault and is kept.
    qvtest::ServedModel(MODEL).expect_fault({{"crc:n=2"}, "ERROR: Unexpected packet checksum.", 1});
}

TEST(QvtoolTecdiving, BluetoothSerialPortDownloadMatchesGolden)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    qvtest::ServedModel device(MODEL, "bluetooth", bus.options());
    ASSERT_TRUE(device.serve());
    device.expect_golden_download({"tecdiving_divecomputereu.xml"});
    device.expect_clean_stop();
}

} // namespace
