/*
 * Checks that the full-screen answer for a process is drawn from the X properties of its windows.
 * A separate X client writes _NET_WM_PID and _NET_WM_STATE, and GtkAccessibility reads them
 * through the window list it was made with. The answer is either true or absent, not false.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GtkAccessibility.hpp"
#include "platform/gtk/GtkWindowList.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern::gtk {
namespace {

using testing::X11TestClient;

TEST(GtkAccessibility, AnApplicationIsInFullScreenWhenOneOfItsMappedWindowsSaysSo) {
    PLOVTERN_REQUIRE_XVFB();
    GtkAccessibility accessibility(GtkWindowList::make(""));
    X11TestClient client;
    // These pids are only property values written on the client's windows, so no such processes
    // have to run.
    const long player = getpid() + 1, editor = getpid() + 2, hidden = getpid() + 3;
    const ::Window small = client.createWindow({10, 10, 200, 100});
    client.setLongs(small, "_NET_WM_PID", "CARDINAL", {player});
    const ::Window large = client.createWindow({0, 0, 400, 300});
    client.setLongs(large, "_NET_WM_PID", "CARDINAL", {player});
    // The full-screen atom comes second in the state, on the player's second window: looking at
    // the first window or the first atom alone would miss it.
    client.setAtoms(large, "_NET_WM_STATE", {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_FULLSCREEN"});
    const ::Window editorWindow = client.createWindow({0, 0, 400, 300});
    client.setLongs(editorWindow, "_NET_WM_PID", "CARDINAL", {editor});
    client.setAtoms(editorWindow, "_NET_WM_STATE", {"_NET_WM_STATE_MAXIMIZED_VERT"});
    const ::Window unmapped = client.createWindow({0, 0, 400, 300}, false);
    client.setLongs(unmapped, "_NET_WM_PID", "CARDINAL", {hidden});
    client.setAtoms(unmapped, "_NET_WM_STATE", {"_NET_WM_STATE_FULLSCREEN"});
    client.sync();

    EXPECT_TRUE(accessibility.isProcessTrusted(false));
    EXPECT_EQ(accessibility.applicationReportsFullScreen(std::int32_t(player)), true);
    EXPECT_EQ(accessibility.applicationReportsFullScreen(std::int32_t(editor)), std::nullopt);
    EXPECT_EQ(accessibility.applicationReportsFullScreen(std::int32_t(hidden)), std::nullopt) << "not on screen";
    // Windows without a pid all read as 0: no answer for "nobody".
    EXPECT_EQ(accessibility.applicationReportsFullScreen(0), std::nullopt);

    // The state is read anew for each question: once the property is gone, the same process has no
    // answer.
    client.deleteProperty(large, "_NET_WM_STATE");
    client.sync();
    EXPECT_EQ(accessibility.applicationReportsFullScreen(std::int32_t(player)), std::nullopt);
}

TEST(GtkAccessibility, WithoutADisplayThereIsNoAnswer) {
    ::plovtern::testing::CapturedLog log;  // the window list says once that it cannot open the display
    // The accessibility object is still made when its window list has no display; only the
    // full-screen question goes unanswered.
    GtkAccessibility accessibility(GtkWindowList::make(":99999"));
    EXPECT_TRUE(accessibility.isProcessTrusted(true));
    EXPECT_EQ(accessibility.applicationReportsFullScreen(1), std::nullopt);
}

}  // namespace
}  // namespace plovtern::gtk
