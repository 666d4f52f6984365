/*
 * Checks how a behavior context turns one runtime request and one registry into derived values,
 * scores, named signals and condition outcomes. The small builders at the top make a request, a
 * threshold set, a memory record or a condition, and a test then constructs the context and reads
 * its fields, `numeric_signal`, `context_scores` or `evaluate_condition`. Request and registry are
 * complete before the context is built, because fields such as the hour, the pointer and the
 * capabilities are read straight after construction. The tests share a fixed event time, so ages
 * are exact offsets from it and do not depend on the clock. Most tests run a table of cases and
 * print the case's name or input when one fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime_core/context.hpp"
#include "runtime_core/memory.hpp"
#include "runtime_core/registry.hpp"

using namespace plovtern_runtime;
using context::BehaviorRuntimeContext;
using context::ConditionOutcome;
using context::Side;
using json::Value;

namespace {

// Elapsed times in these tests are measured back from this instant. A state entered at 09:59:20 is
// therefore 40 s old, however long the test run takes.
constexpr const char* occurred_at = "2024-05-01T10:00:00.000Z";

// Uses the same parser as the memory code, so both sides share one scale in seconds and can be
// compared with plain equality. `value()` throws if the constant above stops being readable, which
// fails the test instead of carrying on with a wrong time.
double event_time() { return memory::parse_timestamp_seconds(occurred_at).value(); }

Value num(double value) { return Value::floating(value); }
Value integer(std::int64_t value) { return Value::integer(value); }

// With no arguments this is an idle ambient tick with no signals, no payload and empty memory. The
// payload is optional, so a missing payload stays distinct from an empty one. Tests keep the
// returned input in a named local declared before the context, so it outlives the context that is
// built from it.
RuntimeInput request(Value::Object signals = {}, std::optional<Value::Object> payload = std::nullopt,
                     Value::Object memory = {}, RuntimeState state = RuntimeState::Idle) {
    RuntimeInput input;
    input.state = state;
    input.event.type = RuntimeEventType::AmbientTick;
    input.event.occurredAt = occurred_at;
    input.event.payload = std::move(payload);
    input.signals = std::move(signals);
    input.memory = std::move(memory);
    return input;
}

// Thresholds chosen by each test; an empty set leaves every default in force.
RuntimeRegistry registry_with(ThresholdSet thresholds = {}) {
    // Everything except the thresholds stays as the default constructor leaves it. A test that
    // needs capability rules adds them to the returned copy, so nothing leaks into the shared
    // registry or into another test.
    RuntimeRegistry registry;
    registry.thresholds = std::move(thresholds);
    return registry;
}

// A recent-actions list with one record of `family` started `ago` seconds before the event.
Value::Object played(std::string action, std::string family, double ago) {
    // The start time is stored as a number of seconds, not as text. At this size a double still
    // holds whole seconds exactly, so an age of 20 comes back as exactly 20, while an age such as
    // 11.9 is off by a tiny fraction. Tests at an exact boundary therefore use whole seconds.
    Value::Object record{{"actionName", Value(std::move(action))},
                         {"family", Value(std::move(family))},
                         {"source", Value("interaction")},
                         {"stateName", Value("reacting")},
                         {"startedAt", num(event_time() - ago)}};
    // Returned as a whole memory object, so a test can pass it directly as the request's memory or
    // add further keys to it first, as the memory signal tests do.
    return Value::Object{{"runtime.recentActions", Value(Value::Array{Value(std::move(record))})}};
}

// `value` is a literal operand and `threshold` the name of one in the registry. Both may be left
// out, which suits `Exists`; a comparison with neither cannot be evaluated and reports a missing
// operand.
BehaviorCondition signal_condition(std::string signal, BehaviorConditionOperator op,
                                   std::optional<double> value = std::nullopt,
                                   std::optional<std::string> threshold = std::nullopt) {
    return BehaviorCondition{SignalCondition{std::move(signal), op, value, std::move(threshold)}};
}

// Takes the same operands as `signal_condition`, but the key is resolved through the request's
// memory, and failures carry their own prefixes such as `memory_failed:` and `missing_memory:`.
BehaviorCondition memory_condition(std::string key, BehaviorConditionOperator op,
                                   std::optional<double> value = std::nullopt,
                                   std::optional<std::string> threshold = std::nullopt) {
    return BehaviorCondition{MemoryCondition{std::move(key), op, value, std::move(threshold)}};
}

BehaviorCondition capability_condition(std::string name) {
    return BehaviorCondition{CapabilityCondition{std::move(name)}};
}

// Wrapping a group as a condition is what lets the group tests nest one group inside another.
BehaviorCondition group_condition(BehaviorConditionGroup group) { return BehaviorCondition{std::move(group)}; }

using Op = BehaviorConditionOperator;

}  // namespace

// ---------------------------------------------------------------- building the context

TEST(BehaviorRuntimeContext, EmptyRequestTakesEveryDefault) {
    // Pins the defaults that hold when the host reports nothing. They are not all zero or false:
    // the hour is noon, and the system bar counts as available while the foreground window does
    // not.
    auto input = request();
    auto registry = registry_with();
    BehaviorRuntimeContext context(input, registry);

    EXPECT_EQ(context.state_name, "idle");
    EXPECT_EQ(context.hour, 12u);
    EXPECT_EQ(context.activity_level, ActivityLevel::Balanced);
    EXPECT_EQ(context.idle_seconds, 0.0);
    EXPECT_FALSE(context.pointer.has_value());
    EXPECT_FALSE(context.locomotion.has_value());
    EXPECT_FALSE(context.locomotion_is_automatic);
    EXPECT_FALSE(context.toy_wand_mode);
    EXPECT_FALSE(context.foreground_window_available);
    EXPECT_TRUE(context.system_bar_available);
    // Exact equality is right here because both values come from the same parser and the same
    // text.
    EXPECT_EQ(context.memory.now(), event_time());

    EXPECT_EQ(context.numeric_signal("mode.toyWand"), 0.0);
    EXPECT_EQ(context.numeric_signal("desktop.systemBar.available"), 1.0);
    EXPECT_EQ(context.numeric_signal("desktop.foregroundWindow.available"), 0.0);
    // Without a source the walk counts as manual, so the manual flag is 1 and not merely absent.
    EXPECT_EQ(context.numeric_signal("locomotion.isManual"), 1.0);
    EXPECT_EQ(context.numeric_signal("locomotion.isAutomatic"), 0.0);
    // The drag direction reads as 0 when there is no drag, while the locomotion direction two
    // lines down is absent. A condition on the first can be compared, one on the second reports a
    // missing signal.
    EXPECT_EQ(context.numeric_signal("drag.directionX"), 0.0);
    EXPECT_FALSE(context.numeric_signal("locomotion.directionX").has_value());
    EXPECT_FALSE(context.numeric_signal("no.such.signal").has_value());
}

// The idle time is read from memory only when the request has no numeric measurement. A fresh
// context is built after each change to the signals, since `idle_seconds` is a plain field of the
// context.
TEST(BehaviorRuntimeContext, IdleTimeFallsBackToTheIdleStateEntry) {
    // Entered idle 40 s before the event.
    auto input = request({}, std::nullopt, {{"state.idle.lastAt", Value("2024-05-01T09:59:20.000Z")}});
    auto registry = registry_with();
    EXPECT_DOUBLE_EQ(BehaviorRuntimeContext(input, registry).idle_seconds, 40.0);

    // The host's own measurement wins; a text one does not count.
    input.signals["user.idleDuration"] = num(7.5);
    EXPECT_DOUBLE_EQ(BehaviorRuntimeContext(input, registry).idle_seconds, 7.5);
    input.signals["user.idleDuration"] = Value("7.5");
    EXPECT_DOUBLE_EQ(BehaviorRuntimeContext(input, registry).idle_seconds, 40.0);
}

// A time that cannot be parsed gives 0 and raises no error, so the context can still be built.
// Stored ages given as numbers stay usable, but ages computed from start times would then be
// measured from zero.
TEST(BehaviorRuntimeContext, UnreadableEventTimeMeansTimeZero) {
    auto input = request();
    input.event.occurredAt = "yesterday";
    auto registry = registry_with();
    EXPECT_EQ(BehaviorRuntimeContext(input, registry).memory.now(), 0.0);
}

// The order matters: converting a negative double to an unsigned integer is undefined in C++, so
// -3 has to become 0 before the conversion. 40 is clamped to 23, and 6.99 is cut to 6 rather than
// rounded to 7. Text and booleans do not count as an hour and give the default 12, even when the
// text looks like a number.
TEST(BehaviorRuntimeContext, HourIsClampedThenTruncated) {
    struct Case {
        Value signal;
        std::uint32_t hour;
    };
    const std::vector<Case> cases{
        {num(23.7), 23}, {integer(-3), 0}, {integer(40), 23}, {num(6.99), 6},
        {integer(0), 0}, {Value("9"), 12}, {Value(true), 12},
    };
    auto registry = registry_with();
    for (const auto& c : cases) {
        auto input = request({{"time.hour", c.signal}});
        BehaviorRuntimeContext context(input, registry);
        EXPECT_EQ(context.hour, c.hour) << json::write(c.signal);
        // The signal returns the cleaned hour, not the raw request value, so conditions and the
        // `hour` field cannot disagree.
        EXPECT_EQ(context.numeric_signal("time.hour"), static_cast<double>(c.hour));
    }
}

// A value that is not text is passed over, so the integer 5 lets the second name decide. Matching
// is case-sensitive: "LIVELY" is not recognized and gives the balanced level. A recognized
// "balanced" in the first name still wins over "quiet" in the second.
TEST(BehaviorRuntimeContext, ActivityLevelComesFromTheFirstStringSignal) {
    struct Case {
        Value::Object signals;
        ActivityLevel level;
    };
    const std::vector<Case> cases{
        {{{"behavior.activityLevel", integer(5)}, {"activityLevel", Value("lively")}}, ActivityLevel::Lively},
        {{{"behavior.activityLevel", Value("quiet")}, {"activityLevel", Value("lively")}}, ActivityLevel::Quiet},
        {{{"behavior.activityLevel", Value("LIVELY")}}, ActivityLevel::Balanced},
        {{{"behavior.activityLevel", Value("balanced")}, {"activityLevel", Value("quiet")}}, ActivityLevel::Balanced},
        {{{"activityLevel", Value("quiet")}}, ActivityLevel::Quiet},
        {{}, ActivityLevel::Balanced},
    };
    // The shared registry is used in place of a test-made one because this test compares the
    // per-level threshold sets.
    const auto& registry = RuntimeRegistry::shared();
    for (const auto& c : cases) {
        auto input = request(c.signals);
        BehaviorRuntimeContext context(input, registry);
        EXPECT_EQ(context.activity_level, c.level) << json::write(Value(c.signals));
        EXPECT_EQ(context.thresholds, registry.thresholds_for_activity(c.level));
        // The level found by the context and the level the registry finds from the same input must
        // lead to the same thresholds. If the two lookups drift apart, this line fails even when
        // the level itself is right.
        EXPECT_EQ(context.thresholds, registry.thresholds_for_input(input));
    }
}

// Capabilities come from two places: those reported as true, and registry rules whose needed
// action is available. A reported false is not stored as a denied entry; the name is simply absent
// from the set. The repeated "greet" appears once in the available actions.
TEST(BehaviorRuntimeContext, CapabilitiesAreResolvedFromTheReport) {
    auto input = request();
    input.capabilityReport.availableActions = {"greet", "wave", "greet"};
    input.capabilityReport.unavailableActions = {"sleep"};
    input.capabilityReport.capabilities = {{"reported.on", true}, {"reported.off", false}};
    auto registry = registry_with();
    // This rule fills only its first list, which names the action it needs. "greet" is available,
    // so the rule grants "greeting"; "sleep" is reported unavailable, so the next rule grants
    // nothing.
    registry.capabilities["greeting"] = CapabilityRule{std::vector<std::string>{"greet"}, {}, {}, {}};
    registry.capabilities["sleeping"] = CapabilityRule{std::vector<std::string>{"sleep"}, {}, {}, {}};
    BehaviorRuntimeContext context(input, registry);

    EXPECT_EQ(context.available_actions, (NameViews{"greet", "wave"}));
    EXPECT_TRUE(context.capabilities.contains("reported.on"));
    EXPECT_FALSE(context.capabilities.contains("reported.off"));
    EXPECT_TRUE(context.capabilities.contains("greeting"));
    EXPECT_FALSE(context.capabilities.contains("sleeping"));
}

// One value is fed to two flags with opposite defaults, which shows whether it was read or
// ignored. The text "yes" gives false for the toy wand and true for the system bar, so each flag
// kept its own default. The number 0.5 turns both on, so a number is tested against zero and not
// truncated first.
TEST(BehaviorRuntimeContext, FlagsReadBooleansAndNonZeroNumbers) {
    struct Case {
        Value value;
        bool toy_wand;
        bool system_bar;
    };
    const std::vector<Case> cases{
        {Value(true), true, true},
        {Value(false), false, false},
        {num(0.5), true, true},
        {integer(0), false, false},
        {Value("yes"), false, true},
        {Value(), false, true},
        {Value(Value::Array{}), false, true},
    };
    auto registry = registry_with();
    for (const auto& c : cases) {
        auto input = request({{"mode.toyWand", c.value}, {"desktop.systemBar.available", c.value}});
        BehaviorRuntimeContext context(input, registry);
        EXPECT_EQ(context.toy_wand_mode, c.toy_wand) << json::write(c.value);
        EXPECT_EQ(context.system_bar_available, c.system_bar) << json::write(c.value);
    }
}

// ---------------------------------------------------------------- pointer

TEST(BehaviorRuntimeContext, PointerDistanceMayComeFromThePayload) {
    // The distance is 150 with a close distance of 72 and a near distance of 180. Closeness would
    // be 1 - 150 / 72, which is negative, so it is held at 0. Proximity is 1 - 150 / 180, about
    // 0.167, and gives a heat of 0.2 * 0.167, about 0.033.
    auto input = request({}, Value::Object{{"distance", integer(150)}, {"side", Value("left")}});
    auto registry = registry_with({{"pointerCloseDistance", 72}, {"pointerNearDistance", 180}});
    BehaviorRuntimeContext context(input, registry);

    ASSERT_TRUE(context.pointer.has_value());
    EXPECT_EQ(context.pointer->distance, 150.0);
    EXPECT_EQ(context.pointer->side, Side::Left);
    EXPECT_EQ(context.numeric_signal("pointer.closeness"), 0.0);
    // No interaction in memory: the heat is the proximity's share alone.
    double proximity = 1.0 - 150.0 / 180.0;
    // Attention takes the full proximity although the heat only gets a fifth of it, so a nearby
    // pointer can raise attention well above the interaction heat.
    EXPECT_DOUBLE_EQ(context.context_scores().attention_level, proximity);
    EXPECT_DOUBLE_EQ(*context.numeric_signal("interaction.heat"), 0.2 * proximity);
}

// Each pointer value is sent twice with different numbers, so a field taken from the wrong source
// shows up at once. The closeness is 1 - 36 / 72 = 0.5, using the default close distance of 72
// because the registry sets no thresholds.
TEST(BehaviorRuntimeContext, SignalsWinOverThePayload) {
    auto input = request({{"pointer.distance", integer(36)},
                          {"pointer.dwellDuration", num(1.8)},
                          {"pointer.speed", integer(300)},
                          {"pointer.side", Value("right")}},
                         Value::Object{{"distance", integer(150)},
                                       {"dwellDuration", integer(9)},
                                       {"speed", integer(2000)},
                                       {"side", Value("left")}});
    auto registry = registry_with();
    BehaviorRuntimeContext context(input, registry);

    // The order is distance, close distance, near distance, dwell time, speed and side. The two
    // distances in the middle are thresholds kept with the pointer, not values from the request.
    EXPECT_EQ(context.pointer, (context::PointerContext{36, 72, 180, 1.8, 300, Side::Right}));
    EXPECT_DOUBLE_EQ(*context.numeric_signal("pointer.closeness"), 0.5);
    EXPECT_DOUBLE_EQ(*context.numeric_signal("pointer.dwellComfort"), 1.0);
    EXPECT_EQ(context.numeric_signal("pointer.speedComfort"), 1.0);
}

// The choice between signal and payload is made per field, not once for the whole pointer. Speed
// is in neither place and becomes 0, while "Left" with a capital is not a side and leaves the side
// empty.
TEST(BehaviorRuntimeContext, PointerFieldsFallBackIndependently) {
    // A signal of the wrong type is missing, so the payload supplies the value.
    auto input = request({{"pointer.distance", Value("near")}, {"pointer.side", Value("Left")}},
                         Value::Object{{"distance", integer(10)}, {"dwellDuration", num(1.175)}});
    auto registry = registry_with({{"pointerSwatMinimumDwellSeconds", 0.55}});
    BehaviorRuntimeContext context(input, registry);

    ASSERT_TRUE(context.pointer.has_value());
    EXPECT_EQ(context.pointer->distance, 10.0);
    EXPECT_EQ(context.pointer->speed, 0.0);
    EXPECT_FALSE(context.pointer->side.has_value());
    // Comfort rises from 0 at the minimum dwell of 0.55 s to 1 at 1.8 s. For 1.175 s that gives
    // (1.175 - 0.55) / (1.8 - 0.55) = 0.625 / 1.25 = 0.5.
    EXPECT_DOUBLE_EQ(*context.numeric_signal("pointer.dwellComfort"), 0.5);
}

// The distance decides whether a pointer exists at all. Without it the other pointer values are
// dropped, and asking for `pointer.speed` does not fall through to the raw request signal,
// although the request does contain that name.
TEST(BehaviorRuntimeContext, PointerSignalsNeedAPointerDistance) {
    auto input = request(
        {{"pointer.speed", integer(300)}, {"pointer.dwellDuration", integer(2)}, {"pointer.side", Value("left")}});
    auto registry = registry_with();
    BehaviorRuntimeContext context(input, registry);

    EXPECT_FALSE(context.pointer.has_value());
    for (const char* name : {"pointer.distance", "pointer.speed", "pointer.dwellDuration", "pointer.closeness",
                             "pointer.dwellComfort", "pointer.speedComfort"}) {
        EXPECT_FALSE(context.numeric_signal(name).has_value()) << name;
    }
    EXPECT_FALSE(context.side_for_signal("pointer.side").has_value());
}

// With a close distance of 0 the ratio has no meaning, so closeness is absent instead of the
// result of a division by zero. Proximity has the same problem with a near distance of 0, but it
// feeds a score and so becomes 0.
TEST(BehaviorRuntimeContext, ClosenessNeedsAPositiveCloseDistance) {
    auto input = request({{"pointer.distance", integer(10)}});
    auto registry = registry_with({{"pointerCloseDistance", 0}, {"pointerNearDistance", 0}});
    BehaviorRuntimeContext context(input, registry);

    EXPECT_FALSE(context.numeric_signal("pointer.closeness").has_value());
    EXPECT_EQ(context.context_scores().attention_level, 0.0);
}

TEST(BehaviorRuntimeContext, SpeedComfortBands) {
    struct Case {
        double speed;
        double comfort;
    };
    const std::vector<Case> cases{{0, 0.45},   {79.9, 0.45},  {80, 1.0},   {519.9, 1.0},
                                  {520, 0.66}, {899.9, 0.66}, {900, 0.28}, {5000, 0.28}};
    auto registry = registry_with();
    for (const auto& c : cases) {
        auto input = request({{"pointer.distance", integer(100)}, {"pointer.speed", num(c.speed)}});
        EXPECT_EQ(BehaviorRuntimeContext(input, registry).numeric_signal("pointer.speedComfort"), c.comfort) << c.speed;
    }
}

// ---------------------------------------------------------------- locomotion

TEST(BehaviorRuntimeContext, LocomotionDirectionSources) {
    struct Case {
        std::string name;
        Value::Object signals;
        std::optional<Value::Object> payload;
        // The expected values are direction, distance, duration, room to the left and room to the
        // right. The 70 and 3.2 seen in many cases are the defaults for distance and duration.
        std::optional<context::LocomotionContext> locomotion;
        std::optional<Side> side;
    };
    // The direction comes from the numeric signal, then the payload's number, then the payload's
    // text. That is why -0.5 beats the text "right". Room flags follow the sign of the direction
    // unless the request gives a boolean or a number, so in the explicit case a walk to the left
    // can have room only on the right. A text flag such as "yes" is ignored and the direction
    // decides again.
    const std::vector<Case> cases{
        {"payload side text",
         {},
         Value::Object{{"direction", Value("right")}},
         {{1, 70, 3.2, false, true}},
         Side::Right},
        {"payload left text",
         {},
         Value::Object{{"direction", Value("left")}},
         {{-1, 70, 3.2, true, false}},
         Side::Left},
        {"numeric zero",
         {{"locomotion.directionX", integer(0)}},
         std::nullopt,
         {{0, 70, 3.2, false, false}},
         Side::Right},
        {"payload number before text",
         {},
         Value::Object{{"directionX", num(-0.5)}, {"direction", Value("right")}},
         {{-0.5, 70, 3.2, true, false}},
         Side::Left},
        {"signal wins, distances from the payload",
         {{"locomotion.directionX", integer(2)}},
         Value::Object{{"directionX", integer(-2)}, {"distance", integer(120)}, {"duration", num(4.5)}},
         {{2, 120, 4.5, false, true}},
         Side::Right},
        {"explicit room flags",
         {{"locomotion.directionX", integer(-1)},
          {"locomotion.canMoveLeft", integer(0)},
          {"locomotion.canMoveRight", num(0.5)}},
         std::nullopt,
         {{-1, 70, 3.2, false, true}},
         Side::Left},
        {"text room flag falls back to the direction",
         {{"locomotion.directionX", integer(-1)}, {"locomotion.canMoveLeft", Value("yes")}},
         std::nullopt,
         {{-1, 70, 3.2, true, false}},
         Side::Left},
        {"text direction other than a side", {}, Value::Object{{"direction", Value("up")}}, std::nullopt, std::nullopt},
        {"nothing", {}, std::nullopt, std::nullopt, std::nullopt},
    };
    auto registry = registry_with();
    for (const auto& c : cases) {
        auto input = request(c.signals, c.payload);
        BehaviorRuntimeContext context(input, registry);
        EXPECT_EQ(context.locomotion, c.locomotion) << c.name;
        // The side is taken from the sign of the direction, and zero counts as right. For a
        // direction of 0 the side is therefore right even though neither room flag is set. Without
        // a direction there is no side.
        EXPECT_EQ(context.side_for_signal("locomotion.directionX"), c.side) << c.name;
    }
}

TEST(BehaviorRuntimeContext, LocomotionDistanceAndDurationFallBackToThresholds) {
    auto input = request({{"locomotion.directionX", integer(1)}});
    auto registry = registry_with({{"locomotionStrollMinDistance", 95}, {"locomotionStrollDurationSeconds", 2.5}});
    BehaviorRuntimeContext context(input, registry);
    EXPECT_EQ(context.numeric_signal("locomotion.distance"), 95.0);
    EXPECT_EQ(context.numeric_signal("locomotion.duration"), 2.5);
    EXPECT_EQ(context.numeric_signal("locomotion.canMoveRight"), 1.0);
    EXPECT_EQ(context.numeric_signal("locomotion.canMoveLeft"), 0.0);
}

// Names without special handling are looked up in the request, and only the exact lower-case texts
// count. A number is not a side here, unlike `locomotion.directionX`, where the sign is used.
TEST(BehaviorRuntimeContext, SideForOtherSignalsReadsTheRequestText) {
    auto input = request({{"gaze.side", Value("left")}, {"tail.side", Value("LEFT")}, {"paw.side", integer(1)}});
    auto registry = registry_with();
    BehaviorRuntimeContext context(input, registry);
    EXPECT_EQ(context.side_for_signal("gaze.side"), Side::Left);
    EXPECT_FALSE(context.side_for_signal("tail.side").has_value());
    EXPECT_FALSE(context.side_for_signal("paw.side").has_value());
    EXPECT_FALSE(context.side_for_signal("missing").has_value());
}

// A text in the signal settles the question, so "manual" there hides an "automatic" in the
// payload. A value of another type does not settle it, and the payload is asked. "Automatic" with
// a capital is not recognized and so counts as manual.
TEST(BehaviorRuntimeContext, SourceIsReadWithoutADirection) {
    struct Case {
        Value::Object signals;
        std::optional<Value::Object> payload;
        bool automatic;
    };
    const std::vector<Case> cases{
        {{{"locomotion.source", Value("automatic")}}, std::nullopt, true},
        {{}, Value::Object{{"source", Value("automatic")}}, true},
        {{{"locomotion.source", Value("manual")}}, Value::Object{{"source", Value("automatic")}}, false},
        {{{"locomotion.source", integer(1)}}, Value::Object{{"source", Value("automatic")}}, true},
        {{{"locomotion.source", Value("Automatic")}}, std::nullopt, false},
        {{}, std::nullopt, false},
    };
    auto registry = registry_with();
    for (const auto& c : cases) {
        auto input = request(c.signals, c.payload);
        BehaviorRuntimeContext context(input, registry);
        EXPECT_EQ(context.locomotion_is_automatic, c.automatic) << json::write(Value(c.signals));
        EXPECT_EQ(context.numeric_signal("locomotion.isAutomatic"), c.automatic ? 1.0 : 0.0);
        // The two flags are complements, so a condition can test either one without also checking
        // that a source was sent.
        EXPECT_EQ(context.numeric_signal("locomotion.isManual"), c.automatic ? 0.0 : 1.0);
    }
}

// Covers both ways of being manual: an explicit source and no source at all. The record one second
// old would block an automatic walk, so this test fails if the quiet period is ever applied to
// manual walks too.
TEST(BehaviorRuntimeContext, ManualLocomotionAlwaysCommits) {
    auto registry = registry_with();
    for (const auto& signals : {Value::Object{{"locomotion.source", Value("manual")}}, Value::Object{}}) {
        // No direction, no room and a fresh interaction change nothing for a manual walk.
        auto input = request(signals, std::nullopt, played("pet_purr", "interaction", 1));
        BehaviorRuntimeContext context(input, registry);
        EXPECT_TRUE(context.locomotion_commit_ready());
        EXPECT_EQ(context.numeric_signal("locomotion.commitReady"), 1.0);
        EXPECT_EQ(context.numeric_signal("locomotion.commitProbability"), 1.0);
    }
}

// An automatic walk needs a direction, room on that side and 12 s without an interaction. The
// bound is inclusive: 11.9 s still blocks and 12 s passes. Only the record's family matters, so an
// ambient look one second ago does not block.
TEST(BehaviorRuntimeContext, AutomaticLocomotionWaitsForRoomAndQuiet) {
    struct Case {
        std::string name;
        Value::Object signals;
        Value::Object memory;
        bool ready;
    };
    const Value::Object automatic_right{{"locomotion.source", Value("automatic")},
                                        {"locomotion.directionX", integer(1)}};
    Value::Object no_room = automatic_right;
    // Overrides the room flag on the side of travel, which would otherwise follow from the
    // direction and be true.
    no_room["locomotion.canMoveRight"] = Value(false);
    const std::vector<Case> cases{
        {"room, no interaction", automatic_right, {}, true},
        {"interaction 11.9 s ago", automatic_right, played("pet_purr", "interaction", 11.9), false},
        {"interaction 12 s ago", automatic_right, played("pet_purr", "interaction", 12), true},
        {"other family just now", automatic_right, played("look_left", "ambient_look", 1), true},
        {"no room", no_room, {}, false},
        {"no direction", {{"locomotion.source", Value("automatic")}}, {}, false},
    };
    auto registry = registry_with();
    for (const auto& c : cases) {
        auto input = request(c.signals, std::nullopt, c.memory);
        BehaviorRuntimeContext context(input, registry);
        EXPECT_EQ(context.locomotion_commit_ready(), c.ready) << c.name;
        // A walk that is not ready has probability exactly 0, not the small base value. The ready
        // cases are left to the next tests, because their probability also depends on desire and
        // calm.
        if (!c.ready) {
            EXPECT_EQ(context.numeric_signal("locomotion.commitProbability"), 0.0) << c.name;
        }
    }
}

TEST(BehaviorRuntimeContext, CommitProbabilityFollowsTheStrollDesire) {
    struct Case {
        double idle;
        double desire;
        double probability;
    };
    // Idle state, calm memory: readiness 1, calm 1, so the probability runs
    // from the base 0.09 to the top 0.42 as the desire grows between 30 s and 480 s.
    const std::vector<Case> cases{
        {0, 0, 0.09}, {30, 0, 0.09}, {255, 0.5, 0.09 + 0.5 * 0.33}, {480, 1, 0.42}, {2000, 1, 0.42},
    };
    auto registry = registry_with();
    for (const auto& c : cases) {
        // The desire grows linearly over 450 s: at 255 s it is (255 - 30) / 450 = 0.5, giving 0.09
        // + 0.5 * 0.33 = 0.255. From 480 s on it stays at 1, so 2000 s gives the same 0.42.
        auto input = request({{"locomotion.source", Value("automatic")},
                              {"locomotion.directionX", integer(-1)},
                              {"user.idleDuration", num(c.idle)}});
        BehaviorRuntimeContext context(input, registry);
        EXPECT_DOUBLE_EQ(context.stroll_desire(), c.desire) << c.idle;
        // Readiness also depends on the idle time and is still below 1 before 30 s, so the case
        // with no idle time is left out of this check.
        if (c.idle >= 30) {
            EXPECT_DOUBLE_EQ(context.context_scores().locomotion_readiness, 1.0) << c.idle;
        }
        EXPECT_NEAR(*context.numeric_signal("locomotion.commitProbability"), c.probability, 1e-12) << c.idle;
    }
}

// Worked through, the drive adds 0.94 * 0.33 = 0.3102 to the base 0.09, which makes 0.4002, and
// calm scales the whole sum to about 0.270. Without the click the same idle time gives 0.42. Calm
// also reduces the base, so a disturbance lowers the chance even when there is no desire to
// stroll.
TEST(BehaviorRuntimeContext, CommitProbabilityIsDampedByDisturbance) {
    // A head click 60 s ago: disturbance 0.5, calm 0.675; readiness drops to
    // 0.7, the drive to 0.94 at full desire.
    auto input = request({{"locomotion.source", Value("automatic")},
                          {"locomotion.directionX", integer(1)},
                          {"user.idleDuration", integer(600)}},
                         std::nullopt, {{"event.click.head.elapsed", integer(60)}});
    auto registry = registry_with();
    BehaviorRuntimeContext context(input, registry);
    EXPECT_DOUBLE_EQ(context.context_scores().disturbance_recentness, 0.5);
    EXPECT_DOUBLE_EQ(context.context_scores().locomotion_readiness, 0.7);
    EXPECT_NEAR(*context.numeric_signal("locomotion.commitProbability"), 0.675 * (0.09 + 0.94 * 0.33), 1e-12);
}

// With full desire at 20 s, below the 30 s where desire starts, the rising range is empty. The
// start still rules: 29 s gives 0 although it is past 20 s, and 30 s jumps straight to 1. A plain
// division by the range would have a negative divisor here.
TEST(BehaviorRuntimeContext, StrollDesireWithAFullDesireBelowTheIdleStep) {
    auto registry = registry_with({{"locomotionStrollFullDesireSeconds", 20}});
    for (double idle : {29.0, 30.0}) {
        auto input = request({{"user.idleDuration", num(idle)}});
        EXPECT_EQ(BehaviorRuntimeContext(input, registry).stroll_desire(), idle >= 30 ? 1.0 : 0.0) << idle;
    }
}

// ---------------------------------------------------------------- scores

TEST(BehaviorRuntimeContext, ScoresFromEventRecency) {
    // Each case isolates one source, so its share of both scores can be read off. The `state`
    // field matters because some states disturb without any stored event.
    struct Case {
        std::string name;
        Value::Object memory;
        RuntimeState state;
        double heat;
        double disturbance;
    };
    // Each kind of event fades at its own pace: half strength is reached after 60 s for a head
    // click, 45 s for a body click and 30 s for a drop. Reporting and dragging raise the
    // disturbance but add no heat. An interaction 30 s ago reaches 0.425, less than the 0.5 of a
    // drop of the same age. With several fresh events both scores end at 1, the top of the scale.
    const std::vector<Case> cases{
        {"nothing", {}, RuntimeState::Idle, 0, 0},
        {"head click 60 s ago", {{"event.click.head.elapsed", integer(60)}}, RuntimeState::Idle, 0.275, 0.5},
        {"body click 45 s ago", {{"event.click.body.elapsed", integer(45)}}, RuntimeState::Idle, 0.275, 0.5},
        {"pointer close just now", {{"event.pointer.close.elapsed", integer(0)}}, RuntimeState::Idle, 0.35, 1},
        {"drop 30 s ago", {{"event.drop.elapsed", integer(30)}}, RuntimeState::Idle, 0.125, 0.5},
        {"drag start long ago", {{"event.drag.start.elapsed", integer(500)}}, RuntimeState::Idle, 0, 0},
        {"interaction 30 s ago", played("pet_purr", "interaction", 30), RuntimeState::Idle, 0.125, 0.425},
        {"reporting", {}, RuntimeState::Reporting, 0, 0.55},
        {"dragging", {}, RuntimeState::Dragging, 0, 1},
        {"everything at once",
         {{"event.click.head.elapsed", integer(0)},
          {"event.click.body.elapsed", integer(0)},
          {"event.pointer.close.elapsed", integer(0)},
          {"event.drag.start.elapsed", integer(0)}},
         RuntimeState::Idle,
         1,
         1},
    };
    auto registry = registry_with();
    for (const auto& c : cases) {
        auto input = request({}, std::nullopt, c.memory, c.state);
        auto scores = BehaviorRuntimeContext(input, registry).context_scores();
        EXPECT_NEAR(scores.interaction_heat, c.heat, 1e-12) << c.name;
        EXPECT_NEAR(scores.disturbance_recentness, c.disturbance, 1e-12) << c.name;
        // There is no pointer in these cases, so proximity adds nothing and attention equals the
        // heat.
        EXPECT_NEAR(scores.attention_level, c.heat, 1e-12) << c.name;
    }
}

// Settledness is the time in focus divided by 90 s and capped at 1: 45 s gives 0.5 and 200 s gives
// 1. A focused state with no recorded entry counts as settled, and so does any state other than
// focused, even if an old focus time is still in memory.
TEST(BehaviorRuntimeContext, FocusSettlesOverNinetySeconds) {
    struct Case {
        RuntimeState state;
        Value::Object memory;
        double settledness;
    };
    const std::vector<Case> cases{
        {RuntimeState::Focused, {{"state.focused.elapsed", integer(45)}}, 0.5},
        {RuntimeState::Focused, {{"state.focused.elapsed", integer(200)}}, 1},
        {RuntimeState::Focused, {}, 1},
        {RuntimeState::Idle, {{"state.focused.elapsed", integer(45)}}, 1},
    };
    auto registry = registry_with();
    for (const auto& c : cases) {
        auto input = request({}, std::nullopt, c.memory, c.state);
        EXPECT_DOUBLE_EQ(*BehaviorRuntimeContext(input, registry).numeric_signal("focus.settledness"), c.settledness);
    }
}

// Readiness combines the idle time with the recovery since the last walk, and a state that is
// neither idle nor ambient forces it to 0. The idle time needed grows with the stroll count, from
// 30 s for the first stroll to 90 s at five.
TEST(BehaviorRuntimeContext, ReadinessNeedsAnIdleStateAndRecovery) {
    struct Case {
        std::string name;
        RuntimeState state;
        double idle;
        Value::Object memory;
        double readiness;
    };
    // The cases with a stroll count use half of the required idle time, for example 27.5 of 55 s,
    // so a wrong step changes the result. The last two use 600 s of idle time to rule that part
    // out and leave recovery alone: 90 s out of 180 gives 0.5 and 45 s out of 180 gives 0.25.
    // Recovery is read both from the stroll marker and from a recent action of the locomotion
    // family.
    const std::vector<Case> cases{
        {"first stroll, half the idle step", RuntimeState::Idle, 15, {}, 0.5},
        {"ambient counts as idle", RuntimeState::Ambient, 30, {}, 1},
        {"focused never strolls", RuntimeState::Focused, 600, {}, 0},
        {"two strolls: 55 s step", RuntimeState::Idle, 27.5, {{"event.locomotion.stroll.count", integer(2)}}, 0.5},
        {"four strolls: 70 s step", RuntimeState::Idle, 35, {{"event.locomotion.stroll.count", integer(4)}}, 0.5},
        {"five strolls: 90 s step", RuntimeState::Idle, 45, {{"event.locomotion.stroll.count", integer(5)}}, 0.5},
        {"stroll marker 90 s old", RuntimeState::Idle, 600, {{"marker.locomotion.stroll.elapsed", integer(90)}}, 0.5},
        {"walked 45 s ago", RuntimeState::Idle, 600, played("walk_left", "locomotion", 45), 0.25},
    };
    auto registry = registry_with();
    for (const auto& c : cases) {
        auto input = request({{"user.idleDuration", num(c.idle)}}, std::nullopt, c.memory, c.state);
        EXPECT_DOUBLE_EQ(*BehaviorRuntimeContext(input, registry).numeric_signal("locomotion.readiness"), c.readiness)
            << c.name;
    }
}

// A request cannot replace a derived value by sending a signal of the same name: the heat stays 0
// despite the 7. A derived name without a value does not fall back to the request either, so
// `locomotion.distance` is absent. Other names are read from the request if they hold a number,
// and text is not parsed.
TEST(BehaviorRuntimeContext, DerivedNamesWinOverRequestSignals) {
    auto input = request({{"time.hour", integer(30)},
                          {"interaction.heat", integer(7)},
                          {"locomotion.distance", Value("far")},
                          {"custom.level", num(0.25)},
                          {"custom.text", Value("0.25")}});
    auto registry = registry_with();
    BehaviorRuntimeContext context(input, registry);
    EXPECT_EQ(context.numeric_signal("time.hour"), 23.0);
    EXPECT_EQ(context.numeric_signal("interaction.heat"), 0.0);
    EXPECT_FALSE(context.numeric_signal("locomotion.distance").has_value());
    EXPECT_EQ(context.numeric_signal("custom.level"), 0.25);
    EXPECT_FALSE(context.numeric_signal("custom.text").has_value());
    // `pointer.side` has no numeric form, so it is available through `side_for_signal` and as an
    // `Exists` condition, but not as a number.
    EXPECT_FALSE(context.numeric_signal("pointer.side").has_value());
}

// ---------------------------------------------------------------- memory signal

TEST(MemorySignal, KeyShapes) {
    // Each key is read twice, because a comparison and an existence check treat a missing elapsed
    // time differently.
    struct Case {
        std::string key;
        std::optional<double> comparing;  // missing_elapsed_as_never = true
        std::optional<double> existing;   // missing_elapsed_as_never = false
    };
    // The largest double stands for "has not happened", so a check such as "at least 60 s ago"
    // passes without a special case. It is finite, which keeps it distinct from infinity.
    constexpr double never = std::numeric_limits<double>::max();
    // One "greet" record of the social family, 20 s old, plus single stored values. The values are
    // chosen so that a wrong lookup gives a different number, such as 8 stored under `timer.5`.
    Value::Object stored = played("greet", "social", 20);
    stored["marker.pointer.swat.elapsed"] = integer(5);
    stored["marker.pointer.swat.count"] = integer(3);
    stored["event.drop.count"] = num(2.9);
    stored["state.idle.count"] = integer(4);
    stored["custom.value"] = num(1.5);
    stored["custom.text"] = Value("2");
    stored["timer.5"] = integer(8);
    // The last part of a key selects how it is read. Elapsed and count keys need a kind and a
    // name, so `action.elapsed` and `x.count` give nothing. A stored event count is truncated,
    // from 2.9 to 2, while `state.idle.count` and `family.social.count` give 0 whatever memory
    // holds. For a timer key a stored number wins; otherwise the tail itself is the number if all
    // of it is a plain decimal, so a leading space, hexadecimal digits or an unfinished exponent
    // are refused.
    const std::vector<Case> cases{
        {"action.greet.elapsed", 20, 20},
        {"action.wave.elapsed", never, std::nullopt},
        {"family.social.elapsed", 20, 20},
        {"family.work.elapsed", never, std::nullopt},
        {"marker.pointer.swat.elapsed", 5, 5},
        {"event.click.head.elapsed", never, std::nullopt},
        {"custom.thing.elapsed", never, std::nullopt},
        {"action.elapsed", std::nullopt, std::nullopt},
        {"action.greet.count", 1, 1},
        {"marker.pointer.swat.count", 3, 3},
        {"event.drop.count", 2, 2},
        {"state.idle.count", 0, 0},
        {"family.social.count", 0, 0},
        {"x.count", std::nullopt, std::nullopt},
        {"action.greet.idle_count", 1, 1},
        {"family.greet.idle_count", std::nullopt, std::nullopt},
        {"custom.value", 1.5, 1.5},
        {"custom.text", std::nullopt, std::nullopt},
        {"timer.5", 8, 8},
        {"timer.7", 7, 7},
        {"timer.-2.5e1", -25, -25},
        {"timer.+.5", 0.5, 0.5},
        {"timer.x", std::nullopt, std::nullopt},
        {"timer. 5", std::nullopt, std::nullopt},
        {"timer.0x10", std::nullopt, std::nullopt},
        {"timer.1e", std::nullopt, std::nullopt},
        {"timer.", std::nullopt, std::nullopt},
        {"timer", std::nullopt, std::nullopt},
    };
    auto input = request({}, std::nullopt, stored);
    // The memory view is built directly, without a context, so the key rules are tested apart from
    // signals and thresholds. It takes the event time as its own argument.
    memory::RuntimeMemory view(input, event_time());
    for (const auto& c : cases) {
        // The last argument is the idle time, which limits how far back `idle_count` looks. At 60
        // s the record 20 s old is included.
        EXPECT_EQ(context::memory_signal(view, c.key, true, 60), c.comparing) << c.key;
        EXPECT_EQ(context::memory_signal(view, c.key, false, 60), c.existing) << c.key;
    }
}

// The same record is counted with an idle time of 30 s and left out with 10 s, because it started
// 20 s before the event. An action that began before the idle period is not part of it.
TEST(MemorySignal, IdleCountLooksBackOverTheIdleTime) {
    auto input = request({}, std::nullopt, played("greet", "social", 20));
    memory::RuntimeMemory view(input, event_time());
    EXPECT_EQ(context::memory_signal(view, "action.greet.idle_count", false, 30), 1.0);
    EXPECT_EQ(context::memory_signal(view, "action.greet.idle_count", false, 10), 0.0);
}

// A number too large for a double becomes infinity with its sign, and one too small becomes 0;
// neither makes the key missing. The words for infinity and not-a-number are accepted too. Time
// and idle length are 0 because these keys use neither.
TEST(MemorySignal, NumericKeyTailsOutOfRange) {
    auto input = request();
    memory::RuntimeMemory view(input, 0);
    EXPECT_EQ(context::memory_signal(view, "timer.1e400", false, 0), HUGE_VAL);
    EXPECT_EQ(context::memory_signal(view, "timer.-1e400", false, 0), -HUGE_VAL);
    EXPECT_EQ(context::memory_signal(view, "timer.1e-400", false, 0), 0.0);
    EXPECT_EQ(context::memory_signal(view, "timer.Infinity", false, 0), HUGE_VAL);
    auto nan = context::memory_signal(view, "timer.NaN", false, 0);
    // A NaN is not equal to itself, so the value is checked for presence first and then with
    // `isnan` instead of an equality check.
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

// ---------------------------------------------------------------- random samples

TEST(RandomSamples, ReadsNumbersOnly) {
    // `samples` is the full expected list, since the number of samples matters as much as their
    // values.
    struct Case {
        std::optional<Value> signal;
        std::vector<double> samples;
    };
    // An array is filtered, so it can yield an empty list when it holds no numbers, and callers
    // must not assume a first element. A missing signal or a single value that is not a number
    // gives one sample of 0 instead, and a single number gives a list of one.
    const std::vector<Case> cases{
        {Value(Value::Array{num(0.2), Value("x"), num(0.7)}), {0.2, 0.7}},
        {Value(Value::Array{Value("x")}), {}},
        {Value(Value::Array{}), {}},
        {Value(true), {0}},
        {Value("0.4"), {0}},
        {Value(), {0}},
        {num(0.35), {0.35}},
        {integer(2), {2}},
        {std::nullopt, {0}},
    };
    for (const auto& c : cases) {
        Value::Object signals;
        if (c.signal) signals["runtime.randomSample"] = *c.signal;
        EXPECT_EQ(context::random_samples(signals), c.samples) << (c.signal ? json::write(*c.signal) : "absent");
    }
}

// ---------------------------------------------------------------- conditions

TEST(Conditions, Groups) {
    // The passing condition relies on the toy wand signal being present even in an empty request.
    // The two failing ones name capabilities that nothing grants, and their different names make
    // the order of the reasons visible.
    const auto passing = signal_condition("mode.toyWand", Op::Exists);
    const auto failing_a = capability_condition("a");
    const auto failing_b = capability_condition("b");
    struct Case {
        std::string name;
        std::optional<BehaviorConditionGroup> group;
        ConditionOutcome outcome;
    };
    // An empty `all` passes and an empty `any` fails, with nothing after the colon in its reason.
    // `all` does not stop at the first failure, so its reasons are complete and in order, but
    // `any` is not looked at once `all` has failed. A failing `any` joins its reasons with a bar
    // into one string. In the last case the inner group returns two reasons and its neighbor one,
    // so all three are joined and the repeated name is kept.
    const std::vector<Case> cases{
        {"no group", std::nullopt, {true, {}}},
        {"neither list", BehaviorConditionGroup{}, {true, {}}},
        {"empty all", BehaviorConditionGroup{std::vector<BehaviorCondition>{}, std::nullopt}, {true, {}}},
        {"empty any", BehaviorConditionGroup{std::nullopt, std::vector<BehaviorCondition>{}}, {false, {"any_failed:"}}},
        {"all keeps evaluating",
         BehaviorConditionGroup{std::vector{failing_a, passing, failing_b}, std::nullopt},
         {false, {"missing_capability:a", "missing_capability:b"}}},
        {"failing all hides any",
         BehaviorConditionGroup{std::vector{failing_a}, std::vector{passing}},
         {false, {"missing_capability:a"}}},
        {"passing all defers to any",
         BehaviorConditionGroup{std::vector{passing}, std::vector{failing_a, failing_b}},
         {false, {"any_failed:missing_capability:a|missing_capability:b"}}},
        {"one any passes",
         BehaviorConditionGroup{std::nullopt, std::vector{failing_a, passing, failing_b}},
         {true, {}}},
        {"nested group reasons pass up unchanged",
         BehaviorConditionGroup{
             std::vector{group_condition(BehaviorConditionGroup{std::nullopt, std::vector{failing_a}}), failing_b},
             std::nullopt},
         {false, {"any_failed:missing_capability:a", "missing_capability:b"}}},
        {"nested any joins every reason",
         BehaviorConditionGroup{std::nullopt, std::vector{group_condition(BehaviorConditionGroup{
                                                              std::vector{failing_a, failing_b}, std::nullopt}),
                                                          failing_b}},
         {false, {"any_failed:missing_capability:a|missing_capability:b|missing_capability:b"}}},
    };
    auto input = request();
    auto registry = registry_with();
    BehaviorRuntimeContext context(input, registry);
    for (const auto& c : cases) EXPECT_EQ(context.evaluate_group(c.group), c.outcome) << c.name;
}

// The expected texts are compared in full, so the wording of a reason is part of the contract and
// changing it breaks these cases.
TEST(Conditions, SignalConditions) {
    struct Case {
        std::string name;
        Value::Object signals;
        BehaviorCondition condition;
        std::optional<std::string> reason;  // none: passes
    };
    const Value::Object pointer_150{{"pointer.distance", integer(150)}};
    // A missing signal, an unknown threshold name and an absent operand all give the same reason,
    // so the text alone does not tell them apart. A literal value beats a threshold: x = 1 passes
    // against 1 though it would fail against 72. Numbers are compared exactly but printed with two
    // decimals, so a failure can read "==30.00 actual=30.00" when the real value is 30.000001.
    // `pointer.side` can be tested for existence but not compared.
    const std::vector<Case> cases{
        {"threshold comparison fails", pointer_150,
         signal_condition("pointer.distance", Op::LessOrEqual, std::nullopt, "pointerCloseDistance"),
         "condition_failed:pointer.distance<=72.00 actual=150.00"},
        {"no pointer",
         {},
         signal_condition("pointer.distance", Op::LessOrEqual, std::nullopt, "pointerCloseDistance"),
         "missing_signal_or_threshold:pointer.distance"},
        {"unknown threshold", pointer_150,
         signal_condition("pointer.distance", Op::LessOrEqual, std::nullopt, "noSuchThreshold"),
         "missing_signal_or_threshold:pointer.distance"},
        {"no value and no threshold",
         {},
         signal_condition("user.idleDuration", Op::GreaterOrEqual),
         "missing_signal_or_threshold:user.idleDuration"},
        {"value wins over threshold",
         {{"x", integer(1)}},
         signal_condition("x", Op::GreaterOrEqual, 1, "pointerCloseDistance"),
         std::nullopt},
        {"no tolerance",
         {{"user.idleDuration", num(30.000001)}},
         signal_condition("user.idleDuration", Op::Equal, 30),
         "condition_failed:user.idleDuration==30.00 actual=30.00"},
        {"not equal",
         {{"user.idleDuration", num(30.000001)}},
         signal_condition("user.idleDuration", Op::NotEqual, 30),
         std::nullopt},
        {"greater", {{"x", integer(2)}}, signal_condition("x", Op::Greater, 2), "condition_failed:x>2.00 actual=2.00"},
        {"less",
         {{"x", num(-0.004)}},
         signal_condition("x", Op::Less, -0.005),
         "condition_failed:x<-0.01 actual=-0.00"},
        {"text signal", {{"x", Value("5")}}, signal_condition("x", Op::Equal, 5), "missing_signal_or_threshold:x"},
        {"toy wand always exists", {}, signal_condition("mode.toyWand", Op::Exists), std::nullopt},
        {"missing signal", {}, signal_condition("x", Op::Exists), "missing_signal:x"},
        {"pointer side exists",
         {{"pointer.distance", integer(10)}, {"pointer.side", Value("left")}},
         signal_condition("pointer.side", Op::Exists),
         std::nullopt},
        {"pointer side without a side",
         {{"pointer.distance", integer(10)}},
         signal_condition("pointer.side", Op::Exists),
         "missing_signal:pointer.side"},
        {"pointer side without a pointer",
         {{"pointer.side", Value("left")}},
         signal_condition("pointer.side", Op::Exists),
         "missing_signal:pointer.side"},
        {"pointer side is no number",
         {{"pointer.distance", integer(10)}, {"pointer.side", Value("left")}},
         signal_condition("pointer.side", Op::Equal, 0),
         "missing_signal_or_threshold:pointer.side"},
    };
    auto registry = registry_with({{"pointerCloseDistance", 72}});
    for (const auto& c : cases) {
        auto input = request(c.signals);
        BehaviorRuntimeContext context(input, registry);
        // A case without a reason must pass with an empty list, so a condition that passes but
        // still leaves a reason behind fails the test.
        ConditionOutcome expected = c.reason ? ConditionOutcome{false, {*c.reason}} : ConditionOutcome{true, {}};
        EXPECT_EQ(context.evaluate_condition(c.condition), expected) << c.name;
    }
}

// A missing elapsed time is treated as infinitely long ago in a comparison, but as absent by
// `Exists`. So an action that was not played passes "at least 60 s ago", fails "less than 60 s
// ago" with the text "actual=never", and does not exist. A count of 0 does exist, as the
// `state.idle.count` case shows.
TEST(Conditions, MemoryAndCapabilityConditions) {
    struct Case {
        std::string name;
        BehaviorCondition condition;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases{
        {"never played counts as long ago", memory_condition("action.greet.elapsed", Op::GreaterOrEqual, 60),
         std::nullopt},
        {"never played is not recent", memory_condition("action.greet.elapsed", Op::Less, 60),
         "memory_failed:action.greet.elapsed<60.00 actual=never"},
        {"never played does not exist", memory_condition("action.greet.elapsed", Op::Exists),
         "missing_memory:action.greet.elapsed"},
        {"played 20 s ago", memory_condition("action.wave.elapsed", Op::GreaterOrEqual, 60),
         "memory_failed:action.wave.elapsed>=60.00 actual=20.00"},
        {"threshold", memory_condition("action.wave.elapsed", Op::Less, std::nullopt, "waveCooldown"), std::nullopt},
        {"unknown threshold", memory_condition("action.wave.elapsed", Op::Less, std::nullopt, "other"),
         "missing_memory_or_threshold:action.wave.elapsed"},
        {"text value", memory_condition("custom.text", Op::Equal, 1), "missing_memory_or_threshold:custom.text"},
        {"count exists", memory_condition("state.idle.count", Op::Exists), std::nullopt},
        {"stroll count", memory_condition("event.locomotion.stroll.count", Op::Less, 3),
         "memory_failed:event.locomotion.stroll.count<3.00 actual=4.00"},
        {"granted", capability_condition("greeting"), std::nullopt},
        {"not granted", capability_condition("pointer.swat"), "missing_capability:pointer.swat"},
    };
    Value::Object stored = played("wave", "social", 20);
    stored["custom.text"] = Value("1");
    stored["event.locomotion.stroll.count"] = integer(4);
    auto input = request({}, std::nullopt, stored);
    // The false entry checks that a capability which was reported but denied gives the same reason
    // as one that was not reported.
    input.capabilityReport.capabilities = {{"greeting", true}, {"pointer.swat", false}};
    // The wave happened 20 s ago, so "less than the cooldown" of 30 passes. Raising the age or
    // lowering this threshold past each other would flip that case.
    auto registry = registry_with({{"waveCooldown", 30}});
    BehaviorRuntimeContext context(input, registry);
    for (const auto& c : cases) {
        ConditionOutcome expected = c.reason ? ConditionOutcome{false, {*c.reason}} : ConditionOutcome{true, {}};
        EXPECT_EQ(context.evaluate_condition(c.condition), expected) << c.name;
    }
}

TEST(Conditions, ReadFromDocumentText) {
    // The reader's forms meet the evaluator: an object without "op" is an empty group.
    struct Case {
        std::string text;
        bool passed;
    };
    // With an idle time of 2 s, the first case would fail if it were read as a comparison with 5;
    // it passes because it becomes an empty group. The unknown operator "=>" passes as well, while
    // the correct ">=" fails as 2 is less than 5. The marker has not been set, so its age counts
    // as endless and exceeds 180.
    const std::vector<Case> cases{
        {R"({"signal": "user.idleDuration", "value": 5})", true},
        {R"({"signal": "user.idleDuration", "op": "=>", "value": 5})", true},
        {R"({"signal": "user.idleDuration", "op": ">=", "value": 5})", false},
        {R"({"signal": "user.idleDuration", "op": ">=", "value": 5, "capability": "x"})", false},
        {R"({"memory": "marker.focus.companion.elapsed", "op": ">=", "value": 180})", true},
        {R"({"any": [{"capability": "x"}]})", false},
    };
    auto input = request({{"user.idleDuration", integer(2)}});
    auto registry = registry_with();
    BehaviorRuntimeContext context(input, registry);
    for (const auto& c : cases) {
        auto document = json::Document::parse(c.text);
        // The condition goes through the reader and not through the builders above, so this test
        // covers the step from document text to evaluated result. It checks only whether the
        // condition passed, since the reasons are covered elsewhere.
        auto condition = readBehaviorCondition(document, document.root());
        EXPECT_EQ(context.evaluate_condition(condition).passed, c.passed) << c.text;
    }
}

// The failure reasons in the condition tests show numbers in this same form. A small negative
// value keeps its sign and prints as "-0.00", and large values are written out without an
// exponent. NaN and the infinities have fixed spellings that do not follow one pattern: "NaN" has
// capitals while "inf" has none.
TEST(TwoDecimals, FixedNotation) {
    struct Case {
        double value;
        std::string text;
    };
    const std::vector<Case> cases{
        {72, "72.00"},
        {150, "150.00"},
        {0.005, "0.01"},
        {-0.001, "-0.00"},
        {1e20, "100000000000000000000.00"},
        {std::nan(""), "NaN"},
        {HUGE_VAL, "inf"},
        {-HUGE_VAL, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(context::two_decimals(c.value), c.text) << c.value;
}
