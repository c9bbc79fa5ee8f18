// End-to-end runs of the real qvtool against the real qvsim: the Seac
// Screen on a pseudo-terminal and the Seac Tablet over Bluetooth Low Energy
// through the fake Bluetooth daemon, each download's XML against its golden
// file; the fingerprint cache, a damaged answer that is asked for again and
// one that never gets through.
//
// The dates print with the time zone the device stored; the XML must equal
// the golden file byte for byte.
#include "e2e_download.h"

#include <gtest/gtest.h>

namespace {

// The first download matches the golden file and fills the cache; the next
// one brings nothing new.
TEST(QvtoolSeac, ScreenDownloadMatchesTheGoldenFileAndTheCacheStopsTheNext)
{
    qvtest::ServedModel device("Seac Screen");
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new(
        {"seac_screen.xml", {"Event: model=2 (0x00000002), firmware=16909060 (0x01020304), serial=2406117"}});
    device.expect_clean_stop();
}

// A damaged CRC is asked for again; five damaged answers in a row end the
// download with a protocol error.
TEST(QvtoolSeac, RecoveredAndReportedFaults)
{
    const qvtest::DownloadFault faults[] = {
        {{"crc:n=2"}, "Unexpected packet checksum (", 4, 0},
        {{"crc:command=0x40,n=1", "crc:command=0x40,n=2", "crc:command=0x40,n=3", "crc:command=0x40,n=4",
          "crc:command=0x40,n=5"},
         "Unexpected packet checksum (",
         0,
         1},
    };
    qvtest::ServedModel device("Seac Action");
    for (const qvtest::DownloadFault &fault : faults)
        device.expect_fault(fault);
}

class QvtoolSeacBle : public qvtest::BluetoothDownloadTest {};

// The Tablet over BLE: the answers come in 244-byte notifications; its
// samples carry the tank pressure.
TEST_F(QvtoolSeacBle, TabletDownloadMatchesTheGoldenFile)
{
    qvtest::ServedModel device = served("Seac Tablet");
    ASSERT_TRUE(device.serve());
    device.expect_golden_download(
        {"seac_tablet.xml", {"Event: model=16 (0x00000010), firmware=16909060 (0x01020304), serial=2406117"}});
    device.expect_clean_stop();
}

} // namespace
