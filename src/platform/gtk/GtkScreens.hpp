#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop/Screens.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"

namespace plovtern::gtk {

// The monitors GDK knows, in its order with the primary first, in screen points. The visible frame is
// GDK's work area; when no window manager advertises _NET_WORKAREA (so GDK ignores it) but the root
// carries one, the primary monitor's visible frame is that area within the monitor. Main thread only.
class GtkScreens final : public Screens {
public:
    static std::shared_ptr<GtkScreens> make(std::shared_ptr<GtkDisplayConnection> connection);
    explicit GtkScreens(std::shared_ptr<GtkDisplayConnection> connection) : connection_(std::move(connection)) {}

    std::vector<Screen> screens() const override;
    std::optional<Screen> primaryScreen() const override;

private:
    // _NET_WORKAREA of the current desktop in GDK's pixels, when the root has one.
    std::optional<Rect> rootWorkArea() const;

    std::shared_ptr<GtkDisplayConnection> connection_;
};

}  // namespace plovtern::gtk
