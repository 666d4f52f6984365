/*
 * Moves the pet's window across the screen in three ways: stepped walks and falls, a coroutine
 * move that reports success, and a short eased change of frame. A stepped motion shows its first
 * frame at once, then each step posts the next one on the main executor until the target is
 * reached and the completion runs. The stepped motions and the coroutine move share one generation
 * counter and one active flag, so starting either makes the other stop at its next check. The
 * eased change has its own counter, which both of them bump so that two movers never draw on the
 * panel together. Work waiting on the executor holds the controller weakly and has to recheck its
 * generation before touching the window.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "petwindow/PetActionSequences.hpp"
#include "petwindow/PetWindowController.hpp"
#include "petwindow/PetWindowMotionMath.hpp"
#include "platform/async/Awaitables.hpp"

namespace plovtern {

namespace {

// Spacing in seconds of the ticks used by the eased frame change and the coroutine move. Stepped
// motions don't use it: their spacing is the duration divided by the step count.
constexpr double directorMotionFrameInterval = 1.0 / 60.0;

// Compares origins only, so two frames that differ just in size are at distance zero and count as
// no move.
double originDistance(const Rect& a, const Rect& b) {
    return std::hypot(b.origin.x - a.origin.x, b.origin.y - a.origin.y);
}

// max(minimum count, the rate's whole steps over the duration). A product no 64-bit count can hold
// (a non-finite duration) falls back to the minimum, and then to one step, so such a move still ends.
std::int64_t motionStepCount(const policy::WindowMotion& motion, double duration) {
    // Truncation drops a partial step: 30 steps per second over 0.55 s gives 16.5 and so 16 steps,
    // unless the minimum count is higher.
    const double product = std::trunc(motion.animationStepsPerSecond * duration);
    // 2^63 is exact as a double, while the largest 64-bit integer is not and would round up to it.
    // Hence the upper test is >=, and the lower one is <, since -2^63 itself still fits.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // This has to come before the cast below, because converting an out-of-range double to an
    // integer is undefined behaviour.
    if (!std::isfinite(product) || product >= limit || product < -limit)
        return std::max<std::int64_t>(motion.animationStepMinimumCount, 1);
    // The result can still be below one when the configured minimum is zero or negative and the
    // duration is very short. startWindowMotion handles that case by jumping straight to the
    // target.
    return std::max(motion.animationStepMinimumCount, static_cast<std::int64_t>(product));
}

// The origin of a stepped motion at `progress`: a straight walk with a small bob, or a fall that eases in
// and rebounds once above the landing line.
Point motionOrigin(const policy::WindowMotion& motion, WindowMotionAnimation animation, const Rect& start,
                   const Rect& target, double progress, std::int64_t steps) {
    const double dx = target.origin.x - start.origin.x;
    const double dy = target.origin.y - start.origin.y;
    switch (animation) {
        case WindowMotionAnimation::locomotion: {
            // Keeps the division below valid when the configured divisor is zero or negative.
            const std::int64_t divisor = std::max<std::int64_t>(1, motion.locomotionBobStepDivisor);
            // Counts half waves of the sine, not full ones. With 48 steps and a divisor of 12 the
            // window makes 4 half waves, two up and two down. A whole number brings the bob back
            // to zero at progress 1, so the walk ends on its line without a jump.
            const auto cycles = static_cast<double>(std::max<std::int64_t>(1, steps / divisor));
            return {start.origin.x + dx * progress,
                    start.origin.y + dy * progress +
                        std::sin(std::numbers::pi * progress * cycles) * motion.locomotionBobAmplitudePx};
        }
        case WindowMotionAnimation::gravityFall: {
            // Only the travel uses the clamped value; the bounce below works from the raw progress
            // and limits itself.
            const double m = std::clamp(progress, 0.0, 1.0);
            double bounce = 0;
            // Y grows upwards here, so a start above the target gives a positive fall. A level or
            // rising move gives zero and gets no bounce.
            const double fall = std::max(0.0, start.origin.y - target.origin.y);
            if (progress > motion.gravityBounceStartProgress && fall > 0) {
                // Position within the bounce, from 0 to 1. With a start of 0.8 and a duration of
                // 0.2, progress 0.9 gives 0.5, the top of the half sine.
                const double q = (progress - motion.gravityBounceStartProgress) / motion.gravityBounceDurationProgress;
                // The height scales with the fall but stays within limits: a fall of 300 with
                // multiplier 0.1 asks for 30, and a maximum of 18 cuts it to 18. If the two limits
                // cross, the maximum wins.
                const double amplitude = std::min(
                    std::max(fall * motion.gravityBounceDistanceMultiplier, motion.gravityBounceMinAmplitudePx),
                    motion.gravityBounceMaxAmplitudePx);
                // Past the end of the bounce the value is held at 1, where the sine is back at
                // zero. A negative duration makes the value negative and skips the bounce.
                if (q >= 0) bounce = std::sin(std::min(q, 1.0) * std::numbers::pi) * amplitude;
            }
            // Sideways travel follows a smoothstep, slow at both ends: a quarter of the progress
            // covers about 0.16 of the distance. The drop follows a power curve, so an exponent of
            // 2 has covered a quarter of the height at half the progress. The bounce is added to
            // this drop while it is still running.
            return {start.origin.x + dx * (3 - 2 * m) * m * m,
                    start.origin.y + dy * std::pow(m, motion.gravityEaseExponent) + bounce};
        }
    }
    return target.origin;
}

// The platform's ease-out timing curve: the cubic Bezier through (0, 0), (0.58, 1), (1, 1).
double easeOutTiming(double progress) {
    // Written as a negation so that a NaN progress also gives 0 instead of entering the search.
    if (!(progress > 0)) return 0;
    if (progress >= 1) return 1;
    constexpr double x1 = 0.58, y1 = 1.0, x2 = 1.0, y2 = 1.0;
    // The end points 0 and 1 are built in, so only the two middle control values are passed. At t
    // = 0.5 the x curve gives 0.7175 and the y curve 0.875, which means that progress 0.7175 is
    // eased to 0.875.
    const auto bezier = [](double t, double p1, double p2) {
        const double u = 1 - t;
        return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
    };
    // x(t) rises monotonically: bisect for the parameter whose x is the progress.
    double low = 0, high = 1;
    // Sixty halvings shrink the interval to 2^-60, finer than a double can resolve near 1. The
    // fixed count also means the loop ends whatever the rounding does.
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2;
        (bezier(mid, x1, x2) < progress ? low : high) = mid;
    }
    return bezier((low + high) / 2, y1, y2);
}

// The next tick of a 60 Hz grid anchored at `startedAt` after `now`, never past `finishAt`. A wake-up that
// lands on its tick only up to rounding counts as that tick, or it would wait for the same tick again.
double nextDirectorMotionTick(double startedAt, double finishAt, double now) {
    // With a start at 10.0 and the clock at 10.02, 1.2 ticks have passed, so the next is tick 2 at
    // about 10.033. The small addition is a millionth of a tick, enough to lift 0.9999999 to 1.
    const double ticksElapsed = std::floor((now - startedAt) / directorMotionFrameInterval + 1e-6);
    return std::min(startedAt + (ticksElapsed + 1) * directorMotionFrameInterval, finishAt);
}

// Origin and size both move linearly; the easing must already be in the share. Nothing clamps it,
// so a share outside 0 to 1 would overshoot the frames.
Rect interpolatedFrame(const Rect& from, const Rect& to, double share) {
    return Rect{
        {from.origin.x + (to.origin.x - from.origin.x) * share, from.origin.y + (to.origin.y - from.origin.y) * share},
        {from.size.width + (to.size.width - from.size.width) * share,
         from.size.height + (to.size.height - from.size.height) * share}};
}

// Takes the executor by value, so the suspended sleep keeps the executor alive without needing the
// controller.
async::Task<void> sleepUntilNextTick(std::shared_ptr<async::Executor> mainExecutor, double startedAt, double finishAt) {
    const double next = nextDirectorMotionTick(startedAt, finishAt, mainExecutor->now());
    // The clock is read a second time and may have passed the tick by then, which is why the wait
    // can be negative and is clamped below.
    const double wait = next - mainExecutor->now();
    // A zero sleep still yields once to the rest of the main executor's work.
    co_await async::sleepFor(wait > 0 ? wait : 0);
}

// Accepts both a null pointer and an empty function, since callers of the start methods may pass
// no callback.
void runCompletion(const std::shared_ptr<std::function<void()>>& completion) {
    if (completion && *completion) (*completion)();
}

}  // namespace

// False has two meanings. A refusal by the guards drops onFinished for good, while a walk that is
// too short still delivers it in a later turn of the executor. A walk that starts and is then
// replaced or cancelled never calls it.
bool PetWindowController::startLocomotion(const PetLocomotionPlan& plan, std::function<void()> onFinished) {
    if (doNotDisturbEnabled_ || isWindowMotionActive_ || isUserDraggingWindow_ || pendingDropRecoveryGeneration_ ||
        edgePeekSession_) {
        return false;
    }
    auto completion = std::make_shared<std::function<void()>>(std::move(onFinished));
    const MotionStart start =
        startWindowMotion(plan.startFrame, plan.targetFrame, plan.duration, WindowMotionAnimation::locomotion,
                          WindowFramePersistenceSource::persistentIfAllowed,
                          policyProvider_.policy.motion.windowMotion.minimumDistancePx, completion);
    if (start == MotionStart::tooShort) {
        // Later, not inside the caller's own call.
        services_.mainExecutor->post([completion] { runCompletion(completion); });
        return false;
    }
    // Has to follow startWindowMotion, which clears the height unless it already equals this
    // walk's own. Set earlier, it would not mark this walk as a new one on a window's top.
    if (plan.surface == PetLocomotionSurface::windowTop) windowTopStandingY_ = plan.startFrame.origin.y;
    return true;
}

// Unlike startLocomotion, this doesn't look at a pending drop recovery, and a plan that is too
// short runs onFinished before the method returns false. Callers must be ready for the callback
// inside their own call.
bool PetWindowController::startEdgePeekApproach(const PetLocomotionPlan& plan, std::function<void()> onFinished) {
    if (doNotDisturbEnabled_ || edgePeekSession_ || isWindowMotionActive_ || isUserDraggingWindow_) return false;
    const auto& windowMotion = policyProvider_.policy.motion.windowMotion;
    // Plays before the distance is tested, so an approach too short to move the window still
    // changes the pet's action.
    playMotionAction(plan.direction == PetLocomotionDirection::left, windowMotion.playback.edgePeekApproachPriority);
    auto completion = std::make_shared<std::function<void()>>(std::move(onFinished));
    const MotionStart start = startWindowMotion(
        plan.startFrame, plan.targetFrame, plan.duration, WindowMotionAnimation::locomotion,
        WindowFramePersistenceSource::persistentIfAllowed, windowMotion.minimumDistancePx, completion);
    if (start == MotionStart::tooShort) {
        runCompletion(completion);
        return false;
    }
    return true;
}

// Common start of the stepped motions. With 4 steps over a duration d, progress 0.25 is shown at
// once, 0.5 after d/4, 0.75 after d/2, 1.0 after 3d/4, and the exact target frame after d. A
// result of tooShort means nothing was changed and the completion is left to the caller.
PetWindowController::MotionStart PetWindowController::startWindowMotion(
    const Rect& startFrame, const Rect& targetFrame, double duration, WindowMotionAnimation animation,
    WindowFramePersistenceSource persistence, double minimumDistance,
    std::shared_ptr<std::function<void()>> completion) {
    // The negated comparison also turns away a NaN distance. It must stay ahead of the state
    // changes, so that a move not worth making leaves a running one alone.
    if (!(originDistance(startFrame, targetFrame) >= minimumDistance)) return MotionStart::tooShort;
    // Only a walk along the height it stands at keeps a pet on a window's top.
    if (!(animation == WindowMotionAnimation::locomotion && windowTopStandingY_ &&
          startFrame.origin.y == *windowTopStandingY_ && targetFrame.origin.y == startFrame.origin.y)) {
        windowTopStandingY_.reset();
    }
    // Makes the pending step of an earlier motion stale; that step returns without drawing, and
    // its completion is dropped.
    const std::int64_t generation = ++activeMotionGeneration_;
    isWindowMotionActive_ = true;
    isDirectorTemporaryWindowMotionActive_ = false;
    // Without this, ticks of an eased frame change would keep pulling the window towards their own
    // target during the motion.
    endFrameAnimation();
    const auto& windowMotion = policyProvider_.policy.motion.windowMotion;
    const std::int64_t steps = motionStepCount(windowMotion, duration);
    // No steps means no division by the count and nothing to schedule: the window jumps to the
    // target and the completion runs inside this call.
    if (steps < 1) {
        lastDirectorTemporaryWindowMotionFrame_.reset();
        if (panel_) panel_->setFrame(targetFrame);
        persistCurrentFrameIfAllowed(persistence);
        isWindowMotionActive_ = false;
        persistCurrentFrameIfAllowed(persistence);
        runCompletion(completion);
        return MotionStart::started;
    }
    const double progress = 1.0 / static_cast<double>(steps);
    lastDirectorTemporaryWindowMotionFrame_.reset();
    if (panel_) {
        panel_->setFrame(
            Rect{motionOrigin(windowMotion, animation, startFrame, targetFrame, progress, steps), startFrame.size});
    }
    persistCurrentFrameIfAllowed(persistence);
    // Step 0 is the frame just drawn, so the first posted step already shows the second position.
    scheduleMotionStep(generation, 0, steps, duration, startFrame, targetFrame, animation, persistence,
                       std::move(completion));
    return MotionStart::started;
}

void PetWindowController::scheduleMotionStep(std::int64_t generation, std::int64_t step, std::int64_t steps,
                                             double duration, const Rect& startFrame, const Rect& targetFrame,
                                             WindowMotionAnimation animation, WindowFramePersistenceSource persistence,
                                             std::shared_ptr<std::function<void()>> completion) {
    // Delays are relative: a late main thread lengthens the motion instead of skipping frames.
    services_.mainExecutor->postAfter(
        duration / static_cast<double>(steps),
        [owner = weak_from_this(), generation, step, steps, duration, startFrame, targetFrame, animation, persistence,
         completion = std::move(completion)]() mutable {
            // If the controller is gone by now, the chain ends here and the completion is released
            // without running.
            if (const auto self = owner.lock()) {
                self->animateWindowMotion(generation, step, steps, duration, startFrame, targetFrame, animation,
                                          persistence, std::move(completion));
            }
        });
}

// One link of the chain: it draws the position after `step`, then either posts the next link or
// finishes the motion. Start, target and duration travel along as arguments, so later calls can't
// alter a motion already under way, though its policy values are read afresh at each step.
void PetWindowController::animateWindowMotion(std::int64_t generation, std::int64_t step, std::int64_t steps,
                                              double duration, Rect startFrame, Rect targetFrame,
                                              WindowMotionAnimation animation, WindowFramePersistenceSource persistence,
                                              std::shared_ptr<std::function<void()>> completion) {
    const std::int64_t next = step + 1;
    // Replaced or cancelled: the newer motion owns the flag, and this completion never runs.
    if (activeMotionGeneration_ != generation || !isWindowMotionActive_) return;
    const bool directorTemporary = persistence == WindowFramePersistenceSource::directorTemporary;
    if (next >= steps) {
        // The target's size is applied only here; the earlier steps keep the start frame's size,
        // so a planned change of size shows at the very end.
        const Rect last = resizedMotionFrame(generation, targetFrame.origin, targetFrame.size);
        lastDirectorTemporaryWindowMotionFrame_ = directorTemporary ? std::optional<Rect>(last) : std::nullopt;
        if (panel_) panel_->setFrame(last);
        persistCurrentFrameIfAllowed(persistence);
        // Cleared before the completion runs, because startLocomotion and startEdgePeekApproach
        // refuse while it is set, and a completion may want to start the next walk.
        isWindowMotionActive_ = false;
        if (!directorTemporary) persistCurrentFrameIfAllowed(persistence);
        runCompletion(completion);
        return;
    }
    // One ahead of the index, because progress 1/steps was already drawn when the motion began.
    const double progress = static_cast<double>(next + 1) / static_cast<double>(steps);
    const Rect frame = resizedMotionFrame(
        generation,
        motionOrigin(policyProvider_.policy.motion.windowMotion, animation, startFrame, targetFrame, progress, steps),
        startFrame.size);
    lastDirectorTemporaryWindowMotionFrame_ = directorTemporary ? std::optional<Rect>(frame) : std::nullopt;
    if (panel_) panel_->setFrame(frame);
    persistCurrentFrameIfAllowed(persistence);
    scheduleMotionStep(generation, next, steps, duration, startFrame, targetFrame, animation, persistence,
                       std::move(completion));
}

// Adapts a planned position to a resize made during the motion. A resize recorded for another
// generation is ignored. With an offset of (-10, 0), a planned origin of (100, 50) becomes (90,
// 50), and the recorded size replaces the planned one.
Rect PetWindowController::resizedMotionFrame(std::int64_t generation, Point origin, Size plannedSize) const {
    if (!motionResize_ || motionResize_->generation != generation) return Rect{origin, plannedSize};
    return Rect{{origin.x + motionResize_->offset.x, origin.y + motionResize_->offset.y}, motionResize_->size};
}

void PetWindowController::cancelActiveMotion() {
    // Dropped even when nothing is moving, so it comes before the early return.
    pendingDropRecoveryGeneration_.reset();
    if (!isWindowMotionActive_ && !isDirectorTemporaryWindowMotionActive_) return;
    // A plain motion stopped mid-way leaves the window somewhere new; a drag saves its own frame at the end.
    const bool persistsFrame =
        isWindowMotionActive_ && !isDirectorTemporaryWindowMotionActive_ && !isUserDraggingWindow_;
    // Whatever is still waiting, a posted step or a suspended move, finds a newer generation and
    // stops. The decision to save is taken above, while the flags still tell what kind of motion
    // it was.
    ++activeMotionGeneration_;
    isWindowMotionActive_ = false;
    isDirectorTemporaryWindowMotionActive_ = false;
    if (persistsFrame) persistCurrentFrameIfAllowed(WindowFramePersistenceSource::persistentIfAllowed);
}

// Places the window directly or eases it there. The remembered director frame is the destination
// from the start, even while the window is on its way, but an eased change is saved only on
// arrival.
void PetWindowController::setFrame(const Rect& frame, bool animate, WindowFramePersistenceSource persistence) {
    if (!panel_) return;
    windowTopStandingY_.reset();
    lastDirectorTemporaryWindowMotionFrame_ =
        persistence == WindowFramePersistenceSource::directorTemporary ? std::optional<Rect>(frame) : std::nullopt;
    // A newer frame replaces an animation still on its way.
    const std::int64_t generation = ++frameAnimationGeneration_;
    // Moving at once still relies on the bump above: ticks of an earlier animation would otherwise
    // pull the window off the new frame.
    if (!animate) {
        isAppKitFrameAnimationActive_ = false;
        panel_->setFrame(frame);
        persistCurrentFrameIfAllowed(persistence);
        return;
    }
    // The platform animates nothing itself: ease out towards the frame on 60 Hz ticks of the main executor.
    isAppKitFrameAnimationActive_ = true;
    const double startedAt = services_.mainExecutor->now();
    const double duration =
        std::max(0.0, policyProvider_.policy.motion.windowMotion.immediateFrameAnimationDurationSeconds);
    // Starts from where the panel is now, so a new target given halfway continues without a jump.
    // An infinite duration becomes zero, and the final frame then arrives on the next executor
    // turn, not inside this call.
    scheduleFrameAnimationTick(generation, panel_->frame(), frame, startedAt, std::isfinite(duration) ? duration : 0,
                               persistence);
}

void PetWindowController::endFrameAnimation() {
    // The animation's pending ticks see the newer generation and stop; its end is not stored.
    ++frameAnimationGeneration_;
    isAppKitFrameAnimationActive_ = false;
}

// Each tick posts the next, so at most one is waiting per animation.
void PetWindowController::scheduleFrameAnimationTick(std::int64_t generation, const Rect& fromFrame,
                                                     const Rect& toFrame, double startedAt, double duration,
                                                     WindowFramePersistenceSource persistence) {
    const double now = services_.mainExecutor->now();
    const double tick = nextDirectorMotionTick(startedAt, startedAt + duration, now);
    services_.mainExecutor->postAfter(std::max(0.0, tick - now), [owner = weak_from_this(), generation, fromFrame,
                                                                  toFrame, startedAt, duration, persistence] {
        const auto self = owner.lock();
        if (!self || self->frameAnimationGeneration_ != generation || !self->panel_) return;
        // Progress comes from the clock, so a late tick skips ahead and the animation still ends
        // on time, whereas a stepped motion would take longer.
        const double elapsed = petwindow_motion::pacedProgress(startedAt, startedAt + duration, self->services_.mainExecutor->now());
        if (elapsed < 1) {
            self->panel_->setFrame(interpolatedFrame(fromFrame, toFrame, easeOutTiming(elapsed)));
            self->scheduleFrameAnimationTick(generation, fromFrame, toFrame, startedAt, duration, persistence);
            return;
        }
        // Sets the exact target rather than an interpolated one, so no rounding remains in the
        // resting frame.
        self->panel_->setFrame(toFrame);
        self->isAppKitFrameAnimationActive_ = false;
        self->persistCurrentFrameIfAllowed(persistence);
    });
}

// Not a coroutine itself: it passes a weak owner on, so the returned task doesn't keep the
// controller alive by capturing it.
async::Task<bool> PetWindowController::runPersistentWindowMove(Rect startFrame, Rect targetFrame, double duration,
                                                               DirectorMotionEasing easing) {
    return persistentWindowMove(async::WeakOwner(weak_from_this()), startFrame, targetFrame, duration, easing);
}

// Yields true once the window is at the target, and false if the move was replaced or cancelled or
// the controller went away.
async::Task<bool> PetWindowController::persistentWindowMove(async::WeakOwner<PetWindowController> self, Rect startFrame,
                                                            Rect targetFrame, double duration,
                                                            DirectorMotionEasing easing) {
    if (!self.take()) co_return false;
    // Already there counts as success. It returns before taking a new generation, so a motion in
    // progress isn't disturbed.
    if (originDistance(startFrame, targetFrame) < 0.001) co_return true;
    const std::int64_t generation = ++self->activeMotionGeneration_;
    self->windowTopStandingY_.reset();
    self->isWindowMotionActive_ = true;
    self->isDirectorTemporaryWindowMotionActive_ = false;
    self->endFrameAnimation();
    const std::shared_ptr<async::Executor> mainExecutor = self->services_.mainExecutor;
    const double startedAt = mainExecutor->now();
    const double finishAt = startedAt + std::max(0.0, duration);
    while (true) {
        // Tested on each round because other work ran on the executor during the sleep and may
        // have started or cancelled a motion, or released the controller.
        if (!self || self->activeMotionGeneration_ != generation || !self->isWindowMotionActive_) co_return false;
        // A duration that is not positive leaves nothing to spread: the move ends at once.
        const double elapsed = petwindow_motion::pacedProgress(startedAt, finishAt, mainExecutor->now());
        const double share = value(easing, elapsed);
        if (self->panel_) {
            // The start frame's size throughout: the move only carries the window.
            self->panel_->setFrame(Rect{{startFrame.origin.x + share * (targetFrame.origin.x - startFrame.origin.x),
                                         startFrame.origin.y + share * (targetFrame.origin.y - startFrame.origin.y)},
                                        startFrame.size});
        }
        self->lastDirectorTemporaryWindowMotionFrame_.reset();
        self->persistCurrentFrameIfAllowed(WindowFramePersistenceSource::persistentIfAllowed);
        // Leaves only after the frame for full progress has been drawn and saved, so even a zero
        // duration places the window once.
        if (elapsed >= 1) break;
        // Nothing holds the window open across a frame.
        auto sleep = async::untilCancelled(self->sleepUntilNextDirectorMotionFrame(startedAt, finishAt));
        if (!co_await self.across(std::move(sleep))) {
            // The wait was broken off while the controller still exists, so the flags this move
            // set have to be cleared, unless a newer motion owns them.
            if (self) self->cancelWindowMoveIfCurrent(generation);
            co_return false;
        }
    }
    if (self->activeMotionGeneration_ != generation || !self->isWindowMotionActive_) co_return false;
    self->isWindowMotionActive_ = false;
    self->isDirectorTemporaryWindowMotionActive_ = false;
    self->persistCurrentFrameIfAllowed(WindowFramePersistenceSource::persistentIfAllowed);
    co_return true;
}

// Cleans up after an interrupted coroutine move. With a differing generation the flags belong to
// someone else and must stay as they are.
void PetWindowController::cancelWindowMoveIfCurrent(std::int64_t generation) {
    if (activeMotionGeneration_ != generation) return;
    ++activeMotionGeneration_;
    if (isWindowMotionActive_) {
        // Read before the flags are cleared: a director's temporary move must not have its frame
        // saved as the pet's own place.
        const bool directorMove = isDirectorTemporaryWindowMotionActive_;
        isWindowMotionActive_ = false;
        isDirectorTemporaryWindowMotionActive_ = false;
        if (!directorMove) persistCurrentFrameIfAllowed(WindowFramePersistenceSource::persistentIfAllowed);
    } else {
        isWindowMotionActive_ = false;
        isDirectorTemporaryWindowMotionActive_ = false;
    }
}

// Hands over only the executor and two times, so the controller isn't held while the sleep is
// pending.
async::Task<void> PetWindowController::sleepUntilNextDirectorMotionFrame(double startedAt, double finishAt) {
    return sleepUntilNextTick(services_.mainExecutor, startedAt, finishAt);
}

void PetWindowController::playMotionAction(bool movingLeft, std::int64_t priority) {
    if (!runtimeIndex_) return;
    const auto& ids = policyProvider_.policy.nativeActionIds;
    // In order of preference: the walk in the right direction, the opposite walk, then the idle
    // loop. A pet with only one walk still appears to walk when going the other way.
    const std::string* candidates[] = {movingLeft ? &ids.walkLeft : &ids.walkRight,
                                       movingLeft ? &ids.walkRight : &ids.walkLeft, &ids.idleLoop};
    for (const std::string* actionId : candidates) {
        const auto found = runtimeIndex_->actions.find(*actionId);
        if (found == runtimeIndex_->actions.end()) continue;
        const ActionFrameSequence sequence =
            actionSequence(found->second, policyProvider_.policy.motion.windowMotion.playback.locomotionLoopType);
        const ActionFramePlaybackPolicy policy{
            .priority = priority, .interruptible = true, .minimumDurationSeconds = {}, .durationSeconds = {}};
        // Forced onto the base channel with no duration limits. The search ends at the first
        // installed action, whether or not the player accepts it; with none installed, the current
        // action stays.
        playMovingPreviewToken(sequence, ActionFramePlaybackChannel::base, policy, true);
        return;
    }
}

}  // namespace plovtern
