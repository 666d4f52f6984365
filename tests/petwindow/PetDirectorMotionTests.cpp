/*
 * Tests the director's temporary effects on a pet window: moves, holds of scale, rotation and
 * opacity, keyframe timelines, targets among several displays, and facing. Most tests start a
 * controller task through DirectorHarness, step virtual time to chosen instants and read the
 * window, the stage and the task's answer; the target and screen calculations are called directly
 * through the test access. Two rules run through them: a director's position is not saved as the
 * pet's own, and a visual effect returns to the value from before it. Window moves stay where they
 * end, while visual values are restored.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "petwindow/DirectorTesting.hpp"
#include "petwindow/GeometryPrinting.hpp"
#include "petwindow/MotionTesting.hpp"
#include "petwindow/PetDirectorMotion.hpp"
#include "support/NonFiniteNumbers.hpp"

using namespace plovtern;
using Access = PetWindowControllerTestAccess;
using plovtern::testing::at;
using plovtern::testing::DirectorHarness;
using plovtern::testing::expectOrigin;
using plovtern::testing::infinity;
using plovtern::testing::notANumber;
using plovtern::testing::rect;
using plovtern::testing::timeline;
using plovtern::testing::track;
using Target = DirectorMotionTarget;
using Property = DirectorMotionProperty;
using TargetScreen = DesktopWindowTargetScreen;

namespace {

// Left, middle and right displays, the middle one the widest; the left one is the primary.
const Rect middleVisibleFrame = rect(1440, 0, 1920, 1080);
// The displays stand side by side: primary from x = 0 to 1440, middle to 3360, right to 4640. The
// right one starts at y = 100 and its top is at 900, which the vertical clamping rows further down
// depend on.
const Rect rightVisibleFrame = rect(3360, 100, 1280, 800);

// The full and the visible frame are the same here, so no strip is reserved on these displays,
// unlike the primary one, whose visible part starts at y = 25.
void addMiddleAndRightScreens(DirectorHarness& harness) {
    harness.base.desktop->addScreen(middleVisibleFrame, middleVisibleFrame);
    harness.base.desktop->addScreen(rightVisibleFrame, rightVisibleFrame);
}

}  // namespace

// MARK: - Temporary moves

TEST(PetDirectorMoves, RefusalsAndTinyOffsetsLeaveTheWindowAndItsSavedFrameAlone) {
    // The expected answer separates two outcomes that look alike on screen: an offset too small to
    // matter counts as done and gives true, while an invalid argument or a busy window gives
    // false.
    struct Row {
        const char* name;
        double dx, dy, duration;
        std::optional<std::string> easing;
        bool dragging;
        bool expected;
    };
    // A duration that is not a number is refused for a move, whereas the holds further down
    // replace it with their shortest duration.
    const Row rows[] = {
        {"offset below a thousandth of a point", 0.0005, 0, 1, std::nullopt, false, true},
        {"unknown easing", 200, 0, 1, "bounce", false, false},
        {"easing names match exactly", 200, 0, 1, "EaseIn", false, false},
        {"offset not a number", notANumber, 0, 1, std::nullopt, false, false},
        {"infinite offset", 0, -infinity, 1, std::nullopt, false, false},
        {"duration not a number", 200, 0, notANumber, "linear", false, false},
        {"window busy with a drag", 200, 0, 1, std::nullopt, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DirectorHarness harness;
        harness.place(rect(400, 300, 164, 164));
        const auto stored = harness.storedFrame();
        // An unchanged generation shows that a refused call did not even begin a motion, which a
        // comparison of frames alone could not tell.
        const auto generation = Access::activeMotionGeneration(*harness.controller);
        Access::setUserDraggingWindow(*harness.controller, row.dragging);
        auto handle =
            harness.start(harness.controller->runDirectorTemporaryMoveBy(row.dx, row.dy, row.duration, row.easing));
        // Answered at once, without any time passing.
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), row.expected);
        EXPECT_EQ(harness.frame(), rect(400, 300, 164, 164));
        EXPECT_EQ(harness.storedFrame(), stored);
        EXPECT_EQ(Access::activeMotionGeneration(*harness.controller), generation);
        EXPECT_FALSE(Access::lastDirectorTemporaryWindowMotionFrame(*harness.controller));
    }
}

TEST(PetDirectorMoves, HugeOffsetsKeepTheBodyOnTheScreen) {
    // The clamp works on the visible body, so the transparent margins may hang outside the visible
    // frame. Far right gives 1440 - 164 + 30 = 1306, far left -20, far down 25 - 10 = 15 and far
    // up 900 - 164 + 14 = 750.
    struct Row {
        const char* name;
        double dx, dy;
        Point expected;
    };
    // Body margins: top 14, left 20, bottom 10, right 30; the visible frame is (0, 25, 1440, 875).
    const Row rows[] = {
        {"far right", 200000, 0, {1440 - 164 + 30, 300}},
        {"far down and left", -200000, -200000, {-20, 25 - 10}},
        {"far up", 0, 1e9, {400, 900 - 164 + 14}},
        {"a step stays a step", 60, -40, {460, 260}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DirectorHarness harness;
        harness.place(rect(400, 300, 164, 164));
        harness.giveBodyMargins({14, 20, 10, 30});
        // Checked first, because the expected points below hold only if the stage really reports
        // these margins, in the order top, left, bottom, right.
        ASSERT_EQ(harness.controller->stageView().visibleContentInsets(), (EdgeInsets{14, 20, 10, 30}));
        const auto stored = harness.storedFrame();
        auto handle = harness.start(harness.controller->runDirectorTemporaryMoveBy(row.dx, row.dy, 0.5, "easeOut"));
        harness.base.advanceBy(0.5);
        ASSERT_TRUE(handle.isDone());
        EXPECT_TRUE(handle.result());
        expectOrigin(harness.frame(), row.expected, "end");
        // A director's position is never saved.
        EXPECT_EQ(harness.storedFrame(), stored);
    }
}

// A move writes frames on a 60 Hz grid counted from its own start and adds a last one at the exact
// duration, even when that falls between two ticks.
TEST(PetDirectorMoves, FramesFollowTheEasingOnA60HzGridAndTheLastIsExactlyTheTarget) {
    DirectorHarness harness;
    harness.place(rect(400, 300, 164, 164));
    const auto stored = harness.storedFrame();
    // Some uptime on the clock: ticks then land on their instants only up to rounding.
    harness.base.main->advanceTo(100.01);
    const double t0 = harness.now();
    const double duration = 0.24;
    auto handle = harness.start(harness.controller->runDirectorTemporaryMoveBy(300, 150, duration, "easeIn"));
    EXPECT_TRUE(harness.controller->isWindowMotionActive());
    EXPECT_TRUE(harness.controller->isWindowBusy());
    EXPECT_TRUE(Access::isDirectorTemporaryWindowMotionActive(*harness.controller));
    EXPECT_EQ(harness.frame(), rect(400, 300, 164, 164));
    std::vector<double> ticks;
    // For 0.24 s the grid gives 14 ticks, the last at about 0.2333 s, and the end is added
    // separately. The strict comparison keeps a duration that lies on the grid from being listed
    // twice.
    for (int tick = 1; tick / 60.0 < duration; ++tick) ticks.push_back(tick / 60.0);
    ticks.push_back(duration);
    Rect shown = harness.frame();
    for (const double time : ticks) {
        // A microsecond before each tick the previous frame must still be showing; the nanosecond
        // added after it absorbs rounding of the clock.
        harness.base.main->advanceTo(t0 + time - 1e-6);
        EXPECT_EQ(harness.frame(), shown) << "nothing between the ticks, " << at(time);
        harness.base.main->advanceTo(t0 + time + 1e-9);
        // easeIn is the square of the elapsed share. At tick 6, 0.1 / 0.24 squared is about
        // 0.1736, so the window stands near (452.08, 326.04).
        const double share = (time / duration) * (time / duration);
        shown = harness.frame();
        expectOrigin(shown, {400 + 300 * share, 300 + 150 * share}, at(time));
        EXPECT_EQ(harness.storedFrame(), stored) << at(time);
    }
    ASSERT_TRUE(handle.isDone());
    EXPECT_TRUE(handle.result());
    // Compared exactly, not within a tolerance: the last step must set the target itself.
    EXPECT_EQ(harness.frame(), rect(700, 450, 164, 164));
    EXPECT_FALSE(harness.controller->isWindowMotionActive());
    EXPECT_FALSE(Access::isDirectorTemporaryWindowMotionActive(*harness.controller));
    // Left where the director put it, and a later move notice of that frame does not save it either.
    EXPECT_EQ(Access::lastDirectorTemporaryWindowMotionFrame(*harness.controller), rect(700, 450, 164, 164));
    // Imitates the window system's notice of a move, which may come after the motion has ended.
    // The remembered director frame lets the controller recognise it as not the user's.
    Access::windowDidMove(*harness.controller);
    EXPECT_EQ(harness.storedFrame(), stored);
}

// Four ways to end a move early, all with the same outcome: the window stays where it was, the
// task answers false and the saved frame is untouched.
TEST(PetDirectorMoves, AMoveTakenOverOrCancelledAnswersFalseAndStops) {
    struct Row {
        const char* name;
        std::function<void(DirectorHarness&, async::TaskHandle<bool>&)> interrupt;
    };
    const Row rows[] = {
        {"user drag", [](DirectorHarness& h, auto&) { Access::beginUserDrag(*h.controller); }},
        {"task cancelled", [](DirectorHarness&, auto& handle) { handle.cancel(); }},
        {"director effects cancelled",
         [](DirectorHarness& h, auto&) { h.controller->cancelDirectorTemporaryVisualEffects(); }},
        {"active motion cancelled", [](DirectorHarness& h, auto&) { h.controller->cancelActiveMotion(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DirectorHarness harness;
        harness.place(rect(400, 300, 164, 164));
        const auto stored = harness.storedFrame();
        const double t0 = harness.now();
        auto handle = harness.start(harness.controller->runDirectorTemporaryMoveBy(600, 0, 1, std::nullopt));
        // A quarter of the one-second move, far enough for the window to have left x = 400.
        harness.runTo(t0, 0.25);
        ASSERT_FALSE(handle.isDone());
        row.interrupt(harness, handle);
        // Read right after the interruption and compared again at 2 s, well past the planned end,
        // so a further step by the old motion would be noticed.
        const Rect interrupted = harness.frame();
        EXPECT_GT(interrupted.origin.x, 400);
        harness.runTo(t0, 2);
        ASSERT_TRUE(handle.isDone());
        EXPECT_FALSE(handle.result());
        EXPECT_FALSE(harness.controller->isWindowMotionActive());
        EXPECT_FALSE(Access::isDirectorTemporaryWindowMotionActive(*harness.controller));
        EXPECT_EQ(harness.frame(), interrupted);
        EXPECT_EQ(harness.storedFrame(), stored);
    }
}

// MARK: - Temporary holds

TEST(PetDirectorHolds, OverlappingScaleHoldsReturnToTheScaleBeforeTheFirst) {
    // The first hold runs from 0 to 1 s, the second from 0.5 to 1.5 s. The second must keep the
    // baseline of 1 that the first recorded; taking the current 2 as its own would leave the pet
    // enlarged.
    DirectorHarness harness;
    auto& stage = harness.controller->stageView();
    const double t0 = harness.now();
    auto first = harness.start(harness.controller->runDirectorTemporaryScale(2, 1));
    EXPECT_EQ(stage.directorVisualScale(), 2);
    harness.runTo(t0, 0.5);
    auto second = harness.start(harness.controller->runDirectorTemporaryScale(3, 1));
    EXPECT_EQ(stage.directorVisualScale(), 3);
    harness.runTo(t0, 1);
    // A hold overtaken by a newer one still runs its time and answers true, unlike a window move
    // that is taken over.
    ASSERT_TRUE(first.isDone());
    EXPECT_TRUE(first.result());
    EXPECT_EQ(stage.directorVisualScale(), 3) << "the first hold's end restores nothing";
    harness.runTo(t0, 1.5);
    ASSERT_TRUE(second.isDone());
    EXPECT_TRUE(second.result());
    EXPECT_EQ(stage.directorVisualScale(), 1);
    // The baseline is cleared with the last hold, so that a later one records the value current at
    // its own start.
    EXPECT_FALSE(Access::directorTemporaryScaleBaseline(*harness.controller));
}

TEST(PetDirectorHolds, ValuesAndDurationsAreHeldToTheirRanges) {
    enum class Kind { scale, rotation, opacity };
    // "applied" is the value after clamping and "endsAfter" the duration after clamping, both in
    // the units passed in.
    struct Row {
        const char* name;
        Kind kind;
        double value, duration;
        double applied, endsAfter;
    };
    // Scale is held between 0.1 and 5, rotation between -1080 and 1080 degrees, and negative
    // opacity becomes 0. Durations run from 0.001 to 600 s, and one that is not a number counts as
    // the shortest.
    const Row rows[] = {
        {"scale above five", Kind::scale, 10, 1, 5, 1},
        {"scale below a tenth, tiny duration", Kind::scale, 0.01, 0.0001, 0.1, 0.001},
        {"rotation above three turns, duration not a number", Kind::rotation, 5000, notANumber, 1080, 0.001},
        {"rotation below three turns back, ten minutes at most", Kind::rotation, -5000, 1000, -1080, 600},
        {"negative opacity, negative duration", Kind::opacity, -1, -3, 0, 0.001},
        {"opacity", Kind::opacity, 0.4, 2, 0.4, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DirectorHarness harness;
        auto& stage = harness.controller->stageView();
        // Opacity belongs to the window while scale and rotation belong to the stage; its case
        // leaves the switch and falls to the return below.
        const auto read = [&] {
            switch (row.kind) {
                case Kind::scale: return stage.directorVisualScale();
                case Kind::rotation: return stage.directorVisualRotationDegrees();
                case Kind::opacity: break;
            }
            return harness.controller->window().alpha();
        };
        const double before = read();
        const double t0 = harness.now();
        auto task = row.kind == Kind::scale      ? harness.controller->runDirectorTemporaryScale(row.value, row.duration)
                    : row.kind == Kind::rotation ? harness.controller->runDirectorTemporaryRotation(row.value, row.duration)
                                                 : harness.controller->runDirectorTemporaryOpacity(row.value, row.duration);
        auto handle = harness.start(std::move(task));
        EXPECT_DOUBLE_EQ(read(), row.applied);
        // The margin is a share of the duration so that it suits both extremes: one nanosecond
        // before the end of the 0.001 s hold, 0.6 ms before the end of the 600 s one.
        harness.runTo(t0, row.endsAfter * (1 - 1e-6));
        EXPECT_FALSE(handle.isDone());
        EXPECT_DOUBLE_EQ(read(), row.applied);
        harness.runTo(t0, row.endsAfter);
        ASSERT_TRUE(handle.isDone());
        EXPECT_TRUE(handle.result());
        EXPECT_DOUBLE_EQ(read(), before);
    }
}

// A value that is not a number cannot be clamped, so the call is refused, and it must not disturb
// a hold of the same property that is already running.
TEST(PetDirectorHolds, AValueThatIsNotANumberChangesNothing) {
    enum class Kind { scale, rotation, opacity };
    for (const auto kind : {Kind::scale, Kind::rotation, Kind::opacity}) {
        SCOPED_TRACE(static_cast<int>(kind));
        DirectorHarness harness;
        auto& stage = harness.controller->stageView();
        // Something other than the default of 1, so that restoring the earlier opacity can be told
        // apart from resetting it.
        harness.controller->window().setAlpha(0.8);
        const double t0 = harness.now();
        // A hold already running keeps its value and its way back.
        auto running = harness.start(kind == Kind::scale      ? harness.controller->runDirectorTemporaryScale(2, 1)
                                     : kind == Kind::rotation ? harness.controller->runDirectorTemporaryRotation(30, 1)
                                                              : harness.controller->runDirectorTemporaryOpacity(0.5, 1));
        auto task = kind == Kind::scale      ? harness.controller->runDirectorTemporaryScale(notANumber, 0.2)
                    : kind == Kind::rotation ? harness.controller->runDirectorTemporaryRotation(notANumber, 0.2)
                                             : harness.controller->runDirectorTemporaryOpacity(notANumber, 0.2);
        auto refused = harness.start(std::move(task));
        ASSERT_TRUE(refused.isDone());
        EXPECT_FALSE(refused.result());
        // The running hold changes one property per round; the other two must read their starting
        // values of scale 1, rotation 0 and opacity 0.8.
        EXPECT_EQ(stage.directorVisualScale(), kind == Kind::scale ? 2 : 1);
        EXPECT_EQ(stage.directorVisualRotationDegrees(), kind == Kind::rotation ? 30 : 0);
        EXPECT_DOUBLE_EQ(harness.controller->window().alpha(), kind == Kind::opacity ? 0.5 : 0.8);
        harness.runTo(t0, 1);
        // The refused call asked for 0.2 s and the running hold for 1 s: finishing here with true
        // shows that the first hold kept its own duration.
        ASSERT_TRUE(running.isDone());
        EXPECT_TRUE(running.result());
        EXPECT_EQ(stage.directorVisualScale(), 1);
        EXPECT_EQ(stage.directorVisualRotationDegrees(), 0);
        EXPECT_DOUBLE_EQ(harness.controller->window().alpha(), 0.8);
    }
}

// Cancelling the effects is not cancelling the task: the opacity returns within the call, while
// the hold goes on waiting for its full 2 s and then answers true.
TEST(PetDirectorHolds, CancellingAllEffectsRestoresTheOpacityAtOnceAndTheHoldStillSucceeds) {
    DirectorHarness harness;
    const double t0 = harness.now();
    auto handle = harness.start(harness.controller->runDirectorTemporaryOpacity(0.2, 2));
    EXPECT_DOUBLE_EQ(harness.controller->window().alpha(), 0.2);
    harness.runTo(t0, 0.5);
    harness.controller->cancelDirectorTemporaryVisualEffects();
    EXPECT_DOUBLE_EQ(harness.controller->window().alpha(), 1);
    // Without a baseline the hold has nothing left to restore when its time is up, which is why
    // the 0.6 set below survives.
    EXPECT_FALSE(Access::directorTemporaryOpacityBaseline(*harness.controller));
    // Whatever is set afterwards is not the hold's to undo.
    harness.controller->window().setAlpha(0.6);
    harness.runTo(t0, 2);
    ASSERT_TRUE(handle.isDone());
    EXPECT_TRUE(handle.result());
    EXPECT_DOUBLE_EQ(harness.controller->window().alpha(), 0.6);
}

// The counterpart of the test above: here the task itself is cancelled, so the hold ends early,
// restores the rotation itself and answers false.
TEST(PetDirectorHolds, ACancelledHoldRestoresAndAnswersFalse) {
    DirectorHarness harness;
    const double t0 = harness.now();
    auto handle = harness.start(harness.controller->runDirectorTemporaryRotation(45, 2));
    EXPECT_EQ(harness.controller->stageView().directorVisualRotationDegrees(), 45);
    harness.runTo(t0, 0.5);
    handle.cancel();
    harness.base.settle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_FALSE(handle.result());
    EXPECT_EQ(harness.controller->stageView().directorVisualRotationDegrees(), 0);
    EXPECT_FALSE(Access::directorTemporaryRotationBaseline(*harness.controller));
}

// MARK: - Motion timelines

TEST(PetDirectorTimelines, WindowPositionAtTheKeyframesAndBetweenThem) {
    DirectorHarness harness;
    harness.place(rect(400, 300, 164, 164));
    const auto stored = harness.storedFrame();
    // Keyframes hold a time in milliseconds, an offset from the window's starting origin and an
    // easing that applies to the stretch leaving that key. So x is linear up to 400 ms, with 50 at
    // 0.2 s, and eased after it: at 0.7 s half of the stretch has passed, a quarter of the 200
    // points is done, and x is 100 + 50 = 150.
    const auto motion = timeline(
        1000, {track(Target::window, Property::x, {{0, 0, std::nullopt}, {400, 100, DirectorMotionEasing::easeIn},
                                                   {1000, 300, std::nullopt}}),
               track(Target::window, Property::y, {{0, 0, std::nullopt}, {1000, -100, std::nullopt}})});
    struct Row {
        double time;
        Point offset;
    };
    // Times on the 60 Hz grid of the start: 12, 24, 42 and 60 ticks.
    const Row rows[] = {{0, {0, 0}}, {0.2, {50, -20}}, {0.4, {100, -40}}, {0.7, {150, -70}}, {1, {300, -100}}};
    const double t0 = harness.now();
    auto handle = harness.start(harness.controller->runDirectorMotionTimeline(motion));
    for (const auto& row : rows) {
        // The extra nanosecond makes sure that a tick due at this instant has run in spite of
        // rounding.
        harness.runTo(t0, row.time + 1e-9);
        expectOrigin(harness.frame(), {400 + row.offset.x, 300 + row.offset.y}, at(row.time));
        EXPECT_EQ(harness.storedFrame(), stored) << at(row.time);
        EXPECT_EQ(handle.isDone(), row.time == 1) << at(row.time);
        EXPECT_EQ(harness.controller->isWindowMotionActive(), row.time < 1) << at(row.time);
    }
    EXPECT_TRUE(handle.result());
    EXPECT_FALSE(Access::isDirectorTemporaryWindowMotionActive(*harness.controller));
}

TEST(PetDirectorTimelines, ATimelineTouchesOnlyWhatItHasTracksFor) {
    // The window offset is expected to remain after the end, whereas the scale is checked half way
    // and must be back at 1 once the timeline is over.
    struct Row {
        const char* name;
        std::vector<DirectorMotionTrack> tracks;
        Point offsetAtHalf, offsetAtEnd;
        double scaleAtHalf;
        bool movesWindow;
    };
    // Position is read from window tracks, scale from sprite tracks. A track for the other
    // combination is accepted and ignored, so even a window scale of 4 leaves the pet at 1.
    const Row rows[] = {
        {"sprite scale only",
         {track(Target::sprite, Property::scale, {{0, 1, std::nullopt}, {1000, 3, std::nullopt}})},
         {0, 0},
         {0, 0},
         2,
         false},
        {"no x track: only vertical",
         {track(Target::window, Property::y, {{0, 0, std::nullopt}, {1000, 120, std::nullopt}})},
         {0, 60},
         {0, 120},
         1,
         true},
        {"window scale and sprite x drive nothing",
         {track(Target::window, Property::scale, {{0, 4, std::nullopt}}),
          track(Target::sprite, Property::x, {{0, 500, std::nullopt}})},
         {0, 0},
         {0, 0},
         1,
         false},
        {"no tracks", {}, {0, 0}, {0, 0}, 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DirectorHarness harness;
        harness.place(rect(400, 300, 164, 164));
        // Set apart from the default so that a timeline without an opacity track would be caught
        // if it wrote 1, either on the way or at the end.
        harness.controller->window().setAlpha(0.8);
        const double t0 = harness.now();
        auto handle = harness.start(harness.controller->runDirectorMotionTimeline(timeline(1000, row.tracks)));
        harness.runTo(t0, 0.5 + 1e-9);
        expectOrigin(harness.frame(), {400 + row.offsetAtHalf.x, 300 + row.offsetAtHalf.y}, "half way");
        EXPECT_DOUBLE_EQ(harness.controller->stageView().directorVisualScale(), row.scaleAtHalf);
        EXPECT_DOUBLE_EQ(harness.controller->window().alpha(), 0.8);
        // The window counts as moving only if there is an x or y track for it; a purely visual
        // timeline leaves that state alone.
        EXPECT_EQ(harness.controller->isWindowMotionActive(), row.movesWindow);
        harness.runTo(t0, 1 - 1e-6);
        EXPECT_FALSE(handle.isDone()) << "it waits its whole duration";
        harness.runTo(t0, 1);
        ASSERT_TRUE(handle.isDone());
        EXPECT_TRUE(handle.result());
        expectOrigin(harness.frame(), {400 + row.offsetAtEnd.x, 300 + row.offsetAtEnd.y}, "end");
        EXPECT_EQ(harness.controller->stageView().directorVisualScale(), 1) << "scale restored";
        EXPECT_DOUBLE_EQ(harness.controller->window().alpha(), 0.8);
        EXPECT_FALSE(harness.controller->isWindowMotionActive());
    }
}

TEST(PetDirectorTimelines, DurationsWithoutLengthFinishAtOnceAndLongOnesAreCutAtTenMinutes) {
    struct Row {
        const char* name;
        std::int64_t durationMs;
        double endsAfter;
        double offsetAtEnd;
    };
    // The x track climbs one point per second, from 40 at time 0 to 1040 at 1000 s. A timeline
    // without length applies the value at time 0, and the long one stops at 600 s, at 40 + 600 =
    // 640, without jumping to its last key.
    const Row rows[] = {
        {"zero", 0, 0, 40},
        {"negative", -500, 0, 40},
        {"longer than ten minutes", 1000000, 600, 40 + 600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DirectorHarness harness;
        harness.place(rect(400, 300, 164, 164));
        const auto motion =
            timeline(row.durationMs, {track(Target::window, Property::x, {{0, 40, std::nullopt}, {1000000, 1040, std::nullopt}})});
        const double t0 = harness.now();
        auto handle = harness.start(harness.controller->runDirectorMotionTimeline(motion));
        // The rows without length skip this block, so their task has to be finished with no
        // virtual time passing at all.
        if (row.endsAfter > 0) {
            harness.runTo(t0, row.endsAfter - 1e-6);
            EXPECT_FALSE(handle.isDone());
            harness.runTo(t0, row.endsAfter);
        }
        ASSERT_TRUE(handle.isDone());
        EXPECT_TRUE(handle.result());
        EXPECT_NEAR(harness.frame().origin.x, 400 + row.offsetAtEnd, 1e-9);
        EXPECT_FALSE(harness.controller->isWindowMotionActive());
    }
}

// While a timeline is running, a hold may claim one of its visual properties. The timeline gives
// that property up for good, even after the hold has ended, but still runs out its time.
TEST(PetDirectorTimelines, APropertyTakenOverByANewerHoldIsNoLongerDriven) {
    enum class Kind { opacity, scale, rotation };
    struct Row {
        const char* name;
        Kind kind;
        DirectorMotionTrack track;
        double holdValue;
        double before;
    };
    // Each track would keep the pet invisible, huge or turned for the whole second.
    const Row rows[] = {
        {"window opacity", Kind::opacity, track(Target::window, Property::opacity, {{0, 0, std::nullopt}}), 0.5, 1},
        {"sprite opacity", Kind::opacity, track(Target::sprite, Property::opacity, {{0, 0, std::nullopt}}), 0.5, 1},
        {"sprite scale", Kind::scale, track(Target::sprite, Property::scale, {{0, 4, std::nullopt}}), 2, 1},
        {"sprite rotation", Kind::rotation, track(Target::sprite, Property::rotation, {{0, 90, std::nullopt}}), 45, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DirectorHarness harness;
        auto& controller = *harness.controller;
        const auto read = [&] {
            switch (row.kind) {
                case Kind::scale: return controller.stageView().directorVisualScale();
                case Kind::rotation: return controller.stageView().directorVisualRotationDegrees();
                case Kind::opacity: break;
            }
            return controller.window().alpha();
        };
        const double t0 = harness.now();
        auto run = harness.start(controller.runDirectorMotionTimeline(timeline(1000, {row.track})));
        EXPECT_NE(read(), row.before);
        harness.runTo(t0, 0.1);
        // The hold starts at 0.1 s and lasts 0.2 s, so it is over at 0.3 s, well within the
        // timeline's second.
        auto hold = harness.start(row.kind == Kind::opacity ? controller.runDirectorTemporaryOpacity(row.holdValue, 0.2)
                                  : row.kind == Kind::scale ? controller.runDirectorTemporaryScale(row.holdValue, 0.2)
                                                            : controller.runDirectorTemporaryRotation(row.holdValue, 0.2));
        EXPECT_DOUBLE_EQ(read(), row.holdValue);
        harness.runTo(t0, 0.31);
        ASSERT_TRUE(hold.isDone());
        // The hold inherits the baseline recorded by the timeline. Had it recorded the current
        // value, the pet would return to being invisible, four times as large or turned by 90
        // degrees.
        EXPECT_DOUBLE_EQ(read(), row.before) << "the hold restored the value from before the timeline";
        // Many ticks of the timeline have passed since the hold ended; if it still drove the
        // property, one of them would have written the track's value again.
        harness.runTo(t0, 0.6);
        EXPECT_DOUBLE_EQ(read(), row.before) << "and the timeline leaves it there";
        harness.runTo(t0, 1);
        // Losing a property does not make the timeline fail: it waits for its full duration and
        // answers true.
        ASSERT_TRUE(run.isDone());
        EXPECT_TRUE(run.result());
        EXPECT_DOUBLE_EQ(read(), row.before);
    }
}

TEST(PetDirectorTimelines, ACancelledTimelineRestoresItsVisualsAndLeavesTheWindow) {
    DirectorHarness harness;
    harness.place(rect(400, 300, 164, 164));
    // The window gains 600 points in a second, so at 0.3 s it has moved 180 and stands at x = 580.
    // The two sprite tracks have a single key each and hold their value throughout.
    const auto motion =
        timeline(1000, {track(Target::window, Property::x, {{0, 0, std::nullopt}, {1000, 600, std::nullopt}}),
                        track(Target::sprite, Property::opacity, {{0, 0.3, std::nullopt}}),
                        track(Target::sprite, Property::rotation, {{0, 30, std::nullopt}})});
    const double t0 = harness.now();
    auto handle = harness.start(harness.controller->runDirectorMotionTimeline(motion));
    harness.runTo(t0, 0.3);
    EXPECT_DOUBLE_EQ(harness.controller->window().alpha(), 0.3);
    // Read just before cancelling: the generation must then go up by exactly one, so the cancelled
    // motion is ended once and not a second time during clean-up.
    const auto generation = Access::activeMotionGeneration(*harness.controller);
    const Rect stopped = harness.frame();
    EXPECT_NEAR(stopped.origin.x, 580, 1e-9);
    handle.cancel();
    harness.base.settle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_FALSE(handle.result());
    EXPECT_DOUBLE_EQ(harness.controller->window().alpha(), 1);
    EXPECT_EQ(harness.controller->stageView().directorVisualRotationDegrees(), 0);
    EXPECT_EQ(Access::activeMotionGeneration(*harness.controller), generation + 1);
    EXPECT_FALSE(harness.controller->isWindowMotionActive());
    EXPECT_FALSE(Access::isDirectorTemporaryWindowMotionActive(*harness.controller));
    harness.runTo(t0, 2);
    // The position is not undone, in contrast to opacity and rotation: the window keeps the place
    // it had when the task was cancelled.
    EXPECT_EQ(harness.frame(), stopped);
}

TEST(PetDirectorTimelines, RefusedWhileTheWindowIsBusy) {
    DirectorHarness harness;
    // A pending recovery after a drop makes the window busy without any drag or motion. The
    // timeline is refused although its one track would not move the window.
    Access::setPendingDropRecoveryGeneration(*harness.controller, 3);
    auto handle = harness.start(harness.controller->runDirectorMotionTimeline(
        timeline(1000, {track(Target::sprite, Property::scale, {{0, 3, std::nullopt}})})));
    ASSERT_TRUE(handle.isDone());
    EXPECT_FALSE(handle.result());
    EXPECT_EQ(harness.controller->stageView().directorVisualScale(), 1);
    // No baseline may be left behind by a refused timeline, or a later hold would restore to a
    // value it had not recorded itself.
    EXPECT_FALSE(Access::directorTemporaryScaleBaseline(*harness.controller));
}

// MARK: - Move targets on one display

TEST(PetDirectorMoveTargets, TargetFramesKeepTheBodyOnTheScreen) {
    using T = DirectorPackMoveTarget;
    // The current frame is handed to the calculation directly, so the window need not be placed
    // there. No expected point means that the target cannot be resolved.
    struct Row {
        const char* name;
        T target;
        Rect current;
        std::optional<Point> expected;
    };
    // The visible frame is (0, 25, 1440, 875); body margins top 14, left 20, bottom 10, right 30.
    const Rect pet = rect(600, 300, 164, 164);
    // Edges are measured for the whole window, so left without an inset means x = 0, and the
    // margins count only in the final clamp. The nearest edge for x = 1250 is the right one, 26
    // points away, which gives 1276 - 8 = 1268. The bottom safe points put the visible feet 4
    // points above the floor: 25 + 4 - 10 = 19.
    const Row rows[] = {
        {"left edge, inset 20000 held to 10000, then clamped back", T{T::ScreenEdge{"left", 20000, {}}}, pet,
         Point{1440 - 164 + 30, 300}},
        {"left edge, negative inset", T{T::ScreenEdge{"left", -5, {}}}, pet, Point{0, 300}},
        {"right edge", T{T::ScreenEdge{"right", {}, {}}}, pet, Point{1440 - 164, 300}},
        {"top edge, inset 10", T{T::ScreenEdge{"top", 10, TargetScreen::current}}, pet, Point{600, 900 - 164 - 10}},
        {"bottom edge", T{T::ScreenEdge{"bottom", {}, {}}}, pet, Point{600, 25}},
        {"nearest edge", T{T::ScreenEdge{"nearest", 8, {}}}, rect(1250, 400, 164, 164), Point{1440 - 164 - 8, 400}},
        {"unknown edge keeps the origin", T{T::ScreenEdge{"middle", 8, {}}}, pet, Point{600, 300}},
        {"point", T{T::Point{100, 200}}, pet, Point{100, 200}},
        {"point far off", T{T::Point{-500, 2000}}, pet, Point{-20, 900 - 164 + 14}},
        {"safe point centre", T{T::SafePoint{"center", {}}}, pet, Point{720 - 82, 462.5 - 82}},
        {"safe point bottom left", T{T::SafePoint{"bottomLeft", {}}}, pet, Point{44, 25 + 4 - 10}},
        {"safe point, any other slot", T{T::SafePoint{"corner", {}}}, pet, Point{1440 - 164 - 48, 25 + 4 - 10}},
        {"next screen of a single display is this one", T{T::ScreenEdge{"left", 0, TargetScreen::next}}, pet, Point{0, 300}},
        {"cross-screen edge on a single display", T{T::CrossScreenEdge{{}, {}, true}}, pet, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DirectorHarness harness;
        harness.giveBodyMargins({14, 20, 10, 30});
        const auto frame = Access::directorMoveTargetFrame(*harness.controller, row.target, row.current);
        // Presence is compared first, because the frame is dereferenced below and the row without
        // a target has none.
        ASSERT_EQ(frame.has_value(), row.expected.has_value());
        if (!frame) continue;
        expectOrigin(*frame, *row.expected, "target");
        // A target changes the position only; the size must come through the clamping unchanged.
        EXPECT_EQ(frame->size, row.current.size);
    }
}

TEST(PetDirectorMoveTargets, MouseTargetCentresThePetOnThePointer) {
    struct Row {
        Point pointer;
        Point expected;
    };
    // Half of 164 is taken off the pointer, so (700, 500) gives (618, 418). For (50, 40) that
    // would be (-32, -42), and the clamp moves it to (-20, 15), where the body touches the left
    // and bottom edges.
    const Row rows[] = {{{700, 500}, {618, 418}}, {{50, 40}, {-20, 15}}};
    for (const auto& row : rows) {
        DirectorHarness harness;
        harness.giveBodyMargins({14, 20, 10, 30});
        harness.base.desktop->movePointer(row.pointer);
        const auto frame = Access::directorMoveTargetFrame(
            *harness.controller, DirectorPackMoveTarget{DirectorPackMoveTarget::Mouse{}}, rect(600, 300, 164, 164));
        ASSERT_TRUE(frame);
        expectOrigin(*frame, row.expected, "pointer at " + std::to_string(row.pointer.x));
    }
}

TEST(PetDirectorMoveTargets, RandomSafePointSpansTheFloorWithSamplesHeldToTheUnitRange) {
    struct Row {
        double sample;
        double x;
    };
    // The sample is multiplied by the free width, 1440 - 164 = 1276: 0.25 gives 319. Samples above
    // 1 count as 1, and negative ones or those that are not a number count as 0, which keeps the
    // slot on the display.
    const Row rows[] = {{1.7, 1440 - 164}, {notANumber, 0}, {-3, 0}, {0.25, 0.25 * (1440 - 164)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sample);
        DirectorHarness harness;
        // Pushed before the call, since the slot takes its sample from the script while it is
        // being calculated.
        harness.samples.push(row.sample);
        const auto frame = Access::directorSafePointFrame(*harness.controller, "random", rect(600, 300, 164, 164),
                                                          plovtern::testing::primaryVisibleFrame);
        // No margins are given in this test, so the window itself stands 4 points above the bottom
        // of the visible frame, at y = 29.
        expectOrigin(frame, {row.x, 25 + 4}, "random slot");
    }
}

TEST(PetDirectorMoveTargets, CentreOnAScreenSmallerThanThePetIsCentredThenClamped) {
    // Created without the primary screen, so that the small display added next is the one the pet
    // is on.
    DirectorHarness harness(false);
    harness.base.desktop->addScreen(rect(0, 0, 100, 100), rect(0, 0, 100, 100));
    harness.giveBodyMargins({40, 40, 40, 40});
    const Rect pet = rect(0, 0, 164, 164);
    const Rect screen = Access::screenFrame(*harness.controller, std::nullopt, pet);
    ASSERT_EQ(screen, rect(0, 0, 100, 100));
    // This call centres without clamping: 50 - 82 = -32 on both axes.
    expectOrigin(Access::directorSafePointFrame(*harness.controller, "center", pet, screen), {-32, -32}, "centred");
    // The 84-point body fits: the clamp keeps the centred frame.
    const auto target = Access::directorMoveTargetFrame(
        *harness.controller, DirectorPackMoveTarget{DirectorPackMoveTarget::SafePoint{"center", {}}}, pet);
    ASSERT_TRUE(target);
    // With 40-point margins the body reaches from 8 to 92 on each axis, inside the 100 points of
    // the display, so there is nothing to correct.
    expectOrigin(*target, {-32, -32}, "clamped");
    // Without margins the body is wider than the screen: it is pushed to the left and bottom edges.
    harness.giveBodyMargins({0, 0, 0, 0});
    const auto pushed = Access::directorMoveTargetFrame(
        *harness.controller, DirectorPackMoveTarget{DirectorPackMoveTarget::SafePoint{"center", {}}}, pet);
    ASSERT_TRUE(pushed);
    // A body of 164 points cannot satisfy both sides of a 100-point display; the left and bottom
    // edges win, and the rest extends to the right and upwards.
    expectOrigin(*pushed, {0, 0}, "pushed");
}

// MARK: - Screens among several displays

TEST(PetDirectorMoveTargets, ScreenFrameForEachTargetFromTheRightmostDisplay) {
    // The pet stands on the last display to the right, where "next" has no neighbour: this lookup
    // then stays on the current display, and a missing target means the current one too.
    DirectorHarness harness;
    addMiddleAndRightScreens(harness);
    const Rect pet = rect(4000, 300, 164, 164);
    harness.place(pet);
    struct Row {
        std::optional<TargetScreen> target;
        Rect expected;
    };
    const Row rows[] = {
        {std::nullopt, rightVisibleFrame},         {TargetScreen::current, rightVisibleFrame},
        {TargetScreen::next, rightVisibleFrame},         {TargetScreen::previous, middleVisibleFrame},
        {TargetScreen::leftmost, plovtern::testing::primaryVisibleFrame}, {TargetScreen::rightmost, rightVisibleFrame},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Access::screenFrame(*harness.controller, row.target, pet), row.expected)
            << (row.target ? toString(*row.target) : "none");
    }
}

TEST(PetDirectorMoveTargets, CrossScreenEdgeFrames) {
    // A cross-screen target yields a pair, the window's frame and the visible frame of the display
    // it enters, or nothing if that is the display the pet is already on.
    struct Row {
        const char* name;
        Rect pet;
        TargetScreen target;
        double inset;
        bool preserveY;
        std::optional<Point> expected;
        Rect screen;
    };
    const Rect onLeft = rect(300, 300, 164, 164);
    const Rect onRight = rect(4000, 300, 164, 164);
    const Rect primary = plovtern::testing::primaryVisibleFrame;
    // The pet enters at the edge it comes from, and "next" or "previous" turns round at the end of
    // the row of displays. From the right, x is 3360 - 164 - 100 = 3096. An inset of 2000 is cut
    // to (1920 - 164) / 2 = 878. The height is kept within 24 points of the top and bottom: on the
    // right display y = 850 becomes 712 and y = 30 becomes 124.
    const Row rows[] = {
        {"next from the rightmost: the middle one, entered at its right edge", onRight, TargetScreen::next, 100, true,
         Point{3360 - 164 - 100, 300}, middleVisibleFrame},
        {"previous from the rightmost", onRight, TargetScreen::previous, 100, true, Point{3360 - 164 - 100, 300},
         middleVisibleFrame},
        {"leftmost from the rightmost, at the bottom margin", onRight, TargetScreen::leftmost, 100, false,
         Point{1440 - 164 - 100, 25 + 24}, primary},
        {"rightmost while on it", onRight, TargetScreen::rightmost, 100, true, std::nullopt, {}},
        {"current", onRight, TargetScreen::current, 100, true, std::nullopt, {}},
        {"next from the leftmost: entered at the left edge", onLeft, TargetScreen::next, 100, true, Point{1440 + 100, 300},
         middleVisibleFrame},
        {"previous from the leftmost turns to the next", onLeft, TargetScreen::previous, 100, true, Point{1440 + 100, 300},
         middleVisibleFrame},
        {"leftmost while on it", onLeft, TargetScreen::leftmost, 100, true, std::nullopt, {}},
        {"rightmost from the leftmost", onLeft, TargetScreen::rightmost, 0, true, Point{3360, 300}, rightVisibleFrame},
        {"inset held to half the spare width", onLeft, TargetScreen::next, 2000, true,
         Point{1440 + (1920 - 164) / 2.0, 300}, middleVisibleFrame},
        {"negative inset", onLeft, TargetScreen::next, -50, true, Point{1440, 300}, middleVisibleFrame},
        {"kept below the top margin", rect(300, 850, 164, 164), TargetScreen::rightmost, 0, true,
         Point{3360, 900 - 164 - 24}, rightVisibleFrame},
        {"kept above the bottom margin", rect(300, 30, 164, 164), TargetScreen::rightmost, 0, true,
         Point{3360, 100 + 24}, rightVisibleFrame},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DirectorHarness harness;
        addMiddleAndRightScreens(harness);
        harness.place(row.pet);
        const auto edge = Access::crossScreenEdgeFrame(*harness.controller, row.target, row.pet, row.inset,
                                                       row.preserveY);
        // A target on the pet's own display must give nothing at all, not its present frame,
        // because callers use the absence to refuse the move.
        ASSERT_EQ(edge.has_value(), row.expected.has_value());
        if (!edge) continue;
        expectOrigin(edge->first, *row.expected, "edge frame");
        EXPECT_EQ(edge->second, row.screen);
    }
}

TEST(PetDirectorMoveTargets, MovesToATargetRunAsTemporaryMoves) {
    using T = DirectorPackMoveTarget;
    struct Row {
        const char* name;
        T target;
        double duration;
        std::optional<std::string> easing;
        bool expected;
        Point end;
    };
    // A cross-screen target without an inset uses 100 points, hence 1440 + 100 = 1540. A target on
    // the pet's own display is refused like a bad easing or duration, whereas a finite duration
    // that is too long is merely shortened.
    const Row rows[] = {
        {"across to the next display", T{T::CrossScreenEdge{TargetScreen::next, {}, true}}, 1.5, "spring", true,
         {1540, 300}},
        {"towards the display it is on", T{T::CrossScreenEdge{TargetScreen::leftmost, {}, true}}, 1, {}, false,
         {300, 300}},
        {"unknown easing", T{T::Point{800, 300}}, 1, "wobble", false, {300, 300}},
        {"duration not finite", T{T::Point{800, 300}}, infinity, {}, false, {300, 300}},
        {"duration held to ten minutes", T{T::Point{800, 300}}, 1e6, {}, true, {800, 300}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DirectorHarness harness;
        addMiddleAndRightScreens(harness);
        harness.place(rect(300, 300, 164, 164));
        const auto stored = harness.storedFrame();
        const double t0 = harness.now();
        auto handle = harness.start(harness.controller->runDirectorTemporaryMoveTo(row.target, row.duration, row.easing));
        // Limits the waiting to the ten minutes a move may last, which also turns the infinite
        // duration of the refused row into a time the clock can be moved to.
        harness.runTo(t0, std::min(row.duration, 600.0));
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), row.expected);
        expectOrigin(harness.frame(), row.end, "end");
        // Holds for the move to another display too: a temporary move across displays does not
        // save its end, unlike a completed traverse.
        EXPECT_EQ(harness.storedFrame(), stored);
    }
}

// MARK: - Facing

TEST(PetDirectorFacing, FacesTheTargetScreenAndTurnsBack) {
    struct Row {
        const char* name;
        Rect pet;
        TargetScreen target;
        std::optional<bool> mirror;
    };
    // True mirrors the drawing so that the pet looks right, false makes it look left, and no value
    // leaves its usual facing in place. Being on the leftmost display already gives no direction
    // to turn to.
    const Row rows[] = {
        {"right towards the middle", rect(300, 300, 164, 164), TargetScreen::next, true},
        {"left towards the middle", rect(4000, 300, 164, 164), TargetScreen::previous, false},
        {"no screen that way", rect(300, 300, 164, 164), TargetScreen::leftmost, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DirectorHarness harness;
        addMiddleAndRightScreens(harness);
        harness.place(row.pet);
        // The answer tells whether there was a display to face; without one the override must
        // remain unset.
        EXPECT_EQ(harness.controller->faceDirectorTowardCrossScreenTarget(row.target), row.mirror.has_value());
        EXPECT_EQ(harness.controller->stageView().directorRenderMirrorOverride(), row.mirror);
        // The horizontal factor of the drawing matrix is -1 when mirrored; an override of false
        // and a missing one both draw with 1.
        EXPECT_EQ(harness.controller->stageView().renderTransformMatrix().a, row.mirror == true ? -1 : 1);
        harness.controller->restoreDirectorTemporaryFacing();
        EXPECT_FALSE(harness.controller->stageView().directorRenderMirrorOverride());
        EXPECT_EQ(harness.controller->stageView().renderTransformMatrix().a, 1);
    }
}

// MARK: - Pacing helpers and timeline readings

TEST(PetDirectorPacing, ActionWaitsLastFrameCountOverFpsWithinTheBounds) {
    struct Row {
        std::int64_t frames;
        double fps;
        double waits;
    };
    // Frames divided by the rate, held between the 0.35 and 8 s passed below: 24 / 12 waits 2 s,
    // 200 / 10 = 20 is cut to 8, and 2 / 30 is raised to 0.35. A rate of zero or less also waits
    // the lower bound, which avoids a division without a usable result.
    const Row rows[] = {{24, 12, 2}, {10, 0, 0.35}, {10, -4, 0.35}, {200, 10, 8}, {2, 30, 0.35}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.frames) + " frames at " + std::to_string(row.fps));
        DirectorHarness harness;
        // Frame count and rate are all the test fills in, since they are all that the expected
        // wait is worked out from.
        InstalledPetRuntimeAction action;
        action.manifest.frameCount = row.frames;
        action.manifest.fps = row.fps;
        const double t0 = harness.now();
        auto handle = harness.start(Access::sleepActionDuration(*harness.controller, action, 0.35, 8));
        harness.runTo(t0, row.waits - 1e-6);
        EXPECT_FALSE(handle.isDone());
        harness.runTo(t0, row.waits);
        EXPECT_TRUE(handle.isDone());
    }
}

TEST(PetDirectorPacing, ACancelledActionWaitEndsEarlyWithoutAFailure) {
    DirectorHarness harness;
    InstalledPetRuntimeAction action;
    // 40 frames at 10 a second would wait 4 s, so cancelling after one second falls well inside
    // the wait.
    action.manifest.frameCount = 40;
    action.manifest.fps = 10;
    auto handle = harness.start(Access::sleepActionDuration(*harness.controller, action, 0.35, 8));
    harness.runTo(harness.now(), 1);
    handle.cancel();
    harness.base.settle();
    ASSERT_TRUE(handle.isDone());
    // Reading the result would rethrow an exception that had escaped from the task, so a cancelled
    // wait has to return normally.
    EXPECT_NO_THROW(handle.result());
}

TEST(PetDirectorTimelineReadings, TrackFlags) {
    struct Row {
        const char* name;
        std::vector<std::pair<Target, Property>> tracks;
        DirectorMotionTimelineTrackFlags expected;
    };
    // The first flag stands for window movement and the second for opacity, which either target
    // can set; the last two, for scale and rotation, are set by sprite tracks alone. Sprite x sets
    // nothing, just as such a track drives nothing when a timeline runs.
    const Row rows[] = {
        {"empty", {}, {}},
        {"sprite x and window opacity", {{Target::sprite, Property::x}, {Target::window, Property::opacity}},
         {false, true, false, false}},
        {"window y", {{Target::window, Property::y}}, {true, false, false, false}},
        {"sprite opacity, scale and rotation",
         {{Target::sprite, Property::opacity}, {Target::sprite, Property::scale}, {Target::sprite, Property::rotation}},
         {false, true, true, true}},
        {"window scale and rotation", {{Target::window, Property::scale}, {Target::window, Property::rotation}}, {}},
    };
    for (const auto& row : rows) {
        std::vector<DirectorMotionTrack> tracks;
        // The tracks have no keyframes: the flags follow from target and property alone.
        for (const auto& [target, property] : row.tracks) tracks.push_back(track(target, property, {}));
        EXPECT_EQ(DirectorMotionTimelineTrackFlags::of(timeline(100, tracks)), row.expected) << row.name;
    }
}

TEST(PetDirectorTimelineReadings, TheLaterTrackWinsAndAnAbsentPropertyHasNoValue) {
    // Two samples share window x, with 10 first and 20 later, so the lookup has to prefer the
    // later one. Target and property must both match: sprite y is no answer for window y, nor
    // window x for sprite x.
    const std::vector<DirectorMotionTrackSample> samples{{0, Target::window, Property::x, 10},
                                                         {1, Target::sprite, Property::y, 5},
                                                         {2, Target::window, Property::x, 20}};
    EXPECT_EQ(timelineValue(samples, Target::window, Property::x), 20);
    EXPECT_EQ(timelineValue(samples, Target::sprite, Property::y), 5);
    EXPECT_EQ(timelineValue(samples, Target::window, Property::y), std::nullopt);
    EXPECT_EQ(timelineValue(samples, Target::sprite, Property::x), std::nullopt);
    EXPECT_EQ(timelineValue({}, Target::window, Property::x), std::nullopt);
}
