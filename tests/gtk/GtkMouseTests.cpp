#include <gtest/gtest.h>

#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GtkMouse.hpp"

namespace plovtern::gtk {
namespace {

using testing::pumpUntil;
using testing::X11TestClient;

TEST(GtkMouse, LocationIsThePointerInScreenPoints) {
    PLOVTERN_REQUIRE_XVFB();
    const auto mouse = GtkMouse::make(GtkDisplayConnection::open());
    X11TestClient client;
    struct Case {
        int rootX, rootY;
        Point expected;
    };
    for (const Case& c : {Case{100, 200, {100, 700}}, Case{0, 0, {0, 900}}, Case{1439, 899, {1439, 1}}}) {
        client.movePointer(c.rootX, c.rootY);
        EXPECT_EQ(mouse->location(), c.expected) << c.rootX << "," << c.rootY;
    }
}

TEST(GtkMouse, PressedButtonsArePrimaryAndSecondary) {
    PLOVTERN_REQUIRE_XVFB();
    const auto mouse = GtkMouse::make(GtkDisplayConnection::open());
    X11TestClient client;
    client.movePointer(700, 400);
    EXPECT_EQ(mouse->pressedButtons(), 0u);
    client.button(1, true);
    EXPECT_EQ(mouse->pressedButtons(), 1u);
    client.button(3, true);
    EXPECT_EQ(mouse->pressedButtons(), 3u);
    client.button(2, true);
    EXPECT_EQ(mouse->pressedButtons(), 3u) << "the middle button is neither";
    client.button(1, false);
    EXPECT_EQ(mouse->pressedButtons(), 2u);
    client.button(3, false);
    client.button(2, false);
    EXPECT_EQ(mouse->pressedButtons(), 0u);
}

TEST(GtkMouse, IdleTimeGrowsUntilTheNextInput) {
    PLOVTERN_REQUIRE_XVFB();
    const auto mouse = GtkMouse::make(GtkDisplayConnection::open());
    X11TestClient client;
    client.movePointer(10, 10);
    // The server's idle clock runs on its own; wait for it (bounded) rather than for a set time.
    ASSERT_TRUE(pumpUntil([&] { return mouse->secondsSinceLastInput() >= 0.3; }));
    const double idle = mouse->secondsSinceLastInput();
    client.movePointer(20, 20);
    EXPECT_LT(mouse->secondsSinceLastInput(), idle);
    EXPECT_LT(mouse->secondsSinceLastInput(), 0.3);
}

}  // namespace
}  // namespace plovtern::gtk
