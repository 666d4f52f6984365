#pragma once

#include <optional>
#include <string_view>

#include "platform/Environment.hpp"

namespace plovtern {

enum class DesktopBackendKind { gtk, headless };

std::string_view toString(DesktopBackendKind kind);
std::optional<DesktopBackendKind> desktopBackendKindFromString(std::string_view text);

struct DesktopBackendChoice {
    DesktopBackendKind kind = DesktopBackendKind::headless;
    // GDK must take its X11 backend (GDK_BACKEND=x11): in a Wayland session XWayland serves the
    // panels, since input shapes, keep-above and placement need X11.
    bool forceX11 = false;
    bool operator==(const DesktopBackendChoice&) const = default;
};

// Which desktop backend to start: PLOVTERN_DESKTOP_BACKEND ("gtk" or "headless") forces one, any
// other value is logged and ignored; otherwise gtk when DISPLAY or WAYLAND_DISPLAY is set (empty
// counts as unset), else headless.
DesktopBackendChoice chooseDesktopBackend(const Environment& environment);

}  // namespace plovtern
