// End-to-end runs of the real qvtool against the real qvsim: the Seac
// Screen on a pseudo-terminal and the Seac Tablet over Bluetooth Low Energy
// through the fake Bluetooth daemon, each download's XML against its golden
// file; the fingerprint cache, a damaged answer that is asked for again and
// one that never gets through.
//
// The dates print with the time zone the device stored; the XML must equal
// the golden file byte for byte.
#include "bus_environment.h"
#include "qvtool_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using qvtest::count_of;
using qvtest::expect_exit;
using qvtest::file_text;
using qvtest::golden;
using qvtest::ProcessResult;
using qvtest::Qvsim;
using qvtest::qvtool;
using qvtest::TempDir;

// The first download matches the golden file and fills the cache; the next
// one brings nothing new.
TEST(QvtoolSeac, ScreenDownloadMatchesTheGoldenFileAndTheCacheStopsTheNext)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Seac Screen"}));
    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);

    ProcessResult result =
        qvtool({"-d", "Seac Screen", "download", "-c", cache, "-o", dir.file("all.xml"), sim.path()});
    expect_exit(result, 0, "first download");
    EXPECT_NE(result.err.find("Event: model=2 (0x00000002), firmware=16909060 (0x01020304), serial=2406117"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(file_text(dir.file("all.xml")), golden("seac_screen.xml"));

    result = qvtool({"-d", "Seac Screen", "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()});
    expect_exit(result, 0, "second download");
    EXPECT_EQ(file_text(dir.file("none.xml")), "<device>\n</device>\n");

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// A damaged CRC is asked for again; five damaged answers in a row end the
// download with a protocol error.
TEST(QvtoolSeac, RecoveredAndReportedFaults)
{
    struct Case {
        std::vector<std::string> faults;
        int exit_code;
        size_t dives;
    };
    const Case cases[] = {
        {{"crc:n=2"}, 0, 4},
        {{"crc:command=0x40,n=1", "crc:command=0x40,n=2", "crc:command=0x40,n=3", "crc:command=0x40,n=4",
          "crc:command=0x40,n=5"},
         1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults.size());
        TempDir dir;
        Qvsim sim;
        std::vector<std::string> args = {"-d", "Seac Action"};
        for (const std::string &fault : c.faults) {
            args.push_back("-f");
            args.push_back(fault);
        }
        ASSERT_TRUE(sim.start(args));
        ProcessResult result = qvtool({"-d", "Seac Action", "download", "-o", dir.file("x.xml"), sim.path()});
        expect_exit(result, c.exit_code, c.faults.front());
        EXPECT_NE(result.err.find("Unexpected packet checksum ("), std::string::npos) << result.err;
        EXPECT_EQ(count_of(file_text(dir.file("x.xml")), "<dive>"), c.dives);
    }
}

class QvtoolSeacBle : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }

    qvtest::BusEnvironment bus;
};

// The Tablet over BLE: the answers come in 244-byte notifications; its
// samples carry the tank pressure.
TEST_F(QvtoolSeacBle, TabletDownloadMatchesTheGoldenFile)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Seac Tablet", "--transport", "ble"}, bus.options()));
    ProcessResult result = qvtool(
        {"-d", "Seac Tablet", "download", "-t", "ble", "-o", dir.file("dives.xml"), sim.path()}, bus.options());
    expect_exit(result, 0, "BLE download");
    EXPECT_NE(result.err.find("Event: model=16 (0x00000010), firmware=16909060 (0x01020304), serial=2406117"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(file_text(dir.file("dives.xml")), golden("seac_tablet.xml"));
    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

} // namespace
