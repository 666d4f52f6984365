/*
 * Makes the actions of a pet's manifest ready to play, a limited number at a time, and sorts the
 * outcomes into installed, skipped, migrated and failed. `run` picks the targets, `runTargets`
 * keeps a window of them running as separate tasks, and `prewarmTarget` tries the cheapest route
 * first: geometry already prepared, then preparing an installed version, then an install.
 * `TargetGroup` carries outcomes back to the single waiting task, while the tracker counts
 * finished targets for the progress handler. A failed install is recorded as an outcome; a
 * cancellation or an error from another step ends the whole prewarm once the running targets have
 * ended.
 */
#include "localcache_install/InstalledPetRuntimePrewarmer.hpp"

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/async/Awaitables.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/WeakOwner.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// The executor and stop token of the awaiting task, so that a group of targets can run beside the
// task and follow its cancellation.
struct TaskContext {
    async::Executor* executor = nullptr;
    std::stop_token stopToken;
};

// Awaiters here hold nothing that needs destroying: GCC 12 may destroy a temporary of a co_await
// expression twice (braced temporaries, lambdas with captures).
struct CurrentTaskContext {
    // Null until `await_suspend` has run; `await_resume` relies on that order.
    async::detail::PromiseBase* promise = nullptr;

    // Must report not ready: only `await_suspend` receives the handle, and through it the promise.
    bool await_ready() const noexcept { return false; }
    template <async::detail::RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> handle) noexcept {
        promise = &handle.promise();
        // False resumes the task at once on the same thread, so asking for the context costs no
        // trip through the executor.
        return false;
    }
    TaskContext await_resume() const { return TaskContext{promise->executor, promise->stopToken}; }
};

CurrentTaskContext currentTaskContext() { return {}; }

}  // namespace

// The one changing part of a prewarm that its targets share: how many have finished.
class InstalledPetRuntimePrewarmer::PrewarmProgressTracker {
public:
    PrewarmProgressTracker(std::string petId, std::int64_t totalActionCount,
                           InstalledPetRuntimePrewarmProgressHandler onProgress)
        : petId_(std::move(petId)), totalActionCount_(totalActionCount), onProgress_(std::move(onProgress)) {}

    // Counts a finished target when asked to, and hands the record to the handler outside the lock.
    void emit(const std::string& state, bool incrementCompleted) {
        InstalledPetRuntimePrewarmProgress record;
        {
            std::lock_guard guard(lock_);
            if (incrementCompleted) completedActionCount_ += 1;
            // Count and percentage are taken under the same lock, so a record is consistent in
            // itself.
            record = {petId_, state, completedActionCount_, totalActionCount_, percent(completedActionCount_)};
        }
        // Targets that finish close together may deliver their records in either order, and the
        // handler may be entered from several threads at once.
        if (onProgress_) onProgress_(record);
    }

private:
    std::int64_t percent(std::int64_t completed) const {
        // No targets counts as complete and avoids a division by zero.
        if (totalActionCount_ <= 0) return 100;
        // Rounds to the nearest whole percent, halves upwards: 1 of 3 gives 33, 2 of 3 gives 67, 1
        // of 8 (12.5) gives 13.
        const auto rounded =
            std::llround(static_cast<double>(completed) / static_cast<double>(totalActionCount_) * 100.0);
        return std::clamp<std::int64_t>(rounded, 0, 100);
    }

    std::mutex lock_;
    const std::string petId_;
    const std::int64_t totalActionCount_;
    const InstalledPetRuntimePrewarmProgressHandler onProgress_;
    // The only field that changes, guarded by `lock_`; the const fields can be read without it.
    std::int64_t completedActionCount_ = 0;
};

// Targets running as tasks of their own beside the prewarm, and the outcomes they left. The
// prewarm waits for the next outcome without being woken by its own cancellation: it cancels the
// group instead, so every target has ended before the prewarm does.
class InstalledPetRuntimePrewarmer::TargetGroup : public std::enable_shared_from_this<TargetGroup> {
public:
    // What one target left behind: `index` is its place in the target list, and exactly one of
    // `outcome` and `error` is set.
    struct Finished {
        std::size_t index = 0;
        std::optional<InstallTargetOutcome> outcome;
        std::exception_ptr error;  // instead of an outcome
    };

    // The group must be owned by a shared_ptr, because the child task takes a share of it. The
    // child may run, and even finish, before its handle is listed here.
    void start(async::Executor& executor, std::size_t index, async::Task<InstallTargetOutcome> work) {
        auto child = async::spawn(executor, deliver(shared_from_this(), index, std::move(work)));
        bool cancelled = false;
        {
            std::lock_guard guard(lock_);
            children_.push_back(child);
            // Read under the lock that adds the handle. Either `cancelAll` finds the child in the
            // list, or this sees the flag; a child started during a cancellation cannot slip
            // between the two.
            cancelled = cancelled_;
        }
        if (cancelled) child.cancel();  // it throws at its first step
    }

    void cancelAll() {
        std::vector<async::TaskHandle<void>> children;
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
            // Copied so that the cancelling happens without the lock, which a target ending at
            // that moment needs in `push`.
            children = children_;
        }
        for (const auto& child : children) child.cancel();
    }

    // The awaiting task keeps the group alive.
    struct NextFinished {
        TargetGroup* group = nullptr;

        // A first look that avoids suspending. An outcome pushed just after it is not missed,
        // because `park` looks again under the lock it parks under.
        bool await_ready() const { return group->hasFinished(); }
        template <async::detail::RuntimePromise P>
        bool await_suspend(std::coroutine_handle<P> handle) {
            // Once parked the task may be resumed on another thread before this returns: only
            // locals from here on.
            const auto keptGroup = group->shared_from_this();
            auto& promise = handle.promise();
            return keptGroup->park(handle, *promise.executor, promise.keepAlive());
        }
        Finished await_resume() { return group->take(); }
    };
    NextFinished next() { return NextFinished{this}; }

private:
    // What `push` needs to resume the parked task on that task's own executor. There is one slot,
    // so only one task may await `next` at a time.
    struct Waiter {
        std::coroutine_handle<> handle;
        async::Executor* executor = nullptr;
        async::detail::KeepAlive keepAlive;
    };

    // Parameters are taken by value because the coroutine runs on after `start` has returned; its
    // share keeps the group alive until the outcome is pushed.
    static async::Task<void> deliver(std::shared_ptr<TargetGroup> group, std::size_t index,
                                     async::Task<InstallTargetOutcome> work) {
        Finished finished{index, std::nullopt, nullptr};
        try {
            finished.outcome.emplace(co_await std::move(work));
        } catch (...) {
            // Cancellations are caught here too. Each started target must push exactly once, since
            // `runTargets` waits for as many outcomes as it started and would otherwise never end.
            finished.error = std::current_exception();
        }
        group->push(std::move(finished));
    }

    bool hasFinished() const {
        std::lock_guard guard(lock_);
        return !finished_.empty();
    }
    // False, without parking, when an outcome arrived meanwhile.
    bool park(std::coroutine_handle<> handle, async::Executor& executor, async::detail::KeepAlive keepAlive) {
        std::lock_guard guard(lock_);
        if (!finished_.empty()) return false;
        waiter_ = Waiter{handle, &executor, std::move(keepAlive)};
        return true;
    }
    void push(Finished finished) {
        std::optional<Waiter> waiter;
        {
            std::lock_guard guard(lock_);
            finished_.push_back(std::move(finished));
            // Taking the waiter out under the lock ensures it is resumed only once.
            waiter.swap(waiter_);
        }
        // Resumed after the lock is released, because the task's next step is `take`, which locks
        // again.
        if (waiter) async::detail::resumeOn(*waiter->executor, waiter->handle, std::move(waiter->keepAlive));
    }
    // Needs a non-empty queue. That holds because the single consumer gets here only after
    // `hasFinished` or `park` saw an outcome, or after `push` added one. Outcomes leave in the
    // order of finishing, not of starting.
    Finished take() {
        std::lock_guard guard(lock_);
        auto finished = std::move(finished_.front());
        finished_.pop_front();
        return finished;
    }

    mutable std::mutex lock_;
    // Handles stay listed after their targets have ended.
    std::vector<async::TaskHandle<void>> children_;
    // Never reset: once cancelled, the group also cancels each target started later.
    bool cancelled_ = false;
    std::deque<Finished> finished_;
    std::optional<Waiter> waiter_;
};

// `installer` and `blockingExecutor` are dereferenced without a check when a target runs, so both
// must be set.
InstalledPetRuntimePrewarmer::InstalledPetRuntimePrewarmer(std::shared_ptr<ActionVersionInstalling> installer,
                                                           LocalActionGeometryCacheMigrator geometryMigrator,
                                                           std::int64_t maxConcurrentInstalls,
                                                           std::shared_ptr<async::Executor> blockingExecutor)
    : installer_(std::move(installer)),
      geometryMigrator_(std::move(geometryMigrator)),
      // No room for a single target would wait forever.
      maxConcurrentInstalls_(std::max<std::int64_t>(maxConcurrentInstalls, 1)),
      blockingExecutor_(std::move(blockingExecutor)) {}

// A policy value of zero or below gives 1.
std::int64_t InstalledPetRuntimePrewarmer::maxConcurrentInstalls(const DesktopPolicyProvider& policyProvider) {
    return std::max<std::int64_t>(policyProvider.policy.nativeBehavior.actionPrewarmMaxConcurrentInstalls, 1);
}

// The targets follow the order of `sortedActionIds`, which later becomes the order of the result
// lists.
std::vector<InstalledPetRuntimePrewarmer::InstallTarget> InstalledPetRuntimePrewarmer::installTargets(
    const DesktopPetInstallManifest& manifest) {
    std::vector<InstallTarget> targets;
    for (const auto& actionId : manifest.sortedActionIds()) {
        const auto required = manifest.requiredActions.find(actionId);
        if (required == manifest.requiredActions.end()) continue;
        // An action of this kind gets no target, even when a version is bound to it.
        if (required->second.assetKind == DesktopPetInstallManifestAction::AssetKind::derivedTransform) continue;
        const auto bound = manifest.currentBindings.find(actionId);
        // The current binding wins over the required version: with v1 required and v2 bound, v2 is
        // the target.
        auto versionId =
            bound != manifest.currentBindings.end() ? std::optional(bound->second) : required->second.actionVersionId;
        // With neither a binding nor a required version the action is left out, so it counts
        // neither in the progress total nor as a failure.
        if (!versionId) continue;
        targets.push_back({actionId, std::move(*versionId)});
    }
    return targets;
}

async::Task<InstalledPetRuntimePrewarmResult> InstalledPetRuntimePrewarmer::prewarm(
    std::string petId, DesktopPetInstallManifest manifest, InstalledPetRuntimePrewarmProgressHandler onProgress) const {
    // `run` receives a copy of this object, so the returned task does not depend on the prewarmer
    // staying alive.
    return run(*this, std::move(petId), std::move(manifest), std::move(onProgress));
}

async::Task<InstalledPetRuntimePrewarmResult> InstalledPetRuntimePrewarmer::run(
    InstalledPetRuntimePrewarmer self, std::string petId, DesktopPetInstallManifest manifest,
    InstalledPetRuntimePrewarmProgressHandler onProgress) {
    auto targets = installTargets(manifest);
    // Without targets nothing would call the tracker, so the single "ready" record is sent here,
    // before the handler is moved away.
    if (targets.empty() && onProgress) onProgress({petId, "ready", 0, 0, 100});
    auto tracker = std::make_shared<PrewarmProgressTracker>(petId, static_cast<std::int64_t>(targets.size()),
                                                            std::move(onProgress));
    const auto outcomes = co_await self.runTargets(petId, std::move(targets), tracker);

    InstalledPetRuntimePrewarmResult result;
    result.petId = petId;
    // Outcomes come in target order whatever order they finished in, so each list keeps the
    // manifest's sorted order.
    for (const auto& outcome : outcomes) {
        using Disposition = InstallTargetOutcome::Disposition;
        switch (outcome.disposition) {
            case Disposition::installed:
                result.installedActionIds.push_back(outcome.actionId);
                break;
            case Disposition::skipped:
                result.skippedActionIds.push_back(outcome.actionId);
                break;
            case Disposition::migrated:
                result.migratedActionIds.push_back(outcome.actionId);
                break;
            case Disposition::failed:
                result.failures.push_back({outcome.actionId, outcome.actionVersionId, outcome.failureCode});
                break;
        }
    }
    co_return result;
}

async::Task<std::vector<InstalledPetRuntimePrewarmer::InstallTargetOutcome>> InstalledPetRuntimePrewarmer::runTargets(
    std::string petId, std::vector<InstallTarget> targets, std::shared_ptr<PrewarmProgressTracker> tracker) const {
    const auto context = co_await currentTaskContext();
    // Shared by this task, the stop callback and the children. If a stop was already requested,
    // the callback runs while it is being constructed, so the group is cancelled before its first
    // target starts.
    auto group = std::make_shared<TargetGroup>();
    // The prewarm's cancellation reaches every target, running or still to start.
    std::stop_callback cancelTargets(context.stopToken, [group] { group->cancelAll(); });

    // One slot per target, filled by index because targets finish in any order.
    std::vector<std::optional<InstallTargetOutcome>> slots(targets.size());
    std::size_t nextIndex = 0;
    std::size_t running = 0;
    std::exception_ptr failure;
    const auto startNext = [&] {
        const auto index = nextIndex++;
        // The child gets its own copies of the prewarmer, the id and the target, and runs on the
        // executor of the awaiting task.
        group->start(*context.executor, index, prewarmTarget(*this, petId, targets[index], index, tracker));
        running += 1;
    };

    // With 5 targets and a limit of 2, targets 0 and 1 start here; each success then starts the
    // next, so two run until none are left to start. Without targets both loops are skipped and
    // the result is empty.
    const auto width = std::min(targets.size(), static_cast<std::size_t>(maxConcurrentInstalls_));
    while (nextIndex < width) startNext();
    while (running > 0) {
        auto finished = co_await group->next();
        running -= 1;
        if (finished.error) {
            // The first error ends the prewarm once every other target has ended too.
            if (!failure) {
                // Only the first error is kept; those that follow are often just the cancellations
                // it caused.
                failure = finished.error;
                group->cancelAll();
            }
            // No replacement is started, so `running` falls to zero and the loop ends.
            continue;
        }
        slots[finished.index] = std::move(finished.outcome);
        // After a cancellation from outside, a target that still succeeded may start another one
        // here; the group cancels it at once, and its error then ends the prewarm.
        if (!failure && nextIndex < targets.size()) startNext();
    }
    // Thrown only after the loop, when no target is left running.
    if (failure) std::rethrow_exception(failure);

    std::vector<InstallTargetOutcome> outcomes;
    outcomes.reserve(slots.size());
    // Without a failure every target was started and filled its slot, so no slot is empty here.
    for (auto& slot : slots) outcomes.push_back(std::move(*slot));
    co_return outcomes;
}

// Each path that returns an outcome emits exactly one counted record; a path that throws emits
// none.
async::Task<InstalledPetRuntimePrewarmer::InstallTargetOutcome> InstalledPetRuntimePrewarmer::prewarmTarget(
    InstalledPetRuntimePrewarmer self, std::string petId, InstallTarget target, std::size_t index,
    std::shared_ptr<PrewarmProgressTracker> tracker) {
    using Disposition = InstallTargetOutcome::Disposition;
    // A target cancelled before it began stops here, before any file work or progress record.
    co_await async::checkCancellation();

    // Starts as failed with an empty code; the successful paths overwrite the disposition, and the
    // catch clauses fill in the code.
    InstallTargetOutcome outcome{index, target.actionId, target.actionVersionId, Disposition::failed, {}};
    const auto& migrator = self.geometryMigrator_;
    const auto& actionId = target.actionId;
    const auto& versionId = target.actionVersionId;

    // The lambda may capture by reference, since this coroutine's frame holds the values and waits
    // until the work is done.
    const bool prepared = co_await async::runBlocking(
        *self.blockingExecutor_, [&] { return migrator.isGeometryPrepared(petId, actionId, versionId); });
    if (prepared) {
        tracker->emit("preparing", true);
        outcome.disposition = Disposition::skipped;
        co_return outcome;
    }

    const bool installed = co_await async::runBlocking(
        *self.blockingExecutor_, [&] { return migrator.hasInstalledActionVersion(petId, actionId, versionId); });
    if (installed) {
        // Reports the start of the work without counting the target, which is not finished yet.
        tracker->emit("preparing", false);
        // A version the migrator cannot prepare is installed afresh below.
        std::optional<LocalActionGeometryCacheMigrationResult> migration;
        auto preparing =
            co_await async::attempt(migrator.prepareInstalledActionIfAvailable(petId, actionId, versionId));
        // An unsuccessful attempt and an empty answer both leave `migration` unset, so either one
        // leads on to the install.
        if (preparing) migration = std::move(*preparing.value);
        if (migration) {
            tracker->emit("preparing", true);
            // Counts as migrated only if a cache was really generated; otherwise there was nothing
            // to do and the target is skipped.
            outcome.disposition = migration->didGenerateCache ? Disposition::migrated : Disposition::skipped;
            co_return outcome;
        }
    }

    try {
        // Found at run time: an installer without progress support still works, but then only the
        // final record is sent for its install.
        if (auto* progressInstaller = dynamic_cast<ActionVersionProgressInstalling*>(self.installer_.get())) {
            // Named, not a temporary of the co_await expression (see CurrentTaskContext).
            const ActionVersionInstallProgressHandler recordProgress =
                [tracker](const ActionVersionInstallProgress& progress) { tracker->emit(progress.state, false); };
            (void)co_await progressInstaller->install(petId, actionId, versionId, recordProgress);
        } else {
            (void)co_await self.installer_->install(petId, actionId, versionId);
        }
        outcome.disposition = Disposition::installed;
    } catch (const async::TaskCancelled&) {
        // Must leave as a cancellation; recorded as a failure, it would let a cancelled prewarm
        // return a normal result.
        throw async::TaskCancelled{};
    } catch (const DesktopBridgeFailure& failure) {
        outcome.failureCode = failure.code;
    } catch (...) {
        // Errors without a code of their own share this one, and the other targets carry on.
        outcome.failureCode = "native_error";
    }
    // Failed installs count as finished too, so with 3 targets of which one fails the percentage
    // still goes 33, 67, 100.
    tracker->emit("preparing", true);
    co_return outcome;
}

}  // namespace plovtern
