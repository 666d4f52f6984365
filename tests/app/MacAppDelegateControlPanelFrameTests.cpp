// The control panel's window on a small screen: the application opens it inside the screen's visible frame, the
// first time and at a saved frame that no longer fits.

#include <gtest/gtest.h>

#include <memory>

#include "app/AppTesting.hpp"
#include "app/ControlPanelTesting.hpp"
#include "controlpanel/ControlPanelWindowController.hpp"
#include "platform/headless/HeadlessWebView.hpp"

namespace plovtern {
namespace {

using namespace testing;

// A 1366 x 768 laptop screen with a 28-point bar at its top.
const Rect laptopScreen{{0, 0}, {1366, 768}};
const Rect laptopVisible{{0, 0}, {1366, 740}};

class ControlPanelFrameLaunch {
public:
    AppHarness h;
    std::shared_ptr<HeadlessWebViews> webViews = std::make_shared<HeadlessWebViews>();
    std::shared_ptr<ControlPanelWindowController> controller;
    std::shared_ptr<MacAppDelegate> delegate;
    MacAppDelegateContext context = h.context();

    ControlPanelFrameLaunch() {
        h.slots.window.desktop->moveScreen(*h.slots.window.primaryScreen, laptopScreen, laptopVisible);
    }
    ~ControlPanelFrameLaunch() {
        if (delegate) h.quit(delegate);
    }

    Rect launchedFrame() {
        useRealControlPanel(context, webViews, controller);
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        // The control panel opens once the pets are shown.
        for (int step = 0; step < 200 && !controller; ++step) h.advanceBy(0.05);
        EXPECT_NE(controller, nullptr);
        EXPECT_TRUE(controller && controller->window()->isVisible());
        return controller ? controller->window()->frame() : Rect{};
    }
};

bool panelFrameLiesInside(const Rect& frame, const Rect& visible) {
    return frame.minX() >= visible.minX() && frame.maxX() <= visible.maxX() && frame.minY() >= visible.minY() &&
           frame.maxY() <= visible.maxY();
}

TEST(ControlPanelFrameOnASmallScreen, TheFirstLaunchOpensThePanelInsideTheVisibleFrame) {
    ControlPanelFrameLaunch launch;
    const Rect frame = launch.launchedFrame();
    EXPECT_TRUE(panelFrameLiesInside(frame, laptopVisible)) << rectToString(frame);
    EXPECT_EQ(frame, laptopVisible) << "as large as the screen allows";
}

TEST(ControlPanelFrameOnASmallScreen, ASavedFramePartlyOffTheScreenIsRestoredInsideIt) {
    {
        ControlPanelFrameLaunch launch;
        // Left on a larger screen: wider than this one, its right part and its bottom beyond it.
        launch.context.standardUserDefaults->set(ControlPanelWindowController::frameName, "900 -120 1500 600");
        const Rect frame = launch.launchedFrame();
        EXPECT_EQ(frame, (Rect{{0, 0}, {1366, 600}})) << rectToString(frame);
    }
    // One that fits stays where it was left.
    ControlPanelFrameLaunch again;
    again.context.standardUserDefaults->set(ControlPanelWindowController::frameName, "40 60 900 600");
    EXPECT_EQ(again.launchedFrame(), (Rect{{40, 60}, {900, 600}}));
}

}  // namespace
}  // namespace plovtern
