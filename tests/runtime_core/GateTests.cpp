/*
 * Checks how the runtime holds back, reads and ranks playbacks by calling its functions on
 * requests made by hand. A request starts from a JSON text for its memory and an event time fixed
 * at 150 seconds, so the times in that memory read as offsets from 150. Tables of cases then
 * compare the exact reason text, the record that was read or the score. The ranking tests ask for
 * single scores to pin the arithmetic, and for whole orders to show what it leads to.
 */
#include "runtime_core/decision_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "RuntimeCoreTesting.hpp"
#include "runtime_core/json.hpp"
#include "runtime_core/memory.hpp"

namespace plovtern_runtime::decision {
namespace {

using json::Value;
using plovtern::testing::kOccurredAt;
using plovtern::testing::parse;

// kOccurredAt in seconds.
constexpr double kNow = 150.0;

// The memory text has to be a JSON object, because the parsed result is dereferenced without a
// check. The defaults, an idle state, an ambient tick and an empty memory, leave nothing in the
// request that would hold a playback back.
RuntimeInput gate_request(RuntimeEventType type = RuntimeEventType::AmbientTick,
                          std::string_view memory = "{}") {
    RuntimeInput request;
    request.state = RuntimeState::Idle;
    request.event.type = type;
    request.event.occurredAt = kOccurredAt;
    request.memory = *parse(memory).object();
    return request;
}

// With its defaults the decision has priority 0 and no cooldown, so a case passes in just the
// value it is about. The node id ends up in the text of an automatic cooldown, while a per-action
// cooldown names the action.
BehaviorPlaybackDecision play(std::uint32_t priority = 0, double cooldown = 0,
                              RuntimeChannel channel = RuntimeChannel::Base) {
    BehaviorPlaybackDecision decision;
    decision.node_id = "ambient_wander";
    decision.action_candidates = {"wave"};
    decision.fallback_action = "idle";
    decision.priority = priority;
    decision.cooldown_seconds = cooldown;
    decision.channel = channel;
    return decision;
}

// Takes the whole value of the key, braces included, so that a case can put null or an array where
// the record would be.
std::string active(std::string_view fields) { return R"({"runtime.activePlayback": )" + std::string(fields) + "}"; }

// ---------------------------------------------------------------- the gate

TEST(PlaybackGate, CooldownsAndActivePlaybacks) {
    // An empty reason means that the gate lets the playback through; otherwise the text must match
    // to the last digit.
    struct Case {
        const char* name;
        RuntimeEventType event;
        std::string memory;
        BehaviorPlaybackDecision decision;
        std::optional<std::string> reason;
    };
    const auto reaction = RuntimeChannel::Reaction;
    // The seconds in a reason are what is left at 150: a last automatic action at 146 with a
    // cooldown of 10 ends at 156, which gives 6.00s, and one at 140 ends at exactly 150 and
    // passes. A per-action cooldown stores its end instead, so 162.5 leaves 12.50s. The base
    // channel looks under director and the reaction channel under interaction. Against an
    // uninterruptible playback a priority below 9 fails first, and from 9 on the two priorities
    // are compared, as in 10<12.
    const std::vector<Case> cases{
        {"no memory", RuntimeEventType::AmbientTick, "{}", play(0, 10), std::nullopt},
        {"automatic cooldown running", RuntimeEventType::AmbientTick, R"({"runtime.lastAutomaticActionAt": 146})",
         play(0, 10), "automatic_playback_cooldown:ambient_wander:6.00s"},
        {"automatic cooldown read from a float", RuntimeEventType::AmbientTick,
         R"({"runtime.lastAutomaticActionAt": 146.5})", play(0, 10), "automatic_playback_cooldown:ambient_wander:6.50s"},
        {"automatic cooldown just over", RuntimeEventType::AmbientTick, R"({"runtime.lastAutomaticActionAt": 140})",
         play(0, 10), std::nullopt},
        {"automatic time that is no number", RuntimeEventType::AmbientTick,
         R"({"runtime.lastAutomaticActionAt": "146"})", play(0, 10), std::nullopt},
        {"no cooldown on the decision looks at neither key", RuntimeEventType::AmbientTick,
         R"({"runtime.lastAutomaticActionAt": 149, "runtime.cooldown.director:wave.until": 400})", play(0, 0),
         std::nullopt},
        {"per-action cooldown on the base channel", RuntimeEventType::AmbientTick,
         R"({"runtime.cooldown.director:wave.until": 162.5})", play(0, 5), "playback_cooldown:director:wave:12.50s"},
        {"per-action cooldown on the reaction channel", RuntimeEventType::ClickHead,
         R"({"runtime.cooldown.interaction:wave.until": 151})", play(0, 5, reaction),
         "playback_cooldown:interaction:wave:1.00s"},
        {"the other source's cooldown does not apply", RuntimeEventType::ClickHead,
         R"({"runtime.cooldown.director:wave.until": 400})", play(0, 5, reaction), std::nullopt},
        {"a cooldown ending now has ended", RuntimeEventType::AmbientTick,
         R"({"runtime.cooldown.director:wave.until": 150})", play(0, 5), std::nullopt},
        {"automatic cooldown is asked first", RuntimeEventType::AmbientTick,
         R"({"runtime.lastAutomaticActionAt": 148, "runtime.cooldown.director:wave.until": 400})", play(0, 5),
         "automatic_playback_cooldown:ambient_wander:3.00s"},
        {"uninterruptible playback blocks priority 8", RuntimeEventType::AmbientTick,
         active(R"({"actionId": "yawn", "priority": 3, "interruptible": false})"), play(8),
         "active_playback_not_interruptible:yawn:8<9"},
        {"priority 9 displaces an uninterruptible playback", RuntimeEventType::AmbientTick,
         active(R"({"actionId": "yawn", "priority": 3, "interruptible": false})"), play(9), std::nullopt},
        {"priority 9 still yields to a higher one", RuntimeEventType::AmbientTick,
         active(R"({"actionId": "yawn", "priority": 12, "interruptible": false})"), play(10),
         "active_playback_priority:yawn:10<12"},
        {"interruptible playback of higher priority", RuntimeEventType::AmbientTick,
         active(R"({"actionId": "yawn", "priority": 5, "interruptible": true})"), play(4),
         "active_playback_priority:yawn:4<5"},
        {"equal priorities pass", RuntimeEventType::AmbientTick,
         active(R"({"actionId": "yawn", "priority": 5, "interruptible": true})"), play(5), std::nullopt},
        {"a record without interruptible is no active playback", RuntimeEventType::AmbientTick,
         active(R"({"actionId": "yawn", "priority": 5})"), play(0), std::nullopt},
        {"a null record is no active playback", RuntimeEventType::AmbientTick, active("null"), play(0), std::nullopt},
        {"drop is never gated", RuntimeEventType::Drop,
         active(R"({"actionId": "sleep_breathe", "priority": 9, "interruptible": false})"), play(0), std::nullopt},
        {"drag start is never gated, cooldowns included", RuntimeEventType::DragStart,
         R"({"runtime.lastAutomaticActionAt": 149, "runtime.cooldown.director:wave.until": 400})", play(0, 30),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The action is handed over apart from the decision, and it is the name in the per-action
        // key, here wave.
        EXPECT_EQ(playback_gate_reason(gate_request(c.event, c.memory), c.decision, "wave"), c.reason);
    }
}

TEST(PlaybackGate, UnparsableEventTimeCountsAsZero) {
    auto request = gate_request(RuntimeEventType::AmbientTick, R"({"runtime.cooldown.director:wave.until": 2})");
    // The cooldown ends at second 2. With the usual event time of 150 it would be long over, so
    // the 2.00s in the reason show that the time was taken as 0.
    request.event.occurredAt = "not a time";
    EXPECT_EQ(playback_gate_reason(request, play(0, 5), "wave"), "playback_cooldown:director:wave:2.00s");
}

// ---------------------------------------------------------------- reading the active playback

TEST(ActivePlaybackRecord, ReadsTheRecordOrNothing) {
    struct Case {
        const char* name;
        std::string memory;
        std::optional<ActivePlayback> expected;
    };
    // The action id, the priority and the interruptible flag must each have the right type, or the
    // whole record counts as absent. State and return policy are softer: an unknown state,
    // including one in the wrong case such as Reacting, becomes the state of the request, and a
    // policy that is no text is dropped. The priority 4294967299 is 2^32 + 3, so its low 32 bits
    // are 3.
    const std::vector<Case> cases{
        {"absent", "{}", std::nullopt},
        {"null", active("null"), std::nullopt},
        {"not an object", active(R"(["yawn", 3, true])"), std::nullopt},
        {"action id not a text", active(R"({"actionId": 4, "priority": 3, "interruptible": true})"), std::nullopt},
        {"priority with a fraction form", active(R"({"actionId": "yawn", "priority": 5.0, "interruptible": true})"),
         std::nullopt},
        {"negative priority", active(R"({"actionId": "yawn", "priority": -1, "interruptible": true})"), std::nullopt},
        {"priority missing", active(R"({"actionId": "yawn", "interruptible": true})"), std::nullopt},
        {"interruptible as a number", active(R"({"actionId": "yawn", "priority": 3, "interruptible": 1})"),
         std::nullopt},
        {"minimal record takes the request's state",
         active(R"({"actionId": "yawn", "priority": 3, "interruptible": false})"),
         ActivePlayback{"yawn", std::nullopt, 3, false, RuntimeState::Focused}},
        {"full record", active(R"({"actionId": "curious", "priority": 3, "interruptible": true, "state": "reacting",
                                   "returnPolicy": "previousStableState", "channel": "base", "startedAt": 100})"),
         ActivePlayback{"curious", "previousStableState", 3, true, RuntimeState::Reacting}},
        {"unknown state and a policy that is no text",
         active(R"({"actionId": "yawn", "priority": 3, "interruptible": true, "state": "Reacting",
                    "returnPolicy": 7})"),
         ActivePlayback{"yawn", std::nullopt, 3, true, RuntimeState::Focused}},
        {"only the low 32 bits of the priority",
         active(R"({"actionId": "yawn", "priority": 4294967299, "interruptible": true})"),
         ActivePlayback{"yawn", std::nullopt, 3, true, RuntimeState::Focused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = gate_request(RuntimeEventType::AmbientTick, c.memory);
        // Differs from the idle state that gate_request sets, so a record that falls back to the
        // request's state can be told from a default of idle.
        request.state = RuntimeState::Focused;
        EXPECT_EQ(active_playback(request), c.expected);
        // The shortcut for the state must agree with the full read, also in being empty whenever
        // there is no valid record.
        EXPECT_EQ(active_playback_state(request),
                  c.expected ? std::optional<RuntimeState>(c.expected->state) : std::nullopt);
    }
}

// ---------------------------------------------------------------- ranking

std::vector<std::string> rank(const RuntimeInput& request, std::vector<std::string> candidates,
                              std::string node_id = "click_head") {
    // Starts from a plain decision and replaces the node and the list. The default node click_head
    // is not an autonomous one, so no family bonus disturbs the order unless a test names another
    // node.
    BehaviorPlaybackDecision decision = play();
    decision.node_id = std::move(node_id);
    decision.action_candidates = std::move(candidates);
    return ranked_playback_candidates(request, memory::RuntimeMemory(request), decision);
}

// Scores one candidate as if it stood at the given index in a list of count entries; the list
// itself is not needed. Being early adds 0.02 for each place from the index to the end, on a base
// of 1.
double score(const RuntimeInput& request, std::string_view node_id, std::string_view candidate, std::size_t index,
             std::size_t count) {
    BehaviorPlaybackDecision decision = play();
    decision.node_id = std::string(node_id);
    return playback_action_score(request, memory::RuntimeMemory(request), decision, candidate, index, count);
}

// One action record in "runtime.recentActions", started `ago` seconds before the event.
std::string recent(std::string_view action, std::string_view family, double ago) {
    // The names are pasted in unescaped, so they must not hold quotes or backslashes. The start
    // time is written through formatF64 to stay a JSON number.
    return R"({"actionName": ")" + std::string(action) + R"(", "family": ")" + std::string(family) +
           R"(", "source": "director", "stateName": "idle", "startedAt": )" + json::formatF64(kNow - ago) + "}";
}

TEST(CandidateRanking, DeduplicatesScoresNonIdleAndPutsIdleLast) {
    const auto request = gate_request();
    // 1 + 0.02 * 4 for the first of four, and 1 + 0.02 * 3 for the second.
    EXPECT_DOUBLE_EQ(score(request, "click_head", "wave", 0, 4), 1.08);
    EXPECT_DOUBLE_EQ(score(request, "click_head", "happy", 1, 4), 1.06);
    // The second wave is dropped, and idle goes behind happy although it was listed before it.
    EXPECT_EQ(rank(request, {"wave", "idle", "wave", "happy"}), (std::vector<std::string>{"wave", "happy", "idle"}));
    // Two idle candidates keep their order between themselves.
    EXPECT_EQ(rank(request, {"idle_breathe", "idle", "hop"}),
              (std::vector<std::string>{"hop", "idle_breathe", "idle"}));
    EXPECT_TRUE(rank(request, {}).empty());
}

TEST(CandidateRanking, IndexBonusNeverGoesNegative) {
    // Index 5 of 2 lies past the end. Taken literally the bonus would be -3 * 0.02, and in
    // unsigned arithmetic the difference would wrap to a huge number; the score stays at the base
    // of 1.
    EXPECT_DOUBLE_EQ(score(gate_request(), "click_head", "wave", 5, 2), 1.0);
}

TEST(CandidateRanking, TheCurrentActionDropsBehindTheNext) {
    auto request = gate_request();
    // wave falls from 1.04 to 0.39, while hop in second place has 1 + 0.02 = 1.02 and so comes
    // first.
    request.currentActionId = "wave";
    EXPECT_DOUBLE_EQ(score(request, "click_head", "wave", 0, 2), 1.04 - 0.65);
    EXPECT_EQ(rank(request, {"wave", "hop"}), (std::vector<std::string>{"hop", "wave"}));
}

TEST(CandidateRanking, RecentStartsOfTheActionAndItsFamilyArePenalised) {
    // The action penalty falls in a line from 1 at the start to 0 after 30 seconds, and the family
    // penalty from 0.35 to 0 over 8 seconds, so at 4 seconds it is 0.175. The two add up and may
    // push a score below zero. Which record is newest depends on its place: the last one in the
    // list started 20 seconds ago and counts, although the one before it started just now. Its
    // family other differs from misc, which leaves the family penalty out.
    struct Case {
        const char* name;
        std::string recentActions;
        double expected;
    };
    // "wave" and "hop" are both of the family "misc".
    const std::vector<Case> cases{
        {"started just now: action and family penalties", "[" + recent("wave", "misc", 0) + "]",
         1.02 - 1.0 - 8 * 0.125 * 0.35},
        {"started 15 s ago: half the action penalty", "[" + recent("wave", "misc", 15) + "]", 1.02 - 0.5},
        {"started 30 s ago: nothing", "[" + recent("wave", "misc", 30) + "]", 1.02},
        {"same family 4 s ago", "[" + recent("hop", "misc", 4) + "]", 1.02 - 4 * 0.125 * 0.35},
        {"same family 8 s ago: nothing", "[" + recent("hop", "misc", 8) + "]", 1.02},
        {"the newest record counts", "[" + recent("wave", "other", 0) + "," + recent("wave", "other", 20) + "]",
         1.02 - 10.0 / 30.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = gate_request(RuntimeEventType::AmbientTick,
                                          R"({"runtime.recentActions": )" + c.recentActions + "}");
        // Several rounded terms are summed here, so the comparison allows a tiny tolerance.
        EXPECT_NEAR(score(request, "click_head", "wave", 0, 1), c.expected, 1e-12);
    }
}

TEST(CandidateRanking, AutonomousNodesGetTheFamilyBonus) {
    struct Case {
        const char* node;
        const char* candidate;
        double bonus;
    };
    // The bonus needs a node id that starts the right way: pointer_ambient contains the word
    // ambient but gets nothing. A negative bonus for emotion and interaction pushes lively actions
    // back while the pet acts on its own.
    const std::vector<Case> cases{
        {"focus_companion", "idle_look_left", 0.2},  // ambient_look
        {"ambient_wander", "self_groom", 0.2},       // ambient_groom
        {"ambient_wander", "curious", 0.2},          // ambient_curious
        {"locomotion_stroll", "blink", 0.2},         // attention
        {"ambient_wander", "typing_work", 0.08},     // work
        {"ambient_wander", "edge_peek", 0.08},       // space
        {"ambient_wander", "walk_left", 0.04},       // locomotion
        {"focus_companion", "happy", -0.18},         // emotion
        {"focus_companion", "greet", -0.18},         // interaction
        {"ambient_wander", "yawn", 0.0},             // ambient_idle
        {"ambient_wander", "hop", 0.0},              // misc
        {"click_head", "idle_look_left", 0.0},       // not autonomous
        {"pointer_ambient", "happy", 0.0},           // the prefix must lead
    };
    const auto request = gate_request();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " " + c.candidate);
        // 1.02 is the score of the sole candidate in a list of one before the bonus.
        EXPECT_NEAR(score(request, c.node, c.candidate, 0, 1), 1.02 + c.bonus, 1e-12);
    }
}

TEST(CandidateRanking, RestingPenalisesAllButIdleAndRestingFamilies) {
    auto request = gate_request();
    request.state = RuntimeState::Resting;
    // Under click_head the resting penalty of 0.35 stands alone; the next line shows that the
    // emotion penalty of an autonomous node is added to it.
    EXPECT_NEAR(score(request, "click_head", "happy", 0, 1), 1.02 - 0.35, 1e-12);
    EXPECT_NEAR(score(request, "ambient_wander", "happy", 0, 1), 1.02 - 0.35 - 0.18, 1e-12);
    EXPECT_NEAR(score(request, "click_head", "sleep_curl", 0, 1), 1.02, 1e-12);
    EXPECT_NEAR(score(request, "click_head", "idle_bored_rest", 0, 1), 1.02, 1e-12);
    // Idle candidates are never scored: they stay last whatever the state.
    EXPECT_EQ(rank(request, {"idle_breathe", "happy"}), (std::vector<std::string>{"happy", "idle_breathe"}));
}

TEST(CandidateRanking, ABetterScoreOvertakesTheListOrder) {
    // The emotion penalty under an autonomous node puts "happy" behind a calm look.
    EXPECT_EQ(rank(gate_request(), {"happy", "hop", "idle_look_left"}, "ambient_wander"),
              (std::vector<std::string>{"idle_look_left", "hop", "happy"}));
}

}  // namespace
}  // namespace plovtern_runtime::decision
