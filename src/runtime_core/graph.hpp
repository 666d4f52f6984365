#pragma once

// Behavior graph evaluation: the entry nodes of the compiled-in graphs found
// by event type, the per-node checks (states, actions, conditions, probability
// gate), the node types, composite decisions, selection among children and
// the score adjustments. Evaluation is pure: it reads the context and the
// registry, writes nothing, and its only moving part is the sample cursor.

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_core/context.hpp"
#include "runtime_core/decision_play.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry.hpp"
#include "runtime_core/registry_documents.hpp"

namespace plovtern_runtime::graph {

using context::BehaviorRuntimeContext;
using decision::BehaviorPlaybackDecision;

// ---------------------------------------------------------------- records

// A node's id or label in the records below. Most are the graph's own texts,
// which outlive the records and are only pointed at; a label made up during
// evaluation ("Wait 2.00s") is held by the record itself. Copies and moves
// keep pointing at the same graph text, or carry their own copy.
class NodeText {
public:
    NodeText() = default;
    // Holds `text` itself.
    explicit NodeText(std::string text) : owned_(std::move(text)), owns_(true) { view_ = owned_; }
    // Points at `text`, which must outlive this text and its copies.
    static NodeText borrowed(std::string_view text) {
        NodeText result;
        result.view_ = text;
        return result;
    }

    NodeText(const NodeText& other) { assign(other); }
    NodeText(NodeText&& other) noexcept { take(other); }
    NodeText& operator=(const NodeText& other) {
        if (this != &other) assign(other);
        return *this;
    }
    NodeText& operator=(NodeText&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }

    std::string_view view() const { return view_; }
    operator std::string_view() const { return view_; }
    std::string str() const { return std::string(view_); }
    bool empty() const { return view_.empty(); }

    friend bool operator==(const NodeText& a, const NodeText& b) { return a.view_ == b.view_; }
    friend bool operator==(const NodeText& a, std::string_view b) { return a.view_ == b; }
    friend std::ostream& operator<<(std::ostream& out, const NodeText& text) { return out << text.view_; }

private:
    void assign(const NodeText& other) {
        owns_ = other.owns_;
        if (owns_) {
            owned_ = other.owned_;
            view_ = owned_;
        } else {
            owned_.clear();
            view_ = other.view_;
        }
    }
    void take(NodeText& other) noexcept {
        owns_ = other.owns_;
        if (owns_) {
            owned_ = std::move(other.owned_);
            view_ = owned_;
            other.owns_ = false;
            other.view_ = {};
        } else {
            owned_.clear();
            view_ = other.view_;
        }
    }

    std::string owned_;
    std::string_view view_;
    bool owns_ = false;
};

enum class EvaluationOutcome { Selected, Candidate, Suppressed };

// "selected", "candidate", "suppressed".
std::string_view as_str(EvaluationOutcome outcome);

// One record per visited node; its texts point into the evaluated node.
struct BehaviorGraphNodeEvaluation {
    NodeText node_id;
    std::optional<double> score;       // absent when the node produced no decision
    std::vector<std::string> reasons;  // why it produced none; ["selected"] on the winning route
    NodeText label;                    // status, else the decision's label, else the id
    EvaluationOutcome outcome = EvaluationOutcome::Suppressed;

    bool operator==(const BehaviorGraphNodeEvaluation&) const = default;
};

// A node's candidate decision. Selector, sequence and parallel nodes put
// their own id in `node_id`. Its texts point into the deciding node, or hold
// a label made up for it.
struct BehaviorGraphDecision {
    std::optional<BehaviorPlaybackDecision> playback;
    NodeText node_id;
    NodeText label;
    std::vector<RuntimeEffect> effects;  // empty for a play node
    double score = 0;                    // includes the sibling tie-break

    bool operator==(const BehaviorGraphDecision&) const = default;
};

// What a node type yields; `reasons` matter only without a decision.
struct DecisionBuildResult {
    std::optional<BehaviorGraphDecision> decision;
    std::vector<std::string> reasons;

    static DecisionBuildResult failed(std::string reason);
    static DecisionBuildResult failed(std::vector<std::string> reasons);
};

// What evaluating one node gives. `node` points into the runner's entry
// copies (or their children), which outlive the result.
struct EvaluationResult {
    const BehaviorNode* node = nullptr;
    BehaviorGraphNodeEvaluation evaluation;
    std::optional<BehaviorGraphDecision> decision;
    std::vector<BehaviorGraphNodeEvaluation> child_evaluations;  // everything below, in evaluation order
};

// The host's samples read in evaluation order: the k-th read returns
// samples[k mod n]. An empty list reads as the single sample 0.
class SampleCursor {
public:
    explicit SampleCursor(std::vector<double> samples);

    double next();
    // How many samples have been read so far.
    std::size_t position() const { return position_; }

private:
    std::vector<double> samples_;
    std::size_t position_ = 0;
};

// ---------------------------------------------------------------- the runner

struct AuditResult {
    std::optional<BehaviorGraphDecision> winner;
    std::vector<BehaviorGraphNodeEvaluation> evaluations;  // every visited node, in evaluation order
};

class BehaviorGraphRunner {
public:
    // Reads the entries of the registry's graphs, which must outlive the runner.
    explicit BehaviorGraphRunner(const RuntimeRegistry& registry) : registry_(registry) {}
    explicit BehaviorGraphRunner(RuntimeRegistry&&) = delete;

    // The top-level nodes whose own `event` text is `event`: registry order
    // between graphs, document order within one (empty when none). They
    // point into the registry. A call asks for one event, so a scan of the
    // few top-level nodes costs less than building an index of all of them.
    std::vector<const BehaviorNode*> entries(std::string_view event) const;

    // Evaluates every entry of `event` with one cursor over `samples` and
    // keeps the best decision by the decision ranking.
    AuditResult audit(std::string_view event, const BehaviorRuntimeContext& context, std::vector<double> samples) const;

    // One node and everything below it; `index` is its position among its
    // siblings (or in the event's entry list). The records point into `node`,
    // which must outlive them.
    static EvaluationResult evaluate(const BehaviorNode& node, std::size_t index, const BehaviorRuntimeContext& context,
                                     SampleCursor& cursor);
    static EvaluationResult evaluate(BehaviorNode&&, std::size_t, const BehaviorRuntimeContext&,
                                     SampleCursor&) = delete;

private:
    const RuntimeRegistry& registry_;
};

// ---------------------------------------------------------------- node evaluation steps

// The state and current-action checks; the first reason that holds the node back.
std::optional<std::string> node_allowance(const BehaviorNode& node, const BehaviorRuntimeContext& context);

// The node's chance: `probability`, else its probability signal, else its
// probability threshold; nothing means no gate (and no sample read).
std::optional<double> node_probability(const BehaviorNode& node, const BehaviorRuntimeContext& context);

// Decision ranking: whether `later` ranks at least as high as `earlier`
// (equal or unordered scores go to the later one unless the earlier has a
// strictly higher play priority; no playback counts priority 0).
bool ranks_at_least(const BehaviorGraphDecision& earlier, const BehaviorGraphDecision& later);
// The best of the list by that ranking; nothing for an empty list.
std::optional<BehaviorGraphDecision> best_decision(const std::vector<BehaviorGraphDecision>& decisions);

// ---------------------------------------------------------------- play, composites, selection

// A play node's decision: utility gate, candidates, the play decision and its score.
DecisionBuildResult make_playback_decision(const BehaviorNode& node, std::size_t index,
                                           const BehaviorRuntimeContext& context);
DecisionBuildResult make_playback_decision(BehaviorNode&&, std::size_t, const BehaviorRuntimeContext&) = delete;

// A selector's choice among its children's decisions (in child order):
// best score, or a weighted draw that reads one sample when the total of the
// positive scores is above 0.
std::optional<BehaviorGraphDecision> select_decision(const std::vector<BehaviorGraphDecision>& decisions, bool weighted,
                                                     SampleCursor& cursor);

// `base` plus the node's score adjustments, in list order.
double adjusted_score(const BehaviorNode& node, const BehaviorRuntimeContext& context, double base);

// The utility total of a play node's terms.
double utility_total(const BehaviorUtility& utility, const BehaviorRuntimeContext& context);

// The candidates present among the context's available actions, in order.
std::vector<std::string> available_candidates(const std::vector<std::string>& candidates,
                                              const BehaviorRuntimeContext& context);

// Whether two playbacks of a composite's children may merge: equal in every
// field but node id, candidates and label (a NaN never equal).
bool playbacks_agree(const BehaviorPlaybackDecision& a, const BehaviorPlaybackDecision& b);

// ---------------------------------------------------------------- applying a winner

// Records the marker of every recordMemory effect that has a key, in order.
void apply_record_memory_effects(decision::Writes& writes, const RuntimeInput& request,
                                 const memory::RuntimeMemory& memory, const std::vector<RuntimeEffect>& effects);

}  // namespace plovtern_runtime::graph
