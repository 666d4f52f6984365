#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/desktop/Screens.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"

namespace plovtern::gtk {

// The monitors GDK knows, in its order with the primary first, in screen points. The visible frame is
// GDK's work area; when no window manager advertises _NET_WORKAREA (so GDK ignores it) but the root
// carries one, the primary monitor's visible frame is that area within the monitor. Main thread only.
// Reading the work area takes round trips to the X server and every frame a pet draws asks for its screen, so the
// answer is kept until the monitors change or the root's work area, current desktop or window manager does.
class GtkScreens final : public Screens {
public:
    static std::shared_ptr<GtkScreens> make(std::shared_ptr<GtkDisplayConnection> connection);
    explicit GtkScreens(std::shared_ptr<GtkDisplayConnection> connection);
    ~GtkScreens() override;
    GtkScreens(const GtkScreens&) = delete;
    GtkScreens& operator=(const GtkScreens&) = delete;

    std::vector<Screen> screens() const override;
    std::optional<Screen> primaryScreen() const override;

private:
    std::vector<Screen> readScreens() const;
    // _NET_WORKAREA of the current desktop in GDK's pixels, when the root has one.
    std::optional<Rect> rootWorkArea() const;
    static void onMonitorsChanged(GdkScreen*, gpointer self);
    static void onMonitorAddedOrRemoved(GdkDisplay*, GdkMonitor*, gpointer self);
    static GdkFilterReturn filterRootEvent(GdkXEvent* native, GdkEvent*, gpointer self);

    std::shared_ptr<GtkDisplayConnection> connection_;
    mutable std::optional<std::vector<Screen>> known_;
    std::vector<std::pair<gpointer, gulong>> signalHandlers_;
    GdkWindow* root_ = nullptr;
    std::vector<Atom> watchedRootProperties_;
};

}  // namespace plovtern::gtk
