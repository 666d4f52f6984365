/*
 * Pins the JSON contract of the runtime models: how a decision request is written, and which play
 * requests, effects, decisions, snapshots and report replies are accepted when read. Play requests
 * and decisions are tested by changing members of one valid JSON text, so a refusal can only come
 * from the changed member. Accepted input is compared with an expected struct or its fields;
 * refused input goes through failureOf, which hands back the failure whose code and message are
 * then checked. Decisions nest play requests and effects, so their tests reuse validPlayRequest
 * and expect the same codes the nested readers give on their own. The tests share constants only,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/JSONParsing.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/JSONValueTesting.hpp"
#include "runtimehost/RuntimeHostModels.hpp"
#include "support/FailureTesting.hpp"

namespace plovtern {
namespace {

using testing::failureOf;
using testing::parse;

// `base` with one member replaced, or removed when `value` is empty.
JSONValue with(std::string_view base, const std::string& key, std::optional<std::string_view> value) {
    // The edit is made on a mutable nlohmann tree, which is then converted to the JSONValue the
    // readers take. The base text is parsed anew on each call, so one case cannot leak into the
    // next.
    auto json = parseJSON(base);
    if (value) {
        // The value is JSON text, not a plain string: a text member needs its own quotes, as in
        // R"("loop")", while "7" gives a number. Passing "null" leaves the member present with a
        // null value, which the readers may treat differently from a removed one.
        json[key] = parseJSON(*value);
    } else {
        // Erasing a key that is not there does nothing, so a misspelt key in a removal case would
        // test the unchanged base.
        json.erase(key);
    }
    // Dereferenced without a check because the tests pass only literals that parse and convert.
    return *JSONValue::fromAny(json);
}

// ---- Writing requests ----

TEST(RuntimeDecisionInputTests, WritesSixMembersAndTheEventsPayloadOnlyWhenThereIsOne) {
    // The first half leaves currentActionId and the payload unset; the second half fills in both
    // on the same input, so the two outputs differ only by what was added.
    RuntimeDecisionInput input;
    input.state = "idle";
    input.event = RuntimeEventInput(RuntimeEventKind::pointerToyWand, {}, "2026-12-14T03:00:00.250Z");
    input.signals = {{"user.idleDuration", JSONValue(12.5)}};
    input.memory = {{"runtime.state", JSONValue("idle")}};
    input.capabilityReport = parse(R"({"rendererKind":"frame2d","availableActions":["idle"]})");
    // The two missing values are written differently: currentActionId appears as an explicit null,
    // so the object has its six members either way, while an empty payload leaves no "payload"
    // member in the event. Comparing the whole object also catches a member that should not be
    // there.
    EXPECT_EQ(input.jsonValue(), parse(R"({
        "state": "idle", "currentActionId": null,
        "event": {"type": "pointer.toy_wand", "occurredAt": "2026-12-14T03:00:00.250Z"},
        "signals": {"user.idleDuration": 12.5}, "memory": {"runtime.state": "idle"},
        "capabilityReport": {"rendererKind": "frame2d", "availableActions": ["idle"]}})"));

    input.currentActionId = "sit";
    // The payload is assigned after construction, so jsonValue() has to look at its contents when
    // it writes, not when the event was made.
    input.event.payload = {{"direction", JSONValue("left")}};
    const JSONValue written = input.jsonValue();
    EXPECT_EQ(written.object()->at("currentActionId"), JSONValue("sit"));
    EXPECT_EQ(written.object()->at("event"),
              parse(R"({"type": "pointer.toy_wand", "occurredAt": "2026-12-14T03:00:00.250Z",
                        "payload": {"direction": "left"}})"));
}

TEST(RuntimeEventKindTests, EveryKindHasItsOwnWireName) {
    // Both directions are checked from one table, so a new kind needs a row here; the loop cannot
    // notice an enumerator that has none.
    const std::vector<std::pair<RuntimeEventKind, std::string_view>> cases{
        {RuntimeEventKind::ambientTick, "ambient.tick"},
        {RuntimeEventKind::clickHead, "click.head"},
        {RuntimeEventKind::dragStart, "drag.start"},
        {RuntimeEventKind::drop, "drop"},
        {RuntimeEventKind::pointerClose, "pointer.close"},
        {RuntimeEventKind::pointerSwat, "pointer.swat"},
        {RuntimeEventKind::pointerToyWand, "pointer.toy_wand"},
        {RuntimeEventKind::locomotionStroll, "locomotion.stroll"},
        {RuntimeEventKind::locomotionWindowTopStroll, "locomotion.window_top_stroll"},
        {RuntimeEventKind::locomotionSystemBarStroll, "locomotion.system_bar_stroll"},
        {RuntimeEventKind::playbackFinished, "playback.finished"},
        {RuntimeEventKind::movementFinished, "movement.finished"},
    };
    for (const auto& [kind, name] : cases) {
        EXPECT_EQ(toString(kind), name);
        // The constructor turns the kind into its wire name and keeps that as the event's type
        // text. The time "t" shows that building an event does not check the format of occurredAt.
        EXPECT_EQ(RuntimeEventInput(kind, {}, "t").type, name);
        EXPECT_EQ(runtimeEventKindFromString(name), kind);
    }
    // Near misses have to give nullopt: names with a known prefix but an unknown ending, a known
    // name with a capital letter, and the empty text. The match is therefore exact and
    // case-sensitive.
    for (const std::string_view other : {"drag.move", "focus.tick", "click.body", "Ambient.tick", ""}) {
        EXPECT_EQ(runtimeEventKindFromString(other), std::nullopt) << other;
    }
}

TEST(StringArrayTests, TakesOnlyArraysMadeEntirelyOfTexts) {
    const JSONValue texts = parse(R"(["a", "b"])");
    const JSONValue empty = parse("[]");
    const JSONValue mixed = parse(R"(["a", 1])");
    const JSONValue object = parse(R"({"a": "b"})");
    // A default JSONValue is JSON null. It stands for a member that is present but null, while the
    // nullptr further down stands for a member that is absent; both give nullopt.
    const JSONValue null;
    EXPECT_EQ(stringArray(&texts), (std::vector<std::string>{"a", "b"}));
    // An empty array is a valid answer, an engaged optional holding no strings. The debug reader
    // depends on this difference: "capabilityMissing": [] is accepted there, while a missing list
    // is refused.
    EXPECT_EQ(stringArray(&empty), std::vector<std::string>{});
    // One element of another type refuses the whole array; the texts before it are not returned as
    // a partial list.
    EXPECT_EQ(stringArray(&mixed), std::nullopt);
    EXPECT_EQ(stringArray(&object), std::nullopt);
    EXPECT_EQ(stringArray(&null), std::nullopt);
    EXPECT_EQ(stringArray(nullptr), std::nullopt);
}

// ---- Reading play requests ----

constexpr std::string_view validPlayRequest = R"({
    "type": "playAction", "channel": "reaction", "actionId": "wave", "fallbackAction": "idle",
    "playbackMode": "oneshot_to_hold", "priority": 40, "interruptible": false, "state": "reacting",
    "reason": "graph:click", "returnPolicy": "previous", "resumeCheckpoint": "mid",
    "resumeDeadlineSeconds": 1.5, "minimumDurationSeconds": 0.25, "durationSeconds": 3})";

TEST(RuntimePlayRequestTests, ReadsEveryMember) {
    // Every member of the valid text has its right type here, so this is also the baseline for the
    // cases below: a refusal there cannot be blamed on an untouched member.
    const RuntimePlayRequest request = readRuntimePlayRequest(parse(validPlayRequest));
    // Comparing whole structs means that a member read into the wrong field, or not read at all,
    // shows up as a difference.
    RuntimePlayRequest expected;
    expected.type = "playAction";
    expected.channel = "reaction";
    expected.actionId = "wave";
    expected.fallbackAction = "idle";
    expected.playbackMode = "oneshot_to_hold";
    expected.priority = 40;
    expected.interruptible = false;
    expected.state = "reacting";
    expected.reason = "graph:click";
    expected.returnPolicy = "previous";
    expected.resumeCheckpoint = "mid";
    expected.resumeDeadlineSeconds = 1.5;
    expected.minimumDurationSeconds = 0.25;
    expected.durationSeconds = 3;
    EXPECT_EQ(request, expected);
}

TEST(RuntimePlayRequestTests, ChecksRequiredMembersAndSkipsOptionalOnesOfTheWrongType) {
    struct Case {
        std::string key;
        std::optional<std::string_view> value;  // nullopt removes the member
        bool accepted;
    };
    // Priority must be a whole number that fits 64 signed bits: 3.0 passes since it has no
    // fraction, 2.5 does not, and -2^63 is the lowest value that fits while 2^63 is one above the
    // highest. Channel, mode and type are checked against fixed sets, but state and actionId may
    // be any text. The last three rows are optional members, where a wrong type is ignored instead
    // of refused.
    const std::vector<Case> cases{
        {"priority", "2.5", false},
        {"priority", "3.0", true},
        {"priority", "-9223372036854775808", true},
        {"priority", "9223372036854775808", false},  // 2^63
        {"priority", "1e300", false},
        {"priority", R"("3")", false},
        {"priority", std::nullopt, false},
        {"channel", R"("overlay")", false},
        {"channel", R"("base")", true},
        {"playbackMode", R"("bounce")", false},
        {"playbackMode", R"("loop")", true},
        {"type", R"("play")", false},
        {"state", R"("unknown")", true},
        {"actionId", R"("not-in-any-index")", true},
        {"fallbackAction", std::nullopt, false},
        {"fallbackAction", "null", false},
        {"reason", "7", false},
        {"interruptible", R"("true")", false},
        {"interruptible", "1", false},
        {"interruptible", std::nullopt, false},
        {"returnPolicy", "5", true},
        {"durationSeconds", R"("2")", true},
        {"resumeDeadlineSeconds", "null", true},
    };
    for (const auto& testCase : cases) {
        // An absent value prints as "(removed)" so that it can be told from a member set to null.
        SCOPED_TRACE(testCase.key + " = " + std::string(testCase.value.value_or("(removed)")));
        const JSONValue json = with(validPlayRequest, testCase.key, testCase.value);
        if (testCase.accepted) {
            EXPECT_NO_THROW(readRuntimePlayRequest(json));
        } else {
            // Every refusal gives the same code and message with no details, so the caller cannot
            // learn from it which member was wrong.
            const auto failure = failureOf([&] { readRuntimePlayRequest(json); });
            EXPECT_EQ(failure.code, "runtime_play_request_invalid");
            EXPECT_EQ(failure.message, "Runtime play request is invalid");
            EXPECT_FALSE(failure.details);
        }
    }
    // The loop only proves that these inputs are accepted. The values are read back here to show
    // that 3.0 becomes the integer 3, that the lowest priority survives without rounding, and that
    // a skipped optional member ends up empty rather than converted: the text "2" does not become
    // a duration of 2.
    EXPECT_EQ(readRuntimePlayRequest(with(validPlayRequest, "priority", "3.0")).priority, 3);
    EXPECT_EQ(readRuntimePlayRequest(with(validPlayRequest, "priority", "-9223372036854775808")).priority,
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(readRuntimePlayRequest(with(validPlayRequest, "state", R"("unknown")")).state, "unknown");
    EXPECT_EQ(readRuntimePlayRequest(with(validPlayRequest, "returnPolicy", "5")).returnPolicy, std::nullopt);
    EXPECT_EQ(readRuntimePlayRequest(with(validPlayRequest, "durationSeconds", R"("2")")).durationSeconds,
              std::nullopt);
    // A document that is not an object fails with the same code as a bad member.
    EXPECT_EQ(failureOf([] { readRuntimePlayRequest(parse("[]")); }).code, "runtime_play_request_invalid");
}

TEST(RuntimeContractTests, ChannelsModesAndEffectTypesAreExactlyTheLibrarysOwn) {
    struct Case {
        std::string key;
        std::string value;
        bool accepted;
    };
    // The refused spellings are close to valid ones: another case ("Base"), another split of the
    // words ("one_shot") and the empty text. Each must match a listed name exactly, with no
    // folding or default.
    const std::vector<Case> requestCases{
        {"channel", "base", true},           {"channel", "reaction", true},
        {"channel", "Base", false},          {"channel", "", false},
        {"playbackMode", "loop", true},      {"playbackMode", "oneshot", true},
        {"playbackMode", "hold", true},      {"playbackMode", "oneshot_to_hold", true},
        {"playbackMode", "one_shot", false}, {"playbackMode", "seamless_loop", false},
    };
    for (const auto& testCase : requestCases) {
        SCOPED_TRACE(testCase.key + " = " + testCase.value);
        // with() parses its value as JSON, so dump() adds the quotes: base becomes "base" in
        // quotes, and the empty text becomes a present, empty string rather than a removed member.
        const JSONValue json = with(validPlayRequest, testCase.key, nlohmann::json(testCase.value).dump());
        if (testCase.accepted) {
            EXPECT_NO_THROW(readRuntimePlayRequest(json));
        } else {
            EXPECT_EQ(failureOf([&] { readRuntimePlayRequest(json); }).code, "runtime_play_request_invalid");
        }
    }
    // Only the type is given, so this also shows that none of these effects needs another member;
    // even moveWindow is accepted without a movement.
    for (const std::string type : {"wait", "recordMemory", "moveWindow", "setState", "returnToState"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(readRuntimeEffect(JSONValue(JSONObject{{"type", JSONValue(type)}})).type, type);
    }
    // A play action is a request, not an effect, so "playAction" is refused here although
    // readRuntimePlayRequest requires it.
    for (const std::string type : {"set_state", "playAction", "Wait"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(failureOf([&] {
                      readRuntimeEffect(JSONValue(JSONObject{{"type", JSONValue(type)}}));
                  }).code,
                  "runtime_effect_invalid");
    }
}

// ---- Reading effects ----

TEST(RuntimeEffectTests, ReadsMembersLenientlyButAPresentMovementStrictly) {
    // A row sets either failureCode or expected and leaves the other empty; the loop uses
    // failureCode to choose which one to check.
    struct Case {
        std::string_view json;
        std::optional<std::string> failureCode;
        std::optional<RuntimeEffect> expected;
    };
    // Shared by two rows whose extra members have the wrong type. They must equal an effect with
    // nothing but its type set, so "seconds": "2" and "key": 3 are dropped and not converted.
    RuntimeEffect wait;
    wait.type = "wait";
    RuntimeEffect record;
    record.type = "recordMemory";
    record.key = "pet.mood";
    record.value = "calm";
    record.seconds = 2;
    RuntimeEffect move;
    move.type = "moveWindow";
    // The surface is nullopt because the row gives it as the number 4: inside a movement the
    // optional texts are still lenient, and only directionX, distance and duration must be
    // numbers.
    move.movement = RuntimeMovementEffect{-1, 120, 2.5, std::nullopt, "easeInOut"};
    // A movement that is present must be valid: null or an array fails with the movement's own
    // code, unlike a movement left out, which is fine. Failures of the effect itself, such as an
    // unknown or missing type, carry runtime_effect_invalid.
    const std::vector<Case> cases{
        {R"({"type":"wait","seconds":"2"})", std::nullopt, wait},
        {R"({"type":"wait","key":3,"value":null})", std::nullopt, wait},
        {R"({"type":"recordMemory","key":"pet.mood","value":"calm","seconds":2})", std::nullopt, record},
        {R"({"type":"moveWindow","movement":{"directionX":-1,"distance":120,"duration":2.5,"surface":4,"easing":"easeInOut"}})",
         std::nullopt, move},
        {R"({"type":"jump"})", "runtime_effect_invalid", std::nullopt},
        {R"({"type":7})", "runtime_effect_invalid", std::nullopt},
        {R"({"key":"pet.mood"})", "runtime_effect_invalid", std::nullopt},
        {R"("wait")", "runtime_effect_invalid", std::nullopt},
        {R"({"type":"moveWindow","movement":null})", "runtime_movement_effect_invalid", std::nullopt},
        {R"({"type":"moveWindow","movement":[]})", "runtime_movement_effect_invalid", std::nullopt},
        // A non-finite number reaches us as null.
        {R"({"type":"moveWindow","movement":{"directionX":null,"distance":1,"duration":1}})",
         "runtime_movement_effect_invalid", std::nullopt},
        {R"({"type":"moveWindow","movement":{"directionX":1,"distance":"1","duration":1}})",
         "runtime_movement_effect_invalid", std::nullopt},
        {R"({"type":"moveWindow","movement":{"directionX":1,"distance":1}})", "runtime_movement_effect_invalid",
         std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        if (testCase.failureCode) {
            const auto failure = failureOf([&] { readRuntimeEffect(parse(testCase.json)); });
            EXPECT_EQ(failure.code, *testCase.failureCode);
            // There are only two failure codes in the table, so the expected message follows from
            // the code.
            EXPECT_EQ(failure.message, *testCase.failureCode == "runtime_effect_invalid"
                                           ? "Runtime effect is invalid"
                                           : "Runtime movement effect is invalid");
        } else {
            EXPECT_EQ(readRuntimeEffect(parse(testCase.json)), *testCase.expected);
        }
    }
}

// ---- Reading decisions ----

constexpr std::string_view validDecision = R"({
    "request": null, "nextState": "sleeping_soon", "memoryWrites": {"runtime.state": "idle", "drive.x": null},
    "effects": [{"type": "wait", "seconds": 1}],
    "debug": {"selectedNodeId": "ambient.root", "suppressedReasons": ["playback_cooldown:graph:wave:3.00"],
              "capabilityMissing": []}})";

TEST(RuntimeDecisionTests, ReadsAWholeDecision) {
    // The play request text is parsed and nested as the "request" member, so one read covers the
    // decision and the request reader it calls.
    const RuntimeDecision decision = RuntimeDecision::read(with(validDecision, "request", validPlayRequest));
    ASSERT_TRUE(decision.request);
    EXPECT_EQ(decision.request->actionId, "wave");
    EXPECT_EQ(decision.nextState, "sleeping_soon");  // states are not checked here
    // A null in memoryWrites is kept as a write of null. Dropping it would lose the difference
    // between setting a key to null and leaving it alone.
    EXPECT_EQ(decision.memoryWrites, (JSONObject{{"runtime.state", JSONValue("idle")}, {"drive.x", JSONValue()}}));
    ASSERT_EQ(decision.effects.size(), 1u);
    EXPECT_EQ(decision.effects[0].seconds, 1.0);
    EXPECT_EQ(decision.debug.selectedNodeId, "ambient.root");
    EXPECT_EQ(decision.debug.suppressedReasons, std::vector<std::string>{"playback_cooldown:graph:wave:3.00"});

    // A null request and a missing one both mean that the decision plays nothing. Any other value
    // that is not an object is a broken request, as the "request is false" row below shows.
    EXPECT_EQ(RuntimeDecision::read(parse(validDecision)).request, std::nullopt);
    EXPECT_EQ(RuntimeDecision::read(with(validDecision, "request", std::nullopt)).request, std::nullopt);
}

TEST(RuntimeDecisionTests, TheFirstFailureInReadingOrderIsTheOneReported) {
    struct Case {
        std::string name;
        // A case may change several members at once, which is how two faults are put into one
        // decision to see which is reported.
        std::vector<std::pair<std::string, std::optional<std::string_view>>> changes;
        std::string code;
        std::string message;
    };
    // The decision and its debug data fail with the same code; only the message tells them apart,
    // so the rows check both.
    const std::string decisionInvalid = "Runtime decision is invalid";
    const std::string debugInvalid = "Runtime decision debug data is invalid";
    // The order is: types of the top-level members, then the request, then the effects, then
    // debug. In "request before effects and debug" all three are bad and the request's code wins;
    // in "effects before debug" the second effect fails even though the first is valid. Changing
    // the order in the reader would change the reported failure without refusing anything new.
    const std::vector<Case> cases{
        {"no nextState", {{"nextState", std::nullopt}}, "runtime_decision_invalid", decisionInvalid},
        {"nextState not a text", {{"nextState", "1"}}, "runtime_decision_invalid", decisionInvalid},
        {"memoryWrites an array", {{"memoryWrites", "[]"}}, "runtime_decision_invalid", decisionInvalid},
        {"effects an object", {{"effects", "{}"}}, "runtime_decision_invalid", decisionInvalid},
        {"top-level checks before the request",
         {{"effects", std::nullopt}, {"request", R"({"type":"playAction"})"}},
         "runtime_decision_invalid",
         decisionInvalid},
        {"request is false", {{"request", "false"}}, "runtime_play_request_invalid", "Runtime play request is invalid"},
        {"request before effects and debug",
         {{"request", R"({"channel":"overlay"})"}, {"effects", R"([{"type":"jump"}])"}, {"debug", std::nullopt}},
         "runtime_play_request_invalid",
         "Runtime play request is invalid"},
        {"effects before debug",
         {{"effects", R"([{"type":"wait"},{"type":"jump"}])"}, {"debug", std::nullopt}},
         "runtime_effect_invalid",
         "Runtime effect is invalid"},
        {"no debug", {{"debug", std::nullopt}}, "runtime_decision_invalid", debugInvalid},
        {"debug null", {{"debug", "null"}}, "runtime_decision_invalid", debugInvalid},
        {"suppressedReasons holds a number",
         {{"debug", R"({"suppressedReasons":["a",1],"capabilityMissing":[]})"}},
         "runtime_decision_invalid",
         debugInvalid},
        {"capabilityMissing missing",
         {{"debug", R"({"suppressedReasons":[]})"}},
         "runtime_decision_invalid",
         debugInvalid},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The changes are applied to one tree in place of calling with(), which edits a single
        // member per call.
        auto json = parseJSON(validDecision);
        for (const auto& [key, value] : testCase.changes) {
            if (value) {
                json[key] = parseJSON(*value);
            } else {
                json.erase(key);
            }
        }
        const auto failure = failureOf([&] { RuntimeDecision::read(*JSONValue::fromAny(json)); });
        EXPECT_EQ(failure.code, testCase.code);
        EXPECT_EQ(failure.message, testCase.message);
        EXPECT_FALSE(failure.details);
    }
    // This message matches the one for bad top-level members, so a document that is not an object
    // counts as a broken decision and not as broken debug data.
    const auto notAnObject = failureOf([] { RuntimeDecision::read(parse("[]")); });
    EXPECT_EQ(notAnObject.message, decisionInvalid);
}

TEST(RuntimeDecisionTests, DebugKeepsOnlyATextNodeId) {
    // The node id is optional: the number 5 is dropped and the rest is still read. The two lists
    // are required, as the decision cases above show.
    const JSONValue debug = parse(R"({"selectedNodeId":5,"suppressedReasons":[],"capabilityMissing":["toy"]})");
    // The reader takes a pointer, so a decision without a debug member can pass one that is null.
    const RuntimeDecisionDebug read = RuntimeDecisionDebug::read(&debug);
    EXPECT_EQ(read.selectedNodeId, std::nullopt);
    EXPECT_EQ(read.capabilityMissing, std::vector<std::string>{"toy"});
}

// ---- Runtime snapshots ----

TEST(DesktopRuntimeSnapshotPayloadTests, FindsThePetAndItsStatus) {
    struct Case {
        std::string name;
        std::string snapshot;
        std::optional<std::string> petId;
        std::string expectedPetId;
        std::string expectedState;
        std::optional<std::string> expectedCurrentActionId;
    };
    // Spliced into the snapshots below as text. It has to be a JSON object, since a status whose
    // report is anything else is refused.
    const std::string report = R"({"rendererKind":"frame2d"})";
    // The pet is the given id if there is one, then selectedPetId if it is a text, then the first
    // text in activePetIds, which skips the 7 in the first row. Its status is the entry under that
    // id if it is an object, otherwise the single runtimeStatus. The id and status are found
    // separately: "p9" has no entry, so it keeps its id but takes the state "playing" from
    // runtimeStatus.
    const std::vector<Case> cases{
        {"first text among the active pets",
         R"({"activePetIds":[7,"p1","p2"],"runtimeStatusesByPetId":{"p1":{"state":"idle","capabilityReport":)" +
             report + R"(},"p2":{"state":"resting","capabilityReport":)" + report + "}}}",
         std::nullopt, "p1", "idle", std::nullopt},
        {"selected pet before the active ones",
         R"({"selectedPetId":"p2","activePetIds":["p1"],"runtimeStatusesByPetId":{"p1":{"state":"idle","capabilityReport":)" +
             report + R"(},"p2":{"state":"resting","currentActionId":"nap","capabilityReport":)" + report + "}}}",
         std::nullopt, "p2", "resting", "nap"},
        {"given pet before the selected one",
         R"({"selectedPetId":"p2","runtimeStatusesByPetId":{"p1":{"state":"idle","capabilityReport":)" + report +
             R"(},"p2":{"state":"resting","capabilityReport":)" + report + "}}}",
         "p1", "p1", "idle", std::nullopt},
        {"selected pet that is not a text",
         R"({"selectedPetId":3,"activePetIds":["p1"],"runtimeStatus":{"state":"idle","capabilityReport":)" + report +
             "}}",
         std::nullopt, "p1", "idle", std::nullopt},
        {"pet without an entry falls back to the single status",
         R"({"runtimeStatusesByPetId":{"p1":{"state":"idle","capabilityReport":)" + report +
             R"(}},"runtimeStatus":{"state":"playing","currentActionId":7,"capabilityReport":)" + report + "}}",
         "p9", "p9", "playing", std::nullopt},
        {"entry that is not an object falls back too",
         R"({"runtimeStatusesByPetId":{"p1":"idle"},"runtimeStatus":{"state":"ambient","capabilityReport":)" + report +
             "}}",
         "p1", "p1", "ambient", std::nullopt},
        {"empty status map",
         R"({"runtimeStatusesByPetId":{},"runtimeStatus":{"state":"idle","currentActionId":"sit","capabilityReport":)" +
             report + "}}",
         "p1", "p1", "idle", "sit"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto payload = DesktopRuntimeSnapshotPayload::read(parse(testCase.snapshot), testCase.petId,
                                                                 DesktopPolicyProvider::fallback());
        EXPECT_EQ(payload.selectedPetId, testCase.expectedPetId);
        EXPECT_EQ(payload.state, testCase.expectedState);
        // currentActionId is optional, so the number 7 in one row is read as no action and does
        // not refuse the snapshot.
        EXPECT_EQ(payload.currentActionId, testCase.expectedCurrentActionId);
        EXPECT_EQ(payload.capabilityReport, parse(report));
    }
}

TEST(DesktopRuntimeSnapshotPayloadTests, RefusesSnapshotsWithoutAUsableStatus) {
    // Finding a pet is required even when a single status is there: in "no pet at all" the status
    // is fine, but the active ids are numbers. In "no status" the only entry belongs to another
    // pet and there is no runtimeStatus to fall back to.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not an object", "[]"},
        {"no pet at all", R"({"activePetIds":[1,2],"runtimeStatus":{"state":"idle","capabilityReport":{}}})"},
        {"no status",
         R"({"selectedPetId":"p1","runtimeStatusesByPetId":{"p2":{"state":"idle","capabilityReport":{}}}})"},
        {"status not an object", R"({"selectedPetId":"p1","runtimeStatus":"idle"})"},
        {"state not a text", R"({"selectedPetId":"p1","runtimeStatus":{"state":1,"capabilityReport":{}}})"},
        {"report not an object", R"({"selectedPetId":"p1","runtimeStatus":{"state":"idle","capabilityReport":[]}})"},
        {"report missing", R"({"selectedPetId":"p1","runtimeStatus":{"state":"idle"}})"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.first);
        const JSONValue snapshot = parse(testCase.second);
        // No pet id is given, so each snapshot has to name its own pet.
        const auto failure = failureOf(
            [&] { DesktopRuntimeSnapshotPayload::read(snapshot, std::nullopt, DesktopPolicyProvider::fallback()); });
        EXPECT_EQ(failure.code, "runtime_snapshot_invalid");
        EXPECT_EQ(failure.message, "Runtime snapshot is invalid");
    }
}

TEST(DesktopRuntimeSnapshotPayloadTests, SignalsComeFromTheWholeSnapshotsLocalSettings) {
    // localSettings sits beside the status, not inside it, so the signals can only be right if the
    // reader passes the whole snapshot on to the policy.
    const JSONValue snapshot = parse(R"({"selectedPetId":"p1",
        "runtimeStatus":{"state":"idle","capabilityReport":{}},
        "localSettings":{"behavior":{"doNotDisturb":true,"toyWandMode":true}}})");
    const auto& policy = DesktopPolicyProvider::fallback();
    const auto payload = DesktopRuntimeSnapshotPayload::read(snapshot, std::nullopt, policy);
    // Without this check the comparison below would also hold if both sides were empty.
    EXPECT_FALSE(payload.runtimeSignals.empty());
    EXPECT_EQ(payload.runtimeSignals, policy.runtimeBehaviorSignals(*snapshot.object()));
}

// ---- Report replies ----

TEST(RuntimeDecisionReportResultTests, NeedsAcceptedAndState) {
    const auto read =
        RuntimeDecisionReportResult::read(parse(R"({"accepted":true,"currentActionId":"wave","state":"playing"})"));
    EXPECT_EQ(read, (RuntimeDecisionReportResult{true, "wave", "playing"}));
    // A refused report is still a valid reply, and a null currentActionId is read as no action.
    EXPECT_EQ(RuntimeDecisionReportResult::read(parse(R"({"accepted":false,"currentActionId":null,"state":"idle"})")),
              (RuntimeDecisionReportResult{false, std::nullopt, "idle"}));
    // Both required members are tried missing and with a wrong type. The text "true" is not taken
    // as a truth value, and a reply that is plain null fails in the same way as an incomplete one.
    for (const std::string_view bad : {R"({"accepted":"true","state":"idle"})", R"({"accepted":true})",
                                       R"({"accepted":true,"state":null})", R"({"state":"idle"})", "null"}) {
        SCOPED_TRACE(bad);
        const auto failure = failureOf([&] { RuntimeDecisionReportResult::read(parse(bad)); });
        EXPECT_EQ(failure.code, "runtime_report_invalid");
        EXPECT_EQ(failure.message, "Runtime report response is invalid");
    }
}

}  // namespace
}  // namespace plovtern
