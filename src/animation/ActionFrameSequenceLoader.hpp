#pragma once

#include <filesystem>
#include <string>

#include "localcache/ActionFrameSequence.hpp"
#include "localcache/ActionVersionInstallResult.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// A version folder's identity as sequences carry it: the path of the standardised file URL, with no
// "." or ".." segments and no trailing separator.
std::string standardizedDirectoryPath(const std::filesystem::path& directory);

// Turns an installed action version folder into its frame sequence. Stateless: safe to call from
// any thread; the manifest parse is memoised by LocalJSONFileCache::shared().
struct ActionFrameSequenceLoader {
    DesktopPolicyProvider policyProvider;

    // Blocking file-system work. Throws DesktopBridgeFailure ("cache_manifest_missing",
    // "cache_manifest_invalid", "cache_manifest_schema_invalid", "frame_asset_missing"), or the
    // file-system and JSON parse errors unchanged. Never opens a frame file.
    ActionFrameSequence load(const ActionVersionInstallResult& installResult) const;
};

}  // namespace plovtern
