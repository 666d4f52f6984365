#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "director/DirectorPackScreenEffectAssetAtlas.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern {

// Drawn by code from a fixed set of shapes, or cut frame by frame from one image asset of the pack.
enum class DirectorScreenEffectKind { runtimePrimitive, spriteAtlas };

enum class DirectorScreenEffectPrimitive {
    pointerLockRing,
    projectile,
    swarmEmitter,
    radialEmitter,
    trail,
    screenFlash,
    impactBurst,
};

std::string_view toString(DirectorScreenEffectKind kind);
std::string_view toString(DirectorScreenEffectPrimitive primitive);
// Exact, case-sensitive names; nullopt for anything else.
std::optional<DirectorScreenEffectKind> directorScreenEffectKindFromString(std::string_view raw);
std::optional<DirectorScreenEffectPrimitive> directorScreenEffectPrimitiveFromString(std::string_view raw);

// One sprite-atlas image of an installed pack, as the loaded runtime hands it to the effects reader.
struct DirectorScreenEffectAssetResource {
    std::string assetId;
    std::filesystem::path fileURL;  // the image inside the extracted pack
    std::string contentType;        // "image/png" or "image/webp", carried along; decoding sniffs the file
    DirectorPackScreenEffectAssetAtlasPayload atlas;
    bool operator==(const DirectorScreenEffectAssetResource&) const = default;
};

// Copies of a sprite placed around the target point, optionally spread, staggered and turned.
struct DirectorScreenEffectSpriteAtlasSpawn {
    std::int64_t count = 1;      // 1 ... 256
    double spreadX = 0;          // 0 ... 20000 points
    double spreadY = 0;          // 0 ... 20000 points
    std::int64_t staggerMs = 0;  // 0 ... 60000
    bool randomizeRotation = false;
    bool operator==(const DirectorScreenEffectSpriteAtlasSpawn&) const = default;
};

struct DirectorScreenEffectSpriteAtlasDefinition {
    DirectorScreenEffectAssetResource asset;
    double fps = 0;                          // greater than 0, at most 240
    std::optional<std::int64_t> durationMs;  // 1 ... 600000
    double scale = 1;                        // 0.05 ... 8
    double opacity = 1;                      // 0 ... 1
    double rotationDegrees = 0;              // -1080 ... 1080
    std::string anchor = "center";           // "center", "top", "bottom", "left", "right"
    std::string blendMode = "normal";        // "normal", "screen", "additive"
    DirectorScreenEffectSpriteAtlasSpawn spawn;
    bool operator==(const DirectorScreenEffectSpriteAtlasDefinition&) const = default;
};

// One effect of a pack's "director-screen-effects.v1" document. A primitive carries `primitive` and the
// document's own fps, frameCount and defaultDurationMs (each optional); a sprite atlas carries
// `spriteAtlas`, and its fps, frameCount and defaultDurationMs are always set from the atlas.
struct DirectorScreenEffectDefinition {
    std::string effectId;
    std::optional<std::string> displayName;
    DirectorScreenEffectKind kind = DirectorScreenEffectKind::runtimePrimitive;
    std::optional<DirectorScreenEffectPrimitive> primitive;
    std::optional<DirectorScreenEffectSpriteAtlasDefinition> spriteAtlas;
    std::optional<double> fps;
    std::optional<std::int64_t> frameCount;
    std::optional<std::int64_t> defaultDurationMs;
    std::optional<JSONValue> metadata;  // as written, any JSON value; the drawing code reads its keys
    bool operator==(const DirectorScreenEffectDefinition&) const = default;

    using AssetsById = std::map<std::string, DirectorScreenEffectAssetResource, std::less<>>;
    // Throws DesktopBridgeFailure "cache_manifest_schema_invalid" at the first failed check.
    static DirectorScreenEffectDefinition read(const JSONValue& json, const AssetsById& assetsById);
};

// A pack's validated screen effects, keyed by effect id.
struct DirectorScreenEffects {
    std::map<std::string, DirectorScreenEffectDefinition, std::less<>> effectsById;
    bool operator==(const DirectorScreenEffects&) const = default;

    // Reads the whole document against the pack's image assets in manifest order; throws
    // DesktopBridgeFailure "cache_manifest_schema_invalid" at the first failed check. Touches no file.
    static DirectorScreenEffects read(const JSONValue& json,
                                      const std::vector<DirectorScreenEffectAssetResource>& assets);
    // Exact id match; nullptr when none.
    const DirectorScreenEffectDefinition* effect(std::string_view effectId) const;
};

}  // namespace plovtern
