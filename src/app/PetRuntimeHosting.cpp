// One runtime slot per active pet: its window wired to the application's handlers, its runtime bound to the
// behavior core library, its action versions prewarmed.
#include "app/PetRuntimeHosting.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopActivityLevel.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/DesktopLocalEffectiveRuntimeStateProvider.hpp"
#include "runtimehost/LocalRuntimeCapabilityReportProvider.hpp"
#include "runtimehost/RuntimeActionCoordinator.hpp"

namespace plovtern {

namespace {

// Policy seconds as whole nanoseconds, rounded half away from zero; saturated, never wrapped.
std::uint64_t nanosecondsOf(double seconds) {
    // A negative or NaN input becomes 0, because std::max keeps its first argument unless the
    // second compares greater. 1.5 seconds gives 1500000000.
    const double nanoseconds = std::round(std::max(0.0, seconds) * 1e9);
    // The bound is 2^64, the first double too large for the result type; converting it or anything
    // above would be undefined. The negated comparison sends infinity to the maximum as well.
    if (!(nanoseconds < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(nanoseconds);
}

std::uint64_t ambientIntervalNanoseconds(DesktopActivityLevel level, const DesktopPolicyProvider& policyProvider) {
    return nanosecondsOf(ambientEvaluationInterval(level, policyProvider));
}

double idleSeconds(const Desktop& desktop) {
    const double idle = desktop.mouse ? desktop.mouse->secondsSinceLastInput() : 0;
    // A negative, NaN or infinite reading counts as 0, as does a desktop without a mouse, so the
    // signal is always a finite number of seconds.
    return std::isfinite(idle) && idle >= 0 ? idle : 0;
}

// The error is taken by value, so the coroutine's frame keeps the exception alive however late it
// runs. The co_return is what makes this body a coroutine at all.
async::Task<void> logRuntimeError(std::exception_ptr error) {
    log("Plovtern runtime scheduler failed: " + failureDescription(error));
    co_return;
}

}  // namespace

// Coroutines behind the callbacks set up below. They are static functions with parameters taken by
// value, because a frame keeps copies of its parameters, while the captures of a lambda coroutine
// would go with the lambda. Hosting and slot come in weakly, so a task that waits to start keeps
// neither alive.
struct PetRuntimeHosting::Tasks {
    static async::Task<JSONValue::Object> hostSignals(
        std::weak_ptr<PetRuntimeHosting> weakHosting, std::weak_ptr<PetRuntimeSlot> weakSlot,
        std::shared_ptr<async::Executor> main, Desktop desktop,
        std::shared_ptr<QuartzWindowInfoSnapshotProvider> windowInfoSnapshots) {
        // The window list is read off the main thread, before the hop to it.
        std::optional<std::vector<WindowInfo>> windowInfos;
        // Without a provider, or when the snapshot comes back empty, windowInfos stays unset. That
        // means "not known" rather than "no windows": the fall check is skipped and no foreground
        // window is reported.
        if (windowInfoSnapshots) {
            auto read = windowInfoSnapshots->snapshot();
            auto snapshot = co_await std::move(read);
            if (snapshot) windowInfos = std::move(snapshot->windowInfos);
        }
        // The weak pointers are locked only after this hop, so the wait for the window list holds
        // no strong reference and the slot is touched on the main executor alone.
        co_await async::switchTo(*main);
        const auto hosting = weakHosting.lock();
        // The policy lives as long as the application does.
        const auto policyProvider = hosting ? hosting->policyProvider_.lock() : nullptr;
        const auto slot = weakSlot.lock();
        // The list just read is the application's news of other windows: a pet whose window top went falls now.
        if (slot && windowInfos) slot->controller().fallIfWindowTopSurfaceWent(*windowInfos);
        // A policy provider is found only through a live hosting, so testing it covers the hosting
        // too.
        if (policyProvider && slot) co_return hosting->nativeRuntimeSignals(*slot, windowInfos);
        // With the hosting, the policy or the slot gone, the scheduler still gets an answer:
        // balanced activity, the real idle time from the copied desktop, and no fullscreen. The
        // foreground window signal is left out here.
        co_return JSONValue::Object{
            {"behavior.activityLevel", JSONValue("balanced")},
            {"user.idleDuration", JSONValue(idleSeconds(desktop))},
            {DesktopPolicy::fallback().desktopPresentation.fullscreenBehavior.runtimeSignalKey, JSONValue(false)},
        };
    }

    static async::Task<bool> playInstalled(std::weak_ptr<PetRuntimeHosting> weakHosting,
                                           std::weak_ptr<PetRuntimeSlot> weakSlot, ActionVersionInstallResult result) {
        const auto slot = weakSlot.lock();
        // Asked when the install has finished, not when it was requested, so a slot that began
        // suppressing public playback in between does not play. False tells the caller that
        // nothing was played.
        if (!slot || slot->suppressesPublicRuntimePlayback()) co_return false;
        const auto hosting = weakHosting.lock();
        // The preview is dropped before the attempt, so it goes even if playing then fails; the
        // runtime change below is reported only once playback was accepted. A missing hosting
        // skips both notices but does not stop the slot from playing.
        if (hosting) hosting->callbacks_.invalidatePreview(result.petId);
        if (!slot->controller().playInstalledActionVersion(result, false, true)) co_return false;
        if (hosting) hosting->callbacks_.runtimeChanged();
        co_return true;
    }

    static async::Task<void> reportRuntimeChanged(std::weak_ptr<PetRuntimeHosting> weakHosting) {
        if (const auto hosting = weakHosting.lock()) hosting->callbacks_.runtimeChanged();
        co_return;
    }

    static async::Task<void> finishPlayback(std::weak_ptr<PetRuntimeHosting> weakHosting, std::string petId,
                                            std::string actionId) {
        // The hosting is locked anew for each step, since it may go away during the await. The
        // handler comes second, so it runs after the slot has finished its playback and the
        // runtime change has been reported.
        if (const auto hosting = weakHosting.lock()) co_await hosting->finishRuntimePlayback(petId, actionId);
        if (const auto hosting = weakHosting.lock()) hosting->handlers_.playbackFinished(petId, actionId);
    }
};

std::shared_ptr<PetRuntimeHosting> PetRuntimeHosting::make(Services services, std::weak_ptr<const ActivePetSlots> slots,
                                                           std::weak_ptr<const DesktopPolicyProvider> policyProvider,
                                                           PetWindowHandlers handlers, Callbacks callbacks) {
    // Owned by a shared_ptr from the start: weak_from_this gives an empty pointer and
    // shared_from_this throws on an object that no shared_ptr owns, and the callbacks below rely
    // on both.
    return std::shared_ptr<PetRuntimeHosting>(new PetRuntimeHosting(
        std::move(services), std::move(slots), std::move(policyProvider), std::move(handlers), std::move(callbacks)));
}

PetRuntimeHosting::PetRuntimeHosting(Services services, std::weak_ptr<const ActivePetSlots> slots,
                                     std::weak_ptr<const DesktopPolicyProvider> policyProvider,
                                     PetWindowHandlers handlers, Callbacks callbacks)
    : services_(std::move(services)),
      slots_(std::move(slots)),
      policyProvider_(std::move(policyProvider)),
      handlers_(std::move(handlers)),
      callbacks_(std::move(callbacks)) {}

// Makes a slot, gives it the policy and then connects its window's events. It does not add the
// slot to the active ones, and it returns null when the policy is gone, so the caller has to
// handle both.
std::shared_ptr<PetRuntimeSlot> PetRuntimeHosting::makeSlot(const std::string& petId) {
    const auto policyProvider = policyProvider_.lock();
    if (!policyProvider) return nullptr;  // the application is gone
    // A copy for this slot alone, so that the frame provider set next does not end up in the
    // shared services.
    PetRuntimeSlotServices services = services_.slot;
    // Called while the slot is made, before it joins the others.
    services.window.otherPetWindowFrames = [weakSlots = slots_] {
        std::vector<Rect> frames;
        if (const auto slots = weakSlots.lock()) {
            // No id is compared with petId, so a call made after this slot has joined the others
            // would list its own frame too.
            for (const auto& [id, other] : slots->byPetId()) frames.push_back(other->controller().window().frame());
        }
        return frames;
    };
    PetWindowController::RandomSampleProvider samples;
    if (services_.randomSample) samples = services_.randomSample;
    auto slot =
        PetRuntimeSlot::make(petId, services_.defaults, std::move(samples), *policyProvider, std::move(services));
    slot->toyWandInteractionController().setPolicyProvider(*policyProvider);
    auto& controller = slot->controller();
    controller.applyDesktopPolicy(*policyProvider);

    const auto& handlers = handlers_;
    auto& stage = controller.stageView();
    // The window's handlers are captured as copies along with the pet's id, so these events do not
    // need the hosting to be alive. The playback-finished callback further down is the exception.
    stage.onPrimaryClick = [handler = handlers.primaryClick, petId] { handler(petId); };
    stage.onPrimaryDoubleClick = [handler = handlers.primaryDoubleClick, petId] { handler(petId); };
    controller.onUserDragBegan = [handler = handlers.userDragBegan, petId] { return handler(petId); };
    controller.onUserDragEnded = [handler = handlers.userDragEnded, petId] { return handler(petId); };
    controller.onUserDropRecovery = [handler = handlers.userDropRecovery, petId] { return handler(petId); };
    controller.onCloseRequested = [handler = handlers.closeRequested, petId] { handler(petId); };
    controller.onEdgePeekSessionEnded = handlers.edgePeekSessionEnded;
    // The window calls this synchronously, while finishing involves awaiting, so the work is
    // spawned on the main executor. Once the hosting is gone the callback does nothing.
    controller.onRuntimePlaybackFinished = [weak = weak_from_this(), petId,
                                            main = services_.slot.window.mainExecutor](const std::string& actionId) {
        if (!weak.lock()) return;
        async::spawn(*main, Tasks::finishPlayback(weak, petId, actionId));
    };
    // Unlike the finished callback, this one is a question whose answer the window needs at once,
    // so it goes straight to the handler.
    controller.shouldRestoreReturnLoopAfterPlaybackFinished = [handler = handlers.shouldRestoreReturnLoop,
                                                               petId](const std::string& actionId) {
        return handler(petId, actionId);
    };
    stage.contextMenuProvider = [handler = handlers.contextMenu, petId] { return handler(petId); };
    return slot;
}

// Builds the coordinator that decides and installs actions for one slot, then hands it to the
// slot's scheduler. It returns without starting one when a director has the pet exclusively, the
// decision provider cannot be made or the policy is gone.
void PetRuntimeHosting::startRuntimeScheduler(const std::shared_ptr<PetRuntimeSlot>& slot, std::int64_t activePetIndex,
                                              const std::shared_ptr<RuntimeHostAPIClient>& schedulerAPIClient,
                                              const std::shared_ptr<ActionVersionInstallCoordinator>& installer) {
    // In this mode the public runtime must not run beside the director, so one that is already
    // running is stopped instead.
    if (slot->directorRuntimeMode() == DirectorRuntimeMode::directorExclusive) {
        (void)slot->stopPublicRuntime();
        return;
    }
    // Made on first use and then shared by the coordinators of all slots. After a failure it stays
    // unset, so the next call tries again.
    if (!decisionProvider_) {
        try {
            decisionProvider_ = services_.makeDecisionProvider();
        } catch (const std::exception&) {
            log("Plovtern runtime-core unavailable; runtime scheduler disabled: " +
                failureDescription(std::current_exception()));
            return;
        }
    }
    const auto policyProvider = policyProvider_.lock();
    if (!policyProvider) return;  // the application is gone
    const auto& desktopPolicyProvider = *policyProvider;
    const auto& cache = installer->installer().cache();
    RuntimeActionCoordinator::Services services;
    services.petId = slot->petId();
    services.stateProvider =
        std::make_shared<DesktopLocalEffectiveRuntimeStateProvider>(schedulerAPIClient, services_.localDeviceState);
    services.decisionProvider = decisionProvider_;
    services.reportProvider = schedulerAPIClient;
    services.installer = installer;
    services.installManifestCache = installer;
    services.capabilityReportProvider = std::make_shared<LocalRuntimeCapabilityReportProvider>(
        std::make_shared<LocalActionVersionCache>(cache),
        InstalledPetRuntimeIndexBuilder{cache.paths, cache.policyProvider}, desktopPolicyProvider);
    // The store comes from the slot, not from this call, so a coordinator built later for the same
    // slot is given the slot's store again.
    services.memoryStore = slot->runtimeMemoryStore();
    services.policyProvider = desktopPolicyProvider;
    if (services_.randomSample) services.randomSampleProvider = services_.randomSample;
    const auto& window = services_.slot.window;
    // The slot is held weakly: the slot holds the scheduler, which holds this coordinator.
    services.runtimeSignalProvider = [weak = weak_from_this(), weakSlot = std::weak_ptr<PetRuntimeSlot>(slot),
                                      main = window.mainExecutor, desktop = window.desktop,
                                      windowInfoSnapshots = window.windowInfoSnapshots] {
        return Tasks::hostSignals(weak, weakSlot, main, desktop, windowInfoSnapshots);
    };
    const auto coordinator = std::make_shared<RuntimeActionCoordinator>(std::move(services));

    const std::weak_ptr<PetRuntimeHosting> weak = weak_from_this();
    const std::weak_ptr<PetRuntimeSlot> weakSlot = slot;
    RuntimeHostCallbacks callbacks;
    callbacks.onActionVersionInstalled = [weak, weakSlot](ActionVersionInstallResult result) {
        return Tasks::playInstalled(weak, weakSlot, std::move(result));
    };
    callbacks.onRuntimeChanged = [weak] { return Tasks::reportRuntimeChanged(weak); };
    callbacks.onError = [](std::exception_ptr error) { return logRuntimeError(std::move(error)); };
    // The interval reflects the activity level at this moment; applySchedulerMode passes later
    // changes on to running schedulers. The stagger depends on the pet's position among the active
    // ones.
    slot->startRuntimeScheduler(
        coordinator, ambientIntervalNanoseconds(callbacks_.behaviorSettings().activityLevel, desktopPolicyProvider),
        desktopPolicyProvider.nativeRuntimeStartupStaggerNanoseconds(activePetIndex), std::move(callbacks));
}

// Can be called repeatedly: a slot that already has a scheduler or an interaction runner is left
// alone. It also waits for an installed index, an API client and an installer, and simply returns
// while one of them is lacking.
void PetRuntimeHosting::startPublicRuntimeIfNeeded(const std::shared_ptr<PetRuntimeSlot>& slot) {
    if (slot->runtimeScheduler() || slot->runtimeUserInteractionRunner()) return;
    const auto apiClient = callbacks_.apiClient();
    if (!slot->installedRuntimeIndex() || !apiClient) return;
    // The control panel is not asked for: until it exists on this platform a pet must still get its own
    // runtime back when a pack lets it go.
    const auto installer = callbacks_.actionVersionInstaller();
    if (!installer) return;
    const auto slots = slots_.lock();
    // If the slots are gone, the pet is staggered as if it were first, at index 0.
    startRuntimeScheduler(slot, slots ? slots->activeIndex(slot->petId()) : 0, apiClient, installer);
}

// Expects the main executor, which hostSignals switches to before calling. An unset window list
// yields false for the foreground window.
JSONValue::Object PetRuntimeHosting::nativeRuntimeSignals(
    const PetRuntimeSlot& slot, const std::optional<std::vector<WindowInfo>>& windowInfos) const {
    const auto policyProvider = policyProvider_.lock();
    const auto& session = slot.controller().edgePeekSession();
    // A window top the pet could walk along now, found as a window-top walk finds its lane.
    const bool foregroundWindow = windowInfos && slot.controller().hasWindowTopLocomotionLane(*windowInfos);
    // The policy supplies the name of the fullscreen signal, so the fallback policy is needed to
    // have a key even when the provider is gone.
    const auto& policy = policyProvider ? policyProvider->policy : DesktopPolicy::fallback();
    return JSONValue::Object{
        {"behavior.activityLevel", JSONValue(std::string(toString(callbacks_.behaviorSettings().activityLevel)))},
        {"user.idleDuration", JSONValue(idleSeconds(services_.slot.window.desktop))},
        {policy.desktopPresentation.fullscreenBehavior.runtimeSignalKey,
         JSONValue(session && session->mode == EdgePeekMode::fullscreen)},
        {RuntimeActionCoordinator::foregroundWindowAvailableSignal, JSONValue(foregroundWindow)},
    };
}

void PetRuntimeHosting::startPrewarm(const std::string& petId,
                                     const std::shared_ptr<RuntimeHostAPIClient>& prewarmAPIClient,
                                     const std::shared_ptr<ActionVersionInstallCoordinator>& installer,
                                     bool playInitialAction) {
    const auto slots = slots_.lock();
    const auto prewarmedSlot = slots ? slots->find(petId) : nullptr;
    // A pet without a slot has nothing to prewarm, so the whole desktop state is refreshed instead
    // and playInitialAction is not used.
    if (!prewarmedSlot) {
        callbacks_.refreshDesktopState(prewarmAPIClient);
        return;
    }
    const std::weak_ptr<PetRuntimeSlot> weakSlot = prewarmedSlot;
    // The completion holds copies of the callbacks and a weak slot, so it works without the
    // hosting and drops the index if the slot has gone meanwhile.
    prewarmedSlot->startRuntimePrewarm(
        prewarmAPIClient, installer,
        [callbacks = callbacks_, weakSlot, playInitialAction](InstalledPetRuntimeIndex index) {
            const auto slot = weakSlot.lock();
            if (!slot) return;
            callbacks.invalidatePreview(slot->petId());
            // Files to play from: a window kept out for want of them shows.
            auto& controller = slot->controller();
            // Only this reason is lifted, and before the index is loaded, since loading may start
            // the initial action. The event comes last, so whoever reacts to it finds the index
            // already loaded.
            if (controller.isPetWindowHidden(WindowHiddenReason::filesMissing)) {
                controller.setPetWindowHidden(false, WindowHiddenReason::filesMissing);
            }
            slot->loadInstalledRuntimeIndex(std::move(index), playInitialAction);
            callbacks.controlPanelEvent("petLibrary.changed", "pet_runtime_prewarm");
        });
}

// The strings are taken by value because they must outlive the await below.
async::Task<void> PetRuntimeHosting::finishRuntimePlayback(std::string petId, std::string actionId) {
    // Held until the playback is finished, the pets' slots with it.
    const auto self = shared_from_this();
    const auto slots = slots_.lock();
    if (const auto slot = slots ? slots->find(petId) : nullptr) {
        co_await slot->finishRuntimePlayback(actionId);
    }
    // Reported even when the pet no longer has a slot, and after the slot has finished if it has
    // one.
    callbacks_.runtimeChanged();
}

// Moves the running schedulers to the interval of the given settings' activity level. Slots
// without a scheduler are skipped, as they read the level when one is started.
void PetRuntimeHosting::applySchedulerMode(const PetNativeBehaviorSettings& settings) {
    const auto policyProvider = policyProvider_.lock();
    const auto slots = slots_.lock();
    if (!policyProvider || !slots) return;
    // At least 1 nanosecond: a policy interval of 0 or less converts to 0 and is raised to 1, so
    // no scheduler is handed an interval of zero.
    const auto interval =
        std::max<std::uint64_t>(ambientIntervalNanoseconds(settings.activityLevel, *policyProvider), 1);
    // Collected as shared pointers up front, because the updates suspend between schedulers and
    // the map of slots could change in the meantime.
    std::vector<std::shared_ptr<RuntimeAmbientTickScheduler>> schedulers;
    for (const auto& [petId, slot] : slots->byPetId()) {
        if (const auto& scheduler = slot->runtimeScheduler()) schedulers.push_back(scheduler);
    }
    if (schedulers.empty()) return;
    // Captures nothing on purpose: the closure is gone when this method returns, while the
    // parameters live on in the coroutine's frame.
    auto update = [](std::vector<std::shared_ptr<RuntimeAmbientTickScheduler>> all,
                     std::uint64_t nanoseconds) -> async::Task<void> {
        for (const auto& scheduler : all) {
            // The new interval is set before the start, one scheduler after another, so each is
            // started with the interval already in place.
            co_await scheduler->updateIntervalNanoseconds(nanoseconds);
            co_await scheduler->start(false);
        }
    };
    async::spawn(*services_.slot.window.mainExecutor, update(std::move(schedulers), interval));
}

}  // namespace plovtern
