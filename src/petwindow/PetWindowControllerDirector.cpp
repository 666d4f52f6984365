/*
 * Runs a pet window's scripted effects as coroutines: moves, holds of scale, rotation or opacity,
 * combined timelines, and a walk to another screen. Each effect bumps a generation counter on the
 * controller and keeps the number as its token; after a wait it compares the two, and a mismatch
 * means something newer has taken over. Visual effects also share one stored baseline per
 * property, set by the first effect and cleared by whichever restores it. The coroutines hold the
 * controller weakly and give up their strong hold before waiting, so they must check it again
 * afterwards. Geometry helpers turn named targets into frames clamped to a screen.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "petwindow/PetWindowController.hpp"
#include "petwindow/PetWindowMotionMath.hpp"
#include "platform/async/Async.hpp"

namespace plovtern {

namespace {

// Cuts each axis of a relative move before it is added to the window origin; the resulting frame
// is then clamped to the screen as well.
constexpr double maximumDirectorOffset = 100000;
// Shared floor for moves and holds, so a zero or negative duration still gives a very short effect
// instead of a refusal.
constexpr double minimumDirectorDuration = 0.001;
constexpr double maximumDirectorDuration = 600;
// A timeline document never runs longer than this; one built in code is cut here too.
constexpr std::int64_t maximumTimelineDurationMs = 600000;
// Used both for choosing the facing and for the walk itself, so the two work from the same landing
// frame.
constexpr double traverseEdgeInset = 100;
// The speed decides the time only between 1980 and 4680 points; outside that range the two move
// durations below take over.
constexpr double traverseTravelSpeed = 900;  // points per second
constexpr double traverseMinimumMoveDuration = 2.2;
constexpr double traverseMaximumMoveDuration = 5.2;
// These bound the wait for the prepare and land actions, so a one-frame action is still seen and a
// very long one cannot stall the walk.
constexpr double traverseMinimumActionWait = 0.35;
constexpr double traverseMaximumActionWait = 8;
constexpr const char* traversePrepareActionId = "cross_screen_prepare";
constexpr const char* traverseTravelActionId = "cross_screen_travel";
constexpr const char* traverseLandActionId = "cross_screen_land";

const ActionFramePlaybackPolicy traversePlaybackPolicy{
    .priority = 9500, .interruptible = false, .minimumDurationSeconds = {}, .durationSeconds = {}};

// Unlike std::clamp this is defined when low exceeds high, in which case high wins. A NaN value
// passes through unchanged because both comparisons are false, so callers must reject NaN first.
double clampedTo(double value, double low, double high) { return std::min(std::max(value, low), high); }

// Nullopt for a name the director vocabulary does not know; no name is linear.
std::optional<DirectorMotionEasing> easingNamed(const std::optional<std::string>& name) {
    // A missing name and an unknown one differ: the first gives a usable easing, the second an
    // empty result that makes the move return false.
    if (!name) return DirectorMotionEasing::linear;
    return directorMotionEasingFromString(*name);
}

// Ends the wait early; the caller looks at the cancellation itself where it matters.
async::Task<void> sleepIgnoringCancellation(double seconds) {
    (void)co_await async::untilCancelled(async::sleepFor(seconds));
}

}  // namespace

// ---- Temporary moves ----

async::Task<bool> PetWindowController::runDirectorTemporaryMoveBy(double dx, double dy, double duration,
                                                                  std::optional<std::string> easing) {
    // The coroutine gets a weak reference, so a pending move does not by itself keep the
    // controller alive.
    return directorTemporaryMoveBy(async::WeakOwner(weak_from_this()), dx, dy, duration, std::move(easing));
}

async::Task<bool> PetWindowController::directorTemporaryMoveBy(async::WeakOwner<PetWindowController> self, double dx,
                                                               double dy, double duration,
                                                               std::optional<std::string> easingName) {
    // take() must come first, since self may only be dereferenced once it has succeeded.
    if (!self.take() || !self->panel_ || self->isWindowBusy()) co_return false;
    // This has to precede the clamping, which would let a NaN through into the window origin.
    if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(duration)) co_return false;
    const auto easing = easingNamed(easingName);
    if (!easing) co_return false;
    dx = clampedTo(dx, -maximumDirectorOffset, maximumDirectorOffset);
    dy = clampedTo(dy, -maximumDirectorOffset, maximumDirectorOffset);
    duration = clampedTo(duration, minimumDirectorDuration, maximumDirectorDuration);
    // Too small to see, so it counts as done without touching the window. It comes after the
    // easing check, so an unknown easing name fails even for a zero offset.
    if (std::abs(dx) < 0.001 && std::abs(dy) < 0.001) co_return true;
    const Rect frame = self->panel_->frame();
    // A relative move keeps the body on the screen like an absolute one does.
    const Rect target = clampWindowFrameToVisibleBounds(Rect{{frame.origin.x + dx, frame.origin.y + dy}, frame.size},
                                                        self->currentScreenFrameOrFallback(),
                                                        self->stageView_->visibleContentInsets());
    // The task is created while self is still held, because the call goes through it. The hold is
    // then dropped before awaiting, since the inner coroutine has its own weak reference and this
    // one would otherwise keep the controller alive for the whole move.
    auto move = self->runDirectorTemporaryMove(frame, target, duration, *easing);
    self.release();
    co_return co_await std::move(move);
}

async::Task<bool> PetWindowController::runDirectorTemporaryMoveTo(DirectorPackMoveTarget target, double duration,
                                                                  std::optional<std::string> easing) {
    return directorTemporaryMoveTo(async::WeakOwner(weak_from_this()), std::move(target), duration, std::move(easing));
}

async::Task<bool> PetWindowController::directorTemporaryMoveTo(async::WeakOwner<PetWindowController> self,
                                                               DirectorPackMoveTarget target, double duration,
                                                               std::optional<std::string> easingName) {
    // The duration is tested here because it is only clamped further down, and clamping does not
    // remove a NaN.
    if (!self.take() || !self->panel_ || self->isWindowBusy() || !std::isfinite(duration)) co_return false;
    const auto easing = easingNamed(easingName);
    if (!easing) co_return false;
    const Rect frame = self->panel_->frame();
    // The target is resolved once, before the move starts, so a mouse target is where the pointer
    // was then and is not followed. An empty result, such as a cross-screen target with one
    // screen, fails the move.
    const auto targetFrame = self->directorMoveTargetFrame(target, frame);
    if (!targetFrame) co_return false;
    auto move = self->runDirectorTemporaryMove(
        frame, *targetFrame, clampedTo(duration, minimumDirectorDuration, maximumDirectorDuration), *easing);
    self.release();
    co_return co_await std::move(move);
}

async::Task<bool> PetWindowController::runDirectorTemporaryMove(Rect startFrame, Rect targetFrame, double duration,
                                                                DirectorMotionEasing easing) {
    // Both frames are passed by value, so the path is fixed at this point even if the window is
    // moved by something else before the first step.
    return directorTemporaryMove(async::WeakOwner(weak_from_this()), startFrame, targetFrame, duration, easing);
}

async::Task<bool> PetWindowController::directorTemporaryMove(async::WeakOwner<PetWindowController> self,
                                                             Rect startFrame, Rect targetFrame, double duration,
                                                             DirectorMotionEasing easing) {
    // The busy check belongs to the MoveBy and MoveTo coroutines; this one takes over the window
    // motion without asking.
    if (!self.take()) co_return false;
    // Returning before the generation is bumped means that a move with nowhere to go disturbs no
    // other motion.
    if (std::hypot(targetFrame.origin.x - startFrame.origin.x, targetFrame.origin.y - startFrame.origin.y) < 0.001) {
        co_return true;
    }
    // Bumping the shared counter makes an older motion loop of this kind fail its own comparison
    // when it next wakes and stop.
    const std::int64_t generation = ++self->activeMotionGeneration_;
    self->isWindowMotionActive_ = true;
    self->isDirectorTemporaryWindowMotionActive_ = true;
    const std::shared_ptr<async::Executor> mainExecutor = self->services_.mainExecutor;
    // Progress comes from the clock, not from counting frames, so a late frame jumps ahead and the
    // move still ends on time.
    const double startedAt = mainExecutor->now();
    const double finishAt = startedAt + std::max(0.0, duration);
    // Tested again after each wait, because a newer motion or a cancel can change these members
    // while the coroutine sleeps.
    while (self && self->activeMotionGeneration_ == generation && self->isWindowMotionActive_) {
        const double progress = petwindow_motion::pacedProgress(startedAt, finishAt, mainExecutor->now());
        // Position is always worked out from the start frame, so rounding does not build up. From
        // x 100 to x 300, a share of 0.25 gives 150; the size stays that of the start frame.
        const double share = value(easing, progress);
        const Rect frame{{startFrame.origin.x + share * (targetFrame.origin.x - startFrame.origin.x),
                          startFrame.origin.y + share * (targetFrame.origin.y - startFrame.origin.y)},
                         startFrame.size};
        // Remembered as the director's, so the window's move notification does not save it.
        self->setFrame(frame, false, WindowFramePersistenceSource::directorTemporary);
        // The flags fall only after the last frame has been placed, so the window counts as moving
        // for each frame set here.
        if (progress >= 1) {
            self->isWindowMotionActive_ = false;
            self->isDirectorTemporaryWindowMotionActive_ = false;
            co_return true;
        }
        // Nothing holds the window open across a frame.
        auto sleep = async::untilCancelled(self->sleepUntilNextDirectorMotionFrame(startedAt, finishAt));
        // A false result can mean a cancelled wait or a controller that has gone, which is why
        // self is tested before it is used. Passing the generation ties the clean-up to this move
        // and not to a newer one.
        if (!co_await self.across(std::move(sleep))) {
            if (self) self->cancelWindowMoveIfCurrent(generation);
            co_return false;
        }
    }
    // A newer motion, a drag or the cancel took the window over.
    co_return false;
}

// ---- Temporary holds ----

async::Task<bool> PetWindowController::runDirectorTemporaryScale(double scale, double duration) {
    // A hold jumps to its value at once, keeps it for the duration, then puts the baseline back;
    // there is no easing between the two.
    return directorTemporaryHold(async::WeakOwner(weak_from_this()), DirectorHoldKind::scale, scale, duration);
}

// Scale and rotation have separate counters and baselines, so a rotation hold can overlap a scale
// hold without ending it.
async::Task<bool> PetWindowController::runDirectorTemporaryRotation(double degrees, double duration) {
    return directorTemporaryHold(async::WeakOwner(weak_from_this()), DirectorHoldKind::rotation, degrees, duration);
}

// Opacity acts on the panel, not on the stage view, so this kind alone is refused when there is no
// panel.
async::Task<bool> PetWindowController::runDirectorTemporaryOpacity(double opacity, double duration) {
    return directorTemporaryHold(async::WeakOwner(weak_from_this()), DirectorHoldKind::opacity, opacity, duration);
}

// Used both to set a hold and to undo it. Scale and rotation share one stage view call, and the
// other argument is passed empty because a hold has a value for only one of them.
void PetWindowController::applyDirectorHoldValue(DirectorHoldKind kind, double value) {
    switch (kind) {
        case DirectorHoldKind::opacity:
            if (panel_) panel_->setAlpha(value);
            return;
        case DirectorHoldKind::scale: stageView_->applyDirectorVisualTransform(value, std::nullopt); return;
        case DirectorHoldKind::rotation: stageView_->applyDirectorVisualTransform(std::nullopt, value); return;
    }
}

async::Task<bool> PetWindowController::directorTemporaryHold(async::WeakOwner<PetWindowController> self,
                                                             DirectorHoldKind kind, double value, double duration) {
    if (!self.take()) co_return false;
    if (kind == DirectorHoldKind::opacity && !self->panel_) co_return false;
    // Clamping lets a NaN through: such a hold changes nothing, as a move by a non-finite offset does.
    if (std::isnan(value)) co_return false;
    // Returns a reference, so the same helper serves to bump the counter and to compare it later.
    // The controller is a parameter because self is released and taken again around the wait.
    const auto tokenOf = [kind](PetWindowController& c) -> std::int64_t& {
        switch (kind) {
            case DirectorHoldKind::opacity: return c.directorTemporaryOpacityGeneration_;
            case DirectorHoldKind::scale: return c.directorTemporaryScaleGeneration_;
            case DirectorHoldKind::rotation: break;
        }
        return c.directorTemporaryRotationGeneration_;
    };
    // An empty baseline means that no effect on this property is waiting to be undone.
    const auto baselineOf = [kind](PetWindowController& c) -> std::optional<double>& {
        switch (kind) {
            case DirectorHoldKind::opacity: return c.directorTemporaryOpacityBaseline_;
            case DirectorHoldKind::scale: return c.directorTemporaryScaleBaseline_;
            case DirectorHoldKind::rotation: break;
        }
        return c.directorTemporaryRotationBaseline_;
    };
    // Example: opacity is 1 and hold A sets 0.5, storing baseline 1. Hold B then sets 0.2, takes a
    // new token and keeps baseline 1. When A wakes its token is old, so it leaves 0.2 alone; B
    // later restores 1.
    const std::int64_t token = ++tokenOf(*self);
    // Overlapping holds of one kind all return to the value before the first of them.
    if (!baselineOf(*self)) {
        // The current value must be read before the new one is applied below, or the hold would
        // end by restoring itself.
        switch (kind) {
            case DirectorHoldKind::opacity: baselineOf(*self) = self->panel_->alpha(); break;
            case DirectorHoldKind::scale: baselineOf(*self) = self->stageView_->directorVisualScale(); break;
            case DirectorHoldKind::rotation:
                baselineOf(*self) = self->stageView_->directorVisualRotationDegrees();
                break;
        }
    }
    // Only the requested value is limited. The baseline is restored exactly as it was read, even
    // if it lies outside these ranges.
    switch (kind) {
        case DirectorHoldKind::opacity: value = clampedTo(value, 0, 1); break;
        case DirectorHoldKind::scale: value = clampedTo(value, 0.1, 5); break;
        case DirectorHoldKind::rotation: value = clampedTo(value, -1080, 1080); break;
    }
    self->applyDirectorHoldValue(kind, value);
    // A NaN duration fails the comparison and so gets the short hold, as zero and negative ones
    // do; an infinite one is cut to the maximum.
    const double hold = duration >= minimumDirectorDuration ? std::min(duration, maximumDirectorDuration) : 0.001;
    const bool finished = co_await self.across(async::untilCancelled(async::sleepFor(hold)));
    // Restored even when cancelled, unless a newer hold or the cancel owns the value now.
    if (self && tokenOf(*self) == token) {
        // Clearing the baseline matters as much as restoring it: the next hold would otherwise
        // return to this old value instead of the one it found.
        if (auto& baseline = baselineOf(*self)) {
            self->applyDirectorHoldValue(kind, *baseline);
            baseline.reset();
        }
    }
    // This tells whether the wait ran to its end, not whether the value was restored here: a hold
    // replaced by a newer one still returns true if nothing cancelled it.
    co_return finished;
}

// ---- Motion timelines ----

async::Task<bool> PetWindowController::runDirectorMotionTimeline(DirectorMotionTimeline timeline) {
    return directorMotionTimeline(async::WeakOwner(weak_from_this()), std::move(timeline));
}

async::Task<bool> PetWindowController::directorMotionTimeline(async::WeakOwner<PetWindowController> self,
                                                              DirectorMotionTimeline timeline) {
    if (!self.take() || !self->panel_ || self->isWindowBusy()) co_return false;
    // The flags decide which counters are claimed below. A property without a track keeps its
    // token, so a hold already running on it carries on undisturbed.
    const auto flags = DirectorMotionTimelineTrackFlags::of(timeline);
    // This token covers the timeline as a whole; the ones below cover single properties, which can
    // be lost one at a time while the rest play on.
    const std::int64_t timelineToken = ++self->directorTemporaryTimelineGeneration_;
    // Position samples are offsets from this frame. The other start values fill in when a track
    // exists but gives no sample at some moment.
    const Rect startFrame = self->panel_->frame();
    const double startAlpha = self->panel_->alpha();
    const double startScale = self->stageView_->directorVisualScale();
    const double startRotation = self->stageView_->directorVisualRotationDegrees();
    // An empty token means that the timeline does not drive that property and must not restore it.
    std::optional<std::int64_t> motionToken, opacityToken, scaleToken, rotationToken;
    if (flags.hasWindowPositionTrack) {
        motionToken = ++self->activeMotionGeneration_;
        self->isWindowMotionActive_ = true;
        self->isDirectorTemporaryWindowMotionActive_ = true;
    }
    if (flags.hasOpacityTrack) {
        opacityToken = ++self->directorTemporaryOpacityGeneration_;
        // A baseline left by a running hold is kept. If that hold took opacity from 1 to 0.5,
        // startAlpha is 0.5 and fills gaps in the track, but the timeline ends by restoring 1.
        if (!self->directorTemporaryOpacityBaseline_) self->directorTemporaryOpacityBaseline_ = startAlpha;
    }
    if (flags.hasSpriteScaleTrack) {
        scaleToken = ++self->directorTemporaryScaleGeneration_;
        if (!self->directorTemporaryScaleBaseline_) self->directorTemporaryScaleBaseline_ = startScale;
    }
    if (flags.hasSpriteRotationTrack) {
        rotationToken = ++self->directorTemporaryRotationGeneration_;
        if (!self->directorTemporaryRotationBaseline_) self->directorTemporaryRotationBaseline_ = startRotation;
    }
    // Nothing to spread over a duration that is not positive: one step at the end finishes it.
    const std::int64_t durationMs = std::clamp<std::int64_t>(timeline.durationMs, 0, maximumTimelineDurationMs);
    const std::shared_ptr<async::Executor> mainExecutor = self->services_.mainExecutor;
    const double startedAt = mainExecutor->now();
    const double finishAt = startedAt + static_cast<double>(durationMs) / 1000;
    // Without a position track this is always true, so a timeline of visual effects alone is not
    // stopped by a change in window motion.
    const auto ownsMotion = [&](const PetWindowController& c) {
        return !motionToken || (c.activeMotionGeneration_ == *motionToken && c.isWindowMotionActive_ &&
                                c.isDirectorTemporaryWindowMotionActive_);
    };
    // Restores opacity, scale and rotation only. The window stays where the last position sample
    // put it.
    const auto restoreVisuals = [&](PetWindowController& c) {
        c.restoreDirectorMotionTimelineVisuals(opacityToken, scaleToken, rotationToken);
    };
    while (self->directorTemporaryTimelineGeneration_ == timelineToken && ownsMotion(*self)) {
        const double progress = petwindow_motion::pacedProgress(startedAt, finishAt, mainExecutor->now());
        // Turns progress into whole milliseconds: at 0.25 of 2000 ms the tracks are sampled at
        // 500. The clamp keeps rounding from going outside the timeline.
        const std::int64_t elapsedMs =
            std::clamp<std::int64_t>(std::llround(static_cast<double>(durationMs) * progress), 0, durationMs);
        const auto samples = DirectorMotionSampler::sample(timeline, elapsedMs);
        // The panel is tested on each pass, because it may have gone during the wait before.
        if (motionToken && self->panel_) {
            // A missing axis counts as no offset. Starting at x 100, a sample of 40 places the
            // window at 140, measured from the start frame and not from the previous step.
            const auto x = timelineValue(samples, DirectorMotionTarget::window, DirectorMotionProperty::x);
            const auto y = timelineValue(samples, DirectorMotionTarget::window, DirectorMotionProperty::y);
            Rect frame{{startFrame.origin.x + x.value_or(0), startFrame.origin.y + y.value_or(0)}, startFrame.size};
            // Looked up on each step because the screen under the window can change as it moves.
            // With no current screen, the frame is used unclamped.
            if (const auto screen = self->currentScreenFrame()) {
                frame = clampWindowFrameToVisibleBounds(frame, *screen, self->stageView_->visibleContentInsets());
            }
            self->setFrame(frame, false, WindowFramePersistenceSource::directorTemporary);
        }
        // A property whose token a newer effect (or the cancel) took is no longer this timeline's to drive:
        // that effect's restore must stand.
        if (opacityToken && *opacityToken == self->directorTemporaryOpacityGeneration_ && self->panel_) {
            // Both targets end up as panel alpha, so when both have an opacity sample the sprite's
            // is used and the window's is ignored.
            auto opacity = timelineValue(samples, DirectorMotionTarget::sprite, DirectorMotionProperty::opacity);
            if (!opacity) opacity = timelineValue(samples, DirectorMotionTarget::window, DirectorMotionProperty::opacity);
            self->panel_->setAlpha(opacity ? clampedTo(*opacity, 0, 1) : startAlpha);
        }
        // The same limits as for a scale hold, applied per sample; the start value used for a gap
        // is passed on as it is.
        if (scaleToken && *scaleToken == self->directorTemporaryScaleGeneration_) {
            const auto scale = timelineValue(samples, DirectorMotionTarget::sprite, DirectorMotionProperty::scale);
            self->stageView_->applyDirectorVisualTransform(scale ? clampedTo(*scale, 0.1, 5) : startScale,
                                                           std::nullopt);
        }
        if (rotationToken && *rotationToken == self->directorTemporaryRotationGeneration_) {
            const auto rotation =
                timelineValue(samples, DirectorMotionTarget::sprite, DirectorMotionProperty::rotation);
            self->stageView_->applyDirectorVisualTransform(
                std::nullopt, rotation ? clampedTo(*rotation, -1080, 1080) : startRotation);
        }
        // Checked after the samples are applied, so the final state is shown even when the
        // duration is zero and this is the only pass.
        if (progress >= 1) {
            if (motionToken) {
                self->isWindowMotionActive_ = false;
                self->isDirectorTemporaryWindowMotionActive_ = false;
            }
            restoreVisuals(*self);
            co_return true;
        }
        // The sleep is created through self before across() gives up the hold, then awaited
        // without it, as in the temporary move.
        auto sleep = async::untilCancelled(self->sleepUntilNextDirectorMotionFrame(startedAt, finishAt));
        const bool finished = co_await self.across(std::move(sleep));
        // With the controller gone there is no window or stage view left to restore.
        if (!self) co_return false;
        if (!finished) {
            // If a newer motion has taken the window, the flags are now that motion's and must
            // stay set.
            if (motionToken && self->activeMotionGeneration_ == *motionToken) {
                ++self->activeMotionGeneration_;
                self->isWindowMotionActive_ = false;
                self->isDirectorTemporaryWindowMotionActive_ = false;
            }
            restoreVisuals(*self);
            co_return false;
        }
    }
    // Reached when the timeline or the window motion was taken over. Properties whose tokens are
    // still current go back to their baselines; the others are left to their new owner.
    restoreVisuals(*self);
    co_return false;
}

void PetWindowController::restoreDirectorMotionTimelineVisuals(std::optional<std::int64_t> opacityGeneration,
                                                               std::optional<std::int64_t> scaleGeneration,
                                                               std::optional<std::int64_t> rotationGeneration) {
    // Three things must hold: the timeline claimed this property, nothing has claimed it since,
    // and a baseline is still stored. The baseline is cleared even if the panel has gone.
    if (opacityGeneration && *opacityGeneration == directorTemporaryOpacityGeneration_ &&
        directorTemporaryOpacityBaseline_) {
        if (panel_) panel_->setAlpha(*directorTemporaryOpacityBaseline_);
        directorTemporaryOpacityBaseline_.reset();
    }
    // Each property is judged alone, so a newer scale hold does not keep opacity or rotation from
    // going back.
    if (scaleGeneration && *scaleGeneration == directorTemporaryScaleGeneration_ && directorTemporaryScaleBaseline_) {
        stageView_->applyDirectorVisualTransform(*directorTemporaryScaleBaseline_, std::nullopt);
        directorTemporaryScaleBaseline_.reset();
    }
    if (rotationGeneration && *rotationGeneration == directorTemporaryRotationGeneration_ &&
        directorTemporaryRotationBaseline_) {
        stageView_->applyDirectorVisualTransform(std::nullopt, *directorTemporaryRotationBaseline_);
        directorTemporaryRotationBaseline_.reset();
    }
}

// ---- Facing and cancelling ----

bool PetWindowController::faceDirectorTowardCrossScreenTarget(DesktopWindowTargetScreen targetScreen) {
    if (!panel_) return false;
    const Rect frame = panel_->frame();
    // Passes the same inset and keeps y just as the traverse does, so the pet looks toward the
    // frame it will really travel to.
    const auto edge = crossScreenEdgeFrame(targetScreen, frame, traverseEdgeInset, true);
    // No other screen to go to leaves the present facing untouched.
    if (!edge) return false;
    // Mirrored art faces right: the target lies to the right.
    stageView_->applyDirectorRenderMirrorOverride(frame.midX() <= edge->frame.midX());
    return true;
}

void PetWindowController::restoreDirectorTemporaryFacing() {
    // Clearing the override re-lays out the frame layer, the cursor rectangles and the click-through.
    if (stageView_->directorRenderMirrorOverride()) stageView_->applyDirectorRenderMirrorOverride(std::nullopt);
}

// Works at once, without waiting for the running coroutines: the values are back before this
// returns, and the loops find out when they next wake.
void PetWindowController::cancelDirectorTemporaryVisualEffects() {
    // Running holds and timelines find their tokens gone and restore nothing themselves.
    ++directorTemporaryOpacityGeneration_;
    ++directorTemporaryScaleGeneration_;
    ++directorTemporaryRotationGeneration_;
    ++directorTemporaryTimelineGeneration_;
    // The motion counter is shared with window moves that are not the director's, so it is bumped
    // only when the flag shows that the director owns the current one.
    if (isDirectorTemporaryWindowMotionActive_) {
        ++activeMotionGeneration_;
        isWindowMotionActive_ = false;
        isDirectorTemporaryWindowMotionActive_ = false;
    }
    restoreDirectorTemporaryFacing();
    // A stored baseline is the sign that an effect is still showing; without one the present value
    // is left alone.
    if (directorTemporaryOpacityBaseline_) {
        if (panel_) panel_->setAlpha(*directorTemporaryOpacityBaseline_);
        directorTemporaryOpacityBaseline_.reset();
    }
    if (directorTemporaryScaleBaseline_) {
        stageView_->applyDirectorVisualTransform(*directorTemporaryScaleBaseline_, std::nullopt);
        directorTemporaryScaleBaseline_.reset();
    }
    if (directorTemporaryRotationBaseline_) {
        stageView_->applyDirectorVisualTransform(std::nullopt, *directorTemporaryRotationBaseline_);
        directorTemporaryRotationBaseline_.reset();
    }
}

// ---- Move targets and screen geometry ----

Rect PetWindowController::screenFrame(std::optional<DesktopWindowTargetScreen> target,
                                      const Rect& currentFrame) const {
    // The fallback result for no target, for the current screen and for an empty screen list.
    const Rect base = currentScreenFrameOrFallback();
    if (!target || *target == DesktopWindowTargetScreen::current) return base;
    const auto ordered = orderedVisibleScreenFrames();
    if (ordered.empty()) return base;
    const std::size_t index = currentScreenIndex(currentFrame, base, ordered);
    const std::size_t last = ordered.size() - 1;
    switch (*target) {
        // Stops at the ends instead of wrapping: with three screens, next from index 2 gives
        // min(3, 2), which is 2 again.
        case DesktopWindowTargetScreen::next: return ordered[std::min(index + 1, last)];
        // Index 0 is handled apart because the index is unsigned and subtracting one would wrap to
        // a huge number.
        case DesktopWindowTargetScreen::previous: return ordered[index == 0 ? 0 : std::min(index - 1, last)];
        // This relies on the list being ordered from left to right, as crossScreenEdgeFrame does
        // too.
        case DesktopWindowTargetScreen::leftmost: return ordered.front();
        case DesktopWindowTargetScreen::rightmost: return ordered.back();
        case DesktopWindowTargetScreen::current: break;
    }
    return base;
}

std::optional<PetWindowController::CrossScreenEdgeFrame> PetWindowController::crossScreenEdgeFrame(
    DesktopWindowTargetScreen targetScreen, const Rect& currentFrame, double insetPx, bool preserveY) const {
    const auto ordered = orderedVisibleScreenFrames();
    if (ordered.size() < 2) return std::nullopt;
    const Rect current = screenFrame(DesktopWindowTargetScreen::current, currentFrame);
    // Signed, so that the steps below can go under zero and be caught by the range check.
    const auto i = static_cast<std::int64_t>(currentScreenIndex(currentFrame, current, ordered));
    const auto n = static_cast<std::int64_t>(ordered.size());
    std::int64_t index = i;
    switch (targetScreen) {
        // Here the ends turn back, unlike in screenFrame, because a crossing needs a different
        // screen. With two screens, next and previous both mean the other one.
        case DesktopWindowTargetScreen::next: index = i == n - 1 ? i - 1 : i + 1; break;
        case DesktopWindowTargetScreen::previous: index = i == 0 ? i + 1 : i - 1; break;
        case DesktopWindowTargetScreen::leftmost: index = 0; break;
        case DesktopWindowTargetScreen::rightmost: index = n - 1; break;
        case DesktopWindowTargetScreen::current: return std::nullopt;
    }
    // Also catches leftmost and rightmost when the pet is already there: no crossing is possible,
    // so the result is empty.
    if (index < 0 || index >= n || index == i) return std::nullopt;
    const Rect target = ordered[static_cast<std::size_t>(index)];
    const double width = currentFrame.size.width;
    const double height = currentFrame.size.height;
    const double halfGap = (target.size.width - width) / 2;
    // The inset never pushes the pet past the middle. A pet 240 wide on a 300 wide screen has a
    // half gap of 30, so an inset of 100 becomes 30; if the pet is wider than the screen, it is 0.
    const double inset = halfGap < 0 ? 0 : std::min(std::max(insetPx, 0.0), halfGap);
    // At most 24 points, shrinking to 0 as the pet's height nears the screen's.
    const double margin = clampedTo((target.size.height - height) / 2, 0, 24);
    // The pet enters at the edge that faces the screen it leaves.
    const double x = target.midX() >= current.midX() ? target.minX() + inset : target.maxX() - width - inset;
    const double lowY = target.minY() + margin;
    // The inner max keeps the range valid for a pet taller than the screen. On a screen from 0 to
    // 900 with a pet 300 high, y is held between 24 and 576, so 700 becomes 576. Without preserveY
    // the pet goes to the lowest allowed position.
    const double y =
        preserveY ? clampedTo(currentFrame.origin.y, lowY, std::max(lowY, target.maxY() - height - margin)) : lowY;
    const Rect frame = clampWindowFrameToVisibleBounds(Rect{{x, y}, currentFrame.size}, target,
                                                       stageView_->visibleContentInsets());
    return CrossScreenEdgeFrame{frame, target};
}

std::optional<Rect> PetWindowController::directorMoveTargetFrame(const DirectorPackMoveTarget& target,
                                                                 const Rect& currentFrame) {
    const Size size = currentFrame.size;
    const EdgeInsets insets = stageView_->visibleContentInsets();
    // Transparent margins may hang past the screen edge; the body stays on the screen.
    const auto kept = [&](Rect frame, const Rect& screen) {
        return clampWindowFrameToVisibleBounds(frame, screen, insets);
    };
    if (const auto* mouse = std::get_if<DirectorPackMoveTarget::Mouse>(&target.value)) {
        // The pointer can only be read through the desktop services, and without them this target
        // cannot be resolved.
        if (!services_.desktop.mouse) return std::nullopt;
        const Point location = services_.desktop.mouse->location();
        // Centres the window on the pointer, then clamps to the screen the target names. If the
        // pointer is on another screen, the pet stops at the near border.
        return kept(Rect{{location.x - size.width / 2, location.y - size.height / 2}, size},
                    screenFrame(mouse->screen, currentFrame));
    }
    if (const auto* edge = std::get_if<DirectorPackMoveTarget::ScreenEdge>(&target.value)) {
        const Rect screen = screenFrame(edge->screen, currentFrame);
        // Clamped while still an integer; a missing inset means flush with the edge.
        const double inset = static_cast<double>(std::clamp<std::int64_t>(edge->insetPx.value_or(0), 0, 10000));
        const std::string side = edge->edge == "nearest" ? nearestScreenEdge(currentFrame, screen) : edge->edge;
        // Only one axis changes, so the pet slides straight to the edge. A side name matching none
        // of the branches leaves the origin as it is, and only the final clamp applies.
        Point origin = currentFrame.origin;
        if (side == "left") {
            origin.x = screen.minX() + inset;
        } else if (side == "right") {
            origin.x = screen.maxX() - size.width - inset;
        } else if (side == "top") {
            // Here y grows upward, so the top edge is maxY and the window's own height has to be
            // taken off.
            origin.y = screen.maxY() - size.height - inset;
        } else if (side == "bottom") {
            origin.y = screen.minY() + inset;
        }
        return kept(Rect{origin, size}, screen);
    }
    if (const auto* cross = std::get_if<DirectorPackMoveTarget::CrossScreenEdge>(&target.value)) {
        // Defaults to the next screen and an inset of 100. The frame comes back already clamped to
        // its target screen, so it skips the helper used by the other branches.
        const auto edgeFrame =
            crossScreenEdgeFrame(cross->screen.value_or(DesktopWindowTargetScreen::next), currentFrame,
                                 static_cast<double>(cross->insetPx.value_or(100)), cross->preserveY);
        if (!edgeFrame) return std::nullopt;
        return edgeFrame->frame;
    }
    if (const auto* point = std::get_if<DirectorPackMoveTarget::Point>(&target.value)) {
        // The point is the window's origin, not its centre, and is held to the current screen even
        // if it lies on another.
        return kept(Rect{{point->x, point->y}, size}, currentScreenFrameOrFallback());
    }
    // std::get throws if the variant holds anything else, so a new kind of target needs its own
    // branch above this line.
    const auto& safePoint = std::get<DirectorPackMoveTarget::SafePoint>(target.value);
    const Rect screen = screenFrame(safePoint.screen, currentFrame);
    return kept(directorSafePointFrame(safePoint.slot, currentFrame, screen), screen);
}

Rect PetWindowController::directorSafePointFrame(const std::string& slot, const Rect& currentFrame,
                                                 const Rect& screenFrame) {
    const auto& placement = policyProvider_.policy.motion.placement;
    const Size size = currentFrame.size;
    const Rect& s = screenFrame;
    // The standing height is shared by all slots except the centre one, which ignores it.
    const double landingY =
        petwindow_motion::floorStandingY(s, size.height, stageView_->visibleContentInsets().bottom, placement);
    // For a pet wider than the screen this falls back to the left edge, so the random range
    // becomes empty instead of negative.
    const double highestX = std::max(s.minX(), s.maxX() - size.width);
    if (slot == "center") return Rect{{s.midX() - size.width / 2, s.midY() - size.height / 2}, size};
    if (slot == "bottomLeft") return Rect{{s.minX() + placement.defaultFrameMarginPx, landingY}, size};
    // With a screen from 0 to 1440 and a pet 240 wide, the range is 0 to 1200, so a sample of 0.5
    // gives x 600.
    if (slot == "random") return Rect{{s.minX() + randomSample() * (highestX - s.minX()), landingY}, size};
    // The right-hand slot keeps its own 48 points from the edge, where a pet sent back stands.
    return Rect{{petwindow_motion::rightCornerX(s, size.width), landingY}, size};
}

// ---- Cross-screen traverse ----

async::Task<void> PetWindowController::sleepActionDuration(const InstalledPetRuntimeAction& action, double minimum,
                                                           double maximum) {
    const double fps = action.manifest.fps;
    // 24 frames at 12 fps wait 2 seconds; 2 frames at 12 fps give about 0.17, which the traverse's
    // minimum raises to 0.35. An fps of zero or less would make the division meaningless, so the
    // minimum is used.
    const double duration = fps > 0 ? static_cast<double>(action.manifest.frameCount) / fps : minimum;
    // The returned task carries only a number of seconds, so the caller can drop its hold on the
    // controller before awaiting it.
    return sleepIgnoringCancellation(std::min(std::max(duration, minimum), maximum));
}

async::Task<PetCrossScreenTraverseResult> PetWindowController::runPetCrossScreenTraverse(
    DesktopWindowTargetScreen targetScreen) {
    return crossScreenTraverse(async::WeakOwner(weak_from_this()), targetScreen);
}

async::Task<PetCrossScreenTraverseResult> PetWindowController::crossScreenTraverse(
    async::WeakOwner<PetWindowController> self, DesktopWindowTargetScreen targetScreen) {
    const auto result = [targetScreen](bool started, std::string status, std::optional<std::string> reason) {
        return PetCrossScreenTraverseResult{targetScreen, started, std::move(status), std::move(reason)};
    };
    if (!self.take() || !self->panel_ || self->isWindowBusy()) co_return result(false, "blocked", "windowBusy");
    // Hands back a copy, so the frame counts needed after the waits do not depend on the index
    // staying loaded.
    const auto installed = [&self](const char* actionId) -> std::optional<InstalledPetRuntimeAction> {
        if (!self->runtimeIndex_) return std::nullopt;
        const auto found = self->runtimeIndex_->actions.find(actionId);
        if (found == self->runtimeIndex_->actions.end()) return std::nullopt;
        return found->second;
    };
    const auto prepare = installed(traversePrepareActionId);
    const auto travel = installed(traverseTravelActionId);
    const auto land = installed(traverseLandActionId);
    // All three actions are required before anything starts, so the pet does not set out and then
    // lack a landing.
    if (!prepare || !travel || !land) co_return result(false, "skipped", "actionMissing");
    const Rect frame = self->panel_->frame();
    const auto edge = self->crossScreenEdgeFrame(targetScreen, frame, traverseEdgeInset, true);
    if (!edge) co_return result(false, "skipped", "singleScreenUnavailable");
    const double distance =
        std::hypot(edge->frame.origin.x - frame.origin.x, edge->frame.origin.y - frame.origin.y);

    // Nothing above has changed the pet, so the earlier refusals can return directly with no
    // facing or loop to undo.
    self->dropEdgePeekSession();
    self->cancelEdgeDragHoldTracking();
    self->cancelActiveMotion();
    self->faceDirectorTowardCrossScreenTarget(targetScreen);

    // Every outcome from here on turns the pet back and returns to its usual loop.
    const auto finish = [&self, &result](bool started, std::string status, std::optional<std::string> reason) {
        // Some callers have already released self and others still hold it, so this locks the weak
        // reference for itself. If the controller is gone, only the result is returned.
        if (const auto controller = self.weak().lock()) {
            controller->restoreDirectorTemporaryFacing();
            controller->restoreReturnLoop();
        }
        return result(started, std::move(status), std::move(reason));
    };
    // A refused first action reports started as false, since the walk never began; later failures
    // report true.
    if (!self->playRuntimeAction(traversePrepareActionId, "oneshot", traversePlaybackPolicy, false)) {
        self.release();
        co_return finish(false, "blocked", "playbackRejected");
    }
    {
        // The inner block ends the wait task's life as soon as it has been awaited, before the
        // controller is taken again.
        auto wait = self->sleepActionDuration(*prepare, traverseMinimumActionWait, traverseMaximumActionWait);
        self.release();
        co_await std::move(wait);
    }
    // A cancelled caller stops the walk where it is; the waits themselves only end early.
    bool cancelled = co_await async::cancellationRequested();
    // The hold was released for the wait, so it must be taken again before self is used.
    self.take();
    if (!self || cancelled) co_return finish(true, "blocked", "windowBusy");
    // The index may have changed during the wait. If the travel action is missing or refused, the
    // window still moves, just without that animation.
    if (self->runtimeIndex_ && self->runtimeIndex_->actions.contains(traverseTravelActionId)) {
        self->playRuntimeAction(traverseTravelActionId, "loop", traversePlaybackPolicy, false);
    }
    // 2700 points take 3 seconds. 900 points would take 1 and are slowed to 2.2; 9000 would take
    // 10 and are cut to 5.2.
    const double moveDuration =
        clampedTo(distance / traverseTravelSpeed, traverseMinimumMoveDuration, traverseMaximumMoveDuration);
    bool moved = false;
    {
        // Starts from the frame measured before the prepare wait, the same one the distance and
        // duration were worked out from.
        auto move = self->runPersistentWindowMove(frame, edge->frame, moveDuration, DirectorMotionEasing::easeInOut);
        self.release();
        moved = co_await std::move(move);
    }
    cancelled = co_await async::cancellationRequested();
    self.take();
    // A false move result is treated like a cancel: no landing is played, and the window stays
    // where the move left it.
    if (!self || !moved || cancelled) co_return finish(true, "blocked", "windowBusy");
    // By now the pet is on the new screen, so a refused landing action changes only the reported
    // status and not the position.
    if (!self->playRuntimeAction(traverseLandActionId, "oneshot", traversePlaybackPolicy, false)) {
        self.release();
        co_return finish(true, "blocked", "playbackRejected");
    }
    {
        auto wait = self->sleepActionDuration(*land, traverseMinimumActionWait, traverseMaximumActionWait);
        self.release();
        co_await std::move(wait);
    }
    // The controller is not taken again here, because only the closing helper needs it. If it went
    // away during the landing wait, the walk still counts as completed.
    cancelled = co_await async::cancellationRequested();
    if (cancelled) co_return finish(true, "blocked", "windowBusy");
    co_return finish(true, "completed", std::nullopt);
}

}  // namespace plovtern
