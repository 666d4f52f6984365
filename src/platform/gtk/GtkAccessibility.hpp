#pragma once

#include <memory>

#include "platform/desktop/Accessibility.hpp"
#include "platform/desktop/WindowList.hpp"

namespace plovtern::gtk {

// X11 has no permission to read other clients' windows: every process is trusted and never prompted. An
// application is in full screen when one of its on-screen windows carries _NET_WM_STATE_FULLSCREEN, as the
// window list reads it.
class GtkAccessibility final : public Accessibility {
public:
    explicit GtkAccessibility(std::shared_ptr<const WindowList> windowList) : windowList_(std::move(windowList)) {}

    bool isProcessTrusted(bool) override { return true; }
    std::optional<bool> applicationReportsFullScreen(std::int32_t processId) const override;

private:
    const std::shared_ptr<const WindowList> windowList_;
};

}  // namespace plovtern::gtk
