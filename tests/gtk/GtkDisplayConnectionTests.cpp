#include <gtest/gtest.h>

#include "XvfbSession.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"

namespace plovtern::gtk {
namespace {

TEST(GtkDisplayConnection, ConvertsBetweenRootAndScreenPointsAgainstThePrimaryMonitor) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = GtkDisplayConnection::open();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->primaryTopLeftBounds(), (Rect{0, 0, 1440, 900}));
    // A window 10 points from the top-left corner is 10 points from the left and its bottom edge is
    // 900 - 10 - 100 points above the bottom of the screen.
    EXPECT_EQ(connection->screenRectFromRoot({10, 10, 200, 100}), (Rect{10, 790, 200, 100}));
    EXPECT_EQ(connection->rootRectFromScreen({10, 790, 200, 100}), (Rect{10, 10, 200, 100}));
    EXPECT_EQ(connection->rootPointFromScreen({0, 0}), (Point{0, 900}));
    ASSERT_EQ(connection->displayPlacements().size(), 1u);
    EXPECT_EQ(connection->displayPlacements()[0].frame, (Rect{0, 0, 1440, 900}));
}

}  // namespace
}  // namespace plovtern::gtk
