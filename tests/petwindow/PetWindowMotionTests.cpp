/*
 * Drives a pet window controller on a clock advanced by hand and checks where the window stands at
 * chosen instants, whether a completion has run and which frame was stored. A test builds a
 * harness, may load actions or change the policy, starts a movement and then advances the
 * executor, which runs what has become due. Movements start through the controller's public calls
 * or through the test access class, which also reaches internal state. They share one window
 * frame, a motion generation and the last persistent frame, so several tests let two movements
 * overlap and check which one wins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "petwindow/GeometryPrinting.hpp"
#include "petwindow/MotionTesting.hpp"
#include "petwindow/PetActionSequences.hpp"
#include "petwindow/PetWindowTesting.hpp"
#include "platform/async/Async.hpp"
#include "support/PolicyTesting.hpp"

using namespace plovtern;
using Access = PetWindowControllerTestAccess;

namespace {

constexpr double pi = std::numbers::pi;

using plovtern::testing::at;
using plovtern::testing::expectOrigin;
using plovtern::testing::rect;

// One pet window on its own desktop, with the compiled-in policy unless a test gives another.
struct MotionHarness {
    explicit MotionHarness(std::optional<DesktopPolicyProvider> policy = std::nullopt)
        : controller(base.makeController("pet_test", policy.value_or(base.policy))) {}

    Rect frame() const { return controller->window().frame(); }
    // An index of installed actions with these ids, nothing played yet.
    void loadIndex(const std::vector<std::string>& actionIds) {
        std::vector<plovtern::testing::InstalledFrames::Action> actions;
        // Only the id is given here; tests that care about the frame count or the loop type call
        // loadActions themselves.
        for (const auto& actionId : actionIds) actions.push_back({.actionId = actionId});
        loadActions(actions);
    }
    void loadActions(const std::vector<plovtern::testing::InstalledFrames::Action>& actions) {
        controller->loadInstalledRuntimeIndex(base.frames.index("pet_test", actions), false, false);
    }

    // Must stay ahead of the other members: main and desktop are references into it, and the
    // constructor builds the controller from it. Members are initialised in the order they are
    // declared and destroyed in reverse, so the harness also lets go of its controller before base
    // is torn down.
    plovtern::testing::PetWindowHarness base;
    std::shared_ptr<async::ManualExecutor>& main = base.main;
    std::shared_ptr<HeadlessDesktop>& desktop = base.desktop;
    std::shared_ptr<PetWindowController> controller;
};

PetLocomotionPlan walk(const Rect& start, const Rect& target, double duration,
                       PetLocomotionDirection direction = PetLocomotionDirection::right) {
    // The direction is set apart from the two frames and is not derived from them. A plan can
    // therefore travel left while it still says right, which matters only to tests that look at
    // the action being played.
    PetLocomotionPlan plan;
    plan.direction = direction;
    plan.startFrame = start;
    plan.targetFrame = target;
    plan.duration = duration;
    return plan;
}

// The compiled-in policy with one window-motion value changed, read back as a policy document.
DesktopPolicyProvider windowMotionPolicy(const std::string& key, nlohmann::json value) {
    auto document = plovtern::testing::fallbackPolicyDocument();
    // Indexing a JSON object with an unknown key adds that key, so a misspelt name is not caught
    // on this line and would leave the intended value as it was.
    document["motion"]["windowMotion"][key] = std::move(value);
    return DesktopPolicyProvider{DesktopPolicy::decodeDocument(document.dump())};
}

}  // namespace

// MARK: - Stepped motion

TEST(PetWindowMotion, WalkShorterThanTheMinimumFinishesLaterWithoutMoving) {
    // False does not mean refused here: the completion still comes, so a caller waiting for it can
    // go on. The window stays where it was and is not even placed on the plan's start frame.
    MotionHarness harness;
    const Rect before = harness.frame();
    const auto generation = Access::activeMotionGeneration(*harness.controller);
    int finished = 0;
    // 11 points apart; the minimum is 12.
    EXPECT_FALSE(harness.controller->startLocomotion(walk(rect(100, 100, 164, 164), rect(111, 100, 164, 164), 1),
                                                     [&] { ++finished; }));
    EXPECT_EQ(finished, 0) << "the walker's completion never runs inside its own call";
    harness.main->runUntilIdle();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(harness.frame(), before);
    EXPECT_FALSE(harness.controller->isWindowMotionActive());
    // No motion was begun, so the generation stays the same and nothing else that watches it is
    // disturbed.
    EXPECT_EQ(Access::activeMotionGeneration(*harness.controller), generation);

    // The approach runs its arrival at once.
    EXPECT_FALSE(harness.controller->startEdgePeekApproach(walk(rect(100, 100, 164, 164), rect(100, 111, 164, 164), 1),
                                                           [&] { ++finished; }));
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(harness.frame(), before);
}

TEST(PetWindowMotion, WalkStepsAtTheRateAndLandsOnTheTargetAfterTheDuration) {
    struct Row {
        double duration;
        std::int64_t steps;
    };
    // 24 steps a second, at least 10.
    for (const Row row : {Row{2.0, 48}, Row{0.2, 10}}) {
        SCOPED_TRACE(row.duration);
        // A new harness for each row, so the second walk starts with a window and a clock the
        // first one has not touched.
        MotionHarness harness;
        const double t0 = harness.main->now();
        const Rect start = rect(100, 100, 164, 164);
        const Rect target = rect(300, 40, 200, 180);  // another size: adopted only by the final tick
        int finished = 0;
        ASSERT_TRUE(harness.controller->startLocomotion(walk(start, target, row.duration), [&] { ++finished; }));
        EXPECT_TRUE(harness.controller->isWindowMotionActive());

        // For two seconds this is 1/24 s. For 0.2 s the rate gives only 4.8 steps, the minimum
        // raises that to 10, and the interval shrinks to 0.02 s so that the walk still takes its
        // full duration.
        const double interval = row.duration / static_cast<double>(row.steps);
        // Integer division on purpose: 48 steps make 12 cycles and 10 steps make 2, not 2.5. With
        // half a cycle left over, the last interpolated frame would stand off the target.
        const double cycles = static_cast<double>(std::max<std::int64_t>(1, row.steps / 4));
        // The frame of progress (k + 1) / steps is on show from k intervals after the start to k + 1.
        for (std::int64_t k = 0; k < row.steps; ++k) {
            // The first frame is on show as soon as the start call returns, so k = 0 needs no
            // advance. Later ones are sampled halfway through their interval, where rounding of
            // the tick times cannot change which frame is seen.
            if (k > 0) harness.main->advanceTo(t0 + (static_cast<double>(k) + 0.5) * interval);
            const double p = static_cast<double>(k + 1) / static_cast<double>(row.steps);
            const Rect shown = harness.frame();
            // The path is a straight line with a bob of at most 1.4 points added to y alone. In
            // the first row, p = 1/48 gives x = 100 + 200/48, about 104.17.
            expectOrigin(shown, {100 + 200 * p, 100 - 60 * p + 1.4 * std::sin(pi * p * cycles)}, at(k * interval));
            EXPECT_EQ(shown.size, start.size) << at(k * interval);
        }
        // A whole number of bob cycles: the last interpolated frame stands on the target's origin.
        expectOrigin(harness.frame(), target.origin, "last interpolated frame");
        EXPECT_EQ(finished, 0);
        EXPECT_TRUE(harness.controller->isWindowMotionActive());

        // The last interpolated frame already has the target's origin, but one more tick, due at
        // the full duration, takes over its size, clears the active flag, stores the frame and
        // runs the completion. Half an interval of slack puts the check safely behind that tick.
        harness.main->advanceTo(t0 + row.duration + interval / 2);
        EXPECT_EQ(harness.frame(), target);
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(harness.controller->isWindowMotionActive());
        EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), target);
        // Long after the end, a tick left over would show up as a second completion.
        harness.main->advanceBy(10);
        EXPECT_EQ(finished, 1);
    }
}

TEST(PetWindowMotion, FallEasesInAndReboundsOnceAboveTheLandingLine) {
    struct Row {
        const char* name;
        Rect start;
        Rect target;
        double bounce;  // amplitude
    };
    // The amplitude is 2.5 percent of the vertical drop, held between 3 and 8 points. The first
    // row also moves 100 points sideways: its straight-line distance of about 141 would give 3.5,
    // so the expected 3 shows that only the height counts. A move upwards gets no rebound.
    const std::vector<Row> rows{
        // 100 points: 2.5 raised to the 3-point minimum.
        {"100-point fall", rect(400, 600, 164, 164), rect(300, 500, 164, 164), 3},
        // 600 points: 15 lowered to the 8-point maximum.
        {"600-point fall", rect(400, 700, 164, 164), rect(400, 100, 164, 164), 8},
        {"upward", rect(400, 100, 164, 164), rect(300, 300, 164, 164), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MotionHarness harness;
        const double t0 = harness.main->now();
        int landed = 0;
        // One second: 24 steps.
        ASSERT_TRUE(Access::startWindowMotion(
            *harness.controller, row.start, row.target, 1.0, WindowMotionAnimation::gravityFall,
            WindowFramePersistenceSource::persistentIfAllowed, 12, [&] { ++landed; }));
        // The two axes follow different curves: x eases in and out, while y follows p to the power
        // 2.15 and gathers speed towards the end. At p = 0.5, x is halfway but y has covered only
        // about 23 percent.
        const double dx = row.target.origin.x - row.start.origin.x;
        const double dy = row.target.origin.y - row.start.origin.y;
        for (int k = 0; k < 24; ++k) {
            if (k > 0) harness.main->advanceTo(t0 + (k + 0.5) / 24);
            const double p = (k + 1) / 24.0;
            const Rect shown = harness.frame();
            EXPECT_NEAR(shown.origin.x, row.start.origin.x + dx * (3 - 2 * p) * p * p, 1e-9) << p;
            const double bounce = shown.origin.y - (row.start.origin.y + dy * std::pow(p, 2.15));
            // The rebound is half a sine wave over the last 18 percent of progress, zero at both
            // ends, so it joins the fall without a jump and ends on the landing line. With 24
            // steps it first shows at 20/24, about 0.833; 19/24 is still below the threshold.
            if (p > 0.82) {
                EXPECT_NEAR(bounce, row.bounce * std::sin(pi * (p - 0.82) / 0.18), 1e-9) << p;
                // At p = 1 the sine is zero up to rounding and may land on either side, so the
                // strict check leaves that frame out.
                if (row.bounce > 0 && p < 1) {
                    EXPECT_GT(bounce, 0) << p;
                }
            } else {
                EXPECT_NEAR(bounce, 0, 1e-9) << p;
            }
        }
        EXPECT_EQ(landed, 0);
        // The landing tick is due at one second; half a step more goes past it.
        harness.main->advanceTo(t0 + 1 + 1.0 / 48);
        EXPECT_EQ(harness.frame(), row.target);
        EXPECT_EQ(landed, 1);
    }
}

TEST(PetWindowMotion, NewerMotionRetiresTheRunningOneWithoutItsCompletion) {
    MotionHarness harness;
    // The second motion has to go through the test access class, because startLocomotion refuses
    // while a motion is under way.
    int firstFinished = 0, secondFinished = 0;
    ASSERT_TRUE(harness.controller->startLocomotion(walk(rect(100, 100, 164, 164), rect(700, 100, 164, 164), 2),
                                                    [&] { ++firstFinished; }));
    harness.main->advanceBy(0.5);
    const Rect second = rect(200, 400, 164, 164);
    ASSERT_TRUE(Access::startWindowMotion(
        *harness.controller, rect(200, 300, 164, 164), second, 0.5, WindowMotionAnimation::locomotion,
        WindowFramePersistenceSource::persistentIfAllowed, 12, [&] { ++secondFinished; }));
    // The second proceeds from its own start.
    EXPECT_EQ(harness.frame().origin.x, 200);
    // Five more seconds pass the two-second end of the first walk as well, so a tick or completion
    // it still had pending would be seen here.
    harness.main->advanceBy(5);
    EXPECT_EQ(firstFinished, 0);
    EXPECT_EQ(secondFinished, 1);
    EXPECT_EQ(harness.frame(), second);
    EXPECT_FALSE(harness.controller->isWindowMotionActive());
}

TEST(PetWindowMotion, StartsAreRefusedWhileTheWindowIsBusy) {
    struct Row {
        const char* name;
        std::function<void(PetWindowController&)> arrange;
        bool approachRefused;
    };
    // The last row is where the two starts differ: a pending drop recovery holds back a walk but
    // not an edge-peek approach. The motion in the second row lasts 10 seconds so that it is still
    // running after the 3 seconds the checks below wait.
    const std::vector<Row> rows{
        {"do not disturb", [](PetWindowController& c) { c.setDoNotDisturbEnabled(true); }, true},
        {"motion under way",
         [](PetWindowController& c) {
             Access::startWindowMotion(c, rect(0, 100, 164, 164), rect(900, 100, 164, 164), 10,
                                       WindowMotionAnimation::locomotion,
                                       WindowFramePersistenceSource::persistentIfAllowed, 12, [] {});
         },
         true},
        {"user drag", [](PetWindowController& c) { Access::setUserDraggingWindow(c, true); }, true},
        {"edge-peek session",
         [](PetWindowController& c) {
             Access::setEdgePeekSession(c, EdgePeekSession{.mode = EdgePeekMode::manual,
                                                           .side = PetLocomotionDirection::right,
                                                           .anchorY = 100,
                                                           .startedAt = 0,
                                                           .duration = 5});
         },
         true},
        {"pending drop recovery", [](PetWindowController& c) { Access::setPendingDropRecoveryGeneration(c, 3); },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto plan = walk(rect(100, 100, 164, 164), rect(400, 100, 164, 164), 1);
        {
            // Each start gets its own harness, since an accepted approach moves the window and
            // plays an action, which would spoil the check of the other.
            MotionHarness harness;
            harness.loadIndex({"walk_right", "idle_breathe"});
            row.arrange(*harness.controller);
            // Read after the arrangement, because the row may itself have started a motion; only a
            // change made by the refused call should count.
            const auto generation = Access::activeMotionGeneration(*harness.controller);
            int finished = 0;
            EXPECT_FALSE(harness.controller->startLocomotion(plan, [&] { ++finished; }));
            // A refused walk does not complete even later. That sets it apart from one that is too
            // short, whose completion is merely delayed.
            harness.main->advanceBy(3);
            EXPECT_EQ(finished, 0);
            EXPECT_EQ(Access::activeMotionGeneration(*harness.controller), generation);
        }
        {
            MotionHarness harness;
            harness.loadIndex({"walk_right", "idle_breathe"});
            row.arrange(*harness.controller);
            const auto previewGeneration = Access::previewActionGeneration(*harness.controller);
            int arrived = 0;
            EXPECT_EQ(harness.controller->startEdgePeekApproach(plan, [&] { ++arrived; }), !row.approachRefused);
            if (row.approachRefused) {
                harness.main->advanceBy(3);
                EXPECT_EQ(arrived, 0);
                EXPECT_EQ(Access::previewActionGeneration(*harness.controller), previewGeneration)
                    << "a refused approach plays nothing";
            } else {
                // The approach has to pick this action itself, since the index was loaded without
                // playing anything. The plan's direction is right, the default of walk.
                EXPECT_EQ(harness.controller->framePlayer().visibleActionId(), "walk_right");
                harness.main->advanceBy(3);
                EXPECT_EQ(arrived, 1);
                EXPECT_EQ(harness.frame(), plan.targetFrame);
            }
        }
    }
}

TEST(PetWindowMotion, ApproachPlaysTheFirstInstalledWalkOrTheIdleLoop) {
    struct Row {
        const char* name;
        std::optional<std::vector<std::string>> installed;  // none: no runtime index
        PetLocomotionDirection direction;
        std::optional<std::string> played;
    };
    // The choice falls from the walk of the plan's direction to the other walk and then to the
    // idle loop. Other installed actions are not used: with only wave there, nothing plays.
    const std::vector<Row> rows{
        {"no runtime index", std::nullopt, PetLocomotionDirection::left, std::nullopt},
        {"only the idle loop", std::vector<std::string>{"idle_breathe"}, PetLocomotionDirection::left, "idle_breathe"},
        {"the walk of the direction", std::vector<std::string>{"walk_left", "walk_right", "idle_breathe"},
         PetLocomotionDirection::left, "walk_left"},
        {"the other walk before the idle loop", std::vector<std::string>{"walk_right", "idle_breathe"},
         PetLocomotionDirection::left, "walk_right"},
        {"nothing the motion knows", std::vector<std::string>{"wave"}, PetLocomotionDirection::right, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MotionHarness harness;
        if (row.installed) harness.loadIndex(*row.installed);
        // Empties the player first, so an action visible afterwards must come from the approach.
        harness.controller->framePlayer().stop();
        const auto previewGeneration = Access::previewActionGeneration(*harness.controller);
        const Rect target = rect(100, 100, 164, 164);
        int arrived = 0;
        ASSERT_TRUE(harness.controller->startEdgePeekApproach(walk(rect(600, 100, 164, 164), target, 1, row.direction),
                                                              [&] { ++arrived; }));
        // Both sides are optionals, so a row without an action also checks that nothing is
        // visible.
        EXPECT_EQ(harness.controller->framePlayer().visibleActionId(), row.played);
        // A motion action that plays ends any running preview.
        EXPECT_EQ(Access::previewActionGeneration(*harness.controller), previewGeneration + (row.played ? 1 : 0));
        harness.main->advanceBy(2);
        EXPECT_EQ(harness.frame(), target) << "the window moves either way";
        EXPECT_EQ(arrived, 1);
    }
}

TEST(PetWindowMotion, ApproachWalkLoopsAtTheApproachPriorityWhateverItsManifestSays) {
    MotionHarness harness;
    // The manifest asks for a single round and the approach must override it. A frame lasts 0.125
    // s, so 0.56 s falls between 0.5 and 0.625, in the first frame of the second round, while the
    // two-second approach is still under way.
    harness.loadActions({{.actionId = "walk_left", .frames = 4, .loopType = "oneshot"}, {.actionId = "wave"}});
    ASSERT_TRUE(harness.controller->startEdgePeekApproach(
        walk(rect(600, 100, 164, 164), rect(100, 100, 164, 164), 2, PetLocomotionDirection::left), [] {}));
    // 4 frames at 8 fps: half a second a round. Played once, the walk would still show its last frame.
    harness.base.advanceBy(0.56);
    EXPECT_EQ(harness.base.shown(*harness.controller),
              (plovtern::testing::ShownFrame{harness.base.frames.tagOf("walk_left"), 1}));

    // Interruptible at the approach's priority (2), by nothing below it.
    const auto wave = actionSequence(harness.base.frames.runtimeAction({.actionId = "wave"}), std::nullopt);
    // The lower priority has to be tried first: once the equal one is accepted, the wave has
    // replaced the walk and there is no approach left to hold out against.
    ActionFramePlaybackPolicy below;
    below.priority = 1;
    EXPECT_FALSE(harness.controller->framePlayer().play(wave, ActionFramePlaybackChannel::base, below));
    ActionFramePlaybackPolicy equal;
    equal.priority = 2;
    EXPECT_TRUE(harness.controller->framePlayer().play(wave, ActionFramePlaybackChannel::base, equal));
}

TEST(PetWindowMotion, SmallStepCountsMoveAtOnceOrAfterOneInterval) {
    // The target has another size as well as another place, which tells the interpolated frame,
    // still in the start size, from the final one.
    const Rect start = rect(100, 100, 164, 164);
    const Rect target = rect(300, 100, 120, 120);
    {
        SCOPED_TRACE("one step");
        MotionHarness harness(windowMotionPolicy("animationStepMinimumCount", 1));
        int finished = 0;
        // 24 x 0.03 = 0.72: one step.
        ASSERT_TRUE(harness.controller->startLocomotion(walk(start, target, 0.03), [&] { ++finished; }));
        expectOrigin(harness.frame(), target.origin, "at the start");
        EXPECT_EQ(harness.frame().size, start.size);
        // The one interval is the whole duration of 0.03 s: 0.02 s is short of it and 0.04 s is
        // past it. Until then the window stands at the target's origin but the motion still counts
        // as running.
        harness.main->advanceBy(0.02);
        EXPECT_EQ(finished, 0);
        harness.main->advanceBy(0.02);
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(harness.frame(), target);
    }
    {
        SCOPED_TRACE("no step");
        // The same 0.72 now gives no step at all, so the fraction is dropped and it was the
        // minimum that made one step above. Without steps there is no tick to wait for, and the
        // target frame with its size is taken inside the start call.
        MotionHarness harness(windowMotionPolicy("animationStepMinimumCount", 0));
        int finished = 0;
        // Starts as true, so the check below also fails if the completion does not run.
        bool activeInCompletion = true;
        PetWindowController& controller = *harness.controller;
        ASSERT_TRUE(controller.startLocomotion(walk(start, target, 0.03), [&] {
            ++finished;
            // The flag must be down before the completion runs. A completion that starts the next
            // walk would otherwise be refused, because a motion would still seem to be under way.
            activeInCompletion = controller.isWindowMotionActive();
        }));
        EXPECT_EQ(finished, 1) << "an immediate move completes at once";
        EXPECT_FALSE(activeInCompletion);
        EXPECT_EQ(harness.frame(), target);
        EXPECT_EQ(controller.lastPersistentWindowFrame(), target);
    }
}

TEST(PetWindowMotion, DurationWithoutAStepCountStillEndsOnTheTarget) {
    // Not a number: no count of steps, so the minimum of 10, each due at once.
    MotionHarness harness;
    const Rect target = rect(300, 100, 164, 164);
    // Comparisons with NaN are false, so a duration like this can slip past a plain range check.
    // What matters is that the walk neither hangs nor leaves the window at a frame that is not a
    // number.
    int finished = 0;
    ASSERT_TRUE(harness.controller->startLocomotion(
        walk(rect(100, 100, 164, 164), target, std::numeric_limits<double>::quiet_NaN()), [&] { ++finished; }));
    harness.main->runUntilIdle();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(harness.frame(), target);
}

TEST(PetWindowMotion, CancellingStoresTheFrameOfAPlainMotionButNotDuringADrag) {
    struct Row {
        const char* name;
        bool moving;
        bool dragging;
        bool stores;
    };
    for (const Row row : {Row{"plain motion", true, false, true}, Row{"motion during a drag", true, true, false},
                          Row{"no motion", false, false, false}}) {
        SCOPED_TRACE(row.name);
        MotionHarness harness;
        int finished = 0;
        if (row.moving) {
            ASSERT_TRUE(harness.controller->startLocomotion(walk(rect(100, 100, 164, 164), rect(700, 100, 164, 164), 2),
                                                            [&] { ++finished; }));
            harness.main->advanceBy(0.5);
        }
        // The drag and the pending recovery are set only after the walk has started, since
        // startLocomotion refuses while either is present.
        if (row.dragging) Access::setUserDraggingWindow(*harness.controller, true);
        Access::setPendingDropRecoveryGeneration(*harness.controller, 7);
        // Taken before the cancel, as the rows that store nothing must still have exactly this
        // frame afterwards.
        const auto before = harness.controller->lastPersistentWindowFrame();
        const auto generation = Access::activeMotionGeneration(*harness.controller);

        Access::cancelActiveMotion(*harness.controller);

        // The pending recovery is dropped in all three rows, even when there is no motion to
        // cancel.
        EXPECT_EQ(Access::pendingDropRecoveryGeneration(*harness.controller), std::nullopt);
        EXPECT_FALSE(harness.controller->isWindowMotionActive());
        // The generation moves on only if a motion was really stopped; cancelling an idle window
        // leaves it alone.
        EXPECT_EQ(Access::activeMotionGeneration(*harness.controller), generation + (row.moving ? 1 : 0));
        if (row.stores) {
            EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), harness.frame());
            EXPECT_NE(harness.controller->lastPersistentWindowFrame(), before);
        } else {
            EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), before);
        }
        const Rect stopped = harness.frame();
        // Passes the walk's planned end at two seconds: ticks scheduled before the cancel must no
        // longer move the window or complete the walk.
        harness.main->advanceBy(5);
        EXPECT_EQ(finished, 0);
        EXPECT_EQ(harness.frame(), stopped);
    }
}

// MARK: - Frame changes

TEST(PetWindowMotion, AnimatedFrameChangeEasesOutAndIsStoredOnlyAtItsEnd) {
    MotionHarness harness;
    // Some uptime on the clock: ticks then land on their instants only up to rounding.
    harness.main->advanceTo(100.01);
    const double t0 = harness.main->now();
    const Rect from = harness.frame();
    const Rect to = rect(from.origin.x - 300, from.origin.y + 200, 100, 100);
    const auto before = harness.controller->lastPersistentWindowFrame();
    // Taken from the compiled-in policy instead of being written out, so the test follows a change
    // of that value.
    const double duration =
        DesktopPolicyProvider::fallback().policy.motion.windowMotion.immediateFrameAnimationDurationSeconds;
    // More than two ticks long, so ticks 1 and 2 both fall before the end and there is a step to
    // compare.
    ASSERT_GT(duration, 2.0 / 60);

    Access::setFrame(*harness.controller, to, true, WindowFramePersistenceSource::persistentIfAllowed);
    EXPECT_TRUE(Access::isAppKitFrameAnimationActive(*harness.controller));
    // The call itself does not move the window; the first change comes with the first tick.
    EXPECT_EQ(harness.frame(), from);

    std::vector<double> travelled;  // share of the way at each 60 Hz tick
    for (int tick = 1; t0 + tick / 60.0 < t0 + duration; ++tick) {
        // The microsecond on top carries the clock past a tick that rounding has put slightly
        // after its nominal instant.
        harness.main->advanceTo(t0 + tick / 60.0 + 1e-6);
        // The change raises y by 200 points, so this quotient runs from 0 to 1.
        travelled.push_back((harness.frame().origin.y - from.origin.y) / 200);
        EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), before) << "nothing stored mid-way";
        EXPECT_TRUE(Access::isAppKitFrameAnimationActive(*harness.controller));
    }
    ASSERT_GE(travelled.size(), 2u);
    // Ease-out: ahead of the clock, and each tick covers less ground than the one before.
    EXPECT_GT(travelled[0], 1.0 / 60 / duration);
    for (std::size_t i = 1; i < travelled.size(); ++i) {
        EXPECT_GT(travelled[i], travelled[i - 1]);
        // Comparing the ground covered by two successive ticks takes three samples. The small
        // allowance absorbs rounding where the two are almost equal.
        if (i >= 2) {
            EXPECT_LT(travelled[i] - travelled[i - 1], travelled[i - 1] - travelled[i - 2] + 1e-12);
        }
    }

    // The end tick sets the exact target with its new size, ends the animation and stores the
    // frame, all by the time this advance returns.
    harness.main->advanceTo(t0 + duration + 1e-6);
    EXPECT_EQ(harness.frame(), to);
    EXPECT_FALSE(Access::isAppKitFrameAnimationActive(*harness.controller));
    EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), to);
}

TEST(PetWindowMotion, DirectFrameChangeIsStoredOrRememberedAsTheDirectorsAtOnce) {
    // Without animation the frame is in place when the call returns, so no advance of the clock is
    // needed. The source decides which of the two remembered frames is updated.
    MotionHarness harness;
    const Rect stored = rect(500, 300, 164, 164);
    Access::setFrame(*harness.controller, stored, false, WindowFramePersistenceSource::persistentIfAllowed);
    EXPECT_EQ(harness.frame(), stored);
    EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), stored);
    EXPECT_EQ(Access::lastDirectorTemporaryWindowMotionFrame(*harness.controller), std::nullopt);

    const Rect temporary = rect(600, 300, 164, 164);
    Access::setFrame(*harness.controller, temporary, false, WindowFramePersistenceSource::directorTemporary);
    EXPECT_EQ(harness.frame(), temporary);
    // The window has moved, but the persistent frame still names the earlier place: a temporary
    // move by the director must not replace the position that is kept.
    EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), stored);
    EXPECT_EQ(Access::lastDirectorTemporaryWindowMotionFrame(*harness.controller), temporary);
}

TEST(PetWindowMotion, NewerFrameChangeEndsAnAnimationUnderWay) {
    struct Row {
        const char* name;
        bool animated;
    };
    for (const Row row : {Row{"set at once", false}, Row{"animated in turn", true}}) {
        SCOPED_TRACE(row.name);
        MotionHarness harness;
        Access::setFrame(*harness.controller, rect(100, 100, 164, 164), true,
                         WindowFramePersistenceSource::persistentIfAllowed);
        // Stops between the second and the third 60 Hz tick, after the first animation has begun
        // to move the window.
        harness.main->advanceBy(2.5 / 60);
        const Rect newer = rect(900, 500, 164, 164);
        Access::setFrame(*harness.controller, newer, row.animated, WindowFramePersistenceSource::persistentIfAllowed);
        EXPECT_EQ(Access::isAppKitFrameAnimationActive(*harness.controller), row.animated);
        // One second is ample for either animation to have run out, had it been left alone.
        harness.main->advanceBy(1);
        // The first animation neither pulls the window back nor stores its own end.
        EXPECT_EQ(harness.frame(), newer);
        EXPECT_FALSE(Access::isAppKitFrameAnimationActive(*harness.controller));
        EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), newer);
    }
}

TEST(PetWindowMotion, AMotionTakingTheWindowOverEndsAnAnimationUnderWay) {
    // A peek's animated placement cut short by a walk: the walk alone moves the window from then on.
    struct Row {
        const char* name;
        bool persistentMove;
    };
    for (const Row row : {Row{"stepped walk", false}, Row{"persistent move", true}}) {
        SCOPED_TRACE(row.name);
        MotionHarness harness;
        Access::setFrame(*harness.controller, rect(100, 100, 164, 164), true,
                         WindowFramePersistenceSource::persistentIfAllowed);
        harness.main->advanceBy(2.5 / 60);
        const Rect from = harness.frame();
        const Rect target = rect(600, 300, 164, 164);
        // Stays empty until an answer arrives. For the stepped walk that is the start call's own
        // result; for the persistent move it comes only when the move has ended.
        std::optional<bool> moved;
        // Named, so the coroutine's captures outlive its first suspension.
        const auto move = [&]() -> async::Task<void> {
            moved = co_await Access::runPersistentWindowMove(*harness.controller, from, target, 0.5,
                                                             DirectorMotionEasing::linear);
        };
        if (row.persistentMove) {
            async::spawn(*harness.main, move());
        } else {
            moved = Access::startWindowMotion(*harness.controller, from, target, 0.5, WindowMotionAnimation::locomotion,
                                              WindowFramePersistenceSource::persistentIfAllowed, 12, [] {});
        }
        // Lets a spawned move get going before the check. For the stepped walk it only runs what
        // is already due.
        harness.main->runUntilIdle();
        EXPECT_FALSE(Access::isAppKitFrameAnimationActive(*harness.controller));
        // Every frame from here on lies on the straight line the motion draws (a walk's bob aside).
        for (int tick = 0; tick < 40; ++tick) {
            harness.main->advanceBy(1.0 / 60);
            const Rect now = harness.frame();
            // The bob touches only y, so x tells how far along the motion is, and y is then
            // compared with the line at that share. The bob is at most 1.4 points, well inside the
            // tolerance of 12; a window still pulled towards (100, 100) would leave the line.
            const double along = (now.origin.x - from.origin.x) / (target.origin.x - from.origin.x);
            EXPECT_NEAR(now.origin.y, from.origin.y + along * (target.origin.y - from.origin.y), 12) << at(tick);
        }
        harness.main->advanceBy(1);
        // An optional that is still empty does not equal true, so this also fails if the
        // persistent move did not finish.
        EXPECT_EQ(moved, true);
        EXPECT_EQ(harness.frame(), target);
        EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), target);
    }
}

// MARK: - Persistent moves

TEST(PetWindowMotion, PersistentMoveWithoutDistanceSucceedsWithoutTouchingTheFlags) {
    MotionHarness harness;
    // Raised beforehand, so that a move which clears the flag on its way would be noticed.
    Access::setDirectorTemporaryWindowMotionActive(*harness.controller, true);
    const auto generation = Access::activeMotionGeneration(*harness.controller);
    const Rect before = harness.frame();
    auto handle = async::spawn(
        *harness.main, Access::runPersistentWindowMove(*harness.controller, rect(10, 10, 164, 164),
                                                       rect(10.0005, 10, 300, 300), 1, DirectorMotionEasing::linear));
    harness.main->runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    // The origins are 0.0005 points apart, which counts as already there and answers true. The
    // other size makes no difference: the window does not take it over.
    EXPECT_TRUE(handle.result());
    EXPECT_EQ(Access::activeMotionGeneration(*harness.controller), generation);
    EXPECT_TRUE(Access::isDirectorTemporaryWindowMotionActive(*harness.controller));
    EXPECT_EQ(harness.frame(), before);
}

TEST(PetWindowMotion, PersistentMoveFollowsTheEasingOnA60HzGridAndKeepsTheStartSize) {
    MotionHarness harness;
    // Some uptime on the clock: ticks then land on their instants only up to rounding.
    harness.main->advanceTo(100.01);
    const double t0 = harness.main->now();
    const Rect start = rect(100, 200, 164, 164);
    const Rect target = rect(700, 500, 300, 300);
    const double duration = 0.24;
    const auto before = harness.controller->lastPersistentWindowFrame();
    auto handle = async::spawn(*harness.main, Access::runPersistentWindowMove(*harness.controller, start, target,
                                                                              duration, DirectorMotionEasing::easeIn));
    harness.main->runUntilIdle();
    // The move is under way and the window is on the start frame itself. A stepped walk differs,
    // as it already shows its first step at this point.
    EXPECT_TRUE(harness.controller->isWindowMotionActive());
    EXPECT_EQ(harness.frame(), start);
    // Ticks every 1/60 s from the start; the last wait ends at the end time instead of a whole tick later.
    std::vector<double> ticks;
    // 0.24 s at 60 Hz is 14.4 ticks, so 14 whole ticks and the end time make 15. The last wait is
    // only 0.4 of a tick long.
    for (int tick = 1; tick / 60.0 < duration; ++tick) ticks.push_back(tick / 60.0);
    ticks.push_back(duration);
    ASSERT_EQ(ticks.size(), 15u);
    Rect shown = start;
    for (const double time : ticks) {
        harness.main->advanceTo(t0 + time - 1e-6);
        EXPECT_EQ(harness.frame(), shown) << "nothing between the ticks, " << at(time);
        EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), before) << at(time);
        harness.main->advanceTo(t0 + time + 1e-9);
        // Ease-in is the square of the elapsed share. At tick 7 that is (0.11667 / 0.24) squared,
        // about 0.236, which puts the window near (241.8, 270.9).
        const double share = (time / duration) * (time / duration);
        shown = harness.frame();
        expectOrigin(shown, {100 + 600 * share, 200 + 300 * share}, at(time));
        EXPECT_EQ(shown.size, start.size) << at(time);
    }
    ASSERT_TRUE(handle.isDone());
    EXPECT_TRUE(handle.result());
    EXPECT_FALSE(harness.controller->isWindowMotionActive());
    // The target's 300 by 300 is not taken over even at the end. Only the origin moves here,
    // whereas a stepped motion adopts the target's size with its final tick.
    EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), rect(700, 500, 164, 164));
}

TEST(PetWindowMotion, CancelledOrReplacedPersistentMoveAnswersFalse) {
    {
        SCOPED_TRACE("task cancelled");
        MotionHarness harness;
        auto handle = async::spawn(
            *harness.main, Access::runPersistentWindowMove(*harness.controller, rect(100, 200, 164, 164),
                                                           rect(700, 200, 164, 164), 1, DirectorMotionEasing::linear));
        harness.main->advanceBy(0.1);
        const auto generation = Access::activeMotionGeneration(*harness.controller);
        // Kept from before the cancel: the place the window had reached is what must be stored,
        // not the target.
        const Rect stopped = harness.frame();
        handle.cancel();
        // The cancel request is acted on when the task next runs, so the executor has to turn once
        // before the result can be read.
        harness.main->runUntilIdle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_FALSE(handle.result());
        // Exactly one step: stopping the move retires its generation once.
        EXPECT_EQ(Access::activeMotionGeneration(*harness.controller), generation + 1);
        EXPECT_FALSE(harness.controller->isWindowMotionActive());
        EXPECT_EQ(harness.controller->lastPersistentWindowFrame(), stopped);
    }
    {
        SCOPED_TRACE("replaced by a stepped motion");
        MotionHarness harness;
        auto handle = async::spawn(
            *harness.main, Access::runPersistentWindowMove(*harness.controller, rect(100, 200, 164, 164),
                                                           rect(700, 200, 164, 164), 1, DirectorMotionEasing::linear));
        harness.main->advanceBy(0.1);
        const Rect target = rect(300, 500, 164, 164);
        // Goes through the test access class, because the public start would be refused with the
        // move still active.
        ASSERT_TRUE(Access::startWindowMotion(*harness.controller, rect(300, 400, 164, 164), target, 0.5,
                                              WindowMotionAnimation::locomotion,
                                              WindowFramePersistenceSource::persistentIfAllowed, 12, [] {}));
        // By now 1.1 s have passed, beyond both the replaced move's own end at 1 s and the end of
        // the stepped motion. Had the old move gone on, the window would stand at (700, 200).
        harness.main->advanceBy(1);
        ASSERT_TRUE(handle.isDone());
        EXPECT_FALSE(handle.result());
        EXPECT_EQ(harness.frame(), target);
    }
}

TEST(PetWindowMotion, DirectorFramesLandOnTheGridOfTheirStartAndNeverPastTheEnd) {
    struct Row {
        const char* name;
        double finishAt;
        double wakesAt;
    };
    // Ticks are counted from the start at 100, not from the moment of the call. At 100.06 the
    // elapsed 0.06 s is 3.6 ticks, so the next one is tick 4 at about 100.0667; a late call
    // therefore does not shift the ticks that follow.
    const std::vector<Row> rows{
        {"next tick", 101, 100 + 4.0 / 60},
        {"end before the next tick", 100.065, 100.065},
        {"end already passed: only a yield", 100.05, 100.06},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MotionHarness harness;
        // Puts the clock between two ticks before the wait is asked for.
        harness.main->advanceTo(100.06);
        auto handle = async::spawn(*harness.main,
                                   Access::sleepUntilNextDirectorMotionFrame(*harness.controller, 100, row.finishAt));
        harness.main->runUntilIdle();
        // Both values come from the same literal, so the exact comparison of doubles holds. This
        // row must be done without any advance of the clock.
        if (row.wakesAt == 100.06) {
            EXPECT_TRUE(handle.isDone());
            continue;
        }
        EXPECT_FALSE(handle.isDone());
        // A nanosecond before the wake-up time the task must still be waiting; the advance to the
        // exact instant is then enough to finish it.
        harness.main->advanceTo(row.wakesAt - 1e-9);
        EXPECT_FALSE(handle.isDone());
        harness.main->advanceTo(row.wakesAt);
        EXPECT_TRUE(handle.isDone());
    }
}
