/*
 * Checks how a walk is chosen, asked for, carried out and ended. A rotation picks the next pet
 * free to walk; the walk must pass the settings and, if automatic, the gaps, and is then put to a
 * scripted runtime. Once accepted, or played locally for a menu walk, it moves the window, and its
 * end goes back to the runtime and the panel. The schedule keeps the rotation's cursor and the
 * last automatic movement of all pets, each slot its own; several tests change the pet between the
 * question and the answer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/MacAppDelegateTestAccess.hpp"
#include "app/AutomaticMovementTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;
using Access = PetWindowControllerTestAccess;
using Kind = RuntimeEventKind;

// The source decides what a walk waits for: an automatic one needs roaming switched on and both
// gaps passed, while a menu walk needs neither and records nothing in the gaps.
constexpr auto automatic = RuntimeLocomotionSource::automatic;
constexpr auto manual = RuntimeLocomotionSource::manual;

// A 164-point pet standing on the floor of the primary screen's visible frame (0, 25, 1440, 875). With every
// sample at 0.5 its automatic walk is a desktop walk to the right: 131.2 points at 41 points a second.
const Rect standing = rect(600, 25, 164, 164);
// 600 + 131.2, reached after 131.2 / 41 = 3.2 s.
const Rect walkedRight = rect(731.2, 25, 164, 164);
constexpr double desktopWalkSeconds = 3.2;
// Its system bar walk: onto the bar line (4 points up) and 574.6 points right at 41 points a second.
const Rect onSystemBar = rect(600, 29, 164, 164);
const Rect walkedAlongSystemBar = rect(1174.6, 29, 164, 164);
// About 14.01 s, so waits meant to outlast this walk have to be longer than that.
constexpr double systemBarWalkSeconds = 574.6 / 41;

// MARK: - Rotation

TEST(LocomotionRotation, PetsFreeToWalkTakeTurns) {
    AutomaticMovementHarness h;
    const std::vector<std::string> pets{"pet_a", "pet_b", "pet_c"};
    for (std::size_t i = 0; i < pets.size(); ++i) h.addPet(pets[i], rect(100 + 400.0 * static_cast<double>(i), 25, 164, 164));
    const auto slot = [&](const std::string& petId) { return h.pets.byPetId().at(petId); };
    const auto busyMotion = [&](const std::string& petId, bool busy) {
        Access::setWindowMotionActive(slot(petId)->controller(), busy);
    };

    // The steps run on one harness and build on each other: a pet made busy or given a director
    // stays so until a later step undoes it, so their order matters. The cursor alone is set anew
    // each time.
    struct Step {
        const char* what;
        std::function<void()> arrange;
        // An index into the pets that may take part, held to that list's range: with three pets 5
        // becomes 2, -3 becomes 0 and 9 becomes 2.
        std::int64_t cursor;
        std::optional<std::string> chosen;
        // One past the chosen pet, wrapping at the end of the list: with pet_b left out the list
        // is pet_a and pet_c, so cursor 1 picks pet_c and goes to 0. If all are busy the cursor is
        // held to the range but does not advance, and with an empty list it keeps its value, 7.
        std::int64_t nextCursor;
    };
    const Step steps[] = {
        {"the first busy: the next one", [&] { busyMotion("pet_a", true); }, 0, "pet_b", 2},
        {"then the last", [] {}, 2, "pet_c", 0},
        {"then the first again, now free", [&] { busyMotion("pet_a", false); }, 0, "pet_a", 1},
        {"all busy: none, the cursor held to the list",
         [&] {
             // Busy pets stay in the list and are merely passed over, which is why the cursor is
             // held to 2, the last of three.
             for (const auto& petId : pets) busyMotion(petId, true);
         },
         5, std::nullopt, 2},
        {"a negative cursor starts at the first",
         [&] {
             for (const auto& petId : pets) busyMotion(petId, false);
         },
         -3, "pet_a", 1},
        {"a cursor past the end starts at the last", [] {}, 9, "pet_c", 0},
        {"an exclusive director leaves the list: the cursor counts the others",
         [&] { slot("pet_b")->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive); }, 1, "pet_c",
         0},
        {"a director sequence leaves it too",
         [&] {
             // pet_b's director from the step before is cleared first, so the list is pet_b and
             // pet_c and index 0 means pet_b.
             slot("pet_b")->setDirectorRuntimeModeForTesting(std::nullopt);
             slot("pet_a")->setDirectorRuntimeSequenceActive(true);
         },
         0, "pet_b", 1},
        {"an overlay director stays",
         [&] {
             // The sequence has to end first, or it would keep the pet out of the list whatever
             // its director's mode.
             slot("pet_a")->setDirectorRuntimeSequenceActive(false);
             slot("pet_a")->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorOverlay);
         },
         0, "pet_a", 1},
        {"nobody eligible: none, the cursor kept",
         [&] {
             for (const auto& petId : pets)
                 slot(petId)->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
         },
         7, std::nullopt, 7},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.arrange();
        h.movement->schedule().setNextLocomotionTurnForTesting(step.cursor);
        const auto chosen = h.movement->nextAutomaticLocomotionSlot();
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->petId()) : std::nullopt, step.chosen);
        if (chosen) {
            // An equal id is not enough: it has to be the very slot registered for the pet.
            EXPECT_EQ(chosen, slot(*step.chosen));
        }
        EXPECT_EQ(h.schedule().nextLocomotionTurn(), step.nextCursor);
    }
}

// One of the four is enough to make a window busy. With pet_a passed over, pet_b at index 1 is
// chosen and the cursor wraps from 2 to 0.
TEST(LocomotionRotation, EveryKindOfWindowBusinessPassesAPetOver) {
    const std::vector<std::pair<const char*, std::function<void(PetWindowController&)>>> kinds{
        {"window motion", [](PetWindowController& c) { Access::setWindowMotionActive(c, true); }},
        {"a user drag", [](PetWindowController& c) { Access::setUserDraggingWindow(c, true); }},
        {"a pending drop recovery", [](PetWindowController& c) { Access::setPendingDropRecoveryGeneration(c, 3); }},
        {"an edge peek", [](PetWindowController& c) { Access::setEdgePeekSession(c, EdgePeekSession{}); }},
    };
    for (const auto& [what, makeBusy] : kinds) {
        SCOPED_TRACE(what);
        AutomaticMovementHarness h;
        const auto a = h.addPet("pet_a", rect(100, 25, 164, 164));
        const auto b = h.addPet("pet_b", rect(900, 25, 164, 164));
        makeBusy(a->controller());
        EXPECT_EQ(h.movement->nextAutomaticLocomotionSlot(), b);
        EXPECT_EQ(h.schedule().nextLocomotionTurn(), 0);
    }
}

// Passing busy pets over is a rule of the policy. With it off, the choice ignores the motion and
// the cursor moves from 0 to 1 as usual.
TEST(LocomotionRotation, WithoutTheBusyRuleThePetAtTheCursorIsChosenEvenWhileItMoves) {
    auto policy = DesktopPolicyProvider::fallback();
    policy.policy.multiPetArbitration.automaticLocomotion.blockedByActiveWindowMotion = false;
    AutomaticMovementHarness h(100, policy);
    const auto a = h.addPet("pet_a", rect(100, 25, 164, 164));
    h.addPet("pet_b", rect(900, 25, 164, 164));
    Access::setWindowMotionActive(a->controller(), true);
    EXPECT_EQ(h.movement->nextAutomaticLocomotionSlot(), a);
    EXPECT_EQ(h.schedule().nextLocomotionTurn(), 1);
}

// The application's native loop asks its component for each turn: this test runs through the delegate.
TEST(LocomotionRotation, TheNativeLoopGivesEachPetItsTurnToStroll) {
    // Evaluations come every 20 s, more than the 18-second gap, so each can start a walk: pet_a
    // near 120, pet_b near 140, pet_a near 160. A walk lasts 3.2 s, so the earlier walker stands
    // still by the time the next one is looked at.
    MovementHarness h;
    const auto a = h.addPet("pet_a", rect(100, 25, 164, 164));
    const auto b = h.addPet("pet_b", standing);
    for (int i = 0; i < 3; ++i) h.accept(Kind::locomotionStroll, "walk_right");
    DelegateAccess::nativeBehaviorLoop(*h.delegate).restart();  // evaluations every 20 s from now (100)

    // 119.9, just before the first evaluation: restarting the loop does not evaluate at once.
    h.advanceBy(19.9);
    EXPECT_TRUE(h.runtime->strolls().empty());
    // To 120.9: past the evaluation, but with the walk it started still under way.
    h.advanceBy(1);
    EXPECT_TRUE(a->controller().isWindowMotionActive());
    EXPECT_FALSE(b->controller().isWindowMotionActive());
    h.advanceBy(20);
    EXPECT_TRUE(b->controller().isWindowMotionActive());
    EXPECT_FALSE(a->controller().isWindowMotionActive());
    h.advanceBy(20);
    EXPECT_TRUE(a->controller().isWindowMotionActive());
    EXPECT_EQ(h.runtime->strolls().size(), 3u);
    EXPECT_NEAR(a->lastAutomaticLocomotionAt(), 160, 0.5);  // within a few ticks
    EXPECT_NEAR(b->lastAutomaticLocomotionAt(), 140, 0.5);
    // The loop would go on by itself, so it is cancelled before the harness goes.
    DelegateAccess::nativeBehaviorLoop(*h.delegate).task().cancel();
}

// MARK: - Walks

TEST(LocomotionWalk, SettingsDecideWhichWalksMayStart) {
    // Roaming governs automatic walks alone; do not disturb and click-through refuse menu walks as
    // well.
    struct Case {
        const char* what;
        std::function<void(PetNativeBehaviorSettings&)> set;
        RuntimeLocomotionSource source;
        bool walks;
    };
    const Case cases[] = {
        {"roaming on, automatic", [](auto&) {}, automatic, true},
        {"roaming off, automatic", [](auto& s) { s.desktopRoaming = false; }, automatic, false},
        {"roaming off, from the menu", [](auto& s) { s.desktopRoaming = false; }, manual, true},
        {"do not disturb, automatic", [](auto& s) { s.doNotDisturb = true; }, automatic, false},
        {"do not disturb, from the menu", [](auto& s) { s.doNotDisturb = true; }, manual, false},
        {"click-through, automatic", [](auto& s) { s.clickThrough = true; }, automatic, false},
        {"click-through, from the menu", [](auto& s) { s.clickThrough = true; }, manual, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AutomaticMovementHarness h;
        const auto pet = h.addPet("pet_a", standing);
        // Only the component's switches: the window itself would refuse under its own do-not-disturb.
        h.changeSettings(c.set);
        // Both kinds are accepted in advance, because the automatic case asks for a desktop stroll
        // and the menu case for a system bar stroll. A missing walk then cannot be put down to the
        // runtime's answer.
        h.accept(Kind::locomotionStroll, "walk_right");
        h.accept(Kind::locomotionSystemBarStroll, "walk_right");
        if (c.source == manual) {
            h.movement->performManualLocomotion("pet_a", PetLocomotionSurface::systemBar);
            // A menu walk runs as a task, so it has not happened yet when the call returns;
            // settling lets it run.
            h.app.settle();
        } else {
            h.walk("pet_a", automatic);
        }
        // Strolls of both kinds are counted, so 0 means that the runtime was not even asked.
        EXPECT_EQ(h.runtime->strolls().size(), c.walks ? 1u : 0u);
        EXPECT_EQ(pet->controller().isWindowMotionActive(), c.walks);
    }
}

// The order matters to the runtime and the panel: the plan goes out first, the gaps are recorded
// at the start, and the end is reported once the window has arrived, after which the idle loop
// plays again.
TEST(LocomotionWalk, AnAcceptedWalkMovesTheWindowAndItsEndGoesBackToTheLoop) {
    AutomaticMovementHarness h;
    const auto pet = h.addPet("pet_a", standing);
    EXPECT_EQ(h.visible(*pet), "idle_breathe");
    h.accept(Kind::locomotionStroll, "walk_right");
    h.walk("pet_a", automatic);

    const auto strolls = h.runtime->of(Kind::locomotionStroll);
    ASSERT_EQ(strolls.size(), 1u);
    EXPECT_EQ(strolls[0].payload.at("direction"), JSONValue("right"));
    // Distance and duration are computed values, so they are compared with a tolerance.
    EXPECT_NEAR(*strolls[0].payload.at("distance").number(), 131.2, 1e-6);
    EXPECT_NEAR(*strolls[0].payload.at("duration").number(), desktopWalkSeconds, 1e-6);
    EXPECT_EQ(strolls[0].payload.at("source"), JSONValue("automatic"));
    // The time of the start, not of the end at 103.2: the gaps count from when a walk begins.
    EXPECT_EQ(h.schedule().lastAutomaticMovementAt(), 100);
    EXPECT_EQ(pet->lastAutomaticLocomotionAt(), 100);
    EXPECT_EQ(h.visible(*pet), "walk_right");
    EXPECT_TRUE(pet->controller().isWindowMotionActive());

    // After 3.1 s nothing may have been reported. Another 0.2 s bring the clock to 103.3, just
    // past the end at 103.2.
    h.advanceBy(desktopWalkSeconds - 0.1);
    EXPECT_TRUE(h.runtime->of(Kind::movementFinished).empty());
    EXPECT_EQ(h.panel->count("runtime.changed"), 0);
    h.advanceBy(0.2);
    expectFrameNear(pet->controller().window().frame(), walkedRight);
    const auto finished = h.runtime->of(Kind::movementFinished);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].payload.at("actionId"), JSONValue("walk_right"));
    EXPECT_EQ(h.visible(*pet), "idle_breathe");
    // One event for the whole walk, sent at its end.
    ASSERT_EQ(h.panel->events.size(), 1u);
    EXPECT_EQ(h.panel->events[0].first, "runtime.changed");
    EXPECT_EQ(h.panel->events[0].second, JSONValue(JSONValue::Object{{"source", JSONValue("runtime_ambient_tick")}}));
}

TEST(LocomotionWalk, AWalkTheRuntimeTakesOverAtItsEndKeepsWhatTheRuntimePlays) {
    AutomaticMovementHarness h;
    const auto pet = h.addPet("pet_a", standing, {"idle_breathe", "walk_left", "walk_right", "curious"});
    h.accept(Kind::locomotionStroll, "walk_right");
    // The runtime can answer the end of a walk with an action. That action, installed here for the
    // purpose, then plays in place of the idle loop.
    h.accept(Kind::movementFinished, "curious");
    h.walk("pet_a", automatic);
    h.advanceBy(desktopWalkSeconds + 0.1);
    EXPECT_EQ(h.runtime->of(Kind::movementFinished).size(), 1u);
    EXPECT_EQ(h.visible(*pet), "curious");
    EXPECT_EQ(h.panel->count("runtime.changed"), 1);
}

TEST(LocomotionWalk, ADeclinedAutomaticWalkChangesNothing) {
    AutomaticMovementHarness h;
    const auto pet = h.addPet("pet_a", standing);
    // Memory is compared as a whole later on, so whatever was written for a walk that did not
    // happen would show.
    const auto memoryBefore = h.memory(*pet);
    h.decline(Kind::locomotionStroll);
    h.walk("pet_a", automatic);
    EXPECT_EQ(h.runtime->strolls().size(), 1u);
    EXPECT_FALSE(pet->controller().isWindowMotionActive());
    EXPECT_EQ(h.visible(*pet), "idle_breathe");
    // Both gaps stay at 0, so a declined walk does not keep this pet or another from walking.
    EXPECT_EQ(h.schedule().lastAutomaticMovementAt(), 0);
    EXPECT_EQ(pet->lastAutomaticLocomotionAt(), 0);
    // Longer than the 3.2 s of the planned walk, so a window that moved after all would be found
    // elsewhere.
    h.advanceBy(5);
    EXPECT_EQ(pet->controller().window().frame(), standing);
    EXPECT_EQ(h.memory(*pet), memoryBefore);
    EXPECT_TRUE(h.panel->events.empty());
}

// For a menu walk a refusal is not the end: the pet plays an installed walk, memory is written
// locally and the window follows the plan to 1174.6. Its end is still reported to the runtime,
// which had declined the start.
TEST(LocomotionWalk, ADeclinedMenuWalkPlaysTheLocalWalkAndTheWindowStillWalks) {
    AutomaticMovementHarness h;
    const auto pet = h.addPet("pet_a", standing);
    h.decline(Kind::locomotionSystemBarStroll);
    h.movement->performManualLocomotion("pet_a", PetLocomotionSurface::systemBar);
    h.app.settle();

    const auto strolls = h.runtime->of(Kind::locomotionSystemBarStroll);
    ASSERT_EQ(strolls.size(), 1u);
    EXPECT_EQ(strolls[0].payload.at("source"), JSONValue("manual"));
    EXPECT_EQ(h.visible(*pet), "walk_right");
    EXPECT_TRUE(pet->controller().isWindowMotionActive());
    const auto memory = h.memory(*pet);
    EXPECT_EQ(memory.at("runtime.currentActionId"), JSONValue("walk_right"));
    EXPECT_EQ(memory.at("runtime.state"), JSONValue("system_bar_locomotion"));
    // New entries are added at the back, so the last one belongs to this walk.
    const auto& recent = *memory.at("runtime.recentActions").array();
    EXPECT_EQ(recent.back().object()->at("source"), JSONValue("manual"));
    // A menu walk moves neither gap.
    EXPECT_EQ(h.schedule().lastAutomaticMovementAt(), 0);
    EXPECT_EQ(pet->lastAutomaticLocomotionAt(), 0);

    h.advanceBy(1);
    EXPECT_GT(pet->controller().window().frame().origin.x, onSystemBar.origin.x);
    // Together with the second before it this makes about 15 s, past the walk's 14.01 s.
    h.advanceBy(systemBarWalkSeconds);
    expectFrameNear(pet->controller().window().frame(), walkedAlongSystemBar);
    EXPECT_EQ(h.runtime->of(Kind::movementFinished).size(), 1u);
    EXPECT_EQ(h.visible(*pet), "idle_breathe");
    EXPECT_EQ(h.panel->count("runtime.changed"), 1);
}

TEST(LocomotionWalk, AMenuWalkWithoutAnyLocalWalkEndsWhenTheRuntimeDeclines) {
    AutomaticMovementHarness h;
    const auto pet = h.addPet("pet_a", standing);
    // The walk is planned with the walks installed; they are gone by the time the runtime has answered.
    h.runtime->onEvent = [&](Kind kind) {
        // The hook runs while the runtime handles the event, after the plan was made and before
        // its answer is acted on, which puts the change exactly between the two.
        if (kind == Kind::locomotionSystemBarStroll) pet->controller().unloadInstalledRuntime();
    };
    h.decline(Kind::locomotionSystemBarStroll);
    const auto memoryBefore = h.memory(*pet);
    h.movement->performManualLocomotion("pet_a", PetLocomotionSurface::systemBar);
    h.app.settle();
    // The runtime was asked once. With neither a walk nor an idle loop left to play, the fallback
    // fails, and the window must not slide along without an action.
    EXPECT_EQ(h.runtime->strolls().size(), 1u);
    EXPECT_FALSE(pet->controller().isWindowMotionActive());
    EXPECT_EQ(h.memory(*pet), memoryBefore);
    // Outlasts the walk of about 14 s: no walk began, so no end may be reported later either.
    h.advanceBy(20);
    EXPECT_TRUE(h.runtime->of(Kind::movementFinished).empty());
}

TEST(LocomotionWalk, AnAcceptedWalkWhoseMotionCannotStartStillEndsForTheRuntime) {
    AutomaticMovementHarness h;
    const auto pet = h.addPet("pet_a", standing);
    // The user takes hold of the pet while the runtime decides.
    h.runtime->onEvent = [&](Kind kind) {
        // The drag begins after the plan but before the motion. By then the runtime accepts the
        // walk and has to hear of its end.
        if (kind == Kind::locomotionStroll) Access::setUserDraggingWindow(pet->controller(), true);
    };
    h.accept(Kind::locomotionStroll, "walk_right");
    h.walk("pet_a", automatic);
    EXPECT_FALSE(pet->controller().isWindowMotionActive());
    EXPECT_EQ(pet->controller().window().frame(), standing);
    // Reported without the clock moving on, because no motion is there to finish. Otherwise the
    // runtime would get no end for a walk it accepted.
    const auto finished = h.runtime->of(Kind::movementFinished);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].payload.at("actionId"), JSONValue("walk_right"));
    EXPECT_EQ(h.visible(*pet), "idle_breathe") << "not standing still in the walk";
    EXPECT_EQ(h.panel->count("runtime.changed"), 1);
    // The walk the runtime accepted counts for the gap.
    EXPECT_EQ(h.schedule().lastAutomaticMovementAt(), 100);
    // Well past the planned 3.2 s, which must not bring a second end.
    h.advanceBy(10);
    EXPECT_EQ(h.runtime->of(Kind::movementFinished).size(), 1u);
    EXPECT_EQ(h.panel->count("runtime.changed"), 1);
}

// A plan starts from the frame the window had when it was made, here (600, 25). If the window
// stands elsewhere once the answer is there, moving it along the plan would pull it out of the
// place it was put, so the walk is given up and ended.
TEST(LocomotionWalk, AWindowMovedWhileTheRuntimeDecidesStaysWhereItWasPut) {
    struct Case {
        const char* what;
        bool accepted;  // else a menu walk the runtime declines, walked with the local fallback
    };
    const Case cases[] = {{"accepted automatic walk", true}, {"menu walk on the local fallback", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AutomaticMovementHarness h;
        const auto pet = h.addPet("pet_a", standing);
        // The user drags the pet far away and lets go while the runtime decides.
        const Rect dropped = rect(60, 480, 164, 164);
        const auto kind = c.accepted ? Kind::locomotionStroll : Kind::locomotionSystemBarStroll;
        h.runtime->onEvent = [&](Kind event) {
            // Acts on the stroll alone, since the end of the walk passes through this hook as
            // well.
            if (event == kind) pet->controller().window().setFrame(dropped);
        };
        if (c.accepted) {
            h.accept(kind, "walk_right");
            h.walk("pet_a", automatic);
        } else {
            h.decline(kind);
            h.movement->performManualLocomotion("pet_a", PetLocomotionSurface::systemBar);
            h.app.settle();
        }
        EXPECT_FALSE(pet->controller().isWindowMotionActive());
        EXPECT_EQ(pet->controller().window().frame(), dropped);
        // Longer than either walk, 3.2 s or about 14 s, so a motion that started late would be
        // noticed.
        h.advanceBy(30);
        EXPECT_EQ(pet->controller().window().frame(), dropped);
        // The walk the runtime or the fallback began is over for the runtime, and the pet is not left in it.
        EXPECT_EQ(h.runtime->of(Kind::movementFinished).size(), 1u);
        EXPECT_EQ(h.visible(*pet), "idle_breathe");
    }
}

// The slot from before the question must still be the registered one after the answer. A rebuilt
// pet has the same id but a new slot, so the id alone cannot decide; in both cases the walk is
// dropped without motion, record or reported end.
TEST(LocomotionWalk, APetRemovedOrRebuiltWhileTheRuntimeDecidesIsLeftAlone) {
    const std::pair<const char*, bool> cases[] = {{"removed", false}, {"rebuilt", true}};
    for (const auto& [what, rebuilt] : cases) {
        SCOPED_TRACE(what);
        AutomaticMovementHarness h;
        // This handle keeps the old slot readable after the pet has been removed.
        const auto pet = h.addPet("pet_a", standing);
        // The init capture gives the lambda its own copy of the structured binding, which not
        // every compiler lets a lambda capture directly.
        h.runtime->onEvent = [&, rebuilt = rebuilt](Kind kind) {
            if (kind != Kind::locomotionStroll) return;
            h.pets.remove("pet_a");
            if (rebuilt) h.pets.add("pet_a", h.makeSlot("pet_a"));
        };
        h.accept(Kind::locomotionStroll, "walk_right");
        h.walk("pet_a", automatic);
        h.advanceBy(desktopWalkSeconds + 1);
        EXPECT_EQ(pet->controller().window().frame(), standing);
        // Unlike a walk that a drag prevents, this one is not recorded in the gap, although the
        // runtime accepted it.
        EXPECT_EQ(h.schedule().lastAutomaticMovementAt(), 0);
        EXPECT_EQ(pet->lastAutomaticLocomotionAt(), 0);
        EXPECT_TRUE(h.runtime->of(Kind::movementFinished).empty());
        EXPECT_TRUE(h.panel->events.empty());
        (void)pet->stopRuntime();
    }
}

TEST(LocomotionWalk, AutomaticWalksWaitForTheGapSinceAnyPetsAndTheirOwnLastMove) {
    // Either gap can refuse by itself, and 18 s is enough: at 100, a move at 82 lets the walk pass
    // and one at 82.1 does not.
    struct Case {
        const char* what;
        double anyAgo, ownAgo;  // seconds before now; 0 never
        bool walks;
    };
    const Case cases[] = {
        {"never moved", 0, 0, true},
        {"another pet 17.9 s ago", 17.9, 0, false},
        {"another pet 18 s ago", 18, 0, true},
        {"itself 17.9 s ago", 0, 17.9, false},
        {"itself 18 s ago", 0, 18, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AutomaticMovementHarness h;
        const auto pet = h.addPet("pet_a", standing);
        if (c.anyAgo > 0) h.movement->schedule().recordAutomaticMovement(h.now() - c.anyAgo);
        if (c.ownAgo > 0) pet->recordAutomaticLocomotion(h.now() - c.ownAgo);
        h.accept(Kind::locomotionStroll, "walk_right");
        h.walk("pet_a", automatic);
        EXPECT_EQ(h.runtime->strolls().size(), c.walks ? 1u : 0u) << "a refused walk never reaches the runtime";
        EXPECT_EQ(pet->controller().isWindowMotionActive(), c.walks);
    }
}

// The times: pet_a walks at 100, pet_b is refused at 110 but walks from the menu, pet_c is refused
// at 117.9 and walks at 118.
TEST(LocomotionWalk, OneAutomaticWalkHoldsBackEveryPetsButNotMenuWalks) {
    AutomaticMovementHarness h;
    const auto a = h.addPet("pet_a", rect(100, 25, 164, 164));
    const auto b = h.addPet("pet_b", standing);
    const auto c = h.addPet("pet_c", rect(1100, 25, 164, 164));
    // More acceptances than the automatic walks need, so a walk that does not happen cannot be
    // blamed on a missing answer.
    for (int i = 0; i < 3; ++i) h.accept(Kind::locomotionStroll, "walk_right");
    h.accept(Kind::locomotionSystemBarStroll, "walk_right");

    h.walk("pet_a", automatic);  // at 100
    ASSERT_EQ(h.runtime->strolls().size(), 1u);
    h.advanceBy(10);
    h.walk("pet_b", automatic);
    EXPECT_EQ(h.runtime->strolls().size(), 1u);
    h.movement->performManualLocomotion("pet_b", PetLocomotionSurface::systemBar);
    h.app.settle();
    EXPECT_EQ(h.runtime->strolls().size(), 2u) << "the menu does not wait";
    EXPECT_TRUE(b->controller().isWindowMotionActive());
    // Had the menu walk been recorded at 110, pet_c would have to wait until 128 instead of 118.
    EXPECT_EQ(h.schedule().lastAutomaticMovementAt(), 100) << "nor does it move the gap";
    EXPECT_EQ(b->lastAutomaticLocomotionAt(), 0);

    h.advanceBy(7.9);
    h.walk("pet_c", automatic);
    EXPECT_EQ(h.runtime->strolls().size(), 2u);
    h.advanceBy(0.1);
    h.walk("pet_c", automatic);
    EXPECT_EQ(h.runtime->strolls().size(), 3u);
    EXPECT_TRUE(c->controller().isWindowMotionActive());
    // The clock is a sum of 10, 7.9 and 0.1 on top of 100, which need not give 118 to the last
    // bit.
    EXPECT_DOUBLE_EQ(h.schedule().lastAutomaticMovementAt(), 118);
    EXPECT_EQ(a->lastAutomaticLocomotionAt(), 100);
}

TEST(LocomotionWalk, AMenuWalkTaskHoldsTheComponentWeakly) {
    AutomaticMovementHarness h;
    h.addPet("pet_a", standing);
    h.accept(Kind::locomotionSystemBarStroll, "walk_right");
    // Watches the component without keeping it alive.
    const std::weak_ptr<AutomaticMovement> weak = h.movement;
    h.movement->performManualLocomotion("pet_a", PetLocomotionSurface::systemBar);
    // Expiring right here shows that the harness held the last strong reference and the waiting
    // task none.
    h.movement.reset();
    EXPECT_TRUE(weak.expired());
    h.app.settle();
    // The task finds the component gone and ends without asking the runtime.
    EXPECT_TRUE(h.runtime->strolls().empty());
}

// MARK: - Local fallback

TEST(LocomotionFallback, PlaysTheFirstInstalledWalkAndRemembersTheOneThatPlayed) {
    // Tried in this order: the walk in the plan's direction, the opposite walk, the idle loop.
    // What is remembered is the action that played, so a plan to the left with just walk_right
    // installed leaves walk_right in memory.
    struct Case {
        const char* what;
        std::vector<std::string> actions;
        PetLocomotionDirection direction;
        RuntimeLocomotionSource source;
        // Empty when none of the three is installed: the result is then false, and memory and the
        // action on screen stay as they were.
        std::optional<std::string> played;
    };
    const Case cases[] = {
        {"left, both walks", {"idle_breathe", "walk_left", "walk_right"}, PetLocomotionDirection::left, manual,
         "walk_left"},
        {"left, only the right walk", {"idle_breathe", "walk_right"}, PetLocomotionDirection::left, manual,
         "walk_right"},
        {"right, only the left walk", {"idle_breathe", "walk_left"}, PetLocomotionDirection::right, automatic,
         "walk_left"},
        {"neither walk: the idle loop", {"idle_breathe", "curious"}, PetLocomotionDirection::right, manual,
         "idle_breathe"},
        {"none of the three", {"curious"}, PetLocomotionDirection::left, manual, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AutomaticMovementHarness h;
        const auto pet = h.addPet("pet_a", standing, c.actions);
        const auto memoryBefore = h.memory(*pet);
        const auto shownBefore = h.visible(*pet);
        const auto generationBefore = pet->controller().previewActionGeneration();
        // The surface becomes the remembered state, here "window_top_locomotion". The frames and
        // the duration do not matter to the fallback, which moves no window.
        const PetLocomotionPlan plan{PetLocomotionSurface::windowTop, c.direction, standing, walkedRight, 3.2};
        auto fallback = async::spawn(*h.app.slots.window.main,
                                     h.movement->playLocomotionFallback("pet_a", plan, c.source));
        h.app.settle();
        // The result can be read once the task is done, so the test stops here if it is not.
        ASSERT_TRUE(fallback.isDone());
        EXPECT_EQ(fallback.result(), c.played.has_value());
        const auto memory = h.memory(*pet);
        if (!c.played) {
            EXPECT_EQ(memory, memoryBefore);
            EXPECT_EQ(h.visible(*pet), shownBefore);
            continue;
        }
        EXPECT_EQ(h.visible(*pet), c.played);
        // Exactly one more: a walk that is not installed is skipped without counting as a
        // playback.
        EXPECT_EQ(pet->controller().previewActionGeneration(), generationBefore + 1);
        EXPECT_EQ(memory.at("runtime.currentActionId"), JSONValue(*c.played));
        // This holds for the idle loop too, which the pet had on screen before: that earlier
        // showing was not counted.
        EXPECT_EQ(memory.at("action." + *c.played + ".count"), JSONValue(1));
        EXPECT_EQ(memory.at("runtime.state"), JSONValue("window_top_locomotion"));
        const auto& newest = *memory.at("runtime.recentActions").array()->back().object();
        EXPECT_EQ(newest.at("actionName"), JSONValue(*c.played));
        EXPECT_EQ(newest.at("source"), JSONValue(std::string(toString(c.source))));
        // Nothing moves the window here: that is the caller's.
        EXPECT_FALSE(pet->controller().isWindowMotionActive());
    }
}

TEST(LocomotionFallback, APetWithoutASlotPlaysNothing) {
    AutomaticMovementHarness h;
    // The plan is a usable one, so the unknown id is the reason for the false.
    const PetLocomotionPlan plan{PetLocomotionSurface::desktop, PetLocomotionDirection::left, standing, walkedRight, 3};
    auto fallback = async::spawn(*h.app.slots.window.main,
                                 h.movement->playLocomotionFallback("pet_gone", plan, manual));
    h.app.settle();
    ASSERT_TRUE(fallback.isDone());
    EXPECT_FALSE(fallback.result());
}

}  // namespace
}  // namespace plovtern
