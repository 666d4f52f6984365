/*
 * Builds the application's components, wires them to each other and carries out the launch. `make`
 * creates the delegate first and then its components, whose callbacks find the delegate through a
 * weak pointer and look up its members at the time of the call. The launch prepares the cache and
 * the built-in pets, chooses an API client, builds the services that depend on it, and holds the
 * control panel back until the pets are shown. Its last steps start the desktop workflows, which
 * refresh the pets and start the behavior loop while the release steps run as a task of their own.
 */
#include "app/MacAppDelegate.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include "app/Application.hpp"
#include "app/CloudRuntimeHostAPIClient.hpp"
#include "app/StartupSupport.hpp"
#include "bridge/GenerationReferenceImage.hpp"
#include "director_effects/DirectorScreenEffectOverlayController.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPolicyLoader.hpp"
#include "runtimehost/LocalRuntimeHostAPIClient.hpp"

namespace plovtern {

// Nested in the delegate so that a static coroutine can reach its private members while it holds
// no more than a weak pointer across a wait.
struct MacAppDelegate::StartupTasks {
    // The release steps at start-up: the pending install plan reads and hashes the package off the main executor, and
    // the check waits for it, since its reconciliation may clear the record. Awaited without holding the delegate.
    static async::Task<void> runReleaseWorkflow(std::weak_ptr<MacAppDelegate> weak,
                                                std::shared_ptr<RuntimeHostAPIClient> client,
                                                std::optional<std::filesystem::path> directory) {
        // Declared outside the `if` so that the strong pointer taken there is gone before the task
        // is awaited; a long plan then does not keep the delegate alive.
        async::Task<void> planning;
        if (const auto self = weak.lock()) {
            planning = self->releaseUpdates_->logPendingReleaseInstallPlan(directory);
        } else {
            co_return;
        }
        // An invalid task is not awaited, and the check follows at once.
        if (planning.valid()) co_await std::move(planning);
        // Locked again, because the delegate may have been destroyed during the wait.
        const auto self = weak.lock();
        // A quit that began meanwhile starts no check.
        if (!self || self->terminationCleanupStarted) co_return;
        self->releaseUpdates_->startUpdateCheck(client, directory);
    }
};

// ---- Construction ----

std::shared_ptr<MacAppDelegate> MacAppDelegate::make(MacAppDelegateContext context) {
    // A policy file that cannot be read falls back to the compiled-in policy without a word.
    std::optional<DesktopPolicyProvider> provider;
    try {
        provider = DesktopPolicyProvider{DesktopPolicyLoader::bundledPolicy(context.resourceRoot)};
    } catch (const std::exception&) {
        provider = DesktopPolicyProvider::fallback();
    }
    // The context is moved here and no sooner, since the policy lookup above still reads its
    // resource root.
    return make(std::move(context), std::move(*provider));
}

// The order of the steps counts: the behavior components come first, because the automatic
// movement takes the state of the settings they create. Callbacks may name components that are
// built further down, as they look them up when called, but none of them may run before those
// components exist.
std::shared_ptr<MacAppDelegate> MacAppDelegate::make(MacAppDelegateContext context,
                                                     DesktopPolicyProvider desktopPolicyProvider) {
    auto delegate =
        std::shared_ptr<MacAppDelegate>(new MacAppDelegate(std::move(context), std::move(desktopPolicyProvider)));
    // Kept out of the constructor because it calls `weak_from_this`, which gives an empty pointer
    // until a shared pointer owns the delegate.
    delegate->makeBehaviorComponents();
    const std::weak_ptr<MacAppDelegate> weak = delegate;
    AutomaticMovement::Callbacks movementCallbacks;
    movementCallbacks.runtimeChanged = [weak] {
        if (const auto self = weak.lock()) self->emitRuntimeChanged();
    };
    movementCallbacks.manualEdgePeekEnded = [weak] {
        const auto self = weak.lock();
        // The answer of `turnEdgePeekOff` is dropped, so the setting is persisted as off whether
        // or not it had been on.
        if (!self) return;
        (void)self->nativeBehaviorSettings_->state().turnEdgePeekOff();
        self->nativeBehaviorSettings_->persist("edgePeek", false, "edge_peek_session_end");
    };
    movementCallbacks.randomSample = [weak] {
        const auto self = weak.lock();
        return self ? self->randomSample() : 0.0;
    };
    delegate->automaticMovement_ = AutomaticMovement::make(
        delegate->context.window.desktop, delegate->context.window.mainExecutor, delegate->desktopPolicyProvider,
        delegate->petSlots, delegate->nativeBehaviorSettings_->state(), std::move(movementCallbacks));
    delegate->installInteraction();
    const auto& window = delegate->context.window;
    DesktopPresentation::Callbacks presentationCallbacks;
    presentationCallbacks.allPetsHiddenChanged = [weak] {
        const auto self = weak.lock();
        // The panel is made well after this callback, so it is looked up at the time of the
        // change; without one there is nobody to notify.
        if (self && self->services_.controlPanelWindowController)
            self->services_.controlPanelWindowController->notifyDesktopStateChanged("all_pets_hidden");
    };
    delegate->presentation_ = DesktopPresentation::make(window.desktop, window.mainExecutor,
                                                        delegate->context.background, delegate->desktopPolicyProvider,
                                                        delegate->petSlots, std::move(presentationCallbacks));
    delegate->releaseUpdates_ =
        ReleaseUpdateChecks::make(delegate->context.releaseUpdates, delegate->desktopPolicyProvider,
                                  window.mainExecutor, delegate->context.background, window.desktop.workspace, [weak] {
                                      // Asked for at each call instead of handed over, since the
                                      // controller does not exist until the pending panel is
                                      // opened. Until then the answer is null.
                                      const auto self = weak.lock();
                                      return self ? self->services_.controlPanelWindowController : nullptr;
                                  });
    delegate->runtimeHosting_ = makeRuntimeHosting(delegate);
    const auto& built = delegate->context;
    // The pointer to the slots is made with the aliasing constructor: it points at `petSlots` but
    // shares ownership of the delegate. Whoever holds it keeps the slots' owner alive, and a weak
    // pointer made from it expires together with the delegate.
    delegate->directorHosting_ = DirectorHosting::make(
        DirectorHosting::Services{built.window.mainExecutor, built.background, built.window.desktop.mouse,
                                  DirectorPackRuntimePolicy::resolve(built.environment, built.mainBundle)},
        std::shared_ptr<const ActivePetSlots>(delegate, &delegate->petSlots),
        DirectorHosting::Callbacks{
            .behaviorSettings =
                [weak] {
                    const auto self = weak.lock();
                    return self ? self->nativeBehaviorSettings_->settings() : PetNativeBehaviorSettings{};
                },
            .startPublicRuntime =
                [weak](const std::shared_ptr<PetRuntimeSlot>& slot) {
                    if (const auto self = weak.lock()) self->runtimeHosting_->startPublicRuntimeIfNeeded(slot);
                },
            .applyFullscreenAppearance =
                [weak](const std::shared_ptr<PetRuntimeSlot>& slot) {
                    if (const auto self = weak.lock()) self->presentation_->applyFullscreenAppearanceState(slot);
                },
            .runtimeChanged =
                [weak] {
                    if (const auto self = weak.lock()) self->emitRuntimeChanged();
                },
        });
    // Uses the same aliasing pointers as the director hosting. The device state store was opened
    // by the constructor and may be null.
    delegate->displaySettings_ = PetDisplaySettingsSync::make(
        built.window.mainExecutor, std::shared_ptr<const ActivePetSlots>(delegate, &delegate->petSlots),
        std::shared_ptr<const DesktopPolicyProvider>(delegate, &delegate->desktopPolicyProvider),
        delegate->services_.localDeviceStateStore);
    return delegate;
}

// Opens the two stores before any component is built, because `make` passes the device state store
// on to the settings and the display sync. A context without an opener leaves that store null, as
// a failed opening does.
MacAppDelegate::MacAppDelegate(MacAppDelegateContext contextValue, DesktopPolicyProvider provider)
    : context(std::move(contextValue)),
      desktopPolicyProvider(std::move(provider)) {
    if (context.openLocalDeviceStateStore) {
        try {
            services_.localDeviceStateStore = context.openLocalDeviceStateStore();
        } catch (const std::exception&) {
            services_.localDeviceStateStore = nullptr;  // the store has logged why; the application runs without one
        }
    }
    if (context.openLocalSyncStore) {
        try {
            services_.localSyncStore = context.openLocalSyncStore();
        } catch (const std::exception&) {
            services_.localSyncStore = nullptr;  // logged by the store; no outbox sync and no task stream for this run
        }
    }
}

// The workspace comes from the context and may outlive the delegate, so the observers registered
// with it are removed by id. The two waiting tasks are cancelled for the same reason: their
// purpose ends with the delegate.
MacAppDelegate::~MacAppDelegate() {
    if (const auto& workspace = context.window.desktop.workspace) {
        for (const auto id : workspaceObservers_) workspace->removeObserver(id);
    }
    petsShownTask_.cancel();
    controlPanelWaitTask_.cancel();
}

double MacAppDelegate::uptime() const { return context.window.mainExecutor->now(); }

// A source supplied by the context takes precedence. Otherwise each thread seeds its own engine
// once and needs no lock; the samples reach from 0 up to, but not including, 1.
double MacAppDelegate::randomSample() const {
    if (context.randomSample) return context.randomSample();
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

void MacAppDelegate::emitControlPanelEvent(const std::string& event, const std::string& source) {
    // Without a panel the event is dropped, not kept for later.
    if (!services_.controlPanelWindowController) return;
    services_.controlPanelWindowController->emit(event, JSONValue(JSONValue::Object{{"source", JSONValue(source)}}));
}

// ---- Settings, the native behavior loop and the menus ----

void MacAppDelegate::makeBehaviorComponents() {
    // The delegate owns the components and they keep these callbacks, so a strong capture would
    // form a cycle that never frees either. Members such as `automaticMovement_`,
    // `runtimeHosting_` and `presentation_` are set later in `make`, so the callbacks must not run
    // before it has finished.
    const std::weak_ptr<MacAppDelegate> weak = weak_from_this();

    NativeBehaviorSettings::Collaborators collaborators;
    collaborators.toyWandModeChanged = [weak](bool enabled) {
        if (const auto self = weak.lock()) self->petInteraction_->toyWandSession().modeChanged(enabled);
    };
    collaborators.cancelAllPetInteractions = [weak] {
        if (const auto self = weak.lock()) self->petInteraction_->cancelAllActivePetInteractions();
    };
    collaborators.startManualEdgePeek = [weak] {
        const auto self = weak.lock();
        return self && self->automaticMovement_->startManualEdgePeekForActivePets();
    };
    collaborators.restartNativeBehaviorLoop = [weak] {
        if (const auto self = weak.lock()) self->nativeBehaviorLoop_->restart();
    };
    collaborators.applyRuntimeSchedulerMode = [weak](const PetNativeBehaviorSettings& settings) {
        if (const auto self = weak.lock()) self->runtimeHosting_->applySchedulerMode(settings);
    };
    collaborators.forgetPointerPlayTarget = [weak] {
        if (const auto self = weak.lock()) self->petInteraction_->pointerPlayTarget().forget();
    };
    collaborators.emitRuntimeChanged = [weak] {
        if (const auto self = weak.lock()) self->emitRuntimeChanged();
    };
    collaborators.emitControlPanelEvent = [weak](const std::string& event, const std::string& source) {
        if (const auto self = weak.lock()) self->emitControlPanelEvent(event, source);
    };
    collaborators.applyNativeBehaviorState = [weak](JSONValue shellState, std::shared_ptr<RuntimeHostAPIClient> client,
                                                    std::int64_t generation) {
        // The inner lambda captures nothing and takes its values as parameters. Parameters are
        // copied into the coroutine's frame, whereas captures would stay in the lambda object,
        // which is gone when the outer call returns. The steps of the behavior loop below use the
        // same form.
        return [](std::weak_ptr<MacAppDelegate> weak, JSONValue shellState,
                  std::shared_ptr<RuntimeHostAPIClient> client, std::int64_t generation) -> async::Task<void> {
            const auto self = weak.lock();
            if (!self) co_return;
            co_await self->applyNativeBehaviorState(std::move(shellState), std::move(client), generation, std::nullopt);
        }(weak, std::move(shellState), std::move(client), generation);
    };
    // The user defaults are dereferenced here, so the context must supply them. The device state
    // store may be null.
    nativeBehaviorSettings_ =
        NativeBehaviorSettings::make(context.window.mainExecutor, context.background, *context.standardUserDefaults,
                                     services_.localDeviceStateStore, petSlots, std::move(collaborators));

    // Each step holds the delegate for as long as it runs.
    NativeBehaviorLoop::Steps steps;
    // A quit that has begun ends the loop even while the settings still ask for it.
    steps.shouldRun = [weak] {
        const auto self = weak.lock();
        return self && !self->terminationCleanupStarted &&
               self->nativeBehaviorSettings_->state().drivesNativeBehaviorLoop();
    };
    steps.lastPointerLocation = [weak] {
        const auto self = weak.lock();
        return self ? self->petInteraction_->pointerSampler().lastLocation() : Point{};
    };
    steps.recordPointerSample = [weak](Point location, double now) {
        const auto self = weak.lock();
        return self ? self->petInteraction_->pointerSampler().record(location, now) : 0.0;
    };
    steps.reassertOwnedCursors = [weak](Point location) {
        if (const auto self = weak.lock()) self->petPlacement_->reassertOwnedCursors(location);
    };
    steps.updatePointerInteractions = [weak](Point location, double speed, double now) {
        return [](std::weak_ptr<MacAppDelegate> weak, Point location, double speed, double now) -> async::Task<void> {
            const auto self = weak.lock();
            if (!self) co_return;
            co_await self->petInteraction_->updatePointerInteractions(location, speed, now);
        }(weak, location, speed, now);
    };
    steps.nextAutomaticLocomotionSlot = [weak] {
        const auto self = weak.lock();
        return self ? self->automaticMovement_->nextAutomaticLocomotionSlot() : nullptr;
    };
    steps.performAutomaticEdgePeekIfReady = [weak](std::shared_ptr<PetRuntimeSlot> slot) {
        // Without a delegate the answer is false, so the caller is told that no peek took place.
        return [](std::weak_ptr<MacAppDelegate> weak, std::shared_ptr<PetRuntimeSlot> slot) -> async::Task<bool> {
            const auto self = weak.lock();
            if (!self) co_return false;
            co_return co_await self->automaticMovement_->performAutomaticEdgePeekIfReady(std::move(slot));
        }(weak, std::move(slot));
    };
    steps.performAutomaticLocomotion = [weak](std::string petId) {
        return [](std::weak_ptr<MacAppDelegate> weak, std::string petId) -> async::Task<void> {
            const auto self = weak.lock();
            if (!self) co_return;
            std::optional<PetLocomotionSurface> anySurface;
            co_await self->automaticMovement_->performLocomotion(std::move(petId), anySurface, true,
                                                                 RuntimeLocomotionSource::automatic);
        }(weak, std::move(petId));
    };
    // The loop's `restart` is called at the end of the launch workflows and through the settings'
    // `restartNativeBehaviorLoop` callback, not here.
    nativeBehaviorLoop_ = NativeBehaviorLoop::make(context.window.mainExecutor, context.window.desktop,
                                                   desktopPolicyProvider, std::move(steps));

    PetMenus::Actions actions;
    actions.openControlPanel = [weak] {
        if (const auto self = weak.lock()) self->openControlPanelFromPetMenu();
    };
    actions.openControlPanelAt = [weak](const std::string& route) {
        const auto self = weak.lock();
        if (!self) return;
        // A panel still waiting for the pets is built now, then shown at the view asked for.
        self->openPendingControlPanel();
        // Checked again because a context without a panel factory leaves no controller even after
        // the pending one was asked for; the application is activated all the same.
        if (self->services_.controlPanelWindowController) self->services_.controlPanelWindowController->showView(route);
        if (self->application) self->application->activate(true);
    };
    actions.resetPetPosition = [weak](const MenuItem& item) {
        if (const auto self = weak.lock()) self->petPlacement_->resetPetPositionFromMenu(item);
    };
    actions.strollOnWindowTop = [weak](const MenuItem& item) {
        if (const auto self = weak.lock()) self->petPlacement_->strollOnWindowTopFromPetMenu(item);
    };
    actions.strollOnSystemBar = [weak](const MenuItem& item) {
        if (const auto self = weak.lock()) self->petPlacement_->strollOnSystemBarFromPetMenu(item);
    };
    actions.canReloadPets = [weak] {
        const auto self = weak.lock();
        // Both are made at launch, so this is false before it. The condition covers exactly the
        // two services `reloadPet` passes to the prewarm.
        return self && self->services_.apiClient && self->services_.actionVersionInstaller;
    };
    actions.reloadPet = [weak](const std::string& petId) {
        const auto self = weak.lock();
        if (!self) return;
        // The client and installer are read at the time of the click, so a reload uses the ones
        // the launch settled on. The director bootstrap is started right after the prewarm.
        self->runtimeHosting_->startPrewarm(petId, self->services_.apiClient, self->services_.actionVersionInstaller,
                                            false);
        self->directorHosting_->startBootstrap(petId);
    };
    actions.allPetsHidden = [weak] {
        const auto self = weak.lock();
        return self && self->presentation_->state().allPetsHidden();
    };
    actions.applyFullscreenAppearanceState = [weak](const std::shared_ptr<PetRuntimeSlot>& slot) {
        if (const auto self = weak.lock()) self->presentation_->applyFullscreenAppearanceState(slot);
    };
    actions.quit = [weak] {
        const auto self = weak.lock();
        if (self && self->application) self->application->terminate();
    };
    // Takes the settings object itself, so it has to come after `nativeBehaviorSettings_` is made.
    petMenus_ = PetMenus::make(nativeBehaviorSettings_, petSlots, std::move(actions));
}

void MacAppDelegate::openControlPanelFromPetMenu() {
    // Asked for, it waits for the pets no longer (built, it shows itself). It opens where it was: no item picks a page.
    if (!openPendingControlPanel() && services_.controlPanelWindowController)
        services_.controlPanelWindowController->showWindow();
    if (application) application->activate(true);
}

// ---- Launch ----

void MacAppDelegate::applicationDidFinishLaunching(Application* launchingApplication) {
    application = launchingApplication;
    // Taken before the rest of the launch, on the main executor's clock, so that times measured
    // from it include the preparation below.
    launchStartedAt = uptime();
    sweepAbandonedTemporaryFolders();
    // The main menu goes to the application (none: nothing to install it in).
    if (application) application->setMainMenu(petMenus_->mainMenu());
    installWorkspaceObservers();

    // Done before the workflows at the end of the launch start the behavior loop, so its first
    // round already finds the hold and the stored activity level.
    automaticMovement_->holdEdgePeeksAfterLaunch();
    nativeBehaviorSettings_->state().restoreStoredActivityLevel();

    const auto backendMode = DesktopAPIBackendModes::fromEnvironment(context.environment);
    // Worked out once and handed to the cache root, the built-in pets, the client and the releases
    // folder, so that they agree on where this run keeps its data.
    const auto scope = DesktopPersistenceScopes::current(context.mainBundle, context.environment);
    const auto baseURL = desktopAPIBaseURL(backendMode, context.environment, context.mainBundle);

    // The built-in pets, over the scoped local cache.
    std::optional<LocalActionVersionCache> cache;
    std::shared_ptr<BundledOfficialPetProvider> bundledPets;
    if (context.applicationSupportDirectory) {
        // Leads to one of three outcomes: without a support folder or a scoped root there is
        // neither cache nor built-in pets, without a resource root there is a cache alone, and
        // otherwise there are both. The code below has to cope with each.
        if (const auto root = scopedCacheRoot(*context.applicationSupportDirectory, desktopPolicyProvider, scope)) {
            cache = LocalActionVersionCache{ActionVersionCachePaths{*root, desktopPolicyProvider},
                                            &LocalJSONFileCache::shared(), desktopPolicyProvider};
            if (context.resourceRoot) {
                bundledPets = std::make_shared<BundledOfficialPetProvider>(*context.resourceRoot, *cache,
                                                                           desktopPolicyProvider, scope);
            }
        }
    }
    // A throw in one step skips the steps after it, but the launch goes on: `bundledPets` keeps
    // its value and is still handed to the offline projection and the client.
    try {
        if (bundledPets) {
            // Nothing installs yet, so whatever an install or a reseed left behind was cut short.
            (void)bundledPets->cache().removeLeftoversOfInterruptedWork(
                context.holdsDataFolderLock ? OtherCacheWriters::none : OtherCacheWriters::possible);
            // Follows the cleanup, so that what the cleanup removes cannot include anything this
            // run has written.
            bundledPets->seedIfNeeded();
        }
        // Called with a null provider too, when there are no built-in pets.
        restoreBundledOfficialPetActivationIfNeeded(bundledPets);
    } catch (const std::exception&) {
        log("Plovtern failed to prepare bundled official pets: " + failureDescription(std::current_exception()));
    }

    // Pet reads from local data: the device state and sync stores (either may be missing), the built-in pets and
    // the scoped cache. Without an application support folder there is no cache to read.
    services_.offlineReadProjection = std::make_shared<DesktopOfflineReadProjection>(
        services_.localDeviceStateStore, services_.localSyncStore, bundledPets, cache,
        [] { return std::chrono::system_clock::now(); }, DesktopOfflineReadProjection::DefaultCache::never);
    // Carries the offline projection to the client, so the projection has to be built first.
    DesktopAPIClientConfiguration configuration{baseURL, backendMode, 5.0, bundledPets, services_.offlineReadProjection,
                                                cache};
    // A factory in the context takes the place of the cloud client altogether. Either path may
    // give null, which the next step handles.
    if (context.makeAPIClient) {
        services_.apiClient = context.makeAPIClient(configuration);
    } else {
        services_.apiClient = makeCloudAPIClient(configuration, scope);
    }
    // From here on there is a client for the installer and the workflows: when none was made, a
    // local one answers from the built-in pets, the cache and the offline projection.
    if (!services_.apiClient) {
        const auto version = context.mainBundle ? context.mainBundle->shortVersionString() : std::nullopt;
        services_.apiClient = std::make_shared<LocalRuntimeHostAPIClient>(
            bundledPets, cache, std::make_shared<OfflineReadProjectionPetLibrary>(services_.offlineReadProjection),
            version);
    }
    // Made after the local fallback, so it works with whichever client was finally chosen.
    services_.actionVersionInstaller = makeActionVersionInstaller(services_.apiClient, context);
    services_.screenEffectOverlay =
        DirectorScreenEffectOverlayController::make(context.window.desktop, context.window.mainExecutor);
    if (services_.desktopAPIClient) {
        services_.directorPackInstaller =
            makeDirectorPackInstaller(*services_.desktopAPIClient, context, desktopPolicyProvider, scope);
    }
    // Called in either case; the installer is null when there is no cloud client, while the
    // overlay has been made regardless.
    directorHosting_->usePackServices(services_.directorPackInstaller, services_.screenEffectOverlay);
    const auto releasesDirectory = releaseUpdatesDirectory(context.applicationSupportDirectory, scope);
    if (context.makeControlPanel) {
        auto previews = makeControlPanelPreviewStack(cache, backendMode, scope);
        // The delegate keeps the same injector that the bridge services receive below, so both act
        // on one preview stack.
        previewInjector = previews.injector;
        auto services = makeDesktopBridgeHostServices(cache, bundledPets, backendMode, scope, releasesDirectory);
        services.previewRegistry = previews.registry;
        services.previewInjector = previews.injector;
        // The pets come first: the control panel's window and its web engine start once they are shown.
        pendingControlPanel_ =
            [weak = weak_from_this(), services = std::move(services),
             commands = makeDelegateControlPanelWindowCommands(*this, services_.apiClient, releasesDirectory),
             options = makeControlPanelWindowOptions(scope, previews.service)]() mutable {
                // The captured services, commands and options are moved out on the first run, so
                // this must run once; a second run would pass on emptied values.
                const auto self = weak.lock();
                if (!self) return;
                self->services_.controlPanelWindowController =
                    self->context.makeControlPanel(std::move(services), std::move(commands), std::move(options));
                // The controller is stored before it is shown, so that callbacks which look it up
                // while the window opens already find it. The factory may return null.
                if (self->services_.controlPanelWindowController)
                    self->services_.controlPanelWindowController->showWindow();
            };
        // Started after the pending panel is set, so that the end of the wait finds something to
        // open.
        waitForPetsBeforeTheControlPanel();
    }
    // Comes before the workflows, which start the task stream coordinator if there is one by then.
    makeSyncWorkers();

    startDesktopWorkflowsIfNeeded(services_.apiClient, releasesDirectory);
    if (application) application->activate(true);
}

void MacAppDelegate::sweepAbandonedTemporaryFolders() {
    if (!context.background) return;
    // Reference picture folders of earlier runs that ended without removing theirs (a crash, a kill); a folder
    // another running instance holds stays.
    context.background->post([] {
        // Caught inside the task, because it runs on the background executor after the launch has
        // moved on and no caller is left to handle a throw. The task captures nothing from the
        // delegate, so it may finish after the delegate is gone.
        try {
            const auto parent = std::filesystem::temp_directory_path();
            for (const auto& removed : GenerationReferenceImage::sweepAbandonedTemporaryRoots(parent)) {
                log("Plovtern removed an abandoned temporary folder: " + removed.filename().string());
            }
        } catch (const std::exception&) {
            // No temporary directory: nothing can have been left there.
        }
    });
}

// ---- Desktop workflows ----

void MacAppDelegate::startDesktopWorkflowsIfNeeded(
    const std::shared_ptr<RuntimeHostAPIClient>& workflowsAPIClient,
    const std::optional<std::filesystem::path>& releasesDirectory) {
    // A second call does nothing, and neither does one that arrives after a quit has begun. The
    // flag is set before the task is spawned, so a call made before that task has run is turned
    // away as well.
    if (terminationCleanupStarted || desktopWorkflowsStarted) return;
    desktopWorkflowsStarted = true;
    const std::weak_ptr<MacAppDelegate> weakSelf = weak_from_this();
    // The pets do not wait for the release steps.
    auto workflows = [](std::weak_ptr<MacAppDelegate> weak, std::shared_ptr<RuntimeHostAPIClient> client,
                        std::optional<std::filesystem::path> directory) -> async::Task<void> {
        // The body has no `co_await`, so this strong pointer is held for one uninterrupted pass
        // and not across a wait.
        const auto self = weak.lock();
        if (!self) co_return;
        // Spawned as a task of its own, with the weak pointer, so that hashing a package neither
        // delays the refresh below nor keeps the delegate alive.
        async::spawn(*self->context.window.mainExecutor, StartupTasks::runReleaseWorkflow(weak, client, directory));
        self->refreshNativeDesktopState(client);
        if (self->services_.generationTaskStreamCoordinator) self->services_.generationTaskStreamCoordinator->start();
        // Comes last, after the refresh has been asked for and the task stream started.
        self->nativeBehaviorLoop_->restart();
    };
    // The lambda captures nothing, so the coroutine does not depend on it after this method
    // returns; its arguments live in the coroutine's own frame.
    async::spawn(*context.window.mainExecutor, workflows(weakSelf, workflowsAPIClient, releasesDirectory));
}

}  // namespace plovtern
