#pragma once

#include <memory>

#include "platform/desktop/Panel.hpp"

namespace plovtern {

class WindowServer {
public:
    virtual ~WindowServer() = default;
    virtual std::unique_ptr<Panel> makePanel(const PanelConfiguration& configuration) = 0;  // ordered out
    // Whether the desktop blends a window's transparent pixels with what lies below it (on X11: a compositing
    // manager runs). Without that a transparent pixel shows black, so a window may only cover what it draws.
    virtual bool isCompositing() const { return true; }
};

}  // namespace plovtern
