/*
 * Runs one pet: owns its window controller, its runtime memory and the work that decides what the
 * window plays next. Two sources can drive the playback: the public runtime, made of an ambient
 * scheduler and a user interaction runner sharing one coordinator, and the director, which
 * suppresses the public one while its exclusive mode or one of its sequences is active. A prewarm
 * on the background executor delivers the saved index first and a freshly built one later; the
 * public runtime starts ticking only once an index is there. Slot state is handled on the main
 * executor, and long-running tasks hold the slot weakly, so after a wait they must lock it again
 * and accept that it is gone.
 */
#include "runtimehost/PetRuntimeSlot.hpp"

#include "runtimehost/RuntimeActionCoordinator.hpp"

#include <algorithm>
#include <exception>
#include <random>
#include <utility>

#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "localcache_install/InstalledPetRuntimePrewarmer.hpp"
#include "localcache_install/LocalActionGeometryCacheMigrator.hpp"
#include "platform/Log.hpp"
#include "platform/UUID.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/RuntimeActionCoordinator.hpp"

namespace plovtern {

namespace {

// Passed to the pet's memory store as its persistence throttle. completePublicRuntimeStop flushes
// the store explicitly, so a stop does not depend on this interval.
constexpr double runtimeMemoryPersistenceThrottleSeconds = 60;
constexpr const char* runtimeMemoryFileName = "runtime-memory.v1.json";
// Compared with the remembered "runtime.state" and with the state inside the active playback
// record, so it has to stay equal to the text stored there.
constexpr const char* doNotDisturbState = "do_not_disturb";
// Where the engine itself goes when a state ends without a new action.
constexpr const char* defaultStableState = "idle";

// The slot keeps delays in whole nanoseconds while the executor's clock and sleepFor work in
// seconds: 1,500,000,000 becomes 1.5.
double seconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

// ---- The application's callbacks, run on the main executor whoever calls them ----

async::Task<bool> playOnMain(std::shared_ptr<async::Executor> main,
                             std::function<async::Task<bool>(ActionVersionInstallResult)> callback,
                             ActionVersionInstallResult result) {
    // The parameters are taken by value so that they live in the coroutine's frame: the caller's
    // lambda and its captures may be gone by the time the main executor gets here.
    co_await async::switchTo(*main);
    // An unset callback counts as "not played", so the runtime gets an answer instead of a call
    // through an empty function.
    if (!callback) co_return false;
    co_return co_await callback(std::move(result));
}

async::Task<void> runtimeChangedOnMain(std::shared_ptr<async::Executor> main,
                                       std::function<async::Task<void>()> callback) {
    co_await async::switchTo(*main);
    if (callback) co_await callback();
}

async::Task<void> errorOnMain(std::shared_ptr<async::Executor> main,
                              std::function<async::Task<void>(std::exception_ptr)> callback,
                              std::exception_ptr error) {
    co_await async::switchTo(*main);
    if (callback) co_await callback(std::move(error));
}

// Wraps the three callbacks once, so the scheduler and the interaction runner, which are given the
// background executor, can await them without knowing about the main one. The wrappers are always
// set, even when the application's callback is not; the check for an empty callback therefore sits
// in the coroutines above.
RuntimeHostCallbacks onMainExecutor(const std::shared_ptr<async::Executor>& main, RuntimeHostCallbacks callbacks) {
    RuntimeHostCallbacks wrapped;
    wrapped.onActionVersionInstalled = [main, callback = std::move(callbacks.onActionVersionInstalled)](
                                           ActionVersionInstallResult result) {
        return playOnMain(main, callback, std::move(result));
    };
    wrapped.onRuntimeChanged = [main, callback = std::move(callbacks.onRuntimeChanged)] {
        return runtimeChangedOnMain(main, callback);
    };
    wrapped.onError = [main, callback = std::move(callbacks.onError)](std::exception_ptr error) {
        return errorOnMain(main, callback, std::move(error));
    };
    return wrapped;
}

// ---- Runtime memory ----

// A pet left in do_not_disturb would stay there: the engine keeps deciding do-not-disturb for as long as the
// remembered state says so, and its uninterruptible rest playback would block everything else.
async::Task<void> leaveDoNotDisturbState(std::shared_ptr<RuntimeMemoryStore> store) {
    // In the events' turn, so a decision still in flight cannot put the old state back afterwards.
    co_await RuntimeActionCoordinator::updateMemory(store, [](const JSONObject& memory) {
        // An empty object means no change. It is returned when the state is missing, is not a
        // string or is anything but do-not-disturb, so a pet that has already moved on keeps its
        // newer state.
        JSONObject writes;
        const auto state = memory.find("runtime.state");
        if (state == memory.end() || !state->second.string() || *state->second.string() != doNotDisturbState) {
            return writes;
        }
        // Written together as one transition: idle becomes the state, do-not-disturb the previous
        // one, and the current action is null because the rest action no longer applies.
        writes = {{"runtime.state", JSONValue(defaultStableState)},
                  {"runtime.previousState", JSONValue(doNotDisturbState)},
                  {"runtime.currentActionId", JSONValue()}};
        // The playback record is cleared only if it belongs to do-not-disturb itself. A record
        // with another state, or with none, describes a different playback and is left in place.
        if (const auto playback = memory.find("runtime.activePlayback"); playback != memory.end()) {
            if (const auto* record = playback->second.object()) {
                const auto recordState = record->find("state");
                if (recordState != record->end() && recordState->second.string() &&
                    *recordState->second.string() == doNotDisturbState) {
                    writes["runtime.activePlayback"] = JSONValue();
                }
            }
        }
        return writes;
    });
}

// Takes its own references, so the slot may already hold a new scheduler and runner, or be gone,
// while the old ones wind down. The order matters: ticks stop first, then running interactions are
// cancelled, and the flush comes last so that it covers what those two steps still wrote to
// memory.
async::Task<void> completePublicRuntimeStop(std::shared_ptr<RuntimeAmbientTickScheduler> scheduler,
                                            std::shared_ptr<RuntimeUserInteractionRunner> runner,
                                            std::shared_ptr<RuntimeMemoryStore> store) {
    if (scheduler) co_await scheduler->stop();
    if (runner) co_await runner->cancelActiveUserInteractions();
    if (store) co_await store->flush();
}

// ---- Prewarm ----

// Every cache object of the prewarm uses the built-in policy; only the install coordinator's cache root is taken.
ActionVersionCachePaths prewarmCachePaths(const ActionVersionInstallCoordinator& installer) {
    return ActionVersionCachePaths{installer.installer().cache().paths.rootDirectory, DesktopPolicyProvider::fallback()};
}

// Used both for reading the saved package at the start of a prewarm and for writing it at the end,
// so the two agree on location and policy. A change made for only one side would leave the next
// start unable to find what this one saved.
InstalledPetRuntimePackageStore prewarmPackageStore(const ActionVersionInstallCoordinator& installer) {
    InstalledPetRuntimePackageStore store;
    store.paths = prewarmCachePaths(installer);
    store.policyProvider = DesktopPolicyProvider::fallback();
    return store;
}

}  // namespace

// Kept behind a shared pointer so that a coroutine such as prepareDirectorInteractionActions can
// hold the fields across a wait. The scheduler and the runner are set and cleared as a pair by
// startRuntimeScheduler and stopPublicRuntime.
struct PetRuntimeSlot::State {
    std::string petId;
    PetRuntimeSlotServices services;
    std::shared_ptr<PetWindowController> controller;
    std::shared_ptr<RuntimeMemoryStore> runtimeMemoryStore;
    PetToyWandInteractionController toyWandInteractionController;
    std::shared_ptr<RuntimeAmbientTickScheduler> runtimeScheduler;
    std::shared_ptr<RuntimeUserInteractionRunner> runtimeUserInteractionRunner;
    async::TaskSlot<> runtimeStartupTask;
    async::TaskSlot<> runtimePrewarmTask;
    // Identifies the newest prewarm and is empty when none is running. Results are accepted by
    // comparing this id, because cancelling a task does not stop it at once.
    std::optional<UUID> runtimePrewarmTaskId;
    std::optional<InstalledPetRuntimeIndex> installedRuntimeIndex;
    std::shared_ptr<DirectorPackRuntimeState> directorRuntimeState = std::make_shared<DirectorPackRuntimeState>();
    std::shared_ptr<DirectorPackLocalRuntimeRunner> directorRuntimeRunner;
    // Actions the window has loaded for the director's interaction overrides. Whatever is listed
    // here still has to be released through the controller, which setDirectorInstalledRuntime does
    // when the runtime changes.
    std::vector<ActionVersionInstallResult> preparedDirectorInteractionActions;
    std::shared_ptr<const DirectorPackInstalledRuntime> directorInstalledRuntime;
    // Empty when no director runtime is installed. Only directorExclusive shuts the public runtime
    // out for good; in the other cases the sequence flag below decides from moment to moment.
    std::optional<DirectorRuntimeMode> directorRuntimeMode;
    bool isDirectorRuntimeSequenceActive = false;

    double lastPointerCloseAttemptAt = 0;
    double lastAutomaticLocomotionAt = 0;
    std::optional<double> lastAppliedDisplayScale, lastAppliedDisplayOpacity;
    bool showsDisplaySettingsPreview = false;

    // The start-up task stopped the scheduler for want of an index; the index's arrival starts it.
    bool isSchedulerWaitingForIndex = false;
    // When the current public runtime was started and its start-up delay, on the main executor's clock.
    double runtimeStartedAt = 0;
    std::uint64_t startupDelayNanoseconds = 0;

    State(std::string petId, PetRuntimeSlotServices services, double now)
        : petId(std::move(petId)), services(std::move(services)), toyWandInteractionController(now) {}

    async::Executor& main() const { return *services.window.mainExecutor; }
};

PetRuntimeSlot::PetRuntimeSlot(std::string petId, PetRuntimeSlotServices services) {
    // Read into a local first, because the services, and with them the executor pointer, are moved
    // away in the next statement.
    const double now = services.window.mainExecutor->now();
    state_ = std::make_shared<State>(std::move(petId), std::move(services), now);
}

std::shared_ptr<PetRuntimeSlot> PetRuntimeSlot::make(std::string petId, std::shared_ptr<UserDefaults> defaults,
                                                     PetWindowController::RandomSampleProvider randomSampleProvider,
                                                     DesktopPolicyProvider desktopPolicyProvider,
                                                     PetRuntimeSlotServices services) {
    // The default gives uniform samples from 0 up to but not including 1. The generator sits
    // behind a shared pointer so that copies of the function continue one sequence rather than
    // each repeating the same numbers.
    if (!randomSampleProvider) {
        randomSampleProvider = [engine = std::make_shared<std::mt19937_64>(std::random_device{}())] {
            return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
        };
    }
    // Worked out before the services are moved into the slot, since it reads the support directory
    // and the persistence scope from them.
    const auto memoryFile = runtimeMemoryFileURL(petId, desktopPolicyProvider, services.applicationSupportDirectory,
                                                 services.persistenceScope);
    std::shared_ptr<PetRuntimeSlot> slot(new PetRuntimeSlot(petId, std::move(services)));
    auto& state = *slot->state_;
    state.runtimeMemoryStore = std::make_shared<RuntimeMemoryStore>(
        memoryFile, runtimeMemoryPersistenceThrottleSeconds, state.services.background);
    state.controller = PetWindowController::make(petId, std::move(defaults), std::move(randomSampleProvider),
                                                 desktopPolicyProvider, state.services.window);
    state.toyWandInteractionController.setPolicyProvider(desktopPolicyProvider);
    state.controller->applyDesktopPolicy(desktopPolicyProvider);
    // While a director sequence plays, the director decides what comes after a playback, not the loop.
    state.controller->shouldRestoreReturnLoopAfterPlaybackFinished =
        [weak = std::weak_ptr<PetRuntimeSlot>(slot)](const std::string&) {
            // The slot owns the controller, so a strong pointer in this hook would make a cycle
            // and neither would be freed. If the slot is gone the answer is true, the ordinary
            // return to the loop.
            const auto owner = weak.lock();
            return !owner || !owner->isDirectorRuntimeSequenceActive();
        };
    return slot;
}

// The start-up and prewarm tasks hold the slot only weakly, so it can be destroyed while they are
// still waiting. Cancelling here keeps them from carrying on for a pet that no longer exists.
PetRuntimeSlot::~PetRuntimeSlot() {
    state_->runtimeStartupTask.cancel();
    state_->runtimePrewarmTask.cancel();
}

const std::string& PetRuntimeSlot::petId() const { return state_->petId; }
PetWindowController& PetRuntimeSlot::controller() const { return *state_->controller; }
const std::shared_ptr<PetWindowController>& PetRuntimeSlot::controllerHandle() const { return state_->controller; }
const std::shared_ptr<RuntimeMemoryStore>& PetRuntimeSlot::runtimeMemoryStore() const {
    return state_->runtimeMemoryStore;
}
PetToyWandInteractionController& PetRuntimeSlot::toyWandInteractionController() {
    return state_->toyWandInteractionController;
}
const std::shared_ptr<RuntimeAmbientTickScheduler>& PetRuntimeSlot::runtimeScheduler() const {
    return state_->runtimeScheduler;
}
const std::shared_ptr<RuntimeUserInteractionRunner>& PetRuntimeSlot::runtimeUserInteractionRunner() const {
    return state_->runtimeUserInteractionRunner;
}
const std::optional<InstalledPetRuntimeIndex>& PetRuntimeSlot::installedRuntimeIndex() const {
    return state_->installedRuntimeIndex;
}

const std::optional<UUID>& PetRuntimeSlot::runtimePrewarmTaskId() const { return state_->runtimePrewarmTaskId; }

std::optional<DirectorRuntimeMode> PetRuntimeSlot::directorRuntimeMode() const { return state_->directorRuntimeMode; }
bool PetRuntimeSlot::isDirectorRuntimeSequenceActive() const { return state_->isDirectorRuntimeSequenceActive; }
void PetRuntimeSlot::setDirectorRuntimeSequenceActive(bool active) { state_->isDirectorRuntimeSequenceActive = active; }
void PetRuntimeSlot::setDirectorRuntimeModeForTesting(std::optional<DirectorRuntimeMode> mode) {
    state_->directorRuntimeMode = mode;
}
const std::shared_ptr<const DirectorPackInstalledRuntime>& PetRuntimeSlot::directorInstalledRuntime() const {
    return state_->directorInstalledRuntime;
}

double PetRuntimeSlot::lastPointerCloseAttemptAt() const { return state_->lastPointerCloseAttemptAt; }
void PetRuntimeSlot::recordPointerCloseAttempt(double at) { state_->lastPointerCloseAttemptAt = at; }
// Zero is also the starting value, so afterwards the slot looks as if no attempt had been made.
void PetRuntimeSlot::forgetPointerCloseAttempt() { state_->lastPointerCloseAttemptAt = 0; }
double PetRuntimeSlot::lastAutomaticLocomotionAt() const { return state_->lastAutomaticLocomotionAt; }
void PetRuntimeSlot::recordAutomaticLocomotion(double at) { state_->lastAutomaticLocomotionAt = at; }

std::optional<double> PetRuntimeSlot::lastAppliedDisplayScale() const { return state_->lastAppliedDisplayScale; }
std::optional<double> PetRuntimeSlot::lastAppliedDisplayOpacity() const { return state_->lastAppliedDisplayOpacity; }
bool PetRuntimeSlot::showsDisplaySettingsPreview() const { return state_->showsDisplaySettingsPreview; }
// The three values are recorded together, so the scale, the opacity and the preview flag describe
// the same application of the settings. Until the first call the scale and opacity are empty,
// which differs from any real value.
void PetRuntimeSlot::recordAppliedDisplaySettings(double scale, double opacity, bool preview) {
    auto& state = *state_;
    state.lastAppliedDisplayScale = scale;
    state.lastAppliedDisplayOpacity = opacity;
    state.showsDisplaySettingsPreview = preview;
}

// Asked whenever a playback or movement ends, to decide whether the public runtime may choose what
// follows. The exclusive mode answers yes permanently, the sequence flag only until the sequence
// is over.
bool PetRuntimeSlot::suppressesPublicRuntimePlayback() const {
    if (isDirectorExclusive()) return true;
    return state_->isDirectorRuntimeSequenceActive;
}

bool PetRuntimeSlot::isDirectorExclusive() const {
    return state_->directorRuntimeMode == DirectorRuntimeMode::directorExclusive;
}

// Builds the cache root, then the pet's safe folder name, then the file name. No path results when
// the support directory or the root is missing or when the policy rejects the pet id; make then
// hands the memory store an empty path instead of failing.
std::optional<std::filesystem::path> PetRuntimeSlot::runtimeMemoryFileURL(
    const std::string& petId, const DesktopPolicyProvider& policyProvider,
    const std::optional<std::filesystem::path>& applicationSupportDirectory, DesktopPersistenceScope scope) {
    if (!applicationSupportDirectory) return std::nullopt;
    const auto root = ActionVersionCachePaths::cacheRoot(*applicationSupportDirectory, policyProvider, scope);
    if (!root) return std::nullopt;
    try {
        return *root / policyProvider.safeCacheComponent(petId) / runtimeMemoryFileName;
    } catch (const DesktopBridgeFailure&) {
        return std::nullopt;
    }
}

// ---- Public runtime ----

void PetRuntimeSlot::startRuntimeScheduler(std::shared_ptr<RuntimeActionCoordinating> coordinator,
                                           std::uint64_t intervalNanoseconds, std::uint64_t startupDelayNanoseconds,
                                           RuntimeHostCallbacks callbacks) {
    // In the exclusive mode a start request works as a stop: whatever public runtime was left is
    // taken down and nothing replaces it.
    if (isDirectorExclusive()) {
        stopPublicRuntime();
        return;
    }
    // The old scheduler and runner leave the slot's fields before the new ones are stored. Their
    // shutdown finishes later in its own task, which holds only the old objects and so cannot stop
    // the new ones.
    stopPublicRuntime();
    auto& state = *state_;
    const auto wrapped = onMainExecutor(state.services.window.mainExecutor, std::move(callbacks));
    state.runtimeUserInteractionRunner =
        RuntimeUserInteractionRunner::make(coordinator, wrapped, state.services.background);
    state.runtimeScheduler =
        RuntimeAmbientTickScheduler::make(coordinator, intervalNanoseconds, wrapped, state.services.background);
    // Remembered so that loadInstalledRuntimeIndex can count the delay from this moment rather
    // than from the arrival of the index.
    state.runtimeStartedAt = state.main().now();
    state.startupDelayNanoseconds = startupDelayNanoseconds;
    state.runtimeStartupTask.replace(
        state.main(), runRuntimeStartup(weak_from_this(), state.runtimeScheduler, startupDelayNanoseconds));
}

// Checks the slot twice around the delay. Without an index the first check ends the task right
// away and sets the waiting flag, so the arrival of the index can begin a new start-up during the
// delay. The second check uses the slot as it is after the delay. The scheduler is held strongly,
// the slot is not.
async::Task<void> PetRuntimeSlot::runRuntimeStartup(std::weak_ptr<PetRuntimeSlot> weakSlot,
                                                    std::shared_ptr<RuntimeAmbientTickScheduler> scheduler,
                                                    std::uint64_t startupDelayNanoseconds) {
    if (co_await async::cancellationRequested()) co_return;
    auto check = startupCheck(weakSlot, false);
    if (check == StartupCheck::slotGone) co_return;
    if (check == StartupCheck::leaveStopped) {
        co_await scheduler->stop();
        co_return;
    }
    if (startupDelayNanoseconds > 0) co_await async::sleepFor(seconds(startupDelayNanoseconds));
    // A stop during the delay has already detached this scheduler from the slot. Starting it
    // regardless would leave it ticking with nothing in the slot to stop it.
    co_await async::checkCancellation();
    check = startupCheck(weakSlot, true);
    if (check == StartupCheck::slotGone) co_return;
    if (check == StartupCheck::leaveStopped) {
        co_await scheduler->stop();
        co_return;
    }
    co_await scheduler->start(check == StartupCheck::startImmediately);
}

PetRuntimeSlot::StartupCheck PetRuntimeSlot::startupCheck(const std::weak_ptr<PetRuntimeSlot>& weakSlot,
                                                          bool checksDirectorMode) {
    // Taken for the check only: the start-up task never keeps the slot alive across a wait.
    const auto slot = weakSlot.lock();
    if (!slot) return StartupCheck::slotGone;
    auto& state = *slot->state_;
    // Only the check after the delay looks at the mode: both places that launch the start-up have
    // just ruled the exclusive mode out, but it may have been entered during the wait.
    if (checksDirectorMode && slot->isDirectorExclusive()) return StartupCheck::leaveStopped;
    if (!state.installedRuntimeIndex) {
        state.isSchedulerWaitingForIndex = true;
        return StartupCheck::leaveStopped;
    }
    // An index with an initial action shows it at once; one without waits a full interval.
    return state.installedRuntimeIndex->initialAction(DesktopPolicyProvider::fallback())
               ? StartupCheck::startImmediately
               : StartupCheck::startAfterInterval;
}

// Clears the fields at once, so the slot has no runner or scheduler as soon as this returns; the
// slower shutdown runs in the spawned task. The returned handle is for callers that need the stop
// and the flush to be complete before they go on.
async::TaskHandle<void> PetRuntimeSlot::stopPublicRuntime() {
    auto& state = *state_;
    state.runtimeStartupTask.cancel();
    // Otherwise an index arriving after the stop would be taken for the one a start-up is waiting
    // for.
    state.isSchedulerWaitingForIndex = false;
    auto scheduler = std::exchange(state.runtimeScheduler, nullptr);
    auto runner = std::exchange(state.runtimeUserInteractionRunner, nullptr);
    return async::spawn(state.main(),
                        completePublicRuntimeStop(std::move(scheduler), std::move(runner), state.runtimeMemoryStore));
}

// Also ends the prewarm and the director runner. Resetting the id matters as much as the
// cancellation: an empty id equals no task's id, so a prewarm that is still running can no longer
// deliver its index.
async::TaskHandle<void> PetRuntimeSlot::stopRuntime() {
    auto& state = *state_;
    state.runtimePrewarmTask.cancel();
    state.runtimePrewarmTaskId.reset();
    stopDirectorRuntimeRunner();
    return stopPublicRuntime();
}

// ---- Settings, index, finished playbacks ----

void PetRuntimeSlot::applyBehaviorSettings(const PetNativeBehaviorSettings& settings) {
    // Safe to repeat with the same settings except that do-not-disturb playback is requested again
    // each time it is on. The switches mouseReaction, desktopRoaming and the two auto-trigger ones
    // are not read here.
    auto& state = *state_;
    auto& controller = *state.controller;
    auto& stage = controller.stageView();
    state.toyWandInteractionController.setActivityLevel(settings.activityLevel);
    // Read before the new value is set below; it is the only way to tell leaving do-not-disturb
    // from never having been in it.
    const bool wasDoNotDisturb = controller.doNotDisturbEnabled();
    const bool exclusive = isDirectorExclusive();

    controller.setGravityModeEnabled(settings.gravityMode);
    controller.setDoNotDisturbEnabled(settings.doNotDisturb);
    // The stage switches pixel click-through off with the base one, resets pointer tracking (reporting the
    // drag's end) when interaction goes off, and rebuilds its cursor rectangles on every change itself.
    stage.setBaseClickThroughEnabled(settings.clickThrough);
    stage.setPetInteractionEnabled(!settings.clickThrough);
    stage.setPrimaryClickEnabled(!settings.doNotDisturb);
    // The wand cursor needs its mode on and both blocking switches off: with toyWandMode and
    // doNotDisturb both true the cursor stays off, and it comes back when do-not-disturb ends and
    // the settings are applied again.
    stage.setToyWandCursorEnabled(!settings.clickThrough && settings.toyWandMode && !settings.doNotDisturb);

    // Returns early, so turning edge peek off while do-not-disturb is on does not end a manual
    // session here; that step is reached when settings are applied with do-not-disturb off.
    if (settings.doNotDisturb) {
        controller.enterDoNotDisturbPlayback(!exclusive);
        return;
    }
    // The window leaves the rest playback only outside the exclusive mode, where the director
    // chooses what plays. The remembered state is corrected in both cases, because it would
    // otherwise still say do-not-disturb when the public runtime next decides.
    if (wasDoNotDisturb) {
        if (!exclusive) controller.exitDoNotDisturbPlayback();
        async::spawn(state.main(), leaveDoNotDisturbState(state.runtimeMemoryStore));
    }
    // Only a session in manual mode is ended by this switch; one in another mode goes on.
    if (!settings.edgePeek) {
        if (const auto& session = controller.edgePeekSession(); session && session->mode == EdgePeekMode::manual) {
            controller.endEdgePeekSession(true);
        }
    }
}

void PetRuntimeSlot::loadInstalledRuntimeIndex(InstalledPetRuntimeIndex index, bool playInitialAction) {
    auto& state = *state_;
    const bool exclusive = isDirectorExclusive();
    // A copy stays in the slot for the start-up check and for later readers, and the original is
    // moved to the controller. In the exclusive mode the index is still stored, but both flags
    // passed on are false.
    state.installedRuntimeIndex = index;
    state.controller->loadInstalledRuntimeIndex(std::move(index), playInitialAction && !exclusive, !exclusive);
    // A runtime started before any index was known gets its ticks now, under the start-up rules and
    // within what is left of its start-up delay.
    if (state.isSchedulerWaitingForIndex && state.runtimeScheduler && !exclusive) {
        // Cleared first, so the second index of a prewarm, the freshly built one after the saved
        // one, does not launch the start-up again.
        state.isSchedulerWaitingForIndex = false;
        // With a start at 100 s and a delay of 5 s the ticks are due at 105. An index arriving at
        // 103 leaves 2 s to wait; one arriving at 110 gives -5, which is raised to 0 and starts
        // without delay. The clamp also keeps a negative number out of the unsigned conversion.
        const double dueAt = state.runtimeStartedAt + seconds(state.startupDelayNanoseconds);
        const double remaining = std::max(0.0, dueAt - state.main().now());
        const auto delay = static_cast<std::uint64_t>(remaining * 1e9);
        state.runtimeStartupTask.replace(state.main(),
                                         runRuntimeStartup(weak_from_this(), state.runtimeScheduler, delay));
    }
}

async::Task<void> PetRuntimeSlot::finishRuntimePlayback(std::string actionId) {
    // Taken before the first wait. After the switch to the main executor the slot may be gone, so
    // from there on only the locked pointer and the locals are used.
    const auto weakSlot = weak_from_this();
    const auto main = state_->services.window.mainExecutor;
    co_await async::switchTo(*main);
    std::shared_ptr<RuntimeUserInteractionRunner> runner;
    std::shared_ptr<RuntimeMemoryStore> store;
    if (const auto slot = weakSlot.lock()) {
        // While the director suppresses the public runtime the runner stays null, and the call
        // falls through to the store: the playback is marked finished, but no next action is
        // decided.
        if (!slot->suppressesPublicRuntimePlayback()) runner = slot->state_->runtimeUserInteractionRunner;
        store = slot->state_->runtimeMemoryStore;
    } else {
        co_return;
    }
    if (runner) {
        // What follows is the runtime's to decide; its answer is not needed here.
        co_await runner->handlePlaybackFinished(std::move(actionId));
        co_return;
    }
    co_await store->finishActivePlayback(std::move(actionId));
}

// Ends the movement of whichever action is visible and reports the outcome. The result is true
// when the director suppresses the public runtime, false when the slot is gone or has no runner,
// and otherwise the runner's own answer.
async::Task<bool> PetRuntimeSlot::finishCurrentRuntimeMovement() {
    const auto weakSlot = weak_from_this();
    const auto main = state_->services.window.mainExecutor;
    co_await async::switchTo(*main);
    std::shared_ptr<RuntimeUserInteractionRunner> runner;
    std::shared_ptr<RuntimeMemoryStore> store;
    std::optional<std::string> actionId;
    bool suppressed = false;
    // The slot is locked only for this block. What is needed later is copied out, so the waits
    // below keep the runner and the store alive but not the slot.
    if (const auto slot = weakSlot.lock()) {
        // The reaction channel's sequence when there is one, else the base channel's.
        actionId = slot->state_->controller->framePlayer().visibleActionId();
        suppressed = slot->suppressesPublicRuntimePlayback();
        runner = slot->state_->runtimeUserInteractionRunner;
        store = slot->state_->runtimeMemoryStore;
    } else {
        co_return false;
    }
    if (suppressed) {
        // The director owns what plays next.
        co_await store->finishActivePlayback(std::move(actionId));
        co_return true;
    }
    if (!runner) {
        co_await store->finishActivePlayback(std::move(actionId));
        co_return false;
    }
    co_return co_await runner->handleMovementFinished(std::move(actionId));
}

// ---- Prewarm ----

void PetRuntimeSlot::startRuntimePrewarm(std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                         std::shared_ptr<ActionVersionInstallCoordinator> actionVersionInstaller,
                                         std::function<void(InstalledPetRuntimeIndex)> onPrepared) {
    auto& state = *state_;
    // Cancellation is only a request, so the old task may run on for a while. The new id set below
    // is what shuts its results out from this point.
    state.runtimePrewarmTask.cancel();
    const UUID taskId = UUID::random();
    state.runtimePrewarmTaskId = taskId;
    // Only the newest prewarm may deliver: an older one that has not noticed its cancellation yet is refused.
    PreparedIndexHandler guarded = [weak = weak_from_this(), taskId,
                                    onPrepared = std::move(onPrepared)](InstalledPetRuntimeIndex index) {
        // Both places that call this handler switch to the main executor first, so the id is read
        // where it is also changed. An empty id, as left by stopRuntime, differs from any task's
        // id and is refused too.
        const auto slot = weak.lock();
        if (!slot || slot->state_->runtimePrewarmTaskId != taskId || !onPrepared) return;
        onPrepared(std::move(index));
    };
    state.runtimePrewarmTask.replace(
        *state.services.background,
        runRuntimePrewarm(weak_from_this(), state.petId, std::move(apiClient), std::move(actionVersionInstaller),
                          std::move(guarded), taskId, state.services.window.mainExecutor, state.services.background));
}

async::Task<void> PetRuntimeSlot::runRuntimePrewarm(std::weak_ptr<PetRuntimeSlot> weakSlot, std::string petId,
                                                    std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                                    std::shared_ptr<ActionVersionInstallCoordinator> installer,
                                                    PreparedIndexHandler onPrepared, UUID taskId,
                                                    std::shared_ptr<async::Executor> main,
                                                    std::shared_ptr<async::Executor> background) {
    // Kept for after the try block, because a handler may not contain co_await and the steps that
    // follow a failure need to wait.
    std::exception_ptr failure;
    try {
        // The saved package comes first so that the pet can run before the manifest has been
        // fetched and its actions installed. The handler may therefore be called twice in one
        // prewarm, and if the second step fails the index from the first stays in use.
        co_await loadCachedPetRuntimePackageIfAvailable(petId, installer, onPrepared, main, background);
        co_await runPetRuntimePrewarm(petId, apiClient, installer, onPrepared, main, background);
    } catch (const async::TaskCancelled&) {
        // A cancellation from inside (an install someone else cancelled) still finishes below.
    } catch (...) {
        failure = std::current_exception();
    }
    // Whoever cancelled this prewarm has already replaced or cleared the slot's fields.
    if (co_await async::cancellationRequested()) co_return;
    if (failure) log("Plovtern pet runtime prewarm failed: " + petId + " error=" + failureDescription(failure));
    // Checked here to spare the switch when the slot is already gone, and again by the lock below,
    // since it can also go during the switch.
    if (weakSlot.expired()) co_return;
    co_await async::switchTo(*main);
    if (const auto slot = weakSlot.lock()) slot->finishRuntimePrewarm(taskId);
}

async::Task<void> PetRuntimeSlot::loadCachedPetRuntimePackageIfAvailable(
    std::string petId, std::shared_ptr<ActionVersionInstallCoordinator> installer, PreparedIndexHandler onPrepared,
    std::shared_ptr<async::Executor> main, std::shared_ptr<async::Executor> background) {
    std::optional<InstalledPetRuntimeIndex> index;
    try {
        index = prewarmPackageStore(*installer).readIndex(petId);
    } catch (const std::exception&) {
        co_return;  // no package yet, or one that no longer matches the disk
    }
    // Reading the package may take a while; a prewarm cancelled in the meantime ends here instead
    // of going to the main executor.
    co_await async::checkCancellation();
    co_await async::switchTo(*main);
    onPrepared(std::move(*index));
    // Goes back so that the manifest, install and index work that follows in the caller does not
    // run on the main executor.
    co_await async::switchTo(*background);
}

async::Task<void> PetRuntimeSlot::runPetRuntimePrewarm(std::string petId,
                                                       std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                                       std::shared_ptr<ActionVersionInstallCoordinator> installer,
                                                       PreparedIndexHandler onPrepared,
                                                       std::shared_ptr<async::Executor> main,
                                                       std::shared_ptr<async::Executor> background) {
    const auto policy = DesktopPolicyProvider::fallback();
    const auto paths = prewarmCachePaths(*installer);
    // A failure here leaves through runRuntimePrewarm, which logs it. With the local client that
    // happens for a pet that is neither built in nor has a cached manifest.
    const JSONValue json = co_await apiClient->getInstallManifest(petId);
    // The installer's own file cache, so the installs read the manifest written here, not an older parse.
    const LocalActionVersionCache cache{paths, installer->installer().cache().jsonFileCache, policy};
    // Has to precede the prewarm, whose installs look the manifest up in this cache.
    cache.writeInstallManifest(petId, json);
    auto manifest = DesktopPetInstallManifest::fromJSON(json, policy);

    const InstalledPetRuntimePrewarmer prewarmer(installer, LocalActionGeometryCacheMigrator(cache, policy, background),
                                                 InstalledPetRuntimePrewarmer::maxConcurrentInstalls(policy),
                                                 background);
    const auto result = co_await prewarmer.prewarm(petId, manifest);
    if (co_await async::cancellationRequested()) co_return;
    // Skipped and migrated actions count as usable, so a run that installs nothing new still goes
    // on to build an index. With 0 installed, 0 skipped, 0 migrated and 3 failures, one line is
    // logged and no index is delivered, so an earlier one stays. If at least one action is usable,
    // the failures of the others are not logged here.
    if (result.installedActionIds.empty() && result.skippedActionIds.empty() && result.migratedActionIds.empty()) {
        // Nothing to show for it; say so once when there were actions to install.
        if (!result.failures.empty()) {
            log("Plovtern pet runtime prewarm failed: " + petId + " every action failed to install (" +
                std::to_string(result.failures.size()) + " failed, first: " + result.failures.front().actionId +
                " " + result.failures.front().code + ")");
        }
        co_return;
    }
    // Built only after the prewarm has finished, since the actions it put into the cache under
    // these paths are what the index is to describe.
    auto index = InstalledPetRuntimeIndexBuilder{paths, policy}.build(petId, manifest);
    try {
        prewarmPackageStore(*installer).write(index);
    } catch (const std::exception&) {
        // The saved package only spares the next start this work: the pet runs from the index built here.
        log("Plovtern pet runtime package could not be saved: " + petId +
            " error=" + failureDescription(std::current_exception()) + "; the pet runs from what was prepared");
    }
    // No cancellation check is needed after this switch: the handler compares the task id on the
    // main executor and drops the index if a newer prewarm or a stop came in between.
    co_await async::switchTo(*main);
    onPrepared(std::move(index));
}

// Runs after the last delivery, because the handler refuses an index once the id is empty. If a
// newer prewarm has taken over, its id differs and its task is left alone.
void PetRuntimeSlot::finishRuntimePrewarm(const UUID& taskId) {
    auto& state = *state_;
    if (state.runtimePrewarmTaskId != taskId) return;
    state.runtimePrewarmTaskId.reset();
    (void)state.runtimePrewarmTask.take();  // it is finishing: nothing to cancel
}

}  // namespace plovtern

namespace plovtern {

// ---- Director pack reach ----

namespace {

// The resolved action as the window is to play it on the base channel; only the playback fields change.
ActionVersionInstallResult directorPlayRequest(const ActionVersionInstallResult& action,
                                               std::optional<std::string> loopType, std::int64_t priority,
                                               bool interruptible) {
    auto request = action.withPlaybackLoopType(std::move(loopType));
    request.playbackChannel = "base";
    request.playbackPriority = priority;
    request.playbackInterruptible = interruptible;
    // The resolved action may carry a state, a return policy, resume data, durations and effects
    // of its own. They are cleared so that the loop type, priority and interruptibility given here
    // are what shapes the playback.
    request.playbackState.reset();
    request.playbackReturnPolicy.reset();
    request.playbackResumeCheckpoint.reset();
    request.playbackResumeDeadlineSeconds.reset();
    request.playbackMinimumDurationSeconds.reset();
    request.playbackDurationSeconds.reset();
    request.runtimeEffects.clear();
    return request;
}

// Used when an override names no priority. The exclusive mode's own fallback action plays at 0
// instead, far below it.
constexpr std::int64_t directorOverridePriority = 10000;

// Runs the rules off the main executor, then comes back to it.
async::Task<DirectorPackRuleExecutionResult> runDirectorRules(DirectorPackRuleRuntime runtime,
                                                              DirectorPackRuntimeTrigger trigger,
                                                              std::shared_ptr<async::Executor> main,
                                                              std::shared_ptr<async::Executor> background) {
    co_await async::switchTo(*background);
    // Both outcomes are stored so that the switch back happens either way; the caller then gets
    // the result or the rethrown error on the main executor. The switch cannot be made inside the
    // handler, where co_await is not allowed.
    std::optional<DirectorPackRuleExecutionResult> result;
    std::exception_ptr error;
    try {
        std::vector<DirectorPackRuntimeTrigger> triggers{std::move(trigger)};
        result = co_await runtime.run(std::move(triggers));
    } catch (...) {
        error = std::current_exception();
    }
    co_await async::switchTo(*main);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

}  // namespace

const std::shared_ptr<DirectorPackRuntimeState>& PetRuntimeSlot::directorRuntimeState() const {
    return state_->directorRuntimeState;
}
const std::shared_ptr<DirectorPackLocalRuntimeRunner>& PetRuntimeSlot::directorRuntimeRunner() const {
    return state_->directorRuntimeRunner;
}
const std::vector<ActionVersionInstallResult>& PetRuntimeSlot::preparedDirectorInteractionActions() const {
    return state_->preparedDirectorInteractionActions;
}

// The field is emptied before the runner is told to stop. The sequence flag is reset even when
// there was no runner, since a flag left on would keep suppressing the public runtime with no
// sequence playing.
void PetRuntimeSlot::stopDirectorRuntimeRunner() {
    if (auto runner = std::exchange(state_->directorRuntimeRunner, nullptr)) runner->stop();
    state_->isDirectorRuntimeSequenceActive = false;
}

// Replaces the director's runtime as a whole; null removes it. The runner is stopped and the
// prepared actions are released while the old runtime is still in place, and only then are the
// frame sequences and the mode taken from the new one.
void PetRuntimeSlot::setDirectorInstalledRuntime(std::shared_ptr<const DirectorPackInstalledRuntime> runtime) {
    auto& state = *state_;
    auto& controller = *state.controller;
    stopDirectorRuntimeRunner();
    // Leaves the list empty, which is what lets prepareDirectorInteractionActions load the new
    // runtime's actions; it returns at once while the list holds anything.
    controller.releaseDirectorActions(std::exchange(state.preparedDirectorInteractionActions, {}));
    state.directorInstalledRuntime = std::move(runtime);
    const auto& installed = state.directorInstalledRuntime;
    controller.replacePreparedFrameSequences(installed ? installed->actionSequences
                                                       : std::vector<ActionFrameSequence>{});
    state.directorRuntimeMode =
        installed ? directorRuntimeModeFromString(installed->manifest.runtimeMode) : std::nullopt;
    // The mode has to be stored first, because this check reads it. In the other modes the public
    // runtime is left as it is.
    if (isDirectorExclusive()) {
        stopPublicRuntime();
        controller.enterDirectorExclusiveRuntimeMode();
    }
}

async::Task<void> PetRuntimeSlot::prepareDirectorInteractionActions() {
    // The state and the installed runtime are held by value, so the overrides referred to below
    // stay valid even if setDirectorInstalledRuntime swaps the runtime during the load.
    const auto state = state_;
    if (!state->preparedDirectorInteractionActions.empty()) co_return;
    const auto runtime = state->directorInstalledRuntime;
    if (!runtime) co_return;
    const auto& overrides = runtime->manifest.interactionOverrides;
    auto actions = overrides ? runtime->actionIndex.resolveUniqueActions(overrides->referencedActionIds())
                             : std::vector<ActionVersionInstallResult>{};
    if (actions.empty()) co_return;
    // Remembered to recognise the runtime after the wait; the comparison is by version, so a
    // reinstalled object of the same version still accepts the loaded actions.
    const auto versionId = runtime->installResult.binding.versionId;
    // Held strongly: the slot may be dropped while the window loads.
    const auto controller = state->controller;
    const auto self = shared_from_this();
    co_await controller->prepareDirectorActions(actions);
    if (const auto& installed = state->directorInstalledRuntime;
        installed && installed->installResult.binding.versionId == versionId) {
        state->preparedDirectorInteractionActions = std::move(actions);
        co_return;
    }
    // The runtime was replaced or removed during the load, so the slot will not list these actions
    // and nothing later would release them. Throwing the cancellation tells the caller that this
    // preparation no longer applies.
    controller->releaseDirectorActions(actions);
    throw async::TaskCancelled();
}

// Plays the override's action, or its fallback when the first cannot be resolved. False means
// nothing was played: no override, no installed runtime, neither action found, or the window
// refused.
bool PetRuntimeSlot::playDirectorInteractionOverride(
    const std::optional<DirectorPackInteractionOverridePayload>& override) {
    const auto& installed = state_->directorInstalledRuntime;
    if (!override || !installed) return false;
    const auto resolved = installed->actionIndex.resolve(override->actionId, override->fallbackActionId);
    if (!resolved) return false;
    // The override's playback mode wins; without one the action keeps its own loop type. An
    // override that gives neither priority nor interruptibility is requested with 10000 and as not
    // interruptible.
    auto loopType = override->playbackMode ? override->playbackMode : resolved->action.playbackLoopType;
    const auto request = directorPlayRequest(resolved->action, std::move(loopType),
                                             override->priority.value_or(directorOverridePriority),
                                             override->interruptible.value_or(false));
    return state_->controller->playInstalledActionVersion(request, true, false);
}

// Skips the override's main action and resolves the fallback alone, for use when the main one is
// not to be played. The fallback keeps its own loop type, as the override's playback mode is not
// applied to it.
bool PetRuntimeSlot::playDirectorInteractionFallback(
    const std::optional<DirectorPackInteractionOverridePayload>& override) {
    const auto& installed = state_->directorInstalledRuntime;
    if (!override || !override->fallbackActionId || !installed) return false;
    const auto resolved = installed->actionIndex.resolve(*override->fallbackActionId, std::nullopt);
    if (!resolved) return false;
    const auto request = directorPlayRequest(resolved->action, resolved->action.playbackLoopType,
                                             override->priority.value_or(directorOverridePriority),
                                             override->interruptible.value_or(false));
    return state_->controller->playInstalledActionVersion(request, true, false);
}

bool PetRuntimeSlot::playDirectorFallbackAction(bool force) {
    const auto& installed = state_->directorInstalledRuntime;
    if (!installed || installed->manifest.runtimeMode != "directorExclusive") return false;
    const auto& index = installed->actionIndex;
    const auto action = index.fallbackAction(index.fallbackActionId());
    if (!action) return false;
    // Priority 0 and interruptible, so the fallback fills the gap without standing in the way of
    // an override, which by default asks for 10000.
    const auto request = directorPlayRequest(*action, action->playbackLoopType, 0, true);
    return state_->controller->playInstalledActionVersion(request, force, true);
}

// The old runner is stopped before the new one is stored and started, so two never run side by
// side. A null runner only stops the old one.
void PetRuntimeSlot::startDirectorRuntimeRunner(std::shared_ptr<DirectorPackLocalRuntimeRunner> runner) {
    stopDirectorRuntimeRunner();
    state_->directorRuntimeRunner = std::move(runner);
    if (state_->directorRuntimeRunner) state_->directorRuntimeRunner->start();
}

async::Task<std::optional<DirectorPackRuleExecutionResult>> PetRuntimeSlot::runDirectorTrigger(
    DirectorPackRuntimeTrigger trigger) {
    const auto& state = *state_;
    // An empty result means that no runner was there to ask, which differs from a run whose rules
    // produced nothing. An error from the rules reaches the caller as an exception.
    if (!state.directorRuntimeRunner) co_return std::nullopt;
    // A copy: the run finishes on the runner it started with even when the runner is replaced meanwhile.
    auto runtime = state.directorRuntimeRunner->runtime();
    co_return co_await runDirectorRules(std::move(runtime), std::move(trigger), state.services.window.mainExecutor,
                                        state.services.background);
}

async::Task<std::optional<DirectorPackRuleExecutionResult>> PetRuntimeSlot::runDirectorManualTrigger(
    std::string triggerId) {
    return runDirectorTrigger(DirectorPackRuntimeTrigger::manual(std::move(triggerId)));
}

async::Task<std::optional<DirectorPackRuleExecutionResult>> PetRuntimeSlot::runDirectorPointerTrigger(
    DirectorPointerRuntimeInput input) {
    return runDirectorTrigger(DirectorPackRuntimeTrigger::pointer(std::move(input)));
}

}  // namespace plovtern
