/*
 * Checks the schedule with times passed in as plain numbers, so the outcome never depends on a
 * real clock. The later cases read back the index of the next pet to walk, the time of the last
 * automatic movement and the time until which edge peeks are held. Within a case one schedule is
 * carried from step to step, so each expectation rests on the calls before it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/AutomaticMovementSchedule.hpp"

namespace plovtern {
namespace {

using Candidate = DesktopPolicyProvider::MultiPetAutomaticLocomotionCandidate;

TEST(AutomaticMovementSchedule, ADelayIsDrawnWithinATwoNumberRangeAndIsZeroForAnyOther) {
    struct Row {
        std::vector<double> range;
        double sample;
        double delay;
    };
    // Samples are clamped to 0 through 1, so -2 gives 30 and 3 gives 90. A reversed range is not
    // sorted: 90 + 0.25 * (30 - 90) is 75, where sorting would give 45.
    const Row rows[] = {
        {{30, 90}, 0, 30},    {{30, 90}, 0.5, 60}, {{30, 90}, 1, 90}, {{30, 90}, -2, 30},  {{30, 90}, 3, 90},
        {{90, 30}, 0.25, 75}, {{}, 0.5, 0},        {{45}, 0.5, 0},    {{1, 2, 3}, 0.5, 0},
    };
    for (const auto& row : rows) {
        EXPECT_DOUBLE_EQ(delayInRange(row.range, row.sample), row.delay) << row.range.size() << " " << row.sample;
    }
}

TEST(AutomaticMovementSchedule, TurnsPassAlongThePetsAndStayWithinThemWhenPetsLeave) {
    const auto& policy = DesktopPolicyProvider::fallback();
    const std::vector<Candidate> three{{"pet_a", false}, {"pet_b", false}, {"pet_c", false}};
    AutomaticMovementSchedule schedule;
    EXPECT_EQ(schedule.takeLocomotionTurn(three, policy), "pet_a");
    EXPECT_EQ(schedule.takeLocomotionTurn(three, policy), "pet_b");
    EXPECT_EQ(schedule.nextLocomotionTurn(), 2);

    // Nobody to choose from: the turn waits where it is.
    EXPECT_EQ(schedule.takeLocomotionTurn({}, policy), std::nullopt);
    EXPECT_EQ(schedule.nextLocomotionTurn(), 2);

    // The third pet left: the turn goes to the last that stayed.
    schedule.activePetCountChanged(2);
    EXPECT_EQ(schedule.nextLocomotionTurn(), 1);
    EXPECT_EQ(schedule.takeLocomotionTurn({three[0], three[1]}, policy), "pet_b");
    // Index 1 was the last of two pets, so the turn wraps to the first.
    EXPECT_EQ(schedule.nextLocomotionTurn(), 0);

    // The turn is already 0 here; moving it to 1 first makes the next check prove a reset.
    schedule.setNextLocomotionTurnForTesting(1);
    schedule.activePetCountChanged(0);
    EXPECT_EQ(schedule.nextLocomotionTurn(), 0) << "no pets left";
    schedule.activePetCountChanged(3);
    EXPECT_EQ(schedule.nextLocomotionTurn(), 0) << "more pets move no turn";
}

TEST(AutomaticMovementSchedule, AnAutomaticPeekHoldsTheNextPeekAndEveryAutomaticMovementForItsGap) {
    AutomaticMovementSchedule schedule;
    EXPECT_TRUE(schedule.mayStartEdgePeek(0));
    // With nothing recorded yet, the gap counts from time 0 and its end is inclusive.
    EXPECT_FALSE(schedule.isPastMovementGap(17.9, 18));
    EXPECT_TRUE(schedule.isPastMovementGap(18, 18));

    schedule.recordEdgePeekStarted(1000, 60);
    EXPECT_EQ(schedule.lastAutomaticMovementAt(), 1000);
    EXPECT_EQ(schedule.nextEdgePeekAllowedAt(), 1060);
    EXPECT_FALSE(schedule.mayStartEdgePeek(1059.9));
    EXPECT_TRUE(schedule.mayStartEdgePeek(1060));
    EXPECT_FALSE(schedule.isPastMovementGap(1017.9, 18));
    EXPECT_TRUE(schedule.isPastMovementGap(1018, 18));

    // A walk moves the gap on and leaves the peek's hold alone; a cooldown moves the hold alone.
    schedule.recordAutomaticMovement(1030);
    // 1040 is past the peek's own gap, which ended at 1018, but the walk's gap runs to 1030 + 18 =
    // 1048.
    EXPECT_FALSE(schedule.isPastMovementGap(1040, 18));
    EXPECT_EQ(schedule.nextEdgePeekAllowedAt(), 1060);
    schedule.holdEdgePeeksUntil(1200);
    EXPECT_FALSE(schedule.mayStartEdgePeek(1100));
    EXPECT_EQ(schedule.lastAutomaticMovementAt(), 1030);
}

}  // namespace
}  // namespace plovtern
