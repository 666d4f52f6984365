// Pets peek from screen edges: now and then on their own, and all at once when the user turns it on.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

async::Task<bool> MacAppDelegate::performAutomaticEdgePeekIfReady(std::shared_ptr<PetRuntimeSlot>) {
    co_return false;
}
bool MacAppDelegate::shouldSkipAutomaticEdgePeekForSleep(const JSONValue::Object&, const std::optional<std::string>&,
                                                         const DesktopPolicyProvider&) {
    return false;
}
bool MacAppDelegate::startManualEdgePeekForActivePets() { return false; }
std::vector<MacAppDelegate::ManualEdgePeekPlacement> MacAppDelegate::manualEdgePeekPlacements(
    const std::vector<ManualEdgePeekCandidate>&, const DesktopPolicyProvider&) {
    return {};
}
MacAppDelegate::ManualEdgePeekSides MacAppDelegate::manualEdgePeekSideAssignments(
    const std::vector<ManualEdgePeekCandidate>&, const Rect&) {
    return {};
}

}  // namespace plovtern
