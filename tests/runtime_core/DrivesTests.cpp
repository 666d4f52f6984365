/*
 * Table-driven tests that build a request, pass it to drives::evolve with thresholds and a policy,
 * and check the sleepiness value, its memory writes, the chances of sleeping and yawning, and the
 * sleep length. Except where the event time is unreadable, requests share one fixed instant, so
 * elapsed time depends only on how old the stored update time is. The value tests use the shipped
 * thresholds, where awake time adds 0.8 a minute and resting takes away 2.4. The curve tests stop
 * the awake gain so that the stored value is what the curves read. The last two tests call the
 * curve lookup and the per-minute compounding directly.
 */
#include "runtime_core/drives.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// The half second keeps the instant fractional, so a stored time that got rounded to whole seconds
// would show up as a mismatch.
constexpr const char* kDriveAt = "2024-05-01T08:30:15.5Z";
// The literal must stay in a form the parser accepts, because the result is dereferenced unchecked
// during static initialisation. Stored ages are subtracted from this number while the event
// carries the text, so both must name the same instant.
const double kDriveNow = *memory::parse_timestamp_seconds(kDriveAt);

// The value key holds the policy's own scale, 0 to 100 by default. The legacy key holds a fraction
// of it, so 0.7 there means 70.
constexpr const char* kValueKey = "drive.sleepiness.value";
constexpr const char* kUpdatedKey = "drive.sleepiness.updatedAt";
constexpr const char* kLegacyKey = "drive.sleepiness";

// The defaults give a request with no current action at the fixed instant. Passing another
// occurredAt breaks the link with kDriveNow, which only the unreadable-time test wants.
RuntimeInput driveRequest(RuntimeState state, RuntimeEventType type, Value::Object memory,
                          std::optional<std::string> currentAction = std::nullopt, std::string occurredAt = kDriveAt) {
    RuntimeInput input;
    input.state = state;
    input.currentActionId = std::move(currentAction);
    input.event.type = type;
    input.event.occurredAt = std::move(occurredAt);
    input.memory = std::move(memory);
    return input;
}

// Stored value `value`, last evolved `secondsAgo` before now.
Value::Object storedDrive(Value value, double secondsAgo) {
    // A negative secondsAgo puts the update time in the future, which one case uses to check that
    // time never runs backwards.
    return {{kValueKey, std::move(value)}, {kUpdatedKey, Value::floating(kDriveNow - secondsAgo)}};
}

// The shipped thresholds with the awake gain switched off, so a stored value
// reaches the curves unchanged however long ago it was written.
ThresholdSet frozenThresholds() {
    ThresholdSet thresholds = shippedThresholds();
    // Only the awake gain is stopped. Resting decay and interaction deltas still apply, so the
    // tests using this set stay in the Idle state and send ambient ticks.
    thresholds["driveSleepinessAwakeGainPerMinute"] = 0;
    return thresholds;
}

// ---------------------------------------------------------------- the value

TEST(DriveEvolution, ValueMovesWithTimeStateAndInteraction) {
    struct Case {
        const char* name;
        RuntimeState state;
        // Matters for DoNotDisturb, where the state alone does not tell sleeping from waking:
        // sleep_breathe makes the value decay and idle_breathe lets it grow.
        std::optional<std::string> currentAction;
        RuntimeEventType event;
        Value::Object memory;
        double expected;
    };
    // Time is applied first, then the interaction delta, then the clamp. Ten awake minutes take 50
    // to 58, and a head click (-3) makes that 55; a body click costs 2 and a toy wand 6. Elapsed
    // time is capped at one hour, so three hours give 50 + 48 = 98. A stored 250 is cut to 100
    // before it decays, hence 100 - 2.4 = 97.6 after a minute, whereas 2 - 6 = -4 is raised to 0
    // at the end. Cases without a usable update time count no elapsed time at all.
    const std::vector<Case> cases{
        {"awake ten minutes", RuntimeState::Idle, std::nullopt, RuntimeEventType::AmbientTick,
         storedDrive(Value::integer(50), 600), 58},
        {"awake ten minutes, clicked", RuntimeState::Idle, std::nullopt, RuntimeEventType::ClickHead,
         storedDrive(Value::integer(50), 600), 55},
        {"body click", RuntimeState::Ambient, std::nullopt, RuntimeEventType::ClickBody,
         storedDrive(Value::integer(50), 0), 48},
        {"toy wand pounce", RuntimeState::Playing, std::nullopt, RuntimeEventType::PointerToyWand,
         storedDrive(Value::integer(50), 0), 44},
        {"event without a delta", RuntimeState::Idle, std::nullopt, RuntimeEventType::LocomotionStroll,
         storedDrive(Value::integer(50), 0), 50},
        {"three hours count as one", RuntimeState::Idle, std::nullopt, RuntimeEventType::AmbientTick,
         storedDrive(Value::integer(50), 3 * 3600), 98},
        {"resting decays", RuntimeState::Resting, std::nullopt, RuntimeEventType::AmbientTick,
         storedDrive(Value::integer(50), 600), 26},
        {"do not disturb while sleeping decays", RuntimeState::DoNotDisturb, "sleep_breathe",
         RuntimeEventType::AmbientTick, storedDrive(Value::integer(50), 600), 26},
        {"do not disturb doing something else grows", RuntimeState::DoNotDisturb, "idle_breathe",
         RuntimeEventType::AmbientTick, storedDrive(Value::integer(50), 600), 58},
        {"clamped at the top", RuntimeState::Idle, std::nullopt, RuntimeEventType::AmbientTick,
         storedDrive(Value::integer(90), 3600), 100},
        {"clamped at the bottom after the delta", RuntimeState::Idle, std::nullopt, RuntimeEventType::PointerToyWand,
         storedDrive(Value::integer(2), 0), 0},
        {"stored value above the scale starts from the top", RuntimeState::Resting, std::nullopt,
         RuntimeEventType::AmbientTick, storedDrive(Value::integer(250), 60), 97.6},
        {"first call starts from the default", RuntimeState::Idle, std::nullopt, RuntimeEventType::AmbientTick, {},
         50},
        {"legacy value is on a 0..1 scale", RuntimeState::Idle, std::nullopt, RuntimeEventType::AmbientTick,
         {{kLegacyKey, Value::floating(0.7)}}, 70},
        {"legacy quarter", RuntimeState::Idle, std::nullopt, RuntimeEventType::AmbientTick,
         {{kLegacyKey, Value::floating(0.25)}}, 25},
        {"value wins over legacy", RuntimeState::Idle, std::nullopt, RuntimeEventType::AmbientTick,
         {{kValueKey, Value::integer(30)}, {kLegacyKey, Value::floating(0.7)}}, 30},
        {"text value falls back to legacy", RuntimeState::Idle, std::nullopt, RuntimeEventType::AmbientTick,
         {{kValueKey, "high"}, {kLegacyKey, Value::floating(0.7)}}, 70},
        {"text value without legacy is the default", RuntimeState::Idle, std::nullopt, RuntimeEventType::AmbientTick,
         {{kValueKey, "high"}}, 50},
        {"updated-at in the future counts no time", RuntimeState::Idle, std::nullopt, RuntimeEventType::AmbientTick,
         storedDrive(Value::integer(50), -600), 50},
        {"updated-at as text counts no time", RuntimeState::Idle, std::nullopt, RuntimeEventType::AmbientTick,
         {{kValueKey, Value::integer(50)}, {kUpdatedKey, Value("2024-05-01T08:00:00Z")}}, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto evolution =
            drives::evolve(driveRequest(c.state, c.event, c.memory, c.currentAction), shippedThresholds(),
                           SleepinessDrivePolicy::defaults());
        // Rates such as 0.8 and 2.4 have no exact binary form, so the result is compared with a
        // tolerance.
        EXPECT_NEAR(evolution.value, c.expected, 1e-9);
        // The written value must equal the returned one exactly, or the next call would start from
        // a different number. The -1 stands in for a non-numeric write and lies outside the 0 to
        // 100 range, so it cannot match by accident.
        EXPECT_EQ(evolution.writes.at(kValueKey).number().value_or(-1), evolution.value);
    }
}

TEST(DriveEvolution, WritesValueAndTimeOnlyUnderTheDriveKeys) {
    // With empty memory there is no earlier update to measure from. The value is the default 50,
    // and the yawn chance is 0 although 50 lies on the yawn curve, because no time has passed.
    const auto evolution = drives::evolve(driveRequest(RuntimeState::Idle, RuntimeEventType::AmbientTick, {}),
                                          shippedThresholds(), SleepinessDrivePolicy::defaults());
    // Whole values go out as integers, the fractional event time as a float.
    const Value::Object expected{{kValueKey, Value::integer(50)}, {kUpdatedKey, Value::floating(kDriveNow)}};
    // Comparing the whole object also catches a write under some extra key, which looking up the
    // two expected keys would miss.
    EXPECT_EQ(evolution.writes, expected);
    EXPECT_EQ(evolution.elapsed_seconds, 0);
    EXPECT_EQ(evolution.sleep_enter_probability, 0);
    EXPECT_EQ(evolution.yawn_probability, 0);
    EXPECT_FALSE(evolution.sleep_duration_seconds.has_value());

    // 45 seconds are 0.75 minutes, so 50 + 0.75 * 0.8 = 50.6. A value that is not whole has to
    // stay a float, or the small gains of frequent ticks would be rounded away.
    const auto fractional =
        drives::evolve(driveRequest(RuntimeState::Idle, RuntimeEventType::AmbientTick, storedDrive(Value::integer(50), 45)),
                       shippedThresholds(), SleepinessDrivePolicy::defaults());
    EXPECT_TRUE(fractional.writes.at(kValueKey).isFloat());
    EXPECT_NEAR(fractional.writes.at(kValueKey).number().value_or(0), 50.6, 1e-12);
}

TEST(DriveEvolution, UnreadableEventTimeLeavesTheStoredDriveAlone) {
    // The 1200 seconds would add 16 if they were counted, so a result of 57 (60 - 3 for the head
    // click) proves that they were ignored.
    Value::Object memory = storedDrive(Value::integer(60), 1200);
    memory[kAllowedKey] = Value::integer(0);
    // Besides empty and plain text, a space in place of the T and a numeric offset in place of the
    // Z are rejected too.
    for (const char* occurredAt : {"", "yesterday", "2024-05-01 08:30:15Z", "2024-05-01T08:30:15+02:00"}) {
        SCOPED_TRACE(occurredAt);
        const auto evolution =
            drives::evolve(driveRequest(RuntimeState::Idle, RuntimeEventType::ClickHead, memory, std::nullopt, occurredAt),
                           shippedThresholds(), SleepinessDrivePolicy::defaults());
        // No update time may be written without a readable event time. The stored one stays in
        // place, so a later readable event can still measure from it.
        EXPECT_TRUE(evolution.writes.empty());
        // Only the interaction moves it, and with no measurable time nothing is drawn.
        EXPECT_EQ(evolution.value, 57);
        EXPECT_EQ(evolution.elapsed_seconds, 0);
        // Both chances are 0 for lack of elapsed time. For yawning the value is not the reason,
        // since 57 is above 50, where a yawn is already possible.
        EXPECT_EQ(evolution.sleep_enter_probability, 0);
        EXPECT_EQ(evolution.yawn_probability, 0);
    }
}

TEST(DriveEvolution, NonFiniteStartFallsBackToTheDefault) {
    // The core's own JSON cannot carry infinity, but a policy-scaled legacy
    // value can overflow into it.
    const auto overflowing = drives::evolve(
        driveRequest(RuntimeState::Idle, RuntimeEventType::AmbientTick, {{kLegacyKey, Value::floating(1e308)}}),
        shippedThresholds(), [] {
            // The legacy fraction is multiplied by the maximum, and 1e308 * 1e308 overflows to
            // infinity. The finite check has to come before the clamp: clamping infinity would
            // give 1e308 instead of the default 50.
            auto policy = SleepinessDrivePolicy::defaults();
            policy.value.maximum = 1e308;
            return policy;
        }());
    EXPECT_EQ(overflowing.value, 50);
}

// ---------------------------------------------------------------- chances and duration

TEST(DriveEvolution, ChancesAndDurationFollowTheCurves) {
    struct Case {
        const char* name;
        Value::Object memory;
        double sleep;
        double yawn;
        // Empty when the value is below the sleep threshold, which differs from a duration of
        // zero.
        std::optional<double> duration;
    };
    // At 80 the sleep curve gives 0.06 a minute, so two minutes give 1 - 0.94 * 0.94 = 0.1164.
    // Yawning gives 0.1 + 0.08 * 5 / 25 = 0.116 a minute, compounded the same way. Durations come
    // from a curve in minutes and are returned in seconds: 21.5 minutes are 1290. The sleep
    // threshold of 68 is inclusive, as 67.9 has neither chance nor duration. Duration depends on
    // the value alone, so the last case has 35 minutes even though no time passed.
    const std::vector<Case> cases{
        {"value 80 over two minutes", storedDrive(Value::integer(80), 120), 1 - 0.94 * 0.94,
         1 - std::pow(1 - 0.1 - 0.08 * 5 / 25, 2), 1290},
        {"value 100 reads the last segment's top", storedDrive(Value::integer(100), 60), 0.3, 0.18, 4200},
        {"value 68 is on the sleep curve", storedDrive(Value::integer(68), 60), 0.01, 0.05 + 0.05 * 8 / 15, 480},
        {"value 67.9 is below the sleep threshold", storedDrive(Value::floating(67.9), 60), 0,
         0.05 + 0.05 * 7.9 / 15, std::nullopt},
        {"value 50 can only yawn", storedDrive(Value::integer(50), 60), 0, 0.01 + 0.02 / 3, std::nullopt},
        {"value 40 neither", storedDrive(Value::integer(40), 60), 0, 0, std::nullopt},
        {"no time passed, no chance", storedDrive(Value::integer(90), 0), 0, 0, 35 * 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto evolution = drives::evolve(driveRequest(RuntimeState::Idle, RuntimeEventType::AmbientTick, c.memory),
                                              frozenThresholds(), SleepinessDrivePolicy::defaults());
        EXPECT_NEAR(evolution.sleep_enter_probability, c.sleep, 1e-12);
        EXPECT_NEAR(evolution.yawn_probability, c.yawn, 1e-12);
        // Must be fatal: the dereference below is guarded only by the expected duration, and would
        // read an empty optional if the two disagreed.
        ASSERT_EQ(evolution.sleep_duration_seconds.has_value(), c.duration.has_value());
        if (c.duration) {
            EXPECT_NEAR(*evolution.sleep_duration_seconds, *c.duration, 1e-9);
        }
    }
}

TEST(DriveEvolution, SleepHoldOffBlocksOnlyFallingAsleep) {
    struct Case {
        const char* name;
        Value allowedAt;
        bool heldOff;
    };
    // The hold-off applies only while its time is strictly later than the event, so sleep is
    // possible again at the exact second. A text entry is ignored, even one that spells a far
    // later date.
    const std::vector<Case> cases{
        {"later than now", Value::floating(kDriveNow + 1), true},
        {"exactly now", Value::floating(kDriveNow), false},
        {"earlier", Value::floating(kDriveNow - 300), false},
        {"text", Value("2099-01-01T00:00:00Z"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto memory = storedDrive(Value::integer(80), 120);
        memory[kAllowedKey] = c.allowedAt;
        const auto evolution = drives::evolve(driveRequest(RuntimeState::Idle, RuntimeEventType::AmbientTick, memory),
                                              frozenThresholds(), SleepinessDrivePolicy::defaults());
        // The stored 80 over two minutes would otherwise give 0.1164, so a zero here can come only
        // from the hold-off.
        EXPECT_EQ(evolution.sleep_enter_probability == 0, c.heldOff);
        EXPECT_GT(evolution.yawn_probability, 0);
        // The duration is still reported during a hold-off; only the chance of falling asleep is
        // suppressed.
        EXPECT_NEAR(evolution.sleep_duration_seconds.value_or(0), 1290, 1e-9);
        // The hold-off is the sleep policy's to write, never the drive's.
        EXPECT_EQ(evolution.writes.count(kAllowedKey), 0u);
    }
}

TEST(DriveEvolution, MissingTunablesUseTheShippedValues) {
    const auto request = driveRequest(RuntimeState::Idle, RuntimeEventType::AmbientTick, storedDrive(Value::integer(70), 600));
    const auto policy = SleepinessDrivePolicy::defaults();
    // Every threshold absent from the set must fall back to its shipped value. Comparing whole
    // results covers the value, writes, chances and duration together.
    EXPECT_EQ(drives::evolve(request, {}, policy), drives::evolve(request, shippedThresholds(), policy));

    ThresholdSet lowered = shippedThresholds();
    // The value reaches 70 + 8 = 78, above the shipped sleep threshold of 68. Moving both
    // thresholds to 90 therefore shows that entries in the set take precedence over the fallbacks.
    lowered["driveSleepinessSleepThreshold"] = 90;
    lowered["driveSleepinessYawnThreshold"] = 90;
    const auto evolution = drives::evolve(request, lowered, policy);
    EXPECT_EQ(evolution.value, 78);
    EXPECT_EQ(evolution.sleep_enter_probability, 0);
    EXPECT_EQ(evolution.yawn_probability, 0);
    EXPECT_FALSE(evolution.sleep_duration_seconds.has_value());
}

TEST(DriveEvolution, EmptyCurvesGiveNoChanceAndAZeroDuration) {
    auto policy = SleepinessDrivePolicy::defaults();
    policy.curves = {};
    const auto evolution = drives::evolve(
        driveRequest(RuntimeState::Idle, RuntimeEventType::AmbientTick, storedDrive(Value::integer(90), 600)),
        frozenThresholds(), policy);
    EXPECT_EQ(evolution.sleep_enter_probability, 0);
    EXPECT_EQ(evolution.yawn_probability, 0);
    // 90 passes the sleep threshold, so a duration is present, and the empty curve supplies 0 for
    // it. Callers must tell this from the missing duration below the threshold.
    EXPECT_EQ(evolution.sleep_duration_seconds, std::optional<double>(0));
}

TEST(DriveEvolution, BoundsOutOfOrderAreTakenTheRightWayRound) {
    auto policy = SleepinessDrivePolicy::defaults();
    // With the bounds swapped the range is still 0 to 100: 99 + 48 = 147 stops at 100, and 3 - 6 =
    // -3 stops at 0.
    policy.value.minimum = 100;
    policy.value.maximum = 0;
    const auto high = drives::evolve(
        driveRequest(RuntimeState::Idle, RuntimeEventType::AmbientTick, storedDrive(Value::integer(99), 3600)),
        shippedThresholds(), policy);
    EXPECT_EQ(high.value, 100);
    const auto low = drives::evolve(
        driveRequest(RuntimeState::Idle, RuntimeEventType::PointerToyWand, storedDrive(Value::integer(3), 0)),
        shippedThresholds(), policy);
    EXPECT_EQ(low.value, 0);
}

TEST(DriveCurve, LookupAndInterpolation) {
    const auto& curves = SleepinessCurvePolicy::defaults();
    struct Case {
        const char* name;
        // Held by reference, so each curve must outlive the table; flat and none are declared
        // ahead of it for that reason.
        const std::vector<SleepinessCurveSegment>& curve;
        double at;
        double expected;
    };
    // The input range has no width, so interpolating would divide by zero. The lookup returns the
    // high output instead.
    const std::vector<SleepinessCurveSegment> flat{{{50, 50}, {0.2, 0.4}}};
    const std::vector<SleepinessCurveSegment> none;
    // A segment includes its start but not its end, so 100 matches none and the last segment is
    // used. The input is limited to that segment's range, which is why 10 reads its low end, 0.22,
    // and 120 its high end, 70 minutes.
    const std::vector<Case> cases{
        {"segment start", curves.sleepEnterProbabilityPerMinute, 75, 0.04},
        {"segment middle", curves.sleepEnterProbabilityPerMinute, 80, 0.06},
        {"upper end falls through to the last segment", curves.sleepEnterProbabilityPerMinute, 100, 0.3},
        // No segment matches below the curve: the last one is read at its low end.
        {"below every segment", curves.sleepEnterProbabilityPerMinute, 10, 0.22},
        {"above every segment", curves.sleepDurationMinutes, 120, 70},
        {"empty range reads the high output", flat, 50, 0.4},
        {"empty curve", none, 80, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(drives::curve_at(c.curve, c.at), c.expected, 1e-12);
    }
}

TEST(DriveCurve, PerCallProbabilityCompoundsPerMinute) {
    struct Case {
        double perMinute;
        double elapsed;
        double expected;
    };
    // The result is 1 - (1 - p)^(seconds / 60), so how often evolve is called does not change the
    // overall chance: two 30 second calls at 0.06 combine to one full minute. Rates above 1 count
    // as 1, making even one second certain. Negative rates, NaN and elapsed times of zero or less
    // give 0.
    const std::vector<Case> cases{
        {0.06, 120, 1 - 0.94 * 0.94},
        {0.06, 30, 1 - std::sqrt(0.94)},
        {0.5, 0, 0},
        {0.5, -60, 0},
        {0, 600, 0},
        {-0.2, 600, 0},
        {1.5, 1, 1},
        {std::numeric_limits<double>::quiet_NaN(), 60, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.perMinute << " over " << c.elapsed << " s");
        // A NaN result would fail here, because no comparison with NaN holds.
        EXPECT_NEAR(drives::per_call_probability(c.perMinute, c.elapsed), c.expected, 1e-12);
    }
}

}  // namespace
}  // namespace plovtern_runtime
