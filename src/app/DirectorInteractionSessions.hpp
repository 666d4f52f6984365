#pragma once

// Per pet, what a director pack's interaction overrides hold on to: the drag its override took over, while the
// pet is held or let go and waiting for its drop recovery, and the drop override playing after the drop.

#include <map>
#include <optional>
#include <string>

namespace plovtern {

// The director pack's hold on a drag in progress or just ended.
struct DirectorDragSession {
    std::string dragActionId;
    std::optional<std::string> dropActionId;
    std::optional<std::string> fallbackActionId;
    bool awaitingDropRecovery = false;
    bool operator==(const DirectorDragSession&) const = default;
};

// A drop override playing after a drop.
struct DirectorDropRecoverySession {
    std::string dropActionId;
    std::optional<std::string> fallbackActionId;
    bool operator==(const DirectorDropRecoverySession&) const = default;
};

// Main executor only.
class DirectorInteractionSessions {
public:
    // The pack's drag override plays for the pet: its session, in place of any it had.
    void recordDrag(const std::string& petId, DirectorDragSession session);
    // The user let go of the pet: its session waits for the drop recovery. False without a session, else whether
    // the session has a drop action to play.
    bool markDragEnded(const std::string& petId);
    // The pet's session while it waits for its drop recovery; none otherwise.
    std::optional<DirectorDragSession> dragAwaitingDropRecovery(const std::string& petId) const;
    // Ends the pet's drag session and answers it; none when it had none.
    std::optional<DirectorDragSession> closeDrag(const std::string& petId);
    // Whether the action is the drag action of the pet's session while the pet is still held.
    bool isHeldDragAction(const std::string& petId, const std::string& actionId) const;

    // The pack's drop override plays for the pet after the drop, in place of any earlier one.
    void recordDropRecovery(const std::string& petId, DirectorDropRecoverySession session);
    void closeDropRecovery(const std::string& petId);
    // Whether the action is the drop action of the pet's drop recovery.
    bool isDropRecoveryAction(const std::string& petId, const std::string& actionId) const;

    // Both sessions of the pet, or of every pet.
    void close(const std::string& petId);
    void closeAll();

    const std::map<std::string, DirectorDragSession>& drags() const { return drags_; }
    const std::map<std::string, DirectorDropRecoverySession>& dropRecoveries() const { return dropRecoveries_; }

private:
    std::map<std::string, DirectorDragSession> drags_;
    std::map<std::string, DirectorDropRecoverySession> dropRecoveries_;
};

}  // namespace plovtern
