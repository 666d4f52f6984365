/*
 * Evolves one sleepiness number per request and works out the yawn and sleep chances that follow
 * from it. evolve() reads the stored value and its time from the request's memory, moves the value
 * by the capped time passed and by the event's delta, and puts the new value and time in `writes`.
 * It then feeds the new value to curve_at for a per-minute chance, and per_call_probability scales
 * that to the time passed. Nothing is kept between calls here, so the caller has to store the
 * writes for the next call to go on from.
 */
#include "runtime_core/drives.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "runtime_core/memory.hpp"

namespace plovtern_runtime::drives {

namespace {

struct ThresholdDefault {
    std::string_view name;
    double value;
};

// The values the shipped "macos" set holds, for sets that lack a name.
constexpr ThresholdDefault kThresholdDefaults[] = {
    {kAwakeGainPerMinute, 0.8},
    {kSleepDecayPerMinute, 2.4},
    {kSleepThreshold, 68},
    {kYawnThreshold, 45},
    {kYawnCooldownSeconds, 45},
    {kNaturalWakeCooldownMinSeconds, 300},
    {kNaturalWakeCooldownMaxSeconds, 600},
    {kInterruptedWakeCooldownMinSeconds, 180},
    {kInterruptedWakeCooldownMaxSeconds, 300},
};

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

// A finite JSON number stored under `key`, else nothing.
std::optional<double> finite_number(const json::Value::Object& memory, const std::string& key) {
    const auto it = memory.find(key);
    if (it == memory.end()) return std::nullopt;
    const auto number = it->second.number();
    // A time that is NaN or infinite is treated as missing, since the elapsed time is worked out
    // from it.
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

// Any JSON number stored under `key`, finite or not, else nothing.
std::optional<double> any_number(const json::Value::Object& memory, const std::string& key) {
    const auto it = memory.find(key);
    if (it == memory.end()) return std::nullopt;
    return it->second.number();
}

bool is_asleep(const RuntimeInput& request, const SleepinessDrivePolicy& policy) {
    if (request.state == RuntimeState::Resting) return true;
    return request.state == RuntimeState::DoNotDisturb && request.currentActionId == policy.restingActionId;
}

double interaction_delta(RuntimeEventType event, const SleepinessDrivePolicy& policy) {
    for (const auto& entry : policy.interactionDeltas) {
        if (entry.event == event) return entry.delta;
    }
    return 0;
}

}  // namespace

double threshold(const ThresholdSet& thresholds, std::string_view name) {
    if (const auto it = thresholds.find(name); it != thresholds.end()) return it->second;
    for (const auto& entry : kThresholdDefaults) {
        if (entry.name == name) return entry.value;
    }
    return 0;
}

double curve_at(const std::vector<SleepinessCurveSegment>& curve, double value) {
    if (curve.empty()) return 0;
    // Stands when no segment holds the value, for example at or beyond the top of the curve.
    const SleepinessCurveSegment* segment = &curve.back();
    for (const auto& candidate : curve) {
        if (candidate.sleepinessRange[0] <= value && value < candidate.sleepinessRange[1]) {
            segment = &candidate;
            break;
        }
    }
    const auto [lo, hi] = segment->sleepinessRange;
    const auto [a, b] = segment->outputRange;
    // A segment of no width yields its end output instead of dividing by zero. For a range 60 to
    // 80 with outputs 10 to 30, the value 65 gives t = 0.25 and a result of 15.
    const double t = hi == lo ? 1.0 : clamp01((value - lo) / (hi - lo));
    return a + t * (b - a);
}

double per_call_probability(double per_minute, double elapsed_seconds) {
    // Written as negations so a NaN falls on the "no chance" side.
    if (!(elapsed_seconds > 0) || !(per_minute > 0)) return 0;
    // The chance is 1 minus that of nothing happening in the whole span: 0.5 a minute over 120
    // seconds gives 1 - 0.5^2 = 0.75. Capping at 1 keeps the base of pow from going negative.
    return clamp01(1.0 - std::pow(1.0 - std::min(per_minute, 1.0), elapsed_seconds / 60.0));
}

DriveEvolution evolve(const RuntimeInput& request, const ThresholdSet& thresholds,
                      const SleepinessDrivePolicy& policy) {
    const auto& memory = request.memory;
    const auto& keys = policy.memoryKeys;
    // The reader accepts bounds out of order; clamping between them as given
    // would be meaningless, so they are taken the right way round.
    const double minimum = std::min(policy.value.minimum, policy.value.maximum);
    const double maximum = std::max(policy.value.minimum, policy.value.maximum);

    double current = policy.value.defaultValue;
    if (const auto stored = any_number(memory, keys.value)) {
        current = *stored;
    } else if (const auto legacy = any_number(memory, keys.legacyNormalizedValue)) {
        current = *legacy * policy.value.maximum;
    }
    // Must come before the clamp, which lets a NaN through.
    if (!std::isfinite(current)) current = policy.value.defaultValue;
    current = std::clamp(current, minimum, maximum);

    // An unknown event time cannot be measured against the stored one: the
    // drive then moves only by the interaction and nothing is written back.
    const auto now = memory::parse_timestamp_seconds(request.event.occurredAt);
    double elapsed = 0;
    if (now) {
        // Without a stored time, or with one later than the event, no time has passed.
        if (const auto updated_at = finite_number(memory, keys.updatedAt)) elapsed = std::max(*now - *updated_at, 0.0);
        elapsed = std::min(elapsed, policy.value.elapsedCapSeconds);
    }

    const double minutes = elapsed / 60.0;
    // With the default rates, five minutes take 70 down to 58 asleep or up to 74 awake.
    const double evolved = is_asleep(request, policy)
                               ? current - minutes * threshold(thresholds, kSleepDecayPerMinute)
                               : current + minutes * threshold(thresholds, kAwakeGainPerMinute);
    const double next = std::clamp(evolved + interaction_delta(request.event.type, policy), minimum, maximum);

    DriveEvolution result;
    result.value = next;
    result.elapsed_seconds = elapsed;
    // Value and time go together: storing one alone would count the same minutes twice or lose
    // them.
    if (now) {
        result.writes[keys.value] = memory::number_value(next);
        result.writes[keys.updatedAt] = memory::number_value(*now);
    }

    const double sleep_threshold = threshold(thresholds, kSleepThreshold);
    const auto& curves = policy.curves;
    // A value exactly at the threshold counts as reached.
    if (!(next < sleep_threshold)) {
        const auto allowed_at = finite_number(memory, keys.nextSleepAllowedAt);
        // With an unknown event time, any positive stored time holds sleep off.
        const bool held_off = allowed_at && *allowed_at > now.value_or(0);
        if (!held_off && !curves.sleepEnterProbabilityPerMinute.empty()) {
            result.sleep_enter_probability =
                per_call_probability(curve_at(curves.sleepEnterProbabilityPerMinute, next), elapsed);
        }
        // Set even while sleep is held off, so a duration alone does not mean that sleep may
        // start.
        result.sleep_duration_seconds = curve_at(curves.sleepDurationMinutes, next) * 60.0;
    }
    if (!(next < threshold(thresholds, kYawnThreshold)) && !curves.yawnProbabilityPerMinute.empty()) {
        result.yawn_probability = per_call_probability(curve_at(curves.yawnProbabilityPerMinute, next), elapsed);
    }
    return result;
}

}  // namespace plovtern_runtime::drives
