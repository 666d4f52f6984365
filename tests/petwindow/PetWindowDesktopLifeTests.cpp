#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "petwindow/GeometryPrinting.hpp"
#include "petwindow/LocomotionTesting.hpp"
#include "platform/async/Async.hpp"

using namespace plovtern;
using plovtern::testing::rect;

// A pet's life on the in-memory desktop, its random samples scripted: the user drops it over another
// application's window, it lands on the window's top, strolls along it, walks to the nearest screen edge,
// peeks from behind it and walks back out when the peek is over.
TEST(PetWindowDesktopLife, ADroppedPetLandsStrollsAndPeeks) {
    plovtern::testing::ScriptedPet pet(std::nullopt, {"idle_breathe", "walk_left", "walk_right", "drag_react",
                                                      "drop_settle", "edge_peek_left", "edge_peek_right"});
    auto& controller = *pet.controller;
    controller.setGravityModeEnabled(true);
    std::vector<EdgePeekMode> peeksEnded;
    controller.onEdgePeekSessionEnded = [&](EdgePeekMode mode) { peeksEnded.push_back(mode); };
    const auto visible = [&] { return controller.framePlayer().visibleActionId(); };
    // The editor's window spans x 300...1000, its top edge at y 500.
    pet.addFrontWindow(rect(300, 100, 700, 400));
    pet.place(rect(500, 300, 164, 164));
    PetWindowControllerTestAccess::restoreReturnLoop(controller);  // idling, so there is a body to grab
    pet.base.settle();

    // Picked up by its middle and let go high above the window.
    auto& desktop = *pet.base.desktop;
    desktop.pressPrimary({582, 382});
    desktop.movePointer({602, 382});
    desktop.movePointer({662, 782});
    pet.base.settle();
    EXPECT_EQ(visible(), "drag_react");
    desktop.releasePrimary({662, 782});
    // Still for 0.07 s, then a fall of 196 points in 0.82 s.
    pet.base.advanceBy(1.0);
    // Standing on the window's top edge, 4 points of landing padding above it, settling.
    EXPECT_EQ(pet.frame(), rect(580, 504, 164, 164));
    EXPECT_EQ(visible(), "drop_settle");
    pet.base.advanceBy(1.0);
    EXPECT_EQ(visible(), "idle_breathe");
    EXPECT_EQ(pet.base.storedFrame(pet.base.policy.petWindowFrameStorageKey("pet_test")),
              "{{580, 504}, {164, 164}}");

    // A stroll along the window top: right, 20 s at 42 points a second, at most three quarters of the 256
    // points of lane on that side.
    pet.samples.set({0.9, 0, 0, 0});
    std::optional<PetLocomotionPlan> plan;
    // Named, so the coroutine's captures outlive this statement.
    const auto planStroll = [&]() -> async::Task<void> {
        plan = co_await controller.makeRuntimeLocomotionPlan(PetLocomotionSurface::windowTop);
    };
    async::spawn(*pet.base.main, planStroll());
    pet.base.settle();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->surface, PetLocomotionSurface::windowTop);
    EXPECT_EQ(plan->direction, PetLocomotionDirection::right);
    EXPECT_EQ(plan->targetFrame, rect(772, 504, 164, 164));
    EXPECT_NEAR(plan->duration, 192.0 / 42, 1e-9);
    bool strolled = false;
    ASSERT_TRUE(controller.startLocomotion(*plan, [&] { strolled = true; }));
    pet.base.advanceBy(plan->duration + 0.1);
    EXPECT_TRUE(strolled);
    EXPECT_EQ(pet.frame(), rect(772, 504, 164, 164));

    // Off to the nearer (right) edge at 41 points a second, then a peek of 80 seconds.
    pet.samples.set({0.5, 0, 0.5});
    const auto approach = controller.makeAutomaticEdgePeekApproachPlan();
    ASSERT_TRUE(approach);
    EXPECT_EQ(approach->direction, PetLocomotionDirection::right);
    // 66 % of the body stays on screen, 25 points further in.
    const double peekX = 1440 - 164 + 0.34 * 164 - 25;
    EXPECT_NEAR(approach->targetFrame.origin.x, peekX, 1e-9);
    bool arrived = false;
    ASSERT_TRUE(controller.startAutomaticEdgePeek(*approach, [&] { arrived = true; }));
    EXPECT_EQ(visible(), "walk_right");
    pet.base.advanceBy(approach->duration + 0.5);
    EXPECT_TRUE(arrived);
    ASSERT_TRUE(controller.edgePeekSession());
    EXPECT_EQ(controller.edgePeekSession()->side, PetLocomotionDirection::right);
    EXPECT_NEAR(pet.frame().origin.x, peekX, 1e-9);
    EXPECT_EQ(pet.frame().origin.y, 504);
    EXPECT_EQ(visible(), "edge_peek_right");
    EXPECT_TRUE(peeksEnded.empty());

    // The peek ends on its own and the pet walks 80 points back out at the same height.
    pet.base.advanceBy(80);
    EXPECT_FALSE(controller.edgePeekSession());
    pet.base.advanceBy(3);
    EXPECT_EQ(peeksEnded, std::vector<EdgePeekMode>{EdgePeekMode::automatic});
    EXPECT_EQ(pet.frame(), rect(1196, 504, 164, 164));
    EXPECT_FALSE(controller.isWindowBusy());
    EXPECT_EQ(pet.samples.overdrawn(), 0);
}
