#include "petwindow/PetWindowController.hpp"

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
Rect PetWindowController::desktopLocomotionStartFrame(const Rect& currentFrame, const Rect&) const {
    return currentFrame;
}

}  // namespace plovtern
