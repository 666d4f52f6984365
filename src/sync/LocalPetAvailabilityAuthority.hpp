#pragma once

// Whether a pet's files are present and playable on this machine, read afresh on every call.

#include <optional>
#include <string>

#include "localcache/ActionVersionCachePaths.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// What a pet can play, as one of the authority's reads found it.
struct LocalPetAvailabilitySnapshot {
    std::string petId;
    InstalledPetRuntimeIndex runtimeIndex;
    // Changes whenever what the snapshot was read from changes: "runtime-package:<generatedAt>:<initial action or
    // none>:<action order>" or "prepared-manifest:<install manifest as compact JSON>:<action order>".
    std::string token;

    bool operator==(const LocalPetAvailabilitySnapshot&) const = default;

    std::optional<InstalledPetRuntimeAction> action(const std::string& actionId) const {
        return runtimeIndex.action(actionId);
    }
};

// A value: holds the cache's paths and the shared JSON file cache (never owned). Any failure reads as nothing.
struct LocalPetAvailabilityAuthority {
    ActionVersionCachePaths paths;
    LocalJSONFileCache* jsonFileCache = &LocalJSONFileCache::shared();
    DesktopPolicyProvider policyProvider;

    // From the pet's runtime package, when it reads whole, names this pet and lists at least one action.
    std::optional<LocalPetAvailabilitySnapshot> runtimePackageSnapshot(const std::string& petId) const noexcept;
    // From the pet's install manifest, when at least one action installed from an archive is bound and every
    // such bound action is in the cache at exactly its bound version.
    std::optional<LocalPetAvailabilitySnapshot> preparedManifestSnapshot(const std::string& petId) const noexcept;
};

}  // namespace plovtern
