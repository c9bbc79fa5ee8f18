// qvtool over Bluetooth, against the fake Bluetooth daemon on a private bus:
// scan lists the devices the daemon knows (all, or those the model's name
// filter accepts) as "address<TAB>name"; a download over the Serial Port
// Profile (-t bluetooth) and over Bluetooth Low Energy (-t ble), with the
// address given or found by discovery.
#include "process.h"

#include "sim/core/fake_bluez.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qvtest::ProcessOptions;
using qvtest::ProcessResult;
using qvtest::Stream;

const std::string uart_service = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";

qvsim::FakeDevice known_device(const std::string &address, const std::string &name)
{
    qvsim::FakeDevice device;
    device.address = address;
    device.name = name;
    device.services = {{uart_service,
                        {{"6e400002-b5a3-f393-e0a9-e50e24dcca9e", {"write-without-response"}},
                         {"6e400003-b5a3-f393-e0a9-e50e24dcca9e", {"notify"}}}}};
    return device;
}

class QvtoolBluetooth : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(bus_.start(&error)) << error;
    }

    ProcessOptions options() const
    {
        ProcessOptions options;
        options.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()};
        options.timeout = 120s;
        return options;
    }

    ProcessResult qvtool(const std::vector<std::string> &args, const std::string &directory = {}) const
    {
        ProcessOptions o = options();
        o.working_directory = directory;
        return qvtest::run_process(QV_TEST_QVTOOL, args, o);
    }

    // Starts qvsim serving the model over the transport and returns the
    // address it prints.
    std::optional<std::string> serve(const std::string &model, const std::string &transport)
    {
        if (!qvsim_.start(QV_TEST_QVSIM, {"-d", model, "--transport", transport}, options()))
            return std::nullopt;
        return qvsim_.read_line(Stream::out, 30s);
    }

    qvsim::PrivateBus bus_;
    qvtest::Process qvsim_;
};

// The number of <dive> elements of an XML file.
size_t dives_in(const std::string &xml)
{
    const std::regex dive("<dive>");
    return static_cast<size_t>(std::distance(std::sregex_iterator(xml.begin(), xml.end(), dive),
                                             std::sregex_iterator()));
}

TEST_F(QvtoolBluetooth, ScanListsTheKnownDevicesThroughTheNameFilter)
{
    qvsim::FakeBluez fake(bus_.address());
    fake.add_device(known_device("C0:FF:EE:00:00:01", "Petrel"));
    fake.add_device(known_device("00:11:22:aa:bb:cc", "Perdix 2"));
    fake.add_device(known_device("12:34:56:78:9A:BC", "OSTC 3"));
    fake.add_device(known_device("DE:AD:BE:EF:00:02", ""));
    std::string error;
    ASSERT_TRUE(fake.start(&error)) << error;

    for (const std::string transport : {"ble", "bluetooth"}) {
        // Every device, in the daemon's order (by object path); a device
        // without a name prints an empty one.
        ProcessResult all = qvtool({"scan", "-t", transport});
        EXPECT_EQ(all.exit_code, 0) << all.err;
        EXPECT_EQ(all.out, "00:11:22:AA:BB:CC\tPerdix 2\n"
                           "12:34:56:78:9A:BC\tOSTC 3\n"
                           "C0:FF:EE:00:00:01\tPetrel\n"
                           "DE:AD:BE:EF:00:02\t\n")
            << transport;

        // The Shearwater rows accept only their own names (the Petrel 2 has
        // both kinds of Bluetooth).
        ProcessResult petrel = qvtool({"-d", "Shearwater Petrel 2", "scan", "-t", transport});
        EXPECT_EQ(petrel.exit_code, 0) << petrel.err;
        EXPECT_EQ(petrel.out, "00:11:22:AA:BB:CC\tPerdix 2\nC0:FF:EE:00:00:01\tPetrel\n") << transport;

        ProcessResult ostc = qvtool({"-d", "Heinrichs Weikamp OSTC 3", "scan", "-t", transport});
        EXPECT_EQ(ostc.exit_code, 0) << ostc.err;
        EXPECT_EQ(ostc.out, "12:34:56:78:9A:BC\tOSTC 3\n") << transport;
    }
    EXPECT_EQ(fake.failure(), "");
}

TEST_F(QvtoolBluetooth, ScanWithoutTheBluetoothServiceFails)
{
    // A bus without the daemon: the scan says so and fails.
    ProcessResult result = qvtool({"scan", "-t", "ble"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("The Bluetooth service (org.bluez) is not running."), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
}

TEST_F(QvtoolBluetooth, DownloadOverTheSerialPortProfile)
{
    const std::optional<std::string> address = serve("Shearwater Petrel 2", "bluetooth");
    ASSERT_TRUE(address.has_value()) << qvsim_.output(Stream::err);

    qvtest::TempDir dir;
    ProcessResult result = qvtool({"-d", "Shearwater Petrel 2", "download", "-t", "bluetooth", "-o", "dives.xml",
                                   *address},
                                  dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("Opening the I/O stream (bluetooth, " + *address + ")."), std::string::npos)
        << result.err;
    const std::optional<std::string> xml = qvtest::read_file(dir.path() + "/dives.xml");
    ASSERT_TRUE(xml.has_value());
    EXPECT_EQ(dives_in(*xml), 4u) << *xml;
}

TEST_F(QvtoolBluetooth, DownloadOverBleFindsTheDeviceByItsName)
{
    const std::optional<std::string> address = serve("Shearwater Perdix", "ble");
    ASSERT_TRUE(address.has_value()) << qvsim_.output(Stream::err);

    // No address: the first device the model's filter accepts.
    qvtest::TempDir dir;
    ProcessResult result =
        qvtool({"-d", "Shearwater Perdix", "download", "-t", "ble", "-o", "dives.xml"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::optional<std::string> xml = qvtest::read_file(dir.path() + "/dives.xml");
    ASSERT_TRUE(xml.has_value());
    EXPECT_EQ(dives_in(*xml), 4u) << *xml;

    // A device the daemon does not know.
    ProcessResult unknown =
        qvtool({"-d", "Shearwater Perdix", "download", "-t", "ble", "-o", "other.xml", "C0:FF:EE:99:99:99"},
               dir.path());
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("No bluetooth low energy device found."), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("ERROR: No device found"), std::string::npos) << unknown.err;
}

} // namespace
