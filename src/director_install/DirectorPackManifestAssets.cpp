// The objects a pack manifest names, fetched into the shared object store and linked into the staging pack,
// and the pack's actions, extracted once per archive digest and placed into the staging pack.

#include <map>

#include "director_install/DirectorPackExecutablePayloadPolicy.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

// Removes the paths it names when it goes out of scope, on every exit.
struct RemoveOnExit {
    // Entries may name a path that was never created or has already been moved away, since removal
    // ignores errors. That also matters because a destructor must not throw while another
    // exception is unwinding.
    std::vector<fs::path> paths;
    ~RemoveOnExit() {
        for (const auto& path : paths) DirectorPackInstaller::removeIgnoringErrors(path);
    }
};

DirectorPackAssetDownloadURLResultPayload readAssetReply(const JSONValue& json) {
    return DirectorPackAssetDownloadURLResultPayload::read(json);
}

// Reduces each group to the object id and digest the server is asked about. The pointers must be
// non-null and outlive the call; the result holds copies, in the order of the input.
std::vector<DirectorPackAssetReference> assetReferences(
    const std::vector<const DirectorPackInstaller::ManifestAssetReferenceGroup*>& groups) {
    std::vector<DirectorPackAssetReference> references;
    references.reserve(groups.size());
    for (const auto* group : groups) references.push_back({group->descriptor.objectId, group->descriptor.sha256});
    return references;
}

void placeAtEveryPath(const fs::path& object, const DirectorPackInstaller::ManifestAssetReferenceGroup& group,
                      const fs::path& extractedDirectory) {
    for (const auto& path : group.paths) DirectorPackInstaller::materializeFile(object, extractedDirectory / path);
}

}  // namespace

// Turns the manifest's path list into one group per object id, so an object used at several paths
// is downloaded and checked once. For example, object "a" at "x.png" and "y.png" gives one group
// with two paths. The map also sorts the groups by object id, whatever order the manifest uses.
std::vector<DirectorPackInstaller::ManifestAssetReferenceGroup> DirectorPackInstaller::groupedManifestAssetReferences(
    const DirectorPackManifestPayload& manifest) {
    std::map<std::string, ManifestAssetReferenceGroup> groups;
    for (const auto& reference : manifestAssetReferences(manifest)) {
        // Checked before any group is returned, so a manifest with one forbidden path fails before
        // downloadManifestAssets fetches or places anything.
        if (DirectorPackExecutablePayloadPolicy::containsForbiddenExecutableComponent(reference.path)) {
            throw DesktopBridgeFailure("archive_entry_path_invalid",
                                       "Director pack path cannot point to executable payload types",
                                       JSONValue(JSONValue::Object{{"path", JSONValue(reference.path)}}));
        }
        const auto& objectId = reference.descriptor.objectId;
        auto found = groups.find(objectId);
        if (found == groups.end()) {
            // A new group starts without paths; the push after this chain adds the first one just
            // as it adds later ones.
            found = groups.emplace(objectId, ManifestAssetReferenceGroup{reference.descriptor, {}}).first;
        } else if (found->second.descriptor.sha256 != reference.descriptor.sha256 ||
                   found->second.descriptor.sizeBytes != reference.descriptor.sizeBytes) {
            // Only the first descriptor is kept for the group, so a later reference with another
            // digest or size would silently receive the wrong content if it were not refused here.
            throw DesktopBridgeFailure("cache_manifest_schema_invalid",
                                       "Director pack asset object id is reused with different content");
        }
        found->second.paths.push_back(reference.path);
    }
    std::vector<ManifestAssetReferenceGroup> ordered;
    ordered.reserve(groups.size());
    for (auto& [objectId, group] : groups) ordered.push_back(std::move(group));
    return ordered;
}

// The parameters are taken by value because this is a coroutine: they live in its frame and stay
// valid across each co_await, where references to a caller's temporaries might not. Missing
// objects are asked for in one request, then each group is linked from the store or downloaded,
// verified, stored and linked.
async::Task<void> DirectorPackInstaller::downloadManifestAssets(DesktopDirectorPackBindingPayload binding,
                                                                DirectorPackManifestPayload packManifest,
                                                                fs::path extractedDirectory) const {
    const auto groups = groupedManifestAssetReferences(packManifest);
    std::map<std::string, DirectorPackAssetDownloadURLPayload> addresses;

    // These pointers refer to elements of groups, which is const and therefore never reallocates
    // under them.
    std::vector<const ManifestAssetReferenceGroup*> missing;
    for (const auto& group : groups) {
        if (!validCachedObjectURL(group.descriptor)) missing.push_back(&group);
    }
    // With everything in the store no request is made at all, so a fully cached pack needs no
    // network for its assets.
    if (!missing.empty()) {
        auto request = api_->createDirectorPackAssetDownloadUrls(binding.versionId, assetReferences(missing));
        const JSONValue json = co_await std::move(request);
        const auto reply = readAssetReply(json);
        // Addresses issued for another pack version must not be mixed into this install, so the
        // whole reply is refused.
        if (reply.versionId != binding.versionId) {
            throw DesktopBridgeFailure("artifact_descriptor_mismatch",
                                       "Director pack asset download version does not match binding");
        }
        for (const auto& asset : reply.assets) addresses.emplace(asset.objectId, asset);
    }

    // The store is asked again for every group, because its contents may have changed while the
    // request above was pending.
    for (const auto& group : groups) {
        const auto& descriptor = group.descriptor;
        {
            // Held while linking, so no cleanup removes the object between its check and the links.
            const DirectorPackDigestLock lock(descriptor.sha256);
            if (const auto stored = validCachedObjectURL(descriptor)) {
                placeAtEveryPath(*stored, group, extractedDirectory);
                // Leaving the block releases the digest lock, so the lock is not held across the
                // co_await calls further down.
                continue;
            }
        }

        auto address = addresses.find(descriptor.objectId);
        // Reached when the batch reply left this object out, or when the object was valid in the
        // first pass and has since gone or been damaged, so no address was requested for it. One
        // more request for this object alone covers both cases.
        if (address == addresses.end()) {
            const std::vector<const ManifestAssetReferenceGroup*> single{&group};
            auto request = api_->createDirectorPackAssetDownloadUrls(binding.versionId, assetReferences(single));
            const JSONValue json = co_await std::move(request);
            const auto reply = readAssetReply(json);
            const DirectorPackAssetDownloadURLPayload* entry = nullptr;
            if (reply.versionId == binding.versionId) {
                for (const auto& asset : reply.assets) {
                    if (asset.objectId == descriptor.objectId) {
                        entry = &asset;
                        break;
                    }
                }
            }
            // A reply for another version and a reply without this object both end here, since the
            // search above runs only when the version matches.
            if (!entry) {
                throw DesktopBridgeFailure("artifact_descriptor_mismatch",
                                           "Director pack asset download descriptor is missing");
            }
            // The entry points into the reply, which ends with this block, so the map has to take
            // its own copy.
            address = addresses.insert_or_assign(descriptor.objectId, *entry).first;
        }
        const auto& asset = address->second;
        // The server's description must agree with the manifest before any bytes are fetched. The
        // manifest stays the authority: the checks after the download use its size and digest.
        if (asset.objectId != descriptor.objectId || asset.sizeBytes != descriptor.sizeBytes ||
            asset.sha256 != descriptor.sha256) {
            throw DesktopBridgeFailure("artifact_descriptor_mismatch",
                                       "Director pack asset download descriptor does not match manifest");
        }

        // The download file never outlives this object: a bad one must not be found again, and a good one
        // has been stored by the time it goes.
        RemoveOnExit downloads;
        const auto temporary = makeTemporarySharedCacheFileURL(descriptor);
        // Registered before the download starts, so a partial file is also removed when the
        // download throws.
        downloads.paths.push_back(temporary);
        auto download = api_->downloadFile(asset.downloadUrl, temporary, asset.sizeBytes, "artifact_download_failed",
                                           "Director pack", true, 0);
        const fs::path downloaded = co_await std::move(download);
        // The downloader reports where the file ended up; if that is another place, both paths
        // need cleaning up.
        if (downloaded != temporary) downloads.paths.push_back(downloaded);

        // The size comparison is cheap and comes before the digest, which has to read the whole
        // file.
        if (fileSize(downloaded) != descriptor.sizeBytes) {
            log("Plovtern Director install discarded a download of the wrong size for object " + descriptor.objectId);
            throw DesktopBridgeFailure("artifact_size_mismatch", "Director pack asset size does not match manifest");
        }
        if (!verifySHA256(downloaded, descriptor.sha256)) {
            log("Plovtern Director install discarded a download with the wrong checksum for object " +
                descriptor.objectId);
            throw DesktopBridgeFailure("artifact_checksum_mismatch",
                                       "Director pack asset checksum does not match manifest");
        }
        {
            // storeCachedObject takes the same digest lock itself, but this outer one lasts until
            // every link is made. Without it the object could be cleaned up between storing and
            // placing. The nesting relies on the lock being re-entrant.
            const DirectorPackDigestLock lock(descriptor.sha256);
            const auto object = storeCachedObject(downloaded, descriptor);
            removeIgnoringErrors(downloaded);
            placeAtEveryPath(object, group, extractedDirectory);
        }
    }
}

// Expects the manifest's assets to be in the pack directory already, because each action artifact
// is read from there. Each artifact is verified, expanded through the shared store and copied into
// the pack; any failure throws and leaves no partial list. No actions gives an empty result.
std::vector<DirectorPackInstaller::StagingActionInstall> DirectorPackInstaller::installActions(
    const std::string& petId, const DesktopDirectorPackBindingPayload& binding, const fs::path& packExtractedDirectory,
    const DirectorPackManifestPayload& packManifest) const {
    std::vector<StagingActionInstall> installs;
    installs.reserve(packManifest.actions.size());
    for (const auto& action : packManifest.actions) {
        const auto artifact = packExtractedDirectory / action.artifact;
        if (!existsAt(artifact)) {
            throw DesktopBridgeFailure("frame_asset_missing", "Director action artifact is missing");
        }
        // The manifest may omit the size, in which case this check is skipped and the digest alone
        // decides.
        if (action.sizeBytes && fileSize(artifact) != *action.sizeBytes) {
            throw DesktopBridgeFailure("artifact_size_mismatch", "Director action artifact size does not match manifest");
        }
        if (!verifySHA256(artifact, action.sha256)) {
            throw DesktopBridgeFailure("artifact_checksum_mismatch",
                                       "Director action artifact checksum does not match manifest");
        }
        const auto staged = packExtractedDirectory / DirectorPackCachePaths::installedActionsDirectoryName /
                            DirectorPackCachePaths::localActionComponent(action.actionId);
        {
            // Held while copying the shared tree out, so no cleanup clears it half way.
            const DirectorPackDigestLock lock(action.sha256);
            const auto shared = cachedOrExtractedActionDirectory(petId, binding, action, artifact);
            materializeDirectory(shared, staged);
        }
        // The staged copy is read back rather than the shared tree, so the recorded version id
        // comes from the files this pack will actually use.
        const auto entry = readActionVersionDirectory(petId, binding, action, staged);
        installs.push_back({action, entry.actionVersionId});
    }
    return installs;
}

fs::path DirectorPackInstaller::cachedOrExtractedActionDirectory(const std::string& petId,
                                                                 const DesktopDirectorPackBindingPayload& binding,
                                                                 const DirectorPackManifestActionPayload& action,
                                                                 const fs::path& artifactURL) const {
    // One extraction per digest at a time; the others wait and then reuse it.
    const DirectorPackDigestLock lock(action.sha256);
    if (auto cached = validCachedActionDirectory(petId, binding, action)) return *cached;

    const auto shared = paths_.extractedActionDirectory(action.sha256);
    // The lookup found nothing usable, yet its own removal may have failed; this second attempt
    // clears such remains before the slow extraction.
    removeIgnoringErrors(shared);

    const auto temporary = makeTemporaryExtractedActionDirectory(action);
    // Set up before the directory exists, so a failure in extraction or validation leaves nothing
    // behind. After a successful promotion the tree has moved and there is nothing left to remove.
    const RemoveOnExit removeTemporary{{temporary}};
    fs::create_directory(temporary);
    actionExtractor_->extractArchive(artifactURL, temporary);
    DirectorPackExecutablePayloadPolicy::validateExtractedDirectory(temporary);
    // The returned entry is not needed here; the call is made because it throws on a tree that
    // does not fit the action. Both checks run before promotion, so an invalid tree is never put
    // in the shared place.
    readActionVersionDirectory(petId, binding, action, temporary);

    fs::create_directories(shared.parent_path());
    // A tree may have appeared during extraction. A valid one is reused and the new one dropped;
    // an invalid one is removed by the lookup, and the remove_all below covers a removal that
    // failed, this time reporting the error.
    if (existsAt(shared)) {
        if (auto cached = validCachedActionDirectory(petId, binding, action)) return *cached;
        if (existsAt(shared)) fs::remove_all(shared);
    }
    promoteInstalledDirectory(temporary, shared);
    return shared;
}

std::optional<fs::path> DirectorPackInstaller::validCachedActionDirectory(
    const std::string& petId, const DesktopDirectorPackBindingPayload& binding,
    const DirectorPackManifestActionPayload& action) const {
    const DirectorPackDigestLock lock(action.sha256);
    const auto shared = paths_.extractedActionDirectory(action.sha256);
    if (!existsAt(shared)) return std::nullopt;
    // Any exception from the two checks counts as a cache miss, not as a failed install: the tree
    // is removed and the caller extracts the archive again.
    try {
        DirectorPackExecutablePayloadPolicy::validateExtractedDirectory(shared);
        readActionVersionDirectory(petId, binding, action, shared);
        return shared;
    } catch (...) {
        log("Plovtern Director shared cache removed an extracted action that no longer validates: " +
            shared.filename().string());
        removeIgnoringErrors(shared);
        return std::nullopt;
    }
}

}  // namespace plovtern
