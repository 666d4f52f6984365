/*
 * Checks how the sleep policy turns one runtime event into a decision to fall asleep, yawn, wake
 * up or do nothing. Most tests fill a Scene, turn it into a RuntimeInput and hand it to
 * sleep::decide together with a hand-made drive evolution, so the probabilities are fixed by the
 * test and not computed. The returned decision is then read for its play request, its next state
 * and its memory writes. Random draws come in through the "runtime.randomSample" signal, which
 * makes each outcome repeatable. The last test runs drives::evolve first and feeds its result to
 * sleep::decide, to show that the two fit together.
 */
#include "runtime_core/sleep.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "RuntimeCoreTesting.hpp"
#include "runtime_core/memory.hpp"
#include "runtime_core/registry.hpp"

namespace plovtern_runtime {
namespace {

using json::Value;
using plovtern::testing::kAllowedKey;
using plovtern::testing::shippedThresholds;

// The default event time of a Scene. The yawn cooldown cases are written as offsets from it, for
// example 08:29:30 is 45 seconds earlier, so changing it means changing those times as well.
constexpr const char* kAt = "2024-05-01T08:30:15Z";
// The same moment in seconds, computed during static initialization. The parse result is
// dereferenced without a check, so kAt has to stay a readable timestamp. It is a whole second, so
// the casts to an integer further down lose nothing.
const double kNow = *memory::parse_timestamp_seconds(kAt);

// Expected after a click or a drag ends the sleep, and expected to be absent when the sleep ends
// by itself.
constexpr const char* kInterruptedKey = "drive.sleepiness.lastSleepInterruptedAt";

// Holds an action for every sleep, yawn and wake case, but leaves out "sleep", "hop" and "idle".
// Those three appear in the tests as fallback actions, so a request that names them as fallback
// shows that the fallback is passed on without being available.
const std::vector<std::string> kAllActions{"sleep_breathe", "yawn", "idle_breathe", "stretch", "drag_react"};

// One situation to decide on. The defaults describe an idle pet on an ambient tick with all the
// actions available and empty memory, so a test sets just the fields its case depends on.
struct Scene {
    RuntimeState state = RuntimeState::Idle;
    RuntimeEventType event = RuntimeEventType::AmbientTick;
    // Left empty, the signal is missing from the request altogether. That is a different case from
    // an empty array, which is sent as a signal without numbers.
    std::optional<Value> sample{};  // "runtime.randomSample"
    std::vector<std::string> available = kAllActions;
    Value::Object memory{};
    Value::Object signals{};
    std::optional<std::string> currentAction{};
    std::optional<Value::Object> payload{};
    std::string occurredAt = kAt;

    // Builds a new input from the current fields on each call, so a test can change the scene
    // after one decision and ask again without leftovers from the first request.
    RuntimeInput request() const {
        RuntimeInput input;
        input.state = state;
        input.currentActionId = currentAction;
        input.event.type = event;
        input.event.payload = payload;
        input.event.occurredAt = occurredAt;
        input.signals = signals;
        // Set after the signals are copied, so the sample replaces an entry of the same name that
        // a test may have put into signals.
        if (sample) input.signals["runtime.randomSample"] = *sample;
        input.memory = memory;
        input.capabilityReport.availableActions = available;
        return input;
    }
};

// An evolution that can only be what the case asks for.
drives::DriveEvolution chances(double sleep, double yawn, std::optional<double> duration = std::nullopt) {
    drives::DriveEvolution evolution;
    evolution.sleep_enter_probability = sleep;
    evolution.yawn_probability = yawn;
    // Empty unless the caller gives a duration, which lets a test tell a sleep length taken from
    // the drive apart from one that was not set.
    evolution.sleep_duration_seconds = duration;
    // Two recognizable entries that stand for the drive's own result. Tests look for the value 80
    // in the decision to prove that the drive's writes were merged into it.
    evolution.writes = {{"drive.sleepiness.value", Value::integer(80)},
                        {"drive.sleepiness.updatedAt", Value::integer(static_cast<std::int64_t>(kNow))}};
    return evolution;
}

// Decides without running the drive, so the chances are exactly those in the evolution. The policy
// and the thresholds can be replaced for tests that change tunables.
std::optional<RuntimeDecision> decideWith(const Scene& scene, const drives::DriveEvolution& evolution,
                                          const SleepinessDrivePolicy& policy = SleepinessDrivePolicy::defaults(),
                                          const ThresholdSet& thresholds = shippedThresholds()) {
    // The drive's writes are a separate argument of sleep::decide. Here they are the evolution's
    // own; the test on clashing writes passes a different map and therefore calls sleep::decide
    // directly.
    return sleep::decide(scene.request(), evolution, evolution.writes, thresholds, policy);
}

// With an empty list this gives an empty array value, not a missing one, which the sample cases
// rely on.
Value arrayOf(std::initializer_list<Value> values) { return Value(Value::Array(values)); }

// Folds the three possible outcomes into one text, so a table can hold them in a single column: no
// decision at all, a decision that changes state without playing, and a decision with a play
// request. The bracketed texts do not match an action id used here.
std::string playedAction(const std::optional<RuntimeDecision>& decision) {
    if (!decision) return "<no decision>";
    if (!decision->request) return "<state only>";
    return decision->request->actionId;
}

// Looks up a memory write without failing on a missing key. The result refers into the decision
// when the key exists, so the decision has to outlive it.
const Value& writeOf(const RuntimeDecision& decision, const std::string& key) {
    // Static because the function returns a reference to it. Being a text, it also differs from a
    // null value, so a key written as null and a key not written at all stay distinguishable.
    static const Value missing("<not written>");
    const auto it = decision.memoryWrites.find(key);
    return it == decision.memoryWrites.end() ? missing : it->second;
}

// ---------------------------------------------------------------- samples

TEST(SleepSamples, ReadFromTheRandomSampleSignal) {
    // An empty signal means that the key is left out of the map.
    struct Case {
        const char* name;
        std::optional<Value> signal;
        std::vector<double> expected;
    };
    // A missing signal, or one that is neither a number nor an array, gives a single 0.5. An array
    // keeps its numbers and drops everything else, so 0.9, "x", null, 0.1 becomes 0.9, 0.1. An
    // empty array stays empty, and the 0.5 for it is filled in later, when a draw is read.
    const std::vector<Case> cases{
        {"absent", std::nullopt, {0.5}},
        {"a number", Value::floating(0.25), {0.25}},
        {"an integer", Value::integer(1), {1}},
        {"an array keeps its numbers in order", arrayOf({Value::floating(0.9), "x", Value(nullptr), Value::floating(0.1)}),
         {0.9, 0.1}},
        {"an empty array", arrayOf({}), {}},
        {"a text", Value("0.3"), {0.5}},
        {"a boolean", Value(true), {0.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value::Object signals;
        if (c.signal) signals["runtime.randomSample"] = *c.signal;
        // Compared exactly, so the samples have to come through without rounding or clamping.
        // Limiting them to the range from 0 to 1 belongs to the code that uses a draw.
        EXPECT_EQ(sleep::samples(signals), c.expected);
    }
}

// ---------------------------------------------------------------- falling asleep and yawning

TEST(SleepAmbientTick, DrawsSleepBeforeYawn) {
    // The expected text is what playedAction returns for the decision.
    struct Case {
        const char* name;
        std::optional<Value> sample;
        double sleep;
        double yawn;
        std::string expected;
    };
    // The first sample is the sleep draw, the second the yawn draw, and a chance wins only when it
    // is greater than its draw. A draw of 0.2 against 0.3 sleeps, while 0.3 against 0.3 does not.
    // A draw of -4 is raised to 0, so a chance of 0 still loses and a yawn chance of 0.01 wins.
    // With an empty list the sleep draw is 0.5, which a chance of 0.51 beats.
    const std::vector<Case> cases{
        {"sleep beats its draw", arrayOf({Value::floating(0.2), Value::floating(0.9)}), 0.3, 0.9, "sleep_breathe"},
        {"a tie is no sleep", arrayOf({Value::floating(0.3), Value::floating(0.9)}), 0.3, 0.2, "<no decision>"},
        {"sleep misses, yawn beats its draw", arrayOf({Value::floating(0.9), Value::floating(0.1)}), 0.3, 0.2, "yawn"},
        {"both miss", arrayOf({Value::floating(0.9), Value::floating(0.9)}), 0.3, 0.2, "<no decision>"},
        {"no chance never sleeps, even against a zero draw", arrayOf({Value::floating(0), Value::floating(0)}), 0, 0,
         "<no decision>"},
        {"draws below zero read as zero", arrayOf({Value::floating(-4), Value::floating(-4)}), 0, 0.01, "yawn"},
        // One number: sleep compares with it, the yawn draw is missing and reads 0.5.
        {"single sample, yawn below one half", Value::floating(0.1), 0.05, 0.4, "<no decision>"},
        {"single sample, yawn above one half", Value::floating(0.1), 0.05, 0.6, "yawn"},
        {"single sample, sleep", Value::floating(0.1), 0.2, 0, "sleep_breathe"},
        {"no samples at all read one half", std::nullopt, 0.49, 0.51, "yawn"},
        {"an empty list reads one half", arrayOf({}), 0.51, 0, "sleep_breathe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.sample = c.sample;
        // Memory is empty in these cases, so no yawn marker exists and the yawn cooldown cannot
        // hide the result of a draw.
        EXPECT_EQ(playedAction(decideWith(scene, chances(c.sleep, c.yawn, 1290))), c.expected);
    }
}

// Both gates stand in front of the draws: the state has to be idle or ambient, and the edge peek
// signal must not be the boolean true. Other kinds of value, such as the text "true" or the number
// 1, do not block.
TEST(SleepAmbientTick, OnlyWhileIdleOrAmbientAndNotPeeking) {
    struct Case {
        const char* name;
        RuntimeState state;
        std::optional<Value> peek;
        bool decides;
    };
    const std::vector<Case> cases{
        {"idle", RuntimeState::Idle, std::nullopt, true},
        {"ambient", RuntimeState::Ambient, std::nullopt, true},
        {"resting", RuntimeState::Resting, std::nullopt, false},
        {"focused", RuntimeState::Focused, std::nullopt, false},
        {"playing", RuntimeState::Playing, std::nullopt, false},
        {"do not disturb", RuntimeState::DoNotDisturb, std::nullopt, false},
        {"peeking", RuntimeState::Idle, Value(true), false},
        {"not peeking", RuntimeState::Idle, Value(false), true},
        {"peek as text is not true", RuntimeState::Idle, Value("true"), true},
        {"peek as number is not true", RuntimeState::Idle, Value::integer(1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.state = c.state;
        // A draw of 0 against a sleep chance of 0.5 wins whenever the tick gets as far as drawing,
        // so a missing decision here can only come from the state or the peek.
        scene.sample = Value::floating(0);
        if (c.peek) scene.signals["desktop.fullscreenEdgePeek.active"] = *c.peek;
        EXPECT_EQ(decideWith(scene, chances(0.5, 0.5, 600)).has_value(), c.decides);
    }
}

// A draw of 0.05 against a chance of 0.1164 puts the pet to sleep. The test covers the full
// result: the request, the next state, the debug data and the merged memory writes.
TEST(SleepAmbientTick, FallingAsleepPlaysTheSleepingLoop) {
    Scene scene;
    scene.state = RuntimeState::Ambient;
    scene.sample = Value::floating(0.05);
    scene.memory = {{"runtime.eventCount", Value::integer(4)}};
    const auto decision = decideWith(scene, chances(0.1164, 0.2, 1290));
    ASSERT_TRUE(decision && decision->request);

    // The request is compared as a whole, so fields not set here are checked too, against the
    // type's defaults.
    RuntimePlayRequest expected;
    expected.channel = RuntimeChannel::Base;
    expected.actionId = "sleep_breathe";
    expected.fallbackAction = "sleep";
    expected.playbackMode = RuntimePlaybackMode::Loop;
    expected.priority = 2;
    expected.interruptible = true;
    expected.state = RuntimeState::Resting;
    expected.reason = "Sleepiness sleep";
    expected.returnPolicy = "hold";
    // Both durations are the 1290 seconds given to chances, so the sleep length is the drive's and
    // is passed on unchanged.
    expected.minimumDurationSeconds = 1290;
    expected.durationSeconds = 1290;
    EXPECT_EQ(*decision->request, expected);
    EXPECT_EQ(decision->nextState, RuntimeState::Resting);
    EXPECT_TRUE(decision->effects.empty());
    EXPECT_EQ(decision->debug, (RuntimeDebug{"sleep_policy_enter_sleep", {}, {}}));

    // Event writes, the drive's writes and the started playback, all together.
    EXPECT_EQ(writeOf(*decision, "runtime.eventCount"), Value::integer(5));
    // Comes from the drive's writes, while the event count above goes from the remembered 4 to 5
    // through the event's own writes.
    EXPECT_EQ(writeOf(*decision, "drive.sleepiness.value"), Value::integer(80));
    EXPECT_EQ(writeOf(*decision, "runtime.state"), Value("resting"));
    EXPECT_EQ(writeOf(*decision, "runtime.currentActionId"), Value("sleep_breathe"));
    EXPECT_EQ(writeOf(*decision, "runtime.lastSelectedNodeId"), Value("sleep_policy_enter_sleep"));
    EXPECT_EQ(writeOf(*decision, "runtime.lastActionChannel"), Value("base"));
    // Memory holds no earlier count for this family, so counting starts at one.
    EXPECT_EQ(writeOf(*decision, "family.resting.count"), Value::integer(1));
    // The pointer is null when the write is not an object, which includes the "<not written>"
    // text. The assertion has to come before the reads below, which dereference it.
    const auto* active = writeOf(*decision, "runtime.activePlayback").object();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->at("actionId"), Value("sleep_breathe"));
    EXPECT_EQ(active->at("returnPolicy"), Value("hold"));
    const auto* recent = writeOf(*decision, "runtime.recentActions").array();
    // Memory had no recent actions, so the list holds just the action started now. Checking the
    // size first also keeps back() from being called on an empty list.
    ASSERT_TRUE(recent && recent->size() == 1);
    EXPECT_EQ(recent->back().object()->at("source"), Value("director"));
    // The sleep policy plays without a cooldown of its own.
    EXPECT_EQ(writeOf(*decision, "runtime.lastAutomaticActionAt"), Value("<not written>"));
}

// A won sleep draw settles the tick even if the sleeping action cannot play. The yawn draw of 0
// would beat its chance of 0.9 and "yawn" is available, yet nothing is decided, because the policy
// does not go on to the yawn.
TEST(SleepAmbientTick, UnavailableSleepingActionDecidesNothingAndDoesNotYawn) {
    Scene scene;
    scene.sample = arrayOf({Value::floating(0), Value::floating(0)});
    scene.available = {"yawn", "idle_breathe"};
    EXPECT_FALSE(decideWith(scene, chances(0.5, 0.9, 600)).has_value());
}

// A yawn needs at least 45 seconds since the last one, measured from the marker's time to the time
// of the event.
TEST(SleepAmbientTick, YawnRespectsItsMarkerCooldown) {
    struct Case {
        const char* name;
        Value::Object memory;
        bool yawns;
    };
    const auto markerAt = [](const char* at) { return Value::Object{{"marker.drive.sleep_yawn.lastAt", Value(at)}}; };
    // From 08:29:30 to 08:30:15 is exactly 45 seconds and allows the yawn; 44.5 seconds does not,
    // so the limit is inclusive and fractions of a second count. In the last case the marker time
    // is an hour old, but the stored elapsed value of 5 takes precedence and blocks the yawn.
    const std::vector<Case> cases{
        {"never yawned", {}, true},
        {"30 s ago", markerAt("2024-05-01T08:29:45Z"), false},
        {"44.5 s ago", markerAt("2024-05-01T08:29:30.5Z"), false},
        {"exactly 45 s ago", markerAt("2024-05-01T08:29:30Z"), true},
        {"an hour ago", markerAt("2024-05-01T07:30:15Z"), true},
        {"unreadable time counts as never", markerAt("earlier"), true},
        {"stored elapsed override wins", {{"marker.drive.sleep_yawn.lastAt", Value("2024-05-01T07:30:15Z")},
                                          {"marker.drive.sleep_yawn.elapsed", Value::integer(5)}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        // The sleep chance below is 0, so sleep cannot win, and the yawn draw of 0.1 beats 0.5
        // each time. Only the cooldown is left to decide the outcome.
        scene.sample = arrayOf({Value::floating(0.9), Value::floating(0.1)});
        scene.memory = c.memory;
        EXPECT_EQ(decideWith(scene, chances(0, 0.5)).has_value(), c.yawns);
    }
}

// Covers what a yawn plays and what it leaves in memory for the next cooldown check.
TEST(SleepAmbientTick, YawnRecordsItsMarkerAndPlaysTheYawnSet) {
    Scene scene;
    scene.sample = arrayOf({Value::floating(0.9), Value::floating(0.1)});
    // The last yawn was 30 minutes and 15 seconds ago, well past the cooldown, and the count of 2
    // has to become 3.
    scene.memory = {{"marker.drive.sleep_yawn.count", Value::integer(2)},
                    {"marker.drive.sleep_yawn.lastAt", Value("2024-05-01T08:00:00Z")}};
    // Without "yawn" the set moves on to "idle_breathe", its next available candidate.
    scene.available = {"idle_breathe"};
    const auto decision = decideWith(scene, chances(0, 0.5, 480));
    ASSERT_TRUE(decision && decision->request);
    EXPECT_EQ(decision->request->actionId, "idle_breathe");
    EXPECT_EQ(decision->request->priority, 3u);
    EXPECT_EQ(decision->request->playbackMode, RuntimePlaybackMode::Oneshot);
    EXPECT_EQ(decision->request->returnPolicy, std::optional<std::string>("idle"));
    EXPECT_EQ(decision->request->reason, "Drowsy yawn");
    // A yawn has no duration of its own even when a sleep duration is known.
    EXPECT_FALSE(decision->request->minimumDurationSeconds || decision->request->durationSeconds);
    EXPECT_EQ(decision->nextState, RuntimeState::Ambient);
    EXPECT_EQ(decision->debug.selectedNodeId, std::optional<std::string>("sleep_policy_yawn"));
    EXPECT_EQ(writeOf(*decision, "marker.drive.sleep_yawn.count"), Value::integer(3));
    // The marker keeps the event's time as text, in the form the cooldown cases above read back.
    EXPECT_EQ(writeOf(*decision, "marker.drive.sleep_yawn.lastAt"), Value(kAt));
    EXPECT_EQ(writeOf(*decision, "family.rest_recovery.count"), Value::integer(1));
    // Written as an empty list even though memory had no resume stack, so a yawn leaves nothing to
    // return to.
    EXPECT_EQ(writeOf(*decision, "runtime.resumeStack"), Value(Value::Array{}));

    // "stretch" is not one of the yawn candidates. With no candidate left there is no decision at
    // all, unlike a wake, which still changes the state.
    scene.available = {"stretch"};
    EXPECT_FALSE(decideWith(scene, chances(0, 0.5)).has_value());
}

// ---------------------------------------------------------------- waking

TEST(SleepWake, OnlyWhileRestingAndOnlyForItsEvents) {
    // Four events end a sleep: a click on the head, a click on the body, the start of a drag and
    // the end of the sleeping playback. Outside the resting state the same events are left to
    // others.
    struct Case {
        const char* name;
        RuntimeState state;
        RuntimeEventType event;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"head click wakes", RuntimeState::Resting, RuntimeEventType::ClickHead, "stretch"},
        {"body click wakes", RuntimeState::Resting, RuntimeEventType::ClickBody, "stretch"},
        {"drag wakes", RuntimeState::Resting, RuntimeEventType::DragStart, "drag_react"},
        {"sleep ends", RuntimeState::Resting, RuntimeEventType::PlaybackFinished, "stretch"},
        {"head click while idle", RuntimeState::Idle, RuntimeEventType::ClickHead, "<no decision>"},
        {"drag while ambient", RuntimeState::Ambient, RuntimeEventType::DragStart, "<no decision>"},
        {"sleep ends outside resting", RuntimeState::DoNotDisturb, RuntimeEventType::PlaybackFinished,
         "<no decision>"},
        {"drag move", RuntimeState::Resting, RuntimeEventType::DragMove, "<no decision>"},
        {"drop", RuntimeState::Resting, RuntimeEventType::Drop, "<no decision>"},
        {"focus tick", RuntimeState::Resting, RuntimeEventType::FocusTick, "<no decision>"},
        {"pointer close", RuntimeState::Resting, RuntimeEventType::PointerClose, "<no decision>"},
        {"toy wand", RuntimeState::Resting, RuntimeEventType::PointerToyWand, "<no decision>"},
        {"stroll", RuntimeState::Resting, RuntimeEventType::LocomotionStroll, "<no decision>"},
        {"movement finished", RuntimeState::Resting, RuntimeEventType::MovementFinished, "<no decision>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.state = c.state;
        scene.event = c.event;
        // The second sample picks the candidate order of a click wake, and 0.7 is high enough to
        // put "stretch" first.
        scene.sample = arrayOf({Value::floating(0.5), Value::floating(0.7)});
        // The finished event carries no payload here, so the current action is what identifies the
        // ended playback as the sleep.
        scene.currentAction = "sleep_breathe";
        // Sleep and yawn chances of 1 would beat both draws, so an empty result also shows that
        // these events do not reach the ambient tick's draws.
        EXPECT_EQ(playedAction(decideWith(scene, chances(1, 1, 600))), c.expected);
    }
}

// While resting, the end of some other playback must not wake the pet, so the finished action has
// to be "sleep_breathe" or "sleep".
TEST(SleepWake, NaturalWakeNeedsTheSleepingActionToEnd) {
    struct Case {
        const char* name;
        std::optional<Value::Object> payload;
        std::optional<std::string> currentAction;
        bool wakes;
    };
    // A text action id in the payload is decisive: with "yawn" there, the current action
    // "sleep_breathe" does not help. The current action is used only when the payload is missing
    // or has no text under that key. Names are compared exactly, so "Sleep" does not count.
    const std::vector<Case> cases{
        {"payload names sleep_breathe", Value::Object{{"actionId", Value("sleep_breathe")}}, std::nullopt, true},
        {"payload names sleep", Value::Object{{"actionId", Value("sleep")}}, "yawn", true},
        {"payload names yawn", Value::Object{{"actionId", Value("yawn")}}, "sleep_breathe", false},
        {"exact names only", Value::Object{{"actionId", Value("Sleep")}}, std::nullopt, false},
        {"no payload: the current action", std::nullopt, "sleep_breathe", true},
        {"payload without action id: the current action", Value::Object{{"side", Value("left")}}, "sleep", true},
        {"non-text action id: the current action", Value::Object{{"actionId", Value::integer(3)}}, "sleep_breathe",
         true},
        {"neither", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.state = RuntimeState::Resting;
        scene.event = RuntimeEventType::PlaybackFinished;
        scene.payload = c.payload;
        scene.currentAction = c.currentAction;
        EXPECT_EQ(decideWith(scene, chances(0, 0)).has_value(), c.wakes);
    }
}

// Each wake writes a time before which the pet should not fall asleep again, and the wait is
// shorter after a disturbance than after a natural end.
TEST(SleepWake, WakingHoldsTheNextSleepOff) {
    struct Case {
        const char* name;
        RuntimeEventType event;
        std::optional<Value> sample;
        double holdOff;
        bool interrupted;
    };
    // The first sample, limited to the range from 0 to 1, picks a point between the shortest and
    // the longest wait. A natural wake spans 300 to 600 seconds, so 0.5 gives 300 + 0.5 * 300 =
    // 450 and a sample of 3 gives 600. A disturbed sleep starts at 180, and 0.9 gives 180 + 0.9 *
    // 120 = 288. A missing sample or an empty list reads 0.5.
    const std::vector<Case> cases{
        {"natural, no sample", RuntimeEventType::PlaybackFinished, std::nullopt, 450, false},
        {"natural, middle sample", RuntimeEventType::PlaybackFinished, Value::floating(0.5), 450, false},
        {"natural, lowest", RuntimeEventType::PlaybackFinished, arrayOf({Value::floating(0), Value::floating(1)}), 300,
         false},
        {"natural, clamped above", RuntimeEventType::PlaybackFinished, Value::integer(3), 600, false},
        {"natural, empty list", RuntimeEventType::PlaybackFinished, arrayOf({}), 450, false},
        {"clicked, no sample", RuntimeEventType::ClickHead, std::nullopt, 240, true},
        {"clicked, sample 0.9", RuntimeEventType::ClickBody, arrayOf({Value::floating(0.9), Value::floating(0.3)}), 288,
         true},
        {"dragged, clamped below", RuntimeEventType::DragStart, Value::floating(-1), 180, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.state = RuntimeState::Resting;
        scene.event = c.event;
        scene.sample = c.sample;
        scene.currentAction = "sleep_breathe";
        const auto decision = decideWith(scene, chances(0, 0));
        ASSERT_TRUE(decision);
        // Stored as whole seconds counted from the event's time, not as a timestamp text.
        EXPECT_EQ(writeOf(*decision, kAllowedKey), Value::integer(static_cast<std::int64_t>(kNow + c.holdOff)));
        // A click or drag records the moment of the event; a natural wake leaves the key out of
        // its writes.
        EXPECT_EQ(writeOf(*decision, kInterruptedKey),
                  c.interrupted ? Value::integer(static_cast<std::int64_t>(kNow)) : Value("<not written>"));
        // The drive's own writes ride along.
        EXPECT_EQ(writeOf(*decision, "drive.sleepiness.value"), Value::integer(80));
    }
}

// Tuned limits may come in the wrong order or below zero, and the hold-off must not end up before
// the event in either case.
TEST(SleepWake, CooldownTunablesAreOrderedAndNeverNegative) {
    struct Case {
        const char* name;
        double minimum;
        double maximum;
        double holdOff;
    };
    // With a sample of 0.25, the limits 100 and 200 give 100 + 0.25 * 100 = 125 in both orders.
    // Negative limits are raised to 0 before the point is picked: -100 and 200 become 0 and 200,
    // which gives 50, where the raw limits would give -25.
    const std::vector<Case> cases{
        {"in order", 100, 200, 125},
        {"swapped", 200, 100, 125},
        {"equal", 150, 150, 150},
        {"negative minimum", -100, 200, 50},
        {"both negative", -200, -100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes are made to a copy, because shippedThresholds returns one set shared by the
        // tests.
        ThresholdSet thresholds = shippedThresholds();
        thresholds["driveSleepinessNaturalWakeCooldownMinSeconds"] = c.minimum;
        thresholds["driveSleepinessNaturalWakeCooldownMaxSeconds"] = c.maximum;
        Scene scene;
        scene.state = RuntimeState::Resting;
        scene.event = RuntimeEventType::PlaybackFinished;
        scene.currentAction = "sleep";
        scene.sample = Value::floating(0.25);
        const auto decision = decideWith(scene, chances(0, 0), SleepinessDrivePolicy::defaults(), thresholds);
        ASSERT_TRUE(decision);
        EXPECT_EQ(writeOf(*decision, kAllowedKey), Value::integer(static_cast<std::int64_t>(kNow + c.holdOff)));
    }
}

// A natural end closes the sleep, clears what was waiting to resume and plays a stretch that leads
// into the ambient state.
TEST(SleepWake, NaturalWakeClosesTheSleepAndStretches) {
    Scene scene;
    scene.state = RuntimeState::Resting;
    scene.event = RuntimeEventType::PlaybackFinished;
    scene.currentAction = "sleep_breathe";
    // An old resume entry and the sleeping playback are placed in memory, so the checks below can
    // tell a real reset from a key that was empty all along.
    scene.memory = {{"runtime.resumeStack", arrayOf({Value(Value::Object{{"state", Value("idle")}})})},
                    {"runtime.activePlayback", Value(Value::Object{{"actionId", Value("sleep_breathe")}})}};
    const auto decision = decideWith(scene, chances(0, 0, 600));
    ASSERT_TRUE(decision && decision->request);

    // No duration is set here although the evolution offers 600 seconds, so the comparison also
    // proves that a sleep length does not leak into the stretch.
    RuntimePlayRequest expected;
    expected.actionId = "stretch";
    expected.fallbackAction = "idle";
    expected.playbackMode = RuntimePlaybackMode::Oneshot;
    expected.priority = 4;
    expected.interruptible = true;
    expected.state = RuntimeState::Ambient;
    expected.reason = "Natural wake";
    expected.returnPolicy = "idle";
    EXPECT_EQ(*decision->request, expected);
    EXPECT_EQ(decision->nextState, RuntimeState::Ambient);
    EXPECT_EQ(decision->debug, (RuntimeDebug{"sleep_policy_natural_wake", {}, {}}));
    // Taken from the state in the request, which is where the pet was before this event.
    EXPECT_EQ(writeOf(*decision, "runtime.previousState"), Value("resting"));
    EXPECT_EQ(writeOf(*decision, "runtime.resumeStack"), Value(Value::Array{}));
    EXPECT_EQ(writeOf(*decision, "runtime.state"), Value("ambient"));
    EXPECT_EQ(writeOf(*decision, "state.ambient.lastAt"), Value(kAt));
    EXPECT_EQ(writeOf(*decision, "runtime.currentActionId"), Value("stretch"));
    EXPECT_EQ(writeOf(*decision, "family.rest_recovery.count"), Value::integer(1));
    const auto* active = writeOf(*decision, "runtime.activePlayback").object();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->at("actionId"), Value("stretch"));
}

// When none of the wake candidates can play, the pet still leaves the resting state, otherwise it
// would stay asleep with no playback to end it.
TEST(SleepWake, WithoutAWakeActionOnlyTheStateChanges) {
    struct Case {
        const char* name;
        RuntimeEventType event;
        RuntimeState expectedState;
        const char* nodeId;
    };
    // Without a stretch to play, a natural wake or a click goes straight to idle and not to
    // ambient. A drag still leads to the dragging state, since the pet is being held whether or
    // not a reaction plays.
    const std::vector<Case> cases{
        {"natural", RuntimeEventType::PlaybackFinished, RuntimeState::Idle, "sleep_policy_natural_wake"},
        {"head click", RuntimeEventType::ClickHead, RuntimeState::Idle, "sleep_policy_interrupted_wake"},
        {"body click", RuntimeEventType::ClickBody, RuntimeState::Idle, "sleep_policy_interrupted_wake"},
        {"drag", RuntimeEventType::DragStart, RuntimeState::Dragging, "sleep_policy_drag_wake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.state = RuntimeState::Resting;
        scene.event = c.event;
        scene.currentAction = "sleep_breathe";
        // "hop" and "idle" are fallback actions of the drag and natural wake sets. They are
        // available here and still not played, which shows that a fallback is only named in a
        // request and is not tried as a candidate.
        scene.available = {"sleep_breathe", "hop", "idle"};
        const auto decision = decideWith(scene, chances(0, 0));
        ASSERT_TRUE(decision);
        EXPECT_FALSE(decision->request.has_value());
        EXPECT_EQ(decision->nextState, c.expectedState);
        EXPECT_TRUE(decision->effects.empty());
        EXPECT_EQ(decision->debug, (RuntimeDebug{c.nodeId, {}, {}}));
        EXPECT_EQ(writeOf(*decision, "runtime.state"), Value(std::string(as_str(c.expectedState))));
        // Written as null and not left out, because a missing write would keep the finished sleep
        // in memory as the current playback.
        EXPECT_EQ(writeOf(*decision, "runtime.activePlayback"), Value(nullptr));
        EXPECT_EQ(writeOf(*decision, "runtime.currentActionId"), Value(nullptr));
        EXPECT_EQ(writeOf(*decision, "runtime.previousState"), Value("resting"));
        EXPECT_EQ(writeOf(*decision, "runtime.resumeStack"), Value(Value::Array{}));
        // Nothing was played, so nothing was recorded as played.
        EXPECT_EQ(writeOf(*decision, "runtime.recentActions"), Value("<not written>"));
    }
}

// The second sample decides whether a disturbed pet yawns or stretches first, and the first
// available action in that order is played.
TEST(SleepWake, InterruptedWakeDrawsItsCandidateOrder) {
    struct Case {
        const char* name;
        std::optional<Value> sample;
        std::vector<std::string> available;
        std::string expected;
    };
    // A second sample of 0.3 puts "yawn" first, 0.5 puts "stretch" first, and a missing one reads
    // 0.5. The single number 0.2 belongs to the hold-off and is not reused, or that case would
    // yawn. An order is only a preference: with "stretch" alone available, the yawn order ends up
    // stretching too.
    const std::vector<Case> cases{
        {"second sample low: yawn first", arrayOf({Value::floating(0.9), Value::floating(0.3)}), kAllActions, "yawn"},
        {"second sample high: stretch first", arrayOf({Value::floating(0.1), Value::floating(0.5)}), kAllActions,
         "stretch"},
        {"one number: second sample missing", Value::floating(0.2), kAllActions, "stretch"},
        {"no signal", std::nullopt, kAllActions, "stretch"},
        {"second sample clamped below", arrayOf({Value::floating(0.9), Value::floating(-2)}), kAllActions, "yawn"},
        {"yawn order, only stretch left", arrayOf({Value::floating(0.9), Value::floating(0.3)}), {"stretch"},
         "stretch"},
        {"stretch order, only idle_breathe left", Value::floating(0.2), {"idle_breathe"}, "idle_breathe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.state = RuntimeState::Resting;
        scene.event = RuntimeEventType::ClickHead;
        scene.sample = c.sample;
        scene.available = c.available;
        const auto decision = decideWith(scene, chances(0, 0));
        EXPECT_EQ(playedAction(decision), c.expected);
        // Guards the reads below; if nothing was played, the comparison above has already reported
        // it.
        if (decision && decision->request) {
            EXPECT_EQ(decision->request->priority, 5u);
            EXPECT_EQ(decision->request->reason, "Interrupted wake");
            EXPECT_EQ(decision->debug.selectedNodeId, std::optional<std::string>("sleep_policy_interrupted_wake"));
        }
    }
}

// If the sample fits none of the configured orders, the play set's own candidates are used as they
// are listed.
TEST(SleepWake, CandidateOrdersFallBackToTheSetsOwnList) {
    auto policy = SleepinessDrivePolicy::defaults();
    // A reference into the local policy, so the edits below reach the policy that is passed to
    // decideWith.
    auto& wake = policy.playback.interruptedWake;
    wake.play.actionCandidates = {"idle_breathe", "stretch"};
    // One order only, chosen for samples below its bound of 0.1. The set's own list does not
    // contain "yawn", so the played action tells which list was used.
    wake.candidateOrders = {{0.1, {"yawn"}}};
    wake.candidateOrderSampleIndex = 3;

    Scene scene;
    scene.state = RuntimeState::Resting;
    scene.event = RuntimeEventType::ClickBody;
    // Index 3 is beyond the list and reads 0.5, which no order accepts.
    scene.sample = arrayOf({Value::floating(0), Value::floating(0), Value::floating(0)});
    EXPECT_EQ(playedAction(decideWith(scene, chances(0, 0), policy)), "idle_breathe");

    // Now index 3 exists and holds 0.05, which lies below 0.1 and selects the yawn order.
    scene.sample = arrayOf({Value::floating(0), Value::floating(0), Value::floating(0), Value::floating(0.05)});
    EXPECT_EQ(playedAction(decideWith(scene, chances(0, 0), policy)), "yawn");
}

// Being picked up wakes the pet into a looping reaction that holds and cannot be interrupted, at
// priority 8 against 5 for a click wake and 4 for a natural one.
TEST(SleepWake, DragWakePlaysTheDragReaction) {
    Scene scene;
    scene.state = RuntimeState::Resting;
    scene.event = RuntimeEventType::DragStart;
    scene.currentAction = "sleep_breathe";
    const auto decision = decideWith(scene, chances(0, 0));
    ASSERT_TRUE(decision && decision->request);

    RuntimePlayRequest expected;
    expected.actionId = "drag_react";
    expected.fallbackAction = "hop";
    expected.playbackMode = RuntimePlaybackMode::Loop;
    expected.priority = 8;
    expected.interruptible = false;
    expected.state = RuntimeState::Dragging;
    expected.reason = "Drag wake";
    expected.returnPolicy = "hold";
    EXPECT_EQ(*decision->request, expected);
    EXPECT_EQ(decision->nextState, RuntimeState::Dragging);
    EXPECT_EQ(decision->debug.selectedNodeId, std::optional<std::string>("sleep_policy_drag_wake"));
    EXPECT_EQ(writeOf(*decision, "family.interaction.count"), Value::integer(1));
    EXPECT_EQ(writeOf(*decision, "state.dragging.lastAt"), Value(kAt));
}

// Without a readable event time there is no moment to count a hold-off from, so the time-based
// keys are left out and the wake itself goes on.
TEST(SleepWake, UnreadableEventTimeWritesNoHoldOff) {
    for (const auto event : {RuntimeEventType::ClickHead, RuntimeEventType::DragStart, RuntimeEventType::PlaybackFinished}) {
        SCOPED_TRACE(std::string(as_str(event)));
        Scene scene;
        scene.state = RuntimeState::Resting;
        scene.event = event;
        scene.currentAction = "sleep_breathe";
        scene.occurredAt = "not a time";
        // An earlier hold-off, 100 seconds ahead of kAt, sits in memory. It must not show up among
        // the writes, neither changed nor copied.
        scene.memory = {{kAllowedKey, Value::integer(static_cast<std::int64_t>(kNow) + 100)}};
        const auto decision = decideWith(scene, chances(0, 0));
        // The pet still wakes; only the times it cannot know stay as they were.
        ASSERT_TRUE(decision && decision->request);
        EXPECT_EQ(writeOf(*decision, kAllowedKey), Value("<not written>"));
        EXPECT_EQ(writeOf(*decision, kInterruptedKey), Value("<not written>"));
    }
}

// Event writes and drive writes go into one map, and on the same key the drive's value is the one
// that stays.
TEST(SleepWake, DriveWritesWinOverEventWrites) {
    Scene scene;
    scene.state = RuntimeState::Resting;
    scene.event = RuntimeEventType::ClickHead;
    auto evolution = chances(0, 0);
    Value::Object driveWrites = evolution.writes;
    // Memory is empty, so the event alone would write a count of 1. Finding 99 afterwards proves
    // which side won.
    driveWrites["runtime.eventCount"] = Value::integer(99);
    const auto decision = sleep::decide(scene.request(), evolution, driveWrites, shippedThresholds(),
                                        SleepinessDrivePolicy::defaults());
    ASSERT_TRUE(decision);
    EXPECT_EQ(writeOf(*decision, "runtime.eventCount"), Value::integer(99));
    // The event's other writes are still there: the merge replaces single keys, not the whole map.
    EXPECT_EQ(writeOf(*decision, "event.click.head.count"), Value::integer(1));
}

// ---------------------------------------------------------------- playback sets

TEST(SleepPlayback, SetBecomesABasePlayDecision) {
    // The drag wake set suits this check because its priority, loop mode, return policy and lack
    // of interruption all have to be carried over from the set.
    const auto set = SleepinessPlaybackSet::defaults().dragWake;
    const auto play = sleep::playback(set);
    EXPECT_EQ(play.node_id, "sleep_policy_drag_wake");
    EXPECT_EQ(play.action_candidates, (std::vector<std::string>{"drag_react", "idle_breathe"}));
    EXPECT_EQ(play.fallback_action, "hop");
    EXPECT_EQ(play.label, "Drag wake");
    EXPECT_EQ(play.return_policy, std::optional<std::string>("hold"));
    EXPECT_EQ(play.memory_family, std::optional<std::string>("interaction"));
    EXPECT_EQ(play.priority, 8u);
    EXPECT_FALSE(play.interruptible);
    EXPECT_EQ(play.playback_mode, RuntimePlaybackMode::Loop);
    EXPECT_EQ(play.state, RuntimeState::Dragging);
    EXPECT_EQ(play.channel, RuntimeChannel::Base);
    // No cooldown of its own, which fits the sleep decision above that writes no time for the last
    // automatic action.
    EXPECT_EQ(play.cooldown_seconds, 0);
    EXPECT_FALSE(play.randomize_duration);
    // A set brings no durations or resume data. The length of a sleep comes from the drive's
    // evolution, as the test on falling asleep shows.
    EXPECT_FALSE(play.resume_checkpoint || play.resume_deadline_seconds || play.min_duration_seconds ||
                 play.max_duration_seconds);
}

// ---------------------------------------------------------------- with the drive

TEST(SleepWithDrive, EvolvedChancesDecide) {
    // Value 80 two minutes ago with the gain off: sleep chance 0.1164.
    ThresholdSet thresholds = shippedThresholds();
    // With no gain per minute, the two minutes since the last update leave the value at 80, so the
    // sleep chance stays the known 0.1164.
    thresholds["driveSleepinessAwakeGainPerMinute"] = 0;
    Scene scene;
    scene.memory = {{"drive.sleepiness.value", Value::integer(80)},
                    {"drive.sleepiness.updatedAt", Value::integer(static_cast<std::int64_t>(kNow) - 120)}};
    const auto policy = SleepinessDrivePolicy::defaults();

    // 0.11 lies just below the chance of 0.1164 and puts the pet to sleep. The yawn draw of 0.99
    // is there to keep a yawn from standing in for it.
    scene.sample = arrayOf({Value::floating(0.11), Value::floating(0.99)});
    // The drive and the policy get equal requests and the same tunables, so the chances belong to
    // the situation being decided.
    auto evolution = drives::evolve(scene.request(), thresholds, policy);
    auto decision = sleep::decide(scene.request(), evolution, evolution.writes, thresholds, policy);
    ASSERT_TRUE(decision && decision->request);
    EXPECT_EQ(decision->request->actionId, "sleep_breathe");
    // The length is not set by hand this time; it is what the drive computed for this level of
    // sleepiness.
    EXPECT_EQ(decision->request->durationSeconds, std::optional<double>(1290));

    // 0.12 lies just above 0.1164, so the same pet stays awake. Together the two samples pin the
    // computed chance between 0.11 and 0.12.
    scene.sample = arrayOf({Value::floating(0.12), Value::floating(0.99)});
    evolution = drives::evolve(scene.request(), thresholds, policy);
    EXPECT_FALSE(sleep::decide(scene.request(), evolution, evolution.writes, thresholds, policy).has_value());
}

}  // namespace
}  // namespace plovtern_runtime
