// Pointer play: one pet at a time notices a lingering pointer, and in toy-wand mode swats and pounces.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

async::Task<void> MacAppDelegate::updatePointerInteractions(Point, double, double) { co_return; }
std::shared_ptr<PetRuntimeSlot> MacAppDelegate::nearestPointerInteractionSlot(Point, double) const { return nullptr; }
bool MacAppDelegate::shouldAttemptPointerClose(const PetToyWandPointerContext&, const PetRuntimeSlot&, double) const {
    return false;
}
void MacAppDelegate::applyToyWandModeChange(std::optional<PetToyWandModeChange>) {}
async::Task<bool> MacAppDelegate::performDirectorPointerInteraction(std::shared_ptr<PetRuntimeSlot>,
                                                                    PetToyWandPointerContext, bool) {
    co_return false;
}
async::Task<void> MacAppDelegate::performToyWandPlay(PetToyWandPlayKind, std::string, PetToyWandPointerContext, Point,
                                                     double, double) {
    co_return;
}
async::Task<bool> MacAppDelegate::performToyWandFollowUpSwat(PetToyWandPointerContext, std::string) { co_return false; }

}  // namespace plovtern
