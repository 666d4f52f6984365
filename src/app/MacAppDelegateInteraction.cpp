// Clicks, double clicks, drags and drops on a pet, a close request for its window, and cancelling what a pet is
// doing for the user.
#include <utility>
#include <vector>

#include "app/MacAppDelegate.hpp"
#include "platform/Log.hpp"

namespace plovtern {

namespace {

// The runner is an actor of its own: the handlers return at once and these run in the main actor's next turns.
async::Task<void> clickHead(std::shared_ptr<RuntimeUserInteractionRunner> runner) {
    co_await runner->handleClickHead();
}

async::Task<void> cancelRunners(std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners) {
    for (const auto& runner : runners) co_await runner->cancelActiveUserInteractions();
}

const DirectorPackInteractionOverridesPayload* interactionOverrides(const PetRuntimeSlot& slot) {
    const auto& installed = slot.directorInstalledRuntime;
    if (!installed || !installed->manifest.interactionOverrides) return nullptr;
    return &*installed->manifest.interactionOverrides;
}

std::optional<DirectorPackInteractionOverridePayload> dragOverride(const PetRuntimeSlot& slot) {
    const auto* overrides = interactionOverrides(slot);
    return overrides ? overrides->drag : std::nullopt;
}

std::optional<DirectorPackInteractionOverridePayload> dropOverride(const PetRuntimeSlot& slot) {
    const auto* overrides = interactionOverrides(slot);
    return overrides ? overrides->drop : std::nullopt;
}

}  // namespace

void MacAppDelegate::handlePetWindowCloseRequest(const std::string& petId) {
    if (!petSlots.contains(petId)) return;  // already on its way off the desktop
    // The control panel's own "On desktop" switch, turned off: stored, synchronised and shown as the switch's
    // change, and the switch brings the pet back. Without a control panel nothing could bring it back: it stays.
    DesktopBridgeRequest request{
        "native-pet-window-close-" + UUID::random().uuidString(),
        "setPetActive",
        {JSONValue(JSONValue::Object{{"petId", JSONValue(petId)}, {"active", JSONValue(false)}})}};
    openPendingControlPanel();
    if (controlPanelWindowController && controlPanelWindowController->performRequest(std::move(request))) {
        log("Plovtern pet window close request: switching the pet off the desktop: " + petId);
    } else {
        log("Plovtern pet window close request ignored, no control panel to switch the pet back on: " + petId);
    }
}

void MacAppDelegate::handlePetPrimaryClick(const std::string& petId) {
    if (nativeBehaviorSettings_->settings().clickThrough || nativeBehaviorSettings_->settings().doNotDisturb) return;
    const auto slot = petSlots.find(petId);
    if (!slot) return;
    // A pet that walks, is carried, is settling after a drop or peeks from an edge is not clicked.
    const auto& controller = slot->controller();
    if (controller.isWindowMotionActive() || controller.isUserDraggingWindow() ||
        controller.pendingDropRecoveryGeneration() || controller.edgePeekSession()) {
        return;
    }
    const auto& runner = slot->runtimeUserInteractionRunner();
    if (!runner) return;
    async::spawn(*context.window.mainExecutor, clickHead(runner));
}

void MacAppDelegate::handlePetPrimaryDoubleClick(const std::string& petId) {
    const auto found = petSlots.find(petId);
    if (!found) return;
    auto& controller = found->controller();
    if (!controller.edgePeekSession()) return;
    controller.endEdgePeekSession(true);
    (void)nativeBehaviorSettings_->state().turnEdgePeekOff();
    nativeBehaviorSettings_->persist("edgePeek", false, "edge_peek_double_click");
    emitRuntimeChanged();
}

bool MacAppDelegate::handlePetUserDragBegan(const std::string& petId) {
    cancelActivePetInteraction(petId);
    // The switch, not a running peek: a carried pet stops peeking from now on.
    if (nativeBehaviorSettings_->state().turnEdgePeekOff()) {
        nativeBehaviorSettings_->persist("edgePeek", false, "edge_peek_drag_exit");
    }
    if (resumeDirectorDragFallbackIfAwaitingDropRecovery(petId)) return true;
    directorInteractionSessions.closeDrag(petId);

    const auto slot = petSlots.find(petId);
    if (!slot) return false;
    const auto drag = dragOverride(*slot);
    if (!drag || !slot->playDirectorInteractionOverride(drag)) return false;
    // The play may have changed the pack: its drop override is read now.
    const auto drop = dropOverride(*slot);
    directorInteractionSessions.recordDrag(
        petId, DirectorDragSession{drag->actionId, drop ? std::optional<std::string>(drop->actionId) : std::nullopt,
                                   drag->fallbackActionId, false});
    return true;
}

bool MacAppDelegate::handlePetUserDragEnded(const std::string& petId) {
    return directorInteractionSessions.markDragEnded(petId);
}

bool MacAppDelegate::handlePetUserDropRecovery(const std::string& petId) {
    const auto slot = petSlots.find(petId);
    if (!slot) {
        // Nothing of the pet is left to play or to finish a session.
        closeDirectorInteractionSessions(petId);
        return false;
    }
    const auto session = directorInteractionSessions.closeDrag(petId);
    const bool awaiting = session && session->awaitingDropRecovery;
    if (!awaiting) return false;
    const auto drop = dropOverride(*slot);
    if (!drop) return false;
    // Recorded before the play: the director hosting finds it when any drop action of the pet finishes.
    directorInteractionSessions.recordDropRecovery(petId,
                                                   DirectorDropRecoverySession{drop->actionId, drop->fallbackActionId});
    if (slot->playDirectorInteractionOverride(drop)) return true;
    // Nothing plays, so no finished drop action would ever close the session.
    directorInteractionSessions.closeDropRecovery(petId);
    return false;
}

bool MacAppDelegate::resumeDirectorDragFallbackIfAwaitingDropRecovery(const std::string& petId) {
    const auto awaiting = directorInteractionSessions.dragAwaitingDropRecovery(petId);
    if (!awaiting) return false;
    const auto& session = *awaiting;
    const auto slot = petSlots.find(petId);
    const auto drag = slot ? dragOverride(*slot) : std::nullopt;
    // Only the fallback of the very override that started the drag may carry on with it.
    const bool resumable = session.fallbackActionId && drag && drag->actionId == session.dragActionId &&
                           drag->fallbackActionId == session.fallbackActionId;
    if (!resumable || !slot->playDirectorInteractionFallback(drag)) {
        directorInteractionSessions.closeDrag(petId);
        return false;
    }
    auto resumed = session;
    resumed.awaitingDropRecovery = false;
    directorInteractionSessions.recordDrag(petId, std::move(resumed));
    return true;
}

void MacAppDelegate::closeDirectorInteractionSessions(const std::string& petId) {
    directorInteractionSessions.close(petId);
}

void MacAppDelegate::cancelActivePetInteraction(const std::string& petId) {
    const auto slot = petSlots.find(petId);
    if (!slot) return;
    pointerPlayTarget.forgetIfTracking(petId);
    slot->toyWandInteractionController().reset(uptime());
    slot->lastPointerCloseAttemptAt = 0;
    if (const auto& runner = slot->runtimeUserInteractionRunner()) {
        std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners{runner};
        async::spawn(*context.window.mainExecutor, cancelRunners(std::move(runners)));
    }
}

void MacAppDelegate::cancelAllActivePetInteractions() {
    const double now = uptime();
    std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners;
    for (const auto& [petId, slot] : petSlots.byPetId()) {
        slot->toyWandInteractionController().reset(now);
        slot->lastPointerCloseAttemptAt = 0;
        if (const auto& runner = slot->runtimeUserInteractionRunner()) runners.push_back(runner);
    }
    if (!runners.empty()) async::spawn(*context.window.mainExecutor, cancelRunners(std::move(runners)));
}

}  // namespace plovtern
