#pragma once

// The per-call evaluation context: the request's loosely typed signals and
// event payload turned into typed values with defaults, the values derived
// from them, from memory and from the activity-scaled thresholds, and the
// evaluation of condition groups over all of that. Built once per call (the
// continuation step builds its own) and read-only afterwards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_core/json.hpp"
#include "runtime_core/memory.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry.hpp"
#include "runtime_core/registry_documents.hpp"

namespace plovtern_runtime::context {

enum class Side { Left, Right };

// "left" / "right".
std::string_view as_str(Side side);
// Exactly "left" or "right" (case-sensitive); nothing otherwise.
std::optional<Side> side_from_text(std::string_view text);

// What a memory comparison reads for an elapsed time that was never recorded.
inline constexpr double kNeverElapsed = std::numeric_limits<double>::max();

// ---------------------------------------------------------------- lenient value reading
// A value of the wrong JSON type counts as missing, so the caller's next
// source or default applies.

// Any JSON number as a double.
std::optional<double> read_number(const json::Value* value);
// A boolean, or a number taken as true when it is not 0.
std::optional<bool> read_flag(const json::Value* value);
// A string equal to "left" or "right".
std::optional<Side> read_side(const json::Value* value);
// A string's text.
std::optional<std::string> read_text(const json::Value* value);

// The member of `object` under `key`; null when absent.
const json::Value* find_member(const json::Value::Object& object, std::string_view key);

// The request signal under `key`; null when absent.
const json::Value* signal_value(const RuntimeInput& input, std::string_view key);
// The event payload value under `key`; null when absent or without a payload.
const json::Value* payload_value(const RuntimeInput& input, std::string_view key);

inline std::optional<double> signal_number(const RuntimeInput& input, std::string_view key) {
    return read_number(signal_value(input, key));
}
inline std::optional<double> payload_number(const RuntimeInput& input, std::string_view key) {
    return read_number(payload_value(input, key));
}
inline std::optional<bool> signal_flag(const RuntimeInput& input, std::string_view key) {
    return read_flag(signal_value(input, key));
}
inline std::optional<Side> signal_side(const RuntimeInput& input, std::string_view key) {
    return read_side(signal_value(input, key));
}
inline std::optional<Side> payload_side(const RuntimeInput& input, std::string_view key) {
    return read_side(payload_value(input, key));
}
inline std::optional<std::string> signal_text(const RuntimeInput& input, std::string_view key) {
    return read_text(signal_value(input, key));
}
inline std::optional<std::string> payload_text(const RuntimeInput& input, std::string_view key) {
    return read_text(payload_value(input, key));
}

// ---------------------------------------------------------------- records

struct PointerContext {
    double distance = 0;
    double close_distance = 0;
    double near_distance = 0;
    double dwell_seconds = 0;
    double speed = 0;
    std::optional<Side> side;

    bool operator==(const PointerContext&) const = default;
};

struct LocomotionContext {
    double direction_x = 0;  // negative: to the left
    double distance = 0;
    double duration = 0;  // seconds
    bool can_move_left = false;
    bool can_move_right = false;

    bool operator==(const LocomotionContext&) const = default;
};

// Each in [0, 1]; computed afresh for every request, never kept across calls.
struct ContextScores {
    double attention_level = 0;
    double interaction_heat = 0;
    double disturbance_recentness = 0;
    double focus_settledness = 0;
    double locomotion_readiness = 0;

    bool operator==(const ContextScores&) const = default;
};

// A passing outcome has no reasons; a failing one at least one.
struct ConditionOutcome {
    bool passed = true;
    std::vector<std::string> reasons;

    bool operator==(const ConditionOutcome&) const = default;
};

// ---------------------------------------------------------------- the context

// Refers to the request (which must outlive it) without copying it.
class BehaviorRuntimeContext {
    // A scaled activity level's set; `thresholds` refers here or to the registry's own.
    ThresholdSet scaled_thresholds_;
    // The scores on first use: several signals and the stroll chance read
    // them, and each computation asks memory a dozen questions.
    mutable std::optional<ContextScores> scores_;

public:
    // Builds the whole context; cannot fail.
    BehaviorRuntimeContext(const RuntimeInput& input, const RuntimeRegistry& registry);
    // The context keeps references to the request and the registry: a temporary would dangle.
    BehaviorRuntimeContext(RuntimeInput&&, const RuntimeRegistry&) = delete;
    BehaviorRuntimeContext(const RuntimeInput&, RuntimeRegistry&&) = delete;
    // `thresholds` may refer into the context itself.
    BehaviorRuntimeContext(const BehaviorRuntimeContext&) = delete;
    BehaviorRuntimeContext& operator=(const BehaviorRuntimeContext&) = delete;

    std::string state_name;  // wire name of the request's state
    std::optional<std::string> current_action_id;
    const RuntimeInput& input;
    memory::RuntimeMemory memory;  // with `now` = the parsed occurredAt, or 0
    ActivityLevel activity_level = ActivityLevel::Balanced;
    const ThresholdSet& thresholds;  // adjusted for `activity_level`
    NameViews capabilities;          // granted for this call
    NameViews available_actions;     // the report's availableActions
    double idle_seconds = 0;
    std::uint32_t hour = 12;  // 0 to 23
    double drag_duration = 0;
    double drag_direction_x = 0;
    double drag_direction_y = 0;
    std::optional<PointerContext> pointer;        // only when a pointer distance is known
    std::optional<LocomotionContext> locomotion;  // only when a walking direction is known
    bool locomotion_is_automatic = false;
    bool toy_wand_mode = false;
    bool foreground_window_available = false;
    bool system_bar_available = true;

    // The threshold under `name`, or `fallback` when the set lacks it.
    double threshold_or(std::string_view name, double fallback) const;

    // A derived signal when `name` is one of the engine's own names (these
    // win over a request signal of the same name), else the request signal
    // when it is a number; nothing otherwise.
    std::optional<double> numeric_signal(std::string_view name) const;
    // "locomotion.directionX": right at 0 or more, left below, nothing without
    // locomotion; "pointer.side": the pointer's side; any other name: the
    // request signal read as side text.
    std::optional<Side> side_for_signal(std::string_view name) const;

    const ContextScores& context_scores() const;
    // Manual locomotion is always ready; automatic locomotion needs room to
    // walk and no interaction in the last 12 seconds.
    bool locomotion_commit_ready() const;
    // Idle seconds after which a stroll is wanted, by how many strolls the pet took.
    double stroll_idle_threshold() const;
    // The stroll desire in [0, 1]: 0 before the idle threshold, rising to 1 at
    // "locomotionStrollFullDesireSeconds".
    double stroll_desire() const;
    // The signal "locomotion.commitProbability".
    double locomotion_commit_probability() const;

    // No group passes. A failing `all` decides alone; `any` needs one pass.
    ConditionOutcome evaluate_group(const std::optional<BehaviorConditionGroup>& group) const;
    ConditionOutcome evaluate_group(const BehaviorConditionGroup& group) const;
    ConditionOutcome evaluate_condition(const BehaviorCondition& condition) const;
};

// ---------------------------------------------------------------- free queries

// A memory-derived value: "<prefix>.<name>.elapsed" (action, family, marker,
// event, state), "<prefix>.<name>.count", "action.<name>.idle_count" (plays
// within `idle_seconds`), else the stored number, else the remainder after the
// first dot read as a decimal number. A never-recorded elapsed time reads as
// kNeverElapsed when `missing_elapsed_as_never`, else as nothing.
std::optional<double> memory_signal(const memory::RuntimeMemory& memory, std::string_view key,
                                    bool missing_elapsed_as_never, double idle_seconds);

// The host's samples under "runtime.randomSample": a number gives itself, an
// array its numeric elements in order (possibly none); anything else, or no
// signal, gives [0].
std::vector<double> random_samples(const json::Value::Object& signals);

// A number in fixed notation with two decimals, as reason texts carry them.
std::string two_decimals(double value);

// The text two_decimals gives, in a buffer of its own, so that a reason can
// be put together in one allocation.
class TwoDecimals {
public:
    explicit TwoDecimals(double value);
    operator std::string_view() const { return {buffer_.data(), size_}; }

private:
    std::array<char, 400> buffer_;
    std::size_t size_ = 0;
};

// The parts one after another, in a string allocated once.
std::string concat(std::initializer_list<std::string_view> parts);

}  // namespace plovtern_runtime::context
