/*
 * Turns an install manifest and the version directories on disk into the index of playable
 * actions. The build makes two passes over the same ascending ids: first it loads actions that
 * play their own version, then it creates derived actions by copying a source already stored. The
 * passes cannot be swapped, since the second draws on the results of the first. The frame loader
 * can also be used alone: it parses one version's manifest and checks that its frame files exist,
 * and an exception from it ends the build.
 */
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"

#include "localcache/LocalJSONFileCache.hpp"
#include "platform/FileSystem.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;
using Kind = DesktopPetInstallManifestAction::AssetKind;

InstalledActionVersionFrames loadInstalledActionVersionFrames(const fs::path& versionDirectory,
                                                              const DesktopPolicyProvider& policyProvider) {
    const auto manifestURL =
        appendingPathComponent(versionDirectory, policyProvider.policy.cache.actionVersionManifestFileName);
    const auto json = LocalJSONFileCache::shared().readJSONObject(manifestURL);
    InstalledActionVersionFrames result{ActionVersionManifestPayload::fromJSON(json, policyProvider), {}};
    result.frameURLs.reserve(static_cast<std::size_t>(result.manifest.frameCount));
    // Frame numbers start at 1 while the vector starts at 0: for frameCount 3, framePath(1) to
    // framePath(3) fill frameURLs[0] to frameURLs[2].
    for (std::int64_t index = 1; index <= result.manifest.frameCount; ++index) {
        // Joined so that a name read from disk can never make the path absolute.
        auto frameURL = appendingPathComponent(versionDirectory, result.manifest.framePath(index));
        // The error_code overload returns false on a file system error instead of throwing, so a
        // frame that cannot be examined is also reported as missing.
        std::error_code error;
        if (!fs::exists(frameURL, error)) {
            throw DesktopBridgeFailure(
                "frame_asset_missing", "Action frame asset is missing",
                JSONValue(JSONValue::Object{{"frameIndex", JSONValue(static_cast<double>(index))}}));
        }
        result.frameURLs.push_back(std::move(frameURL));
    }
    return result;
}

InstalledPetRuntimeIndex InstalledPetRuntimeIndexBuilder::build(const std::string& petId,
                                                                const DesktopPetInstallManifest& manifest) const {
    const auto ids = manifest.sortedActionIds();
    std::map<std::string, InstalledPetRuntimeAction> stored;

    // Actions that play their own version, when that version is on disk.
    for (const auto& id : ids) {
        const auto entry = manifest.requiredActions.find(id);
        if (entry == manifest.requiredActions.end() || entry->second.assetKind != Kind::actionVersionZip) continue;
        std::optional<std::string> version;
        // The binding wins over the action's own actionVersionId: an action bound to v2 whose
        // record says v1 loads v2.
        if (auto bound = manifest.currentBindings.find(id); bound != manifest.currentBindings.end()) {
            version = bound->second;
        } else {
            version = entry->second.actionVersionId;
        }
        if (!version) continue;
        const auto directory = paths.versionDirectory(petId, id, *version);
        // A missing version is simply not playable yet; a file in its place fails in the loader.
        if (!existsAt(directory)) continue;
        auto frames = loadInstalledActionVersionFrames(directory, policyProvider);
        stored.emplace(id,
                       InstalledPetRuntimeAction{id, *version, std::nullopt, std::nullopt, std::nullopt,
                                                 std::move(frames.manifest), directory, std::move(frames.frameURLs)});
    }

    // Derived actions borrow their source's frames; ascending order lets a derived action feed a
    // later one. No disk access here.
    for (const auto& id : ids) {
        if (stored.contains(id)) continue;
        const auto entry = manifest.requiredActions.find(id);
        if (entry == manifest.requiredActions.end() || entry->second.assetKind != Kind::derivedTransform ||
            !entry->second.sourceActionId) {
            continue;
        }
        const auto& sourceId = *entry->second.sourceActionId;
        const auto source = stored.find(sourceId);
        // The source is neither installed nor derived earlier in this pass, so there are no frames
        // to borrow.
        if (source == stored.end()) continue;
        // The source's binding comes first, then sourceActionVersionId, then the version stored
        // for the source. For a bound source that plays its own version, the binding is what the
        // first pass loaded.
        std::string version = source->second.actionVersionId;
        if (auto bound = manifest.currentBindings.find(sourceId); bound != manifest.currentBindings.end()) {
            version = bound->second;
        } else if (entry->second.sourceActionVersionId) {
            version = *entry->second.sourceActionVersionId;
        }
        InstalledPetRuntimeAction derived{id,
                                          version,
                                          sourceId,
                                          version,
                                          entry->second.transform,
                                          source->second.manifest,
                                          source->second.actionVersionDirectory,
                                          source->second.frameURLs};
        stored.emplace(id, std::move(derived));
    }

    // After this move the loop has to ask index.actions, not stored. Walking ids gives actionOrder
    // its ascending order and drops ids with nothing playable.
    InstalledPetRuntimeIndex index{petId, std::move(stored), {}};
    for (const auto& id : ids) {
        if (index.actions.contains(id)) index.actionOrder.push_back(id);
    }
    return index;
}

}  // namespace plovtern
