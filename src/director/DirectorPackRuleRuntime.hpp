#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "director/DirectorMotionTimelines.hpp"
#include "director/DirectorPackActionIndex.hpp"
#include "director/DirectorPackHostCapabilities.hpp"
#include "director/DirectorPackRuleExecutionResult.hpp"
#include "director/DirectorPointerRuntimeInput.hpp"
#include "director/DirectorRuleGraph.hpp"
#include "localcache/ActionVersionInstallResult.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

// Where director rule runs take their dates and sleeps from; substituted in tests for reproducible timing.
class DirectorPackRuntimeClock {
public:
    virtual ~DirectorPackRuntimeClock() = default;
    // Callable from any thread.
    virtual DirectorPackRuntimeDate now() const = 0;
    // Suspends the calling task; throws async::TaskCancelled when the task is cancelled meanwhile.
    virtual async::Task<void> sleep(std::int64_t milliseconds) const = 0;
};

// The clock made of two functions. Defaults: the monotonic clock's now, and a cancellable sleep on the
// calling task's executor (a negative duration sleeps 0 ms).
class DirectorPackRuntimeClosureClock final : public DirectorPackRuntimeClock {
public:
    using NowProvider = std::function<DirectorPackRuntimeDate()>;
    using SleepProvider = std::function<async::Task<void>(std::int64_t milliseconds)>;
    explicit DirectorPackRuntimeClosureClock(NowProvider nowProvider = {}, SleepProvider sleepProvider = {});

    DirectorPackRuntimeDate now() const override;
    async::Task<void> sleep(std::int64_t milliseconds) const override;

private:
    NowProvider nowProvider_;
    SleepProvider sleepProvider_;
};

// Adds whole milliseconds (given as a double) to a date.
DirectorPackRuntimeDate directorDatePlusMilliseconds(DirectorPackRuntimeDate date, double milliseconds);
// (later - earlier) in milliseconds, rounded half away from zero; may be negative.
std::int64_t directorMillisecondsBetween(DirectorPackRuntimeDate earlier, DirectorPackRuntimeDate later);

// A pet's cooldowns and sequence lock. One per pet, made with its runtime slot and shared by every rule
// runtime built for the pet, so both outlive a restart of the pack. Thread-safe: each operation is one turn
// under the state's lock.
class DirectorPackRuntimeState {
public:
    struct SequenceLockResult {
        bool acquired = false;
        DirectorPackActiveSequence sequence;  // acquired: the new run; else the run that holds the lock
        bool operator==(const SequenceLockResult&) const = default;
    };

    // True while the key's date is later than `now`; an expired entry is removed.
    bool isCoolingDown(const std::string& key, DirectorPackRuntimeDate now);
    // Stores now + durationMs (replacing any earlier date, even a later one) and returns it.
    DirectorPackRuntimeDate setCooldown(const std::string& key, std::int64_t durationMs, DirectorPackRuntimeDate now);
    std::optional<DirectorPackRuntimeDate> cooldownUntil(const std::string& key) const;
    std::map<std::string, DirectorPackRuntimeDate> snapshotCooldowns() const;
    // Blocked with the running sequence when one runs; else a fresh run holds the lock.
    SequenceLockResult beginSequence(const std::string& entrypointId, const std::string& sequenceId,
                                     DirectorPackRuntimeDate now);
    // Releases the lock only when that run holds it: a stale run never unlocks a newer one.
    void finishSequence(const std::string& runId);
    std::optional<DirectorPackActiveSequence> activeSequenceSnapshot() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DirectorPackRuntimeDate> cooldownUntilByKey_;
    std::optional<DirectorPackActiveSequence> activeSequence_;
};

// What sequence execution hands the playback host with each action it plays.
struct DirectorPackPlayActionRequest {
    std::string entrypointId;
    std::string sequenceId;
    std::string requestedActionId;
    std::optional<std::string> playbackMode;  // the step's, as written
    std::optional<std::string> mirrorMode;    // the step's, as written
    bool usedFallback = false;
    bool operator==(const DirectorPackPlayActionRequest&) const = default;
};

// The rule runtime's way to the pet window for action playback.
class DirectorPackActionPlaybackHosting {
public:
    virtual ~DirectorPackActionPlaybackHosting() = default;
    // Loads the actions' frames before a sequence plays them; may throw.
    virtual async::Task<void> prepare(std::vector<ActionVersionInstallResult> actions) = 0;
    virtual async::Task<void> release(std::vector<ActionVersionInstallResult> actions) = 0;
    // Whether playback of the version started.
    virtual async::Task<bool> play(ActionVersionInstallResult action, DirectorPackPlayActionRequest request) = 0;
};

// The playback host whose three functions run on the main executor; the caller continues on its own.
class DirectorPackMainActorActionPlaybackHost final : public DirectorPackActionPlaybackHosting {
public:
    using Prepare = std::function<async::Task<void>(std::vector<ActionVersionInstallResult>)>;
    using Release = std::function<void(const std::vector<ActionVersionInstallResult>&)>;
    using Play = std::function<bool(const ActionVersionInstallResult&, const DirectorPackPlayActionRequest&)>;
    DirectorPackMainActorActionPlaybackHost(std::shared_ptr<async::Executor> mainExecutor, Prepare prepare,
                                            Release release, Play play);

    async::Task<void> prepare(std::vector<ActionVersionInstallResult> actions) override;
    async::Task<void> release(std::vector<ActionVersionInstallResult> actions) override;
    async::Task<bool> play(ActionVersionInstallResult action, DirectorPackPlayActionRequest request) override;

private:
    std::shared_ptr<async::Executor> mainExecutor_;
    Prepare prepare_;
    Release release_;
    Play play_;
};

struct DirectorPackRuleRuntimeOptions {
    std::int64_t maxSequenceDurationMs = 30000;  // the budget of one sequence run
    bool operator==(const DirectorPackRuleRuntimeOptions&) const = default;
};

// One thing that happened, offered to the rules.
struct DirectorPackRuntimeTrigger {
    struct Manual {
        std::string triggerId;
        bool operator==(const Manual&) const = default;
    };
    // Each timer entrypoint keeps its own origin, so the runner offers one reading per timer entrypoint,
    // naming it; a reading that names no entrypoint stands for every timer entrypoint.
    struct Timer {
        std::int64_t elapsedMs = 0;
        std::optional<std::string> entrypointId;
        bool operator==(const Timer&) const = default;
    };
    struct Idle {
        std::int64_t idleMs = 0;
        bool operator==(const Idle&) const = default;
    };
    struct DesktopEvent {
        std::string eventName;
        bool operator==(const DesktopEvent&) const = default;
    };
    std::variant<Manual, Timer, Idle, DesktopEvent, DirectorPointerRuntimeInput> value;
    bool operator==(const DirectorPackRuntimeTrigger&) const = default;

    static DirectorPackRuntimeTrigger manual(std::string triggerId) { return {Manual{std::move(triggerId)}}; }
    static DirectorPackRuntimeTrigger timer(std::int64_t elapsedMs, std::optional<std::string> entrypointId = {}) {
        return {Timer{elapsedMs, std::move(entrypointId)}};
    }
    static DirectorPackRuntimeTrigger idle(std::int64_t idleMs) { return {Idle{idleMs}}; }
    static DirectorPackRuntimeTrigger desktopEvent(std::string name) { return {DesktopEvent{std::move(name)}}; }
    static DirectorPackRuntimeTrigger pointer(DirectorPointerRuntimeInput input) { return {std::move(input)}; }
};

// The time budget of one executed sequence, shared by its nested branches.
struct DirectorPackSequenceExecutionContext {
    DirectorPackRuntimeDate startedAt;
    std::int64_t maxDurationMs = 0;
    // maxDurationMs minus the elapsed milliseconds (a negative elapsed counts as 0); may be negative.
    std::int64_t rawRemainingDurationMs(DirectorPackRuntimeDate now) const;
    // The same, never below 0.
    std::int64_t remainingDurationMs(DirectorPackRuntimeDate now) const;
};

// How long one pass of the version's frames plays, in ms (at least 250): from its loaded frames when it
// carries them, else from its manifest file (frameCount 1 and fps 12 standing in for unusable members).
std::int64_t directorRulePlaybackDurationMs(const ActionVersionInstallResult& action);

// One pack's rules for one pet, with what they call. A value: copies share the pet's state, hosts and clock.
struct DirectorPackRuleRuntime {
    using RandomSampleProvider = std::function<double()>;
    using SequenceActivityCallback = std::function<async::Task<void>(bool active)>;

    std::shared_ptr<const DirectorRuleGraph> graph;
    std::shared_ptr<const DirectorPackActionIndex> actionIndex;
    std::shared_ptr<DirectorPackActionPlaybackHosting> host;
    std::shared_ptr<DirectorPackHostCapabilityHosting> hostCapabilities;
    std::shared_ptr<DirectorPackRuntimeState> state;
    std::shared_ptr<const DirectorPackRuntimeClock> clock;
    DirectorPackRuleRuntimeOptions options;
    RandomSampleProvider randomSampleProvider;  // one sample per call, expected in [0, 1); any thread
    // May be empty. Told true before a sequence's actions are prepared and false once its lock and actions are
    // given back, also while a failed or cancelled run unwinds: a hop to the main executor inside it then
    // reports the cancellation on arrival, so it should catch async::TaskCancelled there and still do its work.
    SequenceActivityCallback onSequenceActivityChanged;
    // The pack's timelines, so that a playTimeline step is held to the budget like a timed capability.
    std::shared_ptr<const DirectorMotionTimelines> motionTimelines;

    // A uniform sample in [0, 1) from the system's random generator.
    static RandomSampleProvider defaultRandomSampleProvider();

    // Selects an entrypoint for the triggers and runs its sequence under the pet's lock. Nothing matching
    // and a busy pet are results (skipped, blocked); throws only what the host's prepare or the steps throw
    // (cancellation included), after releasing the lock and the prepared actions. The task works on a copy
    // of this runtime, so the caller's copy need not outlive it.
    async::Task<DirectorPackRuleExecutionResult> run(std::vector<DirectorPackRuntimeTrigger> triggers) const;

    // The enabled entrypoint that matches a trigger, passes its cooldown and then its probability, highest
    // priority first (ties: smaller id); none when every candidate fails.
    std::optional<DirectorRuleEntrypoint> selectEntrypoint(const std::vector<DirectorPackRuntimeTrigger>& triggers) const;

    // Whether the entrypoint matches the runtime trigger (probability plays no part); a timer reading that
    // names an entrypoint matches only that one.
    static bool matches(const DirectorRuleEntrypoint& entrypoint, const DirectorPackRuntimeTrigger& trigger);
    // The weighted branch for one clamped sample; 0 without drawing for an empty list or a non-positive sum.
    static std::size_t selectRandomBranch(const std::vector<DirectorRuleRandomBranch>& branches,
                                          const RandomSampleProvider& randomSampleProvider);
    // Clamps a sample to [0, 1]: not finite or negative counts as 0.
    static double clampSample(double sample);

private:
    static async::Task<DirectorPackRuleExecutionResult> runCopy(DirectorPackRuleRuntime self,
                                                                 std::vector<DirectorPackRuntimeTrigger> triggers);
    // Carries out the steps in order within the context's budget, extending `result` in place.
    async::Task<void> execute(const std::vector<DirectorRuleStep>& steps, const DirectorRuleEntrypoint& entrypoint,
                              const DirectorRuleSequence& sequence, const DirectorPackSequenceExecutionContext& context,
                              DirectorPackRuleExecutionResult& result) const;
    async::Task<void> executeWait(std::int64_t durationMs, const DirectorPackSequenceExecutionContext& context,
                                  DirectorPackRuleExecutionResult& result) const;
};

}  // namespace plovtern
