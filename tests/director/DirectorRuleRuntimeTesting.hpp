/*
 * Test support for running director rule graphs against fakes in virtual time. The JSON builders
 * make the document a graph is read from, and Harness wires that graph, an action index, both
 * recording hosts and a sample script into one runtime. A test scripts answers and samples first,
 * then runs triggers through the harness and reads what the hosts stored, in call order. The
 * callbacks given to the runtime point back into the harness, so it has to stay in place while the
 * runtime is used.
 */
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "director/DirectorPackRuleRuntime.hpp"
#include "platform/async/Async.hpp"

// Rule runs on virtual time: one manual executor runs the run's task, the clock reads the executor's time
// and the default clock sleep sleeps on it. Hosts record what they are asked and answer from scripts.
namespace plovtern::testing::rules {

using nlohmann::json;

// Virtual time zero lies 1000 hours after a default-constructed date, so a date left unset cannot
// be mistaken for at(0).
inline const DirectorPackRuntimeDate base = DirectorPackRuntimeDate{} + std::chrono::hours(1000);

// The harness clock uses the same conversion, so a test can compare recorded dates with at():
// at(1500) is 1.5 seconds into the run.
inline DirectorPackRuntimeDate at(double milliseconds) { return directorDatePlusMilliseconds(base, milliseconds); }

// Goes through the real reader instead of filling the graph by hand, so the arguments must have
// the document form that reader accepts.
inline DirectorRuleGraph graphOf(json entrypoints, json sequences) {
    const json document = {{"schemaVersion", "director-rules.v1"},
                           {"entrypoints", std::move(entrypoints)},
                           {"sequences", std::move(sequences)}};
    return DirectorRuleGraph::read(*JSONValue::fromAny(document));
}

inline json entrypoint(const std::string& id, json trigger, const std::string& sequenceId, int priority = 0) {
    return {{"entrypointId", id}, {"trigger", std::move(trigger)}, {"sequenceId", sequenceId}, {"priority", priority}};
}

// The object with the extra members set.
inline json with(json object, const json& extra) {
    // update overwrites a member that is already there, so extra wins: an object with priority 0
    // and an extra priority 5 ends with 5. The object came in by value, so the caller's copy stays
    // as it was.
    object.update(extra);
    return object;
}

inline json sequence(const std::string& id, json steps) { return {{"sequenceId", id}, {"steps", std::move(steps)}}; }

inline json manualTrigger(const std::string& id) { return {{"type", "manual"}, {"triggerId", id}}; }

inline ActionVersionInstallResult installed(const std::string& actionId, std::optional<std::string> loopType = {}) {
    ActionVersionInstallResult action;
    action.petId = "pet-7";
    action.actionId = actionId;
    // The version id is derived from the action id: "wave" becomes "wave_v1".
    action.actionVersionId = actionId + "_v1";
    action.playbackLoopType = std::move(loopType);
    // No manifest on disk: a playback wait lasts the 250 ms floor.
    action.manifestURL = "/nonexistent/plovtern-director-tests/" + actionId + "/manifest.json";
    return action;
}

// The events list gives the order across the three calls, while the vectors keep the full
// arguments of each call for closer checks.
class RecordingPlaybackHost final : public DirectorPackActionPlaybackHosting {
public:
    struct Play {
        ActionVersionInstallResult action;
        DirectorPackPlayActionRequest request;
    };
    std::vector<std::string> events;  // "prepare:a,b", "play:a", "release:a,b"
    std::vector<std::vector<ActionVersionInstallResult>> prepared;
    std::vector<std::vector<ActionVersionInstallResult>> released;
    std::vector<Play> plays;
    std::map<std::string, bool> acceptByActionId;  // default: accepted
    std::function<void()> failPrepare;             // throws when set

    async::Task<void> prepare(std::vector<ActionVersionInstallResult> actions) override {
        events.push_back("prepare:" + names(actions));
        prepared.push_back(actions);
        // Runs after the recording, so a prepare that fails still shows up in events and prepared.
        if (failPrepare) failPrepare();
        co_return;
    }
    async::Task<void> release(std::vector<ActionVersionInstallResult> actions) override {
        events.push_back("release:" + names(actions));
        released.push_back(std::move(actions));
        co_return;
    }
    async::Task<bool> play(ActionVersionInstallResult action, DirectorPackPlayActionRequest request) override {
        // The event and the lookup below need actionId, so both come before the action is moved
        // into plays.
        events.push_back("play:" + action.actionId);
        const auto found = acceptByActionId.find(action.actionId);
        // Only an explicit false refuses an action. A refused play is recorded like an accepted
        // one.
        const bool accepted = found == acceptByActionId.end() || found->second;
        plays.push_back({std::move(action), std::move(request)});
        co_return accepted;
    }

    // Joins the ids with commas: actions a and b give "a,b", and an empty list gives "", so its
    // event reads "release:".
    static std::string names(const std::vector<ActionVersionInstallResult>& actions) {
        std::string text;
        for (const auto& action : actions) text += (text.empty() ? "" : ",") + action.actionId;
        return text;
    }
};

class RecordingCapabilityHost final : public DirectorPackHostCapabilityHosting {
public:
    std::vector<DirectorPackHostCapabilityRequest> requests;
    std::map<DirectorPackHostCapabilityKind, DirectorPackHostCapabilityResult> answers;  // default: accepted
    std::int64_t takesMs = 0;  // how long each capability keeps the sequence busy, in virtual time

    async::Task<DirectorPackHostCapabilityResult> performDirectorHostCapability(
        DirectorPackHostCapabilityRequest request) override {
        requests.push_back(request);
        // sleepFor takes seconds, so 250 ms is passed as 0.25. The answer is looked up after the
        // sleep, so a test may still change it while the capability is busy.
        if (takesMs > 0) co_await async::sleepFor(static_cast<double>(takesMs) / 1000.0);
        const auto found = answers.find(request.capability);
        co_return found == answers.end() ? DirectorPackHostCapabilityResult{} : found->second;
    }
};

// Samples handed out in order; running out is a test fault.
struct ScriptedSamples {
    std::deque<double> samples;
    int drawn = 0;
    // The returned function holds a pointer to this object, so the script must outlive the
    // provider and must not move.
    DirectorPackRuleRuntime::RandomSampleProvider provider() {
        return [this] {
            if (samples.empty()) throw std::logic_error("no random sample scripted");
            // Counted after the empty check, so drawn is the number of samples really handed out.
            ++drawn;
            const double sample = samples.front();
            samples.pop_front();
            return sample;
        };
    }
};

// One pet's rule runtime over a graph, on virtual time.
struct Harness {
    // Declared first and therefore destroyed last, after the runtime whose clock reads it.
    async::ManualExecutor executor;
    std::shared_ptr<RecordingPlaybackHost> host = std::make_shared<RecordingPlaybackHost>();
    std::shared_ptr<RecordingCapabilityHost> capabilities = std::make_shared<RecordingCapabilityHost>();
    std::shared_ptr<DirectorPackRuntimeState> state = std::make_shared<DirectorPackRuntimeState>();
    ScriptedSamples samples;
    std::vector<bool> activity;
    DirectorPackRuleRuntime runtime;

    // The clock, sample and activity callbacks capture addresses inside this object, so a harness
    // must not be copied or moved once built.
    explicit Harness(DirectorRuleGraph graph, std::vector<ActionVersionInstallResult> actions = {},
                     std::int64_t maxSequenceDurationMs = 30000) {
        runtime.graph = std::make_shared<const DirectorRuleGraph>(std::move(graph));
        runtime.actionIndex = std::make_shared<const DirectorPackActionIndex>(std::move(actions), std::nullopt);
        runtime.host = host;
        runtime.hostCapabilities = capabilities;
        runtime.state = state;
        runtime.clock =
            std::make_shared<const DirectorPackRuntimeClosureClock>([this] { return at(executor.now() * 1000.0); });
        runtime.options.maxSequenceDurationMs = maxSequenceDurationMs;
        runtime.randomSampleProvider = samples.provider();
        runtime.onSequenceActivityChanged = [this](bool active) -> async::Task<void> {
            activity.push_back(active);
            co_return;
        };
    }

    double nowMs() const { return executor.now() * 1000.0; }

    // Starts a run without moving virtual time, for tests that want to look at a run halfway. The
    // caller then drives the executor itself.
    async::TaskHandle<DirectorPackRuleExecutionResult> start(std::vector<DirectorPackRuntimeTrigger> triggers) {
        return async::spawn(executor, runtime.run(std::move(triggers)));
    }

    // Runs to the end, moving virtual time as far as the run sleeps.
    DirectorPackRuleExecutionResult run(std::vector<DirectorPackRuntimeTrigger> triggers) {
        auto handle = start(std::move(triggers));
        // Work that is ready runs first, then time jumps straight from one timer deadline to the
        // next, so a 30-second sleep costs no real waiting.
        executor.runUntilIdle();
        while (!handle.isDone() && executor.nextTimerDeadline()) executor.advanceTo(*executor.nextTimerDeadline());
        // With no timer left, nothing here can wake the run again, so it is reported as a test
        // fault instead of looping forever.
        if (!handle.isDone()) throw std::logic_error("rule run is still suspended");
        return handle.result();
    }
};

}  // namespace plovtern::testing::rules
