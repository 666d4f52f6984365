// The stage's pointer side: only the pet's visible pixels take the mouse, the rest of the panel
// lets it through; presses become clicks, double clicks or window drags; the cursor follows.

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "petwindow/PetStageView.hpp"
#include "petwindow/PetToyWandCursor.hpp"
#include "platform/DoubleFormat.hpp"
#include "platform/Log.hpp"
#include "platform/async/Awaitables.hpp"

namespace plovtern {

namespace {

// Tested as a bit, so other buttons do not matter: a state of 3 counts as held, a state of 2 as
// released.
constexpr std::uint32_t primaryButtonMask = 1;

// How often the release monitor looks at the primary button during a window drag.
constexpr double dragReleasePollSeconds = 0.016;

Cursor systemCursor(SystemCursor cursor) { return Cursor{cursor, nullptr}; }

// Closures may replace themselves while they run: call a copy.
void call(const std::function<void()>& closure) {
    // An unset handler is simply skipped, so callers need no check of their own. Without the copy,
    // a handler that assigns a new one to its own slot would destroy the function object it is
    // running in.
    if (!closure) return;
    const auto copy = closure;
    copy();
}

}  // namespace

// MARK: - Visible pixels

bool PetStageView::containsVisibleFramePixel(Point viewPoint) const {
    // Undoes the render transform instead of transforming the mask, then asks the mask by
    // fractions of the draw rectangle, so the mask's resolution does not matter. With a rectangle
    // at (0, 50) of 200 by 100, the view point (50, 75) gives (0.25, 0.25). When mirrored it first
    // maps to (150, 75) and gives (0.75, 0.25).
    if (!frameImage_) return false;
    const Rect drawRect = frameDrawRect(frameSize_);
    const Point framePoint = untransformedFramePoint(viewPoint, drawRect);
    if (!drawRect.contains(framePoint)) return false;
    // Without a mask the whole draw rectangle counts as the pet.
    if (!frameHitTestMask_) return true;
    return frameHitTestMask_->isVisible((framePoint.x - drawRect.minX()) / drawRect.size.width,
                                        (framePoint.y - drawRect.minY()) / drawRect.size.height);
}

// The bounds are tested as well because a director scale above 1 can carry visible pixels past the
// edge of the view.
bool PetStageView::hitTest(Point point) { return bounds().contains(point) && containsVisibleFramePixel(point); }

// Only the window's origin is subtracted: with the panel at (300, 200), the screen point (350,
// 275) becomes (50, 75).
std::optional<Point> PetStageView::convertFromScreen(Point screenPoint) const {
    if (!panel_) return std::nullopt;
    const Point origin = panel_->frame().origin;
    return Point{screenPoint.x - origin.x, screenPoint.y - origin.y};
}

std::optional<Point> PetStageView::viewPointOfMouse() const {
    if (!services_.mouse) return std::nullopt;
    return convertFromScreen(services_.mouse->location());
}

// MARK: - Owner's switches

void PetStageView::setBaseClickThroughEnabled(bool enabled) {
    baseClickThroughEnabled_ = enabled;
    if (enabled) {
        pixelClickThroughEnabled_ = false;
        pixelClickThroughRecoveryTask_.cancel();
    }
    applyIgnoresMouseEvents();
}

bool PetStageView::baseClickThroughEnabled() const { return baseClickThroughEnabled_; }

bool PetStageView::pixelClickThroughEnabled() const { return pixelClickThroughEnabled_; }

void PetStageView::setPetInteractionEnabled(bool enabled) {
    if (isPetInteractionEnabled_ == enabled) return;
    // The flag changes before the tracking is reset, so the cursor rectangles rebuilt during the
    // reset already follow the new state. A drag in progress is reported as ended.
    isPetInteractionEnabled_ = enabled;
    if (!enabled) resetPointerTracking(true);
    ++cursorRectInvalidationCount_;
    resetCursorRects();
    updateCursorForCurrentMouseLocation();
}

bool PetStageView::isPetInteractionEnabled() const { return isPetInteractionEnabled_; }

void PetStageView::setToyWandCursorEnabled(bool enabled) {
    if (isToyWandCursorEnabled_ == enabled) return;
    isToyWandCursorEnabled_ = enabled;
    ++cursorRectInvalidationCount_;
    resetCursorRects();
    updateCursorForCurrentMouseLocation();
}

bool PetStageView::isToyWandCursorEnabled() const { return isToyWandCursorEnabled_; }

void PetStageView::setPrimaryClickEnabled(bool enabled) { isPrimaryClickEnabled_ = enabled; }

bool PetStageView::isPrimaryClickEnabled() const { return isPrimaryClickEnabled_; }

// MARK: - Cursors

PetStageView::CursorStyle PetStageView::cursorStyle(std::optional<Point> viewPoint) const {
    // Comes before the press and the toy wand: with interaction off the pet shows no cursor of its
    // own, even if a button is held.
    if (!isPetInteractionEnabled_) return CursorStyle::arrow;
    if (primaryMouseDownLocation_) return CursorStyle::closedHand;
    if (isToyWandCursorEnabled_) return CursorStyle::toyWand;
    if (!viewPoint || !bounds().contains(*viewPoint)) return CursorStyle::arrow;
    return containsVisibleFramePixel(*viewPoint) ? CursorStyle::pointingHand : CursorStyle::arrow;
}

Cursor PetStageView::cursor(CursorStyle style) {
    switch (style) {
        case CursorStyle::pointingHand:
            return systemCursor(SystemCursor::pointingHand);
        case CursorStyle::closedHand:
            return systemCursor(SystemCursor::closedHand);
        case CursorStyle::toyWand:
            return PetToyWandCursor::cachedCursor();
        case CursorStyle::arrow:
            break;
    }
    return systemCursor(SystemCursor::arrow);
}

void PetStageView::applyCursor(CursorStyle style) const {
    if (services_.cursors) services_.cursors->set(cursor(style));
}

// Without a mouse service or a panel there is no view point; the cursor falls back to the arrow
// and click-through stays as it was.
void PetStageView::updateCursorForCurrentMouseLocation() {
    const auto viewPoint = viewPointOfMouse();
    if (!viewPoint) {
        applyCursor(CursorStyle::arrow);
        return;
    }
    applyCursor(cursorStyle(*viewPoint));
    updatePixelClickThrough(*viewPoint);
}

// The branches follow the same order as cursorStyle(), so that the rectangles and the cursor set
// on a move agree. The list is handed over even when empty, which is how the disabled state and a
// cleared stage are passed on to the panel.
void PetStageView::resetCursorRects() {
    if (!panel_) return;
    std::vector<CursorRect> rects;
    if (!isPetInteractionEnabled_) {
        // none: the pet takes no pointer
    } else if (primaryMouseDownLocation_) {
        rects.push_back({bounds(), systemCursor(SystemCursor::closedHand)});
    } else if (isToyWandCursorEnabled_) {
        rects.push_back({bounds(), PetToyWandCursor::cachedCursor()});
    } else if (const auto drawn = transformedFrameDrawRectForCurrentState()) {
        // The whole drawn rectangle; the pixel-exact cursor is set on every move.
        rects.push_back({*drawn, systemCursor(SystemCursor::pointingHand)});
    }
    panel_->setCursorRects(std::move(rects));
}

// MARK: - Events

void PetStageView::handlePointerEvent(const PointerEvent& event) {
    switch (event.type) {
        case PointerEventType::leftMouseDown:
            mouseDown(event);
            break;
        case PointerEventType::leftMouseDragged:
            // Only the drag is gated here. mouseUp() makes its own check, after it has dealt with
            // a running drag.
            if (isPetInteractionEnabled_) updateDrag(event, true);
            break;
        case PointerEventType::leftMouseUp:
            mouseUp(event);
            break;
        case PointerEventType::rightMouseDown:
            rightMouseDown(event);
            break;
        case PointerEventType::mouseMoved:
        case PointerEventType::mouseEntered:
            mouseMoved(event);
            break;
        case PointerEventType::mouseExited:
            mouseExited();
            break;
    }
}

double PetStageView::clickMovementTolerance() const {
    return policyProvider_.policy.frameGeometry.hitTest.clickMovementTolerancePx;
}

// Starts both kinds of tracking: the press point in view coordinates for clicks, and a session in
// screen coordinates for drags. With the panel at (300, 200), a press at (50, 75) is stored as
// (350, 275). Without a panel a click is still possible, but no drag.
void PetStageView::mouseDown(const PointerEvent& event) {
    if (!isPetInteractionEnabled_) return;
    const Point location = event.locationInWindow;
    if (services_.interactionDiagnostics) {
        log("Plovtern pet stage mouse down: x=" + formatDouble(location.x) + ", y=" + formatDouble(location.y));
    }
    primaryMouseDownLocation_ = location;
    if (panel_) {
        const Point origin = panel_->frame().origin;
        dragSession_ = DragSession{{origin.x + location.x, origin.y + location.y}, event, false};
    }
    applyCursor(CursorStyle::closedHand);
}

void PetStageView::updateDrag(const PointerEvent& event, bool allowsDragStart) {
    if (!panel_ || !dragSession_) return;
    const Point origin = panel_->frame().origin;
    const Point screen{origin.x + event.locationInWindow.x, origin.y + event.locationInWindow.y};
    if (!allowsDragStart || dragSession_->isDragging) return;  // a started drag moves with the window
    const double tolerance = clickMovementTolerance();
    // Each axis is measured alone, and only a distance above the tolerance starts a drag. With a
    // tolerance of 4, a move by (4, 4) can still be a click and a move by (5, 0) is a drag.
    // mouseUp() accepts a distance up to and including the same tolerance.
    if (!(std::abs(screen.x - dragSession_->mouseDownScreenLocation.x) > tolerance ||
          std::abs(screen.y - dragSession_->mouseDownScreenLocation.y) > tolerance)) {
        return;
    }
    // Set before the owner hears of the drag, so a second drag event cannot begin it again, and a
    // reset with notification from inside the handler reports its end.
    dragSession_->isDragging = true;
    // The owner's handler may reset the pointer tracking: keep the press.
    const PointerEvent pressEvent = dragSession_->mouseDownEvent;
    call(onDragBegan);
    // The panel is looked up again because the handler may have detached it.
    if (panel_) panel_->performWindowDrag(pressEvent);
    // A press not tied to a window is never released to us through the window server either.
    if (pressEvent.windowNumber != 0) startDragEndMonitor();
    if (services_.interactionDiagnostics) log("Plovtern pet stage drag began");
}

// The order of the cases matters: a running drag ends as a drag and cannot also count as a click,
// and double clicks are sorted out before single ones. A release with a count of 1 reports a click
// and one with a count of 2 or more only a double click, so a double click usually arrives as one
// of each.
void PetStageView::mouseUp(const PointerEvent& event) {
    if (dragSession_ && dragSession_->isDragging) {
        finishActiveDrag();
        refreshCursorAfterRelease(event);
        return;
    }
    if (!isPetInteractionEnabled_) {
        resetPointerTracking(false);
        return;
    }
    const bool leftMouseUp = event.type == PointerEventType::leftMouseUp;
    // A double click is reported even while single clicks are off.
    if (leftMouseUp && event.clickCount >= 2) {
        resetPointerTracking(false);
        call(onPrimaryDoubleClick);
        refreshCursorAfterRelease(event);
        return;
    }
    const double tolerance = clickMovementTolerance();
    // The press point has to be read before resetPointerTracking() clears it. Without a tracked
    // press, a lone release is not a click.
    if (isPrimaryClickEnabled_ && leftMouseUp && primaryMouseDownLocation_ &&
        std::abs(primaryMouseDownLocation_->x - event.locationInWindow.x) <= tolerance &&
        std::abs(primaryMouseDownLocation_->y - event.locationInWindow.y) <= tolerance) {
        resetPointerTracking(false);
        if (services_.interactionDiagnostics) log("Plovtern pet stage primary click");
        // Called with the tracking already cleared, so the owner finds no press in progress. The
        // cursor is refreshed afterwards because the handler may have flipped switches that it
        // depends on.
        call(onPrimaryClick);
        refreshCursorAfterRelease(event);
        return;
    }
    // What is left, such as a release too far away or a click while single clicks are off, drops
    // the press without telling the owner.
    resetPointerTracking(false);
}

// Runs after the press is cleared; with a press still tracked, the closed hand would stay and
// click-through could not come back on.
void PetStageView::refreshCursorAfterRelease(const PointerEvent& event) {
    // The view fills the panel: window and view coordinates are the same.
    resetCursorRects();
    applyCursor(cursorStyle(event.locationInWindow));
    updatePixelClickThrough(event.locationInWindow);
}

// Reached from the release event and from the monitor, whichever notices first. The reset removes
// the session, so a later call finds none and reports nothing.
void PetStageView::finishActiveDrag() {
    if (!dragSession_) {
        resetPointerTracking(false);
        return;
    }
    const bool wasDragging = dragSession_->isDragging;
    resetPointerTracking(false);
    if (wasDragging) call(onDragEnded);
}

void PetStageView::rightMouseDown(const PointerEvent& event) {
    // Opening the menu ends a drag in progress, and the owner is told before the provider is asked
    // for the menu.
    resetPointerTracking(true);
    if (!contextMenuProvider) return;
    const auto provider = contextMenuProvider;
    auto menu = provider();
    if (panel_ && menu) panel_->popUpContextMenu(std::move(menu), event);
}

void PetStageView::mouseMoved(const PointerEvent& event) {
    applyCursor(cursorStyle(event.locationInWindow));
    updatePixelClickThrough(event.locationInWindow);
}

void PetStageView::mouseExited() {
    // During a press the pointer may leave the view with the closed hand still showing.
    if (!primaryMouseDownLocation_) updateCursorForCurrentMouseLocation();
}

// The drag state is read first, since the lines below wipe it. The press is cleared before the
// cursor rectangles are rebuilt, otherwise they would get the closed hand again.
void PetStageView::resetPointerTracking(bool notifyDragEnded) {
    const bool wasDragging = dragSession_ && dragSession_->isDragging;
    dragEndMonitorTask_.cancel();
    primaryMouseDownLocation_.reset();
    dragSession_.reset();
    resetCursorRects();
    // The session is gone before the owner hears of it, so no other path reports this drag again.
    if (notifyDragEnded && wasDragging) call(onDragEnded);
}

// MARK: - Release monitor

void PetStageView::startDragEndMonitor() {
    // The old watcher is stopped even if no new one can be started. The check for a mouse below is
    // what allows the watcher to use it without testing.
    dragEndMonitorTask_.cancel();
    if (!services_.mainExecutor || !services_.mouse) return;
    dragEndMonitorTask_.replace(*services_.mainExecutor, watchForDragRelease(weak_from_this()));
}

// The window server moves the window during a drag and may swallow the release: watch the button.
// Nothing but the view is held, and that weakly: a waiting task keeps no desktop alive.
async::Task<void> PetStageView::watchForDragRelease(std::weak_ptr<PetStageView> weakView) {
    try {
        while (true) {
            {
                // The strong reference ends with this block, before the wait. If the button is
                // already up at the first look, the drag ends without any sleep.
                const auto view = weakView.lock();
                if (!view) co_return;
                if (!(view->services_.mouse->pressedButtons() & primaryButtonMask)) break;
            }
            co_await async::checkCancellation();
            co_await async::sleepFor(dragReleasePollSeconds);
        }
        // A release event may have ended the drag and cancelled this task in the meantime; without
        // this check the watcher could go on to end a newer drag.
        co_await async::checkCancellation();
    } catch (const async::TaskCancelled&) {
        co_return;
    }
    // Kept as the last step, because finishing the drag also cancels the slot this task runs in.
    if (const auto view = weakView.lock()) view->finishActiveDrag();
}

// MARK: - Pixel click-through

void PetStageView::updatePixelClickThrough(Point viewPoint) {
    // The panel gives up the mouse only over a transparent part of its own area. During a press or
    // drag it has to keep it, or the moves and the release would go to the window below. Outside
    // the view the answer is false, which also ends the polling.
    const bool wanted = !baseClickThroughEnabled_ && isPetInteractionEnabled_ && !primaryMouseDownLocation_ &&
                        !dragSession_ && bounds().contains(viewPoint) && !containsVisibleFramePixel(viewPoint);
    setPixelClickThroughEnabled(wanted);
}

void PetStageView::updatePixelClickThroughAtMouse() {
    if (const auto viewPoint = viewPointOfMouse()) updatePixelClickThrough(*viewPoint);
}

void PetStageView::setPixelClickThroughEnabled(bool enabled) {
    // Pointer moves call this again and again; an unchanged state neither restarts the polling nor
    // touches the panel.
    if (pixelClickThroughEnabled_ == enabled) return;
    pixelClickThroughEnabled_ = enabled;
    if (enabled) {
        startPixelClickThroughRecoveryMonitor();
    } else {
        pixelClickThroughRecoveryTask_.cancel();
    }
    applyIgnoresMouseEvents();
}

void PetStageView::applyIgnoresMouseEvents() {
    // Two independent reasons share one panel flag, so clearing one must not undo the other.
    if (panel_) panel_->setIgnoresMouseEvents(baseClickThroughEnabled_ || pixelClickThroughEnabled_);
}

double PetStageView::pixelClickThroughRecoveryTick() const {
    constexpr double largestNanoseconds = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    double tick = policyProvider_.policy.frameGeometry.hitTest.pixelClickThroughRecoveryTickSeconds;
    // Checked before rounding, because llround() has no defined result for values that do not fit.
    // An infinite, NaN, negative or overlong tick is replaced by the fallback policy's; 0 is
    // accepted.
    if (!std::isfinite(tick) || tick < 0 || tick * 1e9 >= largestNanoseconds) {
        tick = DesktopPolicyProvider::fallback().policy.frameGeometry.hitTest.pixelClickThroughRecoveryTickSeconds;
    }
    // Rounds to whole nanoseconds: 0.0333333333333 becomes 0.033333333.
    return static_cast<double>(std::llround(tick * 1e9)) / 1e9;
}

void PetStageView::startPixelClickThroughRecoveryMonitor() {
    // A slot that is still occupied means that polling is already set up, so a second task is not
    // started.
    if (!pixelClickThroughRecoveryTask_.isEmpty() || !services_.mainExecutor) return;
    pixelClickThroughRecoveryTask_.replace(*services_.mainExecutor, recoverFromPixelClickThrough(weak_from_this()));
}

// While the panel ignores the mouse it hears of no moves: poll the pointer until it is back over
// the pet (which turns click-through off and cancels this task).
async::Task<void> PetStageView::recoverFromPixelClickThrough(std::weak_ptr<PetStageView> weakView) {
    try {
        while (true) {
            co_await async::checkCancellation();
            double tick = 0;
            {
                const auto view = weakView.lock();
                if (!view) co_return;
                // Read anew on each round, so a changed policy takes effect with the next sleep.
                tick = view->pixelClickThroughRecoveryTick();
            }
            co_await async::sleepFor(tick);
            const auto view = weakView.lock();
            if (!view || !view->pixelClickThroughEnabled_) co_return;
            // If this turns click-through off, the slot is cancelled and the check at the top of
            // the loop ends the task through the catch below. The strong reference is dropped at
            // the end of the round, ahead of the next sleep.
            view->updatePixelClickThroughAtMouse();
        }
    } catch (const async::TaskCancelled&) {
    }
}

}  // namespace plovtern
