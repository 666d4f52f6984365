/*
 * Works out what a pet can play from local data, along two separate paths that start from the same
 * paths, file cache and policy provider. One reads the pet's runtime package; the other parses its
 * install manifest, builds an index from it and checks that index against the manifest's versions.
 * Both end in a snapshot of pet id, index and text token. Neither falls back to the other, so
 * choosing between them is left to the caller.
 */
#include "sync/LocalPetAvailabilityAuthority.hpp"

#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/UUID.hpp"

namespace plovtern {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += ",";
        text += item;
    }
    return text;
}

// Every directly installed action the manifest binds to a version must be in the index at that version; derived
// actions and unbound ones are not compared. At least one must match.
bool hasPreparedCurrentDirectActions(const InstalledPetRuntimeIndex& index, const DesktopPetInstallManifest& manifest) {
    // Counted so that a manifest with nothing to compare is refused instead of passing because no
    // mismatch was found.
    int matched = 0;
    for (const auto& id : manifest.sortedActionIds()) {
        const auto required = manifest.requiredActions.find(id);
        if (required == manifest.requiredActions.end()) continue;
        if (required->second.assetKind == DesktopPetInstallManifestAction::AssetKind::derivedTransform) continue;
        std::optional<std::string> expected = required->second.actionVersionId;
        // A current binding overrides the version in the action's own entry: with "v1" there and
        // "v2" bound, the index must hold "v2".
        if (auto bound = manifest.currentBindings.find(id); bound != manifest.currentBindings.end()) {
            expected = bound->second;
        }
        if (!expected) continue;
        const auto action = index.actions.find(id);
        if (action == index.actions.end() || action->second.actionVersionId != *expected) return false;
        ++matched;
    }
    return matched > 0;
}

}  // namespace

std::optional<LocalPetAvailabilitySnapshot> LocalPetAvailabilityAuthority::runtimePackageSnapshot(
    const std::string& petId) const noexcept {
    // The function is noexcept, so an exception leaving it would end the process; the catch-all
    // turns it into an empty result.
    try {
        const InstalledPetRuntimePackageStore store{paths, [] { return std::chrono::system_clock::now(); },
                                                    jsonFileCache, policyProvider};
        const auto package = store.readPayload(petId);
        if (package.petId != petId) return std::nullopt;
        auto index = package.runtimeIndex(paths.petDirectory(petId), *jsonFileCache, policyProvider);
        if (index.actionOrder.empty()) return std::nullopt;
        // With no initial action and the order idle, walk, the token ends in ":none:idle,walk";
        // reordering the actions changes it too.
        std::string token = "runtime-package:" + package.generatedAt + ":" + package.initialActionId.value_or("none") +
                            ":" + joined(package.actionOrder);
        return LocalPetAvailabilitySnapshot{petId, std::move(index), std::move(token)};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<LocalPetAvailabilitySnapshot> LocalPetAvailabilityAuthority::preparedManifestSnapshot(
    const std::string& petId) const noexcept {
    try {
        const LocalActionVersionCache cache{paths, jsonFileCache, policyProvider};
        const JSONValue manifestJSON = cache.readInstallManifest(petId);
        const auto manifest = DesktopPetInstallManifest::fromJSON(manifestJSON, policyProvider);
        auto index = InstalledPetRuntimeIndexBuilder{paths, policyProvider}.build(petId, manifest);
        if (!hasPreparedCurrentDirectActions(index, manifest)) return std::nullopt;

        std::string manifestText;
        try {
            manifestText = jsontext::text(manifestJSON);
        } catch (const JSONTextUnwritable&) {
            // Text that cannot be written as JSON: a token that never repeats.
            manifestText = UUID::random().uuidString();
        }
        // Must be built before the return below, which moves the index away.
        std::string token = "prepared-manifest:" + manifestText + ":" + joined(index.actionOrder);
        return LocalPetAvailabilitySnapshot{petId, std::move(index), std::move(token)};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace plovtern
