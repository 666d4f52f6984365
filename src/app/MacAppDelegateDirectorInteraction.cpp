// A director pack's drag and drop overrides: what follows when an override action ends, and whether the pet
// window goes back to its loop.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

// Placeholder bodies until the overrides land.

void MacAppDelegate::handleDirectorDropPlaybackFinished(const std::string&, const std::string&) {}
void MacAppDelegate::handleDirectorDragPlaybackFinished(const std::string&, const std::string&) {}
bool MacAppDelegate::shouldRestoreReturnLoopAfterDirectorPlaybackFinished(const std::string&, const std::string&) {
    return true;
}

}  // namespace plovtern
