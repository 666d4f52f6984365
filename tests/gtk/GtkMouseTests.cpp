#include <gtest/gtest.h>

#include <thread>

#include "GtkTesting.hpp"
#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GtkMouse.hpp"

namespace plovtern::gtk {
namespace {

using testing::pumpPending;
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

// Pet windows ask for the pointer on every frame: a pointer that did not move costs no round trip, and
// input from anyone, whether GTK has handled its event yet or not, is seen at once.
TEST(GtkMouse, AStillPointerIsAnsweredWithoutAskingTheServerAndInputIsSeenAtOnce) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = GtkDisplayConnection::open();
    const auto mouse = GtkMouse::make(connection);
    X11TestClient client;
    Display* display = connection->xdisplay();
    const auto requestsDuring = [&](const auto& ask) {
        const unsigned long before = XNextRequest(display);
        ask();
        return XNextRequest(display) - before;
    };

    client.movePointer(300, 400);
    pumpPending();  // GTK handles the input: nothing is left waiting
    EXPECT_EQ(mouse->location(), (Point{300, 500}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requestsDuring([&] { EXPECT_EQ(mouse->location(), (Point{300, 500})); }), 0u) << i;
        EXPECT_EQ(requestsDuring([&] { EXPECT_EQ(mouse->pressedButtons(), 0u); }), 0u) << i;
    }

    // Input GTK has not handled yet (still on the connection) and input it has handled.
    client.movePointer(310, 420);
    EXPECT_EQ(mouse->location(), (Point{310, 480}));
    pumpPending();
    EXPECT_EQ(mouse->location(), (Point{310, 480}));
    client.movePointer(320, 440);
    pumpPending();
    EXPECT_EQ(mouse->location(), (Point{320, 460}));
    client.button(1, true);
    pumpPending();
    EXPECT_EQ(mouse->pressedButtons(), 1u);
    client.button(1, false);
    EXPECT_EQ(mouse->pressedButtons(), 0u);

    // A warp is not raw input: the kept answer stands for a bounded time only.
    pumpPending();
    EXPECT_EQ(mouse->location(), (Point{320, 460}));
    XWarpPointer(client.display(), None, client.root(), 0, 0, 0, 0, 50, 60);
    client.sync();
    std::this_thread::sleep_for(GtkMouse::maximumPointerAge + std::chrono::milliseconds(50));
    EXPECT_EQ(mouse->location(), (Point{50, 840}));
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
