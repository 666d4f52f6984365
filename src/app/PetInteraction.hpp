#pragma once

// What the user does to the pets: clicks, double clicks, drags and drops, a close request for a pet's window,
// a director pack's drag and drop overrides, and pointer play (a lingering pointer, toy-wand swats and pounces).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ActivePetSlots.hpp"
#include "app/DirectorInteractionSessions.hpp"
#include "app/NativeBehaviorSettingsState.hpp"
#include "app/PointerPlayTarget.hpp"
#include "app/PointerSampler.hpp"
#include "app/ToyWandSession.hpp"
#include "cloud/DesktopBridgeInvoking.hpp"
#include "director/DirectorPackRuleExecutionResult.hpp"
#include "platform/Geometry.hpp"
#include "platform/async/Async.hpp"
#include "platform/desktop/Desktop.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "runtimehost/PetRuntimeSlot.hpp"

namespace plovtern {

// Main executor only. The slots, the policy and the switches it is made with belong to its owner, which keeps
// them for as long as any of its steps runs. Its tasks hold it as the steps say; closures it hands out hold it
// weakly.
class PetInteraction : public std::enable_shared_from_this<PetInteraction> {
public:
    // What stays with the owner.
    struct Callbacks {
        // Stores one of the behavior switches the interaction turned (key, value, source of the change).
        std::function<void(const std::string& key, bool value, const std::string& source)> persistBehaviorSetting;
        // "runtime.changed" to the control panel.
        std::function<void()> emitRuntimeChanged;
        // Hands the request to the control panel, opening the one that waits for the pets first; false without one.
        std::function<bool(DesktopBridgeRequest)> performControlPanelRequest;
        // Reads the desktop state again: an active pet whose window was destroyed comes back in a new one.
        std::function<void()> refreshDesktopState;
        // The common ending of a movement of the pet's window.
        std::function<async::Task<void>(std::string petId)> finishPetMovement;
        // What the director hosting does with a pointer trigger's result or failure.
        std::function<void(const DirectorPackRuleExecutionResult&, const std::string& petId)> directorRuleExecuted;
        std::function<void(std::exception_ptr, const std::string& petId)> directorRuleFailed;
        // A sample in [0, 1).
        std::function<double()> randomSample;
    };

    static std::shared_ptr<PetInteraction> make(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                                                const DesktopPolicyProvider& policyProvider,
                                                const ActivePetSlots& petSlots, NativeBehaviorSettingsState& behavior,
                                                Callbacks callbacks);
    PetInteraction(const PetInteraction&) = delete;
    PetInteraction& operator=(const PetInteraction&) = delete;

    // ---- Clicks, drags and drops ----
    // Someone asked to close the pet's window (or destroyed it outright): the pet goes off the desktop through the
    // control panel's switch, which can bring it back; without a control panel it stays, in a new window when the
    // old one was destroyed. One log line either way.
    void handlePetWindowCloseRequest(const std::string& petId);
    void handlePetPrimaryClick(const std::string& petId);
    void handlePetPrimaryDoubleClick(const std::string& petId);
    bool handlePetUserDragBegan(const std::string& petId);
    bool handlePetUserDragEnded(const std::string& petId);
    bool handlePetUserDropRecovery(const std::string& petId);
    void cancelActivePetInteraction(const std::string& petId);
    void cancelAllActivePetInteractions();
    // Forgets the pet's director drag and drop-recovery sessions: the pet is gone, nothing will close them.
    void closeDirectorInteractionSessions(const std::string& petId);

    // ---- A director pack's drag and drop overrides, when one of the pet's actions ends ----
    void handleDirectorDropPlaybackFinished(const std::string& petId, const std::string& actionId);
    void handleDirectorDragPlaybackFinished(const std::string& petId, const std::string& actionId);
    bool shouldRestoreReturnLoopAfterDirectorPlaybackFinished(const std::string& petId, const std::string& actionId);

    // ---- Pointer approach and toy-wand play ----
    // One sample of the native behavior loop. Holds this object until it ends.
    async::Task<void> updatePointerInteractions(Point mouseLocation, double speed, double now);
    std::shared_ptr<PetRuntimeSlot> nearestPointerInteractionSlot(Point mouseLocation, double now) const;
    bool shouldAttemptPointerClose(const PetToyWandPointerContext& pointer, const PetRuntimeSlot& slot,
                                   double now) const;
    void applyToyWandModeChange(std::optional<PetToyWandModeChange> change);
    async::Task<bool> performDirectorPointerInteraction(std::shared_ptr<PetRuntimeSlot> slot,
                                                        PetToyWandPointerContext pointer, bool isToyWandModeEnabled);
    async::Task<void> performToyWandPlay(PetToyWandPlayKind kind, std::string petId, PetToyWandPointerContext pointer,
                                         Point mouseLocation, double speed, double now);

    // ---- State (main executor only); what the owner and the tests change they reach by reference ----
    // The director pack's hold on a drag in progress or just ended, and a drop override playing after a drop.
    DirectorInteractionSessions& directorInteractionSessions() { return directorInteractionSessions_; }
    const DirectorInteractionSessions& directorInteractionSessions() const { return directorInteractionSessions_; }
    ToyWandSession& toyWandSession() { return toyWandSession_; }
    const ToyWandSession& toyWandSession() const { return toyWandSession_; }
    PointerPlayTarget& pointerPlayTarget() { return pointerPlayTarget_; }
    const PointerPlayTarget& pointerPlayTarget() const { return pointerPlayTarget_; }
    PointerSampler& pointerSampler() { return pointerSampler_; }
    const PointerSampler& pointerSampler() const { return pointerSampler_; }

private:
    struct Tasks;

    PetInteraction(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                   const DesktopPolicyProvider& policyProvider, const ActivePetSlots& petSlots,
                   NativeBehaviorSettingsState& behavior, Callbacks callbacks);
    double uptime() const;
    bool resumeDirectorDragFallbackIfAwaitingDropRecovery(const std::string& petId);
    async::Task<bool> performToyWandFollowUpSwat(PetToyWandPointerContext pointer, std::string petId);

    const Desktop desktop_;
    const std::shared_ptr<async::Executor> mainExecutor_;
    const DesktopPolicyProvider& policyProvider_;
    const ActivePetSlots& petSlots_;
    NativeBehaviorSettingsState& behavior_;
    const Callbacks callbacks_;

    DirectorInteractionSessions directorInteractionSessions_;
    ToyWandSession toyWandSession_;
    PointerPlayTarget pointerPlayTarget_;
    PointerSampler pointerSampler_;
};

}  // namespace plovtern
