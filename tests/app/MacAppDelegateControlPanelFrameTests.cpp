// The control panel's window at the first launch: at the size its page uses, beside the pets, inside the screen's
// visible frame; and at a saved frame that no longer fits, inside the visible frame.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/ControlPanelTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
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

    explicit ControlPanelFrameLaunch(const Rect& screen = laptopScreen, const Rect& visible = laptopVisible) {
        h.slots.window.desktop->moveScreen(*h.slots.window.primaryScreen, screen, visible);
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

// The pets stay above every window: the panel opens where none of them covers it, at the page's size where the
// screen has the room (full HD), else as large as the room beside the pets allows (a 1366 x 768 laptop).
TEST(ControlPanelFrameAtTheFirstLaunch, ThePanelOpensBesideThePetsInsideTheVisibleFrame) {
    struct Case {
        const char* name;
        Rect screen, visible;
        Size size;
    };
    for (const Case& c : std::vector<Case>{
             {"full HD", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1052}}, {1400, 760}},
             {"1366 x 768", laptopScreen, laptopVisible, {926, 740}},
         }) {
        SCOPED_TRACE(c.name);
        ControlPanelFrameLaunch launch(c.screen, c.visible);
        const Rect frame = launch.launchedFrame();
        EXPECT_TRUE(panelFrameLiesInside(frame, c.visible)) << rectToString(frame);
        EXPECT_EQ(frame.size, c.size) << rectToString(frame);
        launch.h.advanceBy(2);
        const auto& slots = DelegateAccess::petSlots(*launch.delegate).byPetId();
        ASSERT_EQ(slots.size(), 2u);
        for (const auto& [petId, slot] : slots) {
            const Rect pet = slot->controller().window().frame();
            EXPECT_FALSE(frame.intersects(pet))
                << petId << " at " << rectToString(pet) << " covers the panel at " << rectToString(frame);
        }
    }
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
