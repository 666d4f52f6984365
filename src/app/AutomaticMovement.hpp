#pragma once

// Pets moving about: whose turn it is to stroll, the walk itself (played from the pet's own actions when the
// behavior core declines a menu walk), the ending every movement of a window shares, and edge peeks, now and then
// on their own and all at once when the user turns them on.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ActivePetSlots.hpp"
#include "app/AutomaticMovementSchedule.hpp"
#include "app/NativeBehaviorSettingsState.hpp"
#include "petwindow/PetLocomotion.hpp"
#include "platform/async/Async.hpp"
#include "platform/desktop/Desktop.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "runtimehost/PetRuntimeSlot.hpp"
#include "runtimehost/RuntimeUserInteractionRunner.hpp"

namespace plovtern {

// Main executor only. The policy, the slots and the switches it reads belong to its owner and must outlive it; its
// tasks hold it only between their suspensions, so once its owner lets it go they stop at their next step.
class AutomaticMovement : public std::enable_shared_from_this<AutomaticMovement> {
public:
    struct Callbacks {
        // "runtime.changed" to the control panel: a movement ended, an automatic peek arrived.
        std::function<void()> runtimeChanged;
        // A manual edge peek session ended: the switch goes off, and stays off.
        std::function<void()> manualEdgePeekEnded;
        // Uniform in [0, 1].
        std::function<double()> randomSample;
    };

    static std::shared_ptr<AutomaticMovement> make(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                                                   const DesktopPolicyProvider& policyProvider,
                                                   const ActivePetSlots& petSlots,
                                                   const NativeBehaviorSettingsState& nativeBehavior,
                                                   Callbacks callbacks);
    AutomaticMovement(const AutomaticMovement&) = delete;
    AutomaticMovement& operator=(const AutomaticMovement&) = delete;

    // ---- Strolls ----
    // The active pet whose turn it is to stroll, skipping those a director holds; the turn passes on.
    std::shared_ptr<PetRuntimeSlot> nextAutomaticLocomotionSlot();
    // Asks the pet's runtime for a walk and walks it. An automatic walk keeps the gap since any pet's and the
    // pet's own last automatic movement, and counts for both; a menu walk the runtime declines plays the pet's
    // own walk instead.
    async::Task<void> performLocomotion(std::string petId, std::optional<PetLocomotionSurface> preferredSurface,
                                        bool requireRoamingSetting, RuntimeLocomotionSource source);
    // A walk from the pet's menu, started in its own task.
    void performManualLocomotion(const std::string& petId, PetLocomotionSurface surface);
    // After a movement of the window that the runtime may take over (a walk, a pounce, a return): reports it,
    // replays the return loop when the runtime did not take over, and tells the control panel.
    async::Task<void> finishPetMovement(std::string petId);
    // Plays the first of the walk in the plan's direction, the other walk and the idle loop that the pet has
    // installed, and records it in the pet's memory; false when none played. The window does not move.
    async::Task<bool> playLocomotionFallback(std::string petId, PetLocomotionPlan plan, RuntimeLocomotionSource source);

    // ---- Edge peeks ----
    // The first automatic peek waits a draw from the policy's initial cooldown.
    void holdEdgePeeksAfterLaunch();
    // Starts an automatic peek of the slot's pet when the switches, the cooldown, the gaps and chance let it;
    // false when none started.
    async::Task<bool> performAutomaticEdgePeekIfReady(std::shared_ptr<PetRuntimeSlot> slot);
    // Every free pet peeks from the nearer edge of the screen it mostly stands on; false when none could.
    bool startManualEdgePeekForActivePets();
    void handleEdgePeekSessionEnded(EdgePeekMode mode);

    // ---- Turns and gaps ----
    void activePetCountChanged(std::int64_t count) { schedule_.activePetCountChanged(count); }
    AutomaticMovementSchedule& schedule() { return schedule_; }
    const AutomaticMovementSchedule& schedule() const { return schedule_; }

private:
    struct Tasks;

    AutomaticMovement(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                      const DesktopPolicyProvider& policyProvider, const ActivePetSlots& petSlots,
                      const NativeBehaviorSettingsState& nativeBehavior, Callbacks callbacks);
    double uptime() const;
    double randomSample() const;
    void emitRuntimeChanged() const;

    const Desktop desktop_;
    const std::shared_ptr<async::Executor> main_;
    const DesktopPolicyProvider& policyProvider_;
    const ActivePetSlots& petSlots_;
    const NativeBehaviorSettingsState& nativeBehavior_;
    const Callbacks callbacks_;
    AutomaticMovementSchedule schedule_;
};

}  // namespace plovtern
