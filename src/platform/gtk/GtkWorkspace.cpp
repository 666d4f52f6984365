#include "platform/gtk/GtkWorkspace.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/Log.hpp"
#include "platform/gtk/X11Properties.hpp"

namespace plovtern::gtk {

std::shared_ptr<GtkWorkspace> GtkWorkspace::make(std::shared_ptr<GtkDisplayConnection> connection) {
    return std::make_shared<GtkWorkspace>(std::move(connection));
}

GtkWorkspace::GtkWorkspace(std::shared_ptr<GtkDisplayConnection> connection) : connection_(std::move(connection)) {
    GdkDisplay* display = connection_->display();
    GdkScreen* screen = gdk_display_get_default_screen(display);
    signalHandlers_ = {
        {display, g_signal_connect(display, "monitor-added", G_CALLBACK(onMonitorAdded), this)},
        {display, g_signal_connect(display, "monitor-removed", G_CALLBACK(onMonitorAdded), this)},
        {screen, g_signal_connect(screen, "monitors-changed", G_CALLBACK(onScreenChanged), this)},
        {screen, g_signal_connect(screen, "size-changed", G_CALLBACK(onScreenChanged), this)},
    };
    connection_->selectRootPropertyChanges();
    Display* xdisplay = connection_->xdisplay();
    activeWindowAtom_ = XInternAtom(xdisplay, "_NET_ACTIVE_WINDOW", False);
    currentDesktopAtom_ = XInternAtom(xdisplay, "_NET_CURRENT_DESKTOP", False);
    wmStateAtom_ = XInternAtom(xdisplay, "_NET_WM_STATE", False);
    activeWindow_ = readActiveWindow();
    activeOwner_ = readActiveOwner(activeWindow_);
    currentDesktop_ = readCurrentDesktop();
    root_ = gdk_screen_get_root_window(screen);
    gdk_window_add_filter(root_, filterRootEvent, this);
    // Another client's window is no GDK window: its events reach only the filters of every event.
    gdk_window_add_filter(nullptr, filterActiveWindowEvent, this);
    watchActiveWindow(activeWindow_);

    GError* error = nullptr;
    systemBus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (systemBus_) {
        sleepSubscription_ = g_dbus_connection_signal_subscribe(
            systemBus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep, this, nullptr);
    } else {
        g_clear_error(&error);
    }
}

GtkWorkspace::~GtkWorkspace() {
    for (const auto& [instance, handler] : signalHandlers_) g_signal_handler_disconnect(instance, handler);
    if (pendingScreensChanged_) g_source_remove(pendingScreensChanged_);
    gdk_window_remove_filter(root_, filterRootEvent, this);
    gdk_window_remove_filter(nullptr, filterActiveWindowEvent, this);
    unwatchActiveWindow();
    if (pendingRootChanges_) g_source_remove(pendingRootChanges_);
    if (systemBus_) {
        g_dbus_connection_signal_unsubscribe(systemBus_, sleepSubscription_);
        g_object_unref(systemBus_);
    }
}

void GtkWorkspace::onMonitorAdded(GdkDisplay*, GdkMonitor*, gpointer self) {
    static_cast<GtkWorkspace*>(self)->scheduleScreensChanged();
}

void GtkWorkspace::onScreenChanged(GdkScreen*, gpointer self) {
    static_cast<GtkWorkspace*>(self)->scheduleScreensChanged();
}

// One change arrives as several signals (size, monitors, each monitor); the idle source runs after
// GDK has handled all the events of that change.
void GtkWorkspace::scheduleScreensChanged() {
    if (pendingScreensChanged_) return;
    pendingScreensChanged_ = g_idle_add(deliverScreensChanged, this);
}

gboolean GtkWorkspace::deliverScreensChanged(gpointer self) {
    auto* workspace = static_cast<GtkWorkspace*>(self);
    workspace->pendingScreensChanged_ = 0;
    workspace->notifyObservers(WorkspaceEvent::screensChanged);
    return G_SOURCE_REMOVE;
}

GdkFilterReturn GtkWorkspace::filterRootEvent(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* workspace = static_cast<GtkWorkspace*>(self);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type == PropertyNotify && (event->xproperty.atom == workspace->activeWindowAtom_ ||
                                          event->xproperty.atom == workspace->currentDesktopAtom_)) {
        // A window manager switching desktops rewrites both properties, often more than once: read them
        // once after the burst.
        if (!workspace->pendingRootChanges_) workspace->pendingRootChanges_ = g_idle_add(deliverRootChanges, self);
    }
    return GDK_FILTER_CONTINUE;
}

GdkFilterReturn GtkWorkspace::filterActiveWindowEvent(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* workspace = static_cast<GtkWorkspace*>(self);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type == PropertyNotify && event->xproperty.window == workspace->watchedWindow_ &&
        workspace->watchedWindow_ != None && event->xproperty.atom == workspace->wmStateAtom_) {
        // A window manager puts a window into full screen with a few state changes and moves; one look after.
        if (!workspace->pendingRootChanges_) workspace->pendingRootChanges_ = g_idle_add(deliverRootChanges, self);
    }
    return GDK_FILTER_CONTINUE;
}

// Compares with what the properties held when last read: rewriting a value is no change, and a switch between
// two windows of one process no activation.
gboolean GtkWorkspace::deliverRootChanges(gpointer self) {
    auto* workspace = static_cast<GtkWorkspace*>(self);
    workspace->pendingRootChanges_ = 0;
    const ::Window active = workspace->readActiveWindow();
    const std::optional<ActiveOwner> owner = workspace->readActiveOwner(active);
    const bool activated = owner && owner != workspace->activeOwner_;
    workspace->activeOwner_ = owner;
    // A window going into or out of full screen is what moves an application to or from a Space of its own
    // elsewhere; another window becoming active may bring one that is, or leave it.
    bool presentationChanged = false;
    if (active != workspace->activeWindow_) {
        workspace->activeWindow_ = active;
        workspace->watchActiveWindow(active);
        presentationChanged = true;
    } else if (workspace->watchedWindow_ != None) {
        std::vector<unsigned long> state = workspace->readWatchedState();
        presentationChanged = state != workspace->watchedState_;
        workspace->watchedState_ = std::move(state);
    }
    const std::optional<unsigned long> desktop = workspace->readCurrentDesktop();
    // A window manager that quits removes the property; that is no switch.
    const bool switched = desktop && desktop != workspace->currentDesktop_;
    if (desktop) workspace->currentDesktop_ = desktop;
    if (switched || presentationChanged) workspace->notifyObservers(WorkspaceEvent::activeSpaceChanged);
    if (activated) workspace->notifyObservers(WorkspaceEvent::applicationActivated);
    return G_SOURCE_REMOVE;
}

::Window GtkWorkspace::readActiveWindow() const {
    const auto active = readLongs(connection_->xdisplay(), connection_->rootWindow(), activeWindowAtom_);
    return active && !active->empty() ? ::Window(active->front()) : None;
}

std::optional<GtkWorkspace::ActiveOwner> GtkWorkspace::readActiveOwner(::Window active) const {
    if (active == None) return std::nullopt;
    GdkDisplay* display = connection_->display();
    gdk_x11_display_error_trap_push(display);
    const std::int32_t processId = windowProcessId(connection_->xdisplay(), active);
    // The active window may be gone already; then nobody is known to be active.
    if (gdk_x11_display_error_trap_pop(display) != 0) return std::nullopt;
    return ActiveOwner{processId, processId ? None : active};
}

void GtkWorkspace::unwatchActiveWindow() {
    if (watchedWindow_ == None) return;
    GdkDisplay* display = connection_->display();
    Display* xdisplay = connection_->xdisplay();
    if (addedWatchMask_) {
        // The window may be gone; then there is nothing to take back.
        gdk_x11_display_error_trap_push(display);
        XWindowAttributes attributes;
        if (XGetWindowAttributes(xdisplay, watchedWindow_, &attributes))
            XSelectInput(xdisplay, watchedWindow_, attributes.your_event_mask & ~PropertyChangeMask);
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    watchedWindow_ = None;
    addedWatchMask_ = false;
    watchedState_.clear();
}

void GtkWorkspace::watchActiveWindow(::Window window) {
    unwatchActiveWindow();
    GdkDisplay* display = connection_->display();
    // Our own windows are GDK's: it selects their events itself, and a mask set here would replace its own. GDK
    // also keeps wrappers of other clients' windows it was handed (foreign ones, perhaps of a window gone whose
    // number came back): those are watched like any other client's.
    GdkWindow* known = window == None ? nullptr : gdk_x11_window_lookup_for_display(display, window);
    if (window == None || (known && gdk_window_get_window_type(known) != GDK_WINDOW_FOREIGN)) return;
    Display* xdisplay = connection_->xdisplay();
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes;
    bool watching = XGetWindowAttributes(xdisplay, window, &attributes) != 0;
    // Kept as it was when something else of ours listens there too.
    const bool adding = watching && !(attributes.your_event_mask & PropertyChangeMask);
    if (adding) XSelectInput(xdisplay, window, attributes.your_event_mask | PropertyChangeMask);
    // Selected before it is read, so that no change falls between the two.
    std::vector<unsigned long> state;
    if (watching) state = readSortedState(window);
    // A window gone before it could be watched is followed no further: its successor as active window is.
    if (gdk_x11_display_error_trap_pop(display) != 0) watching = false;
    if (!watching) return;
    watchedWindow_ = window;
    addedWatchMask_ = adding;
    watchedState_ = std::move(state);
}

// The state atoms in order, so that the same states listed otherwise are no change; none when gone.
std::vector<unsigned long> GtkWorkspace::readWatchedState() const {
    GdkDisplay* display = connection_->display();
    gdk_x11_display_error_trap_push(display);
    auto state = readSortedState(watchedWindow_);
    gdk_x11_display_error_trap_pop_ignored(display);
    return state;
}

// The caller traps the errors of a window that may be gone.
std::vector<unsigned long> GtkWorkspace::readSortedState(::Window window) const {
    auto state = readLongs(connection_->xdisplay(), window, wmStateAtom_).value_or(std::vector<unsigned long>{});
    std::sort(state.begin(), state.end());
    return state;
}

std::optional<unsigned long> GtkWorkspace::readCurrentDesktop() const {
    const auto desktop = readLongs(connection_->xdisplay(), connection_->rootWindow(), currentDesktopAtom_);
    if (!desktop || desktop->empty()) return std::nullopt;
    return desktop->front();
}

void GtkWorkspace::onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                     GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean goingToSleep = TRUE;
    g_variant_get(parameters, "(b)", &goingToSleep);
    if (!goingToSleep) static_cast<GtkWorkspace*>(self)->notifyObservers(WorkspaceEvent::didWake);
}

Workspace::ObserverId GtkWorkspace::addObserver(WorkspaceEvent event, std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    const ObserverId id = nextObserverId_++;
    observers_.emplace(id, std::pair(event, std::make_shared<std::function<void()>>(std::move(callback))));
    return id;
}

void GtkWorkspace::removeObserver(ObserverId id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

void GtkWorkspace::notifyObservers(WorkspaceEvent event) {
    std::vector<std::shared_ptr<std::function<void()>>> callbacks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, observer] : observers_)
            if (observer.first == event) callbacks.push_back(observer.second);
    }
    for (const auto& callback : callbacks) (*callback)();
}

std::optional<RunningApplication> GtkWorkspace::frontmostApplication() const {
    GdkDisplay* display = connection_->display();
    Display* xdisplay = connection_->xdisplay();
    // The active window may be gone by the time we read it.
    gdk_x11_display_error_trap_push(display);
    std::optional<RunningApplication> result;
    const auto active =
        readLongs(xdisplay, connection_->rootWindow(), XInternAtom(xdisplay, "_NET_ACTIVE_WINDOW", False));
    if (active && !active->empty() && active->front() != None) {
        const ::Window window = active->front();
        XWindowAttributes attributes;
        XGetWindowAttributes(xdisplay, window, &attributes);  // fails on a window that is gone
        RunningApplication application;
        application.processId = windowProcessId(xdisplay, window);
        application.bundleIdentifier = windowClassName(xdisplay, window).value_or("");
        application.localizedName = processName(application.processId).value_or(application.bundleIdentifier);
        result = application;
    }
    // A window destroyed under us has no application.
    if (gdk_x11_display_error_trap_pop(display) != 0) return std::nullopt;
    return result;
}

std::int32_t GtkWorkspace::currentProcessId() const { return static_cast<std::int32_t>(getpid()); }

namespace {

// What a log may say of a URL: its scheme and host, never a path, query, fragment or login that may carry a
// token or a name.
std::string loggableURL(const std::string& url) {
    std::string shown;
    if (char* scheme = g_uri_parse_scheme(url.c_str())) {
        shown = scheme;
        g_free(scheme);
    } else {
        return "a URL without a scheme";
    }
    if (GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        const char* host = g_uri_get_host(parsed);
        shown += host && *host ? std::string("://") + host : std::string(":");
        g_uri_unref(parsed);
    } else {
        shown += ":";
    }
    return shown;
}

}  // namespace

bool GtkWorkspace::openURL(const std::string& url) {
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(connection_->display());
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(context), &error);
    g_object_unref(context);
    if (!opened) {
        std::string reason = error ? error->message : "no handler";
        const std::string shown = loggableURL(url);
        for (auto at = reason.find(url); !url.empty() && at != std::string::npos; at = reason.find(url, at + shown.size()))
            reason.replace(at, url.size(), shown);
        log("Plovtern desktop backend: cannot open " + shown + ": " + reason);
        g_clear_error(&error);
    }
    return opened;
}

}  // namespace plovtern::gtk
