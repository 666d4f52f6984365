/*
 * Turns each pointer sample into a decision: where the pointer is, whether reactions are allowed,
 * and whether to swat or pounce. evaluate() leads: it classifies the sample, updates the evidence
 * of play, then lets hasIntent() and updateToyWandPlay() judge the result. A returned play kind is
 * only a request; its cooldown starts when the caller reports the start through recordSwat() or
 * recordPounce(). Samples must come in time order, since stored times are subtracted from the
 * current one.
 */
#include "petwindow/PetToyWandInteractionController.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace plovtern {

PetToyWandInteractionController::PetToyWandInteractionController(double now) : pointerZoneEnteredAt_(now) {}

void PetToyWandInteractionController::reset(double now) {
    pointerZone_ = PetToyWandPointerZone::far;
    pointerZoneEnteredAt_ = now;
    intent_ = {};
    play_ = {};
}

void PetToyWandInteractionController::recordSwat(double at) { play_.lastSwatAt = at; }
void PetToyWandInteractionController::recordPounce(double at) { play_.lastPounceAt = at; }

double PetToyWandInteractionController::distance(Point point, const Rect& rect) {
    // At most one of the two differences is positive, and 0 wins within the rect's span. A point
    // 30 left of the rect and 40 past its vertical extent gives hypot(30, 40) = 50.
    const double dx = std::max({rect.minX() - point.x, 0.0, point.x - rect.maxX()});
    const double dy = std::max({rect.minY() - point.y, 0.0, point.y - rect.maxY()});
    return std::hypot(dx, dy);
}

PetToyWandPointerZone PetToyWandInteractionController::zone(double distance,
                                                            const DesktopPolicyProvider& policyProvider) {
    const auto& pointer = policyProvider.policy.toyWand.pointer;
    if (distance <= pointer.closeDistancePx) return PetToyWandPointerZone::close;
    if (distance <= pointer.nearDistancePx) return PetToyWandPointerZone::near;
    return PetToyWandPointerZone::far;
}

PetToyWandDecision PetToyWandInteractionController::evaluate(const PetToyWandInput& input) {
    const auto& toyWand = policyProvider_.policy.toyWand;
    const double now = input.now;
    const double d = distance(input.mouseLocation, input.interactionFrame);
    const PetToyWandPointerZone z = zone(d, policyProvider_);

    // A gap in the samples (another pet targeted, or a pause) breaks the evidence: what came before
    // was not one gesture.
    bool zoneChanged = false;
    if (input.isContinuousSample) {
        zoneChanged = z != pointerZone_;
        if (zoneChanged) pointerZoneEnteredAt_ = now;
    } else {
        // Only the evidence is dropped; play_ stays, so cooldowns keep running across the gap.
        intent_ = {};
        pointerZoneEnteredAt_ = now;
    }
    pointerZone_ = z;

    PetToyWandDecision decision;
    decision.pointer = PetToyWandPointerContext{
        .zone = z,
        .direction = input.mouseLocation.x >= input.interactionFrame.midX() ? PetLocomotionDirection::right
                                                                            : PetLocomotionDirection::left,
        .distance = d,
        .speed = input.speed,
        .dwellDuration = now - pointerZoneEnteredAt_,
    };
    // The pointer context is still returned, but no evidence is added. pointerZone_ has already
    // moved on, so a zone change made meanwhile is not counted later.
    if (!input.isMouseReactionEnabled || input.isUserDraggingWindow || input.isPetBusy) return decision;

    const bool near = d <= toyWand.pointer.nearDistancePx;
    const bool fast = input.speed >= toyWand.intent.minimumPointerInteractionSpeedPxPerSecond;
    bool append = false;
    bool tracking = false;
    if (near && !zoneChanged) {
        tracking = fast;
    } else if (near && fast) {
        // Reached only when the zone changed, so a fast change within reach counts both as a
        // transition and as motion.
        append = true;
        tracking = true;
    } else if (zoneChanged) {
        // A slow change, or one out of reach, counts only when it starts from within reach: a pointer
        // drifting in from afar is no play.
        append = intent_.wasNearToyZone;
    }
    if (append) intent_.interactionTimes.push_back(now);
    // Updated only after the branches above have read it, because they need the earlier sample's
    // value.
    intent_.wasNearToyZone = near;

    const double window = toyWand.intent.windowSeconds;
    std::erase_if(intent_.interactionTimes, [&](double t) { return now - t > window; });

    // Runs before hasIntent() so that this sample's own movement can complete the evidence.
    trackMotion(input, tracking, near);

    // A moving window made the pet busy above, so play is asked for with no motion under way.
    decision.isPointerReactionAllowed = true;
    if (input.isToyWandAutoTriggerEnabled && hasIntent(now)) {
        // The evidence is spent on this trigger; the next one has to be earned afresh.
        intent_.interactionTimes.clear();
        // lastAngle is kept, so the next tracked sample adds just its turn from there.
        intent_.accumulatedAngle = 0;
        intent_.nearMovementStartedAt = now;
        intent_.nearMovementDistance = 0;
        intent_.lastNearMouse = input.mouseLocation;
        if (!input.isToyWandModeEnabled) decision.modeChange = PetToyWandModeChange::enter;
        decision.playKind = updateToyWandPlay(decision.pointer, false, input.canStartToyPounce, now);
    } else if (input.isToyWandModeEnabled) {
        decision.playKind = updateToyWandPlay(decision.pointer, false, input.canStartToyPounce, now);
    }
    return decision;
}

// A tracked sample adds angle and path length. A slow one within reach changes nothing, so a short
// slowdown does not end the stretch.
void PetToyWandInteractionController::trackMotion(const PetToyWandInput& input, bool tracking, bool near) {
    const Point mouse = input.mouseLocation;
    if (tracking) {
        const double angle =
            std::atan2(mouse.y - input.interactionFrame.midY(), mouse.x - input.interactionFrame.midX());
        if (intent_.lastAngle) {
            double delta = angle - *intent_.lastAngle;
            // The angle jumps at plus or minus pi, so the shorter way round is taken: from 3.0 to
            // -3.0 the raw delta is -6.0, corrected to about 0.28.
            if (delta > std::numbers::pi) {
                delta -= 2 * std::numbers::pi;
            } else if (delta < -std::numbers::pi) {
                delta += 2 * std::numbers::pi;
            }
            // Summed without sign, so swinging back and forth around the pet builds up like
            // circling.
            intent_.accumulatedAngle += std::abs(delta);
        }
        intent_.lastAngle = angle;
        if (intent_.lastNearMouse) {
            intent_.nearMovementDistance +=
                std::hypot(mouse.x - intent_.lastNearMouse->x, mouse.y - intent_.lastNearMouse->y);
        }
        intent_.lastNearMouse = mouse;
        if (!intent_.nearMovementStartedAt) intent_.nearMovementStartedAt = input.now;
    } else if (!near) {
        // Circling survives a trip outside; the near-movement stretch does not.
        intent_.lastAngle.reset();
        intent_.lastNearMouse.reset();
        intent_.nearMovementStartedAt.reset();
        intent_.nearMovementDistance = 0;
    }
}

bool PetToyWandInteractionController::hasIntent(double now) const {
    const auto& rules = policyProvider_.policy.toyWand.intent;
    const auto& times = intent_.interactionTimes;
    // The limit applies to the whole span from oldest to newest kept change, not to each gap
    // between neighbours.
    const bool transitions = !times.empty() && static_cast<std::int64_t>(times.size()) >= rules.minimumTransitions &&
                             times.back() - times.front() <= rules.maximumTransitionGapSeconds;
    const double nearMovementSeconds = intent_.nearMovementStartedAt ? now - *intent_.nearMovementStartedAt : 0;
    const bool nearMovement = nearMovementSeconds >= rules.minimumNearMovementSeconds &&
                              intent_.nearMovementDistance >= rules.minimumNearMovementDistancePx;
    const bool orbit = intent_.accumulatedAngle >= rules.minimumOrbitRadiansPiMultiplier * std::numbers::pi;
    return transitions || nearMovement || orbit;
}

std::optional<PetToyWandPlayKind> PetToyWandInteractionController::updateToyWandPlay(
    const PetToyWandPointerContext& pointer, bool isWindowMotionActive, bool canStartToyPounce, double now) {
    const auto& toyWand = policyProvider_.policy.toyWand;
    const auto& reach = toyWand.pointer;
    const auto& pace = toyWand.activePlay;

    // The max keeps a multiplier below 1 from shrinking the radius under the near distance.
    const double playRadius = std::max(reach.nearDistancePx, reach.nearDistancePx * pace.playRadiusMultiplier);
    if (pointer.distance > playRadius || isWindowMotionActive) return std::nullopt;
    if (now - play_.lastEvaluationAt < pace.evaluationIntervalSeconds) return std::nullopt;
    // Taken before the speed check, so a slow pointer uses up the turn too: with an interval of
    // 0.5, a slow sample at 10.0 makes a fast one at 10.3 wait.
    play_.lastEvaluationAt = now;
    if (pointer.speed < toyWand.intent.minimumPointerInteractionSpeedPxPerSecond) return std::nullopt;

    const double multiplier = pointerCooldownMultiplier(activityLevel_, policyProvider_);
    // Scaled first, then clamped, and the maximum wins if the bounds cross. A scaled 6 seconds
    // with bounds 1 and 4 gives 4.
    const double swatCooldown =
        std::min(pace.maximumSwatCooldownSeconds,
                 std::max(pace.minimumSwatCooldownSeconds,
                          multiplier * reach.swatCooldownSeconds * pace.swatCooldownMultiplier));
    const double pounceCooldown =
        std::min(pace.maximumPounceCooldownSeconds,
                 std::max(pace.minimumPounceCooldownSeconds,
                          multiplier * reach.toyPounceCooldownSeconds * pace.pounceCooldownMultiplier));
    // A swat time later than now counts as zero elapsed, so the cooldown holds instead of going
    // negative.
    const bool swatReady = play_.lastSwatAt == 0 || std::max(now - play_.lastSwatAt, 0.0) >= swatCooldown;
    const bool pounceBlocked = play_.lastPounceAt != 0 && std::max(now - play_.lastPounceAt, 0.0) < pounceCooldown;

    // Tested before the pounce, so a ready swat wins whenever the pointer is within this reach.
    if (swatReady && pointer.distance <= reach.closeDistancePx * pace.closeReachMultiplier) {
        return PetToyWandPlayKind::swat;
    }
    if (canStartToyPounce && !pounceBlocked) {
        // The near zone alone is enough; elsewhere the pointer must be far enough out or fast
        // enough.
        const bool chasing = pointer.zone == PetToyWandPointerZone::near ||
                             pointer.distance >= reach.closeDistancePx * pace.chaseReachMultiplier ||
                             pointer.speed >= reach.swatMaximumSpeedPxPerSecond * pace.escapingToySpeedMultiplier;
        if (chasing) return PetToyWandPlayKind::pounce;
    }
    // Matters when closeReachMultiplier is below 1: with a close distance of 40 and 0.5, a pointer
    // at 30 misses the first test but can still be swatted if no pounce was chosen.
    if (pointer.zone == PetToyWandPointerZone::close && swatReady) return PetToyWandPlayKind::swat;
    return std::nullopt;
}

}  // namespace plovtern
