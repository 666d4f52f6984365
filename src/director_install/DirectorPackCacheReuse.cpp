/*
 * Decides whether a pack version on disk can be used as it stands, by testing its files again on
 * each call. One overload starts from a binding; the other rebuilds a binding from install state
 * and hands it to the first, so both end in the same checks. These go from the kept archive to the
 * manifest, then signature and policies, then each action folder. An action folder that is gone
 * may be restored from the shared copy, so a lookup can write to disk. Failed checks give an empty
 * result, while cancellation is thrown on.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "director_install/DirectorPackExecutablePayloadPolicy.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/Text.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

// A path that cannot be examined counts as absent instead of throwing. Folders count as existing
// too, which the test of the shared action copy relies on.
bool fileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error) && !error;
}

}  // namespace

std::optional<DirectorPackInstallResult> DirectorPackInstaller::cachedInstallResult(
    const std::string& petId, const DesktopDirectorPackBindingPayload& binding) const {
    // A refused id is the caller's error, not a miss.
    const auto packDirectory = paths_.packDirectory(petId, binding.versionId);
    const auto extractedDirectory = packDirectory / DirectorPackCachePaths::extractedDirectoryName;
    const auto manifestFile = extractedDirectory / DirectorPackCachePaths::manifestFileName;
    if (!fileExists(manifestFile)) return std::nullopt;

    // From here on, a failure other than cancellation turns into a miss, so the install run goes
    // on to fetch the pack instead of failing on a damaged local copy.
    try {
        // The pack object copy kept beside the extracted files must still be the one the binding names.
        const auto archive = paths_.packDirectory(petId, binding.versionId) / DirectorPackCachePaths::packArchiveFileName;
        if (!fileExists(archive)) return std::nullopt;
        // The size is compared first because it spares hashing a file that cannot match: 900 bytes
        // on disk against 1000 in the binding is a miss at once.
        if (fileSize(archive) != binding.packObject.sizeBytes) return std::nullopt;
        if (!verifySHA256(archive, binding.packObject.sha256)) return std::nullopt;

        const auto manifestJSON = readPackManifestJSON(manifestFile);
        const auto manifest = DirectorPackManifestPayload::read(manifestJSON);

        (void)paths_.packDirectory(petId, binding.versionId);
        if (manifest.runtimeMode != binding.runtimeMode ||
            directorStableJSONString(manifestJSON) != directorStableJSONString(binding.manifestJSON)) {
            // This failure and the scope failure below do not reach the caller: the catch at the
            // end turns both into a miss.
            throw DesktopBridgeFailure("artifact_manifest_mismatch",
                                       "Director pack manifest does not match binding projection");
        }
        if (manifest.scope.projectId != binding.projectId || manifest.scope.targetPetId != petId) {
            throw DesktopBridgeFailure("director_pack_scope_mismatch",
                                       "Director pack scope does not match binding projection",
                                       JSONValue(JSONValue::Object{{"projectId", manifest.scope.projectId},
                                                                   {"targetPetId", manifest.scope.targetPetId},
                                                                   {"bindingProjectId", binding.projectId},
                                                                   {"petId", petId}}));
        }
        // The same three checks in the same order as a fresh install, so a pack that today's
        // signature or capability rules refuse is not reused just because it was installed
        // earlier.
        signatureVerifier().verify(manifest, manifestJSON, extractedDirectory);
        DirectorPackExecutablePayloadPolicy::validateManifest(manifest);
        capabilityPolicy_.validate(manifest);

        const auto& manifestName = policyProvider_.policy.cache.actionVersionManifestFileName;
        std::vector<ActionVersionInstallResult> installedActions;
        for (const auto& action : manifest.actions) {
            const auto actionDirectory = paths_.packDirectory(petId, binding.versionId) /
                                         DirectorPackCachePaths::extractedDirectoryName /
                                         DirectorPackCachePaths::installedActionsDirectoryName /
                                         DirectorPackCachePaths::localActionComponent(action.actionId);
            // The action version's manifest file stands for the whole folder here; a folder
            // without it is treated as deleted.
            if (!fileExists(actionDirectory / manifestName)) {
                // A deleted action version comes back from the shared extracted copy when that copy still
                // passes every check; a damaged copy is dropped so the next install extracts it afresh.
                const auto shared = paths_.extractedActionDirectory(lowercased(action.sha256));
                // Held from the existence test through the copy or removal, so other holders of
                // this digest's lock cannot change the shared copy between the check and its use.
                const DirectorPackDigestLock digestLock(action.sha256);
                if (fileExists(shared)) {
                    bool valid = true;
                    try {
                        DirectorPackExecutablePayloadPolicy::validateExtractedDirectory(shared);
                        (void)readActionVersionDirectory(petId, binding, action, shared);
                    } catch (const async::TaskCancelled&) {
                        // Cancellation says nothing about the copy, so it must not reach the
                        // handler below, which would get the shared folder deleted.
                        throw;
                    } catch (...) {
                        valid = false;
                    }
                    if (valid) {
                        materializeDirectory(shared, actionDirectory);
                    } else {
                        removeIgnoringErrors(shared);
                    }
                }
            }
            // Runs for restored and untouched folders alike, in manifest order. When nothing could
            // be restored, it reads the folder as it stands, and one action that fails makes the
            // whole pack a miss.
            installedActions.push_back(readActionVersionDirectory(petId, binding, action, actionDirectory));
        }

        DirectorPackInstallResult result;
        result.petId = petId;
        result.binding = binding;
        result.packDirectory = paths_.packDirectory(petId, binding.versionId);
        result.manifestURL = manifestFile;
        result.installedActions = std::move(installedActions);
        return result;
    } catch (const async::TaskCancelled&) {
        throw async::TaskCancelled{};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<DirectorPackInstallResult> DirectorPackInstaller::cachedInstallResult(
    const std::string& petId, const DirectorPackInstallStateRecord& record,
    const DirectorPackInstalledVersionRecord& version) const {
    // The path lookup sits inside the try here, so a refused id is a miss in this overload,
    // whereas the other one lets it through to the caller.
    try {
        const auto packDirectory = paths_.packDirectory(petId, version.versionId);
        const auto manifestFile =
            packDirectory / DirectorPackCachePaths::extractedDirectoryName / DirectorPackCachePaths::manifestFileName;
        if (!fileExists(manifestFile)) return std::nullopt;
        const auto manifestJSON = readPackManifestJSON(manifestFile);
        const auto manifest = DirectorPackManifestPayload::read(manifestJSON);
        if (manifest.scope.targetPetId != petId) return std::nullopt;
        if (manifest.scope.projectId != version.projectId) return std::nullopt;
        // Only the active version qualifies: with v2 active, a record for v1 is a miss even if its
        // files are intact.
        if (!record.activeVersionId || *record.activeVersionId != version.versionId) return std::nullopt;
        // A recorded manifest hash requires a signature that names the same hash; a record without
        // one skips this comparison.
        if (version.manifestSha256) {
            if (!manifest.signature || manifest.signature->manifestSha256 != *version.manifestSha256) {
                return std::nullopt;
            }
        }
        const auto archive = packDirectory / DirectorPackCachePaths::packArchiveFileName;
        if (!fileExists(archive)) return std::nullopt;
        const auto size = fileSize(archive);
        if (version.packSizeBytes && *version.packSizeBytes != size) return std::nullopt;

        // The size is the one just measured, so in the other overload the recorded pack hash is
        // what ties the archive to this version. That overload reads only size and hash from this
        // object; the remaining fields travel along in the result's binding.
        const JSONValue::Object packObject{
            {"objectId", "cached:" + version.versionId},
            {"provider", "local-cache"},
            {"bucket", "local"},
            {"objectKey", "director-packs/" + petId + "/" + version.versionId + "/director-pack.json"},
            {"contentType", "application/json"},
            {"sizeBytes", JSONValue(static_cast<double>(size < 1 ? 0 : size))},
            {"sha256", version.packSha256},
        };
        const JSONValue bindingJSON(JSONValue::Object{
            {"bindingId", version.bindingId},
            {"status", "active"},
            {"projectId", version.projectId},
            {"packId", version.packId},
            {"versionId", version.versionId},
            {"versionNo", JSONValue(static_cast<double>(version.versionNo))},
            {"displayName", manifest.displayName},
            {"runtimeMode", manifest.runtimeMode},
            {"packObject", packObject},
            {"manifest", manifestJSON},
            {"updatedAt", version.lastVerifiedAt},
        });
        const auto binding = DesktopDirectorPackBindingPayload::read(bindingJSON);
        // The runtime mode and manifest in this binding come from the file on disk, so the link to
        // the recorded version rests on the comparisons above and the pack hash.
        return cachedInstallResult(petId, binding);
    } catch (const async::TaskCancelled&) {
        throw async::TaskCancelled{};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace plovtern
