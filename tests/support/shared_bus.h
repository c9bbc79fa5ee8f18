// A private D-Bus daemon shared by all tests of a suite: started once before
// the first test and stopped after the last, since a daemon takes a moment
// to come up.
#ifndef QV_TEST_SUPPORT_SHARED_BUS_H
#define QV_TEST_SUPPORT_SHARED_BUS_H

#include "sim/core/fake_bluez.h"

#include <gtest/gtest.h>

#include <string>

namespace qvtest {

class SharedBusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus_ = new qvsim::PrivateBus;
        std::string error;
        ASSERT_TRUE(bus_->start(&error)) << error;
    }

    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }

    // Every test needs the bus.
    void SetUp() override { ASSERT_NE(bus_, nullptr); }

    inline static qvsim::PrivateBus *bus_ = nullptr;
};

} // namespace qvtest

#endif
