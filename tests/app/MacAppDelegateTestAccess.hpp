#pragma once

// The application delegate's private state and steps, for the tests that set them up, drive them or look at them.

#include <functional>
#include <memory>
#include <utility>

#include "app/MacAppDelegate.hpp"

namespace plovtern {

struct MacAppDelegateTestAccess {
    using Delegate = MacAppDelegate;
    using DirectorDragSession = plovtern::DirectorDragSession;
    using DirectorDropRecoverySession = plovtern::DirectorDropRecoverySession;

    // ---- State; what tests change they reach by reference ----
    static auto& directorInteractionSessions(Delegate& d) { return d.directorInteractionSessions; }
    static const auto& directorDragSessions(const Delegate& d) { return d.directorInteractionSessions.drags(); }
    static const auto& directorDropRecoverySessions(const Delegate& d) {
        return d.directorInteractionSessions.dropRecoveries();
    }
    static const auto& startupUpdateCheckCoordinator(const Delegate& d) { return d.startupUpdateCheckCoordinator; }
    static const auto& context(const Delegate& d) { return d.context; }
    static const auto& apiClient(const Delegate& d) { return d.apiClient; }
    static const auto& desktopAPIClient(const Delegate& d) { return d.desktopAPIClient; }
    static const auto& authSessionStore(const Delegate& d) { return d.authSessionStore; }
    static const auto& controlPanelWindowController(const Delegate& d) { return d.controlPanelWindowController; }
    static const auto& actionVersionInstaller(const Delegate& d) { return d.actionVersionInstaller; }
    static const auto& directorPackInstaller(const Delegate& d) { return d.directorPackInstaller; }
    static const auto& screenEffectOverlay(const Delegate& d) { return d.screenEffectOverlay; }
    static const auto& directorPackBootstrapTasks(const Delegate& d) { return d.petSlots.directorPackBootstrapTasks(); }
    static const auto& directorPackBootstrapTaskIds(const Delegate& d) {
        return d.petSlots.directorPackBootstrapTaskIds();
    }
    // Tests that put pets on the desktop or take them off by hand do it through the slots' owner.
    static ActivePetSlots& petSlots(Delegate& d) { return d.petSlots; }
    static const auto& petRuntimeSlots(const Delegate& d) { return d.petSlots.byPetId(); }
    static const auto& activePetOrder(const Delegate& d) { return d.petSlots.activeOrder(); }
    static const auto& outboxSyncWorker(const Delegate& d) { return d.outboxSyncWorker; }
    static const auto& generationTaskStreamCoordinator(const Delegate& d) { return d.generationTaskStreamCoordinator; }
    static const auto& nativeBehaviorTask(const Delegate& d) { return d.nativeBehavior.loop(); }
    static const auto& behaviorPersistenceTask(const Delegate& d) { return d.behaviorSettingWrites.drain(); }
    static const auto& behaviorSettingWrites(const Delegate& d) { return d.behaviorSettingWrites; }
    static auto nativeDesktopStateGeneration(const Delegate& d) { return d.petSlots.desktopStateGeneration(); }
    static const auto& startupUpdateTask(const Delegate& d) { return d.startupUpdateTask; }
    static const auto& fullscreenDetectionTask(const Delegate& d) { return d.presentation.detection(); }
    static bool fullscreenDetectionRefreshPending(const Delegate& d) { return d.presentation.isDetectionQueued(); }
    static const auto& fullscreenExitConfirmationTask(const Delegate& d) { return d.presentation.exitConfirmation(); }
    static const auto& desktopWorkflowsStarted(const Delegate& d) { return d.desktopWorkflowsStarted; }
    static const auto& terminationCleanupStarted(const Delegate& d) { return d.terminationCleanupStarted; }
    static const auto& desktopPolicyProvider(const Delegate& d) { return d.desktopPolicyProvider; }
    static auto& nativeBehavior(Delegate& d) { return d.nativeBehavior; }
    static const auto& nativeBehavior(const Delegate& d) { return d.nativeBehavior; }
    static const auto& nativeBehaviorSettings(const Delegate& d) { return d.nativeBehavior.settings(); }
    // Changes the delegate's switches as given, without applying them to the pets.
    static void changeNativeBehaviorSettingsForTesting(Delegate& d,
                                                       const std::function<void(PetNativeBehaviorSettings&)>& change) {
        auto settings = d.nativeBehavior.settings();
        change(settings);
        (void)d.nativeBehavior.adopt(settings);
    }
    static auto& toyWandSession(Delegate& d) { return d.toyWandSession; }
    static const auto& toyWandActiveSession(const Delegate& d) { return d.toyWandSession.state(); }
    static auto& pointerPlayTarget(Delegate& d) { return d.pointerPlayTarget; }
    static const auto& pointerInteractionPetId(const Delegate& d) { return d.pointerPlayTarget.petId(); }
    static const auto& pointerInteractionLastSampleAt(const Delegate& d) { return d.pointerPlayTarget.lastSampleAt(); }
    static const auto& pointerInteractionReadyAtByPetId(const Delegate& d) {
        return d.pointerPlayTarget.readyAtByPetId();
    }
    static Point lastGlobalMouseLocation(const Delegate& d) { return d.pointerSampler.lastLocation(); }
    static double lastGlobalMouseSampleAt(const Delegate& d) { return d.pointerSampler.lastSampleAt(); }
    static auto& automaticMovement(Delegate& d) { return d.automaticMovement; }
    static double lastGlobalAutomaticLocomotionAt(const Delegate& d) {
        return d.automaticMovement.lastAutomaticMovementAt();
    }
    static double nextAutomaticEdgePeekAllowedAt(const Delegate& d) {
        return d.automaticMovement.nextEdgePeekAllowedAt();
    }
    static std::int64_t nextAutomaticLocomotionIndex(const Delegate& d) {
        return d.automaticMovement.nextLocomotionTurn();
    }
    static const auto& runtimeDecisionProvider(const Delegate& d) { return d.runtimeDecisionProvider; }
    static auto& presentation(Delegate& d) { return d.presentation; }
    static const auto& presentation(const Delegate& d) { return d.presentation; }
    static bool allPetsHidden(const Delegate& d) { return d.presentation.allPetsHidden(); }
    static bool allPetsAlwaysOnTop(const Delegate& d) { return d.presentation.allPetsAlwaysOnTop(); }
    static auto spaceVisibility(const Delegate& d) { return d.presentation.spaceVisibility(); }
    static auto fullscreenBehavior(const Delegate& d) { return d.presentation.fullscreenBehavior(); }
    static bool isForegroundAppFullScreen(const Delegate& d) { return d.presentation.isForegroundAppFullScreen(); }
    static auto lastForegroundFullscreenDetectedAt(const Delegate& d) {
        return d.presentation.lastForegroundFullscreenDetectedAt();
    }
    static bool isFullscreenAccessibilityTrusted(const Delegate& d) { return d.presentation.isAccessibilityTrusted(); }
    static bool didRequestFullscreenAccessibilityTrust(const Delegate& d) {
        return d.presentation.didRequestAccessibilityTrust();
    }
    static bool didLoadGlobalAppearanceState(const Delegate& d) { return d.presentation.didLoadAppearance(); }
    // The user picks this fullscreen behavior; the rest of the appearance stays as it is.
    static void chooseFullscreenBehaviorForTesting(Delegate& d, DesktopFullscreenBehavior behavior) {
        const auto& current = d.presentation;
        JSONValue::Object appearance{{"alwaysOnTop", JSONValue(current.allPetsAlwaysOnTop())},
                                     {"petsHidden", JSONValue(current.allPetsHidden())},
                                     {"spaceVisibility", JSONValue(std::string(toString(current.spaceVisibility())))},
                                     {"fullscreenBehavior", JSONValue(std::string(toString(behavior)))}};
        JSONValue::Object localSettings{{"appearance", JSONValue(std::move(appearance))}};
        (void)d.presentation.readAppearance(JSONValue::Object{{"localSettings", JSONValue(std::move(localSettings))}},
                                            d.desktopPolicyProvider);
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
    static auto orderedActiveSlots(const Delegate& d) { return d.petSlots.ordered(); }
    static decltype(auto) makePetRuntimeSlot(Delegate& d, auto&&... arguments) {
        return d.makePetRuntimeSlot(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) nativeRuntimeSignals(const Delegate& d, auto&&... arguments) {
        return d.nativeRuntimeSignals(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) finishRuntimePlayback(Delegate& d, auto&&... arguments) {
        return d.finishRuntimePlayback(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) refreshDisplaySettings(Delegate& d, auto&&... arguments) {
        return d.refreshDisplaySettings(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) previewDisplaySettings(Delegate& d, auto&&... arguments) {
        return d.previewDisplaySettings(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) applyNativeBehaviorSettings(Delegate& d, auto&&... arguments) {
        return d.applyNativeBehaviorSettings(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) persistBehaviorSetting(Delegate& d, auto&&... arguments) {
        return d.persistBehaviorSetting(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) restartNativeBehaviorLoop(Delegate& d, auto&&... arguments) {
        return d.restartNativeBehaviorLoop(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) handlePetUserDropRecovery(Delegate& d, auto&&... arguments) {
        return d.handlePetUserDropRecovery(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) cancelActivePetInteraction(Delegate& d, auto&&... arguments) {
        return d.cancelActivePetInteraction(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) cancelAllActivePetInteractions(Delegate& d, auto&&... arguments) {
        return d.cancelAllActivePetInteractions(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) updatePointerInteractions(Delegate& d, auto&&... arguments) {
        return d.updatePointerInteractions(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) nearestPointerInteractionSlot(const Delegate& d, auto&&... arguments) {
        return d.nearestPointerInteractionSlot(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) shouldAttemptPointerClose(const Delegate& d, auto&&... arguments) {
        return d.shouldAttemptPointerClose(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) applyToyWandModeChange(Delegate& d, auto&&... arguments) {
        return d.applyToyWandModeChange(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) performDirectorPointerInteraction(Delegate& d, auto&&... arguments) {
        return d.performDirectorPointerInteraction(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) performToyWandPlay(Delegate& d, auto&&... arguments) {
        return d.performToyWandPlay(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) reassertOwnedCursors(Delegate& d, auto&&... arguments) {
        return d.reassertOwnedCursors(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) resetActivePetPositions(Delegate& d, auto&&... arguments) {
        return d.resetActivePetPositions(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) resetPetPositionFromMenu(Delegate& d, auto&&... arguments) {
        return d.resetPetPositionFromMenu(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) activePetResetTargetFrames(const Delegate& d, auto&&... arguments) {
        return d.activePetResetTargetFrames(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) resetPetPosition(Delegate& d, auto&&... arguments) {
        return d.resetPetPosition(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) nextAutomaticLocomotionSlot(Delegate& d, auto&&... arguments) {
        return d.nextAutomaticLocomotionSlot(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) performLocomotion(Delegate& d, auto&&... arguments) {
        return d.performLocomotion(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) performManualLocomotion(Delegate& d, auto&&... arguments) {
        return d.performManualLocomotion(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) playLocomotionFallback(Delegate& d, auto&&... arguments) {
        return d.playLocomotionFallback(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) performAutomaticEdgePeekIfReady(Delegate& d, auto&&... arguments) {
        return d.performAutomaticEdgePeekIfReady(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) startManualEdgePeekForActivePets(Delegate& d, auto&&... arguments) {
        return d.startManualEdgePeekForActivePets(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) handleNativeBehaviorSettingChanged(Delegate& d, auto&&... arguments) {
        return d.handleNativeBehaviorSettingChanged(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) refreshNativeBehaviorSettings(Delegate& d, auto&&... arguments) {
        return d.refreshNativeBehaviorSettings(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) setAllPetsHidden(Delegate& d, auto&&... arguments) {
        return d.setAllPetsHidden(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) applyGlobalAppearanceState(Delegate& d, auto&&... arguments) {
        return d.applyGlobalAppearanceState(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) reloadActivePets(Delegate& d, auto&&... arguments) {
        return d.reloadActivePets(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) revealLocalResourceDirectory(Delegate& d, auto&&... arguments) {
        return d.revealLocalResourceDirectory(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) makeControlPanelWindowCommands(Delegate& d, auto&&... arguments) {
        return d.makeControlPanelWindowCommands(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) makeOutboxSyncCommands(Delegate& d, auto&&... arguments) {
        return d.makeOutboxSyncCommands(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) directorManualTriggersJSON(Delegate& d, auto&&... arguments) {
        return d.directorManualTriggersJSON(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) triggerDirectorManualAction(Delegate& d, auto&&... arguments) {
        return d.triggerDirectorManualAction(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) triggerPetCrossScreenTraverse(Delegate& d, auto&&... arguments) {
        return d.triggerPetCrossScreenTraverse(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) updateGlobalAppearanceState(Delegate& d, auto&&... arguments) {
        return d.updateGlobalAppearanceState(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) applyFullscreenAppearanceState(Delegate& d, auto&&... arguments) {
        return d.applyFullscreenAppearanceState(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) behaviorMenuItem(Delegate& d, auto&&... arguments) {
        return d.behaviorMenuItem(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) toggleBehaviorSettingFromPetMenu(Delegate& d, auto&&... arguments) {
        return d.toggleBehaviorSettingFromPetMenu(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) startUpdateCheck(Delegate& d, auto&&... arguments) {
        return d.startUpdateCheck(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) checkForReleaseUpdate(Delegate& d, auto&&... arguments) {
        return d.checkForReleaseUpdate(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) downloadReleaseUpdate(Delegate& d, auto&&... arguments) {
        return d.downloadReleaseUpdate(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) releaseStatusReportedHandler(const Delegate& d, auto&&... arguments) {
        return d.releaseStatusReportedHandler(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) startDirectorPackBootstrap(Delegate& d, auto&&... arguments) {
        return d.startDirectorPackBootstrap(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) isCurrentDirectorPackBootstrap(const Delegate& d, auto&&... arguments) {
        return d.isCurrentDirectorPackBootstrap(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) finishDirectorPackBootstrap(Delegate& d, auto&&... arguments) {
        return d.finishDirectorPackBootstrap(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) startInstalledDirectorRuntime(Delegate& d, auto&&... arguments) {
        return d.startInstalledDirectorRuntime(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) setDirectorRuntimeSequenceActive(Delegate& d, auto&&... arguments) {
        return d.setDirectorRuntimeSequenceActive(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) handleDirectorRuleExecutionResult(Delegate& d, auto&&... arguments) {
        return d.handleDirectorRuleExecutionResult(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) handleDirectorRuleRuntimeError(Delegate& d, auto&&... arguments) {
        return d.handleDirectorRuleRuntimeError(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) handleDirectorDropPlaybackFinished(Delegate& d, auto&&... arguments) {
        return d.handleDirectorDropPlaybackFinished(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) handleDirectorDragPlaybackFinished(Delegate& d, auto&&... arguments) {
        return d.handleDirectorDragPlaybackFinished(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) shouldRestoreReturnLoopAfterDirectorPlaybackFinished(Delegate& d, auto&&... arguments) {
        return d.shouldRestoreReturnLoopAfterDirectorPlaybackFinished(std::forward<decltype(arguments)>(arguments)...);
    }
};

namespace testing {
using DelegateAccess = MacAppDelegateTestAccess;
}  // namespace testing

}  // namespace plovtern
