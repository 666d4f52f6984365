// Placeholder bodies so the pet window builds while window motion is being written.
#include "petwindow/PetWindowController.hpp"

namespace plovtern {

bool PetWindowController::startLocomotion(const PetLocomotionPlan&, std::function<void()>) { return false; }
bool PetWindowController::startEdgePeekApproach(const PetLocomotionPlan&, std::function<void()>) { return false; }
void PetWindowController::cancelActiveMotion() {}
void PetWindowController::setFrame(const Rect& frame, bool, WindowFramePersistenceSource) { panel_->setFrame(frame); }

}  // namespace plovtern
