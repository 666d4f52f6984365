#pragma once

// Whole director packs for the install tests, made at test time: a signing key, real action version archives
// of WebP frames, the rule, effect and motion documents, every object with its descriptor, and a manifest
// signed the way the installer verifies it. The pack object is director-pack.json itself.

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "animation/FrameFixtures.hpp"
#include "director/DirectorPackCloudPayloads.hpp"
#include "director/DirectorPackFixture.hpp"
#include "director/DirectorPackManifest.hpp"
#include "director_install/DirectorPackSignatureVerifier.hpp"
#include "platform/Base64.hpp"
#include "platform/Crypto.hpp"
#include "platform/JSONValue.hpp"
#include "platform/SHA256.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"
#include "support/ZipFixtures.hpp"

namespace plovtern::testing::directorinstall {

using nlohmann::json;

// An Ed25519 key pair made for the test run; only its public half is configured.
class SigningKey {
public:
    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
            throw std::runtime_error("Ed25519 key generation failed");
        }
        key_.reset(key);
    }

    std::vector<std::uint8_t> publicKey() const {
        std::vector<std::uint8_t> raw(32);
        std::size_t size = raw.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size) != 1 || size != 32) {
            throw std::runtime_error("Ed25519 public key export failed");
        }
        return raw;
    }
    std::string publicKeyBase64() const { return base64Encode(publicKey()); }

    std::vector<std::uint8_t> sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::vector<std::uint8_t> signature(64);
        std::size_t size = signature.size();
        const auto bytes = bytesOf(message);
        if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &size, bytes.data(), bytes.size()) != 1 || size != 64) {
            throw std::runtime_error("Ed25519 signing failed");
        }
        return signature;
    }
    std::string signBase64(std::string_view message) const { return base64Encode(sign(message)); }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

inline DirectorPackTrustedSigningKey trustedSigningKey(
    const SigningKey& key, const std::string& keyId = "release-2026",
    DirectorPackTrustedSigningKey::Status status = DirectorPackTrustedSigningKey::Status::active) {
    DirectorPackTrustedSigningKey result;
    result.keyId = keyId;
    const auto raw = key.publicKey();
    std::copy(raw.begin(), raw.end(), result.publicKey.begin());
    result.status = status;
    return result;
}

// A verifier whose keyring holds only this key.
inline DirectorPackSignatureVerifier verifierTrusting(
    const SigningKey& key, const std::string& keyId = "release-2026",
    DirectorPackTrustedSigningKey::Status status = DirectorPackTrustedSigningKey::Status::active) {
    return DirectorPackSignatureVerifier(DirectorPackTrustedKeyring{{trustedSigningKey(key, keyId, status)}});
}

// The same, shared, as the installer's parts take it.
inline std::shared_ptr<const DirectorPackSignatureVerifier> sharedVerifierTrusting(
    const SigningKey& key, const std::string& keyId = "release-2026",
    DirectorPackTrustedSigningKey::Status status = DirectorPackTrustedSigningKey::Status::active) {
    return std::make_shared<const DirectorPackSignatureVerifier>(verifierTrusting(key, keyId, status));
}

inline std::string sha256Hex(std::string_view bytes) { return lowercaseHex(sha256(bytesOf(bytes))); }

inline JSONValue jsonValue(const json& document) { return *JSONValue::fromAny(document); }

// The edge length of every fixture frame, in pixels.
inline constexpr std::uint32_t frameSidePx = 16;

// Frame `index` (from 1) of an action: a square whose place and size change from frame to frame.
inline const std::string& frameWebP(int index) {
    static std::map<int, std::string> encoded;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto& bytes = encoded[index % 64];
    if (bytes.empty()) {
        RGBAImage image(frameSidePx, frameSidePx);
        const std::uint32_t side = 2 + static_cast<std::uint32_t>(index % 8);
        const std::uint32_t offset = static_cast<std::uint32_t>(index / 8) % (frameSidePx - side);
        image.fill(offset, offset, side, side);
        bytes = encodeLosslessWebP(image);
    }
    return bytes;
}

// The ZIP of one action version made of the given frames (each `frameSide` pixels square, `frame(index)` from
// 1 gives its encoded bytes).
inline std::string actionArchiveBytesWithFrames(const std::string& actionId, const std::string& actionVersionId,
                                                int frameCount, double fps, std::string loopType,
                                                const std::function<std::string(int)>& frame, std::uint32_t frameSide,
                                                std::vector<ZipFixtureEntry> extraEntries = {}) {
    auto manifest = versionManifest(actionId, actionVersionId, frameCount);
    manifest["fps"] = fps;
    manifest["loopType"] = std::move(loopType);
    manifest["frameSize"] = {frameSide, frameSide};
    std::vector<ZipFixtureEntry> entries{zipFile("manifest.json", manifest.dump(2))};
    for (int index = 1; index <= frameCount; ++index) {
        char name[64];
        std::snprintf(name, sizeof name, "frames/frame_%04d.webp", index);
        // Already compressed: stored, as exporters do.
        entries.push_back(storedZipFile(name, frame(index)));
    }
    for (auto& entry : extraEntries) entries.push_back(std::move(entry));
    TempDirectory temp;
    writeZip(temp / "action-version.zip", entries);
    return readBytes(temp / "action-version.zip");
}

// The ZIP of one action version: its manifest.json and a real WebP frame at each of the manifest's frame paths.
inline std::string actionArchiveBytes(const std::string& actionId, const std::string& actionVersionId, int frameCount,
                                      double fps, std::string loopType,
                                      std::vector<ZipFixtureEntry> extraEntries = {}) {
    return actionArchiveBytesWithFrames(actionId, actionVersionId, frameCount, fps, std::move(loopType), frameWebP,
                                        frameSidePx, std::move(extraEntries));
}

struct PackRecipe {
    std::string petId = "pet-7", projectId = "proj-1", packId = "pack-1", bindingId = "bind-1", versionId = "dv_1";
    std::int64_t versionNo = 1;
    std::string runtimeMode = "directorExclusive";
    int actionCount = 2;
    int framesPerAction = 3;
    bool rules = true, screenEffects = true, motionTimelines = true;
    std::string keyId = "release-2026";
    // Changes the manifest before it is signed.
    std::function<void(json& manifest)> edit = {};
    // actionId -> the archive bytes to deliver for that action instead of the made one.
    std::map<std::string, std::string> archiveOverrides = {};
};

struct BuiltPack {
    PackRecipe recipe;
    json manifest;
    // The pack object: director-pack.json as served.
    std::string manifestBytes;
    // The pack object's descriptor.
    json packObject;
    // objectId -> bytes, for every object the manifest names.
    std::map<std::string, std::string> objects;

    // The descriptor of the named action's archive.
    json actionObject(const std::string& actionId) const {
        for (const auto& action : manifest.at("actions")) {
            if (action.at("actionId") == actionId) return action.at("artifactObject");
        }
        throw std::out_of_range("no action " + actionId);
    }
    std::vector<std::string> actionIds() const {
        std::vector<std::string> ids;
        for (const auto& action : manifest.at("actions")) ids.push_back(action.at("actionId").get<std::string>());
        return ids;
    }
    std::string packObjectId() const { return packObject.at("objectId").get<std::string>(); }
    std::string packSHA256() const { return packObject.at("sha256").get<std::string>(); }

    // The binding the cloud projects for the pet.
    json binding(std::string status = "active") const {
        return json{{"bindingId", recipe.bindingId},
                    {"status", std::move(status)},
                    {"projectId", recipe.projectId},
                    {"packId", recipe.packId},
                    {"versionId", recipe.versionId},
                    {"versionNo", recipe.versionNo},
                    {"displayName", manifest.value("displayName", std::string("Fixture pack"))},
                    {"runtimeMode", recipe.runtimeMode},
                    {"packObject", packObject},
                    {"manifest", manifest},
                    {"updatedAt", "2026-12-01T08:00:00Z"}};
    }
    // The data of the pet's projection, binding active.
    json projection() const {
        return json{{"projectionKind", "director_pack"},
                    {"petId", recipe.petId},
                    {"binding", binding()},
                    {"generatedAt", "2026-12-01T08:00:01Z"}};
    }
    DesktopDirectorPackBindingPayload bindingPayload() const {
        return DesktopDirectorPackBindingPayload::read(jsonValue(binding()));
    }
};

// A content-addressed descriptor of the bytes; the id starts with `name` so failures read well.
inline json objectDescriptor(const std::string& name, const std::string& contentType, const std::string& bytes) {
    const std::string digest = sha256Hex(bytes);
    return json{{"objectId", name + "-" + digest.substr(0, 16)},
                {"provider", "r2"},
                {"bucket", "director-packs"},
                {"objectKey", "cas/sha256/" + digest},
                {"contentType", contentType},
                {"sizeBytes", static_cast<std::int64_t>(bytes.size())},
                {"sha256", digest}};
}

// Action ids: "wave", "sit", then "act-3", "act-4" ...
inline std::string fixtureActionId(int index) {
    if (index == 0) return "wave";
    if (index == 1) return "sit";
    return "act-" + std::to_string(index + 1);
}
// The loop type (and playback mode) of action `index`: "loop", "oneshot", "loop" ...
inline std::string fixtureLoopType(int index) { return index % 2 == 0 ? "loop" : "oneshot"; }
// Every fixture action plays at this rate.
inline constexpr double fixtureFps = 12;

// Signs the manifest as it stands: manifestSha256 over the canonical payload and the signature inline.
inline void signManifest(json& manifest, const SigningKey& key, const std::string& keyId) {
    json signature{{"algorithm", "ed25519"},
                   {"keyId", keyId},
                   {"manifestSha256", std::string(64, '0')},
                   {"signaturePath", "signatures/director-pack.sig"}};
    if (manifest.contains("signature") && manifest["signature"].is_object()) {
        // An edit may have shaped the signature member; keep its keys, refresh what signing decides.
        for (auto& [name, member] : manifest["signature"].items()) signature[name] = member;
    }
    manifest["signature"] = signature;
    const std::string payload = DirectorPackSignatureVerifier::canonicalSignaturePayload(jsonValue(manifest));
    manifest["signature"]["manifestSha256"] = sha256Hex(payload);
    manifest["signature"]["signatureBase64"] = key.signBase64(payload);
}

inline BuiltPack buildPack(const SigningKey& key, PackRecipe recipe = {}) {
    BuiltPack pack;
    auto add = [&pack](const std::string& name, const std::string& contentType, std::string bytes) {
        json descriptor = objectDescriptor(name, contentType, bytes);
        pack.objects[descriptor.at("objectId").get<std::string>()] = std::move(bytes);
        return descriptor;
    };

    json actions = json::array();
    std::vector<std::string> actionIds;
    for (int index = 0; index < recipe.actionCount; ++index) {
        const std::string actionId = fixtureActionId(index);
        actionIds.push_back(actionId);
        const std::string loopType = fixtureLoopType(index);
        const double fps = fixtureFps;
        const auto override = recipe.archiveOverrides.find(actionId);
        std::string archive = override != recipe.archiveOverrides.end()
                                  ? override->second
                                  : actionArchiveBytes(actionId, actionId + "_v1", recipe.framesPerAction, fps, loopType);
        const auto size = static_cast<std::int64_t>(archive.size());
        json descriptor = add("action-" + actionId, "application/zip", std::move(archive));
        actions.push_back(json{{"actionId", actionId},
                               {"artifact", "actions/" + actionId + "/action-version.zip"},
                               {"artifactObject", descriptor},
                               {"playbackMode", loopType},
                               {"fps", fps},
                               {"frameCount", recipe.framesPerAction},
                               {"sizeBytes", size},
                               {"sha256", descriptor.at("sha256")}});
    }

    json capabilities = json::array({"playAction"});
    json manifest{{"schemaVersion", "director-pack.v1"},
                  {"delivery", "cas"},
                  {"displayName", "Fixture pack " + recipe.packId},
                  {"runtimeMode", recipe.runtimeMode},
                  {"assetProfile", "pet.frame2d.v1"},
                  {"rendererKind", "frame2d"},
                  {"scope", {{"projectId", recipe.projectId}, {"targetPetId", recipe.petId}}},
                  {"actions", actions}};
    if (!actionIds.empty()) manifest["fallbackActionId"] = actionIds.back();

    if (recipe.rules) {
        json rules = directorpack::rules();
        // The fixture's rules play "wave" and "pack/sit"; point them at this pack's actions.
        for (auto& sequence : rules["sequences"]) {
            for (auto& step : sequence["steps"]) {
                if (step.value("type", "") != "playAction" || actionIds.empty()) continue;
                step["actionId"] = step["actionId"] == "wave" ? actionIds.front() : actionIds.back();
            }
            if (!recipe.screenEffects || !recipe.motionTimelines) {
                json kept = json::array();
                for (auto& step : sequence["steps"]) {
                    const auto type = step.value("type", "");
                    if ((type == "playScreenEffect" && !recipe.screenEffects) ||
                        (type == "playTimeline" && !recipe.motionTimelines)) {
                        continue;
                    }
                    kept.push_back(step);
                }
                sequence["steps"] = kept;
            }
        }
        manifest["rules"] = "rules/main.rules";
        manifest["rulesObject"] = add("rules", "application/json", rules.dump(2));
    }
    if (recipe.screenEffects) {
        capabilities.push_back("playScreenEffect");
        manifest["screenEffects"] = "effects/screen.json";
        manifest["screenEffectsObject"] = add("effects", "application/json", directorpack::screenEffects().dump(2));
        json asset = directorpack::asset("sparkle.v1", "effects/assets/sparkle.png");
        asset["object"] = add("asset-sparkle", "image/png", encodePNG(directorpack::atlasImage()));
        manifest["screenEffectAssets"] = json::array({asset});
    }
    if (recipe.motionTimelines) {
        capabilities.push_back("playTimeline");
        manifest["motionTimelines"] = "motion/timelines.json";
        manifest["motionTimelinesObject"] =
            add("motion", "application/json", directorpack::motionTimelines().dump(2));
    }
    manifest["capabilities"] = capabilities;
    if (actionIds.size() >= 2) {
        manifest["interactionOverrides"] = {
            {"drag", {{"actionId", actionIds.front()}, {"playbackMode", "loop"}, {"fallbackActionId", actionIds.back()}}}};
    }

    if (recipe.edit) recipe.edit(manifest);
    signManifest(manifest, key, recipe.keyId);

    pack.manifestBytes = manifest.dump(2);
    pack.packObject = objectDescriptor("pack-" + recipe.versionId, "application/json", pack.manifestBytes);
    pack.manifest = std::move(manifest);
    pack.recipe = std::move(recipe);
    return pack;
}

// After a test changed `pack.manifest` by hand (say, to break its signature): the pack object's bytes and
// descriptor follow the manifest again. Nothing is re-signed.
inline void repackManifest(BuiltPack& pack) {
    pack.manifestBytes = pack.manifest.dump(2);
    pack.packObject = objectDescriptor("pack-" + pack.recipe.versionId, "application/json", pack.manifestBytes);
}

}  // namespace plovtern::testing::directorinstall
