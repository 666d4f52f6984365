/*
 * Builds the bridge host on the test harness and checks that no request is pending.
 */
#include <gtest/gtest.h>

#include "BridgeHostTesting.hpp"

namespace plovtern::testing {
namespace {

TEST(DesktopBridgeScaffold, TheHostBuildsOverOneManualExecutor) {
    BridgeHostHarness h;
    h.build();
    EXPECT_EQ(h.host->pendingRequestCount(), 0u);
}

}  // namespace
}  // namespace plovtern::testing
