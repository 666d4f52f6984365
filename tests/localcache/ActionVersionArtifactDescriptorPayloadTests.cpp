/*
 * Checks how an artifact descriptor is read from JSON and with which exact words a bad one is
 * refused. The tests start from validDescriptor, alter copies of it, mostly through with and
 * without, and pass them to readDescriptor or refusalOf. refusalOf turns the thrown failure into
 * text, so that a table of cases can hold the expected outcome as a plain string, empty for
 * success.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "localcache/ActionVersionArtifactDescriptorPayload.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/LocalCacheTesting.hpp"

using namespace plovtern;
using nlohmann::json;

namespace {

// The "unrelated" key is there on purpose: every successful read also shows that unknown keys at
// the top level are accepted.
json validDescriptor() {
    return {{"petId", "pet-one"},
            {"actionId", "idle_breathe"},
            {"actionVersionId", "rev-7"},
            {"sizeBytes", 123456},
            {"sha256", "ABCDEF"},
            {"downloadUrl", "https://cdn.example/idle.zip"},
            {"manifest", plovtern::testing::versionManifest("idle_breathe", "rev-7", 12)},
            {"unrelated", {1, 2, 3}}};
}

// The document is taken by value, so the caller's copy stays unchanged. An existing key is
// replaced, a new one added.
json with(json document, const std::string& key, const json& value) {
    document[key] = value;
    return document;
}

json without(json document, const std::string& key) {
    document.erase(key);
    return document;
}

ActionVersionArtifactDescriptorPayload readDescriptor(
    const json& document, const DesktopPolicyProvider& policy = DesktopPolicyProvider::fallback()) {
    return ActionVersionArtifactDescriptorPayload::fromJSON(*JSONValue::fromAny(document), policy);
}

// "code: message" of the refusal, or "" when the descriptor was read.
std::string refusalOf(const json& document) {
    // Only DesktopBridgeFailure is turned into text; any other exception escapes and fails the
    // test.
    try {
        readDescriptor(document);
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_FALSE(failure.details.has_value());
        return failure.errorDescription();
    }
    return "";
}

// These three share one code and differ only in the message, so comparing the whole text shows
// which check refused.
const std::string invalid = "artifact_descriptor_invalid: Artifact descriptor is invalid";
const std::string sizeInvalid = "artifact_descriptor_invalid: Artifact size is invalid";
const std::string notProductionShaped =
    "artifact_descriptor_invalid: Artifact descriptor manifest is not production-shaped";

}  // namespace

TEST(ActionVersionArtifactDescriptorPayload, ReadsTheFieldsAndKeepsTheManifestAsReceived) {
    const auto document = with(validDescriptor(), "petId", "");
    const auto descriptor = readDescriptor(document);
    EXPECT_EQ(descriptor.petId, "");  // ids are compared with the request later, not here
    EXPECT_EQ(descriptor.actionId, "idle_breathe");
    EXPECT_EQ(descriptor.actionVersionId, "rev-7");
    EXPECT_EQ(descriptor.sizeBytes, 123456);
    EXPECT_EQ(descriptor.sha256, "ABCDEF");
    EXPECT_EQ(descriptor.downloadUrl, "https://cdn.example/idle.zip");
    EXPECT_EQ(descriptor.manifest.frameCount, 12);
    EXPECT_EQ(descriptor.manifest.framePathPlaceholder, "%04d");
    EXPECT_EQ(descriptor.manifestJSON, *JSONValue::fromAny(document["manifest"]));
}

TEST(ActionVersionArtifactDescriptorPayload, AcceptsOnlyWholeNonNegativeSizesThatFit) {
    // Whole numbers written as floating point count as sizes, so 10.0 passes and 10.5 does not.
    // 2^63 is one more than a signed 64-bit integer can hold. A value that is no number gets the
    // general refusal, not the one about size.
    const std::vector<std::pair<json, std::string>> cases{
        {0, ""},
        {10.0, ""},
        {9007199254740992.0, ""},  // 2^53
        {-1, sizeInvalid},
        {10.5, sizeInvalid},
        {9223372036854775808.0, sizeInvalid},  // 2^63
        {1e300, sizeInvalid},
        {"12", invalid},
        {nullptr, invalid},
    };
    for (const auto& [size, refusal] : cases) {
        SCOPED_TRACE(size.dump());
        EXPECT_EQ(refusalOf(with(validDescriptor(), "sizeBytes", size)), refusal);
    }
    // An accepted size must also arrive unrounded, which an empty refusal alone would not show.
    EXPECT_EQ(readDescriptor(with(validDescriptor(), "sizeBytes", 9007199254740992.0)).sizeBytes, 9007199254740992);
}

TEST(ActionVersionArtifactDescriptorPayload, RefusesMissingOrMistypedFields) {
    // Three documents that are no objects, then each of the seven keys once missing and once as an
    // array, then a manifest given as text: 3 + 14 + 1 = 18 cases. An array is the wrong type for
    // every one of the fields.
    std::vector<json> cases{json::array(), "descriptor", nullptr};
    for (const auto* key : {"petId", "actionId", "actionVersionId", "sizeBytes", "sha256", "downloadUrl", "manifest"}) {
        cases.push_back(without(validDescriptor(), key));
        cases.push_back(with(validDescriptor(), key, json::array()));
    }
    cases.push_back(with(validDescriptor(), "manifest", "{}"));
    for (const auto& document : cases) {
        SCOPED_TRACE(document.dump().substr(0, 120));
        EXPECT_EQ(refusalOf(document), invalid);
    }
}

TEST(ActionVersionArtifactDescriptorPayload, ChecksTypesThenSizeThenManifestKeysThenTheManifest) {
    // Most documents here break two rules at once, and the refusal that comes back tells which
    // check ran first. A missing downloadUrl wins over the size of -5.
    auto badSize = with(validDescriptor(), "sizeBytes", -5);
    EXPECT_EQ(refusalOf(without(badSize, "downloadUrl")), invalid);

    auto extraKey = validDescriptor();
    extraKey["manifest"]["frameNumberingBase"] = 0;
    EXPECT_EQ(refusalOf(extraKey), notProductionShaped);
    // The same extra key is no longer reported once the size is wrong too.
    EXPECT_EQ(refusalOf(with(extraKey, "sizeBytes", -5)), sizeInvalid);

    // A missing key is the manifest reader's to report.
    auto noFps = validDescriptor();
    noFps["manifest"].erase("fps");
    EXPECT_EQ(refusalOf(noFps), "cache_manifest_schema_invalid: Invalid number field: fps");
    // Now a key is missing and an unknown one is present. The unknown key is reported, so the key
    // check comes before the manifest reader.
    noFps["manifest"]["framesPerSecond"] = 12;
    EXPECT_EQ(refusalOf(noFps), notProductionShaped);

    // The keys are all as expected and only a value is unsupported, so the refusal carries the
    // manifest reader's code.
    auto oldSchema = validDescriptor();
    oldSchema["manifest"]["artifactSchemaVersion"] = "action-version.frame2d.v0";
    EXPECT_EQ(refusalOf(oldSchema), "cache_manifest_schema_invalid: Manifest protocol constants are unsupported");
}

TEST(ActionVersionArtifactDescriptorPayload, TakesItsKeyNamesFromThePolicy) {
    // A copy of the fallback policy, so the renamed fields do not reach the last check, which
    // reads with the defaults.
    auto policy = DesktopPolicyProvider::fallback();
    policy.policy.installSafety.descriptor.sizeBytesFieldName = "size";
    policy.policy.installSafety.descriptor.manifestFieldName = "actionManifest";

    auto document = validDescriptor();
    document["size"] = 77;
    document["actionManifest"] = document["manifest"];
    document.erase("sizeBytes");
    document.erase("manifest");
    EXPECT_EQ(readDescriptor(document, policy).sizeBytes, 77);
    // Under the default names the size and the manifest are missing from this document.
    EXPECT_THROW(readDescriptor(document), DesktopBridgeFailure);
}
