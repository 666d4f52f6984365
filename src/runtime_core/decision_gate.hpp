#pragma once

// Picking one action out of a play decision's candidates, deciding whether it
// may start now (cooldowns, the active playback's priority), and reading the
// active playback back from the pet's memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_core/decision_play.hpp"
#include "runtime_core/memory.hpp"
#include "runtime_core/model.hpp"

namespace plovtern_runtime::decision {

// The playback the engine last started, as recorded under "runtime.activePlayback".
struct ActivePlayback {
    std::string action_id;
    std::optional<std::string> return_policy;
    std::uint32_t priority = 0;
    bool interruptible = false;
    // The record's "state" when it names a state, else the request's state.
    RuntimeState state = RuntimeState::Idle;

    bool operator==(const ActivePlayback&) const = default;
};

// "idle" and "idle_breathe": never scored, always ranked last.
bool is_idle_candidate(std::string_view action);

// The play decision's candidates, best first: the deduplicated non-idle ones
// sorted by score (stable, so ties and NaN keep their order), then the idle
// ones in their order. Empty when the decision has no candidates.
std::vector<std::string> ranked_playback_candidates(const RuntimeInput& request,
                                                    const memory::RuntimeMemory& memory,
                                                    const BehaviorPlaybackDecision& decision);

// The score of the candidate at `index` among the non-idle candidates, with
// `count` the number of candidates before deduplication.
double playback_action_score(const RuntimeInput& request, const memory::RuntimeMemory& memory,
                             const BehaviorPlaybackDecision& decision, std::string_view candidate,
                             std::size_t index, std::size_t count);

// Why `action` may not start now, or nothing when it may. Drag starts and
// drops are never gated.
std::optional<std::string> playback_gate_reason(const RuntimeInput& request, const BehaviorPlaybackDecision& decision,
                                                std::string_view action);

// The active playback record, or nothing when it is absent, null or lacks a
// readable "actionId", "priority" or "interruptible".
std::optional<ActivePlayback> active_playback(const RuntimeInput& request);

// The active playback's state, or nothing without one.
std::optional<RuntimeState> active_playback_state(const RuntimeInput& request);

}  // namespace plovtern_runtime::decision
