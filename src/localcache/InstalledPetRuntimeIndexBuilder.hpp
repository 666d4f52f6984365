#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "localcache/ActionVersionCachePaths.hpp"
#include "localcache/ActionVersionManifestPayload.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// An installed version's parsed manifest and its frame files in play order.
struct InstalledActionVersionFrames {
    ActionVersionManifestPayload manifest;
    std::vector<std::filesystem::path> frameURLs;
};

// Reads versionDirectory's manifest through the shared JSON file cache and requires every frame
// file to exist. The runtime index and the frame sequence loader both build on it. Throws the cache's
// "cache_manifest_missing"/"cache_manifest_invalid", "cache_manifest_schema_invalid", or
// "frame_asset_missing" with details {"frameIndex": n} for the first missing frame.
InstalledActionVersionFrames loadInstalledActionVersionFrames(const std::filesystem::path& versionDirectory,
                                                              const DesktopPolicyProvider& policyProvider);

// Builds the index of what a pet can play from the versions already on disk. Downloads nothing.
struct InstalledPetRuntimeIndexBuilder {
    ActionVersionCachePaths paths;
    DesktopPolicyProvider policyProvider;

    // Throws the first failure (unsafe path component, unloadable present version); never
    // returns a partial index. Versions absent from disk are left out silently.
    InstalledPetRuntimeIndex build(const std::string& petId, const DesktopPetInstallManifest& manifest) const;
};

}  // namespace plovtern
