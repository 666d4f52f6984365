#pragma once

// The decision pipeline: one request in, one decision out, through the
// do-not-disturb, sleep, continuation, toy-wand and graph stages.

#include <string>
#include <string_view>

#include "runtime_core/json.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry.hpp"

namespace plovtern_runtime::decision {

// Decides with the registry read once per process (RuntimeRegistry::shared).
// Throws json::Error when a compiled-in document cannot be read.
RuntimeDecision try_decide(RuntimeInput input);
// Decides with the given registry (tests and benchmarks pass a fresh one).
RuntimeDecision try_decide(RuntimeInput input, const RuntimeRegistry& registry);

// Reads the request, decides and returns the decision in its wire form
// (members sorted). Throws json::Error for an unreadable request or registry.
json::Value decide_value(std::string_view text);
// The same as compact JSON text.
std::string decide_json(std::string_view text);

// Whether do-not-disturb is on: the state, or a truthy "behavior.doNotDisturb"
// or "mode.doNotDisturb" signal.
bool do_not_disturb_enabled(const RuntimeInput& input);

}  // namespace plovtern_runtime::decision
