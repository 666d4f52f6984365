#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GtkWorkspace.hpp"
#include "platform/gtk/X11Properties.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::gtk {
namespace {

using testing::pumpUntil;
using testing::X11TestClient;

extern "C" char** environ;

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

// A private message bus standing in for the system bus while it lives, and a client on it that owns
// logind's name, as logind would.
class StandInSystemBus {
public:
    StandInSystemBus() {
        const std::string address = "unix:path=" + (folder_ / "bus").string();
        std::vector<std::string> arguments{"dbus-daemon", "--session", "--nofork", "--address=" + address};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&daemon_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) daemon_ = -1;
        if (daemon_ <= 0 || !pumpUntil([&] { return std::filesystem::exists(folder_ / "bus"); })) return;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        logind_ =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!logind_) return;
        GVariant* reply = g_dbus_connection_call_sync(
            logind_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        owned_ = reply != nullptr;
    }
    ~StandInSystemBus() {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (logind_) {
            g_dbus_connection_close_sync(logind_, nullptr, nullptr);
            g_object_unref(logind_);
        }
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
    }
    bool ready() const { return owned_; }
    void emit(const char* member, bool value) {
        g_dbus_connection_emit_signal(logind_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      member, g_variant_new("(b)", gboolean(value)), nullptr);
        g_dbus_connection_flush_sync(logind_, nullptr, nullptr);
    }

private:
    testing::TempDirectory folder_;
    pid_t daemon_ = -1;
    GDBusConnection* logind_ = nullptr;
    bool owned_ = false;
};

TEST(GtkWorkspace, WakeIsTheEndOfASleepThatLogindAnnounces) {
    PLOVTERN_REQUIRE_XVFB();
    StandInSystemBus bus;
    if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon to stand in for the system bus";
    const auto workspace = GtkWorkspace::make(GtkDisplayConnection::open());
    int wakes = 0, changes = 0;
    workspace->addObserver(WorkspaceEvent::didWake, [&] { ++wakes; });
    workspace->addObserver(WorkspaceEvent::screensChanged, [&] { ++changes; });
    // Another logind signal, heard on the same connection, marks where the sequence ends: signals
    // reach the main loop in the order the bus sent them.
    GDBusConnection* systemBus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(systemBus, nullptr);
    bool marked = false;
    const guint marker = g_dbus_connection_signal_subscribe(
        systemBus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer flag) {
            *static_cast<bool*>(flag) = true;
        },
        &marked, nullptr);
    bus.emit("PrepareForSleep", true);
    bus.emit("PrepareForSleep", false);
    bus.emit("PrepareForSleep", true);
    bus.emit("PrepareForShutdown", false);
    EXPECT_TRUE(pumpUntil([&] { return marked; }));
    EXPECT_EQ(wakes, 1) << "only the end of a sleep is a wake";
    EXPECT_EQ(changes, 0);
    g_dbus_connection_signal_unsubscribe(systemBus, marker);
    g_object_unref(systemBus);
}

}  // namespace
}  // namespace plovtern::gtk
