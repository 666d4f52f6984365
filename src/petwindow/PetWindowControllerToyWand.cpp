/*
 * Works out and starts the pet's leap toward a toy pointer. The pet's visible body is the window
 * frame less its transparent margins, and distances to the pointer are taken from that body, while
 * the movement is applied to the whole window. One helper computes the target for both the check
 * and the start, so the two agree as long as panel, screen, policy and pointer stay the same. The
 * start then turns the distance left after clamping into a duration and hands the motion and its
 * completion to startWindowMotion.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "petwindow/PetWindowController.hpp"
#include "petwindow/PetWindowPlacement.hpp"

namespace plovtern {

namespace {

// Where a pounce toward `pointer` would put the window, or none when it is not worth a leap: the pointer is
// already within the pet's reach, or the screen edge leaves less than the minimum travel. The pet stops short
// of the pointer by its reach, long leaps are shortened and the vertical part is limited on its own.
std::optional<Rect> toyPounceTargetFrame(const Rect& windowFrame, const EdgeInsets& visibleContentInsets,
                                         const Rect& screenFrame, Point pointer,
                                         const DesktopPolicyProvider& provider) {
    const auto& toyWand = provider.policy.toyWand;
    const auto& pounce = toyWand.pounceMotion;
    const Rect body = PetWindowController::toyWandInteractionFrame(windowFrame, visibleContentInsets);
    const double size = std::max(body.size.width, body.size.height);
    const double dx = pointer.x - body.midX();
    const double dy = pointer.y - body.midY();
    // At least 1, so a pointer exactly on the body's centre does not divide by zero when the
    // direction is worked out below.
    const double distance = std::max(1.0, std::hypot(dx, dy));

    // The larger of a gap scaled to the pet's size and the chase distance from the policy,
    // measured from the body's centre rather than its edge.
    const double reach = std::max(pounce.contentGapInteractionSizeMultiplier * size,
                                  toyWand.pointer.closeDistancePx * toyWand.activePlay.chaseReachMultiplier);
    const double room = distance - reach;
    // Written as a negated comparison so that a room that is not a number is turned down too.
    if (!(room >= pounce.minimumRawTravelPx)) return std::nullopt;
    const double preferred = room > pounce.farRawTravelThresholdInteractionSizeMultiplier * size
                                 ? room * pounce.farRawTravelMultiplier
                                 : room;
    // The outer maximum is applied last, so the policy's minimum wins if it is ever set above the
    // maximum. The vertical limit below is built the same way.
    const double maximumTravel =
        std::max(pounce.maximumTravelMinPx,
                 std::min(pounce.maximumTravelMaxPx, std::max(size * pounce.maximumTravelInteractionSizeMultiplier,
                                                              room * pounce.maximumTravelRawTravelMultiplier)));
    const double vertical =
        std::max(pounce.verticalTravelMinPx,
                 std::min(pounce.verticalTravelMaxPx,
                          std::max(body.size.height * pounce.verticalTravelInteractionHeightMultiplier,
                                   preferred * pounce.verticalTravelPreferredTravelMultiplier)));
    // Capping by room comes last, so the preferred minimum cannot carry the pet past its reach:
    // with room 80 and a minimum of 100 the travel is 80.
    const double travel = std::min(std::max(pounce.minimumPreferredTravelPx, std::min(maximumTravel, preferred)), room);

    const double offsetX = dx / distance * travel;
    // Only the vertical part is cut, so a steep leap flattens instead of shrinking evenly. With dx
    // 300, dy 400, travel 250 and a vertical limit of 120, the offsets are 150 across and 120 up
    // instead of 200.
    const double offsetY = std::max(-vertical, std::min(vertical, dy / distance * travel));
    const Rect moved{{windowFrame.origin.x + offsetX, windowFrame.origin.y + offsetY}, windowFrame.size};
    const Rect held = PetWindowController::clampWindowFrameToVisibleBounds(moved, screenFrame, visibleContentInsets);
    // Measured after the clamp, because a pet already at the screen edge may lose most of its
    // planned travel there.
    const double actual = std::hypot(held.origin.x - windowFrame.origin.x, held.origin.y - windowFrame.origin.y);
    if (!(actual >= pounce.minimumActualTravelPx)) return std::nullopt;
    return held;
}

}  // namespace

// A 200 x 200 window at (100, 50) with insets left 20, right 30, bottom 10 and top 40 gives a 150
// x 150 body at (120, 60). The insets are sanitized first, so oversized margins cannot turn the
// body inside out.
Rect PetWindowController::toyWandInteractionFrame(const Rect& windowFrame, const EdgeInsets& visibleContentInsets) {
    const double width = windowFrame.size.width, height = windowFrame.size.height;
    if (width <= 1 || height <= 1) return windowFrame;
    const EdgeInsets insets = PetWindowPlacement::sanitizedVisibleContentInsets(visibleContentInsets, windowFrame);
    const Rect body{{windowFrame.origin.x + insets.left, windowFrame.origin.y + insets.bottom},
                    {width - insets.left - insets.right, height - insets.top - insets.bottom}};
    // Only values that are not numbers get here without a body of at least one point.
    if (!(body.size.width >= 1) || !(body.size.height >= 1)) return windowFrame;
    return body;
}

std::optional<PetToyWandPointerContext> PetWindowController::currentToyWandPointerContext(Point mouseLocation,
                                                                                          double speed,
                                                                                          double dwellDuration) const {
    if (!panel_) return std::nullopt;
    const Rect body = toyWandInteractionFrame(panel_->frame(), stageView_->visibleContentInsets());
    const double distance = PetToyWandInteractionController::distance(mouseLocation, body);
    PetToyWandPointerContext context;
    context.zone = PetToyWandInteractionController::zone(distance, policyProvider_);
    // Faces the pointer from the body's centre; a pointer straight above or below it counts as
    // right.
    context.direction = body.midX() > mouseLocation.x ? PetLocomotionDirection::left : PetLocomotionDirection::right;
    context.distance = distance;
    context.speed = speed;
    context.dwellDuration = dwellDuration;
    return context;
}

// Changes nothing and holds only for the moment of the call, which is why startToyPounce checks
// the same conditions again.
bool PetWindowController::canStartToyPounce(Point pointer, double) const {
    if (!panel_ || doNotDisturbEnabled_ || isWindowBusy()) return false;
    return toyPounceTargetFrame(panel_->frame(), stageView_->visibleContentInsets(), currentScreenFrameOrFallback(),
                                pointer, policyProvider_)
        .has_value();
}

// The early refusals return false without calling onFinished. A move too short to animate also
// returns false, but calls it first, before this method returns, so a caller cannot read false as
// a callback that never ran.
bool PetWindowController::startToyPounce(Point pointer, double pointerSpeed, std::function<void()> onFinished) {
    if (!panel_ || doNotDisturbEnabled_ || isWindowBusy()) return false;
    const Rect windowFrame = panel_->frame();
    const auto target = toyPounceTargetFrame(windowFrame, stageView_->visibleContentInsets(),
                                             currentScreenFrameOrFallback(), pointer, policyProvider_);
    if (!target) return false;
    const auto& pounce = policyProvider_.policy.toyWand.pounceMotion;
    // A fast pointer makes a quicker leap; not-a-number and negative speeds get no boost.
    double boost = pointerSpeed / pounce.pointerSpeedBoostDivisor;
    boost = boost > 0 ? std::min(boost, 1.0) : 0.0;
    // With a divisor of 1000, a base of 600 and a boost of 400, a pointer at 500 gives half the
    // boost and a speed of 800, so 400 points take 0.5 seconds before the duration limits apply.
    const double speed = pounce.baseSpeedPxPerSecond + pounce.speedBoostPxPerSecond * boost;
    const double actual = std::hypot(target->origin.x - windowFrame.origin.x, target->origin.y - windowFrame.origin.y);
    const double duration =
        std::min(pounce.maximumDurationSeconds, std::max(pounce.minimumDurationSeconds, actual / speed));
    // Shared because the motion receives the callback while the too-short branch below still has
    // to call it.
    auto completion = std::make_shared<std::function<void()>>(std::move(onFinished));
    const MotionStart start =
        startWindowMotion(windowFrame, *target, duration, WindowMotionAnimation::locomotion,
                          WindowFramePersistenceSource::persistentIfAllowed,
                          policyProvider_.policy.motion.windowMotion.toyPounceMinimumDistancePx, completion);
    if (start == MotionStart::tooShort) {
        // Too short to animate: the play goes on as if the leap had landed.
        if (*completion) (*completion)();
        return false;
    }
    return true;
}

}  // namespace plovtern
