#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/desktop/Mouse.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"

namespace plovtern::gtk {

// The pointer as the X server sees it (whoever has the input), in screen points. Idle time comes from
// the screen saver extension; without it, from when this object was made. Main thread only.
//
// Asking the server where the pointer is costs a round trip, and the pet windows ask on every new frame.
// Where the server reports raw input (XInput 2.1), the answer is kept until raw pointer input (a motion
// or a button, from any device and any client, XTEST's included) arrives, or for `maximumPointerAge` at
// most; without that extension every call asks the server.
class GtkMouse final : public Mouse {
public:
    static std::shared_ptr<GtkMouse> make(std::shared_ptr<GtkDisplayConnection> connection);
    explicit GtkMouse(std::shared_ptr<GtkDisplayConnection> connection);
    ~GtkMouse() override;
    GtkMouse(const GtkMouse&) = delete;
    GtkMouse& operator=(const GtkMouse&) = delete;

    Point location() const override;
    std::uint32_t pressedButtons() const override;
    double secondsSinceLastInput() const override;

    // How long a kept answer stands when no input event says otherwise: a bound for input the server
    // does not report as raw (a warp).
    static constexpr std::chrono::milliseconds maximumPointerAge{500};

private:
    struct PointerState {
        Point rootLocation;  // GDK's pixels
        unsigned int mask = 0;
    };
    const PointerState& current() const;
    bool rawPointerInputQueued() const;
    static GdkFilterReturn filterEvent(GdkXEvent* xevent, GdkEvent* event, gpointer self);

    std::shared_ptr<GtkDisplayConnection> connection_;
    bool hasScreenSaverExtension_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    int rawInputOpcode_ = -1;  // XInput's major opcode when it reports raw input; -1: every call asks
    mutable PointerState kept_;
    mutable std::optional<std::chrono::steady_clock::time_point> keptAt_;
};

}  // namespace plovtern::gtk
