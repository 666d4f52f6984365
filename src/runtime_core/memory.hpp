#pragma once

// The pet's runtime memory: one flat map from key to JSON value that the host
// sends with every request and merges the decision's writes back into. This
// module owns the key vocabulary, the read-only view the engine queries, the
// timestamp parser, the action-family classifier and the standard writers.
//
// Two timestamp forms live in memory and must not be mixed: keys ending in
// ".lastAt" (and "runtime.lastEventAt") hold the request's `occurredAt` text
// verbatim; record fields ("startedAt", "timestamp", "capturedAt", "deadline"),
// "runtime.lastAutomaticActionAt" and the cooldown ".until" keys hold seconds
// since 1970 as numbers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_core/decision_play.hpp"
#include "runtime_core/json.hpp"
#include "runtime_core/model.hpp"

namespace plovtern_runtime::memory {

using Writes = decision::Writes;

// Bounds of the three rebuilt lists.
inline constexpr std::size_t recent_actions_limit = 24;
inline constexpr std::size_t recent_events_limit = 64;
inline constexpr std::size_t resume_stack_limit = 4;
// Deadline of a resume record when the play decision names none.
inline constexpr double default_resume_deadline_seconds = 30.0;

// ---------------------------------------------------------------- pure helpers

// Seconds since 1970-01-01T00:00:00 of "YYYY-MM-DDThh:mm:ss[.fff][Z]";
// nothing when it does not parse. No offsets; no range checks beyond the
// month (1..12) and day (1..31), so 2024-02-31 is 2 March.
std::optional<double> parse_timestamp_seconds(std::string_view text);

// Days from 1970-01-01 in the proleptic Gregorian calendar; nothing when the
// month is outside 1..12 or the day outside 1..31.
std::optional<std::int64_t> days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day);

// The request's event time: the parsed `occurredAt`, or 0 when it does not parse.
double event_time_seconds(const RuntimeInput& request);

// The family an action id belongs to ("work", "ambient_look", "idle", ...,
// "misc" when no rule matches).
std::string action_family(std::string_view action);

// Whether the pet may be returned to this state after a reaction.
bool is_stable_state(std::string_view state);
bool is_stable_state(RuntimeState state);

// How every number computed here is stored: a whole finite value within
// 2^63 in magnitude as a JSON integer (saturating at 2^63 - 1), any other
// finite value as a float, a non-finite one as the integer 0.
json::Value number_value(double value);

// ---------------------------------------------------------------- the view

// Read-only view of one request's memory together with the call's `now`.
// A view of a request reads the request's map in place (requests carry long
// recent-action and event lists, and a decision makes several views), so it
// must not outlive the request; a view made from a map owns that map.
class RuntimeMemory {
public:
    // Empty memory, state idle, now 0.
    RuntimeMemory() = default;
    // The request's memory and state; now = event_time_seconds(request).
    explicit RuntimeMemory(const RuntimeInput& request);
    RuntimeMemory(const RuntimeInput& request, double now);
    // A view of a temporary request would dangle.
    explicit RuntimeMemory(RuntimeInput&&) = delete;
    RuntimeMemory(RuntimeInput&&, double) = delete;
    RuntimeMemory(json::Value::Object values, RuntimeState state, double now);

    const json::Value::Object& values() const { return *values_; }
    RuntimeState state() const { return state_; }
    double now() const { return now_; }

    // The stored value under `key`, or nullptr.
    const json::Value* find(std::string_view key) const;
    // The stored value as a double when it is a JSON number of any form.
    std::optional<double> number(std::string_view key) const;

    // Records in "runtime.recentActions" whose "actionName" text equals `action`.
    std::uint64_t action_count(std::string_view action) const;
    // The number under prefix.name.count, clamped below at 0 and truncated; 0 when absent.
    std::uint64_t count_for_prefix(std::string_view prefix, std::string_view name) const;
    // Records of `action` started at or after now - max(window, 0).
    std::uint64_t action_idle_count(std::string_view action, double window_seconds) const;
    // Records of any of `families` with now - startedAt <= window (window not clamped).
    std::uint64_t recent_family_count(const std::vector<std::string>& families, double window_seconds) const;
    // max(now - startedAt, 0) of the newest record of the action with a numeric start.
    std::optional<double> seconds_since_action(std::string_view action) const;
    // The same over the "family" field.
    std::optional<double> seconds_since_family(std::string_view family) const;
    // prefix.name.elapsed when it holds a number (unclamped), else
    // max(now - prefix.name.lastAt, 0) when that text parses, else nothing.
    std::optional<double> elapsed_for_prefix(std::string_view prefix, std::string_view name, double now) const;
    // The same with the view's own now.
    std::optional<double> elapsed_for_prefix(std::string_view prefix, std::string_view name) const;

    // The fields of one stored recent action that the lookups above compare.
    struct RecentAction {
        bool record = false;  // an object; the other fields are empty otherwise
        std::optional<std::string_view> action_name;
        std::optional<std::string_view> family;
        std::optional<double> started_at;
    };

private:
    // The recent actions list, oldest first, read once on the first lookup:
    // a decision asks about many actions and families, and every answer would
    // otherwise walk the whole list and look each record's members up again.
    // The texts point into the map, which the view keeps (or must outlive).
    // Filled inside const lookups, so a view belongs to one thread at a time.
    const std::vector<RecentAction>& recent_actions() const;

    std::shared_ptr<const json::Value::Object> values_ = std::make_shared<const json::Value::Object>();
    RuntimeState state_ = RuntimeState::Idle;
    double now_ = 0.0;
    mutable std::optional<std::vector<RecentAction>> recent_actions_;
};

// ---------------------------------------------------------------- writers
// Each adds to a writes map the caller owns. Counts of actions come from the
// recent records (so they never exceed 25); family, event and marker counts
// are cumulative.

// The standard writes for the request's event: event.{type}.lastAt/count,
// runtime.eventCount, lastEventType, lastEventAt and the recent events list.
Writes event_memory_writes(const RuntimeInput& request);

// A decision rewrites the recent events list but never reads it. The pipeline,
// which owns its request, takes the stored list out before deciding, so that
// the event writes start from an empty list instead of a copy of a long one,
// and then puts what it took back in front of what the writes appended.
// Takes nothing (null) unless the stored value is a list; a list still as
// read stays so until it is put back, and only its kept records are built.
json::Value take_recent_events(RuntimeInput& request);
// The request's memory map. With `carry` set, the two long lists (recent
// actions and events) stay as read (json::Value::asRead) instead of being
// built: the view reads their records in place and the writes carry them back
// unbuilt. The caller then keeps the request's text and nodes until the
// decision is written.
json::Value::Object read_memory(const json::Document& document, const json::Node& node, bool carry);
void restore_recent_events(Writes& writes, json::Value taken);

// The standard writes for starting an action. `state` is a state wire name,
// `channel` "base" or "reaction", `source` "director" or "interaction".
void record_action_with_source(Writes& writes, const RuntimeInput& request, const RuntimeMemory& memory,
                               std::string_view action, std::string_view family, std::string_view state,
                               std::string_view node_id, std::string_view channel, std::string_view source);

// record_action_with_source with source "interaction" for the channel
// "reaction" and "director" for any other channel.
void record_action(Writes& writes, const RuntimeInput& request, const RuntimeMemory& memory, std::string_view action,
                   std::string_view family, std::string_view state, std::string_view node_id,
                   std::string_view channel);

// marker.{marker}.lastAt = occurredAt text; marker.{marker}.count = stored count + 1.
void record_marker(Writes& writes, const RuntimeInput& request, const RuntimeMemory& memory,
                   std::string_view marker);

// state.{state}.lastAt = occurredAt text when `state` (a wire name) differs
// from the request's current state; nothing otherwise.
void record_state_entry_if_changed(Writes& writes, const RuntimeInput& request, std::string_view state);

// The writes for an action that starts playing: the active playback record,
// the resume stack by return policy, runtime.previousState on a state change,
// and the cooldown keys when the decision has a cooldown. now is parsed here.
void record_active_playback(Writes& writes, const RuntimeInput& request, std::string_view action,
                            const decision::BehaviorPlaybackDecision& decision);

}  // namespace plovtern_runtime::memory
