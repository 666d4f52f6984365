/*
 * Closes a finished playback or movement in the pet's memory and looks for a follow-up action.
 * playback_finished_decision gathers its memory writes in one map, works out the return state,
 * then lays those writes over the request so that the rules, the context and the gate see the
 * playback as already ended. The registry's continuation rules are tried in order, and the first
 * one that yields a playback and passes the gate becomes the decision. A rule that fits but finds
 * nothing to play ends the search. One sequence of random samples serves the whole pass, so rule
 * order and test order both affect the outcome.
 */
#include "runtime_core/decision_continuation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime_core/context.hpp"
#include "runtime_core/decision_gate.hpp"
#include "runtime_core/decision_play.hpp"
#include "runtime_core/memory.hpp"

namespace plovtern_runtime::decision {

namespace {

const json::Value* find_value(const json::Value::Object& object, std::string_view key) {
    return context::find_member(object, key);
}

// "playback.finished" -> "playback_finished": the node id of a pass that plays nothing.
std::string event_node_id(RuntimeEventType type) {
    std::string id(as_str(type));
    std::replace(id.begin(), id.end(), '.', '_');
    return id;
}

// Gives nothing when the payload, the member or a string value is absent. The caller takes that as
// no contradiction, so an end reported without an action id still closes the active playback.
std::optional<std::string> finished_action_id(const RuntimeInput& request) {
    if (!request.event.payload) return std::nullopt;
    const json::Value* value = find_value(*request.event.payload, "actionId");
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

// Leaves the decision's request unset but still hands over the writes, so closing the playback
// reaches memory even when no action follows.
RuntimeDecision without_continuation(const RuntimeInput& request, RuntimeState next_state, Writes writes) {
    RuntimeDecision decision;
    decision.nextState = next_state;
    decision.memoryWrites = std::move(writes);
    decision.debug.selectedNodeId = event_node_id(request.event.type);
    return decision;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// A NaN fails both comparisons and comes back as NaN, so a caller that turns the result into an
// index has to test for it first.
double clamp_unit(double value) {
    return std::clamp(value, 0.0, 1.0);
}

// The host's samples, read from the first on; past the end a draw reads 1,
// which fails every chance test and picks the last candidate.
class ContinuationDraws {
public:
    explicit ContinuationDraws(std::vector<double> samples) : samples_(std::move(samples)) {}

    // Each call uses up one sample. A rule with both a chance test and a selector can take two,
    // and a rule skipped at its chance test has still moved the position on for the rules after
    // it.
    double next() {
        const double sample = position_ < samples_.size() ? samples_[position_] : 1.0;
        ++position_;
        return sample;
    }

private:
    std::vector<double> samples_;
    std::size_t position_ = 0;
};

// The action list a rule settles on, with the play settings that depend on
// which candidate was taken.
struct ContinuationChoice {
    // Not empty in a returned choice: both selection functions give nothing instead, and
    // playback_finished_decision relies on that when it takes the front entry.
    std::vector<std::string> actions;
    std::string fallback_action;
    std::string memory_family;
    std::string label;
};

// A side list or the play's own list: the available entries, first occurrence each.
std::optional<ContinuationChoice> continuation_direct_selection(const ContinuationRule& rule,
                                                                const context::BehaviorRuntimeContext& context,
                                                                const std::vector<std::string>& candidates) {
    std::vector<std::string> available;
    for (const auto& action : candidates)
        if (context.available_actions.contains(action)) available.push_back(action);
    available = dedupe(std::move(available));
    // With nothing to play the rule yields no choice, which evaluate_rule turns into the end of
    // the search.
    if (available.empty()) return std::nullopt;

    ContinuationChoice choice;
    choice.fallback_action = rule.play.fallbackAction.value_or("idle");
    choice.label = rule.play.status.value_or(rule.id);
    // Without a family on the rule, the first available action decides it, since that is the one
    // that gets played. This has to read the list before it is moved into the choice below.
    choice.memory_family = rule.play.memoryFamily ? *rule.play.memoryFamily : memory::action_family(available.front());
    choice.actions = std::move(available);
    return choice;
}

// Picks one candidate with equal chance among those that are available and past their own
// cooldown. Settings on the candidate win over those on the rule's play.
std::optional<ContinuationChoice> continuation_selection(const ContinuationRule& rule,
                                                         const ContinuationSelector& selector,
                                                         const context::BehaviorRuntimeContext& context,
                                                         ContinuationDraws& draws) {
    // Points into the selector's own list, so the selector must stay unchanged while the choice is
    // made.
    std::vector<const ContinuationSelectorCandidate*> eligible;
    for (const auto& candidate : selector.candidates) {
        if (!context.available_actions.contains(candidate.action)) continue;
        // Never played counts as played infinitely long ago.
        const double since =
            context.memory.seconds_since_action(candidate.action).value_or(std::numeric_limits<double>::infinity());
        // Reaching the cooldown exactly is enough: 30 seconds since the last play passes a
        // cooldown of 30.
        if (since >= selector.perActionCooldownSeconds) eligible.push_back(&candidate);
    }
    // Returns before drawing, so a selector with no eligible candidate uses up no sample.
    if (eligible.empty()) return std::nullopt;

    double u = clamp_unit(draws.next());
    // Converting a NaN to an integer is undefined behaviour, so it becomes the first candidate
    // instead.
    if (std::isnan(u)) u = 0.0;
    const auto count = eligible.size();
    // Scales the draw to an index. With three eligible candidates, 0.5 gives 1.5 and so index 1,
    // while 1.0 gives 3 and is capped to index 2; without the cap it would read past the end.
    const auto index = std::min(static_cast<std::size_t>(u * static_cast<double>(count)), count - 1);
    const ContinuationSelectorCandidate& chosen = *eligible[index];

    ContinuationChoice choice;
    choice.actions = {chosen.action};
    // Looks at the candidate first, then the rule's play, then settles for "idle". Family and
    // label below follow the same order with their own last resort.
    choice.fallback_action = chosen.fallbackAction.value_or(rule.play.fallbackAction.value_or("idle"));
    if (chosen.memoryFamily)
        choice.memory_family = *chosen.memoryFamily;
    else if (rule.play.memoryFamily)
        choice.memory_family = *rule.play.memoryFamily;
    else
        choice.memory_family = memory::action_family(chosen.action);
    choice.label = chosen.status.value_or(rule.play.status.value_or(rule.id));
    return choice;
}

// An explicit policy wins over the shouldReturnToIdle flag, and the playback mode counts only when
// neither is set. Both words used here are ones continuation_return_state understands.
std::string continuation_return_policy(const ContinuationPlayback& play, RuntimePlaybackMode mode) {
    if (play.returnPolicy) return *play.returnPolicy;
    if (play.shouldReturnToIdle) return *play.shouldReturnToIdle ? "idle" : "hold";
    // A looping continuation keeps going until something else takes over.
    return mode == RuntimePlaybackMode::Loop ? "hold" : "idle";
}

BehaviorPlaybackDecision continuation_playback(const ContinuationRule& rule, ContinuationChoice choice) {
    const ContinuationPlayback& play = rule.play;
    BehaviorPlaybackDecision decision;
    decision.resume_deadline_seconds = play.resumeDeadlineSeconds;
    decision.node_id = rule.id;
    decision.action_candidates = std::move(choice.actions);
    decision.fallback_action = std::move(choice.fallback_action);
    decision.label = std::move(choice.label);
    decision.memory_family = std::move(choice.memory_family);
    // Zero makes playback_gate_reason skip both of its cooldown tests, leaving only the comparison
    // with an active playback.
    decision.cooldown_seconds = 0.0;
    decision.priority = play.priority.value_or(0);
    decision.channel = RuntimeChannel::Base;
    // Unlike a graph play node, interruptibility does not follow the priority.
    decision.interruptible = play.interruptible.value_or(true);
    decision.randomize_duration = false;
    // Must be set before the return policy below, which reads it from the decision.
    decision.playback_mode = playback_mode_from_manifest(play.playbackMode);
    // A state name that cannot be recognised falls back to Idle just as a missing one does.
    decision.state = runtime_state_try_from(play.state.value_or("idle")).value_or(RuntimeState::Idle);
    decision.return_policy = continuation_return_policy(play, decision.playback_mode);
    decision.resume_checkpoint = play.resumeCheckpoint;
    return decision;
}

// Lists the rule's recordMemory effects for the decision and drops the other types. The matching
// memory markers are written separately in playback_finished_decision.
std::vector<RuntimeEffect> continuation_effects(const ContinuationRule& rule) {
    std::vector<RuntimeEffect> effects;
    for (const auto& effect : rule.effects) {
        if (effect.type != "recordMemory") continue;
        RuntimeEffect out;
        out.type = RuntimeEffectType::RecordMemory;
        out.key = effect.memoryKey;
        out.value = rule.id;
        effects.push_back(std::move(out));
    }
    return effects;
}

// What a fitting rule leads to: a continuation, or the end of the search.
struct RuleOutcome {
    // Skip moves on to the next rule and Stop ends the search with no follow-up. Skip is the
    // default, so an empty outcome means the rule did not fit.
    enum class Kind { Skip, Stop, Play } kind = Kind::Skip;
    // Set only together with Play; the caller dereferences it without another check.
    std::optional<BehaviorPlaybackDecision> playback;
};

// Runs the fitting tests first and draws only for a rule that passed them, so an unsuitable rule
// does not shift the samples seen by later ones. Failing a test skips the rule, but once the
// chance is won, having no action to play stops the search.
RuleOutcome evaluate_rule(const ContinuationRule& rule, const RuntimeInput& prepared, std::string_view expected,
                          const context::BehaviorRuntimeContext& context, ContinuationDraws& draws) {
    using Kind = RuleOutcome::Kind;
    const bool movement = prepared.event.type == RuntimeEventType::MovementFinished;
    // A rule marked afterMovement fits only a finished movement, and its afterActions list is then
    // not looked at. Other rules are matched by the expected action id, and one without a list
    // fits after any action.
    if (rule.afterMovement) {
        if (!movement) return {};
    } else if (rule.afterActions && !contains(*rule.afterActions, expected)) {
        return {};
    }

    // This is the return state, not the state the request arrived with. Suppression is tested
    // first, so a state on both lists is refused.
    const std::string_view state = as_str(prepared.state);
    if (contains(rule.suppressedStates, state)) return {};
    if (rule.allowedStates && !contains(*rule.allowedStates, state)) return {};
    if (rule.conditions && !context.evaluate_group(rule.conditions).passed) return {};

    // A readable signal wins over the rule's fixed probability. With neither, the rule passes
    // without drawing.
    std::optional<double> chance;
    if (rule.probabilitySignal) chance = context.numeric_signal(*rule.probabilitySignal);
    if (!chance) chance = rule.probability;
    // The comparison is strict: with a chance of 0.3 a draw of 0.29 passes and 0.3 does not, and a
    // chance of 0 cannot pass. Writing it negated also makes a NaN on either side skip the rule.
    if (chance && !(clamp_unit(draws.next()) < clamp_unit(*chance))) return {};

    std::optional<ContinuationChoice> choice;
    if (rule.sideCandidates) {
        const auto side = context.side_for_signal(rule.sideCandidates->signal);
        // An undecided side ends the search instead of letting a later rule step in.
        if (!side) return {Kind::Stop, std::nullopt};
        choice = continuation_direct_selection(
            rule, context, *side == context::Side::Left ? rule.sideCandidates->left : rule.sideCandidates->right);
    } else if (rule.selector) {
        choice = continuation_selection(rule, *rule.selector, context, draws);
    } else {
        choice = continuation_direct_selection(rule, context, rule.play.actionCandidates);
    }
    if (!choice) return {Kind::Stop, std::nullopt};
    return {Kind::Play, continuation_playback(rule, std::move(*choice))};
}

// The resume stack's answer for "previousStableState": the newest entry still
// valid, or the stored previous state when the stack is empty.
RuntimeState resume_stack_state(const RuntimeInput& request, Writes& writes, double now) {
    const json::Value* stored = find_value(request.memory, "runtime.resumeStack");
    const json::Value::Array* stack = stored ? stored->array() : nullptr;
    // A missing, unreadable or empty stack is written back as an empty array, and only a stable
    // previous state is accepted in its place.
    if (!stack || stack->empty()) {
        writes["runtime.resumeStack"] = json::Value::Array{};
        const json::Value* previous = find_value(request.memory, "runtime.previousState");
        if (previous && previous->string() && memory::is_stable_state(*previous->string())) {
            if (const auto state = runtime_state_try_from(*previous->string())) return *state;
        }
        return RuntimeState::Idle;
    }

    // Walks from the newest entry, at the end, to the oldest. The decrement happens inside the
    // test, so the unsigned index is valid in the body and the loop ends cleanly at zero.
    for (std::size_t i = stack->size(); i-- > 0;) {
        const json::Value::Object* entry = (*stack)[i].object();
        if (!entry || entry->empty()) continue;
        // A deadline equal to now is still valid.
        if (const json::Value* deadline = find_value(*entry, "deadline")) {
            // An entry without a numeric deadline does not expire.
            if (const auto at = deadline->number(); at && now > *at) continue;
        }
        const json::Value* state = find_value(*entry, "state");
        if (!state || !state->string()) continue;
        const auto named = runtime_state_try_from(*state->string());
        if (!named) continue;
        // Keeps only the entries older than the one used. With four entries whose two newest have
        // expired, index 1 is returned and only index 0 stays on the stack.
        writes["runtime.resumeStack"] = json::Value::Array(stack->begin(), stack->begin() + static_cast<long>(i));
        return *named;
    }
    // Every entry stale: the stored previous state is not consulted here.
    writes["runtime.resumeStack"] = json::Value::Array{};
    return RuntimeState::Idle;
}

}  // namespace

// Reads the active playback from the request's memory, so it needs the request as it was before
// the closing writes are laid over it. A finished movement leaves the stack to the caller, which
// empties it.
RuntimeState continuation_return_state(const RuntimeInput& request, Writes& writes, double now) {
    if (request.event.type == RuntimeEventType::MovementFinished) return RuntimeState::Idle;
    const auto active = active_playback(request);
    if (!active) return request.state;
    // A record without a policy counts as "idle". Going idle also abandons whatever was waiting to
    // be resumed.
    if (!active->return_policy || *active->return_policy == "idle") {
        writes["runtime.resumeStack"] = json::Value::Array{};
        return RuntimeState::Idle;
    }
    const std::string& policy = *active->return_policy;
    if (policy == "hold") return request.state;
    if (policy == "previousStableState") return resume_stack_state(request, writes, now);
    // Any other policy is taken as the name of a state, with Idle for an unknown name; the stack
    // is left as it is.
    return runtime_state_try_from(policy).value_or(RuntimeState::Idle);
}

RuntimeDecision playback_finished_decision(RuntimeInput request, const RuntimeRegistry& registry,
                                           json::Value::Object driveWrites) {
    const double now = memory::event_time_seconds(request);
    Writes writes = memory::event_memory_writes(request);
    merge_writes(writes, std::move(driveWrites));

    const auto active = active_playback(request);
    const auto finished = finished_action_id(request);
    // The active record outranks the request's current action, which is used only when no record
    // can be read.
    std::optional<std::string> expected = active ? std::optional<std::string>(active->action_id) : request.currentActionId;

    // The host reports the end of something other than what we started: leave
    // the active playback alone and wait for its own end.
    if (active && finished && *finished != active->action_id) {
        RuntimeDecision decision = without_continuation(request, request.state, std::move(writes));
        decision.debug.suppressedReasons.push_back("active_playback_mismatch:" + active->action_id + "!=" + *finished);
        return decision;
    }

    const RuntimeState return_state = continuation_return_state(request, writes, now);
    const std::string return_name(as_str(return_state));
    // Null stands for no playback: active_playback accepts only an object, so the gate further
    // down finds nothing active once this is laid over the memory.
    writes["runtime.activePlayback"] = json::Value();
    writes["runtime.currentActionId"] = json::Value();
    writes["runtime.state"] = return_name;
    memory::record_state_entry_if_changed(writes, request, return_name);
    // Records the state being left, and only on a real change. It has to happen before the request
    // is moved from and its state replaced.
    if (request.state != return_state) writes["runtime.previousState"] = std::string(as_str(request.state));
    if (request.event.type == RuntimeEventType::MovementFinished) writes["runtime.resumeStack"] = json::Value::Array{};

    // With no known action that ended, the rules are not consulted at all, not even those for a
    // finished movement.
    if (!expected) return without_continuation(request, return_state, std::move(writes));
    writes["runtime.lastFinishedActionId"] = *expected;

    // The rules see the pet as it is once the finished playback is closed.
    // Nothing reads the request as it came after this, so it is changed in place.
    RuntimeInput prepared = std::move(request);
    prepared.state = return_state;
    prepared.currentActionId = expected;
    // Existing keys must be overwritten, or the old active playback would remain and could block
    // the follow-up at the gate. The values are copied because the decision still needs the map.
    for (const auto& [key, value] : writes) prepared.memory.insert_or_assign(key, value);

    const context::BehaviorRuntimeContext context(prepared, registry);
    // Created once outside the loop so that successive rules read successive samples instead of
    // all reusing the first.
    ContinuationDraws draws(context::random_samples(prepared.signals));

    for (const auto& rule : registry.continuations.rules) {
        RuleOutcome outcome = evaluate_rule(rule, prepared, *expected, context, draws);
        if (outcome.kind == RuleOutcome::Kind::Skip) continue;
        if (outcome.kind == RuleOutcome::Kind::Stop) break;

        const BehaviorPlaybackDecision& playback = *outcome.playback;
        const std::string& action = playback.action_candidates.front();
        // The finished playback is closed and a continuation has no cooldown,
        // so the gate lets it through; asked anyway so no path starts a
        // playback without it.
        if (playback_gate_reason(prepared, playback, action)) continue;

        const std::string_view state_name = as_str(playback.state);
        // Goes into the same map as the closing writes, so one decision carries both the end of
        // the old playback and the start of the new. The family can be dereferenced because
        // continuation_playback fills it in.
        memory::record_action(writes, prepared, context.memory, action, *playback.memory_family, state_name, rule.id,
                              channel_text(RuntimeChannel::Base));
        memory::record_active_playback(writes, prepared, action, playback);
        for (const auto& effect : rule.effects)
            if (effect.type == "recordMemory" && effect.memoryKey)
                memory::record_marker(writes, prepared, context.memory, *effect.memoryKey);

        RuntimeDecision decision;
        decision.request = play_request_without_durations(playback, action);
        decision.request->channel = RuntimeChannel::Base;
        // The follow-up's own state replaces the return state worked out earlier.
        decision.nextState = playback.state;
        decision.memoryWrites = std::move(writes);
        decision.effects = continuation_effects(rule);
        decision.debug.selectedNodeId = rule.id;
        return decision;
    }

    // Takes the prepared request because the original has been moved from; the event type that
    // names the node is unchanged in it.
    return without_continuation(prepared, return_state, std::move(writes));
}

}  // namespace plovtern_runtime::decision
