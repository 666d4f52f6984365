#include "petwindow/PetWindowController.hpp"

namespace plovtern {

EdgePeekAnchor PetWindowController::currentEdgePeekAnchor(const Rect&, const Rect&) const { return {}; }
Rect PetWindowController::edgePeekFrame(const EdgePeekAnchor&, const Size& currentSize, const Rect&) const {
    return Rect{{0, 0}, currentSize};
}
Rect PetWindowController::edgePeekFrame(const EdgePeekSession&, const Size& currentSize, const Rect&) const {
    return Rect{{0, 0}, currentSize};
}
bool PetWindowController::playEdgePeekAction(PetLocomotionDirection) { return false; }
void PetWindowController::scheduleEdgePeekSessionEnd(const EdgePeekSession&) {}
void PetWindowController::endEdgePeekSession(bool) {}
bool PetWindowController::startAutomaticEdgePeek(const PetLocomotionPlan&, std::function<void()>) { return false; }
std::optional<PetLocomotionPlan> PetWindowController::makeAutomaticEdgePeekApproachPlan() { return std::nullopt; }
bool PetWindowController::startFullscreenEdgePeek() { return false; }
bool PetWindowController::startEdgePeekSession(EdgePeekMode, double, bool) { return false; }
void PetWindowController::walkOutFromEdgePeek(const EdgePeekSession&, std::function<void()>) {}
void PetWindowController::updateEdgeDragHoldTracking() {}
void PetWindowController::cancelEdgeDragHoldTracking() {
    edgePeekDragHoldState_.reset();
    edgePeekDragHoldTask_.cancel();
    edgePeekDragHoldTask_ = {};
}
bool PetWindowController::isStillAtEdge(PetLocomotionDirection) const { return false; }
bool PetWindowController::startDragHoldEdgePeekNow(PetLocomotionDirection) { return false; }
bool PetWindowController::reassertDragHoldEdgePeekFrameIfNeeded() { return false; }

}  // namespace plovtern
