/*
 * Turns an action id from a pet's install manifest into an installed action version: it picks a
 * version id, then hands it to the installer. The playable and initial lookups both go through
 * installAction, which passes derived-transform entries on to installDerivedAction. An empty
 * result means the manifest gave no action or version to install, and a failure in the installer
 * reaches the caller as an exception.
 */
#include "localcache/DesktopPetActionPlaybackResolver.hpp"

namespace plovtern {

using Kind = DesktopPetInstallManifestAction::AssetKind;

// Coroutine parameters are taken by value so they outlive every suspension.
async::Task<std::optional<ActionVersionInstallResult>> DesktopPetActionPlaybackResolver::installAction(
    std::string petId, DesktopPetInstallManifest manifest, std::string actionId) const {
    const auto entry = manifest.requiredActions.find(actionId);
    if (entry == manifest.requiredActions.end()) co_return std::nullopt;
    // Branches off before the binding lookup below, so a binding filed under the derived action's
    // own id has no effect; the source action's binding counts instead.
    if (entry->second.assetKind == Kind::derivedTransform) {
        co_return co_await installDerivedAction(petId, manifest, entry->second);
    }
    // The entry's version is the default and a current binding overrides it: with v1 in the entry
    // and v2 bound, v2 is installed.
    std::optional<std::string> version = entry->second.actionVersionId;
    if (auto bound = manifest.currentBindings.find(actionId); bound != manifest.currentBindings.end()) {
        version = bound->second;
    }
    if (!version) co_return std::nullopt;
    // The entry's own actionId: a file may file an entry under another key.
    co_return co_await installer->install(petId, entry->second.actionId, *version);
}

async::Task<std::optional<ActionVersionInstallResult>> DesktopPetActionPlaybackResolver::installPlayableAction(
    std::string petId, DesktopPetInstallManifest manifest, std::string preferredActionId,
    std::optional<std::string> fallbackActionId) const {
    // A failure here propagates: the fallback is for "no version", never for a failed install.
    auto preferred = co_await installAction(petId, manifest, preferredActionId);
    if (preferred || !fallbackActionId) co_return preferred;
    co_return co_await installAction(petId, manifest, *fallbackActionId);
}

async::Task<std::optional<ActionVersionInstallResult>> DesktopPetActionPlaybackResolver::installInitialAction(
    std::string petId, DesktopPetInstallManifest manifest) const {
    const auto initialId = manifest.initialActionId();
    if (!initialId) co_return std::nullopt;
    co_return co_await installAction(petId, manifest, *initialId);
}

async::Task<std::optional<ActionVersionInstallResult>> DesktopPetActionPlaybackResolver::installDerivedAction(
    std::string petId, DesktopPetInstallManifest manifest, DesktopPetInstallManifestAction action) const {
    if (!action.sourceActionId) co_return std::nullopt;
    const auto sourceId = *action.sourceActionId;
    // First match wins: the source's binding, then the version pinned in the derived entry, then
    // the source entry's own. Unbound, with v3 pinned and v5 in the source entry, v3 is installed.
    std::optional<std::string> version;
    if (auto bound = manifest.currentBindings.find(sourceId); bound != manifest.currentBindings.end()) {
        version = bound->second;
    } else if (action.sourceActionVersionId) {
        version = action.sourceActionVersionId;
    } else if (auto source = manifest.requiredActions.find(sourceId); source != manifest.requiredActions.end()) {
        version = source->second.actionVersionId;
    }
    if (!version) co_return std::nullopt;
    auto result = co_await installer->install(petId, sourceId, *version);
    // The install ran under the source's id, so the result is relabelled as the derived action;
    // both version fields carry the source's version.
    result.actionId = action.actionId;
    result.actionVersionId = *version;
    result.sourceActionId = sourceId;
    result.sourceActionVersionId = *version;
    result.renderTransform = action.transform;
    co_return result;
}

}  // namespace plovtern
