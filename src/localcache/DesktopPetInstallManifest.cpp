/*
 * Parses a pet's install manifest into bindings from action id to version and a table of actions,
 * then answers which ids exist and which one starts. The policy provider supplies the member names
 * to look for, the accepted kinds and transforms, and the starting order. Parsing goes from the
 * bindings to the listed actions to actions made up from bindings, and that order matters because
 * the last step only fills gaps. The starting order is copied into the result, so initialActionId
 * needs no provider later.
 */
#include "localcache/DesktopPetInstallManifest.hpp"

#include <algorithm>
#include <set>

#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

constexpr std::string_view firstSortedAvailableActionToken = "first_sorted_available_action";

// Being noreturn, it lets the parsers dereference a pointer or optional straight after the check
// that calls it.
[[noreturn]] void failInstallManifest(const char* message) {
    throw DesktopBridgeFailure("install_manifest_invalid", message);
}

bool listContains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Only a non-empty string counts; any other value is absent.
std::optional<std::string> optionalNonEmptyString(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    const auto* text = found->second.string();
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

}  // namespace

std::string_view toString(DesktopPetInstallManifestAction::AssetKind kind) {
    switch (kind) {
        case DesktopPetInstallManifestAction::AssetKind::actionVersionZip:
            return "action_version_zip";
        case DesktopPetInstallManifestAction::AssetKind::derivedTransform:
            return "derived_transform";
    }
    // Reached only by a value outside the enumerators, since the switch returns for both of them.
    return "action_version_zip";
}

// Exact, case-sensitive inverse of toString. Unknown text gives nullopt, which fromJSON turns into
// a failure.
std::optional<DesktopPetInstallManifestAction::AssetKind> assetKindFromString(std::string_view raw) {
    if (raw == "action_version_zip") return DesktopPetInstallManifestAction::AssetKind::actionVersionZip;
    if (raw == "derived_transform") return DesktopPetInstallManifestAction::AssetKind::derivedTransform;
    return std::nullopt;
}

DesktopPetInstallManifestAction DesktopPetInstallManifestAction::fromJSON(const std::string& actionId,
                                                                          const JSONValue& json,
                                                                          const DesktopPolicyProvider& policyProvider) {
    const auto& compatibility = policyProvider.policy.manifestCompatibility.installManifest;
    const auto* object = json.object();
    if (!object) failInstallManifest("Install manifest action is invalid");

    DesktopPetInstallManifestAction action;
    action.actionId = actionId;
    // A string actionId inside the record replaces the member key; a value of another type is
    // ignored and the key stays.
    if (const auto found = object->find("actionId"); found != object->end()) {
        if (const auto* text = found->second.string()) action.actionId = *text;
    }
    if (action.actionId.empty()) failInstallManifest("Install manifest action id is invalid");

    // The emptiness test keeps front() from being called on an empty list, which is undefined.
    // With an empty list the membership check below still rejects the literal.
    std::string kindText = compatibility.assetKinds.empty() ? "action_version_zip" : compatibility.assetKinds.front();
    if (const auto found = object->find("assetKind"); found != object->end()) {
        if (const auto* text = found->second.string()) kindText = *text;
    }
    const auto kind = assetKindFromString(kindText);
    // The kind must be known to this code and also listed by the policy, so a policy without
    // derived_transform refuses such actions.
    if (!kind || !listContains(compatibility.assetKinds, kindText))
        failInstallManifest("Install manifest action kind is invalid");
    action.assetKind = *kind;

    action.actionVersionId = optionalNonEmptyString(*object, "actionVersionId");
    action.sourceActionId = optionalNonEmptyString(*object, "sourceActionId");
    action.sourceActionVersionId = optionalNonEmptyString(*object, "sourceActionVersionId");
    action.transform = optionalNonEmptyString(*object, "transform");

    // A derived action needs its source and a transform the policy lists; sourceActionVersionId
    // may stay absent. A zip action without actionVersionId passes too, and the index builder
    // skips it if no binding names a version.
    if (action.assetKind == AssetKind::derivedTransform) {
        if (!action.transform || !action.sourceActionId ||
            !listContains(compatibility.derivedTransforms, *action.transform)) {
            failInstallManifest("Derived action is invalid");
        }
    }
    return action;
}

DesktopPetInstallManifest DesktopPetInstallManifest::fromJSON(const JSONValue& json,
                                                              const DesktopPolicyProvider& policyProvider) {
    const auto& compatibility = policyProvider.policy.manifestCompatibility.installManifest;
    const auto* object = json.object();
    if (!object) failInstallManifest("Install manifest is invalid");

    const auto bindingsValue = object->find(compatibility.currentBindingsFieldName);
    if (object->empty() || bindingsValue == object->end() || !bindingsValue->second.object()) {
        failInstallManifest("Install manifest bindings are invalid");
    }

    DesktopPetInstallManifest manifest;
    // One empty or non-string version rejects the whole manifest.
    for (const auto& [actionId, versionValue] : *bindingsValue->second.object()) {
        const auto* versionId = versionValue.string();
        if (!versionId || versionId->empty()) failInstallManifest("Install manifest binding is invalid");
        manifest.currentBindings.emplace(actionId, *versionId);
    }

    // A missing or non-object member is tolerated, while a malformed action inside it throws.
    if (const auto required = object->find(compatibility.requiredActionsFieldName); required != object->end()) {
        if (const auto* actions = required->second.object()) {
            for (const auto& [key, value] : *actions) {
                manifest.requiredActions.emplace(key,
                                                 DesktopPetInstallManifestAction::fromJSON(key, value, policyProvider));
            }
        }
    }

    // With bindings {"idle": "v1"} and no listed actions, this adds a zip action idle playing v1.
    // Without the policy's permission idle stays in currentBindings alone, and the index builder
    // passes over it because it looks in requiredActions.
    if (compatibility.allowCurrentBindingsOnly) {
        for (const auto& [actionId, versionId] : manifest.currentBindings) {
            // emplace never replaces an action read from the file.
            manifest.requiredActions.emplace(
                actionId,
                DesktopPetInstallManifestAction{actionId, DesktopPetInstallManifestAction::AssetKind::actionVersionZip,
                                                versionId, std::nullopt, std::nullopt, std::nullopt});
        }
    }

    manifest.initialActionPriority = compatibility.initialActionPriority;
    // initialActionId treats an entry as the token only while this field is set and equal to it.
    if (listContains(manifest.initialActionPriority, firstSortedAvailableActionToken)) {
        manifest.firstSortedAvailableActionPriority = std::string(firstSortedAvailableActionToken);
    }
    return manifest;
}

// The set both sorts and merges, as an id may stand in either map or in both.
std::vector<std::string> DesktopPetInstallManifest::sortedActionIds() const {
    std::set<std::string> ids;
    for (const auto& entry : requiredActions) ids.insert(entry.first);
    for (const auto& entry : currentBindings) ids.insert(entry.first);
    return {ids.begin(), ids.end()};
}

std::optional<std::string> DesktopPetInstallManifest::initialActionId() const {
    for (const auto& candidate : initialActionPriority) {
        // With priority wave, token, idle and the ids blink and idle, wave is unknown and the
        // token gives blink, so idle is not tried. A token met with no ids ends the search, as a
        // later name could not match either.
        if (firstSortedAvailableActionPriority && *firstSortedAvailableActionPriority == candidate) {
            const auto ids = sortedActionIds();
            if (ids.empty()) return std::nullopt;
            return ids.front();
        }
        if (requiredActions.contains(candidate) || currentBindings.contains(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace plovtern
