#include "petwindow/PetWindowController.hpp"

namespace plovtern {

async::Task<bool> PetWindowController::runDirectorTemporaryMoveBy(double, double, double, std::optional<std::string>) {
    co_return false;
}
async::Task<bool> PetWindowController::runDirectorTemporaryMoveTo(DirectorPackMoveTarget, double,
                                                                  std::optional<std::string>) {
    co_return false;
}
async::Task<bool> PetWindowController::runDirectorTemporaryScale(double, double) { co_return false; }
async::Task<bool> PetWindowController::runDirectorTemporaryRotation(double, double) { co_return false; }
async::Task<bool> PetWindowController::runDirectorTemporaryOpacity(double, double) { co_return false; }
async::Task<bool> PetWindowController::runDirectorMotionTimeline(DirectorMotionTimeline) { co_return false; }
bool PetWindowController::faceDirectorTowardCrossScreenTarget(DesktopWindowTargetScreen) { return false; }
void PetWindowController::restoreDirectorTemporaryFacing() {}
void PetWindowController::cancelDirectorTemporaryVisualEffects() {}
async::Task<PetCrossScreenTraverseResult> PetWindowController::runPetCrossScreenTraverse(
    DesktopWindowTargetScreen targetScreen) {
    co_return PetCrossScreenTraverseResult{targetScreen, false, "blocked", "windowBusy"};
}
async::Task<bool> PetWindowController::runDirectorTemporaryMove(Rect, Rect, double, DirectorMotionEasing) {
    co_return false;
}
void PetWindowController::restoreDirectorMotionTimelineVisuals(std::optional<std::int64_t>,
                                                               std::optional<std::int64_t>,
                                                               std::optional<std::int64_t>) {}
std::optional<Rect> PetWindowController::directorMoveTargetFrame(const DirectorPackMoveTarget&, const Rect&) {
    return std::nullopt;
}
Rect PetWindowController::screenFrame(std::optional<DesktopWindowTargetScreen>, const Rect&) const {
    return currentScreenFrameOrFallback();
}
std::optional<PetWindowController::CrossScreenEdgeFrame> PetWindowController::crossScreenEdgeFrame(
    DesktopWindowTargetScreen, const Rect&, double, bool) const {
    return std::nullopt;
}
Rect PetWindowController::directorSafePointFrame(const std::string&, const Rect& currentFrame, const Rect&) {
    return currentFrame;
}
async::Task<void> PetWindowController::sleepActionDuration(const InstalledPetRuntimeAction&, double, double) {
    co_return;
}

}  // namespace plovtern
