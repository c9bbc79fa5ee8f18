// End-to-end runs of the real qvtool against the real qvsim serving the
// Uwatec Smart family on a pseudo-terminal (the serial cradle of the
// Meridian, Mantis and Chromis): the XML of a whole download against the
// golden file, the fingerprint cache (only newer dives on the next run),
// another record format through the reported model code, an injected
// protocol fault, the clean failure of infrared models on a kernel without
// IrDA sockets, and a download over Bluetooth Low Energy through the fake
// Bluetooth daemon (the device served over the Nordic UART service).
#include "e2e_download.h"

#include "sim/uwatec/uwatec_smart_dives.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using qvtest::ProcessResult;
using qvtest::TempDir;
using qvtest::count_of;
using qvtest::golden;
using qvtest::Qvsim;
using qvtest::qvtool;

// What qvsim reports as the serial number, and the cache file it gives.
constexpr unsigned int SERIAL = 20241211;

std::string cache_name()
{
    char name[32];
    std::snprintf(name, sizeof(name), "smart-%08X.bin", SERIAL);
    return name;
}

// The device times of the built-in logbook, newest first, as fingerprints.
std::vector<std::string> fingerprints(unsigned int model)
{
    std::vector<std::string> out;
    const auto dives = qvsim::uwatec::builtin_logbook(model);
    for (auto it = dives.rbegin(); it != dives.rend(); ++it) {
        char text[16];
        const uint32_t t = it->timestamp;
        std::snprintf(text, sizeof(text), "%02X%02X%02X%02X", t & 0xFF, (t >> 8) & 0xFF, (t >> 16) & 0xFF,
                      (t >> 24) & 0xFF);
        out.push_back(text);
    }
    return out;
}

TEST(QvtoolUwatec, DownloadMatchesTheGoldenFileAndTheCacheKeepsTheNewestDive)
{
    TempDir dir;
    Qvsim sim;
    ASSERT_TRUE(sim.start({"-d", "Scubapro Meridian"}));

    const std::string cache = dir.file("cache");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
    const std::string xml = dir.file("all.xml");
    ProcessResult result =
        qvtool({"-d", "Scubapro Meridian", "download", "-c", cache, "-o", xml, sim.path()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Event: model=32 (0x00000020), firmware=14 (0x0000000e), serial=20241211"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(Event: progress 100\.00% \(([0-9]+)/\1\))")))
        << result.err;

    const std::optional<std::string> text = qvtest::read_file(xml);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, golden("uwatec_meridian.xml"));

    // The newest dive's fingerprint is its device time.
    const std::vector<std::string> expected = fingerprints(0x20);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_NE(text->find("<number>1</number>\n<size>"), std::string::npos);
    EXPECT_LT(text->find("<fingerprint>" + expected[0] + "</fingerprint>"),
              text->find("<fingerprint>" + expected[2] + "</fingerprint>"));
    std::optional<std::string> cached = qvtest::read_file(cache + "/" + cache_name());
    ASSERT_TRUE(cached.has_value());
    ASSERT_EQ(cached->size(), 4u);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%02X%02X%02X%02X", static_cast<unsigned char>((*cached)[0]),
                  static_cast<unsigned char>((*cached)[1]), static_cast<unsigned char>((*cached)[2]),
                  static_cast<unsigned char>((*cached)[3]));
    EXPECT_EQ(std::string(hex), expected[0]);

    // The next download asks only for newer dives: there are none.
    result = qvtool({"-d", "Scubapro Meridian", "download", "-c", cache, "-o", dir.file("none.xml"), sim.path()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(qvtest::read_file(dir.file("none.xml")), "<device>\n</device>\n");
    EXPECT_NE(result.err.find("Event: progress 100.00% (15/15)"), std::string::npos) << result.err;

    // A fingerprint of the oldest dive: the two newer ones.
    result = qvtool({"-d", "Scubapro Meridian", "download", "-p", expected[2], "-o", dir.file("two.xml"),
                     sim.path()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string two = qvtest::read_file(dir.file("two.xml")).value_or("");
    EXPECT_EQ(count_of(two, "<dive>"), 2u);
    EXPECT_EQ(two.find(expected[2]), std::string::npos);

    ProcessResult stopped = sim.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST(QvtoolUwatec, ReportedModelPicksTheRecordFormat)
{
    // The cradle reports an Aladin Tec 2G: its dives are parsed in that
    // model's format (one-byte oxygen fields, gas switches in the second
    // alarm table, no tank pressures).
    qvtest::ServedModel device("Scubapro Meridian");
    ASSERT_TRUE(device.serve({}, {"--model", "0x13"}));
    TempDir dir;
    ProcessResult result = device.download(dir.file("tec.xml"));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string xml = qvtest::read_file(dir.file("tec.xml")).value_or("");
    EXPECT_EQ(count_of(xml, "<dive>"), 3u);
    EXPECT_EQ(count_of(xml, "<pressure"), 0u);
    EXPECT_EQ(count_of(xml, "<gasmix>1</gasmix>"), 1u) << "the switch to the second mix";
    EXPECT_EQ(count_of(xml, "bookmark"), 2u);
    EXPECT_EQ(count_of(xml, "<salinity density=\"1025.0\">salt</salinity>"), 1u);
}

// The fault strikes once: no dive comes, and the next download works.
TEST(QvtoolUwatec, ProtocolFaultFailsTheDownload)
{
    qvtest::ServedModel("Scubapro Chromis").expect_fault({{"checksum"}, "Unexpected answer checksum.", 0, 1, 3});
}

TEST(QvtoolUwatec, InfraredModelsFailCleanlyWithoutIrda)
{
    const int fd = ::socket(AF_IRDA, SOCK_STREAM, 0);
    if (fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "this kernel has IrDA sockets";
    }

    TempDir dir;
    // The Smart Pro and the Galileo are reached over infrared only.
    for (const char *model : {"Uwatec Smart Pro", "Uwatec Galileo Sol"}) {
        ProcessResult result = qvtool({"-d", model, "download", "-o", dir.file("x.xml")});
        EXPECT_EQ(result.exit_code, 1) << model;
        EXPECT_EQ(result.term_signal, 0) << model;
        EXPECT_NE(result.err.find("Opening the I/O stream (irda"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Failed to open the irda socket."), std::string::npos) << result.err;
    }
}

TEST(QvtoolUwatec, DownloadOverBluetoothLowEnergy)
{
    qvtest::BusEnvironment bus;
    ASSERT_TRUE(bus.start());
    // An Aladin A1: G2-layout dives, no handshake over Bluetooth.
    qvtest::ServedModel device("Scubapro Aladin A1", "ble", bus.options());
    ASSERT_TRUE(device.serve({}, {"--ble-service", "uart"}));
    TempDir dir;
    const std::string xml = dir.file("ble.xml");
    ProcessResult result = device.download(xml);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Event: model=37 (0x00000025)"), std::string::npos) << result.err;
    const std::string text = qvtest::read_file(xml).value_or("");
    EXPECT_EQ(count_of(text, "<dive>"), 3u);
    // The G2 layout's gas mixes and tanks come from the records.
    EXPECT_EQ(count_of(text, "<tank>"), 4u);
    EXPECT_EQ(count_of(text, "<bearing>"), 2u);
}

} // namespace
