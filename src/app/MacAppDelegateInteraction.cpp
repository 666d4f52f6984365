// The delegate's side of what the user does to the pets: it builds the interaction and placement components over
// its slots, policy and switches, and hands them what stays with it. Every closure holds the delegate weakly.
#include <utility>

#include "app/MacAppDelegate.hpp"

namespace plovtern {

// Builds the components for pet interaction and placement and connects them back to the delegate
// through callbacks. Requests flow out of the components into the settings, control panel,
// director hosting and automatic movement that the delegate owns, and each callback locks its weak
// pointer first, so a late call after the delegate is gone does nothing or returns a neutral
// value. Both components share the pet slots and the same closures for a finished movement and a
// runtime change.
struct MacAppDelegate::InteractionWiring {
    static async::Task<void> finishPetMovement(std::weak_ptr<MacAppDelegate> weakSelf, std::string petId) {
        if (const auto self = weakSelf.lock()) co_await self->automaticMovement_->finishPetMovement(std::move(petId));
    }

    static void install(MacAppDelegate& delegate) {
        // The delegate must already be owned by a shared_ptr here: in its constructor this pointer
        // would be empty and the callbacks would silently do nothing.
        const std::weak_ptr<MacAppDelegate> weak = delegate.weak_from_this();
        const auto emitRuntimeChanged = [weak] {
            if (const auto self = weak.lock()) self->emitRuntimeChanged();
        };
        const auto finishMovement = [weak](std::string petId) { return finishPetMovement(weak, std::move(petId)); };

        PetInteraction::Callbacks interaction;
        interaction.persistBehaviorSetting = [weak](const std::string& key, bool value, const std::string& source) {
            if (const auto self = weak.lock()) self->nativeBehaviorSettings_->persist(key, value, source);
        };
        interaction.emitRuntimeChanged = emitRuntimeChanged;
        interaction.performControlPanelRequest = [weak](DesktopBridgeRequest request) {
            const auto self = weak.lock();
            if (!self) return false;
            // A panel still waiting to be built has to exist before the request, which otherwise
            // finds no controller and returns false.
            self->openPendingControlPanel();
            const auto& panel = self->services_.controlPanelWindowController;
            return panel && panel->performRequest(std::move(request));
        };
        interaction.refreshDesktopState = [weak] {
            const auto self = weak.lock();
            if (self && self->services_.apiClient) self->refreshNativeDesktopState(self->services_.apiClient);
        };
        interaction.finishPetMovement = finishMovement;
        interaction.directorRuleExecuted = [weak](const DirectorPackRuleExecutionResult& result,
                                                  const std::string& petId) {
            if (const auto self = weak.lock()) self->directorHosting_->handleRuleExecutionResult(result, petId);
        };
        interaction.directorRuleFailed = [weak](std::exception_ptr error, const std::string& petId) {
            if (const auto self = weak.lock()) self->directorHosting_->handleRuleRuntimeError(std::move(error), petId);
        };
        interaction.randomSample = [weak] {
            const auto self = weak.lock();
            // Without a delegate the sample is 0.0, so the caller still gets a number.
            return self ? self->randomSample() : 0.0;
        };
        // The settings component is dereferenced right here, so it must be created before this
        // runs; automatic movement and director hosting are reached when a callback fires.
        delegate.petInteraction_ = PetInteraction::make(
            delegate.context.window.desktop, delegate.context.window.mainExecutor, delegate.desktopPolicyProvider,
            delegate.petSlots, delegate.nativeBehaviorSettings_->state(), std::move(interaction));

        PetPlacement::Callbacks placement;
        placement.finishPetMovement = finishMovement;
        placement.emitRuntimeChanged = emitRuntimeChanged;
        placement.performManualLocomotion = [weak](const std::string& petId, PetLocomotionSurface surface) {
            if (const auto self = weak.lock()) self->automaticMovement_->performManualLocomotion(petId, surface);
        };
        delegate.petPlacement_ =
            PetPlacement::make(delegate.context.window.desktop, delegate.context.window.mainExecutor, delegate.petSlots,
                               std::move(placement));
    }
};

void MacAppDelegate::installInteraction() { InteractionWiring::install(*this); }

}  // namespace plovtern
