// Pets take turns strolling: whose turn it is, whether it may walk now, and the walk itself.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

std::shared_ptr<PetRuntimeSlot> MacAppDelegate::nextAutomaticLocomotionSlot() { return nullptr; }
async::Task<void> MacAppDelegate::performLocomotion(std::string, std::optional<PetLocomotionSurface>, bool,
                                                    RuntimeLocomotionSource) {
    co_return;
}
void MacAppDelegate::performManualLocomotion(const std::string&, PetLocomotionSurface) {}
async::Task<void> MacAppDelegate::finishPetMovement(std::string) { co_return; }

}  // namespace plovtern
