/*
 * Drives the app's handling of the mouse pointer against two pets on an in-memory desktop, from
 * the choice of pet through director rules and pointer-close events to toy-wand play. A fixture
 * starts the delegate with a scripted runtime per pet, so a test moves the pointer, advances the
 * harness clock and reads back recorded events, visible actions and settings. Some tests let the
 * behavior loop run; others stop it and call single ticks with a chosen speed. Settings have to be
 * applied before the loop is stopped, since applying them starts it again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>

#include "app/AppTesting.hpp"
#include "app/DirectorAppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/PetMovementTesting.hpp"
#include "petwindow/PetToyWandCursor.hpp"

namespace plovtern {
namespace {

using namespace testing;

// Loop tests hold each pointer position for this long, so a jump of d points per step is a speed
// of 12 * d points a second. Time bounds allow slack in multiples of it.
constexpr double tickSeconds = 1.0 / 12;

// Rules that answer the pointer: each pointer entrypoint plays an action of its own, so what the rules made of
// the pointer shows as the entrypoint whose sequence played.
nlohmann::json pointerRules(nlohmann::json entrypoints) {
    // All entrypoints end up on the one sequence, so a test tells them apart by the entrypointId
    // in the recorded request and not by the action on screen. The parameter is a copy, so the
    // caller's json stays as it was.
    for (auto& entrypoint : entrypoints) entrypoint["sequenceId"] = "react";
    return {{"schemaVersion", "director-rules.v1"},
            {"entrypoints", std::move(entrypoints)},
            {"sequences",
             {{{"sequenceId", "react"}, {"steps", {{{"type", "playAction"}, {"actionId", "pack_react"}}}}}}}};
}

// Writes the pointer type into its own copy of the trigger, so callers pass only the conditions.
// Where several entrypoints match, the tests count on the higher priority number answering: a
// dwell of 400 ms fits both the 150 and the 350 entrypoint, and 350 has priority 3 against 2.
nlohmann::json pointerEntrypoint(const std::string& id, int priority, nlohmann::json trigger) {
    trigger["type"] = "pointer";
    return {{"entrypointId", id}, {"trigger", std::move(trigger)}, {"priority", priority}};
}

// Every pointer the director sees answers with "pointer-any".
nlohmann::json anyPointerRules() { return pointerRules({pointerEntrypoint("pointer-any", 1, {{"interaction", "proximity"}})}); }

// Both parameters are taken by value because a coroutine keeps its own copies across suspensions,
// while references could outlive what they refer to. A slot that is already gone yields false;
// otherwise the locked pointer keeps it alive until the playback call has answered.
async::Task<bool> playOn(std::weak_ptr<PetRuntimeSlot> weakSlot, ActionVersionInstallResult result) {
    const auto slot = weakSlot.lock();
    co_return slot && slot->controller().playInstalledActionVersion(result, false, true);
}

Point centre(const Rect& rect) { return {rect.midX(), rect.midY()}; }

// Both built-in pets on the in-memory desktop, each with a scripted behavior runtime, apart on one line:
// Quarne on the left, Vomel on the right. Random draws answer `*sample`; the pets never stroll.
class PointerPlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The device state and the roaming override have to be in place before the context is
        // built, because the delegate reads its settings from there while it launches.
        h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
        h.deviceState->setBehaviorOverride("desktopRoaming", JSONValue(false));
        auto context = h.context();
        // The lambda shares ownership of the number instead of copying it, so a test that writes
        // to *sample later changes the next draw of a delegate that is already running.
        context.randomSample = [sample = sample] { return *sample; };
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        h.advanceBy(2);
        // Vomel comes first in the active order, which is what breaks ties between pets at equal
        // distance.
        ASSERT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{vomel, quarne}));
        for (const auto& petId : {vomel, quarne}) {
            // The runtime goes into the map first, because startScriptedRuntime looks it up with
            // at(), which throws on a missing pet.
            runtimes[petId] = std::make_shared<ScriptedRuntime>(h.slots.window.main);
            startScriptedRuntime(petId);
        }
        // Whatever the behavior core chose at start gives way to the idle loop, the pets' home.
        for (const auto& petId : {vomel, quarne}) {
            ASSERT_TRUE(controller(petId).playInstalledActionVersion(installed(petId, "idle_breathe"), true, true));
        }
        // Gives the idle loop time to reach the screen before its action id is checked.
        h.advanceBy(1);
        ASSERT_EQ(shows(vomel), "idle_breathe");
        ASSERT_EQ(shows(quarne), "idle_breathe");
        // The recording panel comes in only after start-up, so tests that expect an absolute count
        // of setting changes don't have to subtract what launching caused.
        DelegateAccess::useControlPanelForTesting(*delegate, panel);
        // Same height and 600 points between the origins, with Quarne on the left. Tests about
        // direction and distance build on this layout.
        place(vomel, {900, 300});
        place(quarne, {300, 300});
        h.settle();
    }
    void TearDown() override {
        // A set-up that failed before the delegate was made leaves the pointer null, and there is
        // nothing to quit then.
        if (delegate) h.quit(delegate);
    }

    // Connects a pet's slot to its scripted runtime. It also serves to bring a pet back after
    // stopPublicRuntime, reusing the same runtime object, so its answers and recorded events carry
    // over.
    void startScriptedRuntime(const std::string& petId) {
        RuntimeHostCallbacks callbacks;
        // Only a weak pointer goes into the callback: the callbacks are handed to the slot itself,
        // and a strong one could keep the slot alive through its own scheduler.
        callbacks.onActionVersionInstalled =
            [weakSlot = std::weak_ptr<PetRuntimeSlot>(DelegateAccess::petSlots(*delegate).byPetId().at(petId))](
                ActionVersionInstallResult result) { return playOn(weakSlot, std::move(result)); };
        callbacks.onRuntimeChanged = [] { return nothing(); };
        callbacks.onError = [](std::exception_ptr) { return nothing(); };
        slot(petId).startRuntimeScheduler(runtimes.at(petId), nanoseconds(3600), 0, std::move(callbacks));
        h.settle();
    }

    // Looks the pet up on each call and throws once it has been removed, so a test that removes a
    // pet has to hold its slot pointer beforehand.
    PetRuntimeSlot& slot(const std::string& petId) { return *DelegateAccess::petSlots(*delegate).byPetId().at(petId); }
    PetInteraction& interaction() { return DelegateAccess::petInteraction(*delegate); }
    PetWindowController& controller(const std::string& petId) { return slot(petId).controller(); }
    ScriptedRuntime& runtime(const std::string& petId) { return *runtimes.at(petId); }
    // The rectangle that pointer distances are measured from: the window frame reduced by the
    // insets of the visible content. It is computed from the current frame on each call, so a
    // value saved earlier doesn't follow a pet that has moved.
    Rect body(const std::string& petId) {
        auto& c = controller(petId);
        return PetWindowController::toyWandInteractionFrame(c.window().frame(), c.stageView().visibleContentInsets());
    }
    void place(const std::string& petId, Point origin) {
        auto& window = controller(petId).window();
        window.setFrame(Rect{origin, window.frame().size});
    }
    std::optional<std::string> shows(const std::string& petId) {
        return controller(petId).framePlayer().visibleActionId();
    }
    // An installed action of the pet, played as a loop so that it stays on screen until something replaces it.
    ActionVersionInstallResult installed(const std::string& petId, const std::string& actionId) {
        // An action id that isn't installed throws here, so a misspelled name stops the test
        // instead of leaving the scripted runtime without an answer.
        const auto& action = slot(petId).installedRuntimeIndex()->actions.at(actionId);
        ActionVersionInstallResult result;
        result.petId = petId;
        result.actionId = action.actionId;
        result.actionVersionId = action.actionVersionId;
        result.actionVersionDirectory = action.actionVersionDirectory;
        result.manifestURL = action.actionVersionDirectory / "manifest.json";
        result.playbackLoopType = "loop";
        return result;
    }
    // A pack with these rules on the pet and a runner that reaches them only through pointer play.
    std::shared_ptr<DirectorPlayRecord> watchDirector(const std::string& petId,
                                                      nlohmann::json rules = anyPointerRules(),
                                                      std::function<void()> onPrepare = {}) {
        AppDirectorPack pack;
        pack.actions = {{"pack_react", "wave"}};
        pack.rules = std::move(rules);
        // Overlay mode keeps the pet eligible for the pointer. In exclusive mode the pointer would
        // go to the other pet and the rules wouldn't see it.
        pack.runtimeMode = "directorOverlay";
        // The counter gives each pack a directory of its own, packs/1, packs/2 and so on, so a
        // test that loads several for the same pet doesn't write one over another.
        slot(petId).setDirectorInstalledRuntime(pack.load(h.home / "packs" / std::to_string(++packs), slot(petId)));
        return startDirectorRunner(h, slot(petId), {}, std::move(onPrepare));
    }
    // Returns the entrypoint of the latest request, or nothing if the director hasn't been asked
    // to play yet. Comparing the optional with a plain id therefore fails cleanly on an empty
    // record.
    static std::optional<std::string> lastEntrypoint(const DirectorPlayRecord& record) {
        if (record.requests.empty()) return std::nullopt;
        return record.requests.back().entrypointId;
    }
    int packs = 0;
    // Applies the mode the way a settings change does, which also starts the behavior loop. Tests
    // that want single ticks call this first and stopLoop afterwards; the other order would leave
    // the loop running beside them.
    void setToyWandMode(bool enabled) {
        auto settings = DelegateAccess::nativeBehaviorSettings(*delegate).settings();
        settings.toyWandMode = enabled;
        DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
        h.settle();
    }
    // Only places the pointer on the in-memory desktop. Nothing reacts until the loop or a direct
    // tick samples it.
    void movePointer(Point location) { h.slots.window.desktop->movePointer(location); }

    // For a precise tick: the loop stops (until settings are applied again) and the test calls the tick itself.
    void stopLoop() {
        DelegateAccess::nativeBehaviorLoop(*delegate).stop();
        h.settle();
    }
    // Runs one update at the current harness time. The speed is whatever the caller passes, not
    // derived from the distance moved, so a resting pointer can be given a speed and a jump can
    // count as slow.
    void tick(Point mouse, double speed) {
        movePointer(mouse);
        auto done =
            async::spawn(*h.slots.window.main, interaction().updatePointerInteractions(mouse, speed, h.slots.now()));
        h.settle();
        // The update has to finish without any time passing, so a tick that waited for a slow
        // answer would fail here. In a helper, ASSERT returns only from the helper, and the test
        // itself goes on.
        ASSERT_TRUE(done.isDone());
    }

    // Declared first and so destroyed last: the delegate, the runtimes and the panel that work
    // with the harness go before it does.
    AppHarness h;
    // At the default of 0.5 a pounce draws a follow-up swat, because draws below 0.7 do. Tests
    // that care about the outcome set their own value.
    std::shared_ptr<double> sample = std::make_shared<double>(0.5);
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::map<std::string, std::shared_ptr<ScriptedRuntime>> runtimes;
    std::shared_ptr<MacAppDelegate> delegate;
};

// ---- Which pet gets the pointer ----

TEST_F(PointerPlayTest, ThePointerGoesToTheNearestPetThatMayPlay) {
    // The pointer sits in the middle of Quarne, so Quarne wins whenever it may play. A case that
    // expects Vomel thus proves that Quarne was passed over, although it is nearer.
    const Point onQuarne = centre(body(quarne));
    struct Case {
        const char* what;
        std::function<void()> apply, undo;
        std::string expected;
    };
    auto& q = slot(quarne);
    // Each case puts Quarne into a single state and then takes it back, so the states don't add
    // up. The grace period is open at its end: held until now + 0.01 the pet is left out, held
    // until exactly now it plays.
    const std::vector<Case> cases{
        {"an idle pet", [] {}, [] {}, quarne},
        {"a pet whose director plays along",
         [&] { q.setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorOverlay); },
         [&] { q.setDirectorRuntimeModeForTesting(std::nullopt); }, quarne},
        {"a pet whose director runs alone",
         [&] { q.setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive); },
         [&] { q.setDirectorRuntimeModeForTesting(std::nullopt); }, vomel},
        {"a pet in a director sequence", [&] { q.setDirectorRuntimeSequenceActive(true); },
         [&] { q.setDirectorRuntimeSequenceActive(false); }, vomel},
        {"a pet that just appeared",
         [&] { interaction().pointerPlayTarget().holdPetUntil(quarne, h.slots.now() + 0.01); },
         [&] { interaction().pointerPlayTarget().holdPetUntil(quarne, 0); }, vomel},
        {"a pet whose grace ends now", [&] { interaction().pointerPlayTarget().holdPetUntil(quarne, h.slots.now()); },
         [&] { interaction().pointerPlayTarget().holdPetUntil(quarne, 0); }, quarne},
        {"a pet without a window", [&] { q.controller().stageView().attachToPanel(nullptr); },
         [&] { q.controller().stageView().attachToPanel(&q.controller().window()); }, vomel},
        {"a pet without a runtime", [&] { (void)q.stopPublicRuntime(); }, [&] { startScriptedRuntime(quarne); }, vomel},
        {"a pet awaiting its drop recovery",
         [&] { PetWindowControllerTestAccess::setPendingDropRecoveryGeneration(q.controller(), 1); },
         [&] { PetWindowControllerTestAccess::setPendingDropRecoveryGeneration(q.controller(), std::nullopt); }, vomel},
        {"a dragged pet", [&] { PetWindowControllerTestAccess::setUserDraggingWindow(q.controller(), true); },
         [&] { PetWindowControllerTestAccess::setUserDraggingWindow(q.controller(), false); }, vomel},
    };
    for (const auto& c : cases) {
        c.apply();
        h.settle();
        const auto chosen = interaction().nearestPointerInteractionSlot(onQuarne, h.slots.now());
        // An EXPECT and not an ASSERT, so that undo still runs after a mismatch and the next case
        // starts from a normal pet.
        EXPECT_EQ(chosen ? chosen->petId() : "none", c.expected) << c.what;
        c.undo();
    }
    // Both pets are ruled out now, each for a different reason, and the choice has to be null
    // instead of the least unsuitable pet.
    q.setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
    slot(vomel).setDirectorRuntimeSequenceActive(true);
    EXPECT_EQ(interaction().nearestPointerInteractionSlot(onQuarne, h.slots.now()), nullptr);
}

TEST_F(PointerPlayTest, PetsAtEqualDistanceGoByActiveOrder) {
    // Puts Quarne on the same origin as Vomel so that the two bodies overlap.
    place(quarne, {900, 300});
    const Rect a = body(vomel), b = body(quarne);
    // The middle of the overlap of both bodies. A point inside a body is at distance 0 from it, so
    // the two pets tie exactly even if their sizes differ.
    const Point insideBoth{(std::max(a.minX(), b.minX()) + std::min(a.maxX(), b.maxX())) / 2,
                           (std::max(a.minY(), b.minY()) + std::min(a.maxY(), b.maxY())) / 2};
    ASSERT_TRUE(a.contains(insideBoth) && b.contains(insideBoth));
    for (const auto& order : {std::vector<std::string>{vomel, quarne}, std::vector<std::string>{quarne, vomel}}) {
        DelegateAccess::petSlots(*delegate).replaceActiveOrder(order);
        // With a pet still tracked, the hysteresis would keep the pointer there and hide the
        // effect of the order.
        interaction().pointerPlayTarget().forget();
        const auto chosen = interaction().nearestPointerInteractionSlot(insideBoth, h.slots.now());
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->petId(), order.front());
    }
}

TEST_F(PointerPlayTest, TheCurrentPetKeepsThePointerUnlessAnotherIsMoreThanTheHysteresisNearer) {
    const Rect left = body(quarne), right = body(vomel);
    // Halfway through the heights the two bodies share, so the pointer is level with both and the
    // distances are purely horizontal.
    const double y = (std::max(left.minY(), right.minY()) + std::min(left.maxY(), right.maxY())) / 2;
    ASSERT_TRUE(y > left.minY() && y < left.maxY() && y > right.minY() && y < right.maxY());
    struct Case {
        std::optional<std::string> current;
        double vomelNearerBy;
        std::string expected;
    };
    // The cases lie half a point to either side of 24. The current pet holds on when the other is
    // 23.5 nearer and loses at 24.5, in both directions; a negative number means that Quarne is
    // the nearer one. Without a current pet, a lead of 1 point is enough.
    const std::vector<Case> cases{
        {quarne, 23.5, quarne}, {quarne, 24.5, vomel}, {std::nullopt, 1, vomel},
        {vomel, -23.5, vomel},  {vomel, -24.5, quarne},
    };
    // For a pointer at x the distances are x - left.maxX and right.minX - x, and their difference
    // is 2x - left.maxX - right.minX. With edges at 400 and 900 and a lead of 24.5, x is 662.25,
    // which gives 262.25 to Quarne and 237.75 to Vomel.
    for (const auto& c : cases) {
        // Distance to Quarne minus distance to Vomel is exactly `vomelNearerBy`.
        const Point pointer{(c.vomelNearerBy + left.maxX() + right.minX()) / 2, y};
        auto& target = interaction().pointerPlayTarget();
        // The current pet is tracked as of now, so it counts as a fresh target and not as one from
        // an old sample.
        c.current ? target.track(*c.current, h.slots.now()) : target.forget();
        const auto chosen = interaction().nearestPointerInteractionSlot(pointer, h.slots.now());
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->petId(), c.expected) << c.current.value_or("none") << " " << c.vomelNearerBy;
    }
}

TEST_F(PointerPlayTest, TheLoopGivesThePointerToOnePetAtATime) {
    const auto toVomel = watchDirector(vomel);
    const auto toQuarne = watchDirector(quarne);
    movePointer(centre(body(quarne)));
    h.advanceBy(0.5);
    EXPECT_EQ(interaction().pointerPlayTarget().petId(), quarne);
    // Half a second holds six steps of tickSeconds; asking for five leaves room for where the loop
    // stood when the pointer moved.
    EXPECT_GE(toQuarne->requests.size(), 5u);
    EXPECT_TRUE(toVomel->requests.empty());

    // Quarne's count is frozen here, so a single further request after the pointer moved to Vomel
    // shows up below.
    const auto quarneSaw = toQuarne->requests.size();
    movePointer(centre(body(vomel)));
    h.advanceBy(0.5);
    EXPECT_EQ(interaction().pointerPlayTarget().petId(), vomel);
    EXPECT_EQ(toQuarne->requests.size(), quarneSaw) << "Quarne still gets the pointer";
    EXPECT_GE(toVomel->requests.size(), 5u);
}

TEST_F(PointerPlayTest, ClickThroughDoNotDisturbOrNoPetForgetTheTarget) {
    stopLoop();
    const auto director = watchDirector(vomel);
    const Point onVomel = centre(body(vomel));
    struct Case {
        const char* what;
        std::function<void(bool)> set;
    };
    // The settings are changed without applying them, because applying would start the stopped
    // loop again and add samples of its own.
    const std::vector<Case> cases{
        {"click-through",
         [&](bool on) {
             DelegateAccess::nativeBehaviorSettings(*delegate).changeWithoutApplying(
                 [&](auto& s) { s.clickThrough = on; });
         }},
        {"do not disturb",
         [&](bool on) {
             DelegateAccess::nativeBehaviorSettings(*delegate).changeWithoutApplying(
                 [&](auto& s) { s.doNotDisturb = on; });
         }},
        {"no pet may play",
         [&](bool on) {
             for (const auto& petId : {vomel, quarne}) slot(petId).setDirectorRuntimeSequenceActive(on);
         }},
    };
    for (const auto& c : cases) {
        // Each case begins from a tracked Vomel, so an empty target afterwards comes from the case
        // and isn't left over from the one before.
        tick(onVomel, 0);
        ASSERT_EQ(interaction().pointerPlayTarget().petId(), vomel);
        const auto seen = director->requests.size();
        c.set(true);
        // Shorter than the 0.25 s gap that restarts the tracking, so a lost target can't be blamed
        // on the time between the two ticks.
        h.advanceBy(0.1);
        tick(onVomel, 0);
        EXPECT_FALSE(interaction().pointerPlayTarget().petId()) << c.what;
        EXPECT_FALSE(interaction().pointerPlayTarget().lastSampleAt()) << c.what;
        EXPECT_EQ(director->requests.size(), seen) << c.what;
        c.set(false);
    }
}

TEST_F(PointerPlayTest, AGapBetweenSamplesOrAnotherPetRestartsTheZoneTiming) {
    stopLoop();
    // The dwell shows as the longest dwell entrypoint it reached.
    const auto director = watchDirector(
        vomel, pointerRules({pointerEntrypoint("pointer-any", 1, {{"interaction", "proximity"}}),
                             pointerEntrypoint("dwell-150", 2, {{"interaction", "dwell"}, {"minDwellMs", 150}}),
                             pointerEntrypoint("dwell-350", 3, {{"interaction", "dwell"}, {"minDwellMs", 350}})}));
    const Point onVomel = centre(body(vomel));
    // Lets time pass, samples the resting pointer once and tells which entrypoint answered. In
    // turn the dwell is 0, 200 and 400 ms; the step of 0.3 s then breaks the tracking and brings
    // it back to 0, where an unbroken dwell of 700 ms would have answered with dwell-350.
    const auto dwellAfter = [&](double seconds) {
        h.advanceBy(seconds);
        tick(onVomel, 0);
        return lastEntrypoint(*director);
    };
    EXPECT_EQ(dwellAfter(0), "pointer-any");
    EXPECT_EQ(dwellAfter(0.2), "dwell-150");
    EXPECT_EQ(dwellAfter(0.2), "dwell-350");
    EXPECT_EQ(dwellAfter(0.3), "pointer-any") << "the tracking went on over a gap above 0.25 s";
    EXPECT_EQ(dwellAfter(0.2), "dwell-150");
    // One sample on Quarne at the same moment. The way back takes only 0.0625 s, well below the
    // gap limit, so the restart has to come from the change of pet; otherwise the dwell would be
    // 262.5 ms and dwell-150 would answer.
    tick(centre(body(quarne)), 0);
    EXPECT_EQ(interaction().pointerPlayTarget().petId(), quarne);
    EXPECT_EQ(dwellAfter(0.0625), "pointer-any") << "another pet came in between";
}

// ---- Pointer-close ----

TEST_F(PointerPlayTest, APointerCloseNeedsTheCloseZoneDwellCalmAndTheAttemptInterval) {
    // A made-up time, far enough from 0 that a last attempt at 0 lies 100 s back and doesn't hold
    // anything up.
    const double now = 100;
    // Distance 72, speed 1150 and dwell 0.55 s are each the last value that still passes, so every
    // case has to change only what it is about.
    const PetToyWandPointerContext limits{PetToyWandPointerZone::close, PetLocomotionDirection::left, 72, 1150, 0.55};
    auto& s = slot(vomel);
    struct Case {
        const char* what;
        std::function<void(PetToyWandPointerContext&, PetNativeBehaviorSettings&)> change;
        double lastAttemptAt;
        bool expected;
    };
    using Pointer = PetToyWandPointerContext;
    using Settings = PetNativeBehaviorSettings;
    // The limits are inclusive and the refused values lie just beyond them. The required dwell
    // depends on the activity level: 0.55 s by default, 0.8 s for quiet and 0.45 s for lively. The
    // attempt times use 0.3125 and 0.375, which binary floating point holds exactly, to either
    // side of the 0.35 s interval.
    const std::vector<Case> cases{
        {"every value at its limit", [](Pointer&, Settings&) {}, 0, true},
        {"the near zone", [](Pointer& p, Settings&) { p.zone = PetToyWandPointerZone::near; }, 0, false},
        {"mouse reaction off", [](Pointer&, Settings& s) { s.mouseReaction = false; }, 0, false},
        {"farther than 72 points", [](Pointer& p, Settings&) { p.distance = 72.5; }, 0, false},
        {"a shorter dwell", [](Pointer& p, Settings&) { p.dwellDuration = 0.54; }, 0, false},
        {"a faster pointer", [](Pointer& p, Settings&) { p.speed = 1150.5; }, 0, false},
        {"a quiet pet waits longer",
         [](Pointer&, Settings& s) { s.activityLevel = DesktopActivityLevel::quiet; }, 0, false},
        {"a quiet pet after 0.8 s",
         [](Pointer& p, Settings& s) {
             s.activityLevel = DesktopActivityLevel::quiet;
             p.dwellDuration = 0.8;
         },
         0, true},
        {"a lively pet after 0.45 s",
         [](Pointer& p, Settings& s) {
             s.activityLevel = DesktopActivityLevel::lively;
             p.dwellDuration = 0.45;
         },
         0, true},
        {"an attempt 0.3125 s ago", [](Pointer&, Settings&) {}, now - 0.3125, false},
        {"an attempt 0.375 s ago", [](Pointer&, Settings&) {}, now - 0.375, true},
    };
    // Saved before the first case and adopted again after each one, so a changed activity level or
    // mouse reaction doesn't reach the next case.
    const auto defaults = DelegateAccess::nativeBehaviorSettings(*delegate).settings();
    for (const auto& c : cases) {
        auto pointer = limits;
        // Inside the lambda, s is the settings object and hides the slot of the same name outside.
        DelegateAccess::nativeBehaviorSettings(*delegate).changeWithoutApplying([&](auto& s) { c.change(pointer, s); });
        // The stamp stays on the slot, so each case writes its own instead of inheriting the last
        // one.
        s.recordPointerCloseAttempt(c.lastAttemptAt);
        EXPECT_EQ(interaction().shouldAttemptPointerClose(pointer, s, now), c.expected) << c.what;
        (void)DelegateAccess::nativeBehaviorSettings(*delegate).state().adopt(defaults);
    }
}

TEST_F(PointerPlayTest, ALingeringPointerGetsPointerCloseEventsAtTheAttemptInterval) {
    runtime(vomel).answers[RuntimeEventKind::pointerClose] = {installed(vomel, "curious")};
    const Rect b = body(vomel);
    // Ten points left of the middle is still inside the body. That gives a distance of 0 together
    // with a clear direction, left, and both are checked in the payload below.
    movePointer({b.midX() - 10, b.midY()});
    const double arrived = h.slots.now();
    h.advanceBy(2);
    const auto closes = runtime(vomel).of(RuntimeEventKind::pointerClose);
    // The first event may take 0.55 s plus two ticks, about 0.72 s. An interval of 0.35 s needs
    // five ticks, as four make only 0.333 s, so later events come about 0.42 s apart and at least
    // three fit into the 2 s.
    ASSERT_GE(closes.size(), 3u);
    const auto& first = closes.front();
    EXPECT_GE(*first.payload.at("dwellDuration").number(), 0.55);
    EXPECT_LE(first.at - arrived, 0.55 + 2 * tickSeconds);
    EXPECT_EQ(first.payload.at("direction"), JSONValue("left"));
    EXPECT_EQ(*first.payload.at("distance").number(), 0);
    for (std::size_t i = 1; i < closes.size(); ++i) EXPECT_GE(closes[i].at - closes[i - 1].at, 0.35);
    EXPECT_EQ(shows(vomel), "curious");
    EXPECT_TRUE(runtime(quarne).of(RuntimeEventKind::pointerClose).empty());
}

TEST_F(PointerPlayTest, APointerCloseAttemptIsStampedEvenWhileTheRunnerIsBusy) {
    stopLoop();
    // The click's answer stays outstanding far longer than this test runs, so the runner is busy
    // during all the ticks below.
    runtime(vomel).delays[RuntimeEventKind::clickHead] = 30;
    auto tap = async::spawn(*h.slots.window.main, slot(vomel).runtimeUserInteractionRunner()->handleClickHead());
    h.settle();
    ASSERT_EQ(runtime(vomel).of(RuntimeEventKind::clickHead).size(), 1u);
    const Point onVomel = centre(body(vomel));
    // The ticks build up the dwell in steps of 0.2 s, below the gap that would restart it. It
    // stands at 0, 0.2 and 0.4 s here and reaches 0.6 s at the tick after the loop, the first one
    // past 0.55 s.
    for (int i = 0; i < 3; ++i) {
        tick(onVomel, 0);
        h.advanceBy(0.2);
    }
    tick(onVomel, 0);
    // The attempt is stamped although no event reached the runtime, so a busy runner is tried
    // again at the attempt interval and not on every tick.
    EXPECT_EQ(slot(vomel).lastPointerCloseAttemptAt(), h.slots.now());
    EXPECT_TRUE(runtime(vomel).of(RuntimeEventKind::pointerClose).empty());
}

// ---- The director pack ----

TEST_F(PointerPlayTest, ADirectorThatHandledThePointerEndsTheTick) {
    stopLoop();
    const Point onVomel = centre(body(vomel));
    // A valid pack in which nothing reacts to a pointer, so the director is asked and skips.
    const auto manualOnly = pointerRules({{{"entrypointId", "manual"}, {"trigger", {{"type", "manual"}, {"triggerId", "t"}}}, {"priority", 1}}});
    struct Case {
        const char* what;
        std::optional<nlohmann::json> rules;  // none: no pack, no runner
        bool holdsLock;                        // another sequence runs: the run is blocked
        bool fails;
        bool closeSent;
    };
    // Skipping, having no runner and failing all let the tick go on to pointer-close. Completing
    // ends it, and so does being blocked by another sequence, even though nothing new played then.
    const std::vector<Case> cases{
        {"skipped", manualOnly, false, false, true},
        {"completed", anyPointerRules(), false, false, false},
        {"blocked", anyPointerRules(), true, false, false},
        {"no director runner", std::nullopt, false, false, true},
        {"a failing rule", anyPointerRules(), false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the pack of the previous case, so the case without rules really runs without
        // one.
        slot(vomel).setDirectorInstalledRuntime(nullptr);
        // The callback captures its own copy of the flag, so it doesn't depend on the loop
        // variable.
        const bool fails = c.fails;
        if (c.rules) {
            watchDirector(vomel, *c.rules, [fails] {
                if (fails) throw DesktopBridgeFailure("director_rule_failed", "The rule failed");
            });
        }
        const auto& lockState = slot(vomel).directorRuntimeState();
        std::optional<std::string> heldRun;
        if (c.holdsLock) {
            // Another run takes the sequence lock. Its id is kept because finishSequence needs it
            // to release exactly this run.
            heldRun = lockState->beginSequence("held", "held", std::chrono::steady_clock::now()).sequence.runId;
        }
        h.advanceBy(1);  // a new tracking
        // Builds up a dwell of 0, 0.2 and 0.4 s, so the tick after the loop, at 0.6 s, is the
        // first that may send a pointer-close.
        for (int i = 0; i < 3; ++i) {
            tick(onVomel, 0);
            h.advanceBy(0.2);
        }
        // Counted just before the deciding tick, so the difference is what that one tick sent.
        const auto before = runtime(vomel).of(RuntimeEventKind::pointerClose).size();
        tick(onVomel, 0);
        EXPECT_EQ(runtime(vomel).of(RuntimeEventKind::pointerClose).size() - before, c.closeSent ? 1u : 0u);
        // A lock left in place would block the director in the next case too.
        if (heldRun) lockState->finishSequence(*heldRun);
    }
    // The failing rule doesn't stop the tick, but it does leave a line in the log that names the
    // pet.
    EXPECT_TRUE(h.log.contains("Plovtern director rule runtime failed for pet_official_vomel"));
}

TEST_F(PointerPlayTest, TheDirectorSeesThePointerInItsOwnTerms) {
    // Each entrypoint matches only what its case should make of the pointer.
    const auto director = watchDirector(
        vomel, pointerRules({pointerEntrypoint("tease-near", 9,
                                               {{"interaction", "catTease"}, {"zone", "near"}, {"minDistancePx", 10},
                                                {"maxDistancePx", 10}}),
                             pointerEntrypoint("dwell-63", 8,
                                               {{"interaction", "dwell"}, {"zone", "near"}, {"minDwellMs", 63}}),
                             pointerEntrypoint("still-mid", 7,
                                               {{"interaction", "proximity"}, {"zone", "mid"}, {"maxDistancePx", 0}}),
                             pointerEntrypoint("unmoved-far", 6,
                                               {{"interaction", "motion"}, {"zone", "far"}, {"maxDistancePx", 0},
                                                {"minSpeedPxPerSec", 0}})}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        PetToyWandPointerContext pointer;
        bool toyWand;
        std::string entrypoint;
    };
    // The pet's close, near and far zones reach the director as near, mid and far. A dwell of
    // 0.0625 s is 62.5 ms and has to round up to meet the 63 of dwell-63. The first two cases
    // differ only in the toy-wand flag, which is what makes a pointer a catTease. Distances of NaN
    // and -3 still meet a maximum of 0, and an infinite speed doesn't stop the last rule from
    // matching.
    const std::vector<Case> cases{
        {{PetToyWandPointerZone::close, PetLocomotionDirection::left, 10, 300, 0.0625}, true, "tease-near"},
        {{PetToyWandPointerZone::close, PetLocomotionDirection::left, 10, 300, 0.0625}, false, "dwell-63"},
        {{PetToyWandPointerZone::near, PetLocomotionDirection::right, nan, -5, 0}, false, "still-mid"},
        {{PetToyWandPointerZone::far, PetLocomotionDirection::left, -3, infinity, -0.5}, false, "unmoved-far"},
    };
    for (const auto& c : cases) {
        // Calls the director step directly with a hand-made context, because real pointer movement
        // wouldn't produce values such as NaN or a negative dwell.
        auto handled = async::spawn(*h.slots.window.main,
                                    interaction().performDirectorPointerInteraction(
                                        DelegateAccess::petSlots(*delegate).byPetId().at(vomel), c.pointer, c.toyWand));
        h.settle();
        ASSERT_TRUE(handled.isDone());
        EXPECT_TRUE(handled.result());
        EXPECT_EQ(lastEntrypoint(*director), c.entrypoint) << c.pointer.distance << " " << c.pointer.dwellDuration;
    }
}

// ---- Toy-wand mode ----

TEST_F(PointerPlayTest, ATeasingPointerSwitchesToyWandModeOnForEveryPetNotInDoNotDisturb) {
    // Set before the mode changes, so the switch has to leave this pet's cursor alone while it
    // turns on the other's.
    controller(quarne).setDoNotDisturbEnabled(true);
    const Rect b = body(vomel);
    // Up and down above the pet, inside its near zone, 90 points each tick.
    for (int i = 0; i < 48 && !DelegateAccess::nativeBehaviorSettings(*delegate).settings().toyWandMode; ++i) {
        movePointer({b.midX(), b.maxY() + (i % 2 ? 170 : 80)});
        h.advanceBy(tickSeconds);
    }
    ASSERT_TRUE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().toyWandMode);
    EXPECT_TRUE(interaction().toyWandSession().state().isActive);
    EXPECT_TRUE(controller(vomel).stageView().isToyWandCursorEnabled());
    EXPECT_FALSE(controller(quarne).stageView().isToyWandCursorEnabled());
    EXPECT_EQ(h.slots.window.desktop->current(), PetToyWandCursor::cachedCursor());
    // Lets pending work finish before the stored override and the panel's events are read.
    h.settle();
    EXPECT_EQ(h.deviceState->snapshot().behaviorOverrides.at("toyWandMode"), JSONValue(true));
    EXPECT_EQ(panel->count("settings.changed", "toy_wand_auto"), 1);
}

TEST_F(PointerPlayTest, ToyWandModeEndsSixSecondsAfterTheFirstIdleTick) {
    // A copy of the body from the start, so the pointer positions of all the cases refer to the
    // same rectangle.
    const Rect b = body(vomel);
    struct Case {
        const char* what;
        std::function<Point(int)> pointerAtTick;
        bool ends;
    };
    // Either a distance beyond the play radius or too little speed makes a sample idle. Steps of
    // 30 points are 360 a second and steps of 0.5 are 6 a second, under the limit of 8. The waving
    // at 300 points above differs from the one at 400 only in height, and it alone keeps the mode
    // on.
    const std::vector<Case> cases{
        {"resting on the pet", [&](int) { return centre(b); }, true},
        // Waved above the pet, where Quarne is farther away.
        {"waved beyond the play radius", [&](int i) { return Point{b.midX() + (i % 2) * 30, b.maxY() + 400}; }, true},
        {"waved slower than 8 points a second",
         [&](int i) { return Point{b.midX() + (i % 2) * 0.5, b.maxY() + 100}; }, true},
        {"waved within the play radius", [&](int i) { return Point{b.midX() + (i % 2) * 30, b.maxY() + 300}; },
         false},
    };
    for (const auto& c : cases) {
        setToyWandMode(true);
        std::optional<double> idleSince, endedAt;
        // At most 96 steps, or 8 s, which is enough for the six idle seconds and the slack checked
        // below.
        for (int i = 0; i < 12 * 8 && !endedAt; ++i) {
            movePointer(c.pointerAtTick(i));
            h.advanceBy(tickSeconds);
            // Read while the mode is still on, because ending the session clears the value. Only
            // the first one is kept, as the six seconds count from there.
            if (!idleSince) idleSince = interaction().toyWandSession().state().inactiveSince;
            if (!DelegateAccess::nativeBehaviorSettings(*delegate).settings().toyWandMode) endedAt = h.slots.now();
        }
        if (!c.ends) {
            EXPECT_FALSE(endedAt) << c.what;
            EXPECT_FALSE(idleSince) << c.what;
            continue;
        }
        ASSERT_TRUE(idleSince && endedAt) << c.what;
        EXPECT_GE(*endedAt - *idleSince, 6) << c.what;
        EXPECT_LE(*endedAt - *idleSince, 6 + 3 * tickSeconds) << c.what;
        EXPECT_EQ(interaction().toyWandSession().state(), (PetToyWandActiveSession{false, std::nullopt})) << c.what;
        EXPECT_FALSE(controller(vomel).stageView().isToyWandCursorEnabled()) << c.what;
        EXPECT_FALSE(controller(quarne).stageView().isToyWandCursorEnabled()) << c.what;
        h.settle();
        EXPECT_EQ(h.deviceState->snapshot().behaviorOverrides.at("toyWandMode"), JSONValue(false)) << c.what;
    }
    // One for each of the three cases that ended by themselves. Switching the mode on through
    // setToyWandMode isn't reported under this reason.
    EXPECT_EQ(panel->count("settings.changed", "toy_wand_auto"), 3);
}

TEST_F(PointerPlayTest, ABusyWindowClearsTheIdleClock) {
    // Busy windows keep the pointer here, so that the idle clock sees one.
    auto policy = DelegateAccess::desktopPolicyProvider(*delegate);
    // Under the default rule a pet with a busy window loses the pointer, and then no sample of it
    // would reach the idle clock at all.
    policy.policy.multiPetArbitration.pointerInteraction.excludesActiveWindowMotion = false;
    DelegateAccess::useDesktopPolicyForTesting(*delegate, std::move(policy));
    setToyWandMode(true);
    stopLoop();
    const Point onVomel = centre(body(vomel));
    tick(onVomel, 0);
    const double firstIdle = h.slots.now();
    EXPECT_EQ(interaction().toyWandSession().state().inactiveSince, firstIdle);
    h.advanceBy(3);
    tick(onVomel, 0);
    // Three seconds later the clock still shows the first idle tick. If each idle tick moved it
    // forward, the mode would never run out.
    EXPECT_EQ(interaction().toyWandSession().state().inactiveSince, firstIdle);

    // Waiting for a drop recovery counts as a busy window, just as a running motion does, and
    // needs no real movement here.
    PetWindowControllerTestAccess::setPendingDropRecoveryGeneration(controller(vomel), 1);
    h.advanceBy(1);
    tick(onVomel, 0);
    EXPECT_EQ(interaction().toyWandSession().state().inactiveSince, std::nullopt);
    PetWindowControllerTestAccess::setPendingDropRecoveryGeneration(controller(vomel), std::nullopt);
    h.advanceBy(1);
    tick(onVomel, 0);
    const double idleAgain = h.slots.now();
    EXPECT_EQ(interaction().toyWandSession().state().inactiveSince, idleAgain);
    // By now 10.5 s have passed since the first idle tick but only 5.5 since the new one, so the
    // mode is still on only if the busy tick really cleared the clock. Another 0.6 s makes 6.1,
    // which ends it.
    h.advanceBy(5.5);
    tick(onVomel, 0);
    EXPECT_TRUE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().toyWandMode)
        << "the idle clock ran from before the busy tick";
    h.advanceBy(0.6);
    tick(onVomel, 0);
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().toyWandMode);
}

TEST_F(PointerPlayTest, AModeChangeToTheCurrentModeChangesNothing) {
    setToyWandMode(true);
    // The pointer left the pets alone at 5.
    interaction().toyWandSession().modeChanged(true);
    // An idle sample at time 5 starts the idle clock but doesn't end the session. This gives the
    // session a value that a needless restart would wipe out.
    ASSERT_FALSE(interaction().toyWandSession().sampleEndsSession(false, 5, 6));
    // Neither no change nor entering a mode that is already on may touch the session: the idle
    // clock still reads 5 below, and nothing is stored or reported.
    interaction().applyToyWandModeChange(std::nullopt);
    interaction().applyToyWandModeChange(PetToyWandModeChange::enter);
    h.settle();
    EXPECT_EQ(interaction().toyWandSession().state(), (PetToyWandActiveSession{true, 5.0}));
    EXPECT_FALSE(h.deviceState->snapshot().behaviorOverrides.contains("toyWandMode"));
    EXPECT_EQ(panel->count("settings.changed", "toy_wand_auto"), 0);

    // A real change, for contrast: it resets the session, switches the setting off and stores the
    // override.
    interaction().applyToyWandModeChange(PetToyWandModeChange::exit);
    h.settle();
    EXPECT_EQ(interaction().toyWandSession().state(), (PetToyWandActiveSession{false, std::nullopt}));
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().toyWandMode);
    EXPECT_EQ(h.deviceState->snapshot().behaviorOverrides.at("toyWandMode"), JSONValue(false));
}

// ---- Swats and pounces ----

TEST_F(PointerPlayTest, OnlyASwatThatPlaysStartsTheSwatCooldown) {
    setToyWandMode(true);
    const Rect b = body(vomel);
    // The two rounds run one after the other on the same pet. A cooldown left from the first may
    // delay the first swat of the second, which is why only the gap between the two swats of a
    // round is measured.
    for (const bool plays : {true, false}) {
        auto& swats = runtime(vomel).answers[RuntimeEventKind::pointerSwat];
        swats.clear();
        if (plays) swats = {installed(vomel, "toy_swat_left"), installed(vomel, "toy_swat_right")};
        const auto before = runtime(vomel).of(RuntimeEventKind::pointerSwat).size();
        // Waved inside the pet's body.
        for (int i = 0; i < 36; ++i) {
            // Jumps of 20 points per step, 240 a second, while the pointer stays inside the body.
            // The 36 steps last 3 s, long enough for two swats even with the cooldown of a second
            // between them.
            movePointer({b.midX() + (i % 2 ? 10 : -10), b.midY()});
            h.advanceBy(tickSeconds);
        }
        const auto all = runtime(vomel).of(RuntimeEventKind::pointerSwat);
        // Keeps only the events of this round; the record goes on growing across both.
        const std::vector<ScriptedRuntime::Event> swatted(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_GE(swatted.size(), 2u) << plays;
        const double gap = swatted[1].at - swatted[0].at;
        if (plays) {
            EXPECT_GE(gap, 1.0);
            EXPECT_EQ(shows(vomel), "toy_swat_right");
        } else {
            EXPECT_LT(gap, 0.5) << "a swat that did not play restarted the cooldown";
        }
    }
}

TEST_F(PointerPlayTest, APounceLeapsTowardThePointerAndEndsWithASwatOrThroughTheRuntime) {
    setToyWandMode(true);
    stopLoop();
    struct Case {
        const char* what;
        double sample;
        bool swatPlays;
        bool swats;
    };
    // A draw below 0.7 asks for a swat, so 0.7 itself is the first value without one. In the last
    // case the swat is asked for but the runtime has no action for it, and the pounce has to end
    // as if none had been drawn.
    const std::vector<Case> cases{
        {"no follow-up swat drawn", 0.7, true, false},
        {"a follow-up swat that plays", 0.69, true, true},
        {"a follow-up swat with nothing to play", 0.0, false, false},
    };
    for (const auto& c : cases) {
        // The previous case's leap moved the pet, so each case puts it back at the start.
        place(vomel, {900, 300});
        h.advanceBy(3);  // past the pounce cooldown, a new tracking
        auto& script = runtime(vomel);
        script.answers[RuntimeEventKind::pointerToyWand] = {installed(vomel, "toy_pounce_left")};
        script.answers[RuntimeEventKind::pointerSwat].clear();
        if (c.swatPlays) script.answers[RuntimeEventKind::pointerSwat] = {installed(vomel, "toy_swat_left")};
        *sample = c.sample;
        const auto pounces = script.of(RuntimeEventKind::pointerToyWand).size();
        const auto swats = script.of(RuntimeEventKind::pointerSwat).size();
        const auto movements = script.of(RuntimeEventKind::movementFinished).size();
        const int changed = panel->runtimeChanged();
        const Rect startFrame = controller(vomel).window().frame();
        // 120 points left of the body and level with its middle, so the leap goes to the left and
        // the pointer is outside the body at first.
        const Point pointer{body(vomel).minX() - 120, body(vomel).midY()};

        tick(pointer, 500);
        ASSERT_EQ(script.of(RuntimeEventKind::pointerToyWand).size(), pounces + 1) << c.what;
        EXPECT_EQ(shows(vomel), "toy_pounce_left") << c.what;
        EXPECT_TRUE(controller(vomel).isWindowMotionActive()) << c.what;
        // Long enough for the leap to land and for its ending, swat or not, to be played.
        h.advanceBy(1);

        EXPECT_LT(controller(vomel).window().frame().origin.x, startFrame.origin.x - 24) << c.what;
        EXPECT_FALSE(controller(vomel).isWindowMotionActive()) << c.what;
        EXPECT_EQ(panel->runtimeChanged() - changed, 1) << c.what;
        const auto swatted = script.of(RuntimeEventKind::pointerSwat);
        // The swat event goes out whenever one is drawn, including the case in which nothing
        // plays.
        EXPECT_EQ(swatted.size() - swats, c.sample < 0.7 ? 1u : 0u) << c.what;
        // The runtime hears of a finished movement only if no swat took over. With a swat on
        // screen, that event would call for a return to idle over it.
        EXPECT_EQ(script.of(RuntimeEventKind::movementFinished).size() - movements, c.swats ? 0u : 1u) << c.what;
        EXPECT_EQ(shows(vomel), c.swats ? "toy_swat_left" : "idle_breathe") << c.what;
        if (c.sample < 0.7) {
            // The follow-up swat measures the pointer from where the pet landed, not where it leapt from.
            EXPECT_LT(*swatted.back().payload.at("distance").number(), 120 - 24) << c.what;
        }
    }
}

TEST_F(PointerPlayTest, APounceThatPlaysButCannotStartItsMotionStampsNothingAndNeverCompletes) {
    setToyWandMode(true);
    stopLoop();
    // The context claims a pointer 120 points away in both cases. The mouse position is passed
    // separately, and it is this position that leaves nothing to leap to in the first case.
    const PetToyWandPointerContext pointer{PetToyWandPointerZone::near, PetLocomotionDirection::left, 120, 500, 0};
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool pointerInsideTheBody;
    };
    auto shortLeaps = DelegateAccess::desktopPolicyProvider(*delegate);
    // The policy is a copy, given to Vomel's controller alone by the second case, and the
    // provider's own policy is put back afterwards. With this minimum, the leap toward a pointer
    // 120 points away leaves the window where it was.
    shortLeaps.policy.motion.windowMotion.toyPounceMinimumDistancePx = 10000;
    const std::vector<Case> cases{
        {"the pointer within reach", [] {}, true},
        {"a leap carried out at once", [&] { controller(vomel).applyDesktopPolicy(shortLeaps); }, false},
    };
    for (const auto& c : cases) {
        c.prepare();
        auto& script = runtime(vomel);
        script.answers[RuntimeEventKind::pointerToyWand] = {installed(vomel, "toy_pounce_left")};
        const int changed = panel->runtimeChanged();
        const Rect startFrame = controller(vomel).window().frame();
        const Point mouse = c.pointerInsideTheBody ? centre(body(vomel))
                                                   : Point{body(vomel).minX() - 120, body(vomel).midY()};
        // Asks for the pounce directly instead of through a tick, so the play happens even where
        // the evaluation might not have picked it.
        auto play = async::spawn(
            *h.slots.window.main,
            interaction().performToyWandPlay(PetToyWandPlayKind::pounce, vomel, pointer, mouse, 500, h.slots.now()));
        h.settle();
        ASSERT_TRUE(play.isDone());
        EXPECT_EQ(shows(vomel), "toy_pounce_left") << c.what;
        h.advanceBy(1);
        EXPECT_EQ(controller(vomel).window().frame(), startFrame) << c.what;
        EXPECT_TRUE(script.of(RuntimeEventKind::movementFinished).empty()) << c.what;
        EXPECT_EQ(panel->runtimeChanged(), changed) << c.what;

        // No cooldown started: the next evaluation may pounce again.
        controller(vomel).applyDesktopPolicy(DelegateAccess::desktopPolicyProvider(*delegate));
        // Counted after the direct play, so the increase below comes from the next tick alone.
        // That tick comes only a second later, inside the time a pounce cooldown would take.
        const auto pounces = script.of(RuntimeEventKind::pointerToyWand).size();
        tick({body(vomel).minX() - 120, body(vomel).midY()}, 500);
        EXPECT_EQ(script.of(RuntimeEventKind::pointerToyWand).size(), pounces + 1) << c.what;
        h.advanceBy(3);
    }
}

TEST_F(PointerPlayTest, APetRemovedDuringItsPounceStillReportsARuntimeChangeAndGetsNoReturnLoop) {
    setToyWandMode(true);
    stopLoop();
    *sample = 0;  // a follow-up swat, which the runtime takes its time with
    // The reference stays good after the pet is removed, because the fixture's map owns the
    // runtime too.
    auto& script = runtime(vomel);
    script.answers[RuntimeEventKind::pointerToyWand] = {installed(vomel, "toy_pounce_left")};
    script.answers[RuntimeEventKind::pointerSwat] = {installed(vomel, "toy_swat_left")};
    // The answer to the swat takes 5 s, which leaves time to remove the pet while its pounce is
    // still waiting for it.
    script.delays[RuntimeEventKind::pointerSwat] = 5;
    const auto held =
        DelegateAccess::petSlots(*delegate).byPetId().at(vomel);  // keeps the removed pet's window to look at
    tick({body(vomel).minX() - 120, body(vomel).midY()}, 500);
    // Moves on in steps of 0.02 s, for 2 s at most, and stops once the pet has landed and the swat
    // has been requested but not yet answered.
    for (int i = 0; i < 100 && script.of(RuntimeEventKind::pointerSwat).empty(); ++i) h.advanceBy(0.02);
    ASSERT_EQ(script.of(RuntimeEventKind::pointerSwat).size(), 1u);

    const int changed = panel->runtimeChanged();
    // Takes Vomel out of the stored active pets; the refresh below then drops its slot while the
    // swat is still pending.
    h.deviceState->setActivePetIds({quarne});
    refreshDesktopState(*delegate);
    h.settle();
    ASSERT_FALSE(DelegateAccess::petSlots(*delegate).byPetId().contains(vomel));
    // Past the 5 s delay, so the late answer arrives for a pet that is no longer there.
    h.advanceBy(6);
    // The pounce reports its runtime change exactly once even though the pet is gone, so the panel
    // isn't left with an old state.
    EXPECT_EQ(panel->runtimeChanged() - changed, 1);
    EXPECT_TRUE(script.of(RuntimeEventKind::movementFinished).empty());
    // The window held by the test shows whether the late ending still started the idle loop on the
    // removed pet.
    EXPECT_NE(held->controller().framePlayer().visibleActionId(), "idle_breathe");
}

}  // namespace
}  // namespace plovtern
