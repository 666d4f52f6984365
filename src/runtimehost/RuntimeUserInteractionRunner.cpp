/*
 * Turns clicks, pointer play, strolls, ambient ticks and completion reports into events for the
 * action coordinator, and passes the outcome to the host callbacks. Clicks, strolls and pointer
 * events run as cancellable jobs grouped in families: the entry point moves to the strand,
 * beginJob applies its rule on what blocks it and what it cancels, and the new job's cancel
 * function is stored in the shared state. Ticks and completion reports skip those rules and run
 * directly. Both paths meet in runEventAndResult, which runs the steps, reports a failure and
 * finally frees the family. A generation number per family keeps an outdated job from freeing a
 * newer one's place.
 */
#include "runtimehost/RuntimeUserInteractionRunner.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Log.hpp"
#include "runtimehost/RuntimeActionCoordinator.hpp"

namespace plovtern {

std::string_view toString(RuntimeLocomotionSource source) {
    switch (source) {
        case RuntimeLocomotionSource::automatic: return "automatic";
        case RuntimeLocomotionSource::manual: return "manual";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new source is not handled.
    return "automatic";
}

// MARK: - Diagnostics flag

namespace {

// Read once, on first use from any thread; tests may make it read again.
struct DiagnosticsFlag {
    std::mutex mutex;
    // 0 is off and 1 is on, so a reader treats any value from 0 up as settled and skips the lock.
    std::atomic<int> value{-1};  // -1: not read yet
    // Set only by the test reset; while empty, the process environment is read.
    std::optional<Environment> source;
};

DiagnosticsFlag& diagnosticsFlag() {
    // A function-local static is initialized once even when several threads arrive together, so
    // the mutex inside it is ready for the first caller.
    static DiagnosticsFlag flag;
    return flag;
}

}  // namespace

bool RuntimeUserInteractionRunner::interactionDiagnosticsEnabled(const Environment& environment) {
    // Only the exact text "1" turns diagnostics on; "true" or "01" leave them off.
    return environment.value("PLOVTERN_RUNTIME_INTERACTION_DIAGNOSTICS") == "1";
}

bool RuntimeUserInteractionRunner::isInteractionDiagnosticsEnabled() {
    auto& flag = diagnosticsFlag();
    // The acquire load pairs with the release stores below, and it keeps the usual call free of
    // the lock.
    if (const int value = flag.value.load(std::memory_order_acquire); value >= 0) return value == 1;
    std::lock_guard lock(flag.mutex);
    // Checked again because another thread may have stored the value while this one waited for the
    // lock. Relaxed order is enough here, as the mutex already orders the two threads.
    if (const int value = flag.value.load(std::memory_order_relaxed); value >= 0) return value == 1;
    const bool enabled = interactionDiagnosticsEnabled(flag.source ? *flag.source : Environment::process());
    flag.value.store(enabled ? 1 : 0, std::memory_order_release);
    return enabled;
}

void RuntimeUserInteractionRunner::resetInteractionDiagnosticsForTesting(std::optional<Environment> environment) {
    auto& flag = diagnosticsFlag();
    std::lock_guard lock(flag.mutex);
    // The source is replaced under the lock and before the value goes back to -1, so the next
    // reader that finds -1 reads the new source and not the old one.
    flag.source = std::move(environment);
    flag.value.store(-1, std::memory_order_release);
}

// MARK: - Events

struct RuntimeUserInteractionRunner::EventRequest {
    // One struct serves all kinds: an entry point fills in the fields its kind needs, the others
    // keep these defaults, and payloadFor reads only those that belong to the kind.
    RuntimeEventKind kind = RuntimeEventKind::ambientTick;
    std::optional<std::string> actionId;
    std::optional<std::string> direction;
    double distance = 0;
    double speed = 0;
    double dwellDuration = 0;
    double locomotionDistance = 0;
    double locomotionDuration = 0;
    RuntimeLocomotionSource locomotionSource = RuntimeLocomotionSource::automatic;
    // When false, the chosen action is returned to the caller and not handed to
    // onActionVersionInstalled. The toy wand calls use this.
    bool deliverPlayback = true;
};

namespace {

using EventKind = RuntimeEventKind;

// Anything but "left" walks right, as the behavior core reads it.
std::string directionWord(const std::optional<std::string>& direction) {
    // An empty optional compares unequal to any text, so a missing direction becomes "right"
    // without a separate check.
    return direction == "left" ? "left" : "right";
}

std::string directionText(PetLocomotionDirection direction) { return std::string(toString(direction)); }

// The core must never see a NaN, infinite or negative stroll length in the payload.
double payloadMeasure(double value) { return std::isfinite(value) && value >= 0 ? value : 0; }

// Doubles as the test for a stroll: runEventSteps adds signal overrides only for kinds that have a
// word here. A new stroll kind needs an entry here as well as in payloadFor and
// clearTaskIfCurrent.
std::optional<std::string_view> strollSurfaceWord(EventKind kind) {
    switch (kind) {
        case EventKind::locomotionStroll: return "desktop";
        case EventKind::locomotionWindowTopStroll: return "window_top";
        case EventKind::locomotionSystemBarStroll: return "system_bar";
        default: return std::nullopt;
    }
}

// Must agree with strollSurfaceWord, which turns the kind back into the surface's word for the
// payload: windowTop becomes locomotionWindowTopStroll here and "window_top" there.
EventKind strollKind(PetLocomotionSurface surface) {
    switch (surface) {
        case PetLocomotionSurface::desktop: return EventKind::locomotionStroll;
        case PetLocomotionSurface::windowTop: return EventKind::locomotionWindowTopStroll;
        case PetLocomotionSurface::systemBar: return EventKind::locomotionSystemBarStroll;
    }
    return EventKind::locomotionStroll;
}

// Continues off the actor, so the coordinator's own work never holds the strand.
async::Task<std::optional<ActionVersionInstallResult>> runEventOn(async::Executor& executor,
                                                                 std::shared_ptr<RuntimeActionCoordinating> coordinator,
                                                                 RuntimeEventKind kind, JSONObject payload,
                                                                 JSONObject signalOverrides, bool resolvePlayback) {
    // The executor comes by reference, so the awaiting runner must keep it alive until this
    // returns. The coordinator, payload and overrides are held by value in the coroutine's own
    // frame.
    co_await async::switchTo(executor);
    co_return co_await coordinator->runEvent(kind, std::move(payload), std::move(signalOverrides), resolvePlayback);
}

}  // namespace

// MARK: - State

struct RuntimeUserInteractionRunner::JobRule {
    // A job in any of these families makes beginJob refuse, before it has cancelled or counted
    // anything.
    std::vector<Family> refusedWhile;
    std::vector<Family> cancelledFirst;
    // Must include the keptIn family, so that the new job gets a number no earlier job of its
    // family was given.
    std::vector<Family> generationsIncreased;
    // The family whose generation the job carries and whose field holds its cancel function. It
    // has to match the family clearTaskIfCurrent picks for the job's event kind, or the field
    // would never be emptied and the family would stay busy.
    Family keptIn;
};

struct RuntimeUserInteractionRunner::State {
    // The strand is built from *executor, so the executor must not be null.
    State(std::shared_ptr<RuntimeActionCoordinating> c, RuntimeHostCallbacks cb, std::shared_ptr<async::Executor> e)
        : coordinator(std::move(c)), callbacks(std::move(cb)), executor(std::move(e)), strand(*executor) {}

    // A running job as far as the runner needs it: a way to cancel it.
    struct FamilyRecord {
        // Being non-empty is what marks the family as busy for beginJob.
        std::function<void()> cancelJob;  // empty: no job
        // Only counts up. A job keeps the number it started with and may clear the field only
        // while the two still match.
        std::int64_t generation = 0;
    };

    // The enumerator's value is the index, so a new family also needs a larger array.
    FamilyRecord& family(RuntimeUserInteractionRunner::Family f) { return families[static_cast<std::size_t>(f)]; }

    std::shared_ptr<RuntimeActionCoordinating> coordinator;
    RuntimeHostCallbacks callbacks;
    // Declared before the strand on purpose: members are initialized in this order and destroyed
    // in reverse, so the executor is there for the strand's whole life.
    std::shared_ptr<async::Executor> executor;
    async::SerialExecutor strand;
    std::array<FamilyRecord, 5> families;  // by Family
};

RuntimeUserInteractionRunner::RuntimeUserInteractionRunner(std::shared_ptr<RuntimeActionCoordinating> coordinator,
                                                           RuntimeHostCallbacks callbacks,
                                                           std::shared_ptr<async::Executor> executor)
    : state_(std::make_shared<State>(std::move(coordinator), std::move(callbacks), std::move(executor))) {}

std::shared_ptr<RuntimeUserInteractionRunner> RuntimeUserInteractionRunner::make(
    std::shared_ptr<RuntimeActionCoordinating> coordinator, RuntimeHostCallbacks callbacks,
    std::shared_ptr<async::Executor> executor) {
    // The operations call shared_from_this, which throws on an object that no shared_ptr owns, so
    // a runner has to be created through here.
    return std::shared_ptr<RuntimeUserInteractionRunner>(
        new RuntimeUserInteractionRunner(std::move(coordinator), std::move(callbacks), std::move(executor)));
}

// Every operation on the actor holds the runner, so nothing else touches the state now.
RuntimeUserInteractionRunner::~RuntimeUserInteractionRunner() {
    // Jobs that have not started hold the runner only weakly, so some may still be waiting at this
    // point; they are cancelled here, and one that starts anyway finds the runner gone and
    // returns.
    for (auto& record : state_->families)
        if (record.cancelJob) record.cancelJob();
}

// MARK: - Starting jobs

std::optional<std::int64_t> RuntimeUserInteractionRunner::beginJob(const JobRule& rule) {
    // Must run on the strand, and the caller must store the cancel function without suspending in
    // between. Otherwise a second operation could see the family as free and start a job beside
    // this one.
    auto& state = *state_;
    for (const auto f : rule.refusedWhile)
        if (state.family(f).cancelJob) return std::nullopt;
    for (const auto f : rule.cancelledFirst) {
        auto& record = state.family(f);
        // The field is emptied before the cancel function runs, so the family already counts as
        // free during that call.
        if (record.cancelJob) std::exchange(record.cancelJob, {})();
    }
    // Also outdates the numbers of the jobs just cancelled in these families, so their late
    // endings leave the fields alone.
    for (const auto f : rule.generationsIncreased) ++state.family(f).generation;
    return state.family(rule.keptIn).generation;
}

async::Task<void> RuntimeUserInteractionRunner::handleClickHead() {
    // A head click ends pointer play and strolls, but is ignored during a drag, a drop or an
    // earlier tap.
    static const JobRule rule{{Family::tap, Family::drag, Family::drop},
                              {Family::pointer, Family::locomotion},
                              {Family::tap},
                              Family::tap};
    // Keeps the runner alive across the suspensions below, since the code after them still uses
    // its members.
    const auto self = shared_from_this();
    co_await async::switchTo(state_->strand);
    const auto generation = beginJob(rule);
    if (!generation) co_return;
    // Stored before the job can reach the actor, which this call still holds.
    auto job = async::spawn(*state_->executor, tapJob(weak_from_this(), *generation));
    // The lambda holds its own copy of the job handle, so the job can be cancelled after this call
    // has returned. The click does not wait for the job to finish.
    state_->family(Family::tap).cancelJob = [job] { job.cancel(); };
}

async::Task<bool> RuntimeUserInteractionRunner::handleLocomotion(PetLocomotionSurface surface,
                                                                 PetLocomotionDirection direction, double distance,
                                                                 double duration, RuntimeLocomotionSource source) {
    // A stroll replaces pointer play and a tap in progress, but a second stroll is refused while
    // the first one's event is still running.
    static const JobRule rule{{Family::drag, Family::drop, Family::locomotion},
                              {Family::pointer, Family::tap},
                              {Family::pointer, Family::tap, Family::locomotion},
                              Family::locomotion};
    const auto self = shared_from_this();
    co_await async::switchTo(state_->strand);
    const auto generation = beginJob(rule);
    if (!generation) co_return false;
    EventRequest request;
    request.kind = strollKind(surface);
    request.direction = directionText(direction);
    request.locomotionDistance = distance;
    request.locomotionDuration = duration;
    request.locomotionSource = source;
    auto job = async::spawn(*state_->executor, locomotionJob(weak_from_this(), std::move(request), *generation));
    state_->family(Family::locomotion).cancelJob = [job] { job.cancel(); };
    // False when the caller was cancelled while it waited, or the job was dropped with its executor.
    co_return (co_await async::untilCancelled(std::move(job))).value_or(false);
}

async::Task<bool> RuntimeUserInteractionRunner::handlePointerClose(PetLocomotionDirection direction, double distance,
                                                                   double speed, double dwellDuration) {
    EventRequest request;
    request.kind = RuntimeEventKind::pointerClose;
    request.direction = directionText(direction);
    request.distance = distance;
    request.speed = speed;
    request.dwellDuration = dwellDuration;
    request.deliverPlayback = true;
    const auto result = co_await runPointerEventResult(std::move(request));
    // True means the core selected an action, even if the host then refused to play it. A refused
    // start, no selection, a failure and a cancellation all give false.
    co_return result.has_value();
}

async::Task<std::optional<ActionVersionInstallResult>> RuntimeUserInteractionRunner::resolveToyWandSwat(
    PetLocomotionDirection direction, double distance, double speed, double dwellDuration) {
    EventRequest request;
    request.kind = RuntimeEventKind::pointerSwat;
    request.direction = directionText(direction);
    request.distance = distance;
    request.speed = speed;
    request.dwellDuration = dwellDuration;
    // The caller receives the selected action to deal with itself, so the playback callback is
    // skipped.
    request.deliverPlayback = false;
    co_return co_await runPointerEventResult(std::move(request));
}

async::Task<std::optional<ActionVersionInstallResult>> RuntimeUserInteractionRunner::resolveToyWandPounce(
    PetLocomotionDirection direction, double distance, double speed, double dwellDuration) {
    EventRequest request;
    request.kind = RuntimeEventKind::pointerToyWand;
    request.direction = directionText(direction);
    request.distance = distance;
    request.speed = speed;
    request.dwellDuration = dwellDuration;
    request.deliverPlayback = false;
    co_return co_await runPointerEventResult(std::move(request));
}

async::Task<std::optional<ActionVersionInstallResult>> RuntimeUserInteractionRunner::runPointerEventResult(
    EventRequest request) {
    // Pointer play only starts when the pet is otherwise idle.
    static const JobRule rule{
        {Family::tap, Family::drag, Family::drop, Family::locomotion, Family::pointer}, {}, {Family::pointer},
        Family::pointer};
    // An empty result covers several outcomes alike: refused by the rule, no action selected,
    // failed or cancelled.
    const auto self = shared_from_this();
    co_await async::switchTo(state_->strand);
    const auto generation = beginJob(rule);
    if (!generation) co_return std::nullopt;
    auto job = async::spawn(*state_->executor, pointerJob(weak_from_this(), std::move(request), *generation));
    state_->family(Family::pointer).cancelJob = [job] { job.cancel(); };
    co_return (co_await async::untilCancelled(std::move(job))).value_or(std::nullopt);
}

// The job bodies hold the runner weakly until they start, then strongly while their event runs.

async::Task<void> RuntimeUserInteractionRunner::tapJob(WeakRunner runner, std::int64_t generation) {
    // Locked once and held to the end, so the state, the callbacks and the executor outlive the
    // event even if the owner drops the runner meanwhile.
    const auto self = runner.lock();
    if (!self) co_return;
    EventRequest request;
    request.kind = RuntimeEventKind::clickHead;
    co_await self->runEventAndResult(std::move(request), generation);
}

async::Task<bool> RuntimeUserInteractionRunner::locomotionJob(WeakRunner runner, EventRequest request,
                                                              std::int64_t generation) {
    const auto self = runner.lock();
    if (!self) co_return false;
    const auto result = co_await self->runEventAndResult(std::move(request), generation);
    co_return result.has_value();
}

async::Task<std::optional<ActionVersionInstallResult>> RuntimeUserInteractionRunner::pointerJob(
    WeakRunner runner, EventRequest request, std::int64_t generation) {
    const auto self = runner.lock();
    if (!self) co_return std::nullopt;
    co_return co_await self->runEventAndResult(std::move(request), generation);
}

// MARK: - Direct events

async::Task<bool> RuntimeUserInteractionRunner::handleAmbientTick() {
    // The direct events pass no generation: they run beside any job, are not refused by one, and
    // leave the family fields untouched. For the same reason cancelActiveUserInteractions does not
    // reach them.
    const auto self = shared_from_this();
    EventRequest request;
    request.kind = RuntimeEventKind::ambientTick;
    const auto result = co_await runEventAndResult(std::move(request), std::nullopt);
    co_return result.has_value();
}

async::Task<bool> RuntimeUserInteractionRunner::handlePlaybackFinished(std::optional<std::string> actionId) {
    const auto self = shared_from_this();
    EventRequest request;
    request.kind = RuntimeEventKind::playbackFinished;
    request.actionId = std::move(actionId);
    const auto result = co_await runEventAndResult(std::move(request), std::nullopt);
    co_return result.has_value();
}

async::Task<bool> RuntimeUserInteractionRunner::handleMovementFinished(std::optional<std::string> actionId) {
    const auto self = shared_from_this();
    EventRequest request;
    request.kind = RuntimeEventKind::movementFinished;
    request.actionId = std::move(actionId);
    const auto result = co_await runEventAndResult(std::move(request), std::nullopt);
    co_return result.has_value();
}

async::Task<void> RuntimeUserInteractionRunner::cancelActiveUserInteractions() {
    const auto self = shared_from_this();
    co_await async::switchTo(state_->strand);
    for (auto& record : state_->families)
        if (record.cancelJob) record.cancelJob();
    // Moving every generation on keeps a cancelled job from clearing a field a later job takes.
    for (auto& record : state_->families) ++record.generation;
    // The families are free from here on, although cancelled jobs may still be winding down; their
    // old generations no longer match.
    for (auto& record : state_->families) record.cancelJob = {};
}

// MARK: - The event routine

async::Task<std::optional<ActionVersionInstallResult>> RuntimeUserInteractionRunner::runEventAndResult(
    EventRequest request, std::optional<std::int64_t> taskGeneration) {
    const bool log = request.kind != RuntimeEventKind::ambientTick && isInteractionDiagnosticsEnabled();
    std::optional<ActionVersionInstallResult> result;
    // Kept outside the handler because C++ does not allow co_await inside a catch block, and
    // reporting the failure has to wait for the callback.
    std::exception_ptr failure;
    try {
        // Inside the try, so that an exception while moving to the strand still leads to the
        // clearing at the end.
        co_await async::switchTo(state_->strand);
        result = co_await runEventSteps(request, log);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        result.reset();
        // An ordinary error also counts as cancelled if cancellation was requested by then, so the
        // host gets no error report for work that was stopped on purpose.
        const bool cancelled = async::isCancellation(failure) || co_await async::cancellationRequested();
        if (!cancelled) {
            try {
                co_await state_->callbacks.onError(failure);
            } catch (...) {
                // The field below must be cleared whatever the callback does.
            }
        }
    }
    clearTaskIfCurrent(request.kind, taskGeneration);
    co_return result;
}

namespace {

JSONObject payloadFor(RuntimeEventKind kind, const std::optional<std::string>& actionId,
                      const std::optional<std::string>& direction, double distance, double speed,
                      double dwellDuration, double locomotionDistance, double locomotionDuration,
                      RuntimeLocomotionSource source) {
    switch (kind) {
        case EventKind::ambientTick:
        case EventKind::clickHead: return {};
        case EventKind::dragStart: return {{"target", "pet"}};
        case EventKind::drop: return {{"surface", "desktop"}};
        case EventKind::pointerClose:
        case EventKind::pointerSwat:
        case EventKind::pointerToyWand: {
            // "side" and "direction" carry the same word, and both fall back to "right".
            const auto side = directionWord(direction);
            return {{"side", side},
                    {"direction", side},
                    {"distance", distance},
                    {"speed", speed},
                    {"dwellDuration", dwellDuration}};
        }
        case EventKind::locomotionStroll:
        case EventKind::locomotionWindowTopStroll:
        case EventKind::locomotionSystemBarStroll:
            // The surface word exists for exactly these three kinds, so the dereference holds. A
            // left automatic stroll on a window top with distance 120 and a NaN duration gives
            // direction "left", distance 120, duration 0, surface "window_top" and source
            // "automatic".
            return {{"direction", directionWord(direction)},
                    {"distance", payloadMeasure(locomotionDistance)},
                    {"duration", payloadMeasure(locomotionDuration)},
                    {"surface", std::string(*strollSurfaceWord(kind))},
                    {"source", std::string(toString(source))}};
        case EventKind::playbackFinished:
        case EventKind::movementFinished: return RuntimeActionCoordinator::completionPayload(actionId);
    }
    return {};
}

}  // namespace

async::Task<std::optional<ActionVersionInstallResult>> RuntimeUserInteractionRunner::runEventSteps(
    const EventRequest& request, bool log) {
    const auto kindText = std::string(toString(request.kind));
    if (log) plovtern::log("Plovtern runtime interaction started: " + kindText);
    // An event cancelled while it waited for the strand stops here, before the core hears of it.
    co_await async::checkCancellation();

    auto payload = payloadFor(request.kind, request.actionId, request.direction, request.distance, request.speed,
                              request.dwellDuration, request.locomotionDistance, request.locomotionDuration,
                              request.locomotionSource);
    JSONObject overrides;
    if (strollSurfaceWord(request.kind))
        overrides = RuntimeActionCoordinator::locomotionSignalOverrides(directionWord(request.direction),
                                                                        request.locomotionDistance,
                                                                        request.locomotionDuration);
    // Only a drag start may skip resolving playback. The toy wand events have deliverPlayback
    // false too, yet resolve it, because their caller uses the result.
    const bool resolvePlayback = request.kind == RuntimeEventKind::dragStart ? request.deliverPlayback : true;
    auto result = co_await runCoordinatorEvent(request.kind, std::move(payload), std::move(overrides), resolvePlayback);
    // Stops a job that was cancelled while the core worked, such as a stroll overtaken by a click,
    // before its action is handed to the host.
    co_await async::checkCancellation();

    if (!result) {
        if (log) plovtern::log("Plovtern runtime interaction selected no action: " + kindText);
        co_await async::checkCancellation();
        // The host is told even when no action was selected, since the event itself went through
        // the core.
        co_await state_->callbacks.onRuntimeChanged();
        co_return std::nullopt;
    }
    const auto selection = kindText + " -> " + result->actionId + "/" + result->actionVersionId;
    if (log) plovtern::log("Plovtern runtime interaction selected: " + selection);

    if (request.deliverPlayback) {
        // A false answer is a refusal, handled below, and the result is still returned. An
        // exception instead leaves this routine and reaches onError through runEventAndResult.
        const bool played = co_await state_->callbacks.onActionVersionInstalled(*result);
        if (!played) {
            // Tell the core the refused action is over, or its record would hold the playback gate. This
            // follow-up only ends the record: it must not pick and install another action.
            auto finishedPayload = RuntimeActionCoordinator::completionPayload(result->actionId);
            JSONObject noOverrides;
            try {
                co_await runCoordinatorEvent(RuntimeEventKind::playbackFinished, std::move(finishedPayload),
                                             std::move(noOverrides), false);
            } catch (...) {
                // Its failure does not undo the selection.
            }
            if (log) plovtern::log("Plovtern runtime interaction playback rejected locally: " + selection);
        }
    }
    co_await async::checkCancellation();
    co_await state_->callbacks.onRuntimeChanged();
    co_return result;
}

async::Task<std::optional<ActionVersionInstallResult>> RuntimeUserInteractionRunner::runCoordinatorEvent(
    RuntimeEventKind kind, JSONObject payload, JSONObject signalOverrides, bool resolvePlayback) {
    co_return co_await runEventOn(*state_->executor, state_->coordinator, kind, std::move(payload),
                                  std::move(signalOverrides), resolvePlayback);
}

void RuntimeUserInteractionRunner::clearTaskIfCurrent(RuntimeEventKind kind, std::optional<std::int64_t> generation) {
    // Direct events own no field, so there is nothing to clear.
    if (!generation) return;
    std::optional<Family> family;
    switch (kind) {
        case EventKind::clickHead: family = Family::tap; break;
        case EventKind::dragStart: family = Family::drag; break;
        case EventKind::drop: family = Family::drop; break;
        case EventKind::pointerClose:
        case EventKind::pointerSwat:
        case EventKind::pointerToyWand: family = Family::pointer; break;
        case EventKind::locomotionStroll:
        case EventKind::locomotionWindowTopStroll:
        case EventKind::locomotionSystemBarStroll: family = Family::locomotion; break;
        case EventKind::ambientTick:
        case EventKind::playbackFinished:
        case EventKind::movementFinished: break;
    }
    if (!family) return;
    auto& record = state_->family(*family);
    // Say a tap starts as generation 3, cancelActiveUserInteractions moves the count to 4, and a
    // new click starts generation 5. When the first job ends late, 3 does not equal 5 and the new
    // tap keeps its cancel function; when the second ends, 5 matches and the family becomes free.
    if (record.generation == *generation) record.cancelJob = {};
}

}  // namespace plovtern
