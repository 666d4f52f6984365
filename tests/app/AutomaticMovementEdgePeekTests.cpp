/*
 * Checks how pets come to peek from a screen edge, by themselves or when the user switches it on.
 * The automatic tests run single evaluations: sleep, settings, cooldown and movement gaps are
 * asked first, then a random sample decides, and the outcome is left in a movement schedule shared
 * by the pets and in the pet's own slot. The manual tests go from pure placement, which divides
 * pets between the edges and stacks them, to starting sessions and their end. The harness supplies
 * clock and samples, so cooldowns come out as exact numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/EdgePeekRules.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/AutomaticMovementTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;
using Access = PetWindowControllerTestAccess;
using Kind = RuntimeEventKind;
using PeekCandidate = ManualEdgePeekCandidate;
using PeekPlacement = ManualEdgePeekPlacement;

// One type serves both as the direction of a walk and as the side of a peek: a pet that walks
// right arrives in a session whose side is right.
constexpr auto left = PetLocomotionDirection::left;
constexpr auto right = PetLocomotionDirection::right;

// On the primary screen's visible frame (0, 25, 1440, 875), a 164-point pet this close to the right edge has
// no approach worth walking (56.76 points): an attempt shows only as the failure cooldown.
const Rect nearTheRightEdge = rect(1250, 25, 164, 164);
// Far enough to walk to the right edge's peek (306.76 points).
const Rect awayFromTheRightEdge = rect(1000, 25, 164, 164);
// Peek frames of a 164-point window without transparent margins.
constexpr double rightPeekX = 1306.76;
constexpr double leftPeekX = -30.76;

// MARK: - Sleep

TEST(AutomaticEdgePeek, ASleepingPetIsLeftToSleep) {
    using Object = JSONValue::Object;
    // Four places can tell that a pet sleeps: the remembered state, the remembered current action,
    // the remembered playback and the action on screen. One of them is enough. Texts must match
    // exactly, so "Resting" and "sleep_breathe_2" do not count, and a value of the wrong JSON type
    // means not asleep rather than an error.
    struct Case {
        const char* what;
        Object memory;
        // Empty when no action is known to be on screen, so such a row shows what memory decides
        // by itself.
        std::optional<std::string> visible;
        bool skips;
    };
    const Case cases[] = {
        {"awake", {{"runtime.state", JSONValue("idle")}}, "idle_breathe", false},
        {"nothing known", {}, std::nullopt, false},
        {"resting", {{"runtime.state", JSONValue("resting")}}, std::nullopt, true},
        {"a state that only looks like it", {{"runtime.state", JSONValue("Resting")}}, std::nullopt, false},
        {"a state that is no text", {{"runtime.state", JSONValue(Object{{"resting", JSONValue(true)}})}}, {}, false},
        {"the sleep loop is current", {{"runtime.currentActionId", JSONValue("sleep_breathe")}}, {}, true},
        {"another loop is current", {{"runtime.currentActionId", JSONValue("idle_breathe")}}, {}, false},
        {"the sleep loop plays", {{"runtime.activePlayback", JSONValue(Object{{"actionId", JSONValue("sleep_breathe")}})}},
         {}, true},
        {"a playback that is no object", {{"runtime.activePlayback", JSONValue("sleep_breathe")}}, {}, false},
        {"a playback whose id is no text",
         {{"runtime.activePlayback", JSONValue(Object{{"actionId", JSONValue(JSONValue::Array{JSONValue("sleep_breathe")})}})}},
         {},
         false},
        {"the sleep loop shows", {}, "sleep_breathe", true},
        {"something else shows", {{"runtime.state", JSONValue("locomotion")}}, "sleep_breathe_2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shouldSkipAutomaticEdgePeekForSleep(c.memory, c.visible, DesktopPolicyProvider::fallback()), c.skips)
            << c.what;
    }
    // The sleep loop's id comes from the policy: once it is "nap", that action on screen means
    // sleep and "sleep_breathe" no longer does. This is a copy, so the change stays in this test.
    auto napping = DesktopPolicyProvider::fallback();
    napping.policy.nativeActionIds.sleepLoop = "nap";
    EXPECT_TRUE(shouldSkipAutomaticEdgePeekForSleep({}, "nap", napping));
    EXPECT_FALSE(shouldSkipAutomaticEdgePeekForSleep({}, "sleep_breathe", napping));
}

// Sleep must stop the peek before a chance is drawn and must leave the schedule untouched, because
// the walk that follows in the same evaluation depends on the schedule's gaps.
TEST(AutomaticEdgePeek, ASleepingPetDoesNotPeekAndMayStillWalk) {
    const std::pair<const char*, bool> cases[] = {{"resting in memory", true}, {"the sleep loop on screen", false}};
    for (const auto& [what, inMemory] : cases) {
        SCOPED_TRACE(what);
        AutomaticMovementHarness h(1000);
        const auto pet =
            h.addPet("pet_a", rect(600, 25, 164, 164), {"idle_breathe", "walk_left", "walk_right", "sleep_breathe"});
        // The first case writes memory without playing the sleep loop, the second plays the loop
        // without writing memory here, so each sign has to be enough to stop the peek.
        if (inMemory) {
            h.remember(*pet, {{"runtime.state", JSONValue("resting")}});
        } else {
            // Asserted, since a loop that did not play would leave the pet awake and the rest of
            // the case without meaning.
            ASSERT_TRUE(pet->controller().playInstalledActionVersion(h.pick("sleep_breathe"), true, true));
        }
        // 0.05 lies under the chance of 0.11 and would win, so the refusal that follows cannot be
        // a lost chance.
        h.samples.set({0.05});
        EXPECT_FALSE(h.peek(pet));
        EXPECT_EQ(h.samples.left(), 1u) << "no chance drawn";
        // Both times stay at 0, as in a fresh schedule: refusing a sleeper starts no cooldown and
        // uses up no gap.
        EXPECT_EQ(h.schedule().nextEdgePeekAllowedAt(), 0);
        EXPECT_EQ(h.schedule().lastAutomaticMovementAt(), 0);
        // The same evaluation goes on to the walk.
        h.accept(Kind::locomotionStroll, "walk_right");
        // The walk passes because the refused peek recorded no movement; one recorded at 1000
        // would hold it back for 18 s.
        h.walk("pet_a", RuntimeLocomotionSource::automatic);
        EXPECT_EQ(h.runtime->strolls().size(), 1u);
        EXPECT_TRUE(pet->controller().isWindowMotionActive());
    }
}

// MARK: - Gates, chance and cooldowns

TEST(AutomaticEdgePeek, SettingsCooldownAndGapsDecideWhetherAPeekIsTried) {
    // The clock stands at 1000 and the pet close to the right edge, so a permitted peek finds no
    // approach and answers false just like a refused one; the cooldown tells them apart. Both
    // limits are inclusive: a hold until 1000 is over at 1000, and a move at 982 is exactly 18 s
    // old and allows the peek, while 982.1 gives 17.9 s and refuses.
    struct Case {
        const char* what;
        // Gets the harness for the shared settings and schedule, and the slot for the pet's own
        // last walk. The two gaps are recorded separately and either can refuse.
        std::function<void(AutomaticMovementHarness&, PetRuntimeSlot&)> arrange;
        bool tries;
    };
    const Case cases[] = {
        {"everything allows it", [](auto&, auto&) {}, true},
        {"roaming off",
         [](AutomaticMovementHarness& m, auto&) { m.changeSettings([](auto& s) { s.desktopRoaming = false; }); },
         false},
        {"automatic peeks off",
         [](AutomaticMovementHarness& m, auto&) { m.changeSettings([](auto& s) { s.edgePeekAutoTrigger = false; }); },
         false},
        {"click-through",
         [](AutomaticMovementHarness& m, auto&) { m.changeSettings([](auto& s) { s.clickThrough = true; }); },
         false},
        {"do not disturb",
         [](AutomaticMovementHarness& m, auto&) { m.changeSettings([](auto& s) { s.doNotDisturb = true; }); },
         false},
        {"the manual peek switch plays no part",
         [](AutomaticMovementHarness& m, auto&) { m.changeSettings([](auto& s) { s.edgePeek = true; }); },
         true},
        {"cooldown until half a second later",
         [](AutomaticMovementHarness& m, auto&) { m.movement->schedule().holdEdgePeeksUntil(1000.5); }, false},
        {"cooldown over just now",
         [](AutomaticMovementHarness& m, auto&) { m.movement->schedule().holdEdgePeeksUntil(1000); }, true},
        {"any pet moved 17.9 s ago",
         [](AutomaticMovementHarness& m, auto&) { m.movement->schedule().recordAutomaticMovement(982.1); }, false},
        {"any pet moved 18 s ago",
         [](AutomaticMovementHarness& m, auto&) { m.movement->schedule().recordAutomaticMovement(982); }, true},
        {"this pet moved 17.9 s ago", [](auto&, PetRuntimeSlot& s) { s.recordAutomaticLocomotion(982.1); }, false},
        {"this pet moved 18 s ago", [](auto&, PetRuntimeSlot& s) { s.recordAutomaticLocomotion(982); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AutomaticMovementHarness h(1000);
        const auto pet = h.addPet("pet_a", nearTheRightEdge);
        c.arrange(h, *pet);
        // Read after the arrangement, because one case sets a cooldown itself: a refused peek must
        // leave that 1000.5 as it is.
        const double cooldownBefore = h.schedule().nextEdgePeekAllowedAt();
        // The first sample wins the chance, the second places the failure cooldown between 30 and
        // 45 s: 1000 + 30 + 0.5 * 15 = 1037.5.
        h.samples.set({0.05, 0.5});
        EXPECT_FALSE(h.peek(pet));
        if (c.tries) {
            EXPECT_EQ(h.schedule().nextEdgePeekAllowedAt(), 1037.5);
        } else {
            EXPECT_EQ(h.schedule().nextEdgePeekAllowedAt(), cooldownBefore);
            // Both samples are still there: the gates stand before the chance, so a refused
            // evaluation uses up no random numbers.
            EXPECT_EQ(h.samples.left(), 2u);
        }
        // Holds for both outcomes, since an attempt without an approach moves no window and tells
        // the panel nothing either.
        EXPECT_FALSE(pet->controller().isWindowMotionActive());
        EXPECT_TRUE(h.panel->events.empty());
    }
}

// The chance is won below 0.11 and lost from 0.11 on, so 0.1099 tries and 0.11 does not. Samples
// outside the usual range have fixed outcomes too: -1 wins, 1.5 loses, NaN and infinity win.
TEST(AutomaticEdgePeek, ChanceDecidesWhetherAReadyEvaluationTries) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::pair<double, bool> cases[] = {
        {0, true},    {0.1099, true}, {0.11, false},     {0.5, false}, {0.999, false},
        {1.5, false}, {-1, true},     {nan, true},        {infinity, true},
    };
    for (const auto& [sample, tries] : cases) {
        SCOPED_TRACE(sample);
        AutomaticMovementHarness h(1000);
        const auto pet = h.addPet("pet_a", nearTheRightEdge);
        h.samples.set({sample, 0.5});
        EXPECT_FALSE(h.peek(pet));
        // A lost chance leaves the cooldown at 0; after a won one the second sample, 0.5, sets
        // 1037.5.
        EXPECT_EQ(h.schedule().nextEdgePeekAllowedAt(), tries ? 1037.5 : 0);
        // A lost chance leaves the next evaluation free to try.
        h.samples.set({0.05, 0.5});
        // Where the first chance was won, the cooldown refuses this second evaluation and 1037.5
        // stays. Where it was lost, the new 0.05 wins and sets the same value, so one expectation
        // serves both. The samples are set again because the unused 0.5 would lose.
        h.peek(pet);
        EXPECT_EQ(h.schedule().nextEdgePeekAllowedAt(), 1037.5);
    }
}

TEST(AutomaticEdgePeek, AnAttemptWithoutAnApproachWaitsTheFailureCooldown) {
    // The wait is 30 s plus the sample times 15, counted from 1000. A sample of 2 is held to 1, so
    // it gives 1045 and not 1060.
    const std::pair<double, double> cases[] = {{0, 1030}, {0.5, 1037.5}, {1, 1045}, {2, 1045}};
    for (const auto& [sample, allowedAt] : cases) {
        SCOPED_TRACE(sample);
        AutomaticMovementHarness h(1000);
        const auto pet = h.addPet("pet_a", nearTheRightEdge);
        h.samples.set({0.05, sample});
        EXPECT_FALSE(h.peek(pet));
        EXPECT_EQ(h.schedule().nextEdgePeekAllowedAt(), allowedAt);
        // An attempt that found no approach is no movement: were it recorded here or in the slot,
        // walks would have to wait 18 s for nothing.
        EXPECT_EQ(h.schedule().lastAutomaticMovementAt(), 0);
        EXPECT_EQ(pet->lastAutomaticLocomotionAt(), 0);
        EXPECT_EQ(pet->controller().window().frame(), nearTheRightEdge);
    }
}

// Follows one peek through its whole life: the approach at 1000, walks held back until 1018, other
// peeks until 1060, the session's end and the long wait after it. It takes two pets, because the
// gap and the hold lie in the schedule they share.
TEST(AutomaticEdgePeek, AnApproachAt1000HoldsPeeksForAMinuteWalksFor18SAndPeeksAgainOnlyLongAfterItsSession) {
    AutomaticMovementHarness h(1000);
    const auto peeker = h.addPet("pet_a", awayFromTheRightEdge);
    const auto walker = h.addPet("pet_b", rect(200, 25, 164, 164));
    // One sample for the chance is enough. Later draws give 0.5, which loses the chance at 1060
    // and puts the session's length at 80 + 0.5 * 40 = 100 s.
    h.samples.set({0.05});
    EXPECT_TRUE(h.peek(peeker));
    EXPECT_EQ(h.schedule().lastAutomaticMovementAt(), 1000);
    EXPECT_EQ(peeker->lastAutomaticLocomotionAt(), 1000);
    // The hold of 60 s is set when the approach starts, so no second pet sets out for a peek while
    // this one is still on its way. The longer wait follows once the session has ended.
    EXPECT_EQ(h.schedule().nextEdgePeekAllowedAt(), 1060);
    EXPECT_TRUE(peeker->controller().isWindowMotionActive());
    EXPECT_EQ(h.visible(*peeker), "walk_right");
    EXPECT_TRUE(h.panel->events.empty()) << "told once the pet arrived";

    // The shared gap holds the other pet's walk back.
    h.accept(Kind::locomotionStroll, "walk_right");
    // At 1010 the peeking pet has arrived, but the shared gap is just 10 s old. The other pet's
    // walk is refused before the runtime is asked, hence no stroll.
    h.advanceBy(10);
    h.walk("pet_b", RuntimeLocomotionSource::automatic);
    EXPECT_TRUE(h.runtime->strolls().empty());
    // A copy of the session, so its start and length can still be read after the controller has
    // given it up.
    const auto session = peeker->controller().edgePeekSession();
    ASSERT_TRUE(session) << "arrived and peeking";
    EXPECT_EQ(session->mode, EdgePeekMode::automatic);
    EXPECT_EQ(session->side, right);
    EXPECT_EQ(h.visible(*peeker), "edge_peek_right");
    EXPECT_EQ(h.panel->count("runtime.changed"), 1);
    // At 1018 the gap is exactly 18 s and the walk passes. The acceptance queued earlier is still
    // waiting for it, since the refused walk took none.
    h.advanceBy(8);
    h.walk("pet_b", RuntimeLocomotionSource::automatic);
    EXPECT_EQ(h.runtime->strolls().size(), 1u);

    // No other pet peeks before 1060.
    h.advanceBy(1059 - h.now());
    // Read after the walk at 1018, so draws made up to then do not count. At 1059 that walk is 41
    // s old and neither gap stands in the way: the hold until 1060 is what refuses.
    const int drawnBefore = h.samples.drawn();
    EXPECT_FALSE(h.peek(walker));
    EXPECT_EQ(h.samples.drawn(), drawnBefore) << "refused before any chance";
    h.advanceBy(1);
    EXPECT_FALSE(h.peek(walker));  // the chance, 0.5, is lost
    // One draw more and an unchanged 1060: a lost chance draws no second sample and sets no
    // cooldown.
    EXPECT_EQ(h.samples.drawn(), drawnBefore + 1);
    EXPECT_EQ(h.schedule().nextEdgePeekAllowedAt(), 1060);

    // The session (80 to 120 s, here 100) ends, the pet walks out and the next peek waits 720 to 900 s more.
    const double sessionEnd = session->startedAt + session->duration;
    // Five seconds past the end leave time for the walk out, so the motion is over as well as the
    // session.
    h.advanceBy(sessionEnd + 5 - h.now());
    EXPECT_FALSE(peeker->controller().edgePeekSession());
    EXPECT_FALSE(peeker->controller().isWindowMotionActive());
    EXPECT_GE(h.schedule().nextEdgePeekAllowedAt(), sessionEnd + 720);
    // The wait is counted from some moment between the session's end and now, so the lower bound
    // starts from the first and the upper from the second. With 0.5 it lasts 720 + 0.5 * 180 = 810
    // s.
    EXPECT_LE(h.schedule().nextEdgePeekAllowedAt(), h.now() + 900);
    EXPECT_NEAR(h.schedule().nextEdgePeekAllowedAt() - 810, sessionEnd, 5) << "a draw of 0.5";
}

// MARK: - Peeking from a window's top

// A pet standing on a window's top peeks from the screen's edge at that height: it hangs at the edge, held by
// nothing beneath it, so neither the window it stood on nor one below going makes it fall.
TEST(AutomaticEdgePeek, APetPeekingFromAWindowTopDoesNotFallWhenAWindowUnderItGoes) {
    constexpr std::int32_t otherProcess = 777;
    const Rect stoodOn = rect(600, 25, 840, 375);  // its top at 400: a 164-point pet stands at 404
    // Its top lies at 225, far beneath a pet at 404, so a fall onto it or past it would show in
    // the frame compared at the end.
    const Rect below = rect(0, 25, 1440, 200);
    struct Row {
        const char* what;
        bool stoodOnGoes, belowGoes;
    };
    const Row rows[] = {
        {"the window it stood on goes", true, false},
        {"the window below goes", false, true},
        {"both go", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        AutomaticMovementHarness h(1000);
        auto& desktop = *h.app.slots.window.desktop;
        const auto lower = desktop.addForeignWindow(ForeignWindow{below, otherProcess, "Editor", 0, "Notes", false});
        const auto upper = desktop.addForeignWindow(ForeignWindow{stoodOn, otherProcess, "Editor", 0, "Draft", false});
        desktop.setFrontmostApplication(RunningApplication{otherProcess, "com.example.editor", "Editor"});
        const auto pet = h.addPet("pet_a", rect(1000, 600, 164, 164));
        auto& controller = pet->controller();
        // Gravity has to be on before the drop: it brings the pet down from 600 onto the window's
        // top, and without it the later check for a fall would prove little.
        controller.setGravityModeEnabled(true);
        // Dropped onto the window's top.
        Access::beginUserDrag(controller);
        Access::endUserDrag(controller);
        h.advanceBy(2);
        // The approach must start from the window's top, at 400 + 4, or the height of the peek
        // would say nothing about the window.
        ASSERT_EQ(controller.window().frame(), rect(1000, 404, 164, 164));

        h.samples.set({0.05});
        ASSERT_TRUE(h.peek(pet));
        h.advanceBy(10);
        const auto session = controller.edgePeekSession();
        ASSERT_TRUE(session) << "arrived and peeking";
        // The approach keeps the height of its start, 404, and changes x alone, from 1000 to
        // 1306.76.
        const Rect peeking = controller.window().frame();
        expectFrameNear(peeking, rect(rightPeekX, 404, 164, 164));

        if (row.stoodOnGoes) desktop.removeForeignWindow(upper);
        if (row.belowGoes) desktop.removeForeignWindow(lower);
        // What the application does with each window list it reads.
        EXPECT_FALSE(controller.fallIfWindowTopSurfaceWent(*desktop.onScreenWindows()));
        h.advanceBy(5);
        // Compared exactly with the frame taken before the windows went, and five seconds later,
        // so that a fall begun after the call would show too.
        EXPECT_EQ(controller.window().frame(), peeking) << "it hangs where it peeks";
        EXPECT_EQ(controller.edgePeekSession(), session);
        EXPECT_EQ(h.visible(*pet), "edge_peek_right");
    }
}

// MARK: - Manual peeks: sides and heights

class ManualEdgePeekPlacements : public ::testing::Test {
protected:
    // Unless told otherwise the screen is 1200 by 1000 at the origin, so a window's middle is
    // measured against 600 to find the nearer edge.
    PeekCandidate candidate(const std::string& petId, const Rect& frame, std::int64_t screenIndex = 0,
                        const Rect& screenFrame = rect(0, 0, 1200, 1000)) {
        return PeekCandidate{slots.makeSlot(petId), frame, screenIndex, screenFrame};
    }
    // Ids are compared in place of slots, so that a failure names the pets.
    static std::vector<std::string> ids(const std::vector<PeekCandidate>& list) {
        std::vector<std::string> result;
        for (const auto& c : list) result.push_back(c.slot->petId());
        return result;
    }
    // The part of a placement the tests compare. The defaulted equality compares anchorY exactly,
    // so an expected height has to come out as the same double.
    struct Placed {
        std::string petId;
        PetLocomotionDirection side;
        double anchorY;
        bool operator==(const Placed&) const = default;
    };
    static std::vector<Placed> placed(const std::vector<PeekPlacement>& placements) {
        std::vector<Placed> result;
        for (const auto& p : placements) result.push_back({p.slot->petId(), p.side, p.anchorY});
        return result;
    }
    // Lets GoogleTest print a Placed. Argument-dependent lookup finds this friend because Placed
    // is a member of the fixture.
    friend std::ostream& operator<<(std::ostream& out, const Placed& p) {
        return out << p.petId << (p.side == left ? " left " : " right ") << p.anchorY;
    }

    SlotHarness slots;
};

// The leftmost middle goes left and the rightmost right. The rest follow from left to right, each
// to the side with fewer pets or, when the sides are equal, to the nearer edge. With 100, 400, 700
// and 1000: 100 left, 1000 right, 400 left as the nearer edge, 700 right because that side has
// fewer. A single pet takes the nearer edge, and at exactly 600 the left one.
TEST_F(ManualEdgePeekPlacements, SidesShareTheScreensPetsBetweenItsEdges) {
    const Rect screen = rect(0, 0, 1200, 1000);
    struct Case {
        const char* what;
        // Given in mixed order on purpose: middle, then height, then id settle the order, so the
        // sequence of the candidates must not matter.
        std::vector<PeekCandidate> candidates;
        // Expected ids with the outermost pet first: on the right, pet_d at 1000 stands before
        // pet_c at 700.
        std::vector<std::string> left, right;
    };
    // Windows 100 wide: the middle is x + 50.
    const Case cases[] = {
        {"nobody", {}, {}, {}},
        {"one nearer the left", {candidate("pet_a", rect(50, 0, 100, 100))}, {"pet_a"}, {}},
        {"one in the middle", {candidate("pet_a", rect(550, 0, 100, 100))}, {"pet_a"}, {}},
        {"one nearer the right", {candidate("pet_a", rect(551, 0, 100, 100))}, {}, {"pet_a"}},
        {"four at 100, 400, 700 and 1000",
         {candidate("pet_d", rect(950, 0, 100, 100)), candidate("pet_b", rect(350, 0, 100, 100)),
          candidate("pet_a", rect(50, 0, 100, 100)), candidate("pet_c", rect(650, 0, 100, 100))},
         {"pet_a", "pet_b"},
         {"pet_d", "pet_c"}},
        {"two at one middle: the lower goes left",
         {candidate("pet_a", rect(950, 300, 100, 100)), candidate("pet_b", rect(950, 20, 100, 100))},
         {"pet_b"},
         {"pet_a"}},
        {"two at one middle and height: by id",
         {candidate("pet_b", rect(100, 20, 100, 100)), candidate("pet_a", rect(100, 20, 100, 100))},
         {"pet_a"},
         {"pet_b"}},
        {"both near the left: still one each", {candidate("pet_a", rect(0, 0, 100, 100)), candidate("pet_b", rect(20, 0, 100, 100))},
         {"pet_a"},
         {"pet_b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sides = manualEdgePeekSideAssignments(c.candidates, screen);
        EXPECT_EQ(ids(sides.left), c.left);
        EXPECT_EQ(ids(sides.right), c.right);
    }
}

// The floor is the bottom of the visible frame plus 4, and each place above it adds the pet's
// height times 1.2. On a frame that starts at 50, 200-point pets stand at 54, 294, 534 and 774. If
// the frame is 700 high, the last is held to 750 - 200 = 550, even though it then overlaps the one
// at 534.
TEST_F(ManualEdgePeekPlacements, PetsStackUpFromTheFloorEachAtItsEdge) {
    const auto& policy = DesktopPolicyProvider::fallback();
    // One pet near the right edge: 4 points above the bottom of the visible frame.
    EXPECT_EQ(placed(manualEdgePeekPlacements(
                  {candidate("pet_a", rect(1000, 300, 164, 164), 0, rect(0, 25, 1440, 875))}, policy)),
              (std::vector<Placed>{{"pet_a", right, 29}}));

    // Eight 200-point pets: four a side, stacked 1.2 heights apart from the lowest and nearest to the edge.
    const auto eight = [&](const Rect& screen) {
        std::vector<PeekCandidate> list;
        // The middles, mixed so that ids do not follow positions. pet_7 at 120 ends on the right
        // and pet_3 at 1090 on the left, since even numbers on both sides come before nearness.
        const double xs[] = {100, 110, 130, 1090, 1100, 1070, 1080, 120};
        for (int i = 0; i < 8; ++i) {
            // All start 10 points above the frame's bottom, so distance to the edge is what orders
            // each stack.
            list.push_back(candidate("pet_" + std::to_string(i), rect(xs[i] - 50, screen.minY() + 10, 100, 200), 0, screen));
        }
        return list;
    };
    // By middle: 100 left, 1100 right, then 110 left, 120 right, 130 left, 1070 right, 1080 right, 1090 left;
    // each side then in order of distance to its edge.
    EXPECT_EQ(placed(manualEdgePeekPlacements(eight(rect(0, 50, 1200, 1000)), policy)),
              (std::vector<Placed>{{"pet_0", left, 54},
                                   {"pet_1", left, 294},
                                   {"pet_2", left, 534},
                                   {"pet_3", left, 774},
                                   {"pet_4", right, 54},
                                   {"pet_6", right, 294},
                                   {"pet_5", right, 534},
                                   {"pet_7", right, 774}}));
    // Never above the visible top minus the window's height.
    EXPECT_EQ(placed(manualEdgePeekPlacements(eight(rect(0, 50, 1200, 700)), policy)),
              (std::vector<Placed>{{"pet_0", left, 54},
                                   {"pet_1", left, 294},
                                   {"pet_2", left, 534},
                                   {"pet_3", left, 550},
                                   {"pet_4", right, 54},
                                   {"pet_6", right, 294},
                                   {"pet_5", right, 534},
                                   {"pet_7", right, 550}}));
}

// Height comes before distance in a stack: pet_high, at x 10, is nearer to the edge than pet_far
// at 60, yet stands above it because its window starts at 500. In third place it is two steps of
// its own height up: 2 * 300 * 1.2 = 720 above the 4.
TEST_F(ManualEdgePeekPlacements, TheLowestAndNearestStandsAtTheBottomAndEachStepIsItsOwnHeight) {
    // High enough that the limit at the top, 2000 - 300 = 1700 for the tallest pet, plays no part.
    const Rect screen = rect(0, 0, 1200, 2000);
    // By middle: 50 left, 1150 right, then 60 left, 70 right (the shorter list), 110 left.
    const auto placements = manualEdgePeekPlacements({candidate("pet_edge", rect(0, 0, 100, 100), 0, screen),
                                                      candidate("pet_high", rect(10, 500, 100, 300), 0, screen),
                                                      candidate("pet_shorter", rect(20, 0, 100, 100), 0, screen),
                                                      candidate("pet_far", rect(60, 0, 100, 100), 0, screen),
                                                      candidate("pet_right", rect(1100, 0, 100, 100), 0, screen)},
                                                     DesktopPolicyProvider::fallback());
    // The two on the floor by distance to their edge, then the higher one; each step is the stepping pet's own
    // height times 1.2.
    EXPECT_EQ(placed(placements), (std::vector<Placed>{{"pet_edge", left, 4},
                                                       {"pet_far", left, 4 + 120},
                                                       {"pet_high", left, 4 + 2 * 300 * 1.2},
                                                       {"pet_right", right, 4},
                                                       {"pet_shorter", right, 4 + 120}}));
}

TEST_F(ManualEdgePeekPlacements, EachScreenHasItsOwnStacksAndTheLowerIndexComesFirst) {
    // The frames start at 25 and 0, so the same 4 points give 29 on the first screen and 4 on the
    // second. Coordinates are global: the second screen's middle is 2040, with the pets' middles
    // at 1550 and 2550 on either side of it.
    const Rect first = rect(0, 25, 1440, 875);
    const Rect second = rect(1440, 0, 1200, 900);
    // The second screen's pet is passed first, so the expected order shows the sorting by screen
    // index and, within a screen, left before right.
    const auto placements =
        manualEdgePeekPlacements({candidate("pet_second_left", rect(1500, 0, 100, 100), 1, second),
                                  candidate("pet_first", rect(1200, 300, 100, 100), 0, first),
                                  candidate("pet_second_right", rect(2500, 0, 100, 100), 1, second)},
                                 DesktopPolicyProvider::fallback());
    EXPECT_EQ(placed(placements), (std::vector<Placed>{{"pet_first", right, 29},
                                                       {"pet_second_left", left, 4},
                                                       {"pet_second_right", right, 4}}));
}

// Floor and spacing follow the policy argument. A padding of 10 puts the first pet at 10, and an
// inset of -6 does the same by adding 6 to the 4. A ratio of 1.5 leaves the first at 4 and puts
// the second at 4 + 1.5 * 100 = 154.
TEST_F(ManualEdgePeekPlacements, PlacementFollowsThePolicyPassedIn) {
    struct Case {
        const char* what;
        std::function<void(DesktopPolicy&)> change;
        double first, second;  // anchors of two 100-point pets at the left edge
    };
    const Case cases[] = {
        {"the built-in policy", [](DesktopPolicy&) {}, 4, 124},
        {"more landing padding", [](DesktopPolicy& p) { p.motion.placement.surfaceLandingPaddingPx = 10; }, 10, 130},
        {"a negative bottom inset lifts the floor",
         [](DesktopPolicy& p) { p.motion.placement.maximumVisibleBottomInsetPx = -6; }, 10, 130},
        {"a smaller positive bottom inset changes nothing",
         [](DesktopPolicy& p) { p.motion.placement.maximumVisibleBottomInsetPx = 12; }, 4, 124},
        {"wider spacing", [](DesktopPolicy& p) { p.edgePeek.manual.verticalSpacingRatio = 1.5; }, 4, 154},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row, so one row's change does not carry over into the next.
        auto policy = DesktopPolicyProvider::fallback();
        c.change(policy.policy);
        // The third pet is there to take the right edge. With two alone, one would go to each side
        // and no second place in a stack could be seen.
        const auto placements = manualEdgePeekPlacements(
            {candidate("pet_a", rect(0, 0, 100, 100)), candidate("pet_b", rect(10, 0, 100, 100)),
             candidate("pet_c", rect(1100, 0, 100, 100))},
            policy);
        ASSERT_EQ(placements.size(), 3u);
        EXPECT_EQ(placements[0].anchorY, c.first);
        EXPECT_EQ(placements[1].anchorY, c.second);
    }
}

// MARK: - Manual peeks: starting them

TEST(ManualEdgePeek, EveryFreePetPeeksFromItsEdgeAtOnceAndTheEndTurnsTheSwitchOff) {
    // A length of 30 s makes the session's end exact: it runs from 100 to 130.
    auto policy = DesktopPolicyProvider::fallback();
    policy.policy.edgePeek.manual.durationSeconds = 30;
    AutomaticMovementHarness h(100, policy);
    const auto a = h.addPet("pet_a", rect(100, 300, 164, 164));
    const auto quiet = h.addPet("pet_quiet", rect(700, 500, 164, 164));
    const auto b = h.addPet("pet_b", rect(1100, 300, 164, 164));
    const auto director = h.addPet("pet_director", rect(400, 300, 164, 164));
    const auto dragged = h.addPet("pet_dragged", rect(900, 300, 164, 164));
    // Three reasons to be passed over: do not disturb, an exclusive director and a drag in
    // progress. These pets get no session, while the two free ones start.
    quiet->controller().setDoNotDisturbEnabled(true);
    director->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
    Access::setUserDraggingWindow(dragged->controller(), true);
    // Switched on before the start, so that finding it off at the end means something.
    h.changeSettings([](auto& s) { s.edgePeek = true; });

    EXPECT_TRUE(h.movement->startManualEdgePeekForActivePets());
    for (const auto& [pet, side] : {std::pair{a, left}, std::pair{b, right}}) {
        const auto session = pet->controller().edgePeekSession();
        ASSERT_TRUE(session) << pet->petId();
        // The whole session is compared: each pet stands at the bottom of its side, 25 + 4 = 29,
        // starts at 100 and stays for the policy's 30 s.
        EXPECT_EQ(*session, (EdgePeekSession{EdgePeekMode::manual, side, 29, 100, 30}));
    }
    EXPECT_EQ(h.visible(*a), "edge_peek_left");
    EXPECT_EQ(h.visible(*b), "edge_peek_right");
    for (const auto& skipped : {quiet, director, dragged}) EXPECT_FALSE(skipped->controller().edgePeekSession());
    // The session and its action are there at once, but the window needs a moment to reach its
    // place beyond the edge.
    h.advanceBy(0.5);
    expectFrameNear(a->controller().window().frame(), rect(leftPeekX, 29, 164, 164));
    expectFrameNear(b->controller().window().frame(), rect(rightPeekX, 29, 164, 164));
    EXPECT_EQ(quiet->controller().window().frame(), rect(700, 500, 164, 164));

    // From 100.5 to 132.5, past the sessions' end at 130.
    h.advanceBy(32);
    EXPECT_FALSE(a->controller().edgePeekSession());
    EXPECT_FALSE(h.nativeBehavior.settings().edgePeek);
}

TEST(ManualEdgePeek, NoPetThatCanPeekAnswersFalse) {
    // Each row gives the one pet a single reason not to peek; a null arrange adds no pet at all.
    // False says that no session was begun by the call.
    struct Case {
        const char* what;
        std::vector<std::string> actions;
        std::function<void(PetRuntimeSlot&)> arrange;
    };
    const Case cases[] = {
        {"no pet at all", {}, nullptr},
        {"do not disturb", walkingPetActions, [](PetRuntimeSlot& s) { s.controller().setDoNotDisturbEnabled(true); }},
        {"already peeking", walkingPetActions,
         [](PetRuntimeSlot& s) { Access::setEdgePeekSession(s.controller(), EdgePeekSession{}); }},
        {"a director sequence", walkingPetActions, [](PetRuntimeSlot& s) { s.setDirectorRuntimeSequenceActive(true); }},
        {"no peek action", {"idle_breathe", "walk_left", "walk_right"}, [](PetRuntimeSlot&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AutomaticMovementHarness h;
        if (c.arrange) c.arrange(*h.addPet("pet_a", rect(600, 300, 164, 164), c.actions));
        EXPECT_FALSE(h.movement->startManualEdgePeekForActivePets());
    }
}

// One pet that peeks is enough for true. The pet without a peek action is nearest to the left edge
// and was added first, and its failure must not break off the round.
TEST(ManualEdgePeek, APetThatCannotPeekDoesNotStopTheOthers) {
    AutomaticMovementHarness h;
    const auto without = h.addPet("pet_without", rect(100, 300, 164, 164), {"idle_breathe"});
    const auto with = h.addPet("pet_with", rect(1100, 300, 164, 164));
    EXPECT_TRUE(h.movement->startManualEdgePeekForActivePets());
    EXPECT_FALSE(without->controller().edgePeekSession());
    EXPECT_TRUE(with->controller().edgePeekSession());
}

// pet_straddling covers 1400 to 1564, 40 points on the first screen and 124 on the second, so it
// belongs to the second although its origin lies on the first. Its middle, 1482, is left of 2040,
// so it peeks left, and pet_second with 2482 peeks right.
TEST(ManualEdgePeek, EachPetPeeksOnTheScreenItMostlyStandsOn) {
    AutomaticMovementHarness h;
    h.app.slots.window.desktop->addScreen(rect(1440, 0, 1200, 900), rect(1440, 0, 1200, 900));
    // Mostly on the second screen, near its left edge; and one on the first screen near its right edge.
    const auto straddling = h.addPet("pet_straddling", rect(1400, 300, 164, 164));
    const auto second = h.addPet("pet_second", rect(2400, 300, 164, 164));
    const auto first = h.addPet("pet_first", rect(1000, 300, 164, 164));
    EXPECT_TRUE(h.movement->startManualEdgePeekForActivePets());
    // Gives nullopt without a session, so a pet that did not peek fails the comparison instead of
    // an empty optional being read.
    const auto sideAndAnchor = [](const PetRuntimeSlot& slot) {
        const auto session = slot.controller().edgePeekSession();
        return session ? std::optional(std::pair{session->side, session->anchorY}) : std::nullopt;
    };
    EXPECT_EQ(sideAndAnchor(*straddling), std::pair(left, 4.0));
    EXPECT_EQ(sideAndAnchor(*second), std::pair(right, 4.0));
    EXPECT_EQ(sideAndAnchor(*first), std::pair(right, 29.0));
}

}  // namespace
}  // namespace plovtern
