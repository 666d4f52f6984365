/*
 * Drives a real pet window controller through its edge peeks: where a peek sits, how an automatic
 * one is walked to, how a session starts and ends, how the pet walks out again, and how a drag
 * held at an edge turns into a peek. Each test builds a harness that owns the controller, a
 * scripted random source, a simulated desktop and a clock that moves when the test advances it.
 * Waits therefore stop just short of a computed time and then step just past it. Random samples
 * are used up in the order the controller draws them, so a script has to match that order.
 * Expected numbers assume a 164-point window on a visible screen 1440 points wide that runs from y
 * 25 to y 900.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "animation/PetFrameHitTestMask.hpp"
#include "petwindow/EdgePeekTesting.hpp"
#include "petwindow/GeometryPrinting.hpp"
#include "petwindow/LocomotionTesting.hpp"
#include "petwindow/PetWindowTesting.hpp"
#include "platform/ImageDecoder.hpp"

using namespace plovtern;
using Access = PetWindowControllerTestAccess;
using plovtern::testing::allActions;
using plovtern::testing::left;
using plovtern::testing::leftPeekX;
using plovtern::testing::rect;
using plovtern::testing::right;
using plovtern::testing::rightPeekX;

namespace {

// The origin gets a tolerance because peek positions come from fractional sums such as 1276 +
// 55.76 - 25, where rounding depends on the order of the additions. The size is compared exactly,
// since a peek moves the window and must not resize it.
void expectFrameNear(const Rect& actual, const Rect& expected, const std::string& where = {}) {
    EXPECT_NEAR(actual.origin.x, expected.origin.x, 1e-9) << where;
    EXPECT_NEAR(actual.origin.y, expected.origin.y, 1e-9) << where;
    EXPECT_EQ(actual.size, expected.size) << where;
}

// One pet on the primary screen whose random samples come from a script (0.5 once it runs dry), with
// its ended peeks written down.
struct PeekHarness {
    // The controller starts without installed actions, so a test that checks which action is
    // visible calls load() first. Passing false builds the desktop without a screen.
    explicit PeekHarness(bool withScreen = true) : base(withScreen) {
        controller = PetWindowController::make(
            "pet_test", base.defaults, samples.provider(), base.policy, base.services());
        // The callback captures this harness by address, so a harness must stay where it was built
        // and not be copied or moved. Members are destroyed in reverse order, which lets go of the
        // controller before the list it writes to.
        controller->onEdgePeekSessionEnded = [this](EdgePeekMode mode) { ended.push_back(mode); };
    }

    // Installs the actions and lets the idle loop (the return loop) play.
    void load(const std::vector<std::string>& actionIds = allActions) {
        std::vector<plovtern::testing::InstalledFrames::Action> actions;
        for (const auto& actionId : actionIds) actions.push_back({.actionId = actionId});
        controller->loadInstalledRuntimeIndex(base.frames.index("pet_test", actions), true, false);
        base.settle();
    }
    // Goes straight to the window, past the controller's own motions. The controller still reacts
    // to the change, and the pinning and dragging tests rely on that.
    void place(const Rect& frame) { controller->window().setFrame(frame); }
    Rect frame() const { return controller->window().frame(); }
    std::optional<std::string> visible() {
        // Settling comes before the read so that an action change still waiting in the queue is
        // counted. The call is therefore more than a plain getter and can let queued work run.
        base.settle();
        return controller->framePlayer().visibleActionId();
    }
    double now() const { return base.main->now(); }

    // Presses on the middle of the pet and moves until the window server carries the window along.
    void grab() {
        // The press lands 82 points in from the window's origin on both axes, and the 10-point
        // move turns it into a drag. dragTo() adds the same 82 points, so its x and y are right
        // only after a grab made here.
        const Rect f = frame();
        base.desktop->pressPrimary({f.origin.x + grip, f.origin.y + grip});
        base.desktop->movePointer({f.origin.x + grip + 10, f.origin.y + grip});
    }
    // The window server puts the window at this origin, the pointer keeping its place on the pet.
    void dragTo(double x, double y) { base.desktop->movePointer({x + grip, y + grip}); }
    // A drag from the middle of the screen held against the left edge until the peek starts.
    void holdAtLeftEdge(double y = 300) {
        place(rect(600, y, 164, 164));
        grab();
        dragTo(40, y);
        // Waits 0.05 s longer than the policy's own threshold, so the peek has started on return
        // while the primary button is still down. Tests that need it up release it themselves.
        base.advanceBy(base.policy.policy.edgePeek.dragHold.thresholdSeconds + 0.05);
    }

    // Half of the 164-point window. A test that grabs a window of another size would no longer
    // hold it by the middle.
    static constexpr double grip = 82;
    // Declared before the controller because the constructor hands its provider over, and members
    // are built in the order they are declared.
    plovtern::testing::SampleScript samples{0.5};
    std::vector<EdgePeekMode> ended;
    plovtern::testing::PetWindowHarness base;
    std::shared_ptr<PetWindowController> controller;
};

// Surface and direction keep their defaults. Callers that compare or need a direction set it
// afterwards.
PetLocomotionPlan walkPlan(const Rect& start, const Rect& target, double duration) {
    PetLocomotionPlan plan;
    plan.startFrame = start;
    plan.targetFrame = target;
    plan.duration = duration;
    return plan;
}

// Shows a frame whose visible body leaves these transparent margins in the 164-point window.
void showCheckedBodyWithMargins(PetWindowController& controller, const EdgeInsets& margins) {
    plovtern::testing::showBodyWithMargins(controller, margins);
    // A failed fatal assertion returns from this helper only, so the calling test carries on and
    // may report further failures that follow from the wrong margins.
    ASSERT_EQ(controller.stageView().visibleContentInsets(), margins);
}

}  // namespace

// MARK: - Geometry

TEST(EdgePeekGeometry, AnchorPicksTheStrictlyNearerEdgeAndKeepsTheBodyOnScreen) {
    // Vertical limits apply to the body, not the window. Without margins the origin stays within
    // 25 and 900 - 164 = 736; a 14-point bottom margin lowers the first to 11 and a 10-point top
    // margin raises the second to 746.
    struct Row {
        const char* name;
        Rect window;
        EdgeInsets margins;
        EdgePeekAnchor expected;
    };
    // The side is chosen by the window's centre: 638 + 82 = 720 is exactly half of 1440, and that
    // tie goes left, while 639 is enough for right.
    const std::vector<Row> rows{
        {"centred peeks left", rect(638, 300, 164, 164), {}, {left, 300}},
        {"a point right of centre", rect(639, 300, 164, 164), {}, {right, 300}},
        {"near the left edge", rect(100, 300, 164, 164), {}, {left, 300}},
        {"below the floor: lifted", rect(1200, 0, 164, 164), {}, {right, 25}},
        {"above the top: lowered", rect(1200, 800, 164, 164), {}, {right, 736}},
        // The transparent margins may hang off: the bottom one below the floor, the top one over the top.
        {"below, with margins", rect(1200, 0, 164, 164), {10, 20, 14, 30}, {right, 11}},
        {"above, with margins", rect(1200, 800, 164, 164), {10, 20, 14, 30}, {right, 746}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new harness for each row keeps the margins and state of one case from leaking into the
        // next.
        PeekHarness h;
        showCheckedBodyWithMargins(*h.controller, row.margins);
        EXPECT_EQ(h.controller->currentEdgePeekAnchor(row.window, plovtern::testing::primaryVisibleFrame),
                  row.expected);
    }
}

// The hidden part is 34 percent of the body's width. At the right edge with margins, 1440 - 164 =
// 1276 puts the window flush, 30 more puts the body flush, 38.76 hides its share and 25 is taken
// back, giving 1319.76. Without margins, 0.34 * 164 = 55.76 gives 1306.76, and the left edge
// mirrors this at -30.76.
TEST(EdgePeekGeometry, PeekFrameHidesAllButTheVisibleRatioOfTheBody) {
    struct Row {
        const char* name;
        EdgeInsets margins;
        PetLocomotionDirection side;
        double anchorY;
        Rect expected;
    };
    const EdgeInsets margins{10, 20, 14, 30};  // body 114 points wide: 38.76 of it hidden
    const std::vector<Row> rows{
        {"right, no margins", {}, right, 300, rect(rightPeekX, 300, 164, 164)},
        {"left, no margins", {}, left, 300, rect(leftPeekX, 300, 164, 164)},
        {"right, margins", margins, right, 300, rect(1276 + 30 + 38.76 - 25, 300, 164, 164)},
        {"left, margins", margins, left, 300, rect(-20 - 38.76 + 25, 300, 164, 164)},
        {"anchor below the floor", margins, right, -40, rect(1276 + 30 + 38.76 - 25, 11, 164, 164)},
        {"anchor above the top", margins, left, 900, rect(-20 - 38.76 + 25, 746, 164, 164)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeekHarness h;
        showCheckedBodyWithMargins(*h.controller, row.margins);
        const Rect& screen = plovtern::testing::primaryVisibleFrame;
        const Rect fromAnchor = h.controller->edgePeekFrame(EdgePeekAnchor{row.side, row.anchorY}, {164, 164}, screen);
        expectFrameNear(fromAnchor, row.expected);
        // The overload that takes a session has to agree exactly with the one that takes an
        // anchor, including the vertical limits for anchors at -40 and 900. Otherwise a pet would
        // shift once its session is stored.
        const Rect fromSession = h.controller->edgePeekFrame(
            EdgePeekSession{.mode = EdgePeekMode::manual, .side = row.side, .anchorY = row.anchorY}, {164, 164},
            screen);
        EXPECT_EQ(fromSession, fromAnchor);
    }
}

// The distance runs from the window to the peek position, not to the screen edge: from x 1100 it
// is 1306.76 - 1100 = 206.76. The sample picks the speed linearly, so 0.5 gives 38 + 0.5 * 6 = 41
// points a second and about 5.04 s.
TEST(EdgePeekGeometry, ApproachPlanWalksAlongTheFloorToThePeekWhenItIsFarEnough) {
    struct Row {
        const char* name;
        Rect window;
        double sample;
        std::optional<PetLocomotionPlan> expected;  // surface desktop
    };
    // The target takes its height from the start, so the expected walk is level. In the row below
    // the floor, both ends are therefore at 25.
    auto plan = [](PetLocomotionDirection direction, Rect start, double targetX, double duration) {
        PetLocomotionPlan p = walkPlan(start, rect(targetX, start.origin.y, 164, 164), duration);
        p.direction = direction;
        return p;
    };
    // Speeds 38...44 points a second; durations 2.4...8 s; at least 120 points to walk.
    const std::vector<Row> rows{
        {"right, 206.76 points at 41", rect(1100, 200, 164, 164), 0.5,
         plan(right, rect(1100, 200, 164, 164), rightPeekX, 206.76 / 41)},
        {"left, 180.76 points at 44", rect(150, 200, 164, 164), 1,
         plan(left, rect(150, 200, 164, 164), leftPeekX, 180.76 / 44)},
        {"long walk held to 8 s", rect(1000, 200, 164, 164), 0, plan(right, rect(1000, 200, 164, 164), rightPeekX, 8)},
        {"below the floor starts on it", rect(1100, 0, 164, 164), 0.5,
         plan(right, rect(1100, 25, 164, 164), rightPeekX, 206.76 / 41)},
        {"right edge 106.76 points away", rect(1200, 200, 164, 164), 0.5, std::nullopt},
        {"left edge 60.76 points away", rect(30, 200, 164, 164), 0.5, std::nullopt},
        {"as wide as the screen", rect(0, 200, 1440, 164), 0.5, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeekHarness h;
        h.place(row.window);
        h.samples.set({row.sample});
        const auto made = h.controller->makeAutomaticEdgePeekApproachPlan();
        // Checked before anything is dereferenced, so a plan that is wrongly missing or wrongly
        // made stops the test here.
        ASSERT_EQ(made.has_value(), row.expected.has_value());
        if (!made) {
            EXPECT_EQ(h.samples.drawn(), 0) << "no speed is drawn for a plan that is not made";
            continue;
        }
        EXPECT_EQ(made->surface, PetLocomotionSurface::desktop);
        EXPECT_EQ(made->direction, row.expected->direction);
        EXPECT_EQ(made->startFrame, row.expected->startFrame);
        expectFrameNear(made->targetFrame, row.expected->targetFrame);
        EXPECT_NEAR(made->duration, row.expected->duration, 1e-9);
    }
}

// From x 1000 a free pet does get a plan, as the long-walk row above shows, so each refusal here
// comes from the state that was arranged and not from the distance.
TEST(EdgePeekGeometry, NoApproachPlanWhileThePetIsBusy) {
    const std::vector<std::pair<const char*, std::function<void(PetWindowController&)>>> rows{
        {"do not disturb", [](PetWindowController& c) { c.setDoNotDisturbEnabled(true); }},
        {"peeking", [](PetWindowController& c) { Access::setEdgePeekSession(c, EdgePeekSession{}); }},
        {"moving", [](PetWindowController& c) { Access::setWindowMotionActive(c, true); }},
        {"dragged", [](PetWindowController& c) { Access::setUserDraggingWindow(c, true); }},
    };
    for (const auto& [name, arrange] : rows) {
        SCOPED_TRACE(name);
        PeekHarness h;
        h.place(rect(1000, 200, 164, 164));
        arrange(*h.controller);
        EXPECT_FALSE(h.controller->makeAutomaticEdgePeekApproachPlan());
    }
}

// MARK: - Sessions

TEST(EdgePeekSession, AutomaticPeekWalksToTheEdgePeeksAndWalksBackOutOnce) {
    // Follows one automatic peek from start to end. The three samples are used in turn for the
    // walking speed, the session length and the walk-out distance, so a draw added or moved in
    // between would shift the later values.
    PeekHarness h;
    h.load();
    h.place(rect(1000, 25, 164, 164));
    // Speed 38 points a second, a session of 100 s (80...120), a walk-out of 80 points (64...96).
    h.samples.set({0, 0.5, 0.5});
    const auto plan = h.controller->makeAutomaticEdgePeekApproachPlan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->duration, 8);  // 306.76 points would take 8.07 s
    int arrived = 0;
    ASSERT_TRUE(h.controller->startAutomaticEdgePeek(*plan, [&] { ++arrived; }));
    EXPECT_EQ(h.visible(), "walk_right");

    // The plan takes 8 s, so 7.95 s is just before arrival, and the 0.1 s step below crosses it.
    // The session must not exist before the arrival callback has run.
    h.base.advanceBy(7.95);
    EXPECT_EQ(arrived, 0);
    EXPECT_FALSE(h.controller->edgePeekSession());
    h.base.advanceBy(0.1);
    EXPECT_EQ(arrived, 1);
    const auto session = h.controller->edgePeekSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->mode, EdgePeekMode::automatic);
    EXPECT_EQ(session->side, right);
    EXPECT_EQ(session->anchorY, 25);
    EXPECT_EQ(session->duration, 100);
    EXPECT_EQ(h.visible(), "edge_peek_right");
    // It glides the last bit into the peek.
    h.base.advanceBy(0.5);
    expectFrameNear(h.frame(), rect(rightPeekX, 25, 164, 164));
    // The peek position also becomes the remembered frame.
    EXPECT_EQ(h.controller->lastPersistentWindowFrame(), h.frame());

    // Counts from the session's own start, because the clock has already moved on by the glide and
    // the small steps above. This lands 0.05 s before the 100 s are over.
    h.base.advanceBy(session->startedAt + 100 - h.now() - 0.05);
    EXPECT_TRUE(h.controller->edgePeekSession());
    h.base.advanceBy(0.1);
    EXPECT_FALSE(h.controller->edgePeekSession());
    EXPECT_TRUE(h.controller->isWindowMotionActive());
    EXPECT_EQ(h.visible(), "walk_left");
    EXPECT_TRUE(h.ended.empty()) << "reported once the pet is out";

    // 110.76 points at 115 points a second.
    h.base.advanceBy(110.76 / 115 + 0.05);
    // The walk-out ends with the window 80 points from being flush with the edge: 1276 - 80 =
    // 1196. The end is reported here and not when the session closed, so listeners hear of it once
    // the pet stands free.
    EXPECT_EQ(h.frame(), rect(1196, 25, 164, 164));
    EXPECT_EQ(h.visible(), "idle_breathe");
    EXPECT_EQ(h.ended, std::vector<EdgePeekMode>{EdgePeekMode::automatic});
    // Longer than the longest session, 120 s, so a timer left running would fire within this wait
    // and add a second report.
    h.base.advanceBy(300);
    EXPECT_EQ(h.ended.size(), 1u);
    EXPECT_EQ(arrived, 1);
    EXPECT_EQ(h.samples.drawn(), 3);
}

// Do-not-disturb is turned on in the middle of the walk, after the plan was accepted. The arrival
// callback still runs once, since the caller waits for it whether or not a peek follows, but no
// session opens and so no end is reported.
TEST(EdgePeekSession, ArrivalThatCannotPeekGoesBackToTheLoop) {
    PeekHarness h;
    h.load();
    h.place(rect(1000, 25, 164, 164));
    const auto plan = h.controller->makeAutomaticEdgePeekApproachPlan();
    ASSERT_TRUE(plan);
    int arrived = 0;
    ASSERT_TRUE(h.controller->startAutomaticEdgePeek(*plan, [&] { ++arrived; }));
    h.base.advanceBy(1);
    h.controller->setDoNotDisturbEnabled(true);
    // One second has already passed, so waiting for the full duration again goes safely beyond the
    // arrival.
    h.base.advanceBy(plan->duration);
    EXPECT_EQ(arrived, 1);
    EXPECT_FALSE(h.controller->edgePeekSession());
    EXPECT_EQ(h.visible(), "idle_breathe") << "not the walk it arrived with";
    EXPECT_TRUE(h.ended.empty());
}

TEST(EdgePeekSession, ApproachTooShortToWalkPeeksAtOnceAndAReleasedPetDoesNothing) {
    {
        PeekHarness h;
        h.load();
        h.place(rect(rightPeekX - 5, 300, 164, 164));
        int arrived = 0;
        // The false result means that no walk began, not that nothing happened: for these 5 points
        // the callback has already run and the session is open when the call returns. A caller
        // must not take false as a reason to call its own completion again.
        EXPECT_FALSE(h.controller->startAutomaticEdgePeek(
            walkPlan(h.frame(), rect(rightPeekX, 300, 164, 164), 3), [&] { ++arrived; }));
        EXPECT_EQ(arrived, 1);
        ASSERT_TRUE(h.controller->edgePeekSession());
        EXPECT_EQ(h.controller->edgePeekSession()->mode, EdgePeekMode::automatic);
    }
    {
        PeekHarness h;
        h.load();
        h.place(rect(1000, 25, 164, 164));
        int arrived = 0;
        ASSERT_TRUE(h.controller->startAutomaticEdgePeek(*h.controller->makeAutomaticEdgePeekApproachPlan(),
                                                         [&] { ++arrived; }));
        // Lets go of the controller in the middle of the walk. Work still waiting on the clock
        // must cope with that and not report an arrival.
        h.controller.reset();
        h.base.advanceBy(10);
        EXPECT_EQ(arrived, 0);
    }
}

// A session can be ended by hand before its 50 s are over. With a walk-out the report waits for
// the walk to finish; where no walk is asked for or possible, it comes at once and the pet stays
// where it is.
TEST(EdgePeekSession, EndingEarlyWalksOutOnlyWhenThePetIsFree) {
    struct Row {
        const char* name;
        bool walkOut;
        std::function<void(PetWindowController&)> arrange;
        bool walks;
    };
    const std::vector<Row> rows{
        {"walk-out", true, [](PetWindowController&) {}, true},
        {"no walk-out", false, [](PetWindowController&) {}, false},
        {"walk-out during a drag", true, [](PetWindowController& c) { Access::setUserDraggingWindow(c, true); }, false},
        {"walk-out under do-not-disturb", true, [](PetWindowController& c) { c.setDoNotDisturbEnabled(true); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeekHarness h;
        h.load();
        h.place(rect(1000, 300, 164, 164));
        ASSERT_TRUE(Access::startEdgePeekSession(*h.controller, EdgePeekMode::manual, 50, false));
        h.base.advanceBy(0.5);
        // Taken after the glide into the peek is over, so that the rows without a walk-out can
        // require exactly this frame afterwards.
        const Rect peek = h.frame();
        expectFrameNear(peek, rect(rightPeekX, 300, 164, 164));
        EXPECT_EQ(h.visible(), "edge_peek_right");
        row.arrange(*h.controller);

        h.controller->endEdgePeekSession(row.walkOut);
        EXPECT_FALSE(h.controller->edgePeekSession());
        if (row.walks) {
            EXPECT_TRUE(h.ended.empty());
            EXPECT_EQ(h.visible(), "walk_left");
            // Covers the 110.76 / 115 = 0.96 s walk with room to spare.
            h.base.advanceBy(1.5);
            EXPECT_EQ(h.frame(), rect(1196, 300, 164, 164));
        } else {
            // The loop resumes where the pet peeks.
            EXPECT_EQ(h.ended, std::vector<EdgePeekMode>{EdgePeekMode::manual});
            EXPECT_FALSE(h.controller->isWindowMotionActive());
            EXPECT_EQ(h.frame(), peek);
        }
        EXPECT_EQ(h.visible(), "idle_breathe");
        EXPECT_EQ(h.ended, std::vector<EdgePeekMode>{EdgePeekMode::manual});
        // The session's own timer is gone with it, and a second end finds nothing.
        h.controller->endEdgePeekSession(true);
        // Goes past the 50 s the session would have lasted, so the single report also proves that
        // its timer was cancelled.
        h.base.advanceBy(60);
        EXPECT_EQ(h.ended.size(), 1u);
    }
}

TEST(EdgePeekSession, ShortSessionsLastAtLeastATenthOfASecond) {
    for (const double duration : {0.02, 0.0, -5.0}) {
        SCOPED_TRACE(duration);
        PeekHarness h;
        h.load();
        // Already where it peeks, so that the walk-out has its whole way to go.
        h.place(rect(rightPeekX, 300, 164, 164));
        ASSERT_TRUE(Access::startEdgePeekSession(*h.controller, EdgePeekMode::manual, duration, false));
        h.base.advanceBy(0.09);
        EXPECT_TRUE(h.controller->edgePeekSession());
        h.base.advanceBy(0.02);
        EXPECT_FALSE(h.controller->edgePeekSession());
        EXPECT_TRUE(h.controller->isWindowMotionActive()) << "walking out";
    }
}

// A timer ends a session only if the current one is still the one it was made for. The copy
// differs in start and duration, so its timer fires and does nothing. The real session then
// outlives its 50 s, because scheduling keeps a single timer and the real one was replaced.
TEST(EdgePeekSession, EndTimerOnlyEndsTheSessionItWasScheduledFor) {
    PeekHarness h;
    h.load();
    h.place(rect(1000, 300, 164, 164));
    ASSERT_TRUE(Access::startEdgePeekSession(*h.controller, EdgePeekMode::manual, 50, false));
    auto stale = *h.controller->edgePeekSession();
    stale.startedAt -= 1;
    stale.duration = 1;
    // Replaces the session's own timer with one for another session.
    h.controller->scheduleEdgePeekSessionEnd(stale);
    h.base.advanceBy(100);
    EXPECT_TRUE(h.controller->edgePeekSession());
    EXPECT_TRUE(h.ended.empty());
}

TEST(EdgePeekSession, FullscreenPeekInterruptsAStrollButNotADrag) {
    PeekHarness h;
    h.load();
    h.place(rect(1000, 300, 164, 164));
    int strolled = 0;
    // The stroll needs 3 s, so it is well under way after 0.5 s. Its callback must stay silent
    // once it is interrupted, even after the 5 s wait further down.
    ASSERT_TRUE(h.controller->startLocomotion(walkPlan(h.frame(), rect(800, 300, 164, 164), 3), [&] { ++strolled; }));
    h.base.advanceBy(0.5);
    ASSERT_TRUE(h.controller->isWindowMotionActive());

    ASSERT_TRUE(h.controller->startFullscreenEdgePeek());
    EXPECT_FALSE(h.controller->isWindowMotionActive());
    const auto session = h.controller->edgePeekSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->mode, EdgePeekMode::fullscreen);
    EXPECT_EQ(session->side, right);
    // A fullscreen peek gets a fixed length of a whole day instead of a drawn one, so in practice
    // something else has to end it.
    EXPECT_EQ(session->duration, 86400);
    h.base.advanceBy(5);
    EXPECT_EQ(strolled, 0);
    expectFrameNear(h.frame(), rect(rightPeekX, session->anchorY, 164, 164));
    EXPECT_EQ(h.visible(), "edge_peek_right");

    // A drag is the user's own movement, so the request is refused outright and not treated like a
    // stroll.
    PeekHarness dragged;
    dragged.load();
    Access::setUserDraggingWindow(*dragged.controller, true);
    EXPECT_FALSE(dragged.controller->startFullscreenEdgePeek());
    EXPECT_FALSE(dragged.controller->edgePeekSession());
}

// The two ways to start differ in one row: an ordinary session is refused while the window moves,
// whereas a fullscreen peek stops the motion first and then starts. A refused start must leave the
// window in place and report no ended session.
TEST(EdgePeekSession, RefusedStarts) {
    struct Row {
        const char* name;
        bool withScreen;
        std::vector<std::string> actions;
        std::function<void(PetWindowController&)> arrange;
        bool sessionStarts;     // startEdgePeekSession, not allowed while dragging
        bool fullscreenStarts;  // startFullscreenEdgePeek
    };
    const auto nothing = [](PetWindowController&) {};
    const std::vector<Row> rows{
        {"free", true, allActions, nothing, true, true},
        {"do not disturb", true, allActions, [](PetWindowController& c) { c.setDoNotDisturbEnabled(true); }, false,
         false},
        {"already peeking", true, allActions,
         [](PetWindowController& c) { Access::setEdgePeekSession(c, EdgePeekSession{}); }, false, false},
        {"moving", true, allActions, [](PetWindowController& c) { Access::setWindowMotionActive(c, true); }, false,
         true},
        {"dragged", true, allActions, [](PetWindowController& c) { Access::setUserDraggingWindow(c, true); }, false,
         false},
        {"no screen", false, allActions, nothing, false, false},
        {"no peek action", true, {"idle_breathe", "walk_left", "walk_right"}, nothing, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each way to start gets its own harness, because a successful first start would make the
        // second fail as already peeking.
        for (const bool fullscreen : {false, true}) {
            SCOPED_TRACE(fullscreen ? "fullscreen" : "session");
            PeekHarness h(row.withScreen);
            h.load(row.actions);
            h.place(rect(1000, 300, 164, 164));
            row.arrange(*h.controller);
            const bool started = fullscreen
                                     ? h.controller->startFullscreenEdgePeek()
                                     : Access::startEdgePeekSession(*h.controller, EdgePeekMode::manual, 50, false);
            EXPECT_EQ(started, fullscreen ? row.fullscreenStarts : row.sessionStarts);
            if (!started) {
                EXPECT_EQ(h.frame(), rect(1000, 300, 164, 164));
                EXPECT_TRUE(h.ended.empty());
            }
        }
    }
}

// The pet goes to the right edge with only the left action installed. The side still decides the
// position; just the picture falls back to the action that exists.
TEST(EdgePeekSession, OneInstalledPeekActionServesBothEdges) {
    PeekHarness h;
    h.load({"idle_breathe", "edge_peek_left"});
    h.place(rect(1000, 300, 164, 164));
    ASSERT_TRUE(h.controller->startFullscreenEdgePeek());
    EXPECT_EQ(h.controller->edgePeekSession()->side, right);
    EXPECT_EQ(h.visible(), "edge_peek_left");
    h.base.advanceBy(0.5);
    expectFrameNear(h.frame(), rect(rightPeekX, 300, 164, 164));
    // Checks the picture on the stage as well as the action's name, since the name alone would not
    // show that its frames were loaded.
    EXPECT_EQ(h.base.shown(*h.controller).tag, h.base.frames.tagOf("edge_peek_left"));
}

// The motion is stopped before the peek is tried, and it is not resumed when the peek turns out to
// be impossible. The caller gets false, yet the stroll is over and its callback does not run.
TEST(EdgePeekSession, FailedPeekActionStillStopsTheStroll) {
    PeekHarness h;
    h.load({"idle_breathe", "walk_left", "walk_right"});
    h.place(rect(1000, 300, 164, 164));
    int strolled = 0;
    ASSERT_TRUE(h.controller->startLocomotion(walkPlan(h.frame(), rect(800, 300, 164, 164), 3), [&] { ++strolled; }));
    h.base.advanceBy(0.5);
    EXPECT_FALSE(h.controller->startFullscreenEdgePeek());
    EXPECT_FALSE(h.controller->isWindowMotionActive());
    h.base.advanceBy(5);
    EXPECT_EQ(strolled, 0);
}

// MARK: - Walk-out

TEST(EdgePeekWalkOut, WalksTheDrawnDistanceBackAtThePeeksHeight) {
    // The target depends on the edge and the drawn distance, not on where the walk starts: 1276 -
    // 80 = 1196 on the right and 80 on the left. An anchor at 800 is held to the top limit of 736.
    struct Row {
        const char* name;
        PetLocomotionDirection side;
        Rect window;
        double anchorY;
        Rect target;
        std::optional<double> duration;  // none: too short to walk
        const char* walkAction;
    };
    // A drawn distance of 80 points; 115 points a second, 0.75...2.4 s.
    const std::vector<Row> rows{
        {"right edge", right, rect(rightPeekX, 300, 164, 164), 300, rect(1196, 300, 164, 164), 110.76 / 115,
         "walk_left"},
        {"left edge", left, rect(leftPeekX, 300, 164, 164), 300, rect(80, 300, 164, 164), 110.76 / 115, "walk_right"},
        {"anchor over the top", right, rect(rightPeekX, 736, 164, 164), 800, rect(1196, 736, 164, 164),
         110.76 / 115, "walk_left"},
        {"230 points", right, rect(1426, 300, 164, 164), 300, rect(1196, 300, 164, 164), 2.0, "walk_left"},
        {"50 points: the lower limit", right, rect(1246, 300, 164, 164), 300, rect(1196, 300, 164, 164), 0.75,
         "walk_left"},
        {"within 12 points", right, rect(1200, 300, 164, 164), 300, rect(1200, 300, 164, 164), std::nullopt,
         "idle_breathe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeekHarness h;
        h.load();
        h.place(row.window);
        h.samples.set({0.5});
        int finished = 0;
        // The session is passed in directly and never stored in the controller, so this checks the
        // walk alone, without the timer or the end report.
        Access::walkOutFromEdgePeek(
            *h.controller, EdgePeekSession{.mode = EdgePeekMode::manual, .side = row.side, .anchorY = row.anchorY},
            [&] { ++finished; });
        EXPECT_EQ(h.visible(), row.walkAction);
        if (row.duration) {
            EXPECT_EQ(finished, 0);
            h.base.advanceBy(*row.duration - 0.02);
            EXPECT_EQ(finished, 0);
            EXPECT_TRUE(h.controller->isWindowMotionActive());
            h.base.advanceBy(0.04);
        }
        // In the row without a duration, no time has been advanced before this check, so the
        // callback has to run during the call itself.
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(h.controller->isWindowMotionActive());
        EXPECT_EQ(h.frame(), row.target);
        EXPECT_EQ(h.visible(), "idle_breathe");
        h.base.advanceBy(5);
        EXPECT_EQ(finished, 1);
        // The distance is drawn once even when it turns out too short to walk, so a script has to
        // allow for that sample.
        EXPECT_EQ(h.samples.drawn(), 1);
    }
}

// No actions are loaded, so there is no walk to show, but the window still has to move and report
// its end. The anchor at -40 is raised to 25 - 14 = 11.
TEST(EdgePeekWalkOut, TheBodyComesOutAboveTheFloorEvenWithoutAWalkAction) {
    PeekHarness h;
    showCheckedBodyWithMargins(*h.controller, {10, 20, 14, 30});
    h.place(rect(rightPeekX, 11, 164, 164));
    int finished = 0;
    // Peeked from below the floor: only the 14-point transparent margin may hang under it.
    Access::walkOutFromEdgePeek(*h.controller, EdgePeekSession{.side = right, .anchorY = -40}, [&] { ++finished; });
    h.base.advanceBy(2);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(h.frame(), rect(1196, 11, 164, 164));
}

// With no screen there is no target to walk to. The callback still runs during the call, because
// whoever started the walk-out depends on it to finish ending the peek.
TEST(EdgePeekWalkOut, WithoutAScreenTheLoopResumesInPlace) {
    PeekHarness h(false);
    h.load();
    const Rect before = h.frame();
    int finished = 0;
    Access::walkOutFromEdgePeek(*h.controller, EdgePeekSession{.side = right, .anchorY = 300}, [&] { ++finished; });
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(h.frame(), before);
    EXPECT_EQ(h.visible(), "idle_breathe");
}

// Starting another motion drops the callback of the one it replaces. Only the newer motion
// reports, so code that waits for a walk-out must not count on its callback in every case.
TEST(EdgePeekWalkOut, AWalkReplacedByAnotherMotionReportsNothing) {
    PeekHarness h;
    h.load();
    h.place(rect(rightPeekX, 300, 164, 164));
    int finished = 0;
    Access::walkOutFromEdgePeek(*h.controller, EdgePeekSession{.side = right, .anchorY = 300}, [&] { ++finished; });
    h.base.advanceBy(0.3);
    ASSERT_TRUE(h.controller->isWindowMotionActive());
    int replaced = 0;
    ASSERT_TRUE(Access::startWindowMotion(*h.controller, h.frame(), rect(600, 300, 164, 164), 2,
                                          WindowMotionAnimation::locomotion,
                                          WindowFramePersistenceSource::persistentIfAllowed, 12, [&] { ++replaced; }));
    // Long enough for both motions, so a late callback from the replaced walk would show up here.
    h.base.advanceBy(5);
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(h.frame(), rect(600, 300, 164, 164));
}

// MARK: - Drag-hold peek

TEST(EdgeDragHold, EdgeTestLooksLeftFirst) {
    // The distance is measured from the nearer side of the window: at x 1204 the right side is at
    // 1368, which is 72 from 1440. A window close to both edges counts as left only, so a hold has
    // one side to belong to.
    struct Row {
        const char* name;
        Rect window;
        std::optional<PetLocomotionDirection> edge;
    };
    // 72 points from an edge count as at it.
    const std::vector<Row> rows{
        {"72 points from the left", rect(72, 300, 164, 164), left},
        {"73 points from the left", rect(73, 300, 164, 164), std::nullopt},
        {"past the left edge", rect(-500, 300, 164, 164), left},
        {"72 points from the right", rect(1204, 300, 164, 164), right},
        {"73 points from the right", rect(1203, 300, 164, 164), std::nullopt},
        {"near both edges", rect(60, 300, 1320, 164), left},
        {"wider than the screen", rect(-80, 300, 1600, 164), left},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeekHarness h;
        h.place(row.window);
        EXPECT_EQ(Access::isStillAtEdge(*h.controller, left), row.edge == left);
        EXPECT_EQ(Access::isStillAtEdge(*h.controller, right), row.edge == right);
    }
}

// Takes the hold all the way through with real pointer events. The peek itself ends the drag,
// while the button is still down, so the release that follows must not be handled as a drop.
TEST(EdgeDragHold, HoldingADragAtAnEdgeEndsTheDragInAPeek) {
    PeekHarness h;
    h.load();
    int dragsEnded = 0;
    h.controller->onUserDragEnded = [&] {
        ++dragsEnded;
        return false;
    };
    h.place(rect(600, 300, 164, 164));
    h.samples.set({0.5});  // 510 s of 420...600
    h.grab();
    ASSERT_TRUE(h.controller->isUserDraggingWindow());
    h.dragTo(40, 300);
    EXPECT_EQ(h.frame(), rect(40, 300, 164, 164));
    EXPECT_EQ(Access::dragHoldSide(*h.controller), left);
    // Kept so that the checks below can see the count go up exactly once, when the peek takes
    // over, and not again on release.
    const auto generation = Access::userDragGeneration(*h.controller);

    // The hold takes 1.5 s, so 1.45 s is still too early and the 0.1 s step crosses it.
    h.base.advanceBy(1.45);
    EXPECT_FALSE(h.controller->edgePeekSession());
    EXPECT_TRUE(h.controller->isUserDraggingWindow());
    h.base.advanceBy(0.1);
    const auto session = h.controller->edgePeekSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->mode, EdgePeekMode::dragHold);
    EXPECT_EQ(session->side, left);
    EXPECT_EQ(session->anchorY, 300);
    EXPECT_EQ(session->duration, 510);
    EXPECT_FALSE(h.controller->isUserDraggingWindow());
    EXPECT_EQ(Access::userDragGeneration(*h.controller), generation + 1);
    EXPECT_FALSE(Access::dragHoldSide(*h.controller));
    // Snapped into place at once, and kept.
    EXPECT_FALSE(Access::isAppKitFrameAnimationActive(*h.controller));
    expectFrameNear(h.frame(), rect(leftPeekX, 300, 164, 164));
    EXPECT_EQ(h.controller->lastPersistentWindowFrame(), h.frame());
    EXPECT_EQ(h.visible(), "edge_peek_left");
    // The pointer is over the pet and no longer holds it.
    EXPECT_EQ(h.base.desktop->current(), (Cursor{SystemCursor::pointingHand, nullptr}));

    // Letting go afterwards is no drop.
    h.base.desktop->releasePrimary(h.base.desktop->location());
    h.base.advanceBy(1);
    // The handler must not run for a drag that ended in a peek, and no recovery from a drop may be
    // pending. Either could move the pet away from the edge.
    EXPECT_EQ(dragsEnded, 0);
    EXPECT_EQ(Access::userDragGeneration(*h.controller), generation + 1);
    EXPECT_FALSE(Access::pendingDropRecoveryGeneration(*h.controller));
    EXPECT_TRUE(h.controller->edgePeekSession());
    expectFrameNear(h.frame(), rect(leftPeekX, 300, 164, 164));
    EXPECT_EQ(h.visible(), "edge_peek_left");
}

TEST(EdgeDragHold, TheWaitStartsAgainAtANewEdgeOrAfterLeaving) {
    struct Step {
        double x;
        double wait;  // after the move
    };
    struct Row {
        const char* name;
        std::vector<Step> before;  // then held at `heldX`
        double heldX;
        double remaining;  // seconds after the last move until the peek
        PetLocomotionDirection side;
    };
    const std::vector<Row> rows{
        {"along the same edge", {{40, 1.0}}, 10, 0.5, left},
        {"to the other edge", {{40, 1.0}}, 1236, 1.5, right},
        {"away and back", {{40, 1.0}, {600, 0.2}}, 40, 1.5, left},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeekHarness h;
        h.load();
        h.place(rect(600, 300, 164, 164));
        h.grab();
        for (const Step& step : row.before) {
            // The first move reaches the left edge in each row, so each one starts with a wait
            // already running.
            h.dragTo(step.x, 300);
            h.base.advanceBy(step.wait);
        }
        h.dragTo(row.heldX, 300);
        h.base.advanceBy(row.remaining - 0.05);
        EXPECT_FALSE(h.controller->edgePeekSession());
        EXPECT_TRUE(h.controller->isUserDraggingWindow());
        h.base.advanceBy(0.1);
        ASSERT_TRUE(h.controller->edgePeekSession());
        EXPECT_EQ(h.controller->edgePeekSession()->side, row.side);
    }
}

// One pass holds the drag at the edge under do-not-disturb, the other holds it at x 500 without
// it. In both, no side is noted, and even 5 s of holding leaves the drag as it was.
TEST(EdgeDragHold, NoWaitStartsUnderDoNotDisturbOrAwayFromTheEdges) {
    for (const bool doNotDisturb : {true, false}) {
        SCOPED_TRACE(doNotDisturb);
        PeekHarness h;
        h.load();
        h.controller->setDoNotDisturbEnabled(doNotDisturb);
        h.place(rect(600, 300, 164, 164));
        h.grab();
        h.dragTo(doNotDisturb ? 40 : 500, 300);
        EXPECT_FALSE(Access::dragHoldSide(*h.controller));
        h.base.advanceBy(5);
        EXPECT_FALSE(h.controller->edgePeekSession());
        EXPECT_TRUE(h.controller->isUserDraggingWindow());
    }
}

// While a peek from a held drag lasts, outside changes to the window's frame are undone. This
// matters because the button can still be down after the peek starts, and each pointer move would
// otherwise pull the pet off the edge.
TEST(EdgeDragHold, ThePeekIsPinnedToItsFrame) {
    PeekHarness h;
    h.load();
    h.holdAtLeftEdge();
    ASSERT_TRUE(h.controller->edgePeekSession());
    const Rect peek = h.frame();

    // The window server still carries the window while the button is down.
    h.dragTo(300, 300);
    expectFrameNear(h.frame(), peek);
    EXPECT_EQ(h.controller->lastPersistentWindowFrame(), peek);

    // Half a point off is close enough and kept as it is.
    const Rect nudged = rect(peek.origin.x + 0.5, peek.origin.y - 0.5, 164, 164);
    h.controller->window().setFrame(nudged);
    EXPECT_EQ(h.frame(), nudged);
    EXPECT_EQ(h.controller->lastPersistentWindowFrame(), nudged);

    // Five points is beyond the tolerance, so the window goes back to the peek position and not to
    // the nudged frame accepted just before.
    h.controller->window().setFrame(rect(peek.origin.x + 5, peek.origin.y, 164, 164));
    expectFrameNear(h.frame(), peek);
    EXPECT_EQ(h.controller->lastPersistentWindowFrame(), h.frame());
    EXPECT_TRUE(h.controller->edgePeekSession());
}

// A new drag may move the pet a little without losing the peek: x 10 is still within 72 points of
// the left edge and is put back. At x 400 the session is dropped silently and the window stays
// where the drag has put it.
TEST(EdgeDragHold, DraggingOffTheEdgeDropsThePeekWithoutAReport) {
    struct Row {
        const char* name;
        double x;
        bool keeps;
    };
    for (const Row row : {Row{"still at its edge", 10, true}, Row{"off the edge", 400, false}}) {
        SCOPED_TRACE(row.name);
        PeekHarness h;
        h.load();
        h.holdAtLeftEdge();
        // Ends the first press so that the drag flag set below stands for a new drag and not for
        // what is left of the old one.
        h.base.desktop->releasePrimary(h.base.desktop->location());
        ASSERT_TRUE(h.controller->edgePeekSession());
        const Rect peek = h.frame();

        Access::setUserDraggingWindow(*h.controller, true);
        h.controller->window().setFrame(rect(row.x, 300, 164, 164));
        EXPECT_EQ(h.controller->edgePeekSession().has_value(), row.keeps);
        if (row.keeps) {
            expectFrameNear(h.frame(), peek);
        } else {
            EXPECT_EQ(h.frame(), rect(row.x, 300, 164, 164));
        }
        EXPECT_TRUE(h.ended.empty());
        if (!row.keeps) {
            // Nothing is left to end it later either.
            h.base.advanceBy(700);
            EXPECT_TRUE(h.ended.empty());
        }
    }
}

// Calls the start directly, without waiting for the hold. The first three rows fail before the
// drag is touched; the last two have already ended it when the peek itself is refused, so false
// does not tell the caller whether the drag goes on.
TEST(EdgeDragHold, ForcedStartRefusals) {
    struct Row {
        const char* name;
        std::vector<std::string> actions;
        double x;
        std::function<void(PetWindowController&)> arrange;
        bool dragEnds;
    };
    const auto dragging = [](PetWindowController& c) { Access::setUserDraggingWindow(c, true); };
    const std::vector<Row> rows{
        {"no drag", allActions, 40, [](PetWindowController&) {}, false},
        {"do not disturb", allActions, 40,
         [&](PetWindowController& c) {
             dragging(c);
             c.setDoNotDisturbEnabled(true);
         },
         false},
        {"not at the edge", allActions, 400, dragging, false},
        // The pet is let go at the edge either way.
        {"no peek action", {"idle_breathe"}, 40, dragging, true},
        {"already peeking", allActions, 40,
         [&](PetWindowController& c) {
             dragging(c);
             Access::setEdgePeekSession(c, EdgePeekSession{.mode = EdgePeekMode::manual});
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeekHarness h;
        h.load(row.actions);
        h.place(rect(row.x, 300, 164, 164));
        row.arrange(*h.controller);
        // Read after the arrangement, because the first row never drags and must not be expected
        // to start doing so.
        const bool wasDragging = h.controller->isUserDraggingWindow();
        EXPECT_FALSE(Access::startDragHoldEdgePeekNow(*h.controller, left));
        EXPECT_EQ(h.controller->isUserDraggingWindow(), wasDragging && !row.dragEnds);
        EXPECT_EQ(h.frame(), rect(row.x, 300, 164, 164));
        const auto session = h.controller->edgePeekSession();
        // In the last row a manual session is still open, so the check rules out only a session of
        // the hold kind and not sessions in general.
        EXPECT_FALSE(session && session->mode == EdgePeekMode::dragHold);
    }
}
