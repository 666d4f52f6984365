#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/desktop/Workspace.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"

namespace plovtern::gtk {

// Workspace notifications and queries on the X display: screensChanged from GDK's monitor and screen
// signals, coalesced into one call per change on the main loop; didWake when logind on the system bus
// reports the end of a sleep (nothing without a system bus); the frontmost application from
// _NET_ACTIVE_WINDOW. applicationActivated when the window manager makes a window of another process active
// (the process from _NET_WM_PID; a window that does not say counts as its own process), activeSpaceChanged
// when it sets a new _NET_CURRENT_DESKTOP, makes another window active, or changes the _NET_WM_STATE of the
// active window (going into or out of full screen): what a change of Space stands for elsewhere. All read
// from property changes of the root and of the active window, one call per burst. Made, used and destroyed
// on the main thread; observers run there.
class GtkWorkspace final : public Workspace {
public:
    static std::shared_ptr<GtkWorkspace> make(std::shared_ptr<GtkDisplayConnection> connection);
    explicit GtkWorkspace(std::shared_ptr<GtkDisplayConnection> connection);
    ~GtkWorkspace() override;
    GtkWorkspace(const GtkWorkspace&) = delete;
    GtkWorkspace& operator=(const GtkWorkspace&) = delete;

    ObserverId addObserver(WorkspaceEvent event, std::function<void()> callback) override;
    void removeObserver(ObserverId id) override;
    std::optional<RunningApplication> frontmostApplication() const override;
    std::int32_t currentProcessId() const override;
    bool openURL(const std::string& url) override;

private:
    static void onMonitorAdded(GdkDisplay*, GdkMonitor*, gpointer self);
    static void onScreenChanged(GdkScreen*, gpointer self);
    static gboolean deliverScreensChanged(gpointer self);
    static void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer self);
    void scheduleScreensChanged();
    static GdkFilterReturn filterRootEvent(GdkXEvent* native, GdkEvent*, gpointer self);
    static gboolean deliverRootChanges(gpointer self);
    void notifyObservers(WorkspaceEvent event);

    // Whose window is active: its process, or the window itself when it names no process.
    struct ActiveOwner {
        std::int32_t processId = 0;
        ::Window window = None;
        bool operator==(const ActiveOwner&) const = default;
    };
    ::Window readActiveWindow() const;
    std::optional<ActiveOwner> readActiveOwner(::Window active) const;
    std::optional<unsigned long> readCurrentDesktop() const;
    static GdkFilterReturn filterActiveWindowEvent(GdkXEvent* native, GdkEvent*, gpointer self);
    // Listens to the property changes of `window` instead of the window listened to before.
    void watchActiveWindow(::Window window);
    void unwatchActiveWindow();
    std::vector<unsigned long> readWatchedState() const;
    std::vector<unsigned long> readSortedState(::Window window) const;

    std::shared_ptr<GtkDisplayConnection> connection_;
    std::vector<std::pair<gpointer, gulong>> signalHandlers_;
    guint pendingScreensChanged_ = 0;
    GDBusConnection* systemBus_ = nullptr;
    guint sleepSubscription_ = 0;
    GdkWindow* root_ = nullptr;
    Atom activeWindowAtom_ = None;
    Atom currentDesktopAtom_ = None;
    Atom wmStateAtom_ = None;
    guint pendingRootChanges_ = 0;
    std::optional<ActiveOwner> activeOwner_;
    std::optional<unsigned long> currentDesktop_;
    ::Window activeWindow_ = None;
    // The active window when it is another client's; its state atoms, sorted, as last read.
    ::Window watchedWindow_ = None;
    bool addedWatchMask_ = false;
    std::vector<unsigned long> watchedState_;

    std::mutex mutex_;
    std::map<ObserverId, std::pair<WorkspaceEvent, std::shared_ptr<std::function<void()>>>> observers_;
    ObserverId nextObserverId_ = 1;
};

}  // namespace plovtern::gtk
