/*
 * Builds preview data for one pet straight from the cache files: the install state gives the
 * active version, that version's pack manifest lists the actions, and each action's own manifest
 * leads to its frames. Both the snapshot and the installed check start from the same record
 * lookup, so they agree on which version is active. Helpers report trouble by throwing, and the
 * two noexcept entry points turn that into an empty answer or false. A snapshot is all or nothing:
 * one action that fails to load discards it. Turning it into URLs is a separate, later step that
 * needs the registry.
 */
#include "preview/DirectorPackPreviewAuthority.hpp"

#include <exception>
#include <utility>

#include "animation/ActionFrameSequenceLoader.hpp"
#include "localcache/ActionVersionManifestPayload.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONValue.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/LocalPreviewRegistry.hpp"

namespace plovtern {

namespace fs = std::filesystem;

bool DirectorPackPreviewAuthority::isIdleActionId(const std::string& actionId) {
    std::string_view last;
    std::string_view rest = actionId;
    // Empty pieces never replace the last name found, so a trailing slash does no harm:
    // "cat/Idle_Blink/" leaves "Idle_Blink", which matches as "idle_blink". "idler" matches none
    // of the three tests.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto piece = rest.substr(0, slash);
        if (!piece.empty()) last = piece;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    const std::string name = lowercased(last.empty() ? std::string_view(actionId) : last);
    return name == "idle" || name.starts_with("idle_") || name.ends_with("_idle");
}

std::optional<std::string> DirectorPackPreviewAuthority::previewActionId(const DirectorPackManifestPayload& manifest,
                                                                         const std::set<std::string>& installed) {
    // Position in the manifest decides, not how close the name is: with "idle_blink" listed before
    // "idle" and both installed, "idle_blink" is chosen.
    for (const auto& action : manifest.actions) {
        if (installed.contains(action.actionId) && isIdleActionId(action.actionId)) return action.actionId;
    }
    if (manifest.fallbackActionId && installed.contains(*manifest.fallbackActionId)) return manifest.fallbackActionId;
    for (const auto& action : manifest.actions) {
        if (installed.contains(action.actionId)) return action.actionId;
    }
    return std::nullopt;
}

DirectorPackInstallStateRecord DirectorPackPreviewAuthority::activeInstalledRecord(const std::string& petId) const {
    const auto index = DirectorPackInstallStateIndex::decode(readFile(paths.stateFileURL()));
    for (const auto& record : index.pets) {
        if (record.petId != petId) continue;
        // Only the first record of the pet counts.
        if (record.activeVersionId) {
            // An active version that is missing from the installed list ends in the same failure
            // as a pet without a record.
            for (const auto& version : record.installedVersions) {
                if (version.versionId == *record.activeVersionId) return record;
            }
        }
        break;
    }
    throw DesktopBridgeFailure("cache_manifest_missing", "Director pack is not installed");
}

ActionVersionInstallResult DirectorPackPreviewAuthority::actionInstallResult(
    const std::string& petId, const std::string& versionId, const DirectorPackManifestActionPayload& action,
    std::string& manifestActionVersionId) const {
    // The pet and version ids pass the safe component rule here, before anything is joined to them.
    const fs::path actionDirectory = paths.installedActionDirectory(petId, versionId, action.actionId);
    const fs::path manifestURL = actionDirectory / policyProvider.policy.cache.actionVersionManifestFileName;
    const auto manifest = ActionVersionManifestPayload::fromJSON(
        LocalJSONFileCache::shared().readJSONObject(manifestURL), policyProvider);
    // The directory was found by the pack's action id, but the manifest inside says what it really
    // holds. Without this check one action's frames could be shown under another's id.
    if (manifest.actionId != action.actionId) {
        throw DesktopBridgeFailure("artifact_manifest_mismatch", "Director action manifest does not match pack action");
    }
    manifestActionVersionId = manifest.actionVersionId;

    ActionVersionInstallResult result;
    result.petId = petId;
    result.actionId = action.actionId;
    result.actionVersionId = manifest.actionVersionId;
    result.actionVersionDirectory = actionDirectory;
    result.manifestURL = manifestURL;
    // For pack version "v3" and action "idle" this gives "director:v3:idle".
    result.sourceActionId = "director:" + versionId + ":" + action.actionId;
    result.sourceActionVersionId = versionId;
    result.playbackLoopType = action.playbackMode;
    return result;
}

std::optional<DirectorPackPreviewSnapshot> DirectorPackPreviewAuthority::snapshot(const std::string& petId) const
    noexcept {
    try {
        const auto record = activeInstalledRecord(petId);
        // The lookup returns a record only with activeVersionId set, so no test is needed. The
        // reference points into record, which must stay alive as long as it is used.
        const std::string& versionId = *record.activeVersionId;

        std::optional<JSONValue> json;
        try {
            json = readJSONText(readFile(paths.manifestURL(petId, versionId)));
        } catch (const std::exception& error) {
            // Text that is not valid JSON leaves json empty; other errors go on to the outer
            // handler.
            if (!isJSONError(error)) throw;
        }
        if (!json) return std::nullopt;
        const auto manifest = DirectorPackManifestPayload::read(*json);
        // A manifest scoped to another pet gives no snapshot, even when it lies in this pet's
        // directory.
        if (manifest.scope.targetPetId != petId) return std::nullopt;

        const ActionFrameSequenceLoader loader{policyProvider};
        DirectorPackPreviewSnapshot snapshot;
        snapshot.petId = petId;
        std::string actionVersions;
        std::set<std::string> installed;
        for (const auto& action : manifest.actions) {
            std::string manifestActionVersionId;
            const auto result = actionInstallResult(petId, versionId, action, manifestActionVersionId);
            // A repeated action id keeps only the sequence loaded last, though the id then appears
            // twice in actionOrder and in the token.
            snapshot.sequences.insert_or_assign(result.actionId, loader.load(result));
            installed.insert(result.actionId);
            snapshot.actionOrder.push_back(action.actionId);
            if (!actionVersions.empty()) actionVersions += ",";
            actionVersions += action.actionId + "=" + manifestActionVersionId;
        }
        if (snapshot.sequences.empty()) return std::nullopt;
        // A failed action would have left the loop, so installed now holds every manifest action
        // and a default is always found.
        snapshot.defaultActionId = previewActionId(manifest, installed);
        // For version "v3", updatedAt "t1", no digest and two actions, the token is
        // "director-pack:v3:t1:none:idle=a1,walk=b2".
        snapshot.token = "director-pack:" + versionId + ":" + record.updatedAt + ":" +
                         record.manifestSha256.value_or("none") + ":" + actionVersions;
        return snapshot;
    } catch (...) {
        // An exception leaving a noexcept function would end the process, so every kind is stopped
        // here.
        return std::nullopt;
    }
}

bool DirectorPackPreviewAuthority::hasInstalledPack(const std::string& petId) const noexcept {
    try {
        const auto record = activeInstalledRecord(petId);
        // Only the presence of the manifest file is tested. Nothing is parsed or loaded, so true
        // does not promise that a snapshot can be built.
        return existsAt(paths.manifestURL(petId, *record.activeVersionId));
    } catch (...) {
        return false;
    }
}

LocalPreviewPetSummary DirectorPackPreviewSnapshot::summary(LocalPreviewRegistry& registry) const {
    LocalPreviewPetSummary summary;
    summary.petId = petId;
    std::optional<std::string> firstActionId;
    for (const auto& actionId : actionOrder) {
        const auto sequence = sequences.find(actionId);
        if (sequence == sequences.end()) continue;
        LocalPreviewActionSummary action;
        action.actionId = sequence->second.actionId;
        // Registration is what makes these URLs resolvable, so building a summary also changes the
        // registry.
        action.frameURLs = registry.registerSequence(petId, sequence->second);
        action.fps = sequence->second.manifest.fps;
        action.renderTransform = sequence->second.renderTransform;
        summary.actions.insert_or_assign(actionId, std::move(action));
        if (!firstActionId) firstActionId = actionId;
    }
    // The pointer refers to an entry of summary.actions, which is complete by now and is not
    // changed again before the copy below.
    const LocalPreviewActionSummary* idle = nullptr;
    if (defaultActionId) {
        if (auto it = summary.actions.find(*defaultActionId); it != summary.actions.end()) idle = &it->second;
    }
    // firstActionId is set only after its entry was inserted, so at() finds it. With no sequences
    // idle stays null and the idle fields keep their empty defaults.
    if (!idle && firstActionId) idle = &summary.actions.at(*firstActionId);
    if (idle) {
        summary.idleFrameURLs = idle->frameURLs;
        summary.idleFps = idle->fps;
        summary.idleRenderTransform = idle->renderTransform;
    }
    return summary;
}

}  // namespace plovtern
