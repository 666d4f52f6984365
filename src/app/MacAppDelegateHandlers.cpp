// Handlers the delegate owns but whose behavior lives with the pet interaction, the native behavior
// settings and loop, the appearance and fullscreen presentation, the pet menu and the director hosting.
// Until those are built here they keep the defaults: nothing reacts, nothing is persisted.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

void MacAppDelegate::applyNativeBehaviorSettings(const PetNativeBehaviorSettings& settings) {
    nativeBehaviorSettings = settings;
    for (const auto& [petId, slot] : petRuntimeSlots) slot->applyBehaviorSettings(settings);
    applyRuntimeSchedulerMode(settings);
}

void MacAppDelegate::applyGlobalAppearanceState(const JSONValue&) {}
void MacAppDelegate::applyFullscreenAppearanceState(const std::shared_ptr<PetRuntimeSlot>&) {}
void MacAppDelegate::persistBehaviorSetting(const std::string&, bool, const std::string&) {}
void MacAppDelegate::restartNativeBehaviorLoop() {}
void MacAppDelegate::handleWorkspaceVisibilityMayHaveChanged() {}

void MacAppDelegate::handlePetPrimaryClick(const std::string&) {}
void MacAppDelegate::handlePetPrimaryDoubleClick(const std::string&) {}
bool MacAppDelegate::handlePetUserDragBegan(const std::string&) { return false; }
bool MacAppDelegate::handlePetUserDragEnded(const std::string&) { return false; }
bool MacAppDelegate::handlePetUserDropRecovery(const std::string&) { return false; }

std::shared_ptr<const Menu> MacAppDelegate::makePetContextMenu(const std::string&) {
    return std::make_shared<Menu>();
}

void MacAppDelegate::startDirectorPackBootstrap(const std::string&) {}
void MacAppDelegate::handleDirectorDropPlaybackFinished(const std::string&, const std::string&) {}
void MacAppDelegate::handleDirectorDragPlaybackFinished(const std::string&, const std::string&) {}
bool MacAppDelegate::shouldRestoreReturnLoopAfterDirectorPlaybackFinished(const std::string&, const std::string&) {
    return true;
}

}  // namespace plovtern
