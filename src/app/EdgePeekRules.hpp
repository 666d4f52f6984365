#pragma once

// What edge peeks decide from copies of their inputs: whether a sleeping pet skips an automatic
// peek, and where each pet stands for a manual one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "petwindow/PetLocomotion.hpp"
#include "platform/Geometry.hpp"
#include "platform/JSONValue.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

class PetRuntimeSlot;

struct ManualEdgePeekCandidate {
    std::shared_ptr<PetRuntimeSlot> slot;
    Rect frame;
    std::int64_t screenIndex = 0;
    Rect screenFrame;
};
struct ManualEdgePeekPlacement {
    std::shared_ptr<PetRuntimeSlot> slot;
    PetLocomotionDirection side = PetLocomotionDirection::left;
    double anchorY = 0;
};
struct ManualEdgePeekSides {
    std::vector<ManualEdgePeekCandidate> left, right;
};

bool shouldSkipAutomaticEdgePeekForSleep(const JSONValue::Object& runtimeMemory,
                                         const std::optional<std::string>& currentVisibleActionId,
                                         const DesktopPolicyProvider& policyProvider);
std::vector<ManualEdgePeekPlacement> manualEdgePeekPlacements(const std::vector<ManualEdgePeekCandidate>& candidates,
                                                              const DesktopPolicyProvider& policyProvider);
ManualEdgePeekSides manualEdgePeekSideAssignments(const std::vector<ManualEdgePeekCandidate>& candidates,
                                                  const Rect& screenFrame);

}  // namespace plovtern
