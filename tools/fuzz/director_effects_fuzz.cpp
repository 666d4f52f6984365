// Any bytes as a director pack's screen effects document, parsed and read the way a pack load reads it,
// against a fixed list of sprite-atlas assets: refused with "cache_manifest_schema_invalid" only and no
// details, or read whole. A document that reads has one definition per effect, each found by its own
// id, with its metadata and display name as written and every value inside its bounds; a sprite atlas
// names a listed asset and takes its frame count from it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzJSON.hpp"
#include "FuzzSupport.hpp"
#include "director/DirectorScreenEffects.hpp"
#include "platform/JSONParsing.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace {

using namespace plovtern;

// Builds one listed asset with square cells. The id is copied rather than moved because the file
// path below is still built from it.
DirectorScreenEffectAssetResource asset(std::string assetId, std::int64_t columns, std::int64_t rows,
                                        std::int64_t frameCount, std::int64_t cellPx) {
    return {.assetId = assetId,
            .fileURL = "/pack/effects/assets/" + assetId + ".png",
            .contentType = "image/png",
            .atlas = {.columns = columns,
                      .rows = rows,
                      .frameCount = frameCount,
                      .cellWidthPx = cellPx,
                      .cellHeightPx = cellPx,
                      .readingOrder = std::nullopt}};
}

// One static list serves both the read and the checks, so a definition's asset can be compared in
// full with the entry it came from. In each entry the frame count fills the grid: 4 columns by 2
// rows give 8 frames, 128 by 128 give 16384.
const std::vector<DirectorScreenEffectAssetResource>& assets() {
    static const std::vector<DirectorScreenEffectAssetResource> list{
        asset("sparks", 4, 2, 8, 64),
        asset("puff", 5, 2, 10, 32),
        asset("tiny", 1, 1, 1, 1),
        asset("big", 128, 128, 16384, 16384),
        asset(std::string(160, 'L'), 1, 1, 1, 8),  // listed, too long for an effect to name
    };
    return list;
}

// Accepts 1 to 120 bytes of ASCII letters, digits and four punctuation marks. The ranges are
// spelled out so that neither the locale nor a negative char can change the answer.
bool isIdentifier(std::string_view text) {
    return !text.empty() && text.size() <= 120 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '-';
    });
}

// Both ends are inclusive. NaN fails both comparisons, so it counts as out of bounds.
bool within(double value, double lowest, double highest) { return value >= lowest && value <= highest; }

// An absent value passes, so a caller that needs the value present has to test for that itself.
template <typename T>
bool within(const std::optional<T>& value, double lowest, double highest) {
    return !value || within(static_cast<double>(*value), lowest, highest);
}

void checkSpriteAtlas(const DirectorScreenEffectDefinition& definition) {
    // Comes first because the lines below dereference the sprite atlas.
    if (definition.primitive || !definition.spriteAtlas) fuzz::contractBroken();
    const auto& sprite = *definition.spriteAtlas;
    // Looks the asset up by id, then compares the whole record, so a right id with another path or
    // grid still fails. The 160-letter id is in the list, but fails the identifier test.
    const auto listed = std::find_if(assets().begin(), assets().end(),
                                     [&](const auto& asset) { return asset.assetId == sprite.asset.assetId; });
    if (listed == assets().end() || *listed != sprite.asset || !isIdentifier(sprite.asset.assetId)) {
        fuzz::contractBroken();
    }
    // An empty definition fps differs from any sprite fps, so this also demands that it is set.
    // Zero is excluded, hence no call to within, and the negated form makes NaN fail.
    if (definition.fps != sprite.fps || !(sprite.fps > 0 && sprite.fps <= 240)) fuzz::contractBroken();
    if (definition.frameCount != sprite.asset.atlas.frameCount) fuzz::contractBroken();
    // With no sprite duration, the default must still exist and be at least 1, and no upper limit
    // is checked for it; with one, the two must be equal.
    if (!within(sprite.durationMs, 1, 600000) || !definition.defaultDurationMs || *definition.defaultDurationMs < 1 ||
        (sprite.durationMs && definition.defaultDurationMs != sprite.durationMs)) {
        fuzz::contractBroken();
    }
    if (!within(sprite.scale, 0.05, 8) || !within(sprite.opacity, 0, 1) ||
        !within(sprite.rotationDegrees, -1080, 1080)) {
        fuzz::contractBroken();
    }
    const std::vector<std::string_view> anchors{"center", "top", "bottom", "left", "right"};
    const std::vector<std::string_view> blendModes{"normal", "screen", "additive"};
    if (std::find(anchors.begin(), anchors.end(), sprite.anchor) == anchors.end() ||
        std::find(blendModes.begin(), blendModes.end(), sprite.blendMode) == blendModes.end()) {
        fuzz::contractBroken();
    }
    const auto& spawn = sprite.spawn;
    if (!within(static_cast<double>(spawn.count), 1, 256) || !within(spawn.spreadX, 0, 20000) ||
        !within(spawn.spreadY, 0, 20000) || !within(static_cast<double>(spawn.staggerMs), 0, 60000)) {
        fuzz::contractBroken();
    }
}

void checkDefinition(const DirectorScreenEffects& effects, const std::string& effectId,
                     const DirectorScreenEffectDefinition& definition, const JSONValue::Array& written) {
    // Compares addresses, so the definition must be passed by reference from the map itself; a
    // copy would fail here.
    if (definition.effectId != effectId || !isIdentifier(effectId) || effects.effect(effectId) != &definition) {
        fuzz::contractBroken();
    }
    // Ids are unique, so exactly one written effect carries this one.
    const auto source = std::find_if(written.begin(), written.end(), [&](const JSONValue& effect) {
        // Dereferenced unchecked: this runs only after the read accepted the document, which
        // requires each effect to be an object with a string id.
        const auto found = effect.object()->find("effectId");
        return *found->second.string() == effectId;
    });
    if (source == written.end()) fuzz::contractBroken();
    const auto& object = *source->object();
    const auto metadata = object.find("metadata");
    // Only a missing key may read as no metadata; a null written there must be kept as a value.
    if (definition.metadata != (metadata == object.end() ? std::nullopt : std::optional(metadata->second))) {
        fuzz::contractBroken();
    }
    const auto displayName = object.find("displayName");
    // A display name that is missing or not a string leaves this null, and the definition must
    // then have none.
    const std::string* name = displayName == object.end() ? nullptr : displayName->second.string();
    if (definition.displayName != (name ? std::optional(*name) : std::nullopt)) fuzz::contractBroken();
    // The two kinds exclude each other's fields, so a sprite atlas must return before the
    // primitive checks.
    if (definition.kind == DirectorScreenEffectKind::spriteAtlas) {
        checkSpriteAtlas(definition);
        return;
    }
    if (!definition.primitive || definition.spriteAtlas) fuzz::contractBroken();
    if ((definition.fps && !(*definition.fps > 0 && *definition.fps <= 240)) ||
        !within(definition.frameCount, 1, 100000) || !within(definition.defaultDurationMs, 1, 600000)) {
        fuzz::contractBroken();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = fuzz::jsonOf(data, size);
    if (!json) return 0;
    try {
        const auto effects = DirectorScreenEffects::read(*json, assets());
        const auto& written = *json->object()->at("effects").array();
        // Definitions are keyed by id, so a repeated id would show here: two effects sharing one
        // would leave 1 definition against 2 written.
        if (effects.effectsById.size() != written.size() || written.empty() || written.size() > 200) {
            fuzz::contractBroken();
        }
        for (const auto& [effectId, definition] : effects.effectsById) {
            checkDefinition(effects, effectId, definition, written);
        }
    } catch (const DesktopBridgeFailure& failure) {
        // Any other exception type is not caught and ends the run as a crash.
        if (failure.code != "cache_manifest_schema_invalid" || failure.details) fuzz::contractBroken();
    }
    return 0;
}
