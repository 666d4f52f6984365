/*
 * Checks what happens once a playback or movement ends: the active playback is closed, a return
 * state is chosen, and the continuation rules may start a follow-up action from there. A test
 * describes the request in a RequestSetup, make() parses it and finish() turns it into a decision;
 * the return-state table alone calls continuation_return_state directly. The order matters
 * throughout, because rules see the return state and the closing writes, and a new play then
 * writes over part of them. Random choices come from the runtime.randomSample signal, so the
 * outcomes are fixed. Times are measured against kOccurredAt, which lies 150 seconds after the
 * epoch.
 */
#include "runtime_core/decision_continuation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "RuntimeCoreTesting.hpp"
#include "runtime_core/json.hpp"
#include "runtime_core/memory.hpp"
#include "runtime_core/registry.hpp"
#include "runtime_core/registry_documents.hpp"

namespace plovtern_runtime::decision {
namespace {

using json::Value;
using plovtern::testing::kOccurredAt;
using plovtern::testing::parse;

// Gives null for an absent key, which lets a test tell "not written" from "written as an empty
// value"; at() can only check the second. The pointer goes into the passed object, so with a
// temporary it may only be used within the same expression.
const Value* find(const json::Value::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// The JSON parts are held as text so that a test can state them inline; make() parses them. The
// defaults describe a finished playback in the playing state with no memory, no signals and no
// available action, so a test that expects a rule to play has to fill in `available`.
struct RequestSetup {
    RuntimeEventType event = RuntimeEventType::PlaybackFinished;
    RuntimeState state = RuntimeState::Playing;
    std::optional<std::string> currentActionId;
    std::string memory = "{}";
    std::string signals = "{}";
    // Unset leaves the event's payload as it was constructed, with nothing parsed.
    std::optional<std::string> payload;
    std::vector<std::string> available;
    std::string occurredAt = kOccurredAt;
};

// The memory, signals and payload texts must each parse to a JSON object, because the result of
// object() is dereferenced without a check. A list or a bare number does not belong there.
RuntimeInput make(const RequestSetup& setup) {
    RuntimeInput request;
    request.state = setup.state;
    request.currentActionId = setup.currentActionId;
    request.event.type = setup.event;
    request.event.occurredAt = setup.occurredAt;
    if (setup.payload) request.event.payload = *parse(*setup.payload).object();
    request.memory = *parse(setup.memory).object();
    request.signals = *parse(setup.signals).object();
    request.capabilityReport.availableActions = setup.available;
    return request;
}

// Returns the text of one runtime.activePlayback record for splicing into a memory object. The
// action and policy are inserted unescaped, so they must not contain quotes or backslashes. The
// policy is what usually decides the return state in these tests: "idle" leads to Idle, "hold"
// keeps the current state.
std::string active(std::string_view action, std::string_view policy, int priority = 2) {
    return R"({"actionId": ")" + std::string(action) + R"(", "priority": )" + std::to_string(priority) +
           R"(, "interruptible": true, "state": "playing", "returnPolicy": ")" + std::string(policy) + R"("})";
}

// The registry is built on the first call and shared by all tests in the process. It is handed out
// as const, so a test that needs other rules works on a copy, as with_rules() does.
const RuntimeRegistry& shipped() {
    static const RuntimeRegistry registry = RuntimeRegistry::embedded();
    return registry;
}

// Copies the embedded registry and replaces its whole continuation manifest, so the compiled-in
// look reaction cannot fire in tests that use this. Everything else in the registry stays as
// embedded. `rules` must be the text of a JSON array, since it is placed directly after the
// "rules" key.
RuntimeRegistry with_rules(std::string_view rules) {
    RuntimeRegistry registry = shipped();
    registry.continuations = read_continuation_manifest(R"({"version": 1, "rules": )" + std::string(rules) + "}");
    return registry;
}

// Runs one complete decision from a setup. Nothing is carried from one call to the next: writes
// land in the returned decision and not in the setup, so calling it twice with the same setup
// starts from the same memory.
RuntimeDecision finish(const RequestSetup& setup, const RuntimeRegistry& registry = shipped(),
                       std::string_view driveWrites = "{}") {
    return playback_finished_decision(make(setup), registry, *parse(driveWrites).object());
}

// ---------------------------------------------------------------- closing the finished playback

TEST(FinishedPlayback, AMismatchedFinishLeavesTheActivePlaybackAlone) {
    RequestSetup setup;
    setup.state = RuntimeState::Reacting;
    // The record's policy is "idle", so closing it would move Reacting to Idle. Staying in
    // Reacting therefore shows that the return policy was not applied at all.
    setup.memory = R"({"runtime.activePlayback": )" + active("yawn", "idle") + "}";
    setup.payload = R"({"actionId": "wave"})";
    const auto decision = finish(setup, shipped(), R"({"drive.sleepiness.value": 51})");

    EXPECT_FALSE(decision.request);
    EXPECT_EQ(decision.nextState, RuntimeState::Reacting);
    EXPECT_TRUE(decision.effects.empty());
    EXPECT_EQ(decision.debug.selectedNodeId, "playback_finished");
    // The reason names the active action first and the action from the payload second.
    EXPECT_EQ(decision.debug.suppressedReasons, std::vector<std::string>{"active_playback_mismatch:yawn!=wave"});
    EXPECT_TRUE(decision.debug.capabilityMissing.empty());

    // The whole map is compared, not single keys. Only the event's own writes and the drive writes
    // may appear; a closing write such as an emptied runtime.activePlayback would make this fail.
    auto expected = memory::event_memory_writes(make(setup));
    expected["drive.sleepiness.value"] = Value::integer(51);
    EXPECT_EQ(decision.memoryWrites, expected);
}

// Both sources write runtime.eventCount. The stored count is 4 and only the drive writes carry 99,
// so finding 99 shows that they are merged after the event's writes.
TEST(FinishedPlayback, DriveWritesWinOverEventWrites) {
    RequestSetup setup;
    setup.memory = R"({"runtime.eventCount": 4})";
    const auto decision = finish(setup, shipped(), R"({"runtime.eventCount": 99})");
    EXPECT_EQ(decision.memoryWrites.at("runtime.eventCount"), Value::integer(99));
}

// A mismatch needs an actionId in the payload to compare with. Without one, the active record
// alone names the finished action, here "yawn".
TEST(FinishedPlayback, APayloadWithoutActionIdClosesTheActivePlayback) {
    RequestSetup setup;
    setup.memory = R"({"runtime.activePlayback": )" + active("yawn", "idle") + "}";
    setup.payload = R"({"other": "wave"})";
    const auto decision = finish(setup);

    EXPECT_TRUE(decision.debug.suppressedReasons.empty());
    EXPECT_EQ(decision.nextState, RuntimeState::Idle);
    EXPECT_EQ(decision.memoryWrites.at("runtime.lastFinishedActionId"), Value("yawn"));
    // Closing writes an empty value instead of leaving the key out; at() would throw if the key
    // were absent. Leaving it out would keep the old playback in stored memory.
    EXPECT_EQ(decision.memoryWrites.at("runtime.activePlayback"), Value());
    EXPECT_EQ(decision.memoryWrites.at("runtime.currentActionId"), Value());
}

// An actionId equal to the active one passes the comparison, and closing goes on as it does
// without a payload.
TEST(FinishedPlayback, AMatchingPayloadIsNoMismatch) {
    RequestSetup setup;
    setup.memory = R"({"runtime.activePlayback": )" + active("yawn", "idle") + "}";
    setup.payload = R"({"actionId": "yawn"})";
    const auto decision = finish(setup);
    EXPECT_TRUE(decision.debug.suppressedReasons.empty());
    EXPECT_EQ(decision.memoryWrites.at("runtime.lastFinishedActionId"), Value("yawn"));
}

// The state moves from Reacting to Idle, so both the entry time of the new state and the state
// that was left are recorded. The "idle" policy also empties the resume stack, even though none
// was stored here.
TEST(FinishedPlayback, ClosingWritesOnAStateChange) {
    RequestSetup setup;
    setup.state = RuntimeState::Reacting;
    setup.memory = R"({"runtime.activePlayback": )" + active("wave", "idle") + "}";
    const auto decision = finish(setup);

    EXPECT_FALSE(decision.request);
    EXPECT_EQ(decision.nextState, RuntimeState::Idle);
    EXPECT_EQ(decision.debug.selectedNodeId, "playback_finished");
    EXPECT_TRUE(decision.debug.suppressedReasons.empty());
    const auto& writes = decision.memoryWrites;
    EXPECT_EQ(writes.at("runtime.activePlayback"), Value());
    EXPECT_EQ(writes.at("runtime.currentActionId"), Value());
    EXPECT_EQ(writes.at("runtime.state"), Value("idle"));
    EXPECT_EQ(writes.at("state.idle.lastAt"), Value(kOccurredAt));
    EXPECT_EQ(writes.at("runtime.previousState"), Value("reacting"));
    EXPECT_EQ(writes.at("runtime.resumeStack"), Value(Value::Array{}));
    EXPECT_EQ(writes.at("runtime.lastFinishedActionId"), Value("wave"));
}

// Policy "hold" keeps Focused. The current state is still written, but the entry time and the
// previous state belong to a change of state: writing them here would restart the time spent in
// Focused and lose the real predecessor. Holding leaves the resume stack alone as well.
TEST(FinishedPlayback, NoStateChangeWritesNoEntryAndNoPreviousState) {
    RequestSetup setup;
    setup.state = RuntimeState::Focused;
    setup.memory = R"({"runtime.activePlayback": )" + active("wave", "hold") + "}";
    const auto decision = finish(setup);

    EXPECT_EQ(decision.nextState, RuntimeState::Focused);
    EXPECT_EQ(decision.memoryWrites.at("runtime.state"), Value("focused"));
    EXPECT_FALSE(find(decision.memoryWrites, "state.focused.lastAt"));
    EXPECT_FALSE(find(decision.memoryWrites, "runtime.previousState"));
    EXPECT_FALSE(find(decision.memoryWrites, "runtime.resumeStack"));
}

TEST(FinishedPlayback, WithoutAFinishedActionNoRuleIsTried) {
    // `next` is the state after closing, `node` the id reported when no rule plays, and
    // `clearsStack` tells whether runtime.resumeStack is among the writes.
    struct Case {
        const char* name;
        RuntimeEventType event;
        RuntimeState next;
        std::string node;
        bool clearsStack;
    };
    const std::vector<Case> cases{
        {"playback finished keeps the state", RuntimeEventType::PlaybackFinished, RuntimeState::Focused,
         "playback_finished", false},
        {"movement finished returns to idle", RuntimeEventType::MovementFinished, RuntimeState::Idle,
         "movement_finished", true},
    };
    // A rule that would play after anything.
    const auto registry = with_rules(R"([{"id": "any", "play": {"actionCandidates": ["wave"]}}])");
    // The setup has neither an active playback nor a current action, so there is no finished
    // action. The rule has no trigger and "wave" is available, which leaves the absent finished
    // action as the only thing that keeps it from playing. The active playback is still emptied
    // for both events.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSetup setup;
        setup.event = c.event;
        setup.state = RuntimeState::Focused;
        setup.available = {"wave"};
        const auto decision = finish(setup, registry);
        EXPECT_FALSE(decision.request);
        EXPECT_EQ(decision.nextState, c.next);
        EXPECT_EQ(decision.debug.selectedNodeId, c.node);
        EXPECT_FALSE(find(decision.memoryWrites, "runtime.lastFinishedActionId"));
        EXPECT_EQ(decision.memoryWrites.at("runtime.activePlayback"), Value());
        EXPECT_EQ(find(decision.memoryWrites, "runtime.resumeStack") != nullptr, c.clearsStack);
    }
}

TEST(FinishedPlayback, ThePayloadAloneNamesNoFinishedAction) {
    // Without an active playback the request's current action is the one that
    // finished; the payload only serves to detect a mismatch.
    const auto registry = with_rules(R"([{"id": "after_hop", "afterActions": ["hop"],
                                          "play": {"actionCandidates": ["wave"]}}])");
    // The payload names exactly the action the rule waits for, yet nothing plays and no finished
    // action is recorded.
    RequestSetup setup;
    setup.available = {"wave"};
    setup.payload = R"({"actionId": "hop"})";
    EXPECT_FALSE(finish(setup, registry).request);
    EXPECT_FALSE(find(finish(setup, registry).memoryWrites, "runtime.lastFinishedActionId"));

    // Now the current action is "hop" and the payload says "blink". That is no mismatch, because
    // the comparison is made with the active playback record and there is none. "hop" counts as
    // finished and the rule plays.
    setup.currentActionId = "hop";
    setup.payload = R"({"actionId": "blink"})";
    const auto decision = finish(setup, registry);
    ASSERT_TRUE(decision.request);
    EXPECT_EQ(decision.memoryWrites.at("runtime.lastFinishedActionId"), Value("hop"));
}

// ---------------------------------------------------------------- the return state

struct ReturnCase {
    const char* name;
    RuntimeEventType event;
    std::string memory;
    // In seconds, on the same scale as the deadlines in the resume stack.
    double now;
    RuntimeState expected;
    std::optional<std::string> resumeStack;  // the written stack, or none when not written
};

TEST(ContinuationReturnState, ByEventPolicyAndResumeStack) {
    // The newest entry is last and is tried first. At 150 the "focused" entry with deadline 100
    // has expired, so it is dropped, "ambient" is taken and an empty stack is written. At 100
    // "focused" is still valid, is taken, and "ambient" stays on the stack.
    const std::string stack = R"("runtime.resumeStack": [{"state": "ambient"}, {"state": "focused", "deadline": 100}])";
    // Builds a memory object around an active "wave" with the given policy. `more` holds further
    // members as text, without a leading comma or closing brace.
    const auto with = [](std::string_view policy, std::string_view more = "") {
        std::string memory = R"({"runtime.activePlayback": )" + active("wave", policy);
        if (!more.empty()) memory += ", " + std::string(more);
        return memory + "}";
    };
    // For previousStableState the stack is read from its end. Entries without a usable state are
    // discarded; in the "unusable entries" case the search drops five of them and stops at
    // "working", whose deadline "soon" is no number and so does not expire it. Older entries stay
    // on the written stack. The previous state is consulted only if the stack was empty or missing
    // to begin with, and only a stable one is accepted. If entries existed but all were discarded,
    // the result is Idle.
    const std::vector<ReturnCase> cases{
        {"playback without an active playback keeps the state", RuntimeEventType::PlaybackFinished, "{}", 150,
         RuntimeState::Reacting, std::nullopt},
        {"movement always returns to idle", RuntimeEventType::MovementFinished, with("hold"), 150, RuntimeState::Idle,
         std::nullopt},
        {"no return policy", RuntimeEventType::PlaybackFinished,
         R"({"runtime.activePlayback": {"actionId": "wave", "priority": 1, "interruptible": true}})", 150,
         RuntimeState::Idle, "[]"},
        {"policy idle", RuntimeEventType::PlaybackFinished, with("idle"), 150, RuntimeState::Idle, "[]"},
        {"policy hold", RuntimeEventType::PlaybackFinished, with("hold"), 150, RuntimeState::Reacting, std::nullopt},
        {"policy naming a state", RuntimeEventType::PlaybackFinished, with("resting"), 150, RuntimeState::Resting,
         std::nullopt},
        {"policy naming nothing", RuntimeEventType::PlaybackFinished, with("sideways"), 150, RuntimeState::Idle,
         std::nullopt},
        {"expired newest entry", RuntimeEventType::PlaybackFinished, with("previousStableState", stack), 150,
         RuntimeState::Ambient, "[]"},
        {"deadline equal to now is still valid", RuntimeEventType::PlaybackFinished,
         with("previousStableState", stack), 100, RuntimeState::Focused, R"([{"state": "ambient"}])"},
        {"empty stack falls back to a stable previous state", RuntimeEventType::PlaybackFinished,
         with("previousStableState", R"("runtime.resumeStack": [], "runtime.previousState": "focused")"), 150,
         RuntimeState::Focused, "[]"},
        {"a previous state that is not stable", RuntimeEventType::PlaybackFinished,
         with("previousStableState", R"("runtime.previousState": "reacting")"), 150, RuntimeState::Idle, "[]"},
        {"a stack that is no array counts as missing", RuntimeEventType::PlaybackFinished,
         with("previousStableState", R"("runtime.resumeStack": {"state": "focused"}, "runtime.previousState": "working")"),
         150, RuntimeState::Working, "[]"},
        {"unusable entries are passed over", RuntimeEventType::PlaybackFinished,
         with("previousStableState",
              R"("runtime.resumeStack": [{"state": "hiding", "decisionId": "a"}, {"state": "working", "deadline": "soon"},
                 5, {}, {"state": "Focused"}, {"state": 3}, {"deadline": 900}])"),
         150, RuntimeState::Working, R"([{"state": "hiding", "decisionId": "a"}])"},
        {"an entry may name an unstable state", RuntimeEventType::PlaybackFinished,
         with("previousStableState", R"("runtime.resumeStack": [{"state": "ambient"}, {"state": "playing"}])"), 150,
         RuntimeState::Playing, R"([{"state": "ambient"}])"},
        {"every entry discarded ignores the previous state", RuntimeEventType::PlaybackFinished,
         with("previousStableState",
              R"("runtime.resumeStack": [{"state": "ambient", "deadline": 10}, []], "runtime.previousState": "focused")"),
         150, RuntimeState::Idle, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSetup setup;
        setup.event = c.event;
        // Reacting is the starting state in each case, so a kept state cannot be confused with a
        // fall back to Idle.
        setup.state = RuntimeState::Reacting;
        setup.memory = c.memory;
        // Starts empty for each case, so a resume stack found afterwards was written by this very
        // call. A missing one means that the stored stack is to stay as it is, which differs from
        // writing an empty list.
        json::Value::Object writes;
        EXPECT_EQ(continuation_return_state(make(setup), writes, c.now), c.expected);
        const Value* written = find(writes, "runtime.resumeStack");
        if (c.resumeStack) {
            // Stops the test before the null pointer would be dereferenced below. The remaining
            // cases of the table are then not run.
            ASSERT_TRUE(written);
            EXPECT_EQ(*written, parse(*c.resumeStack));
        } else {
            EXPECT_FALSE(written);
        }
    }
}

// The event happens at 150 seconds, equal to the deadline, so "focused" is just still valid. A
// clock read at run time would find the entry long expired and choose Ambient instead.
TEST(ContinuationReturnState, TheDecisionUsesTheEventTime) {
    RequestSetup setup;
    setup.state = RuntimeState::Reacting;
    setup.memory = R"({"runtime.activePlayback": )" + active("wave", "previousStableState") +
                  R"(, "runtime.resumeStack": [{"state": "ambient"}, {"state": "focused", "deadline": 150}]})";
    const auto decision = finish(setup);
    EXPECT_EQ(decision.nextState, RuntimeState::Focused);
    EXPECT_EQ(decision.memoryWrites.at("runtime.resumeStack"), parse(R"([{"state": "ambient"}])"));
    EXPECT_EQ(decision.memoryWrites.at("runtime.previousState"), Value("reacting"));
}

// continuation_return_state itself writes no stack for a finished movement, as the table above
// shows; the complete decision does, and empties it. The stored "focused" entry and the
// previousStableState policy are both passed over, since a movement ends in Idle.
TEST(ContinuationReturnState, MovementFinishedEmptiesTheResumeStack) {
    RequestSetup setup;
    setup.event = RuntimeEventType::MovementFinished;
    setup.state = RuntimeState::Locomotion;
    setup.memory = R"({"runtime.activePlayback": )" + active("walk_left", "previousStableState") +
                  R"(, "runtime.resumeStack": [{"state": "focused"}]})";
    const auto decision = finish(setup);
    EXPECT_EQ(decision.nextState, RuntimeState::Idle);
    EXPECT_EQ(decision.memoryWrites.at("runtime.resumeStack"), Value(Value::Array{}));
    EXPECT_EQ(decision.debug.selectedNodeId, "movement_finished");
    EXPECT_EQ(decision.memoryWrites.at("runtime.lastFinishedActionId"), Value("walk_left"));
}

// ---------------------------------------------------------------- the compiled-in look reaction

RequestSetup look_finished(std::string signals, std::vector<std::string> available = {"curious", "happy"}) {
    // The finished look has policy "idle", so the return state is Idle, one of the states in which
    // the look rule may play. The two default candidates are both available, which leaves the
    // choice to the samples.
    RequestSetup setup;
    setup.state = RuntimeState::Playing;
    setup.currentActionId = "idle_look_left";
    setup.memory = R"({"runtime.activePlayback": )" + active("idle_look_left", "idle") + "}";
    setup.signals = std::move(signals);
    setup.available = std::move(available);
    return setup;
}

TEST(LookReaction, PlaysTheCandidateTheSecondSamplePicks) {
    // The first sample is drawn for the chance: 0.31 passes, while 0.32 would not. The second
    // picks among the two candidates: 0.49 * 2 = 0.98 falls in the first share, "curious".
    const auto decision = finish(look_finished(R"({"runtime.randomSample": [0.31, 0.49]})"));
    ASSERT_TRUE(decision.request);
    RuntimePlayRequest expected;
    expected.channel = RuntimeChannel::Base;
    expected.actionId = "curious";
    expected.fallbackAction = "wave";
    expected.playbackMode = RuntimePlaybackMode::Oneshot;
    expected.priority = 3;
    expected.interruptible = true;
    expected.state = RuntimeState::Reacting;
    expected.reason = "Curious after noticing";
    expected.returnPolicy = "previousStableState";
    // Compares the complete request, so fields not set above, such as the resume checkpoint, must
    // keep their defaults.
    EXPECT_EQ(*decision.request, expected);
    EXPECT_EQ(decision.nextState, RuntimeState::Reacting);
    EXPECT_EQ(decision.debug.selectedNodeId, "continuation_look_reaction");
    EXPECT_TRUE(decision.debug.suppressedReasons.empty());

    RuntimeEffect effect;
    effect.type = RuntimeEffectType::RecordMemory;
    // The key is also the middle part of the marker names in memory: marker.<key>.lastAt and
    // marker.<key>.count. The value is the id of the rule that played.
    effect.key = "continuation.look_reaction";
    effect.value = "continuation_look_reaction";
    EXPECT_EQ(decision.effects, std::vector<RuntimeEffect>{effect});

    const auto& writes = decision.memoryWrites;
    EXPECT_EQ(writes.at("marker.continuation.look_reaction.lastAt"), Value(kOccurredAt));
    // No count was stored, so counting starts from zero.
    EXPECT_EQ(writes.at("marker.continuation.look_reaction.count"), Value::integer(1));
    EXPECT_EQ(writes.at("runtime.currentActionId"), Value("curious"));
    EXPECT_EQ(writes.at("runtime.state"), Value("reacting"));
    EXPECT_EQ(writes.at("runtime.lastSelectedNodeId"), Value("continuation_look_reaction"));
    EXPECT_EQ(writes.at("runtime.lastActionChannel"), Value("base"));
    EXPECT_EQ(writes.at("family.emotion.count"), Value::integer(1));
    // Written while closing the look. It has to survive the writes of the new play, which replace
    // the current action and the active playback.
    EXPECT_EQ(writes.at("runtime.lastFinishedActionId"), Value("idle_look_left"));
    // Recorded from the return state: the pet reacts out of idle and comes back to it.
    EXPECT_EQ(writes.at("runtime.previousState"), Value("idle"));
    const auto& record = *writes.at("runtime.activePlayback").object();
    EXPECT_EQ(record.at("actionId"), Value("curious"));
    EXPECT_EQ(record.at("state"), Value("reacting"));
    EXPECT_EQ(record.at("returnPolicy"), Value("previousStableState"));
    // The new play pushes the return state, Idle, onto the stack. Its own policy is
    // previousStableState, so this entry is what brings the pet back when "curious" finishes.
    const auto* stack = writes.at("runtime.resumeStack").array();
    ASSERT_TRUE(stack);
    ASSERT_EQ(stack->size(), 1u);
    EXPECT_EQ((*stack)[0].object()->at("state"), Value("idle"));
    const auto* recent = writes.at("runtime.recentActions").array();
    // The newest action is at the end of the list.
    ASSERT_TRUE(recent);
    EXPECT_EQ(recent->back().object()->at("source"), Value("director"));
    EXPECT_EQ(recent->back().object()->at("family"), Value("emotion"));
}

TEST(LookReaction, SamplesDecideWhetherAndWhich) {
    struct Case {
        const char* name;
        std::string signals;
        std::vector<std::string> available;
        std::optional<std::string> action;
    };
    const std::vector<std::string> both{"curious", "happy"};
    // The samples are used in order, first for the chance and then for the pick. A read past the
    // end acts like a high value: it fails the chance and picks the last candidate. That is why a
    // single sample of 0.1 passes and then gives "happy", and why an empty list fails at once. A
    // signal that is absent altogether differs, as its first sample counts as 0 and passes. In the
    // last case "wave" is available but is only the fallback action, and it does not stand in for
    // a candidate.
    const std::vector<Case> cases{
        {"chance just met", R"({"runtime.randomSample": [0.31, 0.49]})", both, "curious"},
        {"a second sample of one half picks the second", R"({"runtime.randomSample": [0.31, 0.5]})", both, "happy"},
        {"the chance needs a sample strictly below it", R"({"runtime.randomSample": [0.32, 0.1]})", both,
         std::nullopt},
        {"one sample: the pick reads past the end", R"({"runtime.randomSample": [0.1]})", both, "happy"},
        {"a number is one sample", R"({"runtime.randomSample": 0.1})", both, "happy"},
        {"no samples at all: sample 0, then past the end", "{}", both, "happy"},
        {"a list without numbers fails the chance", R"({"runtime.randomSample": ["x"]})", both, std::nullopt},
        {"an empty list fails the chance", R"({"runtime.randomSample": []})", both, std::nullopt},
        {"only one candidate available", R"({"runtime.randomSample": [0.0, 0.9]})", {"curious"}, "curious"},
        {"no candidate available", R"({"runtime.randomSample": [0.0, 0.9]})", {"wave"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = finish(look_finished(c.signals, c.available));
        if (c.action) {
            ASSERT_TRUE(decision.request);
            EXPECT_EQ(decision.request->actionId, *c.action);
        } else {
            // A rule that does not play leaves no trace: no effects and no node id of its own. The
            // closing of the look still takes place.
            EXPECT_FALSE(decision.request);
            EXPECT_EQ(decision.nextState, RuntimeState::Idle);
            EXPECT_EQ(decision.debug.selectedNodeId, "playback_finished");
            EXPECT_TRUE(decision.effects.empty());
            EXPECT_EQ(decision.memoryWrites.at("runtime.lastFinishedActionId"), Value("idle_look_left"));
        }
    }
}

TEST(LookReaction, RuleGates) {
    // `activeRecord` sets the finished action and, through its policy, the return state.
    // `moreMemory` holds further members to splice in, or is empty.
    struct Case {
        const char* name;
        RuntimeState state;
        std::string activeRecord;
        std::string moreMemory;
        std::optional<std::string> action;
    };
    // Started at 120, which is 30 seconds before the event.
    const auto recent_curious = R"("runtime.recentActions": [{"actionName": "curious", "family": "emotion",
                                   "source": "director", "stateName": "reacting", "startedAt": 120}])";
    // The state gate looks at the return state, so the first two cases use "hold" to keep Ambient
    // and Focused, while the "idle" policy turns Playing into Idle. In the "blink" case the
    // current action is still idle_look_left, which would fit the rule; the active record takes
    // precedence over it. For the marker, 30 seconds is too recent and 45 seconds is enough, so
    // the age equal to the limit passes if the limit is 45.
    const std::vector<Case> cases{
        {"ambient return state is allowed", RuntimeState::Ambient, active("idle_look_right", "hold"), "", "curious"},
        {"focused return state is not", RuntimeState::Focused, active("idle_look_right", "hold"), "", std::nullopt},
        {"another finished action", RuntimeState::Playing, active("blink", "idle"), "", std::nullopt},
        {"marker 30 s old", RuntimeState::Playing, active("idle_look_left", "idle"),
         R"("marker.continuation.look_reaction.lastAt": "1970-01-01T00:02:00Z")", std::nullopt},
        {"marker 45 s old", RuntimeState::Playing, active("idle_look_left", "idle"),
         R"("marker.continuation.look_reaction.lastAt": "1970-01-01T00:01:45Z")", "curious"},
        {"curious played 30 s ago leaves happy", RuntimeState::Playing, active("idle_look_left", "idle"),
         recent_curious, "happy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 0.1 passes the chance and 0.2 picks the first of two candidates (0.2 * 2 = 0.4), so
        // "happy" can only appear once "curious" has been filtered out.
        auto setup = look_finished(R"({"runtime.randomSample": [0.1, 0.2]})");
        setup.state = c.state;
        setup.memory = R"({"runtime.activePlayback": )" + c.activeRecord +
                      (c.moreMemory.empty() ? "" : ", " + c.moreMemory) + "}";
        const auto decision = finish(setup);
        if (c.action) {
            ASSERT_TRUE(decision.request);
            EXPECT_EQ(decision.request->actionId, *c.action);
        } else {
            EXPECT_FALSE(decision.request);
        }
    }
}

// Availability and cooldown each remove one candidate, and nothing is left to pick from. The
// marker must not be written in that case, or a reaction that never played would start the rule's
// waiting time.
TEST(LookReaction, CuriousCoolingDownAndHappyUnavailableEndsWithout) {
    auto setup = look_finished(R"({"runtime.randomSample": [0.1, 0.2]})", {"curious"});
    setup.memory = R"({"runtime.activePlayback": )" + active("idle_look_left", "idle") +
                  R"(, "runtime.recentActions": [{"actionName": "curious", "family": "emotion",
                      "source": "director", "stateName": "reacting", "startedAt": 120}]})";
    const auto decision = finish(setup);
    EXPECT_FALSE(decision.request);
    EXPECT_EQ(decision.nextState, RuntimeState::Idle);
    EXPECT_FALSE(find(decision.memoryWrites, "marker.continuation.look_reaction.count"));
}

// The stored marker is 150 seconds old, past the waiting time, so the rule may play and raises the
// count from 4 to 5.
TEST(LookReaction, MarkerCountGrowsFromTheStoredOne) {
    auto setup = look_finished(R"({"runtime.randomSample": [0.1, 0.2]})");
    setup.memory = R"({"runtime.activePlayback": )" + active("idle_look_left", "idle") +
                  R"(, "marker.continuation.look_reaction.count": 4,
                      "marker.continuation.look_reaction.lastAt": "1970-01-01T00:00:00Z"})";
    const auto decision = finish(setup);
    ASSERT_TRUE(decision.request);
    EXPECT_EQ(decision.memoryWrites.at("marker.continuation.look_reaction.count"), Value::integer(5));
}

// ---------------------------------------------------------------- rule evaluation

// The finished action is "wave"; "hop", "blink" and "greet" are available.
RequestSetup wave_finished(std::string signals = R"({"runtime.randomSample": [0.5, 0.5, 0.5]})") {
    // Closing "wave" with policy "idle" makes Idle the return state that allowedStates and
    // suppressedStates are tested against. "curious" is left out of the available actions, so the
    // rule tests can use it as a candidate that cannot play.
    RequestSetup setup;
    setup.state = RuntimeState::Playing;
    setup.memory = R"({"runtime.activePlayback": )" + active("wave", "idle") + "}";
    setup.signals = std::move(signals);
    setup.available = {"hop", "blink", "greet"};
    return setup;
}

struct RuleCase {
    const char* name;
    std::string rules;
    std::optional<std::string> node;  // the rule that plays, or none
    // Must be set whenever `node` is, because expect_rules dereferences it without a check.
    std::optional<std::string> action;
};

// Each case gets its own registry and starts from the same setup, so cases do not influence each
// other. When no rule plays, the reported node has to be the default for the event. A failing
// ASSERT_TRUE leaves only this helper; the calling test continues after it.
void expect_rules(const std::vector<RuleCase>& cases, const RequestSetup& setup) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = finish(setup, with_rules(c.rules));
        if (c.node) {
            ASSERT_TRUE(decision.request);
            EXPECT_EQ(decision.debug.selectedNodeId, *c.node);
            EXPECT_EQ(decision.request->actionId, *c.action);
        } else {
            EXPECT_FALSE(decision.request);
            EXPECT_EQ(decision.debug.selectedNodeId, setup.event == RuntimeEventType::MovementFinished
                                                         ? "movement_finished"
                                                         : "playback_finished");
        }
    }
}

TEST(ContinuationRules, TriggersStatesAndConditions) {
    // An absent list and an empty one mean different things. Without afterActions any finished
    // action fits, but with an empty list none does; the same holds for allowedStates, while an
    // empty suppressedStates blocks nothing. States are compared with the return state Idle, not
    // with the Playing state of the request. The last case passes because closing has just stored
    // the event time as the entry into Idle, so the elapsed time is 0.
    const std::vector<RuleCase> cases{
        {"no rules", "[]", std::nullopt, std::nullopt},
        {"neither afterActions nor afterMovement fits any action",
         R"([{"id": "r", "play": {"actionCandidates": ["hop"]}}])", "r", "hop"},
        {"an empty afterActions never fits",
         R"([{"id": "r", "afterActions": [], "play": {"actionCandidates": ["hop"]}}])", std::nullopt, std::nullopt},
        {"afterActions naming another action",
         R"([{"id": "r", "afterActions": ["blink"], "play": {"actionCandidates": ["hop"]}}])", std::nullopt,
         std::nullopt},
        {"afterMovement does not fit a finished playback",
         R"([{"id": "r", "afterMovement": true, "afterActions": ["wave"], "play": {"actionCandidates": ["hop"]}}])",
         std::nullopt, std::nullopt},
        {"suppressed return state",
         R"([{"id": "r", "suppressedStates": ["idle"], "play": {"actionCandidates": ["hop"]}}])", std::nullopt,
         std::nullopt},
        {"an empty suppressed list suppresses nothing",
         R"([{"id": "r", "suppressedStates": [], "play": {"actionCandidates": ["hop"]}}])", "r", "hop"},
        {"an empty allowed list allows nothing",
         R"([{"id": "r", "allowedStates": [], "play": {"actionCandidates": ["hop"]}}])", std::nullopt, std::nullopt},
        {"allowed return state", R"([{"id": "r", "allowedStates": ["idle"], "play": {"actionCandidates": ["hop"]}}])",
         "r", "hop"},
        {"failing conditions skip to the next rule",
         R"([{"id": "a", "conditions": {"all": [{"capability": "nope"}]}, "play": {"actionCandidates": ["hop"]}},
             {"id": "b", "play": {"actionCandidates": ["blink"]}}])",
         "b", "blink"},
        {"conditions see the closing writes",
         R"([{"id": "r", "conditions": {"all": [{"memory": "state.idle.elapsed", "op": "<=", "value": 0}]},
             "play": {"actionCandidates": ["hop"]}}])",
         "r", "hop"},
    };
    expect_rules(cases, wave_finished());
}

TEST(ContinuationRules, AfterMovementFitsAFinishedMovement) {
    auto setup = wave_finished();
    setup.event = RuntimeEventType::MovementFinished;
    // The finished action is "wave" in both cases and afterActions names only "blink". With
    // afterMovement the list is not consulted and the rule fits; without it the list decides and
    // the rule is skipped.
    const std::vector<RuleCase> cases{
        {"afterMovement", R"([{"id": "r", "afterMovement": true, "afterActions": ["blink"],
                              "play": {"actionCandidates": ["hop"]}}])",
         "r", "hop"},
        {"afterActions still tested for rules that are not afterMovement",
         R"([{"id": "r", "afterActions": ["blink"], "play": {"actionCandidates": ["hop"]}}])", std::nullopt,
         std::nullopt},
    };
    expect_rules(cases, setup);
}

TEST(ContinuationRules, ChanceAndTheSharedDrawCounter) {
    // A chance passes if the sample is strictly below it: 0.5 passes 0.6 but not 0.5. A numeric
    // probabilitySignal replaces the rule's probability, so 0.95 beats 0.0; a label is ignored,
    // leaving the probability or, without one, no test at all. In the last case, giving the draw
    // of rule a back would make rule b test 0.5 against 0.5 and fail, and nothing would play.
    const std::vector<RuleCase> cases{
        {"probability met", R"([{"id": "r", "probability": 0.6, "play": {"actionCandidates": ["hop"]}}])", "r", "hop"},
        {"probability missed", R"([{"id": "r", "probability": 0.5, "play": {"actionCandidates": ["hop"]}}])",
         std::nullopt, std::nullopt},
        {"a chance above one is one", R"([{"id": "r", "probability": 7, "play": {"actionCandidates": ["hop"]}}])",
         "r", "hop"},
        {"the signal wins over the probability",
         R"([{"id": "r", "probability": 0.0, "probabilitySignal": "custom.chance",
             "play": {"actionCandidates": ["hop"]}}])",
         "r", "hop"},
        {"a signal that is no number leaves the probability",
         R"([{"id": "r", "probability": 0.0, "probabilitySignal": "custom.label",
             "play": {"actionCandidates": ["hop"]}}])",
         std::nullopt, std::nullopt},
        {"a signal that is no number and no probability: no chance test",
         R"([{"id": "r", "probabilitySignal": "custom.label", "play": {"actionCandidates": ["hop"]}}])", "r", "hop"},
        // Samples 0.5, 0.2, 0.7: rule a draws 0.5 and fails, rule b draws 0.2 and passes,
        // and b's pick reads 0.7 from three candidates.
        {"a failed chance keeps its draw",
         R"([{"id": "a", "probability": 0.4, "play": {"actionCandidates": ["hop"]}},
             {"id": "b", "probability": 0.5,
              "selector": {"type": "randomCandidate",
                           "candidates": [{"action": "hop"}, {"action": "blink"}, {"action": "greet"}]},
              "play": {}}])",
         "b", "greet"},
    };
    expect_rules(cases, wave_finished(R"({"runtime.randomSample": [0.5, 0.2, 0.7], "custom.chance": 0.95,
                                          "custom.label": "high"})"));
}

TEST(ContinuationRules, AFittingRuleWithoutCandidatesEndsTheSearch) {
    // The search commits to the first rule whose triggers, states, conditions and chance fit,
    // before its candidates are known. If that rule then has nothing to play, later rules are not
    // tried. In the "unknown side" case the signal custom.side is absent, so neither list is
    // chosen.
    const std::vector<RuleCase> cases{
        {"direct candidates unavailable",
         R"([{"id": "a", "play": {"actionCandidates": ["curious"]}},
             {"id": "b", "play": {"actionCandidates": ["hop"]}}])",
         std::nullopt, std::nullopt},
        {"no direct candidates at all",
         R"([{"id": "a", "play": {}}, {"id": "b", "play": {"actionCandidates": ["hop"]}}])", std::nullopt,
         std::nullopt},
        {"selector candidates all cooling down",
         R"([{"id": "a", "selector": {"type": "randomCandidate", "perActionCooldownSeconds": 60,
                                      "candidates": [{"action": "hop"}]}, "play": {}},
             {"id": "b", "play": {"actionCandidates": ["blink"]}}])",
         std::nullopt, std::nullopt},
        {"unknown side",
         R"([{"id": "a", "sideCandidates": {"signal": "custom.side", "left": ["hop"], "right": ["blink"]}, "play": {}},
             {"id": "b", "play": {"actionCandidates": ["blink"]}}])",
         std::nullopt, std::nullopt},
        {"a skipped rule does not end it",
         R"([{"id": "a", "afterActions": ["hop"], "play": {"actionCandidates": ["curious"]}},
             {"id": "b", "play": {"actionCandidates": ["hop"]}}])",
         "b", "hop"},
    };
    auto setup = wave_finished();
    // "hop" started at 100, 50 seconds before the event, so it is still cooling down under the
    // selector's 60 seconds. The last case nevertheless plays "hop", because that cooldown belongs
    // to the selector and a direct list does not apply it.
    setup.memory = R"({"runtime.activePlayback": )" + active("wave", "idle") +
                  R"(, "runtime.recentActions": [{"actionName": "hop", "family": "misc", "source": "director",
                                                   "stateName": "idle", "startedAt": 100}]})";
    expect_rules(cases, setup);
}

TEST(ContinuationRules, CandidateSources) {
    // Side candidates come first, then the selector, then the play's own list; a lower source is
    // not consulted when a higher one is present. The direct list is filtered by availability with
    // order and duplicates kept: "curious" drops out, leaving blink, hop, blink, and sample 0.0
    // takes the first.
    const std::vector<RuleCase> cases{
        {"direct list keeps the available entries in order",
         R"([{"id": "r", "play": {"actionCandidates": ["curious", "blink", "hop", "blink"]}}])", "r", "blink"},
        {"side candidates by the named signal",
         R"([{"id": "r", "sideCandidates": {"signal": "custom.side", "left": ["hop"], "right": ["blink"]},
             "play": {"actionCandidates": ["greet"]}}])",
         "r", "hop"},
        {"side candidates by the pointer's side",
         R"([{"id": "r", "sideCandidates": {"signal": "pointer.side", "left": ["hop"], "right": ["blink"]},
             "play": {}}])",
         "r", "blink"},
        {"side candidates win over a selector",
         R"([{"id": "r", "sideCandidates": {"signal": "custom.side", "left": ["greet"], "right": []},
             "selector": {"type": "randomCandidate", "candidates": [{"action": "hop"}]}, "play": {}}])",
         "r", "greet"},
        {"the selector wins over the play's list",
         R"([{"id": "r", "selector": {"type": "randomCandidate", "candidates": [{"action": "hop"}]},
             "play": {"actionCandidates": ["blink"]}}])",
         "r", "hop"},
        {"the selector skips unavailable candidates",
         R"([{"id": "r", "selector": {"type": "randomCandidate",
                                      "candidates": [{"action": "curious"}, {"action": "greet"}]}, "play": {}}])",
         "r", "greet"},
    };
    // The two side signals disagree on purpose, "left" and "right", so each case shows which
    // signal the rule read. None of the rules has a chance, so the single sample goes to the pick.
    auto setup = wave_finished(R"({"runtime.randomSample": [0.0], "custom.side": "left", "pointer.distance": 40,
                                  "pointer.side": "right"})");
    expect_rules(cases, setup);
}

TEST(ContinuationRules, TheSamplePicksByItsShareOfTheList) {
    const auto registry = with_rules(R"([{"id": "r", "selector": {"type": "randomCandidate",
        "candidates": [{"action": "hop"}, {"action": "blink"}, {"action": "greet"}]}, "play": {}}])");
    // The index is the sample times the number of candidates, rounded down and kept within the
    // list. 0.3333 * 3 = 0.9999 gives 0, and 0.34 * 3 = 1.02 gives 1. 1.0 * 3 = 3 would lie past
    // the end and is brought back to the last index, 2; samples below 0 or above 1 are limited in
    // the same way.
    for (const auto& [sample, action] : std::vector<std::pair<std::string, std::string>>{
             {"0.0", "hop"}, {"0.3333", "hop"}, {"0.34", "blink"}, {"0.9", "greet"}, {"1.0", "greet"},
             {"-2", "hop"}, {"5", "greet"}}) {
        SCOPED_TRACE(sample);
        const auto decision = finish(wave_finished(R"({"runtime.randomSample": )" + sample + "}"), registry);
        ASSERT_TRUE(decision.request);
        EXPECT_EQ(decision.request->actionId, action);
    }
}

// ---------------------------------------------------------------- the continuation's play request

TEST(ContinuationPlay, DefaultsOfAnEmptyPlay) {
    const auto decision = finish(wave_finished(), with_rules(R"([{"id": "bare", "play": {"actionCandidates": ["hop"]}}])"));
    ASSERT_TRUE(decision.request);
    RuntimePlayRequest expected;
    expected.channel = RuntimeChannel::Base;
    expected.actionId = "hop";
    // With no status the reason falls back to the rule id, and with no returnPolicy,
    // shouldReturnToIdle or loop mode the policy is "idle".
    expected.fallbackAction = "idle";
    expected.playbackMode = RuntimePlaybackMode::Oneshot;
    expected.priority = 0;
    expected.interruptible = true;
    expected.state = RuntimeState::Idle;
    expected.reason = "bare";
    expected.returnPolicy = "idle";
    EXPECT_EQ(*decision.request, expected);
    EXPECT_EQ(decision.nextState, RuntimeState::Idle);
    EXPECT_TRUE(decision.effects.empty());
    // The play names no memoryFamily, so the family of the action itself is counted.
    EXPECT_EQ(decision.memoryWrites.at("family.misc.count"), Value::integer(1));
}

TEST(ContinuationPlay, EveryPlayFieldReachesTheRequest) {
    // The explicit returnPolicy wins over shouldReturnToIdle, which alone would give "idle". The
    // status becomes the reason. memoryFamily "care" replaces the family "greet" would count under
    // otherwise, "interaction".
    const auto decision = finish(wave_finished(), with_rules(R"([{"id": "full", "play": {
        "actionCandidates": ["greet"], "fallbackAction": "wave", "playbackMode": "loop", "shouldReturnToIdle": true,
        "state": "focused", "returnPolicy": "previousStableState", "priority": 9, "interruptible": false,
        "memoryFamily": "care", "status": "Saying hello", "resumeCheckpoint": "greeting",
        "resumeDeadlineSeconds": 12.5}}])"));
    ASSERT_TRUE(decision.request);
    RuntimePlayRequest expected;
    expected.channel = RuntimeChannel::Base;
    expected.actionId = "greet";
    expected.fallbackAction = "wave";
    expected.playbackMode = RuntimePlaybackMode::Loop;
    expected.priority = 9;
    expected.interruptible = false;
    expected.state = RuntimeState::Focused;
    expected.reason = "Saying hello";
    expected.returnPolicy = "previousStableState";
    expected.resumeCheckpoint = "greeting";
    expected.resumeDeadlineSeconds = 12.5;
    EXPECT_EQ(*decision.request, expected);
    EXPECT_EQ(decision.nextState, RuntimeState::Focused);
    EXPECT_EQ(decision.memoryWrites.at("family.care.count"), Value::integer(1));
    // The checkpoint is stored in the active playback record too, so it is still known in later
    // requests and not only in this one.
    const auto& record = *decision.memoryWrites.at("runtime.activePlayback").object();
    EXPECT_EQ(record.at("resumeCheckpoint"), Value("greeting"));
    // A continuation has no cooldown of its own.
    EXPECT_FALSE(find(decision.memoryWrites, "runtime.lastAutomaticActionAt"));
}

TEST(ContinuationPlay, ReturnPolicyStateAndInterruptibleDefaults) {
    struct Case {
        const char* name;
        // Members to splice in after actionCandidates, without surrounding braces. It must not be
        // empty, because a comma already precedes it.
        std::string play;
        std::string returnPolicy;
        RuntimeState state;
        bool interruptible;
    };
    // With no explicit returnPolicy, shouldReturnToIdle decides if it is given, and otherwise the
    // playback mode does: only "loop" leads to "hold", even the mode called "hold" gives "idle".
    // State names are matched with their exact case, so "Reacting" is not recognised and the play
    // runs in Idle. A high priority does not make a play uninterruptible.
    const std::vector<Case> cases{
        {"loop without a policy holds", R"("playbackMode": "loop")", "hold", RuntimeState::Idle, true},
        {"oneshot without a policy returns to idle", R"("playbackMode": "oneshot")", "idle", RuntimeState::Idle,
         true},
        {"hold mode returns to idle", R"("playbackMode": "hold")", "idle", RuntimeState::Idle, true},
        {"shouldReturnToIdle false holds", R"("shouldReturnToIdle": false)", "hold", RuntimeState::Idle, true},
        {"shouldReturnToIdle true over a loop", R"("playbackMode": "loop", "shouldReturnToIdle": true)", "idle",
         RuntimeState::Idle, true},
        {"a capitalised state plays in idle", R"("state": "Reacting")", "idle", RuntimeState::Idle, true},
        {"a known state", R"("state": "reacting")", "idle", RuntimeState::Reacting, true},
        {"priority 9 alone stays interruptible", R"("priority": 9)", "idle", RuntimeState::Idle, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = finish(
            wave_finished(), with_rules(R"([{"id": "r", "play": {"actionCandidates": ["hop"], )" + c.play + "}}]"));
        ASSERT_TRUE(decision.request);
        EXPECT_EQ(decision.request->returnPolicy, c.returnPolicy);
        EXPECT_EQ(decision.request->state, c.state);
        EXPECT_EQ(decision.nextState, c.state);
        EXPECT_EQ(decision.request->interruptible, c.interruptible);
    }
}

TEST(ContinuationPlay, SelectorCandidateOverridesThePlay) {
    // Wraps one candidate in a rule whose play sets the same three fields, so it shows which of
    // the two levels supplied each value.
    const auto rules = [](std::string_view candidate) {
        return with_rules(R"([{"id": "r", "selector": {"type": "randomCandidate", "candidates": [)" +
                          std::string(candidate) +
                          R"(]}, "play": {"fallbackAction": "blink", "memoryFamily": "care", "status": "Play status"}}])");
    };
    auto decision = finish(wave_finished(), rules(R"({"action": "hop", "fallbackAction": "wave",
                                                       "memoryFamily": "emotion", "status": "Hopping"})"));
    ASSERT_TRUE(decision.request);
    EXPECT_EQ(decision.request->fallbackAction, "wave");
    EXPECT_EQ(decision.request->reason, "Hopping");
    EXPECT_EQ(decision.memoryWrites.at("family.emotion.count"), Value::integer(1));

    // Without values on the candidate, those of the play apply.
    decision = finish(wave_finished(), rules(R"({"action": "hop"})"));
    ASSERT_TRUE(decision.request);
    EXPECT_EQ(decision.request->fallbackAction, "blink");
    EXPECT_EQ(decision.request->reason, "Play status");
    EXPECT_EQ(decision.memoryWrites.at("family.care.count"), Value::integer(1));

    // With neither level set, the defaults apply: fallback "idle", the rule id as reason, and the
    // action's own family.
    decision = finish(wave_finished(), with_rules(R"([{"id": "r", "selector": {"type": "randomCandidate",
        "candidates": [{"action": "greet"}]}, "play": {}}])"));
    ASSERT_TRUE(decision.request);
    EXPECT_EQ(decision.request->fallbackAction, "idle");
    EXPECT_EQ(decision.request->reason, "r");
    EXPECT_EQ(decision.memoryWrites.at("family.interaction.count"), Value::integer(1));
}

TEST(ContinuationPlay, EffectsAndMarkers) {
    const auto decision = finish(wave_finished(), with_rules(R"([{"id": "r", "play": {"actionCandidates": ["hop"]},
        "effects": [{"type": "wait", "memoryKey": "ignored"}, {"type": "recordMemory"},
                    {"type": "recordMemory", "memoryKey": "after.wave"}]}])"));
    ASSERT_TRUE(decision.request);
    // Only recordMemory effects are carried over, in their order; the "wait" effect disappears
    // together with its memoryKey and leaves no marker. The effect without a memoryKey is still
    // reported, with the default key and the rule id as value.
    RuntimeEffect without_key;
    without_key.type = RuntimeEffectType::RecordMemory;
    without_key.value = "r";
    RuntimeEffect with_key = without_key;
    with_key.key = "after.wave";
    EXPECT_EQ(decision.effects, (std::vector<RuntimeEffect>{without_key, with_key}));
    EXPECT_EQ(decision.memoryWrites.at("marker.after.wave.count"), Value::integer(1));
    EXPECT_EQ(decision.memoryWrites.at("marker.after.wave.lastAt"), Value(kOccurredAt));
    EXPECT_FALSE(find(decision.memoryWrites, "marker.ignored.count"));
}

TEST(ContinuationPlay, TheNewActivePlaybackReplacesTheClosedOne) {
    // Closing empties the current action and the active playback, and the new play then fills the
    // same keys with "hop". In the opposite order the closing writes would wipe out the playback
    // that has just started. The finished action has a key of its own and stays "wave".
    const auto decision = finish(wave_finished(), with_rules(R"([{"id": "r", "play": {"actionCandidates": ["hop"]}}])"));
    ASSERT_TRUE(decision.request);
    EXPECT_EQ(decision.memoryWrites.at("runtime.currentActionId"), Value("hop"));
    EXPECT_EQ(decision.memoryWrites.at("runtime.activePlayback").object()->at("actionId"), Value("hop"));
    EXPECT_EQ(decision.memoryWrites.at("runtime.lastFinishedActionId"), Value("wave"));
    EXPECT_EQ(decision.memoryWrites.at("runtime.lastSelectedNodeId"), Value("r"));
}

}  // namespace
}  // namespace plovtern_runtime::decision
