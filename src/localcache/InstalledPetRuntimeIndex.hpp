#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "localcache/ActionVersionManifestPayload.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// One action a pet can play from disk. A derived action shares manifest, directory and frames
// with its source; only the identity fields and renderTransform differ.
struct InstalledPetRuntimeAction {
    std::string actionId;
    std::string actionVersionId;
    std::optional<std::string> sourceActionId;
    std::optional<std::string> sourceActionVersionId;
    std::optional<std::string> renderTransform;
    ActionVersionManifestPayload manifest;
    std::filesystem::path actionVersionDirectory;
    std::vector<std::filesystem::path> frameURLs;

    bool operator==(const InstalledPetRuntimeAction&) const = default;
};

// What a pet can play right now from disk, as of its build; never updated afterwards.
struct InstalledPetRuntimeIndex {
    std::string petId;  // as given to the builder, unsanitised
    std::map<std::string, InstalledPetRuntimeAction> actions;
    std::vector<std::string> actionOrder;  // keys of actions, ascending

    // The action to show first under the provider's initial action priority; nullopt when empty.
    std::optional<InstalledPetRuntimeAction> initialAction(const DesktopPolicyProvider& policyProvider) const;
    // actions[actionId], or nullopt.
    std::optional<InstalledPetRuntimeAction> action(const std::string& actionId) const;

    bool operator==(const InstalledPetRuntimeIndex&) const = default;

private:
    std::optional<InstalledPetRuntimeAction> firstOrderedAction() const;
};

}  // namespace plovtern
