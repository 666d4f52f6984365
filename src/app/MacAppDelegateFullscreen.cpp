// Fullscreen and workspace presentation of the pet windows.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

void MacAppDelegate::applyFullscreenAppearanceState(const std::shared_ptr<PetRuntimeSlot>&) {}
void MacAppDelegate::handleWorkspaceVisibilityMayHaveChanged() {}

}  // namespace plovtern
