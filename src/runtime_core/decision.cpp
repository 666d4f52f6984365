/*
 * Turns one request into one decision: an optional play request, the next state, the memory writes
 * and debug reasons. The drives are evolved first, and their writes are handed to whichever stage
 * then answers. Do Not Disturb is asked first, then sleep; only when both pass does the event type
 * choose between continuation, toy wand and behavior graph. The stages defined here start from the
 * event and drive writes and add to them, so even a decision that plays nothing still carries
 * those writes. Memory is only read through a view of the request; changes leave as entries in the
 * returned writes.
 */
#include "runtime_core/decision.hpp"

#include <algorithm>

#include "runtime_core/context.hpp"
#include "runtime_core/decision_continuation.hpp"
#include "runtime_core/decision_gate.hpp"
#include "runtime_core/decision_play.hpp"
#include "runtime_core/drives.hpp"
#include "runtime_core/graph.hpp"
#include "runtime_core/memory.hpp"
#include "runtime_core/sleep.hpp"

namespace plovtern_runtime::decision {

namespace {

// Accepts more than context::read_flag does: the texts "1" and "true" count as set, compared
// exactly, so "True" or "yes" do not. Any number other than 0 is true, including -1; a missing
// value, null, array or object is false.
bool truthy(const json::Value* value) {
    if (!value) return false;
    if (const bool* b = value->boolean()) return *b;
    if (auto n = value->number()) return *n != 0;
    if (const std::string* s = value->string()) return *s == "1" || *s == "true";
    return false;
}

const json::Value* signal(const RuntimeInput& input, std::string_view key) {
    return context::find_member(input.signals, key);
}

bool isAvailable(const RuntimeInput& input, std::string_view action) {
    const auto& actions = input.capabilityReport.availableActions;
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// The event writes, then the drive writes over them.
Writes baseWrites(const RuntimeInput& input, const Writes& driveWrites) {
    Writes writes = memory::event_memory_writes(input);
    merge_writes(writes, driveWrites);
    return writes;
}

// The caller has already picked an available action, so it is the sole candidate. The loop is not
// interruptible and its return policy is "hold".
BehaviorPlaybackDecision doNotDisturbPlayback(const std::string& action) {
    BehaviorPlaybackDecision d;
    d.node_id = "do_not_disturb_sleep";
    d.action_candidates = {action};
    d.fallback_action = "sleep";
    d.label = "Do Not Disturb";
    d.return_policy = "hold";
    d.memory_family = "rest";
    d.priority = 8;
    d.channel = RuntimeChannel::Base;
    d.interruptible = false;
    d.playback_mode = RuntimePlaybackMode::Loop;
    d.state = RuntimeState::DoNotDisturb;
    return d;
}

BehaviorPlaybackDecision toyWandPlayback(bool swat, const std::string& action) {
    BehaviorPlaybackDecision d;
    d.node_id = swat ? "toy_wand_swat" : "toy_wand_pounce";
    d.action_candidates = {action};
    d.fallback_action = "idle";
    d.label = swat ? "Swatting toy wand" : "Pouncing at toy wand";
    d.return_policy = "previousStableState";
    d.resume_checkpoint = "toy_play";
    d.memory_family = "toy_play";
    d.resume_deadline_seconds = swat ? 8.0 : 10.0;
    d.priority = swat ? 6 : 7;
    d.channel = RuntimeChannel::Reaction;
    d.interruptible = true;
    d.playback_mode = RuntimePlaybackMode::Oneshot;
    d.state = RuntimeState::Playing;
    return d;
}

// Answers every event while Do Not Disturb is on. The state and the suppressed reason are set
// before an action is looked for, so they hold even when there is nothing to play, and the reason
// is present even when a resting action is requested.
RuntimeDecision doNotDisturbStage(const RuntimeInput& input, const Writes& driveWrites) {
    const memory::RuntimeMemory view(input);
    RuntimeDecision decision;
    decision.memoryWrites = baseWrites(input, driveWrites);
    decision.nextState = RuntimeState::DoNotDisturb;
    decision.debug.selectedNodeId = "do_not_disturb_sleep";
    decision.debug.suppressedReasons = {"do_not_disturb:suppressed:" + std::string(as_str(input.event.type))};

    std::optional<std::string> action;
    if (isAvailable(input, "sleep_breathe"))
        action = "sleep_breathe";
    else if (isAvailable(input, "idle_breathe"))
        action = "idle_breathe";
    // An ambient tick does not restart the action that is already resting.
    const bool alreadyPlaying =
        action && input.currentActionId == *action && input.event.type == RuntimeEventType::AmbientTick;
    // With "sleep_breathe" current and available, an ambient tick returns here without a request,
    // while any other event requests it again. If "idle_breathe" is current and "sleep_breathe" is
    // available, even a tick goes on and switches to it.
    if (!action || alreadyPlaying) return decision;

    const auto playback = doNotDisturbPlayback(*action);
    memory::record_action_with_source(decision.memoryWrites, input, view, *action, "rest", "do_not_disturb",
                                      "do_not_disturb_sleep", "base", "director");
    memory::record_active_playback(decision.memoryWrites, input, *action, playback);
    decision.request = play_request_without_durations(playback, *action);
    return decision;
}

// Plays the swat or pounce action for the preferred side, falling back to the opposite side when
// that one is unavailable. It does not go through the graph or the playback gate that graphStage
// asks.
RuntimeDecision toyWandStage(const RuntimeInput& input, const RuntimeRegistry& registry, const Writes& driveWrites) {
    const bool swat = input.event.type == RuntimeEventType::PointerSwat;
    const auto& pair = swat ? registry.toyWandActions.swat : registry.toyWandActions.pounce;
    const std::string nodeId = swat ? "toy_wand_swat" : "toy_wand_pounce";

    // "side" decides when present, else "direction"; only the text "left" prefers left.
    bool left = false;
    if (input.event.payload) {
        const auto& payload = *input.event.payload;
        auto side = payload.find("side");
        // "direction" is read only when the key "side" is absent, not when its value is unusable:
        // {"side": 1, "direction": "left"} leaves `left` false and prefers the right action.
        if (side == payload.end()) side = payload.find("direction");
        if (side != payload.end() && side->second.string()) left = *side->second.string() == "left";
    }
    // The order is the preference, since the search below takes the first available entry.
    const auto candidates = dedupe(left ? std::vector<std::string>{pair.left, pair.right}
                                        : std::vector<std::string>{pair.right, pair.left});

    RuntimeDecision decision;
    decision.memoryWrites = baseWrites(input, driveWrites);
    decision.debug.selectedNodeId = nodeId;
    const auto chosen = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const std::string& action) { return isAvailable(input, action); });
    // With neither side available the state stays as it was and the reason lists the candidates in
    // preference order, as in "action_candidates_unavailable:a,b". Returning here also keeps the
    // markers below from being recorded for a gesture that played nothing.
    if (chosen == candidates.end()) {
        std::string joined;
        for (const auto& candidate : candidates) joined += (joined.empty() ? "" : ",") + candidate;
        decision.nextState = input.state;
        decision.debug.suppressedReasons = {"action_candidates_unavailable:" + joined};
        return decision;
    }
    const memory::RuntimeMemory view(input);
    const auto playback = toyWandPlayback(swat, *chosen);
    memory::record_marker(decision.memoryWrites, input, view, "pointer.close_decision");
    memory::record_marker(decision.memoryWrites, input, view, swat ? "pointer.swat" : "pointer.toy_pounce");
    memory::record_action_with_source(decision.memoryWrites, input, view, *chosen, "toy_play", "playing", nodeId,
                                      "reaction", "interaction");
    memory::record_active_playback(decision.memoryWrites, input, *chosen, playback);
    decision.request = play_request_without_durations(playback, *chosen);
    decision.nextState = RuntimeState::Playing;
    return decision;
}

// Collects the text after the prefix from every evaluation, the winner's included, so
// "missing_capability:x" gives "x". Repeats are kept, and a reason with the prefix further inside
// does not match.
std::vector<std::string> capability_missing(const std::vector<graph::BehaviorGraphNodeEvaluation>& evaluations) {
    static constexpr std::string_view prefix = "missing_capability:";
    std::vector<std::string> missing;
    for (const auto& evaluation : evaluations) {
        for (const auto& reason : evaluation.reasons) {
            if (reason.rfind(prefix, 0) == 0) missing.push_back(reason.substr(prefix.size()));
        }
    }
    return missing;
}

// Lets the graph audit pick a winning node and turns it into a decision. There are four ways out:
// no winner, a playback refused by the gate, a playback requested, or a winner without playback,
// whose effects may change the state.
RuntimeDecision graphStage(const RuntimeInput& input, const RuntimeRegistry& registry, const Writes& driveWrites) {
    const context::BehaviorRuntimeContext context(input, registry);
    const graph::BehaviorGraphRunner runner(registry);
    auto samples = context::random_samples(input.signals);
    // An empty sample array in the signals comes back empty, so the runner is given a single 0.0
    // instead.
    if (samples.empty()) samples = {0.0};
    auto audit = runner.audit(as_str(input.event.type), context, std::move(samples));

    RuntimeDecision decision;
    decision.memoryWrites = baseWrites(input, driveWrites);
    decision.nextState = input.state;

    if (!audit.winner) {
        for (auto& evaluation : audit.evaluations) {
            for (auto& reason : evaluation.reasons) decision.debug.suppressedReasons.push_back(std::move(reason));
        }
        return decision;
    }
    auto& winner = *audit.winner;
    decision.debug.selectedNodeId = winner.node_id.str();
    // Must run before the loop further down, which moves the reason texts out of the evaluations.
    decision.debug.capabilityMissing = capability_missing(audit.evaluations);
    // The context's view is this request's memory at the event's time, and
    // has already read the recent actions the gate and the writers ask about.
    const memory::RuntimeMemory& view = context.memory;

    std::optional<std::string> action;
    if (winner.playback) {
        const auto ranked = ranked_playback_candidates(input, view, *winner.playback);
        // The best ranked candidate is used, or the playback's fallback action when none is
        // ranked; the gate is asked about that same action.
        action = ranked.empty() ? winner.playback->fallback_action : ranked.front();
        if (auto reason = playback_gate_reason(input, *winner.playback, *action)) {
            // A refused playback keeps the state of the one still active, or the request's state
            // when none is active or its state cannot be read. The gate's reason is the only one
            // reported, though selectedNodeId still names the winner.
            decision.nextState = active_playback(input) ? active_playback_state(input).value_or(input.state)
                                                        : input.state;
            decision.debug.suppressedReasons = {*reason};
            return decision;
        }
    }

    // Comes after the gate, so a refused playback leaves none of the winner's memory effects in
    // the writes.
    graph::apply_record_memory_effects(decision.memoryWrites, input, view, winner.effects);
    if (winner.playback) {
        decision.request = build_play_request(decision.memoryWrites, input, view, *winner.playback, *action);
        // A played action puts the pet in the state its playback belongs to.
        decision.nextState = decision.request->state;
    }
    for (auto& evaluation : audit.evaluations) {
        // An evaluation carrying the exact reason "selected" is left out whole; the others'
        // reasons explain why their nodes did not run.
        const bool selected =
            std::find(evaluation.reasons.begin(), evaluation.reasons.end(), "selected") != evaluation.reasons.end();
        if (selected) continue;
        for (auto& reason : evaluation.reasons) decision.debug.suppressedReasons.push_back(std::move(reason));
    }

    if (!decision.request) {
        decision.nextState = input.state;
        // The first effect that names a state decides where the pet goes.
        for (const auto& effect : winner.effects) {
            if (effect.type != RuntimeEffectType::SetState && effect.type != RuntimeEffectType::ReturnToState) continue;
            if (!effect.value) continue;
            // A name that is no known state is passed over and the search goes on, so an unknown
            // name followed by a known one yields the second. A match on the current state also
            // ends the search.
            if (auto state = runtime_state_try_from(*effect.value)) {
                decision.nextState = *state;
                break;
            }
        }
        // State entries are written only for a real change, so naming the current state leaves the
        // recorded state and previous state alone.
        if (decision.nextState != input.state) {
            const std::string next(as_str(decision.nextState));
            decision.memoryWrites["runtime.state"] = json::Value(next);
            memory::record_state_entry_if_changed(decision.memoryWrites, input, next);
            decision.memoryWrites["runtime.previousState"] = json::Value(std::string(as_str(input.state)));
        }
    }
    // Moved last because the search for a state above still reads the effects.
    decision.effects = std::move(winner.effects);
    return decision;
}

}  // namespace

namespace {

// The order of the checks is the precedence: Do Not Disturb keeps sleep from being asked, and a
// sleep decision keeps the event from reaching its own stage.
RuntimeDecision decideStage(RuntimeInput input, const RuntimeRegistry& registry) {
    // `thresholds` may refer to this set, so it has to live as long as that reference is used.
    ThresholdSet scaled;
    const ThresholdSet& thresholds = registry.thresholds_at(activity_level_from_signals(input.signals), scaled);
    const auto evolution = drives::evolve(input, thresholds, registry.sleepinessDrive);
    const Writes& driveWrites = evolution.writes;

    if (do_not_disturb_enabled(input)) return doNotDisturbStage(input, driveWrites);
    if (auto slept = sleep::decide(input, evolution, driveWrites, thresholds, registry.sleepinessDrive)) {
        return std::move(*slept);
    }
    switch (input.event.type) {
        case RuntimeEventType::PlaybackFinished:
        case RuntimeEventType::MovementFinished:
            return playback_finished_decision(std::move(input), registry, driveWrites);
        case RuntimeEventType::PointerSwat:
        case RuntimeEventType::PointerToyWand:
            return toyWandStage(input, registry, driveWrites);
        default:
            return graphStage(input, registry, driveWrites);
    }
}

}  // namespace

// Any one of the three is enough: while the state is DoNotDisturb, signals set to false do not
// switch it off.
bool do_not_disturb_enabled(const RuntimeInput& input) {
    return input.state == RuntimeState::DoNotDisturb || truthy(signal(input, "behavior.doNotDisturb")) ||
           truthy(signal(input, "mode.doNotDisturb"));
}

// The events must be taken out before the input is moved into the stage and can go back only once
// the stage has returned its writes.
RuntimeDecision try_decide(RuntimeInput input, const RuntimeRegistry& registry) {
    // The request is this call's own: its recent events go into the writes
    // without being copied (see take_recent_events).
    json::Value recentEvents = memory::take_recent_events(input);
    RuntimeDecision decision = decideStage(std::move(input), registry);
    memory::restore_recent_events(decision.memoryWrites, std::move(recentEvents));
    return decision;
}

RuntimeDecision try_decide(RuntimeInput input) { return try_decide(std::move(input), RuntimeRegistry::shared()); }

// Nothing is caught here, so an exception from reading the text or from a stage reaches the
// caller.
json::Value decide_value(std::string_view text) {
    auto input = read_runtime_input(text);
    return decision_to_value(try_decide(std::move(input)));
}

std::string decide_json(std::string_view text) { return json::write(decide_value(text)); }

}  // namespace plovtern_runtime::decision
