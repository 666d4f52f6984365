/*
 * Checks how the adapter turns capability requests into actions on a real pet window or on a
 * screen effect host, and what result comes back. A request built by requestFor is spawned on the
 * caller's executor, the adapter works on the window on the main executor, and the result returns
 * to the caller. AdapterHarness ties both executors to one virtual clock: perform starts a request
 * and notes the time, then runTo moves the clock relative to that start. The table tests build a
 * fresh harness for each row, so a moved window, a drag flag or a released controller doesn't leak
 * into the next case.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "director_effects/DirectorPetWindowHostCapabilityAdapter.hpp"
#include "director_effects/ScreenEffectTesting.hpp"
#include "petwindow/DirectorTesting.hpp"

namespace plovtern {
namespace {

using Access = PetWindowControllerTestAccess;
using Payload = DirectorPackHostCapabilityPayload;
using Result = DirectorPackHostCapabilityResult;
using Status = DirectorPackHostCapabilityResultStatus;
using TargetScreen = DesktopWindowTargetScreen;
using testing::primitiveEffect;
using testing::rect;

// Position checks count from this origin: a move by (40, -20) ends at (440, 280), and a refused
// move leaves (400, 300).
const Rect petFrame = rect(400, 300, 160, 160);  // centre x 480, on the 1440 x 900 primary display

// Results are compared whole, so expecting this also demands that the adapter added neither a
// reason nor details.
Result accepted() { return {Status::accepted, std::nullopt, std::nullopt}; }
Result answer(Status status, const std::string& reason) { return {status, reason, std::nullopt}; }

// Moves the window 120 points to the right over one second.
DirectorMotionTimelines slideTimelines() {
    DirectorMotionTimelines timelines;
    timelines.schemaVersion = "director-motion.v1";
    // The offsets are relative to where the window starts. From x 400 the window stands at 460
    // halfway through and at 520 after 1000 ms.
    auto slide = testing::timeline(1000, {testing::track(DirectorMotionTarget::window, DirectorMotionProperty::x,
                                                         {{0, 0, std::nullopt}, {1000, 120, std::nullopt}})});
    // PlayTimeline names this id. Another name, such as "spin", has no match here and serves as
    // the missing timeline.
    slide.timelineId = "slide";
    timelines.timelines.push_back(slide);
    return timelines;
}

// The id is both the map key and a field of the effect. Keep the two equal: tests look the effect
// up by key and expect the same id in the answer's details.
DirectorScreenEffects sparkleEffects() {
    DirectorScreenEffects effects;
    auto sparkle = primitiveEffect(DirectorScreenEffectPrimitive::impactBurst);
    sparkle.effectId = "sparkle";
    effects.effectsById.emplace("sparkle", sparkle);
    return effects;
}

// Answers what it is told and keeps every request it saw.
class RecordingScreenEffectHost final : public DirectorScreenEffectHosting {
public:
    // The request is taken by value, so the coroutine owns it, and it is recorded before the
    // answer is given. Nothing in the body waits, so a played effect is answered without running
    // virtual time.
    async::Task<Result> playDirectorScreenEffect(DirectorScreenEffectPlaybackRequest request) override {
        requests.push_back(std::move(request));
        co_return answer;
    }
    // Inside the class this member hides the free function answer(). A test sets it before
    // performing a request.
    Result answer;
    std::vector<DirectorScreenEffectPlaybackRequest> requests;
};

DirectorPackHostCapabilityRequest requestFor(Payload payload) {
    DirectorPackHostCapabilityRequest request;
    request.entrypointId = "entry.test";
    request.sequenceId = "sequence.test";
    // The kind has to be read before the payload is moved away on the next line.
    request.capability = payload.kind();
    request.payload = std::move(payload);
    // The screen effect test expects this same number in the request the host receives.
    request.remainingSequenceDurationMs = 30000;
    return request;
}

// A real pet window on the headless desktop and virtual time. The adapter is called from a task on an
// executor of its own, as a rule run calls it off the main executor.
struct AdapterHarness {
    explicit AdapterHarness(std::optional<DirectorMotionTimelines> timelines = slideTimelines(),
                            std::optional<DirectorScreenEffects> effects = sparkleEffects(),
                            std::shared_ptr<DirectorScreenEffectHosting> effectHost = {}) {
        pet.place(petFrame);
        // The adapter gets the controller, but must not keep it alive: the release tests reset
        // pet.controller and expect the window to be gone.
        adapter = std::make_shared<DirectorPetWindowHostCapabilityAdapter>(
            pet.controller, std::move(timelines), std::move(effects), std::move(effectHost), pet.base.main);
    }

    // Starts a request and runs whatever is ready on both executors without advancing the clock.
    // An immediate answer is therefore already in the returned handle, while a timed one is still
    // pending.
    async::TaskHandle<Result> perform(Payload payload) {
        startedAt = pet.now();
        auto handle = async::spawn(*caller, adapter->performDirectorHostCapability(requestFor(std::move(payload))));
        settle();
        return handle;
    }
    // A task hopping between executors can make work for one while the other runs. The loop drains
    // main, then the caller, and stops once the caller had nothing to do, because then nothing new
    // can have gone back to main.
    void settle() {
        do {
            pet.base.settle();
        } while (caller->runUntilIdle() > 0);
    }
    // Runs virtual time to `seconds` after the last perform, in small steps.
    void runTo(double seconds) {
        // The end counts from the last perform and not from the current time, so successive calls
        // in one test pass rising totals, such as 0.75, 1.425 and 1.55.
        const double end = startedAt + seconds;
        // Settling after each small step lets resumed tasks set their next timer at about the
        // right time. The loop stops within one step of the end, and advanceTo then lands on it
        // exactly, free of summed rounding.
        while (pet.now() + 1.0 / 120 < end) {
            pet.base.main->advanceBy(1.0 / 120);
            settle();
        }
        pet.base.main->advanceTo(end);
        settle();
    }
    PetWindowController& controller() { return *pet.controller; }

    // Members are destroyed in reverse order, so the adapter and the caller's executor go before
    // the pet window and the main executor they work with.
    testing::DirectorHarness pet;
    // Work queued here waits until a test runs it, which lets a test step the caller and the main
    // executor separately.
    std::shared_ptr<async::ManualExecutor> caller = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<DirectorPetWindowHostCapabilityAdapter> adapter;
    double startedAt = 0;
};

// Timed rows are checked at half time, shortly before the end and just after it. Rows with
// answersAfter 0 must be answered by perform itself.
TEST(DirectorPetWindowHostCapabilityAdapter, WindowCapabilitiesRunOnThePetWindowAndMapItsAnswer) {
    using Check = std::function<void(AdapterHarness&)>;
    const Check nothing = [](AdapterHarness&) {};
    const auto originAt = [](double x, double y) -> Check {
        // The coordinates are captured by value because the check runs long after originAt has
        // returned.
        return [=](AdapterHarness& h) { EXPECT_EQ(h.pet.frame().origin, (Point{x, y})); };
    };
    struct Row {
        const char* name;
        Payload payload;
        Result expected;
        double answersAfter;  // virtual seconds; 0: at once
        // Skipped for rows that answer at once, which is why those pass `nothing`.
        Check whileRunning;   // at half the time
        Check afterwards;
        bool dragging = false;
        bool withTimelines = true;
    };
    const Payload::MoveTo toPoint{DirectorPackMoveTarget{DirectorPackMoveTarget::Point{100, 200}}, 500, std::nullopt};
    // The harness has one display here, so there is no other screen to cross to and the move is
    // refused.
    const Payload::MoveTo acrossScreens{DirectorPackMoveTarget{DirectorPackMoveTarget::CrossScreenEdge{}}, 500,
                                        std::nullopt};
    // Scale, rotation and opacity are holds: the full value already shows at half time, with or
    // without an easing, and the old value is back once the answer arrives. Moves differ, as they
    // are halfway at half time and keep their end position.
    const Check scaledTwice = [](AdapterHarness& h) {
        EXPECT_DOUBLE_EQ(h.controller().stageView().directorVisualScale(), 2);
    };
    const Check scaleRestored = [](AdapterHarness& h) {
        EXPECT_DOUBLE_EQ(h.controller().stageView().directorVisualScale(), 1);
    };
    const Row rows[] = {
        // 1500 ms reach the controller as 1.5 s: the move ends then and not before.
        {"move by, no easing", {Payload::MoveBy{40, -20, 1500, std::nullopt}}, accepted(), 1.5, originAt(420, 290),
         originAt(440, 280)},
        {"move by, spring easing", {Payload::MoveBy{40, -20, 1500, "spring"}}, accepted(), 1.5, nothing,
         originAt(440, 280)},
        // The easing text reaches the controller unchanged, which refuses a name it does not know.
        {"move by, unknown easing", {Payload::MoveBy{40, -20, 1500, "bounce"}}, answer(Status::rejected, "moveByCancelled"),
         0, nothing, originAt(400, 300)},
        {"move by while dragged", {Payload::MoveBy{40, -20, 1500, std::nullopt}},
         answer(Status::rejected, "moveByCancelled"), 0, nothing, originAt(400, 300), true},
        {"move to a point", {toPoint}, accepted(), 0.5, nothing, originAt(100, 200)},
        {"move across screens on one display", {acrossScreens}, answer(Status::rejected, "moveToCancelled"), 0,
         nothing, originAt(400, 300)},
        {"scale", {Payload::ScaleTo{2, 1000, std::nullopt}}, accepted(), 1, scaledTwice, scaleRestored},
        {"scale with an easing", {Payload::ScaleTo{2, 1000, "easeIn"}}, accepted(), 1, scaledTwice, scaleRestored},
        {"rotate", {Payload::RotateTo{90, 800, std::nullopt}}, accepted(), 0.8,
         [](AdapterHarness& h) { EXPECT_DOUBLE_EQ(h.controller().stageView().directorVisualRotationDegrees(), 90); },
         [](AdapterHarness& h) { EXPECT_DOUBLE_EQ(h.controller().stageView().directorVisualRotationDegrees(), 0); }},
        {"opacity", {Payload::SetOpacity{0.25, 600, "easeOut"}}, accepted(), 0.6,
         [](AdapterHarness& h) { EXPECT_DOUBLE_EQ(h.controller().window().alpha(), 0.25); },
         [](AdapterHarness& h) { EXPECT_DOUBLE_EQ(h.controller().window().alpha(), 1); }},
        {"timeline", {Payload::PlayTimeline{"slide"}}, accepted(), 1, originAt(460, 300), originAt(520, 300)},
        {"timeline while dragged", {Payload::PlayTimeline{"slide"}}, answer(Status::rejected, "playTimelineCancelled"),
         0, nothing, originAt(400, 300), true},
        {"timeline the pack lacks", {Payload::PlayTimeline{"spin"}}, answer(Status::rejected, "timelineMissing"), 0,
         nothing, originAt(400, 300)},
        {"timeline without a motion document", {Payload::PlayTimeline{"slide"}},
         answer(Status::rejected, "timelineMissing"), 0, nothing, originAt(400, 300), false, false},
        {"face across screens on one display", {Payload::FaceCrossScreenTarget{}},
         answer(Status::noOp, "targetScreenUnavailable"), 0,
         nothing, [](AdapterHarness& h) { EXPECT_EQ(h.controller().stageView().directorRenderMirrorOverride(), std::nullopt); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AdapterHarness h(row.withTimelines ? std::optional(slideTimelines()) : std::nullopt);
        // The drag has to be set before perform, since a refused move is answered right at the
        // start.
        Access::setUserDraggingWindow(h.controller(), row.dragging);
        auto handle = h.perform(row.payload);
        if (row.answersAfter > 0) {
            h.runTo(row.answersAfter / 2);
            row.whileRunning(h);
            // Brackets the end of the action. For 1.5 s the answer must still be missing at 1.425
            // s and be there at 1.55 s, so an early or a late answer both fail.
            h.runTo(row.answersAfter * 0.95);
            EXPECT_FALSE(handle.isDone());
            h.runTo(row.answersAfter + 0.05);
        }
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), row.expected);
        row.afterwards(h);
    }
}

TEST(DirectorPetWindowHostCapabilityAdapter, AReleasedWindowAnswersNoOpForEveryWindowCapability) {
    const Payload payloads[] = {
        {Payload::MoveBy{40, 0, 500, std::nullopt}},
        {Payload::MoveTo{DirectorPackMoveTarget{DirectorPackMoveTarget::Point{0, 0}}, 500, std::nullopt}},
        {Payload::ScaleTo{2, 500, std::nullopt}},
        {Payload::RotateTo{10, 500, std::nullopt}},
        {Payload::SetOpacity{0.5, 500, std::nullopt}},
        // The window is looked for before the timeline.
        {Payload::PlayTimeline{"spin"}},
        {Payload::FaceCrossScreenTarget{TargetScreen::next}},
        {Payload::FaceMouse{}},
    };
    for (const Payload& payload : payloads) {
        SCOPED_TRACE(toString(payload.kind()));
        AdapterHarness h;
        // Watching through a weak pointer proves that the harness held the last owner. If the
        // adapter or anything else kept the window alive, the answers below would test the wrong
        // case. After the reset, h.controller() must not be called, as it dereferences the empty
        // pointer.
        const std::weak_ptr<PetWindowController> window = h.pet.controller;
        h.pet.controller.reset();
        ASSERT_TRUE(window.expired());
        auto handle = h.perform(payload);
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), answer(Status::noOp, "petWindowUnavailable"));
    }
}

TEST(DirectorPetWindowHostCapabilityAdapter, FacingMirrorsThePetTowardThePointerOrTheTargetScreen) {
    struct Row {
        const char* name;
        Payload payload;
        double pointerX;
        Rect frame;
        Result expected;
        // Empty means that no mirror override is set at all, which is different from an override
        // of false.
        std::optional<bool> mirror;
    };
    // Lies on the second screen, which spans x 1440 to 3360, so the previous screen is to its
    // left.
    const Rect onSecond = rect(1700, 300, 160, 160);
    const Row rows[] = {
        {"pointer exactly at the centre", {Payload::FaceMouse{}}, 480, petFrame, accepted(), true},
        {"pointer right of the centre", {Payload::FaceMouse{}}, 1300, petFrame, accepted(), true},
        {"pointer just left of the centre", {Payload::FaceMouse{}}, 479.5, petFrame, accepted(), false},
        {"no screen named faces the next one", {Payload::FaceCrossScreenTarget{}}, 0, petFrame, accepted(), true},
        {"the previous screen from the second", {Payload::FaceCrossScreenTarget{TargetScreen::previous}}, 0, onSecond,
         accepted(), false},
        {"the leftmost screen from the leftmost", {Payload::FaceCrossScreenTarget{TargetScreen::leftmost}}, 0, petFrame,
         answer(Status::noOp, "targetScreenUnavailable"), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AdapterHarness h;
        // The screen is added before the pet is placed, because onSecond lies outside the primary
        // display.
        h.pet.base.desktop->addScreen(rect(1440, 0, 1920, 1080), rect(1440, 0, 1920, 1080));
        h.pet.place(row.frame);
        // The centre of petFrame is x 480. A pointer at 480 still counts as right and mirrors,
        // while 479.5 does not.
        h.pet.base.desktop->movePointer({row.pointerX, 350});
        auto handle = h.perform(row.payload);
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), row.expected);
        // The facing outlasts the answer, until the sequence's end restores it.
        EXPECT_EQ(h.controller().stageView().directorRenderMirrorOverride(), row.mirror);
    }
}

TEST(DirectorPetWindowHostCapabilityAdapter, TheWindowIsTouchedOnTheMainExecutorAndTheCallerGoesOnOnItsOwn) {
    AdapterHarness h;
    h.pet.base.desktop->movePointer({1000, 350});
    // Spawned by hand because perform would settle both executors and hide the order checked here.
    auto handle = async::spawn(*h.caller, h.adapter->performDirectorHostCapability(requestFor({Payload::FaceMouse{}})));
    h.caller->runUntilIdle();
    // The caller has run as far as it can, yet the window is unchanged: the change itself waits
    // for the main executor.
    EXPECT_EQ(h.controller().stageView().directorRenderMirrorOverride(), std::nullopt);
    h.pet.base.settle();
    EXPECT_EQ(h.controller().stageView().directorRenderMirrorOverride(), true);
    EXPECT_FALSE(handle.isDone());  // the answer comes back to the caller's executor
    h.caller->runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result(), accepted());
}

TEST(DirectorPetWindowHostCapabilityAdapter, ACancelledHoldIsARejectionNotAnError) {
    AdapterHarness h;
    auto handle = h.perform({Payload::ScaleTo{3, 2000, std::nullopt}});
    h.runTo(0.5);
    EXPECT_DOUBLE_EQ(h.controller().stageView().directorVisualScale(), 3);
    // Cancelled a quarter of the way through a 2 s hold. The settle that follows carries the
    // cancellation through both executors without advancing the clock, so the scale must return to
    // 1 now and not at 2 s.
    handle.cancel();
    h.settle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result(), answer(Status::rejected, "scaleToCancelled"));
    EXPECT_DOUBLE_EQ(h.controller().stageView().directorVisualScale(), 1);
}

TEST(DirectorPetWindowHostCapabilityAdapter, ScreenEffectsGoToTheHostWhichAnswersForThem) {
    const JSONValue details(JSONValue::Object{{"effectId", JSONValue("sparkle")}, {"durationMs", JSONValue(700.0)}});
    struct Row {
        const char* name;
        std::string effectId;
        bool withEffects;
        bool withHost;
        bool windowReleased;
        Result expected;
    };
    const Row rows[] = {
        {"the host's answer, details and all", "sparkle", true, true, false, {Status::accepted, std::nullopt, details}},
        {"the host answers with the window gone too", "sparkle", true, true, true, {Status::accepted, std::nullopt, details}},
        {"an effect the pack lacks", "smoke", true, true, false, answer(Status::rejected, "screenEffectMissing")},
        {"an unknown effect with the window gone", "smoke", true, true, true,
         answer(Status::rejected, "screenEffectMissing")},
        {"no effects document", "sparkle", false, true, false, answer(Status::rejected, "screenEffectMissing")},
        {"no host", "sparkle", true, false, false, answer(Status::noOp, "screenEffectHostUnavailable")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new host for each row keeps the count of recorded requests at zero until the adapter
        // calls it.
        auto host = std::make_shared<RecordingScreenEffectHost>();
        host->answer = {Status::accepted, std::nullopt, details};
        AdapterHarness h(slideTimelines(), row.withEffects ? std::optional(sparkleEffects()) : std::nullopt,
                         row.withHost ? host : nullptr);
        // Released after the adapter was built with it. An effect needs no window here: a known
        // one still reaches the host, and an unknown one still gets screenEffectMissing and not
        // petWindowUnavailable.
        if (row.windowReleased) h.pet.controller.reset();
        const DirectorScreenEffectTarget target{DirectorScreenEffectTarget::ScreenPoint{700, 450}};
        auto handle = h.perform({Payload::PlayScreenEffect{row.effectId, target, 700, true}});
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), row.expected);
        // A refusal has to come from the adapter itself, so the host must have seen nothing.
        if (row.expected.status != Status::accepted) {
            EXPECT_TRUE(host->requests.empty());
            continue;
        }
        ASSERT_EQ(host->requests.size(), 1u);
        DirectorScreenEffectPlaybackRequest expected;
        expected.entrypointId = "entry.test";
        expected.sequenceId = "sequence.test";
        // The host receives the whole effect looked up from the document, not just its id. The
        // other fields come from requestFor and from the payload.
        expected.effect = sparkleEffects().effectsById.at("sparkle");
        expected.target = target;
        expected.durationMs = 700;
        expected.waitForCompletion = true;
        expected.remainingSequenceDurationMs = 30000;
        EXPECT_EQ(host->requests.front(), expected);
    }
}

TEST(DirectorPetWindowHostCapabilityAdapter, TheApplicationsAdapterDrawsThroughThePetWindowScreenEffectHost) {
    AdapterHarness h;
    const auto overlay = DirectorScreenEffectOverlayController::make(h.pet.base.desktop->bundle(), h.pet.base.main);
    // Replaces the harness's adapter, so perform below goes through this one. The overlay shares
    // the harness's desktop and main executor, which keeps its drawing on the same virtual clock.
    h.adapter = DirectorPetWindowHostCapabilityAdapter::withPetWindowScreenEffectHost(
        h.pet.controller, slideTimelines(), sparkleEffects(), overlay, h.pet.base.main);
    ASSERT_NE(h.adapter->screenEffectHost(), nullptr);
    const DirectorScreenEffectTarget target{DirectorScreenEffectTarget::Pet{"center", 0, 0}};
    // The last argument is waitForCompletion. With false, the 500 ms effect is answered at once,
    // without runTo.
    auto handle = h.perform({Payload::PlayScreenEffect{"sparkle", target, 500, false}});
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result(),
              (Result{Status::accepted, std::nullopt,
                      JSONValue(JSONValue::Object{{"effectId", JSONValue("sparkle")}, {"durationMs", JSONValue(500.0)}})}));
    // Overlay windows are looked up by the screen's id as text. The clock has not moved since the
    // effect began, so its layers should still be on the panel.
    const auto* panel = overlay->existingOverlayWindow(std::to_string(*h.pet.base.primaryScreen));
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->rootLayer()->sublayers().empty());
}

}  // namespace
}  // namespace plovtern
