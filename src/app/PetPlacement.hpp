#pragma once

// Where the pets stand and what the pointer looks like over them: the cursors the pets own and their pixel
// click-through, re-asserted at every tick; pets sent back to their reset places; the pet menu's strolls.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ActivePetSlots.hpp"
#include "petwindow/PetLocomotion.hpp"
#include "platform/Geometry.hpp"
#include "platform/async/Async.hpp"
#include "platform/desktop/Desktop.hpp"
#include "platform/desktop/Menu.hpp"
#include "runtimehost/PetRuntimeSlot.hpp"

namespace plovtern {

// Main executor only. The slots it is made with belong to its owner, which keeps them as long as this lives.
// Closures it hands out hold it weakly.
class PetPlacement : public std::enable_shared_from_this<PetPlacement> {
public:
    // What stays with the owner.
    struct Callbacks {
        // The common ending of a movement of the pet's window.
        std::function<async::Task<void>(std::string petId)> finishPetMovement;
        // "runtime.changed" to the control panel.
        std::function<void()> emitRuntimeChanged;
        // A walk the user asked for, on the given surface.
        std::function<void(const std::string& petId, PetLocomotionSurface surface)> performManualLocomotion;
    };

    struct ResetPlacementCandidate {
        std::string petId;
        std::shared_ptr<PetRuntimeSlot> slot;
        Rect targetFrame;
        EdgeInsets visibleContentInsets;
    };

    static std::shared_ptr<PetPlacement> make(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                                              const ActivePetSlots& petSlots, Callbacks callbacks);
    PetPlacement(const PetPlacement&) = delete;
    PetPlacement& operator=(const PetPlacement&) = delete;

    void reassertOwnedCursors(Point mouseLocation);
    void resetActivePetPositions();
    void resetPetPositionFromMenu(const MenuItem& item);
    std::map<std::string, Rect> activePetResetTargetFrames(
        std::optional<std::vector<ResetPlacementCandidate>> candidates = std::nullopt) const;
    void resetPetPosition(const std::string& petId, const std::shared_ptr<PetRuntimeSlot>& slot,
                          const std::optional<Rect>& targetFrame);
    std::vector<ResetPlacementCandidate> activePetResetPlacementCandidates() const;
    void strollOnWindowTopFromPetMenu(const MenuItem& item);
    void strollOnSystemBarFromPetMenu(const MenuItem& item);

private:
    PetPlacement(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor, const ActivePetSlots& petSlots,
                 Callbacks callbacks);

    const Desktop desktop_;
    const std::shared_ptr<async::Executor> mainExecutor_;
    const ActivePetSlots& petSlots_;
    const Callbacks callbacks_;
};

}  // namespace plovtern
