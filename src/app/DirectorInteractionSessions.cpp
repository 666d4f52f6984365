/*
 * Keeps two maps keyed by pet id, one for drags and one for drop recoveries, and leaves moving a
 * pet between them to the caller. A drag is recorded, marked as ended on release, then read or
 * closed while it waits. The drop recovery is recorded by a separate call, and closing one session
 * leaves the other in place.
 */
#include "app/DirectorInteractionSessions.hpp"

#include <utility>

namespace plovtern {

void DirectorInteractionSessions::recordDrag(const std::string& petId, DirectorDragSession session) {
    drags_[petId] = std::move(session);
}

bool DirectorInteractionSessions::markDragEnded(const std::string& petId) {
    const auto found = drags_.find(petId);
    if (found == drags_.end()) return false;
    // Set before the answer is worked out, so a session without a drop action waits for its
    // recovery too, although the caller gets false.
    found->second.awaitingDropRecovery = true;
    return found->second.dropActionId.has_value();
}

std::optional<DirectorDragSession> DirectorInteractionSessions::dragAwaitingDropRecovery(
    const std::string& petId) const {
    const auto found = drags_.find(petId);
    if (found == drags_.end() || !found->second.awaitingDropRecovery) return std::nullopt;
    return found->second;
}

std::optional<DirectorDragSession> DirectorInteractionSessions::closeDrag(const std::string& petId) {
    const auto found = drags_.find(petId);
    if (found == drags_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the element `found` points to.
    auto session = std::move(found->second);
    drags_.erase(found);
    return session;
}

bool DirectorInteractionSessions::isHeldDragAction(const std::string& petId, const std::string& actionId) const {
    const auto found = drags_.find(petId);
    // Once the drag is marked as ended its action no longer counts as held, though the session is
    // still stored.
    return found != drags_.end() && !found->second.awaitingDropRecovery && found->second.dragActionId == actionId;
}

void DirectorInteractionSessions::recordDropRecovery(const std::string& petId, DirectorDropRecoverySession session) {
    dropRecoveries_[petId] = std::move(session);
}

void DirectorInteractionSessions::closeDropRecovery(const std::string& petId) { dropRecoveries_.erase(petId); }

bool DirectorInteractionSessions::isDropRecoveryAction(const std::string& petId, const std::string& actionId) const {
    const auto found = dropRecoveries_.find(petId);
    return found != dropRecoveries_.end() && found->second.dropActionId == actionId;
}

void DirectorInteractionSessions::close(const std::string& petId) {
    drags_.erase(petId);
    dropRecoveries_.erase(petId);
}

void DirectorInteractionSessions::closeAll() {
    drags_.clear();
    dropRecoveries_.clear();
}

}  // namespace plovtern
