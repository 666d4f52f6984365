/*
 * Tests how a JSON rules document is read into a graph of entrypoints and step sequences, when it
 * is refused, and how the graph is searched. One good document is the base: most tests parse it
 * afresh, change a place or two through small accessor functions and read the result. Refusals are
 * told apart by message, since the shared helper expects the same code and no details from them,
 * and rows with two faults fix which check comes first. Size and range limits are mostly tested
 * from both sides, the last accepted value in one test and the first refused value in another. The
 * tests of the step walk need no document and build their steps directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/NonFiniteNumbers.hpp"
#include "director/DirectorRuleGraph.hpp"
#include "platform/JSONParsing.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"

using namespace plovtern;
using nlohmann::json;

namespace {

using plovtern::testing::infinity;

// Every trigger and step type, the optional keys set and unset, and a few keys the reader ignores.
constexpr std::string_view goodRulesText = R"({
  "schemaVersion": "director-rules.v1",
  "metadata": ["free", {"form": null}],
  "entrypoints": [
    {"entrypointId": "wave", "trigger": {"type": "manual", "triggerId": "wave.hello", "label": "  Wave hello \n"},
     "sequenceId": "greet", "priority": 10000, "cooldownKey": "greet:cooldown", "cooldownMs": 600000,
     "enabled": false, "notes": "ignored"},
    {"entrypointId": "doze", "trigger": {"type": "idle", "minIdleMs": 60000, "probability": 0},
     "sequenceId": "nap", "priority": 7.0},
    {"entrypointId": "tick", "trigger": {"type": "timer", "intervalMs": 5000},
     "sequenceId": "nap", "priority": 0, "cooldownKey": 5, "enabled": "false"},
    {"entrypointId": "boot", "trigger": {"type": "desktopEvent", "eventName": "bootstrap", "probability": 0.5},
     "sequenceId": "greet", "priority": 50},
    {"entrypointId": "greet", "trigger": {"type": "pointer", "interaction": "dwell", "zone": "near",
       "minDistancePx": 100, "maxDistancePx": 100, "minDwellMs": 1, "minSpeedPxPerSec": 0, "probability": 1},
     "sequenceId": "greet", "priority": 1}
  ],
  "sequences": [
    {"sequenceId": "greet", "steps": [
      {"type": "playAction", "actionId": "wave", "playbackMode": "oneshot_to_hold", "waitForCompletion": true,
       "mirrorMode": "disabled"},
      {"type": "random", "branches": [
        {"weight": 0.25, "steps": [{"type": "playAction", "actionId": "hop", "playbackMode": 3}]},
        {"weight": 10000, "steps": [{"type": "wait", "durationMs": 1}, {"type": "playAction", "actionId": "wave"}]}
      ]},
      {"type": "setCooldown", "key": "greet:cooldown", "durationMs": 600000},
      {"type": "moveBy", "dx": 40, "dy": -10, "durationMs": 250.0, "easing": "easeOut", "extra": [1]}
    ]},
    {"sequenceId": "nap", "steps": [{"type": "playScreenEffect", "effectId": "zzz"}]}
  ]
})";

// Parses the text again on each call, so a caller may edit its copy freely without touching what
// the next row or test starts from.
json goodRulesDocument() { return parseJSON(goodRulesText); }

// The converted value is a temporary that lives until the end of this statement, so it outlasts
// the read. The result of fromAny is dereferenced unchecked, so the document has to be one that
// converts.
DirectorRuleGraph readRuleGraph(const json& document) { return DirectorRuleGraph::read(*JSONValue::fromAny(document)); }

// Runs the read, expects it to fail, and hands back the message for the caller to compare. Code
// and details are checked here once for all the tables. These are EXPECT checks, so a wrong code
// is reported and the message comparison still takes place.
std::string ruleGraphFailureMessage(const json& document) {
    const auto failure = plovtern::testing::failureOf([&] { (void)readRuleGraph(document); });
    EXPECT_EQ(failure.code, "cache_manifest_schema_invalid");
    EXPECT_FALSE(failure.details.has_value());
    return failure.message;
}

using Edit = std::function<void(json&)>;

// The accessors return references into the document, so assigning to the result edits the document
// itself. They rely on its original shape: non-const indexing adds a missing key, and pads an
// array with nulls up to an index past its end, so a wrong index would change the document instead
// of failing. Call them before an edit that replaces the container they go through.
json& entrypointAt(json& d, std::size_t index = 0) { return d["entrypoints"][index]; }
// The index picks the trigger type by its position in the good document: 0 manual, 1 idle, 2
// timer, 3 desktopEvent, 4 pointer. Reordering the entrypoints there would aim the trigger tables
// at the wrong type.
json& trigger(json& d, std::size_t index = 0) { return entrypointAt(d, index)["trigger"]; }
json& pointerTrigger(json& d) { return trigger(d, 4); }
json& sequenceAt(json& d, std::size_t index = 0) { return d["sequences"][index]; }
// These three are tied to the steps of "greet": step 0 is a playAction with all its optional keys
// set, step 1 is the random step, and its branch 0 has weight 0.25 and a single playAction.
json& firstStep(json& d) { return sequenceAt(d)["steps"][0]; }
json& randomStep(json& d) { return sequenceAt(d)["steps"][1]; }
json& firstBranch(json& d) { return randomStep(d)["branches"][0]; }

// A braced list whose elements are all pairs starting with a string becomes a JSON object, which
// is what this and the next three builders depend on.
json playAction(const std::string& actionId) { return {{"type", "playAction"}, {"actionId", actionId}}; }
json waitStep() { return {{"type", "wait"}, {"durationMs", 10}}; }
// The steps must arrive as a JSON array. Callers spell out json::array because a bare braced list
// can turn into an object when its elements look like key and value pairs.
json branch(json steps, double weight = 1) { return {{"weight", weight}, {"steps", std::move(steps)}}; }
json randomOf(json branches) { return {{"type", "random"}, {"branches", std::move(branches)}}; }

// The element may be a reference into the very array the result will replace, as in
// copies(firstBranch(d), 16), because the new array is complete before it is assigned.
json copies(const json& element, std::size_t count) {
    // Starting from an explicit array makes a count of 0 give an empty array; a default json value
    // would stay null.
    json array = json::array();
    for (std::size_t i = 0; i < count; ++i) array.push_back(element);
    return array;
}

// Entrypoints "e0", "e1", ... that all run the first sequence.
json numberedEntrypoints(std::size_t count) {
    // The ids differ and the rest of each entry is valid, so the number of entries is the one
    // thing a test with this array can trip over. The "greet" they refer to has to exist in the
    // document they are put into.
    json array = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        array.push_back({{"entrypointId", "e" + std::to_string(i)},
                         {"trigger", {{"type", "timer"}, {"intervalMs", 1000}}},
                         {"sequenceId", "greet"},
                         {"priority", 1}});
    }
    return array;
}

// Sequences "greet", "nap", then "s2", "s3", ...
json numberedSequences(std::size_t count) {
    json array = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        // The first two ids are the ones the good document's entrypoints refer to. Without them a
        // table of 200 sequences would be refused for a dangling reference and not show that the
        // count is allowed; a count below 2 leaves "nap" out.
        const auto id = i == 0 ? std::string("greet") : i == 1 ? std::string("nap") : "s" + std::to_string(i);
        array.push_back({{"sequenceId", id}, {"steps", json::array({waitStep()})}});
    }
    return array;
}

// A random step whose first branch holds, `levels` deep, another random step; the innermost plays "deep".
json nestedRandom(std::size_t levels) {
    // Built from the inside out: each turn wraps the step so far in one more random step. Zero
    // levels return the plain playAction, and 3 levels give three random steps with "deep" inside
    // the innermost.
    json step = playAction("deep");
    for (std::size_t i = 0; i < levels; ++i) {
        // The second branch is there because a random step with one branch is refused. It holds
        // just a wait, so it adds no nesting and no action id of its own.
        step = randomOf(json::array({branch(json::array({step})), branch(json::array({waitStep()}))}));
    }
    return step;
}

// One way to spoil the good document and the exact message the reader must give for it. The name
// appears in the test output when the row fails.
struct RuleGraphFailureRow {
    std::string_view name;
    Edit edit;
    std::string_view message;
};

void expectRuleGraphFailures(const std::vector<RuleGraphFailureRow>& rows) {
    for (const auto& row : rows) {
        // A fresh document per row keeps the edits from adding up, so rows can be moved, added or
        // removed without affecting one another.
        auto document = goodRulesDocument();
        row.edit(document);
        EXPECT_EQ(ruleGraphFailureMessage(document), row.message) << row.name;
    }
}

// The counterpart for edits that must be accepted. It checks that the read does not fail and says
// nothing about the values that come out of it.
void expectReads(const std::vector<std::pair<std::string_view, Edit>>& rows) {
    for (const auto& [name, edit] : rows) {
        auto document = goodRulesDocument();
        edit(document);
        EXPECT_NO_THROW((void)readRuleGraph(document)) << name;
    }
}

}  // namespace

// Compares the whole graph in one step, so a field that is read wrongly shows up even where no
// other test looks. Several expected values differ from the text on purpose: the label loses its
// outer whitespace, 7.0 becomes 7 and 250.0 becomes 250, the cooldownKey of 5 and the playbackMode
// of 3 are absent, the enabled value "false", being text, leaves the default true, and the
// probability of the desktop event is gone.
TEST(DirectorRuleGraph, ReadsAGoodDocumentWhole) {
    using Trigger = DirectorRuleTrigger;
    using Step = DirectorRuleStep;
    const auto graph = readRuleGraph(goodRulesDocument());
    // The document gives this trigger edge values: a distance range of a single value, 100 to 100,
    // a dwell of 1 ms, a speed of 0 and a probability of 1. The 0 has to arrive as a value that is
    // present, not as an absent one.
    DirectorPointerRuleTrigger pointer;
    pointer.interaction = DirectorPointerInteractionKind::dwell;
    pointer.zone = DirectorPointerZone::near;
    pointer.minDistancePx = 100;
    pointer.maxDistancePx = 100;
    pointer.minDwellMs = 1;
    pointer.minSpeedPxPerSec = 0;
    pointer.probability = 1;
    // Plain auto copies the step out of the temporary document, so it stays valid after this line.
    // Index 3 is the fourth step of "greet".
    const auto moveBy = goodRulesDocument()["sequences"][0]["steps"][3];
    const DirectorRuleGraph expected{
        .schemaVersion = "director-rules.v1",
        .entrypoints = {{.entrypointId = "wave",
                         .trigger = {Trigger::Manual{.triggerId = "wave.hello", .label = "Wave hello"}},
                         .sequenceId = "greet",
                         .priority = 10000,
                         .cooldownKey = "greet:cooldown",
                         .cooldownMs = 600000,
                         .enabled = false},
                        {.entrypointId = "doze",
                         .trigger = {Trigger::Idle{.minIdleMs = 60000, .probability = 0.0}},
                         .sequenceId = "nap",
                         .priority = 7,
                         .cooldownKey = std::nullopt,
                         .cooldownMs = std::nullopt,
                         .enabled = true},
                        {.entrypointId = "tick",
                         .trigger = {Trigger::Timer{.intervalMs = 5000, .probability = std::nullopt}},
                         .sequenceId = "nap",
                         .priority = 0,
                         .cooldownKey = std::nullopt,
                         .cooldownMs = std::nullopt,
                         .enabled = true},
                        {.entrypointId = "boot",
                         .trigger = {Trigger::DesktopEvent{.eventName = "bootstrap"}},
                         .sequenceId = "greet",
                         .priority = 50,
                         .cooldownKey = std::nullopt,
                         .cooldownMs = std::nullopt,
                         .enabled = true},
                        {.entrypointId = "greet",
                         .trigger = {pointer},
                         .sequenceId = "greet",
                         .priority = 1,
                         .cooldownKey = std::nullopt,
                         .cooldownMs = std::nullopt,
                         .enabled = true}},
        .sequences = {{.sequenceId = "greet",
                       .steps =
                           {{Step::PlayAction{.actionId = "wave",
                                              .playbackMode = "oneshot_to_hold",
                                              .waitForCompletion = true,
                                              .mirrorMode = "disabled"}},
                            {Step::Random{.branches = {{.weight = 0.25,
                                                        .steps = {{Step::PlayAction{.actionId = "hop",
                                                                                    .playbackMode = std::nullopt,
                                                                                    .waitForCompletion = false,
                                                                                    .mirrorMode = std::nullopt}}}},
                                                       {.weight = 10000,
                                                        .steps = {{Step::Wait{.durationMs = 1}},
                                                                  {Step::PlayAction{.actionId = "wave",
                                                                                    .playbackMode = std::nullopt,
                                                                                    .waitForCompletion = false,
                                                                                    .mirrorMode = std::nullopt}}}}}}},
                            {Step::SetCooldown{.key = "greet:cooldown", .durationMs = 600000}},
                            {Step::HostCapability{.kind = DirectorPackHostCapabilityKind::moveBy,
                                                  .payload = {DirectorPackHostCapabilityPayload::MoveBy{
                                                      .dx = 40, .dy = -10, .durationMs = 250, .easing = "easeOut"}},
                                                  .rawPayload = *JSONValue::fromAny(moveBy)->object()}}}},
                      {.sequenceId = "nap",
                       .steps = {{Step::HostCapability{
                           .kind = DirectorPackHostCapabilityKind::playScreenEffect,
                           .payload = {DirectorPackHostCapabilityPayload::PlayScreenEffect{
                               .effectId = "zzz",
                               .target = std::nullopt,
                               .durationMs = std::nullopt,
                               .waitForCompletion = false}},
                           .rawPayload = *JSONValue::fromAny(goodRulesDocument()["sequences"][1]["steps"][0])
                                              ->object()}}}}},
        .metadata = JSONValue::fromAny(goodRulesDocument()["metadata"]),
    };
    EXPECT_EQ(graph, expected);

    // The raw payload is the step object as written, its "type" and unread keys included.
    const auto& raw = std::get<Step::HostCapability>(graph.sequences[0].steps[3].value).rawPayload;
    EXPECT_EQ(*raw.at("type").string(), "moveBy");
    EXPECT_TRUE(raw.contains("extra"));

    // A capability step reports the name of its capability, "moveBy" or "playScreenEffect", and
    // not one name shared by them all. The four steps of "greet" and the one of "nap" give the
    // five names expected below.
    std::vector<std::string_view> types;
    for (const auto& step : graph.sequences[0].steps) types.push_back(step.type());
    types.push_back(graph.sequences[1].steps[0].type());
    EXPECT_EQ(types,
              (std::vector<std::string_view>{"playAction", "random", "setCooldown", "moveBy", "playScreenEffect"}));
}

TEST(DirectorRuleGraph, KeepsMetadataOfAnyTypeAndAbsentWhenMissing) {
    // The expected value goes through the same fromAny conversion as the document, so the test
    // asks that the reader passes the metadata on unchanged, whatever its type. None of these
    // types may cause a refusal.
    for (const json& metadata : {json(nullptr), json("note"), json(3), json::object(), json::array()}) {
        auto document = goodRulesDocument();
        document["metadata"] = metadata;
        EXPECT_EQ(readRuleGraph(document).metadata, JSONValue::fromAny(metadata)) << metadata.dump();
    }
    auto document = goodRulesDocument();
    // Metadata is optional: with the key gone the document is still accepted, and the field is
    // empty.
    document.erase("metadata");
    EXPECT_FALSE(readRuleGraph(document).metadata.has_value());
}

TEST(DirectorRuleGraph, FindsSequencesAndEntrypointsByTheirExactId) {
    // The lookups are compared by address, not by content: they return pointers to the elements
    // held in the graph's own lists. Such a pointer is good only as long as the graph lives and
    // its lists are not changed.
    const auto graph = readRuleGraph(goodRulesDocument());
    EXPECT_EQ(graph.sequence("greet"), &graph.sequences[0]);
    EXPECT_EQ(graph.sequence("nap"), &graph.sequences[1]);
    EXPECT_EQ(graph.entrypoint("doze"), &graph.entrypoints[1]);
    // An entrypoint may share a sequence's id; each lookup keeps to its own list.
    EXPECT_EQ(graph.entrypoint("greet"), &graph.entrypoints[4]);
    // "wave" is the id of an entrypoint and "zzz" that of an effect, so neither may be found among
    // the sequences. "Greet" and "greet " show that case and spaces count.
    for (const std::string_view unknown : {"Greet", "greet ", "wave", "", "zzz"}) {
        EXPECT_EQ(graph.sequence(unknown), nullptr) << unknown;
    }
    for (const std::string_view unknown : {"Doze", "nap", ""}) EXPECT_EQ(graph.entrypoint(unknown), nullptr) << unknown;
}

// In the longer list below, the first branch gives "1", then "deep" from three levels down, then
// "2"; the waits beside the nested steps give nothing. The second branch gives "3" and "4" from a
// random step of its own. The setCooldown and moveBy steps have no action id, and "5" comes last
// because it follows the random step.
TEST(DirectorRuleGraph, ListsTheActionIdsOfStepsInWalkOrder) {
    using Step = DirectorRuleStep;
    // Reads the steps one at a time without a graph around them, so the lists here need no
    // entrypoints, sequence ids or references.
    const auto steps = [](const json& array) {
        std::vector<Step> read;
        for (const auto& step : array) read.push_back(Step::read(*JSONValue::fromAny(step)));
        return read;
    };
    // The plain step gives "a", the first branch "b", and the second branch skips its wait and
    // gives "a" again. Repeated ids are kept, so a caller that wants a set has to remove
    // duplicates itself.
    EXPECT_EQ(Step::actionIds(steps(json::array(
                  {playAction("a"), randomOf(json::array({branch(json::array({playAction("b")})),
                                                          branch(json::array({waitStep(), playAction("a")}))}))}))),
              (std::vector<std::string>{"a", "b", "a"}));
    // Branches are walked in order and in depth before the steps after the random step.
    EXPECT_EQ(Step::actionIds(steps(json::array(
                  {randomOf(json::array(
                       {branch(json::array({playAction("1"), nestedRandom(3), playAction("2")})),
                        branch(json::array({randomOf(json::array(
                            {branch(json::array({playAction("3")})), branch(json::array({playAction("4")}))}))}))})),
                   {{"type", "setCooldown"}, {"key", "k"}, {"durationMs", 5}},
                   {{"type", "moveBy"}, {"dx", 1}, {"dy", 1}, {"durationMs", 5}},
                   playAction("5")}))),
              (std::vector<std::string>{"1", "deep", "2", "3", "4", "5"}));
    // Both an empty list and a list without a playAction give an empty result, not a failure.
    EXPECT_TRUE(Step::actionIds({}).empty());
    EXPECT_TRUE(Step::actionIds(steps(json::array({waitStep()}))).empty());

    // A graph built in code may nest past what a document may; the walk still ends.
    std::vector<Step> deep;
    deep.push_back(Step{Step::PlayAction{
        .actionId = "bottom", .playbackMode = std::nullopt, .waitForCompletion = false, .mirrorMode = std::nullopt}});
    // Wraps the list so far in a new random step, a thousand times over. A single branch is
    // enough, because the rule of at least two branches is checked when a document is read and
    // these steps are built directly.
    for (int i = 0; i < 1000; ++i) {
        Step::Random random;
        // The list is moved and not copied: a copy would duplicate the whole nest built so far on
        // each turn, recursing through all its levels.
        random.branches.push_back(DirectorRuleRandomBranch{.weight = 1, .steps = std::move(deep)});
        // A list that was moved from is put back into a known empty state before it is used again.
        deep = {};
        deep.push_back(Step{std::move(random)});
    }
    EXPECT_EQ(Step::actionIds(deep), (std::vector<std::string>{"bottom"}));
    // Taken apart one level at a time, so that the test itself does not recurse a thousand levels deep.
    while (!deep.empty()) {
        // Gives null at the innermost step, which is a playAction. The loop then stops, and what
        // is left is one flat step to destroy.
        auto* random = std::get_if<Step::Random>(&deep.front().value);
        if (random == nullptr) break;
        // The inner list lives inside the element that the next assignment destroys, so it is
        // first moved into a variable of its own. After the move the old outer step holds no
        // nested steps, and destroying it goes one level deep.
        std::vector<Step> inner = std::move(random->branches.front().steps);
        deep = std::move(inner);
    }
}

TEST(DirectorRuleGraph, BoundsTheNestingOfRandomSteps) {
    // Puts the given step in place of the first step of "greet" and leaves the rest of the good
    // document alone, so a refusal can come only from that step.
    const auto withFirstStep = [](json step) {
        auto document = goodRulesDocument();
        firstStep(document) = std::move(step);
        return document;
    };
    // Nesting exactly at the limit is accepted and one level more is refused. The refusal carries
    // the branch message, the same one a bad weight gives.
    const auto graph = readRuleGraph(withFirstStep(nestedRandom(DirectorRuleStep::maximumRandomNesting)));
    // The nested step stands first in its sequence, so "deep" is the first id the walk finds. This
    // shows that the innermost step was really read and not cut off.
    EXPECT_EQ(DirectorRuleStep::actionIds(graph.sequences[0].steps).front(), "deep");
    EXPECT_EQ(ruleGraphFailureMessage(withFirstStep(nestedRandom(DirectorRuleStep::maximumRandomNesting + 1))),
              "Director random branch is invalid");
    // Far deeper than the limit, still inside what the JSON reader takes: refused the same way.
    EXPECT_EQ(ruleGraphFailureMessage(withFirstStep(nestedRandom(28))), "Director random branch is invalid");

    // A step or branch read on its own counts its nesting the same way.
    EXPECT_NO_THROW((void)DirectorRuleStep::read(*JSONValue::fromAny(nestedRandom(16))));
    // With the numbers written out, 16 random steps inside one another pass and 17 do not, so
    // reading a step outside a graph does not get round the limit.
    EXPECT_EQ(plovtern::testing::failureOf([] {
                  (void)DirectorRuleStep::read(*JSONValue::fromAny(nestedRandom(17)));
              }).message,
              "Director random branch is invalid");
    // A branch read alone counts as a level itself: 1 for the branch and 15 for the nest inside it
    // make the 16 allowed, while a nest of 16 makes 17 and is refused.
    EXPECT_NO_THROW((void)DirectorRuleRandomBranch::read(*JSONValue::fromAny(branch(json::array({nestedRandom(15)})))));
    EXPECT_EQ(plovtern::testing::failureOf([] {
                  (void)DirectorRuleRandomBranch::read(*JSONValue::fromAny(branch(json::array({nestedRandom(16)}))));
              }).message,
              "Director random branch is invalid");
}

// The largest counts, lengths and values that must still be accepted; the tables of refusals
// further down go one step past many of them. Labels and action ids treat blanks differently: an
// actionId of two spaces is accepted here, while a label of spaces is refused because it is
// trimmed to nothing. Switching the pointer trigger to motion works without another edit because
// the good document already gives it a minimum speed.
TEST(DirectorRuleGraph, AcceptsTheEdgesOfEveryRule) {
    expectReads({
        {"200 entrypoints", [](json& d) { d["entrypoints"] = numberedEntrypoints(200); }},
        {"200 sequences", [](json& d) { d["sequences"] = numberedSequences(200); }},
        {"500 steps", [](json& d) { sequenceAt(d)["steps"] = copies(waitStep(), 500); }},
        {"16 branches", [](json& d) { randomStep(d)["branches"] = copies(firstBranch(d), 16); }},
        {"200 branch steps", [](json& d) { firstBranch(d)["steps"] = copies(waitStep(), 200); }},
        {"an entrypoint named like a sequence", [](json& d) { entrypointAt(d)["entrypointId"] = "nap"; }},
        {"ids of 120 characters",
         [](json& d) {
             // These three kinds of id may have 120 characters. The sequence id is left alone,
             // since changing it would also break the reference to "greet"; nothing in the
             // document refers to the ids edited here.
             entrypointAt(d)["entrypointId"] = std::string(120, 'e');
             trigger(d)["triggerId"] = std::string(120, 't');
             trigger(d, 3)["eventName"] = std::string(120, 'v');
         }},
        {"a cooldown key of 160 characters", [](json& d) { entrypointAt(d)["cooldownKey"] = std::string(160, 'k'); }},
        {"a setCooldown key of 160 characters",
         [](json& d) { sequenceAt(d)["steps"][2]["key"] = std::string(160, 'k'); }},
        {"cooldown of 1 ms", [](json& d) { entrypointAt(d)["cooldownMs"] = 1; }},
        {"a label of 80 characters", [](json& d) { trigger(d)["label"] = std::string(80, 'l'); }},
        {"a label of 80 emoji with modifiers",
         [](json& d) {
             std::string label;
             // Each turn adds a waving hand and a skin tone modifier: two code points and 8 bytes
             // that show as one character. The label ends up with 160 code points in 640 bytes and
             // still counts as 80, so the limit is on visible characters and not on bytes or code
             // points.
             for (int i = 0; i < 80; ++i) label += "\U0001F44B\U0001F3FD";
             trigger(d)["label"] = label;
         }},
        {"an actionId of 200 accented letters",
         [](json& d) {
             std::string actionId;
             // The letter and its combining accent are two code points in 3 bytes but one visible
             // character. The id has 400 code points in 600 bytes and just meets the limit of 200.
             for (int i = 0; i < 200; ++i) actionId += "e\u0301";
             firstStep(d)["actionId"] = actionId;
         }},
        {"an actionId of spaces", [](json& d) { firstStep(d)["actionId"] = "  "; }},
        {"a pointer trigger with the widest ranges",
         [](json& d) {
             // The smallest distance and the largest values for the other three fields, all in one
             // trigger, so the range from 0 to 100000 is accepted as well.
             pointerTrigger(d)["minDistancePx"] = 0;
             pointerTrigger(d)["maxDistancePx"] = 100000;
             pointerTrigger(d)["minDwellMs"] = 600000;
             pointerTrigger(d)["minSpeedPxPerSec"] = 100000;
         }},
        {"a motion pointer trigger", [](json& d) { pointerTrigger(d)["interaction"] = "motion"; }},
        {"a pointer trigger with nothing optional",
         [](json& d) {
             // Replaces the whole trigger, so no optional field is left over. This interaction
             // needs neither minDwellMs nor minSpeedPxPerSec, unlike dwell and motion.
             pointerTrigger(d) = {{"type", "pointer"}, {"interaction", "catTease"}};
         }},
        {"a branch weight of 0.25 and of 10000",
         [](json& d) {
             // The weights of a step need not add up to 1 or 100: here they come to 10000.25. The
             // values of the two branches are exchanged, so both positions accept both ends.
             firstBranch(d)["weight"] = 10000;
             randomStep(d)["branches"][1]["weight"] = 0.25;
         }},
    });
}

// For these keys a value of the wrong type counts as if the key were missing, and the default
// applies. That is not a general rule: a null label or cooldownMs, and a probability given as
// text, are refused in the tables below.
TEST(DirectorRuleGraph, ReadsOptionalKeysOfAnotherTypeAsAbsent) {
    auto document = goodRulesDocument();
    // A number is taken as no zone at all, while text that names no zone, such as "close", is
    // refused.
    pointerTrigger(document)["zone"] = 3;
    firstStep(document)["playbackMode"] = 3;
    firstStep(document)["mirrorMode"] = false;
    // Text is not converted to a boolean, so "true" leaves the default, which is false for
    // waiting.
    firstStep(document)["waitForCompletion"] = "true";
    entrypointAt(document)["cooldownKey"] = 5;
    // The good document has this entrypoint disabled. Text in place of the boolean brings back the
    // default, so the entrypoint ends up enabled.
    entrypointAt(document)["enabled"] = "false";
    const auto graph = readRuleGraph(document);
    // The positions match the good document: entrypoint 4 has the pointer trigger and step 0 is
    // the playAction. std::get throws if the variant holds another type, so a shifted index fails
    // the test at once.
    const auto& pointer = std::get<DirectorPointerRuleTrigger>(graph.entrypoints[4].trigger.value);
    EXPECT_FALSE(pointer.zone.has_value());
    const auto& play = std::get<DirectorRuleStep::PlayAction>(graph.sequences[0].steps[0].value);
    EXPECT_FALSE(play.playbackMode.has_value());
    EXPECT_FALSE(play.mirrorMode.has_value());
    EXPECT_FALSE(play.waitForCompletion);
    EXPECT_FALSE(graph.entrypoints[0].cooldownKey.has_value());
    EXPECT_TRUE(graph.entrypoints[0].enabled);
    // A desktop event trigger keeps no probability, whatever the document says.
    EXPECT_EQ(graph.entrypoints[3].trigger, (DirectorRuleTrigger{DirectorRuleTrigger::DesktopEvent{"bootstrap"}}));
}

// The rows fix the order of the checks on the whole document. The basic shape comes first, then
// the version and the counts, then the entrypoints, then the sequences. Only when all of these
// have been read are the ids checked for duplicates, and last the references from entrypoints to
// sequences. A check moved out of its place changes the message in at least one of the rows with
// two faults.
TEST(DirectorRuleGraph, RefusesABadDocumentAtTheFirstFailedCheck) {
    expectRuleGraphFailures({
        {"an array", [](json& d) { d = json::array({d}); }, "Director rule graph is invalid"},
        {"an empty object", [](json& d) { d = json::object(); }, "Director rule graph is invalid"},
        {"no schema version", [](json& d) { d.erase("schemaVersion"); }, "Director rule graph is invalid"},
        {"a numeric schema version", [](json& d) { d["schemaVersion"] = 1; }, "Director rule graph is invalid"},
        {"entrypoints as an object",
         [](json& d) {
             // The entry is copied into the new object before the assignment, so it survives the
             // array it came from.
             d["entrypoints"] = {{"wave", entrypointAt(d)}};
         },
         "Director rule graph is invalid"},
        {"no sequences", [](json& d) { d.erase("sequences"); }, "Director rule graph is invalid"},
        {"sequences null before a wrong version",
         [](json& d) {
             // Both the version and the sequences are wrong. The message about the shape shows
             // that the types of the keys are checked before the version is compared.
             d["schemaVersion"] = "director-rules.v2";
             d["sequences"] = nullptr;
         },
         "Director rule graph is invalid"},
        {"version 2", [](json& d) { d["schemaVersion"] = "director-rules.v2"; },
         "Director rule graph constants are unsupported"},
        {"no entrypoints in the array", [](json& d) { d["entrypoints"] = json::array(); },
         "Director rule graph constants are unsupported"},
        {"201 entrypoints", [](json& d) { d["entrypoints"] = numberedEntrypoints(201); },
         "Director rule graph constants are unsupported"},
        {"no sequences in the array", [](json& d) { d["sequences"] = json::array(); },
         "Director rule graph constants are unsupported"},
        {"201 sequences", [](json& d) { d["sequences"] = numberedSequences(201); },
         "Director rule graph constants are unsupported"},
        {"a wrong version before a bad entrypoint",
         [](json& d) {
             // With a wrong version no entry is looked at, so the number put in place of the first
             // entrypoint causes no message of its own.
             d["schemaVersion"] = "v1";
             entrypointAt(d) = 1;
         },
         "Director rule graph constants are unsupported"},
        {"a bad entrypoint before a bad sequence",
         [](json& d) {
             // The fault is in the second entrypoint and the other one in the first sequence; the
             // entrypoints are read to the end before the sequences.
             entrypointAt(d, 1)["priority"] = -1;
             sequenceAt(d)["steps"] = json::array();
         },
         "Director rule entrypoint is invalid"},
        {"two entrypoints with one id", [](json& d) { entrypointAt(d, 1)["entrypointId"] = "wave"; },
         "Director rule graph ids must be unique"},
        {"two sequences with one id", [](json& d) { sequenceAt(d, 1)["sequenceId"] = "greet"; },
         "Director rule graph ids must be unique"},
        {"equal ids, then a bad sequence",
         [](json& d) {
             // Equal ids do not stop the read. The message comes from a step in the last sequence,
             // so duplicates are looked for after all the sequences have been read.
             entrypointAt(d, 1)["entrypointId"] = "wave";
             sequenceAt(d, 1)["steps"][0]["effectId"] = "";
         },
         "Director playScreenEffect effectId is invalid"},
        {"an unknown sequence", [](json& d) { entrypointAt(d, 2)["sequenceId"] = "sleep"; },
         "Director rule entrypoint must reference an existing sequence"},
        {"a sequence id in other case", [](json& d) { entrypointAt(d)["sequenceId"] = "Greet"; },
         "Director rule entrypoint must reference an existing sequence"},
        {"an unknown sequence, then a bad step",
         [](json& d) {
             // The reference to "sleep" cannot be judged before the sequences are known, so the
             // unsupported step in the second one is reported instead.
             entrypointAt(d)["sequenceId"] = "sleep";
             sequenceAt(d, 1)["steps"][0]["type"] = "teleport";
         },
         "Director rule step type is unsupported"},
        {"an unknown sequence and equal sequence ids",
         [](json& d) {
             // With both faults present the duplicate id is reported, so references are resolved
             // only once the ids are known to be unique.
             entrypointAt(d)["sequenceId"] = "sleep";
             sequenceAt(d, 1)["sequenceId"] = "greet";
         },
         "Director rule graph ids must be unique"},
    });
}

// One message covers the first group of checks: the id, the presence of a trigger, the form of the
// sequence id and the priority, a whole number from 0 to 10000. The cooldown key follows, then the
// cooldown, from 1 to 600000 ms, and the trigger is read last. A sequence id that is well formed
// but unknown passes here and is refused later, by the check of the whole graph.
TEST(DirectorRuleGraph, RefusesABadEntrypointAtTheFirstFailedCheck) {
    expectRuleGraphFailures({
        {"a string", [](json& d) { entrypointAt(d) = "wave"; }, "Director rule entrypoint is invalid"},
        {"an empty object", [](json& d) { entrypointAt(d) = json::object(); }, "Director rule entrypoint is invalid"},
        {"no id", [](json& d) { entrypointAt(d).erase("entrypointId"); }, "Director rule entrypoint is invalid"},
        {"an id with a space", [](json& d) { entrypointAt(d)["entrypointId"] = "wa ve"; },
         "Director rule entrypoint is invalid"},
        {"an id of 121 characters", [](json& d) { entrypointAt(d)["entrypointId"] = std::string(121, 'e'); },
         "Director rule entrypoint is invalid"},
        {"no trigger", [](json& d) { entrypointAt(d).erase("trigger"); }, "Director rule entrypoint is invalid"},
        {"a sequence id that is not an id", [](json& d) { entrypointAt(d)["sequenceId"] = "greet/1"; },
         "Director rule entrypoint is invalid"},
        {"no priority", [](json& d) { entrypointAt(d).erase("priority"); }, "Director rule entrypoint is invalid"},
        {"priority 10000.5", [](json& d) { entrypointAt(d)["priority"] = 10000.5; },
         "Director rule entrypoint is invalid"},
        {"priority 10001", [](json& d) { entrypointAt(d)["priority"] = 10001; }, "Director rule entrypoint is invalid"},
        {"priority -1", [](json& d) { entrypointAt(d)["priority"] = -1; }, "Director rule entrypoint is invalid"},
        {"priority as text", [](json& d) { entrypointAt(d)["priority"] = "5"; }, "Director rule entrypoint is invalid"},
        {"priority infinite", [](json& d) { entrypointAt(d)["priority"] = infinity; },
         "Director rule entrypoint is invalid"},
        {"a bad priority before a bad trigger",
         [](json& d) {
             // The unsupported trigger type would give another message, so this row shows that the
             // priority is checked before the trigger is read.
             entrypointAt(d)["priority"] = -1;
             trigger(d) = {{"type", "never"}};
         },
         "Director rule entrypoint is invalid"},
        {"a trigger of null is present, and read later", [](json& d) { trigger(d) = nullptr; },
         "Director rule trigger is invalid"},
        {"cooldown key with a space", [](json& d) { entrypointAt(d)["cooldownKey"] = "a b"; },
         "Director rule entrypoint cooldown key is invalid"},
        {"cooldown key of 161", [](json& d) { entrypointAt(d)["cooldownKey"] = std::string(161, 'k'); },
         "Director rule entrypoint cooldown key is invalid"},
        {"empty cooldown key", [](json& d) { entrypointAt(d)["cooldownKey"] = ""; },
         "Director rule entrypoint cooldown key is invalid"},
        {"cooldown 0", [](json& d) { entrypointAt(d)["cooldownMs"] = 0; },
         "Director rule entrypoint cooldown is invalid"},
        {"cooldown 600001", [](json& d) { entrypointAt(d)["cooldownMs"] = 600001; },
         "Director rule entrypoint cooldown is invalid"},
        {"cooldown null", [](json& d) { entrypointAt(d)["cooldownMs"] = nullptr; },
         "Director rule entrypoint cooldown is invalid"},
        {"a bad cooldown key before a bad cooldown",
         [](json& d) {
             // Both cooldown fields are wrong, and the message names the key, which is checked
             // first.
             entrypointAt(d)["cooldownKey"] = "a b";
             entrypointAt(d)["cooldownMs"] = 0;
         },
         "Director rule entrypoint cooldown key is invalid"},
        {"a bad cooldown before a bad trigger",
         [](json& d) {
             // The cooldown is checked before the trigger is read, or the unsupported type would
             // be reported.
             entrypointAt(d)["cooldownMs"] = 0;
             trigger(d)["type"] = "never";
         },
         "Director rule entrypoint cooldown is invalid"},
    });
}

// The type is checked first: a type that is not text makes the trigger invalid, while unknown text
// makes it unsupported, and case counts. A label is trimmed before its length is checked, and a
// no-break space is trimmed too, so a label of nothing but blanks is refused as empty. Idle and
// timer triggers share the probability message, while the pointer trigger has one of its own.
TEST(DirectorRuleGraph, RefusesABadTriggerAtTheFirstFailedCheck) {
    expectRuleGraphFailures({
        {"an empty object", [](json& d) { trigger(d) = json::object(); }, "Director rule trigger is invalid"},
        {"an array", [](json& d) { trigger(d) = json::array({"manual"}); }, "Director rule trigger is invalid"},
        {"a numeric type", [](json& d) { trigger(d)["type"] = 1; }, "Director rule trigger is invalid"},
        {"an unknown type", [](json& d) { trigger(d)["type"] = "keyboard"; },
         "Director rule trigger type is unsupported"},
        {"a type in other case", [](json& d) { trigger(d)["type"] = "Manual"; },
         "Director rule trigger type is unsupported"},
        {"manual without an id", [](json& d) { trigger(d).erase("triggerId"); }, "Director manual trigger is invalid"},
        {"manual with a bad id and a bad label",
         [](json& d) {
             // The id is checked before the label, so the label message does not appear although
             // the label is a number.
             trigger(d)["triggerId"] = "";
             trigger(d)["label"] = 1;
         },
         "Director manual trigger is invalid"},
        {"a label of spaces", [](json& d) { trigger(d)["label"] = "   "; }, "Director manual trigger label is invalid"},
        {"a label of line breaks and a no-break space", [](json& d) { trigger(d)["label"] = "\n\u00a0\t"; },
         "Director manual trigger label is invalid"},
        {"a label of 81 characters", [](json& d) { trigger(d)["label"] = std::string(81, 'l'); },
         "Director manual trigger label is invalid"},
        {"a label of 81 emoji",
         [](json& d) {
             std::string label;
             // 81 hands without a modifier are 81 code points, fewer than the 160 of the label
             // that is accepted above, and still one visible character too many.
             for (int i = 0; i < 81; ++i) label += "\U0001F44B";
             trigger(d)["label"] = label;
         },
         "Director manual trigger label is invalid"},
        {"a null label", [](json& d) { trigger(d)["label"] = nullptr; }, "Director manual trigger label is invalid"},
        {"idle without a duration", [](json& d) { trigger(d, 1).erase("minIdleMs"); },
         "Director idle trigger duration is invalid"},
        {"idle with probability 1.5", [](json& d) { trigger(d, 1)["probability"] = 1.5; },
         "Director trigger probability is invalid"},
        {"idle with probability as text", [](json& d) { trigger(d, 1)["probability"] = "0.5"; },
         "Director trigger probability is invalid"},
        {"timer interval 0", [](json& d) { trigger(d, 2)["intervalMs"] = 0; },
         "Director timer trigger interval is invalid"},
        {"timer probability -0.1", [](json& d) { trigger(d, 2)["probability"] = -0.1; },
         "Director trigger probability is invalid"},
        {"timer probability null", [](json& d) { trigger(d, 2)["probability"] = nullptr; },
         "Director trigger probability is invalid"},
        {"desktop event without a name", [](json& d) { trigger(d, 3).erase("eventName"); },
         "Director desktop event trigger is invalid"},
        {"desktop event name with a slash", [](json& d) { trigger(d, 3)["eventName"] = "app/launch"; },
         "Director desktop event trigger is invalid"},
    });
}

TEST(DirectorRuleGraph, RefusesABadPointerTriggerAtTheFirstFailedCheck) {
    // Makes an edit that sets the given fields on the pointer trigger. The fields are captured by
    // value, because the edit runs later, when the parameter of this function is gone.
    const auto pointerWith = [](json fields) {
        return [fields](json& d) {
            // Fields that are not named keep their good values. So minDistancePx 200 alone already
            // makes a bad range, because maxDistancePx is still 100.
            for (const auto& [key, value] : fields.items()) pointerTrigger(d)[key] = value;
        };
    };
    // Each field is first checked by itself, then against the others. The value 1e30 is whole but
    // fits no 64-bit integer, and it has to be refused, not converted. The bounds are compared
    // before the dwell is checked, and the fields that an interaction requires are looked for
    // after the probability.
    expectRuleGraphFailures({
        {"no interaction", [](json& d) { pointerTrigger(d).erase("interaction"); },
         "Director pointer trigger interaction is invalid"},
        {"an unknown interaction", pointerWith({{"interaction", "hover"}}),
         "Director pointer trigger interaction is invalid"},
        {"an interaction in other case", pointerWith({{"interaction", "Dwell"}}),
         "Director pointer trigger interaction is invalid"},
        {"zone close", pointerWith({{"zone", "close"}}), "Director pointer trigger zone is invalid"},
        {"minDistancePx 1e30", pointerWith({{"minDistancePx", 1e30}}),
         "Director pointer trigger minDistancePx is invalid"},
        {"minDistancePx -1", pointerWith({{"minDistancePx", -1}}), "Director pointer trigger minDistancePx is invalid"},
        {"minDistancePx 0.5", pointerWith({{"minDistancePx", 0.5}}),
         "Director pointer trigger minDistancePx is invalid"},
        {"maxDistancePx 100001", pointerWith({{"maxDistancePx", 100001}}),
         "Director pointer trigger maxDistancePx is invalid"},
        {"maxDistancePx null", pointerWith({{"maxDistancePx", nullptr}}),
         "Director pointer trigger maxDistancePx is invalid"},
        {"a range from 200 to 100", pointerWith({{"minDistancePx", 200}, {"maxDistancePx", 100}}),
         "Director pointer trigger distance range is invalid"},
        {"a bad range before a bad dwell", pointerWith({{"minDistancePx", 200}, {"minDwellMs", 0}}),
         "Director pointer trigger distance range is invalid"},
        {"minDwellMs 0", pointerWith({{"minDwellMs", 0}}), "Director pointer trigger minDwellMs is invalid"},
        {"minSpeedPxPerSec -1", pointerWith({{"minSpeedPxPerSec", -1}}),
         "Director pointer trigger minSpeedPxPerSec is invalid"},
        {"minSpeedPxPerSec infinite", pointerWith({{"minSpeedPxPerSec", infinity}}),
         "Director pointer trigger minSpeedPxPerSec is invalid"},
        {"probability 1.01", pointerWith({{"probability", 1.01}}), "Director pointer trigger probability is invalid"},
        {"a bad probability before a missing dwell",
         [](json& d) {
             // Two faults in one trigger: the missing dwell would be reported by the rule for the
             // interaction, but a probability of 2 is found before that.
             pointerTrigger(d).erase("minDwellMs");
             pointerTrigger(d)["probability"] = 2;
         },
         "Director pointer trigger probability is invalid"},
        {"dwell without minDwellMs", [](json& d) { pointerTrigger(d).erase("minDwellMs"); },
         "Director pointer dwell trigger requires minDwellMs"},
        {"motion without minSpeedPxPerSec",
         [](json& d) {
             // Changing the interaction alone would be accepted, as the good document has a speed
             // of 0 and 0 counts as present. The key has to go too before the rule for motion
             // applies.
             pointerTrigger(d)["interaction"] = "motion";
             pointerTrigger(d).erase("minSpeedPxPerSec");
         },
         "Director pointer motion trigger requires minSpeedPxPerSec"},
    });
}

// A sequence takes 1 to 500 steps, a random step 2 to 16 branches, and a branch 1 to 200 steps
// with a weight above 0 and up to 10000. A bad step inside a branch is reported with its own
// message, as the last row shows, and is not covered up by the message of the branch around it.
TEST(DirectorRuleGraph, RefusesABadSequenceOrBranchAtTheFirstFailedCheck) {
    expectRuleGraphFailures({
        {"a number", [](json& d) { sequenceAt(d) = 5; }, "Director rule sequence is invalid"},
        {"an empty object", [](json& d) { sequenceAt(d) = json::object(); }, "Director rule sequence is invalid"},
        {"an id with a space", [](json& d) { sequenceAt(d)["sequenceId"] = "gr eet"; },
         "Director rule sequence is invalid"},
        {"no steps", [](json& d) { sequenceAt(d).erase("steps"); }, "Director rule sequence is invalid"},
        {"no steps in the array", [](json& d) { sequenceAt(d)["steps"] = json::array(); },
         "Director rule sequence is invalid"},
        {"501 steps", [](json& d) { sequenceAt(d)["steps"] = copies(waitStep(), 501); },
         "Director rule sequence is invalid"},
        {"a random step with one branch", [](json& d) { randomStep(d)["branches"] = copies(firstBranch(d), 1); },
         "Director random step is invalid"},
        {"a random step with 17 branches", [](json& d) { randomStep(d)["branches"] = copies(firstBranch(d), 17); },
         "Director random step is invalid"},
        {"a random step without branches", [](json& d) { randomStep(d).erase("branches"); },
         "Director random step is invalid"},
        {"a branch that is not an object", [](json& d) { firstBranch(d) = json::array(); },
         "Director random branch is invalid"},
        {"a branch weight of 0", [](json& d) { firstBranch(d)["weight"] = 0; }, "Director random branch is invalid"},
        {"a branch weight above 10000", [](json& d) { firstBranch(d)["weight"] = 10000.5; },
         "Director random branch is invalid"},
        {"a branch weight as text", [](json& d) { firstBranch(d)["weight"] = "1"; },
         "Director random branch is invalid"},
        {"a branch without steps", [](json& d) { firstBranch(d)["steps"] = json::array(); },
         "Director random branch is invalid"},
        {"a branch of 201 steps", [](json& d) { firstBranch(d)["steps"] = copies(waitStep(), 201); },
         "Director random branch is invalid"},
        {"a bad step inside a branch", [](json& d) { firstBranch(d)["steps"][0]["actionId"] = ""; },
         "Director playAction step is invalid"},
    });
}

// A step without a usable type is invalid, and one with an unknown type is unsupported. After that
// each type has its own messages. The playback mode and mirror mode rows use text, because a value
// of another type would be read as absent and cause no refusal.
TEST(DirectorRuleGraph, RefusesABadStepAtTheFirstFailedCheck) {
    expectRuleGraphFailures({
        {"a string", [](json& d) { firstStep(d) = "playAction"; }, "Director rule step is invalid"},
        {"an empty object", [](json& d) { firstStep(d) = json::object(); }, "Director rule step is invalid"},
        {"no type", [](json& d) { firstStep(d).erase("type"); }, "Director rule step is invalid"},
        {"teleport", [](json& d) { firstStep(d)["type"] = "teleport"; }, "Director rule step type is unsupported"},
        {"a type in other case", [](json& d) { firstStep(d)["type"] = "PlayAction"; },
         "Director rule step type is unsupported"},
        {"an empty actionId", [](json& d) { firstStep(d)["actionId"] = ""; }, "Director playAction step is invalid"},
        {"a numeric actionId", [](json& d) { firstStep(d)["actionId"] = 1; }, "Director playAction step is invalid"},
        {"an actionId of 201 characters", [](json& d) { firstStep(d)["actionId"] = std::string(201, 'a'); },
         "Director playAction step is invalid"},
        {"an actionId of 201 accented letters",
         [](json& d) {
             std::string actionId;
             // One letter more than the 200 accepted above, counted again as visible characters:
             // 201 letters, each with its accent.
             for (int i = 0; i < 201; ++i) actionId += "e\u0301";
             firstStep(d)["actionId"] = actionId;
         },
         "Director playAction step is invalid"},
        {"mirror mode enabled", [](json& d) { firstStep(d)["mirrorMode"] = "enabled"; },
         "Director playAction mirror mode is invalid"},
        {"a bad mirror mode before a bad playback mode",
         [](json& d) {
             // The capital letter makes this mirror mode unknown. The playback mode is wrong as
             // well, and the message shows that the mirror mode is checked first.
             firstStep(d)["mirrorMode"] = "Inherit";
             firstStep(d)["playbackMode"] = "holdable";
         },
         "Director playAction mirror mode is invalid"},
        {"playback mode holdable", [](json& d) { firstStep(d)["playbackMode"] = "holdable"; },
         "Director playAction playback mode is invalid"},
        {"playback mode seamless_loop", [](json& d) { firstStep(d)["playbackMode"] = "seamless_loop"; },
         "Director playAction playback mode is invalid"},
        {"a wait of 0",
         [](json& d) {
             // A wait lasts at least 1 ms, the value the good document uses, so a wait of 0 is
             // refused and not skipped.
             firstStep(d) = {{"type", "wait"}, {"durationMs", 0}};
         },
         "Director wait step duration is invalid"},
        {"a wait without a duration",
         [](json& d) {
             firstStep(d) = {{"type", "wait"}};
         },
         "Director wait step duration is invalid"},
        {"a setCooldown key with a slash",
         [](json& d) {
             // A slash is not allowed in a key, while the colon of "greet:cooldown" in the good
             // document is. The key is checked before the duration.
             firstStep(d) = {{"type", "setCooldown"}, {"key", "a/b"}, {"durationMs", 0}};
         },
         "Director setCooldown step key is invalid"},
        {"a setCooldown of 600001",
         [](json& d) {
             // One past the limit: the good document sets a cooldown of 600000 ms and is accepted.
             firstStep(d) = {{"type", "setCooldown"}, {"key", "k"}, {"durationMs", 600001}};
         },
         "Director setCooldown duration is invalid"},
        {"a capability step's own message",
         [](json& d) {
             // With dx missing, the failure names the capability and its field. The step reader
             // lets that message through and does not replace it with a general one about steps.
             firstStep(d) = {{"type", "moveBy"}, {"dy", 1}, {"durationMs", 10}};
         },
         "Director moveBy dx is invalid"},
        {"a capability step with a bad target",
         [](json& d) {
             // The fault lies one level further down, in the target object, and its message also
             // reaches the caller unchanged.
             firstStep(d) = {{"type", "moveTo"}, {"target", {{"type", "point"}, {"x", 0}}}, {"durationMs", 10}};
         },
         "Director point target y is invalid"},
    });
}
