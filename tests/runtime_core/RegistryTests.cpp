/*
 * Checks how JSON documents become the runtime registry and how the registry then answers
 * questions about capabilities and thresholds. The reader tests take a valid text, change one
 * place and compare either the values read or the exact error message. They keep absent, null and
 * empty apart, because the rules built on these fields treat them differently. Later tests read
 * whole sets of documents, compare the shared registry with a fresh one, and finally build
 * registries directly in memory to test rule resolution and activity scaling without the reader.
 */
#include "runtime_core/registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace plovtern_runtime {
namespace {

using json::Value;

// ---------------------------------------------------------------- helpers

// The reader's message (without position) of a failing read.
template <class F>
std::string errorOf(F&& read) {
    // Other exception types pass through and fail the test, so an out_of_range from a mistyped key
    // in a test cannot be taken for a reader error.
    try {
        read();
    } catch (const json::Error& error) {
        return error.message();
    }
    // A read that succeeds gives a text that no expected message equals, so the comparison fails
    // and shows what happened.
    return "<no error>";
}

// The result is a tree of its own, which a test can edit and write back to text.
Value parseValue(std::string_view text) { return json::toValue(json::Document::parse(text).root()); }

// Returns a reference into the tree, so assigning to it edits the document. The key must exist,
// because at() throws otherwise; a mistyped path therefore stops the test and does not quietly add
// a new key.
Value& member(Value& object, const std::string& key) { return object.object()->at(key); }

// The shipped manifest's sleepiness section, as the document carries it.
constexpr std::string_view shippedSleepinessDrive = R"({
  "memoryKeys": {
    "value": "drive.sleepiness.value",
    "updatedAt": "drive.sleepiness.updatedAt",
    "legacyNormalizedValue": "drive.sleepiness",
    "nextSleepAllowedAt": "drive.sleepiness.nextSleepAllowedAt",
    "lastSleepInterruptedAt": "drive.sleepiness.lastSleepInterruptedAt",
    "yawnMarker": "drive.sleep_yawn"
  },
  "fullscreenEdgePeekSignalKey": "desktop.fullscreenEdgePeek.active",
  "restingActionId": "sleep_breathe",
  "sleepFinishedActionIds": ["sleep_breathe", "sleep"],
  "value": {"default": 50, "minimum": 0, "maximum": 100, "elapsedCapSeconds": 3600},
  "interactionDeltas": [
    {"event": "click.head", "delta": -3}, {"event": "click.body", "delta": -2},
    {"event": "pointer.close", "delta": -1}, {"event": "pointer.swat", "delta": -4},
    {"event": "pointer.toy_wand", "delta": -6}, {"event": "drag.start", "delta": 0},
    {"event": "drag.move", "delta": 0}, {"event": "drop", "delta": 0}
  ],
  "curves": {
    "sleepEnterProbabilityPerMinute": [
      {"sleepinessRange": [68, 75], "outputRange": [0.01, 0.03]},
      {"sleepinessRange": [75, 85], "outputRange": [0.04, 0.08]},
      {"sleepinessRange": [85, 95], "outputRange": [0.1, 0.18]},
      {"sleepinessRange": [95, 100], "outputRange": [0.22, 0.3]}
    ],
    "yawnProbabilityPerMinute": [
      {"sleepinessRange": [45, 60], "outputRange": [0.01, 0.03]},
      {"sleepinessRange": [60, 75], "outputRange": [0.05, 0.1]},
      {"sleepinessRange": [75, 100], "outputRange": [0.1, 0.18]}
    ],
    "sleepDurationMinutes": [
      {"sleepinessRange": [68, 75], "outputRange": [8, 15]},
      {"sleepinessRange": [75, 85], "outputRange": [15, 28]},
      {"sleepinessRange": [85, 95], "outputRange": [25, 45]},
      {"sleepinessRange": [95, 100], "outputRange": [40, 70]}
    ]
  },
  "playback": {
    "sleep": {"nodeId": "sleep_policy_enter_sleep", "reason": "Sleepiness sleep", "actionCandidates": ["sleep_breathe"],
              "fallbackAction": "sleep", "state": "resting", "playbackMode": "loop", "returnPolicy": "hold",
              "memoryFamily": "resting", "priority": 2, "interruptible": true},
    "yawn": {"nodeId": "sleep_policy_yawn", "reason": "Drowsy yawn", "actionCandidates": ["yawn", "idle_breathe"],
             "fallbackAction": "idle", "state": "ambient", "playbackMode": "oneshot", "returnPolicy": "idle",
             "memoryFamily": "rest_recovery", "priority": 3, "interruptible": true},
    "naturalWake": {"nodeId": "sleep_policy_natural_wake", "reason": "Natural wake",
                    "actionCandidates": ["stretch", "idle_breathe"], "fallbackAction": "idle", "state": "ambient",
                    "playbackMode": "oneshot", "returnPolicy": "idle", "memoryFamily": "rest_recovery",
                    "priority": 4, "interruptible": true},
    "interruptedWake": {
      "play": {"nodeId": "sleep_policy_interrupted_wake", "reason": "Interrupted wake",
               "actionCandidates": ["stretch", "yawn", "idle_breathe"], "fallbackAction": "idle", "state": "ambient",
               "playbackMode": "oneshot", "returnPolicy": "idle", "memoryFamily": "rest_recovery",
               "priority": 5, "interruptible": true},
      "candidateOrderSampleIndex": 1,
      "candidateOrders": [
        {"sampleLessThan": 0.5, "actionCandidates": ["yawn", "stretch", "idle_breathe"]},
        {"actionCandidates": ["stretch", "yawn", "idle_breathe"]}
      ]
    },
    "dragWake": {"nodeId": "sleep_policy_drag_wake", "reason": "Drag wake",
                 "actionCandidates": ["drag_react", "idle_breathe"], "fallbackAction": "hop", "state": "dragging",
                 "playbackMode": "loop", "returnPolicy": "hold", "memoryFamily": "interaction",
                 "priority": 8, "interruptible": false}
  }
})";

// A manifest around a sleepiness section given as a value.
std::string manifestWithSleepiness(const Value& section) {
    // The empty thresholds map is there because that key is required; without it the read could
    // fail for a reason other than the section under test.
    return R"({"thresholds": {}, "sleepinessDrive": )" + json::write(section) + "}";
}

// The node text goes in as it is, so a test can also pass something that is not a node, such as a
// plain string.
std::string graphWithNode(std::string_view node) {
    return R"({"version": 1, "id": "g", "nodes": [)" + std::string(node) + "]}";
}

// The conditions group of a one-node graph.
std::optional<BehaviorConditionGroup> conditionsOf(std::string_view conditions) {
    // Goes through the whole graph reader, since conditions are read as part of a node. The result
    // is copied out before the temporary graph is gone. A JSON null comes back as an empty
    // optional.
    return read_behavior_graph(graphWithNode(R"({"id": "n", "event": "e", "type": "play", "conditions": )" +
                                             std::string(conditions) + "}"))
        .nodes.at(0)
        .conditions;
}

// The single condition of an `all` list.
BehaviorCondition conditionOf(std::string_view condition) {
    // Assumes that the read succeeds and the list has an element. When the element is rejected the
    // exception leaves from here, which the failure tests rely on.
    return conditionsOf(R"({"all": [)" + std::string(condition) + "]}")->all->at(0);
}

// Neither list is present. That is not the same as a group whose lists are present but empty, and
// the comparisons below tell the two apart.
BehaviorConditionGroup emptyGroup() { return {}; }

// The message given when a condition fits none of its forms. It is compared word for word.
constexpr std::string_view untagged = "data did not match any variant of untagged enum BehaviorCondition";

// ---------------------------------------------------------------- director manifest

TEST(DirectorManifestReader, AbsentSectionsTakeTheirDefaultsAndUnreadKeysAreSkipped) {
    // Thresholds are the one section given that the registry reads. The unknown keys hold nested
    // lists and objects, so skipping must step over whole values and not just plain ones.
    const auto manifest = read_director_manifest(R"({
      "version": 1, "engine": "local_behavior_graph", "signals": ["a", {"b": [1, 2]}],
      "runtime": {"topLevelStates": ["idle"]}, "derivedActions": {"x": {"sourceAction": "y"}},
      "thresholds": {"macos": {"edgeInset": 42}}
    })");
    EXPECT_TRUE(manifest.capabilities.empty());
    EXPECT_EQ(manifest.toyWandActions, ToyWandActions::defaults());
    EXPECT_EQ(manifest.sleepinessDrive, SleepinessDrivePolicy::defaults());
    // A whole number in the document is read as a double.
    EXPECT_EQ(manifest.thresholds.at("macos").at("edgeInset"), 42.0);

    // The check above compares two results of the same source. The literal names here pin down
    // what the defaults actually are.
    const auto defaults = ToyWandActions::defaults();
    EXPECT_EQ(defaults.swat.left, "toy_swat_left");
    EXPECT_EQ(defaults.swat.right, "toy_swat_right");
    EXPECT_EQ(defaults.pounce.left, "toy_pounce_left");
    EXPECT_EQ(defaults.pounce.right, "toy_pounce_right");
    EXPECT_EQ(defaults.fallbackSide, ToyWandFallbackSide::Opposite);
}

// The defaults live in code and the section in JSON, and this test ties them together: a change to
// one must be made to the other as well. The parts are compared before the whole, so a failure
// points to the part that differs.
TEST(DirectorManifestReader, SleepinessDefaultsEqualTheShippedSectionFieldForField) {
    const auto manifest = read_director_manifest(manifestWithSleepiness(parseValue(shippedSleepinessDrive)));
    const auto defaults = SleepinessDrivePolicy::defaults();
    EXPECT_EQ(manifest.sleepinessDrive.memoryKeys, defaults.memoryKeys);
    EXPECT_EQ(manifest.sleepinessDrive.value, defaults.value);
    EXPECT_EQ(manifest.sleepinessDrive.interactionDeltas, defaults.interactionDeltas);
    EXPECT_EQ(manifest.sleepinessDrive.curves, defaults.curves);
    EXPECT_EQ(manifest.sleepinessDrive.playback.interruptedWake, defaults.playback.interruptedWake);
    EXPECT_EQ(manifest.sleepinessDrive.playback, defaults.playback);
    EXPECT_EQ(manifest.sleepinessDrive, defaults);
    // The nested types have defaults of their own, and these must match the ones reached through
    // the policy.
    EXPECT_EQ(defaults.memoryKeys, SleepinessMemoryKeys::defaults());
    EXPECT_EQ(defaults.curves, SleepinessCurvePolicy::defaults());
    EXPECT_EQ(defaults.playback, SleepinessPlaybackSet::defaults());
}

// Covers repeated keys, null lists and unread keys in one document. "source" has no counterpart in
// the rule and is passed over. The second "only.source" replaces the first one as a whole.
TEST(DirectorManifestReader, ThresholdsAndCapabilities) {
    const auto manifest = read_director_manifest(R"({
      "thresholds": {"webPreview": {"edgeOffsetX": 205}, "macos": {"a": 1, "b": 2.5, "a": 3}},
      "capabilities": {
        "only.source": {"source": "runtimeDerived"},
        "nulls": {"requiredActions": null, "requiredActionsAny": null},
        "full": {"requiredActions": ["a"], "requiredActionsAny": [], "requiresCapabilities": ["c"],
                 "requiresCapabilitiesAny": ["d", "e"], "source": "generatedAction"},
        "only.source": {"requiredActions": ["later"]}
      }
    })");
    EXPECT_EQ(manifest.thresholds.size(), 2u);
    // A repeated key inside a map is no error: the later value wins.
    EXPECT_EQ(manifest.thresholds.at("macos"), (ThresholdSet{{"a", 3.0}, {"b", 2.5}}));
    EXPECT_EQ(manifest.capabilities.at("only.source").requiredActions, std::vector<std::string>{"later"});
    // Null lists equal a rule with no lists, so null means absent.
    EXPECT_EQ(manifest.capabilities.at("nulls"), CapabilityRule{});
    const auto& full = manifest.capabilities.at("full");
    EXPECT_EQ(full.requiredActions, std::vector<std::string>{"a"});
    // The empty list stays present. This matters later, where an empty "any" list can never be met
    // while an absent one asks for nothing.
    EXPECT_EQ(full.requiredActionsAny, std::vector<std::string>{});
    EXPECT_EQ(full.requiresCapabilities, std::vector<std::string>{"c"});
    EXPECT_EQ(full.requiresCapabilitiesAny, (std::vector<std::string>{"d", "e"}));
}

TEST(DirectorManifestReader, ToyWandFallbackSideReadsAsTextOrOneKeyObject) {
    // An enum value may be written as plain text or as an object with the name as its one key and
    // null as its value. Both must give the same result.
    for (const char* side : {R"("opposite")", R"({"opposite": null})"}) {
        const auto manifest = read_director_manifest(
            std::string(R"({"thresholds": {}, "toyWandActions": {"swat": {"left": "a", "right": "b"},
                            "pounce": {"left": "c", "right": "d"}, "fallbackSide": )") +
            side + "}}");
        EXPECT_EQ(manifest.toyWandActions.fallbackSide, ToyWandFallbackSide::Opposite) << side;
        EXPECT_EQ(manifest.toyWandActions.swat, (ToyWandSideActions{"a", "b"}));
        EXPECT_EQ(manifest.toyWandActions.pounce, (ToyWandSideActions{"c", "d"}));
    }
}

// The messages are compared exactly, so a change of wording in the reader shows up here. A
// repeated field of a struct is an error, while a repeated key in a map is not: compare the second
// row with the thresholds test above.
TEST(DirectorManifestReader, RejectsBrokenDocumentsWithTheReaderMessage) {
    // Both action pairs without the fallback side, so a row can add a wrong one or leave it out.
    // Left out, the missing field is what gets reported.
    const std::string wand = R"("swat": {"left": "a", "right": "b"}, "pounce": {"left": "c", "right": "d"})";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"capabilities": {}})", "missing field `thresholds`"},
        {R"({"thresholds": {}, "thresholds": {}})", "duplicate field `thresholds`"},
        {R"({"thresholds": {"macos": {"a": "1"}}})", R"(invalid type: string "1", expected f64)"},
        {R"({"thresholds": {"macos": []}})", "invalid type: sequence, expected a map"},
        {R"({"thresholds": {}, "capabilities": null})", "invalid type: null, expected a map"},
        {R"({"thresholds": {}, "capabilities": {"c": []}})", "invalid type: sequence, expected struct CapabilityRule"},
        {R"({"thresholds": {}, "capabilities": {"c": {"requiredActions": [1]}}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"thresholds": {}, "toyWandActions": null})", "invalid type: null, expected struct ToyWandActions"},
        {R"({"thresholds": {}, "toyWandActions": {)" + wand + R"(, "fallbackSide": "same"}})",
         "unknown variant `same`, expected `opposite`"},
        {R"({"thresholds": {}, "toyWandActions": {)" + wand + "}}", "missing field `fallbackSide`"},
        {R"({"thresholds": {}, "toyWandActions": {"swat": {"left": "a"}, "pounce": {"left": "c", "right": "d"},
             "fallbackSide": "opposite"}})",
         "missing field `right`"},
        {R"({"thresholds": {}, "sleepinessDrive": null})", "invalid type: null, expected struct SleepinessDrivePolicy"},
        {R"([])", "invalid type: sequence, expected struct RuntimeDirectorManifest"},
        {R"({"thresholds": {}} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { read_director_manifest(c.text); }), c.message) << c.text;
    }
}

TEST(DirectorManifestReader, EverySleepinessKeyIsRequiredOnceTheSectionIsPresent) {
    // Each path leads to one key that is removed. They reach from the top level down to three
    // steps inside the playback part, so defaults must not fill a gap at any of these depths.
    const std::vector<std::vector<std::string>> paths = {
        {"memoryKeys"},
        {"fullscreenEdgePeekSignalKey"},
        {"restingActionId"},
        {"sleepFinishedActionIds"},
        {"value"},
        {"interactionDeltas"},
        {"curves"},
        {"playback"},
        {"memoryKeys", "yawnMarker"},
        {"value", "default"},
        {"value", "elapsedCapSeconds"},
        {"curves", "sleepDurationMinutes"},
        {"playback", "dragWake"},
        {"playback", "interruptedWake", "candidateOrders"},
        {"playback", "yawn", "interruptible"},
        {"playback", "interruptedWake", "play", "nodeId"},
    };
    for (const auto& path : paths) {
        // Parsed anew for each path, so that exactly one key is missing at a time.
        Value section = parseValue(shippedSleepinessDrive);
        Value* parent = &section;
        // Walks to the object that holds the last key and stops there. With a path of one key the
        // loop does not run and the parent is the section itself.
        for (std::size_t i = 0; i + 1 < path.size(); ++i) parent = &member(*parent, path[i]);
        parent->object()->erase(path.back());
        EXPECT_EQ(errorOf([&] { read_director_manifest(manifestWithSleepiness(section)); }),
                  "missing field `" + path.back() + "`")
            << path.back();
    }
}

// The reader separates a wrong type from a wrong value. For a u32, 2.5 is an invalid type because
// it is no integer, while -1 and 4294967296 are integers outside the range and count as invalid
// values. 4294967296 is 2 to the power of 32, one more than the largest u32.
TEST(DirectorManifestReader, SleepinessValuesAreCheckedByType) {
    const struct {
        std::function<void(Value&)> change;
        std::string message;
    } cases[] = {
        {[](Value& s) { member(member(member(s, "playback"), "sleep"), "priority") = Value::integer(-1); },
         "invalid value: integer `-1`, expected u32"},
        {[](Value& s) {
             member(member(member(s, "playback"), "sleep"), "priority") = Value::unsignedInteger(4294967296u);
         },
         "invalid value: integer `4294967296`, expected u32"},
        {[](Value& s) { member(member(member(s, "playback"), "sleep"), "priority") = Value::floating(2.5); },
         "invalid type: floating point `2.5`, expected u32"},
        {[](Value& s) { member(member(member(s, "playback"), "sleep"), "interruptible") = Value("yes"); },
         R"(invalid type: string "yes", expected a boolean)"},
        {[](Value& s) { member(member(member(s, "playback"), "sleep"), "state") = Value("asleep"); },
         "unknown variant `asleep`, expected one of `idle`, `ambient`, `focused`, `playing`, `reacting`, "
         "`dragging`, `hiding`, `resting`, `recovering`, `do_not_disturb`, `working`, `reporting`, `locomotion`, "
         "`window_top_locomotion`, `system_bar_locomotion`"},
        {[](Value& s) { member(member(member(s, "playback"), "yawn"), "playbackMode") = Value("short_loop"); },
         "unknown variant `short_loop`, expected one of `loop`, `oneshot`, `hold`, `oneshot_to_hold`"},
        {[](Value& s) { member(member(s, "interactionDeltas").array()->at(0), "event") = Value("click.tail"); },
         "unknown variant `click.tail`, expected one of `drag.start`, `drag.move`, `drop`, `ambient.tick`, "
         "`focus.tick`, `pointer.close`, `pointer.swat`, `pointer.toy_wand`, `click.head`, `click.body`, "
         "`locomotion.stroll`, `locomotion.window_top_stroll`, `locomotion.system_bar_stroll`, "
         "`playback.finished`, `movement.finished`"},
        {[](Value& s) {
             // Ranges are pairs of exactly two numbers. Three elements and one element are both
             // refused, with the length found in the message.
             member(member(member(s, "curves"), "yawnProbabilityPerMinute").array()->at(0), "sleepinessRange") =
                 Value(Value::Array{Value::integer(1), Value::integer(2), Value::integer(3)});
         },
         "invalid length 3, expected a tuple of size 2"},
        {[](Value& s) {
             member(member(member(s, "curves"), "yawnProbabilityPerMinute").array()->at(0), "outputRange") =
                 Value(Value::Array{Value::integer(1)});
         },
         "invalid length 1, expected a tuple of size 2"},
        {[](Value& s) {
             // The sample index is read as u64, so the message names another type than for
             // priority, though the value is the same -1.
             member(member(member(s, "playback"), "interruptedWake"), "candidateOrderSampleIndex") =
                 Value::integer(-1);
         },
         "invalid value: integer `-1`, expected u64"},
        {[](Value& s) { member(member(s, "value"), "minimum") = Value("0"); },
         R"(invalid type: string "0", expected f64)"},
    };
    for (const auto& c : cases) {
        Value section = parseValue(shippedSleepinessDrive);
        // The change is applied to a fresh copy, so rows do not affect each other and may stand in
        // any order.
        c.change(section);
        EXPECT_EQ(errorOf([&] { read_director_manifest(manifestWithSleepiness(section)); }), c.message);
    }
}

TEST(DirectorManifestReader, CandidateOrderBoundIsOptionalAndNullMeansNone) {
    // The two orders start out different: the first has a limit of 0.5, the second has no such
    // key. Setting the first to null must make them read alike.
    Value section = parseValue(shippedSleepinessDrive);
    // A reference into the section, so the edit below is part of the text that is written and read
    // back.
    auto& orders = *member(member(member(section, "playback"), "interruptedWake"), "candidateOrders").array();
    member(orders.at(0), "sampleLessThan") = Value();
    const auto manifest = read_director_manifest(manifestWithSleepiness(section));
    const auto& read = manifest.sleepinessDrive.playback.interruptedWake.candidateOrders;
    // Stops the test when the count is wrong, because the lines below index into the list.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].sampleLessThan, std::nullopt);
    EXPECT_EQ(read[1].sampleLessThan, std::nullopt);
    EXPECT_EQ(read[1].actionCandidates, (std::vector<std::string>{"stretch", "yawn", "idle_breathe"}));
}

// ---------------------------------------------------------------- behavior graphs

TEST(BehaviorGraphReader, ANodeWithOnlyItsRequiredKeysLeavesEverythingElseEmpty) {
    const auto graph = read_behavior_graph(graphWithNode(R"({"id": "n", "event": "ambient.tick", "type": "wait"})"));
    EXPECT_EQ(graph.id, "g");
    ASSERT_EQ(graph.nodes.size(), 1u);
    // The expected node sets just the three required fields. Comparing whole nodes means that a
    // field filled in by the reader without being asked would fail the test.
    BehaviorNode expected;
    expected.id = "n";
    expected.event = "ambient.tick";
    expected.type = BehaviorNodeType::Wait;
    EXPECT_EQ(graph.nodes[0], expected);
}

// The expected node leaves its type unset although the document says "play", so the comparison
// also shows that a new node has the type Play. A new optional key should be added to the list
// below, as nothing else here would test it with null.
TEST(BehaviorGraphReader, NullReadsAsAbsentForEveryOptionalKey) {
    std::string node = R"({"id": "n", "event": "e", "type": "play")";
    for (const char* key :
         {"selectionMode", "channel", "state", "score", "probability", "probabilitySignal", "probabilityThreshold",
          "conditions", "allowedStates", "friendlyActions", "suppressedStates", "restingActions", "actionCandidates",
          "sideCandidates", "fallbackAction", "playbackMode", "priority", "cooldownSeconds", "interruptible",
          "returnPolicy", "resumeCheckpoint", "resumeDeadlineSeconds", "minDurationSeconds", "maxDurationSeconds",
          "randomizeDuration", "memoryFamily", "scoreAdjustments", "memoryKey", "movement", "waitSeconds", "utility",
          "status", "children"}) {
        // The node text is still open, with no closing brace yet, so further members can be
        // appended with a leading comma.
        node += std::string(", \"") + key + "\": null";
    }
    node += "}";
    BehaviorNode expected;
    expected.id = "n";
    expected.event = "e";
    EXPECT_EQ(read_behavior_graph(graphWithNode(node)).nodes.at(0), expected);
}

// One node carries all the keys read below, with values that are easy to confuse if two fields
// were swapped. The unknown keys "custom" and, inside an adjustment, "unknown" must be skipped.
// The channel uses the object form of an enum, and the priority is the largest u32.
TEST(BehaviorGraphReader, ReadsEveryNodeKey) {
    const auto graph = read_behavior_graph(graphWithNode(R"({
      "id": "root", "event": "pointer.close", "type": "selector", "selectionMode": "weightedRandom",
      "channel": {"reaction": null}, "state": "reacting", "score": 40, "probability": 0.5,
      "probabilitySignal": "p.signal", "probabilityThreshold": "p.threshold",
      "conditions": {"all": [{"capability": "pointer.swat"}]},
      "allowedStates": [], "friendlyActions": ["idle_breathe"], "suppressedStates": ["hiding"],
      "restingActions": ["sleep"], "actionCandidates": ["a", "b"],
      "sideCandidates": {"signal": "pointer.side", "left": ["l"], "right": ["r1", "r2"]},
      "fallbackAction": "wave", "playbackMode": "short-loop", "priority": 4294967295, "cooldownSeconds": 12.5,
      "interruptible": false, "returnPolicy": "previousStableState", "resumeCheckpoint": "cp",
      "resumeDeadlineSeconds": 30, "minDurationSeconds": 1, "maxDurationSeconds": 2.5, "randomizeDuration": true,
      "memoryFamily": "emotion",
      "scoreAdjustments": [
        {"signal": "user.idleDuration", "at": 7, "until": 60, "amount": -18, "curve": "linearAbove"},
        {"memory": "m", "recentFamilies": ["f"], "windowSeconds": 90, "amount": 5, "unknown": [1]}
      ],
      "memoryKey": "mk",
      "movement": {"directionSignal": "d", "distanceSignal": "ds", "durationSignal": "du", "distance": 70,
                   "durationSeconds": 3.2, "surface": "window_top", "easing": "easeInOut"},
      "waitSeconds": 2, "utility": {"threshold": 0.4, "terms": [{"signal": "s", "weight": 0.48},
                                                                {"signal": "t", "weight": 1, "curve": "raw"}]},
      "status": "Root", "custom": {"anything": true},
      "children": [{"id": "child", "event": "pointer.close", "type": "return"}]
    })"));
    const BehaviorNode& n = graph.nodes.at(0);
    EXPECT_EQ(n.id, "root");
    EXPECT_EQ(n.event, "pointer.close");
    EXPECT_EQ(n.type, BehaviorNodeType::Selector);
    EXPECT_EQ(n.selectionMode, BehaviorSelectionMode::WeightedRandom);
    EXPECT_EQ(n.channel, BehaviorChannel::Reaction);
    EXPECT_EQ(n.state, "reacting");
    EXPECT_EQ(n.score, 40.0);
    EXPECT_EQ(n.probability, 0.5);
    EXPECT_EQ(n.probabilitySignal, "p.signal");
    EXPECT_EQ(n.probabilityThreshold, "p.threshold");
    EXPECT_EQ(n.conditions, (BehaviorConditionGroup{std::vector{BehaviorCondition{CapabilityCondition{"pointer.swat"}}},
                                                    std::nullopt}));
    // An empty list that is present reads as an empty list and not as absent.
    EXPECT_EQ(n.allowedStates, std::vector<std::string>{});
    EXPECT_EQ(n.friendlyActions, std::vector<std::string>{"idle_breathe"});
    EXPECT_EQ(n.suppressedStates, std::vector<std::string>{"hiding"});
    EXPECT_EQ(n.restingActions, std::vector<std::string>{"sleep"});
    EXPECT_EQ(n.actionCandidates, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(n.sideCandidates, (BehaviorSideCandidates{"pointer.side", {"l"}, {"r1", "r2"}}));
    EXPECT_EQ(n.fallbackAction, "wave");
    // The graph keeps the playback mode as text, so "short-loop" gets through here. The sleepiness
    // section reads it as an enum and refuses a name it does not know.
    EXPECT_EQ(n.playbackMode, "short-loop");
    EXPECT_EQ(n.priority, 4294967295u);
    EXPECT_EQ(n.cooldownSeconds, 12.5);
    EXPECT_EQ(n.interruptible, false);
    EXPECT_EQ(n.returnPolicy, "previousStableState");
    EXPECT_EQ(n.resumeCheckpoint, "cp");
    EXPECT_EQ(n.resumeDeadlineSeconds, 30.0);
    EXPECT_EQ(n.minDurationSeconds, 1.0);
    EXPECT_EQ(n.maxDurationSeconds, 2.5);
    EXPECT_EQ(n.randomizeDuration, true);
    EXPECT_EQ(n.memoryFamily, "emotion");
    ASSERT_EQ(n.scoreAdjustments.size(), 2u);
    // The fields stand in the order signal, memory, recent families, window, at, until, amount,
    // curve. The first adjustment is driven by a signal, the second by memory with a window of 90
    // seconds; what a form does not use stays absent.
    EXPECT_EQ(n.scoreAdjustments[0],
              (ScoreAdjustment{"user.idleDuration", std::nullopt, std::nullopt, std::nullopt, 7.0, 60.0, -18.0,
                               "linearAbove"}));
    EXPECT_EQ(n.scoreAdjustments[1], (ScoreAdjustment{std::nullopt, "m", std::vector<std::string>{"f"}, 90.0,
                                                      std::nullopt, std::nullopt, 5.0, std::nullopt}));
    EXPECT_EQ(n.memoryKey, "mk");
    // Distance and duration occur twice, once as the name of a signal and once as a fixed number,
    // and the two must not be mixed up.
    EXPECT_EQ(n.movement, (BehaviorMovement{"d", "ds", "du", 70.0, 3.2, "window_top", "easeInOut"}));
    EXPECT_EQ(n.waitSeconds, 2.0);
    // The curve of a term is optional: the first term has none, the second names "raw".
    EXPECT_EQ(n.utility, (BehaviorUtility{0.4, {{"s", 0.48, std::nullopt}, {"t", 1.0, "raw"}}}));
    EXPECT_EQ(n.status, "Root");
    ASSERT_EQ(n.children.size(), 1u);
    EXPECT_EQ(n.children[0].id, "child");
    EXPECT_EQ(n.children[0].type, BehaviorNodeType::Return);
}

// Tests the texts in both directions, reading a name and turning the value back into it. A new
// node type needs a row here.
TEST(BehaviorGraphReader, ReadsEveryNodeTypeText) {
    const std::pair<const char*, BehaviorNodeType> types[] = {
        {"play", BehaviorNodeType::Play},         {"selector", BehaviorNodeType::Selector},
        {"sequence", BehaviorNodeType::Sequence}, {"parallel", BehaviorNodeType::Parallel},
        {"wait", BehaviorNodeType::Wait},         {"recordMemory", BehaviorNodeType::RecordMemory},
        {"moveWindow", BehaviorNodeType::MoveWindow}, {"setState", BehaviorNodeType::SetState},
        {"return", BehaviorNodeType::Return},
    };
    for (const auto& [text, type] : types) {
        const auto graph =
            read_behavior_graph(graphWithNode(std::string(R"({"id": "n", "event": "e", "type": ")") + text + "\"}"));
        EXPECT_EQ(graph.nodes.at(0).type, type) << text;
        EXPECT_EQ(as_str(type), text);
    }
}

// The documents fail at different depths: the graph itself, a node, a child of a node and the
// smaller structs inside it. The message does not say where, so a missing "event" reads the same
// for a node and for its child.
TEST(BehaviorGraphReader, RejectsBrokenDocumentsWithTheReaderMessage) {
    // The required keys without the braces, so that a row can append the key it wants to break.
    const std::string required = R"("id": "n", "event": "e", "type": "play")";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"id": "g"})", "missing field `nodes`"},
        {R"({"nodes": []})", "missing field `id`"},
        {R"({"id": "g", "nodes": [], "id": "h"})", "duplicate field `id`"},
        {graphWithNode(R"({"id": "n", "type": "play"})"), "missing field `event`"},
        {graphWithNode("{" + required + R"(, "children": [{"id": "c", "type": "play"}]})"), "missing field `event`"},
        {graphWithNode("{" + required + R"(, "priority": 1, "priority": 2})"), "duplicate field `priority`"},
        {graphWithNode(R"({"id": "n", "event": "e", "type": "Play"})"),
         "unknown variant `Play`, expected one of `play`, `selector`, `sequence`, `parallel`, `wait`, "
         "`recordMemory`, `moveWindow`, `setState`, `return`"},
        {graphWithNode("{" + required + R"(, "selectionMode": "random"})"),
         "unknown variant `random`, expected one of `maxScore`, `weightedRandom`"},
        {graphWithNode("{" + required + R"(, "channel": "overlay"})"),
         "unknown variant `overlay`, expected one of `base`, `reaction`"},
        {graphWithNode("{" + required + R"(, "priority": 2.5})"), "invalid type: floating point `2.5`, expected u32"},
        {graphWithNode("{" + required + R"(, "priority": -1})"), "invalid value: integer `-1`, expected u32"},
        {graphWithNode("{" + required + R"(, "score": "high"})"), R"(invalid type: string "high", expected f64)"},
        {graphWithNode(R"({"id": null, "event": "e", "type": "play"})"), "invalid type: null, expected a string"},
        {graphWithNode(R"("node")"), R"(invalid type: string "node", expected struct BehaviorNode)"},
        {graphWithNode("{" + required + R"(, "utility": {"threshold": 1}})"), "missing field `terms`"},
        {graphWithNode("{" + required + R"(, "utility": {"threshold": 1, "terms": [{"signal": "s"}]}})"),
         "missing field `weight`"},
        {graphWithNode("{" + required + R"(, "scoreAdjustments": [{"signal": "s"}]})"), "missing field `amount`"},
        {graphWithNode("{" + required + R"(, "sideCandidates": {"signal": "s", "left": []}})"),
         "missing field `right`"},
        {graphWithNode("{" + required + R"(, "movement": []})"),
         "invalid type: sequence, expected struct BehaviorMovement"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { read_behavior_graph(c.text); }), c.message) << c.text;
    }
}

// ---------------------------------------------------------------- conditions

TEST(BehaviorConditionReader, ReadsEachFormInItsOrder) {
    // The forms are tried in the order signal, memory, capability, group. A form fits when its
    // required keys are there with the right types; otherwise the next is tried. A group needs no
    // key and skips unknown ones, so an object that fits nothing else becomes an empty group. A
    // misspelled operator such as "~=" is therefore not reported as an error: the condition
    // silently turns into a group without lists.
    const struct {
        const char* json;
        BehaviorCondition expected;
    } cases[] = {
        {R"({"signal": "pointer.distance", "op": "<=", "threshold": "pointerCloseDistance"})",
         {SignalCondition{"pointer.distance", BehaviorConditionOperator::LessOrEqual, std::nullopt,
                          "pointerCloseDistance"}}},
        {R"({"signal": "x", "op": ">=", "value": 1, "threshold": "t", "note": "skipped"})",
         {SignalCondition{"x", BehaviorConditionOperator::GreaterOrEqual, 1.0, "t"}}},
        {R"({"signal": "x", "op": {"!=": null}, "value": null, "threshold": null})",
         {SignalCondition{"x", BehaviorConditionOperator::NotEqual, std::nullopt, std::nullopt}}},
        {R"({"memory": "marker.continuation.look_reaction.elapsed", "op": ">=", "value": 45})",
         {MemoryCondition{"marker.continuation.look_reaction.elapsed", BehaviorConditionOperator::GreaterOrEqual,
                          45.0, std::nullopt}}},
        {R"({"memory": "m", "op": "exists", "signal": 7})",
         {MemoryCondition{"m", BehaviorConditionOperator::Exists, std::nullopt, std::nullopt}}},
        {R"({"capability": "pointer.swat"})", {CapabilityCondition{"pointer.swat"}}},
        // An earlier form wins when an object fits several.
        {R"({"signal": "s", "op": "<", "capability": "c"})",
         {SignalCondition{"s", BehaviorConditionOperator::Less, std::nullopt, std::nullopt}}},
        {R"({"any": [{"capability": "c"}], "all": null})",
         {BehaviorConditionGroup{std::nullopt, std::vector{BehaviorCondition{CapabilityCondition{"c"}}}}}},
        {R"([[{"capability": "c"}], []])",
         {BehaviorConditionGroup{std::vector{BehaviorCondition{CapabilityCondition{"c"}}},
                                 std::vector<BehaviorCondition>{}}}},
        {R"([null, [{"capability": "c"}]])",
         {BehaviorConditionGroup{std::nullopt, std::vector{BehaviorCondition{CapabilityCondition{"c"}}}}}},
        {R"([])", {emptyGroup()}},
        // Objects that fit none of the named forms are empty groups.
        {R"({"signal": "user.idleDuration", "value": 5})", {emptyGroup()}},
        {R"({"signal": "x", "op": "~="})", {emptyGroup()}},
        {R"({"signal": "x", "op": ">", "value": "5"})", {emptyGroup()}},
        {R"({"signal": "x", "op": ">", "threshold": 5})", {emptyGroup()}},
        {R"({"signal": "x", "signal": "y", "op": ">"})", {emptyGroup()}},
        {R"({"capability": "a", "capability": "b"})", {emptyGroup()}},
        {R"({"capability": 1})", {emptyGroup()}},
        {R"({"unknown": [1, 2]})", {emptyGroup()}},
    };
    // The rows with "signal" and "memory" show the fallback at work: in {"memory": "m", "op":
    // "exists", "signal": 7} the signal has the wrong type, so the first form fails and the memory
    // form takes the object. A list is a group written by position, first "all" and then "any",
    // and a missing second element leaves "any" absent.
    for (const auto& c : cases) {
        EXPECT_EQ(conditionOf(c.json), c.expected) << c.json;
    }
}

TEST(BehaviorConditionReader, ReadsEveryOperatorText) {
    const std::pair<const char*, BehaviorConditionOperator> operators[] = {
        {">", BehaviorConditionOperator::Greater},      {">=", BehaviorConditionOperator::GreaterOrEqual},
        {"<=", BehaviorConditionOperator::LessOrEqual}, {"<", BehaviorConditionOperator::Less},
        {"==", BehaviorConditionOperator::Equal},       {"!=", BehaviorConditionOperator::NotEqual},
        {"exists", BehaviorConditionOperator::Exists},
    };
    // An unread operator would not raise an error here, because the object would become an empty
    // group. The check on the form is what catches that.
    for (const auto& [text, op] : operators) {
        const auto condition = conditionOf(std::string(R"({"signal": "s", "op": ")") + text + "\"}");
        // Must be fatal, since std::get throws when the variant holds another form.
        ASSERT_TRUE(std::holds_alternative<SignalCondition>(condition.form)) << text;
        EXPECT_EQ(std::get<SignalCondition>(condition.form).op, op);
        EXPECT_EQ(as_str(op), text);
    }
}

// These elements do not even fit the group form: they are no object or list, their "all" or "any"
// is not a list, a list key is repeated, or the list form has more than two elements. A failure
// deep inside makes the elements around it fail too, so the message is the same at any depth.
TEST(BehaviorConditionReader, AnElementThatFitsNoFormFailsTheDocument) {
    for (const char* element : {
             R"("x")",
             "1",
             "true",
             "null",
             R"({"all": 5})",
             R"({"any": "x"})",
             R"({"all": ["x"]})",
             R"({"all": [], "all": []})",
             R"({"all": [{"any": [{"all": [3]}]}]})",
             R"([1])",
             R"([[], [], []])",
             R"([["x"]])",
         }) {
        EXPECT_EQ(errorOf([&] { conditionOf(element); }), untagged) << element;
    }
}

// The inner "x" is what does not fit, but the error is raised once the element of the conditions
// list has been read to its end and no form was found. The position therefore lies behind that
// element and not at the "x".
TEST(BehaviorConditionReader, TheUntaggedErrorStandsAfterTheOutermostElement) {
    const std::string text =
        graphWithNode(R"({"id": "n", "event": "e", "type": "play", "conditions": {"all": [{"all": ["x"]}]}})");
    try {
        read_behavior_graph(text);
        // Without this a read that succeeds would pass the test unnoticed, as the checks are all
        // in the handler.
        FAIL() << "read succeeded";
    } catch (const json::Error& error) {
        // Finds the inner list with the brace that closes the element and adds its six characters.
        // The text is a single line and columns count from 1, so this offset is also the column of
        // the closing brace.
        const std::size_t end = text.find(R"(["x"]})") + std::string(R"(["x"]})").size();
        EXPECT_EQ(error.line(), 1u);
        EXPECT_EQ(error.column(), end);
        EXPECT_EQ(std::string(error.what()), std::string(untagged) + " at line 1 column " + std::to_string(end));
    }
}

// Null means that there is no group, while an empty object or an empty list gives a group without
// lists. The difference is visible in the optional. The list form fills "all" first and then
// "any", and null in either place leaves that one absent.
TEST(BehaviorConditionGroupReader, ReadsTheGroupForms) {
    const BehaviorCondition c{CapabilityCondition{"c"}};
    const BehaviorCondition d{CapabilityCondition{"d"}};
    const struct {
        const char* json;
        std::optional<BehaviorConditionGroup> expected;
    } cases[] = {
        {"null", std::nullopt},
        {R"({})", emptyGroup()},
        {R"({"all": null, "any": null, "other": 1})", emptyGroup()},
        {R"({"all": [{"capability": "c"}], "any": [{"capability": "d"}]})", BehaviorConditionGroup{std::vector{c}, std::vector{d}}},
        {R"({"any": []})", BehaviorConditionGroup{std::nullopt, std::vector<BehaviorCondition>{}}},
        {R"([])", emptyGroup()},
        {R"([[{"capability": "c"}]])", BehaviorConditionGroup{std::vector{c}, std::nullopt}},
        {R"([[{"capability": "c"}], [{"capability": "d"}]])", BehaviorConditionGroup{std::vector{c}, std::vector{d}}},
        {R"([null, null])", emptyGroup()},
    };
    // The loop variable hides the condition of the same name above; inside the loop, c is a row of
    // the table.
    for (const auto& c : cases) {
        EXPECT_EQ(conditionsOf(c.json), c.expected) << c.json;
    }
    // A missing key is no group either.
    EXPECT_EQ(read_behavior_graph(graphWithNode(R"({"id": "n", "event": "e", "type": "play"})")).nodes[0].conditions,
              std::nullopt);
}

// The conditions key of a node is read as a group directly, with no other form to try, so errors
// name the exact type or field. One level deeper, inside the lists, the elements may have several
// forms and the general message takes over, as the last row shows.
TEST(BehaviorConditionGroupReader, RejectsOtherShapesWithTypeErrors) {
    const struct {
        const char* json;
        std::string message;
    } cases[] = {
        {R"("all")", R"(invalid type: string "all", expected struct BehaviorConditionGroup)"},
        {"5", "invalid type: integer `5`, expected struct BehaviorConditionGroup"},
        {"true", "invalid type: boolean `true`, expected struct BehaviorConditionGroup"},
        {R"({"all": 5})", "invalid type: integer `5`, expected a sequence"},
        {R"({"any": {}})", "invalid type: map, expected a sequence"},
        {R"({"all": [], "all": []})", "duplicate field `all`"},
        {R"([[], [], []])", "invalid length 3, expected struct BehaviorConditionGroup with at most 2 elements"},
        {R"([[], "x"])", R"(invalid type: string "x", expected a sequence)"},
        {R"({"all": ["x"]})", std::string(untagged)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { conditionsOf(c.json); }), c.message) << c.json;
    }
}

// ---------------------------------------------------------------- continuation manifest

TEST(ContinuationManifestReader, ReadsRulesInDocumentOrderWithTheirDefaults) {
    // The rules are optional, and a manifest without them has an empty list. A null is not
    // accepted in their place, as the failure test below shows.
    EXPECT_TRUE(read_continuation_manifest(R"({"version": 1})").rules.empty());

    // The first rule fills the selector and most of the playback, the second gives little more
    // than the required keys and uses null, and the third sets the fields the other two leave out.
    // Together they show the value and the default of the optional parts.
    const auto manifest = read_continuation_manifest(R"({
      "version": 1,
      "rules": [
        {"id": "continuation_look_reaction", "afterActions": ["idle_look_left", "idle_look_right"],
         "allowedStates": ["idle", "ambient"], "probability": 0.32,
         "conditions": {"all": [{"memory": "marker.continuation.look_reaction.elapsed", "op": ">=", "value": 45}]},
         "selector": {"type": "randomCandidate", "perActionCooldownSeconds": 90, "candidates": [
           {"action": "curious", "fallbackAction": "wave", "memoryFamily": "emotion", "status": "Curious after noticing"},
           {"action": "happy"}]},
         "play": {"playbackMode": "oneshot", "shouldReturnToIdle": true, "state": "reacting",
                  "returnPolicy": "previousStableState", "priority": 3},
         "effects": [{"type": "recordMemory", "memoryKey": "continuation.look_reaction"}, {"type": "wait"}]},
        {"id": "second", "afterMovement": null, "play": {}, "selector": {"type": {"randomCandidate": null},
         "candidates": []}, "sideCandidates": {"signal": "locomotion.directionX", "left": ["a"], "right": []}},
        {"id": "third", "afterMovement": true, "suppressedStates": ["hiding"], "probabilitySignal": "p",
         "play": {"actionCandidates": ["x"], "fallbackAction": "f", "interruptible": false, "memoryFamily": "m",
                  "status": "s", "resumeCheckpoint": "r", "resumeDeadlineSeconds": 4.5}}
      ]
    })");
    // Fatal, because the checks below index the three rules.
    ASSERT_EQ(manifest.rules.size(), 3u);
    const auto& look = manifest.rules[0];
    EXPECT_EQ(look.id, "continuation_look_reaction");
    EXPECT_EQ(look.afterActions, (std::vector<std::string>{"idle_look_left", "idle_look_right"}));
    EXPECT_FALSE(look.afterMovement);
    EXPECT_EQ(look.allowedStates, (std::vector<std::string>{"idle", "ambient"}));
    // The suppressed states are a plain list that is empty when the key is absent. The allowed
    // states are optional, so that "no restriction" can be told from "no state allowed".
    EXPECT_TRUE(look.suppressedStates.empty());
    EXPECT_EQ(look.probability, 0.32);
    EXPECT_EQ(look.probabilitySignal, std::nullopt);
    EXPECT_EQ(look.conditions->all->at(0),
              (BehaviorCondition{MemoryCondition{"marker.continuation.look_reaction.elapsed",
                                                 BehaviorConditionOperator::GreaterOrEqual, 45.0, std::nullopt}}));
    ASSERT_TRUE(look.selector);
    EXPECT_EQ(look.selector->type, ContinuationSelectorType::RandomCandidate);
    EXPECT_EQ(look.selector->perActionCooldownSeconds, 90.0);
    // The second candidate gives just its action. Its fallback, family and status stay absent and
    // are not taken from the first.
    EXPECT_EQ(look.selector->candidates,
              (std::vector<ContinuationSelectorCandidate>{
                  {"curious", "wave", "emotion", "Curious after noticing"},
                  {"happy", std::nullopt, std::nullopt, std::nullopt}}));
    // Starts from an empty playback and sets the five keys the document has, so the comparison
    // also shows that the rest stayed absent.
    ContinuationPlayback play;
    play.playbackMode = "oneshot";
    play.shouldReturnToIdle = true;
    play.state = "reacting";
    play.returnPolicy = "previousStableState";
    play.priority = 3u;
    EXPECT_EQ(look.play, play);
    // The type of an effect is kept as text and the memory key is optional. An effect without a
    // key is accepted by the reader.
    EXPECT_EQ(look.effects, (std::vector<ContinuationEffect>{{"recordMemory", "continuation.look_reaction"},
                                                             {"wait", std::nullopt}}));
    EXPECT_EQ(look.sideCandidates, std::nullopt);

    const auto& second = manifest.rules[1];
    EXPECT_FALSE(second.afterMovement);
    EXPECT_EQ(second.afterActions, std::nullopt);
    EXPECT_EQ(second.allowedStates, std::nullopt);
    EXPECT_EQ(second.play, ContinuationPlayback{});
    // With no cooldown in the document it reads as 0, a plain number and not an absent value.
    EXPECT_EQ(second.selector->perActionCooldownSeconds, 0.0);
    EXPECT_TRUE(second.selector->candidates.empty());
    EXPECT_EQ(second.sideCandidates, (BehaviorSideCandidates{"locomotion.directionX", {"a"}, {}}));
    EXPECT_TRUE(second.effects.empty());

    const auto& third = manifest.rules[2];
    EXPECT_TRUE(third.afterMovement);
    EXPECT_EQ(third.suppressedStates, std::vector<std::string>{"hiding"});
    EXPECT_EQ(third.probabilitySignal, "p");
    EXPECT_EQ(third.play.actionCandidates, std::vector<std::string>{"x"});
    EXPECT_EQ(third.play.fallbackAction, "f");
    EXPECT_EQ(third.play.interruptible, false);
    EXPECT_EQ(third.play.memoryFamily, "m");
    EXPECT_EQ(third.play.status, "s");
    EXPECT_EQ(third.play.resumeCheckpoint, "r");
    EXPECT_EQ(third.play.resumeDeadlineSeconds, 4.5);
}

TEST(ContinuationManifestReader, RejectsBrokenDocumentsWithTheReaderMessage) {
    // Contains the required "play", so the selector is the one thing wrong in the rows that use
    // this text.
    const std::string selector = R"("play": {}, "selector": )";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"rules": null})", "invalid type: null, expected a sequence"},
        {R"({"rules": [], "rules": []})", "duplicate field `rules`"},
        {R"({"rules": [{"play": {}}]})", "missing field `id`"},
        {R"({"rules": [{"id": "r"}]})", "missing field `play`"},
        {R"({"rules": [{"id": "r", "play": null}]})", "invalid type: null, expected struct ContinuationPlayback"},
        {R"({"rules": [{"id": "r", )" + selector + R"({"type": "weightedRandom", "candidates": []}}]})",
         "unknown variant `weightedRandom`, expected `randomCandidate`"},
        {R"({"rules": [{"id": "r", )" + selector + R"({"candidates": []}}]})", "missing field `type`"},
        {R"({"rules": [{"id": "r", )" + selector + R"({"type": "randomCandidate"}}]})", "missing field `candidates`"},
        {R"({"rules": [{"id": "r", )" + selector + R"({"type": "randomCandidate", "candidates": [{}]}}]})",
         "missing field `action`"},
        {R"({"rules": [{"id": "r", "play": {}, "effects": [{"memoryKey": "k"}]}]})", "missing field `type`"},
        {R"({"rules": [{"id": "r", "play": {"priority": 4294967296}}]})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"rules": [{"id": "r", "play": {}, "afterMovement": "yes"}]})",
         R"(invalid type: string "yes", expected a boolean)"},
        {R"({"rules": [{"id": "r", "play": {}, "conditions": {"any": [1]}}]})", std::string(untagged)},
        {R"({"rules": [{"id": "r", "play": {}, "id": "s"}]})", "duplicate field `id`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { read_continuation_manifest(c.text); }), c.message) << c.text;
    }
}

// ---------------------------------------------------------------- registry

RegistryTexts smallTexts() {
    // The smallest set of documents that can be read, with a different id in each graph so that
    // their order can be checked. A test changes single texts to see what the read makes of them.
    RegistryTexts texts;
    texts.directorManifest = R"({"thresholds": {"webPreview": {"edgeOffsetX": 205}, "macos": {"edgeInset": 42}},
                                 "capabilities": {"c": {"requiredActions": ["a"]}}})";
    texts.ambient = R"({"id": "ambient", "nodes": []})";
    texts.click = R"({"id": "click", "nodes": []})";
    texts.drag = R"({"id": "drag", "nodes": []})";
    texts.drop = R"({"id": "drop", "nodes": []})";
    texts.focus = R"({"id": "focus", "nodes": []})";
    texts.locomotion = R"({"id": "locomotion", "nodes": []})";
    texts.pointer = R"({"id": "pointer", "nodes": []})";
    texts.continuationManifest = R"({"rules": [{"id": "r", "play": {}}]})";
    return texts;
}

// The graphs come out in a fixed order that does not depend on the order in which the texts are
// filled in. Of the threshold sets, the registry keeps the one named "macos" and drops the rest.
TEST(RuntimeRegistryRead, KeepsTheMacosSetAndTheGraphsInRegistryOrder) {
    const auto registry = RuntimeRegistry::read(smallTexts());
    std::vector<std::string> ids;
    for (const auto& graph : registry.graphs) ids.push_back(graph.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"ambient", "click", "drag", "drop", "focus", "locomotion", "pointer"}));
    EXPECT_EQ(registry.thresholds, (ThresholdSet{{"edgeInset", 42.0}}));
    EXPECT_EQ(registry.capabilities.at("c").requiredActions, std::vector<std::string>{"a"});
    EXPECT_EQ(registry.continuations.rules.at(0).id, "r");
    EXPECT_EQ(registry.toyWandActions, ToyWandActions::defaults());
    EXPECT_EQ(registry.sleepinessDrive, SleepinessDrivePolicy::defaults());

    auto texts = smallTexts();
    // The name is compared with exact case, so "MacOS" does not match. The result is an empty set
    // and not an error.
    texts.directorManifest = R"({"thresholds": {"webPreview": {"a": 1}, "MacOS": {"a": 2}}})";
    EXPECT_TRUE(RuntimeRegistry::read(texts).thresholds.empty());
}

// Three documents are broken in different ways, so the message tells which was read first. The
// click graph comes before the pointer graph and the continuation manifest.
TEST(RuntimeRegistryRead, TheFirstDocumentThatFailsEndsTheRead) {
    auto texts = smallTexts();
    texts.click = R"({"id": "click"})";
    texts.pointer = R"({"id": "pointer", "nodes": [], "id": "again"})";
    texts.continuationManifest = "[]";
    EXPECT_EQ(errorOf([&] { RuntimeRegistry::read(texts); }), "missing field `nodes`");

    // The director manifest is read before the graphs: once it is broken too, its error replaces
    // the one from the click graph.
    texts.directorManifest = "{}";
    EXPECT_EQ(errorOf([&] { RuntimeRegistry::read(texts); }), "missing field `thresholds`");
}

// The test holds whether or not the compiled-in documents can be read. It first finds out which of
// the two is the case and then asks the shared registry for the same outcome, down to the full
// error text with its position.
TEST(RuntimeRegistryShared, EqualsAFreshReadOrFailsTheSameWayEveryTime) {
    std::optional<RuntimeRegistry> fresh;
    std::string freshError;
    try {
        fresh = RuntimeRegistry::embedded();
    } catch (const json::Error& error) {
        freshError = error.what();
    }
    // Asks twice, because the first call may do the reading while the second has to live with what
    // it left behind. A failed first call must not make the next one succeed or fail differently.
    for (int call = 0; call < 2; ++call) {
        if (fresh) {
            const RuntimeRegistry& shared = RuntimeRegistry::shared();
            EXPECT_EQ(shared, *fresh);
            // Equal addresses show that callers get one object and not a copy per call.
            EXPECT_EQ(&shared, &RuntimeRegistry::shared());
        } else {
            try {
                RuntimeRegistry::shared();
                // A non-fatal failure, so the second round still runs.
                ADD_FAILURE() << "shared() read what embedded() rejected";
            } catch (const json::Error& error) {
                EXPECT_EQ(std::string(error.what()), freshError);
            }
        }
    }
}

// ---------------------------------------------------------------- capabilities

RuntimeRegistry withShippedCapabilityRules() {
    RuntimeRegistry registry;
    using Names = std::vector<std::string>;
    // The four lists of a rule stand in the order required actions, any of these actions, required
    // capabilities, any of these capabilities. Several rules build on others: the desktop moves
    // need one of the two walks, and pointer.toy_wand needs both pounces as well as pointer.swat.
    registry.capabilities = {
        {"desktop.edge.peek", {std::nullopt, Names{"edge_peek_left", "edge_peek_right"}, std::nullopt, std::nullopt}},
        {"locomotion.walk.left", {Names{"walk_left"}, std::nullopt, std::nullopt, std::nullopt}},
        {"locomotion.walk.right", {Names{"walk_right"}, std::nullopt, std::nullopt, std::nullopt}},
        {"locomotion.walk", {std::nullopt, Names{"walk_left", "walk_right"}, std::nullopt, std::nullopt}},
        {"desktop.window.move",
         {std::nullopt, std::nullopt, std::nullopt, Names{"locomotion.walk.left", "locomotion.walk.right"}}},
        {"desktop.window.top_walk",
         {std::nullopt, std::nullopt, std::nullopt, Names{"locomotion.walk.left", "locomotion.walk.right"}}},
        {"desktop.system_bar.walk",
         {std::nullopt, std::nullopt, std::nullopt, Names{"locomotion.walk.left", "locomotion.walk.right"}}},
        {"pointer.swat", {std::nullopt, Names{"toy_swat_left", "toy_swat_right"}, std::nullopt, std::nullopt}},
        {"pointer.toy_wand",
         {Names{"toy_pounce_left", "toy_pounce_right"}, std::nullopt, std::nullopt, Names{"pointer.swat"}}},
    };
    return registry;
}

// With walk_left alone, the rules are visited by name, so the desktop ones come first and find no
// walk granted yet. The first pass then grants the walks, and the second can grant the desktop
// names that depend on them. The passes must go on until nothing new is found.
TEST(ResolveCapabilities, GrantsByRulesPassAfterPass) {
    const auto registry = withShippedCapabilityRules();
    const struct {
        NameSet reported;
        NameSet available;
        NameSet granted;
    } cases[] = {
        {{}, {}, {}},
        // Names sorting before "locomotion.walk.left" need the second pass.
        {{},
         {"walk_left"},
         {"desktop.system_bar.walk", "desktop.window.move", "desktop.window.top_walk", "locomotion.walk",
          "locomotion.walk.left"}},
        {{}, {"toy_swat_left", "toy_pounce_left", "toy_pounce_right"}, {"pointer.swat", "pointer.toy_wand"}},
        // A claim for a ruled name counts for nothing; an unruled one is granted as reported.
        {{"pointer.toy_wand", "pointer.swat", "custom.trick"}, {"toy_pounce_left"}, {"custom.trick"}},
        {{}, {"toy_pounce_left", "toy_pounce_right"}, {}},
        {{}, {"edge_peek_right"}, {"desktop.edge.peek"}},
    };
    // In the row with both pounces but no swat the result is empty, since pointer.toy_wand has its
    // actions but lacks the capability it depends on. In the row with claims, pointer.swat and
    // pointer.toy_wand have rules that are not met, so reporting them does not help; custom.trick
    // has no rule and is taken as reported.
    for (const auto& c : cases) {
        EXPECT_EQ(registry.resolve_capabilities(c.reported, c.available), c.granted);
        // The per-call form over views grants the same names.
        EXPECT_EQ(registry.granted_capabilities(NameViews::of(c.reported), NameViews::of(c.available)),
                  NameViews::of(c.granted));
    }
}

// Inserting one by one and collecting at once must give equal sets, so the order of insertion
// leaves no trace. The loop takes the names by reference, which keeps the viewed characters in the
// vector and not in a copy that ends with each round.
TEST(NameViews, KeepsEachNameOnceInOrderWhateverTheInsertionOrder) {
    const std::vector<std::string> names{"walk", "idle", "walk", "hop", "idle"};
    NameViews inserted;
    for (const auto& name : names) inserted.insert(name);
    const NameViews collected = NameViews::of(names);

    EXPECT_EQ(std::vector<std::string_view>(inserted.begin(), inserted.end()),
              (std::vector<std::string_view>{"hop", "idle", "walk"}));
    EXPECT_EQ(inserted, collected);
    EXPECT_TRUE(collected.contains("hop"));
    // A mere prefix of a stored name is not a match.
    EXPECT_FALSE(collected.contains("ho"));
    EXPECT_FALSE(NameViews{}.contains(""));
}

// A capability reported as false counts as not reported. The pounces are listed as unavailable and
// do not help, so the claim for pointer.toy_wand falls, while one available swat is enough for
// pointer.swat.
TEST(ResolveCapabilities, ReadsARequestReportByItsTrueNamesAndAvailableActions) {
    RuntimeCapabilityReport report;
    report.availableActions = {"toy_swat_right"};
    report.unavailableActions = {"toy_pounce_left", "toy_pounce_right"};
    report.capabilities = {{"custom.on", true}, {"custom.off", false}, {"pointer.toy_wand", true}};
    EXPECT_EQ(withShippedCapabilityRules().resolve_capabilities(report), (NameSet{"custom.on", "pointer.swat"}));
}

// A list that asks for all of its names is met when it is empty, and a list that asks for one of
// them is not. An absent list asks for nothing, so a rule without lists is granted without any
// action. The names are chosen so that needs.all sorts before z.later, on which it depends.
TEST(ResolveCapabilities, EmptyAndAbsentListsFollowTheirOwnRules) {
    RuntimeRegistry registry;
    using Names = std::vector<std::string>;
    registry.capabilities = {
        {"no.lists", {}},
        {"empty.all", {Names{}, std::nullopt, Names{}, std::nullopt}},
        {"empty.actions.any", {std::nullopt, Names{}, std::nullopt, std::nullopt}},
        {"empty.capabilities.any", {std::nullopt, std::nullopt, std::nullopt, Names{}}},
        {"needs.all", {std::nullopt, std::nullopt, Names{"no.lists", "z.later"}, std::nullopt}},
        {"z.later", {Names{"act"}, std::nullopt, std::nullopt, std::nullopt}},
    };
    // The action "act" grants z.later, and the following pass grants needs.all. The claim for
    // empty.actions.any is ignored because that name has a rule, and its empty list cannot be met.
    EXPECT_EQ(registry.resolve_capabilities({"empty.actions.any"}, {"act"}),
              (NameSet{"empty.all", "needs.all", "no.lists", "z.later"}));
    // Without the action z.later fails and takes needs.all with it. What remains are the two rules
    // that ask for nothing.
    EXPECT_EQ(registry.resolve_capabilities({}, {}), (NameSet{"empty.all", "no.lists"}));
}

// ---------------------------------------------------------------- thresholds

const ThresholdSet shippedMacos = {
    {"edgeInset", 42},
    {"pointerCloseDistance", 72},
    {"pointerNearDistance", 180},
    {"pointerCloseDecisionCooldownSeconds", 3},
    {"pointerSwatMinimumDwellSeconds", 0.55},
    {"pointerSwatMaximumSpeed", 1150},
    {"pointerSwatCooldownSeconds", 16},
    {"idleLongSeconds", 480},
    {"idleVeryLongSeconds", 1080},
    {"focusCompanionCooldownSeconds", 180},
    {"ambientIgnoredCooldownSeconds", 480},
    {"ambientEdgeCooldownSeconds", 120},
    {"ambientMicroIdleMinimumIdleSeconds", 7},
    {"ambientMicroIdleCooldownSeconds", 12},
    {"ambientMicroIdleProbability", 0.52},
    {"ambientMicroLookCooldownSeconds", 16},
    {"ambientMicroGroomCooldownSeconds", 38},
    {"ambientMicroStudyCooldownSeconds", 45},
    {"ambientMicroCuriousCooldownSeconds", 30},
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
    {"locomotionStrollCooldownSeconds", 180},
    {"locomotionStrollFirstIdleSeconds", 30},
    {"locomotionStrollEarlyIdleSeconds", 55},
    {"locomotionStrollMidIdleSeconds", 70},
    {"locomotionStrollFrequentIdleSeconds", 90},
    {"locomotionStrollMinDistance", 70},
    {"locomotionStrollMaxDistance", 150},
    {"locomotionStrollDurationSeconds", 3.2},
    {"locomotionStrollBaseProbability", 0.09},
    {"locomotionStrollMaxProbability", 0.42},
    {"locomotionStrollFullDesireSeconds", 480},
    {"pointerToyPounceCooldownSeconds", 7},
};

// Skips the reader, so the set can hold values and gaps that no document here has. The other parts
// of the registry stay at their defaults.
RuntimeRegistry withThresholds(ThresholdSet set) {
    RuntimeRegistry registry;
    registry.thresholds = std::move(set);
    return registry;
}

// The caller passes a set as working space and gets a reference back. At the balanced level it
// refers to the registry's own set and the working space stays untouched, so nothing is copied. At
// other levels it refers to the working space, and the next call with the same one overwrites it.
TEST(ThresholdsAt, BalancedIsTheRegistrysOwnSetAndOtherLevelsTheScaledCopy) {
    const auto registry = withThresholds(shippedMacos);
    ThresholdSet scaled;
    EXPECT_EQ(&registry.thresholds_at(ActivityLevel::Balanced, scaled), &registry.thresholds);
    EXPECT_TRUE(scaled.empty());
    // The working space is used again for the second level without being cleared, so the call must
    // replace what the first one left there.
    for (const auto level : {ActivityLevel::Quiet, ActivityLevel::Lively}) {
        const ThresholdSet& set = registry.thresholds_at(level, scaled);
        EXPECT_EQ(&set, &scaled);
        EXPECT_EQ(set, registry.thresholds_for_activity(level));
        EXPECT_NE(set, shippedMacos);
    }
}

TEST(ThresholdsForActivity, ScalesTheShippedSetAsTheTableSays) {
    const auto registry = withThresholds(shippedMacos);
    EXPECT_EQ(registry.thresholds_for_activity(ActivityLevel::Balanced), shippedMacos);

    // A few rows traced: idleLongSeconds 480 becomes 480 * 1.25 = 600 for quiet and 480 * 0.8 =
    // 384 for lively. Waiting times grow for a quiet pet and shrink for a lively one, while
    // probabilities move the other way: 0.52 becomes 0.338 and 0.65.
    const struct {
        const char* name;
        double quiet;
        double lively;
    } table[] = {
        {"pointerCloseDecisionCooldownSeconds", 3.9, 2.4},
        {"pointerSwatMinimumDwellSeconds", 0.8, 0.45},
        {"pointerSwatCooldownSeconds", 21.6, 12},
        {"pointerToyPounceCooldownSeconds", 9.45, 5.25},
        {"idleLongSeconds", 600, 384},
        {"idleVeryLongSeconds", 1296, 918},
        {"ambientMicroIdleMinimumIdleSeconds", 9.45, 5.25},
        {"ambientMicroIdleCooldownSeconds", 16.2, 9},
        {"ambientMicroIdleProbability", 0.338, 0.65},
        {"ambientMicroLookCooldownSeconds", 21.6, 12},
        {"ambientMicroGroomCooldownSeconds", 51.3, 30.4},
        {"ambientMicroStudyCooldownSeconds", 60.75, 36},
        {"ambientMicroCuriousCooldownSeconds", 40.5, 24},
        {"ambientMicroStretchCooldownSeconds", 243, 144},
        {"focusCompanionCooldownSeconds", 270, 135},
        {"locomotionStrollCooldownSeconds", 270, 135},
        {"locomotionStrollFirstIdleSeconds", 45, 22.5},
        {"locomotionStrollEarlyIdleSeconds", 82.5, 41.25},
        {"locomotionStrollMidIdleSeconds", 105, 52.5},
        {"locomotionStrollFrequentIdleSeconds", 135, 67.5},
        {"locomotionStrollBaseProbability", 0.0585, 0.1215},
        {"locomotionStrollMaxProbability", 0.273, 0.567},
        {"locomotionStrollFullDesireSeconds", 648, 384},
    };
    const auto quiet = registry.thresholds_for_activity(ActivityLevel::Quiet);
    const auto lively = registry.thresholds_for_activity(ActivityLevel::Lively);
    // Scaling changes values but neither drops nor adds names.
    EXPECT_EQ(quiet.size(), shippedMacos.size());
    EXPECT_EQ(lively.size(), shippedMacos.size());
    for (const auto& row : table) {
        // The products are rounded in binary, so they are compared with the small tolerance of
        // this macro and not bit by bit.
        EXPECT_DOUBLE_EQ(quiet.at(row.name), row.quiet) << row.name;
        EXPECT_DOUBLE_EQ(lively.at(row.name), row.lively) << row.name;
    }
    // The exact product is kept, not the rounded table value.
    EXPECT_EQ(quiet.at("pointerCloseDecisionCooldownSeconds"), 3.0 * 1.3);
    // Tunables the rules do not name, and the sleepiness ones, pass through.
    for (const char* name : {"edgeInset", "pointerSwatMaximumSpeed", "locomotionStrollDurationSeconds",
                             "driveSleepinessSleepThreshold", "driveSleepinessInterruptedWakeCooldownMaxSeconds"}) {
        EXPECT_EQ(quiet.at(name), shippedMacos.at(name)) << name;
        EXPECT_EQ(lively.at(name), shippedMacos.at(name)) << name;
    }
}

// The values are chosen to fall outside their limits after scaling. Some limits are fixed numbers,
// others are the already scaled value of another tunable, so the order in which limits are applied
// matters. Both levels start from the same set, which makes the effect of the factor visible next
// to that of the limit.
TEST(ThresholdsForActivity, AppliesEveryBoundAfterScaling) {
    const ThresholdSet set = {
        {"pointerSwatCooldownSeconds", 2},
        {"pointerToyPounceCooldownSeconds", 1},
        {"pointerCloseDecisionCooldownSeconds", 1},
        {"idleLongSeconds", 10},
        {"idleVeryLongSeconds", 50},
        {"focusCompanionCooldownSeconds", 10},
        {"ambientMicroIdleMinimumIdleSeconds", 1},
        {"ambientMicroIdleCooldownSeconds", 100},
        {"ambientMicroIdleProbability", 0.9},
        {"ambientMicroLookCooldownSeconds", 2},
        {"ambientMicroGroomCooldownSeconds", 10},
        {"ambientMicroStretchCooldownSeconds", 1000},
        {"driveSleepinessAwakeGainPerMinute", -1},
        {"driveSleepinessSleepDecayPerMinute", 3},
        {"driveSleepinessSleepThreshold", 150},
        {"driveSleepinessYawnThreshold", -5},
        {"driveSleepYawnCooldownSeconds", 5},
        {"driveSleepinessNaturalWakeCooldownMinSeconds", 100},
        {"driveSleepinessNaturalWakeCooldownMaxSeconds", 200},
        {"driveSleepinessInterruptedWakeCooldownMaxSeconds", 100},
        {"locomotionStrollCooldownSeconds", 10},
        {"locomotionStrollFirstIdleSeconds", 4},
        {"locomotionStrollEarlyIdleSeconds", 5},
        {"locomotionStrollMidIdleSeconds", 100},
        {"locomotionStrollFrequentIdleSeconds", 20},
        {"locomotionStrollFullDesireSeconds", 10},
        {"locomotionStrollBaseProbability", 0.9},
        {"locomotionStrollMaxProbability", 0.5},
        {"unnamed", -7},
    };
    const auto registry = withThresholds(set);
    // At the balanced level neither factors nor limits apply: even the sleep threshold of 150 and
    // the gain of -1 stay as they are.
    EXPECT_EQ(registry.thresholds_for_activity(ActivityLevel::Balanced), set);

    // Traced for quiet: the swat cooldown is 2 * 1.35 = 2.7 and is raised to 6. The groom cooldown
    // is 13.5 and is raised to the micro idle cooldown, 135. The frequent stroll idle time is 30
    // and is raised to the middle one, 150, and the full desire time must then lie one above that,
    // at 151. The maximum stroll probability, 0.325, is raised to the base one, 0.585.
    const ThresholdSet expectedQuiet = {
        {"pointerSwatCooldownSeconds", 6},
        {"pointerToyPounceCooldownSeconds", 4},
        {"pointerCloseDecisionCooldownSeconds", 1.5},
        {"idleLongSeconds", 60},
        {"idleVeryLongSeconds", 120},
        {"focusCompanionCooldownSeconds", 30},
        {"ambientMicroIdleMinimumIdleSeconds", 5},
        {"ambientMicroIdleCooldownSeconds", 100 * 1.35},
        {"ambientMicroIdleProbability", 0.9 * 0.65},
        {"ambientMicroLookCooldownSeconds", 8},
        {"ambientMicroGroomCooldownSeconds", 100 * 1.35},
        {"ambientMicroStretchCooldownSeconds", 1000 * 1.35},
        {"driveSleepinessAwakeGainPerMinute", 0},
        {"driveSleepinessSleepDecayPerMinute", 3},
        {"driveSleepinessSleepThreshold", 100},
        {"driveSleepinessYawnThreshold", 0},
        {"driveSleepYawnCooldownSeconds", 20},
        {"driveSleepinessNaturalWakeCooldownMinSeconds", 300},
        {"driveSleepinessNaturalWakeCooldownMaxSeconds", 300},
        {"driveSleepinessInterruptedWakeCooldownMaxSeconds", 180},
        {"locomotionStrollCooldownSeconds", 45},
        {"locomotionStrollFirstIdleSeconds", 12},
        {"locomotionStrollEarlyIdleSeconds", 12},
        {"locomotionStrollMidIdleSeconds", 150},
        {"locomotionStrollFrequentIdleSeconds", 150},
        {"locomotionStrollFullDesireSeconds", 151},
        {"locomotionStrollBaseProbability", 0.9 * 0.65},
        {"locomotionStrollMaxProbability", 0.9 * 0.65},
        {"unnamed", -7},
    };
    EXPECT_EQ(registry.thresholds_for_activity(ActivityLevel::Quiet), expectedQuiet);

    // Traced for lively: the micro idle probability is 0.9 * 1.25 = 1.125 and is cut to 1. The
    // base stroll probability is cut to 1 as well and lifts the maximum with it. The middle stroll
    // idle time is 100 * 0.75 = 75, which raises the frequent one from 15 to 75 and the full
    // desire time to 76. The sleepiness values equal those for quiet, since no factor applies to
    // them.
    const ThresholdSet expectedLively = {
        {"pointerSwatCooldownSeconds", 6},
        {"pointerToyPounceCooldownSeconds", 4},
        {"pointerCloseDecisionCooldownSeconds", 1.5},
        {"idleLongSeconds", 60},
        {"idleVeryLongSeconds", 120},
        {"focusCompanionCooldownSeconds", 30},
        {"ambientMicroIdleMinimumIdleSeconds", 5},
        {"ambientMicroIdleCooldownSeconds", 75},
        {"ambientMicroIdleProbability", 1},
        {"ambientMicroLookCooldownSeconds", 8},
        {"ambientMicroGroomCooldownSeconds", 75},
        {"ambientMicroStretchCooldownSeconds", 800},
        {"driveSleepinessAwakeGainPerMinute", 0},
        {"driveSleepinessSleepDecayPerMinute", 3},
        {"driveSleepinessSleepThreshold", 100},
        {"driveSleepinessYawnThreshold", 0},
        {"driveSleepYawnCooldownSeconds", 20},
        {"driveSleepinessNaturalWakeCooldownMinSeconds", 300},
        {"driveSleepinessNaturalWakeCooldownMaxSeconds", 300},
        {"driveSleepinessInterruptedWakeCooldownMaxSeconds", 180},
        {"locomotionStrollCooldownSeconds", 45},
        {"locomotionStrollFirstIdleSeconds", 12},
        {"locomotionStrollEarlyIdleSeconds", 12},
        {"locomotionStrollMidIdleSeconds", 75},
        {"locomotionStrollFrequentIdleSeconds", 75},
        {"locomotionStrollFullDesireSeconds", 76},
        {"locomotionStrollBaseProbability", 1},
        {"locomotionStrollMaxProbability", 1},
        {"unnamed", -7},
    };
    EXPECT_EQ(registry.thresholds_for_activity(ActivityLevel::Lively), expectedLively);
}

TEST(ThresholdsForActivity, BoundsThatNameAnAbsentTunableAreSkipped) {
    // Each of these tunables is normally kept in step with another one that is left out here. A
    // missing partner must be skipped; it must not be read as 0 or added to the set.
    const ThresholdSet set = {
        {"idleVeryLongSeconds", 50},
        {"ambientMicroGroomCooldownSeconds", 1},
        {"driveSleepinessNaturalWakeCooldownMaxSeconds", 10},
        {"locomotionStrollMidIdleSeconds", 1},
        {"locomotionStrollFullDesireSeconds", 1},
        {"locomotionStrollMaxProbability", 0.01},
    };
    // The full desire time ends at 1.35 and the very long idle time at 60, below the 151 and 120
    // of the test above, because those limits came from their partners. The natural wake maximum
    // still rises from 10 to 300, so that limit does not need its partner.
    const ThresholdSet expected = {
        {"idleVeryLongSeconds", 50 * 1.2},
        {"ambientMicroGroomCooldownSeconds", 1.35},
        {"driveSleepinessNaturalWakeCooldownMaxSeconds", 300},
        {"locomotionStrollMidIdleSeconds", 1.5},
        {"locomotionStrollFullDesireSeconds", 1.35},
        {"locomotionStrollMaxProbability", 0.01 * 0.65},
    };
    EXPECT_EQ(withThresholds(set).thresholds_for_activity(ActivityLevel::Quiet), expected);
    // An empty set stays empty: the limits do not create tunables.
    EXPECT_TRUE(withThresholds({}).thresholds_for_activity(ActivityLevel::Lively).empty());
}

// The two keys are tried in order and the first that holds text decides, even when the text is no
// known level. A number or null under the first key lets the second speak, while "balanced" there
// ends the search and "quiet" under the second is not looked at. "Quiet" with a capital is unknown
// and gives the unscaled 480.
TEST(ThresholdsForInput, TheFirstStringSignalNamesTheLevel) {
    const auto registry = withThresholds({{"idleLongSeconds", 480}});
    const struct {
        Value::Object signals;
        double idleLong;
    } cases[] = {
        {{}, 480},
        {{{"behavior.activityLevel", Value("quiet")}}, 480 * 1.25},
        {{{"behavior.activityLevel", Value("lively")}}, 480 * 0.8},
        {{{"activityLevel", Value("lively")}}, 480 * 0.8},
        {{{"behavior.activityLevel", Value::integer(2)}, {"activityLevel", Value("quiet")}}, 480 * 1.25},
        {{{"behavior.activityLevel", Value()}, {"activityLevel", Value("lively")}}, 480 * 0.8},
        {{{"behavior.activityLevel", Value("balanced")}, {"activityLevel", Value("quiet")}}, 480},
        {{{"behavior.activityLevel", Value("Quiet")}}, 480},
        {{{"behavior.activityLevel", Value::Array{Value("quiet")}}}, 480},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(registry.thresholds_for_input(c.signals).at("idleLongSeconds"), c.idleLong)
            << json::write(Value(c.signals));
    }
    // The step that finds the level can be called by itself, without a registry.
    EXPECT_EQ(activity_level_from_signals({{"activityLevel", Value("quiet")}}), ActivityLevel::Quiet);

    RuntimeInput input;
    input.signals = {{"behavior.activityLevel", Value("lively")}};
    // The form that takes a whole input must read the level from the input's signals and give the
    // same 384 as the form above.
    EXPECT_EQ(registry.thresholds_for_input(input).at("idleLongSeconds"), 480 * 0.8);
}

}  // namespace
}  // namespace plovtern_runtime
