#pragma once

// The application delegate's private state and steps, for the tests that set them up, drive them or look at them.

#include <functional>
#include <memory>
#include <utility>

#include "app/MacAppDelegate.hpp"

namespace plovtern {

struct MacAppDelegateTestAccess {
    using Delegate = MacAppDelegate;

    // ---- The launched delegate's components ----
    static PetInteraction& petInteraction(Delegate& d) { return *d.petInteraction_; }
    static PetPlacement& petPlacement(Delegate& d) { return *d.petPlacement_; }

    // ---- State; what tests change they reach by reference ----
    static const auto& context(const Delegate& d) { return d.context; }
    static const auto& apiClient(const Delegate& d) { return d.apiClient; }
    static const auto& desktopAPIClient(const Delegate& d) { return d.desktopAPIClient; }
    static const auto& authSessionStore(const Delegate& d) { return d.authSessionStore; }
    static const auto& controlPanelWindowController(const Delegate& d) { return d.controlPanelWindowController; }
    static const auto& actionVersionInstaller(const Delegate& d) { return d.actionVersionInstaller; }
    static const auto& directorPackInstaller(const Delegate& d) { return d.directorPackInstaller; }
    static const auto& screenEffectOverlay(const Delegate& d) { return d.screenEffectOverlay; }
    static DirectorHosting& directorHosting(const Delegate& d) { return *d.directorHosting_; }
    static PetDisplaySettingsSync& displaySettings(const Delegate& d) { return *d.displaySettings_; }
    static PetRuntimeHosting& runtimeHosting(const Delegate& d) { return *d.runtimeHosting_; }
    // The slots' owner: tests read the slots and put pets on the desktop or take them off by hand through it.
    static ActivePetSlots& petSlots(Delegate& d) { return d.petSlots; }
    static const ActivePetSlots& petSlots(const Delegate& d) { return d.petSlots; }
    static const auto& outboxSyncWorker(const Delegate& d) { return d.outboxSyncWorker; }
    static const auto& generationTaskStreamCoordinator(const Delegate& d) { return d.generationTaskStreamCoordinator; }
    static const auto& desktopWorkflowsStarted(const Delegate& d) { return d.desktopWorkflowsStarted; }
    static const auto& terminationCleanupStarted(const Delegate& d) { return d.terminationCleanupStarted; }
    static const auto& desktopPolicyProvider(const Delegate& d) { return d.desktopPolicyProvider; }
    // The launched delegate's native behavior settings, their loop and the menus.
    static NativeBehaviorSettings& nativeBehaviorSettings(const Delegate& d) { return *d.nativeBehaviorSettings_; }
    static NativeBehaviorLoop& nativeBehaviorLoop(const Delegate& d) { return *d.nativeBehaviorLoop_; }
    static PetMenus& petMenus(const Delegate& d) { return *d.petMenus_; }
    static AutomaticMovement& automaticMovement(Delegate& d) { return *d.automaticMovement_; }
    // The launched delegate's components, for the tests that drive them inside the running application.
    static const std::shared_ptr<DesktopPresentation>& desktopPresentation(const Delegate& d) {
        return d.presentation_;
    }
    static const std::shared_ptr<ReleaseUpdateChecks>& releaseUpdateChecks(const Delegate& d) {
        return d.releaseUpdates_;
    }

    // ---- Services a test puts in place of those the launch made (none: the delegate goes without) ----
    static void useAPIClientForTesting(Delegate& d, std::shared_ptr<RuntimeHostAPIClient> client) {
        d.apiClient = std::move(client);
    }
    static void useControlPanelForTesting(Delegate& d, std::shared_ptr<ControlPanelWindowControlling> panel) {
        d.controlPanelWindowController = std::move(panel);
    }
    static void useActionVersionInstallerForTesting(Delegate& d,
                                                    std::shared_ptr<ActionVersionInstallCoordinator> installer) {
        d.actionVersionInstaller = std::move(installer);
    }
    static void useDirectorPackInstallerForTesting(Delegate& d, std::shared_ptr<DirectorPackInstaller> installer) {
        d.directorPackInstaller = std::move(installer);
    }
    static void useDesktopPolicyForTesting(Delegate& d, DesktopPolicyProvider provider) {
        d.desktopPolicyProvider = std::move(provider);
    }

    // ---- Steps; each passes its arguments on as given ----
    static decltype(auto) startDesktopWorkflowsIfNeeded(Delegate& d, auto&&... arguments) {
        return d.startDesktopWorkflowsIfNeeded(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) refreshNativeDesktopState(Delegate& d, auto&&... arguments) {
        return d.refreshNativeDesktopState(std::forward<decltype(arguments)>(arguments)...);
    }
};

namespace testing {
using DelegateAccess = MacAppDelegateTestAccess;
}  // namespace testing

}  // namespace plovtern
