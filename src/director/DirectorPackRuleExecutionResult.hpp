#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "director/DirectorPackHostCapabilities.hpp"

namespace plovtern {

// Director dates: a monotonic instant, so that cooldowns and budgets are not moved by wall-clock changes.
using DirectorPackRuntimeDate = std::chrono::steady_clock::time_point;

enum class DirectorPackRuleExecutionStatus { skipped, completed, blocked, timedOut };

// "skipped", "completed", "blocked" or "timedOut".
std::string_view toString(DirectorPackRuleExecutionStatus status);

// The sequence that holds a pet's sequence lock.
struct DirectorPackActiveSequence {
    std::string runId;  // a fresh UUID, upper case, 36 characters
    std::string entrypointId;
    std::string sequenceId;
    DirectorPackRuntimeDate startedAt;
    bool operator==(const DirectorPackActiveSequence&) const = default;
};

struct DirectorPackPlayedAction {
    std::string requestedActionId;
    std::string playedActionId;
    std::string playedActionVersionId;
    std::optional<std::string> playbackMode;  // the loop type the version played with
    bool usedFallback = false;
    bool accepted = false;
    bool operator==(const DirectorPackPlayedAction&) const = default;
};

struct DirectorPackWaitRecord {
    std::int64_t durationMs = 0;
    bool operator==(const DirectorPackWaitRecord&) const = default;
};

struct DirectorPackRandomBranchSelection {
    std::int64_t branchIndex = 0;
    bool operator==(const DirectorPackRandomBranchSelection&) const = default;
};

struct DirectorPackCooldownMutation {
    std::string key;
    std::int64_t durationMs = 0;
    DirectorPackRuntimeDate until;
    bool operator==(const DirectorPackCooldownMutation&) const = default;
};

struct DirectorPackHostCapabilityExecutionRecord {
    DirectorPackHostCapabilityKind capability = DirectorPackHostCapabilityKind::faceMouse;
    DirectorPackHostCapabilityResultStatus status = DirectorPackHostCapabilityResultStatus::accepted;
    std::optional<std::string> reason;
    std::int64_t remainingSequenceDurationMs = 0;
    bool operator==(const DirectorPackHostCapabilityExecutionRecord&) const = default;
};

struct DirectorPackSkippedStep {
    std::string type;
    std::string reason;
    bool operator==(const DirectorPackSkippedStep&) const = default;
};

struct DirectorPackSequenceRecoveryResult {
    std::string reason;
    bool stoppedSequence = false;
    bool operator==(const DirectorPackSequenceRecoveryResult&) const = default;
};

// The outcome of one director rule run: what was selected, and everything its sequence did.
struct DirectorPackRuleExecutionResult {
    std::optional<std::string> entrypointId;  // none exactly when skipped
    std::optional<std::string> sequenceId;
    DirectorPackRuleExecutionStatus status = DirectorPackRuleExecutionStatus::skipped;
    std::optional<DirectorPackActiveSequence> blockedBy;
    std::vector<DirectorPackPlayedAction> playedActions;
    std::vector<DirectorPackWaitRecord> waits;
    std::vector<DirectorPackRandomBranchSelection> randomBranches;
    std::vector<DirectorPackCooldownMutation> cooldownsSet;
    std::vector<DirectorPackHostCapabilityExecutionRecord> hostCapabilities;
    std::vector<DirectorPackSkippedStep> skippedSteps;
    std::optional<DirectorPackSequenceRecoveryResult> recovery;
    bool operator==(const DirectorPackRuleExecutionResult&) const = default;

    // A sequence started: completed or timed out.
    bool didRun() const;
    // The pet needs restoring: timed out, an action refused, or a capability rejected.
    bool requiresHostRecovery() const;
};

}  // namespace plovtern
