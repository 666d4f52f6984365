/*
 * Feeds hand-built inputs to the decision pipeline and checks the chosen action, the next state,
 * the memory writes and the debug trail. An input starts from one builder that sets state, event,
 * signals and available actions; a test then adds memory, a current action or capabilities before
 * it calls try_decide. Some tests run on the compiled-in registry, others pass one whose click
 * graph they replaced, so that a single rule can be watched alone. Event time and random samples
 * come from the input, which makes cooldowns and draws exact.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_core/decision.hpp"

using namespace plovtern_runtime;

namespace {

// Memory, the current action and the reported capabilities stay at their defaults, so a test that
// depends on them must set them on the returned input. An absent payload is kept apart from an
// empty one: leaving out the last argument gives no payload at all.
RuntimeInput request(RuntimeState state, RuntimeEventType event, std::vector<std::string> available,
                     json::Value::Object signals = {}, std::optional<json::Value::Object> payload = std::nullopt) {
    RuntimeInput input;
    input.state = state;
    input.event.type = event;
    // The time is fixed because elapsed times and cooldowns are measured from it. kRequestTime
    // further down is the same instant in seconds, so the two must change together.
    input.event.occurredAt = "2026-12-13T10:00:00.000Z";
    input.event.payload = std::move(payload);
    input.signals = std::move(signals);
    input.capabilityReport.rendererKind = RendererKind::Frame2d;
    input.capabilityReport.availableActions = std::move(available);
    return input;
}

}  // namespace

// Text counts as on for "true" and "1" with exact case, which is why "TRUE" reads as off. A number
// counts as on unless it is zero. The two signal keys are alternatives: a false under the first
// leaves the second free to switch the mode on.
TEST(DecisionPipeline, DoNotDisturbSignalsAreReadStrictly) {
    struct Case {
        const char* name;
        json::Value::Object signals;
        bool enabled;
    };
    const std::vector<Case> cases{
        {"capital TRUE", {{"behavior.doNotDisturb", json::Value("TRUE")}}, false},
        {"text true", {{"behavior.doNotDisturb", json::Value("true")}}, true},
        {"text 1", {{"behavior.doNotDisturb", json::Value("1")}}, true},
        {"boolean", {{"behavior.doNotDisturb", json::Value(true)}}, true},
        {"number 2", {{"behavior.doNotDisturb", json::Value::integer(2)}}, true},
        {"number 0.0", {{"behavior.doNotDisturb", json::Value::floating(0.0)}}, false},
        {"false does not block the mode signal",
         {{"behavior.doNotDisturb", json::Value(false)}, {"mode.doNotDisturb", json::Value(true)}},
         true},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decision::do_not_disturb_enabled(request(RuntimeState::Idle, RuntimeEventType::AmbientTick, {}, c.signals)),
                  c.enabled)
            << c.name;
    }
    // The state alone is enough, with no signal present.
    EXPECT_TRUE(decision::do_not_disturb_enabled(request(RuntimeState::DoNotDisturb, RuntimeEventType::AmbientTick, {})));
}

// One input is changed step by step here, so the later steps inherit what the earlier ones set.
// The order matters: the current action set for the second step is still in place when the event
// becomes a head click, which leaves the event type as the difference between "no request" and
// "play again".
TEST(DecisionPipeline, DoNotDisturbPlaysTheBreathingLoopUnlessItIsAlreadyPlaying) {
    auto input = request(RuntimeState::DoNotDisturb, RuntimeEventType::AmbientTick, {"idle_breathe", "sleep_breathe"});
    auto decided = decision::try_decide(input);
    ASSERT_TRUE(decided.request);
    EXPECT_EQ(decided.request->actionId, "sleep_breathe");
    EXPECT_EQ(decided.request->priority, 8u);
    EXPECT_EQ(decided.request->playbackMode, RuntimePlaybackMode::Loop);
    EXPECT_EQ(decided.request->returnPolicy, "hold");
    EXPECT_EQ(decided.request->fallbackAction, "sleep");
    EXPECT_EQ(decided.request->reason, "Do Not Disturb");
    EXPECT_EQ(decided.nextState, RuntimeState::DoNotDisturb);
    // The end of the reason is the text of the event that was held back, so another event type
    // would give another string.
    EXPECT_EQ(decided.debug.suppressedReasons, std::vector<std::string>{"do_not_disturb:suppressed:ambient.tick"});

    input.currentActionId = "sleep_breathe";
    decided = decision::try_decide(input);
    EXPECT_FALSE(decided.request) << "an ambient tick does not restart the resting loop";
    EXPECT_EQ(decided.nextState, RuntimeState::DoNotDisturb);
    // Without a request there is no new playback to record. A write here would replace the record
    // of the loop that is still running.
    EXPECT_FALSE(decided.memoryWrites.count("runtime.activePlayback"));

    input.event.type = RuntimeEventType::ClickHead;
    EXPECT_TRUE(decision::try_decide(input).request) << "any other event plays it again";

    // Do-not-disturb wins over continuations too, and reports itself without an action.
    auto none = request(RuntimeState::DoNotDisturb, RuntimeEventType::PlaybackFinished, {"wave"});
    // The resting action is missing from the available ones and "wave" is no substitute for it, so
    // the outcome is a decision with a node id and a state but without a request.
    decided = decision::try_decide(none);
    EXPECT_FALSE(decided.request);
    EXPECT_EQ(decided.debug.selectedNodeId, "do_not_disturb_sleep");
    EXPECT_EQ(decided.nextState, RuntimeState::DoNotDisturb);
}

// A text under "side" settles the matter even when it names no side: "up" gives the right pounce
// although "direction" says left. What is not "left" ends up right, as the number 1 shows. When
// the wanted side is not available the opposite one is used, as in the second case, where left is
// asked for and right is played.
TEST(DecisionPipeline, ToyWandSideComesFromSideThenDirection) {
    const std::vector<std::string> both{"toy_pounce_left", "toy_pounce_right"};
    struct Case {
        json::Value::Object payload;
        std::vector<std::string> available;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{{"direction", json::Value("left")}}, both, "toy_pounce_left"},
        {{{"direction", json::Value("left")}}, {"toy_pounce_right"}, "toy_pounce_right"},
        {{{"side", json::Value("up")}, {"direction", json::Value("left")}}, both, "toy_pounce_right"},
        {{{"side", json::Value::integer(1)}}, both, "toy_pounce_right"},
    };
    for (const auto& c : cases) {
        const auto decided =
            decision::try_decide(request(RuntimeState::Idle, RuntimeEventType::PointerToyWand, c.available, {}, c.payload));
        // The fatal form of the check is needed because the lines below dereference the request.
        ASSERT_TRUE(decided.request);
        EXPECT_EQ(decided.request->actionId, c.expected);
        EXPECT_EQ(decided.request->channel, RuntimeChannel::Reaction);
        EXPECT_EQ(decided.request->priority, 7u);
        EXPECT_EQ(decided.request->resumeDeadlineSeconds, 10.0);
        EXPECT_EQ(decided.nextState, RuntimeState::Playing);
    }

    // Here neither swat action is available. The decision still names the node that was tried,
    // keeps the old state and lists the candidates in the order tried. With no payload the right
    // side comes first.
    const auto unavailable = decision::try_decide(request(RuntimeState::Idle, RuntimeEventType::PointerSwat, {"wave"}));
    EXPECT_FALSE(unavailable.request);
    EXPECT_EQ(unavailable.nextState, RuntimeState::Idle);
    EXPECT_EQ(unavailable.debug.selectedNodeId, "toy_wand_swat");
    EXPECT_EQ(unavailable.debug.suppressedReasons,
              std::vector<std::string>{"action_candidates_unavailable:toy_swat_right,toy_swat_left"});
    EXPECT_FALSE(unavailable.memoryWrites.count("runtime.activePlayback"));
}

// The call without a registry must agree with one that is handed a newly read registry. The sample
// is fixed at 0.3 so both calls draw the same way, and the whole decisions are compared, including
// writes and debug data.
TEST(DecisionPipeline, TheSharedRegistryDecidesLikeAFreshOne) {
    auto input = request(RuntimeState::Idle, RuntimeEventType::ClickHead, {"tap_head", "idle_breathe", "wave"},
                         {{"runtime.randomSample", json::Value(json::Value::Array{json::Value::floating(0.3)})}});
    EXPECT_EQ(decision::try_decide(input), decision::try_decide(input, RuntimeRegistry::embedded()));
}

TEST(DecisionPipeline, AnEmptySampleListStillDecides) {
    // The list has one element, and it is text. No number can be drawn from it, yet the click must
    // still lead to a request.
    auto input = request(RuntimeState::Idle, RuntimeEventType::ClickHead, {"tap_head", "idle_breathe"},
                         {{"runtime.randomSample", json::Value(json::Value::Array{json::Value("not a number")})}});
    const auto decided = decision::try_decide(input);
    EXPECT_TRUE(decided.request);
}

namespace {

// The compiled-in documents, with the click graph replaced by `clickGraph`.
RuntimeRegistry registryWithClickGraph(const std::string& clickGraph) {
    // The other documents stay as compiled in, so the result still depends on them. A click graph
    // that the reader rejects throws here, before a decision is made.
    auto texts = RegistryTexts::compiledIn();
    texts.click = clickGraph;
    return RuntimeRegistry::read(texts);
}

}  // namespace

// No action is available and the graph has no play node, so the next state can come from the
// effects alone. The sequence gives a return first and a setState second; the return names no
// concrete state to move to, and "resting" wins.
TEST(DecisionPipeline, AStateEffectMovesThePetWhenNothingPlays) {
    const auto registry = registryWithClickGraph(R"({"id": "click", "nodes": [
        {"id": "rest_now", "event": "click.head", "type": "sequence", "children": [
            {"id": "go_back", "event": "click.head", "type": "return", "returnPolicy": "previousStableState"},
            {"id": "lie_down", "event": "click.head", "type": "setState", "state": "resting"}
        ]}
    ]})");
    const auto decided = decision::try_decide(request(RuntimeState::Idle, RuntimeEventType::ClickHead, {}), registry);
    EXPECT_FALSE(decided.request);
    EXPECT_EQ(decided.nextState, RuntimeState::Resting) << "previousStableState is passed over";
    EXPECT_EQ(decided.debug.selectedNodeId, "rest_now");
    // A change of state is written as a pair, the new state and the one it replaced, along with
    // the time of entry under the new state's own key.
    EXPECT_EQ(decided.memoryWrites.at("runtime.state"), json::Value("resting"));
    EXPECT_EQ(decided.memoryWrites.at("runtime.previousState"), json::Value("idle"));
    EXPECT_TRUE(decided.memoryWrites.count("state.resting.lastAt"));
    // The number matches the two children of the sequence, so the return that moved nothing is
    // still reported.
    ASSERT_EQ(decided.effects.size(), 2u);
}

// The sequence records a marker and then wants to play at priority 1. Because the running playback
// has priority 9 and may not be interrupted, the request is refused and the marker goes with it: a
// refused pat must not count as a pat. The node id and one reason remain, to show what was
// refused.
TEST(DecisionPipeline, AGatedPlaybackKeepsItsNodeButDropsItsEffects) {
    const auto registry = registryWithClickGraph(R"({"id": "click", "nodes": [
        {"id": "pat", "event": "click.head", "type": "sequence", "children": [
            {"id": "remember", "event": "click.head", "type": "recordMemory", "memoryKey": "pat"},
            {"id": "play_pat", "event": "click.head", "type": "play", "actionCandidates": ["tap_head"],
             "priority": 1, "interruptible": true}
        ]}
    ]})");
    auto input = request(RuntimeState::Playing, RuntimeEventType::ClickHead, {"tap_head"});
    // A higher-priority playback that may not be interrupted is running.
    input.memory["runtime.activePlayback"] = json::Value(json::Value::Object{
        {"actionId", json::Value("sleep_breathe")}, {"priority", json::Value::integer(9)},
        {"interruptible", json::Value(false)}, {"state", json::Value("resting")},
        {"startedAt", json::Value::integer(1797155990)}});
    // The stored playback started at 1797155990, ten seconds before the event, so the gate
    // compares against a recent one.
    const auto decided = decision::try_decide(input, registry);
    EXPECT_FALSE(decided.request);
    EXPECT_EQ(decided.debug.selectedNodeId, "pat");
    EXPECT_TRUE(decided.effects.empty());
    ASSERT_EQ(decided.debug.suppressedReasons.size(), 1u);
    EXPECT_FALSE(decided.memoryWrites.count("marker.pat.count")) << "record-memory effects are not applied";
    // The input says Playing while the stored record says "resting"; the record decides.
    EXPECT_EQ(decided.nextState, RuntimeState::Resting) << "the active playback's state";
}

namespace {

// 2026-12-13T10:00:00.000Z, the request's occurredAt, in seconds.
constexpr std::int64_t kRequestTime = 1797156000;

// The tests below rely on particular names in this list: sleep_breathe for the rest family, the
// two swats for the pointer cases, walk_right for the stroll, and curious and happy for the
// continuation. Removing one changes what the pipeline can choose.
const std::vector<std::string> kShippedActions{"curious",        "happy",         "wave",          "idle",
                                               "idle_breathe",   "idle_look_left", "sleep_breathe", "toy_swat_left",
                                               "toy_swat_right", "walk_left",      "walk_right"};

// The text must hold a JSON object, since the pointer is dereferenced without a check. Returning
// by value copies the object before the temporary that owns it is destroyed.
json::Value::Object parsedObject(std::string_view text) {
    return *json::toValue(json::Document::parse(text).root()).object();
}

}  // namespace

// A stored count below 1 is no whole occurrence yet: it reads as 0, so the
// written count after it is 1.
TEST(DecisionPipeline, ACountBelowOneReadsAsNone) {
    struct Case {
        const char* name;
        RuntimeState state;
        RuntimeEventType event;
        const char* storedKey;
    };
    // The keys cover the three kinds of counter, for events, families and markers. The
    // do-not-disturb row reaches the rest family through the breathing loop, which must therefore
    // be available.
    const std::vector<Case> cases{
        {"event count", RuntimeState::Idle, RuntimeEventType::AmbientTick, "event.ambient.tick.count"},
        {"family count", RuntimeState::DoNotDisturb, RuntimeEventType::AmbientTick, "family.rest.count"},
        {"marker count", RuntimeState::Idle, RuntimeEventType::PointerSwat, "marker.pointer.swat.count"},
        {"family count of a reaction", RuntimeState::Idle, RuntimeEventType::PointerSwat, "family.toy_play.count"},
    };
    for (const auto& c : cases) {
        auto input = request(c.state, c.event, kShippedActions);
        input.memory[c.storedKey] = json::Value::floating(0.5);
        const auto decided = decision::try_decide(input);
        // The key is checked first because at() would throw on a missing one and end the test
        // without naming the case.
        ASSERT_TRUE(decided.memoryWrites.count(c.storedKey)) << c.name;
        // The stored 0.5 reads as 0 and this occurrence adds 1. A result of 1.5 would mean that
        // the fraction had been carried along.
        EXPECT_EQ(decided.memoryWrites.at(c.storedKey), json::Value::integer(1)) << c.name;
    }
}

// The stroll graph's first-stroll branch asks for "event.locomotion.stroll.count == 0"
// and a short stillness; a pet that strolled once must wait longer.
TEST(DecisionPipeline, AStrollCountBelowOneStillTakesTheFirstStrollBranch) {
    struct Case {
        const char* name;
        double storedCount;
        bool strolls;
    };
    const std::vector<Case> cases{{"half a stroll", 0.5, true}, {"one stroll", 1.0, false}};
    for (const auto& c : cases) {
        // The 40 seconds of stillness must be long enough for a first stroll and too short for a
        // later one. They lie between the 30 of locomotionStrollFirstIdleSeconds and the 55 of
        // locomotionStrollEarlyIdleSeconds listed in the registry tests. Outside that gap both
        // cases would give the same answer.
        auto input = request(RuntimeState::Idle, RuntimeEventType::LocomotionStroll, kShippedActions,
                             {{"user.idleDuration", json::Value::integer(40)}},
                             parsedObject(R"({"directionX": 1, "distance": 320, "duration": 4})"));
        input.capabilityReport.capabilities = {
            {"desktop.window.move", true}, {"locomotion.walk.left", true}, {"locomotion.walk.right", true}};
        input.memory["event.locomotion.stroll.count"] = json::Value::floating(c.storedCount);
        const auto decided = decision::try_decide(input);
        EXPECT_EQ(decided.request.has_value(), c.strolls) << c.name;
        // The refused stroll has no request to look into, so the checks below would dereference an
        // empty optional.
        if (!c.strolls) continue;
        // The positive directionX in the payload is what leads to the right-hand walk.
        EXPECT_EQ(decided.request->actionId, "walk_right") << c.name;
        EXPECT_EQ(decided.memoryWrites.at("event.locomotion.stroll.count"), json::Value::integer(1)) << c.name;
    }
}

// After a look, the continuation picks among the candidates whose last play
// is at least the rule's per-action cooldown (90 s) ago, the limit included.
TEST(DecisionPipeline, TheContinuationCooldownEndsExactlyAtItsLimit) {
    struct Case {
        const char* name;
        double curiousAgo;
        double happyAgo;
        std::optional<std::string> played;
    };
    // In the last row both actions are eligible and the second sample, 0.6, falls in the upper
    // half of the two, which gives "happy". In the first two rows one action is left, so the same
    // sample has nothing to choose between.
    const std::vector<Case> cases{
        {"curious exactly at the limit, happy recent", 90.0, 10.0, "curious"},
        {"happy exactly at the limit, curious recent", 30.0, 90.0, "happy"},
        {"both just inside their cooldowns", 89.9, 89.5, std::nullopt},
        {"both exactly at the limit: the sample picks the second", 90.0, 90.0, "happy"},
    };
    for (const auto& c : cases) {
        // The first sample passes the rule's probability, the second picks among the eligible.
        auto input = request(RuntimeState::Ambient, RuntimeEventType::PlaybackFinished, kShippedActions,
                             {{"runtime.randomSample", json::Value(json::Value::Array{json::Value::floating(0.1),
                                                                                      json::Value::floating(0.6)})}},
                             parsedObject(R"({"actionId": "idle_look_left"})"));
        input.currentActionId = "idle_look_left";
        // Builds one entry of the recent-actions list. An age of 90 gives a start of 1797155910,
        // exactly on the limit. Ages such as 89.9 need the fraction, hence the conversion to
        // double before the subtraction.
        auto played = [](const char* action, double ago) {
            return json::Value(json::Value::Object{
                {"actionName", json::Value(action)},
                {"family", json::Value("emotion")},
                {"source", json::Value("director")},
                {"stateName", json::Value("reacting")},
                {"startedAt", json::Value::floating(static_cast<double>(kRequestTime) - ago)}});
        };
        // In the second case the older play stands last in the list, so the answer has to come
        // from the times and not from the position.
        input.memory["runtime.recentActions"] =
            json::Value(json::Value::Array{played("curious", c.curiousAgo), played("happy", c.happyAgo)});
        const auto decided = decision::try_decide(input);
        if (!c.played) {
            EXPECT_FALSE(decided.request) << c.name;
            // With no candidate left the pipeline may still settle on some other node, so this
            // excludes the look rule and leaves the rest open.
            EXPECT_NE(decided.debug.selectedNodeId, "continuation_look_reaction") << c.name;
            continue;
        }
        ASSERT_TRUE(decided.request) << c.name;
        EXPECT_EQ(decided.request->actionId, *c.played) << c.name;
        EXPECT_EQ(decided.debug.selectedNodeId, "continuation_look_reaction") << c.name;
    }
}
