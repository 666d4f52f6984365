#pragma once

#include <memory>

#include "platform/desktop/Panel.hpp"
#include "platform/desktop/WindowServer.hpp"

namespace plovtern {

// The pet's window: borderless, floating above normal windows on every workspace and beside
// fullscreen apps, never key or main, out of window cycling, without a shadow. Ordered out.
std::unique_ptr<Panel> makePetNonActivatingPanel(WindowServer& windowServer, const Rect& contentRect);

}  // namespace plovtern
