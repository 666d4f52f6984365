/*
 * Builds a playable sequence from an install result: identifiers, render transform and loop type
 * are copied across, while the manifest and frame list come from reading the version folder under
 * the current policy. A failure while reading leaves through the exception, so no half-filled
 * sequence is returned.
 */
#include "animation/ActionFrameSequenceLoader.hpp"

#include <utility>

#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/LocalJSONFileCache.hpp"

namespace plovtern {

std::string standardizedDirectoryPath(const std::filesystem::path& directory) {
    // The size check spares the root: "/a/b/" ends as "/a/b", but "/" stays "/" instead of
    // becoming an empty path.
    auto path = LocalJSONFileCache::standardizedPath(directory);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

ActionFrameSequence ActionFrameSequenceLoader::load(const ActionVersionInstallResult& installResult) const {
    const auto& directory = installResult.actionVersionDirectory;
    // The install result's manifestURL is not trusted: the policy names the file.
    auto frames = loadInstalledActionVersionFrames(directory, policyProvider);

    return ActionFrameSequence{
        .actionId = installResult.actionId,
        .actionVersionId = installResult.actionVersionId,
        .sourceActionId = installResult.sourceActionId,
        .sourceActionVersionId = installResult.sourceActionVersionId,
        .renderTransform = installResult.renderTransform,
        .playbackLoopType = installResult.playbackLoopType,
        .manifest = std::move(frames.manifest),
        .actionVersionDirectory = directory,
        .actionVersionDirectoryPath = standardizedDirectoryPath(directory),
        .frameURLs = std::move(frames.frameURLs),
    };
}

}  // namespace plovtern
