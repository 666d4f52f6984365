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
#include "app/AutomaticMovement.hpp"
#include "app/DesktopBridgeCommands.hpp"
#include "app/DesktopPresentation.hpp"
#include "app/DirectorHosting.hpp"
#include "app/LaunchedServices.hpp"
#include "app/MacAppDelegateContext.hpp"
#include "app/NativeBehaviorLoop.hpp"
#include "app/NativeBehaviorSettings.hpp"
#include "app/PetDisplaySettingsSync.hpp"
#include "app/PetInteraction.hpp"
#include "app/PetMenus.hpp"
#include "app/PetPlacement.hpp"
#include "app/PetRuntimeHosting.hpp"
#include "app/ReleaseUpdateChecks.hpp"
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
    // The desktop is gone for good and the process is about to end: saves at once, on this thread and without the
    // desktop or the main loop, what a quit saves (each pet's frame, the active pets, the queued behavior
    // switches, and each pet's runtime memory, waited for up to `lostDesktopMemoryFlushSeconds`). After a quit
    // request it saves nothing: the quit saved first.
    void saveWithoutTheDesktop();
    static constexpr double lostDesktopMemoryFlushSeconds = 3.0;

    // ---- Menus ----
    void openControlPanelFromPetMenu();

private:
    // The tests set up, drive and look at the delegate's parts through this.
    friend struct MacAppDelegateTestAccess;
    friend class DelegateDesktopBridgeCommands;
    friend ControlPanelWindowCommands makeDelegateControlPanelWindowCommands(
        MacAppDelegate& delegate, std::shared_ptr<RuntimeHostAPIClient> commandsAPIClient,
        std::optional<std::filesystem::path> commandsReleaseUpdatesDirectory);
    friend DesktopOutboxSyncCommands makeDelegateOutboxSyncCommands(MacAppDelegate& delegate);

    // ---- The application's callbacks ----
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

    // ---- Quitting ----
    // Saves where each pet stands now: its last settled place, or where its window is when it never settled.
    void persistPetFrames(const std::vector<std::shared_ptr<PetRuntimeSlot>>& slots);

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

    // ---- Runtime slots (MacAppDelegateRuntimeSlots.cpp) ----
    // The slots' maker, its pet windows wired to the delegate's handlers, each held weakly.
    static std::shared_ptr<PetRuntimeHosting> makeRuntimeHosting(const std::shared_ptr<MacAppDelegate>& delegate);
    // "runtime.changed" {"source": "runtime_ambient_tick"} to the control panel, when there is one.
    void emitRuntimeChanged();


    // ---- Settings, the native behavior loop and the menus ----
    // Builds the native behavior settings, their loop and the menus, wired to the delegate (held weakly).
    void makeBehaviorComponents();

    // ---- What the user does to the pets (MacAppDelegateInteraction.cpp) ----
    // Builds the interaction and placement components over the slots, the policy and the switches; at make().
    void installInteraction();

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

    // Told when an installed action version changes what a pet's preview shows, and asked whether a pet's files
    // are here; none until the control panel's preview stack exists.
    std::shared_ptr<DesktopPreviewPayloadInjector> previewInjector;



    // ---- State (main executor only) ----
    const MacAppDelegateContext context;
    LaunchedServices services_;
    ActivePetSlots petSlots;
    bool desktopWorkflowsStarted = false;
    bool terminationCleanupStarted = false;
    DesktopPolicyProvider desktopPolicyProvider;

    // The application object that launched the delegate; none when a test launches it without one.
    Application* application = nullptr;
    // When launching began (main executor seconds) and whether the first showing of every active pet on screen was
    // logged ("Plovtern pets shown: ...").
    double launchStartedAt = 0;
    bool didLogPetsShown = false;

    // ---- The components: made by make(), each owning its workflow and its tasks ----
    // They read the policy, the slots and each other's state by reference, so they are declared after those (and
    // go first); the switches they read live in the settings, declared before the rest.
    std::shared_ptr<NativeBehaviorSettings> nativeBehaviorSettings_;
    // Strolls, their local fallback and the edge peeks.
    std::shared_ptr<AutomaticMovement> automaticMovement_;
    // Clicks, drags, drops, close requests, director drag and drop overrides and pointer play.
    std::shared_ptr<PetInteraction> petInteraction_;
    // Owned cursors, position resets and the pet menu's strolls.
    std::shared_ptr<PetPlacement> petPlacement_;
    // The pets' appearance and fullscreen presentation (the workspace observers' target).
    std::shared_ptr<DesktopPresentation> presentation_;
    std::shared_ptr<ReleaseUpdateChecks> releaseUpdates_;
    std::shared_ptr<NativeBehaviorLoop> nativeBehaviorLoop_;
    std::shared_ptr<PetMenus> petMenus_;

    // The coroutines and callbacks that outlive a call hold the delegate weakly, so they are no member functions;
    // each part's file keeps its own in one of these.
    struct CommandTasks;
    struct DesktopStateTasks;
    struct InteractionWiring;
    struct StartupTasks;

    MacAppDelegate(MacAppDelegateContext context, DesktopPolicyProvider desktopPolicyProvider);
    double uptime() const;
    double randomSample() const;
    void emitControlPanelEvent(const std::string& event, const std::string& source);
    void watchForPetsShown();
    // The control panel waits for the pets: it is built and shown (its window, its web engine) once they are shown,
    // at the latest controlPanelWaitSeconds after launch, and at once when it is asked for.
    void waitForPetsBeforeTheControlPanel();
    // Builds and shows the waiting control panel; false when none waits.
    bool openPendingControlPanel();
    // In the background: what crashed earlier runs left in the temporary directory.
    void sweepAbandonedTemporaryFolders();

    // Each pet's director pack: its bootstrap, its runner and what the runner reports.
    std::shared_ptr<DirectorHosting> directorHosting_;
    // Each pet's size and opacity, committed and previewed.
    std::shared_ptr<PetDisplaySettingsSync> displaySettings_;
    // Makes each pet's slot and starts its runtime and prewarm.
    std::shared_ptr<PetRuntimeHosting> runtimeHosting_;

    std::vector<Workspace::ObserverId> workspaceObservers_;
    async::TaskHandle<void> petsShownTask_;
    bool isWatchingForPetsShown_ = false;
    std::function<void()> pendingControlPanel_;  // builds and shows the control panel; none once it ran
    async::TaskHandle<void> controlPanelWaitTask_;
};

}  // namespace plovtern
