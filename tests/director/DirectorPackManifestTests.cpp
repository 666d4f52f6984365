/*
 * Checks how a director pack manifest, given as a JSON document, is read into typed payloads, and
 * which failure code and message a broken one yields. The tests start from a complete fixture
 * document, apply one or more mutations to a fresh copy, convert it with value() and hand it to a
 * payload reader. Refusal tables compare the reported failure, while acceptance tables run a check
 * on the payload that comes back. Since reading stops at the first broken rule, the order of the
 * reader's checks is part of what is tested. Later tests call the override, atlas and path helpers
 * directly, without a manifest around them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "director/DirectorPackManifest.hpp"
#include "director/DirectorPackManifestFixture.hpp"
#include "platform/Base64.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"

using namespace plovtern;
using namespace plovtern::testing::directorpack;
using nlohmann::json;

namespace {

// The fixture builds nlohmann documents, but the reader takes the project's own JSON value, so
// value() converts first. Failures thrown by the reader pass straight through to the caller.
DirectorPackManifestPayload readManifest(const json& document) {
    return DirectorPackManifestPayload::read(value(document));
}

// The mutation edits a manifest built for this call alone, so one table row cannot leave damage
// behind for the next.
json mutated(const Mutation& mutation) {
    auto document = manifest();
    mutation(document);
    return document;
}

// Builds a list in which ids and paths all differ: a count of 2 gives a0 and a1, at
// effects/assets/a0.webp and effects/assets/a1.webp. Without that, the uniqueness rule would
// refuse the 200-asset list that has to be accepted.
std::vector<json> assets(int count) {
    std::vector<json> list;
    for (int i = 0; i < count; ++i) {
        list.push_back(asset("a" + std::to_string(i), "effects/assets/a" + std::to_string(i) + ".webp"));
        // The type is set on the asset and again on its object because the reader refuses an asset
        // whose object names another content type.
        list.back()["contentType"] = "image/webp";
        list.back()["object"]["contentType"] = "image/webp";
    }
    return list;
}

TEST(DirectorPackManifestTest, ReadsEveryMemberAndKeepsTheObjectWhole) {
    auto document = manifest();
    // The action's digest and its descriptor's digest are the same hex value spelled in different
    // case. The reader must fold case before comparing the two, or this document would be refused
    // as a mismatch. The payload then holds 64 lower-case letters in both places.
    document["actions"][0]["sha256"] = std::string(64, 'F');
    document["actions"][0]["artifactObject"]["sha256"] = std::string(32, 'f') + std::string(32, 'F');
    document["signature"]["manifestSha256"] = std::string(64, 'E');
    const auto payload = readManifest(document);

    EXPECT_EQ(payload.schemaVersion, "director-pack.v1");
    EXPECT_EQ(payload.delivery, "cas");
    EXPECT_EQ(payload.displayName, "Quarne's evening");
    EXPECT_EQ(payload.runtimeMode, "directorExclusive");
    EXPECT_EQ(payload.minClientVersion, "1.4.0");
    EXPECT_EQ(payload.assetProfile, "pet.frame2d.v1");
    EXPECT_EQ(payload.rendererKind, "frame2d");
    EXPECT_EQ(payload.scope, (DirectorPackManifestScopePayload{"proj-1", "pet-7"}));
    // Capabilities keep the document's order and their repeats, so window.move stands in the list
    // twice. Storing them in a set would break this.
    EXPECT_EQ(payload.capabilities, (std::vector<std::string>{"window.move", "screen.effect", "window.move"}));

    // ASSERT ends the test here if the count is wrong, because the lines below index into the
    // vector.
    ASSERT_EQ(payload.actions.size(), 2U);
    const auto& wave = payload.actions[0];
    EXPECT_EQ(wave.actionId, "wave");
    EXPECT_EQ(wave.artifact, "actions/wave/action-version.zip");
    EXPECT_EQ(wave.playbackMode, "loop");
    // The frame rate may be fractional, unlike frameCount, where 2.5 is refused.
    EXPECT_EQ(wave.fps, 12.5);
    EXPECT_EQ(wave.frameCount, 24);
    EXPECT_EQ(wave.sizeBytes, 1000);
    EXPECT_EQ(wave.sha256, std::string(64, 'f'));
    EXPECT_EQ(wave.artifactObject,
              (DirectorPackObjectDescriptorPayload{"obj-wave", "r2", "packs", "cas/obj-wave", "application/zip", 1000,
                                                   std::string(64, 'f')}));
    EXPECT_EQ(payload.actions[1].actionId, "sit");
    // A size of 0 is a real value and is kept as such; it is not the same as an absent size, which
    // leaves the optional empty.
    EXPECT_EQ(payload.actions[1].sizeBytes, 0);

    EXPECT_EQ(payload.rules, "rules/main.rules");
    EXPECT_EQ(payload.rulesObject->objectId, "obj-rules");
    EXPECT_EQ(payload.screenEffects, "effects/screen.json");
    EXPECT_EQ(payload.screenEffectsObject->sha256, digest('b'));
    EXPECT_EQ(payload.motionTimelines, "motion/timelines.json");
    EXPECT_EQ(payload.motionTimelinesObject->sizeBytes, 500);
    // A descriptor's text members must be present as text but may be empty, and its size may be 0.
    // The stricter rule against objects of no bytes belongs to screen effect assets.
    EXPECT_EQ(payload.previewObject->objectId, "");
    EXPECT_EQ(payload.previewObject->sizeBytes, 0);
    EXPECT_EQ(payload.fallbackActionId, "sit");

    ASSERT_EQ(payload.screenEffectAssets.size(), 1U);
    const auto& sparkle = payload.screenEffectAssets[0];
    EXPECT_EQ(sparkle.assetId, "sparkle.v1");
    EXPECT_EQ(sparkle.path, "effects/assets/sparkle.png");
    EXPECT_EQ(sparkle.contentType, "image/png");
    EXPECT_EQ(sparkle.object.sizeBytes, 2048);
    // A 4 by 2 grid has 8 cells, so 7 frames fit and the last cell stays unused. The frame count
    // need not fill the grid.
    EXPECT_EQ(sparkle.atlas, (DirectorPackScreenEffectAssetAtlasPayload{4, 2, 7, 64, 48, "columnMajor"}));

    ASSERT_TRUE(payload.interactionOverrides);
    // Priority 10000 is the highest accepted value; 10001 is refused in the override table. The
    // explicit false must arrive as a value and not collapse into an empty optional.
    EXPECT_EQ(payload.interactionOverrides->drag,
              (DirectorPackInteractionOverridePayload{"wave", "hold", "sit", 10000, false, true}));
    // The drop override gives nothing but its action, and the remaining members stay empty. The
    // reader fills in no defaults, so a consumer can tell "not stated" from "stated as false or
    // 0".
    EXPECT_EQ(payload.interactionOverrides->drop,
              (DirectorPackInteractionOverridePayload{"sit", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt}));

    ASSERT_TRUE(payload.signature);
    EXPECT_EQ(payload.signature->algorithm, "ed25519");
    EXPECT_EQ(payload.signature->keyId, "release-2026");
    // The document spells this digest in capitals, so the signature's digest is lower-cased just
    // as the action digests are.
    EXPECT_EQ(payload.signature->manifestSha256, digest('e'));
    EXPECT_EQ(payload.signature->signaturePath, "signatures/director-pack.sig");
    EXPECT_EQ(payload.signature->signatureBase64, signatureText());

    // Unknown members, "signature" and the digests as written all survive in the kept object.
    EXPECT_EQ(payload.rawJSON, value(document));
    // Converting the kept object back must also give the starting document, which checks the
    // conversion in both directions.
    EXPECT_EQ(payload.rawJSON.foundationValue(), document);
}

// An empty displayName and an empty capabilities list are valid, since these members need to be
// present with the right type but not filled. The actions list is different and needs at least one
// entry.
TEST(DirectorPackManifestTest, SmallestManifestHasNoOptionalParts) {
    const json document{{"schemaVersion", "director-pack.v1"},
                        {"delivery", "cas"},
                        {"displayName", ""},
                        {"runtimeMode", "directorOverlay"},
                        {"assetProfile", "pet.frame2d.v1"},
                        {"rendererKind", "frame2d"},
                        {"scope", {{"projectId", "p"}, {"targetPetId", "t"}}},
                        {"capabilities", json::array()},
                        {"actions", {action("only", '9', 1)}}};
    const auto payload = readManifest(document);
    EXPECT_EQ(payload.runtimeMode, "directorOverlay");
    EXPECT_TRUE(payload.capabilities.empty());
    // The optionals are joined into one condition, so a failure means at least one of them was
    // filled although the document does not mention it.
    EXPECT_FALSE(payload.minClientVersion || payload.rules || payload.rulesObject || payload.screenEffects ||
                 payload.screenEffectsObject || payload.motionTimelines || payload.motionTimelinesObject ||
                 payload.previewObject || payload.fallbackActionId || payload.interactionOverrides ||
                 payload.signature);
    // Absent assets read as an empty vector instead of an empty optional, so the payload does not
    // tell a missing list from an empty one. The kept rawJSON still does.
    EXPECT_TRUE(payload.screenEffectAssets.empty());
    EXPECT_EQ(payload.rawJSON, value(document));
}

// Runs each row against its own mutated manifest and compares code and message exactly, so
// rewording a message in the reader fails here. Rows with three fields leave the code to the
// default in Refusal; the scope rows name their own code as a fourth field.
void expectRefusals(const std::vector<Refusal>& cases) {
    for (const auto& refusal : cases) {
        // The trace adds the row's name to failure output; without it, the expectations below
        // would look alike for the whole table.
        SCOPED_TRACE(refusal.name);
        const auto document = mutated(refusal.mutation);
        const auto failure = plovtern::testing::failureOf([&] { (void)readManifest(document); });
        EXPECT_EQ(failure.code, refusal.code);
        EXPECT_EQ(failure.message, refusal.message);
        // These failures must carry a code and a message but no details.
        EXPECT_FALSE(failure.details.has_value());
    }
}

// Two stages share this table. The first tests that required members exist with the right type;
// the second compares their values, with exact case, so "CAS" fails where "cas" passes.
TEST(DirectorPackManifestTest, RefusesTopLevelShapeAndConstants) {
    constexpr const char* invalid = "Director pack manifest is invalid";
    constexpr const char* constants = "Director pack manifest constants are unsupported";
    // An empty actions list has the right type and therefore passes the first stage, then fails
    // with the constants message. The capabilities get a similar split: the member must be an
    // array, and its entries are judged separately, so a number inside it gives the capability
    // message and not the general one.
    expectRefusals({
        {"not an object", [](json& d) { d = json::array({d}); }, invalid},
        {"schemaVersion missing", erase("/schemaVersion"), invalid},
        {"delivery a number", set("/delivery", 1), invalid},
        {"displayName null", set("/displayName", nullptr), invalid},
        {"runtimeMode missing", erase("/runtimeMode"), invalid},
        {"assetProfile missing", erase("/assetProfile"), invalid},
        {"rendererKind an array", set("/rendererKind", json::array()), invalid},
        {"scope missing", erase("/scope"), invalid},
        {"capabilities an object", set("/capabilities", json::object()), invalid},
        {"actions missing", erase("/actions"), invalid},
        // Presence and types are tested before the constants.
        {"actions missing and schema wrong", both(erase("/actions"), set("/schemaVersion", "director-pack.v2")),
         invalid},
        {"schemaVersion", set("/schemaVersion", "director-pack.v2"), constants},
        {"delivery in capitals", set("/delivery", "CAS"), constants},
        {"assetProfile", set("/assetProfile", "pet.frame3d.v1"), constants},
        {"rendererKind", set("/rendererKind", "frame3d"), constants},
        {"runtimeMode case", set("/runtimeMode", "directorexclusive"), constants},
        {"runtimeMode unknown", set("/runtimeMode", "none"), constants},
        {"actions empty", set("/actions", json::array()), constants},
        {"capability empty", set("/capabilities/1", ""), "Director pack capability is invalid"},
        {"capability a number", set("/capabilities/0", 3), "Director pack capability is invalid"},
        {"capability null", set("/capabilities/2", nullptr), "Director pack capability is invalid"},
    });
}

// Nearly every row breaks one member of an otherwise valid action, so the message shows which rule
// caught it. The row with duplicate ids works across the list instead, by renaming the second
// action to the first one's id.
TEST(DirectorPackManifestTest, RefusesActions) {
    constexpr const char* invalid = "Director pack action is invalid";
    // An artifact path has to begin with actions/, end with the file name action-version.zip and
    // be a safe relative path. The last condition is what stops "actions/../action-version.zip",
    // which has the right start and the right end.
    constexpr const char* path = "Director pack action artifact path is invalid";
    // Size and digest are stated twice, on the action and on its artifactObject, and must agree.
    // The descriptor says 1000 bytes, so 1001 on the action is refused. An action without a usable
    // sizeBytes has nothing to compare and is accepted.
    constexpr const char* mismatch = "Director pack action object descriptor does not match action metadata";
    // The number 9223372036854775808.0 is 2^63, one more than a signed 64-bit integer can hold,
    // and a double represents it exactly. A range test has to come before the conversion to
    // integer, since converting an out-of-range double is undefined behaviour in C++. The value
    // 1e19 tests the same rule for sizeBytes.
    expectRefusals({
        {"action a text", set("/actions/1", "sit"), invalid},
        {"actionId empty", set("/actions/0/actionId", ""), invalid},
        {"actionId missing", erase("/actions/0/actionId"), invalid},
        {"artifact a number", set("/actions/0/artifact", 1), invalid},
        {"artifactObject missing", erase("/actions/0/artifactObject"), invalid},
        {"playbackMode missing", erase("/actions/0/playbackMode"), invalid},
        {"fps zero", set("/actions/0/fps", 0), invalid},
        {"fps negative", set("/actions/0/fps", -12), invalid},
        {"fps a text", set("/actions/0/fps", "12"), invalid},
        {"sha256 short", set("/actions/0/sha256", std::string(63, '1')), invalid},
        {"sha256 not hex", set("/actions/0/sha256", std::string(63, '1') + "g"), invalid},
        {"playbackMode hold", set("/actions/0/playbackMode", "hold"),
         "Director pack action playback mode is unsupported"},
        {"playbackMode case", set("/actions/0/playbackMode", "Loop"),
         "Director pack action playback mode is unsupported"},
        {"artifact other file", set("/actions/0/artifact", "actions/wave/frames.zip"), path},
        {"artifact other folder", set("/actions/0/artifact", "art/wave/action-version.zip"), path},
        {"artifact dot-dot", set("/actions/0/artifact", "actions/../action-version.zip"), path},
        {"artifact doubled slash", set("/actions/0/artifact", "actions//action-version.zip"), path},
        {"artifact backslash", set("/actions/0/artifact", "actions/a\\b/action-version.zip"), path},
        {"artifact descriptor bad", set("/actions/1/artifactObject/sizeBytes", -1),
         "Director pack object descriptor is invalid"},
        {"artifact descriptor a text", set("/actions/1/artifactObject", "obj"),
         "Director pack object descriptor is invalid"},
        {"frameCount zero", set("/actions/0/frameCount", 0), "Director pack action frame count is invalid"},
        {"frameCount fractional", set("/actions/0/frameCount", 2.5), "Director pack action frame count is invalid"},
        {"frameCount past 64 bits", set("/actions/0/frameCount", 9223372036854775808.0),
         "Director pack action frame count is invalid"},
        {"sizeBytes fractional", set("/actions/0/sizeBytes", 999.5), "Director pack action size is invalid"},
        {"sizeBytes negative", set("/actions/0/sizeBytes", -1), "Director pack action size is invalid"},
        {"sizeBytes past 64 bits", set("/actions/0/sizeBytes", 1e19), "Director pack action size is invalid"},
        {"sizeBytes differs", set("/actions/0/sizeBytes", 1001), mismatch},
        {"digest differs", set("/actions/0/sha256", digest('3')), mismatch},
        {"duplicate ids", set("/actions/1/actionId", "wave"), "Director pack action ids must be unique"},
    });
}

// The descriptor rows go through several members on purpose: rulesObject, screenEffectsObject,
// motionTimelinesObject and previewObject all answer with the same message, so one rule has to
// hold for them all.
TEST(DirectorPackManifestTest, RefusesDescriptorsScopeAndPaths) {
    constexpr const char* descriptorInvalid = "Director pack object descriptor is invalid";
    // This message is about the spelling of a path: its folder, its suffix, its length and its
    // segments. A screenEffects or motionTimelines member that is not text fails earlier with a
    // message of its own.
    constexpr const char* local = "Director pack local path is invalid";
    // Six characters of prefix plus 235 give one more than the limit of 240, and nothing else
    // about the path is wrong.
    const std::string longRules = "rules/" + std::string(235, 'r');  // 241 characters
    // Scope failures carry the code director_pack_scope_invalid, so a caller can tell them from
    // other refusals without reading the message. The fallback "run" is well formed but matches
    // neither "wave" nor "sit", the ids in the fixture.
    expectRefusals({
        {"rulesObject objectId missing", erase("/rulesObject/objectId"), descriptorInvalid},
        {"rulesObject provider null", set("/rulesObject/provider", nullptr), descriptorInvalid},
        {"screenEffectsObject bucket a number", set("/screenEffectsObject/bucket", 5), descriptorInvalid},
        {"motionTimelinesObject objectKey missing", erase("/motionTimelinesObject/objectKey"), descriptorInvalid},
        {"previewObject contentType missing", erase("/previewObject/contentType"), descriptorInvalid},
        {"previewObject sizeBytes fractional", set("/previewObject/sizeBytes", 1.5), descriptorInvalid},
        {"previewObject sizeBytes a text", set("/previewObject/sizeBytes", "1"), descriptorInvalid},
        {"previewObject sizeBytes 2^63", set("/previewObject/sizeBytes", 9223372036854775808.0), descriptorInvalid},
        {"previewObject sha256 long", set("/previewObject/sha256", std::string(65, 'a')), descriptorInvalid},
        {"scope a text", set("/scope", "proj-1"), "Director pack scope is invalid", "director_pack_scope_invalid"},
        {"scope null", set("/scope", nullptr), "Director pack scope is invalid", "director_pack_scope_invalid"},
        {"targetPetId empty", set("/scope/targetPetId", ""), "Director pack scope is invalid",
         "director_pack_scope_invalid"},
        {"projectId missing", erase("/scope/projectId"), "Director pack scope is invalid",
         "director_pack_scope_invalid"},
        {"fallback names no action", set("/fallbackActionId", "run"), "Director pack fallback action is invalid"},
        {"screenEffects null", set("/screenEffects", nullptr), "Director pack screen effects path is invalid"},
        {"motionTimelines null", set("/motionTimelines", nullptr), "Director pack motion timeline path is invalid"},
        {"motionTimelines a number", set("/motionTimelines", 2), "Director pack motion timeline path is invalid"},
        {"rules outside rules/", set("/rules", "rulez/main.json"), local},
        {"rules dot segment", set("/rules", "rules/./main.json"), local},
        {"rules dot-dot segment", set("/rules", "rules/../main.json"), local},
        {"rules trailing slash", set("/rules", "rules/main/"), local},
        {"rules 241 characters", set("/rules", longRules), local},
        {"screenEffects not json", set("/screenEffects", "effects/screen.yaml"), local},
        {"screenEffects leading slash", set("/screenEffects", "/effects/screen.json"), local},
        {"screenEffects backslash", set("/screenEffects", "effects\\screen.json"), local},
        {"motion doubled slash", set("/motionTimelines", "motion//t.json"), local},
        {"motion under effects", set("/motionTimelines", "effects/t.json"), local},
    });
}

// A path and its object descriptor must come together, and the message says which half is lacking.
TEST(DirectorPackManifestTest, RefusesDocumentsWithoutTheirObjectsAndTheOtherWayRound) {
    // The members rules and rulesObject count as absent when they have the wrong type, and this
    // can turn the message round. With rules set to 7, the reader sees an object without a path
    // and complains about the path, not about the number. Removing both screen effects members
    // leaves the fixture's asset behind, which then has no effects document to belong to.
    expectRefusals({
        {"rules without object", erase("/rulesObject"), "Director pack rules object is missing"},
        {"rules object without rules", erase("/rules"), "Director pack rules object requires a rules path"},
        {"rules a number counts as absent", set("/rules", 7), "Director pack rules object requires a rules path"},
        {"rules null counts as absent", set("/rules", nullptr), "Director pack rules object requires a rules path"},
        {"rulesObject a text counts as absent", set("/rulesObject", "obj"), "Director pack rules object is missing"},
        {"effects without object", erase("/screenEffectsObject"), "Director pack screen effects object is missing"},
        {"effects object without path", erase("/screenEffects"),
         "Director pack screen effects object requires a screenEffects path"},
        {"assets without effects", both(erase("/screenEffects"), erase("/screenEffectsObject")),
         "Director pack screen effect assets require a screenEffects path"},
        {"motion without object", erase("/motionTimelinesObject"), "Director pack motion object is missing"},
        {"motion object without path", erase("/motionTimelines"), "Director pack motion object requires a motion path"},
        // Paths are judged before pairs: a bad rules path wins over a missing motion object.
        {"path before pair", both(set("/rules", "x/y"), erase("/motionTimelinesObject")),
         "Director pack local path is invalid"},
    });
}

// The list may hold at most 200 assets and an id at most 160 characters, so 201 and 161 are the
// first values past each limit.
TEST(DirectorPackManifestTest, RefusesScreenEffectAssets) {
    constexpr const char* invalid = "Director pack screen effect asset is invalid";
    // This message is for a well-formed descriptor that does not suit an asset, having no bytes or
    // another content type. A malformed one, such as a digest of "x", fails in the descriptor's
    // own reader with the general descriptor message.
    constexpr const char* objectInvalid = "Director pack screen effect asset object descriptor is invalid";
    // The fixture has one asset, so writing to index 1 adds a second. Paths must be unique as well
    // as ids, and a repeated path is reported with the message about ids.
    expectRefusals({
        {"assets an object", set("/screenEffectAssets", json::object()),
         "Director pack screen effect assets are invalid"},
        {"assets null", set("/screenEffectAssets", nullptr), "Director pack screen effect assets are invalid"},
        {"201 assets", set("/screenEffectAssets", assets(201)), "Director pack screen effect assets are invalid"},
        {"asset a number", set("/screenEffectAssets/0", 1), invalid},
        {"assetId empty", set("/screenEffectAssets/0/assetId", ""), invalid},
        {"assetId 161 characters", set("/screenEffectAssets/0/assetId", std::string(161, 'x')), invalid},
        {"assetId space", set("/screenEffectAssets/0/assetId", "spark le"), invalid},
        {"assetId slash", set("/screenEffectAssets/0/assetId", "spark/le"), invalid},
        {"path outside assets", set("/screenEffectAssets/0/path", "effects/sparkle.png"), invalid},
        {"path gif", set("/screenEffectAssets/0/path", "effects/assets/sparkle.gif"), invalid},
        {"path dot-dot", set("/screenEffectAssets/0/path", "effects/assets/../sparkle.png"), invalid},
        {"path 241 characters", set("/screenEffectAssets/0/path", "effects/assets/" + std::string(222, 'p') + ".webp"),
         invalid},
        {"object missing", erase("/screenEffectAssets/0/object"), invalid},
        {"contentType gif", set("/screenEffectAssets/0/contentType", "image/gif"), invalid},
        {"atlas missing", erase("/screenEffectAssets/0/atlas"), invalid},
        {"object bad", set("/screenEffectAssets/0/object/sha256", "x"), "Director pack object descriptor is invalid"},
        {"object of no bytes", set("/screenEffectAssets/0/object/sizeBytes", 0), objectInvalid},
        {"object of another type", set("/screenEffectAssets/0/object/contentType", "image/webp"), objectInvalid},
        {"atlas a text", set("/screenEffectAssets/0/atlas", "4x2"),
         "Director pack screen effect asset atlas is invalid"},
        {"atlas frameCount too big", set("/screenEffectAssets/0/atlas/frameCount", 9),
         "Director pack screen effect atlas frame count is invalid"},
        {"same id", set("/screenEffectAssets/1", asset("sparkle.v1", "effects/assets/other.png")),
         "Director pack screen effect asset ids must be unique"},
        {"same path", set("/screenEffectAssets/1", asset("other", "effects/assets/sparkle.png")),
         "Director pack screen effect asset ids must be unique"},
    });
}

// An override must name an action from the manifest, and so must its fallback if that is given as
// text. Its playback modes are a separate set from the action's: "hold" is refused on an action
// but accepted here.
TEST(DirectorPackManifestTest, RefusesInteractionOverridesAndSignatures) {
    constexpr const char* signatureInvalid = "Director pack signature is invalid";
    // An Ed25519 signature is 64 bytes long, so these two lengths sit one below and one above it.
    // Both encode to valid base64, which leaves the decoded length as the reason for refusal.
    const std::string bytes63(63, '\x01');
    const std::string bytes65(65, '\x01');
    // In base64, 64 bytes take 86 characters and two padding signs. The unpadded row has the 86
    // characters but no padding; the stray-character row has the full 88 with one sign outside the
    // alphabet. The line-break row would be well formed without its newline, so the decoder must
    // not skip whitespace.
    expectRefusals({
        {"drag action unknown", set("/interactionOverrides/drag/actionId", "run"),
         "Director pack interaction override action is invalid"},
        {"drop action empty", set("/interactionOverrides/drop/actionId", ""),
         "Director pack interaction override action is invalid"},
        {"drop action missing", erase("/interactionOverrides/drop/actionId"),
         "Director pack interaction override action is invalid"},
        {"playback holdable", set("/interactionOverrides/drag/playbackMode", "holdable"),
         "Director pack interaction override playback mode is unsupported"},
        {"playback seamless_loop", set("/interactionOverrides/drop/playbackMode", "seamless_loop"),
         "Director pack interaction override playback mode is unsupported"},
        {"fallback unknown", set("/interactionOverrides/drag/fallbackActionId", "run"),
         "Director pack interaction override fallback action is invalid"},
        {"priority 10001", set("/interactionOverrides/drag/priority", 10001),
         "Director pack interaction override priority is invalid"},
        {"priority negative", set("/interactionOverrides/drag/priority", -1),
         "Director pack interaction override priority is invalid"},
        {"priority fractional", set("/interactionOverrides/drag/priority", 0.5),
         "Director pack interaction override priority is invalid"},
        {"interruptible null", set("/interactionOverrides/drag/interruptible", nullptr),
         "Director pack interaction override interruptible flag is invalid"},
        {"interruptible a number", set("/interactionOverrides/drop/interruptible", 1),
         "Director pack interaction override interruptible flag is invalid"},
        {"holdLastFrame a text", set("/interactionOverrides/drag/holdLastFrame", "true"),
         "Director pack interaction override hold flag is invalid"},
        {"algorithm missing", erase("/signature/algorithm"), signatureInvalid},
        {"keyId a number", set("/signature/keyId", 1), signatureInvalid},
        {"manifestSha256 short", set("/signature/manifestSha256", "abc"), signatureInvalid},
        {"signaturePath elsewhere", set("/signature/signaturePath", "sigs/director-pack.sig"), signatureInvalid},
        {"signaturePath wrong suffix", set("/signature/signaturePath", "signatures/director-pack.asc"),
         signatureInvalid},
        {"signaturePath dot-dot", set("/signature/signaturePath", "signatures/../x.sig"), signatureInvalid},
        // The shape is judged before the algorithm.
        {"algorithm case with bad path",
         both(set("/signature/algorithm", "Ed25519"), erase("/signature/signaturePath")), signatureInvalid},
        {"algorithm case", set("/signature/algorithm", "Ed25519"), "Director pack signature algorithm is unsupported"},
        {"algorithm other", set("/signature/algorithm", "rsa"), "Director pack signature algorithm is unsupported"},
        {"signature 63 bytes", set("/signature/signatureBase64", base64Encode(bytes63)),
         "Director pack signature value is invalid"},
        {"signature 65 bytes", set("/signature/signatureBase64", base64Encode(bytes65)),
         "Director pack signature value is invalid"},
        {"signature unpadded", set("/signature/signatureBase64", std::string(86, 'A')),
         "Director pack signature value is invalid"},
        {"signature stray character", set("/signature/signatureBase64", std::string(85, 'A') + "*=="),
         "Director pack signature value is invalid"},
        {"signature line break",
         set("/signature/signatureBase64", std::string(43, 'A') + "\n" + std::string(43, 'A') + "=="),
         "Director pack signature value is invalid"},
    });
}

// Each row breaks two rules that have different messages, so the message shows which check ran
// first. The rows fix these sequences: actions, fallback, scope, descriptors; then effects path,
// assets, motion path; then overrides, signature, local paths. Moving a check in the reader can
// change the message for a doubly broken document even though the same documents are refused.
TEST(DirectorPackManifestTest, FirstFailedCheckWins) {
    // An action failure comes before the scope, the fallback and every later member.
    expectRefusals({
        {"action before fallback", both(set("/actions/0/fps", 0), set("/fallbackActionId", "run")),
         "Director pack action is invalid"},
        {"fallback before scope", both(set("/fallbackActionId", "run"), set("/scope", nullptr)),
         "Director pack fallback action is invalid"},
        {"scope before descriptors", both(set("/scope", nullptr), set("/rulesObject/sha256", "x")),
         "Director pack scope is invalid", "director_pack_scope_invalid"},
        {"effects path before assets", both(set("/screenEffects", 1), set("/screenEffectAssets", 1)),
         "Director pack screen effects path is invalid"},
        {"assets before motion", both(set("/screenEffectAssets", 1), set("/motionTimelines", 1)),
         "Director pack screen effect assets are invalid"},
        {"overrides before signature", both(set("/interactionOverrides/drag/priority", -5), set("/signature/keyId", 1)),
         "Director pack interaction override priority is invalid"},
        {"signature before local paths", both(set("/signature/keyId", 1), set("/rules", "../x")),
         "Director pack signature is invalid"},
        {"duplicate ids before override",
         both(set("/actions/1/actionId", "wave"), set("/interactionOverrides/drop/actionId", "run")),
         "Director pack action ids must be unique"},
    });
}

// One accepted variation of the fixture manifest, with the expectation that shows how the changed
// member was read.
struct Acceptance {
    const char* name;
    Mutation mutation;
    // The rows pass lambdas taking const auto&, which are instantiated for the manifest payload
    // when they are stored here.
    std::function<void(const DirectorPackManifestPayload&)> check;
};

// Shows the permitted side of the limits in the refusal tables, and which optional members are
// dropped quietly when their type is wrong. Not all of them are: an interruptible flag given as a
// number is refused, while a priority given as text is simply absent.
TEST(DirectorPackManifestTest, AcceptsTheEdgesOfEachRule) {
    // The lengths meet their limits exactly: 7 + 228 + 5 is 240 for the motion path, 15 + 221 + 4
    // is 240 for the asset path, and 8 + 152 is 160 for the id. The whole number 9007199254740992
    // is 2^53, which a double holds exactly; it is set on the action and its descriptor together
    // because a change to one alone would be a mismatch.
    const std::vector<Acceptance> cases{
        {"artifact directly under actions/", set("/actions/0/artifact", "actions/action-version.zip"),
         [](const auto& m) { EXPECT_EQ(m.actions[0].artifact, "actions/action-version.zip"); }},
        {"rules path of any extension", set("/rules", "rules/graph"),
         [](const auto& m) { EXPECT_EQ(m.rules, "rules/graph"); }},
        {"240-character path", set("/motionTimelines", "motion/" + std::string(228, 'm') + ".json"),
         [](const auto& m) { EXPECT_EQ(m.motionTimelines->size(), 240U); }},
        {"240-character asset path",
         set("/screenEffectAssets/0/path", "effects/assets/" + std::string(221, 'p') + ".png"),
         [](const auto& m) { EXPECT_EQ(m.screenEffectAssets[0].path.size(), 240U); }},
        {"effects without assets", erase("/screenEffectAssets"),
         [](const auto& m) { EXPECT_TRUE(m.screenEffectAssets.empty()); }},
        {"empty assets without effects",
         both(both(erase("/screenEffects"), erase("/screenEffectsObject")), set("/screenEffectAssets", json::array())),
         [](const auto& m) { EXPECT_FALSE(m.screenEffects); }},
        {"200 assets", set("/screenEffectAssets", assets(200)),
         [](const auto& m) { EXPECT_EQ(m.screenEffectAssets.size(), 200U); }},
        {"asset id of 160 characters with every allowed sign",
         set("/screenEffectAssets/0/assetId", "aZ09._:-" + std::string(152, 'q')),
         [](const auto& m) { EXPECT_EQ(m.screenEffectAssets[0].assetId.size(), 160U); }},
        {"png path with webp content",
         both(set("/screenEffectAssets/0/contentType", "image/webp"),
              set("/screenEffectAssets/0/object/contentType", "image/webp")),
         [](const auto& m) { EXPECT_EQ(m.screenEffectAssets[0].contentType, "image/webp"); }},
        {"no runtime-mode requirement",
         both(both(erase("/rules"), erase("/rulesObject")), set("/runtimeMode", "directorOverlay")),
         [](const auto& m) { EXPECT_FALSE(m.rules || m.rulesObject); }},
        {"upper-case digests matching in any case",
         both(set("/actions/1/sha256", std::string(64, 'A')),
              set("/actions/1/artifactObject/sha256", std::string(64, 'a'))),
         [](const auto& m) { EXPECT_EQ(m.actions[1].sha256, std::string(64, 'a')); }},
        {"sizeBytes as text is ignored", set("/actions/0/sizeBytes", "12"),
         [](const auto& m) { EXPECT_FALSE(m.actions[0].sizeBytes); }},
        {"frameCount as text is ignored", set("/actions/0/frameCount", "12"),
         [](const auto& m) { EXPECT_FALSE(m.actions[0].frameCount); }},
        {"sizeBytes absent", erase("/actions/0/sizeBytes"),
         [](const auto& m) { EXPECT_FALSE(m.actions[0].sizeBytes); }},
        {"huge whole sizes that fit",
         both(set("/actions/0/sizeBytes", 9007199254740992.0),
              set("/actions/0/artifactObject/sizeBytes", 9007199254740992.0)),
         [](const auto& m) { EXPECT_EQ(m.actions[0].sizeBytes, 9007199254740992LL); }},
        {"fallback as a number is absent", set("/fallbackActionId", 3),
         [](const auto& m) { EXPECT_FALSE(m.fallbackActionId); }},
        {"minClientVersion as a number is absent", set("/minClientVersion", 1),
         [](const auto& m) { EXPECT_FALSE(m.minClientVersion); }},
        {"rulesObject as a text is absent", both(erase("/rules"), set("/rulesObject", "x")),
         [](const auto& m) { EXPECT_FALSE(m.rulesObject); }},
        {"previewObject as null is absent", set("/previewObject", nullptr),
         [](const auto& m) { EXPECT_FALSE(m.previewObject); }},
        {"interactionOverrides as a text is absent", set("/interactionOverrides", "drag"),
         [](const auto& m) { EXPECT_FALSE(m.interactionOverrides); }},
        {"drag as a text is absent", set("/interactionOverrides/drag", "wave"),
         [](const auto& m) {
             // A drag of the wrong type is dropped by itself; the drop override beside it must
             // still be read.
             EXPECT_FALSE(m.interactionOverrides->drag);
             EXPECT_TRUE(m.interactionOverrides->drop);
         }},
        {"override oneshot_to_hold, priority text and 0",
         both(set("/interactionOverrides/drag/playbackMode", "oneshot_to_hold"),
              both(set("/interactionOverrides/drag/priority", "high"), set("/interactionOverrides/drop/priority", 0))),
         [](const auto& m) {
             EXPECT_EQ(m.interactionOverrides->drag->playbackMode, "oneshot_to_hold");
             // Text in place of the number leaves the priority empty, whereas a number outside 0
             // to 10000 refuses the whole manifest.
             EXPECT_FALSE(m.interactionOverrides->drag->priority);
             // Zero is the lowest accepted priority and must stay distinct from an absent one.
             EXPECT_EQ(m.interactionOverrides->drop->priority, 0);
         }},
        {"override playbackMode and fallback of other types are absent",
         both(set("/interactionOverrides/drag/playbackMode", 1),
              set("/interactionOverrides/drag/fallbackActionId", nullptr)),
         [](const auto& m) {
             EXPECT_FALSE(m.interactionOverrides->drag->playbackMode);
             // Null counts as no fallback at all, so it is not looked up among the action ids.
             // Text that names no action would be refused.
             EXPECT_FALSE(m.interactionOverrides->drag->fallbackActionId);
         }},
        {"signature as a text is absent", set("/signature", "ed25519"),
         [](const auto& m) { EXPECT_FALSE(m.signature); }},
        {"signatureBase64 of another type is absent", set("/signature/signatureBase64", 64),
         [](const auto& m) { EXPECT_FALSE(m.signature->signatureBase64); }},
        {"signature of real bytes, empty keyId",
         both(set("/signature/signatureBase64", base64Encode(std::string(64, '\xfe'))), set("/signature/keyId", "")),
         [](const auto& m) { EXPECT_EQ(m.signature->signatureBase64, base64Encode(std::string(64, '\xfe'))); }},
        {"unknown members in nested objects",
         both(set("/actions/0/extra", json::array()), set("/interactionOverrides/drag/extra", 1)),
         [](const auto& m) {
             // The typed action has no place for the extra member, so the test walks the kept
             // object to find it.
             EXPECT_EQ(m.rawJSON.object()->at("actions").array()->at(0).object()->count("extra"), 1U);
         }},
    };
    for (const auto& acceptance : cases) {
        SCOPED_TRACE(acceptance.name);
        const auto document = mutated(acceptance.mutation);
        // Catching the failure inside the loop turns it into a test failure under the row's name
        // and lets the remaining rows run.
        try {
            const auto payload = readManifest(document);
            acceptance.check(payload);
            // The kept object must match the input even where a member was treated as absent. A
            // signature given as text leaves payload.signature empty but still stands in rawJSON.
            EXPECT_EQ(payload.rawJSON, value(document));
        } catch (const DesktopBridgeFailure& failure) {
            ADD_FAILURE() << failure.description();
        }
    }
}

// The ids come out in a fixed order, drag before drop and an override's action before its
// fallback, with repeats left in. A caller that needs distinct ids has to remove the repeats
// itself.
TEST(DirectorPackManifestTest, ReferencedActionIdsListDragThenDropWithDuplicates) {
    auto document = manifest();
    // The assignment replaces the whole drop object, so no members from the fixture's version
    // remain.
    document["interactionOverrides"]["drop"] = {{"actionId", "wave"}};
    // The payload is a temporary that ends with this statement, so the overrides are copied out
    // into a local instead of being held by reference.
    const auto overrides = *readManifest(document).interactionOverrides;
    EXPECT_EQ(overrides.drag->referencedActionIds(), (std::vector<std::string>{"wave", "sit"}));
    // Drag contributes "wave" and its fallback "sit", then drop adds "wave" again, giving three
    // entries for two different ids.
    EXPECT_EQ(overrides.referencedActionIds(), (std::vector<std::string>{"wave", "sit", "wave"}));

    // With drag missing, the list starts directly with drop's action and is followed by its
    // fallback.
    document["interactionOverrides"] = {{"drop", {{"actionId", "sit"}, {"fallbackActionId", "wave"}}}};
    EXPECT_EQ(readManifest(document).interactionOverrides->referencedActionIds(),
              (std::vector<std::string>{"sit", "wave"}));
    EXPECT_TRUE(DirectorPackInteractionOverridesPayload{}.referencedActionIds().empty());
}

// The override readers take the known action ids as an argument, so they can be tested without any
// actions list. Here "a" passes or fails purely by which set is given.
TEST(DirectorPackManifestTest, OverrideReadersTestAgainstTheGivenActionIds) {
    const std::set<std::string> ids{"a", "b"};
    // A null drop is read as absent, while the valid drag next to it is kept.
    const auto overrides = DirectorPackInteractionOverridesPayload::read(
        value(json{{"drag", {{"actionId", "a"}, {"fallbackActionId", "b"}}}, {"drop", nullptr}}), ids);
    EXPECT_EQ(overrides.drag->actionId, "a");
    EXPECT_FALSE(overrides.drop);

    const auto failure = plovtern::testing::failureOf([&] {
        (void)DirectorPackInteractionOverridePayload::read(value(json{{"actionId", "a"}}), {"b"});
    });
    EXPECT_EQ(failure.message, "Director pack interaction override action is invalid");
    // The reader for a single override refuses a value that is not an object. Within a manifest
    // the same kind of value is merely absent, so it is the reader of the drag and drop pair that
    // has to sort it out beforehand.
    const auto notObject = plovtern::testing::failureOf(
        [&] { (void)DirectorPackInteractionOverridePayload::read(value(json("a")), ids); });
    EXPECT_EQ(notObject.message, "Director pack interaction override action is invalid");
}

// Columns and rows run from 1 to 128, cell sides from 1 to 16384, and the frame count from 1 to
// the number of cells in the grid. The row that breaks columns and rows together shows that
// columns are judged first.
TEST(DirectorPackManifestTest, AtlasReadsEachMemberInOrderWithItsRange) {
    // Accepted and refused atlases share one table, so that values on both sides of a limit can
    // stand together. The mutation paths start at the atlas itself, not at the manifest.
    struct Case {
        const char* name;
        Mutation mutation;
        const char* message;  // nullptr: reads
    };
    constexpr const char* columns = "Director pack screen effect atlas columns are invalid";
    constexpr const char* rows = "Director pack screen effect atlas rows are invalid";
    constexpr const char* frames = "Director pack screen effect atlas frame count is invalid";
    constexpr const char* width = "Director pack screen effect atlas cell width is invalid";
    constexpr const char* height = "Director pack screen effect atlas cell height is invalid";
    constexpr const char* order = "Director pack screen effect atlas reading order is invalid";
    // The frame limit depends on the grid: 9 is too many for 4 by 2, which has 8 cells, while 128
    // by 128 allows 16384 and refuses 16385. The width 1e300 is a whole number far beyond any
    // integer type, so its range must be tested while it is still a double.
    const std::vector<Case> cases{
        {"columns 0", set("/columns", 0), columns},
        {"columns fractional", set("/columns", 1.5), columns},
        {"columns missing", erase("/columns"), columns},
        {"columns 129", set("/columns", 129), columns},
        {"columns a text", set("/columns", "4"), columns},
        {"columns before rows", both(set("/columns", 0), set("/rows", 0)), columns},
        {"rows 0", set("/rows", 0), rows},
        {"rows null", set("/rows", nullptr), rows},
        {"frameCount 0", set("/frameCount", 0), frames},
        {"frameCount past the grid", set("/frameCount", 9), frames},
        {"cellWidthPx 16385", set("/cellWidthPx", 16385), width},
        {"cellWidthPx huge", set("/cellWidthPx", 1e300), width},
        {"cellHeightPx 0", set("/cellHeightPx", 0), height},
        {"readingOrder null", set("/readingOrder", nullptr), order},
        {"readingOrder case", set("/readingOrder", "rowmajor"), order},
        {"128 x 128 with every cell", both(both(set("/columns", 128), set("/rows", 128)), set("/frameCount", 16384)),
         nullptr},
        {"largest cells", both(set("/cellWidthPx", 16384), set("/cellHeightPx", 16384)), nullptr},
        {"16385 frames in 128 x 128", both(both(set("/columns", 128), set("/rows", 128)), set("/frameCount", 16385)),
         frames},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto document = atlas();
        test.mutation(document);
        // Accepted rows end here, since there is no failure whose code and message could be
        // compared.
        if (test.message == nullptr) {
            EXPECT_NO_THROW((void)DirectorPackScreenEffectAssetAtlasPayload::read(value(document)));
            continue;
        }
        const auto failure = plovtern::testing::failureOf(
            [&] { (void)DirectorPackScreenEffectAssetAtlasPayload::read(value(document)); });
        EXPECT_EQ(failure.code, schemaInvalid);
        EXPECT_EQ(failure.message, test.message);
    }

    // A missing reading order is valid and stays empty, with no default put in its place. An
    // explicit null is refused by the table above, so for this member absent and null are not the
    // same.
    auto noOrder = atlas();
    noOrder.erase("readingOrder");
    EXPECT_EQ(DirectorPackScreenEffectAssetAtlasPayload::read(value(noOrder)),
              (DirectorPackScreenEffectAssetAtlasPayload{4, 2, 7, 64, 48, std::nullopt}));
    noOrder["readingOrder"] = "rowMajor";
    EXPECT_EQ(DirectorPackScreenEffectAssetAtlasPayload::read(value(noOrder)).readingOrder, "rowMajor");
}

// A path is split at slashes, and no segment may be empty, "." or "..". That rules out leading,
// trailing and doubled slashes as well. The comparison is with whole segments, so "..a" and "..."
// are ordinary names. A backslash is refused wherever it stands.
TEST(DirectorPackManifestTest, SafeRelativePaths) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"a", true},       {"rules/main.json", true},
        {"a/b/c.d", true}, {"..a/b.", true},
        {"a/.../b", true}, {"", false},
        {"/a", false},     {"a/", false},
        {"a//b", false},   {"./a", false},
        {"a/.", false},    {"a/../b", false},
        {"..", false},     {"a\\b", false},
        {"\\a", false},
    };
    for (const auto& [path, safe] : cases) {
        // The quotes make the empty path visible in the failure output.
        EXPECT_EQ(DirectorPackPayloadValidation::isSafeRelativePath(path), safe) << '"' << path << '"';
    }
}

}  // namespace
