/*
 * Looks up playable actions in an index already built, by id or by the policy's starting order,
 * and hands back copies, so a caller's changes do not reach the index.
 */
#include "localcache/InstalledPetRuntimeIndex.hpp"

namespace plovtern {

namespace {
// The priority token that stands for "whatever sorts first".
constexpr const char* firstSortedActionPriorityToken = "first_sorted_available_action";
}  // namespace

std::optional<InstalledPetRuntimeAction> InstalledPetRuntimeIndex::firstOrderedAction() const {
    for (const auto& id : actionOrder) {
        if (auto found = actions.find(id); found != actions.end()) return found->second;
    }
    return std::nullopt;
}

std::optional<InstalledPetRuntimeAction> InstalledPetRuntimeIndex::initialAction(
    const DesktopPolicyProvider& policyProvider) const {
    for (const auto& candidate : policyProvider.policy.manifestCompatibility.installManifest.initialActionPriority) {
        if (candidate == firstSortedActionPriorityToken) {
            // With nothing to offer, the token gives way to the next candidate.
            if (auto first = firstOrderedAction()) return first;
            continue;
        }
        if (auto found = actions.find(candidate); found != actions.end()) return found->second;
    }
    // A priority list without a playable match still yields the first ordered action.
    return firstOrderedAction();
}

std::optional<InstalledPetRuntimeAction> InstalledPetRuntimeIndex::action(const std::string& actionId) const {
    if (auto found = actions.find(actionId); found != actions.end()) return found->second;
    return std::nullopt;
}

}  // namespace plovtern
