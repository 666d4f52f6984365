// Pets take turns strolling: whose turn it is, whether it may walk now, and the walk itself.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

std::shared_ptr<PetRuntimeSlot> MacAppDelegate::nextAutomaticLocomotionSlot() { return nullptr; }
async::Task<void> MacAppDelegate::performLocomotion(std::string, std::optional<PetLocomotionSurface>, bool,
                                                    RuntimeLocomotionSource) {
    co_return;
}
void MacAppDelegate::performManualLocomotion(const std::string&, PetLocomotionSurface) {}
async::Task<void> MacAppDelegate::finishPetMovement(std::string petId) {
    const auto self = shared_from_this();
    co_await async::switchTo(*context.window.mainExecutor);
    if (const auto found = petRuntimeSlots.find(petId); found != petRuntimeSlots.end()) {
        const auto slot = found->second;
        const bool takenOver = co_await slot->finishCurrentRuntimeMovement();
        co_await async::switchTo(*context.window.mainExecutor);
        // The pet may have gone while the runtime answered.
        const auto still = petRuntimeSlots.find(petId);
        if (!takenOver && still != petRuntimeSlots.end()) still->second->controller().restoreReturnLoop();
    }
    co_await async::switchTo(*context.window.mainExecutor);
    emitRuntimeChanged();
}

}  // namespace plovtern
