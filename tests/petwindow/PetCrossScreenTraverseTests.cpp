/*
 * Runs the walk of a pet window from one display to another on virtual time and checks its three
 * phases: a prepare action in place, a travel loop while the window moves, and a landing at the
 * near edge of the other display. TraverseHarness sets up the displays and installed actions. The
 * tests start the traverse as a task, step the clock to moments just before and after each phase
 * change, then compare the task's result, the window frame, the facing and the number of plays.
 * Refusals, a user drag and cancellation must leave the pet in its idle loop, facing as usual.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "petwindow/DirectorTesting.hpp"
#include "petwindow/GeometryPrinting.hpp"
#include "petwindow/PetDirectorMotion.hpp"

using namespace plovtern;
using Access = PetWindowControllerTestAccess;
using Action = plovtern::testing::InstalledFrames::Action;
using plovtern::testing::DirectorHarness;
using plovtern::testing::rect;
using TargetScreen = DesktopWindowTargetScreen;

namespace plovtern {
// Failures name the fields instead of dumping bytes.
inline void PrintTo(const PetCrossScreenTraverseResult& result, std::ostream* os) {
    *os << "{" << toString(result.targetScreen) << ", started " << result.started << ", " << result.status << ", "
        << result.skippedReason.value_or("no reason") << "}";
}
}  // namespace plovtern

namespace {

// The prepare action lasts 0.5 s, the landing 1 s.
const Action idleLoop{"idle_breathe", 4, "loop", 8};
// The fields after the id are frame count, playback mode and frames per second: 6 frames at 12 a
// second last the 0.5 s of prepareSeconds, and 8 at 8 last the 1 s of landSeconds. Change these
// together, since the tests compute their moments from the constants.
const Action prepare{"cross_screen_prepare", 6, "oneshot", 12};
const Action travel{"cross_screen_travel", 4, "loop", 8};
const Action land{"cross_screen_land", 8, "oneshot", 8};
constexpr double prepareSeconds = 0.5;
constexpr double landSeconds = 1;

// The walk is horizontal, so y = 400 must also be the height on arrival; x = 300 is what the
// travel distances are counted from.
const Rect start = rect(300, 400, 164, 164);

// The primary display and one more to its right at `secondScreenX` (none when nullopt), the pet on the primary
// one playing its idle loop.
struct TraverseHarness {
    explicit TraverseHarness(std::optional<double> secondScreenX = 1440,
                             const std::vector<Action>& actions = {idleLoop, prepare, travel, land}) {
        if (secondScreenX) {
            const Rect second = rect(*secondScreenX, 0, 1920, 1080);
            director.base.desktop->addScreen(second, second);
        }
        // The window is placed before the runtime loads, so the tests begin with the pet at a
        // known frame on the primary display.
        director.place(start);
        // An empty list leaves the controller without a runtime index, which the row "no runtime
        // at all" relies on.
        if (!actions.empty()) {
            controller().loadInstalledRuntimeIndex(director.base.frames.index("pet_test", actions), true, false);
            director.base.settle();
        }
    }
    PetWindowController& controller() { return *director.controller; }
    std::optional<std::string> visible() { return controller().framePlayer().visibleActionId(); }
    std::optional<bool> mirror() { return controller().stageView().directorRenderMirrorOverride(); }
    // Serves as a counter that goes up with each play. Tests compare differences, because loading
    // the runtime has already started the idle loop.
    std::int64_t playCount() { return Access::previewActionGeneration(controller()); }

    DirectorHarness director;
};

PetCrossScreenTraverseResult result(bool started, std::string status, std::optional<std::string> reason,
                                    TargetScreen target = TargetScreen::next) {
    return {target, started, std::move(status), std::move(reason)};
}

}  // namespace

TEST(PetCrossScreenTraverse, WalksToTheNearEdgeOfTheNextDisplayInItsPhases) {
    // The time grows far more slowly than the distance: 1240 points take 2.2 s, while 10240 points
    // take 5.2 s.
    struct Row {
        double secondScreenX;
        double moveSeconds;
    };
    // The edge frame is 100 points inside the second display: 1240, 2700 and 10240 points away.
    const Row rows[] = {{1440, 2.2}, {2900, 3.0}, {10440, 5.2}};
    for (const auto& row : rows) {
        SCOPED_TRACE("second display at " + std::to_string(row.secondScreenX));
        TraverseHarness harness(row.secondScreenX);
        auto& director = harness.director;
        ASSERT_EQ(harness.visible(), "idle_breathe");
        // With the second display at 1440 the window ends at x = 1540, with its y unchanged.
        const Rect edge = rect(row.secondScreenX + 100, 400, 164, 164);
        // Read before the task starts, so that the moments given to runTo count from the beginning
        // of the traverse.
        const double t0 = director.now();
        auto handle = director.start(harness.controller().runPetCrossScreenTraverse(TargetScreen::next));

        EXPECT_EQ(harness.visible(), "cross_screen_prepare");
        EXPECT_EQ(harness.mirror(), true) << "turned to the right";
        director.runTo(t0, prepareSeconds - 0.01);
        EXPECT_EQ(director.frame(), start);
        // Preparing does not make the window busy; that begins with the movement.
        EXPECT_FALSE(harness.controller().isWindowBusy());

        director.runTo(t0, prepareSeconds + 0.05);
        EXPECT_EQ(harness.visible(), "cross_screen_travel");
        EXPECT_TRUE(harness.controller().isWindowBusy());
        EXPECT_GT(director.frame().origin.x, start.origin.x);
        // A hundredth of a second before the end the window must still be short of the edge, which
        // together with the next step pins the walk's length.
        director.runTo(t0, prepareSeconds + row.moveSeconds - 0.01);
        EXPECT_LT(director.frame().origin.x, edge.origin.x);
        EXPECT_EQ(harness.visible(), "cross_screen_travel");

        director.runTo(t0, prepareSeconds + row.moveSeconds);
        EXPECT_EQ(director.frame(), edge);
        // Unlike the director's temporary moves, a finished traverse updates the persistent frame,
        // and it does so on arrival, before the landing action ends.
        EXPECT_EQ(harness.controller().lastPersistentWindowFrame(), edge) << "the new place is kept";
        EXPECT_EQ(harness.visible(), "cross_screen_land");
        // The task covers the landing as well, so a caller waiting for it resumes one second after
        // the window has stopped.
        EXPECT_FALSE(handle.isDone());

        director.runTo(t0, prepareSeconds + row.moveSeconds + landSeconds);
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), result(true, "completed", std::nullopt));
        EXPECT_EQ(director.frame(), edge);
        EXPECT_EQ(harness.mirror(), std::nullopt) << "its usual facing again";
        EXPECT_EQ(harness.visible(), "idle_breathe");
        EXPECT_FALSE(harness.controller().isWindowBusy());
    }
}

// Each refusal must answer without virtual time passing and without a trace: no new play, no
// turned pet, no moved window. "skipped" stands for a traverse that has nowhere to go or lacks an
// action, "blocked" for a window in use.
TEST(PetCrossScreenTraverse, SkippedOrBlockedBeforeAnythingPlays) {
    struct Row {
        const char* name;
        std::optional<double> secondScreenX;
        std::vector<Action> actions;
        TargetScreen target;
        std::function<void(PetWindowController&)> setUp;
        PetCrossScreenTraverseResult expected;
    };
    const auto nothing = [](PetWindowController&) {};
    // The row without a travel action on a single display fixes the order of the checks: both
    // reasons apply, and the missing action is the one reported.
    const Row rows[] = {
        {"single display", std::nullopt, {idleLoop, prepare, travel, land}, TargetScreen::next, nothing,
         result(false, "skipped", "singleScreenUnavailable")},
        {"the current display", 1440, {idleLoop, prepare, travel, land}, TargetScreen::current, nothing,
         result(false, "skipped", "singleScreenUnavailable", TargetScreen::current)},
        {"leftmost while on the leftmost", 1440, {idleLoop, prepare, travel, land}, TargetScreen::leftmost, nothing,
         result(false, "skipped", "singleScreenUnavailable", TargetScreen::leftmost)},
        {"no landing installed", 1440, {idleLoop, prepare, travel}, TargetScreen::next, nothing,
         result(false, "skipped", "actionMissing")},
        {"no travel installed, single display", std::nullopt, {idleLoop, prepare, land}, TargetScreen::next, nothing,
         result(false, "skipped", "actionMissing")},
        {"no runtime at all", 1440, {}, TargetScreen::next, nothing, result(false, "skipped", "actionMissing")},
        {"window busy with a drag", 1440, {idleLoop, prepare, travel, land}, TargetScreen::next,
         [](PetWindowController& c) { Access::setUserDraggingWindow(c, true); },
         result(false, "blocked", "windowBusy")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TraverseHarness harness(row.secondScreenX, row.actions);
        // The drag is set before the baselines below are read, so they describe the state the
        // traverse finds.
        row.setUp(harness.controller());
        // Empty for the pet without a runtime, so the later comparison also proves that nothing
        // appeared there.
        const auto visible = harness.visible();
        const auto plays = harness.playCount();
        auto handle = harness.director.start(harness.controller().runPetCrossScreenTraverse(row.target));
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), row.expected);
        EXPECT_EQ(harness.playCount(), plays);
        EXPECT_EQ(harness.visible(), visible);
        EXPECT_EQ(harness.mirror(), std::nullopt);
        EXPECT_EQ(harness.director.frame(), start);
    }
}

TEST(PetCrossScreenTraverse, AUserDragDuringTheWalkBlocksItAndThePetTurnsBackToItsLoop) {
    TraverseHarness harness;
    auto& director = harness.director;
    const double t0 = director.now();
    auto handle = director.start(harness.controller().runPetCrossScreenTraverse(TargetScreen::next));
    // One second into a walk of 2.2 s, so the window is between the displays when the drag begins.
    director.runTo(t0, prepareSeconds + 1);
    ASSERT_EQ(harness.visible(), "cross_screen_travel");
    Access::beginUserDrag(harness.controller());
    // Taken after the drag has begun: a later step of the walk would change the frame and fail the
    // check at the end.
    const Rect dragged = director.frame();
    // The walk notices at its next frame.
    director.runTo(t0, prepareSeconds + 1 + 1.0 / 60);
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result(), result(true, "blocked", "windowBusy"));
    EXPECT_EQ(harness.mirror(), std::nullopt);
    EXPECT_EQ(harness.visible(), "idle_breathe");
    // An undisturbed traverse would be over after 0.5 + 2.2 + 1 = 3.7 s, so by 10 s a leftover
    // move or landing would have shown itself.
    director.runTo(t0, 10);
    EXPECT_EQ(director.frame(), dragged);
    EXPECT_NE(harness.visible(), "cross_screen_land");
}

TEST(PetCrossScreenTraverse, ACancelledTraverseStopsWhereItIsAndTurnsBack) {
    struct Row {
        const char* name;
        double cancelAt;
        // Counted from the start of the traverse. Cancelling in the prepare phase gives prepare
        // and the return loop, 2; during the walk travel is added, 3; during the landing all four.
        std::int64_t plays;  // prepare, travel, land, then the return loop
        bool reachesEdge;
    };
    // The walk to x = 1540 takes 2.2 s, so the last row cancels at 0.5 + 2.2 + 0.3 = 3.0 s, inside
    // the landing that runs from 2.7 to 3.7 s.
    const Row rows[] = {
        {"while preparing", 0.2, 2, false},
        {"while walking", prepareSeconds + 1, 3, false},
        {"while landing", prepareSeconds + 2.2 + 0.3, 4, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TraverseHarness harness;
        auto& director = harness.director;
        const auto plays = harness.playCount();
        const double t0 = director.now();
        auto handle = director.start(harness.controller().runPetCrossScreenTraverse(TargetScreen::next));
        director.runTo(t0, row.cancelAt);
        ASSERT_FALSE(handle.isDone());
        const Rect stopped = director.frame();
        handle.cancel();
        // Lets the cancelled task resume and clean up at the same virtual instant; its result can
        // be read after that.
        director.base.settle();
        ASSERT_TRUE(handle.isDone());
        // Cancelling is reported in the same way as a drag, with started true even in the prepare
        // phase, when the window has not moved yet.
        EXPECT_EQ(handle.result(), result(true, "blocked", "windowBusy"));
        EXPECT_EQ(harness.playCount() - plays, row.plays);
        EXPECT_EQ(harness.mirror(), std::nullopt);
        EXPECT_EQ(harness.visible(), "idle_breathe");
        EXPECT_FALSE(harness.controller().isWindowBusy());
        director.runTo(t0, 10);
        EXPECT_EQ(director.frame(), stopped) << "nothing moves it on";
        // 1540 is the second display's left edge plus 100. Comparing the equality with the flag
        // checks both directions: the first two rows must have stopped elsewhere.
        EXPECT_EQ(director.frame() == rect(1540, 400, 164, 164), row.reachesEdge);
        EXPECT_EQ(harness.playCount() - plays, row.plays) << "nothing plays after it";
    }
}
