#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "app/ActivePetSlots.hpp"
#include "app/AutomaticMovementSchedule.hpp"
#include "app/BehaviorSettingPersistenceQueue.hpp"
#include "app/DesktopBridgeCommands.hpp"
#include "app/DesktopPresentationState.hpp"
#include "app/DirectorInteractionSessions.hpp"
#include "app/MacAppDelegateContext.hpp"
#include "app/NativeBehaviorSettingsState.hpp"
#include "app/PetDisplaySettings.hpp"
#include "app/PointerPlayTarget.hpp"
#include "app/PointerSampler.hpp"
#include "app/ToyWandSession.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "cloud/DesktopGenerationTaskStreamCoordinator.hpp"
#include "sync/DesktopOutboxSyncWorker.hpp"
#include "director/DirectorPackRuntimePolicy.hpp"
#include "director/DirectorPackInstalledRuntime.hpp"
#include "director/DirectorPackRuleExecutionResult.hpp"
#include "director/DirectorPointerRuntimeInput.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache_install/ActionVersionInstallCoordinator.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"
#include "platform/desktop/Menu.hpp"
#include "platform/desktop/Workspace.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "updates/ReleaseUpdateInstalling.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "preview/LocalPreviewService.hpp"
#include "runtimehost/PetNativeBehaviorSettings.hpp"
#include "runtimehost/PetRuntimeSlot.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

class DirectorPackInstaller;
class DirectorScreenEffectOverlayController;

class Application;

// The application's one long-lived object: it builds the services at launch, keeps one runtime slot per
// active pet and everything the native behavior needs between events. Main executor only; it lives for the
// whole process. Closures it hands out hold it weakly.
class MacAppDelegate : public std::enable_shared_from_this<MacAppDelegate> {
public:
    // Reads the policy from the context's resources (the compiled-in policy when that fails, silently).
    static std::shared_ptr<MacAppDelegate> make(MacAppDelegateContext context);
    static std::shared_ptr<MacAppDelegate> make(MacAppDelegateContext context,
                                                DesktopPolicyProvider desktopPolicyProvider);
    ~MacAppDelegate();
    MacAppDelegate(const MacAppDelegate&) = delete;
    MacAppDelegate& operator=(const MacAppDelegate&) = delete;

    // ---- The application's callbacks ----
    void applicationDidFinishLaunching(Application* application = nullptr);
    // Saves the pets' frames and the active pets, closes the control panel and stops every runtime; `proceed`
    // runs on the main executor once every runtime has stopped, its memory is on disk and pending behavior
    // settings are written, or once `terminationCleanupTimeoutSeconds` have passed, whichever comes first. The
    // first request answers true; later ones change nothing and answer false.
    bool applicationShouldTerminate(std::function<void()> proceed);
    // How long quitting waits for its clean-up: a stuck service must not keep the program from ending.
    static constexpr double terminationCleanupTimeoutSeconds = 5.0;

    // ---- Menus (MacAppDelegateMenus.cpp) ----
    void openControlPanelFromPetMenu();

private:
    // The tests set up, drive and look at the delegate's parts through this.
    friend struct MacAppDelegateTestAccess;
    friend class DelegateDesktopBridgeCommands;

    // ---- The application's callbacks ----
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

    // ---- Start-up support ----
    void restoreBundledOfficialPetActivationIfNeeded(const std::shared_ptr<BundledOfficialPetProvider>& provider);
    void installWorkspaceObservers();
    // The bootstrap client, the device session over it and the main client with its token from that session,
    // for the runtime host and the shell; stores the session and the main client. None without an HTTP session
    // or a credential store, or when they cannot be built (logged once).
    std::shared_ptr<RuntimeHostAPIClient> makeCloudAPIClient(const DesktopAPIClientConfiguration& configuration,
                                                             DesktopPersistenceScope scope);
    // With a sync store and the cloud client: the outbox sync worker (started) and the generation-task stream
    // coordinator (started by the desktop workflows).
    void makeSyncWorkers();

    // ---- Desktop workflows ----
    void startDesktopWorkflowsIfNeeded(const std::shared_ptr<RuntimeHostAPIClient>& apiClient,
                                       const std::optional<std::filesystem::path>& releaseUpdatesDirectory);

    // Plans the pending release install once, on the background executor, and logs only a failure. Nothing
    // without a releases directory.
    async::Task<void> logPendingReleaseInstallPlan(const std::optional<std::filesystem::path>& releaseUpdatesDirectory);

    // ---- Native desktop state and the active pets ----
    void refreshNativeDesktopState(const std::shared_ptr<RuntimeHostAPIClient>& apiClient);

    async::Task<void> applyNativeBehaviorState(JSONValue shellState, std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                               std::int64_t behaviorGeneration,
                                               std::optional<std::int64_t> desktopGeneration);
    async::Task<std::vector<std::string>> installedPetIds(std::vector<std::string> ids,
                                                          std::shared_ptr<RuntimeHostAPIClient> apiClient);
    // The pets among `ids` without a slot whose files are not on this device.
    async::Task<std::set<std::string>> petsWithoutLocalFiles(std::vector<std::string> ids);
    // A new slot of a pet in `petsWithoutFiles` keeps its window out until the pet has something to play.
    async::Task<void> reconcileActivePetSlots(std::vector<std::string> ids,
                                              std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                              std::set<std::string> petsWithoutFiles);

    // ---- Runtime slots ----
    std::shared_ptr<PetRuntimeSlot> makePetRuntimeSlot(const std::string& petId);
    // `windowInfos`: the window list read for this event, none when it could not be read.
    JSONValue::Object nativeRuntimeSignals(const PetRuntimeSlot& slot,
                                           const std::optional<std::vector<WindowInfo>>& windowInfos = std::nullopt) const;
    async::Task<void> finishRuntimePlayback(std::string petId, std::string actionId);

    void startRuntimeScheduler(const std::shared_ptr<PetRuntimeSlot>& slot, std::int64_t activePetIndex,
                               const std::shared_ptr<RuntimeHostAPIClient>& apiClient,
                               const std::shared_ptr<ActionVersionInstallCoordinator>& actionVersionInstaller);
    void startPublicRuntimeIfNeeded(const std::shared_ptr<PetRuntimeSlot>& slot);
    void startPetRuntimePrewarm(const std::string& petId, const std::shared_ptr<RuntimeHostAPIClient>& apiClient,
                                const std::shared_ptr<ActionVersionInstallCoordinator>& actionVersionInstaller,
                                bool playInitialAction);
    void applyRuntimeSchedulerMode(const PetNativeBehaviorSettings& settings);
    // "runtime.changed" {"source": "runtime_ambient_tick"} to the control panel, when there is one.
    void emitRuntimeChanged();

    // ---- Display settings ----
    void refreshDisplaySettings(const std::string& petId, const std::shared_ptr<RuntimeHostAPIClient>& apiClient);
    void previewDisplaySettings(const std::string& petId, std::optional<double> scale, std::optional<double> opacity);
    // The control panel closed: what its sliders only showed for a look gives way to each pet's kept values.
    void endDisplaySettingsPreviews(const std::shared_ptr<RuntimeHostAPIClient>& apiClient);

    // ---- Settings and appearance ----
    void applyNativeBehaviorSettings(const PetNativeBehaviorSettings& settings);
    void persistBehaviorSetting(const std::string& key, bool value, const std::string& source);
    void restartNativeBehaviorLoop();

    async::Task<void> drainPendingBehaviorPersistence(std::shared_ptr<DesktopLocalDeviceStateStoring> store);

    // ---- Clicks, drags and drops (MacAppDelegateInteraction.cpp) ----
    bool handlePetUserDropRecovery(const std::string& petId);
    void cancelActivePetInteraction(const std::string& petId);
    void cancelAllActivePetInteractions();
    // The director pack's hold on a drag in progress or just ended, and a drop override playing after a drop.
    DirectorInteractionSessions directorInteractionSessions;

    // Someone asked to close the pet's window (or destroyed it outright): the pet goes off the desktop through the
    // control panel's switch, which can bring it back; without a control panel it stays. One log line either way.
    void handlePetWindowCloseRequest(const std::string& petId);
    void handlePetPrimaryClick(const std::string& petId);
    void handlePetPrimaryDoubleClick(const std::string& petId);
    bool handlePetUserDragBegan(const std::string& petId);
    bool handlePetUserDragEnded(const std::string& petId);
    bool resumeDirectorDragFallbackIfAwaitingDropRecovery(const std::string& petId);
    // Forgets the pet's director drag and drop-recovery sessions: the pet is gone, nothing will close them.
    void closeDirectorInteractionSessions(const std::string& petId);

    // ---- Pointer approach and toy-wand play (MacAppDelegatePointerPlay.cpp) ----
    async::Task<void> updatePointerInteractions(Point mouseLocation, double speed, double now);
    std::shared_ptr<PetRuntimeSlot> nearestPointerInteractionSlot(Point mouseLocation, double now) const;
    bool shouldAttemptPointerClose(const PetToyWandPointerContext& pointer, const PetRuntimeSlot& slot,
                                   double now) const;
    void applyToyWandModeChange(std::optional<PetToyWandModeChange> change);
    async::Task<bool> performDirectorPointerInteraction(std::shared_ptr<PetRuntimeSlot> slot,
                                                        PetToyWandPointerContext pointer, bool isToyWandModeEnabled);
    async::Task<void> performToyWandPlay(PetToyWandPlayKind kind, std::string petId, PetToyWandPointerContext pointer,
                                         Point mouseLocation, double speed, double now);

    async::Task<bool> performToyWandFollowUpSwat(PetToyWandPointerContext pointer, std::string petId);

    // ---- Owned cursors, position reset, menu strolls (MacAppDelegateCursors.cpp) ----
    struct PetResetPlacementCandidate {
        std::string petId;
        std::shared_ptr<PetRuntimeSlot> slot;
        Rect targetFrame;
        EdgeInsets visibleContentInsets;
    };
    void reassertOwnedCursors(Point mouseLocation);
    void resetActivePetPositions();
    void resetPetPositionFromMenu(const MenuItem& item);
    std::map<std::string, Rect> activePetResetTargetFrames(
        std::optional<std::vector<PetResetPlacementCandidate>> candidates = std::nullopt) const;
    void resetPetPosition(const std::string& petId, const std::shared_ptr<PetRuntimeSlot>& slot,
                          const std::optional<Rect>& targetFrame);

    std::vector<PetResetPlacementCandidate> activePetResetPlacementCandidates() const;
    void strollOnWindowTopFromPetMenu(const MenuItem& item);
    void strollOnSystemBarFromPetMenu(const MenuItem& item);

    // ---- Locomotion (MacAppDelegateLocomotion.cpp) ----
    std::shared_ptr<PetRuntimeSlot> nextAutomaticLocomotionSlot();
    async::Task<void> performLocomotion(std::string petId, std::optional<PetLocomotionSurface> preferredSurface,
                                        bool requireRoamingSetting, RuntimeLocomotionSource source);
    void performManualLocomotion(const std::string& petId, PetLocomotionSurface surface);

    // After a movement of the window that the runtime may take over (a walk, a pounce, a return): reports it,
    // replays the return loop when the runtime did not take over, and tells the control panel.
    async::Task<void> finishPetMovement(std::string petId);

    // ---- Locomotion fallback (MacAppDelegateLocomotionFallback.cpp) ----
    async::Task<bool> playLocomotionFallback(std::string petId, PetLocomotionPlan plan, RuntimeLocomotionSource source);

    // ---- Edge peek (MacAppDelegateEdgePeek.cpp) ----
    async::Task<bool> performAutomaticEdgePeekIfReady(std::shared_ptr<PetRuntimeSlot> slot);
    bool startManualEdgePeekForActivePets();

    // ---- Native behavior settings from the control panel (MacAppDelegateHandlers.cpp) ----
    // Only "activityLevel" with one of its three raw values is taken; anything else changes nothing.
    void handleNativeBehaviorSettingChanged(const std::string& key, const std::string& value);
    // Re-reads the switches from the desktop state; of overlapping refreshes only the newest applies.
    void refreshNativeBehaviorSettings(const std::shared_ptr<RuntimeHostAPIClient>& apiClient);

    // ---- Pet-wide commands (MacAppDelegatePetWideCommands.cpp) ----
    void setAllPetsHidden(bool hidden);
    void applyGlobalAppearanceState(const JSONValue& state);
    // Prewarms every active pet again; needs the API client, the installer and the control panel.
    void reloadActivePets();
    // Creates the local pet cache folder when missing and shows it in the file viewer; throws when it cannot.
    void revealLocalResourceDirectory();

    // ---- Control panel (MacAppDelegateControlPanel.cpp) ----
    // The control panel's previews: the token registry and the preview scheme's service always; with the local
    // pet cache also the remote image cache and the injector that adds preview fields to bridge replies.
    struct ControlPanelPreviewStack {
        std::shared_ptr<LocalPreviewRegistry> registry;
        std::shared_ptr<LocalPreviewService> service;
        std::shared_ptr<DesktopPreviewPayloadInjector> injector;  // none without the local pet cache
    };

    // What the bridge host is built with: the services and stores of the launch, the commands, the executors.
    DesktopBridgeHostServices makeDesktopBridgeHostServices(
        const std::optional<LocalActionVersionCache>& cache,
        const std::shared_ptr<BundledOfficialPetProvider>& bundledPets, DesktopAPIBackendMode backendMode,
        DesktopPersistenceScope scope, const std::optional<std::filesystem::path>& releasesDirectory);
    ControlPanelPreviewStack makeControlPanelPreviewStack(const std::optional<LocalActionVersionCache>& cache,
                                                          DesktopAPIBackendMode backendMode,
                                                          DesktopPersistenceScope scope);
    // Where the control panel's page comes from, what tells it the cloud service is ready and where its
    // window's frame is kept.
    ControlPanelWindowOptions makeControlPanelWindowOptions(DesktopPersistenceScope scope,
                                                            std::shared_ptr<LocalPreviewService> previewService);

    // ---- Control panel commands (MacAppDelegateCommands.cpp) ----
    // Made at start-up; they keep the values given here even after the quit cleared the delegate's own.
    ControlPanelWindowCommands makeControlPanelWindowCommands(
        std::shared_ptr<RuntimeHostAPIClient> commandsAPIClient,
        std::optional<std::filesystem::path> commandsReleaseUpdatesDirectory);
    DesktopOutboxSyncCommands makeOutboxSyncCommands();
    // The pet's manual director triggers: of its running pack, else of its cached pack (not started); never
    // fails.
    async::Task<JSONValue> directorManualTriggersJSON(std::string petId);
    // Fires a manual trigger on the pet's running pack; "app_unavailable" without one.
    async::Task<JSONValue> triggerDirectorManualAction(std::string petId, std::string triggerId);
    // Walks the pet to another screen, unless a director pack holds it.
    async::Task<JSONValue> triggerPetCrossScreenTraverse(std::string petId, std::string targetScreen);

    // Told when an installed action version changes what a pet's preview shows, and asked whether a pet's files
    // are here; none until the control panel's preview stack exists.
    std::shared_ptr<DesktopPreviewPayloadInjector> previewInjector;

    // ---- Fullscreen and workspace presentation (MacAppDelegateFullscreen.cpp) ----
    // Reads "localSettings"."appearance" of the shell state; asks for accessibility trust only when the user
    // switches to the behavior that needs it, never on the first reading.
    void updateGlobalAppearanceState(const JSONValue::Object& shellState);
    // Detects the foreground fullscreen state when the behavior needs it (one detection at a time; a request
    // while one runs gives exactly one more pass), then applies the state to every pet.
    void applyFullscreenAppearanceState();
    void applyFullscreenAppearanceState(const std::shared_ptr<PetRuntimeSlot>& slot);

    // The workspace observers' target: the frontmost application, the workspace or the screens changed.
    void handleWorkspaceVisibilityMayHaveChanged();
    // Applies at once, then twice more shortly after (250 ms, 800 ms); a newer request replaces the pending pair.
    void scheduleFullscreenAppearanceRefresh();
    void updateFullscreenAccessibilityTrust(bool promptIfNeeded);
    void applyCachedFullscreenAppearanceState();
    // The window's workspace and fullscreen collection behavior.
    void applyDesktopPresentationState(const std::shared_ptr<PetRuntimeSlot>& slot);
    // A negative detection counts as full screen until the exit debounce has passed since the last positive one.
    void recordDetectedForegroundFullScreen(bool detectedFullScreen, double now);
    void scheduleFullscreenExitConfirmation(double after);

    // ---- Menus (MacAppDelegateMenus.cpp) ----
    MenuItem behaviorMenuItem(const std::string& title, const std::string& key, bool enabled);
    void toggleBehaviorSettingFromPetMenu(const MenuItem& item);

    // Hands the main menu to the application (none: nothing to install it in).
    void installMainMenu();
    // Each item's action calls the delegate, held weakly, with the item.
    std::shared_ptr<const Menu> makePetContextMenu(const std::string& petId);
    // The control panel at its pets, and at the size of the item's pet.
    void openPetLibraryFromPetMenu();
    void openAppearanceSettingsFromPetMenu(const MenuItem& item);
    void reloadCurrentPetFromMenu(const MenuItem& item);
    void quitFromPetMenu();

    // ---- Release updates (MacAppDelegateReleaseUpdates.cpp) ----
    // Reconciles an update finished since the last run (when the releases directory is known) and, when there
    // was none, checks for a release, in `startupUpdateTask`; a new start cancels the previous one. Returns at
    // once.
    void startUpdateCheck(const std::shared_ptr<RuntimeHostAPIClient>& apiClient,
                          const std::optional<std::filesystem::path>& releaseUpdatesDirectory);
    // A check asked for by the control panel: its final release status ("ready" when a verified package of the
    // release waits in `releaseUpdatesDirectory`). Errors pass through.
    async::Task<DesktopReleaseStatus> checkForReleaseUpdate(
        std::shared_ptr<RuntimeHostAPIClient> apiClient,
        std::optional<std::filesystem::path> releaseUpdatesDirectory = std::nullopt);
    // Downloads the available release and answers its "ready" status; the steps go to the control panel.
    async::Task<DesktopReleaseStatus> downloadReleaseUpdate(
        std::shared_ptr<RuntimeHostAPIClient> apiClient, std::optional<std::filesystem::path> releaseUpdatesDirectory);
    // After each reported release status: "shell.changed" {"source": "release_status"} to the control panel
    // while it exists (held weakly).
    ReleaseUpdateServices::StatusReported releaseStatusReportedHandler() const;
    // The coordinator of the latest start-up check; kept, never read.
    std::shared_ptr<StartupUpdateCheckCoordinating> startupUpdateCheckCoordinator;

    // The install executor the control panel's bridge starts a downloaded release with: nothing without a
    // directory; its planner reads the pending record of that directory and its opener is the desktop's.
    std::shared_ptr<ReleaseUpdateInstalling> makeReleaseUpdateInstaller(
        const std::optional<std::filesystem::path>& updatesDirectory, const DesktopPolicyProvider& policyProvider) const;

    // ---- Director hosting (MacAppDelegateDirector.cpp) ----
    // What a bootstrap needs of the delegate, copied into its task.
    struct DirectorPackRuntimeController {
        std::shared_ptr<DirectorPackInstaller> installer;
        DirectorPackRuntimePolicy policy;
        // The pet's active pack from the local director cache, loaded; none when it has none. Blocking file
        // work: runs on the bootstrap's background task.
        async::Task<std::optional<DirectorPackInstalledRuntime>> restoreInstalledRuntimeForBootstrap(
            std::string petId) const;
    };
    // Restores and loads the pet's pack in the background, then installs it on the slot and starts its
    // runner; a newer bootstrap of the pet cancels this one.
    void startDirectorPackBootstrap(const std::string& petId);
    bool isCurrentDirectorPackBootstrap(const std::string& petId, const UUID& taskId) const;
    void finishDirectorPackBootstrap(const std::string& petId, const UUID& taskId);
    // Hands the runtime to the pet's slot, prepares its interaction actions, plays the exclusive fallback and
    // starts the runner; false when the pet has no slot or the start was abandoned.
    async::Task<bool> startInstalledDirectorRuntime(std::string petId,
                                                    std::shared_ptr<const DirectorPackInstalledRuntime> installedRuntime);
    void setDirectorRuntimeSequenceActive(bool active, const std::string& petId);
    void handleDirectorRuleExecutionResult(const DirectorPackRuleExecutionResult& result, const std::string& petId);
    void handleDirectorRuleRuntimeError(std::exception_ptr error, const std::string& petId);

    void reconcilePublicRuntimeForDirectorMode(PetRuntimeSlot& slot, std::optional<DirectorRuntimeMode> previousMode);

    // ---- Director drag and drop overrides (MacAppDelegateDirectorInteraction.cpp) ----
    void handleDirectorDropPlaybackFinished(const std::string& petId, const std::string& actionId);
    void handleDirectorDragPlaybackFinished(const std::string& petId, const std::string& actionId);
    bool shouldRestoreReturnLoopAfterDirectorPlaybackFinished(const std::string& petId, const std::string& actionId);

    // ---- State (main executor only) ----
    const MacAppDelegateContext context;
    std::shared_ptr<RuntimeHostAPIClient> apiClient;
    // The cloud side of `apiClient` and its device session; none when the application runs on local data only.
    std::shared_ptr<const DesktopAPIClient> desktopAPIClient;
    std::shared_ptr<DesktopAuthSessionStore> authSessionStore;
    std::shared_ptr<ControlPanelWindowControlling> controlPanelWindowController;
    std::shared_ptr<ActionVersionInstallCoordinator> actionVersionInstaller;
    // Built at launch with the cloud client; none without one (no director packs then).
    std::shared_ptr<DirectorPackInstaller> directorPackInstaller;
    // The overlay windows every pet's screen effects draw into, one per display; made at launch, kept for the
    // whole run. Its windows appear with the first effect.
    std::shared_ptr<DirectorScreenEffectOverlayController> screenEffectOverlay;
    ActivePetSlots petSlots;
    // Built at launch only with a sync store and the cloud client; stopped at termination.
    std::shared_ptr<DesktopOutboxSyncWorker> outboxSyncWorker;
    std::shared_ptr<DesktopGenerationTaskStreamCoordinator> generationTaskStreamCoordinator;
    BehaviorSettingPersistenceQueue behaviorSettingWrites;
    async::TaskHandle<void> startupUpdateTask;
    bool desktopWorkflowsStarted = false;
    bool terminationCleanupStarted = false;
    DesktopPolicyProvider desktopPolicyProvider;
    NativeBehaviorSettingsState nativeBehavior;
    ToyWandSession toyWandSession;
    PointerPlayTarget pointerPlayTarget;
    PointerSampler pointerSampler;
    AutomaticMovementSchedule automaticMovement;
    std::shared_ptr<RuntimeDecisionProviding> runtimeDecisionProvider;
    DesktopPresentationState presentation;

    // The application object that launched the delegate; none when a test launches it without one.
    Application* application = nullptr;
    DirectorPackRuntimePolicy directorPackRuntimePolicy;
    std::shared_ptr<DesktopLocalDeviceStateStoring> localDeviceStateStore;
    std::shared_ptr<DesktopLocalSyncStore> localSyncStore;
    // The pet reads answered from the two stores, the built-in pets and the local cache; built at launch.
    std::shared_ptr<DesktopOfflineReadProjection> offlineReadProjection;
    // When launching began (main executor seconds) and whether the first showing of every active pet on screen was
    // logged ("Plovtern pets shown: ...").
    double launchStartedAt = 0;
    bool didLogPetsShown = false;

    // The coroutines and callbacks that outlive a call hold the delegate weakly, so they are no member functions;
    // each part's file keeps its own in one of these.
    struct CommandTasks;
    struct DesktopStateTasks;
    struct DirectorTasks;
    struct DisplaySettingsTasks;
    struct FullscreenTasks;
    struct HandlerTasks;
    struct LocomotionTasks;
    struct PointerPlayTasks;
    struct RuntimeSlotTasks;
    struct StartupTasks;

    MacAppDelegate(MacAppDelegateContext context, DesktopPolicyProvider desktopPolicyProvider);
    double uptime() const;
    double randomSample() const;
    void emitControlPanelEvent(const std::string& event, const std::string& source);
    void handleEdgePeekSessionEnded(EdgePeekMode mode);
    void watchForPetsShown();
    // The control panel waits for the pets: it is built and shown (its window, its web engine) once they are shown,
    // at the latest controlPanelWaitSeconds after launch, and at once when it is asked for.
    void waitForPetsBeforeTheControlPanel();
    // Builds and shows the waiting control panel; false when none waits.
    bool openPendingControlPanel();
    // In the background: what crashed earlier runs left in the temporary directory.
    void sweepAbandonedTemporaryFolders();
    // The native behavior loop (MacAppDelegateNativeLoop.cpp); holds the delegate only during a pass.
    static async::Task<void> runNativeBehaviorLoop(std::weak_ptr<MacAppDelegate> weakSelf);

    std::vector<Workspace::ObserverId> workspaceObservers_;
    async::TaskHandle<void> petsShownTask_;
    bool isWatchingForPetsShown_ = false;
    std::function<void()> pendingControlPanel_;  // builds and shows the control panel; none once it ran
    async::TaskHandle<void> controlPanelWaitTask_;
};

}  // namespace plovtern
