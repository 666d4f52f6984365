#pragma once

// The sleep policy: on an ambient tick the pet may fall asleep or yawn, and
// while it rests a click, a drag or the natural end of the sleeping action
// wakes it. When this policy decides, its decision is the call's result.

#include <optional>
#include <vector>

#include "runtime_core/decision_play.hpp"
#include "runtime_core/drives.hpp"
#include "runtime_core/json.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry_documents.hpp"

namespace plovtern_runtime::sleep {

// The decision of the sleep policy for this request, or none when it has
// nothing to say and the later stages decide. `drive_writes` is the caller's
// copy of the evolution's writes; they win over the event writes.
std::optional<RuntimeDecision> decide(const RuntimeInput& request, const drives::DriveEvolution& evolution,
                                      json::Value::Object drive_writes, const ThresholdSet& thresholds,
                                      const SleepinessDrivePolicy& policy);

// The sleep policy's own reading of "runtime.randomSample": a number is one
// sample, an array its numbers in order (possibly none), anything else or
// nothing the single sample 0.5.
std::vector<double> samples(const json::Value::Object& signals);

// A sleepiness playback set as the engine's play decision: base channel, no
// cooldown, no resume checkpoint, no durations of its own.
decision::BehaviorPlaybackDecision playback(const SleepinessPlaybackPolicy& set);

}  // namespace plovtern_runtime::sleep
