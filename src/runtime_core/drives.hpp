#pragma once

// The sleepiness drive: a number kept in the pet's memory that rises while
// the pet is awake, falls while it sleeps and is pushed down by interactions.
// Each decision call evolves it once, before any stage decides, and derives
// from it this call's chances to yawn and to fall asleep and how long a sleep
// would last.

#include <optional>
#include <string_view>
#include <vector>

#include "runtime_core/json.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry_documents.hpp"

namespace plovtern_runtime::drives {

// Tunables the drive and the sleep policy read, and the values they fall back
// to when the activity-adjusted set lacks them.
inline constexpr std::string_view kAwakeGainPerMinute = "driveSleepinessAwakeGainPerMinute";
inline constexpr std::string_view kSleepDecayPerMinute = "driveSleepinessSleepDecayPerMinute";
inline constexpr std::string_view kSleepThreshold = "driveSleepinessSleepThreshold";
inline constexpr std::string_view kYawnThreshold = "driveSleepinessYawnThreshold";
inline constexpr std::string_view kYawnCooldownSeconds = "driveSleepYawnCooldownSeconds";
inline constexpr std::string_view kNaturalWakeCooldownMinSeconds = "driveSleepinessNaturalWakeCooldownMinSeconds";
inline constexpr std::string_view kNaturalWakeCooldownMaxSeconds = "driveSleepinessNaturalWakeCooldownMaxSeconds";
inline constexpr std::string_view kInterruptedWakeCooldownMinSeconds =
    "driveSleepinessInterruptedWakeCooldownMinSeconds";
inline constexpr std::string_view kInterruptedWakeCooldownMaxSeconds =
    "driveSleepinessInterruptedWakeCooldownMaxSeconds";

// The named tunable, or its drive default (0 for a name the drive does not know)
// when the set lacks it.
double threshold(const ThresholdSet& thresholds, std::string_view name);

// What one evolution yields for this call.
struct DriveEvolution {
    // Seconds a sleep started now would last; none below the sleep threshold.
    std::optional<double> sleep_duration_seconds{};
    // Chances, in [0, 1], to fall asleep and to yawn on this call.
    double sleep_enter_probability = 0;
    double yawn_probability = 0;
    // The drive's value and updated-at time; empty when the event time is
    // unknown, so an unreadable timestamp never rewinds the stored drive.
    json::Value::Object writes{};
    // The evolved value (after time and the interaction delta) and the
    // elapsed seconds it was evolved over (capped; 0 when the time is unknown).
    double value = 0;
    double elapsed_seconds = 0;

    bool operator==(const DriveEvolution&) const = default;
};

// Evolves the drive for one request. Never fails: values of the wrong kind in
// memory fall back to the policy's defaults.
DriveEvolution evolve(const RuntimeInput& request, const ThresholdSet& thresholds,
                      const SleepinessDrivePolicy& policy);

// The curve at `value`: the first segment with low <= value < high, else the
// last one, interpolated linearly and clamped to the segment; 0 for an empty curve.
double curve_at(const std::vector<SleepinessCurveSegment>& curve, double value);

// A per-minute chance compounded over `elapsed_seconds`, in [0, 1]; 0 unless
// both the chance and the elapsed time are positive.
double per_call_probability(double per_minute, double elapsed_seconds);

}  // namespace plovtern_runtime::drives
