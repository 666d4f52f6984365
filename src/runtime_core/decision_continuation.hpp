#pragma once

// What follows a finished playback or window movement: the finished playback
// is closed in memory, the pet's return state is worked out (with the resume
// stack), and the continuation rules may start a follow-up action.

#include <optional>

#include "runtime_core/json.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry.hpp"

namespace plovtern_runtime::decision {

// The decision for a "playback.finished" or "movement.finished" request.
// `driveWrites` are the sleepiness drive's writes of this call; they win over
// the event writes. Never fails.
RuntimeDecision playback_finished_decision(RuntimeInput request, const RuntimeRegistry& registry,
                                           json::Value::Object driveWrites);

// The state the pet settles in once the finished playback is closed; adds the
// resume-stack writes it implies. `now` is the event time in seconds.
RuntimeState continuation_return_state(const RuntimeInput& request, json::Value::Object& writes, double now);

}  // namespace plovtern_runtime::decision
