#include "petwindow/PetWindowController.hpp"

#include <algorithm>

namespace plovtern {

async::Task<std::optional<PetLocomotionPlan>> PetWindowController::makeRuntimeLocomotionPlan(
    std::optional<PetLocomotionSurface>) {
    co_return std::nullopt;
}
std::optional<PetLocomotionPlan> PetWindowController::makeLocomotionPlan(std::optional<PetLocomotionSurface>,
                                                                         const std::optional<std::vector<WindowInfo>>&) {
    return std::nullopt;
}
std::optional<PetLocomotionPlan> PetWindowController::makeLocomotionPlan(PetLocomotionSurface, const Rect&,
                                                                         const std::optional<std::vector<WindowInfo>>&) {
    return std::nullopt;
}
std::optional<PetLocomotionPlan> PetWindowController::weightedLocomotionCandidate(
    const std::vector<LocomotionCandidate>&) {
    return std::nullopt;
}
bool PetWindowController::supportsLocomotionAction(const std::string&) const { return false; }
Rect PetWindowController::desktopLocomotionStartFrame(const Rect& currentFrame, const Rect& screenFrame) const {
    const Rect& s = screenFrame;
    const double width = currentFrame.size.width, height = currentFrame.size.height;
    // A transparent margin below the body may hang under the floor, up to the policy's limit.
    const auto& placement = policyProvider_.policy.motion.placement;
    const double inset = std::min(placement.maximumVisibleBottomInsetPx,
                                  std::max(0.0, stageView_->visibleContentInsets().bottom));
    const double lowY = s.minY() - inset;
    const double x = std::min(std::max(s.minX(), s.maxX() - width), std::max(currentFrame.origin.x, s.minX()));
    const double y = std::min(std::max(lowY, s.maxY() - height), std::max(currentFrame.origin.y, lowY));
    return Rect{{x, y}, currentFrame.size};
}

}  // namespace plovtern
