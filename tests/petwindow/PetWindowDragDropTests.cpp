/*
 * Takes a pet window through drags, drops, falls, size changes, returns to the corner and
 * do-not-disturb on an in-memory desktop with a clock the tests advance. DragHarness joins one
 * controller to scripted random samples and logs its recovery and peek-end callbacks; a test
 * places the window, releases it, advances time and compares the frame, the visible action, the
 * stored string and the logs. A drop under gravity runs in a fixed order: wait until the window
 * stands still, read the window list, fall to a landing line, then recover with the settle action.
 * The resize tests compute their landing lines with gravityLandingFrame, whose numbers the first
 * table pins down.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "petwindow/PetToyWandCursor.hpp"
#include "petwindow/PetWindowPlacement.hpp"
#include "petwindow/PetWindowTesting.hpp"

using namespace plovtern;
using namespace plovtern::testing;
using Access = PetWindowControllerTestAccess;
using Action = InstalledFrames::Action;

namespace {

const std::string idleBreathe = "idle_breathe";
const std::string sleepLoop = "sleep_breathe";
const std::string dragReact = "drag_react";
const std::string dropSettle = "drop_settle";
const std::string walkLeft = "walk_left";
const std::string walkRight = "walk_right";

// Where a 164-point pet without transparent margins stands on the primary screen's floor: 4 points up.
constexpr double floorY = 29;
// Another application, frontmost unless a test says otherwise.
constexpr std::int32_t otherProcess = 777;

// Describes a window to be put on the simulated desktop. Fields that are not set here keep their
// defaults, which count as an ordinary window.
ForeignWindow foreignWindow(const Rect& bounds, std::int32_t processId = otherProcess) {
    ForeignWindow window;
    window.bounds = bounds;
    window.ownerProcessId = processId;
    return window;
}

RunningApplication application(std::int32_t processId) {
    RunningApplication application;
    application.processId = processId;
    return application;
}

// Built by hand, so a walk can cross any place, mid-air included, without a planner having to find
// a lane for it.
PetLocomotionPlan stroll(const Rect& from, const Rect& to, double duration) {
    PetLocomotionPlan plan;
    plan.startFrame = from;
    plan.targetFrame = to;
    plan.duration = duration;
    return plan;
}

// One pet window whose random samples a test scripts (0.5 once the script runs out), its hooks recorded.
struct DragHarness {
    // Without a window list, the drop recovery goes on in the same instant its settle check fires.
    explicit DragHarness(bool withWindowList = true) {
        // Cleared before base.services() below puts the services together. Cleared later, the
        // controller would already have been given the window list.
        if (!withWindowList) base.windowInfoSnapshots = nullptr;
        controller = PetWindowController::make(
            "pet_test", base.defaults, samples.provider(), base.policy, base.services());
        // The callback captures this harness by address, so a harness must stay where it was
        // built. The answer is read when the call comes, so a test may set dropRecoveryHandled
        // after construction.
        controller->onUserDropRecovery = [this] {
            recoveries.push_back(now());
            return dropRecoveryHandled;
        };
        controller->onEdgePeekSessionEnded = [this](EdgePeekMode mode) { peeksEnded.push_back(mode); };
    }

    // Loads these actions, loops of half a second but a settle action of one, and shows the idle loop.
    void load(const std::vector<std::string>& actionIds) {
        // The settle action gets eight frames played once, which makes it last a second. That is
        // long enough to be seen after a landing and short enough for the pet to be idle again
        // within a test.
        std::vector<Action> actions;
        for (const auto& actionId : actionIds) {
            actions.push_back(actionId == dropSettle ? Action{.actionId = actionId, .frames = 8, .loopType = "oneshot"}
                                                     : Action{.actionId = actionId});
        }
        loadActions(actions);
    }
    void loadActions(const std::vector<Action>& actions) {
        // Loading goes on in posted work, so the idle loop is visible only after the settle call
        // that follows.
        controller->loadInstalledRuntimeIndex(base.frames.index("pet_test", actions), true, false);
        base.settle();
    }
    void loadAll() { load({idleBreathe, sleepLoop, dragReact, dropSettle, walkLeft, walkRight}); }
    std::optional<std::string> visible() const { return controller->framePlayer().visibleActionId(); }
    Rect frame() const { return controller->window().frame(); }
    void place(const Rect& frame) { controller->window().setFrame(frame); }
    double now() const { return base.main->now(); }
    // A drag begun and ended in one turn, as the stage reports a quick toss.
    void toss() {
        // No posted work runs between the two calls, so a reaction put off to the next turn finds
        // the drag already over.
        Access::beginUserDrag(*controller);
        Access::endUserDrag(*controller);
    }
    // Both halves are needed: the lookup first asks for windows of the frontmost application, so
    // adding the window alone would make it just one of any application's.
    void addFrontmostWindow(const Rect& bounds) {
        base.desktop->addForeignWindow(foreignWindow(bounds));
        base.desktop->setFrontmostApplication(application(otherProcess));
    }

    // The controller is declared after the desktop services and the samples it draws on. Members
    // are destroyed in reverse order, so it is released before them.
    PetWindowHarness base;
    plovtern::testing::SampleScript samples{0.5};
    std::shared_ptr<PetWindowController> controller;
    bool dropRecoveryHandled = false;
    std::vector<double> recoveries;  // when onUserDropRecovery was called
    std::vector<EdgePeekMode> peeksEnded;
};

// Builds a list entry that is handed straight to the controller, without a desktop behind it. Its
// number can then be chosen, as the exclusion of the pet's own window needs.
WindowInfo window(std::uint64_t number, const Rect& bounds, std::int32_t processId = otherProcess) {
    WindowInfo info;
    info.windowNumber = number;
    info.bounds = bounds;
    info.ownerProcessId = processId;
    return info;
}

}  // namespace

// MARK: - Landing

TEST(PetWindowGravityLanding, LandsOnTheHighestSurfaceFarEnoughBelow) {
    // The landing line is the surface plus 4 points, less the clear margin under the pet, of which
    // at most 30 may sink: the floor gives 25 + 4 = 29, with a margin of 20 it gives 9, and with
    // 50 it gives -1. A fall needs at least 18 points, so a pet at 39 stays and one at 47 falls.
    struct Row {
        const char* name;
        Rect pet;
        // A window's top counts only if it lies far enough below the screen's top: at 880 it is
        // passed over, at 875 it is taken. There the line would be 879, but the pet's own top may
        // not pass 900, so it stands at 900 - 164 = 736.
        std::optional<Rect> window;
        // Clear side margins may hang off the screen. A left margin of 20 allows x = -20. With 150
        // on both sides, the left one is taken first and the right one is cut to 164 - 150 - 1 =
        // 13, so x ends at 1440 - 164 + 13 = 1289.
        EdgeInsets insets;
        std::optional<Point> landing;
        Rect screen = primaryVisibleFrame;  // 0, 25, 1440 x 875: its top is at 900
    };
    // Two widths decide whether a window holds the pet. Its part on the screen must reach 45 % of
    // 164, which is 73.8: 73 fails and 74 passes. The overlap is then measured against the
    // narrower of the two: 50 of the pet's 164 is too little and 60 is enough, but 50 of a window
    // showing only 100 points is half and holds.
    const Row rows[] = {
        {"floor, 4 points up", rect(400, 600, 164, 164), std::nullopt, {}, Point{400, floorY}},
        {"10 points above the floor's landing: no fall",
         rect(400, floorY + 10, 164, 164),
         std::nullopt,
         {},
         std::nullopt},
        {"exactly the minimum fall above it", rect(400, floorY + 18, 164, 164), std::nullopt, {}, Point{400, floorY}},
        {"below the floor already", rect(400, -100, 164, 164), std::nullopt, {}, std::nullopt},
        {"window top under the pet", rect(400, 600, 164, 164), rect(300, 100, 600, 300), {}, Point{400, 404}},
        {"window top 20 points under the screen top is no surface",
         rect(400, 800, 164, 164),
         rect(300, 100, 600, 780),
         {},
         Point{400, floorY}},
        {"window top 25 points under it is, as high as the pet may stand",
         rect(400, 800, 164, 164),
         rect(300, 100, 600, 775),
         {},
         Point{400, 736}},
        {"window narrower than 45 % of the pet",
         rect(400, 600, 164, 164),
         rect(420, 100, 73, 300),
         {},
         Point{400, floorY}},
        {"window just wide enough", rect(400, 600, 164, 164), rect(420, 100, 74, 300), {}, Point{400, 404}},
        {"overlap 50 of 164 (0.30) does not hold the pet",
         rect(250, 600, 164, 164),
         rect(0, 100, 300, 300),
         {},
         Point{250, floorY}},
        {"overlap 60 of 164 (0.37) does", rect(240, 600, 164, 164), rect(0, 100, 300, 300), {}, Point{240, 404}},
        {"level with the window top: the floor instead",
         rect(400, 410, 164, 164),
         rect(300, 100, 600, 300),
         {},
         Point{400, floorY}},
        {"half of the window's 100 points on the screen hold the pet",
         rect(1226, 600, 164, 164),
         rect(1340, 100, 600, 300),
         {},
         Point{1226, 404}},
        {"only 60 points of the window on the screen",
         rect(1276, 600, 164, 164),
         rect(1380, 100, 600, 300),
         {},
         Point{1276, floorY}},
        {"partly past the left edge: the left margin may hang out",
         rect(-100, 600, 164, 164),
         std::nullopt,
         {.left = 20},
         Point{-20, floorY}},
        {"past the right edge: right margin after the left one took its share",
         rect(1400, 600, 164, 164),
         std::nullopt,
         {.left = 150, .right = 150},
         Point{1289, floorY}},
        {"dropped far above the screen", rect(400, 2000, 164, 164), std::nullopt, {}, Point{400, floorY}},
        {"bottom margin 20 sinks 20", rect(400, 600, 164, 164), std::nullopt, {.bottom = 20}, Point{400, 9}},
        {"bottom margin 50 sinks only 30", rect(400, 600, 164, 164), std::nullopt, {.bottom = 50}, Point{400, -1}},
        {"on a window top too", rect(400, 600, 164, 164), rect(300, 100, 600, 300), {.bottom = 50}, Point{400, 374}},
        {"pet without width", rect(400, 600, 0, 164), std::nullopt, {}, std::nullopt},
        {"screen without height", rect(400, 600, 164, 164), std::nullopt, {}, std::nullopt, rect(0, 25, 1440, 0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Called without a controller: the result depends on these five arguments alone, which is
        // why a table can cover it.
        const auto landing = PetWindowController::gravityLandingFrame(row.pet, row.screen, row.window, row.insets,
                                                                      petWindowTestPolicy());
        if (!row.landing) {
            EXPECT_EQ(landing, std::nullopt);
            continue;
        }
        // A landing moves the pet and leaves its size as it was.
        EXPECT_EQ(landing, (Rect{*row.landing, row.pet.size}));
    }
}

// The time grows more slowly than the distance: 20 points take 0.48 s, about 42 points a second,
// and 300 take 0.94 s, about 319. A fall of 2000 points is held at the limit of 1.25 s.
TEST(PetWindowGravityLanding, FallsFasterTheFurtherItDropsUpToTheLimit) {
    struct Row {
        double fall;
        double seconds;
    };
    for (const Row row : {Row{20, 0.48}, Row{300, 0.94}, Row{2000, 1.25}}) {
        SCOPED_TRACE(row.fall);
        DragHarness harness;
        harness.controller->setGravityModeEnabled(true);
        harness.place(rect(400, floorY + row.fall, 164, 164));
        // The empty argument means that no window was found, so the floor is the target. Nothing
        // is moved yet, and the plan's start is the window's present frame.
        const auto plan = Access::gravityFallPlanAfterDrop(*harness.controller, {});
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->startFrame, harness.frame());
        EXPECT_EQ(plan->targetFrame, rect(400, floorY, 164, 164));
        EXPECT_NEAR(plan->duration, row.seconds, 0.005);
    }
    // Nothing is planned without gravity or with do-not-disturb on.
    DragHarness harness;
    // High enough for a fall, so an empty answer below can only come from the switches and not
    // from too short a distance.
    harness.place(rect(400, 500, 164, 164));
    EXPECT_EQ(Access::gravityFallPlanAfterDrop(*harness.controller, {}), std::nullopt);
    harness.controller->setGravityModeEnabled(true);
    harness.controller->setDoNotDisturbEnabled(true);
    EXPECT_EQ(Access::gravityFallPlanAfterDrop(*harness.controller, {}), std::nullopt);
}

// MARK: - Foreground window

TEST(PetWindowForegroundWindow, TakesTheFrontmostOrdinaryWindowThatReallyLiesOnTheScreen) {
    // The list runs from front to back. Every front window in the table has this ordinary one
    // behind it, so a refused window must lead to the next entry and not end the search.
    const WindowInfo behind = window(5, rect(100, 100, 400, 300));
    const auto layered = [](WindowInfo info) {
        info.layer = 25;
        return info;
    };
    const auto transparent = [](WindowInfo info) {
        info.alpha = 0;
        return info;
    };
    struct Row {
        const char* name;
        WindowInfo front;
        bool taken;  // else the window behind it
    };
    // Size is tested twice, once for the whole window and once for its part on the screen. At x =
    // 1340 only 1440 - 1340 = 100 points are visible and it is refused; at 1320 it is 120 and the
    // full 400-point frame is returned. From below, a top at 100 leaves 75 points over the visible
    // bottom of 25, too few, and one at 105 leaves 80.
    const Row rows[] = {
        {"an ordinary window", window(6, rect(600, 300, 400, 300)), true},
        {"the pet's own window", window(9, rect(600, 300, 400, 300)), false},
        {"a menu or dock layer", layered(window(6, rect(600, 300, 400, 300))), false},
        {"fully transparent", transparent(window(6, rect(600, 300, 400, 300))), false},
        {"159 points wide", window(6, rect(600, 300, 159, 300)), false},
        {"160 points wide", window(6, rect(600, 300, 160, 300)), true},
        {"119 points high", window(6, rect(600, 300, 400, 119)), false},
        {"100 points of it on the screen", window(6, rect(1340, 300, 400, 300)), false},
        {"120 points of it on the screen, the whole frame answers", window(6, rect(1320, 300, 400, 300)), true},
        {"75 points of its height on the screen", window(6, rect(600, -300, 400, 400)), false},
        {"80 points of it", window(6, rect(600, -295, 400, 400)), true},
        {"another process than the preferred one", window(6, rect(600, 300, 400, 300), 778), false},
    };
    DragHarness harness;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The set holds the numbers to leave out, here the pet's own window 9, which no other row
        // uses.
        EXPECT_EQ(harness.controller->foregroundWindowFrame({row.front, behind}, otherProcess, {9}),
                  row.taken ? row.front.bounds : behind.bounds);
    }
    // With a process given, this form does not turn to other applications. An empty result tells
    // the caller that the preferred one has nothing to offer.
    EXPECT_EQ(harness.controller->foregroundWindowFrame({window(6, rect(600, 300, 400, 300), 778)}, otherProcess, {}),
              std::nullopt);
}

// Two applications have one window each, and the later one lies in front. This way, picking by
// application and picking by position give different answers.
TEST(PetWindowForegroundWindow, PrefersTheFrontmostApplicationThenAnyOther) {
    DragHarness harness;
    auto& desktop = *harness.base.desktop;
    harness.load({idleBreathe});
    const std::uint64_t frontmostAppWindow = desktop.addForeignWindow(foreignWindow(rect(100, 100, 400, 300)));
    desktop.addForeignWindow(foreignWindow(rect(700, 200, 400, 300), 778));
    // The list is read anew on every call, since windows are removed along the way.
    const auto infos = [&] { return desktop.onScreenWindows().value(); };

    desktop.setFrontmostApplication(application(otherProcess));
    EXPECT_EQ(harness.controller->foregroundWindowFrame(infos()), rect(100, 100, 400, 300))
        << "behind another process's window";
    desktop.setFrontmostApplication(application(779));
    EXPECT_EQ(harness.controller->foregroundWindowFrame(infos()), rect(700, 200, 400, 300))
        << "the frontmost application has no window: the front one of any";
    // With this application in front there is no other one to prefer, so its process id must not
    // be used as a filter: only the pet would be left.
    desktop.setFrontmostApplication(application(desktop.currentProcessId()));
    EXPECT_EQ(harness.controller->foregroundWindowFrame(infos()), rect(700, 200, 400, 300)) << "we are frontmost";
    desktop.removeForeignWindow(frontmostAppWindow);
    desktop.setFrontmostApplication(std::nullopt);
    EXPECT_EQ(harness.controller->foregroundWindowFrame(infos()), rect(700, 200, 400, 300));
    // The pet's own panel, big enough and in front, is never a surface for itself.
    desktop.removeForeignWindow(desktop.onScreenWindows()->at(1).windowNumber);
    // The pet's panel was the front entry and the foreign window the second. With that one gone,
    // the panel is all that remains on the list.
    ASSERT_EQ(infos().size(), 1u);
    WindowInfo pet = infos()[0];
    EXPECT_EQ(pet.windowNumber, harness.controller->window().windowNumber());
    EXPECT_EQ(harness.controller->foregroundWindowFrame({pet}), std::nullopt);
    // Also where the window server lists it among ordinary windows.
    pet.layer = 0;
    EXPECT_EQ(harness.controller->foregroundWindowFrame({pet}), std::nullopt);
}

// MARK: - Drag reaction

TEST(PetWindowDrag, APointerDragPlaysTheReactionOneTurnLaterAndTheReleaseSettlesThePet) {
    // The callback's answer decides the first reaction: true means that the application shows
    // something of its own, so the drag action is left out. What happens after the release is the
    // same in both rows.
    struct Row {
        const char* name;
        bool appHandlesDrag;
        std::string duringDrag;
    };
    for (const Row& row :
         {Row{"pet reacts", false, dragReact}, Row{"application handles the drag", true, idleBreathe}}) {
        SCOPED_TRACE(row.name);
        DragHarness harness;
        harness.loadAll();
        harness.place(rect(400, 500, 164, 164));
        // Each entry notes what was visible at the time of the call, which shows that the
        // application is asked before the pet reacts.
        std::vector<std::string> seen;
        harness.controller->onUserDragBegan = [&] {
            seen.push_back("began, showing " + harness.visible().value_or("nothing"));
            return row.appHandlesDrag;
        };
        harness.controller->onUserDragEnded = [&] {
            seen.push_back("ended");
            return false;
        };
        auto& desktop = *harness.base.desktop;
        // Pressed at the middle of the pet. The 20 points of the next move are enough to turn the
        // press into a drag.
        desktop.pressPrimary({482, 582});
        desktop.movePointer({502, 582});
        ASSERT_EQ(seen, std::vector<std::string>{"began, showing " + idleBreathe});
        EXPECT_EQ(harness.visible(), idleBreathe) << "not within the turn that reported the drag";
        // Runs the posted work without advancing time, so the reaction is one turn late but not a
        // moment later on the clock.
        harness.base.main->runUntilIdle();
        EXPECT_EQ(harness.visible(), row.duringDrag);

        desktop.movePointer({602, 682});
        // The window follows the pointer from the press point with nothing lost: 602 - 482 = 120
        // across and 682 - 582 = 100 up, added to (400, 500).
        EXPECT_EQ(harness.frame(), rect(520, 600, 164, 164));
        desktop.releasePrimary({602, 682});
        // Less than the 0.07 s of quiet that a drop with gravity waits for, so a recovery seen
        // here did not go through that wait.
        harness.base.advanceBy(0.05);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_FALSE(harness.controller->isUserDraggingWindow());
        // Without gravity the pet settles where it was let go, at once.
        EXPECT_EQ(harness.recoveries.size(), 1u);
        EXPECT_EQ(harness.visible(), dropSettle);
        EXPECT_EQ(harness.base.storedFrame(testPetKey), "{{520, 600}, {164, 164}}");
        // The settle action plays once, then the pet idles again.
        harness.base.advanceBy(1.1);
        EXPECT_EQ(harness.visible(), idleBreathe);
        EXPECT_EQ(harness.frame(), rect(520, 600, 164, 164));
    }
}

// The posted reaction has to check that the drag is still on. Without that check a quick toss
// would show the drag action just before the settle action.
TEST(PetWindowDrag, ADragEndedBeforeTheNextTurnGetsNoReaction) {
    DragHarness harness(false);
    harness.loadAll();
    harness.controller->setGravityModeEnabled(true);
    harness.place(rect(400, floorY, 164, 164));
    // The pet stands on the floor, so there is no distance to fall and the recovery follows as
    // soon as the quiet time is over.
    harness.toss();
    harness.base.main->runUntilIdle();
    EXPECT_EQ(harness.visible(), idleBreathe);
    harness.base.advanceBy(0.1);
    EXPECT_EQ(harness.visible(), dropSettle);
}

// Neither the drag action nor the settle action is installed, so both reactions fall back to the
// idle action. Only the one after the drop may become the loop to return to.
TEST(PetWindowDrag, ReactionsFallBackToTheIdleLoopWhichTheDropMakesTheLoopToReturnTo) {
    DragHarness harness(false);
    // An idle action installed as a one-shot is nothing to come back to until a reaction loops it.
    harness.loadActions({{.actionId = idleBreathe, .loopType = "oneshot"}, {.actionId = walkLeft}});
    // Shows something other than the idle action first, or the switch to it during the drag could
    // not be told from no reaction at all.
    ASSERT_TRUE(Access::playRuntimeAction(*harness.controller, walkLeft, "loop", {}, false));
    harness.base.settle();
    ASSERT_EQ(harness.visible(), walkLeft);
    ASSERT_FALSE(harness.controller->returnLoopSequence());
    harness.place(rect(400, 500, 164, 164));
    harness.controller->setGravityModeEnabled(true);
    Access::beginUserDrag(*harness.controller);
    harness.base.main->runUntilIdle();
    EXPECT_EQ(harness.visible(), idleBreathe);
    EXPECT_FALSE(harness.controller->returnLoopSequence()) << "a drag reaction is not a place to return to";
    Access::endUserDrag(*harness.controller);
    // Covers the quiet time, the fall from 500 to the floor and the recovery at its end.
    harness.base.advanceBy(2);
    ASSERT_EQ(harness.recoveries.size(), 1u);
    EXPECT_EQ(harness.visible(), idleBreathe);
    ASSERT_TRUE(harness.controller->returnLoopSequence());
    EXPECT_EQ(harness.controller->returnLoopSequence()->actionId, idleBreathe);
    // The installed loop type is a one-shot. The recovery asks for a loop, and that request is
    // what must be kept, or returning would play the action once and stop.
    EXPECT_EQ(harness.controller->returnLoopSequence()->playbackLoopType, "loop");
}

// MARK: - Settling

TEST(PetWindowDrag, RecoveryWaitsForTheWindowToStandStillButNotLongerThanTheLimit) {
    // The recovery comes 0.07 s after the last move: a move at 0.05 gives 0.12 and one at 0.069
    // gives 0.139. Moves every 0.05 s would put it off for good, so it comes at 0.35 s even though
    // the window still moves.
    struct Row {
        const char* name;
        std::vector<double> movesAfterRelease;
        double recoveryAfterRelease;
    };
    std::vector<double> everyFiftyMilliseconds;
    for (int k = 1; k <= 10; ++k) everyFiftyMilliseconds.push_back(0.05 * k);
    const Row rows[] = {
        {"still", {}, 0.07},
        {"moved at the release", {0}, 0.07},
        {"moved once", {0.05}, 0.12},
        {"moved twice", {0.05, 0.10}, 0.17},
        {"moved right before the first check", {0.069}, 0.139},
        {"moving on and on", everyFiftyMilliseconds, 0.35},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness(false);
        harness.loadAll();
        harness.controller->setGravityModeEnabled(true);
        harness.place(rect(400, floorY, 164, 164));  // standing on the floor: nothing to fall
        harness.base.advanceBy(1.5);
        Access::beginUserDrag(*harness.controller);
        // With the 1.5 s before it, this makes the release fall at exactly 2.0, the time at which
        // the subtraction is known to round downwards.
        harness.base.advanceBy(0.5);
        // At 2 s the quiet time measured back from its check rounds to a hair under 0.07 s.
        const double releasedAt = harness.now();
        ASSERT_EQ(releasedAt, 2.0);
        Access::endUserDrag(*harness.controller);
        int shift = 0;
        // Each move shifts the pet by one point along the floor: enough to restart the quiet time,
        // yet without giving it a height to fall from.
        for (const double move : row.movesAfterRelease) {
            harness.base.main->postAfter(move,
                                         [&harness, &shift] { harness.place(rect(400 + ++shift, floorY, 164, 164)); });
        }
        EXPECT_TRUE(harness.controller->isWindowBusy()) << "a pending recovery keeps the pet busy";
        // Long enough for the moves after 0.35 s to happen as well. They must not bring a second
        // recovery.
        harness.base.advanceBy(0.5);
        ASSERT_EQ(harness.recoveries.size(), 1u);
        EXPECT_NEAR(harness.recoveries[0] - releasedAt, row.recoveryAfterRelease, 1e-9);
        EXPECT_EQ(harness.visible(), dropSettle);
        EXPECT_FALSE(harness.controller->isWindowBusy());
        EXPECT_FALSE(harness.controller->isWindowMotionActive());
    }
}

// The check after the quiet time belongs to one release. A new drag or do-not-disturb makes it
// void, while turning gravity off only changes what it leads to.
TEST(PetWindowDrag, WhatComesDuringTheSettleWaitDecidesWhetherTheDropRecovers) {
    struct Row {
        const char* name;
        std::function<void(DragHarness&)> meanwhile;
        std::vector<double> recoveriesAfterFirstRelease;
    };
    // Times count from the first release. The second drag begins at 0.03 and lasts 0.5. With
    // gravity its quiet time ends at 0.6 and a fall follows; without gravity it recovers at 0.53,
    // with no wait. If only gravity goes off, the first release's own check still comes at 0.07.
    const Row rows[] = {
        {"a second drag: only its release recovers",
         [](DragHarness& h) {
             Access::beginUserDrag(*h.controller);
             h.base.main->postAfter(0.5, [&h] { Access::endUserDrag(*h.controller); });
         },
         {0.03 + 0.5 + 0.07}},
        {"a second drag, gravity turned off meanwhile: its release recovers at once",
         [](DragHarness& h) {
             Access::beginUserDrag(*h.controller);
             h.controller->setGravityModeEnabled(false);
             h.base.main->postAfter(0.5, [&h] { Access::endUserDrag(*h.controller); });
         },
         {0.03 + 0.5}},
        {"do-not-disturb", [](DragHarness& h) { h.controller->setDoNotDisturbEnabled(true); }, {}},
        {"gravity turned off: no fall, the settle action",
         [](DragHarness& h) { h.controller->setGravityModeEnabled(false); },
         {0.07}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness(false);
        harness.loadAll();
        harness.controller->setGravityModeEnabled(true);
        harness.place(rect(400, 500, 164, 164));
        const double releasedAt = harness.now();
        harness.toss();
        // The interruption comes at 0.03 s, well inside the 0.07 s of waiting, so the check is
        // still pending when it acts.
        harness.base.main->postAfter(0.03, [&] { row.meanwhile(harness); });
        harness.base.advanceBy(3);
        ASSERT_EQ(harness.recoveries.size(), row.recoveriesAfterFirstRelease.size());
        for (std::size_t k = 0; k < harness.recoveries.size(); ++k) {
            // A fall takes its time; when gravity went off the recovery comes at the check.
            const double expected = row.recoveriesAfterFirstRelease[k];
            if (harness.controller->gravityModeEnabled()) {
                // The pet falls from 500 first, so the expected time is only a lower bound. The
                // point is that the first release did not recover earlier.
                EXPECT_GT(harness.recoveries[k] - releasedAt, expected);
            } else {
                EXPECT_NEAR(harness.recoveries[k] - releasedAt, expected, 1e-9);
                EXPECT_EQ(harness.frame(), rect(400, 500, 164, 164));
            }
        }
        // Checked in all rows, the cancelled ones included: a number left behind would keep the
        // window busy.
        EXPECT_FALSE(Access::pendingDropRecoveryGeneration(*harness.controller));
    }
}

// In both states the pet is not meant to react. The release is still the user's choice of place,
// so it is saved, but no callback, fall or recovery follows.
TEST(PetWindowDrag, ADragEndUnderADragHoldPeekOrDoNotDisturbOnlySavesTheFrame) {
    for (const bool dragHold : {true, false}) {
        SCOPED_TRACE(dragHold ? "drag-hold peek" : "do-not-disturb");
        DragHarness harness(false);
        harness.loadAll();
        // Gravity is on for do-not-disturb, which shows that it is this state that stops the fall,
        // and off for the peek, where a recovery would otherwise come at once.
        harness.controller->setGravityModeEnabled(!dragHold);
        bool ended = false;
        // Assigns and returns in one expression. The value returned does not matter, since the
        // call itself must not happen.
        harness.controller->onUserDragEnded = [&] { return ended = true; };
        Access::beginUserDrag(*harness.controller);
        // Placed first: moving a pet held in a drag-hold peek away from its edge would end the peek.
        harness.place(rect(600, 500, 164, 164));
        if (dragHold) {
            Access::setEdgePeekSession(*harness.controller, EdgePeekSession{.mode = EdgePeekMode::dragHold});
        } else {
            harness.controller->setDoNotDisturbEnabled(true);
        }
        Access::endUserDrag(*harness.controller);
        harness.base.advanceBy(2);
        EXPECT_EQ(harness.base.storedFrame(testPetKey), "{{600, 500}, {164, 164}}");
        EXPECT_FALSE(ended);
        EXPECT_TRUE(harness.recoveries.empty());
        EXPECT_FALSE(Access::pendingDropRecoveryGeneration(*harness.controller));
        EXPECT_EQ(harness.frame(), rect(600, 500, 164, 164));
    }
}

// MARK: - Falling

TEST(PetWindowDrag, AReleasedPetFallsOntoTheFrontmostWindowOrTheFloorAndSettlesWhenItLands) {
    // A window list that cannot be read must not leave the pet hanging. It counts as if there were
    // no window, and the floor takes over.
    struct Row {
        const char* name;
        std::function<void(DragHarness&)> arrange;
        double landingY;
    };
    const Row rows[] = {
        {"onto the frontmost application's window",
         [](DragHarness& h) { h.addFrontmostWindow(rect(300, 100, 600, 300)); }, 404},
        {"a window list that cannot be read: the floor",
         [](DragHarness& h) {
             h.addFrontmostWindow(rect(300, 100, 600, 300));
             h.base.desktop->setWindowListAvailable(false);
         },
         floorY},
        {"no window below", [](DragHarness&) {}, floorY},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness;
        harness.loadAll();
        harness.controller->setGravityModeEnabled(true);
        row.arrange(harness);
        // Answering true leaves out the reaction to the drag, so a drag action that shows up later
        // can only come from the fall.
        harness.controller->onUserDragBegan = [] { return true; };  // no reaction while dragged
        harness.place(rect(400, 600, 164, 164));
        harness.toss();
        // Just short of the 0.07 s the window must stand still, so the pet still idles in mid-air.
        harness.base.advanceBy(0.06);
        EXPECT_EQ(harness.visible(), idleBreathe);
        EXPECT_FALSE(harness.controller->isWindowMotionActive()) << "the window has not settled yet";
        // The fall starts once the window list has answered.
        harness.base.advanceBy(0.1);
        EXPECT_TRUE(harness.controller->isWindowMotionActive());
        EXPECT_TRUE(harness.controller->isWindowBusy());
        // Strictly between start and landing, which shows a fall in progress and not a jump to the
        // end.
        EXPECT_LT(harness.frame().minY(), 600);
        EXPECT_GT(harness.frame().minY(), row.landingY);
        EXPECT_EQ(harness.visible(), dragReact) << "the pet reacts while it falls";
        EXPECT_TRUE(harness.recoveries.empty());

        harness.base.advanceBy(1.5);
        const Rect landed = rect(400, row.landingY, 164, 164);
        EXPECT_EQ(harness.frame(), landed);
        EXPECT_FALSE(harness.controller->isWindowBusy());
        EXPECT_EQ(harness.recoveries.size(), 1u);
        EXPECT_EQ(harness.visible(), dropSettle);
        EXPECT_EQ(harness.base.storedFrame(testPetKey), rectToString(landed));
    }
}

// Two answers take different parts away. True from onUserDragEnded removes both the reaction in
// the fall and the settle action; true from onUserDropRecovery removes the settle action only.
// Neither stops the fall itself.
TEST(PetWindowDrag, TheApplicationCanTakeOverTheDropReactions) {
    struct Row {
        const char* name;
        bool gravity;
        bool directorDrop;
        bool appRecovers;
        std::string atFirst;  // 0.2 s after the release
        bool settles;         // the settle action played
    };
    const Row rows[] = {
        {"fall", true, false, false, dragReact, true},
        {"fall, the application recovers", true, false, true, dragReact, false},
        {"fall under a director drop", true, true, false, idleBreathe, false},
        {"no gravity", false, false, false, dropSettle, true},
        {"no gravity, the application recovers", false, false, true, idleBreathe, false},
        {"no gravity, director drop", false, true, false, idleBreathe, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness;
        harness.loadAll();
        harness.controller->setGravityModeEnabled(row.gravity);
        harness.dropRecoveryHandled = row.appRecovers;
        std::vector<std::string> finished;
        // Counts finished actions, not visible ones: the settle action has played out by the time
        // of the check and would no longer be shown.
        harness.controller->onRuntimePlaybackFinished = [&](const std::string& actionId) {
            finished.push_back(actionId);
        };
        harness.controller->onUserDragBegan = [] { return true; };
        harness.controller->onUserDragEnded = [&] { return row.directorDrop; };
        harness.place(rect(400, 600, 164, 164));
        harness.toss();
        harness.base.advanceBy(0.2);
        EXPECT_EQ(harness.visible(), row.atFirst);
        harness.base.advanceBy(3);
        EXPECT_EQ(harness.recoveries.size(), 1u) << "the application always hears of the recovery";
        // The pet reaches the floor even where the application takes over the reactions, because
        // the fall depends on gravity alone.
        EXPECT_EQ(harness.frame().minY(), row.gravity ? floorY : 600);
        EXPECT_EQ(std::count(finished.begin(), finished.end(), dropSettle), row.settles ? 1 : 0);
    }
}

// MARK: - Standing on a window's top

TEST(PetWindowTopSurface, APetOnAWindowTopFallsAsADroppedPetDoesOnceNoWindowCarriesIt) {
    // The controller remembers the window top the pet landed on. When a new list no longer shows a
    // top at that height holding enough of the pet, it falls as after a drop.
    const Rect windowBounds = rect(300, 100, 600, 300);  // its top at 400: the pet stands at 404
    struct Row {
        const char* name;
        std::function<void(DragHarness&, std::uint64_t window)> change;
        std::optional<double> landsAt;  // none: stays where it stands
    };
    // Lowered to a top of 250, the window catches the pet again at 254. Shrunk to start at 510, it
    // covers 564 - 510 = 54 of 164 points, too little. Raised by 10, its line is 414 and the pet
    // stays at 404, neither lifted nor dropped. A pet moved to 600 no longer counts as standing
    // there, so it stays in mid-air even with gravity on.
    const Row rows[] = {
        {"closed or minimised", [](DragHarness& h, std::uint64_t w) { h.base.desktop->removeForeignWindow(w); },
         floorY},
        {"moved away sideways",
         [](DragHarness& h, std::uint64_t w) { h.base.desktop->setForeignWindowBounds(w, rect(1000, 100, 400, 300)); },
         floorY},
        {"lowered: onto its new top",
         [](DragHarness& h, std::uint64_t w) { h.base.desktop->setForeignWindowBounds(w, rect(300, 100, 600, 150)); },
         254},
        {"shrunk to the side until it holds too little of the pet",
         [](DragHarness& h, std::uint64_t w) { h.base.desktop->setForeignWindowBounds(w, rect(510, 100, 390, 300)); },
         floorY},
        {"still there", [](DragHarness&, std::uint64_t) {}, std::nullopt},
        {"raised by less than the shortest fall",
         [](DragHarness& h, std::uint64_t w) { h.base.desktop->setForeignWindowBounds(w, rect(300, 100, 600, 310)); },
         std::nullopt},
        {"gravity off",
         [](DragHarness& h, std::uint64_t w) {
             h.controller->setGravityModeEnabled(false);
             h.base.desktop->removeForeignWindow(w);
         },
         std::nullopt},
        {"do not disturb",
         [](DragHarness& h, std::uint64_t w) {
             h.controller->setDoNotDisturbEnabled(true);
             h.base.desktop->removeForeignWindow(w);
         },
         std::nullopt},
        {"put elsewhere by another client first",
         [](DragHarness& h, std::uint64_t w) {
             h.place(rect(400, 600, 164, 164));
             h.base.desktop->removeForeignWindow(w);
         },
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness;
        harness.loadAll();
        harness.controller->setGravityModeEnabled(true);
        harness.controller->onUserDragBegan = [] { return true; };
        const std::uint64_t window = harness.base.desktop->addForeignWindow(foreignWindow(windowBounds));
        harness.base.desktop->setFrontmostApplication(application(otherProcess));
        harness.place(rect(400, 600, 164, 164));
        harness.toss();
        harness.base.advanceBy(2);
        ASSERT_EQ(harness.frame(), rect(400, 404, 164, 164)) << "landed on the window's top";
        // The first landing was logged too. Cleared here, the count below belongs to the second
        // fall alone.
        harness.recoveries.clear();

        row.change(harness, window);
        // Taken after the change, because one row moves the pet itself and must find it where that
        // move put it.
        const Rect before = harness.frame();
        // The answer comes at once, before any time passes, and tells whether a fall has begun.
        const bool fell = harness.controller->fallIfWindowTopSurfaceWent(*harness.base.desktop->onScreenWindows());
        EXPECT_EQ(fell, row.landsAt.has_value());
        harness.base.advanceBy(0.1);
        if (row.landsAt) {
            EXPECT_TRUE(harness.controller->isWindowMotionActive()) << "the fall is animated";
            EXPECT_EQ(harness.visible(), dragReact) << "the pet reacts while it falls";
        }
        // Looks every 0.05 s for two seconds, since the settle action lasts one second and may
        // have made way for the idle loop by the end.
        std::set<std::string> shown;
        for (int step = 0; step < 40; ++step) {
            harness.base.advanceBy(0.05);
            if (const auto action = harness.visible()) shown.insert(*action);
        }
        const Rect expected = row.landsAt ? rect(400, *row.landsAt, 164, 164) : before;
        EXPECT_EQ(harness.frame(), expected);
        EXPECT_FALSE(harness.controller->isWindowBusy());
        if (row.landsAt) {
            EXPECT_TRUE(shown.contains(dropSettle)) << "it settles as a dropped pet does";
            EXPECT_EQ(harness.recoveries.size(), 1u);
            EXPECT_EQ(harness.base.storedFrame(testPetKey), rectToString(expected));
        }
    }
}

// A walking pet has not landed on the window, yet the same rule has to carry it: the walk itself
// knows which top it runs along.
TEST(PetWindowTopSurface, APetWalkingAlongAWindowTopFallsWhenTheWindowGoesMidWalk) {
    DragHarness harness;
    harness.loadAll();
    harness.controller->setGravityModeEnabled(true);
    const std::uint64_t window = harness.base.desktop->addForeignWindow(foreignWindow(rect(300, 100, 900, 300)));
    harness.base.desktop->setFrontmostApplication(application(otherProcess));
    harness.place(rect(400, 404, 164, 164));
    const auto windows = *harness.base.desktop->onScreenWindows();
    // Planned from the real window list, so that the plan belongs to this window's top and not
    // just to a line at the same height.
    const auto plan =
        harness.controller->makeLocomotionPlan(PetLocomotionSurface::windowTop, harness.frame(), windows);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->startFrame.minY(), 404);
    int walksEnded = 0;
    ASSERT_TRUE(harness.controller->startLocomotion(*plan, [&] { ++walksEnded; }));
    // Half the time, so the pet is in motion and well away from both ends of its lane when the
    // window goes.
    harness.base.advanceBy(plan->duration / 2);
    EXPECT_FALSE(harness.controller->fallIfWindowTopSurfaceWent(*harness.base.desktop->onScreenWindows()))
        << "the window still carries the walking pet";
    const double walkedTo = harness.frame().minX();

    harness.base.desktop->removeForeignWindow(window);
    EXPECT_TRUE(harness.controller->fallIfWindowTopSurfaceWent(*harness.base.desktop->onScreenWindows()));
    std::set<std::string> shown;
    for (int step = 0; step < 40; ++step) {
        harness.base.advanceBy(0.05);
        if (const auto action = harness.visible()) shown.insert(*action);
    }
    EXPECT_EQ(harness.frame().minY(), floorY);
    EXPECT_NEAR(harness.frame().minX(), walkedTo, 2) << "it falls straight down from where it walked";
    // A replaced walk does not report an end. Whoever waits for the callback would otherwise
    // believe that the pet had arrived.
    EXPECT_EQ(walksEnded, 0) << "the fall replaced the walk";
    EXPECT_TRUE(shown.contains(dragReact));
    EXPECT_TRUE(shown.contains(dropSettle));
}

// MARK: - Size changes

namespace {

// Shows a frame drawn into the whole window whose lowest fifth of a 164-pixel picture is clear: a transparent
// margin under the feet that grows and shrinks with the window (20 points at 164, 40 at 328, 10 at 82).
void showBodyOverClearFifth(PetWindowController& controller) {
    // Four bytes per pixel, all set to 255 first, so that the picture is opaque before its lower
    // part is cleared.
    auto image = std::make_shared<BitmapImage>();
    image->width = image->height = 164;
    image->bytesPerRow = 164 * 4;
    image->pixels.assign(164 * 164 * 4, 255);
    // Rows run from the top down, so clearing everything from row 144 on leaves the lowest 164 -
    // 144 = 20 rows clear.
    std::fill(image->pixels.begin() + 144 * 164 * 4, image->pixels.end(), 0);
    controller.stageView().display(image, {164, 164}, std::nullopt, false, std::nullopt);
}

// Where a fall from high above lands a pet of this window size showing that picture: the floor's landing line, or a
// window top's when one is given.
Rect fallLanding(const PetWindowController& controller, double x, Size size, std::optional<Rect> window = {}) {
    // Starts at 700 so that the floor and the window tops used here lie further below than the
    // shortest fall. There is a landing then, which the dereference below relies on.
    const Rect above{{x, 700}, size};
    // The margins are asked for at the given size, not at the size shown now, so a landing can be
    // worked out for another size than the window has.
    return *PetWindowController::gravityLandingFrame(above, primaryVisibleFrame, window,
                                                     controller.stageView().visibleContentInsets(size),
                                                     controller.policyProvider());
}

}  // namespace

// The pet's size from the control panel: one standing on the floor stays on the landing line of a fall at every
// size (its transparent margin under the feet grows with it, and only so much of it may sink), one standing on a
// window's top stays on that top and still falls once the window goes, and one put in mid-air keeps its centre.
TEST(PetWindowDisplaySize, APetOnTheGroundStaysOnItAtEverySize) {
    // Wide enough that the pet at double size still has the window under its whole width: it then
    // spans x 318 to 646, inside 300 to 1200.
    const Rect windowBounds = rect(300, 100, 900, 300);  // its top at 400
    struct Row {
        const char* name;
        std::function<void(DragHarness&)> standUp;
        std::optional<Rect> surface;  // the window whose top it stands on; none: the floor, or mid-air
        bool midAir = false;
    };
    // The floor row is placed on its line by hand, 29 - 20 = 9. The window row has to go through a
    // real landing, because only that makes the controller remember which top carries the pet.
    const Row rows[] = {
        {"on the floor", [](DragHarness& h) { h.place(rect(400, 9, 164, 164)); }, std::nullopt},
        {"landed on a window's top",
         [&](DragHarness& h) {
             h.base.desktop->addForeignWindow(foreignWindow(windowBounds));
             h.base.desktop->setFrontmostApplication(application(otherProcess));
             h.place(rect(400, 600, 164, 164));
             h.toss();
             h.base.advanceBy(2);
         },
         windowBounds},
        {"put in mid-air", [](DragHarness& h) { h.place(rect(400, 500, 164, 164)); }, std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness;
        harness.controller->setGravityModeEnabled(true);
        // No actions are loaded in this test, so no frame of an animation takes the place of this
        // picture and its known margin.
        showBodyOverClearFifth(*harness.controller);
        row.standUp(harness);
        ASSERT_FALSE(harness.controller->isWindowBusy());
        if (!row.midAir) {
            ASSERT_EQ(harness.frame(), fallLanding(*harness.controller, 400, {164, 164}, row.surface));
        }
        const double midX = harness.frame().midX(), midY = harness.frame().midY();

        // 200 %, then the slider's lowest 30 %, then back.
        for (const double scale : {2.0, 0.5, 0.3, 1.0}) {
            // On the floor the bottom goes to -1 at double size (40 points of margin, 30 sunk), to
            // 19 at half (10 sunk), to 23 at 0.3 (6 sunk) and back to 9. On the window's top the
            // same steps give 374, 394, 398 and 384.
            SCOPED_TRACE(scale);
            harness.controller->applyDisplaySettings(scale, 1);
            const Rect frame = harness.frame();
            ASSERT_NEAR(frame.size.width, 164 * scale, 1e-9);
            // The size changes around the pet's middle, whether it stands or hangs. Only the
            // vertical rule differs.
            EXPECT_DOUBLE_EQ(frame.midX(), midX);
            if (row.midAir) {
                EXPECT_DOUBLE_EQ(frame.midY(), midY);
            } else {
                EXPECT_EQ(frame, fallLanding(*harness.controller, frame.minX(), frame.size, row.surface));
            }
            EXPECT_EQ(harness.base.storedFrame(testPetKey), rectToString(frame));
            // Standing where it stands, nothing lets it fall.
            harness.base.advanceBy(1);
            EXPECT_FALSE(harness.controller->fallIfWindowTopSurfaceWent(*harness.base.desktop->onScreenWindows()));
            EXPECT_EQ(harness.frame(), frame);
        }
        // After the round trip the pet is exactly where it began, so the four changes have left no
        // drift behind.
        EXPECT_EQ(harness.frame().minY(), row.midAir ? 500 : row.surface ? 384 : 9);

        if (!row.surface) continue;
        // Resized once more, so that the memory of the window's top has to be right for a size
        // other than the one the pet landed with.
        harness.controller->applyDisplaySettings(2, 1);
        const auto windows = harness.base.desktop->onScreenWindows();
        for (const auto& window : *windows) harness.base.desktop->removeForeignWindow(window.windowNumber);
        EXPECT_TRUE(harness.controller->fallIfWindowTopSurfaceWent(*harness.base.desktop->onScreenWindows()))
            << "at its new size it still stands on that window's top";
        harness.base.advanceBy(2);
        EXPECT_EQ(harness.frame(), fallLanding(*harness.controller, harness.frame().minX(), {328, 328}));
        EXPECT_EQ(harness.frame().minY(), -1) << "40 points of margin, 30 of them sunk below the floor";
    }
}

// A window manager that keeps windows on the screen may hold a pet up with its window's bottom on the screen's
// edge, above the landing line: it still stands on the ground, and a new size puts it on the line.
TEST(PetWindowDisplaySize, APetHeldUpOnTheScreensEdgeByTheWindowManagerStandsOnTheGround) {
    // Gravity is not turned on here: standing on the ground is judged by position alone.
    DragHarness harness;
    showBodyOverClearFifth(*harness.controller);
    harness.controller->applyDisplaySettings(2, 1);
    harness.place(rect(318, 25, 328, 328));  // 26 points above its landing line, on the visible frame's bottom
    harness.controller->applyDisplaySettings(0.5, 1);
    EXPECT_EQ(harness.frame(), rect(441, 19, 82, 82));
    EXPECT_EQ(harness.frame(), fallLanding(*harness.controller, 441, {82, 82}));
}

// Resized on its way, a walk along the floor goes on at the new size on the new size's line, and a fall lands on
// the line of the size it has when it lands.
TEST(PetWindowDisplaySize, AWalkOrAFallUnderWayEndsOnTheLineOfTheNewSize) {
    // A motion has its start and end worked out for one size. When the size changes on the way,
    // both have to be moved to the new size's line, or the next step would bring the old frame
    // back.
    struct Row {
        const char* name;
        std::function<void(DragHarness&, int& ended)> start;
        double endX;  // of the 164-point window, had nothing changed
    };
    const Row rows[] = {
        {"a walk along the floor",
         [](DragHarness& h, int& ended) {
             h.place(rect(400, 9, 164, 164));
             ASSERT_TRUE(h.controller->startLocomotion(stroll(rect(400, 9, 164, 164), rect(800, 9, 164, 164), 2),
                                                       [&ended] { ++ended; }));
         },
         800},
        {"a fall to the floor",
         [](DragHarness& h, int& ended) {
             // Takes the place of the harness's own callback, since here the recovery is what
             // marks the end of the fall.
             h.controller->onUserDropRecovery = [&ended] {
                 ++ended;
                 return false;
             };
             h.place(rect(400, 800, 164, 164));
             h.toss();
             // The fall begins after 0.07 s of quiet, so at 0.4 s it is underway, and with 791
             // points to go it is not over yet.
             h.base.advanceBy(0.4);
             ASSERT_TRUE(h.controller->isWindowMotionActive());
         },
         400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness;
        harness.controller->setGravityModeEnabled(true);
        showBodyOverClearFifth(*harness.controller);
        int ended = 0;
        row.start(harness, ended);
        harness.base.advanceBy(0.2);
        ASSERT_TRUE(harness.controller->isWindowMotionActive());

        // Twice the size and then half of it, so that the second change has to start from a motion
        // that was already adjusted once.
        harness.controller->applyDisplaySettings(2, 1);
        EXPECT_EQ(harness.frame().size, (Size{328, 328})) << "the new size shows at once";
        harness.base.advanceBy(0.1);
        EXPECT_EQ(harness.frame().size, (Size{328, 328})) << "the motion's next step keeps it";
        harness.controller->applyDisplaySettings(0.5, 1);
        harness.base.advanceBy(3);

        EXPECT_FALSE(harness.controller->isWindowMotionActive());
        EXPECT_EQ(ended, 1);
        // Rounded: the frames went through two resizes on their way.
        const auto rounded = [](const Rect& frame) {
            return Rect{{std::round(frame.minX() * 1e6) / 1e6, std::round(frame.minY() * 1e6) / 1e6}, frame.size};
        };
        // The middle of the window is kept: a 164-point window ending at 800 has its middle at
        // 882, so the 82-point one ends at 882 - 41 = 841. The height is 29 - 10 = 19.
        const Rect expected{{row.endX + 82 - 41, 19}, {82, 82}};
        EXPECT_EQ(rounded(harness.frame()), expected) << "10 points of margin under its feet, all sunk";
        EXPECT_EQ(rounded(harness.frame()), fallLanding(*harness.controller, expected.minX(), expected.size));
        // Read back as a rectangle, since the stored text would show tiny rounding errors that a
        // comparison of strings could not pass over.
        const auto stored = PetWindowPlacement::storedFrame(*harness.base.defaults, testPetKey);
        ASSERT_TRUE(stored);
        EXPECT_EQ(rounded(*stored), expected);
    }
}

// The walking line depends on the pet's size (its transparent margin under the feet grows with it): resized while
// it walks along a window's top, the pet goes on along that top at the new size, ends its walk standing on it, not
// above it or sunk into it, and still falls once the window goes.
TEST(PetWindowDisplaySize, APetWalkingAlongAWindowTopStaysOnItsTopAtTheNewSize) {
    // Long enough for a walk that can be resized after a third of its time and still ends on the
    // same top.
    const Rect windowBounds = rect(300, 100, 900, 300);  // its top at 400
    for (const double scale : {2.0, 0.5}) {
        SCOPED_TRACE(scale);
        DragHarness harness;
        // The frames' lowest eighth is clear: 20.5 points of margin at 164, 41 at 328 (30 of them may sink), 10.25
        // at 82.
        std::vector<Action> actions;
        for (const auto& actionId : {idleBreathe, dragReact, dropSettle, walkLeft, walkRight}) {
            actions.push_back({.actionId = actionId, .clearBottomRows = 2});
        }
        harness.loadActions(actions);
        harness.controller->setGravityModeEnabled(true);
        const std::uint64_t window = harness.base.desktop->addForeignWindow(foreignWindow(windowBounds));
        harness.base.desktop->setFrontmostApplication(application(otherProcess));
        harness.place(rect(400, 600, 164, 164));
        harness.toss();
        harness.base.advanceBy(2);
        // The top's line for this picture is 400 + 4 - 20.5 = 383.5. At double size it becomes
        // 374, at half size 393.75.
        ASSERT_EQ(harness.frame(), fallLanding(*harness.controller, 400, {164, 164}, windowBounds));

        const auto plan = harness.controller->makeLocomotionPlan(PetLocomotionSurface::windowTop, harness.frame(),
                                                                 *harness.base.desktop->onScreenWindows());
        ASSERT_TRUE(plan);
        int walksEnded = 0;
        ASSERT_TRUE(harness.controller->startLocomotion(*plan, [&] { ++walksEnded; }));
        // A third of the way leaves most of the walk to be done at the new size.
        harness.base.advanceBy(plan->duration / 3);
        harness.controller->applyDisplaySettings(scale, 1);
        const Size size{164 * scale, 164 * scale};
        // Give or take the bob of its steps.
        EXPECT_NEAR(harness.frame().minY(),
                    fallLanding(*harness.controller, harness.frame().minX(), size, windowBounds).minY(), 2)
            << "on the top's line of the new size at once";
        EXPECT_FALSE(harness.controller->fallIfWindowTopSurfaceWent(*harness.base.desktop->onScreenWindows()))
            << "the window still carries the walking pet";
        // The full time again, although a third has passed, so the walk is over whatever the
        // change of size did to the rest of it.
        harness.base.advanceBy(plan->duration);
        ASSERT_EQ(walksEnded, 1);
        ASSERT_FALSE(harness.controller->isWindowBusy());
        const Rect walked = harness.frame();
        // Exact this time: the bob of the steps must be gone once the walk has ended, or the pet
        // would stop a little off its line.
        EXPECT_EQ(walked, fallLanding(*harness.controller, walked.minX(), size, windowBounds));
        EXPECT_FALSE(harness.controller->fallIfWindowTopSurfaceWent(*harness.base.desktop->onScreenWindows()));
        harness.base.advanceBy(1);
        EXPECT_EQ(harness.frame(), walked) << "standing on the window's top";

        harness.base.desktop->removeForeignWindow(window);
        EXPECT_TRUE(harness.controller->fallIfWindowTopSurfaceWent(*harness.base.desktop->onScreenWindows()))
            << "its walk left it standing on the window's top";
        harness.base.advanceBy(2);
        EXPECT_EQ(harness.frame(), fallLanding(*harness.controller, walked.minX(), size));
    }
}

// MARK: - The landing line's tolerance

// A window's position may be rounded (the window system places windows on whole pixels), so a pet counts as standing
// on a line it is close to: on the ground within the shortest fall of the floor's landing line, or held on the
// screen's bottom edge to within half a point; on a window's top within half a point of where it landed or walked.
// Beyond that it stands somewhere else: a size change keeps its centre, and the window going lets it be.
TEST(PetWindowLandingLine, APetCloseToItsLandingLineStandsOnItAndOneFurtherAwayDoesNot) {
    // The size change reveals which side of a limit the pet was on: a standing one goes to the new
    // line, another keeps its centre.
    struct Row {
        const char* name;
        double scale;  // the size it is put at, then made half of
        Rect at;
        bool stands;
    };
    // At 164 points the floor's landing line is 9 (20 points of margin sunk), at 328 it is -1 (30 of 40 sunk).
    const Row rows[] = {
        {"on the floor's line", 1, rect(400, 9, 164, 164), true},
        {"just less than the shortest fall above it", 1, rect(400, 9 + 17.99, 164, 164), true},
        {"the shortest fall above it", 1, rect(400, 9 + 18, 164, 164), false},
        {"held on the screen's bottom edge", 2, rect(318, 25, 328, 328), true},
        {"half a point above that edge", 2, rect(318, 25.5, 328, 328), true},
        {"more than half a point above it", 2, rect(318, 25.51, 328, 328), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness;
        harness.controller->setGravityModeEnabled(true);
        showBodyOverClearFifth(*harness.controller);
        harness.controller->applyDisplaySettings(row.scale, 1);
        harness.place(row.at);
        // Half the scale the pet was placed at. From scale 1 the standing pet goes to a bottom of
        // 19, from scale 2 to 9, while one that hangs at 27 with 164 points ends at 27 + 82 - 41 =
        // 68.
        harness.controller->applyDisplaySettings(row.scale / 2, 1);
        const Rect frame = harness.frame();
        ASSERT_EQ(frame.size, (Size{82 * row.scale, 82 * row.scale}));
        EXPECT_DOUBLE_EQ(frame.midX(), row.at.midX());
        if (row.stands) {
            EXPECT_EQ(frame, fallLanding(*harness.controller, frame.minX(), frame.size)) << "onto the new size's line";
        } else {
            EXPECT_DOUBLE_EQ(frame.midY(), row.at.midY()) << "its centre kept";
        }
    }

    const Rect windowBounds = rect(300, 100, 600, 300);  // its top at 400: the pet lands at 404
    // Offsets from the landing at 404, on both sides. Half a point still belongs to the window's
    // top, a hundredth more does not.
    const std::pair<double, bool> offsets[] = {{0.5, true}, {-0.5, true}, {0.51, false}, {-0.51, false}};
    for (const auto& [offset, stands] : offsets) {
        SCOPED_TRACE(offset);
        DragHarness harness;
        harness.loadAll();
        harness.controller->setGravityModeEnabled(true);
        const std::uint64_t window = harness.base.desktop->addForeignWindow(foreignWindow(windowBounds));
        harness.base.desktop->setFrontmostApplication(application(otherProcess));
        harness.place(rect(400, 600, 164, 164));
        harness.toss();
        harness.base.advanceBy(2);
        ASSERT_EQ(harness.frame(), rect(400, 404, 164, 164));
        // The move is made after the landing, so it decides whether the remembered top is kept or
        // dropped.
        harness.place(rect(400, 404 + offset, 164, 164));

        harness.base.desktop->removeForeignWindow(window);
        EXPECT_EQ(harness.controller->fallIfWindowTopSurfaceWent(*harness.base.desktop->onScreenWindows()), stands);
        harness.base.advanceBy(2);
        // A pet still tied to the top falls to the floor when the window goes. One that is not
        // stays at 404 plus its offset, even in mid-air.
        EXPECT_EQ(harness.frame().minY(), stands ? floorY : 404 + offset);
    }
}

// A size only previewed shows at once, on the ground, but the saved frame keeps the pet's own size: nothing is
// written for the preview, and a frame saved while it shows (the pet walked, was dragged) is saved at the kept
// size, standing where the pet stands. A committed size, the same as the preview's included, is saved.
TEST(PetWindowDisplaySize, APreviewedSizeIsNeverWrittenIntoTheSavedFrame) {
    // Two sizes exist during a preview, the one shown and the one kept. Everything written to the
    // defaults has to be turned back into the kept one.
    DragHarness harness;
    harness.controller->setGravityModeEnabled(true);
    showBodyOverClearFifth(*harness.controller);
    harness.place(rect(400, 9, 164, 164));
    ASSERT_EQ(harness.base.storedFrame(testPetKey), rectToString(rect(400, 9, 164, 164)));

    // The middle stays at x = 482: 482 - 164 = 318 at double size and, next, 482 - 41 = 441 at
    // half. The second preview starts from the first and still lands on the right line.
    harness.controller->applyDisplaySettings(2, 0.5, DisplaySettingsSource::preview);
    EXPECT_EQ(harness.frame(), rect(318, -1, 328, 328));
    EXPECT_DOUBLE_EQ(harness.base.panelState(*harness.controller).alpha, 0.5);
    harness.controller->applyDisplaySettings(0.5, 0.5, DisplaySettingsSource::preview);
    EXPECT_EQ(harness.frame(), rect(441, 19, 82, 82));
    EXPECT_EQ(harness.base.storedFrame(testPetKey), rectToString(rect(400, 9, 164, 164)));

    // The shown window has its middle at 641 + 41 = 682, so the kept 164-point size is saved from
    // x = 600, on its own line of 9 and not on the 19 of the shown one.
    harness.place(rect(641, 19, 82, 82));
    EXPECT_EQ(harness.base.storedFrame(testPetKey), rectToString(rect(600, 9, 164, 164)))
        << "moved while previewed: saved at its own size, where it stands";
    harness.controller->persistFrame(harness.frame());  // as the quit saves it
    EXPECT_EQ(harness.base.storedFrame(testPetKey), rectToString(rect(600, 9, 164, 164)));

    // The panel closed: the kept values come back.
    harness.controller->applyDisplaySettings(1, 1);
    // Nothing has to jump when the kept size returns: it appears exactly where it was saved during
    // the preview.
    EXPECT_EQ(harness.frame(), rect(600, 9, 164, 164));
    EXPECT_EQ(harness.base.storedFrame(testPetKey), rectToString(rect(600, 9, 164, 164)));

    // Previewed, then saved as it is.
    harness.controller->applyDisplaySettings(2, 1, DisplaySettingsSource::preview);
    EXPECT_EQ(harness.base.storedFrame(testPetKey), rectToString(rect(600, 9, 164, 164)));
    // The window already has this size, so the commit changes nothing on the screen. It must save
    // all the same, because until now the entry holds the kept size.
    harness.controller->applyDisplaySettings(2, 1);
    EXPECT_EQ(harness.frame(), rect(518, -1, 328, 328));
    EXPECT_EQ(harness.base.storedFrame(testPetKey), rectToString(rect(518, -1, 328, 328)));
}

// A window opens before its first frame shows how much margin lies under the pet's feet. Given a new size by then,
// a pet that stood on the floor at its saved place, or opens at its default place, stands on the floor's landing
// line at the new size once the frame shows; a saved place in mid-air stays in mid-air.
TEST(PetWindowDisplaySize, ASizeGivenBeforeTheFirstFrameShowsLeavesAPetOnTheFloorOnIt) {
    // Before a picture is shown the margin counts as unknown, so the first line can be off by up
    // to 30 points. The controller has to remember that the pet stood on the floor and put it
    // right when the frame comes.
    struct Row {
        const char* name;
        std::optional<Rect> saved;
        Rect shown;  // once the first frame is drawn at 200 %
    };
    // The default slot at 1232 has its middle at 1314. At 328 points it would reach 1314 + 164 =
    // 1478, past the edge, so x becomes 1440 - 328 = 1112. The mid-air row keeps its bottom at 300
    // here, whereas a pet already shown keeps its centre.
    const Row rows[] = {
        {"saved on the floor", rect(400, 9, 164, 164), rect(318, -1, 328, 328)},
        {"saved a little above it, as another pose stood", rect(400, 15, 164, 164), rect(318, -1, 328, 328)},
        {"its default place, near the right edge", std::nullopt, rect(1112, -1, 328, 328)},
        {"saved in mid-air", rect(400, 300, 164, 164), rect(318, 300, 328, 328)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PetWindowHarness base;
        // Has to be stored before the controller is made, since the saved frame is read when the
        // window is placed.
        if (row.saved) base.defaults->set(testPetKey, rectToString(*row.saved));
        const auto controller = base.makeController();
        controller->applyDisplaySettings(2, 1);
        ASSERT_EQ(controller->window().frame().size, (Size{328, 328}));

        // The first picture triggers the correction. No time is advanced, so it has to happen
        // within this call.
        showBodyOverClearFifth(*controller);
        EXPECT_EQ(controller->window().frame(), row.shown);
        if (row.shown.minY() == -1) {
            EXPECT_EQ(controller->window().frame(), fallLanding(*controller, row.shown.minX(), row.shown.size));
        }
        // The corrected frame is what the next start must find, so it replaces the entry. The
        // default place had no entry to begin with and is not checked.
        if (row.saved) {
            EXPECT_EQ(base.storedFrame(testPetKey), rectToString(row.shown));
        }
    }
}

// MARK: - Safe return

TEST(PetWindowSafeReturn, WalksToTheFloorNearTheRightCornerAtASpeedThatGrowsWithTheDistance) {
    // The target is 48 points in from the right, 1440 - 164 - 48 = 1228, so a start at 228 makes
    // the distance exactly 1000.
    struct Row {
        double sample;
        double seconds;  // 1000 points on a 1440 x 875 visible frame
    };
    // The sample spreads the speed by 0.94 ... 1.06: 209 points a second in the middle.
    for (const Row row : {Row{0.5, 4.7797}, Row{0, 5.0848}, Row{1, 4.5091}}) {
        SCOPED_TRACE(row.sample);
        DragHarness harness;
        harness.loadAll();
        harness.place(rect(228, floorY, 164, 164));
        // Only this one value is scripted. If the return drew a second one it would get the
        // fallback of 0.5, which the check for an empty script does not show.
        harness.samples.push(row.sample);
        const double startedAt = harness.now();
        std::optional<double> finishedAt;
        ASSERT_TRUE(harness.controller->returnToSafePosition(std::nullopt, [&] { finishedAt = harness.now(); }));
        EXPECT_TRUE(harness.samples.empty()) << "one sample a return";
        EXPECT_TRUE(harness.controller->isWindowMotionActive());
        harness.base.settle();
        EXPECT_EQ(harness.visible(), walkRight);
        // Longer than the slowest row, 1000 / (209 x 0.94), or about 5.1 s.
        harness.base.advanceBy(6);
        ASSERT_TRUE(finishedAt);
        EXPECT_NEAR(*finishedAt - startedAt, row.seconds, 1e-3);
        EXPECT_EQ(harness.frame(), rect(1228, floorY, 164, 164));
        EXPECT_EQ(harness.base.storedFrame(testPetKey), "{{1228, 29}, {164, 164}}");
    }
}

// With hardly any sideways movement its sign would be a matter of chance, so up or down decides
// which way the pet faces.
TEST(PetWindowSafeReturn, ANearlyVerticalReturnWalksLeftGoingDownAndRightGoingUp) {
    struct Row {
        Point move;
        std::string walk;
    };
    // Up to 7 points to the side count as vertical, from 8 on the side decides. So (-7, 300) walks
    // right because it goes up, while (-8, 300) walks left because it goes left.
    const Row rows[] = {
        {{0, -300}, walkLeft}, {{0, 300}, walkRight}, {{-7, 300}, walkRight},
        {{-8, 300}, walkLeft}, {{7, -300}, walkLeft}, {{8, -300}, walkRight},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.move));
        DragHarness harness;
        harness.loadAll();
        harness.place(rect(600, 400, 164, 164));
        ASSERT_TRUE(
            harness.controller->returnToSafePosition(rect(600 + row.move.x, 400 + row.move.y, 164, 164), [] {}));
        harness.base.settle();
        EXPECT_EQ(harness.visible(), row.walk);
    }
}

// There are two kinds of refusal. Do-not-disturb and a drag are turned away before anything is
// touched; a target too close is noticed only after the peek and the running motion have been
// ended.
TEST(PetWindowSafeReturn, DeclinesWhileTheUserHasThePetOrAsksForQuietAndForAStepTooShort) {
    struct Row {
        const char* name;
        std::function<void(DragHarness&)> arrange;
        std::optional<Rect> target;
        bool endsPeekAndMotion;
    };
    // The last flag tells the two kinds apart: it is true where the call returns false and has
    // still ended what was going on.
    const Row rows[] = {
        {"do-not-disturb", [](DragHarness& h) { h.controller->setDoNotDisturbEnabled(true); }, std::nullopt, false},
        {"dragging", [](DragHarness& h) { Access::setUserDraggingWindow(*h.controller, true); }, std::nullopt, false},
        {"11 points away", [](DragHarness& h) { h.place(rect(600, 400, 164, 164)); }, rect(611, 400, 164, 164), true},
        {"already at the safe frame", [](DragHarness& h) { h.place(rect(1228, floorY, 164, 164)); }, std::nullopt,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness;
        harness.loadAll();
        harness.place(rect(600, 400, 164, 164));
        int walked = 0;
        // Gives the call something to cancel, a three-second stroll that would report its end
        // within the five seconds below.
        ASSERT_TRUE(harness.controller->startLocomotion(stroll(rect(600, 400, 164, 164), rect(900, 400, 164, 164), 3),
                                                        [&] { ++walked; }));
        row.arrange(harness);
        const Rect before = harness.frame();
        // Set after the row's own preparation, because moving the window could end a peek.
        Access::setEdgePeekSession(*harness.controller, EdgePeekSession{.mode = EdgePeekMode::manual});
        int finished = 0;

        EXPECT_FALSE(harness.controller->returnToSafePosition(row.target, [&] { ++finished; }));
        harness.base.advanceBy(5);

        // A refused return does not call back. The caller learns it from the false result.
        EXPECT_EQ(finished, 0);
        EXPECT_EQ(harness.controller->edgePeekSession().has_value(), !row.endsPeekAndMotion);
        if (row.endsPeekAndMotion) {
            EXPECT_EQ(harness.peeksEnded, std::vector<EdgePeekMode>{EdgePeekMode::manual});
            EXPECT_EQ(walked, 0) << "the stroll was cancelled";
            EXPECT_EQ(harness.frame(), before);
        } else {
            EXPECT_TRUE(harness.peeksEnded.empty());
        }
    }
}

// The peek's end is reported while the walk is already on, so whoever reacts to the report finds
// the window busy and does not start something else in between.
TEST(PetWindowSafeReturn, EndingAPeekOnTheWayReportsItsEndOnce) {
    for (const EdgePeekMode mode : {EdgePeekMode::automatic, EdgePeekMode::fullscreen}) {
        DragHarness harness;
        harness.loadAll();
        // Mostly past the right edge, as a peeking pet is, so the return has a real way to go.
        harness.place(rect(1400, 400, 164, 164));
        Access::setEdgePeekSession(*harness.controller, EdgePeekSession{.mode = mode});
        std::vector<std::string> order;
        // Replaces the harness's callback, which only records modes. Here the order and the busy
        // state matter.
        harness.controller->onEdgePeekSessionEnded = [&](EdgePeekMode) {
            order.push_back(harness.controller->isWindowBusy() ? "peek ended, walking" : "peek ended, idle");
        };
        ASSERT_TRUE(harness.controller->returnToSafePosition(std::nullopt, [&] { order.push_back("returned"); }));
        harness.base.advanceBy(5);
        EXPECT_EQ(order, (std::vector<std::string>{"peek ended, walking", "returned"}));
        EXPECT_FALSE(harness.controller->edgePeekSession());
    }
    // Without a peek there is nothing to report.
    DragHarness harness;
    harness.place(rect(300, 300, 164, 164));
    ASSERT_TRUE(harness.controller->returnToSafePosition(std::nullopt, [] {}));
    harness.base.advanceBy(5);
    EXPECT_TRUE(harness.peeksEnded.empty());
}

// The right-hand gap gives way on small screens. At a width of 100 the sum is 2000 + 100 - 164 -
// 48 = 1888, left of the screen, so x becomes 2000. On a screen 100 high the pet does not fit and
// stands at the very bottom, without the 4 points.
TEST(PetWindowSafeReturn, TargetStandsOnTheFloorAndKeepsTheBodyOnNarrowScreens) {
    struct Row {
        const char* name;
        Rect screen;
        double bottomMargin;  // transparent rows under the pet, in points
        Point origin;
    };
    const Row rows[] = {
        {"the primary screen", primaryVisibleFrame, 0, {1228, floorY}},
        {"a screen narrower than the pet", rect(2000, 0, 100, 600), 0, {2000, 4}},
        {"a screen lower than the pet", rect(0, 0, 800, 100), 0, {588, 0}},
        {"a transparent bottom of 20 points", primaryVisibleFrame, 20, {1228, 9}},
        {"one of 50 sinks only 30", primaryVisibleFrame, 50, {1228, -1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness;
        harness.place(rect(300, 300, 164, 164));
        // 164 x 164 pixels drawn one to a point, the lowest rows clear.
        auto image = std::make_shared<BitmapImage>();
        image->width = image->height = 164;
        image->bytesPerRow = 164 * 4;
        image->pixels.assign(164 * 164 * 4, 255);
        // Clears whole rows from the bottom up. With a margin of 0 the loop starts at 164 and does
        // not run, so the picture stays opaque.
        for (auto line = 164 - static_cast<std::uint32_t>(row.bottomMargin); line < 164; ++line) {
            std::fill_n(image->pixels.begin() + line * 164 * 4, 164 * 4, 0);
        }
        harness.controller->stageView().display(image, {164, 164}, std::nullopt, false, std::nullopt);
        // Makes sure that the picture gives the margin the row names, before the target is derived
        // from it.
        ASSERT_EQ(harness.controller->stageView().visibleContentInsets().bottom, row.bottomMargin);
        EXPECT_EQ(harness.controller->safeReturnTargetFrame(row.screen), (Rect{row.origin, {164, 164}}));
    }
    // Without a screen given, the window's own.
    DragHarness harness;
    harness.place(rect(300, 300, 164, 164));
    EXPECT_EQ(harness.controller->safeReturnTargetFrame(std::nullopt), rect(1228, floorY, 164, 164));
}

// MARK: - Do-not-disturb

TEST(PetWindowDoNotDisturb, EnteringStopsTheWindowAndPlaysTheFirstRestingLoopThePetHas) {
    // Everything that could keep the pet lively is running at once: a stroll, a walk loop, a peek
    // and a toy cursor. Entering has to end each of them, even where it may not play anything
    // itself.
    struct Row {
        const char* name;
        std::vector<std::string> installed;
        bool allowPlayback;
        std::string plays;
    };
    // Sleeping comes before idling. With playback not allowed the walk loop stays visible, though
    // the window no longer moves, because the picture belongs to someone else then.
    const Row rows[] = {
        {"sleeps", {idleBreathe, sleepLoop, walkRight}, true, sleepLoop},
        {"no sleep loop: idles", {idleBreathe, walkRight}, true, idleBreathe},
        {"director-exclusive: plays nothing", {idleBreathe, sleepLoop, walkRight}, false, walkRight},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness;
        harness.load(row.installed);
        harness.place(rect(300, 300, 164, 164));
        auto& desktop = *harness.base.desktop;
        // The pointer has to be over the pet for a change of its cursor to show up on the desktop.
        desktop.movePointer({380, 380});
        harness.controller->stageView().setToyWandCursorEnabled(true);
        ASSERT_EQ(desktop.current(), PetToyWandCursor::cachedCursor());
        int walked = 0;
        ASSERT_TRUE(harness.controller->startLocomotion(stroll(rect(300, 300, 164, 164), rect(700, 300, 164, 164), 3),
                                                        [&] { ++walked; }));
        ASSERT_TRUE(Access::playRuntimeAction(*harness.controller, walkRight, "loop", {}, false));
        Access::setEdgePeekSession(*harness.controller, EdgePeekSession{.mode = EdgePeekMode::automatic});
        harness.controller->setDoNotDisturbEnabled(true);

        harness.controller->enterDoNotDisturbPlayback(row.allowPlayback);
        // Longer than the three-second stroll, so a walk that was not cancelled would have ended
        // and been counted.
        harness.base.advanceBy(4);

        EXPECT_EQ(harness.visible(), row.plays);
        EXPECT_FALSE(harness.controller->isWindowBusy());
        EXPECT_EQ(walked, 0);
        EXPECT_LT(harness.frame().minX(), 700);
        EXPECT_TRUE(harness.peeksEnded.empty()) << "the peek is dropped without a report";
        EXPECT_FALSE(harness.controller->stageView().isToyWandCursorEnabled());
        // The pointer is still over the pet, so it goes back to the hand shown there and not to
        // the ordinary arrow.
        EXPECT_EQ(desktop.current(), (Cursor{SystemCursor::pointingHand, nullptr}));
        if (row.allowPlayback) {
            // Nothing ordinary cuts into it.
            auto walk = harness.base.frames.install({.actionId = walkRight});
            walk.playbackPriority = 7;
            // Even a high playback priority does not get past the resting loop in an ordinary
            // request, and the refusal leaves the picture alone.
            EXPECT_FALSE(harness.controller->playInstalledActionVersion(walk, false, false));
            EXPECT_EQ(harness.visible(), row.plays);
        }
    }
}

// Leaving tries three things in order: the idle loop, the loop to return to and, when there is
// neither, nothing at all. A pet with only a walk must not end up with an empty window.
TEST(PetWindowDoNotDisturb, LeavingIdlesElseReplaysTheReturnLoopElseKeepsWhatIsShown) {
    // The walk holds its last frame: never a loop to return to.
    const Action walk{.actionId = walkRight, .loopType = "oneshot_to_hold"};
    struct Row {
        const char* name;
        std::vector<Action> installed;
        std::optional<std::string> returnLoop;
        std::string plays;
    };
    // The loop to return to is already set by loading, to the idle loop or else the sleep loop.
    // The walk holds its last frame and does not qualify, which is what leaves the third row
    // without one.
    const Row rows[] = {
        {"idles", {{.actionId = idleBreathe}, {.actionId = sleepLoop}, walk}, idleBreathe, idleBreathe},
        {"no idle loop: the return loop", {{.actionId = sleepLoop}, walk}, sleepLoop, sleepLoop},
        {"neither: what is shown stays", {walk}, std::nullopt, walkRight},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DragHarness harness;
        harness.loadActions(row.installed);
        EXPECT_EQ(harness.controller->returnLoopSequence()
                      ? std::optional(harness.controller->returnLoopSequence()->actionId)
                      : std::nullopt,
                  row.returnLoop);
        // Puts the walk on show first, so that in the first two rows a change back to a resting
        // loop can be seen.
        ASSERT_TRUE(Access::playRuntimeAction(*harness.controller, walkRight, std::nullopt, {}, false));
        harness.base.advanceBy(0.2);
        ASSERT_EQ(harness.visible(), walkRight);

        harness.controller->exitDoNotDisturbPlayback();
        harness.base.settle();

        EXPECT_EQ(harness.visible(), row.plays);
        if (row.plays == idleBreathe) {
            // The idle loop that is now playing is also kept as the one to return to, with the
            // loop type it was played with.
            EXPECT_EQ(harness.controller->returnLoopSequence()->playbackLoopType, "loop");
        }
    }
}
