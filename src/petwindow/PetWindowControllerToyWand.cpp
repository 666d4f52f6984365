#include "petwindow/PetWindowController.hpp"

namespace plovtern {

Rect PetWindowController::toyWandInteractionFrame(const Rect& windowFrame, const EdgeInsets&) { return windowFrame; }
std::optional<PetToyWandPointerContext> PetWindowController::currentToyWandPointerContext(Point, double,
                                                                                         double) const {
    return std::nullopt;
}
bool PetWindowController::canStartToyPounce(Point, double) const { return false; }
bool PetWindowController::startToyPounce(Point, double, std::function<void()>) { return false; }

}  // namespace plovtern
