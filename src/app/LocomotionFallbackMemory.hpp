#pragma once

// What a pet's memory records of a walk played from its own installed actions after the behavior core declined
// it, so that the core's next decisions see it as a walk the core chose.

#include <string>

#include "petwindow/PetLocomotion.hpp"
#include "platform/JSONValue.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "runtimehost/RuntimeUserInteractionRunner.hpp"

namespace plovtern {

// The entries to merge into the memory read before the walk (`memory`): the action as the last and current one,
// its counters one up, the recent actions with this one appended and cut to the policy's length.
JSONValue::Object locomotionFallbackMemoryWrites(const std::string& actionId, PetLocomotionSurface surface,
                                                 RuntimeLocomotionSource source, const JSONValue::Object& memory,
                                                 const DesktopPolicyProvider& policyProvider);

}  // namespace plovtern
