// A director pack's drag and drop overrides: what follows when an override action ends, and whether the pet
// window goes back to its loop.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

namespace {

// The override of the pack installed on the slot now; none without a pack, overrides or that override.
std::optional<DirectorPackInteractionOverridePayload> currentOverride(const PetRuntimeSlot& slot, bool drag) {
    const auto& installed = slot.directorInstalledRuntime;
    if (!installed || !installed->manifest.interactionOverrides) return std::nullopt;
    const auto& overrides = *installed->manifest.interactionOverrides;
    return drag ? overrides.drag : overrides.drop;
}

}  // namespace

void MacAppDelegate::handleDirectorDropPlaybackFinished(const std::string& petId, const std::string& actionId) {
    if (!directorInteractionSessions.isDropRecoveryAction(petId, actionId)) return;
    const auto slot = petSlots.find(petId);
    if (!slot) return;
    directorInteractionSessions.closeDropRecovery(petId);
    (void)slot->playDirectorInteractionFallback(currentOverride(*slot, false));
}

void MacAppDelegate::handleDirectorDragPlaybackFinished(const std::string& petId, const std::string& actionId) {
    if (!directorInteractionSessions.isHeldDragAction(petId, actionId)) return;
    const auto slot = petSlots.find(petId);
    if (!slot) return;
    // Still held: the drag goes on with the fallback; the session stays as it is.
    if (slot->controller().isUserDraggingWindow()) {
        (void)slot->playDirectorInteractionFallback(currentOverride(*slot, true));
    }
}

bool MacAppDelegate::shouldRestoreReturnLoopAfterDirectorPlaybackFinished(const std::string& petId,
                                                                           const std::string& actionId) {
    if (const auto found = petSlots.find(petId); found && found->isDirectorRuntimeSequenceActive) {
        return false;
    }
    return !directorInteractionSessions.isHeldDragAction(petId, actionId) &&
           !directorInteractionSessions.isDropRecoveryAction(petId, actionId);
}

}  // namespace plovtern
