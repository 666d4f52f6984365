#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "localcache/ActionVersionInstallResult.hpp"

namespace plovtern {

// The installed action version chosen for a requested action id.
struct DirectorPackResolvedAction {
    ActionVersionInstallResult action;
    std::string requestedActionId;
    bool usedFallback = false;  // the pack's fallback action stands in for the requested one
};

// Which installed action version stands for an action id of a director pack: the exact id, else the one action
// whose id is a path-like suffix match ("pack/wave" for "wave", "idle" for "other/idle"), else the fallback action.
// Immutable; its operations are pure and never fail.
class DirectorPackActionIndex {
public:
    DirectorPackActionIndex() = default;
    DirectorPackActionIndex(std::vector<ActionVersionInstallResult> actions,
                            std::optional<std::string> fallbackActionId);

    const std::vector<ActionVersionInstallResult>& actions() const { return actions_; }
    const std::optional<std::string>& fallbackActionId() const { return fallbackActionId_; }
    // The first action with that id; nullptr when none.
    const ActionVersionInstallResult* action(const std::string& actionId) const;

    // `fallbackActionId` is preferred over the index's own when the requested id matches nothing, or more than one.
    std::optional<DirectorPackResolvedAction> resolve(const std::string& actionId,
                                                      const std::optional<std::string>& fallbackActionId) const;
    // The distinct installed actions (by action id and version id) the ids resolve to, in order of first
    // appearance; ids that resolve to nothing are skipped.
    std::vector<ActionVersionInstallResult> resolveUniqueActions(const std::vector<std::string>& referencedBy) const;
    // The preferred id's action, else the first looping action, else the first action; none without actions.
    std::optional<ActionVersionInstallResult> fallbackAction(const std::optional<std::string>& preferredActionId) const;

private:
    std::vector<ActionVersionInstallResult> actions_;
    std::unordered_map<std::string, std::size_t> actionsById_;  // position in actions_ of the first of each id
    std::optional<std::string> fallbackActionId_;
};

}  // namespace plovtern
