/*
 * Turns a pack's screen effects JSON into validated definitions keyed by effect id, and maps the
 * kind and primitive enums to and from their names. The document reader checks the envelope,
 * indexes the image assets by id, reads each effect and then files the results by id. An effect
 * takes one of two paths by its kind: a primitive needs only its own JSON, while a sprite atlas
 * also looks up its asset in that index. The first check that fails throws, so no partly read
 * document is returned.
 */
#include "director/DirectorScreenEffects.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "director/DirectorJSONReading.hpp"

namespace plovtern {

namespace {

using namespace DirectorJSONReading;

// The name parsers search these two lists, so an enumerator left out of its list can be written by
// toString but not read back.
constexpr std::array allKinds{DirectorScreenEffectKind::runtimePrimitive, DirectorScreenEffectKind::spriteAtlas};
constexpr std::array allPrimitives{
    DirectorScreenEffectPrimitive::pointerLockRing, DirectorScreenEffectPrimitive::projectile,
    DirectorScreenEffectPrimitive::swarmEmitter,    DirectorScreenEffectPrimitive::radialEmitter,
    DirectorScreenEffectPrimitive::trail,           DirectorScreenEffectPrimitive::screenFlash,
    DirectorScreenEffectPrimitive::impactBurst,
};

constexpr std::size_t maximumEffects = 200;
constexpr double maximumFps = 240;
// Bounds only the frameCount a primitive writes for itself; an atlas takes its count from the
// asset, which isSoundLayout limits to 128 x 128 = 16384 cells.
constexpr std::int64_t maximumFrameCount = 100000;
// Holds for durations written in the document; one computed from frames and fps in readSpriteAtlas
// may run past it.
constexpr std::int64_t maximumDurationMs = 600000;

// The grid limits the manifest reader enforces on an atlas layout.
constexpr std::int64_t maximumAtlasColumnsOrRows = 128;
constexpr std::int64_t maximumAtlasCellPx = 16384;

constexpr const char* durationMessage = "Director screen effect duration is invalid";

// The first of the objects that has the key decides, whatever its value.
const JSONValue* firstMemberAt(std::initializer_list<const JSONValue::Object*> objects, const std::string& key) {
    // Order is precedence, and callers choose it by how they list the objects. A null in the first
    // object counts as present, so it hides a good value in the second and is then refused by the
    // reader.
    for (const auto* object : objects) {
        if (const auto* member = memberAt(*object, key)) return member;
    }
    return nullptr;
}

// Readers of single values. An absent key is nullptr; a present value of another JSON type, null
// included, is refused like one out of range.

std::optional<double> optionalPositiveDouble(const JSONValue* value, const char* message) {
    if (value == nullptr) return std::nullopt;
    const auto* number = value->number();
    // Written so that NaN fails too.
    if (number == nullptr || !(*number > 0 && *number <= maximumFps)) failSchema(message);
    return *number;
}

double requiredPositiveDouble(const JSONValue* value, const char* message) {
    if (value == nullptr) failSchema(message);
    // The key is known to be present here, so the optional holds a value and can be dereferenced.
    return *optionalPositiveDouble(value, message);
}

std::optional<std::int64_t> optionalInt(const JSONValue* value, std::int64_t lowest, std::int64_t highest,
                                        const char* message) {
    if (value == nullptr) return std::nullopt;
    const auto whole = integerIn(value, lowest, highest);
    if (!whole) failSchema(message);
    return whole;
}

std::optional<std::int64_t> optionalPositiveInt(const JSONValue* value, const char* message) {
    return optionalInt(value, 1, maximumFrameCount, message);
}

std::optional<std::int64_t> optionalDurationMs(const JSONValue* value) {
    return optionalInt(value, 1, maximumDurationMs, durationMessage);
}

std::optional<double> optionalDouble(const JSONValue* value, double lowest, double highest, const char* message) {
    if (value == nullptr) return std::nullopt;
    const auto* number = value->number();
    if (number == nullptr || !(*number >= lowest && *number <= highest)) failSchema(message);
    return *number;
}

// Present, it must be one of the texts exactly.
std::optional<std::string> optionalChoice(const JSONValue* value, std::initializer_list<std::string_view> choices,
                                          const char* message) {
    if (value == nullptr) return std::nullopt;
    const auto* text = value->string();
    if (text == nullptr || std::find(choices.begin(), choices.end(), *text) == choices.end()) failSchema(message);
    return *text;
}

// An absent spawn yields the defaults, a single copy with no spread or stagger, and each absent
// key inside it keeps its own default. So a spawn with only a count of 3 gives three copies with
// spread 0, stagger 0 and no random turning.
DirectorScreenEffectSpriteAtlasSpawn spriteAtlasSpawn(const JSONValue* value) {
    DirectorScreenEffectSpriteAtlasSpawn spawn;
    if (value == nullptr) return spawn;
    const auto* object = value->object();
    if (object == nullptr) failSchema("Director screen effect sprite atlas spawn is invalid");
    spawn.count =
        optionalInt(memberAt(*object, "count"), 1, 256, "Director screen effect sprite atlas spawn count is invalid")
            .value_or(spawn.count);
    spawn.spreadX = optionalDouble(memberAt(*object, "spreadX"), 0, 20000,
                                   "Director screen effect sprite atlas spawn spreadX is invalid")
                        .value_or(spawn.spreadX);
    spawn.spreadY = optionalDouble(memberAt(*object, "spreadY"), 0, 20000,
                                   "Director screen effect sprite atlas spawn spreadY is invalid")
                        .value_or(spawn.spreadY);
    spawn.staggerMs = optionalInt(memberAt(*object, "staggerMs"), 0, 60000,
                                  "Director screen effect sprite atlas spawn stagger is invalid")
                          .value_or(spawn.staggerMs);
    const auto* randomizeRotation = memberAt(*object, "randomizeRotation");
    // Read more loosely than its neighbours: an absent, null or non-boolean value counts as false
    // instead of failing the document.
    spawn.randomizeRotation =
        randomizeRotation != nullptr && randomizeRotation->boolean() != nullptr && *randomizeRotation->boolean();
    return spawn;
}

// The manifest reader keeps layouts inside these bounds; a resource put together any other way is held
// to them too, since the atlas cache cuts frames and sizes its buffers by the layout.
bool isSoundLayout(const DirectorPackScreenEffectAssetAtlasPayload& atlas) {
    // The order matters: columns and rows are bounded before they are multiplied, so the product
    // is at most 16384 and cannot overflow. Cells may stay unused, so 10 frames in a 4 by 3 grid
    // pass, while 13 fail.
    return atlas.columns >= 1 && atlas.columns <= maximumAtlasColumnsOrRows && atlas.rows >= 1 &&
           atlas.rows <= maximumAtlasColumnsOrRows && atlas.frameCount >= 1 &&
           atlas.frameCount <= atlas.columns * atlas.rows && atlas.cellWidthPx >= 1 &&
           atlas.cellWidthPx <= maximumAtlasCellPx && atlas.cellHeightPx >= 1 &&
           atlas.cellHeightPx <= maximumAtlasCellPx;
}

void readPrimitive(DirectorScreenEffectDefinition& definition, const JSONValue::Object& effect) {
    const auto* primitiveName = memberAt(effect, "primitive");
    const auto* name = primitiveName ? primitiveName->string() : nullptr;
    definition.primitive = name ? directorScreenEffectPrimitiveFromString(*name) : std::nullopt;
    if (!definition.primitive) failSchema("Director screen effect primitive is invalid");
    // This and the two fields after it stay empty when not written; no default is filled in and no
    // duration is worked out from frames and rate, unlike for an atlas.
    definition.fps = optionalPositiveDouble(memberAt(effect, "fps"), "Director screen effect fps is invalid");
    definition.frameCount =
        optionalPositiveInt(memberAt(effect, "frameCount"), "Director screen effect frameCount is invalid");
    // "durationMs" belongs to sprite atlases only.
    definition.defaultDurationMs = optionalDurationMs(memberAt(effect, "defaultDurationMs"));
}

void readSpriteAtlas(DirectorScreenEffectDefinition& definition, const JSONValue::Object& effect,
                     const DirectorScreenEffectDefinition::AssetsById& assetsById) {
    const auto* atlasValue = memberAt(effect, "atlas");
    const auto* atlas = atlasValue ? atlasValue->object() : nullptr;
    if (atlas == nullptr) failSchema("Director screen effect sprite atlas asset is invalid");
    const auto* assetIdValue = memberAt(*atlas, "assetId");
    const auto* assetId = assetIdValue ? assetIdValue->string() : nullptr;
    if (assetId == nullptr || !isIdentifier(*assetId, 120))
        failSchema("Director screen effect sprite atlas asset is invalid");
    const auto asset = assetsById.find(*assetId);
    // The lookup is tested before the layout, as end() must not be dereferenced. An asset's layout
    // is checked only here, so a bad one that no effect names does not fail the document.
    if (asset == assetsById.end() || !isSoundLayout(asset->second.atlas)) {
        failSchema("Director screen effect sprite atlas asset is invalid");
    }

    DirectorScreenEffectSpriteAtlasDefinition sprite;
    // The asset is copied, so the definition does not depend on the index, which is a local of the
    // document reader.
    sprite.asset = asset->second;
    // For timing the atlas object wins over the effect: atlas fps 12 with effect fps 24 plays at
    // 12. Having the key in neither is a failure, since the frames cannot be timed without a rate.
    sprite.fps = requiredPositiveDouble(firstMemberAt({atlas, &effect}, "fps"),
                                        "Director screen effect sprite atlas fps is invalid");
    const auto* durationMs = firstMemberAt({atlas, &effect}, "durationMs");
    // Three places are tried: durationMs in the atlas, durationMs in the effect, then the effect's
    // defaultDurationMs. The first one present decides, and an invalid value there fails without
    // falling through to the next.
    sprite.durationMs = optionalDurationMs(durationMs ? durationMs : memberAt(effect, "defaultDurationMs"));
    // From here to the blend mode the precedence turns round and the effect wins: effect scale 2
    // over atlas scale 0.5 gives 2. When neither has the key, the default from the struct stays.
    sprite.scale = optionalDouble(firstMemberAt({&effect, atlas}, "scale"), 0.05, 8,
                                  "Director screen effect sprite atlas scale is invalid")
                       .value_or(sprite.scale);
    sprite.opacity = optionalDouble(firstMemberAt({&effect, atlas}, "opacity"), 0, 1,
                                    "Director screen effect sprite atlas opacity is invalid")
                         .value_or(sprite.opacity);
    sprite.rotationDegrees = optionalDouble(firstMemberAt({&effect, atlas}, "rotationDegrees"), -1080, 1080,
                                            "Director screen effect sprite atlas rotation is invalid")
                                 .value_or(sprite.rotationDegrees);
    sprite.anchor =
        optionalChoice(firstMemberAt({&effect, atlas}, "anchor"), {"center", "top", "bottom", "left", "right"},
                       "Director screen effect sprite atlas anchor is invalid")
            .value_or(sprite.anchor);
    sprite.blendMode = optionalChoice(firstMemberAt({&effect, atlas}, "blendMode"), {"normal", "screen", "additive"},
                                      "Director screen effect sprite atlas blend mode is invalid")
                           .value_or(sprite.blendMode);
    // Read from the atlas object alone; a spawn written on the effect is not looked at.
    sprite.spawn = spriteAtlasSpawn(memberAt(*atlas, "spawn"));

    const auto frameCount = sprite.asset.atlas.frameCount;
    // A written duration is kept as it is, even if it is shorter or longer than one pass of the
    // frames. Only the shared field gets the computed fallback; sprite.durationMs stays empty,
    // which keeps the two cases apart.
    auto defaultDurationMs = sprite.durationMs;
    if (!defaultDurationMs) {
        // Only a vanishingly small frame rate takes the playing time past 64 bits.
        const double computed = std::ceil(static_cast<double>(frameCount) / sprite.fps * 1000);
        // At 12 fps, 10 frames take 833.33 ms, rounded up to 834. The upper bound is 2^63, the
        // first double too large for the cast below, and infinity fails the same test.
        if (!(computed >= 1 && computed < 9223372036854775808.0))
            failSchema("Director screen effect sprite atlas fps is invalid");
        defaultDurationMs = static_cast<std::int64_t>(computed);
    }
    definition.fps = sprite.fps;
    // A frameCount written on the effect is not read for an atlas; the asset's own count is used.
    definition.frameCount = frameCount;
    definition.defaultDurationMs = defaultDurationMs;
    definition.spriteAtlas = std::move(sprite);
}

}  // namespace

std::string_view toString(DirectorScreenEffectKind kind) {
    return kind == DirectorScreenEffectKind::spriteAtlas ? "spriteAtlas" : "runtimePrimitive";
}

std::string_view toString(DirectorScreenEffectPrimitive primitive) {
    switch (primitive) {
        case DirectorScreenEffectPrimitive::pointerLockRing:
            return "pointerLockRing";
        case DirectorScreenEffectPrimitive::projectile:
            return "projectile";
        case DirectorScreenEffectPrimitive::swarmEmitter:
            return "swarmEmitter";
        case DirectorScreenEffectPrimitive::radialEmitter:
            return "radialEmitter";
        case DirectorScreenEffectPrimitive::trail:
            return "trail";
        case DirectorScreenEffectPrimitive::screenFlash:
            return "screenFlash";
        case DirectorScreenEffectPrimitive::impactBurst:
            return "impactBurst";
    }
    // Reached only by a value outside the listed enumerators; a new one needs its own case, or it
    // would be written as pointerLockRing.
    return "pointerLockRing";
}

std::optional<DirectorScreenEffectKind> directorScreenEffectKindFromString(std::string_view raw) {
    for (const auto kind : allKinds) {
        if (toString(kind) == raw) return kind;
    }
    return std::nullopt;
}

std::optional<DirectorScreenEffectPrimitive> directorScreenEffectPrimitiveFromString(std::string_view raw) {
    for (const auto primitive : allPrimitives) {
        if (toString(primitive) == raw) return primitive;
    }
    return std::nullopt;
}

DirectorScreenEffectDefinition DirectorScreenEffectDefinition::read(const JSONValue& json,
                                                                    const AssetsById& assetsById) {
    const auto* effect = json.object();
    if (effect == nullptr) failSchema("Director screen effect definition is invalid");
    const auto* effectIdValue = memberAt(*effect, "effectId");
    const auto* effectId = effectIdValue ? effectIdValue->string() : nullptr;
    const auto* kindValue = memberAt(*effect, "kind");
    const auto* kindName = kindValue ? kindValue->string() : nullptr;
    const auto kind = kindName ? directorScreenEffectKindFromString(*kindName) : std::nullopt;
    // Id and kind are settled first, because the kind picks the reader below. A bad id, a missing
    // kind and an unknown kind all give the same message.
    if (effectId == nullptr || !isIdentifier(*effectId, 120) || !kind)
        failSchema("Director screen effect definition is invalid");

    DirectorScreenEffectDefinition definition;
    definition.effectId = *effectId;
    definition.kind = *kind;
    // A display name of another JSON type is dropped, not refused.
    if (const auto* displayName = memberAt(*effect, "displayName"); displayName && displayName->string()) {
        definition.displayName = *displayName->string();
    }
    // Kept unchecked; an explicit null is stored as a JSON null, which differs from leaving the
    // key out.
    if (const auto* metadata = memberAt(*effect, "metadata")) definition.metadata = *metadata;
    if (*kind == DirectorScreenEffectKind::runtimePrimitive) {
        readPrimitive(definition, *effect);
    } else {
        readSpriteAtlas(definition, *effect, assetsById);
    }
    return definition;
}

DirectorScreenEffects DirectorScreenEffects::read(const JSONValue& json,
                                                  const std::vector<DirectorScreenEffectAssetResource>& assets) {
    const auto* root = json.object();
    if (root == nullptr) failSchema("Director screen effects graph is invalid");
    const auto* schemaVersion = memberAt(*root, "schemaVersion");
    if (schemaVersion == nullptr || schemaVersion->string() == nullptr ||
        *schemaVersion->string() != "director-screen-effects.v1") {
        failSchema("Director screen effects graph is invalid");
    }
    const auto* effectsValue = memberAt(*root, "effects");
    const auto* effects = effectsValue ? effectsValue->array() : nullptr;
    // An empty list is refused like a missing one; 200 effects pass and 201 fail.
    if (effects == nullptr || effects->empty() || effects->size() > maximumEffects) {
        failSchema("Director screen effects graph is invalid");
    }

    // Every asset is checked, used or not, before any effect is read.
    DirectorScreenEffectDefinition::AssetsById assetsById;
    for (const auto& asset : assets) {
        if (!assetsById.emplace(asset.assetId, asset).second)
            failSchema("Director screen effect asset ids must be unique");
    }

    std::vector<DirectorScreenEffectDefinition> definitions;
    definitions.reserve(effects->size());
    for (const auto& effect : *effects) definitions.push_back(DirectorScreenEffectDefinition::read(effect, assetsById));

    // Ids are compared only once every effect has read.
    DirectorScreenEffects document;
    for (auto& definition : definitions) {
        // The key needs its own copy, since the definition that holds the id is moved into the map
        // in the same call.
        auto effectId = definition.effectId;
        if (!document.effectsById.emplace(std::move(effectId), std::move(definition)).second) {
            failSchema("Director screen effect ids must be unique");
        }
    }
    return document;
}

// The result points into this object's map, so it must not outlive the document or its entry. The
// map's transparent comparison allows the search without building a std::string.
const DirectorScreenEffectDefinition* DirectorScreenEffects::effect(std::string_view effectId) const {
    const auto found = effectsById.find(effectId);
    return found == effectsById.end() ? nullptr : &found->second;
}

}  // namespace plovtern
