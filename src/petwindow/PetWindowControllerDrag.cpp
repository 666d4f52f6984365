#include <algorithm>
#include <cmath>
#include <utility>

#include "petwindow/PetWindowController.hpp"

namespace plovtern {

// ---- User drag ----

void PetWindowController::beginUserDrag() {
    if (!isUserDraggingWindow_) ++userDragGeneration_;
    pendingDropRecoveryGeneration_.reset();
    isUserDraggingWindow_ = true;
    cancelActiveMotion();
    dropEdgePeekSession();
    cancelEdgeDragHoldTracking();
    ++previewActionGeneration_;
    if (onUserDragBegan) onUserDragBegan();
}

void PetWindowController::endUserDrag() {
    if (isUserDraggingWindow_) {
        isUserDraggingWindow_ = false;
        ++userDragGeneration_;
        cancelEdgeDragHoldTracking();
        ++previewActionGeneration_;
    }
    // Where the user let go is kept whatever a director move left behind.
    if (panel_) persistFrame(panel_->frame());
}

void PetWindowController::playDragReactionIfPrepared() {}
void PetWindowController::scheduleDropRecoveryAfterDragSettles(std::int64_t, double, bool) {}
void PetWindowController::scheduleDropRecoverySettleCheck(double, std::int64_t, double, bool) {}
void PetWindowController::continueDropRecoveryAfterDragSettles(std::int64_t, double, bool) {}
void PetWindowController::finishDropRecovery(std::int64_t, bool) {}
std::optional<PetGravityFallPlan> PetWindowController::gravityFallPlanAfterDrop(const std::vector<WindowInfo>&) const {
    return std::nullopt;
}
void PetWindowController::completeDropRecovery(const std::optional<PetGravityFallPlan>&, bool) {}
void PetWindowController::playDropRecoveryIfPrepared() {}
bool PetWindowController::startGravityFall(const PetGravityFallPlan&, std::function<void()>) { return false; }
std::optional<Rect> PetWindowController::gravityLandingFrame(const Rect&, const Rect&, const std::optional<Rect>&,
                                                             const EdgeInsets&, const DesktopPolicyProvider&) {
    return std::nullopt;
}
std::optional<Rect> PetWindowController::safeReturnTargetFrame(const std::optional<Rect>&) const {
    return std::nullopt;
}
bool PetWindowController::returnToSafePosition(const std::optional<Rect>&, std::function<void()>) { return false; }
void PetWindowController::enterDoNotDisturbPlayback(bool) {}
void PetWindowController::exitDoNotDisturbPlayback() {}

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

std::optional<Rect> PetWindowController::foregroundWindowFrame(const std::vector<WindowInfo>& windowInfos,
                                                               std::optional<std::int32_t> preferredProcessId,
                                                               const std::set<std::uint64_t>& excludedWindowNumbers)
    const {
    const Rect screen = currentScreenFrameOrFallback();
    const auto& windowMotion = policyProvider_.policy.motion.windowMotion;
    // Front to back: the first ordinary, visible, big enough window on the pet's screen.
    for (const auto& info : windowInfos) {
        if (preferredProcessId && info.ownerProcessId != *preferredProcessId) continue;
        if (excludedWindowNumbers.contains(info.windowNumber)) continue;
        if (info.layer != 0 || !(info.alpha > 0)) continue;
        const Rect& bounds = info.bounds;
        if (!(bounds.size.width >= windowMotion.foregroundWindowMinimumWidthPx) ||
            !(bounds.size.height >= windowMotion.foregroundWindowMinimumHeightPx)) {
            continue;
        }
        const double overlapWidth = std::min(bounds.maxX(), screen.maxX()) - std::max(bounds.minX(), screen.minX());
        const double overlapHeight = std::min(bounds.maxY(), screen.maxY()) - std::max(bounds.minY(), screen.minY());
        if (overlapWidth >= windowMotion.foregroundWindowIntersectionMinimumWidthPx &&
            overlapHeight >= windowMotion.foregroundWindowIntersectionMinimumHeightPx) {
            return bounds;
        }
    }
    return std::nullopt;
}

}  // namespace plovtern
