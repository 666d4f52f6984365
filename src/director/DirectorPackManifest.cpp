/*
 * Reads a pack manifest and its nested parts from parsed JSON into typed payloads, refusing the
 * whole manifest at the first rule it breaks. Readers fetch members as pointers, test the required
 * ones together, and copy values out only after that. The manifest reader drives the others and
 * fixes their order: action ids are collected before the fallback action and the interaction
 * overrides, which are checked against them, and paths are matched with their object descriptors
 * last. Some optional members must have the right type when present, while others count as absent
 * when mistyped; the helper chosen for a member decides which.
 */
#include "director/DirectorPackManifest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "director/DirectorJSONReading.hpp"
#include "director/DirectorRuntimeMode.hpp"
#include "platform/Base64.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

using namespace DirectorJSONReading;

// The upper bound where a rule sets only a lowest value.
constexpr std::int64_t largestInteger = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t maximumAssetIdLength = 160;
constexpr std::int64_t maximumAtlasGridSide = 128;      // columns and rows
constexpr std::int64_t maximumAtlasCellSidePx = 16384;  // cell width and height
constexpr std::int64_t maximumOverridePriority = 10000;
// For the encoded length below, (64 + 2) / 3 gives 22 groups, rounded up to a whole group, and 22
// * 4 gives 88 characters.
constexpr std::size_t signatureByteCount = 64;
// 64 bytes in padded Base64.
constexpr std::size_t encodedSignatureLength = (signatureByteCount + 2) / 3 * 4;

// The comparison is exact and case-sensitive, so "PNG" would not match "png".
template <std::size_t N>
bool isOneOf(std::string_view text, const std::array<std::string_view, N>& allowed) {
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// These differ from the override modes below: "holdable" and "seamless_loop" are valid only for an
// action, "hold" and "oneshot_to_hold" only for an override.
constexpr std::array<std::string_view, 4> actionPlaybackModes{"loop", "oneshot", "holdable", "seamless_loop"};
// The behavior runtime's playback modes, which an override plays through.
constexpr std::array<std::string_view, 4> overridePlaybackModes{"loop", "oneshot", "hold", "oneshot_to_hold"};
constexpr std::array<std::string_view, 2> assetContentTypes{"image/png", "image/webp"};
constexpr std::array<std::string_view, 2> atlasReadingOrders{"rowMajor", "columnMajor"};

bool hasPrefixAndSuffix(std::string_view text, std::string_view prefix, std::string_view suffix) {
    return text.starts_with(prefix) && text.ends_with(suffix);
}

// A member that counts only when it is a text: any other value is as if absent.
std::optional<std::string> optionalText(const JSONValue::Object& object, const std::string& key) {
    const auto* text = stringAt(object, key);
    return text ? std::optional(*text) : std::nullopt;
}

// A member read as a descriptor when it is an object, absent otherwise.
std::optional<DirectorPackObjectDescriptorPayload> optionalDescriptor(const JSONValue::Object& object,
                                                                      const std::string& key) {
    const auto* member = memberAt(object, key);
    if (member == nullptr || member->object() == nullptr) return std::nullopt;
    return DirectorPackObjectDescriptorPayload::read(*member);
}

// A member that, when present, must be a text.
std::optional<std::string> presentText(const JSONValue::Object& object, const std::string& key, const char* message) {
    const auto* member = memberAt(object, key);
    if (member == nullptr) return std::nullopt;
    if (member->string() == nullptr) failSchema(message);
    return *member->string();
}

// A member that, when present, must be a boolean.
std::optional<bool> presentBoolean(const JSONValue::Object& object, const std::string& key, const char* message) {
    const auto* member = memberAt(object, key);
    if (member == nullptr) return std::nullopt;
    if (member->boolean() == nullptr) failSchema(message);
    return *member->boolean();
}

// A member that, when it is a number, must be a whole number in range; any other value is as if absent.
std::optional<std::int64_t> optionalInteger(const JSONValue::Object& object, const std::string& key,
                                            std::int64_t lowest, std::int64_t highest, const char* message) {
    const auto* member = memberAt(object, key);
    // The type decides between ignoring and failing. With a range starting at 1, the number 24 is
    // kept, 0 and 24.5 fail, and the text "24" is dropped without an error.
    if (member == nullptr || member->number() == nullptr) return std::nullopt;
    const auto value = integerIn(member, lowest, highest);
    if (!value) failSchema(message);
    return value;
}

// Present, finite, whole and inside [lowest, highest].
std::int64_t positiveInt(const JSONValue* value, std::int64_t lowest, std::int64_t highest, const char* message) {
    // Stricter than optionalInteger: an absent or mistyped value fails here too.
    const auto whole = integerIn(value, lowest, highest);
    if (!whole) failSchema(message);
    return *whole;
}

}  // namespace

// Works on the text alone and looks at nothing on disk. "rules/a.json" passes, while
// "/rules/a.json", "rules//a.json", "rules/" and "rules/../a.json" all fail.
bool DirectorPackPayloadValidation::isSafeRelativePath(std::string_view path) {
    // A backslash is a separator on Windows, so it could hide segments from the split at '/'
    // below.
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        // For "a/b" the first pass takes "a" and moves start to 2; the second finds no slash,
        // takes the rest, "b", and returns true. A trailing slash leaves start at the end of the
        // text, where substr gives an empty segment, which is refused.
        const std::size_t slash = path.find('/', start);
        const auto segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Fails with its own code, "director_pack_scope_invalid", where the neighbouring readers use the
// schema failure. A value that is not an object takes the same route, as both ids then stay null.
// Whether the ids are the expected ones is not decided here.
DirectorPackManifestScopePayload DirectorPackManifestScopePayload::read(const JSONValue& json) {
    const auto* object = json.object();
    const auto* projectId = object ? stringAt(*object, "projectId") : nullptr;
    const auto* targetPetId = object ? stringAt(*object, "targetPetId") : nullptr;
    if (projectId == nullptr || projectId->empty() || targetPetId == nullptr || targetPetId->empty()) {
        throw DesktopBridgeFailure("director_pack_scope_invalid", "Director pack scope is invalid");
    }
    return {.projectId = *projectId, .targetPetId = *targetPetId};
}

// All seven members are required and share one message. Texts may be empty and sizeBytes may be 0,
// so a caller that needs more, such as the screen effect asset reader, must test for it itself.
DirectorPackObjectDescriptorPayload DirectorPackObjectDescriptorPayload::read(const JSONValue& json) {
    constexpr const char* invalid = "Director pack object descriptor is invalid";
    const auto* object = json.object();
    if (object == nullptr) failSchema(invalid);
    const auto* objectId = stringAt(*object, "objectId");
    const auto* provider = stringAt(*object, "provider");
    const auto* bucket = stringAt(*object, "bucket");
    const auto* objectKey = stringAt(*object, "objectKey");
    const auto* contentType = stringAt(*object, "contentType");
    const auto sizeBytes = integerIn(*object, "sizeBytes", 0, largestInteger);
    const auto* sha256 = stringAt(*object, "sha256");
    if (!objectId || !provider || !bucket || !objectKey || !contentType || !sizeBytes || !sha256 ||
        !isHexDigest(*sha256)) {
        failSchema(invalid);
    }
    // The digest is stored in lowercase so that it can be compared as plain text, as the action
    // reader does.
    return {.objectId = *objectId,
            .provider = *provider,
            .bucket = *bucket,
            .objectKey = *objectKey,
            .contentType = *contentType,
            .sizeBytes = *sizeBytes,
            .sha256 = lowercasedASCII(*sha256)};
}

// The checks run in stages: required members, playback mode, artifact path, descriptor, then
// agreement between descriptor and action. When several things are wrong, this order decides which
// message is reported. The folder name inside the artifact path is not compared with actionId, so
// "actions/wave/action-version.zip" may belong to an action with another id.
DirectorPackManifestActionPayload DirectorPackManifestActionPayload::read(const JSONValue& json) {
    constexpr const char* invalid = "Director pack action is invalid";
    const auto* object = json.object();
    if (object == nullptr) failSchema(invalid);
    const auto* actionId = stringAt(*object, "actionId");
    const auto* artifact = stringAt(*object, "artifact");
    const auto* artifactObject = memberAt(*object, "artifactObject");
    const auto* playbackMode = stringAt(*object, "playbackMode");
    const auto* fps = numberAt(*object, "fps");
    const auto* sha256 = stringAt(*object, "sha256");
    // An infinite rate is no rate; written so that NaN fails too.
    if (!actionId || actionId->empty() || !artifact || !artifactObject || !playbackMode || !fps ||
        !(std::isfinite(*fps) && *fps > 0) || !sha256 || !isHexDigest(*sha256)) {
        failSchema(invalid);
    }
    if (!isOneOf(*playbackMode, actionPlaybackModes)) failSchema("Director pack action playback mode is unsupported");
    // Prefix and suffix are tested apart, so "actions/action-version.zip" passes.
    if (!DirectorPackPayloadValidation::isSafeRelativePath(*artifact) ||
        !hasPrefixAndSuffix(*artifact, "actions/", "/action-version.zip")) {
        failSchema("Director pack action artifact path is invalid");
    }
    auto descriptor = DirectorPackObjectDescriptorPayload::read(*artifactObject);
    // Frame count and size may be left out, but a number outside the range fails. A frame count of
    // 0 is refused, while a size of 0 is allowed.
    const auto frameCount =
        optionalInteger(*object, "frameCount", 1, largestInteger, "Director pack action frame count is invalid");
    const auto sizeBytes =
        optionalInteger(*object, "sizeBytes", 0, largestInteger, "Director pack action size is invalid");
    // The descriptor's digest is already lowercase. Without lowering this one too, the same hash
    // written in capitals would count as a mismatch.
    auto digest = lowercasedASCII(*sha256);
    // The action repeats facts about its artifact, and both copies must agree. The size is
    // compared only when the action gives one.
    if (descriptor.sha256 != digest || (sizeBytes && *sizeBytes != descriptor.sizeBytes)) {
        failSchema("Director pack action object descriptor does not match action metadata");
    }
    return {.actionId = *actionId,
            .artifact = *artifact,
            .artifactObject = std::move(descriptor),
            .playbackMode = *playbackMode,
            .fps = *fps,
            .frameCount = frameCount,
            .sizeBytes = sizeBytes,
            .sha256 = std::move(digest)};
}

DirectorPackScreenEffectAssetAtlasPayload DirectorPackScreenEffectAssetAtlasPayload::read(const JSONValue& json) {
    const auto* object = json.object();
    if (object == nullptr) failSchema("Director pack screen effect asset atlas is invalid");
    DirectorPackScreenEffectAssetAtlasPayload atlas;
    atlas.columns = positiveInt(memberAt(*object, "columns"), 1, maximumAtlasGridSide,
                                "Director pack screen effect atlas columns are invalid");
    atlas.rows = positiveInt(memberAt(*object, "rows"), 1, maximumAtlasGridSide,
                             "Director pack screen effect atlas rows are invalid");
    // Columns and rows must be read first, since their product is the upper limit. A grid of 4 by
    // 3 allows 1 to 12 frames, so the last row may be partly filled, but a 13th frame would have
    // no cell. Both sides are at most 128, so the product is at most 16384 and cannot overflow.
    atlas.frameCount = positiveInt(memberAt(*object, "frameCount"), 1, atlas.columns * atlas.rows,
                                   "Director pack screen effect atlas frame count is invalid");
    // Only the range of the cell sides is checked; they are not compared with the image's real
    // size.
    atlas.cellWidthPx = positiveInt(memberAt(*object, "cellWidthPx"), 1, maximumAtlasCellSidePx,
                                    "Director pack screen effect atlas cell width is invalid");
    atlas.cellHeightPx = positiveInt(memberAt(*object, "cellHeightPx"), 1, maximumAtlasCellSidePx,
                                     "Director pack screen effect atlas cell height is invalid");
    // An absent order keeps the payload's default. A present one must be a known text, so a number
    // fails here and is not ignored.
    if (const auto* readingOrder = memberAt(*object, "readingOrder")) {
        const auto* text = readingOrder->string();
        if (text == nullptr || !isOneOf(*text, atlasReadingOrders)) {
            failSchema("Director pack screen effect atlas reading order is invalid");
        }
        atlas.readingOrder = *text;
    }
    return atlas;
}

DirectorPackScreenEffectAssetPayload DirectorPackScreenEffectAssetPayload::read(const JSONValue& json) {
    const auto* object = json.object();
    if (object == nullptr) failSchema("Director pack screen effect asset is invalid");
    const auto* assetId = stringAt(*object, "assetId");
    const auto* path = stringAt(*object, "path");
    const auto* descriptor = memberAt(*object, "object");
    const auto* contentType = stringAt(*object, "contentType");
    // Only its presence is tested in this function; the atlas reader called further down refuses a
    // value that is not an object.
    const auto* atlas = memberAt(*object, "atlas");
    // The path's extension and the content type are not compared: either image kind may carry either name.
    const bool pathIsValid = path != nullptr && path->size() <= DirectorPackManifestPayload::maximumLocalPathLength &&
                             DirectorPackPayloadValidation::isSafeRelativePath(*path) &&
                             path->starts_with("effects/assets/") &&
                             (path->ends_with(".png") || path->ends_with(".webp"));
    // pathIsValid already covers a null path, so the path can be dereferenced after this check.
    if (!assetId || !isIdentifier(*assetId, maximumAssetIdLength) || !pathIsValid || !descriptor || !contentType ||
        !isOneOf(*contentType, assetContentTypes) || !atlas) {
        failSchema("Director pack screen effect asset is invalid");
    }
    auto objectDescriptor = DirectorPackObjectDescriptorPayload::read(*descriptor);
    // The content type is given twice and must match exactly. The size is tested because the
    // descriptor reader accepts 0, and an image cannot be empty.
    if (objectDescriptor.contentType != *contentType || objectDescriptor.sizeBytes < 1) {
        failSchema("Director pack screen effect asset object descriptor is invalid");
    }
    auto layout = DirectorPackScreenEffectAssetAtlasPayload::read(*atlas);
    return {.assetId = *assetId,
            .path = *path,
            .object = std::move(objectDescriptor),
            .contentType = *contentType,
            .atlas = std::move(layout)};
}

// actionIds holds the ids of the manifest's own actions, so an override can only name an action
// that the same manifest lists.
DirectorPackInteractionOverridePayload DirectorPackInteractionOverridePayload::read(
    const JSONValue& json, const std::set<std::string>& actionIds) {
    const auto* object = json.object();
    const auto* actionId = object ? stringAt(*object, "actionId") : nullptr;
    // A value that is not an object fails here as well, because actionId is then null. The code
    // below relies on this when it dereferences object.
    if (actionId == nullptr || actionId->empty() || !actionIds.contains(*actionId)) {
        failSchema("Director pack interaction override action is invalid");
    }
    DirectorPackInteractionOverridePayload payload;
    payload.actionId = *actionId;
    // A mode that is not a text counts as absent, while an unknown text fails: 5 is ignored and
    // "holdable" is refused.
    payload.playbackMode = optionalText(*object, "playbackMode");
    if (payload.playbackMode && !isOneOf(*payload.playbackMode, overridePlaybackModes)) {
        failSchema("Director pack interaction override playback mode is unsupported");
    }
    payload.fallbackActionId = optionalText(*object, "fallbackActionId");
    // Only membership is tested, so a fallback may name the same action as the override itself.
    if (payload.fallbackActionId && !actionIds.contains(*payload.fallbackActionId)) {
        failSchema("Director pack interaction override fallback action is invalid");
    }
    // A number must be whole and from 0 to 10000; a value of another type is dropped.
    payload.priority = optionalInteger(*object, "priority", 0, maximumOverridePriority,
                                       "Director pack interaction override priority is invalid");
    // The two flags are stricter than the members above: a present value that is not a boolean,
    // such as the text "true", fails the manifest.
    payload.interruptible =
        presentBoolean(*object, "interruptible", "Director pack interaction override interruptible flag is invalid");
    payload.holdLastFrame =
        presentBoolean(*object, "holdLastFrame", "Director pack interaction override hold flag is invalid");
    return payload;
}

// The override's own action comes first, then its fallback. If both name the same action, its id
// appears twice.
std::vector<std::string> DirectorPackInteractionOverridePayload::referencedActionIds() const {
    std::vector<std::string> ids{actionId};
    if (fallbackActionId) ids.push_back(*fallbackActionId);
    return ids;
}

DirectorPackInteractionOverridesPayload DirectorPackInteractionOverridesPayload::read(
    const JSONValue& json, const std::set<std::string>& actionIds) {
    DirectorPackInteractionOverridesPayload payload;
    const auto* object = json.object();
    // A value that is not an object gives an empty payload and no failure.
    if (object == nullptr) return payload;
    // Each key is paired with the address of its field, so both gestures go through the same code.
    // A member that is not an object leaves its field empty, and other keys are ignored. A new
    // gesture needs its pair here and its entry in referencedActionIds.
    for (const auto& [key, slot] : {std::pair{"drag", &payload.drag}, std::pair{"drop", &payload.drop}}) {
        const auto* member = memberAt(*object, key);
        if (member != nullptr && member->object() != nullptr) {
            *slot = DirectorPackInteractionOverridePayload::read(*member, actionIds);
        }
    }
    return payload;
}

std::vector<std::string> DirectorPackInteractionOverridesPayload::referencedActionIds() const {
    std::vector<std::string> ids;
    // Drag ids come before drop ids, and repeats are kept: drag "wave" with fallback "idle" plus
    // drop "idle" gives wave, idle, idle. A caller that needs unique ids must remove the repeats.
    for (const auto* override : {&drag, &drop}) {
        if (!*override) continue;
        const auto own = (*override)->referencedActionIds();
        ids.insert(ids.end(), own.begin(), own.end());
    }
    return ids;
}

// Checks the form of the signature block only; the manifest's bytes are not at hand here, so
// neither the hash nor the signature is compared with them.
DirectorPackManifestSignaturePayload DirectorPackManifestSignaturePayload::read(const JSONValue& json) {
    const auto* object = json.object();
    if (object == nullptr) failSchema("Director pack signature is invalid");
    const auto* algorithm = stringAt(*object, "algorithm");
    const auto* keyId = stringAt(*object, "keyId");
    const auto* manifestSha256 = stringAt(*object, "manifestSha256");
    const auto* signaturePath = stringAt(*object, "signaturePath");
    if (!algorithm || !keyId || !manifestSha256 || !isHexDigest(*manifestSha256) || !signaturePath ||
        !DirectorPackPayloadValidation::isSafeRelativePath(*signaturePath) ||
        !hasPrefixAndSuffix(*signaturePath, "signatures/", ".sig")) {
        failSchema("Director pack signature is invalid");
    }
    // Tested after the required members, so an unknown algorithm gets its own message only when
    // the rest of the block is well formed.
    if (*algorithm != "ed25519") failSchema("Director pack signature algorithm is unsupported");
    // The inline value is optional, and one that is not a text counts as absent. signaturePath is
    // required either way.
    auto signatureBase64 = optionalText(*object, "signatureBase64");
    if (signatureBase64) {
        // Any other length is refused before anything is decoded.
        const auto bytes =
            signatureBase64->size() == encodedSignatureLength ? base64Decode(*signatureBase64) : std::nullopt;
        // The text length alone does not settle the byte count: 88 Base64 characters hold 64 bytes
        // with two padding signs, 65 with one and 66 with none. The decoded size is therefore
        // tested as well.
        if (!bytes || bytes->size() != signatureByteCount) failSchema("Director pack signature value is invalid");
    }
    return {.algorithm = *algorithm,
            .keyId = *keyId,
            .manifestSha256 = lowercasedASCII(*manifestSha256),
            .signaturePath = *signaturePath,
            .signatureBase64 = std::move(signatureBase64)};
}

void DirectorPackManifestPayload::validatePackageLocalPath(const std::optional<std::string>& path,
                                                           std::string_view requiredPrefix,
                                                           std::optional<std::string_view> requiredSuffix) {
    // An absent path passes; whether one is needed is decided by the pair checks at the end of the
    // manifest reader.
    if (!path) return;
    // Length in bytes: packs use ASCII paths, and bytes are what the file system limits.
    if (!DirectorPackPayloadValidation::isSafeRelativePath(*path) || path->size() > maximumLocalPathLength ||
        !path->starts_with(requiredPrefix) || (requiredSuffix && !path->ends_with(*requiredSuffix))) {
        failSchema("Director pack local path is invalid");
    }
}

DirectorPackManifestPayload DirectorPackManifestPayload::read(const JSONValue& json) {
    const auto* object = json.object();
    if (object == nullptr) failSchema("Director pack manifest is invalid");
    const auto* schemaVersion = stringAt(*object, "schemaVersion");
    const auto* delivery = stringAt(*object, "delivery");
    const auto* displayName = stringAt(*object, "displayName");
    const auto* runtimeMode = stringAt(*object, "runtimeMode");
    const auto* assetProfile = stringAt(*object, "assetProfile");
    const auto* rendererKind = stringAt(*object, "rendererKind");
    const auto* scope = memberAt(*object, "scope");
    const auto* capabilities = arrayAt(*object, "capabilities");
    const auto* actions = arrayAt(*object, "actions");
    // scope is only tested for presence here, and its own reader checks the type later. The other
    // eight must already have the right type.
    if (!schemaVersion || !delivery || !displayName || !runtimeMode || !assetProfile || !rendererKind || !scope ||
        !capabilities || !actions) {
        failSchema("Director pack manifest is invalid");
    }
    // The constants must match exactly. An empty action list fails with the same message, so an
    // accepted manifest has at least one action.
    if (*schemaVersion != "director-pack.v1" || *delivery != "cas" || *assetProfile != "pet.frame2d.v1" ||
        *rendererKind != "frame2d" || !directorRuntimeModeFromString(*runtimeMode) || actions->empty()) {
        failSchema("Director pack manifest constants are unsupported");
    }

    DirectorPackManifestPayload manifest;
    manifest.schemaVersion = *schemaVersion;
    manifest.delivery = *delivery;
    manifest.displayName = *displayName;
    manifest.runtimeMode = *runtimeMode;
    manifest.assetProfile = *assetProfile;
    manifest.rendererKind = *rendererKind;

    manifest.capabilities.reserve(capabilities->size());
    // Names are kept as text, in order and with repeats, and the list may be empty. Whether the
    // application allows them is a separate check, made by DirectorHostCapabilityPolicy::validate.
    for (const auto& capability : *capabilities) {
        const auto* name = capability.string();
        if (name == nullptr || name->empty()) failSchema("Director pack capability is invalid");
        manifest.capabilities.push_back(*name);
    }

    manifest.actions.reserve(actions->size());
    for (const auto& action : *actions) manifest.actions.push_back(DirectorPackManifestActionPayload::read(action));
    // Serves two purposes: insert reports a repeated id by returning false, and the finished set
    // is what the fallback action and the overrides are checked against. It must be complete
    // before either is read.
    std::set<std::string> actionIds;
    for (const auto& action : manifest.actions) {
        if (!actionIds.insert(action.actionId).second) failSchema("Director pack action ids must be unique");
    }

    manifest.fallbackActionId = optionalText(*object, "fallbackActionId");
    // Action ids are never empty, so an empty fallback text fails here too, while a fallback that
    // is not a text counts as absent.
    if (manifest.fallbackActionId && !actionIds.contains(*manifest.fallbackActionId)) {
        failSchema("Director pack fallback action is invalid");
    }
    manifest.minClientVersion = optionalText(*object, "minClientVersion");
    manifest.scope = DirectorPackManifestScopePayload::read(*scope);

    // A rules member of the wrong type counts as absent, unlike screenEffects and motionTimelines,
    // which fail. With "rules": 5 the manifest is refused only if rulesObject is present, by the
    // pair check below.
    manifest.rules = optionalText(*object, "rules");
    manifest.rulesObject = optionalDescriptor(*object, "rulesObject");
    manifest.screenEffects = presentText(*object, "screenEffects", "Director pack screen effects path is invalid");
    manifest.screenEffectsObject = optionalDescriptor(*object, "screenEffectsObject");

    // An absent list stays empty, but a present member must be an array.
    if (const auto* assets = memberAt(*object, "screenEffectAssets")) {
        // Bounded before anything is read or kept.
        if (assets->array() == nullptr || assets->array()->size() > maximumScreenEffectAssets) {
            failSchema("Director pack screen effect assets are invalid");
        }
        manifest.screenEffectAssets.reserve(assets->array()->size());
        for (const auto& asset : *assets->array()) {
            manifest.screenEffectAssets.push_back(DirectorPackScreenEffectAssetPayload::read(asset));
        }
        // The views point into the strings held by screenEffectAssets. The vector is filled before
        // the sets are built and must not change while they are in use, since moving its elements
        // could leave the views dangling.
        std::set<std::string_view> assetIds;
        std::set<std::string_view> paths;
        for (const auto& asset : manifest.screenEffectAssets) {
            // A repeated path is refused as well as a repeated id, and both give the same message.
            if (!assetIds.insert(asset.assetId).second || !paths.insert(asset.path).second) {
                failSchema("Director pack screen effect asset ids must be unique");
            }
        }
    }

    manifest.motionTimelines = presentText(*object, "motionTimelines", "Director pack motion timeline path is invalid");
    manifest.motionTimelinesObject = optionalDescriptor(*object, "motionTimelinesObject");
    manifest.previewObject = optionalDescriptor(*object, "previewObject");

    // Overrides and the signature are read only when they are objects; any other value counts as
    // absent.
    if (const auto* overrides = memberAt(*object, "interactionOverrides"); overrides && overrides->object()) {
        manifest.interactionOverrides = DirectorPackInteractionOverridesPayload::read(*overrides, actionIds);
    }
    if (const auto* signature = memberAt(*object, "signature"); signature && signature->object()) {
        manifest.signature = DirectorPackManifestSignaturePayload::read(*signature);
    }

    // The rules path may have any extension, while the other two must end in ".json":
    // "rules/graph.txt" passes and "motion/graph.txt" fails.
    validatePackageLocalPath(manifest.rules, "rules/", std::nullopt);
    validatePackageLocalPath(manifest.screenEffects, "effects/", ".json");
    validatePackageLocalPath(manifest.motionTimelines, "motion/", ".json");

    // From here on, each path and its descriptor must be given together or not at all. The test
    // runs in both directions, so a descriptor without a path is refused just as a path without a
    // descriptor is. previewObject has no path and takes no part.
    if (manifest.rules && !manifest.rulesObject) failSchema("Director pack rules object is missing");
    if (!manifest.rules && manifest.rulesObject) failSchema("Director pack rules object requires a rules path");
    if (manifest.screenEffects && !manifest.screenEffectsObject) {
        failSchema("Director pack screen effects object is missing");
    }
    if (!manifest.screenEffects && manifest.screenEffectsObject) {
        failSchema("Director pack screen effects object requires a screenEffects path");
    }
    // The two checks before this leave path and descriptor both present or both absent. Assets are
    // refused in the second case; an empty list passes.
    if (!manifest.screenEffects && !manifest.screenEffectsObject && !manifest.screenEffectAssets.empty()) {
        failSchema("Director pack screen effect assets require a screenEffects path");
    }
    if (manifest.motionTimelines && !manifest.motionTimelinesObject)
        failSchema("Director pack motion object is missing");
    if (!manifest.motionTimelines && manifest.motionTimelinesObject) {
        failSchema("Director pack motion object requires a motion path");
    }

    // The source JSON is kept whole beside the typed fields, so members that were ignored above
    // can still be found in it. It is set only once every check has passed.
    manifest.rawJSON = json;
    return manifest;
}

}  // namespace plovtern
