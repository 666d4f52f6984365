/*
 * Evaluates behavior trees for an event and picks what to play or do. The runner collects the
 * top-level nodes that name the event, and evaluate_into takes each through its gates (state and
 * action, conditions, probability) before build_by_type makes its decision, recursing into
 * children for selectors, sequences and parallels. Decisions move up the tree, while the records
 * of what happened go into one flat list that is indexed by position. A single SampleCursor runs
 * through the whole evaluation, so the order in which nodes are visited decides which sample each
 * draw gets.
 */
#include "runtime_core/graph.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include "runtime_core/memory.hpp"

namespace plovtern_runtime::graph {

namespace {

// The least width ramp_factor gives a ramp. Added to a number of 2 or more it rounds away, which
// leaves a width of 0 there.
constexpr double kMachineEpsilon = std::numeric_limits<double>::epsilon();

// Candidate lists up to this length are deduplicated by a linear search.
constexpr std::size_t kShortCandidateList = 32;

// Leaves a NaN as it is, so a NaN chance or sample never holds a node back.
double clamp01(double value) {
    if (value < 0.0) return 0.0;
    if (value > 1.0) return 1.0;
    return value;
}

// max(value, 0) that takes a NaN as 0.
double positive_part(double value) { return value > 0.0 ? value : 0.0; }

// Earlier siblings of equal base rank higher.
double tie_break(std::size_t index) { return static_cast<double>(index) / 10000.0; }

bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::string join(const std::vector<std::string_view>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += separator;
        out += texts[i];
    }
    return out;
}

// Shortest text that reads back to the same double, never with an exponent
// ("240", "-1", "0.25").
std::string plain_number(double value) {
    // Fixed notation can be long: the largest double has 309 digits before the point, and the
    // smallest ones need over 320 characters after it.
    char buffer[512];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc{}) return context::two_decimals(value);
    return std::string(buffer, end);
}

// Prefixes pile up with depth, as in child.a:child.b:resting_action:nap for a grandchild that was
// refused.
std::string child_reason(const BehaviorNode& child, std::string_view reason) {
    std::string text = "child.";
    text += child.id;
    text += ':';
    text += reason;
    return text;
}

// The share of a ramp from `at` to `until` that `value` has reached (or, for
// a falling ramp, not yet left). A span too small to divide by becomes a step
// at `at`, so no NaN reaches a score.
double ramp_factor(double value, double lo, double hi, bool rising) {
    // For a ramp from 10 to 20 the value 13 gives 0.3 rising and 0.7 falling. An end at or below
    // the start is lifted to just above it.
    const double top = std::max(hi, lo + kMachineEpsilon);
    const double span = top - lo;
    // Fails when lo and hi are both 100, say, or when the width comes out infinite or NaN; the
    // step below then decides.
    if (span > 0.0 && std::isfinite(span)) {
        const double t = rising ? (value - lo) / span : (top - value) / span;
        // A NaN value ends up in the step as well, where both comparisons are false and the share
        // is 0.
        if (!std::isnan(t)) return std::clamp(t, 0.0, 1.0);
    }
    if (rising) return value > lo ? 1.0 : 0.0;
    return value <= lo ? 1.0 : 0.0;
}

struct MovementValues {
    double direction = 0;
    double distance = 0;
    double duration = 0;
};

// For each quantity the signal comes first, then the node's fixed number, then the locomotion;
// direction has no fixed number. What none of them supplies stays 0, which make_move_window
// refuses.
MovementValues resolve_movement(const BehaviorMovement& movement, const BehaviorRuntimeContext& context) {
    const auto signal = [&](const std::optional<std::string>& name) -> std::optional<double> {
        if (!name) return std::nullopt;
        return context.numeric_signal(*name);
    };
    const auto& locomotion = context.locomotion;
    MovementValues values;
    // Tests whether the signal has a number, so a signal of 0 is used and does not fall through to
    // the locomotion.
    if (auto v = signal(movement.directionSignal)) {
        values.direction = *v;
    } else if (locomotion) {
        values.direction = locomotion->direction_x;
    }
    if (auto v = signal(movement.distanceSignal)) {
        values.distance = *v;
    } else if (movement.distance) {
        values.distance = *movement.distance;
    } else if (locomotion) {
        values.distance = locomotion->distance;
    }
    if (auto v = signal(movement.durationSignal)) {
        values.duration = *v;
    } else if (movement.durationSeconds) {
        values.duration = *movement.durationSeconds;
    } else if (locomotion) {
        values.duration = locomotion->duration;
    }
    return values;
}

// Node types build their decision in place in the result, which then only
// moves up the tree once per level. `label()` makes the label a node without
// a status gets.
template <class Label>
DecisionBuildResult leaf_decision(const BehaviorNode& node, std::size_t index, Label label, RuntimeEffect effect) {
    DecisionBuildResult build;
    BehaviorGraphDecision& decision = build.decision.emplace();
    decision.node_id = NodeText::borrowed(node.id);
    decision.label = node.status ? NodeText::borrowed(*node.status) : NodeText(label());
    decision.effects.push_back(std::move(effect));
    // The node's score adjustments are not applied here, unlike for play and composite nodes. A
    // score of 5 at index 3 becomes 4.9997.
    decision.score = node.score.value_or(0.0) - tie_break(index);
    return build;
}

DecisionBuildResult make_wait(const BehaviorNode& node, std::size_t index) {
    // A waitSeconds of 0 still wins over the cooldown; a negative or NaN length becomes 0.
    const double seconds = positive_part(node.waitSeconds ? *node.waitSeconds : node.cooldownSeconds.value_or(0.0));
    RuntimeEffect effect;
    effect.type = RuntimeEffectType::Wait;
    effect.seconds = seconds;
    return leaf_decision(
        node, index, [&] { return context::concat({"Wait ", context::TwoDecimals(seconds), "s"}); },
        std::move(effect));
}

DecisionBuildResult make_record_memory(const BehaviorNode& node, std::size_t index) {
    // The key chosen here is what apply_record_memory_effects later records; the node's status
    // only travels along as the value and may be empty.
    const std::optional<std::string>& key = node.memoryKey ? node.memoryKey : node.memoryFamily;
    if (!key) return DecisionBuildResult::failed("record_memory_missing_key");
    RuntimeEffect effect;
    effect.type = RuntimeEffectType::RecordMemory;
    effect.key = *key;
    effect.value = node.status;
    return leaf_decision(node, index, [&] { return "Record memory " + *key; }, std::move(effect));
}

DecisionBuildResult make_move_window(const BehaviorNode& node, std::size_t index,
                                     const BehaviorRuntimeContext& context) {
    if (!node.movement) return DecisionBuildResult::failed("move_window_missing_movement");
    const MovementValues values = resolve_movement(*node.movement, context);
    // A value that is not finite cannot travel on the wire, so it is no movement.
    const bool finite =
        std::isfinite(values.direction) && std::isfinite(values.distance) && std::isfinite(values.duration);
    // Direction may have either sign but not be 0, while distance and duration have to be above 0.
    if (!finite || values.direction == 0.0 || values.distance <= 0.0 || values.duration <= 0.0) {
        return DecisionBuildResult::failed("move_window_invalid_movement");
    }
    RuntimeMovementEffect movement;
    movement.directionX = values.direction;
    movement.distance = values.distance;
    movement.duration = values.duration;
    movement.surface = node.movement->surface;
    movement.easing = node.movement->easing;

    RuntimeEffect effect;
    effect.type = RuntimeEffectType::MoveWindow;
    effect.seconds = values.duration;
    effect.key = node.movement->surface;
    // The same movement goes out twice, as text and as numbers: direction -1 over a distance of
    // 240 gives the text "-1,240".
    effect.value = plain_number(values.direction) + "," + plain_number(values.distance);
    effect.movement = std::move(movement);
    return leaf_decision(node, index, [] { return std::string("Move window"); }, std::move(effect));
}

DecisionBuildResult make_set_state(const BehaviorNode& node, std::size_t index) {
    if (!node.state) return DecisionBuildResult::failed("set_state_missing_state");
    RuntimeEffect effect;
    effect.type = RuntimeEffectType::SetState;
    effect.key = "state";
    effect.value = *node.state;
    return leaf_decision(node, index, [&] { return "Set state " + *node.state; }, std::move(effect));
}

DecisionBuildResult make_return(const BehaviorNode& node, std::size_t index) {
    const std::string target = node.state ? *node.state : node.returnPolicy.value_or("previousStableState");
    RuntimeEffect effect;
    effect.type = RuntimeEffectType::ReturnToState;
    effect.key = "state";
    effect.value = target;
    return leaf_decision(node, index, [&] { return "Return " + target; }, std::move(effect));
}

// Ranking and selection over a list whose entries may lack a decision:
// `at(i)` gives the i-th entry's decision, or null. Both answer with a
// position, so nothing is copied to choose.
template <class At>
std::optional<std::size_t> best_position(std::size_t count, At at) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < count; ++i) {
        const BehaviorGraphDecision* decision = at(i);
        if (!decision) continue;
        // ranks_at_least is true when the later entry should take over, so one pass is enough, and
        // exact ties go to the later entry unless its priority is lower.
        if (!best || ranks_at_least(*at(*best), *decision)) best = i;
    }
    return best;
}

// Best score, or a weighted draw that reads one sample when the total of the
// positive scores is above 0.
template <class At>
std::optional<std::size_t> select_position(std::size_t count, At at, bool weighted, SampleCursor& cursor) {
    if (!weighted) return best_position(count, at);

    // Negative and NaN scores weigh nothing in the draw, though such an entry can still be picked
    // by the fallback to the best score.
    double total = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        if (const BehaviorGraphDecision* decision = at(i)) total += positive_part(decision->score);
    }
    if (!(total > 0.0)) return best_position(count, at);

    // With scores 1 and 3 and a sample of 0.5 the target is 2: the running sum goes 1, then 4, so
    // the second entry is taken.
    const double target = total * clamp01(cursor.next());
    double running = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const BehaviorGraphDecision* decision = at(i);
        if (!decision) continue;
        running += positive_part(decision->score);
        // A target of 0 takes the first decision, whatever its weight.
        if (running >= target) return i;
    }
    // The running sum repeats the additions that made the total, so it ends at or above a numeric
    // target; only a NaN target leads here, and the selector then fails.
    return std::nullopt;
}

// ---------------------------------------------------------------- evaluation into one record list

// The records of one evaluation go straight into one list, in evaluation
// order: a node's own record, then the records of the nodes below it. Only
// the decisions move up the tree.
using Records = std::vector<BehaviorGraphNodeEvaluation>;

// Declared ahead because the recursion is mutual: the composite builders below call it, and it
// calls them through build_by_type.
std::optional<BehaviorGraphDecision> evaluate_into(const BehaviorNode& node, std::size_t index,
                                                   const BehaviorRuntimeContext& context, SampleCursor& cursor,
                                                   Records& records);

// A node and all the nodes below it: the most records its evaluation adds.
std::size_t node_count(const BehaviorNode& node) {
    std::size_t count = 1;
    for (const auto& child : node.children) count += node_count(child);
    return count;
}

// One evaluated node among its siblings: where its own record is, and its decision.
struct Outcome {
    // A position instead of a pointer, since the list can grow and move its elements. The records
    // up to the next sibling's position belong to this node's subtree.
    std::size_t record = 0;
    std::optional<BehaviorGraphDecision> decision;
};

auto decision_of(const std::vector<Outcome>& outcomes) {
    // The lambda keeps a reference, so the outcomes must outlive it and must not be resized while
    // it is used.
    return [&outcomes](std::size_t i) -> const BehaviorGraphDecision* {
        return outcomes[i].decision ? &*outcomes[i].decision : nullptr;
    };
}

// Evaluates the nodes in order, each at its position in the list.
template <class NodeAt>
std::vector<Outcome> evaluate_all(std::size_t count, NodeAt node_at, const BehaviorRuntimeContext& context,
                                  SampleCursor& cursor, Records& records) {
    std::vector<Outcome> outcomes(count);
    for (std::size_t j = 0; j < count; ++j) {
        // Taken before the call, as evaluate_into appends the node's own record first. Each node
        // is evaluated even after an earlier one succeeded, because the choice compares them all.
        outcomes[j].record = records.size();
        outcomes[j].decision = evaluate_into(node_at(j), j, context, cursor, records);
    }
    return outcomes;
}

// Evaluates all children, picks one by score or by a weighted draw, and passes that child's
// playback, label and effects up under the selector's own id. The playback keeps the id of the
// play node it came from.
DecisionBuildResult make_selector(const BehaviorNode& node, std::size_t index, const BehaviorRuntimeContext& context,
                                  SampleCursor& cursor, Records& records) {
    std::vector<Outcome> outcomes = evaluate_all(
        node.children.size(), [&](std::size_t j) -> const BehaviorNode& { return node.children[j]; }, context, cursor,
        records);

    const bool weighted = node.selectionMode == BehaviorSelectionMode::WeightedRandom;
    // Runs after the children's own draws, so a weighted choice takes the next sample left by the
    // whole subtree.
    const std::optional<std::size_t> chosen =
        select_position(outcomes.size(), decision_of(outcomes), weighted, cursor);

    if (!chosen) {
        std::vector<std::string> reasons;
        for (std::size_t j = 0; j < outcomes.size(); ++j) {
            for (const auto& reason : records[outcomes[j].record].reasons) {
                reasons.push_back(child_reason(node.children[j], reason));
            }
        }
        if (reasons.empty()) reasons.emplace_back("selector_without_eligible_children");
        return DecisionBuildResult::failed(std::move(reasons));
    }

    BehaviorGraphDecision& picked = *outcomes[*chosen].decision;
    // The picked score already has the child's tie break taken off: a child of 5 at index 2 comes
    // up as 4.9998, and a selector at index 1 without adjustments passes on 4.9997.
    const double base = node.score ? *node.score : picked.score;
    DecisionBuildResult build;
    BehaviorGraphDecision& decision = build.decision.emplace();
    decision.playback = std::move(picked.playback);
    decision.node_id = NodeText::borrowed(node.id);
    decision.label = std::move(picked.label);
    decision.effects = std::move(picked.effects);
    decision.score = adjusted_score(node, context, base) - tie_break(index);
    return build;
}

// A sequence (`sequence` true) or parallel node's merged decision; the
// children's records go to `records`.
DecisionBuildResult composite_into(const BehaviorNode& node, std::size_t index, const BehaviorRuntimeContext& context,
                                   SampleCursor& cursor, bool sequence, Records& records) {
    // Merges the children's outputs into one decision. A sequence gives up at its first failed
    // child; a parallel node skips failed children and goes by what the others gave.
    if (node.children.empty()) {
        return DecisionBuildResult::failed(sequence ? "sequence_without_children" : "parallel_without_children");
    }

    std::optional<BehaviorPlaybackDecision> playback;
    std::vector<RuntimeEffect> effects;
    double score_sum = 0.0;
    std::size_t score_count = 0;
    NodeText last_label;
    // The children that gave no decision, with the position of their own
    // record; their reasons are only written when the composite fails too.
    std::vector<std::pair<const BehaviorNode*, std::size_t>> failed_children;
    const auto failure_reasons = [&] {
        std::vector<std::string> reasons;
        for (const auto& [child, position] : failed_children) {
            const auto& child_reasons = records[position].reasons;
            if (child_reasons.empty()) reasons.push_back(child_reason(*child, "failed"));
            for (const auto& reason : child_reasons) reasons.push_back(child_reason(*child, reason));
        }
        return reasons;
    };

    for (std::size_t j = 0; j < node.children.size(); ++j) {
        const BehaviorNode& child = node.children[j];
        const std::size_t position = records.size();
        std::optional<BehaviorGraphDecision> decision = evaluate_into(child, j, context, cursor, records);

        if (!decision) {
            failed_children.emplace_back(&child, position);
            // Children after the failed one are not visited, so they leave no records and draw no
            // samples, and what earlier children gave is dropped.
            if (sequence) return DecisionBuildResult::failed(failure_reasons());
            continue;
        }

        if (decision->playback) {
            if (!playback) {
                // The first playback sets everything but the candidates: its node id and label
                // stay when later ones are merged in.
                playback = std::move(decision->playback);
            } else if (playbacks_agree(*playback, *decision->playback)) {
                std::vector<std::string> merged = std::move(playback->action_candidates);
                merged.insert(merged.end(), std::make_move_iterator(decision->playback->action_candidates.begin()),
                              std::make_move_iterator(decision->playback->action_candidates.end()));
                // Earlier children keep their preference: a, b merged with b, c gives a, b, c.
                playback->action_candidates = decision::dedupe(std::move(merged));
            } else {
                // One disagreement fails the whole composite, parallel nodes included, since a
                // decision holds a single playback.
                return DecisionBuildResult::failed("composite_multiple_playback_children:" + child.id);
            }
        }
        effects.insert(effects.end(), std::make_move_iterator(decision->effects.begin()),
                       std::make_move_iterator(decision->effects.end()));
        score_sum += decision->score;
        ++score_count;
        last_label = std::move(decision->label);
    }

    // A parallel node whose children all failed ends here and reports why for each of them.
    if (!playback && effects.empty()) {
        std::vector<std::string> reasons = failure_reasons();
        if (reasons.empty()) reasons.emplace_back("composite_without_outputs");
        return DecisionBuildResult::failed(std::move(reasons));
    }

    double base = 0.0;
    if (node.score) {
        base = *node.score;
    } else {
        // The mean is over the children that succeeded. Bases of 10 and 20 at indexes 0 and 1
        // arrive as 10 and 19.9999 and average 14.99995; the max keeps the divisor above 0.
        base = score_sum / static_cast<double>(std::max<std::size_t>(score_count, 1));
    }

    DecisionBuildResult build;
    BehaviorGraphDecision& decision = build.decision.emplace();
    decision.playback = std::move(playback);
    decision.node_id = NodeText::borrowed(node.id);
    if (node.status) {
        decision.label = NodeText::borrowed(*node.status);
    } else if (score_count > 0) {
        decision.label = std::move(last_label);
    } else {
        decision.label = NodeText::borrowed(node.id);
    }
    decision.effects = std::move(effects);
    decision.score = adjusted_score(node, context, base) - tie_break(index);
    return build;
}

// Hands the node to the builder for its type. Only selectors, sequences and parallels receive the
// cursor, so the other types draw no sample beyond their probability gate.
DecisionBuildResult build_by_type(const BehaviorNode& node, std::size_t index, const BehaviorRuntimeContext& context,
                                  SampleCursor& cursor, Records& records) {
    switch (node.type) {
        case BehaviorNodeType::Play:
            return make_playback_decision(node, index, context);
        case BehaviorNodeType::Selector:
            return make_selector(node, index, context, cursor, records);
        case BehaviorNodeType::Sequence:
            return composite_into(node, index, context, cursor, true, records);
        case BehaviorNodeType::Parallel:
            return composite_into(node, index, context, cursor, false, records);
        case BehaviorNodeType::Wait:
            return make_wait(node, index);
        case BehaviorNodeType::RecordMemory:
            return make_record_memory(node, index);
        case BehaviorNodeType::MoveWindow:
            return make_move_window(node, index, context);
        case BehaviorNodeType::SetState:
            return make_set_state(node, index);
        case BehaviorNodeType::Return:
            return make_return(node, index);
    }
    return DecisionBuildResult::failed("unknown_node_type");
}

// Runs the gates in a fixed order and stops at the first that refuses, leaving the reasons in the
// node's record. A sample is drawn only after state, action and conditions have passed, so
// reordering the gates would shift the samples of the nodes that follow.
std::optional<BehaviorGraphDecision> evaluate_into(const BehaviorNode& node, std::size_t index,
                                                   const BehaviorRuntimeContext& context, SampleCursor& cursor,
                                                   Records& records) {
    // The node's own record comes first; it is suppressed until a decision says otherwise.
    const std::size_t at = records.size();
    {
        // This reference lives in its own block because evaluating children appends to the list
        // and may move it; later steps go through `at` again.
        BehaviorGraphNodeEvaluation& record = records.emplace_back();
        record.node_id = NodeText::borrowed(node.id);
        record.label = NodeText::borrowed(node.status ? *node.status : node.id);
        record.outcome = EvaluationOutcome::Suppressed;
    }

    if (auto reason = node_allowance(node, context)) {
        records[at].reasons.push_back(std::move(*reason));
        return std::nullopt;
    }

    context::ConditionOutcome conditions = context.evaluate_group(node.conditions);
    if (!conditions.passed) {
        records[at].reasons = std::move(conditions.reasons);
        return std::nullopt;
    }

    if (auto chance = node_probability(node, context)) {
        // The draw happens for any chance that is given, even 0 or 1, and uses up one sample.
        const double u = clamp01(cursor.next());
        const double p = clamp01(*chance);
        // An equal sample passes: with a chance of 0.3 a sample of 0.3 goes on and 0.5 is held,
        // and a sample of 0 passes even a chance of 0.
        if (u > p) {
            records[at].reasons.push_back(
                context::concat({"probability_held:", context::TwoDecimals(u), ">", context::TwoDecimals(p)}));
            return std::nullopt;
        }
    }

    DecisionBuildResult build = build_by_type(node, index, context, cursor, records);

    BehaviorGraphNodeEvaluation& record = records[at];
    if (!build.decision) {
        record.reasons = std::move(build.reasons);
        return std::nullopt;
    }
    record.score = build.decision->score;
    // Score and label are copied before the return below moves the decision out.
    if (!node.status) record.label = build.decision->label;
    record.outcome = EvaluationOutcome::Candidate;
    // The decision is a member of a local, which the language would copy without std::move.
    return std::move(build.decision);
}

}  // namespace

// ---------------------------------------------------------------- records

std::string_view as_str(EvaluationOutcome outcome) {
    switch (outcome) {
        case EvaluationOutcome::Selected:
            return "selected";
        case EvaluationOutcome::Candidate:
            return "candidate";
        case EvaluationOutcome::Suppressed:
            return "suppressed";
    }
    return "suppressed";
}

// A result without a decision is what callers read as failure; the reasons only explain it.
DecisionBuildResult DecisionBuildResult::failed(std::string reason) {
    DecisionBuildResult build;
    build.reasons.push_back(std::move(reason));
    return build;
}

DecisionBuildResult DecisionBuildResult::failed(std::vector<std::string> reasons) {
    DecisionBuildResult build;
    build.reasons = std::move(reasons);
    return build;
}

SampleCursor::SampleCursor(std::vector<double> samples) : samples_(std::move(samples)) {
    // Guarantees at least one sample, so the modulus in next() is never 0. A lone 0 passes every
    // probability gate and makes a weighted draw take the first child with a decision.
    if (samples_.empty()) samples_.push_back(0.0);
}

double SampleCursor::next() {
    // Wraps around: samples 0.2 and 0.9 are dealt as 0.2, 0.9, 0.2 and so on.
    const double sample = samples_[position_ % samples_.size()];
    ++position_;
    return sample;
}

// ---------------------------------------------------------------- the runner

std::vector<const BehaviorNode*> BehaviorGraphRunner::entries(std::string_view event) const {
    std::vector<const BehaviorNode*> nodes;
    for (const auto& graph : registry_.graphs) {
        // Only the top level of each graph is searched, not the children. The place in the
        // resulting list, across all graphs, becomes the node's index for the tie break.
        for (const auto& node : graph.nodes) {
            if (node.event == event) nodes.push_back(&node);
        }
    }
    return nodes;
}

// Evaluates each entry for the event with one shared cursor, then takes the best by score, without
// a weighted draw, and marks its records as selected.
AuditResult BehaviorGraphRunner::audit(std::string_view event, const BehaviorRuntimeContext& context,
                                       std::vector<double> samples) const {
    const std::vector<const BehaviorNode*> nodes = entries(event);
    SampleCursor cursor(std::move(samples));

    AuditResult audit;
    std::size_t most_records = 0;
    for (const BehaviorNode* node : nodes) most_records += node_count(*node);
    audit.evaluations.reserve(most_records);
    std::vector<Outcome> outcomes = evaluate_all(
        nodes.size(), [&](std::size_t i) -> const BehaviorNode& { return *nodes[i]; }, context, cursor,
        audit.evaluations);

    const std::optional<std::size_t> best = best_position(outcomes.size(), decision_of(outcomes));
    if (!best) return audit;

    const BehaviorGraphDecision& winner = *outcomes[*best].decision;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const std::size_t first = outcomes[i].record;
        // The entry's records run up to the next entry's first one: with starts at 0 and 4, the
        // first entry covers 0 to 3.
        const std::size_t end = i + 1 < outcomes.size() ? outcomes[i + 1].record : audit.evaluations.size();
        // An entry whose own decision carries the winner's id is on the route with its own id.
        const bool owns_winner = outcomes[i].decision && outcomes[i].decision->node_id == winner.node_id;
        const std::string_view owner_id = owns_winner ? std::string_view(nodes[i]->id) : std::string_view();
        for (std::size_t k = first; k < end; ++k) {
            auto& record = audit.evaluations[k];
            // Records are matched by id. The child that a winning selector picked has its own id,
            // so it stays a candidate.
            const bool on_route = record.node_id == winner.node_id || (owns_winner && record.node_id == owner_id);
            if (!on_route) continue;
            record.outcome = EvaluationOutcome::Selected;
            record.score = winner.score;
            record.reasons.assign(1, "selected");
        }
    }
    // Moved only after the loop, because `winner` refers to this very decision.
    audit.winner = std::move(outcomes[*best].decision);
    return audit;
}

EvaluationResult BehaviorGraphRunner::evaluate(const BehaviorNode& node, std::size_t index,
                                               const BehaviorRuntimeContext& context, SampleCursor& cursor) {
    Records records;
    records.reserve(node_count(node));
    EvaluationResult result;
    // Points at the caller's node, which must outlive the result.
    result.node = &node;
    result.decision = evaluate_into(node, index, context, cursor, records);
    // front() exists in any case, as evaluate_into adds the node's record before its first gate.
    // The rest, from all depths, follow in visiting order.
    result.evaluation = std::move(records.front());
    result.child_evaluations.assign(std::make_move_iterator(records.begin() + 1),
                                    std::make_move_iterator(records.end()));
    return result;
}

// ---------------------------------------------------------------- node evaluation steps

std::optional<std::string> node_allowance(const BehaviorNode& node, const BehaviorRuntimeContext& context) {
    // Gives the refusal as text, or nothing when the node may run. A suppressed state is tested
    // first, so it wins over the allowed list.
    const std::string& state = context.state_name;
    if (contains(node.suppressedStates, state)) return "state_suppressed:" + state;
    // A missing list allows any state, while a list that is present but empty allows none.
    if (node.allowedStates && !contains(*node.allowedStates, state)) return "state_not_allowed:" + state;
    // Without a current action the two action lists below have no say.
    if (!context.current_action_id) return std::nullopt;

    const std::string& action = *context.current_action_id;
    if (contains(node.restingActions, action)) return "resting_action:" + action;
    if (node.friendlyActions && !contains(*node.friendlyActions, action)) {
        // The plain idle pose stands in for the breathing idle.
        const bool idle_breathe = action == "idle" && contains(*node.friendlyActions, "idle_breathe");
        if (!idle_breathe) return "action_not_friendly:" + action;
    }
    return std::nullopt;
}

// Looks for a chance in the node, then in a signal, then in the thresholds; a source that yields
// no number passes on to the next. Nothing at all means no draw, so no sample is used.
std::optional<double> node_probability(const BehaviorNode& node, const BehaviorRuntimeContext& context) {
    if (node.probability) return node.probability;
    if (node.probabilitySignal) {
        if (auto value = context.numeric_signal(*node.probabilitySignal)) return value;
    }
    if (node.probabilityThreshold) {
        // Only the context's own set is searched; the drive defaults of drives::threshold play no
        // part.
        const auto found = context.thresholds.find(*node.probabilityThreshold);
        if (found != context.thresholds.end()) return found->second;
    }
    return std::nullopt;
}

// Tells whether `later` should replace `earlier`. A NaN score is neither above nor below the
// other, so priority settles it as for a tie.
bool ranks_at_least(const BehaviorGraphDecision& earlier, const BehaviorGraphDecision& later) {
    if (earlier.score > later.score) return false;
    if (earlier.score < later.score) return true;
    // Equal or unordered: the later one, unless the earlier plays at a higher priority.
    const std::uint32_t earlier_priority = earlier.playback ? earlier.playback->priority : 0;
    const std::uint32_t later_priority = later.playback ? later.playback->priority : 0;
    return !(earlier_priority > later_priority);
}

std::optional<BehaviorGraphDecision> best_decision(const std::vector<BehaviorGraphDecision>& decisions) {
    const auto best = best_position(decisions.size(), [&](std::size_t i) { return &decisions[i]; });
    if (!best) return std::nullopt;
    return decisions[*best];
}

// ---------------------------------------------------------------- play, composites, selection

double utility_total(const BehaviorUtility& utility, const BehaviorRuntimeContext& context) {
    double total = 0.0;
    for (const auto& term : utility.terms) {
        double value = context.numeric_signal(term.signal).value_or(0.0);
        const bool clamped = !term.curve || *term.curve == "linear" || *term.curve == "comfortBand";
        // For a weight of 10 and a signal of 1.7, these curves add 10 and any other curve adds 17.
        if (clamped) value = clamp01(value);
        total += term.weight * value;
    }
    return total;
}

std::vector<std::string> available_candidates(const std::vector<std::string>& candidates,
                                              const BehaviorRuntimeContext& context) {
    std::vector<std::string> available;
    for (const auto& candidate : candidates) {
        if (context.available_actions.contains(candidate)) available.push_back(candidate);
    }
    return available;
}

// Settles the utility first, then the candidate list, and builds the decision last, so a refused
// node returns only its reason.
DecisionBuildResult make_playback_decision(const BehaviorNode& node, std::size_t index,
                                           const BehaviorRuntimeContext& context) {
    double total = 0.0;
    if (node.utility) {
        total = utility_total(*node.utility, context);
        if (node.utility->threshold > total) {
            return DecisionBuildResult::failed(context::concat({"utility_below_threshold:", context::TwoDecimals(total),
                                                                "<", context::TwoDecimals(node.utility->threshold)}));
        }
    }

    // Without a side, a node with side candidates has none.
    const std::vector<std::string>* listed = &node.actionCandidates;
    // Side candidates replace the plain list entirely, even when the side's own list is empty.
    if (node.sideCandidates) {
        const auto side = context.side_for_signal(node.sideCandidates->signal);
        listed = side == context::Side::Left    ? &node.sideCandidates->left
                 : side == context::Side::Right ? &node.sideCandidates->right
                                                : nullptr;
    }
    if (!listed || listed->empty()) return DecisionBuildResult::failed("play_without_action_candidates");

    // The available candidates, each once, in list order. A short list is
    // checked against the few already taken instead of being deduplicated first.
    std::vector<std::string> available;
    available.reserve(listed->size());
    if (listed->size() <= kShortCandidateList) {
        for (const std::string& candidate : *listed) {
            if (!context.available_actions.contains(candidate)) continue;
            if (std::find(available.begin(), available.end(), candidate) == available.end()) {
                available.push_back(candidate);
            }
        }
    } else {
        for (const std::string_view candidate : decision::dedupe_views(*listed)) {
            if (context.available_actions.contains(candidate)) available.emplace_back(candidate);
        }
    }
    if (available.empty()) {
        return DecisionBuildResult::failed("action_candidates_unavailable:" + join(decision::dedupe_views(*listed), ","));
    }

    const std::string& label = node.status ? *node.status : node.id;
    DecisionBuildResult build;
    BehaviorGraphDecision& decision = build.decision.emplace();
    BehaviorPlaybackDecision& playback = decision.playback.emplace();
    playback.node_id = node.id;
    playback.action_candidates = std::move(available);
    playback.fallback_action = node.fallbackAction.value_or("idle");
    playback.label = label;
    playback.return_policy = node.returnPolicy.value_or("hold");
    playback.resume_checkpoint = node.resumeCheckpoint;
    playback.memory_family = node.memoryFamily;
    playback.cooldown_seconds = node.cooldownSeconds ? positive_part(*node.cooldownSeconds) : 0.0;
    playback.priority = node.priority.value_or(0);
    playback.channel = node.channel == BehaviorChannel::Reaction ? RuntimeChannel::Reaction : RuntimeChannel::Base;
    // Reads the priority set just above: unless the node says otherwise, a play of priority 7 can
    // be interrupted and one of 8 cannot.
    playback.interruptible = node.interruptible.value_or(playback.priority < 8);
    playback.randomize_duration = node.randomizeDuration.value_or(false);
    playback.playback_mode = playback_mode_from_manifest(node.playbackMode);
    // A name that runtime_state_try_from does not recognise ends as Idle rather than failing the
    // node.
    playback.state =
        runtime_state_try_from(node.state ? std::string_view(*node.state) : "idle").value_or(RuntimeState::Idle);
    playback.resume_deadline_seconds = node.resumeDeadlineSeconds;
    // Passed on raw; play_durations later drops bounds that are unusable and orders the rest.
    playback.min_duration_seconds = node.minDurationSeconds;
    playback.max_duration_seconds = node.maxDurationSeconds;

    decision.node_id = NodeText::borrowed(node.id);
    decision.label = NodeText::borrowed(label);
    // A utility total of 12.5 with no score on the node, at index 2 and without adjustments, gives
    // 12.5 + 50 - 0.0002 = 62.4998.
    decision.score = adjusted_score(node, context, total + node.score.value_or(50.0)) - tie_break(index);
    return build;
}

bool playbacks_agree(const BehaviorPlaybackDecision& a, const BehaviorPlaybackDecision& b) {
    // Compared as whole records with the three free fields made equal; the
    // defaulted comparison never counts a NaN as equal.
    BehaviorPlaybackDecision other = b;
    // Node id, candidates and label may differ; a field added to the record later is compared
    // without a change here.
    other.node_id = a.node_id;
    other.action_candidates = a.action_candidates;
    other.label = a.label;
    return a == other;
}

std::optional<BehaviorGraphDecision> select_decision(const std::vector<BehaviorGraphDecision>& decisions, bool weighted,
                                                     SampleCursor& cursor) {
    const auto chosen = select_position(
        decisions.size(), [&](std::size_t i) { return &decisions[i]; }, weighted, cursor);
    if (!chosen) return std::nullopt;
    return decisions[*chosen];
}

// Adds each adjustment that applies to the base; the result is not clamped and may go negative.
double adjusted_score(const BehaviorNode& node, const BehaviorRuntimeContext& context, double base) {
    double score = base;
    for (const auto& adjustment : node.scoreAdjustments) {
        if (adjustment.recentFamilies) {
            // The window is 60 seconds unless given; a negative one becomes 0.
            const double window = adjustment.windowSeconds ? std::max(*adjustment.windowSeconds, 0.0) : 60.0;
            const auto count = context.memory.recent_family_count(*adjustment.recentFamilies, window);
            if (count == 0) continue;
            // An amount of -10 with a count of 3 costs 10 under recentPenalty and 30 otherwise.
            if (adjustment.curve == "recentPenalty") {
                score += adjustment.amount;
            } else {
                score += adjustment.amount * static_cast<double>(count);
            }
            // An adjustment with families never looks at its signal or bounds.
            continue;
        }

        std::optional<double> value;
        if (adjustment.signal) value = context.numeric_signal(*adjustment.signal);
        if (!value && adjustment.memory) {
            value = context::memory_signal(context.memory, *adjustment.memory, false, context.idle_seconds);
        }
        if (!value) continue;

        const double v = *value;
        const double lo = adjustment.at.value_or(0.0);
        const double hi = adjustment.until.value_or(lo + 1.0);
        if (adjustment.curve == "linearAbove") {
            // With amount 20, at 60, until 80 and a value of 65, linearAbove adds 5 and
            // linearBelow adds 15.
            score += adjustment.amount * ramp_factor(v, lo, hi, true);
        } else if (adjustment.curve == "linearBelow") {
            score += adjustment.amount * ramp_factor(v, lo, hi, false);
        } else {
            // Any other curve is a band with both ends included; a missing end leaves that side
            // open, and a value inside earns the full amount.
            const bool above = !adjustment.at || v >= *adjustment.at;
            const bool below = !adjustment.until || v <= *adjustment.until;
            if (above && below) score += adjustment.amount;
        }
    }
    return score;
}

// ---------------------------------------------------------------- applying a winner

void apply_record_memory_effects(decision::Writes& writes, const RuntimeInput& request,
                                 const memory::RuntimeMemory& memory, const std::vector<RuntimeEffect>& effects) {
    for (const auto& effect : effects) {
        if (effect.type != RuntimeEffectType::RecordMemory || !effect.key) continue;
        // Only the key is passed on; the effect's value is not part of the marker call.
        memory::record_marker(writes, request, memory, *effect.key);
    }
}

}  // namespace plovtern_runtime::graph
