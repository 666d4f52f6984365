#include <algorithm>
#include <cmath>
#include <utility>

#include "petwindow/PetWindowController.hpp"
#include "petwindow/PetWindowMotionMath.hpp"
#include "petwindow/PetWindowPlacement.hpp"

namespace plovtern {

// ---- User drag ----

void PetWindowController::beginUserDrag() {
    if (!isUserDraggingWindow_) ++userDragGeneration_;
    windowTopStandingY_.reset();
    pendingDropRecoveryGeneration_.reset();
    isUserDraggingWindow_ = true;
    cancelActiveMotion();
    dropEdgePeekSession();
    cancelEdgeDragHoldTracking();
    ++previewActionGeneration_;
    const bool handled = onUserDragBegan && onUserDragBegan();
    // One turn later, so that the application's own drag playback, started from the callback, goes first.
    services_.mainExecutor->post([owner = weak_from_this(), generation = userDragGeneration_, handled] {
        const auto self = owner.lock();
        if (!self || handled || !self->isUserDraggingWindow_ || self->userDragGeneration_ != generation) return;
        self->playDragReactionIfPrepared();
    });
}

void PetWindowController::endUserDrag() {
    const bool wasDragging = isUserDraggingWindow_;
    if (wasDragging) {
        isUserDraggingWindow_ = false;
        ++userDragGeneration_;
        cancelEdgeDragHoldTracking();
        ++previewActionGeneration_;
    }
    // Where the user let go is kept whatever a director move left behind.
    if (panel_) persistFrame(panel_->frame());
    // An end without a drag (the runtime was unloaded meanwhile) has nothing to recover from.
    if (!wasDragging) return;
    if ((edgePeekSession_ && edgePeekSession_->mode == EdgePeekMode::dragHold) || doNotDisturbEnabled_) return;
    const std::int64_t generation = userDragGeneration_;
    const double dragEndedAt = services_.mainExecutor->now();
    const bool directorDrop = onUserDragEnded && onUserDragEnded();
    if (gravityModeEnabled_) {
        scheduleDropRecoveryAfterDragSettles(generation, dragEndedAt, directorDrop);
    } else {
        completeDropRecovery(std::nullopt, directorDrop);
    }
}

namespace {

// How far a frame may be from a height and still stand at it (rounding of window positions).
constexpr double standingTolerance = 0.5;

constexpr double dropSettleQuietSeconds = 0.07;
constexpr double dropSettleLimitSeconds = 0.35;

// How much longer to wait before a released window counts as settled: until it has not moved for the
// quiet time, and never past the limit after the release. nullopt: settled now.
std::optional<double> dropSettleDelay(double now, double dragEndedAt, std::optional<double> lastWindowMoveUptime) {
    if (!std::isfinite(now) || !std::isfinite(dragEndedAt)) return std::nullopt;
    const double sinceEnd = std::max(0.0, now - dragEndedAt);
    if (sinceEnd >= dropSettleLimitSeconds) return std::nullopt;
    const double lastMove = lastWindowMoveUptime.value_or(dragEndedAt);
    const double sinceMove = now - std::max(dragEndedAt, lastMove);
    double quiet = dropSettleQuietSeconds;  // a move or release stamped later than now waits it all
    if (sinceMove >= 0) {
        quiet -= sinceMove;
        if (quiet <= 0) return std::nullopt;
    }
    const double delay = std::min(dropSettleLimitSeconds - sinceEnd, quiet);
    // What is left of the limit after rounding may be too little to move the clock: waiting for it
    // would only bring the same check back at the same instant.
    if (!(now + delay > now)) return std::nullopt;
    return delay;
}

// The spread of a return's speed, so that pets sent back together do not walk in step.
constexpr double safeReturnSpeedFactorLow = 0.94;
constexpr double safeReturnSpeedFactorHigh = 1.06;

// Whether a window's top (its part on the screen) can carry a pet with this frame: wide enough for it, far
// enough below the screen's top for it to stand there, and under enough of it.
bool windowTopCarries(const Rect& top, const Rect& pet, const Rect& screen, const DesktopPolicy& policy) {
    const auto& windowMotion = policy.motion.windowMotion;
    if (top.isEmpty() || !(top.size.width >= pet.size.width * windowMotion.foregroundWindowMinimumSurfaceWidthRatio) ||
        !(top.maxY() < screen.maxY() - policy.motion.gravityFall.windowSurfaceMinimumGapPx)) {
        return false;
    }
    const double overlap = std::max(0.0, std::min(pet.maxX(), top.maxX()) - std::max(pet.minX(), top.minX()));
    const double base = std::min(pet.size.width, top.size.width);
    const double support = base >= 1 ? overlap / base : overlap;
    return support >= windowMotion.foregroundWindowMinimumSupportOverlapRatio;
}

// An ordinary, visible window big enough to stand on, and enough of it on the screen.
bool isSurfaceWindow(const WindowInfo& info, const Rect& screen, const policy::WindowMotion& windowMotion) {
    if (info.layer != 0 || !(info.alpha > 0)) return false;
    const Rect& bounds = info.bounds;
    if (!(bounds.size.width >= windowMotion.foregroundWindowMinimumWidthPx) ||
        !(bounds.size.height >= windowMotion.foregroundWindowMinimumHeightPx)) {
        return false;
    }
    const double overlapWidth = std::min(bounds.maxX(), screen.maxX()) - std::max(bounds.minX(), screen.minX());
    const double overlapHeight = std::min(bounds.maxY(), screen.maxY()) - std::max(bounds.minY(), screen.minY());
    return overlapWidth >= windowMotion.foregroundWindowIntersectionMinimumWidthPx &&
           overlapHeight >= windowMotion.foregroundWindowIntersectionMinimumHeightPx;
}

// Reactions and the do-not-disturb loop: only a play that reaches the force threshold may cut them off.
ActionFramePlaybackPolicy holdingPolicy(std::int64_t priority) {
    ActionFramePlaybackPolicy policy;
    policy.priority = priority;
    policy.interruptible = false;
    return policy;
}

}  // namespace

void PetWindowController::scheduleDropRecoveryAfterDragSettles(std::int64_t generation, double dragEndedAt,
                                                               bool isDirectorDropPlaybackActive) {
    pendingDropRecoveryGeneration_ = generation;
    const auto delay = dropSettleDelay(services_.mainExecutor->now(), dragEndedAt, lastWindowMoveUptime_);
    scheduleDropRecoverySettleCheck(std::max(0.0, delay.value_or(0)), generation, dragEndedAt,
                                    isDirectorDropPlaybackActive);
}

void PetWindowController::scheduleDropRecoverySettleCheck(double after, std::int64_t generation, double dragEndedAt,
                                                          bool isDirectorDropPlaybackActive) {
    services_.mainExecutor->postAfter(
        after, [owner = weak_from_this(), generation, dragEndedAt, isDirectorDropPlaybackActive] {
            if (const auto self = owner.lock()) {
                self->continueDropRecoveryAfterDragSettles(generation, dragEndedAt, isDirectorDropPlaybackActive);
            }
        });
}

void PetWindowController::continueDropRecoveryAfterDragSettles(std::int64_t generation, double dragEndedAt,
                                                               bool isDirectorDropPlaybackActive) {
    if (pendingDropRecoveryGeneration_ != generation || userDragGeneration_ != generation || isUserDraggingWindow_) {
        return;
    }
    if (doNotDisturbEnabled_) {
        pendingDropRecoveryGeneration_.reset();
        return;
    }
    const auto delay = dropSettleDelay(services_.mainExecutor->now(), dragEndedAt, lastWindowMoveUptime_);
    if (!delay) {
        finishDropRecovery(generation, isDirectorDropPlaybackActive);
        return;
    }
    scheduleDropRecoverySettleCheck(std::max(0.0, *delay), generation, dragEndedAt, isDirectorDropPlaybackActive);
}

void PetWindowController::finishDropRecovery(std::int64_t generation, bool isDirectorDropPlaybackActive) {
    if (!gravityModeEnabled_) {
        pendingDropRecoveryGeneration_.reset();
        completeDropRecovery(std::nullopt, isDirectorDropPlaybackActive);
        return;
    }
    dropRecoverySnapshotTask_ =
        async::spawn(*services_.mainExecutor,
                     recoverDropAfterWindowListSnapshot(weak_from_this(), generation, isDirectorDropPlaybackActive));
}

async::Task<void> PetWindowController::recoverDropAfterWindowListSnapshot(std::weak_ptr<PetWindowController> owner,
                                                                          std::int64_t generation,
                                                                          bool isDirectorDropPlaybackActive) {
    std::shared_ptr<QuartzWindowInfoSnapshotProvider> provider;
    if (const auto self = owner.lock()) {
        provider = self->services_.windowInfoSnapshots;
    } else {
        co_return;
    }
    std::optional<QuartzWindowInfoSnapshot> snapshot;
    if (provider) {
        auto read = provider->snapshot();
        snapshot = co_await std::move(read);
    }
    const auto self = owner.lock();
    if (!self || self->pendingDropRecoveryGeneration_ != generation || self->userDragGeneration_ != generation ||
        self->isUserDraggingWindow_ || self->doNotDisturbEnabled_) {
        co_return;
    }
    self->pendingDropRecoveryGeneration_.reset();
    const auto plan = self->gravityFallPlanAfterDrop(snapshot ? snapshot->windowInfos : std::vector<WindowInfo>{});
    self->completeDropRecovery(plan, isDirectorDropPlaybackActive);
}

std::optional<PetGravityFallPlan> PetWindowController::gravityFallPlanAfterDrop(
    const std::vector<WindowInfo>& windowInfos) const {
    if (!gravityModeEnabled_ || doNotDisturbEnabled_ || !panel_) return std::nullopt;
    const Rect current = panel_->frame();
    const auto landing =
        gravityLandingFrame(current, currentScreenFrameOrFallback(), foregroundWindowFrame(windowInfos),
                            stageView_->visibleContentInsets(), policyProvider_);
    if (!landing) return std::nullopt;
    const auto& fall = policyProvider_.policy.motion.gravityFall;
    const double height = std::max(0.0, current.minY() - landing->minY());
    const double duration = std::min(
        fall.maxSeconds, std::max(fall.minSeconds, std::sqrt(height) / fall.sqrtDistanceDivisor + fall.baseSeconds));
    return PetGravityFallPlan{current, *landing, duration};
}

void PetWindowController::completeDropRecovery(const std::optional<PetGravityFallPlan>& plan,
                                               bool isDirectorDropPlaybackActive) {
    if (!plan) {
        if (panel_) persistFrame(panel_->frame());
        const bool handled = onUserDropRecovery && onUserDropRecovery();
        if (!handled && !isDirectorDropPlaybackActive) playDropRecoveryIfPrepared();
        return;
    }
    // The reaction goes on while the pet falls; the settle action comes with the landing.
    if (!isDirectorDropPlaybackActive) playDragReactionIfPrepared();
    startGravityFall(*plan, [owner = weak_from_this(), isDirectorDropPlaybackActive] {
        const auto self = owner.lock();
        if (!self || !self->panel_) return;
        // Landed above the floor: on a window's top, which may go away under it. Where it is now, at the size it
        // may have taken on its way down.
        const Rect landing = self->panel_->frame();
        if (landing.minY() > self->groundStandingY(landing) + standingTolerance) {
            self->windowTopStandingY_ = landing.minY();
        }
        const bool handled = self->onUserDropRecovery && self->onUserDropRecovery();
        if (!handled && !isDirectorDropPlaybackActive) self->playDropRecoveryIfPrepared();
    });
}

void PetWindowController::playDragReactionIfPrepared() {
    if (doNotDisturbEnabled_ || !runtimeIndex_) return;
    const auto& ids = policyProvider_.policy.nativeActionIds;
    const auto& playback = policyProvider_.policy.motion.windowMotion.playback;
    const ActionFramePlaybackPolicy policy = holdingPolicy(playback.dragReactionPriority);
    if (playRuntimeAction(ids.dragReact, playback.dragReactionLoopType, policy, true)) return;
    playRuntimeAction(ids.idleLoop, playback.dragReactionLoopType, policy, true);
}

void PetWindowController::playDropRecoveryIfPrepared() {
    if (doNotDisturbEnabled_ || !runtimeIndex_) return;
    const auto& ids = policyProvider_.policy.nativeActionIds;
    const auto& playback = policyProvider_.policy.motion.windowMotion.playback;
    const ActionFramePlaybackPolicy policy = holdingPolicy(playback.dropSettlePriority);
    if (playRuntimeAction(ids.dropSettle, playback.dropSettleLoopType, policy, true)) return;
    // Idling after the drop is where the pet stays: it becomes the loop to come back to.
    playRuntimeAction(ids.idleLoop, playback.locomotionLoopType, ActionFramePlaybackPolicy{}, true, true);
}

// ---- Gravity ----

bool PetWindowController::startGravityFall(const PetGravityFallPlan& plan, std::function<void()> onLanded) {
    auto completion = std::make_shared<std::function<void()>>(std::move(onLanded));
    const MotionStart start =
        startWindowMotion(plan.startFrame, plan.targetFrame, plan.duration, WindowMotionAnimation::gravityFall,
                          WindowFramePersistenceSource::persistentIfAllowed,
                          policyProvider_.policy.motion.gravityFall.minimumFallDistancePx, completion);
    if (start == MotionStart::tooShort) {
        // Nothing to fall: the pet has landed where it is.
        if (*completion) (*completion)();
        return false;
    }
    return true;
}

std::optional<Rect> PetWindowController::gravityLandingFrame(const Rect& currentFrame, const Rect& screenFrame,
                                                             const std::optional<Rect>& foregroundWindowFrame,
                                                             const EdgeInsets& visibleContentInsets,
                                                             const DesktopPolicyProvider& policyProvider) {
    if (currentFrame.isEmpty() || screenFrame.isEmpty()) return std::nullopt;
    const auto& policy = policyProvider.policy;
    const double minimumFall = policy.motion.gravityFall.minimumFallDistancePx;
    const double padding = policy.motion.placement.surfaceLandingPaddingPx;
    const EdgeInsets sanitized = PetWindowPlacement::sanitizedVisibleContentInsets(visibleContentInsets, currentFrame);
    // Only so much transparent margin may sink below the surface, however much the frame has.
    const double bottomAllowance =
        std::min(policy.motion.placement.maximumVisibleBottomInsetPx, std::max(0.0, visibleContentInsets.bottom));
    // The visible body stays on the screen; the frame's transparent sides may hang past its edges.
    const double lowX = screenFrame.minX() - sanitized.left;
    const double highX = std::max(lowX, screenFrame.maxX() - currentFrame.size.width + sanitized.right);
    const double lowY = screenFrame.minY() - bottomAllowance;
    const double highY = std::max(lowY, screenFrame.maxY() - currentFrame.size.height);
    const auto landingOrigin = [&](double surfaceY) {
        return Point{std::min(highX, std::max(currentFrame.minX(), lowX)),
                     std::min(highY, std::max(surfaceY + padding - bottomAllowance, lowY))};
    };
    const auto farEnoughBelow = [&](const Point& origin) { return currentFrame.minY() - origin.y >= minimumFall; };

    std::optional<Point> best;
    if (foregroundWindowFrame) {
        // A top under the menu bar, too narrow for the pet or mostly beside it does not hold it.
        if (const Rect top = foregroundWindowFrame->intersection(screenFrame);
            windowTopCarries(top, currentFrame, screenFrame, policy)) {
            if (const Point origin = landingOrigin(top.maxY()); farEnoughBelow(origin)) best = origin;
        }
    }
    // The highest surface far enough below catches the pet; the window top wins a tie.
    if (const Point origin = landingOrigin(screenFrame.minY());
        farEnoughBelow(origin) && (!best || origin.y > best->y)) {
        best = origin;
    }
    if (!best) return std::nullopt;
    return Rect{*best, currentFrame.size};
}

// ---- Standing on a window's top ----

Rect PetWindowController::frameStandingLike(const Rect& frame, Size size) const {
    const double deepest = policyProvider_.policy.motion.placement.maximumVisibleBottomInsetPx;
    const auto sunk = [&](Size at) {
        return std::min(deepest, std::max(0.0, stageView_->visibleContentInsets(at).bottom));
    };
    return Rect{{frame.midX() - size.width / 2, frame.minY() + sunk(frame.size) - sunk(size)}, size};
}

Rect PetWindowController::resizedDisplayFrame(const Rect& current, Size size) {
    if (isWindowMotionActive_) {
        // A walk or a fall goes on along, or down to, its line at the new size.
        const Rect resized = frameStandingLike(current, size);
        Point planned = current.origin;
        if (motionResize_ && motionResize_->generation == activeMotionGeneration_) {
            planned = {planned.x - motionResize_->offset.x, planned.y - motionResize_->offset.y};
        }
        motionResize_ = MotionResize{activeMotionGeneration_, size,
                                     {resized.minX() - planned.x, resized.minY() - planned.y}};
        if (windowTopStandingY_) *windowTopStandingY_ += resized.minY() - current.minY();
        return resized;
    }
    const Rect screen = currentScreenFrameOrFallback();
    const auto& policy = policyProvider_.policy;
    const EdgeInsets insets = stageView_->visibleContentInsets(size);
    Rect resized{{current.midX() - size.width / 2, current.midY() - size.height / 2}, size};
    const bool beforeFirstFrame = openingFrame_ && current == openingFrame_->expected;
    const bool onWindowTop =
        windowTopStandingY_ && std::abs(current.minY() - *windowTopStandingY_) <= standingTolerance;
    if (beforeFirstFrame || onWindowTop) {
        // Before its first frame has shown how much margin lies under its feet, they stay where they are.
        resized = frameStandingLike(current, size);
    } else if (const double groundY = groundStandingY(current);
               std::abs(current.minY() - groundY) < policy.motion.gravityFall.minimumFallDistancePx ||
               (groundY < screen.minY() && std::abs(current.minY() - screen.minY()) <= standingTolerance)) {
        // Where a fall would land it at this size. A window manager that keeps windows on the screen may have
        // held it up there, its bottom on the screen's edge.
        resized.origin.y =
            petwindow_motion::floorStandingY(screen, size.height, insets.bottom, policy.motion.placement);
    }
    // Kept on the screen as every move keeps the pet: its visible body inside the visible frame, only the
    // transparent margins around it (measured at the new size) may hang past the edges.
    const Rect frame = clampWindowFrameToVisibleBounds(
        resized, screen, PetWindowPlacement::sanitizedVisibleContentInsets(insets, resized));
    if (onWindowTop) windowTopStandingY_ = frame.minY();
    if (beforeFirstFrame) openingFrame_->expected = frame;
    return frame;
}

double PetWindowController::groundStandingY(const Rect& frame) const {
    return petwindow_motion::floorStandingY(currentScreenFrameOrFallback(), frame.size.height,
                                            stageView_->visibleContentInsets().bottom,
                                            policyProvider_.policy.motion.placement);
}

bool PetWindowController::fallIfWindowTopSurfaceWent(const std::vector<WindowInfo>& windowInfos) {
    if (!windowTopStandingY_ || !panel_) return false;
    if (!gravityModeEnabled_ || doNotDisturbEnabled_ || isUserDraggingWindow_ || pendingDropRecoveryGeneration_ ||
        edgePeekSession_ || isDirectorTemporaryWindowMotionActive_) {
        return false;
    }
    const double standingY = *windowTopStandingY_;
    const Rect frame = panel_->frame();
    // Put at another height by something other than a walk along this one: it no longer stands on that top.
    if (!isWindowMotionActive_ && !(std::abs(frame.minY() - standingY) <= standingTolerance)) {
        windowTopStandingY_.reset();
        return false;
    }
    const auto& policy = policyProvider_.policy;
    const Rect screen = currentScreenFrameOrFallback();
    const Rect standing{{frame.minX(), standingY}, frame.size};
    const double bottomInset = stageView_->visibleContentInsets().bottom;
    for (const auto& info : windowInfos) {
        if (info.windowNumber == panel_->windowNumber() || !isSurfaceWindow(info, screen, policy.motion.windowMotion)) {
            continue;
        }
        const Rect top = info.bounds.intersection(screen);
        if (!windowTopCarries(top, standing, screen, policy)) continue;
        // Closer than the shortest fall to where a landing on it would put the pet: the pet still stands on it.
        const double onTop =
            petwindow_motion::surfaceStandingY(top.maxY(), screen, frame.size.height, bottomInset, policy.motion.placement);
        if (std::abs(onTop - standingY) < policy.motion.gravityFall.minimumFallDistancePx) return false;
    }
    windowTopStandingY_.reset();
    // Nothing under it any more: it falls as a dropped pet does, onto a window below or the floor.
    const auto plan = gravityFallPlanAfterDrop(windowInfos);
    if (!plan) return false;
    completeDropRecovery(plan, false);
    return true;
}

// ---- Safe return ----

std::optional<Rect> PetWindowController::safeReturnTargetFrame(const std::optional<Rect>& screenFrame) const {
    if (!panel_) return std::nullopt;
    const Size size = panel_->frame().size;
    const Rect screen = screenFrame.value_or(currentScreenFrameOrFallback());
    return Rect{{petwindow_motion::rightCornerX(screen, size.width),
                 petwindow_motion::floorStandingY(screen, size.height, stageView_->visibleContentInsets().bottom,
                                                  policyProvider_.policy.motion.placement)},
                size};
}

bool PetWindowController::returnToSafePosition(const std::optional<Rect>& targetFrame,
                                               std::function<void()> onFinished) {
    if (doNotDisturbEnabled_ || isUserDraggingWindow_ || !panel_) return false;
    cancelActiveMotion();
    const std::optional<EdgePeekMode> endedPeek =
        edgePeekSession_ ? std::optional<EdgePeekMode>(edgePeekSession_->mode) : std::nullopt;
    dropEdgePeekSession();
    // Whoever waits for the peek hears of its end once the return is decided, walking or not.
    const auto reportEndedPeek = [&] {
        if (endedPeek && onEdgePeekSessionEnded) onEdgePeekSessionEnded(*endedPeek);
    };

    const Rect visible = currentScreenFrameOrFallback();
    const Rect target = targetFrame ? *targetFrame : *safeReturnTargetFrame(visible);
    const Rect current = panel_->frame();
    const auto& windowMotion = policyProvider_.policy.motion.windowMotion;
    const double dx = target.origin.x - current.origin.x;
    const double dy = target.origin.y - current.origin.y;
    const double distance = std::hypot(dx, dy);
    if (!(distance >= windowMotion.minimumDistancePx)) {
        reportEndedPeek();
        return false;
    }
    // A nearly vertical return walks left going down and right going up.
    const double deadZone = windowMotion.safeReturnDirectionDeadZonePx;
    const bool movingLeft = std::abs(dx) < deadZone ? dy < 0 : dx < 0;
    playMotionAction(movingLeft, windowMotion.playback.safeReturnPriority);

    const double speedFactor =
        safeReturnSpeedFactorLow + (safeReturnSpeedFactorHigh - safeReturnSpeedFactorLow) * randomSample();
    const auto& safeReturn = policyProvider_.policy.motion.safeReturn;
    double duration = 0;
    if (safeReturn.durationRangeSeconds.size() == 2) {
        // Longer returns walk faster, up to a full-length return across most of the screen.
        const double diagonal = std::max(std::hypot(visible.size.width, visible.size.height), 1.0);
        double share = distance / (safeReturn.screenDiagonalRatio * diagonal);
        share = std::isnan(share) ? 0 : std::clamp(share, 0.0, 1.0);
        double speed = (safeReturn.baseSpeedPxPerSecond + safeReturn.distanceBoostSpeedPxPerSecond * std::sqrt(share)) *
                       speedFactor;
        speed = std::min(std::max(speed, safeReturn.minSpeedPxPerSecond), safeReturn.maxSpeedPxPerSecond);
        duration = petwindow_motion::durationWithinRange(safeReturn.durationRangeSeconds, distance, speed);
    }
    const MotionStart start =
        startWindowMotion(panel_->frame(), target, duration, WindowMotionAnimation::locomotion,
                          WindowFramePersistenceSource::persistentIfAllowed, windowMotion.minimumDistancePx,
                          std::make_shared<std::function<void()>>(std::move(onFinished)));
    reportEndedPeek();
    return start == MotionStart::started;
}

// ---- Do-not-disturb ----

void PetWindowController::enterDoNotDisturbPlayback(bool allowPlayback) {
    cancelActiveMotion();
    dropEdgePeekSession();
    cancelEdgeDragHoldTracking();
    stageView_->setToyWandCursorEnabled(false);
    if (!allowPlayback || !runtimeIndex_) return;
    const auto& ids = policyProvider_.policy.nativeActionIds;
    const auto& playback = policyProvider_.policy.motion.windowMotion.playback;
    const ActionFramePlaybackPolicy policy = holdingPolicy(playback.doNotDisturbPriority);
    for (const std::string* actionId : {&ids.sleepLoop, &ids.idleLoop}) {
        if (!runtimeIndex_->actions.contains(*actionId)) continue;
        // Refused or not, the first one the pet has is the one: no other is tried.
        playRuntimeAction(*actionId, playback.doNotDisturbLoopType, policy, false, true);
        return;
    }
}

void PetWindowController::exitDoNotDisturbPlayback() {
    const auto& idleLoop = policyProvider_.policy.nativeActionIds.idleLoop;
    if (runtimeIndex_ && runtimeIndex_->actions.contains(idleLoop) &&
        playRuntimeAction(idleLoop, policyProvider_.policy.motion.windowMotion.playback.doNotDisturbLoopType,
                          ActionFramePlaybackPolicy{}, false, true)) {
        return;
    }
    restoreReturnLoop();
}

// ---- Foreground window ----

std::optional<Rect> PetWindowController::foregroundWindowFrame(const std::vector<WindowInfo>& windowInfos) const {
    std::optional<std::int32_t> preferred;
    if (const auto& workspace = services_.desktop.workspace) {
        if (const auto frontmost = workspace->frontmostApplication();
            frontmost && frontmost->processId != workspace->currentProcessId()) {
            preferred = frontmost->processId;
        }
    }
    std::set<std::uint64_t> excluded;
    if (panel_) excluded.insert(panel_->windowNumber());
    if (preferred) {
        if (auto frame = foregroundWindowFrame(windowInfos, preferred, excluded)) return frame;
    }
    return foregroundWindowFrame(windowInfos, std::nullopt, excluded);
}

std::optional<Rect> PetWindowController::foregroundWindowFrame(
    const std::vector<WindowInfo>& windowInfos, std::optional<std::int32_t> preferredProcessId,
    const std::set<std::uint64_t>& excludedWindowNumbers) const {
    const Rect screen = currentScreenFrameOrFallback();
    const auto& windowMotion = policyProvider_.policy.motion.windowMotion;
    // Front to back: the first ordinary, visible, big enough window on the pet's screen.
    for (const auto& info : windowInfos) {
        if (preferredProcessId && info.ownerProcessId != *preferredProcessId) continue;
        if (excludedWindowNumbers.contains(info.windowNumber)) continue;
        if (isSurfaceWindow(info, screen, windowMotion)) return info.bounds;
    }
    return std::nullopt;
}

}  // namespace plovtern
