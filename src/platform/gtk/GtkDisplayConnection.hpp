#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include "platform/Geometry.hpp"
#include "platform/desktop/Screens.hpp"

namespace plovtern::gtk {

// The X display the desktop backend talks to, opened once through GTK (forced onto its X11
// backend), and the one place that converts between X's top-left root coordinates and our
// screen points (origin at the lower left of the primary monitor, y up). GDK's application
// pixels are our points. Main thread only, like GTK itself.
class GtkDisplayConnection {
public:
    // Initialises GTK on the named display (nullopt: $DISPLAY). Nullptr, logged, when no display opens. The first
    // call also keeps GL out of the process (GDK's and the web engine's, through their environment variables): make
    // it before other threads run.
    static std::shared_ptr<GtkDisplayConnection> open(const std::optional<std::string>& displayName = std::nullopt);
    ~GtkDisplayConnection();
    GtkDisplayConnection(const GtkDisplayConnection&) = delete;
    GtkDisplayConnection& operator=(const GtkDisplayConnection&) = delete;

    GdkDisplay* display() const { return display_; }
    Display* xdisplay() const { return gdk_x11_display_get_xdisplay(display_); }
    ::Window rootWindow() const { return DefaultRootWindow(xdisplay()); }
    // Adds property changes to what GDK's connection hears from the root, keeping GDK's own selection; call it
    // before reading the properties, so that no change falls between the two. The selection stays for good:
    // others on this display may be listening too.
    void selectRootPropertyChanges() const;

    // Every monitor in GDK's order, the primary first: frame and top-left bounds, in points.
    std::vector<DisplayPlacement> displayPlacements() const;
    // The primary monitor's top-left bounds; the first monitor's when none is marked primary.
    std::optional<Rect> primaryTopLeftBounds() const;
    // Top-left root rectangle -> screen points, against the primary monitor.
    Rect screenRectFromRoot(const Rect& rootRect) const;
    Point screenPointFromRoot(Point rootPoint) const;
    // Screen points -> top-left root rectangle / point.
    Rect rootRectFromScreen(const Rect& screenRect) const;
    Point rootPointFromScreen(Point screenPoint) const;

private:
    explicit GtkDisplayConnection(GdkDisplay* display) : display_(display) {}
    double primaryBottomInRoot() const;

    GdkDisplay* display_;
};

}  // namespace plovtern::gtk
