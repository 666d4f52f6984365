#pragma once

#include <memory>

#include "platform/desktop/Accessibility.hpp"
#include "platform/desktop/ApplicationMenu.hpp"
#include "platform/desktop/Cursors.hpp"
#include "platform/desktop/Mouse.hpp"
#include "platform/desktop/OpenPanel.hpp"
#include "platform/desktop/Screens.hpp"
#include "platform/desktop/WebView.hpp"
#include "platform/desktop/WindowList.hpp"
#include "platform/desktop/WindowServer.hpp"
#include "platform/desktop/Workspace.hpp"

namespace plovtern {

// The desktop services, chosen once at start-up and handed to everything.
struct Desktop {
    std::shared_ptr<WindowServer> windowServer;
    std::shared_ptr<Screens> screens;
    std::shared_ptr<Mouse> mouse;
    std::shared_ptr<Cursors> cursors;
    std::shared_ptr<WindowList> windowList;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<ApplicationMenu> applicationMenu;
    std::shared_ptr<WebViews> webViews;  // none: the backend has no web engine
    std::shared_ptr<OpenPanel> openPanel;  // none: files cannot be picked
};

}  // namespace plovtern
