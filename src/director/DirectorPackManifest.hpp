#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "director/DirectorPackScreenEffectAssetAtlas.hpp"
#include "platform/JSONValue.hpp"

// The manifest of a director pack ("director-pack.json", "director-pack.v1") and its parts. Every reader
// checks the whole value and throws DesktopBridgeFailure "cache_manifest_schema_invalid" (the scope:
// "director_pack_scope_invalid") with its message and no details at the first failed check; failures of
// nested readers pass through unchanged. Paths are checked as text only: opening them beneath the pack's
// root is the loader's business.
namespace plovtern {

namespace DirectorPackPayloadValidation {
// Non-empty, no leading "/", no backslash, and no empty, "." or ".." segment between the slashes.
bool isSafeRelativePath(std::string_view path);
}  // namespace DirectorPackPayloadValidation

// The project and pet a pack is made for.
struct DirectorPackManifestScopePayload {
    std::string projectId;
    std::string targetPetId;
    bool operator==(const DirectorPackManifestScopePayload&) const = default;

    static DirectorPackManifestScopePayload read(const JSONValue& json);
};

// One object of the cloud content store.
struct DirectorPackObjectDescriptorPayload {
    std::string objectId;
    std::string provider;
    std::string bucket;
    std::string objectKey;
    std::string contentType;
    std::int64_t sizeBytes = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
    bool operator==(const DirectorPackObjectDescriptorPayload&) const = default;

    static DirectorPackObjectDescriptorPayload read(const JSONValue& json);
};

// One action version a pack carries, as a ZIP artifact inside the pack.
struct DirectorPackManifestActionPayload {
    std::string actionId;
    std::string artifact;  // "actions/" ... "/action-version.zip"
    DirectorPackObjectDescriptorPayload artifactObject;
    std::string playbackMode;  // "loop", "oneshot", "holdable" or "seamless_loop"
    double fps = 0;
    std::optional<std::int64_t> frameCount;
    std::optional<std::int64_t> sizeBytes;  // equals artifactObject.sizeBytes when given
    std::string sha256;                     // lower case; equals artifactObject.sha256
    bool operator==(const DirectorPackManifestActionPayload&) const = default;

    static DirectorPackManifestActionPayload read(const JSONValue& json);
};

// One sprite-atlas image the pack's screen effects draw from.
struct DirectorPackScreenEffectAssetPayload {
    std::string assetId;
    std::string path;  // "effects/assets/" ... ".png" or ".webp"
    DirectorPackObjectDescriptorPayload object;
    std::string contentType;  // "image/png" or "image/webp"
    DirectorPackScreenEffectAssetAtlasPayload atlas;
    bool operator==(const DirectorPackScreenEffectAssetPayload&) const = default;

    static DirectorPackScreenEffectAssetPayload read(const JSONValue& json);
};

// The action a director pack plays in place of the pet's own reaction to a drag or a drop.
struct DirectorPackInteractionOverridePayload {
    std::string actionId;
    std::optional<std::string> playbackMode;  // "loop", "oneshot", "hold" or "oneshot_to_hold"
    std::optional<std::string> fallbackActionId;
    std::optional<std::int64_t> priority;  // 0 to 10000
    std::optional<bool> interruptible;
    std::optional<bool> holdLastFrame;
    bool operator==(const DirectorPackInteractionOverridePayload&) const = default;

    // actionIds: the manifest's action ids, which the override's action ids must name.
    static DirectorPackInteractionOverridePayload read(const JSONValue& json, const std::set<std::string>& actionIds);
    // actionId, then fallbackActionId when present.
    std::vector<std::string> referencedActionIds() const;
};

struct DirectorPackInteractionOverridesPayload {
    std::optional<DirectorPackInteractionOverridePayload> drag;
    std::optional<DirectorPackInteractionOverridePayload> drop;
    bool operator==(const DirectorPackInteractionOverridesPayload&) const = default;

    // A member that is not an object leaves its override absent.
    static DirectorPackInteractionOverridesPayload read(const JSONValue& json, const std::set<std::string>& actionIds);
    // The drag override's ids, then the drop override's; duplicates kept.
    std::vector<std::string> referencedActionIds() const;
};

struct DirectorPackManifestSignaturePayload {
    std::string algorithm;  // "ed25519"
    std::string keyId;
    std::string manifestSha256;                  // lower case
    std::string signaturePath;                   // "signatures/" ... ".sig"
    std::optional<std::string> signatureBase64;  // as written; decodes to 64 bytes
    bool operator==(const DirectorPackManifestSignaturePayload&) const = default;

    static DirectorPackManifestSignaturePayload read(const JSONValue& json);
};

struct DirectorPackManifestPayload {
    std::string schemaVersion;  // "director-pack.v1"
    std::string delivery;       // "cas"
    std::string displayName;
    std::string runtimeMode;  // "directorExclusive" or "directorOverlay"
    std::optional<std::string> minClientVersion;
    std::string assetProfile;  // "pet.frame2d.v1"
    std::string rendererKind;  // "frame2d"
    DirectorPackManifestScopePayload scope;
    std::vector<std::string> capabilities;                   // as listed, duplicates kept
    std::vector<DirectorPackManifestActionPayload> actions;  // at least one, ids unique
    std::optional<std::string> rules;
    std::optional<DirectorPackObjectDescriptorPayload> rulesObject;
    std::optional<std::string> screenEffects;
    std::optional<DirectorPackObjectDescriptorPayload> screenEffectsObject;
    std::vector<DirectorPackScreenEffectAssetPayload> screenEffectAssets;  // at most 200, ids and paths unique
    std::optional<std::string> motionTimelines;
    std::optional<DirectorPackObjectDescriptorPayload> motionTimelinesObject;
    std::optional<DirectorPackObjectDescriptorPayload> previewObject;
    std::optional<std::string> fallbackActionId;
    std::optional<DirectorPackInteractionOverridesPayload> interactionOverrides;
    std::optional<DirectorPackManifestSignaturePayload> signature;
    // The object as read, every member included: the signature covers it (without "signature").
    JSONValue rawJSON;
    bool operator==(const DirectorPackManifestPayload&) const = default;

    static DirectorPackManifestPayload read(const JSONValue& json);

    static constexpr std::size_t maximumScreenEffectAssets = 200;
    static constexpr std::size_t maximumLocalPathLength = 240;

private:
    // An absent path passes; a present one must be safe, at most 240 bytes long and carry the prefix and suffix.
    static void validatePackageLocalPath(const std::optional<std::string>& path, std::string_view requiredPrefix,
                                         std::optional<std::string_view> requiredSuffix);
};

}  // namespace plovtern
