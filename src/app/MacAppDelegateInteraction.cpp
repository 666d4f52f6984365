// Clicks, double clicks, drags and drops on a pet, and cancelling what a pet is doing for the user.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

void MacAppDelegate::handlePetPrimaryClick(const std::string&) {}
void MacAppDelegate::handlePetPrimaryDoubleClick(const std::string&) {}
bool MacAppDelegate::handlePetUserDragBegan(const std::string&) { return false; }
bool MacAppDelegate::handlePetUserDragEnded(const std::string&) { return false; }
bool MacAppDelegate::handlePetUserDropRecovery(const std::string&) { return false; }
void MacAppDelegate::cancelActivePetInteraction(const std::string&) {}
void MacAppDelegate::cancelAllActivePetInteractions() {}
bool MacAppDelegate::resumeDirectorDragFallbackIfAwaitingDropRecovery(const std::string&) { return false; }

}  // namespace plovtern
