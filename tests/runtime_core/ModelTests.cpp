/*
 * Checks how a JSON request text becomes a RuntimeInput and how a RuntimeDecision becomes JSON
 * text again, mostly by comparing whole strings. The reading tests assemble requests from small
 * member texts, pass them through read_runtime_input and compare either the fields read or the
 * exact error message, line and column included. The writing tests fill in decisions, play
 * requests and effects and compare the complete output, so key order, number form and omitted
 * members all count. A last table maps manifest texts to playback modes. The tests share constant
 * texts and helper functions but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime_core/model.hpp"

using namespace plovtern_runtime;

namespace {

// The expected columns in the tables are counted from texts like this one, so its spelling and
// spacing matter. The key with its quotes fills columns 1 to 7, the colon is 8, and a
// six-character value such as "Idle" in quotes ends at column 15, the column its failure reports.
const std::string state = R"("state": "idle")";
// Holds just the two members an event must have. The failure table drops one or the other to get
// the matching missing-field error.
const std::string event = R"("event": {"type": "drop", "occurredAt": "t"})";
// All four members are required even when empty. Leaving out any of the three collections is an
// error, not an empty default.
const std::string report =
    R"("capabilityReport": {"rendererKind": "frame2d", "availableActions": [], "unavailableActions": [], "capabilities": {}})";

// One member a line, so that member i sits on line i + 2 and the closing brace on its own last line.
std::string request(const std::vector<std::string>& members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? ",\n" : "\n") + members[i];
    return text + "\n}";
}

// Turns the outcome of a read into one comparable string: the message of the json::Error, or the
// word "read" when nothing was thrown. Tables can thus list successes and failures side by side.
// The RuntimeInput itself is dropped, so tests of field values call read_runtime_input directly.
std::string readError(std::string_view text) {
    // Only json::Error is caught. An exception of another type leaves this function and makes
    // GoogleTest fail the running test instead of being compared as a message.
    try {
        read_runtime_input(text);
    } catch (const json::Error& error) {
        return error.what();
    }
    return "read";
}

// Serves as the baseline for tests that expect some variation of the request to read as if it were
// not there. Those tests compare whole RuntimeInput values against it.
RuntimeInput minimal() { return read_runtime_input(request({state, event, report})); }

}  // namespace

// Each case holds one or more defects and expects only the first one reported. Duplicates and bad
// values are reported where they are met, while missing fields wait until the object closes. That
// is why a repeated `signals` is reported although `event` and the report are absent too. A
// repeated `currentActionId` fails even when both values are null, so a key counts as seen
// whatever its value was.
TEST(RuntimeInputReading, FailuresNameTheMemberAndThePlace) {
    struct Case {
        std::vector<std::string> members;
        // The complete message, compared for equality. The vocabulary cases write out every
        // accepted name in order, so a change to a vocabulary has to be carried into these texts
        // as well.
        std::string error;
    };
    // Missing fields sit after the object's closing brace, duplicates after the repeated key,
    // type and vocabulary failures after the offending value.
    const std::vector<Case> cases{
        {{}, "missing field `state` at line 2 column 1"},
        {{state}, "missing field `event` at line 3 column 1"},  // the first absent one in declaration order
        {{event, report}, "missing field `state` at line 4 column 1"},
        {{state, report}, "missing field `event` at line 4 column 1"},
        {{state, event}, "missing field `capabilityReport` at line 4 column 1"},
        {{state, R"("event": {"occurredAt": "t"})", report}, "missing field `type` at line 3 column 28"},
        {{state, R"("event": {"type": "drop"})", report}, "missing field `occurredAt` at line 3 column 25"},
        {{state, event, R"("capabilityReport": {"availableActions": [], "unavailableActions": []})"},
         "missing field `rendererKind` at line 4 column 70"},
        {{state, event,
          R"("capabilityReport": {"rendererKind": "frame2d", "availableActions": [], "capabilities": {}})"},
         "missing field `unavailableActions` at line 4 column 91"},
        {{state, event,
          R"("capabilityReport": {"rendererKind": "frame2d", "availableActions": [], "unavailableActions": []})"},
         "missing field `capabilities` at line 4 column 97"},
        {{state, event, report, state}, "duplicate field `state` at line 5 column 7"},
        {{state, R"("currentActionId": null)", R"("currentActionId": null)", event, report},
         "duplicate field `currentActionId` at line 4 column 17"},
        {{state, R"("event": {"type": "drop", "occurredAt": "t", "type": "drop"})", report},
         "duplicate field `type` at line 3 column 51"},
        {{R"("signals": {})", state, R"("signals": {})"},
         "duplicate field `signals` at line 4 column 9"},  // before any missing field
        {{R"("state": "Idle")", event, report},
         "unknown variant `Idle`, expected one of `idle`, `ambient`, `focused`, `playing`, `reacting`, `dragging`, "
         "`hiding`, `resting`, `recovering`, `do_not_disturb`, `working`, `reporting`, `locomotion`, "
         "`window_top_locomotion`, `system_bar_locomotion` at line 2 column 15"},
        {{state, R"("event": {"type": "Drop", "occurredAt": "t"})", report},
         "unknown variant `Drop`, expected one of `drag.start`, `drag.move`, `drop`, `ambient.tick`, `focus.tick`, "
         "`pointer.close`, `pointer.swat`, `pointer.toy_wand`, `click.head`, `click.body`, `locomotion.stroll`, "
         "`locomotion.window_top_stroll`, `locomotion.system_bar_stroll`, `playback.finished`, `movement.finished` at "
         "line 3 column 24"},
        {{state, R"("event": {"type": "click", "occurredAt": "t"})", report},
         "unknown variant `click`, expected one of `drag.start`, `drag.move`, `drop`, `ambient.tick`, `focus.tick`, "
         "`pointer.close`, `pointer.swat`, `pointer.toy_wand`, `click.head`, `click.body`, `locomotion.stroll`, "
         "`locomotion.window_top_stroll`, `locomotion.system_bar_stroll`, `playback.finished`, `movement.finished` at "
         "line 3 column 25"},
        {{state, event,
          R"("capabilityReport": {"rendererKind": "Frame2d", "availableActions": [], "unavailableActions": [], "capabilities": {}})"},
         "unknown variant `Frame2d`, expected `frame2d` at line 4 column 46"},
        {{state, R"("signals": null)", event, report}, "invalid type: null, expected a map at line 3 column 15"},
        {{state, R"("memory": null)", event, report}, "invalid type: null, expected a map at line 3 column 14"},
        {{state, R"("event": null)", report}, "invalid type: null, expected struct RuntimeEvent at line 3 column 13"},
        {{state, event,
          R"("capabilityReport": {"rendererKind": "frame2d", "availableActions": null, "unavailableActions": [], "capabilities": {}})"},
         "invalid type: null, expected a sequence at line 4 column 72"},
        {{state, R"("memory": [])", event, report}, "invalid type: sequence, expected a map at line 3 column 12"},
        {{state, R"("event": {"type": "drop", "occurredAt": "t", "payload": []})", report},
         "invalid type: sequence, expected a map at line 3 column 58"},
        {{state, R"("event": {"type": "drop", "occurredAt": null})", report},
         "invalid type: null, expected a string at line 3 column 44"},
        {{state, R"("currentActionId": 7)", event, report},
         "invalid type: integer `7`, expected a string at line 3 column 20"},
        {{state, R"("event": "drop")", report},
         "invalid type: string \"drop\", expected struct RuntimeEvent at line 3 column 15"},
        {{state, event, R"("capabilityReport": null)"},
         "invalid type: null, expected struct RuntimeCapabilityReport at line 4 column 24"},
        {{state, event,
          R"("capabilityReport": {"rendererKind": "frame2d", "availableActions": [], "unavailableActions": [], "capabilities": {"pointer.swat": 1}})"},
         "invalid type: integer `1`, expected a boolean at line 4 column 132"},
        {{state, event,
          R"("capabilityReport": {"rendererKind": "frame2d", "availableActions": [], "unavailableActions": [], "capabilities": []})"},
         "invalid type: sequence, expected a map at line 4 column 116"},
        {{state, event,
          R"("capabilityReport": {"rendererKind": "frame2d", "availableActions": "a", "unavailableActions": [], "capabilities": {}})"},
         "invalid type: string \"a\", expected a sequence at line 4 column 71"},
        {{state, event,
          R"("capabilityReport": {"rendererKind": "frame2d", "availableActions": ["a", 2.5], "unavailableActions": [], "capabilities": {}})"},
         "invalid type: floating point `2.5`, expected a string at line 4 column 77"},
    };
    for (const auto& [members, expected] : cases) {
        const std::string text = request(members);
        // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all the failing cases.
        // The streamed request text tells which case a failure belongs to, since the loop prints
        // no index.
        EXPECT_EQ(readError(text), expected) << text;
    }
}

// Covers what stands around or in place of the outer object. White space is accepted on both
// sides, but anything else after the closing brace is an error even when the object itself was
// complete.
TEST(RuntimeInputReading, TheRequestItselfMustBeOneObject) {
    const std::string complete = request({state, event, report});
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"("idle")", "invalid type: string \"idle\", expected struct RuntimeInput at line 1 column 6"},
        {"[]", "invalid type: sequence, expected struct RuntimeInput at line 1 column 2"},
        {"null", "invalid type: null, expected struct RuntimeInput at line 1 column 4"},
        {complete + "\n{}", "trailing characters at line 6 column 1"},
        {complete + "x", "trailing characters at line 5 column 2"},
        {" \t" + complete + "\r\n ", "read"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(readError(text), expected) << text;
}

// Fixes both sides of the depth limit, so that moving it by one level in either direction fails
// one of the two expectations.
TEST(RuntimeInputReading, NestingCountsTheRequestAndTheOpenMaps) {
    // The request is level 1 and `signals` level 2, so n arrays inside it reach level n + 2.
    const auto withSignalDepth = [](int arrays) {
        const auto n = static_cast<std::size_t>(arrays);
        // Every opened array is closed again and the other required members are present. The text
        // is a complete request at any depth, which leaves the nesting as the only possible cause
        // of a failure.
        return request(
            {state, R"("signals": {"deep": )" + std::string(n, '[') + std::string(n, ']') + "}", event, report});
    };
    // 125 arrays reach level 127, the deepest nesting that still reads.
    EXPECT_EQ(readError(withSignalDepth(125)), "read");
    // 126 arrays: the 126th "[" opens the 128th level; it stands at column 20 + 126 of line 3.
    EXPECT_EQ(readError(withSignalDepth(126)), "recursion limit exceeded at line 3 column 146");
}

// Shows what the optional members become when they are left out: `currentActionId` and the payload
// are nullopt, while `signals` and `memory` are plain empty maps. For those two maps a reader of
// RuntimeInput can't tell an absent member from an empty one.
TEST(RuntimeInputReading, MinimalRequestIsComplete) {
    const RuntimeInput input = minimal();
    EXPECT_EQ(input.state, RuntimeState::Idle);
    EXPECT_EQ(input.currentActionId, std::nullopt);
    EXPECT_EQ(input.event.type, RuntimeEventType::Drop);
    EXPECT_EQ(input.event.payload, std::nullopt);
    EXPECT_EQ(input.event.occurredAt, "t");
    EXPECT_TRUE(input.signals.empty());
    EXPECT_TRUE(input.memory.empty());
    EXPECT_EQ(input.capabilityReport.rendererKind, RendererKind::Frame2d);
    EXPECT_TRUE(input.capabilityReport.availableActions.empty());
    EXPECT_TRUE(input.capabilityReport.unavailableActions.empty());
    EXPECT_TRUE(input.capabilityReport.capabilities.empty());
}

// The members are given in a different order from the other tests, at the top level as well as
// inside the event and the report, because the reader must not depend on position. All optional
// members are filled here too.
TEST(RuntimeInputReading, ReadsEveryMember) {
    const RuntimeInput input = read_runtime_input(R"({
        "capabilityReport": {
            "capabilities": {"toyWand": true, "pointer.swat": false, "toyWand": false, "edgePeek": true},
            "unavailableActions": ["cat_dance"],
            "availableActions": ["cat_idle", "cat_pounce", "cat_idle"],
            "rendererKind": "frame2d"
        },
        "memory": {"runtime.state": "playing", "family.play.count": 3, "runtime.activePlayback": null},
        "signals": {"runtime.randomSample": [0.25, 1, "x"], "pointer.distancePx": 12.0},
        "event": {
            "occurredAt": "2024-05-01T10:00:00.125Z",
            "payload": {"actionId": "cat_pounce", "source": "a\/b"},
            "type": "playback.finished"
        },
        "currentActionId": "cat_pounce",
        "state": "window_top_locomotion"
    })");
    EXPECT_EQ(input.state, RuntimeState::WindowTopLocomotion);
    EXPECT_EQ(input.currentActionId, "cat_pounce");
    EXPECT_EQ(input.event.type, RuntimeEventType::PlaybackFinished);
    EXPECT_EQ(input.event.occurredAt, "2024-05-01T10:00:00.125Z");
    // The raw C++ literal leaves the escaped slash for the JSON reader to decode, so the source
    // text comes out as a/b.
    EXPECT_EQ(input.event.payload, (json::Value::Object{{"actionId", "cat_pounce"}, {"source", "a/b"}}));
    // Numbers in the open maps keep their form.
    EXPECT_EQ(input.signals, (json::Value::Object{
                                 {"runtime.randomSample", json::Value::Array{json::Value::floating(0.25),
                                                                             json::Value::unsignedInteger(1), "x"}},
                                 {"pointer.distancePx", json::Value::floating(12.0)},
                             }));
    // A null inside an open map is kept as an entry with a null value. It is not dropped the way a
    // null `currentActionId` becomes absent, so the key `runtime.activePlayback` must still be
    // there.
    EXPECT_EQ(input.memory, (json::Value::Object{
                                {"runtime.state", "playing"},
                                {"family.play.count", json::Value::unsignedInteger(3)},
                                {"runtime.activePlayback", nullptr},
                            }));
    // Action lists keep their order and their repeated entries; `cat_idle` appears twice in the
    // input and twice in the result.
    EXPECT_EQ(input.capabilityReport.availableActions,
              (std::vector<std::string>{"cat_idle", "cat_pounce", "cat_idle"}));
    EXPECT_EQ(input.capabilityReport.unavailableActions, (std::vector<std::string>{"cat_dance"}));
    // A capability named twice keeps its last value.
    EXPECT_EQ(input.capabilityReport.capabilities,
              (std::map<std::string, bool>{{"edgePeek", true}, {"pointer.swat", false}, {"toyWand", false}}));
}

// Null stands for absence in `currentActionId` and in the event's payload. Both are optional
// values in RuntimeInput, whereas `signals` and `memory` are plain maps with no state for absence
// and therefore refuse null.
TEST(RuntimeInputReading, NullMeansAbsentOnlyWhereTheFormatSaysSo) {
    const RuntimeInput absent = minimal();
    const RuntimeInput nulls = read_runtime_input(request({
        state,
        R"("currentActionId": null)",
        R"("event": {"type": "drop", "occurredAt": "t", "payload": null})",
        report,
    }));
    EXPECT_EQ(nulls, absent);

    const RuntimeInput emptyPayload =
        read_runtime_input(request({state, R"("event": {"type": "drop", "occurredAt": "t", "payload": {}})", report}));
    // An empty payload object stays a present, empty map and does not collapse to nullopt, so code
    // that tests for a payload sees the two cases as different.
    EXPECT_EQ(emptyPayload.event.payload, json::Value::Object{});

    // Elsewhere null is a value of the wrong type, never an empty map (more cases in the failure table).
    EXPECT_EQ(readError(request({R"("signals": null)", state, event, report})),
              "invalid type: null, expected a map at line 2 column 15");
}

// Extra keys are placed in the request, the event and the report, with values of several shapes
// including nested ones. `schemaVersion` also occurs twice with different types: the duplicate
// check applies to known members, not to skipped ones.
TEST(RuntimeInputReading, UnknownMembersAreSkippedAtEveryLevel) {
    const RuntimeInput input = read_runtime_input(request({
        R"("petId": "pet_1")",
        R"("schemaVersion": 2)",
        R"("schemaVersion": {"nested": [1, {"x": null}]})",
        state,
        R"("event": {"type": "drop", "State": "Idle", "occurredAt": "t", "extra": [[]]})",
        R"("capabilityReport": {"rendererKind": "frame2d", "renderer": 3, "availableActions": [], "unavailableActions": [], "capabilities": {}})",
    }));
    EXPECT_EQ(input, minimal());
}

// Walks both vocabularies by index and feeds each text through the reader, then tries near misses.
// It relies on entry i of the texts belonging to the enumerator with value i, so reordering an
// enum without its texts fails here.
TEST(RuntimeInputReading, VocabulariesAreExactAndCaseSensitive) {
    for (std::size_t i = 0; i < runtimeStateVocabulary().texts.size(); ++i) {
        const auto text = std::string(runtimeStateVocabulary().texts[i]);
        const auto expected = static_cast<RuntimeState>(i);
        EXPECT_EQ(read_runtime_input(request({"\"state\": \"" + text + "\"", event, report})).state, expected);
        // The stand-alone conversion must agree with the reader, and as_str must lead back to the
        // same text, so a state survives being written and read again.
        EXPECT_EQ(runtime_state_try_from(text), expected);
        EXPECT_EQ(as_str(expected), text);
    }
    for (std::size_t i = 0; i < runtimeEventTypeVocabulary().texts.size(); ++i) {
        const auto text = std::string(runtimeEventTypeVocabulary().texts[i]);
        const auto member = R"("event": {"type": ")" + text + R"(", "occurredAt": "t"})";
        EXPECT_EQ(read_runtime_input(request({state, member, report})).event.type, static_cast<RuntimeEventType>(i));
    }
    // Letter case, surrounding blanks and dashes in place of underscores each make a text unknown;
    // nothing is trimmed or normalized for states. Playback modes from the manifest differ in
    // this, since dashes are accepted there.
    for (const char* text : {"Idle", "IDLE", " idle", "idle ", "do-not-disturb", ""}) {
        EXPECT_EQ(runtime_state_try_from(text), std::nullopt) << text;
        const std::string error = readError(request({"\"state\": \"" + std::string(text) + "\"", event, report}));
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the message begins with this prefix. The remaining names and the position are left
        // to the failure table.
        EXPECT_EQ(error.rfind("unknown variant `" + std::string(text) + "`, expected one of `idle`", 0), 0u) << error;
    }
    EXPECT_EQ(runtime_event_type_try_from("Click.Head"), std::nullopt);
    EXPECT_EQ(runtime_event_type_try_from("click.body"), RuntimeEventType::ClickBody);
}

TEST(RuntimeInputReading, VocabularyValuesMustBeTexts) {
    // A one-member object naming the text with a null value is the alternative form; nothing else is.
    EXPECT_EQ(read_runtime_input(request({R"("state": {"resting": null})", event, report})).state,
              RuntimeState::Resting);
    // Two messages are told apart. A value that is neither a text nor an object naming a variant
    // fails as a variant identifier, while an object with a known name but a value other than null
    // fails as a unit variant, at that inner value.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"("state": 1)", "invalid type: integer `1`, expected variant identifier at line 2 column 10"},
        {R"("state": null)", "invalid type: null, expected variant identifier at line 2 column 13"},
        {R"("state": ["idle"])", "invalid type: sequence, expected variant identifier at line 2 column 17"},
        {R"("state": {})", "invalid type: map, expected variant identifier at line 2 column 11"},
        {R"("state": {"idle": 1})", "invalid type: integer `1`, expected unit variant at line 2 column 19"},
    };
    for (const auto& [member, expected] : cases)
        EXPECT_EQ(readError(request({member, event, report})), expected) << member;
}

// ---------------------------------------------------------------- the decision on the wire

TEST(RuntimeDecisionWriting, EmptyDecisionWritesEveryMember) {
    // A default decision still writes all five top-level members, with `request` as an explicit
    // null. `selectedNodeId` inside `debug` is the exception: it is left out when unset.
    EXPECT_EQ(write_decision(RuntimeDecision{}),
              R"({"debug":{"capabilityMissing":[],"suppressedReasons":[]},"effects":[],"memoryWrites":{},)"
              R"("nextState":"idle","request":null})");
}

TEST(RuntimeDecisionWriting, FullDecisionIsCompactAndSorted) {
    // Values are chosen so that each formatting rule shows up in the output. The designated
    // initializers must follow the declaration order of the structs, and members not named keep
    // their defaults.
    RuntimeDecision decision;
    decision.request = RuntimePlayRequest{
        .type = RuntimeRequestType::PlayAction,
        .channel = RuntimeChannel::Reaction,
        .actionId = "cat_pounce",
        .fallbackAction = "cat_idle",
        .playbackMode = RuntimePlaybackMode::OneshotToHold,
        .priority = 4000000000u,
        .interruptible = false,
        .state = RuntimeState::Playing,
        .reason = "toy_wand:pounce",
        .returnPolicy = "resume",
        .resumeCheckpoint = "idle_loop",
        .resumeDeadlineSeconds = 12.5,
        .minimumDurationSeconds = 5.0,
        .durationSeconds = 1e21,
    };
    // Differs from the state inside the request on purpose of the comparison: the output must
    // carry `do_not_disturb` at the top level and `playing` within the request, so mixing up the
    // two fields would show.
    decision.nextState = RuntimeState::DoNotDisturb;
    // The keys are listed unsorted and come out in byte order, where upper case precedes lower
    // case: `Z.upper` is written before `drive.sleepiness`. The nested object is sorted as well,
    // from b, a to a, b. The float 2.0 keeps its decimal point and the unsigned 3 has none.
    decision.memoryWrites = {
        {"runtime.state", "playing"},
        {"family.play.count", json::Value::unsignedInteger(3)},
        {"drive.sleepiness", json::Value::floating(2.0)},
        {"runtime.activePlayback", nullptr},
        {"Z.upper", json::Value::Object{{"b", json::Value::integer(-1)}, {"a", json::Value::Array{true}}}},
    };
    // Effects are an array and keep this order; only the keys within each one are sorted. Movement
    // numbers are doubles, so 240 is written as 240.0. JSON has no NaN or infinity, so both become
    // null, whereas an unset `surface` or `easing` is omitted altogether.
    decision.effects = {
        RuntimeEffect{.type = RuntimeEffectType::Wait, .seconds = 0.1},
        RuntimeEffect{.type = RuntimeEffectType::RecordMemory, .key = "marker.pounce", .value = "pounce_node"},
        RuntimeEffect{.type = RuntimeEffectType::MoveWindow,
                      .movement = RuntimeMovementEffect{.directionX = -1,
                                                        .distance = 240,
                                                        .duration = 3.25,
                                                        .surface = "window_top",
                                                        .easing = "easeInOut"}},
        RuntimeEffect{.type = RuntimeEffectType::MoveWindow,
                      .movement = RuntimeMovementEffect{.directionX = std::numeric_limits<double>::quiet_NaN(),
                                                        .distance = std::numeric_limits<double>::infinity(),
                                                        .duration = 0}},
        RuntimeEffect{.type = RuntimeEffectType::ReturnToState, .value = "previousStableState"},
    };
    // The suppressed reasons also keep the order given here, with "b" last although it would sort
    // first.
    decision.debug = RuntimeDebug{
        .selectedNodeId = "pounce_node",
        .suppressedReasons = {"playback_cooldown:interaction:cat_idle:3.00", "b"},
        .capabilityMissing = {"toyWand"},
    };

    // The adjacent raw literals join into one line without separators, so every comma of the
    // output has to stand inside one of the pieces.
    const std::string expected =
        R"({"debug":{"capabilityMissing":["toyWand"],"selectedNodeId":"pounce_node",)"
        R"("suppressedReasons":["playback_cooldown:interaction:cat_idle:3.00","b"]},)"
        R"("effects":[{"seconds":0.1,"type":"wait"},)"
        R"({"key":"marker.pounce","type":"recordMemory","value":"pounce_node"},)"
        R"({"movement":{"directionX":-1.0,"distance":240.0,"duration":3.25,"easing":"easeInOut","surface":"window_top"},)"
        R"("type":"moveWindow"},)"
        R"({"movement":{"directionX":null,"distance":null,"duration":0.0},"type":"moveWindow"},)"
        R"({"type":"returnToState","value":"previousStableState"}],)"
        R"("memoryWrites":{"Z.upper":{"a":[true],"b":-1},"drive.sleepiness":2.0,"family.play.count":3,)"
        R"("runtime.activePlayback":null,"runtime.state":"playing"},)"
        R"("nextState":"do_not_disturb",)"
        R"("request":{"actionId":"cat_pounce","channel":"reaction","durationSeconds":1e21,"fallbackAction":"cat_idle",)"
        R"("interruptible":false,"minimumDurationSeconds":5.0,"playbackMode":"oneshot_to_hold","priority":4000000000,)"
        R"("reason":"toy_wand:pounce","resumeCheckpoint":"idle_loop","resumeDeadlineSeconds":12.5,)"
        R"("returnPolicy":"resume","state":"playing","type":"playAction"}})";
    const std::string written = write_decision(decision);
    EXPECT_EQ(written, expected);

    // Reading the text back into a generic value changes nothing on the wire.
    const auto reread = json::Document::parse(written);
    // This holds only if parsing keeps the form of each number. Were 2.0 to come back as the
    // integer 2, or 1e21 as a long row of digits, the second text would differ from the first.
    EXPECT_EQ(json::write(json::toValue(reread.root())), written);
}

TEST(RuntimeDecisionWriting, OptionalRequestMembersAreOmittedNotNull) {
    // Five members are left unset here: the return policy, the two resume members and the two
    // durations. They vanish from the output, while the others, such as priority 0 and channel
    // base, are written with their defaults.
    const RuntimePlayRequest request{.actionId = "a", .fallbackAction = "b", .reason = "r"};
    EXPECT_EQ(json::write(play_request_to_value(request)),
              R"({"actionId":"a","channel":"base","fallbackAction":"b","interruptible":false,)"
              R"("playbackMode":"oneshot","priority":0,"reason":"r","state":"idle","type":"playAction"})");
    // The same rule applies to effects: seconds, key and movement are unset and leave no trace
    // beside the type.
    EXPECT_EQ(json::write(effect_to_value(RuntimeEffect{.type = RuntimeEffectType::SetState, .value = "resting"})),
              R"({"type":"setState","value":"resting"})");
}

// ---------------------------------------------------------------- manifest playback modes

TEST(RuntimePlaybackModeFromManifest, NormalizesDashesButNotCase) {
    // The two families match differently. "holdable" gives Hold, so hold may be part of a longer
    // word, but "short loop" gives Oneshot although it contains loop, so loop needs one of the
    // accepted names. The text "oneshot_to_hold" yields Hold here, not the OneshotToHold mode that
    // is written with that same text in a decision. An absent or unmatched text falls back to
    // Oneshot without an error.
    const std::vector<std::pair<std::optional<std::string>, RuntimePlaybackMode>> cases{
        {std::nullopt, RuntimePlaybackMode::Oneshot},
        {"loop", RuntimePlaybackMode::Loop},
        {"short-loop", RuntimePlaybackMode::Loop},
        {"seamless_loop", RuntimePlaybackMode::Loop},
        {"responsive-loop", RuntimePlaybackMode::Loop},
        {"Loop", RuntimePlaybackMode::Oneshot},
        {"short loop", RuntimePlaybackMode::Oneshot},
        {"hold", RuntimePlaybackMode::Hold},
        {"holdable", RuntimePlaybackMode::Hold},
        {"oneshot_to_hold", RuntimePlaybackMode::Hold},
        {"oneshot-to-hold", RuntimePlaybackMode::Hold},
        {"one-shot-or-hold", RuntimePlaybackMode::Hold},
        {"HOLD", RuntimePlaybackMode::Oneshot},
        {"oneshot", RuntimePlaybackMode::Oneshot},
        {"", RuntimePlaybackMode::Oneshot},
    };
    for (const auto& [text, expected] : cases) {
        // The optional itself goes into the call; the substitute text is used only to label a
        // failure of the case without a value.
        EXPECT_EQ(playback_mode_from_manifest(text), expected) << text.value_or("(absent)");
    }
}
