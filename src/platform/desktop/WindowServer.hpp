#pragma once

#include <memory>

#include "platform/desktop/Panel.hpp"

namespace plovtern {

class WindowServer {
public:
    virtual ~WindowServer() = default;
    virtual std::unique_ptr<Panel> makePanel(const PanelConfiguration& configuration) = 0;  // ordered out
};

}  // namespace plovtern
