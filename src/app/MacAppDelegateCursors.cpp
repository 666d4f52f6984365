// The cursors the pets own and their pixel click-through, re-asserted at every tick; pets sent back to their
// reset places; the pet menu's strolls.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

void MacAppDelegate::reassertOwnedCursors(Point) {}
void MacAppDelegate::resetActivePetPositions() {}
void MacAppDelegate::resetPetPositionFromMenu(const MenuItem&) {}
std::vector<MacAppDelegate::PetResetPlacementCandidate> MacAppDelegate::activePetResetPlacementCandidates() const {
    return {};
}
std::map<std::string, Rect> MacAppDelegate::activePetResetTargetFrames(
    std::optional<std::vector<PetResetPlacementCandidate>>) const {
    return {};
}
void MacAppDelegate::resetPetPosition(const std::string&, const std::shared_ptr<PetRuntimeSlot>&,
                                      const std::optional<Rect>&) {}
void MacAppDelegate::strollOnWindowTopFromPetMenu(const MenuItem&) {}
void MacAppDelegate::strollOnSystemBarFromPetMenu(const MenuItem&) {}

}  // namespace plovtern
