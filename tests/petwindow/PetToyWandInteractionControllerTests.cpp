/*
 * Feeds hand-made pointer samples to the toy-wand controller and checks its decisions: where the
 * pointer is, whether toy-wand mode should switch on, and whether to swat or pounce. Time comes in
 * with each sample, so samples have to follow one another in time. In between, the controller
 * remembers the current zone, the signs of play gathered so far (near movement, zone changes,
 * turning around the pet) and when it last weighed a play. Cooldowns start when the caller records
 * a swat or pounce.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "petwindow/PetToyWandInteractionController.hpp"

using namespace plovtern;

namespace {

// The pet's visible body: 100 x 100 points, centre (50, 50).
const Rect body{{0, 0}, {100, 100}};

// A point `distance` points right of the body, level with its centre.
Point rightOfBody(double distance) { return {body.maxX() + distance, body.midY()}; }

// The defaults describe a pointer moving at a playable speed without a gap, with the mode off and
// auto-trigger allowed. Tests fill this by designated initializers, which C++ accepts only in
// declaration order, so moving a member breaks them.
struct Sample {
    Point mouse;
    double speed = 100;
    double now = 10;
    // False stands for a gap before this sample: dwell starts again at zero and the turning angle
    // gathered so far is dropped.
    bool continuous = true;
    bool modeOn = false;
    bool autoTrigger = true;
    bool canPounce = false;
};

PetToyWandInput input(const Sample& s) {
    PetToyWandInput in;
    in.mouseLocation = s.mouse;
    in.speed = s.speed;
    in.interactionFrame = body;
    in.isMouseReactionEnabled = true;
    in.isToyWandModeEnabled = s.modeOn;
    in.isToyWandAutoTriggerEnabled = s.autoTrigger;
    in.canStartToyPounce = s.canPounce;
    in.isContinuousSample = s.continuous;
    in.now = s.now;
    return in;
}

std::string describe(const std::optional<PetToyWandPlayKind>& kind) {
    if (!kind) return "none";
    return *kind == PetToyWandPlayKind::swat ? "swat" : "pounce";
}

// Feeds a run of continuous samples (the first one breaks continuity, as a new gesture does) and
// returns the indices of the samples whose decision said `enter`.
std::vector<int> enterIndices(PetToyWandInteractionController& controller, int count,
                              const std::function<Sample(int)>& sampleAt) {
    // Index i is also the number of steps since the first sample of the run. The controller keeps
    // its state afterwards, which lets a test carry on with further samples.
    std::vector<int> entered;
    for (int i = 0; i < count; ++i) {
        Sample s = sampleAt(i);
        if (i == 0) s.continuous = false;
        const auto decision = controller.evaluate(input(s));
        if (decision.modeChange == PetToyWandModeChange::enter) entered.push_back(i);
    }
    return entered;
}

// Back and forth beside the pet, inside the close distance and level with its centre, so neither the
// zone nor the angle around the pet changes: only the near-movement evidence grows.
std::function<Sample(int)> shuttle(double stepPoints, double dt, double start = 10) {
    // Even samples sit at 10 and odd ones at 10 + stepPoints; a step of 60 gives 10 and 70, still
    // inside the close limit of 72. A step above 62 would cross it and add zone changes to the
    // evidence. The values are captured by copy because the returned function outlives this call.
    return [=](int i) {
        return Sample{
            .mouse = rightOfBody(i % 2 == 0 ? 10 : 10 + stepPoints), .speed = stepPoints / dt, .now = start + i * dt};
    };
}

// Small circles around the pet's centre, inside its body: 16 samples a turn.
std::function<Sample(int)> circling(double dt = 0.02, double start = 10) {
    // Neighbouring samples are about 3.9 points apart, so 140 of them make less than 550 points of
    // path, far below the 1350 that near movement needs. That leaves turning as the evidence under
    // test.
    return [=](int i) {
        const double angle = i * std::numbers::pi / 8;
        return Sample{.mouse = {body.midX() + 10 * std::cos(angle), body.midY() + 10 * std::sin(angle)},
                      .speed = 200,
                      .now = start + i * dt};
    };
}

}  // namespace

// A limit belongs to the nearer zone: 72 is still close, 180 still near. Distance goes to the
// nearest point of the body, so 103, -4 is 3 right of and 4 below the corner, hence 5. The side is
// judged against x 50, even inside the body, and a tie goes right.
TEST(PetToyWandInteractionController, ClassifiesThePointerByItsDistanceToTheBody) {
    struct Row {
        const char* name;
        Point mouse;
        PetToyWandPointerZone zone;
        PetLocomotionDirection direction;
        double distance;
    };
    const std::vector<Row> rows{
        {"100 right of the body is near", rightOfBody(100), PetToyWandPointerZone::near, PetLocomotionDirection::right,
         100},
        {"72 away is close", rightOfBody(72), PetToyWandPointerZone::close, PetLocomotionDirection::right, 72},
        {"180 away is still near", rightOfBody(180), PetToyWandPointerZone::near, PetLocomotionDirection::right, 180},
        {"beyond 180 is far", rightOfBody(180.5), PetToyWandPointerZone::far, PetLocomotionDirection::right, 180.5},
        {"left of the body", {-100, 50}, PetToyWandPointerZone::near, PetLocomotionDirection::left, 100},
        {"inside the body is 0 away", {60, 30}, PetToyWandPointerZone::close, PetLocomotionDirection::right, 0},
        {"the centre line counts as right", {50, 200}, PetToyWandPointerZone::near, PetLocomotionDirection::right, 100},
        {"just left of the centre line", {49.5, 200}, PetToyWandPointerZone::near, PetLocomotionDirection::left, 100},
        {"off a corner: to the corner", {103, -4}, PetToyWandPointerZone::close, PetLocomotionDirection::right, 5},
    };
    for (const auto& row : rows) {
        PetToyWandInteractionController controller(1);
        const auto decision = controller.evaluate(input({.mouse = row.mouse, .speed = 42, .now = 3}));
        EXPECT_EQ(decision.pointer.zone, row.zone) << row.name;
        EXPECT_EQ(decision.pointer.direction, row.direction) << row.name;
        EXPECT_DOUBLE_EQ(decision.pointer.distance, row.distance) << row.name;
        EXPECT_EQ(decision.pointer.speed, 42) << row.name;
    }
    // A body of no size: distances are measured to its point.
    EXPECT_DOUBLE_EQ(PetToyWandInteractionController::distance({3, 4}, Rect{{0, 0}, {0, 0}}), 5);
}

// Under the default limit of 72 both 30 and 50 points would be close, so near and far can come
// only from the limits of 20 and 40 set here.
TEST(PetToyWandInteractionController, ZoneThresholdsComeFromThePolicyProvider) {
    PetToyWandInteractionController controller(1);
    DesktopPolicyProvider tight = DesktopPolicyProvider::fallback();
    tight.policy.toyWand.pointer.closeDistancePx = 20;
    tight.policy.toyWand.pointer.nearDistancePx = 40;
    controller.setPolicyProvider(tight);
    EXPECT_EQ(controller.evaluate(input({.mouse = rightOfBody(30)})).pointer.zone, PetToyWandPointerZone::near);
    EXPECT_EQ(controller.evaluate(input({.mouse = rightOfBody(50)})).pointer.zone, PetToyWandPointerZone::far);
    EXPECT_EQ(controller.policyProvider().policy.toyWand.pointer.closeDistancePx, 20);
}

// One controller runs through all steps, so each dwell depends on the samples before it. Moving
// within a zone lets it grow: near is entered at 4 and reads 2 at 6. The gap at 7 restarts it, and
// at 8 it reads 1.
TEST(PetToyWandInteractionController, DwellCountsFromZoneChangesAndRestartsAfterAGap) {
    PetToyWandInteractionController controller(1);
    struct Step {
        double distance;
        double now;
        bool continuous;
        double dwell;
    };
    const std::vector<Step> steps{
        {30, 2, true, 0},      // far -> close: entered now
        {40, 3.5, true, 1.5},  // still close
        {100, 4, true, 0},     // close -> near
        {110, 6, true, 2},     // still near
        {110, 7, false, 0},    // same zone, but a gap: the dwell starts over
        {120, 8, true, 1},
    };
    for (const auto& step : steps) {
        const auto decision = controller.evaluate(
            input({.mouse = rightOfBody(step.distance), .now = step.now, .continuous = step.continuous}));
        EXPECT_DOUBLE_EQ(decision.pointer.dwellDuration, step.dwell) << "at " << step.now;
    }
}

// A blocked sample updates zone and dwell but stays out of the play pacing. Otherwise the pointer
// would seem to have just arrived when the block ends, or the first free sample would be held
// back.
TEST(PetToyWandInteractionController, BlockedSamplesKeepTheZoneButAllowNoReaction) {
    enum class Block { reactionOff, dragging, busy };
    for (const Block block : {Block::reactionOff, Block::dragging, Block::busy}) {
        PetToyWandInteractionController controller(1);
        // Toy-wand mode is on and the pointer close: an unblocked sample would swat.
        const auto blockedInput = [&](double now, double distance) {
            PetToyWandInput in = input({.mouse = rightOfBody(distance), .now = now, .modeOn = true});
            in.isMouseReactionEnabled = block != Block::reactionOff;
            in.isUserDraggingWindow = block == Block::dragging;
            in.isPetBusy = block == Block::busy;
            return in;
        };
        // Puts the pointer far away first, so the close zone seen next must have been entered on
        // the blocked sample at 10.
        controller.evaluate(input({.mouse = rightOfBody(300), .now = 9, .continuous = false}));
        auto decision = controller.evaluate(blockedInput(10, 30));
        EXPECT_EQ(decision.pointer.zone, PetToyWandPointerZone::close);
        EXPECT_FALSE(decision.modeChange);
        EXPECT_FALSE(decision.playKind);
        EXPECT_FALSE(decision.isPointerReactionAllowed);
        decision = controller.evaluate(blockedInput(10.25, 30));
        EXPECT_DOUBLE_EQ(decision.pointer.dwellDuration, 0.25) << "the zone was taken from the blocked sample";
        // The blocked samples were no play evaluations: one 0.1 s later may swat.
        decision = controller.evaluate(input({.mouse = rightOfBody(30), .now = 10.35, .modeOn = true}));
        EXPECT_TRUE(decision.isPointerReactionAllowed);
        EXPECT_EQ(decision.playKind, PetToyWandPlayKind::swat) << static_cast<int>(block);
    }
}

// Time and path must both suffice. 22 steps last 1.375 s and 23 last 1.4375 s, so 60-point steps
// enter at 23. With 40-point steps, 33 give 1320 points and 34 give 1360, long after the time was
// reached. The next stretch counts from the trigger, hence 46 and 68.
TEST(PetToyWandInteractionController, SustainedNearMovementSwitchesTheModeOnOnceTimeAndPathSuffice) {
    struct Row {
        const char* name;
        double step;
        std::optional<double> speed;  // as measured by the caller; else step / dt
        std::vector<int> entered;     // 1.4 s at 1/16 s a sample is the 23rd; path grows by `step` a sample
    };
    const std::vector<Row> rows{
        {"60-point steps: the path is long enough before the time", 60, std::nullopt, {23, 46, 69}},
        {"40-point steps: the path (1350) takes 34 samples", 40, std::nullopt, {34, 68}},
        {"a pointer said to move at 8 points a second counts", 60, 8, {23, 46, 69}},
        {"one just slower does not", 60, 7.9, {}},
    };
    for (const auto& row : rows) {
        PetToyWandInteractionController controller(1);
        const auto moving = shuttle(row.step, 0.0625);
        // Each trigger spends the evidence: the next needs the whole stretch again.
        EXPECT_EQ(enterIndices(controller, 70,
                               [&](int i) {
                                   Sample s = moving(i);
                                   // Replaces the measured speed but leaves the positions alone,
                                   // so the rows at 8 and 7.9 differ in nothing but the speed.
                                   s.speed = row.speed.value_or(s.speed);
                                   return s;
                               }),
                  row.entered)
            << row.name;
    }
}

// The evidence is complete at sample 23, while the mode is still on. If it were kept, the sample
// right after the user switches the mode off would switch it on again. Since it is spent, another
// 23 steps are needed and the trigger comes at 46.
TEST(PetToyWandInteractionController, EvidenceIsSpentEvenWhenTheModeIsAlreadyOn) {
    PetToyWandInteractionController controller(1);
    const auto moving = shuttle(60, 0.0625);
    std::vector<int> entered;
    for (int i = 0; i < 50; ++i) {
        Sample s = moving(i);
        s.continuous = i > 0;
        s.modeOn = i <= 23;  // the user switches the mode off right after the trigger
        const auto decision = controller.evaluate(input(s));
        EXPECT_TRUE(decision.isPointerReactionAllowed);
        if (i == 23) {
            EXPECT_FALSE(decision.modeChange) << "already on: no change";
        }
        if (decision.modeChange) entered.push_back(i);
    }
    EXPECT_EQ(entered, (std::vector<int>{46}));
}

// Here the evidence is kept, unlike when the mode is already on. Samples 0 to 39 cover about 2.4 s
// and 2340 points, so sample 40 triggers without a new stretch.
TEST(PetToyWandInteractionController, NoModeChangeWithoutAutoTrigger) {
    PetToyWandInteractionController controller(1);
    const auto moving = shuttle(60, 0.0625);
    EXPECT_TRUE(enterIndices(controller, 40, [&](int i) {
                    Sample s = moving(i);
                    s.autoTrigger = false;
                    return s;
                }).empty());
    // The evidence was not spent: allowing it now switches the mode on at once.
    Sample next = moving(40);
    EXPECT_EQ(controller.evaluate(input(next)).modeChange, PetToyWandModeChange::enter);
}

// Sample i makes the i-th change, so 20 changes are reached at sample 20. They span 19 intervals:
// 19 x 0.11 = 2.09 s fits into 2.2 s, 19 x 0.12 = 2.28 s does not. When slow returns are left out,
// the odd samples alone count, and the 20th of them is 39.
TEST(PetToyWandInteractionController, ZoneChangesBackAndForthShowIntent) {
    struct Row {
        const char* name;
        // Steps between 71 and 73 add up to 88 points over 45 samples, so near movement cannot be
        // what triggers in those rows.
        double nearDistance;  // the pointer alternates between 71 (close) and this
        double speed;
        double dt;
        std::optional<int> firstEnter;
    };
    const std::vector<Row> rows{
        {"close and near, quickly: 20 changes", 73, 40, 0.05, 20},
        {"20 changes within 2.2 s", 73, 40, 0.11, 20},
        {"20 changes spread over more than 2.2 s", 73, 40, 0.12, std::nullopt},
        {"out to far and back: both ways count", 181, 2200, 0.05, 20},
        {"slow re-entry from far does not count, leaving does", 181, 5, 0.05, 39},
    };
    for (const auto& row : rows) {
        PetToyWandInteractionController controller(1);
        const auto entered = enterIndices(controller, 45, [&](int i) {
            return Sample{
                .mouse = rightOfBody(i % 2 == 0 ? 71 : row.nearDistance), .speed = row.speed, .now = 10 + i * row.dt};
        });
        const std::optional<int> first = entered.empty() ? std::nullopt : std::optional<int>(entered.front());
        EXPECT_EQ(first, row.firstEnter) << row.name;
    }
}

TEST(PetToyWandInteractionController, CirclingThePetShowsIntentAndSurvivesATripOutside) {
    // 16.2 pi radians at pi/8 a sample: the 130th turn step.
    {
        PetToyWandInteractionController controller(1);
        const auto entered = enterIndices(controller, 140, circling());
        ASSERT_FALSE(entered.empty());
        EXPECT_EQ(entered.front(), 130);
    }
    struct Row {
        const char* name;
        bool continuousBreak;  // the pause sample is far away but continuous, or a gap
        // The 64 samples before the break hold 63 turn steps. The first sample back adds none, so
        // with the angle kept the missing 130 - 63 = 67 steps are complete at sample 68. With the
        // angle dropped all 130 are needed, giving 131.
        int firstEnterAfterBreak;
    };
    const std::vector<Row> rows{
        {"a trip far away keeps the angle gathered so far", true, 68},
        {"a gap throws it away", false, 131},
    };
    for (const auto& row : rows) {
        PetToyWandInteractionController controller(1);
        const auto turning = circling();
        EXPECT_TRUE(enterIndices(controller, 64, turning).empty()) << row.name;
        controller.evaluate(
            input({.mouse = rightOfBody(500), .speed = 200, .now = 12, .continuous = row.continuousBreak}));
        int firstEnter = -1;
        for (int i = 1; i <= 140 && firstEnter < 0; ++i) {
            // Times continue after the break at 12: the first sample back is number 65, at 12 + 65
            // x 0.02 = 13.3.
            Sample s = circling(0.02, 12)(64 + i);
            if (controller.evaluate(input(s)).modeChange) firstEnter = i;
        }
        EXPECT_EQ(firstEnter, row.firstEnterAfterBreak) << row.name;
    }
}

// The first twenty samples cover 19 steps, 1.1875 s and 1140 points, short of both limits. Without
// the excursion the trigger would come at 23; with it, counting starts at the return on sample 21
// and needs 23 steps, hence 44.
TEST(PetToyWandInteractionController, ALeaveFromNearRestartsTheNearMovementStretch) {
    PetToyWandInteractionController controller(1);
    const auto moving = shuttle(60, 0.0625);
    EXPECT_TRUE(enterIndices(controller, 20, moving).empty());
    // Takes the time slot of sample 20 and stays continuous, so leaving the near zone is what
    // restarts the stretch, not a gap.
    controller.evaluate(input({.mouse = rightOfBody(400), .now = moving(20).now}));
    // 23 more samples from the return: the stretch started over there.
    std::vector<int> entered;
    for (int i = 21; i < 50; ++i) {
        if (controller.evaluate(input(moving(i))).modeChange) entered.push_back(i);
    }
    EXPECT_EQ(entered, (std::vector<int>{44}));
}

// Within 46.8 points a swat is chosen. From there to 61.2 it is still a swat unless the pointer is
// faster than 437, and beyond that a pounce if one can start. A swat stands in for an impossible
// pounce while the pointer is close, but not in the near zone.
TEST(PetToyWandInteractionController, ActivePlayPicksSwatOrPounceByReachSpeedAndZone) {
    struct Row {
        const char* name;
        double distance;
        double speed;
        bool canPounce;
        std::optional<PetToyWandPlayKind> expected;
    };
    constexpr auto swat = PetToyWandPlayKind::swat;
    constexpr auto pounce = PetToyWandPlayKind::pounce;
    const std::vector<Row> rows{
        {"within swat reach (46.8) a swat wins over a pounce", 30, 100, true, swat},
        {"close, short of the chase reach, slow: swat", 50, 100, true, swat},
        {"close but escaping fast (437): pounce", 50, 500, true, pounce},
        {"close beyond the chase reach (61.2): pounce", 65, 100, true, pounce},
        {"close beyond the chase reach, no pounce possible: swat", 65, 100, false, swat},
        {"near: pounce", 150, 100, true, pounce},
        {"near, no pounce possible: nothing", 150, 100, false, std::nullopt},
        {"far inside the play radius (342): pounce", 300, 100, true, pounce},
        {"outside the play radius: nothing", 350, 100, true, std::nullopt},
        {"too slow to play", 30, 7, true, std::nullopt},
    };
    for (const auto& row : rows) {
        PetToyWandInteractionController controller(1);
        // The controller is new and nothing was recorded, so neither pacing nor a cooldown can be
        // behind an empty answer.
        const auto decision = controller.evaluate(input(
            {.mouse = rightOfBody(row.distance), .speed = row.speed, .modeOn = true, .canPounce = row.canPounce}));
        EXPECT_EQ(describe(decision.playKind), describe(row.expected)) << row.name;
        // Having nothing to play is not a block: pointer reactions stay allowed, unlike on a
        // blocked sample.
        EXPECT_TRUE(decision.isPointerReactionAllowed) << row.name;
        EXPECT_FALSE(decision.modeChange) << row.name;
    }
    // Without toy-wand mode there is no play at all.
    PetToyWandInteractionController controller(1);
    EXPECT_FALSE(controller.evaluate(input({.mouse = rightOfBody(30)})).playKind);
}

// The swats at 10 and 10.36 lie closer together than the shortest swat cooldown, 0.95 s, because
// recordSwat is not called here. Returning a play does not start its cooldown; the caller has to
// report it.
TEST(PetToyWandInteractionController, EvaluationsAreSpacedAndCountWhateverTheirAnswer) {
    PetToyWandInteractionController controller(1);
    const auto at = [&](double now, double distance, double speed = 100) {
        return describe(
            controller.evaluate(input({.mouse = rightOfBody(distance), .speed = speed, .now = now, .modeOn = true}))
                .playKind);
    };
    EXPECT_EQ(at(10, 30), "swat");
    EXPECT_EQ(at(10.2, 30), "none") << "0.2 s after an evaluation";
    EXPECT_EQ(at(10.36, 30), "swat") << "the refused sample did not move the evaluation time";
    EXPECT_EQ(at(10.8, 30, 5), "none") << "too slow, but an evaluation";
    EXPECT_EQ(at(11.0, 30), "none") << "0.2 s after the slow evaluation";
    EXPECT_EQ(at(11.3, 400), "none") << "outside the play radius: no evaluation";
    // This is 0.6 s after the evaluation at 10.8. Had the sample at 11.3 counted, this one would
    // come 0.1 s behind it and be refused.
    EXPECT_EQ(at(11.4, 30), "swat");
}

// The level scales the cooldown by 1.35 for quiet, 1 for balanced and 0.75 for lively. A balanced
// swat waits 16 x 0.08 = 1.28 s; lively makes 0.96 and just clears the floor of 0.95. A balanced
// pounce waits 7 x 0.22 = 1.54 s; lively makes 1.155 and is raised to 1.45.
TEST(PetToyWandInteractionController, CooldownsFollowTheActivityLevelWithinTheirBounds) {
    struct Row {
        const char* name;
        DesktopActivityLevel level;
        bool afterPounce;
        double elapsed;
        std::optional<PetToyWandPlayKind> expected;
    };
    constexpr auto quiet = DesktopActivityLevel::quiet;
    constexpr auto balanced = DesktopActivityLevel::balanced;
    constexpr auto lively = DesktopActivityLevel::lively;
    constexpr auto swat = PetToyWandPlayKind::swat;
    constexpr auto pounce = PetToyWandPlayKind::pounce;
    const std::vector<Row> rows{
        // Swat: 16 s x level x 0.08, kept within 0.95 ... 1.7.
        {"balanced swat 1.28 s: 1.0 s later", balanced, false, 1.0, std::nullopt},
        {"balanced swat 1.28 s: 1.4 s later", balanced, false, 1.4, swat},
        {"balanced swat just before 1.28 s", balanced, false, 1.27, std::nullopt},
        {"balanced swat just after 1.28 s", balanced, false, 1.29, swat},
        {"quiet swat 1.728 s capped to 1.7: before", quiet, false, 1.69, std::nullopt},
        {"quiet swat 1.728 s capped to 1.7: after", quiet, false, 1.71, swat},
        {"lively swat 0.96 s: before", lively, false, 0.955, std::nullopt},
        {"lively swat 0.96 s: after", lively, false, 0.965, swat},
        // Pounce: 7 s x level x 0.22, kept within 1.45 ... 2.35.
        {"balanced pounce 1.54 s: before", balanced, true, 1.53, std::nullopt},
        {"balanced pounce 1.54 s: after", balanced, true, 1.55, pounce},
        {"quiet pounce 2.079 s: before", quiet, true, 2.07, std::nullopt},
        {"quiet pounce 2.079 s: after", quiet, true, 2.09, pounce},
        {"lively pounce 1.155 s raised to 1.45: before", lively, true, 1.44, std::nullopt},
        {"lively pounce 1.155 s raised to 1.45: after", lively, true, 1.46, pounce},
    };
    const double t = 20;
    for (const auto& row : rows) {
        PetToyWandInteractionController controller(1);
        controller.setActivityLevel(row.level);
        // A swat is tried 30 points away (close, not chasing, slow); a pounce 150 points away (near).
        if (row.afterPounce) {
            controller.recordPounce(t);
        } else {
            controller.recordSwat(t);
        }
        // At 150 points a swat is out of reach, so a cooling pounce yields nothing. At 30 points a
        // swat is preferred, and while it cools the possible pounce does not take its place.
        const double distance = row.afterPounce ? 150 : 30;
        const auto decision = controller.evaluate(
            input({.mouse = rightOfBody(distance), .now = t + row.elapsed, .modeOn = true, .canPounce = true}));
        EXPECT_EQ(describe(decision.playKind), describe(row.expected)) << row.name;
    }
}

TEST(PetToyWandInteractionController, ResetForgetsPlayAndZoneButKeepsLevelAndPolicy) {
    PetToyWandInteractionController controller(1);
    controller.setActivityLevel(DesktopActivityLevel::lively);
    DesktopPolicyProvider policy = DesktopPolicyProvider::fallback();
    // One point off the default of 72, so a reset that fell back to the default policy would be
    // noticed.
    policy.policy.toyWand.pointer.closeDistancePx = 71;
    controller.setPolicyProvider(policy);
    // Lively still asks for 0.96 s between swats, so this record would block the swat tried at
    // 30.4 if the reset kept it.
    controller.recordSwat(30);
    controller.evaluate(input({.mouse = rightOfBody(30), .now = 30.1, .modeOn = true}));  // an evaluation
    // The time passed in becomes the moment the far zone was entered, which is where the dwell of
    // 0.1 s at 30.3 comes from.
    controller.reset(30.2);
    EXPECT_EQ(controller.activityLevel(), DesktopActivityLevel::lively);
    EXPECT_EQ(controller.policyProvider().policy.toyWand.pointer.closeDistancePx, 71);
    auto decision = controller.evaluate(input({.mouse = rightOfBody(500), .now = 30.3}));
    EXPECT_NEAR(decision.pointer.dwellDuration, 0.1, 1e-9) << "far since the reset";
    // Fresh pacing: neither the swat 0.4 s ago nor the evaluation 0.3 s ago holds this one back.
    decision = controller.evaluate(input({.mouse = rightOfBody(30), .now = 30.4, .modeOn = true}));
    EXPECT_EQ(decision.playKind, PetToyWandPlayKind::swat);
}
