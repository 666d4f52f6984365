/*
 * Tests reading a screen-effects document and a list of asset resources into effect definitions.
 * Many tests parse the same good document, apply one small edit and then check the definitions or
 * the exact failure message, so each table row shows what a single change does. Tests of sprite
 * values, computed durations and grid limits use a smaller document with one sprite effect
 * instead. Since refusals share one failure code, the messages are what tell the rules apart and
 * also what pins the order of the checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "director/DirectorScreenEffects.hpp"
#include "platform/JSONParsing.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"

using namespace plovtern;
using nlohmann::json;

namespace {

// Four effects: a primitive using every key at its bounds, a bare primitive, a sprite atlas whose values
// come from both places, and a bare sprite atlas that leaves its duration to be computed.
constexpr std::string_view goodDocumentText = R"({
  "schemaVersion": "director-screen-effects.v1",
  "comment": "keys nobody reads are ignored",
  "effects": [
    {"effectId": "lock.ring:v1-a_b", "kind": "runtimePrimitive", "primitive": "pointerLockRing",
     "displayName": "Lock ring", "fps": 240, "frameCount": 12.0, "defaultDurationMs": 600000,
     "metadata": {"primaryColor": "#33ccff", "tuning": {"": [1, 2.5, null, true, "x"]}}},
    {"effectId": "swarm", "kind": "runtimePrimitive", "primitive": "swarmEmitter", "durationMs": 5,
     "metadata": "just text"},
    {"effectId": "sparks", "kind": "spriteAtlas", "displayName": 5, "fps": 20, "scale": 2, "anchor": "bottom",
     "durationMs": 9, "defaultDurationMs": 7,
     "atlas": {"assetId": "sparks.sheet", "fps": 10, "scale": 3, "opacity": 0.5, "rotationDegrees": -1080,
               "anchor": "top", "blendMode": "additive", "durationMs": 1500,
               "spawn": {"count": 256, "spreadX": 20000, "spreadY": 0.5, "staggerMs": 60000,
                         "randomizeRotation": true}}},
    {"effectId": "Puff", "kind": "spriteAtlas", "fps": 12, "atlas": {"assetId": "puff"}}
  ]
})";

// Parses the text anew on each call, so an edit made for one table row cannot leak into the next.
json goodDocument() { return parseJSON(goodDocumentText); }

// The frame count is separate from the grid size, so a test can leave cells unused or ask for more
// frames than fit. Cells are 64 by 64 pixels and the reading order is absent unless given.
DirectorPackScreenEffectAssetAtlasPayload layout(std::int64_t columns, std::int64_t rows, std::int64_t frameCount,
                                                 std::int64_t cellWidthPx = 64, std::int64_t cellHeightPx = 64,
                                                 std::optional<std::string> readingOrder = std::nullopt) {
    return {.columns = columns,
            .rows = rows,
            .frameCount = frameCount,
            .cellWidthPx = cellWidthPx,
            .cellHeightPx = cellHeightPx,
            .readingOrder = std::move(readingOrder)};
}

DirectorScreenEffectAssetResource asset(std::string assetId, DirectorPackScreenEffectAssetAtlasPayload atlas) {
    // The id is copied, not moved, because the next initializer still needs it to build the path:
    // "a" gives "/packs/p1/effects/assets/a.png".
    return {.assetId = assetId,
            .fileURL = "/packs/p1/effects/assets/" + assetId + ".png",
            .contentType = "image/png",
            .atlas = std::move(atlas)};
}

// The manifest admits 160-character asset ids; effects can name only 120.
const std::string longAssetId(160, 'L');

// The order matters to the callers: tests take index 0 as the sparks sheet and index 1 as puff.
// The puff grid of 5 by 2 holds the 10 frames from which Puff's duration is computed. No effect in
// the good document names the third asset.
std::vector<DirectorScreenEffectAssetResource> goodAssets() {
    auto puff = asset("puff", layout(5, 2, 10, 32, 32));
    puff.contentType = "image/webp";
    puff.fileURL = "/packs/p1/effects/assets/puff.webp";
    return {asset("sparks.sheet", layout(4, 2, 8, 64, 48, "columnMajor")), puff, asset(longAssetId, layout(1, 1, 1))};
}

DirectorScreenEffects read(const json& document,
                           const std::vector<DirectorScreenEffectAssetResource>& assets = goodAssets()) {
    return DirectorScreenEffects::read(*JSONValue::fromAny(document), assets);
}

// The message of the failure reading the document throws, checked for its code and missing details.
std::string failureMessage(const json& document,
                           const std::vector<DirectorScreenEffectAssetResource>& assets = goodAssets()) {
    // The result is discarded on purpose, since only the thrown failure counts here.
    const auto failure = plovtern::testing::failureOf([&] { (void)read(document, assets); });
    // Both expectations are non-fatal, so the message is still returned and the caller can print
    // its row name beside a mismatch.
    EXPECT_EQ(failure.code, "cache_manifest_schema_invalid");
    EXPECT_FALSE(failure.details.has_value());
    return failure.message;
}

using Edit = std::function<void(json&)>;

// Writes a value at a JSON pointer, replacing the member or adding it when it is missing. Setting
// "/effects/3/atlas/scale", for example, adds a key that the good document does not have. The
// pointer is parsed when the edit is created, so a malformed one throws while the table is being
// built, not when its row runs.
Edit setAt(std::string_view pointer, json value) {
    return
        [pointer = json::json_pointer(std::string(pointer)), value = std::move(value)](json& d) { d[pointer] = value; };
}

// Finds the parent through the pointer and erases the last part by name, so "/effects/1/kind"
// removes "kind" from effect 1. This works on object members only, because erasing by name throws
// on an array. A misspelt last part erases nothing and leaves the document as it was.
Edit eraseAt(std::string_view pointer) {
    return [pointer = json::json_pointer(std::string(pointer))](json& d) {
        d[pointer.parent_pointer()].erase(pointer.back());
    };
}

// Applies the edits in argument order to the same document, so the second sees what the first left
// behind. Rows use it to break two rules at once, or to remove a value that would otherwise hide
// the one being tested.
Edit bothEdits(Edit first, Edit second) {
    return [first = std::move(first), second = std::move(second)](json& d) {
        first(d);
        second(d);
    };
}

// Distinct ids: "e0", "e1", ...
json numberedEffects(const json& effect, int count) {
    json array = json::array();
    for (int i = 0; i < count; ++i) {
        array.push_back(effect);
        // Only the id differs between the copies, so they pass the uniqueness check and share
        // whatever else the effect holds.
        array.back()["effectId"] = "e" + std::to_string(i);
    }
    return array;
}

// A document of one sprite-atlas effect on the asset "a".
json spriteDocument(const json& effectKeys, const json& atlasKeys) {
    // The id, kind and asset are written after the row's own keys, so a row cannot replace them by
    // accident. No fps is filled in: a row must give one on the effect or in the atlas, or else
    // expect the fps failure.
    json effect = effectKeys;
    effect["effectId"] = "one";
    effect["kind"] = "spriteAtlas";
    effect["atlas"] = atlasKeys;
    effect["atlas"]["assetId"] = "a";
    return json{{"schemaVersion", "director-screen-effects.v1"}, {"effects", json::array({effect})}};
}

// Returns a reference into the given effects, so it is valid only while they live. The map must
// not be empty.
const DirectorScreenEffectDefinition& onlyEffect(const DirectorScreenEffects& effects) {
    return effects.effectsById.begin()->second;
}

}  // namespace

// Compares the good document with definitions written out by hand. A sprite effect's frame count
// comes from its asset's layout, 8 for sparks, and its fps is stored both in the definition and in
// the atlas part. The displayName 5 of sparks reads as no name instead of failing.
TEST(DirectorScreenEffects, ReadsAGoodDocumentWhole) {
    const auto assets = goodAssets();
    const auto effects = read(goodDocument(), assets);
    // Takes the expected metadata from the document itself, so the nested value need not be
    // written a second time.
    const auto metadataOf = [](std::size_t index) {
        return JSONValue::fromAny(goodDocument()["effects"][index]["metadata"]);
    };

    DirectorScreenEffects expected;
    // The document writes frameCount as 12.0, which counts as the whole number 12.
    expected.effectsById["lock.ring:v1-a_b"] = {.effectId = "lock.ring:v1-a_b",
                                                .displayName = "Lock ring",
                                                .kind = DirectorScreenEffectKind::runtimePrimitive,
                                                .primitive = DirectorScreenEffectPrimitive::pointerLockRing,
                                                .spriteAtlas = std::nullopt,
                                                .fps = 240,
                                                .frameCount = 12,
                                                .defaultDurationMs = 600000,
                                                .metadata = metadataOf(0)};
    // "durationMs" is not a primitive's key: no default duration.
    expected.effectsById["swarm"] = {.effectId = "swarm",
                                     .displayName = std::nullopt,
                                     .kind = DirectorScreenEffectKind::runtimePrimitive,
                                     .primitive = DirectorScreenEffectPrimitive::swarmEmitter,
                                     .spriteAtlas = std::nullopt,
                                     .fps = std::nullopt,
                                     .frameCount = std::nullopt,
                                     .defaultDurationMs = std::nullopt,
                                     .metadata = JSONValue("just text")};
    // fps and durationMs come from the atlas first; scale and anchor from the effect first.
    expected.effectsById["sparks"] = {
        .effectId = "sparks",
        .displayName = std::nullopt,
        .kind = DirectorScreenEffectKind::spriteAtlas,
        .primitive = std::nullopt,
        .spriteAtlas = DirectorScreenEffectSpriteAtlasDefinition{.asset = assets[0],
                                                                 .fps = 10,
                                                                 .durationMs = 1500,
                                                                 .scale = 2,
                                                                 .opacity = 0.5,
                                                                 .rotationDegrees = -1080,
                                                                 .anchor = "bottom",
                                                                 .blendMode = "additive",
                                                                 .spawn = {.count = 256,
                                                                           .spreadX = 20000,
                                                                           .spreadY = 0.5,
                                                                           .staggerMs = 60000,
                                                                           .randomizeRotation = true}},
        .fps = 10,
        .frameCount = 8,
        .defaultDurationMs = 1500,
        .metadata = std::nullopt};
    // 10 frames at 12 fps play for 833.3 ms, rounded up.
    expected.effectsById["Puff"] = {.effectId = "Puff",
                                    .displayName = std::nullopt,
                                    .kind = DirectorScreenEffectKind::spriteAtlas,
                                    .primitive = std::nullopt,
                                    .spriteAtlas = DirectorScreenEffectSpriteAtlasDefinition{.asset = assets[1],
                                                                                             .fps = 12,
                                                                                             .durationMs = std::nullopt,
                                                                                             .scale = 1,
                                                                                             .opacity = 1,
                                                                                             .rotationDegrees = 0,
                                                                                             .anchor = "center",
                                                                                             .blendMode = "normal",
                                                                                             .spawn = {}},
                                    .fps = 12,
                                    .frameCount = 10,
                                    .defaultDurationMs = 834,
                                    .metadata = std::nullopt};
    EXPECT_EQ(effects, expected);
    // The resource travels whole: path, content type and layout with its reading order.
    EXPECT_EQ(effects.effect("sparks")->spriteAtlas->asset.atlas.readingOrder, "columnMajor");
    // Puff's asset differs from the helper's defaults in path and content type, so these two
    // checks would notice values rebuilt from the id instead of copied from the resource.
    EXPECT_EQ(effects.effect("Puff")->spriteAtlas->asset.fileURL, "/packs/p1/effects/assets/puff.webp");
    EXPECT_EQ(effects.effect("Puff")->spriteAtlas->asset.contentType, "image/webp");
}

TEST(DirectorScreenEffects, FindsAnEffectByItsExactId) {
    const auto effects = read(goodDocument());
    // A fatal check, because the loop below would pass without testing anything if the map were
    // empty.
    ASSERT_EQ(effects.effectsById.size(), 4u);
    for (const auto& [effectId, definition] : effects.effectsById) {
        EXPECT_EQ(definition.effectId, effectId);
        // Compares addresses, not values: the lookup must return the stored definition itself and
        // not a copy.
        EXPECT_EQ(effects.effect(effectId), &definition) << effectId;
    }
    // Near misses: wrong case, a trailing space, the front part of a real id, an asset id instead
    // of an effect id, and the empty string.
    for (const std::string_view unknown : {"puff", "PUFF", "Sparks", "sparks ", "lock.ring", "sparks.sheet", ""}) {
        EXPECT_EQ(effects.effect(unknown), nullptr) << unknown;
    }
}

TEST(DirectorScreenEffects, KeepsMetadataAsWrittenForEitherKind) {
    // Between them the values cover an object, an array, a string, a number, a bool and null at
    // the top level, with empty containers and a null nested inside the first one.
    const std::vector<json> values{
        json::parse(R"({"primaryColor": "00ff88", "emitterCount": 1e6, "deep": {"a": [[], {}, null, -0.5]}})"),
        json::object(),
        json::array({1, "two", nullptr}),
        "a string",
        12.5,
        false,
        nullptr,
    };
    // Effect 0 is a primitive and effect 3 a sprite atlas, so both ways of reading an effect are
    // covered.
    for (const std::size_t index : {0u, 3u}) {
        for (const auto& value : values) {
            auto document = goodDocument();
            // Replaces the metadata of effect 0 but adds it to effect 3, which has none in the
            // good document.
            document["effects"][index]["metadata"] = value;
            const auto effects = read(document);
            const auto& definition = effects.effectsById.at(document["effects"][index]["effectId"]);
            EXPECT_EQ(definition.metadata, JSONValue::fromAny(value)) << index << " " << value.dump();
        }
        // Starts from a fresh document, because the loop above worked on its own copies. For
        // effect 3 the erase changes nothing, and the check then covers metadata that was not
        // there to begin with.
        auto document = goodDocument();
        document["effects"][index].erase("metadata");
        EXPECT_FALSE(read(document).effectsById.at(document["effects"][index]["effectId"]).metadata.has_value());
    }
    // Null is a present value of its own, never the same as no metadata.
    auto document = goodDocument();
    document["effects"][0]["metadata"] = nullptr;
    const auto effects = read(document);
    const auto& metadata = effects.effect("lock.ring:v1-a_b")->metadata;
    // Must be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(metadata.has_value());
    EXPECT_TRUE(metadata->isNull());
}

// Each row changes the good document to a value lying just inside a limit, or puts odd values
// under keys that the effect's kind does not read. The test of refusals below holds the matching
// values just outside, such as 201 effects against 200 here.
TEST(DirectorScreenEffects, AcceptsTheEdgesOfEveryRule) {
    // The swarm effect names no asset and has only a few keys, so copies of it test the effect
    // count without bringing in other rules.
    const json primitive = goodDocument()["effects"][1];
    // The fps of 1e-300 passes on the primitive at index 0. On a sprite atlas without a written
    // duration the same value is refused, because the playing time has to be computed from it.
    // Rows that pair two edits put the low limit on one sprite effect and the high limit on the
    // other, which also covers both places a value may stand.
    const std::vector<std::pair<std::string_view, Edit>> rows{
        {"200 effects", [&](json& d) { d["effects"] = numberedEffects(primitive, 200); }},
        {"1 effect", [&](json& d) { d["effects"] = json::array({primitive}); }},
        {"120-character effect id", setAt("/effects/1/effectId", std::string(120, 'z'))},
        {"ids differing only in case", setAt("/effects/1/effectId", "PUFF")},
        {"no assets used by primitives", [&](json& d) { d["effects"] = json::array({primitive}); }},
        {"tiny primitive fps", setAt("/effects/0/fps", 1e-300)},
        {"frameCount 1", setAt("/effects/0/frameCount", 1)},
        {"frameCount 100000", setAt("/effects/0/frameCount", 100000)},
        {"defaultDurationMs 1", setAt("/effects/0/defaultDurationMs", 1)},
        {"a primitive's durationMs is not read", setAt("/effects/1/durationMs", "anything")},
        {"a primitive's atlas is not read", setAt("/effects/1/atlas", 5)},
        {"a sprite atlas's primitive is not read", setAt("/effects/3/primitive", "nothing")},
        {"a sprite atlas's frameCount is not read", setAt("/effects/3/frameCount", -1)},
        {"atlas fps 240", setAt("/effects/2/atlas/fps", 240)},
        {"durationMs 1 and 600000",
         bothEdits(setAt("/effects/2/atlas/durationMs", 1), setAt("/effects/3/atlas/durationMs", 600000))},
        {"scale 0.05 and 8", bothEdits(setAt("/effects/2/scale", 0.05), setAt("/effects/3/atlas/scale", 8))},
        {"opacity 0 and 1", bothEdits(setAt("/effects/2/opacity", 0), setAt("/effects/3/atlas/opacity", 1))},
        {"rotation 1080", setAt("/effects/2/rotationDegrees", 1080)},
        {"every anchor",
         [&](json& d) {
             // Builds the new array completely before the assignment replaces the old one, so
             // reading effect 3 from the same document is fine.
             d["effects"] = numberedEffects(d["effects"][3], 5);
             // The counter moves along with the names, so e0 gets "center", e1 "top" and so on up
             // to e4 with "right". Five copies are needed for the five anchors.
             for (int i = 0; const char* anchor : {"center", "top", "bottom", "left", "right"}) {
                 d["effects"][i++]["anchor"] = anchor;
             }
         }},
        {"every blend mode",
         [&](json& d) {
             // Same pairing as for the anchors, but the value is written into the atlas, so
             // between them the two rows cover both places.
             d["effects"] = numberedEffects(d["effects"][3], 3);
             for (int i = 0; const char* blendMode : {"normal", "screen", "additive"}) {
                 d["effects"][i++]["atlas"]["blendMode"] = blendMode;
             }
         }},
        {"spawn lows",
         setAt("/effects/2/atlas/spawn", json{{"count", 1}, {"spreadX", 0}, {"spreadY", 0}, {"staggerMs", 0}})},
        {"spawn count written with a fraction of zero", setAt("/effects/2/atlas/spawn/count", 3.0)},
        {"an unusable long asset listed but not named", [](json&) {}},
    };
    // Every row gets its own document, and the row name is printed when a read throws.
    for (const auto& [name, edit] : rows) {
        auto document = goodDocument();
        edit(document);
        EXPECT_NO_THROW((void)read(document)) << name;
    }

    // The row above shows only that 200 effects do not throw. This shows that none of them is
    // dropped.
    auto document = goodDocument();
    document["effects"] = numberedEffects(primitive, 200);
    EXPECT_EQ(read(document).effectsById.size(), 200u);

    // Every primitive name, matched exactly.
    for (const auto name :
         {"pointerLockRing", "projectile", "swarmEmitter", "radialEmitter", "trail", "screenFlash", "impactBurst"}) {
        // Effect 1 keeps the id "swarm" while its primitive changes, so the lookup below still
        // finds it. Turning the result back into text shows that the name was mapped to its own
        // value and not to a neighbour.
        auto one = goodDocument();
        one["effects"][1]["primitive"] = name;
        EXPECT_EQ(toString(*read(one).effect("swarm")->primitive), name);
    }
}

// Each row breaks the good document in one respect and names the message expected for it. The rows
// follow the reading order: the document's shape, the keys common to both kinds, a primitive's
// keys, then a sprite atlas's keys.
TEST(DirectorScreenEffects, RefusesEachBrokenRuleWithItsMessage) {
    // The texts are written out here instead of being taken from the reader, so a changed wording
    // fails the test. A bad fps has a different message for each kind of effect, while a bad
    // duration has the same one for both.
    const std::string graph = "Director screen effects graph is invalid";
    const std::string definition = "Director screen effect definition is invalid";
    const std::string primitive = "Director screen effect primitive is invalid";
    const std::string fps = "Director screen effect fps is invalid";
    const std::string frameCount = "Director screen effect frameCount is invalid";
    const std::string duration = "Director screen effect duration is invalid";
    const std::string asset = "Director screen effect sprite atlas asset is invalid";
    const std::string atlasFps = "Director screen effect sprite atlas fps is invalid";
    const std::string scale = "Director screen effect sprite atlas scale is invalid";
    const std::string opacity = "Director screen effect sprite atlas opacity is invalid";
    const std::string rotation = "Director screen effect sprite atlas rotation is invalid";
    const std::string anchor = "Director screen effect sprite atlas anchor is invalid";
    const std::string blendMode = "Director screen effect sprite atlas blend mode is invalid";
    const std::string spawn = "Director screen effect sprite atlas spawn is invalid";
    const std::string count = "Director screen effect sprite atlas spawn count is invalid";
    const std::string spreadX = "Director screen effect sprite atlas spawn spreadX is invalid";
    const std::string spreadY = "Director screen effect sprite atlas spawn spreadY is invalid";
    const std::string stagger = "Director screen effect sprite atlas spawn stagger is invalid";
    const json primitiveEffect = goodDocument()["effects"][1];

    // Where a value can stand in two places, the edit must reach the one that is read. An atlas
    // scale of 8.01 is noticed only after the effect's own scale is erased, and a string fps on
    // effect 3 counts because its atlas has none. The listed 160-character asset is refused
    // because an effect may name at most 120 characters. The 1e30 rows hold whole numbers far
    // beyond 64 bits, which must be refused before any conversion to an integer.
    const std::vector<std::tuple<std::string_view, Edit, std::string>> rows{
        {"root an array", [](json& d) { d = json::array({d}); }, graph},
        {"root a string", [](json& d) { d = "director-screen-effects.v1"; }, graph},
        {"schemaVersion missing", eraseAt("/schemaVersion"), graph},
        {"schemaVersion a number", setAt("/schemaVersion", 1), graph},
        {"schemaVersion null", setAt("/schemaVersion", nullptr), graph},
        {"another version", setAt("/schemaVersion", "director-screen-effects.v2"), graph},
        {"another case", setAt("/schemaVersion", "Director-Screen-Effects.v1"), graph},
        {"trailing space", setAt("/schemaVersion", "director-screen-effects.v1 "), graph},
        {"effects missing", eraseAt("/effects"), graph},
        {"effects an object", setAt("/effects", json{{"0", primitiveEffect}}), graph},
        {"effects empty", setAt("/effects", json::array()), graph},
        {"201 effects", [&](json& d) { d["effects"] = numberedEffects(primitiveEffect, 201); }, graph},

        {"effect a string", setAt("/effects/1", "swarm"), definition},
        {"effect null", setAt("/effects/1", nullptr), definition},
        {"effectId missing", eraseAt("/effects/1/effectId"), definition},
        {"effectId a number", setAt("/effects/1/effectId", 7), definition},
        {"effectId empty", setAt("/effects/1/effectId", ""), definition},
        {"effectId of 121 characters", setAt("/effects/1/effectId", std::string(121, 'z')), definition},
        {"effectId with a space", setAt("/effects/1/effectId", "my effect"), definition},
        {"effectId with a slash", setAt("/effects/1/effectId", "fx/one"), definition},
        {"effectId ending in a line break", setAt("/effects/1/effectId", "swarm\n"), definition},
        {"effectId not ASCII", setAt("/effects/1/effectId", "sw\xC3\xA4rm"), definition},
        {"kind missing", eraseAt("/effects/1/kind"), definition},
        {"kind of another case", setAt("/effects/1/kind", "RuntimePrimitive"), definition},
        {"kind unknown", setAt("/effects/1/kind", "shader"), definition},
        {"kind a number", setAt("/effects/1/kind", 0), definition},

        {"primitive missing", eraseAt("/effects/1/primitive"), primitive},
        {"primitive of another case", setAt("/effects/1/primitive", "SwarmEmitter"), primitive},
        {"primitive unknown", setAt("/effects/1/primitive", "confetti"), primitive},
        {"primitive null", setAt("/effects/1/primitive", nullptr), primitive},
        {"fps 240.5", setAt("/effects/0/fps", 240.5), fps},
        {"fps 0", setAt("/effects/0/fps", 0), fps},
        {"fps -1", setAt("/effects/0/fps", -1), fps},
        {"fps a string", setAt("/effects/0/fps", "12"), fps},
        {"fps null", setAt("/effects/0/fps", nullptr), fps},
        {"frameCount 12.5", setAt("/effects/0/frameCount", 12.5), frameCount},
        {"frameCount 100001", setAt("/effects/0/frameCount", 100001), frameCount},
        {"frameCount 0", setAt("/effects/0/frameCount", 0), frameCount},
        {"frameCount 1e30", setAt("/effects/0/frameCount", 1e30), frameCount},
        {"frameCount a bool", setAt("/effects/0/frameCount", true), frameCount},
        {"defaultDurationMs 600001", setAt("/effects/0/defaultDurationMs", 600001), duration},
        {"defaultDurationMs 0", setAt("/effects/0/defaultDurationMs", 0), duration},
        {"defaultDurationMs 1.5", setAt("/effects/0/defaultDurationMs", 1.5), duration},
        {"defaultDurationMs a string", setAt("/effects/0/defaultDurationMs", "100"), duration},

        {"atlas missing", eraseAt("/effects/3/atlas"), asset},
        {"atlas an array", setAt("/effects/3/atlas", json::array({json{{"assetId", "puff"}}})), asset},
        {"atlas null", setAt("/effects/3/atlas", nullptr), asset},
        {"assetId missing", eraseAt("/effects/3/atlas/assetId"), asset},
        {"assetId a number", setAt("/effects/3/atlas/assetId", 1), asset},
        {"assetId naming no asset", setAt("/effects/3/atlas/assetId", "smoke"), asset},
        {"assetId of another case", setAt("/effects/3/atlas/assetId", "Puff"), asset},
        {"assetId given on the effect only",
         bothEdits(eraseAt("/effects/3/atlas/assetId"), setAt("/effects/3/assetId", "puff")), asset},
        {"assetId of a listed 160-character asset", setAt("/effects/3/atlas/assetId", longAssetId), asset},
        {"no fps anywhere", eraseAt("/effects/3/fps"), atlasFps},
        {"atlas fps 0", setAt("/effects/2/atlas/fps", 0), atlasFps},
        {"atlas fps 241", setAt("/effects/2/atlas/fps", 241), atlasFps},
        {"effect fps a string", setAt("/effects/3/fps", "12"), atlasFps},
        {"atlas durationMs 0", setAt("/effects/2/atlas/durationMs", 0), duration},
        {"effect durationMs 600001",
         bothEdits(eraseAt("/effects/2/atlas/durationMs"), setAt("/effects/2/durationMs", 600001)), duration},
        {"effect defaultDurationMs 2.5", setAt("/effects/3/defaultDurationMs", 2.5), duration},
        {"scale 0.04", setAt("/effects/2/scale", 0.04), scale},
        {"atlas scale 8.01 without an effect scale",
         bothEdits(eraseAt("/effects/2/scale"), setAt("/effects/2/atlas/scale", 8.01)), scale},
        {"scale a string", setAt("/effects/3/scale", "2"), scale},
        {"opacity 1.01", setAt("/effects/2/atlas/opacity", 1.01), opacity},
        {"opacity below 0", setAt("/effects/3/opacity", -0.01), opacity},
        {"rotation 1080.5", setAt("/effects/2/rotationDegrees", 1080.5), rotation},
        {"rotation -1081", setAt("/effects/2/atlas/rotationDegrees", -1081), rotation},
        {"anchor a number over a good atlas anchor", setAt("/effects/2/anchor", 5), anchor},
        {"anchor with a capital", setAt("/effects/3/anchor", "Top"), anchor},
        {"anchor null", setAt("/effects/3/atlas/anchor", nullptr), anchor},
        {"anchor unknown", setAt("/effects/3/anchor", "middle"), anchor},
        {"blend mode unknown", setAt("/effects/2/atlas/blendMode", "multiply"), blendMode},
        {"blend mode with a capital", setAt("/effects/3/blendMode", "Normal"), blendMode},
        {"blend mode a bool", setAt("/effects/3/blendMode", true), blendMode},
        {"spawn an array", setAt("/effects/3/atlas/spawn", json::array()), spawn},
        {"spawn null", setAt("/effects/3/atlas/spawn", nullptr), spawn},
        {"spawn a number", setAt("/effects/3/atlas/spawn", 3), spawn},
        {"count 257", setAt("/effects/2/atlas/spawn/count", 257), count},
        {"count 0", setAt("/effects/2/atlas/spawn/count", 0), count},
        {"count 1e30", setAt("/effects/2/atlas/spawn/count", 1e30), count},
        {"count 1.5", setAt("/effects/2/atlas/spawn/count", 1.5), count},
        {"spreadX -1", setAt("/effects/2/atlas/spawn/spreadX", -1), spreadX},
        {"spreadX 20000.5", setAt("/effects/2/atlas/spawn/spreadX", 20000.5), spreadX},
        {"spreadY a string", setAt("/effects/2/atlas/spawn/spreadY", "1"), spreadY},
        {"staggerMs 60001", setAt("/effects/2/atlas/spawn/staggerMs", 60001), stagger},
        {"staggerMs 0.5", setAt("/effects/2/atlas/spawn/staggerMs", 0.5), stagger},
        {"staggerMs -1", setAt("/effects/2/atlas/spawn/staggerMs", -1), stagger},
    };
    for (const auto& [name, edit, message] : rows) {
        auto document = goodDocument();
        edit(document);
        // The helper also checks the failure's code and its missing details, so each row covers
        // those as well as the message.
        EXPECT_EQ(failureMessage(document), message) << name;
    }
}

// Most rows contain two faults and expect the message of the one checked first. The sprite rows
// form a chain: asset, fps, duration, scale, opacity, rotation, anchor, blend mode, spawn, and
// inside the spawn count, spreadX, spreadY, stagger. Swapping two neighbouring checks in the
// reader therefore makes a row fail.
TEST(DirectorScreenEffects, ReportsTheFirstFailedCheck) {
    // The second "puff" has another layout, which shows that the id alone makes it a repeat.
    auto duplicateAssets = goodAssets();
    duplicateAssets.push_back(asset("puff", layout(1, 1, 1)));
    // In the row with the later effect broken, effect 2 repeats the id "swarm" of effect 1, yet
    // the fps fault of effect 3 is reported. That can happen only if ids are compared after the
    // last effect is read. The rows at the end put a bad value in the place read first and leave a
    // good one in the other: an atlas fps of "10" is refused although the effect says 20.
    const std::vector<std::tuple<std::string_view, Edit, std::vector<DirectorScreenEffectAssetResource>, std::string>>
        rows{
            // Assets are checked, used or not, before any effect is read.
            {"repeated asset id, effects fine", [](json&) {}, duplicateAssets,
             "Director screen effect asset ids must be unique"},
            {"repeated asset id before a broken effect", setAt("/effects/0", 5), duplicateAssets,
             "Director screen effect asset ids must be unique"},
            {"repeated unused asset id",
             [](json& d) { d["effects"] = json::array({d["effects"][1]}); },
             {asset("x", layout(1, 1, 1)), asset("x", layout(2, 1, 2))},
             "Director screen effect asset ids must be unique"},
            {"graph before assets", eraseAt("/schemaVersion"), duplicateAssets,
             "Director screen effects graph is invalid"},
            // Ids are compared only after every effect has read.
            {"repeated id, the later effect broken",
             bothEdits(setAt("/effects/2/effectId", "swarm"), setAt("/effects/3/fps", 0)), goodAssets(),
             "Director screen effect sprite atlas fps is invalid"},
            {"repeated id, the repeat itself broken",
             bothEdits(setAt("/effects/3/effectId", "swarm"), eraseAt("/effects/3/atlas")), goodAssets(),
             "Director screen effect sprite atlas asset is invalid"},
            {"repeated id", setAt("/effects/3/effectId", "swarm"), goodAssets(),
             "Director screen effect ids must be unique"},
            // Within an effect, the order of the checks.
            {"earlier effect first", bothEdits(setAt("/effects/0/fps", 0), setAt("/effects/1/primitive", 1)),
             goodAssets(), "Director screen effect fps is invalid"},
            {"fps before frameCount", bothEdits(setAt("/effects/0/fps", 0), setAt("/effects/0/frameCount", 0)),
             goodAssets(), "Director screen effect fps is invalid"},
            {"frameCount before duration",
             bothEdits(setAt("/effects/0/frameCount", 0), setAt("/effects/0/defaultDurationMs", 0)), goodAssets(),
             "Director screen effect frameCount is invalid"},
            {"asset before fps", bothEdits(setAt("/effects/3/atlas/assetId", "nope"), eraseAt("/effects/3/fps")),
             goodAssets(), "Director screen effect sprite atlas asset is invalid"},
            {"fps before duration",
             bothEdits(setAt("/effects/2/atlas/fps", 0), setAt("/effects/2/atlas/durationMs", 0)), goodAssets(),
             "Director screen effect sprite atlas fps is invalid"},
            {"duration before scale", bothEdits(setAt("/effects/2/atlas/durationMs", 0), setAt("/effects/2/scale", 0)),
             goodAssets(), "Director screen effect duration is invalid"},
            {"scale before opacity", bothEdits(setAt("/effects/2/scale", 0), setAt("/effects/2/opacity", 2)),
             goodAssets(), "Director screen effect sprite atlas scale is invalid"},
            {"opacity before rotation",
             bothEdits(setAt("/effects/2/opacity", 2), setAt("/effects/2/rotationDegrees", 2000)), goodAssets(),
             "Director screen effect sprite atlas opacity is invalid"},
            {"rotation before anchor",
             bothEdits(setAt("/effects/2/rotationDegrees", 2000), setAt("/effects/2/anchor", "x")), goodAssets(),
             "Director screen effect sprite atlas rotation is invalid"},
            {"anchor before blend mode", bothEdits(setAt("/effects/2/anchor", "x"), setAt("/effects/2/blendMode", "x")),
             goodAssets(), "Director screen effect sprite atlas anchor is invalid"},
            {"blend mode before spawn",
             bothEdits(setAt("/effects/2/blendMode", "x"), setAt("/effects/2/atlas/spawn", 1)), goodAssets(),
             "Director screen effect sprite atlas blend mode is invalid"},
            {"count before spreads",
             bothEdits(setAt("/effects/2/atlas/spawn/count", 0), setAt("/effects/2/atlas/spawn/spreadX", -1)),
             goodAssets(), "Director screen effect sprite atlas spawn count is invalid"},
            {"spreadX before spreadY",
             bothEdits(setAt("/effects/2/atlas/spawn/spreadX", -1), setAt("/effects/2/atlas/spawn/spreadY", -1)),
             goodAssets(), "Director screen effect sprite atlas spawn spreadX is invalid"},
            {"spreadY before stagger",
             bothEdits(setAt("/effects/2/atlas/spawn/spreadY", -1), setAt("/effects/2/atlas/spawn/staggerMs", -1)),
             goodAssets(), "Director screen effect sprite atlas spawn spreadY is invalid"},
            // The first place that holds a key decides, even when its value is then refused.
            {"atlas fps refused over a good effect fps", setAt("/effects/2/atlas/fps", "10"), goodAssets(),
             "Director screen effect sprite atlas fps is invalid"},
            {"atlas fps null over a good effect fps", setAt("/effects/2/atlas/fps", nullptr), goodAssets(),
             "Director screen effect sprite atlas fps is invalid"},
            {"atlas durationMs null over good effect durations", setAt("/effects/2/atlas/durationMs", nullptr),
             goodAssets(), "Director screen effect duration is invalid"},
            {"effect durationMs refused over a good defaultDurationMs",
             bothEdits(eraseAt("/effects/2/atlas/durationMs"), setAt("/effects/2/durationMs", 0)), goodAssets(),
             "Director screen effect duration is invalid"},
            {"effect scale refused over a good atlas scale", setAt("/effects/2/scale", 9), goodAssets(),
             "Director screen effect sprite atlas scale is invalid"},
            {"effect blend mode refused over a good atlas one", setAt("/effects/2/blendMode", 1), goodAssets(),
             "Director screen effect sprite atlas blend mode is invalid"},
        };
    // Each row brings its own assets, because the repeated ids must be in the list and not in the
    // document.
    for (const auto& [name, edit, assets, message] : rows) {
        auto document = goodDocument();
        edit(document);
        EXPECT_EQ(failureMessage(document, assets), message) << name;
    }
}

// Shows which place wins when a sprite value is written more than once. For fps and durationMs the
// atlas comes before the effect, and defaultDurationMs is the last resort. For scale, opacity,
// rotation, anchor and blend mode the effect comes before the atlas. The spawn is read from the
// atlas alone.
TEST(DirectorScreenEffects, TakesEachSpriteValueFromTheFirstPlaceThatHasIt) {
    // The two key sets are merged into a one-effect document by spriteDocument, and check receives
    // the definition read from it.
    struct Row {
        std::string_view name;
        json effectKeys;
        json atlasKeys;
        std::function<void(const DirectorScreenEffectDefinition&)> check;
    };
    // Competing places hold different values, so the result tells where it came from: a durationMs
    // of 1 is the atlas's, 2 the effect's, and 3 the defaultDurationMs.
    const std::vector<Row> rows{
        {"fps from the atlas", {{"fps", 20}}, {{"fps", 10}}, [](const auto& d) { EXPECT_EQ(d.spriteAtlas->fps, 10); }},
        {"fps from the effect", {{"fps", 20}}, json::object(), [](const auto& d) { EXPECT_EQ(d.fps, 20); }},
        {"durationMs from the atlas",
         {{"fps", 10}, {"durationMs", 2}, {"defaultDurationMs", 3}},
         {{"durationMs", 1}},
         [](const auto& d) { EXPECT_EQ(d.spriteAtlas->durationMs, 1); }},
        {"durationMs from the effect",
         {{"fps", 10}, {"durationMs", 2}, {"defaultDurationMs", 3}},
         json::object(),
         [](const auto& d) { EXPECT_EQ(d.defaultDurationMs, 2); }},
        {"durationMs from defaultDurationMs",
         {{"fps", 10}, {"defaultDurationMs", 3}},
         json::object(),
         [](const auto& d) {
             // A written duration ends up in both fields, whichever key it came from. A computed
             // one fills only the definition's defaultDurationMs, as the next test shows.
             EXPECT_EQ(d.spriteAtlas->durationMs, 3);
             EXPECT_EQ(d.defaultDurationMs, 3);
         }},
        {"look from the effect",
         {{"fps", 10},
          {"scale", 2},
          {"opacity", 0.25},
          {"rotationDegrees", 90},
          {"anchor", "left"},
          {"blendMode", "screen"}},
         {{"scale", 3}, {"opacity", 0.75}, {"rotationDegrees", -90}, {"anchor", "right"}, {"blendMode", "additive"}},
         [](const auto& d) {
             // Each of these also has a different value in the atlas, such as scale 3 against 2,
             // so taking one from the wrong place would show.
             EXPECT_EQ(d.spriteAtlas->scale, 2);
             EXPECT_EQ(d.spriteAtlas->opacity, 0.25);
             EXPECT_EQ(d.spriteAtlas->rotationDegrees, 90);
             EXPECT_EQ(d.spriteAtlas->anchor, "left");
             EXPECT_EQ(d.spriteAtlas->blendMode, "screen");
         }},
        {"look from the atlas",
         {{"fps", 10}},
         {{"scale", 3}, {"opacity", 0.75}, {"rotationDegrees", -90}, {"anchor", "right"}, {"blendMode", "additive"}},
         [](const auto& d) {
             // The atlas keys are the same as in the row before. Only the effect's own values are
             // gone, and the atlas values now come through.
             EXPECT_EQ(d.spriteAtlas->scale, 3);
             EXPECT_EQ(d.spriteAtlas->opacity, 0.75);
             EXPECT_EQ(d.spriteAtlas->rotationDegrees, -90);
             EXPECT_EQ(d.spriteAtlas->anchor, "right");
             EXPECT_EQ(d.spriteAtlas->blendMode, "additive");
         }},
        {"spawn read from the atlas only",
         {{"fps", 10}, {"spawn", {{"count", 9}}}},
         json::object(),
         [](const auto& d) { EXPECT_EQ(d.spriteAtlas->spawn, DirectorScreenEffectSpriteAtlasSpawn{}); }},
        {"empty spawn",
         {{"fps", 10}},
         {{"spawn", json::object()}},
         [](const auto& d) { EXPECT_EQ(d.spriteAtlas->spawn, DirectorScreenEffectSpriteAtlasSpawn{}); }},
        {"randomizeRotation only when true",
         {{"fps", 10}},
         {{"spawn", {{"count", 2}, {"randomizeRotation", "true"}}}},
         [](const auto& d) {
             // The count proves that the spawn was read. A randomizeRotation of the wrong type is
             // taken as false and does not fail the document, unlike a count or spread of the
             // wrong type.
             EXPECT_EQ(d.spriteAtlas->spawn.count, 2);
             EXPECT_FALSE(d.spriteAtlas->spawn.randomizeRotation);
         }},
        {"randomizeRotation 1 is not true",
         {{"fps", 10}},
         {{"spawn", {{"randomizeRotation", 1}}}},
         [](const auto& d) { EXPECT_FALSE(d.spriteAtlas->spawn.randomizeRotation); }},
        {"randomizeRotation false",
         {{"fps", 10}},
         {{"spawn", {{"randomizeRotation", false}}}},
         [](const auto& d) { EXPECT_FALSE(d.spriteAtlas->spawn.randomizeRotation); }},
    };
    // The id has to be "a", the one spriteDocument names. The 4 by 4 grid with 16 frames is filled
    // completely.
    const std::vector assets{asset("a", layout(4, 4, 16))};
    for (const auto& row : rows) {
        // The expectations sit inside lambdas shared by no other row, and the trace adds the row's
        // name to any failure they report.
        SCOPED_TRACE(row.name);
        // The effects are a temporary that lives until the end of this statement, so the reference
        // handed to check is valid while it runs.
        row.check(onlyEffect(read(spriteDocument(row.effectKeys, row.atlasKeys), assets)));
    }
}

// Without a written duration, the playing time is frameCount * 1000 / fps, rounded up to a whole
// millisecond so that the last frame is not cut short.
TEST(DirectorScreenEffects, ComputesASpriteAtlasDurationFromItsFrames) {
    struct Row {
        std::int64_t frameCount;
        double fps;
        std::int64_t defaultDurationMs;
    };
    // 10 frames at 12 fps give 10000 / 12 = 833.3, hence 834. The limit of 600000 for written
    // durations does not apply to computed ones. Both 0.5 and 2^-10 are exact in binary, so the
    // expected products carry no rounding error: 16384 * 1000 * 1024 = 16777216000, which also no
    // longer fits in 32 bits.
    const std::vector<Row> rows{
        {10, 12, 834},         // 833.3 rounds up
        {1, 240, 5},           // 4.17 rounds up
        {12, 12, 1000},        // exact
        {16384, 1, 16384000},  // a full 128 x 128 grid; longer than any written duration
        {16384, 0.5, 32768000},
        {16384, 0.0009765625, 16777216000},  // 2^-10 fps
    };
    for (const auto& row : rows) {
        // The grid stays at 128 by 128, which has room for 16384 frames, so the rows can vary the
        // frame count freely.
        const std::vector assets{asset("a", layout(128, 128, row.frameCount))};
        // Copies the definition, because the effects it is read from are gone after this
        // statement.
        const auto effect = onlyEffect(read(spriteDocument({{"fps", row.fps}}, json::object()), assets));
        EXPECT_EQ(effect.frameCount, row.frameCount);
        EXPECT_EQ(effect.fps, row.fps);
        // The atlas part keeps saying that no duration was written, although the definition now
        // carries the computed one.
        EXPECT_FALSE(effect.spriteAtlas->durationMs.has_value());
        EXPECT_EQ(effect.defaultDurationMs, row.defaultDurationMs) << row.frameCount << " at " << row.fps;
    }
    // A frame rate so small that the playing time leaves 64 bits is refused, not wrapped.
    for (const double fps : {1e-12, 1e-300, std::numeric_limits<double>::denorm_min()}) {
        // With 16384 frames, 1e-12 fps gives about 1.6e19 ms, just past the signed 64-bit maximum
        // of about 9.2e18. At 1e-300 the quotient is still a finite double, and at the smallest
        // denormal it is infinite. The three rates cover these three ways of being too large.
        const std::vector assets{asset("a", layout(128, 128, 16384))};
        // The fps is blamed and not the duration, since the document gives no duration here.
        EXPECT_EQ(failureMessage(spriteDocument({{"fps", fps}}, json::object()), assets),
                  "Director screen effect sprite atlas fps is invalid")
            << fps;
    }
    // A written duration needs no computing.
    const std::vector assets{asset("a", layout(128, 128, 16384))};
    // The rate of 1e-300 was refused just above. With 40 ms written on the effect it is accepted,
    // which shows that the playing time is worked out only when it is needed.
    EXPECT_EQ(onlyEffect(read(spriteDocument({{"fps", 1e-300}, {"durationMs", 40}}, json::object()), assets))
                  .defaultDurationMs,
              40);
}

TEST(DirectorScreenEffects, UsesOnlyAssetsWithASoundLayout) {
    // The manifest never lets these through; a resource built by other code is held to the same grid.
    const std::vector<std::pair<std::string_view, DirectorPackScreenEffectAssetAtlasPayload>> broken{
        {"no columns", layout(0, 1, 1)},
        {"129 rows", layout(1, 129, 1)},
        {"no frames", layout(2, 2, 0)},
        {"more frames than cells", layout(2, 2, 5)},
        {"negative frames", layout(2, 2, -1)},
        {"no cell width", layout(1, 1, 1, 0, 64)},
        {"cell height past 16384", layout(1, 1, 1, 64, 16385)},
        {"huge grid", layout(std::numeric_limits<std::int64_t>::max(), 2, 3)},
    };
    // Each layout breaks the grid in one way, such as 5 frames in a 2 by 2 grid of 4 cells. In the
    // last row, multiplying the columns by 2 rows would overflow a signed 64-bit integer, so the
    // columns have to be checked against their limit before any product is formed.
    for (const auto& [name, atlas] : broken) {
        const std::vector assets{asset("a", atlas)};
        // The message is the same one used for an asset that is not listed at all: an unusable
        // layout counts as having no asset.
        EXPECT_EQ(failureMessage(spriteDocument({{"fps", 10}}, json::object()), assets),
                  "Director screen effect sprite atlas asset is invalid")
            << name;
        // Listing such an asset is not itself a failure; only naming it is.
        EXPECT_NO_THROW((void)read(goodDocument(), {goodAssets()[0], goodAssets()[1], assets[0]})) << name;
    }
    // Holds every limit at its top value at the same time: 128 columns, 128 rows, all 16384 cells
    // used, and cells of 16384 pixels each way. The rows above refuse 129 rows and a height of
    // 16385.
    const std::vector largest{asset("a", layout(128, 128, 16384, 16384, 16384))};
    EXPECT_EQ(onlyEffect(read(spriteDocument({{"fps", 10}}, json::object()), largest)).frameCount, 16384);
}

// Checks the text names in both directions, because documents are matched against them and a
// changed spelling would make existing documents unreadable.
TEST(DirectorScreenEffects, NamesKindsAndPrimitivesExactly) {
    for (const auto kind : {DirectorScreenEffectKind::runtimePrimitive, DirectorScreenEffectKind::spriteAtlas}) {
        // Shows only that the two directions agree with each other, which they would also do with
        // a misspelt name.
        EXPECT_EQ(directorScreenEffectKindFromString(toString(kind)), kind);
    }
    // Pins an actual spelling, which the round trip above cannot do.
    EXPECT_EQ(toString(DirectorScreenEffectKind::spriteAtlas), "spriteAtlas");
    using enum DirectorScreenEffectPrimitive;
    const std::vector<std::pair<DirectorScreenEffectPrimitive, std::string_view>> primitives{
        {pointerLockRing, "pointerLockRing"}, {projectile, "projectile"}, {swarmEmitter, "swarmEmitter"},
        {radialEmitter, "radialEmitter"},     {trail, "trail"},           {screenFlash, "screenFlash"},
        {impactBurst, "impactBurst"},
    };
    // The names are written out in the table, so both functions are checked against fixed text and
    // not merely against each other.
    for (const auto& [primitive, name] : primitives) {
        EXPECT_EQ(toString(primitive), name);
        EXPECT_EQ(directorScreenEffectPrimitiveFromString(name), primitive);
    }
    // The same texts go to both lookups. They hold the empty string and near misses for each: a
    // capital and a trailing space for the primitive trail, an underscore and a lost capital for
    // the kind spriteAtlas. An unknown name gives an empty optional and does not throw.
    for (const std::string_view unknown : {"", "Trail", "trail ", "sprite_atlas", "spriteatlas"}) {
        EXPECT_FALSE(directorScreenEffectPrimitiveFromString(unknown).has_value()) << unknown;
        EXPECT_FALSE(directorScreenEffectKindFromString(unknown).has_value()) << unknown;
    }
}
