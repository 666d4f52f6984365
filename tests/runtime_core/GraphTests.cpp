/*
 * Runs small behaviour graphs, written as JSON inside the tests, through BehaviorGraphRunner and
 * compares decisions, reasons, scores and the records left behind. Many tests set up a Scene, read
 * a node with node() and call evaluate_in, which makes a context and a sample cursor for a single
 * evaluation. Whole event runs go through audit, which evaluates the entries for an event with one
 * shared cursor and marks the winner. Random numbers come in as sample lists, so the outcome of a
 * case is fixed. The last tests do the same with the graphs compiled into the runtime.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime_core/context.hpp"
#include "runtime_core/graph.hpp"
#include "runtime_core/json.hpp"
#include "runtime_core/memory.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry.hpp"
#include "runtime_core/registry_documents.hpp"

using namespace plovtern_runtime;
using namespace plovtern_runtime::graph;
using context::BehaviorRuntimeContext;
using decision::BehaviorPlaybackDecision;

namespace {

// 1970-01-01T00:10:00Z: the event time of every scene, 600 seconds.
constexpr const char* kNowText = "1970-01-01T00:10:00Z";

// Nodes are written without "event": every node of these small graphs answers "test".
std::string with_events(std::string text, const std::string& event = "test") {
    // The key is searched with its quotes and colon, so the nodes must be written without a space
    // before the colon. Nested children get the event as well. The search goes on behind the
    // inserted text, since that ends in the same key and would be found again without end.
    const std::string type = "\"type\":";
    const std::string replacement = "\"event\": \"" + event + "\", \"type\":";
    for (std::size_t at = text.find(type); at != std::string::npos; at = text.find(type, at + replacement.size())) {
        text.replace(at, type.size(), replacement);
    }
    return text;
}

// The nodes are given as the inside of the array, one or several, separated by commas. A test that
// needs different events within one graph writes its JSON out in full and calls
// read_behavior_graph itself.
BehaviorGraph graph_of(const std::string& id, const std::string& nodes, const std::string& event = "test") {
    return read_behavior_graph(R"({"id": ")" + id + R"(", "nodes": [)" + with_events(nodes, event) + "]}");
}

// The records of an evaluation point into the evaluated node, so the nodes
// read here are kept for the whole run.
const BehaviorNode& node(const std::string& text) {
    // A deque leaves its elements in place when it grows at the end, so references returned
    // earlier stay valid. A vector would move them and break the ones still in use.
    static std::deque<BehaviorNode> kept;
    // Takes the first top-level node and copies it out of the temporary graph; at() throws if the
    // text held no node.
    return kept.emplace_back(graph_of("test", text).nodes.at(0));
}

json::Value number(double value) { return json::Value::floating(value); }

// The start time is in seconds on the same scale as the event time, so 550 means 50 seconds before
// the scene's 600.
json::Value action_record(const std::string& action, const std::string& family, double startedAt) {
    return json::Value::Object{{"actionName", action},
                               {"family", family},
                               {"source", "director"},
                               {"stateName", "playing"},
                               {"startedAt", number(startedAt)}};
}

// A request and a registry that outlive the context built over them.
struct Scene {
    RuntimeInput input;
    RuntimeRegistry registry;

    Scene() {
        // The base that the setters change: idle, with an ambient tick at 600 seconds. No action
        // is available yet, so a play node fails until a test calls available.
        input.state = RuntimeState::Idle;
        input.event.type = RuntimeEventType::AmbientTick;
        input.event.occurredAt = kNowText;
    }
    // The setters change the scene in place and return it, so that calls can be chained.
    Scene& state(RuntimeState value) {
        input.state = value;
        return *this;
    }
    Scene& current(std::string action) {
        input.currentActionId = std::move(action);
        return *this;
    }
    // A second value for the same key replaces the first.
    Scene& signal(const std::string& key, json::Value value) {
        input.signals[key] = std::move(value);
        return *this;
    }
    Scene& memory(const std::string& key, json::Value value) {
        input.memory[key] = std::move(value);
        return *this;
    }
    Scene& available(std::vector<std::string> actions) {
        input.capabilityReport.availableActions = std::move(actions);
        return *this;
    }
    Scene& threshold(const std::string& name, double value) {
        registry.thresholds[name] = value;
        return *this;
    }
    // Made anew on each call; the tests finish their setters first.
    BehaviorRuntimeContext context() const { return BehaviorRuntimeContext(input, registry); }
};

// The index is the node's place among its siblings, and each place takes 0.0001 off its score. The
// default sample of 0.0 passes any probability gate, as a gate holds a node just when the sample
// is above the chance, and a chance cannot be below 0 after clamping.
EvaluationResult evaluate_in(const Scene& scene, const BehaviorNode& n, std::size_t index = 0,
                             std::vector<double> samples = {0.0}) {
    const auto ctx = scene.context();
    SampleCursor cursor(std::move(samples));
    return BehaviorGraphRunner::evaluate(n, index, ctx, cursor);
}
// A result holds texts borrowed from its node. This overload turns a call with a temporary node
// into a compile error, before the result could outlive the node.
EvaluationResult evaluate_in(const Scene&, BehaviorNode&&, std::size_t = 0, std::vector<double> = {0.0}) = delete;

std::vector<std::string> ids(const std::vector<const BehaviorNode*>& nodes) {
    std::vector<std::string> out;
    for (const auto* n : nodes) out.push_back(n->id);
    return out;
}

// Records come in depth-first order, a node before its children, and the tests compare this list
// to see which nodes were reached and in what order.
std::vector<std::string> record_ids(const std::vector<BehaviorGraphNodeEvaluation>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.node_id.str());
    return out;
}

// Without a priority the decision has no playback at all, which the ranking tests need in order to
// compare it with a playback of priority 0.
BehaviorGraphDecision decision_with(std::string id, double score, std::optional<std::uint32_t> priority = {}) {
    BehaviorGraphDecision d;
    d.node_id = NodeText(std::move(id));
    d.label = d.node_id;
    d.score = score;
    if (priority) {
        BehaviorPlaybackDecision playback;
        playback.priority = *priority;
        d.playback = playback;
    }
    return d;
}

}  // namespace

// ---------------------------------------------------------------- record texts

TEST(GraphNodeText, CopiesAndMovesKeepTheirTextAfterTheSourceIsGone) {
    const std::string graph_text = "ambient_micro_short_selector_flow";
    // points_at_graph tells whether the text must still lie in graph_text after copying, as a
    // borrowed one does, or in storage of its own.
    struct Case {
        const char* name;
        NodeText text;
        bool points_at_graph;
    };
    // The short text is small enough to sit inside a typical string object and the long one is
    // not, so both ways of holding owned characters are copied and moved.
    const std::vector<Case> cases = {
        {"borrowed", NodeText::borrowed(graph_text), true},
        {"owned short", NodeText(std::string("Wait 2.00s")), false},
        {"owned long", NodeText(std::string("Record memory ambient.micro_idle")), false},
    };
    for (const auto& c : cases) {
        const std::string expected(c.text.view());
        // On the heap, so that it can be destroyed on its own before the copies are looked at.
        auto source = std::make_unique<NodeText>(c.text);
        const char* source_data = source->view().data();
        NodeText copied(*source);
        NodeText assigned;
        assigned = *source;
        NodeText moved{NodeText(*source)};
        NodeText move_assigned;
        move_assigned = NodeText(*source);
        std::vector<NodeText> grown;
        // Growing without a reserve makes the vector shift its earlier entries to new storage,
        // which puts them through a further copy or move.
        for (int i = 0; i < 9; ++i) grown.push_back(*source);
        // From here on a copy that still pointed into the source would read freed memory.
        source.reset();

        std::vector<const NodeText*> results = {&copied, &assigned, &moved, &move_assigned};
        for (const auto& text : grown) results.push_back(&text);
        for (const NodeText* text : results) {
            EXPECT_EQ(*text, expected) << c.name;
            EXPECT_EQ(text->view().data() == graph_text.data(), c.points_at_graph) << c.name;
            if (!c.points_at_graph) {
                // An owned text must have its own characters; the old address would mean that the
                // pointer was copied along.
                EXPECT_NE(text->view().data(), source_data) << c.name;
            }
        }
    }
}

// ---------------------------------------------------------------- the event index

TEST(GraphRunnerIndex, EntriesKeepRegistryOrderAndOnlyTopLevelNodes) {
    Scene scene;
    // The nodes of first get the event x from the helper. The second graph is written out because
    // its nodes differ in event. Its child hidden answers x as well, which must not make it an
    // entry.
    scene.registry.graphs = {
        graph_of("first", R"({"id": "a1", "type": "wait"}, {"id": "a2", "type": "wait"})", "x"),
        read_behavior_graph(R"({"id": "second", "nodes": [
            {"id": "b1", "event": "y", "type": "selector",
             "children": [{"id": "hidden", "event": "x", "type": "wait"}]},
            {"id": "b2", "event": "x", "type": "wait"}]})"),
    };
    const BehaviorGraphRunner runner(scene.registry);
    // The order follows the graphs in the registry and then the nodes in each graph. hidden is
    // missing, since a child is reached through its parent.
    EXPECT_EQ(ids(runner.entries("x")), (std::vector<std::string>{"a1", "a2", "b2"}));
    EXPECT_EQ(ids(runner.entries("y")), (std::vector<std::string>{"b1"}));
    EXPECT_TRUE(runner.entries("z").empty());
}

TEST(GraphRunnerIndex, CompiledInGraphsRegisterOneEntryPerEvent) {
    const RuntimeRegistry registry = RuntimeRegistry::embedded();
    const BehaviorGraphRunner runner(registry);
    // An empty list means that the event has no entry at all, as with playback.finished. The names
    // are those of top-level nodes, so an entry added or renamed under one of these events shows
    // up here.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"ambient.tick", {"ambient_selector"}},
        {"click.head", {"click_head_selector"}},
        {"click.body", {"click_body_selector"}},
        {"drag.start", {"drag_start_flow"}},
        {"drop", {"drop_selector"}},
        {"focus.tick", {"focus_companion_flow"}},
        {"locomotion.stroll", {"locomotion_stroll_flow"}},
        {"pointer.close", {"pointer_close_selector"}},
        {"playback.finished", {}},
    };
    for (const auto& [event, expected] : cases) EXPECT_EQ(ids(runner.entries(event)), expected) << event;
}

TEST(GraphRunnerAudit, AnEventWithoutEntriesYieldsNothing) {
    Scene scene;
    // The node answers test while the audit asks for drop, so no entry matches and there is
    // neither a winner nor a record.
    scene.registry.graphs = {graph_of("g", R"({"id": "w", "type": "wait"})")};
    const auto ctx = scene.context();
    const AuditResult audit = BehaviorGraphRunner(scene.registry).audit("drop", ctx, {0.5});
    EXPECT_FALSE(audit.winner);
    EXPECT_TRUE(audit.evaluations.empty());
}

// ---------------------------------------------------------------- state and action checks

TEST(GraphNodeAllowance, StatesAndCurrentActionHoldNodesBack) {
    // current is the action playing now, if there is one; an empty reason means that the node may
    // run.
    struct Case {
        std::string node;
        RuntimeState state;
        std::optional<std::string> current;
        std::optional<std::string> reason;
    };
    // A missing list puts no limit on the node, but an empty allowedStates or friendlyActions lets
    // nothing through. With idle_breathe among the friendly actions the current action idle passes
    // too, while idle_look_left does not, so this is no match on the beginning of a name. With
    // tap_head alone in the list, idle is held back as well.
    const std::vector<Case> cases{
        {R"({"id": "n", "type": "wait"})", RuntimeState::Idle, "anything", std::nullopt},
        {R"({"id": "n", "type": "wait", "suppressedStates": ["idle"]})",
         RuntimeState::Idle,
         {},
         "state_suppressed:idle"},
        // The suppressed list is looked at before the allowed one.
        {R"({"id": "n", "type": "wait", "suppressedStates": ["idle"], "allowedStates": []})",
         RuntimeState::Idle,
         {},
         "state_suppressed:idle"},
        {R"({"id": "n", "type": "wait", "allowedStates": []})", RuntimeState::Idle, {}, "state_not_allowed:idle"},
        {R"({"id": "n", "type": "wait", "allowedStates": []})", RuntimeState::Playing, {}, "state_not_allowed:playing"},
        {R"({"id": "n", "type": "wait", "allowedStates": ["idle", "ambient"]})",
         RuntimeState::DoNotDisturb,
         {},
         "state_not_allowed:do_not_disturb"},
        {R"({"id": "n", "type": "wait", "allowedStates": ["ambient"]})", RuntimeState::Ambient, {}, std::nullopt},
        {R"({"id": "n", "type": "wait", "restingActions": ["sleep_breathe"]})", RuntimeState::Idle, "sleep_breathe",
         "resting_action:sleep_breathe"},
        {R"({"id": "n", "type": "wait", "friendlyActions": ["idle_breathe"]})", RuntimeState::Idle, "idle",
         std::nullopt},
        {R"({"id": "n", "type": "wait", "friendlyActions": ["idle_breathe"]})", RuntimeState::Idle, "idle_look_left",
         "action_not_friendly:idle_look_left"},
        {R"({"id": "n", "type": "wait", "friendlyActions": ["tap_head"]})", RuntimeState::Idle, "idle",
         "action_not_friendly:idle"},
        {R"({"id": "n", "type": "wait", "friendlyActions": []})", RuntimeState::Idle, "tap_head",
         "action_not_friendly:tap_head"},
        // Without a current action neither list is consulted.
        {R"({"id": "n", "type": "wait", "friendlyActions": [], "restingActions": ["sleep_breathe"]})",
         RuntimeState::Idle,
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        Scene scene;
        scene.state(c.state);
        if (c.current) scene.current(*c.current);
        const BehaviorNode n = node(c.node);
        // Asked once directly and once through a full evaluation, which must carry over the same
        // text as its single reason.
        EXPECT_EQ(node_allowance(n, scene.context()), c.reason) << c.node;

        const EvaluationResult result = evaluate_in(scene, n);
        EXPECT_EQ(result.decision.has_value(), !c.reason) << c.node;
        if (c.reason) {
            EXPECT_EQ(result.evaluation.reasons, std::vector<std::string>{*c.reason});
            EXPECT_EQ(result.evaluation.outcome, EvaluationOutcome::Suppressed);
        }
    }
}

TEST(GraphNodeEvaluation, FailingConditionsSuppressWithTheirReasonsBeforeAnyDraw) {
    Scene scene;
    // Both conditions fail and both reasons are expected, in order, so the check does not stop at
    // the first. The sample 0.0 would pass the gate of 0.5; the position of 0 at the end proves
    // that it was not read.
    const BehaviorNode n = node(R"({"id": "n", "type": "wait", "status": "Waiting", "probability": 0.5,
        "conditions": {"all": [{"signal": "custom", "op": ">=", "value": 1}, {"capability": "pointer.swat"}]}})");
    const auto ctx = scene.context();
    SampleCursor cursor({0.0});
    const EvaluationResult result = BehaviorGraphRunner::evaluate(n, 0, ctx, cursor);
    EXPECT_FALSE(result.decision);
    EXPECT_EQ(result.evaluation.reasons,
              (std::vector<std::string>{"missing_signal_or_threshold:custom", "missing_capability:pointer.swat"}));
    // A held node still carries its label, here from the status, but no score.
    EXPECT_EQ(result.evaluation.label, "Waiting");
    EXPECT_FALSE(result.evaluation.score);
    EXPECT_EQ(cursor.position(), 0u);
}

// ---------------------------------------------------------------- the probability gate

TEST(GraphProbabilityGate, ClampedSampleAboveClampedChanceHoldsTheNode) {
    // reads counts the samples taken from the cursor. It matters because later nodes go on from
    // there, and a gate that draws without need would shift their numbers.
    struct Case {
        std::string gate;  // the node's probability keys
        std::vector<double> samples;
        std::optional<std::string> reason;
        std::size_t reads;
    };
    // Both numbers are brought into 0 to 1 before they are compared, and just a greater sample
    // holds the node: 1.5 becomes 1 and lets 1.0 pass, while -1 and 7.0 become 0 and 1 and give
    // 1.00>0.00. A chance of 0 still lets a sample of 0.0 through. When neither the signal nor the
    // threshold gives a number there is no gate, and the sample stays unread.
    const std::vector<Case> cases{
        {R"("probability": 1.5)", {1.0}, std::nullopt, 1},
        {R"("probability": 0)", {0.0}, std::nullopt, 1},
        {R"("probability": 0)", {0.01}, "probability_held:0.01>0.00", 1},
        {R"("probability": 0.3)", {-2.0}, std::nullopt, 1},
        {R"("probability": -1)", {7.0}, "probability_held:1.00>0.00", 1},
        // The signal, when the request has a number for it, comes before the threshold.
        {R"("probabilitySignal": "chance", "probabilityThreshold": "known")", {0.5}, std::nullopt, 1},
        {R"("probabilitySignal": "absent", "probabilityThreshold": "known")", {0.5}, "probability_held:0.50>0.20", 1},
        {R"("probabilityThreshold": "unknown")", {0.9}, std::nullopt, 0},
        {R"("probabilitySignal": "absent")", {0.9}, std::nullopt, 0},
        {R"("probabilitySignal": "text")", {0.9}, std::nullopt, 0},
        {"", {0.9}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        Scene scene;
        // The signal chance allows 0.5 where the threshold known would hold it, so the outcome
        // tells which one was used. The signal text is a string, and its 0.1 must not be read as a
        // number.
        scene.signal("chance", number(0.6)).signal("text", "0.1").threshold("known", 0.2);
        // The comma is added just when there are gate keys, to keep the JSON valid.
        const std::string text =
            R"({"id": "n", "type": "wait")" + (c.gate.empty() ? std::string() : ", " + c.gate) + "}";
        const BehaviorNode n = node(text);
        const auto ctx = scene.context();
        SampleCursor cursor(c.samples);
        const EvaluationResult result = BehaviorGraphRunner::evaluate(n, 0, ctx, cursor);
        EXPECT_EQ(cursor.position(), c.reads) << text;
        if (c.reason) {
            EXPECT_EQ(result.evaluation.reasons, std::vector<std::string>{*c.reason}) << text;
            EXPECT_FALSE(result.decision);
        } else {
            EXPECT_TRUE(result.decision) << text;
        }
    }
}

TEST(GraphSampleCursor, ReadsWrapAroundTheList) {
    // The seventh read has wrapped twice and lands on the first sample again, yet position reports
    // 7, the number of reads and not a place in the list.
    SampleCursor cursor({0.1, 0.2, 0.3});
    std::vector<double> read;
    for (int i = 0; i < 7; ++i) read.push_back(cursor.next());
    EXPECT_EQ(read, (std::vector<double>{0.1, 0.2, 0.3, 0.1, 0.2, 0.3, 0.1}));
    EXPECT_EQ(cursor.position(), 7u);

    // An empty list behaves as if it held a single 0.0, so a gate or a draw without samples still
    // gets a number.
    SampleCursor empty({});
    EXPECT_EQ(empty.next(), 0.0);
    EXPECT_EQ(empty.next(), 0.0);
}

TEST(GraphRunnerAudit, EntriesShareOneCursor) {
    Scene scene;
    scene.registry.graphs = {graph_of("g", R"(
        {"id": "first", "type": "wait", "probability": 0.95},
        {"id": "second", "type": "wait", "probability": 0.5})")};
    const BehaviorGraphRunner runner(scene.registry);
    const auto ctx = scene.context();

    // One sample: both gates read 0.9.
    AuditResult audit = runner.audit("test", ctx, {0.9});
    // 0.9 is below the first chance of 0.95 and above the second of 0.5. With a single sample the
    // second read wraps round to the same number.
    ASSERT_EQ(audit.evaluations.size(), 2u);
    EXPECT_EQ(audit.evaluations[0].reasons, std::vector<std::string>{"selected"});
    EXPECT_EQ(audit.evaluations[1].reasons, std::vector<std::string>{"probability_held:0.90>0.50"});

    // Two samples: the second gate reads the second one.
    audit = runner.audit("test", ctx, {0.9, 0.1});
    ASSERT_TRUE(audit.winner);
    // The second node passes now with 0.1 but scores 0.0001 less than the first, so it stays a
    // candidate and does not win.
    EXPECT_EQ(audit.evaluations[1].outcome, EvaluationOutcome::Candidate);
}

// ---------------------------------------------------------------- leaf node types

TEST(GraphLeafNodes, EachTypeYieldsOneEffectWithItsLabel) {
    struct Case {
        std::string node;
        RuntimeEffect effect;
        std::string label;
    };
    // Leaves the movement unset, as none of the node types in this table moves the window.
    const auto effect = [](RuntimeEffectType type, std::optional<std::string> key, std::optional<std::string> value,
                           std::optional<double> seconds = {}) {
        RuntimeEffect e;
        e.type = type;
        e.key = std::move(key);
        e.value = std::move(value);
        e.seconds = seconds;
        return e;
    };
    // Values are looked for in a fixed order: waitSeconds, then cooldownSeconds, then 0, with a
    // negative wait raised to 0; memoryKey before memoryFamily; and for a return the state, then
    // the return policy, then previousStableState. A status replaces the generated label, and on
    // recordMemory it also becomes the value of the effect.
    const std::vector<Case> cases{
        {R"({"id": "n", "type": "wait", "waitSeconds": 2.5, "cooldownSeconds": 9})",
         effect(RuntimeEffectType::Wait, {}, {}, 2.5), "Wait 2.50s"},
        {R"({"id": "n", "type": "wait", "cooldownSeconds": 9})", effect(RuntimeEffectType::Wait, {}, {}, 9.0),
         "Wait 9.00s"},
        {R"({"id": "n", "type": "wait", "waitSeconds": -3})", effect(RuntimeEffectType::Wait, {}, {}, 0.0),
         "Wait 0.00s"},
        {R"({"id": "n", "type": "wait"})", effect(RuntimeEffectType::Wait, {}, {}, 0.0), "Wait 0.00s"},
        {R"({"id": "n", "type": "wait", "status": "Pause"})", effect(RuntimeEffectType::Wait, {}, {}, 0.0), "Pause"},
        {R"({"id": "n", "type": "recordMemory", "memoryKey": "k", "memoryFamily": "f"})",
         effect(RuntimeEffectType::RecordMemory, "k", {}), "Record memory k"},
        {R"({"id": "n", "type": "recordMemory", "memoryFamily": "f"})",
         effect(RuntimeEffectType::RecordMemory, "f", {}), "Record memory f"},
        {R"({"id": "n", "type": "recordMemory", "memoryKey": "k", "status": "Noted"})",
         effect(RuntimeEffectType::RecordMemory, "k", "Noted"), "Noted"},
        {R"({"id": "n", "type": "setState", "state": "resting"})",
         effect(RuntimeEffectType::SetState, "state", "resting"), "Set state resting"},
        {R"({"id": "n", "type": "return"})", effect(RuntimeEffectType::ReturnToState, "state", "previousStableState"),
         "Return previousStableState"},
        {R"({"id": "n", "type": "return", "returnPolicy": "idle"})",
         effect(RuntimeEffectType::ReturnToState, "state", "idle"), "Return idle"},
        {R"({"id": "n", "type": "return", "returnPolicy": "idle", "state": "focused"})",
         effect(RuntimeEffectType::ReturnToState, "state", "focused"), "Return focused"},
    };
    for (const auto& c : cases) {
        const EvaluationResult result = evaluate_in(Scene(), node(c.node));
        ASSERT_TRUE(result.decision) << c.node;
        EXPECT_EQ(result.decision->effects, std::vector<RuntimeEffect>{c.effect}) << c.node;
        EXPECT_EQ(result.decision->label, c.label) << c.node;
        EXPECT_EQ(result.evaluation.label, c.label) << c.node;
        EXPECT_EQ(result.decision->node_id, "n");
        EXPECT_FALSE(result.decision->playback);
        EXPECT_EQ(result.evaluation.outcome, EvaluationOutcome::Candidate);
        // The reason selected is added by audit to a winning entry, so a single evaluation that
        // succeeds has none.
        EXPECT_TRUE(result.evaluation.reasons.empty());
    }
}

TEST(GraphLeafNodes, MissingKeysFailWithTheirReasons) {
    // The composite types fail for want of children much as the others do for want of a key. The
    // list of children may be absent or, as for parallel here, present and empty.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"id": "n", "type": "recordMemory"})", "record_memory_missing_key"},
        {R"({"id": "n", "type": "setState"})", "set_state_missing_state"},
        {R"({"id": "n", "type": "moveWindow"})", "move_window_missing_movement"},
        {R"({"id": "n", "type": "selector"})", "selector_without_eligible_children"},
        {R"({"id": "n", "type": "sequence"})", "sequence_without_children"},
        {R"({"id": "n", "type": "parallel", "children": []})", "parallel_without_children"},
        {R"({"id": "n", "type": "play"})", "play_without_action_candidates"},
    };
    for (const auto& [text, reason] : cases) {
        const EvaluationResult result = evaluate_in(Scene(), node(text));
        EXPECT_FALSE(result.decision) << text;
        EXPECT_EQ(result.evaluation.reasons, std::vector<std::string>{reason}) << text;
        // No status is set and nothing was decided, so the label falls back to the id.
        EXPECT_EQ(result.evaluation.label, "n");
    }
}

TEST(GraphLeafNodes, ScoresTakeNoAdjustmentsAndRankEarlierSiblingsHigher) {
    Scene scene;
    scene.signal("v", number(1));
    // The signal v exists, so the adjustment would add 20 if a wait node took adjustments; the
    // score stays at 50.
    const BehaviorNode scored = node(R"({"id": "n", "type": "wait", "score": 50,
        "scoreAdjustments": [{"signal": "v", "amount": 20}]})");
    EXPECT_DOUBLE_EQ(evaluate_in(scene, scored, 0).decision->score, 50.0);
    // Each place in the sibling list costs 0.0001, which settles equal scores in favour of the
    // earlier node.
    EXPECT_DOUBLE_EQ(evaluate_in(scene, scored, 1).decision->score, 49.9999);
    // Without a score of its own the node starts at 0, so the fourth place gives -0.0003.
    EXPECT_DOUBLE_EQ(
        evaluate_in(Scene(), node(R"({"id": "n", "type": "setState", "state": "idle"})"), 3).decision->score, -0.0003);
}

// ---------------------------------------------------------------- moveWindow

TEST(GraphMoveWindow, ResolvesDirectionDistanceAndDuration) {
    // The signals are put into the scene before the evaluation. value is the text that the effect
    // carries, direction and distance joined by a comma.
    struct Case {
        std::string movement;
        std::vector<std::pair<std::string, json::Value>> signals;
        std::optional<RuntimeMovementEffect> expected;  // nothing: invalid movement
        std::string value;
    };
    const auto move = [](double direction, double distance, double duration, std::optional<std::string> surface = {},
                         std::optional<std::string> easing = {}) {
        return RuntimeMovementEffect{direction, distance, duration, std::move(surface), std::move(easing)};
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Distance and duration each come from their signal, then from the fixed value, then from the
    // locomotion signals; the direction has no fixed value to fall back on. In the first case 240
    // from the signal beats the fixed 9, and in the second the text under far is no number, so
    // 12.25 is used. A direction of 0, a distance of -5 or a duration of 0 makes the movement
    // invalid. The direction keeps its size: -2 is not cut down to -1.
    const std::vector<Case> cases{
        {R"({"directionSignal": "d", "distanceSignal": "far", "durationSignal": "long",
             "distance": 9, "durationSeconds": 9, "surface": "desktop", "easing": "easeInOut"})",
         {{"d", number(-1)}, {"far", number(240)}, {"long", number(2.5)}},
         move(-1, 240, 2.5, "desktop", "easeInOut"),
         "-1,240"},
        // Fixed values when the signals do not resolve.
        {R"({"directionSignal": "d", "distanceSignal": "far", "durationSignal": "long", "distance": 12.25,
             "durationSeconds": 1.5})",
         {{"d", number(0.5)}, {"far", "text"}},
         move(0.5, 12.25, 1.5),
         "0.5,12.25"},
        // The locomotion the context knows fills what is left.
        {R"({"distance": 100})",
         {{"locomotion.directionX", number(-2)}, {"locomotion.duration", number(3)}},
         move(-2, 100, 3),
         "-2,100"},
        {R"({})",
         {{"locomotion.directionX", number(1)},
          {"locomotion.distance", number(80)},
          {"locomotion.duration", number(2)}},
         move(1, 80, 2),
         "1,80"},
        // A direction signal of 0 wins over the locomotion's direction.
        {R"({"directionSignal": "d"})", {{"d", number(0)}, {"locomotion.directionX", number(1)}}, std::nullopt, ""},
        {R"({"distance": 10, "durationSeconds": 2})", {}, std::nullopt, ""},  // no direction anywhere
        {R"({"directionSignal": "d", "durationSeconds": 2})", {{"d", number(1)}}, std::nullopt, ""},  // no distance
        {R"({"directionSignal": "d", "distance": -5, "durationSeconds": 2})", {{"d", number(1)}}, std::nullopt, ""},
        {R"({"directionSignal": "d", "distance": 5, "durationSeconds": 0})", {{"d", number(1)}}, std::nullopt, ""},
        // Values that are not finite cannot travel: rejected, never written.
        {R"({"directionSignal": "d", "distance": 5, "durationSeconds": 2})", {{"d", number(inf)}}, std::nullopt, ""},
        {R"({"directionSignal": "d", "distance": 5, "durationSeconds": 2})", {{"d", number(nan)}}, std::nullopt, ""},
        {R"({"directionSignal": "d", "distanceSignal": "far", "durationSeconds": 2})",
         {{"d", number(1)}, {"far", number(inf)}},
         std::nullopt,
         ""},
        {R"({"directionSignal": "d", "distance": 5, "durationSignal": "long"})",
         {{"d", number(1)}, {"long", number(nan)}},
         std::nullopt,
         ""},
    };
    for (const auto& c : cases) {
        Scene scene;
        for (const auto& [key, value] : c.signals) scene.signal(key, value);
        const std::string text = R"({"id": "m", "type": "moveWindow", "movement": )" + c.movement + "}";
        const EvaluationResult result = evaluate_in(scene, node(text));
        // The reason is the same for all of these cases, whichever of the three values was at
        // fault, and there is no effect left to look at.
        if (!c.expected) {
            EXPECT_FALSE(result.decision) << text;
            EXPECT_EQ(result.evaluation.reasons, std::vector<std::string>{"move_window_invalid_movement"}) << text;
            continue;
        }
        ASSERT_TRUE(result.decision) << text;
        ASSERT_EQ(result.decision->effects.size(), 1u);
        const RuntimeEffect& effect = result.decision->effects[0];
        EXPECT_EQ(effect.type, RuntimeEffectType::MoveWindow);
        EXPECT_EQ(effect.movement, c.expected) << text;
        EXPECT_EQ(effect.value, c.value) << text;
        // The duration is repeated in seconds and the surface in key, which stays empty when no
        // surface is given.
        EXPECT_EQ(effect.seconds, c.expected->duration);
        EXPECT_EQ(effect.key, c.expected->surface);
        EXPECT_EQ(result.decision->label, "Move window");
    }
}

// ---------------------------------------------------------------- play nodes

TEST(GraphPlayNode, FieldsTakeTheirDefaults) {
    Scene scene;
    // Makes the sole candidate available; otherwise the node would fail before its defaults could
    // be seen.
    scene.available({"a"});
    const EvaluationResult result =
        evaluate_in(scene, node(R"({"id": "p", "type": "play", "actionCandidates": ["a"]})"));
    ASSERT_TRUE(result.decision);
    // The whole decision is compared at once, so fields not set below must be equal to the
    // defaults of the struct.
    BehaviorPlaybackDecision expected;
    expected.node_id = "p";
    expected.action_candidates = {"a"};
    expected.fallback_action = "idle";
    expected.label = "p";
    expected.return_policy = "hold";
    expected.cooldown_seconds = 0;
    expected.priority = 0;
    expected.channel = RuntimeChannel::Base;
    expected.interruptible = true;
    expected.randomize_duration = false;
    expected.playback_mode = playback_mode_from_manifest(std::nullopt);
    expected.state = RuntimeState::Idle;
    EXPECT_EQ(result.decision->playback, expected);
    EXPECT_EQ(result.decision->label, "p");
    EXPECT_TRUE(result.decision->effects.empty());
    // A play node without a score starts at 50, where the leaf types above start at 0.
    EXPECT_DOUBLE_EQ(result.decision->score, 50.0);
}

TEST(GraphPlayNode, FieldsAreCopiedFromTheNode) {
    Scene scene;
    scene.available({"a", "b"});
    // The keys are given values other than the defaults, so one that is ignored gets noticed. The
    // negative cooldown is the exception and must come out as 0.
    const EvaluationResult result = evaluate_in(scene, node(R"({"id": "p", "type": "play", "status": "Playing",
        "actionCandidates": ["b", "a"], "fallbackAction": "wave", "returnPolicy": "previousStableState",
        "resumeCheckpoint": "cp", "resumeDeadlineSeconds": 8, "minDurationSeconds": 2, "maxDurationSeconds": 4,
        "randomizeDuration": true, "memoryFamily": "care", "cooldownSeconds": -4, "priority": 9, "channel": "reaction",
        "playbackMode": "loop", "state": "reacting", "score": 70})"));
    ASSERT_TRUE(result.decision);
    BehaviorPlaybackDecision expected;
    expected.node_id = "p";
    // In the node's order and not in that of the available actions.
    expected.action_candidates = {"b", "a"};
    expected.fallback_action = "wave";
    expected.label = "Playing";
    expected.return_policy = "previousStableState";
    expected.resume_checkpoint = "cp";
    expected.resume_deadline_seconds = 8;
    expected.min_duration_seconds = 2;
    expected.max_duration_seconds = 4;
    expected.randomize_duration = true;
    expected.memory_family = "care";
    expected.cooldown_seconds = 0;
    expected.priority = 9;
    expected.channel = RuntimeChannel::Reaction;
    // The node does not say so itself: priority 9 is past the limit of 8 from which a playback
    // cannot be interrupted by default.
    expected.interruptible = false;
    expected.playback_mode = RuntimePlaybackMode::Loop;
    expected.state = RuntimeState::Reacting;
    EXPECT_EQ(result.decision->playback, expected);
    EXPECT_EQ(result.decision->label, "Playing");
    EXPECT_EQ(result.evaluation.label, "Playing");
    EXPECT_DOUBLE_EQ(result.decision->score, 70.0);
}

TEST(GraphPlayNode, InterruptibleAndStateDefaults) {
    struct Case {
        std::string extra;
        bool interruptible;
        RuntimeState state;
    };
    // The default flips between 7 and 8, and a value written in the node wins over it in both
    // directions. State names must match exactly, so Playing with a capital is as unknown as
    // flying, and both give idle.
    const std::vector<Case> cases{
        {R"("priority": 8)", false, RuntimeState::Idle},
        {R"("priority": 7)", true, RuntimeState::Idle},
        {R"("priority": 8, "interruptible": true)", true, RuntimeState::Idle},
        {R"("priority": 0, "interruptible": false)", false, RuntimeState::Idle},
        {R"("state": "flying")", true, RuntimeState::Idle},
        {R"("state": "Playing")", true, RuntimeState::Idle},
        {R"("state": "window_top_locomotion")", true, RuntimeState::WindowTopLocomotion},
    };
    for (const auto& c : cases) {
        Scene scene;
        scene.available({"a"});
        const std::string text = R"({"id": "p", "type": "play", "actionCandidates": ["a"], )" + c.extra + "}";
        const EvaluationResult result = evaluate_in(scene, node(text));
        ASSERT_TRUE(result.decision && result.decision->playback) << text;
        EXPECT_EQ(result.decision->playback->interruptible, c.interruptible) << text;
        EXPECT_EQ(result.decision->playback->state, c.state) << text;
    }
}

TEST(GraphPlayNode, CandidatesAreDedupedFilteredAndSided) {
    // An empty reason marks a case that must succeed; expected is then the list left after
    // filtering.
    struct Case {
        std::string candidates;  // the node's candidate keys
        std::vector<std::string> available;
        std::vector<std::pair<std::string, json::Value>> signals;
        std::vector<std::string> expected;
        std::string reason;
    };
    // Shared by several cases below. The pointer signals of each case decide which of the two
    // lists is taken.
    const std::string sides = R"("sideCandidates": {"signal": "pointer.side", "left": ["l1", "l2"], "right": ["r1"]})";
    // Repeats are removed, keeping the place of the first one, and what is not available is
    // dropped. The failure text lists the wanted names without the repeat, as in curious,tap_head.
    // When the side cannot be told, as with no pointer signals or with Right in the wrong case,
    // the list is empty and the node reports that it has no candidates, which is another reason
    // than having none available. A horizontal direction of 0 counts as right.
    const std::vector<Case> cases{
        {R"("actionCandidates": ["curious", "tap_head", "curious"])", {"tap_head"}, {}, {"tap_head"}, ""},
        {R"("actionCandidates": ["curious", "tap_head", "curious"])",
         {"other"},
         {},
         {},
         "action_candidates_unavailable:curious,tap_head"},
        {R"("actionCandidates": ["b", "a", "b"])", {"a", "b"}, {}, {"b", "a"}, ""},
        {R"("actionCandidates": [])", {"a"}, {}, {}, "play_without_action_candidates"},
        // The side list replaces actionCandidates, even when it is empty.
        {sides + R"(, "actionCandidates": ["a"])", {"a", "l1", "r1"}, {}, {}, "play_without_action_candidates"},
        {sides, {"l1", "l2", "r1"}, {{"pointer.distance", number(10)}, {"pointer.side", "left"}}, {"l1", "l2"}, ""},
        {sides, {"l1", "l2", "r1"}, {{"pointer.distance", number(10)}, {"pointer.side", "right"}}, {"r1"}, ""},
        {sides, {"l2"}, {{"pointer.distance", number(10)}, {"pointer.side", "left"}}, {"l2"}, ""},
        {sides,
         {"r1"},
         {{"pointer.distance", number(10)}, {"pointer.side", "left"}},
         {},
         "action_candidates_unavailable:l1,l2"},
        // Any other signal name reads the request's side text.
        {R"("sideCandidates": {"signal": "custom.side", "left": ["l1"], "right": ["r1"]})",
         {"l1", "r1"},
         {{"custom.side", "right"}},
         {"r1"},
         ""},
        {R"("sideCandidates": {"signal": "custom.side", "left": ["l1"], "right": ["r1"]})",
         {"l1", "r1"},
         {{"custom.side", "Right"}},
         {},
         "play_without_action_candidates"},
        {R"("sideCandidates": {"signal": "locomotion.directionX", "left": ["l1"], "right": ["r1"]})",
         {"l1", "r1"},
         {{"locomotion.directionX", number(0)}},
         {"r1"},
         ""},
    };
    for (const auto& c : cases) {
        Scene scene;
        scene.available(c.available);
        for (const auto& [key, value] : c.signals) scene.signal(key, value);
        const std::string text = R"({"id": "p", "type": "play", )" + c.candidates + "}";
        const EvaluationResult result = evaluate_in(scene, node(text));
        if (c.reason.empty()) {
            ASSERT_TRUE(result.decision && result.decision->playback) << text;
            EXPECT_EQ(result.decision->playback->action_candidates, c.expected) << text;
        } else {
            EXPECT_FALSE(result.decision) << text;
            EXPECT_EQ(result.evaluation.reasons, std::vector<std::string>{c.reason}) << text;
        }
    }
}

TEST(GraphPlayNode, UtilityGatesAndRaisesTheScore) {
    struct Case {
        // The final score of the node: the default of 50 plus the sum of the terms.
        std::string utility;
        std::optional<double> score;  // nothing: held by the utility
        std::string reason;
    };
    // Each term adds its weight times the shaped signal, and a missing signal adds 0. In the first
    // case 0.48 + 0.32 + 0.2 just reaches the threshold of 1 and lifts 50 to 51. The value 3
    // counts as 1 without a curve and in full with raw, giving 0.5 or 1.5, and -4 under linear is
    // raised to 0. An empty list sums to 0, which is enough for a threshold of 0.
    const std::vector<Case> cases{
        {R"({"threshold": 1, "terms": [{"signal": "a", "weight": 0.48}, {"signal": "b", "weight": 0.32,
             "curve": "linear"}, {"signal": "c", "weight": 0.2, "curve": "comfortBand"}]})",
         51.0, ""},
        // Clamped curves cap a value of 3 at 1; any other curve takes it whole.
        {R"({"threshold": 0, "terms": [{"signal": "three", "weight": 0.5}]})", 50.5, ""},
        {R"({"threshold": 0, "terms": [{"signal": "three", "weight": 0.5, "curve": "raw"}]})", 51.5, ""},
        {R"({"threshold": 0, "terms": [{"signal": "negative", "weight": 2, "curve": "linear"}]})", 50.0, ""},
        {R"({"threshold": 0.9, "terms": [{"signal": "a", "weight": 0.48}, {"signal": "missing", "weight": 0.5}]})",
         std::nullopt, "utility_below_threshold:0.48<0.90"},
        {R"({"threshold": 0.1, "terms": [{"signal": "missing", "weight": 1}]})", std::nullopt,
         "utility_below_threshold:0.00<0.10"},
        {R"({"threshold": 0, "terms": []})", 50.0, ""},
    };
    for (const auto& c : cases) {
        Scene scene;
        // c is stored as an integer while the others are floating, and both kinds must count as
        // numbers.
        scene.available({"a"})
            .signal("a", number(1))
            .signal("b", number(1))
            .signal("c", json::Value::integer(1))
            .signal("three", number(3))
            .signal("negative", number(-4));
        const std::string text =
            R"({"id": "p", "type": "play", "actionCandidates": ["a"], "utility": )" + c.utility + "}";
        const EvaluationResult result = evaluate_in(scene, node(text));
        if (c.score) {
            ASSERT_TRUE(result.decision) << text;
            EXPECT_DOUBLE_EQ(result.decision->score, *c.score) << text;
        } else {
            EXPECT_FALSE(result.decision) << text;
            EXPECT_EQ(result.evaluation.reasons, std::vector<std::string>{c.reason}) << text;
        }
    }
}

TEST(GraphPlayNode, UtilityIsCheckedBeforeTheCandidates) {
    Scene scene;
    const EvaluationResult result =
        evaluate_in(scene, node(R"({"id": "p", "type": "play", "utility": {"threshold": 1, "terms": []}})"));
    // The node has no candidates either, but that reason does not appear: the utility ends the
    // evaluation first.
    EXPECT_EQ(result.evaluation.reasons, std::vector<std::string>{"utility_below_threshold:0.00<1.00"});
}

TEST(GraphPlayNode, ScoreIsAdjustedThenTieBroken) {
    Scene scene;
    // v is 0 and still counts: an adjustment asks whether the value exists, not whether it differs
    // from 0.
    scene.available({"a"}).signal("v", number(0));
    const BehaviorNode plain = node(R"({"id": "p", "type": "play", "actionCandidates": ["a"]})");
    EXPECT_DOUBLE_EQ(evaluate_in(scene, plain, 1).decision->score, 49.9999);
    // 10 + 5 - 2.5 gives 12.5, and the third place takes off 0.0002. The adjustment without a
    // source and the one on an absent signal would add 100 each if they were applied.
    const BehaviorNode adjusted = node(R"({"id": "p", "type": "play", "actionCandidates": ["a"], "score": 10,
        "scoreAdjustments": [{"signal": "v", "amount": 5}, {"signal": "v", "amount": -2.5},
        {"amount": 100}, {"signal": "absent", "amount": 100}]})");
    EXPECT_DOUBLE_EQ(evaluate_in(scene, adjusted, 2).decision->score, 12.4998);
}

// ---------------------------------------------------------------- score adjustments

TEST(GraphScoreAdjustments, SignalAndMemoryValuesShapedByTheCurve) {
    // The name clicked in the list is not a real signal: the loop below writes it to memory as the
    // time of the last head click.
    struct Case {
        std::string adjustment;
        std::vector<std::pair<std::string, json::Value>> signals;
        double expected;
    };
    // Grows from nothing at 7 to the full amount at 60 and stays there. At 33.5 it is (33.5 - 7) /
    // 53 = 0.5 of -18, which is -9.
    const std::string idle_ramp =
        R"({"signal": "user.idleDuration", "at": 7, "until": 60, "amount": -18, "curve": "linearAbove"})";
    // The other way round: the full amount at 0 seconds, shrinking to nothing at 18. The number of
    // seconds is not stored but worked out from the time of the last click and the event time.
    const std::string elapsed_ramp =
        R"({"memory": "event.click.head.elapsed", "at": 0, "until": 18, "amount": -10, "curve": "linearBelow"})";
    // Without a curve the adjustment is a step that applies from at to until, both ends included,
    // so 3 still counts and 3.01 does not. An unknown curve name gives the same step. In the last
    // cases timer.5 yields a number of at least 3 although the scene stores no memory for it. It
    // is asked just when v is missing or a text; with v at 1 the step fails and the memory is not
    // tried.
    const std::vector<Case> cases{
        {idle_ramp, {{"user.idleDuration", number(33.5)}}, -9},
        {idle_ramp, {{"user.idleDuration", number(100)}}, -18},
        {idle_ramp, {{"user.idleDuration", number(60)}}, -18},
        {idle_ramp, {{"user.idleDuration", number(7)}}, 0},
        {idle_ramp, {{"user.idleDuration", number(3)}}, 0},
        // Clicked 9 seconds ago: half way down the falling ramp.
        {elapsed_ramp, {{"clicked", "1970-01-01T00:09:51Z"}}, -5},
        {elapsed_ramp, {{"clicked", kNowText}}, -10},
        {elapsed_ramp, {{"clicked", "1970-01-01T00:09:00Z"}}, 0},
        {elapsed_ramp, {}, 0},  // never clicked: no value, no change
        // Without `until` the ramp is one unit wide.
        {R"({"signal": "v", "at": 2, "amount": 10, "curve": "linearAbove"})", {{"v", number(2.25)}}, 2.5},
        // A step without bounds applies whenever the value exists.
        {R"({"signal": "v", "amount": 4})", {{"v", number(-100)}}, 4},
        {R"({"signal": "v", "amount": 4})", {}, 0},
        {R"({"amount": 4})", {{"v", number(1)}}, 0},  // no value source at all
        {R"({"signal": "v", "amount": 4, "curve": "unknown"})", {{"v", number(0)}}, 4},
        {R"({"signal": "v", "at": 20, "amount": 4})", {{"v", number(20)}}, 4},
        {R"({"signal": "v", "at": 20, "amount": 4})", {{"v", number(19.99)}}, 0},
        {R"({"signal": "v", "at": 1, "until": 3, "amount": 4})", {{"v", number(3)}}, 4},
        {R"({"signal": "v", "at": 1, "until": 3, "amount": 4})", {{"v", number(3.01)}}, 0},
        // The signal comes first; the memory key answers when the signal does not resolve.
        {R"({"signal": "v", "memory": "timer.5", "at": 3, "amount": 4})", {{"v", number(1)}}, 0},
        {R"({"signal": "v", "memory": "timer.5", "at": 3, "amount": 4})", {}, 4},
        {R"({"signal": "v", "memory": "timer.5", "at": 3, "amount": 4})", {{"v", "text"}}, 4},
    };
    for (const auto& c : cases) {
        Scene scene;
        for (const auto& [key, value] : c.signals) {
            if (key == "clicked") {
                // The elapsed key of the ramp is derived from this one: 600 seconds minus the
                // stored time, so 00:09:51 gives 9.
                scene.memory("event.click.head.lastAt", value);
            } else {
                scene.signal(key, value);
            }
        }
        // The node is a mere carrier for the adjustment. adjusted_score does not run it, so a
        // selector without children will do.
        const BehaviorNode n = node(R"({"id": "n", "type": "selector", "scoreAdjustments": [)" + c.adjustment + "]}");
        // With a base of 0.0 the result is the adjustment alone.
        EXPECT_NEAR(adjusted_score(n, scene.context(), 0.0), c.expected, 1e-9) << c.adjustment;
    }
}

TEST(GraphScoreAdjustments, RampsWithoutWidthBecomeStepsAtTheirStart) {
    struct Case {
        // The at and until keys as JSON text; in these cases until is never above at.
        std::string bounds;
        std::string curve;
        double value;
        double expected;
    };
    // A ramp divides by its width, and here that would be 0 or less. A value exactly at the start
    // must give nothing for linearAbove and the full 10 for linearBelow. Past the start the two
    // swap: 60.5 gives 10 and 0.
    const std::vector<Case> cases{
        {R"("at": 60, "until": 60)", "linearAbove", 60, 0},
        {R"("at": 60, "until": 60)", "linearAbove", 59, 0},
        {R"("at": 60, "until": 60)", "linearAbove", 60.5, 10},
        {R"("at": 60, "until": 60)", "linearBelow", 60, 10},
        {R"("at": 60, "until": 60)", "linearBelow", 59, 10},
        {R"("at": 60, "until": 60)", "linearBelow", 60.5, 0},
        // An `until` below `at` narrows to the same step.
        {R"("at": 10, "until": 5)", "linearAbove", 10, 0},
        {R"("at": 10, "until": 5)", "linearAbove", 11, 10},
        {R"("at": 10, "until": 5)", "linearBelow", 10, 10},
        // Near 0 the machine epsilon still gives a ramp.
        {R"("at": 0, "until": 0)", "linearAbove", 0, 0},
        {R"("at": 0, "until": 0)", "linearAbove", 1, 10},
        {R"("at": 0, "until": 0)", "linearBelow", 0, 10},
    };
    for (const auto& c : cases) {
        Scene scene;
        scene.signal("v", number(c.value));
        const std::string text = R"({"id": "n", "type": "parallel", "scoreAdjustments": [{"signal": "v", )" + c.bounds +
                                 R"(, "amount": 10, "curve": ")" + c.curve + R"("}]})";
        const double score = adjusted_score(node(text), scene.context(), 0.0);
        // 0 divided by 0 gives NaN, which would carry on into later sums and make comparisons
        // false, so it is ruled out with a message of its own.
        EXPECT_FALSE(std::isnan(score)) << text << " at " << c.value;
        // An exact comparison is possible, since a step gives either nothing or the whole amount.
        EXPECT_EQ(score, c.expected) << text << " at " << c.value;
    }
}

TEST(GraphScoreAdjustments, RecentFamiliesCountPlaysInTheWindow) {
    struct Case {
        std::string adjustment;
        double expected;
    };
    // The event is at 600. A window of 180 reaches back to 420 and takes in the look plays at 500
    // and 550, so the amount counts twice, -24; with care at 520 there are three. recentPenalty
    // applies the amount once for the same two plays. The default window of 60 reaches back to 540
    // and leaves the play at 550. The last case has an empty family list, whose count of 0 is used
    // although v would give 7.
    const std::vector<Case> cases{
        {R"({"recentFamilies": ["ambient_look"], "windowSeconds": 180, "amount": -12, "curve": "recentPenalty"})", -12},
        {R"({"recentFamilies": ["ambient_look"], "windowSeconds": 180, "amount": -12})", -24},
        {R"({"recentFamilies": ["ambient_look", "care"], "windowSeconds": 180, "amount": -1})", -3},
        // 60 seconds by default: only the play 50 seconds ago.
        {R"({"recentFamilies": ["ambient_look"], "amount": -12})", -12},
        // A negative window reads as 0: nothing started at the event time.
        {R"({"recentFamilies": ["ambient_look"], "windowSeconds": -5, "amount": -12})", 0},
        {R"({"recentFamilies": ["work"], "windowSeconds": 1000, "amount": -12, "curve": "recentPenalty"})", 0},
        // A family count never reads its signal.
        {R"({"recentFamilies": [], "signal": "v", "amount": 7})", 0},
    };
    for (const auto& c : cases) {
        Scene scene;
        // The first record, at 100, lies outside the windows of 60 and 180, so a count that
        // ignored the window would come out too high.
        scene.signal("v", number(1))
            .memory("runtime.recentActions", json::Value::Array{action_record("idle_look_left", "ambient_look", 100),
                                                                action_record("idle_look_left", "ambient_look", 500),
                                                                action_record("comfort", "care", 520),
                                                                action_record("idle_look_right", "ambient_look", 550)});
        const BehaviorNode n = node(R"({"id": "n", "type": "sequence", "scoreAdjustments": [)" + c.adjustment + "]}");
        EXPECT_DOUBLE_EQ(adjusted_score(n, scene.context(), 0.0), c.expected) << c.adjustment;
    }
}

// ---------------------------------------------------------------- ranking and selection

TEST(GraphDecisionRanking, TiesGoToTheLaterUnlessTheEarlierPlaysHigher) {
    struct Case {
        std::vector<BehaviorGraphDecision> decisions;
        std::string best;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The score decides first. On a tie the higher playback priority wins, a decision without
    // playback counting as priority 0, and if that is equal too the later one wins. NaN is neither
    // above nor below a number, so it is treated as a tie and the priority settles it. In the last
    // case c ties with a at 5, and the priority 9 of b does not make up for its lower score.
    const std::vector<Case> cases{
        {{decision_with("a", 2), decision_with("b", 1)}, "a"},
        {{decision_with("a", 1), decision_with("b", 2)}, "b"},
        {{decision_with("a", 1), decision_with("b", 1)}, "b"},
        {{decision_with("a", 1, 3), decision_with("b", 1, 2)}, "a"},
        {{decision_with("a", 1, 2), decision_with("b", 1, 2)}, "b"},
        {{decision_with("a", 1, 1), decision_with("b", 1)}, "a"},
        {{decision_with("a", 1, 0), decision_with("b", 1)}, "b"},
        {{decision_with("a", 1), decision_with("b", 1, 0)}, "b"},
        {{decision_with("a", nan, 4), decision_with("b", 1, 2)}, "a"},
        {{decision_with("a", nan), decision_with("b", 1)}, "b"},
        {{decision_with("a", 5), decision_with("b", 1, 9), decision_with("c", 5)}, "c"},
    };
    for (const auto& c : cases) {
        const auto best = best_decision(c.decisions);
        ASSERT_TRUE(best);
        EXPECT_EQ(best->node_id, c.best);
    }
    // Without decisions the result is empty, so a caller has to check it before use.
    EXPECT_FALSE(best_decision({}));
}

TEST(GraphSelection, WeightedDrawWalksTheRunningSum) {
    // reads tells whether the draw took a sample, as a choice by best score must leave the cursor
    // alone.
    struct Case {
        std::vector<double> scores;
        bool weighted;
        std::vector<double> samples;
        std::optional<std::string> chosen;
        std::size_t reads;
    };
    // The target is the sample times the sum of the weights, and the first decision at which the
    // running sum reaches it is taken. With 2, 2 and 6 a sample of 0.4 gives 4, which the second
    // reaches exactly, while 0.41 gives 4.1 and goes to the third. A negative score weighs 0 but
    // can still be taken by a target of 0 if it comes first.
    const std::vector<Case> cases{
        {{0, 5}, true, {0.0}, "d0", 1},   // target 0: the first, weight 0 and all
        {{0, 5}, true, {0.5}, "d1", 1},   // target 2.5
        {{-3, 0}, true, {0.5}, "d1", 0},  // no positive weight: best score, no draw
        {{2, 2, 6}, true, {0.4}, "d1", 1},   {{2, 2, 6}, true, {0.41}, "d2", 1},
        {{2, 2, 6}, true, {7.0}, "d2", 1},  // the sample is clamped to 1
        {{2, 2, 6}, true, {-1.0}, "d0", 1},  {{-1, 4}, true, {0.0}, "d0", 1},
        {{3, 1}, false, {0.9}, "d0", 0},     {{}, true, {0.5}, std::nullopt, 0},
        {{}, false, {0.5}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::vector<BehaviorGraphDecision> decisions;
        for (std::size_t i = 0; i < c.scores.size(); ++i)
            decisions.push_back(decision_with("d" + std::to_string(i), c.scores[i]));
        SampleCursor cursor(c.samples);
        const auto chosen = select_decision(decisions, c.weighted, cursor);
        // Turned into an optional text, so that an empty choice can be compared like the others.
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->node_id) : std::nullopt, c.chosen);
        EXPECT_EQ(cursor.position(), c.reads);
    }
}

TEST(GraphSelector, ChildrenFailuresBecomeItsReasons) {
    // Three ways to fail, one of them a level deeper. Each level puts child. and the id of its
    // child in front, so the innermost reason arrives with two prefixes, child.c: and child.c1:.
    const EvaluationResult result = evaluate_in(Scene(), node(R"({"id": "s", "type": "selector", "children": [
        {"id": "a", "type": "setState"},
        {"id": "b", "type": "wait", "allowedStates": [], "suppressedStates": []},
        {"id": "c", "type": "selector", "children": [{"id": "c1", "type": "recordMemory"}]}]})"));
    EXPECT_FALSE(result.decision);
    EXPECT_EQ(result.evaluation.reasons,
              (std::vector<std::string>{"child.a:set_state_missing_state", "child.b:state_not_allowed:idle",
                                        "child.c:child.c1:record_memory_missing_key"}));
    // The list is flat: c1 follows its parent c, and the failed children have records too.
    EXPECT_EQ(record_ids(result.child_evaluations), (std::vector<std::string>{"a", "b", "c", "c1"}));
}

TEST(GraphSelector, TakesTheChosenDecisionUnderItsOwnIdAndScore) {
    Scene scene;
    scene.available({"x", "y"}).signal("v", number(1));
    // high has the better score but stands second, so it enters the choice with 39.9999. It is a
    // sequence that brings both an effect and a playback, which makes visible what the selector
    // passes on.
    const std::string children = R"("children": [
        {"id": "low", "type": "play", "actionCandidates": ["x"], "score": 30},
        {"id": "high", "type": "sequence", "status": "High flow", "score": 40, "children": [
            {"id": "note", "type": "recordMemory", "memoryKey": "k"},
            {"id": "high_play", "type": "play", "actionCandidates": ["y"], "priority": 3}]}])";

    EvaluationResult result = evaluate_in(scene, node(R"({"id": "s", "type": "selector", )" + children + "}"), 2);
    ASSERT_TRUE(result.decision);
    // The decision takes the selector's id, while the playback inside keeps the id of the node
    // that made it.
    EXPECT_EQ(result.decision->node_id, "s");
    EXPECT_EQ(result.decision->label, "High flow");
    EXPECT_EQ(result.decision->playback->node_id, "high_play");
    EXPECT_EQ(result.decision->effects.size(), 1u);
    EXPECT_DOUBLE_EQ(result.decision->score, 39.9999 - 0.0002);  // the chosen score, then its own tie-break
    EXPECT_EQ(result.evaluation.label, "High flow");

    // Its own score and adjustments replace the chosen score.
    result = evaluate_in(scene, node(R"({"id": "s", "type": "selector", "status": "Pick", "score": 5,
        "scoreAdjustments": [{"signal": "v", "amount": 1}], )" +
                                     children + "}"));
    // 5 from its own score plus 1 from the adjustment, with nothing taken off at index 0; the
    // 39.9999 of the chosen child does not enter.
    EXPECT_DOUBLE_EQ(result.decision->score, 6.0);
    EXPECT_EQ(result.decision->label, "High flow");
    // The record shows the status of the selector itself, but the decision keeps the label of what
    // was chosen.
    EXPECT_EQ(result.evaluation.label, "Pick");
}

TEST(GraphSelector, WeightedSelectorDrawsAfterItsChildren) {
    Scene scene;
    // gated stands second, so its weight is 4.9999 against 0 for zero.
    const BehaviorNode n = node(R"({"id": "s", "type": "selector", "selectionMode": "weightedRandom", "children": [
        {"id": "zero", "type": "wait", "score": 0},
        {"id": "gated", "type": "wait", "score": 5, "probability": 0.5}]})");
    const auto ctx = scene.context();

    // The child's gate reads the first sample, the draw the second.
    SampleCursor cursor({0.2, 0.0});
    EvaluationResult result = BehaviorGraphRunner::evaluate(n, 0, ctx, cursor);
    // Both children give this same effect and label, so what they check is that the choice is
    // passed on. The order of the reads shows in the position here and in the score of the second
    // run.
    const RuntimeEffect wait{RuntimeEffectType::Wait, {}, {}, 0.0, {}};
    EXPECT_EQ(result.decision->effects, std::vector<RuntimeEffect>{wait});
    EXPECT_EQ(result.decision->label, "Wait 0.00s");
    EXPECT_EQ(cursor.position(), 2u);

    // 0.2 passes the gate as before, and 0.5 gives a target of half of 4.9999, which lies past the
    // weight of zero and falls to gated.
    SampleCursor later({0.2, 0.5});
    result = BehaviorGraphRunner::evaluate(n, 0, ctx, later);
    EXPECT_DOUBLE_EQ(result.decision->score, 4.9999);
}

// ---------------------------------------------------------------- sequence and parallel

TEST(GraphComposite, SequenceStopsAtTheFirstFailingChild) {
    Scene scene;
    scene.available({"a"});
    // note fails for want of a key. The play child behind it could run and has a gate, so a
    // sequence that went on would read a sample and leave a second record.
    const BehaviorNode n = node(R"({"id": "seq", "type": "sequence", "children": [
        {"id": "note", "type": "recordMemory"},
        {"id": "p", "type": "play", "actionCandidates": ["a"], "probability": 0.5}]})");
    const auto ctx = scene.context();
    SampleCursor cursor({0.0});
    const EvaluationResult result = BehaviorGraphRunner::evaluate(n, 0, ctx, cursor);
    EXPECT_FALSE(result.decision);
    EXPECT_EQ(result.evaluation.reasons, std::vector<std::string>{"child.note:record_memory_missing_key"});
    EXPECT_EQ(record_ids(result.child_evaluations), std::vector<std::string>{"note"});
    EXPECT_EQ(cursor.position(), 0u);  // the play child's gate never drew
}

TEST(GraphComposite, ParallelGoesOnPastFailingChildren) {
    Scene scene;
    scene.available({"a"});
    // The same failing first child as in the sequence above, but here the second one still runs
    // and alone makes up the result.
    const EvaluationResult result = evaluate_in(scene, node(R"({"id": "par", "type": "parallel", "children": [
        {"id": "note", "type": "recordMemory"},
        {"id": "p", "type": "play", "actionCandidates": ["a"], "status": "Play a"}]})"));
    ASSERT_TRUE(result.decision);
    EXPECT_EQ(result.decision->playback->node_id, "p");
    EXPECT_TRUE(result.decision->effects.empty());
    EXPECT_EQ(result.decision->node_id, "par");
    EXPECT_EQ(result.decision->label, "Play a");
    // The failure stays in the record of the child and does not reach the parent, because
    // something was decided.
    EXPECT_TRUE(result.evaluation.reasons.empty());
    ASSERT_EQ(result.child_evaluations.size(), 2u);
    EXPECT_EQ(result.child_evaluations[0].reasons, std::vector<std::string>{"record_memory_missing_key"});
    // Only the play child scored: its 49.9999 is the mean.
    EXPECT_DOUBLE_EQ(result.decision->score, 49.9999);
}

TEST(GraphComposite, ScoreIsTheMeanOfTheChildScoresUnlessGiven) {
    Scene scene;
    scene.available({"a"});
    // w scores 0 and p, in second place, 49.9999, so their mean is 24.99995.
    const std::string children = R"("children": [
        {"id": "w", "type": "wait"},
        {"id": "p", "type": "play", "actionCandidates": ["a"]}])";
    EXPECT_DOUBLE_EQ(evaluate_in(scene, node(R"({"id": "par", "type": "parallel", )" + children + "}")).decision->score,
                     24.99995);
    // Its own 80 replaces the mean, less 0.0001 for the second place.
    EXPECT_DOUBLE_EQ(evaluate_in(scene, node(R"({"id": "seq", "type": "sequence", "score": 80, )" + children + "}"), 1)
                         .decision->score,
                     79.9999);
    const EvaluationResult result = evaluate_in(scene, node(R"({"id": "seq", "type": "sequence", )" + children + "}"));
    EXPECT_EQ(result.decision->label, "p");  // the last child's label
    // The play child contributes a playback and no effect, so the wait is the one effect there is.
    EXPECT_EQ(result.decision->effects.size(), 1u);
    EXPECT_EQ(result.decision->effects[0].type, RuntimeEffectType::Wait);
}

TEST(GraphComposite, PlaybacksOfSeveralChildrenMustAgree) {
    Scene scene;
    scene.available({"a", "b", "c"});
    // The two playbacks differ just in id, candidates and label. The first one is kept and takes
    // the new candidates of the second at its end, so that a, b and c, a become a, b, c.
    const EvaluationResult merged = evaluate_in(scene, node(R"({"id": "par", "type": "parallel", "children": [
        {"id": "p1", "type": "play", "actionCandidates": ["a", "b"], "status": "First"},
        {"id": "p2", "type": "play", "actionCandidates": ["c", "a"], "status": "Second"}]})"));
    ASSERT_TRUE(merged.decision);
    EXPECT_EQ(merged.decision->playback->action_candidates, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(merged.decision->playback->node_id, "p1");
    EXPECT_EQ(merged.decision->playback->label, "First");
    // The label of the composite comes from the last child, unlike that of the playback, which
    // stays with the first.
    EXPECT_EQ(merged.decision->label, "Second");

    // wave against the default idle as fallback is enough to clash. The reason names the child
    // that did not fit, and the evaluation stops there without a record for later. The earlier
    // failure of fails is not reported along with it.
    const EvaluationResult clash = evaluate_in(scene, node(R"({"id": "par", "type": "parallel", "children": [
        {"id": "fails", "type": "setState"},
        {"id": "p1", "type": "play", "actionCandidates": ["a"]},
        {"id": "p2", "type": "play", "actionCandidates": ["b"], "fallbackAction": "wave"},
        {"id": "later", "type": "wait"}]})"));
    EXPECT_FALSE(clash.decision);
    EXPECT_EQ(clash.evaluation.reasons, std::vector<std::string>{"composite_multiple_playback_children:p2"});
    EXPECT_EQ(record_ids(clash.child_evaluations), (std::vector<std::string>{"fails", "p1", "p2"}));
}

TEST(GraphComposite, PlaybackAgreementIgnoresOnlyIdCandidatesAndLabel) {
    BehaviorPlaybackDecision a;
    a.node_id = "a";
    a.action_candidates = {"x"};
    a.label = "A";
    a.resume_deadline_seconds = 8;
    // b differs from a in the three ignored fields, and each case below starts from b again and
    // changes one more.
    BehaviorPlaybackDecision b = a;
    b.node_id = "b";
    b.action_candidates = {"y"};
    b.label = "B";
    EXPECT_TRUE(playbacks_agree(a, b));

    BehaviorPlaybackDecision other = b;
    other.resume_deadline_seconds.reset();
    EXPECT_FALSE(playbacks_agree(a, other));
    other = b;
    other.priority = 1;
    EXPECT_FALSE(playbacks_agree(a, other));
    other = b;
    other.memory_family = "f";
    EXPECT_FALSE(playbacks_agree(a, other));
    // NaN is not equal to itself, so not even a playback compared with itself agrees.
    a.resume_deadline_seconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(playbacks_agree(a, a));
}

TEST(GraphComposite, FailingChildrenOfAParallelWithoutOutputsAreItsReasons) {
    // No child decides anything, so the reasons that a partly successful parallel leaves out come
    // up here, each with the prefix of its child.
    const EvaluationResult result = evaluate_in(Scene(), node(R"({"id": "par", "type": "parallel", "children": [
        {"id": "a", "type": "setState"}, {"id": "b", "type": "play"}]})"));
    EXPECT_FALSE(result.decision);
    EXPECT_EQ(result.evaluation.reasons,
              (std::vector<std::string>{"child.a:set_state_missing_state", "child.b:play_without_action_candidates"}));
}

// ---------------------------------------------------------------- the winning route

TEST(GraphRunnerAudit, MarksOnlyTheWinningEntryRecord) {
    Scene scene;
    scene.available({"a", "b"});
    // The entries have the indices 0, 1 and 2. pa scores 60 and wins inside the selector, which
    // then loses 0.0001 for its own place and still beats w at 10 - 0.0002.
    scene.registry.graphs = {graph_of("g", R"(
        {"id": "held", "type": "wait", "allowedStates": []},
        {"id": "s", "type": "selector", "children": [
            {"id": "pa", "type": "play", "actionCandidates": ["a"], "score": 60},
            {"id": "pb", "type": "play", "actionCandidates": ["b"], "score": 50}]},
        {"id": "w", "type": "wait", "score": 10})")};
    const auto ctx = scene.context();
    const AuditResult audit = BehaviorGraphRunner(scene.registry).audit("test", ctx, {0.0});
    ASSERT_TRUE(audit.winner);
    EXPECT_EQ(audit.winner->node_id, "s");
    EXPECT_EQ(audit.winner->playback->node_id, "pa");
    EXPECT_DOUBLE_EQ(audit.winner->score, 59.9999);

    // One flat list: the children of an entry follow it before the next entry begins.
    EXPECT_EQ(record_ids(audit.evaluations), (std::vector<std::string>{"held", "s", "pa", "pb", "w"}));
    const auto& r = audit.evaluations;
    EXPECT_EQ(r[0].outcome, EvaluationOutcome::Suppressed);
    EXPECT_EQ(r[0].reasons, std::vector<std::string>{"state_not_allowed:idle"});
    // The mark goes to the entry alone. pa supplied the playback, yet it stays a candidate below,
    // like the child that lost and the other entry.
    EXPECT_EQ(r[1].outcome, EvaluationOutcome::Selected);
    EXPECT_EQ(r[1].reasons, std::vector<std::string>{"selected"});
    EXPECT_EQ(r[1].score, audit.winner->score);
    for (std::size_t i : {2u, 3u, 4u}) {
        EXPECT_EQ(r[i].outcome, EvaluationOutcome::Candidate) << r[i].node_id;
        EXPECT_TRUE(r[i].reasons.empty());
    }
    EXPECT_DOUBLE_EQ(*r[3].score, 49.9999);
    EXPECT_DOUBLE_EQ(*r[4].score, 9.9998);
}

TEST(GraphRunnerAudit, WithoutAWinnerRecordsStayAsEvaluated) {
    Scene scene;
    // a is not among the available actions, so the one entry fails.
    scene.registry.graphs = {graph_of("g", R"({"id": "p", "type": "play", "actionCandidates": ["a"]})")};
    const auto ctx = scene.context();
    const AuditResult audit = BehaviorGraphRunner(scene.registry).audit("test", ctx, {0.0});
    EXPECT_FALSE(audit.winner);
    ASSERT_EQ(audit.evaluations.size(), 1u);
    EXPECT_EQ(audit.evaluations[0].reasons, std::vector<std::string>{"action_candidates_unavailable:a"});
    // Marking belongs to a winner, so without one the outcome and the reason of the entry are left
    // as the evaluation set them.
    EXPECT_EQ(audit.evaluations[0].outcome, EvaluationOutcome::Suppressed);
}

TEST(GraphRunnerAudit, EqualEntryScoresGoToTheLaterUnlessTheEarlierPlaysHigher) {
    // Both entries end at 5: the first at index 0, the second at index 1 with a base of 5.0001.
    const auto audit_winner = [](const std::string& first_priority) {
        // The scene lives inside the lambda and the results borrow texts from its graph, which is
        // why the id is returned as a string of its own.
        Scene scene;
        scene.available({"a"}).signal("v", number(1));
        scene.registry.graphs = {graph_of("g", R"(
            {"id": "first", "type": "play", "actionCandidates": ["a"], "score": 5, "priority": )" +
                                                   first_priority + R"(},
            {"id": "second", "type": "play", "actionCandidates": ["a"], "score": 5,
             "scoreAdjustments": [{"signal": "v", "amount": 0.0001}], "priority": 2})")};
        const auto ctx = scene.context();
        const AuditResult audit = BehaviorGraphRunner(scene.registry).audit("test", ctx, {0.0});
        // Makes sure that the scores are a tie to the last bit, for otherwise the priorities would
        // not be asked at all.
        EXPECT_EQ(audit.evaluations[0].score, audit.evaluations[1].score);
        return audit.winner->node_id.str();
    };
    // Equal priorities of 2 leave the tie to the later entry, and 3 against 2 gives it to the
    // earlier one.
    EXPECT_EQ(audit_winner("2"), "second");
    EXPECT_EQ(audit_winner("3"), "first");
}

// ---------------------------------------------------------------- applying the winner's effects

TEST(GraphRecordMemoryEffects, RecordAMarkerPerKeyedEffect) {
    Scene scene;
    // b has been counted twice before and a not at all, so one marker is raised to 3 and the other
    // begins at 1.
    scene.memory("marker.b.count", json::Value::integer(2));
    const memory::RuntimeMemory view(scene.input);
    // Two of the four effects lead to writes: the state change is of another type, and the third
    // one has no key to write under.
    std::vector<RuntimeEffect> effects(4);
    effects[0] = {RuntimeEffectType::RecordMemory, "a", "status", {}, {}};
    effects[1] = {RuntimeEffectType::SetState, "state", "idle", {}, {}};
    effects[2] = {RuntimeEffectType::RecordMemory, {}, {}, {}, {}};
    effects[3] = {RuntimeEffectType::RecordMemory, "b", {}, {}, {}};
    decision::Writes writes;
    apply_record_memory_effects(writes, scene.input, view, effects);
    // A marker is a count and the time of the event as text. The value status of the first effect
    // appears nowhere in the writes.
    const decision::Writes expected{{"marker.a.count", json::Value::integer(1)},
                                    {"marker.a.lastAt", kNowText},
                                    {"marker.b.count", json::Value::integer(3)},
                                    {"marker.b.lastAt", kNowText}};
    EXPECT_EQ(writes, expected);
}

// ---------------------------------------------------------------- the compiled-in graphs

namespace {

// The returned winner and records borrow texts from the graphs in the scene's registry, so the
// scene must live longer than the result.
AuditResult audit_compiled(const Scene& scene, RuntimeEventType event, std::vector<double> samples) {
    const auto ctx = scene.context();
    return BehaviorGraphRunner(scene.registry).audit(as_str(event), ctx, std::move(samples));
}

// The event type set here and the one given to audit_compiled are separate arguments, and the
// tests pass the same one to both.
Scene compiled_scene(RuntimeEventType event, std::vector<std::string> available) {
    Scene scene;
    scene.registry = RuntimeRegistry::embedded();
    scene.input.event.type = event;
    scene.available(std::move(available));
    return scene;
}

}  // namespace

TEST(GraphCompiledIn, HeadClickDrawsAmongItsFlows) {
    // tap_head and happy are the sole actions available, so the flows below are left with the same
    // two candidates and are told apart by the node id and the priority of the playback.
    const Scene scene = compiled_scene(RuntimeEventType::ClickHead, {"tap_head", "happy"});
    // The weights add up to 99.9997. A sample of 0.78 gives a target of 77.9998, just within the
    // first 78, while 0.785 gives 78.4998 and goes to the second, and 0.99 gives 98.9997 and goes
    // to the third.
    struct Case {
        double sample;
        std::string playback_node;
        std::uint32_t priority;
    };
    // Weights 78, 11.9999 and 9.9998 (curious and greet never played).
    for (const Case& c : {Case{0.0, "click_head", 5}, Case{0.78, "click_head", 5}, Case{0.785, "click_head_curious", 4},
                          Case{0.99, "click_head_greet", 4}}) {
        const AuditResult audit = audit_compiled(scene, RuntimeEventType::ClickHead, {c.sample});
        ASSERT_TRUE(audit.winner) << c.sample;
        EXPECT_EQ(audit.winner->node_id, "click_head_selector");
        ASSERT_TRUE(audit.winner->playback);
        EXPECT_EQ(audit.winner->playback->node_id, c.playback_node) << c.sample;
        EXPECT_EQ(audit.winner->playback->priority, c.priority);
        EXPECT_EQ(audit.winner->playback->action_candidates, (std::vector<std::string>{"tap_head", "happy"}));
        // The memory effect is the same for each of the drawn flows, so a later click finds the
        // time of this one whichever was taken.
        ASSERT_EQ(audit.winner->effects.size(), 1u);
        EXPECT_EQ(audit.winner->effects[0].type, RuntimeEffectType::RecordMemory);
        EXPECT_EQ(audit.winner->effects[0].key, "interaction.head_click");
        // Index 0 is the entry itself, which comes before the records of its children.
        EXPECT_EQ(audit.evaluations.at(0).reasons, std::vector<std::string>{"selected"});
    }
}

TEST(GraphCompiledIn, HeadClickRightAfterTheLastOneIsHeldBack) {
    Scene scene = compiled_scene(RuntimeEventType::ClickHead, {"tap_head"});
    // Half a second before the event, where the graph asks for at least 1.20.
    scene.memory("marker.interaction.head_click.lastAt", "1970-01-01T00:09:59.5Z");
    const AuditResult audit = audit_compiled(scene, RuntimeEventType::ClickHead, {0.0});
    EXPECT_FALSE(audit.winner);
    // There is a single record because the selector is held before any of its children is looked
    // at.
    ASSERT_EQ(audit.evaluations.size(), 1u);
    EXPECT_EQ(audit.evaluations[0].reasons,
              std::vector<std::string>{"memory_failed:marker.interaction.head_click.elapsed>=1.20 actual=0.50"});

    // The click is still too recent, but the state is checked before the conditions and its reason
    // stands alone.
    scene.state(RuntimeState::Resting);
    EXPECT_EQ(audit_compiled(scene, RuntimeEventType::ClickHead, {0.0}).evaluations[0].reasons,
              std::vector<std::string>{"state_suppressed:resting"});
}

TEST(GraphCompiledIn, DropSettlesThroughItsSequence) {
    // The actions are listed in the opposite order to the result below, so the decision shows that
    // the order of the available actions does not count.
    const Scene scene = compiled_scene(RuntimeEventType::Drop, {"idle_breathe", "drop_settle"});
    const AuditResult audit = audit_compiled(scene, RuntimeEventType::Drop, {0.3});
    ASSERT_TRUE(audit.winner);
    EXPECT_EQ(audit.winner->node_id, "drop_selector");
    EXPECT_EQ(audit.winner->label, "Drop settle");
    EXPECT_DOUBLE_EQ(audit.winner->score, 50.0);
    EXPECT_EQ(audit.winner->playback->action_candidates, (std::vector<std::string>{"drop_settle", "idle_breathe"}));
    EXPECT_EQ(audit.winner->playback->return_policy, "idle");
    EXPECT_FALSE(audit.winner->playback->interruptible);
    // The sequence brings two parts together: this effect from remember_drop and the playback from
    // drop_settle.
    const RuntimeEffect remember{RuntimeEffectType::RecordMemory, "drag.drop", "Remember drop", {}, {}};
    EXPECT_EQ(audit.winner->effects, std::vector<RuntimeEffect>{remember});
    EXPECT_EQ(record_ids(audit.evaluations),
              (std::vector<std::string>{"drop_selector", "drop_settle_flow", "remember_drop", "drop_settle"}));
    // Even along the winning route just the entry is marked; the flow beneath it stays a
    // candidate.
    EXPECT_EQ(audit.evaluations[0].outcome, EvaluationOutcome::Selected);
    EXPECT_EQ(audit.evaluations[1].outcome, EvaluationOutcome::Candidate);
}
