#include "platform/gtk/GtkDisplayConnection.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include "platform/Log.hpp"
#include "platform/gtk/X11Errors.hpp"

namespace plovtern::gtk {

namespace {

Rect rectOf(const GdkRectangle& r) { return {double(r.x), double(r.y), double(r.width), double(r.height)}; }

// Nothing of ours draws with GL, and the web engine's pages draw in software (GtkWebView): left to themselves,
// GDK's probe of GL at start and the web engine's of EGL (a render node for its pages, its DMA-BUF renderer's
// formats) map Mesa and LLVM, some 50 MiB, into the process for nothing. The page process still sets up EGL for
// itself, and goes when the page is released. Set before GTK or the web engine reads them; a person's own settings
// win.
void keepGLOutOfTheProcess() {
    setenv("GDK_GL", "disable", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", 0);
}

}  // namespace

std::shared_ptr<GtkDisplayConnection> GtkDisplayConnection::open(const std::optional<std::string>& displayName) {
    // Pet panels need X11 input shapes and stacking; under Wayland, XWayland serves them. Once per
    // process: GDK keeps each call's copy for good.
    static const bool x11Only = (gdk_set_allowed_backends("x11"), keepGLOutOfTheProcess(), true);
    (void)x11Only;
    GdkDisplay* display = nullptr;
    if (!gtk_init_check(nullptr, nullptr)) {
        log("Plovtern desktop backend: GTK could not open a display");
        return nullptr;
    }
    display = displayName ? gdk_display_open(displayName->c_str()) : gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
        log("Plovtern desktop backend: no X11 display" + (displayName ? " " + *displayName : std::string()));
        return nullptr;
    }
    keepErrorsFromEndingTheProcess(display);
    endTheProcessOnLostConnection(display);
    return std::shared_ptr<GtkDisplayConnection>(new GtkDisplayConnection(display));
}

GtkDisplayConnection::~GtkDisplayConnection() = default;

std::optional<Rect> GtkDisplayConnection::primaryTopLeftBounds() const {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display_);
    if (!monitor && gdk_display_get_n_monitors(display_) > 0) monitor = gdk_display_get_monitor(display_, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    return rectOf(geometry);
}

double GtkDisplayConnection::primaryBottomInRoot() const {
    if (const auto primary = primaryTopLeftBounds()) return primary->maxY();
    return double(HeightOfScreen(DefaultScreenOfDisplay(xdisplay())));
}

std::vector<DisplayPlacement> GtkDisplayConnection::displayPlacements() const {
    std::vector<DisplayPlacement> placements;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display_);
    const int count = gdk_display_get_n_monitors(display_);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display_, i);
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        const Rect topLeft = rectOf(geometry);
        DisplayPlacement placement{screenRectFromRoot(topLeft), topLeft};
        if (monitor == primary)
            placements.insert(placements.begin(), placement);
        else
            placements.push_back(placement);
    }
    return placements;
}

Rect GtkDisplayConnection::screenRectFromRoot(const Rect& rootRect) const {
    const Point origin = screenPointFromRoot({rootRect.minX(), rootRect.maxY()});
    return {origin, rootRect.size};
}

Point GtkDisplayConnection::screenPointFromRoot(Point rootPoint) const {
    const double left = primaryTopLeftBounds() ? primaryTopLeftBounds()->minX() : 0;
    return {rootPoint.x - left, primaryBottomInRoot() - rootPoint.y};
}

Rect GtkDisplayConnection::rootRectFromScreen(const Rect& screenRect) const {
    const Point topLeft = rootPointFromScreen({screenRect.minX(), screenRect.maxY()});
    return {topLeft, screenRect.size};
}

Point GtkDisplayConnection::rootPointFromScreen(Point screenPoint) const {
    const double left = primaryTopLeftBounds() ? primaryTopLeftBounds()->minX() : 0;
    return {screenPoint.x + left, primaryBottomInRoot() - screenPoint.y};
}

void GtkDisplayConnection::selectRootPropertyChanges() const {
    XWindowAttributes rootAttributes;
    if (XGetWindowAttributes(xdisplay(), rootWindow(), &rootAttributes))
        XSelectInput(xdisplay(), rootWindow(), rootAttributes.your_event_mask | PropertyChangeMask);
}

}  // namespace plovtern::gtk
