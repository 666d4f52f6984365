#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>

#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkWindowList.hpp"
#include "platform/gtk/X11Properties.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern::gtk {
namespace {

using testing::X11TestClient;

// The listed windows among `ours`, front to back.
std::vector<::Window> listedAmong(const GtkWindowList& list, const std::vector<::Window>& ours) {
    std::vector<::Window> result;
    const auto windows = list.onScreenWindows();
    if (!windows) return {};
    for (const WindowInfo& info : *windows)
        if (std::find(ours.begin(), ours.end(), info.windowNumber) != ours.end()) result.push_back(info.windowNumber);
    return result;
}

std::optional<WindowInfo> infoOf(const GtkWindowList& list, ::Window window) {
    const auto windows = list.onScreenWindows();
    for (const WindowInfo& info : windows.value())
        if (info.windowNumber == window) return info;
    return std::nullopt;
}

TEST(GtkWindowList, FrontToBackFromTheServerOrTheWindowManagersStackingList) {
    PLOVTERN_REQUIRE_XVFB();
    const auto list = GtkWindowList::make("");
    X11TestClient client;
    const ::Window a = client.createWindow({10, 10, 100, 100});
    const ::Window b = client.createWindow({20, 20, 100, 100});
    const ::Window c = client.createWindow({30, 30, 100, 100});
    const ::Window hidden = client.createWindow({40, 40, 100, 100}, false);
    const std::vector<::Window> ours{a, b, c, hidden};
    EXPECT_EQ(listedAmong(*list, ours), (std::vector<::Window>{c, b, a})) << "the last mapped is in front";
    XRaiseWindow(client.display(), a);
    client.sync();
    EXPECT_EQ(listedAmong(*list, ours), (std::vector<::Window>{a, c, b}));

    // A window manager's list (bottom to top) wins over the server's order of its frames.
    client.setLongs(client.root(), "_NET_CLIENT_LIST_STACKING", "WINDOW", {long(b), long(hidden), long(a), long(c)});
    EXPECT_EQ(listedAmong(*list, ours), (std::vector<::Window>{c, a, b})) << "unmapped windows stay out";
    // A window destroyed before the manager updated its list is skipped, not fatal.
    XDestroyWindow(client.display(), a);
    client.sync();
    EXPECT_EQ(listedAmong(*list, ours), (std::vector<::Window>{c, b}));
}

TEST(GtkWindowList, DescribesOwnerTitleLayerAndBoundsInScreenPoints) {
    PLOVTERN_REQUIRE_XVFB();
    const auto list = GtkWindowList::make("");
    X11TestClient client;
    const ::Window ownWindow = client.createWindow({10, 20, 200, 100});
    client.setLongs(ownWindow, "_NET_WM_PID", "CARDINAL", {long(getpid())});
    client.setText(ownWindow, "_NET_WM_NAME", "UTF8_STRING", "Pfötchen ✓");
    client.setText(ownWindow, "WM_NAME", "STRING", "ignored");
    const ::Window legacy = client.createWindow({-50, 850, 300, 100});  // reaches past the screen's corner
    client.setText(legacy, "WM_NAME", "STRING", "caf\xe9");
    client.setText(legacy, "WM_CLASS", "STRING", std::string("editor\0Editor\0", 14));
    client.setAtoms(legacy, "_NET_WM_STATE", {"_NET_WM_STATE_ABOVE"});
    const ::Window untitled = client.createWindow({0, 0, 50, 50});
    const ::Window desktop = client.createWindow({0, 0, 1440, 900});
    client.setAtoms(desktop, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DESKTOP"});

    const auto own = infoOf(*list, ownWindow);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->bounds, (Rect{10, 780, 200, 100}));
    EXPECT_EQ(own->ownerProcessId, getpid());
    EXPECT_EQ(own->ownerName, processName(getpid()).value());
    EXPECT_EQ(own->title, "Pfötchen ✓");
    EXPECT_EQ(own->layer, 0);

    const auto other = infoOf(*list, legacy);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->bounds, (Rect{-50, -50, 300, 100}));
    EXPECT_EQ(other->ownerProcessId, 0);
    EXPECT_EQ(other->ownerName, "Editor");
    EXPECT_EQ(other->title, "café");
    EXPECT_EQ(other->layer, 3) << "keep-above";

    EXPECT_EQ(infoOf(*list, untitled)->title, std::nullopt);
    EXPECT_FALSE(infoOf(*list, desktop).has_value()) << "the desktop itself is not a window";
}

TEST(GtkWindowList, FullscreenFromTheWindowStateOrCoveringAMonitor) {
    PLOVTERN_REQUIRE_XVFB();
    const auto list = GtkWindowList::make("");
    X11TestClient client;
    struct Case {
        const char* name;
        Rect topLeft;
        std::optional<std::vector<const char*>> state;  // nullopt: no _NET_WM_STATE at all
        bool fullscreen;
    };
    const Case cases[] = {
        {"state says fullscreen", {100, 100, 400, 300}, std::vector<const char*>{"_NET_WM_STATE_FULLSCREEN"}, true},
        {"covers the monitor, no state", {0, 0, 1440, 900}, std::nullopt, true},
        {"covers the monitor, state says otherwise", {0, 0, 1440, 900}, std::vector<const char*>{}, false},
        {"smaller, no state", {0, 0, 1440, 899}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ::Window window = client.createWindow(c.topLeft);
        if (c.state) client.setAtoms(window, "_NET_WM_STATE", *c.state);
        const auto info = infoOf(*list, window);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->fullscreen, c.fullscreen);
        XDestroyWindow(client.display(), window);
        client.sync();
    }
}

TEST(GtkWindowList, AnswersPoolThreadsWhileTheMainThreadMakesAndDestroysWindows) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = GtkDisplayConnection::open();
    ASSERT_NE(connection, nullptr);
    const auto list = GtkWindowList::make("");
    X11TestClient client;
    constexpr int queries = 200;
    std::atomic<int> answered{0};
    std::latch done(queries);
    {
        async::ThreadPool pool("window-list", 4);
        for (int i = 0; i < queries; ++i)
            pool.post([&] {
                if (const auto windows = list->onScreenWindows()) {
                    for (const WindowInfo& info : *windows) EXPECT_NE(info.windowNumber, 0u);
                    answered.fetch_add(1);
                }
                done.count_down();
            });
        for (int i = 0; i < 40; ++i) {
            // Plain X windows, GTK's own (with GDK's error traps on this thread), and a stacking list
            // that names windows already gone.
            const ::Window plain = client.createWindow({double(i), double(i), 50, 50});
            GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_move(GTK_WINDOW(window), i * 3, 0);
            gtk_widget_show(window);
            gdk_display_sync(connection->display());
            client.setLongs(client.root(), "_NET_CLIENT_LIST_STACKING", "WINDOW", {long(plain)});
            XDestroyWindow(client.display(), plain);
            client.sync();
            gtk_widget_destroy(window);
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (i % 2) client.deleteProperty(client.root(), "_NET_CLIENT_LIST_STACKING");
        }
        done.wait();
    }
    EXPECT_EQ(answered.load(), queries);
}

TEST(GtkWindowList, UnavailableWithoutADisplay) {
    testing::CapturedLog log;
    const auto list = GtkWindowList::make(":99999");
    EXPECT_FALSE(list->onScreenWindows().has_value());
    EXPECT_FALSE(list->onScreenWindows().has_value());
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace plovtern::gtk
