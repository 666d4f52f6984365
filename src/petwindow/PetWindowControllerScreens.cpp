// Placeholder bodies so the pet window builds while the screen rules are being written.
#include "petwindow/PetWindowController.hpp"

namespace plovtern {

std::optional<Rect> PetWindowController::currentScreenFrame() const { return std::nullopt; }
Rect PetWindowController::constrainedDisplayFrame(const Rect& frame) const { return frame; }

}  // namespace plovtern
