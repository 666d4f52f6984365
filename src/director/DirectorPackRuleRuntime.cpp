/*
 * Chooses at most one rule for a batch of triggers and runs its step sequence, one run at a time
 * for each shared state. A run goes from selection to the sequence lock, then the activity
 * callback, frame preparation, the steps and the cooldown, and ends with a clean-up that also runs
 * after a failure. Cooldowns and the lock live in a mutex-guarded state reached through a shared
 * pointer, and the mutex is never held across a suspension. Selection reads the cooldowns that
 * earlier runs stored, so both sides must build the same key.
 */
#include "director/DirectorPackRuleRuntime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "platform/UUID.hpp"
#include "platform/async/Awaitables.hpp"

namespace plovtern {

std::string_view toString(DirectorPackRuleExecutionStatus status) {
    switch (status) {
        case DirectorPackRuleExecutionStatus::skipped:
            return "skipped";
        case DirectorPackRuleExecutionStatus::completed:
            return "completed";
        case DirectorPackRuleExecutionStatus::blocked:
            return "blocked";
        case DirectorPackRuleExecutionStatus::timedOut:
            return "timedOut";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. The
    // switch has no default, so a compiler can warn when a new enumerator lacks a case.
    return "skipped";
}

bool DirectorPackRuleExecutionResult::didRun() const {
    return status == DirectorPackRuleExecutionStatus::completed || status == DirectorPackRuleExecutionStatus::timedOut;
}

// Skipped and blocked results built by runCopy hold no played actions or capability records, so
// they yield false. A completed run yields true as soon as one action was not accepted, even if
// the others were.
bool DirectorPackRuleExecutionResult::requiresHostRecovery() const {
    if (status == DirectorPackRuleExecutionStatus::timedOut) return true;
    const bool refused = std::any_of(playedActions.begin(), playedActions.end(),
                                     [](const DirectorPackPlayedAction& played) { return !played.accepted; });
    if (refused) return true;
    return std::any_of(hostCapabilities.begin(), hostCapabilities.end(),
                       [](const DirectorPackHostCapabilityExecutionRecord& record) {
                           return record.status == DirectorPackHostCapabilityResultStatus::rejected;
                       });
}

// MARK: - Clock and dates

DirectorPackRuntimeClosureClock::DirectorPackRuntimeClosureClock(NowProvider nowProvider, SleepProvider sleepProvider)
    : nowProvider_(std::move(nowProvider)), sleepProvider_(std::move(sleepProvider)) {}

DirectorPackRuntimeDate DirectorPackRuntimeClosureClock::now() const {
    // The provider is called without a lock, so a supplied one must itself bear calls from several
    // threads.
    return nowProvider_ ? nowProvider_() : std::chrono::steady_clock::now();
}

async::Task<void> DirectorPackRuntimeClosureClock::sleep(std::int64_t milliseconds) const {
    // A supplied provider receives the duration unchanged, negative values included; only the
    // default path below clamps to 0.
    if (sleepProvider_) {
        auto slept = sleepProvider_(milliseconds);
        co_await std::move(slept);
        co_return;
    }
    // The default sleep takes seconds, so 1500 ms becomes 1.5.
    co_await async::sleepFor(static_cast<double>(std::max<std::int64_t>(milliseconds, 0)) / 1000.0);
}

DirectorPackRuntimeDate directorDatePlusMilliseconds(DirectorPackRuntimeDate date, double milliseconds) {
    // Converting NaN or infinity to integer clock ticks is undefined, so such an offset leaves the
    // date as it was.
    if (!std::isfinite(milliseconds)) return date;
    const std::chrono::duration<double, std::milli> interval(milliseconds);
    return date + std::chrono::duration_cast<DirectorPackRuntimeDate::duration>(interval);
}

std::int64_t directorMillisecondsBetween(DirectorPackRuntimeDate earlier, DirectorPackRuntimeDate later) {
    const std::chrono::duration<double, std::milli> difference = later - earlier;
    // Rounding instead of truncating turns 1499.6 ms into 1500 and -1.5 ms into -2.
    return static_cast<std::int64_t>(std::round(difference.count()));
}

// MARK: - Runtime state

bool DirectorPackRuntimeState::isCoolingDown(const std::string& key, DirectorPackRuntimeDate now) {
    std::lock_guard lock(mutex_);
    const auto found = cooldownUntilByKey_.find(key);
    if (found == cooldownUntilByKey_.end()) return false;
    // The end date itself no longer counts: with an end at 5000 ms, a query at 4999 is still
    // cooling down and one at 5000 is not.
    if (found->second > now) return true;
    // Expired entries are dropped only here, when their key is queried. Until then cooldownUntil
    // and snapshotCooldowns can still return dates that have passed.
    cooldownUntilByKey_.erase(found);
    return false;
}

DirectorPackRuntimeDate DirectorPackRuntimeState::setCooldown(const std::string& key, std::int64_t durationMs,
                                                              DirectorPackRuntimeDate now) {
    // A zero or negative duration gives a date not later than now, so the key is stored but does
    // not hold anything back.
    const auto until = directorDatePlusMilliseconds(now, static_cast<double>(durationMs));
    std::lock_guard lock(mutex_);
    cooldownUntilByKey_[key] = until;
    return until;
}

std::optional<DirectorPackRuntimeDate> DirectorPackRuntimeState::cooldownUntil(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = cooldownUntilByKey_.find(key);
    if (found == cooldownUntilByKey_.end()) return std::nullopt;
    return found->second;
}

std::map<std::string, DirectorPackRuntimeDate> DirectorPackRuntimeState::snapshotCooldowns() const {
    std::lock_guard lock(mutex_);
    return cooldownUntilByKey_;
}

DirectorPackRuntimeState::SequenceLockResult DirectorPackRuntimeState::beginSequence(const std::string& entrypointId,
                                                                                     const std::string& sequenceId,
                                                                                     DirectorPackRuntimeDate now) {
    std::lock_guard lock(mutex_);
    // The test and the assignment below share one lock hold, so two runs starting together cannot
    // both acquire the sequence.
    if (activeSequence_) return {false, *activeSequence_};
    activeSequence_ = DirectorPackActiveSequence{UUID::random().uuidString(), entrypointId, sequenceId, now};
    return {true, *activeSequence_};
}

void DirectorPackRuntimeState::finishSequence(const std::string& runId) {
    std::lock_guard lock(mutex_);
    // A second call with the same id, or a call when nothing runs, changes nothing.
    if (activeSequence_ && activeSequence_->runId == runId) activeSequence_.reset();
}

std::optional<DirectorPackActiveSequence> DirectorPackRuntimeState::activeSequenceSnapshot() const {
    std::lock_guard lock(mutex_);
    return activeSequence_;
}

// MARK: - Main-executor playback host

DirectorPackMainActorActionPlaybackHost::DirectorPackMainActorActionPlaybackHost(
    std::shared_ptr<async::Executor> mainExecutor, Prepare prepare, Release release, Play play)
    : mainExecutor_(std::move(mainExecutor)),
      prepare_(std::move(prepare)),
      release_(std::move(release)),
      play_(std::move(play)) {}

async::Task<void> DirectorPackMainActorActionPlaybackHost::prepare(std::vector<ActionVersionInstallResult> actions) {
    // If the switch reports a cancellation, it leaves this method before prepare_ is called;
    // release handles the same case differently.
    co_await async::switchTo(*mainExecutor_);
    if (!prepare_) co_return;
    auto prepared = prepare_(std::move(actions));
    co_await std::move(prepared);
}

async::Task<void> DirectorPackMainActorActionPlaybackHost::release(std::vector<ActionVersionInstallResult> actions) {
    // Release also runs while a cancelled run unwinds: the switch has already moved the task to the main
    // executor when it reports the cancellation, so the frames are let go all the same.
    try {
        co_await async::switchTo(*mainExecutor_);
    } catch (const async::TaskCancelled&) {
    }
    if (release_) release_(actions);
}

async::Task<bool> DirectorPackMainActorActionPlaybackHost::play(ActionVersionInstallResult action,
                                                                DirectorPackPlayActionRequest request) {
    co_await async::switchTo(*mainExecutor_);
    // Without a play function the answer is false, the same as playback that did not start.
    co_return play_ ? play_(action, request) : false;
}

// MARK: - Selection

DirectorPackRuleRuntime::RandomSampleProvider DirectorPackRuleRuntime::defaultRandomSampleProvider() {
    return [] {
        // One generator per thread, seeded on first use, lets the provider be called from several
        // threads without a lock.
        thread_local std::mt19937_64 generator{std::random_device{}()};
        // 53 random bits over 2^53: uniform in [0, 1), never 1.
        return static_cast<double>(generator() >> 11) * 0x1.0p-53;
    };
}

double DirectorPackRuleRuntime::clampSample(double sample) {
    // Positive infinity also becomes 0, not 1. A sample of 0 passes every positive probability,
    // while a sample of 1 fails every probability below 1.
    if (!std::isfinite(sample) || sample < 0) return 0;
    return std::min(sample, 1.0);
}

namespace {

// Visitor over the rule's trigger kind. Each overload asks the runtime trigger for the same kind
// and gets null when it holds another, so mismatched kinds never match. It keeps references only
// and must not outlive the call to matches.
struct TriggerMatcher {
    const DirectorRuleEntrypoint& entrypoint;
    const DirectorPackRuntimeTrigger& runtime;

    bool operator()(const DirectorRuleTrigger::Manual& rule) const {
        const auto* manual = std::get_if<DirectorPackRuntimeTrigger::Manual>(&runtime.value);
        return manual && manual->triggerId == rule.triggerId;
    }
    bool operator()(const DirectorRuleTrigger::Idle& rule) const {
        const auto* idle = std::get_if<DirectorPackRuntimeTrigger::Idle>(&runtime.value);
        return idle && idle->idleMs >= rule.minIdleMs;
    }
    bool operator()(const DirectorRuleTrigger::Timer& rule) const {
        const auto* timer = std::get_if<DirectorPackRuntimeTrigger::Timer>(&runtime.value);
        if (!timer) return false;
        // A reading taken against one entrypoint's origin says nothing about the others.
        if (timer->entrypointId && *timer->entrypointId != entrypoint.entrypointId) return false;
        // The limit is inclusive and a late reading still counts: 61200 ms matches an interval of
        // 60000.
        return timer->elapsedMs >= rule.intervalMs;
    }
    bool operator()(const DirectorRuleTrigger::DesktopEvent& rule) const {
        const auto* event = std::get_if<DirectorPackRuntimeTrigger::DesktopEvent>(&runtime.value);
        return event && event->eventName == rule.eventName;
    }
    // Every condition the rule sets must hold, and an unset one does not restrict. Bounds are
    // inclusive: with a distance range of 50 to 200, both 50.0 and 200.0 pass and 200.5 fails.
    bool operator()(const DirectorPointerRuleTrigger& rule) const {
        const auto* input = std::get_if<DirectorPointerRuntimeInput>(&runtime.value);
        if (!input) return false;
        if (input->interactions.empty() || !input->interactions.contains(rule.interaction)) return false;
        if (rule.zone && *rule.zone != input->zone) return false;
        if (rule.minDistancePx && input->distancePx < static_cast<double>(*rule.minDistancePx)) return false;
        if (rule.maxDistancePx && input->distancePx > static_cast<double>(*rule.maxDistancePx)) return false;
        if (rule.minDwellMs && input->dwellMs < *rule.minDwellMs) return false;
        if (rule.minSpeedPxPerSec && input->speedPxPerSec < *rule.minSpeedPxPerSec) return false;
        return true;
    }
};

// Manual and desktop event rules carry no probability; selectEntrypoint treats an empty value as
// certain and draws no sample.
std::optional<double> triggerProbability(const DirectorRuleTrigger& trigger) {
    if (const auto* idle = std::get_if<DirectorRuleTrigger::Idle>(&trigger.value)) return idle->probability;
    if (const auto* timer = std::get_if<DirectorRuleTrigger::Timer>(&trigger.value)) return timer->probability;
    if (const auto* pointer = std::get_if<DirectorPointerRuleTrigger>(&trigger.value)) return pointer->probability;
    return std::nullopt;
}

// Used both to check a cooldown and to store it, so the two cannot drift apart. Entrypoints that
// name the same cooldownKey share one cooldown; without a key, an id of "wave" gives
// "entrypoint:wave".
std::string cooldownKeyOf(const DirectorRuleEntrypoint& entrypoint) {
    return entrypoint.cooldownKey ? *entrypoint.cooldownKey : "entrypoint:" + entrypoint.entrypointId;
}

DirectorPackRuleExecutionResult startedResult(const DirectorRuleEntrypoint& entrypoint,
                                              const DirectorRuleSequence& sequence,
                                              DirectorPackRuleExecutionStatus status) {
    DirectorPackRuleExecutionResult result;
    result.entrypointId = entrypoint.entrypointId;
    result.sequenceId = sequence.sequenceId;
    result.status = status;
    return result;
}

}  // namespace

bool DirectorPackRuleRuntime::matches(const DirectorRuleEntrypoint& entrypoint,
                                      const DirectorPackRuntimeTrigger& trigger) {
    return std::visit(TriggerMatcher{entrypoint, trigger}, entrypoint.trigger.value);
}

std::optional<DirectorRuleEntrypoint> DirectorPackRuleRuntime::selectEntrypoint(
    const std::vector<DirectorPackRuntimeTrigger>& triggers) const {
    if (!graph) return std::nullopt;
    // The pointers refer into the graph's own list, which stays put during selection; the winner
    // is returned as a copy.
    std::vector<const DirectorRuleEntrypoint*> candidates;
    for (const auto& entrypoint : graph->entrypoints) {
        if (!entrypoint.enabled) continue;
        // An entrypoint matched by several triggers becomes a candidate once, so it gets a single
        // probability draw.
        const bool matched = std::any_of(triggers.begin(), triggers.end(),
                                         [&](const DirectorPackRuntimeTrigger& t) { return matches(entrypoint, t); });
        if (matched) candidates.push_back(&entrypoint);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const DirectorRuleEntrypoint* a, const DirectorRuleEntrypoint* b) {
                         if (a->priority != b->priority) return a->priority > b->priority;
                         return a->entrypointId < b->entrypointId;
                     });
    for (const auto* candidate : candidates) {
        // A cooldownKey without cooldownMs is still checked: such an entrypoint waits for
        // cooldowns stored under that key by others, though its own runs start none.
        if (candidate->cooldownKey || candidate->cooldownMs) {
            const auto now = clock->now();
            if (state->isCoolingDown(cooldownKeyOf(*candidate), now)) continue;
        }
        // The cooldown gate comes first, so a held-back candidate never consumes a sample.
        if (const auto probability = triggerProbability(candidate->trigger)) {
            // A probability of 0 or less never passes and 1 or more passes without a draw. In
            // between, 0.3 passes with a sample of 0.29 and fails with 0.3. A failed draw moves on
            // to the next candidate, which draws its own sample. With no provider the sample is 0,
            // so each positive probability passes.
            if (*probability <= 0) continue;
            if (*probability < 1) {
                const double sample = clampSample(randomSampleProvider ? randomSampleProvider() : 0.0);
                if (!(*probability > sample)) continue;
            }
        }
        return *candidate;
    }
    return std::nullopt;
}

// MARK: - One run

async::Task<DirectorPackRuleExecutionResult> DirectorPackRuleRuntime::run(
    std::vector<DirectorPackRuntimeTrigger> triggers) const {
    // This method is not a coroutine itself: a member coroutine would keep only a pointer to this
    // object, whereas passing it by value stores the copy in the task's frame.
    return runCopy(*this, std::move(triggers));
}

async::Task<DirectorPackRuleExecutionResult> DirectorPackRuleRuntime::runCopy(
    DirectorPackRuleRuntime self, std::vector<DirectorPackRuntimeTrigger> triggers) {
    const auto entrypoint = self.selectEntrypoint(triggers);
    if (!entrypoint) co_return DirectorPackRuleExecutionResult{};
    // The sequence is used across suspensions below; self holds the graph for the whole run and so
    // keeps it alive.
    const DirectorRuleSequence* sequence = self.graph->sequence(entrypoint->sequenceId);
    // Returning before the lock is taken means there is nothing to give back.
    if (!sequence) co_return DirectorPackRuleExecutionResult{};

    // Selection comes before the lock, so a blocked run may already have used random samples, but
    // it stores no cooldown.
    const auto lock = self.state->beginSequence(entrypoint->entrypointId, sequence->sequenceId, self.clock->now());
    if (!lock.acquired) {
        auto blocked = startedResult(*entrypoint, *sequence, DirectorPackRuleExecutionStatus::blocked);
        blocked.blockedBy = lock.sequence;
        blocked.skippedSteps.push_back({"sequence", "sequenceAlreadyRunning"});
        co_return blocked;
    }

    // The status starts as completed. execute receives the result by reference and is the one call
    // before the return that can change it.
    auto result = startedResult(*entrypoint, *sequence, DirectorPackRuleExecutionStatus::completed);
    const auto prepared = self.actionIndex
                              ? self.actionIndex->resolveUniqueActions(DirectorRuleStep::actionIds(sequence->steps))
                              : std::vector<ActionVersionInstallResult>{};
    bool announced = false;
    std::exception_ptr failure;
    try {
        if (self.onSequenceActivityChanged) {
            // Set before the call, so a callback that throws partway through the true notice is
            // still told false.
            announced = true;
            auto told = self.onSequenceActivityChanged(true);
            co_await std::move(told);
        }
        if (!prepared.empty()) {
            auto preparing = self.host->prepare(prepared);
            co_await std::move(preparing);
        }
        // The budget starts after preparation: two seconds spent loading frames take nothing from
        // the default 30000 ms.
        const DirectorPackSequenceExecutionContext context{self.clock->now(), self.options.maxSequenceDurationMs};
        auto executing = self.execute(sequence->steps, *entrypoint, *sequence, context, result);
        co_await std::move(executing);
        // Reached only when the steps return without throwing. The cooldown counts from the end of
        // the sequence: a 4 s sequence with a 10 s cooldown holds its key until 14 s after its
        // start. Storing it before the lock is released lets a selection made after the release
        // see it.
        if (entrypoint->cooldownMs) {
            const auto key = cooldownKeyOf(*entrypoint);
            const auto until = self.state->setCooldown(key, *entrypoint->cooldownMs, self.clock->now());
            result.cooldownsSet.push_back({key, *entrypoint->cooldownMs, until});
        }
    } catch (...) {
        // A catch handler cannot contain co_await, so the exception is kept and the awaiting
        // clean-up happens after the block.
        failure = std::current_exception();
    }

    // Whatever happened, the lock, the frames and the activity flag are given back, in that order; a failure
    // while giving back never hides the run's own outcome.
    self.state->finishSequence(lock.sequence.runId);
    try {
        // Called even when preparation was skipped, failed or never reached, so the host must
        // accept a list that is empty or whose frames were not loaded.
        auto releasing = self.host->release(prepared);
        co_await std::move(releasing);
    } catch (...) {
    }
    if (announced) {
        try {
            auto told = self.onSequenceActivityChanged(false);
            co_await std::move(told);
        } catch (...) {
        }
    }
    // The caller then gets only the exception; the record of steps already carried out is dropped
    // with the result.
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace plovtern
