#pragma once

#include <chrono>
#include <memory>

#include "platform/desktop/Mouse.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"

namespace plovtern::gtk {

// The pointer as the X server sees it (whoever has the input), in screen points. Idle time comes from
// the screen saver extension; without it, from when this object was made. Main thread only.
class GtkMouse final : public Mouse {
public:
    static std::shared_ptr<GtkMouse> make(std::shared_ptr<GtkDisplayConnection> connection);
    explicit GtkMouse(std::shared_ptr<GtkDisplayConnection> connection);

    Point location() const override;
    std::uint32_t pressedButtons() const override;
    double secondsSinceLastInput() const override;

private:
    struct PointerState {
        Point rootLocation;  // GDK's pixels
        unsigned int mask = 0;
    };
    PointerState query() const;

    std::shared_ptr<GtkDisplayConnection> connection_;
    bool hasScreenSaverExtension_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace plovtern::gtk
