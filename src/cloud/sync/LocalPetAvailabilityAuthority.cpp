/*
 * Yields a pet's availability snapshot from what the local caches hold, either by reading a
 * runtime index already stored or by building one from the install manifest. Both paths end in the
 * same snapshot type. Each turns an exception, or an index with an empty action order, into none,
 * so a caller never has to handle an error.
 */
#include "cloud/sync/LocalPetAvailabilityAuthority.hpp"

#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "localcache/LocalActionVersionCache.hpp"

namespace plovtern {

std::optional<LocalPetAvailabilitySnapshot> LocalPetAvailabilityAuthority::runtimePackageSnapshot(
    const std::string& petId) const noexcept {
    try {
        const InstalledPetRuntimePackageStore store{paths, [] { return std::chrono::system_clock::now(); },
                                                    jsonFileCache, policyProvider};
        auto index = store.readIndex(petId);
        // The index must name the pet it was read for, so an index of another pet is not passed
        // off as this one's.
        if (index.petId != petId || index.actionOrder.empty()) return std::nullopt;
        return LocalPetAvailabilitySnapshot{petId, std::move(index)};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<LocalPetAvailabilitySnapshot> LocalPetAvailabilityAuthority::preparedManifestSnapshot(
    const std::string& petId) const noexcept {
    try {
        const LocalActionVersionCache cache{paths, jsonFileCache, policyProvider};
        const auto manifest = DesktopPetInstallManifest::fromJSON(cache.readInstallManifest(petId), policyProvider);
        auto index = InstalledPetRuntimeIndexBuilder{paths, policyProvider}.build(petId, manifest);
        if (index.actionOrder.empty()) return std::nullopt;
        for (const auto& [actionId, action] : manifest.requiredActions) {
            // Only actions of this asset kind have to be in the built index. One of them missing
            // refuses the whole pet, while an action of another kind may be absent.
            if (action.assetKind != DesktopPetInstallManifestAction::AssetKind::actionVersionZip) continue;
            if (!index.actions.contains(actionId)) return std::nullopt;
        }
        return LocalPetAvailabilitySnapshot{petId, std::move(index)};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace plovtern
