#ifndef DMBUS_BRIDGE_TESTS_UNITS_HPP
#define DMBUS_BRIDGE_TESTS_UNITS_HPP

/* What the unit tests share: the configuration, reset per test. */

#include "dmbus_bridge.h"

#include <gtest/gtest.h>

class BridgeUnit : public ::testing::Test {
protected:
    void SetUp() override { saved_ = appconfig; }
    void TearDown() override { appconfig = saved_; }
    dmbus_bridge_config_t saved_{};
};

#endif
