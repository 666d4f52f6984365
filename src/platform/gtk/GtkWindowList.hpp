#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/Screens.hpp"
#include "platform/desktop/WindowList.hpp"

namespace plovtern::gtk {

// The on-screen windows of an X display, front to back, read over a private Xlib connection (GDK's
// belongs to the main thread; this one is called from pools). Order: the window manager's
// _NET_CLIENT_LIST_STACKING when it publishes one, else the root's mapped children. Bounds are the
// client area in root coordinates (frames ignored), converted through the RandR monitors. X errors
// on this connection (a window gone between two requests) are ignored: that window is skipped.
class GtkWindowList final : public WindowList {
public:
    // Opens the display on first use ("" for $DISPLAY); nullopt answers while it cannot.
    static std::shared_ptr<GtkWindowList> make(std::string displayName);
    explicit GtkWindowList(std::string displayName) : displayName_(std::move(displayName)) {}
    ~GtkWindowList() override;
    GtkWindowList(const GtkWindowList&) = delete;
    GtkWindowList& operator=(const GtkWindowList&) = delete;

    std::optional<std::vector<WindowInfo>> onScreenWindows() const override;

private:
    struct Atoms {
        Atom clientListStacking, windowType, windowTypeDesktop, state, stateAbove, stateFullscreen, opacity;
    };
    // All below expect mutex_ held.
    bool openLocked() const;
    std::vector<DisplayPlacement> displaysLocked() const;
    std::vector<::Window> frontToBackLocked() const;
    std::optional<WindowInfo> describeLocked(::Window window, const std::vector<DisplayPlacement>& displays) const;

    const std::string displayName_;
    mutable std::mutex mutex_;
    mutable Display* display_ = nullptr;
    mutable Atoms atoms_{};
    mutable bool openFailureLogged_ = false;
};

}  // namespace plovtern::gtk
