/*
 * Checks the last step of a decision, where a chosen behavior and an action name become a play
 * request and the memory writes that record it. The tests share one sample decision, change the
 * few fields they need and pass it on with a click input. A Writes map is handed in and filled as
 * the request is built, so request and records are checked from the same call. Small helpers for
 * merging, removing repeats, channel names and drawn durations are tested on their own first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime_core/decision_play.hpp"
#include "RuntimeCoreTesting.hpp"
#include "runtime_core/json.hpp"
#include "runtime_core/memory.hpp"
#include "runtime_core/model.hpp"

using namespace plovtern_runtime;
using namespace plovtern_runtime::decision;

namespace {

// In seconds this is 1714552215.5, the number the expected records below use. The half second
// shows that fractions survive the conversion.
const std::string click_occurred_at = "2024-05-01T08:30:15.5Z";

using plovtern::testing::parse;

// The sample is given as JSON text, so a test can pass a plain number, a list or something that is
// neither.
json::Value::Object signalsWithSample(std::string_view sample) {
    return json::Value::Object{{"runtime.randomSample", parse(sample)}};
}

// Signals and memory must be JSON objects, because the parsed pointers are dereferenced without a
// check. The empty default memory makes a first play count as 1.
RuntimeInput clickInput(std::string_view signals = "{}", std::string_view memory = "{}",
                   RuntimeState state = RuntimeState::Idle) {
    RuntimeInput request;
    request.state = state;
    request.event.type = RuntimeEventType::ClickHead;
    request.event.occurredAt = click_occurred_at;
    request.signals = *parse(signals).object();
    request.memory = *parse(memory).object();
    return request;
}

// Leaves the family, cooldown, duration limits and resume fields unset, so a test that needs one
// sets it itself. The return policy is set, which is why the test for absent fields has to clear
// it.
BehaviorPlaybackDecision wave() {
    BehaviorPlaybackDecision decision;
    decision.node_id = "click_head";
    decision.action_candidates = {"wave", "hop"};
    decision.fallback_action = "idle";
    decision.label = "Waving back";
    decision.return_policy = "previousStableState";
    decision.priority = 4;
    decision.channel = RuntimeChannel::Reaction;
    decision.interruptible = true;
    decision.playback_mode = RuntimePlaybackMode::Oneshot;
    decision.state = RuntimeState::Reacting;
    return decision;
}

}  // namespace

// A null in the source is a value like others: it replaces the 2 under "b" and the key stays in
// the map.
TEST(PlayWrites, MergeLetsTheSourceWin) {
    Writes target{{"a", json::Value::integer(1)}, {"b", json::Value::integer(2)}};
    merge_writes(target, Writes{{"b", json::Value()}, {"c", json::Value("x")}});
    EXPECT_EQ(target, (Writes{{"a", json::Value::integer(1)}, {"b", json::Value()}, {"c", json::Value("x")}}));
}

TEST(PlayWrites, DedupeKeepsFirstOccurrences) {
    using Texts = std::vector<std::string>;
    // A long list with repeats: every name, then all of them again backwards.
    Texts names;
    for (int i = 0; i < 60; ++i) names.push_back("action_" + std::to_string(i));
    Texts twice = names;
    // Appending the names backwards puts action_59 next to its repeat and action_0 as far from its
    // own as the list allows. The 120 entries must shrink to the first 60 in their old order.
    twice.insert(twice.end(), names.rbegin(), names.rend());

    const std::vector<std::pair<Texts, Texts>> cases{
        {{}, {}},
        {{"wave", "idle", "wave", "happy"}, {"wave", "idle", "happy"}},
        {{"a", "a", "a"}, {"a"}},
        {{"b", "a", "", "a", "", "b"}, {"b", "a", ""}},
        {{"Wave", "wave"}, {"Wave", "wave"}},
        {twice, names},
    };
    for (const auto& [texts, expected] : cases) {
        EXPECT_EQ(dedupe(texts), expected);
        // Both forms must agree, so the views are copied into strings and held against the same
        // expected list.
        const auto views = dedupe_views(texts);
        EXPECT_EQ(Texts(views.begin(), views.end()), expected);
    }
}

// These texts end up in memory: the first pair as the last action channel, the second as the
// source of a recent-action entry. Changing one changes stored data.
TEST(PlayWrites, ChannelsNameTheirTextAndSource) {
    EXPECT_EQ(channel_text(RuntimeChannel::Base), "base");
    EXPECT_EQ(channel_text(RuntimeChannel::Reaction), "reaction");
    EXPECT_EQ(channel_source(RuntimeChannel::Base), "director");
    EXPECT_EQ(channel_source(RuntimeChannel::Reaction), "interaction");
}

// In a list the last element alone counts. When it is no number the sample is 0, with no step back
// to an earlier one: [0.9, "x"] gives 0 and not 0.9. The value is not limited here, so 7 and -2
// come through as they are; the limit to 0..1 is applied when a duration is drawn.
TEST(PlayDurations, SampleIsTheSignalOrItsLastElement) {
    const std::vector<std::pair<std::string, double>> cases{
        {"0.4", 0.4},       {"[0.9, 0.25]", 0.25}, {"[0.9, \"x\"]", 0.0}, {"[0.9, null]", 0.0},
        {"[]", 0.0},        {"\"0.5\"", 0.0},      {"true", 0.0},         {"7", 7.0},
        {"-2", -2.0},       {"{\"a\": 1}", 0.0},
    };
    for (const auto& [sample, expected] : cases) EXPECT_EQ(duration_sample(signalsWithSample(sample)), expected) << sample;
    EXPECT_EQ(duration_sample({}), 0.0);
}

// Limits are put in order first, then the upper one is replaced by a point between them while the
// lower one stays. For 4 and 2 with sample 0.25 that is 2 + (4 - 2) * 0.25 = 2.5. Zero, negative
// and non-finite limits count as absent, and with one limit left there is nothing to draw between.
TEST(PlayDurations, BoundsAreOrderedAndDrawnFromTheLastSample) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::optional<double> min;
        std::optional<double> max;
        bool randomize;
        std::string sample;  // empty: no signal
        PlayDurations expected;
    };
    const std::vector<Case> cases{
        {"swapped bounds are ordered", 4.0, 2.0, false, "", {2.0, 4.0}},
        {"randomized with the last sample", 4.0, 2.0, true, "[0.9, 0.25]", {2.0, 2.5}},
        {"randomized with a number", 2.0, 6.0, true, "0.5", {2.0, 4.0}},
        {"sample above 1 clamps", 2.0, 6.0, true, "[3]", {2.0, 6.0}},
        {"sample below 0 clamps", 2.0, 6.0, true, "-1", {2.0, 2.0}},
        {"no sample draws 0", 2.0, 6.0, true, "", {2.0, 2.0}},
        {"equal bounds are not drawn", 3.0, 3.0, true, "0.5", {3.0, 3.0}},
        {"not randomized ignores the sample", 2.0, 6.0, false, "0.5", {2.0, 6.0}},
        {"only the minimum", 5.0, std::nullopt, true, "0.5", {5.0, std::nullopt}},
        {"only the maximum", std::nullopt, 5.0, true, "0.5", {std::nullopt, 5.0}},
        {"zero minimum is absent", 0.0, 5.0, false, "", {std::nullopt, 5.0}},
        {"negative maximum is absent", 3.0, -5.0, false, "", {3.0, std::nullopt}},
        {"not finite is absent", nan, inf, true, "0.5", {std::nullopt, std::nullopt}},
        {"neither", std::nullopt, std::nullopt, true, "0.5", {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        BehaviorPlaybackDecision decision = wave();
        decision.min_duration_seconds = c.min;
        decision.max_duration_seconds = c.max;
        decision.randomize_duration = c.randomize;
        // An empty text stands for "no signal at all", so it must not reach the JSON parser.
        const auto signals = c.sample.empty() ? json::Value::Object{} : signalsWithSample(c.sample);
        EXPECT_EQ(play_durations(decision, signals), c.expected) << c.name;
    }
}

TEST(PlayRequests, RequestCopiesTheDecisionAndRecordsThePlayback) {
    // The sample decision is filled up so that the optional parts of the request are set too. The
    // swapped limits with sample 0.25 should come out as 2.0 and 2.5.
    BehaviorPlaybackDecision decision = wave();
    decision.resume_checkpoint = "toy_play";
    decision.resume_deadline_seconds = 8.0;
    decision.min_duration_seconds = 4.0;
    decision.max_duration_seconds = 2.0;
    decision.randomize_duration = true;
    const RuntimeInput request = clickInput(R"({"runtime.randomSample": [0.9, 0.25]})");
    Writes writes;
    // The action is "hop", the second candidate, which shows that the builder takes the name it is
    // given and does not choose again.
    const RuntimePlayRequest play = build_play_request(writes, request, memory::RuntimeMemory(request), decision, "hop");

    RuntimePlayRequest expected;
    expected.type = RuntimeRequestType::PlayAction;
    expected.channel = RuntimeChannel::Reaction;
    expected.actionId = "hop";
    expected.fallbackAction = "idle";
    expected.playbackMode = RuntimePlaybackMode::Oneshot;
    expected.priority = 4;
    expected.interruptible = true;
    expected.state = RuntimeState::Reacting;
    expected.reason = "Waving back";
    expected.returnPolicy = "previousStableState";
    expected.resumeCheckpoint = "toy_play";
    expected.resumeDeadlineSeconds = 8.0;
    expected.minimumDurationSeconds = 2.0;
    expected.durationSeconds = 2.5;
    // Comparing whole requests also covers fields that the lines above leave at their defaults.
    EXPECT_EQ(play, expected);

    // Recorded as the play decision's node and channel, under the action's own family.
    EXPECT_EQ(writes.at("runtime.lastSelectedNodeId"), json::Value("click_head"));
    EXPECT_EQ(writes.at("runtime.lastActionChannel"), json::Value("reaction"));
    EXPECT_EQ(writes.at("runtime.state"), json::Value("reacting"));
    // "hop" gets the family "misc" because the decision names none.
    EXPECT_EQ(writes.at("family.misc.count"), json::Value::integer(1));
    EXPECT_EQ(json::write(writes.at("runtime.recentActions")),
              json::write(parse(R"([{"actionName":"hop","family":"misc","source":"interaction",)"
                                R"("stateName":"reacting","startedAt":1714552215.5}])")));
    EXPECT_EQ(writes.at("runtime.activePlayback").object()->at("actionId"), json::Value("hop"));
    // The entry keeps the state before the play, here idle, and ends 8 seconds after capture:
    // 1714552215.5 + 8 = 1714552223.5. Both sides go through the same writer, so the layout of the
    // expected text does not matter.
    EXPECT_EQ(json::write(writes.at("runtime.resumeStack")),
              json::write(parse(R"([{"state":"idle","decisionId":"click_head","capturedAt":1714552215.5,)"
                                R"("deadline":1714552223.5,"checkpoint":"toy_play"}])")));
    EXPECT_EQ(writes.at("runtime.previousState"), json::Value("idle"));
}

// A family named by the decision wins; otherwise it follows from the action, so idle_look_left
// falls under ambient_look and tap_head under interaction. The source follows from the channel and
// not from the family, as the toy row shows: family toy_play, source interaction.
TEST(PlayRequests, FamilyAndSourceFollowTheDecision) {
    struct Case {
        std::optional<std::string> family;
        RuntimeChannel channel;
        std::string action;
        std::string recordedFamily;
        std::string source;
    };
    const std::vector<Case> cases{
        {std::nullopt, RuntimeChannel::Base, "idle_look_left", "ambient_look", "director"},
        {std::nullopt, RuntimeChannel::Reaction, "tap_head", "interaction", "interaction"},
        {"toy_play", RuntimeChannel::Reaction, "toy_swat_left", "toy_play", "interaction"},
        {"rest", RuntimeChannel::Base, "sleep_breathe", "rest", "director"},
    };
    for (const auto& c : cases) {
        BehaviorPlaybackDecision decision = wave();
        decision.memory_family = c.family;
        decision.channel = c.channel;
        const RuntimeInput request = clickInput();
        Writes writes;
        const auto play = build_play_request(writes, request, memory::RuntimeMemory(request), decision, c.action);
        EXPECT_EQ(play.channel, c.channel);
        // New entries go to the end of the list, so the last one is the play just built. The
        // reference points into writes, which must stay alive and unchanged while it is used.
        const auto& record = *writes.at("runtime.recentActions").array()->back().object();
        EXPECT_EQ(record.at("family"), json::Value(c.recordedFamily)) << c.action;
        EXPECT_EQ(record.at("source"), json::Value(c.source)) << c.action;
        EXPECT_TRUE(writes.contains("family." + c.recordedFamily + ".count")) << c.action;
        EXPECT_EQ(writes.at("runtime.lastActionChannel"), json::Value(std::string(channel_text(c.channel))));
    }
}

// Unset fields must come out empty and not as zero or empty text, which would read as real values.
TEST(PlayRequests, AbsentOptionalsStayAbsent) {
    BehaviorPlaybackDecision decision = wave();
    decision.return_policy.reset();
    const RuntimeInput request = clickInput();
    Writes writes;
    const auto play = build_play_request(writes, request, memory::RuntimeMemory(request), decision, "wave");
    EXPECT_EQ(play.returnPolicy, std::nullopt);
    EXPECT_EQ(play.resumeCheckpoint, std::nullopt);
    EXPECT_EQ(play.resumeDeadlineSeconds, std::nullopt);
    EXPECT_EQ(play.minimumDurationSeconds, std::nullopt);
    EXPECT_EQ(play.durationSeconds, std::nullopt);
}

// This form takes no Writes and no input, so it has nowhere to record and no sample to draw from.
// The limits are set on purpose, to show that they do not reach the request.
TEST(PlayRequests, TheBareRequestRecordsNothingAndHasNoDurations) {
    BehaviorPlaybackDecision decision = wave();
    decision.min_duration_seconds = 1.0;
    decision.max_duration_seconds = 2.0;
    decision.playback_mode = RuntimePlaybackMode::Loop;
    const auto play = play_request_without_durations(decision, "wave");
    EXPECT_EQ(play.actionId, "wave");
    EXPECT_EQ(play.playbackMode, RuntimePlaybackMode::Loop);
    EXPECT_EQ(play.reason, "Waving back");
    EXPECT_EQ(play.minimumDurationSeconds, std::nullopt);
    EXPECT_EQ(play.durationSeconds, std::nullopt);
}

TEST(PlayRequests, TheRecordsUseTheViewsTime) {
    // An unreadable event time stamps the records at 0 while the request is built as usual.
    RuntimeInput request = clickInput();
    // The text cannot be read as a time, so computed times start from 0: the play is stamped 0 and
    // the 5 second cooldown ends at 5. The last-played entry keeps the event's own text "soon",
    // since it is copied and not computed.
    request.event.occurredAt = "soon";
    BehaviorPlaybackDecision decision = wave();
    decision.cooldown_seconds = 5.0;
    Writes writes;
    const auto play = build_play_request(writes, request, memory::RuntimeMemory(request), decision, "wave");
    EXPECT_EQ(play.actionId, "wave");
    EXPECT_EQ(writes.at("runtime.recentActions").array()->back().object()->at("startedAt"), json::Value::integer(0));
    EXPECT_EQ(writes.at("runtime.cooldown.interaction:wave.until"), json::Value::integer(5));
    EXPECT_EQ(writes.at("action.wave.lastAt"), json::Value("soon"));
}
