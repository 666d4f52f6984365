// One runtime slot per active pet: its window wired to the delegate's handlers, its runtime bound to the
// behavior core library, its action versions prewarmed.
#include <cmath>
#include <limits>
#include <utility>

#include "app/MacAppDelegate.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/DesktopLocalEffectiveRuntimeStateProvider.hpp"
#include "runtimehost/LocalRuntimeCapabilityReportProvider.hpp"
#include "runtimehost/RuntimeActionCoordinator.hpp"
#include "runtimehost/RuntimeCoreBinding.hpp"

namespace plovtern {

namespace {

// Policy seconds as whole nanoseconds, rounded half away from zero; saturated, never wrapped.
std::uint64_t nanosecondsOf(double seconds) {
    const double nanoseconds = std::round(std::max(0.0, seconds) * 1e9);
    if (!(nanoseconds < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(nanoseconds);
}

std::uint64_t ambientIntervalNanoseconds(DesktopActivityLevel level, const DesktopPolicyProvider& policyProvider) {
    return nanosecondsOf(ambientEvaluationInterval(level, policyProvider));
}

double idleSeconds(const Desktop& desktop) {
    const double idle = desktop.mouse ? desktop.mouse->secondsSinceLastInput() : 0;
    return std::isfinite(idle) && idle >= 0 ? idle : 0;
}

async::Task<void> logRuntimeError(std::exception_ptr error) {
    log("Plovtern runtime scheduler failed: " + failureDescription(error));
    co_return;
}

std::shared_ptr<RuntimeDecisionProviding> makeRuntimeDecisionProvider(const MacAppDelegateContext& delegateContext) {
    const auto url = RuntimeCoreLibraryResolver::resolve(delegateContext.environment, delegateContext.mainBundle);
    if (!url) throw DesktopBridgeFailure("runtime_core_unavailable", "Runtime core dynamic library was not found");
    return std::make_shared<RuntimeCoreDecisionProvider>(RuntimeCoreDynamicLibrary::load(*url),
                                                         delegateContext.background);
}

}  // namespace

struct MacAppDelegate::RuntimeSlotTasks {
    static async::Task<JSONValue::Object> hostSignals(
        std::weak_ptr<MacAppDelegate> weakDelegate, std::weak_ptr<PetRuntimeSlot> weakSlot,
        std::shared_ptr<async::Executor> main, Desktop desktop,
        std::shared_ptr<QuartzWindowInfoSnapshotProvider> windowInfoSnapshots) {
        // The window list is read off the main thread, before the hop to it.
        std::optional<std::vector<WindowInfo>> windowInfos;
        if (windowInfoSnapshots) {
            auto read = windowInfoSnapshots->snapshot();
            auto snapshot = co_await std::move(read);
            if (snapshot) windowInfos = std::move(snapshot->windowInfos);
        }
        co_await async::switchTo(*main);
        const auto delegate = weakDelegate.lock();
        const auto slot = weakSlot.lock();
        // The list just read is the application's news of other windows: a pet whose window top went falls now.
        if (slot && windowInfos) slot->controller().fallIfWindowTopSurfaceWent(*windowInfos);
        if (delegate && slot) co_return delegate->nativeRuntimeSignals(*slot, windowInfos);
        co_return JSONValue::Object{
            {"behavior.activityLevel", JSONValue("balanced")},
            {"user.idleDuration", JSONValue(idleSeconds(desktop))},
            {DesktopPolicy::fallback().desktopPresentation.fullscreenBehavior.runtimeSignalKey, JSONValue(false)},
        };
    }

    static async::Task<bool> playInstalled(std::weak_ptr<MacAppDelegate> weakDelegate,
                                           std::weak_ptr<PetRuntimeSlot> weakSlot, ActionVersionInstallResult result) {
        const auto slot = weakSlot.lock();
        if (!slot || slot->suppressesPublicRuntimePlayback()) co_return false;
        const auto delegate = weakDelegate.lock();
        if (delegate && delegate->previewInjector) delegate->previewInjector->invalidate(result.petId);
        if (!slot->controller().playInstalledActionVersion(result, false, true)) co_return false;
        if (delegate) delegate->emitRuntimeChanged();
        co_return true;
    }

    static async::Task<void> reportRuntimeChanged(std::weak_ptr<MacAppDelegate> weakDelegate) {
        if (const auto delegate = weakDelegate.lock()) delegate->emitRuntimeChanged();
        co_return;
    }
};

void MacAppDelegate::emitRuntimeChanged() { emitControlPanelEvent("runtime.changed", "runtime_ambient_tick"); }

std::shared_ptr<PetRuntimeSlot> MacAppDelegate::makePetRuntimeSlot(const std::string& petId) {
    PetRuntimeSlotServices services;
    services.window = context.window;
    // Called while the slot is made, before it joins the others.
    services.window.otherPetWindowFrames = [weak = weak_from_this()] {
        std::vector<Rect> frames;
        if (const auto self = weak.lock()) {
            for (const auto& [id, other] : self->petSlots.byPetId())
                frames.push_back(other->controller().window().frame());
        }
        return frames;
    };
    services.background = context.background;
    services.applicationSupportDirectory = context.applicationSupportDirectory;
    services.persistenceScope = DesktopPersistenceScopes::current(context.mainBundle, context.environment);
    PetWindowController::RandomSampleProvider samples;
    if (context.randomSample) samples = context.randomSample;
    auto slot = PetRuntimeSlot::make(petId, context.standardUserDefaults, std::move(samples), desktopPolicyProvider,
                                     std::move(services));
    slot->toyWandInteractionController().setPolicyProvider(desktopPolicyProvider);
    auto& controller = slot->controller();
    controller.applyDesktopPolicy(desktopPolicyProvider);

    const std::weak_ptr<MacAppDelegate> weak = weak_from_this();
    auto& stage = controller.stageView();
    stage.onPrimaryClick = [weak, petId] {
        if (const auto self = weak.lock()) self->petInteraction_->handlePetPrimaryClick(petId);
    };
    stage.onPrimaryDoubleClick = [weak, petId] {
        if (const auto self = weak.lock()) self->petInteraction_->handlePetPrimaryDoubleClick(petId);
    };
    controller.onUserDragBegan = [weak, petId] {
        const auto self = weak.lock();
        return self ? self->petInteraction_->handlePetUserDragBegan(petId) : false;
    };
    controller.onUserDragEnded = [weak, petId] {
        const auto self = weak.lock();
        return self ? self->petInteraction_->handlePetUserDragEnded(petId) : false;
    };
    controller.onUserDropRecovery = [weak, petId] {
        const auto self = weak.lock();
        return self ? self->petInteraction_->handlePetUserDropRecovery(petId) : false;
    };
    controller.onCloseRequested = [weak, petId] {
        if (const auto self = weak.lock()) self->petInteraction_->handlePetWindowCloseRequest(petId);
    };
    controller.onEdgePeekSessionEnded = [weak](EdgePeekMode mode) {
        if (const auto self = weak.lock()) self->automaticMovement_->handleEdgePeekSessionEnded(mode);
    };
    controller.onRuntimePlaybackFinished = [weak, petId, main = context.window.mainExecutor](const std::string& actionId) {
        if (!weak.lock()) return;
        auto finished = [](std::weak_ptr<MacAppDelegate> weakSelf, std::string pet,
                           std::string action) -> async::Task<void> {
            if (const auto self = weakSelf.lock()) co_await self->finishRuntimePlayback(pet, action);
            if (const auto self = weakSelf.lock()) {
                self->petInteraction_->handleDirectorDropPlaybackFinished(pet, action);
                self->petInteraction_->handleDirectorDragPlaybackFinished(pet, action);
            }
        };
        async::spawn(*main, finished(weak, petId, actionId));
    };
    controller.shouldRestoreReturnLoopAfterPlaybackFinished = [weak, petId](const std::string& actionId) {
        const auto self = weak.lock();
        return self ? self->petInteraction_->shouldRestoreReturnLoopAfterDirectorPlaybackFinished(petId, actionId)
                    : true;
    };
    stage.contextMenuProvider = [weak, petId]() -> std::shared_ptr<const Menu> {
        if (const auto self = weak.lock()) return self->petMenus_->petContextMenu(petId);
        return std::make_shared<Menu>();  // pop-up menus carry no title here
    };
    return slot;
}

void MacAppDelegate::startRuntimeScheduler(const std::shared_ptr<PetRuntimeSlot>& slot, std::int64_t activePetIndex,
                                           const std::shared_ptr<RuntimeHostAPIClient>& schedulerAPIClient,
                                           const std::shared_ptr<ActionVersionInstallCoordinator>& installer) {
    if (slot->directorRuntimeMode == DirectorRuntimeMode::directorExclusive) {
        (void)slot->stopPublicRuntime();
        return;
    }
    if (!runtimeDecisionProvider) {
        try {
            runtimeDecisionProvider = makeRuntimeDecisionProvider(context);
        } catch (const std::exception&) {
            log("Plovtern runtime-core unavailable; runtime scheduler disabled: " +
                failureDescription(std::current_exception()));
            return;
        }
    }
    const auto& cache = installer->installer().cache();
    RuntimeActionCoordinator::Services services;
    services.petId = slot->petId();
    services.stateProvider =
        std::make_shared<DesktopLocalEffectiveRuntimeStateProvider>(schedulerAPIClient, localDeviceStateStore);
    services.decisionProvider = runtimeDecisionProvider;
    services.reportProvider = schedulerAPIClient;
    services.installer = installer;
    services.installManifestCache = installer;
    services.capabilityReportProvider = std::make_shared<LocalRuntimeCapabilityReportProvider>(
        std::make_shared<LocalActionVersionCache>(cache),
        InstalledPetRuntimeIndexBuilder{cache.paths, cache.policyProvider}, desktopPolicyProvider);
    services.memoryStore = slot->runtimeMemoryStore();
    services.policyProvider = desktopPolicyProvider;
    if (context.randomSample) services.randomSampleProvider = context.randomSample;
    // The slot is held weakly: the slot holds the scheduler, which holds this coordinator.
    services.runtimeSignalProvider = [weak = weak_from_this(), weakSlot = std::weak_ptr<PetRuntimeSlot>(slot),
                                      main = context.window.mainExecutor, desktop = context.window.desktop,
                                      windowInfoSnapshots = context.window.windowInfoSnapshots] {
        return RuntimeSlotTasks::hostSignals(weak, weakSlot, main, desktop, windowInfoSnapshots);
    };
    const auto coordinator = std::make_shared<RuntimeActionCoordinator>(std::move(services));

    const std::weak_ptr<MacAppDelegate> weak = weak_from_this();
    const std::weak_ptr<PetRuntimeSlot> weakSlot = slot;
    RuntimeHostCallbacks callbacks;
    callbacks.onActionVersionInstalled = [weak, weakSlot](ActionVersionInstallResult result) {
        return RuntimeSlotTasks::playInstalled(weak, weakSlot, std::move(result));
    };
    callbacks.onRuntimeChanged = [weak] { return RuntimeSlotTasks::reportRuntimeChanged(weak); };
    callbacks.onError = [](std::exception_ptr error) { return logRuntimeError(std::move(error)); };
    slot->startRuntimeScheduler(
        coordinator,
        ambientIntervalNanoseconds(nativeBehaviorSettings_->settings().activityLevel, desktopPolicyProvider),
        desktopPolicyProvider.nativeRuntimeStartupStaggerNanoseconds(activePetIndex), std::move(callbacks));
}

void MacAppDelegate::startPublicRuntimeIfNeeded(const std::shared_ptr<PetRuntimeSlot>& slot) {
    if (slot->runtimeScheduler() || slot->runtimeUserInteractionRunner()) return;
    if (!slot->installedRuntimeIndex() || !apiClient) return;
    // The control panel is not asked for: until it exists on this platform a pet must still get its own
    // runtime back when a pack lets it go.
    if (!actionVersionInstaller) return;
    startRuntimeScheduler(slot, petSlots.activeIndex(slot->petId()), apiClient, actionVersionInstaller);
}

JSONValue::Object MacAppDelegate::nativeRuntimeSignals(const PetRuntimeSlot& slot,
                                                      const std::optional<std::vector<WindowInfo>>& windowInfos) const {
    const auto& session = slot.controller().edgePeekSession();
    // A window top the pet could walk along now, found as a window-top walk finds its lane.
    const bool foregroundWindow = windowInfos && slot.controller().hasWindowTopLocomotionLane(*windowInfos);
    return JSONValue::Object{
        {"behavior.activityLevel", JSONValue(std::string(toString(nativeBehaviorSettings_->settings().activityLevel)))},
        {"user.idleDuration", JSONValue(idleSeconds(context.window.desktop))},
        {desktopPolicyProvider.policy.desktopPresentation.fullscreenBehavior.runtimeSignalKey,
         JSONValue(session && session->mode == EdgePeekMode::fullscreen)},
        {RuntimeActionCoordinator::foregroundWindowAvailableSignal, JSONValue(foregroundWindow)},
    };
}

void MacAppDelegate::startPetRuntimePrewarm(const std::string& petId,
                                            const std::shared_ptr<RuntimeHostAPIClient>& prewarmAPIClient,
                                            const std::shared_ptr<ActionVersionInstallCoordinator>& installer,
                                            bool playInitialAction) {
    const auto prewarmedSlot = petSlots.find(petId);
    if (!prewarmedSlot) {
        refreshNativeDesktopState(prewarmAPIClient);
        return;
    }
    const std::weak_ptr<MacAppDelegate> weak = weak_from_this();
    const std::weak_ptr<PetRuntimeSlot> weakSlot = prewarmedSlot;
    prewarmedSlot->startRuntimePrewarm(prewarmAPIClient, installer,
                                       [weak, weakSlot, playInitialAction](InstalledPetRuntimeIndex index) {
                                           const auto slot = weakSlot.lock();
                                           if (!slot) return;
                                           const auto self = weak.lock();
                                           if (self && self->previewInjector) {
                                               self->previewInjector->invalidate(slot->petId());
                                           }
                                           // Files to play from: a window kept out for want of them shows.
                                           auto& controller = slot->controller();
                                           if (controller.isPetWindowHidden(WindowHiddenReason::filesMissing)) {
                                               controller.setPetWindowHidden(false, WindowHiddenReason::filesMissing);
                                           }
                                           slot->loadInstalledRuntimeIndex(std::move(index), playInitialAction);
                                           if (self) {
                                               self->emitControlPanelEvent("petLibrary.changed", "pet_runtime_prewarm");
                                           }
                                       });
}

async::Task<void> MacAppDelegate::finishRuntimePlayback(std::string petId, std::string actionId) {
    const auto self = shared_from_this();
    if (const auto slot = petSlots.find(petId)) {
        co_await slot->finishRuntimePlayback(actionId);
    }
    emitRuntimeChanged();
}

void MacAppDelegate::applyRuntimeSchedulerMode(const PetNativeBehaviorSettings& settings) {
    const auto interval = std::max<std::uint64_t>(
        ambientIntervalNanoseconds(settings.activityLevel, desktopPolicyProvider), 1);
    std::vector<std::shared_ptr<RuntimeAmbientTickScheduler>> schedulers;
    for (const auto& [petId, slot] : petSlots.byPetId()) {
        if (const auto& scheduler = slot->runtimeScheduler()) schedulers.push_back(scheduler);
    }
    if (schedulers.empty()) return;
    auto update = [](std::vector<std::shared_ptr<RuntimeAmbientTickScheduler>> all,
                     std::uint64_t nanoseconds) -> async::Task<void> {
        for (const auto& scheduler : all) {
            co_await scheduler->updateIntervalNanoseconds(nanoseconds);
            co_await scheduler->start(false);
        }
    };
    async::spawn(*context.window.mainExecutor, update(std::move(schedulers), interval));
}

}  // namespace plovtern
