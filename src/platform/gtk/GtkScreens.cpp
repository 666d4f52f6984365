/*
 * Answers which monitors there are and how much of each is usable, reading GDK and, where needed,
 * the X root window's properties. Queries go through one cached list, filled on the first request
 * after it was emptied. The signal handlers and the root event filter do no reading themselves:
 * they only drop the list, so a burst of changes costs a single new reading at the next query. The
 * primary monitor is put first while the list is built, and the primary lookup relies on that
 * order.
 */
#include "platform/gtk/GtkScreens.hpp"

#include <gdk/gdkx.h>

#include <algorithm>

#include "platform/gtk/X11Properties.hpp"

namespace plovtern::gtk {

namespace {

Rect monitorRect(const GdkRectangle& r) { return {double(r.x), double(r.y), double(r.width), double(r.height)}; }

}  // namespace

std::shared_ptr<GtkScreens> GtkScreens::make(std::shared_ptr<GtkDisplayConnection> connection) {
    return std::make_shared<GtkScreens>(std::move(connection));
}

GtkScreens::GtkScreens(std::shared_ptr<GtkDisplayConnection> connection) : connection_(std::move(connection)) {
    GdkDisplay* display = connection_->display();
    GdkScreen* screen = gdk_display_get_default_screen(display);
    signalHandlers_ = {
        {display, g_signal_connect(display, "monitor-added", G_CALLBACK(onMonitorAddedOrRemoved), this)},
        {display, g_signal_connect(display, "monitor-removed", G_CALLBACK(onMonitorAddedOrRemoved), this)},
        {screen, g_signal_connect(screen, "monitors-changed", G_CALLBACK(onMonitorsChanged), this)},
        {screen, g_signal_connect(screen, "size-changed", G_CALLBACK(onMonitorsChanged), this)},
    };
    // X sends PropertyNotify only to clients that selected it on the window, so without this the
    // filter installed below would miss the root's property changes.
    connection_->selectRootPropertyChanges();
    Display* xdisplay = connection_->xdisplay();
    // Interning with False creates an atom that does not exist yet, so a property that a window
    // manager sets for the first time later on is still matched.
    for (const char* name : {"_NET_WORKAREA", "_NET_CURRENT_DESKTOP", "_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK"})
        watchedRootProperties_.push_back(XInternAtom(xdisplay, name, False));
    root_ = gdk_screen_get_root_window(screen);
    gdk_window_add_filter(root_, filterRootEvent, this);
}

// The handlers and the filter hold a bare pointer to this object, so they must go before its
// members do; connection_ is still held while this body runs.
GtkScreens::~GtkScreens() {
    for (const auto& [instance, handler] : signalHandlers_) g_signal_handler_disconnect(instance, handler);
    gdk_window_remove_filter(root_, filterRootEvent, this);
}

void GtkScreens::onMonitorsChanged(GdkScreen*, gpointer self) { static_cast<GtkScreens*>(self)->known_.reset(); }

void GtkScreens::onMonitorAddedOrRemoved(GdkDisplay*, GdkMonitor*, gpointer self) {
    static_cast<GtkScreens*>(self)->known_.reset();
}

GdkFilterReturn GtkScreens::filterRootEvent(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* screens = static_cast<GtkScreens*>(self);
    const auto* event = static_cast<const XEvent*>(native);
    // XEvent is a union: xproperty may be read only once the type is known to be PropertyNotify.
    if (event->type == PropertyNotify && std::find(screens->watchedRootProperties_.begin(),
                                                   screens->watchedRootProperties_.end(),
                                                   event->xproperty.atom) != screens->watchedRootProperties_.end())
        screens->known_.reset();
    // The event is only observed here; GDK still has to process it.
    return GDK_FILTER_CONTINUE;
}

std::optional<Rect> GtkScreens::rootWorkArea() const {
    Display* display = connection_->xdisplay();
    const ::Window root = connection_->rootWindow();
    const auto areas = readLongs(display, root, XInternAtom(display, "_NET_WORKAREA", False));
    if (!areas || areas->size() < 4) return std::nullopt;
    std::size_t desktop = 0;
    // The work areas come as four numbers per desktop. With 8 values and current desktop 1, (1 +
    // 1) * 4 = 8 fits and values 4 to 7 are read; desktop 2 would need 12, so desktop 0 is used
    // instead.
    if (const auto current = readLongs(display, root, XInternAtom(display, "_NET_CURRENT_DESKTOP", False));
        current && !current->empty() && (current->front() + 1) * 4 <= areas->size())
        desktop = current->front();
    // The property is in device pixels; GDK's geometry is in its scaled pixels.
    GdkScreen* screen = gdk_display_get_default_screen(connection_->display());
    const double scale = gdk_window_get_scale_factor(gdk_screen_get_root_window(screen));
    const auto at = [&](std::size_t i) { return double(static_cast<long>((*areas)[desktop * 4 + i])) / scale; };
    return Rect{at(0), at(1), at(2), at(3)};
}

// Callers get a copy, so a change that empties the cache later does not touch a list they are
// still going through.
std::vector<Screen> GtkScreens::screens() const {
    if (!known_) known_ = readScreens();
    return *known_;
}

std::vector<Screen> GtkScreens::readScreens() const {
    GdkDisplay* display = connection_->display();
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    // With no primary monitor set, the first one stands in, so the work area fallback and the
    // ordering below still have one to apply to.
    if (!primary && count > 0) primary = gdk_display_get_monitor(display, 0);
    // GDK takes _NET_WORKAREA only when a window manager lists it as supported (and only for the
    // primary monitor: the property is one rectangle for the whole root, wrong for L-shaped layouts).
    const bool gdkReadsWorkArea = gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                                                      gdk_atom_intern_static_string("_NET_WORKAREA"));
    std::vector<Screen> result;
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry;
        GdkRectangle workarea;
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &workarea);
        Rect visible = monitorRect(workarea);
        // A work area equal to the whole monitor means GDK has cut nothing off, so the root's
        // property may still know better.
        if (monitor == primary && !gdkReadsWorkArea && visible == monitorRect(geometry)) {
            if (const auto area = rootWorkArea()) {
                // For two 1920x1080 monitors side by side, a root area of 3840x1050 at (0, 30)
                // becomes 1920x1050 at (0, 30) on the left one. An empty overlap leaves the full
                // monitor.
                const Rect clipped = area->intersection(monitorRect(geometry));
                if (!clipped.isEmpty()) visible = clipped;
            }
        }
        Screen screen;
        const XID output = gdk_x11_monitor_get_output(monitor);
        // Without RandR outputs (Xinerama only) the position in GDK's list is what stays put.
        screen.displayId = output != 0 ? static_cast<DisplayId>(output) : static_cast<DisplayId>(i + 1);
        // Converted only now, because the comparison and clipping above work in root coordinates.
        screen.frame = connection_->screenRectFromRoot(monitorRect(geometry));
        screen.visibleFrame = connection_->screenRectFromRoot(visible);
        screen.backingScaleFactor = gdk_monitor_get_scale_factor(monitor);
        if (monitor == primary)
            result.insert(result.begin(), screen);
        else
            result.push_back(screen);
    }
    return result;
}

std::optional<Screen> GtkScreens::primaryScreen() const {
    auto all = screens();
    if (all.empty()) return std::nullopt;
    return all.front();
}

}  // namespace plovtern::gtk
