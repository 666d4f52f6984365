/*
 * Checks edge peeks that a caller starts with a side and a height of its choice: what they
 * interrupt, where the window comes to rest, when they end and what a failed start leaves behind.
 * A harness builds one pet and records the peeks that end, and the tests step a simulated clock
 * past the moments that matter. The two failures differ: without a peek action the running walk is
 * stopped anyway, without a screen nothing changes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "petwindow/EdgePeekTesting.hpp"
#include "petwindow/LocomotionTesting.hpp"
#include "petwindow/PetWindowTesting.hpp"

using namespace plovtern;
using Access = PetWindowControllerTestAccess;
using plovtern::testing::allActions;
using plovtern::testing::left;
using plovtern::testing::leftPeekX;
using plovtern::testing::rect;
using plovtern::testing::right;
using plovtern::testing::rightPeekX;

namespace {

// One pet whose manual peeks last 30 s (its own policy says so), with its ended peeks written down.
struct ManualPeekHarness {
    explicit ManualPeekHarness(const std::vector<std::string>& actionIds = allActions, bool withScreen = true)
        : base(withScreen) {
        // A copy is edited, so the longer duration applies to this controller and base.policy
        // keeps its own value.
        auto policy = base.policy;
        policy.policy.edgePeek.manual.durationSeconds = 30;
        controller = base.makeController("pet_test", policy);
        // The callback holds `this`, so a harness has to stay where it was built and must not be
        // copied or moved.
        controller->onEdgePeekSessionEnded = [this](EdgePeekMode mode) { ended.push_back(mode); };
        std::vector<plovtern::testing::InstalledFrames::Action> actions;
        for (const auto& actionId : actionIds) actions.push_back({.actionId = actionId});
        controller->loadInstalledRuntimeIndex(base.frames.index("pet_test", actions), true, false);
        base.settle();
    }
    Rect frame() const { return controller->window().frame(); }
    std::optional<std::string> visible() {
        base.settle();
        return controller->framePlayer().visibleActionId();
    }
    // A stroll under way and a drop recovery pending: what a manual peek pushes aside.
    void beBusy(int* strolled) {
        PetLocomotionPlan plan;
        plan.startFrame = frame();
        plan.targetFrame = rect(frame().origin.x + 200, frame().origin.y, 164, 164);
        plan.duration = 5;
        ASSERT_TRUE(controller->startLocomotion(plan, [strolled] { ++*strolled; }));
        // After 0.5 s of 5 the walk is a tenth done, so stopping it now must leave the completion
        // callback uncalled.
        base.advanceBy(0.5);
        Access::setPendingDropRecoveryGeneration(*controller, 7);
    }

    // Members are destroyed in reverse order, so the controller goes first, while the base it was
    // made from and the list its callback writes to still exist.
    plovtern::testing::PetWindowHarness base;
    std::vector<EdgePeekMode> ended;
    std::shared_ptr<PetWindowController> controller;
};

TEST(ManualEdgePeekSession, PeeksAtTheGivenSideAndHeightForThePolicysDurationThenWalksOut) {
    ManualPeekHarness h;
    h.controller->window().setFrame(rect(300, 300, 164, 164));
    int strolled = 0;
    h.beBusy(&strolled);
    // Taken after beBusy(), which moves the clock on by 0.5 s, because the session records the
    // moment the peek starts.
    const double startedAt = h.base.main->now();

    // The right edge although the left one is nearer: the side is the caller's.
    ASSERT_TRUE(h.controller->startManualEdgePeekSession(right, 500));
    EXPECT_EQ(h.controller->edgePeekSession(), (EdgePeekSession{EdgePeekMode::manual, right, 500, startedAt, 30}));
    EXPECT_FALSE(h.controller->isWindowMotionActive());
    EXPECT_FALSE(h.controller->pendingDropRecoveryGeneration());
    EXPECT_EQ(h.visible(), "edge_peek_right");
    h.base.advanceBy(0.5);
    EXPECT_EQ(h.frame(), rect(rightPeekX, 500, 164, 164));
    EXPECT_EQ(h.controller->lastPersistentWindowFrame(), h.frame());
    EXPECT_EQ(strolled, 0) << "the stroll was stopped, not finished";

    // 0.5 + 29.4 = 29.9 s, just short of the 30; the step of 0.2 after it reaches 30.1.
    h.base.advanceBy(29.4);
    EXPECT_TRUE(h.controller->edgePeekSession());
    EXPECT_TRUE(h.ended.empty());
    h.base.advanceBy(0.2);
    EXPECT_FALSE(h.controller->edgePeekSession());
    EXPECT_EQ(h.visible(), "walk_left") << "walking back out";
    h.base.advanceBy(3);
    EXPECT_EQ(h.ended, std::vector<EdgePeekMode>{EdgePeekMode::manual});
    EXPECT_EQ(h.visible(), "idle_breathe");
}

TEST(ManualEdgePeekSession, TheHeightIsKeptOnScreen) {
    // 29 is in range and stays, -100 is raised to the visible bottom at 25, and 2000 is lowered to
    // 900 - 164 = 736.
    const std::pair<double, double> cases[] = {{-100, 25}, {29, 29}, {2000, 736}};
    for (const auto& [anchorY, shownY] : cases) {
        ManualPeekHarness h;
        h.controller->window().setFrame(rect(300, 300, 164, 164));
        ASSERT_TRUE(h.controller->startManualEdgePeekSession(left, anchorY));
        h.base.advanceBy(0.5);
        EXPECT_NEAR(h.frame().origin.x, leftPeekX, 1e-9) << anchorY;
        EXPECT_EQ(h.frame().origin.y, shownY) << anchorY;
    }
}

TEST(ManualEdgePeekSession, WithoutAPeekActionNothingStartsButTheStrollStaysStopped) {
    // The walk is stopped and the pending recovery dropped although the start fails, and neither
    // is restored afterwards.
    ManualPeekHarness h({"idle_breathe", "walk_left", "walk_right"});
    h.controller->window().setFrame(rect(300, 300, 164, 164));
    int strolled = 0;
    h.beBusy(&strolled);
    EXPECT_FALSE(h.controller->startManualEdgePeekSession(left, 29));
    EXPECT_FALSE(h.controller->edgePeekSession());
    EXPECT_FALSE(h.controller->isWindowMotionActive());
    EXPECT_FALSE(h.controller->pendingDropRecoveryGeneration());
    const Rect stoppedAt = h.frame();
    // The walk had 4.5 s left, so 10 s would show any movement still under way.
    h.base.advanceBy(10);
    EXPECT_EQ(h.frame(), stoppedAt);
    EXPECT_EQ(strolled, 0);
    EXPECT_TRUE(h.ended.empty());
}

TEST(ManualEdgePeekSession, WithoutAnyScreenNothingIsTouched) {
    ManualPeekHarness h(allActions, false);
    // Set so that a change would show: the missing screen has to be noticed before the recovery is
    // cleared, so generation 7 must still be pending afterwards.
    Access::setPendingDropRecoveryGeneration(*h.controller, 7);
    EXPECT_FALSE(h.controller->startManualEdgePeekSession(left, 29));
    EXPECT_FALSE(h.controller->edgePeekSession());
    EXPECT_EQ(h.controller->pendingDropRecoveryGeneration(), 7);
}

}  // namespace
