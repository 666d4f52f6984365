#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace plovtern {

enum class DirectorPointerInteractionKind { catTease, proximity, dwell, motion };
enum class DirectorPointerZone { near, mid, far };

// The pointer as a director rule sees it.
struct DirectorPointerRuntimeInput {
    std::set<DirectorPointerInteractionKind> interactions;
    DirectorPointerZone zone = DirectorPointerZone::far;
    double distancePx = 0;
    double speedPxPerSec = 0;
    std::int64_t dwellMs = 0;
    bool operator==(const DirectorPointerRuntimeInput&) const = default;
};

enum class DirectorPackRuleExecutionStatus { skipped, completed, blocked, timedOut };

// The outcome of one director rule run.
struct DirectorPackRuleExecutionResult {
    DirectorPackRuleExecutionStatus status = DirectorPackRuleExecutionStatus::skipped;
    std::optional<std::string> entrypointId;
    // The run left the pet in a state the host must undo (timed out, an action refused, ...).
    bool requiresHostRecovery = false;
};

}  // namespace plovtern
