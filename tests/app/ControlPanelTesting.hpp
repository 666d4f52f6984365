#pragma once

// A launch's context that makes the real control panel controller over the test's web views and keeps it where
// the test reads it.

#include <functional>
#include <memory>
#include <utility>

#include "app/MacAppDelegateContext.hpp"
#include "controlpanel/ControlPanelWindowController.hpp"
#include "platform/desktop/WebView.hpp"

namespace plovtern::testing {

// `adjust` changes the window's options before the controller is made.
inline void useRealControlPanel(MacAppDelegateContext& context, std::shared_ptr<WebViews> webViews,
                                std::shared_ptr<ControlPanelWindowController>& controller,
                                std::function<void(ControlPanelWindowOptions&)> adjust = {}) {
    context.makeControlPanel = [webViews = std::move(webViews), &controller, adjust = std::move(adjust)](
                                   DesktopBridgeHostServices services, ControlPanelWindowCommands commands,
                                   ControlPanelWindowOptions options) {
        if (adjust) adjust(options);
        controller = ControlPanelWindowController::make(webViews, std::move(services), std::move(commands),
                                                        std::move(options));
        return std::static_pointer_cast<ControlPanelWindowControlling>(controller);
    };
}

}  // namespace plovtern::testing
