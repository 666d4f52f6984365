#pragma once

#include <filesystem>
#include <vector>

#include "localcache/ActionVersionManifestPayload.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "platform/JSONValue.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// Brings an extracted action archive into the layout its descriptor promises: the archive's own
// manifest (source) may name its frames differently from the descriptor's (expected). Works only
// inside the extracted directory; keeps no state; blocks on the calling thread.
struct ActionVersionArtifactLayoutNormalizer {
    // Where frame i lies now and where it must lie; both inside the extracted directory.
    struct FrameMapping {
        std::filesystem::path sourceURL;
        std::filesystem::path targetURL;

        bool operator==(const FrameMapping&) const = default;
    };

    DesktopPolicyProvider policyProvider;
    LocalJSONFileCache* jsonFileCache = &LocalJSONFileCache::shared();  // told about the rewritten manifest

    // Checks that both manifests describe the same animation, renames every frame to the expected
    // name (no frame lost to a name clash, however names chain or swap), writes expectedManifestJSON
    // over the manifest file and removes a frame geometry file that no longer fits.
    //
    // Throws DesktopBridgeFailure "artifact_manifest_mismatch" ("Action manifest does not match
    // descriptor"); "cache_manifest_schema_invalid" ("Frame index is outside manifest range", or
    // "Frame path pattern is invalid" for a frame path that would leave the directory);
    // "frame_asset_missing" ("Action frame asset is missing"), all before any file is touched. File
    // operations throw std::filesystem::filesystem_error, possibly after some frames were moved.
    void normalize(const std::filesystem::path& extractedDirectory, const ActionVersionManifestPayload& sourceManifest,
                   const ActionVersionManifestPayload& expectedManifest, const JSONValue& expectedManifestJSON) const;

private:
    static void validateCompatibility(const ActionVersionManifestPayload& sourceManifest,
                                      const ActionVersionManifestPayload& expectedManifest);
    static std::vector<FrameMapping> frameMappings(const std::filesystem::path& extractedDirectory,
                                                   const ActionVersionManifestPayload& sourceManifest,
                                                   const ActionVersionManifestPayload& expectedManifest);
    static void normalizeFrames(const std::vector<FrameMapping>& mappings,
                                const std::filesystem::path& extractedDirectory);
};

}  // namespace plovtern
