/*
 * Compares what the core's readers make of the two manifests and seven behavior graphs with
 * expected values written out here. Most tests work on one parsed copy of each document, made on
 * first use and kept in function-local statics; helpers hand out references and pointers into
 * those copies, so nothing may modify them. Some tests pin named nodes field by field, while
 * others walk whole trees and hold each node, condition or rule to general rules. Condition trees
 * are turned into one line of text, so a gate is compared as a single string. The last tests check
 * that the registry carries the same content and grants capabilities from it. A change to a
 * document therefore needs the same change in the values expected here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime_core/documents.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry.hpp"
#include "runtime_core/registry_documents.hpp"

// The nine documents compiled into the core, read by the core's own readers.
// A transcription slip in one of them would not fail to read: a misspelt key
// is skipped, and a condition with a misspelt operator reads as an empty group
// that always passes. So these tests pin the content, not only the syntax.

using namespace plovtern_runtime;

namespace {

using Strings = std::vector<std::string>;

// Pairs a graph's document text with the name the tests look it up by. The name must equal the id
// inside the document, which NodeCountsAndEntryNodes checks. Both members are views and own
// nothing, so they rely on the embedded text living as long as the program.
struct ShippedGraph {
    std::string_view name;
    std::string_view text;
};

// The registry's order.
const std::vector<ShippedGraph>& shippedGraphs() {
    // clang-format off
    static const std::vector<ShippedGraph> graphs{
        {"ambient", documents::ambient},     {"click", documents::click},
        {"drag", documents::drag},           {"drop", documents::drop},
        {"focus", documents::focus},         {"locomotion", documents::locomotion},
        {"pointer", documents::pointer},
    };
    // clang-format on
    return graphs;
}

// Holds the parsed graphs by name. They are built on the first call and never changed afterwards,
// so references and node pointers taken from them stay valid until the program ends. The
// std::less<> comparator lets graph() search with a string_view without building a std::string
// first.
const std::map<std::string, BehaviorGraph, std::less<>>& graphs() {
    static const auto read = [] {
        std::map<std::string, BehaviorGraph, std::less<>> out;
        // If a document cannot be read, the exception leaves the initializer and the static stays
        // unset, so the next test that calls graphs() tries again and fails in its turn. emplace
        // keeps the first entry for a repeated name, which would show up as a map smaller than the
        // number of graphs expected.
        for (const auto& shipped : shippedGraphs()) out.emplace(shipped.name, read_behavior_graph(shipped.text));
        return out;
    }();
    return read;
}

// The name must be one of those in shippedGraphs(), because the search result is dereferenced
// without a check for a missing entry.
const BehaviorGraph& graph(std::string_view name) { return graphs().find(name)->second; }

// Parses the director manifest once and shares it between tests. A test that needs an altered
// version has to copy the part it changes, as the preview threshold check does.
const RuntimeDirectorManifest& manifest() {
    static const RuntimeDirectorManifest read = read_director_manifest(documents::director_manifest);
    return read;
}

// Works like manifest(): read on the first call, then shared, so pointers to its rules and
// conditions can be collected and used later in a test.
const ContinuationManifest& continuations() {
    static const ContinuationManifest read = read_continuation_manifest(documents::continuation_manifest);
    return read;
}

// Walks the tree depth first: a node is visited before its children, and siblings in document
// order. Nodes are passed by reference to the elements of the given vectors, so an address taken
// in the callback lasts as long as the vector that was walked. The callback cannot stop the walk
// early.
void forEachNode(const std::vector<BehaviorNode>& nodes, const std::function<void(const BehaviorNode&)>& visit) {
    for (const auto& node : nodes) {
        visit(node);
        forEachNode(node.children, visit);
    }
}

// Counts containers as well as leaves. The drop graph gives 4: drop_selector, drop_settle_flow
// inside it, and the flow's drop_settle and remember_drop.
std::size_t nodeCount(const BehaviorGraph& g) {
    std::size_t count = 0;
    forEachNode(g.nodes, [&](const BehaviorNode&) { ++count; });
    return count;
}

// Finds a node at any depth and returns nullptr when the id is absent, so callers can assert
// before they dereference. The walk runs to the end and a later match would replace an earlier
// one; that makes no difference as long as ids are unique, which
// EveryNodeIsWellFormedAndUsesKnownVocabulary checks. The pointer leads into the shared parsed
// graph.
const BehaviorNode* findNode(std::string_view graphName, std::string_view id) {
    const BehaviorNode* found = nullptr;
    forEachNode(graph(graphName).nodes, [&](const BehaviorNode& node) {
        if (node.id == id) found = &node;
    });
    return found;
}

// Uses the stream's default format, which drops trailing zeros and keeps six significant digits:
// 45.0 becomes "45" and 1.2 stays "1.2". std::to_string would give "45.000000", and the expected
// condition texts would no longer match.
std::string numberText(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Declared ahead because the two overloads call each other: a condition can hold a nested group,
// and a group prints a list of conditions.
std::string describe(const BehaviorConditionGroup& group);

// Written close to how a person would read the condition:
// "signal user.idleDuration >= threshold idleLongSeconds", "memory k >= 1.2",
// "capability c", "all of [..; ..]", "any of [..]".
std::string describe(const BehaviorCondition& condition) {
    // Shared by signal and memory conditions, which differ only in the leading word. A value and a
    // threshold are printed independently, so a condition that held both, or neither, would give a
    // text unlike the expected one and not pass unnoticed.
    const auto comparison = [](std::string_view kind, const std::string& name, BehaviorConditionOperator op,
                               const std::optional<double>& value, const std::optional<std::string>& threshold) {
        std::string text = std::string(kind) + " " + name + " " + std::string(as_str(op));
        if (value) text += " " + numberText(*value);
        if (threshold) text += " threshold " + *threshold;
        return text;
    };
    if (const auto* signal = std::get_if<SignalCondition>(&condition.form)) {
        return comparison("signal", signal->signal, signal->op, signal->value, signal->threshold);
    }
    if (const auto* memory = std::get_if<MemoryCondition>(&condition.form)) {
        return comparison("memory", memory->memory, memory->op, memory->value, memory->threshold);
    }
    if (const auto* capability = std::get_if<CapabilityCondition>(&condition.form)) {
        return "capability " + capability->capability;
    }
    // The three simple forms have been ruled out, so only a nested group is left. If the variant
    // gained another form, std::get would throw here, and the test would fail instead of printing
    // something misleading.
    return describe(std::get<BehaviorConditionGroup>(condition.form));
}

// Prints the "all" list before the "any" list, whichever came first in the document. Only a group
// with neither list becomes "empty group"; a list that is present without elements prints as "all
// of []" or "any of []".
std::string describe(const BehaviorConditionGroup& group) {
    const auto list = [](std::string_view word, const std::vector<BehaviorCondition>& conditions) {
        std::string text = std::string(word) + " of [";
        // The separator goes before each element except the first, so two conditions a and b give
        // "all of [a; b]". Elements keep their document order, which makes that order part of what
        // the gate tests compare.
        for (std::size_t i = 0; i < conditions.size(); ++i) text += (i ? "; " : "") + describe(conditions[i]);
        return text + "]";
    };
    std::string text;
    if (group.all) text += list("all", *group.all);
    if (group.any) text += (text.empty() ? "" : "; ") + list("any", *group.any);
    return text.empty() ? "empty group" : text;
}

// Counts matches at every starting position, moving on one character after each hit, so
// overlapping matches would count separately. The quoted keys searched for here cannot overlap
// themselves. The match is on exact characters: a space between a key and its colon in the
// document would hide that key.
std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Every condition of a group, nested groups' elements included.
void forEachCondition(const BehaviorConditionGroup& group, const std::function<void(const BehaviorCondition&)>& visit) {
    // Either list may be absent, so the loop goes over pointers to the two optionals and skips
    // those that hold nothing.
    for (const auto* list : {&group.all, &group.any}) {
        if (!*list) continue;
        for (const auto& condition : **list) {
            // A nested group is passed to the callback itself before its elements are.
            // EveryConditionReadsAsTheFormItIsWrittenIn needs that, since it checks the nested
            // group as a whole as well as what it contains.
            visit(condition);
            if (const auto* nested = std::get_if<BehaviorConditionGroup>(&condition.form))
                forEachCondition(*nested, visit);
        }
    }
}

// Asks the core's own parser instead of keeping a list of states here, so a state added to the
// core is accepted without a change to the tests.
bool isState(std::string_view text) { return runtime_state_try_from(text).has_value(); }

// Looks the text up in the core's playback mode vocabulary. The match is exact, so a difference in
// case counts as unknown.
bool isPlaybackModeText(std::string_view text) {
    const auto& texts = runtimePlaybackModeVocabulary().texts;
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

// ---------------------------------------------------------------- every document

TEST(ShippedDocuments, EachIsOneObjectEndingInOneLineFeedAndReads) {
    // The two manifests are listed by hand and the seven graphs are added from shippedGraphs(),
    // which gives the nine entries asserted below. A new graph has to be added to shippedGraphs()
    // to be covered by this and the other loops.
    std::vector<std::pair<std::string_view, std::string_view>> all{
        {"director_manifest", documents::director_manifest},
        {"continuation_manifest", documents::continuation_manifest},
    };
    for (const auto& shipped : shippedGraphs()) all.emplace_back(shipped.name, shipped.text);
    ASSERT_EQ(all.size(), 9u);

    for (const auto& [name, text] : all) {
        SCOPED_TRACE(std::string(name));
        // "{}" and a line feed is the shortest text that could pass. The assertion is fatal
        // because front() and the position size() - 2 below need a text of at least that length.
        ASSERT_GE(text.size(), 3u);
        EXPECT_EQ(text.front(), '{');
        // Checking the last two characters together proves there is exactly one line feed at the
        // end: with two, the character before the last would not be a brace.
        EXPECT_EQ(text.substr(text.size() - 2), "}\n");
        // char may be signed, and a byte of 0x80 or more would then be negative and compare as
        // less than 0x80. The cast to unsigned char makes such bytes fail the check.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            << "plain ASCII";
    }
    // The readers are called directly and not through the cached accessors, so an unreadable
    // document is reported here under its own name, whichever test ran first.
    EXPECT_NO_THROW(read_director_manifest(documents::director_manifest));
    EXPECT_NO_THROW(read_continuation_manifest(documents::continuation_manifest));
    for (const auto& shipped : shippedGraphs()) {
        SCOPED_TRACE(std::string(shipped.name));
        EXPECT_NO_THROW(read_behavior_graph(shipped.text));
    }
}

// ---------------------------------------------------------------- director manifest

TEST(ShippedDirectorManifest, HasTheMacosThresholdSetAndNineCapabilityRules) {
    // Both sets are confirmed to exist before at() is used, because at() throws on a missing key
    // and would end the test with a less direct message.
    const auto& m = manifest();
    ASSERT_EQ(m.thresholds.count("macos"), 1u);
    ASSERT_EQ(m.thresholds.count("webPreview"), 1u);
    const auto& macos = m.thresholds.at("macos");
    EXPECT_EQ(macos.size(), 41u);
    EXPECT_EQ(m.capabilities.size(), 9u);

    // The preview set differs only by its edge offset.
    auto preview = m.thresholds.at("webPreview");
    EXPECT_EQ(preview.size(), 41u);
    EXPECT_EQ(preview.at("edgeOffsetX"), 205);
    // Each set has one name the other lacks. Taking edgeOffsetX out of the preview and edgeInset
    // out of the macos set leaves 40 thresholds on each side, which must agree in name and value.
    // Both edits are made on copies, since manifest() is shared by the other tests.
    preview.erase("edgeOffsetX");
    auto expected = macos;
    expected.erase("edgeInset");
    EXPECT_EQ(preview, expected);
}

// Pins 31 of the 41 macos thresholds by value. The comparison is exact, with no tolerance, so a
// digit changed in the document has to be changed here too.
TEST(ShippedDirectorManifest, ThresholdSpotChecks) {
    // clang-format off
    const std::vector<std::pair<std::string, double>> cases{
        {"edgeInset", 42},
        {"pointerCloseDistance", 72},
        {"pointerNearDistance", 180},
        {"pointerCloseDecisionCooldownSeconds", 3},
        {"pointerSwatMinimumDwellSeconds", 0.55},
        {"pointerSwatMaximumSpeed", 1150},
        {"pointerSwatCooldownSeconds", 16},
        {"pointerToyPounceCooldownSeconds", 7},
        {"idleLongSeconds", 480},
        {"idleVeryLongSeconds", 1080},
        {"focusCompanionCooldownSeconds", 180},
        {"ambientMicroIdleMinimumIdleSeconds", 7},
        {"ambientMicroIdleCooldownSeconds", 12},
        {"ambientMicroIdleProbability", 0.52},
        {"ambientMicroStretchCooldownSeconds", 180},
        {"driveSleepinessAwakeGainPerMinute", 0.8},
        {"driveSleepinessSleepDecayPerMinute", 2.4},
        {"driveSleepinessSleepThreshold", 68},
        {"driveSleepinessYawnThreshold", 45},
        {"driveSleepYawnCooldownSeconds", 45},
        {"driveSleepinessNaturalWakeCooldownMinSeconds", 300},
        {"driveSleepinessNaturalWakeCooldownMaxSeconds", 600},
        {"driveSleepinessInterruptedWakeCooldownMinSeconds", 180},
        {"driveSleepinessInterruptedWakeCooldownMaxSeconds", 300},
        {"locomotionStrollFirstIdleSeconds", 30},
        {"locomotionStrollFrequentIdleSeconds", 90},
        {"locomotionStrollMinDistance", 70},
        {"locomotionStrollDurationSeconds", 3.2},
        {"locomotionStrollBaseProbability", 0.09},
        {"locomotionStrollMaxProbability", 0.42},
        {"locomotionStrollFullDesireSeconds", 480},
    };
    // clang-format on
    const auto& macos = manifest().thresholds.at("macos");
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        // A missing name ends the test at once, before at() could throw; a wrong value is only
        // recorded, so a single run reports all differing values up to that point.
        ASSERT_EQ(macos.count(name), 1u);
        EXPECT_EQ(macos.at(name), value);
    }
}

// Checks all nine rules, so together with the rule count in the first manifest test it also
// excludes an extra one. Each rule has four optional lists, and {} in the table means the key is
// absent, which is not equal to a list that is present but empty.
TEST(ShippedDirectorManifest, CapabilityRules) {
    using List = std::optional<Strings>;
    // Three desktop capabilities share this requirement. It names capabilities and not actions, so
    // those rules depend on the outcome of the two single-direction walk rules.
    const Strings eitherWalk{"locomotion.walk.left", "locomotion.walk.right"};
    struct Case {
        std::string capability;
        // The plain lists need all their entries, the Any lists at least one. The toy wand rule
        // combines both kinds: the two pounce actions must be present, and the pointer.swat
        // capability, which is itself granted by either swat action.
        List requiredActions, requiredActionsAny, requiresCapabilities, requiresCapabilitiesAny;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"desktop.edge.peek", {}, Strings{"edge_peek_left", "edge_peek_right"}, {}, {}},
        {"locomotion.walk.left", Strings{"walk_left"}, {}, {}, {}},
        {"locomotion.walk.right", Strings{"walk_right"}, {}, {}, {}},
        {"locomotion.walk", {}, Strings{"walk_left", "walk_right"}, {}, {}},
        {"desktop.window.move", {}, {}, {}, eitherWalk},
        {"desktop.window.top_walk", {}, {}, {}, eitherWalk},
        {"desktop.system_bar.walk", {}, {}, {}, eitherWalk},
        {"pointer.swat", {}, Strings{"toy_swat_left", "toy_swat_right"}, {}, {}},
        {"pointer.toy_wand", Strings{"toy_pounce_left", "toy_pounce_right"}, {}, {}, Strings{"pointer.swat"}},
    };
    // clang-format on
    const auto& rules = manifest().capabilities;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capability);
        ASSERT_EQ(rules.count(c.capability), 1u);
        const auto& rule = rules.at(c.capability);
        EXPECT_EQ(rule.requiredActions, c.requiredActions);
        EXPECT_EQ(rule.requiredActionsAny, c.requiredActionsAny);
        EXPECT_EQ(rule.requiresCapabilities, c.requiresCapabilities);
        EXPECT_EQ(rule.requiresCapabilitiesAny, c.requiresCapabilitiesAny);
    }
}

TEST(ShippedDirectorManifest, ToyWandActions) {
    const auto& toy = manifest().toyWandActions;
    // The extra parentheses around the braced value are needed: the preprocessor splits macro
    // arguments at commas inside braces, but not at commas inside parentheses. The same form
    // appears wherever a braced value is compared.
    EXPECT_EQ(toy.swat, (ToyWandSideActions{"toy_swat_left", "toy_swat_right"}));
    EXPECT_EQ(toy.pounce, (ToyWandSideActions{"toy_pounce_left", "toy_pounce_right"}));
    EXPECT_EQ(toy.fallbackSide, ToyWandFallbackSide::Opposite);
    // A manifest without the section behaves exactly like the shipped one.
    EXPECT_EQ(toy, ToyWandActions::defaults());
}

// Pins the section's literal values. SleepinessSectionEqualsTheBuiltInDefault compares the same
// section with the defaults in code, so an edit made the same way in both places still fails here
// until the expected numbers and names are updated.
TEST(ShippedDirectorManifest, SleepinessDriveSection) {
    const auto& drive = manifest().sleepinessDrive;
    // These keys are names under which values are stored in memory, so they are compared as whole
    // strings. The legacy key is a prefix of most of the others, which makes a shortened key easy
    // to overlook by eye.
    EXPECT_EQ(drive.memoryKeys.value, "drive.sleepiness.value");
    EXPECT_EQ(drive.memoryKeys.updatedAt, "drive.sleepiness.updatedAt");
    EXPECT_EQ(drive.memoryKeys.legacyNormalizedValue, "drive.sleepiness");
    EXPECT_EQ(drive.memoryKeys.nextSleepAllowedAt, "drive.sleepiness.nextSleepAllowedAt");
    EXPECT_EQ(drive.memoryKeys.lastSleepInterruptedAt, "drive.sleepiness.lastSleepInterruptedAt");
    EXPECT_EQ(drive.memoryKeys.yawnMarker, "drive.sleep_yawn");
    EXPECT_EQ(drive.fullscreenEdgePeekSignalKey, "desktop.fullscreenEdgePeek.active");
    EXPECT_EQ(drive.restingActionId, "sleep_breathe");
    EXPECT_EQ(drive.sleepFinishedActionIds, (Strings{"sleep_breathe", "sleep"}));
    EXPECT_EQ(drive.value, (SleepinessValuePolicy{50, 0, 100, 3600}));

    // clang-format off
    const std::vector<SleepinessInteractionDelta> deltas{
        {RuntimeEventType::ClickHead, -3},     {RuntimeEventType::ClickBody, -2}, {RuntimeEventType::PointerClose, -1},
        {RuntimeEventType::PointerSwat, -4},   {RuntimeEventType::PointerToyWand, -6},
        {RuntimeEventType::DragStart, 0},      {RuntimeEventType::DragMove, 0},   {RuntimeEventType::Drop, 0},
    };
    // clang-format on
    EXPECT_EQ(drive.interactionDeltas, deltas);

    const auto& curves = drive.curves;
    // The sizes are asserted first because the lines below use front(), back() and fixed indexes,
    // which need those elements to exist.
    ASSERT_EQ(curves.sleepEnterProbabilityPerMinute.size(), 4u);
    ASSERT_EQ(curves.yawnProbabilityPerMinute.size(), 3u);
    ASSERT_EQ(curves.sleepDurationMinutes.size(), 4u);
    // A segment pairs a sleepiness range with a range of results: from 68 to 75 the probability
    // per minute lies between 0.01 and 0.03. The ends and one inner segment are checked here,
    // while the segments not named are covered by the comparison with the built-in curves.
    EXPECT_EQ(curves.sleepEnterProbabilityPerMinute.front(), (SleepinessCurveSegment{{68, 75}, {0.01, 0.03}}));
    EXPECT_EQ(curves.sleepEnterProbabilityPerMinute.back(), (SleepinessCurveSegment{{95, 100}, {0.22, 0.3}}));
    EXPECT_EQ(curves.yawnProbabilityPerMinute[1], (SleepinessCurveSegment{{60, 75}, {0.05, 0.1}}));
    EXPECT_EQ(curves.yawnProbabilityPerMinute.back(), (SleepinessCurveSegment{{75, 100}, {0.1, 0.18}}));
    EXPECT_EQ(curves.sleepDurationMinutes[2], (SleepinessCurveSegment{{85, 95}, {25, 45}}));
    EXPECT_EQ(curves.sleepDurationMinutes.back(), (SleepinessCurveSegment{{95, 100}, {40, 70}}));

    // The sleep curves start where the sleep threshold does, the yawn curve at the yawn threshold.
    const auto& macos = manifest().thresholds.at("macos");
    // With the shipped numbers these starting points are 68 for both sleep curves and 45 for the
    // yawn curve. Moving a threshold in the manifest without moving the first segment of its curve
    // fails here.
    EXPECT_EQ(curves.sleepEnterProbabilityPerMinute.front().sleepinessRange[0],
              macos.at("driveSleepinessSleepThreshold"));
    EXPECT_EQ(curves.sleepDurationMinutes.front().sleepinessRange[0], macos.at("driveSleepinessSleepThreshold"));
    EXPECT_EQ(curves.yawnProbabilityPerMinute.front().sleepinessRange[0], macos.at("driveSleepinessYawnThreshold"));
}

// Compares each playback policy as a whole, so every field takes part. The table and the map of
// actual policies are joined by name; an entry added to one must be added to the other, because
// at() throws for a name it does not find.
TEST(ShippedDirectorManifest, SleepinessPlaybacks) {
    const auto& playback = manifest().sleepinessDrive.playback;
    using S = RuntimeState;
    using M = RuntimePlaybackMode;
    // clang-format off
    const std::vector<std::pair<std::string, SleepinessPlaybackPolicy>> cases{
        {"sleep",
         {"sleep_policy_enter_sleep", "Sleepiness sleep", {"sleep_breathe"}, "sleep", S::Resting, M::Loop, "hold", "resting", 2, true}},
        {"yawn",
         {"sleep_policy_yawn", "Drowsy yawn", {"yawn", "idle_breathe"}, "idle", S::Ambient, M::Oneshot, "idle", "rest_recovery", 3, true}},
        {"naturalWake",
         {"sleep_policy_natural_wake", "Natural wake", {"stretch", "idle_breathe"}, "idle", S::Ambient, M::Oneshot, "idle",
          "rest_recovery", 4, true}},
        {"interruptedWake.play",
         {"sleep_policy_interrupted_wake", "Interrupted wake", {"stretch", "yawn", "idle_breathe"}, "idle", S::Ambient, M::Oneshot,
          "idle", "rest_recovery", 5, true}},
        {"dragWake",
         {"sleep_policy_drag_wake", "Drag wake", {"drag_react", "idle_breathe"}, "hop", S::Dragging, M::Loop, "hold", "interaction", 8,
          false}},
    };
    // clang-format on
    // clang-format off
    const std::map<std::string, const SleepinessPlaybackPolicy*> actual{
        {"sleep", &playback.sleep},
        {"yawn", &playback.yawn},
        {"naturalWake", &playback.naturalWake},
        {"interruptedWake.play", &playback.interruptedWake.play},
        {"dragWake", &playback.dragWake},
    };
    // clang-format on
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        // The map holds pointers into the shared manifest, so the policies are compared in place
        // and not copied.
        EXPECT_EQ(*actual.at(name), expected);
    }

    // Interrupted wake has more to it than a playback: an index and a list of alternative
    // candidate orders. The order without a number repeats the candidates of interruptedWake.play,
    // and the one with 0.5 puts yawn ahead of stretch. The sequence of the two entries is compared
    // as well.
    EXPECT_EQ(playback.interruptedWake.candidateOrderSampleIndex, 1u);
    const std::vector<SleepinessCandidateOrder> orders{
        {0.5, {"yawn", "stretch", "idle_breathe"}},
        {std::nullopt, {"stretch", "yawn", "idle_breathe"}},
    };
    EXPECT_EQ(playback.interruptedWake.candidateOrders, orders);
}

// The document and the defaults in code must change together. The parts are compared first so that
// a failure points to the keys, curves or playbacks; the last comparison covers the whole section,
// including the value policy and the interaction deltas.
TEST(ShippedDirectorManifest, SleepinessSectionEqualsTheBuiltInDefault) {
    const auto& drive = manifest().sleepinessDrive;
    EXPECT_EQ(drive.memoryKeys, SleepinessMemoryKeys::defaults());
    EXPECT_EQ(drive.curves, SleepinessCurvePolicy::defaults());
    EXPECT_EQ(drive.playback, SleepinessPlaybackSet::defaults());
    EXPECT_EQ(drive, SleepinessDrivePolicy::defaults());
}

// ---------------------------------------------------------------- behavior graphs

TEST(ShippedGraphs, NodeCountsAndEntryNodes) {
    // Expected shape of one graph: its number of nodes at all depths, and the ids of its top-level
    // nodes in document order.
    struct Case {
        std::string graph;
        std::size_t nodes;
        Strings entries;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"ambient", 18, {"ambient_selector"}},
        {"click", 20, {"click_head_selector", "click_body_selector"}},
        {"drag", 3, {"drag_start_flow"}},
        {"drop", 4, {"drop_selector"}},
        {"focus", 3, {"focus_companion_flow"}},
        {"locomotion", 18,
         {"locomotion_stroll_flow", "locomotion_window_top_stroll_flow", "locomotion_system_bar_stroll_flow"}},
        {"pointer", 18, {"pointer_close_selector"}},
    };
    // clang-format on
    ASSERT_EQ(graphs().size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.graph);
        // The name used for the lookup comes from shippedGraphs(), while g.id comes from the
        // document, so comparing the two catches a text stored under the wrong name.
        const auto& g = graph(c.graph);
        EXPECT_EQ(g.id, c.graph);
        // The count catches a node lost or added deep in a tree, where the entry list would look
        // unchanged. Locomotion shows how it adds up: each of its three flows has itself, a
        // record, a selector with two plays and a move, so 6 nodes, and 3 times 6 is 18.
        EXPECT_EQ(nodeCount(g), c.nodes);
        Strings entries;
        for (const auto& node : g.nodes) entries.push_back(node.id);
        EXPECT_EQ(entries, c.entries);
    }
}

// Works on top-level nodes only. Ids are collected in a list per event, so a second entry node for
// the same event makes that list two long and fails the comparison, even if it sits in another
// graph.
TEST(ShippedGraphs, OneEntryNodePerGraphEventAndNoneForTheOthers) {
    // Top-level nodes grouped by event in registry order, as the graph runner indexes them.
    std::map<std::string, Strings> byEvent;
    for (const auto& shipped : shippedGraphs())
        for (const auto& node : graph(shipped.name).nodes) byEvent[node.event].push_back(node.id);

    // clang-format off
    const std::map<std::string, Strings> expected{
        {"ambient.tick", {"ambient_selector"}},
        {"click.head", {"click_head_selector"}},
        {"click.body", {"click_body_selector"}},
        {"drag.start", {"drag_start_flow"}},
        {"drop", {"drop_selector"}},
        {"focus.tick", {"focus_companion_flow"}},
        {"locomotion.stroll", {"locomotion_stroll_flow"}},
        {"locomotion.window_top_stroll", {"locomotion_window_top_stroll_flow"}},
        {"locomotion.system_bar_stroll", {"locomotion_system_bar_stroll_flow"}},
        {"pointer.close", {"pointer_close_selector"}},
    };
    // clang-format on
    EXPECT_EQ(byEvent, expected);
    // The comparison above already excludes these events. Checking them by name makes a failure
    // say which event has gained an entry node.
    for (const auto* none : {"drag.move", "pointer.swat", "pointer.toy_wand", "playback.finished", "movement.finished"})
        EXPECT_EQ(byEvent.count(none), 0u) << none;
}

// Holds each node in the seven graphs to rules that do not depend on its particular content, so a
// newly added node is checked without a new table row. The per-node tests further down pin actual
// values.
TEST(ShippedGraphs, EveryNodeIsWellFormedAndUsesKnownVocabulary) {
    // Declared outside both loops so that an id used in two different graphs is also caught as a
    // duplicate.
    std::set<std::string> ids;
    for (const auto& shipped : shippedGraphs()) {
        for (const auto& entry : graph(shipped.name).nodes) {
            // Wrapping one entry in a list of its own keeps entry at hand as the root while its
            // descendants are visited. The list holds a copy of the entry, so the visited nodes
            // live only for this call and their addresses must not be kept.
            forEachNode({entry}, [&](const BehaviorNode& node) {
                SCOPED_TRACE(std::string(shipped.name) + "/" + node.id);
                EXPECT_FALSE(node.id.empty());
                // insert() returns false in second when the id is already there. It also has the
                // side effect the check depends on, so it has to run exactly once per node.
                EXPECT_TRUE(ids.insert(node.id).second) << "node ids are unique across the graphs";
                EXPECT_TRUE(runtime_event_type_try_from(node.event).has_value()) << node.event;
                EXPECT_EQ(node.event, entry.event) << "every node carries its entry node's event";
                EXPECT_TRUE(node.status && !node.status->empty());

                // These two lists are optional, and absent is not the same as empty. Absent is
                // accepted; a list that is written must hold at least one entry.
                for (const auto* list : {&node.allowedStates, &node.friendlyActions}) {
                    if (*list) {
                        EXPECT_FALSE((*list)->empty());
                    }
                }
                if (node.allowedStates) {
                    for (const auto& state : *node.allowedStates) EXPECT_TRUE(isState(state)) << state;
                }
                // suppressedStates is a plain list, so a missing key and an empty one look the
                // same here, and both pass.
                for (const auto& state : node.suppressedStates) {
                    EXPECT_TRUE(isState(state)) << state;
                }
                if (node.friendlyActions) {
                    for (const auto& action : *node.friendlyActions) EXPECT_FALSE(action.empty());
                }
                for (const auto& action : node.restingActions) {
                    EXPECT_FALSE(action.empty());
                }

                switch (node.type) {
                    case BehaviorNodeType::Play: {
                        EXPECT_TRUE(node.children.empty());
                        // Tests that each field is present, not that it is true or nonzero:
                        // drag_start passes with a cooldown of 0 and interruptible false. The
                        // assertion is fatal because the optionals are dereferenced below. Inside
                        // the callback a fatal failure leaves only this call, so the walk goes on
                        // with the next node.
                        ASSERT_TRUE(node.state && node.playbackMode && node.fallbackAction && node.priority &&
                                    node.channel && node.interruptible && node.returnPolicy && node.cooldownSeconds);
                        EXPECT_TRUE(isState(*node.state)) << *node.state;
                        EXPECT_TRUE(isPlaybackModeText(*node.playbackMode)) << *node.playbackMode;
                        EXPECT_FALSE(node.fallbackAction->empty());
                        // Brings both candidate sources into one list, so the checks that follow
                        // apply to either. With sideCandidates, the left list is followed by the
                        // right one; otherwise the node's own candidates are used.
                        Strings candidates = node.actionCandidates;
                        if (node.sideCandidates) {
                            EXPECT_TRUE(node.actionCandidates.empty()) << "one candidate source per node";
                            EXPECT_FALSE(node.sideCandidates->signal.empty());
                            EXPECT_FALSE(node.sideCandidates->left.empty());
                            EXPECT_FALSE(node.sideCandidates->right.empty());
                            candidates = node.sideCandidates->left;
                            candidates.insert(candidates.end(), node.sideCandidates->right.begin(),
                                              node.sideCandidates->right.end());
                        }
                        EXPECT_FALSE(candidates.empty());
                        for (const auto& action : candidates) {
                            EXPECT_FALSE(action.empty());
                        }
                        // Durations come as a randomized pair or not at all.
                        EXPECT_EQ(node.minDurationSeconds.has_value(), node.maxDurationSeconds.has_value());
                        EXPECT_EQ(node.minDurationSeconds.has_value(), node.randomizeDuration.value_or(false));
                        // A checkpoint and its deadline belong together, so neither may be written
                        // without the other.
                        EXPECT_EQ(node.resumeCheckpoint.has_value(), node.resumeDeadlineSeconds.has_value());
                        break;
                    }
                    // These node types act through their children, so one without children would
                    // have nothing to run.
                    case BehaviorNodeType::Selector:
                    case BehaviorNodeType::Sequence:
                    case BehaviorNodeType::Parallel:
                        EXPECT_FALSE(node.children.empty());
                        break;
                    // Recording and moving nodes are leaves. Each must carry the one piece of data
                    // its type works with: a memory key here, a movement in the next case.
                    case BehaviorNodeType::RecordMemory:
                        EXPECT_TRUE(node.memoryKey && !node.memoryKey->empty());
                        EXPECT_TRUE(node.children.empty());
                        break;
                    case BehaviorNodeType::MoveWindow:
                        EXPECT_TRUE(node.movement.has_value());
                        EXPECT_TRUE(node.children.empty());
                        break;
                    // A node type used for the first time in a shipped graph fails here until a
                    // case with its own rules is added above.
                    default:
                        ADD_FAILURE() << "the shipped graphs use no " << as_str(node.type) << " node";
                }
            });
        }
    }
}

TEST(ShippedGraphs, EveryConditionReadsAsTheFormItIsWrittenIn) {
    // Every object with an "op" key in the text must have become a signal or
    // memory condition, every "capability" key a capability condition. A
    // misspelt operator or key would leave an always-passing empty group.
    std::vector<std::pair<std::string_view, std::string_view>> texts;
    // The continuation manifest joins the seven graphs because its rules carry condition groups of
    // the same type, read into the same structures.
    for (const auto& shipped : shippedGraphs()) texts.emplace_back(shipped.name, shipped.text);
    texts.emplace_back("continuation_manifest", documents::continuation_manifest);

    std::size_t totalComparisons = 0;
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(std::string(name));
        // Collects the top-level group of each node or rule that has one. The pointers lead into
        // the shared parsed documents and so outlive the loop that gathers them.
        std::vector<const BehaviorConditionGroup*> groups;
        if (name == "continuation_manifest") {
            for (const auto& rule : continuations().rules)
                if (rule.conditions) groups.push_back(&*rule.conditions);
        } else {
            forEachNode(graph(name).nodes, [&](const BehaviorNode& node) {
                if (node.conditions) groups.push_back(&*node.conditions);
            });
        }

        // Counted over the parsed conditions and compared with the raw text at the end of each
        // round. Both start again at zero for each document, so a mismatch is reported under the
        // right name.
        std::size_t comparisons = 0, capabilities = 0;
        for (const auto* group : groups) {
            EXPECT_NE(describe(*group), "empty group");
            forEachCondition(*group, [&](const BehaviorCondition& condition) {
                // Signal and memory conditions have the same three parts after their subject, so
                // one check serves both and counts them together. This matches the text, where
                // either kind contributes one "op" key.
                const auto check = [&](const std::string& subject, BehaviorConditionOperator op,
                                       const std::optional<double>& value,
                                       const std::optional<std::string>& threshold) {
                    ++comparisons;
                    EXPECT_FALSE(subject.empty());
                    // The shipped conditions all compare with something. An Exists condition would
                    // need no value or threshold, and would conflict with the next check.
                    EXPECT_NE(op, BehaviorConditionOperator::Exists) << subject;
                    // Two booleans that must differ mean that exactly one is true: a condition has
                    // either a literal value or a named threshold, not both and not neither.
                    EXPECT_NE(value.has_value(), threshold.has_value()) << subject << ": a value or a threshold";
                    if (threshold) {
                        // Threshold names are looked up in the macos set, the one the registry
                        // takes over. A name present only in webPreview would be reported as
                        // unknown.
                        EXPECT_EQ(manifest().thresholds.at("macos").count(*threshold), 1u)
                            << "unknown threshold " << *threshold;
                    }
                };
                if (const auto* s = std::get_if<SignalCondition>(&condition.form))
                    check(s->signal, s->op, s->value, s->threshold);
                if (const auto* m = std::get_if<MemoryCondition>(&condition.form))
                    check(m->memory, m->op, m->value, m->threshold);
                if (const auto* c = std::get_if<CapabilityCondition>(&condition.form)) {
                    ++capabilities;
                    // Requires a rule in the manifest for each capability used in a condition. A
                    // misspelt capability name still reads as a capability condition, so the
                    // counts below would not reveal it; this lookup does.
                    EXPECT_EQ(manifest().capabilities.count(c->capability), 1u) << "no rule grants " << c->capability;
                }
                if (const auto* g = std::get_if<BehaviorConditionGroup>(&condition.form)) {
                    EXPECT_NE(describe(*g), "empty group") << "a nested group must hold conditions";
                }
            });
        }
        // The continuation manifest is the simplest case: its only rule has one memory condition,
        // so the text must contain "op" as a key once and "capability" as a key not at all. The
        // needles include the quotes and the colon, so words that merely contain these letters are
        // not counted.
        EXPECT_EQ(comparisons, occurrences(text, "\"op\":"));
        EXPECT_EQ(capabilities, occurrences(text, "\"capability\":"));
        totalComparisons += comparisons;
    }
    // Keeps the test from passing on nothing: if no condition were read and no key found, every
    // comparison above would be 0 against 0.
    EXPECT_GT(totalComparisons, 0u);
}

// Pins the exact gate of selected nodes as text produced by describe(). The order of conditions,
// the operators and the choice between a number and a threshold name all take part, so even a
// harmless reordering in a document needs an update here.
TEST(ShippedGraphs, ConditionsOfTheGatingNodes) {
    struct Case {
        std::string graph, node, conditions;
    };
    // The inner "any" group splits the stroll count into bands without gap or overlap: 0, then 1
    // to 2, then 3 to 4, then 5 and more. A count of 2 meets only the second band, 4 only the
    // third because of "< 5", and 5 only the fourth. Each band names its own idle threshold; the
    // first is 30 seconds and the last 90. All the other conditions must hold as well.
    const std::string stroll =
        "all of [capability desktop.window.move; signal locomotion.commitReady >= 1; signal locomotion.directionX != "
        "0; "
        "signal locomotion.distance >= threshold locomotionStrollMinDistance; signal locomotion.duration >= 1.8; "
        "any of ["
        "all of [memory event.locomotion.stroll.count == 0; signal user.idleDuration >= threshold "
        "locomotionStrollFirstIdleSeconds]; "
        "all of [memory event.locomotion.stroll.count >= 1; memory event.locomotion.stroll.count <= 2; "
        "signal user.idleDuration >= threshold locomotionStrollEarlyIdleSeconds]; "
        "all of [memory event.locomotion.stroll.count >= 3; memory event.locomotion.stroll.count < 5; "
        "signal user.idleDuration >= threshold locomotionStrollMidIdleSeconds]; "
        "all of [memory event.locomotion.stroll.count >= 5; signal user.idleDuration >= threshold "
        "locomotionStrollFrequentIdleSeconds]"
        "]; "
        "signal locomotion.readiness >= 0.68; signal disturbance.recentness <= 0.25; "
        "memory marker.locomotion.stroll.elapsed >= threshold locomotionStrollCooldownSeconds; "
        "memory family.locomotion.elapsed >= threshold locomotionStrollCooldownSeconds]";
    // clang-format off
    const std::vector<Case> cases{
        {"ambient", "ambient_micro_idle_flow",
         "all of [signal user.idleDuration >= threshold ambientMicroIdleMinimumIdleSeconds; "
         "memory marker.ambient.micro_idle.elapsed >= threshold ambientMicroIdleCooldownSeconds]"},
        {"ambient", "ambient_micro_look_flow",
         "all of [memory family.ambient_look.elapsed >= threshold ambientMicroLookCooldownSeconds]"},
        {"ambient", "ambient_micro_study_flow",
         "all of [memory family.ambient_study.elapsed >= threshold ambientMicroStudyCooldownSeconds]"},
        {"ambient", "ambient_micro_bored_rest_flow", "all of [memory family.ambient_bored_rest.elapsed >= 50]"},
        {"focus", "focus_companion_flow",
         "all of [signal user.idleDuration >= threshold idleLongSeconds; "
         "memory marker.focus.companion.elapsed >= threshold focusCompanionCooldownSeconds]"},
        {"click", "click_head_selector", "all of [memory marker.interaction.head_click.elapsed >= 1.2]"},
        {"click", "click_body_selector", "all of [memory marker.interaction.body_click.elapsed >= 1.2]"},
        {"click", "click_head_curious_flow", "all of [memory action.curious.elapsed >= 18]"},
        {"click", "click_body_greet_flow", "all of [memory action.greet.elapsed >= 22]"},
        {"pointer", "pointer_close_selector",
         "all of [signal pointer.distance <= threshold pointerCloseDistance; "
         "signal pointer.dwellDuration >= threshold pointerSwatMinimumDwellSeconds; "
         "signal pointer.speed <= threshold pointerSwatMaximumSpeed; "
         "memory marker.pointer.close_decision.elapsed >= threshold pointerCloseDecisionCooldownSeconds]"},
        {"pointer", "pointer_toy_pounce_flow",
         "all of [signal mode.toyWand == 1; capability pointer.toy_wand; "
         "memory family.toy_play.elapsed >= threshold pointerToyPounceCooldownSeconds; "
         "memory action.toy_pounce_left.elapsed >= threshold pointerToyPounceCooldownSeconds; "
         "memory action.toy_pounce_right.elapsed >= threshold pointerToyPounceCooldownSeconds]"},
        {"pointer", "pointer_swat_flow",
         "all of [capability pointer.swat; memory family.toy_play.elapsed >= threshold pointerSwatCooldownSeconds; "
         "memory marker.pointer.swat.elapsed >= threshold pointerSwatCooldownSeconds; "
         "memory action.toy_swat_left.elapsed >= threshold pointerSwatCooldownSeconds; "
         "memory action.toy_swat_right.elapsed >= threshold pointerSwatCooldownSeconds]"},
        {"pointer", "pointer_curious_flow", "all of [memory action.curious.elapsed >= 24]"},
        {"pointer", "pointer_greet_flow", "all of [memory action.greet.elapsed >= 28]"},
        {"locomotion", "locomotion_stroll_flow", stroll},
        {"locomotion", "locomotion_window_top_stroll_flow",
         "all of [capability desktop.window.top_walk; signal locomotion.commitReady >= 1; "
         "signal desktop.foregroundWindow.available >= 1; signal locomotion.directionX != 0; "
         "signal locomotion.distance >= threshold locomotionStrollMinDistance; signal locomotion.duration >= 1.8]"},
        {"locomotion", "locomotion_system_bar_stroll_flow",
         "all of [capability desktop.system_bar.walk; signal locomotion.commitReady >= 1; "
         "signal desktop.systemBar.available >= 1; signal locomotion.directionX != 0; "
         "signal locomotion.distance >= threshold locomotionStrollMinDistance; signal locomotion.duration >= 1.8]"},
        {"locomotion", "locomotion_stroll_left", "all of [signal locomotion.directionX < 0; capability locomotion.walk.left]"},
        {"locomotion", "locomotion_window_top_stroll_flow_right",
         "all of [signal locomotion.directionX > 0; capability locomotion.walk.right]"},
        {"locomotion", "locomotion_system_bar_stroll_flow_left",
         "all of [signal locomotion.directionX < 0; capability locomotion.walk.left]"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const auto* node = findNode(c.graph, c.node);
        ASSERT_NE(node, nullptr);
        // The optional is asserted before it is dereferenced. A node whose conditions key was
        // misspelt would arrive here without any conditions.
        ASSERT_TRUE(node->conditions.has_value());
        EXPECT_EQ(describe(*node->conditions), c.conditions);
    }

    // Nodes that must stay ungated.
    for (const auto& [g, id] : std::vector<std::pair<std::string, std::string>>{{"ambient", "ambient_selector"},
                                                                                {"drag", "drag_start_flow"},
                                                                                {"drop", "drop_settle_flow"},
                                                                                {"pointer", "pointer_no_reaction_flow"},
                                                                                {"click", "click_head_flow"}}) {
        // Checks that the conditions are absent and not merely empty. These nodes have to remain
        // reachable without a gate of their own, for example the pointer flow that stands for no
        // reaction.
        const auto* node = findNode(g, id);
        ASSERT_NE(node, nullptr) << id;
        EXPECT_FALSE(node->conditions.has_value()) << id;
    }
}

TEST(ShippedGraphs, GatesScoresAndSelection) {
    using Mode = BehaviorSelectionMode;
    // An empty score or selection means the document does not give one. The comparison keeps that
    // apart from a score of 0 or from a mode that is written out.
    struct Case {
        std::string graph, node;
        BehaviorNodeType type;
        std::optional<double> score;
        std::optional<Mode> selection;
    };
    using T = BehaviorNodeType;
    // clang-format off
    const std::vector<Case> cases{
        {"ambient", "ambient_selector", T::Selector, {}, {}},
        {"ambient", "ambient_micro_idle_flow", T::Sequence, 46, {}},
        {"ambient", "ambient_micro_idle_selector", T::Selector, {}, Mode::WeightedRandom},
        {"ambient", "ambient_micro_short_selector_flow", T::Selector, 76, Mode::WeightedRandom},
        {"ambient", "ambient_micro_groom_flow", T::Sequence, 30, {}},
        {"ambient", "ambient_micro_stretch_flow", T::Sequence, 8, {}},
        {"ambient", "ambient_micro_long_idle_selector_flow", T::Selector, 24, Mode::WeightedRandom},
        {"click", "click_head_selector", T::Selector, {}, Mode::WeightedRandom},
        {"click", "click_head_flow", T::Parallel, 78, {}},
        {"click", "click_body_curious_flow", T::Parallel, 12, {}},
        {"click", "click_body_greet_flow", T::Parallel, 10, {}},
        {"drag", "drag_start_flow", T::Sequence, 80, {}},
        {"drop", "drop_selector", T::Selector, {}, {}},
        {"drop", "drop_settle_flow", T::Sequence, 50, {}},
        {"drop", "drop_settle", T::Play, 50, {}},  // the play node carries the score too
        {"focus", "focus_companion_flow", T::Sequence, 78, {}},
        {"locomotion", "locomotion_stroll_flow", T::Sequence, 42, {}},
        {"locomotion", "locomotion_window_top_stroll_flow", T::Sequence, 46, {}},
        {"locomotion", "locomotion_system_bar_stroll_flow", T::Sequence, 46, {}},
        {"locomotion", "locomotion_stroll_directional", T::Selector, {}, {}},
        {"pointer", "pointer_close_selector", T::Selector, {}, Mode::WeightedRandom},
        {"pointer", "pointer_toy_pounce_flow", T::Parallel, 35, {}},
        {"pointer", "pointer_swat_flow", T::Parallel, 30, {}},
        {"pointer", "pointer_no_reaction_flow", T::Parallel, 14, {}},
        {"pointer", "pointer_curious_flow", T::Parallel, 12, {}},
        {"pointer", "pointer_greet_flow", T::Parallel, 9, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const auto* node = findNode(c.graph, c.node);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type, c.type);
        // The scores within one selector are best read together. The five flows of
        // pointer_close_selector have 35, 30, 14, 12 and 9, which add up to 100, so changing one
        // shifts its share against the others.
        EXPECT_EQ(node->score, c.score);
        EXPECT_EQ(node->selectionMode, c.selection);
    }

    const auto* micro = findNode("ambient", "ambient_micro_idle_flow");
    // The chance is given by the name of a threshold and not as a number; the macos set holds 0.52
    // for it. Renaming the threshold therefore means changing the graph too.
    EXPECT_EQ(micro->probabilityThreshold, "ambientMicroIdleProbability");
    EXPECT_EQ(micro->allowedStates, (Strings{"idle", "ambient"}));
    EXPECT_EQ(micro->friendlyActions, (Strings{"idle_breathe", "idle_look_left", "idle_look_right", "self_groom",
                                               "study_read", "idle_bored_rest", "curious"}));

    const auto* click = findNode("click", "click_body_selector");
    // click_body_selector suppresses resting but also names sleep_breathe as a resting action, the
    // same action that the sleepiness section uses as its restingActionId. The two documents have
    // to keep the same spelling.
    EXPECT_EQ(click->suppressedStates, (Strings{"resting", "hiding", "dragging"}));
    EXPECT_EQ(click->restingActions, (Strings{"sleep_breathe"}));

    const auto* pointer = findNode("pointer", "pointer_close_selector");
    EXPECT_EQ(pointer->allowedStates, (Strings{"idle", "ambient", "focused", "playing"}));
    EXPECT_EQ(pointer->suppressedStates, (Strings{"resting", "hiding", "dragging"}));

    EXPECT_EQ(findNode("focus", "focus_companion_flow")->allowedStates, (Strings{"idle", "ambient", "focused"}));

    // The list includes the three locomotion states, so being in one stroll rules out the start of
    // another on any surface. None of the eleven states is among the allowed ones, idle and
    // ambient.
    const Strings strollSuppressed{"focused",
                                   "working",
                                   "reporting",
                                   "resting",
                                   "hiding",
                                   "playing",
                                   "reacting",
                                   "dragging",
                                   "locomotion",
                                   "window_top_locomotion",
                                   "system_bar_locomotion"};
    for (const auto& entry : graph("locomotion").nodes) {
        SCOPED_TRACE(entry.id);
        // The chance of a stroll comes from a signal at run time, so a fixed probability must be
        // absent. The loop applies the same rules to all three stroll flows, which differ in
        // surface and conditions.
        EXPECT_EQ(entry.probabilitySignal, "locomotion.commitProbability");
        EXPECT_FALSE(entry.probability.has_value());
        EXPECT_EQ(entry.allowedStates, (Strings{"idle", "ambient"}));
        EXPECT_EQ(entry.suppressedStates, strollSuppressed);
    }
}

// Compares whole adjustment lists in document order, for ambient nodes only, and then the utility
// blocks of the two toy play flows. A negative amount is a penalty, a positive one a bonus.
TEST(ShippedGraphs, ScoreAdjustmentsAndUtilities) {
    // The small builders set just the fields their kind of adjustment uses. Everything else keeps
    // its default, so a stray extra field in the document makes the comparison fail.
    const auto signal = [](std::string name, double at, double until, double amount, std::string curve) {
        ScoreAdjustment a;
        a.signal = std::move(name);
        a.at = at;
        a.until = until;
        a.amount = amount;
        a.curve = std::move(curve);
        return a;
    };
    const auto memory = [&](std::string name, double at, double until, double amount, std::string curve) {
        ScoreAdjustment a = signal("", at, until, amount, std::move(curve));
        // An adjustment refers to either a signal or a memory. The builder above leaves signal
        // set, and a set optional is not equal to the unset one read from the document, so it has
        // to be cleared before memory is filled in.
        a.signal.reset();
        a.memory = std::move(name);
        return a;
    };
    // Recent-family penalties use a window in seconds in place of the at and until pair, which
    // stays at its defaults. The family is a list in the structure, although each adjustment
    // tested here names just one.
    const auto recent = [](std::string family, double window, double amount) {
        ScoreAdjustment a;
        a.recentFamilies = Strings{std::move(family)};
        a.windowSeconds = window;
        a.amount = amount;
        a.curve = "recentPenalty";
        return a;
    };
    // clang-format off
    const std::vector<std::pair<std::string, std::vector<ScoreAdjustment>>> cases{
        {"ambient_micro_short_selector_flow",
         {signal("user.idleDuration", 7, 60, -18, "linearAbove"), memory("event.pointer.close.elapsed", 0, 18, 8, "linearBelow")}},
        {"ambient_micro_look_flow", {recent("ambient_look", 180, -12), memory("event.pointer.close.elapsed", 0, 20, 6, "linearBelow")}},
        {"ambient_micro_groom_flow", {recent("ambient_groom", 240, -14), signal("user.idleDuration", 20, 90, 8, "linearAbove")}},
        {"ambient_micro_curious_flow",
         {recent("ambient_curious", 180, -8), memory("event.pointer.close.elapsed", 0, 20, 10, "linearBelow")}},
        {"ambient_micro_stretch_flow", {recent("ambient_stretch", 420, -8)}},
        {"ambient_micro_study_flow",
         {recent("ambient_study", 240, -12), memory("state.focused.elapsed", 60, 600, 10, "linearAbove"),
          signal("time.hour", 22, 24, -8, "linearAbove")}},
        {"ambient_micro_long_idle_selector_flow", {signal("user.idleDuration", 20, 120, 26, "linearAbove")}},
        {"ambient_micro_bored_rest_flow", {recent("ambient_bored_rest", 300, -12), signal("user.idleDuration", 30, 180, 16, "linearAbove")}},
    };
    // clang-format on
    for (const auto& [id, adjustments] : cases) {
        SCOPED_TRACE(id);
        const auto* node = findNode("ambient", id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->scoreAdjustments, adjustments);
    }

    // Both nodes use the same three signals and curves and differ in numbers only. The three
    // contributions add up to 1 in each: 0.48 + 0.32 + 0.2 and 0.42 + 0.38 + 0.2. The thresholds
    // differ, with 0.68 for the pounce and 0.55 for the swat.
    const auto utility = [](double threshold, double closeness, double dwell, double speed) {
        return BehaviorUtility{threshold,
                               {{"pointer.closeness", closeness, "linear"},
                                {"pointer.dwellComfort", dwell, "linear"},
                                {"pointer.speedComfort", speed, "comfortBand"}}};
    };
    EXPECT_EQ(findNode("pointer", "pointer_toy_pounce_flow")->utility, utility(0.68, 0.48, 0.32, 0.2));
    EXPECT_EQ(findNode("pointer", "pointer_swat_flow")->utility, utility(0.55, 0.42, 0.38, 0.2));
}

// Pins selected play nodes field by field, including the fields that must be absent. The two nodes
// that choose their candidates by side have their own test below.
TEST(ShippedGraphs, PlayNodes) {
    using Channel = BehaviorChannel;
    // Fields that belong together are held as one optional pair, a checkpoint with its deadline
    // and a minimum with its maximum, so a table row cannot state only half of either.
    struct Case {
        std::string graph, node;
        Channel channel;
        std::string state;
        Strings candidates;
        std::string fallback, mode;
        std::uint32_t priority;
        double cooldown;
        bool interruptible;
        std::string returnPolicy;
        std::optional<std::string> family;
        std::optional<std::pair<std::string, double>> resume;
        std::optional<std::pair<double, double>> duration;  // randomized
    };
    // clang-format off
    const std::vector<Case> cases{
        {"ambient", "ambient_micro_look", Channel::Base, "ambient", {"idle_look_left", "idle_look_right", "idle_breathe"}, "idle",
         "loop", 1, 8, true, "idle", "ambient_look", {}, std::pair{3.0, 5.0}},
        {"ambient", "ambient_micro_groom", Channel::Base, "ambient", {"self_groom", "idle_breathe"}, "idle", "loop", 1, 14, true,
         "idle", "ambient_groom", {}, std::pair{8.0, 13.0}},
        {"ambient", "ambient_micro_curious", Channel::Base, "ambient", {"curious", "idle_breathe"}, "idle", "oneshot", 1, 12, true,
         "idle", "ambient_curious", {}, {}},
        {"ambient", "ambient_micro_stretch", Channel::Base, "ambient", {"stretch", "idle_breathe"}, "idle", "oneshot", 1, 8, true,
         "idle", "ambient_stretch", {}, {}},
        {"ambient", "ambient_micro_study", Channel::Base, "ambient", {"study_read", "idle_breathe"}, "idle", "loop", 1, 16, true,
         "idle", "ambient_study", {}, std::pair{10.0, 15.0}},
        {"ambient", "ambient_micro_bored_rest", Channel::Base, "ambient", {"idle_bored_rest", "idle_breathe"}, "idle", "loop", 1, 30,
         true, "idle", "ambient_bored_rest", {}, std::pair{45.0, 60.0}},
        {"click", "click_head", Channel::Reaction, "reacting", {"tap_head", "happy"}, "idle", "oneshot", 5, 1.8, true,
         "previousStableState", {}, std::pair{std::string("head_click"), 8.0}, {}},
        {"click", "click_head_curious", Channel::Reaction, "reacting", {"curious", "tap_head", "happy"}, "wave", "oneshot", 4, 2.4,
         true, "previousStableState", "emotion", std::pair{std::string("head_click"), 8.0}, {}},
        {"click", "click_body", Channel::Reaction, "reacting", {"tap_body", "curious"}, "idle", "oneshot", 5, 1.8, true,
         "previousStableState", {}, std::pair{std::string("body_click"), 8.0}, {}},
        {"click", "click_body_greet", Channel::Reaction, "reacting", {"greet", "tap_body", "curious"}, "wave", "oneshot", 4, 2.4, true,
         "previousStableState", "emotion", std::pair{std::string("body_click"), 8.0}, {}},
        {"drag", "drag_start", Channel::Base, "dragging", {"drag_react", "idle_breathe"}, "hop", "loop", 8, 0, false, "hold", {}, {},
         {}},
        {"drop", "drop_settle", Channel::Base, "reacting", {"drop_settle", "drag_react", "idle_breathe"}, "idle", "oneshot", 6, 0,
         false, "idle", {}, {}, {}},
        {"focus", "focus_companion", Channel::Base, "focused", {"idle_breathe"}, "idle", "loop", 2, 12, true, "hold", "work", {}, {}},
        {"locomotion", "locomotion_stroll_left", Channel::Base, "locomotion", {"walk_left"}, "walk", "loop", 2, 0, true, "hold",
         "locomotion", {}, {}},
        {"locomotion", "locomotion_window_top_stroll_flow_right", Channel::Base, "window_top_locomotion", {"walk_right"}, "walk",
         "loop", 2, 0, true, "hold", "locomotion", {}, {}},
        {"locomotion", "locomotion_system_bar_stroll_flow_left", Channel::Base, "system_bar_locomotion", {"walk_left"}, "walk",
         "loop", 2, 0, true, "hold", "locomotion", {}, {}},
        {"pointer", "pointer_curious", Channel::Reaction, "reacting", {"curious", "greet", "happy"}, "wave", "oneshot", 4, 8, true,
         "previousStableState", "emotion", std::pair{std::string("pointer_feedback"), 8.0}, {}},
        {"pointer", "pointer_greet", Channel::Reaction, "reacting", {"greet", "curious", "happy"}, "wave", "oneshot", 4, 8, true,
         "previousStableState", "emotion", std::pair{std::string("pointer_feedback"), 8.0}, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const auto* node = findNode(c.graph, c.node);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type, BehaviorNodeType::Play);
        EXPECT_EQ(node->channel, c.channel);
        EXPECT_EQ(node->state, c.state);
        EXPECT_EQ(node->actionCandidates, c.candidates);
        // These nodes must take their candidates from the plain list alone, in line with the
        // general rule of one source per node.
        EXPECT_FALSE(node->sideCandidates.has_value());
        EXPECT_EQ(node->fallbackAction, c.fallback);
        EXPECT_EQ(node->playbackMode, c.mode);
        EXPECT_EQ(node->priority, c.priority);
        // A cooldown of 0, as in drag_start, has to be written in the document: a missing value
        // would not be equal to 0. The same holds for interruptible being false.
        EXPECT_EQ(node->cooldownSeconds, c.cooldown);
        EXPECT_EQ(node->interruptible, c.interruptible);
        EXPECT_EQ(node->returnPolicy, c.returnPolicy);
        EXPECT_EQ(node->memoryFamily, c.family);
        // An empty pair in the table demands that the field is absent, so an unexpected checkpoint
        // fails too. click_head, for example, expects the checkpoint head_click and, on the next
        // line, a deadline of 8 seconds.
        EXPECT_EQ(node->resumeCheckpoint, c.resume ? std::optional(c.resume->first) : std::nullopt);
        EXPECT_EQ(node->resumeDeadlineSeconds, c.resume ? std::optional(c.resume->second) : std::nullopt);
        // One optional pair drives three checks. For ambient_micro_look, the pair 3 and 5 expects
        // a minimum of 3, a maximum of 5 and randomizeDuration true; without a pair all three must
        // be missing.
        EXPECT_EQ(node->minDurationSeconds, c.duration ? std::optional(c.duration->first) : std::nullopt);
        EXPECT_EQ(node->maxDurationSeconds, c.duration ? std::optional(c.duration->second) : std::nullopt);
        EXPECT_EQ(node->randomizeDuration, c.duration ? std::optional(true) : std::nullopt);
    }
}

// The left and right lists mirror each other, so a side mixed up in the document shows as a wrong
// list. The pounce lists also contain the swat action of the same side, and all the lists end with
// tap_body and curious, which have no side.
TEST(ShippedGraphs, ToyPlayTakesItsCandidatesBySide) {
    struct Case {
        std::string node;
        Strings left, right;
        std::uint32_t priority;
        double cooldown, resumeWithin;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"pointer_toy_pounce", {"toy_pounce_left", "toy_swat_left", "tap_body", "curious"},
         {"toy_pounce_right", "toy_swat_right", "tap_body", "curious"}, 7, 7, 10},
        {"pointer_swat", {"toy_swat_left", "tap_body", "curious"}, {"toy_swat_right", "tap_body", "curious"}, 6, 6, 8},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const auto* node = findNode("pointer", c.node);
        ASSERT_NE(node, nullptr);
        ASSERT_TRUE(node->sideCandidates.has_value());
        // Compares the signal name and both lists in one step, in the order signal, left, right.
        // The presence of the optional has been asserted just before, so it can be dereferenced.
        EXPECT_EQ(*node->sideCandidates, (BehaviorSideCandidates{"pointer.side", c.left, c.right}));
        EXPECT_TRUE(node->actionCandidates.empty());
        EXPECT_EQ(node->channel, BehaviorChannel::Reaction);
        EXPECT_EQ(node->state, "playing");
        EXPECT_EQ(node->priority, c.priority);
        EXPECT_EQ(node->cooldownSeconds, c.cooldown);
        // Both nodes share this family name, and the gates of both flows test
        // family.toy_play.elapsed. The spelling here and in those conditions has to stay the same.
        EXPECT_EQ(node->memoryFamily, "toy_play");
        EXPECT_EQ(node->resumeCheckpoint, "toy_play");
        EXPECT_EQ(node->resumeDeadlineSeconds, c.resumeWithin);
    }
}

// Covers the nodes that play nothing themselves. The memory keys matter beyond their own node:
// gates elsewhere name several of them with "marker." in front and ".elapsed" behind, such as
// pointer.close_decision in the gate of pointer_close_selector. A key renamed in one place must be
// renamed in the other. The three stroll flows all record the same key.
TEST(ShippedGraphs, MemoryRecordsAndMovements) {
    // clang-format off
    const std::vector<std::tuple<std::string, std::string, std::string>> records{
        {"ambient", "remember_ambient_micro_idle", "ambient.micro_idle"},
        {"focus", "remember_focus_companion", "focus.companion"},
        {"click", "remember_head_click_greet", "interaction.head_click"},
        {"click", "remember_body_click_curious", "interaction.body_click"},
        {"drag", "remember_drag_start", "drag.start"},
        {"drop", "remember_drop", "drag.drop"},
        {"pointer", "remember_pointer_close_decision_none", "pointer.close_decision"},
        {"pointer", "remember_pointer_no_reaction", "pointer.no_reaction"},
        {"pointer", "remember_toy_pounce", "pointer.toy_pounce"},
        {"pointer", "remember_pointer_swat", "pointer.swat"},
        {"locomotion", "remember_locomotion_stroll", "locomotion.stroll"},
        {"locomotion", "remember_locomotion_window_top_stroll_flow", "locomotion.stroll"},
        {"locomotion", "remember_locomotion_system_bar_stroll_flow", "locomotion.stroll"},
    };
    // clang-format on
    for (const auto& [g, id, key] : records) {
        SCOPED_TRACE(id);
        const auto* node = findNode(g, id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type, BehaviorNodeType::RecordMemory);
        EXPECT_EQ(node->memoryKey, key);
    }

    // Every pointer flow records the close decision; the no-reaction flow plays nothing.
    for (const auto& flow : findNode("pointer", "pointer_close_selector")->children) {
        SCOPED_TRACE(flow.id);
        // A flow without children would make front() invalid, so this is fatal. Requiring the
        // record to be the first child places it ahead of the flow's other children in the
        // document.
        ASSERT_FALSE(flow.children.empty());
        EXPECT_EQ(flow.children.front().memoryKey, "pointer.close_decision");
    }
    const auto& none = findNode("pointer", "pointer_no_reaction_flow")->children;
    EXPECT_TRUE(
        std::none_of(none.begin(), none.end(), [](const BehaviorNode& n) { return n.type == BehaviorNodeType::Play; }));

    // clang-format off
    const std::vector<std::pair<std::string, std::string>> moves{
        {"move_locomotion_stroll", "desktop"},
        {"move_locomotion_window_top_stroll_flow", "window_top"},
        {"move_locomotion_system_bar_stroll_flow", "system_bar"},
    };
    // clang-format on
    for (const auto& [id, surface] : moves) {
        SCOPED_TRACE(id);
        const auto* node = findNode("locomotion", id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type, BehaviorNodeType::MoveWindow);
        // The expected movement is built field by field, so any member not set here must still
        // have its default in the parsed node. The three signals are the same for all surfaces;
        // only the surface name changes.
        BehaviorMovement expected;
        expected.directionSignal = "locomotion.directionX";
        expected.distanceSignal = "locomotion.distance";
        expected.durationSignal = "locomotion.duration";
        expected.surface = surface;
        expected.easing = "easeInOut";
        EXPECT_EQ(node->movement, expected);
    }

    // A stroll flow records, picks a direction, then moves: in that order.
    for (const auto& entry : graph("locomotion").nodes) {
        SCOPED_TRACE(entry.id);
        // The exact size is asserted before the children are reached by index, and it also
        // excludes a fourth step at the end of a flow.
        ASSERT_EQ(entry.children.size(), 3u);
        EXPECT_EQ(entry.children[0].type, BehaviorNodeType::RecordMemory);
        EXPECT_EQ(entry.children[1].type, BehaviorNodeType::Selector);
        // One child for each direction: the plays below this selector are gated by the sign of
        // locomotion.directionX, negative for left and positive for right.
        EXPECT_EQ(entry.children[1].children.size(), 2u);
        EXPECT_EQ(entry.children[2].type, BehaviorNodeType::MoveWindow);
    }
}

// ---------------------------------------------------------------- continuation manifest

TEST(ShippedContinuationManifest, OneLookReactionRuleWithTwoCandidates) {
    // The size is asserted before front() is used. A second rule in the manifest would fail here
    // and would need its own expectations.
    const auto& rules = continuations().rules;
    ASSERT_EQ(rules.size(), 1u);
    const auto& rule = rules.front();
    EXPECT_EQ(rule.id, "continuation_look_reaction");
    EXPECT_EQ(rule.afterActions, (Strings{"idle_look_left", "idle_look_right"}));
    EXPECT_FALSE(rule.afterMovement);
    EXPECT_EQ(rule.allowedStates, (Strings{"idle", "ambient"}));
    EXPECT_TRUE(rule.suppressedStates.empty());
    // The chance is a fixed number, so the next line requires that no signal is given for it. The
    // stroll flows do it the other way round.
    EXPECT_EQ(rule.probability, 0.32);
    EXPECT_FALSE(rule.probabilitySignal.has_value());
    EXPECT_FALSE(rule.sideCandidates.has_value());
    ASSERT_TRUE(rule.conditions.has_value());
    EXPECT_EQ(describe(*rule.conditions), "all of [memory marker.continuation.look_reaction.elapsed >= 45]");

    // The selector supplies the actions for this rule, so it must be present before its fields are
    // read. Its candidates are compared in order, each with its action, fallback, family and
    // reason text.
    ASSERT_TRUE(rule.selector.has_value());
    EXPECT_EQ(rule.selector->type, ContinuationSelectorType::RandomCandidate);
    EXPECT_EQ(rule.selector->perActionCooldownSeconds, 90);
    const std::vector<ContinuationSelectorCandidate> candidates{
        {"curious", "wave", "emotion", "Curious after noticing"},
        {"happy", "wave", "emotion", "Happy after noticing"},
    };
    EXPECT_EQ(rule.selector->candidates, candidates);

    // Members not set here must keep their defaults in the parsed rule. So a candidate list or a
    // fallback action added to the play section would fail the comparison, even though only five
    // fields are listed.
    ContinuationPlayback play;
    play.playbackMode = "oneshot";
    play.shouldReturnToIdle = true;
    play.state = "reacting";
    play.returnPolicy = "previousStableState";
    play.priority = 3;
    EXPECT_EQ(rule.play, play);

    // The recorded key is the one the rule's own condition asks about, as
    // marker.continuation.look_reaction.elapsed with a minimum of 45. If one of the two names
    // changed alone, the condition would no longer refer to what the rule records.
    EXPECT_EQ(rule.effects, (std::vector<ContinuationEffect>{{"recordMemory", "continuation.look_reaction"}}));

    // The look actions it follows are the ones the ambient look node plays.
    const auto& look = findNode("ambient", "ambient_micro_look")->actionCandidates;
    // The check goes one way only: both look actions must be among the node's candidates, but the
    // node may have others, and idle_breathe is one. If the ambient node stopped offering a look
    // action, the rule would wait for something that node does not play.
    for (const auto& action : *rule.afterActions)
        EXPECT_NE(std::find(look.begin(), look.end(), action), look.end()) << action;
}

// Applies general rules to however many rules the manifest holds, as the well-formedness test does
// for graph nodes. Optional parts are checked only when present, because a rule may leave them
// out.
TEST(ShippedContinuationManifest, EveryRuleUsesKnownVocabulary) {
    for (const auto& rule : continuations().rules) {
        SCOPED_TRACE(rule.id);
        EXPECT_FALSE(rule.id.empty());
        if (rule.afterActions) {
            for (const auto& action : *rule.afterActions) EXPECT_FALSE(action.empty());
        }
        if (rule.allowedStates) {
            for (const auto& state : *rule.allowedStates) EXPECT_TRUE(isState(state)) << state;
        }
        for (const auto& state : rule.suppressedStates) {
            EXPECT_TRUE(isState(state)) << state;
        }
        // Unlike a play node in a graph, a rule's play section is not required here to have a
        // state, a playback mode or a fallback action. What is written must still belong to the
        // known vocabulary.
        if (rule.play.state) {
            EXPECT_TRUE(isState(*rule.play.state)) << *rule.play.state;
        }
        if (rule.play.playbackMode) {
            EXPECT_TRUE(isPlaybackModeText(*rule.play.playbackMode)) << *rule.play.playbackMode;
        }
        for (const auto& action : rule.play.actionCandidates) {
            EXPECT_FALSE(action.empty());
        }
        if (rule.play.fallbackAction) {
            EXPECT_FALSE(rule.play.fallbackAction->empty());
        }
        if (rule.selector) {
            // A selector without candidates would leave nothing to choose from. A fallback is
            // optional for each candidate, but one that is written must not be empty.
            EXPECT_FALSE(rule.selector->candidates.empty());
            for (const auto& candidate : rule.selector->candidates) {
                EXPECT_FALSE(candidate.action.empty());
                if (candidate.fallbackAction) {
                    EXPECT_FALSE(candidate.fallbackAction->empty());
                }
            }
        }
        for (const auto& effect : rule.effects) {
            // recordMemory is the one effect type the shipped rules may use, and it needs a key to
            // record under. Another type would need its own check here.
            EXPECT_EQ(effect.type, "recordMemory");
            EXPECT_TRUE(effect.memoryKey && !effect.memoryKey->empty());
        }
    }
}

// ---------------------------------------------------------------- the registry over them

TEST(ShippedRegistry, EmbeddedReadsAllNineDocuments) {
    // embedded() reads the documents by itself, so comparing its result with the copies parsed
    // here shows that the registry passes the content on unchanged.
    const auto registry = RuntimeRegistry::embedded();
    Strings ids;
    for (const auto& g : registry.graphs) ids.push_back(g.id);
    // The sequence of ids is compared, not just the set, since it should be the same as that of
    // shippedGraphs(). It also confirms each id before it is used for a lookup in the loop below.
    EXPECT_EQ(ids, (Strings{"ambient", "click", "drag", "drop", "focus", "locomotion", "pointer"}));
    for (const auto& g : registry.graphs) {
        EXPECT_EQ(g, graph(g.id)) << g.id;
    }

    // The registry holds one flat threshold set, where the manifest has one set for each platform
    // name. It must be the macos set in full, with all 41 entries.
    EXPECT_EQ(registry.thresholds, manifest().thresholds.at("macos"));
    EXPECT_EQ(registry.thresholds.size(), 41u);
    EXPECT_EQ(registry.thresholds.count("edgeOffsetX"), 0u) << "the preview set never reaches the engine";
    EXPECT_EQ(registry.capabilities, manifest().capabilities);
    EXPECT_EQ(registry.toyWandActions, manifest().toyWandActions);
    EXPECT_EQ(registry.sleepinessDrive, manifest().sleepinessDrive);
    EXPECT_EQ(registry.continuations, continuations());
}

TEST(ShippedRegistry, ShippedCapabilityRulesGrant) {
    // Each case gives the reported names, the available actions and the full set of granted names.
    // In the first, toy_swat_left grants pointer.swat, and that together with both pounces grants
    // pointer.toy_wand. In the second no swat action is available, so pointer.swat fails and the
    // toy wand fails with it, although both were reported.
    struct Case {
        Strings reported, available, granted;
    };
    // clang-format off
    const std::vector<Case> cases{
        // Toy wand play needs both pounces and a swat; the report's own word counts for nothing.
        {{}, {"toy_pounce_left", "toy_pounce_right", "toy_swat_left"}, {"pointer.swat", "pointer.toy_wand"}},
        {{"pointer.toy_wand", "pointer.swat"}, {"toy_pounce_left", "toy_pounce_right"}, {}},
        {{}, {"toy_pounce_left", "toy_swat_right"}, {"pointer.swat"}},
        // One walking direction moves the window on every surface.
        {{},
         {"walk_left"},
         {"desktop.system_bar.walk", "desktop.window.move", "desktop.window.top_walk", "locomotion.walk", "locomotion.walk.left"}},
        {{}, {"edge_peek_right"}, {"desktop.edge.peek"}},
        // A name without a rule is granted as reported.
        {{"desktop.hover"}, {}, {"desktop.hover"}},
    };
    // clang-format on
    const auto& registry = RuntimeRegistry::shared();
    for (const auto& c : cases) {
        const NameSet reported(c.reported.begin(), c.reported.end());
        const NameSet available(c.available.begin(), c.available.end());
        const NameSet granted = registry.resolve_capabilities(reported, available);
        // The granted set is copied into a list for the comparison, so the expected names must be
        // written in the set's iteration order; the table has them sorted. Comparing the full list
        // also catches a capability that was granted but should not have been.
        EXPECT_EQ(Strings(granted.begin(), granted.end()), c.granted);
    }
}
