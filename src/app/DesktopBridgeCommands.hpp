#pragma once

// What the control panel's bridge host, its window controller and the outbox sync worker may ask of the
// application delegate, as closures the delegate hands them at start-up. Each closure holds the delegate
// weakly: without it, a closure without a result does nothing, one with a plain result answers its fallback
// and an asynchronous throwing one throws "app_unavailable".

#include <functional>
#include <optional>
#include <string>

#include "bridge/DesktopBridgeHostCommands.hpp"
#include "controlpanel/ControlPanelWindowControlling.hpp"
#include "preview/DesktopPreviewPayloadInvalidating.hpp"

namespace plovtern {

// The outbox sync worker's.
struct DesktopOutboxSyncCommands {
    std::function<void()> onOutboxChanged;
};

}  // namespace plovtern
