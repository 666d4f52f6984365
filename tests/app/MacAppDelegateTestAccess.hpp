#pragma once

// The launched application delegate's components and state, for the tests that look at them, and the hooks that put
// services of their own in place of those the launch made.

#include <functional>
#include <memory>
#include <utility>

#include "app/MacAppDelegate.hpp"

namespace plovtern {

struct MacAppDelegateTestAccess {
    // ---- The launched delegate's components ----
    static PetInteraction& petInteraction(MacAppDelegate& d) { return *d.petInteraction_; }
    static PetPlacement& petPlacement(MacAppDelegate& d) { return *d.petPlacement_; }

    // ---- State; what tests change they reach by reference ----
    static const auto& context(const MacAppDelegate& d) { return d.context; }
    // What the launch built (and the hooks below replaced).
    static const LaunchedServices& services(const MacAppDelegate& d) { return d.services_; }
    static DirectorHosting& directorHosting(const MacAppDelegate& d) { return *d.directorHosting_; }
    static PetDisplaySettingsSync& displaySettings(const MacAppDelegate& d) { return *d.displaySettings_; }
    static PetRuntimeHosting& runtimeHosting(const MacAppDelegate& d) { return *d.runtimeHosting_; }
    // The slots' owner: tests read the slots and put pets on the desktop or take them off by hand through it.
    static ActivePetSlots& petSlots(MacAppDelegate& d) { return d.petSlots; }
    static const ActivePetSlots& petSlots(const MacAppDelegate& d) { return d.petSlots; }
    static const auto& desktopWorkflowsStarted(const MacAppDelegate& d) { return d.desktopWorkflowsStarted; }
    static const auto& terminationCleanupStarted(const MacAppDelegate& d) { return d.terminationCleanupStarted; }
    static const auto& desktopPolicyProvider(const MacAppDelegate& d) { return d.desktopPolicyProvider; }
    // The launched delegate's native behavior settings, their loop and the menus.
    static NativeBehaviorSettings& nativeBehaviorSettings(const MacAppDelegate& d) {
        return *d.nativeBehaviorSettings_;
    }
    static NativeBehaviorLoop& nativeBehaviorLoop(const MacAppDelegate& d) { return *d.nativeBehaviorLoop_; }
    static PetMenus& petMenus(const MacAppDelegate& d) { return *d.petMenus_; }
    static AutomaticMovement& automaticMovement(MacAppDelegate& d) { return *d.automaticMovement_; }
    // The launched delegate's components, for the tests that drive them inside the running application.
    static const std::shared_ptr<DesktopPresentation>& desktopPresentation(const MacAppDelegate& d) {
        return d.presentation_;
    }
    static const std::shared_ptr<ReleaseUpdateChecks>& releaseUpdateChecks(const MacAppDelegate& d) {
        return d.releaseUpdates_;
    }

    // ---- Services a test puts in place of those the launch made (none: the delegate goes without) ----
    static void useAPIClientForTesting(MacAppDelegate& d, std::shared_ptr<RuntimeHostAPIClient> client) {
        d.services_.apiClient = std::move(client);
    }
    static void useControlPanelForTesting(MacAppDelegate& d, std::shared_ptr<ControlPanelWindowControlling> panel) {
        d.services_.controlPanelWindowController = std::move(panel);
    }
    static void useActionVersionInstallerForTesting(MacAppDelegate& d,
                                                    std::shared_ptr<ActionVersionInstallCoordinator> installer) {
        d.services_.actionVersionInstaller = std::move(installer);
    }
    static void useDirectorPackInstallerForTesting(MacAppDelegate& d,
                                                   std::shared_ptr<DirectorPackInstaller> installer) {
        d.services_.directorPackInstaller = std::move(installer);
    }
    static void useDesktopPolicyForTesting(MacAppDelegate& d, DesktopPolicyProvider provider) {
        d.desktopPolicyProvider = std::move(provider);
    }
};

namespace testing {
using DelegateAccess = MacAppDelegateTestAccess;
}  // namespace testing

}  // namespace plovtern
