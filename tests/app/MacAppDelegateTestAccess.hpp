#pragma once

// The application delegate's private state and steps, for the tests that set them up, drive them or look at them.

#include <functional>
#include <utility>

#include "app/MacAppDelegate.hpp"

namespace plovtern {

struct MacAppDelegateTestAccess {
    using Delegate = MacAppDelegate;
    using DirectorDragSession = Delegate::DirectorDragSession;
    using DirectorDropRecoverySession = Delegate::DirectorDropRecoverySession;

    // ---- State; what tests change they reach by reference ----
    static auto& directorDragSessions(Delegate& d) { return d.directorDragSessions; }
    static const auto& directorDragSessions(const Delegate& d) { return d.directorDragSessions; }
    static auto& directorDropRecoverySessions(Delegate& d) { return d.directorDropRecoverySessions; }
    static const auto& directorDropRecoverySessions(const Delegate& d) { return d.directorDropRecoverySessions; }
    static const auto& startupUpdateCheckCoordinator(const Delegate& d) { return d.startupUpdateCheckCoordinator; }
    static const auto& context(const Delegate& d) { return d.context; }
    static auto& apiClient(Delegate& d) { return d.apiClient; }
    static const auto& apiClient(const Delegate& d) { return d.apiClient; }
    static const auto& desktopAPIClient(const Delegate& d) { return d.desktopAPIClient; }
    static const auto& authSessionStore(const Delegate& d) { return d.authSessionStore; }
    static auto& controlPanelWindowController(Delegate& d) { return d.controlPanelWindowController; }
    static const auto& controlPanelWindowController(const Delegate& d) { return d.controlPanelWindowController; }
    static auto& actionVersionInstaller(Delegate& d) { return d.actionVersionInstaller; }
    static const auto& actionVersionInstaller(const Delegate& d) { return d.actionVersionInstaller; }
    static auto& directorPackInstaller(Delegate& d) { return d.directorPackInstaller; }
    static const auto& directorPackInstaller(const Delegate& d) { return d.directorPackInstaller; }
    static const auto& screenEffectOverlay(const Delegate& d) { return d.screenEffectOverlay; }
    static const auto& directorPackBootstrapTasks(const Delegate& d) { return d.directorPackBootstrapTasks; }
    static const auto& directorPackBootstrapTaskIds(const Delegate& d) { return d.directorPackBootstrapTaskIds; }
    static auto& petRuntimeSlots(Delegate& d) { return d.petRuntimeSlots; }
    static const auto& petRuntimeSlots(const Delegate& d) { return d.petRuntimeSlots; }
    static auto& activePetOrder(Delegate& d) { return d.activePetOrder; }
    static const auto& activePetOrder(const Delegate& d) { return d.activePetOrder; }
    static const auto& outboxSyncWorker(const Delegate& d) { return d.outboxSyncWorker; }
    static const auto& generationTaskStreamCoordinator(const Delegate& d) { return d.generationTaskStreamCoordinator; }
    static const auto& nativeBehaviorTask(const Delegate& d) { return d.nativeBehavior.loop(); }
    static const auto& behaviorPersistenceTask(const Delegate& d) { return d.behaviorSettingWrites.drain(); }
    static const auto& behaviorSettingWrites(const Delegate& d) { return d.behaviorSettingWrites; }
    static const auto& nativeDesktopStateGeneration(const Delegate& d) { return d.nativeDesktopStateGeneration; }
    static const auto& startupUpdateTask(const Delegate& d) { return d.startupUpdateTask; }
    static const auto& fullscreenDetectionTask(const Delegate& d) { return d.presentation.detection(); }
    static bool fullscreenDetectionRefreshPending(const Delegate& d) { return d.presentation.isDetectionQueued(); }
    static const auto& fullscreenExitConfirmationTask(const Delegate& d) { return d.presentation.exitConfirmation(); }
    static const auto& desktopWorkflowsStarted(const Delegate& d) { return d.desktopWorkflowsStarted; }
    static const auto& terminationCleanupStarted(const Delegate& d) { return d.terminationCleanupStarted; }
    static auto& desktopPolicyProvider(Delegate& d) { return d.desktopPolicyProvider; }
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
    static auto& toyWandActiveSession(Delegate& d) { return d.toyWandActiveSession; }
    static const auto& toyWandActiveSession(const Delegate& d) { return d.toyWandActiveSession; }
    static auto& pointerInteractionPetId(Delegate& d) { return d.pointerInteractionPetId; }
    static const auto& pointerInteractionPetId(const Delegate& d) { return d.pointerInteractionPetId; }
    static auto& pointerInteractionLastSampleAt(Delegate& d) { return d.pointerInteractionLastSampleAt; }
    static const auto& pointerInteractionLastSampleAt(const Delegate& d) { return d.pointerInteractionLastSampleAt; }
    static auto& pointerInteractionReadyAtByPetId(Delegate& d) { return d.pointerInteractionReadyAtByPetId; }
    static const auto& pointerInteractionReadyAtByPetId(const Delegate& d) {
        return d.pointerInteractionReadyAtByPetId;
    }
    static const auto& lastGlobalMouseLocation(const Delegate& d) { return d.lastGlobalMouseLocation; }
    static const auto& lastGlobalMouseSampleAt(const Delegate& d) { return d.lastGlobalMouseSampleAt; }
    static auto& lastGlobalAutomaticLocomotionAt(Delegate& d) { return d.lastGlobalAutomaticLocomotionAt; }
    static const auto& lastGlobalAutomaticLocomotionAt(const Delegate& d) { return d.lastGlobalAutomaticLocomotionAt; }
    static auto& nextAutomaticEdgePeekAllowedAt(Delegate& d) { return d.nextAutomaticEdgePeekAllowedAt; }
    static const auto& nextAutomaticEdgePeekAllowedAt(const Delegate& d) { return d.nextAutomaticEdgePeekAllowedAt; }
    static auto& nextAutomaticLocomotionIndex(Delegate& d) { return d.nextAutomaticLocomotionIndex; }
    static const auto& nextAutomaticLocomotionIndex(const Delegate& d) { return d.nextAutomaticLocomotionIndex; }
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

    // ---- Steps; each passes its arguments on as given ----
    static decltype(auto) makeActionVersionInstaller(auto&&... arguments) {
        return Delegate::makeActionVersionInstaller(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) startDesktopWorkflowsIfNeeded(Delegate& d, auto&&... arguments) {
        return d.startDesktopWorkflowsIfNeeded(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) refreshNativeDesktopState(Delegate& d, auto&&... arguments) {
        return d.refreshNativeDesktopState(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) activePetIds(auto&&... arguments) {
        return Delegate::activePetIds(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) orderedActiveSlots(const Delegate& d, auto&&... arguments) {
        return d.orderedActiveSlots(std::forward<decltype(arguments)>(arguments)...);
    }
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
    static decltype(auto) locomotionFallbackMemoryWrites(auto&&... arguments) {
        return Delegate::locomotionFallbackMemoryWrites(std::forward<decltype(arguments)>(arguments)...);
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
    static decltype(auto) makeDesktopBridgeHostCommands(Delegate& d, auto&&... arguments) {
        return d.makeDesktopBridgeHostCommands(std::forward<decltype(arguments)>(arguments)...);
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
    static decltype(auto) directorIdleDurationMs(auto&&... arguments) {
        return Delegate::directorIdleDurationMs(std::forward<decltype(arguments)>(arguments)...);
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
