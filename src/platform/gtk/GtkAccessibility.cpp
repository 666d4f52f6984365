/*
 * Tells whether an application is in full screen by searching the window list for a full-screen
 * window of its process.
 */
#include "platform/gtk/GtkAccessibility.hpp"

namespace plovtern::gtk {

std::optional<bool> GtkAccessibility::applicationReportsFullScreen(std::int32_t processId) const {
    if (!windowList_ || processId <= 0) return std::nullopt;
    const auto windows = windowList_->onScreenWindows();
    if (!windows) return std::nullopt;
    for (const WindowInfo& window : *windows) {
        if (window.ownerProcessId == processId && window.fullscreen) return true;
    }
    // Finding none means unknown, so the answer is nullopt and never false.
    return std::nullopt;
}

}  // namespace plovtern::gtk
