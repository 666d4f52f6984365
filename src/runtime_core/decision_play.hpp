#pragma once

// The engine's play decision and the one way it becomes a play request.
// Every stage that wants the pet to play something (graph play nodes, the
// do-not-disturb and toy-wand stages, the sleep policy, continuations) fills a
// BehaviorPlaybackDecision; the pipeline turns the chosen action into a
// RuntimePlayRequest here, recording the started playback on the way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_core/json.hpp"
#include "runtime_core/model.hpp"

namespace plovtern_runtime::memory {
class RuntimeMemory;
}

namespace plovtern_runtime::decision {

// Memory writes collected by one decision path; becomes `memoryWrites`.
// Sorted by key like every object the core writes; inserting a present key
// replaces its value.
using Writes = json::Value::Object;

struct BehaviorPlaybackDecision {
    std::optional<double> resume_deadline_seconds{};  // -> resumeDeadlineSeconds
    std::optional<double> min_duration_seconds{};     // lower end of the play duration
    std::optional<double> max_duration_seconds{};     // upper end of the play duration
    std::string node_id{};                            // recorded as "runtime.lastSelectedNodeId"
    std::vector<std::string> action_candidates{};     // preference order
    std::string fallback_action{};                    // -> fallbackAction; played when no candidate is left
    std::string label{};                              // -> reason
    std::optional<std::string> return_policy{};       // -> returnPolicy
    std::optional<std::string> resume_checkpoint{};   // -> resumeCheckpoint
    std::optional<std::string> memory_family{};       // none: memory::action_family of the action
    double cooldown_seconds = 0.0;                    // at least 0; checked by the gate
    std::uint32_t priority = 0;
    RuntimeChannel channel = RuntimeChannel::Base;
    bool interruptible = false;
    bool randomize_duration = false;                  // draw the duration between the two ends
    RuntimePlaybackMode playback_mode = RuntimePlaybackMode::Oneshot;
    RuntimeState state = RuntimeState::Idle;          // also the decision's nextState when played

    bool operator==(const BehaviorPlaybackDecision&) const = default;
};

// Every entry of `source` into `target`; on a shared key the source wins.
void merge_writes(Writes& target, Writes source);

// The texts without repeats, each kept at its first occurrence.
std::vector<std::string> dedupe(std::vector<std::string> texts);
// The same as views into `texts`, which must outlive them.
std::vector<std::string_view> dedupe_views(const std::vector<std::string>& texts);

// "base" or "reaction".
std::string_view channel_text(RuntimeChannel channel);
// The memory source of a channel: "interaction" for reaction, "director" for base.
std::string_view channel_source(RuntimeChannel channel);

// The sample a randomized duration draws with, read from the signal
// "runtime.randomSample": a number as it is, an array's last element when that
// is a number, else 0. Not clamped here.
double duration_sample(const json::Value::Object& signals);

struct PlayDurations {
    std::optional<double> minimumDurationSeconds{};
    std::optional<double> durationSeconds{};

    bool operator==(const PlayDurations&) const = default;
};

// The two play-request durations of a play decision. A bound counts only when
// present, positive and finite; with both, minimum = the smaller and duration
// = the larger, or (randomized, bounds differ) smaller + (larger - smaller) * u
// with u = duration_sample clamped to [0, 1].
PlayDurations play_durations(const BehaviorPlaybackDecision& decision, const json::Value::Object& signals);

// The request fields a play decision fixes, for `action`, without durations
// and without recording anything (sleep and continuation requests start here).
RuntimePlayRequest play_request_without_durations(const BehaviorPlaybackDecision& decision, std::string_view action);

// The play request for `action` under `decision`, with its durations; also
// records the started playback in `writes` (record_action_with_source with
// the decision's family or the action's, then record_active_playback).
RuntimePlayRequest build_play_request(Writes& writes, const RuntimeInput& request, const memory::RuntimeMemory& memory,
                                      const BehaviorPlaybackDecision& decision, std::string_view action);

}  // namespace plovtern_runtime::decision
