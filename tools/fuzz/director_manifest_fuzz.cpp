// Any bytes as a director pack's manifest, as a cloud projection carrying a binding with its manifest, and
// as a cloud answer of object download addresses. Each reader refuses only with its codes and no details,
// or reads the value whole: a manifest that reads keeps the object as given, its action ids unique with
// digests that match their artifacts, its paths safe, its assets bounded and unique and its overrides naming
// its own actions; addresses that read are unique and permitted.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "FuzzJSON.hpp"
#include "FuzzSupport.hpp"
#include "director/DirectorPackCloudPayloads.hpp"
#include "director/DirectorPackManifest.hpp"
#include "platform/JSONParsing.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DownloadAddress.hpp"

namespace {

using namespace plovtern;

// True only for exactly 64 characters of 0-9 or a-f. Upper-case hex fails, so two digests that
// pass can be compared as plain strings.
bool isLowerDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// An absent path passes here, since checkManifest tests separately that a path and its object come
// together. A present one may be at most 240 bytes and must lie under its own folder, so
// "effects/a.json" given as the rules path fails.
void checkPath(const std::optional<std::string>& path, std::string_view prefix) {
    if (!path) return;
    if (!DirectorPackPayloadValidation::isSafeRelativePath(*path) || path->size() > 240 || !path->starts_with(prefix)) {
        fuzz::contractBroken();
    }
}

// Holds for a manifest read alone and for one inside a binding. The json argument must be the very
// value the reader was given, or the first comparison fails on a good manifest.
void checkManifest(const DirectorPackManifestPayload& manifest, const JSONValue& json) {
    if (manifest.rawJSON != json) fuzz::contractBroken();
    if (manifest.schemaVersion != "director-pack.v1" || manifest.delivery != "cas" ||
        manifest.assetProfile != "pet.frame2d.v1" || manifest.rendererKind != "frame2d" ||
        (manifest.runtimeMode != "directorExclusive" && manifest.runtimeMode != "directorOverlay")) {
        fuzz::contractBroken();
    }
    if (manifest.scope.projectId.empty() || manifest.scope.targetPetId.empty()) fuzz::contractBroken();
    for (const auto& capability : manifest.capabilities) {
        if (capability.empty()) fuzz::contractBroken();
    }
    if (manifest.actions.empty()) fuzz::contractBroken();
    // Filled by the loop below and then used to look up the fallback and override ids, so those
    // checks must stay after it.
    std::set<std::string> actionIds;
    for (const auto& action : manifest.actions) {
        if (action.actionId.empty() || !actionIds.insert(action.actionId).second) fuzz::contractBroken();
        // Only the action's own digest is tested for form; the equality carries that result over
        // to the artifact's digest.
        if (!isLowerDigest(action.sha256) || action.sha256 != action.artifactObject.sha256) fuzz::contractBroken();
        if (action.sizeBytes && *action.sizeBytes != action.artifactObject.sizeBytes) fuzz::contractBroken();
        // Put as a negation, the rate test also fails for a NaN, for which fps <= 0 would be
        // false. A frame count may be absent but not zero.
        if (!(action.fps > 0) || (action.frameCount && *action.frameCount < 1)) fuzz::contractBroken();
        if (!DirectorPackPayloadValidation::isSafeRelativePath(action.artifact) ||
            !action.artifact.starts_with("actions/") || !action.artifact.ends_with("/action-version.zip")) {
            fuzz::contractBroken();
        }
    }
    // Having no fallback is fine; a named one must be among the actions collected above.
    if (manifest.fallbackActionId && !actionIds.contains(*manifest.fallbackActionId)) fuzz::contractBroken();
    if (manifest.screenEffectAssets.size() > 200) fuzz::contractBroken();
    // Ids and paths are tracked apart, so two assets with different ids still may not share one
    // path.
    std::set<std::string> assetIds;
    std::set<std::string> assetPaths;
    for (const auto& asset : manifest.screenEffectAssets) {
        if (!assetIds.insert(asset.assetId).second || !assetPaths.insert(asset.path).second) fuzz::contractBroken();
        if (asset.object.contentType != asset.contentType || asset.object.sizeBytes < 1) fuzz::contractBroken();
        const auto& atlas = asset.atlas;
        // The sides are bounded before they are multiplied, so the product is at most 128 * 128 =
        // 16384 and can't overflow. A 4 by 3 atlas may hold 1 to 12 frames; 13 breaks the
        // contract.
        if (atlas.columns < 1 || atlas.columns > 128 || atlas.rows < 1 || atlas.rows > 128 || atlas.frameCount < 1 ||
            atlas.frameCount > atlas.columns * atlas.rows || atlas.cellWidthPx < 1 || atlas.cellWidthPx > 16384 ||
            atlas.cellHeightPx < 1 || atlas.cellHeightPx > 16384) {
            fuzz::contractBroken();
        }
    }
    checkPath(manifest.rules, "rules/");
    checkPath(manifest.screenEffects, "effects/");
    checkPath(manifest.motionTimelines, "motion/");
    // Each document has both a path and an object or neither. Assets also need the screen effects
    // document, while that document may come without assets.
    if (manifest.rules.has_value() != manifest.rulesObject.has_value() ||
        manifest.screenEffects.has_value() != manifest.screenEffectsObject.has_value() ||
        manifest.motionTimelines.has_value() != manifest.motionTimelinesObject.has_value() ||
        (!manifest.screenEffects && !manifest.screenEffectAssets.empty())) {
        fuzz::contractBroken();
    }
    if (manifest.interactionOverrides) {
        for (const auto& id : manifest.interactionOverrides->referencedActionIds()) {
            if (!actionIds.contains(id)) fuzz::contractBroken();
        }
    }
    // Looks only at the signature's form: nothing here verifies it or recomputes the manifest
    // digest.
    if (manifest.signature &&
        (manifest.signature->algorithm != "ed25519" || !isLowerDigest(manifest.signature->manifestSha256))) {
        fuzz::contractBroken();
    }
}

// A refusal carries one of the readers' codes and never details.
void checkRefusal(const DesktopBridgeFailure& failure) {
    if (failure.details) fuzz::contractBroken();
    // The scope code is accepted only with this exact message; the schema code may carry any
    // message.
    if (failure.code == "director_pack_scope_invalid" && failure.message == "Director pack scope is invalid") return;
    if (failure.code != "cache_manifest_schema_invalid") fuzz::contractBroken();
}

}  // namespace

// Gives one parsed value to three readers in turn. Each has its own try block, so a refusal by one
// doesn't keep the next from running. Only DesktopBridgeFailure is caught; any other exception
// escapes and ends the run as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = fuzz::jsonOf(data, size);
    if (!json) return 0;
    try {
        checkManifest(DirectorPackManifestPayload::read(*json), *json);
    } catch (const DesktopBridgeFailure& failure) {
        checkRefusal(failure);
    }
    try {
        const auto projection = DesktopDirectorPackProjectionPayload::read(*json);
        if (projection.projectionKind != "director_pack") fuzz::contractBroken();
        // A projection without a binding is valid, and then only its kind is checked.
        if (projection.binding) {
            const auto& binding = *projection.binding;
            // Takes the manifest from the input itself, to compare with what the binding kept.
            // This relies on the reader having accepted a binding only from an object that holds a
            // "manifest"; if that key were missing, at() would throw std::out_of_range, which the
            // catch below doesn't take.
            const auto& sent = json->object()->at("binding").object()->at("manifest");
            if (binding.manifestJSON != sent) fuzz::contractBroken();
            checkManifest(binding.manifest, sent);
            if (binding.status != "active" && binding.status != "disabled") fuzz::contractBroken();
        }
    } catch (const DesktopBridgeFailure& failure) {
        checkRefusal(failure);
    }
    try {
        const auto result = DirectorPackAssetDownloadURLResultPayload::read(*json);
        std::set<std::string> objectIds;
        for (const auto& asset : result.assets) {
            // An empty asset list passes. The insert also records the id, so a second asset with
            // the same objectId fails here.
            if (asset.objectId.empty() || !objectIds.insert(asset.objectId).second || asset.sizeBytes < 1 ||
                !isLowerDigest(asset.sha256) ||
                !isPermittedDownloadAddress(asset.downloadUrl, DesktopPersistenceScope::development)) {
                fuzz::contractBroken();
            }
        }
    } catch (const DesktopBridgeFailure& failure) {
        // Stricter than checkRefusal: the scope code isn't accepted from this reader.
        if (failure.code != "cache_manifest_schema_invalid" || failure.details) fuzz::contractBroken();
    }
    return 0;
}
