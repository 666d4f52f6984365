#include <gtest/gtest.h>

#include "GtkTesting.hpp"
#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GtkScreens.hpp"

namespace plovtern::gtk {
namespace {

using testing::pumpPending;
using testing::X11TestClient;

TEST(GtkScreens, OneXvfbScreenIsThePrimaryAtTheOrigin) {
    PLOVTERN_REQUIRE_XVFB();
    const auto screens = GtkScreens::make(GtkDisplayConnection::open());
    const auto all = screens->screens();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].frame, (Rect{0, 0, 1440, 900}));
    EXPECT_EQ(all[0].visibleFrame, all[0].frame) << "no work area published: all of it is visible";
    EXPECT_EQ(all[0].backingScaleFactor, 1);
    EXPECT_NE(all[0].displayId, 0u);
    EXPECT_EQ(screens->primaryScreen(), all[0]);
}

// The work area of the current desktop, from _NET_WORKAREA, as the client publishes it. GDK caches
// whether a window manager is present for a while, so each way gets a test (a process) of its own.
void expectWorkAreaOfTheCurrentDesktop(bool advertisedByAWindowManager) {
    const auto screens = GtkScreens::make(GtkDisplayConnection::open());
    {
        X11TestClient client;
        if (advertisedByAWindowManager) {
            const ::Window check = client.createWindow({0, 0, 1, 1}, false);
            client.setLongs(check, "_NET_SUPPORTING_WM_CHECK", "WINDOW", {long(check)});
            client.setLongs(client.root(), "_NET_SUPPORTING_WM_CHECK", "WINDOW", {long(check)});
            client.setAtoms(client.root(), "_NET_SUPPORTED", {"_NET_WORKAREA", "_NET_CURRENT_DESKTOP"});
        }
        // Desktop 0: a 30-point bar at the bottom; desktop 1: a 25-point bar at the top, a 60-point dock
        // on the left, and a bogus height that the monitor clips.
        client.setLongs(client.root(), "_NET_WORKAREA", "CARDINAL", {0, 0, 1440, 870, 60, 25, 1380, 2000});
        client.setLongs(client.root(), "_NET_CURRENT_DESKTOP", "CARDINAL", {1});
        client.sync();
        pumpPending();
        EXPECT_EQ(screens->screens().at(0).visibleFrame, (Rect{60, 0, 1380, 875}));
        client.setLongs(client.root(), "_NET_CURRENT_DESKTOP", "CARDINAL", {0});
        client.sync();
        pumpPending();
        EXPECT_EQ(screens->screens().at(0).visibleFrame, (Rect{0, 30, 1440, 870}));
        EXPECT_EQ(screens->screens().at(0).frame, (Rect{0, 0, 1440, 900}));
    }
    X11TestClient after;
    after.sync();
    pumpPending();
    EXPECT_EQ(screens->screens().at(0).visibleFrame, (Rect{0, 0, 1440, 900})) << "the client removed the work area";
}

// Every frame a pet draws asks for its screen: asking again sends nothing to the X server until something that
// the answer depends on changes, and then the new answer is read.
TEST(GtkScreens, AskingAgainSendsNothingToTheXServerUntilTheWorkAreaChanges) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = GtkDisplayConnection::open();
    const auto screens = GtkScreens::make(connection);
    const auto first = screens->screens();
    const unsigned long before = XNextRequest(connection->xdisplay());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(screens->screens(), first);
    EXPECT_EQ(screens->primaryScreen(), first.at(0));
    EXPECT_EQ(XNextRequest(connection->xdisplay()), before) << "the screens were read from the X server again";

    X11TestClient client;
    client.setLongs(client.root(), "_NET_WORKAREA", "CARDINAL", {0, 40, 1440, 860});
    client.sync();
    pumpPending();
    EXPECT_EQ(screens->screens().at(0).visibleFrame, (Rect{0, 0, 1440, 860}));
    client.deleteProperty(client.root(), "_NET_WORKAREA");
    client.sync();
    pumpPending();
    EXPECT_EQ(screens->screens().at(0).visibleFrame, first.at(0).visibleFrame);
}

TEST(GtkScreens, VisibleFrameIsTheRootsWorkAreaWithoutAWindowManager) {
    PLOVTERN_REQUIRE_XVFB();
    expectWorkAreaOfTheCurrentDesktop(false);
}

TEST(GtkScreens, VisibleFrameIsTheWorkAreaAWindowManagerAdvertises) {
    PLOVTERN_REQUIRE_XVFB();
    expectWorkAreaOfTheCurrentDesktop(true);
}

}  // namespace
}  // namespace plovtern::gtk
