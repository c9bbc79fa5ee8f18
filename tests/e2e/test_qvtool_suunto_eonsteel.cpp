// End-to-end runs of the real qvtool against the real qvsim serving the
// Suunto EON Steel family over Bluetooth Low Energy through the fake
// Bluetooth daemon: the download against the golden file, the fingerprint
// cache, an injected fault, a link that drops in the middle of the
// download, and the clock.
//
// The built-in logbook is qvsim::eonsteel::builtin_logbook(): three dives,
// delivered newest first.
#include "e2e_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::ProcessResult;
using qvtest::TempDir;

constexpr char MODEL[] = "Suunto EON Steel";

class QvtoolEonSteel : public qvtest::BluetoothDownloadTest {};

// The newest dive's start time is the fingerprint: the next download finds
// nothing new.
TEST_F(QvtoolEonSteel, DownloadMatchesGoldenAndCacheStopsTheNext)
{
    qvtest::ServedModel device = served(MODEL);
    ASSERT_TRUE(device.serve());
    device.expect_golden_then_nothing_new({"suunto_eonsteel.xml", {"serial=1734012345"}, 3});
    device.expect_clean_stop();
}

TEST_F(QvtoolEonSteel, BadChecksumFailsTheDownload)
{
    served(MODEL).expect_fault({{"crc:n=2"}, "ERROR: Invalid checksum (expected "});
}

// The golden file as a download that ended after its first dives.
std::string golden_first_dives(size_t dives)
{
    const std::string xml = golden("suunto_eonsteel.xml");
    size_t end = 0;
    for (size_t i = 0; i < dives; ++i)
        end = xml.find("</dive>\n", end) + 8;
    return xml.substr(0, end) + "</device>\n";
}

// The link drops in the middle of the third dive's transfer (the device
// disconnects, or is also forgotten, or the Bluetooth daemon leaves the bus):
// qvtool fails at once, not after a read's 5 s time-out, says why in one
// line and keeps the two dives that came before.
TEST_F(QvtoolEonSteel, ALinkDropEndsTheDownloadAtOnce)
{
    using namespace std::chrono_literals;
    struct Case {
        const char *drop;
        const char *message;
    };
    const Case cases[] = {
        {"disconnect:notification=600", "ERROR: The device disconnected."},
        {"remove:write=38", "ERROR: The device disconnected."},
        {"leave:notification=600", "ERROR: The Bluetooth service is gone."},
    };
    qvtest::ServedModel device = served(MODEL);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.drop);
        ASSERT_TRUE(device.serve({}, {"--ble-drop", c.drop}));
        TempDir dir;
        const auto started = std::chrono::steady_clock::now();
        ProcessResult result = device.download(dir.file("dives.xml"));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        expect_exit(result, 1);
        EXPECT_LT(elapsed, 4s);
        EXPECT_EQ(count_of(result.err, c.message), 1u) << result.err;
        EXPECT_EQ(result.err.find("Bluetooth service error"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Timeout"), std::string::npos) << result.err;
        EXPECT_EQ(file_text(dir.file("dives.xml")), golden_first_dives(2));
        device.expect_clean_stop();
    }
}

TEST_F(QvtoolEonSteel, Timesync)
{
    qvtest::ServedModel device = served(MODEL);
    ASSERT_TRUE(device.serve());
    device.expect_timesync();
    device.stop();
}

TEST_F(QvtoolEonSteel, ServedOverBluetoothLowEnergyOnly)
{
    EXPECT_FALSE(served(MODEL, "").serve());
}

} // namespace
