/*
 * Holds the stroll turn and the two times that automatic movements are checked against; callers
 * pass in the clock reading and the random sample.
 */
#include "app/AutomaticMovementSchedule.hpp"

#include <algorithm>

namespace plovtern {

double delayInRange(const std::vector<double>& range, double sample) {
    if (range.size() != 2) return 0;
    // A range of 10 and 30 with sample 0.25 gives 15.
    return range[0] + (range[1] - range[0]) * std::clamp(sample, 0.0, 1.0);
}

std::optional<std::string> AutomaticMovementSchedule::takeLocomotionTurn(
    const std::vector<DesktopPolicyProvider::MultiPetAutomaticLocomotionCandidate>& candidates,
    const DesktopPolicyProvider& policyProvider) {
    // Nobody to choose from leaves the turn where it was.
    if (candidates.empty()) return std::nullopt;
    const auto selection = policyProvider.selectAutomaticLocomotionPet(candidates, nextLocomotionTurn_);
    nextLocomotionTurn_ = selection.nextStartIndex;
    return selection.petId;
}

void AutomaticMovementSchedule::activePetCountChanged(std::int64_t count) {
    // With 3 pets a turn of 5 becomes 2; with none the limit is 0, not -1.
    nextLocomotionTurn_ = std::min(std::max<std::int64_t>(count - 1, 0), nextLocomotionTurn_);
}

void AutomaticMovementSchedule::recordEdgePeekStarted(double at, double sessionLockSeconds) {
    lastAutomaticMovementAt_ = at;
    // Replaces whatever hold was set before, even a later one.
    nextEdgePeekAllowedAt_ = at + sessionLockSeconds;
}

}  // namespace plovtern
