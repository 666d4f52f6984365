#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JSONValue.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// One action of a pet: played from its own action version, or derived from another action.
struct DesktopPetInstallManifestAction {
    enum class AssetKind { actionVersionZip, derivedTransform };

    std::string actionId;
    AssetKind assetKind = AssetKind::actionVersionZip;
    std::optional<std::string> actionVersionId;
    std::optional<std::string> sourceActionId;
    std::optional<std::string> sourceActionVersionId;
    std::optional<std::string> transform;

    // actionId is the member key; throws DesktopBridgeFailure "install_manifest_invalid".
    static DesktopPetInstallManifestAction fromJSON(const std::string& actionId, const JSONValue& json,
                                                    const DesktopPolicyProvider& policyProvider);

    bool operator==(const DesktopPetInstallManifestAction&) const = default;
};

std::string_view toString(DesktopPetInstallManifestAction::AssetKind kind);
std::optional<DesktopPetInstallManifestAction::AssetKind> assetKindFromString(std::string_view raw);

// A pet's "install-manifest.json", parsed: which version each action plays. Parsed afresh by
// every caller; never kept.
struct DesktopPetInstallManifest {
    std::map<std::string, std::string> currentBindings;
    std::map<std::string, DesktopPetInstallManifestAction> requiredActions;
    std::vector<std::string> initialActionPriority;
    std::optional<std::string> firstSortedAvailableActionPriority;

    // Throws DesktopBridgeFailure "install_manifest_invalid"; nothing partial is returned.
    static DesktopPetInstallManifest fromJSON(const JSONValue& json, const DesktopPolicyProvider& policyProvider);

    // Every id of requiredActions and currentBindings, once each, ascending.
    std::vector<std::string> sortedActionIds() const;
    // The action a freshly shown pet starts with; says nothing about whether it is installed.
    std::optional<std::string> initialActionId() const;

    bool operator==(const DesktopPetInstallManifest&) const = default;
};

}  // namespace plovtern
