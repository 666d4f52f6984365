/*
 * Plans walks for the pet along the desktop floor, the system bar or the top edge of the
 * foreground window; it moves nothing itself. makeRuntimeLocomotionPlan reads the window list if a
 * window top may be used, then asks makeLocomotionPlan for a plan. With a preferred surface only
 * that one is tried; otherwise the possible plans compete by weight. A plan holds a corrected
 * start frame, a target on the same lane and a duration, and an empty result means no walk. Random
 * samples are drawn in a fixed order, which repeatable plans depend on.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "petwindow/PetWindowController.hpp"
#include "petwindow/PetWindowMotionMath.hpp"
#include "platform/async/Async.hpp"

namespace plovtern {

namespace {

// x held so that the frame's width stays within the lane; a lane narrower than the frame keeps its left edge.
double clampedLaneX(double x, double width, const Rect& lane) {
    // For a lane from 100 to 500 and width 200, x stays between 100 and 300. With a lane from 100
    // to 250 the right limit would be 50, so the outer max raises it to 100.
    return std::min(std::max(lane.minX(), lane.maxX() - width), std::max(x, lane.minX()));
}

// y held between the floor (lowY) and the highest spot where the frame still fits under the screen's top.
double clampedSurfaceY(double y, double height, double lowY, const Rect& screen) {
    // On a screen too short for the frame, lowY wins: the pet keeps to the floor and sticks out at
    // the top.
    return std::min(std::max(lowY, screen.maxY() - height), std::max(y, lowY));
}

// The window list is read only for walks that may follow a window's top; the controller is held only
// after the read, so a pet closed meanwhile plans nothing.
async::Task<std::optional<PetLocomotionPlan>> runtimeLocomotionPlan(
    std::weak_ptr<PetWindowController> owner, std::optional<PetLocomotionSurface> preferredSurface,
    std::shared_ptr<QuartzWindowInfoSnapshotProvider> windowInfoSnapshots) {
    // Stays empty when the list is not needed or could not be read. That rules out only the window
    // top; the other surfaces can still be planned.
    std::optional<std::vector<WindowInfo>> windowInfos;
    if ((!preferredSurface || *preferredSurface == PetLocomotionSurface::windowTop) && windowInfoSnapshots) {
        auto read = async::untilCancelled(windowInfoSnapshots->snapshot());
        auto snapshot = co_await std::move(read);
        if (!snapshot) co_return std::nullopt;  // cancelled
        if (*snapshot) windowInfos = std::move((*snapshot)->windowInfos);
    }
    // Also covers the path without a read, which has met no cancellation check so far.
    if (co_await async::cancellationRequested()) co_return std::nullopt;
    const auto self = owner.lock();
    if (!self) co_return std::nullopt;
    co_return self->makeLocomotionPlan(preferredSurface, windowInfos);
}

}  // namespace

async::Task<std::optional<PetLocomotionPlan>> PetWindowController::makeRuntimeLocomotionPlan(
    std::optional<PetLocomotionSurface> preferredSurface) {
    // Hands over a weak pointer and a copy of the provider pointer, so the waiting task depends on
    // no member of the controller.
    return runtimeLocomotionPlan(weak_from_this(), preferredSurface, services_.windowInfoSnapshots);
}

// Refuses while anything else controls the window: a motion, a drag, a pending drop recovery or a
// peek session. The check comes after the window list has been read, so it sees the state at
// planning time.
std::optional<PetLocomotionPlan> PetWindowController::makeLocomotionPlan(
    std::optional<PetLocomotionSurface> preferredSurface, const std::optional<std::vector<WindowInfo>>& windowInfos) {
    if (doNotDisturbEnabled_ || isWindowMotionActive_ || isUserDraggingWindow_ || pendingDropRecoveryGeneration_ ||
        edgePeekSession_ || !panel_) {
        return std::nullopt;
    }
    const Rect currentFrame = panel_->frame();
    if (preferredSurface) return makeLocomotionPlan(*preferredSurface, currentFrame, windowInfos);

    const auto& weights = policyProvider_.policy.locomotion.surface.weights;
    const std::pair<PetLocomotionSurface, double> surfaces[] = {
        {PetLocomotionSurface::desktop, weights.desktop},
        {PetLocomotionSurface::systemBar, weights.systemBar},
        {PetLocomotionSurface::windowTop, weights.windowTop},
    };
    std::vector<LocomotionCandidate> candidates;
    // Each surface is planned in full before the choice, so the samples of plans that lose are
    // used up too. Changing the order of this table changes what a given run of samples produces.
    for (const auto& [surface, weight] : surfaces) {
        if (auto plan = makeLocomotionPlan(surface, currentFrame, windowInfos)) {
            candidates.push_back(LocomotionCandidate{std::move(*plan), weight});
        }
    }
    return weightedLocomotionCandidate(candidates);
}

// Builds a plan for one surface: find the lane, put the start frame on it, pick a side with room,
// then draw speed and length. Each step may refuse with an empty result.
std::optional<PetLocomotionPlan> PetWindowController::makeLocomotionPlan(
    PetLocomotionSurface surface, const Rect& currentFrame, const std::optional<std::vector<WindowInfo>>& windowInfos) {
    if (!panel_) return std::nullopt;
    const auto& policy = policyProvider_.policy;
    const auto& stroll = policy.locomotion.stroll;
    const auto& ranges = policy.locomotion.surface;
    const auto& windowMotion = policy.motion.windowMotion;
    const auto& placement = policy.motion.placement;
    const Rect screen = currentScreenFrameOrFallback();
    const double width = currentFrame.size.width, height = currentFrame.size.height;

    // Desktop and system bar walks use the full width of the screen; only a window top narrows the
    // lane.
    Rect lane = screen;
    if (surface == PetLocomotionSurface::windowTop) {
        if (!windowInfos) return std::nullopt;
        const auto windowTop = windowTopLocomotionLane(currentFrame, *windowInfos);
        if (!windowTop) return std::nullopt;
        lane = *windowTop;
    }
    // A pet 200 wide with a shortest stroll of 80 needs a lane of at least 280. The negated test
    // refuses NaN as well.
    if (!(lane.size.width >= width + stroll.minDistancePx)) return std::nullopt;

    // A bottom margin of 30 with a limit of 20 gives an inset of 20, and on a screen starting at 0
    // the frame may go down to -20. A negative margin counts as 0.
    const double inset =
        std::min(placement.maximumVisibleBottomInsetPx, std::max(0.0, stageView_->visibleContentInsets().bottom));
    const double lowY = screen.minY() - inset;
    const double startX = clampedLaneX(currentFrame.origin.x, width, lane);
    double surfaceY = currentFrame.origin.y;
    if (surface != PetLocomotionSurface::desktop) {
        // The visible feet stand on the surface line; the transparent margin below them hangs over it.
        const double top = surface == PetLocomotionSurface::windowTop ? lane.maxY() : screen.minY();
        surfaceY = petwindow_motion::surfaceStandingY(top, screen, height, stageView_->visibleContentInsets().bottom,
                                                      placement);
    }
    const double startY = clampedSurfaceY(surfaceY, height, lowY, screen);
    // May differ from the current frame when that lay outside the lane or off the surface line;
    // room and distance are measured from here.
    const Rect startFrame{{startX, startY}, currentFrame.size};

    const double leftSpace = std::max(0.0, startFrame.minX() - lane.minX());
    const double rightSpace = std::max(0.0, lane.maxX() - startFrame.maxX());
    // Two separate limits: needed decides whether a side is open at all, minimumTravel how far the
    // walk should at least go.
    const double needed = std::max(stroll.minDistancePx, stroll.minimumDirectionSpacePx);
    const double minimumTravel = std::max(stroll.minDistancePx, stroll.minimumVisibleDistancePx);
    // A side counts only when there is room and the pet can show itself walking that way.
    const bool canLeft = leftSpace >= needed && supportsLocomotionAction(policy.nativeActionIds.walkLeft);
    const bool canRight = rightSpace >= needed && supportsLocomotionAction(policy.nativeActionIds.walkRight);
    if (!canLeft && !canRight) return std::nullopt;
    PetLocomotionDirection direction = canLeft ? PetLocomotionDirection::left : PetLocomotionDirection::right;
    if (canLeft && canRight) {
        // The sample is drawn only when both sides are open; a value of exactly 0.5 goes right.
        direction = randomSample() >= 0.5 ? PetLocomotionDirection::right : PetLocomotionDirection::left;
    }
    const double space = direction == PetLocomotionDirection::left ? leftSpace : rightSpace;

    double duration = 0, speed = 0, maximumTravel = 0;
    if (surface == PetLocomotionSurface::desktop) {
        // The desktop uses a fixed duration and a fixed longest distance, so only the speed is
        // random; the other surfaces draw all three.
        duration = stroll.durationSeconds;
        speed = petwindow_motion::interpolatedRange(ranges.desktopSpeedRangePxPerSecond, randomSample());
        maximumTravel = stroll.maxDistancePx;
    } else {
        const bool windowTop = surface == PetLocomotionSurface::windowTop;
        // Drawn in this order whatever the ranges hold, so one script of samples gives one plan.
        duration = petwindow_motion::interpolatedRange(ranges.durationRangeSeconds, randomSample());
        speed = petwindow_motion::interpolatedRange(windowTop ? ranges.windowTopSpeedRangePxPerSecond : ranges.systemBarSpeedRangePxPerSecond,
                             randomSample());
        // The ratio is a share of the room on the chosen side: 0.5 of 600 allows at most 300.
        maximumTravel = petwindow_motion::interpolatedRange(windowTop ? ranges.windowTopMaximumDistanceRatioRange
                                               : ranges.systemBarMaximumDistanceRatioRange,
                                     randomSample()) *
                        space;
    }
    if (!(space > 0) || !(duration > 0) || !(speed > 0)) return std::nullopt;
    // Limited to the free space, so the minimum cannot push the pet off the lane.
    const double floor = std::min(space, minimumTravel);
    // With space 600, minimum 80, maximum 400, 5 seconds and speed 60, the smallest of 400, 600
    // and 300 gives 300. One second would give only 60, which the minimum raises to 80.
    const double distance = std::min({std::max(floor, maximumTravel), space, std::max(floor, duration * speed)});
    if (!(distance > 0) || !(distance / speed > 0)) return std::nullopt;

    const double signedDistance = direction == PetLocomotionDirection::right ? distance : -distance;
    const double targetX = clampedLaneX(startX + signedDistance, width, lane);
    // startY is already within these limits, so clamping it again leaves it unchanged and the walk
    // stays level.
    const double targetY = clampedSurfaceY(startY, height, lowY, screen);
    const Rect targetFrame{{targetX, targetY}, currentFrame.size};
    if (!(std::hypot(targetX - startX, targetY - startY) >= windowMotion.minimumDistancePx)) return std::nullopt;
    // The duration follows from the final distance, not from the drawn one, so the speed holds
    // after shortening: 250 at speed 60 takes about 4.2 seconds, even if 5 were drawn.
    return PetLocomotionPlan{surface, direction, startFrame, targetFrame, distance / speed};
}

// Picks a plan with a chance in proportion to its weight. For weights 3, 0 and 1 the total is 4: a
// sample of 0.5 leaves 2, which the first weight uses up; 0.9 leaves 3.6, then 0.6 after the
// first, and the third is chosen.
std::optional<PetLocomotionPlan> PetWindowController::weightedLocomotionCandidate(
    const std::vector<LocomotionCandidate>& candidates) {
    if (candidates.empty()) return std::nullopt;
    // Only a positive weight can be chosen: a surface weighted 0 (or less) is switched off, whatever the sample.
    const auto choosable = [](const LocomotionCandidate& candidate) { return candidate.weight > 0; };
    double total = 0;
    for (const auto& candidate : candidates) {
        if (choosable(candidate)) total += candidate.weight;
    }
    if (!(total > 0)) return candidates.front().plan;
    double remaining = total * randomSample();
    // Cannot still be null after the loop, since a total above 0 means at least one candidate was
    // choosable.
    const LocomotionCandidate* lastChoosable = nullptr;
    for (const auto& candidate : candidates) {
        if (!choosable(candidate)) continue;
        lastChoosable = &candidate;
        remaining -= candidate.weight;
        if (remaining <= 0) return candidate.plan;
    }
    // Rounding may leave a sliver after the last weight.
    return lastChoosable->plan;
}

// Returns the part of the foreground window on the screen if the pet can walk along its top. The
// caller uses its left and right ends as the lane and its maxY as the line to stand on.
std::optional<Rect> PetWindowController::windowTopLocomotionLane(const Rect& currentFrame,
                                                                const std::vector<WindowInfo>& windowInfos) const {
    const auto& policy = policyProvider_.policy;
    const auto& windowMotion = policy.motion.windowMotion;
    const Rect screen = currentScreenFrameOrFallback();
    const double width = currentFrame.size.width;
    const auto foreground = foregroundWindowFrame(windowInfos);
    if (!foreground) return std::nullopt;
    // Cut to the screen, so parts of the window beyond an edge add no walking room.
    const Rect lane = foreground->intersection(screen);
    if (lane.isEmpty()) return std::nullopt;
    if (!(lane.size.width >= width * windowMotion.foregroundWindowMinimumSurfaceWidthRatio)) return std::nullopt;
    // The pet must fit between the window's top and the top of the screen.
    if (!(lane.maxY() < screen.maxY() - policy.motion.gravityFall.windowSurfaceMinimumGapPx)) return std::nullopt;
    // Enough of the pet must already stand over the window to step onto it.
    const double overlap =
        std::max(0.0, std::min(currentFrame.maxX(), lane.maxX()) - std::max(currentFrame.minX(), lane.minX()));
    // The narrower of pet and lane is the full measure, so a pet wider than the lane can still
    // reach a ratio of 1.
    const double supported = std::min(lane.size.width, width);
    // A pet from 100 to 300 over a lane from 250 to 900 overlaps by 50, and 50 / 200 gives 0.25.
    // Below a width of 1 the plain overlap is used, which avoids dividing by almost nothing.
    const double ratio = supported >= 1 ? overlap / supported : overlap;
    if (!(ratio >= windowMotion.foregroundWindowMinimumSupportOverlapRatio)) return std::nullopt;
    // Long enough for the shortest stroll.
    if (!(lane.size.width >= width + policy.locomotion.stroll.minDistancePx)) return std::nullopt;
    return lane;
}

// Says only that a lane exists. A plan may still be refused, for example when neither side has
// enough room or a walk action.
bool PetWindowController::hasWindowTopLocomotionLane(const std::vector<WindowInfo>& windowInfos) const {
    return panel_ && windowTopLocomotionLane(panel_->frame(), windowInfos).has_value();
}

// Without a runtime index this is false for both walk actions, so no surface yields a plan.
bool PetWindowController::supportsLocomotionAction(const std::string& actionId) const {
    return runtimeIndex_ && runtimeIndex_->actions.contains(actionId);
}

// Gives the peek approach the same start as a desktop stroll in makeLocomotionPlan; the limits are
// worked out in both places and must be changed together. A height already within them is kept, so
// the pet is not dropped to the floor.
Rect PetWindowController::desktopLocomotionStartFrame(const Rect& currentFrame, const Rect& screenFrame) const {
    const Rect& s = screenFrame;
    // A transparent margin below the body may hang under the floor, up to the policy's limit.
    const auto& placement = policyProvider_.policy.motion.placement;
    const double inset =
        std::min(placement.maximumVisibleBottomInsetPx, std::max(0.0, stageView_->visibleContentInsets().bottom));
    const double lowY = s.minY() - inset;
    return Rect{{clampedLaneX(currentFrame.origin.x, currentFrame.size.width, s),
                 clampedSurfaceY(currentFrame.origin.y, currentFrame.size.height, lowY, s)},
                currentFrame.size};
}

}  // namespace plovtern
