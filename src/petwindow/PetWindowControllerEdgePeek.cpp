/*
 * Parks the pet window partly beyond the left or right screen edge for a while, then walks it back
 * in. Automatic, fullscreen and drag-hold peeks open through openEdgePeekSession, while a manual
 * one sets itself up. Both routes start the peek action first, then store edgePeekSession_, move
 * the window and start the end timer. That timer calls endEdgePeekSession, which clears the
 * session and reports its mode, after the walk-out if there is one. A drag held against an edge
 * has a separate timer, and its recorded state must still match when that timer fires. Screen y
 * grows upwards, so minY is the floor.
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

// The shortest session: an end timer never fires sooner than this.
constexpr double minimumSessionSeconds = 0.1;

// The right edge only when it is strictly nearer: a centred window peeks left.
PetLocomotionDirection nearerSide(const Rect& window, const Rect& screen) {
    // Compares the gaps between matching edges: a window from 600 to 800 on a screen from 0 to
    // 1440 has 600 on the left and 640 on the right, so it peeks left.
    return std::abs(screen.maxX() - window.maxX()) < std::abs(window.minX() - screen.minX())
               ? PetLocomotionDirection::right
               : PetLocomotionDirection::left;
}

// The origin y that keeps the visible body between the screen's bottom and top.
double peekAnchorY(double y, double height, const Rect& screen, const EdgeInsets& insets) {
    // The transparent insets may hang outside the screen. With a screen from 0 to 900, height 200,
    // top inset 10 and bottom inset 20, y stays between -20 and 710. If the window is too tall for
    // both limits, the upper one wins.
    return std::min(screen.maxY() - height + insets.top, std::max(y, screen.minY() - insets.bottom));
}

// `visibleRatio` of the body stays on screen, moved inward by `visibleOffsetPx`.
Rect peekFrame(PetLocomotionDirection side, double anchorY, const Size& size, const Rect& screen,
               const EdgeInsets& insets, const policy::EdgePeekGeometry& geometry) {
    // Only the body between the side insets counts for the ratio; the floor of 1 keeps the width
    // positive when the insets use up the whole window.
    const double visibleWidth = std::max(size.width - insets.left - insets.right, 1.0);
    const double hidden = (1 - geometry.visibleRatio) * visibleWidth;
    // Screen 0 to 1440, width 200, insets 20 on each side, ratio 0.4, offset 0: the body is 160
    // wide and 96 of it is hidden. On the right x is 1240 + 20 + 96 = 1356, so the body starts at
    // 1376 and shows 64. On the left x is -116 and the body ends at 64.
    const double x = side == PetLocomotionDirection::right
                         ? (screen.maxX() - size.width) + insets.right + hidden - geometry.visibleOffsetPx
                         : screen.minX() - insets.left - hidden + geometry.visibleOffsetPx;
    return Rect{{x, peekAnchorY(anchorY, size.height, screen, insets)}, size};
}

// The edge a dragged window is held against; the left edge is tested first, so a window wider than
// the screen counts as at the left edge.
std::optional<PetLocomotionDirection> heldEdge(const Rect& window, const Rect& screen, double activationInset) {
    // A window already past the edge gives a negative gap and so counts as held too: with an inset
    // of 8, both x = 5 and x = -30 on a screen starting at 0 are at the left edge.
    if (activationInset >= window.minX() - screen.minX()) return PetLocomotionDirection::left;
    if (activationInset >= screen.maxX() - window.maxX()) return PetLocomotionDirection::right;
    return std::nullopt;
}

// Ends the session scheduled at `startedAt` after `seconds`, unless another one took its place.
async::Task<void> endEdgePeekSessionAfter(std::weak_ptr<PetWindowController> owner, double startedAt,
                                          double seconds) {
    // The owner is held weakly through the sleep, so a waiting timer does not keep the controller
    // alive.
    if (!co_await async::untilCancelled(async::sleepFor(seconds))) co_return;
    if (co_await async::cancellationRequested()) co_return;
    const auto controller = owner.lock();
    if (!controller) co_return;
    const auto& session = controller->edgePeekSession();
    // startedAt serves as the session's identity. It is copied unchanged from the session to the
    // timer, so the exact comparison of doubles holds for the same session.
    if (!session || session->startedAt != startedAt) co_return;
    controller->endEdgePeekSession(true);
}

}  // namespace

// ---- Sessions ----

EdgePeekAnchor PetWindowController::currentEdgePeekAnchor(const Rect& currentFrame, const Rect& screenFrame) const {
    // The y is clamped here already, so the anchor is a reachable height even when the window lies
    // partly off the screen.
    return EdgePeekAnchor{nearerSide(currentFrame, screenFrame),
                          peekAnchorY(currentFrame.minY(), currentFrame.size.height, screenFrame,
                                      stageView_->visibleContentInsets())};
}

// Works from a bare anchor, before a session exists, so that the approach plan can aim at the
// place where the peek will put the window.
Rect PetWindowController::edgePeekFrame(const EdgePeekAnchor& anchor, const Size& currentSize,
                                        const Rect& screenFrame) const {
    return peekFrame(anchor.side, anchor.anchorY, currentSize, screenFrame, stageView_->visibleContentInsets(),
                     policyProvider_.policy.edgePeek.geometry);
}

// Insets and geometry are read on each call, not stored in the session, so the frame follows a
// change in the visible content while the peek lasts.
Rect PetWindowController::edgePeekFrame(const EdgePeekSession& session, const Size& currentSize,
                                        const Rect& screenFrame) const {
    return peekFrame(session.side, session.anchorY, currentSize, screenFrame, stageView_->visibleContentInsets(),
                     policyProvider_.policy.edgePeek.geometry);
}

// Tries the action for the given side, then the one for the other side. It returns false without a
// runtime index or when neither action exists, and callers then open no session.
bool PetWindowController::playEdgePeekAction(PetLocomotionDirection side) {
    if (!runtimeIndex_) return false;
    const auto& ids = policyProvider_.policy.nativeActionIds;
    const auto& playback = policyProvider_.policy.motion.windowMotion.playback;
    const bool right = side == PetLocomotionDirection::right;
    // A pet with one peek action peeks with it on both sides; a refused start is not retried with the other.
    for (const std::string* actionId : {right ? &ids.edgePeekRight : &ids.edgePeekLeft,
                                        right ? &ids.edgePeekLeft : &ids.edgePeekRight}) {
        // A missing action is the only reason to go on to the second id; the first one present
        // decides the result.
        if (!runtimeIndex_->actions.contains(*actionId)) continue;
        const ActionFramePlaybackPolicy policy{.priority = playback.edgePeekPriority,
                                               .interruptible = true,
                                               .minimumDurationSeconds = {},
                                               .durationSeconds = {}};
        return playRuntimeAction(*actionId, playback.edgePeekLoopType, policy, false);
    }
    return false;
}

// The guarded entry, used by the automatic peek on arrival. It refuses while a window motion is
// marked active, so an approach walk must have cleared that mark before its completion gets here.
bool PetWindowController::startEdgePeekSession(EdgePeekMode mode, double duration, bool allowWhileDragging) {
    if (doNotDisturbEnabled_ || edgePeekSession_ || isWindowMotionActive_ ||
        (isUserDraggingWindow_ && !allowWhileDragging) || !panel_ || !currentScreenFrame()) {
        return false;
    }
    return openEdgePeekSession(mode, std::nullopt, duration);
}

// The shared opening step, which relies on its callers to have ruled out do-not-disturb and a
// running session. A heldSide replaces the nearer side, while the height still comes from the
// current frame. When it returns false after the first check, the earlier motion and hold tracking
// have already been cancelled.
bool PetWindowController::openEdgePeekSession(EdgePeekMode mode, std::optional<PetLocomotionDirection> heldSide,
                                              double duration) {
    const auto screen = currentScreenFrame();
    if (!panel_ || !screen) return false;
    cancelActiveMotion();
    edgePeekSessionTask_.cancel();
    cancelEdgeDragHoldTracking();

    // Read after the motion is cancelled, so the anchor starts from where the window was stopped.
    const Rect frame = panel_->frame();
    const EdgePeekAnchor anchor = currentEdgePeekAnchor(frame, *screen);
    const EdgePeekSession session{.mode = mode,
                                  .side = heldSide.value_or(anchor.side),
                                  .anchorY = anchor.anchorY,
                                  .startedAt = services_.mainExecutor->now(),
                                  .duration = duration};
    // The action must start before the session is stored: on refusal there is no session to undo
    // and the window has not been moved to an edge.
    if (!playEdgePeekAction(session.side)) return false;
    // Stored before the move, so that code running during setFrame already finds the session, as
    // reassertDragHoldEdgePeekFrameIfNeeded requires.
    edgePeekSession_ = session;
    // A held drag snaps into place; the others glide there.
    setFrame(edgePeekFrame(session, frame.size, *screen), mode != EdgePeekMode::dragHold,
             WindowFramePersistenceSource::persistentIfAllowed);
    scheduleEdgePeekSessionEnd(session);
    return true;
}

void PetWindowController::scheduleEdgePeekSessionEnd(const EdgePeekSession& session) {
    // A duration of 0, a negative one or NaN fails the comparison and gives 0.1 seconds.
    const double seconds = session.duration > minimumSessionSeconds ? session.duration : minimumSessionSeconds;
    edgePeekSessionTask_.replace(*services_.mainExecutor,
                                 endEdgePeekSessionAfter(weak_from_this(), session.startedAt, seconds));
}

// Does nothing without a session, so a second call reports nothing twice. With walkOut the report
// waits for the walk to finish; otherwise, or when do-not-disturb or a drag forbids walking, the
// loop is restored and the report made at once.
void PetWindowController::endEdgePeekSession(bool walkOut) {
    if (!edgePeekSession_) return;
    // Copied because the member is reset next, while the side, height and mode are still needed
    // for the walk-out and the report.
    const EdgePeekSession session = *edgePeekSession_;
    // Cleared before anything else runs, so the walk-out and the callback see no session and the
    // callback may open a new one.
    edgePeekSession_.reset();
    edgePeekSessionTask_.cancel();

    if (walkOut && !doNotDisturbEnabled_ && !isUserDraggingWindow_) {
        // The walk-out restores the return loop itself before this report.
        walkOutFromEdgePeek(session, [owner = weak_from_this(), mode = session.mode] {
            const auto controller = owner.lock();
            if (!controller) return;
            if (const auto ended = controller->onEdgePeekSessionEnded) ended(mode);
        });
        return;
    }
    restoreReturnLoop();
    // The callback is copied before the call, so it may replace or clear onEdgePeekSessionEnded
    // while it runs.
    if (const auto ended = onEdgePeekSessionEnded) ended(session.mode);
}

// Walks to the edge first and opens the session on arrival, with all the checks of
// startEdgePeekSession made again because things may have changed on the way. onFinished marks the
// end of the approach, not of the peek, and also runs when the peek is refused; it does not run if
// the controller is gone.
bool PetWindowController::startAutomaticEdgePeek(const PetLocomotionPlan& approach, std::function<void()> onFinished) {
    auto arrival = [owner = weak_from_this(), onFinished = std::move(onFinished)] {
        const auto controller = owner.lock();
        if (!controller) return;
        const double duration = controller->policyProvider_.automaticEdgePeekDuration(controller->randomSample());
        // A refused peek still leaves the pet playing its loop, not the walk it arrived with.
        if (!controller->startEdgePeekSession(EdgePeekMode::automatic, duration, false)) {
            controller->restoreReturnLoop();
        }
        if (onFinished) onFinished();
    };
    return startEdgePeekApproach(approach, std::move(arrival));
}

// Plans the walk that startAutomaticEdgePeek takes. It returns nothing when a session could not
// start now, when the window does not fit the screen or when the walk would be too short to
// notice.
std::optional<PetLocomotionPlan> PetWindowController::makeAutomaticEdgePeekApproachPlan() {
    if (doNotDisturbEnabled_ || edgePeekSession_ || isWindowMotionActive_ || isUserDraggingWindow_ || !panel_) {
        return std::nullopt;
    }
    const auto screen = currentScreenFrame();
    if (!screen) return std::nullopt;
    const Rect current = panel_->frame();
    // Written as a negated range, so a NaN width is refused along with zero, negative and
    // screen-wide ones.
    if (!(current.size.width > 0 && current.size.width < screen->size.width)) return std::nullopt;

    const PetLocomotionDirection side = nearerSide(current, *screen);
    const Rect start = desktopLocomotionStartFrame(current, *screen);
    const double anchorY = peekAnchorY(start.minY(), start.size.height, *screen, stageView_->visibleContentInsets());
    // Built with the same geometry as the session itself, so the walk ends at the x where the peek
    // will stand and the session start has only the height left to adjust.
    const Rect peek = edgePeekFrame(EdgePeekAnchor{side, anchorY}, start.size, *screen);
    const double distance = std::abs(peek.origin.x - start.origin.x);
    if (!(distance >= policyProvider_.policy.locomotion.stroll.minimumVisibleDistancePx)) return std::nullopt;

    // Drawn after the last refusal, so a rejected plan uses up no random sample.
    const double speed = petwindow_motion::interpolatedRange(policyProvider_.policy.locomotion.surface.desktopSpeedRangePxPerSecond,
                                      randomSample());
    PetLocomotionPlan plan;
    plan.surface = PetLocomotionSurface::desktop;
    plan.direction = side;
    plan.startFrame = start;
    // Along the floor only: the peek's height is taken up when the session starts.
    plan.targetFrame = Rect{{peek.origin.x, start.origin.y}, peek.size};
    plan.duration = petwindow_motion::durationWithinRange(policyProvider_.policy.motion.windowMotion.automaticEdgePeekApproachDurationRangeSeconds,
                                   distance, speed);
    return plan;
}

bool PetWindowController::startFullscreenEdgePeek() {
    // A stroll gives way to the fullscreen peek (the session start cancels it); a user's drag does not.
    if (doNotDisturbEnabled_ || edgePeekSession_ || isUserDraggingWindow_ || !panel_ || !currentScreenFrame()) {
        return false;
    }
    // Goes straight to openEdgePeekSession because startEdgePeekSession would refuse while a
    // stroll is active.
    return openEdgePeekSession(EdgePeekMode::fullscreen, std::nullopt,
                               policyProvider_.policy.desktopPresentation.fullscreenBehavior
                                   .fullscreenEdgePeekDurationSeconds);
}

// ---- Walk-out ----

void PetWindowController::walkOutFromEdgePeek(const EdgePeekSession& session, std::function<void()> onFinished) {
    // Shared because two places may run it: the motion when it ends, or this method when no motion
    // is started.
    auto completion = std::make_shared<std::function<void()>>(
        [owner = weak_from_this(), onFinished = std::move(onFinished)] {
            const auto controller = owner.lock();
            if (!controller) return;
            controller->restoreReturnLoop();
            if (onFinished) onFinished();
        });
    const auto screen = currentScreenFrame();
    // With nowhere to walk, the loop is still restored and the end still reported, before this
    // method returns.
    if (!panel_ || !screen) {
        (*completion)();
        return;
    }
    const Rect frame = panel_->frame();
    const Rect& s = *screen;
    const double distance = policyProvider_.edgePeekExitWalkDistance(randomSample());
    const bool fromRight = session.side == PetLocomotionDirection::right;
    // Measured from the edge the pet peeked at. On a screen from 0 to 1440 with width 200 and
    // distance 300, x becomes 940 from the right and 300 from the left.
    const double x = fromRight ? s.maxX() - frame.size.width - distance : s.minX() + distance;
    // The insets as the stage reports them: the walk-out keeps the height the pet peeked at.
    const EdgeInsets insets = stageView_->visibleContentInsets();
    const double y = std::min(std::max(session.anchorY, s.minY() - insets.bottom),
                              s.maxY() - frame.size.height + insets.top);
    const Rect target = constrainedDisplayFrame(Rect{{x, y}, frame.size});

    const auto& windowMotion = policyProvider_.policy.motion.windowMotion;
    playMotionAction(fromRight, windowMotion.playback.edgePeekWalkOutPriority);
    // The straight-line length to the constrained target, so a change of height also lengthens the
    // walk.
    const double travelled = std::hypot(target.origin.x - frame.origin.x, target.origin.y - frame.origin.y);
    const double duration = petwindow_motion::durationWithinRange(windowMotion.edgePeekExitDurationRangeSeconds, travelled,
                                           windowMotion.edgePeekExitSpeedPxPerSecond);
    // Only a tooShort result is completed here; for other results the completion is left to
    // startWindowMotion, and running it here as well would report the end twice.
    if (startWindowMotion(frame, target, duration, WindowMotionAnimation::locomotion,
                          WindowFramePersistenceSource::persistentIfAllowed, windowMotion.minimumDistancePx,
                          completion) == MotionStart::tooShort) {
        (*completion)();
    }
}

// ---- Drag-hold peek ----

void PetWindowController::updateEdgeDragHoldTracking() {
    // Works as a small state machine on the window's position. During a drag-hold peek it watches
    // for a new drag that pulls the window off its edge; otherwise it starts, keeps or cancels the
    // hold timer.
    const auto screen = currentScreenFrame();
    const double activationInset = policyProvider_.policy.edgePeek.dragHold.activationInsetPx;
    if (edgePeekSession_ && edgePeekSession_->mode == EdgePeekMode::dragHold) {
        // The drag that led to the peek was ended by startDragHoldEdgePeekNow, so a drag seen past
        // this point is a later one.
        if (!isUserDraggingWindow_) return;
        if (panel_ && screen && heldEdge(panel_->frame(), *screen, activationInset) == edgePeekSession_->side) return;
        // Dragged off its edge: the peek is over, without a report.
        dropEdgePeekSession();
        cancelEdgeDragHoldTracking();
        return;
    }
    if (!isUserDraggingWindow_ || edgePeekSession_ || doNotDisturbEnabled_ || !panel_ || !screen) {
        cancelEdgeDragHoldTracking();
        return;
    }
    const auto edge = heldEdge(panel_->frame(), *screen, activationInset);
    if (!edge) {
        cancelEdgeDragHoldTracking();
        return;
    }
    // Moving along the same edge keeps the first entry time and timer; restarting on each move
    // would put off the peek for as long as the pointer moves. A change of side starts a fresh
    // wait.
    if (edgePeekDragHoldState_ && edgePeekDragHoldState_->side == *edge) return;
    // The entry time and drag generation go to the timer as well, which compares them with the
    // live state when it fires.
    const EdgePeekDragHoldState state{*edge, services_.mainExecutor->now(), userDragGeneration_};
    edgePeekDragHoldState_ = state;
    const double threshold = policyProvider_.policy.edgePeek.dragHold.thresholdSeconds;
    edgePeekDragHoldTask_.replace(*services_.mainExecutor, edgeDragHoldThresholdTimer(weak_from_this(), state.enteredAt,
                                                                                      state.generation, threshold));
}

// Waits out the hold time, then opens the peek only if the same drag is still in the same hold and
// the window is still at that edge.
async::Task<void> PetWindowController::edgeDragHoldThresholdTimer(std::weak_ptr<PetWindowController> owner,
                                                                  double enteredAt, std::int64_t generation,
                                                                  double thresholdSeconds) {
    if (!co_await async::untilCancelled(async::sleepFor(thresholdSeconds))) co_return;
    if (co_await async::cancellationRequested()) co_return;
    const auto controller = owner.lock();
    if (!controller) co_return;
    // A drag that left the edge and came back, or a new drag, waits from its own entry.
    const auto& state = controller->edgePeekDragHoldState_;
    if (!controller->isUserDraggingWindow_ || controller->userDragGeneration_ != generation || !state ||
        state->enteredAt != enteredAt || !controller->panel_) {
        co_return;
    }
    // Copied out because state refers to the controller's member, which startDragHoldEdgePeekNow
    // resets.
    const PetLocomotionDirection side = state->side;
    if (controller->isStillAtEdge(side)) controller->startDragHoldEdgePeekNow(side);
}

void PetWindowController::cancelEdgeDragHoldTracking() {
    edgePeekDragHoldState_.reset();
    edgePeekDragHoldTask_.cancel();
}

// Tests the live position against one given side. Without a held edge the comparison with side is
// false, and a window touching both edges counts as left only.
bool PetWindowController::isStillAtEdge(PetLocomotionDirection side) const {
    const auto screen = currentScreenFrame();
    if (!panel_ || !screen) return false;
    return heldEdge(panel_->frame(), *screen, policyProvider_.policy.edgePeek.dragHold.activationInsetPx) == side;
}

// Turns a held drag into a peek. The drag must be ended first, because the session is opened as
// one the user is no longer dragging; if the opening then fails, the drag stays ended.
bool PetWindowController::startDragHoldEdgePeekNow(PetLocomotionDirection side) {
    if (!isUserDraggingWindow_ || doNotDisturbEnabled_ || !isStillAtEdge(side)) return false;
    // The controller ends the drag itself; the timer that may be running this is left to finish.
    isUserDraggingWindow_ = false;
    // A hold timer still waiting from the ended drag no longer matches this generation and stops
    // without effect.
    ++userDragGeneration_;
    // State and task are emptied here because openEdgePeekSession calls
    // cancelEdgeDragHoldTracking, which would otherwise cancel the timer that is running this very
    // call.
    edgePeekDragHoldState_.reset();
    (void)edgePeekDragHoldTask_.take();
    ++previewActionGeneration_;
    // Saves the place where the drag ended, before the peek moves the window to the edge.
    persistFrame(panel_->frame());
    // The button is still down: the stage forgets the press so that its release reports no drag end
    // (and so starts no drop recovery).
    stageView_->resetPointerTracking(false);
    stageView_->updateCursorForCurrentMouseLocation();

    const double duration = policyProvider_.edgePeekDragHoldDuration(randomSample());
    // Checked again because the calls to the stage above may have changed the session, panel or
    // screen.
    if (edgePeekSession_ || !panel_ || !currentScreenFrame()) return false;
    return openEdgePeekSession(EdgePeekMode::dragHold, side, duration);
}

// Holds a drag-hold peek in place after the window has moved. It returns true only when it had to
// put the window back; a window already in place just has its frame saved, if allowed.
bool PetWindowController::reassertDragHoldEdgePeekFrameIfNeeded() {
    // The flag stops recursion: a move reported during the setFrame below comes back here and
    // returns at once.
    if (isReassertingEdgePeekFrame_ || !edgePeekSession_ || edgePeekSession_->mode != EdgePeekMode::dragHold ||
        !panel_) {
        return false;
    }
    const auto screen = currentScreenFrame();
    if (!screen) return false;
    const Rect frame = panel_->frame();
    // Takes the window's current size, so the pin concerns the position; a changed width still
    // gives a new x, since the hidden part is a share of the body.
    const Rect target = edgePeekFrame(*edgePeekSession_, frame.size, *screen);
    // One unit of slack absorbs rounding: an x off by 1 is accepted, an x off by 1.5 is put back.
    if (std::abs(frame.origin.x - target.origin.x) <= 1 && std::abs(frame.origin.y - target.origin.y) <= 1 &&
        std::abs(frame.size.width - target.size.width) <= 1 && std::abs(frame.size.height - target.size.height) <= 1) {
        persistCurrentFrameIfAllowed(WindowFramePersistenceSource::persistentIfAllowed);
        return false;
    }
    // Pinned: whatever moved the window, it goes back to its peek frame.
    isReassertingEdgePeekFrame_ = true;
    panel_->setFrame(target);
    // Saves the frame as read back from the panel, which need not equal the requested target.
    persistFrame(panel_->frame());
    isReassertingEdgePeekFrame_ = false;
    return true;
}

}  // namespace plovtern

namespace plovtern {

// Peeks at a side and height chosen by the caller. Unlike the other starts it does not ask about
// do-not-disturb, a drag or a running session; a new session takes the place of the old one
// without onEdgePeekSessionEnded being called.
bool PetWindowController::startManualEdgePeekSession(PetLocomotionDirection side, double anchorY) {
    const double duration = policyProvider_.policy.edgePeek.manual.durationSeconds;
    const auto screen = currentScreenFrame();
    if (!panel_ || !screen) return false;
    // What the window was doing gives way to the peek, even when the peek action then fails to start.
    pendingDropRecoveryGeneration_.reset();
    cancelActiveMotion();
    edgePeekSessionTask_.cancel();
    cancelEdgeDragHoldTracking();
    if (!playEdgePeekAction(side)) return false;

    // anchorY is stored as given; peekFrame and the walk-out each clamp it to the screen, so a
    // height outside it is accepted.
    const EdgePeekSession session{.mode = EdgePeekMode::manual,
                                  .side = side,
                                  .anchorY = anchorY,
                                  .startedAt = services_.mainExecutor->now(),
                                  .duration = duration};
    edgePeekSession_ = session;
    setFrame(edgePeekFrame(session, panel_->frame().size, *screen), true,
             WindowFramePersistenceSource::persistentIfAllowed);
    scheduleEdgePeekSessionEnd(session);
    return true;
}

}  // namespace plovtern
