/*
 * Decides, for one runtime event, whether the sleepiness drive starts a sleep or a yawn, or ends a
 * running sleep. `decide` bundles its inputs into a `Call` and picks one step by event type:
 * ambient ticks may start something, while clicks, drags and finished playbacks only count in the
 * Resting state. A step layers its memory writes in a fixed order, event and drive writes first,
 * then cooldowns and the closing of the old playback, then the record of the new one. An empty
 * result means this stage has nothing to do, and the writes gathered so far go with it.
 */
#include "runtime_core/sleep.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "runtime_core/memory.hpp"

namespace plovtern_runtime::sleep {

namespace {

using decision::BehaviorPlaybackDecision;
using decision::Writes;

constexpr double kMissingSample = 0.5;

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

// The sample at `index`, clamped; a missing one reads as the middle.
double sample_at(const std::vector<double>& samples, std::size_t index) {
    return index < samples.size() ? clamp01(samples[index]) : kMissingSample;
}

json::Value state_text(RuntimeState state) { return json::Value(std::string(as_str(state))); }

// Everything the steps of one call share.
struct Call {
    // Held by reference: a Call must not outlive the arguments of `decide`.
    const RuntimeInput& request;
    const ThresholdSet& thresholds;
    const SleepinessDrivePolicy& policy;
    // Must stay declared before `now`, which is initialized from it. An unreadable event time
    // leaves this empty and `now` at 0, so code that stores absolute times has to test this one.
    std::optional<double> parsed_now;
    double now;
    // Index 0 serves both the sleep draw and the cooldown lengths, index 1 the yawn draw; the
    // policy picks the index for the interrupted wake.
    std::vector<double> samples;

    Call(const RuntimeInput& request, const ThresholdSet& thresholds, const SleepinessDrivePolicy& policy)
        : request(request),
          thresholds(thresholds),
          policy(policy),
          parsed_now(memory::parse_timestamp_seconds(request.event.occurredAt)),
          now(parsed_now.value_or(0)),
          samples(sleep::samples(request.signals)) {}

    // The event writes with the drive's writes over them.
    Writes base_writes(Writes drive_writes) const {
        Writes writes = memory::event_memory_writes(request);
        decision::merge_writes(writes, std::move(drive_writes));
        return writes;
    }

    // A cooldown drawn between two tunables with the first sample.
    double sampled_range_seconds(std::string_view minimum_name, std::string_view maximum_name) const {
        // The two tunables may come in either order, and negative bounds are raised to 0. With 600
        // and 300 and a sample of 0.25, lo is 300 and hi is 600, giving 300 + 0.25 * 300 = 375
        // seconds. With -10 and -5 both bounds become 0, and so does the result.
        const double a = drives::threshold(thresholds, minimum_name);
        const double b = drives::threshold(thresholds, maximum_name);
        const double lo = std::max(std::min(a, b), 0.0);
        const double hi = std::max(std::max(a, b), lo);
        return lo + sample_at(samples, 0) * (hi - lo);
    }

    // Hold-off times measured from an unknown event time would land near
    // 1970 and wipe a real hold-off, so they are only written with a real time.
    void write_interrupted_sleep_cooldown(Writes& writes) const {
        if (!parsed_now) return;
        const auto& keys = policy.memoryKeys;
        writes[keys.lastSleepInterruptedAt] = memory::number_value(now);
        writes[keys.nextSleepAllowedAt] =
            memory::number_value(now + sampled_range_seconds(drives::kInterruptedWakeCooldownMinSeconds,
                                                             drives::kInterruptedWakeCooldownMaxSeconds));
    }

    // Sets only the next allowed sleep; unlike the interrupted case it leaves the last
    // interruption time alone.
    void write_natural_wake_cooldown(Writes& writes) const {
        if (!parsed_now) return;
        writes[policy.memoryKeys.nextSleepAllowedAt] = memory::number_value(
            now + sampled_range_seconds(drives::kNaturalWakeCooldownMinSeconds,
                                        drives::kNaturalWakeCooldownMaxSeconds));
    }

    // Closes the sleeping playback: nothing plays, nothing to resume.
    void finish_sleep_playback_writes(Writes& writes, RuntimeState state) const {
        // Runs before a wake playback is recorded, so that the new playback's entries are written
        // after these and not cleared by them.
        writes["runtime.activePlayback"] = nullptr;
        writes["runtime.currentActionId"] = nullptr;
        writes["runtime.state"] = state_text(state);
        memory::record_state_entry_if_changed(writes, request, as_str(state));
        // The state the request came in with, which is Resting for every wake because `decide`
        // checks it first.
        writes["runtime.previousState"] = state_text(request.state);
        writes["runtime.resumeStack"] = json::Value::Array{};
    }

    // Plays the first available candidate; none when no candidate is
    // available (the set's fallback is not played from here).
    std::optional<RuntimeDecision> play_decision(Writes writes, const BehaviorPlaybackDecision& play,
                                                 std::optional<double> duration) const {
        const auto& available = request.capabilityReport.availableActions;
        // The policy's order decides, not the order of the available actions: candidates {a, b}
        // with {b, a} available play a.
        const auto chosen = std::find_if(play.action_candidates.begin(), play.action_candidates.end(),
                                         [&](const std::string& candidate) {
                                             return std::find(available.begin(), available.end(), candidate) !=
                                                    available.end();
                                         });
        if (chosen == play.action_candidates.end()) return std::nullopt;
        const std::string& action = *chosen;

        // Built from the request and the event time, not from the writes collected so far.
        const memory::RuntimeMemory view(request, now);
        memory::record_action_with_source(writes, request, view, action, play.memory_family.value_or("resting"),
                                          as_str(play.state), play.node_id, "base", "director");
        memory::record_active_playback(writes, request, action, play);

        RuntimeDecision result;
        result.request = decision::play_request_without_durations(play, action);
        // Only falling asleep passes a duration. Setting minimum and length to the same value asks
        // for exactly that long.
        if (duration) {
            result.request->minimumDurationSeconds = *duration;
            result.request->durationSeconds = *duration;
        }
        result.nextState = play.state;
        result.memoryWrites = std::move(writes);
        result.debug.selectedNodeId = play.node_id;
        return result;
    }

    // Ends the sleep without playing anything.
    static RuntimeDecision state_only_decision(const std::string& node_id, RuntimeState state, Writes writes) {
        // Replaces the state that the closing writes stored: a click wake stores Ambient there and
        // ends with Idle here when nothing can play.
        writes["runtime.state"] = state_text(state);
        writes["runtime.activePlayback"] = nullptr;
        writes["runtime.currentActionId"] = nullptr;
        RuntimeDecision result;
        result.nextState = state;
        result.memoryWrites = std::move(writes);
        result.debug.selectedNodeId = node_id;
        return result;
    }

    std::optional<RuntimeDecision> wake(Writes writes, const BehaviorPlaybackDecision& play,
                                        RuntimeState unplayed_state) const {
        // `writes` is copied here on purpose, since the line below still needs it when no
        // candidate is available. A wake therefore always yields a decision, and the sleep ends
        // even without a wake animation.
        if (auto played = play_decision(writes, play, std::nullopt)) return played;
        return state_only_decision(play.node_id, unplayed_state, std::move(writes));
    }
};

std::optional<RuntimeDecision> ambient_tick(const Call& call, const drives::DriveEvolution& evolution,
                                            Writes drive_writes) {
    const auto& request = call.request;
    const auto& policy = call.policy;
    if (request.state != RuntimeState::Idle && request.state != RuntimeState::Ambient) return std::nullopt;
    // Only a boolean true holds the stage back; a missing signal or a value of another type does
    // not.
    if (const auto it = request.signals.find(policy.fullscreenEdgePeekSignalKey); it != request.signals.end()) {
        if (const bool* peeking = it->second.boolean(); peeking && *peeking) return std::nullopt;
    }

    const double sleep_chance = evolution.sleep_enter_probability;
    // The comparison is strict: a chance of 0.02 succeeds with a sample of 0.01 but not with 0.02.
    if (sleep_chance > 0 && sleep_chance > sample_at(call.samples, 0)) {
        // Falling asleep was drawn: an unavailable sleeping action ends the
        // stage here rather than turning into a yawn.
        return call.play_decision(call.base_writes(std::move(drive_writes)), playback(policy.playback.sleep),
                                  evolution.sleep_duration_seconds);
    }

    const double yawn_chance = evolution.yawn_probability;
    // Uses the second sample, so the yawn draw is independent of the failed sleep draw. If only
    // one sample was supplied this one reads as 0.5, and a yawn needs a chance above that.
    if (yawn_chance > 0 && yawn_chance > sample_at(call.samples, 1)) {
        const memory::RuntimeMemory view(request, call.now);
        // No earlier yawn counts as the longest possible time ago, so the first yawn is not held
        // back by the cooldown.
        const double since_last_yawn = view.elapsed_for_prefix("marker", policy.memoryKeys.yawnMarker)
                                           .value_or(std::numeric_limits<double>::max());
        // Negating >= rather than using < makes a NaN on either side block the yawn too.
        if (!(since_last_yawn >= drives::threshold(call.thresholds, drives::kYawnCooldownSeconds))) {
            return std::nullopt;
        }
        Writes writes = call.base_writes(std::move(drive_writes));
        // The marker starts the yawn cooldown. It travels with the decision, so if no yawn action
        // is available it is dropped and the cooldown does not start.
        memory::record_marker(writes, request, view, policy.memoryKeys.yawnMarker);
        return call.play_decision(std::move(writes), playback(policy.playback.yawn), std::nullopt);
    }
    return std::nullopt;
}

std::optional<RuntimeDecision> interrupted_wake(const Call& call, Writes drive_writes) {
    const auto& interrupted = call.policy.playback.interruptedWake;
    Writes writes = call.base_writes(std::move(drive_writes));
    call.write_interrupted_sleep_cooldown(writes);
    call.finish_sleep_playback_writes(writes, RuntimeState::Ambient);

    // A copy, because the candidates may be replaced below while the policy stays constant.
    SleepinessPlaybackPolicy set = interrupted.play;
    const double u = sample_at(call.samples, interrupted.candidateOrderSampleIndex);
    for (const auto& order : interrupted.candidateOrders) {
        // The first matching entry wins, so entries with limits belong before one without. With a
        // limit of 0.5 followed by an entry without one, a sample of 0.3 takes the first and 0.5
        // or 0.7 the second. If nothing matches, the candidates of `play` stay.
        if (!order.sampleLessThan || *order.sampleLessThan > u) {
            set.actionCandidates = order.actionCandidates;
            break;
        }
    }
    return call.wake(std::move(writes), playback(set), RuntimeState::Idle);
}

std::optional<RuntimeDecision> drag_wake(const Call& call, Writes drive_writes) {
    Writes writes = call.base_writes(std::move(drive_writes));
    call.write_interrupted_sleep_cooldown(writes);
    call.finish_sleep_playback_writes(writes, RuntimeState::Dragging);
    // The state is Dragging whether or not a wake action plays, since the drag goes on either way.
    return call.wake(std::move(writes), playback(call.policy.playback.dragWake), RuntimeState::Dragging);
}

std::optional<RuntimeDecision> natural_wake(const Call& call, Writes drive_writes) {
    const auto& request = call.request;
    // The action named by the event takes precedence over the request's current one; an `actionId`
    // that is not a string is ignored.
    std::optional<std::string> finished = request.currentActionId;
    if (request.event.payload) {
        if (const auto it = request.event.payload->find("actionId"); it != request.event.payload->end()) {
            if (const auto* text = it->second.string()) finished = *text;
        }
    }
    if (!finished) return std::nullopt;
    const auto& ids = call.policy.sleepFinishedActionIds;
    // Other actions can finish while Resting; only those listed as sleep endings wake the pet.
    if (std::find(ids.begin(), ids.end(), *finished) == ids.end()) return std::nullopt;

    Writes writes = call.base_writes(std::move(drive_writes));
    call.write_natural_wake_cooldown(writes);
    call.finish_sleep_playback_writes(writes, RuntimeState::Ambient);
    return call.wake(std::move(writes), playback(call.policy.playback.naturalWake), RuntimeState::Idle);
}

}  // namespace

// Reads the random samples as one number or an array, unclamped; `sample_at` clamps on use. Array
// elements that are not numbers are left out and later ones move up: [0.2, "x", 0.9] puts 0.9 at
// index 1. An array without numbers gives an empty list, which `sample_at` also reads as the
// middle.
std::vector<double> samples(const json::Value::Object& signals) {
    const auto it = signals.find("runtime.randomSample");
    if (it == signals.end()) return {kMissingSample};
    if (const auto number = it->second.number()) return {*number};
    if (const auto* array = it->second.array()) {
        std::vector<double> result;
        for (const auto& element : *array) {
            if (const auto number = element.number()) result.push_back(*number);
        }
        return result;
    }
    return {kMissingSample};
}

// Turns a policy entry into the general playback form. Cooldown, channel and duration randomizing
// are fixed here because the policy has no keys for them; `fallback_action` is carried along
// although `play_decision` does not use it.
BehaviorPlaybackDecision playback(const SleepinessPlaybackPolicy& set) {
    BehaviorPlaybackDecision play;
    play.node_id = set.nodeId;
    play.action_candidates = set.actionCandidates;
    play.fallback_action = set.fallbackAction;
    play.label = set.reason;
    play.return_policy = set.returnPolicy;
    play.memory_family = set.memoryFamily;
    play.cooldown_seconds = 0;
    play.priority = set.priority;
    play.channel = RuntimeChannel::Base;
    play.interruptible = set.interruptible;
    play.randomize_duration = false;
    play.playback_mode = set.playbackMode;
    play.state = set.state;
    return play;
}

// `drive_writes` reach the caller only inside a returned decision; an empty result carries none of
// them.
std::optional<RuntimeDecision> decide(const RuntimeInput& request, const drives::DriveEvolution& evolution,
                                      json::Value::Object drive_writes, const ThresholdSet& thresholds,
                                      const SleepinessDrivePolicy& policy) {
    const Call call(request, thresholds, policy);
    switch (request.event.type) {
        case RuntimeEventType::AmbientTick:
            return ambient_tick(call, evolution, std::move(drive_writes));
        case RuntimeEventType::ClickHead:
        case RuntimeEventType::ClickBody:
            if (request.state != RuntimeState::Resting) return std::nullopt;
            return interrupted_wake(call, std::move(drive_writes));
        case RuntimeEventType::DragStart:
            if (request.state != RuntimeState::Resting) return std::nullopt;
            return drag_wake(call, std::move(drive_writes));
        case RuntimeEventType::PlaybackFinished:
            if (request.state != RuntimeState::Resting) return std::nullopt;
            return natural_wake(call, std::move(drive_writes));
        default:
            return std::nullopt;
    }
}

}  // namespace plovtern_runtime::sleep
