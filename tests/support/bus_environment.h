// A private D-Bus daemon for the programs an end-to-end test runs: qvsim
// serves its Bluetooth device through the fake Bluetooth daemon there, and
// qvtool finds it there as the system bus.
#ifndef QV_TEST_SUPPORT_BUS_ENVIRONMENT_H
#define QV_TEST_SUPPORT_BUS_ENVIRONMENT_H

#include "process.h"

#include "sim/core/fake_bluez.h"

#include <gtest/gtest.h>

#include <string>

namespace qvtest {

class BusEnvironment {
public:
    // Starts the bus daemon.
    ::testing::AssertionResult start()
    {
        std::string error;
        if (!bus_.start(&error))
            return ::testing::AssertionFailure() << error;
        options_.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()};
        return ::testing::AssertionSuccess();
    }

    // Process options whose environment names the bus as the system bus.
    const ProcessOptions &options() const { return options_; }

private:
    qvsim::PrivateBus bus_;
    ProcessOptions options_;
};

} // namespace qvtest

#endif
