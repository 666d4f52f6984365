#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "WindowManagerSession.hpp"
#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GtkWorkspace.hpp"
#include "platform/gtk/X11Properties.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::gtk {
namespace {

using testing::pumpUntil;
using testing::WindowManagerSession;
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

// Counts each workspace event its observer hears.
struct EventCounts {
    explicit EventCounts(Workspace& workspace) {
        for (const WorkspaceEvent event : {WorkspaceEvent::screensChanged, WorkspaceEvent::didWake,
                                           WorkspaceEvent::applicationActivated, WorkspaceEvent::activeSpaceChanged})
            workspace.addObserver(event, [this, event] { ++counts[event]; });
    }
    std::map<WorkspaceEvent, int> counts;
};

// Runs the main loop until `counts` holds `expected` (a bounded wait), then until all the X server sent
// so far is handled, so that a call too many shows as well.
void expectCounts(EventCounts& heard, const std::map<WorkspaceEvent, int>& expected) {
    pumpUntil([&] {
        for (const auto& [event, count] : expected)
            if (heard.counts[event] < count) return false;
        return true;
    });
    testing::pumpPending();
    for (const auto& [event, count] : expected) EXPECT_EQ(heard.counts[event], count) << int(event);
}

// Any other active window may bring a full screen window to the front or take it away: a change of Space, as
// where full screen windows have Spaces of their own.
TEST(GtkWorkspace, AnActiveWindowOfAnotherProcessIsAnActivationAndAnyOtherActiveWindowASpaceChange) {
    PLOVTERN_REQUIRE_XVFB();
    X11TestClient windowManager;
    const auto window = [&](long processId) {
        const ::Window made = windowManager.createWindow({10, 10, 100, 100});
        if (processId) windowManager.setLongs(made, "_NET_WM_PID", "CARDINAL", {processId});
        return made;
    };
    const ::Window editor = window(1001), editorPalette = window(1001), browser = window(1002);
    const ::Window anonymous = window(0), otherAnonymous = window(0);
    windowManager.setLongs(windowManager.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {long(editor)});
    const auto workspace = GtkWorkspace::make(GtkDisplayConnection::open());
    EventCounts heard(*workspace);
    struct Case {
        const char* name;
        ::Window active;
        bool activates;
        bool changesSpace;
    };
    int activations = 0, spaceChanges = 0;
    for (const Case& c : {Case{"the window active at the start, again", editor, false, false},
                          Case{"another window of the same process", editorPalette, false, true},
                          Case{"a window of another process", browser, true, true},
                          Case{"the same window, rewritten", browser, false, false},
                          Case{"no active window", None, false, true},
                          Case{"back from no active window", browser, true, true},
                          Case{"a window that names no process", anonymous, true, true},
                          Case{"another window that names no process", otherAnonymous, true, true},
                          Case{"back to a process", editor, true, true}}) {
        SCOPED_TRACE(c.name);
        windowManager.setLongs(windowManager.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {long(c.active)});
        if (c.activates) ++activations;
        if (c.changesSpace) ++spaceChanges;
        expectCounts(heard, {{WorkspaceEvent::applicationActivated, activations},
                             {WorkspaceEvent::activeSpaceChanged, spaceChanges}});
    }
    EXPECT_EQ(heard.counts[WorkspaceEvent::screensChanged], 0);
}

// Whether GDK's connection hears the property changes of another client's window.
bool hearsPropertyChanges(GtkDisplayConnection& connection, ::Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(connection.xdisplay(), window, &attributes) &&
           (attributes.your_event_mask & PropertyChangeMask) != 0;
}

// The window manager's part played by the test: it sets the active window and the windows' states.
TEST(GtkWorkspace, AChangeOfTheActiveWindowsStateIsASpaceChangeAndOtherWindowsStatesAreNot) {
    PLOVTERN_REQUIRE_XVFB();
    X11TestClient windowManager;
    const ::Window root = windowManager.root();
    const ::Window player = windowManager.createWindow({10, 10, 100, 100});
    windowManager.setLongs(player, "_NET_WM_PID", "CARDINAL", {1001});
    const ::Window editor = windowManager.createWindow({10, 10, 100, 100});
    windowManager.setLongs(editor, "_NET_WM_PID", "CARDINAL", {1002});
    windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(player)});
    const auto connection = GtkDisplayConnection::open();
    const auto workspace = GtkWorkspace::make(connection);
    EventCounts heard(*workspace);
    EXPECT_TRUE(hearsPropertyChanges(*connection, player)) << "the window active at the start is followed";
    EXPECT_FALSE(hearsPropertyChanges(*connection, editor));

    using States = std::vector<const char*>;
    struct Case {
        const char* name;
        ::Window active;
        ::Window window;  // whose state is set
        std::optional<States> state;  // nullopt: the property goes
        int spaceChanges;  // so far
    };
    const Case cases[] = {
        {"the active window goes full screen", player, player, States{"_NET_WM_STATE_FULLSCREEN"}, 1},
        {"the same state, rewritten", player, player, States{"_NET_WM_STATE_FULLSCREEN"}, 1},
        {"one more state", player, player, States{"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_FULLSCREEN"}, 2},
        {"the same states in another order", player, player, States{"_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE"}, 2},
        {"a window that is not active", player, editor, States{"_NET_WM_STATE_FULLSCREEN"}, 2},
        {"another window becomes active", editor, editor, States{"_NET_WM_STATE_FULLSCREEN"}, 3},
        {"the window active before leaves full screen", editor, player, States{}, 3},
        {"the active window leaves full screen", editor, editor, States{}, 4},
        {"its state removed", editor, editor, std::nullopt, 4},
        {"its state set again", editor, editor, States{"_NET_WM_STATE_FULLSCREEN"}, 5},
        {"no window active", None, editor, States{}, 6},
        {"back to the first", player, player, States{"_NET_WM_STATE_FULLSCREEN"}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(c.active)});
        if (c.state)
            windowManager.setAtoms(c.window, "_NET_WM_STATE", *c.state);
        else
            windowManager.deleteProperty(c.window, "_NET_WM_STATE");
        expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, c.spaceChanges}});
    }
    EXPECT_TRUE(hearsPropertyChanges(*connection, player));
    EXPECT_FALSE(hearsPropertyChanges(*connection, editor)) << "a window no longer active is let go";

    // An active window that is gone before it can be followed, or while it is, ends nothing.
    const ::Window brief = windowManager.createWindow({10, 10, 100, 100});
    windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(brief)});
    XDestroyWindow(windowManager.display(), brief);
    windowManager.sync();
    expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, 8}});
    windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(editor)});
    expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, 9}});
    XDestroyWindow(windowManager.display(), editor);
    windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(player)});
    expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, 10}});
    windowManager.setAtoms(player, "_NET_WM_STATE", {});
    expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, 11}});
    EXPECT_EQ(heard.counts[WorkspaceEvent::screensChanged], 0);
}

// What GDK's connection selected on a window before the workspace followed it (GDK itself, the window server) is
// not the workspace's: letting the window go, or stopping, takes back only what it added itself.
TEST(GtkWorkspace, LettingTheActiveWindowGoTakesBackOnlyTheEventsTheWorkspaceSelected) {
    PLOVTERN_REQUIRE_XVFB();
    X11TestClient windowManager;
    const ::Window root = windowManager.root();
    const ::Window listened = windowManager.createWindow({10, 10, 100, 100});
    const ::Window watchedForMoves = windowManager.createWindow({10, 10, 100, 100});
    const auto connection = GtkDisplayConnection::open();
    Display* xdisplay = connection->xdisplay();
    XSelectInput(xdisplay, listened, PropertyChangeMask | StructureNotifyMask);
    XSelectInput(xdisplay, watchedForMoves, StructureNotifyMask);
    const auto selected = [&](::Window window) {
        XWindowAttributes attributes;
        return XGetWindowAttributes(xdisplay, window, &attributes) ? attributes.your_event_mask : 0L;
    };
    struct Case {
        const char* name;
        ::Window active;
        long listenedMask, watchedForMovesMask;  // after
    };
    const Case cases[] = {
        {"the one listened to already", listened, PropertyChangeMask | StructureNotifyMask, StructureNotifyMask},
        {"the other", watchedForMoves, PropertyChangeMask | StructureNotifyMask,
         PropertyChangeMask | StructureNotifyMask},
        {"back", listened, PropertyChangeMask | StructureNotifyMask, StructureNotifyMask},
        {"the other again", watchedForMoves, PropertyChangeMask | StructureNotifyMask,
         PropertyChangeMask | StructureNotifyMask},
    };
    for (const ::Window stoppedOn : {listened, watchedForMoves}) {
        windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(stoppedOn)});
        {
            const auto workspace = GtkWorkspace::make(connection);
            EventCounts heard(*workspace);
            int changes = 0;
            ::Window active = stoppedOn;
            const auto activate = [&](::Window window) {
                windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(window)});
                if (window != std::exchange(active, window)) ++changes;
                expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, changes}});
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                activate(c.active);
                EXPECT_EQ(selected(listened), c.listenedMask);
                EXPECT_EQ(selected(watchedForMoves), c.watchedForMovesMask);
            }
            activate(stoppedOn);
        }
        SCOPED_TRACE(stoppedOn == listened ? "stopped following the one listened to" : "stopped following the other");
        EXPECT_EQ(selected(listened), PropertyChangeMask | StructureNotifyMask);
        EXPECT_EQ(selected(watchedForMoves), StructureNotifyMask);
    }
}

// GDK keeps a wrapper of another client's window it was handed (a foreign window, perhaps of a window gone whose
// number came back): that window is still another client's, followed as any other when it becomes active.
TEST(GtkWorkspace, AnActiveWindowGdkWrapsForAnotherClientIsFollowedAsAnyOther) {
    PLOVTERN_REQUIRE_XVFB();
    X11TestClient windowManager;
    const ::Window root = windowManager.root();
    const ::Window player = windowManager.createWindow({10, 10, 100, 100});
    windowManager.setLongs(player, "_NET_WM_PID", "CARDINAL", {1001});
    const auto connection = GtkDisplayConnection::open();
    GdkWindow* wrapper = gdk_x11_window_foreign_new_for_display(connection->display(), player);
    ASSERT_NE(wrapper, nullptr);
    const auto workspace = GtkWorkspace::make(connection);
    EventCounts heard(*workspace);

    windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(player)});
    expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, 1}});
    EXPECT_TRUE(hearsPropertyChanges(*connection, player));
    windowManager.setAtoms(player, "_NET_WM_STATE", {"_NET_WM_STATE_FULLSCREEN"});
    expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, 2}});
    windowManager.setAtoms(player, "_NET_WM_STATE", {});
    expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, 3}});
    g_object_unref(wrapper);
}

// Openbox on the private X server: a window of another client takes the focus, then asks to go into full screen
// and out of it as a video player's button (or F11) does.
TEST(GtkWorkspace, UnderAWindowManagerTheFocusedWindowGoingIntoFullScreenAndOutIsASpaceChangeEachTime) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = GtkDisplayConnection::open();
    WindowManagerSession session;
    ASSERT_TRUE(session.running()) << session.whyNot();
    const auto workspace = GtkWorkspace::make(connection);
    EventCounts heard(*workspace);
    X11TestClient player;
    const ::Window window = player.createWindow({40, 40, 320, 200}, false);
    player.setLongs(window, "_NET_WM_PID", "CARDINAL", {long(getpid()) + 1});
    XMapWindow(player.display(), window);
    player.sync();
    const auto activeWindow = [&] {
        const auto active = readLongs(player.display(), player.root(), player.atom("_NET_ACTIVE_WINDOW"));
        return active && !active->empty() ? ::Window(active->front()) : None;
    };
    const auto fullScreen = [&] {
        const auto state = readLongs(player.display(), window, player.atom("_NET_WM_STATE"));
        return state && std::find(state->begin(), state->end(), player.atom("_NET_WM_STATE_FULLSCREEN")) != state->end();
    };
    testing::requestActivation(player.display(), window);
    ASSERT_TRUE(pumpUntil([&] { return activeWindow() == window; }));
    expectCounts(heard, {{WorkspaceEvent::applicationActivated, 1}});
    const int afterFocus = heard.counts[WorkspaceEvent::activeSpaceChanged];
    EXPECT_GE(afterFocus, 1) << "the focus moving is told as well";

    testing::requestFullScreen(player.display(), window, true);
    ASSERT_TRUE(pumpUntil([&] { return fullScreen(); }));
    expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, afterFocus + 1}});
    testing::requestFullScreen(player.display(), window, false);
    ASSERT_TRUE(pumpUntil([&] { return !fullScreen(); }));
    expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, afterFocus + 2}});
    EXPECT_EQ(heard.counts[WorkspaceEvent::applicationActivated], 1) << "the focus stayed where it was";
    EXPECT_EQ(activeWindow(), window);
}

TEST(GtkWorkspace, ANewDesktopNumberIsASpaceChange) {
    PLOVTERN_REQUIRE_XVFB();
    X11TestClient windowManager;
    const ::Window root = windowManager.root();
    windowManager.setLongs(root, "_NET_CURRENT_DESKTOP", "CARDINAL", {0});
    const auto workspace = GtkWorkspace::make(GtkDisplayConnection::open());
    EventCounts heard(*workspace);
    struct Case {
        const char* name;
        std::optional<long> desktop;  // nullopt: the property goes
        int changes;                  // so far
    };
    for (const Case& c : {Case{"the desktop it is on, rewritten", 0, 0}, Case{"another desktop", 2, 1},
                          Case{"the same again", 2, 1}, Case{"back", 0, 2}, Case{"the property removed", {}, 2},
                          Case{"set again to the last desktop", 0, 2}, Case{"then another", 1, 3}}) {
        SCOPED_TRACE(c.name);
        if (c.desktop)
            windowManager.setLongs(root, "_NET_CURRENT_DESKTOP", "CARDINAL", {*c.desktop});
        else
            windowManager.deleteProperty(root, "_NET_CURRENT_DESKTOP");
        expectCounts(heard, {{WorkspaceEvent::activeSpaceChanged, c.changes}});
    }
    EXPECT_EQ(heard.counts[WorkspaceEvent::applicationActivated], 0);
}

TEST(GtkWorkspace, RemovedObserversAndAGoneWorkspaceHearNoRootChanges) {
    PLOVTERN_REQUIRE_XVFB();
    X11TestClient windowManager;
    const ::Window root = windowManager.root();
    const ::Window editor = windowManager.createWindow({10, 10, 100, 100});
    windowManager.setLongs(editor, "_NET_WM_PID", "CARDINAL", {1001});
    const ::Window browser = windowManager.createWindow({10, 10, 100, 100});
    windowManager.setLongs(browser, "_NET_WM_PID", "CARDINAL", {1002});
    const auto connection = GtkDisplayConnection::open();
    const auto workspace = GtkWorkspace::make(connection);
    EventCounts heard(*workspace);
    int removedActivations = 0, removedSpaceChanges = 0;
    const auto removedActivation =
        workspace->addObserver(WorkspaceEvent::applicationActivated, [&] { ++removedActivations; });
    const auto removedSpaceChange =
        workspace->addObserver(WorkspaceEvent::activeSpaceChanged, [&] { ++removedSpaceChanges; });
    windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(editor)});
    windowManager.setLongs(root, "_NET_CURRENT_DESKTOP", "CARDINAL", {1});
    expectCounts(heard, {{WorkspaceEvent::applicationActivated, 1}, {WorkspaceEvent::activeSpaceChanged, 1}});
    EXPECT_EQ(removedActivations, 1);
    EXPECT_EQ(removedSpaceChanges, 1);

    workspace->removeObserver(removedActivation);
    workspace->removeObserver(removedSpaceChange);
    windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(browser)});
    windowManager.setLongs(root, "_NET_CURRENT_DESKTOP", "CARDINAL", {2});
    expectCounts(heard, {{WorkspaceEvent::applicationActivated, 2}, {WorkspaceEvent::activeSpaceChanged, 2}});
    EXPECT_EQ(removedActivations, 1);
    EXPECT_EQ(removedSpaceChanges, 1);

    // A change whose notice is pending when its workspace goes, and changes after that, reach nobody.
    int lateCalls = 0;
    {
        const auto going = GtkWorkspace::make(connection);
        going->addObserver(WorkspaceEvent::applicationActivated, [&] { ++lateCalls; });
        going->addObserver(WorkspaceEvent::activeSpaceChanged, [&] { ++lateCalls; });
        windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(editor)});
        windowManager.setLongs(root, "_NET_CURRENT_DESKTOP", "CARDINAL", {3});
        gdk_display_sync(connection->display());
        // GDK's events come before idle sources: this one turn only sees the root's changes.
        g_main_context_iteration(nullptr, FALSE);
    }
    expectCounts(heard, {{WorkspaceEvent::applicationActivated, 3}, {WorkspaceEvent::activeSpaceChanged, 3}});
    windowManager.setLongs(root, "_NET_ACTIVE_WINDOW", "WINDOW", {long(browser)});
    windowManager.setLongs(root, "_NET_CURRENT_DESKTOP", "CARDINAL", {4});
    expectCounts(heard, {{WorkspaceEvent::applicationActivated, 4}, {WorkspaceEvent::activeSpaceChanged, 4}});
    EXPECT_EQ(lateCalls, 0);
}

TEST(GtkWorkspace, OpeningAURLReportsWhetherAHandlerTookIt) {
    PLOVTERN_REQUIRE_XVFB();
    const auto workspace = GtkWorkspace::make(GtkDisplayConnection::open());
    testing::CapturedLog log;
    // No desktop knows this scheme.
    EXPECT_FALSE(workspace->openURL("plovtern-unhandled-scheme:nothing"));
    EXPECT_TRUE(log.contains("cannot open plovtern-unhandled-scheme:"));
    EXPECT_FALSE(log.contains("nothing"));

    // The log names the scheme and the host, never what may carry a token or a name.
    struct Case {
        std::string url;
        std::string shown;
    };
    const Case cases[] = {
        {"plovtern-unhandled-scheme://pets.example/pets/s3cret?token=s3cret#s3cret", "plovtern-unhandled-scheme://pets.example"},
        {"plovtern-unhandled-scheme://me:s3cret@pets.example:8443/", "plovtern-unhandled-scheme://pets.example"},
        {"plovtern-unhandled-scheme:s3cret@example.com?subject=s3cret", "plovtern-unhandled-scheme:"},
        {"s3cret without a scheme", "a URL without a scheme"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(workspace->openURL(c.url)) << c.url;
        EXPECT_TRUE(log.contains("cannot open " + c.shown)) << c.url;
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

    testing::TempDirectory folder;
    const std::string url = "file://" + folder.path().string() + "/";
    GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE);
    const bool hasHandler = handler != nullptr;
    if (handler) g_object_unref(handler);
    EXPECT_EQ(workspace->openURL(url), hasHandler);
    EXPECT_EQ(log.contains("cannot open file:"), !hasHandler);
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
    // What the markers carried: false while warming up, true at the end of the sequence.
    std::vector<bool> markers;
    const guint marker = g_dbus_connection_signal_subscribe(
        systemBus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer heard) {
            gboolean value = FALSE;
            g_variant_get(parameters, "(b)", &value);
            static_cast<std::vector<bool>*>(heard)->push_back(value);
        },
        &markers, nullptr);
    // A subscription to a named sender delivers nothing until the connection has learned who owns the
    // name, which it asks the bus for on its own: send markers until one arrives, so the sequence below
    // is not dropped while the answer is on its way.
    ASSERT_TRUE(pumpUntil([&] {
        bus.emit("PrepareForShutdown", false);
        return !markers.empty();
    }));
    bus.emit("PrepareForSleep", true);
    bus.emit("PrepareForSleep", false);
    bus.emit("PrepareForSleep", true);
    bus.emit("PrepareForShutdown", true);
    EXPECT_TRUE(pumpUntil([&] { return markers.back(); }));
    EXPECT_EQ(wakes, 1) << "only the end of a sleep is a wake";
    EXPECT_EQ(changes, 0);
    g_dbus_connection_signal_unsubscribe(systemBus, marker);
    g_object_unref(systemBus);
}

}  // namespace
}  // namespace plovtern::gtk
