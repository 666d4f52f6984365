#include "animation/ActionFrameSequenceLoader.hpp"

#include <system_error>
#include <utility>

#include "localcache/ActionVersionCachePaths.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// The path of a standardised file URL: no "." or ".." segments and no trailing separator.
std::string standardizedDirectoryPath(const std::filesystem::path& directory) {
    auto path = LocalJSONFileCache::standardizedPath(directory);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool entryExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

ActionFrameSequence ActionFrameSequenceLoader::load(const ActionVersionInstallResult& installResult) const {
    const auto& directory = installResult.actionVersionDirectory;
    // The install result's manifestURL is not trusted: the policy names the file.
    const auto manifestURL =
        appendingPathComponent(directory, policyProvider.policy.cache.actionVersionManifestFileName);
    const auto json = LocalJSONFileCache::shared().readJSONObject(manifestURL);
    auto manifest = ActionVersionManifestPayload::fromJSON(json, policyProvider);

    std::vector<std::filesystem::path> frameURLs;
    frameURLs.reserve(static_cast<std::size_t>(manifest.frameCount));
    for (std::int64_t frameIndex = 1; frameIndex <= manifest.frameCount; ++frameIndex) {
        auto frameURL = appendingPathComponent(directory, manifest.framePath(frameIndex));
        if (!entryExists(frameURL)) {
            throw DesktopBridgeFailure("frame_asset_missing", "Action frame asset is missing",
                                       JSONValue(JSONValue::Object{{"frameIndex", JSONValue(frameIndex)}}));
        }
        frameURLs.push_back(std::move(frameURL));
    }

    return ActionFrameSequence{
        .actionId = installResult.actionId,
        .actionVersionId = installResult.actionVersionId,
        .sourceActionId = installResult.sourceActionId,
        .sourceActionVersionId = installResult.sourceActionVersionId,
        .renderTransform = installResult.renderTransform,
        .playbackLoopType = installResult.playbackLoopType,
        .manifest = std::move(manifest),
        .actionVersionDirectory = directory,
        .actionVersionDirectoryPath = standardizedDirectoryPath(directory),
        .frameURLs = std::move(frameURLs),
    };
}

}  // namespace plovtern
