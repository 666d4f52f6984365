#pragma once

// When pets move on their own: whose turn it is to stroll, the gap every automatic walk or peek keeps from the
// last one of any pet, and how long the next automatic edge peek waits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// lo + (hi - lo) x sample (sample limited to 0...1) for a range of exactly two numbers; 0 for any other.
double delayInRange(const std::vector<double>& range, double sample);

// Main executor only; times are uptime seconds.
class AutomaticMovementSchedule {
public:
    // The pet whose turn it is among the candidates (in activation order), and the turn passes on; none when the
    // policy lets none of them go now.
    std::optional<std::string> takeLocomotionTurn(
        const std::vector<DesktopPolicyProvider::MultiPetAutomaticLocomotionCandidate>& candidates,
        const DesktopPolicyProvider& policyProvider);
    // There are `count` active pets now: a turn beyond the last of them goes to the last.
    void activePetCountChanged(std::int64_t count);
    std::int64_t nextLocomotionTurn() const { return nextLocomotionTurn_; }

    // Whether `gap` seconds have passed since the last automatic walk or peek of any pet.
    bool isPastMovementGap(double now, double gap) const { return now - lastAutomaticMovementAt_ >= gap; }
    void recordAutomaticMovement(double at) { lastAutomaticMovementAt_ = at; }
    double lastAutomaticMovementAt() const { return lastAutomaticMovementAt_; }

    bool mayStartEdgePeek(double now) const { return now >= nextEdgePeekAllowedAt_; }
    void holdEdgePeeksUntil(double at) { nextEdgePeekAllowedAt_ = at; }
    // A peek that started at `at` counts as the latest automatic movement and holds the next peek for as long as
    // a session is locked.
    void recordEdgePeekStarted(double at, double sessionLockSeconds);
    double nextEdgePeekAllowedAt() const { return nextEdgePeekAllowedAt_; }

    // Puts the turn anywhere, out of range too, for tests of how a turn is taken from there.
    void setNextLocomotionTurnForTesting(std::int64_t turn) { nextLocomotionTurn_ = turn; }

private:
    double lastAutomaticMovementAt_ = 0;
    double nextEdgePeekAllowedAt_ = 0;
    std::int64_t nextLocomotionTurn_ = 0;
};

}  // namespace plovtern
