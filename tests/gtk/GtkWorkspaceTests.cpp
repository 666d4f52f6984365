#include <gtest/gtest.h>

#include <unistd.h>

#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GtkWorkspace.hpp"
#include "platform/gtk/X11Properties.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::gtk {
namespace {

using testing::X11TestClient;

void drainMainContext() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// One monitor change arrives from GDK as several signals on the display and the screen.
void emitOneMonitorChange(GtkDisplayConnection& connection) {
    GdkDisplay* display = connection.display();
    GdkScreen* screen = gdk_display_get_default_screen(display);
    g_signal_emit_by_name(display, "monitor-added", gdk_display_get_monitor(display, 0));
    g_signal_emit_by_name(screen, "size-changed");
    g_signal_emit_by_name(screen, "monitors-changed");
}

TEST(GtkWorkspace, ScreenSignalsOfOneChangeReachEachObserverOnce) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = GtkDisplayConnection::open();
    const auto workspace = GtkWorkspace::make(connection);
    int changes = 0, removedChanges = 0, wakes = 0;
    workspace->addObserver(WorkspaceEvent::screensChanged, [&] { ++changes; });
    const auto removed = workspace->addObserver(WorkspaceEvent::screensChanged, [&] { ++removedChanges; });
    workspace->addObserver(WorkspaceEvent::didWake, [&] { ++wakes; });
    emitOneMonitorChange(*connection);
    EXPECT_EQ(changes, 0) << "observers run from the main loop, not inside GDK's signal";
    drainMainContext();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(removedChanges, 1);
    workspace->removeObserver(removed);
    g_signal_emit_by_name(connection->display(), "monitor-removed", gdk_display_get_monitor(connection->display(), 0));
    drainMainContext();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(removedChanges, 1);
    EXPECT_EQ(wakes, 0);
}

TEST(GtkWorkspace, AChangePendingWhenTheWorkspaceGoesIsDropped) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = GtkDisplayConnection::open();
    int changes = 0;
    {
        const auto workspace = GtkWorkspace::make(connection);
        workspace->addObserver(WorkspaceEvent::screensChanged, [&] { ++changes; });
        emitOneMonitorChange(*connection);
    }
    emitOneMonitorChange(*connection);
    drainMainContext();
    EXPECT_EQ(changes, 0);
}

TEST(GtkWorkspace, FrontmostApplicationIsTheOwnerOfTheActiveWindow) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = GtkDisplayConnection::open();
    const auto workspace = GtkWorkspace::make(connection);
    EXPECT_EQ(workspace->currentProcessId(), getpid());
    EXPECT_FALSE(workspace->frontmostApplication().has_value()) << "nothing is active";

    X11TestClient client;
    const std::string classHint("editor\0Editor\0", 14);
    struct Case {
        const char* name;
        long processId;  // 0: the window does not say
        RunningApplication expected;
    };
    const std::string ownName = processName(getpid()).value();
    for (const Case& c : {Case{"a process that runs here", getpid(), {getpid(), "Editor", ownName}},
                          Case{"no _NET_WM_PID", 0, {0, "Editor", "Editor"}}}) {
        SCOPED_TRACE(c.name);
        const ::Window window = client.createWindow({10, 10, 200, 100});
        client.setText(window, "WM_CLASS", "STRING", classHint);
        if (c.processId) client.setLongs(window, "_NET_WM_PID", "CARDINAL", {c.processId});
        client.setLongs(client.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {long(window)});
        EXPECT_EQ(workspace->frontmostApplication(), c.expected);
        XDestroyWindow(client.display(), window);
        client.sync();
        EXPECT_FALSE(workspace->frontmostApplication().has_value()) << "the active window is gone";
    }
    client.setLongs(client.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {long(None)});
    EXPECT_FALSE(workspace->frontmostApplication().has_value());
}

TEST(GtkWorkspace, OpeningAURLReportsWhetherAHandlerTookIt) {
    PLOVTERN_REQUIRE_XVFB();
    const auto workspace = GtkWorkspace::make(GtkDisplayConnection::open());
    testing::CapturedLog log;
    // No desktop knows this scheme.
    EXPECT_FALSE(workspace->openURL("plovtern-unhandled-scheme:nothing"));
    EXPECT_TRUE(log.contains("cannot open plovtern-unhandled-scheme:nothing"));

    testing::TempDirectory folder;
    const std::string url = "file://" + folder.path().string() + "/";
    GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE);
    const bool hasHandler = handler != nullptr;
    if (handler) g_object_unref(handler);
    EXPECT_EQ(workspace->openURL(url), hasHandler);
    EXPECT_EQ(log.contains("cannot open " + url), !hasHandler);
}

}  // namespace
}  // namespace plovtern::gtk
