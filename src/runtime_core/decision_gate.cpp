/*
 * Ranks the candidates of a play decision, says whether a chosen one may start, and reads the
 * active playback record that this depends on. Ranking scores each distinct non-idle action from
 * its list position, recent use, family and the pet's state, then puts the idle ones behind. The
 * gate is a separate step that tests cooldowns first and the active playback second, answering
 * with a reason text or with nothing when the action may start. Everything is read from the
 * request and its memory, and nothing is written.
 */
#include "runtime_core/decision_gate.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "runtime_core/context.hpp"

namespace plovtern_runtime::decision {

namespace {

struct RankedCandidate {
    std::size_t index = 0;
    std::string action;
    double score = 0;
};

// substr shortens the piece when the text is shorter than the prefix, so such a text simply
// compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Autonomous nodes (ambient, focus, locomotion) lean towards calm families and
// away from emotional ones; reactions to the user get no such bias.
bool is_autonomous_node(std::string_view node_id) {
    return starts_with(node_id, "ambient") || starts_with(node_id, "focus") || starts_with(node_id, "locomotion");
}

// An unlisted family gets neither bonus nor penalty. The values are small beside the penalty of up
// to 1.0 for a recently played action, so they mostly decide between candidates that are otherwise
// close.
double family_bonus(std::string_view family) {
    if (family == "idle" || family == "attention" || family == "ambient_look" || family == "ambient_groom" ||
        family == "ambient_curious")
        return 0.2;
    if (family == "work" || family == "space" || family == "resting") return 0.08;
    if (family == "locomotion") return 0.04;
    if (family == "emotion" || family == "interaction") return -0.18;
    return 0.0;
}

const json::Value* memory_value(const RuntimeInput& request, std::string_view key) {
    return context::find_member(request.memory, key);
}

// A missing entry and a non-numeric one look the same to the caller, so the gate treats either as
// no cooldown on record.
std::optional<double> memory_number(const RuntimeInput& request, std::string_view key) {
    const json::Value* value = memory_value(request, key);
    return value ? value->number() : std::nullopt;
}

}  // namespace

bool is_idle_candidate(std::string_view action) {
    return action == "idle" || action == "idle_breathe";
}

double playback_action_score(const RuntimeInput& request, const memory::RuntimeMemory& memory,
                             const BehaviorPlaybackDecision& decision, std::string_view candidate, std::size_t index,
                             std::size_t count) {
    // Earlier candidates in the author's list get a small head start.
    const double ahead = count > index ? static_cast<double>(count - index) : 0.0;
    // With a count of 4 the first candidate starts at 1.08 and the fourth at 1.02. The check above
    // keeps the unsigned subtraction from wrapping around.
    double score = 1.0 + 0.02 * ahead;

    if (request.currentActionId && *request.currentActionId == candidate) score -= 0.65;

    // The penalty fades evenly over 30 seconds: an action played 12 seconds ago loses 0.6, one
    // played just now loses 1.0, and from 30 seconds on nothing is lost.
    if (const auto since = memory.seconds_since_action(candidate); since && *since < 30.0)
        score -= (30.0 - *since) / 30.0;

    const std::string family = memory::action_family(candidate);
    // A milder penalty for the whole family, fading over 8 seconds: 0.35 right after a play and
    // 0.175 after 4 seconds. It adds to the penalty for the action itself.
    if (const auto since = memory.seconds_since_family(family); since && *since < 8.0)
        score += (8.0 - *since) * (-0.125) * 0.35;

    if (is_autonomous_node(decision.node_id)) score += family_bonus(family);

    // While resting, other families are held back but not excluded, so they can still win when
    // nothing calmer is listed.
    if (request.state == RuntimeState::Resting && family != "idle" && family != "resting") score -= 0.35;

    return score;
}

std::vector<std::string> ranked_playback_candidates(const RuntimeInput& request, const memory::RuntimeMemory& memory,
                                                    const BehaviorPlaybackDecision& decision) {
    // Taken before duplicates and idle entries are removed, while the index below counts only
    // scored ones. For idle, wave, wave, sit the count is 4, so wave at index 0 starts at 1.08 and
    // sit at index 1 at 1.06.
    const std::size_t count = decision.action_candidates.size();
    std::vector<RankedCandidate> scored;
    std::vector<std::string> idle;
    for (auto& action : dedupe(decision.action_candidates)) {
        if (is_idle_candidate(action)) {
            idle.push_back(std::move(action));
            continue;
        }
        const std::size_t index = scored.size();
        // Has to be computed before the action string is moved into the list on the next line.
        const double score = playback_action_score(request, memory, decision, action, index, count);
        scored.push_back({index, std::move(action), score});
    }

    // Insertion sort, highest score first: a candidate only moves ahead of one
    // it strictly beats, so ties and NaN scores keep their list order without
    // relying on a comparator that NaN would make inconsistent.
    for (std::size_t i = 1; i < scored.size(); ++i) {
        RankedCandidate moving = std::move(scored[i]);
        std::size_t j = i;
        while (j > 0 && moving.score > scored[j - 1].score) {
            scored[j] = std::move(scored[j - 1]);
            --j;
        }
        scored[j] = std::move(moving);
    }

    std::vector<std::string> ranked;
    ranked.reserve(scored.size() + idle.size());
    for (auto& candidate : scored) ranked.push_back(std::move(candidate.action));
    // Idle actions go last whatever the scores are, so they come first only when there is no other
    // candidate.
    for (auto& action : idle) ranked.push_back(std::move(action));
    return ranked;
}

std::optional<std::string> playback_gate_reason(const RuntimeInput& request, const BehaviorPlaybackDecision& decision,
                                                std::string_view action) {
    // Picking the pet up or putting it down must always get a reaction.
    if (request.event.type == RuntimeEventType::DragStart || request.event.type == RuntimeEventType::Drop)
        return std::nullopt;

    const double now = memory::event_time_seconds(request);

    // A decision without a cooldown skips both stored limits and is held back only by the active
    // playback.
    if (decision.cooldown_seconds > 0.0) {
        // Measured from the last automatic action, whichever it was. With a cooldown of 20, a last
        // start at 100 and now at 105.5, 14.5 seconds remain; at exactly 120 the action may start.
        if (const auto last = memory_number(request, "runtime.lastAutomaticActionAt")) {
            const double since = now - *last;
            if (decision.cooldown_seconds > since)
                return "automatic_playback_cooldown:" + decision.node_id + ":" +
                       context::two_decimals(decision.cooldown_seconds - since) + "s";
        }
        const std::string source(channel_source(decision.channel));
        // This second limit belongs to one action on one channel source and stores the time it
        // ends, not the time it began.
        const std::string key = "runtime.cooldown." + source + ":" + std::string(action) + ".until";
        if (const auto until = memory_number(request, key); until && *until > now)
            return "playback_cooldown:" + source + ":" + std::string(action) + ":" +
                   context::two_decimals(*until - now) + "s";
    }

    const auto active = active_playback(request);
    if (!active) return std::nullopt;
    const std::uint32_t priority = decision.priority;
    // Priority 9 and up may displace even an uninterruptible playback.
    if (priority >= 9 || active->interruptible) {
        // Equal priority is enough to take over: against an active 5, a 5 passes and a 4 is
        // refused. The same holds for an uninterruptible playback, so a 9 still loses to an active
        // 10.
        if (priority < active->priority)
            return "active_playback_priority:" + active->action_id + ":" + std::to_string(priority) + "<" +
                   std::to_string(active->priority);
        return std::nullopt;
    }
    // Reached only by a priority below 9 against an uninterruptible playback, even when it is
    // higher than the active one's.
    return "active_playback_not_interruptible:" + active->action_id + ":" + std::to_string(priority) + "<9";
}

std::optional<ActivePlayback> active_playback(const RuntimeInput& request) {
    const json::Value* record = memory_value(request, "runtime.activePlayback");
    if (!record || !record->object()) return std::nullopt;
    const json::Value::Object& fields = *record->object();
    // The pointers refer into the request's memory and are used only within this call; what is
    // returned holds its own copies.
    const auto field = [&fields](const char* key) -> const json::Value* {
        const auto found = fields.find(key);
        return found == fields.end() ? nullptr : &found->second;
    };

    const json::Value* action = field("actionId");
    const json::Value* priority = field("priority");
    const json::Value* interruptible = field("interruptible");
    if (!action || !action->string()) return std::nullopt;
    // Only a plain non-negative integer is a priority; 5.0 and -1 are not.
    const auto priorityNumber = priority && !priority->isFloat() ? priority->asU64() : std::nullopt;
    if (!priorityNumber) return std::nullopt;
    if (!interruptible || !interruptible->boolean()) return std::nullopt;

    ActivePlayback active;
    active.action_id = *action->string();
    active.priority = static_cast<std::uint32_t>(*priorityNumber);  // low 32 bits
    active.interruptible = *interruptible->boolean();
    // Set first as the default, so a missing or unknown state name in the record leaves the
    // request's state in place.
    active.state = request.state;
    if (const json::Value* state = field("state"); state && state->string()) {
        if (const auto named = runtime_state_try_from(*state->string())) active.state = *named;
    }
    // The policy is optional: without a string here it stays unset, and continuation_return_state
    // then treats the playback as returning to idle.
    if (const json::Value* policy = field("returnPolicy"); policy && policy->string())
        active.return_policy = *policy->string();
    return active;
}

std::optional<RuntimeState> active_playback_state(const RuntimeInput& request) {
    const auto active = active_playback(request);
    if (!active) return std::nullopt;
    return active->state;
}

}  // namespace plovtern_runtime::decision
