// End-to-end runs of the real qvtool against the real qvsim: the Cressi
// Edy, the Cressi Leonardo and the Zeagle N2iTiON3 on a pseudo-terminal,
// the Cressi Goa over Bluetooth Low Energy through the fake Bluetooth
// daemon and on a pseudo-terminal, each download's XML against its golden
// file; the fingerprint cache, and injected faults that the protocols
// recover from or report.
//
// These devices keep no clock pair: the dates print as stored, without a
// time zone, and the XML must equal the golden file byte for byte.
#include "e2e_download.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct SerialCase {
    const char *name;
    const char *model;
    const char *golden;
    const char *devinfo; // the device information line, or nullptr
};

void PrintTo(const SerialCase &c, std::ostream *os)
{
    *os << c.model;
}

std::string case_name(const ::testing::TestParamInfo<SerialCase> &param)
{
    return param.param.name;
}

class QvtoolSerialGolden : public ::testing::TestWithParam<SerialCase> {};

// The first download matches the golden file and fills the cache; the
// next one brings nothing new.
TEST_P(QvtoolSerialGolden, DownloadMatchesTheGoldenFileAndTheCacheStopsTheNext)
{
    const SerialCase &c = GetParam();
    qvtest::ServedModel device(c.model);
    ASSERT_TRUE(device.serve());
    qvtest::GoldenDownload expected{c.golden};
    if (c.devinfo != nullptr)
        expected.reports.push_back(c.devinfo);
    device.expect_golden_then_nothing_new(expected);
    device.expect_clean_stop();
}

INSTANTIATE_TEST_SUITE_P(
    Families, QvtoolSerialGolden,
    ::testing::Values(SerialCase{"Edy", "Cressi Edy", "cressi_edy.xml", "Event: model=8 (0x00000008)"},
                      SerialCase{"Leonardo", "Cressi Leonardo", "cressi_leonardo.xml",
                                 "Event: model=1 (0x00000001), firmware=0 (0x00000000), serial=120457"},
                      SerialCase{"Zeagle", "Zeagle N2iTiON3", "zeagle_n2ition3.xml",
                                 "Event: model=0 (0x00000000), firmware=0 (0x00000000), serial=0"}),
    case_name);

// A wrong echo is retried; a damaged Goa block ends the download with the
// dives before it kept; the Leonardo's corrupted memory transfer fails the
// download.
TEST(QvtoolCressiFaults, RecoveredAndReportedFaults)
{
    struct Case {
        const char *model;
        qvtest::DownloadFault fault;
    };
    const Case cases[] = {
        {"Cressi Edy", {{"bad-echo"}, "Unexpected echo.", 3, 0}},
        {"Cressi Goa", {{"block-crc:n=2,block=1"}, "Unexpected answer checksum.", 1}},
        {"Cressi Leonardo", {{"crc"}, "Unexpected answer bytes.", 0}},
        {"Zeagle N2iTiON3", {{"checksum:n=2"}, "Unexpected answer checksum.", 0}},
    };
    for (const Case &c : cases)
        qvtest::ServedModel(c.model).expect_fault(c.fault);
}

class QvtoolGoaBle : public qvtest::BluetoothDownloadTest {};

// Over BLE the identification comes from three characteristics and each
// request waits two seconds: one download of the four dives.
TEST_F(QvtoolGoaBle, DownloadMatchesTheGoldenFile)
{
    qvtest::ServedModel device = served("Cressi Goa");
    ASSERT_TRUE(device.serve());
    device.expect_golden_download(
        {"cressi_goa.xml", {"Event: model=2 (0x00000002), firmware=250 (0x000000fa), serial=3105127"}});
    device.expect_clean_stop();
}

} // namespace
